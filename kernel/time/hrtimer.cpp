// High-resolution timers: eight time-ordered queues (four clocks, hard
// and soft expiry), the first expiry programmed into the tick device once
// high resolution is active, and run from the tick before that.
#include <morvu/hrtimer.h>
#include <morvu/timekeeping.h>
#include <morvu/clockevents.h>
#include <morvu/tick.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/smp.h>
#include <morvu/init.h>
#include <morvu/kstrtox.h>
#include <morvu/workqueue.h>
#include <morvu/sched.h>
#include <morvu/time.h>
#include <morvu/errno.h>
#include <morvu/compiler.h>
#include <morvu/jiffies.h>
#include <morvu/timerfd.h>
#include <morvu/posix-timers.h>
#include "time_internal.h"

constinit hrtimer_cpu_state hrtimer_bases = {};
constinit u32 hrtimer_resolution = TICK_NSEC;
constinit bool hres_allowed = true;

namespace {
ktime_t hrtimer_get_real_time() { return ktime_get_with_offset(TK_OFFS_REAL); }
ktime_t hrtimer_get_boot_time() { return ktime_get_with_offset(TK_OFFS_BOOT); }
ktime_t hrtimer_get_tai_time() { return ktime_get_with_offset(TK_OFFS_TAI); }

struct base_desc {
    s32 clockid;
    ktime_t (*get_time)();
};
constexpr base_desc base_descs[4] = {
    {CLOCK_MONOTONIC, ktime_get},
    {CLOCK_REALTIME, hrtimer_get_real_time},
    {CLOCK_BOOTTIME, hrtimer_get_boot_time},
    {CLOCK_TAI, hrtimer_get_tai_time},
};

inline int clockid_to_base(s32 clock_id)
{
    switch (clock_id) {
    case CLOCK_REALTIME:
        return HRTIMER_BASE_REALTIME;
    case CLOCK_MONOTONIC:
        return HRTIMER_BASE_MONOTONIC;
    case CLOCK_BOOTTIME:
        return HRTIMER_BASE_BOOTTIME;
    case CLOCK_TAI:
        return HRTIMER_BASE_TAI;
    default:
        WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
        return HRTIMER_BASE_MONOTONIC;
    }
}

inline bool hres_active(const hrtimer_cpu_state *cpu_base) { return cpu_base->flags & HRS_HRES_ACTIVE; }
inline bool flag(const hrtimer_cpu_state *cpu_base, u32 f) { return cpu_base->flags & f; }
inline void set_flag(hrtimer_cpu_state *cpu_base, u32 f) { cpu_base->flags |= f; }
inline void clear_flag(hrtimer_cpu_state *cpu_base, u32 f) { cpu_base->flags &= ~f; }

void hrtimer_setup_common(hr_timer *timer, s32 clock_id, unsigned mode)
{
    memset(timer, 0, sizeof(*timer));
    bool softtimer = mode & HRM_SOFT;
    // A relative real-clock timer is not moved by a clock change.
    if (clock_id == CLOCK_REALTIME && (mode & HRM_REL))
        clock_id = CLOCK_MONOTONIC;
    int idx = clockid_to_base(clock_id) + (softtimer ? (int)HRTIMER_BASE_SOFT : 0);
    timer->is_soft = softtimer;
    timer->is_hard = (mode & HRM_HARD) != 0;
    timer->base = &hrtimer_bases.clock_base[idx];
    timerqueue_init(&timer->node);
}

bool hrtimer_enqueue(hr_timer *timer, hr_clock_base *base)
{
    WARN_ON_ONCE(!flag(base->cpu_base, HRS_ONLINE));
    base->cpu_base->active_bases |= 1u << base->index;
    WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
    return timerqueue_add(&base->active, &timer->node);
}

// The first base of a pass's mask: the hard bases, or the soft ones.
template <u32 Mask>
constexpr unsigned first_base_of()
{
    static_assert(Mask == HRTIMER_ACTIVE_HARD || Mask == HRTIMER_ACTIVE_SOFT);
    return Mask == HRTIMER_ACTIVE_HARD ? 0 : HRTIMER_BASE_SOFT;
}

// The active bases of Mask, lowest index first, walked by pointer with the
// bits shifted down: a base costs a bit test and a step, where its address
// from the bit's index took a count of zeros and a multiplication.
template <u32 Mask>
__always_inline ktime_t hrtimer_earliest_in_bases(hrtimer_cpu_state *cpu_base, hr_timer **next_out)
{
    constexpr unsigned first_base = first_base_of<Mask>();
    ktime_t expires_next = KTIME_MAX;
    hr_timer *next = nullptr;
    // Only the bases with timers: the tick passes here twice.
    hr_clock_base *base = &cpu_base->clock_base[first_base];
    static_assert(first_base % HRTIMER_BASE_SOFT == HRTIMER_BASE_MONOTONIC);
    u32 bits = (cpu_base->active_bases & Mask) >> first_base;
    // The mask's first base is a monotonic one, whose offset stays 0 (the
    // offsets read sets the other clocks' only): its first expiry needs no
    // subtraction, and only the maximum to be below to replace the start.
    if (bits & 1) {
        timerqueue_link *first = timerqueue_getnext(&base->active);
        if (first && first->expires != KTIME_MAX) {
            expires_next = first->expires;
            next = container_of(first, hr_timer, node);
        }
    }
    for (bits >>= 1, base++; bits; bits >>= 1, base++) {
        if (!(bits & 1))
            continue;
        timerqueue_link *first = timerqueue_getnext(&base->active);
        if (!first)
            continue;
        hr_timer *timer = container_of(first, hr_timer, node);
        ktime_t expires = first->expires - base->offset;
        if (expires < expires_next) {
            expires_next = expires;
            next = timer;
        }
    }
    if (next_out)
        *next_out = next;
    return expires_next < 0 ? 0 : expires_next;
}

// The hard bases first: with no soft timer (the soft search finds no
// base), the comparison with the soft expiry folds away. The hard timer is
// stored before the soft search and replaced when a soft one is earlier,
// so that it need not be kept in a register across that search.
ktime_t hrtimer_next_event_update(hrtimer_cpu_state *cpu_base)
{
    ktime_t expires_next = hrtimer_earliest_in_bases<HRTIMER_ACTIVE_HARD>(cpu_base, &cpu_base->next_timer);
    if (!flag(cpu_base, HRS_SOFTIRQ_ACTIVATED)) {
        const ktime_t soft = hrtimer_earliest_in_bases<HRTIMER_ACTIVE_SOFT>(cpu_base, &cpu_base->softirq_next_timer);
        cpu_base->softirq_expires_next = soft;
        if (expires_next > soft) {
            cpu_base->next_timer = cpu_base->softirq_next_timer;
            expires_next = soft;
        }
    }
    return expires_next;
}

void hrtimer_reprogram_device(hrtimer_cpu_state *cpu_base, bool skip_equal)
{
    ktime_t expires_next = hrtimer_next_event_update(cpu_base);
    if (skip_equal && expires_next == cpu_base->expires_next)
        return;
    cpu_base->expires_next = expires_next;
    if (hres_active(cpu_base) && !flag(cpu_base, HRS_HANG_DETECTED))
        (void)tick_program(expires_next, true);
}

void hrtimer_program_if_first(hr_timer *timer)
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases;
    hr_clock_base *base = timer->base;
    WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
    ktime_t expires = hrtimer_get_expires(timer) - base->offset;
    if (expires < 0)
        expires = 0;
    if (timer->is_soft) {
        if (flag(cpu_base, HRS_SOFTIRQ_ACTIVATED))
            return;
        if (expires >= cpu_base->softirq_expires_next)
            return;
        cpu_base->softirq_next_timer = timer;
        cpu_base->softirq_expires_next = expires;
        if (expires >= cpu_base->expires_next)
            return;
    }
    if (flag(cpu_base, HRS_IN_HRTIRQ))
        return;
    if (expires >= cpu_base->expires_next)
        return;
    cpu_base->next_timer = timer;
    cpu_base->expires_next = expires;
    if (hres_active(cpu_base) && !flag(cpu_base, HRS_HANG_DETECTED))
        (void)tick_program(expires, true);
}

