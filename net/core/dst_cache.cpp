// The tunnels' cache of their last output route. Used with softirqs off
// or from softirq context; one processor, so one slot.
#include <net/dst.h>
#include <morvu/slab.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/errno.h>

struct dst_cache_pcpu {
    u32 refresh_ts;
    dst *d;
    u32 cookie;
    u8 saddr[16]; // an IPv4 address in the first four bytes
};

static void dst_cache_per_cpu_dst_set(dst_cache_pcpu *slot, dst *d, u32 cookie)
{
    dst_release(slot->d);
    if (d)
        dst_hold(d);
    slot->d = d;
    slot->cookie = cookie;
}

static dst *dst_cache_per_cpu_get(dst_cache *cache, dst_cache_pcpu *slot)
{
    dst *d = slot->d;
    if (d) {
        dst_hold(d);
        if (time_after(slot->refresh_ts, cache->reset_ts) &&
            (!d->obsolete || d->ops->check(d, slot->cookie)))
            return d;
        dst_cache_per_cpu_dst_set(slot, nullptr, 0);
        dst_release(d);
    }
    // A failed lookup moves the refresh time: what is stored next counts.
    slot->refresh_ts = jiffies;
    return nullptr;
}

dst *dst_cache_get(dst_cache *cache)
{
    if (!cache->cache)
        return nullptr;
    return dst_cache_per_cpu_get(cache, cache->cache);
}

dst *dst_cache_get_ip4(dst_cache *cache, u32 *saddr)
{
    if (!cache->cache)
        return nullptr;
    dst *d = dst_cache_per_cpu_get(cache, cache->cache);
    if (d)
        memcpy(saddr, cache->cache->saddr, 4);
    return d;
}

dst *dst_cache_get_ip6(dst_cache *cache, u8 *saddr)
{
    if (!cache->cache)
        return nullptr;
    dst *d = dst_cache_per_cpu_get(cache, cache->cache);
    if (d)
        memcpy(saddr, cache->cache->saddr, 16);
    return d;
}

void dst_cache_set_ip4(dst_cache *cache, dst *d, u32 saddr)
{
    if (!cache->cache)
        return;
    dst_cache_per_cpu_dst_set(cache->cache, d, 0);
    memcpy(cache->cache->saddr, &saddr, 4);
}

void dst_cache_set_ip6(dst_cache *cache, dst *d, const u8 *saddr, u32 cookie)
{
    if (!cache->cache)
        return;
    dst_cache_per_cpu_dst_set(cache->cache, d, cookie);
    memcpy(cache->cache->saddr, saddr, 16);
}

int dst_cache_init(dst_cache *cache, gfp_t gfp)
{
    // One processor: its slot is the whole per-processor set.
    cache->cache = static_cast<dst_cache_pcpu *>(kzalloc(sizeof(dst_cache_pcpu), gfp));
    if (!cache->cache)
        return -ENOMEM;
    cache->reset_ts = jiffies;
    return 0;
}

void dst_cache_destroy(dst_cache *cache)
{
    if (!cache->cache)
        return;
    dst_release(cache->cache->d);
    kfree(cache->cache);
    cache->cache = nullptr;
}

void dst_cache_reset_now(dst_cache *cache)
{
    if (!cache->cache)
        return;
    cache->reset_ts = jiffies;
    dst *d = cache->cache->d;
    cache->cache->cookie = 0;
    cache->cache->d = nullptr;
    dst_release(d);
}
