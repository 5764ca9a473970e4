// Secure computing: strict and filter modes, the classic-program checker
// for seccomp_data, filter attachment with thread sync, the actions, and
// the seccomp call's queries.
#include <morvu/compiler.h>
#include <morvu/seccomp.h>
#include <morvu/slab.h>
#include <morvu/pid.h>
#include <morvu/pid_wait.h>
#include <morvu/ptrace.h>
#include <morvu/poll.h>
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/cred.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/uaccess.h>
#include <net/filter_classic.h>
#include <asm/ptrace.h>
#include <uapi/unistd.h>

namespace {

// Decides whether a system call of a task under seccomp may run: the checks return 0 to let it go
// on and -1 to skip it. seccomp_strict_check handles a lone filter directly and leaves the rest to
// seccomp_run_filters, while seccomp_act carries out a verdict other than allow. Filters link
// through prev from newest to oldest, so tasks can share the older part of a chain. A filter's
// refs keep its memory, and its users tell whether a task can still reach it, which its listener
// wants to know. New filters are checked and built first, then attached with interrupts off.
constexpr unsigned int SECCOMP_SET_MODE_STRICT = 0;
constexpr unsigned int SECCOMP_SET_MODE_FILTER = 1;
constexpr unsigned int SECCOMP_GET_ACTION_AVAIL = 2;
constexpr unsigned int SECCOMP_GET_NOTIF_SIZES = 3;

// Codes a program may use as they are.
constexpr u8 allowed_codes[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c, 0x1d, 0x24, 0x25, 0x2c, 0x2d, 0x34,
    0x35, 0x3c, 0x3d, 0x44, 0x45, 0x4c, 0x4d, 0x54, 0x5c, 0x60, 0x61, 0x64, 0x6c, 0x74, 0x7c, 0x84, 0x87, 0xa4, 0xac,
};

// The code is compared at full width, so 0x0106 does not pass as 0x06. Code 0x20 is missing from
// the table because seccomp_check_filter handles it before asking here.
bool code_allowed(u16 code)
{
    for (u8 c : allowed_codes)
        if (code == c)
            return true;
    return false;
}

// The number of the call in the frame, or -1 when the frame is no call.
int frame_syscall_nr(const pt_regs *regs) { return (regs->trap & ~0xfUL) == 0xc00 ? (int)regs->gpr[0] : -1; }

[[noreturn]] void seccomp_kill_thread(int sig)
{
    // The mode changes before the exit, so a check that still ran for this task would kill it
    // again and not consult its filters.
    get_current()->seccomp.mode = SECCOMP_MODE_DEAD;
    do_exit(sig);
}

constexpr unsigned long PTRACE_O_TRACESECCOMP = 0x80;
constexpr int PTRACE_EVENT_SECCOMP = 7;
constexpr int SYS_SECCOMP = 1;

// Builds the record that filters and supervisors see. The casts cut each argument to 32 bits and
// leave the upper half zero, so an argument of -1 reads as 0xffffffff.
inline void seccomp_data_fill(const pt_regs *regs, int nr, seccomp_data *sd)
{
    sd->nr = nr;
    sd->arch = SECCOMP_ARCH_PPC;
    sd->instruction_pointer = regs->nip;
    // The first argument's register holds the preset result by now.
    sd->args[0] = (u32)regs->orig_gpr3;
    sd->args[1] = (u32)regs->gpr[4];
    sd->args[2] = (u32)regs->gpr[5];
    sd->args[3] = (u32)regs->gpr[6];
    sd->args[4] = (u32)regs->gpr[7];
    sd->args[5] = (u32)regs->gpr[8];
}

// Walks down while each filter's last user goes: its listener hears a hang-up.
void seccomp_filter_orphan(seccomp_filter *f)
{
    // Stops at the first filter that still has a user, since that one keeps the older filters in
    // use too. The count of 0 in the wake-up means no limit on exclusive waiters.
    for (; f && refcount_dec_and_test(&f->users); f = f->prev)
        if (waitqueue_active(&f->wqh))
            __wake_up(&f->wqh, TASK_NORMAL, 0, reinterpret_cast<void *>(uintptr_t(POLLHUP)));
}

int seccomp_run_filters(pt_regs *regs, int nr, const seccomp_data *given, bool recheck);

// The trace action: the tracer that asked for seccomp events sees event 7
// and may change the call, which is then checked again.
int seccomp_trace(pt_regs *regs, u32 data, bool recheck)
{
    task_struct *me = get_current();
    // A second trace verdict counts as an allow. This also limits the recursion through
    // seccomp_run_filters to one level.
    if (recheck)
        return 0;
    // With no tracer that asked for these events, the call is skipped and fails with -ENOSYS.
    if (!(me->ptrace & PT_PTRACED) || !(me->ptrace & (PTRACE_O_TRACESECCOMP << PT_OPT_FLAG_SHIFT))) {
        regs->gpr[3] = (unsigned long)-ENOSYS;
        return -1;
    }
    me->ptrace_message = data;
    // The event sits above the signal number: (7 << 8) | 5 = 0x705.
    ptrace_trap_notify((PTRACE_EVENT_SECCOMP << 8) | SIGTRAP);
    if (fatal_signal_pending(me))
        return -1;
    // The number is read again because the tracer may have changed it during the stop. A negative
    // one skips the call and leaves gpr[3] untouched.
    const int nr = frame_syscall_nr(regs);
    if (nr < 0)
        return -1;
    // Passing no record makes the filters read the changed frame and not the values from before
    // the stop.
    return seccomp_run_filters(regs, nr, nullptr, true) ? -1 : 0;
}

// Every result but an allow, out of line so that the allow keeps a small
// frame.
noinline int seccomp_act(pt_regs *regs, u32 ret, const seccomp_filter *match, const seccomp_data *sd, bool recheck)
{
    task_struct *me = get_current();
    u32 data = ret & SECCOMP_RET_DATA;
    switch (ret & SECCOMP_RET_ACTION_FULL) {
    case SECCOMP_RET_ALLOW:
    case SECCOMP_RET_LOG:
        return 0;
    case SECCOMP_RET_ERRNO:
        // Data of 13 makes the call return -13, larger values are capped at MAX_ERRNO, and data of
        // 0 skips the call with a result of 0.
        if (data > MAX_ERRNO)
            data = MAX_ERRNO;
        regs->gpr[3] = (unsigned long)-(long)data;
        return -1;
    case SECCOMP_RET_TRAP: {
        // Puts the first argument back over the preset result, so the signal handler finds the
        // registers as they were at the call.
        regs->gpr[3] = regs->orig_gpr3;
        kernel_siginfo info = {};
        info.si_signo = SIGSYS;
        info.si_code = SYS_SECCOMP;
        info.si_errno = (int)data;
        info.sys.call_addr = (u32)sd->instruction_pointer;
        info.sys.syscall = sd->nr;
        info.sys.arch = SECCOMP_ARCH_PPC;
        (void)signal_force_on_current(&info);
        return -1;
    }
    case SECCOMP_RET_USER_NOTIF: {
        long result = 0;
        // Sleeps until the supervisor answers. A return of 0 means it told the call to continue,
        // so gpr[3] stays as it was; otherwise its answer becomes the result.
        if (!seccomp_user_notify(const_cast<seccomp_filter *>(match), sd, &result))
            return 0;
        regs->gpr[3] = (unsigned long)result;
        return -1;
    }
    case SECCOMP_RET_TRACE:
        return seccomp_trace(regs, data, recheck);
    case SECCOMP_RET_KILL_THREAD:
        me->seccomp.mode = SECCOMP_MODE_DEAD;
        regs->gpr[3] = regs->orig_gpr3;
        do_exit(SIGSYS);
    // A verdict that the switch does not know ends the whole thread group, so an unknown action
    // never lets a call through.
    default: // kill_process and values outside the table
        me->seccomp.mode = SECCOMP_MODE_DEAD;
        regs->gpr[3] = regs->orig_gpr3;
        thread_group_exit(SIGSYS);
    }
}


// Every result but an allow, for a call whose programs read its frame: the
// actions read a filled record.
noinline int seccomp_act_on_frame(pt_regs *regs, int nr, u32 ret, const seccomp_filter *match, bool recheck)
{
    // The record stays on this stack for the whole action, which a supervisor's notification
    // relies on: it points to sd until the answer comes.
    seccomp_data local;
    seccomp_data_fill(regs, nr, &local);
    return seccomp_act(regs, ret, match, &local, recheck);
}

// Without given data the programs read the frame itself, so an allowed
// call fills no record.
__unguarded int seccomp_run_filters(pt_regs *regs, int nr, const seccomp_data *given, bool recheck)
{
    // Read once, so the whole check works on one chain even if another thread's sync replaces the
    // pointer meanwhile.
    const seccomp_filter *chain = READ_ONCE(get_current()->seccomp.filter);
    // One program: its result stands (for an allow, the match is not used).
    const seccomp_filter *match = chain;
    u32 ret;
    // Filter mode without a chain is a broken state, so the call is refused by killing the
    // process.
    if (WARN_ON(!chain))
        ret = SECCOMP_RET_KILL_PROCESS;
    else if (given)
        ret = chain->prev ? seccomp_chain_result(chain, given, &match) : seccomp_run_program(chain->prog, given);
    else if (!chain->prev)
        ret = seccomp_run_program_on_frame(chain->prog, regs, nr);
    else
        ret = seccomp_chain_result_on_frame(chain, regs, nr, &match);
    if (likely((ret & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ALLOW))
        return 0;
    if (given)
        return seccomp_act(regs, ret, match, given, recheck);
    return seccomp_act_on_frame(regs, nr, ret, match, recheck);
}
} // namespace

// For a caller that has already run the filter on the frame and needs its verdict carried out. It
// passes recheck as false, so a trace verdict can still stop for the tracer.
int seccomp_frame_act(pt_regs *regs, int nr, u32 ret, const seccomp_filter *match)
{
    return seccomp_act_on_frame(regs, nr, ret, match, false);
}

// Checks each instruction and rewrites some in place. A program must pass through once at most:
// the loads become code 0x21, which code_allowed refuses, so a second pass would fail, as does a
// program that brings 0x21 itself. After an error the array may be partly rewritten.
int seccomp_check_filter(sock_filter *filter, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++) {
        sock_filter &f = filter[i];
        switch (f.code) {
        case 0x20: // the word at k of seccomp_data
            // The record has 64 bytes, so 60 is the last valid offset. Offset 4 reads arch; 62
            // fails the alignment test and 64 the range test.
            if (f.k > 63 || (f.k & 3))
                return -EINVAL;
            f.code = 0x21;
            break;
        case 0x80: // the data length into A
            // The length is a constant, so the instruction turns into loading the immediate value
            // 64.
            f.code = 0x00;
            f.k = sizeof(seccomp_data);
            break;
        case 0x81: // and into X
            f.code = 0x01;
            f.k = sizeof(seccomp_data);
            break;
        default:
            if (!code_allowed(f.code))
                return -EINVAL;
        }
    }
    return 0;
}

