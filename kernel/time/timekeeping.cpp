// Timekeeping: the monotonic, real, boot, TAI and raw clocks, advanced at
// every tick from the bound clock source and steered towards the tick
// length NTP asks for.
#include <morvu/timekeeping.h>
#include <morvu/clocksource.h>
#include <morvu/clockevents.h>
#include <morvu/notifier.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/random.h>
#include <morvu/seq_file.h>
#include <morvu/sched_clock.h>
#include <morvu/module.h>
#include <morvu/syscore_ops.h>
#include <asm/vdso.h>
#include <morvu/jiffies.h>
#include <morvu/init.h>
#include <morvu/tick.h>
#include <morvu/time.h>
#include "time_internal.h"
#include "timekeeping_internal.h"

// Readers sample a live record under a sequence count, while the tick advances a working copy and
// then publishes it into the live one. Time is whole seconds plus nanoseconds shifted left by the
// clock's shift, so a read costs one multiply and one shift. Other writers catch the live record
// up to the current count, change it in place, publish, and mirror it back into the working copy.
// A publish also refreshes the vDSO data and two fast copies for readers that must not wait.
// Suspend points those copies at a halted clock until resume adds the time slept.
constinit timekeeper_core tk_core = {};
// The tick does its arithmetic here, outside the write section, so readers retry only during the
// short publish. Between ticks this must match the live record: a stale copy would make the next
// tick undo a clock set.
constinit timekeeper_state timekeeper_work = {};
// Two copies under a sequence of their own. A reader that interrupts the writer uses the copy not
// being written, instead of waiting for the writer to finish.
constinit tk_fast fast_mono_copies = {};
constinit tk_fast fast_raw_copies = {};
constinit bool timekeeping_is_suspended = false;
constinit bool persistent_clock_present = false;
constinit bool persistent_clock_is_local = false;

