// External-interrupt entry: the handling moves onto the hard-interrupt stack,
// asks the board which interrupt is pending and hands it to the interrupt
// core. Also the processor-level counters and their /proc/interrupts rows.
#include <morvu/irq.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <morvu/seq_file.h>
#include <morvu/bug.h>
#include <asm/machdep.h>
#include <asm/setup.h>
#include <morvu/prom.h>
#include <asm/irq.h>
#include <morvu/sched.h>
#include <morvu/compiler.h>

struct pt_regs;

constinit __irq_entry_data irq_cpustat irq_stat = {};
constinit __irq_entry_data pt_regs *__irq_regs = nullptr;

// Stack switches (irq_stacks.S): run the body on the given stack with the
// task's stack limit set to it; ppc_do_irq there picks the stack.
extern "C" void ppc_call_on_softirq_stack(void *stack);
extern "C" void ppc_irq_body(pt_regs *regs);
extern "C" void ppc_irq_idle_enter();
extern "C" void ppc_irq_dispatch_other(unsigned int irq);
extern "C" void ppc_irq_exit_softirqs();


__unguarded pt_regs *set_irq_regs(pt_regs *new_regs)
{
    pt_regs *old = __irq_regs;
    __irq_regs = new_regs;
    return old;
}

// The registers are recorded here, not in ppc_do_irq: with nothing left to
// do after the body, both of its calls are plain jumps. The counts are in
// line: only the idle task's entry (the tick hook, which hardirq_enter
// checks again) and pending softirqs at the exit take a call.
extern "C" __unguarded __no_shrink_wrap void ppc_irq_body(pt_regs *regs)
{
    pt_regs *old_regs = __irq_regs;
    __irq_regs = regs;
    if (unlikely(task_is_idle_thread(get_current())))
        hardirq_enter();
    else
        preempt_count_add(HARDIRQ_OFFSET);
    unsigned int irq = ppc_md.irq_pending_get ? ppc_md.irq_pending_get() : 0;
    if (irq)
        generic_handle_irq_entry(irq);
    else
        irq_stat.spurious_irqs++;
    preempt_count_sub(HARDIRQ_OFFSET);
    if (unlikely(irq_stat.__softirq_pending) && !in_interrupt())
        hardirq_exit_softirqs();
    __irq_regs = old_regs;
}

// The rare ways out of ppc_irq_entry's in-line body, the same steps as
// ppc_irq_body's.
static_assert((HARDIRQ_OFFSET & 0xffff) == 0, "the entry adds the count's upper half");
extern "C" void ppc_irq_idle_enter() { hardirq_enter(); }
extern "C" void ppc_irq_dispatch_other(unsigned int irq)
{
    if (irq)
        generic_handle_irq_entry(irq);
    else
        irq_stat.spurious_irqs++;
}
extern "C" void ppc_irq_exit_softirqs()
{
    if (!in_interrupt())
        hardirq_exit_softirqs();
}

void ppc_softirq_on_own_stack() { ppc_call_on_softirq_stack(softirq_stack); }

int ppc_show_irq_counters(seq_file *p, int width)
{
    static constexpr struct {
        const char *label;
        unsigned int irq_cpustat::*count;
        const char *text;
    } rows[] = {
        {"LOC", &irq_cpustat::timer_irqs_event, "  Local timer interrupts for timer event device\n"},
        {"BCT", &irq_cpustat::broadcast_irqs_event, "  Broadcast timer interrupts for timer event device\n"},
        {"LOC", &irq_cpustat::timer_irqs_others, "  Local timer interrupts for others\n"},
        {"SPU", &irq_cpustat::spurious_irqs, "  Spurious interrupts\n"},
        {"PMI", &irq_cpustat::pmu_irqs, "  Performance monitoring interrupts\n"},
        {"MCE", &irq_cpustat::mce_exceptions, "  Machine check exceptions\n"},
        {"NMI", &irq_cpustat::sreset_irqs, "  System Reset interrupts\n"},
    };
    for (const auto &r : rows) {
        seq_printf(p, "%*s: ", width, r.label);
        seq_printf(p, "%10u ", irq_stat.*r.count);
        seq_puts(p, r.text);
    }
    return 0;
}

u64 ppc_irq_stat_sum(unsigned int)
{
    return (u64)irq_stat.timer_irqs_event + irq_stat.broadcast_irqs_event + irq_stat.timer_irqs_others +
           irq_stat.pmu_irqs + irq_stat.mce_exceptions + irq_stat.spurious_irqs + irq_stat.sreset_irqs +
           irq_stat.doorbell_irqs;
}

unsigned int virq_to_hw(unsigned int virq)
{
    irq_data *d = irq_get_irq_data(virq);
    if (WARN_ON(!d))
        return 0;
    return d->hwirq;
}

unsigned int ppc_irq_target_cpu(const u32 *) { return boot_cpu_hwid; }

void ppc_init_irq()
{
    if (ppc_md.irq_setup)
        ppc_md.irq_setup();
}
