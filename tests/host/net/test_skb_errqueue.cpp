// The socket error queue, transmit timestamps and status on a fake sock,
// and zero-copy completion with its notifications and page replacement.
#include "skb_test.h"
#include <morvu/errno.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <net/sock.h>

extern bool seam_capable;

namespace {

// Counts calls of the socket's error callback; SetUp resets it, so each test starts from zero.
int error_reports;
void count_report(sock *) { error_reports++; }

// The sock is a plain member, not an allocated object. The fixture holds one reference and one
// write charge for its whole life, so the counts never fall to the point of freeing it, and
// TearDown can demand exactly 1 to find a reference that was not given back.
struct skb_errqueue_test : skb_env {
    sock sk{};

    void SetUp() override
    {
        skb_env::SetUp();
        refcount_set(&sk.sk_refcnt, 1);
        refcount_set(&sk.sk_wmem_alloc, 1);
        sk.sk_write_space = sock_default_write_space;
        // Large enough that the receive limit plays no part unless a test lowers it.
        sk.sk_rcvbuf = 1 << 20;
        sk.sk_type = SOCK_DGRAM;
        sk.sk_protocol = IPPROTO_UDP;
        skb_queue_head_init(&sk.sk_error_queue);
        sk.sk_error_report = count_report;
        error_reports = 0;
        sysctl_tstamp_allow_data = 1;
    }
    void TearDown() override
    {
        // Purged first, because queued buffers still hold the receive charge checked next.
        skb_queue_purge(&sk.sk_error_queue);
        EXPECT_EQ(atomic_read(&sk.sk_rmem_alloc), 0) << "every queued charge given back";
        EXPECT_EQ(refcount_read(&sk.sk_wmem_alloc), 1u);
        EXPECT_EQ(atomic_read(&sk.sk_omem_alloc), 0);
        EXPECT_EQ(refcount_read(&sk.sk_refcnt), 1u);
        // These two are globals, so they are put back for whichever test runs next.
        sysctl_tstamp_allow_data = 1;
        seam_capable = true;
    }

    // Notifications left on the queue go before the leak check.
    void done()
    {
        skb_queue_purge(&sk.sk_error_queue);
        expect_no_leaks();
    }

