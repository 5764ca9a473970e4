// Datagram receive helpers on a sock with a wait record: the queue scan
// with peek offsets and zero-length datagrams, the receive loop's errors
// and waits (the sleep played by the test), the copy walks over linear,
// paged and chained buffers, the checksum copy, dropping and poll.
#include "skb_test.h"
#include "support/user_pages.h"
#include <morvu/errno.h>
#include <morvu/poll.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/net_namespace.h>

// Called in place of the real sleep with the time left, and returns what remains afterwards. SetUp
// and TearDown both put null back, so a test's hook does not reach the next one.
extern long (*seam_net_sleep)(long timeout);
extern int seam_busy_polls;

namespace {

// prot, so and wq are members of the fixture, so the pointers sk keeps to them stay valid until
// TearDown has dropped sk.
struct DatagramTest : skb_env {
    proto prot{};
    socket so{};
    socket_wq wq{};
    sock *sk = nullptr;

    void SetUp() override
    {
        skb_env::SetUp();
        // sk_alloc takes the size of the object from the proto, so obj_size comes first. In the
        // same way so gets its wait record and type before sock_init_data ties it to sk.
        prot.obj_size = sizeof(sock);
        init_waitqueue_head(&wq.wait);
        so.wq = &wq;
        so.type = SOCK_DGRAM;
        sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(&so, sk);
        seam_net_sleep = nullptr;
        seam_busy_polls = 0;
    }
    void TearDown() override
    {
        seam_net_sleep = nullptr;
        // The signal flag belongs to the running task and not to the fixture, so one left set
        // would interrupt a blocking receive in a later test.
        task_flag_clear(get_current(), TIF_SIGPENDING_MASK);
        // Buffers still queued are released before the sock goes and before the leak check counts
        // what is left.
        skb_queue_purge(&sk->sk_receive_queue);
        skb_queue_purge(&sk->sk_error_queue);
        sk->sk_socket = nullptr;
        sock_put(sk);
        expect_no_leaks();
    }
    // The queue owns the reference. The returned pointer is borrowed, for comparison, and must not
    // be freed by the caller.
    skbuff *queue(unsigned int len)
    {
        skbuff *skb = linear(len);
        skb_queue_tail(&sk->sk_receive_queue, skb);
        return skb;
    }
    // MSG_DONTWAIT_FLAG makes an empty result come back as -EAGAIN instead of a sleep. off goes in
    // as a position in the queued bytes and comes out as the position within the datagram found;
    // the caller has to free that datagram's extra reference.
    skbuff *peek(int *off, int *err)
    {
        return __skb_recv_datagram(sk, &sk->sk_receive_queue, MSG_PEEK_FLAG | MSG_DONTWAIT_FLAG, off, err);
    }
};

// Whole datagrams are used up first: offset 150 skips the first 100 bytes and lands 50 into the
// second datagram, while 99 still lies in the first.
TEST_F(DatagramTest, peek_at_an_offset_skips_whole_datagrams)
{
    queue(100);
    skbuff *second = queue(100);
    struct {
        int off;
        skbuff *want;
        int want_off;
    } cases[] = {{0, nullptr, 0}, {99, nullptr, 99}, {100, second, 0}, {150, second, 50}, {199, second, 99}};
    cases[0].want = cases[1].want = skb_peek(&sk->sk_receive_queue);
    for (auto &c : cases) {
        int off = c.off, err = 1;
        skbuff *skb = peek(&off, &err);
        EXPECT_EQ(skb, c.want) << "offset " << c.off;
        EXPECT_EQ(off, c.want_off) << "offset " << c.off;
        EXPECT_EQ(refcount_read(&skb->users), 2u) << "the peek's reference";
        kfree_skb(skb);
    }
    // 200 is the total queued length, one past the last byte, so no datagram contains it.
    int off = 200, err = 0;
    EXPECT_EQ(peek(&off, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    // A negative offset means peeking at an offset is off: the head.
    off = -1;
    skbuff *skb = peek(&off, &err);
    EXPECT_EQ(skb, skb_peek(&sk->sk_receive_queue));
    EXPECT_EQ(off, 0);
    kfree_skb(skb);
    // None of the peeks took anything off the queue.
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 2u);
}

// Peeking at an empty datagram moves no offset, so without the was_peeked mark a reader at offset
// 0 would get the same one again each time and not reach the data behind it.
TEST_F(DatagramTest, zero_length_datagram_is_peeked_once)
{
    skbuff *empty = queue(0);
    skbuff *full = queue(100);
    int off = 0, err = 0;
    skbuff *skb = peek(&off, &err);
    EXPECT_EQ(skb, empty);
    EXPECT_TRUE(empty->was_peeked);
    kfree_skb(skb);
    off = 0;
    skb = peek(&off, &err);
    EXPECT_EQ(skb, full) << "the marked empty datagram is skipped";
    EXPECT_EQ(off, 0);
    kfree_skb(skb);
    // Without the peek flag the empty one is taken all the same.
    skb = skb_recv_datagram(sk, 0, 1, &err);
    EXPECT_EQ(skb, empty);
    // A null next shows that the datagram was unlinked from the queue, not just handed out.
    EXPECT_EQ(skb->next, nullptr);
    kfree_skb(skb);
}

// Marking writes to the buffer, and another holder must not see that. The queue therefore gets a
// clone in the old one's place, the clone carries the mark, and the other holder is left with the
// last reference to the original.
TEST_F(DatagramTest, a_shared_zero_length_datagram_is_unshared_before_marking)
{
    skbuff *empty = queue(0);
    skb_get(empty); // another holder
    int off = 0, err = 0;
    skbuff *skb = peek(&off, &err);
    ASSERT_NE(skb, nullptr);
    EXPECT_NE(skb, empty) << "a clone took its place";
    EXPECT_EQ(skb_peek(&sk->sk_receive_queue), skb);
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
    EXPECT_TRUE(skb->was_peeked);
    EXPECT_EQ(refcount_read(&empty->users), 1u) << "the queue's reference was dropped";
    kfree_skb(skb);
    kfree_skb(empty);

    // The clone fails: nothing changes and the error is -ENOMEM.
    skb_queue_purge(&sk->sk_receive_queue);
    empty = queue(0);
    skb_get(empty);
    // Zero lets no further allocation succeed and -1 turns the failure off again. That has to
    // happen before anything else in the test allocates.
    seam_fail_allocations_after(0);
    off = 0;
    EXPECT_EQ(peek(&off, &err), nullptr);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(err, -ENOMEM);
    EXPECT_EQ(skb_peek(&sk->sk_receive_queue), empty);
    EXPECT_FALSE(empty->was_peeked);
    // Drops the reference from skb_get; the queue's own one goes with the purge in TearDown.
    kfree_skb(empty);
}

TEST_F(DatagramTest, receive_errors_without_sleeping)
{
    int err = 0;
    // Non-blocking or a zero timeout on an empty queue.
    EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    sk->sk_rcvtimeo = 0;
    // Reset, so that the -EAGAIN checked next cannot be the value left by the call before.
    err = 0;
    EXPECT_EQ(skb_recv_datagram(sk, 0, 0, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;

    // A pending error is reported once, even with data queued.
    queue(10);
    // The error is kept positive in the sock and handed out negated. Reading it clears it, so the
    // next call gets the datagram that was queued all along.
    sk->sk_err = ECONNREFUSED;
    EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), nullptr);
    EXPECT_EQ(err, -ECONNREFUSED);
    EXPECT_EQ(sk->sk_err, 0);
    skbuff *skb = skb_recv_datagram(sk, 0, 1, &err);
    EXPECT_NE(skb, nullptr);
    kfree_skb(skb);

    // Blocking: receive shutdown ends with no error, an unconnected stream
    // sock with -ENOTCONN, both before any sleep.
    long (*never)(long) = [](long) -> long {
        ADD_FAILURE() << "slept";
        return 0;
    };
    seam_net_sleep = never;
    sk->sk_shutdown = RCV_SHUTDOWN;
    // Starts out non-zero, so that the 0 expected below must have been written by the call.
    err = 5;
    EXPECT_EQ(skb_recv_datagram(sk, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 0);
    sk->sk_shutdown = 0;
    sk->sk_type = SOCK_STREAM;
    EXPECT_EQ(skb_recv_datagram(sk, 0, 0, &err), nullptr);
    EXPECT_EQ(err, -ENOTCONN);
    sk->sk_state = 10;
    task_flag_set(get_current(), TIF_SIGPENDING_MASK);
    EXPECT_EQ(skb_recv_datagram(sk, 0, 0, &err), nullptr);
    EXPECT_EQ(err, -512) << "a listening sock waits; a signal restarts the forever wait";
    // With the endless timeout the signal gave -512. With a limited one the call must end in
    // -EINTR, since restarting it would start the time anew.
    sk->sk_rcvtimeo = 50;
    EXPECT_EQ(skb_recv_datagram(sk, 0, 0, &err), nullptr);
    EXPECT_EQ(err, -EINTR);
    EXPECT_FALSE(waitqueue_active(&wq.wait)) << "the wait entry is gone on every path";
}

// The sleep hook is a plain function pointer, so its lambda cannot capture anything and reaches
// the running test through these globals.
DatagramTest *self;
int sleeps;
long last_timeout;

TEST_F(DatagramTest, blocking_receive_sleeps_until_a_datagram_arrives)
{
    self = this;
    sleeps = 0;
    sk->sk_rcvtimeo = 300;
    // The first sleep gets 300 and returns 200; the second gets 200, queues the datagram and
    // returns 100. The loop then finds the datagram with time to spare.
    seam_net_sleep = [](long t) -> long {
        last_timeout = t;
        // The wait entry has to be on the queue before the sleep begins, or a wake-up in between
        // would be lost.
        EXPECT_TRUE(waitqueue_active(&self->wq.wait));
        if (++sleeps == 2)
            self->queue(33);
        return t - 100;
    };
    int err = 0;
    skbuff *skb = skb_recv_datagram(sk, 0, 0, &err);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 33u);
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(last_timeout, 200) << "each sleep gets what is left";
    kfree_skb(skb);
    EXPECT_FALSE(waitqueue_active(&wq.wait));

    // Time runs out: -EAGAIN.
    sleeps = 0;
    // Returning 0 means that no time is left, so the loop gives up after a single sleep.
    seam_net_sleep = [](long) -> long { return sleeps++, 0; };
    EXPECT_EQ(skb_recv_datagram(sk, 0, 0, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_EQ(sleeps, 1);
}

// Three receives on an empty queue: one before a polling time is set, one with a time but queue id
// 1, one with id 2. The last of them is the one that polls.
TEST_F(DatagramTest, busy_poll_only_with_a_time_and_a_valid_queue_id)
{
    int err;
    EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), nullptr);
    sk->sk_ll_usec = 50;
    sk->sk_napi_id = 1;
    EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), nullptr);
    EXPECT_EQ(seam_busy_polls, 0);
    sk->sk_napi_id = 2;
    EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_EQ(seam_busy_polls, 1) << "nothing arrived: one poll";
    // A start time of minus 1000000 lies, in wrapping arithmetic, much further back than the 50
    // that sk_ll_usec allows.
    EXPECT_TRUE(sk_busy_loop_end(sk, (unsigned long)-1000000)) << "time used up";
    queue(1);
    EXPECT_TRUE(sk_busy_loop_end(sk, ~0ul)) << "data queued";
}

