// The clock-source registry: conversion factors from each counter's
// frequency, selection by rating or by the administrator's choice, the
// suspend clock and the clocksource0 files.
#include <morvu/clocksource.h>
#include <morvu/tick.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/module.h>
#include <morvu/syscore_ops.h>
#include <morvu/device.h>
#include "time_internal.h"

// Keeps the registered counters in one list ordered by rating and decides which of them keeps time
// and which one measures sleep. Registration first computes a source's mult, shift and limits,
// then under clock_source_mutex inserts it in the list and runs clocksource_reselect. That
// function does nothing until clocksource_boot_select sets clocksource_ready, so earlier
// registrations just collect in the list. Rating changes, removals and writes to the
// current_clocksource file go through the same reselection, which prefers the name in
// clock_source_override when that source is usable. Sleep time is taken as a pair:
// suspend_clock_mark_start stores a count and suspend_clock_elapsed_ns converts the distance from
// it.
constinit LIST_HEAD(registered_clock_sources);
constinit clock_source *clock_source_in_use = nullptr;
constinit clock_source *clock_source_for_suspend = nullptr;
constinit DEFINE_MUTEX(clock_source_mutex);
// An empty string means no preference, so selection goes by rating alone.
constinit char clock_source_override[CS_NAME_LEN];
constinit bool clocksource_ready = false;

namespace {
constinit u64 suspend_start_count = 0;
constexpr u32 WATCHDOG_MAX_SKEW = 200000; // smallest computed margin, ns
} // namespace

// Finds the largest shift, and so the finest precision, whose mult still lets maxsec seconds of
// cycles multiply within 64 bits. At 1 GHz for 600 s, 6e11 >> 32 is 139, which takes 8 bits, so
// sftacc falls from 32 to 24 and mult must stay below 2^24: the result is mult 8388608, shift 23.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    // Fewer bits of head room the longer the interval the product must hold.
    u64 tmp = ((u64)maxsec * from) >> 32;
    u32 sftacc = 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        // Adding from / 2 rounds the quotient to nearest instead of down.
        tmp = ((u64)to << sft) + from / 2;
        tmp /= from;
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = (u32)tmp;
    *shift = sft;
}

// Largest cycle count that converts without overflow even at the largest
// adjusted mult; the idle limit is half the time it spans.
static void clocks_max_deferment(clock_source *cs)
{
    // Dividing by the largest adjusted mult bounds the product, and the mask bounds what the
    // counter can hold. The time is then taken with the smallest adjusted mult, so the limit errs
    // on the short side. A 32-bit counter with mult 2097152000, shift 21 and maxadj 230686720 gets
    // max_cycles 4294967295 and max_idle_ns 1911260446275, about 1911 s.
    u64 max_cycles = U64_MAX / ((u64)cs->mult + cs->maxadj);
    max_cycles = min(max_cycles, cs->mask);
    u64 max_nsecs = (max_cycles * ((u64)cs->mult - cs->maxadj)) >> cs->shift;
    cs->max_cycles = max_cycles;
    cs->max_idle_ns = max_nsecs / 2;
}

// 11 percent of mult, multiplied in 64 bits because mult * 11 leaves 32 bits once mult exceeds
// 390451572.
static u32 clocksource_max_adjustment(const clock_source *cs) { return (u32)((u64)cs->mult * 11 / 100); }