void hrtimer_dequeue(hr_timer *timer, hr_clock_base *base, u8 newstate, bool reprogram)
{
    hrtimer_cpu_state *cpu_base = base->cpu_base;
    u8 state = timer->state;
    WRITE_ONCE(timer->state, newstate);
    if (!(state & HRTIMER_STATE_ENQUEUED))
        return;
    if (!timerqueue_del(&base->active, &timer->node))
        cpu_base->active_bases &= ~(1u << base->index);
    if (reprogram && timer == cpu_base->next_timer)
        hrtimer_reprogram_device(cpu_base, true);
}

// The soft bases' offsets are written with the hard ones', and only when
// those change: nothing else writes either.
ktime_t hrtimer_update_base_offsets(hrtimer_cpu_state *base)
{
    return ktime_now_with_offsets(&base->clock_was_set_seq, base->clock_base);
}

// The tick's timer, first of its queue, may keep its node there while it
// runs: its function never starts or cancels it, and nothing reads the
// queue's order in the meantime but a reprogramming that the pass's end
// redoes. Its state reads inactive all the same.
inline bool hrtimer_keep_queued(const hr_timer *timer, hr_clock_base *base)
{
    return timer->function == tick_emulation_timer_fn && (timer->state & HRTIMER_STATE_ENQUEUED) &&
           base->active.rb_root.rb_leftmost == &timer->node.node;
}

