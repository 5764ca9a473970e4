// The bridge's entry and flow caches for host suites, made once whichever suite
// comes first.
#pragma once
#include <gtest/gtest.h>
#include <net/br_private.h>

inline void br_host_fdb_cache()
{
    static bool made;
    if (made)
        return;
    made = true;
    ASSERT_EQ(br_fdb_cache_init(), 0);
    ASSERT_EQ(br_offload_cache_init(), 0);
}
