// The tracing call: trace-me, attach and seize, the check that the target
// is our stopped tracee, the generic requests, register-set copies and the
// system-call information record.
#include <morvu/ptrace.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/list.h>
#include <morvu/irqflags.h>
#include <morvu/mutex.h>
#include <morvu/wait.h>
#include <morvu/uaccess.h>
#include <morvu/mm_gup.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <asm/ptrace.h>
#include <asm/ptrace_arch.h>
#include <asm/syscall.h>

// Exit's release of a reaped task (kernel/exit_task.cpp).
void task_reap(task_struct *p);

namespace {

constexpr u32 AUDIT_ARCH_PPC = 20; // big-endian 32-bit
// Largest signal number a resume or detach may pass in data. The value becomes the tracee's
// exit_code, which its stop reads on waking: 0 resumes it without a signal, 65 is refused with
// -EIO.
constexpr unsigned long SIG_MAX_DATA = 64;
constexpr sigset64 KILL_STOP = sigbit(SIGKILL) | sigbit(SIGSTOP);

bool same_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }

void __user *uptr(unsigned long a) { return reinterpret_cast<void __user *>(a); }

// The security layer's rule for trace-me: the parent holds every capability
// we have within one user name space, or may trace us anyway.
int traceme_allowed(task_struct *parent)
{
    const credentials *cred = current_cred();
    const credentials *pcred = parent->cred;
    if (cred->user_ns == pcred->user_ns && cap_issubset(cred->cap_permitted, pcred->cap_permitted))
        return 0;
    // The capability is looked up on the parent, not on the caller, because the parent is the one
    // that gains control.
    if (task_has_capability_in_ns(parent, cred->user_ns, CAP_SYS_PTRACE))
        return 0;
    return -EPERM;
}

// Interrupts stay masked from the first check to the link, so real_parent cannot change in
// between. With an exiting parent the call reports success but sets up no link; ptrace stays 0,
// and ptrace_stop_current then returns at once instead of sleeping.
long ptrace_traceme()
{
    task_struct *curr = get_current();
    irq_save_guard irq;
    // Also keeps ptrace_link_tracer from meeting a ptrace_entry that is already on a list, which
    // is a BUG_ON there.
    if (curr->ptrace)
        return -EPERM;
    if (int err = traceme_allowed(curr->real_parent))
        return err;
    // A parent on its way out would never collect our stops.
    if (curr->real_parent->flags & PF_EXITING)
        return 0;
    curr->ptrace = PT_PTRACED;
    ptrace_link_tracer(curr, curr->real_parent, curr->real_parent->cred);
    return 0;
}

// The arguments are checked first, then the guard mutex is taken, then the access check, the
// ptrace word and the link are done in one masked section. Nothing on the target has changed when
// an error is returned.
long ptrace_attach(task_struct *task, long request, unsigned long addr, unsigned long flags)
{
    const bool seize = request == PTRACE_SEIZE;
    unsigned int word = PT_PTRACED;
    if (seize) {
        // Seize takes its options in flags and has no use for addr, so it must be zero. A plain
        // attach ignores both and starts with no options.
        if (addr != 0 || (flags & ~PTRACE_O_MASK))
            return -EIO;
        word = PT_PTRACED | PT_SEIZED | (unsigned int)(flags << PT_OPT_FLAG_SHIFT);
    }
    task_struct *curr = get_current();
    // The group test is needed here because ptrace_access_check answers 0 for a target in the
    // caller's own group.
    if ((task->flags & PF_KTHREAD) || same_group(task, curr))
        return -EPERM;
    // Taken before interrupts are masked, since waiting for it may sleep. It is held until the
    // link is made, so that the credentials checked are the ones the link is based on.
    if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;
    long ret;
    {
        irq_save_guard irq;
        ret = ptrace_access_check(task, PTRACE_MODE_ATTACH_REALCREDS);
        // Tested in the same masked section that sets the ptrace word, so two tracers cannot both
        // find the target free.
        if (!ret && (task->exit_state || task->ptrace))
            ret = -EPERM;
        if (!ret) {
            task->ptrace = word;
            ptrace_link_tracer(task, curr, current_cred());
            // Seize sends no signal: a running target runs on until something stops it, such as
            // PTRACE_INTERRUPT, which demands PT_SEIZED.
            if (!seize)
                (void)send_sig_info(SIGSTOP, SEND_SIG_PRIV(), task);
            // A stopped target moves to the traced stop before we return.
            if ((task->state & __TASK_STOPPED) && jobctl_pending_set(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING)) {
                task_flag_set(task, TIF_SIGPENDING_MASK);
                wake_up_state(task, __TASK_STOPPED);
            }
        }
    }
    mutex_unlock(&task->signal->cred_guard_mutex);
    // ptrace_stop_current clears the trapping bit once the target is in its traced state; if the
    // bit was not set there is nothing to wait for. A fatal signal may end the wait early, but the
    // attach already stands, so the result is dropped.
    if (!ret)
        (void)out_of_line_wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, bit_wait, TASK_KILLABLE);
    return ret;
}

