// Saving the user registers into a 32-bit machine context and taking them
// back, and where a signal frame goes on the user stack. Every user access
// can fault; a fault answers 1 and leaves the rest to the caller.
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/uaccess.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/errno.h>
#include <morvu/signal.h>
#include <morvu/mm_types.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/spe.h>
#include <asm/spe_fp.h>

// Moves the user state of the current task between its pt_regs, its thread structure and user
// memory, for signal delivery, signal return and context switching by a process. Delivery picks a
// stack address, writes the frame, saves the registers into it and only then rewrites pt_regs so
// that the return to user mode enters the handler. The return calls find that frame again from r1,
// read the mask and registers back and set the full-return flag. A failed restore can leave
// pt_regs half changed, so the calls that return through it end in SIGSEGV rather than an error
// code.
extern "C" void flush_icache_range(unsigned long start, unsigned long stop);
// The "exception-trace" setting: bad-frame messages only while nonzero.
extern int exception_trace_level;

namespace {

// The saved msr word uses these as messages to the restore: LE is the one bit copied back into the
// live msr, and SPE says that the vec words hold real register halves.
constexpr u32 MSR_LE_BIT = 0x1, MSR_VSX_BIT = 0x00800000, MSR_SPE_BIT = 0x02000000;
// SPE, FP, FE0 and FE1 off: the units reload lazily after a restore.
constexpr unsigned long MSR_UNITS_OFF = 0xfdffd6ff;
// The frame's words: 46 in the kernel (a PowerPC host's C library frame
// has 44, without the spare words).
constexpr unsigned PT_WORDS = sizeof(pt_regs) / sizeof(unsigned long) < 46 ? sizeof(pt_regs) / sizeof(unsigned long) : 46;
// Lies in the low five bits that ppc_syscall_restart masks off before it compares the trap with
// 0xc00, so setting it leaves the vector number intact.
constexpr unsigned long TRAP_NO_RESTART = 0x10;

// Views the frame as an array of register words. This relies on pt_regs having the same word order
// as the gregs array, with msr at index MC_MSR.
unsigned long *frame_words(pt_regs *regs) { return reinterpret_cast<unsigned long *>(regs); }

// Here and in get_words n counts 32-bit words, and true means failure, even when part of the data
// was copied. For n = 2 the copy is 8 bytes.
bool put_words(void __user *to, const u32 *w, unsigned n) { return _copy_to_user(to, w, 4ul * n) != 0; }
bool get_words(u32 *w, const void __user *from, unsigned n) { return _copy_from_user(w, from, 4ul * n) != 0; }

} // namespace

// Copies the thread's stored image, not the live registers, and returns the number of bytes left
// uncopied, so 0 is success.
unsigned long ppc_copy_fpr_to_user(void *to, task_struct *task)
{
    return _copy_to_user(to, task->thread.fp_regs, sizeof(task->thread.fp_regs));
}

// Reads into a local buffer first, so that a fault halfway leaves the thread's old floating-point
// registers whole.
unsigned long ppc_copy_fpr_from_user(task_struct *task, const void *from)
{
    // 33 doublewords, 264 bytes: the 32 registers and the status in entry 32. It must match the
    // size of fp_regs, since the memcpy goes by the size of this buffer.
    u64 tmp[33];
    unsigned long left = _copy_from_user(tmp, from, sizeof(tmp));
    if (!left)
        memcpy(task->thread.fp_regs, tmp, sizeof(tmp));
    return left;
}

