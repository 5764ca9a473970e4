// Two test file systems on a test disk, each with one regular file "f":
// "ktfs-blk" maps 4 KiB blocks through a get_block_fn over a table of runs
// and does direct I/O with __blockdev_direct_IO; "ktfs-ext" maps 1 KiB
// blocks through iomap over a table of extents and writes back with
// iomap_writepages. Both count the bios they submit and their inode
// writes; user programs read the counts through an ioctl of "f". Both
// mount only when asked with the option "ktfs", or "swapfile" for a larger
// "f" that swapon takes (ktfs-ext) or refuses for its hole (ktfs-blk).
// ktfs-blk maps "f" shared with block_page_mkwrite; its option "cont"
// writes through cont_write_begin and grows the file by a truncate through
// generic_cont_expand_simple (no holes), "nobh" writes and truncates
// through the nobh family.
#pragma once
#include <morvu/fs.h>
#include <morvu/iomap.h>
#include <morvu/buffer_head.h>
#include "ktest_blkdisk.h"

namespace ktfs {

struct counts {
    u32 bios;         // direct-I/O bios submitted
    u32 write_inodes; // write_inode calls
    u32 extents;      // writeback extents submitted (ktfs-ext)
    u32 sync_fs;      // sync_fs calls
};
static_assert(sizeof(counts) == 16); // the user programs copy it

// Runs of ktfs-blk, in file blocks of 4 KiB. A fresh run has no disk blocks
// until a write asks for them; the blocks then come back new once.
enum class run_kind : u8 { mapped, hole, fresh, boundary };
struct run {
    u64 block, count, disk;
    run_kind kind;
};

struct extent {
    loff_t offset, length;
    u16 type, flags;
};

constexpr unsigned max_rows = 8;
// An extent's bytes lie at this disk address plus its file offset.
constexpr u64 ext_disk_base = 64 * 1024;

// How ktfs-blk writes "f".
enum class blk_mode : u8 { plain, cont, nobh };

struct sb_info {
    counts n;
    blk_mode mode;
    loff_t cont_bytes; // cont: how far "f" is zero-filled
    dentry *file; // "f", held for the mount's life
    run runs[max_rows];
    unsigned nruns;
    extent ext[max_rows];
    unsigned next;
    char inline_data[1024];
};

inline sb_info *info(super_block *sb) { return static_cast<sb_info *>(sb->s_fs_info); }
inline inode *file_of(super_block *sb) { return info(sb)->file->d_inode; }

// ioctl commands of "f".
constexpr unsigned ioc_counts = 0x6b01;   // copies counts to the argument
constexpr unsigned ioc_wb_error = 0x6b02; // records error -arg on the super block

extern fs_type blk_type, ext_type;
extern const iomap_fs_ops ext_iomap_ops;
int blk_get_block(inode *in, u64 block, buffer_head *bh, int create);

// The tables a mount starts with.
extern const run default_runs[4];
constexpr loff_t default_blk_size = 4 * 4096;

// In-kernel cases: a registered test disk of 4 MiB with a node, the type
// mounted on it (null on failure), and the way back.
ktd::disk *make_disk(const char *node, ktd::mode how = ktd::mode::memory, const char *name = "ktfs0");
// option: one more mount option (a flag), or null.
dentry *mount(fs_type *type, const char *node, u32 sb_flags = 0, const char *option = nullptr);
void umount(dentry *root);
void drop_disk(ktd::disk *d, const char *node);

// Replace a mount's table; no I/O may be running on "f".
void set_runs(super_block *sb, const run *rows, unsigned n, loff_t size);
void set_extents(super_block *sb, const extent *rows, unsigned n, loff_t size);

} // namespace ktfs