// A kept node after its run: if it restarts, is still first and sorts
// before the next node (an equal expiry goes after it, as an insert
// would put it), the new expiry leaves the order as a delete and an
// insert would; otherwise it leaves the queue now.
inline bool hrtimer_requeue_in_place(hr_timer *timer, hr_clock_base *base, hrtimer_restart restart)
{
    rb_node *n = &timer->node.node;
    if (restart != HRTIMER_NORESTART && base->active.rb_root.rb_leftmost == n) {
        // The first node has no left child: its successor is the first of
        // its right subtree, or else its parent.
        const rb_node *succ = n->rb_right;
        if (succ) {
            while (succ->rb_left)
                succ = succ->rb_left;
        } else {
            succ = rb_parent(n);
        }
        if (!succ || timer->node.expires < rb_entry(succ, timerqueue_link, node)->expires) {
            WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
            return true;
        }
    }
    if (!timerqueue_del(&base->active, &timer->node))
        base->cpu_base->active_bases &= ~(1u << base->index);
    return false;
}

// Kept: hrtimer_keep_queued holds for the timer. The tick's timer takes
// the kept run in line in the expiry loop; any other runs out of line,
// so that the loop keeps few registers across the tick's call.
template <bool Kept>
__always_inline void hrtimer_run_body(hr_clock_base *base, hr_timer *timer, unsigned long flags)
{
    base->running = timer;
    // Readers of the running sequence see an odd-free change of two.
    WRITE_ONCE(base->running_seq, base->running_seq + 2);
    smp_wmb();
    if (Kept)
        WRITE_ONCE(timer->state, HRTIMER_STATE_INACTIVE);
    else
        hrtimer_dequeue(timer, base, HRTIMER_STATE_INACTIVE, false);
    hrtimer_restart (*fn)(hr_timer *) = timer->function;
    arch_local_irq_restore(flags);
    // A kept timer is the tick's, whose function the test named: called
    // directly.
    hrtimer_restart restart = Kept ? tick_emulation_timer_fn(timer) : fn(timer);
    arch_local_irq_disable();
    const bool in_place = Kept && hrtimer_requeue_in_place(timer, base, restart);
    if (!in_place && restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
        hrtimer_enqueue(timer, base);
    smp_wmb();
    WRITE_ONCE(base->running_seq, base->running_seq + 2);
#ifdef __BUG_ENTRY
    // The trap compares the two pointers itself.
    __BUG_ENTRY("twne %3,%4", BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN), "r"(base->running),
                "r"(timer));
#else
    WARN_ON_ONCE(base->running != timer);
#endif
    base->running = nullptr;
}

noinline void hrtimer_run_dequeued(hr_clock_base *base, hr_timer *timer, unsigned long flags)
{
    hrtimer_run_body<false>(base, timer, flags);
}

// A hard pass stores its reading as the pass's expiry time and takes it
// back from there for each base: nothing but a hard pass writes it, and a
// hard pass's callbacks run with interrupts off, so the reading need not
// live in registers across them. A soft pass's callbacks run with
// interrupts on, so it keeps its own.
// active: the bases' mask as the pass found it at its start.
template <u32 ActiveMask>
__always_inline void hrtimer_expire_pass_walk(hrtimer_cpu_state *cpu_base, u32 active, ktime_t now,
                                              unsigned long flags)
{
    constexpr bool hard = ActiveMask == HRTIMER_ACTIVE_HARD;
    constexpr unsigned first_base = first_base_of<ActiveMask>();
    // The active bases walked by pointer, lowest index first, as the next
    // expiry's search walks them: a base costs a bit test and a step.
    hr_clock_base *base = &cpu_base->clock_base[first_base];
    for (u32 bits = (active & ActiveMask) >> first_base; bits; bits >>= 1, base++) {
        if (!(bits & 1))
            continue;
        ktime_t basenow = (hard ? READ_ONCE(cpu_base->expiry_now) : now) + base->offset;
        timerqueue_link *node;
        while ((node = timerqueue_getnext(&base->active))) {
            hr_timer *timer = container_of(node, hr_timer, node);
            if (basenow < hrtimer_get_softexpires(timer))
                break;
            if (hrtimer_keep_queued(timer, base))
                hrtimer_run_body<true>(base, timer, flags);
            else
                hrtimer_run_dequeued(base, timer, flags);
        }
    }
}