namespace {
constinit RAW_NOTIFIER_HEAD(timekeeper_update_chain);
// The persistent clock's reading at suspend, adjusted for drift. Resume subtracts it from a new
// reading when the suspend clock measured nothing.
constinit timespec64 suspend_wall_time = {0, 0};
// The last accepted gap between the wall clock and the persistent clock, compared with the new gap
// at each suspend.
constinit timespec64 suspend_drift_base = {0, 0};
constinit u64 suspend_cycles;
constinit clock_read_base suspend_scratch = {};
// Slot 0 counts sleeps below one second; slot n counts those of 2^(n-1) seconds up to, but not
// including, 2^n. The last slot also takes the longer ones.
constinit u32 sleep_histogram[32];

// A read of a clock that was never bound counts nothing.
inline u64 tk_clock_read(const clock_read_base *tkr)
{
    // Loaded once, so that the null test and the call see the same clock even if a bind changes
    // the pointer between them.
    clock_source *cs = READ_ONCE(tkr->clock);
#if defined(__powerpc__) && !defined(MORVU_HOST)
    // The time base's own read, without the call through the record.
    if (likely(cs == &timebase_clocksource))
        return ppc_read_timebase_inline();
#endif
    return cs ? cs->read(cs) : tkr->cycle_last;
}

inline u64 tkr_cycles_to_ns(const clock_read_base *tkr, u64 cycles)
{
    // The mask makes a wrapped counter come out right: with a 32-bit mask, a last count of
    // 0xfffffff0 and a new one of 0x10 give 0x20 cycles.
    u64 delta = (cycles - tkr->cycle_last) & tkr->mask;
    // The stored fraction is added before the shift, so parts of a nanosecond are not lost from
    // read to read. With mult 2560, shift 8 and a stored 128 (half a nanosecond), 3 cycles give
    // 7808 >> 8 = 30.
    return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}


inline u64 tkr_get_ns(const clock_read_base *tkr)
{
#if defined(__powerpc__) && !defined(MORVU_HOST)
    if (likely(tkr_on_timebase(tkr)))
        return tkr_timebase_ns(tkr);
#endif
    return tkr_cycles_to_ns(tkr, tk_clock_read(tkr));
}

// Needs the shift of the bound clock, so a bind comes first. It drops any fraction of a nanosecond
// and leaves the raw clock and the offsets alone; callers move wall_to_monotonic themselves.
inline void tk_set_xtime(timekeeper_state *tk, const timespec64 *ts)
{
    tk->xtime_sec = (u64)ts->tv_sec;
    tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

// Carries whole seconds out of both nanosecond fields. Unlike fold_seconds it does not call
// ntp_second_step, so no leap second is applied here. It loops once for each second carried.
void tk_normalise(timekeeper_state *tk)
{
    u64 mono_sec = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
    while (tk->tkr_mono.xtime_nsec >= mono_sec) {
        tk->tkr_mono.xtime_nsec -= mono_sec;
        tk->xtime_sec++;
    }
    u64 raw_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
    while (tk->tkr_raw.xtime_nsec >= raw_sec) {
        tk->tkr_raw.xtime_nsec -= raw_sec;
        tk->raw_sec++;
    }
}

// A tick's publish (no flags): of a read base only the count, mult,
// shifted nanoseconds and bases change; clock, mask and shift are those
// the last flagged publish copied (a bind, a resume and a clock set all
// publish with flags).
inline void copy_read_base_tick(clock_read_base *d, const clock_read_base *s)
{
    d->cycle_last = s->cycle_last;
    d->mult = s->mult;
    d->xtime_nsec = s->xtime_nsec;
    d->base = s->base;
    d->base_real = s->base_real;
}

// The raw base's multiplier changes only in a bind, its real-time base is
// never set, and its base moves with the raw seconds: a tick copies the
// rest.
inline void copy_raw_base_tick(clock_read_base *d, const clock_read_base *s)
{
    d->cycle_last = s->cycle_last;
    d->xtime_nsec = s->xtime_nsec;
}

// What only a bind (or a suspend's frozen copy) changes. The copies are
// field by field: a struct copy became a memcpy call, two per copy set on
// every tick.
inline void copy_read_base_fixed(clock_read_base *d, const clock_read_base *s)
{
    d->clock = s->clock;
    d->on_timebase = s->on_timebase;
    d->mask = s->mask;
    d->shift = s->shift;
}

// What a tick's accumulation and publish change, when no second step set
// the clock: the rest of the working copy already equals the live record,
// as every other writer mirrors the live one into it. The read bases'
// part goes with the fast copies (fast_copies_store_tick), the rest here.
// The seconds (the wall clock's, the raw clock's and its base) and the
// skip mark change only where a tick folds or borrows a second, which
// collects TK_ACC_SECOND; the monotonic seconds move with the nanoseconds'
// carry and go with every tick. The multiplier with its interval, the
// tick length and the error's multiplier change only in a steering that
// collects TK_ACC_STEER.
inline void copy_timekeeper_tick(timekeeper_state *d, const timekeeper_state *s)
{
    d->ktime_sec = s->ktime_sec;
    d->next_leap_ktime = s->next_leap_ktime;
    d->ntp_error = s->ntp_error;
}

// The read bases' part of the tick's copy.
inline void copy_read_bases_tick(timekeeper_state *d, const timekeeper_state *s)
{
    d->tkr_mono.cycle_last = s->tkr_mono.cycle_last;
    d->tkr_mono.xtime_nsec = s->tkr_mono.xtime_nsec;
    d->tkr_mono.base = s->tkr_mono.base;
    d->tkr_mono.base_real = s->tkr_mono.base_real;
    copy_raw_base_tick(&d->tkr_raw, &s->tkr_raw);
}

inline void copy_timekeeper_steer(timekeeper_state *d, const timekeeper_state *s)
{
    d->tkr_mono.mult = s->tkr_mono.mult;
    d->xtime_interval = s->xtime_interval;
    d->ntp_tick = s->ntp_tick;
    d->ntp_err_mult = s->ntp_err_mult;
}

inline void copy_timekeeper_second(timekeeper_state *d, const timekeeper_state *s)
{
    d->xtime_sec = s->xtime_sec;
    d->raw_sec = s->raw_sec;
    d->tkr_raw.base = s->tkr_raw.base;
    d->skip_second_overflow = s->skip_second_overflow;
}

// The whole record field by field, for the tick's publish: a struct copy
// is a call of the generic memcpy.
inline void copy_timekeeper(timekeeper_state *d, const timekeeper_state *s)
{
    // Never instantiated: it repeats the record's members only so that the assertion below can
    // compare sizes and stop the build when the record grows.
    struct fields {
        clock_read_base tkr_mono, tkr_raw;
        u64 xtime_sec;
        u32 ktime_sec;
        timespec64 wall_to_monotonic;
        ktime_t offs_real, offs_boot, offs_tai;
        s32 tai_offset;
        u32 clock_was_set_seq;
        u8 cs_was_changed_seq;
        ktime_t next_leap_ktime;
        u64 raw_sec;
        timespec64 monotonic_to_boot;
        u64 cycle_interval, xtime_interval;
        s64 xtime_remainder;
        u64 raw_interval, ntp_tick;
        s64 ntp_error;
        u32 ntp_error_shift, ntp_err_mult, skip_second_overflow;
    };
    static_assert(sizeof(fields) == sizeof(timekeeper_state), "a new field needs copying here");
    // What a tick changes, then the rest.
    copy_read_bases_tick(d, s);
    copy_timekeeper_tick(d, s);
    copy_timekeeper_second(d, s);
    copy_timekeeper_steer(d, s);
    copy_read_base_fixed(&d->tkr_mono, &s->tkr_mono);
    copy_read_base_fixed(&d->tkr_raw, &s->tkr_raw);
    // The raw base's tick copy leaves out its multiplier and real-time base, so a copy of the
    // whole record adds them here.
    d->tkr_raw.mult = s->tkr_raw.mult;
    d->tkr_raw.base_real = s->tkr_raw.base_real;
    d->wall_to_monotonic = s->wall_to_monotonic;
    d->offs_real = s->offs_real;
    d->offs_boot = s->offs_boot;
    d->offs_tai = s->offs_tai;
    d->tai_offset = s->tai_offset;
    d->clock_was_set_seq = s->clock_was_set_seq;
    d->cs_was_changed_seq = s->cs_was_changed_seq;
    d->monotonic_to_boot = s->monotonic_to_boot;
    d->cycle_interval = s->cycle_interval;
    d->xtime_remainder = s->xtime_remainder;
    d->raw_interval = s->raw_interval;
    d->ntp_error_shift = s->ntp_error_shift;
}

// A tick's pair: the fields it changes read once and stored into both
// copies; the barriers between the copies would make a second copy from
// the record read each field again.
// live: the live record's read base, which takes the fields a tick's copy
// to it takes (copy_read_bases_tick) from the same values.
template <bool Raw>
__always_inline void fast_copies_store_tick(const clock_read_base *tkr, tk_fast *tkf, clock_read_base *live)
{
    const u64 cycle_last = tkr->cycle_last, xtime_nsec = tkr->xtime_nsec;
    const ktime_t base = tkr->base;
    const u32 mult = Raw ? 0 : tkr->mult;
    const ktime_t base_real = Raw ? 0 : tkr->base_real;
    auto store = [&](clock_read_base *d) {
        d->cycle_last = cycle_last;
        if (!Raw)
            d->mult = mult;
        d->xtime_nsec = xtime_nsec;
        d->base = base;
        if (!Raw)
            d->base_real = base_real;
    };
    // An odd sequence sends readers to copy 1 while copy 0 is written; the second step makes it
    // even and sends them to copy 0 while copy 1 is written. The barriers keep each switch visible
    // before the stores that follow it, and the finished copy visible before the next switch.
    WRITE_ONCE(tkf->seq.sequence, tkf->seq.sequence + 1);
    smp_wmb();
    store(&tkf->base[0]);
    smp_wmb();
    WRITE_ONCE(tkf->seq.sequence, tkf->seq.sequence + 1);
    smp_wmb();
    store(&tkf->base[1]);
    // The monotonic multiplier and the raw base are not stored into the live record here:
    // copy_timekeeper_steer and copy_timekeeper_second bring them on the ticks that change them.
    if (live) {
        live->cycle_last = cycle_last;
        live->xtime_nsec = xtime_nsec;
        if (!Raw) {
            live->base = base;
            live->base_real = base_real;
        }
    }
}

// Every field of the read base, for a flagged publish.
void update_fast_copies(const clock_read_base *tkr, tk_fast *tkf)
{
    // The same two-step switch as in fast_copies_store_tick, but the clock, mask and shift go too.
    // Both copies must be rewritten, or a reader would meet the old clock again at the next change
    // of the sequence.
    WRITE_ONCE(tkf->seq.sequence, tkf->seq.sequence + 1);
    smp_wmb();
    copy_read_base_fixed(&tkf->base[0], tkr);
    copy_read_base_tick(&tkf->base[0], tkr);
    smp_wmb();
    WRITE_ONCE(tkf->seq.sequence, tkf->seq.sequence + 1);
    smp_wmb();
    copy_read_base_fixed(&tkf->base[1], tkr);
    copy_read_base_tick(&tkf->base[1], tkr);
}

// Does not wait for an even sequence, so it can finish even when it has interrupted the writer on
// its own CPU. The ordinary readers would spin there.
inline u64 fast_read_ns(tk_fast *tkf, bool real)
{
    unsigned seq;
    u64 now;
    do {
        seq = READ_ONCE(tkf->seq.sequence);
        smp_rmb();
        // The low bit picks the copy that is not being written: 0 while the sequence is even, 1
        // while it is odd. If the sequence moved during the read, the chosen copy may have been
        // rewritten, and the loop starts over.
        const clock_read_base *tkr = &tkf->base[seq & 1];
        now = (u64)(real ? tkr->base_real : tkr->base) + tkr_get_ns(tkr);
        smp_rmb();
    } while (seq != READ_ONCE(tkf->seq.sequence));
    return now;
}

// The readers that warn while suspended still compute their value.
inline void tk_warn_suspended()
{
    WARN_ON(timekeeping_is_suspended);
}

// Returns the same count for the whole suspend, so time computed from a halted read base stands
// still.
u64 halted_clock_read(clock_source *)
{
    return timekeeping_is_suspended ? suspend_cycles : sched_clock();
}

// Only its read function matters to the suspend path, which puts it into copies of the bound
// clock's read bases. Those copies bring their own mask, multiplier and shift, so the zeros here
// do not enter the sum.
constinit clock_source halted_clock = {
    .read = halted_clock_read,
    .mask = 0,
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    .uncertainty_margin = 0,
    .max_cycles = 0,
    .name = "halted",
    .list = {nullptr, nullptr},
    .rating = 0,
    .vdso_clock_mode = 0,
    .flags = 0,
    .enable = nullptr,
    .disable = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .owner = nullptr,
};

// Interrupts go off before the sequence turns odd and come back only after it is even again. A
// handler that read the clock in between, on this CPU, would wait for a writer that cannot run.
class [[nodiscard]] tk_write_section {
public:
    tk_write_section() : flags_(arch_local_irq_save()) { write_seqcount_begin(&timekeeper_seq); }
    ~tk_write_section()
    {
        write_seqcount_end(&timekeeper_seq);
        arch_local_irq_restore(flags_);
    }
    tk_write_section(const tk_write_section &) = delete;
    tk_write_section &operator=(const tk_write_section &) = delete;

private:
    unsigned long flags_;
};
} // namespace

// Publishing and the offsets.

void timekeeper_move_mono_offset(timekeeper_state *tk, timespec64 wtm)
{
    // Keeps offs_real equal to the negated wall_to_monotonic and warns if the two had already
    // parted. For {-1000 s, 250000000 ns} the negation is {1000, -250000000}, normalised to {999,
    // 750000000}. The TAI offset rides on the real one, so it is computed again as well.
    timespec64 neg;
    set_normalized_timespec64(&neg, -tk->wall_to_monotonic.tv_sec, -(s64)tk->wall_to_monotonic.tv_nsec);
    WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(neg));
    tk->wall_to_monotonic = wtm;
    set_normalized_timespec64(&neg, -wtm.tv_sec, -(s64)wtm.tv_nsec);
    tk->offs_real = timespec64_to_ktime(neg);
    tk->offs_tai = ktime_add_safe(tk->offs_real, (s64)tk->tai_offset * NSEC_PER_SEC);
}

