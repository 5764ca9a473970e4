// The generic sock against a fake protocol: allocation defaults and the
// namespace reference, freeing held off by buffers in flight, the ownership
// lock with its backlog, receive queueing and the cookie.
#include "skb_test.h"
#include <morvu/errno.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <vector>
#include <morvu/jiffies.h>
#include <morvu/timekeeping.h>
#include <net/scm.h>
#include <net/socket.h>
#include <net/sock_filter.h>
#include <net/protocol.h>
#include <net/dst.h>
#include <morvu/netdevice.h>
#include <net/dev_path.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <uapi/in.h>
#include "seam/seam_umh.h"

// The installed function stands in for the sleep: it gets the timeout, and what it returns is
// taken as the time left. It is a global that outlives a test, so whoever sets it puts nullptr
// back.
extern long (*seam_net_sleep)(long timeout);
extern int seam_registered_family;

namespace {

// sk has to stay the first member, because the tests cast a sock pointer to fake_sock to reach
// extra. The whole size goes into obj_size, so the allocation covers extra too.
struct fake_sock {
    sock sk;
    int extra;
};

// These pointers are stored just before the buffers are freed, so they may be compared for
// identity and order but not dereferenced.
std::vector<skbuff *> handled;
// Runs parallel to handled: entry i tells whether the sock was owned when packet i arrived.
std::vector<bool> owned_when_handled;
// The counters are global because the protocol hooks are plain functions without a fixture to
// reach; SetUp zeroes them for each test.
int release_cbs, destructs, destroys, unhashes, data_readies;

// Serves both the direct path and the backlog. It consumes the buffer, so a packet that got here
// must not be freed again by the test.
int fake_backlog_rcv(sock *sk, skbuff *skb)
{
    handled.push_back(skb);
    owned_when_handled.push_back(sock_owned_by_user(sk));
    kfree_skb(skb);
    return 0;
}
void fake_release_cb(sock *) { release_cbs++; }
void fake_destroy(sock *) { destroys++; }
void fake_unhash(sock *) { unhashes++; }
void fake_destruct(sock *) { destructs++; }
void fake_data_ready(sock *) { data_readies++; }

proto fake_proto()
{
    // Hooks not named below stay null; a test that needs another one, such as recvmsg, sets it on
    // its own copy in the fixture.
    proto p{};
    p.obj_size = sizeof(fake_sock);
    p.release_cb = fake_release_cb;
    p.destroy = fake_destroy;
    p.unhash = fake_unhash;
    return p;
}

struct SockTest : skb_env {
    // Each test gets a fresh copy, and the socks point at it, so they have to be released before
    // the fixture goes away.
    proto prot = fake_proto();
    sock *sk = nullptr;

    void SetUp() override
    {
        skb_env::SetUp();
        handled.clear();
        owned_when_handled.clear();
        release_cbs = destructs = destroys = unhashes = data_readies = 0;
    }
    // The default makes a kernel sock, which leaves the namespace count alone; pass 0 for a user
    // sock that holds a reference.
    sock *make(int kern = 1)
    {
        sock *s = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, kern);
        EXPECT_NE(s, nullptr);
        sock_init_data(nullptr, s);
        // The hooks go in after sock_init_data so that they replace whatever defaults it sets. As
        // fake_destruct only counts, tests that leave buffers queued have to purge the queues
        // themselves.
        s->sk_backlog_rcv = fake_backlog_rcv;
        s->sk_destruct = fake_destruct;
        return s;
    }
    // A buffer of len bytes charged as charge.
    static skbuff *packet(unsigned int len, unsigned int charge)
    {
        skbuff *skb = linear(len);
        // Overriding the charge keeps the sums in the tests independent of what the allocation
        // really took: a 10-byte packet can count as 400.
        skb->charged_size = charge;
        return skb;
    }
};

TEST_F(SockTest, alloc_sets_the_defaults_and_user_socks_pin_the_namespace)
{
    unsigned int before = refcount_read(&init_net.count);
    sock *s = make(0);
    EXPECT_EQ(refcount_read(&init_net.count), before + 1) << "a user sock holds its namespace";
    EXPECT_EQ(s->sk_net_refcnt, 1);
    EXPECT_EQ(s->sk_kern_sock, 0);
    EXPECT_EQ(s->sk_family, 44);
    EXPECT_EQ(s->sk_prot, &prot);
    EXPECT_EQ(s->sk_prot_creator, &prot);
    EXPECT_EQ(refcount_read(&s->sk_refcnt), 1u);
    // The sock itself holds one unit of write memory. Buffers in flight add their charge on top,
    // and the destructor runs only when the total reaches zero.
    EXPECT_EQ(refcount_read(&s->sk_wmem_alloc), 1u);
    EXPECT_EQ(s->sk_rcvbuf, 180224);
    EXPECT_EQ(s->sk_sndbuf, 180224);
    EXPECT_EQ(s->sk_state, 7);
    EXPECT_TRUE(sock_flag(s, SOCK_ZAPPED));
    EXPECT_EQ(s->sk_peek_off, -1);
    EXPECT_EQ(s->sk_rcvlowat, 1);
    EXPECT_EQ(s->sk_rcvtimeo, 0x7FFFFFFF);
    EXPECT_EQ(s->sk_sndtimeo, 0x7FFFFFFF);
    // Minus one second in nanoseconds means that no packet has been stamped yet. It is distinct
    // from zero, which sock_gettstamp answers with the current time.
    EXPECT_EQ(s->sk_stamp, -1000000000ll);
    EXPECT_EQ(s->sk_pacing_shift, 10);
    EXPECT_EQ(s->sk_pacing_rate, ~0ul);
    EXPECT_EQ(s->sk_incoming_cpu, -1);
    EXPECT_EQ(s->sk_tx_queue_mapping, 0xFFFF);
    EXPECT_EQ(s->sk_allocation, GFP_KERNEL);
    EXPECT_EQ(s->sk_uid, 0u);
    EXPECT_TRUE(skb_queue_empty(&s->sk_receive_queue));
    EXPECT_EQ(reinterpret_cast<fake_sock *>(s)->extra, 0) << "the protocol's part is zeroed";
    sock_put(s);
    EXPECT_EQ(destructs, 1);
    EXPECT_EQ(refcount_read(&init_net.count), before);

    sock *k = make(1);
    EXPECT_EQ(k->sk_net_refcnt, 0);
    EXPECT_EQ(k->sk_kern_sock, 1);
    EXPECT_EQ(refcount_read(&init_net.count), before) << "kernel socks take no reference";
    sock_put(k);
    expect_no_leaks();
}

