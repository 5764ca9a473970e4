// File types and permission bits of a mode word (octal, as user space has
// them; the same values as the C library's, so host builds may see either).
#pragma once
#ifndef S_IFMT
// The four type bits hold one number, not independent flags, so mask with S_IFMT and compare for
// equality. A block device, 0060000, contains the bits of both S_IFDIR (0040000) and S_IFCHR
// (0020000), and testing either bit alone would match it.
#define S_IFMT 0170000u
#endif
#ifndef S_IFSOCK
#define S_IFSOCK 0140000u
#endif
#ifndef S_IFLNK
#define S_IFLNK 0120000u
#endif
#ifndef S_IFREG
#define S_IFREG 0100000u
#endif
#ifndef S_IFBLK
#define S_IFBLK 0060000u
#endif
#ifndef S_IFDIR
#define S_IFDIR 0040000u
#endif
#ifndef S_IFCHR
#define S_IFCHR 0020000u
#endif
#ifndef S_IFIFO
#define S_IFIFO 0010000u
#endif
#ifndef S_ISUID
#define S_ISUID 04000u
#endif
#ifndef S_ISGID
#define S_ISGID 02000u
#endif
#ifndef S_ISVTX
#define S_ISVTX 01000u
#endif
#ifndef S_IRWXU
#define S_IRWXU 0700u
#endif
#ifndef S_IRUSR
#define S_IRUSR 0400u
#endif
#ifndef S_IWUSR
#define S_IWUSR 0200u
#endif
#ifndef S_IXUSR
#define S_IXUSR 0100u
#endif
#ifndef S_IRWXG
#define S_IRWXG 070u
#endif
#ifndef S_IRGRP
#define S_IRGRP 040u
#endif
#ifndef S_IWGRP
#define S_IWGRP 020u
#endif
#ifndef S_IXGRP
#define S_IXGRP 010u
#endif
#ifndef S_IRWXO
#define S_IRWXO 07u
#endif
#ifndef S_IROTH
#define S_IROTH 04u
#endif
#ifndef S_IWOTH
#define S_IWOTH 02u
#endif
#ifndef S_IXOTH
#define S_IXOTH 01u
#endif
#ifndef S_IRWXUGO
#define S_IRWXUGO 0777u
#endif
#ifndef S_IALLUGO
// The twelve bits below S_IFMT: the nine of S_IRWXUGO plus set-id and sticky. With S_IFMT they
// cover exactly 16 bits, 0177777, which is why a u16 holds a whole mode.
#define S_IALLUGO 07777u
#endif
#ifndef S_ISLNK
// The cast keeps the comparison unsigned whatever integer type m has. For 0120777 the mask leaves
// 0120000, so this is true and S_ISREG is false, although the S_IFREG bit is set in it.
#define S_ISLNK(m) ((((unsigned)(m)) & S_IFMT) == S_IFLNK)
#endif
#ifndef S_ISREG
#define S_ISREG(m) ((((unsigned)(m)) & S_IFMT) == S_IFREG)
#endif
#ifndef S_ISDIR
#define S_ISDIR(m) ((((unsigned)(m)) & S_IFMT) == S_IFDIR)
#endif
#ifndef S_ISCHR
#define S_ISCHR(m) ((((unsigned)(m)) & S_IFMT) == S_IFCHR)
#endif
#ifndef S_ISBLK
#define S_ISBLK(m) ((((unsigned)(m)) & S_IFMT) == S_IFBLK)
#endif
#ifndef S_ISFIFO
#define S_ISFIFO(m) ((((unsigned)(m)) & S_IFMT) == S_IFIFO)
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) ((((unsigned)(m)) & S_IFMT) == S_IFSOCK)
#endif

#include <morvu/types.h>
#include <morvu/uidgid.h>

// The status of an inode as file systems report it; zeroed before use.
struct stat_time {
    // Signed, so times before the epoch are negative.
    s64 sec;
    u32 nsec;
};

struct stat_record {
    u32 result_mask;
    u16 mode;
    u32 nlink;
    u32 blksize;
    u64 attributes;
    // Says which bits of attributes carry meaning: a clear attribute is a real "no" only where its
    // bit is set here, otherwise it is merely not reported.
    u64 attributes_mask;
    u64 ino;
    u32 dev;
    u32 rdev;
    kuid_t uid;
    kgid_t gid;
    s64 size;
    stat_time atime, mtime, ctime, btime;
    u64 blocks;
    u64 mnt_id;
};

