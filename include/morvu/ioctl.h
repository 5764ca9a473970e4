// ioctl: the generic commands every file answers, the dispatch to a file's
// own operation, and the extent-map helpers of file systems.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>
#include <morvu/buffer_head.h>

struct file;
struct inode;

constexpr unsigned ioc_set_cloexec = 0x20006601;
constexpr unsigned ioc_clear_cloexec = 0x20006602;
constexpr unsigned ioc_set_nonblock = 0x8004667e;
constexpr unsigned ioc_set_async = 0x8004667d;
constexpr unsigned ioc_bytes_ready = 0x4004667f;
constexpr unsigned ioc_allocated_size = 0x40086680;
constexpr unsigned ioc_freeze = 0xc0045877;
constexpr unsigned ioc_thaw = 0xc0045878;
constexpr unsigned ioc_extent_map = 0xc020660b;
constexpr unsigned ioc_block_size = 0x20000002;
constexpr unsigned ioc_clone = 0x80049409;
constexpr unsigned ioc_clone_range = 0x8020940d;
constexpr unsigned ioc_dedupe_range = 0xc0189436;
constexpr unsigned ioc_block_map = 0x20000001;
constexpr unsigned ioc_reserve_space = 0x80305828;
constexpr unsigned ioc_unreserve_space = 0x80305829;
constexpr unsigned ioc_reserve_space64 = 0x8030582a;
constexpr unsigned ioc_unreserve_space64 = 0x8030582b;
constexpr unsigned ioc_zero_range = 0x80305839;

// The user's extent-map header; the 56-byte extent records follow it.
struct fiemap_header {
    u64 fm_start;
    u64 fm_length;
    u32 fm_flags;
    u32 fm_mapped_extents;
    u32 fm_extent_count;
    u32 fm_reserved;
};
static_assert(sizeof(fiemap_header) == 32);

struct fiemap_extent_info {
    u32 fi_flags;
    u32 fi_extents_mapped;
    u32 fi_extents_max;
    u8 __user *fi_extents_start;
};

[[nodiscard]] int fiemap_prep(inode *in, fiemap_extent_info *info, u64 start, u64 *len, u32 supported);
// 1 when the array is full or the extent was the last, 0 to go on.
[[nodiscard]] int fiemap_fill_next_extent(fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
// Extents of a block-mapped file through its get-block callback, merged
// as the callback reports runs, under the inode lock.
[[nodiscard]] int generic_block_fiemap(inode *in, fiemap_extent_info *info, u64 start, u64 len, get_block_fn get_block);

long vfs_ioctl(file *f, unsigned cmd, unsigned long arg);
long ioctl_generic(unsigned fd, file *f, unsigned cmd, unsigned long arg);
long ioctl_syscall(unsigned fd, unsigned cmd, unsigned long arg);

// Range cloning, handed on.
[[nodiscard]] loff_t vfs_clone_file_range(file *src, loff_t off, file *dst, loff_t destoff, loff_t len,
                                          unsigned remap_flags);
// The dedupe request as the user laid it out, results written in place.
[[nodiscard]] int vfs_dedupe_file_range(file *src, void *request);
