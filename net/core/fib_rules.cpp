// The policy-routing rules core: per-namespace family records, ordered
// rule lists, the lookup walk with goto and no-op, the routing-netlink
// rule requests and notifications, and interface binding on device events.
// Rule lists change under the configuration lock; lookups run under RCU.
#include <net/fib_rules.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/cred.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/module.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

// The tunnel core counts who needs receive metadata; without it there is
// nothing to switch.
void ip_tunnel_need_metadata() __attribute__((weak));
// A weak symbol without a definition has a null address, which is why callers test the name before
// calling it.
void ip_tunnel_unneed_metadata() __attribute__((weak));

namespace {

// One namespace's rule families. The lock serialises adding and removing families, while readers
// walk the list under RCU. The rules themselves hang off each family's own record and are not
// covered by this lock.
struct fib_rules_net {
    list_head rules_ops;
    spinlock_t rules_mod_lock;
};

constinit unsigned int fib_rules_net_id;

fib_rules_net *fib_rules_pernet(net_namespace *net)
{
    return static_cast<fib_rules_net *>(net_generic(net, fib_rules_net_id));
}

constexpr u32 UID_RANGE_START_UNSET = 0;
constexpr u32 UID_RANGE_END_UNSET = 0xFFFFFFFFu;

// The full range from 0 to 0xFFFFFFFF counts as unset, since it matches every user. Giving exactly
// that range is therefore the same as giving none.
bool uid_range_set(const fib_kuid_range *r)
{
    return r->start != UID_RANGE_START_UNSET || r->end != UID_RANGE_END_UNSET;
}

bool fib_rule_port_range_set(const fib_rule_port_range *r) { return r->start != 0 && r->end != 0; }

// Both ends must be nonzero and in order, and the end must stay below 0xffff: 1000 to 2000 passes,
// while 2000 to 1000 and 1 to 65535 are refused. Zero is kept to mean that no range was given.
bool fib_rule_port_range_valid(const fib_rule_port_range *r)
{
    return r->start != 0 && r->end != 0 && r->end < 0xffff && r->start <= r->end;
}

bool fib_rule_port_range_compare(const fib_rule_port_range *a, const fib_rule_port_range *b)
{
    return a->start == b->start && a->end == b->end;
}

// Finds the user namespace of whoever opened the requesting socket, which decides how user ids are
// translated. A request without a socket file, such as one from the kernel, falls back to the
// initial namespace.
user_namespace *fib_rule_requester_ns(skbuff *skb)
{
    const sock *sk = netlink_cb(skb)->sk;
    if (sk && sk->sk_socket && sk->sk_socket->file && sk->sk_socket->file->f_creds)
        return sk->sk_socket->file->f_creds->user_ns;
    return &init_user_ns;
}

// On success the family's module is held and the caller must give it back with rules_ops_put. Null
// means either an unknown family or one whose module is going away.
rule_family_ops *lookup_rules_ops(net_namespace *net, int family)
{
    fib_rules_net *frn = fib_rules_pernet(net);
    rcu_read_lock();
    rule_family_ops *ops;
    list_for_each_entry(ops, &frn->rules_ops, list)
    {
        if (ops->family == family) {
            if (!try_module_get(ops->owner))
                ops = nullptr;
            rcu_read_unlock();
            return ops;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

void rules_ops_put(rule_family_ops *ops)
{
    if (ops)
        module_put(ops->owner);
}

void flush_route_cache(rule_family_ops *ops)
{
    if (ops->flush_cache)
        ops->flush_cache(ops);
}

void fib_rule_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, policy_rule, rcu));
}

void fib_rules_ops_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, rule_family_ops, rcu));
}

// The fence makes the entry's fields visible before the link that leads readers to it, so a lookup
// cannot meet a half-filled rule.
void rcu_link_tail(list_head *n, list_head *head)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    list_add_tail(n, head);
}

void rcu_link_after(list_head *n, list_head *prev)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    list_add(n, prev);
}

// Readers still on the entry keep following its next link.
void rcu_unlink(list_head *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
}