// Returns 0, or 1 at the first fault with the user frame partly written. The general registers go
// out after the vec block, because the msr word among them records whether SPE state was stored. A
// sigret of 0 means that no trampoline is wanted.
int ppc_save_user_regs(pt_regs *regs, mcontext32 __user *frame, unsigned sigret)
{
    task_struct *t = get_current();
    // The loop below copies r13-r31 too, and a partial frame does not hold them. The warning does
    // not stop the save.
    WARN_ON(ppc_frame_is_partial(regs));
    u32 gregs[PT_WORDS];
    const unsigned long *w = frame_words(regs);
    for (unsigned i = 0; i < PT_WORDS; i++)
        gregs[i] = (u32)w[i];
    // No VSX state goes into the frame, so the saved msr must not claim any. Only this copy
    // changes, not regs->msr.
    u32 msr = (u32)regs->msr & ~MSR_VSX_BIT;
    if (ppc_copy_fpr_to_user(frame->fpregs, t))
        return 1;
    if (t->thread.spe_used) {
        // The words below are taken from the thread structure, so anything newer in the unit has
        // to be flushed there first.
        spe_flush_state_to_thread(t);
        u32 spe[SPE_SAVE_WORDS];
        for (int i = 0; i < 32; i++)
            spe[i] = (u32)t->thread.spe_high_halves[i];
        // High word first: an accumulator of 0x1122334455667788 is stored as 0x11223344, then
        // 0x55667788. The restore joins them in the same order.
        spe[32] = (u32)(t->thread.spe_acc >> 32);
        spe[33] = (u32)t->thread.spe_acc;
        if (put_words(frame->vec, spe, SPE_SAVE_WORDS))
            return 1;
        msr |= MSR_SPE_BIT;
    }
    // The live SPEFSCR: user code can change it with the unit off.
    u32 fscr = spe_fp_read_spefscr();
    // Written even for a task that has not used SPE, because the restore reads this word
    // unconditionally.
    if (put_words(&frame->vec[MC_VEC_SPEFSCR], &fscr, 1))
        return 1;
    // Replaces the raw msr that the loop copied with the adjusted one.
    gregs[MC_MSR] = msr;
    if (put_words(frame->gregs, gregs, PT_WORDS))
        return 1;
    if (sigret) {
        // The call number is added into the immediate field of the li instruction, so 119 gives
        // "li r0,119" followed by sc.
        const u32 tramp[2] = {TRAMP_LI_R0 + sigret, TRAMP_SC};
        if (put_words(frame->tramp, tramp, 2))
            return 1;
        // PowerPC instruction fetch does not see fresh stores by itself; without this the
        // handler's return could execute stale bytes at tramp.
        flush_icache_range(reinterpret_cast<unsigned long>(frame->tramp),
                           reinterpret_cast<unsigned long>(frame->tramp + 2));
    }
    return 0;
}

// sig: nonzero for a signal return, 0 for setting a context (which keeps
// the thread pointer in r2).
int ppc_restore_user_regs(pt_regs *regs, const mcontext32 __user *sr, int sig)
{
    task_struct *t = get_current();
    // Kept before the loop overwrites it; it goes back below when sig is 0.
    unsigned long r2 = regs->gpr[2];
    u32 gregs[PT_WORDS];
    // Two reads step around the msr word, which stays unset in gregs. Both finish before regs is
    // touched, so a fault here leaves the frame as it was.
    if (get_words(gregs, sr->gregs, MC_MSR) || get_words(gregs + MC_MSR + 1, &sr->gregs[MC_MSR + 1],
                                                          PT_WORDS - MC_MSR - 1))
        return 1;
    unsigned long *w = frame_words(regs);
    // The msr is skipped because it holds privileged bits that a user context must not set. From
    // here on a failure leaves regs changed.
    for (unsigned i = 0; i < PT_WORDS; i++)
        if (i != MC_MSR)
            w[i] = gregs[i];
    // Every register came from the context, so the frame is full whatever
    // the context's trap word says; it is not restarted.
    regs->trap = (regs->trap | TRAP_NO_RESTART) & ~1ul;
    if (!sig)
        regs->gpr[2] = r2;
    u32 msr;
    if (get_words(&msr, &sr->gregs[MC_MSR], 1))
        return 1;
    // A context msr with bit 0 set switches the task to little-endian and its other bits are
    // ignored here. With sig 0 the byte order stays as it is.
    if (sig)
        regs->msr = (regs->msr & ~(unsigned long)MSR_LE_BIT) | (msr & MSR_LE_BIT);
    if (ppc_copy_fpr_from_user(t, sr->fpregs))
        return 1;
    // The new values are in the thread structure only. With the units left enabled, the task would
    // go on using the old register contents.
    regs->msr &= MSR_UNITS_OFF;
    if (msr & MSR_SPE_BIT) {
        u32 spe[SPE_SAVE_WORDS];
        if (get_words(spe, sr->vec, SPE_SAVE_WORDS))
            return 1;
        for (int i = 0; i < 32; i++)
            t->thread.spe_high_halves[i] = spe[i];
        t->thread.spe_acc = ((u64)spe[32] << 32) | spe[33];
        t->thread.spe_used = 1;
    } else if (t->thread.spe_used) {
        // The context was saved without SPE state, but the unit has been used since; zeroing keeps
        // those later values from showing up in the resumed code.
        memset(t->thread.spe_high_halves, 0, sizeof(t->thread.spe_high_halves));
        t->thread.spe_acc = 0;
    }
    u32 fscr;
    if (get_words(&fscr, &sr->vec[MC_VEC_SPEFSCR], 1))
        return 1;
    // The task runs on with it: the switch would otherwise save the live
    // one over it.
    t->thread.saved_spefscr = fscr;
    spe_fp_write_spefscr(fscr);
    return 0;
}

