// The e500 time base and decrementer: frequency discovery from the device
// tree, the derived tick constants, busy delays, the scheduler clock, the
// "timebase" clock source, the "decrementer" clock event device with its
// interrupt, and the board clock hooks.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/machdep.h>
#include <asm/irq.h>
#include <asm/time.h>
#include <morvu/types.h>
#include <morvu/delay.h>
#include <morvu/sched_clock.h>
#include <morvu/clocksource.h>
#include <morvu/clockevents.h>
#include <morvu/timekeeping.h>
#include <morvu/time.h>
#include <morvu/jiffies.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <morvu/sched.h>
#include <morvu/irq_work.h>
#include <morvu/rtc.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <morvu/compiler.h>

constinit u32 ppc_tb_freq = 0;
constinit u32 ppc_proc_freq = 0;
constinit u32 tb_ticks_per_sec = 0;
constinit u32 tb_ticks_per_usec = 0;
constinit u32 tb_ticks_per_tick = 0;
extern unsigned long loops_per_jiffy;
constinit tb_ns_conversion tb_ns = {0, 0, 0};
// The decrementer's largest count: one word, as the register takes it.
constinit u32 dec_max_ticks = 0x7fffffff;
constinit s32 rtc_tz_offset = 0;
// Set by ppc_raise_irq_work: the decrementer's next interrupt runs the work.
constinit volatile u8 irq_work_flag = 0;

namespace {
// This processor's live device and event state.
constinit clock_event_dev decrementer_dev = {};
constinit u64 dec_next_tb = ~0ULL;

// Stored word by word, so that all ones takes one register for both words
// (the compiler's 64-bit store forms the constant's two halves apart).
inline void dec_next_tb_set(u64 v)
{
    using tb_word = u32 __attribute__((may_alias));
    tb_word *words = reinterpret_cast<tb_word *>(&dec_next_tb);
    words[0] = (u32)(v >> 32);
    words[1] = (u32)v;
}

inline void set_dec(u32 v) { __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DEC), "r"(v)); }
inline u32 read_tbl() { u32 v; __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_TBRL)); return v; }
inline u32 read_tbu() { u32 v; __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_TBRU)); return v; }

int decrementer_set_next(u32 delta, clock_event_dev *);
int decrementer_stop(clock_event_dev *);
__unguarded u64 timebase_read(clock_source *) { return ppc_read_timebase(); }
} // namespace

constinit clock_event_dev decrementer_clockevent = [] {
    clock_event_dev d = {};
    d.name = "decrementer";
    d.rating = 200;
    d.features = CE_FEAT_ONESHOT | CE_FEAT_C3STOP;
    d.irq = -1;
    d.set_next_event = decrementer_set_next;
    d.set_state_shutdown = decrementer_stop;
    d.set_state_oneshot_stopped = decrementer_stop;
    d.tick_resume = decrementer_stop;
    return d;
}();

constinit clock_source timebase_clocksource = [] {
    clock_source cs = {};
    cs.read = timebase_read;
    cs.mask = CLOCKSOURCE_MASK(64);
    cs.name = "timebase";
    cs.rating = 400;
    cs.flags = CS_FLAG_CONTINUOUS;
    cs.list = {&timebase_clocksource.list, &timebase_clocksource.list};
    return cs;
}();

// Upper, lower, upper again; a lower word of 0 is read again.
__unguarded u64 ppc_read_timebase()
{
    u32 hi, lo, hi2;
    do {
        hi = read_tbu();
        do {
            lo = read_tbl();
        } while (!lo);
        hi2 = read_tbu();
    } while (hi != hi2);
    return (u64)hi << 32 | lo;
}

// The low word alone: cheap interval timing and entropy sampling.
__unguarded unsigned long ppc_read_tbl() { return read_tbl(); }

u64 tb_to_ns(u64 ticks) { return mul_high_u64(ticks, tb_ns.scale) << tb_ns.shift; }

__unguarded u64 sched_clock() { return sched_clock_inline(); }

