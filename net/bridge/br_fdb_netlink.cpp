// Forwarding-database requests of routing netlink on the bridge device:
// add, delete, dump and get. The network core's neighbour handlers parse
// the request and call these under rtnl_lock with the device it named, the
// bridge itself (entries of no port) or one of its ports. Entry changes
// take the hash lock with softirqs off; the dump and get read under RCU.
#include <net/br_private.h>
#include <net/ethernet.h>
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

namespace {

constexpr nla_policy policy_of(u8 type)
{
    nla_policy p{};
    p.type = type;
    return p;
}

constexpr nla_policy nfea_policy[NFEA_MAX + 1] = {
    {},
    policy_of(NLA_TYPE_U8),
    policy_of(NLA_TYPE_FLAG),
};

// The request's target: the bridge (no port) or a port of it; null
// when the device is neither.
bridge_priv *fdb_target(net_device *dev, bridge_port **p)
{
    if (netif_is_bridge_master(dev)) {
        *p = nullptr;
        return static_cast<bridge_priv *>(netdev_priv(dev));
    }
    *p = br_port_get_rtnl(dev);
    return *p ? (*p)->br : nullptr;
}

bridge_vlan_group *fdb_target_vlans(bridge_priv *br, bridge_port *p)
{
    return p ? nbp_vlan_group(p) : br_vlan_group(br);
}

bool vlan_in_use(bridge_vlan_group *vg, u16 vid)
{
    const bridge_vlan *v = br_vlan_find_entry(vg, vid);
    return v && br_vlan_should_use(v);
}

bool port_learns(const bridge_port *p)
{
    const u8 state = READ_ONCE(p->state);
    return state == BR_STATE_LEARNING || state == BR_STATE_FORWARDING;
}

// One entry of an add, under the hash lock: the refusals first, then the
// entry made or taken over and its state, sticky and notification bits
// brought to what was asked; announced only when something changed.
int fdb_add_entry(bridge_priv *br, bridge_port *p, const u8 *addr, u16 state, u8 ntf_flags, u16 nlh_flags, u16 vid,
                  const netlink_attribute *const *nfea_tb)
{
    if (p && !port_learns(p) && !(state & (NUD_PERMANENT | NUD_NOARP)))
        return -EPERM;
    if (!p && !(state & NUD_PERMANENT)) {
        pr_info("bridge: RTM_NEWNEIGH %s without NUD_PERMANENT\n", br->dev->name);
        return -EINVAL;
    }
    if ((ntf_flags & NTF_STICKY) && (state & NUD_PERMANENT))
        return -EINVAL;
    u8 notify = 0;
    if (nfea_tb[NFEA_ACTIVITY_NOTIFY]) {
        notify = nla_get_u8(nfea_tb[NFEA_ACTIVITY_NOTIFY]);
        if (notify > (FDB_NOTIFY_BIT | FDB_NOTIFY_INACTIVE_BIT) || notify == FDB_NOTIFY_INACTIVE_BIT)
            return -EINVAL;
    }

    bool modified = false;
    bridge_fdb_entry *f = br_fdb_find_locked(br, addr, vid);
    if (!f) {
        if (!(nlh_flags & NLM_F_CREATE))
            return -ENOENT;
        // Marked as the user's from the start, so that a table full of
        // learnt entries never refuses it; step f sets the bit anyway.
        f = br_fdb_create(br, p, addr, vid, 1ul << BR_FDB_ADDED_BY_USER);
        if (!f)
            return -ENOMEM;
        modified = true;
    } else {
        if (nlh_flags & NLM_F_EXCL)
            return -EEXIST;
        if (READ_ONCE(f->dst) != p) {
            rcu_assign_pointer(f->dst, p);
            modified = true;
        }
    }

    // The state asked for, by the precedence below: a client sending
    // NUD_NOARP with NUD_REACHABLE asks for a static entry, and a static
    // entry asked for again is unchanged.
    const u8 wanted = (state & NUD_PERMANENT) ? NUD_PERMANENT : (state & NUD_NOARP) ? NUD_NOARP : NUD_REACHABLE;
    if (br_fdb_nud_state(br, f) != wanted) {
        if (state & NUD_PERMANENT) {
            fdb_set(f, BR_FDB_LOCAL);
            if (!fdb_test_and_set(f, BR_FDB_STATIC))
                br_fdb_add_hw_addr(br, addr);
        } else if (state & NUD_NOARP) {
            fdb_clear(f, BR_FDB_LOCAL);
            if (!fdb_test_and_set(f, BR_FDB_STATIC))
                br_fdb_add_hw_addr(br, addr);
        } else {
            fdb_clear(f, BR_FDB_LOCAL);
            if (fdb_test_and_clear(f, BR_FDB_STATIC))
                br_fdb_del_hw_addr(br, addr);
        }
        modified = true;
    }

    const bool sticky = ntf_flags & NTF_STICKY;
    if (sticky != fdb_test(f, BR_FDB_STICKY)) {
        if (sticky)
            fdb_set(f, BR_FDB_STICKY);
        else
            fdb_clear(f, BR_FDB_STICKY);
        modified = true;
    }

    if ((notify & FDB_NOTIFY_INACTIVE_BIT) && !fdb_test_and_set(f, BR_FDB_NOTIFY_INACTIVE))
        modified = true;
    if (notify & FDB_NOTIFY_BIT) {
        if (!fdb_test_and_set(f, BR_FDB_NOTIFY))
            modified = true;
    } else if (fdb_test_and_clear(f, BR_FDB_NOTIFY)) {
        fdb_clear(f, BR_FDB_NOTIFY_INACTIVE);
        modified = true;
    }

    fdb_set(f, BR_FDB_ADDED_BY_USER);
    const unsigned long now = jiffies;
    f->used = now;
    if (modified) {
        if (!nfea_tb[NFEA_DONT_REFRESH])
            f->updated = now;
        br_fdb_notify(br, f, RTM_NEWNEIGH);
    }
    return 0;
}

// The entry of the port (none for the bridge) for one VLAN.
int fdb_delete_by_port(bridge_priv *br, const bridge_port *p, const u8 *addr, u16 vid)
{
    int err = -ENOENT;
    local_bh_disable();
    spin_lock(&br->hash_lock);
    bridge_fdb_entry *f = br_fdb_find_locked(br, addr, vid);
    if (f && f->dst == p) {
        br_fdb_delete_entry(br, f, true);
        err = 0;
    }
    spin_unlock(&br->hash_lock);
    local_bh_enable();
    return err;
}

} // namespace