// Two counts decide the lifetime: the last sock_put gives up only the sock's own unit of
// sk_wmem_alloc, and the memory goes when that count is zero. Here 1 + 300 = 301, then 300 after
// the put, then 0 once the buffer is freed.
TEST_F(SockTest, a_buffer_in_flight_keeps_the_freed_sock)
{
    sock *s = make();
    skbuff *skb = packet(10, 300);
    skb_set_owner_w(skb, s);
    EXPECT_EQ(refcount_read(&s->sk_wmem_alloc), 301u);
    sock_put(s);
    EXPECT_EQ(destructs, 0) << "the buffer still holds write memory";
    EXPECT_EQ(refcount_read(&s->sk_wmem_alloc), 300u);
    // The sock is gone after this call, so only the global counters may be looked at.
    kfree_skb(skb);
    EXPECT_EQ(destructs, 1);
    expect_no_leaks();
}

TEST_F(SockTest, owned_sock_queues_to_the_backlog_and_release_drains_it_in_order)
{
    sock *s = make();
    skbuff *direct = packet(10, 100);
    // With false as the last argument the caller keeps its reference, so the sock can be used
    // again right after the call.
    EXPECT_EQ(__sk_receive_skb(s, direct, 0, 1, false), 0);
    ASSERT_EQ(handled.size(), 1u) << "an unowned sock handles the packet at once";
    EXPECT_FALSE(owned_when_handled[0]);

    lock_sock(s);
    EXPECT_TRUE(sock_owned_by_user(s));
    skbuff *a = packet(10, 100), *b = packet(10, 200);
    __sk_receive_skb(s, a, 0, 1, false);
    __sk_receive_skb(s, b, 0, 1, false);
    EXPECT_EQ(handled.size(), 1u) << "the owner keeps the softirq off";
    // The backlog sums the charged sizes, 100 + 200, not the 10 data bytes of each packet.
    EXPECT_EQ(s->sk_backlog.len, 300);
    EXPECT_EQ(s->sk_backlog.head, a);
    EXPECT_EQ(s->sk_backlog.tail, b);
    release_sock(s);
    ASSERT_EQ(handled.size(), 3u);
    // Both buffers were freed by the handler; a and b serve here only as identities.
    EXPECT_EQ(handled[1], a);
    EXPECT_EQ(handled[2], b);
    EXPECT_TRUE(owned_when_handled[1]) << "the backlog runs before ownership ends";
    EXPECT_EQ(s->sk_backlog.len, 0);
    EXPECT_EQ(s->sk_backlog.head, nullptr);
    EXPECT_FALSE(sock_owned_by_user(s));
    EXPECT_EQ(release_cbs, 1);
    sock_put(s);
    expect_no_leaks();
}

TEST_F(SockTest, backlog_over_the_receive_buffer_drops_and_counts)
{
    sock *s = make();
    s->sk_rcvbuf = 250;
    lock_sock(s);
    __sk_receive_skb(s, packet(10, 200), 0, 1, false);
    // Stands for 60 bytes already in the receive queue. No buffer backs the charge, so nothing
    // would ever take it off again; it is set back to zero by hand below.
    atomic_set(&s->sk_rmem_alloc, 60);
    // The limit is tested on what is already held: 200 + 60 = 260 is over 250, so the packet is
    // dropped whatever its own charge of 10 adds.
    __sk_receive_skb(s, packet(10, 10), 0, 1, false);
    EXPECT_EQ(atomic_read(&s->sk_drops), 1) << "200 queued + 60 charged is over 250";
    EXPECT_EQ(s->sk_backlog.len, 200);
    atomic_set(&s->sk_rmem_alloc, 0);
    // A reserve packet is kept off an ordinary sock: the filter path
    // refuses it before the backlog.
    skbuff *reserve = packet(10, 10);
    reserve->pfmemalloc = 1;
    __sk_receive_skb(s, reserve, 0, 1, false);
    EXPECT_EQ(s->sk_backlog.len, 200);
    // Still 1: a refusal by the filter path does not count as a backlog drop.
    EXPECT_EQ(atomic_read(&s->sk_drops), 1);
    release_sock(s);
    // Only the 200-byte charge had reached the backlog, so releasing the lock hands over one
    // packet.
    EXPECT_EQ(handled.size(), 1u);
    // The refcounted form drops the caller's reference.
    sock_hold(s);
    __sk_receive_skb(s, packet(10, 10), 0, 1, true);
    // The hold made it two and the call took one away, leaving the reference that make returned.
    EXPECT_EQ(refcount_read(&s->sk_refcnt), 1u);
    sock_put(s);
    expect_no_leaks();
}

