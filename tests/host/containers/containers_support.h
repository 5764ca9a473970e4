// Shared by the container tests: the node cache exists once, and every test
// can check that it returned all memory after the RCU callbacks ran.
#pragma once
#include <gtest/gtest.h>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/radix-tree.h>

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        seam_rcu_quiescent();
        radix_tree_drain_cpu_reserve(0);
        seam_fail_allocations_after(-1);
        live_ = seam_live_objects();
    }
    void TearDown() override
    {
        seam_fail_allocations_after(-1);
        seam_rcu_quiescent();
        radix_tree_drain_cpu_reserve(0);
        EXPECT_EQ(seam_live_objects(), live_) << "objects leaked";
    }
    long live_ = 0;
};
