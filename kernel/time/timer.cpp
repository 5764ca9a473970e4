// The timer wheel: 8 levels of 64 buckets, level n with a granularity of
// 8^n jiffies. Timers are placed by their distance from the wheel's clock
// and rounded up by one granule so that none fires early.
#include <morvu/timer.h>
#include <morvu/jiffies.h>
#include <morvu/bitmap.h>
#include <morvu/bitops.h>
#include <morvu/irqflags.h>
#include <morvu/preempt.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/sched.h>
#include <morvu/hrtimer.h>
#include <morvu/timekeeping.h>
#include "time_internal.h"
#include "timer_internal.h"
#include <morvu/compiler.h>

constinit timer_wheel_base timer_wheel = {};

namespace {
constexpr unsigned LVL_CLK_SHIFT = 3;
constexpr u32 LVL_CLK_DIV = 1u << LVL_CLK_SHIFT;
constexpr u32 LVL_CLK_MASK = LVL_CLK_DIV - 1;
constexpr unsigned LVL_BITS = 6;
constexpr u32 LVL_SIZE = 1u << LVL_BITS;
constexpr u32 LVL_MASK = LVL_SIZE - 1;

constexpr unsigned lvl_shift(unsigned n) { return n * LVL_CLK_SHIFT; }
constexpr u32 lvl_gran(unsigned n) { return 1u << lvl_shift(n); }
constexpr u32 lvl_offs(unsigned n) { return n * LVL_SIZE; }
constexpr u32 lvl_start(unsigned n) { return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT); }

constexpr u32 WHEEL_TIMEOUT_CUTOFF = lvl_start(TIMER_WHEEL_DEPTH);
constexpr u32 WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - lvl_gran(TIMER_WHEEL_DEPTH - 1);
static_assert(WHEEL_TIMEOUT_CUTOFF == 132120576 && WHEEL_TIMEOUT_MAX == 130023424);

constexpr unsigned MODT_PENDING_ONLY = 1;
constexpr unsigned MODT_REDUCE = 2;
constexpr unsigned MODT_NOT_PENDING = 4;

inline unsigned timer_get_idx(const wheel_timer *timer) { return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT; }
inline void timer_set_idx(wheel_timer *timer, unsigned idx)
{
    timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

// The bucket's index times Scale. Queueing takes the bucket's byte offset:
// the bucket is then one add from the vectors, and the pending bit's word
// and position and the flags' field each one rotate-and-mask of it.
template <unsigned Scale = 1>
inline unsigned calc_index(u32 expires, unsigned lvl, u32 *bucket_expiry)
{
    expires = (expires + lvl_gran(lvl)) >> lvl_shift(lvl);
    *bucket_expiry = expires << lvl_shift(lvl);
    return (lvl_offs(lvl) + (expires & LVL_MASK)) * Scale;
}

constexpr unsigned BUCKET_SCALE = sizeof(hlist_head);
inline unsigned timer_bucket_off(const wheel_timer *timer) { return timer_get_idx(timer) * BUCKET_SCALE; }
} // namespace

// Adding and deleting are hot paths: their small steps below are inlined
// into them.
template <unsigned Scale, unsigned Lvl>
static __always_inline bool slot_in_level(u32 expires, u32 delta, u32 *bucket_expiry, unsigned *idx)
{
    if (delta >= lvl_start(Lvl + 1))
        return false;
    *idx = calc_index<Scale>(expires, Lvl, bucket_expiry);
    return true;
}

// Each level's index with its shift a constant.
template <unsigned Scale, unsigned... Lvl>
static __always_inline bool slot_in_levels(u32 expires, u32 delta, u32 *bucket_expiry, unsigned *idx)
{
    return (slot_in_level<Scale, Lvl>(expires, delta, bucket_expiry, idx) || ...);
}

template <unsigned Scale = BUCKET_SCALE>
static __always_inline unsigned slot_of(u32 expires, u32 clk, u32 *bucket_expiry)
{
    u32 delta = expires - clk;
    unsigned idx;
    static_assert(TIMER_WHEEL_DEPTH == 8);
    if (slot_in_levels<Scale, 0, 1, 2, 3, 4, 5, 6>(expires, delta, bucket_expiry, &idx))
        return idx;
    if ((s32)delta < 0) {
        *bucket_expiry = clk;
        return (clk & LVL_MASK) * Scale;
    }
    if (delta >= WHEEL_TIMEOUT_CUTOFF)
        expires = clk + WHEEL_TIMEOUT_MAX;
    return calc_index<Scale>(expires, TIMER_WHEEL_DEPTH - 1, bucket_expiry);
}