// Here tai is in whole seconds ahead of real time. offs_tai is built from offs_real, so when both
// change, the real offset has to move first, as fold_seconds_slow does.
void timekeeper_set_tai_offset(timekeeper_state *tk, s32 tai)
{
    tk->tai_offset = tai;
    tk->offs_tai = ktime_add_safe(tk->offs_real, (s64)tai * NSEC_PER_SEC);
}

// Works out the bases readers add to the elapsed nanoseconds. It must run after a change of the
// seconds or of wall_to_monotonic, and before the bases are copied out.
static __always_inline void tk_update_ktime_data(timekeeper_state *tk)
{
    // A negative tv_sec wraps as unsigned, and the sum wraps back to the right value.
    u64 seconds = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
    u32 nsec = (u32)tk->wall_to_monotonic.tv_nsec;
    tk->tkr_mono.base = (s64)(seconds * NSEC_PER_SEC + nsec);
    // The monotonic base leaves out the wall clock's nanoseconds, because readers add them, but
    // ktime_sec has to count their carry: 0.7 s of offset and 0.6 s of wall time make one second
    // more. Both parts are below one second, so the sum fits 32 bits.
    nsec += (u32)tk_xtime_nsec(tk);
    if (nsec >= NSEC_PER_SEC)
        seconds++;
    tk->ktime_sec = (u32)seconds;
    tk->tkr_raw.base = (s64)(tk->raw_sec * NSEC_PER_SEC);
}

// In line in the tick's accumulation, whose usual publish has no flags:
// the tick keeps one frame for both. live: the live record, for a tick's
// publish that also copies the read bases into it.
static __always_inline void timekeeper_publish_inline(timekeeper_state *tk, unsigned flags,
                                                      timekeeper_state *live = nullptr)
{
    if (flags & TK_UPD_CLEAR_NTP) {
        tk->ntp_error = 0;
        ntp_reset();
    }
    // NTP gives the leap in real time; taking off offs_real turns it into monotonic time, which
    // now_with_offsets compares with. KTIME_MAX stands for no leap and must stay as it is, or the
    // subtraction would make it look like a date.
    tk->next_leap_ktime = ntp_next_leap_time();
    if (tk->next_leap_ktime != KTIME_MAX)
        tk->next_leap_ktime -= tk->offs_real;
    // Comes before the vDSO update, the listeners and base_real, since the bases they take from
    // the record are computed here.
    tk_update_ktime_data(tk);
    vdso_data_update(tk);
    // Every tick publishes; most systems have no listener.
    if (READ_ONCE(timekeeper_update_chain.head))
        raw_notifier_call_chain(&timekeeper_update_chain, (flags & TK_UPD_CLOCK_SET) ? 1 : 0, tk);
    tk->tkr_mono.base_real = tk->tkr_mono.base + tk->offs_real;
    // Without flags, only the fields a tick changes are stored. A new clock, mask or shift must
    // therefore be published with a flag, or the fast copies would keep the old ones.
    if (likely(!flags)) {
        fast_copies_store_tick<false>(&tk->tkr_mono, &fast_mono_copies, live ? &live->tkr_mono : nullptr);
        fast_copies_store_tick<true>(&tk->tkr_raw, &fast_raw_copies, live ? &live->tkr_raw : nullptr);
    } else {
        update_fast_copies(&tk->tkr_mono, &fast_mono_copies);
        update_fast_copies(&tk->tkr_raw, &fast_raw_copies);
    }
    // Raised before the mirror, so the working copy gets the new number too. Otherwise live would
    // go from 5 to 6 while the working copy stayed at 5, a later leap second would publish 6
    // again, and the timers' offsets would not be refreshed.
    if (flags & TK_UPD_CLOCK_SET)
        tk->clock_was_set_seq++;
    if (flags & TK_UPD_MIRROR)
        timekeeper_work = timekeeper_live;
}

void timekeeper_publish(timekeeper_state *tk, unsigned flags) { timekeeper_publish_inline(tk, flags); }

void timekeeper_bind_clock(timekeeper_state *tk, clock_source *cs)
{
    // Lets get_device_system_crosststamp reject a snapshot whose counts came from another clock.
    tk->cs_was_changed_seq++;
    clock_source *old = tk->tkr_mono.clock;
    tkr_set_clock(&tk->tkr_mono, cs);
    tk->tkr_mono.mask = cs->mask;
    // Counting starts afresh from the new clock's present value. Time the old clock measured since
    // its last count is lost unless timekeeper_catch_up ran first.
    tk->tkr_mono.cycle_last = cs->read(cs);
    tkr_set_clock(&tk->tkr_raw, cs);
    tk->tkr_raw.mask = cs->mask;
    tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

    u64 ntp_interval = (u64)TICK_NSEC << cs->shift;
    // Rounds one tick to the nearest whole number of cycles. For a tick of 1,000,000 ns, mult 3000
    // and shift 8, the shifted length is 256,000,000 and the interval 85333 cycles, worth
    // 255,999,000.
    u64 interval = (ntp_interval + cs->mult / 2) / cs->mult;
    // A clock slower than half a tick rounds to 0 cycles. steer_mult divides by the interval and
    // the accumulation loop steps by it, so it must be at least 1.
    if (!interval)
        interval = 1;
    tk->cycle_interval = interval;
    tk->xtime_interval = interval * cs->mult;
    // What the rounding left out, 1000 in the example above. It is negative when the interval was
    // rounded up, hence the signed type.
    tk->xtime_remainder = (s64)(ntp_interval - tk->xtime_interval);
    tk->raw_interval = interval * cs->mult;

    if (old) {
        // Rescales the stored nanoseconds to the new shift so that time does not jump. Going from
        // shift 8 to 10, one nanosecond changes from 256 to 1024. At boot there is no old clock
        // and nothing to rescale.
        int diff = (int)cs->shift - (int)old->shift;
        if (diff < 0) {
            tk->tkr_mono.xtime_nsec >>= -diff;
            tk->tkr_raw.xtime_nsec >>= -diff;
        } else {
            tk->tkr_mono.xtime_nsec <<= diff;
            tk->tkr_raw.xtime_nsec <<= diff;
        }
    }
    tk->tkr_mono.shift = cs->shift;
    tk->tkr_raw.shift = cs->shift;
    tk->tkr_mono.mult = cs->mult;
    tk->tkr_raw.mult = cs->mult;
    tk->ntp_error = 0;
    // The NTP error is kept in nanoseconds shifted left by 32, whatever the clock's shift; this is
    // the shift still needed to get there.
    tk->ntp_error_shift = 32 - cs->shift;
    tk->ntp_tick = ntp_interval << tk->ntp_error_shift;
    // The multiplier is the clock's own again, without the extra 1 that steer_mult may have added.
    // A value left here would be subtracted from it at the next tick.
    tk->ntp_err_mult = 0;
    tk->skip_second_overflow = 0;
}

