// Interrupts on the emulator's MPIC: lines raised in software through the
// MSI block, IPI 0 that nothing maps, the stacks interrupts run on, softirq
// and tasklet limits, the error paths, and (opt-in suites) the UART's
// receive interrupt, warnings provoked on purpose, the stuck-line detector
// and firmware-protected sources.
#include <morvu/ktest.h>
#include <morvu/log_ring.h>
#include <morvu/irq.h>
#include <morvu/irqdomain.h>
#include <morvu/interrupt.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include "ktest_rcu.h"
#include "ktest_threads.h"
#include <morvu/of.h>
#include <morvu/of_irq.h>
#include <morvu/proc_fs.h>
#include "ktest_proc.h"
#include "ktest_sysfs.h"
#include <morvu/seq_file.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/device.h>
#include <morvu/devres.h>
#include <morvu/slab.h>
#include <asm/io.h>
#include <asm/reg.h>
#include <asm/mpic.h>
#include <asm/setup.h>
#include <asm/irq.h>
#include <asm/machdep.h>
#include <morvu/random.h>
#include "../../drivers/char/random_internal.h"
#include <morvu/sched.h>
#include "ktest_scratch.h"

unsigned long ppc_read_tbl();

namespace {

constexpr phys_addr_t CCSR = 0xe0000000;
constexpr unsigned int MSI_SOURCE = 224;
constexpr u32 MSIIR = 0x140;

u32 *msi_regs()
{
    static u32 *regs;
    if (!regs)
        regs = static_cast<u32 *>(ioremap(CCSR + 0x41600, 0x1000));
    return regs;
}

// Raises MSI register n (source 224 + n); reading MSIR n drops it again.
void msi_raise(unsigned int n) { iowrite32be(n << 29, msi_regs() + MSIIR / 4); }
u32 msi_drop(unsigned int n) { return ioread32be(msi_regs() + n * 4); }

bool on_stack(const void *stack)
{
    auto sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    return (sp & ~8191UL) == reinterpret_cast<unsigned long>(stack);
}

// Spins with interrupts enabled until the condition holds or the time
// base has moved by the given milliseconds (400 MHz).
template <typename F>
bool wait_for(F cond, unsigned long ms)
{
    unsigned long start = ppc_read_tbl();
    while (!cond())
        if (ppc_read_tbl() - start > ms * 400000UL)
            return false;
    return true;
}

unsigned int msi_line()
{
    return irq_create_mapping(nullptr, MSI_SOURCE);
}

struct msi_ctx {
    int runs;
    bool drop;
    bool on_hardirq_stack;
    bool on_softirq_stack;
};

// The processor state a handler last ran in.
unsigned long msi_handler_msr;

irqreturn_t msi_handler(int, void *dev)
{
    auto *c = static_cast<msi_ctx *>(dev);
    c->runs++;
    msi_handler_msr = arch_local_save_flags();
    c->on_hardirq_stack = on_stack(hardirq_stack);
    c->on_softirq_stack = on_stack(softirq_stack);
    if (c->drop)
        msi_drop(0);
    return IRQ_RET_HANDLED;
}

} // namespace

KTEST(irq, mpic_maps_msi_sources_to_level_fasteoi_lines)
{
    unsigned int irq = msi_line();
    KT_EXPECT(irq != 0);
    irq_data *d = irq_get_irq_data(irq);
    KT_EXPECT(d && d->hwirq == MSI_SOURCE && d->chip == &mpic_main->hc_irq);
    KT_EXPECT_EQ(irq_to_desc(irq)->handle_irq, handle_fasteoi_irq);
    KT_EXPECT_EQ(irq_create_mapping(nullptr, MSI_SOURCE), irq);
}

KTEST(irq, two_shared_actions_both_run_on_a_raised_msi)
{
    unsigned int irq = msi_line();
    msi_ctx a = {0, true, false, false}, b = {0, false, false, false};
    KT_EXPECT_EQ(request_irq(irq, msi_handler, IRQ_REQ_SHARED, "msi-a", &a), 0);
    KT_EXPECT_EQ(request_irq(irq, msi_handler, IRQ_REQ_SHARED, "msi-b", &b), 0);
    unsigned int count = irq_to_desc(irq)->total_count, sum = kstat.irqs_sum;
    {
        irq_save_guard g;
        msi_raise(0);
    }
    KT_EXPECT(wait_for([&] { return a.runs > 0; }, 100));
    KT_EXPECT_EQ(a.runs, 1);
    KT_EXPECT_EQ(b.runs, 1);
    KT_EXPECT(a.on_hardirq_stack);
    // The kernel's MSR as the entry sets it: interrupts off, no debug
    // events; the core keeps no RI bit.
    KT_EXPECT_EQ(msi_handler_msr, (unsigned long)(MSR_KERNEL & ~MSR_RI));
    KT_EXPECT_EQ(irq_to_desc(irq)->total_count, count + 1);
    KT_EXPECT(kstat.irqs_sum >= sum + 1);
    KT_EXPECT_STREQ(free_irq(irq, &a), "msi-a");
    KT_EXPECT_STREQ(free_irq(irq, &b), "msi-b");
}

// A disabled line takes the flow's slow path: the raise is only noted, the
// line masked, and the still-raised source runs the handler once enabled.
KTEST(irq, msi_on_a_disabled_line_runs_only_after_enable)
{
    unsigned int irq = msi_line();
    msi_ctx c = {0, true, false, false};
    KT_EXPECT_EQ(request_irq(irq, msi_handler, 0, "msi-off", &c), 0);
    irq_descriptor *desc = irq_to_desc(irq);
    disable_irq(irq);
    unsigned int count = desc->total_count;
    {
        irq_save_guard g;
        msi_raise(0);
    }
    KT_EXPECT(wait_for([&] { return (desc->core_state & IRQS_PENDING) != 0; }, 100));
    KT_EXPECT_EQ(c.runs, 0);
    KT_EXPECT_EQ(desc->total_count, count);
    KT_EXPECT(desc->line_state & IRQ_DATA_MASKED);
    enable_irq(irq);
    KT_EXPECT(wait_for([&] { return c.runs > 0; }, 100));
    KT_EXPECT_EQ(c.runs, 1);
    KT_EXPECT_EQ(desc->total_count, count + 1);
    KT_EXPECT(!(desc->line_state & (IRQ_DATA_INPROGRESS | IRQ_DATA_MASKED)));
    KT_EXPECT_STREQ(free_irq(irq, &c), "msi-off");
}