unsigned timer_wheel_slot_of(u32 expires, u32 clk, u32 *bucket_expiry) { return slot_of<1>(expires, clk, bucket_expiry); }

// off is the bucket's byte offset in the vectors (slot_of's result).
static __always_inline void timer_wheel_enqueue(timer_wheel_base *base, wheel_timer *timer, unsigned off, u32 bucket_expiry)
{
    // Hidden from the compiler's range tracking, which would otherwise
    // drop the field's mask and with it the single insert.
    asm("" : "+r"(off));
    const unsigned idx = off / BUCKET_SCALE;
    __set_bit(idx, base->pending_map);
    timer_set_idx(timer, idx);
    // Read here, not kept from the catch-up: one register fewer.
    if (time_before(bucket_expiry, READ_ONCE(base->next_expiry))) {
        base->next_expiry = bucket_expiry;
        base->timers_pending = true;
        base->next_expiry_recalc = false;
    }
    // hlist_add_head. The vectors' address is made here, late: shared with
    // an unlink's bucket test it would hold a register throughout.
    char *vec = (char *)base->vectors;
    asm("" : "+r"(vec));
    hlist_node **slot = &((hlist_head *)(vec + off))->first;
    hlist_node *first = *slot;
    timer->entry.next = first;
    if (first)
        first->pprev = &timer->entry.next;
    timer->entry.pprev = slot;
    *slot = &timer->entry;
}

static __always_inline void internal_add_timer(timer_wheel_base *base, wheel_timer *timer)
{
    u32 bucket_expiry;
    unsigned off = slot_of(timer->expires, base->clk, &bucket_expiry);
    timer_wheel_enqueue(base, timer, off, bucket_expiry);
}

// While timers run, clk is one ahead of jiffies.
static __always_inline void timer_wheel_catch_up(timer_wheel_base *base)
{
    u32 jnow = READ_ONCE(jiffies);
    if ((s32)(jnow - base->clk) < 1)
        return;
    if (time_after(base->next_expiry, jnow)) {
        base->clk = jnow;
    } else {
        if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
            return;
        base->clk = base->next_expiry;
    }
}

static __always_inline int timer_wheel_unlink(wheel_timer *timer, timer_wheel_base *base, bool clear_pending)
{
    hlist_node **pprev = timer->entry.pprev;
    if (!pprev)
        return 0;
    hlist_node *next = timer->entry.next;
    // The only timer of its bucket is the one whose back-pointer is a
    // bucket head: the bucket then follows from that address, without
    // decoding the index from the flags. A timer moved to the running
    // list points at no bucket head and clears no bit.
    const uintptr_t off = (uintptr_t)pprev - (uintptr_t)base->vectors;
    if (!next && off < sizeof(base->vectors)) {
        __clear_bit((unsigned)(off / sizeof(base->vectors[0])), base->pending_map);
        base->next_expiry_recalc = true;
    }
    WRITE_ONCE(*pprev, next);
    if (next)
        next->pprev = pprev;
    if (clear_pending)
        timer->entry.pprev = nullptr;
    timer->entry.next = TIMER_ENTRY_POISON;
    return 1;
}

// Interrupts off: with one processor and one wheel no other moves the
// timer meanwhile, so there is no migration to wait out.
static __always_inline timer_wheel_base *lock_timer_base(wheel_timer *, unsigned long *flags)
{
    *flags = arch_local_irq_save();
    return &timer_wheel;
}

