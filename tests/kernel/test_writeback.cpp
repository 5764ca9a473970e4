// Writeback of a mapping's pages on the running machine: a bare test
// mapping whose writepage records the index and ends the write at once.
#include <morvu/ktest.h>
#include <morvu/gfp.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>
#include "ktest_pagecache.h"

using ktest::cached_page;
using ktest::mapping_setup;

namespace {

unsigned long written[32];
int nwritten;
bool keep_next; // the next write keeps its page dirty and locked

int record_writepage(page *pg, writeback_control *)
{
    if (keep_next) {
        keep_next = false;
        SetPageFlag(pg, PG_dirty);
        return AOP_WRITEPAGE_ACTIVATE;
    }
    written[nwritten++ % 32] = pg->index;
    (void)set_page_writeback(pg);
    unlock_page(pg);
    end_page_writeback(pg);
    return 0;
}

const address_space_operations record_aops = {record_writepage};

void dirty_pages(ktest_ctx *kt, address_space *m, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++) {
        page *pg = cached_page(kt, m, i);
        if (!pg)
            return;
        SetPageFlag(pg, PG_uptodate);
        KT_EXPECT_EQ(__set_page_dirty_nobuffers(pg), 1);
        unlock_page(pg);
        put_page(pg);
    }
}

long pass(address_space *m, long budget, bool cyclic)
{
    writeback_control wbc{};
    wbc.nr_to_write = budget;
    wbc.range_cyclic = cyclic;
    wbc.range_end = LLONG_MAX;
    nwritten = 0;
    return mapping_do_writepages(m, &wbc);
}

} // namespace

KTEST(writeback, cyclic_passes_resume_where_the_budget_ran_out_and_wrap)
{
    static address_space m;
    mapping_setup(&m);
    m.a_ops = &record_aops;
    dirty_pages(kt, &m, 10);
    KT_EXPECT_EQ(pass(&m, 3, true), 0);
    KT_EXPECT_EQ(nwritten, 3);
    KT_EXPECT(written[0] == 0 && written[2] == 2);
    KT_EXPECT_EQ(m.writeback_index, 2ul);
    KT_EXPECT_EQ(pass(&m, 3, true), 0);
    KT_EXPECT(nwritten == 3 && written[0] == 3 && written[2] == 5);
    // Reaching the end with budget left starts the next pass from 0.
    KT_EXPECT_EQ(pass(&m, 100, true), 0);
    KT_EXPECT(nwritten == 4 && written[0] == 6 && written[3] == 9);
    KT_EXPECT_EQ(m.writeback_index, 0ul);
    KT_EXPECT(!xa_marked(&m.i_pages, cache_tag_dirty) && !xa_marked(&m.i_pages, cache_tag_writeback));
    truncate_inode_pages(&m, 0);
}

KTEST(writeback, kept_page_is_no_error_and_an_empty_budget_writes_nothing)
{
    static address_space m;
    mapping_setup(&m);
    m.a_ops = &record_aops;
    dirty_pages(kt, &m, 2);
    KT_EXPECT_EQ(pass(&m, 0, false), 0);
    KT_EXPECT_EQ(nwritten, 0);
    keep_next = true;
    KT_EXPECT_EQ(pass(&m, 10, false), 0);
    KT_EXPECT_EQ(nwritten, 1);
    page *kept = static_cast<page *>(xa_load(&m.i_pages, 0));
    KT_EXPECT(kept && PageFlag(kept, PG_dirty) && !PageLocked(kept));
    // A whole-range pass with budget left records where it ended.
    KT_EXPECT_EQ(m.writeback_index, 1ul);
    // Without a writepage operation nothing is walked.
    static address_space bare;
    mapping_setup(&bare);
    writeback_control wbc{};
    wbc.nr_to_write = 10;
    KT_EXPECT_EQ(generic_writepages(&bare, &wbc), 0);
    if (kept) {
        lock_page(kept);
        ClearPageFlag(kept, PG_dirty);
        unlock_page(kept);
    }
    truncate_inode_pages(&m, 0);
}

KTEST(writeback, tagged_and_integrity_passes_write_their_range_whatever_the_budget)
{
    static address_space m;
    mapping_setup(&m);
    m.a_ops = &record_aops;
    dirty_pages(kt, &m, 4);
    tag_pages_for_writeback(&m, 0, 1);
    writeback_control wbc{};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.tagged_writepages = true;
    wbc.nr_to_write = 100;
    wbc.range_end = (loff_t)(2 * 4096 - 1);
    nwritten = 0;
    KT_EXPECT_EQ(mapping_do_writepages(&m, &wbc), 0);
    KT_EXPECT(nwritten == 2 && written[0] == 0 && written[1] == 1);
    // A partial range never moves the resume point.
    KT_EXPECT_EQ(m.writeback_index, 0ul);
    writeback_control all{};
    all.sync_mode = WB_SYNC_ALL;
    all.nr_to_write = 1;
    all.range_end = LLONG_MAX;
    nwritten = 0;
    KT_EXPECT_EQ(mapping_do_writepages(&m, &all), 0);
    // An integrity pass writes every tagged page whatever its budget.
    KT_EXPECT(nwritten == 2 && written[0] == 2 && written[1] == 3);
    truncate_inode_pages(&m, 0);
}