// /sys/kernel/irq/<n> shows the line as the descriptor holds it.
KTEST(irq, sysfs_directory_shows_chip_type_and_actions)
{
    KT_SCRATCH(char, page, [PAGE_SIZE]);
    unsigned int irq = msi_line();
    char path[48], want[64];
    msi_ctx a = {0, false, false, false}, b = {0, false, false, false};
    snprintf(path, sizeof(path), "kernel/irq/%u/actions", irq);
    KT_EXPECT_EQ(sysfs_test_read(path, page), 0);
    KT_EXPECT_EQ(request_irq(irq, msi_handler, IRQ_REQ_SHARED, "msi-a", &a), 0);
    KT_EXPECT_EQ(request_irq(irq, msi_handler, IRQ_REQ_SHARED, "msi-b", &b), 0);
    KT_EXPECT(sysfs_test_read(path, page) > 0);
    KT_EXPECT_STREQ(page, "msi-a,msi-b\n");
    free_irq(irq, &a);
    free_irq(irq, &b);
    irq_data *d = irq_get_irq_data(irq);
    struct {
        const char *file, *value;
    } cases[] = {
        {"type", (*d->common & IRQ_DATA_LEVEL) ? "level\n" : "edge\n"},
        {"wakeup", "disabled\n"},
        {"chip_name", nullptr},
        {"hwirq", nullptr},
    };
    for (auto &c : cases) {
        snprintf(path, sizeof(path), "kernel/irq/%u/%s", irq, c.file);
        if (!strcmp(c.file, "chip_name"))
            snprintf(want, sizeof(want), "%s\n", d->chip->name);
        else if (!strcmp(c.file, "hwirq"))
            snprintf(want, sizeof(want), "%u\n", d->hwirq);
        else
            strlcpy(want, c.value, sizeof(want));
        KT_EXPECT(sysfs_test_read(path, page) > 0);
        KT_EXPECT_STREQ(page, want);
    }
    // A dynamic descriptor has no domain: empty hwirq; freed, it goes.
    int fixed = irq_alloc_descs(-1, 300, 1, -1);
    KT_EXPECT(fixed > 0);
    snprintf(path, sizeof(path), "kernel/irq/%d/hwirq", fixed);
    KT_EXPECT_EQ(sysfs_test_read(path, page), 0);
    snprintf(path, sizeof(path), "kernel/irq/%d/per_cpu_count", fixed);
    KT_EXPECT(sysfs_test_read(path, page) > 0);
    KT_EXPECT_STREQ(page, "0\n");
    irq_free_descs((unsigned int)fixed, 1);
    snprintf(path, sizeof(path), "kernel/irq/%d", fixed);
    KT_EXPECT(sysfs_test_lookup(path) == nullptr);
}

// Each MPIC interrupt is mixed into the entropy fast pool after its
// handlers; the decrementer tick does not pass through the interrupt core
// and feeds nothing.
KTEST(irq, mpic_interrupts_feed_the_fast_pool_and_the_tick_does_not)
{
    unsigned int irq = msi_line();
    msi_ctx a = {0, true, false, false};
    KT_EXPECT_EQ(request_irq(irq, msi_handler, 0, "msi-random", &a), 0);
    bool rose = false, quiet = false;
    // A spill of the pool (once a second) resets the count: try again then.
    for (int attempt = 0; attempt < 3 && !rose; attempt++) {
        const unsigned int before = READ_ONCE(irq_randomness.count) & ~MIX_INFLIGHT;
        const u32 w0 = READ_ONCE(irq_randomness.pool[0]);
        const int runs = a.runs;
        msi_raise(0);
        KT_EXPECT(wait_for([&] { return a.runs > runs; }, 100));
        const unsigned int after = READ_ONCE(irq_randomness.count) & ~MIX_INFLIGHT;
        rose = after > before && READ_ONCE(irq_randomness.pool[0]) != w0;
    }
    KT_EXPECT(rose);
    for (int attempt = 0; attempt < 3 && !quiet; attempt++) {
        const unsigned int before = READ_ONCE(irq_randomness.count);
        const unsigned long start = jiffies;
        wait_for([&] { return time_after(jiffies, start + 3); }, 100);
        quiet = READ_ONCE(irq_randomness.count) == before;
    }
    KT_EXPECT(quiet);
    KT_EXPECT_STREQ(free_irq(irq, &a), "msi-random");
}

namespace {
irqreturn_t limit_handler(int, void *dev)
{
    *static_cast<unsigned long *>(dev) = get_current()->thread.kernel_sp_limit;
    msi_drop(0);
    return IRQ_RET_HANDLED;
}
} // namespace

extern "C" void ktest_call_on_stack(void (*fn)(void *), void *arg, void *top);

namespace {
// Stacks inside the image are not checked for overflow: the test's own
// stack lives in a task's allocated stack, so the case moves onto this one.
__aligned(8192) unsigned long image_stack[8192 / sizeof(unsigned long)];

struct image_stack_run {
    unsigned long sp, seen, after;
    bool ran;
    int requested;
};

void below_limit_on_image_stack(void *arg)
{
    auto *run = static_cast<image_stack_run *>(arg);
    task_struct *cur = get_current();
    run->sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    unsigned int irq = msi_line();
    run->requested = request_irq(irq, limit_handler, 0, "msi-limit", &run->seen);
    if (run->requested)
        return;
    unsigned long saved = cur->thread.kernel_sp_limit;
    cur->thread.kernel_sp_limit = run->sp + 1024;
    msi_raise(0);
    run->ran = wait_for([&] { return READ_ONCE(run->seen) != 0; }, 100);
    run->after = cur->thread.kernel_sp_limit;
    cur->thread.kernel_sp_limit = saved;
}
} // namespace

