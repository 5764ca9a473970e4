// CPU-to-queue maps on one CPU, and the QoS hook chain.
#include <vector>
#include "block_fixture.h"

// The map covers one CPU with three queues starting at offset 2, that is queues 2 to 4. The
// default form picks the first of them, 2; the PCI form, given no device, ends on the last, 2 + 3
// - 1 = 4.
TEST(blk_mq_cpumap, the_default_form_takes_the_offset_and_the_pci_form_the_last_queue)
{
    unsigned entry = 99;
    cpu_queue_map map = {&entry, 3, 2};
    EXPECT_EQ(blk_mq_map_queues(&map), 0);
    EXPECT_EQ(entry, 2u);
    EXPECT_EQ(blk_mq_pci_map_queues(&map, nullptr, 0), 0);
    EXPECT_EQ(entry, 4u);
    // With no queues there is nothing to assign, so the call succeeds and the entry keeps its
    // earlier 4.
    cpu_queue_map empty = {&entry, 0, 7};
    EXPECT_EQ(blk_mq_pci_map_queues(&empty, nullptr, 0), 0);
    EXPECT_EQ(entry, 4u);
    // The lookup searches the map for a CPU served by the queue. The entry now holds 4, so queue 4
    // yields node 0 and queue 2, which no CPU uses, yields -1.
    EXPECT_EQ(hw_queue_to_node(&map, 4), 0);
    EXPECT_EQ(hw_queue_to_node(&map, 2), -1);
}

namespace {

// The hooks append here because they get no context of the test's own; clear it before each stage
// that is compared.
std::vector<std::string> calls;
void p1_issue(qos_policy *, request *) { calls.push_back("p1 issue"); }
void p1_done(qos_policy *, request *) { calls.push_back("p1 done"); }
void p2_done(qos_policy *, request *) { calls.push_back("p2 done"); }
void p2_exit(qos_policy *) { calls.push_back("p2 exit"); }
void p3_issue(qos_policy *, request *) { calls.push_back("p3 issue"); }

} // namespace

TEST(blk_rq_qos, hooks_run_in_chain_order_and_skip_empty_slots)
{
    fake_queue fq;
    qos_ops o1{}, o2{}, o3{};
    o1.qos_issue = p1_issue;
    o1.qos_done = p1_done;
    o2.qos_done = p2_done;
    o2.qos_exit = p2_exit;
    o3.qos_issue = p3_issue;
    qos_policy a = {&o1, nullptr, 1, nullptr}, b = {&o2, nullptr, 2, nullptr}, c = {&o3, nullptr, 3, nullptr};
    // Adding puts a policy at the front, so adding c, b, a makes the chain run a, b, c.
    qos_policy_add(&fq.q, &c);
    qos_policy_add(&fq.q, &b);
    qos_policy_add(&fq.q, &a);
    request rq{};
    calls.clear();
    rq_qos_issue(&fq.q, &rq);
    rq_qos_done(&fq.q, &rq);
    std::vector<std::string> want = {"p1 issue", "p3 issue", "p1 done", "p2 done"};
    EXPECT_EQ(calls, want);
    calls.clear();
    // Exit empties the whole chain, including policies without an exit hook, which is why a second
    // run calls nothing.
    qos_exit_all(&fq.q);
    EXPECT_EQ(fq.q.qos_chain, nullptr);
    EXPECT_EQ(calls, std::vector<std::string>{"p2 exit"});
    calls.clear();
    qos_exit_all(&fq.q);
    EXPECT_TRUE(calls.empty());
}