TEST_F(SockTest, reserve_packets_are_refused_before_any_filter_unless_the_sock_frees_memory)
{
    sock *s = make();
    skbuff *reserve = packet(10, 10);
    reserve->pfmemalloc = 1;
    // A refusal leaves the buffer with the caller, which is why the same one can be offered again
    // below.
    EXPECT_EQ(sock_queue_rcv_skb(s, reserve), -ENOMEM);
    EXPECT_EQ(skb_queue_len(&s->sk_receive_queue), 0u);
    EXPECT_EQ(sk_filter_trim_cap(s, reserve, 1), -ENOMEM) << "refused with no filter attached";
    // From here the same buffer passes the same check, so the flag on the sock alone makes the
    // difference.
    sk_set_memalloc(s);
    EXPECT_EQ(sk_filter_trim_cap(s, reserve, 1), 0);
    EXPECT_EQ(sock_queue_rcv_skb(s, reserve), 0);
    EXPECT_EQ(skb_queue_len(&s->sk_receive_queue), 1u);
    kfree_skb(skb_dequeue(&s->sk_receive_queue));
    // Also takes the sock off the global memalloc count, which would otherwise stay raised for
    // later tests.
    sk_clear_memalloc(s);
    sock_put(s);
    expect_no_leaks();
}

TEST_F(SockTest, lock_sock_fast_on_an_unowned_sock_keeps_the_spin_lock)
{
    sock *s = make();
    // False means the fast path: the spin lock is still held and no owner is recorded. The caller
    // must not sleep meanwhile, and must hand the value back to unlock_sock_fast so that it undoes
    // the right kind of lock.
    bool slow = lock_sock_fast(s);
    EXPECT_FALSE(slow);
    EXPECT_TRUE(spin_is_locked(&s->sk_lock.slock));
    EXPECT_FALSE(sock_owned_by_user(s));
    unlock_sock_fast(s, slow);
    EXPECT_FALSE(spin_is_locked(&s->sk_lock.slock));
    // The fast unlock just drops the spin lock. It does not go through release_sock, so the
    // protocol's release hook is not run.
    EXPECT_EQ(release_cbs, 0);
    sock_put(s);
    expect_no_leaks();
}

TEST_F(SockTest, receive_queue_charges_and_refuses_a_full_sock)
{
    sock *s = make();
    s->sk_data_ready = fake_data_ready;
    s->sk_rcvbuf = 500;
    // With this flag set, a queued packet carries the sock's drop count of that moment, hence the
    // 3 read back from the first one.
    sock_set_flag(s, SOCK_RXQ_OVFL);
    atomic_set(&s->sk_drops, 3);
    skbuff *a = packet(10, 400);
    ASSERT_EQ(sock_queue_rcv_skb(s, a), 0);
    EXPECT_EQ(atomic_read(&s->sk_rmem_alloc), 400);
    EXPECT_EQ(a->sk, s);
    EXPECT_EQ(*sock_skb_drops(a), 3u);
    EXPECT_EQ(skb_queue_len(&s->sk_receive_queue), 1u);
    EXPECT_EQ(data_readies, 1);
    // Room is judged before charging: 400 < 500 lets one more in.
    ASSERT_EQ(sock_queue_rcv_skb(s, packet(10, 400)), 0);
    skbuff *c = packet(10, 1);
    // Now 800 is charged against a limit of 500, so even a charge of 1 is refused, and the drop
    // count goes from 3 to 4.
    EXPECT_EQ(sock_queue_rcv_skb(s, c), -ENOMEM);
    EXPECT_EQ(atomic_read(&s->sk_drops), 4);
    EXPECT_EQ(c->sk, nullptr) << "a refused packet stays the caller's";
    EXPECT_EQ(skb_queue_len(&s->sk_receive_queue), 2u);
    EXPECT_EQ(atomic_read(&s->sk_rmem_alloc), 800);
    kfree_skb(c);
    // A dead sock is not woken.
    skb_queue_purge(&s->sk_receive_queue);
    EXPECT_EQ(atomic_read(&s->sk_rmem_alloc), 0) << "freeing uncharges";
    sock_set_flag(s, SOCK_DEAD);
    ASSERT_EQ(sock_queue_rcv_skb(s, packet(10, 10)), 0);
    // The two wakeups are those of the first two packets; the third was refused and this one was
    // queued without a wakeup.
    EXPECT_EQ(data_readies, 2);
    skb_queue_purge(&s->sk_receive_queue);
    sock_put(s);
    expect_no_leaks();
}

TEST_F(SockTest, common_release_destroys_unhashes_detaches_and_frees)
{
    sock *s = make();
    socket so{};
    s->sk_socket = &so;
    // This drops the last reference as well, so there is no sock_put after it.
    sk_common_release(s);
    EXPECT_EQ(destroys, 1);
    EXPECT_EQ(unhashes, 1);
    EXPECT_EQ(destructs, 1);
    expect_no_leaks();
}

