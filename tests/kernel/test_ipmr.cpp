// The IPv4 multicast router between two crossed ktnet pairs: the router's
// ports are the near ends ("up" 192.0.2.1/24 and "down" 198.51.100.1/24),
// the far ends play the source and a listener that captures what comes out.
// A kernel raw IGMP socket plays the daemon: the control options and their
// refusals, forwarding by entry with TTL thresholds, upcalls of new flows
// with the packets held and released when the route comes, the bounded
// unresolved queue and its expiry, wrong-interface asserts, and PIM
// registers (version 2, and version 1 inside IGMP) decapsulated onto the
// register device.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <morvu/jiffies.h>
#include <morvu/checksum.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <net/mroute.h>
#include <net/fib_rules.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/netfilter.h>
#include <net/igmp.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/nf_conntrack.h>
#include <net/xfrm.h>
#include <morvu/page_alloc.h>
#include <uapi/in.h>
#include <uapi/route_msg.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv4.h"
#include "ktest_threads.h"

namespace {

using ktest::add_addr;
using ktest::ip4;

constexpr unsigned int MAX_SEEN = 16;
struct udp_seen {
    ptype_handler ip;
    unsigned int n;
    u8 ttl[MAX_SEEN];
    __be32 dst[MAX_SEEN];
    __be32 src[MAX_SEEN];
};
udp_seen seen;

int listener_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    u8 h[20];
    if (skb_copy_bits(skb, 0, h, 20) == 0 && h[9] == IPPROTO_UDP) {
        if (seen.n < MAX_SEEN) {
            seen.ttl[seen.n] = h[8];
            memcpy(&seen.src[seen.n], h + 12, 4);
            memcpy(&seen.dst[seen.n], h + 16, 4);
        }
        seen.n++;
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

void run_softirqs(int ms)
{
    for (int i = 0; i < ms / 10 + 1; i++) {
        local_bh_disable();
        local_bh_enable();
        softirq_run_pending();
        if (ms)
            msleep(10);
    }
}

u16 fold(const u8 *p, unsigned int n) { return csum_fold(csum_partial(p, (int)n, 0)); }

// Writes a 20-byte IPv4 header with its checksum.
void put_iph(u8 *iph, unsigned int tot, u8 ttl, u8 proto, __be32 src, __be32 dst)
{
    memset(iph, 0, 20);
    iph[0] = 0x45;
    iph[2] = (u8)(tot >> 8);
    iph[3] = (u8)tot;
    iph[8] = ttl;
    iph[9] = proto;
    memcpy(iph + 12, &src, 4);
    memcpy(iph + 16, &dst, 4);
    const u16 c = fold(iph, 20);
    iph[10] = (u8)(c >> 8);
    iph[11] = (u8)c;
}

void group_mac(__be32 g, u8 *mac)
{
    const u32 h = be32_to_cpu(g);
    const u8 m[6] = {0x01, 0x00, 0x5e, (u8)((h >> 16) & 0x7f), (u8)(h >> 8), (u8)h};
    memcpy(mac, m, 6);
}

struct router {
    net_device *up = nullptr, *src_dev = nullptr, *down = nullptr, *lst_dev = nullptr;
    sock *ctl = nullptr;

    bool start()
    {
        if (!ktnet_pair(&up, &src_dev) || !ktnet_pair(&down, &lst_dev))
            return false;
        net_device *all[] = {up, src_dev, down, lst_dev};
        for (net_device *d : all)
            d->header_ops = &eth_header_ops;
        rtnl_lock();
        int err = 0;
        for (net_device *d : all)
            if (!err)
                err = dev_open(d, nullptr);
        if (!err)
            err = add_addr(up, ip4(192, 0, 2, 1), 24);
        if (!err)
            err = add_addr(down, ip4(198, 51, 100, 1), 24);
        rtnl_unlock();
        seen = {};
        seen.ip.type = cpu_to_be16(ETH_P_IP);
        seen.ip.dev = lst_dev;
        seen.ip.func = listener_rx;
        dev_add_pack(&seen.ip);
        ctl = mroute_socket();
        return !err && ctl && opt_int(ctl, MRT_INIT, 1) == 0;
    }
    void stop()
    {
        if (ctl)
            sock_release(ctl->sk_socket);
        dev_remove_pack(&seen.ip);
        net_device *all[] = {up, src_dev, down, lst_dev};
        for (net_device *d : all)
            if (d)
                ktnet_unregister(d);
        run_softirqs(0);
    }
    static sock *mroute_socket()
    {
        socket *so = nullptr;
        if (sock_create_kern(&init_net, AF_INET, RAW_SOCKET_TYPE, IPPROTO_IGMP, &so))
            return nullptr;
        return so->sk;
    }
    static int opt_int(sock *sk, int opt, int v) { return ipv4_mroute_sockopt_set(sk, opt, sockopt_kernel(&v), 4); }
    static int opt_vif(sock *sk, int opt, u16 vifi, u8 flags, int ifindex, u8 threshold = 0)
    {
        mroute_vif_request r = {};
        r.vifc_vifi = vifi;
        r.vifc_flags = flags;
        r.vifc_threshold = threshold;
        r.vifc_lcl_ifindex = ifindex;
        return ipv4_mroute_sockopt_set(sk, opt, sockopt_kernel(&r), sizeof(r));
    }
    static int opt_mfc(sock *sk, int opt, __be32 origin, __be32 group, u16 parent, int out_vif, u8 ttl)
    {
        mroute_mfc_request r = {};
        r.mfcc_origin = origin;
        r.mfcc_mcastgrp = group;
        r.mfcc_parent = parent;
        if (out_vif >= 0)
            r.mfcc_ttls[out_vif] = ttl;
        return ipv4_mroute_sockopt_set(sk, opt, sockopt_kernel(&r), sizeof(r));
    }
    int ports()
    {
        int err = opt_vif(ctl, MRT_ADD_VIF, 0, VIFF_USE_IFINDEX, up->ifindex);
        return err ? err : opt_vif(ctl, MRT_ADD_VIF, 1, VIFF_USE_IFINDEX, down->ifindex);
    }
    // Slot 2 on the near end of a new open ktnet pair, which the caller
    // unregisters.
    bool third_slot(net_device **near, net_device **far)
    {
        if (!ktnet_pair(near, far))
            return false;
        (*near)->header_ops = &eth_header_ops;
        rtnl_lock();
        const bool ok = dev_open(*near, nullptr) == 0 && dev_open(*far, nullptr) == 0 &&
                        add_addr(*near, ip4(203, 0, 113, 1), 28) == 0;
        rtnl_unlock();
        return ok && opt_vif(ctl, MRT_ADD_VIF, 2, VIFF_USE_IFINDEX, (*near)->ifindex) == 0;
    }
    // One UDP datagram from a far end to the group (or any destination),
    // framed for from's wire.
    static skbuff *framed(net_device *from, net_device *to, __be32 src, __be32 dst, u8 ttl,
                          u8 proto = IPPROTO_UDP, const u8 *payload = nullptr, unsigned int plen = 8)
    {
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        if (!skb)
            return nullptr;
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        u8 *iph = static_cast<u8 *>(skb_put(skb, 20 + plen));
        put_iph(iph, 20 + plen, ttl, proto, src, dst);
        if (payload)
            memcpy(iph + 20, payload, plen);
        else
            memset(iph + 20, 0, plen);
        u8 mac[6];
        if (ipv4_group(dst))
            group_mac(dst, mac);
        else
            memcpy(mac, to->dev_addr, 6);
        skb->dev = from;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        if (eth_header(skb, from, ETH_P_IP, mac, from->dev_addr, skb->len) < 0) {
            kfree_skb(skb);
            return nullptr;
        }
        return skb;
    }
    static void send(net_device *from, net_device *to, __be32 src, __be32 dst, u8 ttl, u8 proto = IPPROTO_UDP,
                     const u8 *payload = nullptr, unsigned int plen = 8)
    {
        if (skbuff *skb = framed(from, to, src, dst, ttl, proto, payload, plen))
            (void)dev_queue_xmit(skb);
    }
    static bool ipv4_group(__be32 a) { return (be32_to_cpu(a) & 0xf0000000u) == 0xe0000000u; }
    void from_source(__be32 src, __be32 grp, u8 ttl)
    {
        send(src_dev, up, src, grp, ttl);
        run_softirqs(20);
    }
    mr_table *table() { return ipmr_get_table(&init_net, RT_TABLE_DEFAULT); }
    unsigned int upcalls() { return skb_queue_len(&ctl->sk_receive_queue); }
    // The kind, slot, source and group of the oldest upcall, which is taken.
    bool take_upcall(u8 *kind, int *vif, __be32 *src, __be32 *grp)
    {
        skbuff *skb = skb_dequeue(&ctl->sk_receive_queue);
        if (!skb)
            return false;
        mroute_upcall_msg m;
        const bool ok = skb_copy_bits(skb, 0, &m, sizeof(m)) == 0;
        *kind = m.im_msgtype;
        *vif = m.im_vif | (m.im_vif_hi << 8);
        *src = m.im_src;
        *grp = m.im_dst;
        const bool mbz = m.im_mbz == 0;
        kfree_skb(skb);
        return ok && mbz;
    }
    void drain_upcalls()
    {
        while (skbuff *skb = skb_dequeue(&ctl->sk_receive_queue))
            kfree_skb(skb);
    }
};

constexpr __be32 G1 = ip4(239, 1, 1, 1);
constexpr __be32 S1 = ip4(192, 0, 2, 2);

} // namespace

KTEST(ipmr, control_options_and_their_refusals)
{
    router r;
    KT_ASSERT(r.start());
    mr_table *mrt = r.table();
    KT_ASSERT(mrt != nullptr);
    KT_EXPECT_EQ(router::opt_int(r.ctl, MRT_INIT, 1), -EADDRINUSE);
    KT_EXPECT_EQ(router::opt_int(r.ctl, MRT_DONE, 0), 0);
    KT_EXPECT(mrt->mroute_sk == nullptr);
    KT_EXPECT_EQ(router::opt_int(r.ctl, MRT_INIT, 1), 0);
    KT_EXPECT(mrt->mroute_sk == r.ctl);

    KT_EXPECT_EQ(router::opt_int(r.ctl, MRT_PIM, 4), 0);
    KT_EXPECT(mrt->mroute_do_pim && mrt->mroute_do_assert && mrt->mroute_do_wrvifwhole);
    KT_EXPECT_EQ(router::opt_int(r.ctl, MRT_PIM, 1), 0);
    KT_EXPECT(mrt->mroute_do_wrvifwhole);
    KT_EXPECT_EQ(router::opt_int(r.ctl, MRT_PIM, 0), 0);
    KT_EXPECT(!mrt->mroute_do_pim && !mrt->mroute_do_assert && !mrt->mroute_do_wrvifwhole);
    KT_EXPECT_EQ(router::opt_int(r.ctl, MRT_VERSION, 0), -ENOPROTOOPT);
    KT_EXPECT_EQ(ipv4_mroute_sockopt_set(r.ctl, MRT_ASSERT, sockopt_kernel("\1"), 1), -EINVAL);

    // Slots: out of range before any device lookup, one register slot,
    // no tunnels, and maxvif follows the highest slot in use.
    KT_EXPECT_EQ(router::opt_vif(r.ctl, MRT_ADD_VIF, 32, VIFF_USE_IFINDEX, 99999), -ENFILE);
    KT_EXPECT_EQ(router::opt_vif(r.ctl, MRT_ADD_VIF, 3, VIFF_TUNNEL, 0), -ENOBUFS);
    KT_EXPECT_EQ(router::opt_vif(r.ctl, MRT_ADD_VIF, 3, VIFF_USE_IFINDEX, 99999), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(router::opt_vif(r.ctl, MRT_ADD_VIF, 3, 0x2, 0), -EINVAL);
    KT_EXPECT_EQ(r.ports(), 0);
    KT_EXPECT_EQ(router::opt_vif(r.ctl, MRT_ADD_VIF, 1, VIFF_USE_IFINDEX, r.down->ifindex), -EADDRINUSE);
    KT_EXPECT_EQ(router::opt_vif(r.ctl, MRT_ADD_VIF, 5, VIFF_REGISTER, 0), 0);
    net_device *reg = __dev_get_by_name(&init_net, "pimreg");
    KT_ASSERT(reg != nullptr);
    KT_EXPECT_EQ(reg->type, 779);
    KT_EXPECT_EQ(reg->mtu, 1472u);
    KT_EXPECT_EQ(reg->flags & IFF_NOARP, (unsigned)IFF_NOARP);
    KT_EXPECT_EQ(mrt->mroute_reg_vif_num, 5);
    KT_EXPECT_EQ(router::opt_vif(r.ctl, MRT_ADD_VIF, 6, VIFF_REGISTER, 0), -EADDRINUSE);
    KT_EXPECT_EQ(mrt->maxvif, 6);
    KT_EXPECT_EQ(router::opt_vif(r.ctl, MRT_DEL_VIF, 5, 0, 0), 0);
    KT_EXPECT_EQ(mrt->maxvif, 2);
    KT_EXPECT_EQ(mrt->mroute_reg_vif_num, -1);
    KT_EXPECT_EQ(router::opt_vif(r.ctl, MRT_DEL_VIF, 5, 0, 0), -EADDRNOTAVAIL);
    run_softirqs(0);
    KT_EXPECT(__dev_get_by_name(&init_net, "pimreg") == nullptr);

    // Cache entries: parent and group checks; an update in place.
    KT_EXPECT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, G1, 32, 1, 1), -ENFILE);
    KT_EXPECT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, ip4(10, 0, 0, 1), 0, 1, 1), -EINVAL);
    KT_EXPECT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, 0, 0, 0, 1, 1), 0);
    KT_EXPECT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, G1, 0, 1, 1), 0);
    KT_EXPECT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, G1, 0, 1, 7), 0);
    ipmr_mfc_entry *c = ipmr_cache_find(mrt, S1, G1);
    KT_ASSERT(c != nullptr);
    KT_EXPECT_EQ(c->_c.mfc_un.res.ttls[1], 7);
    KT_EXPECT_EQ(c->_c.mfc_un.res.minvif, 1);
    KT_EXPECT_EQ(c->_c.mfc_un.res.maxvif, 2);
    KT_EXPECT_EQ(router::opt_mfc(r.ctl, MRT_DEL_MFC_PROXY, S1, G1, 1, -1, 0), -ENOENT);
    KT_EXPECT_EQ(router::opt_mfc(r.ctl, MRT_DEL_MFC, S1, G1, 0, -1, 0), 0);
    KT_EXPECT_EQ(router::opt_mfc(r.ctl, MRT_DEL_MFC, S1, G1, 0, -1, 0), -ENOENT);

    // Another socket may choose tables; the control socket may not leave its own.
    sock *other = router::mroute_socket();
    KT_ASSERT(other != nullptr);
    KT_EXPECT_EQ(ipv4_mroute_sockopt_set(r.ctl, MRT_TABLE, sockopt_kernel("\0\0\0\5"), 4), -EBUSY);
    u32 id = 1000000000;
    KT_EXPECT_EQ(ipv4_mroute_sockopt_set(other, MRT_TABLE, sockopt_kernel(&id), 4), -EINVAL);
    id = 999999999;
    KT_EXPECT_EQ(ipv4_mroute_sockopt_set(other, MRT_TABLE, sockopt_kernel(&id), 4), 0);
    KT_EXPECT(ipmr_get_table(&init_net, id) != nullptr);
    KT_EXPECT_EQ(router::opt_vif(other, MRT_ADD_VIF, 0, VIFF_REGISTER, 0), 0);
    KT_EXPECT(__dev_get_by_name(&init_net, "pimreg999999999") != nullptr);
    // Not the table's daemon: a static slot that outlives the socket.
    KT_EXPECT_EQ(ipmr_get_table(&init_net, id)->vif_table[0].flags, VIFF_REGISTER | VIFF_STATIC);
    KT_EXPECT_EQ(router::opt_int(other, MRT_FLUSH, MRT_FLUSH_VIFS_STATIC), 0);
    run_softirqs(0);
    KT_EXPECT(__dev_get_by_name(&init_net, "pimreg999999999") == nullptr);
    sock_release(other->sk_socket);

    // Closing the daemon flushes its dynamic slots and entries.
    sock_release(r.ctl->sk_socket);
    r.ctl = nullptr;
    KT_EXPECT(mrt->mroute_sk == nullptr);
    KT_EXPECT_EQ(mrt->maxvif, 0);
    KT_EXPECT(list_empty(&mrt->mfc_cache_list));
    r.stop();
}