template <u32 ActiveMask>
__always_inline void hrtimer_expire_pass_bases(hrtimer_cpu_state *cpu_base, ktime_t now, unsigned long flags)
{
    if (ActiveMask == HRTIMER_ACTIVE_HARD)
        cpu_base->expiry_now = now;
    hrtimer_expire_pass_walk<ActiveMask>(cpu_base, cpu_base->active_bases, now, flags);
}

// The hard walk from the interrupt's pass, which stored its reading.
noinline void hrtimer_expire_hard_walk(hrtimer_cpu_state *cpu_base, u32 active, unsigned long flags)
{
    hrtimer_expire_pass_walk<HRTIMER_ACTIVE_HARD>(cpu_base, active, cpu_base->expiry_now, flags);
}

// The interrupt's hard pass: the tick's timer, due first of the monotonic
// base, runs in line, and the walk over the bases (out of line) follows
// only when another timer may be due, so that the usual interrupt keeps
// few registers across the tick. A walk after the tick's run starts again
// at the monotonic base with the pass's first mask, as the walk alone
// would have gone on; with nothing more due there, it leaves that base out.
// The caller has stored the pass's reading as its expiry time.
__always_inline void hrtimer_expire_hard_pass(hrtimer_cpu_state *cpu_base, unsigned long flags)
{
    constexpr u32 mono = 1u << HRTIMER_BASE_MONOTONIC;
    const u32 active = cpu_base->active_bases;
    if (active & mono) {
        hr_clock_base *base = &cpu_base->clock_base[HRTIMER_BASE_MONOTONIC];
        timerqueue_link *node = timerqueue_getnext(&base->active);
        // The monotonic base's offset stays 0 (the offsets read sets the
        // other clocks' only): its time is the pass's reading, taken back
        // from where it was stored so that no register keeps it across
        // the softirq's raise.
        if (node && READ_ONCE(cpu_base->expiry_now) >= hrtimer_get_softexpires(container_of(node, hr_timer, node))) {
            hr_timer *timer = container_of(node, hr_timer, node);
            if (!hrtimer_keep_queued(timer, base))
                return hrtimer_expire_hard_walk(cpu_base, active, flags);
            hrtimer_run_body<true>(base, timer, flags);
            node = timerqueue_getnext(&base->active);
            if (node && READ_ONCE(cpu_base->expiry_now) >= hrtimer_get_softexpires(container_of(node, hr_timer, node)))
                return hrtimer_expire_hard_walk(cpu_base, active, flags);
        }
    }
    if (active & HRTIMER_ACTIVE_HARD & ~mono)
        hrtimer_expire_hard_walk(cpu_base, active & ~mono, flags);
}

// The hard bases' pass of the tick-driven expiry (before high resolution).
noinline void hrtimer_expire_bases(hrtimer_cpu_state *cpu_base, ktime_t now, unsigned long flags)
{
    hrtimer_expire_pass_bases<HRTIMER_ACTIVE_HARD>(cpu_base, now, flags);
}

noinline void hrtimer_expire_soft_bases(hrtimer_cpu_state *cpu_base, ktime_t now, unsigned long flags)
{
    hrtimer_expire_pass_bases<HRTIMER_ACTIVE_SOFT>(cpu_base, now, flags);
}

void hrtimer_raise_softirq_if_due(hrtimer_cpu_state *cpu_base, ktime_t now)
{
    if (now >= cpu_base->softirq_expires_next) {
        cpu_base->softirq_expires_next = KTIME_MAX;
        set_flag(cpu_base, HRS_SOFTIRQ_ACTIVATED);
        softirq_raise_irqs_off(HRTIMER_SOFTIRQ);
    }
}

void hrtimer_retrigger_now()
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases;
    irq_save_guard g;
    hrtimer_update_base_offsets(cpu_base);
    cpu_base->expires_next = hrtimer_next_event_update(cpu_base);
    if (hres_active(cpu_base) && !flag(cpu_base, HRS_HANG_DETECTED))
        (void)tick_program(cpu_base->expires_next, true);
}

void hrtimer_retrigger(void *)
{
    if (!hres_active(&hrtimer_bases))
        return;
    hrtimer_retrigger_now();
}

