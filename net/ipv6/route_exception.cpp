// IPv6 route exceptions: per-destination clones a next hop keeps in a
// 1024-bucket table keyed by a boot-time SipHash key, bounded per bucket by
// a limit drawn for each insertion; path MTU learning that fills it, and
// removal, flushing and ageing. Changes hold the exception lock with soft
// interrupts disabled; lookups read the chains under RCU.
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ip6_core_calls.h>
#include <net/lwtunnel.h>
#include <net/neighbour.h>
#include <net/nexthop.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/netdevice.h>
#include <morvu/random.h>
#include <morvu/siphash.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// A single lock covers the exception tables of all next hops: chains, depths, the bucket word and
// the fib_rt_cache count. Code that holds it must allocate with GFP_ATOMIC, as it may not sleep.
constinit spinlock_t rt6_exception_lock = {0};
constinit siphash_key rt6_exception_key = {};
constinit bool rt6_exception_key_set = false;

// Bit 0 of a next hop's bucket word, free because the allocated table is aligned. It marks a next
// hop that must accept no further exceptions.
constexpr unsigned long FLUSHED = 1ul;

// Soft interrupts go off before the lock is taken. Otherwise one arriving on this CPU could try to
// take the lock its own CPU already holds and spin forever.
void exc_lock()
{
    local_bh_disable();
    spin_lock(&rt6_exception_lock);
}

void exc_unlock()
{
    spin_unlock(&rt6_exception_lock);
    local_bh_enable();
}

// The word is 0 before the first insertion, a plain pointer in use, a pointer with FLUSHED during
// the final flush, and FLUSHED alone afterwards. Masking turns the first and last into null, so
// callers need one test.
inline ipv6_exception_bucket *buckets_of(const fib6_nexthop *nh)
{
    return reinterpret_cast<ipv6_exception_bucket *>(READ_ONCE(nh->rt6i_exception_bucket) & ~FLUSHED);
}

// An address into the hash block (zero for none): four word moves where it
// is word aligned, as the kernel's own records and headers are.
inline void addr_move(u8 *to, const u8 *from)
{
    // The target must be word aligned; the hash block, declared with 8-byte alignment, satisfies
    // that.
    auto *d = reinterpret_cast<mem_word_alias *>(to);
    if (!from) {
        d[0] = d[1] = d[2] = d[3] = 0;
    } else if (!(reinterpret_cast<uintptr_t>(from) & 3)) {
        const auto *w = reinterpret_cast<const mem_word_alias *>(from);
        d[0] = w[0];
        d[1] = w[1];
        d[2] = w[2];
        d[3] = w[3];
    } else {
        ipv6_addr_copy(to, from);
    }
}

// A clone's addresses sit word aligned in its route; a key off a word
// boundary takes the byte compare.
noinline ipv6_route_exception *find_in_unaligned(ipv6_exception_bucket *bucket, const u8 *daddr,
                                                                  const u8 *saddr)
{
    for (ipv6_route_exception *e = rcu_dereference(bucket->chain); e; e = rcu_dereference(e->next)) {
        const ipv6_route *rt = e->rt6i;
        // A null saddr means the route has no source prefix, and the destination alone decides.
        if (!memcmp(rt->rt6i_dst.addr, daddr, 16) && (!saddr || !memcmp(rt->rt6i_src.addr, saddr, 16)))
            return e;
    }
    return nullptr;
}

// The destinations of one route's exceptions share its prefix, so the last
// word is tested first and rejects almost every other entry alone.
ipv6_route_exception *find_in(ipv6_exception_bucket *bucket, const u8 *daddr, const u8 *saddr)
{
    // Either pointer off a word boundary leaves one of the low two bits set in the union. A null
    // saddr adds no bits, so it does not force the slow path.
    if ((reinterpret_cast<uintptr_t>(daddr) | reinterpret_cast<uintptr_t>(saddr)) & 3) [[unlikely]]
        return find_in_unaligned(bucket, daddr, saddr);
    const auto *d = reinterpret_cast<const mem_word_alias *>(daddr);
    const u32 last = d[3];
    for (ipv6_route_exception *e = rcu_dereference(bucket->chain); e; e = rcu_dereference(e->next)) {
        const ipv6_route *rt = e->rt6i;
        const auto *r = reinterpret_cast<const mem_word_alias *>(rt->rt6i_dst.addr);
        if (r[3] != last) [[likely]]
            continue;
        // The XOR of equal words is 0, so the OR is 0 only when the three remaining words match;
        // one branch does for three compares.
        if ((r[0] ^ d[0]) | (r[1] ^ d[1]) | (r[2] ^ d[2]))
            continue;
        if (!saddr)
            return e;
        const auto *rs = reinterpret_cast<const mem_word_alias *>(rt->rt6i_src.addr);
        const auto *s = reinterpret_cast<const mem_word_alias *>(saddr);
        if (!((rs[0] ^ s[0]) | (rs[1] ^ s[1]) | (rs[2] ^ s[2]) | (rs[3] ^ s[3])))
            return e;
    }
    return nullptr;
}