KTEST(ipmr, forwards_by_entry_above_the_ttl_threshold)
{
    router r;
    KT_ASSERT(r.start());
    mr_table *mrt = r.table();
    KT_ASSERT_EQ(r.ports(), 0);
    KT_ASSERT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, G1, 0, 1, 3), 0);

    r.from_source(S1, G1, 9);
    KT_ASSERT_EQ(seen.n, 1u);
    KT_EXPECT_EQ(seen.ttl[0], 8);
    KT_EXPECT_EQ(seen.dst[0], G1);
    KT_EXPECT_EQ(seen.src[0], S1);
    // The threshold itself is not enough; one above it is.
    r.from_source(S1, G1, 3);
    KT_EXPECT_EQ(seen.n, 1u);
    r.from_source(S1, G1, 4);
    KT_EXPECT_EQ(seen.n, 2u);
    KT_EXPECT_EQ(seen.ttl[1], 3);

    ipmr_mfc_entry *c = ipmr_cache_find(mrt, S1, G1);
    KT_ASSERT(c != nullptr);
    KT_EXPECT_EQ(c->_c.mfc_un.res.pkt, 3u);
    KT_EXPECT_EQ(c->_c.mfc_un.res.bytes, 3u * 28);
    KT_EXPECT_EQ(mrt->vif_table[0].pkt_in, 3u);
    KT_EXPECT_EQ(mrt->vif_table[1].pkt_out, 2u);
    KT_EXPECT_EQ(r.upcalls(), 0u);

    // A (*,G) entry: any source arriving on a slot it serves, never sent
    // back out of that slot.
    mroute_mfc_request star = {};
    star.mfcc_mcastgrp = ip4(239, 4, 4, 4);
    star.mfcc_ttls[0] = 1;
    star.mfcc_ttls[1] = 1;
    KT_ASSERT_EQ(ipv4_mroute_sockopt_set(r.ctl, MRT_ADD_MFC, sockopt_kernel(&star), sizeof star), 0);
    const unsigned long back = mrt->vif_table[0].pkt_out;
    r.from_source(ip4(192, 0, 2, 77), ip4(239, 4, 4, 4), 5);
    KT_EXPECT_EQ(seen.n, 3u);
    KT_EXPECT_EQ(seen.src[2], ip4(192, 0, 2, 77));
    KT_EXPECT_EQ(mrt->vif_table[0].pkt_out, back);
    KT_EXPECT(ipmr_cache_find_any(mrt, ip4(239, 4, 4, 4), 0) != nullptr);
    KT_EXPECT(ipmr_cache_find_any(mrt, ip4(239, 4, 4, 5), 0) == nullptr);
    r.stop();
}