// A 3000-byte datagram: 1000 linear, two page fragments of 500, and a
// chained member of 1000 (500 linear, 500 paged).
skbuff *mixed_3000()
{
    // The member starts its pattern at 2000 and that member's fragment at 2500, so byte i of the
    // whole datagram is pattern_byte(i). The copy tests compare against exactly that.
    skbuff *skb = skb_env::linear(1000);
    skb_env::add_frag(skb, 500, 100);
    skb_env::add_frag(skb, 500);
    skbuff *m = skb_env::linear(500, 0, 2000);
    skb_env::add_frag(m, 500, 0, 0, 2500);
    skb_env::add_member(skb, m);
    return skb;
}

TEST_F(DatagramTest, copy_walk_over_every_part_and_short_user_buffers)
{
    skbuff *skb = mixed_3000();
    ASSERT_EQ(skb->len, 3000u);
    std::vector<u8> out(3000);
    // The offsets hit the seams: last linear byte, first fragment byte, the middle of the second
    // fragment (1500 to 1999), first byte of the chained member, and the very last byte.
    for (int off : {0, 999, 1000, 1700, 2000, 2999}) {
        std::fill(out.begin(), out.end(), 0);
        kvec v{out.data(), out.size()};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &v, 1, 3000 - off);
        ASSERT_EQ(skb_copy_datagram_iter(skb, off, &it, 3000 - off), 0) << off;
        EXPECT_EQ(iov_iter_count(&it), 0u);
        for (int i = 0; i < 3000 - off; i++)
            ASSERT_EQ(out[i], pattern_byte(off + i)) << "offset " << off << " byte " << i;
    }
    // A 1000-byte buffer: the plain copy stops quietly, one that must copy
    // everything faults and gives the iterator back.
    kvec v{out.data(), 1000};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, 1000);
    EXPECT_EQ(skb_copy_datagram_iter(skb, 500, &it, 2500), 0);
    EXPECT_EQ(iov_iter_count(&it), 0u);
    iov_iter_kvec(&it, ITER_DEST, &v, 1, 1000);
    auto plain = [](const void *from, size_t len, void *, iov_iter *to) { return _copy_to_iter(from, len, to); };
    // The flag set to true demands the full 2500 bytes. Having room for 1000, the walk fails and
    // gives back what it had already used of the iterator.
    EXPECT_EQ(skb_datagram_iter_walk(skb, 500, &it, 2500, true, plain, nullptr), -EFAULT);
    EXPECT_EQ(iov_iter_count(&it), 1000u) << "reverted";
    // Asked past the data: a fault.
    iov_iter_kvec(&it, ITER_DEST, &v, 1, 1000);
    // From 2500 on the datagram has 500 bytes, 100 fewer than asked for, though the buffer has
    // room for them all.
    EXPECT_EQ(skb_copy_datagram_iter(skb, 2500, &it, 600), -EFAULT);
    EXPECT_EQ(iov_iter_count(&it), 1000u);
    kfree_skb(skb);
}