// Runs after a grace period, as a lookup under RCU may still be standing on the entry when it is
// unlinked.
void exception_free_rcu(rcu_callback_node *head) { kfree(container_of(head, ipv6_route_exception, rcu)); }

// Under the lock: unlink e (found at *pp) from bucket and let its clone go.
void exception_remove(ipv6_exception_bucket *bucket, ipv6_route_exception **pp)
{
    // Since *pp holds the following entry afterwards, a loop that removes while walking must stay
    // on the same pp instead of advancing.
    ipv6_route_exception *e = *pp;
    ipv6_route *rt = e->rt6i;
    // Uses the device to find the namespace, so it has to precede dst_dev_put, which gives the
    // device up.
    if (rt->dst.dev)
        fib6_net(dev_net(rt->dst.dev))->rt6_stats->fib_rt_cache--;
    // The exchange hands the reference to exactly one taker, so it is dropped once. A null from
    // later tells ipv6_exception_route_remove that this clone has already left the table.
    fib6_info *from = xchg(&rt->from, nullptr);
    fib6_info_release(from);
    // Sockets still holding it fail their next check and keep no device.
    dst_dev_put(&rt->dst);
    // e->next is left intact, so a reader standing on e still reaches the rest of the chain.
    rcu_assign_pointer(*pp, e->next);
    // Drops the reference the table held. It comes last among the uses of rt, because the clone
    // may be freed by it.
    dst_release(&rt->dst);
    call_rcu(&e->rcu, exception_free_rcu);
    WARN_ON_ONCE(bucket->depth <= 0);
    bucket->depth--;
}

// Finds the link that points at e, which exception_remove needs to unlink it. The callers found e
// in this bucket under the same lock, so they use the result without a null test.
ipv6_route_exception **slot_of(ipv6_exception_bucket *bucket, ipv6_route_exception *e)
{
    ipv6_route_exception **pp = &bucket->chain;
    while (*pp && *pp != e)
        pp = &(*pp)->next;
    return *pp ? pp : nullptr;
}

void remove_oldest(ipv6_exception_bucket *bucket)
{
    ipv6_route_exception *oldest = nullptr;
    for (ipv6_route_exception *e = bucket->chain; e; e = e->next)
        if (!oldest || !time_after((u32)e->stamp, (u32)oldest->stamp))
            oldest = e;
    // Among equal stamps the last in the chain: new entries go in at the
    // head, so a burst within one tick must not evict the one just added.
    if (oldest)
        exception_remove(bucket, slot_of(bucket, oldest));
}

// The MTU the route gives without an exception. A metric on the route wins: 1400 stays 1400 on a
// device of 1500. Without one the device decides, but not below 1280. The result is capped at
// 65575, and then the headroom of a tunnel is taken off.
u32 result_mtu(const fib6_result *res)
{
    const fib6_info *f6i = res->f6i;
    const fib_nh_common *nhc = &res->nh->nh_common;
    u32 mtu = fib6_info_metric(f6i, RTAX_MTU);
    if (!mtu) {
        mtu = 1280;
        inet6_dev *idev = nhc->nhc_dev ? __in6_dev_get(nhc->nhc_dev) : nullptr;
        if (idev)
            mtu = max(mtu, (u32)idev->settings.mtu6);
    }
    mtu = min(mtu, 65575u);
    return lwtunnel_mtu_less_headroom(nhc->nhc_lwtstate, mtu);
}

