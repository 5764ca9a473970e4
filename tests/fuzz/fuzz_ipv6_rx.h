// Shared set-up of the IPv6 receive fuzz targets: the routing targets'
// devices with fz0 up and an IPv6 record, 2001:db8:1::1/64 and fe80::1 as
// its addresses with their local and prefix routes in the real IPv6 route
// tables, the namespace's IPv6 state, the PF_INET6 family with its raw row
// (the ICMPv6 control socket), and the next-header handlers the start-up
// registers: ICMPv6, the extension headers, reassembly and UDP, and the
// neighbour table on the neighbour core (entries only). Outside
// frames go in through the 0x86DD packet type; what would go out stops at
// the output route lookup, which finds nothing here.
#pragma once
#include <cstdlib>
#include <string>
#include <vector>
#include "fuzz_fib.h"
#include "seam.h"
#include "seam_icmp6_send.h"
#include "seam_ipv6_rx.h"
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/ipv6_sock.h>
#include <net/if_inet6.h>
#include <net/icmpv6.h>
#include <net/netns_ipv6.h>
#include <net/ip6_core_calls.h>
#include <net/dev_path.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_stubs.h>
#include <net/ipv6_mcast.h>
#include <net/neighbour.h>
#include <morvu/workqueue.h>
#include <net/rawv6.h>
#include <net/udp.h>
#include <net/udp6.h>
#include <net/socket.h>
#include <uapi/route_msg.h>
#include <morvu/hardirq.h>
#include <morvu/rcupdate.h>

void seam_rcu_quiescent();