void hrtimer_softirq(softirq_action *)
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases;
    unsigned long flags = arch_local_irq_save();
    ktime_t now = hrtimer_update_base_offsets(cpu_base);
    hrtimer_expire_soft_bases(cpu_base, now, flags);
    clear_flag(cpu_base, HRS_SOFTIRQ_ACTIVATED);
    cpu_base->softirq_next_timer = nullptr;
    hr_timer *next = nullptr;
    ktime_t e = hrtimer_earliest_in_bases<HRTIMER_ACTIVE_SOFT>(cpu_base, &next);
    cpu_base->softirq_expires_next = KTIME_MAX;
    if (e != KTIME_MAX && next)
        hrtimer_program_if_first(next);
    arch_local_irq_restore(flags);
}

void clock_was_set_work_fn(work_item *) { hrtimer_clock_was_set(); }
constinit work_item clock_was_set_work = WORK_ITEM_INIT(clock_was_set_work, clock_was_set_work_fn);
} // namespace

void hrtimer_init(hr_timer *timer, s32 clock_id, unsigned mode) { hrtimer_setup_common(timer, clock_id, mode); }

void hrtimer_start_range_ns(hr_timer *timer, ktime_t tim, u64 delta_ns, unsigned mode)
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases;
    WARN_ON_ONCE(!(mode & HRM_SOFT) != !timer->is_soft);
    unsigned long flags = arch_local_irq_save();
    hr_clock_base *base = timer->base;
    bool keep_local = timer == cpu_base->next_timer;
    if (timer->state & HRTIMER_STATE_ENQUEUED)
        hrtimer_dequeue(timer, base, HRTIMER_STATE_INACTIVE, !keep_local);
    if (mode & HRM_REL)
        tim = ktime_add_safe(tim, base->get_time());
    hrtimer_set_expires_range_ns(timer, tim, delta_ns);
    bool first = hrtimer_enqueue(timer, base);
    if (keep_local)
        hrtimer_reprogram_device(cpu_base, true);
    else if (first)
        hrtimer_program_if_first(timer);
    arch_local_irq_restore(flags);
}

__unguarded bool hrtimer_active(const hr_timer *timer)
{
    const hr_clock_base *base;
    unsigned seq;
    do {
        base = READ_ONCE(timer->base);
        seq = READ_ONCE(base->running_seq);
        smp_rmb();
        if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(base->running) == timer)
            return true;
        smp_rmb();
    } while (READ_ONCE(base->running_seq) != seq || base != READ_ONCE(timer->base));
    return false;
}

int hrtimer_try_to_cancel(hr_timer *timer)
{
    if (!hrtimer_active(timer))
        return 0;
    irq_save_guard g;
    hr_clock_base *base = timer->base;
    if (base->running == timer)
        return -1;
    if (!(timer->state & HRTIMER_STATE_ENQUEUED))
        return 0;
    hrtimer_dequeue(timer, base, HRTIMER_STATE_INACTIVE, true);
    return 1;
}

int hrtimer_cancel(hr_timer *timer)
{
    int ret;
    do {
        ret = hrtimer_try_to_cancel(timer);
    } while (ret < 0);
    return ret;
}

// ktime_add_safe for b > 0: a wrapped or negative sum is then below b
// (and a sum below b means a was negative), so its three tests are one.
static inline ktime_t add_positive_safe(ktime_t a, ktime_t b)
{
    ktime_t res = (ktime_t)((u64)a + (u64)b);
    return res < b ? KTIME_MAX : res;
}

u64 hrtimer_forward(hr_timer *timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - hrtimer_get_expires(timer);
    if (delta < 0)
        return 0;
    if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
        return 0;
    if (interval < (ktime_t)hrtimer_resolution)
        interval = hrtimer_resolution;
    u64 orun = 1;
    if (delta >= interval) {
        s64 incr = interval;
        orun = (u64)__ktime_divns(delta, incr);
        timer->node.expires += incr * (s64)orun;
        timer->soft_expires += incr * (s64)orun;
        if (hrtimer_get_expires(timer) > now)
            return orun;
        orun++;
    }
    if (likely(interval > 0)) {
        timer->node.expires = add_positive_safe(timer->node.expires, interval);
        timer->soft_expires = add_positive_safe(timer->soft_expires, interval);
    } else {
        timer->node.expires = ktime_add_safe(timer->node.expires, interval);
        timer->soft_expires = ktime_add_safe(timer->soft_expires, interval);
    }
    return orun;
}

