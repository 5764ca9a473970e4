// Neighbour tables: entries and their hash, parameter sets, collection,
// removal on device events, the resolution state machine, the output
// paths, announcements and proxy entries with their delayed queue.
//
// Lock order: the table lock before an entry's lock; both are taken with
// softirqs off. Probes, error reports, queued output and announcements
// run with the entry lock released.
#include <net/neighbour.h>
#include <net/dst.h>
#include <net/dev_path.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <net/arp.h>
#include <morvu/hardirq.h>
#include <morvu/slab.h>
#include <morvu/percpu.h>
#include <morvu/page_alloc.h>
#include <morvu/random.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/net_utils.h>
#include <morvu/sched.h>
#include <morvu/kernel.h>

// Maps protocol addresses on a device to link addresses and steers packets by how fresh the
// mapping is. Lookups walk an RCU-protected hash without locks, while ___neigh_create builds an
// entry first and links it under the table lock. __neigh_event_send, neigh_timer_handler and
// __neigh_update move entries between states and switch n->output to match. The hash chain, an
// armed timer and each outside holder own one reference apiece, and the collectors take entries
// that only the chain still holds. Unlinked entries and outgrown bucket arrays are freed after an
// RCU grace period.
constexpr u32 NEIGH_HZ = 100;
constexpr int RTNLGRP_NEIGH_GROUP = 3;
// Confirmed is kept no further back than this (a day short of half the
// tick range) so the comparisons stay meaningful.
constexpr u32 NEIGH_CONFIRMED_SPAN = 2138843647u;

constinit neigh_table *neigh_tables[NEIGH_NR_TABLES] = {};

// Null stands for an index out of range as well as for a table not set up or already cleared. The
// acquire load pairs with the release store in neigh_table_init, so a table found here is fully
// initialised.
neigh_table *neigh_table_get(int index)
{
    if (index < 0 || index >= NEIGH_NR_TABLES)
        return nullptr;
    return __atomic_load_n(&neigh_tables[index], __ATOMIC_ACQUIRE);
}

// Softirqs go off before the lock is taken: the entry timer and the packet paths run there, and
// one that interrupted the holder on its own processor would spin forever.
static void tbl_lock(neigh_table *tbl)
{
    local_bh_disable();
    spin_lock(&tbl->lock);
}

static void tbl_unlock(neigh_table *tbl)
{
    spin_unlock(&tbl->lock);
    local_bh_enable();
}

static void neigh_lock(neighbour *n)
{
    local_bh_disable();
    spin_lock(&n->lock);
}

static void neigh_unlock(neighbour *n)
{
    spin_unlock(&n->lock);
    local_bh_enable();
}

// At least one tick, so a zero or negative setting can't arm the timer for the current tick again
// and again.
static u32 neigh_retrans(const neighbour *n)
{
    int t = NEIGH_VAR(n->parms, RETRANS_TIME);
    return t > 1 ? (u32)t : 1u;
}

// Spreads the time from half the base to just under one and a half times it, so entries don't all
// expire together. A base of 3000 gives 1500 to 4499; zero stays zero and avoids a division by
// zero.
int neigh_rand_reach_time(int base)
{
    return base ? (int)(get_random_u32() % (u32)base) + (base >> 1) : 0;
}

int neigh_blackhole_output(neighbour *, skbuff *skb)
{
    kfree_skb(skb);
    return -ENETDOWN;
}

// --- Announcements -------------------------------------------------------

static void __neigh_notify(neighbour *n, int type, unsigned int flags, u32 pid)
{
    net_namespace *net = dev_net(n->dev);
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(NEIGH_NLMSG_SIZE, GFP_ATOMIC);
    if (skb) {
        err = neigh_fill_info(skb, n, pid, 0, type, flags);
        if (err >= 0) {
            rtnl_notify(skb, net, 0, RTNLGRP_NEIGH_GROUP, nullptr, GFP_ATOMIC);
            return;
        }
        // The reserved room always fits one entry.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    // Reached when the message couldn't be allocated or filled. The error is set on the group's
    // listeners, so they can tell that an announcement was missed.
    rtnl_set_sk_err(net, RTNLGRP_NEIGH_GROUP, err);
}

void neigh_notify_change(neighbour *n, int type, u32 flags, u32 pid)
{
    call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
    __neigh_notify(n, type, flags, pid);
}

// Sends the entry to the group as a request rather than as news, so that a user-space listener can
// resolve the address.
void neigh_app_ns(neighbour *n)
{
    __neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST, 0);
}

static void neigh_update_notify(neighbour *n, u32 pid)
{
    neigh_notify_change(n, RTM_NEWNEIGH, 0, pid);
}

// Last step for an entry already unlinked and marked dead. The announcement goes first because the
// release may drop the final reference.
static void neigh_cleanup_and_release(neighbour *n)
{
    neigh_notify_change(n, RTM_DELNEIGH, 0, 0);
    neigh_release(n);
}

// --- Parameter sets ---------------------------------------------------------

static void neigh_parms_destroy(neigh_parms *p) { kfree(p); }

void neigh_parms_put(neigh_parms *p)
{
    if (refcount_dec_and_test(&p->refcnt))
        neigh_parms_destroy(p);
}

// Makes a device's own copy of the table defaults, with one reference that belongs to the list. A
// nonzero return from ndo_neigh_setup undoes the device reference and frees the copy before others
// can find it.
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl)
{
    auto *p = static_cast<neigh_parms *>(kmalloc(sizeof(neigh_parms), GFP_KERNEL));
    if (!p)
        return nullptr;
    // The copy also brings the default set's reference count, list links and reachable time, so
    // each of these has to be set anew below.
    memcpy(p, &tbl->parms, sizeof(*p));
    p->tbl = tbl;
    refcount_set(&p->refcnt, 1);
    p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
    dev_hold(dev);
    p->dev = dev;
    p->net = dev_net(dev);
    p->sysctl_table = nullptr;
    p->dead = 0;
    if (dev->dev_ops && dev->dev_ops->ndo_neigh_setup && dev->dev_ops->ndo_neigh_setup(dev, p)) {
        dev_put(dev);
        kfree(p);
        return nullptr;
    }
    tbl_lock(tbl);
    list_add(&p->list, &tbl->parms.list);
    tbl_unlock(tbl);
    p->data_state = 0;
    return p;
}

static void neigh_rcu_free_parms(rcu_callback_node *head)
{
    neigh_parms_put(container_of(head, neigh_parms, rcu_head));
}

// The default set is part of the table and is left alone. dead is set under the table lock, where
// ___neigh_create tests it, so no entry can be linked to a set already removed. The RCU callback
// drops just the list's reference; entries that still hold the set keep it alive.
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms)
{
    if (!parms || parms == &tbl->parms)
        return;
    tbl_lock(tbl);
    list_del(&parms->list);
    parms->dead = 1;
    tbl_unlock(tbl);
    dev_put(parms->dev);
    parms->dev = nullptr;
    call_rcu(&parms->rcu_head, neigh_rcu_free_parms);
}

// --- Hash tables ------------------------------------------------------------

static neigh_hash_table *neigh_hash_alloc(unsigned int shift)
{
    // Up to a page comes from the slab, more from whole pages, and neigh_hash_free repeats this
    // size test to pick the matching release. With 8-byte pointers and 4096-byte pages, shift 9 is
    // the largest slab case.
    const size_t size = ((size_t)1 << shift) * sizeof(neighbour *);
    // GFP_ATOMIC because neigh_hash_grow calls this with the table lock held, where sleeping isn't
    // allowed.
    auto *ret = static_cast<neigh_hash_table *>(kmalloc(sizeof(neigh_hash_table), GFP_ATOMIC));
    if (!ret)
        return nullptr;
    neighbour **buckets;
    if (size <= PAGE_SIZE)
        buckets = static_cast<neighbour **>(kzalloc(size, GFP_ATOMIC));
    else
        buckets = reinterpret_cast<neighbour **>(__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size)));
    if (!buckets) {
        kfree(ret);
        return nullptr;
    }
    ret->hash_buckets = buckets;
    ret->hash_shift = shift;
    // Each array gets new random values, so keys that shared a bucket may part when the table
    // grows. The low bit is forced on, which keeps each value odd and therefore nonzero.
    for (u32 &r : ret->hash_rnd)
        r = get_random_u32() | 1;
    return ret;
}

