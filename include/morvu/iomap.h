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
