// Per-socket IPsec policies: the socket option through the test key
// manager's compiler, the capability it requires, its refusals, the slots
// as the database counts them, cloning and release.
#include <gtest/gtest.h>
#include <vector>
#include "fib_fixture.h"
#include "seam/host_names.h"
#include "seam/seam_sched.h"
#include "seam/seam_workqueue.h"
#include "net_start.h"
#include "kernel/xfrm_ktkm.h"
#include <net/xfrm.h>
#include <net/sock.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>

namespace {

// Tests build the bytes of a socket option by hand, pass them to xfrm_user_policy() and look at
// the two policy slots of a socket and at the name space's policy counters. The fixture registers
// a key manager whose compiler turns those bytes into a policy, and gives each test a fresh
// socket. Counters 3 and 4 follow the input and output slots, and TearDown expects both back at
// zero, so a policy that outlives its socket fails the test that made it.
std::vector<u8> option(u8 dir, u8 action, std::vector<ktkm::opt_tmpl> tmpls, u8 family = 2)
{
    // The refusal rows patch this header by byte offset: 0 and 1 are the magic, 2 the direction, 3
    // the action, 4 the template count and 5 the family. A change of layout must be carried over
    // to them.
    ktkm::opt_head h = {{'k', 't'}, dir, action, (u8)tmpls.size(), family, {0, 0}};
    std::vector<u8> b(sizeof h + tmpls.size() * sizeof(ktkm::opt_tmpl));
    memcpy(b.data(), &h, sizeof h);
    // With no templates the vector ends right after the header, so there is nothing to copy.
    if (!tmpls.empty())
        memcpy(b.data() + sizeof h, tmpls.data(), tmpls.size() * sizeof(ktkm::opt_tmpl));
    return b;
}

ktkm::opt_tmpl tunnel(u32 reqid)
{
    ktkm::opt_tmpl t = {};
    t.proto = IPPROTO_ESP_X;
    t.mode = XFRM_MODE_TUNNEL;
    t.reqid = reqid;
    t.daddr[0] = 10, t.daddr[3] = 2;
    t.saddr[0] = 10, t.saddr[3] = 1;
    return t;
}

// A compiler that answers a direction no socket slot has.
xfrm_policy *fwd_compiler(sock *sk, int, u8 *, int, int *dir)
{
    *dir = XFRM_POLICY_FWD;
    // The bytes are ignored and a real policy is returned, so the caller is left holding a policy
    // it has no slot for.
    return xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC);
}

// The key manager is a member of the fixture, so it has to be unregistered before the fixture is
// destroyed. A test that unregisters it must register it again before TearDown.
class XfrmUserPolicy : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fib_host_register();
        xfrm_subsys_init();
    }
    static void TearDownTestSuite() { fib_host_unregister(); }
    void SetUp() override
    {
        xn = xfrm_ns(&init_net);
        km.compile_policy = ktkm::compile;
        km.acquire = [](xfrm_state *, xfrm_tmpl *, xfrm_policy *) { return -EINVAL; };
        ASSERT_EQ(xfrm_register_km(&km), 0);
        sk = new_sock();
    }
    void TearDown() override
    {
        // A test that released the socket itself sets the pointer to null, and this step is then
        // skipped.
        if (sk)
            sk_common_release(sk);
        xfrm_unregister_km(&km);
        // Restored here as well, because a fatal assertion may leave a test while the capability
        // is still withheld, and the flag is shared by the whole binary.
        seam_capable = true;
        // Deferred work runs first, so that RCU callbacks it may queue are covered by the barrier
        // that follows.
        seam_workqueue_run();
        rcu_barrier();
        EXPECT_EQ(xn->policy_count[3] + xn->policy_count[4], 0u);
    }
    static sock *new_sock()
    {
        // Static because sockets keep using the protocol after this function returns. The object
        // size is that of inet_sock, so IP code that treats the sock as one stays within the
        // allocation.
        static proto prot = [] {
            proto p{};
            p.obj_size = sizeof(inet_sock);
            return p;
        }();
        sock *s = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, s);
        return s;
    }
    int set(const std::vector<u8> &b, int opt = IP_XFRM_POLICY)
    {
        return xfrm_user_policy(sk, opt, sockopt_kernel(b.data()), (unsigned int)b.size());
    }
    xfrm_ns_state *xn = nullptr;
    xfrm_key_manager km = {};
    sock *sk = nullptr;
};