static void neigh_hash_free(neigh_hash_table *nht)
{
    const size_t size = ((size_t)1 << nht->hash_shift) * sizeof(neighbour *);
    if (size <= PAGE_SIZE)
        kfree(nht->hash_buckets);
    else
        free_pages((unsigned long)nht->hash_buckets, get_order(size));
    kfree(nht);
}

static void neigh_hash_free_rcu(rcu_callback_node *head)
{
    neigh_hash_free(container_of(head, neigh_hash_table, rcu));
}

// Takes the top bits of the 32-bit hash: with shift 3, hash >> 29 gives 0 to 7. A shift of 0 would
// mean shifting by 32, which is undefined, but tables start at 3 and only grow.
static u32 neigh_bucket(const neigh_table *tbl, const neigh_hash_table *nht, const void *pkey,
                        const net_device *dev)
{
    return tbl->hash(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
}

// Needs the table lock. If there is no memory the old table is returned and stays in use, at the
// price of longer chains.
static neigh_hash_table *neigh_hash_grow(neigh_table *tbl, unsigned int new_shift)
{
    neigh_hash_table *old = tbl->nht;
    NEIGH_CACHE_STAT_INC(tbl, hash_grows);
    neigh_hash_table *nht = neigh_hash_alloc(new_shift);
    if (!nht)
        return old;
    for (u32 i = 0; i < (1u << old->hash_shift); i++) {
        neighbour *next;
        for (neighbour *n = old->hash_buckets[i]; n; n = next) {
            // Read before n->next is redirected into the new chain, or the rest of the old chain
            // would be lost.
            next = n->next;
            const u32 h = neigh_bucket(tbl, nht, n->primary_key, n->dev);
            n->next = nht->hash_buckets[h];
            __atomic_store_n(&nht->hash_buckets[h], n, __ATOMIC_RELEASE);
        }
    }
    __atomic_store_n(&tbl->nht, nht, __ATOMIC_RELEASE);
    // Lockless lookups may still be reading the old array, so it is freed after a grace period.
    call_rcu(&old->rcu, neigh_hash_free_rcu);
    return nht;
}

// --- Entries ------------------------------------------------------------------

static bool neigh_del_timer(neighbour *n)
{
    // True from del_timer means that the handler won't run for this arming, so the timer's
    // reference is dropped here. If the handler has already started, it drops that reference
    // itself.
    if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
        neigh_release(n);
        return true;
    }
    return false;
}

// Entry lock held. The reference taken here belongs to the timer, and the handler or
// neigh_del_timer gives it back. The timer must not be pending already, or two references would
// stand for one expiry; that case is reported.
static void neigh_add_timer(neighbour *n, u32 when)
{
    neigh_hold(n);
    const u32 now = jiffies;
    const u32 mint = now - NEIGH_CONFIRMED_SPAN;
    // Ticks are compared by signed difference, so a confirmation more than half the range old
    // would look like one in the future. It is pulled forward to mint, and used is then kept from
    // lying before it.
    if (!(time_after_eq(n->confirmed, mint) && time_before_eq(n->confirmed, now)))
        n->confirmed = mint;
    if (time_before(n->used, n->confirmed))
        n->used = n->confirmed;
    if (mod_timer(&n->timer, when)) {
        printk(KERN_WARNING "NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
        dump_stack();
    }
}

// Needs both the table and the entry lock, as gc_list and gc_entries have to change together. An
// entry exempt from collection isn't on the list and so isn't subtracted from the count.
static void neigh_mark_dead(neighbour *n)
{
    n->dead = 1;
    if (!list_empty(&n->gc_list)) {
        list_del_init(&n->gc_list);
        atomic_dec(&n->tbl->gc_entries);
    }
}

static void neigh_timer_handler(wheel_timer *t);

static int neigh_forced_gc_locked(neigh_table *tbl);

// Takes the table lock itself, so callers must not hold it.
int neigh_forced_gc(neigh_table *tbl) { return neigh_forced_gc_locked(tbl); }

// Counts the new entry first, then collects at gc_thresh3, or from gc_thresh2 on if the last full
// run is over five seconds old. It refuses only if nothing was freed and gc_thresh3 is reached.
// With thresholds of 512 and 1024, 600 entries may start a collection but don't cause a refusal.
static neighbour *neigh_alloc(neigh_table *tbl, net_device *dev, u8 flags, bool exempt_from_gc)
{
    if (!exempt_from_gc) {
        const int entries = atomic_inc_return(&tbl->gc_entries) - 1;
        if (entries >= tbl->gc_thresh3 ||
            (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * NEIGH_HZ))) {
            if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
                if (net_ratelimit())
                    printk(KERN_INFO "neighbour: %s: neighbor table overflow!\n", tbl->id);
                NEIGH_CACHE_STAT_INC(tbl, table_fulls);
                atomic_dec(&tbl->gc_entries);
                return nullptr;
            }
        }
    }
    // The device's private area follows the entry and its key in the same allocation, hence the
    // two sizes.
    auto *n = static_cast<neighbour *>(kzalloc(tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC));
    if (!n) {
        if (!exempt_from_gc)
            atomic_dec(&tbl->gc_entries);
        return nullptr;
    }
    spin_lock_init(&n->lock);
    skb_queue_head_init(&n->arp_queue);
    n->ha_lock = {};
    n->updated = n->used = jiffies;
    n->nud_state = NUD_NONE;
    // Until the constructor or a state change picks another output, packets sent through the entry
    // are freed.
    n->output = neigh_blackhole_output;
    n->flags = flags;
    n->parms = neigh_parms_clone(&tbl->parms);
    timer_setup(&n->timer, neigh_timer_handler, 0);
    NEIGH_CACHE_STAT_INC(tbl, allocs);
    n->tbl = tbl;
    refcount_set(&n->refcnt, 1);
    // Stays dead until ___neigh_create links it. This lets neigh_destroy dispose of an entry that
    // never got into the table.
    n->dead = 1;
    INIT_LIST_HEAD(&n->gc_list);
    atomic_inc(&tbl->entries);
    return n;
}

static void neigh_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, neighbour, rcu));
}

// Runs when the last reference is gone. An entry not marked dead may still be linked in a chain,
// so it is reported and left in memory instead of being freed.
void neigh_destroy(neighbour *n)
{
    NEIGH_CACHE_STAT_INC(n->tbl, destroys);
    if (!n->dead) {
        printk(KERN_WARNING "neighbour: Destroying alive neighbour %p\n", (void *)n);
        dump_stack();
        return;
    }
    // An armed timer owns a reference, so none should be pending once the count has reached zero.
    if (neigh_del_timer(n))
        printk(KERN_WARNING "neighbour: Impossible event\n");
    neigh_lock(n);
    skb_queue_purge(&n->arp_queue);
    n->arp_queue_len_bytes = 0;
    neigh_unlock(n);
    net_device *dev = n->dev;
    if (dev->dev_ops && dev->dev_ops->ndo_neigh_destroy)
        dev->dev_ops->ndo_neigh_destroy(dev, n);
    dev_put(dev);
    neigh_parms_put(n->parms);
    atomic_dec(&n->tbl->entries);
    // A lockless walker may still be standing on this entry and reading its next pointer, so the
    // memory outlives the grace period.
    call_rcu(&n->rcu, neigh_free_rcu);
}

// Takes no reference: the caller must be in an RCU read section or hold the table lock for as long
// as it uses the result. The acquire loads pair with the release stores that link entries, so an
// entry found here is complete.
neighbour *__neigh_lookup_noref(neigh_table *tbl, const void *pkey, net_device *dev)
{
    neigh_hash_table *nht = __atomic_load_n(&tbl->nht, __ATOMIC_ACQUIRE);
    const u32 h = neigh_bucket(tbl, nht, pkey, dev);
    for (neighbour *n = __atomic_load_n(&nht->hash_buckets[h], __ATOMIC_ACQUIRE); n;
         n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
        if (n->dev == dev && tbl->key_eq(n, pkey))
            return n;
    }
    return nullptr;
}

neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev)
{
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    rcu_read_lock();
    neighbour *n = __neigh_lookup_noref(tbl, pkey, dev);
    if (n) {
        NEIGH_CACHE_STAT_INC(tbl, hits);
        // A count of zero means that destruction has begun, so the entry is treated as not found.
        // Raising it from zero would revive memory about to be freed.
        if (!refcount_inc_not_zero(&n->refcnt))
            n = nullptr;
    }
    rcu_read_unlock();
    return n;
}

// Builds the entry without the table lock, then searches the chain again under it. If someone else
// has added the same key meanwhile, that entry is returned and the new one dropped. Failure comes
// back as an ERR_PTR, not as null. With want_ref false the caller gets no reference and depends on
// RCU.
neighbour *___neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, u8 flags, bool exempt_from_gc,
                           bool want_ref)
{
    neighbour *n = neigh_alloc(tbl, dev, flags, exempt_from_gc);
    if (!n)
        return static_cast<neighbour *>(ERR_PTR(-ENOBUFS));
    memcpy(n->primary_key, pkey, tbl->key_len);
    n->dev = dev;
    dev_hold(dev);

    int error = 0;
    if (tbl->constructor)
        error = tbl->constructor(n);
    if (error >= 0 && dev->dev_ops && dev->dev_ops->ndo_neigh_construct)
        error = dev->dev_ops->ndo_neigh_construct(dev, n);
    if (error >= 0 && n->parms->neigh_setup)
        error = n->parms->neigh_setup(n);
    // Releasing is enough to clean up: the entry is still dead, so neigh_destroy accepts it and
    // gives back its device and parameter references.
    if (error < 0) {
        if (!exempt_from_gc)
            atomic_dec(&tbl->gc_entries);
        neigh_release(n);
        return static_cast<neighbour *>(ERR_PTR(error));
    }
    // Backdated so that a new entry doesn't pass for a recently confirmed one. With a base of 3000
    // it lies 6000 ticks back, beyond the largest reachable time of 4499.
    n->confirmed = jiffies - ((u32)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME) << 1);

    tbl_lock(tbl);
    neigh_hash_table *nht = tbl->nht;
    // Doubles the buckets once entries outnumber them. The new entry is already counted, so the
    // ninth one turns 8 buckets into 16. This has to come before the bucket is worked out, which
    // depends on the table's size and random values.
    if (atomic_read(&tbl->entries) > (int)(1u << nht->hash_shift))
        nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
    // The constructor may have rewritten the key (one entry per link).
    const u32 h = neigh_bucket(tbl, nht, n->primary_key, dev);
    neighbour *rc;
    // The parameter set may have been released while the entry was being built without the lock.
    // Linking it now would leave an entry behind for a device on its way out.
    if (n->parms->dead) {
        rc = static_cast<neighbour *>(ERR_PTR(-EINVAL));
        goto out_unlock_release;
    }
    for (neighbour *n1 = nht->hash_buckets[h]; n1; n1 = n1->next) {
        if (n1->dev == dev && tbl->key_eq(n1, n->primary_key)) {
            if (want_ref)
                neigh_hold(n1);
            rc = n1;
            goto out_unlock_release;
        }
    }
    // Everything a reader needs is set before the release store into the bucket makes the entry
    // visible to lockless lookups.
    n->dead = 0;
    if (!exempt_from_gc)
        list_add_tail(&n->gc_list, &tbl->gc_list);
    if (want_ref)
        neigh_hold(n);
    n->next = nht->hash_buckets[h];
    __atomic_store_n(&nht->hash_buckets[h], n, __ATOMIC_RELEASE);
    tbl_unlock(tbl);
    return n;

out_unlock_release:
    tbl_unlock(tbl);
    // The unused entry was counted as collectable without joining the list.
    if (!exempt_from_gc)
        atomic_dec(&tbl->gc_entries);
    neigh_release(n);
    return rc;
}

neighbour *__neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, bool want_ref)
{
    return ___neigh_create(tbl, pkey, dev, 0, false, want_ref);
}

static void neigh_unlink(neigh_table *tbl, neighbour **np, neighbour *n)
{
    __atomic_store_n(np, n->next, __ATOMIC_RELEASE);
    (void)tbl;
}

// Unlinks and announces an entry the chain holds alone; table lock held.
static bool neigh_del_locked(neighbour *n, neighbour **np, neigh_table *tbl)
{
    bool retval = false;
    spin_lock(&n->lock);
    // One reference is the chain's own. A higher count means a holder or an armed timer, and the
    // entry then stays linked.
    if (refcount_read(&n->refcnt) == 1) {
        neigh_unlink(tbl, np, n);
        neigh_mark_dead(n);
        retval = true;
    }
    // The entry lock goes first because the cleanup calls notifiers and may drop the last
    // reference.
    spin_unlock(&n->lock);
    if (retval)
        neigh_cleanup_and_release(n);
    return retval;
}

// Table lock held. The chain is singly linked, so it is walked to find the pointer that leads to
// the entry. False means that the entry wasn't there or is still in use.
bool neigh_remove_one(neighbour *ndel, neigh_table *tbl)
{
    neigh_hash_table *nht = tbl->nht;
    const u32 h = neigh_bucket(tbl, nht, ndel->primary_key, ndel->dev);
    for (neighbour **np = &nht->hash_buckets[h]; *np; np = &(*np)->next) {
        if (*np == ndel)
            return neigh_del_locked(ndel, np, tbl);
    }
    return false;
}

// Removes unused entries that have failed, need no resolution, are multicast or haven't been
// updated for five seconds. It stops once the count is back at gc_thresh2: with 1100 entries and a
// threshold of 512, that is after 588 removals.
static int neigh_forced_gc_locked(neigh_table *tbl)
{
    const int max_clean = atomic_read(&tbl->gc_entries) - tbl->gc_thresh2;
    const u32 start = jiffies;
    const u32 tref = start - 5 * NEIGH_HZ;
    int shrunk = 0, loop = 0;
    bool timed_out = false;

    NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
    tbl_lock(tbl);
    neighbour *n, *tmp;
    list_for_each_entry_safe(n, tmp, &tbl->gc_list, gc_list)
    {
        // A cheap first test without the entry lock. neigh_del_locked repeats it under the lock
        // before anything is unlinked.
        if (refcount_read(&n->refcnt) != 1)
            continue;
        spin_lock(&n->lock);
        const u32 now = jiffies;
        const bool remove = (n->nud_state == NUD_FAILED || n->nud_state == NUD_NOARP) ||
                            (tbl->is_multicast && tbl->is_multicast(n->primary_key)) ||
                            !(time_after_eq(n->updated, tref) && time_before_eq(n->updated, now));
        spin_unlock(&n->lock);
        if (remove && neigh_remove_one(n, tbl))
            shrunk++;
        if (shrunk >= max_clean)
            break;
        // The clock is looked at after 16 examined entries; those skipped for their reference
        // count don't add to this.
        if (++loop == 16) {
            // A tick is 10 ms: any tick passed is past the 1 ms budget.
            if (jiffies != start) {
                timed_out = true;
                break;
            }
            loop = 0;
        }
    }
    // A run cut short leaves last_flush as it was, so the next allocation above gc_thresh2 isn't
    // held back by the five-second rule on its account.
    if (!timed_out)
        tbl->last_flush = jiffies;
    tbl_unlock(tbl);
    return shrunk;
}

