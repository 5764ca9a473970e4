// Shared route attributes: one counted fib_info per distinct set of
// protocol, scope, priority, source, metrics and next hops, kept in a
// sharing hash, a preferred-source hash and a next-hop device hash.
#include <net/ip_fib.h>
#include <net/lwtunnel.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <net/tcp_cong.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/gfp.h>
#include <morvu/hardirq.h>
#include <morvu/kernel.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <net/l3mdev.h>
#include <net/neighbour.h>
#include <net/nexthop.h>
#include <net/ip.h>
#include <net/route.h>
#include <morvu/netdevice.h>
#include <net/arp.h>

namespace {

constexpr u32 GOLDEN_RATIO_32 = 0x61C88647u;
constexpr unsigned int DEVINDEX_HASHBITS = 8;
constexpr unsigned int DEVINDEX_HASHSIZE = 1u << DEVINDEX_HASHBITS;

DEFINE_SPINLOCK(fib_info_lock);
hlist_head *fib_info_hash;
hlist_head *fib_info_laddrhash;
unsigned int fib_info_hash_size;
unsigned int fib_info_cnt;
hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];

// Softirq-side readers never change the hashes; writers keep them out.
class [[nodiscard]] fib_info_lock_guard {
public:
    fib_info_lock_guard()
    {
        local_bh_disable();
        spin_lock(&fib_info_lock);
    }
    ~fib_info_lock_guard()
    {
        spin_unlock(&fib_info_lock);
        local_bh_enable();
    }
    fib_info_lock_guard(const fib_info_lock_guard &) = delete;
    fib_info_lock_guard &operator=(const fib_info_lock_guard &) = delete;
};

inline unsigned int fib_devindex_hashfn(unsigned int val)
{
    return (val * GOLDEN_RATIO_32) >> (32 - DEVINDEX_HASHBITS);
}

hlist_head *fib_info_devhash_bucket(const net_device *dev)
{
    const u32 val = (u32)dev->ifindex ^ dev->nd_net->hash_mix;
    return &fib_info_devhash[fib_devindex_hashfn(val)];
}

inline unsigned int fib_info_hashfn_result(unsigned int val)
{
    return (val ^ (val >> 7) ^ (val >> 12)) & (fib_info_hash_size - 1);
}

unsigned int fib_info_hashfn(const fib_info *fi)
{
    unsigned int val = (unsigned int)fi->fib_nhs;
    val ^= ((unsigned int)fi->fib_protocol << 8) | fi->fib_scope;
    val ^= fi->fib_prefsrc;
    val ^= fi->fib_priority;
    if (fi->nh) {
        val ^= fib_devindex_hashfn(fi->nh->id);
    } else {
        for (int i = 0; i < fi->fib_nhs; i++)
            val ^= fib_devindex_hashfn((unsigned int)fi->fib_nh[i].nh_common.nhc_oif);
    }
    return fib_info_hashfn_result(val);
}

unsigned int fib_laddr_hashfn(__be32 val)
{
    const u32 mask = fib_info_hash_size - 1;
    return (val ^ (val >> 7) ^ (val >> 14)) & mask;
}

hlist_head *fib_info_hash_alloc(size_t bytes) { return static_cast<hlist_head *>(kvzalloc(bytes, GFP_KERNEL)); }

void fib_info_hash_move(hlist_head *new_info_hash, hlist_head *new_laddrhash, unsigned int new_size)
{
    hlist_head *old_info_hash = fib_info_hash;
    hlist_head *old_laddrhash = fib_info_laddrhash;
    const unsigned int old_size = fib_info_hash_size;
    {
        fib_info_lock_guard g;
        fib_info_hash_size = new_size;
        for (unsigned int i = 0; i < old_size; i++) {
            hlist_node *pos, *n;
            hlist_for_each_safe(pos, n, &old_info_hash[i]) {
                fib_info *fi = hlist_entry(pos, fib_info, fib_hash);
                hlist_del(&fi->fib_hash);
                hlist_add_head(&fi->fib_hash, &new_info_hash[fib_info_hashfn(fi)]);
            }
        }
        for (unsigned int i = 0; i < old_size; i++) {
            hlist_node *pos, *n;
            hlist_for_each_safe(pos, n, &old_laddrhash[i]) {
                fib_info *fi = hlist_entry(pos, fib_info, fib_lhash);
                hlist_del(&fi->fib_lhash);
                hlist_add_head(&fi->fib_lhash, &new_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
            }
        }
        fib_info_hash = new_info_hash;
        fib_info_laddrhash = new_laddrhash;
    }
    synchronize_rcu();
    kvfree(old_info_hash);
    kvfree(old_laddrhash);
}

void fib_info_free_rcu(rcu_callback_node *head)
{
    fib_info *fi = container_of(head, fib_info, rcu);
    if (fi->nh)
        nexthop_put(fi->nh);
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh_ipv4 *nh = &fi->fib_nh[i];
        if (nh->nh_tclassid)
            fib_net(fi->fib_net)->fib_num_tclassid_users--;
        fib_nh_common_release(&nh->nh_common);
    }
    if (fi->fib_metrics != dst_default_metrics.metrics) {
        auto *m = container_of(reinterpret_cast<u32(*)[FIB_METRICS_MAX]>(fi->fib_metrics), fib_metrics_block,
                               metrics);
        if (refcount_dec_and_test(&m->refcnt))
            kfree(m);
    }
    kfree(fi);
}

bool nh_comp(const fib_info *fi, const fib_info *ofi)
{
    if (fi->nh || ofi->nh)
        return fi->nh == ofi->nh;
    if (fi->fib_nhs != ofi->fib_nhs)
        return false;
    for (int i = 0; i < fi->fib_nhs; i++) {
        const fib_nh_ipv4 *nh = &fi->fib_nh[i], *onh = &ofi->fib_nh[i];
        const fib_nh_common *c = &nh->nh_common, *oc = &onh->nh_common;
        if (c->nhc_oif != oc->nhc_oif || c->nhc_gw_family != oc->nhc_gw_family || c->nhc_scope != oc->nhc_scope ||
            c->nhc_weight != oc->nhc_weight || nh->nh_tclassid != onh->nh_tclassid ||
            c->nhc_lwtstate != oc->nhc_lwtstate || ((c->nhc_flags ^ oc->nhc_flags) & ~RTNH_COMPARE_MASK) != 0)
            return false;
        if (c->nhc_gw_family == AF_INET && c->nhc_gw.ipv4 != oc->nhc_gw.ipv4)
            return false;
        if (c->nhc_gw_family == AF_INET6 && memcmp(c->nhc_gw.ipv6, oc->nhc_gw.ipv6, 16))
            return false;
    }
    return true;
}

fib_info *fib_info_find_shared(const fib_info *nfi)
{
    const unsigned int hash = fib_info_hashfn(nfi);
    fib_info *fi;
    hlist_for_each_entry(fi, &fib_info_hash[hash], fib_hash) {
        if (!net_eq(fi->fib_net, nfi->fib_net))
            continue;
        if (fi->fib_nhs != nfi->fib_nhs)
            continue;
        if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
            nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
            nfi->fib_type == fi->fib_type && nfi->fib_tb_id == fi->fib_tb_id &&
            memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(u32) * FIB_METRICS_MAX) == 0 &&
            ((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK) == 0 && nh_comp(fi, nfi))
            return fi;
    }
    return nullptr;
}

