// The test user page of ktest_mmu.h.
#include "ktest_mmu.h"
#include <morvu/compiler.h>
#include <morvu/string.h>
#include <morvu/sched.h>
#include <morvu/gfp.h>
#include <morvu/vmalloc.h>
#include <asm/current.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

namespace {
// The top ten bits of an address pick the entry here and the next ten pick the one in user_table.
// KTEST_USER_PAGE, 0x10000000, thus uses directory entry 64 and table entry 0.
__aligned(4096) u32 user_dir[1024];
__aligned(4096) u32 user_table[1024];
} // namespace

__aligned(4096) u8 ktest_user_backing[4096];

ktest_user_page::ktest_user_page() : saved_(get_current()->thread.page_dir)
{
    memset(ktest_user_backing, 0, sizeof(ktest_user_backing));
    memset(user_table, 0, sizeof(user_table));
    // Present, user, writable, dirty, executable, accessed.
    user_table[(KTEST_USER_PAGE >> 12) & 1023] = ktest_phys_of(ktest_user_backing) | 0x3f;
    user_dir[KTEST_USER_PAGE >> 22] = (u32)(unsigned long)user_table;
    // The table stores must be complete before the directory is put in place, since a refill may
    // walk it from then on.
    __asm__ __volatile__("sync" ::: "memory");
    get_current()->thread.page_dir = (unsigned long)user_dir;
    ktest_tlb_drop(KTEST_USER_PAGE);
    // The neighbour's entry is zero, but a translation left from the old directory would keep an
    // access there from faulting.
    ktest_tlb_drop(KTEST_USER_PAGE + 4096);
}

ktest_user_page::~ktest_user_page()
{
    // Restored before the drops, or a refill in between could load the test page again.
    get_current()->thread.page_dir = saved_;
    ktest_tlb_drop(KTEST_USER_PAGE);
    ktest_tlb_drop(KTEST_USER_PAGE + 4096);
}

ktest_kernel_slot::ktest_kernel_slot()
    : area_(vm_area_reserve_node(SIZE, SIZE, AREA_GUARDLESS, vmalloc_base(), vmalloc_limit(), GFP_KERNEL,
                                 __builtin_return_address(0))),
      base_(area_ ? reinterpret_cast<unsigned long>(area_->addr) : 0),
      saved_(base_ ? kernel_pg_dir[base_ >> 22] : 0)
{
}

void ktest_kernel_slot::map(u32 *table)
{
    kernel_pg_dir[base_ >> 22] = table ? reinterpret_cast<unsigned long>(table) : saved_;
    __asm__ __volatile__("sync" ::: "memory");
    flush_tlb_kernel_range(base_, base_ + SIZE);
}

ktest_kernel_slot::~ktest_kernel_slot()
{
    // Without an area base_ is 0, and map() would rewrite directory entry 0.
    if (!area_)
        return;
    map(nullptr);
    free_vm_area(area_);
}