namespace {
// Every mode but filter, out of line so that the filter check needs no frame.
noinline int seccomp_check_other_modes(pt_regs *regs, int nr, int mode)
{
    switch (mode) {
    case SECCOMP_MODE_STRICT:
        // Strict mode leaves a task these four calls; another one ends the thread with SIGKILL.
        if (nr == __NR_read || nr == __NR_write || nr == __NR_exit || nr == __NR_rt_sigreturn)
            return 0;
        seccomp_kill_thread(SIGKILL);
    // Reached with two or more filters, or with none, since seccomp_strict_check handles a single
    // one itself.
    case SECCOMP_MODE_FILTER:
        return seccomp_run_filters(regs, nr, nullptr, false);
    case SECCOMP_MODE_DEAD:
        WARN_ON_ONCE(true);
        seccomp_kill_thread(SIGKILL);
    default:
        // The flag comes only with strict or filter mode.
        WARN_ON_ONCE(true);
        seccomp_kill_thread(SIGKILL);
    }
}
} // namespace

__unguarded int seccomp_strict_check(pt_regs *regs)
{
    task_struct *me = get_current();
    const int nr = frame_syscall_nr(regs);
    const int mode = me->seccomp.mode;
    if (likely(mode == SECCOMP_MODE_FILTER)) {
        const seccomp_filter *chain = READ_ONCE(me->seccomp.filter);
        // A lone filter needs neither a walk nor a search for the deciding filter, so it takes the
        // short path.
        if (likely(chain && !chain->prev))
            return seccomp_check_one_on_frame(chain, regs, nr);
    }
    return seccomp_check_other_modes(regs, nr, mode);
}