ktime_t __hrtimer_get_remaining(const hr_timer *timer, bool)
{
    irq_save_guard g;
    return hrtimer_get_expires(timer) - timer->base->get_time();
}

// One expiry pass of the hard bases at now, interrupts restored to flags
// after it: the next event it leaves to program.
// Cleared: the caller has set the next expiry to KTIME_MAX already.
template <bool Cleared = false>
static __always_inline ktime_t hrtimer_expiry_pass(hrtimer_cpu_state *cpu_base, ktime_t now, unsigned long flags)
{
    set_flag(cpu_base, HRS_IN_HRTIRQ);
    if (!Cleared)
        cpu_base->expires_next = KTIME_MAX;
    // Stored before the softirq's raise, so that no register keeps the
    // reading across its call.
    cpu_base->expiry_now = now;
    hrtimer_raise_softirq_if_due(cpu_base, now);
    hrtimer_expire_hard_pass(cpu_base, flags);
    ktime_t expires_next = hrtimer_next_event_update(cpu_base);
    cpu_base->expires_next = expires_next;
    clear_flag(cpu_base, HRS_IN_HRTIRQ);
    arch_local_irq_restore(flags);
    return expires_next;
}

// The next timer was already due after the first pass: run again, at most
// three passes in all, then take the hang path. Out of line, so that the
// usual interrupt keeps a small frame: the first pass's clock reading, the
// interrupt's entry time, is still the expiry's.
static noinline void hrtimer_irq_retry(hrtimer_cpu_state *cpu_base)
{
    const ktime_t entry_time = cpu_base->expiry_now;
    unsigned long flags;
    ktime_t now;
    for (int passes = 1;; passes++) {
        flags = arch_local_irq_save();
        now = hrtimer_update_base_offsets(cpu_base);
        cpu_base->nr_retries++;
        if (passes >= 3)
            break;
        if (!tick_program(hrtimer_expiry_pass(cpu_base, now, flags), false)) {
            clear_flag(cpu_base, HRS_HANG_DETECTED);
            return;
        }
    }
    cpu_base->nr_hangs++;
    set_flag(cpu_base, HRS_HANG_DETECTED);
    arch_local_irq_restore(flags);
    ktime_t delta = now - entry_time;
    if ((u32)delta > cpu_base->max_hang_time)
        cpu_base->max_hang_time = (u32)delta;
    ktime_t ahead = delta > 100 * NSEC_PER_MSEC ? 100 * NSEC_PER_MSEC : delta;
    (void)tick_program(now + ahead, true);
    static bool warned;
    if (!warned) {
        warned = true;
        pr_warn("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
    }
}

void hrtimer_irq_handler(clock_event_dev *dev)
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases;
#ifdef __BUG_ENTRY
    // The flag is the word's sign: the trap tests the word itself.
    static_assert(HRS_HRES_ACTIVE == 0x80000000u);
    __BUG_ENTRY("twgei %3,0", 0, "r"(cpu_base->flags));
#else
    BUG_ON(!hres_active(cpu_base));
#endif
    cpu_base->nr_events++;
    dev->next_event = KTIME_MAX;

    unsigned long flags = arch_local_irq_save();
    // Before the clock read, which reads neither: the constant need not
    // live across the call.
    cpu_base->expires_next = KTIME_MAX;
    const ktime_t entry_time = hrtimer_update_base_offsets(cpu_base);
    if (!tick_program_unforced_inline(hrtimer_expiry_pass<true>(cpu_base, entry_time, flags))) {
        clear_flag(cpu_base, HRS_HANG_DETECTED);
        return;
    }
    hrtimer_irq_retry(cpu_base);
}

void hrtimer_tick_expire()
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases;
    if (hres_active(cpu_base))
        return;
    if (tick_oneshot_switch_due(!hres_allowed)) {
        if (tick_enable_highres()) {
            pr_warn("Could not switch to high resolution mode on CPU %u\n", cpu_base->cpu);
            return;
        }
        set_flag(cpu_base, HRS_HRES_ACTIVE);
        hrtimer_resolution = 1;
        tick_emulation_start();
        hrtimer_retrigger_now();
        return;
    }
    unsigned long flags = arch_local_irq_save();
    ktime_t now = hrtimer_update_base_offsets(cpu_base);
    hrtimer_raise_softirq_if_due(cpu_base, now);
    hrtimer_expire_bases(cpu_base, now, flags);
    arch_local_irq_restore(flags);
}

void hrtimer_clock_was_set()
{
    on_each_cpu(hrtimer_retrigger, nullptr, 1);
    timerfd_notify_clock_set();
}

