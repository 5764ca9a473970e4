// Tasks: the task record and the records threads of one process share, the
// run states and flags, and the scheduler's entry points.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/rcupdate.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/wait.h>
#include <morvu/spinlock.h>
#include <morvu/timerqueue.h>
#include <morvu/preempt.h>
#include <morvu/sched_entity.h>
#include <morvu/hrtimer.h>
#include <morvu/time.h>
#include <asm/processor.h>

// Run states (the state word). TASK_RUNNING, TASK_INTERRUPTIBLE,
// TASK_UNINTERRUPTIBLE and TASK_NORMAL come from <morvu/wait.h>.
#define __TASK_STOPPED 0x0004U
#define __TASK_TRACED 0x0008U
#define EXIT_DEAD 0x0010U
#define EXIT_ZOMBIE 0x0020U
#define TASK_PARKED 0x0040U
#define TASK_DEAD 0x0080U
#define TASK_WAKEKILL 0x0100U
#define TASK_WAKING 0x0200U
#define TASK_NOLOAD 0x0400U
#define TASK_NEW 0x0800U
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_REPORT 0x7fU

// Thread flags (the atomic word after the context count).
constexpr unsigned long TIF_SYSCALL_TRACE_MASK = 0x1;
constexpr unsigned long TIF_SIGPENDING_MASK = 0x2;
constexpr unsigned long TIF_NEED_RESCHED_MASK = 0x4;
constexpr unsigned long TIF_NOTIFY_SIGNAL_MASK = 0x8;
constexpr unsigned long TIF_SYSCALL_EMU_MASK = 0x10;
constexpr unsigned long TIF_SECCOMP_MASK = 0x400;
constexpr unsigned long TIF_RESTOREALL_MASK = 0x800;
constexpr unsigned long TIF_NOERROR_MASK = 0x1000;
constexpr unsigned long TIF_NOTIFY_RESUME_MASK = 0x2000;
constexpr unsigned long TIF_USER_WORK_MASK = 0x606e;
constexpr unsigned long TIF_EMULATE_STACK_STORE_MASK = 0x10000;
constexpr unsigned long TIF_POLLING_NRFLAG_MASK = 0x80000;
// Local flags set by the idle code.
constexpr unsigned long TLF_NAPPING = 0x1;
constexpr unsigned long TLF_SLEEPING = 0x2;

// Process flags.
constexpr unsigned int PF_IDLE = 0x2;
constexpr unsigned int PF_EXITING = 0x4;
constexpr unsigned int PF_IO_WORKER = 0x10;
constexpr unsigned int PF_WQ_WORKER = 0x20;
constexpr unsigned int PF_DUMPCORE = 0x200;
// Allocations may use the reserves (the task is freeing memory).
constexpr unsigned int PF_MEMALLOC = 0x800;
constexpr unsigned int PF_FORKNOEXEC = 0x40;
constexpr unsigned int PF_SUPERPRIV = 0x100;
constexpr unsigned int PF_SIGNALED = 0x400;
constexpr unsigned int PF_NPROC_EXCEEDED = 0x1000;
constexpr unsigned int PF_VCPU = 0x1;
constexpr unsigned int PF_KTHREAD = 0x200000;
constexpr unsigned int PF_RANDOMIZE = 0x400000;
constexpr unsigned int PF_NOFREEZE = 0x8000;
// Allocations of the task must not start I/O (scoped by memalloc_noio_save),
// or must not call back into file systems.
constexpr unsigned int PF_MEMALLOC_NOFS = 0x40000;
constexpr unsigned int PF_MEMALLOC_NOIO = 0x80000;
constexpr unsigned int PF_FROZEN = 0x10000;
constexpr unsigned int PF_NO_SETAFFINITY = 0x4000000;

// Scheduling policies.
constexpr int SCHED_NORMAL = 0;
constexpr int SCHED_FIFO = 1;
constexpr int SCHED_RR = 2;
constexpr int SCHED_BATCH = 3;
constexpr int SCHED_IDLE = 5;
constexpr int SCHED_DEADLINE = 6;
constexpr int SCHED_RESET_ON_FORK = 0x40000000;

