// The action core over a scripted test kind: execution with jumps, repeats
// and goto chain, control-value validation, index reservation, release
// forms, table teardown and the kinds registry.
#include <algorithm>
#include <string>
#include "qdisc_test.h"
#include "seam/seam.h"
#include <net/act_api.h>
#include <morvu/net_utils.h>

namespace {

// Each action answers from its script, one value per call, the last value
// repeating.
struct script_priv {
    // Room for four answers. The action() helper appends without a bounds check, so a longer
    // script would run over n.
    int answers[4];
    int n;
    int calls;
};

int script_act(skbuff *, const tcf_action *a, tcf_classify_result *)
{
    auto *p = tcf_action_priv<script_priv>(const_cast<tcf_action *>(a));
    // With two answers the calls read entries 0, 1, 1, 1 and so on. A script needs at least one
    // answer, as n = 0 would give index -1.
    const int i = p->calls < p->n ? p->calls : p->n - 1;
    p->calls++;
    return p->answers[i];
}
int script_dump(skbuff *, tcf_action *, int, int) { return 1; }
int script_lookup(net_namespace *, tcf_action **, u32) { return 0; }
int script_init(net_namespace *, const netlink_attribute *, const netlink_attribute *, tcf_action **, bool, bool,
                bool, tcf_classifier *, u32, netlink_ack_info *)
{
    return 0;
}
int script_walk(net_namespace *, skbuff *, netlink_dump_context *, int, const tcf_action_kind_ops *,
                netlink_ack_info *)
{
    return 0;
}

// The size covers the generic action and the script behind it, which is where tcf_action_priv
// finds the script. The name is copied unchecked and must fit the kind field.
tcf_action_kind_ops make_kind(const char *name, u32 id)
{
    tcf_action_kind_ops k;
    strcpy(k.kind, name);
    k.id = id;
    k.size = sizeof(tcf_action) + sizeof(script_priv);
    k.act = script_act;
    k.dump = script_dump;
    k.lookup = script_lookup;
    k.init = script_init;
    k.walk = script_walk;
    return k;
}

// Never registered: the fixture hands it straight to the table functions, so only the registry
// test touches the list of kinds.
tcf_action_kind_ops script_kind = make_kind("kscript", 900);

struct act_api_test : qdisc_env {
    tcf_action_net tn{};
    // Actions whose creation reference the fixture still has to drop. A test that releases one
    // itself must take it out of here, or TearDown releases it twice.
    std::vector<tcf_action *> mine;

    void SetUp() override
    {
        qdisc_env::SetUp();
        ASSERT_EQ(tcf_idrinfo_init(&tn, &script_kind, &init_net), 0);
        // Messages are rate limited across the whole process. Without a fresh window, warnings
        // from earlier tests could suppress the ones that count_in_log looks for.
        net_ratelimit_state.begin = 0;
        net_ratelimit_state.printed = 0;
        net_ratelimit_state.missed = 0;
        seam_log_clear();
    }
    void TearDown() override
    {
        // Releasing comes before the table's destruction, while the table that each action points
        // to still exists.
        for (tcf_action *a : mine)
            (void)tcf_idr_release(a, false);
        tcf_idrinfo_destroy(&script_kind, tn.idrinfo);
        qdisc_env::TearDown();
    }

