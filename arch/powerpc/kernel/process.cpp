// Thread state: register and stack dumps for oops and warning reports with
// the one stack walker of the kernel (any context: printk only, no
// allocation, no locks), the lazy hand-over of the SPE unit, the processor
// half of a task switch, the kernel stack of a new task, the registers of a
// new program, the process-control knobs, the wait channel, randomisation
// and the idle step.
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
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/random.h>
#include <morvu/task_mm.h>
#include <morvu/mm.h>
#include <morvu/uaccess.h>
#include <asm/machdep.h>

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
        tsk = get_current();
    // Hold the stack while walking it; without one there is nothing to walk.
    if (!tsk || !try_get_task_stack(tsk))
        return;
    if (!sp)
        sp = tsk == get_current() ? current_stack_frame() : tsk->thread.kernel_sp;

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
    put_task_stack(tsk);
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
    // Kernel code: where it stopped, by symbol (module functions by name).
    if (!user_mode(regs)) {
        printk("NIP [%08lx] %pS\n", regs->nip, reinterpret_cast<void *>(regs->nip));
        printk("LR [%08lx] %pS\n", regs->link, reinterpret_cast<void *>(regs->link));
    }
    ppc_show_stack(get_current(), regs->gpr[1], KERN_DEFAULT);
    if (!user_mode(regs))
        show_instructions(regs);
}

constexpr unsigned long MSR_VSX = 0x00800000;
constexpr unsigned long MSR_FE0 = 0x00000800;
constexpr unsigned long MSR_FE1 = 0x00000100;
constexpr unsigned long MSR_LE = 0x00000001;
constexpr unsigned long CLONE_SETTLS = 0x00080000;
constexpr unsigned long PR_FP_EXC_SW_ENABLE = 0x80;
constexpr unsigned long PR_FP_EXC_SPE_BITS = 0x001f0080;
constexpr unsigned long ADDR_NO_RANDOMIZE = 0x00040000;

constinit unsigned long msr_facilities_available;
constinit u8 strict_msr_control;
constinit int cpuidle_disable;
constinit int nap_enabled;

extern int randomize_va_space;

extern "C" task_struct *ppc_switch_stack(thread_struct *prev, thread_struct *next);
extern "C" void spe_save_regs(task_struct *task);
extern "C" void kthread_child_return();
extern "C" void fork_child_return();

static inline unsigned long mfmsr()
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    return msr;
}

static inline void mtmsr_isync(unsigned long msr) { __asm__ __volatile__("mtmsr %0; isync" : : "r"(msr) : "memory"); }

static inline unsigned long mfspefscr()
{
    unsigned long v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_SPEFSCR));
    return v;
}

static inline void mtspefscr(unsigned long v) { __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_SPEFSCR), "r"(v)); }

// Facilities.

unsigned long msr_check_and_set(unsigned long bits)
{
    unsigned long msr = mfmsr();
    unsigned long newmsr = msr | bits;
    if (newmsr != msr)
        mtmsr_isync(newmsr);
    return newmsr;
}

void __msr_check_and_clear(unsigned long bits)
{
    unsigned long msr = mfmsr();
    unsigned long newmsr = msr & ~bits;
    if (newmsr != msr)
        mtmsr_isync(newmsr);
}

void giveup_spe(task_struct *t)
{
    msr_check_and_set(MSR_SPE);
    spe_save_regs(t);
    if (strict_msr_control)
        __msr_check_and_clear(MSR_SPE);
}

// The task's live facility state goes to its record; its user MSR loses
// the bits, so its next use traps and reloads lazily.
void giveup_all(task_struct *t)
{
    pt_regs *regs = t->thread.regs;
    if (!regs)
        return;
    unsigned long usermsr = regs->msr;
    if (!(usermsr & msr_facilities_available))
        return;
    msr_check_and_set(msr_facilities_available);
    WARN_ON((usermsr & MSR_VSX) && !((usermsr & MSR_FP) && (usermsr & MSR_SPE)));
    if (usermsr & MSR_SPE)
        spe_save_regs(t);
    if (strict_msr_control)
        __msr_check_and_clear(msr_facilities_available);
}

