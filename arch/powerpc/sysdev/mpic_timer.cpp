// MPIC global timers: groups of four down-counting timers found in the
// device tree, handed out one by one, or as cascaded pairs for counts that
// do not fit 31 bits.
#include <asm/io.h>
#include <asm/mpic_timer.h>
#include <morvu/interrupt.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_irq.h>
#include <morvu/slab.h>
#include <morvu/list.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/syscore_standin.h>
#include <morvu/byteorder.h>
#include <morvu/kernel.h>

namespace {
constexpr u32 MPIC_TIMER_TCR_CLKDIV = 0x00000300;
constexpr u32 MPIC_TIMER_TCR_ROVR_OFFSET = 24;
constexpr u32 TIMER_STOP = 0x80000000;
constexpr u32 GTCCR_TOG = 0x80000000;
constexpr u32 TIMERS_PER_GROUP = 4;
constexpr u32 MAX_TICKS = ~0u >> 1;
constexpr u32 MAX_TICKS_CASCADE = ~0u;
// The idle bitmap is reversed: timer 0 is bit 3 (0x8) and timer 3 is bit 0 (0x1).
constexpr u32 TIMER_OFFSET(u32 num) { return 1u << (TIMERS_PER_GROUP - 1 - num); }
constexpr u32 FSL_GLOBAL_TIMER = 0x1;

constexpr u32 REG_CURRENT_COUNT = 0x00;
constexpr u32 REG_BASE_COUNT = 0x10;
constexpr u32 TIMER_STRIDE = 0x40;


constinit LIST_HEAD(timer_group_list);
} // namespace

// Each pair joins two neighbouring timers, and timer_num names the upper one: map 0xc is timers 0
// and 1, with timer 1 as the handle. The code reaches the lower one as timer_num - 1.
constinit const mpic_timer_cascade mpic_timer_cascade_pairs[3] = {
    {0x1, 0xc, 0x1},
    {0x2, 0x6, 0x2},
    {0x4, 0x3, 0x3},
};

