// Policy rules over a test-only rule family whose action records the rule
// it was asked for.
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam_rtnl.h"
#include "net_start.h"
#include "fib_start.h"
#include <net/fib_rules.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>

// Drives the policy-rule core with real netlink requests against a made-up family, so that no
// address family's own behaviour gets in the way. The fixture registers t_family for each test,
// request() builds a message and passes it to the add or delete handler under the configuration
// lock, and lookup() walks the resulting list. Tests then read the list in ops, the priorities
// that t_action recorded in acted, and the notifications captured in seam_rtnl_log.
void seam_rcu_quiescent();

namespace {

constexpr int FAM = 99;
// Priorities of the rules whose action ran, in order; SetUp empties it, and tests clear it again
// between lookups.
std::vector<u32> acted;
int t_action(policy_rule *rule, flowi_common *, int, rule_lookup_arg *)
{
    // Returning 0 ends the lookup with this rule, so one successful lookup adds exactly one entry.
    acted.push_back(rule->pref);
    return 0;
}
// Accepts every flow, which leaves the choice to the core's own selectors: mark, interface and
// inversion.
int t_match(policy_rule *, flowi_common *, int) { return 1; }
int t_configure(policy_rule *, skbuff *, fib_rule_hdr *, const netlink_attribute **, netlink_ack_info *) { return 0; }
// Always agrees, so which rule a delete request hits is decided by the attributes the core
// compares itself.
int t_compare(policy_rule *, fib_rule_hdr *, const netlink_attribute **) { return 1; }
int t_fill(policy_rule *, skbuff *, fib_rule_hdr *) { return 0; }

constinit nla_policy t_policy[FRA_MAX + 1] = {};

// Only a template: registration hands back the operations that hold the live list and counters, so
// tests look at ops and never at this object.
const rule_family_ops t_family = {
    .family = FAM,
    .list = {},
    .rule_size = sizeof(policy_rule),
    .addr_size = 4,
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = t_action,
    .suppress = nullptr,
    .match = t_match,
    .configure = t_configure,
    .del = nullptr,
    .compare = t_compare,
    .fill = t_fill,
    .nlmsg_payload = nullptr,
    .flush_cache = nullptr,
    .nlgroup = 8,
    .policy = t_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

struct attr {
    int type;
    u32 value;
};

class FibRules : public ::testing::Test {
protected:
    sock ksk{};
    rule_family_ops *ops = nullptr;
    netlink_ack_info ack{};

    void SetUp() override
    {
        net_host_start();
        // The fixture object is new for each test, but the policy table and the start of the rules
        // core must be set up once per process, hence the static flag.
        static bool started;
        if (!started) {
            started = true;
            // Every attribute starts as a 32-bit number, and the lines below override the ones
            // with another form. The loop starts at 1 and leaves entry 0 untouched.
            for (int i = 1; i <= FRA_MAX; i++)
                t_policy[i].type = NLA_TYPE_U32;
            t_policy[FRA_IIFNAME].type = NLA_TYPE_STRING;
            t_policy[FRA_OIFNAME].type = NLA_TYPE_STRING;
            t_policy[FRA_TUN_ID].type = NLA_TYPE_U64;
            t_policy[FRA_L3MDEV].type = NLA_TYPE_U8;
            t_policy[FRA_PROTOCOL].type = NLA_TYPE_U8;
            t_policy[FRA_IP_PROTO].type = NLA_TYPE_U8;
            t_policy[FRA_UID_RANGE].type = NLA_TYPE_BINARY;
            t_policy[FRA_SPORT_RANGE].type = NLA_TYPE_BINARY;
            t_policy[FRA_DPORT_RANGE].type = NLA_TYPE_BINARY;
            t_policy[FRA_SRC].type = NLA_TYPE_BINARY;
            t_policy[FRA_DST].type = NLA_TYPE_BINARY;
            fib_host_start_rules();
        }
        ksk.sk_net = &init_net;
        ops = fib_rules_register(&t_family, &init_net);
        ASSERT_FALSE(IS_ERR(ops));
        acted.clear();
        // Restarting the count makes seam_rtnl_log[0] the first notification of the current test.
        seam_rtnl_sent_count = 0;
    }
    void TearDown() override
    {
        fib_rules_unregister(ops);
        // Memory released through RCU is freed only after a quiescent state; several rounds also
        // cover callbacks that queue further ones.
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
    }

    // Builds one rule message and runs fn on it while holding the configuration lock. The attrs
    // are all written as 32-bit values, so an attribute of another size can't go through them; the
    // interface name has its own parameter for that reason.
    int request(int (*fn)(skbuff *, nlmsg_header *, netlink_ack_info *), int type, u8 action,
                std::initializer_list<attr> attrs, u16 flags = NLM_F_REQUEST, const char *iif = nullptr)
    {
        skbuff *skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &ksk;
        nlmsg_header *h = nlmsg_put(skb, 77, 3, type, sizeof(fib_rule_hdr), flags);
        auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(h));
        *frh = {};
        frh->family = FAM;
        frh->action = action;
        for (const attr &a : attrs)
            EXPECT_EQ(nla_put_u32(skb, a.type, a.value), 0);
        if (iif) {
            // The length counts the terminating zero, so the name arrives as a complete C string.
            EXPECT_EQ(nla_put(skb, FRA_IIFNAME, (int)strlen(iif) + 1, iif), 0);
        }
        nlmsg_end(skb, h);
        ack = {};
        rtnl_lock();
        const int err = fn(skb, h, &ack);
        rtnl_unlock();
        kfree_skb(skb);
        return err;
    }
    int add(u8 action, std::initializer_list<attr> attrs, const char *iif = nullptr)
    {
        return request(fib_nl_newrule, RTM_NEWRULE, action, attrs, NLM_F_REQUEST, iif);
    }
    std::vector<u32> prefs()
    {
        std::vector<u32> v;
        policy_rule *r;
        list_for_each_entry(r, &ops->rules_list, list) v.push_back(r->pref);
        return v;
    }
    // Finds the nth rule of a priority, counting from 0, or null. The decrement sits behind the
    // priority check, so other rules don't count: at(50, 1) on 10, 50, 50 passes the first 50 with
    // nth going from 1 to 0 and returns the second.
    policy_rule *at(u32 pref, int nth = 0)
    {
        policy_rule *r;
        list_for_each_entry(r, &ops->rules_list, list)
        {
            if (r->pref == pref && nth-- == 0)
                return r;
        }
        return nullptr;
    }
    int lookup()
    {
        flowi_common fl{};
        rule_lookup_arg arg{};
        // Without a reference taken on the result, there is nothing to release afterwards.
        arg.flags = FIB_LOOKUP_NOREF;
        return fib_rules_lookup(ops, &fl, 0, &arg);
    }
};

TEST_F(FibRules, unnamed_priority_goes_just_before_the_second_rule)
{
    ASSERT_EQ(fib_default_rule_add(ops, 0, 255, 0), 0);
    ASSERT_EQ(fib_default_rule_add(ops, 32766, 254, 0), 0);
    ASSERT_EQ(fib_default_rule_add(ops, 32767, 253, 0), 0);
    // No priority is given, so the core takes that of the second rule less one: 32766 - 1 = 32765.
    // The new rule lands after rule 0 and ahead of the other defaults.
    ASSERT_EQ(add(FR_ACT_TO_TBL, {{FRA_TABLE, 10}}), 0);
    EXPECT_EQ(prefs(), (std::vector<u32>{0, 32765, 32766, 32767}));
    EXPECT_EQ(at(32765)->table, 10u);
    // Only the rule added by request moved the sequence; the three defaults added directly did
    // not.
    EXPECT_EQ(ops->fib_rules_seq, 1u);
    EXPECT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].group, 8u);
}

