// Offload vocabulary and translation: rule allocation, driver block
// callbacks and their simple set-up, the indirect driver registry with its
// replay to late drivers, and a filter's actions turned into flow actions.
#include <vector>
#include "qdisc_test.h"
#include "seam/seam.h"
#include <net/flow_offload.h>
#include <net/pkt_cls.h>
#include <net/cls_exts.h>
#include <net/tc_act_params.h>
#include <morvu/netdevice.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

TEST(flow_offload, rule_allocation_sizes_the_action_list_and_refuses_an_overflowing_count)
{
    flow_rule *r = flow_rule_alloc(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action.num_entries, 0u);
    kfree(r);

    r = flow_rule_alloc(3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action.num_entries, 3u);
    for (unsigned int i = 0; i < 3; i++) {
        EXPECT_EQ(r->action.entries[i].hw_stats, FLOW_ACTION_HW_STATS_DONT_CARE);
        EXPECT_EQ(r->action.entries[i].cookie, nullptr);
    }
    kfree(r);

    // A count whose byte size wraps 32 bits to a few bytes must not give a
    // short rule.
    const auto n = (unsigned int)((1ull << 32) / sizeof(flow_action_entry) + 1);
    seam_fail_allocations_above(1u << 30);
    r = flow_rule_alloc(n);
    seam_fail_allocations_above(0);
    EXPECT_EQ(r, nullptr);
}

TEST(flow_offload, match_accessors_find_key_and_mask_at_the_dissector_offset)
{
    flow_dissector_desc d{};
    d.offset[FLOW_DISSECTOR_KEY_PORTS] = 24;
    d.offset[FLOW_DISSECTOR_KEY_CT] = 40;
    u8 key[64], mask[64];
    flow_rule rule{};
    rule.match = {&d, mask, key};
    flow_match_view v;
    flow_rule_match_ports(&rule, &v);
    EXPECT_EQ(v.key, key + 24);
    EXPECT_EQ(v.mask, mask + 24);
    flow_rule_match_ct(&rule, &v);
    EXPECT_EQ(v.key, key + 40);
    flow_rule_match_control(&rule, &v);
    EXPECT_EQ(v.key, key);
}

int cb_answer;
int test_cb(int, void *, void *) { return cb_answer; }

TEST(flow_offload, simple_setup_refuses_egress_when_ingress_only_and_a_second_bind)
{
    LIST_HEAD(driver_list);
    flow_block blk;
    INIT_LIST_HEAD(&blk.cb_list);
    flow_block_offload f{};
    f.block = &blk;
    INIT_LIST_HEAD(&f.cb_list);
    f.binder_type = 2;
    int ident;
    EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, test_cb, &ident, &ident, true), -EOPNOTSUPP);
    EXPECT_TRUE(list_empty(&f.cb_list));

    f.binder_type = 1;
    EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, test_cb, &ident, &ident, true), 0);
    EXPECT_EQ(f.driver_block_list, &driver_list);
    EXPECT_EQ(list_count_nodes(&f.cb_list), 1u);
    EXPECT_TRUE(flow_block_cb_is_busy(test_cb, &ident, &driver_list));
    EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, test_cb, &ident, &ident, true), -EBUSY);
    // What the block does with a bind: the records move to its list.
    list_splice_init(&f.cb_list, &blk.cb_list);
    flow_block_cb *bound = flow_block_cb_lookup(&blk, test_cb, &ident);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(flow_block_cb_priv(bound), &ident);

    f.command = FLOW_BLOCK_UNBIND;
    EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, test_cb, &ident, &ident, false), 0);
    EXPECT_TRUE(list_empty(&blk.cb_list));
    EXPECT_TRUE(list_empty(&driver_list));
    ASSERT_EQ(list_count_nodes(&f.cb_list), 1u);
    EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, test_cb, &ident, &ident, false), -ENOENT);
    flow_block_cb_free(list_first_entry(&f.cb_list, flow_block_cb, list));

    f.command = 7;
    EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, test_cb, &ident, &ident, false), -EOPNOTSUPP);
}

