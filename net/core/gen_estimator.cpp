// Rate estimators: a wheel timer samples a byte and packet counter pair
// every 2^intvl_log quarter seconds and moves two averages (scaled by 256)
// by 2^-ewma_log of their distance to the new rate. Shifts only.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/slab.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/compiler.h>
#include <morvu/atomic.h>

// In line: the tick then makes no call before its re-arm, and keeps no
// return address or estimator pointer across one.
[[gnu::always_inline]] static inline void rate_estimator_fetch(const rate_estimator *e, qdisc_basic_stats *b)
{
    // The sources are set when the estimator is made and never change:
    // read once, before the lock, which makes the compiler read again.
    const auto lock = e->stats_lock;
    const auto running = e->running;
    const auto cpu = e->cpu_bstats;
    const auto bstats = e->bstats;
    // A plain record with no lock and no running counter, the usual
    // source, is copied after one test of all three.
    if (likely(!(reinterpret_cast<uintptr_t>(lock) | reinterpret_cast<uintptr_t>(running) |
                 reinterpret_cast<uintptr_t>(cpu)))) {
        b->bytes = bstats->bytes;
        b->packets = bstats->packets;
        return;
    }
    const auto gather = [&]() __attribute__((always_inline)) {
        if (cpu)
            *b = {};
        gnet_stats_gather_basic(running, b, cpu, bstats);
    };
    if (lock) {
        spin_lock(lock);
        gather();
        spin_unlock(lock);
    } else {
        gather();
    }
}

// 64-bit shifts by a count known to lie in 1..31 (the parameters' ranges):
// two words and no test of the count.
[[gnu::always_inline]] static inline u64 shl64_short(u64 v, unsigned n)
{
    const u32 hi = (u32)(v >> 32), lo = (u32)v;
    return (u64)((hi << n) | (lo >> (32 - n))) << 32 | (u32)(lo << n);
}

[[gnu::always_inline]] static inline u64 shr64_short(u64 v, unsigned n)
{
    const u32 hi = (u32)(v >> 32), lo = (u32)v;
    return (u64)(hi >> n) << 32 | (u32)((lo >> n) | (hi << (32 - n)));
}

static void rate_estimator_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, rate_estimator, rcu));
}

// The record holds only counters: no guard for the stack copy.
__fast_path void rate_estimator_tick(wheel_timer *t)
{
    rate_estimator *e = container_of(t, rate_estimator, timer);
    qdisc_basic_stats b;
    rate_estimator_fetch(e, &b);

    // The differences first, so that the counters and last samples are
    // not live beside them. Only the tick reads the last sample.
    const u64 dbytes = b.bytes - e->last_bytes;
    e->last_bytes = b.bytes;
    const u64 dpackets = b.packets - e->last_packets;
    e->last_packets = b.packets;

    // intvl_log is 0..5 and ewma_log 1..30, as the parameters were checked.
    const unsigned up = 10u - e->intvl_log, down = e->ewma_log;
    // The new rates scaled before the window and the averages read only
    // inside it (the barrier), so that few values are live at once.
    const u64 rbytes = shr64_short(shl64_short(dbytes, up), down);
    const u64 rpackets = shr64_short(shl64_short(dpackets, up), down);
    barrier();

    // One writer, the timer of this estimator. The count is read again
    // for its closing step rather than kept beside the averages.
    WRITE_ONCE(e->seq, e->seq + 1);
    smp_wmb();
    {
        const u64 avbps = e->avbps;
        e->avbps = avbps + (rbytes - shr64_short(avbps, down));
    }
    barrier();
    {
        const u64 avpps = e->avpps;
        e->avpps = avpps + (rpackets - shr64_short(avpps, down));
    }
    smp_wmb();
    WRITE_ONCE(e->seq, READ_ONCE(e->seq) + 1);

    const unsigned long now = jiffies;
    unsigned long next = e->next_jiffies + (25ul << e->intvl_log);
    // A late timer samples again one tick later instead of catching up.
    if (!time_after((u32)next, (u32)now))
        next = now + 1;
    e->next_jiffies = next;
    (void)mod_timer(&e->timer, (u32)next);
}

int gen_new_estimator(qdisc_basic_stats *bstats, qdisc_basic_stats *cpu_bstats, rate_estimator **rate_est,
                      spinlock_t *lock, u32 *running, const netlink_attribute *opt)
{
    if (nla_len(opt) < (int)sizeof(tc_estimator_params))
        return -EINVAL;
    const tc_estimator_params *parm = static_cast<const tc_estimator_params *>(nla_data(opt));
    if (parm->interval < -2 || parm->interval > 3)
        return -EINVAL;
    if (parm->ewma_log == 0 || parm->ewma_log >= 31)
        return -EINVAL;

    rate_estimator *est = static_cast<rate_estimator *>(kzalloc(sizeof(*est), GFP_KERNEL));
    if (!est)
        return -ENOBUFS;
    est->bstats = bstats;
    est->stats_lock = lock;
    est->running = running;
    est->cpu_bstats = cpu_bstats;
    est->ewma_log = parm->ewma_log;
    est->intvl_log = (u8)(parm->interval + 2);
    est->seq = 0;

    qdisc_basic_stats b;
    if (lock)
        local_bh_disable();
    rate_estimator_fetch(est, &b);
    if (lock)
        local_bh_enable();
    est->last_bytes = b.bytes;
    est->last_packets = b.packets;

    if (lock)
        local_bh_disable();
    rate_estimator *old = *rate_est;
    if (old) {
        (void)timer_delete_sync(&old->timer);
        est->avbps = old->avbps;
        est->avpps = old->avpps;
    }
    est->next_jiffies = jiffies + (25ul << est->intvl_log);
    timer_setup(&est->timer, rate_estimator_tick, 0);
    (void)mod_timer(&est->timer, (u32)est->next_jiffies);
    __atomic_store_n(rate_est, est, __ATOMIC_RELEASE);
    if (lock)
        local_bh_enable();
    if (old)
        call_rcu(&old->rcu, rate_estimator_free_rcu);
    return 0;
}

int gen_replace_estimator(qdisc_basic_stats *bstats, qdisc_basic_stats *cpu_bstats, rate_estimator **rate_est,
                          spinlock_t *lock, u32 *running, const netlink_attribute *opt)
{
    return gen_new_estimator(bstats, cpu_bstats, rate_est, lock, running, opt);
}

void gen_kill_estimator(rate_estimator **rate_est)
{
    rate_estimator *est = __atomic_exchange_n(rate_est, nullptr, __ATOMIC_ACQ_REL);
    if (est) {
        (void)timer_delete_sync(&est->timer);
        call_rcu(&est->rcu, rate_estimator_free_rcu);
    }
}

bool gen_estimator_active(rate_estimator **rate_est) { return __atomic_load_n(rate_est, __ATOMIC_ACQUIRE) != nullptr; }

bool gen_estimator_read(rate_estimator **rate_est, gnet_stats_rate_est64 *sample)
{
    const rate_estimator *est = __atomic_load_n(rate_est, __ATOMIC_ACQUIRE);
    if (!est)
        return false;
    u32 seq;
    do {
        while ((seq = smp_load_acquire(&est->seq)) & 1)
            ;
        sample->bps = est->avbps >> 8;
        sample->pps = est->avpps >> 8;
    } while (smp_load_acquire(&est->seq) != seq);
    return true;
}
