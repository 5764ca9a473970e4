// Stand-ins for the time-base code until timekeeping calibrates it: the
// decrementer is never started, and readings assume the emulator's 400 MHz
// time base.
#include <asm/ptrace.h>
#include <morvu/types.h>
#include <morvu/delay.h>
#include <morvu/sched_clock.h>

extern "C" void timer_interrupt(pt_regs *regs);
extern "C" void timer_interrupt(pt_regs *) {}

namespace {
constexpr u32 tb_ticks_per_usec = 400;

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
} // namespace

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