// A selector left at zero matches anything, and the family's own match runs only when all the
// common ones agree. Inversion applies to the final result, so an inverted rule matches as soon as
// one selector fails.
int fib_rule_match(policy_rule *rule, rule_family_ops *ops, flowi_common *fl, int flags, rule_lookup_arg *)
{
    int ret = 0;
    if (rule->iifindex && rule->iifindex != fl->flowic_iif)
        goto out;
    if (rule->oifindex && rule->oifindex != fl->flowic_oif)
        goto out;
    // Only bits set in the mask are compared: with mark 0x10 and mask 0xF0, a packet mark of 0x1F
    // matches and 0x20 does not. A zero mask matches every mark.
    if ((rule->mark ^ fl->flowic_mark) & rule->mark_mask)
        goto out;
    if (rule->tun_id && rule->tun_id != fl->flowic_tun_key)
        goto out;
    // No layer-3 master devices here: an l3mdev rule never matches.
    if (rule->l3mdev)
        goto out;
    // An unset range spans all ids, so this test needs no special case for it.
    if (fl->flowic_uid < rule->uid_range.start || fl->flowic_uid > rule->uid_range.end)
        goto out;
    ret = ops->match(rule, fl, flags);
out:
    return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

// Tells a single listener, for replaying existing rules. Unlike fib_rules' broadcast below, it
// leaves the sequence number alone because nothing has changed.
int call_fib_rule_notifier(notifier_entry *nb, fib_event_type event_type, policy_rule *rule, int family,
                           netlink_ack_info *extack)
{
    fib_rule_notifier_info info = {{family, extack}, rule};
    return call_fib_notifier(nb, event_type, &info.info);
}

int call_fib_rule_notifiers(net_namespace *net, fib_event_type event_type, policy_rule *rule,
                            rule_family_ops *ops, netlink_ack_info *extack)
{
    fib_rule_notifier_info info = {{ops->family, extack}, rule};
    // The number moves before the listeners are called, so a registration running at the same time
    // sees that its dump may be out of date. It also moves when a listener then refuses the rule.
    ops->fib_rules_seq++;
    return call_fib_notifiers(net, event_type, &info.info);
}

// Room for every common attribute, plus the family's own.
size_t fib_rule_nlmsg_size(rule_family_ops *ops, policy_rule *rule)
{
    size_t payload = 156;
    if (ops->nlmsg_payload)
        payload += ops->nlmsg_payload(rule);
    return payload;
}

// The ids are translated into the receiver's user namespace, so the numbers in the message can
// differ from those stored in the rule.
int nla_put_uid_range(skbuff *skb, const fib_kuid_range *range, user_namespace *ns)
{
    fib_kuid_range out = {from_kuid_munged(ns, range->start), from_kuid_munged(ns, range->end)};
    return nla_put(skb, FRA_UID_RANGE, sizeof(out), &out);
}

int nla_put_port_range(skbuff *skb, int attrtype, const fib_rule_port_range *range)
{
    return nla_put(skb, attrtype, sizeof(*range), range);
}

// Writes one rule as a netlink message, for dumps as well as change notifications. When space runs
// out, the partial message is removed and -EMSGSIZE returned, so the buffer keeps only whole
// messages.
int fib_nl_fill_rule(skbuff *skb, policy_rule *rule, u32 pid, u32 seq, int type, int flags,
                     rule_family_ops *ops, user_namespace *uns)
{
    nlmsg_header *nlh = nlmsg_put(skb, pid, seq, type, sizeof(fib_rule_hdr), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(nlh));
    *frh = {};
    frh->family = (u8)ops->family;
    // The header field has eight bits. Table 254 fits and is written as it is; table 1000 becomes
    // RT_TABLE_COMPAT, and the full number travels in FRA_TABLE.
    frh->table = rule->table < 256 ? (u8)rule->table : (u8)RT_TABLE_COMPAT;
    if (nla_put_u32(skb, FRA_TABLE, rule->table) ||
        nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)rule->suppress_prefixlen))
        goto nla_put_failure;
    frh->action = rule->action;
    frh->flags = rule->flags;
    // This flag and the two detached flags below are worked out for each message from the rule's
    // present state and are not stored in the rule.
    if (rule->action == FR_ACT_GOTO && !__atomic_load_n(&rule->ctarget, __ATOMIC_ACQUIRE))
        frh->flags |= FIB_RULE_UNRESOLVED;
    if (rule->iifname[0]) {
        if (nla_put(skb, FRA_IIFNAME, (int)strlen(rule->iifname) + 1, rule->iifname))
            goto nla_put_failure;
        if (rule->iifindex == -1)
            frh->flags |= FIB_RULE_IIF_DETACHED;
    }
    if (nla_put_u8(skb, FRA_PROTOCOL, rule->proto))
        goto nla_put_failure;
    if (rule->oifname[0]) {
        if (nla_put(skb, FRA_OIFNAME, (int)strlen(rule->oifname) + 1, rule->oifname))
            goto nla_put_failure;
        if (rule->oifindex == -1)
            frh->flags |= FIB_RULE_OIF_DETACHED;
    }
    // Only selectors that differ from their unset value are sent. The mask goes out when either
    // mark or mask is nonzero, so a mark with a zero mask remains visible to the reader.
    if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
        (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
        ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
        (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)) ||
        (rule->tun_id && nla_put_u64_64bit(skb, FRA_TUN_ID, rule->tun_id, FRA_PAD)) ||
        (rule->l3mdev && nla_put_u8(skb, FRA_L3MDEV, rule->l3mdev)) ||
        (uid_range_set(&rule->uid_range) && nla_put_uid_range(skb, &rule->uid_range, uns)) ||
        (fib_rule_port_range_set(&rule->sport_range) &&
         nla_put_port_range(skb, FRA_SPORT_RANGE, &rule->sport_range)) ||
        (fib_rule_port_range_set(&rule->dport_range) &&
         nla_put_port_range(skb, FRA_DPORT_RANGE, &rule->dport_range)) ||
        (rule->ip_proto && nla_put_u8(skb, FRA_IP_PROTO, rule->ip_proto)))
        goto nla_put_failure;
    // Here -1 means unset and is left out, because 0 is a valid group. The prefix length above is
    // sent even when unset: -1 travels as 0xFFFFFFFF and reads back as -1.
    if (rule->suppress_ifgroup != -1 && nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, (u32)rule->suppress_ifgroup))
        goto nla_put_failure;
    if (ops->fill(rule, skb, frh) < 0)
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

constexpr unsigned int RTNLGRP_NONE_GROUP = 0;