static void neigh_periodic_work(work_item *work)
{
    neigh_table *tbl = container_of(to_delayed_work(work), neigh_table, gc_work);
    NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
    tbl_lock(tbl);
    neigh_hash_table *nht = tbl->nht;

    // Every 300 seconds each parameter set gets a new random reachable time, including the table's
    // default set, which is on the same list.
    if (time_after(jiffies, tbl->last_rand + 300 * NEIGH_HZ)) {
        tbl->last_rand = jiffies;
        neigh_parms *p;
        list_for_each_entry(p, &tbl->parms_list, list)
        {
            p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
        }
    }

    // Small tables aren't aged at all: below gc_thresh1 the scan is skipped and the work is just
    // queued again.
    if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
        for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
            neighbour **np = &nht->hash_buckets[i];
            neighbour *n;
            while ((n = *np) != nullptr) {
                spin_lock(&n->lock);
                const u8 state = n->nud_state;
                // Entries in a timer state are moved on by their own handler, while permanent and
                // externally learned ones don't age. They stay linked, so np has to step past
                // them.
                if ((state & (NUD_PERMANENT | NUD_IN_TIMER)) || (n->flags & NTF_EXT_LEARNED)) {
                    spin_unlock(&n->lock);
                    np = &n->next;
                    continue;
                }
                const u32 now = jiffies;
                // A confirmation counts as use, so an entry confirmed lately isn't removed for an
                // old last transmission.
                if (time_before(n->used, n->confirmed) && time_before_eq(n->confirmed, now))
                    n->used = n->confirmed;
                // Failed entries go at once, others after GC_STALETIME ticks without use. With
                // 6000 and a last use at tick 10000, the entry is kept through 15999 and may go
                // from 16000 on.
                if (refcount_read(&n->refcnt) == 1 &&
                    (state == NUD_FAILED ||
                     !(time_after_eq(now, n->used) &&
                       time_before(now, n->used + (u32)NEIGH_VAR(n->parms, GC_STALETIME))))) {
                    *np = n->next;
                    neigh_mark_dead(n);
                    spin_unlock(&n->lock);
                    neigh_cleanup_and_release(n);
                    continue;
                }
                spin_unlock(&n->lock);
                np = &n->next;
            }
            // Let others in between buckets; the table may have grown.
            tbl_unlock(tbl);
            cond_resched();
            tbl_lock(tbl);
            nht = tbl->nht;
        }
    }
    // The next run comes after half the base reachable time, so 3000 ticks give a run about every
    // 1500.
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
                       (unsigned long)(NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME) >> 1));
    tbl_unlock(tbl);
}

// The callback runs with the table lock held and softirqs off, so it must neither sleep nor take
// that lock again.
void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie)
{
    rcu_read_lock();
    tbl_lock(tbl);
    neigh_hash_table *nht = tbl->nht;
    for (u32 chain = 0; chain < (1u << nht->hash_shift); chain++)
        for (neighbour *n = nht->hash_buckets[chain]; n; n = n->next)
            cb(n, cookie);
    tbl_unlock(tbl);
    rcu_read_unlock();
}

// Takes only the entry locks, so the caller must hold the table lock with softirqs off. The
// callback runs under the entry lock, and a nonzero answer unlinks the entry even if others hold
// references; its memory then stays until they let go.
void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *))
{
    neigh_hash_table *nht = tbl->nht;
    for (u32 chain = 0; chain < (1u << nht->hash_shift); chain++) {
        neighbour **np = &nht->hash_buckets[chain];
        neighbour *n;
        while ((n = *np) != nullptr) {
            spin_lock(&n->lock);
            const int release = cb(n);
            if (release) {
                *np = n->next;
                neigh_mark_dead(n);
            } else {
                np = &n->next;
            }
            spin_unlock(&n->lock);
            if (release)
                neigh_cleanup_and_release(n);
        }
    }
}

// Table lock held.
static void neigh_flush_dev(neigh_table *tbl, net_device *dev, bool skip_perm)
{
    neigh_hash_table *nht = tbl->nht;
    for (u32 h = 0; h < (1u << nht->hash_shift); h++) {
        neighbour **np = &nht->hash_buckets[h];
        neighbour *n;
        while ((n = *np) != nullptr) {
            // A null device matches all entries, which neigh_table_clear uses to empty the table.
            // With skip_perm, permanent entries survive.
            if ((dev && n->dev != dev) || (skip_perm && (n->nud_state & NUD_PERMANENT))) {
                np = &n->next;
                continue;
            }
            __atomic_store_n(np, n->next, __ATOMIC_RELEASE);
            spin_lock(&n->lock);
            // Gives back the timer's reference before the count is read, so that 1 below means
            // that just the chain is left.
            neigh_del_timer(n);
            neigh_mark_dead(n);
            if (refcount_read(&n->refcnt) != 1) {
                // Someone still holds it: it stays, but sends nowhere.
                skb_queue_purge(&n->arp_queue);
                n->arp_queue_len_bytes = 0;
                n->output = neigh_blackhole_output;
                // A holder that already had a valid address sees NOARP, others NONE. Neither is a
                // timer state, so the entry isn't probed again.
                n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
            }
            spin_unlock(&n->lock);
            neigh_cleanup_and_release(n);
        }
    }
}

static void pneigh_queue_purge(neigh_table *tbl, net_namespace *net)
{
    skb_queue *list = &tbl->proxy_queue;
    unsigned long flags;
    spin_lock_irqsave(&tbl->proxy_queue_lock, flags);
    skbuff *skb = skb_peek(list);
    while (skb) {
        // The next packet is read before the current one is unlinked. The queue is circular, so a
        // next pointer that leads back to the queue head marks the end.
        skbuff *next = skb->next == reinterpret_cast<skbuff *>(list) ? nullptr : skb->next;
        if (!net || dev_net(skb->dev) == net) {
            __skb_unlink(skb, list);
            // Returns the device reference that pneigh_enqueue took for the waiting packet.
            dev_put(skb->dev);
            kfree_skb(skb);
        }
        skb = next;
    }
    spin_unlock_irqrestore(&tbl->proxy_queue_lock, flags);
}

// Table lock held on entry; released on return.
static void pneigh_ifdown_and_unlock(neigh_table *tbl, net_device *dev)
{
    // Matching records are first moved to a private list under the lock. The destructor, dev_put
    // and kfree then run after the unlock.
    pneigh_record *freelist = nullptr;
    for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
        pneigh_record **np = &tbl->phash_buckets[h];
        pneigh_record *n;
        while ((n = *np) != nullptr) {
            if (!dev || n->dev == dev) {
                *np = n->next;
                n->next = freelist;
                freelist = n;
                continue;
            }
            np = &n->next;
        }
    }
    tbl_unlock(tbl);
    while (pneigh_record *n = freelist) {
        freelist = n->next;
        if (tbl->pdestructor)
            tbl->pdestructor(n);
        dev_put(n->dev);
        kfree(n);
    }
}

// Learned entries and proxy records go first, then the queued proxy packets of the device's whole
// namespace. The timer is stopped only if the queue ends up empty, since packets of other
// namespaces may still wait for it.
static void neigh_ifdown_common(neigh_table *tbl, net_device *dev, bool skip_perm)
{
    tbl_lock(tbl);
    neigh_flush_dev(tbl, dev, skip_perm);
    pneigh_ifdown_and_unlock(tbl, dev);
    pneigh_queue_purge(tbl, dev ? dev_net(dev) : nullptr);
    if (skb_queue_empty(&tbl->proxy_queue))
        timer_delete_sync(&tbl->proxy_timer);
}

int neigh_ifdown(neigh_table *tbl, net_device *dev)
{
    neigh_ifdown_common(tbl, dev, false);
    return 0;
}

// Unlike neigh_ifdown, this keeps permanent entries, so configured addresses outlast a lost link.
int neigh_carrier_down(neigh_table *tbl, net_device *dev)
{
    neigh_ifdown_common(tbl, dev, true);
    return 0;
}

// Drops the device's learned and permanent entries but leaves its proxy records and queued proxy
// packets in place.
void neigh_changeaddr(neigh_table *tbl, net_device *dev)
{
    tbl_lock(tbl);
    neigh_flush_dev(tbl, dev, false);
    tbl_unlock(tbl);
}

// --- Resolution ---------------------------------------------------------------

static int neigh_max_probes(const neighbour *n)
{
    // Rechecking a known address in PROBE uses MCAST_REPROBES, while first resolution uses
    // MCAST_PROBES. With 3 unicast, 0 application, 3 multicast and 0 reprobes, the limit is 3 in
    // PROBE and 6 otherwise.
    const neigh_parms *p = n->parms;
    return NEIGH_VAR(p, UCAST_PROBES) + NEIGH_VAR(p, APP_PROBES) +
           ((n->nud_state & NUD_PROBE) ? NEIGH_VAR(p, MCAST_REPROBES) : NEIGH_VAR(p, MCAST_PROBES));
}

// Selects the output for an address that has to be checked again, while neigh_connect selects the
// one for a confirmed address. Both are called with the entry lock held and must follow the state,
// or a stale address would be used without a new check.
static void neigh_suspect(neighbour *n) { n->output = n->ops->output; }
static void neigh_connect(neighbour *n) { n->output = n->ops->connected_output; }

