// IPv6 policy rules over the rules core, and the table choice of IPv6
// lookups: without custom rules the local table, then the main one; with
// them the rules, whose "to table" action runs the caller's per-table
// lookup. Rules match 16-byte source and destination prefixes, the traffic
// class, the protocol and the ports. Rule changes run under the
// configuration lock; lookups under RCU.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/fib_rules.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <morvu/byteorder.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>
#include <uapi/in6.h>

namespace {

// Holds the IPv6 selectors beside the core's record. The core allocates rules by the template's
// rule_size and hands the callbacks a pointer to common, from which rule6_of reaches the rest. A
// prefix length of 0 or a tclass of 0 matches anything.
struct ipv6_fib_rule {
    policy_rule common; // the core's record first
    rt6key src;
    rt6key dst;
    u8 tclass;
};

inline ipv6_fib_rule *rule6_of(policy_rule *rule) { return container_of(rule, ipv6_fib_rule, common); }

// Pairs the family-neutral flow the core works on with the IPv6 flow it was filled from. The
// callbacks get back to fl6 through fl6_of, so a flowi_common that does not sit inside this struct
// must not reach them.
struct fib6_rule_flow {
    flowi_common common;
    ipv6_flow_key *fl6;
};

inline ipv6_flow_key *fl6_of(flowi_common *flp) { return container_of(flp, fib6_rule_flow, common)->fl6; }

// What one lookup through the rules carries: a per-table route lookup,
// or (with res) a table route selection for an interface.
struct fib6_rule_ctx {
    // Called with skb when res is null; rules_run leaves the choice of mode to whoever filled this
    // context.
    fib6_pol_lookup_t lookup;
    const skbuff *skb;
    // The answer of route mode. It stays null when no rule produced a route and goes back to null
    // when one is suppressed; fib6_policy_lookup takes null as a miss.
    ipv6_route *rt;
    // Non-null switches the callbacks to selection mode: the table walk writes its answer here,
    // and no route reference is taken or dropped.
    fib6_result *res;
    int oif;
};

// Compares whole bytes first, then the leftover high bits. For plen 20 that is 2 bytes and 4 bits:
// 0xff00 >> 4 is 0x0ff0, cut to the mask 0xf0, so the low half of the third byte may differ.
bool prefix_equal(const u8 *a, const u8 *b, int plen)
{
    const int bytes = plen >> 3;
    if (memcmp(a, b, (size_t)bytes))
        return false;
    const int bits = plen & 7;
    // Testing bits first matters at plen 128: there bytes is 16, and a[16] would lie past the
    // address.
    return !bits || ((a[bytes] ^ b[bytes]) & (u8)(0xff00 >> bits)) == 0;
}

// Either end being 0 means the rule has no port selector.
bool port_range_set(const fib_rule_port_range *r) { return r->start != 0 && r->end != 0; }

// The flow keeps its port in network order while the range is in host order; both ends belong to
// the range.
bool port_inrange(const fib_rule_port_range *r, u16 port_be)
{
    const u16 p = be16_to_cpu(port_be);
    return p >= r->start && p <= r->end;
}

// Decides whether a rule counts towards fib6_rules_require_fldissect. Configure and delete both
// ask it, so its answer for one rule must not change in between or the counter drifts.
bool fib6_rule_requires_fldissect(const policy_rule *rule)
{
    return rule->iifindex != 1 /* loopback */ &&
           (rule->ip_proto || port_range_set(&rule->sport_range) || port_range_set(&rule->dport_range));
}

// Selection mode's "to table" step. Landing on fib6_null_entry means the table had no match, and
// like a missing table it gives -EAGAIN, the same no-answer code that route mode returns.
int fib6_rule_action_result(policy_rule *rule, fib6_rule_ctx *ctx, ipv6_flow_key *fl6, int flags, u32 tb_id)
{
    net_namespace *net = rule->fr_net;
    fib6_table *table = fib6_get_table(net, tb_id);
    if (!table)
        return -EAGAIN;
    fib6_table_route_select(net, table, ctx->oif, fl6, ctx->res, flags);
    return ctx->res->f6i != fib6_net(net)->fib6_null_entry ? 0 : -EAGAIN;
}

// Turns a matched rule into an answer. The three refusing actions yield an error plus the
// namespace's special route carrying it; "to table" runs the lookup and reports -EAGAIN when the
// table has nothing; an unknown action is -EINVAL with no route set.
int fib6_rule_action(policy_rule *rule, flowi_common *flp, int flags, rule_lookup_arg *arg)
{
    net_namespace *net = rule->fr_net;
    fib6_net_state *st = fib6_net(net);
    auto *ctx = static_cast<fib6_rule_ctx *>(arg->result);
    ipv6_route *rt = nullptr;
    int err;
    switch (rule->action) {
    case FR_ACT_TO_TBL:
        break;
    case FR_ACT_UNREACHABLE:
        err = -ENETUNREACH;
        rt = st->ip6_null_entry;
        goto discard;
    case FR_ACT_BLACKHOLE:
        err = -EINVAL;
        rt = st->ip6_blk_hole_entry;
        goto discard;
    case FR_ACT_PROHIBIT:
        err = -EACCES;
        rt = st->ip6_prohibit_entry;
        goto discard;
    default:
        return -EINVAL;
    }
    {
        // A layer-3 master rule names no table of its own; the number comes from the lookup
        // argument instead.
        const u32 tb_id = rule->l3mdev ? arg->table : rule->table;
        if (ctx->res)
            return fib6_rule_action_result(rule, ctx, fl6_of(flp), flags, tb_id);
        fib6_table *table = fib6_get_table(net, tb_id);
        if (!table)
            return -EAGAIN;
        rt = ctx->lookup(net, table, fl6_of(flp), ctx->skb, flags);
        // The null entry means no match here. A real route may carry an error of its own, which is
        // a final answer and is returned together with the route, except -EAGAIN, which counts as
        // no match.
        if (rt != st->ip6_null_entry) {
            err = rt->dst.error;
            if (err != -EAGAIN) {
                ctx->rt = rt;
                return err;
            }
        }
        // The route is being dropped, so the reference the lookup may have taken goes back; the
        // flags tell whether there was one.
        ip6_rt_put_flags(rt, flags);
        return -EAGAIN;
    }
discard:
    // Selection mode has no ipv6_route to hand out, so the error code alone is the answer.
    if (ctx->res)
        return err;
    // These entries are shared by the namespace. The caller releases what it gets unless it asked
    // for no reference, so a hold is needed to balance that.
    if (rt && !(flags & RT6_LOOKUP_F_DST_NOREF))
        dst_hold(&rt->dst);
    ctx->rt = rt;
    return err;
}

// A rule may refuse results as vague as its prefix length, or through a
// device of the named group.
bool fib6_rule_suppress(policy_rule *rule, int flags, rule_lookup_arg *arg)
{
    auto *ctx = static_cast<fib6_rule_ctx *>(arg->result);
    int plen;
    const net_device *dev = nullptr;
    // The prefix length and device come from whichever answer the mode produced; a selection
    // without a next hop has no device, and the group test is then skipped.
    if (ctx->res) {
        plen = ctx->res->f6i->fib6_dst.plen;
        dev = ctx->res->nh ? ctx->res->nh->nh_common.nhc_dev : nullptr;
    } else {
        plen = ctx->rt->rt6i_dst.plen;
        dev = ctx->rt->dst.dev;
    }
    // With suppress_prefixlen 0 a default route (plen 0) is refused and a /64 passes. With -1 no
    // length is refused by this half; -1 likewise turns the group test off.
    if (plen <= rule->suppress_prefixlen ||
        (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)) {
        if (!ctx->res)
            ip6_rt_put_flags(ctx->rt, flags);
        // Clearing the pointer after the put keeps a released route from being returned if no
        // later rule answers.
        ctx->rt = nullptr;
        return true;
    }
    return false;
}

// Returns 1 when every selector the rule sets agrees with the flow. Unset selectors are skipped,
// so a rule with none of them matches any flow.
int fib6_rule_match(policy_rule *rule, flowi_common *flp, int)
{
    const ipv6_fib_rule *r = rule6_of(rule);
    const ipv6_flow_key *fl6 = fl6_of(flp);
    if (r->dst.plen && !prefix_equal(fl6->daddr, r->dst.addr, r->dst.plen))
        return 0;
    if (r->src.plen && !prefix_equal(fl6->saddr, r->src.addr, r->src.plen))
        return 0;
    // The traffic class sits in bits 20..27 of the flow word.
    if (r->tclass && r->tclass != (u8)(be32_to_cpu(fl6->flowlabel) >> 20))
        return 0;
    if (rule->ip_proto && rule->ip_proto != fl6->flowi6_proto)
        return 0;
    if (port_range_set(&rule->sport_range) && !port_inrange(&rule->sport_range, fl6->uli.ports.sport))
        return 0;
    if (port_range_set(&rule->dport_range) && !port_inrange(&rule->dport_range, fl6->uli.ports.dport))
        return 0;
    return 1;
}

// Completes a new rule from the request. For "to table" without a layer-3 master the table is
// created now if needed, before the counter and the flag change, so a failure leaves both
// untouched.
int fib6_rule_configure(policy_rule *rule, skbuff *, fib_rule_hdr *frh, const netlink_attribute **tb,
                        netlink_ack_info *extack)
{
    net_namespace *net = rule->fr_net;
    ipv6_fib_rule *rule6 = rule6_of(rule);
    if (rule->action == FR_ACT_TO_TBL && !rule->l3mdev) {
        if (rule->table == RT_TABLE_UNSPEC) {
            extack->msg = "Invalid table";
            return -EINVAL;
        }
        if (!fib6_new_table(net, rule->table))
            return -ENOBUFS;
    }
    if (frh->src_len)
        nla_memcpy(rule6->src.addr, tb[FRA_SRC], 16);
    if (frh->dst_len)
        nla_memcpy(rule6->dst.addr, tb[FRA_DST], 16);
    rule6->src.plen = frh->src_len;
    rule6->dst.plen = frh->dst_len;
    rule6->tclass = frh->tos;
    // Counted after the checks that can fail; fib6_rule_delete takes it off again.
    if (fib6_rule_requires_fldissect(rule))
        fib6_net(net)->fib6_rules_require_fldissect++;
    // From here on lookups go through the rules instead of the two fixed tables. Deleting a rule
    // does not reset this.
    fib6_net(net)->fib6_has_custom_rules = true;
    return 0;
}

int fib6_rule_delete(policy_rule *rule)
{
    fib6_net_state *st = fib6_net(rule->fr_net);
    // The test for nonzero keeps the counter from wrapping below 0.
    if (st->fib6_rules_require_fldissect && fib6_rule_requires_fldissect(rule))
        st->fib6_rules_require_fldissect--;
    return 0;
}

// Tells whether an existing rule fits a request: 1 for yes. Fields the request leaves at 0 are not
// compared, so a request without a source also fits rules that have one.
int fib6_rule_compare(policy_rule *rule, fib_rule_hdr *frh, const netlink_attribute **tb)
{
    const ipv6_fib_rule *rule6 = rule6_of(rule);
    if (frh->src_len && rule6->src.plen != frh->src_len)
        return 0;
    if (frh->dst_len && rule6->dst.plen != frh->dst_len)
        return 0;
    if (frh->tos && rule6->tclass != frh->tos)
        return 0;
    if (frh->src_len && nla_memcmp(tb[FRA_SRC], rule6->src.addr, 16))
        return 0;
    if (frh->dst_len && nla_memcmp(tb[FRA_DST], rule6->dst.addr, 16))
        return 0;
    return 1;
}

// Writes a rule back into a message. A zero-length prefix gets no address attribute, and a full
// buffer gives -ENOBUFS.
int fib6_rule_fill(policy_rule *rule, skbuff *skb, fib_rule_hdr *frh)
{
    const ipv6_fib_rule *rule6 = rule6_of(rule);
    frh->dst_len = (u8)rule6->dst.plen;
    frh->src_len = (u8)rule6->src.plen;
    frh->tos = rule6->tclass;
    if ((rule6->dst.plen && nla_put(skb, FRA_DST, 16, rule6->dst.addr)) ||
        (rule6->src.plen && nla_put(skb, FRA_SRC, 16, rule6->src.addr)))
        return -ENOBUFS;
    return 0;
}

// Room for the two address attributes fib6_rule_fill may add: 4 bytes of attribute header plus 16
// of address each, 40 in all.
size_t fib6_rule_nlmsg_payload(policy_rule *) { return (size_t)(2 * nla_total_size(16)); }

// Does nothing to a node and returns 0 so that the walk goes on; the flush wants the walk's own
// effect.
int bump_all_cb(fib6_info *, void *) { return 0; }

// Cached copies were chosen under the old rules: every node gets a new
// serial number.
void fib6_rule_flush_cache(rule_family_ops *ops) { fib6_tree_walk(ops->fro_net, bump_all_cb, true, nullptr, true); }

constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

constexpr nla_policy fib6_rule_policy_first()
{
    nla_policy p{};
    p.strict_start_type = FRA_MAX + 1;
    return p;
}

// Indexed by attribute number, so the position of each row is its meaning; inserting one shifts
// all that follow.
constexpr nla_policy fib6_rule_policy[FRA_MAX + 1] = {
    fib6_rule_policy_first(),
    {},                       // 1 destination: checked by the core
    {},                       // 2 source: likewise
    pol(NLA_TYPE_STRING, 15), // 3 input interface name
    pol(NLA_TYPE_U32),        // 4 goto target
    {},                       // 5
    pol(NLA_TYPE_U32),        // 6 priority
    {},                       // 7
    {},                       // 8
    {},                       // 9
    pol(NLA_TYPE_U32),        // 10 mark
    {},                       // 11 flow: IPv4 only
    pol(NLA_TYPE_U64),        // 12 tunnel id
    pol(NLA_TYPE_U32),        // 13 suppress interface group
    pol(NLA_TYPE_U32),        // 14 suppress prefix length
    pol(NLA_TYPE_U32),        // 15 table
    pol(NLA_TYPE_U32),        // 16 mark mask
    pol(NLA_TYPE_STRING, 15), // 17 output interface name
    {},                       // 18
    pol(NLA_TYPE_U8),         // 19 layer-3 master
    pol(NLA_TYPE_UNSPEC, 8),  // 20 user id range
    pol(NLA_TYPE_U8),         // 21 protocol
    pol(NLA_TYPE_U8),         // 22 IP protocol
    pol(NLA_TYPE_UNSPEC, 4),  // 23 source port range
    pol(NLA_TYPE_UNSPEC, 4),  // 24 destination port range
};
static_assert(sizeof(fib6_rule_policy) / sizeof(fib6_rule_policy[0]) == 25);

constexpr unsigned int RTNLGRP_IPV6_RULE = 19;

// Registration is given this constant per namespace and returns the ops to use, so the empty lists
// and the null fro_net here are just starting values.
constexpr rule_family_ops fib6_rules_ops_template = {
    .family = AF_INET6,
    .list = {},
    .rule_size = sizeof(ipv6_fib_rule),
    .addr_size = 16,
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = fib6_rule_action,
    .suppress = fib6_rule_suppress,
    .match = fib6_rule_match,
    .configure = fib6_rule_configure,
    .del = fib6_rule_delete,
    .compare = fib6_rule_compare,
    .fill = fib6_rule_fill,
    .nlmsg_payload = fib6_rule_nlmsg_payload,
    .flush_cache = fib6_rule_flush_cache,
    .nlgroup = (int)RTNLGRP_IPV6_RULE,
    .policy = fib6_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

// Sets up the two default rules that mirror the fixed order used without custom rules: local at
// priority 0, main at 0x7FFE (32766). If either cannot be added, the registration is undone and no
// pointer is stored.
int fib6_rules_net_init(net_namespace *net)
{
    rule_family_ops *ops = fib_rules_register(&fib6_rules_ops_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (!err)
        err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (err) {
        fib_rules_unregister(ops);
        return err;
    }
    // Written after the default rules are in, so the namespace starts with no custom rule and a
    // zero counter whatever adding them did.
    fib6_net_state *st = fib6_net(net);
    st->fib6_rules_ops = ops;
    st->fib6_has_custom_rules = false;
    st->fib6_rules_require_fldissect = 0;
    return 0;
}

void fib6_rules_net_exit(net_namespace *net)
{
    fib6_net_state *st = fib6_net(net);
    if (!st->fib6_rules_ops)
        return;
    fib_rules_unregister(st->fib6_rules_ops);
    st->fib6_rules_ops = nullptr;
}

constinit pernet_ops fib6_rules_net_ops = {
    .list = {nullptr, nullptr},
    .init = fib6_rules_net_init,
    .pre_exit = nullptr,
    .exit = fib6_rules_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

void fill_rule_flow(fib6_rule_flow *fl, ipv6_flow_key *fl6)
{
    fl->common.flowic_oif = fl6->flowi6_oif;
    fl->common.flowic_iif = fl6->flowi6_iif;
    fl->common.flowic_mark = fl6->flowi6_mark;
    fl->common.flowic_tos = fl6->flowi6_tos;
    fl->common.flowic_scope = fl6->flowi6_scope;
    fl->common.flowic_proto = fl6->flowi6_proto;
    fl->common.flowic_flags = fl6->flowi6_flags;
    fl->common.flowic_secid = fl6->flowi6_secid;
    fl->common.flowic_uid = fl6->flowi6_uid;
    fl->common.flowic_tun_key = fl6->flowi6_tun_key;
    fl->fl6 = fl6;
}

// Shared by both lookup modes: wraps the flow, points the argument at the caller's context and
// starts the rules. The answer comes back through ctx, which lives on the caller's stack.
int rules_run(net_namespace *net, ipv6_flow_key *fl6, int flags, fib6_rule_ctx *ctx)
{
    // Must run before fill_rule_flow, which copies the interface fields; a later update would not
    // reach the core's copy.
    l3mdev_update_flow(net, fl6);
    fib6_rule_flow fl{};
    fill_rule_flow(&fl, fl6);
    rule_lookup_arg arg{};
    arg.result = ctx;
    arg.flags = FIB_LOOKUP_NOREF;
    return fib_rules_lookup(fib6_net(net)->fib6_rules_ops, &fl.common, flags, &arg);
}

} // namespace

// Returns a non-null entry in every case, the null entry when nothing matched. Unless
// RT6_LOOKUP_F_DST_NOREF is set the caller owes it one release.
dst *fib6_policy_lookup(net_namespace *net, ipv6_flow_key *fl6, const skbuff *skb, int flags,
                        fib6_pol_lookup_t lookup)
{
    fib6_net_state *st = fib6_net(net);
    ipv6_route *rt;
    if (st->fib6_has_custom_rules && st->fib6_rules_ops) {
        fib6_rule_ctx ctx{};
        ctx.lookup = lookup;
        ctx.skb = skb;
        // The return code is dropped because the route in ctx carries its own error; a null route
        // falls through to the null entry below.
        rules_run(net, fl6, flags, &ctx);
        if (ctx.rt)
            return &ctx.rt->dst;
    } else {
        rt = lookup(net, st->fib6_local_tbl, fl6, skb, flags);
        if (rt != st->ip6_null_entry && rt->dst.error != -EAGAIN)
            return &rt->dst;
        // A miss in the local table may have brought a reference; it goes back before rt is
        // overwritten.
        ip6_rt_put_flags(rt, flags);
        rt = lookup(net, st->fib6_main_tbl, fl6, skb, flags);
        if (rt->dst.error != -EAGAIN)
            return &rt->dst;
        ip6_rt_put_flags(rt, flags);
    }
    rt = st->ip6_null_entry;
    if (!(flags & RT6_LOOKUP_F_DST_NOREF))
        dst_hold(&rt->dst);
    return &rt->dst;
}

// The selection counterpart of fib6_policy_lookup: fills res and returns 0 or a negative error,
// without touching route references.
int fib6_result_lookup(net_namespace *net, int oif, ipv6_flow_key *fl6, fib6_result *res, int flags)
{
    fib6_net_state *st = fib6_net(net);
    if (st->fib6_has_custom_rules && st->fib6_rules_ops) {
        fib6_rule_ctx ctx{};
        ctx.res = res;
        ctx.oif = oif;
        const int err = rules_run(net, fl6, flags, &ctx);
        // -ESRCH would mean that no rule gave an answer; callers see it as an unreachable network.
        return err == -ESRCH ? -ENETUNREACH : err;
    }
    int err = fib6_table_route_select(net, st->fib6_local_tbl, oif, fl6, res, flags);
    // Landing on the null entry is not an error for the table walk, so it has to be tested
    // separately before the main table is tried.
    if (err || res->f6i == st->fib6_null_entry)
        err = fib6_table_route_select(net, st->fib6_main_tbl, oif, fl6, res, flags);
    return err;
}

int fib6_rules_init() { return register_pernet_subsys(&fib6_rules_net_ops); }

void fib6_rules_exit() { unregister_pernet_subsys(&fib6_rules_net_ops); }