// Returns the frame's lowest address, aligned to 16 bytes, or 0 when there is no room. With sp
// 0xbffff7a4 and a size of 0x400, the difference 0xbffff3a4 becomes 0xbffff3a0.
unsigned long ppc_get_sigframe(const signal_delivery *ksig, unsigned long sp, unsigned long frame_size)
{
    const task_struct *t = get_current();
    unsigned long start = sp;
    if ((ksig->sa_flags & SA_ONSTACK_FLAG) && t->sas_ss_size) {
        // The base is excluded and the top included, because the stack grows down and an empty one
        // has sp at its top. For base 0x10000000 and size 0x2000, sp 0x10002000 is on it and
        // 0x10000000 is not. A task already on it keeps sp, so a nested frame lands below the
        // first.
        bool on = t->sas_ss_sp < sp && sp - t->sas_ss_sp <= t->sas_ss_size;
        if ((t->sas_ss_flags & SS_AUTODISARM_FLAG) || !on)
            start = t->sas_ss_sp + t->sas_ss_size;
    }
    // The second test keeps the subtraction below from wrapping past zero.
    if (start > 0xc0000000ul || start < frame_size)
        return 0;
    return (start - frame_size) & ~0xful;
}

// Gives 0 for a task without user registers.
unsigned long ppc_user_sp(const task_struct *task) { return task->thread.regs ? task->thread.regs->gpr[1] : 0; }

// ---------------------------------------------------------------------------
// The signal-return and user-context calls. They take the caller's frame
// (r9 of the dispatch) and leave through the full return (flag 0x800).

namespace {

constexpr unsigned long TIF_RESTOREALL_BIT = 0x800;
constexpr int SIG_SEGV = 11;
constexpr unsigned long MSR_DE_BIT = 0x200;
constexpr unsigned long DBCR0_IDM_IC = 0x48000000, DBCR0_IC_BIT = 0x08000000, DBCR0_IDM_BIT_ = 0x40000000;
// The data-address and instruction-address compare events. While one is enabled, turning single
// step off must leave debug interrupts on.
constexpr unsigned long DBCR0_DAC_IAC = 0x00ff0000;

// One state per call site, so a flood of reports from one does not silence the others.
constinit DEFINE_RATELIMIT_STATE(rs_sys_sigreturn, 500, 10);
constinit DEFINE_RATELIMIT_STATE(rs_sys_rt_sigreturn, 500, 10);
constinit DEFINE_RATELIMIT_STATE(rs_debug_setcontext, 500, 10);

// Checks the address range only; the page may still be unmapped, so the copy that follows can
// fail.
bool below_kernel(unsigned long addr, unsigned long size)
{
    return user_range_ok(reinterpret_cast<const void __user *>(addr), size);
}

// The trace setting is tested first, so disabled reports do not use up the rate limit. After a
// half-done restore, nip and lr are already the context's values.
void bad_frame_report(ratelimit_record *rs, const char *site, const char *name, unsigned long addr, pt_regs *regs)
{
    task_struct *t = get_current();
    if (exception_trace_level && ___ratelimit(rs, site))
        printk(KERN_INFO "%s[%d]: bad frame in %s: %p nip %08lx lr %08lx\n", t->comm, t->pid, name,
               reinterpret_cast<void *>(addr), regs->nip, regs->link);
}

// The mask at +52 (low word first) and the context pointer at +48.
int ppc_do_setcontext(const ucontext32 __user *uc, pt_regs *regs, int sig)
{
    u32 mask[2], mcp;
    if (get_words(mask, uc->sigmask, 2) || get_words(&mcp, &uc->uc_regs, 1))
        return -EFAULT;
    // The pointer was read from user memory and may lead outside uc, so it needs its own range
    // check.
    if (!below_kernel(mcp, sizeof(mcontext32)))
        return -EFAULT;
    // Mask words {0x200, 0x1} give 0x100000200. The new mask stays in force even if the register
    // restore then fails.
    current_blocked_set(((sigset64)mask[1] << 32) | mask[0]);
    if (ppc_restore_user_regs(regs, reinterpret_cast<const mcontext32 __user *>((unsigned long)mcp), sig))
        return -EFAULT;
    return 0;
}

bool user_byte_readable(unsigned long addr)
{
    u8 b;
    return !_copy_from_user(&b, reinterpret_cast<const void __user *>(addr), 1);
}

} // namespace

