// Page migration and compaction on the running machine: an anonymous page
// shared by two address spaces, a page-cache page, and a whole-zone
// compaction over a fragmented cache.
#include <morvu/ktest.h>
#include "ktest_mm.h"
#include "ktest_assert.h"
#include "ktest_pagecache.h"
#include "ktest_proc.h"
#include <morvu/compaction.h>
#include <morvu/migrate.h>
#include <morvu/mman.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/shmem_fs.h>
#include <morvu/file_table.h>
#include <morvu/writeback.h>
#include <morvu/slab.h>
#include <morvu/buffer_head.h>
#include <morvu/fs.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/swapops.h>
#include "../../mm/memory_internal.h"
#include "../../mm/page_alloc_services.h"

namespace {

constexpr unsigned long BASE = 0x20000000;

struct target_source {
    unsigned int calls;
};

page *new_target(page *, unsigned long priv)
{
    reinterpret_cast<target_source *>(priv)->calls++;
    return alloc_page(GFP_HIGHUSER_MOVABLE);
}

page *page_of(mm_struct *mm, unsigned long addr) { return pfn_to_page(pte_pfn(entry_of(mm, addr))); }

// Takes the page off its LRU list onto l, as compaction's isolation does.
void isolate_onto(ktest_ctx *kt, page *pg, list_head *l)
{
    lru_drain_local();
    KT_EXPECT_EQ(isolate_lru_page(pg), 0);
    mod_node_page_state(&contig_page_data, PageFlag(pg, PG_swapbacked) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, 1);
    list_add(&pg->lru, l);
}

unsigned long event(vm_event_item i) { return vm_event_states[i]; }

// Takes the free buddy blocks of at least min_order pages whose first
// page lies in [from, to), lowest first, split to single pages onto out
// until want pages are taken; a block's pages past want go back free.
unsigned long take_free_pages(zone *z, unsigned long from, unsigned long to, unsigned int min_order,
                              unsigned long want, list_head *out)
{
    unsigned long taken = 0;
    for (unsigned long pfn = from; pfn < to && taken < want;) {
        page *p = pfn_to_page(pfn);
        unsigned long flags, got = 0, step = 1;
        spin_lock_irqsave(&z->lock, flags);
        if (PageBuddy(p)) {
            const unsigned int o = buddy_order(p);
            step = 1ul << o;
            if (o >= min_order)
                got = buddy_isolate_free_page(p, o);
        }
        spin_unlock_irqrestore(&z->lock, flags);
        for (unsigned long i = 0; i < got; i++) {
            page_prep_after_alloc(p + i);
            if (taken < want) {
                list_add_tail(&p[i].lru, out);
                taken++;
            } else {
                __free_page(p + i);
            }
        }
        pfn += step;
    }
    return taken;
}

void free_list_pages(list_head *l)
{
    while (!list_empty(l)) {
        page *pg = list_first_entry(l, page, lru);
        list_del(&pg->lru);
        __free_page(pg);
    }
}

} // namespace