// The exception lock must be held. plen is the length of the route's source prefix and has to
// select the key as it did on insertion, or the wrong bucket is searched.
int nexthop_exception_remove(fib6_nexthop *nh, int plen, ipv6_route *rt)
{
    ipv6_exception_bucket *buckets = buckets_of(nh);
    if (!buckets)
        return -ENOENT;
    const u8 *src_key = plen ? rt->rt6i_src.addr : nullptr;
    ipv6_exception_bucket *bucket = &buckets[ipv6_exception_bucket_hash(rt->rt6i_dst.addr, src_key)];
    ipv6_route_exception *e = find_in(bucket, rt->rt6i_dst.addr, src_key);
    // Equal addresses are not enough: a newer clone for the same destination may have replaced rt,
    // and that one must stay.
    if (!e || e->rt6i != rt)
        return -ENOENT;
    exception_remove(bucket, slot_of(bucket, e));
    return 0;
}

// done carries the outcome out of the iteration, where 0 from a callback means only that the next
// path should be tried.
struct remove_arg {
    ipv6_route *rt;
    int plen;
    bool done;
};

// Returning 1 ends the iteration, as a clone sits in the table of one path.
int remove_cb(fib6_nexthop *nh, void *a)
{
    auto *arg = static_cast<remove_arg *>(a);
    if (!nexthop_exception_remove(nh, arg->plen, arg->rt)) {
        arg->done = true;
        return 1;
    }
    return 0;
}

struct flush_arg {
    fib6_info *from;
};

// Hands on the route, so that a next hop shared with other routes loses this route's clones only.
int flush_cb(fib6_nexthop *nh, void *a)
{
    fib6_nexthop_exceptions_flush(nh, static_cast<flush_arg *>(a)->from);
    return 0;
}

struct age_arg {
    fib6_gc_args *gc_args;
    unsigned long now;
};

void nexthop_exceptions_age(fib6_nexthop *nh, fib6_gc_args *gc_args, unsigned long now)
{
    // A look without the lock, which spares next hops that have no exceptions. The pointer is
    // fetched again below once the lock is held, because a flush may have freed the table in
    // between.
    if (!buckets_of(nh))
        return;
    // The neighbour lookup below takes no reference, so its result is valid only inside this read
    // section.
    rcu_read_lock();
    exc_lock();
    ipv6_exception_bucket *buckets = buckets_of(nh);
    for (unsigned int i = 0; buckets && i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
        ipv6_exception_bucket *bucket = &buckets[i];
        ipv6_route_exception **pp = &bucket->chain;
        while (ipv6_route_exception *e = *pp) {
            ipv6_route *rt = e->rt6i;
            bool drop;
            // Without an expiry the clone goes after lying unused: last used at 1000 with a
            // timeout of 300, it stays at 1299 and goes at 1300. With an expiry of 1300 it stays
            // at 1300 and goes at 1301, however recently it was used.
            if (!(rt->rt6i_flags & RTF_EXPIRES))
                drop = !time_before((u32)now, (u32)(rt->dst.lastuse + (unsigned long)gc_args->timeout));
            else
                drop = time_after((u32)now, rt->dst.expires);
            if (!drop && (rt->rt6i_flags & RTF_GATEWAY)) {
                // A clone through a gateway is kept only while the neighbour table still knows
                // that gateway as a router. An unknown neighbour counts as none.
                neighbour *n = __neigh_lookup_noref(&nd_tbl, rt->rt6i_gateway, rt->dst.dev);
                drop = !n || !(READ_ONCE(n->flags) & NTF_ROUTER);
            }
            if (drop) {
                exception_remove(bucket, pp);
                continue;
            }
            // Survivors are counted in the collector's arguments, which shows it that entries are
            // left to age.
            gc_args->more++;
            pp = &e->next;
        }
    }
    exc_unlock();
    rcu_read_unlock();
}

int age_cb(fib6_nexthop *nh, void *a)
{
    auto *arg = static_cast<age_arg *>(a);
    nexthop_exceptions_age(nh, arg->gc_args, arg->now);
    return 0;
}

} // namespace