KTEST(irq, interrupt_below_a_raised_limit_on_an_image_stack_switches_and_restores_the_limit)
{
    // A stack pointer below the task's limit inside the image is no
    // overflow: the interrupt runs on the hard-interrupt stack with the
    // limit at its base, and the raised limit comes back for the
    // interrupted code.
    image_stack_run run = {};
    ktest_call_on_stack(below_limit_on_image_stack, &run, image_stack + ARRAY_SIZE(image_stack));
    KT_EXPECT(run.sp > (unsigned long)_stext && run.sp < (unsigned long)_end);
    KT_EXPECT_EQ(run.requested, 0);
    KT_EXPECT(run.ran);
    KT_EXPECT_EQ(run.seen, (unsigned long)hardirq_stack);
    KT_EXPECT_EQ(run.after, run.sp + 1024);
    if (!run.requested)
        KT_EXPECT_STREQ(free_irq(msi_line(), &run.seen), "msi-limit");
}

KTEST(irq, nothing_pending_moves_only_the_spurious_count)
{
    irq_cpustat before, after;
    unsigned int sum, sum_after;
    {
        // No tick between the readings.
        irq_save_guard g;
        before = irq_stat;
        sum = kstat.irqs_sum;
        ppc_do_irq(nullptr);
        after = irq_stat;
        sum_after = kstat.irqs_sum;
    }
    KT_EXPECT_EQ(after.spurious_irqs, before.spurious_irqs + 1);
    KT_EXPECT_EQ(after.timer_irqs_event, before.timer_irqs_event);
    KT_EXPECT_EQ(after.timer_irqs_others, before.timer_irqs_others);
    KT_EXPECT_EQ(after.__softirq_pending, 0u);
    KT_EXPECT_EQ(sum_after, sum);
}

KTEST(irq, unmapped_ipi_counts_as_spurious_and_blocks_nothing)
{
    u32 *ipi0 = mpic_main->gregs.base + MPIC_GREG_IPI_VECTOR_PRI_0 / 4;
    auto *dispatch = static_cast<u32 *>(ioremap(CCSR + 0x60040, 4));
    unsigned int spurious = irq_stat.spurious_irqs;
    {
        irq_save_guard g;
        KT_EXPECT_EQ(ioread32be(ipi0) & MPIC_VECPRI_VECTOR_MASK, 2043u);
        iowrite32be(ioread32be(ipi0) & ~MPIC_VECPRI_MASK, ipi0);
        iowrite32be(1, dispatch);
    }
    KT_EXPECT(wait_for([&] { return irq_stat.spurious_irqs != spurious; }, 100));
    KT_EXPECT_EQ(irq_stat.spurious_irqs, spurious + 1);
    iowrite32be(ioread32be(ipi0) | MPIC_VECPRI_MASK, ipi0);
    iounmap(dispatch);

    // The vector was ended: a lower-priority source still gets through.
    unsigned int irq = msi_line();
    msi_ctx c = {0, true, false, false};
    KT_EXPECT_EQ(request_irq(irq, msi_handler, 0, "msi-after-ipi", &c), 0);
    msi_raise(0);
    KT_EXPECT(wait_for([&] { return c.runs > 0; }, 100));
    free_irq(irq, &c);
}

namespace {
msi_ctx tasklet_msi = {0, true, false, false};
bool tasklet_on_softirq_stack;
void raise_from_tasklet(unsigned long)
{
    tasklet_on_softirq_stack = on_stack(softirq_stack);
    msi_raise(0);
    // A loaded host may deliver it a little later: still inside the tasklet.
    (void)wait_for([] { return READ_ONCE(tasklet_msi.runs) != 0; }, 100);
}
} // namespace

KTEST(irq, interrupt_taken_in_a_tasklet_stays_on_the_softirq_stack)
{
    unsigned int irq = msi_line();
    tasklet_msi = {0, true, false, false};
    KT_EXPECT_EQ(request_irq(irq, msi_handler, 0, "msi-tasklet", &tasklet_msi), 0);
    tasklet t;
    tasklet_init(&t, raise_from_tasklet, 0);
    local_bh_disable();
    tasklet_schedule(&t);
    local_bh_enable();
    KT_EXPECT(tasklet_on_softirq_stack);
    KT_EXPECT_EQ(tasklet_msi.runs, 1);
    KT_EXPECT(tasklet_msi.on_softirq_stack);
    KT_EXPECT(!tasklet_msi.on_hardirq_stack);
    free_irq(irq, &tasklet_msi);
}

namespace {
// What a handler sees of the entry's record, and what the code it
// interrupted has before and after. The handler asks for a reschedule,
// which a return to kernel code must leave to the code's own next check.
struct entry_view {
    const pt_regs *regs;
    unsigned int count;
    unsigned long limit;
    int runs;
    bool resched;
};
entry_view seen, before_raise;
irqreturn_t record_entry(int, void *)
{
    msi_drop(0);
    seen = {get_irq_regs(), preempt_count(), get_current()->thread.kernel_sp_limit, seen.runs + 1, need_resched()};
    task_flag_set(get_current(), TIF_NEED_RESCHED_MASK);
    return IRQ_RET_HANDLED;
}
entry_view now(int runs)
{
    return {get_irq_regs(), preempt_count(), get_current()->thread.kernel_sp_limit, runs, need_resched()};
}
entry_view after_raise;
void raise_and_record(unsigned long)
{
    before_raise = now(seen.runs);
    msi_raise(0);
    (void)wait_for([] { return READ_ONCE(seen.runs) != before_raise.runs; }, 100);
    after_raise = now(seen.runs);
}
} // namespace