KTEST(migrate, moves_contents_and_every_mapping)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    KT_ASSERT(mm != nullptr);
    KT_ASSERT_EQ((long)vm_mmap(nullptr, BASE, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
                 (long)BASE);
    KT_ASSERT_EQ(fault_at(mm, BASE, true), 0u);
    for (unsigned i = 0; i < 4096; i++)
        data_of(mm, BASE)[i] = (unsigned char)(i * 7 + 3);
    mm_struct *child = fork_of(mm);
    KT_ASSERT(child != nullptr);
    page *old = page_of(mm, BASE);
    KT_ASSERT(page_of(child, BASE) == old);
    mm_struct *const both[] = {mm, child};
    const long isolated = global_node_page_state(NR_ISOLATED_ANON);

    // Moved: both spaces name the new page, read-only as copy-on-write
    // entries were, with the accessed bit clear; the data came along.
    LIST_HEAD(l);
    target_source src = {};
    const unsigned long ok = event(PGMIGRATE_SUCCESS), failed = event(PGMIGRATE_FAIL);
    isolate_onto(kt, old, &l);
    KT_EXPECT_EQ(migrate_page_list(&l, new_target, nullptr, reinterpret_cast<unsigned long>(&src), MIGRATE_SYNC,
                                   MR_COMPACTION),
                 0);
    KT_EXPECT(list_empty(&l));
    KT_EXPECT_EQ(src.calls, 1u);
    page *moved = page_of(mm, BASE);
    KT_EXPECT(moved != old);
    for (mm_struct *s : both) {
        const pte_t e = entry_of(s, BASE);
        KT_EXPECT(pte_present(e));
        KT_EXPECT(page_of(s, BASE) == moved);
        KT_EXPECT_EQ(e & (_PAGE_ACCESSED | _PAGE_RW), 0u);
        for (unsigned i = 0; i < 4096; i += 97)
            KT_EXPECT_EQ(data_of(s, BASE)[i], (unsigned char)(i * 7 + 3));
    }
    KT_EXPECT_EQ(atomic_read(&moved->_mapcount), 1); // two mappings
    KT_EXPECT(page_is_anon(moved));
    KT_EXPECT_EQ(event(PGMIGRATE_SUCCESS), ok + 1);
    KT_EXPECT_EQ(global_node_page_state(NR_ISOLATED_ANON), isolated);
    lru_drain_local();
    KT_EXPECT(PageLRU(moved));

    // Locked: an asynchronous migration never waits, and every pass
    // retries (a target asked for each time); the page stays listed.
    lock_page(moved);
    isolate_onto(kt, moved, &l);
    src.calls = 0;
    KT_EXPECT_EQ(migrate_page_list(&l, new_target, nullptr, reinterpret_cast<unsigned long>(&src), MIGRATE_ASYNC,
                                   MR_COMPACTION),
                 1);
    KT_EXPECT_EQ(src.calls, 10u);
    KT_EXPECT(!list_empty(&l) && l.next == &moved->lru);
    for (mm_struct *s : both)
        KT_EXPECT(page_of(s, BASE) == moved && pte_present(entry_of(s, BASE)));
    KT_EXPECT_EQ(event(PGMIGRATE_FAIL), failed + 1);
    unlock_page(moved);
    movable_pages_put_back(&l);
    KT_EXPECT(list_empty(&l));
    KT_EXPECT_EQ(global_node_page_state(NR_ISOLATED_ANON), isolated);

    // Pinned: the reference beyond the mappings refuses the move; the
    // migration entries go back to the old page in both spaces.
    get_page(moved);
    isolate_onto(kt, moved, &l);
    src.calls = 0;
    KT_EXPECT_EQ(migrate_page_list(&l, new_target, nullptr, reinterpret_cast<unsigned long>(&src), MIGRATE_SYNC,
                                   MR_COMPACTION),
                 1);
    KT_EXPECT_EQ(src.calls, 10u);
    for (mm_struct *s : both) {
        KT_EXPECT(pte_present(entry_of(s, BASE)));
        KT_EXPECT(page_of(s, BASE) == moved);
        KT_EXPECT_EQ(data_of(s, BASE)[97], (unsigned char)(97 * 7 + 3));
    }
    KT_EXPECT_EQ(atomic_read(&moved->_mapcount), 1);
    KT_EXPECT(!PageLocked(moved));
    // Unpinned, the same page moves.
    put_page(moved);
    src.calls = 0;
    KT_EXPECT_EQ(migrate_page_list(&l, new_target, nullptr, reinterpret_cast<unsigned long>(&src), MIGRATE_SYNC,
                                   MR_COMPACTION),
                 0);
    page *again = page_of(mm, BASE);
    KT_EXPECT(again != moved && page_of(child, BASE) == again);

    // A write in the child copies the moved page and leaves the parent's.
    KT_EXPECT_EQ(fault_at(child, BASE, true) & VM_FAULT_ERROR, 0u);
    KT_EXPECT(page_of(child, BASE) != again);
    data_of(child, BASE)[0] = 0xee;
    KT_EXPECT_EQ(data_of(mm, BASE)[0], (unsigned char)3);
    KT_EXPECT_EQ(data_of(child, BASE)[1], (unsigned char)10);
    mmput(child);
}

