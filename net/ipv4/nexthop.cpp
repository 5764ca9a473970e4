// Next-hop objects and groups: their per-name-space id tree and device
// hash, the routing-netlink requests that create, replace, delete, read and
// dump them, path choice inside a group and the device-event rules.
// Every change runs under the configuration lock; the data path reads the
// content pointers and group arrays under RCU.
#include <net/nexthop.h>
#include <morvu/compiler.h>
#include <net/ipv6_stubs.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/lwtunnel.h>
#include <net/l3mdev.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <net/arp.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/gfp.h>
#include <morvu/hardirq.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/random_services.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {

// Stays zero until registration of nexthop_net_ops fills it in. nexthop_find_by_id relies on that
// and treats zero as "no next-hop state", so a lookup made before then returns null instead of
// reading per-namespace storage that is not there.
unsigned int nexthop_net_id;

constexpr nla_policy nh_pol(u8 type)
{
    nla_policy p{};
    p.type = type;
    return p;
}

// The index is the attribute number, so the order of the rows matters: nla_parse checks attribute
// n against row n. nh_check_attr_group also depends on the numbering when it walks the range
// between the group type and the forwarding-database flag.
constexpr nla_policy rtm_nh_policy[NHA_MAX + 1] = {
    nh_pol(NLA_TYPE_UNSPEC),
    nh_pol(NLA_TYPE_U32),    // 1 id
    nh_pol(NLA_TYPE_BINARY), // 2 group
    nh_pol(NLA_TYPE_U16),    // 3 group type
    nh_pol(NLA_TYPE_FLAG),   // 4 blackhole
    nh_pol(NLA_TYPE_U32),    // 5 output device
    nh_pol(NLA_TYPE_BINARY), // 6 gateway
    nh_pol(NLA_TYPE_U16),    // 7 encapsulation type
    nh_pol(NLA_TYPE_NESTED), // 8 encapsulation
    nh_pol(NLA_TYPE_FLAG),   // 9 groups only
    nh_pol(NLA_TYPE_U32),    // 10 master device
    nh_pol(NLA_TYPE_FLAG),   // 11 forwarding database
};

// nh_info holds either kind of content and the cast checks nothing. Callers must have looked at
// is_group first, or know the kind from an earlier check. Group members are single objects,
// because nh_check_attr_group refuses a group inside a group.
inline nexthop_single *nh_single(const nexthop *nh) { return static_cast<nexthop_single *>(nh->nh_info); }
inline nexthop_group *nh_group(const nexthop *nh) { return static_cast<nexthop_group *>(nh->nh_info); }

// Folds the higher bits of the interface index into the bucket number. Masking with size minus one
// needs a power-of-two table. The insert in nexthop_create and both device-event walks must use
// this same function, or the walks would look in the wrong bucket.
inline unsigned int nh_dev_hashfn(unsigned int val)
{
    const unsigned int mask = NH_DEV_HASHSIZE - 1;
    return (val ^ (val >> NH_DEV_HASHBITS) ^ (val >> (NH_DEV_HASHBITS * 2))) & mask;
}

// A namespace without IPv4 state counts as being in compatibility mode. In that mode
// insert_nexthop follows a replacement with a fresh announcement of the routes that use the
// object.
bool nexthop_compat_mode(const net_namespace *net)
{
    const ipv4_net_state *st = ipv4_net_if_ready(net);
    return !st || st->sysctl_nexthop_compat_mode;
}

// The counter skips zero when it wraps: from 4294967295 the first step gives 0 and the loop steps
// once more to 1. Dumps read a previous value of zero as "no earlier part", so a zero here would
// hide a change from them.
void nh_base_seq_inc(net_namespace *net)
{
    nexthop_netns *nn = nexthop_net(net);
    while (++nn->seq == 0)
        ;
}

// The reference count is still zero on return; nexthop_add sets it to one. Until then the error
// paths of the creators free the object with kfree and not with nexthop_put. The list heads need
// explicit set-up because an empty list points at itself, which zeroed memory does not.
nexthop *nexthop_alloc()
{
    auto *nh = static_cast<nexthop *>(kzalloc(sizeof(nexthop), GFP_KERNEL));
    if (!nh)
        return nullptr;
    INIT_LIST_HEAD(&nh->fi_list);
    INIT_LIST_HEAD(&nh->f6i_list);
    INIT_LIST_HEAD(&nh->grp_list);
    INIT_LIST_HEAD(&nh->fdb_list);
    return nh;
}

// The entries follow the header in the same allocation, hence the size sum. The entries come
// zeroed, so their bounds are zero until nh_group_rebalance runs.
nexthop_group *nexthop_grp_alloc(u16 num_nh)
{
    const size_t sz = sizeof(nexthop_group) + (size_t)num_nh * sizeof(nexthop_group_entry);
    auto *nhg = static_cast<nexthop_group *>(kzalloc(sz, GFP_KERNEL));
    if (nhg)
        nhg->num_nh = num_nh;
    return nhg;
}

// Drops the reference that each entry holds on its member, which may in turn release that member.
// The entries must already be off the members' lists (remove_nexthop_group does that), since a
// link left behind would point into freed memory. The spare array is freed without touching its
// entries, because the references belong to the array in use.
void nexthop_free_group(nexthop *nh)
{
    nexthop_group *nhg = nh_group(nh);
    for (int i = 0; i < nhg->num_nh; i++) {
        nexthop_group_entry *nhge = &nhg->nh_entries[i];
        WARN_ON(!list_empty(&nhge->nh_list));
        nexthop_put(nhge->nh);
    }
    WARN_ON(nhg->spare == nhg);
    kfree(nhg->spare);
    kfree(nhg);
}

// The family picks which layout the shared storage holds. For IPv6 the common part is handed over
// as a fib6_nexthop, the same view nh_create_ipv6 used to build it.
void fib_nh_ipv4_release_single(nexthop_single *nhi)
{
    if (nhi->family == AF_INET)
        fib_nh_ipv4_release(&nhi->fib_nh);
    else if (nhi->family == AF_INET6)
        ipv6_stub->fib6_nexthop_release(reinterpret_cast<fib6_nexthop *>(&nhi->fib_nhc));
}

void nexthop_free_single(nexthop *nh)
{
    nexthop_single *nhi = nh_single(nh);
    fib_nh_ipv4_release_single(nhi);
    kfree(nhi);
}

// The gateway of a member: its neighbour entry decides when present. The
// tables' lookups are lockless under RCU, whose reader section the path
// choice already is (as on the output path): no bottom-half mask.
inline bool ipv4_good_nh(const fib_nh_common *nhc)
{
    neigh_table *tbl = neigh_table_get_rcu(NEIGH_ARP_TABLE);
    net_device *dev = nhc->nhc_dev;
    if (!tbl || !dev)
        return true;
    const neighbour *n = arp_lookup_noref(tbl, arp_entry_key(dev, nhc->nhc_gw.ipv4), dev);
    // No neighbour entry counts as good, because nothing has shown the gateway to be unreachable
    // yet. Only an entry that exists and is outside the valid states rules the member out.
    return !n || (READ_ONCE(n->nud_state) & NUD_VALID) != 0;
}

bool ipv6_good_nh(const fib_nh_common *nhc)
{
    neigh_table *tbl = ipv6_stub->nd_tbl;
    if (!tbl || !nhc->nhc_dev)
        return true;
    const neighbour *n = __neigh_lookup_noref(tbl, nhc->nhc_gw.ipv6, nhc->nhc_dev);
    return !n || (READ_ONCE(n->nud_state) & NUD_VALID) != 0;
}

// Splits the 31-bit hash range in proportion to the weights; each bound is the last hash its
// member takes. With weights 1 and 3 the total is 4: the first bound is (2^31 + 2) / 4 - 1 =
// 536870911, the second (4 * 2^31 + 2) / 4 - 1 = 2147483647. The last bound thus covers the
// largest non-negative int. The total must not be zero, which holds because stored weights are at
// least 1.
void nh_group_rebalance(nexthop_group *nhg)
{
    int total = 0;
    for (int i = 0; i < nhg->num_nh; i++)
        total += nhg->nh_entries[i].weight;
    int w = 0;
    for (int i = 0; i < nhg->num_nh; i++) {
        nexthop_group_entry *nhge = &nhg->nh_entries[i];
        w += nhge->weight;
        // The shift is done in 64 bits since the weight sum times 2^31 does not fit in 32. Adding
        // half the total before the division rounds to nearest.
        const int upper_bound = (int)(((((u64)w) << 31) + (u64)(total / 2)) / (u64)total - 1);
        atomic_set(&nhge->upper_bound, upper_bound);
    }
}

// ---------------------------------------------------------------------------
// Messages.

int nh_fill_gateway(skbuff *skb, const fib_nh_common *nhc)
{
    // The gateway's own family decides and not the object's. Without a gateway nothing is added,
    // and 0 still means success.
    if (nhc->nhc_gw_family == AF_INET)
        return nla_put(skb, NHA_GATEWAY, 4, &nhc->nhc_gw.ipv4);
    if (nhc->nhc_gw_family == AF_INET6)
        return nla_put(skb, NHA_GATEWAY, 16, nhc->nhc_gw.ipv6);
    return 0;
}