int fib_count_nexthops(const route_nexthop_entry *rtnh, int remaining, netlink_ack_info *extack)
{
    int nhs = 0;
    while (remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) && rtnh->rtnh_len <= remaining) {
        nhs++;
        const int step = RTNH_ALIGN(rtnh->rtnh_len);
        remaining -= step;
        rtnh = reinterpret_cast<const route_nexthop_entry *>(reinterpret_cast<const u8 *>(rtnh) + step);
    }
    if (remaining > 0) {
        extack->msg = "Invalid nexthop configuration - extra data after nexthops";
        nhs = 0;
    }
    return nhs;
}

inline const netlink_attribute *rtnh_attrs(const route_nexthop_entry *rtnh)
{
    return reinterpret_cast<const netlink_attribute *>(reinterpret_cast<const u8 *>(rtnh) + sizeof(*rtnh));
}
inline int rtnh_attrlen(const route_nexthop_entry *rtnh) { return rtnh->rtnh_len - (int)sizeof(*rtnh); }

int fib_gw_from_attr(__be32 *gw, const netlink_attribute *nla, netlink_ack_info *extack)
{
    if (nla_len(nla) < 4) {
        extack->msg = "Invalid IPv4 address in RTA_GATEWAY";
        return -EINVAL;
    }
    *gw = nla_get_u32(nla);
    return 0;
}

} // namespace

int fib_nh_ipv4_init(net_namespace *net, fib_nh_ipv4 *nh, fib_route_config *cfg, int nh_weight,
                     netlink_ack_info *extack)
{
    nh->nh_common.nhc_family = AF_INET;
    const int err = fib_nh_common_init(net, &nh->nh_common, cfg->fc_encap, cfg->fc_encap_type, cfg, GFP_KERNEL, extack);
    if (err)
        return err;
    nh->nh_common.nhc_oif = cfg->fc_oif;
    nh->nh_common.nhc_gw_family = cfg->fc_gw_family;
    if (cfg->fc_gw_family == AF_INET)
        nh->nh_common.nhc_gw.ipv4 = cfg->fc_gw4;
    else if (cfg->fc_gw_family == AF_INET6)
        memcpy(nh->nh_common.nhc_gw.ipv6, cfg->fc_gw6, 16);
    nh->nh_common.nhc_flags = (u8)cfg->fc_flags;
    nh->nh_tclassid = cfg->fc_flow;
    if (nh->nh_tclassid)
        fib_net(net)->fib_num_tclassid_users++;
    nh->nh_common.nhc_weight = nh_weight;
    return 0;
}

void fib_nh_ipv4_release(fib_nh_ipv4 *nh)
{
    if (nh->nh_tclassid && nh->nh_common.nhc_dev)
        fib_net(dev_net(nh->nh_common.nhc_dev))->fib_num_tclassid_users--;
    fib_nh_common_release(&nh->nh_common);
}

namespace {

int fib_nexthops_from_multipath(net_namespace *net, fib_info *fi, fib_route_config *cfg, netlink_ack_info *extack)
{
    const route_nexthop_entry *rtnh = cfg->fc_mp;
    int remaining = cfg->fc_mp_len;
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh_ipv4 *nh = &fi->fib_nh[i];
        if (remaining < (int)sizeof(*rtnh) || rtnh->rtnh_len < sizeof(*rtnh) || rtnh->rtnh_len > remaining) {
            extack->msg = "Invalid nexthop configuration - extra data after nexthop";
            return -EINVAL;
        }
        if (rtnh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
            extack->msg = "Invalid flags for nexthop - can not contain DEAD or LINKDOWN";
            return -EINVAL;
        }
        fib_route_config fib_cfg{};
        fib_cfg.fc_flags = (cfg->fc_flags & ~0xFFu) | rtnh->rtnh_flags;
        fib_cfg.fc_oif = rtnh->rtnh_ifindex;
        const int attrlen = rtnh_attrlen(rtnh);
        if (attrlen > 0) {
            const netlink_attribute *attrs = rtnh_attrs(rtnh);
            const netlink_attribute *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
            const netlink_attribute *nlav = nla_find(attrs, attrlen, RTA_VIA);
            if (nla && nlav) {
                extack->msg = "Nexthop configuration can not contain both GATEWAY and VIA";
                return -EINVAL;
            }
            if (nla) {
                int err = fib_gw_from_attr(&fib_cfg.fc_gw4, nla, extack);
                if (err)
                    return err;
                if (fib_cfg.fc_gw4)
                    fib_cfg.fc_gw_family = AF_INET;
            } else if (nlav) {
                int err = fib_route_via_parse(nlav, &fib_cfg, extack);
                if (err)
                    return err;
            }
            nla = nla_find(attrs, attrlen, RTA_FLOW);
            if (nla) {
                if (nla_len(nla) < 4) {
                    extack->msg = "Invalid RTA_FLOW";
                    return -EINVAL;
                }
                fib_cfg.fc_flow = nla_get_u32(nla);
            }
            fib_cfg.fc_encap = nla_find(attrs, attrlen, RTA_ENCAP);
            nla = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
            if (nla && nla_len(nla) >= 2)
                fib_cfg.fc_encap_type = nla_get_u16(nla);
        }
        int err = fib_nh_ipv4_init(net, nh, &fib_cfg, rtnh->rtnh_hops + 1, extack);
        if (err)
            return err;
        const int step = RTNH_ALIGN(rtnh->rtnh_len);
        remaining -= step;
        rtnh = reinterpret_cast<const route_nexthop_entry *>(reinterpret_cast<const u8 *>(rtnh) + step);
    }
    const fib_nh_common *first = &fi->fib_nh[0].nh_common;
    if (cfg->fc_oif && first->nhc_oif != cfg->fc_oif) {
        extack->msg = "Nexthop device index does not match RTA_OIF";
        return -EINVAL;
    }
    if (cfg->fc_gw_family) {
        if (cfg->fc_gw_family != first->nhc_gw_family ||
            (cfg->fc_gw_family == AF_INET && first->nhc_gw.ipv4 != cfg->fc_gw4) ||
            (cfg->fc_gw_family == AF_INET6 && memcmp(first->nhc_gw.ipv6, cfg->fc_gw6, 16))) {
            extack->msg = "Nexthop gateway does not match RTA_GATEWAY or RTA_VIA";
            return -EINVAL;
        }
    }
    if (cfg->fc_flow && fi->fib_nh[0].nh_tclassid != cfg->fc_flow) {
        extack->msg = "Nexthop class id does not match RTA_FLOW";
        return -EINVAL;
    }
    return 0;
}

// Takes the next hop's device with a reference and marks a link without
// carrier.
void fib_nh_take_dev(fib_nh_common *nhc, net_device *dev)
{
    nhc->nhc_dev = dev;
    dev_hold(dev);
    nhc->nhc_oif = dev->ifindex;
    if (!netif_carrier_ok(dev))
        nhc->nhc_flags |= RTNH_F_LINKDOWN;
}

} // namespace

