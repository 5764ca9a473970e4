// Saving the user registers into a 32-bit machine context and taking them
// back, and where a signal frame goes on the user stack. Every user access
// can fault; a fault answers 1 and leaves the rest to the caller.
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/uaccess.h>
#include <morvu/signal_deliver_standin.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/spe.h>

extern "C" void flush_icache_range(unsigned long start, unsigned long stop);

namespace {

constexpr u32 MSR_LE_BIT = 0x1, MSR_VSX_BIT = 0x00800000, MSR_SPE_BIT = 0x02000000;
// SPE, FP, FE0 and FE1 off: the units reload lazily after a restore.
constexpr unsigned long MSR_UNITS_OFF = 0xfdffd6ff;
// The frame's words: 46 in the kernel (a PowerPC host's C library frame
// has 44, without the spare words).
constexpr unsigned PT_WORDS = sizeof(pt_regs) / sizeof(unsigned long) < 46 ? sizeof(pt_regs) / sizeof(unsigned long) : 46;
constexpr unsigned long TRAP_NO_RESTART = 0x10;

unsigned long *frame_words(pt_regs *regs) { return reinterpret_cast<unsigned long *>(regs); }

bool put_words(void __user *to, const u32 *w, unsigned n) { return _copy_to_user(to, w, 4ul * n) != 0; }
bool get_words(u32 *w, const void __user *from, unsigned n) { return _copy_from_user(w, from, 4ul * n) != 0; }

} // namespace

unsigned long ppc_copy_fpr_to_user(void *to, task_struct *task)
{
    return _copy_to_user(to, task->thread.fp_regs, sizeof(task->thread.fp_regs));
}

unsigned long ppc_copy_fpr_from_user(task_struct *task, const void *from)
{
    u64 tmp[33];
    unsigned long left = _copy_from_user(tmp, from, sizeof(tmp));
    if (!left)
        memcpy(task->thread.fp_regs, tmp, sizeof(tmp));
    return left;
}

int ppc_save_user_regs(pt_regs *regs, mcontext32 __user *frame, unsigned sigret)
{
    task_struct *t = get_current();
    WARN_ON(ppc_frame_is_partial(regs));
    u32 gregs[PT_WORDS];
    const unsigned long *w = frame_words(regs);
    for (unsigned i = 0; i < PT_WORDS; i++)
        gregs[i] = (u32)w[i];
    u32 msr = (u32)regs->msr & ~MSR_VSX_BIT;
    if (ppc_copy_fpr_to_user(frame->fpregs, t))
        return 1;
    if (t->thread.spe_used) {
        spe_flush_state_to_thread(t);
        u32 spe[SPE_SAVE_WORDS];
        for (int i = 0; i < 32; i++)
            spe[i] = (u32)t->thread.spe_high_halves[i];
        spe[32] = (u32)(t->thread.spe_acc >> 32);
        spe[33] = (u32)t->thread.spe_acc;
        if (put_words(frame->vec, spe, SPE_SAVE_WORDS))
            return 1;
        msr |= MSR_SPE_BIT;
    }
    u32 fscr = (u32)t->thread.saved_spefscr;
    if (put_words(&frame->vec[MC_VEC_SPEFSCR], &fscr, 1))
        return 1;
    gregs[MC_MSR] = msr;
    if (put_words(frame->gregs, gregs, PT_WORDS))
        return 1;
    if (sigret) {
        const u32 tramp[2] = {TRAMP_LI_R0 + sigret, TRAMP_SC};
        if (put_words(frame->tramp, tramp, 2))
            return 1;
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
    unsigned long r2 = regs->gpr[2];
    u32 gregs[PT_WORDS];
    if (get_words(gregs, sr->gregs, MC_MSR) || get_words(gregs + MC_MSR + 1, &sr->gregs[MC_MSR + 1],
                                                          PT_WORDS - MC_MSR - 1))
        return 1;
    unsigned long *w = frame_words(regs);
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
    if (sig)
        regs->msr = (regs->msr & ~(unsigned long)MSR_LE_BIT) | (msr & MSR_LE_BIT);
    if (ppc_copy_fpr_from_user(t, sr->fpregs))
        return 1;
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
        memset(t->thread.spe_high_halves, 0, sizeof(t->thread.spe_high_halves));
        t->thread.spe_acc = 0;
    }
    u32 fscr;
    if (get_words(&fscr, &sr->vec[MC_VEC_SPEFSCR], 1))
        return 1;
    t->thread.saved_spefscr = fscr;
    return 0;
}

unsigned long ppc_get_sigframe(const ksignal *ksig, unsigned long sp, unsigned long frame_size)
{
    const task_struct *t = get_current();
    unsigned long start = sp;
    if ((ksig->sa_flags & SA_ONSTACK_FLAG) && t->sas_ss_size) {
        bool on = t->sas_ss_sp < sp && sp - t->sas_ss_sp <= t->sas_ss_size;
        if ((t->sas_ss_flags & SS_AUTODISARM_FLAG) || !on)
            start = t->sas_ss_sp + t->sas_ss_size;
    }
    if (start > 0xc0000000ul || start < frame_size)
        return 0;
    return (start - frame_size) & ~0xful;
}

unsigned long ppc_user_sp(const task_struct *task) { return task->thread.regs ? task->thread.regs->gpr[1] : 0; }
