// The kernel half of the NTP discipline: frequency and phase correction,
// the one-shot slew, leap seconds, the adjtimex request and the periodic
// copy of the system time into the hardware clock.
#include <morvu/timex.h>
#include <morvu/timekeeping.h>
#include <morvu/time.h>
#include <morvu/jiffies.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/random.h>
#include <morvu/irqflags.h>
#include <morvu/kstrtox.h>
#include <morvu/init.h>
#include <morvu/cred.h>
#include <morvu/workqueue.h>
#include <morvu/rtc.h>
#include "time_internal.h"
#include "timekeeping_internal.h"

// Read in line by every timekeeper update.
namespace ntp_shared {
// Steers the system clock by varying tick_length, the nanoseconds per tick shifted left by 32
// bits. adjtimex_apply checks a request, changes the correction state inside the timekeeper's
// write section and reports the result. ntp_second_step, meant to run once per second, then
// rebuilds tick_length from the base length plus that second's share of the phase offset and of
// the one-shot slew, and moves the leap second state on. While the status is not unsynchronised, a
// delayed work item copies the time to the hardware clock and queues itself again.
constinit u64 tick_length;
constinit int time_state = NTP_STATE_OK;
constinit s32 time_status = NTP_ST_UNSYNC;
constinit s64 ntp_next_leap_sec = S64_MAX;
} // namespace ntp_shared

