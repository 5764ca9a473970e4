// Multicast routing routines that do not depend on the address family:
// table allocation, slot set-up, the cache lookups with their wildcard
// rules, the multicast part of route messages, route dumps and the replay
// of a family's state to a new forwarding-table listener.
#include <net/mroute.h>
#include <net/ip_fib.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/hardirq.h>
#include <uapi/route_msg.h>

// Holds the table code that address families share by passing in their own ops and callbacks. A
// new table gets its hash, lists and timer here before the family hook sees it, and failure comes
// back as an error pointer, not as null. The lookups walk the entries that share one hash key and
// choose by parent slot or by whether a slot's TTL is below 255, the mark of a slot that is not
// forwarded to. Route dumps hand entries to the family's fill callback and keep their position in
// cb->args between calls.
mr_table *mr_table_alloc(net_namespace *net, u32 id, const mr_table_ops *ops, void (*expire_func)(wheel_timer *t),
                         void (*table_set)(mr_table *mrt, net_namespace *net))
{
    mr_table *mrt = static_cast<mr_table *>(kzalloc(sizeof(*mrt), GFP_KERNEL));
    if (!mrt)
        return static_cast<mr_table *>(ERR_PTR(-ENOMEM));
    mrt->id = id;
    mrt->net = net;
    mrt->ops = *ops;
    int err = rhltable_init(&mrt->mfc_hash, mrt->ops.rht_params);
    // Only the memory exists at this point, so kfree alone undoes the work.
    if (err) {
        kfree(mrt);
        return static_cast<mr_table *>(ERR_PTR(err));
    }
    INIT_LIST_HEAD(&mrt->mfc_cache_list);
    INIT_LIST_HEAD(&mrt->mfc_unres_queue);
    timer_setup(&mrt->ipmr_expire_timer, expire_func, 0);
    // Slot 0 is a valid index, so the zeroed memory cannot stand for "no register slot".
    mrt->mroute_reg_vif_num = -1;
    // The hook runs last because it may hand the table to others, who then find the lists, hash
    // and timer ready.
    table_set(mrt, net);
    return mrt;
}

void vif_device_init(vif_device *v, net_device *dev, unsigned long rate_limit, unsigned char threshold,
                     unsigned short flags, unsigned short get_iflink_mask)
{
    // A null device marks the slot as unused, so the slot stays out of use until the caller stores
    // the device after this set-up.
    v->dev = nullptr;
    v->bytes_in = v->bytes_out = 0;
    v->pkt_in = v->pkt_out = 0;
    v->rate_limit = (u32)rate_limit;
    v->flags = flags;
    v->threshold = threshold;
    // Flags in the mask select the index of the underlying link, while other slots record the
    // device's own index.
    v->link = (v->flags & get_iflink_mask) ? dev_get_iflink(dev) : dev->ifindex;
}

static mr_mfc *mfc_of(rhlist_head *n) { return container_of(n, mr_mfc, mnode); }

rhlist_head *mr_mfc_hash_lookup(mr_table *mrt, const void *hasharg)
{
    return rhltable_lookup(&mrt->mfc_hash, hasharg);
}

// Several entries may share a key and differ by parent. With parents 1 and 3 under one key, asking
// for 3 gives the second entry, and asking for -1 gives whichever comes first in the list.
mr_mfc *mr_mfc_find_parent(mr_table *mrt, const void *hasharg, int parent)
{
    for (rhlist_head *n = mr_mfc_hash_lookup(mrt, hasharg); n; n = n->next) {
        mr_mfc *c = mfc_of(n);
        if (parent == -1 || parent == c->mfc_parent)
            return c;
    }
    return nullptr;
}

mr_mfc *mr_mfc_find_any_parent(mr_table *mrt, int vifi)
{
    // The slot indexes ttls below, so it must be in range first. Callers may pass an entry's
    // parent unchecked and get null when it names no slot.
    if (vifi < 0 || vifi >= MAXVIFS)
        return nullptr;
    for (rhlist_head *n = mr_mfc_hash_lookup(mrt, mrt->ops.cmparg_any); n; n = n->next) {
        mr_mfc *c = mfc_of(n);
        if (c->mfc_un.res.ttls[vifi] < 255)
            return c;
    }
    return nullptr;
}

