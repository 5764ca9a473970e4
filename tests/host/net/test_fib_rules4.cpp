// IPv4 policy rules over the rules core, the IPv4 notifier with its replay,
// the offload bits of a route and the protocol check of route queries.
#include "fib_fixture.h"
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/sock.h>
#include <net/route.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {

// Runs the IPv4 side of policy routing on a namespace with two addressed devices, each giving
// local and connected routes. Tests add rules through netlink messages and routes directly into
// the tables, then check which table, route type or error a lookup answers. A listener records
// notifier events in told, where the replay of existing state and later changes can be compared.
// TearDown removes rules before devices and routes, and registers the tables anew once a custom
// rule has been used, because that changes the namespace for good.
struct rule_attr {
    int type;
    std::vector<u8> value;
};

// Copies the bytes as they stand, so addresses must already be in network order, as ip4() gives
// them, and plain numbers in host order.
rule_attr a32(int type, u32 v)
{
    std::vector<u8> b(4);
    memcpy(b.data(), &v, 4);
    return {type, b};
}

rule_attr a8(int type, u8 v) { return {type, {v}}; }

// The payload is the first and last port as two 16-bit values in host order, both ends included in
// the range.
rule_attr ports(int type, u16 lo, u16 hi)
{
    std::vector<u8> b(4);
    memcpy(b.data(), &lo, 2);
    memcpy(b.data() + 2, &hi, 2);
    return {type, b};
}

// What a listener was told.
struct heard {
    unsigned long event;
    // Host byte order, unlike the addresses given to routes, so tests compare it with
    // be32_to_cpu(ip4(...)).
    u32 dst;
    int dst_len;
    u32 tb_id;
    u32 pref; // rule events
};
std::vector<heard> told;
// Number of events to accept before refusing; negative means never refuse.
int refuse_after = -1;

// Records each IPv4 event and answers whether the notifier should go on. The info pointer is cast
// to the larger rule or entry structure only after the event number has told which one it is.
int rules4_listener(notifier_entry *, unsigned long event, void *ptr)
{
    auto *info = static_cast<fib_notifier_info *>(ptr);
    // The replay may cover other families too, and their events would upset the counts.
    if (info->family != AF_INET)
        return NOTIFY_DONE;
    heard h{event, 0, 0, 0, 0};
    if (event == FIB_EVENT_RULE_ADD || event == FIB_EVENT_RULE_DEL) {
        h.pref = reinterpret_cast<fib_rule_notifier_info *>(info)->rule->pref;
    } else if (event <= FIB_EVENT_ENTRY_DEL) {
        auto *e = reinterpret_cast<fib_entry_event_info *>(info);
        h.dst = e->dst;
        h.dst_len = e->dst_len;
        h.tb_id = e->tb_id;
    }
    told.push_back(h);
    // The event is recorded before this check, so the refused one counts as well: with
    // refuse_after 5, the sixth event makes the size 6 and is the first to be refused.
    if (refuse_after >= 0 && (int)told.size() > refuse_after)
        return notifier_from_errno(-ENOSPC);
    return NOTIFY_DONE;
}

