// The vDSO as start-up left it: enabled, its offset word patched, the
// trampolines found and the call map taken from the system-call table.
#include <morvu/ktest.h>
#include <morvu/byteorder.h>
#include <asm/syscall.h>
#include <asm/vdso.h>
#include <asm/time.h>
#include <morvu/timekeeping.h>
#include <morvu/irqflags.h>
#include <morvu/hrtimer.h>
#include <morvu/clocksource.h>
#include "../../kernel/time/timekeeping_internal.h"

extern "C" u8 vdso_image[], vdso_image_end[];
extern vdso_data vdso_data_page;

namespace {
bool map_bit(unsigned nr) { return vdso_data_page.syscall_map[nr >> 5] & (0x80000000u >> (nr & 31)); }
} // namespace

KTEST(vdso, start_up_prepares_the_image_and_the_call_map)
{
    size_t len = (size_t)(vdso_image_end - vdso_image);
    KT_EXPECT_EQ(len, 8192u);
    KT_EXPECT(vdso_usable);
    KT_EXPECT_EQ(vdso_image_pages, 2ul);
    vdso_elf_sym *dp = vdso_find_symbol(vdso_image, len, "__kernel_datapage_offset");
    KT_EXPECT(dp != nullptr);
    if (dp) {
        u32 at = be32_to_cpu(dp->st_value);
        KT_EXPECT_EQ(get_unaligned_be32(vdso_image + at) + at, 8192u);
    }
    vdso_elf_sym *tramp = vdso_find_symbol(vdso_image, len, "__kernel_sigtramp32");
    vdso_elf_sym *rt = vdso_find_symbol(vdso_image, len, "__kernel_sigtramp_rt32");
    KT_EXPECT(tramp && rt);
    if (tramp && rt) {
        KT_EXPECT_EQ(vdso_sigtramp_offset, be32_to_cpu(tramp->st_value));
        KT_EXPECT_EQ(vdso_rt_sigtramp_offset, be32_to_cpu(rt->st_value));
        KT_EXPECT_EQ(get_unaligned_be32(vdso_image + vdso_sigtramp_offset), 0x38000077u);
        KT_EXPECT_EQ(get_unaligned_be32(vdso_image + vdso_rt_sigtramp_offset), 0x380000acu);
    }
    unsigned set = 0;
    for (unsigned nr = 0; nr < NR_SYSCALLS; nr++) {
        KT_EXPECT_EQ(map_bit(nr), ppc_syscall_implemented(nr));
        set += map_bit(nr);
    }
    KT_EXPECT(map_bit(158) && !map_bit(17));
    KT_EXPECT(set > 0);
}

// The page follows the timekeeper: a snapshot taken with the clock read at
// the same moment agrees with it to within a tick.
KTEST(vdso, data_page_follows_the_timekeeper)
{
    unsigned long flags;
    local_irq_save(flags);
    u32 count = READ_ONCE(vdso_data_page.tb_update_count);
    s32 stamp_sec = vdso_data_page.stamp_sec;
    u32 stamp_nsec = vdso_data_page.stamp_nsec;
    u64 orig = vdso_data_page.tb_orig_stamp;
    s32 wtom_sec = vdso_data_page.wtom_clock_sec;
    s32 wtom_nsec = vdso_data_page.wtom_clock_nsec;
    timespec64 real, mono;
    ktime_get_real_ts64(&real);
    ktime_get_ts64(&mono);
    u64 tb = ppc_read_timebase();
    local_irq_restore(flags);
    KT_EXPECT(count > 0 && !(count & 1));
    KT_EXPECT_EQ(vdso_data_page.tb_ticks_per_sec, (u64)tb_ticks_per_sec);
    KT_EXPECT(vdso_data_page.tb_to_xs != 0);
    KT_EXPECT(orig != 0 && orig <= tb);
    // Page time plus the ticks since its stamp is the wall clock now.
    s64 page_ns = (s64)stamp_sec * 1000000000 + stamp_nsec + (s64)tb_to_ns(tb - orig);
    s64 real_ns = real.tv_sec * 1000000000 + real.tv_nsec;
    s64 diff = page_ns - real_ns;
    KT_EXPECT(diff > -10000000 && diff < 10000000);
    // Wall plus wall-to-monotonic is the monotonic clock.
    s64 mono_ns = mono.tv_sec * 1000000000 + mono.tv_nsec;
    s64 page_mono_ns = real_ns + (s64)wtom_sec * 1000000000 + wtom_nsec;
    KT_EXPECT(page_mono_ns - mono_ns > -10000000 && page_mono_ns - mono_ns < 10000000);
}