KTEST(migrate, cache_page_moves_its_slot_and_a_dirty_one_needs_a_migratepage)
{
    address_space m;
    ktest::mapping_setup(&m);
    page *pg = ktest::cached_page(kt, &m, 5);
    KT_ASSERT(pg != nullptr);
    memset(page_address(pg), 0x5a, PAGE_SIZE);
    SetPageFlag(pg, PG_uptodate);
    unlock_page(pg);
    put_page(pg);

    LIST_HEAD(l);
    target_source src = {};
    isolate_onto(kt, pg, &l);
    KT_EXPECT_EQ(migrate_page_list(&l, new_target, nullptr, reinterpret_cast<unsigned long>(&src), MIGRATE_SYNC,
                                   MR_COMPACTION),
                 0);
    page *now = static_cast<page *>(page_cache_entry_get(&m, 5));
    KT_ASSERT(now != nullptr);
    KT_EXPECT(now != pg);
    KT_EXPECT(now->mapping == &m && now->index == 5);
    KT_EXPECT(PageFlag(now, PG_uptodate));
    KT_EXPECT_EQ(static_cast<unsigned char *>(page_address(now))[4095], 0x5a);
    KT_EXPECT_EQ(m.nrpages, 1ul);
    lru_drain_local();
    KT_EXPECT_EQ(page_ref_count(now), 2); // the cache's and the lookup's

    // The bare mapping has no migratepage: a dirty page would have to be
    // written first, which an asynchronous move refuses for good.
    SetPageFlag(now, PG_dirty);
    isolate_onto(kt, now, &l);
    src.calls = 0;
    KT_EXPECT_EQ(migrate_page_list(&l, new_target, nullptr, reinterpret_cast<unsigned long>(&src), MIGRATE_ASYNC,
                                   MR_COMPACTION),
                 1);
    KT_EXPECT_EQ(src.calls, 1u);
    KT_EXPECT(list_empty(&l)); // put back on its list
    KT_EXPECT(page_cache_entry_get(&m, 5) == now);
    put_page(now); // the second lookup's
    lock_page(now);
    ClearPageFlag(now, PG_dirty);
    ktest::uncache(now);
}

KTEST(migrate, buffers_follow_the_page_and_a_held_one_refuses_the_norefs_move)
{
    address_space m;
    ktest::mapping_setup(&m);
    inode host{};
    host.i_blkbits = 10; // four buffers
    page *pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(pg != nullptr);
    KT_ASSERT(trylock_page(pg));
    KT_ASSERT_EQ(add_to_page_cache_locked(pg, &m, 0, GFP_KERNEL), 0);
    buffer_head *head = page_buffers_ensure(pg, &host, 0);
    memset(page_address(pg), 0x3c, PAGE_SIZE);
    page *target = alloc_page(GFP_KERNEL);
    KT_ASSERT(target != nullptr);
    KT_ASSERT(trylock_page(target));
    // The allocation's reference stands for the isolation's.
    get_bh(head->b_this_page);
    KT_EXPECT_EQ(buffer_migrate_page_norefs(&m, target, pg, MIGRATE_SYNC), -EAGAIN);
    KT_EXPECT(xa_load(&m.i_pages, 0) == pg);
    put_bh(head->b_this_page);
    KT_EXPECT_EQ(buffer_migrate_page_norefs(&m, target, pg, MIGRATE_SYNC), 0);
    KT_EXPECT(xa_load(&m.i_pages, 0) == target);
    KT_EXPECT(page_has_buffers(target) && !page_has_buffers(pg));
    KT_EXPECT(page_buffers(target) == head);
    unsigned buffers = 0;
    buffer_head *bh = head;
    do {
        KT_EXPECT(bh->b_page == target);
        KT_EXPECT_EQ(bh->b_data, static_cast<char *>(page_address(target)) + buffers * 1024);
        KT_EXPECT_EQ(*bh->b_data, (char)0x3c);
        buffers++;
        bh = bh->b_this_page;
    } while (bh != head);
    KT_EXPECT_EQ(buffers, 4u);
    KT_EXPECT_EQ(page_ref_count(pg), 1); // only the allocation's is left
    pg->mapping = nullptr; // as the mover does after a success
    unlock_page(pg);
    put_page(pg);
    KT_EXPECT_EQ(try_to_free_buffers(target), 1);
    ktest::uncache(target);
}