// The counter runs at scale * freq Hz. A freq of 0 means the source brought its own mult and
// shift, which are then kept as they are.
void __clocksource_update_freq_scale(clock_source *cs, u32 scale, u32 freq)
{
    if (freq) {
        // Seconds until the counter wraps, at least 1. Counters wider than 32 bits are capped at
        // 600 s, since a longer span would cost mult precision; a 32-bit counter at 1 MHz keeps
        // its full 4294 s.
        u64 sec = cs->mask / freq / scale;
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > U32_MAX)
            sec = 600;
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)(NSEC_PER_SEC / scale), (u32)(sec * scale));
    }

    // A margin set by the registrant is kept. A computed one is one counter period in ns, raised
    // to the floor: 1 MHz gives 1000, which becomes 200000.
    if (scale && freq && !cs->uncertainty_margin) {
        cs->uncertainty_margin = (u32)NSEC_PER_SEC / (scale * freq);
        if (cs->uncertainty_margin < WATCHDOG_MAX_SKEW)
            cs->uncertainty_margin = WATCHDOG_MAX_SKEW;
    } else if (!cs->uncertainty_margin) {
        cs->uncertainty_margin = 31250000;
    }
    WARN_ON_ONCE(cs->uncertainty_margin < WATCHDOG_MAX_SKEW);

    cs->maxadj = clocksource_max_adjustment(cs);
    if (freq) {
        // Halving mult and dropping one shift keeps the ratio while making room for the
        // adjustment. At 1 MHz, mult 4194304000 plus maxadj 461373440 exceeds 32 bits, so one
        // round leaves mult 2097152000 with shift 21. maxadj has to be recomputed each round, as
        // it follows mult.
        while ((u64)cs->mult + cs->maxadj > U32_MAX || cs->maxadj > cs->mult) {
            cs->mult >>= 1;
            cs->shift--;
            cs->maxadj = clocksource_max_adjustment(cs);
        }
    } else {
        WARN_ONCE((u64)cs->mult + cs->maxadj > U32_MAX, "timekeeping: Clocksource %s might overflow on 11%% adjustment\n",
                  cs->name);
    }

    clocks_max_deferment(cs);
    pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name, cs->mask,
            cs->max_cycles, (long long)cs->max_idle_ns);
}

// Sorted by descending rating; among equals the earlier one stays first.
static void clocksource_enqueue(clock_source *cs)
{
    // Starting at the list head puts a source that outrates the others first. Otherwise entry ends
    // on the last source rated at least as high, and the new one goes right after it.
    list_head *entry = &registered_clock_sources;
    for (list_head *pos = registered_clock_sources.next; pos != &registered_clock_sources; pos = pos->next) {
        if (container_of(pos, clock_source, list)->rating >= cs->rating)
            entry = pos;
    }
    list_add(&cs->list, entry);
}

// In oneshot mode only sources flagged CS_FLAG_HRES qualify.
static bool clocksource_skipped(const clock_source *cs, bool skip_current, bool oneshot)
{
    if (skip_current && cs == clock_source_in_use)
        return true;
    return oneshot && !(cs->flags & CS_FLAG_HRES);
}

// Call with clock_source_mutex held. With skip_current the source in use is no candidate, which is
// how clocksource_unbind moves away from it; if nothing else qualifies, the current source stays.
void clocksource_reselect(bool skip_current)
{
    if (!clocksource_ready || list_empty(&registered_clock_sources))
        return;
    bool oneshot = tick_in_oneshot_mode();
    clock_source *best = nullptr;
    for (list_head *pos = registered_clock_sources.next; pos != &registered_clock_sources; pos = pos->next) {
        auto *cs = container_of(pos, clock_source, list);
        if (!clocksource_skipped(cs, skip_current, oneshot)) {
            // The list is in descending order of rating, so the first eligible source is the best
            // one.
            best = cs;
            break;
        }
    }
    if (!best)
        return;

    // The named source wins whatever its rating. If no entry bears the name, the choice by rating
    // stands and the name is kept for later registrations.
    if (clock_source_override[0]) {
        for (list_head *pos = registered_clock_sources.next; pos != &registered_clock_sources; pos = pos->next) {
            auto *cs = container_of(pos, clock_source, list);
            if (skip_current && cs == clock_source_in_use)
                continue;
            if (strcmp(cs->name, clock_source_override) != 0)
                continue;
            // An unstable source loses the override for good. One that merely lacks the flag keeps
            // it, so a later reselection can still honour the request.
            if (oneshot && !(cs->flags & CS_FLAG_HRES)) {
                if (cs->flags & CS_FLAG_UNSTABLE) {
                    pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - "
                            "cannot switch while in HRT/NOHZ mode\n",
                            cs->name);
                    clock_source_override[0] = 0;
                } else {
                    pr_info("clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
                            cs->name);
                }
            } else {
                best = cs;
            }
            break;
        }
    }

    // clock_source_in_use changes only after timekeeping has accepted the switch; on failure it
    // still names the old source.
    if (best != clock_source_in_use && timekeeping_switch_clock(best) == 0) {
        pr_info("clocksource: Switched to clocksource %s\n", best->name);
        clock_source_in_use = best;
    }
}

