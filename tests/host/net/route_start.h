// The route layer's pieces that the full start-up would set up, made once
// for every suite that resolves routes.
#pragma once
#include <gtest/gtest.h>
#include <net/route.h>
#include <morvu/slab.h>

inline void route_host_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    // Another suite may have made the table first.
    if (ip_idents_slots() <= 1) {
        ASSERT_EQ(ip_idents_init(64ul << 20), 0);
    }
    rt_uncached_start();
    kmem_cache *c = kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, 0, nullptr);
    ASSERT_NE(c, nullptr);
    ipv4_dst_ops.kmem_cachep = c;
    ipv4_dst_blackhole_ops.kmem_cachep = c;
}
