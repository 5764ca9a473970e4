// In-kernel cases of the time code: the tick against the time base, the
// decrementer, timers of both kinds, setting the clock, the clocksource0
// and clockevent0 files, the MPIC global timers, and the figures of the
// tick's hot paths.
#include <morvu/ktest.h>
#include <morvu/timekeeping.h>
#include <morvu/clocksource.h>
#include <morvu/clockevents.h>
#include <morvu/hrtimer.h>
#include <morvu/timer.h>
#include <morvu/tick.h>
#include <morvu/jiffies.h>
#include <morvu/delay.h>
#include <morvu/irq_work.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <morvu/irqflags.h>
#include <morvu/timer_list.h>
#include <morvu/proc_fs.h>
#include "ktest_proc.h"
#include "../../kernel/time/timer_internal.h"
#include "../../kernel/time/time_internal.h"
#include "../../kernel/time/timekeeping_internal.h"
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/sched.h>
#include <asm/ptrace.h>
#include <asm/mpic_timer.h>
#include "ktest_scratch.h"

u64 ppc_read_timebase();
u64 tb_to_ns(u64 ticks);
extern "C" void timer_interrupt(pt_regs *regs);
void timekeeping_accumulate(int mode);


namespace {
constexpr u32 JIFFIES_AT_BOOT = 4294937296u;
constexpr u64 TB_PER_MS = 400000;

void spin_tb(u64 ticks)
{
    u64 end = ppc_read_timebase() + ticks;
    while (ppc_read_timebase() < end)
        ;
}

// The jiffies count and the clock time of the tick that set it, read
// together.
struct tick_point {
    u32 j;
    ktime_t at;
};

tick_point tick_now()
{
    tick_point p;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&jiffies_update_seq);
        p.j = (u32)jiffies;
        p.at = jiffies_last_update;
    } while (read_seqcount_retry(&jiffies_update_seq, seq));
    return p;
}

// The next tick that advances jiffies; the last one seen when none came in
// five seconds of the time base.
tick_point next_tick()
{
    const tick_point was = tick_now();
    const u64 give_up = ppc_read_timebase() + 5000 * TB_PER_MS;
    tick_point p = was;
    while (p.at == was.at && ppc_read_timebase() < give_up)
        p = tick_now();
    return p;
}
} // namespace

KTEST(time, tick_follows_the_time_base)
{
    KT_EXPECT(!irqs_disabled());
    KT_EXPECT(tick_in_oneshot_mode());
    // The tick is compared with the clock as the tick read it: a host that
    // holds the emulator back delays the tick's interrupt while the time
    // base runs on, so jiffies against a later reading of the clock, or
    // counted over a span of it, depend on the host.
    const tick_point boot = tick_now();
    s64 ticks = (u32)(boot.j - JIFFIES_AT_BOOT);
    s64 by_clock = boot.at / TICK_NSEC;
    KT_EXPECT(ticks - by_clock <= 2 && by_clock - ticks <= 2);
    // Over 100 ms of the time base, from a tick to the first tick after
    // it: jiffies advance by the 10 ms periods of the clock, and the last
    // tick's period holds the end of the span.
    const tick_point a = next_tick();
    const ktime_t from = ktime_get();
    spin_tb(100 * TB_PER_MS);
    const ktime_t to = ktime_get();
    const tick_point b = next_tick();
    const ktime_t seen = ktime_get();
    KT_EXPECT_EQ(a.at % TICK_NSEC, 0);
    KT_EXPECT_EQ(b.at % TICK_NSEC, 0);
    KT_EXPECT_EQ((s64)(b.j - a.j), (b.at - a.at) / TICK_NSEC);
    KT_EXPECT(a.at <= from && b.at > to - TICK_NSEC && b.at <= seen);
    KT_EXPECT(b.j - a.j >= 9);
    // Each reading of the clock sits between two of the time base with
    // interrupts off, so that no tick falls inside; of several, the
    // narrowest bracket is kept (the emulator's time base runs on while
    // it translates), and the midpoints compare.
    auto sample = [](u64 *tb_mid, ktime_t *k) {
        u64 best = ~0ULL;
        for (int i = 0; i < 8; i++) {
            irq_save_guard g;
            u64 a = ppc_read_timebase();
            ktime_t t = ktime_get();
            u64 b = ppc_read_timebase();
            if (b - a < best) {
                best = b - a;
                *k = t;
                *tb_mid = (a + b) / 2;
            }
        }
    };
    u64 tb0 = 0, tb1 = 0;
    ktime_t k0 = 0, k1 = 0;
    sample(&tb0, &k0);
    spin_tb(50 * TB_PER_MS);
    sample(&tb1, &k1);
    s64 dk = k1 - k0;
    s64 dt = (s64)tb_to_ns(tb1 - tb0);
    KT_EXPECT(dk - dt < 1000 && dt - dk < 1000);
}