// The source must be null exactly when the route has no source prefix. Insertion, lookup and
// removal have to agree on that, or they land in different buckets for one destination.
__fast_path u32 ipv6_exception_bucket_hash(const u8 *daddr, const u8 *saddr)
{
    if (!READ_ONCE(rt6_exception_key_set)) {
        get_random_bytes(&rt6_exception_key, sizeof(rt6_exception_key));
        WRITE_ONCE(rt6_exception_key_set, true);
    }
    // Hashed as one 32-byte block whose alignment suits the aligned SipHash variant. A missing
    // source is written as zeros, so no stale stack bytes enter the hash.
    struct {
        u8 dst[16];
        u8 src[16];
    } __attribute__((aligned(8))) block;
    addr_move(block.dst, daddr);
    addr_move(block.src, saddr);
    const u64 v = __siphash_aligned(&block, sizeof(block), &rt6_exception_key);
    const u32 folded = (u32)v ^ ((u32)(v >> 32) * 0x61C88647u);
    // Keeps the top 10 bits of the product, so the index runs from 0 to 1023 and fits the table
    // without a further range check.
    return (folded * 0x61C88647u) >> (32 - 10);
}

// Returns the clone without taking a reference, and its own read section has ended by then. The
// caller must be inside an RCU read section of its own for as long as it uses the result, or take
// a reference there.
ipv6_route *ipv6_exception_route_find(const fib6_result *res, const u8 *daddr, const u8 *saddr)
{
    const fib6_info *f6i = res->f6i;
    const u8 *src_key = f6i->fib6_src.plen ? saddr : nullptr;
    rcu_read_lock();
    ipv6_exception_bucket *buckets = buckets_of(res->nh);
    ipv6_route *found = nullptr;
    if (buckets && daddr) {
        ipv6_route_exception *e =
            find_in(&buckets[ipv6_exception_bucket_hash(daddr, src_key)], daddr, src_key);
        // An expired clone is treated as not found but stays in the chain; ageing removes it.
        if (e && !ipv6_route_expired(e->rt6i))
            found = e->rt6i;
        // A clone made without an exact source carries the route's prefix.
        if (!found && src_key && memcmp(src_key, f6i->fib6_src.addr, 16)) {
            // Second try, under the key of a clone that holds the prefix as its source. It also
            // runs when the exact match had expired, and is skipped when the two keys are equal
            // and would give the same answer.
            src_key = f6i->fib6_src.addr;
            e = find_in(&buckets[ipv6_exception_bucket_hash(daddr, src_key)], daddr, src_key);
            if (e && !ipv6_route_expired(e->rt6i))
                found = e->rt6i;
        }
    }
    rcu_read_unlock();
    return found;
}

// On success the table takes over the caller's reference to nrt. On an error the caller keeps it
// and must release the clone itself.
int ipv6_exception_insert(ipv6_route *nrt, const fib6_result *res)
{
    fib6_info *f6i = res->f6i;
    fib6_nexthop *nh = res->nh;
    net_namespace *net = dev_net(nrt->dst.dev);
    int err = 0;
    exc_lock();
    unsigned long word = nh->rt6i_exception_bucket;
    // The next hop is being taken down. A clone added now would miss the flush and stay behind.
    if (word & FLUSHED) {
        err = -EINVAL;
        goto out;
    }
    if (!word) {
        // Allocated with the first exception, so next hops without any pay nothing. Zeroed memory
        // already means empty chains of depth 0.
        auto *b = static_cast<ipv6_exception_bucket *>(
            kzalloc(sizeof(ipv6_exception_bucket) * FIB6_EXCEPTION_BUCKET_SIZE, GFP_ATOMIC));
        if (!b) {
            err = -ENOMEM;
            goto out;
        }
        // The release order makes the zeroed buckets visible before the pointer, so a lookup
        // without the lock cannot read uninitialised chains.
        smp_store_release(&nh->rt6i_exception_bucket, reinterpret_cast<unsigned long>(b));
    }
    {
        const u8 *src_key = f6i->fib6_src.plen ? nrt->rt6i_src.addr : nullptr;
        // An exception must offer less than the route itself: with a route MTU of 1500, a clone at
        // 1400 is taken and one at 1500 is refused. A clone with no MTU metric reads as 0 and
        // passes.
        if (dst_metric_raw(&nrt->dst, RTAX_MTU) >= result_mtu(res)) {
            err = -EINVAL;
            goto out;
        }
        ipv6_exception_bucket *bucket =
            &buckets_of(nh)[ipv6_exception_bucket_hash(nrt->rt6i_dst.addr, src_key)];
        // Keeps one entry per key; the new clone replaces the old one instead of shadowing it.
        if (ipv6_route_exception *old = find_in(bucket, nrt->rt6i_dst.addr, src_key))
            exception_remove(bucket, slot_of(bucket, old));
        auto *e = static_cast<ipv6_route_exception *>(kzalloc(sizeof(ipv6_route_exception), GFP_ATOMIC));
        if (!e) {
            err = -ENOMEM;
            goto out;
        }
        e->rt6i = nrt;
        e->stamp = jiffies;
        e->next = bucket->chain;
        // Published last, after the entry is filled in, because a reader may follow the new head
        // at once.
        rcu_assign_pointer(bucket->chain, e);
        bucket->depth++;
        fib6_net(net)->rt6_stats->fib_rt_cache++;
        // The scaled random number is 0 to 4, so the limit is 5 to 9: a draw of 0x80000000 gives 2
        // and a limit of 7. A new draw per insertion means no chain length is certain to be kept.
        const int limit = 5 + (int)(((u64)get_random_u32() * 5) >> 32);
        // May remove several entries, as this draw can be lower than the last: 10 entries against
        // a limit of 5 lose 5. The entry just added is the newest and at the head, so it is the
        // last that would be chosen.
        while (bucket->depth > limit)
            remove_oldest(bucket);
    }
out:
    exc_unlock();
    if (!err) {
        // The table lock is taken only after the exception lock is dropped, so the two do not nest
        // here. The new serial number makes holders of a cached route look it up again and find
        // the clone.
        fib6_table *table = f6i->fib6_table;
        if (table) {
            local_bh_disable();
            spin_lock(&table->tb6_lock);
            fib6_route_sernum_bump(net, f6i);
            spin_unlock(&table->tb6_lock);
            local_bh_enable();
        }
        // There is now an entry that needs ageing, so collection is started.
        fib6_tree_gc_start(net);
    }
    return err;
}

