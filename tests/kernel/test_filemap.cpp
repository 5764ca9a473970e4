// The page cache on the running machine: a bare test mapping (no inode, no
// operations) filled with pages of the real allocator, and kernel threads
// as the other waiters of a page.
#include <morvu/ktest.h>
#include <morvu/backing-dev.h>
#include <morvu/errno.h>
#include <morvu/bitops.h>
#include <morvu/log_ring.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include <morvu/file_table.h>
#include <morvu/gfp.h>
#include <morvu/mm.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/panic.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/uio.h>
#include "ktest_pagecache.h"
#include <morvu/writeback.h>
#include "ktest_threads.h"
#include "ktest_scratch.h"
#include "../../mm/filemap_lookup.h"

using ktest::asleep;
using ktest::idle_until;
using ktest::idle_until_asleep;
using ktest::mark_done;
using ktest::thread_start;

using ktest::cached_page;
using ktest::mapping_setup;
using ktest::uncache;

KTEST(filemap, insert_over_a_shadow_hands_it_back)
{
    static address_space m;
    mapping_setup(&m);
    void *shadow = xa_mk_value(0x1234);
    KT_EXPECT(xa_store(&m.i_pages, 3, shadow, GFP_KERNEL) == nullptr);
    m.nrexceptional = 1;
    page *pg = alloc_page(GFP_KERNEL);
    KT_EXPECT(pg != nullptr);
    if (!pg)
        return;
    KT_EXPECT(trylock_page(pg));
    const int refs = page_ref_count(pg);
    void *got = nullptr;
    KT_EXPECT_EQ(page_cache_insert(pg, &m, 3, GFP_KERNEL, &got), 0);
    KT_EXPECT(got == shadow);
    KT_EXPECT_EQ(m.nrexceptional, 0ul);
    KT_EXPECT_EQ(m.nrpages, 1ul);
    KT_EXPECT_EQ(page_ref_count(pg), refs + 1);
    KT_EXPECT(pg->mapping == &m && pg->index == 3);
    KT_EXPECT(page_cache_entry_get(&m, 3) == pg);
    put_page(pg);
    uncache(pg);
    KT_EXPECT_EQ(m.nrpages, 0ul);
    KT_EXPECT(xa_empty(&m.i_pages));
}

KTEST(filemap, insert_over_a_page_fails_and_leaves_the_new_page_free)
{
    static address_space m;
    mapping_setup(&m);
    const long files = global_node_page_state(NR_FILE_PAGES);
    page *first = cached_page(kt, &m, 0);
    if (!first)
        return;
    KT_EXPECT_EQ(global_node_page_state(NR_FILE_PAGES), files + 1);
    page *second = alloc_page(GFP_KERNEL);
    KT_EXPECT(second != nullptr);
    if (second) {
        const int refs = page_ref_count(second);
        KT_EXPECT_EQ(add_to_page_cache_lru(second, &m, 0, GFP_KERNEL), -EEXIST);
        KT_EXPECT(!PageLocked(second));
        KT_EXPECT(second->mapping == nullptr);
        KT_EXPECT_EQ(page_ref_count(second), refs);
        put_page(second);
    }
    // A locking lookup of a locked page without waiting gives nothing.
    KT_EXPECT(pagecache_get_page(&m, 0, cache_get_lock | cache_get_nowait, 0) == nullptr);
    uncache(first);
    KT_EXPECT_EQ(global_node_page_state(NR_FILE_PAGES), files);
    KT_EXPECT(find_get_page(&m, 0) == nullptr);
}

KTEST(filemap, get_page_creates_locked_and_finds_unlocked)
{
    static address_space m;
    mapping_setup(&m);
    page *pg = pagecache_get_page(&m, 7, cache_get_lock | cache_get_create | cache_get_accessed, GFP_KERNEL);
    KT_EXPECT(pg != nullptr);
    if (!pg)
        return;
    KT_EXPECT(PageLocked(pg) && PageFlag(pg, PG_referenced));
    KT_EXPECT(pg->mapping == &m && pg->index == 7);
    unlock_page(pg);
    page *again = find_lock_page(&m, 7);
    KT_EXPECT(again == pg);
    KT_EXPECT(PageLocked(pg));
    put_page(again);
    uncache(pg);
}