void timekeeper_catch_up(timekeeper_state *tk)
{
    // Charges the cycles since the last count at the current multipliers and moves both bases to
    // one and the same count. Writers call it before they change an offset or the clock, so that
    // the change starts from now and not from the last tick.
    u64 now = tk_clock_read(&tk->tkr_mono);
    u64 delta = (now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
    tk->tkr_mono.cycle_last = now;
    tk->tkr_raw.cycle_last = now;
    tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
    tk->tkr_raw.xtime_nsec += delta * tk->tkr_raw.mult;
    tk_normalise(tk);
}

// Readers.

namespace {
// Any bound clock; out of line, so that the time base's read keeps no frame.
noinline ktime_t ktime_get_any_clock()
{
    // Base, count and multiplier have to come from one publish; the sequence check repeats the
    // read when a writer came between.
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        base = tk->tkr_mono.base;
        nsecs = tkr_cycles_to_ns(&tk->tkr_mono, tk_clock_read(&tk->tkr_mono));
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return base + (s64)nsecs;
}
} // namespace

ktime_t ktime_get()
{
    tk_warn_suspended();
#if defined(__powerpc__) && !defined(MORVU_HOST)
    ktime_t now;
    // The short path reports failure when it cannot serve the read, and the general one below then
    // does it through the bound clock.
    if (likely(ktime_get_timebase(&now)))
        return now;
#endif
    return ktime_get_any_clock();
}

// Returns the address, not the value, so that callers load the offset inside their retry loop. A
// selector other than boot or TAI gives the real-time offset.
static const ktime_t *tk_offset_of(const timekeeper_state *tk, int offs)
{
    switch (offs) {
    case TK_OFFS_BOOT:
        return &tk->offs_boot;
    case TK_OFFS_TAI:
        return &tk->offs_tai;
    default:
        return &tk->offs_real;
    }
}

ktime_t ktime_get_with_offset(int offs)
{
    tk_warn_suspended();
    const timekeeper_state *tk = &timekeeper_live;
    const ktime_t *offset = tk_offset_of(tk, offs);
    unsigned seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        // Base and offset are loaded in the same pass as the clock, so a clock set cannot pair an
        // old offset with a new base.
        base = tk->tkr_mono.base + *offset;
        nsecs = tkr_get_ns(&tk->tkr_mono);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return base + (s64)nsecs;
}

// Reads no clock. The offset is the present one, so a stamp taken before a clock set is converted
// with the offset that holds after it.
ktime_t ktime_mono_to_any(ktime_t tmono, int offs)
{
    const ktime_t *offset = tk_offset_of(&timekeeper_live, offs);
    unsigned seq;
    ktime_t t;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        t = tmono + *offset;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return t;
}

// Uses the raw multiplier, which steering does not touch, and the raw seconds. Clock sets and leap
// seconds therefore do not move it.
ktime_t ktime_get_raw()
{
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        base = tk->tkr_raw.base;
        nsecs = tkr_get_ns(&tk->tkr_raw);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return base + (s64)nsecs;
}

void ktime_get_ts64(timespec64 *ts)
{
    tk_warn_suspended();
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    timespec64 tomono;
    u64 nsec;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        ts->tv_sec = (s64)tk->xtime_sec;
        nsec = tkr_get_ns(&tk->tkr_mono);
        tomono = tk->wall_to_monotonic;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    // The nanoseconds may exceed a second after adding the offset's part, and the call carries
    // them. The seconds stored in the loop were only the wall clock's; they become monotonic here.
    set_normalized_timespec64(ts, ts->tv_sec + tomono.tv_sec, (s64)nsec + tomono.tv_nsec);
}

void ktime_get_real_ts64(timespec64 *ts)
{
    tk_warn_suspended();
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    u64 nsecs;
    s64 sec;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        sec = (s64)tk->xtime_sec;
        nsecs = tkr_get_ns(&tk->tkr_mono);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    // Time since the last tick is included, so nsecs can pass one second when a tick is late;
    // normalising carries it into the seconds.
    set_normalized_timespec64(ts, sec, (s64)nsecs);
}

void ktime_get_raw_ts64(timespec64 *ts)
{
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    u64 nsecs;
    s64 sec;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        sec = (s64)tk->raw_sec;
        nsecs = tkr_get_ns(&tk->tkr_raw);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    set_normalized_timespec64(ts, sec, (s64)nsecs);
}

// A single 32-bit load cannot be torn, so no sequence loop is needed. The value is as of the last
// publish and reads no clock.
s64 ktime_get_seconds()
{
    tk_warn_suspended();
    return READ_ONCE(timekeeper_live.ktime_sec);
}

// The seconds are 64 bits wide and may take two loads on a 32-bit machine; the sequence loop keeps
// halves of two different values apart.
s64 ktime_get_real_seconds()
{
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    u64 sec;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        sec = tk->xtime_sec;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return (s64)sec;
}

// Takes no part in the sequence, so it does not wait for a writer. In return the value is not tied
// to an offset or nanosecond field read beside it.
u64 wall_seconds_unlocked() { return READ_ONCE(timekeeper_live.xtime_sec); }

// Nothing on the stack to guard: the time goes straight to the caller's.
__unguarded void ktime_get_coarse_real_ts64(timespec64 *ts) { tk_coarse_real_ts64(ts); }

// Takes the time of the last update without reading the clock, which is cheap but lags the precise
// readers by the time since then.
void ktime_get_coarse_ts64(timespec64 *ts)
{
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    timespec64 now, mono;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        now = tk_xtime(tk);
        mono = tk->wall_to_monotonic;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
}

ktime_t ktime_get_coarse_with_offset(int offs)
{
    tk_warn_suspended();
    const timekeeper_state *tk = &timekeeper_live;
    const ktime_t *offset = tk_offset_of(tk, offs);
    unsigned seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        base = tk->tkr_mono.base + *offset;
        nsecs = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return base + (s64)nsecs;
}

u32 ktime_get_resolution_ns()
{
    tk_warn_suspended();
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    u32 res;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        // Nanoseconds per cycle, rounded down: mult 2560 with shift 8 gives 10, and a clock with
        // cycles shorter than 1 ns gives 0.
        res = tk->tkr_mono.mult >> tk->tkr_mono.shift;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return res;
}

u64 ktime_get_mono_fast_ns() { return fast_read_ns(&fast_mono_copies, false); }
u64 ktime_get_raw_fast_ns() { return fast_read_ns(&fast_raw_copies, false); }
u64 ktime_get_real_fast_ns() { return fast_read_ns(&fast_mono_copies, true); }
// The boot offset is not in the fast copies. It is loaded from the live record without its
// sequence, because waiting for that could spin inside an interrupted writer.
u64 ktime_get_boot_fast_ns() { return ktime_get_mono_fast_ns() + (u64)READ_ONCE(timekeeper_live.offs_boot); }

// Real time is monotonic plus offs_real and boot time is monotonic plus offs_boot, so the
// difference is the real time at which the boot clock stood at 0. With offsets of 1000 s and 50 s
// slept, that is 950 s.
void getboottime64(timespec64 *ts)
{
    const timekeeper_state *tk = &timekeeper_live;
    *ts = ns_to_timespec64(tk->offs_real - tk->offs_boot);
}

u32 random_get_entropy_fallback()
{
    clock_source *cs = READ_ONCE(timekeeper_live.tkr_mono.clock);
    // A suspended machine's counter is not read, and before the first bind there is none; callers
    // then get 0, which carries no entropy.
    if (timekeeping_is_suspended || !cs)
        return 0;
    return (u32)cs->read(cs);
}

void ktime_get_snapshot(system_time_snapshot *snap)
{
    WARN_ON_ONCE(timekeeping_is_suspended);
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        // One count serves both stamps, so the real and raw times belong to the same instant. The
        // two sequence numbers let a later cross stamp tell whether the clock was set or replaced
        // since.
        u64 now = tk_clock_read(&tk->tkr_mono);
        snap->cycles = now;
        snap->clock_was_set_seq = tk->clock_was_set_seq;
        snap->cs_was_changed_seq = tk->cs_was_changed_seq;
        snap->real = tk->tkr_mono.base + tk->offs_real + (s64)tkr_cycles_to_ns(&tk->tkr_mono, now);
        snap->raw = tk->tkr_raw.base + (s64)tkr_cycles_to_ns(&tk->tkr_raw, now);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
}

// Cross time stamps.

static bool cycle_between(u64 before, u64 test, u64 after)
{
    // Both ends are excluded: between 100 and 200, 150 passes and 100 does not. A stamp exactly at
    // cycle_last thus takes the interpolating path.
    if (test > before && test < after)
        return true;
    return test < before && before > after;
}

// v * p / t without losing the high bits, or -EOVERFLOW.
static int scale64_check_overflow(u64 p, u64 t, u64 *v)
{
    // Splits the value so that no product needs more than 64 bits. For v = 1000, p = 3 and t = 7,
    // q is 142 and rem 6: 426 + 18 / 7 = 428. The divisor must not be 0; the strict test in
    // cycle_between sees to that for the caller.
    u64 q = *v / t, rem = *v % t;
    // A product fits in 64 bits when the bit lengths of its factors add up to 64 or less.
    int room = 64 - time_bitlen64(p);
    if (room < time_bitlen64(q) || room < time_bitlen64(rem))
        return -EOVERFLOW;
    *v = q * p + rem * p / t;
    return 0;
}

// a * mul / div with a 96-bit intermediate.
static u64 mul_u64_u32_div(u64 a, u32 mul, u32 div)
{
    // Multiplies the two halves of a apart and joins them as top:lo. A low part smaller than what
    // was just added has wrapped, and that carry goes into top.
    u64 hi = (a >> 32) * mul;
    u64 lo = (a & 0xffffffff) * mul;
    lo += (hi & 0xffffffff) << 32;
    u64 top = (hi >> 32) + (lo < ((hi & 0xffffffff) << 32));
    // Long division of top:lo by div, 32 bits at a time.
    u64 r = top % div;
    u64 q_top = top / div;
    // The remainder is below the 32-bit divisor, so it can move up 32 bits without loss. The
    // quotient has to fit 64 bits, as its upper part is not returned.
    u64 n = (r << 32) | (lo >> 32);
    u64 q1 = n / div;
    r = n % div;
    n = (r << 32) | (lo & 0xffffffff);
    u64 q0 = n / div;
    (void)q_top;
    return (q1 << 32) | q0;
}

static int adjust_historical_crosststamp(system_time_snapshot *history, u64 partial, u64 total, bool discontinuity,
                                         system_device_crosststamp *ts)
{
    const timekeeper_state *tk = &timekeeper_live;
    // Works from the nearer end of the span. With the snapshot at count 100, the last update at
    // 200 and the device at 120, partial is 80 of 100, so it goes forward from the snapshot with a
    // partial of 20.
    bool forward = partial > total / 2;
    partial = forward ? total - partial : partial;

    u64 corr_raw = (u64)(ts->sys_monoraw - history->raw);
    int ret = scale64_check_overflow(partial, total, &corr_raw);
    if (ret)
        return ret;
    u64 corr_real;
    if (discontinuity) {
        // After a clock set, the real-time span contains the jump and cannot be scaled. The raw
        // correction is used instead, converted by the ratio of the steered to the raw multiplier.
        corr_real = mul_u64_u32_div(corr_raw, tk->tkr_mono.mult, tk->tkr_raw.mult);
    } else {
        corr_real = (u64)(ts->sys_realtime - history->real);
        ret = scale64_check_overflow(partial, total, &corr_real);
        if (ret)
            return ret;
    }
    if (forward) {
        ts->sys_monoraw = history->raw + (s64)corr_raw;
        ts->sys_realtime = history->real + (s64)corr_real;
    } else {
        ts->sys_monoraw -= (s64)corr_raw;
        ts->sys_realtime -= (s64)corr_real;
    }
    return 0;
}

int get_device_system_crosststamp(int (*get_time)(ktime_t *device, system_counterval *sys, void *ctx), void *ctx,
                                  system_time_snapshot *history, system_device_crosststamp *xtstamp)
{
    const timekeeper_state *tk = &timekeeper_live;
    system_counterval sys;
    u32 cws_seq = 0;
    u8 csc_seq = 0;
    bool interp;
    u64 cycles;
    unsigned seq;
    ktime_t base_real, base_raw;
    u64 nsec_real, nsec_raw;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        // Runs inside the retry loop, so the callback may be called more than once for one stamp
        // and has to allow for that. Its error ends the read at once.
        int ret = get_time(&xtstamp->device, &sys, ctx);
        if (ret)
            return ret;
        // Counts from another clock cannot be converted with this record's multiplier and mask.
        if (tk->tkr_mono.clock != sys.cs)
            return -ENODEV;
        cycles = sys.cycles;
        u64 now = tk_clock_read(&tk->tkr_mono);
        u64 start = tk->tkr_mono.cycle_last;
        // A count outside the span from cycle_last to now is older than the last update, and the
        // multiplier of that time may be gone. The stamps are then taken at cycle_last and
        // corrected from the caller's snapshot.
        interp = !cycle_between(start, cycles, now);
        if (interp) {
            cws_seq = tk->clock_was_set_seq;
            csc_seq = tk->cs_was_changed_seq;
            cycles = start;
        }
        base_real = tk->tkr_mono.base + tk->offs_real;
        base_raw = tk->tkr_raw.base;
        nsec_real = tkr_cycles_to_ns(&tk->tkr_mono, cycles);
        nsec_raw = tkr_cycles_to_ns(&tk->tkr_raw, cycles);
    } while (read_seqcount_retry(&timekeeper_seq, seq));

    xtstamp->sys_realtime = base_real + (s64)nsec_real;
    xtstamp->sys_monoraw = base_raw + (s64)nsec_raw;
    if (!interp)
        return 0;
    // The device's count must lie between the snapshot and the last update, on the same clock. A
    // clock set in between is no reason to refuse; it only changes how the real-time part is
    // worked out.
    if (!history || !cycle_between(history->cycles, sys.cycles, cycles) || history->cs_was_changed_seq != csc_seq)
        return -EINVAL;
    return adjust_historical_crosststamp(history, cycles - sys.cycles, cycles - history->cycles,
                                         history->clock_was_set_seq != cws_seq, xtstamp);
}

