// The iomap library: file systems that describe their layout as extents
// map a file range to one extent at a time, and the library walks the
// range with an actor per extent.
#pragma once
#include <morvu/types.h>

struct inode;
struct block_device;
struct fiemap_extent_info;
struct address_space;

// Extent types.
constexpr u16 IOMAP_HOLE = 0;
constexpr u16 IOMAP_DELALLOC = 1;
constexpr u16 IOMAP_MAPPED = 2;
constexpr u16 IOMAP_UNWRITTEN = 3;
constexpr u16 IOMAP_INLINE = 4;

// Extent flags.
constexpr u16 IOMAP_F_NEW = 0x01;
constexpr u16 IOMAP_F_DIRTY = 0x02;
constexpr u16 IOMAP_F_SHARED = 0x04;
constexpr u16 IOMAP_F_MERGED = 0x08;
constexpr u16 IOMAP_F_BUFFER_HEAD = 0x10;
constexpr u16 IOMAP_F_SIZE_CHANGED = 0x100;

// Request flags of the begin and end operations.
constexpr unsigned IOMAP_WRITE = 0x01;
constexpr unsigned IOMAP_ZERO = 0x02;
constexpr unsigned IOMAP_REPORT = 0x04;
constexpr unsigned IOMAP_FAULT = 0x08;
constexpr unsigned IOMAP_DIRECT = 0x10;
constexpr unsigned IOMAP_NOWAIT = 0x20;

constexpr u64 IOMAP_NULL_ADDR = ~0ull;

struct iomap_page_ops;

// Zeroed, type hole, before each begin call.
struct iomap_mapping {
    u64 addr; // bytes on the device; IOMAP_NULL_ADDR: none
    loff_t offset;
    u64 length;
    u16 type;
    u16 flags;
    block_device *bdev;
    void *dax_dev;
    void *inline_data;
    void *private_data;
    const iomap_page_ops *page_ops;
};

// The sector of file position pos inside the extent.
inline u64 iomap_sector(const iomap_mapping *m, loff_t pos) { return (m->addr + (u64)(pos - m->offset)) >> 9; }

struct iomap_fs_ops {
    int (*iomap_begin)(inode *in, loff_t pos, loff_t length, unsigned flags, iomap_mapping *map,
                       iomap_mapping *srcmap);
    int (*iomap_end)(inode *in, loff_t pos, loff_t length, ssize_t written, unsigned flags, iomap_mapping *map);
};

using iomap_actor_t = loff_t (*)(inode *in, loff_t pos, loff_t length, void *data, iomap_mapping *map,
                                 iomap_mapping *srcmap);

[[nodiscard]] loff_t iomap_apply(inode *in, loff_t pos, loff_t length, unsigned flags, const iomap_fs_ops *ops,
                                 void *data, iomap_actor_t actor);

[[nodiscard]] int iomap_fiemap(inode *in, fiemap_extent_info *fi, u64 start, u64 len, const iomap_fs_ops *ops);
u64 iomap_bmap(address_space *mapping, u64 bno, const iomap_fs_ops *ops);
[[nodiscard]] loff_t iomap_seek_hole(inode *in, loff_t offset, const iomap_fs_ops *ops);
[[nodiscard]] loff_t iomap_seek_data(inode *in, loff_t offset, const iomap_fs_ops *ops);

// --- Buffered I/O -------------------------------------------------------------

#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/atomic.h>
#include <morvu/blk_types.h>
#include <morvu/gfp.h>

struct page;
struct kiocb;
struct iov_iter;
struct bio;
struct vm_fault;
struct writeback_control;
struct readahead_request;

// Around each page of a write: the file system may prepare and finish it.
struct iomap_page_ops {
    int (*page_prepare)(inode *in, loff_t pos, unsigned len, iomap_mapping *map);
    void (*page_done)(inode *in, loff_t pos, unsigned copied, page *pg, iomap_mapping *map);
};

// Page-private state of a page holding several blocks. The bitmap lock is
// taken with interrupts masked: read completion updates the bitmap.
constexpr unsigned IOMAP_MAX_BLOCKS_PER_PAGE = 4096 / 512;
struct iomap_page_state {
    atomic_t read_bytes_pending;
    atomic_t write_bytes_pending;
    spinlock_t uptodate_lock;
    unsigned long uptodate[1];
};
static_assert(IOMAP_MAX_BLOCKS_PER_PAGE <= 8 * sizeof(unsigned long));