// A run from one walk to its leaf holds exactly the plain pages that the
// per-index lookup finds from its first index on, each referenced once:
// it stops at a hole, a value, a compound page's head or tail, the count
// asked and the leaf's end, taking no reference there.
KTEST(filemap, page_runs_stop_where_a_plain_page_ends)
{
    static address_space m;
    mapping_setup(&m);
    constexpr unsigned long plain[] = {2, 3, 4, 5, 6, 8, 9, 60, 61, 62, 63, 64, 65};
    page *pages[sizeof(plain) / sizeof(plain[0])] = {};
    for (unsigned i = 0; i < sizeof(plain) / sizeof(plain[0]); i++)
        if (!(pages[i] = cached_page(kt, &m, plain[i])))
            return;
    page *comp = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    KT_EXPECT(comp != nullptr);
    if (!comp)
        return;
    KT_EXPECT(xa_store(&m.i_pages, 7, xa_mk_value(9), GFP_KERNEL) == nullptr);
    KT_EXPECT(xa_store(&m.i_pages, 11, comp, GFP_KERNEL) == nullptr);
    KT_EXPECT(xa_store(&m.i_pages, 12, comp + 1, GFP_KERNEL) == nullptr);
    static const struct {
        unsigned long index;
        unsigned n, want;
    } cases[] = {
        {2, 16, 5}, // up to the value at 7
        {3, 3, 3},  // the count asked
        {8, 16, 2}, // up to the hole at 10
        {7, 4, 0},  {10, 4, 0}, {11, 4, 0}, {12, 4, 0}, // a value, a hole, a head, a tail
        {60, 16, 4}, // the leaf's end
        {64, 16, 2},
    };
    for (const auto &c : cases) {
        int before[sizeof(pages) / sizeof(pages[0])];
        for (unsigned i = 0; i < sizeof(pages) / sizeof(pages[0]); i++)
            before[i] = page_ref_count(pages[i]);
        const int comp_before = page_ref_count(comp);
        page *run[16] = {};
        const unsigned got = page_run_get_referenced(&m, c.index, c.n, run);
        KT_EXPECT_EQ(got, c.want);
        unsigned bad = 0;
        for (unsigned k = 0; k < got && k < 16; k++) {
            void *e = page_cache_entry_get(&m, c.index + k);
            bad += run[k] != e;
            if (e && !xa_is_value(e))
                put_page(static_cast<page *>(e));
        }
        for (unsigned k = got; k < 16; k++)
            bad += run[k] != nullptr;
        KT_EXPECT_EQ(bad, 0u);
        // One reference on each page of the run, none elsewhere.
        unsigned refs = 0;
        for (unsigned i = 0; i < sizeof(pages) / sizeof(pages[0]); i++) {
            const bool in = plain[i] >= c.index && plain[i] < c.index + got;
            refs += page_ref_count(pages[i]) != before[i] + (in ? 1 : 0);
        }
        KT_EXPECT_EQ(refs, 0u);
        KT_EXPECT_EQ(page_ref_count(comp), comp_before);
        for (unsigned k = 0; k < got && k < 16; k++)
            put_page(run[k]);
    }
    xa_erase(&m.i_pages, 7);
    xa_erase(&m.i_pages, 11);
    xa_erase(&m.i_pages, 12);
    __free_pages(comp, 1);
    for (page *pg : pages)
        uncache(pg);
}

