// The bridge's entry and flow caches for host suites, made once whichever suite
// comes first, and the start-up the bridge suites share.
#pragma once
#include <gtest/gtest.h>
#include <net/br_private.h>
#include <net/proc_net.h>
#include <morvu/netdevice.h>
#include "net_start.h"
#include "base/device_fixture_bus.h"
#include "support/pa_fixture.h"
#include "support/percpu_fixture.h"

inline void br_host_fdb_cache()
{
    static bool made;
    if (made)
        return;
    made = true;
    ASSERT_EQ(br_fdb_cache_init(), 0);
    ASSERT_EQ(br_offload_cache_init(), 0);
}

// Pages and per-CPU areas (the bridge's and the VLANs' counters are per
// CPU), the network core and the device model, then the caches.
inline void br_host_start()
{
    percpu_lasting_memory();
    net_host_start();
    dm_start_once();
    if (dev_boot_phase) {
        proc_netdir_init();
        ASSERT_EQ(netdev_core_start(), 0);
    }
    br_host_fdb_cache();
}
