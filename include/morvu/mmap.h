// Regions of an address space: lookup, linking, bounds changes, merging,
// splitting, accounting and the free-range searches. Callers hold
// mmap_lock: for writing whenever the region set changes.
#pragma once
#include <morvu/mm_types.h>

extern int sysctl_max_map_count;
// The layout of a new program's mappings: bottom-up when set, and the bits
// of randomness of its base.
extern int sysctl_legacy_va_layout;
extern int mmap_rnd_bits;
extern unsigned long stack_guard_gap;

// Start of the free space below a region: a stack keeps its guard gap.
inline unsigned long vm_start_gap(const vm_area_struct *vma)
{
    unsigned long start = vma->vm_start;
    if (vma->vm_flags & VM_GROWSDOWN)
        start = start > stack_guard_gap ? start - stack_guard_gap : 0;
    return start;
}
inline unsigned long vm_end_gap(const vm_area_struct *vma) { return vma->vm_end; }

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
// The current thread's region lookup cache, which find_vma consults first.
vm_area_struct *vmacache_find(mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, vm_area_struct *vma);
vm_area_struct *find_vma_with_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev);
[[nodiscard]] int vma_find_links(mm_struct *mm, unsigned long start, unsigned long end, vm_area_struct **pprev,
                                 rb_node ***rb_link, rb_node **rb_parent);
void vma_link_all(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node **rb_link,
                  rb_node *rb_parent);
void vma_rb_link(mm_struct *mm, vm_area_struct *vma, rb_node **rb_link, rb_node *rb_parent);
void vma_rb_erase_gap(vm_area_struct *vma, rb_root *root);
// Recomputes a region's gap and its ancestors' after its own gap changed.
void vma_gap_update(vm_area_struct *vma);
void vma_file_link(vm_area_struct *vma);
void vma_file_unlink(vm_area_struct *vma);
struct address_space;
void vma_file_unlink_locked(vm_area_struct *vma, file *f, address_space *mapping);
// The page cache a file region maps, or null.
address_space *vma_mapping(const vm_area_struct *vma);

[[nodiscard]] int vma_adjust_bounds(vm_area_struct *vma, unsigned long start, unsigned long end,
                                    unsigned long pgoff, vm_area_struct *insert, vm_area_struct *expand);
vm_area_struct *vma_try_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                              unsigned long vm_flags, anon_vma *av, file *f, unsigned long pgoff);
[[nodiscard]] int vma_split_at(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
// Makes [start, end) of vma a region of its own under new_flags: merged
// into a neighbour when they match, else split off. The region, or null
// with *err set.
vm_area_struct *vma_isolate_range(mm_struct *mm, vm_area_struct *prev, vm_area_struct *vma, unsigned long start,
                                  unsigned long end, unsigned long new_flags, int *err);
[[nodiscard]] int vma_split_limited(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
[[nodiscard]] int mm_insert_vma(mm_struct *mm, vm_area_struct *vma);
vm_area_struct *vma_copy_to(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                            bool *need_rmap_locks);
anon_vma *anon_vma_find_mergeable(vm_area_struct *vma);

unsigned long vm_get_page_prot(unsigned long vm_flags);
unsigned long vma_prot_modify(unsigned long oldprot, unsigned long vm_flags);
int vma_needs_write_notify(vm_area_struct *vma, unsigned long vm_page_prot);
void vma_update_page_prot(vm_area_struct *vma);

void mm_account_vm_pages(mm_struct *mm, unsigned long flags, long npages);
bool mm_may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages);

// A free-range search; addresses and limits in bytes.
struct unmapped_area_request {
    unsigned long flags; // bit 0: top-down
    unsigned long length;
    unsigned long low_limit;
    unsigned long high_limit;
    unsigned long align_mask;
    unsigned long align_offset;
};
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;

// Searches of the current task's address space: an address or -ENOMEM.
unsigned long unmapped_area_bottom_up(const unmapped_area_request *info);
unsigned long unmapped_area_top_down(const unmapped_area_request *info);

void mm_teardown_mappings(mm_struct *mm);
// Grows a VM_GROWSDOWN region down to address: 0 or a negative error.
[[nodiscard]] int vma_expand_stack(vm_area_struct *vma, unsigned long address);
vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr);