TEST_F(FibRules, equal_priorities_are_tried_in_insertion_order)
{
    ASSERT_EQ(add(FR_ACT_TO_TBL, {{FRA_PRIORITY, 50}, {FRA_TABLE, 1}}), 0);
    ASSERT_EQ(add(FR_ACT_TO_TBL, {{FRA_PRIORITY, 50}, {FRA_TABLE, 2}}), 0);
    // Added last but with a lower number, so it must move ahead of both rules of priority 50.
    ASSERT_EQ(add(FR_ACT_TO_TBL, {{FRA_PRIORITY, 10}, {FRA_TABLE, 3}}), 0);
    EXPECT_EQ(at(50, 0)->table, 1u);
    EXPECT_EQ(at(50, 1)->table, 2u);
    EXPECT_EQ(prefs(), (std::vector<u32>{10, 50, 50}));
}

TEST_F(FibRules, goto_resolves_when_its_target_arrives_and_moves_on_delete)
{
    ASSERT_EQ(add(FR_ACT_GOTO, {{FRA_PRIORITY, 5}, {FRA_GOTO, 100}}), 0);
    policy_rule *g = at(5);
    EXPECT_EQ(g->ctarget, nullptr);
    EXPECT_EQ(ops->unresolved_rules, 1);
    EXPECT_EQ(lookup(), -ESRCH) << "an unresolved goto is skipped";

    // Reported with the unresolved flag.
    const auto *frh = reinterpret_cast<const fib_rule_hdr *>(seam_rtnl_log[0].bytes + NLMSG_HDRLEN);
    EXPECT_EQ(frh->flags & FIB_RULE_UNRESOLVED, FIB_RULE_UNRESOLVED);

    ASSERT_EQ(add(FR_ACT_TO_TBL, {{FRA_PRIORITY, 100}, {FRA_TABLE, 7}}), 0);
    ASSERT_EQ(add(FR_ACT_TO_TBL, {{FRA_PRIORITY, 100}, {FRA_TABLE, 8}}), 0);
    // Two rules share priority 100, and the goto holds the first of them, the one a walk would
    // reach first.
    EXPECT_EQ(g->ctarget, at(100, 0));
    EXPECT_EQ(ops->unresolved_rules, 0);
    EXPECT_EQ(lookup(), 0);
    // The goto itself runs no action; only its target does, so 5 doesn't appear.
    EXPECT_EQ(acted, (std::vector<u32>{100}));

    // Deleting the target moves the goto to the next rule of the priority.
    ASSERT_EQ(request(fib_nl_delrule, RTM_DELRULE, 0, {{FRA_PRIORITY, 100}, {FRA_TABLE, 7}}), 0);
    // The rule for table 8 is now the first of its priority, so the same expression names a
    // different rule than before.
    EXPECT_EQ(g->ctarget, at(100, 0));
    EXPECT_EQ(g->ctarget->table, 8u);
    ASSERT_EQ(request(fib_nl_delrule, RTM_DELRULE, 0, {{FRA_PRIORITY, 100}}), 0);
    // With no rule of priority 100 left, the goto is unresolved again and is counted as such, just
    // as before its target arrived.
    EXPECT_EQ(g->ctarget, nullptr);
    EXPECT_EQ(ops->unresolved_rules, 1);
}

