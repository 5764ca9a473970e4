// The block-sized buffer record and the block-mapping callback through
// which file systems map file blocks to device blocks. Only the mapping
// answer is used so far: no file system here has blocks of its own.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

struct page;
struct block_device;
struct address_space;
struct inode;
struct buffer_head;

// State bits (bit numbers); bits 15 and above belong to the buffer's user.
constexpr unsigned bh_uptodate = 0, bh_dirty = 1, bh_locked = 2, bh_requested = 3, bh_mapped = 4,
                   bh_new = 5, bh_async_read = 6, bh_async_write = 7, bh_delayed = 8, bh_boundary = 9,
                   bh_write_error = 10, bh_unwritten = 11, bh_quiet = 12, bh_meta = 13, bh_prio = 14;

struct buffer_head {
    u32 b_state;
    buffer_head *b_this_page;
    page *b_page;
    u64 b_blocknr; // all ones when not set
    u32 b_size;
    char *b_data;
    block_device *b_bdev;
    void (*b_end_io)(buffer_head *bh, int uptodate);
    unsigned long b_private;
    list_head b_assoc_buffers;
    address_space *b_assoc_map;
    int b_count;
};

inline bool buffer_mapped(const buffer_head *bh) { return bh->b_state & (1u << bh_mapped); }

// Fills bh for file block `block`: on entry b_size holds the bytes wanted;
// a mapped answer sets bh_mapped, b_blocknr and the run's b_size. A block
// left unmapped is a hole. 0 or a negative error.
using get_block_fn = int (*)(inode *in, u64 block, buffer_head *bh, int create);