// An indirect driver: binds by adding one record per request; what its
// records' clean-up saw.
struct indr_driver {
    int binds = 0;
    std::vector<void *> cleaned;
    static void release(void *) {}
    static void cleanup(flow_block_cb *cb)
    {
        auto *d = static_cast<indr_driver *>(cb->indr.cb_priv);
        d->cleaned.push_back(cb->indr.data);
        list_del(&cb->list);
        flow_block_cb_free(cb);
    }
    static int bind(net_device *dev, Qdisc *sch, void *priv, int, void *type_data, void *data, flow_indr_cleanup_t)
    {
        auto *d = static_cast<indr_driver *>(priv);
        auto *bo = static_cast<flow_block_offload *>(type_data);
        if (bo->command != FLOW_BLOCK_BIND)
            return 0;
        d->binds++;
        flow_block_cb *cb = flow_indr_block_cb_alloc(test_cb, d, d, release, bo, dev, sch, data, d, cleanup);
        if (IS_ERR(cb))
            return PTR_ERR(cb);
        list_add_tail(&cb->list, &bo->cb_list);
        return 0;
    }
};

TEST(flow_offload, indirect_registry_counts_twins_and_replays_bindings_to_late_drivers)
{
    EXPECT_FALSE(flow_indr_dev_exists());
    // A block bound while no indirect driver exists: nobody takes it, but
    // the binding is remembered.
    int block_a;
    LIST_HEAD(block_a_cbs);
    flow_block_offload bo{};
    bo.command = FLOW_BLOCK_BIND;
    bo.binder_type = 1;
    INIT_LIST_HEAD(&bo.cb_list);
    bo.cb_list_head = &block_a_cbs;
    EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, TC_SETUP_BLOCK, &block_a, &bo, indr_driver::cleanup),
              -EOPNOTSUPP);

    indr_driver d;
    ASSERT_EQ(flow_indr_dev_register(indr_driver::bind, &d), 0);
    EXPECT_TRUE(flow_indr_dev_exists());
    EXPECT_EQ(d.binds, 1) << "the late driver heard of the bound block";
    ASSERT_EQ(list_count_nodes(&block_a_cbs), 1u);
    flow_block_cb *rec = list_first_entry(&block_a_cbs, flow_block_cb, list);
    EXPECT_EQ(rec->indr.data, &block_a);
    EXPECT_EQ(rec->indr.binder_type, 1u);

    // The same callback and context again: one entry, two references, and
    // no second replay.
    ASSERT_EQ(flow_indr_dev_register(indr_driver::bind, &d), 0);
    EXPECT_EQ(d.binds, 1);

    // A new bind now reaches the driver directly.
    int block_b;
    LIST_HEAD(block_b_cbs);
    flow_block_offload bo2{};
    bo2.command = FLOW_BLOCK_BIND;
    INIT_LIST_HEAD(&bo2.cb_list);
    bo2.cb_list_head = &block_b_cbs;
    EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, TC_SETUP_BLOCK, &block_b, &bo2, indr_driver::cleanup), 0);
    EXPECT_EQ(d.binds, 2);
    list_splice_init(&bo2.cb_list, &block_b_cbs);

    flow_indr_dev_unregister(indr_driver::bind, &d, indr_driver::release);
    EXPECT_TRUE(d.cleaned.empty()) << "the first unregister only drops a reference";
    EXPECT_TRUE(flow_indr_dev_exists());
    flow_indr_dev_unregister(indr_driver::bind, &d, indr_driver::release);
    EXPECT_FALSE(flow_indr_dev_exists());
    ASSERT_EQ(d.cleaned.size(), 2u);
    EXPECT_EQ(d.cleaned[0], &block_b) << "newest record first";
    EXPECT_EQ(d.cleaned[1], &block_a);
    EXPECT_TRUE(list_empty(&block_a_cbs));
    EXPECT_TRUE(list_empty(&block_b_cbs));

    // Unbinding forgets the bindings.
    bo.command = FLOW_BLOCK_UNBIND;
    bo2.command = FLOW_BLOCK_UNBIND;
    EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, TC_SETUP_BLOCK, &block_a, &bo, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, TC_SETUP_BLOCK, &block_b, &bo2, nullptr), -EOPNOTSUPP);
    indr_driver late;
    ASSERT_EQ(flow_indr_dev_register(indr_driver::bind, &late), 0);
    EXPECT_EQ(late.binds, 0);
    flow_indr_dev_unregister(indr_driver::bind, &late, indr_driver::release);
}

