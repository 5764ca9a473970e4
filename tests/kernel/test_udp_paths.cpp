// UDP send and receive details on "lo" with kernel sockets: an over-long
// send in path-MTU mode 1 fails with a local error on the error queue; a
// broadcast to a closed port counts IgnoredMulti only; early
// demultiplexing attaches the one multicast receiver of a group and
// nothing when there are two.
#include <morvu/ktest.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/dev_path.h>
#include <net/ip.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/udp.h>
#include <uapi/in.h>
#include "ktest_ipv4.h"
#include "ktest_assert.h"
#include "ktest_scratch.h"

namespace {

using ktest::ip4;

bool lo_ready()
{
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    int err = 0;
    if (!(lo->flags & IFF_UP))
        err = dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
    if (!err) {
        err = ktest::add_addr(lo, ip4(127, 0, 0, 1), 8);
        if (err == -EEXIST)
            err = 0;
    }
    rtnl_unlock();
    return !err;
}

socket *udp_on(__be32 addr, u16 port, bool reuse = false)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &so))
        return nullptr;
    so->sk->sk_reuse = reuse;
    sockaddr_in a = {AF_INET, cpu_to_be16(port), {addr}, {}};
    if (kernel_bind(so, &a, sizeof a)) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

int send_to(socket *so, const void *buf, size_t len, __be32 addr, u16 port)
{
    sockaddr_in to = {AF_INET, cpu_to_be16(port), {addr}, {}};
    kvec v = {const_cast<void *>(buf), len};
    msg_header m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, len);
    const int r = sock_sendmsg(so, &m);
    // lo's receive runs at the next bottom-half end.
    local_bh_disable();
    local_bh_enable();
    return r;
}

int set_int(socket *so, int level, int name, int v)
{
    return udp4_setsockopt(so->sk, level, name, sockopt_kernel(&v), sizeof v);
}

} // namespace

