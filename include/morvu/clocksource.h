// Clock sources: free-running counters that timekeeping reads, with their
// conversion factors and safety limits.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

// Describes counters by how to read them and how to turn their cycles into nanoseconds. A driver
// fills a clock_source and registers it with its frequency; readings then become time through
// clocksource_cyc2ns with the source's mult and shift. The rating and flags describe the source to
// the code that chooses among those registered.
struct module;
struct clock_source;

constexpr u32 CS_FLAG_CONTINUOUS = 0x01;
constexpr u32 CS_FLAG_HRES = 0x20;
constexpr u32 CS_FLAG_UNSTABLE = 0x40;
constexpr u32 CS_FLAG_NONSTOP = 0x80;

constexpr u32 CS_NAME_LEN = 32;

struct clock_source {
    u64 (*read)(clock_source *cs);
    u64 mask;
    // Only meaningful together with shift: changing one without the other rescales every
    // conversion.
    u32 mult;
    u32 shift;
    u64 max_idle_ns;
    u32 maxadj;
    u32 uncertainty_margin;
    u64 max_cycles;
    const char *name;
    list_head list;
    s32 rating;
    s32 vdso_clock_mode;
    u32 flags;
    int (*enable)(clock_source *cs);
    void (*disable)(clock_source *cs);
    void (*suspend)(clock_source *cs);
    void (*resume)(clock_source *cs);
    module *owner;
};

// A shift by 64 would be undefined, so 64 bits and more take the all-ones branch. Masking a
// difference keeps it right across one wrap: with 8 bits, (3 - 250) & 0xff is 9.
#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? ((1ULL << (bits)) - 1) : ~0ULL))

int __clocksource_register_scale(clock_source *cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clock_source *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
void __clocksource_update_freq_scale(clock_source *cs, u32 scale, u32 freq);
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
void clocksource_change_rating(clock_source *cs, int rating);
[[nodiscard]] int clocksource_unregister(clock_source *cs);
void clocksource_pick_suspend_clock(bool fallback);
void suspend_clock_mark_start(clock_source *cs, u64 cycles);
u64 suspend_clock_elapsed_ns(clock_source *cs, u64 cycles);
void clocksource_suspend_all();
void clocksource_resume_all();
clock_source *clocksource_fallback();

// Start-up calls: "core" and "fs" levels, and the sysfs files ("device").
int jiffies_clock_register();
int clocksource_boot_select();
int clock_source_sysfs_register();

// The sysfs attribute bodies of clocksource0, callable directly.
long current_clocksource_show(char *buf);
long current_clocksource_store(const char *buf, size_t count);
long unbind_clocksource_store(const char *buf, size_t count);
long available_clocksource_show(char *buf);

// Example: mult 1024000 and shift 10 suit a 1 MHz counter, and 5 cycles give 5120000 >> 10 = 5000
// ns. The product is 64 bits wide and wraps silently, so cycles * mult must stay below 2^64.
inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return (s64)((cycles * mult) >> shift); }
