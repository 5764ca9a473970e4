// The IPv4 multicast router: per-namespace tables chosen by policy rules
// of family 128, interface slots with the PIM register device, the
// forwarding cache and its unresolved queue, and the packet path (input,
// forwarding by entry, copies out of slots, upcalls to the daemon, PIM
// register decapsulation). Changes run under the configuration lock; the
// packet path runs in softirq context and only reads under RCU.
#include <net/netfilter.h>
#include <net/mroute.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/rtnetlink.h>
#include <net/l3mdev.h>
#include <net/dev_path.h>
#include <net/arp.h>
#include <net/igmp.h>
#include <net/xfrm_dst.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/hardirq.h>
#include <morvu/net_utils.h>
#include <morvu/checksum.h>
#include <morvu/panic.h>
#include <net/nf_conntrack.h>
#include <uapi/route_msg.h>

// One lock for the unresolved queues of every table; bottom halves off.
constinit spinlock_t mfc_unres_lock = {};
static constinit kmem_cache *mrt_cachep = nullptr;
static constinit unsigned int ipmr_net_id = 0;

ipmr_net_state *ipmr_net(const net_namespace *net) { return static_cast<ipmr_net_state *>(net_generic(net, ipmr_net_id)); }

namespace {

constexpr u8 PIM_PROTO = 103;
constexpr u16 ARPHRD_PIMREG = 779;
constexpr int NETCONFA_MC_FORWARDING = 4;
constexpr int RTM_NEWCACHEREPORT = 96;
constexpr u32 RTNLGRP_IPV4_MROUTE_R = 30;
constexpr u32 PIM_NULL_REGISTER = 0x40000000;
constexpr u8 PIM_V2_REGISTER = 0x21;
constexpr u32 PIM_V1_VERSION = 0x10000000;
constexpr u8 PIM_V1_REGISTER = 1;

inline ipmr_mfc_entry *entry_of(mr_mfc *c) { return container_of(c, ipmr_mfc_entry, _c); }

inline bool group_addr(__be32 a) { return (be32_to_cpu(a) & 0xf0000000u) == 0xe0000000u; }

int ipmr_mfc_key_cmp(rhashtable_compare_arg *arg, const void *ptr)
{
    const auto *key = static_cast<const u8 *>(arg->key);
    const auto *c = static_cast<const ipmr_mfc_entry *>(ptr);
    __be32 grp, origin;
    memcpy(&grp, key, 4);
    memcpy(&origin, key + 4, 4);
    return grp != c->mfc_mcastgrp || origin != c->mfc_origin;
}

constexpr rhashtable_params ipmr_rht_params = {
    .nelem_hint = 3,
    .key_len = 8,
    .key_offset = offsetof(ipmr_mfc_entry, cmparg),
    .head_offset = offsetof(ipmr_mfc_entry, _c.mnode),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = ipmr_mfc_key_cmp,
};

constexpr u8 ipmr_mr_table_ops_cmparg_any[8] = {};

constexpr mr_table_ops ipmr_mr_table_ops = {
    .rht_params = &ipmr_rht_params,
    .cmparg_any = ipmr_mr_table_ops_cmparg_any,
};

struct ipmr_key {
    __be32 mfc_mcastgrp;
    __be32 mfc_origin;
};
static_assert(sizeof(ipmr_key) == 8);

void ipmr_keep_table_answer(net_namespace *net);

void ipmr_table_link(mr_table *mrt, net_namespace *net)
{
    list_add_tail(&mrt->list, &ipmr_net(net)->mr_tables);
    ipmr_keep_table_answer(net);
}

void ipmr_rules_changed(rule_family_ops *ops) { ipmr_keep_table_answer(ops->fro_net); }

void ipmr_cache_free_rcu(rcu_callback_node *head)
{
    mr_mfc *c = container_of(head, mr_mfc, rcu);
    kmem_cache_free(mrt_cachep, entry_of(c));
}

void ipmr_cache_free(ipmr_mfc_entry *c) { call_rcu(&c->_c.rcu, ipmr_cache_free_rcu); }

void mr_cache_put(mr_mfc *c)
{
    if (refcount_dec_and_test(&c->mfc_un.res.refcount))
        call_rcu(&c->rcu, c->free);
}

ipmr_mfc_entry *ipmr_cache_alloc()
{
    auto *c = static_cast<ipmr_mfc_entry *>(kmem_cache_zalloc(mrt_cachep, GFP_KERNEL));
    if (c) {
        c->_c.mfc_un.res.last_assert = jiffies - MFC_ASSERT_THRESH - 1;
        c->_c.mfc_un.res.minvif = MAXVIFS;
        c->_c.free = ipmr_cache_free_rcu;
        refcount_set(&c->_c.mfc_un.res.refcount, 1);
    }
    return c;
}

ipmr_mfc_entry *ipmr_cache_alloc_unres()
{
    auto *c = static_cast<ipmr_mfc_entry *>(kmem_cache_zalloc(mrt_cachep, GFP_ATOMIC));
    if (c) {
        skb_queue_head_init(&c->_c.mfc_un.unres.unresolved);
        c->_c.mfc_un.unres.expires = jiffies + MFC_UNRES_LIFE;
        c->_c.free = ipmr_cache_free_rcu;
    }
    return c;
}

// --- Forwarding-table notifier ------------------------------------------------

int call_ipmr_vif_entry_notifiers(net_namespace *net, fib_event_type event, vif_device *vif, int vif_index, u32 tb_id)
{
    ASSERT_RTNL();
    ipmr_net(net)->ipmr_seq++;
    vif_entry_notifier_info info{};
    info.info.family = RTNL_FAMILY_IPMR;
    info.dev = vif->dev;
    info.vif_index = (u16)vif_index;
    info.vif_flags = vif->flags;
    info.tb_id = tb_id;
    return call_fib_notifiers(net, event, &info.info);
}

int call_ipmr_mfc_entry_notifiers(net_namespace *net, fib_event_type event, ipmr_mfc_entry *mfc, u32 tb_id)
{
    ASSERT_RTNL();
    ipmr_net(net)->ipmr_seq++;
    mfc_entry_notifier_info info{};
    info.info.family = RTNL_FAMILY_IPMR;
    info.mfc = &mfc->_c;
    info.tb_id = tb_id;
    return call_fib_notifiers(net, event, &info.info);
}

unsigned int ipmr_notifier_seq(net_namespace *net)
{
    ASSERT_RTNL();
    return ipmr_net(net)->ipmr_seq + fib_rules_seq_read(net, RTNL_FAMILY_IPMR);
}

int ipmr_rules_replay(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack)
{
    return fib_rules_dump(net, nb, RTNL_FAMILY_IPMR, extack);
}

int ipmr_notifier_dump(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack)
{
    return mr_dump(net, nb, RTNL_FAMILY_IPMR, ipmr_rules_replay, ipmr_table_iter_next, extack);
}

constexpr fib_notifier_family_ops ipmr_notifier_ops_template = {
    .family = RTNL_FAMILY_IPMR,
    .list = {},
    .fib_seq_read = ipmr_notifier_seq,
    .fib_dump = ipmr_notifier_dump,
    .owner = nullptr,
    .rcu = {},
};

// --- Policy rules of family 128 ------------------------------------------------

struct ipmr_result {
    mr_table *mrt;
};

int ipmr_rule_action(policy_rule *rule, flowi_common *, int, rule_lookup_arg *arg)
{
    switch (rule->action) {
    case FR_ACT_TO_TBL:
        break;
    case FR_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
        return -EACCES;
    case FR_ACT_BLACKHOLE:
    default:
        return -EINVAL;
    }
    arg->table = rule->l3mdev ? arg->table : rule->table;
    mr_table *mrt = ipmr_get_table(rule->fr_net, arg->table);
    if (!mrt)
        return -EAGAIN;
    static_cast<ipmr_result *>(arg->result)->mrt = mrt;
    return 0;
}

int ipmr_rule_match(policy_rule *, flowi_common *, int) { return 1; }
int ipmr_rule_configure(policy_rule *, skbuff *, fib_rule_hdr *, const netlink_attribute **, netlink_ack_info *) { return 0; }
int ipmr_rule_compare(policy_rule *, fib_rule_hdr *, const netlink_attribute **) { return 1; }
int ipmr_rule_fill(policy_rule *, skbuff *, fib_rule_hdr *frh)
{
    frh->dst_len = 0;
    frh->src_len = 0;
    frh->tos = 0;
    return 0;
}

constexpr nla_policy ipmr_rule_policy_first()
{
    nla_policy p{};
    p.strict_start_type = FRA_MAX + 1;
    return p;
}

constexpr nla_policy ipmr_rule_policy[FRA_MAX + 1] = {ipmr_rule_policy_first()};

constexpr rule_family_ops ipmr_rules_ops_template = {
    .family = RTNL_FAMILY_IPMR,
    .list = {},
    .rule_size = sizeof(policy_rule),
    .addr_size = sizeof(u32),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = ipmr_rule_action,
    .suppress = nullptr,
    .match = ipmr_rule_match,
    .configure = ipmr_rule_configure,
    .del = nullptr,
    .compare = ipmr_rule_compare,
    .fill = ipmr_rule_fill,
    .nlmsg_payload = nullptr,
    .flush_cache = ipmr_rules_changed,
    .nlgroup = (int)RTNLGRP_IPV4_RULE,
    .policy = ipmr_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

int ipmr_fib_lookup(net_namespace *net, ipv4_flow_key *flp4, mr_table **mrt)
{
    // No namespace has tables before start-up.
    if (!ipmr_net_id)
        return -ENOENT;
    l3mdev_update_flow(net, flp4);
    flowi_common fl{};
    fl.flowic_oif = flp4->flowi4_oif;
    fl.flowic_iif = flp4->flowi4_iif;
    fl.flowic_mark = flp4->flowi4_mark;
    fl.flowic_tos = flp4->flowi4_tos;
    fl.flowic_uid = flp4->flowi4_uid;
    ipmr_result res{};
    rule_lookup_arg arg{};
    arg.result = &res;
    arg.flags = FIB_LOOKUP_NOREF;
    int err = fib_rules_lookup(ipmr_net(net)->mr_rules_ops, &fl, FIB_LOOKUP_NOREF, &arg);
    if (err < 0)
        return err;
    *mrt = res.mrt;
    return 0;
}

void ipmr_free_table(mr_table *mrt)
{
    timer_delete_sync(&mrt->ipmr_expire_timer);
    ipmr_table_flush(mrt, MRT_FLUSH_VIFS | MRT_FLUSH_VIFS_STATIC | MRT_FLUSH_MFC | MRT_FLUSH_MFC_STATIC);
    rhltable_destroy(&mrt->mfc_hash);
    kfree(mrt);
}

// --- Slots -----------------------------------------------------------------------

bool ipmr_vif_indev_init(net_device *dev)
{
    ASSERT_RTNL();
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return false;
    // Explicitly set, so a later change of the defaults leaves them.
    in_dev->cnf.state = ~0u;
    in_dev->cnf.data[IPV4_DEVCONF_RP_FILTER - 1] = 0;
    return true;
}

void ipmr_vif_mc_forwarding(net_device *dev, int delta)
{
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return;
    in_dev->cnf.data[IPV4_DEVCONF_MC_FORWARDING - 1] += delta;
    ipv4_netconf_notify(dev_net(dev), RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, dev->ifindex, &in_dev->cnf);
    rt_cache_invalidate_dev(in_dev);
}

constexpr netdev_ops reg_vif_netdev_ops = {
    .ndo_start_xmit = pimreg_xmit,
    .ndo_get_iflink = pimreg_get_iflink,
};

void pimreg_setup(net_device *dev)
{
    dev->type = ARPHRD_PIMREG;
    dev->mtu = 1500 - sizeof(iphdr) - 8;
    dev->flags = IFF_NOARP;
    dev->dev_ops = &reg_vif_netdev_ops;
    dev->needs_free_netdev = true;
    dev->features |= NETIF_F_NETNS_LOCAL;
}

net_device *ipmr_reg_vif(net_namespace *net, mr_table *mrt)
{
    char name[IFNAMSIZ];
    if (mrt->id == RT_TABLE_DEFAULT)
        memcpy(name, "pimreg", sizeof("pimreg"));
    else
        snprintf(name, sizeof(name), "pimreg%u", mrt->id);
    net_device *dev = alloc_netdev(0, name, NET_NAME_UNKNOWN, pimreg_setup);
    if (!dev)
        return nullptr;
    dev->nd_net = net;
    if (register_netdevice(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    if (!ipmr_vif_indev_init(dev) || dev_open(dev, nullptr)) {
        unregister_netdevice(dev);
        return nullptr;
    }
    dev_hold(dev);
    return dev;
}

} // namespace

int ipmr_find_vif(const mr_table *mrt, const net_device *dev)
{
    int ct;
    for (ct = mrt->maxvif - 1; ct >= 0; ct--) {
        if (mrt->vif_table[ct].dev == dev)
            break;
    }
    return ct;
}

mr_table *ipmr_table_iter_next(net_namespace *net, mr_table *mrt)
{
    if (!ipmr_net_id)
        return nullptr;
    ipmr_net_state *st = ipmr_net(net);
    list_head *next = mrt ? mrt->list.next : st->mr_tables.next;
    if (next == &st->mr_tables)
        return nullptr;
    return container_of(next, mr_table, list);
}

mr_table *ipmr_get_table(net_namespace *net, u32 id)
{
    for (mr_table *mrt = ipmr_table_iter_next(net, nullptr); mrt; mrt = ipmr_table_iter_next(net, mrt)) {
        if (mrt->id == id)
            return mrt;
    }
    return nullptr;
}

mr_table *ipmr_new_table(net_namespace *net, u32 id)
{
    // "pimreg%u" must fit an interface name.
    if (id != RT_TABLE_DEFAULT && id >= MR_TABLE_ID_LIMIT)
        return static_cast<mr_table *>(ERR_PTR(-EINVAL));
    if (mr_table *mrt = ipmr_get_table(net, id))
        return mrt;
    return mr_table_alloc(net, id, &ipmr_mr_table_ops, ipmr_unres_expire, ipmr_table_link);
}

namespace {

// The rules as they start: one rule that takes every flow to the default
// table (no selector can fail: no mark mask, no layer-3 master). Its walk
// gives that table whatever the flow. Null for any other rule set, or
// when the table is missing (the walk then gives -ESRCH).
mr_table *ipmr_sole_default_table(net_namespace *net)
{
    const rule_family_ops *ops = ipmr_net(net)->mr_rules_ops;
    if (!ops)
        return nullptr;
    const list_head *first = ops->rules_list.next;
    if (first == &ops->rules_list || first->next != &ops->rules_list)
        return nullptr;
    const policy_rule *rule = list_entry(first, policy_rule, list);
    if (rule->action != FR_ACT_TO_TBL || rule->l3mdev || rule->mark_mask || !ipmr_rule_default(rule))
        return nullptr;
    return ipmr_get_table(rule->fr_net, rule->table);
}

// The rules walked with the packet's flow: the table, or an error
// pointer. Its key and answer are the only local records, kept out of
// the kept-answer path so that path needs no frame guard.
noinline mr_table *ipmr_table_by_rules(net_namespace *net, skbuff *skb)
{
    ipv4_flow_key fl4{};
    fl4.daddr = ip_hdr(skb)->daddr;
    fl4.saddr = ip_hdr(skb)->saddr;
    fl4.flowi4_tos = ip_hdr(skb)->tos & 0x1e;
    fl4.flowi4_mark = skb->mark;
    ipv4_route *rt = skb_rtable(skb);
    if (!rt || rt->rt_is_input) {
        fl4.flowi4_iif = skb->dev ? skb->dev->ifindex : 0;
        fl4.flowi4_oif = 0;
    } else {
        fl4.flowi4_oif = skb->dev ? skb->dev->ifindex : 0;
        fl4.flowi4_iif = 1; // loopback
    }
    mr_table *mrt = nullptr;
    const int err = ipmr_fib_lookup(net, &fl4, &mrt);
    return err < 0 ? ERR_PTR<mr_table>(err) : mrt;
}

// Rules and tables change under the configuration lock, each change
// followed by this; a reader sees either answer, both sound for the rules
// as they were just before or after.
void ipmr_keep_table_answer(net_namespace *net)
{
    ipmr_net_state *st = ipmr_net(net);
    WRITE_ONCE(st->mr_sole_table, ipmr_sole_default_table(net));
}

// The table of skb's flow, or an error pointer: the kept answer of a sole
// start-up rule, else the rules' walk. The packet path's caller keeps no
// local of its own for the answer.
[[gnu::always_inline]] inline mr_table *ipmr_table_of(net_namespace *net, skbuff *skb)
{
    if (ipmr_net_id) {
        if (mr_table *t = READ_ONCE(ipmr_net(net)->mr_sole_table))
            return t;
    }
    return ipmr_table_by_rules(net, skb);
}

int ipmr_table_answer(mr_table *t, mr_table **mrt)
{
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    *mrt = t;
    return 0;
}

} // namespace

int ipmr_table_for_flow(net_namespace *net, skbuff *skb, mr_table **mrt)
{
    return ipmr_table_answer(ipmr_table_of(net, skb), mrt);
}

int ipmr_table_for_flow_walked(net_namespace *net, skbuff *skb, mr_table **mrt)
{
    return ipmr_table_answer(ipmr_table_by_rules(net, skb), mrt);
}

bool ipmr_rule_default(const policy_rule *rule)
{
    return fib_rule_matchall(rule) && rule->table == RT_TABLE_DEFAULT;
}

int ipmr_vif_delete(mr_table *mrt, int vifi, bool notify, list_head *head)
{
    net_namespace *net = mrt->net;
    if (vifi < 0 || vifi >= mrt->maxvif)
        return -EADDRNOTAVAIL;
    vif_device *v = &mrt->vif_table[vifi];
    if (v->dev)
        call_ipmr_vif_entry_notifiers(net, FIB_EVENT_VIF_DEL, v, vifi, mrt->id);

    local_bh_disable();
    net_device *dev = v->dev;
    v->dev = nullptr;
    if (!dev) {
        local_bh_enable();
        return -EADDRNOTAVAIL;
    }
    // No send starts on the slot now: its kept route goes with it.
    ipv4_route *kept = v->out_rt;
    v->out_rt = nullptr;
    if (vifi == mrt->mroute_reg_vif_num)
        mrt->mroute_reg_vif_num = -1;
    if (vifi + 1 == mrt->maxvif) {
        int tmp;
        for (tmp = vifi - 1; tmp >= 0; tmp--) {
            if (vif_dev_in_use(mrt, tmp))
                break;
        }
        WRITE_ONCE(mrt->maxvif, tmp + 1);
    }
    local_bh_enable();
    if (kept)
        ip_rt_put(kept);

    (void)dev_set_allmulti(dev, -1);
    if (__in_dev_get_rtnl(dev))
        ipmr_vif_mc_forwarding(dev, -1);
    if ((v->flags & (VIFF_TUNNEL | VIFF_REGISTER)) && !notify)
        unregister_netdevice_queue(dev, head);
    dev_put(dev);
    return 0;
}

int ipmr_vif_add(net_namespace *net, mr_table *mrt, const mroute_vif_request *vifc, bool mrtsock)
{
    const int vifi = vifc->vifc_vifi;
    vif_device *v = &mrt->vif_table[vifi];
    net_device *dev;
    int err;

    if (vif_dev_in_use(mrt, vifi))
        return -EADDRINUSE;

    switch (vifc->vifc_flags) {
    case VIFF_REGISTER:
        // Only one register slot per table.
        if (mrt->mroute_reg_vif_num >= 0)
            return -EADDRINUSE;
        dev = ipmr_reg_vif(net, mrt);
        if (!dev)
            return -ENOBUFS;
        err = dev_set_allmulti(dev, 1);
        if (err) {
            unregister_netdevice(dev);
            dev_put(dev);
            return err;
        }
        break;
    case VIFF_TUNNEL:
        // Tunnel slots need an IP-in-IP base device with tunnel control,
        // which no device here provides.
        return -ENOBUFS;
    case VIFF_USE_IFINDEX:
    case 0:
        if (vifc->vifc_flags == VIFF_USE_IFINDEX) {
            dev = dev_get_by_index(net, vifc->vifc_lcl_ifindex);
            if (dev && !__in_dev_get_rtnl(dev)) {
                dev_put(dev);
                return -EADDRNOTAVAIL;
            }
        } else {
            dev = __ip_dev_find(net, vifc->vifc_lcl_addr, true);
        }
        if (!dev)
            return -EADDRNOTAVAIL;
        err = dev_set_allmulti(dev, 1);
        if (err) {
            dev_put(dev);
            return err;
        }
        break;
    default:
        return -EINVAL;
    }

    if (!__in_dev_get_rtnl(dev)) {
        dev_put(dev);
        return -EADDRNOTAVAIL;
    }
    ipmr_vif_mc_forwarding(dev, 1);

    vif_device_init(v, dev, vifc->vifc_rate_limit, vifc->vifc_threshold,
                    (u16)(vifc->vifc_flags | (!mrtsock ? VIFF_STATIC : 0)), VIFF_TUNNEL | VIFF_REGISTER);
    netdev_phys_item_id ppid{};
    if (!dev_get_port_parent_id(dev, &ppid, true)) {
        memcpy(v->dev_parent_id, ppid.id, ppid.id_len);
        v->dev_parent_id_len = ppid.id_len;
    } else {
        v->dev_parent_id_len = 0;
    }
    v->local = vifc->vifc_lcl_addr;
    v->remote = vifc->vifc_rmt_addr;

    local_bh_disable();
    WRITE_ONCE(v->dev, dev);
    if (v->flags & VIFF_REGISTER)
        WRITE_ONCE(mrt->mroute_reg_vif_num, vifi);
    if (vifi + 1 > mrt->maxvif)
        WRITE_ONCE(mrt->maxvif, vifi + 1);
    local_bh_enable();
    call_ipmr_vif_entry_notifiers(net, FIB_EVENT_VIF_ADD, v, vifi, mrt->id);
    return 0;
}

namespace {

void ipmr_update_thresholds(mr_table *mrt, mr_mfc *cache, const u8 *ttls)
{
    cache->mfc_un.res.minvif = MAXVIFS;
    cache->mfc_un.res.maxvif = 0;
    memset(cache->mfc_un.res.ttls, 255, MAXVIFS);
    for (int vifi = 0; vifi < mrt->maxvif; vifi++) {
        if (vif_dev_in_use(mrt, vifi) && ttls[vifi] && ttls[vifi] < 255) {
            cache->mfc_un.res.ttls[vifi] = ttls[vifi];
            if (cache->mfc_un.res.minvif > vifi)
                cache->mfc_un.res.minvif = vifi;
            if (cache->mfc_un.res.maxvif <= vifi)
                cache->mfc_un.res.maxvif = vifi + 1;
        }
    }
    cache->mfc_un.res.lastuse = jiffies;
}

// A held route query becomes an error reply.
void ipmr_query_error(net_namespace *net, skbuff *skb, int error)
{
    auto *nlh = static_cast<nlmsg_header *>(skb_pull(skb, sizeof(iphdr)));
    nlh->nlmsg_type = NLMSG_ERROR;
    nlh->nlmsg_len = (u32)nlmsg_msg_size(sizeof(nlmsg_error_payload));
    skb_trim(skb, nlh->nlmsg_len);
    auto *e = static_cast<nlmsg_error_payload *>(nlmsg_data(nlh));
    e->error = error;
    memset(&e->msg, 0, sizeof(e->msg));
    (void)rtnl_unicast(skb, net, netlink_cb(skb)->portid);
}

void ipmr_destroy_unres(mr_table *mrt, ipmr_mfc_entry *c)
{
    net_namespace *net = mrt->net;
    atomic_dec(&mrt->cache_resolve_queue_len);
    skbuff *skb;
    while ((skb = __skb_dequeue(&c->_c.mfc_un.unres.unresolved)) != nullptr) {
        if ((ip_hdr(skb)->version_ihl >> 4) == 0)
            ipmr_query_error(net, skb, -ETIMEDOUT);
        else
            kfree_skb(skb);
    }
    ipmr_cache_free(c);
}

} // namespace

void ipmr_unres_expire(wheel_timer *t)
{
    mr_table *mrt = container_of(t, mr_table, ipmr_expire_timer);
    spin_lock(&mfc_unres_lock);
    if (list_empty(&mrt->mfc_unres_queue)) {
        spin_unlock(&mfc_unres_lock);
        return;
    }
    const unsigned long now = jiffies;
    unsigned long expires = MFC_UNRES_LIFE;
    mr_mfc *c, *next;
    list_for_each_entry_safe(c, next, &mrt->mfc_unres_queue, list) {
        if (time_after(c->mfc_un.unres.expires, now)) {
            const unsigned long interval = c->mfc_un.unres.expires - now;
            if (interval < expires)
                expires = interval;
            continue;
        }
        list_del(&c->list);
        ipmr_route_notify(mrt, entry_of(c), RTM_DELROUTE);
        ipmr_destroy_unres(mrt, entry_of(c));
    }
    if (!list_empty(&mrt->mfc_unres_queue))
        mod_timer(&mrt->ipmr_expire_timer, (u32)(jiffies + expires));
    spin_unlock(&mfc_unres_lock);
}

void ipmr_cache_resolve_held(net_namespace *net, mr_table *mrt, ipmr_mfc_entry *uc, ipmr_mfc_entry *c)
{
    skbuff *skb;
    while ((skb = __skb_dequeue(&uc->_c.mfc_un.unres.unresolved)) != nullptr) {
        if ((ip_hdr(skb)->version_ihl >> 4) == 0) {
            auto *nlh = static_cast<nlmsg_header *>(skb_pull(skb, sizeof(iphdr)));
            if (mr_fill_mroute(mrt, skb, &c->_c, static_cast<rtmsg *>(nlmsg_data(nlh))) > 0) {
                nlh->nlmsg_len = (u32)(skb->tail - reinterpret_cast<u8 *>(nlh));
                (void)rtnl_unicast(skb, net, netlink_cb(skb)->portid);
            } else {
                skb_push(skb, sizeof(iphdr));
                ipmr_query_error(net, skb, -EMSGSIZE);
            }
        } else {
            rcu_read_lock();
            ipmr_forward(net, mrt, skb->dev, skb, c, false);
            rcu_read_unlock();
        }
    }
}

int ipmr_unres_enqueue(mr_table *mrt, int vifi, skbuff *skb, net_device *dev)
{
    const iphdr *iph = ip_hdr(skb);
    ipmr_mfc_entry *c = nullptr;
    bool found = false;
    int err;

    local_bh_disable();
    spin_lock(&mfc_unres_lock);
    mr_mfc *cm;
    list_for_each_entry(cm, &mrt->mfc_unres_queue, list) {
        ipmr_mfc_entry *e = entry_of(cm);
        if (e->mfc_mcastgrp == iph->daddr && e->mfc_origin == iph->saddr) {
            c = e;
            found = true;
            break;
        }
    }
    if (!found) {
        // A bounded queue: without it every new source on the wire would
        // pin an entry and four packets for ten seconds.
        if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC_UNRES_LIMIT ||
            !(c = ipmr_cache_alloc_unres())) {
            spin_unlock(&mfc_unres_lock);
            local_bh_enable();
            kfree_skb(skb);
            return -ENOBUFS;
        }
        c->_c.mfc_parent = 65535;
        c->mfc_origin = iph->saddr;
        c->mfc_mcastgrp = iph->daddr;
        err = ipmr_upcall(mrt, skb, vifi, IGMPMSG_NOCACHE);
        if (err < 0) {
            spin_unlock(&mfc_unres_lock);
            local_bh_enable();
            kmem_cache_free(mrt_cachep, c);
            kfree_skb(skb);
            return err;
        }
        atomic_inc(&mrt->cache_resolve_queue_len);
        list_add(&c->_c.list, &mrt->mfc_unres_queue);
        ipmr_route_notify(mrt, c, RTM_NEWROUTE);
        if (atomic_read(&mrt->cache_resolve_queue_len) == 1)
            mod_timer(&mrt->ipmr_expire_timer, (u32)c->_c.mfc_un.unres.expires);
    }
    if (c->_c.mfc_un.unres.unresolved.qlen > 3) {
        kfree_skb(skb);
        err = -ENOBUFS;
    } else {
        if (dev) {
            skb->dev = dev;
            skb->iif = dev->ifindex;
        }
        __skb_queue_tail(&c->_c.mfc_un.unres.unresolved, skb);
        err = 0;
    }
    spin_unlock(&mfc_unres_lock);
    local_bh_enable();
    return err;
}

int ipmr_mfc_del(mr_table *mrt, const mroute_mfc_request *mfc, int parent)
{
    ipmr_key key = {mfc->mfcc_mcastgrp, mfc->mfcc_origin};
    mr_mfc *m = mr_mfc_find_parent(mrt, &key, parent);
    if (!m)
        return -ENOENT;
    ipmr_mfc_entry *c = entry_of(m);
    (void)rhltable_remove(&mrt->mfc_hash, &c->_c.mnode);
    list_del(&c->_c.list);
    call_ipmr_mfc_entry_notifiers(mrt->net, FIB_EVENT_ENTRY_DEL, c, mrt->id);
    ipmr_route_notify(mrt, c, RTM_DELROUTE);
    mr_cache_put(&c->_c);
    return 0;
}

int ipmr_mfc_insert(net_namespace *net, mr_table *mrt, const mroute_mfc_request *mfc, bool mrtsock, int parent)
{
    if (mfc->mfcc_parent >= MAXVIFS)
        return -ENFILE;
    ipmr_key key = {mfc->mfcc_mcastgrp, mfc->mfcc_origin};
    if (mr_mfc_find_parent(mrt, &key, parent)) {
        ipmr_mfc_entry *c = entry_of(mr_mfc_find_parent(mrt, &key, parent));
        local_bh_disable();
        c->_c.mfc_parent = mfc->mfcc_parent;
        ipmr_update_thresholds(mrt, &c->_c, mfc->mfcc_ttls);
        if (!mrtsock)
            c->_c.mfc_flags |= MFC_STATIC;
        local_bh_enable();
        call_ipmr_mfc_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, c, mrt->id);
        ipmr_route_notify(mrt, c, RTM_NEWROUTE);
        return 0;
    }
    if (mfc->mfcc_mcastgrp != 0 && !group_addr(mfc->mfcc_mcastgrp))
        return -EINVAL;
    ipmr_mfc_entry *c = ipmr_cache_alloc();
    if (!c)
        return -ENOMEM;
    c->mfc_origin = mfc->mfcc_origin;
    c->mfc_mcastgrp = mfc->mfcc_mcastgrp;
    c->_c.mfc_parent = mfc->mfcc_parent;
    ipmr_update_thresholds(mrt, &c->_c, mfc->mfcc_ttls);
    if (!mrtsock)
        c->_c.mfc_flags |= MFC_STATIC;
    int ret = rhltable_insert(&mrt->mfc_hash, &c->_c.mnode);
    if (ret) {
        pr_err("ipmr: rhtable insert error %d\n", ret);
        kmem_cache_free(mrt_cachep, c);
        return ret;
    }
    list_add_tail(&c->_c.list, &mrt->mfc_cache_list);

    // A flow the daemon was asked about is now resolved.
    ipmr_mfc_entry *uc = nullptr;
    local_bh_disable();
    spin_lock(&mfc_unres_lock);
    mr_mfc *cm;
    list_for_each_entry(cm, &mrt->mfc_unres_queue, list) {
        ipmr_mfc_entry *e = entry_of(cm);
        if (e->mfc_origin == c->mfc_origin && e->mfc_mcastgrp == c->mfc_mcastgrp) {
            list_del(&cm->list);
            atomic_dec(&mrt->cache_resolve_queue_len);
            uc = e;
            break;
        }
    }
    if (list_empty(&mrt->mfc_unres_queue))
        del_timer(&mrt->ipmr_expire_timer);
    spin_unlock(&mfc_unres_lock);
    local_bh_enable();

    if (uc) {
        ipmr_cache_resolve_held(net, mrt, uc, c);
        ipmr_cache_free(uc);
    }
    call_ipmr_mfc_entry_notifiers(net, FIB_EVENT_ENTRY_ADD, c, mrt->id);
    ipmr_route_notify(mrt, c, RTM_NEWROUTE);
    return 0;
}

void ipmr_table_flush(mr_table *mrt, int flags)
{
    net_namespace *net = mrt->net;
    ASSERT_RTNL();
    if (flags & (MRT_FLUSH_VIFS | MRT_FLUSH_VIFS_STATIC)) {
        list_head list;
        INIT_LIST_HEAD(&list);
        for (int i = 0; i < mrt->maxvif; i++) {
            const bool is_static = mrt->vif_table[i].flags & VIFF_STATIC;
            if ((is_static && !(flags & MRT_FLUSH_VIFS_STATIC)) || (!is_static && !(flags & MRT_FLUSH_VIFS)))
                continue;
            (void)ipmr_vif_delete(mrt, i, false, &list);
        }
        unregister_netdevice_many(&list);
    }
    if (flags & (MRT_FLUSH_MFC | MRT_FLUSH_MFC_STATIC)) {
        mr_mfc *c, *tmp;
        list_for_each_entry_safe(c, tmp, &mrt->mfc_cache_list, list) {
            const bool is_static = c->mfc_flags & MFC_STATIC;
            if ((is_static && !(flags & MRT_FLUSH_MFC_STATIC)) || (!is_static && !(flags & MRT_FLUSH_MFC)))
                continue;
            (void)rhltable_remove(&mrt->mfc_hash, &c->mnode);
            list_del(&c->list);
            ipmr_mfc_entry *cache = entry_of(c);
            call_ipmr_mfc_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, cache, mrt->id);
            ipmr_route_notify(mrt, cache, RTM_DELROUTE);
            mr_cache_put(c);
        }
    }
    if ((flags & MRT_FLUSH_MFC) && atomic_read(&mrt->cache_resolve_queue_len) != 0) {
        local_bh_disable();
        spin_lock(&mfc_unres_lock);
        mr_mfc *c, *tmp;
        list_for_each_entry_safe(c, tmp, &mrt->mfc_unres_queue, list) {
            list_del(&c->list);
            ipmr_route_notify(mrt, entry_of(c), RTM_DELROUTE);
            ipmr_destroy_unres(mrt, entry_of(c));
        }
        spin_unlock(&mfc_unres_lock);
        local_bh_enable();
    }
}