TEST_F(SockTest, cookie_is_assigned_once_and_differs_between_socks)
{
    sock *a = make(), *b = make();
    // The first request assigns the value and later ones return it unchanged; zero is never a
    // valid result here.
    u64 ca = sock_cookie_get(a);
    EXPECT_NE(ca, 0u);
    EXPECT_EQ(sock_cookie_get(a), ca);
    EXPECT_NE(sock_cookie_get(b), ca);
    sock_put(a);
    sock_put(b);
    expect_no_leaks();
}

TEST_F(SockTest, memalloc_marks_the_sock_and_the_global_count)
{
    sock *s = make();
    int before = atomic_read(&memalloc_socks_key);
    sk_set_memalloc(s);
    EXPECT_TRUE(sock_flag(s, SOCK_MEMALLOC));
    // The allocation flag lets the sock's own allocations draw on the memory reserves too.
    EXPECT_TRUE(s->sk_allocation & __GFP_MEMALLOC);
    EXPECT_EQ(atomic_read(&memalloc_socks_key), before + 1);
    // Reserve packets now reach the owner's handler through the backlog.
    lock_sock(s);
    skbuff *reserve = packet(10, 10);
    reserve->pfmemalloc = 1;
    __sk_receive_skb(s, reserve, 0, 1, false);
    EXPECT_EQ(atomic_read(&s->sk_drops), 0);
    release_sock(s);
    EXPECT_EQ(handled.size(), 1u);
    // Undoes both the flag and the global count, and has to come before the sock is given up.
    sk_clear_memalloc(s);
    EXPECT_FALSE(sock_flag(s, SOCK_MEMALLOC));
    EXPECT_EQ(atomic_read(&memalloc_socks_key), before);
    sock_put(s);
    expect_no_leaks();
}

// Only there to give timer_setup a function; the test stops the timer each time instead of letting
// it expire.
void timer_fn(wheel_timer *) {}

// The reference is tied to the timer being pending, not to the number of calls: arming goes from 1
// to 2, re-arming stays at 2, stopping goes back to 1. Stopping an idle timer must not drop one,
// or the owner's reference would be lost.
TEST_F(SockTest, a_pending_timer_holds_one_reference)
{
    sock *s = make();
    timer_setup(&s->sk_timer, timer_fn, 0);
    sk_reset_timer(s, &s->sk_timer, jiffies + 1000);
    EXPECT_EQ(refcount_read(&s->sk_refcnt), 2u);
    sk_reset_timer(s, &s->sk_timer, jiffies + 2000);
    EXPECT_EQ(refcount_read(&s->sk_refcnt), 2u) << "re-arming takes no second reference";
    sk_stop_timer(s, &s->sk_timer);
    EXPECT_EQ(refcount_read(&s->sk_refcnt), 1u);
    sk_stop_timer(s, &s->sk_timer);
    EXPECT_EQ(refcount_read(&s->sk_refcnt), 1u) << "an idle timer holds nothing";
    sk_reset_timer(s, &s->sk_timer, jiffies + 1000);
    sk_stop_timer_sync(s, &s->sk_timer);
    EXPECT_EQ(refcount_read(&s->sk_refcnt), 1u);
    sock_put(s);
    expect_no_leaks();
}

// The sleep hook is a plain function pointer, so the lambdas cannot capture; the sock and the
// counter reach them through these globals.
sock *waiting;
int wait_sleeps;

TEST_F(SockTest, wait_data_sleeps_with_the_lock_let_go_until_the_tail_moves)
{
    socket_wq wq{};
    init_waitqueue_head(&wq.wait);
    sock *s = make();
    s->sk_wq = &wq;
    waiting = s;
    wait_sleeps = 0;
    lock_sock(s);
    skb_queue_tail(&s->sk_receive_queue, linear(1));
    long timeo = 50;
    // The last buffer seen is no longer last: no sleep at all.
    seam_net_sleep = [](long t) -> long { return wait_sleeps++, t; };
    // The last buffer seen is given as null while the tail is a real buffer. The two differ, so
    // the condition already holds and timeo stays at 50.
    EXPECT_TRUE(sk_wait_data(s, &timeo, nullptr));
    EXPECT_EQ(wait_sleeps, 0);
    // Plays the other side during the sleep. It checks that ownership was given up and the waiter
    // registered, then queues a buffer, which moves the tail. Returning t - 20 turns the timeout
    // of 50 into 30.
    seam_net_sleep = [](long t) -> long {
        EXPECT_FALSE(sock_owned_by_user(waiting));
        EXPECT_TRUE(waitqueue_active(&waiting->sk_wq->wait));
        skb_queue_tail(&waiting->sk_receive_queue, skb_env::linear(2));
        wait_sleeps++;
        return t - 20;
    };
    EXPECT_TRUE(sk_wait_data(s, &timeo, skb_peek_tail(&s->sk_receive_queue)));
    EXPECT_EQ(wait_sleeps, 1);
    EXPECT_EQ(timeo, 30);
    // The lock is owned again on return, and the waiter is off the queue, so the caller goes on as
    // before the wait.
    EXPECT_TRUE(sock_owned_by_user(s));
    EXPECT_FALSE(waitqueue_active(&wq.wait));
    // Nothing arrives: false once the time is up.
    seam_net_sleep = [](long) -> long { return 0; };
    // The tail is the one passed in and the hook reports no time left, so the wait ends with false
    // and timeo at 0.
    EXPECT_FALSE(sk_wait_data(s, &timeo, skb_peek_tail(&s->sk_receive_queue)));
    EXPECT_EQ(timeo, 0);
    seam_net_sleep = nullptr;
    release_sock(s);
    skb_queue_purge(&s->sk_receive_queue);
    // The wait queue lives on this stack, so the sock must let go of it before it is released.
    s->sk_wq = nullptr;
    sock_put(s);
    expect_no_leaks();
}