// Holds a stopped tracee in its traced sleep while a request runs, so a
// stray SIGKILL cannot move it; true when it was in the traced state.
bool ptrace_freeze_traced(task_struct *task)
{
    if (!(task->state & __TASK_TRACED))
        return false;
    // A listening tracee counts as not stopped, so ordinary requests get -ESRCH. PTRACE_INTERRUPT
    // still reaches it, because ptrace_check_attach skips the state test for that request.
    if (task->jobctl & JOBCTL_LISTENING)
        return false;
    if (fatal_signal_pending(task))
        return false;
    // Stopped at the exec event under its old pid: a thread took over.
    if (task->exit_code == ((PTRACE_EVENT_EXEC << 8) | SIGTRAP) &&
        task->ptrace_message != (unsigned long)task_pid_vnr(task))
        return false;
    // TASK_TRACED is this bit plus TASK_WAKEKILL. Storing only the first takes away the bit by
    // which a fatal signal would wake the sleeper; ptrace_unfreeze_traced puts it back.
    task->state = __TASK_TRACED;
    return true;
}

void ptrace_unfreeze_traced(task_struct *task)
{
    irq_save_guard irq;
    // The comparison is exact on purpose. A tracee the request has resumed has another state, and
    // one that was never frozen still carries TASK_WAKEKILL; both are left alone.
    if (task->state != __TASK_TRACED)
        return;
    // A SIGKILL that came during the freeze could not wake the tracee, so the wake is made up for
    // here. Otherwise it would sleep on with the signal pending.
    if (fatal_signal_pending(task))
        wake_up_state(task, __TASK_TRACED);
    else
        task->state = TASK_TRACED;
}

// The link is to one thread, so another thread of the tracer's group gets -ESRCH too. The freeze
// comes last because it changes the tracee's state; after a 0 without ignore_state the caller must
// undo it.
int ptrace_check_attach(task_struct *child, bool ignore_state)
{
    irq_save_guard irq;
    if (!child->ptrace || child->parent != get_current())
        return -ESRCH;
    // On one processor the caller running means the tracee is not.
    return (ignore_state || ptrace_freeze_traced(child)) ? 0 : -ESRCH;
}

long ptrace_detach(task_struct *child, unsigned long data)
{
    if (data > SIG_MAX_DATA)
        return -EIO;
    ppc_ptrace_disable(child);
    bool dead;
    {
        irq_save_guard irq;
        // Stored before the unlink, which may wake the tracee; on waking it takes exit_code as the
        // signal to go on with.
        child->exit_code = (int)data;
        ptrace_unlink_task(child);
        dead = ptrace_detach_one(get_current(), child);
    }
    // The reap waits until interrupts are unmasked. The reference ptrace_syscall holds keeps the
    // structure valid until its put.
    if (dead)
        task_reap(child);
    return 0;
}

// Both system-call flags and the stepping mode are set afresh each time, so a mode lasts for one
// resume only. For example, PTRACE_CONT with data 10 clears both flags and stepping, and a tracee
// in ptrace_signal_stop goes on with signal 10.
long ptrace_resume(task_struct *child, long request, unsigned long data)
{
    if (data > SIG_MAX_DATA)
        return -EIO;
    if (request == PTRACE_SYSCALL)
        task_flag_set(child, TIF_SYSCALL_TRACE_MASK);
    else
        task_flag_clear(child, TIF_SYSCALL_TRACE_MASK);
    if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
        task_flag_set(child, TIF_SYSCALL_EMU_MASK);
    else
        task_flag_clear(child, TIF_SYSCALL_EMU_MASK);
    if (request == PTRACE_SINGLEBLOCK)
        ptrace_set_block_step(child);
    else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
        ptrace_set_single_step(child);
    else
        ptrace_clear_single_step(child);
    irq_save_guard irq;
    // Must precede the wake, as the tracee reads it on leaving its sleep. The wake uses
    // __TASK_TRACED, the one bit a frozen tracee still has.
    child->exit_code = (int)data;
    wake_up_state(child, __TASK_TRACED);
    return 0;
}