void flush_all_to_thread(task_struct *t)
{
    if (!t->thread.regs)
        return;
    BUG_ON(t != get_current());
    if (t->thread.regs->msr & MSR_SPE)
        t->thread.saved_spefscr = mfspefscr();
    giveup_all(t);
}

void spe_flush_state_to_thread(task_struct *t)
{
    if (!t->thread.regs || !(t->thread.regs->msr & MSR_SPE))
        return;
    BUG_ON(t != get_current());
    t->thread.saved_spefscr = mfspefscr();
    giveup_spe(t);
}

void enable_kernel_spe()
{
    msr_check_and_set(MSR_SPE);
    task_struct *curr = get_current();
    if (curr->thread.regs && (curr->thread.regs->msr & MSR_SPE))
        spe_save_regs(curr);
}

// The switch.

static void switch_booke_debug_regs(const debug_reg *d)
{
    __msr_check_and_clear(MSR_DE);
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_IAC1), "r"(d->iac1));
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_IAC2), "r"(d->iac2));
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DAC1), "r"(d->dac1));
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DAC2), "r"(d->dac2));
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DBCR0), "r"(d->dbcr0));
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DBCR1), "r"(d->dbcr1));
    __asm__ __volatile__("mtspr %0, %1; isync" : : "i"(SPRN_DBCR2), "r"(d->dbcr2));
}

// The stack switch itself, interrupts off from here to the new task.
[[gnu::always_inline]] static inline task_struct *switch_stacks(task_struct *prev, task_struct *next)
{
    __asm__ __volatile__("wrteei 0" ::: "memory");
    return ppc_switch_stack(&prev->thread, &next->thread);
}

// The switch of a task with live facility state to save.
static noinline task_struct *switch_saving_facilities(task_struct *prev, task_struct *next)
{
    giveup_all(prev);
    return switch_stacks(prev, next);
}

// The switch of a task with user state: a facility live in its MSR is
// what giveup_all saves, and without one it has nothing to do.
static noinline __unguarded task_struct *switch_from_user(task_struct *prev, task_struct *next)
{
    if (prev->thread.regs->msr & msr_facilities_available)
        return switch_saving_facilities(prev, next);
    return switch_stacks(prev, next);
}

// The switch after the debug registers, when either task uses them.
static noinline task_struct *switch_with_debug(task_struct *prev, task_struct *next)
{
    switch_booke_debug_regs(&next->thread.debug);
    if (prev->thread.regs)
        return switch_from_user(prev, next);
    return switch_stacks(prev, next);
}

// Returns, in the context of next, the task that ran before it. Every
// call of the rarer steps is a tail call: a switch between kernel threads
// keeps no frame.
__unguarded task_struct *ppc_switch_to(task_struct *prev, task_struct *next)
{
    WARN_ON(!irqs_disabled());
    if (unlikely((get_current()->thread.debug.dbcr0 | next->thread.debug.dbcr0) & DBCR0_IDM))
        return switch_with_debug(prev, next);
    // Kernel threads have no user state to save.
    if (prev->thread.regs)
        return switch_from_user(prev, next);
    return switch_stacks(prev, next);
}

// New tasks.

int ppc_dup_task_struct(task_struct *dst, task_struct *src)
{
    flush_all_to_thread(src);
    memcpy(dst, src, sizeof(*dst));
    // SPEFSCR is the running task's whether or not the unit is on (user
    // code moves it without the unit), so the child takes the live value.
    dst->thread.saved_spefscr = mfspefscr();
    return 0;
}