TEST_F(SockTest, error_queue_read_copies_truncates_and_adds_the_record)
{
    sock *s = make();
    u8 data[100], control[64] = {};
    kvec v{data, sizeof(data)};
    msg_header msg{};
    // The iterator is limited to 40 bytes although data has room for 100, so the 100-byte packet
    // below does not fit.
    iov_iter_kvec(&msg.msg_iter, ITER_DEST, &v, 1, 40);
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    EXPECT_EQ(sock_recv_errqueue(s, &msg, 40, 0, 11), -EAGAIN);

    skbuff *skb = linear(100);
    // The error record travels in the buffer's control block, and the read turns it into a control
    // message.
    auto *rec = reinterpret_cast<skb_err_record *>(skb->control_block);
    memset(rec, 0, sizeof(*rec));
    rec->ee.ee_errno = ENOMSG;
    rec->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    skb_queue_tail(&s->sk_error_queue, skb);
    // 40 of 100 bytes are copied and the rest is lost: the truncation flag is the only trace of
    // it, as the buffer leaves the queue either way.
    EXPECT_EQ(sock_recv_errqueue(s, &msg, 40, 0, 11), 40);
    EXPECT_EQ(msg.msg_flags, MSG_TRUNC_FLAG | MSG_ERRQUEUE_FLAG);
    EXPECT_EQ(data[39], pattern_byte(39));
    cmsg_header h;
    // Copied out instead of cast, since control is a byte array without the alignment a header
    // needs.
    memcpy(&h, control, sizeof(h));
    // The extended error takes 16 bytes after the header. The level 0 and type 11 checked next are
    // the last two arguments of the read.
    EXPECT_EQ(h.cmsg_len, CMSG_HDR_LEN + 16);
    EXPECT_EQ(h.cmsg_level, 0);
    EXPECT_EQ(h.cmsg_type, 11);
    sock_err_info ee;
    memcpy(&ee, control + CMSG_HDR_LEN, sizeof(ee));
    EXPECT_EQ(ee.ee_errno, (u32)ENOMSG);
    EXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    EXPECT_TRUE(skb_queue_empty(&s->sk_error_queue));
    sock_put(s);
    expect_no_leaks();
}

TEST_F(SockTest, error_queue_read_adds_the_receive_timestamp_but_no_drop_count)
{
    sock *s = make();
    sock_set_flag(s, SOCK_RCVTSTAMP);
    sock_set_flag(s, SOCK_RXQ_OVFL);
    u8 data[16], control[96] = {};
    kvec v{data, sizeof(data)};
    msg_header msg{};
    iov_iter_kvec(&msg.msg_iter, ITER_DEST, &v, 1, sizeof(data));
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    skbuff *skb = linear(10);
    auto *rec = reinterpret_cast<skb_err_record *>(skb->control_block);
    memset(rec, 0, sizeof(*rec));
    rec->ee.ee_errno = ENOMSG;
    *sock_skb_drops(skb) = 3;
    skb->tstamp = 5000000000ll;
    skb_queue_tail(&s->sk_error_queue, skb);
    EXPECT_EQ(sock_recv_errqueue(s, &msg, sizeof(data), 0, 11), 10);
    // The 8-byte old-layout stamp, then the extended error, nothing else.
    cmsg_header h;
    memcpy(&h, control, sizeof(h));
    EXPECT_EQ(h.cmsg_type, 29);
    EXPECT_EQ(h.cmsg_len, CMSG_HDR_LEN + 8);
    // The old layout is two 32-bit fields, seconds and microseconds: a stamp of 5000000000 ns
    // gives 5 and 0.
    s32 tv[2];
    memcpy(tv, control + CMSG_HDR_LEN, sizeof(tv));
    EXPECT_EQ(tv[0], 5);
    EXPECT_EQ(tv[1], 0);
    // The next header starts at the aligned end of the first record, not right after its length.
    const size_t second = cmsg_align(h.cmsg_len);
    memcpy(&h, control + second, sizeof(h));
    EXPECT_EQ(h.cmsg_type, 11);
    EXPECT_EQ(h.cmsg_len, CMSG_HDR_LEN + 16);
    // The control pointer has moved past exactly two records. A drop count, for which both the
    // flag and a non-zero value are set above, would have pushed it further.
    EXPECT_EQ(static_cast<u8 *>(msg.msg_control) - control, (long)(second + cmsg_align(h.cmsg_len)));
    sock_put(s);
    expect_no_leaks();
}