namespace {

// A datagram from S1 to G1 whose header carries opt_words words of
// no-operation options, as it leaves the source's end of up's wire.
void send_with_options(router &r, unsigned int opt_words, unsigned int plen)
{
    const unsigned int hl = 20 + 4 * opt_words, tot = hl + plen;
    skbuff *skb = alloc_skb(64 + tot + ETH_HLEN, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, 64 + ETH_HLEN);
    skb_reset_network_header(skb);
    u8 *iph = static_cast<u8 *>(skb_put(skb, tot));
    memset(iph, 0, tot);
    put_iph(iph, tot, 9, IPPROTO_UDP, S1, G1);
    iph[0] = (u8)(0x40 | (hl / 4));
    memset(iph + 20, 1, 4 * opt_words);
    iph[10] = iph[11] = 0;
    const u16 c = fold(iph, hl);
    iph[10] = (u8)(c >> 8);
    iph[11] = (u8)c;
    u8 mac[6];
    group_mac(G1, mac);
    skb->dev = r.src_dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    if (eth_header(skb, r.src_dev, ETH_P_IP, mac, r.src_dev->dev_addr, skb->len) < 0) {
        kfree_skb(skb);
        return;
    }
    (void)dev_queue_xmit(skb);
    run_softirqs(20);
}

unsigned int forward_passed;

unsigned int forward_passer(void *, skbuff *, const nf_hook_context *)
{
    forward_passed++;
    return NF_ACCEPT;
}

constexpr nf_hook_record passing_hook[] = {
    {forward_passer, nullptr, nullptr, NFPROTO_IPV4, NF_INET_FORWARD, 0},
};

} // namespace

// Each forwarded copy is counted once as forwarded and once as sent, its
// octets under both, and as a multicast output: a plain header's copy and
// one whose options are forwarded alike, to one slot (the packet itself)
// and to two (a copy and the packet), without forward hooks and through
// one that lets every copy pass.
KTEST(ipmr, forwarded_copies_count_as_forwarded_and_sent)
{
    router r;
    KT_ASSERT(r.start());
    KT_ASSERT_EQ(r.ports(), 0);
    net_device *near = nullptr, *far = nullptr;
    KT_ASSERT(r.third_slot(&near, &far));
    mroute_mfc_request m = {};
    m.mfcc_origin = S1;
    m.mfcc_mcastgrp = G1;
    m.mfcc_ttls[1] = 1;
    KT_ASSERT_EQ(ipv4_mroute_sockopt_set(r.ctl, MRT_ADD_MFC, sockopt_kernel(&m), sizeof m), 0);
    const auto stat = [](int f) { return ip_stats_read(&init_net, f); };
    for (unsigned int pass = 0; pass < 4; pass++) {
        const unsigned int slots = 1 + pass / 2;
        const bool hooked = pass & 1;
        if (pass == 2) {
            m.mfcc_ttls[2] = 1;
            KT_ASSERT_EQ(ipv4_mroute_sockopt_set(r.ctl, MRT_ADD_MFC, sockopt_kernel(&m), sizeof m), 0);
        }
        if (hooked)
            KT_ASSERT_EQ(nf_register_net_hooks(&init_net, passing_hook, 1), 0);
        constexpr unsigned int option_words[] = {0, 1, 2};
        for (unsigned int words : option_words) {
            forward_passed = 0;
            const u64 fwd = stat(IPSTATS_MIB_OUTFORWDATAGRAMS), pkts = stat(IPSTATS_MIB_OUTPKTS),
                      octets = stat(IPSTATS_MIB_OUTOCTETS), mc = stat(IPSTATS_MIB_OUTMCASTPKTS),
                      mc_octets = stat(IPSTATS_MIB_OUTMCASTOCTETS);
            const unsigned int before = seen.n, len = 20 + 4 * words + 36;
            send_with_options(r, words, 36);
            KT_EXPECT_EQ(seen.n - before, 1u);
            KT_EXPECT_EQ(stat(IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, (u64)slots);
            KT_EXPECT_EQ(stat(IPSTATS_MIB_OUTPKTS) - pkts, (u64)slots);
            KT_EXPECT_EQ(stat(IPSTATS_MIB_OUTOCTETS) - octets, 2ull * slots * len);
            KT_EXPECT_EQ(stat(IPSTATS_MIB_OUTMCASTPKTS) - mc, (u64)slots);
            KT_EXPECT_EQ(stat(IPSTATS_MIB_OUTMCASTOCTETS) - mc_octets, (u64)slots * len);
            KT_EXPECT_EQ(forward_passed, hooked ? slots : 0u);
        }
        if (hooked)
            nf_unregister_net_hooks(&init_net, passing_hook, 1);
    }
    ktnet_unregister(near);
    ktnet_unregister(far);
    r.stop();
}

// The slots' kept routes carry the copies out without a count of their
// own: after datagrams to two slots (a copy, then the packet itself) have
// gone out, and after a don't-fragment one over both routes' MTU has been
// refused on each (a fragmentation failure per slot, nothing sent), each
// kept route is the same entry with the count it had when it was made.
KTEST(ipmr, kept_slot_routes_keep_their_count_across_copies_and_refusals)
{
    router r;
    KT_ASSERT(r.start());
    KT_ASSERT_EQ(r.ports(), 0);
    net_device *near = nullptr, *far = nullptr;
    KT_ASSERT(r.third_slot(&near, &far));
    rtnl_lock();
    const bool ok = dev_set_mtu_checked(near, 100, nullptr) == 0 && dev_set_mtu_checked(r.down, 100, nullptr) == 0;
    rtnl_unlock();
    KT_EXPECT(ok);
    mroute_mfc_request m = {};
    m.mfcc_origin = S1;
    m.mfcc_mcastgrp = G1;
    m.mfcc_ttls[1] = m.mfcc_ttls[2] = 1;
    KT_ASSERT_EQ(ipv4_mroute_sockopt_set(r.ctl, MRT_ADD_MFC, sockopt_kernel(&m), sizeof m), 0);
    mr_table *mrt = r.table();
    r.from_source(S1, G1, 9);
    KT_ASSERT_EQ(seen.n, 1u);
    ipv4_route *kept[2] = {mrt->vif_table[1].out_rt, mrt->vif_table[2].out_rt};
    KT_ASSERT(kept[0] && kept[1]);
    const int count[2] = {atomic_read(&kept[0]->dst.__refcnt), atomic_read(&kept[1]->dst.__refcnt)};
    const u64 fails = ip_stats_read(&init_net, IPSTATS_MIB_FRAGFAILS);
    for (int round = 0; round < 4; round++) {
        const bool refused = round == 2;
        const unsigned int before = seen.n;
        const unsigned long out = mrt->vif_table[2].pkt_out;
        skbuff *skb = router::framed(r.src_dev, r.up, S1, G1, 9, IPPROTO_UDP, nullptr, refused ? 150 : 8);
        KT_ASSERT(skb);
        if (refused) {
            u8 *iph = skb_network_header(skb);
            iph[6] |= 0x40;
            iph[10] = iph[11] = 0;
            const u16 c = fold(iph, 20);
            iph[10] = (u8)(c >> 8);
            iph[11] = (u8)c;
        }
        (void)dev_queue_xmit(skb);
        run_softirqs(20);
        KT_EXPECT_EQ(seen.n - before, refused ? 0u : 1u);
        KT_EXPECT_EQ(mrt->vif_table[2].pkt_out - out, refused ? 0ul : 1ul);
        KT_EXPECT_EQ(ip_stats_read(&init_net, IPSTATS_MIB_FRAGFAILS) - fails, refused || round > 2 ? 2ull : 0ull);
        for (int i = 0; i < 2; i++) {
            KT_EXPECT(mrt->vif_table[1 + i].out_rt == kept[i]);
            KT_EXPECT_EQ(atomic_read(&kept[i]->dst.__refcnt), count[i]);
        }
    }
    ktnet_unregister(near);
    ktnet_unregister(far);
    r.stop();
}

namespace {

unsigned int looped_back;

int loop_back_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    if (skb->pkttype == PACKET_LOOPBACK)
        looped_back++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

} // namespace

// A copy on a slot whose device is a member of the group (its route's local
// flag) goes out and loops a clone back to that device, forward hooks or
// none; once the group is left, the copy goes out alone.
KTEST(ipmr, a_copy_on_a_joined_slot_loops_a_clone_back)
{
    router r;
    KT_ASSERT(r.start());
    KT_ASSERT_EQ(r.ports(), 0);
    KT_ASSERT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, G1, 0, 1, 1), 0);
    ptype_handler tap = {};
    tap.type = cpu_to_be16(ETH_P_IP);
    tap.dev = r.down;
    tap.func = loop_back_rx;
    dev_add_pack(&tap);
    struct step {
        bool joined, hooked;
    };
    constexpr step steps[] = {{false, false}, {true, false}, {true, true}, {false, false}};
    bool member = false;
    for (const step &st : steps) {
        if (st.joined != member) {
            rtnl_lock();
            if (st.joined)
                ip_mc_inc_group(__in_dev_get_rtnl(r.down), G1);
            else
                __ip_mc_dec_group(__in_dev_get_rtnl(r.down), G1, GFP_KERNEL);
            rtnl_unlock();
            member = st.joined;
        }
        if (st.hooked)
            KT_ASSERT_EQ(nf_register_net_hooks(&init_net, passing_hook, 1), 0);
        // Twice: the slot's route made, then kept.
        for (int round = 0; round < 2; round++) {
            const unsigned int before = seen.n, loops = looped_back;
            r.from_source(S1, G1, 9);
            KT_EXPECT_EQ(seen.n - before, 1u);
            KT_EXPECT_EQ(looped_back - loops, st.joined ? 1u : 0u);
        }
        if (st.hooked)
            nf_unregister_net_hooks(&init_net, passing_hook, 1);
    }
    dev_remove_pack(&tap);
    r.stop();
}