    // Builds an empty buffer with just an error record. It belongs to the caller until
    // sock_queue_err_skb accepts it.
    skbuff *report(u8 origin, u32 err)
    {
        skbuff *skb = alloc_skb(0, GFP_KERNEL);
        skb_err(skb)->ee.ee_origin = origin;
        skb_err(skb)->ee.ee_errno = err;
        return skb;
    }
};

TEST_F(skb_errqueue_test, dequeue_keeps_the_pending_error_in_step)
{
    EXPECT_EQ(sock_queue_err_skb(&sk, report(SO_EE_ORIGIN_ICMP, 113)), 0);
    EXPECT_EQ(sock_queue_err_skb(&sk, report(SO_EE_ORIGIN_TIMESTAMPING, 42)), 0);
    EXPECT_EQ(sock_queue_err_skb(&sk, report(SO_EE_ORIGIN_ICMP6, 101)), 0);
    EXPECT_EQ(error_reports, 3);
    EXPECT_GT(atomic_read(&sk.sk_rmem_alloc), 0);
    // Set by hand, as if the first ICMP error were pending; the dequeues below must replace or
    // clear it.
    sk.sk_err = 113;
    skbuff *skb = sock_dequeue_err_skb(&sk);
    EXPECT_EQ(skb_err(skb)->ee.ee_origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(skb->pkttype, PACKET_OUTGOING);
    EXPECT_EQ(sk.sk_err, 0) << "the next report is no ICMP error";
    // Three calls came from queueing; the fourth was raised by the dequeue itself, with two
    // buffers still waiting.
    EXPECT_EQ(error_reports, 4);
    kfree_skb(skb);
    kfree_skb(sock_dequeue_err_skb(&sk));
    EXPECT_EQ(sk.sk_err, 101) << "followed by an ICMP report: its errno";
    kfree_skb(sock_dequeue_err_skb(&sk));
    EXPECT_EQ(sk.sk_err, 0);
    EXPECT_EQ(sock_dequeue_err_skb(&sk), nullptr);
    // The receive allocation bounds the queue.
    sk.sk_rcvbuf = 10;
    skb = report(SO_EE_ORIGIN_ICMP, 1);
    // A refused buffer is not consumed, so the caller frees it.
    EXPECT_EQ(sock_queue_err_skb(&sk, skb), -ENOMEM);
    kfree_skb(skb);
    done();
}

TEST_F(skb_errqueue_test, timestamp_reports_with_ids_and_without_data)
{
    skbuff *orig = linear(100);
    skb_sinfo(orig)->ts_key = 77;
    skb_sinfo(orig)->txflags = SKBTX_SW_TSTAMP;
    orig->dev = nullptr;

    // Time stamp only means that the report carries no packet bytes; the id option puts the
    // buffer's key, 77, into ee_data.
    sk.sk_tsflags = SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
    __skb_tstamp_tx(orig, nullptr, &sk, 0);
    // Only peeked at, so the queue still owns the report until the dequeue below frees it.
    skbuff *r = skb_peek(&sk.sk_error_queue);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->len, 0u) << "time stamp only";
    EXPECT_EQ(skb_err(r)->ee.ee_errno, 42u);
    EXPECT_EQ(skb_err(r)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    EXPECT_EQ(skb_err(r)->ee.ee_data, 77u);
    EXPECT_EQ(skb_sinfo(r)->txflags & SKBTX_ANY_TSTAMP, SKBTX_SW_TSTAMP);
    kfree_skb(sock_dequeue_err_skb(&sk));

    // A TCP stream counts from its key base.
    sk.sk_type = SOCK_STREAM;
    sk.sk_protocol = IPPROTO_TCP;
    // With the base at 70 the key 77 is reported as 7.
    sk.sk_tskey = 70;
    const u64 hw = 123456;
    // The last argument comes back as ee_info, and the stamp passed in is stored in the report
    // instead of a software one.
    __skb_tstamp_tx(orig, &hw, &sk, 1);
    r = skb_peek(&sk.sk_error_queue);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(skb_err(r)->ee.ee_data, 7u);
    EXPECT_EQ(skb_err(r)->ee.ee_info, 1u);
    EXPECT_EQ(skb_sinfo(r)->hwtstamp, hw);
    kfree_skb(sock_dequeue_err_skb(&sk));

    // A full report clones the packet.
    sk.sk_tsflags = 0;
    skb_tstamp_tx(orig, nullptr); // no socket on the buffer: nothing
    EXPECT_TRUE(skb_queue_empty(&sk.sk_error_queue));
    __skb_tstamp_tx(orig, nullptr, &sk, 0);
    r = skb_peek(&sk.sk_error_queue);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->len, 100u);
    kfree_skb(sock_dequeue_err_skb(&sk));

    // A hardware stamp in progress suppresses the software one.
    skb_sinfo(orig)->txflags |= SKBTX_IN_PROGRESS;
    __skb_tstamp_tx(orig, nullptr, &sk, 0);
    EXPECT_TRUE(skb_queue_empty(&sk.sk_error_queue));
    // This option asks for both stamps, so the software report is sent although the hardware one
    // is still under way.
    sk.sk_tsflags = SOF_TIMESTAMPING_OPT_TX_SWHW;
    __skb_tstamp_tx(orig, nullptr, &sk, 0);
    EXPECT_EQ(skb_queue_len(&sk.sk_error_queue), 1u);
    skb_queue_purge(&sk.sk_error_queue);
    kfree_skb(orig);
    done();
}

TEST_F(skb_errqueue_test, data_reports_need_the_setting_or_the_capability)
{
    skbuff *orig = linear(100);
    // With the setting off, a report that carries packet data needs the capability; one without
    // data does not.
    sysctl_tstamp_allow_data = 0;
    __skb_tstamp_tx(orig, nullptr, &sk, 0);
    EXPECT_TRUE(skb_queue_empty(&sk.sk_error_queue)) << "no socket file with the raw-network capability";
    sk.sk_tsflags = SOF_TIMESTAMPING_OPT_TSONLY;
    __skb_tstamp_tx(orig, nullptr, &sk, 0);
    EXPECT_EQ(skb_queue_len(&sk.sk_error_queue), 1u) << "a time-stamp-only report still goes";
    skb_queue_purge(&sk.sk_error_queue);
    // A clone made for timestamping is freed when data may not go back.
    sk.sk_tsflags = 0;
    // The owner is set just long enough for skb_clone_sk to take its own reference, seen below as
    // count 2. The original holds none, so it must not go on pointing at the sock.
    orig->sk = &sk;
    skbuff *c = skb_clone_sk(orig);
    orig->sk = nullptr;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(refcount_read(&sk.sk_refcnt), 2u);
    const u64 hw = 5;
    // Consumes the clone whether or not a report is queued. Here nothing is queued, and the
    // clone's socket reference must still be returned, or TearDown finds a count above 1.
    skb_complete_tx_timestamp(c, &hw);
    EXPECT_TRUE(skb_queue_empty(&sk.sk_error_queue));
    sysctl_tstamp_allow_data = 1;
    orig->sk = &sk;
    c = skb_clone_sk(orig);
    orig->sk = nullptr;
    skb_complete_tx_timestamp(c, &hw);
    ASSERT_EQ(skb_queue_len(&sk.sk_error_queue), 1u);
    EXPECT_EQ(skb_sinfo(skb_peek(&sk.sk_error_queue))->hwtstamp, hw);
    skb_queue_purge(&sk.sk_error_queue);
    kfree_skb(orig);
    done();
}

TEST_F(skb_errqueue_test, wifi_ack_of_a_dying_socket_frees_the_buffer)
{
    skbuff *skb = linear(10);
    skb_set_owner_w(skb, &sk);
    // Consumes the buffer: on success it sits on the error queue with the acknowledgement result,
    // so the test must not free it.
    skb_complete_wifi_ack(skb, true);
    ASSERT_EQ(skb_queue_len(&sk.sk_error_queue), 1u);
    skbuff *r = skb_peek(&sk.sk_error_queue);
    EXPECT_TRUE(r->tx_ack_valid);
    EXPECT_TRUE(r->tx_acked);
    EXPECT_EQ(skb_err(r)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    skb_queue_purge(&sk.sk_error_queue);
    // A count of zero stands for a socket being torn down: no reference can be taken any more, so
    // the buffer is freed and no status is queued. The count is put back to 1 before the fixture
    // looks at it.
    refcount_set(&sk.sk_refcnt, 0);
    skb = linear(10);
    skb_set_owner_w(skb, &sk);
    skb_complete_wifi_ack(skb, false);
    EXPECT_TRUE(skb_queue_empty(&sk.sk_error_queue));
    refcount_set(&sk.sk_refcnt, 1);
    done();
}

// ---------------------------------------------------------------------------
// Zero-copy

TEST_F(skb_errqueue_test, adjacent_completions_merge_into_one_notification)
{
    // Extending a record needs a socket that the caller owns, so the lock is marked as held.
    sk.sk_type = SOCK_STREAM;
    sk.sk_lock.owned = 1;
    zerocopy_info *a = sock_zerocopy_alloc(&sk, 1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id, 0u);
    EXPECT_EQ(refcount_read(&sk.sk_refcnt), 2u) << "the record holds the sock";
    EXPECT_EQ(sock_zerocopy_realloc(&sk, 1000, a), a) << "the next send extends it";
    EXPECT_EQ(a->count, 2);
    // One put for each of the two sends; only the last one completes the record and queues the
    // notification.
    sock_zerocopy_put(a);
    sock_zerocopy_put(a);
    ASSERT_EQ(skb_queue_len(&sk.sk_error_queue), 1u);
    skbuff *n = skb_peek(&sk.sk_error_queue);
    EXPECT_EQ(skb_err(n)->ee.ee_origin, SO_EE_ORIGIN_ZEROCOPY);
    // ee_info and ee_data are the first and last ids completed, here 0 to 1.
    EXPECT_EQ(skb_err(n)->ee.ee_info, 0u);
    EXPECT_EQ(skb_err(n)->ee.ee_data, 1u);
    EXPECT_EQ(skb_err(n)->ee.ee_code, 0);
    // Id 2 follows directly on the queued range 0-1, so its completion widens that notification to
    // 0-2. The pointer n therefore stays valid.
    zerocopy_info *b = sock_zerocopy_alloc(&sk, 10);
    EXPECT_EQ(b->id, 2u);
    sock_zerocopy_put(b);
    EXPECT_EQ(skb_queue_len(&sk.sk_error_queue), 1u) << "extended instead of queued";
    EXPECT_EQ(skb_err(n)->ee.ee_data, 2u);
    // Both completions call the error callback, the merged one included.
    EXPECT_EQ(error_reports, 2);
    // An aborted only send queues nothing.
    zerocopy_info *c = sock_zerocopy_alloc(&sk, 10);
    // The abort gives back id 3, so the key counter is 3 again and the next send leaves no gap in
    // the ids.
    sock_zerocopy_put_abort(c, true);
    EXPECT_EQ(skb_queue_len(&sk.sk_error_queue), 1u);
    EXPECT_EQ(atomic_read(&sk.sk_zckey), 3);
    done();
}

TEST_F(skb_errqueue_test, realloc_limits_and_ownership)
{
    sk.sk_lock.owned = 1;
    zerocopy_info *a = sock_zerocopy_alloc(&sk, 10);
    // At 0xFFFE the record can take no further send. A datagram socket then gets null, while a
    // stream socket gets a new record and keeps the old one.
    a->count = 0xFFFE;
    EXPECT_EQ(sock_zerocopy_realloc(&sk, 10, a), nullptr) << "datagram: refused";
    sk.sk_type = SOCK_STREAM;
    zerocopy_info *fresh = sock_zerocopy_realloc(&sk, 10, a);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, a);
    sk.sk_lock.owned = 0;
    EXPECT_EQ(sock_zerocopy_realloc(&sk, 10, fresh), nullptr) << "not owned";
    // Restored so that the completion covers the one id this record really has.
    a->count = 1;
    sock_zerocopy_put(a);
    sock_zerocopy_put(fresh);
    done();
}

TEST_F(skb_errqueue_test, pulled_data_reports_it_was_copied)
{
    zerocopy_info *a = sock_zerocopy_alloc(&sk, 100);
    skbuff *skb = linear(10);
    add_frag(skb, 100);
    skbuff *carrier_holder = alloc_skb(0, GFP_KERNEL);
    // The carrier needs a reference of its own because freeing it drops one. Sharing adds a third
    // for skb.
    refcount_inc(&a->refs);
    skb_sinfo(carrier_holder)->zerocopy_arg = a;
    skb_sinfo(carrier_holder)->txflags |= SKBTX_ZEROCOPY_FRAG;
    ASSERT_EQ(skb_zerocopy_share(skb, carrier_holder, GFP_ATOMIC), 0);
    EXPECT_EQ(refcount_read(&a->refs), 3u);
    kfree_skb(carrier_holder); // drops its reference, reporting success
    sock_zerocopy_put(a);      // the sending path's reference
    EXPECT_TRUE(skb_queue_empty(&sk.sk_error_queue)) << "the buffer still holds the record";
    // Pulling the whole fragment into the linear part copies the user data, so the record is
    // released early. It reports a copy although the carrier finished with success: one copied
    // part marks the whole notification.
    ASSERT_NE(__pskb_pull_tail(skb, 100), nullptr);
    EXPECT_FALSE(skb_zcopy(skb));
    ASSERT_EQ(skb_queue_len(&sk.sk_error_queue), 1u);
    EXPECT_EQ(skb_err(skb_peek(&sk.sk_error_queue))->ee.ee_code, SO_EE_CODE_ZEROCOPY_COPIED);
    kfree_skb(skb);
    done();
}

TEST_F(skb_errqueue_test, share_onto_a_target_with_another_record)
{
    zerocopy_info *a = sock_zerocopy_alloc(&sk, 1), *b = sock_zerocopy_alloc(&sk, 1);
    skbuff *x = alloc_skb(0, GFP_KERNEL), *y = alloc_skb(0, GFP_KERNEL);
    // Each buffer takes over the only reference of its record, so freeing x and y completes both
    // and no separate put follows.
    skb_sinfo(x)->zerocopy_arg = a;
    skb_sinfo(x)->txflags |= SKBTX_ZEROCOPY_FRAG;
    skb_sinfo(y)->zerocopy_arg = b;
    skb_sinfo(y)->txflags |= SKBTX_ZEROCOPY_FRAG;
    seam_log_clear();
    // With no allocation flags the target cannot have its data copied to make way for another
    // record, so the share is refused with a warning.
    EXPECT_EQ(skb_zerocopy_share(y, x, 0), -ENOMEM);
    EXPECT_TRUE(log_has("WARNING"));
    EXPECT_EQ(skb_zerocopy_share(y, y, GFP_ATOMIC), 0) << "the same record: nothing";
    EXPECT_EQ(refcount_read(&b->refs), 1u);
    kfree_skb(x);
    kfree_skb(y);
    done();
}

// Attaching a message's pages to a stream buffer: the record rides along
// once, another record is refused, and a failed attach leaves the buffer
// and the message as they were.
TEST_F(skb_errqueue_test, stream_attach_of_message_pages)
{
    sk.sk_type = SOCK_STREAM;
    zerocopy_info *a = sock_zerocopy_alloc(&sk, 300), *b = sock_zerocopy_alloc(&sk, 1);
    std::vector<u8> user(300);
    // Continues the pattern from position 10, where the buffer's linear part ends, so the whole
    // packet can be checked as one sequence.
    for (size_t i = 0; i < user.size(); i++)
        user[i] = pattern_byte(10 + i);
    kvec kv = {user.data(), user.size()};
    msghdr msg{};
    iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, user.size());
    skbuff *skb = linear(10);
    // These two steer the page-taking step: how many bytes it attaches and what it returns.
    seam_zc_take = 100;
    seam_zc_result = 0;
    EXPECT_EQ(skb_zerocopy_iter_stream(&sk, skb, &msg, 100, a), 100);
    EXPECT_TRUE(skb_zcopy(skb));
    EXPECT_EQ(skb_zcopy_arg(skb), a);
    EXPECT_EQ(refcount_read(&a->refs), 2u) << "one reference for the buffer";
    EXPECT_EQ(skb_zerocopy_iter_stream(&sk, skb, &msg, 100, a), 100);
    EXPECT_EQ(refcount_read(&a->refs), 2u) << "the same record: no second reference";
    EXPECT_EQ(skb_zerocopy_iter_stream(&sk, skb, &msg, 100, b), -EEXIST);
    // Two sends of 100 were taken from 300; the refused record used up nothing.
    EXPECT_EQ(iov_iter_count(&msg.msg_iter), 100u);

