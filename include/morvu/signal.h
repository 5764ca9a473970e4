// Signals: numbers, sets, the kernel's signal information record, queued
// entries, generation and the kernel entry points that send one.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
// Host builds rename the C library's signal macros.
#if __has_include("host_names_signal.h")
#include "host_names_signal.h"
#endif

struct task_struct;
struct pid_object;
struct credentials;
struct uid_accounting;
struct sigpending;

using sigset64 = u64;

constexpr int _NSIG = 64;
constexpr int SIGHUP = 1;
constexpr int SIGINT = 2;
constexpr int SIGQUIT = 3;
constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGABRT = 6;
constexpr int SIGBUS = 7;
constexpr int SIGFPE = 8;
constexpr int SIGUSR1 = 10;
constexpr int SIGSEGV = 11;
constexpr int SIGUSR2 = 12;
constexpr int SIGPIPE = 13;
constexpr int SIGALRM = 14;
constexpr int SIGTERM = 15;
constexpr int SIGCONT = 18;
constexpr int SIGTSTP = 20;
constexpr int SIGTTIN = 21;
constexpr int SIGTTOU = 22;
constexpr int SIGURG = 23;
constexpr int SIGXCPU = 24;
constexpr int SIGXFSZ = 25;
constexpr int SIGVTALRM = 26;
constexpr int SIGPROF = 27;
constexpr int SIGWINCH = 28;
constexpr int SIGPOLL = 29;
constexpr int SIGSYS = 31;
constexpr int SIGRTMIN = 32;

// Default actions over signals 1-31, bit n-1 for signal n.
constexpr u32 SIG_KERNEL_ONLY_MASK = 0x00040100;
constexpr u32 SIG_KERNEL_STOP_MASK = 0x003C0000;
constexpr u32 SIG_KERNEL_COREDUMP_MASK = 0x418004FC;
constexpr u32 SIG_KERNEL_IGNORE_MASK = 0x08430000;
constexpr u32 SYNCHRONOUS_MASK = 0x400004D8;

// Signal information codes.
constexpr int SI_USER = 0;
constexpr int SI_KERNEL = 0x80;
constexpr int SI_QUEUE = -1;
constexpr int SI_TIMER = -2;
constexpr int SI_MESGQ = -3;
constexpr int SI_ASYNCIO = -4;
constexpr int SI_SIGIO = -5;
constexpr int SI_TKILL = -6;
constexpr int SI_DETHREAD = -7;
constexpr int SI_ASYNCNL = -60;
constexpr int CLD_EXITED = 1;
constexpr int CLD_KILLED = 2;
constexpr int CLD_DUMPED = 3;
constexpr int CLD_TRAPPED = 4;
constexpr int CLD_STOPPED = 5;
constexpr int CLD_CONTINUED = 6;

// Action handlers and flags.
constexpr unsigned long SIG_DFL = 0;
constexpr unsigned long SIG_IGN = 1;
constexpr unsigned long SIG_KTHREAD = 2; // kernel thread accepts kernel-sent signals
constexpr unsigned long SA_NOCLDSTOP = 0x1;
constexpr unsigned long SA_NOCLDWAIT = 0x2;
constexpr unsigned long SA_SIGINFO = 0x4;
constexpr unsigned long SA_RESTORER = 0x04000000;
constexpr unsigned long SA_ONSTACK = 0x08000000;
constexpr unsigned long SA_RESTART = 0x10000000;
constexpr unsigned long SA_NODEFER = 0x40000000;
constexpr unsigned long SA_RESETHAND = 0x80000000;

// Job-control word of a task.
constexpr unsigned long JOBCTL_STOP_SIGMASK = 0xffff;
constexpr unsigned long JOBCTL_STOP_DEQUEUED = 0x10000;
constexpr unsigned long JOBCTL_STOP_PENDING = 0x20000;
constexpr unsigned long JOBCTL_STOP_CONSUME = 0x40000;
constexpr unsigned long JOBCTL_TRAP_STOP = 0x80000;
constexpr unsigned long JOBCTL_TRAP_NOTIFY = 0x100000;
constexpr unsigned long JOBCTL_TRAPPING = 0x200000;
constexpr unsigned long JOBCTL_LISTENING = 0x400000;
constexpr unsigned long JOBCTL_TRAP_FREEZE = 0x800000;
constexpr int JOBCTL_TRAPPING_BIT = 21;
constexpr unsigned long JOBCTL_TRAP_MASK = JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY;
constexpr unsigned long JOBCTL_PENDING_MASK = JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK;

