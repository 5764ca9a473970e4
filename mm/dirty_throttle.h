// The arithmetic of dirty throttling: where the dirty count stands against
// the limits (the position ratio, 1024 = 1.0), how the throttle rate
// follows the balanced rate, and how long a writer pauses. Pure functions,
// so the host tests check them with numbers.
#pragma once
#include <morvu/types.h>

namespace dirty_throttle {

constexpr long log2_or_minus_one(unsigned long v)
{
    long r = -1;
    while (v) {
        v >>= 1;
        r++;
    }
    return r;
}

constexpr unsigned long freerun_ceiling(unsigned long limit, unsigned long bg_limit) { return (limit + bg_limit) / 2; }

// Pages a free-running writer may dirty before it looks again.
constexpr unsigned long poll_pages(unsigned long dirty, unsigned long limit)
{
    if (limit <= dirty)
        return 1;
    return 1ul << (log2_or_minus_one(limit - dirty) >> 1);
}

// 1.0 at the setpoint, 2.0 at the free-run ceiling's side, 0 at the limit.
constexpr s64 position_poly(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
    const s64 q = ((s64)setpoint - (s64)dirty) * 1024 / (s64)((limit - setpoint) | 1);
    s64 p = q * q / 1024 * q / 1024 + 1024;
    if (p < 0)
        p = 0;
    if (p > 2048)
        p = 2048;
    return p;
}

struct domain_state {
    unsigned long dirty, limit, bg_limit;
    unsigned long domain_limit; // the smoothed hard limit
    unsigned long wb_dirty, wb_limit, wb_bg_limit;
    unsigned long avg_write_bw;
    bool strict;
};

constexpr unsigned long hard_limit(const domain_state &s)
{
    return s.limit > s.domain_limit ? s.limit : s.domain_limit;
}

constexpr u64 throttle_position(const domain_state &s)
{
    const unsigned long hard = hard_limit(s);
    if (s.dirty >= hard)
        return 0;
    const unsigned long setpoint = (freerun_ceiling(s.limit, s.bg_limit) + hard) / 2;
    u64 p = (u64)position_poly(setpoint, s.dirty, hard);
    if (s.strict) {
        if (s.wb_dirty < 8)
            return 2 * p < 2048 ? 2 * p : 2048;
        if (s.wb_dirty >= s.wb_limit)
            return 0;
        const unsigned long wb_setpoint = (s.wb_limit + s.wb_bg_limit) / 2;
        if (wb_setpoint == 0 || wb_setpoint == s.wb_limit)
            return 0;
        const u64 wp = (u64)position_poly(wb_setpoint, s.wb_dirty, s.wb_limit);
        return p < wp ? p : wp;
    }
    u64 t = s.wb_limit < s.limit ? s.wb_limit : s.limit;
    const u64 floor_t = (hard - s.dirty) / 8;
    if (t < floor_t)
        t = floor_t;
    const u64 k = t * 65536 / (s.limit | 1);
    const u64 wb_setpoint = (u64)setpoint * k / 65536;
    const s64 room = (s64)s.limit - (s64)t + 8 * (s64)s.avg_write_bw;
    const u64 span = (u64)(room > 0 ? room : 0) * k / 65536;
    const u64 x_intercept = wb_setpoint + span;
    if (s.wb_dirty < x_intercept - span / 4)
        p = p * (x_intercept - s.wb_dirty) / ((x_intercept - wb_setpoint) | 1);
    else
        p /= 4;
    // Below half its share a context is pushed up to it quickly.
    const u64 reserve = t / 2;
    if (s.wb_dirty < reserve) {
        if (s.wb_dirty > reserve / 8)
            p = p * reserve / s.wb_dirty;
        else
            p *= 8;
    }
    return p;
}

// The throttle rate moves toward the balanced rate in steps that shrink as
// they get relatively small, and only while the dirty count agrees.
struct rate_update {
    unsigned long throttle_rate, balanced_rate;
};

constexpr rate_update update_throttle_rate(const domain_state &s, u64 position, unsigned long rate,
                                           unsigned long prev_balanced, unsigned long dirty_rate)
{
    const unsigned long hard = hard_limit(s);
    unsigned long setpoint = (freerun_ceiling(s.limit, s.bg_limit) + hard) / 2;
    unsigned long dirty = s.dirty;
    const unsigned long write_bw = s.avg_write_bw;
    const u64 task_rate = (u64)rate * position / 1024 + 1;
    u64 balanced = task_rate * write_bw / (dirty_rate | 1);
    if (balanced > write_bw)
        balanced = write_bw;
    if (s.strict) {
        dirty = s.wb_dirty;
        setpoint = s.wb_dirty < 8 ? s.wb_dirty + 1 : (s.wb_limit + s.wb_bg_limit) / 2;
    }
    u64 step = 0;
    if (dirty < setpoint) {
        u64 m = prev_balanced < balanced ? prev_balanced : balanced;
        m = m < task_rate ? m : task_rate;
        if (rate < m)
            step = m - rate;
    } else {
        u64 m = prev_balanced > balanced ? prev_balanced : balanced;
        m = m > task_rate ? m : task_rate;
        if (rate > m)
            step = rate - m;
    }
    const u64 shift = rate / (2 * step + 1);
    step = shift < 32 ? ((step >> shift) + 7) / 8 : 0;
    u64 r = rate;
    if (r < balanced)
        r += step;
    else
        r -= step;
    return {(unsigned long)(r ? r : 1), (unsigned long)balanced};
}

constexpr long max_pause(unsigned long wb_dirty, unsigned long avg_write_bw)
{
    const long t = (long)(wb_dirty / (1 + avg_write_bw / 16)) + 1;
    return t < 20 ? t : 20;
}

struct pause_plan {
    long min_pause;
    long pages;
};

// The shortest pause worth sleeping and the pages to dirty before the next.
constexpr pause_plan plan_pause(unsigned long avg_write_bw, unsigned long rate, unsigned long task_rate, long max_p)
{
    const long hi = log2_or_minus_one(avg_write_bw), lo = log2_or_minus_one(rate);
    long t = 1;
    if (hi > lo)
        t += (hi - lo) * 1000 / 1024;
    if (t > 1 + max_p / 2)
        t = 1 + max_p / 2;
    long pages = (long)(rate * (unsigned long)t / 128);
    if (pages < 32) {
        t = max_p;
        pages = (long)(rate * (unsigned long)t / 128);
        if (pages > 32) {
            pages = 32;
            t = (long)(3200 / (rate ? rate : 1));
        }
    }
    const long estimate = (long)(100 * (unsigned long)pages / (task_rate + 1));
    if (estimate > max_p) {
        t = max_p;
        pages = (long)(task_rate * (unsigned long)t / 128);
    }
    return {pages >= 32 ? 1 + t / 2 : t, pages};
}

// Which foreign-dirt record of a group a write into (bdi_id, memcg_id) at
// now goes to: the record already keyed so, whose time is moved on only
// once it is older than interval; else the oldest idle record older than
// now, taken over; slot -1 when none qualifies. Rec has bdi_id, memcg_id,
// at and done.count (1 when no flush is in flight).
struct foreign_choice {
    int slot;
    bool stamp; // write now (and, for a new slot, the key)
};

// interval: the jiffies, or a call that works them out (only a match needs
// them).
template <typename Rec, typename Interval>
constexpr foreign_choice foreign_record_choice(const Rec *recs, int n, u64 bdi_id, int memcg_id, u64 now,
                                               Interval interval)
{
    for (int i = 0; i < n; i++) {
        if (recs[i].bdi_id == bdi_id && recs[i].memcg_id == memcg_id) {
            u64 jiffies_apart;
            if constexpr (requires { interval(); })
                jiffies_apart = interval();
            else
                jiffies_apart = interval;
            return {i, (s64)(recs[i].at - (now - jiffies_apart)) < 0};
        }
    }
    int oldest = -1;
    u64 oldest_at = now;
    for (int i = 0; i < n; i++) {
        if (recs[i].done.count == 1 && (s64)(recs[i].at - oldest_at) < 0) {
            oldest = i;
            oldest_at = recs[i].at;
        }
    }
    return {oldest, oldest >= 0};
}

} // namespace dirty_throttle