int ipmr_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    if (event != NETDEV_UNREGISTER)
        return NOTIFY_DONE;
    net_namespace *net = dev_net(dev);
    for (mr_table *mrt = ipmr_table_iter_next(net, nullptr); mrt; mrt = ipmr_table_iter_next(net, mrt)) {
        for (int ct = 0; ct < mrt->maxvif; ct++) {
            if (mrt->vif_table[ct].dev == dev)
                (void)ipmr_vif_delete(mrt, ct, true, nullptr);
        }
    }
    return NOTIFY_DONE;
}

namespace {

// Any parent: the first entry of the key's list. The table's own constant
// configuration hashes and compares the key in line. In line in the
// packet's receive too, whose frame it then shares.
[[gnu::always_inline]] inline ipmr_mfc_entry *ipmr_cache_lookup(mr_table *mrt, __be32 origin, __be32 mcastgrp)
{
    const ipmr_key key = {mcastgrp, origin};
    rhash_link *he = __rhashtable_lookup(&mrt->mfc_hash.ht, &key, ipmr_rht_params);
    if (!he)
        return nullptr;
    return entry_of(container_of(container_of(he, rhlist_link, rhead), mr_mfc, mnode));
}

} // namespace

ipmr_mfc_entry *ipmr_cache_find(mr_table *mrt, __be32 origin, __be32 mcastgrp)
{
    return ipmr_cache_lookup(mrt, origin, mcastgrp);
}