// Thread-group flags.
constexpr unsigned int SIGNAL_STOP_STOPPED = 0x1;
constexpr unsigned int SIGNAL_STOP_CONTINUED = 0x2;
constexpr unsigned int SIGNAL_GROUP_EXIT = 0x4;
constexpr unsigned int SIGNAL_GROUP_COREDUMP = 0x8;
constexpr unsigned int SIGNAL_CLD_STOPPED = 0x10;
constexpr unsigned int SIGNAL_CLD_CONTINUED = 0x20;
constexpr unsigned int SIGNAL_UNKILLABLE = 0x40;
constexpr unsigned int SIGNAL_STOP_MASK = 0x33;

// Send types: one thread, its thread group, a process group, a session.
constexpr int PIDTYPE_SEND_PID = 0;
constexpr int PIDTYPE_SEND_TGID = 1;
constexpr int PIDTYPE_SEND_PGID = 2;
constexpr int PIDTYPE_SEND_SID = 3;

// The kernel form of the signal information: 32 bytes, the first 32 of the
// 128-byte user record.
struct kernel_siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        struct {
            int pid;
            u32 uid;
        } kill;
        struct {
            int tid;
            int overrun;
            u32 value;
            int sys_private; // re-arm cookie, cleared before user space sees it
        } timer;
        struct {
            int pid;
            u32 uid;
            u32 value;
        } rt;
        struct {
            int pid;
            u32 uid;
            int status;
            s32 utime;
            s32 stime;
        } child;
        struct {
            u32 addr;
            u32 extra[4];
        } fault;
        struct {
            s32 band;
            int fd;
        } poll;
        struct {
            u32 call_addr;
            int syscall;
            u32 arch;
        } sys;
        u32 words[5];
    };
};
static_assert(sizeof(kernel_siginfo) == 32, "the kernel part of the user record");

constexpr unsigned int SIGINFO_USER_SIZE = 128;

// The special information pointers: none from user space, kernel-private.
inline kernel_siginfo *SEND_SIG_NOINFO() { return nullptr; }
inline kernel_siginfo *SEND_SIG_PRIV() { return reinterpret_cast<kernel_siginfo *>(uintptr_t(1)); }
inline bool siginfo_is_special(const kernel_siginfo *info) { return uintptr_t(info) <= 1; }

// A queued signal.
constexpr int SIGQUEUE_PREALLOC = 1;
struct sigqueue {
    list_head list;
    int flags;
    kernel_siginfo info;
    uid_accounting *user;
};

// Signals a fork in progress must see when it finishes; on the group's
// multiprocess list while the fork runs.
struct multiprocess_signals {
    sigset64 signal;
    hlist_node node;
};

// The signal to deliver and its action, filled for the frame builder.
struct signal_delivery {
    int sig;
    unsigned long handler;
    unsigned long sa_flags;
    sigset64 sa_mask;
    unsigned long restorer;
    kernel_siginfo info;
};

// Alternate signal stacks.
constexpr int SS_ONSTACK = 1;
constexpr int SS_DISABLE = 2;
constexpr unsigned int SS_AUTODISARM = 0x80000000u;
constexpr unsigned int SS_FLAG_BITS = SS_AUTODISARM;
constexpr unsigned int MINSIGSTKSZ = 2048;

// Local flag: the saved mask comes back after the handler (sigsuspend and
// the waiting calls that take a mask).
constexpr unsigned long TLF_RESTORE_SIGMASK = 0x4;

// Layouts of the union, chosen by signal and code.
enum class siginfo_layout { kill, timer, rt, child, fault, fault_mce, fault_bnd, fault_pkey, poll, sys };