void seccomp_filter_put(seccomp_filter *f)
{
    // A freed filter gives up the reference it held on its prev, so the loop goes on to that one.
    // If B sits on A, with refs 1 for B and 2 for A, a put of B frees B, lowers A to 1 and stops.
    while (f && refcount_dec_and_test(&f->refs)) {
        seccomp_filter *prev = f->prev;
        bpf_prog_destroy(f->prog);
        kfree(f);
        f = prev;
    }
}

// Expects the child to hold a copy of the parent's filter pointer already and adds the counts for
// it. Counting the newest filter is enough, because it keeps the older ones.
void seccomp_filter_get(task_struct *child)
{
    seccomp_filter *f = child->seccomp.filter;
    if (!f)
        return;
    refcount_inc(&f->refs);
    refcount_inc(&f->users);
}

void seccomp_task_release(task_struct *t)
{
    seccomp_filter *f = t->seccomp.filter;
    t->seccomp.filter = nullptr;
    // Orphaning comes before the put, which may free the very filters whose queues the orphan step
    // wakes.
    seccomp_filter_orphan(f);
    seccomp_filter_put(f);
}

namespace {

bool seccomp_chain_contains(const seccomp_filter *chain, const seccomp_filter *f)
{
    for (; chain; chain = chain->prev)
        if (chain == f)
            return true;
    return false;
}

// 0 when every other thread can take the caller's chain, else the first
// thread that cannot (its id, or -ESRCH).
long seccomp_can_sync_threads(task_struct *me, unsigned int flags)
{
    task_struct *t;
    list_for_each_entry(t, &me->signal->thread_head, thread_node) {
        if (t == me)
            continue;
        // A thread's own chain must lie inside the caller's, so none of its
        // filters is lost by taking the caller's chain.
        if (t->seccomp.mode == SECCOMP_MODE_DISABLED ||
            (t->seccomp.mode == SECCOMP_MODE_FILTER &&
             (!t->seccomp.filter || seccomp_chain_contains(me->seccomp.filter, t->seccomp.filter))))
            continue;
        if (flags & SECCOMP_FILTER_FLAG_TSYNC_ESRCH)
            return -ESRCH;
        const int id = task_pid_vnr(t);
        // An id of 0 would read as success to the caller, so it is turned into an error.
        if (WARN_ON(id == 0))
            return -ESRCH;
        return id;
    }
    return 0;
}

// Gives every other thread the caller's chain. It cannot fail or undo anything, so
// seccomp_can_sync_threads must have returned 0 first, with no change to the threads in between.
void seccomp_sync_threads(task_struct *me)
{
    task_struct *t;
    list_for_each_entry(t, &me->signal->thread_head, thread_node) {
        if (t == me)
            continue;
        seccomp_filter *f = me->seccomp.filter;
        // The thread gets its own counts on the new chain before its old one is dropped. The old
        // filters lie inside the new chain, so they lose one user but stay.
        refcount_inc(&f->refs);
        refcount_inc(&f->users);
        seccomp_filter *old = t->seccomp.filter;
        t->seccomp.filter = f;
        seccomp_filter_orphan(old);
        seccomp_filter_put(old);
        t->seccomp.filter_count = me->seccomp.filter_count;
        // The thread now runs under filters that an unprivileged caller may have chosen, so it
        // must not gain privileges through exec either. The update is atomic because the thread
        // may change its other flags at the same time.
        if (task_no_new_privs(me))
            __atomic_or_fetch(&t->atomic_flags, TASK_NO_NEW_PRIVS, __ATOMIC_RELAXED);
        if (t->seccomp.mode == SECCOMP_MODE_DISABLED) {
            // The chain is stored before the mode, as filter mode with an empty chain gets the
            // process killed.
            t->seccomp.mode = SECCOMP_MODE_FILTER;
            task_flag_set(t, TIF_SECCOMP_MASK);
        }
    }
}

// Copies and builds a filter that no task uses yet. On failure it returns null with the reason in
// err; on success the caller owns the one reference and must attach the filter or put it.
seccomp_filter *seccomp_prepare_filter(const void *uprog, long *err)
{
    sock_fprog fprog;
    if (_copy_from_user(&fprog, uprog, sizeof(fprog))) {
        *err = -EFAULT;
        return nullptr;
    }
    if (fprog.len == 0 || fprog.len > BPF_MAXINSNS) {
        *err = -EINVAL;
        return nullptr;
    }
    // Without no_new_privs or CAP_SYS_ADMIN, a caller could run a privileged program under a
    // filter that makes its calls fail in misleading ways.
    if (!task_no_new_privs(get_current()) && !ns_capable_noaudit(current_user_ns(), CAP_SYS_ADMIN)) {
        *err = -EACCES;
        return nullptr;
    }
    // Zeroed memory matters: prev, notif and log start out empty, and later code tests them.
    auto *f = static_cast<seccomp_filter *>(kzalloc(sizeof(seccomp_filter), GFP_KERNEL | __GFP_NOWARN));
    if (!f) {
        *err = -ENOMEM;
        return nullptr;
    }
    mutex_init(&f->notify_lock);
    const int r = bpf_prog_create_from_user(&f->prog, &fprog, seccomp_check_filter, false);
    if (r) {
        // The program was not created, so a plain kfree takes the place of seccomp_filter_put.
        kfree(f);
        *err = r;
        return nullptr;
    }
    // Both counts stand for the creator and pass to the task when the filter is attached.
    refcount_set(&f->refs, 1);
    refcount_set(&f->users, 1);
    init_waitqueue_head(&f->wqh);
    return f;
}

// Runs with interrupts off. The tests all come before the first change, so an error leaves the
// task and its threads as they were, and the filter still belongs to the caller.
long seccomp_attach_locked(seccomp_filter *f, unsigned int flags)
{
    task_struct *me = get_current();
    if (me->seccomp.mode != SECCOMP_MODE_DISABLED && me->seccomp.mode != SECCOMP_MODE_FILTER)
        return -EINVAL;
    // A chain may have one live listener at a time. Closing it clears notif, after which another
    // filter may bring a new one.
    if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER)
        for (const seccomp_filter *w = me->seccomp.filter; w; w = w->prev)
            if (w->notif)
                return -EBUSY;
    // Each older filter costs its length plus 4, which bounds the work per call. A new filter of
    // 100 instructions over two of 50 and 30 counts 100 + 54 + 34 = 188.
    unsigned long total = f->prog->len;
    for (const seccomp_filter *w = me->seccomp.filter; w; w = w->prev)
        total += w->prog->len + 4;
    if (total > SECCOMP_MAX_INSNS_PER_PATH)
        return -ENOMEM;
    if (flags & SECCOMP_FILTER_FLAG_TSYNC) {
        const long r = seccomp_can_sync_threads(me, flags);
        if (r)
            return r;
    }
    if (flags & SECCOMP_FILTER_FLAG_LOG)
        f->log = 1;
    // The task's refs and users on the old head pass to the new filter, so no count changes here.
    f->prev = me->seccomp.filter;
    me->seccomp.filter = f;
    me->seccomp.filter_count++;
    if (flags & SECCOMP_FILTER_FLAG_TSYNC)
        seccomp_sync_threads(me);
    me->seccomp.mode = SECCOMP_MODE_FILTER;
    // The flag goes on last, when the chain and the mode that the check reads are in place.
    task_flag_set(me, TIF_SECCOMP_MASK);
    return 0;
}

