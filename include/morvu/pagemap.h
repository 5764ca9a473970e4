// The page cache of a file: its mapping record and the mapping flag bits.
#pragma once
#include <morvu/address_space.h>

// The file mapping of a page cache page; null for anonymous pages.
inline address_space *page_file_mapping_of(void *mapping_word)
{
    const unsigned long w = reinterpret_cast<unsigned long>(mapping_word);
    return (w & 0x3ul) ? nullptr : static_cast<address_space *>(mapping_word);
}

#include <morvu/errseq.h>
#include <morvu/mm.h>

// page_evictable in line, for reclaim's per-page passes.
inline bool page_evictable_inline(page *p)
{
    return !mapping_unevictable(page_file_mapping_of(p->mapping)) && !PageFlag(p, PG_mlocked);
}
#include <morvu/wait.h>

struct page;
struct file;
struct mm_struct;
struct pagevec;
struct backing_dev_info;

// Page-tree marks.
#define cache_tag_dirty XA_MARK_0
#define cache_tag_writeback XA_MARK_1
#define cache_tag_towrite XA_MARK_2

// pagecache_get_page flags.
#define cache_get_accessed 0x01u
#define cache_get_lock 0x02u
#define cache_get_create 0x04u
#define cache_get_write 0x08u
#define cache_get_nofs 0x10u
#define cache_get_nowait 0x20u
#define cache_get_for_mmap 0x40u

// Wait-entry flags of a page waiter, over the queue's own.
#define page_wait_exclusive WQ_FLAG_EXCLUSIVE
#define page_wait_woken WQ_FLAG_WOKEN
#define page_wait_bookmark WQ_FLAG_BOOKMARK
#define page_wait_handoff 0x08u
#define page_wait_done 0x10u

// What page_lock_async_wait returns while the entry stays queued.
#define page_wait_queued (-529)

#define PAGE_WAIT_TABLE_BITS 8
#define PAGE_WAIT_TABLE_SIZE (1u << PAGE_WAIT_TABLE_BITS)

struct page_wait_entry {
    page *pg;
    int bit_nr;
    wait_entry wait;
};

struct page_wake_key {
    page *pg;
    int bit_nr;
    int page_match;
};

extern wait_queue page_wait_table[PAGE_WAIT_TABLE_SIZE];
extern int sysctl_page_lock_unfairness;

// The queue a page's waiters share: the top bits of the 32-bit golden-ratio
// product of the descriptor address, the same on every host width.
inline unsigned int page_wait_hash(const page *p)
{
    const u32 key = (u32)reinterpret_cast<unsigned long>(p);
    return (u32)(key * 0x61C88647u) >> (32 - PAGE_WAIT_TABLE_BITS);
}
inline wait_queue *page_waitqueue(const page *p) { return &page_wait_table[page_wait_hash(p)]; }

void page_wait_table_setup();

// Lookups: returned pages hold a reference the caller drops.
void *page_cache_entry_get(address_space *mapping, unsigned long index);
void *page_cache_entry_get_locked(address_space *mapping, unsigned long index);
page *pagecache_get_page(address_space *mapping, unsigned long index, unsigned fgp_flags, gfp_t gfp);
unsigned page_cache_entries_gather(address_space *mapping, unsigned long start, unsigned nr_entries,
                                   void **entries, unsigned long *indices);
unsigned page_cache_pages_gather_range(address_space *mapping, unsigned long *start, unsigned long end,
                                       unsigned nr_pages, page **pages);
unsigned find_get_pages_contig(address_space *mapping, unsigned long index, unsigned nr_pages,
                               page **pages);
unsigned find_get_pages_range_tag(address_space *mapping, unsigned long *index, unsigned long end,
                                  xa_mark_t tag, unsigned nr_pages, page **pages);
unsigned long page_cache_next_miss(address_space *mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_miss(address_space *mapping, unsigned long index, unsigned long max_scan);
bool filemap_range_has_page(address_space *mapping, loff_t start_byte, loff_t end_byte);
page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned flags);

inline page *find_get_page(address_space *mapping, unsigned long index)
{
    return pagecache_get_page(mapping, index, 0, 0);
}
inline page *find_lock_page(address_space *mapping, unsigned long index)
{
    return pagecache_get_page(mapping, index, cache_get_lock, 0);
}

// Insertion and removal.
[[nodiscard]] int page_cache_insert(page *pg, address_space *mapping, unsigned long index, gfp_t gfp,
                                    void **shadowp);
