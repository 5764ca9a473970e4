// Device-number maps: 255 buckets by major, each sorted by range width and
// ending in the registry's catch-all entry.
#include <morvu/devt_map.h>
#include <morvu/module.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

// Finds the kernel object behind a device number. A registered range is linked into the bucket of
// each major it touches, narrowest first, so a lookup meets the most specific owner before the
// catch-all. The mutex given at creation guards the chains, but is dropped before a probe runs.
#define DEVT_MAP_BUCKETS 255

struct devt_map_entry {
    devt_map_entry *next;
    dev_t dev;
    u32 range;
    module *owner;
    devt_probe_t probe;
    devt_lock_t lock;
    void *data;
};

struct devt_map {
    devt_map_entry *probes[DEVT_MAP_BUCKETS];
    sleep_mutex *lock;
};

namespace {
// Buckets a range touches: one per major, at most all of them.
unsigned int buckets_of(dev_t dev, u32 range)
{
    // A range that starts in major 8 and ends in major 10 gives 10 - 8 + 1 = 3 buckets.
    unsigned int n = MAJOR((dev_t)(dev + range - 1)) - MAJOR(dev) + 1;
    return n > DEVT_MAP_BUCKETS ? DEVT_MAP_BUCKETS : n;
}
} // namespace

devt_map *devt_map_create(devt_probe_t base_probe, sleep_mutex *lock)
{
    auto *map = static_cast<devt_map *>(kzalloc(sizeof(devt_map), GFP_KERNEL));
    auto *base = static_cast<devt_map_entry *>(kzalloc(sizeof(devt_map_entry), GFP_KERNEL));
    if (!map || !base) {
        kfree(map);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    base->range = 0xffffffffu;
    base->probe = base_probe;
    for (devt_map_entry *&head : map->probes)
        head = base;
    map->lock = lock;
    return map;
}

int devt_map_add(devt_map *map, dev_t dev, u32 range, module *owner, devt_probe_t probe,
                 devt_lock_t lock, void *data)
{
    unsigned int n = buckets_of(dev, range);
    unsigned int index = MAJOR(dev);
    auto *p = static_cast<devt_map_entry *>(kmalloc_array(n, sizeof(devt_map_entry), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    for (unsigned int i = 0; i < n; i++)
        p[i] = {nullptr, dev, range, owner, probe, lock, data};
    mutex_lock(map->lock);
    for (unsigned int i = 0; i < n; i++) {
        // Each bucket gets its own element of the array. Majors 8 and 263 share a bucket, since
        // 263 % 255 = 8.
        devt_map_entry **s = &map->probes[(index + i) % DEVT_MAP_BUCKETS];
        // No null check is needed: the catch-all's range is the largest u32, so the walk stops
        // there at the latest. An equal width stops it too, which puts the newest entry first.
        while ((*s)->range < range)
            s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    mutex_unlock(map->lock);
    return 0;
}

void devt_map_remove(devt_map *map, dev_t dev, u32 range)
{
    unsigned int n = buckets_of(dev, range);
    unsigned int index = MAJOR(dev);
    devt_map_entry *found = nullptr;
    mutex_lock(map->lock);
    for (unsigned int i = 0; i < n; i++) {
        for (devt_map_entry **s = &map->probes[(index + i) % DEVT_MAP_BUCKETS]; *s; s = &(*s)->next) {
            devt_map_entry *p = *s;
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                // The first bucket holds element 0 of the array devt_map_add allocated, so freeing
                // this pointer frees all the elements.
                if (!found)
                    found = p;
                break;
            }
        }
    }
    mutex_unlock(map->lock);
    kfree(found);
}

kobject *devt_map_lookup(devt_map *map, dev_t dev, int *index)
{
    u32 best = 0xffffffffu;
retry:
    mutex_lock(map->lock);
    for (devt_map_entry *p = map->probes[MAJOR(dev) % DEVT_MAP_BUCKETS]; p; p = p->next) {
        if (p->dev > dev || (dev_t)(p->dev + p->range - 1) < dev)
            continue;
        // Later entries are at least as wide.
        if (p->range - 1 >= best)
            break;
        if (!try_module_get(p->owner))
            continue;
        // Copied out because the entry may be removed and freed once the mutex is dropped; the
        // module reference keeps the probe's code loaded.
        module *owner = p->owner;
        void *data = p->data;
        devt_probe_t probe = p->probe;
        best = p->range - 1;
        *index = (int)(dev - p->dev);
        if (p->lock && p->lock(dev, data) < 0) {
            module_put(owner);
            continue;
        }
        mutex_unlock(map->lock);
        kobject *kobj = probe(dev, index, data);
        module_put(owner);
        if (kobj)
            return kobj;
        // The probe may have registered a narrower range meanwhile. After the catch-all yields
        // null, a range of 256 qualifies, as 255 is below 0xfffffffe. best shrinks with each
        // attempt, so the retries end.
        goto retry;
    }
    mutex_unlock(map->lock);
    return nullptr;
}
