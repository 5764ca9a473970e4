// The ioctls of block-device files: sizes, read-only state, read-ahead,
// partitions, discard and zeroing, geometry and reservations; everything
// else goes to the driver.
#include <morvu/blkdev.h>
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/blk_ioctl.h>

namespace {

// Answers the ioctls made on a block device. blkdev_ioctl tries common_ioctl first, whose switch
// answers simple queries on the spot and hands larger commands to a helper; a result of
// -ENOIOCTLCMD sends the call on to the driver's own hook. The argument is usually a user address,
// which put_val and get_val copy through with -EFAULT on failure, but the read-ahead setters take
// it as the number itself. The read-only and flush commands go through driver_first before the
// generic work. Helpers that change the device test a capability or the write mode before they
// act.
template <typename T> int put_val(unsigned long arg, T v)
{
    return _copy_to_user(reinterpret_cast<void __user *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}
template <typename T> int get_val(unsigned long arg, T *v)
{
    return _copy_from_user(v, reinterpret_cast<const void __user *>(arg), sizeof(*v)) ? -EFAULT : 0;
}

int blkpg_partition_request(block_device *bdev, unsigned long recp, int op)
{
    // The capability is tested before user memory is read, so an unprivileged caller gets -EACCES
    // whatever address it passes.
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    blkpg_partition p;
    if (get_val(recp, &p))
        return -EFAULT;
    // The request must come through the whole disk, and partition numbers start at 1.
    if (bdev_is_partition(bdev) || p.pno <= 0)
        return -EINVAL;
    // Deleting needs the number alone, so it leaves before start and length are checked; those
    // fields may hold anything here.
    if (op == blkpg_del_partition)
        return blkpg_part_del(bdev, p.pno);
    // The end is tested by subtraction because start + length could overflow a signed value. The
    // length is known to be positive by the time the subtraction is done.
    if (p.start < 0 || p.length <= 0 || p.start > 0x7fffffffffffffffll - p.length)
        return -EINVAL;
    // The mask test relies on the block size being a power of two. With 4096-byte blocks a start
    // of 1048576 passes, while 1049088 leaves 512 and gives -EINVAL.
    const long long lbs = bdev_logical_block_size(bdev);
    if ((p.start & (lbs - 1)) || (p.length & (lbs - 1)))
        return -EINVAL;
    // User space gives bytes and the partition code takes 512-byte sectors: 1048576 becomes 2048.
    const u64 start = (u64)p.start >> 9, length = (u64)p.length >> 9;
    switch (op) {
    case blkpg_add_partition:
        return blkpg_part_add(bdev, p.pno, start, length);
    case blkpg_resize_partition:
        return blkpg_part_resize(bdev, p.pno, start, length);
    default:
        return -EINVAL;
    }
}

int blkpg_ioctl(block_device *bdev, unsigned long arg)
{
    // Two copies are made from user space: this outer record holds the operation and the address
    // of the partition record, which blkpg_partition_request then reads.
    blkpg_ioctl_arg a;
    if (get_val(arg, &a))
        return -EFAULT;
    return blkpg_partition_request(bdev, a.data, a.op);
}

int rescan_partitions(block_device *bdev, u32 mode)
{
    gendisk *disk = bdev->bd_disk;
    // A disk with one minor and no extended numbers has no device numbers to give to partitions.
    if (!(disk->flags & disk_flag_ext_devt) && disk->minors <= 1)
        return -EINVAL;
    if (disk->flags & disk_flag_no_part_scan)
        return -EINVAL;
    if (bdev_is_partition(bdev))
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    // Partitions in use would lose their devices in a rescan, so the call is refused with -EBUSY.
    if (bdev->bd_part_count)
        return -EBUSY;
    // The disk is marked before it is reopened, so the open below finds the request for a scan.
    // The open and the put are made for that effect alone.
    set_bit(disk_state_need_part_scan, &disk->state);
    // No holder is passed to the open, so the exclusive bit must go. The put uses the same reduced
    // mode to match the open.
    mode &= ~FMODE_EXCL;
    block_device *b = blkdev_get_by_dev(bdev->bd_dev, mode, nullptr);
    if (IS_ERR(b))
        return (int)PTR_ERR(b);
    blkdev_put(b, mode);
    return 0;
}

int discard_request(block_device *bdev, u32 mode, unsigned long arg, bool secure)
{
    if (!(mode & FMODE_WRITE))
        return -EBADF;
    request_queue *q = bdev_get_queue(bdev);
    if (!q || !blk_queue_flag_test(qflag_discard, q))
        return -EOPNOTSUPP;
    blk_range r;
    if (get_val(arg, &r))
        return -EFAULT;
    // Both values are in bytes and must be whole 512-byte sectors, since the shifts below would
    // silently drop a remainder.
    if ((r.start & 511) || (r.len & 511))
        return -EINVAL;
    // The second test catches a sum that wraps past 64 bits and would look small enough to the
    // first.
    if (r.start + r.len > (u64)bdev->bd_inode->i_size || r.start + r.len < r.start)
        return -EINVAL;
    // The cached range goes before the device is told to discard, or stale pages could outlive the
    // data. The last byte is inclusive: start 4096 and length 8192 give 4096 to 12287.
    int err = truncate_bdev_range(bdev, mode, (loff_t)r.start, (loff_t)(r.start + r.len - 1));
    if (err)
        return err;
    return blkdev_issue_discard(bdev, r.start >> 9, r.len >> 9, GFP_KERNEL, secure ? discard_flag_secure : 0);
}

int zeroout_request(block_device *bdev, u32 mode, unsigned long arg)
{
    if (!(mode & FMODE_WRITE))
        return -EBADF;
    blk_range r;
    if (get_val(arg, &r))
        return -EFAULT;
    if ((r.start & 511) || (r.len & 511))
        return -EINVAL;
    // The end is inclusive, which also rejects an empty range: start 4096 with length 0 gives
    // 4095, below the start, and start 0 wraps to the largest value, beyond the device.
    const u64 end = r.start + r.len - 1;
    if (end >= (u64)bdev->bd_inode->i_size || end < r.start)
        return -EINVAL;
    int err = truncate_bdev_range(bdev, mode, (loff_t)r.start, (loff_t)end);
    if (err)
        return err;
    return blkdev_issue_zeroout(bdev, r.start >> 9, r.len >> 9, GFP_KERNEL, zero_flag_keep_allocated);
}

// Gives null when the disk has no operations at all, so the reservation helpers test one pointer
// and then the single hook they need.
const blk_pr_ops *pr_ops_of(block_device *bdev)
{
    return bdev->bd_disk->ops ? static_cast<const blk_pr_ops *>(bdev->bd_disk->ops->pr_ops) : nullptr;
}

int pr_register(block_device *bdev, unsigned long arg)
{
    const blk_pr_ops *ops = pr_ops_of(bdev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!ops || !ops->pr_register)
        return -EOPNOTSUPP;
    pr_registration reg;
    if (get_val(arg, &reg))
        return -EFAULT;
    // Unknown flag bits are refused rather than ignored, so a caller learns that its request was
    // not understood.
    if (reg.flags & ~pr_fl_ignore_key)
        return -EOPNOTSUPP;
    return ops->pr_register(bdev, reg.old_key, reg.new_key, reg.flags);
}

int pr_reserve(block_device *bdev, unsigned long arg)
{
    const blk_pr_ops *ops = pr_ops_of(bdev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!ops || !ops->pr_reserve)
        return -EOPNOTSUPP;
    pr_reservation rsv;
    if (get_val(arg, &rsv))
        return -EFAULT;
    if (rsv.flags & ~pr_fl_ignore_key)
        return -EOPNOTSUPP;
    return ops->pr_reserve(bdev, rsv.key, rsv.type, rsv.flags);
}

int pr_release(block_device *bdev, unsigned long arg)
{
    const blk_pr_ops *ops = pr_ops_of(bdev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!ops || !ops->pr_release)
        return -EOPNOTSUPP;
    pr_reservation rsv;
    if (get_val(arg, &rsv))
        return -EFAULT;
    // Unlike registering and reserving, a release accepts no flags.
    if (rsv.flags)
        return -EOPNOTSUPP;
    return ops->pr_release(bdev, rsv.key, rsv.type);
}

// Serves two commands that differ only in the abort argument handed to the driver.
int pr_preempt(block_device *bdev, unsigned long arg, bool abort)
{
    const blk_pr_ops *ops = pr_ops_of(bdev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!ops || !ops->pr_preempt)
        return -EOPNOTSUPP;
    pr_preempt_rec p;
    if (get_val(arg, &p))
        return -EFAULT;
    if (p.flags)
        return -EOPNOTSUPP;
    return ops->pr_preempt(bdev, p.old_key, p.new_key, p.type, abort);
}

int pr_clear(block_device *bdev, unsigned long arg)
{
    const blk_pr_ops *ops = pr_ops_of(bdev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!ops || !ops->pr_clear)
        return -EOPNOTSUPP;
    pr_clear_rec c;
    if (get_val(arg, &c))
        return -EFAULT;
    if (c.flags)
        return -EOPNOTSUPP;
    return ops->pr_clear(bdev, c.key);
}

// The read-only and flush commands ask the driver first.
int driver_first(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg, bool *done)
{
    *done = false;
    const blk_disk_ops *ops = bdev->bd_disk->ops;
    if (!ops || !ops->ioctl)
        return 0;
    const int ret = ops->ioctl(bdev, mode, cmd, arg);
    // These three codes are taken to mean that the driver does not handle the command, and the
    // generic work goes on. Another result, 0 included, is final and is returned as it stands.
    if (ret != -EINVAL && ret != -ENOTTY && ret != -ENOIOCTLCMD) {
        *done = true;
        return ret;
    }
    return 0;
}

int set_ro(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    bool done;
    int ret = driver_first(bdev, mode, cmd, arg, &done);
    if (done)
        return ret;
    int n;
    if (get_val(arg, &n))
        return -EFAULT;
    // The driver can refuse the change here; set_device_ro runs only after it agrees, so the
    // generic state does not change on failure.
    const blk_disk_ops *ops = bdev->bd_disk->ops;
    if (ops && ops->read_only_set) {
        ret = ops->read_only_set(bdev, n != 0);
        if (ret)
            return ret;
    }
    set_device_ro(bdev, n);
    return 0;
}

int flush_buffers(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    bool done;
    int ret = driver_first(bdev, mode, cmd, arg, &done);
    if (done)
        return ret;
    (void)fsync_bdev(bdev);
    // Dirty data was written just above, so the cached pages can now be dropped.
    invalidate_bdev(bdev);
    return 0;
}

int get_geometry(block_device *bdev, unsigned long arg)
{
    if (!arg)
        return -EINVAL;
    const blk_disk_ops *ops = bdev->bd_disk->ops;
    if (!ops || !ops->getgeo)
        return -ENOTTY;
    // Zeroed first, because the whole structure is copied out and bytes the driver leaves alone
    // would otherwise carry stack contents to user space.
    hd_geometry geo = {};
    // The start comes from the partition being asked about and is set before the driver fills in
    // the rest.
    geo.start = (u32)bdev->bd_part->start_sect;
    int ret = ops->getgeo(bdev, &geo);
    if (ret)
        return ret;
    return _copy_to_user(reinterpret_cast<void __user *>(arg), &geo, sizeof(geo)) ? -EFAULT : 0;
}

int set_block_size(block_device *bdev, u32 mode, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!arg)
        return -EINVAL;
    int n;
    if (get_val(arg, &n))
        return -EFAULT;
    // A caller with an exclusive open already keeps others out, so the size is set directly.
    if (mode & FMODE_EXCL)
        return set_blocksize(bdev, n);
    // Only the address matters: it names this function as the holder for a brief exclusive open.
    // If someone else holds the device the open fails and the caller sees -EBUSY.
    static char holder;
    block_device *b = blkdev_get_by_dev(bdev->bd_dev, mode | FMODE_EXCL, &holder);
    if (IS_ERR(b))
        return -EBUSY;
    int ret = set_blocksize(b, n);
    blkdev_put(b, mode | FMODE_EXCL);
    return ret;
}

int alignment_offset_of(block_device *bdev)
{
    request_queue *q = bdev_get_queue(bdev);
    if (!q)
        return 0;
    if (q->limits.misaligned)
        return -1;
    if (!bdev_is_partition(bdev))
        return (int)q->limits.alignment_offset;
    // The result is the distance in bytes from the start to the next aligned boundary. With g
    // 4096, no queue offset and start sector 63, 63 % 8 is 7, so (4096 - 3584) % 4096 gives 512.
    // Adding g first keeps the subtraction from going below zero.
    const u32 g = max(q->limits.physical_block_size, q->limits.io_min);
    if (g < 512)
        return 0;
    const u32 granule = g / 512;
    return (int)((g + q->limits.alignment_offset - 512 * (u32)(bdev->bd_part->start_sect % granule)) % g);
}

int common_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg)
{
    request_queue *q = bdev_get_queue(bdev);
    switch (cmd) {
    case blkcmd_get_geometry:
        return get_geometry(bdev, arg);
    case blkcmd_set_ro:
        return set_ro(bdev, mode, cmd, arg);
    case blkcmd_get_ro:
        return put_val<int>(arg, bdev_read_only(bdev) ? 1 : 0);
    case blkcmd_rescan_parts:
        return rescan_partitions(bdev, mode);
    case blkcmd_get_sectors32: {
        const u64 size = (u64)bdev->bd_inode->i_size >> 9;
        // The answer is a 32-bit sector count, so a device of 2 TiB or more gets -EFBIG instead of
        // a cut number.
        if (size > 0xffffffffull)
            return -EFBIG;
        return put_val<u32>(arg, (u32)size);
    }
    case blkcmd_flush_buffers:
        return flush_buffers(bdev, mode, cmd, arg);
    case blkcmd_set_readahead:
    case blkcmd_set_fs_readahead:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        // The argument counts 512-byte sectors and is stored as pages, rounded down: with
        // 4096-byte pages 256 becomes 32, and 7 becomes 0.
        bdev->bd_bdi->readahead_pages = arg * 512 / PAGE_SIZE;
        return 0;
    case blkcmd_get_readahead:
    case blkcmd_get_fs_readahead:
        if (!arg)
            return -EINVAL;
        return put_val<u32>(arg, (u32)(bdev->bd_bdi->readahead_pages * PAGE_SIZE) / 512);
    case blkcmd_get_max_sectors:
        // The caller's variable has 16 bits, so larger limits are reported as 65535 rather than
        // wrapped.
        return put_val<u16>(arg, (u16)min<u32>(q ? q->limits.max_sectors : 0, 65535));
    case blkcmd_get_logical_block_size:
        return put_val<u32>(arg, bdev_logical_block_size(bdev));
    case blkcmd_partition:
        return blkpg_ioctl(bdev, arg);
    case blkcmd_get_block_size:
        return put_val<u32>(arg, block_size(bdev));
    case blkcmd_set_block_size:
        return set_block_size(bdev, mode, arg);
    case blkcmd_get_bytes:
        return put_val<u64>(arg, (u64)bdev->bd_inode->i_size);
    case blkcmd_trace_setup:
    case blkcmd_trace_start:
    case blkcmd_trace_stop:
    case blkcmd_trace_teardown:
        // This code differs from -ENOIOCTLCMD on purpose of the caller's test: blkdev_ioctl
        // returns it at once and the driver is not asked.
        return -ENOTTY;
    case blkcmd_discard:
        return discard_request(bdev, mode, arg, false);
    case blkcmd_secure_discard:
        return discard_request(bdev, mode, arg, true);
    case blkcmd_get_io_min:
        return put_val<u32>(arg, q ? q->limits.io_min : 0);
    case blkcmd_get_io_opt:
        return put_val<u32>(arg, q ? q->limits.io_opt : 0);
    case blkcmd_get_alignment_offset:
        return put_val<int>(arg, alignment_offset_of(bdev));
    case blkcmd_get_physical_block_size:
        return put_val<u32>(arg, q ? q->limits.physical_block_size : 512);
    case blkcmd_get_discard_zeroes:
        return put_val<u32>(arg, 0);
    case blkcmd_get_rotational:
        return put_val<u16>(arg, (q && blk_queue_flag_test(qflag_nonrotational, q)) ? 0 : 1);
    case blkcmd_zero_out:
        return zeroout_request(bdev, mode, arg);
    case blkcmd_zone_report:
    case blkcmd_zone_reset:
    case blkcmd_zone_open:
    case blkcmd_zone_close:
    case blkcmd_zone_finish:
        return -ENOTTY;
    case blkcmd_get_zone_size:
    case blkcmd_get_zone_count:
        return put_val<u32>(arg, 0);
    case blkcmd_pr_register:
        return pr_register(bdev, arg);
    case blkcmd_pr_reserve:
        return pr_reserve(bdev, arg);
    case blkcmd_pr_release:
        return pr_release(bdev, arg);
    case blkcmd_pr_preempt:
        return pr_preempt(bdev, arg, false);
    case blkcmd_pr_preempt_abort:
        return pr_preempt(bdev, arg, true);
    case blkcmd_pr_clear:
        return pr_clear(bdev, arg);
    default:
        return -ENOIOCTLCMD;
    }
}

} // namespace

int __blkdev_driver_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg)
{
    const blk_disk_ops *ops = bdev->bd_disk->ops;
    if (ops && ops->ioctl)
        return ops->ioctl(bdev, mode, cmd, arg);
    return -ENOTTY;
}

int blkdev_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg)
{
    const int ret = common_ioctl(bdev, mode, cmd, arg);
    if (ret != -ENOIOCTLCMD)
        return ret;
    return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
}