    // A fault after some pages: back to the old length and position.
    seam_zc_result = -EFAULT;
    // The step still attaches 100 bytes before it fails, so the length of 210 and the two
    // fragments below show that they were taken off again.
    EXPECT_EQ(skb_zerocopy_iter_stream(&sk, skb, &msg, 100, a), -EFAULT);
    EXPECT_EQ(skb->len, 210u);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 2);
    EXPECT_EQ(iov_iter_count(&msg.msg_iter), 100u);
    // Full fragments with nothing added: the error; with bytes: the bytes.
    seam_zc_result = -EMSGSIZE;
    seam_zc_take = 0;
    EXPECT_EQ(skb_zerocopy_iter_stream(&sk, skb, &msg, 100, a), -EMSGSIZE);
    // A short result is success for a stream: 60 bytes go in, the length becomes 270 and 40 bytes
    // of the message remain.
    seam_zc_take = 60;
    EXPECT_EQ(skb_zerocopy_iter_stream(&sk, skb, &msg, 100, a), 60);
    EXPECT_EQ(skb_bytes(skb), [] {
        std::vector<u8> v(270);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = pattern_byte(i);
        return v;
    }());
    // A datagram buffer takes the pages as they come.
    seam_zc_result = 0;
    seam_zc_take = 40;
    skbuff *dgram = linear(0);
    // The datagram form returns 0 rather than a byte count; the progress shows in the length and
    // the iterator.
    EXPECT_EQ(skb_zerocopy_iter_dgram(dgram, &msg, 100), 0);
    EXPECT_EQ(dgram->len, 40u);
    EXPECT_EQ(iov_iter_count(&msg.msg_iter), 0u);
    kfree_skb(dgram);
    seam_zc_take = 0;
    kfree_skb(skb);
    // The buffer's reference went with kfree_skb, so this put is the last one and completes the
    // record; b was never attached and has just its first reference.
    sock_zerocopy_put(a);
    sock_zerocopy_put(b);
    done();
}