// Tries the entries under the given key first, each on its own TTLs and then through a (*,*)
// entry, and falls back to a (*,*) entry alone when none of them fits.
mr_mfc *mr_mfc_find_any(mr_table *mrt, int vifi, const void *hasharg)
{
    if (vifi < 0 || vifi >= MAXVIFS)
        return nullptr;
    for (rhlist_head *n = mr_mfc_hash_lookup(mrt, hasharg); n; n = n->next) {
        mr_mfc *c = mfc_of(n);
        if (c->mfc_un.res.ttls[vifi] < 255)
            return c;
        // A (*,*) entry of this entry's parent that forwards to the slot
        // makes the entry usable for it too.
        mr_mfc *proxy = mr_mfc_find_any_parent(mrt, c->mfc_parent);
        // The proxy was chosen because it forwards to the parent, so the wanted slot needs its own
        // test. With parent 2 and slot 5 closed in the entry, a proxy open for both 2 and 5 still
        // returns the entry, not the proxy.
        if (proxy && proxy->mfc_un.res.ttls[vifi] < 255)
            return c;
    }
    return mr_mfc_find_any_parent(mrt, vifi);
}

// Copied whole into the message, so the layout is what user space reads. The size check below
// keeps padding from slipping in.
struct mfc_stats_attr {
    u64 mfcs_packets;
    u64 mfcs_bytes;
    u64 mfcs_wrong_if;
};
static_assert(sizeof(mfc_stats_attr) == 24);

// Returns 1 when done, -ENOENT for an unresolved entry and -EMSGSIZE when the message is full.
// Attributes already written stay in place on failure, so the caller must cancel the message.
int mr_fill_mroute(mr_table *mrt, skbuff *skb, mr_mfc *c, rtmsg *rtm)
{
    if (c->mfc_parent >= MAXVIFS) {
        rtm->rtm_flags |= 0x20; // unresolved
        return -ENOENT;
    }
    if (vif_dev_in_use(mrt, c->mfc_parent) &&
        nla_put_u32(skb, RTA_IIF, (u32)mrt->vif_table[c->mfc_parent].dev->ifindex) < 0)
        return -EMSGSIZE;
    if (c->mfc_flags & MFC_OFFLOAD)
        rtm->rtm_flags |= RTNH_F_OFFLOAD;
    // The next hops as user space reads them: attribute 9 by its plain
    // type, without the nested flag.
    auto *mp_attr = reinterpret_cast<netlink_attribute *>(skb->tail);
    // The pointer was taken from the tail just before this call, so it addresses the header
    // written here. Its length is zero until nla_nest_end stretches it over the hops.
    if (nla_put(skb, RTA_MULTIPATH, 0, nullptr))
        return -EMSGSIZE;
    for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
        if (!vif_dev_in_use(mrt, ct) || c->mfc_un.res.ttls[ct] >= 255)
            continue;
        auto *nhp = static_cast<route_nexthop_entry *>(nla_reserve_nohdr(skb, sizeof(route_nexthop_entry)));
        if (!nhp) {
            nla_nest_cancel(skb, mp_attr);
            return -EMSGSIZE;
        }
        nhp->rtnh_flags = 0;
        nhp->rtnh_hops = c->mfc_un.res.ttls[ct];
        nhp->rtnh_ifindex = mrt->vif_table[ct].dev->ifindex;
        nhp->rtnh_len = sizeof(*nhp);
    }
    nla_nest_end(skb, mp_attr);

    const unsigned long now = jiffies;
    const unsigned long lastuse = READ_ONCE(c->mfc_un.res.lastuse);
    // The entry can be used after jiffies was read. With now at 1000 and lastuse at 1001 the plain
    // difference would wrap to a huge value, so it counts as zero.
    const unsigned long idle = time_after(now, lastuse) ? now - lastuse : 0;
    mfc_stats_attr mfcs;
    mfcs.mfcs_packets = c->mfc_un.res.pkt;
    mfcs.mfcs_bytes = c->mfc_un.res.bytes;
    mfcs.mfcs_wrong_if = c->mfc_un.res.wrong_if;
    if (nla_put_64bit(skb, RTA_MFC_STATS, sizeof(mfcs), &mfcs, RTA_PAD) ||
        nla_put_u64_64bit(skb, RTA_EXPIRES, jiffies_to_clock_t((u32)idle), RTA_PAD))
        return -EMSGSIZE;
    rtm->rtm_type = RTN_MULTICAST;
    return 1;
}

// Whether the entry sends out of the filter's device.
static bool mr_mfc_uses_dev(const mr_table *mrt, const mr_mfc *c, const net_device *dev)
{
    for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
        if (vif_dev_in_use(mrt, ct) && c->mfc_un.res.ttls[ct] < 255 && mrt->vif_table[ct].dev == dev)
            return true;
    }
    return false;
}