inline constexpr sigset64 sigbit(int sig) { return 1ULL << (sig - 1); }
// One signal's bit set or cleared with one word's operation.
inline void sigset_add_sig(sigset64 *set, int sig)
{
    const unsigned int b = static_cast<unsigned int>(sig - 1);
    *set |= b < 32 ? static_cast<sigset64>(1u << b) : static_cast<sigset64>(1u << (b & 31)) << 32;
}
inline void sigset_del_sig(sigset64 *set, int sig)
{
    const unsigned int b = static_cast<unsigned int>(sig - 1);
    *set &= ~(b < 32 ? static_cast<sigset64>(1u << b) : static_cast<sigset64>(1u << (b & 31)) << 32);
}
inline constexpr bool sig_valid(int sig) { return sig >= 1 && sig <= _NSIG; }
inline constexpr bool sig_in_mask(int sig, u32 mask) { return sig >= 1 && sig < SIGRTMIN && (mask >> (sig - 1)) & 1; }
inline constexpr bool sig_kernel_only(int sig) { return sig_in_mask(sig, SIG_KERNEL_ONLY_MASK); }
inline constexpr bool sig_kernel_stop(int sig) { return sig_in_mask(sig, SIG_KERNEL_STOP_MASK); }
inline constexpr bool sig_kernel_coredump(int sig) { return sig_in_mask(sig, SIG_KERNEL_COREDUMP_MASK); }
inline constexpr bool sig_kernel_ignore(int sig) { return sig_in_mask(sig, SIG_KERNEL_IGNORE_MASK); }
inline constexpr bool sig_synchronous(int sig) { return sig_in_mask(sig, SYNCHRONOUS_MASK); }
// Terminates (with or without core) by default: everything not stop or ignore.
inline constexpr bool sig_fatal_default(int sig) { return !sig_kernel_stop(sig) && !sig_kernel_ignore(sig); }

// Portable rules (kernel/signal_rules.cpp).
bool siginfo_layout_known(int sig, int code);
siginfo_layout siginfo_layout_of(int sig, int code);
// The next signal to take from the set: synchronous ones of the first word
// first, else the lowest; 0 when nothing is pending outside the mask.
inline int signal_pick_next_pending(sigset64 pending, sigset64 mask)
{
    sigset64 x = pending & ~mask;
    if (!x)
        return 0;
    u32 sync = (u32)x & SYNCHRONOUS_MASK;
    if (sync)
        return __builtin_ctz(sync) + 1;
    u32 lo = (u32)x;
    return lo ? __builtin_ctz(lo) + 1 : __builtin_ctz((u32)(x >> 32)) + 33;
}
// The pending-flag rule over the job-control word, both pending sets, the
// blocked mask and the freezer state.
inline bool sigpending_wanted(unsigned long jobctl, sigset64 private_set, sigset64 shared_set, sigset64 blocked,
                              bool frozen)
{
    if (jobctl & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE))
        return true;
    if ((private_set | shared_set) & ~blocked)
        return true;
    return frozen;
}
// Checks the 96 bytes after the kernel part of a user record: 0 when the
// layout is known or they are all zero, -E2BIG otherwise.
int siginfo_tail_check(const kernel_siginfo *info, const u8 *tail, unsigned int tail_len);

// Generation (kernel/signal.cpp). Callers hold nothing unless they say.
void sigqueue_cache_init();
[[nodiscard]] int send_sig_info(int sig, kernel_siginfo *info, task_struct *t);
int send_sig(int sig, task_struct *t, int priv);
int kill_pid(pid_object *pid, int sig, int priv);
int kill_pid_info_send(int sig, kernel_siginfo *info, pid_object *pid);
int kill_pgrp_info_locked(int sig, kernel_siginfo *info, pid_object *pgrp);
int kill_pid_usb_asyncio(int sig, int errno_value, unsigned long addr, pid_object *pid, const credentials *cred);
int kill_permission_check(int sig, kernel_siginfo *info, task_struct *t);
int signal_deliver_to_task(int sig, kernel_siginfo *info, task_struct *t, int type);
// The caller holds the target's handler lock.
int group_signal_send_locked(int sig, kernel_siginfo *info, task_struct *t);
int signal_send_common(int sig, kernel_siginfo *info, task_struct *t, int type);

// Forced signals: unblocked and undefaulted first.
int signal_force_on_task(kernel_siginfo *info, task_struct *t);
int signal_force_on_current(kernel_siginfo *info);
void signal_force_segv(int sig);
void force_sig(int sig);
void signal_force_fault(int sig, int code, unsigned long addr);
void signal_force_fault_errno(int sig, int code, int errno_value, unsigned long addr);
int send_sig_mceerr(int code, unsigned long addr, int lsb, task_struct *t);

// Kills every other thread of t's group; the caller holds the handler lock.
int kill_other_threads(task_struct *t);
void signal_wake_task(task_struct *t, bool kill);

// Pending sets and the pending flag.
// Frees an entry that no timer owns and that is on no queue.
void sigqueue_free(sigqueue *q);
void sigqueue_flush(sigpending *q);
void sigqueue_flush_mask(sigset64 mask, sigpending *q);
void flush_signals(task_struct *t);
void itimer_signals_flush();
void shared_pending_retarget(task_struct *t, sigset64 which);
bool task_sigpending_recompute(task_struct *t);
// Job-control requests of a task, under its handler lock.
bool jobctl_pending_set(task_struct *t, unsigned long mask);
void jobctl_pending_clear(task_struct *t, unsigned long mask);
void jobctl_trapping_clear(task_struct *t);
void recalc_sigpending();
void sigpending_recompute_current();

