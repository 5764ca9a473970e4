// The forwarding-table lookup programs call to forward packets themselves:
// the route for a record's addresses, its output device and gateway, the
// MTU check, and the link-layer addresses of a usable neighbour.
#include <net/filter_fib.h>
#include <net/dev_path.h>
#include <net/fib_rules.h>
#include <net/filter_bpf.h>
#include <net/flow.h>
#include <net/if_inet6.h>
#include <net/inetdevice.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ip_fib.h>
#include <net/ipv6_stubs.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/route.h>
#include <net/xdp.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/rcupdate.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <uapi/in6.h>
#include <uapi/route_msg.h>
#include <morvu/byteorder.h>

namespace {

// Answers, for a calling program, how a packet would be forwarded: the caller fills one record
// with addresses, ports and an interface, and the same record comes back with the output
// interface, gateway, metric and link-layer addresses. The packet-buffer and XDP entry points meet
// in fib_lookup_any, which takes the RCU read lock and picks the address family. Each family
// builds a flow key, finds the route, checks the MTU and next hop, and ends in neigh_result.
// Negative returns are errors; the others are BPF_FIB_LKUP_RET codes.
constexpr u8 FAMILY_INET = 2, FAMILY_INET6 = 10;
// Keeps bits 1 to 4 of the TOS byte for the route lookup, so 0xff becomes 0x1e.
constexpr u8 TOS_ROUTE_MASK = 0x1e;
// Drops the top four bits of the flow word and keeps the other 28.
constexpr u32 FLOWINFO_MASK = 0x0fffffff;
constexpr int LOOPBACK_INDEX = 1;

// Turns a failed lookup's errno into a result code, so the program sees a forwarding answer and
// not an error. -ENETUNREACH, which a missing main table gives, takes the default.
int ipv4_error_result(int err)
{
    switch (err) {
    case -EINVAL: return BPF_FIB_LKUP_RET_BLACKHOLE;
    case -EHOSTUNREACH: return BPF_FIB_LKUP_RET_UNREACHABLE;
    case -EACCES: return BPF_FIB_LKUP_RET_PROHIBIT;
    default: return BPF_FIB_LKUP_RET_NOT_FWDED;
    }
}

// Fills the link-layer part from a neighbour in a usable state.
[[gnu::always_inline]] inline int neigh_result(bpf_fib_lookup *p, neigh_table *tbl, const void *key, net_device *dev)
{
    // No reference is taken on the neighbour, so n may be used only inside the RCU read section
    // that fib_lookup_any holds. A null table counts as no neighbour.
    neighbour *n = tbl ? __neigh_lookup_noref(tbl, key, dev) : nullptr;
    // The state can change on another CPU, hence the single marked read. On this return the record
    // already carries the output interface, metric and gateway; only the link-layer addresses are
    // left unset.
    if (!n || !(READ_ONCE(n->nud_state) & NUD_VALID))
        return BPF_FIB_LKUP_RET_NO_NEIGH;
    // By halfwords where the ends allow: the plain copies go byte by byte.
    mem_copy_aligned(p->dmac, n->ha, 6);
    mem_copy_aligned(p->smac, dev->dev_addr, 6);
    return BPF_FIB_LKUP_RET_SUCCESS;
}

// Must run under the RCU read lock: the device, route and neighbour are all used without
// references.
int fib4_lookup(net_namespace *net, bpf_fib_lookup *p, u32 flags, bool check_mtu)
{
    net_device *dev = dev_get_by_index_rcu(net, (int)p->ifindex);
    if (!dev)
        return -ENODEV;
    const in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev || !in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING))
        return BPF_FIB_LKUP_RET_FWD_DISABLED;

    // Field by field: zeroing the whole key first is a memset call.
    ipv4_flow_key fl4;
    // With the output flag the given interface is the one to leave by, and the lookup runs as for
    // locally made traffic, entering from loopback. Without it the interface is where the packet
    // came in.
    if (flags & BPF_FIB_LOOKUP_OUTPUT) {
        fl4.flowi4_iif = LOOPBACK_INDEX;
        fl4.flowi4_oif = (int)p->ifindex;
    } else {
        fl4.flowi4_iif = (int)p->ifindex;
        fl4.flowi4_oif = 0;
    }
    // The key starts uninitialised, so fields with no value for this lookup still need their zero
    // stored.
    fl4.flowi4_mark = 0;
    fl4.flowi4_tos = p->tos & TOS_ROUTE_MASK;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = p->l4_protocol;
    fl4.flowi4_flags = 0;
    fl4.flowi4_secid = 0;
    fl4.flowi4_uid = 0;
    fl4.flowi4_multipath_hash = 0;
    fl4.flowi4_tun_key = 0;
    fl4.daddr = p->ipv4_dst;
    fl4.saddr = p->ipv4_src;
    fl4.uli.ports.sport = p->sport;
    fl4.uli.ports.dport = p->dport;

    fib_result res = {};
    int err;
    // The direct flag asks the main table alone and passes over the policy rules, which
    // fib_route_lookup applies.
    if (flags & BPF_FIB_LOOKUP_DIRECT) {
        fib_table *tb = fib_table_by_id(net, RT_TABLE_MAIN);
        err = tb ? fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF) : -ENETUNREACH;
    } else {
        err = fib_route_lookup(net, &fl4, &res, 0);
    }
    if (err)
        return ipv4_error_result(err);
    if (res.type != RTN_UNICAST)
        return BPF_FIB_LKUP_RET_NOT_FWDED;
    // Choosing among several paths can change the next hop in res, so it comes before the MTU and
    // the next hop are read.
    if (fib_info_num_path(res.fi) > 1)
        fib_route_select_path(net, &res, &fl4, nullptr);
    if (check_mtu) {
        const u32 mtu = ip_fib_result_mtu(&res, p->ipv4_dst);
        // The record's length is replaced by the limit: 1600 against an MTU of 1500 returns
        // FRAG_NEEDED with tot_len 1500. The interface and destination are still the caller's at
        // that point. A length of 0 passes any MTU.
        if (p->tot_len > mtu) {
            p->tot_len = (u16)mtu;
            return BPF_FIB_LKUP_RET_FRAG_NEEDED;
        }
    }
    fib_nh_common *nhc = res.nhc;
    // The record has no room to describe an encapsulation, so such routes are refused before its
    // output fields are written.
    if (nhc->nhc_lwtstate)
        return BPF_FIB_LKUP_RET_UNSUPP_LWT;
    dev = nhc->nhc_dev;
    p->rt_metric = res.fi->fib_priority;
    p->ifindex = (u32)dev->ifindex;
    // One neighbour step for every case, so that it goes in line.
    neigh_table *tbl = &arp_tbl;
    // The key points into the record, so storing an IPv4 gateway over ipv4_dst also changes which
    // neighbour is looked up. Without a gateway the destination itself is the neighbour.
    const void *key = &p->ipv4_dst;
    if (nhc->nhc_gw_family == FAMILY_INET) {
        p->ipv4_dst = nhc->nhc_gw.ipv4;
    } else if (nhc->nhc_gw_family == FAMILY_INET6) {
        // An IPv4 route through an IPv6 gateway: the record says so.
        p->family = FAMILY_INET6;
        ipv6_addr_copy(p->ipv6_dst, nhc->nhc_gw.ipv6);
        tbl = ipv6_stub->nd_tbl;
        key = p->ipv6_dst;
    }
    return neigh_result(p, tbl, key, dev);
}