TEST_F(DatagramTest, user_fault_mid_copy_reverts_the_iterator)
{
    user_fault_area area;
    skbuff *skb = mixed_3000();
    // The vector claims 3000 bytes but starts 1200 before the edge. The 1000 linear bytes go
    // through and the fault comes inside the first fragment, so there is real progress to take
    // back.
    iovec v{area.edge() - 1200, 3000};
    iov_iter it;
    iov_iter_init(&it, ITER_DEST, &v, 1, 3000);
    EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &it, 3000), -EFAULT);
    EXPECT_EQ(iov_iter_count(&it), 3000u);
    kfree_skb(skb);
}

TEST_F(DatagramTest, copy_from_iterator_fills_every_part)
{
    skbuff *skb = mixed_3000();
    std::vector<u8> in(2000);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (u8)(i ^ 0xa5);
    kvec v{in.data(), in.size()};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, in.size());
    // Bytes 900 to 2899 cross the end of the linear part, both fragments, and the member's linear
    // and paged parts. The 900 bytes before and the 100 after must keep the old pattern.
    ASSERT_EQ(skb_copy_datagram_from_iter(skb, 900, &it, 2000), 0);
    std::vector<u8> all = skb_bytes(skb);
    for (size_t i = 0; i < 3000; i++) {
        const u8 want = i >= 900 && i < 2900 ? (u8)((i - 900) ^ 0xa5) : pattern_byte(i);
        ASSERT_EQ(all[i], want) << i;
    }
    // The iterator runs dry: a fault.
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, 100);
    EXPECT_EQ(skb_copy_datagram_from_iter(skb, 0, &it, 200), -EFAULT);
    kfree_skb(skb);
}

