// The timekeeper's records, shared by timekeeping.cpp, the NTP side of
// adjtimex and the host tests.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>
#include <morvu/seqlock.h>
#include <morvu/compiler.h>
#include <morvu/timekeeping.h>
#if defined(__powerpc__) && !defined(MORVU_HOST)
#include <asm/time.h>
#endif

struct clock_source;

// What is needed to read one clock.
struct clock_read_base {
    clock_source *clock;
    // clock is the time base: set with it, so that the in-line readers
    // test one loaded byte and keep no clock's address in a register.
    bool on_timebase;
    u64 mask;
    u64 cycle_last;
    u32 mult;
    u32 shift;
    u64 xtime_nsec; // shifted nanoseconds past the last whole second
    ktime_t base;
    ktime_t base_real;
};

// Every store of a read base's clock goes through here.
inline void tkr_set_clock(clock_read_base *tkr, clock_source *cs)
{
    tkr->clock = cs;
#if defined(__powerpc__) && !defined(MORVU_HOST)
    tkr->on_timebase = cs == &timebase_clocksource;
#else
    tkr->on_timebase = false;
#endif
}

struct timekeeper_state {
    clock_read_base tkr_mono;
    clock_read_base tkr_raw;
    u64 xtime_sec;
    u32 ktime_sec;
    timespec64 wall_to_monotonic;
    ktime_t offs_real;
    ktime_t offs_boot;
    ktime_t offs_tai;
    s32 tai_offset;
    u32 clock_was_set_seq;
    u8 cs_was_changed_seq;
    ktime_t next_leap_ktime;
    u64 raw_sec;
    timespec64 monotonic_to_boot;
    u64 cycle_interval;
    u64 xtime_interval;
    s64 xtime_remainder;
    u64 raw_interval;
    u64 ntp_tick;
    s64 ntp_error;
    u32 ntp_error_shift;
    u32 ntp_err_mult;
    u32 skip_second_overflow;
};

// Readers that must not wait use one of two latched copies.
struct tk_fast {
    seqcount_t seq;
    clock_read_base base[2];
};

// The live record beside its sequence count, in one object: an in-line
// reader in another file reaches both from one address.
struct timekeeper_core {
    seqcount_t seq;
    timekeeper_state live;
};
extern timekeeper_core tk_core;
inline constexpr seqcount_t &timekeeper_seq = tk_core.seq;
inline constexpr timekeeper_state &timekeeper_live = tk_core.live;
extern timekeeper_state timekeeper_work;
extern tk_fast fast_mono_copies;
extern tk_fast fast_raw_copies;
extern bool timekeeping_is_suspended;
extern bool persistent_clock_present;

constexpr unsigned TK_UPD_CLEAR_NTP = 1;
constexpr unsigned TK_UPD_MIRROR = 2;
constexpr unsigned TK_UPD_CLOCK_SET = 4;
constexpr unsigned TK_UPD_ALL = TK_UPD_CLEAR_NTP | TK_UPD_MIRROR | TK_UPD_CLOCK_SET;

// (delta * mult + xnsec) >> shift, modulo 2^64 as the general read
// computes it, in 32-bit halves: a 32x64 product and a shift of at most
// 32 (every computed clock shift) without the general 64-bit shift.
inline u64 tk_delta_to_ns(u64 delta, u32 mult, u64 xnsec, u32 shift)
{
    const u64 low = (u64)(u32)delta * mult;
    const u64 sum = ((u64)((u32)(low >> 32) + (u32)(delta >> 32) * mult) << 32 | (u32)low) + xnsec;
#if defined(__powerpc__)
    const u32 lo = (u32)sum, hi = (u32)(sum >> 32);
    // srw and slw take six bits of the amount: 32 shifts a word out.
    u32 rlo, rhi, carry;
    __asm__("srw %0,%1,%2" : "=r"(rlo) : "r"(lo), "r"(shift));
    __asm__("slw %0,%1,%2" : "=r"(carry) : "r"(hi), "r"(32 - shift));
    __asm__("srw %0,%1,%2" : "=r"(rhi) : "r"(hi), "r"(shift));
    return (u64)rhi << 32 | (rlo | carry);
#else
    return sum >> shift;
#endif
}