// Apart: its key record would give the packet path's callers a frame guard.
noinline ipmr_mfc_entry *ipmr_cache_find_any(mr_table *mrt, __be32 mcastgrp, int vifi)
{
    mr_mfc *c;
    if (mcastgrp == 0) {
        c = mr_mfc_find_any_parent(mrt, vifi);
    } else {
        ipmr_key key = {mcastgrp, 0};
        c = mr_mfc_find_any(mrt, vifi, &key);
    }
    return c ? entry_of(c) : nullptr;
}

// --- Namespaces ------------------------------------------------------------------

int ipmr_pernet_init(net_namespace *net)
{
    ipmr_net_state *st = ipmr_net(net);
    st->ipmr_seq = 0;
    fib_notifier_family_ops *nops = fib_notifier_ops_register(&ipmr_notifier_ops_template, net);
    if (IS_ERR(nops))
        return (int)PTR_ERR(nops);
    st->ipmr_notifier_ops = nops;
    st->mr_sole_table = nullptr;
    rule_family_ops *rops = fib_rules_register(&ipmr_rules_ops_template, net);
    int err;
    if (IS_ERR(rops)) {
        err = (int)PTR_ERR(rops);
        goto fail_notifier;
    }
    st->mr_rules_ops = rops;
    INIT_LIST_HEAD(&st->mr_tables);
    {
        mr_table *mrt = ipmr_new_table(net, RT_TABLE_DEFAULT);
        if (IS_ERR(mrt)) {
            err = (int)PTR_ERR(mrt);
            goto fail_rules;
        }
        err = fib_default_rule_add(rops, 0x7fff, RT_TABLE_DEFAULT, 0);
        if (err < 0)
            goto fail_table;
        ipmr_keep_table_answer(net);
        err = ipmr_proc_init(net);
        if (err < 0)
            goto fail_table;
    }
    return 0;
fail_table:
    rtnl_lock();
    WRITE_ONCE(st->mr_sole_table, nullptr);
    {
        mr_table *mrt, *next;
        list_for_each_entry_safe(mrt, next, &st->mr_tables, list) {
            list_del(&mrt->list);
            ipmr_free_table(mrt);
        }
    }
    rtnl_unlock();
fail_rules:
    fib_rules_unregister(rops);
    st->mr_rules_ops = nullptr;
fail_notifier:
    fib_notifier_ops_unregister(nops);
    st->ipmr_notifier_ops = nullptr;
    return err;
}