// A datagram of an 8-byte header and payload whose sum over the whole
// buffer folds to zero, unless broken.
skbuff *checksummed(bool broken)
{
    skbuff *skb = skb_env::linear(600);
    skb_env::add_frag(skb, 400);
    u8 *p = skb->data;
    // The checksum field counts as zero while the sum is taken; the folded result then goes into
    // it.
    p[6] = p[7] = 0;
    u16 fix = csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
    // The sums add big-endian words, as the machine does.
    p[6] = (u8)(fix >> 8);
    p[7] = (u8)fix;
    // The bit is flipped after the sum was stored, so the stored value no longer fits the data.
    if (broken)
        p[100] ^= 1;
    skb->ip_summed = ip_summed_none;
    skb->csum = 0;
    return skb;
}

TEST_F(DatagramTest, checksum_copy_verifies_before_or_while_copying)
{
    std::vector<u8> out(2000);
    kvec v{out.data(), out.size()};
    msg_header msg{};
    for (bool broken : {false, true}) {
        // The payload is 1000 - 8 = 992 bytes. With room for 2000 it can be summed while it is
        // copied. With room for 100 the copy would not touch every byte, so the whole datagram has
        // to be verified first.
        for (size_t room : {size_t(2000), size_t(100)}) {
            skbuff *skb = checksummed(broken);
            iov_iter_kvec(&msg.msg_iter, ITER_DEST, &v, 1, room);
            std::fill(out.begin(), out.end(), 0);
            const int err = skb_copy_and_csum_datagram_msg(skb, 8, &msg);
            EXPECT_EQ(err, broken ? -EINVAL : 0) << "room " << room;
            const size_t moved = room - iov_iter_count(&msg.msg_iter);
            // A bad checksum must leave the iterator where it began, even if bytes were already
            // written to the buffer.
            EXPECT_EQ(moved, broken ? 0 : (room < 992 ? room : 992)) << "room " << room;
            if (!broken) {
                EXPECT_EQ(out[0], skb->data[8]);
            }
            kfree_skb(skb);
        }
    }
    // A device that claimed a complete checksum wrongly is reported.
    skbuff *skb = checksummed(false);
    // csum is still 0, so the sum claimed for the device does not fit, while adding up the bytes
    // in software does. The copy therefore succeeds and one fault is counted.
    skb->ip_summed = ip_summed_complete;
    iov_iter_kvec(&msg.msg_iter, ITER_DEST, &v, 1, 2000);
    EXPECT_EQ(skb_copy_and_csum_datagram_msg(skb, 8, &msg), 0);
    EXPECT_EQ(seam_rx_csum_faults, 1);
    EXPECT_EQ(skb_copy_and_csum_datagram_msg(skb, (int)skb->len, &msg), 0) << "nothing past the header";
    kfree_skb(skb);
}