class FibRules4 : public ::testing::Test {
public:
    // The tables and rules of init_net are shared by the whole suite, so each test must leave them
    // in their default state.
    static void SetUpTestSuite() { fib_host_register(); }
    static void TearDownTestSuite() { fib_host_unregister(); }
    void SetUp() override
    {
        // These three must listen before any device is added, because the device and address
        // events are what create the local and connected routes that the tests look up.
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        ASSERT_EQ(register_netdevice_notifier(&fib_netdev_notifier), 0);
        ASSERT_EQ(register_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        seam_log_clear();
        ksk.sk_net = &init_net;
        told.clear();
        refuse_after = -1;
        d0 = add_dev("fr0", ip4(192, 168, 1, 1));
        d1 = add_dev("fr1", ip4(10, 1, 1, 1));
    }
    void TearDown() override
    {
        // Custom rules go, so the next case starts from the defaults.
        rtnl_lock();
        // The priority alone names the rule. The result is ignored, since a rule that is already
        // gone is no failure here.
        for (u32 pref : added)
            (void)rule(RTM_DELRULE, 0, 0, {a32(FRA_PRIORITY, pref)});
        rtnl_unlock();
        added.clear();
        for (net_device *d : devs) {
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        devs.clear();
        rtnl_lock();
        // Walks every bucket of the table hash, so tables that a test created under any id are
        // emptied along with the standard ones.
        for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
            fib_table *tb;
            hlist_for_each_entry(tb, &fib_net(&init_net)->fib_table_hash[h], tb_hlist)
                fib_trie_flush_dead(&init_net, tb, true);
        }
        rtnl_unlock();
        // Routes and aliases are freed by RCU callbacks; waiting for them here keeps them from
        // running into the next test.
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&fib_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        EXPECT_EQ(unregister_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        // A warning logged anywhere in the test or its cleanup fails it, even if every direct
        // check passed.
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
        // A namespace keeps routing through its rules, its local table
        // split, once one was added: make init_net's state again.
        if (fib_net(&init_net)->fib_has_custom_rules) {
            fib_host_unregister();
            fib_host_register();
        }
    }
    // Remembers the device so that TearDown unregisters and frees it.
    net_device *add_dev(const char *name, u32 addr)
    {
        net_device *dev = fib_test_dev_with_addr(name, addr);
        devs.push_back(dev);
        return dev;
    }
    // One rule request of family 2; the caller holds the configuration lock.
    int rule(int type, u8 action, u32 table, const std::vector<rule_attr> &attrs, fib_rule_hdr frh = {})
    {
        skbuff *skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &ksk;
        netlink_cb(skb)->portid = 55;
        nlmsg_header *h = nlmsg_put(skb, 55, 4, type, sizeof(fib_rule_hdr), NLM_F_CREATE | NLM_F_REQUEST);
        // Family, action and table overwrite whatever the caller's header holds; it contributes
        // only the rest, such as prefix lengths and TOS.
        frh.family = AF_INET;
        frh.action = action;
        // The header field has 8 bits, so this helper reaches only table ids up to 255.
        frh.table = (u8)table;
        memcpy(nlmsg_data(h), &frh, sizeof(frh));
        for (const rule_attr &a : attrs)
            EXPECT_EQ(nla_put(skb, a.type, (int)a.value.size(), a.value.data()), 0);
        nlmsg_end(skb, h);
        netlink_ack_info ack;
        const int err = type == RTM_NEWRULE ? fib_nl_newrule(skb, h, &ack) : fib_nl_delrule(skb, h, &ack);
        // The refusal text is copied out for the test's messages, with an empty string when there
        // is none.
        msg = ack.msg ? ack.msg : "";
        kfree_skb(skb);
        return err;
    }
    // Adds a rule under the lock and notes its priority for TearDown. A test that deletes such a
    // rule itself takes it off the added list again.
    int add_rule(u32 pref, u8 action, u32 table, std::vector<rule_attr> attrs = {}, fib_rule_hdr frh = {})
    {
        attrs.push_back(a32(FRA_PRIORITY, pref));
        rtnl_lock();
        const int err = rule(RTM_NEWRULE, action, table, attrs, frh);
        rtnl_unlock();
        if (!err)
            added.push_back(pref);
        return err;
    }
    // The rule list as (priority, table, action).
    std::vector<std::tuple<u32, u32, u8>> rules()
    {
        std::vector<std::tuple<u32, u32, u8>> v;
        policy_rule *r;
        list_for_each_entry(r, &fib_net(&init_net)->rules_ops->rules_list, list)
            v.emplace_back(r->pref, r->table, r->action);
        return v;
    }
    // Looks up one flow and returns the error. Ports are given in host order and converted here,
    // addresses are already in network order, and a zero field means that the flow doesn't name
    // it.
    int lookup(u32 dst, fib_result *res = nullptr, u32 src = 0, u8 tos = 0, u8 proto = 0, u16 sport = 0,
               u16 dport = 0)
    {
        ipv4_flow_key fl{};
        fl.daddr = dst;
        fl.saddr = src;
        fl.flowi4_tos = tos;
        fl.flowi4_proto = proto;
        fl.uli.ports.sport = cpu_to_be16(sport);
        fl.uli.ports.dport = cpu_to_be16(dport);
        fib_result r{};
        const int err = fib_route_lookup(&init_net, &fl, &r, 0);
        if (res)
            *res = r;
        return err;
    }
    int add_route(u32 table, u32 dst, u8 len, u8 type = RTN_UNICAST, int oif = 0)
    {
        // Directly reachable destinations get link scope; other types, which have no neighbour to
        // reach, get universe scope.
        fib_route_config c = fib_cfg(dst, len, type, type == RTN_UNICAST ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE,
                                     oif, 0, 0, table);
        netlink_ack_info ack;
        rtnl_lock();
        // Yields the table with this id, creating it when needed, so tests can use ids such as 50
        // or 60 without any preparation.
        fib_table *tb = fib_new_table(&init_net, table);
        const int err = tb ? fib_trie_route_insert(&init_net, tb, &c, &ack) : -ENOBUFS;
        rtnl_unlock();
        return err;
    }
    net_device *d0 = nullptr, *d1 = nullptr;
    std::vector<net_device *> devs;
    std::vector<u32> added;
    sock ksk{};
    std::string msg;
};

TEST_F(FibRules4, defaults_are_local_main_default_and_lookups_walk_them_in_order)
{
    using r = std::tuple<u32, u32, u8>;
    EXPECT_EQ(rules(), (std::vector<r>{r{0, 255, FR_ACT_TO_TBL}, r{32766, 254, FR_ACT_TO_TBL},
                                       r{32767, 253, FR_ACT_TO_TBL}}));
    // The untouched defaults must be recognised as such; a single rule that isn't would count as
    // custom.
    policy_rule *pr;
    list_for_each_entry(pr, &fib_net(&init_net)->rules_ops->rules_list, list)
        EXPECT_TRUE(fib4_rule_default(pr)) << pr->pref;
    // A route only the default table holds is found after local and main.
    ASSERT_EQ(add_route(RT_TABLE_DEFAULT, ip4(172, 16, 0, 0), 12, RTN_UNICAST, d0->ifindex), 0);
    fib_result res{};
    // The same three lookups go once through the rules and once through the ordinary entry point,
    // which may skip them while no custom rule exists. Both have to agree on table, type and
    // error.
    for (bool through_rules : {false, true}) {
        ipv4_flow_key fl{};
        fl.daddr = ip4(172, 16, 3, 4);
        const int err = through_rules ? __fib_lookup(&init_net, &fl, &res, FIB_LOOKUP_NOREF)
                                      : fib_route_lookup(&init_net, &fl, &res, 0);
        ASSERT_EQ(err, 0) << through_rules;
        EXPECT_EQ(res.table->tb_id, RT_TABLE_DEFAULT);
        fl.daddr = ip4(192, 168, 1, 1);
        ASSERT_EQ(through_rules ? __fib_lookup(&init_net, &fl, &res, FIB_LOOKUP_NOREF)
                                : fib_route_lookup(&init_net, &fl, &res, 0),
                  0);
        EXPECT_EQ(res.type, RTN_LOCAL);
        fl.daddr = ip4(8, 8, 8, 8);
        EXPECT_EQ(through_rules ? __fib_lookup(&init_net, &fl, &res, FIB_LOOKUP_NOREF)
                                : fib_route_lookup(&init_net, &fl, &res, 0),
                  -ENETUNREACH);
    }
    EXPECT_FALSE(fib_net(&init_net)->fib_has_custom_rules) << "lookups alone change nothing";
}

TEST_F(FibRules4, the_first_custom_rule_splits_local_and_error_actions_answer_their_errors)
{
    fib_table *local = fib_table_by_id(&init_net, RT_TABLE_LOCAL);
    fib_table *main_tb = fib_table_by_id(&init_net, RT_TABLE_MAIN);
    // Until a custom rule exists, local and main share one trie, which saves a second search per
    // lookup.
    ASSERT_EQ(local->tb_trie, main_tb->tb_trie);
    // In turn a local address, a broadcast address, the other device's address and a plain
    // neighbour, which covers results from both the local and the main table.
    const u32 probes[] = {ip4(192, 168, 1, 1), ip4(192, 168, 1, 255), ip4(10, 1, 1, 1), ip4(10, 1, 1, 7)};
    u8 before[4];
    for (int i = 0; i < 4; i++) {
        fib_result res{};
        ASSERT_EQ(lookup(probes[i], &res), 0);
        before[i] = res.type;
    }
    // Kept to show later that rule changes moved the generation that cached routes are checked
    // against.
    const int genid = rt_genid_ipv4(&init_net);
    struct {
        u8 action;
        int err;
    } const cases[] = {{FR_ACT_UNREACHABLE, -ENETUNREACH}, {FR_ACT_PROHIBIT, -EACCES}, {FR_ACT_BLACKHOLE, -EINVAL}};
    for (const auto &c : cases) {
        // Above local: local addresses still answer; everything else fails.
        ASSERT_EQ(add_rule(100, c.action, 0), 0) << msg;
        EXPECT_TRUE(fib_net(&init_net)->fib_has_custom_rules);
        // The split replaces the local table, so the pointer taken before it must not be used any
        // longer and is fetched again on each round.
        local = fib_table_by_id(&init_net, RT_TABLE_LOCAL);
        EXPECT_NE(local->tb_trie, main_tb->tb_trie) << "split on the first custom rule";
        for (int i = 0; i < 4; i++) {
            fib_result res{};
            const int err = lookup(probes[i], &res);
            if (before[i] == RTN_LOCAL || before[i] == RTN_BROADCAST) {
                EXPECT_EQ(err, 0) << i;
                EXPECT_EQ(res.type, before[i]) << i;
            } else {
                EXPECT_EQ(err, c.err) << i;
            }
        }
        EXPECT_EQ(lookup(ip4(8, 8, 8, 8)), c.err);
        rtnl_lock();
        ASSERT_EQ(rule(RTM_DELRULE, c.action, 0, {a32(FRA_PRIORITY, 100)}), 0);
        rtnl_unlock();
        // The rule was deleted by hand just above, so TearDown has nothing left to remove.
        added.clear();
    }
    EXPECT_NE(rt_genid_ipv4(&init_net), genid) << "rule changes invalidate cached routes";
    // After the rules are gone, lookups agree with those before the split.
    for (int i = 0; i < 4; i++) {
        fib_result res{};
        ASSERT_EQ(lookup(probes[i], &res), 0);
        EXPECT_EQ(res.type, before[i]) << i;
    }
    EXPECT_TRUE(fib_net(&init_net)->fib_has_custom_rules) << "the flag stays for the namespace's life";
    // Visits the leaves of main's trie in key order to prove that no alias of the local table was
    // left behind by the split.
    fib_trie_node *tp = &main_tb->tb_trie->kv, *l;
    u32 key = 0;
    while ((l = fib_trie_next_leaf(&tp, key)) != nullptr) {
        ip_fib_alias *fa;
        list_for_each_entry(fa, &l->leaf, fa_list)
            EXPECT_NE(fa->tb_id, RT_TABLE_LOCAL);
        key = l->key + 1;
        if (!key)
            break;
    }
}

TEST_F(FibRules4, a_rule_without_table_gets_the_lowest_free_id_and_bad_tos_changes_nothing)
{
    // Table 0 means that none was named, so the core picks a free id: the first rule gets 1, the
    // second 2, as 1 is then taken.
    ASSERT_EQ(add_rule(200, FR_ACT_TO_TBL, 0), 0);
    ASSERT_EQ(add_rule(201, FR_ACT_TO_TBL, 0), 0);
    using r = std::tuple<u32, u32, u8>;
    auto now = rules();
    ASSERT_EQ(now.size(), 5u);
    EXPECT_EQ(now[1], (r{200, 1, FR_ACT_TO_TBL}));
    EXPECT_EQ(now[2], (r{201, 2, FR_ACT_TO_TBL}));
    ASSERT_NE(fib_table_by_id(&init_net, 1), nullptr);
    ASSERT_NE(fib_table_by_id(&init_net, 2), nullptr);
    EXPECT_EQ(fib_table_by_id(&init_net, 1)->tb_trie->kv.tnode[0], nullptr) << "created empty";
    // Empty tables fall through to main.
    fib_result res{};
    EXPECT_EQ(lookup(ip4(192, 168, 1, 9), &res), 0);
    EXPECT_EQ(res.table->tb_id, RT_TABLE_MAIN);

    const auto before = rules();
    // Each value has a bit outside the TOS field: 0x01 the lowest, 0x20 one above the field, and
    // 0xff both.
    for (u8 tos : {0x01, 0x20, 0xff}) {
        fib_rule_hdr frh{};
        frh.tos = tos;
        EXPECT_EQ(add_rule(300, FR_ACT_TO_TBL, RT_TABLE_MAIN, {}, frh), -EINVAL) << (int)tos;
        EXPECT_EQ(msg, "Invalid tos");
        EXPECT_EQ(rules(), before);
    }
}

TEST_F(FibRules4, selectors_steer_flows_to_their_table)
{
    // Table 50 is the only one with a default route, so a steered flow is answered there and any
    // other flow to the same address ends in -ENETUNREACH.
    ASSERT_EQ(add_route(50, 0, 0, RTN_UNICAST, d1->ifindex), 0);
    fib_rule_hdr from{};
    from.src_len = 24;
    ASSERT_EQ(add_rule(10, FR_ACT_TO_TBL, 50, {a32(FRA_SRC, ip4(172, 20, 1, 0))}, from), 0) << msg;
    fib_rule_hdr to{};
    to.dst_len = 16;
    to.tos = 0x10;
    ASSERT_EQ(add_rule(11, FR_ACT_TO_TBL, 50, {a32(FRA_DST, ip4(203, 0, 0, 0))}, to), 0) << msg;
    ASSERT_EQ(add_rule(12, FR_ACT_TO_TBL, 50, {a8(FRA_IP_PROTO, 17), ports(FRA_DPORT_RANGE, 5000, 5010)}), 0)
        << msg;
    ASSERT_EQ(add_rule(13, FR_ACT_TO_TBL, 50, {a32(FRA_FLOW, 0x00070003), ports(FRA_SPORT_RANGE, 99, 99)}), 0)
        << msg;
    // The count goes by rules, not selectors: rule 12 has both a protocol and a port range but
    // counts once, and rule 13 is the second.
    EXPECT_EQ(fib_net(&init_net)->fib_rules_require_fldissect, 2u);
    EXPECT_EQ(fib_net(&init_net)->fib_num_tclassid_users, 1);
    const u32 far = ip4(203, 0, 113, 9);
    struct {
        u32 src;
        u8 tos;
        u8 proto;
        u16 sport, dport;
        int err;
        u32 tclassid;
    } const cases[] = {
        {ip4(172, 20, 1, 200), 0, 0, 0, 0, 0, 0},        // source in the /24
        {ip4(172, 20, 2, 1), 0, 0, 0, 0, -ENETUNREACH, 0}, // just outside it
        {0, 0x10, 0, 0, 0, 0, 0},                        // destination /16 and TOS
        {0, 0x08, 0, 0, 0, -ENETUNREACH, 0},             // the TOS differs
        {0, 0, 17, 0, 5000, 0, 0},                       // UDP to the first port
        {0, 0, 17, 0, 5010, 0, 0},                       // and the last
        {0, 0, 17, 0, 5011, -ENETUNREACH, 0},            // one past it
        {0, 0, 6, 0, 5005, -ENETUNREACH, 0},             // TCP is not named
        {0, 0, 6, 99, 0, 0, 0x00070003},                 // the flow rule gives its class id
    };
    for (const auto &c : cases) {
        fib_result res{};
        const int err = lookup(far, &res, c.src, c.tos, c.proto, c.sport, c.dport);
        EXPECT_EQ(err, c.err) << c.src << " " << (int)c.tos << " " << c.dport;
        if (!err) {
            EXPECT_EQ(res.table->tb_id, 50u);
            EXPECT_EQ(res.tclassid, c.tclassid);
        }
    }
    // Deleting needs the same selectors.
    rtnl_lock();
    fib_rule_hdr other{};
    other.src_len = 24;
    // The prefix length agrees but the address doesn't, so no rule fits and nothing is deleted.
    EXPECT_EQ(rule(RTM_DELRULE, 0, 0, {a32(FRA_SRC, ip4(172, 20, 9, 0))}, other), -ENOENT);
    EXPECT_EQ(rule(RTM_DELRULE, 0, 0, {a32(FRA_FLOW, 5)}), -ENOENT);
    // The class id alone is enough to find rule 13, and its removal must give back both counters
    // checked below.
    EXPECT_EQ(rule(RTM_DELRULE, 0, 0, {a32(FRA_FLOW, 0x00070003)}), 0);
    rtnl_unlock();
    EXPECT_EQ(fib_net(&init_net)->fib_num_tclassid_users, 0);
    EXPECT_EQ(fib_net(&init_net)->fib_rules_require_fldissect, 1u);
    // The rule is already gone, so its priority leaves the list that TearDown works through.
    std::erase(added, 13u);
}

// The rules with the route layer started, for input routes of packets.
class FibRules4Input : public FibRules4 {
public:
    // Hides the base suite's version, so the route layer is started in place of the plain
    // registration.
    static void SetUpTestSuite() { route_suite_start(false); }
    static void TearDownTestSuite() { route_suite_stop(false); }
    void TearDown() override
    {
        // Routes cached in next hops go with their attributes first.
        rtnl_lock();
        // Covers the tables used by this suite; 50 may not exist if a test stopped early, hence
        // the null check.
        for (u32 id : {50u, (u32)RT_TABLE_MAIN, (u32)RT_TABLE_LOCAL}) {
            if (fib_table *tb = fib_table_by_id(&init_net, id))
                fib_trie_flush_dead(&init_net, tb, true);
        }
        rtnl_unlock();
        // A callback may queue another one when it drops the last reference to an object, so one
        // round need not be enough.
        for (int i = 0; i < 4; i++)
            rcu_barrier();
        FibRules4::TearDown();
    }
};

// Port and protocol rules make the input route dissect the packet; without
// them it takes the instance that has no dissection buffer. The same
// packets must be steered by the rule only while it exists.
TEST_F(FibRules4Input, input_routes_follow_port_rules_only_while_they_need_dissection)
{
    // Each table has a default route through its own device, so the output device alone tells
    // which table answered: d1 for 50, d0 for main.
    ASSERT_EQ(add_route(50, 0, 0, RTN_UNICAST, d1->ifindex), 0);
    ASSERT_EQ(add_route(RT_TABLE_MAIN, 0, 0, RTN_UNICAST, d0->ifindex), 0);
    in_device_conf *all = ipv4_devconf_all(&init_net);
    in_device *in0 = __in_dev_get_rtnl(d0);
    // Options are stored from index 0 while their ids start at 1, hence the - 1. The old values
    // are kept to be put back at the end.
    const int fwd_all = all->data[IPV4_DEVCONF_FORWARDING - 1], fwd0 = in0->cnf.data[IPV4_DEVCONF_FORWARDING - 1];
    all->data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    in0->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    const u32 src = ip4(192, 168, 1, 7), far = ip4(203, 0, 113, 9);
    // The output device of a UDP or TCP packet from d0's link to far.
    auto out_dev = [&](u8 proto, u16 dport) -> net_device * {
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        // The buffer holds no link header, so both headers start at the same place, the first byte
        // of the IP header.
        skb_reset_mac_header(skb);
        skb_reset_network_header(skb);
        u8 *p = static_cast<u8 *>(skb_put(skb, 40));
        memset(p, 0, 40);
        // Version 4 with a header of 5 words, 5 * 4 = 20 bytes, so the ports begin at byte 20.
        p[0] = 0x45;
        // Total length 40: the IP header and 20 bytes for the transport header, which is as long
        // as TCP's.
        p[3] = 40;
        p[8] = 64;
        p[9] = proto;
        memcpy(p + 12, &src, 4);
        memcpy(p + 16, &far, 4);
        p[20] = 0x30; // source port 12345
        p[21] = 0x39;
        // Ports are sent high byte first: 5000 is 0x1388, so 0x13 and then 0x88.
        p[22] = (u8)(dport >> 8);
        p[23] = (u8)dport;
        skb_set_transport_header(skb, 20);
        skb->protocol = cpu_to_be16(0x0800);
        skb->dev = d0;
        // The route is attached without a reference and is valid only inside this read section, so
        // the device is read before it ends.
        rcu_read_lock();
        const int err = ip_route_input_noref(skb, far, src, 0, d0);
        // An error or a missing route gives null, which equals neither d0 nor d1 and so fails
        // every comparison below.
        net_device *dev = !err && skb_dst(skb) ? skb_dst(skb)->dev : nullptr;
        rcu_read_unlock();
        kfree_skb(skb);
        return dev;
    };
    struct {
        u8 proto;
        u16 dport;
        // Whether rule 12 should take the packet: UDP with a port from 5000 to 5010. The others
        // miss it by one port on either side or by protocol.
        bool steered;
    } const cases[] = {
        {17, 5000, true}, {17, 5010, true}, {17, 5011, false}, {17, 4999, false}, {6, 5005, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(out_dev(c.proto, c.dport), d0) << "no rule yet, " << (int)c.proto << " " << c.dport;
    ASSERT_EQ(add_rule(12, FR_ACT_TO_TBL, 50, {a8(FRA_IP_PROTO, 17), ports(FRA_DPORT_RANGE, 5000, 5010)}), 0)
        << msg;
    ASSERT_NE(fib_net(&init_net)->fib_rules_require_fldissect, 0u);
    for (const auto &c : cases)
        EXPECT_EQ(out_dev(c.proto, c.dport), c.steered ? d1 : d0) << (int)c.proto << " " << c.dport;
    rtnl_lock();
    EXPECT_EQ(rule(RTM_DELRULE, 0, 0, {a32(FRA_PRIORITY, 12)}), 0);
    rtnl_unlock();
    std::erase(added, 12u);
    // Back at zero, the input path no longer has to dissect, and the next loop shows that the
    // packets go by main again.
    EXPECT_EQ(fib_net(&init_net)->fib_rules_require_fldissect, 0u);
    for (const auto &c : cases)
        EXPECT_EQ(out_dev(c.proto, c.dport), d0) << "rule gone, " << (int)c.proto << " " << c.dport;
    all->data[IPV4_DEVCONF_FORWARDING - 1] = fwd_all;
    in0->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = fwd0;
}

TEST_F(FibRules4, suppress_prefix_length_zero_skips_a_default_route_and_the_lookup_goes_on)
{
    ASSERT_EQ(add_route(60, 0, 0, RTN_UNICAST, d1->ifindex), 0);
    ASSERT_EQ(add_route(60, ip4(198, 51, 100, 0), 24, RTN_UNICAST, d1->ifindex), 0);
    ASSERT_EQ(add_route(RT_TABLE_MAIN, 0, 0, RTN_UNICAST, d0->ifindex), 0);
    // A result whose prefix is no longer than the given length is refused. With 0 that hits only
    // default routes: the /24 is kept, the /0 is passed over.
    ASSERT_EQ(add_rule(20, FR_ACT_TO_TBL, 60, {a32(FRA_SUPPRESS_PREFIXLEN, 0)}), 0) << msg;
    fib_result res{};
    ASSERT_EQ(lookup(ip4(198, 51, 100, 7), &res), 0);
    EXPECT_EQ(res.table->tb_id, 60u) << "a /24 is more than the suppressed length";
    // Table 60 knows this address only by its default route, so the walk goes on to main and
    // leaves through d0.
    ASSERT_EQ(lookup(ip4(9, 9, 9, 9), &res), 0);
    EXPECT_EQ(res.table->tb_id, RT_TABLE_MAIN) << "table 60's default route is refused";
    EXPECT_EQ(res.nhc->nhc_dev, d0);
}

TEST_F(FibRules4, rule_messages_carry_the_ipv4_selectors)
{
    fib_rule_hdr frh{};
    frh.dst_len = 8;
    frh.src_len = 16;
    frh.tos = 0x04;
    // Every selector gets a different value, so one that was swapped or dropped in the message
    // shows up below.
    ASSERT_EQ(add_rule(40, FR_ACT_TO_TBL, 7,
                       {a32(FRA_DST, ip4(10, 0, 0, 0)), a32(FRA_SRC, ip4(172, 16, 0, 0)), a32(FRA_FLOW, 9)}, frh),
              0);
    netlink_dump_context cb{};
    skbuff *req = alloc_skb(64, GFP_KERNEL);
    req->sk = &ksk;
    auto *nlh = static_cast<nlmsg_header *>(skb_put(req, (unsigned int)nlmsg_msg_size(sizeof(fib_rule_hdr))));
    memset(nlh, 0, nlh->nlmsg_len = req->len);
    static_cast<fib_rule_hdr *>(nlmsg_data(nlh))->family = AF_INET;
    cb.skb = req;
    cb.nlh = nlh;
    skbuff *out = alloc_skb(4096, GFP_KERNEL);
    out->sk = &ksk;
    rtnl_lock();
    // A positive result means that messages were written to the buffer; they are taken apart one
    // by one below.
    EXPECT_GT(seam_rtnl_dumpit(0, RTM_GETRULE)(out, &cb), 0);
    rtnl_unlock();
    bool seen = false;
    for (unsigned int off = 0; off < out->len;) {
        const auto *h = reinterpret_cast<const nlmsg_header *>(out->data + off);
        const auto *rh = static_cast<const fib_rule_hdr *>(nlmsg_data(h));
        const netlink_attribute *tb[FRA_MAX + 1];
        // Parsed without a policy, since the checks below need only the attribute's presence and
        // its raw value.
        ASSERT_EQ(__nla_parse(tb, FRA_MAX, nlmsg_attrdata(h, sizeof(fib_rule_hdr)),
                              nlmsg_attrlen(h, sizeof(fib_rule_hdr)), nullptr, 0, nullptr),
                  0);
        if (tb[FRA_PRIORITY] && nla_get_u32(tb[FRA_PRIORITY]) == 40) {
            seen = true;
            EXPECT_EQ(rh->dst_len, 8);
            EXPECT_EQ(rh->src_len, 16);
            EXPECT_EQ(rh->tos, 0x04);
            ASSERT_TRUE(tb[FRA_DST] && tb[FRA_SRC] && tb[FRA_FLOW]);
            EXPECT_EQ(nla_get_u32(tb[FRA_DST]), ip4(10, 0, 0, 0));
            EXPECT_EQ(nla_get_u32(tb[FRA_SRC]), ip4(172, 16, 0, 0));
            EXPECT_EQ(nla_get_u32(tb[FRA_FLOW]), 9u);
        } else {
            // The default rules have no selectors, and their messages must leave these attributes
            // out rather than send zeros.
            EXPECT_EQ(tb[FRA_DST], nullptr);
            EXPECT_EQ(tb[FRA_FLOW], nullptr);
        }
        // Messages start on aligned offsets, so the padding after each one has to be skipped too.
        off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
    }
    EXPECT_TRUE(seen);
    out->sk = nullptr;
    kfree_skb(out);
    req->sk = nullptr;
    kfree_skb(req);
}

TEST_F(FibRules4, a_new_listener_hears_rules_then_one_entry_per_prefix_and_then_changes)
{
    ASSERT_EQ(add_rule(70, FR_ACT_TO_TBL, RT_TABLE_MAIN), 0);
    // Two routes of one prefix: the replay names it once.
    fib_route_config c1 = fib_cfg(ip4(10, 9, 0, 0), 16, RTN_UNICAST, RT_SCOPE_LINK, d1->ifindex, 5);
    fib_route_config c2 = fib_cfg(ip4(10, 9, 0, 0), 16, RTN_UNICAST, RT_SCOPE_LINK, d0->ifindex, 9);
    netlink_ack_info ack;
    rtnl_lock();
    fib_table *main_tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    ASSERT_EQ(fib_trie_route_insert(&init_net, main_tb, &c1, &ack), 0);
    ASSERT_EQ(fib_trie_route_insert(&init_net, main_tb, &c2, &ack), 0);
    // Taken before the listener registers, as the mark that the later change has to move past.
    const unsigned int seq0 = fib_net(&init_net)->fib_seq;
    rtnl_unlock();

    notifier_entry nb = {rules4_listener, nullptr, 0};
    ASSERT_EQ(register_fib_notifier(&init_net, &nb, nullptr, nullptr), 0);
    // Three default rules and rule 70 come first, so the entries start at index 4.
    ASSERT_GE(told.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(told[i].event, FIB_EVENT_RULE_ADD) << i;
    EXPECT_EQ(told[0].pref, 0u);
    EXPECT_EQ(told[1].pref, 70u);
    int tenish = 0;
    std::set<std::tuple<u32, int, u32>> entries;
    // Insertion into the set fails for a prefix already seen in the same table, which is how a
    // repeated entry is caught.
    for (size_t i = 4; i < told.size(); i++) {
        EXPECT_EQ(told[i].event, FIB_EVENT_ENTRY_REPLACE);
        EXPECT_TRUE(entries.insert({told[i].dst, told[i].dst_len, told[i].tb_id}).second) << "twice: " << i;
        tenish += told[i].dst == be32_to_cpu(ip4(10, 9, 0, 0)) && told[i].dst_len == 16;
    }
    EXPECT_EQ(tenish, 1);
    // Local entries are told once, under the local table.
    EXPECT_TRUE(entries.count({be32_to_cpu(ip4(192, 168, 1, 1)), 32, RT_TABLE_LOCAL}));
    EXPECT_FALSE(entries.count({be32_to_cpu(ip4(192, 168, 1, 1)), 32, RT_TABLE_MAIN}));
    EXPECT_TRUE(entries.count({be32_to_cpu(ip4(192, 168, 1, 0)), 24, RT_TABLE_MAIN}));

    // Later changes reach it and move the sequence.
    told.clear();
    fib_route_config c3 = fib_cfg(ip4(10, 8, 0, 0), 16, RTN_UNICAST, RT_SCOPE_LINK, d1->ifindex);
    rtnl_lock();
    ASSERT_EQ(fib_trie_route_insert(&init_net, main_tb, &c3, &ack), 0);
    EXPECT_GT(fib_net(&init_net)->fib_seq, seq0);
    rtnl_unlock();
    // One route change makes exactly one event; nothing of the earlier state is replayed.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].event, FIB_EVENT_ENTRY_REPLACE);
    EXPECT_EQ(told[0].dst_len, 16);
    EXPECT_EQ(unregister_fib_notifier(&init_net, &nb), 0);

    // A listener that refuses during the replay is not subscribed.
    told.clear();
    // The four rules and one entry are accepted, and the sixth event, the second entry, is
    // refused. Its errno reaches the caller as it was given.
    refuse_after = 5;
    EXPECT_EQ(register_fib_notifier(&init_net, &nb, nullptr, nullptr), -ENOSPC);
    EXPECT_EQ(told.size(), 6u) << "the first refusal ends the replay";
    EXPECT_EQ(unregister_fib_notifier(&init_net, &nb), -ENOENT);
}

TEST_F(FibRules4, hardware_flags_land_on_the_matching_alias_only)
{
    ASSERT_EQ(add_route(RT_TABLE_MAIN, ip4(10, 7, 0, 0), 16, RTN_UNICAST, d1->ifindex), 0);
    fib_table *tb = fib_table_by_id(&init_net, RT_TABLE_MAIN);
    fib_trie_node *tp;
    // The trie is keyed in host byte order, so the address is converted first. The parent node
    // comes back in tp and isn't needed here.
    fib_trie_node *l = fib_trie_leaf_find(tb->tb_trie, be32_to_cpu(ip4(10, 7, 0, 0)), &tp);
    ASSERT_NE(l, nullptr);
    // The test added one route for this prefix, so the first alias of the leaf is the one wanted.
    ip_fib_alias *fa = list_first_entry(&l->leaf, ip_fib_alias, fa_list);
    // Names the alias by route info, table, prefix, TOS and type; the offload and trap bits are
    // what gets stored in it.
    fib_route_info fri{};
    fri.fi = fa->fa_info;
    fri.tb_id = RT_TABLE_MAIN;
    fri.dst = ip4(10, 7, 0, 0);
    fri.dst_len = 16;
    fri.type = RTN_UNICAST;
    fri.offload = 1;
    fri.trap = 1;
    // Near misses: another length, TOS, type or table.
    for (int miss = 0; miss < 4; miss++) {
        // Each round starts from a fresh copy and changes a single field, so every field has to
        // take part in the match by itself.
        fib_route_info m = fri;
        if (miss == 0)
            m.dst_len = 15;
        if (miss == 1)
            m.tos = 4;
        if (miss == 2)
            m.type = RTN_LOCAL;
        if (miss == 3)
            m.tb_id = 77;
        fib_alias_hw_flags_set(&init_net, &m);
        EXPECT_EQ(fa->offload, 0) << miss;
        EXPECT_EQ(fa->trap, 0) << miss;
    }
    fib_alias_hw_flags_set(&init_net, &fri);
    EXPECT_EQ(fa->offload, 1);
    EXPECT_EQ(fa->trap, 1);
    // The bits are stored as given, not added to the old ones, so a 0 clears the trap while
    // offload stays at 1.
    fri.trap = 0;
    fib_alias_hw_flags_set(&init_net, &fri);
    EXPECT_EQ(fa->offload, 1);
    EXPECT_EQ(fa->trap, 0);
}

TEST(FibRouteQuery, only_protocols_the_lookup_understands_are_taken)
{
    struct {
        u8 proto;
        u8 family;
        int err;
    } const cases[] = {
        {6, AF_INET, 0},   {17, AF_INET, 0},          {1, AF_INET, 0},           {58, AF_INET6, 0},
        {6, AF_INET6, 0},  {1, AF_INET6, -EOPNOTSUPP}, {58, AF_INET, -EOPNOTSUPP}, {47, AF_INET, -EOPNOTSUPP},
        {0, AF_INET, -EOPNOTSUPP},
    };
    for (const auto &c : cases) {
        // A hand-built attribute in little-endian order: length 5, which is 4 bytes of header and
        // 1 of payload, then the type, then the protocol. The alignment is what the attribute
        // header needs.
        alignas(4) u8 buf[8] = {5, 0, 27, 0, c.proto};
        netlink_ack_info ack;
        // A value that no case uses, so the check below can tell that the parser really wrote to
        // it.
        u8 out = 0xEE;
        EXPECT_EQ(rtm_getroute_parse_ip_proto(reinterpret_cast<const netlink_attribute *>(buf), &out, c.family, &ack),
                  c.err)
            << (int)c.proto << " " << (int)c.family;
        // The protocol is stored even when it is refused, so a caller must go by the return value
        // and not by out.
        EXPECT_EQ(out, c.proto);
        if (c.err) {
            EXPECT_STREQ(ack.msg, "Unsupported ip proto");
        }
    }
}

} // namespace

namespace {

// A route command whose route the attribute checks refuse answers the
// refusal: the checks have somewhere to write their text.
TEST_F(FibRules4, a_route_command_refused_by_the_attribute_checks_answers_its_error)
{
    rtentry_legacy rt{};
    rt.rt_dst.sin_family = AF_INET;
    rt.rt_dst.sin_addr.s_addr = ip4(10, 50, 0, 0);
    rt.rt_genmask.sin_family = AF_INET;
    rt.rt_genmask.sin_addr.s_addr = ip4(255, 255, 0, 0);
    rt.rt_gateway.sin_family = AF_INET;
    rt.rt_gateway.sin_addr.s_addr = ip4(172, 31, 0, 1); // reachable through nothing
    rt.rt_flags = 0x0001 | 0x0002;
    // Only the sign is checked, since the test is about a refusal coming back at all and not about
    // which one.
    EXPECT_LT(ipv4_route_ioctl(&init_net, 0x890B, &rt), 0);
    fib_result res{};
    // The address lies inside the refused prefix and no other route covers it, so a route left
    // behind would be found here.
    EXPECT_EQ(lookup(ip4(10, 50, 1, 1), &res), -ENETUNREACH) << "nothing was added";
}

} // namespace