KTEST(ipmr, new_flow_upcalls_holds_four_and_forwards_them_when_resolved)
{
    router r;
    KT_ASSERT(r.start());
    mr_table *mrt = r.table();
    KT_ASSERT_EQ(r.ports(), 0);
    const __be32 g = ip4(239, 2, 2, 2);
    for (u8 i = 0; i < 5; i++)
        r.from_source(S1, g, (u8)(10 + i));
    KT_EXPECT_EQ(seen.n, 0u);
    KT_EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 1);
    KT_ASSERT_EQ(r.upcalls(), 1u);
    u8 kind = 0;
    int vif = -1;
    __be32 src = 0, grp = 0;
    KT_EXPECT(r.take_upcall(&kind, &vif, &src, &grp));
    KT_EXPECT_EQ(kind, IGMPMSG_NOCACHE);
    KT_EXPECT_EQ(vif, 0);
    KT_EXPECT_EQ(src, S1);
    KT_EXPECT_EQ(grp, g);

    KT_ASSERT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, g, 0, 1, 1), 0);
    run_softirqs(20);
    KT_EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
    KT_ASSERT_EQ(seen.n, 4u);
    // The four first ones, in order; the fifth was lost.
    for (unsigned int i = 0; i < 4; i++)
        KT_EXPECT_EQ(seen.ttl[i], 9 + i);

    // No answer: the entry goes after ten seconds.
    const __be32 g2 = ip4(239, 3, 3, 3);
    const unsigned long t0 = jiffies;
    r.from_source(S1, g2, 10);
    KT_EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 1);
    while (time_before(jiffies, t0 + 900))
        run_softirqs(10);
    KT_EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 1);
    while (time_before(jiffies, t0 + 1100))
        run_softirqs(10);
    KT_EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
    KT_EXPECT(list_empty(&mrt->mfc_unres_queue));
    r.stop();
}

KTEST(ipmr, unresolved_entries_stop_at_256_and_none_without_a_daemon)
{
    router r;
    KT_ASSERT(r.start());
    mr_table *mrt = r.table();
    rtnl_lock();
    KT_ASSERT_EQ(add_addr(r.up, ip4(10, 1, 0, 1), 16), 0);
    rtnl_unlock();
    KT_ASSERT_EQ(r.ports(), 0);
    for (unsigned int i = 0; i < 1000; i++) {
        router::send(r.src_dev, r.up, ip4(10, 1, 1 + i / 250, 1 + i % 250), G1, 8);
        if (i % 32 == 31) {
            run_softirqs(0);
            r.drain_upcalls();
        }
    }
    run_softirqs(20);
    KT_EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), MFC_UNRES_LIMIT);
    r.drain_upcalls();
    KT_EXPECT_EQ(router::opt_int(r.ctl, MRT_FLUSH, MRT_FLUSH_MFC), 0);
    KT_EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);

    // Without a daemon the interfaces stay, but a new flow gets nothing.
    rtnl_lock();
    mrt->mroute_sk = nullptr;
    rtnl_unlock();
    r.from_source(S1, ip4(239, 9, 9, 9), 8);
    KT_EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
    rtnl_lock();
    mrt->mroute_sk = r.ctl;
    rtnl_unlock();
    r.stop();
}

KTEST(ipmr, wrong_interface_asserts_once_per_three_seconds)
{
    router r;
    KT_ASSERT(r.start());
    mr_table *mrt = r.table();
    KT_ASSERT_EQ(r.ports(), 0);
    KT_ASSERT_EQ(router::opt_int(r.ctl, MRT_ASSERT, 1), 0);
    KT_ASSERT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, G1, 0, 1, 1), 0);
    for (int i = 0; i < 3; i++) {
        router::send(r.lst_dev, r.down, S1, G1, 8);
        run_softirqs(20);
    }
    ipmr_mfc_entry *c = ipmr_cache_find(mrt, S1, G1);
    KT_ASSERT(c != nullptr);
    KT_EXPECT_EQ(c->_c.mfc_un.res.wrong_if, 3u);
    KT_EXPECT_EQ(c->_c.mfc_un.res.pkt, 3u);
    KT_ASSERT_EQ(r.upcalls(), 1u);
    u8 kind = 0;
    int vif = -1;
    __be32 src = 0, grp = 0;
    KT_EXPECT(r.take_upcall(&kind, &vif, &src, &grp));
    KT_EXPECT_EQ(kind, IGMPMSG_WRONGVIF);
    KT_EXPECT_EQ(vif, 1);
    KT_EXPECT_EQ(mrt->vif_table[0].pkt_in, 0u);
    r.stop();
}

KTEST(ipmr, pim_registers_are_decapsulated_onto_the_register_device)
{
    router r;
    KT_ASSERT(r.start());
    mr_table *mrt = r.table();
    KT_ASSERT_EQ(r.ports(), 0);
    KT_ASSERT_EQ(router::opt_vif(r.ctl, MRT_ADD_VIF, 2, VIFF_REGISTER, 0), 0);
    net_device *reg = __dev_get_by_name(&init_net, "pimreg");
    KT_ASSERT(reg != nullptr);
    const __be32 inner_src = ip4(203, 0, 113, 5);
    KT_ASSERT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, inner_src, G1, 2, 1, 1), 0);

    auto reg_msg = [&](u8 *m, bool null_bit, __be32 inner_dst) {
        memset(m, 0, 8);
        m[0] = 0x21;
        if (null_bit)
            m[4] = 0x40;
        const u16 c = fold(m, 8);
        m[2] = (u8)(c >> 8);
        m[3] = (u8)c;
        put_iph(m + 8, 28, 16, IPPROTO_UDP, inner_src, inner_dst);
        memset(m + 28, 0, 8);
    };
    u8 m[36];
    const u64 rx0 = reg->stats.rx_packets;
    reg_msg(m, true, G1);
    router::send(r.src_dev, r.up, S1, ip4(192, 0, 2, 1), 64, 103, m, sizeof m);
    reg_msg(m, false, ip4(198, 51, 100, 9));
    router::send(r.src_dev, r.up, S1, ip4(192, 0, 2, 1), 64, 103, m, sizeof m);
    run_softirqs(30);
    KT_EXPECT_EQ(reg->stats.rx_packets, rx0);
    KT_EXPECT_EQ(seen.n, 0u);
    KT_EXPECT_EQ(r.upcalls(), 0u);

    reg_msg(m, false, G1);
    router::send(r.src_dev, r.up, S1, ip4(192, 0, 2, 1), 64, 103, m, sizeof m);
    run_softirqs(30);
    KT_EXPECT_EQ(reg->stats.rx_packets, rx0 + 1);
    KT_ASSERT_EQ(seen.n, 1u);
    KT_EXPECT_EQ(seen.src[0], inner_src);
    KT_EXPECT_EQ(seen.ttl[0], 15);
    KT_EXPECT_EQ(mrt->vif_table[2].pkt_in, 1u);

    // A version-1 register rides in IGMP (type 0x14, code 1, version word
    // 0x10000000) and is taken only with the PIM switch on.
    auto v1_msg = [&](u8 *msg, u8 code, u8 version) {
        memset(msg, 0, 8);
        msg[0] = 0x14;
        msg[1] = code;
        msg[4] = version;
        put_iph(msg + 8, 28, 16, IPPROTO_UDP, inner_src, G1);
        memset(msg + 28, 0, 8);
        const u16 c = fold(msg, 36);
        msg[2] = (u8)(c >> 8);
        msg[3] = (u8)c;
    };
    v1_msg(m, 1, 0x10);
    router::send(r.src_dev, r.up, S1, ip4(192, 0, 2, 1), 64, IPPROTO_IGMP, m, sizeof m);
    run_softirqs(30);
    KT_EXPECT_EQ(reg->stats.rx_packets, rx0 + 1);
    KT_EXPECT_EQ(seen.n, 1u);
    KT_ASSERT_EQ(router::opt_int(r.ctl, MRT_PIM, 1), 0);
    v1_msg(m, 2, 0x10); // not a register
    router::send(r.src_dev, r.up, S1, ip4(192, 0, 2, 1), 64, IPPROTO_IGMP, m, sizeof m);
    v1_msg(m, 1, 0x20); // another version
    router::send(r.src_dev, r.up, S1, ip4(192, 0, 2, 1), 64, IPPROTO_IGMP, m, sizeof m);
    run_softirqs(30);
    KT_EXPECT_EQ(reg->stats.rx_packets, rx0 + 1);
    KT_EXPECT_EQ(seen.n, 1u);
    v1_msg(m, 1, 0x10);
    router::send(r.src_dev, r.up, S1, ip4(192, 0, 2, 1), 64, IPPROTO_IGMP, m, sizeof m);
    run_softirqs(30);
    KT_EXPECT_EQ(reg->stats.rx_packets, rx0 + 2);
    KT_ASSERT_EQ(seen.n, 2u);
    KT_EXPECT_EQ(seen.src[1], inner_src);
    KT_EXPECT_EQ(seen.ttl[1], 15);
    KT_EXPECT_EQ(mrt->vif_table[2].pkt_in, 2u);
    // The control socket is a raw IGMP socket and sees the messages; an
    // upcall (protocol byte 0) would mean the decapsulated packet missed
    // its entry.
    unsigned int upcalls = 0;
    while (skbuff *skb = skb_dequeue(&r.ctl->sk_receive_queue)) {
        u8 proto = 0xff;
        (void)skb_copy_bits(skb, 9, &proto, 1);
        upcalls += proto == 0;
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(upcalls, 0u);
    // The switch belongs to the table, which outlives the socket.
    KT_EXPECT_EQ(router::opt_int(r.ctl, MRT_PIM, 0), 0);
    r.stop();
}