int fib_nh_ipv4_validate(net_namespace *net, fib_nh_ipv4 *nh, u32 table, u8 scope, netlink_ack_info *extack)
{
    fib_nh_common *nhc = &nh->nh_common;
    if (nhc->nhc_gw_family == AF_INET) {
        if (nhc->nhc_flags & RTNH_F_ONLINK) {
            if (scope >= RT_SCOPE_LINK) {
                extack->msg = "Nexthop has invalid scope";
                return -EINVAL;
            }
            net_device *dev = __dev_get_by_index(net, nhc->nhc_oif);
            if (!dev) {
                extack->msg = "Nexthop device required for onlink";
                return -ENODEV;
            }
            if (!(dev->flags & IFF_UP)) {
                extack->msg = "Nexthop device is not up";
                return -ENETDOWN;
            }
            if (inet_addr_type_dev_table(net, dev, nhc->nhc_gw.ipv4) != RTN_UNICAST) {
                extack->msg = "Nexthop has invalid gateway";
                return -EINVAL;
            }
            fib_nh_take_dev(nhc, dev);
            nhc->nhc_scope = RT_SCOPE_LINK;
            return 0;
        }
        ipv4_flow_key fl4{};
        fl4.daddr = nhc->nhc_gw.ipv4;
        fl4.flowi4_scope = (u8)max((int)scope + 1, (int)RT_SCOPE_LINK);
        fl4.flowi4_oif = nhc->nhc_oif;
        fl4.flowi4_iif = 1;
        fib_result res{};
        int err = -ENETUNREACH;
        if (table && table != RT_TABLE_MAIN) {
            fib_table *tbl = fib_table_by_id(net, table);
            if (tbl)
                err = fib_table_lookup(tbl, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF);
        }
        if (err)
            err = fib_route_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE);
        if (err) {
            extack->msg = "Nexthop has invalid gateway";
            return err;
        }
        if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
            extack->msg = "Nexthop has invalid gateway";
            return -EINVAL;
        }
        nhc->nhc_scope = res.scope;
        nhc->nhc_oif = res.nhc->nhc_oif;
        net_device *dev = res.nhc->nhc_dev;
        if (!dev) {
            extack->msg = "No egress device for nexthop gateway";
            return -EINVAL;
        }
        fib_nh_take_dev(nhc, dev);
        if (!(dev->flags & IFF_UP))
            return -ENETDOWN;
        return 0;
    }
    if (nhc->nhc_gw_family == AF_INET6)
        return fib_nh_check_ipv6_gateway(net, nhc, table, extack);
    if (nhc->nhc_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
        extack->msg = "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set";
        return -EINVAL;
    }
    in_device *in_dev = inetdev_by_index(net, nhc->nhc_oif);
    if (!in_dev)
        return -ENODEV;
    if (!(in_dev->dev->flags & IFF_UP)) {
        extack->msg = "Device for nexthop is not up";
        return -ENETDOWN;
    }
    fib_nh_take_dev(nhc, in_dev->dev);
    nhc->nhc_scope = RT_SCOPE_LINK;
    return 0;
}

namespace {

// A record already using the object with the same attributes (no metrics).
fib_info *fib_info_find_nh_shared(const fib_route_config *cfg)
{
    if (!fib_info_hash_size)
        return nullptr;
    unsigned int val = ((unsigned int)cfg->fc_protocol << 8) | cfg->fc_scope;
    val ^= cfg->fc_prefsrc;
    val ^= cfg->fc_priority;
    val ^= fib_devindex_hashfn(cfg->fc_nh_id);
    fib_info *fi;
    hlist_for_each_entry(fi, &fib_info_hash[fib_info_hashfn_result(val)], fib_hash) {
        if (!net_eq(fi->fib_net, cfg->fc_nlinfo.nl_net))
            continue;
        if (!fi->nh || fi->nh->id != cfg->fc_nh_id)
            continue;
        if (cfg->fc_protocol == fi->fib_protocol && cfg->fc_scope == fi->fib_scope &&
            cfg->fc_prefsrc == fi->fib_prefsrc && cfg->fc_priority == fi->fib_priority &&
            cfg->fc_type == fi->fib_type && cfg->fc_table == fi->fib_tb_id &&
            ((cfg->fc_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK) == 0)
            return fi;
    }
    return nullptr;
}

bool fib_valid_prefsrc(fib_route_config *cfg, __be32 fib_prefsrc)
{
    net_namespace *net = cfg->fc_nlinfo.nl_net;
    if (cfg->fc_type == RTN_LOCAL && cfg->fc_dst && cfg->fc_dst == fib_prefsrc)
        return true;
    u32 tb_id = cfg->fc_table;
    if (tb_id == RT_TABLE_MAIN)
        tb_id = RT_TABLE_LOCAL;
    if (inet_addr_type_table(net, fib_prefsrc, tb_id) == RTN_LOCAL)
        return true;
    return tb_id != RT_TABLE_LOCAL && inet_addr_type_table(net, fib_prefsrc, RT_TABLE_LOCAL) == RTN_LOCAL;
}

void fib_info_unhash(fib_info *fi)
{
    hlist_del(&fi->fib_hash);
    if (fi->fib_prefsrc)
        hlist_del(&fi->fib_lhash);
    if (fi->nh)
        list_del(&fi->nh_list);
    for (int i = 0; i < fi->fib_nhs; i++) {
        if (fi->fib_nh[i].nh_common.nhc_dev)
            hlist_del(&fi->fib_nh[i].nh_hash);
    }
    fib_info_cnt--;
}

// Grows both hashes once they are full; a failed allocation keeps them.
void fib_info_hash_grow()
{
    if (fib_info_cnt < fib_info_hash_size)
        return;
    const unsigned int new_size = fib_info_hash_size ? fib_info_hash_size * 2 : 16;
    const size_t bytes = new_size * sizeof(hlist_head);
    hlist_head *new_info_hash = fib_info_hash_alloc(bytes);
    hlist_head *new_laddrhash = fib_info_hash_alloc(bytes);
    if (!new_info_hash || !new_laddrhash) {
        kvfree(new_info_hash);
        kvfree(new_laddrhash);
        return;
    }
    fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
}

} // namespace

int fib_nh_common_init(net_namespace *net, fib_nh_common *nhc, const void *encap, u16 encap_type, void *cfg,
                       gfp_t, netlink_ack_info *extack)
{
    nhc->nhc_pcpu_rth_output = nullptr;
    if (encap) {
        if (!encap_type) {
            extack->msg = "LWT encap type not specified";
            return -EINVAL;
        }
        lwtunnel_state *lws = nullptr;
        const int err = lwtunnel_build_state(net, encap_type,
                                             const_cast<netlink_attribute *>(static_cast<const netlink_attribute *>(encap)),
                                             AF_INET, cfg, &lws, extack);
        if (err)
            return err;
        nhc->nhc_lwtstate = lwtstate_get(lws);
    }
    return 0;
}

// A route the next hop cached goes with it; holders of their own reference
// see it dead at their next check.
static void fib_nhc_cached_route_free(ipv4_route **slot)
{
    ipv4_route *rt = *slot;
    *slot = nullptr;
    if (!rt)
        return;
    dst_dev_put(&rt->dst);
    dst_release_immediate(&rt->dst);
}

void fib_nh_common_release(fib_nh_common *nhc)
{
    fib_nhc_cached_route_free(&nhc->nhc_pcpu_rth_output);
    fib_nhc_cached_route_free(&nhc->nhc_rth_input);
    fib_nh_exceptions_free(nhc);
    lwtstate_put(nhc->nhc_lwtstate);
    dev_put(nhc->nhc_dev);
    nhc->nhc_dev = nullptr;
    nhc->nhc_lwtstate = nullptr;
    nhc->nhc_pcpu_rth_output = nullptr;
    nhc->nhc_rth_input = nullptr;
    nhc->nhc_exceptions = nullptr;
}

int fib_route_via_parse(const netlink_attribute *nla, fib_route_config *cfg, netlink_ack_info *extack)
{
    const int alen = nla_len(nla) - 2;
    if (nla_len(nla) < 2) {
        extack->msg = "Invalid attribute length for RTA_VIA";
        return -EINVAL;
    }
    const u8 *p = static_cast<const u8 *>(nla_data(nla));
    const u16 family = get_unaligned<u16>(p);
    switch (family) {
    case AF_INET:
        if (alen != 4) {
            extack->msg = "Invalid IPv4 address in RTA_VIA";
            return -EINVAL;
        }
        cfg->fc_gw_family = AF_INET;
        cfg->fc_gw4 = get_unaligned<u32>(p + 2);
        return 0;
    case AF_INET6:
        if (alen != 16) {
            extack->msg = "Invalid IPv6 address in RTA_VIA";
            return -EINVAL;
        }
        cfg->fc_gw_family = AF_INET6;
        memcpy(cfg->fc_gw6, p + 2, 16);
        return 0;
    default:
        extack->msg = "Unsupported address family in RTA_VIA";
        return -EINVAL;
    }
}

// No IPv6 route layer is built: an IPv6 gateway has no route to check.
int fib_nh_check_ipv6_gateway(net_namespace *, fib_nh_common *, u32, netlink_ack_info *) { return -EAFNOSUPPORT; }

void fib_info_put(fib_info *fi)
{
    if (refcount_dec_and_test(&fi->fib_clntref))
        free_fib_info(fi);
}

void free_fib_info(fib_info *fi)
{
    if (!fi->fib_dead) {
        pr_warn("Freeing alive fib_info %p\n", fi);
        return;
    }
    call_rcu(&fi->rcu, fib_info_free_rcu);
}

void fib_info_tree_put(fib_info *fi)
{
    if (!fi)
        return;
    bool last;
    {
        fib_info_lock_guard g;
        last = --fi->fib_treeref == 0;
        if (last) {
            fib_info_unhash(fi);
            fi->fib_dead = 1;
        }
    }
    if (last)
        fib_info_put(fi);
}

void fib_info_weights_rebalance(fib_info *fi)
{
    if (fi->fib_nhs < 2)
        return;
    int total = 0;
    for (int i = 0; i < fi->fib_nhs; i++) {
        const fib_nh_common *nhc = &fi->fib_nh[i].nh_common;
        if (nhc->nhc_flags & RTNH_F_DEAD)
            continue;
        if (nhc->nhc_dev && ip_ignore_linkdown(nhc->nhc_dev) && (nhc->nhc_flags & RTNH_F_LINKDOWN))
            continue;
        total += nhc->nhc_weight;
    }
    int w = 0;
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh_common *nhc = &fi->fib_nh[i].nh_common;
        int upper_bound;
        if ((nhc->nhc_flags & RTNH_F_DEAD) ||
            (nhc->nhc_dev && ip_ignore_linkdown(nhc->nhc_dev) && (nhc->nhc_flags & RTNH_F_LINKDOWN))) {
            upper_bound = -1;
        } else {
            w += nhc->nhc_weight;
            // The nearest integer, halves up.
            upper_bound = (int)(((((u64)w) << 31) + (u64)(total / 2)) / (u64)total - 1);
        }
        atomic_set(&nhc->nhc_upper_bound, upper_bound);
    }
}

