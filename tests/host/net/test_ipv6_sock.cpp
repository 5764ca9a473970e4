// IPv6 socket rules: the address checks of a bind over a table of address
// kinds (short, foreign family, any, mapped on an IPv6-only socket,
// scoped without or with a missing interface, local, foreign with and
// without non-local binding, multicast), the level-41 options set and read
// back with their refusals, and the source-preference pairs.
#include <vector>
#include "path_test.h"
#include "ipv6_start.h"
#include "ipv6_core_fake.h"
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/rawv6.h>
#include <net/netns_ipv6.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <morvu/net_utils.h>
#include <morvu/errno.h>

namespace {

sockaddr_in6 a6(const char *text, u32 scope = 0)
{
    sockaddr_in6 s{};
    s.sin6_family = 10;
    EXPECT_EQ(in6_pton(text, -1, s.sin6_addr.s6_addr, -1, nullptr), 1) << text;
    s.sin6_scope_id = scope;
    return s;
}

class Ipv6Sock : public path_env {
public:
    static void SetUpTestSuite() { ipv6_net_host_start(); }
    proto prot{};
    sock *sk = nullptr;
    net_device *dev = nullptr;

    void SetUp() override
    {
        path_env::SetUp();
        ipv6_fake_reset();
        dev = make_dev();
        std::array<u8, 16> local{};
        ASSERT_EQ(in6_pton("2001:db8::5", -1, local.data(), -1, nullptr), 1);
        ipv6_fake_conf(dev)->addrs.push_back(local);
        prot.obj_size = sizeof(raw6_socket);
        prot.setsockopt = ipv6_setsockopt;
        prot.getsockopt = ipv6_getsockopt;
        sk = sk_alloc(&init_net, 10, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
        sk->sk_type = 2;
        inet_sk(sk)->pinet6 = inet6_sk_slot(sk);
        ipv6_sock_info *np = inet6_sk(sk);
        np->hop_limit = -1;
        np->mcast_hops = 1;
        np->mc_loop = 1;
        np->pmtudisc = IPV6_PMTUDISC_WANT;
    }
    void TearDown() override
    {
        sock_put(sk);
        ipv6_fake_reset();
        path_env::TearDown();
    }

    int set(int name, int value, unsigned int len = sizeof(int))
    {
        return ipv6_setsockopt(sk, 41, name, sockopt_kernel(&value), len);
    }
    int get(int name, int *value, int len = sizeof(int))
    {
        int l = len;
        const int err = ipv6_getsockopt(sk, 41, name, reinterpret_cast<char *>(value), &l);
        return err ? err : l;
    }
};

TEST_F(Ipv6Sock, bind_address_rules)
{
    const struct {
        const char *what;
        sockaddr_in6 addr;
        int len;
        int bound;
        bool v6only, freebind, nonlocal;
        int want;
        int bound_after;
        bool mapped;
    } cases[] = {
        {"a short address", a6("::1"), 20, 0, false, false, false, -EINVAL, 0, false},
        {"the any address", a6("::"), 24, 0, false, false, false, 0, 0, false},
        {"a mapped address on an IPv6-only socket", a6("::ffff:127.0.0.1"), 28, 0, true, false, false, -EINVAL, 0,
         false},
        {"link-local without a scope", a6("fe80::1"), 28, 0, false, false, false, -EINVAL, 0, false},
        {"link-local with a 24-byte address has no scope", a6("fe80::1", 3), 24, 0, false, false, false, -EINVAL, 0,
         false},
        {"link-local on a missing interface", a6("fe80::1", 77), 28, 0, false, false, false, -ENODEV, 77, false},
        {"a scope other than the bound device", a6("fe80::1", 3), 28, 5, false, false, false, -EINVAL, 5, false},
        {"an interface-local group without a scope", a6("ff01::1"), 28, 0, false, false, false, -EINVAL, 0, false},
        {"a local address", a6("2001:db8::5"), 28, 0, false, false, false, 0, 0, false},
        {"a foreign address", a6("2001:db8::6"), 28, 0, false, false, false, -EADDRNOTAVAIL, 0, false},
        {"a foreign address with free binding", a6("2001:db8::6"), 28, 0, false, true, false, 0, 0, false},
        {"a foreign address with ip_nonlocal_bind", a6("2001:db8::6"), 28, 0, false, false, true, 0, 0, false},
        {"a global group needs no local address", a6("ff0e::1"), 28, 0, false, false, false, 0, 0, false},
    };
    ipv6_net_state *st = ipv6_net(&init_net);
    for (const auto &c : cases) {
        sk->sk_ipv6only = c.v6only;
        inet_sk(sk)->freebind = c.freebind;
        st->ip_nonlocal_bind = c.nonlocal;
        int dev_if = c.bound;
        bool mapped = true;
        EXPECT_EQ(inet6_bind_check(sk, &c.addr, c.len, &dev_if, &mapped), c.want) << c.what;
        EXPECT_EQ(dev_if, c.bound_after) << c.what;
        EXPECT_EQ(mapped, c.mapped) << c.what;
    }
    st->ip_nonlocal_bind = 0;
    sockaddr_in6 v4 = a6("::1");
    v4.sin6_family = 2;
    int dev_if = 0;
    bool mapped;
    EXPECT_EQ(inet6_bind_check(sk, &v4, 28, &dev_if, &mapped), -EAFNOSUPPORT);
}

TEST_F(Ipv6Sock, options_set_and_read_back)
{
    const struct {
        const char *what;
        int name, value;
        int want;
        int reads;
    } cases[] = {
        {"unicast hops 1", IPV6_UNICAST_HOPS, 1, 0, 1},
        {"unicast hops 255", IPV6_UNICAST_HOPS, 255, 0, 255},
        {"unicast hops 256", IPV6_UNICAST_HOPS, 256, -EINVAL, 255},
        {"multicast hops -1 is 1", IPV6_MULTICAST_HOPS, -1, 0, 1},
        {"multicast hops -2", IPV6_MULTICAST_HOPS, -2, -EINVAL, 1},
        {"multicast loop 1", IPV6_MULTICAST_LOOP, 1, 0, 1},
        {"multicast loop -1", IPV6_MULTICAST_LOOP, -1, -EINVAL, 1},
        {"traffic class 0xff", IPV6_TCLASS, 0xff, 0, 0xff},
        {"traffic class -2", IPV6_TCLASS, -2, -EINVAL, 0xff},
        {"path-MTU mode 0", IPV6_MTU_DISCOVER, 0, 0, 0},
        {"path-MTU mode -1", IPV6_MTU_DISCOVER, -1, -EINVAL, 0},
        {"receive options keep their bits", IPV6_RECVTCLASS, 5, 0, 1},
        {"IPV6_MTU below 1280", IPV6_MTU, 1279, -EINVAL, -ENOTCONN},
        {"address preferences: temporary", IPV6_ADDR_PREFERENCES, IPV6_PREFER_SRC_TMP, 0,
         IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_NONCGA},
        {"temporary and public conflict", IPV6_ADDR_PREFERENCES, IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC,
         -EINVAL, IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_NONCGA},
        {"care-of address", IPV6_ADDR_PREFERENCES, IPV6_PREFER_SRC_COA, 0,
         IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_COA | IPV6_PREFER_SRC_NONCGA},
        {"home and care-of conflict", IPV6_ADDR_PREFERENCES, IPV6_PREFER_SRC_COA | IPV6_PREFER_SRC_HOME, -EINVAL,
         IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_COA | IPV6_PREFER_SRC_NONCGA},
        {"the public default", IPV6_ADDR_PREFERENCES, IPV6_PREFER_SRC_PUBTMP_DEFAULT | IPV6_PREFER_SRC_HOME, 0,
         IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_NONCGA},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(set(c.name, c.value), c.want) << c.what;
        int v = -99;
        const int got = get(c.name, &v);
        if (c.reads < 0) {
            EXPECT_EQ(got, c.reads) << c.what;
        } else {
            EXPECT_EQ(got, 4) << c.what;
            EXPECT_EQ(v, c.reads) << c.what;
        }
    }
    EXPECT_EQ(set(IPV6_UNICAST_HOPS, 3, 3), -EINVAL) << "short value";
    EXPECT_EQ(set(250, 0), -ENOPROTOOPT);
    EXPECT_EQ(ipv6_setsockopt(sk, 0, IPV6_UNICAST_HOPS, sockopt_kernel(&sk), 4), -ENOPROTOOPT) << "another level";
    int v = 0;
    EXPECT_EQ(get(IPV6_UNICAST_HOPS, &v, -1), -EINVAL);
    EXPECT_EQ(get(IPV6_UNICAST_HOPS, &v, 2), 2) << "a short buffer gets its length";
    // Only-IPv6 is fixed once a port is taken.
    EXPECT_EQ(set(IPV6_V6ONLY, 1), 0);
    sk->skc_num = 7;
    EXPECT_EQ(set(IPV6_V6ONLY, 0), -EINVAL);
    EXPECT_EQ(get(IPV6_V6ONLY, &v), 4);
    EXPECT_EQ(v, 1);
    sk->skc_num = 0;
    // Turning receive errors off empties the error queue.
    EXPECT_EQ(set(IPV6_RECVERR, 1), 0);
    ASSERT_EQ(sock_queue_err_skb(sk, alloc_skb(16, GFP_KERNEL)), 0);
    EXPECT_EQ(set(IPV6_RECVERR, 0), 0);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
}

} // namespace