// Mapping requests of the current address space (mmap_lock held for
// writing): an address or a negative error.
unsigned long mmap_create_region(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                                 unsigned long pgoff);
unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
unsigned long mmap_area_bottom_up(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                  unsigned long flags);
unsigned long mmap_area_top_down(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                 unsigned long flags);
// 0, 1 when the lock was downgraded to reading, or a negative error.
[[nodiscard]] int munmap_range_core(mm_struct *mm, unsigned long start, unsigned long len, bool downgrade);
[[nodiscard]] int munmap_range(mm_struct *mm, unsigned long start, unsigned long len);
[[nodiscard]] int vm_munmap(unsigned long start, unsigned long len);
void mmap_unmap_pages(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long start,
                      unsigned long end);
[[nodiscard]] int vm_brk_flags(unsigned long addr, unsigned long len, unsigned long flags);
[[nodiscard]] int vm_brk(unsigned long addr, unsigned long len);
long sys_munmap(unsigned long addr, unsigned long len);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags);
// The body of mmap and mmap2: the offset is in pages.
unsigned long mmap_from_fd(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                           unsigned long fd, unsigned long pgoff);
unsigned long sys_brk(unsigned long brk);
int shmem_zero_mapping_setup(vm_area_struct *vma);

// The processor's layout of a new program's mapping area.
void ppc_pick_mmap_layout(mm_struct *mm, unsigned long stack_limit);
unsigned long ppc_mmap_rnd();

// Protection change, remap and sync of existing regions.
constexpr unsigned long MM_CP_DIRTY_ACCT = 0x1;
unsigned long change_protection(vm_area_struct *vma, unsigned long start, unsigned long end,
                                unsigned long newprot, unsigned long cp_flags);
[[nodiscard]] int vma_change_protection_flags(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
                                              unsigned long end, unsigned long newflags);
unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks);
unsigned long move_vma_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                                   unsigned long new_addr, unsigned long len, bool need_rmap_locks);
long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot);
unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                         unsigned long new_addr);
long sys_msync(unsigned long start, unsigned long len, int flags);

// Memory locking.
bool can_do_mlock();
struct uid_accounting;
// Charges size (rounded up to pages) of locked shared memory to user: 1
// when RLIMIT_MEMLOCK or CAP_IPC_LOCK allows it, with a reference taken.
int user_shm_lock(size_t size, uid_accounting *user);
void user_shm_unlock(size_t size, uid_accounting *user);
void mlock_vma_page(page *pg);
int munlock_vma_page(page *pg);
void munlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end);
long sys_mlock(unsigned long start, unsigned long len);
long sys_mlock2(unsigned long start, unsigned long len, int flags);
long sys_munlock(unsigned long start, unsigned long len);
long sys_mlockall(int flags);
long sys_munlockall();

// Advice and residency.
[[nodiscard]] int madvise_apply(mm_struct *mm, unsigned long start, unsigned long len, int advice);
[[nodiscard]] int madvise_range(mm_struct *mm, unsigned long start, unsigned long len, int advice);
long sys_madvise(unsigned long start, unsigned long len, int advice);
struct iovec;
// Reclaim advice for ranges of the process behind a process descriptor:
// bytes advised, or an error when none were.
long sys_process_madvise(int pidfd, const iovec *vec, unsigned long vlen, int advice, unsigned int flags);
// Bytes of [addr, addr + pages pages) within its first region, into a
// kernel buffer; the number of pages done or a negative error.
long mincore_residency(mm_struct *mm, unsigned long addr, unsigned long pages, unsigned char *vec);
long sys_mincore(unsigned long start, unsigned long len, unsigned char *vec);