// Entry lock held on entry; released on return.
static void neigh_probe(neighbour *n)
{
    // The newest waiting packet is cloned because solicit runs without the lock, when the original
    // may be sent or dropped from the queue.
    skbuff *skb = skb_peek_tail(&n->arp_queue);
    if (skb)
        skb = skb_clone(skb, GFP_ATOMIC);
    neigh_unlock(n);
    if (n->ops->solicit)
        n->ops->solicit(n, skb);
    // Counted even if there is no solicit method, so the timer still reaches the probe limit and
    // the entry can't stay unresolved forever.
    atomic_inc(&n->probes);
    if (skb)
        kfree_skb(skb);
}

// Entry lock held; released and retaken around each report.
static void neigh_invalidate(neighbour *n)
{
    NEIGH_CACHE_STAT_INC(n->tbl, res_failed);
    n->updated = jiffies;
    skbuff *skb;
    // The state is tested again for each packet, since the lock is open during the report and an
    // update may have resolved the entry meanwhile.
    while (n->nud_state == NUD_FAILED && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
        spin_unlock(&n->lock);
        n->ops->error_report(n, skb);
        spin_lock(&n->lock);
    }
    skb_queue_purge(&n->arp_queue);
    n->arp_queue_len_bytes = 0;
}

// Owns the reference taken when the timer was armed and drops it at the end. If the timer is armed
// again, a new reference is taken first, so the count can't reach zero in between.
static void neigh_timer_handler(wheel_timer *t)
{
    neighbour *n = container_of(t, neighbour, timer);
    bool notify = false;
    neigh_lock(n);
    const u8 state = n->nud_state;
    const u32 now = jiffies;
    u32 next = now + NEIGH_HZ;

    // The state may have changed between the expiry and taking the lock, in which case there is
    // nothing left to do.
    if (!(state & NUD_IN_TIMER))
        goto out;

    if (state & NUD_REACHABLE) {
        // With confirmed at 1000, a reachable time of 3000 and a probe delay of 500, the entry
        // stays REACHABLE through tick 4000. At 4001 a last use at 3800 leads to DELAY, as 4300
        // isn't past, while one at 3400 leads to STALE.
        if (time_before_eq(now, n->confirmed + (u32)n->parms->reachable_time)) {
            next = n->confirmed + (u32)n->parms->reachable_time;
        } else if (time_before_eq(now, n->used + (u32)NEIGH_VAR(n->parms, DELAY_PROBE_TIME))) {
            n->nud_state = NUD_DELAY;
            n->updated = now;
            neigh_suspect(n);
            next = now + (u32)NEIGH_VAR(n->parms, DELAY_PROBE_TIME);
        } else {
            n->nud_state = NUD_STALE;
            n->updated = now;
            neigh_suspect(n);
            notify = true;
        }
    } else if (state & NUD_DELAY) {
        // A confirmation that arrived during the delay makes the entry REACHABLE again without any
        // probe. Otherwise active probing starts with a fresh count.
        if (time_before_eq(now, n->confirmed + (u32)NEIGH_VAR(n->parms, DELAY_PROBE_TIME))) {
            n->nud_state = NUD_REACHABLE;
            n->updated = now;
            neigh_connect(n);
            notify = true;
            next = n->confirmed + (u32)n->parms->reachable_time;
        } else {
            n->nud_state = NUD_PROBE;
            n->updated = now;
            atomic_set(&n->probes, 0);
            notify = true;
            next = now + neigh_retrans(n);
        }
    } else {
        next = now + neigh_retrans(n);
    }

    // Tested before another probe goes out, so the last one sent still had a full retransmit
    // interval to be answered.
    if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&n->probes) >= neigh_max_probes(n)) {
        n->nud_state = NUD_FAILED;
        notify = true;
        neigh_invalidate(n);
        goto out;
    }

    if (n->nud_state & NUD_IN_TIMER) {
        // At the very edge of a period next can equal now, so it is moved at least one tick ahead.
        if (time_before(next, now + 1))
            next = now + 1;
        // Zero from mod_timer means that the timer wasn't pending, so this arming needs its own
        // reference.
        if (!mod_timer(&n->timer, next))
            neigh_hold(n);
    }
    // neigh_probe releases the entry lock itself, so only the other branch unlocks.
    if (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
        neigh_probe(n);
    } else {
out:
        neigh_unlock(n);
    }
    if (notify)
        neigh_update_notify(n, 0);
    neigh_release(n);
}

// A borrowed route on a packet that will wait becomes a counted one.
static void neigh_skb_dst_force(skbuff *skb)
{
    // Bit 0 of dst_ref marks a route without a counted reference, which is good only while the
    // borrower's RCU section lasts. If the route is already going away and can't be counted, the
    // packet is left without one.
    if (!(skb->dst_ref & 1))
        return;
    dst *d = skb_dst(skb);
    skb->dst_ref = d && dst_hold_safe(d) ? (unsigned long)d : 0;
}

// Returns 0 if the caller may send the packet now, and 1 if it was queued or freed and must not be
// touched again. Starting a resolution or the delay before a recheck is a side effect of sending.
int __neigh_event_send(neighbour *n, skbuff *skb)
{
    int rc = 0;
    bool immediate_probe = false;
    neigh_lock(n);
    const u32 now = jiffies;

    if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
        goto out_unlock_bh;
    if (n->dead)
        goto out_dead;

    // What is left here is an entry not yet tried or one that has failed, so each new packet to a
    // failed address starts another attempt.
    if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
        if (NEIGH_VAR(n->parms, MCAST_PROBES) + NEIGH_VAR(n->parms, APP_PROBES)) {
            // Unicast probes need a known address, so the count starts as if they were used up.
            // With 3 unicast, 0 application and 3 multicast probes it starts at 3 with a limit of
            // 6, which leaves three probes, the first sent immediately.
            atomic_set(&n->probes, NEIGH_VAR(n->parms, UCAST_PROBES));
            neigh_del_timer(n);
            n->nud_state = NUD_INCOMPLETE;
            n->updated = now;
            neigh_add_timer(n, now + neigh_retrans(n));
            immediate_probe = true;
        } else {
            n->nud_state = NUD_FAILED;
            n->updated = now;
            neigh_unlock(n);
            kfree_skb(skb);
            return 1;
        }
    } else if (n->nud_state & NUD_STALE) {
        // rc stays 0, so the packet still goes to the old address. If no confirmation comes within
        // the delay, the timer begins to probe.
        neigh_del_timer(n);
        n->nud_state = NUD_DELAY;
        n->updated = now;
        neigh_add_timer(n, now + (u32)NEIGH_VAR(n->parms, DELAY_PROBE_TIME));
    }

    if (n->nud_state == NUD_INCOMPLETE) {
        if (skb) {
            // Room is made by dropping the oldest packets. With a limit of 1000, packets of 600
            // and 300 waiting and a new one of 400, the 600 goes and 700 remain. If the queue runs
            // empty, the new packet is queued whatever its size.
            while (n->arp_queue_len_bytes + skb->charged_size > (u32)NEIGH_VAR(n->parms, QUEUE_LEN_BYTES)) {
                skbuff *buff = __skb_dequeue(&n->arp_queue);
                if (!buff)
                    break;
                n->arp_queue_len_bytes -= buff->charged_size;
                kfree_skb(buff);
                NEIGH_CACHE_STAT_INC(n->tbl, unres_discards);
            }
            neigh_skb_dst_force(skb);
            __skb_queue_tail(&n->arp_queue, skb);
            n->arp_queue_len_bytes += skb->charged_size;
        }
        rc = 1;
    }
out_unlock_bh:
    if (immediate_probe)
        neigh_probe(n);
    else
        neigh_unlock(n);
    return rc;

out_dead:
    // A dead but stale entry still has a link address, so the packet may go out with it. In the
    // other states there is nothing to send to, and no resolution is started for an entry on its
    // way out.
    if (n->nud_state & NUD_STALE)
        goto out_unlock_bh;
    neigh_unlock(n);
    kfree_skb(skb);
    return 1;
}