namespace fuzz_ipv6_rx {

inline constexpr u8 LOCAL[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr u8 LINKLOCAL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr u8 PEER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
// Destinations a frame may be given: ours, our link-local one, all nodes,
// our solicited-node group, another host of the link, and one no route
// covers.
inline constexpr u8 DESTS[6][16] = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 1},
    {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
    {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
};

// The ICMPv6 checksum over the pseudo-header, computed as a peer does.
inline u16 icmp6_sum(const u8 *src, const u8 *dst, const u8 *msg, size_t len)
{
    u32 sum = 0;
    for (int i = 0; i < 16; i += 2)
        sum += (u32)(src[i] << 8 | src[i + 1]) + (u32)(dst[i] << 8 | dst[i + 1]);
    sum += (u32)(len >> 16) + (u32)(len & 0xffff) + NEXTHDR_ICMP;
    for (size_t i = 0; i < len; i += 2)
        sum += (u32)msg[i] << 8 | (i + 1 < len ? msg[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

inline inet6_dev idev;
inline u64 ip_stats[IPSTATS_MIB_MAX];
inline atomic_t icmp_stats[ICMP6_MIB_MAX];
inline atomic_t icmp_type_stats[ICMP6MSG_MIB_MAX];
inline int icmp_sends; // icmp6_send calls made from other files
// ICMPv6 errors asked for, before their rules: sends and parameter problems.
inline int icmp_requests() { return icmp_sends + seam_icmp6_count; }

inline net_device *dev() { return fuzz_netdev::devs[0]; }

inline void add_route(const u8 *dst, int plen, u32 table_id, u8 type, u32 flags)
{
    net_namespace *net = &init_net;
    fib6_table *table = fib6_new_table(net, table_id);
    fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
    if (!table || !rt)
        abort();
    fib6_nh_config cfg{};
    cfg.fc_table = table_id;
    cfg.fc_ifindex = dev()->ifindex;
    netlink_ack_info ack{};
    if (fib6_nexthop_init(net, &rt->fib6_nh[0], &cfg, GFP_KERNEL, &ack))
        abort();
    rt->fib6_table = table;
    memcpy(rt->fib6_dst.addr, dst, 16);
    rt->fib6_dst.plen = plen;
    rt->fib6_metric = type == RTN_LOCAL ? 0 : 256;
    rt->fib6_protocol = RTPROT_KERNEL;
    rt->fib6_type = type;
    rt->fib6_flags = RTF_UP | flags;
    fib6_request_info info{};
    info.nl_net = net;
    local_bh_disable();
    spin_lock(&table->tb6_lock);
    const int err = fib6_tree_add(&table->tb6_root, rt, &info, &ack);
    spin_unlock(&table->tb6_lock);
    local_bh_enable();
    fib6_info_release(rt);
    if (err)
        abort();
}

// The neighbour table route lookups consult: entries only, nothing sent.
inline u32 nd_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd)
{
    const u8 *k = static_cast<const u8 *>(pkey);
    u32 h = (u32)(unsigned long)dev ^ hash_rnd[0];
    for (int i = 0; i < 16; i++)
        h = h * 31 + k[i];
    return h;
}
inline bool nd_key_eq(const neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, 16); }
// Entries send straight through the device, so updates can connect them.
inline constexpr neigh_output_ops nd_ops = {
    .family = 10,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};
inline int nd_constructor(neighbour *n)
{
    n->ops = &nd_ops;
    return 0;
}

inline void nd_start()
{
    nd_tbl.family = 10;
    nd_tbl.key_len = 16;
    nd_tbl.hash = nd_hash;
    nd_tbl.key_eq = nd_key_eq;
    nd_tbl.constructor = nd_constructor;
    nd_tbl.id = "ndisc_cache";
    nd_tbl.parms.tbl = &nd_tbl;
    nd_tbl.parms.reachable_time = 30 * 100;
    static constexpr int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 180224, 64, 100, 80, 100};
    memcpy(nd_tbl.parms.data, defaults, sizeof(defaults));
    nd_tbl.gc_interval = 30 * 100;
    nd_tbl.gc_thresh1 = 128;
    nd_tbl.gc_thresh2 = 512;
    nd_tbl.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
    cancel_delayed_work_sync(&nd_tbl.gc_work);
}

inline const sock_family_record inet6_record = {AF_INET6, inet6_create, nullptr};

inline void start()
{
    fuzz_fib::start();
    static bool started;
    if (started)
        return;
    started = true;
    // Routes confirm and look up their gateways' neighbour entries.
    if (!nd_tbl.nht)
        nd_start();
    // The routes here are real entries (exception clones among them), so
    // their releases must free them.
    seam_dst_real_release = true;
    // The record the address layer would make for fz0 when it comes up.
    idev.ifdev = dev();
    INIT_LIST_HEAD(&idev.addresses);
    INIT_LIST_HEAD(&idev.temp_addresses);
    refcount_set(&idev.refs, 1);
    ipv6_devconf_defaults(&idev.settings);
    idev.settings.mtu6 = 1500;
    idev.ip_stats = ip_stats;
    idev.icmp_stats = icmp_stats;
    idev.icmp_type_stats = icmp_type_stats;
    ipv6_mc_init_idev(&idev);
    dev()->ip6_ptr = &idev;
    // Start-up's order: the family's lists and raw row, the family, the
    // namespace state, ICMPv6, routes, extension headers, reassembly, UDP.
    sock_inuse_layer_init();
    inet6_protosw_lists_init();
    static udp_hash_slot slots[2 * 256];
    udp_table.hash = slots;
    udp_table.hash2 = slots + 256;
    udp_table.mask = 255;
    udp_table.log = 8;
    if (proto_register(&rawv6_prot, 1) || proto_register(&udpv6_prot, 1) || raw6_protosw_init() ||
        sock_register(&inet6_record) || register_pernet_subsys(&ipv6_net_ops) || icmpv6_subsys_init() ||
        ip6_route_subsys_init())
        abort();
    ip6_route_special_entries_init();
    if (ipv6_exthdrs_subsys_init() || ip6_frag_subsys_init() || udp6_init())
        abort();
    rtnl_lock();
    add_route(LOCAL, 128, RT_TABLE_LOCAL, RTN_LOCAL, RTF_NONEXTHOP | RTF_LOCAL);
    add_route(LINKLOCAL, 128, RT_TABLE_LOCAL, RTN_LOCAL, RTF_NONEXTHOP | RTF_LOCAL);
    add_route(LOCAL, 64, RT_TABLE_MAIN, RTN_UNICAST, 0);
    add_route(LINKLOCAL, 64, RT_TABLE_MAIN, RTN_UNICAST, 0);
    static constexpr u8 MCAST[16] = {0xff};
    add_route(MCAST, 8, RT_TABLE_LOCAL, RTN_MULTICAST, 0);
    rtnl_unlock();
    seam_icmp6_send_hook = [](u8, u8) { icmp_sends++; };
}

// A frame of the bytes on fz0, as the device layer hands it over.
inline skbuff *frame(const u8 *data, size_t size, u8 pkttype)
{
    skbuff *skb = alloc_skb(64 + (unsigned int)size, GFP_KERNEL);
    if (!skb)
        abort();
    skb_reserve(skb, 64);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    if (size)
        memcpy(skb_put(skb, (unsigned int)size), data, size);
    skb->dev = dev();
    skb->iif = dev()->ifindex;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->pkttype = pkttype;
    return skb;
}

// Hands copies of the frame to the 0x86DD handler, one alone or all as
// one list, in softirq context as the device layer does.
inline void receive(const u8 *data, size_t size, u8 pkttype, int copies)
{
    rcu_read_lock();
    local_bh_disable();
    if (copies == 1) {
        (void)ipv6_packet_type.func(frame(data, size, pkttype), dev(), &ipv6_packet_type, dev());
    } else {
        LIST_HEAD(head);
        for (int i = 0; i < copies; i++)
            list_add_tail(reinterpret_cast<list_head *>(frame(data, size, pkttype)), &head);
        ipv6_packet_type.list_func(&head, &ipv6_packet_type, dev());
        if (!list_empty(&head))
            abort();
    }
    local_bh_enable();
    rcu_read_unlock();
}

inline u64 ip_stat(int field) { return ipv6_net(&init_net)->ip_stats[field]; }
inline long icmp_stat(int field) { return atomic_read(&ipv6_net(&init_net)->icmp_stats[field]); }

// Lets deferred frees run, so that what a packet left behind is released.
inline void settle()
{
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
}

} // namespace fuzz_ipv6_rx

// Our addresses, as the address layer would answer for fz0.
int ipv6_chk_addr_and_flags(net_namespace *, const u8 *addr, const net_device *dev, bool skip_dev_check, int, u32)
{
    if (dev && !skip_dev_check && dev != fuzz_ipv6_rx::dev())
        return 0;
    return !memcmp(addr, fuzz_ipv6_rx::LOCAL, 16) || !memcmp(addr, fuzz_ipv6_rx::LINKLOCAL, 16);
}
int ipv6_chk_addr(net_namespace *net, const u8 *addr, const net_device *dev, int strict)
{
    return ipv6_chk_addr_and_flags(net, addr, dev, !strict, strict, 0);
}
int ipv6_dev_get_saddr(net_namespace *, const net_device *, const in6_addr *daddr, unsigned int, in6_addr *saddr)
{
    const bool ll = daddr && daddr->s6_addr[0] == 0xfe;
    memcpy(saddr->s6_addr, ll ? fuzz_ipv6_rx::LINKLOCAL : fuzz_ipv6_rx::LOCAL, 16);
    return 0;
}
