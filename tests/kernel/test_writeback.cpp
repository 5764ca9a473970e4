// Writeback of a mapping's pages on the running machine: a bare test
// mapping whose writepage records the index and ends the write at once.
#include <morvu/ktest.h>
#include <morvu/gfp.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>
#include "ktest_pagecache.h"
#include "ktest_proc.h"
#include <morvu/errno.h>
#include <morvu/string.h>

using ktest::cached_page;
using ktest::mapping_setup;

namespace {

// Slots are reused modulo 32, so a pass of more than 32 writes would overwrite its first entries;
// the tests here dirty at most 10 pages.
unsigned long written[32];
int nwritten;
bool keep_next; // the next write keeps its page dirty and locked

// Takes a locked page. A completed write returns 0 with the page unlocked, while the keep path
// returns AOP_WRITEPAGE_ACTIVATE with the lock still held, which leaves the unlock to the caller.
int record_writepage(page *pg, writeback_control *)
{
    if (keep_next) {
        // One shot: a pass over several pages keeps back only the first page it hands in.
        keep_next = false;
        SetPageFlag(pg, PG_dirty);
        return AOP_WRITEPAGE_ACTIVATE;
    }
    written[nwritten++ % 32] = pg->index;
    (void)set_page_writeback(pg);
    unlock_page(pg);
    // Writeback begins under the page lock and ends here without any I/O, so a later wait on this
    // page has nothing to wait for.
    end_page_writeback(pg);
    return 0;
}

const address_space_operations record_aops = {record_writepage};

// Dirties indexes 0 to n-1 and drops the lock and reference that come with each page. If a page
// can't be had it stops early, leaving fewer than n dirty.
void dirty_pages(ktest_ctx *kt, address_space *m, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++) {
        page *pg = cached_page(kt, m, i);
        if (!pg)
            return;
        SetPageFlag(pg, PG_uptodate);
        // A result of 1 means the page was clean until now, so the mapping must not already hold
        // dirty pages at these indexes.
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
    // Reset per pass, so written[0] is the first page of this pass and not of the test.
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
    // The stored index is the last page written, not the one after it. Page 2 is clean by now, so
    // the next pass writes 3 first.
    KT_EXPECT_EQ(m.writeback_index, 2ul);
    KT_EXPECT_EQ(pass(&m, 3, true), 0);
    KT_EXPECT(nwritten == 3 && written[0] == 3 && written[2] == 5);
    // Reaching the end with budget left starts the next pass from 0.
    KT_EXPECT_EQ(pass(&m, 100, true), 0);
    // Ten pages less two passes of 3 leaves 6 to 9, far below the budget of 100.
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
    // Page 0 takes the keep path and isn't counted, so of the two dirty pages only page 1 raises
    // nwritten.
    keep_next = true;
    KT_EXPECT_EQ(pass(&m, 10, false), 0);
    KT_EXPECT_EQ(nwritten, 1);
    // The lookup takes no reference; the pointer holds because the page stays in the mapping until
    // the truncate below.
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
        // Page 0 is still dirty on purpose, so its flag is cleared under the page lock before the
        // mapping is emptied.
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
    // The end is an inclusive byte offset: 8191 is the last byte of page 1, whereas 8192 would
    // bring in page 2.
    wbc.range_end = (loff_t)(2 * 4096 - 1);
    nwritten = 0;
    KT_EXPECT_EQ(mapping_do_writepages(&m, &wbc), 0);
    KT_EXPECT(nwritten == 2 && written[0] == 0 && written[1] == 1);
    // A partial range never moves the resume point.
    KT_EXPECT_EQ(m.writeback_index, 0ul);
    writeback_control all{};
    all.sync_mode = WB_SYNC_ALL;
    // Pages 0 and 1 are clean after the first pass, so two remain, one more than this budget.
    all.nr_to_write = 1;
    all.range_end = LLONG_MAX;
    nwritten = 0;
    KT_EXPECT_EQ(mapping_do_writepages(&m, &all), 0);
    // An integrity pass writes every tagged page whatever its budget.
    KT_EXPECT(nwritten == 2 && written[0] == 2 && written[1] == 3);
    truncate_inode_pages(&m, 0);
}

namespace {

// Returns the number of bytes taken or a negative error; any failure to open becomes -ENOENT. The
// name must fit in the 40 bytes left after the prefix, including its terminator.
ssize_t vm_write(const char *name, const char *text)
{
    file f;
    char path[48] = "sys/vm/";
    strcat(path, name);
    if (ktest::proc_test_open(path, &f))
        return -ENOENT;
    const ssize_t r = ktest::proc_test_write_file(&f, text);
    ktest::proc_test_close(&f);
    return r;
}

} // namespace

KTEST(writeback, one_of_each_dirty_pair_is_in_force_and_bad_values_keep_the_old)
{
    // All four are saved because setting one of a pair zeroes its partner.
    const int ratio = vm_dirty_ratio, bg_ratio = dirty_background_ratio;
    const unsigned long bytes = vm_dirty_bytes, bg_bytes = dirty_background_bytes;
    KT_EXPECT_EQ(vm_write("dirty_bytes", "8192"), 4);
    KT_EXPECT(vm_dirty_bytes == 8192 && vm_dirty_ratio == 0);
    unsigned long bg, thresh;
    global_dirty_thresholds(&bg, &thresh);
    // 8192 bytes are two 4 KiB pages; the rate limit still comes out at 16 pages, not scaled down
    // to match.
    KT_EXPECT_EQ(thresh, 2ul);
    KT_EXPECT_EQ(dirty_ratelimit_pages, 16);
    // One page is refused where two were accepted, and the refusal leaves both the value and its
    // partner alone.
    KT_EXPECT_EQ(vm_write("dirty_bytes", "4096"), -EINVAL);
    KT_EXPECT_EQ(vm_dirty_bytes, 8192ul);
    KT_EXPECT_EQ(vm_write("dirty_ratio", "101"), -EINVAL);
    KT_EXPECT_EQ(vm_write("dirty_ratio", "25"), 2);
    KT_EXPECT(vm_dirty_ratio == 25 && vm_dirty_bytes == 0);
    KT_EXPECT_EQ(vm_write("dirty_background_bytes", "40960"), 5);
    KT_EXPECT(dirty_background_bytes == 40960 && dirty_background_ratio == 0);
    KT_EXPECT_EQ(vm_write("dirty_background_ratio", "abc"), -EINVAL);
    KT_EXPECT_EQ(dirty_background_bytes, 40960ul);
    KT_EXPECT_EQ(vm_write("dirty_background_ratio", "7"), 1);
    KT_EXPECT(dirty_background_ratio == 7 && dirty_background_bytes == 0);
    // Restored by assignment, since writing both files of a pair would leave only the later one in
    // force. Assignment skips the work done on a write, hence the explicit refresh of the rate
    // limit at the end.
    vm_dirty_ratio = ratio;
    dirty_background_ratio = bg_ratio;
    vm_dirty_bytes = bytes;
    dirty_background_bytes = bg_bytes;
    dirty_ratelimit_refresh();
}
