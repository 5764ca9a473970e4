// Pinning user pages of a fresh address space made current for the case.
#include <morvu/ktest.h>
#include "ktest_mm.h"
#include <morvu/mm_gup.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm_util.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/swap.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/task_mm.h>

namespace {

// MAP_FIXED puts each region exactly at the address asked for, so the cases can pass literal
// addresses to the pinning calls. Private anonymous pages start out absent, which lets
// MM_ANONPAGES show how many pages a call faulted in.
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;

} // namespace

KTEST(gup, pin_adds_the_bias_and_unpin_takes_it_back)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(vm_mmap(nullptr, 0x20000000, 0x4000, PROT_READ | PROT_WRITE, ANON, 0), 0x20000000ul);
    page *pages[4] = {};
    // The slow path faults the pages in for writing.
    KT_EXPECT_EQ(pin_user_pages_fast(0x20000000, 4, FOLL_WRITE, pages), 4);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 4);
    KT_EXPECT_EQ(atomic_read(&mm->has_pinned), 1);
    lru_drain_local(); // the LRU batch held a reference of its own
    // One reference belongs to the mapping and 1024 is the bias of a single pin.
    for (page *p : pages)
        KT_EXPECT_EQ(page_ref_count(p), 1 + 1024);
    unpin_user_pages(pages, 4);
    for (page *p : pages)
        KT_EXPECT_EQ(page_ref_count(p), 1);
    // Present now: the lockless walk takes them, with a plain reference.
    KT_EXPECT_EQ(get_user_pages_fast_only(0x20000000, 4, FOLL_WRITE, pages), 4);
    // The mapping's reference plus the one just taken make 2. These were got, not pinned, so they
    // go back through put_page; unpinning would subtract the whole bias.
    for (page *p : pages) {
        KT_EXPECT_EQ(page_ref_count(p), 2);
        put_page(p);
    }
}

KTEST(gup, ranges_and_rights)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(vm_mmap(nullptr, 0x20000000, 0x2000, PROT_READ, ANON, 0), 0x20000000ul);
    // This region ends at 0xc0000000, so a two-page request from 0xbffff000 has a valid first page
    // and a second one outside user space.
    KT_EXPECT_EQ(vm_mmap(nullptr, 0xbfffe000, 0x2000, PROT_READ | PROT_WRITE, ANON, 0), 0xbfffe000ul);
    page *pages[2] = {};
    KT_EXPECT_EQ(get_user_pages_fast(0x20000000, 0, 0, pages), 0);
    // 0xfffff000 plus two pages of 0x1000 passes the top of the 32-bit range and comes out at
    // 0x1000.
    KT_EXPECT_EQ(get_user_pages_fast(0xfffff000, 2, 0, pages), 0); // wraps
    KT_EXPECT_EQ(get_user_pages_fast(0xbffff000, 2, 0, pages), -EFAULT); // reaches the kernel
    // The same range gives 0 here instead of an error, as this form does not fall back to
    // faulting.
    KT_EXPECT_EQ(get_user_pages_fast_only(0xbffff000, 2, 0, pages), 0);
    KT_EXPECT_EQ(get_user_pages_fast(0x30000000, 1, 0, pages), -EFAULT); // no region
    // A write to a read-only private region needs FOLL_FORCE, which copies.
    down_read(&mm->mmap_lock);
    KT_EXPECT_EQ(get_user_pages(0x20000000, 1, FOLL_WRITE, pages, nullptr), -EFAULT);
    KT_EXPECT_EQ(get_user_pages(0x20000000, 1, FOLL_WRITE | FOLL_FORCE, pages, nullptr), 1);
    up_read(&mm->mmap_lock);
    // The one anonymous page is the private copy made by the forced write.
    KT_EXPECT(get_mm_counter(mm, MM_ANONPAGES) == 1);
    put_page(pages[0]);
}

KTEST(gup, pending_kill_returns_what_was_taken)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(vm_mmap(nullptr, 0x20000000, 0x4000, PROT_READ | PROT_WRITE, ANON, 0), 0x20000000ul);
    page *pages[4] = {};
    task_struct *t = get_current();
    const u64 saved_pending = t->pending.signal;
    const bool was_pending = task_flag_test(t, TIF_SIGPENDING_MASK);
    // The kill is faked by setting the pending bit and the task flag by hand; both are put back
    // before the results are checked.
    t->pending.signal |= sigmask64(SIGKILL);
    task_flag_set(t, TIF_SIGPENDING_MASK);
    down_read(&mm->mmap_lock);
    long none = get_user_pages(0x20000000, 4, FOLL_WRITE, pages, nullptr);
    up_read(&mm->mmap_lock);
    t->pending.signal = saved_pending;
    // A flag that was set beforehand stays set, so an earlier signal is still noticed.
    if (!was_pending)
        task_flag_clear(t, TIF_SIGPENDING_MASK);
    KT_EXPECT_EQ(none, (long)-EINTR);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
}

KTEST(gup, the_locked_and_unlocked_forms_and_the_core_dump_page)
{
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    KT_EXPECT_EQ(vm_mmap(nullptr, 0x20000000, 0x4000, PROT_READ | PROT_WRITE, ANON, 0), 0x20000000ul);
    page *pages[2] = {};
    KT_EXPECT_EQ(pin_user_pages_unlocked(0x20000000, 2, pages, FOLL_WRITE), 2);
    lru_drain_local();
    KT_EXPECT_EQ(page_ref_count(pages[0]), 1 + 1024);
    // Written through the kernel's address for the page, this is user address 0x20001005, which
    // the dump check reads back.
    static_cast<u8 *>(page_address(pages[1]))[5] = 0xa5;
    unpin_user_pages(pages, 2);

    // The callee may drop mmap_lock and clear this, so the lock is released here only while it is
    // still 1.
    int locked = 1;
    down_read(&mm->mmap_lock);
    KT_EXPECT_EQ(get_user_pages_locked(0x20000000, 2, 0, pages, &locked), 2);
    if (locked)
        up_read(&mm->mmap_lock);
    KT_EXPECT_EQ(page_ref_count(pages[0]), 2);
    put_page(pages[0]);
    put_page(pages[1]);
    locked = 1;
    down_read(&mm->mmap_lock);
    // Touches the third page only; the fourth, at 0x20003000, must stay unfaulted for the dump
    // check at the end.
    KT_EXPECT_EQ(pin_user_pages_locked(0x20002000, 1, FOLL_WRITE, pages, &locked), 1);
    if (locked)
        up_read(&mm->mmap_lock);
    unpin_user_page(pages[0]);

    // A dump reads what is there and skips what never was.
    page *pg = page_for_core_dump(0x20001000);
    KT_EXPECT(pg != nullptr);
    if (pg) {
        KT_EXPECT_EQ(static_cast<u8 *>(page_address(pg))[5], 0xa5);
        put_page(pg);
    }
    KT_EXPECT(page_for_core_dump(0x20003000) == nullptr);
    KT_EXPECT(page_for_core_dump(0x30000000) == nullptr);
}
