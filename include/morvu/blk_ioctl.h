// The user records and command words of the block-device ioctls; the
// records are laid out as the 32-bit big-endian user space sees them.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

// Fixes the numeric commands and memory layouts that user space and the block-device ioctl code
// must agree on. A command word selects the operation, and its argument is either a plain value or
// the address of one of the records below. Size and offset assertions stop the build when a
// record's layout drifts. Persistent-reservation records are taken apart into keys, type and flags
// before a driver's blk_pr_ops hook is called, so drivers do not handle the user layout.
struct block_device;

constexpr unsigned blkcmd_get_geometry = 0x00000301;
constexpr unsigned blkcmd_set_ro = 0x2000125d;
constexpr unsigned blkcmd_get_ro = 0x2000125e;
constexpr unsigned blkcmd_rescan_parts = 0x2000125f;
constexpr unsigned blkcmd_get_sectors32 = 0x20001260;
constexpr unsigned blkcmd_flush_buffers = 0x20001261;
constexpr unsigned blkcmd_set_readahead = 0x20001262;
constexpr unsigned blkcmd_get_readahead = 0x20001263;
constexpr unsigned blkcmd_set_fs_readahead = 0x20001264;
constexpr unsigned blkcmd_get_fs_readahead = 0x20001265;
constexpr unsigned blkcmd_get_max_sectors = 0x20001267;
constexpr unsigned blkcmd_get_logical_block_size = 0x20001268;
constexpr unsigned blkcmd_partition = 0x20001269;
constexpr unsigned blkcmd_get_block_size = 0x40041270;
constexpr unsigned blkcmd_set_block_size = 0x80041271;
constexpr unsigned blkcmd_get_bytes = 0x40041272;
constexpr unsigned blkcmd_trace_setup = 0xc0481273;
constexpr unsigned blkcmd_trace_start = 0x20001274;
constexpr unsigned blkcmd_trace_stop = 0x20001275;
constexpr unsigned blkcmd_trace_teardown = 0x20001276;
constexpr unsigned blkcmd_discard = 0x20001277;
constexpr unsigned blkcmd_get_io_min = 0x20001278;
constexpr unsigned blkcmd_get_io_opt = 0x20001279;
constexpr unsigned blkcmd_get_alignment_offset = 0x2000127a;
constexpr unsigned blkcmd_get_physical_block_size = 0x2000127b;
constexpr unsigned blkcmd_get_discard_zeroes = 0x2000127c;
constexpr unsigned blkcmd_secure_discard = 0x2000127d;
constexpr unsigned blkcmd_get_rotational = 0x2000127e;
constexpr unsigned blkcmd_zero_out = 0x2000127f;
constexpr unsigned blkcmd_zone_report = 0xc0101282;
constexpr unsigned blkcmd_zone_reset = 0x80101283;
constexpr unsigned blkcmd_get_zone_size = 0x40041284;
constexpr unsigned blkcmd_get_zone_count = 0x40041285;
constexpr unsigned blkcmd_zone_open = 0x80101286;
constexpr unsigned blkcmd_zone_close = 0x80101287;
constexpr unsigned blkcmd_zone_finish = 0x80101288;
// The upper half of the word includes the record size: 0x18 is 24, as in pr_registration. Resizing
// a record therefore puts it out of step with its command number.
constexpr unsigned blkcmd_pr_register = 0x801870c8;
constexpr unsigned blkcmd_pr_reserve = 0x801070c9;
constexpr unsigned blkcmd_pr_release = 0x801070ca;
constexpr unsigned blkcmd_pr_preempt = 0x801870cb;
// Same record as blkcmd_pr_preempt; the two share one driver hook, pr_preempt, and its abort
// argument tells them apart.
constexpr unsigned blkcmd_pr_preempt_abort = 0x801870cc;
constexpr unsigned blkcmd_pr_clear = 0x801070cd;

struct hd_geometry {
    u8 heads;
    u8 sectors;
    u16 cylinders;
    u32 start;
};
// The members fill the 8 bytes without gaps: 1 + 1 + 2 + 4.
static_assert(sizeof(hd_geometry) == 8 && offsetof(hd_geometry, cylinders) == 2 && offsetof(hd_geometry, start) == 4);

constexpr int blkpg_add_partition = 1, blkpg_del_partition = 2, blkpg_resize_partition = 3;

// The partition request carries a user pointer, 32 bits wide here.
struct blkpg_ioctl_arg {
    s32 op;
    s32 flags;
    s32 datalen;
    // Kept as u32 and widened to a user pointer before use. A native pointer would move to offset
    // 16 in a 64-bit build and break the 16-byte layout.
    u32 data;
};
static_assert(sizeof(blkpg_ioctl_arg) == 16 && offsetof(blkpg_ioctl_arg, data) == 12);

struct blkpg_partition {
    s64 start;
    s64 length;
    s32 pno;
    char devname[64];
    char volname[64];
    // Covers bytes 148 to 151, which would otherwise be unnamed padding up to the 8-byte multiple
    // of 152. The alignment attribute keeps that size even where s64 is aligned to 4.
    u32 pad;
} __attribute__((aligned(8)));
static_assert(sizeof(blkpg_partition) == 152 && offsetof(blkpg_partition, pno) == 16 &&
              offsetof(blkpg_partition, devname) == 20 && offsetof(blkpg_partition, volname) == 84);

struct blk_range {
    u64 start;
    u64 len;
};
static_assert(sizeof(blk_range) == 16);

// A bit for the flags member of the records, to be tested with a mask.
constexpr u32 pr_fl_ignore_key = 0x1;
struct pr_registration {
    u64 old_key;
    u64 new_key;
    u32 flags;
    // Named filler that brings the 20 bytes of content up to 24, so the size is the same whether
    // u64 aligns to 4 or 8.
    u32 pad;
};
struct pr_reservation {
    u64 key;
    u32 type;
    u32 flags;
};
struct pr_preempt_rec {
    u64 old_key;
    u64 new_key;
    u32 type;
    u32 flags;
};
struct pr_clear_rec {
    u64 key;
    u32 flags;
    u32 pad;
};
static_assert(sizeof(pr_registration) == 24 && offsetof(pr_registration, flags) == 16);
static_assert(sizeof(pr_reservation) == 16 && offsetof(pr_reservation, type) == 8);
static_assert(sizeof(pr_preempt_rec) == 24 && offsetof(pr_preempt_rec, type) == 16);
static_assert(sizeof(pr_clear_rec) == 16 && offsetof(pr_clear_rec, flags) == 8);

// A driver's persistent-reservation operations.
struct blk_pr_ops {
    int (*pr_register)(block_device *bdev, u64 old_key, u64 new_key, u32 flags);
    int (*pr_reserve)(block_device *bdev, u64 key, u32 type, u32 flags);
    // Takes no flags although pr_reservation has them, and neither do pr_preempt and pr_clear.
    // Flags given with those commands must be dealt with by the caller, as the driver cannot see
    // them.
    int (*pr_release)(block_device *bdev, u64 key, u32 type);
    int (*pr_preempt)(block_device *bdev, u64 old_key, u64 new_key, u32 type, bool abort);
    int (*pr_clear)(block_device *bdev, u64 key);
};

int __blkdev_driver_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg);
