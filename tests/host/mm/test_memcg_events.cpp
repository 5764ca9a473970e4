// Memory-group events counted locally and up the tree (only locally on
// version 1 or with memory_localevents), the boot switches' texts and the
// version-1 limit texts.
#include <gtest/gtest.h>
#undef EDEADLOCK
#include <morvu/cgroup.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/memcontrol.h>
#include <string.h>

namespace {

// A chain of groups, root_memcg -> a -> b -> c, built and brought online from the top down. The
// destructor goes the other way, so no group is freed while a child still hangs below it.
struct three_levels {
    mem_cgroup *a = nullptr, *b = nullptr, *c = nullptr;
    three_levels()
    {
        a = memcg_css_alloc(&root_memcg);
        b = memcg_css_alloc(a);
        c = memcg_css_alloc(b);
        for (mem_cgroup *m : {a, b, c}) {
            EXPECT_FALSE(IS_ERR(m));
            EXPECT_EQ(memcg_css_online(m), 0);
        }
    }
    ~three_levels()
    {
        for (mem_cgroup *m : {c, b, a}) {
            memcg_css_offline(m);
            memcg_css_free(m);
        }
    }
};

// Reads the group's own counter, without what its descendants raised. memcg_event_count gives the
// total for the subtree, and the tests compare the two.
long local(mem_cgroup *m, memcg_memory_event e) { return atomic_read(&m->memory_events_local[e]); }

TEST(memcg_events, counted_locally_and_in_every_ancestor_below_the_root)
{
    three_levels t;
    memcg_raise_event(t.c, MEMCG_MAX);
    memcg_raise_event(t.c, MEMCG_MAX);
    // Raised in the middle of the chain: it must show in b and a, but not in c below them.
    memcg_raise_event(t.b, MEMCG_OOM_KILL);
    memcg_raise_event(t.c, MEMCG_SWAP_FAIL);
    EXPECT_EQ(memcg_event_count(t.c, MEMCG_MAX), 2);
    EXPECT_EQ(memcg_event_count(t.b, MEMCG_MAX), 2);
    EXPECT_EQ(memcg_event_count(t.a, MEMCG_MAX), 2);
    EXPECT_EQ(local(t.c, MEMCG_MAX), 2);
    // b's total is 2 because of c, while nothing was raised in b itself.
    EXPECT_EQ(local(t.b, MEMCG_MAX), 0);
    EXPECT_EQ(memcg_event_count(t.c, MEMCG_OOM_KILL), 0);
    EXPECT_EQ(memcg_event_count(t.a, MEMCG_OOM_KILL), 1);
    EXPECT_EQ(local(t.b, MEMCG_OOM_KILL), 1);
    EXPECT_EQ(memcg_event_count(t.a, MEMCG_SWAP_FAIL), 1);
    EXPECT_EQ(local(t.c, MEMCG_SWAP_FAIL), 1);
    // The root counts nothing.
    EXPECT_EQ(memcg_event_count(&root_memcg, MEMCG_MAX), 0);
    EXPECT_EQ(local(&root_memcg, MEMCG_MAX), 0);
}

TEST(memcg_events, local_events_mount_option_and_version_one_stop_at_the_group)
{
    three_levels t;
    // The root's flags are global, so the old value is kept and put back right after the one raise
    // that needs the option.
    const unsigned int flags = cgrp_dfl_root.flags;
    cgrp_dfl_root.flags |= CGRP_ROOT_MEMORY_LOCAL_EVENTS;
    memcg_raise_event(t.c, MEMCG_HIGH);
    cgrp_dfl_root.flags = flags;
    // The group's total still counts the event here; what the option stops is the walk to the
    // parent.
    EXPECT_EQ(memcg_event_count(t.c, MEMCG_HIGH), 1);
    EXPECT_EQ(memcg_event_count(t.b, MEMCG_HIGH), 0);

    memory_cgrp_subsys_on_dfl_key = false;
    memcg_raise_event(t.c, MEMCG_LOW);
    // Put back before the checks, so that the fixture's teardown and later tests run as version 2
    // again.
    memory_cgrp_subsys_on_dfl_key = true;
    EXPECT_EQ(memcg_event_count(t.c, MEMCG_LOW), 1);
    EXPECT_EQ(memcg_event_count(t.a, MEMCG_LOW), 0);
}

TEST(memcg_boot, swapaccount_and_cgroup_memory_words)
{
    // The switches are globals shared with other tests: saved here and restored at the end.
    const bool noswap = memcg_noswap, nokmem = memcg_nokmem, nosocket = memcg_nosocket;
    memcg_noswap = false;
    // The sense is inverted: "0" turns swap accounting off and so sets memcg_noswap.
    memcg_swapaccount_option_parse("0");
    EXPECT_TRUE(memcg_noswap);
    memcg_swapaccount_option_parse("2"); // ignored
    EXPECT_TRUE(memcg_noswap);
    memcg_swapaccount_option_parse("1");
    EXPECT_FALSE(memcg_noswap);
    memcg_swapaccount_option_parse("");
    EXPECT_FALSE(memcg_noswap);

    memcg_nokmem = memcg_nosocket = false;
    // Words must match whole: "nokmemx" is too long, "nosock" too short, and the empty word
    // between the commas is passed over.
    memcg_memory_option_parse("nokmemx,,nosock,bogus");
    EXPECT_FALSE(memcg_nokmem);
    EXPECT_FALSE(memcg_nosocket);
    memcg_memory_option_parse("nokmem,nosocket");
    EXPECT_TRUE(memcg_nokmem);
    EXPECT_TRUE(memcg_nosocket);
    memcg_noswap = noswap;
    memcg_nokmem = nokmem;
    memcg_nosocket = nosocket;
}

TEST(memcg_v1, limit_texts_read_back_and_the_largest_value)
{
    three_levels t;
    // The file number holds the counter in the bits from 16 up and the attribute in the 16 below.
    const unsigned long limit = (unsigned long)MEMCG_V1_MEMORY << 16 | MEMCG_V1_LIMIT;
    const unsigned long kmem = (unsigned long)MEMCG_V1_KMEM << 16 | MEMCG_V1_LIMIT;
    const unsigned long tcp = (unsigned long)MEMCG_V1_TCP << 16 | MEMCG_V1_LIMIT;
    char none[] = "-1";
    EXPECT_EQ(memcg_v1_limit_write(t.a, limit, none), 0);
    // "-1" means no limit and reads back as the largest page count in bytes: 2147483647 * 4096 =
    // 8796093018112.
    EXPECT_EQ(memcg_v1_counter_value(t.a, limit), 8796093018112ull);
    char four_k[] = " 4k\n";
    EXPECT_EQ(memcg_v1_limit_write(t.a, kmem, four_k), 0);
    EXPECT_EQ(memcg_v1_counter_value(t.a, kmem), 4096ull);
    char max_word[] = "max"; // the version-2 keyword means nothing here
    EXPECT_EQ(memcg_v1_limit_write(t.a, kmem, max_word), -EINVAL);
    // The refused write left the one page set by " 4k\n".
    EXPECT_EQ(t.a->kmem.max, 1ul);
    EXPECT_FALSE(t.a->tcpmem_active);
    char eight_m[] = "8M";
    EXPECT_EQ(memcg_v1_limit_write(t.a, tcp, eight_m), 0);
    // The first limit written for tcp switches its accounting on; 8M is 2048 pages of 4096 bytes.
    EXPECT_TRUE(t.a->tcpmem_active);
    EXPECT_EQ(t.a->tcpmem.max, 2048ul);
    // Below the kernel usage: busy, the old limit kept.
    page_counter_add_pages(&t.a->kmem, 4);
    char eight_k[] = "8192";
    // 8192 bytes are 2 pages, fewer than the 4 in use.
    EXPECT_EQ(memcg_v1_limit_write(t.a, kmem, eight_k), -EBUSY);
    EXPECT_EQ(t.a->kmem.max, 1ul);
    // 16k is exactly the 4 pages in use: a limit equal to the usage is accepted.
    char at_usage[] = "16k";
    EXPECT_EQ(memcg_v1_limit_write(t.a, kmem, at_usage), 0);
    EXPECT_EQ(t.a->kmem.max, 4ul);
    page_counter_sub_pages(&t.a->kmem, 4);
}

} // namespace
