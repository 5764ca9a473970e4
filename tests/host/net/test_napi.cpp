// NAPI on the host: claiming and completing contexts, deferred interrupt
// re-arming, the receive softirq's budget on a fake clock, the weight
// message and id hand-out, a threaded switch whose thread cannot start,
// and the transmit softirq's completion queue.
#include "path_test.h"
#include <string>

namespace {

// The callbacks below are handed over as plain function pointers with no test object, so
// everything they read or count is static. That state outlives a test, which is why SetUp resets
// it.
struct napi_test : path_env {
    static inline unsigned long now;
    static unsigned long fake_jiffies() { return now; }
    static inline int answer = 64;   // what every poll returns
    static inline int polls;
    // Ignores its budget and does not complete the context. An answer of 64 against a weight of 64
    // therefore counts as a full poll, while a smaller answer leaves the context claimed but off
    // the list.
    static int poll_fixed(napi_context *, int) { polls++; return answer; }

    void SetUp() override
    {
        path_env::SetUp();
        now = 1000;
        polls = 0;
        answer = 64;
        napi_jiffies = fake_jiffies;
    }
    void TearDown() override
    {
        // This pointer is global, so the real clock has to come back before another suite runs.
        // The lambda captures nothing and so converts to a plain function pointer.
        napi_jiffies = [] { return (unsigned long)jiffies; };
        path_env::TearDown();
    }
};

TEST_F(napi_test, prep_on_a_scheduled_context_sets_missed_and_completion_requeues)
{
    net_device *dev = make_dev();
    napi_context n{};
    netif_napi_add(dev, &n, poll_fixed, 64);
    napi_enable(&n);
    EXPECT_TRUE(napi_schedule_prep(&n));
    // SCHED is already set by the first claim, so the second caller is refused and leaves only the
    // MISSED mark.
    EXPECT_FALSE(napi_schedule_prep(&n));
    EXPECT_TRUE(n.state & NAPIF(MISSED));
    // Three packets are below the weight, yet the missed claim makes completion fail: it trades
    // MISSED for another round with SCHED still held.
    EXPECT_FALSE(napi_complete_done(&n, 3));
    EXPECT_TRUE(n.state & NAPIF(SCHED)) << "kept for one more poll";
    EXPECT_FALSE(n.state & NAPIF(MISSED));
    EXPECT_EQ(softnet.poll_list.next, &n.poll_list) << "queued again";
    // No softirq runs in this test, so the entry is taken off by hand, as a poll round would do
    // before the second completion.
    list_del_init(&n.poll_list);
    EXPECT_TRUE(napi_complete_done(&n, 0));
    EXPECT_EQ(n.state & (NAPIF(SCHED) | NAPIF(MISSED)), 0ul);
    __netif_napi_del(&n);
}

TEST_F(napi_test, deferred_interrupts_keep_the_context_polling)
{
    net_device *dev = make_dev();
    // With a count of 2, work 5 loads 2 and uses one at once, leaving 1; the idle round takes it
    // to 0; the next idle round finds nothing left and completes normally.
    dev->napi_defer_hard_irqs = 2;
    dev->gro_flush_timeout = 50000;
    napi_context n{};
    netif_napi_add(dev, &n, poll_fixed, 64);
    napi_enable(&n);
    struct step {
        int work;
        bool result;
        int count_after;
    };
    const step steps[] = {{5, false, 1}, {0, false, 0}, {0, true, 0}};
    for (const step &s : steps) {
        // Claiming succeeds in each round because SCHED is dropped even when completion answers
        // false. False here means that interrupts stay off and the timer will poll again.
        ASSERT_TRUE(napi_schedule_prep(&n));
        EXPECT_EQ(napi_complete_done(&n, s.work), s.result) << s.work;
        EXPECT_EQ(n.defer_hard_irqs_count, s.count_after);
        // The timer is stopped before the next claim, and before the context on this stack frame
        // goes away.
        hrtimer_cancel(&n.timer);
    }
    __netif_napi_del(&n);
}

TEST_F(napi_test, softirq_budget_stops_after_five_full_weights_and_counts_a_squeeze)
{
    net_device *dev = make_dev();
    // Six contexts are one more than the budget can serve: after four polls 256 of 300 is used, so
    // a fifth still starts and brings the total to 320.
    napi_context n[6]{};
    for (napi_context &c : n) {
        netif_napi_add(dev, &c, poll_fixed, 64);
        napi_enable(&c);
        ASSERT_TRUE(napi_schedule(&c));
    }
    net_rx_softirq(nullptr);
    EXPECT_EQ(polls, 5) << "300 / 64 rounded up";
    EXPECT_EQ(softnet.time_squeeze, 1u);
    EXPECT_TRUE(irq_stat.__softirq_pending & (1u << NET_RX_SOFTIRQ));
    // The unpolled one leads, the polled ones follow in their order.
    EXPECT_EQ(softnet.poll_list.next, &n[5].poll_list);
    EXPECT_EQ(softnet.poll_list.prev, &n[4].poll_list);
    // The contexts live on the stack while the list is global, so leftovers must be unlinked
    // before the array goes out of scope.
    for (napi_context &c : n) {
        list_del_init(&c.poll_list);
        __netif_napi_del(&c);
    }
}

TEST_F(napi_test, softirq_stops_at_the_time_limit)
{
    net_device *dev = make_dev();
    napi_context a{}, b{};
    // Moves the fake clock two ticks and reports one packet, so the run ends on time while the
    // packet budget is hardly touched.
    netif_napi_add(dev, &a, [](napi_context *, int) { now += 2; return 1; }, 64);
    netif_napi_add(dev, &b, poll_fixed, 64);
    napi_enable(&a);
    napi_enable(&b);
    ASSERT_TRUE(napi_schedule(&a));
    ASSERT_TRUE(napi_schedule(&b));
    net_rx_softirq(nullptr);
    EXPECT_EQ(polls, 0) << "two ticks used up by the first";
    EXPECT_EQ(softnet.time_squeeze, 1u);
    EXPECT_EQ(softnet.poll_list.next, &b.poll_list);
    // Only b is still linked here. The short poll of a left it off the list, so it needs no
    // unlinking.
    list_del_init(&b.poll_list);
    __netif_napi_del(&a);
    __netif_napi_del(&b);
}

TEST_F(napi_test, full_weight_poll_goes_behind_newly_scheduled_contexts)
{
    net_device *dev = make_dev();
    // Static so that the captureless lambda can reach it; a capture would stop the lambda from
    // converting to the poll function's type.
    static napi_context *late;
    napi_context a{}, b{};
    late = &b;
    // Schedules b from inside the poll and then reports its whole weight, so a has to be polled
    // again while b is newly queued.
    netif_napi_add(dev, &a, [](napi_context *, int w) { napi_schedule(late); return w; }, 64);
    netif_napi_add(dev, &b, poll_fixed, 64);
    napi_enable(&a);
    napi_enable(&b);
    ASSERT_TRUE(napi_schedule(&a));
    // One context: the budget is not used up, the list is rebuilt.
    netdev_budget = 1000;
    // One poll uses 64 of 1000, so the run ends for want of contexts and not of budget. The budget
    // is a global and goes back to 300 straight after.
    net_rx_softirq(nullptr);
    netdev_budget = 300;
    // b, scheduled during the run, waits for the next one ahead of a.
    EXPECT_EQ(polls, 0);
    EXPECT_EQ(softnet.poll_list.next, &b.poll_list);
    EXPECT_EQ(softnet.poll_list.prev, &a.poll_list);
    EXPECT_TRUE(irq_stat.__softirq_pending & (1u << NET_RX_SOFTIRQ));
    list_del_init(&a.poll_list);
    list_del_init(&b.poll_list);
    __netif_napi_del(&a);
    __netif_napi_del(&b);
}

TEST_F(napi_test, heavy_weight_message_once_and_ids_skip_zero_one_and_used)
{
    net_device *dev = make_dev();
    napi_context a{}, b{}, c{};
    // The message is given once per process, so this expectation holds only if no earlier test
    // added a context with a weight above 64.
    netif_napi_add(dev, &a, poll_fixed, 128);
    EXPECT_NE(std::string(seam_log()).find("netif_napi_add() called with weight 128"), std::string::npos);
    seam_log_clear();
    netif_napi_add(dev, &b, poll_fixed, 128);
    EXPECT_EQ(std::string(seam_log()).find("called with weight"), std::string::npos) << "once per boot";
    EXPECT_GE(a.napi_id, 2u);
    EXPECT_GE(b.napi_id, 2u);
    EXPECT_NE(a.napi_id, b.napi_id);
    EXPECT_EQ(dev_get_by_napi_id(a.napi_id), dev);
    EXPECT_EQ(dev_get_by_napi_id(0), nullptr);
    EXPECT_EQ(dev_get_by_napi_id(1), nullptr);
    __netif_napi_del(&b);
    // The id is still readable in the deleted context, but the lookup no longer finds it.
    EXPECT_EQ(dev_get_by_napi_id(b.napi_id), nullptr);
    __netif_napi_del(&a);
    // The flag must be in place before the add, because that is where the id is handed out.
    c.state = NAPIF(NO_BUSY_POLL);
    netif_napi_add(dev, &c, poll_fixed, 64);
    EXPECT_EQ(c.napi_id, 0u) << "no busy polling: no id";
    __netif_napi_del(&c);
}

TEST_F(napi_test, poll_above_budget_reports_once)
{
    net_device *dev = make_dev();
    napi_context n{};
    // Six more than the 64 allowed. The overrun is reported and still treated as a full poll, so
    // the context is queued again and needs unlinking below.
    answer = 70;
    netif_napi_add(dev, &n, poll_fixed, 64);
    napi_enable(&n);
    ASSERT_TRUE(napi_schedule(&n));
    net_rx_softirq(nullptr);
    EXPECT_NE(std::string(seam_log()).find("returned 70, exceeding its budget of 64"), std::string::npos);
    list_del_init(&n.poll_list);
    __netif_napi_del(&n);
}

TEST_F(napi_test, irq_free_queues_only_on_the_last_user_and_tx_softirq_frees)
{
    skbuff *skb = linear(60);
    // Raises the user count to two. The first free lowers it to one and queues nothing; the second
    // reaches zero and hands the buffer to the softirq.
    skb_get(skb);
    __dev_kfree_skb_irq(skb, SKB_REASON_CONSUMED);
    EXPECT_EQ(softnet.completion_queue, nullptr) << "one user dropped";
    EXPECT_EQ(refcount_read(&skb->users), 1);
    __dev_kfree_skb_irq(skb, SKB_REASON_CONSUMED);
    EXPECT_EQ(softnet.completion_queue, skb);
    EXPECT_TRUE(irq_stat.__softirq_pending & (1u << NET_TX_SOFTIRQ));
    net_tx_softirq(nullptr);
    EXPECT_EQ(softnet.completion_queue, nullptr);
    expect_no_leaks();
}

// The softirq core clears the pending bit before its handlers run: a frame
// freed meanwhile joins the queue the handler then takes whole, and the
// first frame of an empty queue raises the softirq again.
TEST_F(napi_test, irq_free_raises_the_tx_softirq_for_an_empty_queue)
{
    const u32 tx = 1u << NET_TX_SOFTIRQ;
    irq_stat.__softirq_pending = 0;
    skbuff *a = linear(60), *b = linear(60);
    __dev_kfree_skb_irq(a, SKB_REASON_CONSUMED);
    EXPECT_TRUE(irq_stat.__softirq_pending & tx);
    // Stands in for the softirq core, which clears the bit before calling the handler.
    irq_stat.__softirq_pending &= ~tx;
    __dev_kfree_skb_irq(b, SKB_REASON_CONSUMED);
    EXPECT_EQ(softnet.completion_queue, b);
    // Frames are pushed at the head, so the later b points to the earlier a.
    EXPECT_EQ(b->next, a);
    EXPECT_FALSE(irq_stat.__softirq_pending & tx) << "the handler to come takes both";
    net_tx_softirq(nullptr);
    EXPECT_EQ(softnet.completion_queue, nullptr);
    __dev_kfree_skb_irq(linear(60), SKB_REASON_CONSUMED);
    EXPECT_TRUE(irq_stat.__softirq_pending & tx);
    net_tx_softirq(nullptr);
    irq_stat.__softirq_pending = 0;
    expect_no_leaks();
}

} // namespace