constexpr int MAX_RT_PRIO = 100;
// Deadline tasks have priorities below 0.
inline bool dl_prio(int prio) { return prio < 0; }
constexpr int MAX_PRIO = 140;
constexpr int DEFAULT_PRIO = 120;
inline constexpr int nice_to_prio(int nice) { return DEFAULT_PRIO + nice; }
inline constexpr int prio_to_nice(int prio) { return prio - DEFAULT_PRIO; }

constexpr int SIGKILL = 9;
constexpr int SIGSTOP = 19;
constexpr int SIGCHLD = 17;
// Signal sets: bit n-1 for signal n.
using sigset64 = u64;
inline constexpr sigset64 sigmask64(int sig) { return 1ULL << (sig - 1); }

// Resource limits.
constexpr int RLIMIT_CPU = 0;
constexpr int RLIMIT_NPROC = 6;
constexpr int RLIMIT_MEMLOCK = 8;
constexpr int RLIMIT_SIGPENDING = 11;
constexpr int RLIMIT_NICE = 13;
constexpr int RLIMIT_RTPRIO = 14;
constexpr int RLIMIT_RTTIME = 15;
constexpr int RLIM_NLIMITS = 16;
constexpr u32 RLIM_INFINITY = 0xffffffffu;

struct sched_class_ops;
struct task_group;
struct mm_struct;
struct credentials;
struct pid_object;
struct nsproxy;
struct fs_struct;
struct files_table;
struct sem_undo_table;
struct io_uring_task;
struct io_wq_worker;
struct task_plug;
struct bio_fifo;
struct io_context;
struct completion_event;
struct seccomp_filter;
struct pi_mutex_waiter;
struct futex_pi_record;
struct pipe_info;
struct tty_struct;
struct kthread_control;
struct callback_head;
struct page;
struct signal_group;
struct signal_handlers;
struct task_struct;

struct rlimit {
    u32 rlim_cur;
    u32 rlim_max;
};

// Queued signals (sigqueue records) and their set.
struct kernel_siginfo;
struct sigpending {
    list_head list;
    sigset64 signal;
};

// The saved call of restart_syscall.
struct restart_block {
    long (*fn)(restart_block *block);
    unsigned long args[6];
};
// The restart function of a call that must not be restarted: -EINTR.
long restart_none(restart_block *block);

struct prev_cputime {
    u64 utime;
    u64 stime;
};

// Per-thread POSIX CPU-timer bases: profiling, virtual and run time.
struct cpu_timer_base {
    u64 next_expiry;
    timerqueue queue;
};
struct cpu_timer_bases {
    cpu_timer_base bases[3];
    u32 timers_active;
    u32 expiry_active;
};

struct seccomp_state {
    int mode;
    int filter_count;
    seccomp_filter *filter;
};

struct page_frag {
    page *frag_page;
    u32 offset;
    u32 size;
};

// The task record. The head is reached through r2 by the entry code: the
// context count at offset 0, then the thread flags. The processor part
// stays last: exception entry reaches it through SPRG3.
struct task_struct {
    unsigned int preempt_count;
    unsigned long thread_flags;
    unsigned long local_flags;
    volatile unsigned int state;
    void *stack;
    atomic_t usage;
    unsigned int flags;
    unsigned int ptrace;

    // Scheduling part.
    int on_rq;                  // 0 not queued, 1 queued, 2 being moved
    int prio;
    int static_prio;
    int normal_prio;
    unsigned int rt_priority;
    const sched_class_ops *sched_class;
    fair_entity se;
    rt_entity rt;
    deadline_entity dl;
    task_group *sched_task_group;
    unsigned int policy;
    int nr_cpus_allowed;
    u8 sched_flags;             // bit 7 reset-on-fork, bit 6 contributes to load
    u8 sched_io_flags;          // bit 5 in I/O wait
    unsigned long nvcsw;
    unsigned long nivcsw;
    task_struct *wake_q_next;   // null: on no wake list
    task_struct *pi_top_task;
    pi_mutex_waiter *pi_blocked_on;

    const unsigned long *cpus_ptr;
    unsigned long cpus_mask;

    int trc_nesting;
    u32 trc_special;            // byte 1: need_report
    u8 trc_checked;
    list_head trc_holdout_link;

    list_head tasks;
    mm_struct *mm;
    mm_struct *active_mm;
    void *vmacache[4];