void ipmr_pernet_exit(net_namespace *net)
{
    ipmr_net_state *st = ipmr_net(net);
    ipmr_proc_exit(net);
    fib_notifier_ops_unregister(st->ipmr_notifier_ops);
    rtnl_lock();
    WRITE_ONCE(st->mr_sole_table, nullptr);
    mr_table *mrt, *next;
    list_for_each_entry_safe(mrt, next, &st->mr_tables, list) {
        list_del(&mrt->list);
        ipmr_free_table(mrt);
    }
    rtnl_unlock();
    fib_rules_unregister(st->mr_rules_ops);
    st->mr_rules_ops = nullptr;
}

// --- Packet path -----------------------------------------------------------------

namespace {

// Options to forward, or an output other than the multicast one: apart,
// so that the usual copy's end keeps no frame.
noinline int ipmr_forward_done_general(net_namespace *net, sock *sk, skbuff *skb)
{
    ip_stats_add2(ipv4_net(net), IPSTATS_MIB_OUTFORWDATAGRAMS, 1, IPSTATS_MIB_OUTOCTETS, skb->len);
    if (IPCB(skb)->opt.optlen)
        ip_forward_options(skb);
    return skb_dst(skb)->output(net, sk, skb);
}

// The forward hook's end of skb, whose route d is.
[[gnu::always_inline]] inline int ipmr_forward_end(net_namespace *net, sock *sk, skbuff *skb, const dst *d)
{
    // The usual copy: its counters and the output's in one step.
    if (!IPCB(skb)->opt.optlen && d->output == ip_mc_output_packet)
        return ip_mc_output_forwarded(net, sk, skb);
    return ipmr_forward_done_general(net, sk, skb);
}

int ipmr_forward_done(net_namespace *net, sock *sk, skbuff *skb) { return ipmr_forward_end(net, sk, skb, skb_dst(skb)); }

// The headroom a copy on d needs grows in steps of 64: 0 when it has it.
unsigned int ipmr_headroom_growth(const skbuff *skb, const dst *d, unsigned int encap, unsigned int *room)
{
    const net_device *dev = d->dev;
    const unsigned int needed = encap + ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16 + d->header_len;
    *room = skb_headroom(skb);
    return *room < needed ? (needed - *room + 63) & ~63u : 0;
}

bool ipmr_make_writable(skbuff *skb, const dst *d, unsigned int encap)
{
    unsigned int room;
    const unsigned int grow = ipmr_headroom_growth(skb, d, encap, &room);
    if (!skb_data_shared(skb) && !grow)
        return true;
    return pskb_expand_head(skb, (int)grow, 0, GFP_ATOMIC) == 0;
}

// A linear packet's copy for a slot can be made in one step: what a clone
// made writable would be, without the clone and the second copy of its
// data. Paged, segmented and zero-copy packets take the clone.
bool ipmr_copies_directly(const skbuff *skb)
{
    return !skb_is_nonlinear(skb) && !skb_is_gso(skb) && !skb_zcopy(skb);
}

// The private copy of skb for a slot on d: its headroom and data copied
// with the headroom grown as ipmr_make_writable grows a clone's, its tail
// room kept, and the fields a clone carries (the reserve mark too: a copy
// of a packet from the reserves counts as one). It holds no route: the
// slot's is set on it at once.
skbuff *ipmr_private_copy(const skbuff *skb, const dst *d, unsigned int encap)
{
    unsigned int room;
    const unsigned int grow = ipmr_headroom_growth(skb, d, encap, &room);
    // The unrouted copy carries the clone's fields itself.
    if (!grow)
        return skb_copy_unrouted(skb, GFP_ATOMIC);
    skbuff *n = skb_copy_expand(skb, (int)(room + grow), (int)skb_tailroom(skb), GFP_ATOMIC);
    if (!n)
        return nullptr;
    skb_dst_drop(n);
    n->link_hdr_len = skb->link_hdr_len;
    n->pfmemalloc = skb->pfmemalloc;
    const skb_shinfo *from = skb_sinfo(skb);
    skb_shinfo *to = skb_sinfo(n);
    to->txflags = from->txflags;
    to->hwtstamp = from->hwtstamp;
    to->ts_key = from->ts_key;
    return n;
}

// The transform lookup of a slot's route for a flow without a socket: the
// route itself, without the call, when xfrm_lookup_route would hand it
// back unlooked-at; open: xfrm_lookup_passes_every_route's answer, asked
// once a packet, since nothing on the way out of one slot changes the
// policies.
[[gnu::always_inline]] inline dst *ipmr_slot_xfrm(net_namespace *net, dst *d, const ipv4_flow_key *key, bool open)
{
    if (open || xfrm_lookup_passes(net, d, nullptr, 0, 0))
        return d;
    return xfrm_lookup_route(net, d, route_flow_of(key), nullptr, 0);
}

// The flow of a slot's copy of the packet whose header is iph: to the
// group (a tunnel slot: to its far end, from its near one) with the
// packet's TOS.
struct ipmr_slot_flow {
    __be32 daddr, saddr;
    u8 tos;
};
[[gnu::always_inline]] inline ipmr_slot_flow ipmr_slot_flow_of(const vif_device *vif, const iphdr *iph, bool tunnel)
{
    return {tunnel ? vif->remote : iph->daddr, tunnel ? vif->local : 0, (u8)(iph->tos & 0x1e)};
}

// A fresh output route for the copy of skb on a slot, kept when it rests
// on the route generation alone. Its one local record is the flow key,
// filled field by field: no stack guard. The flow is worked out again
// here, so that the kept route's checks hold none of it across their call.
__unguarded noinline ipv4_route *ipmr_slot_route_fresh(net_namespace *net, vif_device *vif, const skbuff *skb,
                                                        bool open)
{
    const ipmr_slot_flow f = ipmr_slot_flow_of(vif, ip_hdr(skb), vif->flags & VIFF_TUNNEL);
    ipv4_flow_key fl4;
    ipv4_flow_key_clear(&fl4);
    fl4.flowi4_oif = vif->link;
    fl4.flowi4_tos = f.tos;
    fl4.flowi4_proto = IPPROTO_IPIP;
    fl4.saddr = f.saddr;
    fl4.daddr = f.daddr;
    bool fixed;
    ipv4_route *rt = ip_route_output_mc_resolve(net, &fl4, &fixed);
    if (IS_ERR(rt))
        return rt;
    fl4.flowi4_oif = rt->dst.dev->ifindex;
    if (fixed) {
        dst_hold(&rt->dst);
        ipv4_route *old = vif->out_rt;
        vif->out_rt = rt;
        vif->out_daddr = f.daddr;
        vif->out_saddr = f.saddr;
        vif->out_tos = f.tos;
        vif->out_key = fl4;
        if (old)
            ip_rt_put(old);
    }
    dst *d = ipmr_slot_xfrm(net, &rt->dst, &fl4, open);
    return IS_ERR(d) ? ERR_PTR<ipv4_route>(PTR_ERR(d)) : dst_rtable(d);
}

// The output route of the copy of skb on a slot, with the transform
// lookup ip_route_output_key makes: the slot's kept route while it still
// answers the copy's flow (the route generation, and the group's
// membership on its device, which its local flag records), else a fresh
// one. A kept route that the transform lookup would hand back as it is
// comes borrowed (*borrowed set, no reference taken): the slot's
// reference keeps it, and once that is dropped the entry outlives the
// read section the packet path runs in; whatever holds the copy past it
// takes a reference of its own. In line in the slot's send, which has
// read whether the slot is a tunnel.
[[gnu::always_inline]] inline ipv4_route *ipmr_slot_route(net_namespace *net, vif_device *vif, const skbuff *skb,
                                                          bool tunnel, bool open, bool *borrowed)
{
    *borrowed = false;
    ipv4_route *rt = vif->out_rt;
    if (rt) {
        const ipmr_slot_flow f = ipmr_slot_flow_of(vif, ip_hdr(skb), tunnel);
        if (vif->out_daddr == f.daddr && vif->out_saddr == f.saddr && vif->out_tos == f.tos && rt_cache_valid(rt)) {
            in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
            const bool local = rt->rt_flags & RTCF_LOCAL;
            // A device without the group's record has no member: no call.
            igmp_group *im;
            if (in_dev && ((im = ip_mc_group_find_rcu(in_dev, f.daddr)) &&
                           ip_mc_group_record_allows(im, vif->out_key.saddr, IPPROTO_IPIP)) == local) {
                if (open || xfrm_lookup_passes(net, &rt->dst, nullptr, 0, 0)) {
                    // A count at zero: the slot's reference went meanwhile.
                    if (atomic_read(&rt->dst.__refcnt)) {
                        *borrowed = true;
                        return rt;
                    }
                } else if (dst_hold_safe(&rt->dst)) {
                    dst *d = xfrm_lookup_route(net, &rt->dst, route_flow_of(&vif->out_key), nullptr, 0);
                    return IS_ERR(d) ? ERR_PTR<ipv4_route>(PTR_ERR(d)) : dst_rtable(d);
                }
            }
        }
    }
    return ipmr_slot_route_fresh(net, vif, skb, open);
}

// The slot route's release where the send stops: none for a borrowed one.
[[gnu::always_inline]] inline void ipmr_slot_route_put(ipv4_route *rt, bool borrowed)
{
    if (!borrowed)
        ip_rt_put(rt);
}

bool rt_is_output_route(const skbuff *skb)
{
    const ipv4_route *rt = skb_rtable(skb);
    return rt && !rt->rt_is_input;
}

} // namespace