int nla_put_nh_group(skbuff *skb, const nexthop_group *nhg)
{
    const size_t len = (size_t)nhg->num_nh * sizeof(nexthop_grp);
    if (nhg->is_fdb && nla_put_flag(skb, NHA_FDB))
        return -EMSGSIZE;
    if (nla_put_u16(skb, NHA_GROUP_TYPE, NEXTHOP_GRP_TYPE_MPATH))
        return -EMSGSIZE;
    netlink_attribute *nla = nla_reserve(skb, NHA_GROUP, (int)len);
    if (!nla)
        return -EMSGSIZE;
    auto *p = static_cast<nexthop_grp *>(nla_data(nla));
    for (int i = 0; i < nhg->num_nh; i++) {
        // Built in a zeroed local first, so the reserved fields go out as zero instead of whatever
        // the message buffer held.
        nexthop_grp g{};
        g.id = nhg->nh_entries[i].nh->id;
        // Messages carry the weight minus one: a stored weight of 1 goes out as 0 and 255 as 254.
        // nexthop_create_group adds the one back.
        g.weight = (u8)(nhg->nh_entries[i].weight - 1);
        memcpy(&p[i], &g, sizeof(g));
    }
    return 0;
}

// Used for notifications, single reads and dumps alike. A message that does not fit is cancelled,
// which trims the buffer back to where it began, so a dump keeps the objects written before it. An
// attribute added here needs room in nh_nlmsg_size as well.
int nexthop_msg_fill(skbuff *skb, nexthop *nh, int event, u32 portid, u32 seq, unsigned int nlflags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(nexthop_msg), (int)nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto *nhm = static_cast<nexthop_msg *>(nlmsg_data(nlh));
    nhm->nh_family = 0;
    nhm->nh_flags = nh->nh_flags;
    nhm->nh_protocol = nh->protocol;
    nhm->nh_scope = 0;
    nhm->resvd = 0;
    if (nla_put_u32(skb, NHA_ID, nh->id))
        goto nla_put_failure;
    if (nh->is_group) {
        if (nla_put_nh_group(skb, nh_group(nh)))
            goto nla_put_failure;
        goto out;
    }
    {
        // The block limits the scope of these constants: C++ does not allow the group branch's
        // jump to the exit label to pass over an initialisation that is still in scope there.
        const nexthop_single *nhi = nh_single(nh);
        nhm->nh_family = nhi->family;
        if (nhi->reject_nh) {
            if (nla_put_flag(skb, NHA_BLACKHOLE))
                goto nla_put_failure;
            goto out;
        }
        if (nhi->fdb_nh) {
            if (nla_put_flag(skb, NHA_FDB))
                goto nla_put_failure;
        } else {
            const net_device *dev = nhi->fib_nhc.nhc_dev;
            if (dev && nla_put_u32(skb, NHA_OIF, (u32)dev->ifindex))
                goto nla_put_failure;
        }
        nhm->nh_scope = nhi->fib_nhc.nhc_scope;
        if (nh_fill_gateway(skb, &nhi->fib_nhc))
            goto nla_put_failure;
        if (nhi->fib_nhc.nhc_lwtstate &&
            lwtunnel_fill_encap(skb, nhi->fib_nhc.nhc_lwtstate, NHA_ENCAP, NHA_ENCAP_TYPE) < 0)
            goto nla_put_failure;
    }
out:
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// An upper bound, not an exact size. It counts the forwarding-database flag for groups that do not
// set it, and four bytes for a single object that may send just an empty flag. Too small a result
// makes nexthop_msg_fill fail in nexthop_notify, which warns and reports an error to the
// listeners.
size_t nh_nlmsg_size(const nexthop *nh)
{
    size_t sz = (size_t)nlmsg_total_size(sizeof(nexthop_msg)) + (size_t)nla_total_size(4); // id
    if (nh->is_group) {
        const nexthop_group *nhg = nh_group(nh);
        sz += (size_t)nla_total_size((int)(sizeof(nexthop_grp) * nhg->num_nh)) + (size_t)nla_total_size(2);
        sz += (size_t)nla_total_size(0); // forwarding database
        return sz;
    }
    const nexthop_single *nhi = nh_single(nh);
    sz += (size_t)nla_total_size(4); // device or blackhole
    if (nhi->fib_nhc.nhc_gw_family == AF_INET)
        sz += (size_t)nla_total_size(4);
    else if (nhi->fib_nhc.nhc_gw_family == AF_INET6)
        sz += (size_t)nla_total_size(16);
    if (nhi->fib_nhc.nhc_lwtstate) {
        sz += (size_t)lwtunnel_get_encap_size(nhi->fib_nhc.nhc_lwtstate);
        sz += (size_t)nla_total_size(2);
    }
    return sz;
}

// Takes the sequence number and flags from the request behind the change, or zeros when info has
// no request header. info itself must not be null, so callers that want silence skip the call. If
// the message can't be built, the listeners' sockets get the error, which tells them they missed
// an event.
void nexthop_notify(int event, nexthop *nh, const fib_nl_info *info)
{
    const unsigned int nlflags = info->nlh ? info->nlh->nlmsg_flags : 0;
    const u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    const gfp_t gfp = in_interrupt() ? GFP_ATOMIC : GFP_KERNEL;
    skbuff *skb = nlmsg_new(nh_nlmsg_size(nh), gfp);
    int err = -ENOBUFS;
    if (!skb)
        goto errout;
    err = nexthop_msg_fill(skb, nh, event, info->portid, seq, nlflags);
    if (err < 0) {
        // The size above must hold the message.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_NEXTHOP, info->nlh, gfp);
    return;
errout:
    rtnl_set_sk_err(info->nl_net, RTNLGRP_NEXTHOP, err);
}

// ---------------------------------------------------------------------------
// The id tree.

void nexthop_notify_chain(net_namespace *net, unsigned long event, nexthop *nh)
{
    (void)blocking_notifier_call_chain(&nexthop_net(net)->notifier_chain, event, nh);
}

bool nh_id_taken(net_namespace *net, u32 id) { return nexthop_find_by_id(net, id) != nullptr; }

// The next free id after the last one handed out, passing over 0; 0 when
// every id is taken.
u32 nh_find_unused_id(net_namespace *net)
{
    nexthop_netns *nn = nexthop_net(net);
    const u32 id_start = nn->last_id_allocated;
    while (true) {
        nn->last_id_allocated++;
        // This test has to come before the one for zero. In a fresh namespace the start is 0, and
        // once the counter has wrapped back to 0 the search must end; were zero skipped first, it
        // would go round for ever. The first call there returns 1.
        if (nn->last_id_allocated == id_start)
            break;
        if (nn->last_id_allocated == 0)
            continue;
        if (!nh_id_taken(net, nn->last_id_allocated))
            return nn->last_id_allocated;
    }
    return 0;
}

// Declared early because the calls form a loop: removing an object removes it from its groups, and
// a group losing its last member is itself removed. The recursion ends there, since a group is
// never a member of another group.
void remove_nexthop(net_namespace *net, nexthop *nh, const fib_nl_info *nlinfo);

void nh_rt_cache_flush(net_namespace *net, nexthop *nh)
{
    // Cached routes were built from the content just replaced. Without a route pointing at the
    // object itself there is nothing to flush.
    if (!list_empty(&nh->fi_list))
        rt_cache_invalidate_all(net);
    // IPv6 users get new serial numbers when IPv6 routes exist; none can
    // point at an object before.
}

// Shrinks a group by building the smaller array in the spare and publishing it with one pointer
// store, so readers never see a half-edited array. No memory is allocated, so the removal can't
// fail for lack of it. The caller must wait for a grace period before the same group shrinks
// again, because the old array is the next spare.
void remove_nh_grp_entry(net_namespace *net, nexthop_group_entry *nhge, const fib_nl_info *nlinfo)
{
    nexthop *nhp = nhge->nh_parent;
    nexthop_group *nhg = nh_group(nhp);
    if (nhg->num_nh == 1) {
        // The group goes with its only member.
        remove_nexthop(net, nhp, nlinfo);
        return;
    }
    nexthop_group *newg = nhg->spare;
    newg->is_multipath = nhg->is_multipath;
    newg->is_fdb = nhg->is_fdb;
    newg->num_nh = (u16)(nhg->num_nh - 1);
    newg->has_v4 = false;
    int j = 0;
    for (int i = 0; i < nhg->num_nh; i++) {
        nexthop_group_entry *e = &nhg->nh_entries[i];
        if (e == nhge)
            continue;
        nexthop_group_entry *ne = &newg->nh_entries[j++];
        if (nh_single(e->nh)->family == AF_INET)
            newg->has_v4 = true;
        // The list link moves to the new entry and the reference on the member moves with it, so
        // no get or put is needed. The old entry keeps its member pointer for readers still
        // walking the old array.
        list_del(&e->nh_list);
        ne->nh = e->nh;
        ne->weight = e->weight;
        ne->nh_parent = e->nh_parent;
        list_add(&ne->nh_list, &ne->nh->grp_list);
    }
    // The weights left over must again cover the whole hash range. If one of two members with
    // weight 1 goes, the bound of the other becomes 2147483647.
    nh_group_rebalance(newg);
    // Readers see either array whole; the displaced one becomes the spare
    // and is rewritten only after the grace period below.
    rcu_assign_pointer(nhp->nh_info, newg);
    list_del(&nhge->nh_list);
    // Drops the group's reference on the departing member. When the call comes from
    // remove_nexthop, the member still has the reference that function drops at its very end, so
    // it outlives this step.
    nexthop_put(nhge->nh);
    if (nlinfo)
        nexthop_notify(RTM_NEWNEXTHOP, nhp, nlinfo);
}

void remove_nexthop_from_groups(net_namespace *net, nexthop *nh, const fib_nl_info *nlinfo)
{
    nexthop_group_entry *nhge, *tmp;
    // Needs the _safe form, since each step unlinks the entry it is given. A member appears once
    // per group, so each group is shrunk at most once here, and a single grace period after the
    // loop covers all the displaced arrays.
    list_for_each_entry_safe(nhge, tmp, &nh->grp_list, nh_list)
        remove_nh_grp_entry(net, nhge, nlinfo);
    // The displaced arrays may be rewritten by the next removal.
    synchronize_net();
}

// Takes the entries off the members' lists but keeps the references and the array, which readers
// may still be using. nexthop_free_group drops them later, and its empty-list check is why the
// links are re-initialised here.
void remove_nexthop_group(nexthop *nh)
{
    nexthop_group *nhg = nh_group(nh);
    for (int i = 0; i < nhg->num_nh; i++) {
        nexthop_group_entry *nhge = &nhg->nh_entries[i];
        if (WARN_ON(!nhge->nh))
            continue;
        list_del_init(&nhge->nh_list);
    }
}

// Cuts an object loose from everything that uses it: routes, then either its members (a group) or
// the device hash and its groups (a single object). Also used on an object that was never inserted
// and on one holding displaced content after a replacement, so it must not assume the object is in
// the id tree.
void nexthop_detach_users(net_namespace *net, nexthop *nh, const fib_nl_info *nlinfo)
{
    bool do_flush = false;
    fib_info *fi;
    list_for_each_entry(fi, &nh->fi_list, nh_list) {
        // Routes are first all marked dead and then flushed in one pass over the tables, not once
        // per route.
        fi->fib_flags |= RTNH_F_DEAD;
        do_flush = true;
    }
    if (do_flush)
        fib_flush_dead_routes(net);
    // IPv6 users are deleted here once IPv6 routes exist (f6i_list).
    if (nh->is_group) {
        remove_nexthop_group(nh);
    } else {
        nexthop_single *nhi = nh_single(nh);
        if (nhi->fib_nhc.nhc_dev)
            hlist_del(&nhi->dev_hash);
        remove_nexthop_from_groups(net, nh, nlinfo);
    }
}

// The order matters. The notifier chain and the delete message run while the content is still
// complete, the tree erase stops new lookups by id before the users are cut off, and the reference
// is dropped last because the steps before it still use nh. With a null nlinfo no netlink message
// is sent.
void remove_nexthop(net_namespace *net, nexthop *nh, const fib_nl_info *nlinfo)
{
    nexthop_notify_chain(net, NEXTHOP_EVENT_DEL, nh);
    rb_erase(&nh->nh_rb, &nexthop_net(net)->nh_root);
    if (nlinfo)
        nexthop_notify(RTM_DELNEXTHOP, nh, nlinfo);
    nexthop_detach_users(net, nh, nlinfo);
    nh_base_seq_inc(net);
    nexthop_put(nh);
}

// ---------------------------------------------------------------------------
// Replacement.

int fib_check_nh_list(nexthop *old, nexthop *newnh, netlink_ack_info *extack)
{
    fib_info *fi;
    list_for_each_entry(fi, &old->fi_list, nh_list) {
        const int err = fib_nexthop_scope_check(newnh, fi->fib_scope, extack);
        if (err)
            return err;
    }
    // No IPv6 route can use an object before IPv6 routes exist, so
    // old->f6i_list is empty and its check has nothing to refuse.
    return 0;
}

// A single object can also be in use through groups, so the replacement is checked against the
// routes of each such group. A blackhole is refused where the group has several paths, the same
// rule nh_check_attr_group applies when a group is created.
int nh_check_group_users(nexthop *old, nexthop *newnh, netlink_ack_info *extack)
{
    const bool new_is_reject = !newnh->is_group && nh_single(newnh)->reject_nh;
    nexthop_group_entry *nhge;
    list_for_each_entry(nhge, &old->grp_list, nh_list) {
        nexthop *nhp = nhge->nh_parent;
        const nexthop_group *nhg = nh_group(nhp);
        if (new_is_reject && nhg->is_multipath && nhg->num_nh > 1) {
            extack->msg = "Blackhole nexthop can not be a member of a group with more than one path";
            return -EINVAL;
        }
        const int err = fib_check_nh_list(nhp, newnh, extack);
        if (err)
            return err;
    }
    return 0;
}

// Recounts from all members, because changing one to IPv6 doesn't tell whether another IPv4 member
// remains. fib6_check_nexthop reads the flag to keep IPv6 routes off such groups.
void nh_group_v4_update(nexthop_group *nhg)
{
    bool has_v4 = false;
    for (int i = 0; i < nhg->num_nh; i++)
        if (nh_single(nhg->nh_entries[i].nh)->family == AF_INET)
            has_v4 = true;
    nhg->has_v4 = has_v4;
}

// Swaps the contents and leaves the objects in place: old keeps its id, tree position, references
// and lists of users, so routes and groups see the new content without being touched. newnh ends
// up with the displaced content, ready to be taken apart.
int replace_nexthop_single(nexthop *old, nexthop *newnh, netlink_ack_info *extack)
{
    if (newnh->is_group) {
        extack->msg = "Can not replace a nexthop with a nexthop group.";
        return -EINVAL;
    }
    nexthop_single *oldi = nh_single(old);
    nexthop_single *newi = nh_single(newnh);
    const u8 old_family = oldi->family;
    // The records keep their device-hash links; the detached one leaves
    // the hash when newnh is detached.
    newi->nh_parent = old;
    // The back pointers follow the swap, since nh_netdev_flush goes from a hashed record to its
    // object through nh_parent. A stale one would make a device event remove the wrong object.
    oldi->nh_parent = newnh;
    old->protocol = newnh->protocol;
    old->nh_flags = newnh->nh_flags;
    rcu_assign_pointer(old->nh_info, newi);
    rcu_assign_pointer(newnh->nh_info, oldi);
    if (old_family == AF_INET && newi->family == AF_INET6) {
        nexthop_group_entry *nhge;
        list_for_each_entry(nhge, &old->grp_list, nh_list)
            nh_group_v4_update(nh_group(nhge->nh_parent));
    }
    return 0;
}

// The same swap for whole arrays. Each entry's nh_parent must name the object that now owns its
// array, because removal and replacement of a member reach the group through it.
int replace_nexthop_grp(nexthop *old, nexthop *newnh, netlink_ack_info *extack)
{
    if (!newnh->is_group) {
        extack->msg = "Can not replace a nexthop group with a nexthop.";
        return -EINVAL;
    }
    nexthop_group *oldg = nh_group(old);
    nexthop_group *newg = nh_group(newnh);
    for (int i = 0; i < newg->num_nh; i++)
        newg->nh_entries[i].nh_parent = old;
    rcu_assign_pointer(old->nh_info, newg);
    for (int i = 0; i < oldg->num_nh; i++)
        oldg->nh_entries[i].nh_parent = newnh;
    rcu_assign_pointer(newnh->nh_info, oldg);
    return 0;
}

// All checks come before the swap, so a refusal leaves old as it was. On failure newnh still
// belongs to the caller; on success its reference is dropped here, and with it the old content
// goes.
int replace_nexthop(net_namespace *net, nexthop *old, nexthop *newnh, netlink_ack_info *extack)
{
    int err = fib_check_nh_list(old, newnh, extack);
    if (err)
        return err;
    err = nh_check_group_users(old, newnh, extack);
    if (err)
        return err;
    const bool was_group = old->is_group;
    err = was_group ? replace_nexthop_grp(old, newnh, extack) : replace_nexthop_single(old, newnh, extack);
    if (err)
        return err;
    nh_rt_cache_flush(net, old);
    // Readers may still be walking the old group array, so wait for them before its entries are
    // unlinked. For a single object the wait happens inside nexthop_detach_users, in
    // remove_nexthop_from_groups.
    if (was_group)
        synchronize_net();
    // newnh now holds the old content; nothing routes through it.
    nexthop_detach_users(net, newnh, nullptr);
    nexthop_put(newnh);
    return 0;
}

// Works in three steps: mark each affected route record, run one announcement over the tables,
// clear the marks. Routes are reached both directly and through the groups that contain the
// object. Clearing has to wait until the announcement is done, since the marks are what tells it
// which routes to report.
void nexthop_routes_renotify(net_namespace *net, nexthop *nh, const fib_nl_info *info)
{
    bool any = false;
    fib_info *fi;
    list_for_each_entry(fi, &nh->fi_list, nh_list) {
        fi->nh_updated = true;
        any = true;
    }
    nexthop_group_entry *nhge;
    list_for_each_entry(nhge, &nh->grp_list, nh_list) {
        list_for_each_entry(fi, &nhge->nh_parent->fi_list, nh_list) {
            fi->nh_updated = true;
            any = true;
        }
    }
    if (!any)
        return;
    fib_nl_info ri = *info;
    fib_trie_notify_nh_updated(net, &ri);
    list_for_each_entry(fi, &nh->fi_list, nh_list)
        fi->nh_updated = false;
    list_for_each_entry(nhge, &nh->grp_list, nh_list) {
        list_for_each_entry(fi, &nhge->nh_parent->fi_list, nh_list)
            fi->nh_updated = false;
    }
}

// Walks the id tree once and keeps the link where the search ended, so a new object can be hung
// there without a second search. An existing id is replaced if the request says so, else the
// result is -EEXIST. A missing id with replace but without create gives -ENOENT.
int insert_nexthop(net_namespace *net, nexthop *new_nh, nexthop_config *cfg, netlink_ack_info *extack)
{
    nexthop_netns *nn = nexthop_net(net);
    rb_node **pp = &nn->nh_root.rb_node, *parent = nullptr;
    const bool replace = cfg->nlflags & NLM_F_REPLACE;
    const bool create = cfg->nlflags & NLM_F_CREATE;
    const u32 new_id = new_nh->id;
    bool replaced = false;
    int err = -EEXIST;
    while (*pp) {
        parent = *pp;
        nexthop *nh = container_of(parent, nexthop, nh_rb);
        if (new_id < nh->id) {
            pp = &parent->rb_left;
        } else if (new_id > nh->id) {
            pp = &parent->rb_right;
        } else if (replace) {
            err = replace_nexthop(net, nh, new_nh, extack);
            if (!err) {
                // After a replacement newnh has been given up and holds the old content. The
                // message and the route announcements must therefore use the object in the tree.
                new_nh = nh; // announce the object that stays
                replaced = true;
            }
            goto out;
        } else {
            goto out;
        }
    }
    if (replace && !create) {
        extack->msg = "Replace specified without create and no entry exists";
        err = -ENOENT;
        goto out;
    }
    rb_link_node(&new_nh->nh_rb, parent, pp);
    rb_insert_color(&new_nh->nh_rb, &nn->nh_root);
    err = 0;
out:
    if (!err) {
        nh_base_seq_inc(net);
        nexthop_notify(RTM_NEWNEXTHOP, new_nh, &cfg->nlinfo);
        if (replaced && nexthop_compat_mode(net))
            nexthop_routes_renotify(net, new_nh, &cfg->nlinfo);
    }
    return err;
}

// ---------------------------------------------------------------------------
// Building objects.

nexthop *nexthop_create_group(net_namespace *net, nexthop_config *cfg)
{
    const netlink_attribute *grps_attr = cfg->nh_grp;
    const auto *entry = static_cast<const nexthop_grp *>(nla_data(grps_attr));
    const u16 num_nh = (u16)(nla_len(grps_attr) / (int)sizeof(nexthop_grp));
    nexthop *nh = nexthop_alloc();
    if (!nh)
        return ERR_PTR<nexthop>(-ENOMEM);
    nh->is_group = true;
    nexthop_group *nhg = nexthop_grp_alloc(num_nh);
    if (!nhg) {
        kfree(nh);
        return ERR_PTR<nexthop>(-ENOMEM);
    }
    nhg->spare = nexthop_grp_alloc(num_nh);
    if (!nhg->spare) {
        kfree(nhg);
        kfree(nh);
        return ERR_PTR<nexthop>(-ENOMEM);
    }
    nhg->spare->spare = nhg;
    int i;
    for (i = 0; i < num_nh; i++) {
        nexthop_grp g;
        memcpy(&g, &entry[i], sizeof(g));
        nexthop *nhe = nexthop_find_by_id(net, g.id);
        // The entry's reference keeps the member's memory alive while the group can reach it. On
        // failure no reference was taken for this index, so the unwinding starts one below it.
        if (!nhe || !nexthop_get(nhe))
            goto out_no_nh;
        if (nh_single(nhe)->family == AF_INET)
            nhg->has_v4 = true;
        nexthop_group_entry *nhge = &nhg->nh_entries[i];
        nhge->nh = nhe;
        // The request carries the weight minus one, so 0 to 254 become 1 to 255. Hence no stored
        // weight is zero and nh_group_rebalance never divides by zero.
        nhge->weight = (u8)(g.weight + 1);
        // Links the entry to its member so that removing or replacing the member finds this group.
        list_add(&nhge->nh_list, &nhe->grp_list);
        nhge->nh_parent = nh;
    }
    if (cfg->nh_grp_type == NEXTHOP_GRP_TYPE_MPATH) {
        nhg->is_multipath = true;
        nh_group_rebalance(nhg);
    }
    if (cfg->nh_fdb)
        nhg->is_fdb = true;
    rcu_assign_pointer(nh->nh_info, nhg);
    return nh;

out_no_nh:
    // Undoes the finished entries from the last one down. If the third lookup fails, i is 2 and
    // the entries 1 and 0 are unlinked and released.
    for (i--; i >= 0; --i) {
        list_del(&nhg->nh_entries[i].nh_list);
        nexthop_put(nhg->nh_entries[i].nh);
    }
    kfree(nhg->spare);
    kfree(nhg);
    kfree(nh);
    return ERR_PTR<nexthop>(-ENOENT);
}

// Translates the request into the form the route code takes and lets it fill fib_nh. On failure
// whatever was built is released here, so nexthop_create frees just the memory. A zero gateway
// address means no gateway.
int nh_create_ipv4(net_namespace *net, nexthop *nh, nexthop_single *nhi, nexthop_config *cfg,
                   netlink_ack_info *extack)
{
    fib_nh_ipv4 *fib_nh = &nhi->fib_nh;
    fib_route_config fib_cfg{};
    fib_cfg.fc_oif = cfg->nh_ifindex;
    fib_cfg.fc_gw4 = cfg->gw.ipv4;
    fib_cfg.fc_gw_family = cfg->gw.ipv4 ? AF_INET : 0;
    fib_cfg.fc_flags = cfg->nh_flags;
    fib_cfg.fc_nlinfo = cfg->nlinfo;
    fib_cfg.fc_encap = cfg->nh_encap;
    fib_cfg.fc_encap_type = cfg->nh_encap_type;
    // The gateway is checked in the table of the device's routing domain. Without a device, or
    // when the lookup gives 0, the main table is used.
    u32 tb_id = cfg->dev ? l3mdev_fib_table_rcu(cfg->dev) : RT_TABLE_MAIN;
    if (!tb_id)
        tb_id = RT_TABLE_MAIN;
    int err = fib_nh_ipv4_init(net, fib_nh, &fib_cfg, 1, extack);
    if (err)
        goto out;
    // A forwarding-database object has no output device, so there is no route check and no source
    // address to pick. err is 0 here, so the exit path releases nothing.
    if (nhi->fdb_nh)
        goto out;
    err = fib_nh_ipv4_validate(net, fib_nh, tb_id, 0, extack);
    if (!err) {
        nh->nh_flags = fib_nh->nh_common.nhc_flags;
        const u8 scope = fib_nh->nh_common.nhc_scope;
        // The source address is chosen for one scope step wider than the next hop's: 253 (link)
        // becomes 252. Zero stays zero, as subtracting one would wrap to 255 in a u8.
        fib_nh_saddr_update(net, fib_nh, scope ? (u8)(scope - 1) : 0);
        return 0;
    }
out:
    if (err)
        fib_nh_ipv4_release(fib_nh);
    return err;
}

// The IPv6 code is reached through a stub table, since IPv6 may be absent; -EAFNOSUPPORT reports
// that. The common part of the record doubles as the start of a fib6_nexthop. As in the IPv4 case,
// cleaning up after a failure happens here.
int nh_create_ipv6(net_namespace *net, nexthop *nh, nexthop_single *nhi, nexthop_config *cfg,
                   netlink_ack_info *extack)
{
    fib6_nh_config fib6_cfg{};
    fib6_cfg.fc_table = cfg->dev ? l3mdev_fib_table_rcu(cfg->dev) : 0;
    fib6_cfg.fc_ifindex = cfg->nh_ifindex;
    memcpy(fib6_cfg.fc_gateway, cfg->gw.ipv6, 16);
    fib6_cfg.fc_flags = cfg->nh_flags;
    fib6_cfg.fc_nlinfo = &cfg->nlinfo;
    fib6_cfg.fc_encap = cfg->nh_encap;
    fib6_cfg.fc_encap_type = cfg->nh_encap_type;
    fib6_cfg.fc_is_fdb = cfg->nh_fdb;
    static constexpr u8 any6[16] = {};
    if (memcmp(cfg->gw.ipv6, any6, 16))
        fib6_cfg.fc_flags |= 0x2; // gateway
    auto *fib6_nh = reinterpret_cast<fib6_nexthop *>(&nhi->fib_nhc);
    const int err = ipv6_stub->fib6_nexthop_init(net, fib6_nh, &fib6_cfg, GFP_KERNEL, extack);
    if (err) {
        // Without IPv6 nothing was built that could be released.
        if (err != -EAFNOSUPPORT)
            ipv6_stub->fib6_nexthop_release(fib6_nh);
        return err;
    }
    nh->nh_flags = nhi->fib_nhc.nhc_flags;
    return 0;
}

// Builds a single object with its record, but doesn't insert it: id, protocol and reference count
// are set by nexthop_add. The device-hash link is made last, when nothing can fail any more, so
// the error paths have no list to undo.
nexthop *nexthop_create(net_namespace *net, nexthop_config *cfg, netlink_ack_info *extack)
{
    nexthop *nh = nexthop_alloc();
    if (!nh)
        return ERR_PTR<nexthop>(-ENOMEM);
    auto *nhi = static_cast<nexthop_single *>(kzalloc(sizeof(nexthop_single), GFP_KERNEL));
    if (!nhi) {
        kfree(nh);
        return ERR_PTR<nexthop>(-ENOMEM);
    }
    nh->nh_flags = (u8)cfg->nh_flags;
    nh->net = net;
    nhi->nh_parent = nh;
    nhi->family = cfg->nh_family;
    nhi->fib_nhc.nhc_scope = RT_SCOPE_LINK;
    if (cfg->nh_fdb)
        nhi->fdb_nh = true;
    if (cfg->nh_blackhole) {
        nhi->reject_nh = true;
        // A blackhole request can't name a device, so the object is tied to the loopback device,
        // with index 1 if the namespace has none. nh_netdev_flush knows this case and keeps
        // blackholes when the device goes down.
        cfg->nh_ifindex = net->loopback_dev ? net->loopback_dev->ifindex : 1;
    }
    int err;
    switch (cfg->nh_family) {
    case AF_INET:
        err = nh_create_ipv4(net, nh, nhi, cfg, extack);
        break;
    case AF_INET6:
        err = nh_create_ipv6(net, nh, nhi, cfg, extack);
        break;
    default:
        err = -EINVAL;
        break;
    }
    if (err) {
        kfree(nhi);
        kfree(nh);
        return ERR_PTR<nexthop>(err);
    }
    if (!nhi->fdb_nh && nhi->fib_nhc.nhc_dev) {
        nexthop_netns *nn = nexthop_net(net);
        hlist_add_head(&nhi->dev_hash, &nn->devhash[nh_dev_hashfn((unsigned int)nhi->fib_nhc.nhc_dev->ifindex)]);
    }
    rcu_assign_pointer(nh->nh_info, nhi);
    return nh;
}

// Entry point for creation and replacement. An id of zero asks for the next free one, which makes
// no sense for a replacement and is refused there. The id is picked before the object is built, so
// running out of ids costs no clean-up.
nexthop *nexthop_add(net_namespace *net, nexthop_config *cfg, netlink_ack_info *extack)
{
    if ((cfg->nlflags & NLM_F_REPLACE) && !cfg->nh_id) {
        extack->msg = "Replace requires nexthop id";
        return ERR_PTR<nexthop>(-EINVAL);
    }
    if (!cfg->nh_id) {
        cfg->nh_id = nh_find_unused_id(net);
        if (!cfg->nh_id) {
            extack->msg = "No unused id";
            return ERR_PTR<nexthop>(-EINVAL);
        }
    }
    nexthop *nh = cfg->nh_grp ? nexthop_create_group(net, cfg) : nexthop_create(net, cfg, extack);
    if (IS_ERR(nh))
        return nh;
    refcount_set(&nh->refcnt, 1);
    nh->id = cfg->nh_id;
    nh->protocol = cfg->nh_protocol;
    nh->net = net;
    const int err = insert_nexthop(net, nh, cfg, extack);
    if (err) {
        // The object is already linked from its members or the device hash, though not in the id
        // tree. Those links have to go before the reference is dropped, or they would point at
        // freed memory. No message is sent, since the object was never announced.
        nexthop_detach_users(net, nh, nullptr);
        nexthop_put(nh);
        return ERR_PTR<nexthop>(err);
    }
    return nh;
}

// ---------------------------------------------------------------------------
// Request parsing.

int nh_check_attr_group(net_namespace *net, const netlink_attribute **tb, netlink_ack_info *extack)
{
    const netlink_attribute *attr = tb[NHA_GROUP];
    const int len = nla_len(attr);
    if (len == 0 || (len % (int)sizeof(nexthop_grp))) {
        extack->msg = "Invalid length for nexthop group attribute";
        return -EINVAL;
    }
    const int n = len / (int)sizeof(nexthop_grp);
    const auto *raw = static_cast<const u8 *>(nla_data(attr));
    auto rec = [raw](int i) {
        nexthop_grp g;
        memcpy(&g, raw + (size_t)i * sizeof(g), sizeof(g));
        return g;
    };
    for (int i = 0; i < n; ++i) {
        const nexthop_grp g = rec(i);
        if (g.resvd1 || g.resvd2) {
            extack->msg = "Reserved fields in nexthop_grp must be 0";
            return -EINVAL;
        }
        // 254 is the limit because one is added on storing: 255 would become 256, which a u8 cuts
        // to 0.
        if (g.weight > 254) {
            extack->msg = "Invalid value for weight";
            return -EINVAL;
        }
        // Compares each id with those after it: for 10, 20, 10 the first record matches the third
        // and the request is refused. Unique ids are what lets remove_nexthop_from_groups wait
        // once for all groups.
        for (int j = i + 1; j < n; ++j) {
            if (g.id == rec(j).id) {
                extack->msg = "Nexthop id can not be used twice in a group";
                return -EINVAL;
            }
        }
    }
    const bool is_fdb = tb[NHA_FDB] != nullptr;
    u8 nhg_fdb_family = 0;
    for (int i = 0; i < n; ++i) {
        nexthop *nh = nexthop_find_by_id(net, rec(i).id);
        if (!nh) {
            extack->msg = "Invalid nexthop id";
            return -EINVAL;
        }
        if (nh->is_group) {
            extack->msg = "Multipath group can not be a nexthop within a group";
            return -EINVAL;
        }
        const nexthop_single *nhi = nh_single(nh);
        // Traffic can't be shared between a path that drops it and others, so a blackhole may be
        // in a group only by itself. nexthop_is_blackhole relies on this.
        if (nhi->reject_nh && n > 1) {
            extack->msg = "Blackhole nexthop can not be used in a group with more than 1 path";
            return -EINVAL;
        }
        if (is_fdb) {
            if (!nhi->fdb_nh) {
                extack->msg = "FDB nexthop group can only have fdb nexthops";
                return -EINVAL;
            }
            if (!nhg_fdb_family) {
                nhg_fdb_family = nhi->family;
            } else if (nhi->family != nhg_fdb_family) {
                extack->msg = "FDB nexthop group cannot have mixed family nexthops";
                return -EINVAL;
            }
        } else if (nhi->fdb_nh) {
            extack->msg = "Non FDB nexthop group cannot have fdb nexthops";
            return -EINVAL;
        }
    }
    // Covers the numbers between the group type and the forwarding-database flag: blackhole,
    // device, gateway, encapsulation and the dump filters. Only the id, the member list, the group
    // type and that flag may come with a group.
    for (int i = NHA_GROUP_TYPE + 1; i < NHA_FDB; ++i) {
        if (!tb[i])
            continue;
        extack->msg = "No other attributes can be set in nexthop groups";
        return -EINVAL;
    }
    return 0;
}

// Turns a request into cfg, checking as it goes. Groups and blackholes return early because no
// device or gateway applies to them. cfg is cleared only once the header has passed, so it must
// not be read after an error. Its attribute pointers lead into the request and are good only as
// long as that buffer is.
int rtm_to_nh_config(net_namespace *net, skbuff *skb, nlmsghdr *nlh, nexthop_config *cfg,
                     netlink_ack_info *extack)
{
    const netlink_attribute *tb[NHA_MAX + 1];
    // The header must be there in full before its fields are read or the attributes after it are
    // located.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(nexthop_msg))) {
        extack->msg = "Invalid header length";
        return -EINVAL;
    }
    int err = nla_parse(tb, NHA_MAX, nlmsg_attrdata(nlh, sizeof(nexthop_msg)),
                        nlmsg_attrlen(nlh, sizeof(nexthop_msg)), rtm_nh_policy, extack);
    if (err < 0)
        return err;
    const auto *nhm = static_cast<const nexthop_msg *>(nlmsg_data(nlh));
    if (nhm->resvd || nhm->nh_scope) {
        extack->msg = "Invalid values in ancillary header";
        return -EINVAL;
    }
    if (nhm->nh_flags & ~(u32)RTNH_F_ONLINK) {
        extack->msg = "Invalid nexthop flags in ancillary header";
        return -EINVAL;
    }
    switch (nhm->nh_family) {
    case AF_INET:
    case AF_INET6:
        break;
    case 0:
        // A group takes its family from its members, so 0 is right for it and for nothing else.
        if (tb[NHA_GROUP])
            break;
        [[fallthrough]];
    default:
        extack->msg = "Invalid address family";
        return -EINVAL;
    }
    // These two attributes are filters for dumps and have no meaning when an object is created.
    if (tb[NHA_GROUPS] || tb[NHA_MASTER]) {
        extack->msg = "Invalid attributes in request";
        return -EINVAL;
    }
    memset(cfg, 0, sizeof(*cfg));
    cfg->nlflags = nlh->nlmsg_flags;
    cfg->nlinfo.portid = netlink_cb(skb)->portid;
    cfg->nlinfo.nlh = nlh;
    cfg->nlinfo.nl_net = net;
    cfg->nh_family = nhm->nh_family;
    cfg->nh_protocol = nhm->nh_protocol;
    cfg->nh_flags = nhm->nh_flags;
    if (tb[NHA_ID])
        cfg->nh_id = nla_get_u32(tb[NHA_ID]);
    if (tb[NHA_FDB]) {
        if (tb[NHA_OIF] || tb[NHA_BLACKHOLE] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE]) {
            extack->msg = "Fdb attribute can not be used with encap, oif or blackhole";
            return -EINVAL;
        }
        if (nhm->nh_flags) {
            extack->msg = "Unsupported nexthop flags in ancillary header";
            return -EINVAL;
        }
        cfg->nh_fdb = 1;
    }
    if (tb[NHA_GROUP]) {
        if (nhm->nh_family != 0) {
            extack->msg = "Invalid family for group";
            return -EINVAL;
        }
        cfg->nh_grp = tb[NHA_GROUP];
        cfg->nh_grp_type = NEXTHOP_GRP_TYPE_MPATH;
        if (tb[NHA_GROUP_TYPE])
            cfg->nh_grp_type = nla_get_u16(tb[NHA_GROUP_TYPE]);
        if (cfg->nh_grp_type != NEXTHOP_GRP_TYPE_MPATH) {
            extack->msg = "Invalid group type";
            return -EINVAL;
        }
        return nh_check_attr_group(net, tb, extack);
    }
    if (tb[NHA_BLACKHOLE]) {
        if (tb[NHA_GATEWAY] || tb[NHA_OIF] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE]) {
            extack->msg = "Blackhole attribute can not be used with gateway, oif, encap or fdb";
            return -EINVAL;
        }
        cfg->nh_blackhole = 1;
        return 0;
    }
    if (!cfg->nh_fdb && !tb[NHA_OIF]) {
        extack->msg = "Device attribute required for non-blackhole and non-fdb nexthops";
        return -EINVAL;
    }
    if (!cfg->nh_fdb && tb[NHA_OIF]) {
        cfg->nh_ifindex = (int)nla_get_u32(tb[NHA_OIF]);
        // Index 0 skips the lookup and leaves dev null from the clearing above, so it ends in the
        // same error as an unknown index.
        if (cfg->nh_ifindex)
            cfg->dev = __dev_get_by_index(net, cfg->nh_ifindex);
        if (!cfg->dev) {
            extack->msg = "Invalid device index";
            return -EINVAL;
        }
        // Matches the device-event rules: nh_netdev_flush removes objects when their device goes
        // down or loses its link, so none may be created on such a device either.
        if (!(cfg->dev->flags & IFF_UP)) {
            extack->msg = "Nexthop device is not up";
            return -ENETDOWN;
        }
        if (!netif_carrier_ok(cfg->dev)) {
            extack->msg = "Carrier for nexthop device is down";
            return -ENETDOWN;
        }
    }
    if (tb[NHA_GATEWAY]) {
        const netlink_attribute *gwa = tb[NHA_GATEWAY];
        switch (cfg->nh_family) {
        case AF_INET:
            if (nla_len(gwa) != 4) {
                extack->msg = "Invalid gateway";
                return -EINVAL;
            }
            cfg->gw.ipv4 = nla_get_u32(gwa);
            break;
        case AF_INET6:
            if (nla_len(gwa) != 16) {
                extack->msg = "Invalid gateway";
                return -EINVAL;
            }
            memcpy(cfg->gw.ipv6, nla_data(gwa), 16);
            break;
        default:
            extack->msg = "Unknown address family for gateway";
            return -EINVAL;
        }
    } else if (cfg->nh_flags & RTNH_F_ONLINK) {
        // A gateway-less next hop is on link by definition.
        extack->msg = "ONLINK flag can not be set for nexthop without a gateway";
        return -EINVAL;
    }
    // The encapsulation and its type must come together; either one alone is refused.
    if (tb[NHA_ENCAP]) {
        cfg->nh_encap = tb[NHA_ENCAP];
        if (!tb[NHA_ENCAP_TYPE]) {
            extack->msg = "LWT encapsulation type is missing";
            return -EINVAL;
        }
        cfg->nh_encap_type = nla_get_u16(tb[NHA_ENCAP_TYPE]);
        err = lwtunnel_valid_encap_type(cfg->nh_encap_type, extack);
        if (err < 0)
            return err;
    } else if (tb[NHA_ENCAP_TYPE]) {
        extack->msg = "LWT encapsulation attribute is missing";
        return -EINVAL;
    }
    return 0;
}

