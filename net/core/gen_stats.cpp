// Statistics dumps: a nest of typed counter attributes and, for older
// readers, the flat combined record and kind statistics beside it.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>

// A failed write ends the dump: the lock goes and the kept copy is freed.
static int dump_fail(gnet_dump_ctx *d)
{
    // Bottom halves were disabled only together with taking the lock, so both are undone under the
    // same test.
    if (d->lock) {
        spin_unlock(d->lock);
        local_bh_enable();
    }
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
    // After -1 the dump is over: the lock pointer is still set, so another finish call would
    // unlock a second time.
    return -1;
}

// Attribute writes go through here, so a caller that sees a failure only has to return -1; the
// cleanup is already done.
static int dump_put(gnet_dump_ctx *d, int type, const void *buf, int size)
{
    if (nla_put_64bit(d->skb, type, size, buf, d->padattr))
        return dump_fail(d);
    return 0;
}

int gnet_stats_start_copy_compat(skbuff *skb, int type, int tc_stats_type, int xstats_type, spinlock_t *lock,
                                 gnet_dump_ctx *d, int padattr)
{
    memset(d, 0, sizeof(*d));
    // The nest's header will land at the current end of the buffer, so its address is taken before
    // the write. With type 0 the pointer stays null and the copy functions write no nested
    // attributes.
    if (type)
        d->tail = reinterpret_cast<netlink_attribute *>(skb->tail);
    d->skb = skb;
    d->compat_tc_stats = tc_stats_type;
    d->compat_xstats = xstats_type;
    d->padattr = padattr;
    if (lock) {
        d->lock = lock;
        // Bottom halves go off before the lock is taken, so a softirq on this CPU cannot spin on a
        // lock its own CPU holds. Both stay in force until the dump finishes or fails.
        local_bh_disable();
        spin_lock(lock);
    }
    if (d->tail) {
        // The header is written empty, and its length is filled in when the dump finishes.
        if (dump_put(d, type, nullptr, 0))
            return -1;
        // A pad written first for alignment is not the nest's header.
        if (d->tail->type == padattr)
            d->tail = reinterpret_cast<netlink_attribute *>(reinterpret_cast<u8 *>(d->tail) +
                                                            NLA_ALIGN(d->tail->len));
    }
    return 0;
}

int gnet_stats_start_copy(skbuff *skb, int type, spinlock_t *lock, gnet_dump_ctx *d, int padattr)
{
    return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d, padattr);
}

void __gnet_stats_copy_basic(const u32 *running, qdisc_basic_stats *out, const qdisc_basic_stats *cpu,
                             const qdisc_basic_stats *b)
{
    gnet_stats_gather_basic(running, out, cpu, b);
}

static int copy_basic(const u32 *running, gnet_dump_ctx *d, const qdisc_basic_stats *cpu,
                      const qdisc_basic_stats *b, int type)
{
    qdisc_basic_stats bs = {};
    __gnet_stats_copy_basic(running, &bs, cpu, b);
    // Only the software counters feed the flat record; a hardware copy leaves it as it was.
    if (d->compat_tc_stats && type == TC_STATS_ATTR_BASIC) {
        d->tc_stats.bytes = bs.bytes;
        d->tc_stats.packets = (u32)bs.packets;
    }
    if (d->tail) {
        gnet_stats_basic_wire w = {bs.bytes, (u32)bs.packets, 0};
        if (dump_put(d, type, &w, sizeof(w)))
            return -1;
        // The basic record has 32 bits for packets, so a larger count is repeated in full. For
        // 4294967301 packets the record says 5 and the extra attribute carries the whole number.
        if (bs.packets >> 32) {
            const u64 p = bs.packets;
            if (dump_put(d, TC_STATS_ATTR_PKT64, &p, sizeof(p)))
                return -1;
        }
    }
    return 0;
}

int gnet_stats_copy_basic(const u32 *running, gnet_dump_ctx *d, const qdisc_basic_stats *cpu,
                          const qdisc_basic_stats *b)
{
    return copy_basic(running, d, cpu, b, TC_STATS_ATTR_BASIC);
}

