// Buffer heads: one block-sized piece of a page-cache page, its device
// block and I/O state, and the block-mapping callback through which file
// systems map file blocks to device blocks.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/gfp.h>
#include <morvu/list.h>

struct page;
struct block_device;
struct address_space;
struct inode;
struct file;
struct buffer_head;
struct writeback_control;
struct readahead_request;
struct super_block;
struct vm_fault;
struct vm_area_struct;

// State bits (bit numbers); bits 15 and above belong to the buffer's user.
constexpr unsigned bh_uptodate = 0, bh_dirty = 1, bh_locked = 2, bh_requested = 3, bh_mapped = 4,
                   bh_new = 5, bh_async_read = 6, bh_async_write = 7, bh_delayed = 8, bh_boundary = 9,
                   bh_write_error = 10, bh_unwritten = 11, bh_quiet = 12, bh_meta = 13, bh_prio = 14;

using bh_end_io_t = void (*)(buffer_head *bh, int uptodate);

struct buffer_head {
    unsigned long b_state;
    buffer_head *b_this_page;
    page *b_page;
    u64 b_blocknr; // all ones when not set
    u32 b_size;
    char *b_data;
    block_device *b_bdev;
    bh_end_io_t b_end_io;
    unsigned long b_private;
    list_head b_assoc_buffers;
    address_space *b_assoc_map;
    atomic_t b_count;
};

// State helpers, all atomic.
inline bool bh_test(const buffer_head *bh, unsigned bit) { return __atomic_load_n(&bh->b_state, __ATOMIC_RELAXED) & (1ul << bit); }
inline void bh_set(buffer_head *bh, unsigned bit) { __atomic_fetch_or(&bh->b_state, 1ul << bit, __ATOMIC_RELAXED); }
inline void bh_clear(buffer_head *bh, unsigned bit) { __atomic_fetch_and(&bh->b_state, ~(1ul << bit), __ATOMIC_RELAXED); }
inline bool bh_test_set(buffer_head *bh, unsigned bit)
{
    return __atomic_fetch_or(&bh->b_state, 1ul << bit, __ATOMIC_ACQ_REL) & (1ul << bit);
}
inline bool bh_test_clear(buffer_head *bh, unsigned bit)
{
    return __atomic_fetch_and(&bh->b_state, ~(1ul << bit), __ATOMIC_ACQ_REL) & (1ul << bit);
}

#define BH_STATE_FNS(name, bit)                                                         \
    inline bool buffer_##name(const buffer_head *bh) { return bh_test(bh, bit); }       \
    inline void set_buffer_##name(buffer_head *bh) { bh_set(bh, bit); }                 \
    inline void clear_buffer_##name(buffer_head *bh) { bh_clear(bh, bit); }             \
    inline bool test_set_buffer_##name(buffer_head *bh) { return bh_test_set(bh, bit); } \
    inline bool test_clear_buffer_##name(buffer_head *bh) { return bh_test_clear(bh, bit); }
BH_STATE_FNS(uptodate, bh_uptodate)
BH_STATE_FNS(dirty, bh_dirty)
BH_STATE_FNS(locked, bh_locked)
BH_STATE_FNS(req, bh_requested)
BH_STATE_FNS(mapped, bh_mapped)
BH_STATE_FNS(new, bh_new)
BH_STATE_FNS(async_read, bh_async_read)
BH_STATE_FNS(async_write, bh_async_write)
BH_STATE_FNS(delay, bh_delayed)
BH_STATE_FNS(boundary, bh_boundary)
BH_STATE_FNS(write_io_error, bh_write_error)
BH_STATE_FNS(unwritten, bh_unwritten)
BH_STATE_FNS(quiet, bh_quiet)
BH_STATE_FNS(meta, bh_meta)
BH_STATE_FNS(prio, bh_prio)
#undef BH_STATE_FNS

inline void map_bh(buffer_head *bh, block_device *bdev, u64 block, super_block *, u32 size)
{
    set_buffer_mapped(bh);
    bh->b_bdev = bdev;
    bh->b_blocknr = block;
    bh->b_size = size;
}

// Fills bh for file block `block`: on entry b_size holds the bytes wanted;
// a mapped answer sets bh_mapped, b_blocknr and the run's b_size. A block
// left unmapped is a hole. 0 or a negative error.
using get_block_fn = int (*)(inode *in, u64 block, buffer_head *bh, int create);

// Records, pages and references.
buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head *bh);
void set_bh_page(buffer_head *bh, page *pg, unsigned long offset);
buffer_head *alloc_page_buffers(page *pg, unsigned long size, bool retry);
void create_empty_buffers(page *pg, unsigned long blocksize, unsigned long b_state);
buffer_head *page_buffers_ensure(page *pg, inode *in, unsigned long b_state);
void touch_buffer(buffer_head *bh);
bool page_has_buffers(const page *pg);
buffer_head *page_buffers(page *pg);
// Taking a reference orders nothing: only the count itself must be atomic.
inline void get_bh(buffer_head *bh) { __atomic_add_fetch(&bh->b_count.counter, 1, __ATOMIC_RELAXED); }
void __brelse(buffer_head *bh);
void __bforget(buffer_head *bh);
inline void brelse(buffer_head *bh)
{
    if (bh)
        __brelse(bh);
}
inline void put_bh(buffer_head *bh) { atomic_dec(&bh->b_count); }
void __lock_buffer(buffer_head *bh);
void unlock_buffer(buffer_head *bh);
void __wait_on_buffer(buffer_head *bh);
inline bool trylock_buffer(buffer_head *bh) { return !test_set_buffer_locked(bh); }
inline void lock_buffer(buffer_head *bh)
{
    if (!trylock_buffer(bh))
        __lock_buffer(bh);
}
inline void wait_on_buffer(buffer_head *bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}