[[nodiscard]] int add_to_page_cache_locked(page *pg, address_space *mapping, unsigned long index, gfp_t gfp);
[[nodiscard]] int add_to_page_cache_lru(page *pg, address_space *mapping, unsigned long index, gfp_t gfp);
void page_cache_delete_locked(page *pg, void *shadow);
// The same without the page's file-page count, which the caller changes
// (reclaim: once for a run of pages of one group).
void page_cache_delete_uncounted(page *pg, void *shadow);
// Page-cache tree stores keep shadow-only nodes on the working-set list;
// shared memory keeps swap entries there, which must never be trimmed.
struct xa_state;
void mapping_set_update(xa_state *xas, address_space *mapping);
void delete_from_page_cache(page *pg);
void page_cache_remove_batch(address_space *mapping, pagevec *pvec);
int replace_page_cache_page(page *old, page *newpage, gfp_t gfp);
int try_to_release_page(page *pg, gfp_t gfp);

// Locking and waiting.
inline bool PageLocked(const page *p) { return PageFlag(p, PG_locked); }
void unlock_page(page *pg);
void __lock_page(page *pg);
[[nodiscard]] int __lock_page_killable(page *pg);
// One atomic when the lock is free.
inline bool trylock_page(page *pg)
{
    return !(__atomic_fetch_or(&compound_head(pg)->flags, 1ul << PG_locked, __ATOMIC_ACQUIRE) & (1ul << PG_locked));
}
inline void lock_page(page *pg)
{
    if (!trylock_page(pg))
        __lock_page(pg);
}
void wait_on_page_bit(page *pg, int bit_nr);
[[nodiscard]] int wait_on_page_bit_killable(page *pg, int bit_nr);
void page_put_and_wait_unlocked(page *pg);
int page_lock_or_retry_fault(page *pg, mm_struct *mm, unsigned int flags);
int page_lock_async_wait(page *pg, page_wait_entry *wait, bool set);
void add_page_wait_queue(page *pg, wait_entry *waiter);
int page_wake_function(wait_entry *wait, unsigned mode, int sync, void *arg);
void page_bit_wake(page *pg, int bit_nr);
void end_page_writeback(page *pg);
void page_endio(page *pg, bool is_write, int err);

// Errors.
void __filemap_set_wb_err(address_space *mapping, int err);
void mapping_record_error(address_space *mapping, int error);
[[nodiscard]] int filemap_check_errors(address_space *mapping);
[[nodiscard]] int mapping_error_keep_check(address_space *mapping);
[[nodiscard]] int file_check_and_advance_wb_err(file *filp);
inline errseq_t filemap_sample_wb_err(address_space *mapping) { return errseq_sample(&mapping->wb_err); }

int pagecache_write_begin(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                          page **pagep, void **fsdata);
int pagecache_write_end(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                        page *pg, void *fsdata);

// The backing device of a mapping: its inode's, the no-op one without.
backing_dev_info *mapping_backing_dev(address_space *mapping);

// From the shared-memory file system.
bool mapping_is_shmem(const address_space *mapping);

// From the buffer layer and the VFS objects.
int try_to_free_buffers(page *pg);
void inode_record_sb_error(inode *host, int err);

// Truncation and invalidation.
void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(address_space *mapping);
[[nodiscard]] int page_cache_truncate_one(address_space *mapping, page *pg);
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end);
unsigned long invalidate_mapping_pages_counted(address_space *mapping, unsigned long start, unsigned long end,
                                               unsigned long *nr_pagevec);
[[nodiscard]] int invalidate_inode_pages2_range(address_space *mapping, unsigned long start, unsigned long end);
[[nodiscard]] int invalidate_inode_pages2(address_space *mapping);

// From the buffer layer, the address-space code and the processor cache code.
void block_invalidatepage(page *pg, unsigned offset, unsigned length);
void unmap_mapping_single_page(page *pg);
void unmap_mapping_page_range(address_space *mapping, unsigned long start, unsigned long nr);
// A page written through the kernel's mapping: the processor code's mark
// of an instruction cache known clean goes, tested in line as most pages
// carry none.
inline void flush_dcache_page(page *pg)
{
    if (PageFlag(pg, PG_arch_1))
        ClearPageFlag(pg, PG_arch_1);
}

#include <morvu/file_ra_state.h>

// One read-ahead call, on the caller's stack.
struct readahead_request {
    file *filp;
    address_space *mapping;
    unsigned long index;   // next page to hand out
    unsigned int nr_pages; // gathered, not yet handed out
    unsigned int batch;    // pages of the one handed out last
};

#define FMODE_RANDOM 0x1000u

void file_ra_state_init(file_ra_state *ra, address_space *mapping);
void page_cache_sync_ra(readahead_request *rac, file_ra_state *ra, unsigned long req_count);
void page_cache_async_ra(readahead_request *rac, file_ra_state *ra, page *pg, unsigned long req_count);
void readahead_forced(readahead_request *rac, file_ra_state *ra, unsigned long nr_to_read);
void readahead_on_demand(readahead_request *rac, file_ra_state *ra, bool hit_readahead_marker,
                         unsigned long req_size);
