// Page vectors over the page cache, kernel pages and the zone walks on the
// running machine. The warning case sits after the library's own report
// cases, whose first warning the panic options are checked against.
#include <morvu/ktest.h>
#include <morvu/gfp.h>
#include <morvu/mm.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/swap.h>
#include <morvu/uio.h>
#include "ktest_pagecache.h"

using ktest::cached_page;
using ktest::mapping_setup;
using ktest::uncache;

// The mapping holds pages at even indices and value entries between them, so one small range shows
// which lookups return both kinds and which return pages alone.
KTEST(swap, page_vectors_gather_and_drop_value_entries)
{
    static address_space m;
    mapping_setup(&m);
    page *pages[3] = {};
    for (int i = 0; i < 3; i++)
        if (!(pages[i] = cached_page(kt, &m, 2 * i)))
            return;
    // With pages at 0, 2 and 4, the values at 1 and 3 close the gaps, and the fill must return
    // five entries in index order.
    KT_EXPECT(xa_store(&m.i_pages, 1, xa_mk_value(9), GFP_KERNEL) == nullptr);
    KT_EXPECT(xa_store(&m.i_pages, 3, xa_mk_value(8), GFP_KERNEL) == nullptr);
    pagevec pvec;
    pagevec_init(&pvec);
    unsigned long indices[PAGEVEC_SIZE];
    KT_EXPECT_EQ(pagevec_fill_entries(&pvec, &m, 0, 100, indices), 5u);
    KT_EXPECT(indices[0] == 0 && indices[1] == 1 && indices[4] == 4);
    // Value entries are not page pointers, so they have to leave the vector before pagevec_release
    // drops page references. The three pages close up into slots 0 to 2 in their old order.
    pagevec_drop_value_entries(&pvec);
    KT_EXPECT_EQ(pagevec_count(&pvec), 3u);
    for (int i = 0; i < 3; i++)
        KT_EXPECT(pvec.pages[i] == pages[i]);
    pagevec_release(&pvec);

    // The range 1 to 3 includes both ends but holds just one page, at index 2. As the range runs
    // out before the vector fills, start moves one past its end, to 4.
    unsigned long start = 1;
    KT_EXPECT_EQ(pagevec_lookup_range(&pvec, &m, &start, 3), 1u);
    KT_EXPECT(pvec.pages[0] == pages[1]);
    KT_EXPECT_EQ(start, 4ul);
    pagevec_release(&pvec);
    // The mark is set straight on the array entry, so the tagged lookup from 0 must pass over the
    // unmarked pages at 0 and 2.
    xa_set_mark(&m.i_pages, 4, cache_tag_writeback);
    start = 0;
    KT_EXPECT_EQ(pagevec_lookup_range_tag(&pvec, &m, &start, ~0ul, cache_tag_writeback), 1u);
    KT_EXPECT(pvec.pages[0] == pages[2]);
    pagevec_release(&pvec);

    (void)xa_erase(&m.i_pages, 1);
    (void)xa_erase(&m.i_pages, 3);
    for (page *pg : pages)
        uncache(pg);
    KT_EXPECT(!xa_marked(&m.i_pages, cache_tag_writeback));
}

KTEST(swap, zones_of_the_node_in_order)
{
    zone *z = contig_page_data.node_zones;
    KT_EXPECT(zone_next(z) == z + 1);
    KT_EXPECT(zone_next(z + 1) == nullptr);
    zoneref *zr = contig_page_data.node_zonelists[0]._zonerefs;
    // With index 0 as the highest allowed, the walk ends on a zone of index 0 or on the list's
    // null terminator. The highest index admits the very first entry, so the cursor does not move.
    zoneref *first = zonelist_next_eligible(zr, 0, nullptr);
    KT_EXPECT(first->zone == nullptr || first->zone_idx <= 0);
    KT_EXPECT(zonelist_next_eligible(zr, MAX_NR_ZONES - 1, nullptr) == zr);
}

KTEST_REPORTS(swap, kernel_pages_stop_at_a_segment_that_is_not_one_page)
{
    page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
    KT_EXPECT(a && b);
    if (!a || !b)
        return;
    char *pa = static_cast<char *>(page_address(a)), *pb = static_cast<char *>(page_address(b));
    // The middle segment is one byte short of a page. The walk takes a, stops there and never
    // reaches the valid third segment, hence a count of 1.
    const kvec kiov[3] = {{pa, 4096}, {pb, 4095}, {pa, 4096}};
    page *pages[3] = {};
    KT_EXPECT_WARNING_FROM("mm/swap.cpp");
    KT_EXPECT_EQ(get_kernel_pages(kiov, 3, 0, pages), 1);
    KT_EXPECT(pages[0] == a && pages[1] == nullptr);
    // One reference comes from alloc_page and one from get_kernel_pages. The second is put before
    // pages[0] is reused for b.
    KT_EXPECT_EQ(page_ref_count(a), 2);
    put_page(pages[0]);
    KT_EXPECT_EQ(get_kernel_page(reinterpret_cast<unsigned long>(pb), 1, pages), 1);
    KT_EXPECT(pages[0] == b && page_ref_count(b) == 2);
    put_page(pages[0]);
    put_page(a);
    put_page(b);
}