// From a task's stack and from the softirq stack: the handler runs with
// the interrupted frame recorded and one hard-interrupt count more; the
// record, the count and the stack limit are as they were afterwards, and
// the return to kernel code does not schedule.
KTEST(irq, entry_records_the_frame_and_count_and_restores_them)
{
    unsigned int irq = msi_line();
    seen = {};
    KT_EXPECT_EQ(request_irq(irq, record_entry, 0, "msi-entry", &seen), 0);
    for (int pass = 0; pass < 2; pass++) {
        const bool in_tasklet = pass == 1;
        tasklet t;
        if (in_tasklet) {
            tasklet_init(&t, raise_and_record, 0);
            local_bh_disable();
            tasklet_schedule(&t);
            local_bh_enable();
        } else {
            raise_and_record(0);
        }
        KT_EXPECT_EQ(seen.runs, before_raise.runs + 1);
        KT_EXPECT(seen.regs != nullptr && seen.regs != before_raise.regs);
        KT_EXPECT(seen.regs && (seen.regs->msr & MSR_EE) && !(seen.regs->msr & MSR_PR));
        KT_EXPECT_EQ(seen.count, before_raise.count + HARDIRQ_OFFSET);
        KT_EXPECT_EQ(after_raise.regs, before_raise.regs);
        KT_EXPECT_EQ(after_raise.count, before_raise.count);
        KT_EXPECT_EQ(after_raise.limit, before_raise.limit);
        KT_EXPECT(after_raise.resched);
        cond_resched();
        // On the hard-interrupt stack from a task, on the one in use from
        // the softirq stack.
        KT_EXPECT_EQ(seen.limit, in_tasklet ? before_raise.limit : (unsigned long)hardirq_stack);
    }
    free_irq(irq, &seen);
}

namespace {
// With ksoftirqd asleep, softirqs raised by a case run inline, not left to
// the thread.
void ksoftirqd_settle()
{
    if (ksoftirqd)
        ktest::idle_until_asleep(ksoftirqd);
}

int irqpoll_runs;
void irqpoll_action(softirq_action *) { irqpoll_runs++; }
irqreturn_t raise_softirq_handler(int, void *)
{
    msi_drop(0);
    softirq_raise_irqs_off(IRQ_POLL_SOFTIRQ);
    return IRQ_RET_HANDLED;
}
} // namespace

KTEST(irq, softirq_raised_by_a_handler_runs_at_interrupt_exit)
{
    softirq_register_action(IRQ_POLL_SOFTIRQ, irqpoll_action);
    irqpoll_runs = 0;
    unsigned int irq = msi_line();
    unsigned int counted = kstat.softirqs[IRQ_POLL_SOFTIRQ];
    KT_EXPECT_EQ(request_irq(irq, raise_softirq_handler, 0, "msi-softirq", &irqpoll_runs), 0);
    ksoftirqd_settle();
    msi_raise(0);
    KT_EXPECT(wait_for([&] { return irqpoll_runs > 0; }, 100));
    KT_EXPECT_EQ(irqpoll_runs, 1);
    KT_EXPECT_EQ(kstat.softirqs[IRQ_POLL_SOFTIRQ], counted + 1);
    free_irq(irq, &irqpoll_runs);
    softirq_register_action(IRQ_POLL_SOFTIRQ, nullptr);
}

namespace {
int self_runs;
void self_scheduling(tasklet *t)
{
    self_runs++;
    tasklet_schedule(t);
}
void stop_it(tasklet *) {}
int plain_runs;
void count_plain(unsigned long data) { plain_runs += (int)data; }
void leak_bh(unsigned long) { local_bh_disable(); }
} // namespace

KTEST(irq, tasklet_limits_and_disable)
{
    // Ten passes at most, fewer when the tick moves during the call: a call
    // that no timer interrupt came into must make exactly ten. (Any timer
    // interrupt counts: one that is not the tick leaves jiffies alone but
    // runs more passes at its exit.)
    tasklet self;
    tasklet_setup(&self, self_scheduling);
    bool tickless_call = false;
    for (int attempt = 0; attempt < 5 && !tickless_call; attempt++) {
        // A switch request ends the passes early, and the tick asks for one
        // while RCU callbacks wait: none may be waiting.
        ktest::rcu_flush();
        ksoftirqd_settle();
        // The tick runs pending softirqs on its way out: keep it from
        // serving the tasklet between the calls and the checks.
        irq_save_guard irq;
        self_runs = 0;
        u64 irqs0 = ppc_irq_stat_sum(0);
        // A switch request already made (a wake-up just before the guard)
        // also ends the passes early: such an attempt does not count.
        const bool resched_before = need_resched();
        // Scheduled inside a bottom-half section, it wakes no ksoftirqd,
        // whose wake-up would ask for a switch and end the passes early.
        local_bh_disable();
        tasklet_schedule(&self);
        _local_bh_enable();
        softirq_run_pending();
        int runs = self_runs;
        tickless_call = ppc_irq_stat_sum(0) == irqs0 && !resched_before;
        KT_EXPECT(runs >= 1);
        if (tickless_call)
            KT_EXPECT_EQ(runs, 10);
        KT_EXPECT(test_bit(TASKLET_STATE_SCHED, &self.state));
        KT_EXPECT(softirq_pending_mask() & (1u << TASKLET_SOFTIRQ));
        // Take it off the list again before the next attempt.
        self.callback = stop_it;
        softirq_run_pending();
        self.callback = self_scheduling;
    }
    KT_EXPECT(tickless_call);

    tasklet t;
    tasklet_init(&t, count_plain, 1);
    plain_runs = 0;
    {
        // No interrupt exit may run it between the two.
        irq_save_guard g;
        tasklet_schedule(&t);
        tasklet_schedule(&t);
    }
    softirq_run_pending();
    KT_EXPECT_EQ(plain_runs, 1);

    {
        irq_save_guard irq;
        tasklet_disable(&t);
        tasklet_schedule(&t);
        softirq_run_pending();
        KT_EXPECT_EQ(plain_runs, 1);
        KT_EXPECT(test_bit(TASKLET_STATE_SCHED, &t.state));
        KT_EXPECT(softirq_pending_mask() & (1u << TASKLET_SOFTIRQ));
        tasklet_enable(&t);
    }
    softirq_run_pending();
    KT_EXPECT_EQ(plain_runs, 2);
    KT_EXPECT_EQ(softirq_pending_mask(), 0u);
}