// Undoes handle_signal32. A bad frame raises SIGSEGV, since there is no caller left to take an
// error code.
long sys_sigreturn(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                   pt_regs *regs)
{
    task_struct *t = get_current();
    // A restart left over from an earlier interrupted call must not be resumed by the code
    // returned to.
    t->restart.fn = restart_none;
    // Reverses enter_handler, which put r1 that many bytes below the frame; it works only if the
    // handler comes back with r1 as it got it.
    unsigned long addr = regs->gpr[1] + SIGFRAME_CALLER;
    sigcontext32 sc;
    if (!below_kernel(addr, sizeof(sc)) || get_words(reinterpret_cast<u32 *>(&sc),
                                                     reinterpret_cast<const void __user *>(addr), 8))
        goto bad;
    current_blocked_set(((sigset64)sc.oldmask_high << 32) | sc.oldmask);
    // From here a failure reports the context's address instead of the frame's.
    addr = sc.regs;
    if (!below_kernel(addr, sizeof(mcontext32)) ||
        ppc_restore_user_regs(regs, reinterpret_cast<const mcontext32 __user *>(addr), 1))
        goto bad;
    task_flag_set(t, TIF_RESTOREALL_BIT);
    return 0;
bad:
    bad_frame_report(&rs_sys_sigreturn, "sys_sigreturn", "sys_sigreturn", addr, regs);
    force_sig(SIG_SEGV);
    return 0;
}

// The counterpart of handle_rt_signal32: mask and registers come back through the ucontext, then
// the alternate stack settings.
long sys_rt_sigreturn(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                      pt_regs *regs)
{
    task_struct *t = get_current();
    t->restart.fn = restart_none;
    unsigned long addr = regs->gpr[1] + RT_SIGFRAME_CALLER;
    auto *frame = reinterpret_cast<const rt_sigframe32 __user *>(addr);
    if (!below_kernel(addr, sizeof(rt_sigframe32)) || ppc_do_setcontext(&frame->uc, regs, 1) ||
        altstack_restore_from_user(&frame->uc.ss_sp))
        goto bad;
    task_flag_set(t, TIF_RESTOREALL_BIT);
    return 0;
bad:
    bad_frame_report(&rs_sys_rt_sigreturn, "sys_rt_sigreturn", "sys_rt_sigreturn", addr, regs);
    force_sig(SIG_SEGV);
    return 0;
}

// Saves into old, then loads new_ctx; either may be 0 to skip that half. With new_ctx 0 the call
// returns normally, without the full-return flag.
extern "C" long ppc_sys_swapcontext(unsigned long old, unsigned long new_ctx, unsigned long size, unsigned long,
                         unsigned long, unsigned long, pt_regs *regs)
{
    task_struct *t = get_current();
    if (size < sizeof(ucontext32))
        return -EINVAL;
    if (old) {
        // Rounding down can put the context up to 15 bytes before the mcontext member, so its real
        // address is stored in uc_regs for the later restore.
        unsigned long mc = (old + offsetof(ucontext32, mcontext)) & ~0xful;
        if (!below_kernel(old, size) || ppc_save_user_regs(regs, reinterpret_cast<mcontext32 __user *>(mc), 0))
            return -EFAULT;
        const u32 mask[2] = {(u32)t->blocked, (u32)(t->blocked >> 32)};
        const u32 mcp = (u32)mc;
        auto *uc = reinterpret_cast<ucontext32 __user *>(old);
        if (put_words(uc->sigmask, mask, 2) || put_words(&uc->uc_regs, &mcp, 1))
            return -EFAULT;
    }
    if (!new_ctx)
        return 0;
    if (!below_kernel(new_ctx, size))
        return -EFAULT;
    // Touches each page of the new context while the registers are still intact, so unreadable
    // memory gives a plain -EFAULT. For new_ctx 0x10000ff0 and size 0x1020 the probes are at
    // 0x10000ff0, 0x10001000 and 0x10002000.
    for (unsigned long a = new_ctx & ~0xffful; a < new_ctx + size; a += 4096)
        if (!user_byte_readable(a < new_ctx ? new_ctx : a))
            return -EFAULT;
    if (!user_byte_readable(new_ctx + size - 1))
        return -EFAULT;
    // The registers may be half written now: a failure ends the task.
    if (ppc_do_setcontext(reinterpret_cast<const ucontext32 __user *>(new_ctx), regs, 0)) {
        force_sig(SIG_SEGV);
        return 0;
    }
    task_flag_set(t, TIF_RESTOREALL_BIT);
    return 0;
}

