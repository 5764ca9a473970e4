// Exception handlers: processor exceptions become signals for user tasks
// or an oops for the kernel; instructions and unaligned accesses the core
// refuses are emulated; machine checks are decoded.
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/bug.h>
#include <morvu/notifier.h>
#include <morvu/irqflags.h>
#include <morvu/preempt.h>
#include <morvu/delay.h>
#include <morvu/debug_locks.h>
#include <morvu/ratelimit.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>
#include <morvu/extable.h>
#include <morvu/sched.h>
#include <morvu/module.h>
#include <morvu/pid_wait.h>
#include <morvu/pid.h>
#include <morvu/hardirq.h>
#include <morvu/mm.h>
#include <asm/current.h>
#include <asm/processor.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/cputable.h>
#include <asm/io.h>
#include <asm/setup.h>
#include <asm/sstep.h>
#include <asm/spe.h>
#include <asm/spe_fp.h>
#include <asm/traps.h>
#include <asm/uaccess.h>

using pmc_irq_fn = void (*)(pt_regs *regs);
// ppc_perf_monitor_exception calls this pointer without testing it, so it must point at a handler
// before a performance monitor interrupt can arrive.
extern pmc_irq_fn pmc_interrupt_hook;

// Raised once per ppc_die call and printed as the [#n] of the oops line.
constinit int oops_counter = 0;
constinit int oops_nesting = 0;
// Zero silences show_signal_msg; the signals themselves are still sent.
constinit int exception_trace_level = 1;

namespace {

// First address of the kernel half, 3 GiB. The user access helpers here compare against it before
// they touch memory.
constexpr unsigned long USER_END = 0xc0000000ul;

constexpr u32 ESR_PIL = 0x08000000;
constexpr u32 ESR_PPR = 0x04000000;
constexpr u32 ESR_FP = 0x01000000;
constexpr u32 ESR_DLK = 0x00200000;
constexpr u32 ESR_ILK = 0x00100000;
constexpr u32 ESR_PUO = 0x00040000;

constexpr u32 DBCR0_IC = 0x08000000;
constexpr u32 DBCR0_BT = 0x04000000;
// Bit IC plus 0x40000000, so one OR arms single stepping and the internal debug mode that goes
// with it.
constexpr u32 DBCR0_IDM_IC = 0x48000000;
// Covers the six address compare enables: 0x00f00000 for the four IAC bits and 0x000f0000 for the
// two DAC pairs.
constexpr u32 DBCR0_ADDR_COMPARES = 0x00ff0000;
// The DAC and IAC masks fit both the status word and dbcr0. ppc_debug_exception tests an event and
// disarms it with the same constant, so the two layouts must stay in step.
constexpr u32 DBSR_DAC1 = 0x000c0000;
constexpr u32 DBSR_DAC2 = 0x00030000;
constexpr u32 DBSR_IAC1 = 0x00800000;
constexpr u32 DBSR_IAC2 = 0x00400000;
constexpr u32 DBSR_IAC3 = 0x00200000;
constexpr u32 DBSR_IAC4 = 0x00100000;
constexpr u32 DBCR1_IAC12_MODE = 0x00c00000;
constexpr u32 DBCR1_IAC34_MODE = 0x000000c0;
constexpr u32 TCR_WIE = 0x08000000;

// Non-maskable nesting: one in the interrupt field, one hard level.
constexpr unsigned int NMI_OFFSET = 0x100000;
// Four bits wide, which leaves room for fifteen nested levels.
constexpr unsigned int NMI_MASK = 0xf00000;

// The register number is encoded in the instruction itself, so it has to be a compile-time
// constant; that is why it is a template argument and not a parameter.
template <int SPR>
inline u32 mfspr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPR));
    return v;
}
template <int SPR>
inline void mtspr(u32 v)
{
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPR), "r"(v));
}

// One budget shared by all tasks, so a crash loop in one program can also suppress messages about
// another.
constinit DEFINE_RATELIMIT_STATE(show_signal_msg_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

int current_pid() { return __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr); }

// Handlers that may take long run with interrupts on when the interrupted
// code had them on.
void cond_irq_enable(const pt_regs *regs)
{
    // Looks at the saved MSR, not the current one: code that was interrupted with interrupts off
    // must not find them enabled behind its back.
    if (regs->msr & MSR_EE)
        local_irq_enable();
}