// The child's frame ends at the top of its stack; below its 16-byte header
// a switch frame resumes the child at its first-return path.
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg, task_struct *p,
                unsigned long tls)
{
    unsigned long base = reinterpret_cast<unsigned long>(p->stack);
    auto *childregs = reinterpret_cast<pt_regs *>(base + THREAD_SIZE_BYTES - sizeof(pt_regs));
    void (*resume)();
    if (p->flags & (PF_KTHREAD | PF_IO_WORKER)) {
        memset(childregs, 0, sizeof(*childregs));
        childregs->gpr[1] = base + THREAD_SIZE_BYTES;
        if (usp)
            childregs->gpr[14] = usp;
        childregs->gpr[15] = kthread_arg;
        p->thread.regs = nullptr;
        task_flag_set(p, TIF_RESTOREALL_MASK);
        resume = kthread_child_return;
    } else {
        pt_regs *regs = get_current()->thread.regs;
        if (ppc_frame_is_partial(regs))
            printk(KERN_CRIT "%s: partial register set\n", "copy_thread");
        *childregs = *regs;
        if (usp)
            childregs->gpr[1] = usp;
        p->thread.regs = childregs;
        childregs->gpr[3] = 0;
        if (clone_flags & CLONE_SETTLS)
            childregs->gpr[2] = tls;
        resume = fork_child_return;
    }
    childregs->msr &= ~(MSR_FP | MSR_SPE | MSR_VSX);
    auto *header = reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(childregs) - STACK_FRAME_OVERHEAD);
    header[0] = 0;
    p->thread.fp_save_ptr = 0;
    auto *frame = reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(header) - INT_FRAME_SIZE);
    memset(frame, 0, INT_FRAME_SIZE);
    frame[0] = reinterpret_cast<unsigned long>(header);
    reinterpret_cast<pt_regs *>(reinterpret_cast<char *>(frame) + STACK_FRAME_OVERHEAD)->nip =
        reinterpret_cast<unsigned long>(resume);
    p->thread.kernel_sp = reinterpret_cast<unsigned long>(frame);
    p->thread.kernel_sp_limit = base;
    return 0;
}

void start_thread(pt_regs *regs, unsigned long entry, unsigned long sp)
{
    task_struct *curr = get_current();
    if (!curr->thread.regs)
        curr->thread.regs = reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned long>(curr->stack) +
                                                        THREAD_SIZE_BYTES - sizeof(pt_regs));
    for (int i = 2; i < 32; i++)
        regs->gpr[i] = 0;
    regs->nip = entry;
    regs->gpr[1] = sp;
    regs->msr = 0x0002d002;
    regs->trap &= ~1ul;
    regs->ctr = 0;
    regs->link = 0;
    regs->xer = 0;
    regs->ccr = 0;
    regs->mq = 0;
    thread_struct *t = &curr->thread;
    t->load_fp = 0;
    t->load_spe = 0;
    memset(t->fp_regs, 0, sizeof(t->fp_regs));
    t->fp_save_ptr = 0;
    memset(t->spe_high_halves, 0, sizeof(t->spe_high_halves));
    t->spe_acc = 0;
    t->saved_spefscr = 0;
    t->spe_used = 0;
    // The switch keeps the live SPEFSCR as the task's: clear that one too.
    mtspefscr(0);
}

void thread_reset_debug_on_exec()
{
    debug_reg *d = &get_current()->thread.debug;
    d->iac1 = d->iac2 = d->dac1 = d->dac2 = 0;
    d->dbcr0 = 0;
    d->dbcr1 = 0xcc00cc00;
    d->dbcr2 = 0xcc000000;
}

void thread_exit_hook(task_struct *) {}

// Process-control back-ends.

static int put_user_u32(unsigned long adr, u32 v)
{
    if (adr > 0xc0000000ul - 4)
        return -EFAULT;
    return _copy_to_user(reinterpret_cast<void *>(adr), &v, sizeof(v)) ? -EFAULT : 0;
}

int thread_set_fpexc_mode(task_struct *t, unsigned long val)
{
    if (val & PR_FP_EXC_SW_ENABLE) {
        t->thread.spefscr_at_prctl = mfspefscr();
        t->thread.fp_exc_mode = (long)(val & PR_FP_EXC_SPE_BITS);
        return 0;
    }
    if (val > 3)
        return -EINVAL;
    unsigned long mode = ((val << 10) & MSR_FE0) | ((val << 8) & MSR_FE1);
    t->thread.fp_exc_mode = (long)mode;
    pt_regs *regs = t->thread.regs;
    if (regs && (regs->msr & MSR_FP))
        regs->msr = (regs->msr & ~(MSR_FE0 | MSR_FE1)) | mode;
    return 0;
}