// Entries owned by POSIX timers.
sigqueue *timer_sigqueue_alloc();
void timer_sigqueue_free(sigqueue *q);
int timer_signal_send(sigqueue *q, pid_object *pid, int type);

// Locks the task's handler table (masks interrupts): false for a released task.
bool task_sighand_lock(task_struct *t, unsigned long *flags);
void task_sighand_unlock(task_struct *t, unsigned long *flags);

// "print-fatal-signals".
extern int print_fatal_signals;

// Taking a user record: 0, -EFAULT or -E2BIG.
[[nodiscard]] int siginfo_copy_from_user(kernel_siginfo *to, const void *from);

// System calls.
long kill_syscall(int pid, int sig);
long tkill_syscall(int tid, int sig);
long tgkill_syscall(int tgid, int tid, int sig);
long rt_sigqueueinfo_syscall(int pid, int sig, const void *uinfo);
long rt_tgsigqueueinfo_syscall(int tgid, int tid, int sig, const void *uinfo);
long pidfd_send_signal_syscall(int pidfd, int sig, const void *uinfo, unsigned int flags);
// The siginfo of kill and its relatives: the caller's tgid and uid.
kernel_siginfo kill_siginfo(int sig, int code);

// Delivery (kernel/signal_deliver.cpp).
struct k_sigaction;
struct timespec64;
struct old_timespec32;
struct kernel_timespec;
// On the way back to user mode: true when a handler must run.
bool signal_get_deliverable(signal_delivery *ksig);
void signal_frame_setup_finish(int failed, signal_delivery *ksig, int stepping);
// Takes the next signal outside mask; the caller holds the handler lock.
int dequeue_signal(task_struct *t, sigset64 mask, kernel_siginfo *info);
void parent_notify_stop(task_struct *t, bool for_ptracer, int why);
// A thread joining its group's stop (handler lock held): true when it
// completed the stop.
bool task_participate_group_stop(task_struct *t);
void exit_signals_mark(task_struct *t);
void current_blocked_set(sigset64 set);
void current_blocked_set_raw(sigset64 set);
int sigprocmask(int how, sigset64 *set, sigset64 *oldset);
[[nodiscard]] int user_sigmask_install(const sigset64 *umask, size_t sigsetsize);
// A user signal set (two words, signals 1 to 32 first): 0 or -EFAULT.
[[nodiscard]] int sigset_from_user(sigset64 *set, const void *from);
[[nodiscard]] int sigset_to_user(void *to, sigset64 set);
void kernel_sigaction(int sig, unsigned long handler);
void signals_ignore_all(task_struct *t);
void signal_handlers_reset(task_struct *t, bool force_default);
bool signal_is_unhandled(task_struct *t, int sig);
int sigaction_change(int sig, const k_sigaction *act, k_sigaction *oact);
int sigtimedwait_do(sigset64 which, kernel_siginfo *info, const timespec64 *ts);
// The 32 kernel bytes, then 96 zero bytes: 0 or -EFAULT.
[[nodiscard]] int siginfo_copy_to_user(void *to, const kernel_siginfo *from);
int altstack_save_to_user(void *ustack, unsigned long sp);
int altstack_restore_from_user(const void *ustack);

long restart_syscall_call();
long pause_syscall();
long sigaltstack_syscall(const void *uss, void *uoss);
long rt_sigprocmask_syscall(int how, const sigset64 *nset, sigset64 *oset, size_t sigsetsize);
long sigprocmask_syscall(int how, const u32 *nset, u32 *oset);
long rt_sigpending_syscall(sigset64 *uset, size_t sigsetsize);
long sigpending_syscall(u32 *uset);
long rt_sigaction_syscall(int sig, const void *uact, void *uoact, size_t sigsetsize);
long sigaction_syscall(int sig, const void *uact, void *uoact);
long signal_syscall(int sig, unsigned long handler);
long rt_sigsuspend_syscall(const sigset64 *umask, size_t sigsetsize);
long sigsuspend_syscall(int, int, u32 mask);
long rt_sigtimedwait_syscall(const sigset64 *uthese, void *uinfo, const old_timespec32 *uts, size_t sigsetsize);
long rt_sigtimedwait_time64_syscall(const sigset64 *uthese, void *uinfo, const kernel_timespec *uts,
                                    size_t sigsetsize);
