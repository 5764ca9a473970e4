// Ping sockets' pure rules: the echo-request header check of both
// families, the ping group test over the effective and supplementary
// groups, and identifier binding with the rover and the sharing rule.
#include <cstdlib>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "net_start.h"
#include <net/inet_sock.h>
#include <net/ping.h>
#include <net/sock.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <morvu/cred.h>
#include <morvu/errno.h>

namespace {

TEST(PingHeader, only_echo_requests_with_code_zero_pass)
{
    struct {
        int family;
        u8 type, code;
        int want;
    } cases[] = {
        {AF_INET, 8, 0, 0},
        {AF_INET, 0, 0, -EINVAL},   // an echo reply
        {AF_INET, 8, 1, -EINVAL},   // a non-zero code
        {AF_INET, 128, 0, -EINVAL}, // the IPv6 request type
        {AF_INET, 13, 0, -EINVAL},  // a timestamp request
        {AF_INET6, 128, 0, 0},
        {AF_INET6, 8, 0, -EINVAL},
        {AF_INET6, 128, 255, -EINVAL},
        {0, 8, 0, -EINVAL},
    };
    for (auto &c : cases) {
        const u8 hdr[8] = {c.type, c.code, 0, 0, 0x12, 0x34, 0, 1};
        EXPECT_EQ(ping_echo_header_check(c.family, hdr), c.want)
            << c.family << " " << (int)c.type << "/" << (int)c.code;
    }
}

group_list *make_groups(std::initializer_list<kgid_t> gids)
{
    auto *g = static_cast<group_list *>(calloc(1, sizeof(group_list) + gids.size() * sizeof(kgid_t)));
    g->ngroups = (int)gids.size();
    int i = 0;
    for (kgid_t id : gids)
        g->gid[i++] = id;
    return g;
}

TEST(PingGroups, effective_or_supplementary_group_in_range)
{
    group_list *none = make_groups({});
    group_list *some = make_groups({5, 700, 1000});
    struct {
        kgid_t low, high, egid;
        group_list *groups;
        bool want;
    } cases[] = {
        {1, 0, 0, some, false},       // the default empty range
        {1, 0, 1, some, false},
        {0, 2147483647, 0, none, true},
        {100, 200, 100, none, true},  // ends included
        {100, 200, 200, none, true},
        {100, 200, 201, none, false},
        {100, 200, 99, some, false},  // no supplementary group in range
        {600, 800, 99, some, true},   // 700 is
        {1000, 1000, 0, some, true},
        {1001, 4000, 0, some, false},
        {6, 6, 0, nullptr, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(ping_group_allows(c.low, c.high, c.egid, c.groups), c.want)
            << c.low << ".." << c.high << " egid " << c.egid;
    free(none);
    free(some);
}

struct PingIdent : ::testing::Test {
    static void SetUpTestSuite()
    {
        net_host_start();
        sock_inuse_host_start();
        ping_subsys_init();
    }
    std::vector<sock *> socks;

    sock *make(kuid_t uid, bool reuse = true)
    {
        auto *sk = static_cast<sock *>(calloc(1, sizeof(inet_sock)));
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET;
        sk->sk_prot = &ping_prot;
        sk->sk_uid = uid;
        sk->sk_reuse = reuse;
        refcount_set(&sk->sk_refcnt, 1);
        socks.push_back(sk);
        return sk;
    }
    void TearDown() override
    {
        for (sock *sk : socks) {
            ping_unhash(sk);
            EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
            free(sk);
        }
    }
};

TEST_F(PingIdent, sharing_needs_reuse_on_both_and_one_owner)
{
    sock *a = make(1000), *b = make(1000), *c = make(1001), *d = make(1000, false);
    ASSERT_EQ(ping_get_port(a, 4242), 0);
    EXPECT_EQ(a->skc_num, 4242);
    EXPECT_EQ(refcount_read(&a->sk_refcnt), 2u); // the table's reference
    EXPECT_EQ(ping_get_port(b, 4242), 0);
    EXPECT_EQ(ping_get_port(c, 4242), 1) << "another user may not take the replies";
    EXPECT_EQ(ping_get_port(d, 4242), 1) << "reuse off on one side";
    EXPECT_EQ(c->skc_num, 0);
    EXPECT_EQ(ping_get_port(c, 4243), 0);
}

TEST_F(PingIdent, automatic_identifiers_rise_from_the_rover_and_skip_taken_ones)
{
    sock *a = make(1), *b = make(1), *c = make(1);
    ASSERT_EQ(ping_get_port(a, 0), 0);
    const u16 first = a->skc_num;
    EXPECT_NE(first, 0);
    // The next one is taken by an explicit bind: the rover steps over it.
    const u16 next = (u16)(first + 1) ? (u16)(first + 1) : 1;
    ASSERT_EQ(ping_get_port(b, next), 0);
    ASSERT_EQ(ping_get_port(c, 0), 0);
    EXPECT_EQ(c->skc_num, (u16)(next + 1) ? (u16)(next + 1) : 1);
    ping_unhash(a);
    EXPECT_EQ(a->skc_num, 0);
    EXPECT_EQ(refcount_read(&a->sk_refcnt), 1u);
}

} // namespace