static void ipmr_vif_send(net_namespace *net, mr_table *mrt, skbuff *skb, int vifi, bool keep, bool open);

// An IPIP tunnel slot's outer header in front of skb, whose route is
// attached: the inner header's TOS and TTL, a fresh identifier, and the
// tunnel device's counters.
static noinline void ipmr_tunnel_push(net_namespace *net, const vif_device *vif, net_device *vif_dev, skbuff *skb)
{
    const iphdr *old = ip_hdr(skb);
    const u8 tos = old->tos, ttl = old->ttl;
    skb_push(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr *outer = ip_hdr(skb);
    outer->version_ihl = 0x45;
    outer->tos = tos;
    outer->ttl = ttl;
    outer->frag_off = 0;
    outer->protocol = IPPROTO_IPIP;
    outer->saddr = vif->local;
    outer->daddr = vif->remote;
    outer->tot_len = cpu_to_be16((u16)skb->len);
    __ip_select_ident(net, reinterpret_cast<u8 *>(outer), 1);
    ip_send_check(outer);
    memset(&IPCB(skb)->opt, 0, sizeof(IPCB(skb)->opt));
    // The outer packet is a new flow: the inner one's tracking goes.
    nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    skb->conntrack_ref = 0;
    vif_dev->stats.tx_packets++;
    vif_dev->stats.tx_bytes += skb->len;
}

// The send of ipmr_vif_send on a slot that is no register device, whose
// device vif_dev is. The slot's kind and the packet's DF bit are read
// once, before the route's calls: nothing on the way changes either.
[[gnu::always_inline]] static inline void ipmr_vif_send_body(net_namespace *net, vif_device *vif, net_device *vif_dev,
                                                             skbuff *skb, bool keep, bool open)
{
    const bool tunnel = vif->flags & VIFF_TUNNEL;
    const bool df = ip_frag_word(ip_hdr(skb)) & IP_DF;
    bool borrowed;
    ipv4_route *rt = ipmr_slot_route(net, vif, skb, tunnel, open, &borrowed);
    if (IS_ERR(rt))
        goto out_free;
    unsigned int encap;
    encap = tunnel ? sizeof(iphdr) : 0;
    if (df && skb->len + encap > dst_mtu(&rt->dst)) {
        // Unlike unicast forwarding, no ICMP goes back to the source.
        ip_stats_add1(ipv4_net(net), IPSTATS_MIB_FRAGFAILS, 1);
        ipmr_slot_route_put(rt, borrowed);
        goto out_free;
    }
    if (keep) {
        skb = ipmr_private_copy(skb, &rt->dst, encap);
        if (!skb) {
            ipmr_slot_route_put(rt, borrowed);
            return;
        }
    } else {
        if (!ipmr_make_writable(skb, &rt->dst, encap)) {
            ipmr_slot_route_put(rt, borrowed);
            goto out_free;
        }
        // The packet's own input route goes; a private copy holds none.
        skb_dst_drop(skb);
    }
    WRITE_ONCE(vif->pkt_out, vif->pkt_out + 1);
    WRITE_ONCE(vif->bytes_out, vif->bytes_out + skb->len);
    if (borrowed)
        skb_dst_set_noref(skb, &rt->dst);
    else
        skb_dst_set(skb, &rt->dst);
    ip_decrease_ttl(ip_hdr(skb));
    if (tunnel)
        ipmr_tunnel_push(net, vif, vif_dev, skb);
    IPCB(skb)->flags |= IPSKB_FORWARDED;
    // Without forward hooks the end goes on with the route at hand.
    if (nf_hook_list(net, NFPROTO_IPV4, NF_INET_FORWARD)) {
        (void)NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, rt->dst.dev, ipmr_forward_done);
        return;
    }
    (void)ipmr_forward_end(net, nullptr, skb, &rt->dst);
    return;
out_free:
    if (!keep)
        kfree_skb(skb);
}