// Has no result because the rule change has already taken place. If the message cannot be built,
// the error is set on the sockets listening to the group, so they learn that they missed
// something.
void notify_rule_change(int event, policy_rule *rule, rule_family_ops *ops, nlmsg_header *nlh, u32 pid,
                        user_namespace *uns)
{
    net_namespace *net = ops->fro_net;
    int err = -ENOMEM;
    skbuff *skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
    if (!skb)
        goto errout;
    err = fib_nl_fill_rule(skb, rule, pid, nlh ? nlh->nlmsg_seq : 0, event, 0, ops, uns);
    if (err < 0) {
        // The size estimate covers every attribute.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, pid, (u32)ops->nlgroup, nlh, GFP_KERNEL);
    return;
errout:
    if (ops->nlgroup != (int)RTNLGRP_NONE_GROUP)
        rtnl_set_sk_err(net, (u32)ops->nlgroup, err);
}

// Two rules are the same only when all the common fields and the family's own compare agree.
// Unlike the search in fib_nl_delrule, an unset field is no wildcard here.
bool rule_exists(rule_family_ops *ops, fib_rule_hdr *frh, const netlink_attribute **tb, policy_rule *rule)
{
    policy_rule *r;
    list_for_each_entry(r, &ops->rules_list, list)
    {
        if (r->action != rule->action || r->table != rule->table || r->pref != rule->pref ||
            memcmp(r->iifname, rule->iifname, sizeof(r->iifname)) ||
            memcmp(r->oifname, rule->oifname, sizeof(r->oifname)) || r->mark != rule->mark ||
            r->suppress_ifgroup != rule->suppress_ifgroup || r->suppress_prefixlen != rule->suppress_prefixlen ||
            r->mark_mask != rule->mark_mask || r->tun_id != rule->tun_id || r->fr_net != rule->fr_net ||
            r->l3mdev != rule->l3mdev || r->uid_range.start != rule->uid_range.start ||
            r->uid_range.end != rule->uid_range.end || r->ip_proto != rule->ip_proto ||
            r->proto != rule->proto || !fib_rule_port_range_compare(&r->sport_range, &rule->sport_range) ||
            !fib_rule_port_range_compare(&r->dport_range, &rule->dport_range))
            continue;
        if (!ops->compare(r, frh, tb))
            continue;
        return true;
    }
    return false;
}

// Picks a priority just ahead of the second rule in the list, leaving the first in front. With
// priorities 0, 32766 and 32767 the answer is 32765. With fewer than two rules, or a second rule
// of priority 0, the answer is 0.
u32 fib_default_rule_pref(rule_family_ops *ops)
{
    list_head *pos = ops->rules_list.next;
    if (pos != &ops->rules_list) {
        policy_rule *rule = container_of(pos, policy_rule, list);
        if (rule->list.next != &ops->rules_list) {
            rule = container_of(rule->list.next, policy_rule, list);
            if (rule->pref)
                return rule->pref - 1;
        }
    }
    return 0;
}

// Builds a rule from the request without linking it anywhere. On success the caller owns it; every
// failure after the allocation frees it. The user_priority flag is set only when the request named
// a priority, which tells a chosen value from a generated one.
int fib_nl2rule(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack, rule_family_ops *ops,
                const netlink_attribute **tb, policy_rule **rule, bool *user_priority)
{
    net_namespace *net = sock_net(skb->sk);
    auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(nlh));
    int err = -EINVAL;
    // A prefix length needs an address of exactly the family's size and may not exceed its bits:
    // with 4-byte addresses, 32 is the longest allowed.
    if (frh->src_len &&
        (!tb[FRA_SRC] || frh->src_len > (u8)(ops->addr_size * 8) || nla_len(tb[FRA_SRC]) != ops->addr_size)) {
        extack->msg = "Invalid source address";
        return err;
    }
    if (frh->dst_len &&
        (!tb[FRA_DST] || frh->dst_len > (u8)(ops->addr_size * 8) || nla_len(tb[FRA_DST]) != ops->addr_size)) {
        extack->msg = "Invalid dst address";
        return err;
    }
    // The family sets rule_size and may keep fields of its own behind the common ones;
    // fib_rules_register has checked that it is not smaller than the common part.
    auto *nlrule = static_cast<policy_rule *>(kzalloc((size_t)ops->rule_size, GFP_KERNEL));
    if (!nlrule)
        return -ENOMEM;
    refcount_set(&nlrule->refcnt, 1);
    nlrule->fr_net = net;

    if (tb[FRA_PRIORITY]) {
        nlrule->pref = nla_get_u32(tb[FRA_PRIORITY]);
        *user_priority = true;
    } else {
        nlrule->pref = fib_default_rule_pref(ops);
    }
    nlrule->proto = tb[FRA_PROTOCOL] ? nla_get_u8(tb[FRA_PROTOCOL]) : 0;

    if (tb[FRA_IIFNAME]) {
        // An index of -1 says that the rule names a device that does not exist at present. It then
        // matches no real device until attach_rules fills in the index; 0 would mean any device.
        nlrule->iifindex = -1;
        nla_strlcpy(nlrule->iifname, tb[FRA_IIFNAME], sizeof(nlrule->iifname));
        if (net_device *dev = __dev_get_by_name(net, nlrule->iifname))
            nlrule->iifindex = dev->ifindex;
    }
    if (tb[FRA_OIFNAME]) {
        nlrule->oifindex = -1;
        nla_strlcpy(nlrule->oifname, tb[FRA_OIFNAME], sizeof(nlrule->oifname));
        if (net_device *dev = __dev_get_by_name(net, nlrule->oifname))
            nlrule->oifindex = dev->ifindex;
    }
    if (tb[FRA_FWMARK]) {
        nlrule->mark = nla_get_u32(tb[FRA_FWMARK]);
        // A nonzero mark compares all bits by default. An explicit mask must be read after this so
        // that it can replace the default.
        if (nlrule->mark)
            nlrule->mark_mask = 0xFFFFFFFF;
    }
    if (tb[FRA_FWMASK])
        nlrule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
    if (tb[FRA_TUN_ID])
        nlrule->tun_id = nla_get_u64(tb[FRA_TUN_ID]);

    if (tb[FRA_L3MDEV]) {
        nlrule->l3mdev = nla_get_u8(tb[FRA_L3MDEV]);
        if (nlrule->l3mdev != 1) {
            extack->msg = "Invalid l3mdev attribute";
            goto errout_free;
        }
    }
    nlrule->action = frh->action;
    nlrule->flags = frh->flags;
    nlrule->table = frh_get_table(frh, tb);
    nlrule->suppress_prefixlen = tb[FRA_SUPPRESS_PREFIXLEN] ? (int)nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]) : -1;
    nlrule->suppress_ifgroup = tb[FRA_SUPPRESS_IFGROUP] ? (int)nla_get_u32(tb[FRA_SUPPRESS_IFGROUP]) : -1;

    if (tb[FRA_GOTO]) {
        if (nlrule->action != FR_ACT_GOTO) {
            extack->msg = "Unexpected goto";
            goto errout_free;
        }
        nlrule->target = nla_get_u32(tb[FRA_GOTO]);
        // Jumps may only go to a higher priority. That is what guarantees that fib_rules_lookup
        // ends, since no chain of gotos can return to an earlier rule.
        if (nlrule->target <= nlrule->pref) {
            extack->msg = "Backward goto not supported";
            goto errout_free;
        }
    } else if (nlrule->action == FR_ACT_GOTO) {
        extack->msg = "Missing goto target for action goto";
        goto errout_free;
    }
    if (nlrule->l3mdev && nlrule->table) {
        extack->msg = "l3mdev and table are mutually exclusive";
        goto errout_free;
    }
    if (tb[FRA_UID_RANGE]) {
        user_namespace *uns = fib_rule_requester_ns(skb);
        // Only a requester in the user namespace that owns the network namespace may select by
        // user id.
        if (uns != net->user_ns) {
            extack->msg = "No permission to set uid";
            err = -EPERM;
            goto errout_free;
        }
        fib_kuid_range in = {0, 0};
        nla_memcpy(&in, tb[FRA_UID_RANGE], sizeof(in));
        nlrule->uid_range.start = make_kuid(uns, in.start);
        nlrule->uid_range.end = make_kuid(uns, in.end);
        // An id without a mapping in the namespace comes back as INVALID_UID, so it is refused
        // here instead of being stored.
        if (nlrule->uid_range.start == INVALID_UID || nlrule->uid_range.end == INVALID_UID ||
            nlrule->uid_range.end < nlrule->uid_range.start) {
            extack->msg = "Invalid uid range";
            goto errout_free;
        }
    } else {
        nlrule->uid_range = {UID_RANGE_START_UNSET, UID_RANGE_END_UNSET};
    }
    if (tb[FRA_IP_PROTO])
        nlrule->ip_proto = nla_get_u8(tb[FRA_IP_PROTO]);
    if (tb[FRA_SPORT_RANGE]) {
        nla_memcpy(&nlrule->sport_range, tb[FRA_SPORT_RANGE], sizeof(nlrule->sport_range));
        if (!fib_rule_port_range_valid(&nlrule->sport_range)) {
            extack->msg = "Invalid sport range";
            goto errout_free;
        }
    }
    if (tb[FRA_DPORT_RANGE]) {
        nla_memcpy(&nlrule->dport_range, tb[FRA_DPORT_RANGE], sizeof(nlrule->dport_range));
        if (!fib_rule_port_range_valid(&nlrule->dport_range)) {
            extack->msg = "Invalid dport range";
            goto errout_free;
        }
    }
    *rule = nlrule;
    return 0;