int br_fdb_user_add_one(bridge_priv *br, bridge_port *p, const u8 *addr, u16 state, u8 ntf_flags, u16 nlh_flags,
                        u16 vid, const netlink_attribute *const *nfea_tb, netlink_ack_info *extack)
{
    if (ntf_flags & NTF_USE) {
        if (!p) {
            pr_info("bridge: RTM_NEWNEIGH %s with NTF_USE is not supported\n", br->dev->name);
            return -EINVAL;
        }
        if (!port_learns(p))
            return 0;
        rcu_read_lock();
        local_bh_disable();
        br_fdb_learn(br, p, addr, vid, 1ul << BR_FDB_ADDED_BY_USER);
        local_bh_enable();
        rcu_read_unlock();
        return 0;
    }
    if (ntf_flags & NTF_EXT_LEARNED) {
        if (!p && !(state & NUD_PERMANENT)) {
            if (extack)
                extack->msg = "bridge: FDB entry towards bridge must be permanent";
            return -EINVAL;
        }
        return br_fdb_external_learn(br, p, addr, vid, true);
    }
    local_bh_disable();
    spin_lock(&br->hash_lock);
    const int err = fdb_add_entry(br, p, addr, state, ntf_flags, nlh_flags, vid, nfea_tb);
    spin_unlock(&br->hash_lock);
    local_bh_enable();
    return err;
}