// The body apart, one for a copy and one for the packet itself, so that
// the slot's checks before it keep no frame and its own holds only what
// its calls need kept, and no copy's send tests whether it copies.
static noinline void ipmr_vif_send_copy(net_namespace *net, vif_device *vif, net_device *vif_dev, skbuff *skb,
                                        bool open)
{
    ipmr_vif_send_body(net, vif, vif_dev, skb, true, open);
}

static noinline void ipmr_vif_send_routed(net_namespace *net, vif_device *vif, net_device *vif_dev, skbuff *skb,
                                          bool open)
{
    ipmr_vif_send_body(net, vif, vif_dev, skb, false, open);
}

[[gnu::always_inline]] static inline void ipmr_vif_send_either(net_namespace *net, vif_device *vif,
                                                               net_device *vif_dev, skbuff *skb, bool keep, bool open)
{
    if (keep)
        return ipmr_vif_send_copy(net, vif, vif_dev, skb, open);
    ipmr_vif_send_routed(net, vif, vif_dev, skb, open);
}

// ipmr_vif_send's other slots: none there, a register device, or a copy
// to keep that is a clone. Its first four arguments are those of the
// slot's two sends, so that the caller's choice among them moves none of
// those.
static noinline void ipmr_vif_send_other(net_namespace *net, vif_device *vif, net_device *vif_dev, skbuff *skb,
                                         bool keep, bool open, mr_table *mrt, int vifi)
{
    if (keep && vif_dev && ((vif->flags & VIFF_REGISTER) || !ipmr_copies_directly(skb))) {
        if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
            ipmr_vif_send(net, mrt, clone, vifi, false, open);
        return;
    }
    if (!vif_dev)
        goto out_free;

    if (vif->flags & VIFF_REGISTER) {
        WRITE_ONCE(vif->pkt_out, vif->pkt_out + 1);
        WRITE_ONCE(vif->bytes_out, vif->bytes_out + skb->len);
        vif_dev->stats.tx_bytes += skb->len;
        vif_dev->stats.tx_packets++;
        (void)ipmr_upcall(mrt, skb, vifi, IGMPMSG_WHOLEPKT);
        goto out_free;
    }
    ipmr_vif_send_either(net, vif, vif_dev, skb, keep, open);
    return;
out_free:
    if (!keep)
        kfree_skb(skb);
}

// Sends skb on slot vifi and consumes it; with keep the packet stays the
// caller's and a copy of it goes, as a clone of it would. The usual slot
// (a device that is not a register one, and a packet to send or to copy
// in one step) goes straight to its send. direct: the packet's copies are
// made in one step (ipmr_copies_directly), and open
// (xfrm_lookup_passes_every_route), which the caller of several sends of
// one packet asks once.
[[gnu::always_inline]] static inline void ipmr_slot_send(net_namespace *net, mr_table *mrt, skbuff *skb, int vifi,
                                                         bool keep, bool direct, bool open)
{
    vif_device *vif = &mrt->vif_table[vifi];
    net_device *vif_dev = READ_ONCE(vif->dev);
    if (vif_dev && !(vif->flags & VIFF_REGISTER) && (!keep || direct))
        return ipmr_vif_send_either(net, vif, vif_dev, skb, keep, open);
    ipmr_vif_send_other(net, vif, vif_dev, skb, keep, open, mrt, vifi);
}

static __unguarded void ipmr_vif_send(net_namespace *net, mr_table *mrt, skbuff *skb, int vifi, bool keep, bool open)
{
    ipmr_slot_send(net, mrt, skb, vifi, keep, keep && ipmr_copies_directly(skb), open);
}

void ipmr_vif_xmit(net_namespace *net, mr_table *mrt, int, skbuff *skb, int vifi)
{
    ipmr_vif_send(net, mrt, skb, vifi, false, xfrm_lookup_passes_every_route(net));
}