// IPv6 reports refusals through the type of the matched route, where IPv4 uses the errno of the
// lookup.
int fib6_error_result(u8 type)
{
    switch (type) {
    case RTN_BLACKHOLE: return BPF_FIB_LKUP_RET_BLACKHOLE;
    case RTN_UNREACHABLE: return BPF_FIB_LKUP_RET_UNREACHABLE;
    case RTN_PROHIBIT: return BPF_FIB_LKUP_RET_PROHIBIT;
    default: return BPF_FIB_LKUP_RET_NOT_FWDED;
    }
}

int fib6_lookup_rec(net_namespace *net, bpf_fib_lookup *p, u32 flags, bool check_mtu)
{
    const ipv6_stub_ops *stub = ipv6_stub;
    // IPv6 is reached through a table of function pointers. These three are required; path
    // selection and MTU are optional and tested where they are used.
    if (!stub || !stub->fib6_lookup || !stub->fib6_table_lookup || !stub->fib6_get_table)
        return -EAFNOSUPPORT;
    net_device *dev = dev_get_by_index_rcu(net, (int)p->ifindex);
    if (!dev)
        return -ENODEV;
    const inet6_dev *idev = __in6_dev_get(dev);
    if (!idev || !idev->settings.forwarding)
        return BPF_FIB_LKUP_RET_FWD_DISABLED;

    // Field by field, as for IPv4: zeroing the whole key first is a
    // memset call.
    ipv6_flow_key fl6;
    // The lookups take the interface as a separate argument, which is the given ifindex in both
    // directions, even when flowi6_oif is 0.
    int oif;
    if (flags & BPF_FIB_LOOKUP_OUTPUT) {
        fl6.flowi6_iif = LOOPBACK_INDEX;
        oif = fl6.flowi6_oif = (int)p->ifindex;
    } else {
        oif = fl6.flowi6_iif = (int)p->ifindex;
        fl6.flowi6_oif = 0;
    }
    fl6.flowi6_mark = 0;
    fl6.flowi6_tos = 0;
    fl6.flowi6_scope = RT_SCOPE_UNIVERSE;
    fl6.flowi6_proto = p->l4_protocol;
    fl6.flowi6_flags = 0;
    fl6.flowi6_secid = 0;
    fl6.flowi6_uid = 0;
    fl6.flowi6_tun_key = 0;
    fl6.flowi6_multipath_hash_common = 0;
    ipv6_addr_copy(fl6.daddr, p->ipv6_dst);
    ipv6_addr_copy(fl6.saddr, p->ipv6_src);
    // The mask is put into network order to match flowinfo, which stays in that order.
    fl6.flowlabel = p->flowinfo & cpu_to_be32(FLOWINFO_MASK);
    fl6.uli.ports.sport = p->sport;
    fl6.uli.ports.dport = p->dport;
    fl6.mp_hash = 0;
    static_assert(sizeof(ipv6_flow_key) == 80, "a new field of the key is set above");

    fib6_result res = {};
    int err;
    if (flags & BPF_FIB_LOOKUP_DIRECT) {
        fib6_table *tb = stub->fib6_get_table(net, RT_TABLE_MAIN);
        err = tb ? stub->fib6_table_lookup(net, tb, oif, &fl6, &res, 0) : -ENETUNREACH;
    } else {
        err = stub->fib6_lookup(net, oif, &fl6, &res, 0);
    }
    // All lookup failures give the same code here; the reasons for a refusal are told apart by the
    // reject test that follows.
    if (err || !res.f6i || !res.nh)
        return BPF_FIB_LKUP_RET_NOT_FWDED;
    if (res.fib6_flags & RTF_REJECT)
        return fib6_error_result(res.fib6_type);
    if (res.fib6_type != RTN_UNICAST)
        return BPF_FIB_LKUP_RET_NOT_FWDED;
    // As for IPv4, this precedes the MTU and next-hop reads because it can change res.
    if (res.f6i->fib6_nsiblings && stub->fib6_select_path)
        stub->fib6_select_path(net, &res, &fl6, oif, false, nullptr, 0);
    if (check_mtu && stub->ip6_mtu_from_fib6) {
        const u32 mtu = stub->ip6_mtu_from_fib6(&res, reinterpret_cast<const in6_addr *>(fl6.daddr),
                                                reinterpret_cast<const in6_addr *>(fl6.saddr));
        if (p->tot_len > mtu) {
            p->tot_len = (u16)mtu;
            return BPF_FIB_LKUP_RET_FRAG_NEEDED;
        }
    }
    fib_nh_common *nhc = &res.nh->nh_common;
    if (nhc->nhc_lwtstate)
        return BPF_FIB_LKUP_RET_UNSUPP_LWT;
    dev = nhc->nhc_dev;
    p->rt_metric = res.f6i->fib6_metric;
    p->ifindex = (u32)dev->ifindex;
    // A gateway replaces the destination in the record, which is then the neighbour key; an
    // on-link route keeps the destination.
    if (nhc->nhc_gw_family)
        ipv6_addr_copy(p->ipv6_dst, nhc->nhc_gw.ipv6);
    return neigh_result(p, stub->nd_tbl, p->ipv6_dst, dev);
}