namespace {
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr s64 MINSEC = 256;
constexpr s64 MAXSEC = 2048;
constexpr s32 MAX_TICKADJ_US = 500;
// The slew limit as a per-tick amount: with 10 ms ticks it is 5000 ns, which adds up to 500 us
// over a second.
constexpr u64 MAX_TICKADJ_SCALED = (u64)(MAX_TICKADJ_US * NSEC_PER_USEC / HZ) << 32;
// Turns a request's frequency, in ppm shifted left by 16, into nanoseconds per second shifted left
// by 32: 65536, or 1 ppm, becomes 1000 << 32.
constexpr s64 PPM_SCALE = NSEC_PER_USEC << 16;
constexpr s64 PPM_SCALE_INV = 34359739; // 2^32 * 2^19 / PPM_SCALE, rounded up
constexpr s32 MAX_TAI_OFFSET = 100000;
constexpr s64 SECS_PER_DAY = 86400;

constinit s32 tick_usec = 10000;
constinit s32 tick_nsec;
constinit s64 ntp_tick_adj;
using ntp_shared::tick_length;
// The tick length from tick_usec and the frequency alone, without phase correction or slew.
constinit u64 tick_length_base;
// Microseconds of one-shot slew still to be applied.
constinit s32 time_adjust;
constinit s64 time_freq;
// Phase still to be corrected, spread over the ticks of one second and shifted left by 32.
constinit s64 time_offset;
constinit s64 time_reftime;
using ntp_shared::time_state;
using ntp_shared::time_status;
constinit s32 time_constant = 2;
constinit s32 time_maxerror = NTP_MAXERROR_US;
constinit s32 time_esterror = NTP_MAXERROR_US;
using ntp_shared::ntp_next_leap_sec;
constinit bool rtc_write_unsupported;

// Shifts that keep the value's sign, without signed overflow.
inline s64 shl_s64(s64 v, int n) { return (s64)((u64)v << n); }
// A plain right shift rounds down and would turn -5 >> 1 into -3; this gives -2, so both signs
// behave alike.
inline s64 shift_right_toward_zero(s64 v, int n) { return v < 0 ? -(s64)((u64)-v >> n) : (s64)((u64)v >> n); }

// Request values are 64-bit in the 64-bit layout: saturate before the
// clamps so that an extreme request cannot wrap into range.
s64 saturating_mul(s64 a, s64 b)
{
    s64 r;
    if (__builtin_mul_overflow(a, b, &r))
        return ((a < 0) != (b < 0)) ? S64_MIN : S64_MAX;
    return r;
}

s64 saturating_add(s64 a, s64 b)
{
    s64 r;
    if (__builtin_add_overflow(a, b, &r))
        return a < 0 ? S64_MIN : S64_MAX;
    return r;
}

inline s64 clamp_freq(s64 f) { return clamp<s64>(f, -NTP_MAXFREQ_SCALED, NTP_MAXFREQ_SCALED); }

void ntp_recompute_frequency()
{
    u64 second_length = (u64)((s64)tick_usec * NSEC_PER_USEC * USER_HZ) << 32;
    second_length += (u64)ntp_tick_adj;
    second_length += (u64)time_freq;
    tick_nsec = (s32)((second_length / HZ) >> 32);
    u64 new_base = second_length / HZ;
    // Only the change of the base is added, which keeps the phase and slew share already in
    // tick_length for the current second.
    tick_length += new_base - tick_length_base;
    tick_length_base = new_base;
}

// Derives a frequency correction from the offset built up over secs, and takes a quarter of it. An
// offset of 1024000 ns after 1024 s is 1000 ns per second, so 250 << 32 is returned. Below MINSEC
// the result is 0, and up to MAXSEC it needs NTP_ST_FLL.
s64 update_offset_fll(s64 offset64, s64 secs)
{
    time_status &= ~NTP_ST_MODE;
    if (secs < MINSEC)
        return 0;
    if (!(time_status & NTP_ST_FLL) && secs <= MAXSEC)
        return 0;
    time_status |= NTP_ST_MODE;
    return shl_s64(offset64, 32 - SHIFT_FLL) / secs;
}

void update_phase_offset(s64 offset)
{
    if (!(time_status & NTP_ST_PLL))
        return;
    if (!(time_status & NTP_ST_NANO)) {
        offset = clamp<s64>(offset, -USEC_PER_SEC, USEC_PER_SEC);
        offset *= NSEC_PER_USEC;
    }
    offset = clamp<s64>(offset, -NTP_MAXPHASE, NTP_MAXPHASE);

    s64 now = (s64)wall_seconds_unlocked();
    s64 secs = (s32)(u32)(now - time_reftime);
    // Zero seconds make both frequency terms below zero, so a held frequency stays while the phase
    // is still corrected.
    if (time_status & NTP_ST_FREQHOLD)
        secs = 0;
    time_reftime = now;

    s64 freq_adj = update_offset_fll(offset, secs);
    // Caps the interval so that a long gap between updates cannot swing the frequency: with a time
    // constant of 2 the limit is 32 s.
    if (secs > (1LL << (SHIFT_PLL + 1 + time_constant)))
        secs = 1LL << (SHIFT_PLL + 1 + time_constant);
    // The phase-locked term is offset * secs / 2^(2 * (4 + time_constant)). With a constant of 2,
    // 1000000 ns after 16 s adds about 3906 ns per second.
    freq_adj = saturating_add(freq_adj, shl_s64(offset * secs, 32 - 2 * (SHIFT_PLL + 2 + time_constant)));
    time_freq = clamp_freq(saturating_add(freq_adj, time_freq));
    time_offset = shl_s64(offset, 32) / HZ;
}

void process_adj_status(const kernel_timex *txc)
{
    if ((time_status & NTP_ST_PLL) && !(txc->status & NTP_ST_PLL)) {
        time_state = NTP_STATE_OK;
        time_status = NTP_ST_UNSYNC;
        ntp_next_leap_sec = S64_MAX;
    }
    // Starts the interval at the moment the loop is switched on; otherwise the first offset would
    // be spread over the time since an old reference.
    if (!(time_status & NTP_ST_PLL) && (txc->status & NTP_ST_PLL))
        time_reftime = (s64)wall_seconds_unlocked();
    time_status &= NTP_ST_RONLY;
    time_status |= txc->status & ~NTP_ST_RONLY;
}

// The order matters: status and the unit flags come first because the time constant and the offset
// are read according to NTP_ST_NANO, and the time constant comes before the offset because
// update_phase_offset uses it. The tick length is recomputed last, from the final values.
void process_adjtimex_modes(const kernel_timex *txc, s32 *time_tai)
{
    if (txc->modes & TXM_STATUS)
        process_adj_status(txc);
    if (txc->modes & TXM_NANO)
        time_status |= NTP_ST_NANO;
    if (txc->modes & TXM_MICRO)
        time_status &= ~NTP_ST_NANO;
    if (txc->modes & TXM_FREQUENCY)
        time_freq = clamp_freq(saturating_mul(txc->freq, PPM_SCALE));
    if (txc->modes & TXM_MAXERROR)
        time_maxerror = (s32)txc->maxerror;
    if (txc->modes & TXM_ESTERROR)
        time_esterror = (s32)txc->esterror;
    if (txc->modes & TXM_TIMECONST) {
        s64 c = txc->constant;
        if (!(time_status & NTP_ST_NANO))
            c = c > S64_MAX - 4 ? S64_MAX : c + 4;
        time_constant = (s32)clamp<s64>(c, 0, NTP_MAXTC);
    }
    // A value out of range is ignored without an error, and the caller's TAI offset stays.
    if ((txc->modes & TXM_TAI) && txc->constant >= 0 && txc->constant <= MAX_TAI_OFFSET)
        *time_tai = (s32)txc->constant;
    if (txc->modes & TXM_OFFSET)
        update_phase_offset(txc->offset);
    if (txc->modes & TXM_TICK)
        tick_usec = (s32)txc->tick;
    if (txc->modes & (TXM_TICK | TXM_FREQUENCY | TXM_OFFSET))
        ntp_recompute_frequency();
}

int validate_timex(const kernel_timex *txc)
{
    if (txc->modes & TXM_ADJTIME) {
        if (!(txc->modes & TXM_OFFSET))
            return -EINVAL;
        // With TXM_NANO an adjtime request only reads the remaining slew, so it needs no
        // privilege.
        if (!(txc->modes & TXM_NANO) && !capable(CAP_SYS_TIME))
            return -EPERM;
    } else {
        if (txc->modes && !capable(CAP_SYS_TIME))
            return -EPERM;
        if ((txc->modes & TXM_TICK) && (txc->tick < NTP_TICK_MIN_US || txc->tick > NTP_TICK_MAX_US))
            return -EINVAL;
    }
    if (txc->modes & TXM_SETOFFSET) {
        if (!capable(CAP_SYS_TIME))
            return -EPERM;
        // tv_usec holds nanoseconds under TXM_NANO. The fraction is never negative: half a second
        // back is -1 s plus 500000 us.
        if (txc->time.tv_usec < 0)
            return -EINVAL;
        if (txc->time.tv_usec >= ((txc->modes & TXM_NANO) ? NSEC_PER_SEC : USEC_PER_SEC))
            return -EINVAL;
    }
    return 0;
}
} // namespace

