// The character devices "mtd%d" (read-write, even minors) and "mtd%dro"
// (odd minors) on major 90: raw reads, writes and erases of a flash device
// and the ioctls flash tools use. The records below are a fixed interface
// for user space.
#include <morvu/mtd/partitions.h>
#include <morvu/mtd/blktrans.h>
#include "mtdcore.h"
#include <morvu/cdev.h>
#include <morvu/cred.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

// ---- User records ----

struct mtd_user_info {
    u8 type;
    // Explicit padding puts flags at offset 4. The handler zeroes the whole record, so these bytes
    // and the reserved words reach the user as zero.
    u8 pad[3];
    u32 flags;
    u32 size;
    u32 erasesize;
    u32 writesize;
    u32 oobsize;
    u32 reserved[2];
};
static_assert(sizeof(mtd_user_info) == 32);

struct mtd_user_erase {
    u32 start;
    u32 length;
};
static_assert(sizeof(mtd_user_erase) == 8);

struct mtd_user_erase64 {
    u64 start;
    u64 length;
};
static_assert(sizeof(mtd_user_erase64) == 16);

struct mtd_user_oob_buf {
    u32 start;
    u32 length;
    // A user address held in 32 bits, which keeps the record at 12 bytes whatever the kernel's
    // pointer size.
    u32 ptr;
};
static_assert(sizeof(mtd_user_oob_buf) == 12);

struct mtd_user_oob_buf64 {
    u64 start;
    // Fills the gap so that length sits at offset 12 and ptr at 16; the handlers do not read it.
    u32 reserved;
    u32 length;
    u64 ptr;
};
static_assert(sizeof(mtd_user_oob_buf64) == 24 && __builtin_offsetof(mtd_user_oob_buf64, length) == 12);

struct mtd_user_region_info {
    u32 offset;
    u32 erasesize;
    u32 numblocks;
    u32 regionindex;
};
static_assert(sizeof(mtd_user_region_info) == 16);

struct mtd_user_oob_info {
    u32 useecc;
    u32 eccbytes;
    // Up to eight free sections as pairs of offset and length; rows without a section stay zero.
    u32 oobfree[8][2];
    u32 eccpos[32];
};
static_assert(sizeof(mtd_user_oob_info) == 200 && __builtin_offsetof(mtd_user_oob_info, eccpos) == 72);

struct mtd_user_otp_info {
    u32 start;
    u32 length;
    u32 locked;
};
// The sizes must match because ioc_otp_region_info copies an array of mtd_otp_region to the user
// as it is.
static_assert(sizeof(mtd_user_otp_info) == 12 && sizeof(mtd_user_otp_info) == sizeof(mtd_otp_region));

struct mtd_user_ecc_layout {
    u32 eccbytes;
    u32 eccpos[64];
    // Sum of the lengths listed in oobfree, so free sections beyond the eighth are not counted.
    u32 oobavail;
    u32 oobfree[8][2];
};
static_assert(sizeof(mtd_user_ecc_layout) == 328 && __builtin_offsetof(mtd_user_ecc_layout, oobavail) == 260);

struct mtd_user_ecc_stats {
    u32 corrected;
    u32 failed;
    u32 badblocks;
    u32 bbtblocks;
};
static_assert(sizeof(mtd_user_ecc_stats) == 16 && sizeof(mtd_user_ecc_stats) == sizeof(mtd_ecc_counters));

struct mtd_user_write_req {
    u64 start;
    u64 len;
    u64 ooblen;
    u64 usr_data;
    u64 usr_oob;
    u8 mode;
    u8 padding[7];
};
static_assert(sizeof(mtd_user_write_req) == 48 && __builtin_offsetof(mtd_user_write_req, mode) == 40);

// The block layer's partition request and record.
struct blkpg_request_rec {
    s32 op;
    s32 flags;
    s32 datalen;
    // 32-bit user address of a blkpg_partition_rec.
    u32 data;
};
static_assert(sizeof(blkpg_request_rec) == 16);

struct blkpg_partition_rec {
    s64 start;
    s64 length;
    s32 pno;
    char devname[64];
    char volname[64];
    // Names the tail padding that the 8-byte alignment of the s64 fields calls for: 148 bytes of
    // fields become 152.
    u8 pad[4];
};
static_assert(sizeof(blkpg_partition_rec) == 152 && __builtin_offsetof(blkpg_partition_rec, volname) == 84);

// ---- Command words: direction, record size, type and number ----

constexpr u32 ioc_none = 1, ioc_out = 2, ioc_in = 4, ioc_both = 6;

// Packs a command word: 3 bits of direction from bit 29, 13 bits of size, then a byte each for
// type and number. For mtd_ioc_get_info, 2 << 29 is 0x40000000, 32 << 16 is 0x200000 and 'M' << 8
// is 0x4D00; with number 1 that gives 0x40204D01.
constexpr u32 ioc_word(u32 dir, u32 size, u32 type, u32 nr) { return dir << 29 | size << 16 | type << 8 | nr; }

