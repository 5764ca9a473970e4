// The classifier core with a test kind that classifies by a table of
// mark -> verdict and class id: the reclassify limit, protocol matching,
// priorities, shared blocks, flushing, chain iteration, and fq_codel's
// filter path.
#include "qdisc_test.h"

namespace {

struct kt_rule {
    u32 mark;
    int verdict;
    u32 classid;
    const tcf_chain *goto_chain = nullptr;
};
struct kt_state {
    std::vector<kt_rule> rules;
};

int kt_destroyed;

int ktcls_classify(skbuff *skb, const tcf_classifier *tp, tcf_classify_result *res)
{
    for (const kt_rule &r : static_cast<kt_state *>(tp->root)->rules) {
        if (r.mark == skb->mark) {
            if (r.goto_chain) {
                res->goto_tp = r.goto_chain->filter_chain;
            } else {
                res->class_cookie = 0;
                res->classid = r.classid;
            }
            return r.verdict;
        }
    }
    return -1;
}
int ktcls_init(tcf_classifier *tp)
{
    tp->root = new kt_state;
    return 0;
}
void ktcls_destroy(tcf_classifier *tp, bool, netlink_ack_info *)
{
    delete static_cast<kt_state *>(tp->root);
    kt_destroyed++;
}
void *ktcls_get(tcf_classifier *, u32) { return nullptr; }
int ktcls_change(net_namespace *, skbuff *, tcf_classifier *, unsigned long, u32, const netlink_attribute **, void **,
                 bool, bool, netlink_ack_info *)
{
    return 0;
}
int ktcls_delete(tcf_classifier *, void *, bool *, bool, netlink_ack_info *) { return 0; }

tcf_classifier_ops ktcls_ops = [] {
    tcf_classifier_ops o;
    memcpy(o.kind, "ktcls", 6);
    o.classify = ktcls_classify;
    o.init = ktcls_init;
    o.destroy = ktcls_destroy;
    o.get = ktcls_get;
    o.change = ktcls_change;
    o.del = ktcls_delete;
    return o;
}();

struct qdisc_cls_test : qdisc_env {
    net_device *dev = nullptr;
    Qdisc *owner = nullptr;

    void SetUp() override
    {
        qdisc_env::SetUp();
        static bool registered;
        if (!registered) {
            registered = true;
            ASSERT_EQ(register_tcf_proto_ops(&ktcls_ops), 0);
        }
        EXPECT_EQ(register_tcf_proto_ops(&ktcls_ops), -EEXIST);
        dev = make_dev();
        owner = make(dev, &pfifo_qdisc_ops);
        kt_destroyed = 0;
    }

    // A ktcls instance in the chain; the caller's reference is dropped.
    static tcf_classifier *add(tcf_chain *chain, u16 protocol, u32 prio, std::vector<kt_rule> rules)
    {
        rtnl_lock();
        tcf_classifier *tp = tcf_proto_create("ktcls", cpu_to_be16(protocol), prio, chain, true, nullptr);
        EXPECT_FALSE(IS_ERR(tp));
        static_cast<kt_state *>(tp->root)->rules = std::move(rules);
        tcf_chain_get(chain->block, chain->index, false); // the instance's chain reference
        tcf_classifier *in = tcf_chain_tp_insert_unique(chain, tp, cpu_to_be16(protocol), prio, true);
        EXPECT_EQ(in, tp);
        tcf_proto_put(tp, true, nullptr);
        rtnl_unlock();
        return tp;
    }