// Shared by delete and single read, which accept an id and nothing else. Zero is refused because
// nh_find_unused_id never hands it out. *id is meaningful only when the result is 0.
int nh_valid_get_del_req(const nlmsghdr *nlh, u32 *id, netlink_ack_info *extack)
{
    const netlink_attribute *tb[NHA_MAX + 1];
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(nexthop_msg))) {
        extack->msg = "Invalid header length";
        return -EINVAL;
    }
    int err = nla_parse(tb, NHA_MAX, nlmsg_attrdata(nlh, sizeof(nexthop_msg)),
                        nlmsg_attrlen(nlh, sizeof(nexthop_msg)), rtm_nh_policy, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= NHA_MAX; ++i) {
        if (!tb[i] || i == NHA_ID)
            continue;
        extack->bad_attr = tb[i];
        extack->msg = "Unexpected attribute in request";
        return -EINVAL;
    }
    const auto *nhm = static_cast<const nexthop_msg *>(nlmsg_data(nlh));
    if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
        extack->msg = "Invalid values in header";
        return -EINVAL;
    }
    if (!tb[NHA_ID]) {
        extack->msg = "Nexthop id is missing";
        return -EINVAL;
    }
    *id = nla_get_u32(tb[NHA_ID]);
    if (!*id) {
        extack->msg = "Invalid nexthop id";
        return -EINVAL;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Dumps.

struct nh_dump_filter {
    // Zero in an index or the family, and false in group_filter, means no restriction.
    // nexthop_rtm_dump starts from an all-zero filter.
    int dev_idx;
    int master_idx;
    bool group_filter;
    u8 family;
};

// True means leave the object out. A group has no device or family of its own, so any of those
// filters excludes it. Asking for groups only together with a family therefore yields nothing:
// single objects fail the first test and groups the third.
bool nh_dump_filtered(const nexthop *nh, const nh_dump_filter *filter)
{
    if (filter->group_filter && !nh->is_group)
        return true;
    if (!filter->dev_idx && !filter->master_idx && !filter->family)
        return false;
    if (nh->is_group)
        return true;
    const nexthop_single *nhi = nh_single(nh);
    if (filter->family && nhi->family != filter->family)
        return true;
    net_device *dev = nhi->fib_nhc.nhc_dev;
    if (filter->dev_idx && (!dev || dev->ifindex != filter->dev_idx))
        return true;
    if (filter->master_idx) {
        if (!dev)
            return true;
        net_device *m = netdev_master_upper_dev_get(dev);
        if (!m || m->ifindex != filter->master_idx)
            return true;
    }
    return false;
}

int nh_valid_dump_req(const nlmsghdr *nlh, nh_dump_filter *filter, netlink_ack_info *extack)
{
    const netlink_attribute *tb[NHA_MAX + 1];
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(nexthop_msg)))
        return -EINVAL;
    int err = nla_parse(tb, NHA_MAX, nlmsg_attrdata(nlh, sizeof(nexthop_msg)),
                        nlmsg_attrlen(nlh, sizeof(nexthop_msg)), rtm_nh_policy, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= NHA_MAX; ++i) {
        if (!tb[i])
            continue;
        switch (i) {
        case NHA_OIF: {
            const u32 idx = nla_get_u32(tb[i]);
            // Indexes are kept as int, so anything above 2147483647 would turn negative and is
            // refused.
            if (idx > 2147483647u) {
                extack->msg = "Invalid device index";
                return -EINVAL;
            }
            filter->dev_idx = (int)idx;
            break;
        }
        case NHA_MASTER: {
            const u32 idx = nla_get_u32(tb[i]);
            if (idx > 2147483647u) {
                extack->msg = "Invalid master device index";
                return -EINVAL;
            }
            filter->master_idx = (int)idx;
            break;
        }
        case NHA_GROUPS:
            filter->group_filter = true;
            break;
        case NHA_FDB:
            break;
        default:
            extack->msg = "Unsupported attribute in dump request";
            return -EINVAL;
        }
    }
    const auto *nhm = static_cast<const nexthop_msg *>(nlmsg_data(nlh));
    if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
        extack->msg = "Invalid values in header for nexthop dump request";
        return -EINVAL;
    }
    filter->family = nhm->nh_family;
    return 0;
}