void readahead_bounded(readahead_request *rac, unsigned long nr_to_read, unsigned long lookahead);
void page_cache_ra_unbounded(readahead_request *rac, unsigned long nr_to_read, unsigned long lookahead);
// The readahead slot's consumer: the next locked page of the request, or null.
page *readahead_page(readahead_request *rac);
// Window sizes for a maximum of max pages.
unsigned long ra_initial_size(unsigned long req, unsigned long max);
unsigned long ra_next_size(unsigned long cur, unsigned long max);

// Buffered writes, and starting and waiting for writeback.
struct iov_iter;
ssize_t generic_perform_write(file *filp, iov_iter *i, loff_t pos);
#define LLONG_MAX_BYTES 0x7fffffffffffffffll
[[nodiscard]] int mapping_fdatawrite_range(address_space *mapping, loff_t start, loff_t end, int sync_mode);
[[nodiscard]] int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_fdatawrite(address_space *mapping);
[[nodiscard]] int filemap_flush(address_space *mapping);
void mapping_fdatawait_range(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_fdatawait_range_keep_errors(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_fdatawait_keep_errors(address_space *mapping);
[[nodiscard]] int file_fdatawait_range(file *filp, loff_t start, loff_t end);
[[nodiscard]] int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int file_write_and_wait_range(file *filp, loff_t start, loff_t end);

// Buffered and direct reads, and reading one page through a filler.
struct kiocb;
ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter);
ssize_t generic_file_buffered_read(kiocb *iocb, iov_iter *iter, ssize_t written);
page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(void *, page *), void *data);
page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
[[nodiscard]] int read_cache_pages(address_space *mapping, list_head *pages, int (*filler)(void *, page *),
                                   void *data);

// Faults on file mappings and the generic mmap operations that install them.
struct vm_fault;
struct vm_area_struct;
struct vm_operations_struct;
using vm_fault_t = unsigned int;
vm_fault_t filemap_fault(vm_fault *vmf);
vm_fault_t filemap_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
vm_fault_t filemap_page_mkwrite(vm_fault *vmf);
extern const vm_operations_struct file_region_ops;
[[nodiscard]] int generic_file_mmap(file *filp, vm_area_struct *vma);
[[nodiscard]] int generic_file_readonly_mmap(file *filp, vm_area_struct *vma);

// The write-iterator operation and its direct path.
ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from);
ssize_t __generic_file_write_iter(kiocb *iocb, iov_iter *from);
ssize_t generic_file_direct_write(kiocb *iocb, iov_iter *from);
void dio_warn_stale_pagecache(file *filp);
// From the file-system calls.
ssize_t generic_write_checks(kiocb *iocb, iov_iter *from);
[[nodiscard]] int vfs_fsync_range(file *filp, loff_t start, loff_t end, int datasync);
[[nodiscard]] int vfs_fsync(file *filp, int datasync);
// fsync and fdatasync of a descriptor: 0, -EBADF or the file's answer.
[[nodiscard]] int fd_fsync(unsigned fd, int datasync);
long fsync_syscall(unsigned fd);
long fdatasync_syscall(unsigned fd);

// Inode-level truncation.
void truncate_pagecache(inode *in, loff_t newsize);
void truncate_setsize(inode *in, loff_t newsize);
void truncate_pagecache_range(inode *in, loff_t lstart, loff_t lend);
void pagecache_isize_extended(inode *in, loff_t from, loff_t to);
[[nodiscard]] int generic_error_remove_page(address_space *mapping, page *pg);
// From the address-space code: even_cows also drops private copies.
void unmap_mapping_range(address_space *mapping, s64 start, s64 len, int even_cows);
int page_mkclean(page *pg);

// Access advice.
#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5
[[nodiscard]] int vfs_fadvise(file *filp, loff_t offset, loff_t len, int advice);
[[nodiscard]] int generic_fadvise(file *filp, loff_t offset, loff_t len, int advice);
// The readahead call on an open file (null: none open): -EBADF unless it
// is open for reading, -EINVAL unless it is a cached regular file or block
// device, else the will-need advice.
[[nodiscard]] long readahead_file(file *filp, loff_t offset, size_t count);
// The same over descriptors: -EBADF for one not open.
[[nodiscard]] int fadvise_fd(int fd, loff_t offset, loff_t len, int advice);
[[nodiscard]] long readahead_fd(int fd, loff_t offset, size_t count);
// The table's entries (readahead 191, fadvise64 233, fadvise64_64 254).
long readahead_syscall(int fd, unsigned long pad, unsigned long off_hi, unsigned long off_lo, size_t count);
long fadvise64_syscall(int fd, unsigned long pad, unsigned long off_hi, unsigned long off_lo, size_t len, int advice);
long ppc_fadvise64_64(int fd, int advice, unsigned long off_hi, unsigned long off_lo, unsigned long len_hi,
                      unsigned long len_lo);