// Inlined into each caller, so that the options are constants there.
static __always_inline int timer_wheel_modify(wheel_timer *timer, u32 expires, unsigned options)
{
    BUG_ON(!timer->function);
    timer_wheel_base *base;
    unsigned long flags;
    unsigned off = ~0u;
    u32 clk = 0, bucket_expiry = 0;
    int ret = 0;

    if (!(options & MODT_NOT_PENDING) && timer_pending(timer)) {
        s32 diff = (s32)(timer->expires - expires);
        if (!diff)
            return 1;
        if ((options & MODT_REDUCE) && diff <= 0)
            return 1;
        base = lock_timer_base(timer, &flags);
        timer_wheel_catch_up(base);
        if (timer_pending(timer)) {
            if ((options & MODT_REDUCE) && time_before_eq(timer->expires, expires)) {
                arch_local_irq_restore(flags);
                return 1;
            }
            clk = base->clk;
            off = slot_of(expires, clk, &bucket_expiry);
            if (off == timer_bucket_off(timer)) {
                if (!(options & MODT_REDUCE) || time_after(timer->expires, expires))
                    timer->expires = expires;
                arch_local_irq_restore(flags);
                return 1;
            }
        }
    } else {
        base = lock_timer_base(timer, &flags);
        timer_wheel_catch_up(base);
    }

    ret = timer_wheel_unlink(timer, base, false);
    if (!ret && (options & MODT_PENDING_ONLY)) {
        arch_local_irq_restore(flags);
        return 0;
    }
    timer->expires = expires;
    // The queueing's own copy of the base, so that no address made for the
    // unlink is kept for it.
    asm("" : "+r"(base));
    if (off != ~0u && clk == base->clk)
        timer_wheel_enqueue(base, timer, off, bucket_expiry);
    else
        internal_add_timer(base, timer);
    arch_local_irq_restore(flags);
    return ret;
}

void init_timer_key(wheel_timer *timer, void (*func)(wheel_timer *), u32 flags, const char *, void *)
{
    if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
        flags &= TIMER_INIT_FLAGS;
    timer->entry.pprev = nullptr;
    timer->entry.next = nullptr;
    timer->function = func;
    timer->flags = flags;
}

// A pending timer changed with interrupts masked since its pending test:
// the general steps with no interrupt between the test and the mask (the
// function was asserted before it). Apart, so that arming an idle timer
// keeps its registers.
static noinline int mod_timer_queued(wheel_timer *timer, u32 expires, unsigned long flags)
{
    if (timer->expires != expires) {
        timer_wheel_base *base = &timer_wheel;
        timer_wheel_catch_up(base);
        u32 bucket_expiry;
        unsigned off = slot_of(expires, base->clk, &bucket_expiry);
        if (off != timer_bucket_off(timer)) {
            (void)timer_wheel_unlink(timer, base, false);
            timer_wheel_enqueue(base, timer, off, bucket_expiry);
        }
        timer->expires = expires;
    }
    arch_local_irq_restore(flags);
    return 1;
}

// Most calls arm a timer that is not pending: no unlink and no slot to
// compare. Pending is tested with interrupts masked, as an interrupt may
// arm the timer.
__unguarded int mod_timer(wheel_timer *timer, u32 expires)
{
    // The general steps' assertion, ahead of the mask as there; the trap
    // tests the function itself (a null traps).
#ifdef __BUG_ENTRY
    __BUG_ENTRY("tweqi %3,0", 0, "r"(timer->function));
#else
    BUG_ON(!timer->function);
#endif
    unsigned long flags = arch_local_irq_save();
    if (unlikely(timer_pending(timer))) {
        // Copies of their own for the call: the arguments then stay in
        // their registers on the way below, with no moves at the entry.
        asm("" : "+r"(timer), "+r"(expires));
        return mod_timer_queued(timer, expires, flags);
    }
    timer_wheel_base *base = &timer_wheel;
    timer_wheel_catch_up(base);
    timer->expires = expires;
    internal_add_timer(base, timer);
    arch_local_irq_restore(flags);
    return 0;
}
int mod_timer_pending(wheel_timer *timer, u32 expires) { return timer_wheel_modify(timer, expires, MODT_PENDING_ONLY); }
int timer_reduce(wheel_timer *timer, u32 expires) { return timer_wheel_modify(timer, expires, MODT_REDUCE); }

void add_timer(wheel_timer *timer)
{
    BUG_ON(timer_pending(timer));
    timer_wheel_modify(timer, timer->expires, MODT_NOT_PENDING);
}

void add_timer_on(wheel_timer *timer, int)
{
    BUG_ON(timer_pending(timer) || !timer->function);
    unsigned long flags;
    timer_wheel_base *base = lock_timer_base(timer, &flags);
    timer_wheel_catch_up(base);
    internal_add_timer(base, timer);
    arch_local_irq_restore(flags);
}