void ntp_reset()
{
    time_adjust = 0;
    time_status |= NTP_ST_UNSYNC;
    time_maxerror = NTP_MAXERROR_US;
    time_esterror = NTP_MAXERROR_US;
    ntp_recompute_frequency();
    // Drops any phase or slew share still in the current tick length. It has to follow the
    // recomputation, which sets the base.
    tick_length = tick_length_base;
    time_offset = 0;
    ntp_next_leap_sec = S64_MAX;
}

void ntp_boot_init() { ntp_reset(); }

// Returns the leap adjustment for this second: -1 repeats a second, 1 skips one and 0 changes
// nothing.
int ntp_second_step(s64 secs)
{
    int leap = 0;
    switch (time_state) {
    case NTP_STATE_OK:
        if (time_status & NTP_ST_INS) {
            time_state = NTP_STATE_INS;
            // The next midnight UTC: from 100000 it is 172800. For a deletion below it is one
            // second earlier, 172799, the 23:59:59 to be skipped.
            ntp_next_leap_sec = secs + SECS_PER_DAY - secs % SECS_PER_DAY;
        } else if (time_status & NTP_ST_DEL) {
            time_state = NTP_STATE_DEL;
            ntp_next_leap_sec = secs + SECS_PER_DAY - (secs + 1) % SECS_PER_DAY;
        }
        break;
    case NTP_STATE_INS:
        if (!(time_status & NTP_ST_INS)) {
            ntp_next_leap_sec = S64_MAX;
            time_state = NTP_STATE_OK;
        } else if (secs == ntp_next_leap_sec) {
            leap = -1;
            time_state = NTP_STATE_OOP;
            log_printf_deferred(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case NTP_STATE_DEL:
        if (!(time_status & NTP_ST_DEL)) {
            ntp_next_leap_sec = S64_MAX;
            time_state = NTP_STATE_OK;
        } else if (secs == ntp_next_leap_sec) {
            leap = 1;
            ntp_next_leap_sec = S64_MAX;
            time_state = NTP_STATE_WAIT;
            log_printf_deferred(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case NTP_STATE_OOP:
        ntp_next_leap_sec = S64_MAX;
        time_state = NTP_STATE_WAIT;
        break;
    case NTP_STATE_WAIT:
        // Waits until both request flags are cleared, so a flag left set cannot arm another leap
        // for the next day.
        if (!(time_status & (NTP_ST_INS | NTP_ST_DEL)))
            time_state = NTP_STATE_OK;
        break;
    default:
        break;
    }

    // A requested maximum error near the 32-bit limit must not wrap.
    s64 maxerror = (s64)time_maxerror + (NTP_MAXFREQ_SCALED >> 32) / NSEC_PER_USEC;
    // Capped one above the limit, so that the test below still sees the excess and marks the clock
    // unsynchronised.
    time_maxerror = (s32)min<s64>(maxerror, NTP_MAXERROR_US + 1);
    if (time_maxerror > NTP_MAXERROR_US) {
        time_maxerror = NTP_MAXERROR_US;
        time_status |= NTP_ST_UNSYNC;
    }

    tick_length = tick_length_base;
    // Each second takes a fixed fraction of what is left, 1/16 with a time constant of 2, so the
    // correction fades out smoothly.
    s64 delta = shift_right_toward_zero(time_offset, SHIFT_PLL + time_constant);
    time_offset -= delta;
    tick_length += (u64)delta;

    // At most 500 us are slewed per second: a request of 1200 us is spread over three steps of
    // 500, 500 and 200.
    if (time_adjust > MAX_TICKADJ_US) {
        time_adjust -= MAX_TICKADJ_US;
        tick_length += MAX_TICKADJ_SCALED;
    } else if (time_adjust < -MAX_TICKADJ_US) {
        time_adjust += MAX_TICKADJ_US;
        tick_length -= MAX_TICKADJ_SCALED;
    } else {
        tick_length += (u64)shl_s64((s64)time_adjust * NSEC_PER_USEC / HZ, 32);
        time_adjust = 0;
    }
    return leap;
}

int ntp_adjtimex_core(kernel_timex *txc, const timespec64 *ts, s32 *time_tai)
{
    if (txc->modes & TXM_ADJTIME) {
        s32 save_adjust = time_adjust;
        if (!(txc->modes & TXM_NANO)) {
            time_adjust = (s32)txc->offset;
            ntp_recompute_frequency();
        }
        // The caller gets the slew that was left before this request, not the new one.
        txc->offset = save_adjust;
    } else {
        if (txc->modes)
            process_adjtimex_modes(txc, time_tai);
        txc->offset = shift_right_toward_zero(time_offset * HZ, 32);
        if (!(time_status & NTP_ST_NANO))
            txc->offset /= NSEC_PER_USEC;
    }

    int result = time_state;
    if (time_status & (NTP_ST_UNSYNC | NTP_ST_CLOCKERR))
        result = NTP_STATE_ERROR;

    // Undoes PPM_SCALE. The low 19 bits are dropped first to keep the product in range, and the
    // rounded-up inverse makes 65536 come back as 65536 instead of 65535.
    txc->freq = shift_right_toward_zero((time_freq >> 19) * PPM_SCALE_INV, 32);
    txc->maxerror = time_maxerror;
    txc->esterror = time_esterror;
    txc->status = time_status;
    txc->constant = time_constant;
    txc->precision = 1;
    txc->tolerance = NTP_MAXFREQ_SCALED / PPM_SCALE;
    txc->tick = tick_usec;
    txc->tai = *time_tai;
    txc->ppsfreq = 0;
    txc->jitter = 0;
    txc->shift = 0;
    txc->stabil = 0;
    txc->jitcnt = 0;
    txc->calcnt = 0;
    txc->errcnt = 0;
    txc->stbcnt = 0;
    txc->time.tv_sec = ts->tv_sec;
    txc->time.tv_usec = ts->tv_nsec;
    if (!(time_status & NTP_ST_NANO))
        txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

    // The leap second may have been reached before ntp_second_step handled it, so the report is
    // corrected here without touching the state. For an insertion at 172800 the caller sees 172799
    // with NTP_STATE_OOP and a TAI offset one higher.
    if (ts->tv_sec >= ntp_next_leap_sec) {
        if (time_state == NTP_STATE_INS && (time_status & NTP_ST_INS)) {
            result = NTP_STATE_OOP;
            txc->tai++;
            txc->time.tv_sec--;
        }
        if (time_state == NTP_STATE_DEL && (time_status & NTP_ST_DEL)) {
            result = NTP_STATE_WAIT;
            txc->tai--;
            txc->time.tv_sec++;
        }
        if (time_state == NTP_STATE_OOP && ts->tv_sec == ntp_next_leap_sec)
            result = NTP_STATE_WAIT;
    }
    return result;
}

int adjtimex_apply(kernel_timex *txc)
{
    int ret = validate_timex(txc);
    if (ret)
        return ret;
    add_device_randomness(txc, sizeof(*txc));

    // The step comes before the clock is read, so the reported time includes it. If it fails, none
    // of the other modes has been applied.
    if (txc->modes & TXM_SETOFFSET) {
        timespec64 delta = {txc->time.tv_sec, (s32)txc->time.tv_usec};
        if (!(txc->modes & TXM_NANO))
            delta.tv_nsec *= (s32)NSEC_PER_USEC;
        ret = timekeeping_add_offset(&delta);
        if (ret)
            return ret;
    }

    timespec64 ts;
    ktime_get_real_ts64(&ts);
    add_device_randomness(&ts, sizeof(ts));

    timekeeper_state *tk = &timekeeper_live;
    bool tai_changed;
    {
        irq_save_guard g;
        write_seqcount_begin(&timekeeper_seq);
        // The core works on a copy of the TAI offset, so a change can be detected and published
        // below.
        s32 orig_tai = tk->tai_offset, tai = orig_tai;
        ret = ntp_adjtimex_core(txc, &ts, &tai);
        tai_changed = tai != orig_tai;
        if (tai_changed) {
            timekeeper_set_tai_offset(tk, tai);
            timekeeper_publish(tk, TK_UPD_MIRROR | TK_UPD_CLOCK_SET);
        }
        tk->next_leap_ktime = ntp_next_leap_time();
        // The leap time is on the real-time clock; subtracting offs_real moves it to the monotonic
        // base. KTIME_MAX means no leap is pending and has to stay as it is.
        if (tk->next_leap_ktime != KTIME_MAX)
            tk->next_leap_ktime -= tk->offs_real;
        write_seqcount_end(&timekeeper_seq);
    }
    if (txc->modes & (TXM_FREQUENCY | TXM_TICK))
        timekeeping_accumulate(TK_ACCUMULATE_FREQ);
    if (tai_changed)
        hrtimer_clock_was_set();
    rtc_sync_kick();
    return ret;
}

// Copying the system time into the hardware clock about every eleven
// minutes while NTP reports the clock synchronised.
namespace {
void rtc_sync_work_fn(work_item *work);
constinit delayed_work_item rtc_sync_work = DELAYED_WORK_ITEM_INIT(rtc_sync_work, rtc_sync_work_fn);

// Picks a delay that ends when the clock's nanoseconds reach target_nsec, within about a second
// after a failure and about 660 s later otherwise. At .7 s with a target of .5 s the fraction is
// negative, so a second is added and 0.8 s remain.
void rtc_sync_schedule(u32 target_nsec, bool failed)
{
    timespec64 next;
    ktime_get_real_ts64(&next);
    if (failed)
        next.tv_sec = 0;
    else
        next.tv_sec = 659;
    s64 nsec = (s64)target_nsec - next.tv_nsec;
    if (nsec <= 0)
        nsec += NSEC_PER_SEC;
    if (nsec >= NSEC_PER_SEC) {
        next.tv_sec++;
        nsec -= NSEC_PER_SEC;
    }
    next.tv_nsec = (s32)nsec;
    queue_delayed_work(system_power_efficient_wq, &rtc_sync_work, timespec64_to_jiffies(&next));
}

void rtc_sync_work_fn(work_item *)
{
    // Returning without queueing ends the cycle; rtc_sync_kick starts it again.
    if (time_status & NTP_ST_UNSYNC)
        return;
    timespec64 now;
    if (!rtc_write_unsupported) {
        ktime_get_real_ts64(&now);
        // The write is aimed at half past a second and stores that whole second. At 12.52 the
        // difference is 12.02 and at 12.48 it is 11.98, and both store 12; more than about 50 ms
        // off, the work tries again at the next half second.
        timespec64 adjust = timespec64_sub(now, {0, (s32)(NSEC_PER_SEC / 2)});
        bool write = true;
        if (adjust.tv_nsec <= 49999999) {
            adjust.tv_nsec = 0;
        } else if (adjust.tv_nsec > 950000000) {
            adjust.tv_sec++;
            adjust.tv_nsec = 0;
        } else {
            write = false;
        }
        if (!write) {
            rtc_sync_schedule((u32)(NSEC_PER_SEC / 2), true);
            return;
        }
        if (persistent_clock_is_local)
            adjust.tv_sec -= (s64)sys_tz.tz_minuteswest * 60;
        int rc = ppc_rtc_write_time(adjust);
        if (rc != -ENODEV) {
            rtc_sync_schedule((u32)(NSEC_PER_SEC / 2), rc != 0);
            return;
        }
        // Remembered, so that later runs go straight to rtc_sync_from_system.
        rtc_write_unsupported = true;
    }
    ktime_get_real_ts64(&now);
    if (persistent_clock_is_local)
        now.tv_sec -= (s64)sys_tz.tz_minuteswest * 60;
    unsigned long target_nsec = 0;
    int rc = rtc_sync_from_system(now, &target_nsec);
    // No clock to write to, so the work is not queued again.
    if (rc == -ENODEV)
        return;
    rtc_sync_schedule((u32)target_nsec, rc != 0);
}
} // namespace

void rtc_sync_kick()
{
    if (time_status & NTP_ST_UNSYNC)
        return;
    // queue_delayed_work leaves work that is already pending alone, so a kick does not shorten a
    // wait in progress.
    queue_delayed_work(system_power_efficient_wq, &rtc_sync_work, 0);
}

static int ntp_tick_adj_option(char *str)
{
    long long v;
    // The value is in nanoseconds per second, as ntp_recompute_frequency adds it to the length of
    // a second. Text that does not parse leaves the adjustment unchanged.
    if (str && !kstrtoll(str, 0, &v))
        ntp_tick_adj = shl_s64(v, 32);
    return 1;
}
boot_option("ntp_tick_adj=", ntp_tick_adj_option);