    unsigned int exit_state;
    int exit_code;
    int exit_signal;
    int pdeath_signal;
    unsigned long jobctl;
    unsigned int personality;
    unsigned long atomic_flags;
    restart_block restart;

    int pid;
    int tgid;
    u32 stack_canary;
    task_struct *real_parent;
    task_struct *parent;
    list_head children;
    list_head sibling;
    task_struct *group_leader;
    list_head ptraced;
    list_head ptrace_entry;
    pid_object *thread_pid;
    hlist_node pid_links[4];
    list_head thread_group;
    list_head thread_node;
    completion_event *vfork_done;
    int *set_child_tid;
    int *clear_child_tid;

    u64 utime;
    u64 stime;
    u64 gtime;
    prev_cputime prev_times;
    u64 start_time;
    u64 start_boottime;
    unsigned long min_flt;
    unsigned long maj_flt;
    int pagefault_disable_count; // page-fault-disabled sections entered
    cpu_timer_bases posix_cputimers;

    const credentials *ptracer_cred;
    const credentials *real_cred;
    const credentials *cred;
    char comm[16];
    sem_undo_table *sysvsem;
    list_head sysvshm;
    fs_struct *fs;
    files_table *files;
    io_uring_task *io_uring;
    io_wq_worker *io_worker; // an io-wq worker thread's record
    nsproxy *ns_proxy;
    signal_group *signal;
    signal_handlers *sighand;
    sigset64 blocked;
    sigset64 real_blocked;
    sigset64 saved_sigmask;
    sigpending pending;
    unsigned long sas_ss_sp;
    size_t sas_ss_size;
    unsigned int sas_ss_flags;
    callback_head *task_works;
    seccomp_state seccomp;
    u64 parent_exec_id;
    u64 self_exec_id;

    unsigned int alloc_lock;
    rb_root_cached pi_waiters;
    task_plug *plug;
    io_context *ioc;
    bio_fifo *bio_list; // the submission lists while submit_bio_noacct runs
    unsigned long ptrace_message;
    kernel_siginfo *last_siginfo; // what a tracee is stopped with, or null
    void *robust_list;
    list_head pi_state_list;
    futex_pi_record *pi_state_cache;
    sleep_mutex futex_exit_mutex;
    unsigned int futex_state;
    u64 vmacache_seqnum; // of the region lookup cache (vmacache)
    union {
        atomic_t rcu_users;     // 2 at creation while alive
        rcu_callback_node rcu;           // once it reached zero
    };
    pipe_info *splice_pipe;
    page_frag task_frag;
    int nr_dirtied;
    int nr_dirtied_pause;
    unsigned long dirty_paused_when;
    u64 timer_slack_ns;
    u64 default_timer_slack_ns;
    void *throttle_queue;
    void *active_memcg;
    unsigned int memcg_nr_pages_over_high; // charged over a memory group's high since the last return to user space
    void *memcg_in_oom;       // the memory group whose out-of-memory state ends this fault, referenced
    u32 memcg_oom_gfp_mask;   // and the charge that met it
    int memcg_oom_order;
    u8 in_user_fault;         // a user page fault is being served
    void *stack_memcg; // the memory group the stack is counted in
    atomic_t stack_refcount;
    kthread_control *kthread;
    struct cgroup_css_bundle *cgroups; // RCU; the bundle of the task's groups
    list_head cg_list;                 // in one of the bundle's task lists

    thread_struct thread;
    struct walk_state *fs_walk; // innermost running path walk
    u8 in_execve;               // between opening a program and its start
    u8 frozen;                  // parked by the cgroup freezer
};

static_assert(__builtin_offsetof(task_struct, preempt_count) == 0, "the context count heads the task");
static_assert(__builtin_offsetof(task_struct, thread_flags) == sizeof(long), "thread flags follow it");

// Page faults the running task takes while its count is raised are not
// served: the access fails through its fix-up at once. The count is the
// task's own, so another task that runs meanwhile faults as usual.
inline void pagefault_disable()
{
    get_current()->pagefault_disable_count++;
    barrier();
}
inline void pagefault_enable()
{
    barrier();
    get_current()->pagefault_disable_count--;
}
inline bool pagefault_disabled() { return get_current()->pagefault_disable_count != 0; }

