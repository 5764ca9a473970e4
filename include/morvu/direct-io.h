// Direct I/O of block-mapped files: the request is walked in I/O blocks,
// mapped through the file system's block-mapping callback and sent in bios
// straight between the user pages and the device.
#pragma once
#include <morvu/types.h>
#include <morvu/buffer_head.h>

struct kiocb;
struct inode;
struct block_device;
struct iov_iter;
struct bio;
struct super_block;

using dio_done_fn = int (*)(kiocb *iocb, loff_t offset, ssize_t bytes, void *private_data);
using dio_submit_fn = void (*)(bio *b, inode *in, loff_t file_offset);

// Mapping-result state bit: completion must run on the workqueue.
constexpr unsigned bh_defer_completion = 15;

// Flags of __blockdev_direct_IO.
constexpr int dio_flag_locking = 0x01;    // hold the inode lock while mapping reads
constexpr int dio_flag_skip_holes = 0x02; // writes inside the file do not allocate

ssize_t __blockdev_direct_IO(kiocb *iocb, inode *in, block_device *bdev, iov_iter *iter, get_block_fn get_block,
                             dio_done_fn end_io, dio_submit_fn submit_io, int flags);
// Creates the super block's "dio/%s" completion workqueue once.
[[nodiscard]] int sb_dio_wq_init(super_block *sb);
int dio_cache_init();