void __delay(u32 ticks)
{
    u32 start;
    do {
        start = read_tbl();
    } while (!start);
    for (;;) {
        u32 now = read_tbl();
        if (now && now - start >= ticks)
            return;
    }
}

void udelay(unsigned long usecs) { __delay((u32)(usecs * tb_ticks_per_usec)); }

void ppc_calibrate_delay() { loops_per_jiffy = tb_ticks_per_tick; }

namespace {
// Programming re-checks the irq-work flag after the write, so work queued
// in between is not left waiting for the event.
__unguarded int decrementer_set_next(u32 delta, clock_event_dev *)
{
    dec_next_tb_set(ppc_read_timebase_inline() + delta);
    set_dec(delta);
    if (irq_work_flag)
        set_dec(1);
    return 0;
}

int decrementer_stop(clock_event_dev *dev) { return decrementer_set_next(dec_max_ticks, dev); }
} // namespace

namespace {
// After the entry's counts: the event, or the re-arm of an early
// interrupt, then the exit's counts and the registers' record.
__always_inline void timer_event_and_exit(pt_regs *old_regs)
{
    u64 now = ppc_read_timebase_inline();
    if (now >= dec_next_tb) {
        dec_next_tb_set(~0ULL);
        clock_event_dev *evt = &decrementer_dev;
        if (evt->event_handler)
            evt->event_handler(evt);
        irq_stat.timer_irqs_event++;
    } else {
        u64 remaining = dec_next_tb - now;
        if (remaining <= dec_max_ticks)
            set_dec((u32)remaining);
        if (irq_work_flag)
            set_dec(1);
        irq_stat.timer_irqs_others++;
    }
    preempt_count_sub(HARDIRQ_OFFSET);
    if (unlikely(irq_stat.__softirq_pending) && !in_interrupt())
        hardirq_exit_softirqs();
    __irq_regs = old_regs;
}

// The idle task's entry or pending irq work: out of line, so that the
// usual interrupt keeps few registers across the event's handler.
noinline void timer_interrupt_slow(pt_regs *old_regs)
{
    if (task_is_idle_thread(get_current()))
        hardirq_enter();
    else
        preempt_count_add(HARDIRQ_OFFSET);
    if (irq_work_flag) {
        irq_work_flag = 0;
        irq_work_run();
    }
    timer_event_and_exit(old_regs);
}
} // namespace

// The decrementer exception, with external interrupts off. The counts are
// in line, as in the external interrupt's body: only the idle task's entry
// and pending softirqs at the exit take a call.
extern "C" void timer_interrupt(pt_regs *regs)
{
    set_dec(dec_max_ticks);
    // The registers recorded in line, as the external interrupt's body does.
    pt_regs *old_regs = __irq_regs;
    __irq_regs = regs;
    if (unlikely(task_is_idle_thread(get_current()) || irq_work_flag))
        return timer_interrupt_slow(old_regs);
    preempt_count_add(HARDIRQ_OFFSET);
    timer_event_and_exit(old_regs);
}

// Frequencies from the first "cpu" node: the last of the first cells.
static bool ppc_get_freq(const char *name, int cells, u32 *out)
{
    of_node *cpu = of_find_node_by_type(nullptr, "cpu");
    if (!cpu)
        return false;
    int len;
    const __be32 *prop = static_cast<const __be32 *>(of_get_property(cpu, name, &len));
    bool found = prop && len >= cells * 4;
    if (found)
        *out = be32_to_cpu(prop[cells - 1]);
    of_node_put(cpu);
    return found;
}

void ppc_calibrate_decr_from_tree()
{
    ppc_tb_freq = 125000000;
    if (!ppc_get_freq("ibm,extended-timebase-frequency", 2, &ppc_tb_freq) &&
        !ppc_get_freq("timebase-frequency", 1, &ppc_tb_freq))
        printk(KERN_ERR "WARNING: Estimating decrementer frequency (not found)\n");
    ppc_proc_freq = 1000000000;
    if (!ppc_get_freq("ibm,extended-clock-frequency", 2, &ppc_proc_freq) &&
        !ppc_get_freq("clock-frequency", 1, &ppc_proc_freq))
        printk(KERN_ERR "WARNING: Estimating processor frequency (not found)\n");
}