// A peeked datagram has two references, the queue's and the peeker's. Once another reader has
// taken it off the queue, the kill finds nothing to unlink and returns -ENOENT, but still gives up
// the peeker's reference and counts a drop.
TEST_F(DatagramTest, dropping_a_peeked_datagram_another_reader_took)
{
    skbuff *skb = queue(10);
    int off = 0, err;
    skbuff *peeked = peek(&off, &err);
    ASSERT_EQ(peeked, skb);
    skbuff *taken = skb_recv_datagram(sk, 0, 1, &err);
    ASSERT_EQ(taken, skb);
    EXPECT_EQ(skb_kill_datagram(sk, peeked, MSG_PEEK_FLAG), -ENOENT);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    kfree_skb(taken);

    skb = queue(10);
    peeked = peek(&off, &err);
    EXPECT_EQ(skb_kill_datagram(sk, peeked, MSG_PEEK_FLAG), 0);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    EXPECT_EQ(atomic_read(&sk->sk_drops), 2);
    // Without the peek flag only the count moves.
    skb = skb_recv_datagram(sk, 0, 1, &err);
    EXPECT_EQ(skb, nullptr);
    EXPECT_EQ(skb_kill_datagram(sk, linear(1), 0), 0);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 3);
}

// The proto holds pointers to these, so they live at file scope and outlast the sock.
atomic_t dg_allocated;
long dg_limits[3] = {1000, 2000, 3000};
int dg_wmem[3] = {4096, 16384, 65536};

