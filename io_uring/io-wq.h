// io-wq: the worker pools that run the io_uring requests which must block.
// One pool per task context; its workers are threads of the owner's group.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/bitops.h>
#include <morvu/completion.h>
#include <morvu/list.h>
#include <morvu/rcupdate.h>
#include <morvu/refcount.h>
#include <morvu/sched.h>
#include <morvu/task_work.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>

struct task_struct;

// Work-item flags; bits 24-31 hold the hash bucket.
constexpr u32 work_flag_cancel = 0x1;
constexpr u32 work_flag_hashed = 0x2;
constexpr u32 work_flag_unbound = 0x4;
constexpr u32 work_flag_concurrent = 0x10;
constexpr unsigned IO_WQ_HASH_SHIFT = 24;
constexpr unsigned IO_WQ_NR_HASH_BUCKETS = 32;

struct io_wq_work {
    io_wq_work *next;
    u32 flags;
};

inline unsigned io_wq_bucket(const io_wq_work *w) { return w->flags >> IO_WQ_HASH_SHIFT; }
inline bool io_wq_is_hashed(const io_wq_work *w) { return w->flags & work_flag_hashed; }

struct io_wq_work_list {
    io_wq_work *first;
    io_wq_work *last;
};

struct io_wq_hash {
    refcount_t refs;
    unsigned long busy_map;
    wait_queue wait;
};

using io_wq_run_fn = void (*)(io_wq_work *work);
using io_wq_free_fn = io_wq_work *(*)(io_wq_work *work);

struct io_wq_setup {
    io_wq_hash *hash;
    task_struct *task;
    io_wq_run_fn run;
    io_wq_free_fn free;
};

constexpr unsigned IO_WQ_ACCT_BOUND = 0;
constexpr unsigned IO_WQ_ACCT_UNBOUND = 1;
constexpr unsigned long IO_ACCT_STALLED = 0;

struct io_wq_account {
    u32 nr_workers;
    u32 max_workers;
    u32 index;
    atomic_t nr_running;
    io_wq_work_list work_list;
    unsigned long flags;
};

struct io_wq;

struct io_wq_node {
    io_wq_account acct[2];
    int node;
    list_head free_list; // idle workers, newest first
    list_head all_list;
    wait_entry wait; // on the hash wait queue while stalled
    io_wq *wq;
    io_wq_work *hash_tail[IO_WQ_NR_HASH_BUCKETS];
    u32 cpu_mask;
};

constexpr unsigned long IO_WQ_BIT_EXIT = 0;

struct io_wq {
    unsigned long state;
    io_wq_free_fn free_work;
    io_wq_run_fn do_work;
    io_wq_hash *hash;
    atomic_t worker_refs;
    completion_event worker_done;
    hlist_node cpuhp_node;
    task_struct *task;
    io_wq_node *node;
};

// Worker flags.
constexpr u32 IO_WORKER_F_UP = 0x1;
constexpr u32 IO_WORKER_F_RUNNING = 0x2;
constexpr u32 IO_WORKER_F_FREE = 0x4;
constexpr u32 IO_WORKER_F_BOUND = 0x8;

struct io_wq_worker {
    refcount_t ref;
    u32 flags;
    list_head free_node;
    list_head all_node;
    task_struct *task;
    io_wq_node *wqe;
    io_wq_work *cur_work;
    completion_event ref_done;
    unsigned long create_state; // bit 0: a creation request is queued
    callback_head create_work;
    int create_index;
    union {
        rcu_callback_node rcu;
        work_item work;
    };
};

struct io_wq_cancel_match {
    bool (*fn)(io_wq_work *work, void *data);
    void *data;
    int nr_running;
    int nr_pending;
    bool cancel_all;
};

enum io_wq_cancel {
    cancel_result_removed = 0,
    cancel_result_running = 1,
    cancel_result_not_found = 2,
};

extern int io_wq_online_state;

[[nodiscard]] int io_wq_init();
io_wq *io_wq_create(unsigned bounded, const io_wq_setup *data);
void io_wq_enqueue(io_wq *wq, io_wq_work *work);
void io_wq_set_hash(io_wq_work *work, u32 key);
io_wq_cancel io_wq_cancel_matching(io_wq *wq, bool (*fn)(io_wq_work *, void *), void *data, bool cancel_all);
void io_wq_begin_exit(io_wq *wq);
void io_wq_finish_exit(io_wq *wq);
int io_wq_set_affinity(io_wq *wq, const u32 *mask);
int io_wq_set_max_workers(io_wq *wq, int *new_count);
bool io_wq_current_worker_stopping();
// The current task is an io-wq worker (not the SQ-poll thread, which is
// an I/O thread too but submits under the ring's lock).
bool io_wq_current_is_worker();
void io_wq_worker_resumed(task_struct *t);
void io_wq_worker_blocking(task_struct *t);

// Shared by the pool and its threads (io-wq.cpp, io-wq_worker.cpp).
inline io_wq_account *io_wq_acct_of(io_wq_worker *w)
{
    return &w->wqe->acct[(w->flags & IO_WORKER_F_BOUND) ? IO_WQ_ACCT_BOUND : IO_WQ_ACCT_UNBOUND];
}
inline bool io_wq_exiting(const io_wq *wq) { return __atomic_load_n(&wq->state, __ATOMIC_ACQUIRE) & 1ul; }
void io_wq_node_enqueue(io_wq_node *wqe, io_wq_work *work);
void io_wq_run_cancel(io_wq_work *work, io_wq *wq);
void io_wq_worker_run_pending(io_wq_worker *worker);
// Runs a worker's waiting notifications (task work, a signal-style
// notice); true when there were any. The usual answer, none, in line.
bool io_wq_notifications_run(io_wq_worker *worker);
inline bool io_wq_flush_notifications(io_wq_worker *worker)
{
    const task_struct *t = worker->task;
    if (!task_flag_test(t, TIF_NOTIFY_SIGNAL_MASK) && !READ_ONCE(t->task_works))
        return false;
    return io_wq_notifications_run(worker);
}
bool io_wq_worker_get(io_wq_worker *w);
void io_wq_worker_put(io_wq_worker *w);
void io_wq_worker_ref_put(io_wq *wq);
[[nodiscard]] bool io_wq_create_worker(io_wq *wq, io_wq_node *wqe, unsigned index);
void io_wq_worker_stops_running(io_wq_worker *worker);
void io_wq_cancel_pending_account(io_wq_node *wqe, io_wq_account *acct, io_wq_cancel_match *match);
// Work the account may take now: queued, and the account not stalled on
// a busy hash bucket.
inline bool io_wq_acct_has_work(const io_wq_account *acct)
{
    return acct->work_list.first && !test_bit(IO_ACCT_STALLED, &acct->flags);
}
void io_wq_worker_kick_all(io_wq *wq);
void io_wq_cancel_creations(io_wq *wq);
void io_wq_worker_exit(io_wq_worker *worker);

// The thread side (io-wq_thread.cpp; a fake on the host): spawning a
// worker's thread, starting it, waking an idle one.
task_struct *io_wq_thread_spawn(io_wq_worker *worker, int node);
void io_wq_thread_start(task_struct *t);
[[nodiscard]] bool io_wq_thread_wake(task_struct *t);