// The load averages' sample falls due at the tick whose new count reaches
// it: that tick takes it, not the one after.
KTEST(time, the_tick_that_reaches_the_load_sample_takes_it)
{
    unsigned long saved, due, after;
    u32 j, now;
    {
        irq_save_guard g;
        saved = load_sample_time;
        j = (u32)jiffies;
        due = (unsigned long)j + 1 - 10;
        load_sample_time = due;
    }
    const u64 give_up = ppc_read_timebase() + 5000 * TB_PER_MS;
    while ((u32)jiffies == j && ppc_read_timebase() < give_up)
        ;
    {
        irq_save_guard g;
        now = (u32)jiffies;
        after = load_sample_time;
        load_sample_time = saved;
    }
    KT_EXPECT(now != j);
    // A tick that came a count late (a host that held the emulator back)
    // takes the sample either way.
    if (now == j + 1)
        KT_EXPECT(after != due);
}

KTEST(time, one_shot_high_resolution_after_the_fs_level)
{
    KT_EXPECT(tick_in_oneshot_mode());
    KT_EXPECT_EQ(hrtimer_resolution, 1u);
    KT_SCRATCH(char, buf, [8192]);
    KT_EXPECT(ktest::proc_test_read("timer_list", buf, sizeof(buf)) > 0);
    const char *want[] = {"  .resolution: 1 nsecs\n", "Clock Event Device: decrementer\n",
                          " max_delta_ns:   5368709119\n", " min_delta_ns:   1000\n",
                          " mult:           1717986918\n", " shift:          32\n"};
    for (const char *w : want) {
        if (!strstr(buf, w))
            ktest_fail_str(kt, __FILE__, __LINE__, "timer_list holds", w, "");
    }
}

KTEST(time, decrementer_limits_delays_and_irq_work)
{
    // An event past the largest count is an other-timer interrupt that
    // programs at most the largest count.
    // Softirqs wait, so that nothing reprograms the decrementer before it
    // is read.
    unsigned long flags = arch_local_irq_save();
    local_bh_disable();
    tick_dev_slot_rec *td = tick_slot_get();
    unsigned int others = irq_stat.timer_irqs_others;
    KT_EXPECT_EQ(td->evtdev->set_next_event(0xffffffffu, td->evtdev), 0);
    pt_regs regs = {};
    const unsigned int count = preempt_count();
    pt_regs *const outer_regs = get_irq_regs();
    timer_interrupt(&regs);
    // The hard-interrupt count and the registers' record come back as
    // they were.
    KT_EXPECT_EQ(preempt_count(), count);
    KT_EXPECT(get_irq_regs() == outer_regs);
    // The emulator stops a decrementer written with its top bit set, so
    // the count left behind is not read here.
    KT_EXPECT_EQ(irq_stat.timer_irqs_others, others + 1);
    // Irq work pending at the interrupt runs inside it, and the counts and
    // the record come back all the same.
    static volatile int direct_ran;
    static irq_work direct = IRQ_WORK_INIT([](irq_work *) { direct_ran = in_hardirq() ? 1 : -1; });
    direct_ran = 0;
    KT_EXPECT(irq_work_queue(&direct));
    timer_interrupt(&regs);
    KT_EXPECT_EQ(direct_ran, 1);
    KT_EXPECT_EQ(preempt_count(), count);
    KT_EXPECT(get_irq_regs() == outer_regs);
    // Back to the next real event.
    (void)tick_program(hrtimer_bases.expires_next, true);

    // The shortest of several calls: the emulator's time base runs on
    // while it translates.
    u64 t_zero = ~0ULL;
    for (int i = 0; i < 8; i++) {
        u64 a = ppc_read_timebase();
        udelay(0);
        t_zero = min(t_zero, ppc_read_timebase() - a);
    }
    u64 t0 = ppc_read_timebase();
    udelay(1000);
    u64 t_ms = ppc_read_timebase() - t0;
    arch_local_irq_restore(flags);
    local_bh_enable();
    KT_EXPECT(t_zero < 4000); // well under the 10 us of udelay(10)
    KT_EXPECT(t_ms >= 400000);

    static volatile int ran, ran_in_hardirq;
    static irq_work w = IRQ_WORK_INIT([](irq_work *) {
        ran = 1;
        ran_in_hardirq = in_hardirq();
    });
    ran = 0;
    KT_EXPECT(irq_work_queue(&w));
    // The self-interrupt is taken as soon as the emulator delivers it,
    // which a loaded host can delay.
    u64 start = ppc_read_timebase();
    while (!ran && ppc_read_timebase() - start < 20 * TB_PER_MS)
        barrier();
    KT_EXPECT(ran);
    KT_EXPECT(ran_in_hardirq);
}