TEST_F(DatagramTest, freeing_under_the_lock_moves_the_peek_offset_and_reclaims)
{
    prot.memory_allocated = &dg_allocated;
    prot.sysctl_mem = dg_limits;
    prot.sysctl_wmem = dg_wmem;
    prot.sysctl_rmem = dg_wmem;
    atomic_t sockets{};
    prot.sockets_allocated = &sockets;
    atomic_set(&dg_allocated, 0);
    sk->sk_peek_off = 150;
    skbuff *skb = linear(100);
    skb->charged_size = 9000;
    // 9000 bytes round up to three pages of 4096, which are booked in dg_allocated and leave 12288
    // - 9000 = 3288 as unused credit.
    ASSERT_TRUE(sk_rmem_schedule(sk, skb, 9000));
    skb_set_owner_r(skb, sk);
    EXPECT_EQ(atomic_read(&dg_allocated), 3);
    skb_get(skb);
    __skb_free_datagram_locked(sk, skb, 100);
    EXPECT_EQ(sk->sk_peek_off, 50) << "another holder: only the offset moves";
    EXPECT_EQ(skb->sk, sk);
    // The offset was 50 and 100 bytes go, so it stops at 0. The credit returns to 12288; (12288 -
    // 1) / 4096 = 2 pages are given back and 4096 bytes stay.
    __skb_free_datagram_locked(sk, skb, 100);
    EXPECT_EQ(sk->sk_peek_off, 0);
    EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
    EXPECT_EQ(sk->sk_forward_alloc, 4096) << "all whole pages but the one holding the last byte given back";
    EXPECT_EQ(atomic_read(&dg_allocated), 1);
    EXPECT_FALSE(sock_owned_by_user(sk));
    // One quantum or less stays cached.
    skb_free_datagram(sk, linear(1));
    EXPECT_EQ(sk->sk_forward_alloc, 4096);
    // One byte over a page: (4097 - 1) / 4096 = 1 page goes back and a single byte of credit
    // remains.
    sk->sk_forward_alloc = 4097;
    skb_free_datagram(sk, linear(1));
    EXPECT_EQ(sk->sk_forward_alloc, 1);
    EXPECT_EQ(atomic_read(&dg_allocated), 0);
    // The byte left over comes from the value set by hand, so it is cleared before the sock is
    // torn down.
    sk->sk_forward_alloc = 0;
    prot.memory_allocated = nullptr;
}

TEST_F(DatagramTest, poll_state)
{
    auto poll = [&] { return datagram_poll(nullptr, &so, nullptr); };
    sk->sk_sndbuf = 200;
    // Writable means that twice the allocated amount is below sk_sndbuf: 198 is below 200, while 2
    // * 100 is not.
    refcount_set(&sk->sk_wmem_alloc, 99);
    EXPECT_EQ(poll(), POLLOUT | POLLWRNORM | POLLWRBAND);
    refcount_set(&sk->sk_wmem_alloc, 100);
    EXPECT_EQ(poll(), 0u) << "exactly half is not writable";
    sock_set_flag(sk, SOCK_FASYNC);
    poll();
    EXPECT_TRUE(wq.flags & (1ul << SOCKWQ_ASYNC_NOSPACE));
    // Back to the single count that the live sock itself holds, so that the final sock_put can
    // release it.
    refcount_set(&sk->sk_wmem_alloc, 1);

    queue(5);
    EXPECT_EQ(poll() & (POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
    skb_queue_tail(&sk->sk_error_queue, linear(1));
    EXPECT_EQ(poll() & (POLLERR | POLLPRI), POLLERR);
    sock_set_flag(sk, SOCK_SELECT_ERR_QUEUE);
    EXPECT_EQ(poll() & (POLLERR | POLLPRI), POLLERR | POLLPRI);
    sk->sk_shutdown = RCV_SHUTDOWN;
    EXPECT_EQ(poll() & (POLLRDHUP | POLLHUP), POLLRDHUP);
    sk->sk_shutdown = SHUTDOWN_MASK;
    EXPECT_TRUE(poll() & POLLHUP);
    sk->sk_shutdown = 0;

    // Connection-based: closed hangs up, connecting is never writable.
    sk->sk_type = SOCK_STREAM;
    EXPECT_TRUE(poll() & POLLHUP);
    sk->sk_state = 2;
    // The error queue still holds its buffer and so still raises POLLERR; the mask limits the
    // check to the write and hang-up bits.
    EXPECT_EQ(poll() & (POLLOUT | POLLWRNORM | POLLWRBAND | POLLHUP), 0u);
}

} // namespace