static void clocksource_warn_nonstop_hooks(const clock_source *cs)
{
    if (cs->suspend || cs->resume)
        pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
}

int __clocksource_register_scale(clock_source *cs, u32 scale, u32 freq)
{
    // Any mode but 0 is reset to 0 with a warning, and registration goes on.
    if (cs->vdso_clock_mode != 0) {
        pr_warn("clocksource: clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
                cs->name, cs->vdso_clock_mode);
        cs->vdso_clock_mode = 0;
    }
    __clocksource_update_freq_scale(cs, scale, freq);

    mutex_lock(&clock_source_mutex);
    clocksource_enqueue(cs);
    // The flag must be set before the reselection, or in oneshot mode the new source would be
    // passed over.
    if (cs->flags & CS_FLAG_CONTINUOUS)
        cs->flags |= CS_FLAG_HRES;
    clocksource_reselect(false);
    if (cs->flags & CS_FLAG_NONSTOP) {
        clocksource_warn_nonstop_hooks(cs);
        if (!clock_source_for_suspend || cs->rating > clock_source_for_suspend->rating)
            clock_source_for_suspend = cs;
    }
    mutex_unlock(&clock_source_mutex);
    return 0;
}

// Without fallback the present choice stands unless a nonstop source has a strictly higher rating.
// With fallback the present choice is dropped and excluded, and the result may be null, which
// turns sleep measurement off.
void clocksource_pick_suspend_clock(bool fallback)
{
    clock_source *old = clock_source_for_suspend;
    if (fallback)
        clock_source_for_suspend = nullptr;
    for (list_head *pos = registered_clock_sources.next; pos != &registered_clock_sources; pos = pos->next) {
        auto *cs = container_of(pos, clock_source, list);
        if (fallback && cs == old)
            continue;
        if (!(cs->flags & CS_FLAG_NONSTOP))
            continue;
        clocksource_warn_nonstop_hooks(cs);
        if (!clock_source_for_suspend || cs->rating > clock_source_for_suspend->rating)
            clock_source_for_suspend = cs;
    }
}

void suspend_clock_mark_start(clock_source *cs, u64 cycles)
{
    clock_source *scs = clock_source_for_suspend;
    if (!scs)
        return;
    // When the timekeeping source also measures sleep, the caller's reading is reused, so both
    // share one start point and the source is not enabled a second time.
    if (scs == cs) {
        suspend_start_count = cycles;
        return;
    }
    if (scs->enable && scs->enable(scs)) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("clocksource: Failed to enable the non-suspend-able clocksource.\n");
        }
        return;
    }
    suspend_start_count = scs->read(scs);
}

u64 suspend_clock_elapsed_ns(clock_source *cs, u64 cycles)
{
    clock_source *scs = clock_source_for_suspend;
    if (!scs)
        return 0;
    u64 now = scs == cs ? cycles : scs->read(scs);
    u64 ns = 0;
    // A reading at or below the stored start counts as no elapsed time.
    if (now > suspend_start_count) {
        u64 delta = (now - suspend_start_count) & scs->mask;
        // 64 x 32 bits exactly: the high and low halves of delta apart.
        u64 hi = (delta >> 32) * scs->mult;
        u64 lo = (delta & 0xffffffff) * scs->mult;
        // The low 64 bits of the 96-bit product; a sum smaller than its addend has wrapped, and
        // that carry belongs in the upper part.
        u64 lo_sum = lo + (hi << 32);
        u64 carry = lo_sum < lo;
        u64 top = (hi >> 32) + carry;
        // Shift 0 is handled apart because shifting a 64-bit value by 64 is undefined.
        ns = scs->shift ? (lo_sum >> scs->shift) | (top << (64 - scs->shift)) : lo_sum;
    }
    // Undoes the enable from suspend_clock_mark_start, which is likewise skipped when both roles
    // fall to one source.
    if (scs != cs && scs->disable)
        scs->disable(scs);
    return ns;
}