// The word is stored at the user address in data, not returned, so no value of it can be mistaken
// for an error. A partial read counts as a failure.
long ptrace_peek_word(task_struct *child, unsigned long addr, unsigned long data)
{
    u32 word;
    if (ptrace_remote_vm_access(child, addr, &word, 4, FOLL_FORCE) != 4)
        return -EIO;
    return _copy_to_user(uptr(data), &word, 4) ? -EFAULT : 0;
}

// Here data is the word itself, not an address as in ptrace_peek_word.
long ptrace_poke_word(task_struct *child, unsigned long addr, unsigned long data)
{
    u32 word = (u32)data;
    return ptrace_remote_vm_access(child, addr, &word, 4, FOLL_FORCE | FOLL_WRITE) == 4 ? 0 : -EIO;
}

long ptrace_siginfo_get(task_struct *child, unsigned long data)
{
    kernel_siginfo info;
    {
        // The record is copied to a local under the handler lock and goes to user memory only
        // after the unlock, since that copy may fault and sleep.
        unsigned long flags;
        if (!task_sighand_lock(child, &flags))
            return -ESRCH;
        // The pointer is null outside a stop, and also in a group stop of a tracee that was not
        // seized, which passes no record.
        bool have = child->last_siginfo;
        if (have)
            info = *child->last_siginfo;
        task_sighand_unlock(child, &flags);
        if (!have)
            return -EINVAL;
    }
    return siginfo_copy_to_user(uptr(data), &info) ? -EFAULT : 0;
}

long ptrace_siginfo_set(task_struct *child, unsigned long data)
{
    kernel_siginfo info;
    if (int err = siginfo_copy_from_user(&info, uptr(data)))
        return err;
    unsigned long flags;
    if (!task_sighand_lock(child, &flags))
        return -ESRCH;
    long ret = -EINVAL;
    // This overwrites the record the stopped tracee will go on with. If the tracer then resumes it
    // with the same number as the new si_signo, ptrace_signal_stop keeps the record; with a
    // different one it builds its own.
    if (child->last_siginfo) {
        *child->last_siginfo = info;
        ret = 0;
    }
    task_sighand_unlock(child, &flags);
    return ret;
}

// The n-th entry of a queue, copied under the handler lock.
bool queue_entry_at(task_struct *child, bool shared, u64 n, kernel_siginfo *out)
{
    unsigned long flags;
    if (!task_sighand_lock(child, &flags))
        return false;
    sigpending *pending = shared ? &child->signal->shared_pending : &child->pending;
    bool found = false;
    for (list_head *pos = pending->list.next; pos != &pending->list; pos = pos->next) {
        // With n = 2 the first two entries are passed over as n falls to 0, and the third is
        // copied. A queue that is too short gives false.
        if (n-- == 0) {
            *out = container_of(pos, sigqueue, list)->info;
            found = true;
            break;
        }
    }
    task_sighand_unlock(child, &flags);
    return found;
}

long ptrace_peek_siginfo(task_struct *child, unsigned long addr, unsigned long data)
{
    ptrace_peeksiginfo_args arg;
    if (_copy_from_user(&arg, uptr(addr), sizeof(arg)))
        return -EFAULT;
    if ((arg.flags & ~PTRACE_PEEKSIGINFO_SHARED) || arg.nr < 0)
        return -EINVAL;
    // No such position is looked for. The limit also keeps off + i far from wrapping.
    if (arg.off > 0xffffffffull)
        return 0;
    const bool shared = arg.flags & PTRACE_PEEKSIGINFO_SHARED;
    s32 i;
    for (i = 0; i < arg.nr; i++) {
        kernel_siginfo info;
        // The lock is dropped between records because the user copy may sleep. The walk therefore
        // starts at the head each time, and the queue may have changed since the last step.
        if (!queue_entry_at(child, shared, arg.off + (u64)i, &info))
            break;
        if (siginfo_copy_to_user(uptr(data + (unsigned long)i * SIGINFO_USER_SIZE), &info)) {
            // A failed copy is an error only for the first record. If the third of five fails, the
            // loop ends with i = 2.
            if (i == 0)
                return -EFAULT;
            break;
        }
        if (signal_pending(get_current()))
            break;
    }
    return i;
}