// Group CPU-time totals while group CPU timers run.
struct task_cputime_atomic {
    u64 utime;
    u64 stime;
    u64 sum_exec_runtime;
    int active;
};

// Per-process state shared by the threads of one thread group.
struct signal_group {
    atomic_t sigcnt;
    atomic_t live;
    int nr_threads;
    list_head thread_head;
    wait_queue wait_chldexit;
    task_struct *curr_target;
    sigpending shared_pending;
    hlist_head multiprocess;
    int group_exit_code;
    int notify_count;
    task_struct *group_exec_task;
    int group_stop_count;
    unsigned int flags;         // 0x40 unkillable, 0x8 core dump, stop/continue/exit bits
    u8 subreaper_bits;          // 0x80 is-child-subreaper, 0x40 has-child-subreaper
    int next_posix_timer_id;
    list_head posix_timers;
    hr_timer real_timer;
    u64 it_real_incr;
    u64 it_values[2][2];
    task_cputime_atomic cputimer;
    cpu_timer_bases posix_cputimers; // process CPU timers
    pid_object *pids[4];
    tty_struct *tty;
    int leader;                // the group leads its session
    pid_object *tty_old_pgrp;  // foreground group kept after a hang-up
    // Sums of dead threads and reaped children.
    u64 utime, stime, gtime;
    u64 cutime, cstime, cgtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    u64 sum_sched_runtime;
    unsigned long maxrss, cmaxrss;
    u32 stats_seq;              // odd while a writer updates the sums
    prev_cputime prev_times;
    rlimit rlim[RLIM_NLIMITS];
    s16 oom_score_adj;
    s16 oom_score_adj_min;
    mm_struct *oom_mm;
    sleep_mutex cred_guard_mutex;
    rw_sem exec_update_lock;
};
static_assert(sizeof(rlimit[RLIM_NLIMITS]) == 128);

struct k_sigaction {
    unsigned long handler;
    unsigned long flags;
    unsigned long restorer;
    sigset64 mask;
};

// The 64 signal actions, shared by threads created with a shared table.
// The handler lock is interrupt masking and needs no storage.
struct signal_handlers {
    atomic_t count;
    wait_queue signalfd_wqh;
    k_sigaction action[64];
};

// Deferred wake-ups: tasks chained through wake_q_next, ending in the marker.
#define WAKEQ_TAIL (reinterpret_cast<task_struct *>(1))
struct wakeq {
    task_struct *first;
    task_struct **lastp;
};
inline void wakeq_init(wakeq *q)
{
    q->first = WAKEQ_TAIL;
    q->lastp = &q->first;
}
inline bool wakeq_empty(const wakeq *q) { return q->first == WAKEQ_TAIL; }

extern task_struct init_task;
extern unsigned long init_stack[];
extern signal_group init_signals;
extern signal_handlers init_sighand;

// Thread-flag helpers; the word is changed atomically (interrupts set it).
inline bool task_flag_test(const task_struct *t, unsigned long mask)
{
    return __atomic_load_n(&t->thread_flags, __ATOMIC_RELAXED) & mask;
}
inline void task_flag_set(task_struct *t, unsigned long mask)
{
    __atomic_or_fetch(&t->thread_flags, mask, __ATOMIC_RELAXED);
}
inline void task_flag_clear(task_struct *t, unsigned long mask)
{
    __atomic_and_fetch(&t->thread_flags, ~mask, __ATOMIC_RELAXED);
}
inline bool need_resched() { return task_flag_test(get_current(), TIF_NEED_RESCHED_MASK); }
inline bool signal_pending(const task_struct *t)
{
    return task_flag_test(t, TIF_SIGPENDING_MASK | TIF_NOTIFY_SIGNAL_MASK);
}
// Queues the signal on the task's private pending set: 0, or -EINVAL.
int send_sig(int sig, task_struct *t, int priv);
inline bool fatal_signal_pending(const task_struct *t)
{
    return signal_pending(t) && (t->pending.signal & sigmask64(SIGKILL));
}
// A sleep in this state is broken by a pending signal: any signal for an
// interruptible sleep, SIGKILL for one with the wake-kill bit.
inline bool signal_pending_state(unsigned int state, const task_struct *t)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) || !signal_pending(t))
        return false;
    return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(t);
}
inline bool task_is_idle_thread(const task_struct *t) { return t->flags & PF_IDLE; }
inline int task_nice(const task_struct *t) { return prio_to_nice(t->static_prio); }
inline int task_pid_nr(const task_struct *t) { return t->pid; }
inline void set_current_state(unsigned int state) { get_current()->state = state; }
#define __set_current_state(s) set_current_state(s)
inline u32 task_rlimit(const task_struct *t, int which) { return t->signal->rlim[which].rlim_cur; }

