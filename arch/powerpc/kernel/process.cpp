// Register and stack dumps for oops and warning reports, and the one stack
// walker of the kernel. Runs in any context, the trap handlers included:
// printk only, no allocation, no locks.
#include <morvu/printk.h>
#include <morvu/maccess.h>
#include <morvu/panic.h>
#include <morvu/bug.h>
#include <morvu/sched.h>
#include <morvu/utsname.h>
#include <asm/current.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/setup.h>

static bool sp_within(unsigned long sp, const void *base, unsigned long nbytes)
{
    unsigned long b = reinterpret_cast<unsigned long>(base);
    return base && sp >= b && sp <= b + THREAD_SIZE - nbytes;
}

int validate_sp(unsigned long sp, const task_struct *p, unsigned long nbytes)
{
    if (sp < THREAD_SIZE || nbytes > THREAD_SIZE)
        return 0;
    return sp_within(sp, p->stack, nbytes) || sp_within(sp, hardirq_stack, nbytes) ||
           sp_within(sp, softirq_stack, nbytes);
}

// Frames a dump follows at most: a looping back chain ends here.
constexpr int STACK_DUMP_MAX_FRAMES = 65;
// A frame with a pt_regs after its header is an exception frame.
constexpr unsigned long STACK_FRAME_WITH_PT_REGS = STACK_FRAME_OVERHEAD + sizeof(pt_regs);

noinline void ppc_show_stack(task_struct *tsk, unsigned long sp, const char *loglvl)
{
    if (!tsk)
        tsk = ppc_current();
    // Without a stack there is nothing to walk.
    if (!tsk || !tsk->stack)
        return;
    if (!sp)
        sp = tsk == ppc_current() ? current_stack_frame() : tsk->thread.kernel_sp;

    printk("%sCall Trace:\n", loglvl);
    bool firstframe = true;
    unsigned long lr = 0;
    for (int count = 0; count < STACK_DUMP_MAX_FRAMES && validate_sp(sp, tsk, STACK_FRAME_OVERHEAD);
         count++) {
        const unsigned long *stack = reinterpret_cast<const unsigned long *>(sp);
        unsigned long newsp = stack[0];
        unsigned long ip = stack[1];
        // The first frame after an exception holds the interrupted
        // function's stale LR save word; the exception line shows the LR.
        if (!firstframe || ip != lr)
            printk("%s[%08lx] [%08lx] %pS%s\n", loglvl, sp, ip, reinterpret_cast<void *>(ip),
                   firstframe ? " (unreliable)" : "");
        firstframe = false;
        if (validate_sp(sp, tsk, STACK_FRAME_WITH_PT_REGS) && stack[2] == STACK_FRAME_REGS_MARKER) {
            const pt_regs *regs = reinterpret_cast<const pt_regs *>(sp + STACK_FRAME_OVERHEAD);
            lr = regs->link;
            printk("%s--- interrupt: %lx at %pS\n    LR = %pS\n", loglvl, regs->trap,
                   reinterpret_cast<void *>(regs->nip), reinterpret_cast<void *>(lr));
            firstframe = true;
        }
        sp = newsp;
    }
}

static constexpr struct {
    unsigned long bit;
    const char *name;
} msr_bit_names[] = {
    {MSR_SPE, "VEC"}, {0x00800000, "VSX"}, {MSR_CE, "CE"}, {MSR_EE, "EE"},
    {MSR_PR, "PR"},   {MSR_FP, "FP"},      {MSR_ME, "ME"}, {MSR_DE, "DE"},
    {MSR_IS, "IR"},   {MSR_DS, "DR"},      {0x00000004, "PMM"},
};
static_assert(sizeof(msr_bit_names) / sizeof(msr_bit_names[0]) == 11);

static void print_msr_bits(unsigned long msr)
{
    const char *sep = "";
    pr_cont("<");
    for (const auto &b : msr_bit_names) {
        if (msr & b.bit) {
            pr_cont("%s%s", sep, b.name);
            sep = ",";
        }
    }
    pr_cont(">");
}

static bool is_kernel_text(unsigned long addr)
{
    // Without wrapping: an address just below 4 GB is no text.
    return addr >= reinterpret_cast<unsigned long>(_stext) &&
           reinterpret_cast<unsigned long>(_etext) - addr >= 4;
}

// 16 words around the faulting instruction, which is marked.
static void show_instructions(const pt_regs *regs)
{
    unsigned long pc = regs->nip - 12 * 4;
    printk("Instruction dump:");
    for (int i = 0; i < 16; i++, pc += 4) {
        if (!(i % 8))
            pr_cont("\n");
        u32 insn;
        if (!is_kernel_text(pc) || copy_from_kernel_nofault(&insn, reinterpret_cast<const void *>(pc), 4)) {
            pr_cont("XXXXXXXX ");
            continue;
        }
        if (pc == regs->nip)
            pr_cont("<%08x> ", insn);
        else
            pr_cont("%08x ", insn);
    }
    pr_cont("\n");
}

void ppc_show_regs(pt_regs *regs)
{
    show_regs_banner(KERN_DEFAULT);
    printk("NIP:  %08lx LR: %08lx CTR: %08lx\n", regs->nip, regs->link, regs->ctr);
    printk("REGS: %px TRAP: %04lx   %s  (%s)\n", regs, regs->trap, taint_string_format(),
           init_uts_ns.name.release);
    printk("MSR:  %08lx ", regs->msr);
    print_msr_bits(regs->msr);
    pr_cont("  CR: %08lx  XER: %08lx\n", regs->ccr, regs->xer);
    unsigned long trap = regs->trap;
    // Machine check and data storage (0x200, 0x300) and alignment carry
    // the faulting address and the syndrome.
    if ((trap & ~0x11fUL) == 0x200 || (trap & ~0x1fUL) == 0x600)
        pr_cont("DEAR: %08lx ESR: %08lx ", regs->dar, regs->dsisr);
    for (int i = 0; i < 32; i++) {
        if (!(i % 8))
            pr_cont("\nGPR%02d: ", i);
        pr_cont("%08lx ", regs->gpr[i]);
        if (i == 12 && ppc_frame_is_partial(regs))
            break;
    }
    pr_cont("\n");
    ppc_show_stack(ppc_current(), regs->gpr[1], KERN_DEFAULT);
    if (!user_mode(regs))
        show_instructions(regs);
}