errout_free:
    kfree(nlrule);
    return err;
}

// Common front of new and delete: family, attributes, the rule.
int fib_nl_prepare(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack, rule_family_ops **opsp,
                   const netlink_attribute **tb, policy_rule **rule, bool *user_priority)
{
    net_namespace *net = sock_net(skb->sk);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(fib_rule_hdr))) {
        extack->msg = "Invalid msg length";
        return -EINVAL;
    }
    auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(nlh));
    rule_family_ops *ops = lookup_rules_ops(net, frh->family);
    if (!ops) {
        extack->msg = "Rule family not supported";
        return -EAFNOSUPPORT;
    }
    // The family's policy checks the attributes' types and sizes, which the getters in fib_nl2rule
    // then rely on.
    int err = __nla_parse(tb, FRA_MAX, nlmsg_attrdata(nlh, sizeof(fib_rule_hdr)),
                          nlmsg_attrlen(nlh, sizeof(fib_rule_hdr)), ops->policy, 0, extack);
    if (err < 0) {
        extack->msg = "Error parsing msg";
        rules_ops_put(ops);
        return err;
    }
    err = fib_nl2rule(skb, nlh, extack, ops, tb, rule, user_priority);
    if (err) {
        rules_ops_put(ops);
        return err;
    }
    *opsp = ops;
    return 0;
}

// Binds waiting rules to a device by name. Only an index of -1 is filled in, so rules without a
// device name, whose index is 0, keep matching any device.
void attach_rules(list_head *rules, net_device *dev)
{
    policy_rule *rule;
    list_for_each_entry(rule, rules, list)
    {
        if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
            rule->iifindex = dev->ifindex;
        if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
            rule->oifindex = dev->ifindex;
    }
}