// The tick's store of a record equals the general store of the values
// taken from it, on both sides of the shift and multiplier branches, and
// when the multiplier repeats or returns.
KTEST(vdso, tick_store_equals_the_general_store)
{
    struct {
        u32 mult, tk_shift;
        u64 xtime_nsec, xtime_sec;
        s64 wtm_sec, wtm_nsec;
    } cases[] = {
        {0xa0000000u, 24, 999999999ull << 24, 1700000000, -1700000000, 5},
        {5000000, 32, 123456789ull << 32, 17, -17, 999999999},
        {62500000, 40, 1ull << 40, 0x123456789ull, -3, 0},
        {62500001, 8, 0, 1, 0, 1},
        // The same multiplier again, and nanoseconds wider than 32 bits.
        {62500001, 8, (1ull << 50) | 0xabcdef12ull, 2, 0, 1},
        {62500001, 36, (0x89abcdefull << 36) | 0x5a5a5ull, 3, -4, 7},
        // Back to the first multiplier.
        {0xa0000000u, 24, 5ull << 24, 4, -1, 2},
    };
    unsigned long flags;
    local_irq_save(flags);
    for (const auto &c : cases) {
        timekeeper_state tk = timekeeper_live;
        tk.tkr_mono.mult = c.mult;
        tk.tkr_mono.shift = c.tk_shift;
        tk.tkr_mono.xtime_nsec = c.xtime_nsec;
        tk.tkr_mono.cycle_last = 0x1234567890ull + c.mult;
        tk.xtime_sec = c.xtime_sec;
        tk.wall_to_monotonic = {c.wtm_sec, (s32)c.wtm_nsec};
        u32 count = vdso_data_page.tb_update_count;
        vdso_data_update(&tk);
        vdso_data tick = vdso_data_page;
        vdso_timekeeper_values v = {true, tk.tkr_mono.cycle_last, c.mult, tk.tkr_mono.clock->shift, c.tk_shift,
                                    c.xtime_sec, c.xtime_nsec, c.wtm_sec, c.wtm_nsec, tb_ticks_per_sec,
                                    hrtimer_resolution};
        vdso_data_update_values(&v);
        vdso_data general = vdso_data_page;
        KT_EXPECT_EQ(tick.tb_update_count, count + 2);
        KT_EXPECT_EQ(general.tb_update_count, count + 4);
        KT_EXPECT_EQ(tick.tb_orig_stamp, general.tb_orig_stamp);
        KT_EXPECT_EQ(tick.tb_ticks_per_sec, general.tb_ticks_per_sec);
        KT_EXPECT_EQ(tick.tb_to_xs, general.tb_to_xs);
        KT_EXPECT_EQ(tick.stamp_xsec, general.stamp_xsec);
        KT_EXPECT_EQ(tick.wtom_clock_sec, general.wtom_clock_sec);
        KT_EXPECT_EQ(tick.wtom_clock_nsec, general.wtom_clock_nsec);
        KT_EXPECT_EQ(tick.stamp_sec, general.stamp_sec);
        KT_EXPECT_EQ(tick.stamp_nsec, general.stamp_nsec);
        KT_EXPECT_EQ(tick.stamp_sec_fraction, general.stamp_sec_fraction);
        KT_EXPECT_EQ(tick.hrtimer_res, general.hrtimer_res);
    }
    // The page goes back to the live record.
    vdso_data_update(&timekeeper_live);
    local_irq_restore(flags);
}