// One contiguous run of blocks under writeback; lives in front of its first
// bio, which comes from iomap_ioend_bioset.
struct iomap_wb_extent {
    list_head io_list;
    u16 io_type;
    u16 io_flags;
    inode *io_inode;
    u32 io_size;
    loff_t io_offset;
    void *io_private;
    bio *io_bio; // the last bio of the chain
    bio io_inline_bio; // the first bio itself; last, its vectors follow
};

struct iomap_writeback_ctx;
struct iomap_writeback_ops {
    int (*map_blocks)(iomap_writeback_ctx *wpc, inode *in, loff_t offset);
    int (*prepare_ioend)(iomap_wb_extent *ioend, int status);
    void (*discard_page)(page *pg, loff_t fileoff);
};

struct iomap_writeback_ctx {
    iomap_mapping iomap;
    iomap_wb_extent *ioend;
    const iomap_writeback_ops *ops;
};

// Page state (host-tested arithmetic).
iomap_page_state *iomap_page_state_of(page *pg);
iomap_page_state *iomap_page_state_create(inode *in, page *pg);
void iomap_page_release(page *pg);
void iomap_set_range_uptodate(page *pg, unsigned off, unsigned len);
void iomap_adjust_read_range(inode *in, iomap_page_state *iop, loff_t *pos, loff_t length, unsigned *offp,
                             unsigned *lenp);
bool iomap_ioend_can_merge(iomap_wb_extent *ioend, iomap_wb_extent *next);

// Read side.
int iomap_readpage(page *pg, const iomap_fs_ops *ops);
void iomap_readahead(readahead_request *rac, const iomap_fs_ops *ops);
int iomap_is_partially_uptodate(page *pg, unsigned long from, unsigned long count);
int iomap_releasepage(page *pg, gfp_t gfp);
void iomap_invalidatepage(page *pg, unsigned offset, unsigned len);
[[nodiscard]] int iomap_migrate_page(address_space *mapping, page *newpage, page *pg, int mode);
int iomap_set_page_dirty(page *pg);

// Write side.
ssize_t iomap_file_buffered_write(kiocb *iocb, iov_iter *from, const iomap_fs_ops *ops);
[[nodiscard]] int iomap_file_unshare(inode *in, loff_t pos, loff_t len, const iomap_fs_ops *ops);
[[nodiscard]] int iomap_zero_range(inode *in, loff_t pos, loff_t len, bool *did_zero, const iomap_fs_ops *ops);
[[nodiscard]] int iomap_truncate_page(inode *in, loff_t pos, bool *did_zero, const iomap_fs_ops *ops);
unsigned iomap_page_mkwrite(vm_fault *vmf, const iomap_fs_ops *ops);

// Writeback.
[[nodiscard]] int iomap_writepage(page *pg, writeback_control *wbc, iomap_writeback_ctx *wpc,
                                  const iomap_writeback_ops *ops);
[[nodiscard]] int iomap_writepages(address_space *mapping, writeback_control *wbc, iomap_writeback_ctx *wpc,
                                   const iomap_writeback_ops *ops);
void iomap_finish_ioends(iomap_wb_extent *ioend, int error);
void iomap_ioend_try_merge(iomap_wb_extent *ioend, list_head *more_ioends,
                           void (*merge_private)(iomap_wb_extent *ioend, list_head *more_ioends));
void iomap_sort_ioends(list_head *ioend_list);
int iomap_bioset_init();

// --- Direct I/O, swap files ------------------------------------------------------

struct iomap_dio_state;
struct iomap_dio_fs_ops {
    int (*end_io)(kiocb *iocb, ssize_t size, int error, unsigned flags);
    unsigned (*submit_io)(inode *in, iomap_mapping *map, bio *b, loff_t file_offset);
};
// Flags passed to the end operation.
constexpr unsigned IOMAP_DIO_UNWRITTEN = 1u << 0;
constexpr unsigned IOMAP_DIO_COW = 1u << 1;

iomap_dio_state *__iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_fs_ops *ops,
                                const iomap_dio_fs_ops *dops, bool wait_for_completion);
ssize_t iomap_dio_complete(iomap_dio_state *dio);
ssize_t iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_fs_ops *ops, const iomap_dio_fs_ops *dops,
                     bool wait_for_completion);
int iomap_dio_iopoll(kiocb *iocb, bool spin);

struct swap_info;
struct file;
[[nodiscard]] int iomap_swapfile_activate(swap_info *sis, file *swap_file, u64 *pagespan, const iomap_fs_ops *ops);