// Goes by index rather than name, because after a rename the device no longer carries the name
// stored in the rule. The stored name stays, so a later device of that name binds again.
void detach_rules(list_head *rules, net_device *dev)
{
    policy_rule *rule;
    list_for_each_entry(rule, rules, list)
    {
        if (rule->iifindex == dev->ifindex)
            rule->iifindex = -1;
        if (rule->oifindex == dev->ifindex)
            rule->oifindex = -1;
    }
}

int fib_rules_event(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    fib_rules_net *frn = fib_rules_pernet(dev_net(dev));
    ASSERT_RTNL();
    rule_family_ops *ops;
    switch (event) {
    case NETDEV_REGISTER:
        list_for_each_entry(ops, &frn->rules_ops, list) attach_rules(&ops->rules_list, dev);
        break;
    case NETDEV_CHANGENAME:
        list_for_each_entry(ops, &frn->rules_ops, list)
        {
            // Detaching has to come first: it frees the rules bound under the old name, and
            // attaching then picks up those that name the new one. A device renamed from eth0 to
            // eth1 loses the eth0 rules and gains the waiting eth1 rules.
            detach_rules(&ops->rules_list, dev);
            attach_rules(&ops->rules_list, dev);
        }
        break;
    case NETDEV_UNREGISTER:
        list_for_each_entry(ops, &frn->rules_ops, list) detach_rules(&ops->rules_list, dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

constinit notifier_entry fib_rules_notifier = {fib_rules_event, nullptr, 0};

int fib_rules_net_init(net_namespace *net)
{
    fib_rules_net *frn = fib_rules_pernet(net);
    INIT_LIST_HEAD(&frn->rules_ops);
    spin_lock_init(&frn->rules_mod_lock);
    return 0;
}

void fib_rules_net_exit(net_namespace *net)
{
    WARN_ON_ONCE(!list_empty(&fib_rules_pernet(net)->rules_ops));
}

constinit pernet_ops fib_rules_net_ops = {
    .init = fib_rules_net_init,
    .exit = fib_rules_net_exit,
    .id = &fib_rules_net_id,
    .size = sizeof(fib_rules_net),
};

// Dumps one family, starting at the position in args[1], and gives back the module reference that
// the caller took.
int dump_rules(skbuff *skb, netlink_dump_context *cb, rule_family_ops *ops)
{
    int idx = 0, err = 0;
    policy_rule *rule;
    rcu_read_lock();
    list_for_each_entry(rule, &ops->rules_list, list)
    {
        if (idx < cb->args[1])
            goto skip;
        err = fib_nl_fill_rule(skb, rule, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWRULE,
                               NLM_F_MULTI, ops, fib_rule_requester_ns(cb->skb));
        // The rule that did not fit is not counted. If rules 0 to 4 were written and rule 5
        // failed, args[1] becomes 5 and the next call starts with it.
        if (err)
            break;
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[1] = idx;
    rules_ops_put(ops);
    return err;
}

// A strict request may carry only the family; other header fields that are set, or trailing
// attributes, are refused rather than ignored.
int fib_valid_dumprule_req(const nlmsg_header *nlh, netlink_ack_info *extack)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(fib_rule_hdr))) {
        extack->msg = "Invalid header for fib rule dump request";
        return -EINVAL;
    }
    const auto *frh = static_cast<const fib_rule_hdr *>(nlmsg_data(nlh));
    if (frh->dst_len || frh->src_len || frh->tos || frh->table || frh->res1 || frh->res2 || frh->action ||
        frh->flags) {
        extack->msg = "Invalid values in header for fib rule dump request";
        return -EINVAL;
    }
    if (nlmsg_attrlen(nlh, sizeof(fib_rule_hdr))) {
        extack->msg = "Invalid data after header in fib rule dump request";
        return -EINVAL;
    }
    return 0;
}

int fib_nl_dumprule(skbuff *skb, netlink_dump_context *cb)
{
    const nlmsg_header *nlh = cb->nlh;
    net_namespace *net = sock_net(skb->sk);
    if (cb->strict_check) {
        const int err = fib_valid_dumprule_req(nlh, cb->extack);
        if (err < 0)
            return err;
    }
    // Reads just the first byte, so without strict checking a request with a shorter header still
    // works. An empty request, or family 0, means all families.
    const int family = nlmsg_len(nlh) > 0 ? static_cast<const u8 *>(nlmsg_data(nlh))[0] : 0;
    if (family) {
        rule_family_ops *ops = lookup_rules_ops(net, family);
        if (!ops)
            return -EAFNOSUPPORT;
        (void)dump_rules(skb, cb, ops);
        return (int)skb->len;
    }
    int idx = 0;
    rcu_read_lock();
    rule_family_ops *ops;
    list_for_each_entry(ops, &fib_rules_pernet(net)->rules_ops, list)
    {
        // The order of the tests matters: a family already dumped is skipped before its module
        // reference is taken, so there is nothing to give back at skip.
        if (idx < cb->args[0] || !try_module_get(ops->owner))
            goto skip;
        if (dump_rules(skb, cb, ops) < 0)
            break;
        // The next family starts from its first rule. When dump_rules runs out of space, this step
        // is not reached, so args[0] and args[1] together mark where to resume.
        cb->args[1] = 0;
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}

} // namespace

void fib_rule_put(policy_rule *rule)
{
    // A lookup that takes no reference may still be using the rule, so even the last put waits for
    // a grace period before freeing.
    if (refcount_dec_and_test(&rule->refcnt))
        call_rcu(&rule->rcu, fib_rule_free_rcu);
}

// Any flag at all, inversion included, makes the answer false, as does a suppressor, since either
// can change which packets the rule decides.
bool fib_rule_matchall(const policy_rule *rule)
{
    if (rule->iifindex || rule->oifindex || rule->mark || rule->tun_id || rule->flags)
        return false;
    if (rule->suppress_ifgroup != -1 || rule->suppress_prefixlen != -1)
        return false;
    if (uid_range_set(&rule->uid_range))
        return false;
    if (fib_rule_port_range_set(&rule->sport_range))
        return false;
    if (fib_rule_port_range_set(&rule->dport_range))
        return false;
    return true;
}

int fib_default_rule_add(rule_family_ops *ops, u32 pref, u32 table, u32 flags)
{
    auto *r = static_cast<policy_rule *>(kzalloc((size_t)ops->rule_size, GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    refcount_set(&r->refcnt, 1);
    r->action = FR_ACT_TO_TBL;
    r->pref = pref;
    r->table = table;
    r->flags = flags;
    r->proto = RTPROT_KERNEL;
    r->fr_net = ops->fro_net;
    r->uid_range = {UID_RANGE_START_UNSET, UID_RANGE_END_UNSET};
    // Zero is a real value for both suppressors, so the cleared memory is not enough and they have
    // to be set to -1.
    r->suppress_prefixlen = -1;
    r->suppress_ifgroup = -1;
    // Set-up order is ascending: no sorting needed.
    list_add_tail(&r->list, &ops->rules_list);
    return 0;
}

// Copies the template and returns the copy, or an error pointer. A family must bring all five
// required callbacks and a rule size that covers the common part, because the rest of the code
// calls and casts without checking.
rule_family_ops *fib_rules_register(const rule_family_ops *tmpl, net_namespace *net)
{
    auto *ops = static_cast<rule_family_ops *>(kmemdup(tmpl, sizeof(rule_family_ops), GFP_KERNEL));
    if (!ops)
        return ERR_PTR<rule_family_ops>(-ENOMEM);
    INIT_LIST_HEAD(&ops->rules_list);
    ops->fro_net = net;
    if ((size_t)ops->rule_size < sizeof(policy_rule) || !ops->match || !ops->configure || !ops->compare ||
        !ops->fill || !ops->action) {
        kfree(ops);
        return ERR_PTR<rule_family_ops>(-EINVAL);
    }
    fib_rules_net *frn = fib_rules_pernet(net);
    // The duplicate check and the linking happen under one lock, so two registrations of the same
    // family cannot both succeed.
    spin_lock(&frn->rules_mod_lock);
    rule_family_ops *o;
    list_for_each_entry(o, &frn->rules_ops, list)
    {
        if (o->family == ops->family) {
            spin_unlock(&frn->rules_mod_lock);
            kfree(ops);
            return ERR_PTR<rule_family_ops>(-EEXIST);
        }
    }
    rcu_link_tail(&ops->list, &frn->rules_ops);
    spin_unlock(&frn->rules_mod_lock);
    return ops;
}

// The family leaves the list first, so that no new lookup_rules_ops call finds it while its rules
// are removed. A rule that someone still references outlives the family; the family record is
// freed after a grace period.
void fib_rules_unregister(rule_family_ops *ops)
{
    fib_rules_net *frn = fib_rules_pernet(ops->fro_net);
    spin_lock(&frn->rules_mod_lock);
    rcu_unlink(&ops->list);
    spin_unlock(&frn->rules_mod_lock);
    policy_rule *rule, *tmp;
    list_for_each_entry_safe(rule, tmp, &ops->rules_list, list)
    {
        rcu_unlink(&rule->list);
        if (ops->del)
            (void)ops->del(rule);
        fib_rule_put(rule);
    }
    call_rcu(&ops->rcu, fib_rules_ops_free_rcu);
}

// Walks the rules in priority order until one gives a final answer. An action result of -EAGAIN
// means that the rule has no opinion and the walk goes on; any other result, errors included, ends
// it. If no rule decides, the result is -ESRCH.
int fib_rules_lookup(rule_family_ops *ops, flowi_common *fl, int flags, rule_lookup_arg *arg)
{
    int err;
    rcu_read_lock();
    policy_rule *rule;
    list_for_each_entry(rule, &ops->rules_list, list)
    {
    jumped:
        if (!fib_rule_match(rule, ops, fl, flags, arg))
            continue;
        if (rule->action == FR_ACT_GOTO) {
            policy_rule *target = __atomic_load_n(&rule->ctarget, __ATOMIC_ACQUIRE);
            // The target does not exist at present, so the goto has no effect and the walk moves
            // on to the next rule.
            if (!target)
                continue;
            rule = target;
            // The target is tested like any other rule, and the walk then continues from its place
            // in the list. The rules in between are skipped.
            goto jumped;
        } else if (rule->action == FR_ACT_NOP) {
            continue;
        } else {
            err = ops->action(rule, fl, flags, arg);
        }
        // A route was found, but the family may turn it down, for example because of the rule's
        // suppressors; the walk then goes on as if the rule had not matched.
        if (!err && ops->suppress && ops->suppress(rule, flags, arg))
            continue;
        if (err != -EAGAIN) {
            // The caller gets a reference that it must give back with fib_rule_put. With
            // FIB_LOOKUP_NOREF there is none, so the caller has to be inside an RCU section of its
            // own. If the count has already reached zero, the rule is being removed and the lookup
            // ends with -ESRCH.
            if ((arg->flags & FIB_LOOKUP_NOREF) || refcount_inc_not_zero(&rule->refcnt)) {
                arg->rule = rule;
                goto out;
            }
            break;
        }
    }
    err = -ESRCH;
out:
    rcu_read_unlock();
    return err;
}

// Replays the family's rules to one listener and stops at the first refusal. It takes no lock for
// the walk, so the caller must keep the list stable or be in an RCU section.
int fib_rules_dump(net_namespace *net, notifier_entry *nb, int family, netlink_ack_info *extack)
{
    rule_family_ops *ops = lookup_rules_ops(net, family);
    if (!ops)
        return -EAFNOSUPPORT;
    int err = 0;
    policy_rule *rule;
    list_for_each_entry(rule, &ops->rules_list, list)
    {
        err = call_fib_rule_notifier(nb, FIB_EVENT_RULE_ADD, rule, family, extack);
        if (err)
            break;
    }
    rules_ops_put(ops);
    return err;
}

unsigned int fib_rules_seq_read(net_namespace *net, int family)
{
    ASSERT_RTNL();
    rule_family_ops *ops = lookup_rules_ops(net, family);
    if (!ops)
        return 0;
    const unsigned int fib_rules_seq = ops->fib_rules_seq;
    rules_ops_put(ops);
    return fib_rules_seq;
}

// Builds the rule, lets the family and the listeners refuse it, and only then links it. Up to that
// point no reader has seen it, so the error path can free it directly.
int fib_nl_newrule(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(skb->sk);
    // Only an address is computed here; the header is not read until fib_nl_prepare has checked
    // the message length.
    auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(nlh));
    rule_family_ops *ops = nullptr;
    policy_rule *rule = nullptr;
    const netlink_attribute *tb[FRA_MAX + 1];
    bool user_priority = false;
    int err = fib_nl_prepare(skb, nlh, extack, &ops, tb, &rule, &user_priority);
    if (err)
        return err;
    if ((nlh->nlmsg_flags & NLM_F_EXCL) && rule_exists(ops, frh, tb, rule)) {
        err = -EEXIST;
        goto errout_free;
    }
    err = ops->configure(rule, skb, frh, tb, extack);
    if (err < 0)
        goto errout_free;
    err = call_fib_rule_notifiers(net, FIB_EVENT_RULE_ADD, rule, ops, extack);
    if (err < 0)
        goto errout_free;
    {
        policy_rule *r, *last = nullptr;
        list_for_each_entry(r, &ops->rules_list, list)
        {
            // Looks for the jump's target before linking, so that readers never find the goto
            // without a target that already exists. Of several rules with the target priority, the
            // first one is taken.
            if (rule->action == FR_ACT_GOTO && r->pref == rule->target) {
                __atomic_store_n(&rule->ctarget, r, __ATOMIC_RELEASE);
                break;
            }
        }
        list_for_each_entry(r, &ops->rules_list, list)
        {
            // The new rule goes behind those of equal priority: adding 100 to 0, 100, 32766 gives
            // 0, 100, 100, 32766, with the new rule third. With no rule at or below its priority
            // it goes to the front.
            if (r->pref > rule->pref)
                break;
            last = r;
        }
        if (last)
            rcu_link_after(&rule->list, &last->list);
        else
            rcu_link_after(&rule->list, &ops->rules_list);

        if (ops->unresolved_rules) {
            list_for_each_entry(r, &ops->rules_list, list)
            {
                // Earlier gotos may have been waiting for this priority. A goto to 200 that was
                // added first is resolved when rule 200 arrives, and the walk stops once none is
                // left waiting.
                if (r->action == FR_ACT_GOTO && r->target == rule->pref && !r->ctarget) {
                    __atomic_store_n(&r->ctarget, rule, __ATOMIC_RELEASE);
                    if (--ops->unresolved_rules == 0)
                        break;
                }
            }
        }
    }
    if (rule->action == FR_ACT_GOTO) {
        ops->nr_goto_rules++;
        // Counted after the search above, so a rule whose target is still missing makes later
        // additions look for it.
        if (!rule->ctarget)
            ops->unresolved_rules++;
    }
    if (rule->tun_id && ip_tunnel_need_metadata)
        ip_tunnel_need_metadata();
    notify_rule_change(RTM_NEWRULE, rule, ops, nlh, netlink_cb(skb)->portid, fib_rule_requester_ns(skb));
    flush_route_cache(ops);
    rules_ops_put(ops);
    return 0;
errout_free:
    kfree(rule);
    rules_ops_put(ops);
    return err;
}

// Deletes the first rule in list order that fits the request. The rule built from the request
// serves only as a search pattern and is freed on every path after preparation.
int fib_nl_delrule(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(skb->sk);
    auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(nlh));
    rule_family_ops *ops = nullptr;
    policy_rule *nlrule = nullptr, *rule = nullptr;
    const netlink_attribute *tb[FRA_MAX + 1];
    bool user_priority = false;
    int err = fib_nl_prepare(skb, nlh, extack, &ops, tb, &nlrule, &user_priority);
    if (err)
        return err;
    {
        policy_rule *r;
        list_for_each_entry(r, &ops->rules_list, list)
        {
            // From here on, a field left unset in the request acts as a wildcard. A request naming
            // only table 100 removes the first rule that uses table 100, whatever its other
            // selectors are.
            if (nlrule->action && r->action != nlrule->action)
                continue;
            if (nlrule->table && r->table != nlrule->table)
                continue;
            // The pattern's priority may have been generated by fib_nl2rule, so it counts only
            // when the request named one.
            if (user_priority && r->pref != nlrule->pref)
                continue;
            if (nlrule->iifname[0] && memcmp(r->iifname, nlrule->iifname, sizeof(r->iifname)))
                continue;
            if (nlrule->oifname[0] && memcmp(r->oifname, nlrule->oifname, sizeof(r->oifname)))
                continue;
            if (nlrule->mark && r->mark != nlrule->mark)
                continue;
            if (nlrule->suppress_ifgroup != -1 && r->suppress_ifgroup != nlrule->suppress_ifgroup)
                continue;
            if (nlrule->suppress_prefixlen != -1 && r->suppress_prefixlen != nlrule->suppress_prefixlen)
                continue;
            if (nlrule->mark_mask && r->mark_mask != nlrule->mark_mask)
                continue;
            if (nlrule->tun_id && r->tun_id != nlrule->tun_id)
                continue;
            if (r->fr_net != nlrule->fr_net)
                continue;
            if (nlrule->l3mdev && r->l3mdev != nlrule->l3mdev)
                continue;
            if (uid_range_set(&nlrule->uid_range) &&
                (r->uid_range.start != nlrule->uid_range.start || r->uid_range.end != nlrule->uid_range.end))
                continue;
            if (nlrule->ip_proto && r->ip_proto != nlrule->ip_proto)
                continue;
            if (nlrule->proto && r->proto != nlrule->proto)
                continue;
            if (fib_rule_port_range_set(&nlrule->sport_range) &&
                !fib_rule_port_range_compare(&r->sport_range, &nlrule->sport_range))
                continue;
            if (fib_rule_port_range_set(&nlrule->dport_range) &&
                !fib_rule_port_range_compare(&r->dport_range, &nlrule->dport_range))
                continue;
            if (!ops->compare(r, frh, tb))
                continue;
            rule = r;
            break;
        }
    }
    if (!rule) {
        err = -ENOENT;
        goto errout;
    }
    if (rule->flags & FIB_RULE_PERMANENT) {
        err = -EPERM;
        goto errout;
    }
    // The family can still refuse at this point, because nothing has been changed yet.
    if (ops->del) {
        err = ops->del(rule);
        if (err)
            goto errout;
    }
    if (rule->tun_id && ip_tunnel_unneed_metadata)
        ip_tunnel_unneed_metadata();
    // The removed rule keeps its own next link. Lookups standing on it carry on from there, and
    // the search for a replacement target below uses it too.
    rcu_unlink(&rule->list);
    if (rule->action == FR_ACT_GOTO) {
        ops->nr_goto_rules--;
        if (!rule->ctarget)
            ops->unresolved_rules--;
    }
    // Gotos that point at the deleted rule must be moved before it can be freed. With two rules of
    // priority 200, a goto to the first now leads to the second; if there was only one, the goto
    // becomes unresolved and is counted as such.
    if (ops->nr_goto_rules > 0) {
        // The rule after the deleted one, if it has the same priority.
        policy_rule *n = nullptr;
        if (rule->list.next != &ops->rules_list) {
            policy_rule *cand = container_of(rule->list.next, policy_rule, list);
            if (cand->pref == rule->pref)
                n = cand;
        }
        policy_rule *r;
        list_for_each_entry(r, &ops->rules_list, list)
        {
            if (__atomic_load_n(&r->ctarget, __ATOMIC_ACQUIRE) != rule)
                continue;
            __atomic_store_n(&r->ctarget, n, __ATOMIC_RELEASE);
            if (!n)
                ops->unresolved_rules++;
        }
    }
    (void)call_fib_rule_notifiers(net, FIB_EVENT_RULE_DEL, rule, ops, nullptr);
    notify_rule_change(RTM_DELRULE, rule, ops, nlh, netlink_cb(skb)->portid, fib_rule_requester_ns(skb));
    // Drops the reference held since the rule was created. It has to come after the notifications,
    // which still read the rule.
    fib_rule_put(rule);
    flush_route_cache(ops);
    rules_ops_put(ops);
    kfree(nlrule);
    return 0;
errout:
    kfree(nlrule);
    rules_ops_put(ops);
    return err;
}

// The message handlers go in first, then the per-namespace state, then the device notifier. On
// failure the steps are undone from the point reached, and the handlers are removed in either
// case.
int fib_rules_init()
{
    rtnl_register_builtin(0, RTM_NEWRULE, fib_nl_newrule, nullptr, 0);
    rtnl_register_builtin(0, RTM_DELRULE, fib_nl_delrule, nullptr, 0);
    rtnl_register_builtin(0, RTM_GETRULE, nullptr, fib_nl_dumprule, 0);
    int err = register_pernet_subsys(&fib_rules_net_ops);
    if (err < 0)
        goto fail;
    err = register_netdevice_notifier(&fib_rules_notifier);
    if (err < 0)
        goto fail_unregister;
    return 0;
fail_unregister:
    unregister_pernet_subsys(&fib_rules_net_ops);
fail:
    (void)rtnl_unregister(0, RTM_NEWRULE);
    (void)rtnl_unregister(0, RTM_DELRULE);
    (void)rtnl_unregister(0, RTM_GETRULE);
    return err;
}
subsys_startup_call(fib_rules_init);