TEST_F(skb_errqueue_test, copy_ubufs_fills_kernel_pages_in_order)
{
    skbuff *skb = linear(10);
    add_frag(skb, 100, 50);
    add_frag(skb, 5000, 0, 1);
    add_frag(skb, 10, 4000);
    // Zero-copy data without a record.
    skb_sinfo(skb)->zerocopy_arg = reinterpret_cast<void *>(1ul);
    skb_sinfo(skb)->txflags |= SKBTX_ZEROCOPY_FRAG;
    skbuff *clone = skb_clone(skb, GFP_ATOMIC); // such data is copied for the clone first
    ASSERT_NE(clone, nullptr);
    EXPECT_FALSE(skb_zcopy(skb));
    // The paged data is 100 + 5000 + 10 = 5110 bytes. It is packed into fresh pages from offset 0
    // without regard to the old fragment borders: 4096 and then 1014.
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 2);
    EXPECT_EQ(skb_sinfo(skb)->frags[0].size, 4096u);
    EXPECT_EQ(skb_sinfo(skb)->frags[1].size, 1014u);
    EXPECT_EQ(skb_sinfo(skb)->frags[0].offset, 0u);
    EXPECT_TRUE(pattern_ok(skb));
    EXPECT_TRUE(pattern_ok(clone));
    EXPECT_EQ(skb_copy_ubufs(clone, GFP_ATOMIC), 0) << "a clone is made private first";
    EXPECT_TRUE(pattern_ok(clone));
    // The second reference makes the buffer itself shared, and its fragments may not be replaced
    // under another holder. Two frees follow for the two references.
    skb_get(clone);
    EXPECT_EQ(skb_copy_ubufs(clone, GFP_ATOMIC), -EINVAL) << "a shared buffer";
    kfree_skb(clone);
    kfree_skb(clone);
    kfree_skb(skb);
    done();
}