const user_regset *regset_by_note(task_struct *child, unsigned long type)
{
    const user_regset_view *view = task_user_regset_view(child);
    for (unsigned i = 0; i < view->n; i++)
        if (view->regsets[i].core_note_type == type)
            return &view->regsets[i];
    return nullptr;
}

struct user_iovec32 {
    u32 base;
    u32 len;
};
static_assert(sizeof(user_iovec32) == 8);

long ptrace_regset(task_struct *child, bool get, unsigned long type, unsigned long data)
{
    user_iovec32 iov;
    if (!user_range_ok(uptr(data), sizeof(iov)) || _copy_from_user(&iov, uptr(data), sizeof(iov)))
        return -EFAULT;
    const user_regset *rs = regset_by_note(child, type);
    // The length must be a whole number of registers and is then cut to the set. For 32 registers
    // of 4 bytes, 200 becomes 128, while 10 is refused.
    if (!rs || iov.len % rs->size)
        return -EINVAL;
    unsigned len = iov.len < rs->n * rs->size ? iov.len : rs->n * rs->size;
    long ret;
    if (get) {
        ret = regset_copy_out_to_user(child, rs, len, uptr(iov.base));
    } else {
        ret = rs->set ? rs->set(child, 0, len, nullptr, uptr(iov.base)) : -EOPNOTSUPP;
    }
    // The length used is written back over len, at offset 4 of the user's record. This also turns
    // the byte count from a read into 0.
    if (ret >= 0) {
        iov.len = len;
        ret = _copy_to_user(uptr(data + 4), &iov.len, 4) ? -EFAULT : 0;
    }
    return ret;
}

long ptrace_sigmask(task_struct *child, bool get, unsigned long addr, unsigned long data)
{
    if (addr != sizeof(sigset64))
        return -EINVAL;
    if (get) {
        // While a restore is due, blocked holds only a temporary mask, so the saved one is
        // reported.
        sigset64 mask = (child->local_flags & TLF_RESTORE_SIGMASK) ? child->saved_sigmask : child->blocked;
        return _copy_to_user(uptr(data), &mask, sizeof(mask)) ? -EFAULT : 0;
    }
    sigset64 mask;
    if (_copy_from_user(&mask, uptr(data), sizeof(mask)))
        return -EFAULT;
    irq_save_guard irq;
    child->blocked = mask & ~KILL_STOP;
    // A restore still due would put saved_sigmask back over the mask just set.
    child->local_flags &= ~TLF_RESTORE_SIGMASK;
    return 0;
}

} // namespace