KTEST(filemap, miss_scans_stop_at_holes_shadows_and_the_ends)
{
    static address_space m;
    mapping_setup(&m);
    page *pages[5] = {};
    for (int i = 0; i < 4; i++)
        if (!(pages[i] = cached_page(kt, &m, 10 + i)))
            return;
    if (!(pages[4] = cached_page(kt, &m, ~0ul)))
        return;
    KT_EXPECT(xa_store(&m.i_pages, 20, xa_mk_value(5), GFP_KERNEL) == nullptr);
    struct {
        bool next;
        unsigned long index, scan, want;
    } cases[] = {
        {true, 10, 4, 13},    // every slot cached: the last one examined
        {true, 10, 10, 14},   // the first hole
        {true, 8, 10, 8},     // a hole at once
        {true, ~0ul, 4, 0},   // wraps past the top
        {false, 13, 4, 10},   // downwards, all cached
        {false, 13, 10, 9},
        {false, 0, 1, 0},     // a hole at 0
    };
    for (const auto &c : cases) {
        const unsigned long got = c.next ? page_cache_next_miss(&m, c.index, c.scan)
                                         : page_cache_prev_miss(&m, c.index, c.scan);
        KT_EXPECT_EQ(got, c.want);
    }
    KT_EXPECT(!filemap_range_has_page(&m, 10 * 4096, 10 * 4096 - 1));
    KT_EXPECT(!filemap_range_has_page(&m, 20 * 4096, 21 * 4096 - 1));
    KT_EXPECT(filemap_range_has_page(&m, 13 * 4096 + 4095, 20 * 4096));

    page *got[4];
    unsigned long start = 11;
    KT_EXPECT_EQ(page_cache_pages_gather_range(&m, &start, 30, 2, got), 2u);
    KT_EXPECT(got[0] == pages[1] && got[1] == pages[2]);
    KT_EXPECT_EQ(start, 13ul);
    put_page(got[0]);
    put_page(got[1]);
    KT_EXPECT_EQ(page_cache_pages_gather_range(&m, &start, 30, 4, got), 1u);
    KT_EXPECT_EQ(start, 31ul);
    put_page(got[0]);
    KT_EXPECT_EQ(find_get_pages_contig(&m, 12, 4, got), 2u);
    put_page(got[0]);
    put_page(got[1]);
    void *entries[8];
    unsigned long indices[8];
    KT_EXPECT_EQ(page_cache_entries_gather(&m, 13, 8, entries, indices), 3u);
    KT_EXPECT(indices[0] == 13 && indices[1] == 20 && indices[2] == ~0ul);
    KT_EXPECT(xa_is_value(entries[1]));
    put_page(static_cast<page *>(entries[0]));
    put_page(static_cast<page *>(entries[2]));

    (void)xa_erase(&m.i_pages, 20);
    for (page *pg : pages)
        uncache(pg);
}

KTEST(filemap, contiguous_runs_cross_leaves_and_stop_at_holes_values_and_the_top)
{
    // Pages at 60 to 69 but 67, a value at 71, a page at the last index:
    // runs through the first leaf into the second and stop where the
    // general walk would.
    static address_space m;
    mapping_setup(&m);
    page *pages[12] = {};
    unsigned np = 0;
    for (unsigned long i = 60; i < 72; i++)
        if (i != 67 && i != 70 && i != 71 && !(pages[np++] = cached_page(kt, &m, i)))
            return;
    if (!(pages[np++] = cached_page(kt, &m, ~0ul)))
        return;
    KT_EXPECT(xa_store(&m.i_pages, 71, xa_mk_value(3), GFP_KERNEL) == nullptr);
    struct {
        unsigned long index;
        unsigned nr, want;
        unsigned first; // pages[] of the first page handed back
    } cases[] = {
        {60, 7, 7, 0},  // 60 to 66, over the leaf's end at 64
        {60, 16, 7, 0}, // to the hole at 67
        {62, 3, 3, 2},  // stops at the count
        {68, 8, 2, 7},  // 68 and 69, then the hole at 70
        {71, 4, 0, 0},  // a value ends the run at once
        {67, 4, 0, 0},  // a hole at once
        {~0ul, 4, 1, 9}, // the last index, and no further
    };
    for (const auto &c : cases) {
        page *got[16];
        const unsigned n = find_get_pages_contig(&m, c.index, c.nr, got);
        KT_EXPECT_EQ(n, c.want);
        for (unsigned k = 0; k < n; k++) {
            KT_EXPECT(got[k] == pages[c.first + k]);
            put_page(got[k]);
        }
    }
    (void)xa_erase(&m.i_pages, 71);
    for (unsigned k = 0; k < np; k++)
        uncache(pages[k]);

    // A tree of one entry at index 0 has no node: the general walk.
    mapping_setup(&m);
    page *only = cached_page(kt, &m, 0);
    if (!only)
        return;
    page *got[4];
    KT_EXPECT_EQ(find_get_pages_contig(&m, 0, 4, got), 1u);
    KT_EXPECT(got[0] == only);
    put_page(got[0]);
    KT_EXPECT_EQ(find_get_pages_contig(&m, 1, 4, got), 0u);
    uncache(only);
}