KTEST(migrate, compaction_migrates_movable_pages_between_scanners)
{
    // Fill cache pages below the zone's last block, where the migration
    // scanner reaches them (it stops below the block the free scanner
    // starts in), then free every other one. They are whole free runs of
    // at least 8 pages, so that their moves rebuild blocks of that size.
    // At most a quarter of the free pages, and half of those above the
    // high watermark: below it reclaim would take clean cache pages back
    // (or hold them isolated while the scanner passes) meanwhile. A machine
    // whose blocks below the last are all kernel has no room for them.
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    lru_drain_local();
    pcp_drain_local(z);
    const unsigned long free_now = (unsigned long)global_zone_page_state(NR_FREE_PAGES);
    const unsigned long high = high_wmark_pages(z);
    unsigned long nr = free_now / 4 < 2048 ? free_now / 4 : 2048;
    if (nr > (free_now > high ? (free_now - high) / 2 : 0))
        nr = free_now > high ? (free_now - high) / 2 : 0;
    KT_ASSERT(nr >= 32);
    const unsigned long last = (zone_end_pfn(z) - 1) & ~(pageblock_nr_pages - 1);
    KT_ASSERT(last > z->zone_start_pfn);
    // The free scanner passes over a wholly free block: in a large memory
    // every block above the cache pages can be one, so a page held at the
    // last block's start makes that block a target.
    LIST_HEAD(held);
    page *first = pfn_to_page(last);
    if (PageBuddy(first) && buddy_order(first) >= pageblock_order)
        KT_ASSERT_EQ(take_free_pages(z, last, last + 1, 0, 1, &held), 1ul);
    LIST_HEAD(fill);
    const unsigned long taken = take_free_pages(z, z->zone_start_pfn, last, 3, nr, &fill);
    if (taken <= nr / 2) {
        free_list_pages(&fill);
        free_list_pages(&held);
    }
    KT_ASSERT(taken > nr / 2);
    address_space m;
    ktest::mapping_setup(&m);
    unsigned long got = 0;
    while (!list_empty(&fill)) {
        page *pg = list_first_entry(&fill, page, lru);
        list_del(&pg->lru);
        if (add_to_page_cache_lru(pg, &m, got, GFP_KERNEL)) {
            put_page(pg);
            continue;
        }
        static_cast<unsigned long *>(page_address(pg))[100] = got;
        SetPageFlag(pg, PG_uptodate);
        unlock_page(pg);
        put_page(pg);
        got++;
    }
    if (got != taken) {
        truncate_inode_pages(&m, 0);
        free_list_pages(&held);
    }
    KT_ASSERT_EQ(got, taken);
    for (unsigned long i = 0; i < got; i += 2) {
        page *pg = static_cast<page *>(page_cache_entry_get(&m, i));
        lock_page(pg);
        ktest::uncache(pg);
    }
    lru_drain_local();
    unsigned long *before = static_cast<unsigned long *>(kmalloc(sizeof(unsigned long) * (nr / 2), GFP_KERNEL));
    KT_ASSERT(before != nullptr);
    for (unsigned long i = 1; i < got; i += 2) {
        page *pg = static_cast<page *>(page_cache_entry_get(&m, i));
        before[i / 2] = page_to_pfn(pg);
        put_page(pg);
    }
    pcp_drain_local(z);
    unsigned long big_before = 0;
    for (unsigned o = 3; o < MAX_ORDER; o++)
        big_before += z->free_area[o].nr_free << (o - 3);

    const unsigned long ok = event(PGMIGRATE_SUCCESS), isolated = event(COMPACTISOLATED);
    compact_request cr = {};
    cr.zone = z;
    cr.order = -1;
    cr.gfp = GFP_KERNEL;
    cr.migrate_mode = MIGRATE_SYNC;
    cr.skip_hints_ignored = true;
    cr.scan_whole_zone = true;
    // As the last direct attempt does: in a small memory the blocks above
    // the cache pages can all have become unmovable or reclaimable ones
    // during start-up, which the free scanner otherwise passes over.
    cr.block_check_ignored = true;
    KT_EXPECT_EQ(compact_zone_run(&cr), (int)COMPACT_COMPLETE);
    KT_EXPECT(cr.migrate_scanned > 0);
    KT_EXPECT(cr.free_scanned > 0);
    KT_EXPECT(event(PGMIGRATE_SUCCESS) > ok);
    KT_EXPECT(event(COMPACTISOLATED) > isolated);
    // The scanners met: the cached positions start over at the zone's ends.
    KT_EXPECT_EQ(z->compact_cached_migrate_pfn[0], z->zone_start_pfn);

    unsigned long moved = 0, intact = 0;
    for (unsigned long i = 1; i < got; i += 2) {
        page *pg = static_cast<page *>(page_cache_entry_get(&m, i));
        KT_EXPECT(pg != nullptr);
        if (!pg)
            continue;
        moved += page_to_pfn(pg) != before[i / 2];
        intact += static_cast<unsigned long *>(page_address(pg))[100] == i;
        put_page(pg);
    }
    KT_EXPECT(moved > 0);
    KT_EXPECT_EQ(intact, got / 2);
    pcp_drain_local(z);
    unsigned long big_after = 0;
    for (unsigned o = 3; o < MAX_ORDER; o++)
        big_after += z->free_area[o].nr_free << (o - 3);
    KT_EXPECT(big_after > big_before);
    truncate_inode_pages(&m, 0);
    kfree(before);
    free_list_pages(&held);
}