int ipv6_exception_route_remove(ipv6_route *rt)
{
    // Null once exception_remove has run for this clone, so a second removal ends in -EINVAL. The
    // caller must hold the RCU read lock for this access.
    fib6_info *from = rcu_dereference(rt->from);
    if (!from || !(rt->rt6i_flags & RTF_CACHE))
        return -EINVAL;
    exc_lock();
    int err;
    if (from->nh) {
        // With a nexthop object the clone may sit in the table of any path, so they are searched
        // in turn until one has it.
        remove_arg arg{rt, from->fib6_src.plen, false};
        nexthop_for_each_fib6_nh(from->nh, remove_cb, &arg);
        err = arg.done ? 0 : -ENOENT;
    } else {
        err = nexthop_exception_remove(&from->fib6_nh[0], from->fib6_src.plen, rt);
    }
    exc_unlock();
    return err;
}

// A null from means the next hop itself is going away: everything is removed, insertion is barred
// and the table freed. Otherwise only the clones made from that route go, and the table stays for
// further use.
void fib6_nexthop_exceptions_flush(fib6_nexthop *nh, fib6_info *from)
{
    exc_lock();
    // Set under the lock and before the chains are emptied, so that no insertion can slip in
    // behind the loop.
    if (!from && nh->rt6i_exception_bucket)
        nh->rt6i_exception_bucket |= FLUSHED;
    ipv6_exception_bucket *buckets = buckets_of(nh);
    for (unsigned int i = 0; buckets && i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
        ipv6_exception_bucket *bucket = &buckets[i];
        ipv6_route_exception **pp = &bucket->chain;
        while (ipv6_route_exception *e = *pp) {
            // The pointer is compared and not followed, so plain access is enough.
            if (!from || rcu_access_pointer(e->rt6i->from) == from)
                exception_remove(bucket, pp);
            else
                pp = &e->next;
        }
        // With every entry gone the count must be 0; anything else means that chain and depth have
        // drifted apart.
        if (!from)
            WARN_ON_ONCE(bucket->depth);
    }
    exc_unlock();
    if (!from && buckets) {
        // The next hop is going away: nothing can insert any more.
        nh->rt6i_exception_bucket = FLUSHED;
        kfree(buckets);
    }
}