// Operations: 8 bytes each, type 1 single step (value on or off); any
// other type refuses the whole list before anything is installed.
long __do_sys_debug_setcontext(unsigned long ctx, unsigned long count, unsigned long ops, unsigned long,
                               unsigned long, unsigned long, pt_regs *regs)
{
    task_struct *t = get_current();
    // Changes are collected in these copies, so an error in a later operation discards the earlier
    // ones too.
    unsigned long msr = regs->msr, dbcr0 = t->thread.debug.dbcr0;
    for (long i = 0; i < (long)count; i++) {
        s32 op[2];
        if (_copy_from_user(op, reinterpret_cast<const void __user *>(ops + 8 * (unsigned long)i), 8))
            return -EFAULT;
        if (op[0] != 1)
            return -EINVAL;
        if (op[1]) {
            msr |= MSR_DE_BIT;
            dbcr0 |= DBCR0_IDM_IC;
        } else {
            // From 0x48000000 this leaves 0x40000000, and with no compare event set IDM and DE go
            // off as well. From 0x48010000 it leaves 0x40010000 and debugging stays on.
            dbcr0 &= ~DBCR0_IC_BIT;
            if (!(dbcr0 & DBCR0_DAC_IAC)) {
                msr &= ~MSR_DE_BIT;
                dbcr0 &= ~DBCR0_IDM_BIT_;
            }
        }
    }
    // Stored before the restore, which keeps the DE bit of regs->msr. The -EFAULT below leaves
    // these settings installed.
    regs->msr = msr;
    t->thread.debug.dbcr0 = dbcr0;
    if (!below_kernel(ctx, sizeof(ucontext32)) || !user_byte_readable(ctx) ||
        !user_byte_readable(ctx + sizeof(ucontext32) - 1))
        return -EFAULT;
    auto *uc = reinterpret_cast<const ucontext32 __user *>(ctx);
    if (ppc_do_setcontext(uc, regs, 1)) {
        bad_frame_report(&rs_debug_setcontext, "__do_sys_debug_setcontext", "sys_debug_setcontext", ctx, regs);
        force_sig(SIG_SEGV);
        return 0;
    }
    // The result is not used: the registers have already been replaced, so a bad alternate stack
    // does not fail the call.
    altstack_restore_from_user(&uc->ss_sp);
    task_flag_set(t, TIF_RESTOREALL_BIT);
    return 0;
}

// ---------------------------------------------------------------------------
// Delivery: the frame below the interrupted r1 (or on the alternate stack),
// the handler's registers, and the way back through a trampoline.

namespace {

constinit DEFINE_RATELIMIT_STATE(rs_handle_signal32, 500, 10);
constinit DEFINE_RATELIMIT_STATE(rs_handle_rt_signal32, 500, 10);

// The process's vDSO base; 0 when it has none.
unsigned long vdso_base_of(const task_struct *t) { return t->mm ? t->mm->context.vdso_base : 0; }

// The handler returns to the vDSO's trampoline when the process has one,
// else to the two words written into the frame (sigret: their number).
unsigned long return_address(const task_struct *t, u32 vdso_offset, unsigned nr, u32 __user *tramp,
                             unsigned *sigret)
{
    // With a base of 0x100000 and an offset of 0x3a0 the handler returns to 0x1003a0 and sigret is
    // 0, so no trampoline is written. Without a vDSO it returns to tramp and sigret is nr.
    unsigned long base = vdso_base_of(t);
    *sigret = base && vdso_offset ? 0 : nr;
    return *sigret ? reinterpret_cast<unsigned long>(tramp) : base + vdso_offset;
}

bool put_word(unsigned long addr, u32 v) { return put_words(reinterpret_cast<void __user *>(addr), &v, 1); }

// The handler's registers: the new stack with its back chain, the return
// address, a clean floating-point status.
bool enter_handler(pt_regs *regs, task_struct *t, unsigned long frame, unsigned long caller, unsigned long ret,
                   int sig, unsigned long handler)
{
    unsigned long newsp = frame - caller;
    // The one step that can fail comes before any change to regs, and it stores the old r1 before
    // that is replaced.
    if (!below_kernel(newsp, 4) || put_word(newsp, (u32)regs->gpr[1]))
        return false;
    regs->link = ret;
    t->thread.fp_regs[32] = 0;
    regs->gpr[1] = newsp;
    regs->gpr[3] = (unsigned long)sig;
    regs->nip = handler;
    // The handler starts big-endian; the interrupted code's byte order is in the saved msr and
    // comes back on return.
    regs->msr &= ~(unsigned long)MSR_LE_BIT;
    return true;
}

} // namespace