KTEST(filemap, page_io_completion_sets_state_and_records_errors)
{
    static address_space m;
    mapping_setup(&m);
    page *pg = cached_page(kt, &m, 0);
    if (!pg)
        return;
    page_endio(pg, false, -EIO);
    KT_EXPECT(!PageLocked(pg) && !PageFlag(pg, PG_uptodate) && PageFlag(pg, PG_error));
    lock_page(pg);
    page_endio(pg, false, 0);
    KT_EXPECT(!PageLocked(pg) && PageFlag(pg, PG_uptodate));

    file f1 = {}, f2 = {};
    f1.f_pagecache = f2.f_pagecache = &m;
    f1.f_wb_err = f2.f_wb_err = filemap_sample_wb_err(&m);
    // Counted as writeback starts count it: its end takes it off again.
    KT_EXPECT_EQ(set_page_writeback(pg), 0);
    page_endio(pg, true, -ENOSPC);
    KT_EXPECT(!PageFlag(pg, PG_writeback));
    mapping_record_error(&m, -EIO);
    KT_EXPECT_EQ(mapping_error_keep_check(&m), -EIO);
    KT_EXPECT_EQ(filemap_check_errors(&m), -EIO);
    KT_EXPECT_EQ(filemap_check_errors(&m), 0);
    // Each open file hears of the newest error once.
    KT_EXPECT_EQ(file_check_and_advance_wb_err(&f1), -EIO);
    KT_EXPECT_EQ(file_check_and_advance_wb_err(&f1), 0);
    KT_EXPECT_EQ(file_check_and_advance_wb_err(&f2), -EIO);
    KT_EXPECT_EQ(file_check_and_advance_wb_err(&f2), 0);
    lock_page(pg);
    uncache(pg);
}

namespace {

struct page_waiter {
    page *pg;
    int kind; // 0 shared wait for the lock bit, 1 lock
    int *done;
};

int page_waiter_fn(void *p)
{
    auto *w = static_cast<page_waiter *>(p);
    if (w->kind)
        lock_page(w->pg);
    else
        wait_on_page_bit(w->pg, PG_locked);
    mark_done(w->done);
    do_exit(0);
}

} // namespace

KTEST(filemap, one_unlock_wakes_shared_waiters_up_to_the_first_exclusive)
{
    static address_space m;
    mapping_setup(&m);
    page *pg = cached_page(kt, &m, 0);
    if (!pg)
        return;
    static int done;
    done = 0;
    static page_waiter w[3];
    task_struct *t[3];
    const int kinds[3] = {0, 1, 0};
    for (int i = 0; i < 3; i++) {
        w[i] = {pg, kinds[i], &done};
        t[i] = thread_start(page_waiter_fn, &w[i], "pgwait");
        KT_EXPECT(t[i] != nullptr);
        if (!t[i])
            return;
        idle_until_asleep(t[i]);
    }
    KT_EXPECT(PageFlag(pg, PG_waiters));
    unlock_page(pg);
    KT_EXPECT(!asleep(t[0]) && !asleep(t[1]));
    KT_EXPECT(asleep(t[2]));
    idle_until(&done, 2);
    // The exclusive waiter holds the lock now; the second shared one waits on.
    KT_EXPECT(PageLocked(pg));
    KT_EXPECT(asleep(t[2]));
    unlock_page(pg);
    idle_until(&done, 3);
    KT_EXPECT(!PageFlag(pg, PG_waiters));
    lock_page(pg);
    uncache(pg);
}

KTEST(filemap, a_waiter_that_lost_the_lock_five_times_gets_it_handed_over)
{
    static address_space m;
    mapping_setup(&m);
    page *pg = cached_page(kt, &m, 0);
    if (!pg)
        return;
    static int done;
    done = 0;
    static page_waiter w;
    w = {pg, 1, &done};
    task_struct *t = thread_start(page_waiter_fn, &w, "pglock");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    idle_until_asleep(t);
    for (int lost = 0; lost < sysctl_page_lock_unfairness; lost++) {
        unlock_page(pg);
        // Taken again before the woken waiter runs.
        KT_EXPECT(trylock_page(pg));
        idle_until_asleep(t);
    }
    KT_EXPECT_EQ(done, 0);
    unlock_page(pg);
    // Handed over: the lock is the waiter's before it even runs.
    KT_EXPECT(PageLocked(pg));
    KT_EXPECT(!trylock_page(pg));
    idle_until(&done, 1);
    uncache(pg);
}

