// Counter dumps shared by qdiscs, classes and actions, and the rate
// estimator that keeps moving averages of a counter pair.
#pragma once
#include <morvu/types.h>
#include <morvu/timer.h>
#include <morvu/rcupdate.h>
#include <morvu/spinlock.h>
#include <morvu/irqflags.h>
#include <morvu/atomic.h>
#include <net/sch_generic.h>

// Counters are gathered from a per-CPU or a plain record and dumped as netlink attributes. One
// gnet_dump_ctx carries the state of a dump, so a start call comes first, the copy calls use the
// same context, and the finish call ends it. The rate estimator runs beside this from a timer,
// holding pointers to the live counters along with its last totals and averages.
enum : int {
    TC_STATS_ATTR_UNSPEC,
    TC_STATS_ATTR_BASIC,
    TC_STATS_ATTR_RATE_EST,
    TC_STATS_ATTR_QUEUE,
    TC_STATS_ATTR_APP,
    TC_STATS_ATTR_RATE_EST64,
    TC_STATS_ATTR_PAD,
    TC_STATS_ATTR_BASIC_HW,
    TC_STATS_ATTR_PKT64,
};

// Wire records, host byte order.
struct gnet_stats_basic_wire {
    u64 bytes;
    u32 packets;
    // Names the four bytes that u64 alignment would add anyway, so they can be cleared like any
    // field and do not carry stale memory to the reader.
    u32 pad;
};
static_assert(sizeof(gnet_stats_basic_wire) == 16);
struct gnet_stats_rate_est_wire {
    // Tops out at 4294967295; a rate of 5000000000 fits only the 64-bit record.
    u32 bps;
    u32 pps;
};
struct gnet_stats_rate_est64_wire {
    u64 bps;
    u64 pps;
};
struct gnet_stats_queue_wire {
    u32 qlen, backlog, drops, requeues, overlimits;
};
static_assert(sizeof(gnet_stats_queue_wire) == 20);
// The flat combined record of older readers.
struct tc_stats_flat {
    u64 bytes;
    u32 packets;
    u32 drops;
    u32 overlimits;
    u32 bps;
    u32 pps;
    u32 qlen;
    u32 backlog;
    // Fills the record from 8 + 7 * 4 = 36 bytes to the 40 that the alignment of bytes demands.
    u32 pad;
};
static_assert(sizeof(tc_stats_flat) == 40);

struct gnet_dump_ctx {
    spinlock_t *lock;
    skbuff *skb;
    netlink_attribute *tail;
    int compat_tc_stats;
    int compat_xstats;
    int padattr;
    void *xstats;
    int xstats_len;
    // Held by value, so its fields can be collected over several copy calls.
    tc_stats_flat tc_stats;
};

struct tc_estimator_params {
    // Signed, whereas intvl_log in the estimator is unsigned: storing -2 there unconverted would
    // give 254.
    s8 interval;
    u8 ewma_log;
};

// The counter, lock and running pointers are borrowed. What they point at must outlive the
// estimator, since its timer can fire until it is killed.
struct rate_estimator {
    qdisc_basic_stats *bstats;
    spinlock_t *stats_lock;
    u32 *running;
    qdisc_basic_stats *cpu_bstats;
    u8 ewma_log;
    u8 intvl_log;
    u32 seq;
    u64 last_packets;
    u64 last_bytes;
    u64 avpps;
    u64 avbps;
    unsigned long next_jiffies;
    wheel_timer timer;
    // Lets the memory be freed after a grace period, so readers that already hold the pointer can
    // finish.
    rcu_callback_node rcu;
};

struct gnet_stats_rate_est64 {
    u64 bps;
    u64 pps;
};

[[nodiscard]] int gnet_stats_start_copy_compat(skbuff *skb, int type, int tc_stats_type, int xstats_type,
                                               spinlock_t *lock, gnet_dump_ctx *d, int padattr);