// The pending test under the mask alone: an idle timer costs the mask,
// a pending one no second test.
__unguarded int del_timer(wheel_timer *timer)
{
    unsigned long flags;
    timer_wheel_base *base = lock_timer_base(timer, &flags);
    int ret = timer_wheel_unlink(timer, base, true);
    arch_local_irq_restore(flags);
    return ret;
}

__unguarded int try_to_del_timer_sync(wheel_timer *timer)
{
    unsigned long flags;
    timer_wheel_base *base = lock_timer_base(timer, &flags);
    int ret = -1;
    if (base->running_timer != timer)
        ret = timer_wheel_unlink(timer, base, true);
    arch_local_irq_restore(flags);
    return ret;
}

int timer_delete_sync(wheel_timer *timer)
{
    WARN_ON((preempt_count() & HARDIRQ_MASK) && !(timer->flags & TIMER_FLAG_IRQSAFE));
    int ret;
    do {
        ret = try_to_del_timer_sync(timer);
    } while (ret < 0);
    return ret;
}

// Running timers.

static int next_pending_bucket(const timer_wheel_base *base, unsigned offset, unsigned clk)
{
    unsigned start = offset + clk, end = offset + LVL_SIZE;
    unsigned pos = (unsigned)find_next_bit(base->pending_map, end, start);
    if (pos < end)
        return (int)(pos - start);
    pos = (unsigned)find_next_bit(base->pending_map, start, offset);
    return pos < start ? (int)(pos + LVL_SIZE - start) : -1;
}

static u32 timer_wheel_next_event(timer_wheel_base *base)
{
    u32 next = base->clk + TIMER_NEXT_MAX_DELTA;
    u32 clk = base->clk;
    for (unsigned lvl = 0, offset = 0; lvl < TIMER_WHEEL_DEPTH; lvl++, offset += LVL_SIZE) {
        int pos = next_pending_bucket(base, offset, clk & LVL_MASK);
        u32 lvl_clk = clk & LVL_CLK_MASK;
        if (pos >= 0) {
            u32 tmp = (clk + (u32)pos) << lvl_shift(lvl);
            if (time_before(tmp, next))
                next = tmp;
            // Nothing on a higher level can be due before this one.
            if ((u32)pos <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
                break;
        }
        clk = (clk >> LVL_CLK_SHIFT) + (lvl_clk ? 1 : 0);
    }
    base->next_expiry_recalc = false;
    base->timers_pending = next != base->clk + TIMER_NEXT_MAX_DELTA;
    return next;
}

static void timer_run_callback(wheel_timer *timer, void (*fn)(wheel_timer *))
{
    unsigned int count = preempt_count();
    fn(timer);
    if (count != preempt_count()) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("timer: %pS preempt leak: %08x -> %08x\n", (void *)fn, count, preempt_count());
        }
        __preempt_count = count;
    }
}

static void expire_timers(timer_wheel_base *base, hlist_head *head)
{
    while (!hlist_empty(head)) {
        wheel_timer *timer = hlist_entry(head->first, wheel_timer, entry);
        base->running_timer = timer;
        __hlist_del(&timer->entry);
        timer->entry.pprev = nullptr;
        timer->entry.next = TIMER_ENTRY_POISON;
        void (*fn)(wheel_timer *) = timer->function;
        if (timer->flags & TIMER_FLAG_IRQSAFE) {
            timer_run_callback(timer, fn);
        } else {
            arch_local_irq_enable();
            timer_run_callback(timer, fn);
            arch_local_irq_disable();
        }
        base->running_timer = nullptr;
    }
}

static unsigned collect_expired_timers(timer_wheel_base *base, hlist_head *heads)
{
    u32 clk = base->clk = base->next_expiry;
    unsigned levels = 0;
    for (unsigned i = 0; i < TIMER_WHEEL_DEPTH; i++) {
        unsigned idx = (clk & LVL_MASK) + i * LVL_SIZE;
        if (test_bit(idx, base->pending_map)) {
            __clear_bit(idx, base->pending_map);
            hlist_head *vec = &base->vectors[idx];
            heads[levels].first = vec->first;
            if (vec->first)
                vec->first->pprev = &heads[levels].first;
            vec->first = nullptr;
            levels++;
        }
        if (clk & LVL_CLK_MASK)
            break;
        clk >>= LVL_CLK_SHIFT;
    }
    return levels;
}