__be32 fib_nh_saddr_update(net_namespace *net, fib_nh_ipv4 *nh, unsigned char scope)
{
    const __be32 saddr = inet_select_addr(nh->nh_common.nhc_dev, nh->nh_common.nhc_gw.ipv4, scope);
    nh->nh_saddr = saddr;
    nh->nh_saddr_genid = atomic_read(&fib_net(net)->dev_addr_genid);
    return saddr;
}

__be32 fib_nexthop_saddr_refresh(net_namespace *net, const fib_result *res)
{
    fib_nh_common *nhc = res->nhc;
    if (res->fi->fib_prefsrc)
        return res->fi->fib_prefsrc;
    if (nhc->nhc_family == AF_INET) {
        fib_nh_ipv4 *nh = container_of(nhc, fib_nh_ipv4, nh_common);
        if (nh->nh_saddr_genid == atomic_read(&fib_net(net)->dev_addr_genid))
            return nh->nh_saddr;
        return fib_nh_saddr_update(net, nh, res->fi->fib_scope);
    }
    return inet_select_addr(nhc->nhc_dev, 0, res->fi->fib_scope);
}

fib_info *fib_info_create(fib_route_config *cfg, netlink_ack_info *extack)
{
    net_namespace *net = cfg->fc_nlinfo.nl_net;
    fib_info *fi = nullptr;
    fib_metrics_block *metrics = nullptr;
    nexthop *nho = nullptr;
    int nhs = 1;
    int err = -EINVAL;

    if (cfg->fc_type > RTN_MAX)
        goto err_inval;
    if (fib_props[cfg->fc_type].scope > cfg->fc_scope) {
        extack->msg = "Invalid scope";
        goto err_inval;
    }
    if (cfg->fc_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
        extack->msg = "Invalid rtm_flags - can not contain DEAD or LINKDOWN";
        goto err_inval;
    }
    if (cfg->fc_nh_id) {
        if (!cfg->fc_mx) {
            fi = fib_info_find_nh_shared(cfg);
            if (fi) {
                fi->fib_treeref++;
                return fi;
            }
        }
        nho = nexthop_find_by_id(net, cfg->fc_nh_id);
        if (!nho) {
            extack->msg = "Nexthop id does not exist";
            goto err_inval;
        }
        nhs = 0;
    } else if (cfg->fc_mp) {
        nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len, extack);
        if (nhs == 0)
            goto err_inval;
    }

    fib_info_hash_grow();
    if (!fib_info_hash_size) {
        err = -ENOBUFS;
        goto failure;
    }

    fi = static_cast<fib_info *>(kzalloc(sizeof(fib_info) + (size_t)nhs * sizeof(fib_nh_ipv4), GFP_KERNEL));
    if (!fi) {
        err = -ENOBUFS;
        goto failure;
    }
    metrics = ip_fib_metrics_init(net, cfg->fc_mx, cfg->fc_mx_len, extack);
    if (IS_ERR(metrics)) {
        err = (int)PTR_ERR(metrics);
        kfree(fi);
        return ERR_PTR<fib_info>(err);
    }
    fi->fib_metrics = metrics ? metrics->metrics : const_cast<u32 *>(dst_default_metrics.metrics);
    fi->fib_net = net;
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_flags = cfg->fc_flags;
    fi->fib_priority = cfg->fc_priority;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_type = cfg->fc_type;
    fi->fib_tb_id = cfg->fc_table;
    fi->fib_nhs = nhs;
    refcount_set(&fi->fib_clntref, 1);
    for (int i = 0; i < nhs; i++)
        fi->fib_nh[i].nh_parent = fi;

    if (nho) {
        if (!nexthop_get(nho)) {
            extack->msg = "Nexthop has been deleted";
            err = -EINVAL;
        } else {
            fi->nh = nho;
            err = 0;
        }
    } else if (cfg->fc_mp) {
        err = fib_nexthops_from_multipath(net, fi, cfg, extack);
    } else {
        err = fib_nh_ipv4_init(net, &fi->fib_nh[0], cfg, 1, extack);
    }
    if (err)
        goto failure;

    if (fib_props[cfg->fc_type].error) {
        if (cfg->fc_gw_family || cfg->fc_oif || cfg->fc_mp) {
            extack->msg = "Gateway, device and multipath can not be specified for this route type";
            err = -EINVAL;
            goto failure;
        }
        goto link_it;
    }
    switch (cfg->fc_type) {
    case RTN_UNICAST:
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
        break;
    default:
        extack->msg = "Invalid route type";
        err = -EINVAL;
        goto failure;
    }
    if (cfg->fc_scope > RT_SCOPE_HOST) {
        extack->msg = "Invalid scope";
        err = -EINVAL;
        goto failure;
    }
    if (fi->nh) {
        err = fib_nexthop_scope_check(fi->nh, cfg->fc_scope, extack);
        if (err)
            goto failure;
    } else if (cfg->fc_scope == RT_SCOPE_HOST) {
        fib_nh_ipv4 *nh = &fi->fib_nh[0];
        if (nhs != 1) {
            extack->msg = "Route with host scope can not have multiple nexthops";
            err = -EINVAL;
            goto failure;
        }
        if (nh->nh_common.nhc_gw_family) {
            extack->msg = "Route with host scope can not have a gateway";
            err = -EINVAL;
            goto failure;
        }
        nh->nh_common.nhc_scope = RT_SCOPE_NOWHERE;
        net_device *dev = __dev_get_by_index(net, nh->nh_common.nhc_oif);
        err = -ENODEV;
        if (!dev)
            goto failure;
        nh->nh_common.nhc_dev = dev;
        dev_hold(dev);
    } else {
        int linkdown = 0;
        for (int i = 0; i < nhs; i++) {
            err = fib_nh_ipv4_validate(net, &fi->fib_nh[i], cfg->fc_table, cfg->fc_scope, extack);
            if (err)
                goto failure;
            if (fi->fib_nh[i].nh_common.nhc_flags & RTNH_F_LINKDOWN)
                linkdown++;
        }
        if (linkdown == nhs)
            fi->fib_flags |= RTNH_F_LINKDOWN;
    }
    if (fi->fib_prefsrc && !fib_valid_prefsrc(cfg, fi->fib_prefsrc)) {
        extack->msg = "Invalid prefsrc address";
        err = -EINVAL;
        goto failure;
    }
    for (int i = 0; i < nhs; i++) {
        fib_nh_saddr_update(net, &fi->fib_nh[i], fi->fib_scope);
        if (fi->fib_nh[i].nh_common.nhc_gw_family == AF_INET6)
            fi->fib_nh_is_v6 = true;
    }
    fib_info_weights_rebalance(fi);