const char *signame(int sig)
{
    switch (sig) {
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "unhandled trap";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGSEGV: return "segfault";
    }
    return "unknown signal";
}

void nmi_enter_count()
{
    // Checked before the addition, because a sixteenth level would carry out of the field:
    // 0xf00000 + 0x100000 is 0x1000000.
    BUG_ON((preempt_count() & NMI_MASK) == NMI_MASK);
    __preempt_count += NMI_OFFSET + HARDIRQ_OFFSET;
}

void nmi_exit_count() { __preempt_count -= NMI_OFFSET + HARDIRQ_OFFSET; }

// After any emulated instruction: a task being single-stepped gets its
// trace trap now.
void emulate_single_step(pt_regs *regs)
{
    // An emulated instruction never completes in hardware, so the processor raises no step event
    // for it. The request is read from the task's own copy of dbcr0 and dropped there, which makes
    // the step one-shot. Callers advance nip first, so the trap reports the following instruction.
    task_struct *t = get_current();
    if (!(t->thread.debug.dbcr0 & DBCR0_IC))
        return;
    t->thread.debug.dbcr0 &= ~DBCR0_IC;
    if (die_notifiers_call(DIE_SSTEP, "single_step", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
        return;
    ppc_exception_signal(SIGTRAP, regs, TRAP_TRACE, regs->nip);
}

// What a completion's answer means for the task: on past the instruction,
// a signal, or (not an SPE instruction at all) only a report.
void spe_completion_outcome(pt_regs *regs, int err, int fpe_code)
{
    // The callers leave nip on the instruction itself, so stepping over it is done here and the
    // signals name the right address.
    if (err == 0) {
        regs->nip += 4;
        emulate_single_step(regs);
    } else if (err == -EFAULT) {
        ppc_exception_signal(SIGSEGV, regs, SEGV_ACCERR, regs->nip);
    } else if (err == -EINVAL) {
        printk(KERN_ERR "unrecognized spe instruction in %s at %lx\n", get_current()->comm, regs->nip);
    } else {
        ppc_exception_signal(SIGFPE, regs, fpe_code, regs->nip);
    }
}

int fp_status_code(u32 fpscr)
{
    if (fpscr & (0x80 | 0x20000000))
        return FPE_FLTINV;
    if (fpscr & (0x40 | 0x10000000))
        return FPE_FLTOVF;
    if (fpscr & (0x20 | 0x08000000))
        return FPE_FLTUND;
    if (fpscr & (0x10 | 0x04000000))
        return FPE_FLTDIV;
    if (fpscr & (0x08 | 0x02000000))
        return FPE_FLTRES;
    return FPE_FLTUNK;
}

// A status flag counts only if the matching enable is set in the task's mode, and the first match
// wins. With s = 0x500 and mode = 0x10000 the overflow flag is set but not enabled, so the result
// is FPE_FLTDIV.
int spe_status_code(u32 s, long mode)
{
    if ((s & 0x100) && (mode & 0x20000))
        return FPE_FLTOVF;
    if ((s & 0x200) && (mode & 0x40000))
        return FPE_FLTUND;
    if ((s & 0x400) && (mode & 0x10000))
        return FPE_FLTDIV;
    if ((s & 0x800) && (mode & 0x100000))
        return FPE_FLTINV;
    if ((s & 0x3000) && (mode & 0x80000))
        return FPE_FLTRES;
    return FPE_FLTUNK;
}

// A user byte below the kernel half: 0 or -EFAULT.
int user_byte(unsigned long ea, u8 *v)
{
    if (ea >= USER_END)
        return -EFAULT;
    // The nofault load fills a 32-bit word, so the byte goes through a local and *v is left alone
    // on failure.
    u32 w;
    if (ppc_load_nofault_u8(ea, &w))
        return -EFAULT;
    *v = static_cast<u8>(w);
    return 0;
}

int user_byte_store(unsigned long ea, u8 v)
{
    if (ea >= USER_END)
        return -EFAULT;
    return ppc_store_nofault_u8(ea, v);
}

// lswx, lswi, stswx, stswi: one byte at a time, most significant first.
int emulate_string(pt_regs *regs, u32 word)
{
    unsigned rt = (word >> 21) & 31, ra = (word >> 16) & 31, rb = (word >> 11) & 31;
    // Bit 0x80 marks the immediate forms and bit 0x100 the stores; emulate_instruction masks both
    // out when it matches, so the four instructions arrive here together.
    bool indexed = !(word & 0x80);
    bool load = !(word & 0x100);
    // Register field 0 means the constant zero as a base, not the contents of r0.
    unsigned long ea = ra ? regs->gpr[ra] : 0;
    unsigned n;
    if (indexed) {
        // An indexed load that would overwrite one of its own address registers is an invalid
        // form; the caller turns -EINVAL into SIGILL.
        if (load && (rt == ra || rt == rb))
            return -EINVAL;
        ea += regs->gpr[rb];
        // The count comes from the low seven bits of XER, 0 to 127. Zero moves nothing and still
        // succeeds.
        n = regs->xer & 0x7f;
    } else {
        // A count field of 0 stands for 32 bytes, since five bits cannot hold that value.
        n = rb ? rb : 32;
    }
    unsigned r = rt, pos = 0;
    for (unsigned i = 0; i < n; i++, ea++) {
        // A load of 6 bytes starting at r5 fills r5 with shifts 24, 16, 8 and 0, then puts two
        // bytes into r6 at shifts 24 and 16. The low half of r6 is zero because a register is
        // cleared when its first byte arrives.
        unsigned shift = 24 - 8 * pos;
        if (load) {
            u8 b;
            // A fault part way through keeps what was already moved; nothing is rolled back.
            if (user_byte(ea, &b))
                return -EFAULT;
            if (pos == 0)
                regs->gpr[r] = 0;
            regs->gpr[r] |= static_cast<unsigned long>(b) << shift;
        } else if (user_byte_store(ea, static_cast<u8>(regs->gpr[r] >> shift))) {
            return -EFAULT;
        }
        if (++pos == 4) {
            pos = 0;
            // Register numbers wrap, so r31 is followed by r0.
            r = (r + 1) & 31;
        }
    }
    return 0;
}

// The instructions a user program may expect though the core lacks them.
int emulate_instruction(pt_regs *regs)
{
    if (ppc_frame_is_partial(regs))
        printk(KERN_CRIT "%s: partial register set\n", "emulate_instruction");
    // The whole four-byte word must lie below the kernel half, not just its first byte.
    if (regs->nip > USER_END - 4)
        return -EFAULT;
    u32 word;
    if (ppc_load_nofault_u32(regs->nip, &word))
        return -EFAULT;
    unsigned rd = (word >> 21) & 31;
    // The mask leaves out the target register field and the lowest bit, so one comparison matches
    // every destination.
    if ((word & 0xfc1ffffe) == 0x7c1f42a6) { // mfpvr
        regs->gpr[rd] = mfspr<SPRN_PVR>();
        return 0;
    }
    if ((word & 0xfc0007fe) == 0x7c0005ec) // dcba
        return 0;
    if ((word & 0xfc0007fe) == 0x7c000400) { // mcrxr
        // The three-bit target field, times four, comes out of one shift and mask. Field 2 gives
        // shift 8, so the top four XER bits land in 0x00f00000 of ccr and the other fields keep
        // their values.
        unsigned shift = (word >> 21) & 0x1c;
        regs->ccr = (regs->ccr & ~(0xf0000000ul >> shift)) | ((regs->xer >> shift) & (0xf0000000ul >> shift));
        // The instruction moves these bits rather than copying them, so they are cleared in XER.
        regs->xer &= ~0xf0000000ul;
        return 0;
    }
    if ((word & 0xfc00067e) == 0x7c00042a)
        return emulate_string(regs, word);
    // Each byte is replaced by its own count of set bits: 0xff010003 becomes 0x08010002. The
    // source is the field named rd here; the result goes to the register in the next field.
    if ((word & 0xfc0007fe) == 0x7c0000f4) { // popcntb
        u32 v = static_cast<u32>(regs->gpr[rd]), r = 0;
        for (int i = 0; i < 4; i++)
            r |= static_cast<u32>(__builtin_popcount((v >> (8 * i)) & 0xff)) << (8 * i);
        regs->gpr[(word >> 16) & 31] = r;
        return 0;
    }
    if ((word & 0xfc00003e) == 0x7c00001e) { // isel
        unsigned ra = (word >> 16) & 31, rb = (word >> 11) & 31, bc = (word >> 6) & 31;
        // Condition bits are numbered from the most significant end, so bit 0 is the top bit of
        // ccr.
        bool bit = (regs->ccr >> (31 - bc)) & 1;
        regs->gpr[rd] = bit ? (ra ? regs->gpr[ra] : 0) : regs->gpr[rb];
        return 0;
    }
    if ((word & 0xfc0007fe) == 0x7c0004ac) { // sync
        __asm__ __volatile__("sync" : : : "memory");
        return 0;
    }
    // The caller does not handle this value in its switch and falls through to SIGILL.
    return -EINVAL;
}

} // namespace

bool ppc_bug_addr_valid(unsigned long addr) { return addr >= 0xc0000000ul; }

// Checks 768 directory entries of 4 MiB each, and stops the boot at the first one in use.
void ppc_trap_init()
{
    // Tasks without an address space refill from the kernel directory:
    // its user half must stay empty.
    for (unsigned i = 0; i < USER_END >> 22; i++)
        BUG_ON(kernel_pg_dir[i]);
}

// Prints the report with interrupts off, then decides whether the system goes on, the task ends or
// everything panics. It can return: after a critical input, or when a notifier claimed the event.
// Callers must therefore cope with coming back.
void ppc_die(const char *str, pt_regs *regs, long err)
{
    oops_begin_mark();
    unsigned long flags = arch_local_irq_save();
    oops_nesting++;
    // A console level of zero is respected and stays silent; any other level is raised so that the
    // whole report is shown.
    if (console_loglevel)
        console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
    oops_progress_toggle(true);

    printk("Oops: %s, sig: %ld [#%d]\n", str, err, ++oops_counter);
    printk("%s PAGE_SIZE=%luK%s%s%s%s%s%s %s\n", "BE", 4UL, "", "", "", "", "", "",
           ppc_md.name ? ppc_md.name : "");
    // A notifier that answers NOTIFY_STOP suppresses the register dump and, through err = 0, also
    // the end of the task.
    if (die_notifiers_call(DIE_OOPS, str, regs, err, 255, SIGSEGV) == NOTIFY_STOP) {
        err = 0;
    } else {
        module_print_list();
        ppc_show_regs(regs);
    }

    // The marks are undone before interrupts are restored, so no interrupt on this processor sees
    // a half-finished report.
    oops_progress_toggle(false);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    oops_nesting--;
    oops_end_mark();
    printk("\n");
    arch_local_irq_restore(flags);

    // A critical input leaves the system running.
    if ((regs->trap & ~0x1fUL) == 0x100 || !err)
        return;
    // The report gets a second on the console before the end.
    if ((preempt_count() & 0x00ffff00) || panic_on_oops || current_pid() == 0 || get_current()->tgid == 1)
        for (int i = 0; i < 1000; i++)
            udelay(1000);
    if (panic_on_oops)
        panic("Fatal exception");
    die_after_oops(static_cast<int>(err));
}

void ppc_show_user_instructions(pt_regs *regs)
{
    task_struct *t = get_current();
    // Starts twelve instructions back, so of the sixteen words shown the one at nip is the fifth
    // of the second line and three follow it. If nip is below 48 the subtraction wraps to a high
    // address, which fails the range test and prints as X marks.
    unsigned long pc = regs->nip - 48;
    for (int line = 0; line < 2; line++) {
        // The longest line is seven plain words of 9 characters and one bracketed word of 11, 74
        // in all.
        char buf[96];
        size_t len = 0;
        for (int i = 0; i < 8; i++, pc += 4) {
            u32 w;
            bool ok = pc < USER_END - 3 && !ppc_load_nofault_u32(pc, &w);
            if (!ok)
                len += scnprintf(buf + len, sizeof(buf) - len, "XXXXXXXX ");
            else if (pc == regs->nip)
                len += scnprintf(buf + len, sizeof(buf) - len, "<%08x> ", w);
            else
                len += scnprintf(buf + len, sizeof(buf) - len, "%08x ", w);
        }
        if (len < sizeof(buf) - 1)
            printk(KERN_INFO "%s[%d]: code: %s\n", t->comm, current_pid(), buf);
    }
}

void show_signal_msg(int sig, pt_regs *regs, int code, unsigned long addr)
{
    task_struct *t = get_current();
    // The rate limit is asked last, so signals the program handles itself do not use up the
    // budget.
    if (!exception_trace_level || !signal_is_unhandled(t, sig) || !__ratelimit(&show_signal_msg_rs))
        return;
    // No newline here: the mapping name is appended to the same line and pr_cont ends it.
    printk(KERN_INFO "%s[%d]: %s (%d) at %lx nip %lx lr %lx code %x", t->comm, current_pid(),
           signame(sig), sig, addr, regs->nip, regs->link, code);
    print_vma_of_address(" in ", regs->nip);
    pr_cont("\n");
    ppc_show_user_instructions(regs);
}

// Common exit of most handlers. A fault from kernel mode becomes an oops and no signal is sent; a
// user fault is logged and then forced on the current task.
void ppc_exception_signal(int sig, pt_regs *regs, int code, unsigned long addr)
{
    if (!user_mode(regs)) {
        ppc_die("Exception in kernel mode", regs, sig);
        return;
    }
    show_signal_msg(sig, regs, code, addr);
    // Interrupts come back on before the signal is sent, but only if the interrupted code ran with
    // them on.
    if (irqs_disabled() && (regs->msr & MSR_EE))
        local_irq_enable();
    get_current()->thread.last_trap = static_cast<unsigned long>(code);
    signal_force_fault(sig, code, addr);
}

void ppc_user_single_step_report(pt_regs *regs)
{
    signal_force_fault(SIGTRAP, TRAP_TRACE, regs->nip);
}

// The number tells the receiver which comparator fired: 1 to 4 for instruction addresses, 5 and 6
// for data addresses. It travels in the errno field of the signal.
void ppc_send_debug_trap(pt_regs *regs, unsigned long address, unsigned long status, int number)
{
    // Set before the notifiers run, so it is recorded even if one of them stops the signal.
    get_current()->thread.last_trap = TRAP_HWBKPT;
    if (die_notifiers_call(DIE_DABR_MATCH, "dabr_match", regs, static_cast<long>(status), 11, SIGSEGV) ==
        NOTIFY_STOP)
        return;
    signal_force_fault_errno(SIGTRAP, TRAP_HWBKPT, number, address);
}

void ppc_bad_trap_exception(pt_regs *regs)
{
    printk("Bad trap at PC: %lx, SR: %lx, vector=%lx\n", regs->nip, regs->msr, regs->trap);
    ppc_exception_signal(SIGTRAP, regs, TRAP_UNK, 0);
}

void ppc_cache_locking_exception(pt_regs *regs, unsigned long, unsigned long esr)
{
    if (esr & (ESR_ILK | ESR_DLK))
        ppc_exception_signal(SIGILL, regs, ILL_PRVOPC, regs->nip);
}

// The causes are tested in a fixed order: floating point, trap instruction, then illegal or
// privileged instruction. Only the last group is emulated, and only for user mode.
void ppc_program_check_exception(pt_regs *regs)
{
    // For this exception the dsisr slot of the frame holds the exception syndrome.
    u32 esr = static_cast<u32>(regs->dsisr);
    if (esr & ESR_FP) {
        // The status word sits in the slot after the 32 floating-point registers.
        u32 fpscr = static_cast<u32>(get_current()->thread.fp_regs[32]);
        ppc_exception_signal(SIGFPE, regs, fp_status_code(fpscr), regs->nip);
        return;
    }
    if (esr & ESR_PTR) {
        if (die_notifiers_call(DIE_BPT, "breakpoint", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
            return;
        if (!user_mode(regs)) {
            unsigned long bugaddr = regs->nip;
            // A trap taken before the kernel's own translation is in place
            // runs at the physical address.
            if (!(regs->msr & MSR_IS) && bugaddr < 0xc0000000UL)
                bugaddr += 0xc0000000UL;
            // A warning lets the kernel continue, so nip must move past the trap word or the same
            // trap would be taken again. Other kernel traps fall through to the oops.
            if (bug_trap_report(bugaddr, regs) == BUG_TRAP_TYPE_WARN) {
                regs->nip += 4;
                return;
            }
        }
        ppc_exception_signal(SIGTRAP, regs, TRAP_BRKPT, regs->nip);
        return;
    }
    if (!user_mode(regs)) {
        ppc_exception_signal(SIGILL, regs, ILL_ILLOPC, regs->nip);
        return;
    }
    // Placed after the kernel cases, so only user faults get here; reading the instruction from
    // user memory may take long.
    cond_irq_enable(regs);
    if (esr & (ESR_PIL | ESR_PUO | ESR_PPR)) {
        switch (emulate_instruction(regs)) {
        case 0:
            regs->nip += 4;
            emulate_single_step(regs);
            return;
        case -EFAULT:
            // The instruction could not be read, or a string access hit a bad address; either way
            // the signal carries nip, not the data address.
            ppc_exception_signal(SIGSEGV, regs, SEGV_MAPERR, regs->nip);
            return;
        }
    }
    ppc_exception_signal(SIGILL, regs, (esr & ESR_PPR) ? ILL_PRVOPC : ILL_ILLOPC, regs->nip);
}

// Tries to perform the access in software unless the task asked for SIGBUS. A result of 1 means
// done, -EFAULT means the memory itself was bad and turns the signal into SIGSEGV, and anything
// else keeps SIGBUS.
void ppc_alignment_exception(pt_regs *regs)
{
    cond_irq_enable(regs);
    int sig = SIGBUS, code = BUS_ADRALN;
    if (!(get_current()->thread.unalign_ctl & PR_UNALIGN_SIGBUS)) {
        int r = fix_alignment(regs);
        if (r == 1) {
            regs->nip += 4;
            emulate_single_step(regs);
            return;
        }
        if (r == -EFAULT) {
            sig = SIGSEGV;
            code = SEGV_ACCERR;
        }
    }
    // Kernel accesses take the page fault path with the same signal number, instead of
    // ppc_exception_signal.
    if (user_mode(regs))
        ppc_exception_signal(sig, regs, code, regs->dar);
    else
        ppc_bad_page_fault(regs, regs->dar, sig);
}

void ppc_spe_fp_exception(pt_regs *regs)
{
    cond_irq_enable(regs);
    task_struct *t = get_current();
    // Must come first: the status word is read from the thread structure just below, and the live
    // registers may be newer than that copy.
    spe_flush_state_to_thread(t);
    // Worked out before the completion runs, so the code describes the status at the time of the
    // exception.
    int code = spe_status_code(static_cast<u32>(t->thread.saved_spefscr), t->thread.fp_exc_mode);
    spe_completion_outcome(regs, spe_fp_complete(regs), code);
}

void ppc_spe_round_exception(pt_regs *regs)
{
    cond_irq_enable(regs);
    task_struct *t = get_current();
    // The registers are saved only if the interrupted context had the unit enabled; otherwise the
    // thread structure is already what counts.
    if (regs->msr & MSR_SPE)
        giveup_spe(t);
    // The exception points past the instruction.
    regs->nip -= 4;
    spe_completion_outcome(regs, spe_round_complete(regs), FPE_FLTUNK);
}

void ppc_watchdog_exception(pt_regs *)
{
    printk(KERN_EMERG "PowerPC Book-E Watchdog Exception\n");
    // Turns the watchdog interrupt off so that it is reported once rather than on every period.
    mtspr<SPRN_TCR>(mfspr<SPRN_TCR>() & ~TCR_WIE);
}

void ppc_perf_monitor_exception(pt_regs *regs)
{
    hardirq_enter();
    irq_stat.pmu_irqs++;
    pmc_interrupt_hook(regs);
    hardirq_exit();
}

void ppc_stack_overflow(pt_regs *regs)
{
    printk(KERN_CRIT "Kernel stack overflow in process %s[%d], r1=%lx\n", get_current()->comm,
           current_pid(), regs->gpr[1]);
    ppc_show_regs(regs);
    panic("kernel stack overflow");
}

// Handles one event per call, with branch taken before instruction complete before the address
// compares. The task's copy in thread.debug decides what stays armed, and MSR_DE in the frame
// decides whether debug events are on after the return.
void ppc_debug_exception(pt_regs *regs, unsigned long dbsr)
{
    task_struct *t = get_current();
    debug_reg &d = t->thread.debug;
    d.dbsr = dbsr;
    if (dbsr & DBSR_BT) {
        regs->msr &= ~static_cast<unsigned long>(MSR_DE);
        mtspr<SPRN_DBCR0>(mfspr<SPRN_DBCR0>() & ~DBCR0_BT);
        // DBSR bits are cleared by writing ones, so only this event is acknowledged.
        mtspr<SPRN_DBSR>(DBSR_BT);
        if (user_mode(regs)) {
            // A branch-taken event arrives before the branch has executed. For a user task it is
            // exchanged for a single step, so the task stops after the branch, at its target.
            d.dbcr0 = (d.dbcr0 & ~DBCR0_BT) | DBCR0_IDM_IC;
            regs->msr |= MSR_DE;
            return;
        }
        die_notifiers_call(DIE_SSTEP, "block_step", regs, 5, 5, SIGTRAP);
        return;
    }
    if (dbsr & DBSR_IC) {
        regs->msr &= ~static_cast<unsigned long>(MSR_DE);
        mtspr<SPRN_DBCR0>(mfspr<SPRN_DBCR0>() & ~DBCR0_IC);
        mtspr<SPRN_DBSR>(DBSR_IC);
        // Stopping here leaves the task's copy of dbcr0 as it was and MSR_DE off in the frame.
        if (die_notifiers_call(DIE_SSTEP, "single_step", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
            return;
        if (user_mode(regs)) {
            d.dbcr0 &= ~DBCR0_IC;
            // With the step finished, debug events stay on only if an address compare is still
            // armed; otherwise the debug mode is dropped as well.
            if (d.dbcr0 & DBCR0_ADDR_COMPARES)
                regs->msr |= MSR_DE;
            else
                d.dbcr0 &= ~DBCR0_IDM;
        }
        ppc_exception_signal(SIGTRAP, regs, TRAP_TRACE, regs->nip);
        return;
    }
    bool changed = true;
    if (dbsr & DBSR_DAC1) {
        // Each compare is disarmed before its signal, so a watchpoint or breakpoint fires once and
        // has to be set again.
        d.dbcr0 &= ~DBSR_DAC1;
        ppc_send_debug_trap(regs, d.dac1, dbsr, 5);
    } else if (dbsr & DBSR_DAC2) {
        d.dbcr0 &= ~DBSR_DAC2;
        ppc_send_debug_trap(regs, d.dac2, dbsr, 6);
    } else if (dbsr & DBSR_IAC1) {
        d.dbcr0 &= ~DBSR_IAC1;
        // The pairing mode of comparators 1 and 2 goes together with the first of them.
        d.dbcr1 &= ~DBCR1_IAC12_MODE;
        ppc_send_debug_trap(regs, d.iac1, dbsr, 1);
    } else if (dbsr & DBSR_IAC2) {
        d.dbcr0 &= ~DBSR_IAC2;
        ppc_send_debug_trap(regs, d.iac2, dbsr, 2);
    } else if (dbsr & DBSR_IAC3) {
        d.dbcr0 &= ~DBSR_IAC3;
        d.dbcr1 &= ~DBCR1_IAC34_MODE;
        // Comparators 3 and 4 report address 0; the number alone tells them apart.
        ppc_send_debug_trap(regs, 0, dbsr, 3);
    } else if (dbsr & DBSR_IAC4) {
        d.dbcr0 &= ~DBSR_IAC4;
        ppc_send_debug_trap(regs, 0, dbsr, 4);
    } else {
        changed = false;
    }
    if (d.dbcr0 & (DBCR0_IC | DBCR0_ADDR_COMPARES))
        regs->msr |= MSR_DE;
    else
        d.dbcr0 &= ~DBCR0_IDM;
    // The register is written only if an event was recognised, after the debug mode bit has been
    // settled.
    if (changed)
        mtspr<SPRN_DBCR0>(static_cast<u32>(d.dbcr0));
}

// Returns 1 if the PCI fix-up took care of the error, and 0 after printing the causes, which lets
// the caller go on to its own fix-up or the oops.
int ppc_mcheck_e500_decode(pt_regs *regs)
{
    static constexpr struct {
        u32 bit;
        const char *text;
    } lines[] = {
        {0x80000000, "Machine Check Signal\n"},
        {0x40000000, "Instruction Cache Parity Error\n"},
        {0x20000000, "Data Cache Push Parity Error\n"},
        {0x10000000, "Data Cache Parity Error\n"},
        {0x00000080, "Bus - Instruction Address Error\n"},
        {0x00000040, "Bus - Read Address Error\n"},
        {0x00000020, "Bus - Write Address Error\n"},
        {0x00000010, "Bus - Instruction Data Error\n"},
        {0x00000008, "Bus - Read Data Bus Error\n"},
        {0x00000004, "Bus - Write Data Bus Error\n"},
        {0x00000002, "Bus - Instruction Parity Error\n"},
        {0x00000001, "Bus - Read Parity Error\n"},
    };
    static_assert(sizeof(lines) / sizeof(lines[0]) == 12);
    u32 mcsr = mfspr<SPRN_MCSR>();
    // The fix-up is offered only read data bus errors, and before anything is printed, so a
    // recovered access leaves no report.
    if ((mcsr & 0x8) && fsl_pci_mcheck_fixup(regs))
        return 1;
    printk("Machine check in kernel mode.\n");
    printk("Caused by (from MCSR=%lx): ", static_cast<unsigned long>(mcsr));
    // Several bits can be set together: 0x48 prints both the read address and the read data bus
    // line.
    for (const auto &l : lines)
        if (mcsr & l.bit)
            pr_cont("%s", l.text);
    return 0;
}

// A machine check on a port access whose instruction has a fix-up: the
// access pattern is a load or store, then sync or a trap, then isync and
// possibly a no-op.
static bool mcheck_port_access_fixup(pt_regs *regs)
{
    unsigned long msr = regs->msr;
    // Goes on if the upper half of the MSR is empty or if one of the two listed bits is set. A
    // value of 0x00029000 satisfies neither and is refused.
    if (!(!(msr & 0xffff0000ul) || (msr & 0x00080000) || (msr & 0x00040000)))
        return false;
    // Only instructions registered in the exception table are considered, so the words around nip
    // are read only for code that expects to fail.
    const exception_entry *e = exception_table_lookup(regs->nip);
    if (!e)
        return false;
    const u32 *p = reinterpret_cast<const u32 *>(regs->nip);
    // Steps back to the sync or trap: two words from the no-op, one from the isync, none if nip is
    // already there.
    if (*p == 0x60000000)
        p -= 2;
    else if (*p == 0x4c00012c)
        p -= 1;
    if (*p != 0x7c0004ac && (*p >> 26) != 3)
        return false;
    // The access itself is the word before the sync or trap. Its last register field holds the
    // address, from which the port number is derived, and bit 0x100 tells a store from a load.
    u32 access = p[-1];
    unsigned long port = regs->gpr[(access >> 11) & 31] - isa_io_base;
    printk(KERN_DEBUG "%s bad port %lx at %p\n", (access & 0x100) ? "OUT to" : "IN from", port, p - 1);
    // Marks the interrupted state as recoverable, since execution resumes at the fix-up address.
    regs->msr |= MSR_RI;
    regs->nip = exception_entry_fixup(e);
    return true;
}

void ppc_machine_check_exception(pt_regs *regs)
{
    nmi_enter_count();
    irq_stat.mce_exceptions++;
    add_taint(TAINT_MACHINE_CHECK, LOCKDEP_NOW_UNRELIABLE);
    int handled;
    // The board's handler takes precedence over the processor's decoder; with neither, the event
    // counts as unhandled.
    if (ppc_md.machine_check_exception)
        handled = ppc_md.machine_check_exception(regs);
    else if (cur_cpu_spec && cur_cpu_spec->mcheck_decoder)
        handled = cur_cpu_spec->mcheck_decoder(regs);
    else
        handled = 0;
    if (handled > 0 || mcheck_port_access_fixup(regs)) {
        nmi_exit_count();
        return;
    }
    // The count is dropped before the oops because ppc_die tests preempt_count against 0x00ffff00.
    // The 0x100000 added on entry lies inside that mask and would make every machine check look
    // like one taken in interrupt context.
    nmi_exit_count();
    ppc_die("Machine check", regs, SIGBUS);
    // Reached only if the first report returned, for example because a notifier claimed it.
    // Without MSR_RI the interrupted state cannot be resumed, so a second report follows.
    if (!(regs->msr & MSR_RI))
        ppc_die("Unrecoverable Machine check", regs, SIGBUS);
}