long fib_lookup_any(net_namespace *net, bpf_fib_lookup *p, u32 plen, u64 flags, bool check_mtu)
{
    // A longer record is accepted, a shorter one is not. Unknown flags are refused over all 64
    // bits, so the later cut to 32 bits loses nothing.
    if (plen < sizeof(bpf_fib_lookup) || flags & ~(u64)(BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_OUTPUT))
        return -EINVAL;
    // One read section spans route, device and neighbour, since the family lookups hand these on
    // without references.
    rcu_read_lock();
    long ret;
    if (p->family == FAMILY_INET)
        ret = fib4_lookup(net, p, (u32)flags, check_mtu);
    else if (p->family == FAMILY_INET6)
        ret = fib6_lookup_rec(net, p, (u32)flags, check_mtu);
    else
        ret = -EAFNOSUPPORT;
    rcu_read_unlock();
    return ret;
}

} // namespace

long bpf_skb_fib_lookup(skbuff *skb, bpf_fib_lookup *params, u32 plen, u64 flags)
{
    if (!skb->dev)
        return -ENODEV;
    // The MTU is the program's question only when it gave a length.
    const bool check_mtu = params->tot_len != 0;
    long ret = fib_lookup_any(dev_net(skb->dev), params, plen, flags, check_mtu);
    // With no length given, the packet itself is measured against the output device, whose index
    // the lookup has just written to params. The earlier read section has ended, so the device is
    // looked up anew and may be gone.
    if (ret == BPF_FIB_LKUP_RET_SUCCESS && !check_mtu) {
        rcu_read_lock();
        net_device *out = dev_get_by_index_rcu(dev_net(skb->dev), (int)params->ifindex);
        if (out && !is_skb_forwardable(out, skb))
            ret = BPF_FIB_LKUP_RET_FRAG_NEEDED;
        rcu_read_unlock();
    }
    return ret;
}

