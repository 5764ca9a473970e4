// The block ioctls: command words (the table's and arbitrary ones) with
// record bytes from the input, on the whole disk or partition 1 of a fake
// disk (512- or 4096-byte sectors, opened read-only, read-write or
// exclusively, with or without the capability). Record pointers point into
// a user window below 4 GiB or into the faulting guard after it.
// Invariants: only the errors the commands give, no byte of the window
// changes outside the record the command names, and afterwards the table
// holds non-overlapping, aligned partitions in their own slots and the
// disk's size and block size are sane.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include "host_names.h"
#include "seam.h"
#include "seam_sched.h"
#include "../host/support/blk_ioctl_disk.h"

namespace {

// Each command, the bytes it may write at its argument, and the offset of
// a 32-bit user pointer inside its record (-1: none).
struct command {
    u32 word;
    unsigned writes;
    int ptr32;
};
constexpr command commands[] = {
    {blkcmd_get_geometry, sizeof(hd_geometry), -1},
    {blkcmd_set_ro, 0, -1},
    {blkcmd_get_ro, 4, -1},
    {blkcmd_rescan_parts, 0, -1},
    {blkcmd_get_sectors32, 4, -1},
    {blkcmd_flush_buffers, 0, -1},
    {blkcmd_set_readahead, 0, -1},
    {blkcmd_get_readahead, 4, -1},
    {blkcmd_set_fs_readahead, 0, -1},
    {blkcmd_get_fs_readahead, 4, -1},
    {0x20001266, 0, -1}, // the driver's own
    {blkcmd_get_max_sectors, 2, -1},
    {blkcmd_get_logical_block_size, 4, -1},
    {blkcmd_partition, 0, 12},
    {blkcmd_get_block_size, 4, -1},
    {blkcmd_set_block_size, 0, -1},
    {blkcmd_get_bytes, 8, -1},
    {blkcmd_trace_setup, 0, -1},
    {blkcmd_trace_start, 0, -1},
    {blkcmd_discard, 0, -1},
    {blkcmd_get_io_min, 4, -1},
    {blkcmd_get_io_opt, 4, -1},
    {blkcmd_get_alignment_offset, 4, -1},
    {blkcmd_get_physical_block_size, 4, -1},
    {blkcmd_get_discard_zeroes, 4, -1},
    {blkcmd_secure_discard, 0, -1},
    {blkcmd_get_rotational, 2, -1},
    {blkcmd_zero_out, 0, -1},
    {blkcmd_zone_report, 0, -1},
    {blkcmd_get_zone_size, 4, -1},
    {blkcmd_get_zone_count, 4, -1},
    {blkcmd_pr_register, 0, -1},
    {blkcmd_pr_reserve, 0, -1},
    {blkcmd_pr_release, 0, -1},
    {blkcmd_pr_preempt, 0, -1},
    {blkcmd_pr_preempt_abort, 0, -1},
    {blkcmd_pr_clear, 0, -1},
};
constexpr int n_commands = sizeof(commands) / sizeof(commands[0]);

// Commands whose argument is a value, not a pointer.
bool by_value(u32 word) { return word == blkcmd_set_readahead || word == blkcmd_set_fs_readahead; }

struct input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    u32 word()
    {
        u32 v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
};

bool allowed(int ret)
{
    switch (ret) {
    case 0:
    case 7: // the driver's answer to its own command
    case -EFAULT:
    case -EINVAL:
    case -EACCES:
    case -EPERM:
    case -EBUSY:
    case -ENXIO:
    case -ENOTTY:
    case -EOPNOTSUPP:
    case -EFBIG:
    case -EBADF:
        return true;
    default:
        return false;
    }
}

// Partitions in their own slots, non-empty, aligned to the sector size,
// not wrapping and not overlapping; the disk itself unchanged.
bool consistent(blk_ioctl_disk &d, u64 sectors, unsigned lbs)
{
    part_ptr_table *t = d.table();
    if (t->len != blk_ioctl_disk::slots || t->part[0] != &d.disk.whole_part || d.disk.whole_part.nr_sects != sectors)
        return false;
    if (d.whole_inode.i_size != (loff_t)(sectors << 9))
        return false;
    const u64 align = lbs / 512;
    for (int i = 1; i < t->len; i++) {
        disk_part *p = t->part[i];
        if (!p)
            continue;
        if (p != &d.pool[i] || p->partno != i || !p->nr_sects || p->start_sect + p->nr_sects < p->start_sect)
            return false;
        if ((p->start_sect | p->nr_sects) % align)
            return false;
        for (int j = 1; j < i; j++) {
            disk_part *o = t->part[j];
            if (o && p->start_sect < o->start_sect + o->nr_sects && o->start_sect < p->start_sect + p->nr_sects)
                return false;
        }
    }
    for (const inode *in : {&d.whole_inode, &d.part_inode})
        if (in->i_blkbits < 9 || in->i_blkbits > PAGE_SHIFT || (1u << in->i_blkbits) < lbs)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static blk_user_window user(4096);
    static u8 before[4096];
    if (size < 2 || size > 4096)
        return 0;
    input in{data, size};
    const uint8_t setup = in.byte();
    const unsigned lbs = setup & 1 ? 4096 : 512;
    const u64 sectors = setup & 2 ? 1ull << 33 : 16384; // 4 TiB: past the 32-bit count
    blk_ioctl_disk d(sectors, lbs);
    if (lbs == 4096) {
        d.whole_inode.i_blkbits = d.part_inode.i_blkbits = 12;
    }
    const u32 mode = FMODE_READ | (setup & 4 ? FMODE_WRITE : 0) | (setup & 8 ? FMODE_EXCL : 0);
    block_device *target = setup & 16 ? &d.part1 : &d.whole;
    seam_capable = !(setup & 32);
    d.seam.open_parts = setup & 64 ? 2 : 0;
    d.seam.claimed = setup & 128;
    for (int round = 0; round < 8 && in.n; round++) {
        const uint8_t pick = in.byte();
        const command *cmd = pick < 0xf0 ? &commands[pick % n_commands] : nullptr;
        const u32 word = cmd ? cmd->word : in.word();
        for (int k = 0; !cmd && k < n_commands; k++)
            if (commands[k].word == word)
                cmd = &commands[k];
        memset(user.base, 0xa5, user.size);
        const size_t len = in.byte() % 160;
        for (size_t i = 0; i < len; i++)
            user.base[i] = in.byte();
        if (cmd && cmd->ptr32 >= 0) {
            // The partition record at 256, or running into the guard.
            const u32 ptr = (u32)(in.byte() & 1 ? user.at(256) : user.at(user.size - (in.byte() % 160)));
            memcpy(user.base + cmd->ptr32, &ptr, 4);
            const uint8_t shape = in.byte();
            if (shape & 1) {
                for (size_t i = 0; i < 152 && in.n; i++)
                    user.base[256 + i] = in.byte();
            } else {
                // Mostly well-formed: an operation, a small number and
                // sector-sized ranges near the disk's partitions.
                const s32 op = (s32)(shape >> 1) % 4;
                memcpy(user.base, &op, 4);
                blkpg_partition p{};
                p.pno = (s32)(in.byte() % 20) - 2;
                p.start = (s64)(in.word() % 12288) * 512;
                p.length = (s64)(in.word() % 8192) * 512 + (shape & 0x80 ? in.byte() : 0);
                memcpy(user.base + 256, &p, sizeof(p));
            }
        }
        // The record at the window's start, or running into the guard.
        const unsigned long arg = by_value(word)          ? (unsigned long)in.word()
                                  : (in.byte() & 7) == 7 ? user.at(user.size - 4)
                                                         : user.at(0);
        // No bio is built on the host: a zeroing that passes its checks
        // stops at the read-only refusal of the block library.
        const int saved_policy = target->bd_part->policy;
        if (word == blkcmd_zero_out)
            target->bd_part->policy = 1;
        memcpy(before, user.base, user.size);
        const int ret = blkdev_ioctl(target, mode, word, arg);
        if (word == blkcmd_zero_out)
            target->bd_part->policy = saved_policy;
        if (!allowed(ret))
            abort();
        // Only the named record changes.
        const size_t from = by_value(word) ? 0 : (size_t)(arg - user.at(0));
        const size_t n = cmd && !by_value(word) ? cmd->writes : 0;
        for (size_t i = 0; i < user.size; i++)
            if (before[i] != user.base[i] && (i < from || i >= from + n))
                abort();
    }
    if (!consistent(d, sectors, lbs))
        abort();
    seam_capable = true;
    return 0;
}