TEST_F(SockTest, timestamp_query_of_the_last_packet)
{
    sock *s = make();
    socket so{};
    so.sk = s;
    s64 ts[2];
    // The first query fails but still switches time stamping on, so packets that come later can be
    // answered for.
    EXPECT_EQ(sock_gettstamp(&so, ts, false, false), -ENOENT) << "no packet yet";
    EXPECT_TRUE(sock_flag(s, SOCK_TIMESTAMP));
    s->sk_stamp = 5 * 1000000000ll + 123456789;
    EXPECT_EQ(sock_gettstamp(&so, ts, false, false), 0);
    EXPECT_EQ(ts[0], 5);
    EXPECT_EQ(ts[1], 123456789);
    s32 old[2];
    EXPECT_EQ(sock_gettstamp(&so, old, true, true), 0);
    EXPECT_EQ(old[0], 5);
    // The old form has microseconds, cut off and not rounded: 123456789 ns gives 123456.
    EXPECT_EQ(old[1], 123456);
    // A zero stamp takes the current time and keeps it.
    s->sk_stamp = 0;
    const ktime_t before = ktime_get_real();
    EXPECT_EQ(sock_gettstamp(&so, ts, false, false), 0);
    EXPECT_GE(s->sk_stamp, before);
    // The time handed out is the very one stored, so a repeated query would start from the same
    // stamp.
    EXPECT_EQ(ts[0] * 1000000000ll + ts[1], s->sk_stamp);
    sock_put(s);
    expect_no_leaks();
}

TEST_F(SockTest, clone_of_a_listener_shares_its_filter_and_starts_empty)
{
    sock *parent = make(0);
    // Taken after the parent was made, so the parent's own reference is already in it and any rise
    // belongs to the child.
    unsigned int net_refs = refcount_read(&init_net.count);
    // A single instruction that accepts up to 0xffff bytes of each packet, so the queueing is not
    // disturbed by the filter.
    sock_filter keep[] = {{BPF_RET | BPF_K, 0, 0, 0xffff}};
    sock_fprog prog{1, keep};
    ASSERT_EQ(sk_attach_filter(&prog, parent), 0);
    parent->sk_state = 10;
    parent->sk_userlocks = SOCK_SNDBUF_LOCK | SOCK_BINDPORT_LOCK;
    parent->sk_err = ECONNRESET;
    parent->sk_priority = 6;
    skb_queue_tail(&parent->sk_receive_queue, packet(10, 10));
    lock_sock(parent);

    // The child comes back with its spin lock held and two references. The caller has to unlock it
    // and drop both, as is done further down.
    sock *child = sk_clone_lock(parent, GFP_ATOMIC);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->sk_filter, parent->sk_filter);
    EXPECT_EQ(refcount_read(&child->sk_filter->refcnt), 2u) << "shared, count raised by one";
    // The one classic instruction counts as five after translation, and the charge follows that
    // size.
    EXPECT_EQ(atomic_read(&child->sk_omem_alloc), (int)filter_program_size(5)) << "charged to the child, as translated";
    EXPECT_EQ(refcount_read(&child->sk_refcnt), 2u);
    EXPECT_EQ(refcount_read(&child->sk_wmem_alloc), 1u);
    EXPECT_EQ(refcount_read(&init_net.count), net_refs + 1);
    EXPECT_TRUE(skb_queue_empty(&child->sk_receive_queue));
    EXPECT_FALSE(sock_owned_by_user(child)) << "parent owned, child only spin-locked";
    EXPECT_EQ(child->sk_lock.slock.locked, 1u);
    // The send buffer lock is inherited, but the port binding lock is cleared, as it speaks for
    // the parent alone.
    EXPECT_EQ(child->sk_userlocks, SOCK_SNDBUF_LOCK);
    EXPECT_EQ(child->sk_err, 0);
    EXPECT_EQ(child->sk_priority, 0u);
    EXPECT_EQ(child->sk_state, 10) << "the rest is the parent's";
    EXPECT_EQ(child->sk_socket, nullptr);
    EXPECT_EQ(child->sk_wq, nullptr);
    // Unlocking has to come before the puts, since the second one may free the sock that contains
    // the lock.
    spin_unlock(&child->sk_lock.slock);
    sock_put(child);
    sock_put(child);
    EXPECT_EQ(refcount_read(&parent->sk_filter->refcnt), 1u);

    // Option memory full: the clone fails and leaves nothing behind.
    int saved = sysctl_optmem_max;
    // A limit of 40 leaves no room for the filter's charge. The setting is global, so it is
    // restored right after the call.
    sysctl_optmem_max = 40;
    EXPECT_EQ(sk_clone_lock(parent, GFP_ATOMIC), nullptr);
    sysctl_optmem_max = saved;
    EXPECT_EQ(refcount_read(&parent->sk_filter->refcnt), 1u);
    // The namespace reference and the filter reference taken on the way are both given back by the
    // failed clone.
    EXPECT_EQ(refcount_read(&init_net.count), net_refs);
    release_sock(parent);
    skb_queue_purge(&parent->sk_receive_queue);
    sock_put(parent);
    // Waits for pending RCU callbacks, so that memory freed through them is gone when the leaks
    // are counted.
    rcu_barrier();
    expect_no_leaks();
}

int seen_noblock, seen_flags;
// The address length is written even when the call fails. That lets the test see that
// sock_common_recvmsg passes it on only after success.
int fake_recvmsg(sock *, msg_header *, size_t len, int noblock, int flags, int *addr_len)
{
    seen_noblock = noblock;
    seen_flags = flags;
    *addr_len = 16;
    return len ? (int)len : -EAGAIN;
}

TEST_F(SockTest, common_recvmsg_splits_the_dont_wait_flag_and_takes_the_name_length)
{
    prot.recvmsg = fake_recvmsg;
    sock *s = make();
    socket so{};
    so.sk = s;
    msg_header msg{};
    msg.msg_namelen = 99;
    // 0x42 is split in two: 0x40 arrives as noblock and the remaining 0x2 as flags.
    EXPECT_EQ(sock_common_recvmsg(&so, &msg, 7, 0x40 | 0x2), 7);
    EXPECT_EQ(seen_noblock, 0x40);
    EXPECT_EQ(seen_flags, 0x2);
    EXPECT_EQ(msg.msg_namelen, 16);
    msg.msg_namelen = 99;
    EXPECT_EQ(sock_common_recvmsg(&so, &msg, 0, 0), -EAGAIN);
    EXPECT_EQ(msg.msg_namelen, 99) << "a failed receive leaves the name length";
    sock_put(s);
}