TEST_F(napi_test, threaded_switch_whose_thread_fails_stays_in_the_softirq)
{
    // No thread can be made on the host: creation answers -EAGAIN.
    net_device *dev = make_dev();
    napi_context a{}, b{};
    netif_napi_add(dev, &a, poll_fixed, 64);
    netif_napi_add(dev, &b, poll_fixed, 64);
    napi_enable(&a);
    napi_enable(&b);
    EXPECT_EQ(dev_threaded_set(dev, true), -EAGAIN);
    EXPECT_EQ(dev->threaded, 0u);
    EXPECT_NE(std::string(seam_log()).find("kthread_run failed with err -11"), std::string::npos);
    for (napi_context *n : {&a, &b}) {
        EXPECT_EQ(n->thread, nullptr);
        EXPECT_FALSE(n->state & NAPIF(THREADED));
        // The claim and the queueing are done as two steps, so a context wrongly left in threaded
        // mode would show up as missing from the poll list.
        ASSERT_TRUE(napi_schedule_prep(n));
        __napi_schedule(n);
    }
    EXPECT_EQ(softnet.poll_list.next, &a.poll_list) << "queued for the softirq";
    EXPECT_EQ(a.poll_list.next, &b.poll_list);
    // An answer below the weight keeps both contexts from being queued again, so one run polls
    // each of them once.
    answer = 1;
    net_rx_softirq(nullptr);
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(dev_threaded_set(dev, false), 0) << "already off";
    // A device marked threaded whose new context gets no thread drops back.
    dev->threaded = 1;
    napi_context c{};
    netif_napi_add(dev, &c, poll_fixed, 64);
    EXPECT_EQ(dev->threaded, 0u);
    for (napi_context *n : {&a, &b, &c})
        __netif_napi_del(n);
}
