// Converting an inode's status into the layouts user space reads.
#include <morvu/byteorder.h>
#include <morvu/errno.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

// Converts one stat_record into big-endian records of several widths. The two narrow layouts can
// refuse a value with -EOVERFLOW, whereas the 64-bit and statx ones have no such check.
// stat_store64 produces the same user_stat64 record as stat_fill64 but writes it straight to user
// space word by word, so the two have to be changed together.
int stat_fill_old(const stat_record *st, user_old_stat *out)
{
    // Checked before anything is written, so out is untouched on failure. An inode number of
    // 0x10000 would otherwise be cut to 0.
    if (st->ino > 0xffff || st->nlink > 0xffff || st->size > 0x7fffffff)
        return -EOVERFLOW;
    // Clears padding and unassigned fields too, so no stale memory goes out with the record.
    memset(out, 0, sizeof(*out));
    out->st_dev = cpu_to_be16(old_encode_dev(st->dev));
    out->st_ino = cpu_to_be16((u16)st->ino);
    out->st_mode = cpu_to_be16(st->mode);
    out->st_nlink = cpu_to_be16((u16)st->nlink);
    out->st_uid = cpu_to_be16((u16)st->uid);
    out->st_gid = cpu_to_be16((u16)st->gid);
    out->st_rdev = cpu_to_be16(old_encode_dev(st->rdev));
    out->st_size = cpu_to_be32((u32)st->size);
    out->atime_sec = cpu_to_be32((u32)st->atime.sec);
    out->mtime_sec = cpu_to_be32((u32)st->mtime.sec);
    out->ctime_sec = cpu_to_be32((u32)st->ctime.sec);
    return 0;
}

int stat_fill(const stat_record *st, user_stat *out)
{
    // st_nlink is 16 bits wide here as well, while inode numbers may use 32 and size stays below 2
    // GiB.
    if (st->size > 0x7fffffff || st->ino > 0xffffffffull || st->nlink > 0xffff)
        return -EOVERFLOW;
    memset(out, 0, sizeof(*out));
    out->st_dev = cpu_to_be32(new_encode_dev(st->dev));
    out->st_ino = cpu_to_be32((u32)st->ino);
    out->st_mode = cpu_to_be32(st->mode);
    out->st_nlink = cpu_to_be16((u16)st->nlink);
    out->st_uid = cpu_to_be32(st->uid);
    out->st_gid = cpu_to_be32(st->gid);
    out->st_rdev = cpu_to_be32(new_encode_dev(st->rdev));
    out->st_size = cpu_to_be32((u32)st->size);
    out->st_blksize = cpu_to_be32(st->blksize);
    out->st_blocks = cpu_to_be32((u32)st->blocks);
    out->atime_sec = cpu_to_be32((u32)st->atime.sec);
    out->atime_nsec = cpu_to_be32(st->atime.nsec);
    out->mtime_sec = cpu_to_be32((u32)st->mtime.sec);
    out->mtime_nsec = cpu_to_be32(st->mtime.nsec);
    out->ctime_sec = cpu_to_be32((u32)st->ctime.sec);
    out->ctime_nsec = cpu_to_be32(st->ctime.nsec);
    return 0;
}

// Inode number, size and block count have 64-bit fields, so there is no overflow result to return.
void stat_fill64(const stat_record *st, user_stat64 *out)
{
    memset(out, 0, sizeof(*out));
    out->st_dev = cpu_to_be64(new_encode_dev(st->dev));
    out->st_ino = cpu_to_be64(st->ino);
    out->st_mode = cpu_to_be32(st->mode);
    out->st_nlink = cpu_to_be32(st->nlink);
    out->st_uid = cpu_to_be32(st->uid);
    out->st_gid = cpu_to_be32(st->gid);
    out->st_rdev = cpu_to_be64(new_encode_dev(st->rdev));
    out->st_size = cpu_to_be64((u64)st->size);
    out->st_blksize = cpu_to_be32(st->blksize);
    out->st_blocks = cpu_to_be64(st->blocks);
    out->atime_sec = cpu_to_be32((u32)st->atime.sec);
    out->atime_nsec = cpu_to_be32(st->atime.nsec);
    out->mtime_sec = cpu_to_be32((u32)st->mtime.sec);
    out->mtime_nsec = cpu_to_be32(st->mtime.nsec);
    out->ctime_sec = cpu_to_be32((u32)st->ctime.sec);
    out->ctime_nsec = cpu_to_be32(st->ctime.nsec);
}