TEST(SockDiagModule, asks_for_the_family_or_protocol_module_unless_nothing_serves_it)
{
    seam_registered_family = 44;
    seam_kmod_status = 0;
    const int before = seam_kmod_requests;
    EXPECT_EQ(sock_load_diag_module(43, 0), -ENOENT) << "unregistered family";
    EXPECT_EQ(seam_kmod_requests, before);
    EXPECT_EQ(sock_load_diag_module(44, 0), 0);
    // A protocol of 0 is left out of the module name; a non-zero one is appended after the family,
    // as in 2-17.
    EXPECT_STREQ(seam_kmod_last_name, "net-pf-16-proto-4-type-44");
    EXPECT_EQ(sock_load_diag_module(2, 17), -ENOENT) << "no IPv4 handler for UDP";
    EXPECT_EQ(seam_kmod_requests, before + 1);
    // Only being non-null matters, so the pointer's own address serves as the handler; it does not
    // point to a real net_protocol.
    static const net_protocol *const present = reinterpret_cast<const net_protocol *>(&present);
    inet_protos[17] = present;
    EXPECT_EQ(sock_load_diag_module(2, 17), 0);
    EXPECT_STREQ(seam_kmod_last_name, "net-pf-16-proto-4-type-2-17");
    inet_protos[17] = nullptr;
    // 255 (raw) and other families need no handler.
    EXPECT_EQ(sock_load_diag_module(2, 255), 0);
    EXPECT_STREQ(seam_kmod_last_name, "net-pf-16-proto-4-type-2-255");
    EXPECT_EQ(sock_load_diag_module(10, 58), 0);
    EXPECT_STREQ(seam_kmod_last_name, "net-pf-16-proto-4-type-10-58");
    // Four requests reached the loader: 44, 2-17, 2-255 and 10-58. The two refusals above ended
    // before asking it.
    EXPECT_EQ(seam_kmod_requests, before + 4);
    seam_kmod_status = -ENOENT;
    EXPECT_EQ(sock_load_diag_module(44, 0), -ENOENT) << "the loader's answer comes back";
    seam_registered_family = -1;
}

u32 checked_cookie;
int checks;
bool route_good;
// Returning the route keeps it and returning null refuses it; the counter and the cookie show
// whether and with what it was asked.
dst *fake_check(dst *d, u32 cookie)
{
    checks++;
    checked_cookie = cookie;
    return route_good ? d : nullptr;
}
dst_family_ops fake_route_ops = {.check = fake_check};

TEST_F(SockTest, cached_route_is_checked_only_when_obsolete_and_dropped_when_refused)
{
    sock *s = make();
    dst route{};
    route.ops = &fake_route_ops;
    // The single reference belongs to the cache, which is filled by hand below without taking one.
    atomic_set(&route.__refcnt, 1);
    s->sk_dst_cache = &route;
    checks = 0;
    EXPECT_EQ(__sk_dst_check(s, 7), &route);
    EXPECT_EQ(checks, 0) << "a current route is not asked";
    route.obsolete = 1;
    route_good = true;
    EXPECT_EQ(__sk_dst_check(s, 7), &route);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(checked_cookie, 7u);
    EXPECT_EQ(atomic_read(&route.__refcnt), 1) << "the unreferenced form takes nothing";

    // Unlike the __ form, this one returns a route with a reference for the caller, so the count
    // goes from 1 to 2; resetting it to 1 stands for the caller's release.
    EXPECT_EQ(sk_dst_check(s, 9), &route);
    EXPECT_EQ(atomic_read(&route.__refcnt), 2);
    atomic_set(&route.__refcnt, 1);

    route_good = false;
    s->sk_tx_queue_mapping = 3;
    s->sk_dst_pending_confirm = 1;
    // A refusal empties the cache, forgets the chosen transmit queue and the pending confirmation,
    // and drops the cache's reference, from 1 to 0.
    EXPECT_EQ(__sk_dst_check(s, 7), nullptr);
    EXPECT_EQ(s->sk_dst_cache, nullptr);
    EXPECT_EQ(s->sk_tx_queue_mapping, 0xFFFF);
    EXPECT_EQ(s->sk_dst_pending_confirm, 0u);
    EXPECT_EQ(atomic_read(&route.__refcnt), 0);

    // The referenced form drops its copy and the cache's reference.
    atomic_set(&route.__refcnt, 1);
    s->sk_dst_cache = &route;
    EXPECT_EQ(sk_dst_check(s, 9), nullptr);
    EXPECT_EQ(s->sk_dst_cache, nullptr);
    EXPECT_EQ(atomic_read(&route.__refcnt), 0);

    // A route already on its way out is not handed out.
    s->sk_dst_cache = &route;
    checks = 0;
    // The count is 0 here, so no reference can be taken and the lookup ends before the route's
    // check is called.
    EXPECT_EQ(sk_dst_check(s, 9), nullptr);
    EXPECT_EQ(checks, 0);
    s->sk_dst_cache = nullptr;
    sock_put(s);
    expect_no_leaks();
}

