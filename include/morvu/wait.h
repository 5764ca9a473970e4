// Wait queues: a task that waits for an event parks an entry on a queue and
// sleeps; whoever causes the event walks the queue and calls each entry's
// callback, which usually wakes the entry's task. One processor, no kernel
// preemption: a queue's lock is interrupt masking (wake-ups come from
// interrupt handlers and softirqs) and has no storage.
#pragma once
#include <morvu/list.h>
#include <morvu/types.h>

#define TASK_RUNNING 0x0000U
#define TASK_INTERRUPTIBLE 0x0001U
#define TASK_UNINTERRUPTIBLE 0x0002U
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Entry flags.
#define WQ_FLAG_EXCLUSIVE 0x01U
#define WQ_FLAG_WOKEN 0x02U
#define WQ_FLAG_BOOKMARK 0x04U // marks where a long walk resumes; no callback
#define WQ_FLAG_CUSTOM 0x08U   // the queue owner's own mark

// Wake flag: the waker is about to sleep.
constexpr int WF_SYNC = 0x1;

struct task_struct;
struct wait_entry;
// Negative: stop the walk; positive: woken (an exclusive entry uses up one
// unit of the walk's budget); zero: not woken.
using wait_callback_t = int (*)(wait_entry *entry, unsigned int mode, int flags, void *key);

struct wait_entry {
    unsigned int flags;
    void *task; // the task to wake, or the queue owner's private data
    wait_callback_t callback;
    list_head link; // queued while it does not point to itself
};

struct wait_queue {
    list_head entries;
};
#define WAIT_QUEUE_INIT(name) { LIST_HEAD_INIT((name).entries) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue name = WAIT_QUEUE_INIT(name)

void __init_waitqueue_head(wait_queue *wq_head, const char *name, void *key);
#define init_waitqueue_head(wq) __init_waitqueue_head((wq), #wq, nullptr)

inline bool waitqueue_active(const wait_queue *wq_head) { return !list_empty(&wq_head->entries); }
inline bool wait_entry_queued(const wait_entry *e) { return !list_empty(&e->link); }

void add_wait_queue(wait_queue *wq_head, wait_entry *wq_entry);
void add_wait_queue_exclusive(wait_queue *wq_head, wait_entry *wq_entry);
void remove_wait_queue(wait_queue *wq_head, wait_entry *wq_entry);
void init_wait_entry(wait_entry *wq_entry, int flags);
void prepare_to_wait(wait_queue *wq_head, wait_entry *wq_entry, int state);
// True when the entry was queued on an empty queue.
bool prepare_to_wait_exclusive(wait_queue *wq_head, wait_entry *wq_entry, int state);
// 0, or -ERESTARTSYS (the entry unlinked) when a signal breaks this state.
long prepare_to_wait_event(wait_queue *wq_head, wait_entry *wq_entry, int state);
void finish_wait(wait_queue *wq_head, wait_entry *wq_entry);
int autoremove_wake_function(wait_entry *wq_entry, unsigned int mode, int flags, void *key);
int woken_wake_function(wait_entry *wq_entry, unsigned int mode, int flags, void *key);
// Sleeps unless a wake-up arrived since the entry's woken flag was cleared;
// returns the time left.
long wait_woken(wait_entry *wq_entry, unsigned int state, long timeout);
// Called with the queue's lock held (the irq form: interrupts masked).
int do_wait_intr(wait_queue *wq_head, wait_entry *wq_entry);
int do_wait_intr_irq(wait_queue *wq_head, wait_entry *wq_entry);

// Wakes every non-exclusive entry and nr exclusive ones (nr = 0: all),
// re-enabling interrupts every 65 callbacks on a long queue.
void __wake_up(wait_queue *wq_head, unsigned int mode, int nr, void *key);
void __wake_up_sync_key(wait_queue *wq_head, unsigned int mode, void *key);
void __wake_up_sync(wait_queue *wq_head, unsigned int mode);
// The caller holds the queue's lock.
void __wake_up_locked(wait_queue *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue *wq_head, unsigned int mode, void *key);
void __wake_up_locked_sync_key(wait_queue *wq_head, unsigned int mode, void *key);
void __wake_up_locked_key_bookmark(wait_queue *wq_head, unsigned int mode, void *key, wait_entry *bookmark);
// The queue goes away: wakes everyone with hang-up and queue-freed events.
void waitqueue_wake_pollfree(wait_queue *wq_head);

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)

// Bit and variable waits share 256 hashed queues.
struct bit_wait_key {
    void *word;
    int bit_nr; // -1 for a variable wait
    unsigned long timeout;
};
struct bit_wait_entry {
    bit_wait_key key;
    wait_entry wq_entry;
};
using wait_bit_action_t = int (*)(bit_wait_key *key, int state);

void bit_wait_table_init();
wait_queue *bit_waitqueue(void *word, int bit);
wait_queue *__var_waitqueue(void *var);
void init_wait_var_entry(bit_wait_entry *wbq_entry, void *var, int flags);
int wake_bit_function(wait_entry *wq_entry, unsigned int mode, int flags, void *key);
int wait_var_wake_callback(wait_entry *wq_entry, unsigned int mode, int flags, void *key);
void __wake_up_bit(wait_queue *wq_head, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_var(void *var);
int __wait_on_bit(wait_queue *wq_head, bit_wait_entry *wbq_entry, wait_bit_action_t action, unsigned int state);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_t action, unsigned int state);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_t action, unsigned int state,
                                    unsigned long timeout);
int __wait_on_bit_lock(wait_queue *wq_head, bit_wait_entry *wbq_entry, wait_bit_action_t action,
                       unsigned int state);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_t action, unsigned int state);
int bit_wait(bit_wait_key *key, int state);
int bit_wait_io(bit_wait_key *key, int state);
int bit_wait_timeout(bit_wait_key *key, int state);
int bit_wait_io_timeout(bit_wait_key *key, int state);