KTEST(migrate, compact_memory_compacts_on_any_write_and_refuses_reads)
{
    file f;
    KT_ASSERT_EQ(ktest::proc_test_open("sys/vm/compact_memory", &f), 0);
    inode *in = file_inode(&f);
    KT_EXPECT_EQ(in->i_mode, S_IFREG | 0200);
    KT_EXPECT_EQ(in->i_op->permission(in, 4), -EACCES);
    const unsigned long scanned = event(COMPACTMIGRATE_SCANNED);
    // The value is not parsed.
    KT_EXPECT_EQ(ktest::proc_test_write_file(&f, "not a number"), 12l);
    KT_EXPECT(event(COMPACTMIGRATE_SCANNED) > scanned);
    ktest::proc_test_close(&f);
}

KTEST(migrate, dirty_tmpfs_page_moves_without_waiting)
{
    file *f = shmem_file_setup("migrate", 4096, VM_NORESERVE);
    KT_ASSERT(!IS_ERR(f));
    address_space *mapping = f->f_pagecache;
    page *pg = shmem_read_mapping_page_gfp(mapping, 0, GFP_KERNEL);
    KT_ASSERT(!IS_ERR(pg));
    memset(page_address(pg), 0x77, PAGE_SIZE);
    (void)set_page_dirty(pg);
    put_page(pg);
    LIST_HEAD(l);
    target_source src = {};
    isolate_onto(kt, pg, &l);
    // Shared memory has its migratepage: a dirty page needs no write-out.
    KT_EXPECT_EQ(migrate_page_list(&l, new_target, nullptr, reinterpret_cast<unsigned long>(&src), MIGRATE_ASYNC,
                                   MR_COMPACTION),
                 0);
    page *now = static_cast<page *>(page_cache_entry_get(mapping, 0));
    KT_ASSERT(now != nullptr);
    KT_EXPECT(now != pg);
    KT_EXPECT(PageFlag(now, PG_dirty) && PageFlag(now, PG_swapbacked));
    KT_EXPECT_EQ(static_cast<unsigned char *>(page_address(now))[4000], 0x77);
    put_page(now);
    fput(f);
}