TEST_F(XfrmUserPolicy, option_fills_the_direction_slot_outside_the_flushable_database)
{
    ASSERT_EQ(set(option(1, XFRM_POLICY_BLOCK, {})), 0);
    xfrm_policy *out = sk->sk_policy[XFRM_POLICY_OUT];
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(sk->sk_policy[XFRM_POLICY_IN], nullptr);
    EXPECT_EQ(out->action, XFRM_POLICY_BLOCK);
    // The low three bits of the index carry the direction as the database counts it: 4 for the
    // output slot, the same number that selects policy_count[4].
    EXPECT_EQ(out->index & 7, 4u);
    EXPECT_EQ(xn->policy_count[4], 1u);

    ASSERT_EQ(set(option(0, XFRM_POLICY_ALLOW, {tunnel(7)})), 0);
    xfrm_policy *in = sk->sk_policy[XFRM_POLICY_IN];
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->xfrm_nr, 1);
    EXPECT_EQ(in->xfrm_vec[0].reqid, 7u);
    EXPECT_EQ(in->xfrm_vec[0].mode, XFRM_MODE_TUNNEL);
    EXPECT_EQ(in->xfrm_vec[0].id.daddr.a4, cpu_to_be32(0x0a000002));
    EXPECT_EQ(xn->policy_count[3], 1u);
    route_flow fl = {};
    fl.ip4.saddr = cpu_to_be32(0x0a000001);
    fl.ip4.daddr = cpu_to_be32(0x0a000002);
    xfrm_policy *found = xfrm_sk_policy_find(sk, XFRM_POLICY_IN, &fl, 2, 0);
    EXPECT_EQ(found, in);
    // A successful lookup hands back a reference of its own, which must be dropped apart from the
    // one the slot holds.
    if (found)
        xfrm_pol_put(found);
    // The policy was compiled for family 2, so asking for family 10 finds nothing although the
    // slot is filled.
    EXPECT_EQ(xfrm_sk_policy_find(sk, XFRM_POLICY_IN, &fl, 10, 0), nullptr);

    // Database flushes leave socket policies alone; a second option
    // replaces the slot's policy.
    EXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);
    ASSERT_EQ(set(option(1, XFRM_POLICY_ALLOW, {})), 0);
    // Just the pointer value of the old policy is compared, since the slot no longer keeps it
    // alive. The count of 1 below shows that the old policy left as the new one came.
    EXPECT_NE(sk->sk_policy[XFRM_POLICY_OUT], out);
    EXPECT_EQ(xn->policy_count[4], 1u);

    // No bytes clear both slots.
    EXPECT_EQ(xfrm_user_policy(sk, IP_XFRM_POLICY, sockopt_kernel(nullptr), 0), 0);
    EXPECT_EQ(sk->sk_policy[0], nullptr);
    EXPECT_EQ(sk->sk_policy[1], nullptr);
    EXPECT_EQ(xn->policy_count[3] + xn->policy_count[4], 0u);
}

