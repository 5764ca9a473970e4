// Waiting for a grace period of any flavour: a callback node whose
// callback completes the waiter.
#pragma once
#include <morvu/rcupdate.h>
#include <morvu/completion.h>

struct rcu_gp_waiter {
    rcu_callback_node head;
    completion_event completion;
};

using rcu_queue_fn = void (*)(rcu_callback_node *head, rcu_callback_t func);

void wakeme_after_rcu(rcu_callback_node *head);
// Queues one waiter per distinct queueing function (call_rcu is skipped
// when skip_plain is set), then sleeps on each.
void __wait_rcu_gp(bool skip_plain, int n, const rcu_queue_fn *funcs, rcu_gp_waiter *waiters);