// Removes the device's objects, without netlink messages for them. A bucket can hold other devices
// with the same hash, hence the comparison by pointer. Blackholes stay through down and link
// changes, but not when the device itself is unregistered.
void nh_netdev_flush(net_device *dev, unsigned long event)
{
    const unsigned int hash = nh_dev_hashfn((unsigned int)dev->ifindex);
    net_namespace *net = dev_net(dev);
    hlist_head *head = &nexthop_net(net)->devhash[hash];
    hlist_node *pos, *n;
    // The removal unlinks the record being visited, so the next one is fetched beforehand. It
    // stays valid: besides the object itself a removal can take away groups, and those are not in
    // this hash.
    hlist_for_each_safe(pos, n, head) {
        nexthop_single *nhi = hlist_entry(pos, nexthop_single, dev_hash);
        if (nhi->fib_nhc.nhc_dev != dev)
            continue;
        if (nhi->reject_nh && (event == NETDEV_DOWN || event == NETDEV_CHANGE))
            continue;
        remove_nexthop(net, nhi->nh_parent, nullptr);
    }
}

// Adjusts the learned path exceptions of the IPv4 objects on the device, then drops the cached
// routes of the whole namespace.
void nh_netdev_mtu_update(net_device *dev, u32 orig_mtu)
{
    const unsigned int hash = nh_dev_hashfn((unsigned int)dev->ifindex);
    net_namespace *net = dev_net(dev);
    hlist_head *head = &nexthop_net(net)->devhash[hash];
    hlist_node *pos;
    hlist_for_each(pos, head) {
        nexthop_single *nhi = hlist_entry(pos, nexthop_single, dev_hash);
        if (nhi->fib_nhc.nhc_dev != dev || nhi->family != AF_INET)
            continue;
        fib_nh_exceptions_mtu_update(&nhi->fib_nhc, dev->mtu, orig_mtu);
    }
    rt_cache_invalidate_all(net);
}

} // namespace