KTEST(udp, an_over_long_send_in_path_mtu_mode_1_queues_a_local_error)
{
    KT_ASSERT(lo_ready());
    socket *so = udp_on(ip4(127, 0, 0, 1), 7510);
    KT_ASSERT(so);
    KT_EXPECT_EQ(set_int(so, SOL_IP_LEVEL, IP_MTU_DISCOVER, 1), 0);
    KT_EXPECT_EQ(set_int(so, SOL_IP_LEVEL, IP_RECVERR, 1), 0);
    KT_SCRATCH(u8, big, [65508]);
    KT_EXPECT_EQ(send_to(so, big, sizeof big, ip4(127, 0, 0, 1), 7511), -EMSGSIZE);
    KT_EXPECT_EQ(skb_queue_len(&so->sk->sk_error_queue), 1u);
    skbuff *skb = skb_peek(&so->sk->sk_error_queue);
    KT_EXPECT(skb);
    if (skb) {
        const skb_err_record *serr = skb_err(skb);
        KT_EXPECT_EQ(serr->ee.ee_errno, (u32)EMSGSIZE);
        KT_EXPECT_EQ(serr->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
        KT_EXPECT(serr->ee.ee_info > 0 && serr->ee.ee_info <= 65535u); // the path MTU
        KT_EXPECT(ip_hdr(skb)->daddr == ip4(127, 0, 0, 1)); // the destination
    }
    // One byte less fits: 65,507 bytes of data make a 65,535-byte packet.
    KT_EXPECT_EQ(send_to(so, big, sizeof big - 1, ip4(127, 0, 0, 1), 7511), (int)sizeof big - 1);
    sock_release(so);
}

namespace {

// Delivery on lo may be left to ksoftirqd on a loaded host: the counter is
// read again for a while before it counts as unchanged.
unsigned udp_count_after(int mib, unsigned want)
{
    unsigned v = udp_count_read(&init_net, mib, false);
    for (int i = 0; i < 50 && v != want; i++) {
        msleep(2);
        v = udp_count_read(&init_net, mib, false);
    }
    return v;
}

} // namespace

KTEST(udp, a_broadcast_to_a_closed_port_counts_ignored_multi_only)
{
    KT_ASSERT(lo_ready());
    socket *so = udp_on(ip4(127, 0, 0, 1), 7520);
    KT_ASSERT(so);
    sock_valbool_flag(so->sk, SOCK_BROADCAST, 1);
    const unsigned noports = udp_count_read(&init_net, UDP_MIB_NOPORTS, false);
    const unsigned ignored = udp_count_read(&init_net, UDP_MIB_IGNOREDMULTI, false);
    const unsigned errors = udp_count_read(&init_net, UDP_MIB_INERRORS, false);
    const char text[] = "anyone?";
    KT_EXPECT_EQ(send_to(so, text, sizeof text, ip4(127, 255, 255, 255), 7521), (int)sizeof text);
    KT_EXPECT_EQ(udp_count_after(UDP_MIB_IGNOREDMULTI, ignored + 1), ignored + 1);
    KT_EXPECT_EQ(udp_count_read(&init_net, UDP_MIB_NOPORTS, false), noports);
    KT_EXPECT_EQ(udp_count_read(&init_net, UDP_MIB_INERRORS, false), errors);
    // The same to 127.0.0.1 is a closed port.
    KT_EXPECT_EQ(send_to(so, text, sizeof text, ip4(127, 0, 0, 1), 7521), (int)sizeof text);
    KT_EXPECT_EQ(udp_count_after(UDP_MIB_NOPORTS, noports + 1), noports + 1);
    KT_EXPECT_EQ(udp_count_read(&init_net, UDP_MIB_IGNOREDMULTI, false), ignored + 1);
    sock_release(so);
}

namespace {

// A multicast datagram from 127.0.0.2:4000 to the group as lo hands it to
// early demultiplexing: at the network header, transport header set.
skbuff *group_datagram(__be32 group, u16 dport)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, 32));
    memset(p, 0, 32);
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16(32);
    iph->ttl = 1;
    iph->protocol = IPPROTO_UDP_PROTO;
    iph->saddr = ip4(127, 0, 0, 2);
    iph->daddr = group;
    ip_send_check(iph);
    udphdr *uh = reinterpret_cast<udphdr *>(p + 20);
    uh->source = cpu_to_be16(4000);
    uh->dest = cpu_to_be16(dport);
    uh->len = cpu_to_be16(12);
    skb_set_transport_header(skb, 20);
    skb->dev = init_net.loopback_dev;
    skb->pkttype = PACKET_MULTICAST;
    skb->protocol = cpu_to_be16(0x0800);
    return skb;
}

} // namespace

KTEST(udp, early_demux_attaches_one_multicast_receiver_and_none_of_two)
{
    KT_ASSERT(lo_ready());
    const __be32 group = ip4(239, 1, 2, 3);
    socket *a = udp_on(0, 7530, true);
    KT_ASSERT(a);
    ip_mc_request mreq = {group, ip4(127, 0, 0, 1), 0};
    KT_ASSERT(udp4_setsockopt(a->sk, SOL_IP_LEVEL, IP_ADD_MEMBERSHIP, sockopt_kernel(&mreq), sizeof mreq) == 0);

    // Who early demultiplexing attaches to a datagram for the group.
    auto attached = [&]() -> sock * {
        skbuff *skb = group_datagram(group, 7530);
        if (!skb)
            return reinterpret_cast<sock *>(-1l);
        rcu_read_lock();
        KT_EXPECT_EQ(udp4_early_socket_demux(skb), 0);
        sock *sk = skb->sk;
        rcu_read_unlock();
        kfree_skb(skb);
        return sk;
    };
    KT_EXPECT(attached() == a->sk); // the group's only receiver
    socket *b = udp_on(0, 7530, true);
    KT_EXPECT(b);
    KT_EXPECT(attached() == nullptr); // two receivers: left to the full delivery
    if (b)
        sock_release(b);
    sock_release(a);
}