    // A committed action answering the script.
    tcf_action *action(std::initializer_list<int> answers, u32 index = 0, int bind = 0)
    {
        // Index 0 asks for the smallest free one and idx receives the choice. That index stays a
        // placeholder until tcf_idr_insert_many puts the finished action in its place.
        u32 idx = index;
        tcf_action *a = nullptr;
        EXPECT_EQ(tcf_idr_check_alloc(&tn, &idx, &a, bind), 0);
        EXPECT_EQ(tcf_idr_create_from_flags(&tn, idx, nullptr, &a, &script_kind, bind, 0), 0);
        auto *p = tcf_action_priv<script_priv>(a);
        // Counts up from n, so it relies on the private area of a new action being zeroed.
        for (int v : answers)
            p->answers[p->n++] = v;
        // The remaining entries are null and mark the end of the list.
        tcf_action *one[TCA_ACT_MAX_PRIO + 1] = {a};
        tcf_idr_insert_many(one);
        // A bound action has to be released with the bind flag set, which TearDown does not do, so
        // the test that asked for it releases it.
        if (!bind)
            mine.push_back(a);
        return a;
    }
    static int calls(tcf_action *a) { return tcf_action_priv<script_priv>(a)->calls; }
    static int exec(std::vector<tcf_action *> v, tcf_classify_result *res = nullptr, skbuff *skb = nullptr)
    {
        tcf_classify_result r{};
        // Shared by all calls without a packet of their own, so a test that sets packet fields
        // passes its own skb.
        static skbuff plain;
        return tcf_action_exec(skb ? skb : &plain, v.data(), (int)v.size(), res ? res : &r);
    }
    static int count_in_log(const char *what)
    {
        int n = 0;
        // Moves on one character after a match, so a repeated message is counted each time it
        // appears.
        for (const char *p = seam_log(); (p = strstr(p, what)); p++)
            n++;
        return n;
    }
};

constexpr int JUMP = TC_ACT_JUMP;
constexpr int GOTO = TC_ACT_GOTO_CHAIN;

TEST_F(act_api_test, execution_follows_pipes_and_jumps)
{
    // An empty list is no verdict against the packet.
    EXPECT_EQ(exec({}), TC_ACT_OK);
    EXPECT_EQ(exec({action({TC_ACT_PIPE}), action({TC_ACT_PIPE}), action({TC_ACT_PIPE})}), TC_ACT_PIPE);
    EXPECT_EQ(exec({action({TC_ACT_PIPE}), action({TC_ACT_SHOT}), action({TC_ACT_OK})}), TC_ACT_SHOT);
    EXPECT_EQ(exec({action({JUMP + 0}), action({TC_ACT_SHOT})}), TC_ACT_OK) << "jump 0";
    EXPECT_EQ(exec({action({JUMP + 3}), action({TC_ACT_SHOT})}), TC_ACT_OK) << "beyond the count";

    // Jump 1 from the third action runs the second again, not the fourth.
    tcf_action *a0 = action({TC_ACT_PIPE}), *a1 = action({TC_ACT_PIPE, TC_ACT_STOLEN}), *a2 = action({JUMP + 1}),
               *a3 = action({TC_ACT_SHOT});
    // The order run is a0, a1, a2, a1: the jump count is taken from the start of the list and
    // skips one action, and the second answer of a1 ends the run.
    EXPECT_EQ(exec({a0, a1, a2, a3}), TC_ACT_STOLEN);
    EXPECT_EQ(calls(a0), 1);
    EXPECT_EQ(calls(a1), 2);
    EXPECT_EQ(calls(a2), 1);
    EXPECT_EQ(calls(a3), 0);

    // A jump loop ends with ok after 32 jumps.
    tcf_action *b0 = action({TC_ACT_PIPE}), *b1 = action({JUMP + 1});
    EXPECT_EQ(exec({b0, b1}), TC_ACT_OK);
    EXPECT_EQ(calls(b0), 1);
    // Each jump skips b0 and lands on b1 itself, so b1 runs once per jump until the limit while b0
    // runs only on the first pass.
    EXPECT_EQ(calls(b1), 32);
}

TEST_F(act_api_test, skip_classification_mark_passes_the_packet_once)
{
    tcf_action *a = action({TC_ACT_SHOT});
    skbuff skb{};
    // The mark makes the first run return ok before any action is called, hence the 0 calls; the
    // second run with the same packet behaves normally.
    skb.tc_skip_classify = 1;
    EXPECT_EQ(exec({a}, nullptr, &skb), TC_ACT_OK);
    EXPECT_EQ(calls(a), 0);
    EXPECT_EQ(skb.tc_skip_classify, 0) << "the mark is used up";
    EXPECT_EQ(exec({a}, nullptr, &skb), TC_ACT_SHOT);
    EXPECT_EQ(calls(a), 1);
}

TEST_F(act_api_test, repeat_storm_warns_once_and_missing_goto_chain_drops)
{
    tcf_action *r = action({TC_ACT_REPEAT});
    EXPECT_EQ(exec({r, action({TC_ACT_SHOT})}), TC_ACT_OK);
    // The limit ends the whole run with ok, so the drop that follows in the list is never reached.
    EXPECT_EQ(calls(r), 32);
    EXPECT_EQ(count_in_log("TC_ACT_REPEAT abuse ?"), 1);
    tcf_action *twice = action({TC_ACT_REPEAT, TC_ACT_REPEAT, TC_ACT_SHOT});
    EXPECT_EQ(exec({twice}), TC_ACT_SHOT) << "a few repeats then a verdict";
    EXPECT_EQ(calls(twice), 3);
    tcf_action *p0 = action({TC_ACT_PIPE}), *later = action({TC_ACT_REPEAT, TC_ACT_PIPE}), *p2 = action({TC_ACT_STOLEN});
    EXPECT_EQ(exec({p0, later, p2}), TC_ACT_STOLEN) << "a repeat after a pipe, then the rest";
    EXPECT_EQ(calls(p0), 1);
    // Only the repeating action runs again; the pipe before it is not started over.
    EXPECT_EQ(calls(later), 2);
    EXPECT_EQ(calls(p2), 1);

    // The goto value is written straight into the script without tcf_action_set_ctrlact, so the
    // action has no chain to go to.
    tcf_action *g = action({GOTO + 3});
    EXPECT_EQ(exec({g}), TC_ACT_SHOT);
    EXPECT_EQ(count_in_log("can't go to NULL chain!"), 1);
}

TEST_F(act_api_test, control_values_are_validated_and_goto_takes_its_chain)
{
    netlink_ack_info ack;
    // 8 is accepted here and 9 refused below, which pins the upper edge of the plain verdicts. The
    // jump shows that a count in the low bits does not disturb the check.
    for (int ok : {0, 8, JUMP + 5, (int)0x80000000u, -1}) {
        ack = {};
        EXPECT_EQ(tcf_action_check_ctrlact(ok, nullptr, nullptr, &ack), 0) << std::hex << ok;
    }
    for (int bad : {9, (int)0x30000000u, (int)0x70000000u}) {
        ack = {};
        EXPECT_EQ(tcf_action_check_ctrlact(bad, nullptr, nullptr, &ack), -EINVAL) << std::hex << bad;
        EXPECT_STREQ(ack.msg, "invalid control action");
    }
    ack = {};
    // A goto needs a classifier to reach the block that holds the target chain, and none is
    // passed.
    EXPECT_EQ(tcf_action_check_ctrlact(GOTO + 1, nullptr, nullptr, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "can't goto NULL proto/chain");

    // A goto into an empty chain of a real block.
    net_device *dev = make_dev();
    dev_qdisc_init_noop(dev);
    Qdisc *q = make(dev, &pfifo_qdisc_ops);
    tcf_block *block = nullptr;
    tcf_classifier *head = nullptr;
    rtnl_lock();
    ASSERT_EQ(tcf_block_get(&block, &head, q, nullptr), 0);
    tcf_chain *chain0 = tcf_chain_get(block, 0, true);
    rtnl_unlock();
    // Only the chain is filled in: the block for the lookup is reached through it.
    tcf_classifier tp{};
    tp.chain = chain0;
    tcf_chain *newchain = nullptr;
    // All 28 low bits are set, so this is the largest chain index a goto can carry.
    ASSERT_EQ(tcf_action_check_ctrlact(GOTO + 0x0FFFFFFF, &tp, &newchain, &ack), 0);
    ASSERT_NE(newchain, nullptr);
    EXPECT_EQ(newchain->index, 0x0FFFFFFFu);
    // The check created the chain and took an action reference on it, which the caller has to hand
    // to an action or put.
    EXPECT_EQ(newchain->action_refcnt, 1u);
    tcf_action *g = action({GOTO + 0x0FFFFFFF});
    // Returns the chain the action had before, here none, and the reference on newchain now
    // belongs to g.
    EXPECT_EQ(tcf_action_set_ctrlact(g, GOTO + 0x0FFFFFFF, newchain), nullptr);
    EXPECT_EQ(g->tcfa_action, GOTO + 0x0FFFFFFF);
    tcf_classify_result res{};
    // Preset to a real classifier so that the null afterwards proves the goto wrote the field.
    res.goto_tp = &tp;
    EXPECT_EQ(exec({g}, &res), GOTO + 0x0FFFFFFF);
    EXPECT_EQ(res.goto_tp, nullptr) << "the chain is empty";
    rtnl_lock();
    // The action's release puts its chain.
    mine.erase(std::find(mine.begin(), mine.end(), g));
    // The result 1 says the last reference went. This has to happen before the chain and the block
    // are put, since g still holds a chain of that block.
    EXPECT_EQ(tcf_idr_release(g, false), 1);
    tcf_chain_put(chain0);
    tcf_block_put(block);
    rtnl_unlock();
}

TEST_F(act_api_test, indexes_are_reserved_from_one_and_busy_while_created)
{
    tcf_action *a1 = action({TC_ACT_OK});
    EXPECT_EQ(a1->tcfa_index, 1u);
    tcf_action *a3 = action({TC_ACT_OK}, 3);
    EXPECT_EQ(a3->tcfa_index, 3u);
    u32 idx = 0;
    tcf_action *a = nullptr;
    ASSERT_EQ(tcf_idr_check_alloc(&tn, &idx, &a, 0), 0);
    // Indexes 1 and 3 are taken, so the search fills the gap instead of going on to 4.
    EXPECT_EQ(idx, 2u) << "the smallest free index";
    EXPECT_EQ(a, nullptr);
    u32 again = 2;
    EXPECT_EQ(tcf_idr_check_alloc(&tn, &again, &a, 0), -EAGAIN) << "under creation";
    tcf_action *found = nullptr;
    EXPECT_FALSE(tcf_idr_search(&tn, &found, 2)) << "a placeholder is not an action";
    // A reservation that never becomes an action must be cleaned up, or its index would answer
    // -EAGAIN from then on.
    tcf_idr_cleanup(&tn, 2);
    idx = 0;
    ASSERT_EQ(tcf_idr_check_alloc(&tn, &idx, &a, 0), 0);
    EXPECT_EQ(idx, 2u) << "given back by the clean-up";
    tcf_idr_cleanup(&tn, 2);

    // An existing index is handed out with a reference and, binding, a bind.
    u32 one = 1;
    // The result 1 means found and 0 means reserved, so a caller can tell whether it still has to
    // create the action.
    ASSERT_EQ(tcf_idr_check_alloc(&tn, &one, &a, 1), 1);
    EXPECT_EQ(a, a1);
    EXPECT_EQ(refcount_read(&a1->tcfa_refcnt), 2u);
    EXPECT_EQ(atomic_read(&a1->tcfa_bindcnt), 1);
    // With the bind flag one call gives back both the reference and the bind. It returns 0 because
    // the creation reference remains.
    EXPECT_EQ(tcf_idr_release(a1, true), 0);
    EXPECT_EQ(atomic_read(&a1->tcfa_bindcnt), 0);
    ASSERT_TRUE(tcf_idr_search(&tn, &found, 3));
    EXPECT_EQ(found, a3);
    // A successful search takes a reference, which has to be released even when only the pointer
    // was wanted.
    EXPECT_EQ(tcf_idr_release(found, false), 0);
}

TEST_F(act_api_test, strict_release_stops_at_a_bound_action_and_teardown_keeps_the_table)
{
    tcf_action *bound = action({TC_ACT_OK}, 0, 1);
    tcf_action *free_one = action({TC_ACT_OK});
    // This test releases both actions itself, so TearDown must not do it again.
    mine.clear();
    tcf_action *list[TCA_ACT_MAX_PRIO] = {bound, free_one};
    // The entry is cleared although the action survives: the refusal concerns the action, not the
    // slot in the list.
    EXPECT_EQ(tcf_action_destroy(list, 0), -EPERM);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[1], free_one) << "nothing after the bound action is touched";
    tcf_action *found = nullptr;
    ASSERT_TRUE(tcf_idr_search(&tn, &found, bound->tcfa_index));
    EXPECT_EQ(tcf_idr_release(found, false), 0);

    // A teardown meeting the bound action leaves the table whole.
    tcf_idrinfo *t = tn.idrinfo;
    // The bound action has index 1 and is met first, so free_one at index 2 also survives and can
    // still be destroyed below.
    tcf_idrinfo_destroy(&script_kind, t);
    ASSERT_TRUE(tcf_idr_search(&tn, &found, bound->tcfa_index));
    EXPECT_EQ(tcf_idr_release(found, false), 0);

    // The filter lets go; then the table goes with everything in it.
    EXPECT_EQ(tcf_idr_release(bound, true), 1);
    tcf_action *plain[TCA_ACT_MAX_PRIO] = {free_one};
    EXPECT_EQ(tcf_action_destroy(plain, 0), 1);
}

TEST_F(act_api_test, registry_refuses_incomplete_and_duplicate_kinds)
{
    static pernet_ops net_ops = {};
    tcf_action_kind_ops k = make_kind("kreg", 901);
    tcf_action_kind_ops incomplete = make_kind("kbad", 902);
    // One missing operation is enough for the refusal.
    incomplete.walk = nullptr;
    EXPECT_EQ(tcf_register_action(&incomplete, &net_ops), -EINVAL);
    ASSERT_EQ(tcf_register_action(&k, &net_ops), 0);
    // The first operations are already linked in while kreg is registered, so the refused kinds
    // bring a set of their own.
    static pernet_ops net_ops2 = {};
    tcf_action_kind_ops same_id = make_kind("kother", 901);
    tcf_action_kind_ops same_name = make_kind("kreg", 903);
    EXPECT_EQ(tcf_register_action(&same_id, &net_ops2), -EEXIST);
    // Id and name must each be unique: same_id clashes only by 901, same_name only by "kreg".
    EXPECT_EQ(tcf_register_action(&same_name, &net_ops2), -EEXIST);
    EXPECT_EQ(tc_lookup_action_n("kreg"), &k);
    EXPECT_EQ(tc_lookup_action_n("kother"), nullptr);
    EXPECT_EQ(tc_lookup_action(nullptr), nullptr);
    EXPECT_EQ(tcf_unregister_action(&k, &net_ops), 0);
    // The first call took the kind off the list, so a repeat finds nothing and reports it without
    // touching the list.
    EXPECT_EQ(tcf_unregister_action(&k, &net_ops), -ENOENT);
    EXPECT_EQ(tc_lookup_action_n("kreg"), nullptr);
}

TEST_F(act_api_test, statistics_go_to_the_per_cpu_records_when_present)
{
    tcf_action *a = action({TC_ACT_OK});
    ASSERT_NE(a->cpu_bstats, nullptr);
    // The last argument marks hardware traffic, which is added to the total and to the hardware
    // record, so both show 3 packets. The action's own counters stay at 0 when per-CPU ones exist.
    tcf_action_update_stats(a, 1000, 3, 1, true);
    EXPECT_EQ(a->cpu_bstats->bytes, 1000u);
    EXPECT_EQ(a->cpu_bstats->packets, 3u);
    EXPECT_EQ(a->cpu_qstats->drops, 1u);
    EXPECT_EQ(a->cpu_bstats_hw->packets, 3u);
    EXPECT_EQ(a->tcfa_bstats.bytes, 0u);
    u32 idx = 0;
    tcf_action *b = nullptr;
    ASSERT_EQ(tcf_idr_check_alloc(&tn, &idx, &b, 0), 0);
    // The flag leaves the per-CPU pointers null, and updates then go to the counters inside the
    // action.
    ASSERT_EQ(tcf_idr_create_from_flags(&tn, idx, nullptr, &b, &script_kind, 0, TCA_ACT_FLAGS_NO_PERCPU_STATS), 0);
    tcf_action *one[TCA_ACT_MAX_PRIO + 1] = {b};
    tcf_idr_insert_many(one);
    mine.push_back(b);
    EXPECT_EQ(b->cpu_bstats, nullptr);
    tcf_action_update_stats(b, 10, 1, 0, false);
    // Software traffic raises the total only, so the hardware record stays at 0.
    EXPECT_EQ(b->tcfa_bstats.bytes, 10u);
    EXPECT_EQ(b->tcfa_bstats_hw.bytes, 0u);
}

} // namespace