nexthop_netns *nexthop_net(const net_namespace *net)
{
    return static_cast<nexthop_netns *>(net_generic(net, nexthop_net_id));
}

// Shaped as an RCU callback, so readers that found the object earlier are done with it when this
// runs. The content goes first, because it is reached through nh.
void nexthop_free_rcu(rcu_callback_node *head)
{
    nexthop *nh = container_of(head, nexthop, rcu);
    if (nh->is_group)
        nexthop_free_group(nh);
    else
        nexthop_free_single(nh);
    kfree(nh);
}

// Returns the object without taking a reference. It is valid while the configuration lock or an
// RCU read section protects it; keeping it longer needs nexthop_get, as nexthop_create_group does.
nexthop *nexthop_find_by_id(net_namespace *net, u32 id)
{
    // Routes may be configured where next-hop state never started.
    const nexthop_netns *nn = nexthop_net_id ? nexthop_net(net) : nullptr;
    if (!nn)
        return nullptr;
    const rb_node *node = nn->nh_root.rb_node;
    while (node) {
        nexthop *nh = container_of(const_cast<rb_node *>(node), nexthop, nh_rb);
        if (id < nh->id)
            node = node->rb_left;
        else if (id > nh->id)
            node = node->rb_right;
        else
            return nh;
    }
    return nullptr;
}