// Entry lock held: a new address reaches the cached header.
static void neigh_update_hhs(neighbour *n)
{
    const auto *hops = static_cast<const link_header_ops *>(n->dev->header_ops);
    if (!hops || !hops->cache_update)
        return;
    header_cache_entry *hh = &n->hh;
    // A zero length means that no header has been cached yet; neigh_hh_init will build it from the
    // current address.
    if (!__atomic_load_n(&hh->hh_len, __ATOMIC_ACQUIRE))
        return;
    // The sequence is odd while the header is being rewritten and even again afterwards, so a
    // reader can notice that it copied a half-changed one and retry.
    __atomic_fetch_add(&hh->hh_lock_seq, 1, __ATOMIC_ACQ_REL);
    hops->cache_update(hh, n->dev, n->ha);
    __atomic_fetch_add(&hh->hh_lock_seq, 1, __ATOMIC_ACQ_REL);
}

// Called without the entry lock, since the table lock has to be taken first. The entry may have
// changed in that gap, so death, exemption and list membership are all judged anew under both
// locks.
static void neigh_update_gc_list(neighbour *n)
{
    neigh_table *tbl = n->tbl;
    tbl_lock(tbl);
    spin_lock(&n->lock);
    if (!n->dead) {
        const bool exempt = (n->nud_state & NUD_PERMANENT) || (n->flags & NTF_EXT_LEARNED);
        const bool on_list = !list_empty(&n->gc_list);
        if (exempt && on_list) {
            list_del_init(&n->gc_list);
            atomic_dec(&tbl->gc_entries);
        } else if (!exempt && !on_list) {
            list_add_tail(&n->gc_list, &tbl->gc_list);
            atomic_inc(&tbl->gc_entries);
        }
    }
    spin_unlock(&n->lock);
    tbl_unlock(tbl);
}

// Applies a new state and address from the protocol, the user or the driver. A null lladdr keeps
// the address already known. Changes are made under the entry lock, while the collection list and
// the announcement wait until it is released. A dead entry, or a request without the admin flag on
// a NOARP or PERMANENT one, gets -EPERM.
int __neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
                   netlink_ack_info *extack)
{
    bool gc_update = false, notify = false, update_isrouter = false;
    net_device *dev = n->dev;
    int err = -EPERM;

    neigh_lock(n);
    const u8 old = n->nud_state;
    u8 new_st = new_state;

    if (n->dead) {
        if (extack)
            extack->msg = "Neighbor entry is now dead";
        goto out;
    }
    if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
        goto out;

    if (flags & NEIGH_UPDATE_F_ADMIN) {
        // A request refused below for its missing link address must not
        // have changed the entry's flags first.
        if (!(flags & NEIGH_UPDATE_F_USE) && (new_st & NUD_VALID) && dev->addr_len && !lladdr &&
            !(old & NUD_VALID)) {
            if (extack)
                extack->msg = "No link layer address given";
            err = -EINVAL;
            goto out;
        }
        const u8 want = (flags & NEIGH_UPDATE_F_EXT_LEARNED) ? NTF_EXT_LEARNED : 0;
        // The exclusive or picks out a real change of the flag, so repeating the same request
        // causes neither a list update nor an announcement.
        if ((n->flags ^ want) & NTF_EXT_LEARNED) {
            n->flags = (u8)((n->flags & ~NTF_EXT_LEARNED) | want);
            notify = gc_update = true;
        }
    }

    if (flags & NEIGH_UPDATE_F_USE) {
        // A request for use sets no address. It merely takes away PERMANENT, and the comparison at
        // the end then puts the entry back under collection if needed.
        new_st = old & (u8)~NUD_PERMANENT;
        n->nud_state = new_st;
        err = 0;
        goto out;
    }

    if (!(new_st & NUD_VALID)) {
        // The timer is stopped while nud_state still holds the old value, because neigh_del_timer
        // looks at that state to decide whether a timer can be armed.
        neigh_del_timer(n);
        if (old & NUD_CONNECTED)
            neigh_suspect(n);
        n->nud_state = new_st;
        err = 0;
        if (old & NUD_VALID)
            notify = true;
        if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_st & NUD_FAILED)) {
            neigh_invalidate(n);
            notify = true;
        }
        goto out;
    }

    // From here on, lladdr equal to the pointer n->ha means that the address is unchanged. An
    // identical address passed in is replaced by that pointer, so later tests compare pointers
    // instead of bytes.
    if (!dev->addr_len) {
        lladdr = n->ha;
    } else if (lladdr) {
        if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len))
            lladdr = n->ha;
    } else {
        if (!(old & NUD_VALID)) {
            if (extack)
                extack->msg = "No link layer address given";
            err = -EINVAL;
            goto out;
        }
        lladdr = n->ha;
    }

    // Set ahead of the state and the timer, because neigh_add_timer and the handler both measure
    // from confirmed.
    if (new_st & NUD_CONNECTED)
        n->confirmed = jiffies;

    err = 0;
    update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    // Without the override flag a differing address isn't accepted. The weak form keeps the old
    // address of a connected entry but marks it STALE, so that it is checked again on use;
    // otherwise the update ends here and the router flag stays as it was.
    if (old & NUD_VALID) {
        if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
            update_isrouter = false;
            if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
                lladdr = n->ha;
                new_st = NUD_STALE;
            } else {
                goto out;
            }
        } else if (lladdr == n->ha && new_st == NUD_STALE && !(flags & NEIGH_UPDATE_F_ADMIN)) {
            // A STALE hint that carries the known address says nothing new, so it doesn't demote a
            // better state.
            new_st = old;
        }
    }

    if (new_st != old || lladdr != n->ha)
        n->updated = jiffies;

    if (new_st != old) {
        // Comes before the new state is stored, since neigh_del_timer tests the old one.
        neigh_del_timer(n);
        if (new_st & NUD_PROBE)
            atomic_set(&n->probes, 0);
        // REACHABLE gets its full lifetime. Other timer states are armed for the current tick, so
        // the handler takes over right away.
        if (new_st & NUD_IN_TIMER)
            neigh_add_timer(n, jiffies + ((new_st & NUD_REACHABLE) ? (u32)n->parms->reachable_time : 0));
        n->nud_state = new_st;
        notify = true;
    }

    if (lladdr != n->ha) {
        // neigh_build_and_send copies the address without the entry lock; the sequence count makes
        // it retry if this write falls in the middle.
        write_seqcount_begin(&n->ha_lock);
        memcpy(n->ha, lladdr, dev->addr_len);
        write_seqcount_end(&n->ha_lock);
        neigh_update_hhs(n);
        // An address that came without confirmation is backdated, so time left over from the old
        // address doesn't vouch for the new one.
        if (!(new_st & NUD_CONNECTED))
            n->confirmed = jiffies - ((u32)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME) << 1);
        notify = true;
    }
    if (new_st == old)
        goto out;
    if (new_st & NUD_CONNECTED)
        neigh_connect(n);
    else
        neigh_suspect(n);

    // The first valid address releases the waiting packets. The lock is open during each
    // transmission, so the state is tested again for every packet and the loop ends if the entry
    // loses its address.
    if (!(old & NUD_VALID)) {
        skbuff *skb;
        while ((n->nud_state & NUD_VALID) && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
            neighbour *n1 = n, *n2 = nullptr;
            spin_unlock(&n->lock);
            dst *d = skb_dst(skb);
            // The packet's route may lead to a different neighbour by now, so that one is looked
            // up and used if found. The lookup's reference is dropped after sending.
            if (d && d->obsolete != DST_OBSOLETE_DEAD && d->ops && d->ops->neigh_lookup) {
                n2 = d->ops->neigh_lookup(d, skb, nullptr);
                if (n2)
                    n1 = n2;
            }
            n1->output(n1, skb);
            if (n2)
                neigh_release(n2);
            spin_lock(&n->lock);
        }
        skb_queue_purge(&n->arp_queue);
        n->arp_queue_len_bytes = 0;
    }
out:
    // Also reached by the early exits, where update_isrouter is still false unless the update was
    // accepted.
    if (update_isrouter) {
        const u8 want = (flags & NEIGH_UPDATE_F_ISROUTER) ? NTF_ROUTER : 0;
        if ((n->flags ^ want) & NTF_ROUTER) {
            n->flags = (u8)((n->flags & ~NTF_ROUTER) | want);
            notify = true;
        }
    }
    neigh_unlock(n);
    // Left until after the unlock, because neigh_update_gc_list takes the table lock and that has
    // to come before an entry lock.
    if (((new_st ^ old) & NUD_PERMANENT) || gc_update)
        neigh_update_gc_list(n);
    if (notify)
        neigh_update_notify(n, nlmsg_pid);
    return err;
}