// Writers.

int do_settimeofday64(const timespec64 *ts)
{
    if (!timespec64_valid_settod(ts))
        return -EINVAL;
    timekeeper_state *tk = &timekeeper_live;
    int ret = 0;
    {
        tk_write_section ws;
        // Brings the wall time up to now, so that delta is the true size of the step.
        timekeeper_catch_up(tk);
        timespec64 delta = timespec64_sub(*ts, tk_xtime(tk));
        // Refuses a wall time earlier than the monotonic clock. With wall_to_monotonic at -1000 s
        // and the wall at 1050 s, setting 40 s gives a delta of -1010 and a new offset of +10:
        // refused. Setting 60 s leaves -10 and passes.
        if (timespec64_compare(&tk->wall_to_monotonic, &delta) > 0) {
            ret = -EINVAL;
        } else {
            // The offset moves by the opposite of the step, so monotonic time does not notice the
            // clock set.
            timekeeper_move_mono_offset(tk, timespec64_sub(tk->wall_to_monotonic, delta));
            tk_set_xtime(tk, ts);
        }
        // Needed after a refusal too: the catch-up has already moved the live record's count, and
        // the working copy and the fast copies must follow.
        timekeeper_publish(tk, TK_UPD_ALL);
    }
    // Left until the write section is over, because a clock read inside it would wait on a
    // sequence that this CPU holds odd.
    hrtimer_clock_was_set();
    if (!ret)
        add_device_randomness(ts, sizeof(*ts));
    return ret;
}

int timekeeping_add_offset(const timespec64 *ts)
{
    // As unsigned, a negative count becomes huge and fails the same compare. A step of minus a
    // quarter second is therefore passed as {-1, 750000000}.
    if ((u32)ts->tv_nsec >= (u32)NSEC_PER_SEC)
        return -EINVAL;
    timekeeper_state *tk = &timekeeper_live;
    int ret = 0;
    {
        tk_write_section ws;
        timekeeper_catch_up(tk);
        timespec64 now = tk_xtime(tk);
        s64 sec;
        // A sum that overflows, with the nanoseconds' carry too, is refused
        // like one out of range.
        const s64 nsec = (s64)now.tv_nsec + ts->tv_nsec;
        bool overflow = __builtin_add_overflow(now.tv_sec, ts->tv_sec, &sec) ||
                        (nsec >= NSEC_PER_SEC && sec == S64_MAX);
        timespec64 sum = {0, 0};
        if (!overflow)
            set_normalized_timespec64(&sum, sec, nsec);
        // The step itself plays the part of delta in do_settimeofday64, so the wall time may not
        // fall behind the monotonic clock here either.
        if (overflow || timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_settod(&sum)) {
            ret = -EINVAL;
        } else {
            // Negative seconds wrap and add correctly as unsigned. The step is applied to the
            // shifted nanoseconds, so the wall clock's fraction below a nanosecond survives.
            tk->xtime_sec += (u64)ts->tv_sec;
            tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
            tk_normalise(tk);
            timekeeper_move_mono_offset(tk, timespec64_sub(tk->wall_to_monotonic, *ts));
        }
        timekeeper_publish(tk, TK_UPD_ALL);
    }
    hrtimer_clock_was_set();
    return ret;
}

void timekeeping_warp_local_rtc()
{
    if (sys_tz.tz_minuteswest == 0)
        return;
    persistent_clock_is_local = true;
    // A hardware clock kept in local time lags UTC west of Greenwich: 300 minutes west adds 18000
    // seconds.
    timespec64 adjust = {(s64)(s32)((u32)sys_tz.tz_minuteswest * 60u), 0};
    (void)timekeeping_add_offset(&adjust);
}