constexpr u32 mtd_ioc_get_info = 0x40204D01;
constexpr u32 mtd_ioc_erase = 0x80084D02;
constexpr u32 mtd_ioc_write_oob = 0xC00C4D03;
constexpr u32 mtd_ioc_read_oob = 0xC00C4D04;
constexpr u32 mtd_ioc_lock = 0x80084D05;
constexpr u32 mtd_ioc_unlock = 0x80084D06;
constexpr u32 mtd_ioc_get_region_count = 0x40044D07;
constexpr u32 mtd_ioc_get_region_info = 0xC0104D08;
constexpr u32 mtd_ioc_get_oob_info = 0x40C84D0A;
constexpr u32 mtd_ioc_get_bad_block = 0x80084D0B;
constexpr u32 mtd_ioc_set_bad_block = 0x80084D0C;
// The direction bits are part of the fixed number and do not tell which way the data moves. This
// word says out, yet its handler reads the mode from the user; the next one says in, yet its
// handler writes a count back.
constexpr u32 mtd_ioc_otp_select = 0x40044D0D;
constexpr u32 mtd_ioc_otp_region_count = 0x80044D0E;
constexpr u32 mtd_ioc_otp_region_info = 0x800C4D0F;
constexpr u32 mtd_ioc_otp_lock = 0x400C4D10;
constexpr u32 mtd_ioc_get_ecc_layout = 0x41484D11;
constexpr u32 mtd_ioc_get_ecc_stats = 0x40104D12;
constexpr u32 mtd_ioc_file_mode = 0x20004D13;
constexpr u32 mtd_ioc_erase64 = 0x80104D14;
constexpr u32 mtd_ioc_write_oob64 = 0xC0184D15;
constexpr u32 mtd_ioc_read_oob64 = 0xC0184D16;
constexpr u32 mtd_ioc_is_locked = 0x40084D17;
constexpr u32 mtd_ioc_write = 0xC0304D18;
constexpr u32 blk_ioc_partition = 0x20001269;
constexpr u32 blk_ioc_rescan = 0x2000125F;

constexpr u32 M = 'M';
// The literal words are checked against the record sizes: a record that grows would otherwise
// silently change its command number and break existing user programs.
static_assert(mtd_ioc_get_info == ioc_word(ioc_out, sizeof(mtd_user_info), M, 1));
static_assert(mtd_ioc_erase == ioc_word(ioc_in, sizeof(mtd_user_erase), M, 2));
static_assert(mtd_ioc_write_oob == ioc_word(ioc_both, sizeof(mtd_user_oob_buf), M, 3));
static_assert(mtd_ioc_read_oob == ioc_word(ioc_both, sizeof(mtd_user_oob_buf), M, 4));
static_assert(mtd_ioc_lock == ioc_word(ioc_in, sizeof(mtd_user_erase), M, 5));
static_assert(mtd_ioc_unlock == ioc_word(ioc_in, sizeof(mtd_user_erase), M, 6));
static_assert(mtd_ioc_get_region_count == ioc_word(ioc_out, sizeof(int), M, 7));
static_assert(mtd_ioc_get_region_info == ioc_word(ioc_both, sizeof(mtd_user_region_info), M, 8));
static_assert(mtd_ioc_get_oob_info == ioc_word(ioc_out, sizeof(mtd_user_oob_info), M, 10));
static_assert(mtd_ioc_get_bad_block == ioc_word(ioc_in, sizeof(s64), M, 11));
static_assert(mtd_ioc_set_bad_block == ioc_word(ioc_in, sizeof(s64), M, 12));
static_assert(mtd_ioc_otp_select == ioc_word(ioc_out, sizeof(int), M, 13));
static_assert(mtd_ioc_otp_region_count == ioc_word(ioc_in, sizeof(int), M, 14));
static_assert(mtd_ioc_otp_region_info == ioc_word(ioc_in, sizeof(mtd_user_otp_info), M, 15));
static_assert(mtd_ioc_otp_lock == ioc_word(ioc_out, sizeof(mtd_user_otp_info), M, 16));
static_assert(mtd_ioc_get_ecc_layout == ioc_word(ioc_out, sizeof(mtd_user_ecc_layout), M, 17));
static_assert(mtd_ioc_get_ecc_stats == ioc_word(ioc_out, sizeof(mtd_user_ecc_stats), M, 18));
static_assert(mtd_ioc_file_mode == ioc_word(ioc_none, 0, M, 19));
static_assert(mtd_ioc_erase64 == ioc_word(ioc_in, sizeof(mtd_user_erase64), M, 20));
static_assert(mtd_ioc_write_oob64 == ioc_word(ioc_both, sizeof(mtd_user_oob_buf64), M, 21));
static_assert(mtd_ioc_read_oob64 == ioc_word(ioc_both, sizeof(mtd_user_oob_buf64), M, 22));
static_assert(mtd_ioc_is_locked == ioc_word(ioc_out, sizeof(mtd_user_erase), M, 23));
static_assert(mtd_ioc_write == ioc_word(ioc_both, sizeof(mtd_user_write_req), M, 24));
static_assert(blk_ioc_partition == ioc_word(ioc_none, 0, 0x12, 105));
static_assert(blk_ioc_rescan == ioc_word(ioc_none, 0, 0x12, 95));

// ---- Files ----

enum file_mode : int { file_mode_normal = 0, file_mode_otp_factory = 1, file_mode_otp_user = 2, file_mode_raw = 3 };

// State of one open file. It holds a reference on the device from open to release, and its mode is
// private to the open, so two openers of one device can work in different modes.
struct mtd_cdev_file {
    mtd_device *mtd;
    int mode;
};

// Serialises opens and ioctl handlers, so two ioctls on one file cannot change its mode at the
// same time.
DEFINE_MUTEX(mtd_cdev_mutex);

mtd_cdev_file *file_rec(file *f) { return static_cast<mtd_cdev_file *>(f->private_data); }
bool opened_for_write(const file *f) { return f->f_modebits & fm_write; }