namespace {

// What the forward hook saw of each copy, and the local-in hook of the
// packet kept for local delivery.
struct copy_seen {
    const skbuff *skb;
    bool shared;
    unsigned int headroom, len;
    u16 link_hdr_len;
    bool pfmemalloc;
    u32 mark, priority;
    u64 hwtstamp;
    u8 mac[ETH_HLEN];
    u8 bytes[64];
};
struct {
    unsigned int n;
    copy_seen c[4];
    int local_ttl;
} copies;

unsigned int copy_taker(void *, skbuff *skb, const nf_hook_context *)
{
    if (copies.n < 4) {
        copy_seen &c = copies.c[copies.n];
        c.skb = skb;
        c.shared = skb_data_shared(skb);
        c.headroom = skb_headroom(skb);
        c.len = skb->len;
        c.link_hdr_len = skb->link_hdr_len;
        c.pfmemalloc = skb->pfmemalloc;
        c.mark = skb->mark;
        c.priority = skb->priority;
        c.hwtstamp = skb_sinfo(skb)->hwtstamp;
        memcpy(c.mac, skb_mac_header(skb), ETH_HLEN);
        if (skb->len > sizeof(c.bytes) || skb_copy_bits(skb, 0, c.bytes, (int)skb->len))
            c.len = 0;
    }
    copies.n++;
    kfree_skb(skb);
    return NF_STOLEN;
}

unsigned int local_taker(void *, skbuff *skb, const nf_hook_context *)
{
    if (ip_hdr(skb)->daddr != G1)
        return NF_ACCEPT;
    copies.local_ttl = ip_hdr(skb)->ttl;
    kfree_skb(skb);
    return NF_STOLEN;
}

constexpr nf_hook_record copy_hooks[] = {
    {copy_taker, nullptr, nullptr, NFPROTO_IPV4, NF_INET_FORWARD, 0},
    {local_taker, nullptr, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0},
};

// A 64-byte datagram from S1 to G1 as it arrives on up; paged: its last 36
// bytes in a page of their own; tight: its link header at the start of the
// buffer, less headroom than a slot's copy needs.
skbuff *arriving_marked(net_device *up, bool paged, bool tight = false)
{
    u8 frame[ETH_HLEN + 64];
    u8 *iph = frame + ETH_HLEN;
    group_mac(G1, frame);
    memcpy(frame + 6, up->dev_addr, 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    put_iph(iph, 64, 9, IPPROTO_UDP, S1, G1);
    for (unsigned int i = 20; i < 64; i++)
        iph[i] = (u8)(0x40 + i);
    const unsigned int linear = paged ? ETH_HLEN + 28 : sizeof(frame);
    skbuff *skb = alloc_skb(64 + linear, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, tight ? 0 : 64);
    memcpy(skb_put(skb, linear), frame, linear);
    if (paged) {
        page *pg = alloc_page(GFP_KERNEL);
        if (!pg) {
            kfree_skb(skb);
            return nullptr;
        }
        memcpy(page_address(pg), frame + linear, sizeof(frame) - linear);
        skb_add_rx_frag(skb, 0, pg, 0, (int)(sizeof(frame) - linear), PAGE_SIZE);
    }
    skb->protocol = eth_type_trans(skb, up);
    skb->mark = 0x5a;
    skb->priority = 6;
    skb->pfmemalloc = 1;
    skb_sinfo(skb)->hwtstamp = 0x1122334455ull;
    return skb;
}

} // namespace

// Each slot but the last gets a private copy (a linear packet copied in one
// step, a paged one through a clone; either with or without the headroom
// the copy needs): the same bytes, headers and fields as arrived, its own
// writable data, and the packet kept for local delivery untouched. Every
// form must give the same copies.
KTEST(ipmr, each_slot_gets_a_private_copy_as_the_packet_arrived)
{
    router r;
    KT_ASSERT(r.start());
    KT_ASSERT_EQ(r.ports(), 0);
    net_device *near[2] = {}, *far[2] = {};
    bool ok = true;
    for (int i = 0; i < 2 && ok; i++) {
        ok = ktnet_pair(&near[i], &far[i]);
        if (ok) {
            near[i]->header_ops = &eth_header_ops;
            rtnl_lock();
            ok = dev_open(near[i], nullptr) == 0 && dev_open(far[i], nullptr) == 0 &&
                 add_addr(near[i], ip4(203, 0, 113, (u8)(1 + 16 * i)), 28) == 0;
            rtnl_unlock();
        }
        if (ok)
            ok = router::opt_vif(r.ctl, MRT_ADD_VIF, (u16)(2 + i), VIFF_USE_IFINDEX, near[i]->ifindex) == 0;
    }
    KT_EXPECT(ok);
    mroute_mfc_request m = {};
    m.mfcc_origin = S1;
    m.mfcc_mcastgrp = G1;
    for (int v = 1; v <= 3; v++)
        m.mfcc_ttls[v] = 1;
    KT_ASSERT_EQ(ipv4_mroute_sockopt_set(r.ctl, MRT_ADD_MFC, sockopt_kernel(&m), sizeof m), 0);
    KT_ASSERT_EQ(nf_register_net_hooks(&init_net, copy_hooks, 2), 0);

    copy_seen got[2][3];
    unsigned int room[4][3];
    for (int local = 0; local < 2; local++) {
        if (local) {
            rtnl_lock();
            ip_mc_inc_group(__in_dev_get_rtnl(r.up), G1);
            rtnl_unlock();
        }
        for (int form = 0; form < 4; form++) {
            const bool paged = form & 1, tight = form & 2;
            copies = {};
            copies.local_ttl = -1;
            skbuff *skb = arriving_marked(r.up, paged, tight);
            KT_ASSERT(skb != nullptr);
            KT_EXPECT_EQ(skb_is_nonlinear(skb), paged);
            KT_EXPECT_EQ(skb_headroom(skb) < 16u, tight);
            const skbuff *original = skb;
            local_bh_disable();
            (void)netif_receive_skb(skb);
            local_bh_enable();
            KT_ASSERT_EQ(copies.n, 3u);
            KT_EXPECT_EQ(copies.local_ttl, local ? 9 : -1);
            u8 want[64];
            skbuff *ref = arriving_marked(r.up, false);
            KT_ASSERT(ref != nullptr);
            memcpy(want, ref->data, 64);
            want[8] = 8;
            for (unsigned int i = 0; i < 3; i++) {
                copy_seen &c = copies.c[i];
                // Only the last slot, without local delivery, may be sent
                // the packet itself.
                KT_EXPECT_EQ(c.skb == original, !local && i == 2);
                KT_EXPECT(!c.shared);
                KT_EXPECT(c.headroom >= 16u);
                KT_EXPECT_EQ(c.len, 64u);
                KT_EXPECT_EQ(fold(c.bytes, 20), 0);
                c.bytes[10] = c.bytes[11] = 0;
                KT_EXPECT_EQ(memcmp(c.bytes + 12, want + 12, 52), 0);
                KT_EXPECT_EQ(memcmp(c.bytes, want, 10), 0);
                KT_EXPECT_EQ(memcmp(c.mac, skb_mac_header(ref), ETH_HLEN), 0);
                KT_EXPECT_EQ(c.link_hdr_len, ETH_HLEN);
                KT_EXPECT(c.pfmemalloc);
                KT_EXPECT_EQ(c.mark, 0x5au);
                KT_EXPECT_EQ(c.priority, 6u);
                KT_EXPECT_EQ(c.hwtstamp, 0x1122334455ull);
                room[form][i] = c.headroom;
                // A paged packet's copy has the headroom of a linear one's.
                KT_EXPECT_EQ(c.headroom, room[form & 2][i]);
                if (!form)
                    got[local][i] = c;
                else
                    KT_EXPECT_EQ(memcmp(c.bytes, got[local][i].bytes, 64), 0);
            }
            kfree_skb(ref);
        }
    }
    rtnl_lock();
    __ip_mc_dec_group(__in_dev_get_rtnl(r.up), G1, GFP_KERNEL);
    rtnl_unlock();
    nf_unregister_net_hooks(&init_net, copy_hooks, 2);
    for (net_device *d : near)
        if (d)
            ktnet_unregister(d);
    for (net_device *d : far)
        if (d)
            ktnet_unregister(d);
    r.stop();
}

namespace {

// The forward hook's view of a copy's outer header and its tracking.
struct tunnel_seen {
    unsigned int n;
    unsigned long conntrack_ref;
    u8 protocol, inner_protocol;
    __be32 saddr, daddr;
};
tunnel_seen tunnelled;

unsigned int tunnel_taker(void *, skbuff *skb, const nf_hook_context *)
{
    const iphdr *iph = ip_hdr(skb);
    tunnelled.n++;
    tunnelled.conntrack_ref = skb->conntrack_ref;
    tunnelled.protocol = iph->protocol;
    tunnelled.inner_protocol = iph->protocol == IPPROTO_IPIP ? (iph + 1)->protocol : 0;
    tunnelled.saddr = iph->saddr;
    tunnelled.daddr = iph->daddr;
    kfree_skb(skb);
    return NF_STOLEN;
}

constexpr nf_hook_record tunnel_hook[] = {
    {tunnel_taker, nullptr, nullptr, NFPROTO_IPV4, NF_INET_FORWARD, 0},
};

} // namespace

// A copy sent into a tunnel slot is a new outer packet: it leaves the
// arrival's connection tracking behind, while a plain slot's copy keeps
// it. (No tunnel device is built here: the slot is made a tunnel one in
// place, its far end on the output's link.)
KTEST(ipmr, a_tunnel_copy_drops_the_inner_tracking)
{
    router r;
    KT_ASSERT(r.start());
    KT_ASSERT_EQ(r.ports(), 0);
    KT_ASSERT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, G1, 0, 1, 1), 0);
    KT_ASSERT_EQ(nf_register_net_hooks(&init_net, tunnel_hook, 1), 0);
    vif_device *vif = &r.table()->vif_table[1];
    for (int tunnel = 0; tunnel < 2; tunnel++) {
        if (tunnel) {
            local_bh_disable();
            vif->flags |= VIFF_TUNNEL;
            vif->local = ip4(198, 51, 100, 1);
            vif->remote = ip4(198, 51, 100, 2);
            local_bh_enable();
        }
        tunnelled = {};
        skbuff *skb = arriving_marked(r.up, false);
        KT_ASSERT(skb != nullptr);
        skb->conntrack_ref = IP_CT_UNTRACKED;
        local_bh_disable();
        (void)netif_receive_skb(skb);
        local_bh_enable();
        KT_ASSERT_EQ(tunnelled.n, 1u);
        KT_EXPECT_EQ(tunnelled.conntrack_ref, tunnel ? 0ul : (unsigned long)IP_CT_UNTRACKED);
        KT_EXPECT_EQ(tunnelled.protocol, tunnel ? (u8)IPPROTO_IPIP : (u8)IPPROTO_UDP);
        KT_EXPECT_EQ(tunnelled.inner_protocol, tunnel ? (u8)IPPROTO_UDP : (u8)0);
        KT_EXPECT_EQ(tunnelled.saddr, tunnel ? ip4(198, 51, 100, 1) : S1);
        KT_EXPECT_EQ(tunnelled.daddr, tunnel ? ip4(198, 51, 100, 2) : G1);
    }
    local_bh_disable();
    vif->flags &= (u16)~VIFF_TUNNEL;
    local_bh_enable();
    nf_unregister_net_hooks(&init_net, tunnel_hook, 1);
    r.stop();
}

