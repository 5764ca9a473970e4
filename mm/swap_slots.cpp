// The slot cache in front of slot allocation and freeing: slots leave the
// areas and go back to them 64 at a time, so that an area is visited once
// per batch rather than once per page. One processor, so one cache; it is
// set up by the CPU-online callback the first swapon registers.
#include <morvu/swapfile.h>
#include <morvu/memcontrol.h>
#include <morvu/bug.h>
#include <morvu/cpuhotplug.h>
#include <morvu/errno.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>

namespace {

constexpr int SWAP_SLOTS_BATCH = 64;
// Free slots below which the cache gives its slots back, and above which
// it comes back into use (one processor online).
constexpr long deactivate_free = 2 * SWAP_SLOTS_BATCH;
constexpr long activate_free = 5 * SWAP_SLOTS_BATCH;

struct swap_slot_cache {
    bool initialised;
    sleep_mutex alloc_lock;
    swap_entry *slots;
    int nr, cur;
    spinlock_t free_lock;
    swap_entry *slots_ret;
    int n_ret;
};

constinit swap_slot_cache slot_cache = {};

} // namespace

constinit bool swap_slot_cache_enabled = false;
constinit bool swap_slot_cache_active = false;
constinit bool swap_slot_cache_ready = false;
static DEFINE_MUTEX(swap_slot_cache_mutex);
static DEFINE_MUTEX(swap_slot_cache_enable_mutex);

static long free_swap() { return __atomic_load_n(&nr_swap_pages, __ATOMIC_RELAXED); }

// Gives the cache's slots back to their areas; the arrays go too when asked.
static void swap_slot_cache_drain_cpu(swap_slot_cache *c, bool free_arrays)
{
    if (c->slots) {
        mutex_lock(&c->alloc_lock);
        if (c->nr) {
            swap_slots_release_batch(c->slots + c->cur, c->nr);
            c->cur = c->nr = 0;
        }
        swap_entry *slots = nullptr;
        if (free_arrays) {
            slots = c->slots;
            __atomic_store_n(&c->slots, nullptr, __ATOMIC_RELEASE);
        }
        mutex_unlock(&c->alloc_lock);
        kfree(slots);
    }
    if (c->slots_ret) {
        unsigned long flags;
        spin_lock_irqsave(&c->free_lock, flags);
        swap_slots_release_batch(c->slots_ret, c->n_ret);
        c->n_ret = 0;
        swap_entry *ret = nullptr;
        if (free_arrays) {
            ret = c->slots_ret;
            __atomic_store_n(&c->slots_ret, nullptr, __ATOMIC_RELEASE);
        }
        spin_unlock_irqrestore(&c->free_lock, flags);
        kfree(ret);
    }
}

static int swap_slot_cache_alloc(unsigned int)
{
    swap_entry *slots = static_cast<swap_entry *>(kcalloc(SWAP_SLOTS_BATCH, sizeof(swap_entry), GFP_KERNEL));
    if (!slots)
        return -ENOMEM;
    swap_entry *ret = static_cast<swap_entry *>(kcalloc(SWAP_SLOTS_BATCH, sizeof(swap_entry), GFP_KERNEL));
    if (!ret) {
        kfree(slots);
        return -ENOMEM;
    }
    mutex_lock(&swap_slot_cache_mutex);
    swap_slot_cache *c = &slot_cache;
    if (c->slots || c->slots_ret) {
        mutex_unlock(&swap_slot_cache_mutex);
        kfree(slots);
        kfree(ret);
        return 0;
    }
    if (!c->initialised) {
        __mutex_init(&c->alloc_lock, "swap_slot_cache.alloc_lock");
        spin_lock_init(&c->free_lock);
        c->initialised = true;
    }
    c->nr = c->cur = c->n_ret = 0;
    // The arrays are published only once the counters are.
    __atomic_store_n(&c->slots, slots, __ATOMIC_RELEASE);
    __atomic_store_n(&c->slots_ret, ret, __ATOMIC_RELEASE);
    mutex_unlock(&swap_slot_cache_mutex);
    return 0;
}