link_it: {
    fib_info *ofi = fib_info_find_shared(fi);
    if (ofi) {
        fi->fib_dead = 1;
        free_fib_info(fi);
        ofi->fib_treeref++;
        return ofi;
    }
}
    fi->fib_treeref++;
    {
        fib_info_lock_guard g;
        fib_info_cnt++;
        hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
        if (fi->fib_prefsrc)
            hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
        if (fi->nh)
            list_add(&fi->nh_list, &fi->nh->fi_list);
        for (int i = 0; i < nhs; i++) {
            fib_nh_ipv4 *nh = &fi->fib_nh[i];
            if (!nh->nh_common.nhc_dev)
                continue;
            hlist_add_head(&nh->nh_hash, fib_info_devhash_bucket(nh->nh_common.nhc_dev));
        }
    }
    return fi;

err_inval:
    err = -EINVAL;
failure:
    if (fi) {
        fi->fib_dead = 1;
        free_fib_info(fi);
    }
    return ERR_PTR<fib_info>(err);
}

bool fib_info_nh_uses_dev(fib_info *fi, const net_device *dev)
{
    if (fi->nh) {
        for (int i = 0; i < nexthop_num_path(fi->nh); i++) {
            const net_device *d = nexthop_fib_nhc(fi->nh, i)->nhc_dev;
            if (d == dev || (d && l3mdev_master_ifindex_rcu(d) == dev->ifindex))
                return true;
        }
        return false;
    }
    for (int i = 0; i < fi->fib_nhs; i++) {
        const net_device *d = fi->fib_nh[i].nh_common.nhc_dev;
        if (d == dev || (d && l3mdev_master_ifindex_rcu(d) == dev->ifindex))
            return true;
    }
    return false;
}

int fib_nexthop_info(skbuff *skb, const fib_nh_common *nhc, u8 rt_family, unsigned char *flags, bool skip_oif)
{
    if (nhc->nhc_flags & RTNH_F_DEAD)
        *flags |= RTNH_F_DEAD;
    if (nhc->nhc_flags & RTNH_F_LINKDOWN) {
        *flags |= RTNH_F_LINKDOWN;
        if (nhc->nhc_family == AF_INET && nhc->nhc_dev && ip_ignore_linkdown(nhc->nhc_dev))
            *flags |= RTNH_F_DEAD;
    }
    switch (nhc->nhc_gw_family) {
    case AF_INET:
        if (nla_put_u32(skb, RTA_GATEWAY, nhc->nhc_gw.ipv4))
            return -EMSGSIZE;
        break;
    case AF_INET6:
        if (rt_family == AF_INET6) {
            if (nla_put(skb, RTA_GATEWAY, 16, nhc->nhc_gw.ipv6))
                return -EMSGSIZE;
        } else {
            netlink_attribute *via = nla_reserve(skb, RTA_VIA, 18);
            if (!via)
                return -EMSGSIZE;
            u8 *p = static_cast<u8 *>(nla_data(via));
            put_unaligned<u16>((u16)AF_INET6, p);
            memcpy(p + 2, nhc->nhc_gw.ipv6, 16);
        }
        break;
    default:
        break;
    }
    *flags |= nhc->nhc_flags & RTNH_F_ONLINK;
    if (nhc->nhc_flags & RTNH_F_OFFLOAD)
        *flags |= RTNH_F_OFFLOAD;
    if (!skip_oif && nhc->nhc_dev && nla_put_u32(skb, RTA_OIF, (u32)nhc->nhc_dev->ifindex))
        return -EMSGSIZE;
    if (nhc->nhc_lwtstate && lwtunnel_fill_encap(skb, nhc->nhc_lwtstate, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
        return -EMSGSIZE;
    return 0;
}

int fib_add_nexthop(skbuff *skb, const fib_nh_common *nhc, int nh_weight, u8 rt_family, u32 nh_tclassid)
{
    auto *rtnh = static_cast<route_nexthop_entry *>(nla_reserve_nohdr(skb, sizeof(route_nexthop_entry)));
    if (!rtnh)
        return -EMSGSIZE;
    rtnh->rtnh_hops = (u8)(nh_weight - 1);
    rtnh->rtnh_ifindex = nhc->nhc_dev ? nhc->nhc_dev->ifindex : 0;
    unsigned char flags = 0;
    if (fib_nexthop_info(skb, nhc, rt_family, &flags, true) < 0)
        return -EMSGSIZE;
    rtnh->rtnh_flags = flags;
    if (nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh_tclassid))
        return -EMSGSIZE;
    rtnh->rtnh_len = (u16)(skb->tail - reinterpret_cast<u8 *>(rtnh));
    return 0;
}

namespace {
// User space reads route attribute 9 by its plain type: no nested flag.
netlink_attribute *rta_multipath_start(skbuff *skb)
{
    auto *start = reinterpret_cast<netlink_attribute *>(skb->tail);
    return nla_put(skb, RTA_MULTIPATH, 0, nullptr) ? nullptr : start;
}
} // namespace

int fib_route_msg_fill(skbuff *skb, u32 portid, u32 seq, int event, const fib_route_info *fri, unsigned int flags)
{
    fib_info *fi = fri->fi;
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = (u8)fri->dst_len;
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = fri->tos;
    rtm->rtm_table = fri->tb_id < 256 ? (u8)fri->tb_id : (u8)RT_TABLE_COMPAT;
    rtm->rtm_protocol = fi->fib_protocol;
    rtm->rtm_scope = fi->fib_scope;
    rtm->rtm_type = fri->type;
    rtm->rtm_flags = fi->fib_flags;
    if (nla_put_u32(skb, RTA_TABLE, fri->tb_id))
        goto nla_put_failure;
    if (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, fri->dst))
        goto nla_put_failure;
    if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
        goto nla_put_failure;
    if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0)
        goto nla_put_failure;
    if (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc))
        goto nla_put_failure;
    if (fi->nh) {
        if (nla_put_u32(skb, RTA_NH_ID, fi->nh->id))
            goto nla_put_failure;
        if (nexthop_is_blackhole(fi->nh))
            rtm->rtm_type = RTN_BLACKHOLE;
        const ipv4_net_state *st = ipv4_net_if_ready(fi->fib_net);
        if (st && !st->sysctl_nexthop_compat_mode)
            goto offload;
        if (nexthop_is_multipath(fi->nh)) {
            netlink_attribute *mp = rta_multipath_start(skb);
            if (!mp || nexthop_mpath_fill_node(skb, fi->nh, AF_INET) < 0)
                goto nla_put_failure;
            nla_nest_end(skb, mp);
        } else {
            unsigned char nh_flags = 0;
            if (fib_nexthop_info(skb, nexthop_fib_nhc(fi->nh, 0), AF_INET, &nh_flags, false) < 0)
                goto nla_put_failure;
            rtm->rtm_flags = nh_flags;
        }
    } else if (fi->fib_nhs == 1) {
        const fib_nh_ipv4 *nh = &fi->fib_nh[0];
        unsigned char nh_flags = 0;
        if (fib_nexthop_info(skb, &nh->nh_common, AF_INET, &nh_flags, false) < 0)
            goto nla_put_failure;
        rtm->rtm_flags = nh_flags;
        if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid))
            goto nla_put_failure;
    } else {
        netlink_attribute *mp = rta_multipath_start(skb);
        if (!mp)
            goto nla_put_failure;
        for (int i = 0; i < fi->fib_nhs; i++) {
            const fib_nh_ipv4 *nh = &fi->fib_nh[i];
            if (fib_add_nexthop(skb, &nh->nh_common, nh->nh_common.nhc_weight, AF_INET, nh->nh_tclassid) < 0)
                goto nla_put_failure;
        }
        nla_nest_end(skb, mp);
    }