namespace {

// A member carries the flow when it is an FDB one or its gateway is good.
inline bool nexthop_member_good(const nexthop_single *nhi)
{
    if (nhi->fdb_nh)
        return true;
    return nhi->family == AF_INET ? ipv4_good_nh(&nhi->fib_nhc) : ipv6_good_nh(&nhi->fib_nhc);
}

// The members after the first one past the bound, which failed and stays
// the fall-back. Out of line, as the general check below: the common
// choice, that first member, builds no frame.
noinline nexthop *nexthop_select_later(const nexthop_group *nhg, const nexthop_group_entry *first)
{
    for (const nexthop_group_entry *e = first + 1; e < nhg->nh_entries + nhg->num_nh; e++) {
        if (nexthop_member_good(nh_single(e->nh)))
            return e->nh;
    }
    // With no good member left, the one the hash chose is used anyway, so a group whose gateways
    // all look down still sends. Members before it are not tried.
    return first->nh;
}

// The member of entry e when it is good, else the later ones' choice.
noinline nexthop *nexthop_select_checked(const nexthop_group *nhg, const nexthop_group_entry *e)
{
    if (nexthop_member_good(nh_single(e->nh)))
        return e->nh;
    return nexthop_select_later(nhg, e);
}

// The choice from the entry the bound picked: an IPv4 gateway in the ARP
// table with its own hash and compare is checked here, every other member
// out of line. Each call is the last step, so the choice builds no frame.
__always_inline nexthop *nexthop_select_from(const nexthop_group *nhg, const nexthop_group_entry *e)
{
    nexthop *first = e->nh;
    const nexthop_single *nhi = nh_single(first);
    if (!nhi->fdb_nh && nhi->family == AF_INET) {
        neigh_table *tbl = neigh_table_get_rcu(NEIGH_ARP_TABLE);
        net_device *dev = nhi->fib_nhc.nhc_dev;
        if (!tbl || !dev)
            return first;
        // arp_lookup_noref is used here only when the table has the hash and compare functions it
        // is paired with. A table with others goes through nexthop_select_checked.
        if (tbl->hash == arp_key_hash && tbl->key_eq == arp_key_match) {
            const neighbour *n = arp_lookup_noref(tbl, arp_entry_key(dev, nhi->fib_nhc.nhc_gw.ipv4), dev);
            if (!n || (READ_ONCE(n->nud_state) & NUD_VALID))
                return first;
            return nexthop_select_later(nhg, e);
        }
    }
    return nexthop_select_checked(nhg, e);
}

} // namespace