    static skbuff *marked(u32 mark, u16 protocol = ETH_P_IP)
    {
        skbuff *skb = pkt(100);
        skb->mark = mark;
        skb->protocol = cpu_to_be16(protocol);
        return skb;
    }
};

TEST_F(qdisc_cls_test, reclassify_for_ever_drops_on_the_seventeenth_restart)
{
    tcf_block *block = nullptr;
    tcf_classifier *head = nullptr;
    rtnl_lock();
    ASSERT_EQ(tcf_block_get(&block, &head, owner, nullptr), 0);
    tcf_chain *chain = tcf_chain_get(block, 0, true);
    rtnl_unlock();
    add(chain, 0x0003, 0x00050000, {{1, TC_ACT_RECLASSIFY, 0}, {2, TC_ACT_OK, 0x10002}});
    EXPECT_NE(head, nullptr) << "chain 0's head reached the binder";
    seam_log_clear();
    tcf_classify_result res = {};
    skbuff *skb = marked(1);
    EXPECT_EQ(tcf_classify(skb, head, &res, false), TC_ACT_SHOT);
    const std::string log = seam_log();
    EXPECT_NE(log.find("0: reclassify loop, rule prio 5, protocol 03"), std::string::npos) << log;
    EXPECT_EQ(tcf_classify(skb, head, &res, true), TC_ACT_RECLASSIFY) << "compat mode returns it";
    skb->mark = 2;
    EXPECT_EQ(tcf_classify(skb, head, &res, false), TC_ACT_OK);
    EXPECT_EQ(res.classid, 0x10002u);
    skb->mark = 3;
    EXPECT_EQ(tcf_classify(skb, head, &res, false), TC_ACT_UNSPEC);
    EXPECT_EQ(tcf_classify(skb, nullptr, &res, false), TC_ACT_UNSPEC);
    kfree_skb(skb);
    rtnl_lock();
    tcf_chain_put(chain);
    tcf_block_put(block);
    rtnl_unlock();
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(kt_destroyed, 1) << "the last put flushed the chain";
    rcu_barrier();
}

TEST_F(qdisc_cls_test, protocol_matching_uses_the_vlan_tag_and_priority_positions_are_checked)
{
    tcf_block *block = nullptr;
    tcf_classifier *head = nullptr;
    rtnl_lock();
    ASSERT_EQ(tcf_block_get(&block, &head, owner, nullptr), 0);
    tcf_chain *chain = tcf_chain_get(block, 0, true);
    rtnl_unlock();
    add(chain, 0x8100, 0x00010000, {{7, TC_ACT_OK, 1}});
    add(chain, ETH_P_IP, 0x00020000, {{7, TC_ACT_OK, 2}});
    tcf_classify_result res = {};
    skbuff *skb = marked(7, ETH_P_IP);
    EXPECT_EQ(tcf_classify(skb, head, &res, false), TC_ACT_OK);
    EXPECT_EQ(res.classid, 2u);
    skb->vlan_tag_present = 1;
    skb->vlan_proto = cpu_to_be16(0x8100);
    EXPECT_EQ(tcf_classify(skb, head, &res, false), TC_ACT_OK);
    EXPECT_EQ(res.classid, 1u) << "the tag protocol, not the inner one";
    kfree_skb(skb);

    rtnl_lock();
    mutex_lock(&chain->filter_chain_lock);
    tcf_classifier **pprev;
    EXPECT_EQ(PTR_ERR(tcf_chain_tp_find(chain, &pprev, cpu_to_be16(ETH_P_ARP), 0x00020000, false)), -EINVAL);
    tcf_classifier *found = tcf_chain_tp_find(chain, &pprev, 0, 0x00020000, false);
    EXPECT_EQ(found, chain->filter_chain->next) << "protocol 0 finds what is there";
    EXPECT_EQ(PTR_ERR(tcf_chain_tp_find(chain, &pprev, cpu_to_be16(ETH_P_IP), 0x00020000, true)), -EINVAL);
    EXPECT_EQ(tcf_chain_tp_find(chain, &pprev, 0, 0x00015000, false), nullptr);
    EXPECT_EQ(*pprev, chain->filter_chain->next) << "insertion point keeps priorities ascending";
    mutex_unlock(&chain->filter_chain_lock);
    tcf_proto_put(found, true, nullptr);
    tcf_chain_put(chain);
    tcf_block_put(block);
    rtnl_unlock();
    EXPECT_EQ(kt_destroyed, 2);
    rcu_barrier();
}

TEST_F(qdisc_cls_test, shared_block_index_is_reused_only_after_the_old_block_leaves)
{
    tcf_block_binding ei = {};
    ei.block_index = 22;
    tcf_block *a = nullptr, *b = nullptr;
    Qdisc *other = make(dev, &pfifo_qdisc_ops);
    rtnl_lock();
    ASSERT_EQ(tcf_block_get_ext(&a, owner, &ei, nullptr), 0);
    ASSERT_EQ(tcf_block_get_ext(&b, other, &ei, nullptr), 0);
    EXPECT_EQ(a, b) << "a second user shares the block";
    tcf_chain *chain = tcf_chain_get(a, 3, true);
    EXPECT_EQ(tcf_chain_get(b, 3, false), chain);
    tcf_chain_put(chain);
    // A block whose count reached zero but whose index is still mapped.
    tcf_block_put_ext(b, other, &ei);
    refcount_set(&a->refcnt, 0);
    tcf_block *c = nullptr;
    EXPECT_EQ(tcf_block_get_ext(&c, owner, &ei, nullptr), -ENOSPC);
    refcount_set(&a->refcnt, 1);
    tcf_chain_put(chain);
    tcf_block_put_ext(a, owner, &ei);
    ASSERT_EQ(tcf_block_get_ext(&c, owner, &ei, nullptr), 0);
    EXPECT_EQ(tcf_chain_get(c, 3, false), nullptr) << "a fresh block";
    tcf_block_put_ext(c, owner, &ei);
    rtnl_unlock();
    rcu_barrier();
}

TEST_F(qdisc_cls_test, chains_held_only_by_actions_are_skipped)
{
    tcf_block *block = nullptr;
    tcf_classifier *head = nullptr;
    rtnl_lock();
    ASSERT_EQ(tcf_block_get(&block, &head, owner, nullptr), 0);
    tcf_chain *c1 = tcf_chain_get(block, 1, true);
    tcf_chain *c2 = tcf_chain_get_by_act(block, 2);
    tcf_chain *c3 = tcf_chain_get(block, 3, true);
    std::vector<u32> seen;
    for (tcf_chain *c = tcf_get_next_chain(block, nullptr); c; c = tcf_get_next_chain(block, c))
        seen.push_back(c->index);
    EXPECT_EQ(seen, (std::vector<u32>{1, 3}));
    // A goto to chain 2 lands on its first instance.
    rtnl_unlock();
    add(c2, 0x0003, 0x00010000, {{9, TC_ACT_OK, 0x99}});
    add(c1, 0x0003, 0x00010000, {{9, TC_ACT_GOTO_CHAIN | 2, 0, c2}, {8, TC_ACT_GOTO_CHAIN | 3, 0, c3}});
    tcf_classify_result res = {};
    skbuff *skb = marked(9);
    EXPECT_EQ(tcf_classify(skb, c1->filter_chain, &res, false), TC_ACT_OK);
    EXPECT_EQ(res.classid, 0x99u);
    skb->mark = 8;
    EXPECT_EQ(tcf_classify(skb, c1->filter_chain, &res, false), TC_ACT_UNSPEC) << "an empty target chain";
    kfree_skb(skb);
    rtnl_lock();
    std::vector<u32> protos;
    for (tcf_classifier *tp = tcf_get_next_proto(c1, nullptr, true); tp; tp = tcf_get_next_proto(c1, tp, true))
        protos.push_back(tp->prio);
    EXPECT_EQ(protos, (std::vector<u32>{0x00010000}));
    tcf_chain_put(c1);
    tcf_chain_put_by_act(c2);
    tcf_chain_put(c3);
    tcf_block_put(block);
    rtnl_unlock();
    EXPECT_EQ(kt_destroyed, 2);
    rcu_barrier();
}

TEST_F(qdisc_cls_test, fq_codel_counts_filter_drops_but_not_stolen_packets)
{
    Qdisc *q = make(dev, &fq_codel_qdisc_ops);
    rtnl_lock();
    tcf_block *block = q->ops->class_ops->filter_block(q, 0, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(q->ops->class_ops->filter_block(q, 1, nullptr), nullptr);
    tcf_chain *chain = tcf_chain_get(block, 0, true);
    rtnl_unlock();
    add(chain, 0x0003, 0x00010000,
        {{1, TC_ACT_OK, 0x10000}, {2, TC_ACT_STOLEN, 0}, {3, TC_ACT_OK, 0x10007}, {4, TC_ACT_SHOT, 0},
         {5, TC_ACT_OK, 0x10000 | 1025}});
    int freed = 0;
    EXPECT_EQ(enqueue(q, marked(1), &freed) & XMIT_MASK, XMIT_SUCCESS);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(q->queue_stats.drops, 1u) << "minor 0 drops and counts";
    EXPECT_EQ(enqueue(q, marked(2), &freed), XMIT_SUCCESS | XMIT_STOLEN_FLAG);
    EXPECT_EQ(q->queue_stats.drops, 1u) << "stolen: not counted";
    EXPECT_EQ(enqueue(q, marked(4), &freed), XMIT_SUCCESS | XMIT_BYPASS_FLAG);
    EXPECT_EQ(enqueue(q, marked(5), &freed), XMIT_SUCCESS | XMIT_BYPASS_FLAG) << "past flows_cnt";
    EXPECT_EQ(enqueue(q, marked(6), &freed), XMIT_SUCCESS | XMIT_BYPASS_FLAG) << "no match";
    EXPECT_EQ(q->queue_stats.drops, 4u);
    EXPECT_EQ(enqueue(q, marked(3), &freed), XMIT_SUCCESS);
    EXPECT_EQ(q->queue.qlen, 1u);
    skbuff *skb = q->dequeue(q);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->mark, 3u);
    kfree_skb(skb);
    rtnl_lock();
    tcf_chain_put(chain);
    rtnl_unlock();
}

} // namespace
