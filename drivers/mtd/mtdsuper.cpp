// Super blocks over MTD devices: the mount source resolved to a device,
// one super block per device, the device's use held until the super block
// is killed.
#include <morvu/mtd/blktrans.h>
#include <morvu/backing-dev.h>
#include <morvu/blkdev.h>
#include <morvu/dcache.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/kdev_t.h>
#include <morvu/kstrtox.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

// Turns a mount source into an MTD device and gives that device one super block, shared by later
// mounts. get_tree_mtd accepts a name, a number or the path of an MTD block device, and each of
// these reaches mtd_sb_get with one use of the device taken. There sget_fc looks for a match
// through mtd_sb_test or binds a new super block through mtd_sb_set. A bound super block owns the
// use until kill_mtd_super gives it back.
int mtd_sb_test(super_block *sb, fs_context *fc) { return sb->s_mtd == fc->sget_key; }

int mtd_sb_set(super_block *sb, fs_context *fc)
{
    auto *mtd = static_cast<mtd_device *>(fc->sget_key);
    sb->s_mtd = mtd;
    sb->s_dev = MKDEV(mtd_block_major, (unsigned)mtd->index);
    if (mtd_bdi) {
        // The super block holds its own reference, because mtd_bdi is shared between super blocks.
        refcount_inc(&mtd_bdi->refcnt);
        sb->s_bdi = mtd_bdi;
    }
    return 0;
}

// Holds the use of mtd taken for this mount; drops it when the device is
// mounted already or the mount fails.
int mtd_sb_get(fs_context *fc, mtd_device *mtd, int (*fill_super)(super_block *, fs_context *))
{
    fc->sget_key = mtd;
    super_block *sb = sget_fc(fc, mtd_sb_test, mtd_sb_set);
    if (IS_ERR(sb)) {
        put_mtd_device(mtd);
        return (int)PTR_ERR(sb);
    }
    if (sb->s_root) {
        // A root means an earlier mount filled this super block and its use is still held, so the
        // one taken now is surplus.
        put_mtd_device(mtd);
    } else {
        const int err = fill_super(sb, fc);
        if (err < 0) {
            // s_mtd is set by now, so kill_mtd_super drops the use during the teardown; a put here
            // as well would drop it twice.
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SB_ACTIVE;
    }
    fc->root = dentry_get(sb->s_root);
    return 0;
}

int mtd_sb_get_by_number(fs_context *fc, unsigned long n, int (*fill_super)(super_block *, fs_context *))
{
    mtd_device *mtd = get_mtd_device(nullptr, (int)n);
    if (IS_ERR(mtd)) {
        errorf(fc, "MTDSB: Device #%u doesn't appear to exist", (unsigned)n);
        return (int)PTR_ERR(mtd);
    }
    return mtd_sb_get(fc, mtd, fill_super);
}

} // namespace

int get_tree_mtd(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc))
{
    const char *source = fc->source;
    if (!source) {
        errorf(fc, "No source specified");
        return -EINVAL;
    }
    if (!strncmp(source, "mtd", 3)) {
        if (source[3] == ':') {
            mtd_device *mtd = get_mtd_device_nm(source + 4);
            if (!IS_ERR(mtd))
                return mtd_sb_get(fc, mtd, fill_super);
            // No return here: the whole source is still tried as a path below.
            errorf(fc, "MTD: MTD device with name \"%s\" not found", source + 4);
        } else if (source[3] >= '0' && source[3] <= '9') {
            char *end;
            const unsigned long n = simple_strtoul(source + 3, &end, 0);
            // "mtd3" gives 3, while "mtd3x" stops at the x and is tried as a path instead.
            if (!*end)
                return mtd_sb_get_by_number(fc, n, fill_super);
        }
    }

    block_device *bdev = blkdev_get_by_path(source, FMODE_READ, nullptr);
    if (IS_ERR(bdev)) {
        const int err = (int)PTR_ERR(bdev);
        errorf(fc, "MTD: Couldn't look up '%s': %d", source, err);
        return err;
    }
    const dev_t devt = bdev->bd_dev;
    if (MAJOR(devt) == mtd_block_major && bdev->bd_disk && bdev->bd_disk->private_data) {
        auto *tdev = static_cast<mtd_translation_dev *>(bdev->bd_disk->private_data);
        // Copied out before blkdev_put, as tdev is reached through the block device.
        const int d = tdev->dev_number, bits = tdev->ops->minor_bits;
        blkdev_put(bdev, FMODE_READ);
        // Refuses a partition of the block device: with 4 minor bits, device 2 starts at minor 32,
        // so minor 33 gives -EINVAL.
        if ((unsigned)(d << bits) != MINOR(devt))
            return -EINVAL;
        return mtd_sb_get_by_number(fc, (unsigned long)d, fill_super);
    }
    blkdev_put(bdev, FMODE_READ);
    if (!(fc->sb_flags & SB_SILENT))
        errorf(fc, "MTD: Attempt to mount non-MTD device \"%s\"", source);
    return -EINVAL;
}

void kill_mtd_super(super_block *sb)
{
    // The shutdown may still write through the device, so the use is dropped after it.
    generic_shutdown_super(sb);
    put_mtd_device(sb->s_mtd);
    sb->s_mtd = nullptr;
}
