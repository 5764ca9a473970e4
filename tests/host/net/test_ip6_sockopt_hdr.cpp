// The sticky extension headers of an IPv6 socket (options 54, 55, 57,
// 59): set, read back, replaced and removed one kind at a time, refused
// without changing the set, pushed in front of a send; and the ioctls an
// IPv6 socket answers itself (interface addresses with in6_ifreq).
#include <algorithm>
#include <vector>
#include "path_test.h"
#include "ipv6_start.h"
#include "ipv6_core_fake.h"
#include "seam/seam_uaccess.h"
#include "base/device_fixture_bus.h"
#include <net/proc_net.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_opt.h>
#include <net/ipv6_ioctl.h>
#include <net/rawv6.h>
#include <net/inet_sock.h>
#include <net/socket.h>
#include <net/sock.h>
#include <morvu/net_utils.h>
#include <morvu/errno.h>
#include <net/rtnetlink.h>
#include "seam/seam_sched.h"

void seam_rcu_quiescent();

namespace {

// An options header of len bytes (a multiple of 8) of next-header nh, its
// room filled with one PadN, its last byte marked.
std::vector<u8> opt_hdr(unsigned int len, u8 mark)
{
    std::vector<u8> h(len, 0);
    h[0] = 0xff; // rewritten when pushed
    h[1] = (u8)(len / 8 - 1);
    h[2] = IPV6_TLV_PADN;
    h[3] = (u8)(len - 4);
    h[len - 1] = mark;
    return h;
}

class Ip6StickyHdr : public path_env {
public:
    static void SetUpTestSuite() { ipv6_net_host_start(); }
    proto prot{};
    sock *sk = nullptr;