int thread_get_fpexc_mode(task_struct *t, unsigned long adr)
{
    unsigned long mode = (unsigned long)t->thread.fp_exc_mode;
    u32 val;
    if (mode & PR_FP_EXC_SW_ENABLE) {
        t->thread.spefscr_at_prctl = mfspefscr();
        val = (u32)mode;
    } else {
        val = (u32)(((mode >> 10) & 2) | ((mode >> 8) & 1));
    }
    return put_user_u32(adr, val);
}

int thread_set_endian(task_struct *t, unsigned long val)
{
    pt_regs *regs = t->thread.regs;
    if (!regs || val != 0)
        return -EINVAL;
    regs->msr &= ~MSR_LE;
    return 0;
}

int thread_get_endian(task_struct *, unsigned long) { return -EINVAL; }

int thread_set_unalign_ctl(task_struct *t, unsigned long val)
{
    t->thread.unalign_ctl = val;
    return 0;
}

int thread_get_unalign_ctl(task_struct *t, unsigned long adr) { return put_user_u32(adr, (u32)t->thread.unalign_ctl); }

// Where a sleeping task waits: the first return address outside the
// scheduler's text.
unsigned long ppc_task_wait_channel(task_struct *p)
{
    if (!p || p == get_current() || p->state == TASK_RUNNING)
        return 0;
    if (!try_get_task_stack(p))
        return 0;
    unsigned long ret = 0;
    unsigned long sp = p->thread.kernel_sp;
    if (validate_sp(sp, p, STACK_FRAME_OVERHEAD)) {
        for (int count = 0; count < 17; count++) {
            sp = *reinterpret_cast<unsigned long *>(sp);
            if (!validate_sp(sp, p, STACK_FRAME_OVERHEAD) || p->state == TASK_RUNNING)
                break;
            // The first frame's return address is the switch's own.
            if (count > 0) {
                unsigned long ip = reinterpret_cast<unsigned long *>(sp)[1];
                if (!addr_in_sched_text(ip)) {
                    ret = ip;
                    break;
                }
            }
        }
    }
    put_task_stack(p);
    return ret;
}

unsigned long ppc_align_stack_random(unsigned long sp)
{
    if (!(get_current()->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        sp -= get_random_u32() & 0xfff;
    return sp & ~0xful;
}

unsigned long ppc_randomize_brk(mm_struct *mm)
{
    unsigned long r = get_random_u32() & 0x7ff;
    unsigned long ret = (mm->brk + r * PAGE_SIZE + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    return ret < mm->brk ? mm->brk : ret;
}

int ppc_breakpoint_available() { return 1; }

// Idle.

void ppc_cpu_idle()
{
    if (ppc_md.power_save) {
        ppc_md.power_save();
        if (irqs_disabled())
            arch_local_irq_enable();
    } else {
        arch_local_irq_enable();
        __asm__ __volatile__("or 1,1,1; or 31,31,31");
    }
    __asm__ __volatile__("or 2,2,2");
}

// Options and start-up.

static int __init ppc_strict_facility_setup(char *)
{
    strict_msr_control = 1;
    printk(KERN_INFO "Enabling strict facility control\n");
    return 0;
}
early_boot_option("ppc_strict_facility_enable", ppc_strict_facility_setup);

static int __init powersave_off_setup(char *s)
{
    if (s && !strcmp(s, "off")) {
        ppc_md.power_save = nullptr;
        cpuidle_disable = 1;
    }
    return 1;
}
boot_option("powersave=", powersave_off_setup);

static int __init ppc_init_msr_all_available()
{
    msr_facilities_available |= MSR_SPE;
    return 0;
}
early_startup_call(ppc_init_msr_all_available);