int br_fdb_netlink_add(void *ndm_p, void *tb_p[], net_device *dev, const unsigned char *addr, u16 vid,
                       u16 nlh_flags, netlink_ack_info *extack)
{
    const auto *ndm = static_cast<const ndmsg *>(ndm_p);
    const auto *const *tb = reinterpret_cast<const netlink_attribute *const *>(tb_p);
    if (!(ndm->ndm_state & (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE))) {
        pr_info("bridge: RTM_NEWNEIGH with invalid state %#x\n", (unsigned int)ndm->ndm_state);
        return -EINVAL;
    }
    if (is_zero_ether_addr(addr)) {
        pr_info("bridge: RTM_NEWNEIGH with invalid ether address\n");
        return -EINVAL;
    }
    bridge_port *p;
    bridge_priv *br = fdb_target(dev, &p);
    if (!br) {
        pr_info("bridge: RTM_NEWNEIGH %s not a bridge port\n", dev->name);
        return -EINVAL;
    }
    const netlink_attribute *nfea_tb[NFEA_MAX + 1] = {};
    if (const netlink_attribute *ext = tb[NDA_FDB_EXT_ATTRS]) {
        if (!(ext->type & NLA_F_NESTED)) {
            if (extack) {
                extack->msg = "NLA_F_NESTED is missing";
                extack->bad_attr = ext;
            }
            return -EINVAL;
        }
        const int err = __nla_parse(nfea_tb, NFEA_MAX, static_cast<const netlink_attribute *>(nla_data(ext)),
                                    nla_len(ext), nfea_policy, NLV_STRICT, extack);
        if (err < 0)
            return err;
    }

    bridge_vlan_group *vg = fdb_target_vlans(br, p);
    if (vid) {
        if (!vlan_in_use(vg, vid)) {
            pr_info("bridge: RTM_NEWNEIGH with unconfigured vlan %d on %s\n", (int)vid, dev->name);
            return -EINVAL;
        }
        return br_fdb_user_add_one(br, p, addr, ndm->ndm_state, ndm->ndm_flags, nlh_flags, vid, nfea_tb, extack);
    }
    // VLAN 0, then every VLAN in use; the entries made before a failure
    // stay.
    int err = br_fdb_user_add_one(br, p, addr, ndm->ndm_state, ndm->ndm_flags, nlh_flags, 0, nfea_tb, extack);
    if (err || !vg)
        return err;
    const bridge_vlan *v;
    list_for_each_entry(v, &vg->sorted_list, list) {
        if (!br_vlan_should_use(v))
            continue;
        err = br_fdb_user_add_one(br, p, addr, ndm->ndm_state, ndm->ndm_flags, nlh_flags, v->vid, nfea_tb, extack);
        if (err)
            break;
    }
    return err;
}

int br_fdb_netlink_del(void *, void *[], net_device *dev, const unsigned char *addr, u16 vid)
{
    bridge_port *p;
    bridge_priv *br = fdb_target(dev, &p);
    if (!br) {
        pr_info("bridge: RTM_DELNEIGH %s not a bridge port\n", dev->name);
        return -EINVAL;
    }
    bridge_vlan_group *vg = fdb_target_vlans(br, p);
    if (vid) {
        if (!vlan_in_use(vg, vid)) {
            pr_info("bridge: RTM_DELNEIGH with unconfigured vlan %d on %s\n", (int)vid, dev->name);
            return -EINVAL;
        }
        return fdb_delete_by_port(br, p, addr, vid);
    }
    // Every VLAN is tried: 0 when any one entry went.
    int err = -ENOENT & fdb_delete_by_port(br, p, addr, 0);
    if (vg) {
        const bridge_vlan *v;
        list_for_each_entry(v, &vg->sorted_list, list) {
            if (br_vlan_should_use(v))
                err &= fdb_delete_by_port(br, p, addr, v->vid);
        }
    }
    return err;
}

int br_fdb_netlink_dump(skbuff *skb, void *cbp, net_device *dev, net_device *filter_dev, int *idx)
{
    auto *cb = static_cast<netlink_callback *>(cbp);
    if (!netif_is_bridge_master(dev))
        return 0;
    auto *br = static_cast<bridge_priv *>(netdev_priv(dev));
    int err = 0;
    if (!filter_dev) {
        err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
        if (err < 0)
            return err;
    }
    const u32 portid = netlink_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    rcu_read_lock();
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (*idx < cb->args[2])
            goto skip;
        {
            const bridge_port *dst = rcu_dereference(f->dst);
            if (filter_dev && (!dst || dst->dev != filter_dev)) {
                if (filter_dev != dev)
                    goto skip;
                // The bridge as filter: its own entries too.
                if (dst)
                    goto skip;
            }
            if (!filter_dev && dst)
                goto skip;
            err = br_fdb_fill_info(skb, br, f, portid, seq, RTM_NEWNEIGH, NLM_F_MULTI);
            if (err < 0)
                break;
        }
    skip:
        *idx += 1;
    }
    rcu_read_unlock();
    return err;
}

int br_fdb_netlink_get(skbuff *skb, void *[], net_device *dev, const unsigned char *addr, u16 vid, u32 portid,
                       u32 seq, netlink_ack_info *extack)
{
    auto *br = static_cast<bridge_priv *>(netdev_priv(dev));
    int err;
    rcu_read_lock();
    const bridge_fdb_entry *f = br_fdb_lookup(br, addr, vid);
    if (!f) {
        if (extack)
            extack->msg = "Fdb entry not found";
        err = -ENOENT;
    } else {
        err = br_fdb_fill_info(skb, br, f, portid, seq, RTM_NEWNEIGH, 0);
    }
    rcu_read_unlock();
    return err;
}