void timer_wheel_softirq(softirq_action *)
{
    timer_wheel_base *base = &timer_wheel;
    if (time_before(jiffies, base->next_expiry))
        return;
    hlist_head heads[TIMER_WHEEL_DEPTH];
    arch_local_irq_disable();
    while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
        unsigned levels = collect_expired_timers(base, heads);
        WARN_ON_ONCE(!levels && !base->next_expiry_recalc && base->timers_pending);
        base->clk++;
        base->next_expiry = timer_wheel_next_event(base);
        while (levels--)
            expire_timers(base, &heads[levels]);
    }
    arch_local_irq_enable();
}

__unguarded u32 timer_wheel_next_expiry() { return READ_ONCE(timer_wheel.next_expiry); }

void timer_wheel_boot_init()
{
    timer_wheel_base *base = &timer_wheel;
    for (auto &head : base->vectors)
        head.first = nullptr;
    bitmap_zero(base->pending_map, TIMER_WHEEL_SIZE);
    base->running_timer = nullptr;
    base->cpu = 0;
    base->clk = jiffies;
    base->next_expiry = base->clk + TIMER_NEXT_MAX_DELTA;
    base->next_expiry_recalc = false;
    base->is_idle = false;
    base->timers_pending = false;
    softirq_register_action(TIMER_SOFTIRQ, timer_wheel_softirq);
}

// Rounding to whole seconds, so that unrelated timers fire together.

static u32 round_jiffies_common(u32 j, int cpu, bool force_up)
{
    u32 original = j;
    j += (u32)cpu * 3;
    u32 rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= (u32)cpu * 3;
    return time_is_after_jiffies(j) ? j : original;
}

u32 __round_jiffies(u32 j, int cpu) { return round_jiffies_common(j, cpu, false); }
u32 __round_jiffies_relative(u32 j, int cpu)
{
    u32 j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, false) - j0;
}
u32 round_jiffies(u32 j) { return round_jiffies_common(j, 0, false); }
u32 round_jiffies_relative(u32 j) { return __round_jiffies_relative(j, 0); }
u32 __round_jiffies_up(u32 j, int cpu) { return round_jiffies_common(j, cpu, true); }
u32 __round_jiffies_up_relative(u32 j, int cpu)
{
    u32 j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, true) - j0;
}
u32 round_jiffies_up(u32 j) { return round_jiffies_common(j, 0, true); }
u32 round_jiffies_up_relative(u32 j) { return __round_jiffies_up_relative(j, 0); }

// Sleeping with a timeout.

namespace {
struct process_timer {
    wheel_timer timer;
    task_struct *task;
};

void timeout_wake_fn(wheel_timer *t) { wake_up_process(container_of(t, process_timer, timer)->task); }
} // namespace

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
        dump_stack();
        set_current_state(TASK_RUNNING);
        return 0;
    }
    u32 expire = jiffies + (u32)timeout;
    process_timer t;
    t.task = get_current();
    timer_setup(&t.timer, timeout_wake_fn, 0);
    timer_wheel_modify(&t.timer, expire, MODT_NOT_PENDING);
    schedule();
    timer_delete_sync(&t.timer);
    s32 left = (s32)(expire - jiffies);
    return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
    set_current_state(TASK_IDLE);
    return schedule_timeout(timeout);
}

// One tick more than asked: the current tick is partly gone.
void msleep(u32 msecs)
{
    u32 t = __msecs_to_jiffies(msecs) + 1;
    while (t) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        t = (u32)schedule_timeout(t);
    }
}

u32 msleep_interruptible(u32 msecs)
{
    u32 t = __msecs_to_jiffies(msecs) + 1;
    while (t && !signal_pending(get_current())) {
        set_current_state(TASK_INTERRUPTIBLE);
        t = (u32)schedule_timeout(t);
    }
    return jiffies_to_msecs(t);
}

void usleep_range(unsigned long min, unsigned long max)
{
    ktime_t exp = ktime_get() + (ktime_t)min * NSEC_PER_USEC;
    u64 delta = (u64)(max - min) * NSEC_PER_USEC;
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!schedule_hrtimeout_range(&exp, delta, HRM_ABS))
            break;
    }
}
