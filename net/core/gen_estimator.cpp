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

// A 64-bit shift right by a count known to lie in 1..31 (the weight's
// range): two words and no test of the count.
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
    // (d << up) >> down in words, shifting each word once where two 64-bit
    // shifts would shift it twice. The high word keeps no bit above
    // 31 - down, which are the ones the left shift drops: it is
    // (hi << up) >> down, with the low word's top bits below them when up
    // is the larger, the low word then moving left by up - down. Otherwise
    // the pair moves right by down - up, the high word's bits coming into
    // the low one by two shifts (one of 32 would be undefined).
    const u32 bh = (u32)(dbytes >> 32), bl = (u32)dbytes, ph = (u32)(dpackets >> 32), pl = (u32)dpackets;
    u32 rbh = (bh << up) >> down, rph = (ph << up) >> down, rbl, rpl;
    const int n = (int)(up - down); // -25..9: its sign is the test
    if (n > 0) {
        rbh |= bl >> (32 - n);
        rph |= pl >> (32 - n);
        rbl = bl << n;
        rpl = pl << n;
    } else {
        rbl = (bl >> -n) | ((bh << 1) << (31 + n));
        rpl = (pl >> -n) | ((ph << 1) << (31 + n));
    }
    const u64 rbytes = (u64)rbh << 32 | rbl, rpackets = (u64)rph << 32 | rpl;

    // One writer, the timer of this estimator: the packets' average is
    // worked out before the count opens, so that the count is live only
    // beside the bytes' one (read inside, after the fence).
    const u64 avpps = e->avpps;
    const u64 npps = avpps + (rpackets - shr64_short(avpps, down));
    // Held here: the compiler would sink the sum below the count's load
    // and keep both live beside the bytes' average.
    u32 npps_hi = (u32)(npps >> 32), npps_lo = (u32)npps;
    asm volatile("" : "+r"(npps_hi), "+r"(npps_lo) : : "memory");
    const u32 seq = e->seq;
    WRITE_ONCE(e->seq, seq + 1);
    smp_wmb();
    e->avpps = (u64)npps_hi << 32 | npps_lo;
    {
        const u64 avbps = e->avbps;
        e->avbps = avbps + (rbytes - shr64_short(avbps, down));
    }
    smp_wmb();
    WRITE_ONCE(e->seq, seq + 2);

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