namespace {

// The route each forwarded copy carries, as a FORWARD hook sees it.
struct route_seen {
    unsigned int n;
    net_device *dev;
    u32 flags;
    u16 type;
    u8 uses_gateway, gw_family;
    __be32 gw4;
    int (*output)(net_namespace *, sock *, skbuff *);
    int (*input)(skbuff *);
};
route_seen routes;

void route_fields(const ipv4_route *rt, route_seen *r)
{
    r->dev = rt->dst.dev;
    r->flags = rt->rt_flags;
    r->type = rt->rt_type;
    r->uses_gateway = rt->rt_uses_gateway;
    r->gw_family = rt->rt_gw_family;
    r->gw4 = rt->rt_gw_family == 2 ? rt->rt_gw4 : 0;
    r->output = rt->dst.output;
    r->input = rt->dst.input;
}

unsigned int route_taker(void *, skbuff *skb, const nf_hook_context *)
{
    routes.n++;
    route_fields(skb_rtable(skb), &routes);
    kfree_skb(skb);
    return NF_STOLEN;
}

constexpr nf_hook_record route_hook[] = {
    {route_taker, nullptr, nullptr, NFPROTO_IPV4, NF_INET_FORWARD, 0},
};

// The route a fresh output lookup gives a copy of group on dev.
bool general_route(net_device *dev, __be32 group, route_seen *r)
{
    ipv4_flow_key fl4;
    ipv4_flow_key_clear(&fl4);
    fl4.flowi4_oif = dev->ifindex;
    fl4.flowi4_proto = IPPROTO_IPIP;
    fl4.daddr = group;
    ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
    if (IS_ERR(rt))
        return false;
    route_fields(rt, r);
    ip_rt_put(rt);
    return true;
}

int group_route(int cmd, net_device *dev)
{
    fib_route_config c{};
    c.fc_dst = G1;
    c.fc_dst_len = 32;
    c.fc_type = RTN_UNICAST;
    c.fc_scope = RT_SCOPE_UNIVERSE;
    c.fc_gw_family = 2;
    c.fc_gw4 = ip4(198, 51, 100, 2);
    c.fc_oif = dev->ifindex;
    c.fc_table = RT_TABLE_MAIN;
    c.fc_protocol = RTPROT_BOOT;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    c.fc_nlinfo.nl_net = &init_net;
    netlink_ack_info ack;
    fib_table *tb = fib_table_by_id(&init_net, RT_TABLE_MAIN);
    if (!tb)
        return -ENOENT;
    rtnl_lock();
    const int err = cmd ? fib_trie_route_insert(&init_net, tb, &c, &ack) : fib_trie_route_delete(&init_net, tb, &c, &ack);
    rtnl_unlock();
    return err;
}

} // namespace

// A slot reuses its output route only while that route is what a fresh
// lookup would give: after G1 is joined and left on the slot's device (the
// route's local flag, which loops copies back) and after a route change (a
// gateway for G1), each copy carries the route a fresh lookup gives at that
// moment; copies of a second group, never joined nor routed, through the
// same slot in turn with G1's, carry their own.
KTEST(ipmr, a_slots_output_route_is_the_one_a_lookup_gives)
{
    router r;
    KT_ASSERT(r.start());
    KT_ASSERT_EQ(r.ports(), 0);
    constexpr __be32 G2 = ip4(239, 1, 1, 2);
    KT_ASSERT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, G1, 0, 1, 1), 0);
    KT_ASSERT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, G2, 0, 1, 1), 0);
    KT_ASSERT_EQ(nf_register_net_hooks(&init_net, route_hook, 1), 0);
    enum { plain, joined, left, routed, unrouted };
    bool ok = true;
    for (int step = plain; step <= unrouted && ok; step++) {
        if (step == joined || step == left) {
            rtnl_lock();
            if (step == joined)
                ip_mc_inc_group(__in_dev_get_rtnl(r.down), G1);
            else
                __ip_mc_dec_group(__in_dev_get_rtnl(r.down), G1, GFP_KERNEL);
            rtnl_unlock();
        }
        if (step == routed || step == unrouted)
            KT_EXPECT_EQ(group_route(step == routed, r.down), 0);
        // Twice each, G1 then G2 and G1 again: a route built, then one
        // kept or replaced.
        for (int round = 0; round < 6; round++) {
            const __be32 group = round % 3 == 1 ? G2 : G1;
            routes = {};
            r.from_source(S1, group, 9);
            route_seen want = {};
            ok = routes.n == 1 && general_route(r.down, group, &want);
            KT_EXPECT(ok);
            if (!ok)
                break;
            KT_EXPECT_EQ(routes.dev, r.down);
            KT_EXPECT_EQ(routes.dev, want.dev);
            KT_EXPECT_EQ(routes.flags, want.flags);
            KT_EXPECT_EQ(routes.type, want.type);
            KT_EXPECT_EQ(routes.uses_gateway, want.uses_gateway);
            KT_EXPECT_EQ(routes.gw_family, want.gw_family);
            KT_EXPECT_EQ(routes.gw4, want.gw4);
            KT_EXPECT(routes.output == want.output);
            KT_EXPECT(routes.input == want.input);
            KT_EXPECT_EQ((routes.flags & RTCF_LOCAL) != 0, step == joined && group == G1);
            KT_EXPECT_EQ(routes.gw4, step == routed && group == G1 ? ip4(198, 51, 100, 2) : 0u);
        }
    }
    nf_unregister_net_hooks(&init_net, route_hook, 1);
    r.stop();
}