// A pointer field of a record: 32-bit user addresses.
void __user *uptr(u64 addr) { return reinterpret_cast<void __user *>((uintptr_t)(u32)addr); }
void __user *uarg(unsigned long arg) { return reinterpret_cast<void __user *>(arg); }

// The raw copy functions return nonzero when bytes were left uncopied; these wrappers turn that
// round, so true means that all was copied.
bool copy_in(void *dst, unsigned long arg, size_t n) { return !_copy_from_user(dst, uarg(arg), n); }
bool copy_out(unsigned long arg, const void *src, size_t n) { return !_copy_to_user(uarg(arg), src, n); }
bool put_u32(unsigned long addr, u32 v) { return !_copy_to_user(uarg(addr), &v, sizeof(v)); }

// A user buffer copied in; a range that runs past the 32-bit address space
// cannot be user memory and faults.
void *user_buffer(u64 addr, u64 len)
{
    void __user *p = uptr(addr);
    // With addr 0xfffff000 the room is 0xfff, so a length of 0x1000 is refused. The check is made
    // in 64 bits, before the length is narrowed for the calls that follow. On success the caller
    // owns the copy and must kfree it.
    if (len > 0xffffffffull - (u32)addr || !user_range_ok(p, (unsigned long)len))
        return ERR_PTR(-EFAULT);
    return memdup_user(p, (size_t)len);
}

int mtd_cdev_open(inode *in, file *f)
{
    const unsigned minor = MINOR(in->i_rdev);
    // Two minors share a device: minor 4 is device 2 read-write and minor 5 is the same device
    // read-only, which is why an odd minor refuses a writer.
    const int index = (int)(minor >> 1);
    if ((minor & 1) && opened_for_write(f))
        return -EACCES;
    mutex_lock(&mtd_cdev_mutex);
    int ret = 0;
    mtd_device *mtd = get_mtd_device(nullptr, index);
    // Declared ahead of the gotos, since C++ does not allow a jump past an initialised variable
    // into its scope.
    mtd_cdev_file *rec = nullptr;
    if (IS_ERR(mtd)) {
        ret = (int)PTR_ERR(mtd);
        // No reference was obtained, so this error skips the put; failures after this point must
        // go through it.
        goto out;
    }
    if (mtd->type == mtd_type_absent) {
        ret = -ENODEV;
        goto put;
    }
    if (opened_for_write(f) && !(mtd->flags & mtd_flag_writable)) {
        ret = -EACCES;
        goto put;
    }
    rec = static_cast<mtd_cdev_file *>(kzalloc(sizeof(*rec), GFP_KERNEL));
    if (!rec) {
        ret = -ENOMEM;
        goto put;
    }
    rec->mtd = mtd;
    rec->mode = file_mode_normal;
    // From here the file owns both the record and the device reference, and release gives them
    // back.
    f->private_data = rec;
    goto out;
put:
    put_mtd_device(mtd);
out:
    mutex_unlock(&mtd_cdev_mutex);
    return ret;
}

int mtd_cdev_release(inode *, file *f)
{
    mtd_cdev_file *rec = file_rec(f);
    // The sync needs the device, so it comes before the reference is dropped.
    if (opened_for_write(f))
        mtd_sync(rec->mtd);
    put_mtd_device(rec->mtd);
    f->private_data = nullptr;
    kfree(rec);
    return 0;
}

loff_t mtd_cdev_llseek(file *f, loff_t offset, int whence)
{
    // The device size bounds the position in each mode, the OTP modes included.
    return fixed_size_llseek(f, offset, whence, (loff_t)file_rec(f)->mtd->size);
}

int mtd_cdev_mmap(file *, vm_area_struct *) { return -ENODEV; }

ssize_t mtd_cdev_read(file *f, char __user *ubuf, size_t count, loff_t *ppos)
{
    mtd_cdev_file *rec = file_rec(f);
    mtd_device *mtd = rec->mtd;
    loff_t pos = *ppos;
    // Clips to the end of the device: with a size of 1000, a read of 200 at 900 becomes 100. A
    // position at or past the end gives 0, which is end of file.
    if ((u64)pos + count > mtd->size)
        count = (u64)pos < mtd->size ? (size_t)(mtd->size - (u64)pos) : 0;
    if (!count)
        return 0;
    size_t size = count;
    // The allocator takes size by address and may lower it, so the loop below moves at most size
    // bytes per round through this one buffer.
    auto *kbuf = static_cast<u8 *>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        const size_t len = min(count, size);
        size_t done = 0;
        int ret;
        switch (rec->mode) {
        case file_mode_otp_factory:
            ret = mtd_read_fact_prot_reg(mtd, pos, len, &done, kbuf);
            break;
        case file_mode_otp_user:
            ret = mtd_read_user_prot_reg(mtd, pos, len, &done, kbuf);
            break;
        case file_mode_raw: {
            mtd_oob_request req = {};
            req.mode = mtd_oob_raw;
            req.data_len = len;
            req.data_buf = kbuf;
            ret = mtd_read_oob(mtd, pos, &req);
            // The request interface reports its progress in the request, so it is copied to done
            // for the common code below.
            done = req.data_done;
            break;
        }
        default:
            ret = mtd_read(mtd, pos, len, &done, kbuf);
            break;
        }
        // Damaged data is delivered: dump tools check the counters.
        if (ret && !mtd_is_bitflip_or_eccerr(ret)) {
            kfree(kbuf);
            return ret;
        }
        pos += (loff_t)done;
        if (_copy_to_user(ubuf, kbuf, done)) {
            kfree(kbuf);
            return -EFAULT;
        }
        *ppos = pos;
        total += (ssize_t)done;
        ubuf += done;
        count -= done;
        // A successful call that moved nothing would repeat for ever; this ends the loop with the
        // total so far.
        if (!done)
            break;
    }
    kfree(kbuf);
    return total;
}