// Flow-action translation over action records made by hand.

struct fake_action {
    tcf_action_kind_ops ops{};
    tcf_action *a;
    explicit fake_action(u32 id, size_t priv = 64)
    {
        ops.id = id;
        a = static_cast<tcf_action *>(kzalloc(sizeof(tcf_action) + priv, GFP_KERNEL));
        a->ops = &ops;
        a->hw_stats = TCA_ACT_HW_STATS_ANY;
    }
    ~fake_action() { kfree(a); }
    template <typename T> T *priv() { return tcf_action_priv<T>(a); }
};

struct translated {
    tcf_action *acts[TCA_ACT_MAX_PRIO] = {};
    tcf_exts exts{};
    flow_rule *rule = nullptr;
    int err = 0;
    explicit translated(std::initializer_list<fake_action *> list)
    {
        int i = 0;
        for (fake_action *f : list)
            acts[i++] = f->a;
        exts.actions = acts;
        exts.nr_actions = i;
        rule = flow_rule_alloc(tcf_exts_num_actions(&exts));
        err = tc_setup_flow_action(&rule->action, &exts);
    }
    ~translated()
    {
        if (!err)
            tc_cleanup_flow_action(&rule->action);
        kfree(rule);
    }
    flow_action_entry &operator[](unsigned int i) { return rule->action.entries[i]; }
};

int dev_puts;
net_device *the_dev = reinterpret_cast<net_device *>(0x1234);
void dev_put_fn(const void *p)
{
    EXPECT_EQ(p, the_dev);
    dev_puts++;
}
net_device *mirred_get_dev(const tcf_action *, void (**destructor)(const void *))
{
    *destructor = dev_put_fn;
    return the_dev;
}

TEST(flow_action, generic_verdicts_mirred_and_vlan_become_their_entries)
{
    fake_action drop(TCA_ID_GACT), go(TCA_ID_GACT), redirect(TCA_ID_MIRRED), push(TCA_ID_VLAN), pop(TCA_ID_VLAN);
    drop.a->tcfa_action = TC_ACT_SHOT;
    drop.a->hw_stats = 0;
    go.a->tcfa_action = TC_ACT_GOTO_CHAIN | 5;
    redirect.ops.get_dev = mirred_get_dev;
    redirect.priv<tcf_mirred_params>()->eaction = TCA_EGRESS_REDIR;
    *push.priv<tcf_vlan_params>() = {TCA_VLAN_ACT_PUSH, 100, 0x0081, 3};
    pop.priv<tcf_vlan_params>()->action = TCA_VLAN_ACT_POP;
    u8 cookie[3] = {1, 2, 3};
    tcf_action_cookie c{cookie, 3, {}};
    go.a->act_cookie = &c;
    dev_puts = 0;
    {
        translated t({&drop, &go, &redirect, &push, &pop});
        ASSERT_EQ(t.err, 0);
        EXPECT_EQ(t[0].id, FLOW_ACTION_DROP);
        EXPECT_EQ(t[0].hw_stats, FLOW_ACTION_HW_STATS_DISABLED) << "no hardware statistics";
        EXPECT_EQ(t[1].id, FLOW_ACTION_GOTO);
        EXPECT_EQ(t[1].chain_index, 5u);
        EXPECT_EQ(t[1].hw_stats, FLOW_ACTION_HW_STATS_ANY);
        ASSERT_NE(t[1].cookie, nullptr);
        EXPECT_EQ(t[1].cookie->cookie_len, 3u);
        EXPECT_EQ(t[1].cookie->cookie[2], 3);
        EXPECT_EQ(t[2].id, FLOW_ACTION_REDIRECT);
        EXPECT_EQ(t[2].dev, the_dev);
        EXPECT_EQ(t[3].id, FLOW_ACTION_VLAN_PUSH);
        EXPECT_EQ(t[3].vlan.vid, 100);
        EXPECT_EQ(t[3].vlan.proto, 0x0081);
        EXPECT_EQ(t[3].vlan.prio, 3);
        EXPECT_EQ(t[4].id, FLOW_ACTION_VLAN_POP);
        EXPECT_EQ(dev_puts, 0);
    }
    EXPECT_EQ(dev_puts, 1) << "the clean-up released the device";
}