// One index runs through both lists, so a single number in cb->args[1] marks the place to resume.
// With 5 resolved and 2 unresolved entries, running out of room at the last one stores 6, and the
// next call skips 0 to 5. Entries the filter rejects are counted too, which keeps the numbering
// the same between calls.
int mr_table_dump(mr_table *mrt, skbuff *skb, netlink_dump_context *cb, mr_fill_fn fill, spinlock_t *lock,
                  const fib_route_dump_filter *filter)
{
    const unsigned int e = (unsigned int)cb->args[1];
    unsigned int idx = 0;
    int flags = 2; // multi-part
    int err = 0;
    if (filter->filter_set)
        flags |= 0x20; // dump filtered
    mr_mfc *mfc;
    list_for_each_entry(mfc, &mrt->mfc_cache_list, list) {
        if (idx < e)
            goto next_entry;
        if (filter->dev && !mr_mfc_uses_dev(mrt, mfc, filter->dev))
            goto next_entry;
        err = fill(mrt, skb, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, mfc, RTM_NEWROUTE, flags);
        if (err < 0)
            goto out;
    next_entry:
        idx++;
    }
    // Bottom halves stay off while the lock is held, so a softirq on this CPU cannot spin on it.
    // The fill callback runs under the lock here and must not sleep.
    local_bh_disable();
    spin_lock(lock);
    list_for_each_entry(mfc, &mrt->mfc_unres_queue, list) {
        if (idx < e)
            goto next_entry2;
        if (filter->dev && !mr_mfc_uses_dev(mrt, mfc, filter->dev))
            goto next_entry2;
        err = fill(mrt, skb, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, mfc, RTM_NEWROUTE, flags);
        if (err < 0) {
            spin_unlock(lock);
            local_bh_enable();
            goto out;
        }
    next_entry2:
        idx++;
    }
    spin_unlock(lock);
    local_bh_enable();
    err = 0;
out:
    cb->args[1] = (long)idx;
    return err;
}

int mr_rtm_dumproute(skbuff *skb, netlink_dump_context *cb, mr_table *(*iter)(net_namespace *net, mr_table *mrt),
                     mr_fill_fn fill, spinlock_t *lock, const fib_route_dump_filter *filter)
{
    const unsigned int s_t = (unsigned int)cb->args[0];
    net_namespace *net = sock_net(cb->skb->sk);
    unsigned int t = 0;
    // Multicast routes carry no protocol, flags or unicast type.
    if (filter->filter_set && (filter->protocol || filter->flags || (filter->rt_type && filter->rt_type != RTN_MULTICAST)))
        return (int)skb->len;
    for (mr_table *mrt = iter(net, nullptr); mrt; mrt = iter(net, mrt)) {
        if (t < s_t)
            goto next_table;
        // Leaving before t is raised makes the next call return to this table, at the entry the
        // table dump stored.
        if (mr_table_dump(mrt, skb, cb, fill, lock, filter) < 0)
            break;
        // The stored index belongs to the finished table, and the next one must start at its first
        // entry.
        cb->args[1] = 0;
    next_table:
        t++;
    }
    cb->args[0] = (long)t;
    return (int)skb->len;
}

// Replays rules first, then each table's slots, then its resolved routes, because routes refer to
// slots by index. The first non-zero result ends the replay and goes back to the caller, with the
// earlier events already delivered.
int mr_dump(net_namespace *net, notifier_entry *nb, int family,
            int (*rules_dump)(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack),
            mr_table *(*mr_iter)(net_namespace *net, mr_table *mrt), netlink_ack_info *extack)
{
    int err = rules_dump(net, nb, extack);
    if (err)
        return err;
    for (mr_table *mrt = mr_iter(net, nullptr); mrt; mrt = mr_iter(net, mrt)) {
        for (int vifi = 0; vifi < mrt->maxvif; vifi++) {
            vif_device *v = &mrt->vif_table[vifi];
            if (!v->dev)
                continue;
            vif_entry_notifier_info info{};
            info.info.family = family;
            info.info.extack = extack;
            info.dev = v->dev;
            info.vif_index = (u16)vifi;
            info.vif_flags = v->flags;
            info.tb_id = mrt->id;
            err = call_fib_notifier(nb, FIB_EVENT_VIF_ADD, &info.info);
            if (err)
                return err;
        }
        mr_mfc *mfc;
        list_for_each_entry(mfc, &mrt->mfc_cache_list, list) {
            mfc_entry_notifier_info info{};
            info.info.family = family;
            info.info.extack = extack;
            info.mfc = mfc;
            info.tb_id = mrt->id;
            err = call_fib_notifier(nb, FIB_EVENT_ENTRY_ADD, &info.info);
            if (err)
                return err;
        }
    }
    return 0;
}
