// The completion ring of an asynchronous I/O context on the running
// machine: compaction moves every ring page of a live context, the
// context's array and the process's mapping then name the new pages, the
// next completion lands in the new page, and a ring being read is left
// where it is.
#include <morvu/ktest.h>
#include "ktest_assert.h"
#include "ktest_mm.h"
#include <morvu/aio.h>
#include <morvu/eventfd.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/migrate.h>
#include <morvu/mman.h>
#include <morvu/mmap.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/timer.h>
#include "../../fs/aio_internal.h"

namespace {

constexpr unsigned long U = 0x20000000;

page *new_target(page *, unsigned long) { return alloc_page(GFP_HIGHUSER_MOVABLE); }

page *page_at(mm_struct *mm, unsigned long addr)
{
    const pte_t e = entry_of(mm, addr);
    return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
}

} // namespace

KTEST(aio, compaction_moves_every_ring_page_and_the_next_completion_lands_in_the_new_one)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    KT_ASSERT(mm != nullptr);
    KT_ASSERT_EQ((long)vm_mmap(nullptr, U, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
                 (long)U);
    KT_ASSERT_EQ(fault_at(mm, U, true), 0u);
    KT_ASSERT_EQ(fault_at(mm, U + 0x1000, true), 0u);
    // Away and back once: the switch loads the space's tables, which the
    // calls' copies to and from user memory walk.
    schedule_timeout_uninterruptible(1);

    // 300 events: a ring of several pages.
    KT_ASSERT_EQ(io_setup_syscall(300, reinterpret_cast<unsigned long __user *>(U)), 0l);
    const unsigned long ring = *reinterpret_cast<u32 *>(data_of(mm, U));
    vm_area_struct *vma = find_vma(mm, ring);
    KT_ASSERT(vma && vma->vm_file && vma->vm_start == ring);
    address_space *mapping = vma->vm_file->f_pagecache;
    kioctx *ctx = static_cast<kioctx *>(mapping->private_data);
    KT_ASSERT(ctx != nullptr);
    KT_ASSERT(ctx->nr_pages >= 2);
    for (long i = 0; i < ctx->nr_pages; i++) {
        KT_EXPECT_EQ(fault_at(mm, ring + (unsigned long)i * PAGE_SIZE, false) & VM_FAULT_ERROR, 0u);
        KT_EXPECT(page_at(mm, ring + (unsigned long)i * PAGE_SIZE) == ctx->ring_pages[i]);
    }
    const aio_ring_header before = *static_cast<aio_ring_header *>(page_address(ctx->ring_pages[0]));
    KT_EXPECT_EQ(before.nr, ctx->nr_events);

    // Each page moves: the array and the mapping name the new page, which
    // has the old one's contents.
    lru_drain_local();
    for (long i = 0; i < ctx->nr_pages; i++) {
        page *old = ctx->ring_pages[i];
        KT_EXPECT(page_at(mm, ring + (unsigned long)i * PAGE_SIZE) == old);
        LIST_HEAD(l);
        KT_ASSERT_EQ(isolate_lru_page(old), 0);
        mod_node_page_state(&contig_page_data, NR_ISOLATED_FILE, 1);
        list_add(&old->lru, &l);
        KT_EXPECT_EQ(migrate_page_list(&l, new_target, nullptr, 0, MIGRATE_SYNC, MR_COMPACTION), 0);
        KT_EXPECT(list_empty(&l));
        page *now = ctx->ring_pages[i];
        KT_EXPECT(now != old);
        KT_EXPECT(page_at(mm, ring + (unsigned long)i * PAGE_SIZE) == now);
        KT_EXPECT(page_cache_entry_get(mapping, (unsigned long)i) == now);
        put_page(now); // the lookup's reference
    }
    KT_EXPECT(!memcmp(page_address(ctx->ring_pages[0]), &before, sizeof(before)));

    // A ring being read (ring_lock held) is not moved now.
    {
        page *old = ctx->ring_pages[1];
        page *np = alloc_page(GFP_HIGHUSER_MOVABLE);
        KT_ASSERT(np != nullptr);
        mutex_lock(&ctx->ring_lock);
        lock_page(old);
        lock_page(np);
        KT_EXPECT_EQ(mapping->a_ops->migratepage(mapping, np, old, MIGRATE_SYNC), -EAGAIN);
        KT_EXPECT_EQ(mapping->a_ops->migratepage(mapping, np, old, MIGRATE_SYNC_NO_COPY), -EINVAL);
        unlock_page(np);
        unlock_page(old);
        mutex_unlock(&ctx->ring_lock);
        KT_EXPECT(ctx->ring_pages[1] == old);
        put_page(np);
    }

    // A poll of a readable event counter completes at once: its event is
    // in the new first page, as the process reads it through its mapping.
    const long efd = eventfd2_syscall(1, 0);
    KT_ASSERT(efd >= 0);
    iocb_record *cb = reinterpret_cast<iocb_record *>(data_of(mm, U + 0x1100));
    memset(cb, 0, sizeof(*cb));
    cb->aio_data = 0x5eed;
    cb->aio_lio_opcode = IOCB_CMD_POLL;
    cb->aio_fildes = (u32)efd;
    cb->aio_buf = POLLIN;
    *reinterpret_cast<u32 *>(data_of(mm, U + 0x1000)) = (u32)(U + 0x1100);
    KT_EXPECT_EQ(io_submit_syscall(ring, 1, reinterpret_cast<u32 __user *>(U + 0x1000)), 1l);
    const auto *hdr = static_cast<aio_ring_header *>(page_address(ctx->ring_pages[0]));
    KT_EXPECT_EQ(hdr->tail, before.tail + 1);
    const io_event_record *ev = reinterpret_cast<const io_event_record *>(hdr + 1) + before.tail;
    KT_EXPECT_EQ(ev->data, 0x5eedull);
    KT_EXPECT(ev->res & POLLIN);
    const auto *seen = reinterpret_cast<const io_event_record *>(data_of(mm, ring + sizeof(aio_ring_header))) +
                       before.tail;
    KT_EXPECT_EQ(seen->data, 0x5eedull);

    KT_EXPECT_EQ(io_destroy_syscall(ring), 0l);
    KT_EXPECT_EQ(close_fd((unsigned)efd), 0);
}