namespace {
struct wheel_case {
    wheel_timer t;
    u32 armed_at, expires, fired_at, fired_clk, gran;
    int fires;
};

void wheel_fired(wheel_timer *t)
{
    auto *w = container_of(t, wheel_case, t);
    w->fired_at = jiffies;
    // The jiffy the wheel is running (its clock is one ahead while timers
    // run): jiffies jump past it when the tick catches up on ticks a
    // loaded host held back.
    w->fired_clk = timer_wheel.clk - 1;
    w->fires++;
}

u32 gran_of(u32 d)
{
    u32 g = 1;
    for (u32 start = 63; d >= start; start <<= 3)
        g <<= 3;
    return g;
}
} // namespace

// Opt-in (ktest_manual=time_long): waits 6.6 s of the time base.
KTEST_MANUAL(time_long, wheel_timers_fire_never_early)
{
    static const u32 ahead[] = {1, 2, 17, 62, 63, 64, 100, 503, 504, 600};
    static wheel_case c[ARRAY_SIZE(ahead)];
    static wheel_case deleted;
    u32 j;
    {
        irq_save_guard g;
        j = jiffies;
        for (unsigned i = 0; i < ARRAY_SIZE(ahead); i++) {
            c[i] = {};
            timer_setup(&c[i].t, wheel_fired, 0);
            c[i].armed_at = j;
            c[i].expires = j + ahead[i];
            mod_timer(&c[i].t, c[i].expires);
        }
        // Levels count from the wheel's clock, not from jiffies: once the
        // softirq has run the current jiffy the clock is one ahead.
        const u32 clk = timer_wheel.clk;
        for (unsigned i = 0; i < ARRAY_SIZE(ahead); i++)
            c[i].gran = gran_of(c[i].expires - clk);
        deleted = {};
        timer_setup(&deleted.t, wheel_fired, 0);
        mod_timer(&deleted.t, j + 5);
    }
    KT_EXPECT_EQ(del_timer(&deleted.t), 1);
    // The timers run in the timer softirq, which a loaded host hands to
    // ksoftirqd: the wait must let it run.
    while ((s32)(jiffies - (j + 600 + 64 + 2)) < 0) {
        spin_tb(TB_PER_MS);
        cond_resched();
    }
    for (unsigned i = 0; i < ARRAY_SIZE(ahead); i++) {
        KT_EXPECT_EQ(c[i].fires, 1);
        KT_EXPECT((s32)(c[i].fired_at - c[i].expires) >= 0);
        KT_EXPECT((s32)(c[i].fired_clk - c[i].expires) >= 0);
        KT_EXPECT(c[i].fired_clk - c[i].expires <= c[i].gran + 1);
    }
    // 62 and 63 ahead lie either side of the first level's start: each
    // fires at the first clock past its expiry its level can tell apart.
    for (unsigned i = 3; i <= 4; i++)
        KT_EXPECT_EQ(c[i].fired_clk, (c[i].expires + c[i].gran) & ~(c[i].gran - 1));
    KT_EXPECT_EQ(deleted.fires, 0);
}