// ipmr_forward, in line in the packet's receive, whose frame it shares.
[[gnu::always_inline]] static inline void ipmr_forward_packet(net_namespace *net, mr_table *mrt, net_device *dev,
                                                              skbuff *skb, ipmr_mfc_entry *c, bool local)
{
    const int vif = c->_c.mfc_parent;
    int psend = -1;
    bool open;

    c->_c.mfc_un.res.pkt++;
    c->_c.mfc_un.res.bytes += skb->len;
    c->_c.mfc_un.res.lastuse = jiffies;

    // The arrival's slot: what a wildcard entry and a wrong arrival ask.
    // An (S,G) entry arriving where it should forwards without it.
    int true_vifi = -1;
    if (c->mfc_origin == 0) {
        true_vifi = ipmr_find_vif(mrt, dev);
        if (true_vifi >= 0) {
            // A (*,G) entry reached through a (*,*) proxy skips the
            // arrival check.
            ipmr_mfc_entry *cache_proxy = ipmr_cache_find_any(mrt, 0, vif);
            if (cache_proxy && cache_proxy->_c.mfc_un.res.ttls[true_vifi] < 255)
                goto forward;
        }
    }

    if (mrt->vif_table[vif].dev != dev) {
        if (rt_is_output_route(skb))
            goto dont_forward;
        c->_c.mfc_un.res.wrong_if++;
        if (c->mfc_origin != 0)
            true_vifi = ipmr_find_vif(mrt, dev);
        if (true_vifi >= 0 && mrt->mroute_do_assert &&
            (mrt->mroute_do_pim || c->_c.mfc_un.res.ttls[true_vifi] < 255) &&
            time_after(jiffies, c->_c.mfc_un.res.last_assert + MFC_ASSERT_THRESH)) {
            c->_c.mfc_un.res.last_assert = jiffies;
            (void)ipmr_upcall(mrt, skb, true_vifi, IGMPMSG_WRONGVIF);
            if (mrt->mroute_do_wrvifwhole)
                (void)ipmr_upcall(mrt, skb, true_vifi, IGMPMSG_WRVIFWHOLE);
        }
        goto dont_forward;
    }

forward:
    open = xfrm_lookup_passes_every_route(net);
    WRITE_ONCE(mrt->vif_table[vif].pkt_in, mrt->vif_table[vif].pkt_in + 1);
    WRITE_ONCE(mrt->vif_table[vif].bytes_in, mrt->vif_table[vif].bytes_in + skb->len);

    if (c->mfc_origin == 0 && c->mfc_mcastgrp == 0) {
        // (*,*) sends upstream only.
        if (true_vifi >= 0 && true_vifi != c->_c.mfc_parent &&
            ip_hdr(skb)->ttl > c->_c.mfc_un.res.ttls[c->_c.mfc_parent]) {
            psend = c->_c.mfc_parent;
            goto last_forward;
        }
        goto dont_forward;
    }
    // The slots' sends copy or clone the packet and leave its own header
    // and its form as they are: its TTL, and whether its copies are made
    // in one step, are read once, and so are the entry's bounds and the
    // slot a wildcard entry skips (the arrival's; none for an (S,G) one,
    // and -1 matches no slot).
    {
        const u8 ttl = ip_hdr(skb)->ttl;
        const bool direct = ipmr_copies_directly(skb);
        const int skip = c->mfc_origin != 0 ? -1 : true_vifi;
        const int minvif = c->_c.mfc_un.res.minvif;
        int ct = c->_c.mfc_un.res.maxvif - 1;
        while (ct >= minvif && (ct == skip || ttl <= c->_c.mfc_un.res.ttls[ct]))
            ct--;
        if (ct < minvif)
            goto dont_forward;
        // Each slot found past the first sends the one before it a copy.
        psend = ct;
        for (ct--; ct >= minvif; ct--) {
            if (ct != skip && ttl > c->_c.mfc_un.res.ttls[ct]) {
                ipmr_slot_send(net, mrt, skb, psend, true, direct, open);
                psend = ct;
            }
        }
    }
last_forward:
    if (psend != -1) {
        // The packet itself goes on the last slot: nothing to copy.
        if (!local)
            return ipmr_slot_send(net, mrt, skb, psend, false, false, open);
        ipmr_vif_send(net, mrt, skb, psend, true, open);
    }
dont_forward:
    if (!local)
        kfree_skb(skb);
}

void ipmr_forward(net_namespace *net, mr_table *mrt, net_device *dev, skbuff *skb, ipmr_mfc_entry *c, bool local)
{
    ipmr_forward_packet(net, mrt, dev, skb, c, local);
}

int ipmr_input(skbuff *skb)
{
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(dev);
    const bool local = skb_rtable(skb)->rt_flags & RTCF_LOCAL;
    mr_table *mrt;

    if (netif_is_l3_master(dev)) {
        dev = dev_get_by_index_rcu(net, IPCB(skb)->iif);
        if (!dev) {
            kfree_skb(skb);
            return -ENODEV;
        }
    }
    // Our own copies may come back; never forward one twice.
    if (IPCB(skb)->flags & IPSKB_FORWARDED)
        goto dont_forward;

    mrt = ipmr_table_of(net, skb);
    if (IS_ERR(mrt)) {
        kfree_skb(skb);
        return (int)PTR_ERR(mrt);
    }
    if (!local) {
        if (IPCB(skb)->opt.router_alert) {
            if (ip_router_alert_deliver(skb))
                return 0;
        } else if (ip_hdr(skb)->protocol == IPPROTO_IGMP) {
            sock *mroute_sk = READ_ONCE(mrt->mroute_sk);
            if (mroute_sk) {
                if (skb->conntrack_ref)
                    nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
                skb->conntrack_ref = 0;
                (void)raw_socket_rcv(mroute_sk, skb);
                return 0;
            }
        }
    }

    {
        ipmr_mfc_entry *cache = ipmr_cache_lookup(mrt, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
        if (!cache) {
            const int vif = ipmr_find_vif(mrt, dev);
            if (vif >= 0)
                cache = ipmr_cache_find_any(mrt, ip_hdr(skb)->daddr, vif);
        }
        if (!cache) {
            if (local) {
                skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
                (void)ipv4_local_deliver_entry(skb);
                if (!skb2)
                    return -ENOBUFS;
                skb = skb2;
            }
            const int vif = ipmr_find_vif(mrt, dev);
            if (vif >= 0)
                return ipmr_unres_enqueue(mrt, vif, skb, dev);
            kfree_skb(skb);
            return -ENODEV;
        }
        ipmr_forward_packet(net, mrt, dev, skb, cache, local);
        if (local)
            return ipv4_local_deliver_entry(skb);
        return 0;
    }

dont_forward:
    if (local)
        return ipv4_local_deliver_entry(skb);
    kfree_skb(skb);
    return 0;
}

namespace {

void ipmr_upcall_netlink(mr_table *mrt, const skbuff *pkt)
{
    net_namespace *net = mrt->net;
    const auto *msg = reinterpret_cast<const mroute_upcall_msg *>(skb_network_header(pkt));
    const int payloadlen = (int)pkt->len - (int)sizeof(mroute_upcall_msg);
    const size_t size = nlmsg_align(1) + nla_total_size(1) + nla_total_size(4) * 4 +
                        nla_total_size(payloadlen > 0 ? payloadlen : 0);
    skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
    if (!skb)
        goto errout;
    {
        nlmsg_header *nlh = nlmsg_put(skb, 0, 0, RTM_NEWCACHEREPORT, 1, 0);
        if (!nlh)
            goto errout_free;
        *static_cast<u8 *>(nlmsg_data(nlh)) = RTNL_FAMILY_IPMR;
        __be32 src = msg->im_src, dst = msg->im_dst;
        if (nla_put_u8(skb, 1, msg->im_msgtype) ||
            nla_put_u32(skb, 2, (u32)msg->im_vif | ((u32)msg->im_vif_hi << 8)) ||
            nla_put(skb, 3, 4, &src) || nla_put(skb, 4, 4, &dst) || nla_put_u32(skb, 6, mrt->id))
            goto errout_free;
        netlink_attribute *nla = nla_reserve(skb, 5, payloadlen > 0 ? payloadlen : 0);
        if (!nla || (payloadlen > 0 && skb_copy_bits(pkt, sizeof(mroute_upcall_msg), nla_data(nla), payloadlen)))
            goto errout_free;
        nlmsg_end(skb, nlh);
        rtnl_notify(skb, net, 0, RTNLGRP_IPV4_MROUTE_R, nullptr, GFP_ATOMIC);
        return;
    }
errout_free:
    kfree_skb(skb);
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV4_MROUTE_R, -ENOBUFS);
}

} // namespace

