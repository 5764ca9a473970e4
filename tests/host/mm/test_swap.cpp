// LRU lists and page vectors over real pages of the fixture memory map:
// the add batch, the two-touch rule, unevictable mappings, the move
// batches and the release paths.
#include <vector>
#include <gtest/gtest.h>
#include "support/pa_fixture.h"
#undef EDEADLOCK // the kernel's value follows
#include <morvu/mm.h>
#include <morvu/mmzone.h>
#include <morvu/pagemap.h>
#include <morvu/swap.h>
#include <morvu/swapfile.h>
#include <morvu/irqflags.h>

namespace {

// Drives pages through the add and move batches onto the LRU lists and checks list membership,
// flags, reference counts and statistics. A page queued by a call reaches its list when the batch
// fills or lru_drain_local runs, so the tests drain before they look. Pages from new_page are
// recorded in held, and the fixture owns one reference to each. TearDown drains first, because
// batches hold references of their own, then drops the held ones and expects the five list
// counters to add up to zero.
struct lru_fixture : ::testing::Test {
    pa_memory mem;
    std::vector<page *> held;

    void SetUp() override { mem.setup(16, nullptr, true, false); }
    void TearDown() override
    {
        lru_drain_local();
        for (page *p : held)
            put_page(p);
        EXPECT_EQ(global_node_page_state(NR_INACTIVE_FILE) + global_node_page_state(NR_ACTIVE_FILE) +
                      global_node_page_state(NR_INACTIVE_ANON) + global_node_page_state(NR_ACTIVE_ANON) +
                      global_node_page_state(NR_UNEVICTABLE),
                  0);
    }
    // The caller must not put the page itself, since TearDown does. A mapping passed in has to be
    // cleared before the test ends if it would not outlive the page. The check is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    page *new_page(address_space *mapping = nullptr)
    {
        page *p = alloc_pages(GFP_KERNEL, 0);
        EXPECT_NE(p, nullptr);
        p->mapping = mapping;
        held.push_back(p);
        return p;
    }
    // Walks the list and compares node addresses, so the answer does not depend on the page's
    // flags, which the tests check separately.
    static bool on_list(page *p, lru_list l)
    {
        list_head *head = &node_lruvec(&contig_page_data)->lists[l];
        for (list_head *e = head->next; e != head; e = e->next)
            if (e == &p->lru)
                return true;
        return false;
    }
    static list_head *list_of(lru_list l) { return &node_lruvec(&contig_page_data)->lists[l]; }
};

TEST_F(lru_fixture, fifteenth_add_drains_the_batch)
{
    page *pages[15];
    for (int i = 0; i < 14; i++) {
        pages[i] = new_page();
        lru_cache_add(pages[i]);
    }
    // Fourteen pages still wait in the batch: they have no LRU flag and are on no list.
    EXPECT_FALSE(PageLRU(pages[13]));
    EXPECT_EQ(atomic_read(&pages[0]->_refcount), 2); // the batch's reference
    pages[14] = new_page();
    lru_cache_add(pages[14]);
    for (page *p : pages) {
        EXPECT_TRUE(on_list(p, LRU_INACTIVE_FILE));
        // Draining gives back the batch's reference and leaves the one from allocation.
        EXPECT_EQ(atomic_read(&p->_refcount), 1);
    }
    EXPECT_EQ(node_page_state(&contig_page_data, NR_INACTIVE_FILE), 15);
    EXPECT_EQ(zone_page_state(page_zone(pages[0]), NR_ZONE_INACTIVE_FILE), 15);
    // The newest is at the head.
    EXPECT_EQ(list_first_entry(list_of(LRU_INACTIVE_FILE), page, lru), pages[14]);
}

TEST_F(lru_fixture, two_touches_activate_and_a_third_starts_again)
{
    // One page is still in the add batch and the other already on a list, so both paths of
    // mark_page_accessed are taken.
    page *batched = new_page(), *listed = new_page();
    lru_cache_add(listed);
    lru_drain_local();
    lru_cache_add(batched);
    for (page *p : { batched, listed }) {
        // The first touch sets the referenced flag; the second trades it for the active flag.
        mark_page_accessed(p);
        EXPECT_TRUE(PageFlag(p, PG_referenced));
        EXPECT_FALSE(PageFlag(p, PG_active));
        mark_page_accessed(p);
        EXPECT_TRUE(PageFlag(p, PG_active));
        EXPECT_FALSE(PageFlag(p, PG_referenced));
    }
    EXPECT_TRUE(on_list(listed, LRU_ACTIVE_FILE));
    // Both pages are flagged active but one event is counted. The batched page is on no list yet;
    // it joins the active one at the drain below.
    EXPECT_EQ(vm_event_states[PGACTIVATE], 1ul);
    lru_drain_local();
    EXPECT_TRUE(on_list(batched, LRU_ACTIVE_FILE));
    // On an active page the touch only sets the referenced flag again; the page keeps its list.
    mark_page_accessed(batched);
    EXPECT_TRUE(PageFlag(batched, PG_referenced));
    EXPECT_TRUE(on_list(batched, LRU_ACTIVE_FILE));
}

TEST_F(lru_fixture, unevictable_mapping_is_culled_then_rescued)
{
    address_space mapping{};
    mapping_set_unevictable(&mapping);
    page *p = new_page(&mapping);
    // The list is chosen when the batch drains, and the mapping's state at that moment sends the
    // page to the unevictable list.
    lru_cache_add(p);
    lru_drain_local();
    EXPECT_TRUE(on_list(p, LRU_UNEVICTABLE));
    EXPECT_TRUE(PageFlag(p, PG_unevictable));
    EXPECT_EQ(vm_event_states[UNEVICTABLE_PGS_CULLED], 1ul);
    EXPECT_EQ(node_page_state(&contig_page_data, NR_UNEVICTABLE), 1);

    // Off the list and back once the mapping is evictable again.
    mapping_clear_unevictable(&mapping);
    ASSERT_EQ(isolate_lru_page(p), 0);
    // The first call took the page off its list, so a second has nothing to isolate and reports
    // -EBUSY.
    EXPECT_EQ(isolate_lru_page(p), -EBUSY);
    EXPECT_EQ(node_page_state(&contig_page_data, NR_UNEVICTABLE), 0);
    // The page goes back through the add batch, so its mapping is looked at afresh on the drain
    // and the page lands on the inactive file list. The count of 1 checked below shows that
    // isolation's reference was given back as well.
    page_return_to_lru(p);
    lru_drain_local();
    EXPECT_TRUE(on_list(p, LRU_INACTIVE_FILE));
    EXPECT_FALSE(PageFlag(p, PG_unevictable));
    EXPECT_EQ(vm_event_states[UNEVICTABLE_PGS_RESCUED], 1ul);
    EXPECT_EQ(atomic_read(&p->_refcount), 1);
    // The mapping is a local of this test, while the page lives until TearDown, so the pointer
    // must not be left behind.
    p->mapping = nullptr;
}

TEST_F(lru_fixture, deactivate_file_places_dirty_at_head_and_clean_at_tail)
{
    // The third page keeps head and tail apart: with it on the list, being first and being last
    // cannot be confused with being next to each other.
    page *dirty = new_page(), *clean = new_page(), *other = new_page();
    SetPageFlag(clean, PG_active); // an active page: its move counts a deactivation
    for (page *p : { other, dirty, clean })
        lru_cache_add(p);
    lru_drain_local();
    // Set after the page is listed, since the choice between head and tail is made when the
    // deactivation batch drains.
    SetPageFlag(dirty, PG_dirty);
    ASSERT_TRUE(on_list(clean, LRU_ACTIVE_FILE));

    page_queue_deactivate_file(dirty);
    page_queue_deactivate_file(clean);
    lru_drain_local();
    EXPECT_EQ(list_first_entry(list_of(LRU_INACTIVE_FILE), page, lru), dirty);
    EXPECT_TRUE(PageFlag(dirty, PG_reclaim));
    EXPECT_EQ(list_last_entry(list_of(LRU_INACTIVE_FILE), page, lru), clean);
    EXPECT_FALSE(PageFlag(clean, PG_active));
    // Only the clean page's move to the tail counts as a rotation, and only that page was active,
    // so each counter reads 1.
    EXPECT_EQ(vm_event_states[PGROTATED], 1ul);
    EXPECT_EQ(vm_event_states[PGDEACTIVATE], 1ul);
    ClearPageFlag(dirty, PG_dirty);
    ClearPageFlag(dirty, PG_reclaim);

    // Writeback end rotates a clean page to the tail, ignores a dirty one.
    SetPageFlag(dirty, PG_dirty);
    page_rotate_reclaimable(dirty);
    // The list now runs dirty, other, clean. Rotating moves the middle page behind the clean one,
    // and the counter goes from 1 to 2 because the dirty page is passed over.
    page_rotate_reclaimable(other);
    lru_drain_local();
    EXPECT_EQ(list_last_entry(list_of(LRU_INACTIVE_FILE), page, lru), other);
    EXPECT_EQ(vm_event_states[PGROTATED], 2ul);
    ClearPageFlag(dirty, PG_dirty);
}

TEST_F(lru_fixture, lazyfree_moves_anonymous_page_to_file_list)
{
    // The bare tag marks the page anonymous with no object behind it, so nothing may follow the
    // pointer; it is cleared before the page is freed.
    page *p = new_page(reinterpret_cast<address_space *>(PAGE_MAPPING_ANON));
    SetPageFlag(p, PG_swapbacked);
    SetPageFlag(p, PG_active);
    lru_cache_add(p);
    lru_drain_local();
    ASSERT_TRUE(on_list(p, LRU_ACTIVE_ANON));
    // Losing PG_swapbacked is what moves the page: it is then listed with file pages, inactive,
    // although its mapping still says anonymous.
    page_queue_lazyfree(p);
    lru_drain_local();
    EXPECT_TRUE(on_list(p, LRU_INACTIVE_FILE));
    EXPECT_FALSE(PageFlag(p, PG_swapbacked));
    EXPECT_EQ(vm_event_states[PGLAZYFREE], 1ul);
    p->mapping = nullptr;
}

TEST_F(lru_fixture, last_reference_takes_page_off_its_list_before_freeing)
{
    const long free_before = zone_page_state(&contig_page_data.node_zones[0], NR_FREE_PAGES);
    std::vector<page *> pages;
    for (int i = 0; i < 40; i++) {
        // Allocated directly and not through new_page: this test drops the last references itself,
        // and TearDown would drop them a second time.
        page *p = alloc_pages(GFP_KERNEL, 0);
        ASSERT_NE(p, nullptr);
        lru_cache_add(p);
        pages.push_back(p);
    }
    // Forty adds fill two batches of 15 and leave 10 pages waiting, which this drain puts on the
    // list.
    lru_drain_local();
    EXPECT_EQ(node_page_state(&contig_page_data, NR_INACTIVE_FILE), 40);
    put_page(pages[0]); // through __put_page
    EXPECT_EQ(node_page_state(&contig_page_data, NR_INACTIVE_FILE), 39);
    release_pages(pages.data() + 1, 39);
    EXPECT_EQ(node_page_state(&contig_page_data, NR_INACTIVE_FILE), 0);
    EXPECT_TRUE(list_empty(list_of(LRU_INACTIVE_FILE)));
    // Freed pages may wait in per-CPU lists, where NR_FREE_PAGES does not count them. Draining
    // every zone makes the figure exact.
    for (int z = 0; z < MAX_NR_ZONES; z++)
        pcp_drain_local(&contig_page_data.node_zones[z]);
    EXPECT_EQ(zone_page_state(&contig_page_data.node_zones[0], NR_FREE_PAGES), free_before);
}

// A batch of pages still held elsewhere frees none and leaves them listed;
// in a mixed batch only the pages losing their last reference go.
TEST_F(lru_fixture, release_frees_only_pages_losing_their_last_reference)
{
    const long free_before = zone_page_state(&contig_page_data.node_zones[0], NR_FREE_PAGES);
    std::vector<page *> pages;
    for (int i = 0; i < 8; i++) {
        page *p = alloc_pages(GFP_KERNEL, 0);
        ASSERT_NE(p, nullptr);
        lru_cache_add(p);
        // With the allocation's reference this makes two. The release below takes one, so none of
        // the eight pages may be freed.
        get_page(p);
        pages.push_back(p);
    }
    lru_drain_local();
    auto free_now = [] {
        for (int z = 0; z < MAX_NR_ZONES; z++)
            pcp_drain_local(&contig_page_data.node_zones[z]);
        return zone_page_state(&contig_page_data.node_zones[0], NR_FREE_PAGES);
    };
    release_pages(pages.data(), 8);
    EXPECT_EQ(node_page_state(&contig_page_data, NR_INACTIVE_FILE), 8);
    for (page *p : pages)
        EXPECT_EQ(page_ref_count(p), 1);
    EXPECT_EQ(free_now(), free_before - 8);

    // Even entries are back at two references and odd ones stay at one, so the next release frees
    // exactly the four odd pages.
    for (int i = 0; i < 8; i += 2)
        get_page(pages[i]);
    release_pages(pages.data(), 8);
    EXPECT_EQ(node_page_state(&contig_page_data, NR_INACTIVE_FILE), 4);
    EXPECT_EQ(free_now(), free_before - 4);
    for (int i = 0; i < 8; i += 2) {
        EXPECT_EQ(page_ref_count(pages[i]), 1);
        EXPECT_TRUE(on_list(pages[i], LRU_INACTIVE_FILE));
    }
    std::vector<page *> rest;
    for (int i = 0; i < 8; i += 2)
        rest.push_back(pages[i]);
    release_pages(rest.data(), 4);
    EXPECT_EQ(node_page_state(&contig_page_data, NR_INACTIVE_FILE), 0);
    EXPECT_EQ(free_now(), free_before);
}

// Runs of pages are dropped with interrupts masked: over several runs, with
// freed and held pages mixed in each, every count falls by one, only the
// last references free, and the caller's interrupt state comes back. The
// held pages before the first freed one take a loop of their own: the
// layouts free from the second page, from inside the second run after a
// whole run held, and not at all.
TEST_F(lru_fixture, release_over_several_runs_keeps_counts_and_interrupt_state)
{
    const long free_before = zone_page_state(&contig_page_data.node_zones[0], NR_FREE_PAGES);
    auto free_now = [] {
        for (int z = 0; z < MAX_NR_ZONES; z++)
            pcp_drain_local(&contig_page_data.node_zones[z]);
        return zone_page_state(&contig_page_data.node_zones[0], NR_FREE_PAGES);
    };
    // Each function says whether page i gets a second reference. Of 70 pages the first layout
    // holds 24 and frees from page 1 on; the second holds 55, and page 41 is the first one freed;
    // the third holds all 70.
    bool (*const layouts[])(int) = {
        [](int i) { return i % 3 == 0; },
        [](int i) { return i < 40 || i % 2 == 0; },
        [](int) { return true; },
    };
    for (auto held_at : layouts) {
        for (bool masked : {false, true}) {
            std::vector<page *> pages;
            for (int i = 0; i < 70; i++) {
                page *p = alloc_pages(GFP_KERNEL, 0);
                ASSERT_NE(p, nullptr);
                lru_cache_add(p);
                if (held_at(i))
                    get_page(p);
                pages.push_back(p);
            }
            lru_drain_local();
            // Each layout runs with interrupts enabled and masked, as a release that simply
            // enabled them at the end would pass the first case and fail the second.
            unsigned long flags = masked ? arch_local_irq_save() : 0;
            release_pages(pages.data(), (int)pages.size());
            // Checked before the restore below, which would hide a changed state.
            EXPECT_EQ(arch_irqs_disabled(), masked);
            if (masked)
                arch_local_irq_restore(flags);
            // This local hides the fixture's member of the same name, so TearDown does not put
            // these pages again; the release further down drops their last references.
            std::vector<page *> held;
            for (int i = 0; i < 70; i++) {
                if (!held_at(i))
                    continue;
                EXPECT_EQ(page_ref_count(pages[i]), 1) << i;
                EXPECT_TRUE(on_list(pages[i], LRU_INACTIVE_FILE)) << i;
                held.push_back(pages[i]);
            }
            EXPECT_EQ(node_page_state(&contig_page_data, NR_INACTIVE_FILE), (long)held.size());
            EXPECT_EQ(free_now(), free_before - (long)held.size());
            release_pages(held.data(), (int)held.size());
            EXPECT_EQ(node_page_state(&contig_page_data, NR_INACTIVE_FILE), 0);
            EXPECT_EQ(free_now(), free_before);
        }
    }
}

// Tail pages of a compound page among pages held elsewhere: each entry's
// reference comes off the head, wherever the tail stands in the batch
// (first, inside a run, last), the tails' own counts stay 0 and nothing is
// freed; the head's last reference, through a tail, frees the block. The
// same for both release calls.
TEST_F(lru_fixture, tail_pages_in_a_held_batch_drop_their_heads_references)
{
    // Both functions take the same arguments, so one body checks them for the same reference
    // handling.
    void (*const releases[])(page **, int) = {release_pages, swap_cache_free_pages};
    const long free_before = zone_page_state(&contig_page_data.node_zones[0], NR_FREE_PAGES);
    auto free_now = [] {
        for (int z = 0; z < MAX_NR_ZONES; z++)
            pcp_drain_local(&contig_page_data.node_zones[z]);
        return zone_page_state(&contig_page_data.node_zones[0], NR_FREE_PAGES);
    };
    for (auto release : releases) {
        for (int tail_at : {0, 3, 5}) {
            SCOPED_TRACE(testing::Message() << "tail at " << tail_at);
            // Order 2 with __GFP_COMP gives one block of four pages, and head + 2 is a tail inside
            // it.
            page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
            ASSERT_NE(head, nullptr);
            page *tail = head + 2;
            ASSERT_EQ(compound_head(tail), head);
            std::vector<page *> pages;
            for (int i = 0; i < 6; i++) {
                if (i == tail_at) {
                    // The reference is counted on the head, which goes from 1 to 2 while the
                    // tail's own count stays 0.
                    get_page(tail);
                    pages.push_back(tail);
                    continue;
                }
                page *p = alloc_pages(GFP_KERNEL, 0);
                ASSERT_NE(p, nullptr);
                get_page(p);
                pages.push_back(p);
            }
            EXPECT_EQ(page_ref_count(head), 2);
            release(pages.data(), (int)pages.size());
            EXPECT_EQ(page_ref_count(head), 1);
            EXPECT_EQ(page_ref_count(tail), 0);
            for (int i = 0; i < 6; i++) {
                if (i != tail_at) {
                    EXPECT_EQ(page_ref_count(pages[i]), 1) << i;
                }
            }
            // Still allocated are the block's 4 pages and the 5 single ones.
            EXPECT_EQ(free_now(), free_before - 4 - 5);
            // The last references: the block's through its tail.
            release(pages.data(), (int)pages.size());
            EXPECT_EQ(free_now(), free_before);
        }
    }
}

TEST_F(lru_fixture, page_cluster_follows_ram_size)
{
    // The RAM size is a global that other tests share, so it is put back at the end.
    const unsigned long saved = _totalram_pages;
    // The two rows stand on either side of the step: 4096 pages of 4 KiB are 16 MiB, and one page
    // less gives the smaller cluster.
    struct { unsigned long pages; int cluster; } rows[] = { { 4095, 2 }, { 4096, 3 } };
    for (auto r : rows) {
        _totalram_pages = r.pages;
        page_cluster_setup();
        EXPECT_EQ(page_cluster, r.cluster) << r.pages;
    }
    _totalram_pages = saved;
}

} // namespace
