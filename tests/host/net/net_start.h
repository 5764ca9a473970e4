// Network start-up for host tests, run once whichever suite comes first.
#pragma once
#include <gtest/gtest.h>
#include "support/skb_caches.h"
#include <net/net_namespace.h>
#include <net/sock.h>

inline void net_host_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    skb_host_caches();
    net_defaults_init();
    net_namespace_init();
    EXPECT_EQ(net_sysctl_init(), 0);
    EXPECT_EQ(net_core_sysctl_init(), 0);
}

// The per-namespace in-use counters of socks, registered once for every
// suite that makes protocol socks.
inline void sock_inuse_host_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    sock_inuse_layer_init();
}