ssize_t mtd_cdev_write(file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
    mtd_cdev_file *rec = file_rec(f);
    mtd_device *mtd = rec->mtd;
    loff_t pos = *ppos;
    // A write at or past the end is an error, unlike a read there, which returns 0.
    if ((u64)pos >= mtd->size)
        return -ENOSPC;
    if ((u64)pos + count > mtd->size)
        count = (size_t)(mtd->size - (u64)pos);
    if (!count)
        return 0;
    size_t size = count;
    auto *kbuf = static_cast<u8 *>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        const size_t len = min(count, size);
        if (_copy_from_user(kbuf, ubuf, len)) {
            kfree(kbuf);
            return -EFAULT;
        }
        size_t done = 0;
        int ret;
        switch (rec->mode) {
        case file_mode_otp_factory:
            // The factory area has no write path; done stays 0 and the error ends the call.
            ret = -EROFS;
            break;
        case file_mode_otp_user:
            ret = mtd_write_user_prot_reg(mtd, pos, len, &done, kbuf);
            break;
        case file_mode_raw: {
            mtd_oob_request req = {};
            req.mode = mtd_oob_raw;
            req.data_len = len;
            req.data_buf = kbuf;
            ret = mtd_write_oob(mtd, pos, &req);
            done = req.data_done;
            break;
        }
        default:
            ret = mtd_write(mtd, pos, len, &done, kbuf);
            break;
        }
        // The area filled up after some data was written: report the short count, and let the next
        // write return the error. With nothing written, -ENOSPC is returned at once.
        if (ret == -ENOSPC && total)
            break;
        if (ret) {
            kfree(kbuf);
            return ret;
        }
        pos += (loff_t)done;
        *ppos = pos;
        total += (ssize_t)done;
        ubuf += done;
        count -= done;
        if (!done)
            break;
    }
    kfree(kbuf);
    return total;
}

// ---- ioctl helpers ----