static int swap_slot_cache_free(unsigned int)
{
    mutex_lock(&swap_slot_cache_mutex);
    swap_slot_cache_drain_cpu(&slot_cache, true);
    mutex_unlock(&swap_slot_cache_mutex);
    return 0;
}

void enable_swap_slots_cache()
{
    mutex_lock(&swap_slot_cache_enable_mutex);
    if (!swap_slot_cache_ready) {
        const int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "swap_slots_cache", swap_slot_cache_alloc,
                                          swap_slot_cache_free);
        if (WARN_ONCE(ret < 0, "Cache allocation failed (%s), operating without swap slots cache.\n",
                      "enable_swap_slots_cache")) {
            mutex_unlock(&swap_slot_cache_enable_mutex);
            return;
        }
        swap_slot_cache_ready = true;
    }
    swap_slot_cache_enabled = swap_has_active_area();
    mutex_unlock(&swap_slot_cache_enable_mutex);
}

void swap_slot_cache_disable_lock()
{
    mutex_lock(&swap_slot_cache_enable_mutex);
    swap_slot_cache_enabled = false;
    if (swap_slot_cache_ready)
        swap_slot_cache_drain_cpu(&slot_cache, false);
}

void swap_slot_cache_reenable_unlock()
{
    swap_slot_cache_enabled = swap_has_active_area();
    mutex_unlock(&swap_slot_cache_enable_mutex);
}

// Short of free slots the cache gives back what it holds, so that the
// last slots reach whoever needs them; it comes back with room again.
static void swap_slot_cache_check_active()
{
    const long free = free_swap();
    if (swap_slot_cache_active) {
        if (free >= deactivate_free)
            return;
        mutex_lock(&swap_slot_cache_mutex);
        swap_slot_cache_active = false;
        swap_slot_cache_drain_cpu(&slot_cache, false);
        mutex_unlock(&swap_slot_cache_mutex);
    } else if (free > activate_free) {
        mutex_lock(&swap_slot_cache_mutex);
        swap_slot_cache_active = true;
        mutex_unlock(&swap_slot_cache_mutex);
    }
}

swap_entry swap_slot_get(page *pg)
{
    swap_entry e = {0};
    if (swap_slot_cache_enabled)
        swap_slot_cache_check_active();
    swap_slot_cache *c = &slot_cache;
    if (swap_slot_cache_active && __atomic_load_n(&c->slots, __ATOMIC_ACQUIRE)) {
        mutex_lock(&c->alloc_lock);
        if (c->slots) {
            if (!c->nr && swap_slot_cache_active && swap_slot_cache_enabled) {
                c->cur = 0;
                c->nr = swap_get_slots(SWAP_SLOTS_BATCH, c->slots);
            }
            if (c->nr) {
                e = c->slots[c->cur];
                c->slots[c->cur++].val = 0;
                c->nr--;
            }
        }
        mutex_unlock(&c->alloc_lock);
    }
    if (!e.val)
        (void)swap_get_slots(1, &e);
    // A group over its swap limit gets no slot.
    if (memcg_try_charge_swap(pg, e)) {
        swap_slot_release_cache_ref(pg, e);
        e.val = 0;
    }
    return e;
}

void swap_slot_free(swap_entry entry)
{
    memcg_uncharge_swap(entry, 1);
    swap_slot_cache *c = &slot_cache;
    if (swap_slot_cache_active && swap_slot_cache_enabled && __atomic_load_n(&c->slots_ret, __ATOMIC_ACQUIRE)) {
        unsigned long flags;
        spin_lock_irqsave(&c->free_lock, flags);
        // Drained or switched off meanwhile: straight back to the area.
        if (swap_slot_cache_active && swap_slot_cache_enabled && c->slots_ret) {
            if (c->n_ret >= SWAP_SLOTS_BATCH) {
                swap_slots_release_batch(c->slots_ret, c->n_ret);
                c->n_ret = 0;
            }
            c->slots_ret[c->n_ret++] = entry;
            spin_unlock_irqrestore(&c->free_lock, flags);
            return;
        }
        spin_unlock_irqrestore(&c->free_lock, flags);
    }
    swap_slots_release_batch(&entry, 1);
}
