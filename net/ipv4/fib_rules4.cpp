// IPv4 policy rules over the rules core: how a rule matches an IPv4 flow,
// what "to table" does, the rule attributes of family 2, the three default
// rules, and the lookup through the rules that routing uses once a custom
// rule exists. Rule changes run under the configuration lock; the match,
// action and suppress operations run under RCU from packet context.
#include <net/ip_fib.h>
#include <net/fib_rules.h>
#include <net/inetdevice.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/byteorder.h>
#include <morvu/err.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <uapi/in.h>

namespace {

// Decides which routing table answers an IPv4 flow by running it through an ordered set of policy
// rules. The lookup entry wraps the caller's flow key in a record the rules core can read and
// hands it over; the core calls back through the operations table to match a rule, carry out its
// action and possibly suppress the result. Configuration uses the same table to fill, compare,
// dump and remove rules. Both sides meet in the per-namespace state, which holds the registered
// operations, the custom-rules flag and two usage counters that setup and removal must keep in
// balance.
struct ipv4_fib_rule {
    policy_rule common; // the core's record first
    u8 dst_len;
    u8 src_len;
    u8 tos;
    __be32 src;
    __be32 srcmask;
    __be32 dst;
    __be32 dstmask;
    u32 tclassid;
};

inline ipv4_fib_rule *rule4_of(policy_rule *rule) { return container_of(rule, ipv4_fib_rule, common); }

// The core sees the common selectors; the IPv4 operations reach the flow
// key they were built from.
struct fib4_rule_flow {
    // Any flowi_common given to the IPv4 operations must sit inside this record, because fl4_of
    // steps back from its address to find the key. A bare one would yield a wild pointer.
    flowi_common common;
    ipv4_flow_key *fl4;
};

inline ipv4_flow_key *fl4_of(flowi_common *flp) { return container_of(flp, fib4_rule_flow, common)->fl4; }

constexpr u8 IPTOS_TOS_MASK = 0x1E;

// A zero at either end means that no range was given, so port 0 cannot be used as a bound.
bool fib_rule_port_range_set(const fib_rule_port_range *r) { return r->start != 0 && r->end != 0; }

bool fib_rule_port_inrange(const fib_rule_port_range *r, __be16 port)
{
    // The port arrives in network order and must be converted before it is compared. Both ends are
    // included: 1000 to 2000 accepts 1000 and 2000 but not 2001.
    const u16 p = be16_to_cpu(port);
    return p >= r->start && p <= r->end;
}

// Rules whose selectors need the packet's protocol and ports.
bool fib4_rule_requires_fldissect(const policy_rule *rule)
{
    // Setup and teardown both use this test to count rules, so the fields it reads must not change
    // while a rule is installed, or the counter drifts.
    return rule->iifindex != 1 /* loopback */ &&
           (rule->ip_proto || fib_rule_port_range_set(&rule->sport_range) ||
            fib_rule_port_range_set(&rule->dport_range));
}

int fib4_rule_table_lookup(policy_rule *rule, flowi_common *flp, int, rule_lookup_arg *arg)
{
    // Only a table action goes on to a lookup; the others end here with their own error, and an
    // action not named here is treated like a blackhole.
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
    // A layer-3 master rule has no fixed table; the id comes with the lookup argument instead.
    const u32 tb_id = rule->l3mdev ? arg->table : rule->table;
    fib_table *tbl = fib_table_by_id(rule->fr_net, tb_id);
    // A missing table is not a verdict on the flow: -EAGAIN lets the core go on to the next rule,
    // whereas the errors above end the search.
    if (!tbl)
        return -EAGAIN;
    return fib_table_lookup(tbl, fl4_of(flp), static_cast<fib_result *>(arg->result), arg->flags);
}

bool fib4_rule_result_suppress(policy_rule *rule, int, rule_lookup_arg *arg)
{
    auto *result = static_cast<fib_result *>(arg->result);
    const net_device *dev = nullptr;
    // Without route info the device stays null, and the group test below cannot succeed.
    if (result->fi)
        dev = fib_info_nhc(result->fi, 0)->nhc_dev;
    // A rule may refuse results as vague as a default route, or ones
    // through a device of the named group.
    if ((int)result->prefixlen <= rule->suppress_prefixlen ||
        (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)) {
        // The lookup took a reference on the route info unless told not to, and a refused result
        // must give it back or the info is never freed.
        if (!(arg->flags & FIB_LOOKUP_NOREF))
            fib_info_put(result->fi);
        return true;
    }
    return false;
}

int fib4_rule_flow_match(policy_rule *rule, flowi_common *flp, int)
{
    const ipv4_fib_rule *r = rule4_of(rule);
    const ipv4_flow_key *fl4 = fl4_of(flp);
    if (((fl4->saddr ^ r->src) & r->srcmask) || ((fl4->daddr ^ r->dst) & r->dstmask))
        return 0;
    // Zero in the rule's tos, protocol or port range means "any"; a value that is set must fit
    // exactly or fall within the range.
    if (r->tos && r->tos != fl4->flowi4_tos)
        return 0;
    if (rule->ip_proto && rule->ip_proto != fl4->flowi4_proto)
        return 0;
    if (fib_rule_port_range_set(&rule->sport_range) &&
        !fib_rule_port_inrange(&rule->sport_range, fl4->uli.ports.sport))
        return 0;
    if (fib_rule_port_range_set(&rule->dport_range) &&
        !fib_rule_port_inrange(&rule->dport_range, fl4->uli.ports.dport))
        return 0;
    return 1;
}

// The lowest table id with no table, created empty.
fib_table *fib_empty_table(net_namespace *net)
{
    // Numbering starts at 1 because 0 stands for an unspecified table. The unsigned id wraps to 0
    // after the highest value, which ends the loop.
    for (u32 id = 1; id != 0; id++) {
        if (!fib_table_by_id(net, id))
            return fib_new_table(net, id);
    }
    return nullptr;
}

int fib4_rule_setup(policy_rule *rule, skbuff *, fib_rule_hdr *frh, const netlink_attribute **tb,
                    netlink_ack_info *extack)
{
    net_namespace *net = rule->fr_net;
    fib_net_state *fn = fib_net(net);
    ipv4_fib_rule *rule4 = rule4_of(rule);
    // The mask admits bits 1 to 4 only: 0x10 passes, 0x01 and 0x20 are refused.
    if (frh->tos & ~IPTOS_TOS_MASK) {
        extack->msg = "Invalid tos";
        return -EINVAL;
    }
    // Split before the rule is linked, so a lookup through it finds the
    // local table with its own trie.
    int err = fib_tables_split(net);
    if (err)
        return err;
    // A table rule that names no table gets a fresh one, and its id is written back into the rule.
    // Layer-3 master rules are left out since they take their table at lookup time.
    if (rule->table == RT_TABLE_UNSPEC && !rule->l3mdev && rule->action == FR_ACT_TO_TBL) {
        fib_table *table = fib_empty_table(net);
        if (!table)
            return -ENOBUFS;
        rule->table = table->tb_id;
    }
    if (frh->src_len)
        rule4->src = nla_get_u32(tb[FRA_SRC]);
    if (frh->dst_len)
        rule4->dst = nla_get_u32(tb[FRA_DST]);
    // From here on nothing can fail, so a refused rule never leaves a counter raised. Teardown
    // lowers the class counter under the same nonzero test.
    if (tb[FRA_FLOW]) {
        rule4->tclassid = nla_get_u32(tb[FRA_FLOW]);
        if (rule4->tclassid)
            fn->fib_num_tclassid_users++;
    }
    if (fib4_rule_requires_fldissect(rule))
        fn->fib_rules_require_fldissect++;
    rule4->src_len = frh->src_len;
    rule4->srcmask = inet_make_mask(rule4->src_len);
    rule4->dst_len = frh->dst_len;
    rule4->dstmask = inet_make_mask(rule4->dst_len);
    rule4->tos = frh->tos;
    fn->fib_has_custom_rules = true;
    return 0;
}

int fib4_rule_teardown(policy_rule *rule)
{
    net_namespace *net = rule->fr_net;
    fib_net_state *fn = fib_net(net);
    // The split comes first because it can fail; the counters and the flag are then still as they
    // were and the rule can stay.
    const int err = fib_tables_split(net);
    if (err)
        return err;
    if (rule4_of(rule)->tclassid)
        fn->fib_num_tclassid_users--;
    // Once the defaults have changed, lookups go through the rules for good.
    fn->fib_has_custom_rules = true;
    // The check for zero keeps the counter from wrapping below it.
    if (fn->fib_rules_require_fldissect && fib4_rule_requires_fldissect(rule))
        fn->fib_rules_require_fldissect--;
    return 0;
}

int fib4_rule_compare_attrs(policy_rule *rule, fib_rule_hdr *frh, const netlink_attribute **tb)
{
    // A selector that the request leaves out, or gives as zero, is not compared, so a request
    // without any matches every rule here. The flow class differs: once its attribute is present,
    // even a value of 0 must be equal.
    const ipv4_fib_rule *rule4 = rule4_of(rule);
    if (frh->src_len && rule4->src_len != frh->src_len)
        return 0;
    if (frh->dst_len && rule4->dst_len != frh->dst_len)
        return 0;
    if (frh->tos && rule4->tos != frh->tos)
        return 0;
    if (tb[FRA_FLOW] && rule4->tclassid != nla_get_u32(tb[FRA_FLOW]))
        return 0;
    if (frh->src_len && rule4->src != nla_get_u32(tb[FRA_SRC]))
        return 0;
    if (frh->dst_len && rule4->dst != nla_get_u32(tb[FRA_DST]))
        return 0;
    return 1;
}

int fib4_rule_msg_fill(policy_rule *rule, skbuff *skb, fib_rule_hdr *frh)
{
    const ipv4_fib_rule *rule4 = rule4_of(rule);
    frh->dst_len = rule4->dst_len;
    frh->src_len = rule4->src_len;
    frh->tos = rule4->tos;
    // Selectors that are not set are left out of the message; a failed put means the buffer has no
    // room left.
    if ((rule4->dst_len && nla_put_u32(skb, FRA_DST, rule4->dst)) ||
        (rule4->src_len && nla_put_u32(skb, FRA_SRC, rule4->src)) ||
        (rule4->tclassid && nla_put_u32(skb, FRA_FLOW, rule4->tclassid)))
        return -ENOBUFS;
    return 0;
}

size_t fib4_rule_msg_size(policy_rule *)
{
    // This is the upper bound, with all three attributes present: each takes a 4-byte header and 4
    // bytes of value, 24 bytes in total.
    return (size_t)(3 * nla_total_size(4)); // destination, source, flow
}

void fib4_rule_cache_flush(rule_family_ops *ops) { rt_cache_invalidate_all(ops->fro_net); }

constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

constexpr nla_policy fib4_rule_policy_first()
{
    nla_policy p{};
    // Entry 0 describes no real attribute, so it carries the table-wide setting: strict checking
    // would start only beyond the last type listed.
    p.strict_start_type = FRA_MAX + 1;
    return p;
}

// The position in the array is the attribute number, so an entry must not be moved or dropped;
// unused numbers keep an empty one.
constexpr nla_policy fib4_rule_policy[FRA_MAX + 1] = {
    fib4_rule_policy_first(),
    {},                           // 1 destination: checked by the core
    {},                           // 2 source: likewise
    pol(NLA_TYPE_STRING, 15),     // 3 input interface name
    pol(NLA_TYPE_U32),            // 4 goto target
    {},                           // 5
    pol(NLA_TYPE_U32),            // 6 priority
    {},                           // 7
    {},                           // 8
    {},                           // 9
    pol(NLA_TYPE_U32),            // 10 mark
    pol(NLA_TYPE_U32),            // 11 flow
    pol(NLA_TYPE_U64),            // 12 tunnel id
    pol(NLA_TYPE_U32),            // 13 suppress interface group
    pol(NLA_TYPE_U32),            // 14 suppress prefix length
    pol(NLA_TYPE_U32),            // 15 table
    pol(NLA_TYPE_U32),            // 16 mark mask
    pol(NLA_TYPE_STRING, 15),     // 17 output interface name
    {},                           // 18
    pol(NLA_TYPE_U8),             // 19 layer-3 master
    pol(NLA_TYPE_UNSPEC, 8),      // 20 user id range
    pol(NLA_TYPE_U8),             // 21 protocol
    pol(NLA_TYPE_U8),             // 22 IP protocol
    pol(NLA_TYPE_UNSPEC, 4),      // 23 source port range
    pol(NLA_TYPE_UNSPEC, 4),      // 24 destination port range
};
// If FRA_MAX grew, the new entries would silently be empty and their attributes unchecked; this
// stops the build instead.
static_assert(sizeof(fib4_rule_policy) / sizeof(fib4_rule_policy[0]) == 25);

// The rule size must be that of the full IPv4 record, not the common part, since rule4_of reaches
// fields beyond it.
constexpr rule_family_ops fib4_rules_ops_template = {
    .family = AF_INET,
    .list = {},
    .rule_size = sizeof(ipv4_fib_rule),
    .addr_size = sizeof(u32),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = fib4_rule_table_lookup,
    .suppress = fib4_rule_result_suppress,
    .match = fib4_rule_flow_match,
    .configure = fib4_rule_setup,
    .del = fib4_rule_teardown,
    .compare = fib4_rule_compare_attrs,
    .fill = fib4_rule_msg_fill,
    .nlmsg_payload = fib4_rule_msg_size,
    .flush_cache = fib4_rule_cache_flush,
    .nlgroup = (int)RTNLGRP_IPV4_RULE,
    .policy = fib4_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

} // namespace

int __fib_lookup(net_namespace *net, ipv4_flow_key *flp, fib_result *res, unsigned int flags)
{
    // This must precede the copy below, so that whatever it changes in the flow key also reaches
    // the common selectors.
    l3mdev_update_flow(net, flp);
    fib4_rule_flow fl{};
    fl.common.flowic_oif = flp->flowi4_oif;
    fl.common.flowic_iif = flp->flowi4_iif;
    fl.common.flowic_mark = flp->flowi4_mark;
    fl.common.flowic_tos = flp->flowi4_tos;
    fl.common.flowic_scope = flp->flowi4_scope;
    fl.common.flowic_proto = flp->flowi4_proto;
    fl.common.flowic_flags = flp->flowi4_flags;
    fl.common.flowic_secid = flp->flowi4_secid;
    fl.common.flowic_uid = flp->flowi4_uid;
    fl.common.flowic_tun_key = flp->flowi4_tun_key;
    fl.fl4 = flp;
    rule_lookup_arg arg{};
    arg.result = res;
    arg.flags = (int)flags;
    int err = fib_rules_lookup(fib_net(net)->rules_ops, &fl.common, 0, &arg);
    // With no rule recorded the class is set to 0, so the caller never sees a leftover value in
    // res.
    res->tclassid = arg.rule ? rule4_of(arg.rule)->tclassid : 0;
    // Finding no rule that answers looks to callers the same as an unreachable rule.
    if (err == -ESRCH)
        err = -ENETUNREACH;
    return err;
}

bool fib4_rule_default(const policy_rule *rule)
{
    // Priority is not looked at here, so a plain rule to one of the three standard tables counts
    // as a default wherever it stands.
    if (!fib_rule_matchall(rule) || rule->action != FR_ACT_TO_TBL || rule->l3mdev)
        return false;
    if (rule->table != RT_TABLE_LOCAL && rule->table != RT_TABLE_MAIN && rule->table != RT_TABLE_DEFAULT)
        return false;
    // The defaults carry no IPv4 selectors either.
    const ipv4_fib_rule *rule4 = container_of(rule, ipv4_fib_rule, common);
    return !rule4->src_len && !rule4->dst_len && !rule4->tos && !rule->ip_proto;
}

int fib4_rules_replay(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack)
{
    return fib_rules_dump(net, nb, AF_INET, extack);
}

unsigned int fib4_rules_change_seq(net_namespace *net) { return fib_rules_seq_read(net, AF_INET); }

int fib4_rules_setup(net_namespace *net)
{
    rule_family_ops *ops = fib_rules_register(&fib4_rules_ops_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    // Lower numbers are tried first: local at 0, main at 32766, default at 32767. That leaves the
    // numbers between for custom rules, ahead of main.
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (!err)
        err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (!err)
        err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
    if (err) {
        // Frees the rules already added.
        fib_rules_unregister(ops);
        return err;
    }
    // The namespace gets the operations only after all three rules are in, so a failed setup never
    // leaves it pointing at freed ones.
    fib_net_state *fn = fib_net(net);
    fn->rules_ops = ops;
    fn->fib_has_custom_rules = false;
    fn->fib_rules_require_fldissect = 0;
    return 0;
}

void fib4_rules_teardown(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    // Returning on null and clearing the pointer afterwards make a second call, or one after a
    // failed setup, do nothing, provided the state began zeroed.
    if (!fn->rules_ops)
        return;
    fib_rules_unregister(fn->rules_ops);
    fn->rules_ops = nullptr;
}
