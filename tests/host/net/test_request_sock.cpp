// The listener's request queue: set-up and fast-open request removal with a
// fake connection protocol (its socks carry the accept queue).
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "net_start.h"
#include <net/request_sock.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Exercises the set-up of a listener's request queue and the detaching of fast-open requests from
// their child socket. The fixture registers a fake protocol, allocates a listener and a child from
// it, and builds requests by hand with the references and queue length that a detach has to undo.
// Each detach test then reads the outcome from the queue length, the reset list and `destroyed`,
// which the request destructor raises.
int destroyed;
void count_destructor(request_sock *) { destroyed++; }

struct RequestSock : ::testing::Test {
    request_sock_ops ops{};
    proto prot{};
    sock *lsk = nullptr, *child = nullptr;

    void SetUp() override
    {
        net_host_start();
        destroyed = 0;
        ops.obj_size = sizeof(request_sock);
        ops.destructor = count_destructor;
        ASSERT_GT(strscpy(prot.name, "FAKECONN", sizeof(prot.name)), 0);
        prot.obj_size = sizeof(inet_connection_sock);
        prot.rsk_prot = &ops;
        // Both object sizes and `rsk_prot` must be set by now: registration creates `ops.slab`,
        // from which `fastopen_request` allocates.
        ASSERT_EQ(proto_register(&prot, 1), 0);
        lsk = new_sock();
        child = new_sock();
        lsk->sk_state = TCP_LISTEN;
        request_sock_queue *q = &inet_csk(lsk)->icsk_accept_queue;
        // The non-zero fill makes the later null and zero checks prove that `reqsk_queue_init`
        // wrote those fields. It overwrites the lock too, hence the separate `spin_lock_init`.
        memset(q, 0x5a, sizeof(*q));
        reqsk_queue_init(q);
        spin_lock_init(&q->fastopenq.lock);
        // A fixed clock makes timer expiries exact numbers.
        seam_jiffies_set(1000);
    }
    void TearDown() override
    {
        sock_put(child);
        // The one left is the reference from allocation; every request took another that must be
        // gone by now.
        EXPECT_EQ(refcount_read(&lsk->sk_refcnt), 1) << "a request kept a listener reference";
        sock_put(lsk);
        proto_unregister(&prot);
    }
    sock *new_sock()
    {
        sock *sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
        sk->sk_destruct = nullptr;
        return sk;
    }
    fastopen_queue &fq() { return inet_csk(lsk)->icsk_accept_queue.fastopenq; }
    // A fast-open request of the listener whose child is `child`.
    request_sock *fastopen_request()
    {
        auto *req = static_cast<request_sock *>(kmem_cache_alloc(ops.slab, GFP_KERNEL));
        memset(req, 0, sizeof(*req));
        req->rsk_ops = &ops;
        sock_hold(lsk);
        req->rsk_listener = lsk;
        req->sk = child;
        // The only reference, so a single `reqsk_put` destroys the request.
        refcount_set(&req->rsk_refcnt, 1);
        req->saved_syn = kmalloc(40, GFP_KERNEL);
        req->tfo_listener = true;
        inet_csk(child)->icsk_fastopen_rsk = req;
        // Counted by hand, because the detach lowers the length again.
        fq().qlen++;
        return req;
    }
};

TEST_F(RequestSock, queue_init_clears_the_lists_and_the_fast_open_length)
{
    request_sock_queue *q = &inet_csk(lsk)->icsk_accept_queue;
    EXPECT_EQ(q->rskq_accept_head, nullptr);
    EXPECT_EQ(q->fastopenq.rskq_rst_head, nullptr);
    EXPECT_EQ(q->fastopenq.rskq_rst_tail, nullptr);
    EXPECT_EQ(q->fastopenq.qlen, 0);
}

TEST_F(RequestSock, an_unaccepted_child_keeps_its_request)
{
    request_sock *req = fastopen_request();
    // `req->sk` is still set, so even with a reset the request is neither listed nor freed, and
    // its last reference stays with the test.
    reqsk_fastopen_detach(child, req, true);
    EXPECT_EQ(inet_csk(child)->icsk_fastopen_rsk, nullptr);
    EXPECT_FALSE(req->tfo_listener);
    EXPECT_EQ(fq().qlen, 0);
    EXPECT_EQ(fq().rskq_rst_head, nullptr);
    EXPECT_EQ(destroyed, 0);
    reqsk_put(req);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(RequestSock, without_reset_or_listener_the_request_is_freed)
{
    for (bool reset : {false, true}) {
        // Each pass lacks one condition for the reset list: first the reset, then a listener in
        // `TCP_LISTEN`.
        lsk->sk_state = reset ? 7 : TCP_LISTEN;
        request_sock *req = fastopen_request();
        req->sk = nullptr; // accepted
        destroyed = 0;
        reqsk_fastopen_detach(child, req, reset);
        EXPECT_EQ(destroyed, 1) << reset;
        EXPECT_EQ(fq().qlen, 0) << reset;
        EXPECT_EQ(fq().rskq_rst_head, nullptr) << reset;
        EXPECT_EQ(refcount_read(&lsk->sk_refcnt), 1) << "listener reference dropped";
    }
}

TEST_F(RequestSock, a_reset_keeps_requests_on_the_reset_list_for_a_minute)
{
    request_sock *a = fastopen_request(), *b = fastopen_request();
    a->sk = b->sk = nullptr;
    EXPECT_EQ(fq().qlen, 2);
    reqsk_fastopen_detach(child, a, true);
    // Five ticks apart, the two expiries differ: 7000 for `a` and 7005 for `b`.
    seam_jiffies_advance(5);
    reqsk_fastopen_detach(child, b, true);
    EXPECT_EQ(fq().qlen, 2) << "still counted against the fast-open limit";
    EXPECT_EQ(fq().rskq_rst_head, a);
    EXPECT_EQ(a->dl_next, b);
    EXPECT_EQ(fq().rskq_rst_tail, b);
    EXPECT_EQ(b->dl_next, nullptr);
    EXPECT_EQ(a->rsk_timer.expires, 1000u + 6000);
    EXPECT_EQ(b->rsk_timer.expires, 1005u + 6000);
    EXPECT_FALSE(a->tfo_listener);
    EXPECT_EQ(destroyed, 0);
    // What the connection-socket code does when the minute is up.
    reqsk_put(a);
    // Freeing both also returns their listener references, which `TearDown` checks.
    reqsk_put(b);
    EXPECT_EQ(destroyed, 2);
}

} // namespace