constexpr u32 statx_type = 0x1;
constexpr u32 statx_mode = 0x2;
constexpr u32 statx_nlink = 0x4;
constexpr u32 statx_uid = 0x8;
constexpr u32 statx_gid = 0x10;
constexpr u32 statx_atime = 0x20;
constexpr u32 statx_mtime = 0x40;
constexpr u32 statx_ctime = 0x80;
constexpr u32 statx_ino = 0x100;
constexpr u32 statx_size = 0x200;
constexpr u32 statx_blocks = 0x400;
// The union of the eleven bits from statx_type to statx_blocks. Birth time and mount id lie
// outside it and have to be named separately.
constexpr u32 statx_basic_stats = 0x7ff;
constexpr u32 statx_btime = 0x800;
constexpr u32 statx_mnt_id = 0x1000;
constexpr u32 statx_reserved = 0x80000000u;

constexpr u64 statx_attr_automount = 0x1000;
constexpr u64 statx_attr_mount_root = 0x2000;
constexpr u64 statx_attr_dax = 0x200000;

constexpr unsigned at_symlink_nofollow = 0x100;
constexpr unsigned at_no_automount = 0x800;
constexpr unsigned at_empty_path = 0x1000;
// A two-bit field, not a flag: mask with it, then compare. Zero is a value of its own, meaning
// neither of the two choices below.
constexpr unsigned at_statx_sync_type = 0x6000;
constexpr unsigned at_statx_force_sync = 0x2000;
constexpr unsigned at_statx_dont_sync = 0x4000;

// The user layouts of 32-bit programs. Every field holds its big-endian
// value, so the bytes are right whatever the host.
struct user_old_stat {
    // Eight halfwords take 16 bytes, so st_size needs no hidden padding before it. Inode, link
    // count and ids have only 16 bits here, and times have no nanoseconds.
    u16 st_dev, st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad;
    u32 st_size, atime_sec, mtime_sec, ctime_sec;
};
static_assert(sizeof(user_old_stat) == 32);
static_assert(__builtin_offsetof(user_old_stat, st_rdev) == 12);
static_assert(__builtin_offsetof(user_old_stat, st_size) == 16);
static_assert(__builtin_offsetof(user_old_stat, ctime_sec) == 28);

struct user_stat {
    u32 st_dev, st_ino, st_mode;
    // The link count is a halfword; st_pad fills its word so that st_uid falls on 16.
    u16 st_nlink, st_pad;
    u32 st_uid, st_gid, st_rdev, st_size, st_blksize, st_blocks;
    u32 atime_sec, atime_nsec, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    u32 st_unused[2];
};
static_assert(sizeof(user_stat) == 72);
static_assert(__builtin_offsetof(user_stat, st_nlink) == 12);
static_assert(__builtin_offsetof(user_stat, st_uid) == 16);
static_assert(__builtin_offsetof(user_stat, st_size) == 28);
static_assert(__builtin_offsetof(user_stat, st_blocks) == 36);
static_assert(__builtin_offsetof(user_stat, atime_sec) == 40);
static_assert(__builtin_offsetof(user_stat, mtime_sec) == 48);
static_assert(__builtin_offsetof(user_stat, ctime_nsec) == 60);
static_assert(__builtin_offsetof(user_stat, st_unused) == 64);

struct user_stat64 {
    u64 st_dev, st_ino;
    u32 st_mode, st_nlink, st_uid, st_gid;
    u64 st_rdev;
    u16 st_pad;
    // Together with st_pad this brings st_size to 48, a multiple of 8. All padding is spelled out,
    // so the offsets hold even for a compiler that aligns u64 to 4 bytes.
    u8 st_align[6];
    u64 st_size;
    u32 st_blksize, st_align2;
    u64 st_blocks;
    u32 atime_sec, atime_nsec, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    u32 st_unused[2];
} __attribute__((aligned(8)));
static_assert(sizeof(user_stat64) == 104);
static_assert(__builtin_offsetof(user_stat64, st_ino) == 8);
static_assert(__builtin_offsetof(user_stat64, st_mode) == 16);
static_assert(__builtin_offsetof(user_stat64, st_gid) == 28);
static_assert(__builtin_offsetof(user_stat64, st_rdev) == 32);
static_assert(__builtin_offsetof(user_stat64, st_pad) == 40);
static_assert(__builtin_offsetof(user_stat64, st_size) == 48);
static_assert(__builtin_offsetof(user_stat64, st_blksize) == 56);
static_assert(__builtin_offsetof(user_stat64, st_blocks) == 64);
static_assert(__builtin_offsetof(user_stat64, atime_sec) == 72);
static_assert(__builtin_offsetof(user_stat64, mtime_sec) == 80);
// The six time words are contiguous from 72, so the last lies at 72 + 5 * 4 = 92.
static_assert(__builtin_offsetof(user_stat64, ctime_nsec) == 92);
static_assert(__builtin_offsetof(user_stat64, st_unused) == 96);