// The block-device cache.
buffer_head *__find_get_block(block_device *bdev, u64 block, unsigned size);
buffer_head *__getblk_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp);
buffer_head *__bread_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp);
void __breadahead(block_device *bdev, u64 block, unsigned size);
void __breadahead_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp);
void invalidate_bh_lrus();
void clean_bdev_aliases(block_device *bdev, u64 block, u64 len);
void bdev_write_next_block(block_device *bdev, u64 block, unsigned size);
extern bool bh_over_limit;

// Single-buffer I/O (operation 0 read, 1 write).
void ll_rw_block(unsigned op, unsigned op_flags, int nr, buffer_head *bhs[]);
[[nodiscard]] int bh_submit_read(buffer_head *bh);
int bh_uptodate_or_lock(buffer_head *bh);
int submit_bh(unsigned op, unsigned op_flags, buffer_head *bh);
int buffer_submit_wbc(unsigned op, unsigned op_flags, buffer_head *bh, u16 write_hint, writeback_control *wbc);
void end_buffer_read_sync(buffer_head *bh, int uptodate);
void end_buffer_write_sync(buffer_head *bh, int uptodate);
void bh_read_done_plain(buffer_head *bh, int uptodate);
void buffer_io_error(buffer_head *bh, const char *msg);
void mark_buffer_write_io_error(buffer_head *bh);
u64 generic_block_bmap(address_space *mapping, u64 block, get_block_fn get_block);

// Dirtying, associated lists and writing single buffers.
void mark_buffer_dirty(buffer_head *bh);
void __set_page_dirty(page *pg, address_space *mapping, int warn);
int __set_page_dirty_buffers(page *pg);
void mark_buffer_dirty_inode(buffer_head *bh, inode *in);
[[nodiscard]] int sync_mapping_buffers(address_space *mapping);
void invalidate_inode_buffers(inode *in);
int inode_buffers_release(inode *in);
bool inode_buffers_listed(inode *in);
void bh_assoc_remove(buffer_head *bh);
void write_dirty_buffer(buffer_head *bh, unsigned op_flags);
[[nodiscard]] int __sync_dirty_buffer(buffer_head *bh, unsigned op_flags);
[[nodiscard]] int sync_dirty_buffer(buffer_head *bh);
void mark_buffer_async_write(buffer_head *bh);
void bh_async_read_done(buffer_head *bh, int uptodate);
void end_buffer_async_write(buffer_head *bh, int uptodate);

// Address-space operations built on buffers.
int block_read_full_page(page *pg, get_block_fn get_block);
int __block_write_full_page(inode *in, page *pg, get_block_fn get_block, writeback_control *wbc, bh_end_io_t handler);
int block_write_full_page(page *pg, get_block_fn get_block, writeback_control *wbc);
int nobh_writepage(page *pg, get_block_fn get_block, writeback_control *wbc);
struct iomap_mapping;
int block_write_begin_common(page *pg, loff_t pos, unsigned len, get_block_fn get_block, const iomap_mapping *extent);
int __block_write_begin(page *pg, loff_t pos, unsigned len, get_block_fn get_block);
int block_write_begin(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                      get_block_fn get_block);
int block_write_end(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                    void *fsdata);
int generic_write_end(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                      void *fsdata);
int block_commit_write(page *pg, unsigned from, unsigned to);
void bh_commit_range(page *pg, unsigned from, unsigned to);
void page_zero_new_buffers(page *pg, unsigned from, unsigned to);
void page_zero_segments(page *pg, unsigned start1, unsigned end1, unsigned start2, unsigned end2);
int block_truncate_page(address_space *mapping, loff_t from, get_block_fn get_block);
// A shared mapping's write fault on a page: its blocks allocated and the
// page dirtied; 0 with the page locked, or an error.
struct vm_area_struct;
struct vm_fault;
[[nodiscard]] int block_page_mkwrite(vm_area_struct *vma, vm_fault *vmf, get_block_fn get_block);
// write_begin for a file system without holes: the gap between *bytes
// (how far the file is zero-filled, advanced by the write path) and pos is
// zeroed first, through the mapping's own write_begin and write_end.
[[nodiscard]] int cont_write_begin(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                   page **pagep, void **fsdata, get_block_fn get_block, loff_t *bytes);
// Extends the file to size through write_begin/write_end (no holes).
[[nodiscard]] int generic_cont_expand_simple(inode *in, loff_t size);
// The same without buffer heads left on the page.
[[nodiscard]] int nobh_write_begin(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                                   void **fsdata, get_block_fn get_block);
int nobh_write_end(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                   void *fsdata);
[[nodiscard]] int nobh_truncate_page(address_space *mapping, loff_t from, get_block_fn get_block);
// Makes a chain of buffer heads (nobh_write_begin's) the page's ring.
void nobh_attach_buffers(page *pg, buffer_head *head);
int block_is_partially_uptodate(page *pg, unsigned long from, unsigned long count);
void buffer_check_dirty_writeback(page *pg, bool *dirty, bool *writeback);
void block_invalidatepage(page *pg, unsigned offset, unsigned length);
int try_to_free_buffers(page *pg);
int page_buffers_drop(page *pg, buffer_head **buffers_to_free);

// Multi-page I/O.
void mpage_readahead(readahead_request *rac, get_block_fn get_block);
int mpage_readpage(page *pg, get_block_fn get_block);
int mpage_writepages(address_space *mapping, writeback_control *wbc, get_block_fn get_block);
int mpage_writepage(page *pg, get_block_fn get_block, writeback_control *wbc);
void page_buffers_clean(page *pg);

// Start-up.
void buffer_head_init();