namespace {
inline volatile u8 *timer_reg(const mpic_timer_group *g, u32 num, u32 reg)
{
    return static_cast<volatile u8 *>(g->regs) + num * TIMER_STRIDE + reg;
}

// Stepping back by num reaches timer[0], from which the group is found. This needs num to equal
// the array index, which timer_group_init sets for all four timers, even those that are not
// available.
mpic_timer_group *group_of(mpic_gtimer *t) { return container_of(t - t->num, mpic_timer_group, timer[0]); }

// Time in seconds to ticks, or false when it does not fit 64 bits.
bool convert_time_to_ticks(const mpic_timer_group *g, s64 secs, u64 *ticks)
{
    // Dividing first avoids the overflow that the multiplication could hit. timerfreq is not zero
    // here, since a group without a frequency is not put on the list.
    u64 max_value = ~0ULL / g->timerfreq;
    if ((u64)secs > max_value)
        return false;
    *ticks = (u64)secs * g->timerfreq;
    return true;
}

mpic_gtimer *detect_idle_cascade_timer(mpic_timer_group *g)
{
    for (const auto &c : mpic_timer_cascade_pairs) {
        // The test and the clearing of both bits happen with interrupts off, so that no interrupt
        // handler on this CPU can claim one of the timers in between.
        irq_save_guard guard;
        if ((g->idle & c.cascade_map) != c.cascade_map)
            continue;
        g->idle &= ~c.cascade_map;
        mpic_gtimer *t = &g->timer[c.timer_num];
        t->cascade_handle = &c;
        return t;
    }
    return nullptr;
}

// Splits the count over two timers: the upper one counts whole runs of 0xffffffff ticks and the
// lower one the rest. For 5000000000 ticks the upper gets 1 and the lower 705032705.
// mpic_get_remain_time joins them with the same factor, so both must change together.
void set_cascade_value(mpic_timer_group *g, const mpic_timer_cascade *c, u64 ticks)
{
    u32 tcr = ioread32be(g->group_tcr);
    tcr |= c->tcr_value | (c->tcr_value << MPIC_TIMER_TCR_ROVR_OFFSET);
    iowrite32be(tcr, g->group_tcr);
    u32 tmp_ticks = (u32)(ticks / MAX_TICKS_CASCADE);
    u32 rem_ticks = (u32)(ticks % MAX_TICKS_CASCADE);
    iowrite32be(0, timer_reg(g, c->timer_num, REG_CURRENT_COUNT));
    // The stop bit goes on the upper timer alone, which is the one mpic_start_timer later
    // releases.
    iowrite32be(tmp_ticks | TIMER_STOP, timer_reg(g, c->timer_num, REG_BASE_COUNT));
    iowrite32be(0, timer_reg(g, c->timer_num - 1, REG_CURRENT_COUNT));
    iowrite32be(rem_ticks, timer_reg(g, c->timer_num - 1, REG_BASE_COUNT));
}

mpic_gtimer *get_cascade_timer(mpic_timer_group *g, u64 ticks)
{
    // The upper count must leave bit 31 free for TIMER_STOP, so it may not exceed MAX_TICKS.
    if (ticks > (u64)MAX_TICKS * MAX_TICKS_CASCADE)
        return nullptr;
    mpic_gtimer *t = detect_idle_cascade_timer(g);
    if (!t)
        return nullptr;
    set_cascade_value(g, t->cascade_handle, ticks);
    return t;
}

// Walks the groups for an idle timer, or for an idle pair when the count needs more than 31 bits.
// At 1000000 ticks a second a single timer reaches 2147 seconds; 2148 takes a pair. The timer
// comes back claimed, loaded and stopped.
mpic_gtimer *get_timer(s64 secs)
{
    for (list_head *pos = timer_group_list.next; pos != &timer_group_list; pos = pos->next) {
        auto *g = container_of(pos, mpic_timer_group, node);
        u64 ticks;
        if (!convert_time_to_ticks(g, secs, &ticks))
            return nullptr;
        if (ticks > MAX_TICKS) {
            if (!(g->flags & FSL_GLOBAL_TIMER))
                return nullptr;
            mpic_gtimer *t = get_cascade_timer(g, ticks);
            // No idle pair in this group; a later one may still have one.
            if (!t)
                continue;
            return t;
        }
        for (u32 i = 0; i < TIMERS_PER_GROUP; i++) {
            irq_save_guard guard;
            u32 bit = 1u << i;
            if (!(g->idle & bit))
                continue;
            g->idle &= ~bit;
            // Undoes the reversed bitmap: bit 0 is timer 3, so timers are tried from 3 down to 0.
            u32 num = TIMERS_PER_GROUP - 1 - i;
            mpic_gtimer *t = &g->timer[num];
            iowrite32be((u32)ticks | TIMER_STOP, timer_reg(g, num, REG_BASE_COUNT));
            iowrite32be(0, timer_reg(g, num, REG_CURRENT_COUNT));
            // A null cascade_handle marks a single timer; stop, remaining time and return to idle
            // all branch on it.
            t->cascade_handle = nullptr;
            return t;
        }
    }
    return nullptr;
}
} // namespace

void mpic_start_timer(mpic_gtimer *handle)
{
    mpic_timer_group *g = group_of(handle);
    volatile u8 *base = timer_reg(g, handle->num, REG_BASE_COUNT);
    iowrite32be(ioread32be(base) & ~TIMER_STOP, base);
}

// Sets the stop bit but keeps the base count, then clears the current count, on both halves of a
// pair. The timer stays claimed, so mpic_start_timer can run it again with the same period.
void mpic_stop_timer(mpic_gtimer *handle)
{
    mpic_timer_group *g = group_of(handle);
    volatile u8 *base = timer_reg(g, handle->num, REG_BASE_COUNT);
    iowrite32be(ioread32be(base) | TIMER_STOP, base);
    iowrite32be(0, timer_reg(g, handle->num, REG_CURRENT_COUNT));
    if (handle->cascade_handle)
        iowrite32be(0, timer_reg(g, handle->num - 1, REG_CURRENT_COUNT));
}