struct bad_case {
    u8 action;
    std::vector<attr> attrs;
    const char *msg;
};

TEST_F(FibRules, refused_requests_say_why_and_leave_the_list_alone)
{
    ASSERT_EQ(add(FR_ACT_TO_TBL, {{FRA_PRIORITY, 20}}), 0);
    // A goto must lead to a strictly higher priority: from 30, both 30 and 10 are refused. That
    // keeps a walk moving forward, so it can't loop.
    const bad_case cases[] = {
        {FR_ACT_GOTO, {{FRA_PRIORITY, 30}, {FRA_GOTO, 30}}, "Backward goto not supported"},
        {FR_ACT_GOTO, {{FRA_PRIORITY, 30}, {FRA_GOTO, 10}}, "Backward goto not supported"},
        {FR_ACT_TO_TBL, {{FRA_PRIORITY, 30}, {FRA_GOTO, 40}}, "Unexpected goto"},
        {FR_ACT_GOTO, {{FRA_PRIORITY, 30}}, "Missing goto target for action goto"},
    };
    for (const bad_case &c : cases) {
        skbuff *skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &ksk;
        nlmsg_header *h = nlmsg_put(skb, 77, 3, RTM_NEWRULE, sizeof(fib_rule_hdr), NLM_F_REQUEST);
        auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(h));
        *frh = {};
        frh->family = FAM;
        frh->action = c.action;
        for (const attr &a : c.attrs)
            EXPECT_EQ(nla_put_u32(skb, a.type, a.value), 0);
        nlmsg_end(skb, h);
        ack = {};
        rtnl_lock();
        EXPECT_EQ(fib_nl_newrule(skb, h, &ack), -EINVAL) << c.msg;
        rtnl_unlock();
        EXPECT_STREQ(ack.msg, c.msg);
        kfree_skb(skb);
    }
    EXPECT_EQ(prefs(), (std::vector<u32>{20}));
    // The count stays at the one accepted rule; refused requests must not move it.
    EXPECT_EQ(ops->fib_rules_seq, 1u);
}