// The user record of the attribute calls, native byte order. The first
// version ends after the period (48 bytes).
struct sched_attr_rec {
    u32 size;
    u32 sched_policy;
    u64 sched_flags;
    s32 sched_nice;
    u32 sched_priority;
    u64 sched_runtime;
    u64 sched_deadline;
    u64 sched_period;
    u32 sched_util_min;
    u32 sched_util_max;
};
static_assert(sizeof(sched_attr_rec) == 56);
static_assert(__builtin_offsetof(sched_attr_rec, sched_nice) == 16 &&
              __builtin_offsetof(sched_attr_rec, sched_runtime) == 24 &&
              __builtin_offsetof(sched_attr_rec, sched_util_min) == 48);
constexpr u32 SCHED_ATTR_SIZE_VER0 = 48;
constexpr u32 SCHED_ATTR_SIZE_VER1 = 56;
constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x1;
constexpr u64 SCHED_FLAG_RECLAIM = 0x2;
constexpr u64 SCHED_FLAG_DL_OVERRUN = 0x4;
constexpr u64 SCHED_FLAG_KEEP_POLICY = 0x8;
constexpr u64 SCHED_FLAG_KEEP_PARAMS = 0x10;
constexpr u64 SCHED_FLAG_UTIL_CLAMP_MIN = 0x20;
constexpr u64 SCHED_FLAG_UTIL_CLAMP_MAX = 0x40;
constexpr u64 SCHED_FLAG_ALL = 0x7f;
constexpr u64 SCHED_FLAG_SUGOV = 0x10000000;

