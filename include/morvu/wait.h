// Wait queues in their smallest form: entries on a list under a lock, woken
// by calling their wake function. The scheduler later makes the default
// function wake a sleeping task.
#pragma once
#include <morvu/list.h>

#define WQ_FLAG_EXCLUSIVE 0x01U
#define WQ_FLAG_WOKEN 0x02U

#define TASK_RUNNING 0x0000U
#define TASK_INTERRUPTIBLE 0x0001U
#define TASK_UNINTERRUPTIBLE 0x0002U
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

struct wait_entry;
using wait_callback_t = int (*)(wait_entry *entry, unsigned int mode, int flags, void *key);

struct wait_entry {
    unsigned int flags;
    void *task;
    wait_callback_t callback;
    list_head link;
};

// The queue's lock is interrupt masking: no storage.
struct wait_queue {
    list_head entries;
};
#define WAIT_QUEUE_INIT(name) { LIST_HEAD_INIT((name).entries) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue name = WAIT_QUEUE_INIT(name)

void init_waitqueue_head(wait_queue *wq_head);
void init_wait_entry(wait_entry *wq_entry, int flags);
// The default wake function: marks the entry woken and takes it off the queue.
int autoremove_wake_function(wait_entry *wq_entry, unsigned int mode, int sync, void *key);

inline bool waitqueue_active(const wait_queue *wq_head) { return !list_empty(&wq_head->entries); }

void add_wait_queue(wait_queue *wq_head, wait_entry *wq_entry);
void remove_wait_queue(wait_queue *wq_head, wait_entry *wq_entry);
void prepare_to_wait(wait_queue *wq_head, wait_entry *wq_entry, int state);
void prepare_to_wait_exclusive(wait_queue *wq_head, wait_entry *wq_entry, int state);
void finish_wait(wait_queue *wq_head, wait_entry *wq_entry);
// Wakes every non-exclusive waiter and up to nr exclusive ones.
void __wake_up(wait_queue *wq_head, unsigned int mode, int nr, void *key);
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
