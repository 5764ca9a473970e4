// Simple wait queues: tasks only, always woken in the order they queued.
// Completions and sleepable RCU sleep on them. The lock is interrupt
// masking and has no storage.
#pragma once
#include <morvu/list.h>

struct task_struct;

struct swait_queue {
    list_head task_list;
};
struct swait_entry {
    task_struct *task;
    list_head link; // queued while it does not point to itself
};
#define SWAIT_QUEUE_INIT(name) { LIST_HEAD_INIT((name).task_list) }
#define DECLARE_SWAIT_QUEUE_HEAD(name) swait_queue name = SWAIT_QUEUE_INIT(name)

void __init_swait_queue_head(swait_queue *q, const char *name, void *key);
#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)
inline void init_swait_entry(swait_entry *w)
{
    w->task = nullptr;
    INIT_LIST_HEAD(&w->link);
}
inline bool swait_active(const swait_queue *q) { return !list_empty(&q->task_list); }

void prepare_to_swait_exclusive(swait_queue *q, swait_entry *w, int state);
long prepare_to_swait_event(swait_queue *q, swait_entry *w, int state);
void finish_swait(swait_queue *q, swait_entry *w);
// The caller has interrupts masked.
void swait_prepare_locked(swait_queue *q, swait_entry *w);
void swait_finish_locked(swait_queue *q, swait_entry *w);
void swake_up_locked(swait_queue *q);
void swait_wake_all_locked(swait_queue *q);
void swake_up_one(swait_queue *q);
// Runs with interrupts enabled and leaves them enabled.
void swake_up_all(swait_queue *q);
