// Swap owner records on the running machine: the record pages, the swap
// charge of a group's page, the owner taking its page back at swap-in,
// the swap limit refusing a slot, and a removed group's last slot.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/memcontrol.h>
#include <morvu/page_alloc.h>
#include <morvu/swapfile.h>
#include <morvu/swapops.h>

namespace {

// No swap area of the test machine uses the last type.
constexpr unsigned int test_type = SWAP_AREA_TABLE_SIZE - 1;

mem_cgroup *new_group(ktest_ctx *kt)
{
    mem_cgroup *g = memcg_css_alloc(&root_memcg);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return nullptr;
    KT_EXPECT_EQ(memcg_css_online(g), 0);
    return g;
}

} // namespace

KTEST(memcg_swap, records_span_pages_and_exchange_only_the_expected_id)
{
    KT_EXPECT_EQ(swap_cgroup_map_alloc(test_type, 2049), 0);
    const swap_entry last_of_first = swp_entry(test_type, 2047), first_of_second = swp_entry(test_type, 2048);
    KT_EXPECT_EQ(swap_cgroup_record_set(last_of_first, 5, 2), 0);
    KT_EXPECT_EQ(swap_cgroup_lookup(last_of_first), 5);
    KT_EXPECT_EQ(swap_cgroup_lookup(first_of_second), 5);
    KT_EXPECT_EQ(swap_cgroup_lookup(swp_entry(test_type, 2046)), 0);
    KT_EXPECT_EQ(swap_cgroup_exchange(first_of_second, 4, 7), 0);
    KT_EXPECT_EQ(swap_cgroup_lookup(first_of_second), 5);
    KT_EXPECT_EQ(swap_cgroup_exchange(first_of_second, 5, 7), 5);
    KT_EXPECT_EQ(swap_cgroup_lookup(first_of_second), 7);
    KT_EXPECT_EQ(swap_cgroup_record_set(last_of_first, 0, 2), 5);
    KT_EXPECT_EQ(swap_cgroup_lookup(first_of_second), 0);
    swap_cgroup_map_free(test_type);
    // Without a map nothing is recorded.
    KT_EXPECT_EQ(swap_cgroup_record_set(last_of_first, 5, 1), 0);
    KT_EXPECT_EQ(swap_cgroup_lookup(last_of_first), 0);
}

KTEST(memcg_swap, a_slot_charges_its_group_which_takes_the_page_back_at_swap_in)
{
    if (!memory_cgrp_subsys_on_dfl_key || memcg_noswap)
        return;
    memcg_stock_drain();
    KT_EXPECT_EQ(swap_cgroup_map_alloc(test_type, 64), 0);
    mem_cgroup *g = new_group(kt);
    page *pg = alloc_page(GFP_KERNEL);
    page *np = alloc_page(GFP_KERNEL);
    KT_EXPECT(g && pg && np);
    if (!g || !pg || !np) {
        if (pg)
            __free_page(pg);
        if (np)
            __free_page(np);
        swap_cgroup_map_free(test_type);
        return;
    }
    css_get(g);
    pg->mem_cgroup = g;
    const swap_entry e = swp_entry(test_type, 3), e2 = swp_entry(test_type, 4);
    KT_EXPECT_EQ(memcg_try_charge_swap(pg, e), 0);
    KT_EXPECT_EQ(page_counter_read(&g->swap), 1ul);
    KT_EXPECT_EQ(swap_cgroup_lookup(e), (unsigned short)g->id);
    memcg_stat_fold(g);
    KT_EXPECT_EQ(memcg_page_state(g, MEMCG_SWAP), 1l);

    // Swap-in: the page goes to the recorded group, not the task's.
    np->flags |= (1ul << PG_swapbacked) | (1ul << PG_owner_priv_1);
    np->private_ = e.val;
    KT_EXPECT_EQ(memcg_charge_page(np, nullptr, GFP_KERNEL), 0);
    KT_EXPECT(page_memcg(np) == g);
    np->flags &= ~((1ul << PG_swapbacked) | (1ul << PG_owner_priv_1));
    np->private_ = 0;
    memcg_uncharge_page(np);

    // With swap.max 0 the next slot is refused, with both events.
    KT_EXPECT_EQ(page_counter_set_limit(&g->swap, 1), 0);
    KT_EXPECT_EQ(memcg_try_charge_swap(pg, e2), -ENOMEM);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_SWAP_MAX), 1);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_SWAP_FAIL), 1);
    KT_EXPECT_EQ(swap_cgroup_lookup(e2), 0);
    // No slot at all is a failure too.
    KT_EXPECT_EQ(memcg_try_charge_swap(pg, swap_entry{0}), 0);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_SWAP_FAIL), 2);

    // Removed while its slot lives: the id still finds the group, and
    // freeing the slot uncharges it and lets the id go.
    pg->mem_cgroup = nullptr;
    css_put(g);
    const int id = g->id;
    memcg_stock_drain();
    memcg_css_offline(g);
    KT_EXPECT(memcg_from_id(id) == g);
    KT_EXPECT(memcg_swap_owner(e) == g);
    memcg_uncharge_swap(e, 1);
    KT_EXPECT_EQ(page_counter_read(&g->swap), 0ul);
    KT_EXPECT(memcg_from_id(id) == nullptr);
    KT_EXPECT_EQ(swap_cgroup_lookup(e), 0);
    memcg_css_free(g);
    __free_page(pg);
    __free_page(np);
    swap_cgroup_map_free(test_type);
}