void mpic_get_remain_time(mpic_gtimer *handle, s64 *secs)
{
    mpic_timer_group *g = group_of(handle);
    // The top bit of the register is a toggle flag and not part of the count.
    u64 ticks = ioread32be(timer_reg(g, handle->num, REG_CURRENT_COUNT)) & ~GTCCR_TOG;
    if (handle->cascade_handle) {
        u32 low = ioread32be(timer_reg(g, handle->num - 1, REG_CURRENT_COUNT));
        ticks = ticks * MAX_TICKS_CASCADE + low;
    }
    *secs = (s64)(ticks / g->timerfreq);
}

namespace {
// Back in the idle bitmap, a pair with its control bits cleared.
void return_to_idle(mpic_gtimer *handle)
{
    mpic_timer_group *g = group_of(handle);
    irq_save_guard guard;
    if (handle->cascade_handle) {
        const mpic_timer_cascade *c = handle->cascade_handle;
        u32 tcr = ioread32be(g->group_tcr);
        // Clears just this pair's two control bits, leaving the clock divider and other pairs
        // alone. It comes before the idle bits are set, so a timer is not offered again while
        // still cascaded.
        tcr &= ~(c->tcr_value | (c->tcr_value << MPIC_TIMER_TCR_ROVR_OFFSET));
        iowrite32be(tcr, g->group_tcr);
        g->idle |= c->cascade_map;
        handle->cascade_handle = nullptr;
    } else {
        g->idle |= TIMER_OFFSET(handle->num);
    }
}
} // namespace

// The order matters: the timer is stopped, then its interrupt is released, and last it is offered
// again. Setting the idle bit earlier would let a new owner claim it while the old handler was
// still registered.
void mpic_free_timer(mpic_gtimer *handle)
{
    mpic_stop_timer(handle);
    free_irq(handle->irq, handle->dev);
    return_to_idle(handle);
}

// Returns a stopped timer, or null when there is no group, the time is negative or too long, no
// timer is idle, or the interrupt is refused. The caller runs it with mpic_start_timer. The dev
// pointer is kept because mpic_free_timer must pass the same one to free_irq.
mpic_gtimer *mpic_request_timer(irq_handler_t fn, void *dev, s64 secs)
{
    if (list_empty(&timer_group_list) || secs < 0)
        return nullptr;
    mpic_gtimer *t = get_timer(secs);
    if (!t)
        return nullptr;
    // A refused interrupt was never requested: freeing it would warn.
    if (request_irq(t->irq, fn, IRQ_TRIGGER_LOW, "global-timer", dev)) {
        mpic_stop_timer(t);
        return_to_idle(t);
        return nullptr;
    }
    t->dev = dev;
    return t;
}