// v << s in word shifts for an amount of at most 32, as every computed
// clock shift and the error scale taken from one; a larger one the general
// way.
inline u64 tk_shl64(u64 v, u32 s)
{
#if defined(__powerpc__)
    if (likely(s <= 32)) {
        const u32 lo = (u32)v, hi = (u32)(v >> 32);
        u32 rlo, rhi, carry;
        __asm__("slw %0,%1,%2" : "=r"(rlo) : "r"(lo), "r"(s));
        __asm__("slw %0,%1,%2" : "=r"(rhi) : "r"(hi), "r"(s));
        __asm__("srw %0,%1,%2" : "=r"(carry) : "r"(lo), "r"(32 - s));
        return (u64)(rhi | carry) << 32 | rlo;
    }
#endif
    return v << s;
}

// (u64)v << s the same way, for a 32-bit v: no high word to shift.
inline u64 tk_shl32(u32 v, u32 s)
{
#if defined(__powerpc__)
    if (likely(s <= 32)) {
        u32 rlo, rhi;
        __asm__("slw %0,%1,%2" : "=r"(rlo) : "r"(v), "r"(s));
        __asm__("srw %0,%1,%2" : "=r"(rhi) : "r"(v), "r"(32 - s));
        return (u64)rhi << 32 | rlo;
    }
#endif
    return (u64)v << s;
}

// A shift of at most 32, as every computed one, takes the word shifts of
// the clock read; a clock's own larger shift, the general one.
inline s32 tk_xtime_nsec(const timekeeper_state *tk)
{
    const u64 xnsec = tk->tkr_mono.xtime_nsec;
    const u32 shift = tk->tkr_mono.shift;
    return (s32)(likely(shift <= 32) ? tk_delta_to_ns(0, 0, xnsec, shift) : xnsec >> shift);
}

inline timespec64 tk_xtime(const timekeeper_state *tk) { return {(s64)tk->xtime_sec, tk_xtime_nsec(tk)}; }

#if defined(__powerpc__) && !defined(MORVU_HOST)
// The time base is the bound clock: its mask is all 64 bits and its shift
// at most 32, so neither needs the general arithmetic.
inline bool tkr_on_timebase(const clock_read_base *tkr) { return READ_ONCE(tkr->on_timebase); }

// Nanoseconds past the record's base, read from the time base itself.
inline u64 tkr_timebase_ns(const clock_read_base *tkr)
{
    return tk_delta_to_ns(ppc_read_timebase_inline() - tkr->cycle_last, tkr->mult, tkr->xtime_nsec, tkr->shift);
}

// The monotonic time read from the time base: false, with nothing read,
// once another clock is bound, which the general read handles.
inline bool ktime_get_timebase(ktime_t *now)
{
    const clock_read_base *tkr = &timekeeper_live.tkr_mono;
    unsigned seq;
    ktime_t t;
    // A retry is rare: the usual read falls through its test.
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        if (unlikely(!tkr_on_timebase(tkr)))
            return false;
        t = tkr->base + (s64)tkr_timebase_ns(tkr);
    } while (unlikely(read_seqcount_retry(&timekeeper_seq, seq)));
    *now = t;
    return true;
}
#endif

// The monotonic time as ktime_get reads it, in line for the event
// programming: false, with nothing read, while timekeeping is suspended or
// another clock than the time base is bound, where the caller takes
// ktime_get's own way (its warning included).
inline bool ktime_get_usual(ktime_t *now)
{
    if (unlikely(READ_ONCE(timekeeping_is_suspended)))
        return false;
#if defined(__powerpc__) && !defined(MORVU_HOST)
    return ktime_get_timebase(now);
#else
    *now = ktime_get();
    return true;
#endif
}

// The wall-clock time of the last update, with no clock read: in line for
// the file time stamps, which take it on every read and write.
// Its two words apart, so that a caller's test of them stays in registers.
inline void tk_coarse_real_words(s64 &sec, s32 &nsec)
{
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        sec = (s64)tk->xtime_sec;
        nsec = tk_xtime_nsec(tk);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
}

inline void tk_coarse_real_ts64(timespec64 *ts)
{
    s64 sec;
    s32 nsec;
    tk_coarse_real_words(sec, nsec);
    *ts = {sec, nsec};
}

void timekeeper_publish(timekeeper_state *tk, unsigned flags);
void timekeeper_bind_clock(timekeeper_state *tk, clock_source *cs);
void timekeeper_catch_up(timekeeper_state *tk);
void timekeeper_move_mono_offset(timekeeper_state *tk, timespec64 wtm);
void timekeeper_set_tai_offset(timekeeper_state *tk, s32 tai);