KTEST(filemap, an_unlock_leaves_another_pages_waiters_on_a_shared_queue)
{
    static address_space m;
    mapping_setup(&m);
    // Two descriptors of the same queue: fresh pages until one shares the
    // queue of an earlier one (some twenty of them for 256 queues, where a
    // match with one given page can take all that a small memory has).
    // The search takes no more than allocation gives without the killer.
    KT_SCRATCH(page *, spare, [2048]);
    int nspare = 0;
    page *a = nullptr, *b = nullptr;
    while (!b && nspare < 2048) {
        page *p = alloc_page(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
        if (!p)
            break;
        for (int i = 0; i < nspare; i++) {
            if (page_wait_hash(spare[i]) == page_wait_hash(p)) {
                a = spare[i];
                spare[i] = spare[--nspare];
                b = p;
                break;
            }
        }
        if (!b)
            spare[nspare++] = p;
    }
    for (int i = 0; i < nspare; i++)
        put_page(spare[i]);
    KT_EXPECT(b != nullptr);
    if (!b)
        return;
    // The first becomes a cached page of the mapping, locked.
    const int err = add_to_page_cache_lru(a, &m, 0, GFP_KERNEL);
    KT_EXPECT_EQ(err, 0);
    if (err) {
        put_page(a);
        put_page(b);
        return;
    }
    KT_EXPECT(trylock_page(b));
    static int done;
    done = 0;
    static page_waiter w;
    w = {b, 0, &done};
    task_struct *t = thread_start(page_waiter_fn, &w, "pgshare");
    KT_EXPECT(t != nullptr);
    if (t) {
        idle_until_asleep(t);
        SetPageFlag(a, PG_waiters);
        unlock_page(a);
        KT_EXPECT(asleep(t));
        KT_EXPECT(!PageFlag(a, PG_waiters));
        KT_EXPECT(PageFlag(b, PG_waiters));
        unlock_page(b);
        idle_until(&done, 1);
    }
    put_page(b);
    lock_page(a);
    uncache(a);
}

KTEST_REPORTS(filemap, deleting_a_mapped_page_reports_it_and_still_frees_it)
{
    static address_space m;
    mapping_setup(&m);
    page *pg = cached_page(kt, &m, 0);
    if (!pg)
        return;
    lru_drain_local();
    // As if one process still mapped it while its mapping was torn down.
    atomic_set(&pg->_mapcount, 0);
    get_page(pg);
    set_bit(mapping_flag_exiting, &m.flags);
    const u64 seq = log_ring_next_seq(log_ring_current);
    ktest_expect_report("BUG: Bad page cache in process");
    delete_from_page_cache(pg);
    KT_EXPECT_EQ(ktest_log_count(seq, "page dumped because: still mapped when deleted"), 1);
    KT_EXPECT(test_taint(TAINT_BAD_PAGE));
    KT_EXPECT(!page_mapped(pg));
    // Only the caller's reference is left.
    KT_EXPECT_EQ(page_ref_count(pg), 1);
    unlock_page(pg);
    put_page(pg);
    KT_EXPECT_EQ(page_ref_count(pg), 0);
}

KTEST(filemap, backing_device_registration_and_attributes)
{
    backing_dev_info *bdi = bdi_alloc(0);
    KT_EXPECT(bdi != nullptr);
    if (!bdi)
        return;
    KT_EXPECT_EQ(bdi->caps, 3u);
    KT_EXPECT_EQ(bdi->readahead_pages, 32ul);
    KT_EXPECT_STREQ(bdi_dev_name(bdi), "(unknown)");
    KT_EXPECT_EQ(bdi_register(bdi, "ktest-%d-%s", 1, "0123456789012345678901234567890123456789012345678901234567890123"), 0);
    KT_EXPECT_EQ(strlen(bdi_dev_name(bdi)), 63u);
    const u64 id = bdi->bdi_id;
    KT_EXPECT_EQ(bdi_register(bdi, "again"), 0);
    KT_EXPECT_EQ(bdi->bdi_id, id);
    KT_EXPECT(!strncmp(bdi_dev_name(bdi), "ktest-1-", 8));
    backing_dev_info *found = bdi_lookup_by_id(id);
    KT_EXPECT(found == bdi);
    if (found)
        bdi_put(found);

    char buf[32];
    KT_EXPECT_EQ(bdi_read_ahead_kb_store(bdi, "1000", 4), 4);
    KT_EXPECT_EQ(bdi->readahead_pages, 250ul);
    KT_EXPECT_EQ(bdi_read_ahead_kb_store(bdi, "1023", 4), 4);
    KT_EXPECT_EQ(bdi_read_ahead_kb_show(bdi, buf), 5);
    KT_EXPECT_STREQ(buf, "1020\n");
    KT_EXPECT_EQ(bdi_read_ahead_kb_store(bdi, "12x", 3), -EINVAL);
    KT_EXPECT_EQ(bdi_max_ratio_store(bdi, "101", 3), -EINVAL);
    KT_EXPECT_EQ(bdi_max_ratio_store(bdi, "40", 2), 2);
    KT_EXPECT_EQ(bdi_min_ratio_store(bdi, "41", 2), -EINVAL);
    KT_EXPECT_EQ(bdi_min_ratio_store(bdi, "10", 2), 2);
    KT_EXPECT_EQ(bdi_max_ratio_store(bdi, "9", 1), -EINVAL);
    KT_EXPECT_EQ(bdi_max_ratio_show(bdi, buf), 3);
    KT_EXPECT_STREQ(buf, "40\n");
    KT_EXPECT_EQ(bdi_min_ratio_show(bdi, buf), 3);
    KT_EXPECT_STREQ(buf, "10\n");
    KT_EXPECT_EQ(bdi->max_share, 40u * 1024 / 100);

    const long left = wait_iff_congested(BDI_ASYNC, 5);
    KT_EXPECT(left >= 4 && left <= 5);
    bdi_put(bdi);
    KT_EXPECT(bdi_lookup_by_id(id) == nullptr);
}

KTEST(filemap, dirtying_on_the_noop_device_sets_bit_and_tag_only)
{
    static address_space m;
    mapping_setup(&m);
    page *pg = cached_page(kt, &m, 2);
    if (!pg)
        return;
    SetPageFlag(pg, PG_uptodate);
    const long dirty = global_node_page_state(NR_DIRTY);
    KT_EXPECT_EQ(__set_page_dirty_nobuffers(pg), 1);
    KT_EXPECT_EQ(__set_page_dirty_nobuffers(pg), 0);
    KT_EXPECT(PageFlag(pg, PG_dirty));
    KT_EXPECT(xa_get_mark(&m.i_pages, 2, cache_tag_dirty));
    KT_EXPECT(xa_marked(&m.i_pages, cache_tag_dirty));
    KT_EXPECT_EQ(global_node_page_state(NR_DIRTY), dirty);
    __cancel_dirty_page(pg);
    KT_EXPECT(!PageFlag(pg, PG_dirty));
    uncache(pg);
    KT_EXPECT(!xa_marked(&m.i_pages, cache_tag_dirty));
}

// Guest instructions of the page cache's hot paths (the time base gains one
// tick per 2.5 instructions under -icount shift=0); smallest of 5 batches.
KTEST(filemap, bench_hot_paths)
{
    static address_space m;
    mapping_setup(&m);
    page *pg = cached_page(kt, &m, 5);
    if (!pg)
        return;
    unlock_page(pg);
    lru_drain_local();
    const unsigned N = 400, BATCHES = 5;
    unsigned long get = ~0ul, lock = ~0ul, touch = ~0ul, add = ~0ul;
    for (unsigned b = 0; b < BATCHES; b++) {
        unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < N; i++)
            put_page(static_cast<page *>(page_cache_entry_get(&m, 5)));
        get = min(get, ktest::tb() - t0);
        t0 = ktest::tb();
        for (unsigned i = 0; i < N; i++) {
            lock_page(pg);
            unlock_page(pg);
        }
        lock = min(lock, ktest::tb() - t0);
        t0 = ktest::tb();
        for (unsigned i = 0; i < N; i++) {
            pg->flags &= ~(1ul << PG_referenced);
            mark_page_accessed(pg);
        }
        touch = min(touch, ktest::tb() - t0);
    }
    page *batch[PAGEVEC_SIZE];
    for (unsigned b = 0; b < BATCHES; b++) {
        unsigned n = 0;
        for (; n < PAGEVEC_SIZE && (batch[n] = alloc_page(GFP_KERNEL)); n++)
            ;
        KT_EXPECT_EQ(n, (unsigned)PAGEVEC_SIZE);
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < n; i++)
            lru_cache_add(batch[i]);
        add = min(add, ktest::tb() - t0);
        for (unsigned i = 0; i < n; i++)
            put_page(batch[i]);
    }
    printk("bench: filemap page_cache_entry_get+put_page %lu, lock_page+unlock_page %lu, "
           "mark_page_accessed first touch %lu, lru_cache_add per page of a batch %lu instructions\n",
           ktest::per_op(get, N), ktest::per_op(lock, N), ktest::per_op(touch, N),
           ktest::per_op(add, PAGEVEC_SIZE));
    KT_EXPECT(get > 0 && lock > 0 && touch > 0 && add > 0);
    lock_page(pg);
    uncache(pg);
}