// A slot's kept route follows a change of the group's filter mode on the
// slot's device, which leaves the route generation as it was: an
// include-mode record without sources has no member for the copy's flow,
// an exclude-mode one has. Each copy, on a kept route or a fresh one,
// carries the local flag a fresh lookup gives at that moment.
KTEST(ipmr, a_slots_kept_route_follows_the_groups_filter_mode)
{
    router r;
    KT_ASSERT(r.start());
    KT_ASSERT_EQ(r.ports(), 0);
    KT_ASSERT_EQ(router::opt_mfc(r.ctl, MRT_ADD_MFC, S1, G1, 0, 1, 1), 0);
    KT_ASSERT_EQ(nf_register_net_hooks(&init_net, route_hook, 1), 0);
    rtnl_lock();
    in_device *in_dev = __in_dev_get_rtnl(r.down);
    if (in_dev)
        igmp_group_join(in_dev, G1, MCAST_INCLUDE, GFP_KERNEL);
    rtnl_unlock();
    KT_ASSERT(in_dev != nullptr);
    enum { include, exclude, back };
    for (int step = include; step <= back; step++) {
        rtnl_lock();
        if (step == exclude)
            KT_EXPECT_EQ(igmp_group_sources_add(in_dev, &G1, MCAST_EXCLUDE, 0, nullptr, 0), 0);
        if (step == back)
            igmp_group_sources_del(in_dev, &G1, MCAST_EXCLUDE, 0, nullptr, 0);
        rtnl_unlock();
        // The first copy meets the route kept from the step before.
        for (int round = 0; round < 3; round++) {
            routes = {};
            r.from_source(S1, G1, 9);
            route_seen want = {};
            const bool ok = routes.n == 1 && general_route(r.down, G1, &want);
            KT_EXPECT(ok);
            if (!ok)
                break;
            KT_EXPECT_EQ(routes.flags, want.flags);
            KT_EXPECT_EQ((routes.flags & RTCF_LOCAL) != 0, step == exclude);
        }
    }
    rtnl_lock();
    __ip_mc_dec_group(in_dev, G1, GFP_KERNEL);
    rtnl_unlock();
    nf_unregister_net_hooks(&init_net, route_hook, 1);
    r.stop();
}

namespace {

// An output policy that blocks every flow to group.
xfrm_policy *block_output_to(__be32 group)
{
    xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!p)
        return nullptr;
    p->family = 2;
    p->selector.family = 2;
    p->selector.daddr.a4 = group;
    p->selector.prefixlen_d = 32;
    p->action = XFRM_POLICY_BLOCK;
    p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
    p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
    if (xfrm_policy_insert(XFRM_POLICY_OUT, p, 0)) {
        xfrm_pol_put(p);
        return nullptr;
    }
    return p;
}

// Deletes p by its selector, which also prunes the tree nodes its bin kept
// for it, so later lookups find the bin as it was; drops the caller's
// reference too.
bool delete_output_policy(xfrm_policy *p)
{
    int err = 0;
    xfrm_policy *gone =
        xfrm_policy_bysel_ctx(&init_net, &p->mark, p->if_id, p->type, XFRM_POLICY_OUT, &p->selector, nullptr, 1, &err);
    if (gone)
        xfrm_pol_put(gone);
    xfrm_pol_put(p);
    return gone == p;
}

} // namespace

// A slot's copy passes the output IPsec lookup, on a fresh route and on
// the kept one alike, for a copy of a packet that goes on to another slot
// as for its last send: a blocking output default or a blocking policy
// for the group stops it (and only the group's: another group's copies
// through the same slots go on), and once they are gone copies go again.
KTEST(ipmr, a_slots_copy_passes_the_output_ipsec_lookup)
{
    KT_ASSERT(xfrm_started());
    router r;
    KT_ASSERT(r.start());
    KT_ASSERT_EQ(r.ports(), 0);
    // A second output slot, sent to first: its copy is made while the
    // packet goes on to slot 1.
    net_device *near = nullptr, *far = nullptr;
    KT_ASSERT(r.third_slot(&near, &far));
    constexpr __be32 G2 = ip4(239, 1, 1, 2);
    const __be32 groups[] = {G1, G2};
    for (__be32 group : groups) {
        mroute_mfc_request m = {};
        m.mfcc_origin = S1;
        m.mfcc_mcastgrp = group;
        m.mfcc_parent = 0;
        m.mfcc_ttls[1] = m.mfcc_ttls[2] = 1;
        KT_EXPECT_EQ(ipv4_mroute_sockopt_set(r.ctl, MRT_ADD_MFC, sockopt_kernel(&m), sizeof m), 0);
    }
    xfrm_ns_state *xn = xfrm_ns(&init_net);
    const u8 out_default = xn->policy_default[XFRM_POLICY_OUT];
    enum { open, default_blocks, reopened, policy_blocks, policy_gone };
    struct step_case {
        int step;
        bool g1_goes, g2_goes;
    };
    static const step_case steps[] = {
        {open, true, true},          {default_blocks, false, false}, {reopened, true, true},
        {policy_blocks, false, true}, {policy_gone, true, true},
    };
    xfrm_policy *p = nullptr;
    for (const step_case &c : steps) {
        if (c.step == default_blocks)
            xn->policy_default[XFRM_POLICY_OUT] = XFRM_POLICY_BLOCK;
        if (c.step == reopened)
            xn->policy_default[XFRM_POLICY_OUT] = out_default;
        if (c.step == policy_blocks) {
            p = block_output_to(G1);
            KT_ASSERT(p);
        }
        if (c.step == policy_gone) {
            KT_EXPECT(delete_output_policy(p));
            p = nullptr;
        }
        // Each group twice: the slots' routes made or replaced, then kept.
        const __be32 order[] = {G1, G1, G2, G2, G1};
        for (__be32 group : order) {
            const unsigned int before = seen.n;
            const unsigned long out = r.table()->vif_table[1].pkt_out;
            const unsigned long out2 = r.table()->vif_table[2].pkt_out;
            r.from_source(S1, group, 9);
            const bool goes = group == G1 ? c.g1_goes : c.g2_goes;
            KT_EXPECT_EQ(seen.n - before, goes ? 1u : 0u);
            KT_EXPECT_EQ(r.table()->vif_table[1].pkt_out - out, goes ? 1ul : 0ul);
            KT_EXPECT_EQ(r.table()->vif_table[2].pkt_out - out2, goes ? 1ul : 0ul);
            if (goes && seen.n <= MAX_SEEN)
                KT_EXPECT_EQ(seen.dst[seen.n - 1], group);
        }
    }
    xn->policy_default[XFRM_POLICY_OUT] = out_default;
    if (p)
        (void)delete_output_policy(p);
    ktnet_unregister(near);
    ktnet_unregister(far);
    r.stop();
}

namespace {

// One 64-byte datagram (IPv4 and UDP headers, 36 bytes of data) from S1 to
// G1 as it arrives on up, the Ethernet header taken.
skbuff *arriving(net_device *up)
{
    skbuff *skb = router::framed(up, up, S1, G1, 9, IPPROTO_UDP, nullptr, 44);
    if (skb)
        skb->protocol = eth_type_trans(skb, up);
    return skb;
}

// The smallest per-packet cost of receiving rounds prepared packets.
unsigned long forward_cost(net_device *up)
{
    constexpr unsigned rounds = 16, batches = 5;
    skbuff *pkts[rounds];
    unsigned long best = ~0ul;
    for (unsigned b = 0; b < batches; b++) {
        for (unsigned i = 0; i < rounds; i++)
            pkts[i] = arriving(up);
        local_bh_disable();
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < rounds; i++)
            if (pkts[i])
                (void)netif_receive_skb(pkts[i]);
        const unsigned long t = ktest::tb() - t0;
        local_bh_enable();
        run_softirqs(0);
        if (t < best)
            best = t;
    }
    return ktest::per_op(best, rounds);
}

// The smallest per-packet cost of an output device's dev_queue_xmit of
// the forwarded copy (the same frame, its link header built).
unsigned long xmit_cost(net_device *out)
{
    constexpr unsigned rounds = 16, batches = 5;
    skbuff *pkts[rounds];
    unsigned long best = ~0ul;
    for (unsigned b = 0; b < batches; b++) {
        for (unsigned i = 0; i < rounds; i++)
            pkts[i] = router::framed(out, out, S1, G1, 8, IPPROTO_UDP, nullptr, 44);
        local_bh_disable();
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < rounds; i++)
            if (pkts[i])
                (void)dev_queue_xmit(pkts[i]);
        const unsigned long t = ktest::tb() - t0;
        local_bh_enable();
        run_softirqs(0);
        if (t < best)
            best = t;
    }
    return ktest::per_op(best, rounds);
}

} // namespace