void clocksource_suspend_all()
{
    // Walks from the lowest rating up, the reverse of the order in clocksource_resume_all.
    for (list_head *pos = registered_clock_sources.prev; pos != &registered_clock_sources; pos = pos->prev) {
        auto *cs = container_of(pos, clock_source, list);
        if (cs->suspend)
            cs->suspend(cs);
    }
}

void clocksource_resume_all()
{
    for (list_head *pos = registered_clock_sources.next; pos != &registered_clock_sources; pos = pos->next) {
        auto *cs = container_of(pos, clock_source, list);
        if (cs->resume)
            cs->resume(cs);
    }
}

void clocksource_change_rating(clock_source *cs, int rating)
{
    mutex_lock(&clock_source_mutex);
    // The list is sorted by rating, so the source is taken out and inserted again. Both choices,
    // for timekeeping and for sleep, are then made anew.
    list_del(&cs->list);
    cs->rating = rating;
    clocksource_enqueue(cs);
    clocksource_reselect(false);
    clocksource_pick_suspend_clock(false);
    mutex_unlock(&clock_source_mutex);
}

static bool clocksource_is_listed(const clock_source *cs)
{
    // Compares node addresses, so nothing is read from cs itself.
    for (list_head *pos = registered_clock_sources.next; pos != &registered_clock_sources; pos = pos->next) {
        if (pos == &cs->list)
            return true;
    }
    return false;
}

// The caller holds clock_source_mutex.
static int clocksource_unbind(clock_source *cs)
{
    // Removing a source that is not in the list succeeds without effect.
    if (!clocksource_is_listed(cs))
        return 0;
    if (cs == clock_source_in_use) {
        // A replacement must take over before the source leaves the list. If none qualifies or the
        // switch fails, the source stays registered and the caller gets -EBUSY.
        clocksource_reselect(true);
        if (cs == clock_source_in_use)
            return -EBUSY;
    }
    if (cs == clock_source_for_suspend)
        clocksource_pick_suspend_clock(true);
    list_del_init(&cs->list);
    return 0;
}

int clocksource_unregister(clock_source *cs)
{
    mutex_lock(&clock_source_mutex);
    int ret = clocksource_unbind(cs);
    mutex_unlock(&clock_source_mutex);
    return ret;
}

clock_source *clocksource_fallback() { return &jiffies_clock; }

int clocksource_boot_select()
{
    mutex_lock(&clock_source_mutex);
    clock_source_in_use = clocksource_fallback();
    // Must precede the reselection, which returns at once while this is false. The fallback
    // assigned above gives the switch a current source to compare with.
    clocksource_ready = true;
    clocksource_reselect(false);
    mutex_unlock(&clock_source_mutex);
    return 0;
}
fs_startup_call(clocksource_boot_select);

// Boot options.
static int clocksource_option(char *str)
{
    mutex_lock(&clock_source_mutex);
    // Only stores the name, cut to fit the buffer; a later reselection acts on it.
    if (str)
        strlcpy(clock_source_override, str, CS_NAME_LEN);
    mutex_unlock(&clock_source_mutex);
    return 1;
}
boot_option("clocksource=", clocksource_option);

static int clock_option(char *str)
{
    if (str && !strcmp(str, "pmtmr")) {
        pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
        // A writable array, because the option handler takes a non-const char pointer.
        char name[] = "acpi_pm";
        return clocksource_option(name);
    }
    pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
    return clocksource_option(str);
}
boot_option("clock=", clock_option);

// The files of clocksource0. A written name is 1 to 31 bytes with at most
// one trailing newline, which is dropped.
static long sysfs_name_take(char *dst, const char *buf, size_t count)
{
    // Staying below CS_NAME_LEN leaves room for the terminator added below. A lone newline passes
    // and yields an empty name.
    if (!count || count >= CS_NAME_LEN)
        return -EINVAL;
    if (buf[count - 1] == '\n')
        count--;
    memcpy(dst, buf, count);
    dst[count] = 0;
    return 0;
}

constexpr size_t SYSFS_PAGE = 4096;