int mtd_cdev_select_otp(mtd_cdev_file *rec, int mode)
{
    size_t retlen;
    switch (mode) {
    case file_mode_otp_factory:
        // An empty read serves as a probe for OTP support. Only -EOPNOTSUPP counts as a refusal;
        // other results are ignored, since no data was wanted.
        if (mtd_read_fact_prot_reg(rec->mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP)
            return -EOPNOTSUPP;
        break;
    case file_mode_otp_user:
        if (mtd_read_user_prot_reg(rec->mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP)
            return -EOPNOTSUPP;
        break;
    case file_mode_normal:
        break;
    // Raw mode ends up here too: it can be chosen only through ioc_file_mode.
    default:
        return -EINVAL;
    }
    // Reached only for an accepted mode, so a refusal leaves rec->mode as the caller set it.
    rec->mode = mode;
    return 0;
}

// Common part of both OOB read commands. The low bits of start choose the byte within the page's
// OOB area and the rest chooses the page: with a writesize of 2048, start 0x1010 means OOB offset
// 16 of the page at 0x1000. The mask works only for a writesize that is a power of two. count_addr
// is the user field that receives the number of bytes read.
int read_oob(mtd_cdev_file *rec, u64 start, u32 length, u64 buf, unsigned long count_addr)
{
    mtd_device *mtd = rec->mtd;
    if (length > 4096)
        return -EINVAL;
    mtd_oob_request req = {};
    req.oob_len = length;
    req.oob_offset = (u32)(start & (mtd->writesize - 1));
    req.mode = rec->mode == file_mode_raw ? mtd_oob_raw : mtd_oob_place;
    if (req.oob_offset && length > mtd->oobsize - req.oob_offset)
        return -EINVAL;
    // At least one byte is requested, so a zero length still gets a real buffer.
    req.oob_buf = static_cast<u8 *>(kmalloc(max<size_t>(length, 1), GFP_KERNEL));
    if (!req.oob_buf)
        return -ENOMEM;
    start &= ~(u64)(mtd->writesize - 1);
    int ret = mtd_read_oob(mtd, (loff_t)start, &req);
    // The count is stored even when the read failed, so the user can see how far it got. Only
    // oob_done bytes are copied out, because the rest of the buffer was never filled.
    if (!put_u32(count_addr, (u32)req.oob_done))
        ret = -EFAULT;
    else if (req.oob_done && _copy_to_user(uptr(buf), req.oob_buf, req.oob_done))
        ret = -EFAULT;
    kfree(req.oob_buf);
    // The OOB bytes are delivered even with ECC errors.
    return mtd_is_bitflip_or_eccerr(ret) ? 0 : ret;
}

int write_oob(mtd_cdev_file *rec, u64 start, u32 length, u64 buf, unsigned long count_addr)
{
    mtd_device *mtd = rec->mtd;
    if (length > 4096)
        return -EINVAL;
    // Asked of the master, and before the user's data is copied in, so an unsupported device costs
    // no allocation.
    if (!mtd_get_master(mtd)->write_oob_fn)
        return -EOPNOTSUPP;
    mtd_oob_request req = {};
    req.oob_len = length;
    req.oob_offset = (u32)(start & (mtd->writesize - 1));
    req.mode = rec->mode == file_mode_raw ? mtd_oob_raw : mtd_oob_place;
    if (req.oob_offset && length > mtd->oobsize - req.oob_offset)
        return -EINVAL;
    void *data = user_buffer(buf, length);
    // user_buffer returns an error pointer, never to be passed to kfree.
    if (IS_ERR(data))
        return (int)PTR_ERR(data);
    req.oob_buf = static_cast<u8 *>(data);
    start &= ~(u64)(mtd->writesize - 1);
    int ret = mtd_write_oob(mtd, (loff_t)start, &req);
    // As in read_oob, the count is reported on failure too; a fault while storing it replaces the
    // write's own result.
    if (!put_u32(count_addr, (u32)req.oob_done))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

int erase_range(mtd_device *mtd, u64 start, u64 length)
{
    auto *req = static_cast<mtd_erase_request *>(kzalloc(sizeof(mtd_erase_request), GFP_KERNEL));
    if (!req)
        return -ENOMEM;
    req->start = start;
    req->length = length;
    const int ret = mtd_erase(mtd, req);
    kfree(req);
    return ret;
}

// ---- ioctl handlers: (file record, file, argument) ----

using ioctl_handler = long (*)(mtd_cdev_file *rec, file *f, unsigned long arg);

long ioc_get_info(mtd_cdev_file *rec, file *, unsigned long arg)
{
    const mtd_device *mtd = rec->mtd;
    // Zeroed as a whole because the record is copied out with its padding, which would otherwise
    // carry old stack bytes.
    mtd_user_info info = {};
    info.type = mtd->type;
    info.flags = mtd->flags;
    // The record has room for the low 32 bits of the size only.
    info.size = (u32)mtd->size;
    info.erasesize = mtd->erasesize;
    info.writesize = mtd->writesize;
    info.oobsize = mtd->oobsize;
    return copy_out(arg, &info, sizeof(info)) ? 0 : -EFAULT;
}

long ioc_erase(mtd_cdev_file *rec, file *, unsigned long arg)
{
    auto *req = static_cast<mtd_erase_request *>(kzalloc(sizeof(mtd_erase_request), GFP_KERNEL));
    if (!req)
        return -ENOMEM;
    mtd_user_erase e;
    int ret = -EFAULT;
    if (copy_in(&e, arg, sizeof(e))) {
        req->start = e.start;
        req->length = e.length;
        ret = mtd_erase(rec->mtd, req);
    }
    kfree(req);
    return ret;
}

// Takes 64-bit positions, which the 32-bit record of ioc_erase cannot express beyond 4 GiB.
long ioc_erase64(mtd_cdev_file *rec, file *, unsigned long arg)
{
    mtd_user_erase64 e;
    if (!copy_in(&e, arg, sizeof(e)))
        return -EFAULT;
    return erase_range(rec->mtd, e.start, e.length);
}

long ioc_write_oob(mtd_cdev_file *rec, file *, unsigned long arg)
{
    mtd_user_oob_buf b;
    if (!copy_in(&b, arg, sizeof(b)))
        return -EFAULT;
    // The count goes back into the length field of the user's own record, replacing the requested
    // length.
    return write_oob(rec, b.start, b.length, b.ptr, arg + __builtin_offsetof(mtd_user_oob_buf, length));
}

long ioc_read_oob(mtd_cdev_file *rec, file *, unsigned long arg)
{
    mtd_user_oob_buf b;
    if (!copy_in(&b, arg, sizeof(b)))
        return -EFAULT;
    // This command returns its count in start, whereas the other three OOB commands use length.
    // User programs depend on the field, so the two must not be made alike.
    return read_oob(rec, b.start, b.length, b.ptr, arg + __builtin_offsetof(mtd_user_oob_buf, start));
}

long ioc_write_oob64(mtd_cdev_file *rec, file *, unsigned long arg)
{
    mtd_user_oob_buf64 b;
    if (!copy_in(&b, arg, sizeof(b)))
        return -EFAULT;
    // Only the low half of the 64-bit pointer field is used, in line with uptr.
    return write_oob(rec, b.start, b.length, (u32)b.ptr, arg + __builtin_offsetof(mtd_user_oob_buf64, length));
}

long ioc_read_oob64(mtd_cdev_file *rec, file *, unsigned long arg)
{
    mtd_user_oob_buf64 b;
    if (!copy_in(&b, arg, sizeof(b)))
        return -EFAULT;
    return read_oob(rec, b.start, b.length, (u32)b.ptr, arg + __builtin_offsetof(mtd_user_oob_buf64, length));
}

// One body for lock, unlock and the lock query; the operation is a template argument, so each use
// is a plain function that fits the table. Its result is handed on unchanged, which is how the
// answer of mtd_is_locked reaches the user.
template <int (*Op)(mtd_device *, loff_t, u64)>
long ioc_lock_op(mtd_cdev_file *rec, file *, unsigned long arg)
{
    mtd_user_erase e;
    if (!copy_in(&e, arg, sizeof(e)))
        return -EFAULT;
    return Op(rec->mtd, e.start, e.length);
}

long ioc_get_region_count(mtd_cdev_file *rec, file *, unsigned long arg)
{
    const int n = rec->mtd->numeraseregions;
    return copy_out(arg, &n, sizeof(n)) ? 0 : -EFAULT;
}

long ioc_get_region_info(mtd_cdev_file *rec, file *, unsigned long arg)
{
    const mtd_device *mtd = rec->mtd;
    mtd_user_region_info ri;
    if (!copy_in(&ri, arg, sizeof(ri)))
        return -EFAULT;
    // The index is unsigned and comes from the user, so this check must precede the array access.
    // A device with no regions refuses each index.
    if (ri.regionindex >= (u32)mtd->numeraseregions)
        return -EINVAL;
    const mtd_erase_region &r = mtd->erase_regions[ri.regionindex];
    ri.offset = (u32)r.region_start;
    ri.erasesize = r.region_erasesize;
    ri.numblocks = r.block_count;
    return copy_out(arg, &ri, sizeof(ri)) ? 0 : -EFAULT;
}

long ioc_get_oob_info(mtd_cdev_file *rec, file *, unsigned long arg)
{
    mtd_device *mtd = rec->mtd;
    // Checked here so that a missing layout gives -EOPNOTSUPP, and not the -ENOTSUPP of the layout
    // functions.
    if (!mtd_get_master(mtd)->oob_layout)
        return -EOPNOTSUPP;
    mtd_user_oob_info info = {};
    mtd_oob_region region;
    for (int section = 0;; section++) {
        const int err = mtd_ooblayout_ecc(mtd, section, &region);
        if (err == -ERANGE)
            break;
        if (err)
            return err;
        // The old record has room for 32 positions. A layout that does not fit is refused, not cut
        // short: after 24 bytes, a section of 12 would make 36 and gives -EINVAL.
        if (info.eccbytes + region.length > 32)
            return -EINVAL;
        for (u32 i = 0; i < region.length; i++)
            info.eccpos[info.eccbytes++] = region.offset + i;
    }
    // A ninth free section and those after it are left out without an error.
    for (int i = 0; i < 8; i++) {
        const int err = mtd_ooblayout_free(mtd, i, &region);
        if (err == -ERANGE)
            break;
        if (err)
            return err;
        info.oobfree[i][0] = region.offset;
        info.oobfree[i][1] = region.length;
    }
    info.useecc = 2;
    return copy_out(arg, &info, sizeof(info)) ? 0 : -EFAULT;
}

long ioc_get_ecc_layout(mtd_cdev_file *rec, file *, unsigned long arg)
{
    mtd_device *mtd = rec->mtd;
    if (!mtd_get_master(mtd)->oob_layout)
        return -EOPNOTSUPP;
    auto *layout = static_cast<mtd_user_ecc_layout *>(kzalloc(sizeof(mtd_user_ecc_layout), GFP_KERNEL));
    if (!layout)
        return -ENOMEM;
    mtd_oob_region region;
    bool walk_free = true;
    // Unlike ioc_get_oob_info, this stops quietly at 64 positions, even in the middle of a
    // section, so eccbytes can be smaller than the layout's real total.
    for (int section = 0; layout->eccbytes < 64; section++) {
        const int err = mtd_ooblayout_ecc(mtd, section, &region);
        if (err) {
            // Free sections are listed after a normal end or a full table. Another error skips
            // them, and the record goes out with what was gathered so far.
            walk_free = err == -ERANGE;
            break;
        }
        for (u32 i = 0; i < region.length && layout->eccbytes < 64; i++)
            layout->eccpos[layout->eccbytes++] = region.offset + i;
    }
    for (int i = 0; walk_free && i < 8; i++) {
        if (mtd_ooblayout_free(mtd, i, &region))
            break;
        layout->oobfree[i][0] = region.offset;
        layout->oobfree[i][1] = region.length;
        layout->oobavail += region.length;
    }
    const bool ok = copy_out(arg, layout, sizeof(*layout));
    kfree(layout);
    return ok ? 0 : -EFAULT;
}

long ioc_get_bad_block(mtd_cdev_file *rec, file *, unsigned long arg)
{
    s64 ofs;
    if (!copy_in(&ofs, arg, sizeof(ofs)))
        return -EFAULT;
    // The answer is the return value of the ioctl itself; nothing is written to the user's offset.
    return mtd_block_isbad(rec->mtd, ofs);
}

long ioc_set_bad_block(mtd_cdev_file *rec, file *, unsigned long arg)
{
    s64 ofs;
    if (!copy_in(&ofs, arg, sizeof(ofs)))
        return -EFAULT;
    return mtd_block_markbad(rec->mtd, ofs);
}

long ioc_otp_select(mtd_cdev_file *rec, file *f, unsigned long arg)
{
    int mode;
    if (!copy_in(&mode, arg, sizeof(mode)))
        return -EFAULT;
    // Falls back to normal first, so a refused selection leaves the file in normal mode and not in
    // its former one.
    rec->mode = file_mode_normal;
    const int ret = mtd_cdev_select_otp(rec, mode);
    // A position in one area means nothing in another, so the file starts again from 0.
    f->f_offset = 0;
    return ret;
}

// The OTP regions of the file's mode into a 4096-byte buffer; the length
// written, or an error.
long otp_regions(mtd_cdev_file *rec, mtd_otp_region *buf, size_t *retlen)
{
    *retlen = 0;
    switch (rec->mode) {
    case file_mode_otp_factory:
        return mtd_get_fact_prot_info(rec->mtd, 4096, retlen, buf);
    case file_mode_otp_user:
        return mtd_get_user_prot_info(rec->mtd, 4096, retlen, buf);
    // Normal and raw mode have no OTP area to describe, so one must be selected first.
    default:
        return -EINVAL;
    }
}

long ioc_otp_region_count(mtd_cdev_file *rec, file *, unsigned long arg)
{
    auto *buf = static_cast<mtd_otp_region *>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    size_t retlen;
    long ret = otp_regions(rec, buf, &retlen);
    if (!ret) {
        // The driver reports bytes, the user wants entries: 36 bytes of 12-byte records are 3
        // regions.
        const int n = (int)(retlen / sizeof(mtd_otp_region));
        ret = copy_out(arg, &n, sizeof(n)) ? 0 : -EFAULT;
    }
    kfree(buf);
    return ret;
}

long ioc_otp_region_info(mtd_cdev_file *rec, file *, unsigned long arg)
{
    auto *buf = static_cast<mtd_otp_region *>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    size_t retlen;
    long ret = otp_regions(rec, buf, &retlen);
    if (!ret)
        ret = copy_out(arg, buf, min<size_t>(retlen, 4096)) ? 0 : -EFAULT;
    kfree(buf);
    return ret;
}

long ioc_otp_lock(mtd_cdev_file *rec, file *, unsigned long arg)
{
    mtd_user_otp_info oi;
    if (!copy_in(&oi, arg, sizeof(oi)))
        return -EFAULT;
    // Only the user area can be locked, and only by a file that has already switched to it.
    if (rec->mode != file_mode_otp_user)
        return -EINVAL;
    return mtd_lock_user_prot_reg(rec->mtd, oi.start, oi.length);
}

long ioc_get_ecc_stats(mtd_cdev_file *rec, file *, unsigned long arg)
{
    const mtd_ecc_counters &c = rec->mtd->ecc_counters;
    const mtd_user_ecc_stats st = {c.corrected_bits, c.ecc_failures, c.bad_blocks, c.bbt_blocks};
    return copy_out(arg, &st, sizeof(st)) ? 0 : -EFAULT;
}

long ioc_file_mode(mtd_cdev_file *rec, file *f, unsigned long arg)
{
    rec->mode = file_mode_normal;
    long ret = 0;
    // Here arg is the mode itself, not a user address. The mode has already been reset to normal,
    // so a refused request leaves the file there.
    switch (arg) {
    case file_mode_otp_factory:
    case file_mode_otp_user:
        ret = mtd_cdev_select_otp(rec, (int)arg);
        break;
    case file_mode_raw: {
        const mtd_device *master = mtd_get_master(rec->mtd);
        // Raw reads and writes go through mtd_read_oob and mtd_write_oob, so the mode is accepted
        // only if the master has both callbacks.
        if (!master->read_oob_fn || !master->write_oob_fn)
            return -EOPNOTSUPP;
        rec->mode = file_mode_raw;
        break;
    }
    case file_mode_normal:
        break;
    default:
        ret = -EINVAL;
        break;
    }
    f->f_offset = 0;
    return ret;
}

long ioc_write(mtd_cdev_file *rec, file *, unsigned long arg)
{
    mtd_device *mtd = rec->mtd;
    mtd_user_write_req w;
    if (!copy_in(&w, arg, sizeof(w)))
        return -EFAULT;
    if (!mtd_get_master(mtd)->write_oob_fn)
        return -EOPNOTSUPP;
    mtd_oob_request req = {};
    req.mode = w.mode;
    req.oob_offset = 0;
    // Lengths the device cannot take are refused before they are copied in:
    // a user length of up to 4 GiB must not become an allocation.
    if (w.usr_data && (w.start > mtd->size || w.len > mtd->size - w.start))
        return -EINVAL;
    // The limit is the OOB of the whole device: 1 MiB with 2048-byte pages and 64 OOB bytes per
    // page is 512 * 64 = 32768 bytes.
    if (w.usr_oob && w.ooblen > mtd_div_by_ws(mtd->size, mtd) * mtd->oobsize)
        return -EINVAL;
    // Either half may be left out by passing a zero address. Its pointer then stays null and its
    // length 0, and kfree accepts the null.
    void *data = nullptr, *oob = nullptr;
    if (w.usr_data) {
        data = user_buffer(w.usr_data, w.len);
        if (IS_ERR(data))
            return (int)PTR_ERR(data);
        req.data_len = (size_t)w.len;
    }
    if (w.usr_oob) {
        oob = user_buffer(w.usr_oob, w.ooblen);
        if (IS_ERR(oob)) {
            // The data copy is already owned here and must be released on this way out.
            kfree(data);
            return (int)PTR_ERR(oob);
        }
        req.oob_len = (size_t)w.ooblen;
    }
    req.data_buf = static_cast<u8 *>(data);
    req.oob_buf = static_cast<u8 *>(oob);
    const int ret = mtd_write_oob(mtd, (loff_t)w.start, &req);
    kfree(data);
    kfree(oob);
    return ret;
}

long ioc_partition(mtd_cdev_file *rec, file *, unsigned long arg)
{
    blkpg_request_rec a;
    if (!copy_in(&a, arg, sizeof(a)))
        return -EFAULT;
    // This command needs the admin capability instead of a file opened for writing, which is why
    // its table row has needs_write false.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    blkpg_partition_rec p;
    if (_copy_from_user(&p, uptr(a.data), sizeof(p)))
        return -EFAULT;
    switch (a.op) {
    case 1: {
        // Partitions are added to a whole device only, not inside another partition.
        if (mtd_is_partition(rec->mtd))
            return -EINVAL;
        // The name comes from the user and may fill all 64 bytes, so it is ended here before it is
        // used as a string.
        p.devname[sizeof(p.devname) - 1] = '\0';
        const int err = mtd_add_partition(rec->mtd, p.devname, p.start, p.length);
        // The new partition's block disk shows as a registration's would.
        if (!err)
            blktrans_add_pending_disks();
        return err;
    }
    case 2:
        if (p.pno < 0)
            return -EINVAL;
        return mtd_del_partition(rec->mtd, p.pno);
    default:
        return -EINVAL;
    }
}

// Accepted as a success with nothing done, so tools that ask for a rescan after changing
// partitions do not fail.
long ioc_rescan(mtd_cdev_file *, file *, unsigned long) { return 0; }

// One command. needs_write is checked by mtd_cdev_ioctl before the handler runs; record_size is
// used only by the compile-time check below, so handlers must still copy their own record with the
// right size.
struct ioctl_row {
    u32 cmd;
    ioctl_handler handler;
    bool needs_write;
    u32 record_size;
};

constexpr ioctl_row ioctl_table[] = {
    {mtd_ioc_get_info, ioc_get_info, false, sizeof(mtd_user_info)},
    {mtd_ioc_erase, ioc_erase, true, sizeof(mtd_user_erase)},
    {mtd_ioc_write_oob, ioc_write_oob, true, sizeof(mtd_user_oob_buf)},
    {mtd_ioc_read_oob, ioc_read_oob, false, sizeof(mtd_user_oob_buf)},
    {mtd_ioc_lock, ioc_lock_op<mtd_lock>, true, sizeof(mtd_user_erase)},
    {mtd_ioc_unlock, ioc_lock_op<mtd_unlock>, true, sizeof(mtd_user_erase)},
    {mtd_ioc_get_region_count, ioc_get_region_count, false, sizeof(int)},
    {mtd_ioc_get_region_info, ioc_get_region_info, false, sizeof(mtd_user_region_info)},
    {mtd_ioc_get_oob_info, ioc_get_oob_info, false, sizeof(mtd_user_oob_info)},
    {mtd_ioc_get_bad_block, ioc_get_bad_block, false, sizeof(s64)},
    {mtd_ioc_set_bad_block, ioc_set_bad_block, true, sizeof(s64)},
    {mtd_ioc_otp_select, ioc_otp_select, false, sizeof(int)},
    {mtd_ioc_otp_region_count, ioc_otp_region_count, false, sizeof(int)},
    {mtd_ioc_otp_region_info, ioc_otp_region_info, false, sizeof(mtd_user_otp_info)},
    {mtd_ioc_otp_lock, ioc_otp_lock, true, sizeof(mtd_user_otp_info)},
    {mtd_ioc_get_ecc_layout, ioc_get_ecc_layout, false, sizeof(mtd_user_ecc_layout)},
    {mtd_ioc_get_ecc_stats, ioc_get_ecc_stats, false, sizeof(mtd_user_ecc_stats)},
    {mtd_ioc_file_mode, ioc_file_mode, false, 0},
    {mtd_ioc_erase64, ioc_erase64, true, sizeof(mtd_user_erase64)},
    {mtd_ioc_write_oob64, ioc_write_oob64, true, sizeof(mtd_user_oob_buf64)},
    {mtd_ioc_read_oob64, ioc_read_oob64, false, sizeof(mtd_user_oob_buf64)},
    {mtd_ioc_is_locked, ioc_lock_op<mtd_is_locked>, false, sizeof(mtd_user_erase)},
    {mtd_ioc_write, ioc_write, true, sizeof(mtd_user_write_req)},
    {blk_ioc_partition, ioc_partition, false, sizeof(blkpg_request_rec)},
    {blk_ioc_rescan, ioc_rescan, false, 0},
};
// A command added or removed has to change this count too, so a row cannot be lost unnoticed.
static_assert(sizeof(ioctl_table) / sizeof(ioctl_table[0]) == 25);

// The MTD commands carry their record size in the word.
constexpr bool table_sizes_match()
{
    // Takes the type from bits 8 to 15 and the size from bits 16 to 28: 0x41484D11 gives 'M' and
    // 0x148, the 328 bytes of mtd_user_ecc_layout. The two block layer words have another type and
    // carry size 0, so they are passed over.
    for (const ioctl_row &row : ioctl_table)
        if ((row.cmd >> 8 & 0xff) == 'M' && (row.cmd >> 16 & 0x1fff) != row.record_size)
            return false;
    return true;
}
static_assert(table_sizes_match());

// Looks up the command, checks the right to write, then runs the handler under the mutex. An
// unknown command gives -ENOTTY and a read-only file gives -EPERM, both before the lock is taken
// or user memory is touched.
long mtd_cdev_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    const ioctl_row *row = nullptr;
    for (const ioctl_row &r : ioctl_table)
        if (r.cmd == cmd)
            row = &r;
    if (!row)
        return -ENOTTY;
    if (row->needs_write && !opened_for_write(f))
        return -EPERM;
    mutex_lock(&mtd_cdev_mutex);
    const long ret = row->handler(file_rec(f), f, arg);
    mutex_unlock(&mtd_cdev_mutex);
    return ret;
}

constexpr file_operations mtd_cdev_fops = {
    .llseek = mtd_cdev_llseek,
    .read = mtd_cdev_read,
    .write = mtd_cdev_write,
    .ioctl_op = mtd_cdev_ioctl,
    .mmap = mtd_cdev_mmap,
    .open = mtd_cdev_open,
    .release = mtd_cdev_release,
};

} // namespace

int mtd_cdev_init()
{
    // Claims 2^20 minors, enough for 524288 devices at two minors each. Only a negative result is
    // a failure.
    const int ret = __register_chrdev(mtd_char_major, 0, 1u << 20, "mtd", &mtd_cdev_fops);
    if (ret < 0) {
        pr_err("Can't allocate major number %d for MTD\n", mtd_char_major);
        return ret;
    }
    return 0;
}

// The major, first minor and count must be the same as in mtd_cdev_init, so that the range
// released is the one claimed.
void mtd_cdev_exit() { __unregister_chrdev(mtd_char_major, 0, 1u << 20, "mtd"); }