void fib6_nexthop_exceptions_mtu_update(fib6_nexthop *nh, unsigned int dev_mtu, unsigned int mtu)
{
    exc_lock();
    ipv6_exception_bucket *buckets = buckets_of(nh);
    for (unsigned int i = 0; buckets && i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
        for (ipv6_route_exception *e = buckets[i].chain; e; e = e->next) {
            dst *d = &e->rt6i->dst;
            const u32 cur = dst_metric_raw(d, RTAX_MTU);
            // Same rule as for the route metric. From 1500 to 9000, a clone at 1500 rises and one
            // at 1400 stays; from 1500 to 1300, the one at 1400 drops to 1300. A clone without an
            // MTU of its own is skipped.
            if (!cur || (cur < mtu && cur != dev_mtu))
                continue;
            // Metrics that cannot be written are left alone. The array starts at metric number 1,
            // hence the index less one.
            if (u32 *metrics = dst_metrics_write_ptr(d))
                metrics[RTAX_MTU - 1] = mtu;
        }
    }
    exc_unlock();
}

// Passes rt as the owner in both cases, so the next hop is not marked FLUSHED and can take
// exceptions again.
void fib6_route_exceptions_flush(fib6_info *rt)
{
    if (rt->nh) {
        flush_arg arg{rt};
        nexthop_for_each_fib6_nh(rt->nh, flush_cb, &arg);
    } else {
        fib6_nexthop_exceptions_flush(&rt->fib6_nh[0], rt);
    }
}

void fib6_route_exceptions_age(fib6_info *rt, fib6_gc_args *gc_args, unsigned long now)
{
    if (rt->nh) {
        age_arg arg{gc_args, now};
        nexthop_for_each_fib6_nh(rt->nh, age_cb, &arg);
    } else {
        nexthop_exceptions_age(&rt->fib6_nh[0], gc_args, now);
    }
}

// Stores a learned MTU together with a time limit, so that the path is probed again later. If the
// metrics cannot be written, neither the value nor the expiry changes.
void ipv6_route_pmtu_set(ipv6_route *rt, u32 mtu)
{
    u32 *metrics = dst_metrics_write_ptr(&rt->dst);
    if (!metrics)
        return;
    metrics[RTAX_MTU - 1] = mtu;
    rt->rt6i_flags |= RTF_MODIFIED;
    const fib6_info *from = rcu_dereference(rt->from);
    // A clone without an expiry of its own starts from the route's, so it does not outlive the
    // route it came from. Zero stands for none.
    if (!(rt->rt6i_flags & RTF_EXPIRES) && from)
        rt->dst.expires = (u32)from->expires;
    net_namespace *net = dev_net(rt->dst.dev);
    const int expires = fib6_net(net)->ip6_rt_mtu_expires;
    // A setting of 0 becomes one tick, because a clone has to get a finite lifetime here.
    const u32 candidate = (u32)jiffies + (u32)(expires ? expires : 1);
    // The earlier time wins: with 600 seconds configured and a route that ends in 60, the clone
    // keeps 60. A repeated report therefore does not push back an expiry that is already set.
    if (!rt->dst.expires || time_before(candidate, rt->dst.expires))
        rt->dst.expires = candidate;
    rt->rt6i_flags |= RTF_EXPIRES;
}

namespace {

struct copy_nh_arg {
    const ipv6_route *rt;
    fib6_nexthop *found;
};

int copy_nh_cb(fib6_nexthop *nh, void *a)
{
    auto *arg = static_cast<copy_nh_arg *>(a);
    const fib_nh_common *nhc = &nh->nh_common;
    static constexpr u8 any[16] = {};
    // A path without a gateway is compared as sixteen zero bytes, so it matches a clone whose
    // gateway is all zero.
    const u8 *gw = nhc->nhc_gw_family ? nhc->nhc_gw.ipv6 : any;
    if (nhc->nhc_dev != arg->rt->dst.dev || memcmp(gw, arg->rt->rt6i_gateway, 16))
        return 0;
    arg->found = nh;
    return 1;
}

} // namespace

// Finds the path a route was made from, by device and gateway. The result is null when no path of
// the nexthop object matches any more, for instance after it was changed, and callers must test
// for that.
fib6_nexthop *fib6_copy_nexthop(fib6_info *from, const ipv6_route *rt)
{
    if (!from->nh)
        return &from->fib6_nh[0];
    copy_nh_arg arg{rt, nullptr};
    (void)nexthop_for_each_fib6_nh(from->nh, copy_nh_cb, &arg);
    return arg.found;
}

