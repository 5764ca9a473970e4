// Shrinker registration and the shrinker passes of reclaim and drop_caches.
#include <morvu/shrinker.h>
#include <morvu/bitmap.h>
#include <morvu/bitops.h>
#include <morvu/errno.h>
#include <morvu/idr.h>
#include <morvu/math64.h>
#include <morvu/memcontrol.h>
#include <morvu/mmzone.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <asm/div64.h>

// Keeps the registered shrinkers on a list, and those that work per memory cgroup in an id map as
// well, and calls them to free cached objects. Registration has two steps: shrinker_prepare gets
// the memory and the id, and shrinker_activate_prepared makes the shrinker visible.
// slab_shrink_global walks the list and slab_shrink_memcg a group's bitmap, both holding
// shrinker_lock for reading, and shrinker_run does the work for one shrinker. Work it leaves
// undone waits in nr_deferred for a later run.
constinit LIST_HEAD(shrinker_list);
constinit DECLARE_RWSEM(shrinker_lock);
// One more than the highest id the group bitmaps were grown for. It changes only under the write
// lock and does not go down when an id is released.
constinit int shrinker_id_limit = 0;
static constinit DEFINE_IDR(shrinker_id_map);

// Marks an id reserved by a prepared shrinker that is not called yet.
#define shrinker_id_placeholder reinterpret_cast<shrinker *>(~0ul)

// A registration waiting for the lock makes a running loop stop early.
static bool shrinker_lock_contended() { return !list_empty(&shrinker_lock.waiters); }

static int shrinker_id_reserve(shrinker *s)
{
    down_write(&shrinker_lock);
    int id = idr_alloc(&shrinker_id_map, shrinker_id_placeholder, 0, 0, GFP_KERNEL);
    if (id >= 0 && id >= shrinker_id_limit) {
        // The bitmaps must grow before the limit is raised, because slab_shrink_memcg searches
        // them up to that limit. If they cannot grow, the id is given back.
        if (memcg_expand_shrinker_maps(id)) {
            idr_remove(&shrinker_id_map, (unsigned long)id);
            id = -ENOMEM;
        } else {
            shrinker_id_limit = id + 1;
        }
    }
    up_write(&shrinker_lock);
    if (id < 0)
        return -ENOMEM;
    s->id = id;
    return 0;
}

void shrinker_id_release(shrinker *s)
{
    BUG_ON(s->id < 0);
    down_write(&shrinker_lock);
    idr_remove(&shrinker_id_map, (unsigned long)s->id);
    up_write(&shrinker_lock);
}