int ipmr_upcall(mr_table *mrt, skbuff *pkt, int vifi, u8 assert)
{
    const int ihl = (int)ip_hdrlen(pkt);
    skbuff *skb;

    if (assert == IGMPMSG_WHOLEPKT || assert == IGMPMSG_WRVIFWHOLE) {
        skb = skb_realloc_headroom(pkt, sizeof(iphdr));
        if (!skb)
            return -ENOBUFS;
        // The copy's header starts where the packet's did.
        skb_push(skb, sizeof(iphdr));
        skb_reset_network_header(skb);
        skb_reset_transport_header(skb);
        auto *msg = reinterpret_cast<mroute_upcall_msg *>(skb_network_header(skb));
        memcpy(msg, skb_network_header(pkt), sizeof(iphdr));
        msg->im_msgtype = assert;
        msg->im_mbz = 0;
        const int v = assert == IGMPMSG_WRVIFWHOLE ? vifi : mrt->mroute_reg_vif_num;
        msg->im_vif = (u8)v;
        msg->im_vif_hi = (u8)(v >> 8);
        iphdr *iph = ip_hdr(skb);
        iph->version_ihl = (u8)((iph->version_ihl & 0xf0) | 5);
        iph->tot_len = cpu_to_be16((u16)(be16_to_cpu(ip_hdr(pkt)->tot_len) + sizeof(iphdr)));
    } else {
        skb = alloc_skb(128, GFP_ATOMIC);
        if (!skb)
            return -ENOBUFS;
        skb_reset_network_header(skb);
        memcpy(skb_put(skb, (unsigned int)ihl), skb_network_header(pkt), (size_t)ihl);
        auto *msg = reinterpret_cast<mroute_upcall_msg *>(skb_network_header(skb));
        ip_hdr(skb)->protocol = 0;
        msg->im_msgtype = assert;
        msg->im_vif = (u8)vifi;
        msg->im_vif_hi = (u8)(vifi >> 8);
        if (dst *d = skb_dst(pkt)) {
            dst_hold(d);
            skb_dst_set(skb, d);
        }
        u8 *igmp = static_cast<u8 *>(skb_put(skb, 8));
        memset(igmp, 0, 8);
        igmp[0] = assert;
        skb_set_transport_header(skb, ihl);
        ip_hdr(skb)->tot_len = cpu_to_be16((u16)skb->len);
    }
    skb->dev = nullptr;

    rcu_read_lock();
    sock *mroute_sk = READ_ONCE(mrt->mroute_sk);
    if (!mroute_sk) {
        rcu_read_unlock();
        kfree_skb(skb);
        return -EINVAL;
    }
    ipmr_upcall_netlink(mrt, skb);
    const int ret = sock_queue_rcv_skb(mroute_sk, skb);
    rcu_read_unlock();
    if (ret < 0) {
        if (net_ratelimit())
            pr_warn("mroute: pending queue full, dropping entries\n");
        kfree_skb(skb);
    }
    return ret;
}

int pimreg_get_iflink(const net_device *) { return 0; }

int pimreg_xmit(skbuff *skb, net_device *dev)
{
    net_namespace *net = dev_net(dev);
    ipv4_flow_key fl4{};
    fl4.flowi4_oif = dev->ifindex;
    fl4.flowi4_iif = skb->iif ? skb->iif : 1;
    fl4.flowi4_mark = skb->mark;
    mr_table *mrt;
    if (ipmr_fib_lookup(net, &fl4, &mrt) < 0) {
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    dev->stats.tx_bytes += skb->len;
    dev->stats.tx_packets++;
    rcu_read_lock();
    (void)ipmr_upcall(mrt, skb, READ_ONCE(mrt->mroute_reg_vif_num), IGMPMSG_WHOLEPKT);
    rcu_read_unlock();
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

int pim_register_decap(mr_table *mrt, skbuff *skb, unsigned int pimlen)
{
    const iphdr *encap = reinterpret_cast<const iphdr *>(skb_transport_header(skb) + pimlen);
    if (!group_addr(encap->daddr) || encap->tot_len == 0 ||
        be16_to_cpu(encap->tot_len) + pimlen > skb->len)
        return 1;
    net_device *reg_dev = nullptr;
    const int reg = READ_ONCE(mrt->mroute_reg_vif_num);
    if (reg >= 0)
        reg_dev = READ_ONCE(mrt->vif_table[reg].dev);
    if (!reg_dev)
        return 1;
    skb->mac_hdr = skb->net_hdr;
    skb_pull(skb, (unsigned int)(reinterpret_cast<const u8 *>(encap) - skb->data));
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x0800);
    skb->ip_summed = ip_summed_none;
    __atomic_fetch_add(&reg_dev->stats.rx_packets, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&reg_dev->stats.rx_bytes, skb->len, __ATOMIC_RELAXED);
    const bool xnet = !net_eq(dev_net(reg_dev), skb->dev ? dev_net(skb->dev) : dev_net(reg_dev));
    skb->dev = reg_dev;
    if (!skb->hash_l4) {
        skb->hash = 0;
        skb->hash_sw = 0;
    }
    skb->queue_index = 0;
    skb_scrub_packet(skb, xnet);
    (void)netif_rx(skb);
    return 0;
}

int pim_v2_rcv(skbuff *skb)
{
    net_namespace *net = dev_net(skb->dev);
    mr_table *mrt;
    if (!skb_may_pull(skb, 8 + sizeof(iphdr)))
        goto drop;
    {
        const u8 *pim = skb_transport_header(skb);
        u32 flags;
        memcpy(&flags, pim + 4, 4);
        if (pim[0] != PIM_V2_REGISTER || (be32_to_cpu(flags) & PIM_NULL_REGISTER))
            goto drop;
        if (csum_fold(csum_partial(pim, 8, 0)) != 0 &&
            csum_fold(skb_checksum(skb, skb_transport_offset(skb), (int)skb->len - skb_transport_offset(skb), 0)) != 0)
            goto drop;
    }
    mrt = ipmr_table_of(net, skb);
    if (IS_ERR(mrt))
        goto drop;
    if (pim_register_decap(mrt, skb, 8))
        goto drop;
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

int pim_v1_rcv(skbuff *skb)
{
    net_namespace *net = dev_net(skb->dev);
    mr_table *mrt;
    if (!skb_may_pull(skb, 8 + sizeof(iphdr)))
        goto drop;
    mrt = ipmr_table_of(net, skb);
    if (IS_ERR(mrt))
        goto drop;
    {
        const u8 *pim = skb_transport_header(skb);
        u32 group;
        memcpy(&group, pim + 4, 4);
        if (!mrt->mroute_do_pim || be32_to_cpu(group) != PIM_V1_VERSION || pim[1] != PIM_V1_REGISTER)
            goto drop;
    }
    if (pim_register_decap(mrt, skb, 8))
        goto drop;
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

int ipmr_route_fill(net_namespace *net, skbuff *skb, __be32 saddr, __be32 daddr, rtmsg *rtm, u32 portid)
{
    mr_table *mrt = ipmr_get_table(net, RT_TABLE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    rcu_read_lock();
    ipmr_mfc_entry *cache = ipmr_cache_find(mrt, saddr, daddr);
    if (!cache && skb->dev) {
        const int vif = ipmr_find_vif(mrt, skb->dev);
        if (vif >= 0)
            cache = ipmr_cache_find_any(mrt, daddr, vif);
    }
    if (!cache) {
        net_device *dev = skb->dev;
        const int vif = dev ? ipmr_find_vif(mrt, dev) : -1;
        if (vif < 0) {
            rcu_read_unlock();
            return -ENODEV;
        }
        skbuff *skb2 = skb_realloc_headroom(skb, sizeof(iphdr));
        if (!skb2) {
            rcu_read_unlock();
            return -ENOMEM;
        }
        netlink_cb(skb2)->portid = portid;
        skb_push(skb2, sizeof(iphdr));
        skb_reset_network_header(skb2);
        iphdr *iph = ip_hdr(skb2);
        iph->version_ihl = 0x05; // version 0 marks a route query
        iph->saddr = saddr;
        iph->daddr = daddr;
        const int err = ipmr_unres_enqueue(mrt, vif, skb2, dev);
        rcu_read_unlock();
        return err;
    }
    const int err = mr_fill_mroute(mrt, skb, &cache->_c, rtm);
    rcu_read_unlock();
    return err;
}

// --- Start-up --------------------------------------------------------------------

namespace {

constinit pernet_ops ipmr_net_ops = {
    .init = ipmr_pernet_init,
    .exit = ipmr_pernet_exit,
    .id = &ipmr_net_id,
    .size = sizeof(ipmr_net_state),
};

constinit notifier_entry ip_mr_notifier = {.notifier_call = ipmr_netdev_event, .next = nullptr, .priority = 0};

constexpr net_protocol pim_protocol = {
    .handler = pim_v2_rcv,
    .err_handler = nullptr,
    .flags = NET_PROTO_NETNS_OK,
};

} // namespace

int ip_mr_init()
{
    mrt_cachep = kmem_cache_create("ip_mrt_cache", sizeof(ipmr_mfc_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!mrt_cachep)
        panic("%s: cannot create the multicast cache\n", "ip_mr_init");
    int err = register_pernet_subsys(&ipmr_net_ops);
    if (err)
        goto reg_pernet_fail;
    err = register_netdevice_notifier(&ip_mr_notifier);
    if (err)
        goto reg_notif_fail;
    if (inet_add_protocol(&pim_protocol, PIM_PROTO) < 0) {
        pr_err("%s: can't add PIM protocol\n", "ip_mr_init");
        err = -EAGAIN;
        goto add_proto_fail;
    }
    rtnl_register_builtin(RTNL_FAMILY_IPMR, RTM_GETROUTE, ipmr_rtm_get_route, ipmr_rtm_dump_routes, 0);
    rtnl_register_builtin(RTNL_FAMILY_IPMR, RTM_NEWROUTE, ipmr_rtm_route_change, nullptr, 0);
    rtnl_register_builtin(RTNL_FAMILY_IPMR, RTM_DELROUTE, ipmr_rtm_route_change, nullptr, 0);
    rtnl_register_builtin(RTNL_FAMILY_IPMR, RTM_GETLINK, nullptr, ipmr_rtm_dump_link, 0);
    return 0;
add_proto_fail:
    (void)unregister_netdevice_notifier(&ip_mr_notifier);
reg_notif_fail:
    unregister_pernet_subsys(&ipmr_net_ops);
reg_pernet_fail:
    kmem_cache_destroy(mrt_cachep);
    mrt_cachep = nullptr;
    return err;
}