offload:
    if (fri->offload)
        rtm->rtm_flags |= RTM_F_OFFLOAD;
    if (fri->trap)
        rtm->rtm_flags |= RTM_F_TRAP;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

namespace {
size_t fib_route_msg_size(const fib_info *fi)
{
    size_t payload = nlmsg_align(sizeof(rtmsg)) + nla_total_size(4) /* table */ + nla_total_size(4) /* dst */ +
                     nla_total_size(4) /* priority */ + nla_total_size(4) /* prefsrc */ +
                     nla_total_size(16) /* congestion-control name */ + nla_total_size(4) /* next-hop id */;
    payload += nla_total_size(FIB_METRICS_MAX * nla_total_size(4));
    if (fi->fib_nhs) {
        size_t nh_size = NLA_ALIGN(sizeof(route_nexthop_entry)) + nla_total_size(4) /* flow */ +
                         nla_total_size(18) /* gateway or via */ + nla_total_size(4) /* oif */;
        payload += nla_total_size(0) + (size_t)fi->fib_nhs * nh_size;
        for (int i = 0; i < fi->fib_nhs; i++) {
            lwtunnel_state *lws = fi->fib_nh[i].nh_common.nhc_lwtstate;
            if (lws)
                payload += nla_total_size(2) /* encapsulation type */ + (size_t)lwtunnel_get_encap_size(lws);
        }
    } else if (fi->nh) {
        const int paths = nexthop_num_path(fi->nh);
        const size_t nh_size = NLA_ALIGN(sizeof(route_nexthop_entry)) + nla_total_size(4) /* flow */ +
                               nla_total_size(18) /* gateway or via */ + nla_total_size(4) /* oif */;
        payload += nla_total_size(0) + (size_t)paths * nh_size;
        for (int i = 0; i < paths; i++) {
            lwtunnel_state *lws = nexthop_fib_nhc(fi->nh, i)->nhc_lwtstate;
            if (lws)
                payload += nla_total_size(2) /* encapsulation type */ + (size_t)lwtunnel_get_encap_size(lws);
        }
    }
    return payload;
}
} // namespace

void fib_route_notify(int event, __be32 key, ip_fib_alias *fa, int dst_len, u32 tb_id, const fib_nl_info *info,
                      unsigned int nlm_flags)
{
    net_namespace *net = info->nl_net;
    const u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    skbuff *skb = nlmsg_new(fib_route_msg_size(fa->fa_info), GFP_KERNEL);
    int err = -ENOBUFS;
    if (!skb)
        goto errout;
    {
        fib_route_info fri;
        fri.fi = fa->fa_info;
        fri.tb_id = tb_id;
        fri.dst = key;
        fri.dst_len = dst_len;
        fri.tos = fa->fa_tos;
        fri.type = fa->fa_type;
        fri.offload = fa->offload;
        fri.trap = fa->trap;
        err = fib_route_msg_fill(skb, info->portid, seq, event, &fri, nlm_flags);
    }
    if (err < 0) {
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh, GFP_KERNEL);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, err);
}