// Returns 0 when regs is set to enter the handler, 1 when no frame could be built; raising a
// signal for that is left to the caller.
int handle_signal32(signal_delivery *ksig, sigset64 oldset, task_struct *t)
{
    BUG_ON(t != get_current());
    pt_regs *regs = t->thread.regs;
    unsigned long frame = ppc_get_sigframe(ksig, regs->gpr[1], sizeof(sigframe32));
    auto *f = reinterpret_cast<sigframe32 __user *>(frame);
    if (frame) {
        // These land in consecutive words from oldmask_high, so their order must match the fields
        // that sys_sigreturn reads: the mask halves are not adjacent, and the context pointer
        // comes last.
        const u32 sc[5] = {(u32)(oldset >> 32), (u32)ksig->sig, (u32)ksig->handler, (u32)oldset,
                           (u32)(frame + offsetof(sigframe32, mctx))};
        unsigned sigret;
        unsigned long ret = return_address(t, vdso_sigtramp_offset, 119, f->mctx.tramp, &sigret);
        // The save must precede enter_handler, which overwrites r1, r3, the link register and nip.
        if (!put_words(&f->sctx.oldmask_high, sc, 5) && !ppc_save_user_regs(regs, &f->mctx, sigret) &&
            enter_handler(regs, t, frame, SIGFRAME_CALLER, ret, ksig->sig, ksig->handler)) {
            regs->gpr[4] = frame;
            return 0;
        }
    }
    bad_frame_report(&rs_handle_signal32, "handle_signal32", "handle_signal32", frame, regs);
    return 1;
}

int handle_rt_signal32(signal_delivery *ksig, sigset64 oldset, task_struct *t)
{
    BUG_ON(t != get_current());
    pt_regs *regs = t->thread.regs;
    unsigned long frame = ppc_get_sigframe(ksig, regs->gpr[1], sizeof(rt_sigframe32));
    auto *f = reinterpret_cast<rt_sigframe32 __user *>(frame);
    if (frame) {
        const u32 zero = 0;
        const u32 mcp = (u32)(frame + offsetof(rt_sigframe32, uc) + offsetof(ucontext32, mcontext));
        const u32 mask[2] = {(u32)oldset, (u32)(oldset >> 32)};
        unsigned sigret;
        unsigned long ret = return_address(t, vdso_rt_sigtramp_offset, 172, f->uc.mcontext.tramp, &sigret);
        // Each step runs only if the one before succeeded, and regs stays unmodified until
        // enter_handler at the end, so the alternate stack record and the saved context both see
        // the interrupted r1.
        if (!siginfo_copy_to_user(f->info, &ksig->info) && !put_words(&f->uc.uc_flags, &zero, 1) &&
            !altstack_save_to_user(&f->uc.ss_sp, regs->gpr[1]) && !put_words(&f->uc.uc_regs, &mcp, 1) &&
            !put_words(f->uc.sigmask, mask, 2) && !put_words(&f->uc.uc_link, &zero, 1) &&
            !ppc_save_user_regs(regs, &f->uc.mcontext, sigret) &&
            enter_handler(regs, t, frame, RT_SIGFRAME_CALLER, ret, ksig->sig, ksig->handler)) {
            // With the signal number in r3, these give a three-argument handler its siginfo and
            // ucontext pointers; r6 repeats the frame address.
            regs->gpr[4] = frame;
            regs->gpr[5] = frame + offsetof(rt_sigframe32, uc);
            regs->gpr[6] = frame;
            return 0;
        }
    }
    bad_frame_report(&rs_handle_rt_signal32, "handle_rt_signal32", "handle_rt_signal32", frame, regs);
    return 1;
}