namespace {

// A mapping of n unlocked, up-to-date pages filled with 0xff, indices 0..n-1,
// held by the cache alone (the LRU batch drained).
bool filled_mapping(ktest_ctx *kt, address_space *m, page **pages, int n)
{
    mapping_setup(m);
    for (int i = 0; i < n; i++) {
        pages[i] = cached_page(kt, m, i);
        if (!pages[i])
            return false;
        memset(page_address(pages[i]), 0xff, PAGE_SIZE);
        SetPageFlag(pages[i], PG_uptodate);
        unlock_page(pages[i]);
        put_page(pages[i]);
    }
    lru_drain_local();
    return true;
}

struct truncator {
    address_space *m;
    int *done;
};

int truncator_fn(void *p)
{
    auto *t = static_cast<truncator *>(p);
    truncate_inode_pages(t->m, 0);
    mark_done(t->done);
    do_exit(0);
}

} // namespace

KTEST(filemap, truncating_inside_one_page_zeroes_only_those_bytes)
{
    static address_space m;
    page *pages[2];
    if (!filled_mapping(kt, &m, pages, 2))
        return;
    KT_EXPECT(xa_store(&m.i_pages, 3, xa_mk_value(1), GFP_KERNEL) == nullptr);
    m.nrexceptional = 1;
    truncate_inode_pages_range(&m, 100, 200);
    const unsigned char *b = static_cast<unsigned char *>(page_address(pages[0]));
    KT_EXPECT(b[99] == 0xff && b[100] == 0 && b[200] == 0 && b[201] == 0xff);
    KT_EXPECT_EQ(m.nrpages, 2ul);
    KT_EXPECT_EQ(m.nrexceptional, 1ul);
    // From the second page on: page 1 and the shadow at 3 go, page 0 stays.
    truncate_inode_pages(&m, 4096);
    KT_EXPECT_EQ(m.nrpages, 1ul);
    KT_EXPECT_EQ(m.nrexceptional, 0ul);
    KT_EXPECT(xa_load(&m.i_pages, 3) == nullptr);
    KT_EXPECT(page_cache_entry_get(&m, 0) == pages[0]);
    put_page(pages[0]);
    truncate_inode_pages_final(&m);
    KT_EXPECT(test_bit(mapping_flag_exiting, &m.flags));
    KT_EXPECT(m.nrpages == 0 && xa_empty(&m.i_pages));
}