long bpf_xdp_fib_lookup(const xdp_buffer *xdp, bpf_fib_lookup *params, u32 plen, u64 flags)
{
    // The check is always on here; a program that leaves tot_len at 0 still passes it.
    return fib_lookup_any(dev_net(xdp->rxq->dev), params, plen, flags, true);
}

namespace {

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }

u64 skb_fib_fn(u64 c, u64 params, u64 plen, u64 flags, u64)
{
    return (u64)bpf_skb_fib_lookup(ptr<skbuff>(c), ptr<bpf_fib_lookup>(params), (u32)plen, flags);
}
u64 xdp_fib_fn(u64 c, u64 params, u64 plen, u64 flags, u64)
{
    return (u64)bpf_xdp_fib_lookup(ptr<const xdp_buffer>(c), ptr<bpf_fib_lookup>(params), (u32)plen, flags);
}

constexpr bpf_helper_proto fib_proto(u64 (*fn)(u64, u64, u64, u64, u64))
{
    // The memory argument is paired with the size argument after it, which bounds it. pkt_access
    // lets the record lie in packet data.
    return bpf_helper_proto{
        .func = fn,
        .pkt_access = 1,
        .ret_type = HR_INT,
        .arg_type = {HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_NONE},
        .arg_btf_id = {},
        .ret_btf_id = nullptr,
        .allowed = nullptr,
    };
}

} // namespace

constinit const bpf_helper_proto bpf_skb_fib_lookup_proto = fib_proto(skb_fib_fn);
constinit const bpf_helper_proto bpf_xdp_fib_lookup_proto = fib_proto(xdp_fib_fn);