void hrtimer_clock_was_set_later() { queue_work(system_wq, &clock_was_set_work); }

void hrtimers_resume_all()
{
    if (hres_active(&hrtimer_bases))
        hrtimer_retrigger_now();
    hrtimer_clock_was_set_later();
}

void hrtimer_boot_init()
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases;
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hr_clock_base *base = &cpu_base->clock_base[i];
        base->cpu_base = cpu_base;
        base->index = i;
        base->clockid = base_descs[i % 4].clockid;
        base->get_time = base_descs[i % 4].get_time;
        base->running_seq = 0;
        base->running = nullptr;
        timerqueue_init_head(&base->active);
        base->offset = 0;
    }
    cpu_base->cpu = 0;
    cpu_base->active_bases = 0;
    cpu_base->clock_was_set_seq = 0;
    cpu_base->flags = HRS_ONLINE;
    cpu_base->nr_events = 0;
    cpu_base->nr_retries = 0;
    cpu_base->nr_hangs = 0;
    cpu_base->max_hang_time = 0;
    cpu_base->next_timer = nullptr;
    cpu_base->softirq_next_timer = nullptr;
    cpu_base->expires_next = KTIME_MAX;
    cpu_base->softirq_expires_next = KTIME_MAX;
    hrtimer_resolution = TICK_NSEC;
    softirq_register_action(HRTIMER_SOFTIRQ, hrtimer_softirq);
}

static int highres_option(char *str)
{
    bool v;
    if (!str || kstrtobool(str, &v))
        return 0;
    hres_allowed = v;
    return 1;
}
boot_option("highres=", highres_option);

// Sleeping on a timer.

