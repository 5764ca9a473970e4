// The system's clocks: monotonic (since boot, not counting suspend), real
// (since 1970), boot (monotonic plus suspend), TAI and the raw monotonic
// clock, read from any context.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>

struct clock_source;
struct notifier_entry;
struct seq_file;

// Offset indices of the reads that take one.
constexpr int TK_OFFS_REAL = 0;
constexpr int TK_OFFS_BOOT = 1;
constexpr int TK_OFFS_TAI = 2;

ktime_t ktime_get();
ktime_t ktime_get_with_offset(int offs);
ktime_t ktime_mono_to_any(ktime_t tmono, int offs);
ktime_t ktime_get_raw();
void ktime_get_ts64(timespec64 *ts);
void ktime_get_real_ts64(timespec64 *ts);
void ktime_get_raw_ts64(timespec64 *ts);
s64 ktime_get_seconds();
s64 ktime_get_real_seconds();
void ktime_get_coarse_ts64(timespec64 *ts);
void ktime_get_coarse_real_ts64(timespec64 *ts);
ktime_t ktime_get_coarse_with_offset(int offs);
u32 ktime_get_resolution_ns();
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
u64 ktime_get_real_fast_ns();
u64 ktime_get_boot_fast_ns();
void getboottime64(timespec64 *ts);
u32 random_get_entropy_fallback();

inline u64 ktime_get_ns() { return (u64)ktime_get(); }
inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
inline u64 ktime_get_real_ns() { return (u64)ktime_get_real(); }
inline u64 ktime_get_raw_ns() { return (u64)ktime_get_raw(); }

struct system_time_snapshot {
    u64 cycles;
    ktime_t real;
    ktime_t raw;
    u32 clock_was_set_seq;
    u8 cs_was_changed_seq;
};
void ktime_get_snapshot(system_time_snapshot *snap);

// A device's reading of the system counter that timekeeping runs on.
struct system_counterval {
    u64 cycles;
    clock_source *cs;
};
struct system_device_crosststamp {
    ktime_t device;
    ktime_t sys_realtime;
    ktime_t sys_monoraw;
};
int get_device_system_crosststamp(int (*get_time)(ktime_t *device, system_counterval *sys, void *ctx), void *ctx,
                                  system_time_snapshot *history, system_device_crosststamp *xtstamp);

[[nodiscard]] int do_settimeofday64(const timespec64 *ts);
[[nodiscard]] int timekeeping_add_offset(const timespec64 *ts);
void timekeeping_warp_local_rtc();
// Whether the board clock keeps local time (set by the first time-zone
// setting); read by the hardware-clock synchronisation.
extern bool persistent_clock_is_local;

int pvclock_gtod_register_notifier(notifier_entry *nb);
int pvclock_gtod_unregister_notifier(notifier_entry *nb);

void timekeeping_boot_init();
int timekeeping_suspend_hook();
void timekeeping_resume_hook();

// Suspend lengths by power of two of their seconds, and the debugfs text.
void sleep_histogram_add(const timespec64 *t);
int sleep_time_show(seq_file *m, void *unused);

// Provided by the architecture: the board clock's wall time (0 without
// one), and its setting (-ENODEV without a settable clock).
void ppc_read_persistent_clock(timespec64 *ts);
int ppc_rtc_write_time(timespec64 ts);
