// Stand-ins for the time-base code until timekeeping calibrates it: readings
// assume the emulator's 400 MHz time base, and the decrementer gives a
// fixed 10 ms tick that does the tick's accounting, runs the timers that
// are due and does the scheduler's work.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <morvu/types.h>
#include <morvu/delay.h>
#include <morvu/sched_clock.h>
#include <morvu/sched.h>
#include <morvu/jiffies.h>
#include <morvu/of.h>

extern "C" void timer_interrupt(pt_regs *regs);
void ppc_time_init();

namespace {
constexpr u32 tb_ticks_per_usec = 400;
constexpr unsigned long TCR_DIE = 0x04000000;
constinit u32 decrementer_period = 400000000 / HZ;

u64 get_tb()
{
    u32 hi, lo, hi2;
    do {
        __asm__ __volatile__("mftbu %0" : "=r"(hi));
        __asm__ __volatile__("mftb %0" : "=r"(lo));
        __asm__ __volatile__("mftbu %0" : "=r"(hi2));
    } while (hi != hi2);
    return (u64)hi << 32 | lo;
}

void decrementer_set(u32 ticks) { __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DEC), "r"(ticks)); }
} // namespace

// The decrementer counts timebase-frequency / HZ per tick.
void ppc_time_init()
{
    of_node *cpu = of_find_node_by_type(nullptr, "cpu");
    u32 freq;
    if (cpu && !of_property_read_u32(cpu, "timebase-frequency", &freq) && freq >= HZ)
        decrementer_period = freq / HZ;
    decrementer_set(decrementer_period);
    unsigned long tcr;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(tcr) : "i"(SPRN_TCR));
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_TCR), "r"(tcr | TCR_DIE));
}

// Hard-interrupt context: the vector has cleared the decrementer status.
extern "C" void timer_interrupt(pt_regs *regs)
{
    decrementer_set(decrementer_period);
    __preempt_count += HARDIRQ_OFFSET;
    jiffies_standin_advance(1);
    tick_cputime_account(get_current(), user_mode(regs));
    hrtimer_standin_run((ktime_t)sched_clock());
    sched_tick();
    load_average_update();
    __preempt_count -= HARDIRQ_OFFSET;
}

u64 sched_clock()
{
    // 2.5 ns per tick.
    return get_tb() * 5 / 2;
}

void udelay(unsigned long usecs)
{
    u64 start = get_tb();
    u64 ticks = (u64)usecs * tb_ticks_per_usec;
    while (get_tb() - start < ticks)
        ;
}