constexpr unsigned int SECCOMP_FILTER_FLAGS_KNOWN = SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_LOG |
                                                    SECCOMP_FILTER_FLAG_SPEC_ALLOW | SECCOMP_FILTER_FLAG_NEW_LISTENER |
                                                    SECCOMP_FILTER_FLAG_TSYNC_ESRCH;

} // namespace

static long seccomp_set_mode_filter(unsigned int flags, const void *uprog)
{
    if (flags & ~SECCOMP_FILTER_FLAGS_KNOWN)
        return -EINVAL;
    // A thread-sync failure reports a thread id, which the listener's
    // descriptor would be mistaken for.
    if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) &&
        !(flags & SECCOMP_FILTER_FLAG_TSYNC_ESRCH))
        return -EINVAL;
    long err = 0;
    seccomp_filter *f = seccomp_prepare_filter(uprog, &err);
    if (!f)
        return err;
    int listener_fd = -1;
    file *listener = nullptr;
    if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) {
        listener_fd = get_unused_fd_flags(0x80000 /* close-on-exec */);
        if (listener_fd < 0) {
            seccomp_filter_put(f);
            return listener_fd;
        }
        // The listener takes its own reference on the filter. It is created before the attach so
        // that a failure here leaves no filter installed.
        listener = seccomp_listener_create(f);
        if (IS_ERR(listener)) {
            put_unused_fd((unsigned)listener_fd);
            seccomp_filter_put(f);
            return PTR_ERR(listener);
        }
    }
    task_struct *me = get_current();
    // The mutex keeps the thread group steady from the compatibility check to the switch. It is
    // taken before interrupts go off because waiting for it may sleep.
    if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && mutex_lock_killable(&me->signal->cred_guard_mutex)) {
        err = -EINVAL;
    } else {
        {
            irq_save_guard irq;
            err = seccomp_attach_locked(f, flags);
        }
        if (flags & SECCOMP_FILTER_FLAG_TSYNC)
            mutex_unlock(&me->signal->cred_guard_mutex);
    }
    // Here err may also be a positive thread id from a failed sync, so anything but 0 counts as
    // failure.
    if (!err && listener) {
        // Installing the descriptor is the last step, because from then on other threads can use
        // or close it and it cannot be taken back.
        fd_install((unsigned)listener_fd, listener);
        return listener_fd;
    }
    if (listener) {
        // The file's release detaches the listener and drops its reference.
        fput(listener);
        put_unused_fd((unsigned)listener_fd);
    }
    if (err)
        seccomp_filter_put(f);
    return err;
}