int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid)
{
    return __neigh_update(n, lladdr, new_state, flags, nlmsg_pid, nullptr);
}

// Entry lock held. Gives a failed entry one more retransmit interval in which an answer is
// accepted. Entries in other states just get a new update time.
void __neigh_set_probe_once(neighbour *n)
{
    if (n->dead)
        return;
    n->updated = jiffies;
    if (!(n->nud_state & NUD_FAILED))
        return;
    n->nud_state = NUD_INCOMPLETE;
    // The count starts at its limit, so the timer finds it used up and fails the entry again
    // without sending a probe. The state is set first because the limit depends on it.
    atomic_set(&n->probes, neigh_max_probes(n));
    neigh_add_timer(n, jiffies + neigh_retrans(n));
}

// Learns the sender of a solicitation. An entry is created only if a link address came along or
// the device uses none. It becomes STALE, as hearing from a host doesn't prove that it can be
// reached. Null means that no entry was found or made.
neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *saddr, net_device *dev)
{
    neighbour *n = neigh_lookup(tbl, saddr, dev);
    if (!n && (lladdr || !dev->addr_len)) {
        n = neigh_create(tbl, saddr, dev);
        if (IS_ERR(n))
            n = nullptr;
    }
    if (n)
        (void)neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
    return n;
}

// --- Output ---------------------------------------------------------------------

static int neigh_hard_header(skbuff *skb, net_device *dev, const void *daddr)
{
    // A device without a create method needs no link header, and 0 counts as success for the
    // callers.
    const auto *hops = static_cast<const link_header_ops *>(dev->header_ops);
    if (!hops || !hops->create)
        return 0;
    return hops->create(skb, dev, be16_to_cpu(skb->protocol), daddr, nullptr, skb->len);
}

// Moves the start of the data to the network header in either direction. On a retry this strips
// the link header that the previous round pushed.
static void neigh_to_network_header(skbuff *skb)
{
    const int off = skb_network_offset(skb);
    if (off > 0)
        __skb_pull(skb, (unsigned int)off);
    else if (off < 0)
        __skb_push(skb, (unsigned int)-off);
}

// Sets up the cached link header under the entry lock, so two senders can't fill it at once. The
// caller must have checked that the device has a cache method.
static void neigh_hh_init(neighbour *n)
{
    const auto *hops = static_cast<const link_header_ops *>(n->dev->header_ops);
    neigh_lock(n);
    // Only the first sender fills it.
    if (!n->hh.hh_len)
        hops->cache(n, &n->hh, n->tbl->protocol);
    neigh_unlock(n);
}

static int neigh_build_and_send(neighbour *n, skbuff *skb)
{
    net_device *dev = n->dev;
    int err;
    unsigned int seq;
    do {
        neigh_to_network_header(skb);
        // If the address changes while the header is being built, the whole round is repeated, so
        // a header with a mix of old and new bytes isn't sent.
        seq = read_seqcount_begin(&n->ha_lock);
        err = neigh_hard_header(skb, dev, n->ha);
    } while (read_seqcount_retry(&n->ha_lock, seq));
    if (err < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return dev_queue_xmit(skb);
}

// Used while the address may need work. When neigh_event_send takes the packet, 0 is returned
// although it has only been queued or dropped.
int neigh_resolve_output(neighbour *n, skbuff *skb)
{
    if (neigh_event_send(n, skb))
        return 0;
    const auto *hops = static_cast<const link_header_ops *>(n->dev->header_ops);
    if (hops && hops->cache && !__atomic_load_n(&n->hh.hh_len, __ATOMIC_ACQUIRE))
        neigh_hh_init(n);
    return neigh_build_and_send(n, skb);
}

// Skips neigh_event_send, so the entry's state isn't looked at here. neigh_suspect has to replace
// this output as soon as the address is in doubt.
int neigh_connected_output(neighbour *n, skbuff *skb) { return neigh_build_and_send(n, skb); }

int neigh_direct_output(neighbour *, skbuff *skb) { return dev_queue_xmit(skb); }

// Sends to an address without a prepared entry, finding or creating one on the way. The packet
// belongs to this function from the start, on errors too.
int neigh_xmit(int index, net_device *dev, const void *addr, skbuff *skb)
{
    int err = -EAFNOSUPPORT;
    if (index >= 0 && index < NEIGH_NR_TABLES) {
        neigh_table *tbl = neigh_table_get(index);
        if (!tbl)
            goto out_kfree_skb;
        // No reference is taken on the entry, either when found or when created, so the read
        // section has to last until output returns.
        rcu_read_lock();
        local_bh_disable();
        u8 key[MAX_ADDR_BYTES];
        memcpy(key, addr, tbl->key_len);
        if (index == NEIGH_ARP_TABLE) {
            __be32 ip;
            memcpy(&ip, key, 4);
            // The key is mapped as arp_entry_key does for this device, so that the lookup searches
            // for the form under which the entry is stored.
            ip = arp_entry_key(dev, ip);
            memcpy(key, &ip, 4);
        }
        neighbour *n = __neigh_lookup_noref(tbl, key, dev);
        if (!n)
            n = __neigh_create(tbl, key, dev, false);
        if (IS_ERR(n)) {
            err = (int)PTR_ERR(n);
            local_bh_enable();
            rcu_read_unlock();
            goto out_kfree_skb;
        }
        err = n->output(n, skb);
        local_bh_enable();
        rcu_read_unlock();
        return err;
    }
    // This index has no table behind it: addr is already a link address, so the header is built
    // from it directly.
    if (index == NEIGH_LINK_TABLE) {
        err = neigh_hard_header(skb, dev, addr);
        if (err < 0)
            goto out_kfree_skb;
        return dev_queue_xmit(skb);
    }
out_kfree_skb:
    // The packet is consumed whatever the error, so callers never leak it.
    kfree_skb(skb);
    return err;
}

// --- Proxy entries and the proxy queue --------------------------------------------

static u32 pneigh_hash(const void *pkey, unsigned int key_len)
{
    // Hashes the last four key bytes, so the key must have at least that many. The shifts fold all
    // eight hex digits into the lowest one: a word of 0x0a000001 ends in a ^ 1 = b.
    u32 h;
    memcpy(&h, static_cast<const u8 *>(pkey) + key_len - 4, 4);
    h ^= h >> 16;
    h ^= h >> 8;
    h ^= h >> 4;
    return h & PNEIGH_HASHMASK;
}

static pneigh_record *__pneigh_lookup_1(pneigh_record *n, net_namespace *net, const void *pkey,
                                        unsigned int key_len, net_device *dev)
{
    for (; n; n = n->next) {
        // A record without a device answers for each device in its namespace.
        if (!memcmp(n->key, pkey, key_len) && n->net == net && (n->dev == dev || !n->dev))
            return n;
    }
    return nullptr;
}

// Takes no lock, so the caller has to keep the records from being removed while it uses the
// result.
pneigh_record *__pneigh_lookup(neigh_table *tbl, net_namespace *net, const void *pkey, net_device *dev)
{
    const unsigned int key_len = tbl->key_len;
    return __pneigh_lookup_1(tbl->phash_buckets[pneigh_hash(pkey, key_len)], net, pkey, key_len, dev);
}

// With creat zero this is a plain lookup. Creation needs RTNL, because the table lock is released
// between the search and the insertion, and RTNL keeps a second creator from adding the same key
// in that gap.
pneigh_record *pneigh_lookup(neigh_table *tbl, net_namespace *net, const void *pkey, net_device *dev, int creat)
{
    const unsigned int key_len = tbl->key_len;
    const u32 h = pneigh_hash(pkey, key_len);
    tbl_lock(tbl);
    pneigh_record *n = __pneigh_lookup_1(tbl->phash_buckets[h], net, pkey, key_len, dev);
    tbl_unlock(tbl);
    if (n || !creat)
        return n;

    ASSERT_RTNL();
    n = static_cast<pneigh_record *>(kzalloc(sizeof(*n) + key_len, GFP_KERNEL));
    if (!n)
        return nullptr;
    n->net = net;
    memcpy(n->key, pkey, key_len);
    n->dev = dev;
    dev_hold(dev);
    if (tbl->pconstructor && tbl->pconstructor(n)) {
        dev_put(dev);
        kfree(n);
        return nullptr;
    }
    // Linked last, after the constructor has accepted the record, so others can't find one that is
    // half built or about to be freed.
    tbl_lock(tbl);
    n->next = tbl->phash_buckets[h];
    tbl->phash_buckets[h] = n;
    tbl_unlock(tbl);
    return n;
}

int pneigh_delete(neigh_table *tbl, net_namespace *net, const void *pkey, net_device *dev)
{
    const unsigned int key_len = tbl->key_len;
    const u32 h = pneigh_hash(pkey, key_len);
    tbl_lock(tbl);
    for (pneigh_record **np = &tbl->phash_buckets[h]; *np; np = &(*np)->next) {
        pneigh_record *n = *np;
        // The device must match exactly here. A record without a device is found by a lookup for
        // any device but is deleted only by a request without one.
        if (!memcmp(n->key, pkey, key_len) && n->dev == dev && n->net == net) {
            *np = n->next;
            tbl_unlock(tbl);
            if (tbl->pdestructor)
                tbl->pdestructor(n);
            dev_put(n->dev);
            kfree(n);
            return 0;
        }
    }
    tbl_unlock(tbl);
    return -ENOENT;
}

static void neigh_proxy_process(wheel_timer *t)
{
    neigh_table *tbl = container_of(t, neigh_table, proxy_timer);
    u32 sched_next = 0;
    const u32 now = jiffies;
    spin_lock(&tbl->proxy_queue_lock);
    skbuff *skb = skb_peek(&tbl->proxy_queue);
    while (skb) {
        skbuff *next = skb->next == reinterpret_cast<skbuff *>(&tbl->proxy_queue) ? nullptr : skb->next;
        // The signed difference survives a wrap of the tick counter: a due time of 5 seen from
        // 0xfffffffb gives 10. Zero or less means that the packet is due.
        const s32 tdif = (s32)(NEIGH_CB(skb)->sched_next - now);
        if (tdif <= 0) {
            net_device *dev = skb->dev;
            __skb_unlink(skb, &tbl->proxy_queue);
            // Without a redo method, or if the device has gone down meanwhile, the packet is
            // dropped.
            if (tbl->proxy_redo && netif_running(dev)) {
                rcu_read_lock();
                tbl->proxy_redo(skb);
                rcu_read_unlock();
            } else {
                kfree_skb(skb);
            }
            // dev was saved earlier because the packet may already be gone. This returns the
            // reference taken in pneigh_enqueue.
            dev_put(dev);
        } else if (!sched_next || tdif < (s32)(sched_next - now)) {
            sched_next = now + (u32)tdif;
        }
        skb = next;
    }
    del_timer(&tbl->proxy_timer);
    // sched_next now holds the earliest due time among the packets left, and zero means that none
    // are waiting.
    if (sched_next)
        mod_timer(&tbl->proxy_timer, sched_next);
    spin_unlock(&tbl->proxy_queue_lock);
}

// Holds a packet back for a random time below PROXY_DELAY, so that proxies don't all answer at
// once. Beyond the queue limit the packet is dropped.
void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb)
{
    const u32 now = jiffies;
    const int delay = NEIGH_VAR(p, PROXY_DELAY);
    const u32 sched_next = now + (delay <= 0 ? 0 : get_random_u32() % (u32)delay);
    if ((int)skb_queue_len(&tbl->proxy_queue) > NEIGH_VAR(p, PROXY_QLEN)) {
        kfree_skb(skb);
        return;
    }
    NEIGH_CB(skb)->sched_next = sched_next;
    NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;

    spin_lock(&tbl->proxy_queue_lock);
    u32 when = sched_next;
    // One timer serves the whole queue, so an earlier expiry already set is kept; otherwise a new
    // packet could delay the ones before it.
    if (timer_pending(&tbl->proxy_timer) && time_before(tbl->proxy_timer.expires, sched_next))
        when = tbl->proxy_timer.expires;
    // A counted route is released and a borrowed one merely forgotten. Neither may be kept over
    // the wait, so the packet is queued without a route.
    if (skb_dst(skb) && !(skb->dst_ref & 1))
        dst_release(skb_dst(skb));
    skb->dst_ref = 0;
    // Keeps the device alive while the packet waits; neigh_proxy_process or pneigh_queue_purge
    // gives the reference back.
    dev_hold(skb->dev);
    __skb_queue_tail(&tbl->proxy_queue, skb);
    mod_timer(&tbl->proxy_timer, when);
    spin_unlock(&tbl->proxy_queue_lock);
}