TEST_F(FibRules, permanent_rules_cannot_be_deleted_and_misses_are_enoent)
{
    ASSERT_EQ(fib_default_rule_add(ops, 0, 255, FIB_RULE_PERMANENT), 0);
    // The rule is found but protected, which gives a different error from the miss on priority 9
    // below.
    EXPECT_EQ(request(fib_nl_delrule, RTM_DELRULE, 0, {{FRA_PRIORITY, 0}}), -EPERM);
    EXPECT_EQ(request(fib_nl_delrule, RTM_DELRULE, 0, {{FRA_PRIORITY, 9}}), -ENOENT);
    EXPECT_EQ(prefs(), (std::vector<u32>{0}));
}

TEST_F(FibRules, unknown_family_and_short_messages_are_refused)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb->sk = &ksk;
    // The payload of 8 bytes is shorter than fib_rule_hdr, so the handler has to refuse before it
    // reads any field.
    nlmsg_header *h = nlmsg_put(skb, 77, 3, RTM_NEWRULE, 8, NLM_F_REQUEST);
    rtnl_lock();
    EXPECT_EQ(fib_nl_newrule(skb, h, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid msg length");
    rtnl_unlock();
    kfree_skb(skb);
    skb = alloc_skb(128, GFP_KERNEL);
    skb->sk = &ksk;
    h = nlmsg_put(skb, 77, 3, RTM_NEWRULE, sizeof(fib_rule_hdr), NLM_F_REQUEST);
    memset(nlmsg_data(h), 0, sizeof(fib_rule_hdr));
    // No operations are registered for this number, so the lookup of the family fails although the
    // message is well formed.
    static_cast<fib_rule_hdr *>(nlmsg_data(h))->family = 55;
    ack = {};
    rtnl_lock();
    EXPECT_EQ(fib_nl_newrule(skb, h, &ack), -EAFNOSUPPORT);
    EXPECT_STREQ(ack.msg, "Rule family not supported");
    rtnl_unlock();
    kfree_skb(skb);
}

TEST_F(FibRules, marks_inversion_and_interface_names_select_flows)
{
    // A mark without a mask is compared in all its bits, so 0x1f misses this rule. The next one
    // compares 0x1f & 0xF0 = 0x10 and takes it, while 0x20 & 0xF0 = 0x20 misses both.
    ASSERT_EQ(add(FR_ACT_TO_TBL, {{FRA_PRIORITY, 1}, {FRA_FWMARK, 0x10}}), 0);
    ASSERT_EQ(add(FR_ACT_TO_TBL, {{FRA_PRIORITY, 2}, {FRA_FWMARK, 0x10}, {FRA_FWMASK, 0xF0}}), 0);
    ASSERT_EQ(add(FR_ACT_TO_TBL, {{FRA_PRIORITY, 3}}, "nosuch0"), 0);
    policy_rule *named = at(3);
    // No device has this name, so the rule is kept with the index -1 until one appears.
    EXPECT_EQ(named->iifindex, -1);
    const auto *frh = reinterpret_cast<const fib_rule_hdr *>(seam_rtnl_log[2].bytes + NLMSG_HDRLEN);
    EXPECT_EQ(frh->flags & FIB_RULE_IIF_DETACHED, FIB_RULE_IIF_DETACHED);

    struct {
        u32 mark;
        u32 first;
    } flows[] = {{0x10, 1}, {0x1f, 2}, {0x20, 0}};
    for (const auto &f : flows) {
        acted.clear();
        flowi_common fl{};
        fl.flowic_mark = f.mark;
        fl.flowic_iif = 5;
        rule_lookup_arg arg{};
        arg.flags = FIB_LOOKUP_NOREF;
        const int r = fib_rules_lookup(ops, &fl, 0, &arg);
        if (f.first) {
            EXPECT_EQ(r, 0);
            ASSERT_EQ(acted.size(), 1u);
            EXPECT_EQ(acted[0], f.first) << f.mark;
        } else {
            EXPECT_EQ(r, -ESRCH) << "a detached interface matches nothing";
        }
    }
    // The flag is set directly on the listed rule. The flow's interface 0 differs from -1, so the
    // plain match fails and inversion turns that into a hit.
    named->flags |= FIB_RULE_INVERT;
    acted.clear();
    flowi_common fl{};
    // This mark misses rules 1 and 2, so the walk has to reach the named rule.
    fl.flowic_mark = 0x20;
    rule_lookup_arg arg{};
    arg.flags = FIB_LOOKUP_NOREF;
    EXPECT_EQ(fib_rules_lookup(ops, &fl, 0, &arg), 0) << "inverted: every flow not from that interface";
    EXPECT_EQ(arg.rule, named);
}

} // namespace