int fib_route_nh_compare(net_namespace *, fib_route_config *cfg, fib_info *fi, netlink_ack_info *extack)
{
    if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
        return 1;
    if (cfg->fc_nh_id)
        return fi->nh && cfg->fc_nh_id == fi->nh->id ? 0 : 1;
    if (fi->nh)
        return cfg->fc_oif || cfg->fc_gw_family || cfg->fc_mp ? 1 : 0;
    if (cfg->fc_oif || cfg->fc_gw_family) {
        const fib_nh_ipv4 *nh = &fi->fib_nh[0];
        const fib_nh_common *nhc = &nh->nh_common;
        if (cfg->fc_encap)
            return 1;
        if (cfg->fc_flow && cfg->fc_flow != nh->nh_tclassid)
            return 1;
        if ((cfg->fc_oif && cfg->fc_oif != nhc->nhc_oif) ||
            (cfg->fc_gw_family && cfg->fc_gw_family != nhc->nhc_gw_family))
            return 1;
        if (cfg->fc_gw_family == AF_INET && cfg->fc_gw4 != nhc->nhc_gw.ipv4)
            return 1;
        if (cfg->fc_gw_family == AF_INET6 && memcmp(cfg->fc_gw6, nhc->nhc_gw.ipv6, 16))
            return 1;
        return 0;
    }
    if (!cfg->fc_mp)
        return 0;
    const route_nexthop_entry *rtnh = cfg->fc_mp;
    int remaining = cfg->fc_mp_len;
    for (int i = 0; i < fi->fib_nhs; i++) {
        const fib_nh_ipv4 *nh = &fi->fib_nh[i];
        const fib_nh_common *nhc = &nh->nh_common;
        if (remaining < (int)sizeof(*rtnh) || rtnh->rtnh_len < sizeof(*rtnh) || rtnh->rtnh_len > remaining)
            return -EINVAL;
        if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nhc->nhc_oif)
            return 1;
        const int attrlen = rtnh_attrlen(rtnh);
        if (attrlen > 0) {
            const netlink_attribute *attrs = rtnh_attrs(rtnh);
            const netlink_attribute *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
            const netlink_attribute *nlav = nla_find(attrs, attrlen, RTA_VIA);
            if (nla && nlav) {
                extack->msg = "Nexthop configuration can not contain both GATEWAY and VIA";
                return -EINVAL;
            }
            if (nla) {
                __be32 gw;
                const int err = fib_gw_from_attr(&gw, nla, extack);
                if (err)
                    return err;
                if (nhc->nhc_gw_family != AF_INET || gw != nhc->nhc_gw.ipv4)
                    return 1;
            } else if (nlav) {
                fib_route_config cfg2{};
                const int err = fib_route_via_parse(nlav, &cfg2, extack);
                if (err)
                    return err;
                if (cfg2.fc_gw_family != nhc->nhc_gw_family)
                    return 1;
                if (cfg2.fc_gw_family == AF_INET && cfg2.fc_gw4 != nhc->nhc_gw.ipv4)
                    return 1;
                if (cfg2.fc_gw_family == AF_INET6 && memcmp(cfg2.fc_gw6, nhc->nhc_gw.ipv6, 16))
                    return 1;
            }
            nla = nla_find(attrs, attrlen, RTA_FLOW);
            if (nla) {
                if (nla_len(nla) < 4) {
                    extack->msg = "Invalid RTA_FLOW";
                    return -EINVAL;
                }
                if (nla_get_u32(nla) != nh->nh_tclassid)
                    return 1;
            }
        }
        const int step = RTNH_ALIGN(rtnh->rtnh_len);
        remaining -= step;
        rtnh = reinterpret_cast<const route_nexthop_entry *>(reinterpret_cast<const u8 *>(rtnh) + step);
    }
    return 0;
}

bool fib_route_metrics_compare(fib_route_config *cfg, fib_info *fi)
{
    if (!cfg->fc_mx)
        return true;
    const netlink_attribute *nla = static_cast<const netlink_attribute *>(cfg->fc_mx);
    int remaining = cfg->fc_mx_len;
    for (; nla_ok(nla, remaining); nla = nla_next(nla, &remaining)) {
        const int type = nla_type(nla);
        if (!type)
            continue;
        if (type > FIB_METRICS_MAX)
            return false;
        u32 val;
        if (type == RTAX_CC_ALGO) {
            char name[16];
            nla_strlcpy(name, nla, sizeof(name));
            bool ecn;
            val = tcp_ca_get_key_by_name(fi->fib_net, name, &ecn);
        } else {
            if (nla_len(nla) != 4)
                return false;
            val = nla_get_u32(nla);
        }
        u32 fi_val = fi->fib_metrics[type - 1];
        if (type == RTAX_FEATURES)
            fi_val &= ~DST_FEATURE_ECN_CA;
        if (fi_val != val)
            return false;
    }
    return true;
}

int fib_gateway_is_default_nh(__be32 gw, const net_device *dev)
{
    hlist_head *head = fib_info_devhash_bucket(dev);
    fib_nh_ipv4 *nh;
    hlist_for_each_entry(nh, head, nh_hash) {
        if (nh->nh_common.nhc_dev == dev && nh->nh_common.nhc_gw_family == AF_INET &&
            nh->nh_common.nhc_gw.ipv4 == gw && !(nh->nh_common.nhc_flags & RTNH_F_DEAD))
            return 0;
    }
    return -1;
}

int fib_sync_prefsrc_removed(net_device *dev, __be32 local)
{
    if (!fib_info_laddrhash || local == 0)
        return 0;
    net_namespace *net = dev_net(dev);
    u32 tb_id = (u32)l3mdev_fib_table_rcu(dev);
    if (!tb_id)
        tb_id = RT_TABLE_MAIN;
    int ret = 0;
    fib_info *fi;
    hlist_for_each_entry(fi, &fib_info_laddrhash[fib_laddr_hashfn(local)], fib_lhash) {
        if (!net_eq(fi->fib_net, net) || fi->fib_tb_id != tb_id)
            continue;
        if (fi->fib_prefsrc == local) {
            fi->fib_flags |= RTNH_F_DEAD;
            fi->pfsrc_removed = true;
            ret++;
        }
    }
    return ret;
}

int fib_sync_device_down(net_device *dev, unsigned long event, bool force)
{
    // Host routes stay unless the whole device's addresses go.
    const int skip_scope = force ? -1 : RT_SCOPE_NOWHERE;
    hlist_head *head = fib_info_devhash_bucket(dev);
    fib_info *prev_fi = nullptr;
    int ret = 0;
    fib_nh_ipv4 *nh;
    hlist_for_each_entry(nh, head, nh_hash) {
        fib_info *fi = nh->nh_parent;
        if (nh->nh_common.nhc_dev != dev || fi == prev_fi)
            continue;
        prev_fi = fi;
        int dead = 0;
        for (int i = 0; i < fi->fib_nhs; i++) {
            fib_nh_common *nhc = &fi->fib_nh[i].nh_common;
            if (nhc->nhc_flags & RTNH_F_DEAD) {
                dead++;
            } else if (nhc->nhc_dev == dev && (int)nhc->nhc_scope != skip_scope) {
                switch (event) {
                case NETDEV_DOWN:
                case NETDEV_UNREGISTER:
                    nhc->nhc_flags |= RTNH_F_DEAD;
                    [[fallthrough]];
                case NETDEV_CHANGE:
                    nhc->nhc_flags |= RTNH_F_LINKDOWN;
                    break;
                default:
                    break;
                }
                if ((nhc->nhc_flags & RTNH_F_DEAD) || ((nhc->nhc_flags & RTNH_F_LINKDOWN) && ip_ignore_linkdown(dev)))
                    (void)fib_trie_nh_notify(dev_net(dev), FIB_EVENT_NH_DEL, &fi->fib_nh[i]);
                dead++;
            }
            if (event == NETDEV_UNREGISTER && nhc->nhc_dev == dev) {
                dead = fi->fib_nhs;
                break;
            }
        }
        if (dead == fi->fib_nhs) {
            switch (event) {
            case NETDEV_DOWN:
            case NETDEV_UNREGISTER:
                fi->fib_flags |= RTNH_F_DEAD;
                [[fallthrough]];
            case NETDEV_CHANGE:
                fi->fib_flags |= RTNH_F_LINKDOWN;
                break;
            default:
                break;
            }
            ret++;
        }
        fib_info_weights_rebalance(fi);
    }
    return ret;
}