KTEST(irq, leaked_bottom_half_level_is_reported_and_repaired)
{
    tasklet t;
    tasklet_init(&t, leak_bh, 0);
    unsigned int before = preempt_count();
    tasklet_schedule(&t);
    softirq_run_pending();
    KT_EXPECT_EQ(preempt_count(), before);
}

KTEST(irq, sharing_errors_and_mapping_errors)
{
    unsigned int irq = msi_line();
    int a, b;
    KT_EXPECT_EQ(request_irq(irq, msi_handler, IRQ_REQ_SHARED | IRQ_TRIGGER_RISING, "rising", &a), 0);
    KT_EXPECT_EQ(request_irq(irq, msi_handler, IRQ_REQ_SHARED | IRQ_TRIGGER_FALLING, "falling", &b), -EBUSY);
    free_irq(irq, &a);

    of_node *uart = of_find_node_by_path("/soc@e0000000/serial@4500");
    unsigned int v = irq_of_parse_and_map(uart, 0);
    KT_EXPECT(v != 0);
    KT_EXPECT_EQ(irq_of_parse_and_map(uart, 0), v);
    of_ref_args fwspec;
    KT_EXPECT_EQ(of_irq_parse_one(uart, 0, &fwspec), 0);
    fwspec.args[1] = 1; // low level instead of high
    KT_EXPECT_EQ(irq_create_of_mapping(&fwspec), 0u);

    int fixed = irq_alloc_descs(-1, 300, 1, -1);
    KT_EXPECT(fixed > 0);
    KT_EXPECT_EQ(irq_alloc_descs(fixed, fixed, 1, -1), -EEXIST);
    irq_free_descs((unsigned int)fixed, 1);
    unsigned int n = nr_irqs;
    KT_EXPECT_EQ(irq_alloc_descs(-1, IRQ_BITMAP_BITS - 1, 2, -1), -ENOMEM);
    KT_EXPECT_EQ(nr_irqs, n);
}

// Opt-in: the UART's receive interrupt, fed by the harness.
namespace {
struct uart_ctx {
    u8 *regs;
    char buf[16];
    int n;
};
irqreturn_t uart_rx(int, void *dev)
{
    auto *c = static_cast<uart_ctx *>(dev);
    bool any = false;
    while (ioread8(c->regs + 5) & 0x01) { // line status: data ready
        u8 ch = ioread8(c->regs);
        if (c->n < (int)sizeof(c->buf) - 1)
            c->buf[c->n++] = (char)ch;
        any = true;
    }
    return any ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}
} // namespace

KTEST_MANUAL(irq_uart, receive_bytes_arrive_by_interrupt)
{
    of_node *uart = of_find_node_by_path("/soc@e0000000/serial@4500");
    unsigned int irq = irq_of_parse_and_map(uart, 0);
    KT_EXPECT_EQ(irq, 42u);
    KT_EXPECT_EQ(virq_to_hw(irq), 42u);
    static uart_ctx ctx;
    ctx.regs = static_cast<u8 *>(ioremap(CCSR + 0x4500, 0x100));
    ctx.n = 0;
    unsigned int sum = kstat.irqs_sum, count = irq_to_desc(irq)->total_count;
    KT_EXPECT_EQ(request_irq(irq, uart_rx, 0, "uart-rx", &ctx), 0);
    iowrite8(0x01, ctx.regs + 1); // receive-data interrupt
    printk("irq_uart: send ping\n");
    KT_EXPECT(wait_for([&] { return ctx.n >= 5; }, 5000));
    iowrite8(0x00, ctx.regs + 1);
    ctx.buf[ctx.n] = 0;
    KT_EXPECT_STREQ(ctx.buf, "ping\n");
    KT_EXPECT(irq_to_desc(irq)->total_count > count);
    KT_EXPECT(kstat.irqs_sum > sum);

    char text[256];
    seq_file m{text, sizeof text, 0};
    text[0] = 0;
    irq_interrupts_show(&m, irq);
    text[m.count < sizeof text ? m.count : sizeof text - 1] = 0;
    printk("irq_uart: %s", text);
    KT_EXPECT(strstr(text, " 42: ") && strstr(text, " OpenPIC  ") && strstr(text, " 42 Level ") &&
              strstr(text, "  uart-rx\n"));
    KT_EXPECT(ktest::proc_test_exists("irq/42/uart-rx"));

    KT_EXPECT_STREQ(free_irq(irq, &ctx), "uart-rx");
    u32 vecpri = ioread32be(mpic_main->isus[0].base + 42 * MPIC_IRQ_STRIDE / 4);
    KT_EXPECT(vecpri & MPIC_VECPRI_MASK);
    KT_EXPECT(!ktest::proc_test_exists("irq/42/uart-rx"));
    iounmap(ctx.regs);
}

// Opt-in: misuse that warns on purpose, in a boot of its own so that the
// other report cases keep their order.
KTEST_MANUAL(irq_warn, unbalanced_enable_and_double_free_warn)
{
    KT_EXPECT_WARNING_FROM("kernel/irq/manage.cpp");
    KT_EXPECT_WARNING_FROM("kernel/irq/manage.cpp");
    unsigned int irq = msi_line();
    msi_ctx c = {0, true, false, false};
    KT_EXPECT_EQ(request_irq(irq, msi_handler, 0, "msi-warn", &c), 0);
    enable_irq(irq);
    KT_EXPECT_EQ(irq_to_desc(irq)->depth, 0u);
    KT_EXPECT_STREQ(free_irq(irq, &c), "msi-warn");
    KT_EXPECT(free_irq(irq, &c) == nullptr);
}

// Opt-in: a line nobody claims is disabled after 100,000 events.
namespace {
int nobody_runs;
irqreturn_t nobody(int, void *)
{
    nobody_runs++;
    return IRQ_RET_NONE;
}
} // namespace

