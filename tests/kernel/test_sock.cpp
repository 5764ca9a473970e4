// The generic sock on the running kernel: a protocol with its own cache,
// socks counted in the initial namespace, and the ownership lock draining
// packets that arrived while a process owned the sock.
#include <morvu/ktest.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include "ktest_threads.h"
#include <net/sock.h>
#include <net/net_namespace.h>

namespace {

// Shared by both tests. The backlog test zeroes it before taking the lock, so its checks read 0
// while the sock is owned and 3 after release.
int kt_handled;
// Takes over the packet it is given: without the kfree_skb each drained packet would leak.
int kt_backlog_rcv(sock *, skbuff *skb)
{
    kt_handled++;
    kfree_skb(skb);
    return 0;
}

proto kt_proto()
{
    proto p{};
    const char name[] = "KTSOCK";
    // sizeof counts the terminating NUL, so "KTSOCK" copies 7 bytes.
    for (unsigned int i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    p.obj_size = sizeof(sock) + 32;
    return p;
}

} // namespace

KTEST(sock, cached_protocol_counts_socks_and_drains_the_backlog)
{
    proto p = kt_proto();
    KT_EXPECT_EQ(proto_register(&p, 1), 0);
    KT_EXPECT(p.slab != nullptr);
    // The namespace may already hold other socks, so later checks compare against this starting
    // count, not against zero.
    int before = sock_inuse_get(&init_net);
    sock *sk = sk_alloc(&init_net, 44, GFP_KERNEL, &p, 0);
    KT_EXPECT(sk != nullptr);
    if (!sk) {
        // p lives on this stack frame, so even the early exit must unregister it before returning.
        proto_unregister(&p);
        return;
    }
    sock_init_data(nullptr, sk);
    sk->sk_backlog_rcv = kt_backlog_rcv;
    KT_EXPECT_EQ(sock_inuse_get(&init_net), before + 1);

    kt_handled = 0;
    lock_sock(sk);
    for (int i = 0; i < 3; i++) {
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        KT_EXPECT(skb != nullptr);
        // While the sock is owned, the packet goes to sk_backlog instead of the handler. The final
        // false leaves the sock's reference count alone; with true, each pass would drop a
        // reference this test still needs.
        if (skb)
            __sk_receive_skb(sk, skb, 0, 1, false);
    }
    KT_EXPECT_EQ(kt_handled, 0);
    KT_EXPECT(sk->sk_backlog.len > 0);
    // Runs the three waiting packets through sk_backlog_rcv before ownership is given up.
    release_sock(sk);
    KT_EXPECT_EQ(kt_handled, 3);
    KT_EXPECT_EQ(sk->sk_backlog.len, 0);
    KT_EXPECT(!sock_owned_by_user(sk));

    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    KT_EXPECT_EQ(sock_queue_rcv_skb(sk, skb), 0);
    KT_EXPECT(atomic_read(&sk->sk_rmem_alloc) > 0);
    // Freeing a queued packet gives back its charge against sk_rmem_alloc, hence the zero below.
    skb_queue_purge(&sk->sk_receive_queue);
    KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);

    // Drops the last reference, returning the sock to p's cache. This must come before
    // proto_unregister, which destroys that cache.
    sock_put(sk);
    KT_EXPECT_EQ(sock_inuse_get(&init_net), before);
    proto_unregister(&p);
    KT_EXPECT(p.slab == nullptr);
}

KTEST(sock, bench_ownership_lock_and_receive_queueing)
{
    proto p = kt_proto();
    KT_EXPECT_EQ(proto_register(&p, 1), 0);
    sock *sk = sk_alloc(&init_net, 44, GFP_KERNEL, &p, 0);
    KT_EXPECT(sk != nullptr);
    if (!sk) {
        proto_unregister(&p);
        return;
    }
    sock_init_data(nullptr, sk);
    sk->sk_backlog_rcv = kt_backlog_rcv;
    const unsigned long lock = ktest::smallest_per_op(8, 200, [sk] {
        lock_sock(sk);
        release_sock(sk);
    });

    // Queueing only: the buffers are made before and freed after each
    // timed batch; no sleeper waits for the data.
    constexpr unsigned int N = 64;
    static skbuff *batch[N];
    // Allows 1 MiB of receive charge, or 16384 bytes for each of the 64 packets, so the limit does
    // not refuse any of them.
    sk->sk_rcvbuf = 1 << 20;
    unsigned long best = ~0ul;
    bool queued = true;
    for (int b = 0; b < 8; b++) {
        for (auto &skb : batch)
            skb = alloc_skb(64, GFP_KERNEL);
        const unsigned long t0 = ktest::tb();
        // One null buffer or refused packet leaves queued false for good, so the result can be
        // checked once, outside the timed loop.
        for (auto *skb : batch)
            queued &= skb && sock_queue_rcv_skb(sk, skb) == 0;
        const unsigned long t = ktest::tb() - t0;
        if (t < best)
            best = t;
        KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), N);
        // Empties the queue so that the next batch again ends at exactly N.
        skb_queue_purge(&sk->sk_receive_queue);
    }
    const unsigned long rcv = ktest::per_op(best, N);
    printk("bench: sock lock_sock+release_sock, empty backlog %lu instructions\n", lock);
    printk("bench: sock sock_queue_rcv_skb, no sleeper %lu instructions\n", rcv);
    KT_EXPECT(queued);
    KT_EXPECT(lock && lock != ~0ul && rcv);
    KT_EXPECT(!sock_owned_by_user(sk));
    KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
    sock_put(sk);
    proto_unregister(&p);
}
