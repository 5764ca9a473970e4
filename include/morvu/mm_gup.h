// Pinning user pages and reaching another task's memory. FOLL_WRITE and
// FOLL_FORCE come with the I/O-iterator and process headers.
#pragma once
#include <morvu/mm_types.h>
#include <morvu/uio.h>
#include <morvu/task_mm.h>

constexpr unsigned int FOLL_TOUCH = 0x2;
constexpr unsigned int FOLL_GET = 0x4;
constexpr unsigned int FOLL_DUMP = 0x8;
constexpr unsigned int FOLL_NOWAIT = 0x20;
constexpr unsigned int FOLL_POPULATE = 0x40;
constexpr unsigned int FOLL_HWPOISON = 0x100;
constexpr unsigned int FOLL_NUMA = 0x200;
constexpr unsigned int FOLL_MIGRATION = 0x400;
constexpr unsigned int FOLL_TRIED = 0x800;
constexpr unsigned int FOLL_MLOCK = 0x1000;
constexpr unsigned int FOLL_REMOTE = 0x2000;
constexpr unsigned int FOLL_COW = 0x4000;
constexpr unsigned int FOLL_ANON = 0x8000;
constexpr unsigned int FOLL_LONGTERM = 0x10000;
constexpr unsigned int FOLL_PIN = 0x40000;
constexpr unsigned int FOLL_FAST_ONLY = 0x80000;
static_assert(FOLL_WRITE == 0x1 && FOLL_FORCE == 0x10);

// Each returns the pages handled, or an error when none was.
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                    vm_area_struct **vmas);
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                    vm_area_struct **vmas);
long get_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           page **pages, vm_area_struct **vmas, int *locked);
long pin_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           page **pages, vm_area_struct **vmas, int *locked);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags);
long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags);
// The caller holds mmap_lock for reading; *locked is 0 on return when a
// fault dropped it.
long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                           int *locked);
long pin_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                           int *locked);
int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
int pin_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
void unpin_user_page(page *pg);
// One referenced page of the current task for a core dump, or null.
page *page_for_core_dump(unsigned long addr);
void unpin_user_pages(page **pages, unsigned long npages);
void unpin_user_pages_dirty_lock(page **pages, unsigned long npages, bool make_dirty);
page *follow_page(vm_area_struct *vma, unsigned long address, unsigned int foll_flags);
[[nodiscard]] int fixup_user_fault(mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked);
long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *locked);
// Moves bytes to or from another address space a page at a time; the bytes moved.
int remote_vm_transfer(task_struct *task, mm_struct *mm, unsigned long addr, void *buf, int len,
                       unsigned int gup_flags);
int remote_vm_rw(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
extern "C" void flush_icache_range(unsigned long start, unsigned long stop);