// Offsets are in bytes from the start of the record, and 64-bit fields take two words, high half
// first. There is no memset, so the gaps need their own zero stores, or old user memory would show
// through.
int stat_store64(const stat_record *st, user_stat64 __user *out)
{
    u32 __user *w = reinterpret_cast<u32 __user *>(out);
    int err = 0;
    const u32 dev = new_encode_dev(st->dev), rdev = new_encode_dev(st->rdev);
    const u64 ino = st->ino, size = (u64)st->size, blocks = st->blocks;
#define STORE(off, v) user_store_word(w, off, cpu_to_be32((u32)(v)), err)
    // Upper half of st_dev, since the encoded device number has 32 bits.
    STORE(0, 0);
    STORE(4, dev);
    // Inode 0x100000002 stores 1 here and 2 in the next word.
    STORE(8, ino >> 32);
    STORE(12, ino);
    STORE(16, st->mode);
    STORE(20, st->nlink);
    STORE(24, st->uid);
    STORE(28, st->gid);
    STORE(32, 0);
    STORE(36, rdev);
    STORE(40, 0);
    STORE(44, 0);
    STORE(48, size >> 32);
    STORE(52, size);
    STORE(56, st->blksize);
    STORE(60, 0);
    STORE(64, blocks >> 32);
    STORE(68, blocks);
    STORE(72, st->atime.sec);
    STORE(76, st->atime.nsec);
    STORE(80, st->mtime.sec);
    STORE(84, st->mtime.nsec);
    STORE(88, st->ctime.sec);
    STORE(92, st->ctime.nsec);
    STORE(96, 0);
    STORE(100, 0);
#undef STORE
    // The offsets above are plain numbers; this stops the build if the structure moves away from
    // them at the points tested.
    static_assert(sizeof(user_stat64) == 104 && __builtin_offsetof(user_stat64, st_rdev) == 32 &&
                  __builtin_offsetof(user_stat64, st_blocks) == 64 &&
                  __builtin_offsetof(user_stat64, atime_sec) == 72 &&
                  __builtin_offsetof(user_stat64, st_unused) == 96);
    return err;
}

// Seconds keep their sign as two's complement bits, so -1 goes out as all ones. The last member is
// explicitly zero.
static user_statx_time statx_time(const stat_time &t)
{
    return {cpu_to_be64((u64)t.sec), cpu_to_be32(t.nsec), 0};
}

void stat_fill_statx(const stat_record *st, user_statx *out)
{
    memset(out, 0, sizeof(*out));
    // Tells user space which of the fields below hold real values.
    out->stx_mask = cpu_to_be32(st->result_mask);
    out->stx_blksize = cpu_to_be32(st->blksize);
    out->stx_attributes = cpu_to_be64(st->attributes);
    out->stx_nlink = cpu_to_be32(st->nlink);
    out->stx_uid = cpu_to_be32(st->uid);
    out->stx_gid = cpu_to_be32(st->gid);
    out->stx_mode = cpu_to_be16(st->mode);
    out->stx_ino = cpu_to_be64(st->ino);
    out->stx_size = cpu_to_be64((u64)st->size);
    out->stx_blocks = cpu_to_be64(st->blocks);
    out->stx_attributes_mask = cpu_to_be64(st->attributes_mask);
    out->stx_atime = statx_time(st->atime);
    out->stx_btime = statx_time(st->btime);
    out->stx_ctime = statx_time(st->ctime);
    out->stx_mtime = statx_time(st->mtime);
    // Major and minor go out as separate words here, not packed into one number as in the other
    // layouts.
    out->stx_rdev_major = cpu_to_be32(stat_dev_major(st->rdev));
    out->stx_rdev_minor = cpu_to_be32(stat_dev_minor(st->rdev));
    out->stx_dev_major = cpu_to_be32(stat_dev_major(st->dev));
    out->stx_dev_minor = cpu_to_be32(stat_dev_minor(st->dev));
    out->stx_mnt_id = cpu_to_be64(st->mnt_id);
}