int shrinker_prepare(shrinker *s)
{
    // There is a single counter, so the node passed to shrinker_run for a per-node shrinker must
    // be 0.
    s->nr_deferred = static_cast<atomic_t *>(kcalloc(1, sizeof(atomic_t), GFP_KERNEL));
    if (!s->nr_deferred)
        return -ENOMEM;
    if ((s->flags & shrinker_flag_per_memcg) && shrinker_id_reserve(s)) {
        kfree(s->nr_deferred);
        s->nr_deferred = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void shrinker_activate_prepared(shrinker *s)
{
    down_write(&shrinker_lock);
    list_add_tail(&s->list, &shrinker_list);
    // Replaces the placeholder, so that slab_shrink_memcg stops skipping this id.
    if (s->flags & shrinker_flag_per_memcg)
        idr_replace(&shrinker_id_map, s, (unsigned long)s->id);
    up_write(&shrinker_lock);
}

void shrinker_discard_prepared(shrinker *s)
{
    // A null counter marks a shrinker with nothing prepared, which makes a repeated call harmless.
    if (!s->nr_deferred)
        return;
    if (s->flags & shrinker_flag_per_memcg)
        shrinker_id_release(s);
    kfree(s->nr_deferred);
    s->nr_deferred = nullptr;
}

int register_shrinker(shrinker *s)
{
    int err = shrinker_prepare(s);
    if (err)
        return err;
    shrinker_activate_prepared(s);
    return 0;
}

void unregister_shrinker(shrinker *s)
{
    if (!s->nr_deferred)
        return;
    if (s->flags & shrinker_flag_per_memcg)
        shrinker_id_release(s);
    down_write(&shrinker_lock);
    list_del(&s->list);
    up_write(&shrinker_lock);
    // The counter may go only now: taking the write lock waited for running passes, which use it,
    // and later ones no longer find the shrinker.
    kfree(s->nr_deferred);
    s->nr_deferred = nullptr;
}

// ((freeable >> priority) * 4) / seeks; the product needs 64 bits only for
// very large caches.
static u64 shrinker_delta(unsigned long freeable, int priority, unsigned seeks)
{
    // Widened before the multiplication so that it cannot overflow. 12000 objects at priority 12
    // with seeks 2 give 2 * 4 / 2 = 4. The caller handles seeks of 0, which would divide by zero
    // here.
    u64 n = (u64)(freeable >> priority) * 4;
    if (!(n >> 32))
        return (u32)n / seeks;
    __div64_32(&n, seeks);
    return n;
}

unsigned long shrinker_run(shrink_control *sc, shrinker *s, int priority)
{
    const int nid = (s->flags & shrinker_flag_per_node) ? sc->nid : 0;
    const long batch = s->batch ? s->batch : shrinker_default_batch;

    const unsigned long freeable = s->count_objects(s, sc);
    if (freeable == 0 || freeable == shrinker_count_empty)
        return freeable;

    // Takes the whole backlog in one atomic step, so that passes running side by side do not both
    // work it off.
    const s64 nr = atomic_xchg(&s->nr_deferred[nid], 0);
    const s64 delta = s->seeks ? (s64)shrinker_delta(freeable, priority, (unsigned)s->seeks) : (s64)(freeable / 2);

    s64 total = nr + delta;
    s64 next_deferred;
    if (total < 0) {
        pr_err("vmscan: shrink_slab: %pS negative objects to delete nr=%ld\n",
               reinterpret_cast<void *>(s->scan_objects), (long)total);
        total = freeable;
        next_deferred = nr;
    } else {
        next_deferred = total;
    }
    // Keeps a large backlog from emptying the cache when there is little new pressure. With
    // freeable 1000, delta 100 and a backlog of 3000, the total drops from 3100 to 500, while
    // next_deferred keeps 3100.
    if (delta < (s64)(freeable / 4) && total > (s64)(freeable / 2))
        total = freeable / 2;
    if (total > 2 * (s64)freeable)
        total = 2 * (s64)freeable;

    unsigned long freed = 0;
    s64 scanned = 0;
    // The second test lets a cache smaller than a batch be scanned: with batch 128, freeable 40
    // and total 50, one call asks for 50.
    while (total >= batch || total >= (s64)freeable) {
        const unsigned long n_scan = (unsigned long)(total < batch ? total : batch);
        sc->nr_to_scan = n_scan;
        // Preset to the full request; the callback may change it to what it really scanned, and
        // the loop counts down by that figure.
        sc->nr_scanned = n_scan;
        const unsigned long r = s->scan_objects(s, sc);
        if (r == shrinker_scan_stop)
            break;
        freed += r;
        count_vm_events(SLABS_SCANNED, sc->nr_scanned);
        total -= (s64)sc->nr_scanned;
        scanned += (s64)sc->nr_scanned;
        cond_resched();
    }

    // Added rather than stored, since another pass may have put work back meanwhile.
    if (scanned <= next_deferred && next_deferred - scanned > 0)
        atomic_add((int)(next_deferred - scanned), &s->nr_deferred[nid]);
    return freed;
}

unsigned long slab_shrink_global(gfp_t gfp_mask, int nid, mem_cgroup *memcg, int priority)
{
    // Reclaim does not wait for a registration in progress; it skips the shrinkers this time.
    if (!down_read_trylock(&shrinker_lock))
        return 0;
    unsigned long freed = 0;
    shrinker *s;
    list_for_each_entry(s, &shrinker_list, list) {
        shrink_control sc = { gfp_mask, nid, 0, 0, memcg };
        const unsigned long r = shrinker_run(&sc, s, priority);
        if (r != shrinker_count_empty)
            freed += r;
        if (shrinker_lock_contended()) {
            // Reports at least 1, so that a pass cut short does not look like one that found
            // nothing.
            freed = freed ? freed : 1;
            break;
        }
    }
    up_read(&shrinker_lock);
    cond_resched();
    return freed;
}

unsigned long slab_shrink_memcg(gfp_t gfp_mask, int nid, mem_cgroup *memcg, int priority)
{
    if (!mem_cgroup_disabled() && !mem_cgroup_online(memcg))
        return 0;
    if (!down_read_trylock(&shrinker_lock))
        return 0;
    unsigned long freed = 0;
    unsigned long *map = memcg_shrinker_map(memcg, nid);
    const unsigned long limit = (unsigned long)shrinker_id_limit;
    if (map) {
        for (unsigned long i = find_next_bit(map, limit, 0); i < limit; i = find_next_bit(map, limit, i + 1)) {
            shrinker *s = static_cast<shrinker *>(idr_find(&shrinker_id_map, i));
            if (!s) {
                // No shrinker holds this id any more, so the stale bit is dropped. A placeholder's
                // bit, below, is kept for when the shrinker becomes active.
                clear_bit(i, map);
                continue;
            }
            if (s == shrinker_id_placeholder)
                continue;
            // With kernel memory accounting off, only shrinkers flagged as not slab are run per
            // group.
            if (!memcg_kmem_enabled() && !(s->flags & shrinker_flag_not_slab))
                continue;
            shrink_control sc = { gfp_mask, nid, 0, 0, memcg };
            unsigned long r = shrinker_run(&sc, s, priority);
            if (r == shrinker_count_empty) {
                // A racing add may have set the bit again after the count;
                // look once more before leaving it clear.
                clear_bit(i, map);
                r = shrinker_run(&sc, s, priority);
                if (r == shrinker_count_empty)
                    r = 0;
                else
                    set_bit(i, map);
            }
            freed += r;
            if (shrinker_lock_contended()) {
                freed = freed ? freed : 1;
                break;
            }
        }
    }
    up_read(&shrinker_lock);
    return freed;
}

void slab_caches_drop_node(int nid)
{
    unsigned long freed;
    // Repeats full rounds over the groups until one frees 10 objects or fewer, or the task is
    // being killed. Priority 0 leaves the object count unshifted, for the strongest pressure.
    do {
        if (fatal_signal_pending(get_current()))
            return;
        freed = 0;
        for (mem_cgroup *memcg = memcg_iter_next(&root_memcg, nullptr); memcg;
             memcg = memcg_iter_next(&root_memcg, memcg)) {
            if (mem_cgroup_disabled() || mem_cgroup_is_root(memcg))
                freed += slab_shrink_global(GFP_KERNEL, nid, memcg, 0);
            else
                freed += slab_shrink_memcg(GFP_KERNEL, nid, memcg, 0);
        }
    } while (freed > 10);
}

void slab_caches_drop() { slab_caches_drop_node(0); }