KTEST_MANUAL(irq_spurious, stuck_line_is_disabled_and_a_shared_request_revives_it)
{
    unsigned int irq = msi_line();
    irq_descriptor *desc = irq_to_desc(irq);
    int a;
    nobody_runs = 0;
    KT_EXPECT_EQ(request_irq(irq, nobody, IRQ_REQ_SHARED, "nobody", &a), 0);
    msi_raise(0); // and never dropped
    KT_EXPECT(wait_for([&] { return (desc->core_state & IRQS_SPURIOUS_OFF) != 0; }, 20000));
    // 100,000 events, and the poll timer, which runs every 10 jiffies, may
    // have run the handler while the report was printed.
    KT_EXPECT(nobody_runs >= 100000 && nobody_runs <= 100002);
    KT_EXPECT(desc->line_state & IRQ_DATA_DISABLED);
    msi_drop(0);
    msi_ctx c = {0, true, false, false};
    KT_EXPECT_EQ(request_irq(irq, msi_handler, IRQ_REQ_SHARED, "revived", &c), 0);
    KT_EXPECT(!(desc->core_state & IRQS_SPURIOUS_OFF));
    KT_EXPECT(!(desc->line_state & IRQ_DATA_DISABLED));
    // The revived line delivers again.
    msi_raise(0);
    KT_EXPECT(wait_for([&] { return c.runs > 0; }, 100));
    free_irq(irq, &c);
    free_irq(irq, &a);
}

// Opt-in, on a tree whose controller has "protected-sources" = <43>.
KTEST_MANUAL(irq_protected, protected_source_is_neither_programmed_nor_mapped)
{
    u32 vecpri = ioread32be(mpic_main->isus[0].base + 43 * MPIC_IRQ_STRIDE / 4);
    u32 vecpri44 = ioread32be(mpic_main->isus[0].base + 44 * MPIC_IRQ_STRIDE / 4);
    KT_EXPECT_EQ(vecpri44 & (MPIC_VECPRI_VECTOR_MASK | MPIC_VECPRI_PRIORITY_MASK), 0x00080000u | 44);
    KT_EXPECT((vecpri & MPIC_VECPRI_VECTOR_MASK) != 43u);
    KT_EXPECT_EQ(irq_of_parse_and_map(of_find_node_by_path("/soc@e0000000/i2c@3000"), 0), 0u);
}

// Guest instructions of interrupt round trips (make bench reads the figures
// of a boot under -icount shift=0). The time base runs at 400 MHz and one instruction
// takes 1 ns, so instructions = ticks * 5 / 2.
namespace {
constexpr unsigned int BENCH_RUNS = 64;
unsigned long bench_at_hook, bench_at_handler;
noinline unsigned int bench_ack()
{
    bench_at_hook = ppc_read_tbl();
    return mpic_acknowledge_irq();
}
irqreturn_t bench_handler(int, void *)
{
    bench_at_handler = ppc_read_tbl();
    msi_drop(0);
    return IRQ_RET_HANDLED;
}
irqreturn_t bench_softirq_handler(int, void *)
{
    msi_drop(0);
    softirq_raise_irqs_off(IRQ_POLL_SOFTIRQ);
    return IRQ_RET_HANDLED;
}
void bench_softirq(softirq_action *) {}
void bench_tasklet(unsigned long) {}

struct round_trip {
    unsigned long to_hook, to_handler, total;
};

round_trip msi_round_trip()
{
    round_trip sum = {0, 0, 0};
    for (unsigned int i = 0; i < BENCH_RUNS; i++) {
        local_irq_disable();
        msi_raise(0);
        // Let the controller present it before the clock starts.
        for (int spin = 0; spin < 10; spin++)
            barrier();
        unsigned long t0 = ppc_read_tbl();
        local_irq_enable();
        unsigned long t1 = ppc_read_tbl();
        sum.to_hook += bench_at_hook - t0;
        sum.to_handler += bench_at_handler - t0;
        sum.total += t1 - t0;
    }
    return sum;
}

unsigned long insns(unsigned long ticks, unsigned int n) { return ticks * 5 / 2 / n; }
} // namespace

KTEST(irq, bench_interrupt_round_trips)
{
    unsigned int irq = msi_line();
    int dev;
    KT_EXPECT_EQ(request_irq(irq, bench_handler, 0, "bench", &dev), 0);
    auto *saved = ppc_md.irq_pending_get;
    ppc_md.irq_pending_get = bench_ack;
    round_trip r = msi_round_trip();
    ppc_md.irq_pending_get = saved;
    free_irq(irq, &dev);
    KT_EXPECT(r.total > r.to_handler && r.to_handler > r.to_hook);
    printk("bench: irq msi: to handler %lu, round trip %lu instructions (vector to acknowledge hook %lu, "
           "hook to handler %lu, handler to resume %lu)\n",
           insns(r.to_handler, BENCH_RUNS), insns(r.total, BENCH_RUNS), insns(r.to_hook, BENCH_RUNS),
           insns(r.to_handler - r.to_hook, BENCH_RUNS), insns(r.total - r.to_handler, BENCH_RUNS));

    // The acknowledge hook itself costs a call: measure it without one.
    KT_EXPECT_EQ(request_irq(irq, bench_handler, 0, "bench", &dev), 0);
    round_trip plain = msi_round_trip();
    free_irq(irq, &dev);
    printk("bench: irq msi without the timing hook: to handler %lu, round trip %lu instructions\n",
           insns(plain.to_handler, BENCH_RUNS), insns(plain.total, BENCH_RUNS));

    unsigned long t0 = ppc_read_tbl();
    for (unsigned int i = 0; i < BENCH_RUNS; i++)
        add_interrupt_randomness((int)irq);
    printk("bench: irq add_interrupt_randomness %lu instructions\n", insns(ppc_read_tbl() - t0, BENCH_RUNS));

    softirq_register_action(IRQ_POLL_SOFTIRQ, bench_softirq);
    KT_EXPECT_EQ(request_irq(irq, bench_softirq_handler, 0, "bench", &dev), 0);
    bench_at_handler = bench_at_hook = 0;
    round_trip soft = msi_round_trip();
    free_irq(irq, &dev);
    softirq_register_action(IRQ_POLL_SOFTIRQ, nullptr);
    printk("bench: irq msi raising a softirq run at exit: round trip %lu instructions\n",
           insns(soft.total, BENCH_RUNS));

    tasklet t;
    tasklet_init(&t, bench_tasklet, 0);
    t0 = ppc_read_tbl();
    for (unsigned int i = 0; i < BENCH_RUNS; i++) {
        tasklet_schedule(&t);
        softirq_run_pending();
    }
    printk("bench: irq tasklet scheduled and run: %lu instructions\n", insns(ppc_read_tbl() - t0, BENCH_RUNS));
}