// Common core of the two calls below. A null *data asks for a buffer, which passes to the caller
// only on success; on failure *data is unchanged. The result is the size after cutting it to the
// set.
int regset_fetch(task_struct *target, const user_regset *rs, unsigned size, void **data)
{
    if (!rs->get)
        return -EOPNOTSUPP;
    if (size > rs->n * rs->size)
        size = rs->n * rs->size;
    void *buf = *data;
    if (!buf) {
        buf = kzalloc(size, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
    }
    if (int err = rs->get(target, buf, size)) {
        // *data still has the caller's value here, so null means the buffer was allocated above.
        if (!*data)
            kfree(buf);
        return err;
    }
    *data = buf;
    return (int)size;
}

// buf must not be null: the core would allocate a buffer and store it only in this local copy of
// the pointer, where nobody could free it.
int regset_get(task_struct *target, const user_regset *rs, unsigned size, void *buf)
{
    return regset_fetch(target, rs, size, &buf);
}

// On success the caller owns *buf and frees it with kfree; on failure it is null.
int regset_get_alloc(task_struct *target, const user_regset *rs, unsigned size, void **buf)
{
    *buf = nullptr;
    return regset_fetch(target, rs, size, buf);
}

int regset_copy_out_to_user(task_struct *target, const user_regset *rs, unsigned size, void __user *to)
{
    void *buf;
    int ret = regset_get_alloc(target, rs, size, &buf);
    if (ret > 0)
        ret = _copy_to_user(to, buf, (unsigned long)ret) ? -EFAULT : 0;
    if (ret >= 0 || buf)
        kfree(buf);
    return ret;
}

// Returns the number of bytes moved, and 0 when access is refused or there is no address space, so
// callers compare it with len. The reference keeps the address space alive during the transfer.
int ptrace_remote_vm_access(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = 0;
    // Only our own tracee, and only memory its user may dump or the
    // credentials we attached with may reach.
    if (tsk->ptrace && tsk->parent == get_current() &&
        ((mm->flags & 3) == 1 || tracer_has_ptrace_capability(tsk, mm->user_ns)))
        ret = remote_vm_transfer(tsk, mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}

// Returns the full size of the record even when less was copied: if it takes 80 bytes and
// user_size is 32, 32 are copied and 80 returned. In other stops only the part before entry is
// given.
int ptrace_syscall_info_get(task_struct *child, unsigned long user_size, void *datavp)
{
    pt_regs *regs = child->thread.regs;
    ptrace_syscall_info info = {};
    unsigned long actual = __builtin_offsetof(ptrace_syscall_info, entry);
    info.arch = AUDIT_ARCH_PPC;
    if (regs) {
        info.instruction_pointer = instruction_pointer(regs);
        info.stack_pointer = user_stack_pointer(regs);
    }
    const kernel_siginfo *si = child->last_siginfo;
    // ptrace_report_syscall_stop adds 0x80 only under PT_TRACESYSGOOD. Without that option a
    // system-call stop cannot be told from other traps here and gets only the common part.
    if (si && regs && si->si_code == (SIGTRAP | 0x80)) {
        if (child->ptrace_message == PTRACE_SYSCALL_INFO_ENTRY && ppc_trap_is_syscall(regs)) {
            info.op = PTRACE_SYSCALL_INFO_ENTRY;
            info.entry.nr = (u64)syscall_get_nr(regs);
            unsigned long args[6];
            syscall_get_arguments(regs, args);
            for (int i = 0; i < 6; i++)
                info.entry.args[i] = args[i];
            actual = __builtin_offsetof(ptrace_syscall_info, entry.args) + sizeof(info.entry.args);
        } else if (child->ptrace_message == PTRACE_SYSCALL_INFO_EXIT) {
            info.op = PTRACE_SYSCALL_INFO_EXIT;
            // The summary-overflow bit of field 0 marks a failed call.
            bool failed = regs->ccr & 0x10000000;
            // A failed call leaves a positive error number in gpr 3: 2 there becomes rval -2 with
            // is_error set.
            info.exit.rval = failed ? -(s64)regs->gpr[3] : (s64)(long)regs->gpr[3];
            info.exit.is_error = failed;
            actual = __builtin_offsetof(ptrace_syscall_info, exit.is_error) + 1;
        }
    } else if (si && si->si_code == ((7 << 8) | SIGTRAP)) {
        info.op = PTRACE_SYSCALL_INFO_SECCOMP;
        actual = __builtin_offsetof(ptrace_syscall_info, seccomp.ret_data) + 4;
    }
    unsigned long n = user_size < actual ? user_size : actual;
    if (_copy_to_user(datavp, &info, n))
        return -EFAULT;
    return (int)actual;
}

long ptrace_request_common(task_struct *child, long request, unsigned long addr, unsigned long data)
{
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
        return ptrace_peek_word(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return ptrace_poke_word(child, addr, data);
    case PTRACE_CONT:
    case PTRACE_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_SYSEMU:
    case PTRACE_SYSEMU_SINGLESTEP:
    case PTRACE_SINGLEBLOCK:
        return ptrace_resume(child, request, data);
    case PTRACE_KILL:
        (void)send_sig_info(SIGKILL, SEND_SIG_NOINFO(), child);
        return 0;
    case PTRACE_DETACH:
        return ptrace_detach(child, data);
    case PTRACE_SETOPTIONS: {
        if (data & ~PTRACE_O_MASK)
            return -EINVAL;
        irq_save_guard irq;
        // The new options replace the old set, so data 0 clears them all, while PT_PTRACED and
        // PT_SEIZED are kept.
        child->ptrace = (child->ptrace & ~PT_OPTION_BITS) | (unsigned int)(data << PT_OPT_FLAG_SHIFT);
        return 0;
    }
    case PTRACE_GETEVENTMSG: {
        u32 msg = (u32)child->ptrace_message;
        return _copy_to_user(uptr(data), &msg, 4) ? -EFAULT : 0;
    }
    case PTRACE_GETSIGINFO:
        return ptrace_siginfo_get(child, data);
    case PTRACE_SETSIGINFO:
        return ptrace_siginfo_set(child, data);
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET:
        return ptrace_regset(child, request == PTRACE_GETREGSET, addr, data);
    case PTRACE_INTERRUPT: {
        if (!(child->ptrace & PT_SEIZED))
            return -EIO;
        unsigned long flags;
        if (!task_sighand_lock(child, &flags))
            return -ESRCH;
        if (jobctl_pending_set(child, JOBCTL_TRAP_STOP)) {
            task_flag_set(child, TIF_SIGPENDING_MASK);
            // A traced sleep is broken only if the tracee is listening. In any other stop the trap
            // stays pending until the tracer resumes it.
            wake_up_state(child, TASK_INTERRUPTIBLE | ((child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0u));
        }
        task_sighand_unlock(child, &flags);
        return 0;
    }
    case PTRACE_LISTEN: {
        if (!(child->ptrace & PT_SEIZED))
            return -EIO;
        unsigned long flags;
        if (!task_sighand_lock(child, &flags))
            return -ESRCH;
        long ret = -EIO;
        const kernel_siginfo *si = child->last_siginfo;
        // Listening is allowed only from a PTRACE_EVENT_STOP stop, whose number ptrace_jobctl_trap
        // puts above the low 8 bits of si_code.
        if (si && (si->si_code >> 8) == PTRACE_EVENT_STOP) {
            child->jobctl |= JOBCTL_LISTENING;
            // A notification that came before LISTENING was set did not end the traced sleep, as
            // ptrace_trap_wake resumes only listeners. It is acted on now, or it would go unseen.
            if (child->jobctl & JOBCTL_TRAP_NOTIFY) {
                task_flag_set(child, TIF_SIGPENDING_MASK);
                wake_up_state(child, TASK_INTERRUPTIBLE | __TASK_TRACED);
            }
            ret = 0;
        }
        task_sighand_unlock(child, &flags);
        return ret;
    }
    case PTRACE_PEEKSIGINFO:
        return ptrace_peek_siginfo(child, addr, data);
    case PTRACE_GETSIGMASK:
    case PTRACE_SETSIGMASK:
        return ptrace_sigmask(child, request == PTRACE_GETSIGMASK, addr, data);
    case PTRACE_SECCOMP_GET_FILTER:
    case PTRACE_SECCOMP_GET_METADATA:
        return -EINVAL;
    case PTRACE_GET_SYSCALL_INFO:
        return ptrace_syscall_info_get(child, addr, uptr(data));
    default:
        return -EIO;
    }
}

long ptrace_syscall(long request, long pid, unsigned long addr, unsigned long data)
{
    // Handled before the lookup because trace-me acts on the caller and ignores pid.
    if (request == PTRACE_TRACEME)
        return ptrace_traceme();
    task_struct *child = nullptr;
    {
        // The read lock covers the pid object only until get_pid_task has taken a reference on the
        // task, which is dropped at the end on both paths.
        rcu_read_lock();
        if (pid_object *p = find_vpid((int)pid))
            child = get_pid_task(p, PIDTYPE_PID);
        rcu_read_unlock();
    }
    if (!child)
        return -ESRCH;
    long ret;
    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        ret = ptrace_attach(child, request, addr, data);
    } else {
        ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
        if (!ret) {
            ret = arch_ptrace(child, request, addr, data);
            // After a successful detach the child is no longer ours and may be running or reaped,
            // so its state is left alone. A detach that failed, say for data 65, leaves it frozen
            // and needs the unfreeze.
            if (ret || request != PTRACE_DETACH)
                ptrace_unfreeze_traced(child);
        }
    }
    put_task_struct(child);
    return ret;
}