TEST_F(XfrmUserPolicy, refusals_leave_the_slots_empty)
{
    std::vector<u8> good = option(1, XFRM_POLICY_ALLOW, {tunnel(1)});
    // Each call patches one byte in a fresh copy, so a row differs from the accepted option in a
    // single field.
    auto with = [&](size_t at, u8 v) {
        std::vector<u8> b = good;
        b[at] = v;
        return b;
    };
    std::vector<u8> longer = good;
    longer.push_back(0);
    ktkm::opt_tmpl ipip = tunnel(1);
    // The protocol is the one thing changed from a template that compiles, so the refusal can be
    // put down to it.
    ipip.proto = 4;
    const struct {
        const char *what;
        std::vector<u8> bytes;
        int opt;
        int err;
    } rows[] = {
        {"empty but not null", {}, IP_XFRM_POLICY, -EMSGSIZE},
        {"above 4096", std::vector<u8>(4097), IP_XFRM_POLICY, -EMSGSIZE},
        {"bad magic", with(0, 'x'), IP_XFRM_POLICY, -EINVAL},
        {"forward direction", with(2, 2), IP_XFRM_POLICY, -EINVAL},
        {"unknown action", with(3, 9), IP_XFRM_POLICY, -EINVAL},
        {"six templates", option(1, 0, std::vector<ktkm::opt_tmpl>(6, tunnel(1))), IP_XFRM_POLICY, -EINVAL},
        {"count beyond the bytes", with(4, 2), IP_XFRM_POLICY, -EINVAL},
        {"trailing byte", longer, IP_XFRM_POLICY, -EINVAL},
        {"IPv6 bytes on the IPv4 option", option(1, 0, {tunnel(1)}, 10), IP_XFRM_POLICY, -EINVAL},
        {"IPv4 bytes on the IPv6 option", good, IPV6_XFRM_POLICY, -EINVAL},
        {"IP-in-IP template", option(1, 0, {ipip}), IP_XFRM_POLICY, -EINVAL},
        {"not an IPsec option", good, IP_TOS, -EINVAL},
    };
    for (const auto &r : rows) {
        // The data pointer of an empty vector may be null, and null with length 0 is the request
        // to clear the slots. Passing good's pointer with length 0 keeps the two cases apart.
        EXPECT_EQ(xfrm_user_policy(sk, r.opt, sockopt_kernel(r.bytes.empty() ? good.data() : r.bytes.data()),
                                   (unsigned int)r.bytes.size()),
                  r.err)
            << r.what;
        EXPECT_EQ(sk->sk_policy[0], nullptr) << r.what;
        EXPECT_EQ(sk->sk_policy[1], nullptr) << r.what;
    }

    // The socket's name space must be administered by the caller, whoever
    // called: the socket-option layer or anything else.
    seam_capable = false;
    EXPECT_EQ(set(good), -EPERM);
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP_LEVEL, IP_XFRM_POLICY, sockopt_kernel(good.data()),
                            (unsigned int)good.size()),
              -EPERM);
    // Clearing needs the capability too, not just installing.
    EXPECT_EQ(xfrm_user_policy(sk, IP_XFRM_POLICY, sockopt_kernel(nullptr), 0), -EPERM);
    seam_capable = true;
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP_LEVEL, IP_IPSEC_POLICY, sockopt_kernel(good.data()),
                            (unsigned int)good.size()),
              0);
    EXPECT_NE(sk->sk_policy[1], nullptr);
    // Empties the output slot again, so that the null checks at the end speak for the refusals
    // that follow.
    EXPECT_EQ(xfrm_user_policy(sk, IP_XFRM_POLICY, sockopt_kernel(nullptr), 0), 0);

    // No compiler takes the bytes; one that names a slot the socket has
    // not is refused rather than written past the slots.
    xfrm_unregister_km(&km);
    EXPECT_EQ(set(good), -EINVAL);
    km.compile_policy = fwd_compiler;
    // Registering again puts the new compiler in place and also gives TearDown a registered
    // manager to remove.
    ASSERT_EQ(xfrm_register_km(&km), 0);
    EXPECT_EQ(set(good), -EINVAL);
    EXPECT_EQ(sk->sk_policy[0], nullptr);
    EXPECT_EQ(sk->sk_policy[1], nullptr);
}

TEST_F(XfrmUserPolicy, clones_get_copies_and_release_deletes_them)
{
    ASSERT_EQ(set(option(0, XFRM_POLICY_ALLOW, {tunnel(3)})), 0);
    ASSERT_EQ(set(option(1, XFRM_POLICY_BLOCK, {})), 0);
    sock *c = new_sock();
    ASSERT_EQ(xfrm_sk_policy_clone(c, sk), 0);
    for (int d = 0; d < 2; d++) {
        ASSERT_NE(c->sk_policy[d], nullptr);
        // The clone must own a separate policy: releasing one socket would otherwise take away the
        // policy of the other.
        EXPECT_NE(c->sk_policy[d], sk->sk_policy[d]);
        EXPECT_EQ(c->sk_policy[d]->index, sk->sk_policy[d]->index);
        EXPECT_EQ(c->sk_policy[d]->action, sk->sk_policy[d]->action);
        EXPECT_EQ(c->sk_policy[d]->xfrm_nr, sk->sk_policy[d]->xfrm_nr);
    }
    EXPECT_EQ(c->sk_policy[0]->xfrm_vec[0].reqid, 3u);
    // One policy for the original and one for the clone in each direction. Releasing the clone
    // must bring both counters down to 1, not to 0.
    EXPECT_EQ(xn->policy_count[3], 2u);
    EXPECT_EQ(xn->policy_count[4], 2u);
    sk_common_release(c);
    EXPECT_EQ(xn->policy_count[3], 1u);
    EXPECT_EQ(xn->policy_count[4], 1u);
    sk_common_release(sk);
    // Keeps TearDown from releasing the same socket a second time.
    sk = nullptr;
    EXPECT_EQ(xn->policy_count[3] + xn->policy_count[4], 0u);
}

} // namespace