KTEST(filemap, truncation_waits_for_a_page_under_writeback)
{
    static address_space m;
    page *pages[3];
    if (!filled_mapping(kt, &m, pages, 3))
        return;
    get_page(pages[1]);
    KT_EXPECT_EQ(set_page_writeback(pages[1]), 0);
    static int done;
    done = 0;
    static truncator tr;
    tr = {&m, &done};
    task_struct *t = thread_start(truncator_fn, &tr, "truncate");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    idle_until_asleep(t);
    // The first pass took the others; the second waits for this one.
    KT_EXPECT_EQ(m.nrpages, 1ul);
    KT_EXPECT(pages[1]->mapping == &m);
    end_page_writeback(pages[1]);
    idle_until(&done, 1);
    KT_EXPECT_EQ(m.nrpages, 0ul);
    KT_EXPECT(pages[1]->mapping == nullptr);
    put_page(pages[1]);
}

KTEST(filemap, invalidation_drops_only_clean_unmapped_idle_pages)
{
    static address_space m;
    page *pages[5];
    if (!filled_mapping(kt, &m, pages, 5))
        return;
    SetPageFlag(pages[1], PG_dirty);
    atomic_set(&pages[3]->_mapcount, 0);
    KT_EXPECT_EQ(invalidate_mapping_pages(&m, 0, ~0ul), 3ul);
    KT_EXPECT_EQ(m.nrpages, 2ul);
    unsigned long stayed = 0;
    KT_EXPECT_EQ(invalidate_mapping_pages_counted(&m, 0, 10, &stayed), 0ul);
    KT_EXPECT_EQ(stayed, 2ul);
    lru_drain_local();
    atomic_set(&pages[3]->_mapcount, -1);
    // Strict invalidation cannot drop a dirty page it cannot launder.
    KT_EXPECT_EQ(invalidate_inode_pages2(&m), -EBUSY);
    KT_EXPECT_EQ(m.nrpages, 1ul);
    KT_EXPECT(pages[1]->mapping == &m);
    __cancel_dirty_page(pages[1]);
    KT_EXPECT_EQ(invalidate_inode_pages2(&m), 0);
    KT_EXPECT_EQ(m.nrpages, 0ul);
}