struct user_statx_time {
    u64 sec;
    u32 nsec;
    // Rounds the entry up to 16 bytes, which puts the four times of user_statx at 64, 80, 96 and
    // 112.
    u32 reserved;
};
static_assert(sizeof(user_statx_time) == 16);

struct user_statx {
    u32 stx_mask, stx_blksize;
    u64 stx_attributes;
    u32 stx_nlink, stx_uid, stx_gid;
    u16 stx_mode, stx_spare0;
    u64 stx_ino, stx_size, stx_blocks, stx_attributes_mask;
    // The order differs from stat_record, where mtime comes second and btime last, so times must
    // be matched by name and not copied as a block.
    user_statx_time stx_atime, stx_btime, stx_ctime, stx_mtime;
    u32 stx_rdev_major, stx_rdev_minor, stx_dev_major, stx_dev_minor;
    u64 stx_mnt_id;
    // 13 * 8 = 104 bytes, from 152 up to the fixed size of 256. A new field must take its room
    // from here.
    u64 stx_spare[13];
} __attribute__((aligned(8)));
static_assert(sizeof(user_statx) == 256);
static_assert(__builtin_offsetof(user_statx, stx_attributes) == 8);
static_assert(__builtin_offsetof(user_statx, stx_nlink) == 16);
static_assert(__builtin_offsetof(user_statx, stx_mode) == 28);
static_assert(__builtin_offsetof(user_statx, stx_ino) == 32);
static_assert(__builtin_offsetof(user_statx, stx_size) == 40);
static_assert(__builtin_offsetof(user_statx, stx_blocks) == 48);
static_assert(__builtin_offsetof(user_statx, stx_attributes_mask) == 56);
static_assert(__builtin_offsetof(user_statx, stx_atime) == 64);
static_assert(__builtin_offsetof(user_statx, stx_btime) == 80);
static_assert(__builtin_offsetof(user_statx, stx_ctime) == 96);
static_assert(__builtin_offsetof(user_statx, stx_mtime) == 112);
static_assert(__builtin_offsetof(user_statx, stx_rdev_major) == 128);
static_assert(__builtin_offsetof(user_statx, stx_dev_minor) == 140);
static_assert(__builtin_offsetof(user_statx, stx_mnt_id) == 144);
static_assert(__builtin_offsetof(user_statx, stx_spare) == 152);

// Device encodings of the layouts, from the kernel's 12:20 split.
constexpr u32 stat_dev_major(u32 dev) { return dev >> 20; }
// With stat_dev_major this splits the number without loss: 0x00800001 gives major 8, minor 1.
constexpr u32 stat_dev_minor(u32 dev) { return dev & 0xfffff; }
// Exact only while major and minor are both below 256: 8 and 1 give 0x0801. The minor is not
// masked, so a larger one would run into the major's bits.
constexpr u16 old_encode_dev(u32 dev) { return (u16)((stat_dev_major(dev) << 8) | stat_dev_minor(dev)); }
// Lossless: the minor's low 8 bits stay at the bottom, the 12-bit major goes to bits 8-19 and the
// minor's upper 12 bits to bits 20-31. Major 8, minor 0x123 gives 0x23 | 0x800 | 0x100000 =
// 0x00100823. When both are below 256 the result equals old_encode_dev's.
constexpr u32 new_encode_dev(u32 dev)
{
    u32 ma = stat_dev_major(dev), mi = stat_dev_minor(dev);
    return (mi & 0xff) | (ma << 8) | ((mi & ~0xffu) << 12);
}

// Fill a user layout; ids are already mapped for the caller. The old and
// ordinary layouts report -EOVERFLOW for what they cannot hold.
[[nodiscard]] int stat_fill_old(const stat_record *st, user_old_stat *out);
// Inode, size and blocks narrow from 64 to 32 bits here and the link count from 32 to 16, so check
// the result before using out.
[[nodiscard]] int stat_fill(const stat_record *st, user_stat *out);
// Inode, size and blocks keep their full 64 bits in this layout, and there is no overflow result.
void stat_fill64(const stat_record *st, user_stat64 *out);
// The 64-bit layout stored straight into a word-aligned user record whose
// range the caller checked: 0 or -EFAULT.
[[nodiscard]] int stat_store64(const stat_record *st, user_stat64 *out);
void stat_fill_statx(const stat_record *st, user_statx *out);