int timekeeping_switch_clock(clock_source *cs)
{
    timekeeper_state *tk = &timekeeper_live;
    if (tk->tkr_mono.clock == cs)
        return 0;
    bool bound = false;
    {
        tk_write_section ws;
        timekeeper_catch_up(tk);
        clock_source *old = tk->tkr_mono.clock;
        // The owner's reference is taken before the clock's first call. If enabling fails, it is
        // given back and the old clock stays bound.
        if (try_module_get(cs->owner)) {
            if (cs->enable && cs->enable(cs)) {
                module_put(cs->owner);
            } else {
                // The new clock is enabled and bound before the old one is disabled, so the record
                // does not point at a stopped clock. The old clock's module reference goes last,
                // after its code has been called.
                timekeeper_bind_clock(tk, cs);
                if (old && old->disable)
                    old->disable(old);
                if (old)
                    module_put(old->owner);
                bound = true;
            }
        }
        // Published whether or not the switch succeeded, since the catch-up has changed the live
        // record either way.
        timekeeper_publish(tk, TK_UPD_ALL);
    }
    tick_note_clock_change();
    return bound ? 0 : -1;
}

bool timekeeping_hres_capable()
{
    unsigned seq;
    bool ret;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        clock_source *cs = timekeeper_live.tkr_mono.clock;
        ret = cs && (cs->flags & CS_FLAG_HRES);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return ret;
}

// Accumulation.

// Collected beside TK_UPD_CLOCK_SET, never published: a second was folded
// or borrowed, so the tick's copy to the live record takes the seconds.
constexpr unsigned TK_ACC_SECOND = 0x100;
// Collected the same way: the steering changed the multiplier or took a
// new tick length.
constexpr unsigned TK_ACC_STEER = 0x200;
// timekeeping_accumulate tells a clock set apart by masking; a shared bit would make an ordinary
// second look like one.
static_assert(!((TK_ACC_SECOND | TK_ACC_STEER) & TK_UPD_ALL));

static noinline unsigned fold_seconds_slow(timekeeper_state *tk, u64 nsecps)
{
    unsigned clock_set = TK_ACC_SECOND;
    while (tk->tkr_mono.xtime_nsec >= nsecps) {
        tk->tkr_mono.xtime_nsec -= nsecps;
        tk->xtime_sec++;
        // Steering had taken this second back after it was already counted. Counting it again must
        // not call ntp_second_step twice for the same second.
        if (tk->skip_second_overflow) {
            tk->skip_second_overflow = 0;
            continue;
        }
        int leap = ntp_second_step((s64)tk->xtime_sec);
        if (leap) {
            // An inserted second comes as -1: the wall clock repeats a second, wall_to_monotonic
            // grows by one and the TAI offset grows by one. Monotonic and TAI time go on without a
            // step.
            tk->xtime_sec += (u64)(s64)leap;
            timespec64 ts = {leap, 0};
            timekeeper_move_mono_offset(tk, timespec64_sub(tk->wall_to_monotonic, ts));
            timekeeper_set_tai_offset(tk, tk->tai_offset - leap);
            // Replaces TK_ACC_SECOND rather than joining it, because a clock set copies the whole
            // record, seconds included.
            clock_set = TK_UPD_CLOCK_SET;
        }
    }
    return clock_set;
}

// Nearly every tick stays inside the second: one compare, in line.
static __always_inline unsigned fold_seconds(timekeeper_state *tk, u64 nsecps)
{
    if (likely(tk->tkr_mono.xtime_nsec < nsecps))
        return 0;
    return fold_seconds_slow(tk, nsecps);
}

static __always_inline u64 accumulate_chunk(timekeeper_state *tk, u64 offset, int shift, u64 nsecps,
                                            unsigned *clock_set)
{
    // One step covers 2^shift intervals. A step larger than the cycles left changes nothing, and
    // the caller tries a smaller one.
    u64 interval = tk->cycle_interval << shift;
    if (offset < interval)
        return offset;
    offset -= interval;
    // The count advances by whole intervals and not to the present; the cycles left over stay in
    // offset, which steering needs and the next tick picks up.
    tk->tkr_mono.cycle_last += interval;
    tk->tkr_raw.cycle_last += interval;
    tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
    *clock_set |= fold_seconds(tk, nsecps);
    tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
    // The bind gives both read bases the clock's shift.
    while (tk->tkr_raw.xtime_nsec >= nsecps) {
        tk->tkr_raw.xtime_nsec -= nsecps;
        tk->raw_sec++;
        *clock_set |= TK_ACC_SECOND;
    }
    // Adds the time NTP wanted and takes off the time counted, both shifted by 32. In the bind's
    // example 255,999,000 + 1000 equals the nominal 256,000,000, so an unsteered clock gathers no
    // error.
    tk->ntp_error += (s64)(tk->ntp_tick << shift);
    tk->ntp_error -= (s64)tk_shl64(tk->xtime_interval + (u64)tk->xtime_remainder, tk->ntp_error_shift + (u32)shift);
    return offset;
}

static void apply_mult_adjustment(timekeeper_state *tk, s64 offset, s32 mult_adj)
{
    s64 interval = (s64)tk->cycle_interval;
    if (mult_adj == 0)
        return;
    // The usual corrections are 1 and -1, which need no multiplication.
    if (mult_adj == -1) {
        interval = -interval;
        offset = -offset;
    } else if (mult_adj != 1) {
        interval *= mult_adj;
        offset *= mult_adj;
    }
    // An upward change that would wrap the 32-bit multiplier is dropped whole, with the interval
    // and nanoseconds left to match the old value.
    if (mult_adj > 0 && tk->tkr_mono.mult + (u32)mult_adj < (u32)mult_adj) {
        WARN_ON_ONCE(1);
        return;
    }
    tk->tkr_mono.mult += (u32)mult_adj;
    tk->xtime_interval += (u64)interval;
    // The cycles not yet accumulated will be charged at the new rate, so the difference is taken
    // off now and the present time does not jump. With 100 such cycles and a change of +1, they
    // gain 100 and the stored value loses 100.
    tk->tkr_mono.xtime_nsec -= (u64)offset;
}

// TK_ACC_STEER when the tick length or the multiplier changed,
// TK_ACC_SECOND when a second was borrowed.
static unsigned steer_mult(timekeeper_state *tk, u64 offset)
{
    u32 mult;
    unsigned changed = 0;
    u64 cur = ntp_current_tick_length();
    if (tk->ntp_tick == cur) {
        // Removes the extra 1 of the last tick, so that it is decided anew below and does not pile
        // up.
        mult = tk->tkr_mono.mult - tk->ntp_err_mult;
    } else {
        tk->ntp_tick = cur;
        // Finds the multiplier that makes one interval last the wanted tick. In the bind's
        // example, (256,000,000 - 1000) / 85333 gives back 3000.
        mult = (u32)(((tk->ntp_tick >> tk->ntp_error_shift) - (u64)tk->xtime_remainder) / tk->cycle_interval);
        changed = TK_ACC_STEER;
    }
    // The division rounds down, so the clock tends to run slightly slow. While it is behind, one
    // extra unit makes it slightly fast until the error is worked off.
    tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
    mult += tk->ntp_err_mult;
    // With the tick length kept, the error's multiplier changed only if
    // the adjustment is not 0.
    const s32 adj = (s32)(mult - tk->tkr_mono.mult);
    if (adj)
        changed = TK_ACC_STEER;
    apply_mult_adjustment(tk, (s64)offset, adj);

    clock_source *cs = tk->tkr_mono.clock;
    // Both multipliers are 32-bit: the larger less the smaller is the
    // distance, exact in 32 bits.
    const u32 mult_now = tk->tkr_mono.mult, mult_cs = cs->mult;
    const u32 off_by = mult_now > mult_cs ? mult_now - mult_cs : mult_cs - mult_now;
    // Only warns, and only once; the multiplier is left as computed.
    if (cs->maxadj && off_by > cs->maxadj) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name, (long)tk->tkr_mono.mult,
                    (long)((u64)cs->mult + cs->maxadj));
        }
    }
    // Taking off the pending cycles' share can push the nanoseconds below 0 just after a second
    // was folded. A second is borrowed to keep the field positive, and the mark tells
    // fold_seconds_slow that its NTP work is already done.
    if ((s64)tk->tkr_mono.xtime_nsec < 0) {
        tk->tkr_mono.xtime_nsec += (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
        tk->xtime_sec--;
        tk->skip_second_overflow = 1;
        changed |= TK_ACC_SECOND;
    }
    return changed;
}