// Handler threads and ksoftirqd.
namespace {
struct thread_ctx {
    task_struct *thread_in;
    int thread_runs;
    int hold;
    int entered;
};

irqreturn_t wake_thread_handler(int, void *)
{
    msi_drop(0);
    return IRQ_WAKE_THREAD;
}

irqreturn_t counting_thread_fn(int, void *dev)
{
    auto *c = static_cast<thread_ctx *>(dev);
    WRITE_ONCE(c->entered, 1);
    while (READ_ONCE(c->hold))
        (void)schedule_timeout_uninterruptible(1);
    c->thread_in = get_current();
    WRITE_ONCE(c->thread_runs, c->thread_runs + 1);
    return IRQ_RET_HANDLED;
}

// A one-shot thread without a hard handler drops the source itself: the
// line stays masked until every thread of it has finished.
irqreturn_t oneshot_thread_fn(int irq, void *dev)
{
    msi_drop(0);
    return counting_thread_fn(irq, dev);
}

template <typename F>
bool sleep_until(F cond, unsigned long ticks)
{
    unsigned long start = jiffies;
    while (!cond())
        if (time_after(jiffies, start + ticks))
            return false;
        else
            ktest::wait_step();
    return true;
}
} // namespace

KTEST(irq_threads, threaded_request_runs_its_function_in_a_fifo_50_thread)
{
    unsigned int irq = msi_line();
    static thread_ctx c;
    c = {};
    KT_EXPECT_EQ(request_threaded_irq(irq, wake_thread_handler, counting_thread_fn, 0, "msi-thr", &c), 0);
    irq_descriptor *desc = irq_to_desc(irq);
    task_struct *t = desc->action ? desc->action->thread : nullptr;
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    char name[16];
    snprintf(name, sizeof(name), "irq/%u-msi-thr", irq);
    KT_EXPECT_STREQ(t->comm, name);
    KT_EXPECT_EQ(t->policy, (unsigned int)SCHED_FIFO);
    KT_EXPECT_EQ(t->rt_priority, 50u);
    msi_raise(0);
    KT_EXPECT(sleep_until([&] { return READ_ONCE(c.thread_runs) > 0; }, 10));
    synchronize_irq(irq);
    KT_EXPECT_EQ(c.thread_runs, 1);
    KT_EXPECT(c.thread_in == t);
    KT_EXPECT_EQ(atomic_read(&desc->threads_active), 0);
    KT_EXPECT_STREQ(free_irq(irq, &c), "msi-thr");
    KT_EXPECT(desc->action == nullptr);
}

KTEST(irq_threads, two_one_shot_threads_get_their_own_bits_and_unmask_after_both)
{
    unsigned int irq = msi_line();
    static thread_ctx a, b;
    a = {};
    b = {};
    a.hold = 1;
    constexpr unsigned long flags = IRQ_REQ_SHARED | IRQ_REQ_ONESHOT;
    KT_EXPECT_EQ(request_threaded_irq(irq, nullptr, oneshot_thread_fn, flags, "os-a", &a), 0);
    KT_EXPECT_EQ(request_threaded_irq(irq, nullptr, oneshot_thread_fn, flags, "os-b", &b), 0);
    irq_descriptor *desc = irq_to_desc(irq);
    KT_EXPECT(desc->action && desc->action->next);
    if (!desc->action || !desc->action->next)
        return;
    KT_EXPECT_EQ(desc->action->thread_mask, 1ul);
    KT_EXPECT_EQ(desc->action->next->thread_mask, 2ul);
    msi_raise(0);
    // b finishes, a is held: the line stays masked for a.
    KT_EXPECT(sleep_until([&] { return READ_ONCE(b.thread_runs) > 0 && READ_ONCE(a.entered); }, 10));
    KT_EXPECT(sleep_until([&] { return READ_ONCE(desc->oneshot_mask) == 1; }, 10));
    KT_EXPECT(irqd_irq_masked(&desc->irq_data));
    WRITE_ONCE(a.hold, 0);
    synchronize_irq(irq);
    KT_EXPECT_EQ(a.thread_runs, 1);
    KT_EXPECT_EQ(desc->oneshot_mask, 0ul);
    KT_EXPECT(!irqd_irq_masked(&desc->irq_data));
    free_irq(irq, &a);
    free_irq(irq, &b);
}

namespace {
irqreturn_t dying_thread_fn(int, void *)
{
    msi_drop(0);
    do_exit(0);
}
} // namespace

// A handler thread that dies in its function still settles the line: the
// exit hook counts it finished and unmasks the one-shot line.
KTEST(irq_threads, a_thread_dying_in_its_function_leaves_the_line_usable)
{
    unsigned int irq = msi_line();
    static int dev;
    u64 seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(request_threaded_irq(irq, nullptr, dying_thread_fn, IRQ_REQ_ONESHOT, "dying", &dev), 0);
    irq_descriptor *desc = irq_to_desc(irq);
    task_struct *t = desc->action ? desc->action->thread : nullptr;
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    msi_raise(0);
    KT_EXPECT(sleep_until([&] { return ktest_log_count(seq, "is an active IRQ thread") > 0; }, 50));
    char want[64];
    snprintf(want, sizeof(want), "\" (%d) is an active IRQ thread (irq %u)", t->pid, irq);
    KT_EXPECT_EQ(ktest_log_count(seq, want), 1);
    KT_EXPECT(sleep_until([&] { return READ_ONCE(desc->oneshot_mask) == 0; }, 10));
    KT_EXPECT_EQ(atomic_read(&desc->threads_active), 0);
    KT_EXPECT(!irqd_irq_masked(&desc->irq_data));
    KT_EXPECT_STREQ(free_irq(irq, &dev), "dying");
}