TEST(flow_action, refused_combinations_undo_what_was_filled)
{
    fake_action redirect(TCA_ID_MIRRED), pipe(TCA_ID_GACT);
    redirect.ops.get_dev = mirred_get_dev;
    redirect.priv<tcf_mirred_params>()->eaction = TCA_INGRESS_MIRROR;
    pipe.a->tcfa_action = TC_ACT_PIPE;
    dev_puts = 0;
    {
        translated t({&redirect, &pipe});
        EXPECT_EQ(t.err, -EOPNOTSUPP);
        EXPECT_EQ(dev_puts, 1) << "the mirror's device was released again";
    }
    fake_action skbedit(TCA_ID_SKBEDIT), unknown(99);
    skbedit.priv<tcf_skbedit_params>()->flags = SKBEDIT_F_MARK | SKBEDIT_F_PRIORITY;
    EXPECT_EQ(translated({&skbedit}).err, -EOPNOTSUPP) << "only a single edit is offloaded";
    EXPECT_EQ(translated({&unknown}).err, -EOPNOTSUPP);
}

TEST(flow_action, header_edit_fills_one_entry_per_key_and_police_burst_is_bytes)
{
    tc_header_edit_key keys[3] = {{0xff, 1, 8, 0, 0, 0}, {0xff00, 2, 12, 0, 0, 0}, {0xffff, 3, 16, 0, 0, 0}};
    tc_header_edit_key_ex ex[3] = {{2, 0}, {2, 0}, {4, 1}};
    fake_action edit(TCA_ID_HEADER_EDIT), police(TCA_ID_POLICE), accept(TCA_ID_GACT);
    *edit.priv<tcf_header_edit_params>() = {3, keys, ex};
    police.a->tcfa_index = 9;
    *police.priv<tcf_police_params>() = {1000000, 1000000, 1514};
    accept.a->tcfa_action = TC_ACT_OK;
    translated t({&edit, &police, &accept});
    ASSERT_EQ(t.err, 0);
    ASSERT_EQ(t.rule->action.num_entries, 5u);
    for (unsigned int i = 0; i < 3; i++) {
        EXPECT_EQ(t[i].id, i < 2 ? FLOW_ACTION_MANGLE : FLOW_ACTION_ADD) << i;
        EXPECT_EQ(t[i].mangle.htype, ex[i].htype);
        EXPECT_EQ(t[i].mangle.offset, keys[i].off);
        EXPECT_EQ(t[i].mangle.mask, keys[i].mask);
        EXPECT_EQ(t[i].mangle.val, keys[i].val);
    }
    EXPECT_EQ(t[3].id, FLOW_ACTION_POLICE);
    EXPECT_EQ(t[3].police.burst, 1000u);
    EXPECT_EQ(t[3].police.index, 9u);
    EXPECT_EQ(t[3].police.mtu, 1514u);
    EXPECT_EQ(t[4].id, FLOW_ACTION_ACCEPT);

    // Without the extended keys no key can be offloaded.
    *edit.priv<tcf_header_edit_params>() = {3, keys, nullptr};
    EXPECT_EQ(translated({&edit}).err, -EOPNOTSUPP);
}

TEST(flow_action, gate_entries_must_match_their_count)
{
    fake_action gate(TCA_ID_GATE, sizeof(tcf_gate_params));
    auto *p = gate.priv<tcf_gate_params>();
    INIT_LIST_HEAD(&p->entries);
    tcf_gate_entry e1{}, e2{};
    e1.interval = 100;
    e2.interval = 200;
    e2.gate_state = 1;
    list_add_tail(&e1.list, &p->entries);
    list_add_tail(&e2.list, &p->entries);
    p->num_entries = 2;
    {
        translated t({&gate});
        ASSERT_EQ(t.err, 0);
        ASSERT_EQ(t[0].gate.num_entries, 2u);
        EXPECT_EQ(t[0].gate.entries[1].interval, 200u);
        EXPECT_EQ(t[0].gate.entries[1].gate_state, 1);
    }
    p->num_entries = 3;
    EXPECT_EQ(translated({&gate}).err, -EINVAL);
}

} // namespace