void timekeeping_accumulate(int mode)
{
    timekeeper_state *tk = &timekeeper_work;
    unsigned clock_set = 0;
    unsigned long flags = arch_local_irq_save();
    // The clock is halted or about to be, and the time asleep is resume's to add, so nothing is
    // accumulated.
    if (timekeeping_is_suspended) {
        arch_local_irq_restore(flags);
        return;
    }
    u64 offset = (tk_clock_read(&tk->tkr_mono) - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
    // Less than one interval has passed, so an ordinary tick has nothing to do. Other modes go on,
    // so that steering and the publish still run.
    if (mode == TK_ACCUMULATE_TICK && offset < timekeeper_live.cycle_interval) {
        arch_local_irq_restore(flags);
        return;
    }
    // Less than two intervals, the usual tick, takes one step of one
    // interval: a larger first step would only be tried and halved. Its
    // shifts are by a constant 0 (a shift by a count is a dozen
    // instructions here).
    const u64 nsecps = tk_shl32((u32)NSEC_PER_SEC, tk->tkr_mono.shift);
    if (offset < tk->cycle_interval << 1) {
        offset = accumulate_chunk(tk, offset, 0, nsecps, &clock_set);
    } else {
        // Starts near the largest power of two that fits and halves. For 1000 cycles and an
        // interval of 100 the shift is 10 - 7 = 3: a step of 800, then 400 does not fit, then 200
        // ends it.
        int shift = time_bitlen64(offset) - time_bitlen64(tk->cycle_interval);
        if (shift < 0)
            shift = 0;
        // Keeps the shifted tick length below 2^63, as accumulate_chunk adds it to the signed
        // error.
        int maxshift = 63 - time_bitlen64(ntp_current_tick_length());
        if (shift > maxshift)
            shift = maxshift;
        while (offset >= tk->cycle_interval) {
            offset = accumulate_chunk(tk, offset, shift, nsecps, &clock_set);
            if (offset < tk->cycle_interval << shift)
                shift--;
        }
    }
    // Follows the accumulation because it needs the new error and the cycles left over.
    clock_set |= steer_mult(tk, offset);
    // Slowing the clock adds to the stored nanoseconds, which can complete one more second.
    clock_set |= fold_seconds(tk, nsecps);

    // The arithmetic is done; from here to the end of the section readers retry, so only the
    // publish and the copy belong inside.
    write_seqcount_begin(&timekeeper_seq);
    const unsigned upd = clock_set & TK_UPD_CLOCK_SET;
    if (likely(!upd)) {
        timekeeper_publish_inline(tk, 0, &timekeeper_live);
        copy_timekeeper_tick(&timekeeper_live, tk);
        if (unlikely(clock_set & TK_ACC_SECOND))
            copy_timekeeper_second(&timekeeper_live, tk);
        if (clock_set & TK_ACC_STEER)
            copy_timekeeper_steer(&timekeeper_live, tk);
    } else {
        // A leap second moved the offsets, which the short copies leave out, so the fast copies
        // are rewritten in full and the whole record goes to the live one.
        timekeeper_publish(tk, upd);
        copy_timekeeper(&timekeeper_live, tk);
    }
    write_seqcount_end(&timekeeper_seq);
    arch_local_irq_restore(flags);

    if (upd)
        hrtimer_clock_was_set_later();
}

void timekeeping_tick_update() { timekeeping_accumulate(TK_ACCUMULATE_TICK); }

void jiffies_advance(u32 ticks)
{
    jiffies_64 += ticks;
    load_average_update();
}

namespace {
// The clock read of ktime_now_with_offsets: any_clock reads through the
// record; otherwise a bound clock other than the time base hands the
// whole read to the out-of-line copy, so that the common one keeps no
// frame for the call.
ktime_t now_with_offsets_any_clock(u32 *cws_seq, hr_clock_base *bases);

// The hard base and its soft twin take each offset together.
__always_inline void set_base_offsets(hr_clock_base *bases, unsigned i, ktime_t offset)
{
    bases[i].offset = offset;
    bases[i + HRTIMER_BASE_SOFT].offset = offset;
}

__always_inline ktime_t now_with_offsets([[maybe_unused]] bool any_clock, u32 *cws_seq, hr_clock_base *bases)
{
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    ktime_t base;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        u64 nsecs;
#if defined(__powerpc__) && !defined(MORVU_HOST)
        if (!any_clock) {
            if (unlikely(!tkr_on_timebase(&tk->tkr_mono)))
                return now_with_offsets_any_clock(cws_seq, bases);
            nsecs = tkr_timebase_ns(&tk->tkr_mono);
        } else
#endif
            nsecs = tkr_cycles_to_ns(&tk->tkr_mono, tk_clock_read(&tk->tkr_mono));
        // The time includes the cycles since the last tick, so it can pass a leap second before
        // the tick has folded it.
        base = tk->tkr_mono.base + (s64)nsecs;
        if (*cws_seq != tk->clock_was_set_seq) {
            *cws_seq = tk->clock_was_set_seq;
            set_base_offsets(bases, HRTIMER_BASE_REALTIME, tk->offs_real);
            set_base_offsets(bases, HRTIMER_BASE_BOOTTIME, tk->offs_boot);
            set_base_offsets(bases, HRTIMER_BASE_TAI, tk->offs_tai);
        }
        // The leap is due but not yet applied to the record. The real-time bases already take the
        // offset one second lower, so their timers expire on the right side of it. With no leap
        // pending, KTIME_MAX keeps this false.
        if (base >= tk->next_leap_ktime)
            set_base_offsets(bases, HRTIMER_BASE_REALTIME, tk->offs_real - NSEC_PER_SEC);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return base;
}

noinline ktime_t now_with_offsets_any_clock(u32 *cws_seq, hr_clock_base *bases)
{
    return now_with_offsets(true, cws_seq, bases);
}
} // namespace

ktime_t ktime_now_with_offsets(u32 *cws_seq, hr_clock_base *bases)
{
#if defined(__powerpc__) && !defined(MORVU_HOST)
    // The usual read finds the offsets current and no leap second passed:
    // the time base's read alone, with no offset copy to keep registers
    // for. Anything else (a torn read's too, which the retry would catch)
    // takes the full read, through the clock's read, which gives the same
    // value.
    const timekeeper_state *tk = &timekeeper_live;
    unsigned seq;
    ktime_t base;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        if (unlikely(!tkr_on_timebase(&tk->tkr_mono)))
            return now_with_offsets_any_clock(cws_seq, bases);
        base = tk->tkr_mono.base + (s64)tkr_timebase_ns(&tk->tkr_mono);
        if (unlikely(*cws_seq != tk->clock_was_set_seq || base >= tk->next_leap_ktime))
            return now_with_offsets_any_clock(cws_seq, bases);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return base;
#else
    return now_with_offsets_any_clock(cws_seq, bases);
#endif
}

int pvclock_gtod_register_notifier(notifier_entry *nb)
{
    // Keeps this CPU's tick from walking the chain while it changes.
    irq_save_guard g;
    int ret = raw_notifier_chain_register(&timekeeper_update_chain, nb);
    // Calls the whole chain at once, so the new listener has the current time without waiting for
    // the next publish; listeners registered earlier are called again too.
    raw_notifier_call_chain(&timekeeper_update_chain, 1, &timekeeper_live);
    return ret;
}

int pvclock_gtod_unregister_notifier(notifier_entry *nb)
{
    irq_save_guard g;
    return raw_notifier_chain_unregister(&timekeeper_update_chain, nb);
}

// Suspend and resume.

void sleep_histogram_add(const timespec64 *t)
{
    // The bit length of the seconds is the slot: a sleep of 5 seconds has 3 bits and goes to slot
    // 3.
    int bin = time_bitlen64((u32)t->tv_sec);
    sleep_histogram[min(bin, 31)]++;
}

int sleep_time_show(seq_file *m, void *)
{
    seq_puts(m, "      time (secs)        count\n");
    seq_puts(m, "------------------------------\n");
    for (unsigned bin = 0; bin < 32; bin++) {
        if (!sleep_histogram[bin])
            continue;
        // Slot 3 prints as 4 - 8, the upper bound excluded. Slot 0 has its own lower bound, since
        // a shift by -1 is undefined.
        seq_printf(m, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0u, (u32)(1ULL << bin), sleep_histogram[bin]);
    }
    return 0;
}

static void inject_sleeptime(timekeeper_state *tk, const timespec64 *delta)
{
    // Refuses a negative sleep, a nanosecond part outside one second and seconds that would
    // overflow ktime; the record is then left unchanged.
    if (delta->tv_sec < 0 || delta->tv_sec > KTIME_SEC_MAX - 1 || (u32)delta->tv_nsec >= (u32)NSEC_PER_SEC) {
        log_printf_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    tk->xtime_sec += (u64)delta->tv_sec;
    tk->tkr_mono.xtime_nsec += (u64)delta->tv_nsec << tk->tkr_mono.shift;
    tk_normalise(tk);
    // Wall time moved on by the sleep and this offset moves back by as much, so monotonic time
    // does not count the sleep. The boot offset grows instead, which makes the boot clock count
    // it.
    timekeeper_move_mono_offset(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
    tk->offs_boot = ktime_add_safe(tk->offs_boot, timespec64_to_ktime(*delta));
    tk->monotonic_to_boot = ns_to_timespec64(tk->offs_boot);
    sleep_histogram_add(delta);
}

int timekeeping_suspend_hook()
{
    timekeeper_state *tk = &timekeeper_live;
    ppc_read_persistent_clock(&suspend_wall_time);
    // A reading of zero means there is no persistent clock. The flag is only set here, not
    // cleared.
    if (suspend_wall_time.tv_sec || suspend_wall_time.tv_nsec)
        persistent_clock_present = true;
    {
        tk_write_section ws;
        timekeeper_catch_up(tk);
        // From here the tick's accumulation returns early, and the halted clock answers with the
        // frozen count.
        timekeeping_is_suspended = true;
        suspend_clock_mark_start(tk->tkr_mono.clock, tk->tkr_mono.cycle_last);
        if (persistent_clock_present) {
            timespec64 delta = timespec64_sub(tk_xtime(tk), suspend_wall_time);
            timespec64 dd = timespec64_sub(delta, suspend_drift_base);
            // A gap that moved by less than two seconds is taken as the persistent clock's coarse
            // steps. If it grew from 0.4 s to 0.9 s, the suspend reading moves 0.5 s later, so
            // such errors do not add up over many sleeps. A larger move means one of the clocks
            // was set, and the new gap becomes the base.
            if (dd.tv_sec >= 2 || dd.tv_sec <= -2)
                suspend_drift_base = delta;
            else
                suspend_wall_time = timespec64_add(suspend_wall_time, dd);
        }
        timekeeper_publish(tk, TK_UPD_MIRROR);

        // The fast readers see the time frozen at suspend.
        suspend_scratch = tk->tkr_mono;
        // Read from the bound clock while it still runs. The copies keep the bound clock's
        // multiplier, so they show the time of this moment.
        suspend_cycles = tk_clock_read(&tk->tkr_mono);
        tkr_set_clock(&suspend_scratch, &halted_clock);
        suspend_scratch.base_real = tk->tkr_mono.base + tk->offs_real;
        // The full copy is needed, because the clock pointer changes and a tick's copy would leave
        // it out.
        update_fast_copies(&suspend_scratch, &fast_mono_copies);
        clock_source *keep = suspend_scratch.clock;
        suspend_scratch = tk->tkr_raw;
        tkr_set_clock(&suspend_scratch, keep);
        update_fast_copies(&suspend_scratch, &fast_raw_copies);
    }
    // The fast readers no longer touch the hardware clock at this point, so clock sources and
    // event devices can be stopped.
    tick_suspend_dev();
    clocksource_suspend_all();
    clockevents_suspend_all();
    return 0;
}

void timekeeping_resume_hook()
{
    timekeeper_state *tk = &timekeeper_live;
    timespec64 ts_new;
    ppc_read_persistent_clock(&ts_new);
    // The devices come back before the write section, which reads the bound clock.
    clockevents_resume_all();
    clocksource_resume_all();
    {
        tk_write_section ws;
        u64 now = tk->tkr_mono.clock->read(tk->tkr_mono.clock);
        u64 slept = suspend_clock_elapsed_ns(tk->tkr_mono.clock, now);
        // The suspend clock's measure comes first. Failing that, the persistent clock's advance is
        // used, and only if it moved forward; otherwise no sleep is added.
        if (slept) {
            timespec64 delta = ns_to_timespec64((s64)slept);
            inject_sleeptime(tk, &delta);
        } else if (timespec64_compare(&ts_new, &suspend_wall_time) > 0) {
            timespec64 delta = timespec64_sub(ts_new, suspend_wall_time);
            inject_sleeptime(tk, &delta);
        }
        // The count starts from the present value, so whatever the counter did during sleep is not
        // charged a second time on top of the injected time.
        tk->tkr_mono.cycle_last = now;
        tk->tkr_raw.cycle_last = now;
        // The error belongs to the time before sleep; steering on it now would correct for an
        // interval that was not accumulated.
        tk->ntp_error = 0;
        timekeeping_is_suspended = false;
        // Done after the flag is cleared. The full copy puts the real clock back into the fast
        // copies, and the clock-set flag makes the timers load the new boot offset.
        timekeeper_publish(tk, TK_UPD_MIRROR | TK_UPD_CLOCK_SET);
    }
    tick_resume_dev();
    hrtimers_resume_all();
}

static int timekeeping_suspend_op() { return timekeeping_suspend_hook(); }
static void timekeeping_resume_op() { timekeeping_resume_hook(); }

static constinit syscore_ops timekeeping_syscore_ops = {
    .node = {nullptr, nullptr},
    .suspend = timekeeping_suspend_op,
    .resume = timekeeping_resume_op,
    .shutdown = nullptr,
};

static int timekeeping_syscore_register()
{
    register_syscore_ops(&timekeeping_syscore_ops);
    return 0;
}
device_startup_call(timekeeping_syscore_register);

// Start-up, before any clock source is registered.
void timekeeping_boot_init()
{
    timekeeper_state *tk = &timekeeper_live;
    timespec64 wall, boot_offset;
    *tk = timekeeper_state{};
    ppc_read_persistent_clock(&wall);
    boot_offset = ns_to_timespec64((s64)sched_clock());

    // Clamps the seconds before multiplying, which would otherwise overflow for a far-off date.
    s64 wall_ns = wall.tv_sec >= KTIME_SEC_MAX ? KTIME_MAX : wall.tv_sec * NSEC_PER_SEC + wall.tv_nsec;
    if (timespec64_valid_settod(&wall) && wall_ns > 0) {
        persistent_clock_present = true;
    } else if (wall_ns) {
        // A reading of exactly 0 only means there is no clock and stays silent; one that is
        // negative or out of range is reported and replaced by 0.
        pr_warn("Persistent clock returned invalid value");
        wall = {0, 0};
    }
    // A wall time shorter than the time already run would make wall_to_monotonic positive, which
    // the setters refuse, so the run time is dropped.
    if (timespec64_compare(&wall, &boot_offset) < 0)
        boot_offset = {0, 0};
    // Starts the monotonic clock at the time already run: a wall time of 1000 s after 3 s of
    // running gives -997, and 1000 - 997 = 3.
    timespec64 wall_to_mono = timespec64_sub(boot_offset, wall);

    tk_write_section ws;
    ntp_boot_init();
    clock_source *clock = clocksource_fallback();
    if (clock->enable)
        clock->enable(clock);
    // Must precede tk_set_xtime, which shifts the nanoseconds by the clock's shift.
    timekeeper_bind_clock(tk, clock);
    tk_set_xtime(tk, &wall);
    tk->raw_sec = 0;
    // The cleared record has both offsets at 0, so the consistency check inside passes on this
    // first call.
    timekeeper_move_mono_offset(tk, wall_to_mono);
    // Fills the fast copies and the working copy for the first time; until then the tick would
    // work on a record with no clock.
    timekeeper_publish(tk, TK_UPD_MIRROR | TK_UPD_CLOCK_SET);
}