// The offloads a cached route gives: the device's features and the forced
// ones, software segmentation with generic segmentation, the refused ones
// taken away; a sock type the device can segment gains scatter-gather and
// checksumming unless the route adds headers of its own.
TEST_F(SockTest, route_capabilities_follow_the_device_and_the_route)
{
    struct caps_case {
        const char *name;
        netdev_features_t dev_features, forced, nocaps;
        int gso_type;
        u16 header_len, dev_segs;
        // The fields above are the inputs of a case; from here on they are the expected results.
        netdev_features_t caps;
        unsigned int max_size;
        // Never below 1: a device limit of 0 gives 1, and so does a route on which the device
        // cannot segment.
        u16 max_segs;
    };
    // In the last row the route's 16 header bytes take the software kinds away again, so only the
    // device's own two features are left. In the third row the refused kind is removed after the
    // software kinds were added, so it does not slip back in.
    const caps_case cases[] = {
        {"plain device, no type", NETIF_F_RXCSUM, 0, 0, 0, 0, 64, NETIF_F_RXCSUM | NETIF_F_SG | NETIF_F_HW_CSUM, 65536, 64},
        {"generic segmentation adds the software kinds", NETIF_F_GSO, 0, 0, 0, 0, 0,
         NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | NETIF_F_SG | NETIF_F_HW_CSUM, 65536, 1},
        {"forced and refused", NETIF_F_GSO, NETIF_F_RXFCS, NETIF_F_TSO6, 0, 0, 8,
         (NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | NETIF_F_RXFCS | NETIF_F_SG | NETIF_F_HW_CSUM) & ~NETIF_F_TSO6, 65536, 8},
        {"a type the device cannot segment", NETIF_F_RXCSUM, 0, 0, 1 /* TCPv4 */, 0, 8, NETIF_F_RXCSUM, 0, 1},
        {"a route with its own headers", NETIF_F_GSO | NETIF_F_SG, 0, 0, 1, 16, 8, NETIF_F_GSO | NETIF_F_SG, 0, 1},
    };
    for (const caps_case &c : cases) {
        SCOPED_TRACE(c.name);
        sock *s = make();
        auto *dev = new net_device{};
        dev->features = c.dev_features;
        dev->gso_max_size = 65536;
        dev->gso_max_segs = c.dev_segs;
        dst old{}, route{};
        atomic_set(&old.__refcnt, 1);
        route.dev = dev;
        route.header_len = c.header_len;
        atomic_set(&route.__refcnt, 1);
        s->sk_dst_cache = &old;
        // Stale values from the old route, set so that the reset to 0xFFFF and 0 below can be
        // seen.
        s->sk_tx_queue_mapping = 2;
        s->sk_dst_pending_confirm = 1;
        s->sk_route_forced_caps = c.forced;
        s->sk_route_nocaps = c.nocaps;
        s->sk_gso_type = c.gso_type;
        sk_setup_caps(s, &route);
        EXPECT_EQ(s->sk_route_caps, c.caps);
        EXPECT_EQ(s->sk_route_caps & NETIF_F_GSO_MASK & ~c.caps, 0u);
        EXPECT_EQ(s->sk_gso_max_size, c.max_size);
        EXPECT_EQ(s->sk_gso_max_segs, c.max_segs);
        EXPECT_EQ(s->sk_dst_cache, &route);
        EXPECT_EQ(atomic_read(&route.__refcnt), 1) << "the cache takes the caller's reference";
        EXPECT_EQ(atomic_read(&old.__refcnt), 0) << "the old route is released";
        EXPECT_EQ(s->sk_tx_queue_mapping, 0xFFFF);
        EXPECT_EQ(s->sk_dst_pending_confirm, 0u);
        // The route is on the stack and its device is deleted next, so the sock must not keep it.
        s->sk_dst_cache = nullptr;
        sock_put(s);
        delete dev;
    }
    expect_no_leaks();
}

TEST(SockMcLoop, follows_the_family_option_and_never_loops_inside_a_transmit)
{
    auto *in = new inet_sock{};
    auto *np = new ipv6_sock_info{};
    in->pinet6 = np;
    // With no sock to ask, the answer is to loop.
    EXPECT_TRUE(sk_mc_loop(nullptr));
    in->sk.sk_family = AF_INET;
    in->mc_loop = 1;
    EXPECT_TRUE(sk_mc_loop(&in->sk));
    in->mc_loop = 0;
    EXPECT_FALSE(sk_mc_loop(&in->sk));
    // An IPv6 socket answers with its IPv6 option, whatever its IPv4 one.
    in->sk.sk_family = AF_INET6;
    np->mc_loop = 1;
    EXPECT_TRUE(sk_mc_loop(&in->sk));
    np->mc_loop = 0;
    in->mc_loop = 1;
    // The IPv4 option is on and the IPv6 one off, so a true result would mean that the wrong
    // option was read.
    EXPECT_FALSE(sk_mc_loop(&in->sk));
    np->mc_loop = 1;
    softnet.xmit_recursion = 1;
    EXPECT_FALSE(sk_mc_loop(&in->sk));
    // The transmit check comes before the null check: the same call gave true at the top of the
    // test.
    EXPECT_FALSE(sk_mc_loop(nullptr));
    // The counter is shared state outside this test, so it has to go back to zero.
    softnet.xmit_recursion = 0;
    delete np;
    delete in;
}

} // namespace