// Picks the member whose share of the range contains the hash, then lets the neighbour state move
// the choice to a later one. The caller must be in an RCU read section and pass a non-negative
// hash. A single object is returned as it is; null means that no bound reaches the hash.
__unguarded nexthop *nexthop_select_path(nexthop *nh, int hash)
{
    if (!nh->is_group)
        return nh;
    const nexthop_group *nhg = static_cast<const nexthop_group *>(rcu_dereference(nh->nh_info));
    // Every published array has bounds that never fall along the entries
    // (running weight sums, or all zero before any), so the entries the
    // bound test skips are the ones before the first bound at or above
    // the hash: a binary search finds it.
    int lo = 0, hi = nhg->num_nh;
    // One to eight members (none takes the search, which finds nothing).
    if ((unsigned int)(hi - 1) < 8) {
        // For a few members a walk from where the hash falls under equal
        // weights (hash * members / 2^31, below the count) is shorter than
        // the search: up past bounds below the hash, then down while the
        // one before is still at or above it. It stops at the same entry
        // for any bounds.
        const nexthop_group_entry *const base = nhg->nh_entries;
        // Doubling turns the 31-bit hash into a 32-bit fraction, so the product shifted by 32 is
        // hash * members / 2^31. With 4 members and hash 1610612736 (three quarters of the range)
        // it gives 3. It stays below the count, so e is a real entry.
        const u32 at = (u32)(((u64)((u32)hash << 1) * (u32)hi) >> 32);
        const nexthop_group_entry *e = base + at;
        // With weights 1 and 3 the bounds are 536870911 and 2147483647. Hash 600000000 starts at
        // entry 0, is above its bound and moves up to entry 1.
        if (hash > atomic_read(&e->upper_bound)) {
            const nexthop_group_entry *const end = base + hi;
            do
                e++;
            while (e < end && hash > atomic_read(&e->upper_bound));
            if (e == end)
                return nullptr;
        } else {
            // With weights 3 and 1 the bounds are 1610612735 and 2147483647. Hash 1200000000
            // starts at entry 1, but the bound before it is also high enough, so the walk steps
            // back to entry 0.
            while (e > base && hash <= atomic_read(&e[-1].upper_bound))
                e--;
        }
        return nexthop_select_from(nhg, e);
    }
    while (lo < hi) {
        const int mid = (int)((unsigned int)(lo + hi) >> 1);
        // Keeps every entry below lo under the hash and every entry from hi on at or above it.
        // When they meet, lo is the first match, or the member count if there is none.
        if (hash > atomic_read(&nhg->nh_entries[mid].upper_bound))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo >= nhg->num_nh)
        return nullptr;
    return nexthop_select_from(nhg, &nhg->nh_entries[lo]);
}

int nexthop_num_path(const nexthop *nh)
{
    if (nexthop_is_multipath(nh))
        return nh_group(nh)->num_nh;
    return 1;
}

// A group with several paths can't contain a blackhole, as both creation and replacement refuse
// it, so no search is needed. Reading entry 0 is fine because a group is never empty: creation
// demands a member, and losing the last one removes the group.
bool nexthop_is_blackhole(const nexthop *nh)
{
    if (nh->is_group) {
        const nexthop_group *nhg = nh_group(nh);
        if (nhg->num_nh > 1)
            return false;
        nh = nhg->nh_entries[0].nh;
    }
    return nh_single(nh)->reject_nh;
}

bool nexthop_is_fdb(const nexthop *nh)
{
    return nh->is_group ? nh_group(nh)->is_fdb : nh_single(nh)->fdb_nh;
}

// The array pointer is loaded once, so the length check and the entry come from the same array
// even if the group shrinks meanwhile. An index past the end gives null; for a single object the
// index is ignored.
fib_nh_common *nexthop_fib_nhc(nexthop *nh, int nhsel)
{
    if (nh->is_group) {
        const nexthop_group *nhg = static_cast<const nexthop_group *>(rcu_dereference(nh->nh_info));
        if (nhsel >= nhg->num_nh)
            return nullptr;
        nh = nhg->nh_entries[nhsel].nh;
    }
    return &static_cast<nexthop_single *>(rcu_dereference(nh->nh_info))->fib_nhc;
}

bool nexthop_uses_dev(const nexthop *nh, const net_device *dev)
{
    if (nh->is_group) {
        const nexthop_group *nhg = nh_group(nh);
        for (int i = 0; i < nhg->num_nh; i++)
            if (nh_single(nhg->nh_entries[i].nh)->fib_nhc.nhc_dev == dev)
                return true;
        return false;
    }
    return nh_single(nh)->fib_nhc.nhc_dev == dev;
}

// nh must be a group, as nothing here checks it. The first member that doesn't fit ends the work
// with -EMSGSIZE, and members already written are left for the caller to cancel.
int nexthop_mpath_fill_node(skbuff *skb, nexthop *nh, u8 rt_family)
{
    const nexthop_group *nhg = nh_group(nh);
    for (int i = 0; i < nhg->num_nh; i++) {
        const nexthop_group_entry *nhge = &nhg->nh_entries[i];
        const fib_nh_common *nhc = &nh_single(nhge->nh)->fib_nhc;
        if (fib_add_nexthop(skb, nhc, nhge->weight, rt_family, 0))
            return -EMSGSIZE;
    }
    return 0;
}

// Stops at the first non-zero result of the callback and returns it. A single object is handled as
// a group of one.
int nexthop_for_each_fib6_nh(nexthop *nh, int (*cb)(fib6_nexthop *nh, void *arg), void *arg)
{
    if (nh->is_group) {
        const nexthop_group *nhg = nh_group(nh);
        for (int i = 0; i < nhg->num_nh; i++) {
            nexthop_single *nhi = nh_single(nhg->nh_entries[i].nh);
            const int err = cb(reinterpret_cast<fib6_nexthop *>(&nhi->fib_nhc), arg);
            if (err)
                return err;
        }
        return 0;
    }
    return cb(reinterpret_cast<fib6_nexthop *>(&nh_single(nh)->fib_nhc), arg);
}

// A null or unset source address passes. For a group one IPv4 member is enough to refuse it, which
// the cached has_v4 flag answers without a walk.
int fib6_check_nexthop(nexthop *nh, const u8 *cfg_saddr, netlink_ack_info *extack)
{
    static constexpr u8 any6[16] = {};
    if (cfg_saddr && memcmp(cfg_saddr, any6, 16)) {
        extack->msg = "IPv6 routes using source address can not use nexthop objects";
        return -EINVAL;
    }
    bool is_v4, is_fdb;
    if (nh->is_group) {
        is_v4 = nh_group(nh)->has_v4;
        is_fdb = nh_group(nh)->is_fdb;
    } else {
        is_v4 = nh_single(nh)->family == AF_INET;
        is_fdb = nh_single(nh)->fdb_nh;
    }
    if (is_fdb) {
        extack->msg = "Route cannot point to a fdb nexthop";
        return -EINVAL;
    }
    if (is_v4) {
        extack->msg = "IPv6 routes can not use an IPv4 nexthop";
        return -EINVAL;
    }
    return 0;
}