int gnet_stats_copy_basic_hw(const u32 *running, gnet_dump_ctx *d, const qdisc_basic_stats *cpu,
                             const qdisc_basic_stats *b)
{
    return copy_basic(running, d, cpu, b, TC_STATS_ATTR_BASIC_HW);
}

int gnet_stats_copy_rate_est(gnet_dump_ctx *d, rate_estimator **rate_est)
{
    gnet_stats_rate_est64 sample;
    // Having no estimator is not an error; the dump just goes on without a rate.
    if (!gen_estimator_read(rate_est, &sample))
        return 0;
    // A byte rate too large for the old field is capped and does not wrap: 5000000000 becomes
    // 4294967295, and the 64-bit attribute below then gives the true value.
    gnet_stats_rate_est_wire est = {(u32)(sample.bps >> 32 ? 0xFFFFFFFFu : sample.bps), (u32)sample.pps};
    if (d->compat_tc_stats) {
        d->tc_stats.bps = est.bps;
        d->tc_stats.pps = est.pps;
    }
    if (d->tail) {
        if (dump_put(d, TC_STATS_ATTR_RATE_EST, &est, sizeof(est)))
            return -1;
        if (sample.bps >> 32) {
            gnet_stats_rate_est64_wire w = {sample.bps, sample.pps};
            return dump_put(d, TC_STATS_ATTR_RATE_EST64, &w, sizeof(w));
        }
    }
    return 0;
}

void __gnet_stats_copy_queue(qdisc_queue_stats *out, const qdisc_queue_stats *cpu, const qdisc_queue_stats *q,
                             u32 qlen)
{
    // The per-CPU branch adds to the output, so that must start zeroed, while the other branch
    // overwrites it.
    if (cpu) {
        out->qlen = 0;
        out->backlog += cpu->backlog;
        out->drops += cpu->drops;
        out->requeues += cpu->requeues;
        out->overlimits += cpu->overlimits;
    } else {
        *out = *q;
    }
    // The caller's queue length wins in both branches, whatever the records hold.
    out->qlen = qlen;
}

int gnet_stats_copy_queue(gnet_dump_ctx *d, const qdisc_queue_stats *cpu, const qdisc_queue_stats *q, u32 qlen)
{
    qdisc_queue_stats qs = {};
    __gnet_stats_copy_queue(&qs, cpu, q, qlen);
    if (d->compat_tc_stats) {
        d->tc_stats.drops = qs.drops;
        d->tc_stats.qlen = qs.qlen;
        d->tc_stats.backlog = qs.backlog;
        d->tc_stats.overlimits = qs.overlimits;
    }
    if (d->tail) {
        gnet_stats_queue_wire w = {qs.qlen, qs.backlog, qs.drops, qs.requeues, qs.overlimits};
        return dump_put(d, TC_STATS_ATTR_QUEUE, &w, sizeof(w));
    }
    return 0;
}

int gnet_stats_copy_app(gnet_dump_ctx *d, const void *st, int len)
{
    if (d->compat_xstats) {
        // The flat copy is written only at the end of the dump, so the data is kept until then.
        // The allocation must not sleep, because the lock may be held.
        d->xstats = kmemdup(st, (size_t)len, GFP_ATOMIC);
        if (!d->xstats)
            return dump_fail(d);
        d->xstats_len = len;
    }
    if (d->tail)
        return dump_put(d, TC_STATS_ATTR_APP, st, len);
    return 0;
}

int gnet_stats_finish_copy(gnet_dump_ctx *d)
{
    // The length is fixed before the flat records are added, so they lie after the nest and not
    // inside it. A header at offset 100 with the buffer ending at 164 gets length 64.
    if (d->tail)
        d->tail->len = (u16)(d->skb->tail - reinterpret_cast<u8 *>(d->tail));
    if (d->compat_tc_stats && dump_put(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats)))
        return -1;
    // The kept copy is tested too, because the caller may have supplied no kind statistics.
    if (d->compat_xstats && d->xstats && dump_put(d, d->compat_xstats, d->xstats, d->xstats_len))
        return -1;
    // The lock goes only after the last write that can fail, since dump_fail would release it
    // itself.
    if (d->lock) {
        spin_unlock(d->lock);
        local_bh_enable();
    }
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
    return 0;
}