namespace {
struct hr_case {
    hr_timer t;
    ktime_t fired_at, fired_mono;
    int fires;
};

hrtimer_restart hr_fired(hr_timer *t)
{
    auto *h = container_of(t, hr_case, t);
    h->fired_at = t->base->get_time();
    h->fired_mono = ktime_get();
    h->fires++;
    return HRTIMER_NORESTART;
}

// Waits until the condition holds or the time base has moved by limit;
// a loaded host may deliver an interrupt well after its time. The wait
// yields: soft timers handed to ksoftirqd run only when it gets the CPU.
template <typename F>
bool wait_tb(F done, u64 limit)
{
    u64 start = ppc_read_timebase();
    while (!done()) {
        if (ppc_read_timebase() - start > limit) {
            // A host stall can move the time base past the limit before
            // the pending interrupt is taken: give it one more moment.
            for (u64 end = ppc_read_timebase() + TB_PER_MS; ppc_read_timebase() < end;)
                cond_resched();
            return done();
        }
        cond_resched();
    }
    return true;
}
} // namespace

KTEST(time, one_ms_hrtimers_hard_and_soft_and_clock_setting)
{
    static hr_case hard, soft;
    hrtimer_init(&hard.t, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    hard.t.function = hr_fired;
    hrtimer_init(&soft.t, CLOCK_MONOTONIC, HRM_REL | HRM_SOFT);
    soft.t.function = hr_fired;
    for (int i = 0; i < 5; i++) {
        hard.fires = soft.fires = 0;
        ktime_t start = ktime_get();
        hrtimer_start(&hard.t, 1000000, HRM_REL | HRM_HARD);
        hrtimer_start(&soft.t, 1000000, HRM_REL | HRM_SOFT);
        KT_EXPECT(wait_tb([] { return hard.fires && soft.fires; }, 500 * TB_PER_MS));
        spin_tb(2 * TB_PER_MS); // and only once
        KT_EXPECT_EQ(hard.fires, 1);
        KT_EXPECT_EQ(soft.fires, 1);
        KT_EXPECT(hard.fired_at >= start + 1000000);
        KT_EXPECT(soft.fired_at >= start + 1000000);
    }

    // The wall clock is put back at the end where it would have been: the
    // cases after this one read it (the soft clock takes it back).
    const ktime_t real_before = ktime_get_real(), mono_before = ktime_get();
    timespec64 ts = {0, 0};
    KT_EXPECT_EQ(do_settimeofday64(&ts), -22);
    ts = {8277292036LL, 0};
    KT_EXPECT_EQ(do_settimeofday64(&ts), -22);
    ts = {1700000000, 0};
    KT_EXPECT_EQ(do_settimeofday64(&ts), 0);
    KT_EXPECT(ktime_get_real_seconds() >= 1700000000 && ktime_get_real_seconds() <= 1700000001);

    // Both 400 ms ahead; the wall clock then jumps 300 ms: the absolute
    // timer comes due about 100 ms later, the relative one keeps its time.
    // The jump is taken from the wall clock read just before it, so a
    // stalled host shortens nothing but the margin.
    static hr_case abs_t, rel_t;
    hrtimer_init(&abs_t.t, CLOCK_REALTIME, HRM_ABS);
    abs_t.t.function = hr_fired;
    hrtimer_init(&rel_t.t, CLOCK_REALTIME, HRM_REL);
    rel_t.t.function = hr_fired;
    abs_t.fires = rel_t.fires = 0;
    ts = {1700000000, 0};
    KT_EXPECT_EQ(do_settimeofday64(&ts), 0);
    ktime_t abs_expires = ktime_get_real() + 400 * 1000000LL;
    hrtimer_start(&abs_t.t, abs_expires, HRM_ABS);
    hrtimer_start(&rel_t.t, 400 * 1000000LL, HRM_REL);
    ktime_t rel_expires = hrtimer_get_expires(&rel_t.t);
    ktime_t set_real = ktime_get_real() + 300 * 1000000LL;
    ts = {set_real / 1000000000LL, (s32)(set_real % 1000000000LL)};
    ktime_t set_from = ktime_get();
    KT_EXPECT_EQ(do_settimeofday64(&ts), 0);
    ktime_t set_to = ktime_get();
    KT_EXPECT_EQ(hrtimer_get_expires(&rel_t.t), rel_expires);
    KT_EXPECT_EQ(rel_t.t.base->clockid, CLOCK_MONOTONIC);
    // The absolute one is now due on the monotonic clock where the new
    // wall time reaches it.
    ktime_t due = hrtimer_get_expires(&abs_t.t) - abs_t.t.base->offset;
    KT_EXPECT(due >= abs_expires - set_real + set_from && due <= abs_expires - set_real + set_to);
    KT_EXPECT(due < rel_expires - 150 * 1000000LL);
    KT_EXPECT(wait_tb([] { return abs_t.fires && rel_t.fires; }, 2000 * TB_PER_MS));
    KT_EXPECT_EQ(abs_t.fires, 1);
    KT_EXPECT_EQ(rel_t.fires, 1);
    KT_EXPECT(abs_t.fired_at >= abs_expires);
    KT_EXPECT(abs_t.fired_mono >= due);
    KT_EXPECT(rel_t.fired_mono >= rel_expires);

    const ktime_t back = real_before + (ktime_get() - mono_before);
    ts = {back / 1000000000LL, (s32)(back % 1000000000LL)};
    KT_EXPECT_EQ(do_settimeofday64(&ts), 0);

    // The expiry's clock read: a stale copy of the clock-set count takes
    // the timekeeper's offsets (each soft base its hard twin's), a current
    // one leaves them, and a leap second passed puts the real one a second
    // back. Masked, so that nothing else reads the leap time poked here.
    {
        static hr_clock_base bases[HRTIMER_MAX_CLOCK_BASES];
        const ktime_t mark = 12345;
        irq_save_guard g;
        const timekeeper_state *tk = &timekeeper_live;
        auto check_read = [&](u32 *seq) {
            ktime_t before = ktime_get();
            ktime_t now = ktime_now_with_offsets(seq, bases);
            KT_EXPECT(now >= before && now <= ktime_get());
        };
        for (auto &b : bases)
            b.offset = mark;
        u32 seq = tk->clock_was_set_seq - 1;
        check_read(&seq);
        KT_EXPECT_EQ(seq, tk->clock_was_set_seq);
        const ktime_t want[4] = {mark, tk->offs_real, tk->offs_boot, tk->offs_tai};
        for (unsigned i = 0; i < 4; i++) {
            KT_EXPECT_EQ(bases[i].offset, want[i]);
            KT_EXPECT_EQ(bases[i + HRTIMER_BASE_SOFT].offset, want[i]);
        }
        for (auto &b : bases)
            b.offset = mark;
        check_read(&seq);
        for (auto &b : bases)
            KT_EXPECT_EQ(b.offset, mark);
        const ktime_t leap = timekeeper_live.next_leap_ktime;
        timekeeper_live.next_leap_ktime = ktime_get() - 1;
        check_read(&seq);
        timekeeper_live.next_leap_ktime = leap;
        for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
            KT_EXPECT_EQ(bases[i].offset,
                         i % HRTIMER_BASE_SOFT == HRTIMER_BASE_REALTIME ? tk->offs_real - NSEC_PER_SEC : mark);
    }
}

KTEST(time, clocksource_and_clockevent_files)
{
    KT_SCRATCH(char, buf, [4096]);
    KT_EXPECT_EQ(current_clocksource_show(buf), 9);
    KT_EXPECT_STREQ(buf, "timebase\n");
    u64 seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(current_clocksource_store("jiffies\n", 8), 8);
    KT_EXPECT_EQ(ktest_log_count(seq, "clocksource: Override clocksource jiffies is not currently HRT compatible - deferring"), 1);
    current_clocksource_show(buf);
    KT_EXPECT_STREQ(buf, "timebase\n");
    KT_EXPECT_EQ(current_clocksource_store("abcdefghijklmnopqrstuvwxyz012345", 32), -22);
    KT_EXPECT_EQ(current_clocksource_store("", 0), -22);
    KT_EXPECT_EQ(unbind_clocksource_store("timebase", 8), -16);
    KT_EXPECT_EQ(unbind_device_store("decrementer", 11), -16);
    KT_EXPECT_EQ(available_clocksource_show(buf), 10);
    KT_EXPECT_STREQ(buf, "timebase \n");
    clock_event_dev *dec = tick_slot_get()->evtdev;
    clock_event_state st = dec->state;
    {
        irq_save_guard g;
        clockevents_set_state(dec, CE_STATE_PERIODIC);
    }
    KT_EXPECT_EQ(dec->state, st);
}

// The in-line readers' mark of the time base follows every bind, in the
// live record and both fast copies: bound to another clock on the same
// counter, ktime_get takes the general read and the in-line one declines;
// bound back, the in-line read returns, and the readings of both ways
// keep their order across the two binds.
KTEST(time, the_time_base_mark_follows_the_bound_clock)
{
    static clock_source other;
    other = timebase_clocksource;
    other.name = "tbcopy";
    other.list = {&other.list, &other.list};
    auto marks = [](bool want) {
        const clock_read_base *b[] = {&timekeeper_live.tkr_mono, &timekeeper_live.tkr_raw,
                                      &fast_mono_copies.base[0], &fast_mono_copies.base[1],
                                      &fast_raw_copies.base[0], &fast_raw_copies.base[1]};
        unsigned right = 0;
        for (const clock_read_base *r : b)
            right += r->on_timebase == want;
        return right;
    };
    KT_EXPECT_EQ(marks(true), 6u);
    ktime_t now = 0;
    const ktime_t a = ktime_get();
    KT_EXPECT_EQ(timekeeping_switch_clock(&other), 0);
    KT_EXPECT_EQ(marks(false), 6u);
    KT_EXPECT(!ktime_get_usual(&now));
    KT_EXPECT_EQ(now, 0);
    const ktime_t b = ktime_get();
    const u64 fast_b = ktime_get_mono_fast_ns();
    KT_EXPECT_EQ(timekeeping_switch_clock(&timebase_clocksource), 0);
    KT_EXPECT_EQ(marks(true), 6u);
    KT_EXPECT(ktime_get_usual(&now));
    const ktime_t c = ktime_get();
    KT_EXPECT(a <= b);
    KT_EXPECT(b <= (ktime_t)fast_b);
    KT_EXPECT((ktime_t)fast_b <= now);
    KT_EXPECT(now <= c);
    KT_EXPECT(c - a < 10 * NSEC_PER_MSEC);
}

// Opt-in (ktest_manual=time_long): waits a second for the timer.
KTEST_MANUAL(time_long, mpic_global_timers)
{
    static volatile int fired;
    auto handler = [](int, void *) -> irqreturn_t {
        fired = fired + 1;
        return IRQ_RET_HANDLED;
    };
    mpic_gtimer *t0 = mpic_request_timer(handler, (void *)&fired, 0);
    KT_EXPECT(t0);
    if (!t0)
        return;
    KT_EXPECT_EQ(t0->num, 3u);
    // Single timers come from timer 3 down; a fifth is refused.
    mpic_gtimer *more[3];
    for (int i = 0; i < 3; i++) {
        more[i] = mpic_request_timer(handler, (void *)&fired, 0);
        KT_EXPECT(more[i] && more[i]->num == 2u - (unsigned)i);
    }
    KT_EXPECT(mpic_request_timer(handler, (void *)&fired, 0) == nullptr);
    for (auto *m : more)
        if (m)
            mpic_free_timer(m);
    mpic_free_timer(t0);
    // Freeing gave timer 3 back.
    t0 = mpic_request_timer(handler, (void *)&fired, 0);
    KT_EXPECT(t0 && t0->num == 3u);
    if (t0)
        mpic_free_timer(t0);

    mpic_gtimer *t = mpic_request_timer(handler, (void *)&fired, 1);
    KT_EXPECT(t);
    if (!t)
        return;
    fired = 0;
    u64 start = ppc_read_timebase();
    mpic_start_timer(t);
    while (!fired && ppc_read_timebase() - start < 3ULL * 400000000)
        barrier();
    u64 took = ppc_read_timebase() - start;
    KT_EXPECT(fired >= 1);
    KT_EXPECT(took >= 400000000ULL);
    mpic_free_timer(t);

    // The time left falls while a longer one runs.
    t = mpic_request_timer(handler, (void *)&fired, 3);
    KT_EXPECT(t);
    if (!t)
        return;
    mpic_start_timer(t);
    s64 left0 = -1, left1 = -1;
    mpic_get_remain_time(t, &left0);
    spin_tb(1100 * TB_PER_MS);
    mpic_get_remain_time(t, &left1);
    // Read at once: no tick of the count may have passed yet.
    KT_EXPECT(left0 == 2 || left0 == 3);
    KT_EXPECT(left1 >= 0 && left1 < left0);
    mpic_free_timer(t);
}

// Figures under -icount shift=0 (make bench): 2.5 instructions per time-base
// tick.
namespace {
constexpr unsigned BENCH_N = 64;
unsigned long per_op(u64 ticks, unsigned n) { return (unsigned long)(ticks * 5 / 2 / n); }

template <typename F>
unsigned long bench_irqs_off(F op)
{
    unsigned long best = ~0ul;
    for (int round = 0; round < 4; round++) {
        irq_save_guard g;
        u64 t0 = ppc_read_timebase();
        for (unsigned i = 0; i < BENCH_N; i++)
            op();
        best = min(best, per_op(ppc_read_timebase() - t0, BENCH_N));
    }
    return best;
}

void sort_gaps(u64 *g, unsigned n)
{
    for (unsigned i = 1; i < n; i++)
        for (unsigned j = i; j > 0 && g[j - 1] > g[j]; j--) {
            u64 t = g[j];
            g[j] = g[j - 1];
            g[j - 1] = t;
        }
}
} // namespace

// Opt-in (ktest_manual=time_long): make bench runs it under -icount.
KTEST_MANUAL(time_long, bench_tick_and_timers)
{
    // Spin on the time base with interrupts on: each gap beyond the loop's
    // own step is one interrupt, from its vector to the resumed loop.
    static u64 gaps[100];
    unsigned n = 0;
    u64 step = ~0ULL, prev = ppc_read_timebase();
    u64 until = prev + 50 * 4000000ULL;
    while (n < ARRAY_SIZE(gaps)) {
        u64 now = ppc_read_timebase();
        u64 d = now - prev;
        prev = now;
        if (d < step)
            step = d;
        if (d > 40)
            gaps[n++] = d;
        if (now > until)
            break;
    }
    KT_EXPECT(n >= 40);
    sort_gaps(gaps, n);
    unsigned long cheapest = (unsigned long)((gaps[0] - step) * 5 / 2);
    unsigned long tick = (unsigned long)((gaps[n - 1 - n / 4] - step) * 5 / 2);

    static pt_regs regs;
    local_bh_disable();
    unsigned long dec_none = bench_irqs_off([] { timer_interrupt(&regs); });
    local_bh_enable();
    unsigned long per_tick = bench_irqs_off([] {
        __preempt_count += HARDIRQ_OFFSET;
        tick_update_process(0);
        __preempt_count -= HARDIRQ_OFFSET;
    });
    softirq_run_pending();
    unsigned long tk_publish = bench_irqs_off([] { timekeeping_accumulate(1); });
    unsigned long kget = bench_irqs_off([] { (void)ktime_get(); });
    // Programming the next event as the interrupt's last step does.
    unsigned long program = bench_irqs_off([] { (void)tick_program(hrtimer_bases.expires_next, false); });

    static wheel_timer wt;
    timer_setup(&wt, [](wheel_timer *) {}, 0);
    unsigned long wheel = bench_irqs_off([] {
        mod_timer(&wt, jiffies + 100);
        del_timer(&wt);
    });
    static hr_timer ht;
    hrtimer_init(&ht, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    ht.function = [](hr_timer *) { return HRTIMER_NORESTART; };
    unsigned long hr = bench_irqs_off([] {
        hrtimer_start(&ht, 5000000000LL, HRM_REL | HRM_HARD);
        hrtimer_cancel(&ht);
    });
    printk("bench: time hrtimer tick, nothing due %lu instructions (three quarters of %u gaps; cheapest %lu)\n",
           tick, n, cheapest);
    printk("bench: time tick parts: per-tick work %lu timekeeping accumulate and publish %lu "
           "programming the next event %lu instructions\n",
           per_tick, tk_publish, program);
    printk("bench: time decrementer interrupt with no event due %lu instructions\n", dec_none);
    printk("bench: time mod_timer+del_timer %lu instructions (100 jiffies ahead)\n", wheel);
    printk("bench: time hrtimer start plus cancel %lu ktime_get %lu instructions\n", hr, kget);
    KT_EXPECT(dec_none && wheel && hr && kget && program);
}