namespace {
int timer_group_get_freq(mpic_timer_group *g)
{
    if (g->flags & FSL_GLOBAL_TIMER) {
        // The clock rate is read from the interrupt controller's node, not from the timer group's
        // own.
        of_node *dn = of_find_compatible_node(nullptr, nullptr, "fsl,mpic");
        u32 clk = 0;
        if (dn) {
            (void)of_property_read_u32(dn, "clock-frequency", &clk);
            of_node_put(dn);
        }
        if (!clk)
            return -EINVAL;
        // A 400000000 Hz clock gives 6250000 ticks a second. A clock below 64 Hz shifts down to
        // zero and is refused by the return below.
        g->timerfreq = clk >> 6; // the divider of 64 set below
    }
    return g->timerfreq ? 0 : -EINVAL;
}

// Reads pairs of first timer and count, or takes all four timers when the property is absent. The
// pair {2, 2} makes timers 2 and 3 available and sets idle to 0x3.
int timer_group_get_irq(of_node *np, mpic_timer_group *g)
{
    static const u32 all_timer[] = {0, TIMERS_PER_GROUP};
    int len;
    const __be32 *p = static_cast<const __be32 *>(of_get_property(np, "fsl,available-ranges", &len));
    const u32 *ranges = nullptr;
    u32 native[2 * TIMERS_PER_GROUP];
    if (p && len % (2 * sizeof(u32))) {
        pr_err("%pOF: malformed available-ranges property.\n", np);
        return -EINVAL;
    }
    u32 count;
    if (!p) {
        ranges = all_timer;
        count = 1;
    } else {
        count = (u32)len / (2 * sizeof(u32));
        // native holds four pairs, so further ones are ignored.
        if (count > TIMERS_PER_GROUP)
            count = TIMERS_PER_GROUP;
        for (u32 i = 0; i < 2 * count; i++)
            native[i] = be32_to_cpu(p[i]);
        ranges = native;
    }
    int irq_index = 0;
    for (u32 i = 0; i < count; i++) {
        u32 offset = ranges[2 * i], n = ranges[2 * i + 1];
        for (u32 j = 0; j < n; j++) {
            if (offset + j >= TIMERS_PER_GROUP)
                break;
            // Interrupts are numbered over the available timers, not over all four: with the pair
            // {2, 2}, timer 2 takes index 0 and timer 3 index 1.
            unsigned int irq = irq_of_parse_and_map(np, irq_index);
            if (!irq) {
                pr_err("%pOF: irq parse and map failed.\n", np);
                return -EINVAL;
            }
            mpic_gtimer *t = &g->timer[offset + j];
            t->irq = irq;
            t->num = offset + j;
            g->idle |= TIMER_OFFSET(offset + j);
            irq_index++;
        }
    }
    return 0;
}

void timer_group_init(of_node *np)
{
    // Zeroed memory matters: idle starts empty, and the cleanup at out tells from null pointers
    // what was mapped.
    auto *g = static_cast<mpic_timer_group *>(kzalloc(sizeof(mpic_timer_group), GFP_KERNEL));
    if (!g) {
        pr_err("%pOF: cannot allocate memory for group.\n", np);
        return;
    }
    if (of_device_is_compatible(np, "fsl,mpic-global-timer"))
        g->flags |= FSL_GLOBAL_TIMER;
    for (u32 i = 0; i < TIMERS_PER_GROUP; i++)
        g->timer[i].num = i;
    g->regs = of_iomap(np, 0);
    if (!g->regs) {
        pr_err("%pOF: cannot ioremap timer register address.\n", np);
        goto out;
    }
    if (g->flags & FSL_GLOBAL_TIMER) {
        g->group_tcr = of_iomap(np, 1);
        if (!g->group_tcr) {
            pr_err("%pOF: cannot ioremap tcr address.\n", np);
            goto out;
        }
    }
    if (timer_group_get_freq(g)) {
        pr_err("%pOF: cannot get timer frequency.\n", np);
        goto out;
    }
    if (timer_group_get_irq(np, g)) {
        pr_err("%pOF: cannot get timer irqs.\n", np);
        goto out;
    }
    // The group is listed after the last step that can fail, so the cleanup path never has to
    // unlink it.
    list_add_tail(&g->node, &timer_group_list);
    if (g->flags & FSL_GLOBAL_TIMER)
        iowrite32be(ioread32be(g->group_tcr) | MPIC_TIMER_TCR_CLKDIV, g->group_tcr);
    return;
out:
    if (g->group_tcr)
        iounmap(g->group_tcr);
    if (g->regs)
        iounmap(g->regs);
    kfree(g);
}

// Puts the divider bits back in each global group and keeps the other control bits. timerfreq was
// computed for this divider, so without it the timers would run at the wrong rate.
void mpic_timer_reprogram_clock()
{
    for (list_head *pos = timer_group_list.next; pos != &timer_group_list; pos = pos->next) {
        auto *g = container_of(pos, mpic_timer_group, node);
        if (g->flags & FSL_GLOBAL_TIMER)
            iowrite32be(ioread32be(g->group_tcr) | MPIC_TIMER_TCR_CLKDIV, g->group_tcr);
    }
}

constinit syscore_ops mpic_timer_syscore_ops = {{nullptr, nullptr}, nullptr, mpic_timer_reprogram_clock, nullptr};
} // namespace

int mpic_timer_discover()
{
    // Each lookup resumes after the node just handled. A group that fails to initialise is dropped
    // and the rest are still tried; -ENODEV means that none was usable.
    for (of_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,mpic-global-timer"); np;
         np = of_find_compatible_node(np, nullptr, "fsl,mpic-global-timer"))
        timer_group_init(np);
    register_syscore_ops(&mpic_timer_syscore_ops);
    return list_empty(&timer_group_list) ? -ENODEV : 0;
}
subsys_startup_call(mpic_timer_discover);