    void SetUp() override
    {
        path_env::SetUp();
        ipv6_fake_reset();
        prot.obj_size = sizeof(raw6_socket);
        prot.setsockopt = ipv6_setsockopt;
        prot.getsockopt = ipv6_getsockopt;
        sk = sk_alloc(&init_net, 10, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
        sk->sk_type = 2;
        inet_sk(sk)->pinet6 = inet6_sk_slot(sk);
        omem0 = atomic_read(&sk->sk_omem_alloc);
    }
    void TearDown() override
    {
        seam_capable = true;
        inet6_destroy_sock(sk);
        sock_put(sk);
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        ipv6_fake_reset();
        path_env::TearDown();
    }
    int set(int name, const std::vector<u8> &h) { return set(name, h.data(), (unsigned int)h.size()); }
    int set(int name, const void *p, unsigned int len)
    {
        return ipv6_setsockopt(sk, 41, name, sockopt_kernel(p), len);
    }
    // The header read back, at most room bytes; empty for none.
    std::vector<u8> get(int name, int room = 2048)
    {
        std::vector<u8> buf((size_t)room + 1, 0xee);
        int len = room;
        EXPECT_EQ(ipv6_getsockopt(sk, 41, name, reinterpret_cast<char *>(buf.data()), &len), 0);
        EXPECT_GE(len, 0);
        EXPECT_EQ(buf[(size_t)len], 0xee) << "nothing written past the length";
        buf.resize((size_t)std::max(len, 0));
        return buf;
    }
    ipv6_opt_set *opt() { return inet6_sk(sk)->opt; }
    int omem0 = 0;
};

TEST_F(Ip6StickyHdr, EachKindIsStoredReadBackReplacedAndRemoved)
{
    const auto hop = opt_hdr(16, 1), dst0 = opt_hdr(8, 2), dst1 = opt_hdr(24, 3);
    EXPECT_TRUE(get(IPV6_HOPOPTS).empty()) << "nothing set yet";
    ASSERT_EQ(set(IPV6_HOPOPTS, hop), 0);
    ASSERT_EQ(set(IPV6_RTHDRDSTOPTS, dst0), 0);
    ASSERT_EQ(set(IPV6_DSTOPTS, dst1), 0);
    EXPECT_EQ(get(IPV6_HOPOPTS), hop);
    EXPECT_EQ(get(IPV6_RTHDRDSTOPTS), dst0);
    EXPECT_EQ(get(IPV6_DSTOPTS), dst1);
    EXPECT_TRUE(get(IPV6_RTHDR).empty());
    // A short buffer takes the header's first bytes.
    EXPECT_EQ(get(IPV6_DSTOPTS, 8), std::vector<u8>(dst1.begin(), dst1.begin() + 8));
    ASSERT_NE(opt(), nullptr);
    EXPECT_EQ(opt()->opt_nflen, 16 + 8);
    EXPECT_EQ(opt()->opt_flen, 24);
    EXPECT_GT(atomic_read(&sk->sk_omem_alloc), omem0);

    // Replacing one kind keeps the others.
    const auto hop2 = opt_hdr(8, 9);
    ASSERT_EQ(set(IPV6_HOPOPTS, hop2), 0);
    EXPECT_EQ(get(IPV6_HOPOPTS), hop2);
    EXPECT_EQ(get(IPV6_DSTOPTS), dst1);
    EXPECT_EQ(opt()->opt_nflen, 8 + 8);

    // Length 0 removes one; with none left the set is gone and its memory
    // given back.
    ASSERT_EQ(set(IPV6_HOPOPTS, nullptr, 0), 0);
    EXPECT_TRUE(get(IPV6_HOPOPTS).empty());
    EXPECT_EQ(get(IPV6_RTHDRDSTOPTS), dst0);
    ASSERT_EQ(set(IPV6_RTHDRDSTOPTS, nullptr, 0), 0);
    ASSERT_EQ(set(IPV6_DSTOPTS, nullptr, 0), 0);
    EXPECT_EQ(opt(), nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), omem0);
}

TEST_F(Ip6StickyHdr, RefusalsLeaveTheSetAsItWas)
{
    const auto hop = opt_hdr(8, 1);
    ASSERT_EQ(set(IPV6_HOPOPTS, hop), 0);
    ipv6_opt_set *before = opt();
    auto claims_more = opt_hdr(8, 2);
    claims_more[1] = 1; // 16 bytes said, 8 given
    std::vector<u8> rthdr = {0xff, 2, 2, 1, 0, 0, 0, 0};
    rthdr.resize(24, 0);
    const std::vector<u8> big(2048, 0);
    const auto sixteen = opt_hdr(16, 1);
    struct {
        const char *what;
        int name;
        const void *p;
        unsigned int len;
        int err;
    } cases[] = {
        {"one byte", IPV6_HOPOPTS, hop.data(), 1, -EINVAL},
        {"not a multiple of 8", IPV6_DSTOPTS, sixteen.data(), 12, -EINVAL},
        {"longer than 2040", IPV6_DSTOPTS, big.data(), 2048, -EINVAL},
        {"a header longer than given", IPV6_HOPOPTS, claims_more.data(), 8, -EINVAL},
        {"no value", IPV6_HOPOPTS, nullptr, 8, -EINVAL},
        {"a routing header (type 2)", IPV6_RTHDR, rthdr.data(), 24, -EINVAL},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(set(c.name, c.p, c.len), c.err) << c.what;
        EXPECT_EQ(opt(), before) << c.what;
    }
    EXPECT_EQ(get(IPV6_HOPOPTS), hop);

    // Options headers need CAP_NET_RAW; the routing header kind does not
    // (removing it is allowed).
    seam_capable = false;
    EXPECT_EQ(set(IPV6_HOPOPTS, nullptr, 0), -EPERM);
    EXPECT_EQ(set(IPV6_DSTOPTS, opt_hdr(8, 1)), -EPERM);
    EXPECT_EQ(set(IPV6_RTHDRDSTOPTS, opt_hdr(8, 1)), -EPERM);
    EXPECT_EQ(set(IPV6_RTHDR, nullptr, 0), 0);
    seam_capable = true;
    EXPECT_EQ(get(IPV6_HOPOPTS), hop);
}

TEST_F(Ip6StickyHdr, TheStoredSetIsPushedInFrontOfASend)
{
    ASSERT_EQ(set(IPV6_HOPOPTS, opt_hdr(8, 1)), 0);
    ASSERT_EQ(set(IPV6_RTHDRDSTOPTS, opt_hdr(8, 2)), 0);
    ASSERT_EQ(set(IPV6_DSTOPTS, opt_hdr(16, 3)), 0);
    // A send takes a reference on the socket's set and drops the
    // destination options meant for a routing header it does not have.
    ipv6_opt_set *o = opt();
    ASSERT_TRUE(refcount_inc_not_zero(&o->refcnt));
    ipv6_opt_set scratch;
    ipv6_opt_set *sent = ipv6_fixup_options(&scratch, o);
    EXPECT_EQ(sent->opt_nflen, 8);
    EXPECT_EQ(sent->opt_flen, 16);

    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 128);
    u8 proto = NEXTHDR_UDP;
    in6_addr daddr{}, saddr{};
    in6_addr *first_hop = &daddr;
    ipv6_push_frag_opts(skb, sent, &proto);
    ipv6_push_unfragmentable_opts(skb, sent, &proto, &first_hop, &saddr);
    ASSERT_EQ(skb->len, 24u);
    EXPECT_EQ(proto, NEXTHDR_HOP);
    EXPECT_EQ(skb->data[0], NEXTHDR_DEST) << "hop-by-hop, then the destination options";
    EXPECT_EQ(skb->data[7], 1);
    EXPECT_EQ(skb->data[8], NEXTHDR_UDP);
    EXPECT_EQ(skb->data[23], 3);
    EXPECT_EQ(first_hop, &daddr);
    kfree_skb(skb);