static long seccomp_set_mode_strict()
{
    task_struct *me = get_current();
    irq_save_guard irq;
    // Asking for strict mode twice succeeds, but a task with filters cannot switch to it.
    if (me->seccomp.mode != SECCOMP_MODE_DISABLED && me->seccomp.mode != SECCOMP_MODE_STRICT)
        return -EINVAL;
    me->seccomp.mode = SECCOMP_MODE_STRICT;
    task_flag_set(me, TIF_SECCOMP_MASK);
    return 0;
}

static long seccomp_action_avail(const void *uaction)
{
    u32 action;
    if (_copy_from_user(&action, uaction, sizeof(action)))
        return -EFAULT;
    // Compares the whole word, so an action with data bits set is reported as unavailable.
    switch (action) {
    case SECCOMP_RET_KILL_PROCESS:
    case SECCOMP_RET_KILL_THREAD:
    case SECCOMP_RET_TRAP:
    case SECCOMP_RET_ERRNO:
    case SECCOMP_RET_USER_NOTIF:
    case SECCOMP_RET_TRACE:
    case SECCOMP_RET_LOG:
    case SECCOMP_RET_ALLOW:
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

static long seccomp_notif_sizes_get(void *usizes)
{
    // The first two sizes must match seccomp_notif and seccomp_notif_resp, whose static asserts
    // hold them at 80 and 24.
    const seccomp_notif_sizes sizes = {80, 24, sizeof(seccomp_data)};
    return _copy_to_user(usizes, &sizes, sizeof(sizes)) ? -EFAULT : 0;
}

long seccomp_syscall(unsigned int op, unsigned int flags, void *uargs)
{
    switch (op) {
    case SECCOMP_SET_MODE_STRICT:
        if (flags || uargs)
            return -EINVAL;
        return seccomp_set_mode_strict();
    case SECCOMP_SET_MODE_FILTER:
        return seccomp_set_mode_filter(flags, uargs);
    case SECCOMP_GET_ACTION_AVAIL:
        if (flags)
            return -EINVAL;
        return seccomp_action_avail(uargs);
    case SECCOMP_GET_NOTIF_SIZES:
        if (flags)
            return -EINVAL;
        return seccomp_notif_sizes_get(uargs);
    default:
        return -EINVAL;
    }
}

long seccomp_mode_get() { return get_current()->seccomp.mode; }

long seccomp_prctl_set(unsigned long mode, void *filter)
{
    switch (mode) {
    case SECCOMP_MODE_STRICT:
        // Drops the filter argument, since seccomp_syscall refuses strict mode with a pointer that
        // is not null.
        return seccomp_syscall(SECCOMP_SET_MODE_STRICT, 0, nullptr);
    case SECCOMP_MODE_FILTER:
        return seccomp_syscall(SECCOMP_SET_MODE_FILTER, 0, filter);
    default:
        return -EINVAL;
    }
}

// The sysctls.

constinit u32 seccomp_actions_logged = 0xbf;

namespace {

// Ties a bit of the logging mask to its name. The order of the table, not of the bits, sets the
// order of names in the text.
struct seccomp_log_name {
    u32 bit;
    const char *name;
};
constexpr seccomp_log_name seccomp_log_names[] = {
    {0x1, "kill_process"}, {0x2, "kill_thread"}, {0x4, "trap"}, {0x8, "errno"},
    {0x80, "user_notif"},  {0x10, "trace"},      {0x20, "log"},  {0x40, "allow"},
};
constexpr u32 SECCOMP_LOG_ALLOW = 0x40;
// The eight names with their spaces take 62 characters, so the full list and its terminator fit.
constexpr size_t SECCOMP_NAMES_MAX = 64;

} // namespace

void seccomp_names_from_mask(u32 mask, char *buf, size_t size)
{
    size_t len = 0;
    buf[0] = '\0';
    for (const auto &n : seccomp_log_names) {
        if (!(mask & n.bit))
            continue;
        // snprintf returns the length it wanted, so len can pass size; the size given is then 0
        // and nothing more is written. A mask of 0x5 gives "kill_process trap", with len going
        // from 12 to 17.
        len += (size_t)snprintf(buf + len, len < size ? size - len : 0, "%s%s", len ? " " : "", n.name);
    }
}

// Turns a list such as "errno log" into 0x8 | 0x20 = 0x28. An empty text gives 0, and the caller's
// mask stays unchanged on error.
int seccomp_mask_from_names(const char *text, u32 *mask)
{
    char line[SECCOMP_NAMES_MAX];
    (void)strscpy(line, text, 63); // at most 62 characters
    if (char *nl = strchr(line, '\n'))
        *nl = '\0';
    u32 m = 0;
    // The names are cut apart inside the local copy, so the caller's text stays whole.
    char *cur = line;
    while (cur && *cur) {
        char *next = strchr(cur, ' ');
        if (next)
            *next++ = '\0';
        if (!*cur)
            break; // an empty name ends the list
        u32 bit = 0;
        for (const auto &n : seccomp_log_names)
            if (!strcmp(cur, n.name))
                bit = n.bit;
        // Allow is refused along with unknown names: it has a bit for printing but cannot be
        // chosen for logging.
        if (!bit || bit == SECCOMP_LOG_ALLOW)
            return -EINVAL;
        m |= bit;
        cur = next;
    }
    *mask = m;
    return 0;
}

static int seccomp_actions_logged_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    char names[SECCOMP_NAMES_MAX] = {};
    // Works on a copy of the entry that points to this call's own buffer, so the shared table
    // entry stays unchanged and concurrent users do not mix their text.
    sysctl_entry mine = *e;
    mine.data = names;
    mine.maxlen = sizeof(names);
    if (!write) {
        seccomp_names_from_mask(READ_ONCE(seccomp_actions_logged), names, sizeof(names));
        return proc_dostring(&mine, 0, buf, lenp, ppos);
    }
    // The file mode alone is not enough for a write; the capability is needed as well.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    int r = proc_dostring(&mine, 1, buf, lenp, ppos);
    if (r)
        return r;
    // Parsed into a local first, so a bad list leaves the active mask alone.
    u32 mask;
    r = seccomp_mask_from_names(names, &mask);
    if (r)
        return r;
    WRITE_ONCE(seccomp_actions_logged, mask);
    return 0;
}

static char seccomp_actions_avail[] = "kill_process kill_thread trap errno user_notif trace log allow";

static constinit sysctl_entry seccomp_sysctl_table[] = {
    {.name = "actions_avail", .data = seccomp_actions_avail, .maxlen = sizeof(seccomp_actions_avail),
     .mode = 0444, .child_table = nullptr, .proc_handler = proc_dostring, .poll_record = nullptr,
     .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {.name = "actions_logged", .data = nullptr, .maxlen = SECCOMP_NAMES_MAX, .mode = 0644,
     .child_table = nullptr, .proc_handler = seccomp_actions_logged_handler, .poll_record = nullptr,
     .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {},
};

static int seccomp_sysctl_register()
{
    // A failure costs just the two sysctl files, so it is logged and startup goes on.
    if (!register_sysctl("kernel/seccomp", seccomp_sysctl_table))
        pr_warn("seccomp: sysctl registration failed\n");
    return 0;
}
device_startup_call(seccomp_sysctl_register);