namespace {
hrtimer_restart hrtimer_sleeper_wake(hr_timer *timer)
{
    auto *t = container_of(timer, hr_sleeper, timer);
    task_struct *task = t->task;
    t->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

// Real-time and deadline tasks get no slack.
inline bool task_has_rt_priority(const task_struct *p) { return p->prio < MAX_RT_PRIO; }

// The sleep part of the restart record, kept in its argument words.
struct nanosleep_restart {
    s32 clockid;
    u32 type; // 0 no copy, 1 64-bit timespec, 2 32-bit timespec
    void *rmtp;
    ktime_t expires;
};
static_assert(sizeof(nanosleep_restart) <= sizeof(restart_block::args));

constexpr u32 NANOSLEEP_COPY_NONE = 0;
constexpr u32 NANOSLEEP_COPY_TS64 = 1;
constexpr u32 NANOSLEEP_COPY_TS32 = 2;

nanosleep_restart restart_get(const restart_block *rb)
{
    nanosleep_restart r;
    memcpy(&r, rb->args, sizeof(r));
    return r;
}

void restart_put(restart_block *rb, const nanosleep_restart &r) { memcpy(rb->args, &r, sizeof(r)); }

int nanosleep_copy_remaining(const nanosleep_restart &r, const timespec64 *ts)
{
    switch (r.type) {
    case NANOSLEEP_COPY_TS64:
        if (put_timespec64(ts, static_cast<kernel_timespec *>(r.rmtp)))
            return -EFAULT;
        break;
    case NANOSLEEP_COPY_TS32:
        if (put_old_timespec32(ts, static_cast<old_timespec32 *>(r.rmtp)))
            return -EFAULT;
        break;
    default:
        BUG();
    }
    return -ERESTART_RESTARTBLOCK;
}

long nanosleep_wait(hr_sleeper *t, unsigned mode)
{
    task_struct *cur = get_current();
    do {
        set_current_state(TASK_INTERRUPTIBLE);
        hrtimer_sleeper_start_expires(t, mode);
        if (t->task)
            schedule();
        hrtimer_cancel(&t->timer);
        mode &= ~HRM_REL;
    } while (t->task && !signal_pending(cur));
    set_current_state(TASK_RUNNING);
    if (!t->task)
        return 0;
    nanosleep_restart r = restart_get(&cur->restart);
    if (r.type != NANOSLEEP_COPY_NONE) {
        ktime_t rem = hrtimer_get_expires(&t->timer) - t->timer.base->get_time();
        if (rem <= 0)
            return 0;
        timespec64 rmt = ns_to_timespec64(rem);
        return nanosleep_copy_remaining(r, &rmt);
    }
    return -ERESTART_RESTARTBLOCK;
}

long nanosleep_restart_fn(restart_block *rb)
{
    nanosleep_restart r = restart_get(rb);
    hr_sleeper t;
    hrtimer_init_sleeper(&t, r.clockid, HRM_ABS);
    hrtimer_set_expires(&t.timer, r.expires);
    return nanosleep_wait(&t, HRM_ABS);
}
} // namespace

void hrtimer_init_sleeper(hr_sleeper *sl, s32 clock_id, unsigned mode)
{
    hrtimer_setup_common(&sl->timer, clock_id, mode);
    sl->timer.function = hrtimer_sleeper_wake;
    sl->task = get_current();
}

void hrtimer_sleeper_start_expires(hr_sleeper *sl, unsigned mode)
{
    ktime_t soft = hrtimer_get_softexpires(&sl->timer);
    hrtimer_start_range_ns(&sl->timer, soft, (u64)(hrtimer_get_expires(&sl->timer) - soft), mode);
}

int schedule_hrtimeout_range_clock(const ktime_t *expires, u64 delta, unsigned mode, s32 clock_id)
{
    if (expires && *expires == 0) {
        set_current_state(TASK_RUNNING);
        return 0;
    }
    if (!expires) {
        schedule();
        return -EINTR;
    }
    if (task_has_rt_priority(get_current()))
        delta = 0;
    hr_sleeper t;
    hrtimer_init_sleeper(&t, clock_id, mode);
    hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
    hrtimer_sleeper_start_expires(&t, mode);
    if (t.task)
        schedule();
    hrtimer_cancel(&t.timer);
    set_current_state(TASK_RUNNING);
    return t.task ? -EINTR : 0;
}

int schedule_hrtimeout_range(const ktime_t *expires, u64 delta, unsigned mode)
{
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(const ktime_t *expires, unsigned mode) { return schedule_hrtimeout_range(expires, 0, mode); }

long hr_nanosleep(ktime_t rqtp, unsigned mode, s32 clock_id)
{
    task_struct *cur = get_current();
    u64 slack = task_has_rt_priority(cur) ? 0 : cur->timer_slack_ns;
    hr_sleeper t;
    hrtimer_init_sleeper(&t, clock_id, mode);
    hrtimer_set_expires_range_ns(&t.timer, rqtp, slack);
    long ret = nanosleep_wait(&t, mode);
    if (ret != -ERESTART_RESTARTBLOCK)
        return ret;
    if (!(mode & HRM_REL))
        return -ERESTARTNOHAND;
    nanosleep_restart r = restart_get(&cur->restart);
    cur->restart.fn = nanosleep_restart_fn;
    r.clockid = t.timer.base->clockid;
    r.expires = hrtimer_get_expires(&t.timer);
    restart_put(&cur->restart, r);
    return -ERESTART_RESTARTBLOCK;
}

long nanosleep_syscall(const old_timespec32 *rqtp, old_timespec32 *rmtp)
{
    timespec64 tu;
    if (get_old_timespec32(&tu, rqtp))
        return -EFAULT;
    if (!timespec64_valid(&tu))
        return -EINVAL;
    task_struct *cur = get_current();
    cur->restart.fn = restart_none;
    nanosleep_restart r = {0, rmtp ? NANOSLEEP_COPY_TS32 : NANOSLEEP_COPY_NONE, rmtp, 0};
    restart_put(&cur->restart, r);
    return hr_nanosleep(timespec64_to_ktime(tu), HRM_REL, CLOCK_MONOTONIC);
}

void nanosleep_restart_prepare(void *rmtp, bool time32)
{
    task_struct *cur = get_current();
    cur->restart.fn = restart_none;
    u32 type = !rmtp ? NANOSLEEP_COPY_NONE : time32 ? NANOSLEEP_COPY_TS32 : NANOSLEEP_COPY_TS64;
    nanosleep_restart r = {0, type, rmtp, 0};
    restart_put(&cur->restart, r);
}

int nanosleep_remaining_copy(const timespec64 *ts)
{
    nanosleep_restart r = restart_get(&get_current()->restart);
    return nanosleep_copy_remaining(r, ts);
}

bool nanosleep_wants_remaining()
{
    return restart_get(&get_current()->restart).type != NANOSLEEP_COPY_NONE;
}

void nanosleep_restart_set(long (*fn)(restart_block *), s32 clockid, ktime_t expires)
{
    task_struct *cur = get_current();
    nanosleep_restart r = restart_get(&cur->restart);
    cur->restart.fn = fn;
    r.clockid = clockid;
    r.expires = expires;
    restart_put(&cur->restart, r);
}

s32 nanosleep_restart_clockid(const restart_block *rb) { return restart_get(rb).clockid; }
ktime_t nanosleep_restart_expires(const restart_block *rb) { return restart_get(rb).expires; }
