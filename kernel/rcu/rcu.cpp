// Classic RCU on one processor: one list of callbacks split by the done
// tail. A quiescent state moves the split to the end and raises the RCU
// softirq, which runs the done part in queue order.
#include <morvu/rcupdate_wait.h>
#include <morvu/rcu_enqueue.h>
#include <morvu/srcu.h>
#include <morvu/interrupt.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/mm_util.h>

namespace {

// Function values below this are offsets for kvfree.
constexpr unsigned long RCU_KVFREE_LIMIT = 4096;


void rcu_invoke_one(rcu_callback_node *node)
{
    auto value = reinterpret_cast<unsigned long>(node->func);
    preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    if (value >= RCU_KVFREE_LIMIT) {
        rcu_callback_t func = node->func;
        node->func = nullptr;
        func(node);
    } else {
        kvfree(reinterpret_cast<char *>(node) - value);
    }
    __local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET);
}

} // namespace

constinit rcu_pending_list rcu_pending = {nullptr, &rcu_pending.first, &rcu_pending.first};

void rcu_quiescent_advance()
{
    rcu_pending.done_tail = rcu_pending.tail;
    softirq_raise_irqs_off(RCU_SOFTIRQ);
}

void call_rcu(rcu_callback_node *head, rcu_callback_t func) { call_rcu_inline(head, func); }

// Interrupts may be masked already (the switch calls this with them off).
void rcu_note_quiescent()
{
    irq_save_guard g;
    rcu_note_quiescent_irqs_off();
}

void rcu_tick_check(int user)
{
    if (user) {
        rcu_note_quiescent();
        return;
    }
    // In the kernel: ask for a switch, which is a quiescent state.
    if (READ_ONCE(rcu_pending.done_tail) != READ_ONCE(rcu_pending.tail))
        task_flag_set(get_current(), TIF_NEED_RESCHED_MASK);
}

void rcu_softirq_run_callbacks(softirq_action *)
{
    rcu_callback_node *list;
    {
        irq_save_guard g;
        if (rcu_pending.done_tail == &rcu_pending.first)
            return;
        list = rcu_pending.first;
        rcu_pending.first = *rcu_pending.done_tail;
        *rcu_pending.done_tail = nullptr;
        if (rcu_pending.tail == rcu_pending.done_tail)
            rcu_pending.tail = &rcu_pending.first;
        rcu_pending.done_tail = &rcu_pending.first;
    }
    while (list) {
        rcu_callback_node *next = list->next;
        rcu_invoke_one(list);
        list = next;
    }
}

void wakeme_after_rcu(rcu_callback_node *head)
{
    complete(&container_of(head, rcu_gp_waiter, head)->completion);
}

void __wait_rcu_gp(bool skip_plain, int n, const rcu_queue_fn *funcs, rcu_gp_waiter *waiters)
{
    auto skipped = [&](int i) {
        if (skip_plain && funcs[i] == call_rcu)
            return true;
        for (int j = 0; j < i; j++)
            if (funcs[j] == funcs[i])
                return true;
        return false;
    };
    for (int i = 0; i < n; i++) {
        if (skipped(i))
            continue;
        init_completion(&waiters[i].completion);
        funcs[i](&waiters[i].head, wakeme_after_rcu);
    }
    for (int i = 0; i < n; i++) {
        if (!skipped(i))
            wait_for_completion(&waiters[i].completion);
    }
}

// Callbacks run in queue order, so one more callback waits for all of them.
void rcu_barrier()
{
    static constexpr rcu_queue_fn funcs[] = {call_rcu};
    rcu_gp_waiter waiter;
    __wait_rcu_gp(false, 1, funcs, &waiter);
}

void rcu_core_init()
{
    softirq_register_action(RCU_SOFTIRQ, rcu_softirq_run_callbacks);
    srcu_boot_start();
}