// Scheduler core (kernel/sched/core.cpp).
extern "C" void schedule();
void schedule_with_preempt_off();
void schedule_from_idle();
void schedule_on_irq_return();
int _cond_resched();
inline int cond_resched() { return _cond_resched(); }
int __cond_resched_lock(spinlock_t *lock);
void io_schedule();
long io_schedule_timeout(long timeout);
bool iowait_sleep_prepare();
void iowait_sleep_finish(bool old);
void yield();
int yield_to(task_struct *p, bool preempt);
[[noreturn]] void task_final_schedule();
int task_wake_up_core(task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(task_struct *p);
// wake_up_process for a waker that counts p as woken even when it finds p
// running already (a futex wake, whose sleeper was unqueued for it): 1
// always, so that the waker may end in the call.
int wake_up_process_counted(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);
int default_wake_function(wait_entry *entry, unsigned int mode, int flags, void *key);
void rq_resched_cpu(int cpu);
// Set once the run queue and the idle task exist.
extern bool scheduler_running;
void wakeq_add_task(wakeq *q, task_struct *p);
void wakeq_add_task_consuming_ref(wakeq *q, task_struct *p);
void wakeq_wake_all(wakeq *q);
void sched_tick();
u64 sched_clock_now(int cpu);
void sched_clock_start();
unsigned int runnable_task_count();
u64 context_switch_count();
unsigned int iowait_task_count();
bool single_task_running();
bool task_is_on_cpu_now(const task_struct *p);
task_struct *sched_idle_task_of(int cpu);
u64 task_runtime_now(task_struct *p);
bool task_call_locked(task_struct *p, bool (*fn)(task_struct *, void *), void *arg);
int sched_task_fork_init(unsigned long clone_flags, task_struct *p);
void sched_task_fork_group_attach(task_struct *p, const void *args);
void sched_new_task_wake(task_struct *p);
// The first code of a new task after its first switch (entered from assembly).
extern "C" void sched_fork_return(task_struct *prev);
void sched_idle_task_init(task_struct *idle, int cpu);
void sched_startup();
void sched_late_startup();
u32 sched_bw_ratio(u64 period, u64 runtime);
void sched_show_task(task_struct *p);
void tasks_dump_by_state(unsigned int state_filter);
bool addr_in_sched_text(unsigned long addr);
char task_state_letter(const task_struct *p);

// Sleeping entry points live in their own text section, so that a
// sleeper's wait channel is the first caller outside it.
#ifdef MORVU_HOST
#define __sched
#else
#define __sched __attribute__((section(".sched.text")))
#endif

// Policies and priorities (kernel/sched/policy.cpp).
void set_user_nice(task_struct *p, int nice);
bool task_may_set_nice(const task_struct *p, int nice);
int task_prio_user_view(const task_struct *p);
void sched_set_fifo(task_struct *p);
void sched_set_fifo_low(task_struct *p);
void sched_set_normal(task_struct *p, int nice);
void rt_inherit_prio_set(task_struct *p, task_struct *donor);
void rt_tasks_normalize();
[[nodiscard]] int sched_policy_set(task_struct *p, const sched_attr_rec *attr, bool user, bool pi);
[[nodiscard]] int sched_policy_apply_internal(task_struct *p, int policy, const unsigned int *param);
[[nodiscard]] int rr_interval_get(int pid, u64 *interval_ns);
long nice_syscall(int increment);
long sched_setparam_syscall(int pid, const unsigned int *param);
long sched_getparam_syscall(int pid, unsigned int *param);
long sched_setscheduler_syscall(int pid, int policy, const unsigned int *param);
long sched_getscheduler_syscall(int pid);
long sched_yield_syscall();
long sched_get_priority_max_syscall(int policy);
long sched_get_priority_min_syscall(int policy);
long sched_rr_get_interval_syscall(int pid, old_timespec32 *interval);
long sched_rr_get_interval_time64_syscall(int pid, kernel_timespec *interval);
long affinity_set_syscall(int pid, unsigned int len, const u32 *user_mask);
long affinity_get_syscall(int pid, unsigned int len, u32 *user_mask);
long sched_attr_set_syscall(int pid, sched_attr_rec *uattr, unsigned int flags);
long sched_attr_get_syscall(int pid, sched_attr_rec *uattr, unsigned int usize, unsigned int flags);

// Idle loop (kernel/sched/idle.cpp).
[[noreturn]] void idle_startup_entry(int state);
void idle_loop_run();
void idle_poll_control(bool enable);
extern int idle_force_poll;

// CPU-time accounting and load averages (kernel/sched/cputime.cpp, loadavg.cpp).
void tick_cputime_account(task_struct *p, int user_tick);
void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
void group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
void load_average_update();
void load_averages_get(unsigned long *loads, unsigned long offset, int shift);

// Task records (kernel/fork.cpp).
extern int max_threads;
extern int nr_threads;
extern unsigned long total_forks;
void task_stack_mark_end(task_struct *t);
bool task_stack_end_intact(const task_struct *t);
void task_stack_free(task_struct *t);
void task_cache_init();
void mm_cache_init();
void process_caches_init();
void __put_task_struct(task_struct *t);
void __put_task_struct_rcu_cb(rcu_callback_node *rhp);
void free_task(task_struct *t);
void task_free_rcu_cb(rcu_callback_node *rhp);
void task_stack_release_ref(task_struct *t);
void sighand_put(signal_handlers *sighand);
inline void get_task_struct(task_struct *t) { atomic_inc(&t->usage); }
inline void put_task_struct(task_struct *t)
{
    if (atomic_dec_and_test(&t->usage))
        __put_task_struct(t);
}
// Takes a stack reference unless the stack is already gone.
void *try_get_task_stack(task_struct *t);
inline void put_task_stack(task_struct *t) { task_stack_release_ref(t); }

// Process exit.
[[noreturn]] void do_exit(long code);
void task_rcu_user_put(task_struct *t);
// Kernel threads: the new thread's id or a negative error.
int start_kernel_thread_fn(int (*fn)(void *), void *arg, unsigned long flags);

constexpr u32 STACK_END_MAGIC = 0x57AC6E9D;
constexpr unsigned long THREAD_SIZE_BYTES = 8192;