namespace {

int test_write_begin(file *, address_space *mapping, loff_t pos, unsigned, unsigned flags, page **pagep, void **)
{
    *pagep = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
    return *pagep ? 0 : -ENOMEM;
}

int test_write_end(file *, address_space *, loff_t, unsigned, unsigned copied, page *pg, void *)
{
    SetPageFlag(pg, PG_uptodate);
    (void)set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
    return (int)copied;
}

} // namespace

KTEST(filemap, a_write_across_a_page_boundary_fills_both_pages)
{
    static address_space m;
    static address_space_operations aops;
    mapping_setup(&m);
    aops = {};
    aops.write_begin = test_write_begin;
    aops.write_end = test_write_end;
    m.a_ops = &aops;
    file f = {};
    f.f_pagecache = &m;
    char data[10];
    for (int i = 0; i < 10; i++)
        data[i] = (char)('a' + i);
    const kvec kv = {data, sizeof(data)};
    iov_iter it;
    iov_iter_kvec(&it, 1, &kv, 1, sizeof(data));
    KT_EXPECT_EQ(generic_perform_write(&f, &it, 4090), (ssize_t)10);
    KT_EXPECT_EQ(iov_iter_count(&it), 0u);
    KT_EXPECT_EQ(m.nrpages, 2ul);
    page *p0 = find_get_page(&m, 0), *p1 = find_get_page(&m, 1);
    KT_EXPECT(p0 && p1);
    if (p0 && p1) {
        KT_EXPECT(!memcmp(static_cast<char *>(page_address(p0)) + 4090, "abcdef", 6));
        KT_EXPECT(!memcmp(page_address(p1), "ghij", 4));
        KT_EXPECT(PageFlag(p0, PG_dirty) && PageFlag(p1, PG_dirty));
        // Nothing writes back through the no-op device: waiting returns at
        // once and clears the error bit of a page tagged for writeback.
        SetPageFlag(p1, PG_error);
        xa_set_mark(&m.i_pages, 1, cache_tag_writeback);
        KT_EXPECT_EQ(filemap_write_and_wait_range(&m, 0, 8191), 0);
        KT_EXPECT(!PageFlag(p1, PG_error));
        xa_clear_mark(&m.i_pages, 1, cache_tag_writeback);
    }
    if (p0)
        put_page(p0);
    if (p1)
        put_page(p1);
    f.f_wb_err = filemap_sample_wb_err(&m);
    mapping_record_error(&m, -EIO);
    KT_EXPECT_EQ(file_write_and_wait_range(&f, 0, 8191), -EIO);
    KT_EXPECT_EQ(file_write_and_wait_range(&f, 0, 8191), 0);
    truncate_inode_pages(&m, 0);
    KT_EXPECT_EQ(m.nrpages, 0ul);
    // No pages: the stored error is still reported, and cleared.
    mapping_record_error(&m, -ENOSPC);
    KT_EXPECT_EQ(filemap_write_and_wait_range(&m, 0, 8191), -ENOSPC);
    KT_EXPECT_EQ(filemap_write_and_wait_range(&m, 0, 8191), 0);
}