int fib_sync_device_up(net_device *dev, unsigned char nh_flags)
{
    if (!(dev->flags & IFF_UP))
        return 0;
    if (nh_flags & RTNH_F_DEAD) {
        const unsigned int flags = dev_get_flags(dev);
        if (flags & (IFF_RUNNING | IFF_LOWER_UP))
            nh_flags |= RTNH_F_LINKDOWN;
    }
    hlist_head *head = fib_info_devhash_bucket(dev);
    fib_info *prev_fi = nullptr;
    int ret = 0;
    fib_nh_ipv4 *nh;
    hlist_for_each_entry(nh, head, nh_hash) {
        fib_info *fi = nh->nh_parent;
        if (nh->nh_common.nhc_dev != dev || fi == prev_fi)
            continue;
        prev_fi = fi;
        int alive = 0;
        for (int i = 0; i < fi->fib_nhs; i++) {
            fib_nh_common *nhc = &fi->fib_nh[i].nh_common;
            if (!(nhc->nhc_flags & nh_flags)) {
                alive++;
                continue;
            }
            if (!nhc->nhc_dev || !(nhc->nhc_dev->flags & IFF_UP))
                continue;
            if (nhc->nhc_dev != dev || !__in_dev_get_rtnl(dev))
                continue;
            alive++;
            nhc->nhc_flags &= (u8)~nh_flags;
            if (!(nhc->nhc_flags & RTNH_F_DEAD) && !((nhc->nhc_flags & RTNH_F_LINKDOWN) && ip_ignore_linkdown(dev)))
                (void)fib_trie_nh_notify(dev_net(dev), FIB_EVENT_NH_ADD, &fi->fib_nh[i]);
        }
        if (alive > 0) {
            fi->fib_flags &= ~(u32)nh_flags;
            ret++;
        }
        fib_info_weights_rebalance(fi);
    }
    return ret;
}

void fib_sync_device_mtu(net_device *dev, u32 orig_mtu)
{
    hlist_head *head = fib_info_devhash_bucket(dev);
    fib_nh_ipv4 *nh;
    hlist_for_each_entry(nh, head, nh_hash) {
        if (nh->nh_common.nhc_dev == dev)
            fib_nh_exceptions_mtu_update(&nh->nh_common, dev->mtu, orig_mtu);
    }
}

namespace {

// The gateway's neighbour entry state, or none when there is no entry.
bool fib_gw_neigh_state(const fib_nh_common *nhc, u8 *state)
{
    neigh_table *tbl;
    u8 key[16];
    if (nhc->nhc_gw_family == AF_INET6) {
        tbl = neigh_table_get(NEIGH_ND_TABLE);
        memcpy(key, nhc->nhc_gw.ipv6, 16);
    } else {
        const __be32 k = arp_entry_key(nhc->nhc_dev, nhc->nhc_gw.ipv4);
        memcpy(key, &k, 4);
        tbl = neigh_table_get(NEIGH_ARP_TABLE);
    }
    if (!tbl)
        return false;
    local_bh_disable();
    const neighbour *n = __neigh_lookup_noref(tbl, key, nhc->nhc_dev);
    if (n)
        *state = READ_ONCE(n->nud_state);
    local_bh_enable();
    return n != nullptr;
}

// A next hop may carry traffic unless its gateway's entry exists and is
// known to be bad.
bool fib_nhc_neigh_usable(const fib_nh_common *nhc)
{
    if (nhc->nhc_scope != RT_SCOPE_LINK || !nhc->nhc_gw_family)
        return true;
    u8 state;
    return !fib_gw_neigh_state(nhc, &state) || (state & NUD_VALID);
}

// Judges a default-route candidate: 0 when it is taken now.
int fib_default_gw_check_neigh(fib_info *fi, int order, fib_info **last_resort, int *last_idx, int dflt)
{
    u8 state = NUD_NONE;
    if (!fib_gw_neigh_state(fib_info_nhc(fi, 0), &state))
        return 0;
    if (state == NUD_REACHABLE)
        return 0;
    if ((state & NUD_VALID) && order != dflt)
        return 0;
    if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt && state != NUD_INCOMPLETE)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return 1;
}

void fib_result_take(fib_result *res, fib_info *fi)
{
    res->fi = fi;
    res->nh_sel = 0;
    res->nhc = fib_info_nhc(fi, 0);
}

// Rotates among equal default routes by the state of their gateways.
void fib_default_route_choose(fib_result *res, const ipv4_flow_key *flp)
{
    fib_info *fi = nullptr, *last_resort = nullptr;
    fib_table *tb = res->table;
    const u8 slen = (u8)(32 - res->prefixlen);
    int order = -1, last_idx = -1;
    ip_fib_alias *fa, *fa1 = nullptr;
    u32 last_prio = res->fi->fib_priority;
    u8 last_tos = 0;
    list_for_each_entry(fa, res->fa_head, fa_list) {
        fib_info *next_fi = fa->fa_info;
        if (fa->fa_slen != slen)
            continue;
        if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
            continue;
        if (fa->tb_id != tb->tb_id)
            continue;
        if (next_fi->fib_priority > last_prio && fa->fa_tos == last_tos) {
            if (last_tos)
                continue;
            break;
        }
        if (next_fi->fib_flags & RTNH_F_DEAD)
            continue;
        last_tos = fa->fa_tos;
        last_prio = next_fi->fib_priority;
        if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
            continue;
        const fib_nh_common *nhc = fib_info_nhc(next_fi, 0);
        if (!nhc->nhc_gw_family || nhc->nhc_scope != RT_SCOPE_LINK)
            continue;
        fa->fa_state |= FA_S_ACCESSED;
        if (!fi) {
            if (next_fi != res->fi)
                break;
            fa1 = fa;
        } else if (!fib_default_gw_check_neigh(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
            fib_result_take(res, fi);
            fa1->fa_default = (s16)order;
            return;
        }
        fi = next_fi;
        order++;
    }
    if (order <= 0 || !fi) {
        if (fa1)
            fa1->fa_default = -1;
        return;
    }
    if (!fib_default_gw_check_neigh(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
        fib_result_take(res, fi);
        fa1->fa_default = (s16)order;
        return;
    }
    if (last_idx >= 0)
        fib_result_take(res, last_resort);
    fa1->fa_default = (s16)last_idx;
}

// The route's own paths: out of line, so the next-hop object's choice
// keeps a small frame (no saved registers or neighbour state slot).
noinline void fib_multipath_choose_paths(fib_result *res, fib_info *fi, int hash)
{
    const rt_net_state *rn = fi->fib_net ? rt_net(fi->fib_net) : nullptr;
    const bool use_neigh = rn && rn->sysctl_fib_multipath_use_neigh;
    bool first = false;
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh_common *nhc = &fi->fib_nh[i].nh_common;
        if (use_neigh) {
            if (!fib_nhc_neigh_usable(nhc))
                continue;
            if (!first) {
                res->nh_sel = (u8)i;
                res->nhc = nhc;
                first = true;
            }
        }
        if (hash > atomic_read(&nhc->nhc_upper_bound))
            continue;
        res->nh_sel = (u8)i;
        res->nhc = nhc;
        return;
    }
}

} // namespace

void fib_multipath_choose(fib_result *res, int hash)
{
    fib_info *fi = res->fi;
    if (!fi->nh)
        return fib_multipath_choose_paths(res, fi, hash);
    nexthop *nh = nexthop_select_path(fi->nh, hash);
    if (!nh)
        return;
    res->nh_sel = 0;
    // A group's choice is one of its members, never a group.
    res->nhc = nh->is_group ? nexthop_fib_nhc(nh, 0)
                            : &static_cast<nexthop_single *>(rcu_dereference(nh->nh_info))->fib_nhc;
}

void fib_route_choose_path(net_namespace *net, fib_result *res, ipv4_flow_key *fl4, const skbuff *skb)
{
    if (res->fi && fib_info_num_path(res->fi) > 1) {
        fib_multipath_choose(res, (int)ipv4_multipath_flow_hash(net, fl4, skb, nullptr));
        return;
    }
    if (!res->prefixlen && res->table && res->table->tb_num_default > 1 && res->type == RTN_UNICAST)
        fib_default_route_choose(res, fl4);
}