// Decides whether a route of the given scope may use the object; fib_check_nh_list asks the same
// question again before a replacement. A group is refused for host scope whatever its size, and
// otherwise its first member stands for all.
int fib_nexthop_scope_check(nexthop *nh, u8 scope, netlink_ack_info *extack)
{
    if (nexthop_is_fdb(nh)) {
        extack->msg = "Route cannot point to a fdb nexthop";
        return -EINVAL;
    }
    const nexthop_single *nhi;
    if (nh->is_group) {
        if (scope == RT_SCOPE_HOST) {
            extack->msg = "Route with host scope can not have multiple nexthops";
            return -EINVAL;
        }
        nhi = nh_single(nh_group(nh)->nh_entries[0].nh);
    } else {
        nhi = nh_single(nh);
        if (scope == RT_SCOPE_HOST && nhi->fib_nhc.nhc_gw_family) {
            extack->msg = "Route with host scope can not have a gateway";
            return -EINVAL;
        }
    }
    // Scope numbers grow as the reach shrinks: link is 253, host 254. A next hop flagged on-link
    // needs a route that reaches further than the link, so 253 and above are refused.
    if ((nhi->fib_nhc.nhc_flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) {
        extack->msg = "Scope mismatch with nexthop";
        return -EINVAL;
    }
    return 0;
}

// The chain is run by remove_nexthop with NEXTHOP_EVENT_DEL, before the object leaves the tree.
// Objects that exist at registration are not reported.
int register_nexthop_notifier(net_namespace *net, notifier_entry *nb)
{
    return blocking_notifier_chain_register(&nexthop_net(net)->notifier_chain, nb);
}

int unregister_nexthop_notifier(net_namespace *net, notifier_entry *nb)
{
    return blocking_notifier_chain_unregister(&nexthop_net(net)->notifier_chain, nb);
}

int nexthop_rtm_new(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(skb->sk);
    nexthop_config cfg;
    int err = rtm_to_nh_config(net, skb, nlh, &cfg, extack);
    if (!err) {
        nexthop *nh = nexthop_add(net, &cfg, extack);
        if (IS_ERR(nh))
            err = (int)PTR_ERR(nh);
    }
    return err;
}

// The request details are passed on so that the delete message carries the sender's port and
// sequence number. The object found needs no reference here, since the configuration lock keeps it
// in place until remove_nexthop drops it.
int nexthop_rtm_del(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(skb->sk);
    u32 id;
    int err = nh_valid_get_del_req(nlh, &id, extack);
    if (err)
        return err;
    nexthop *nh = nexthop_find_by_id(net, id);
    if (!nh)
        return -ENOENT;
    fib_nl_info nlinfo{};
    nlinfo.nlh = nlh;
    nlinfo.nl_net = net;
    nlinfo.portid = netlink_cb(skb)->portid;
    remove_nexthop(net, nh, &nlinfo);
    return 0;
}

// The reply buffer belongs to this function until rtnl_unicast takes it over, so both failures
// before that must free it.
int nexthop_rtm_get(skbuff *in_skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(in_skb->sk);
    u32 id;
    int err = nh_valid_get_del_req(nlh, &id, extack);
    if (err)
        return err;
    skbuff *skb = nlmsg_new(NLMSG_GOODSIZE - NLMSG_HDRLEN, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    nexthop *nh = nexthop_find_by_id(net, id);
    if (!nh) {
        kfree_skb(skb);
        return -ENOENT;
    }
    err = nexthop_msg_fill(skb, nh, RTM_NEWNEXTHOP, netlink_cb(in_skb)->portid, nlh->nlmsg_seq, 0);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, netlink_cb(in_skb)->portid);
}

// Sends the objects in id order over as many calls as needed. args[0] keeps the position of the
// next object. If three exist and the third doesn't fit, idx stays at 2 and the next call begins
// with it. Filtered objects are counted too, so positions mean the same in each part.
int nexthop_rtm_dump(skbuff *skb, netlink_callback *cb)
{
    net_namespace *net = sock_net(skb->sk);
    nh_dump_filter filter{};
    netlink_ack_info scratch;
    int err = nh_valid_dump_req(cb->nlh, &filter, cb->extack ? cb->extack : &scratch);
    if (err < 0)
        return err;
    nexthop_netns *nn = nexthop_net(net);
    const long s_idx = cb->args[0];
    long idx = 0;
    // The counter moves with each insert, replacement and removal. Comparing it with the previous
    // part's value shows that positions may have shifted; the message is then flagged so the
    // reader knows to start over.
    cb->seq = nn->seq;
    err = 0;
    for (rb_node *node = rb_first(&nn->nh_root); node; node = rb_next(node), idx++) {
        if (idx < s_idx)
            continue;
        nexthop *nh = container_of(node, nexthop, nh_rb);
        if (nh_dump_filtered(nh, &filter))
            continue;
        const unsigned int start = skb->len;
        err = nexthop_msg_fill(skb, nh, RTM_NEWNEXTHOP, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq,
                               NLM_F_MULTI);
        if (err < 0)
            break;
        // A change since the previous part may have shifted the positions.
        if (cb->prev_seq && cb->seq != cb->prev_seq) {
            auto *m = reinterpret_cast<nlmsghdr *>(skb->data + start);
            m->nlmsg_flags |= NLM_F_DUMP_INTR;
        }
    }
    cb->args[0] = idx;
    cb->prev_seq = cb->seq;
    // A full buffer is the normal end of a part and its length is returned. It is an error only if
    // nothing was written, since then the next call would fail the same way.
    if (err < 0 && skb->len == 0)
        return err;
    return (int)skb->len;
}

int nexthop_dev_event(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_DOWN:
    case NETDEV_UNREGISTER:
        nh_netdev_flush(dev, event);
        break;
    case NETDEV_CHANGE:
        // A change event can be about many things. Objects are removed only if the device shows
        // neither running nor a lower link.
        if (!(dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP)))
            nh_netdev_flush(dev, event);
        break;
    case NETDEV_CHANGEMTU:
        // For this event alone the info is read as the extended form; its mtu is the value before
        // the change, while dev->mtu already has the new one.
        nh_netdev_mtu_update(dev, static_cast<const netdev_notifier_info_ext *>(ptr)->ext.mtu);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

int nexthop_pernet_init(net_namespace *net)
{
    nexthop_netns *nn = nexthop_net(net);
    nn->nh_root = RB_ROOT;
    // Zeroed memory is a valid table, because an empty hlist head is a null pointer.
    nn->devhash = static_cast<hlist_head *>(kzalloc(sizeof(hlist_head) * NH_DEV_HASHSIZE, GFP_KERNEL));
    if (!nn->devhash)
        return -ENOMEM;
    init_rwsem(&nn->notifier_chain.rwsem);
    nn->notifier_chain.head = nullptr;
    return 0;
}

// Takes the first object anew each time instead of stepping to the next, since removing a member
// can also remove groups and a saved neighbour could be gone. The device hash is freed after the
// loop, as each removal still unlinks records from it.
void nexthop_pernet_exit(net_namespace *net)
{
    nexthop_netns *nn = nexthop_net(net);
    rtnl_lock();
    while (rb_node *node = rb_first(&nn->nh_root)) {
        remove_nexthop(net, container_of(node, nexthop, nh_rb), nullptr);
        cond_resched();
    }
    rtnl_unlock();
    kfree(nn->devhash);
    nn->devhash = nullptr;
}

constinit pernet_ops nexthop_net_ops = {
    .init = nexthop_pernet_init,
    .exit = nexthop_pernet_exit,
    .id = &nexthop_net_id,
    .size = sizeof(nexthop_netns),
};

constinit notifier_entry nh_netdev_notifier = {.notifier_call = nexthop_dev_event, .next = nullptr, .priority = 0};

// The per-namespace state is registered first, because device events and requests both reach for
// it through nexthop_net. If the device notifier can't be registered, that state is taken back, so
// a failure leaves nothing behind. Request handlers come last, when everything they use exists.
int nexthop_subsys_init()
{
    int err = register_pernet_subsys(&nexthop_net_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&nh_netdev_notifier);
    if (err) {
        unregister_pernet_subsys(&nexthop_net_ops);
        return err;
    }
    rtnl_register_builtin(0, RTM_NEWNEXTHOP, nexthop_rtm_new, nullptr, 0);
    rtnl_register_builtin(0, RTM_DELNEXTHOP, nexthop_rtm_del, nullptr, 0);
    rtnl_register_builtin(0, RTM_GETNEXTHOP, nexthop_rtm_get, nexthop_rtm_dump, 0);
    rtnl_register_builtin(AF_INET, RTM_NEWNEXTHOP, nexthop_rtm_new, nullptr, 0);
    rtnl_register_builtin(AF_INET, RTM_GETNEXTHOP, nullptr, nexthop_rtm_dump, 0);
    rtnl_register_builtin(AF_INET6, RTM_NEWNEXTHOP, nexthop_rtm_new, nullptr, 0);
    rtnl_register_builtin(AF_INET6, RTM_GETNEXTHOP, nullptr, nexthop_rtm_dump, 0);
    return 0;
}
