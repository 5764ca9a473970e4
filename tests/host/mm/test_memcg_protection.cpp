// The protection a group receives from its ancestors against reclaim from
// a given root: its own setting directly below the root, a share of its
// parent's effective protection further down (overcommitted, or with the
// unclaimed part handed out under "memory_recursiveprot"), the cases that
// write nothing, and usages past 65,535 pages, where 32-bit products wrap.
#include <gtest/gtest.h>
#undef EDEADLOCK
#include <morvu/cgroup.h>
#include <morvu/err.h>
#include <morvu/memcontrol.h>

namespace {

// root group -> R (the reclaim root) -> P -> C1, C2
struct tree {
    mem_cgroup *r = nullptr, *p = nullptr, *c1 = nullptr, *c2 = nullptr;
    tree()
    {
        r = make(&root_memcg);
        p = make(r);
        c1 = make(p);
        c2 = make(p);
    }
    ~tree()
    {
        for (mem_cgroup *m : {c2, c1, p, r}) {
            memcg_css_offline(m);
            memcg_css_free(m);
        }
    }
    static mem_cgroup *make(mem_cgroup *parent)
    {
        mem_cgroup *m = memcg_css_alloc(parent);
        EXPECT_FALSE(IS_ERR(m));
        EXPECT_EQ(memcg_css_online(m), 0);
        return m;
    }
    // Usage charged straight onto the counters, which hand the protected
    // part to the parent.
    static void use(mem_cgroup *m, unsigned long pages) { page_counter_add_pages(&m->memory, pages); }
    static void unuse(mem_cgroup *m) { page_counter_sub_pages(&m->memory, page_counter_read(&m->memory)); }
    void calc()
    {
        for (mem_cgroup *m : {p, c1, c2})
            memcg_calc_protection(r, m);
    }
    void drop_usage()
    {
        for (mem_cgroup *m : {c1, c2})
            unuse(m);
    }
};

struct recursive_prot {
    explicit recursive_prot(bool on) : saved(cgrp_dfl_root.flags)
    {
        if (on)
            cgrp_dfl_root.flags |= CGRP_ROOT_MEMORY_RECURSIVE_PROT;
        else
            cgrp_dfl_root.flags &= ~CGRP_ROOT_MEMORY_RECURSIVE_PROT;
    }
    ~recursive_prot() { cgrp_dfl_root.flags = saved; }
    unsigned int saved;
};

TEST(memcg_protection, below_the_root_a_group_gets_its_own_setting_and_below_that_a_share)
{
    // P's parent is the reclaim root: its effective values are its own.
    // Each child asks for all of P's protection: an overcommitted parent
    // splits it by what each child claims. The third row claims less than
    // its parent has: nothing is overcommitted, each keeps its claim. The
    // last row passes 65,535 pages in both factors.
    struct row {
        unsigned long p_min, c1_min, c2_min, c1_use, c2_use, c1_eff, c2_eff;
    } const rows[] = {
        {100, 100, 100, 100, 100, 50, 50},
        {100, 100, 50, 100, 100, 66, 33},
        {100, 30, 20, 100, 100, 30, 20},
        {200000, 200000, 200000, 200000, 200000, 100000, 100000},
    };
    for (const row &x : rows) {
        tree t;
        page_counter_store_min(&t.p->memory, x.p_min);
        page_counter_store_min(&t.c1->memory, x.c1_min);
        page_counter_store_min(&t.c2->memory, x.c2_min);
        tree::use(t.c1, x.c1_use);
        tree::use(t.c2, x.c2_use);
        t.calc();
        EXPECT_EQ(t.p->memory.eff_min, x.p_min);
        EXPECT_EQ(t.c1->memory.eff_min, x.c1_eff) << x.p_min << "/" << x.c1_min;
        EXPECT_EQ(t.c2->memory.eff_min, x.c2_eff) << x.p_min << "/" << x.c2_min;
        // The low side follows the same rule from its own settings.
        page_counter_store_low(&t.p->memory, x.p_min);
        page_counter_store_low(&t.c1->memory, x.c1_min);
        page_counter_store_low(&t.c2->memory, x.c2_min);
        t.calc();
        EXPECT_EQ(t.c1->memory.eff_low, x.c1_eff);
        EXPECT_EQ(t.c2->memory.eff_low, x.c2_eff);
        t.drop_usage();
    }
}

TEST(memcg_protection, recursive_protection_hands_out_what_the_parent_left_unclaimed)
{
    // P (effective 100, usage 200), C1 with no setting and usage 100:
    // half of P's usage, so half of its protection.
    for (bool on : {true, false}) {
        recursive_prot rp(on);
        tree t;
        page_counter_store_min(&t.p->memory, 100);
        tree::use(t.c1, 100);
        tree::use(t.c2, 100);
        t.calc();
        EXPECT_EQ(page_counter_read(&t.p->memory), 200ul);
        EXPECT_EQ(t.c1->memory.eff_min, on ? 50ul : 0ul);
        EXPECT_EQ(t.c2->memory.eff_min, on ? 50ul : 0ul);
        t.drop_usage();
    }
    // The same shares past 65,535 pages.
    recursive_prot rp(true);
    tree t;
    page_counter_store_min(&t.p->memory, 150000);
    tree::use(t.c1, 100000);
    tree::use(t.c2, 200000);
    t.calc();
    EXPECT_EQ(t.c1->memory.eff_min, 50000ul);
    EXPECT_EQ(t.c2->memory.eff_min, 100000ul);
    t.drop_usage();
}

TEST(memcg_protection, the_root_an_empty_group_and_the_reclaim_root_are_left_as_they_were)
{
    tree t;
    page_counter_store_min(&t.p->memory, 10);
    page_counter_store_min(&t.c1->memory, 10);
    tree::use(t.c1, 10);
    t.c2->memory.eff_min = 77; // stale, from an earlier calculation
    t.r->memory.eff_min = 55;
    t.calc();
    memcg_calc_protection(t.r, t.r);
    memcg_calc_protection(nullptr, &root_memcg);
    EXPECT_EQ(t.c1->memory.eff_min, 10ul);
    EXPECT_EQ(t.c2->memory.eff_min, 77ul) << "no usage: nothing written";
    EXPECT_EQ(t.r->memory.eff_min, 55ul) << "the reclaim root: nothing written";
    // Stale values never protect: only groups the calculation reached.
    EXPECT_TRUE(memcg_below_min(t.r, t.c1));
    EXPECT_FALSE(memcg_below_min(t.r, t.c2));
    EXPECT_FALSE(memcg_below_min(t.r, t.r));
    EXPECT_FALSE(memcg_below_min(nullptr, &root_memcg));
    EXPECT_FALSE(memcg_below_low(t.r, t.c1));
    // Reclaim from P itself: P is the root now, and C1's parent.
    page_counter_store_min(&t.c1->memory, 4);
    memcg_calc_protection(t.p, t.c1);
    EXPECT_EQ(t.c1->memory.eff_min, 4ul);
    EXPECT_FALSE(memcg_below_min(t.p, t.c1));
    unsigned long min, low;
    memcg_protection(t.p, t.c1, &min, &low);
    EXPECT_EQ(min, 4ul);
    EXPECT_EQ(low, 0ul);
    memcg_protection(t.p, t.p, &min, &low);
    EXPECT_EQ(min, 0ul);
    t.drop_usage();
}

} // namespace