KTEST(ipmr, bench_forwarding_to_four_and_five_slots)
{
    router r;
    KT_ASSERT(r.start());
    KT_ASSERT_EQ(r.ports(), 0);
    // Three more output slots, each the near end of a pair of its own.
    net_device *near[4] = {}, *far[4] = {};
    bool ok = true;
    for (int i = 0; i < 4 && ok; i++) {
        ok = ktnet_pair(&near[i], &far[i]);
        if (ok) {
            near[i]->header_ops = &eth_header_ops;
            rtnl_lock();
            ok = dev_open(near[i], nullptr) == 0 && dev_open(far[i], nullptr) == 0 &&
                 add_addr(near[i], ip4(203, 0, 113, (u8)(1 + 16 * i)), 28) == 0;
            rtnl_unlock();
        }
        if (ok)
            ok = router::opt_vif(r.ctl, MRT_ADD_VIF, (u16)(2 + i), VIFF_USE_IFINDEX, near[i]->ifindex) == 0;
    }
    KT_EXPECT(ok);
    mroute_mfc_request m = {};
    m.mfcc_origin = S1;
    m.mfcc_mcastgrp = G1;
    m.mfcc_parent = 0;
    for (int v = 1; v <= 4; v++)
        m.mfcc_ttls[v] = 1;
    KT_ASSERT_EQ(ipv4_mroute_sockopt_set(r.ctl, MRT_ADD_MFC, sockopt_kernel(&m), sizeof m), 0);
    mr_table *mrt = r.table();
    const unsigned long before = mrt->vif_table[4].pkt_out;
    const unsigned long four = forward_cost(r.up);
    // Every packet went out of each of the four slots.
    KT_EXPECT_EQ(mrt->vif_table[4].pkt_out - before, 5u * 16);
    m.mfcc_ttls[5] = 1;
    KT_ASSERT_EQ(ipv4_mroute_sockopt_set(r.ctl, MRT_ADD_MFC, sockopt_kernel(&m), sizeof m), 0);
    const unsigned long five = forward_cost(r.up);
    KT_EXPECT_EQ(mrt->vif_table[5].pkt_out, 5u * 16);
    // The goal ends at each output's dev_queue_xmit: those (ktnet's
    // transmits) are timed alone and left out.
    const unsigned long out4 = xmit_cost(r.down) + xmit_cost(near[0]) + xmit_cost(near[1]) + xmit_cost(near[2]);
    const unsigned long out1 = xmit_cost(near[3]);
    const unsigned long further = five > four ? five - four : 0;
    printk("bench: ipmr forwarding a 64-byte datagram to 4 slots %lu instructions, each further copy %lu; to the "
           "outputs' dev_queue_xmit %lu and %lu (their dev_queue_xmit on ktnet %lu and %lu)\n",
           four, further, four > out4 ? four - out4 : 0, further > out1 ? further - out1 : 0, out4, out1);
    for (net_device *d : near)
        if (d)
            ktnet_unregister(d);
    for (net_device *d : far)
        if (d)
            ktnet_unregister(d);
    r.stop();
}

namespace {

// A rule request to the multicast family as the netlink core hands it over.
int ipmr_rule_request(int (*fn)(skbuff *, nlmsg_header *, netlink_ack_info *), int type, u32 pref, u32 table,
                      u32 mark)
{
    static sock sender;
    sender.sk_net = &init_net;
    skbuff *skb = alloc_skb(512, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    skb->sk = &sender;
    netlink_cb(skb)->sk = &sender;
    nlmsg_header *h = nlmsg_put(skb, 0, 1, type, sizeof(fib_rule_hdr), NLM_F_REQUEST);
    auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(h));
    *frh = {};
    frh->family = RTNL_FAMILY_IPMR;
    frh->action = FR_ACT_TO_TBL;
    int err = nla_put_u32(skb, FRA_PRIORITY, pref);
    if (!err && table)
        err = nla_put_u32(skb, FRA_TABLE, table);
    if (!err && mark)
        err = nla_put_u32(skb, FRA_FWMARK, mark);
    if (!err) {
        nlmsg_end(skb, h);
        netlink_ack_info ack{};
        rtnl_lock();
        err = fn(skb, h, &ack);
        rtnl_unlock();
    }
    kfree_skb(skb);
    return err;
}

} // namespace

// The table a packet is given when the rule set is its start-up rule alone,
// with that rule's selectors changed in place (each edit followed by the
// rules' change hook, as a real change is): a mark mask, an inverted match
// and a missing table each change the answer as a walk of the rules gives
// it. Then rules added and deleted by request: every answer is compared
// with a fresh walk of the rules.
KTEST(ipmr, table_choice_by_a_sole_rule)
{
    router r;
    KT_ASSERT(r.start());
    mr_table *def = r.table();
    KT_ASSERT(def != nullptr);
    rule_family_ops *ops = ipmr_net(&init_net)->mr_rules_ops;
    KT_ASSERT(!list_empty(&ops->rules_list) && ops->rules_list.next->next == &ops->rules_list);
    KT_ASSERT(ops->flush_cache != nullptr);
    policy_rule *rule = list_first_entry(&ops->rules_list, policy_rule, list);
    skbuff *skb = arriving(r.up);
    KT_ASSERT(skb != nullptr);
    auto choose = [&](u32 mark, mr_table **got) {
        skb->mark = mark;
        *got = nullptr;
        mr_table *walked = nullptr;
        rcu_read_lock();
        const int err = ipmr_table_for_flow(&init_net, skb, got);
        const int werr = ipmr_table_for_flow_walked(&init_net, skb, &walked);
        rcu_read_unlock();
        KT_EXPECT_EQ(err, werr);
        if (!err)
            KT_EXPECT(*got == walked);
        return err;
    };
    auto changed = [&] { ops->flush_cache(ops); };
    mr_table *got;
    KT_EXPECT_EQ(choose(0, &got), 0);
    KT_EXPECT(got == def);
    KT_EXPECT_EQ(choose(9, &got), 0);
    KT_EXPECT(got == def);

    // A mask with a zero mark: only marks clear under the mask match.
    rtnl_lock();
    rule->mark_mask = 0xff;
    changed();
    rtnl_unlock();
    KT_EXPECT_EQ(choose(5, &got), -ESRCH);
    KT_EXPECT_EQ(choose(0x100, &got), 0);
    KT_EXPECT(got == def);
    rtnl_lock();
    rule->mark_mask = 0;
    rule->flags = FIB_RULE_INVERT;
    changed();
    rtnl_unlock();
    KT_EXPECT_EQ(choose(0, &got), -ESRCH);
    rtnl_lock();
    rule->flags = 0;
    rule->table = 77;
    changed();
    rtnl_unlock();
    KT_EXPECT_EQ(choose(0, &got), -ESRCH);
    // A table added is seen without a rule change.
    rtnl_lock();
    mr_table *t77 = ipmr_new_table(&init_net, 77);
    rtnl_unlock();
    KT_ASSERT(!IS_ERR_OR_NULL(t77));
    KT_EXPECT_EQ(choose(0, &got), 0);
    KT_EXPECT(got == t77);
    rtnl_lock();
    rule->table = RT_TABLE_DEFAULT;
    changed();
    rtnl_unlock();
    KT_EXPECT_EQ(choose(0, &got), 0);
    KT_EXPECT(got == def);

    // A marked rule before the start-up one: marked flows go to 77, the
    // rest still to the default table; deleting it restores the sole rule.
    KT_EXPECT_EQ(ipmr_rule_request(fib_nl_newrule, RTM_NEWRULE, 100, 77, 7), 0);
    KT_EXPECT_EQ(choose(7, &got), 0);
    KT_EXPECT(got == t77);
    KT_EXPECT_EQ(choose(0, &got), 0);
    KT_EXPECT(got == def);
    KT_EXPECT_EQ(ipmr_rule_request(fib_nl_delrule, RTM_DELRULE, 100, 77, 7), 0);
    KT_EXPECT_EQ(choose(7, &got), 0);
    KT_EXPECT(got == def);
    // The start-up rule deleted: no rule, no table; a catch-all rule to 77
    // added back is a sole rule but not the default one.
    KT_EXPECT_EQ(ipmr_rule_request(fib_nl_delrule, RTM_DELRULE, 0x7fff, RT_TABLE_DEFAULT, 0), 0);
    KT_EXPECT_EQ(choose(0, &got), -ESRCH);
    KT_EXPECT_EQ(ipmr_rule_request(fib_nl_newrule, RTM_NEWRULE, 200, 77, 0), 0);
    KT_EXPECT_EQ(choose(0, &got), 0);
    KT_EXPECT(got == t77);
    KT_EXPECT_EQ(ipmr_rule_request(fib_nl_delrule, RTM_DELRULE, 200, 77, 0), 0);
    // The start-up rule back as start-up adds it.
    rtnl_lock();
    KT_EXPECT_EQ(fib_default_rule_add(ops, 0x7fff, RT_TABLE_DEFAULT, 0), 0);
    changed();
    rtnl_unlock();
    KT_EXPECT_EQ(choose(3, &got), 0);
    KT_EXPECT(got == def);
    KT_EXPECT(READ_ONCE(ipmr_net(&init_net)->mr_sole_table) == def);
    kfree_skb(skb);
    r.stop();
}