    // The socket's set may be replaced while the send holds the old one.
    ASSERT_EQ(set(IPV6_HOPOPTS, nullptr, 0), 0);
    EXPECT_NE(opt(), o);
    EXPECT_EQ(o->hopopt[0].hdrlen, 0) << "the old set is still whole";
    if (refcount_dec_and_test(&o->refcnt))
        sock_kfree_s(sk, o, o->tot_len);
}

// ---------------------------------------------------------------------------
// Interface-address ioctls.

class Ip6AddrIoctl : public Ip6StickyHdr {
public:
    net_device *dev = nullptr;
    socket so{};
    // Devices are registered: the device model and the device core run.
    static void SetUpTestSuite()
    {
        ipv6_net_host_start();
        dm_start_once();
        if (dev_boot_phase) {
            proc_netdir_init();
            EXPECT_EQ(netdev_core_start(), 0);
        }
    }
    void SetUp() override
    {
        Ip6StickyHdr::SetUp();
        dev = make_dev();
        dev->nd_net = &init_net;
        dev->flags &= ~IFF_UP;
        memcpy(dev->name, "i6io0", 6);
        rtnl_lock();
        ASSERT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        so.sk = sk;
    }
    void TearDown() override
    {
        rtnl_lock();
        unregister_netdevice(dev);
        rtnl_unlock();
        Ip6StickyHdr::TearDown();
    }
    in6_ifreq req(const char *addr, u32 plen, int ifindex)
    {
        in6_ifreq r{};
        EXPECT_EQ(in6_pton(addr, -1, r.ifr6_addr.s6_addr, -1, nullptr), 1);
        r.ifr6_prefixlen = plen;
        r.ifr6_ifindex = ifindex;
        return r;
    }
    int ioctl(unsigned int cmd, const void *arg) { return inet6_ioctl(&so, cmd, reinterpret_cast<unsigned long>(arg)); }
    size_t addrs() { return dev->ip6_ptr ? ipv6_fake_conf(dev)->addrs.size() : 0; }
};

TEST_F(Ip6AddrIoctl, AddAndDeleteWithIn6Ifreq)
{
    const in6_ifreq r = req("2001:db8:5::1", 64, dev->ifindex);
    ipv6_fake_conf(dev);
    ASSERT_EQ(ioctl(0x8916, &r), 0);
    EXPECT_EQ(addrs(), 1u);
    EXPECT_EQ(ioctl(0x8916, &r), -EEXIST);
    ASSERT_EQ(ioctl(0x8936, &r), 0);
    EXPECT_EQ(addrs(), 0u);
    EXPECT_EQ(ioctl(0x8936, &r), -EADDRNOTAVAIL);
}

TEST_F(Ip6AddrIoctl, RefusedRequestsAddNothing)
{
    ipv6_fake_conf(dev);
    const in6_ifreq good = req("2001:db8:5::1", 64, dev->ifindex);
    const in6_ifreq long_prefix = req("2001:db8:5::1", 129, dev->ifindex);
    const in6_ifreq no_dev = req("2001:db8:5::1", 64, 9999);
    EXPECT_EQ(ioctl(0x8916, &long_prefix), -EINVAL);
    EXPECT_EQ(ioctl(0x8916, &no_dev), -ENODEV);
    EXPECT_EQ(ioctl(0x8936, &no_dev), -ENODEV);
    // No tunnel device can take a peer address.
    EXPECT_EQ(ioctl(0x8918, &good), -ENODEV);
    seam_capable = false;
    EXPECT_EQ(ioctl(0x8916, &good), -EPERM);
    EXPECT_EQ(ioctl(0x8936, &good), -EPERM);
    seam_capable = true;
    EXPECT_EQ(addrs(), 0u);
    // A device without an IPv6 record has nothing to delete.
    ipv6_fake_attach(dev, false);
    EXPECT_EQ(ioctl(0x8936, &good), -ENXIO);
}

} // namespace