KTEST(softirq_thread, timer_raised_from_process_context_wakes_ksoftirqd_and_runs_nothing_inline)
{
    KT_EXPECT(ksoftirqd != nullptr);
    if (!ksoftirqd)
        return;
    KT_EXPECT_STREQ(ksoftirqd->comm, "ksoftirqd/0");
    ksoftirqd_settle();
    unsigned int counted;
    {
        // No tick may raise or run TIMER meanwhile.
        irq_save_guard g;
        counted = kstat.softirqs[TIMER_SOFTIRQ];
        softirq_raise(TIMER_SOFTIRQ);
        KT_EXPECT_EQ(ksoftirqd->state, (unsigned int)TASK_RUNNING);
        KT_EXPECT_EQ(kstat.softirqs[TIMER_SOFTIRQ], counted);
        KT_EXPECT(softirq_pending_mask() & (1u << TIMER_SOFTIRQ));
    }
    KT_EXPECT(sleep_until([&] { return kstat.softirqs[TIMER_SOFTIRQ] != counted; }, 10));
}

namespace {
struct forced_ctx {
    task_struct *hard_in, *thread_in;
    bool hard_bh_off, hard_irqs_off;
    int thread_runs;
};

irqreturn_t forced_hard(int, void *dev)
{
    auto *c = static_cast<forced_ctx *>(dev);
    c->hard_in = get_current();
    c->hard_bh_off = (preempt_count() & SOFTIRQ_MASK) != 0;
    c->hard_irqs_off = irqs_disabled();
    msi_drop(0);
    return IRQ_WAKE_THREAD;
}

irqreturn_t forced_thread(int, void *dev)
{
    auto *c = static_cast<forced_ctx *>(dev);
    c->thread_in = get_current();
    WRITE_ONCE(c->thread_runs, c->thread_runs + 1);
    return IRQ_RET_HANDLED;
}
} // namespace

KTEST(irq_threads, forced_threading_runs_handler_and_thread_function_in_two_threads)
{
    // As "threadirqs" sets it; requests read it when they are made.
    force_irqthreads = true;
    unsigned int irq = msi_line();
    static forced_ctx c;
    c = {};
    int ret = request_threaded_irq(irq, forced_hard, forced_thread, 0, "forced", &c);
    force_irqthreads = ret == 0;
    KT_EXPECT_EQ(ret, 0);
    irq_descriptor *desc = irq_to_desc(irq);
    irq_handler_action *action = desc->action;
    if (ret || !action || !action->secondary) {
        KT_EXPECT(action && action->secondary);
        force_irqthreads = false;
        return;
    }
    KT_EXPECT(action->flags & IRQ_REQ_ONESHOT);
    char name[16], sname[16];
    snprintf(name, sizeof(name), "irq/%u-forced", irq);
    snprintf(sname, sizeof(sname), "irq/%u-s-forced", irq);
    KT_EXPECT_STREQ(action->thread->comm, name);
    KT_EXPECT_STREQ(action->secondary->thread->comm, sname);
    KT_EXPECT_EQ(action->secondary->thread->rt_priority, 50u);
    msi_raise(0);
    KT_EXPECT(sleep_until([&] { return READ_ONCE(c.thread_runs) > 0; }, 10));
    synchronize_irq(irq);
    KT_EXPECT(c.hard_in == action->thread);
    KT_EXPECT(c.hard_bh_off && c.hard_irqs_off);
    KT_EXPECT(c.thread_in == action->secondary->thread);
    KT_EXPECT(!irqd_irq_masked(&desc->irq_data));
    KT_EXPECT_STREQ(free_irq(irq, &c), "forced");
    force_irqthreads = false;
}

namespace {
int devm_dev_id;
void devm_test_release(device *dev) { kfree(dev); }
} // namespace

KTEST(irq_devm, managed_request_is_freed_at_unbind_and_by_devm_free_irq)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    KT_EXPECT(dev != nullptr);
    if (!dev)
        return;
    device_initialize(dev);
    dev->release = devm_test_release;
    (void)dev_set_name(dev, "%s", "ktest-devm");
    unsigned int irq = msi_line();
    irq_descriptor *desc = irq_to_desc(irq);

    // No name: the device's.
    KT_EXPECT_EQ(devm_request_threaded_irq(dev, irq, msi_handler, nullptr, 0, nullptr, &devm_dev_id), 0);
    KT_EXPECT(desc->action && ktest_str_eq(desc->action->name, "ktest-devm"));
    // Unbinding releases the record, which frees the line.
    KT_EXPECT_EQ(devres_release_every(dev), 1);
    KT_EXPECT(desc->action == nullptr);

    // devm_free_irq frees it at once and leaves no record behind.
    KT_EXPECT_EQ(devm_request_threaded_irq(dev, irq, msi_handler, nullptr, 0, "devm-b", &devm_dev_id), 0);
    devm_free_irq(dev, irq, &devm_dev_id);
    KT_EXPECT(desc->action == nullptr);
    KT_EXPECT_EQ(devres_release_every(dev), 0);

    // A failed request keeps no record.
    KT_EXPECT_EQ(devm_request_threaded_irq(dev, irq, nullptr, nullptr, 0, "devm-c", &devm_dev_id), -EINVAL);
    KT_EXPECT_EQ(devres_release_every(dev), 0);

    // A managed descriptor range goes back at unbind.
    int base = __devm_irq_alloc_descs(dev, -1, 300, 2, -1, nullptr, nullptr);
    KT_EXPECT(base > 0);
    KT_EXPECT(base > 0 && irq_to_desc((unsigned int)base) != nullptr);
    KT_EXPECT_EQ(devres_release_every(dev), 1);
    if (base > 0)
        KT_EXPECT(irq_to_desc((unsigned int)base) == nullptr);
    put_device(dev);
}