TEST_F(skb_errqueue_test, zerocopy_copies_small_lengths_and_references_the_rest)
{
    // The head comes from a page fragment, so it can be referenced as a page just like the other
    // fragments.
    skbuff *from = build_skb(netdev_alloc_frag(2048), 2048);
    u8 *d = static_cast<u8 *>(skb_put(from, 200));
    for (int i = 0; i < 200; i++)
        d[i] = pattern_byte(i);
    add_frag(from, 300);
    skbuff *to = alloc_skb(600, GFP_KERNEL);
    ASSERT_EQ(skb_zerocopy(to, from, 100, skb_zerocopy_headlen(from)), 0);
    EXPECT_FALSE(skb_is_nonlinear(to)) << "fits the tailroom: copied";
    EXPECT_TRUE(pattern_ok(to));
    kfree_skb(to);
    to = alloc_skb(0, GFP_KERNEL);
    EXPECT_EQ(skb_zerocopy_headlen(from), 0u) << "a page-fragment head is referenced";
    // The 450 bytes become two references, the 200-byte head and 250 of the 300 in the fragment.
    // Asking for 100 above fitted the tailroom and was copied instead.
    ASSERT_EQ(skb_zerocopy(to, from, 450, 0), 0);
    EXPECT_EQ(skb_sinfo(to)->nr_frags, 2);
    EXPECT_EQ(skb_sinfo(to)->frags[0].page, virt_to_head_page(from->head));
    EXPECT_EQ(skb_sinfo(to)->frags[1].size, 250u);
    EXPECT_EQ(to->len, 450u);
    EXPECT_TRUE(pattern_ok(to));
    kfree_skb(to);
    kfree_skb(from);
    done();
}