long current_clocksource_show(char *buf)
{
    mutex_lock(&clock_source_mutex);
    long n = snprintf(buf, SYSFS_PAGE, "%s\n", clock_source_in_use ? clock_source_in_use->name : "");
    mutex_unlock(&clock_source_mutex);
    return n;
}

long current_clocksource_store(const char *buf, size_t count)
{
    mutex_lock(&clock_source_mutex);
    char name[CS_NAME_LEN];
    long ret = sysfs_name_take(name, buf, count);
    if (!ret) {
        // The write succeeds even if no source has this name. An empty name clears the override
        // and returns the choice to rating.
        memcpy(clock_source_override, name, sizeof(name));
        clocksource_reselect(false);
        ret = (long)count;
    }
    mutex_unlock(&clock_source_mutex);
    return ret;
}

long unbind_clocksource_store(const char *buf, size_t count)
{
    char name[CS_NAME_LEN];
    long ret = sysfs_name_take(name, buf, count);
    if (ret)
        return ret;
    ret = -ENODEV;
    mutex_lock(&clock_source_mutex);
    for (list_head *pos = registered_clock_sources.next; pos != &registered_clock_sources; pos = pos->next) {
        auto *cs = container_of(pos, clock_source, list);
        if (strcmp(cs->name, name) != 0)
            continue;
        ret = clocksource_unbind(cs);
        break;
    }
    mutex_unlock(&clock_source_mutex);
    return ret ? ret : (long)count;
}

long available_clocksource_show(char *buf)
{
    size_t count = 0;
    mutex_lock(&clock_source_mutex);
    bool oneshot = tick_in_oneshot_mode();
    for (list_head *pos = registered_clock_sources.next; pos != &registered_clock_sources; pos = pos->next) {
        auto *cs = container_of(pos, clock_source, list);
        if (oneshot && !(cs->flags & CS_FLAG_HRES))
            continue;
        // snprintf returns the length it needed, so count can pass the page size; from then on
        // room is 0 and the pointer null, and the calls only add up lengths.
        size_t room = count < SYSFS_PAGE ? SYSFS_PAGE - count : 0;
        count += (size_t)snprintf(room ? buf + count : nullptr, room, "%s ", cs->name);
    }
    mutex_unlock(&clock_source_mutex);
    size_t room = count < SYSFS_PAGE ? SYSFS_PAGE - count : 0;
    count += (size_t)snprintf(room ? buf + count : nullptr, room, "\n");
    return (long)count;
}

static ssize_t current_clocksource_attr_show(device *, dev_attribute *, char *buf)
{
    return current_clocksource_show(buf);
}
static ssize_t current_clocksource_attr_store(device *, dev_attribute *, const char *buf, size_t count)
{
    return current_clocksource_store(buf, count);
}
static ssize_t unbind_clocksource_attr_store(device *, dev_attribute *, const char *buf, size_t count)
{
    return unbind_clocksource_store(buf, count);
}
static ssize_t available_clocksource_attr_show(device *, dev_attribute *, char *buf)
{
    return available_clocksource_show(buf);
}

// The mode bits match the handlers: the write-only file has no show function and the read-only one
// no store function.
static constexpr dev_attribute clocksource_attrs[] = {
    {{"current_clocksource", 0644}, current_clocksource_attr_show, current_clocksource_attr_store},
    {{"unbind_clocksource", 0200}, nullptr, unbind_clocksource_attr_store},
    {{"available_clocksource", 0444}, available_clocksource_attr_show, nullptr},
};

static constinit bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};
static constinit device device_clocksource = {};

int clock_source_sysfs_register()
{
    int err = subsys_system_register(&clocksource_subsys, nullptr);
    if (err)
        return err;
    device_clocksource.id = 0;
    device_clocksource.bus = &clocksource_subsys;
    err = device_register(&device_clocksource);
    if (err)
        return err;
    // Stops at the first file that cannot be created and returns its error.
    for (size_t i = 0; !err && i < ARRAY_SIZE(clocksource_attrs); i++)
        err = device_create_file(&device_clocksource, &clocksource_attrs[i]);
    return err;
}
device_startup_call(clock_source_sysfs_register);