void ppc_time_init()
{
    if (ppc_md.decrementer_calibrate)
        ppc_md.decrementer_calibrate();
    printk(KERN_DEBUG "time_init: decrementer frequency = %lu.%.6lu MHz\n", (unsigned long)ppc_tb_freq / 1000000,
           (unsigned long)ppc_tb_freq % 1000000);
    printk(KERN_DEBUG "time_init: processor frequency   = %lu.%.6lu MHz\n", (unsigned long)ppc_proc_freq / 1000000,
           (unsigned long)ppc_proc_freq % 1000000);
    tb_ticks_per_sec = ppc_tb_freq;
    tb_ticks_per_usec = ppc_tb_freq / 1000000;
    tb_ticks_per_tick = ppc_tb_freq / HZ;
    tb_ns_scale_compute(tb_ticks_per_sec, &tb_ns.scale, &tb_ns.shift);
    tb_ns.boot_timebase = ppc_read_timebase();
    if (rtc_tz_offset) {
        sys_tz.tz_minuteswest = -rtc_tz_offset / 60;
        sys_tz.tz_dsttime = 0;
    }

    // Clear pending watchdog, decrementer and fixed-interval status; keep
    // the watchdog period the boot loader chose.
    unsigned long tcr;
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_TSR), "r"(0xcc000000UL));
    __asm__ __volatile__("mfspr %0, %1" : "=r"(tcr) : "i"(SPRN_TCR));
    tcr = (tcr & 0xc0000000UL) | 0x04000000UL;
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_TCR), "r"(tcr));

    if (__clocksource_register_scale(&timebase_clocksource, 1, tb_ticks_per_sec))
        printk(KERN_ERR "clocksource: %s is already registered\n", timebase_clocksource.name);
    else
        printk(KERN_INFO "clocksource: %s mult[%x] shift[%d] registered\n", timebase_clocksource.name,
               timebase_clocksource.mult, (int)timebase_clocksource.shift);

    clock_event_dev *dec = &decrementer_dev;
    *dec = decrementer_clockevent;
    INIT_LIST_HEAD(&dec->list);
    dec->cpus = &cpu_mask_cpu0;
    clockevents_config_and_register(dec, ppc_tb_freq, 2, dec_max_ticks);
    static bool printed;
    if (!printed) {
        printed = true;
        printk(KERN_DEBUG "clockevent: %s mult[%x] shift[%d] cpu[%d]\n", dec->name, dec->mult, (int)dec->shift, 0);
    }
    decrementer_clockevent.mult = dec->mult;
    decrementer_clockevent.shift = dec->shift;
}

// The board clock. None of the boards has the hooks, so the paths without
// them are the ones that run.
int ppc_rtc_write_time(timespec64 now)
{
    if (!ppc_md.rtc_time_set)
        return -ENODEV;
    rtc_calendar_time tm;
    rtc_time64_to_tm(now.tv_sec + 1 + rtc_tz_offset, &tm);
    return ppc_md.rtc_time_set(&tm);
}

void ppc_read_persistent_clock(timespec64 *ts)
{
    ts->tv_nsec = 0;
    s64 secs = 0;
    if (ppc_md.rtc_time_get) {
        rtc_calendar_time tm = {};
        ppc_md.rtc_time_get(&tm);
        secs = rtc_tm_to_time64(&tm);
    }
    ts->tv_sec = secs < 0 ? 0 : secs;
}

int ppc_rtc_read_time(device *, rtc_calendar_time *tm)
{
    ppc_md.rtc_time_get(tm);
    return 0;
}

int ppc_rtc_set_time(device *, rtc_calendar_time *tm)
{
    if (!ppc_md.rtc_time_set || ppc_md.rtc_time_set(tm) < 0)
        return -EOPNOTSUPP;
    return 0;
}

// No board supplies a get-time hook, so there is no "rtc-generic" device
// to register.
int ppc_rtc_generic_init() { return -ENODEV; }
device_startup_call(ppc_rtc_generic_init);