TEST_F(skb_errqueue_test, pinned_pages_count_against_the_locked_memory_limit)
{
    task_struct *t = get_current();
    if (!t->signal)
        GTEST_SKIP() << "no signal record on this task";
    // The limit belongs to the running task and outlasts this test, so it is saved and put back at
    // the end.
    unsigned long saved = t->signal->rlim[8].rlim_cur;
    t->signal->rlim[8].rlim_cur = 4 * 4096;
    // With the capability the limit would not apply, and the refusals below would not happen.
    seam_capable = false;
    decltype(zerocopy_info::pinned) acct = {nullptr, 0};
    // The count belongs to the user and may not start at zero, so the checks are relative to it.
    int before = atomic_read(&current_cred()->user->locked_vm);
    EXPECT_EQ(mm_account_pinned_pages(&acct, 4096), 0);
    EXPECT_EQ(acct.num_pg, 3u) << "one page plus the worst case of two";
    // Another three pages would make six against a limit of four. The refusal must leave the first
    // three charged and add nothing.
    EXPECT_EQ(mm_account_pinned_pages(&acct, 4096), -ENOBUFS);
    EXPECT_EQ(atomic_read(&current_cred()->user->locked_vm), before + 3);
    mm_unaccount_pinned_pages(&acct);
    EXPECT_EQ(atomic_read(&current_cred()->user->locked_vm), before);
    // Five pages plus two exceed the limit, so no record is made; TearDown then checks that the
    // socket's reference and option memory were returned.
    EXPECT_EQ(sock_zerocopy_alloc(&sk, 5 * 4096), nullptr);
    seam_capable = true;
    t->signal->rlim[8].rlim_cur = saved;
    done();
}

} // namespace