void ip6_pmtu_apply(ipv6_route *rt, const u8 *daddr, const u8 *saddr, u32 mtu, bool confirm_neigh)
{
    // Done before the MTU is judged, so a report that is ignored below still confirms the
    // neighbour.
    if (confirm_neigh && daddr && rt->dst.ops->confirm_neigh)
        rt->dst.ops->confirm_neigh(&rt->dst, daddr);
    // The MTU lock metric is not consulted here.
    if (mtu < 1280 || mtu >= dst_mtu(&rt->dst))
        return;
    rcu_read_lock();
    fib6_info *from = rcu_dereference(rt->from);
    // A clone, or a route with no parent that is not per CPU, belongs to this destination and is
    // changed in place. Other routes are shared between destinations and get a clone below, so
    // that the lower MTU affects one of them only.
    if ((rt->rt6i_flags & RTF_CACHE) || (!(rt->rt6i_flags & RTF_PCPU) && !from)) {
        ipv6_route_pmtu_set(rt, mtu);
        fib6_nexthop *nh = (rt->rt6i_flags & RTF_CACHE) && from ? fib6_copy_nexthop(from, rt) : nullptr;
        if (nh) {
            exc_lock();
            ipv6_exception_bucket *buckets = buckets_of(nh);
            const u8 *src_key = from->fib6_src.plen ? rt->rt6i_src.addr : nullptr;
            if (buckets) {
                ipv6_route_exception *e =
                    find_in(&buckets[ipv6_exception_bucket_hash(rt->rt6i_dst.addr, src_key)], rt->rt6i_dst.addr,
                            src_key);
                // A fresh stamp makes the entry the newest of its bucket, so that remove_oldest
                // turns to others first.
                if (e)
                    e->stamp = jiffies;
            }
            exc_unlock();
        }
    } else if (daddr && from) {
        fib6_result res{};
        res.f6i = from;
        res.fib6_flags = from->fib6_flags;
        res.fib6_type = from->fib6_type;
        res.nh = fib6_copy_nexthop(from, rt);
        if (res.nh) {
            ipv6_route *nrt = ipv6_route_clone(&res, daddr, saddr);
            if (nrt) {
                ipv6_route_pmtu_set(nrt, mtu);
                // The MTU has to be set before this call, since insertion compares it with the
                // route's own. On failure the table did not take the clone, so it is released
                // here.
                if (ipv6_exception_insert(nrt, &res))
                    dst_release_immediate(&nrt->dst);
            }
        }
    }
    rcu_read_unlock();
}

void ipv6_route_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh)
{
    const u8 *daddr = nullptr, *saddr = nullptr;
    if (skb) {
        // An IPv6 header holds the source at byte 8 and the destination at byte 24. The packet
        // must be one sent towards the path in question, as its destination becomes the key of the
        // exception.
        const u8 *h = skb_network_header(skb);
        saddr = h + 8;
        daddr = h + 24;
    } else if (sk && inet6_sk(sk)) {
        // The socket serves only when there is no packet. With neither, both addresses stay null
        // and just a route that can be changed in place is updated.
        daddr = sk->sk_v6_daddr;
        saddr = inet6_sk(sk)->saddr.s6_addr;
    }
    ip6_pmtu_apply(container_of(d, ipv6_route, dst), daddr, saddr, mtu, confirm_neigh);
}

// A neighbour stopped being a router: clones it redirected to go.
void fib6_nexthop_exceptions_gw_remove(fib6_nexthop *nh, const u8 *gateway)
{
    exc_lock();
    ipv6_exception_bucket *buckets = buckets_of(nh);
    for (unsigned int i = 0; buckets && i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
        ipv6_route_exception **pp = &buckets[i].chain;
        while (ipv6_route_exception *e = *pp) {
            const ipv6_route *rt = e->rt6i;
            // Both flags are needed: RTF_GATEWAY alone does not make a clone. Clones that reach
            // their destination directly stay, as do those through another router.
            if ((rt->rt6i_flags & (RTF_CACHE | RTF_GATEWAY)) == (RTF_CACHE | RTF_GATEWAY) &&
                !memcmp(rt->rt6i_gateway, gateway, 16))
                exception_remove(&buckets[i], pp);
            else
                pp = &e->next;
        }
    }
    exc_unlock();
}