// --- Tables -----------------------------------------------------------------------

void neigh_table_init(int index, neigh_table *tbl)
{
    // The caller must have filled in the key length, hash, default parameters and thresholds.
    // Failures here end in a panic, so there is no error for the caller to handle.
    INIT_LIST_HEAD(&tbl->parms_list);
    INIT_LIST_HEAD(&tbl->gc_list);
    list_add(&tbl->parms.list, &tbl->parms_list);
    tbl->parms.net = &init_net;
    refcount_set(&tbl->parms.refcnt, 1);
    tbl->parms.reachable_time = neigh_rand_reach_time(NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME));
    tbl->parms.tbl = tbl;

    // One processor: one statistics record.
    tbl->stats = static_cast<neigh_statistics *>(kzalloc(sizeof(neigh_statistics), GFP_KERNEL));
    if (!tbl->stats)
        panic("cannot create neighbour cache statistics");
    if (neigh_stat_proc_create(tbl))
        panic("cannot create neighbour proc dir entry");

    // Starts with 8 buckets; ___neigh_create doubles them as entries come in.
    tbl->nht = neigh_hash_alloc(3);
    tbl->phash_buckets = static_cast<pneigh_record **>(
        kzalloc((PNEIGH_HASHMASK + 1) * sizeof(pneigh_record *), GFP_KERNEL));
    if (!tbl->nht || !tbl->phash_buckets)
        panic("cannot allocate neighbour cache hashes");

    // Rounds the entry with its key up to a multiple of 8, so the device's private area behind it
    // is aligned: 300 becomes 304, while 304 stays.
    if (!tbl->entry_size)
        tbl->entry_size = (unsigned int)((offsetof(neighbour, primary_key) + tbl->key_len + 7) & ~(size_t)7);
    else
        WARN_ON(tbl->entry_size % 8);

    spin_lock_init(&tbl->lock);
    INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, (unsigned long)tbl->parms.reachable_time);
    timer_setup(&tbl->proxy_timer, neigh_proxy_process, 0);
    skb_queue_head_init(&tbl->proxy_queue);
    spin_lock_init(&tbl->proxy_queue_lock);
    tbl->last_flush = jiffies;
    // Lies in the future, which puts off the first redraw. A reachable time of 3000 gives 60000
    // ticks, and neigh_periodic_work waits another 30000 after that.
    tbl->last_rand = jiffies + (u32)tbl->parms.reachable_time * 20;
    // Published last, so neigh_table_get can't hand out a table whose locks, timer or queue aren't
    // ready.
    __atomic_store_n(&neigh_tables[index], tbl, __ATOMIC_RELEASE);
}

// Withdraws the table first so that new users can't find it, then stops the periodic work and the
// proxy timer before their data goes. The null namespace and device below mean everything,
// permanent entries included.
int neigh_table_clear(int index, neigh_table *tbl)
{
    __atomic_store_n(&neigh_tables[index], nullptr, __ATOMIC_RELEASE);
    cancel_delayed_work_sync(&tbl->gc_work);
    timer_delete_sync(&tbl->proxy_timer);
    pneigh_queue_purge(tbl, nullptr);
    neigh_ifdown(tbl, nullptr);
    // Entries that someone still holds have been unlinked but not destroyed, so they remain in the
    // count and are reported.
    if (atomic_read(&tbl->entries))
        printk(KERN_CRIT "neighbour: neighbour leakage\n");
    call_rcu(&tbl->nht->rcu, neigh_hash_free_rcu);
    tbl->nht = nullptr;
    kfree(tbl->phash_buckets);
    tbl->phash_buckets = nullptr;
    neigh_stat_proc_remove(tbl);
    kfree(tbl->stats);
    tbl->stats = nullptr;
    return 0;
}