[[nodiscard]] int gnet_stats_start_copy(skbuff *skb, int type, spinlock_t *lock, gnet_dump_ctx *d, int padattr);
[[nodiscard]] int gnet_stats_copy_basic(const u32 *running, gnet_dump_ctx *d, const qdisc_basic_stats *cpu,
                                        const qdisc_basic_stats *b);
[[nodiscard]] int gnet_stats_copy_basic_hw(const u32 *running, gnet_dump_ctx *d, const qdisc_basic_stats *cpu,
                                           const qdisc_basic_stats *b);
// The gathering step, inline for the estimator's tick: per-CPU counters
// are added to out, a plain record copied under its running counter.
[[gnu::always_inline]] inline void gnet_stats_gather_basic(const u32 *running, qdisc_basic_stats *out,
                                                           const qdisc_basic_stats *cpu, const qdisc_basic_stats *b)
{
    if (cpu) {
        // One processor: its record is the whole per-CPU set.
        irq_save_guard irq;
        // This branch adds, so out must start zeroed: with 100 already in it and 50 in cpu, the
        // result is 150. Interrupts are off so that a handler on this processor cannot change the
        // record between the two reads. Both running and b are ignored here.
        out->bytes += cpu->bytes;
        out->packets += cpu->packets;
        return;
    }
    u32 seq;
    // An odd count means an update is in progress. If running reads 6 before the copy and 6 after
    // it, the copy stands; if it then reads 7 or 8, the loop goes round again.
    do {
        // Without a running counter there is one pass and no retry, so a steady b is up to the
        // caller. With one, this spins until the count is even, so it must not be reached from a
        // context that has interrupted the writer on the same processor.
        if (running)
            while ((seq = smp_load_acquire(running)) & 1)
                ;
        else
            seq = 0;
        // Assigned, not added, unlike the per-CPU branch: a retry simply overwrites the earlier
        // copy, where adding would count it twice.
        out->bytes = b->bytes;
        out->packets = b->packets;
    } while (running && smp_load_acquire(running) != seq);
}
void __gnet_stats_copy_basic(const u32 *running, qdisc_basic_stats *out, const qdisc_basic_stats *cpu,
                             const qdisc_basic_stats *b);
[[nodiscard]] int gnet_stats_copy_rate_est(gnet_dump_ctx *d, rate_estimator **rate_est);
// The queue length is an argument of its own, apart from the two counter records.
[[nodiscard]] int gnet_stats_copy_queue(gnet_dump_ctx *d, const qdisc_queue_stats *cpu, const qdisc_queue_stats *q,
                                        u32 qlen);
void __gnet_stats_copy_queue(qdisc_queue_stats *out, const qdisc_queue_stats *cpu, const qdisc_queue_stats *q,
                             u32 qlen);
[[nodiscard]] int gnet_stats_copy_app(gnet_dump_ctx *d, const void *st, int len);
[[nodiscard]] int gnet_stats_finish_copy(gnet_dump_ctx *d);

// Takes the address of the caller's slot, as do the replace, kill and read calls, so the estimator
// behind it can change while the slot stays put.
[[nodiscard]] int gen_new_estimator(qdisc_basic_stats *bstats, qdisc_basic_stats *cpu_bstats,
                                    rate_estimator **rate_est, spinlock_t *lock, u32 *running,
                                    const netlink_attribute *opt);
[[nodiscard]] int gen_replace_estimator(qdisc_basic_stats *bstats, qdisc_basic_stats *cpu_bstats,
                                        rate_estimator **rate_est, spinlock_t *lock, u32 *running,
                                        const netlink_attribute *opt);
// Has to come before the counters or lock given at creation are freed.
void gen_kill_estimator(rate_estimator **rate_est);
bool gen_estimator_active(rate_estimator **rate_est);
// Check the result before using sample, as false means there was no estimate to read.
bool gen_estimator_read(rate_estimator **rate_est, gnet_stats_rate_est64 *sample);
// Gets only the timer, which is embedded in rate_estimator, so the estimator is found from the
// timer's address.
void rate_estimator_tick(wheel_timer *t);
