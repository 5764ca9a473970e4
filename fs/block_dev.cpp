// Block-device inodes on the "bdev" pseudo file system: finding the device
// of a number or path, opening and releasing with exclusive claims, block
// sizes, freezing, syncing and invalidating a device's cache, direct page
// I/O, and the files of block-device nodes with their direct I/O.
#include <morvu/blkdev.h>
#include <morvu/backing-dev.h>
#include <morvu/bio.h>
#include <morvu/bitops.h>
#include <morvu/page_alloc.h>
#include <morvu/writeback.h>
#include <morvu/swap.h>
#include <morvu/blk-mq.h>
#include <morvu/buffer_head.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/file.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/wait.h>
#include <morvu/writeback.h>

namespace {

// Each device and its inode share one allocation, so I_BDEV and the free hook convert between them
// with container_of alone. The inode's reference count therefore also governs the lifetime of the
// block_device.
struct bdev_object {
    block_device bdev;
    inode vfs_inode;
};

constinit kmem_cache *bdev_cachep;
// Guards the claim fields (bd_holder, bd_holders, bd_claiming) of all devices and also the i_bdev
// links that bdev_acquire and bdev_forget set up and tear down on device-node inodes.
DEFINE_SPINLOCK(bdev_claim_lock);
constexpr unsigned long bdev_magic = 0x62646576;

// A whole disk held only through its partitions carries this holder.
char bdev_may_claim_marker;

} // namespace

constinit super_block *blockdev_superblock;

block_device *I_BDEV(inode *in) { return &container_of(in, bdev_object, vfs_inode)->bdev; }

// Hands out the embedded inode without initialising anything. The constructor given to
// kmem_cache_create and the new-inode branch of bdev_get_by_number do that work.
static inode *bdev_inode_alloc(super_block *)
{
    auto *obj = static_cast<bdev_object *>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
    return obj ? &obj->vfs_inode : nullptr;
}

static void bdev_inode_free(inode *in) { kmem_cache_free(bdev_cachep, container_of(in, bdev_object, vfs_inode)); }

static void bdev_inode_ctor(void *p)
{
    auto *obj = static_cast<bdev_object *>(p);
    block_device *bdev = &obj->bdev;
    memset(bdev, 0, sizeof(*bdev));
    mutex_init(&bdev->bd_mutex);
    INIT_LIST_HEAD(&bdev->bd_holder_disks);
    // The placeholder marks "no backing device yet". blkdev_get_common swaps in the queue's own
    // one with a counted reference, and eviction compares against this address to know whether
    // there is a reference to drop.
    bdev->bd_bdi = &noop_backing_dev_info;
    mutex_init(&bdev->bd_fsfreeze_mutex);
    spin_lock_init(&bdev->bd_size_lock);
    inode_init_once(&obj->vfs_inode);
}

// The cached pages and buffers go first, while the inode is still intact. The backing-device
// reference is dropped last.
static void bdev_inode_evict(inode *in)
{
    block_device *bdev = I_BDEV(in);
    truncate_inode_pages_final(&in->i_data);
    invalidate_inode_buffers(in);
    clear_inode(in);
    inode_detach_wb(in);
    if (bdev->bd_bdi != &noop_backing_dev_info) {
        bdi_put(bdev->bd_bdi);
        // The placeholder is put back because neither the allocation hook nor bdev_get_by_number
        // resets this field. A reused object would otherwise carry a pointer whose reference is
        // already gone.
        bdev->bd_bdi = &noop_backing_dev_info;
    }
}

static constexpr super_ops bdev_super_ops = {
    .alloc_inode = bdev_inode_alloc,
    .free_inode = bdev_inode_free,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_inode_evict,
    .statfs = simple_statfs,
};

static int bdev_fs_init_context(fs_context *fc)
{
    pseudo_fs_context *ctx = init_pseudo(fc, bdev_magic);
    if (!ctx)
        return -ENOMEM;
    fc->s_iflags |= SB_I_CGROUPWB;
    ctx->ops = &bdev_super_ops;
    return 0;
}

static constinit fs_type bdev_fs_type = {
    .name = "bdev",
    .init_fs_context = bdev_fs_init_context,
    .kill_sb = kill_anon_super,
};

void __init bdev_pseudo_fs_init()
{
    // SLAB_PANIC makes a failed cache creation fatal, like the two failures below, so the result
    // is not tested here.
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_object), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | KMC_SPREAD | SLAB_ACCOUNT |
                                        SLAB_PANIC,
                                    bdev_inode_ctor);
    if (register_filesystem(&bdev_fs_type))
        panic("Cannot register bdev pseudo-fs");
    mount *m = kern_mount(&bdev_fs_type);
    if (IS_ERR(m))
        panic("Cannot create bdev pseudo-fs");
    // From here on devices can be looked up. bdev_total_pages tests this pointer because it may be
    // called before the mount exists.
    blockdev_superblock = m->mnt_sb;
}

// Finding devices.

static int bdev_inode_test(inode *in, void *data) { return I_BDEV(in)->bd_dev == *static_cast<dev_t *>(data); }

static int bdev_inode_set(inode *in, void *data)
{
    I_BDEV(in)->bd_dev = *static_cast<dev_t *>(data);
    return 0;
}

// Returns the one block_device for a number with a reference the caller must drop through bdput,
// or null when no inode can be had. The device need not exist as a disk; that is discovered at
// open.
block_device *bdev_get_by_number(dev_t dev)
{
    // The hash value is only a hint: numbers 8:1 and 7:2 both give 9. bdev_inode_test compares the
    // full number, which keeps such neighbours apart.
    inode *in = iget5_locked(blockdev_superblock, MAJOR(dev) + MINOR(dev), bdev_inode_test, bdev_inode_set, &dev);
    if (!in)
        return nullptr;
    block_device *bdev = I_BDEV(in);
    // A new inode is still locked, so these fields are filled in before another lookup can use it.
    // An inode found in the cache skips this and keeps the state of its current users.
    if (in->i_state & ISTATE_NEW) {
        bdev->bd_contains = nullptr;
        bdev->bd_super = nullptr;
        bdev->bd_inode = in;
        bdev->bd_part_count = 0;
        in->i_mode = S_IFBLK;
        in->i_rdev = dev;
        // This link to itself takes no reference, which is why bdev_forget does not drop one for
        // inodes of this file system.
        in->i_bdev = bdev;
        in->i_data.a_ops = &bdev_aspace_ops;
        in->i_data.gfp_mask = GFP_USER;
        unlock_new_inode(in);
    }
    return bdev;
}

block_device *bdgrab(block_device *bdev)
{
    ihold(bdev->bd_inode);
    return bdev;
}

void bdput(block_device *bdev) { iput(bdev->bd_inode); }

block_device *bdev_get_of_part(disk_part *part) { return bdev_get_by_number(part_devt(part)); }

// An inode that has left the hash belongs to a removed device. A later lookup of the same number
// creates a fresh one, so unhashed devices must not be opened or reused.
static bool bdev_unhashed(block_device *bdev) { return hlist_unhashed(&bdev->bd_inode->i_hash); }

// Resolves a device-node inode to its device and caches the answer in i_bdev. The returned
// reference belongs to the caller and is separate from the one the cached link holds.
block_device *bdev_acquire(inode *in)
{
    spin_lock(&bdev_claim_lock);
    block_device *bdev = in->i_bdev;
    // The check and the bdgrab sit under one lock hold, so bdev_forget cannot drop the link's
    // reference between them.
    if (bdev && !bdev_unhashed(bdev)) {
        bdgrab(bdev);
        spin_unlock(&bdev_claim_lock);
        return bdev;
    }
    spin_unlock(&bdev_claim_lock);
    // A stale link to a device that was removed meanwhile.
    if (bdev)
        bdev_forget(in);
    bdev = bdev_get_by_number(in->i_rdev);
    if (bdev) {
        spin_lock(&bdev_claim_lock);
        // The lock was released during the lookup, so another task may have set the link
        // meanwhile. Testing again keeps the link from being written twice and its extra reference
        // from leaking.
        if (!in->i_bdev) {
            // One more reference for the link; the caller keeps its own.
            bdgrab(bdev);
            in->i_bdev = bdev;
            // Points the node at the device's page cache, so that several nodes with the same
            // number share one set of cached pages.
            in->i_mapping = bdev->bd_inode->i_mapping;
        }
        spin_unlock(&bdev_claim_lock);
    }
    return bdev;
}

// Undoes the link made by bdev_acquire: clears i_bdev, gives the inode its own mapping back and
// drops the link's reference.
void bdev_forget(inode *in)
{
    block_device *bdev = nullptr;
    spin_lock(&bdev_claim_lock);
    if (!sb_is_blkdev_sb(in->i_sb))
        bdev = in->i_bdev;
    in->i_bdev = nullptr;
    in->i_mapping = &in->i_data;
    spin_unlock(&bdev_claim_lock);
    // The reference is dropped after the spinlock is released, since the last bdput evicts the
    // inode and its pages, which is too much to do under the lock.
    if (bdev)
        bdput(bdev);
}

bool sb_is_blkdev_sb(super_block *sb) { return sb && sb == blockdev_superblock; }

// On success the caller owns a device reference; on failure the result is an ERR_PTR, never null.
// The device is not opened, and the path is released before returning in both cases.
block_device *lookup_bdev(const char *pathname)
{
    if (!pathname || !*pathname)
        return static_cast<block_device *>(ERR_PTR(-EINVAL));
    path p;
    int err = kern_path(pathname, walk_follow, &p);
    if (err)
        return static_cast<block_device *>(ERR_PTR(err));
    inode *in = p.dentry->d_inode;
    block_device *bdev;
    if (!S_ISBLK(in->i_mode))
        bdev = static_cast<block_device *>(ERR_PTR(-ENOTBLK));
    else if (p.mnt->mnt_flags & MNTF_NODEV)
        bdev = static_cast<block_device *>(ERR_PTR(-EACCES));
    else if (!(bdev = bdev_acquire(in)))
        bdev = static_cast<block_device *>(ERR_PTR(-ENOMEM));
    path_put(&p);
    return bdev;
}

// Converts 512-byte sectors to the byte size kept in the inode: 2048 sectors become 1048576 bytes.
// The size lock keeps this from mixing with bdev_size_change_check.
void bd_set_nr_sectors(block_device *bdev, u64 sectors)
{
    spin_lock(&bdev->bd_size_lock);
    bdev->bd_inode->i_size = (loff_t)(sectors * 512);
    spin_unlock(&bdev->bd_size_lock);
}

// Claims.

static bool bdev_may_claim(block_device *bdev, block_device *whole, void *holder)
{
    if (bdev->bd_holder == holder)
        return true;
    if (bdev->bd_holder)
        return false;
    if (whole == bdev)
        return true;
    if (whole->bd_holder == &bdev_may_claim_marker)
        return true;
    if (whole->bd_holder)
        return false;
    return true;
}

// First half of an exclusive claim. It reserves the whole disk through bd_claiming so that the
// open can go on without the spinlock; bd_finish_claiming or bd_abort_claiming must follow. A
// conflicting holder gives -EBUSY, while a claim still in progress is waited for.
int bd_prepare_to_claim(block_device *bdev, block_device *whole, void *holder)
{
retry:
    spin_lock(&bdev_claim_lock);
    if (!bdev_may_claim(bdev, whole, holder)) {
        spin_unlock(&bdev_claim_lock);
        return -EBUSY;
    }
    // The task queues itself before dropping the lock, and bd_claiming is cleared and woken under
    // that same lock, so the wake-up cannot slip in between. After waking everything is checked
    // again, because the other claim may have succeeded.
    if (whole->bd_claiming) {
        wait_queue *wq = bit_waitqueue(&whole->bd_claiming, 0);
        wait_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&bdev_claim_lock);
        schedule();
        finish_wait(wq, &wait);
        goto retry;
    }
    whole->bd_claiming = holder;
    spin_unlock(&bdev_claim_lock);
    return 0;
}

// Needs bdev_claim_lock. The holder must match the one that prepared the claim, and waiters in
// bd_prepare_to_claim sleep on the address of this same field.
static void bdev_claim_clear(block_device *whole, void *holder)
{
    BUG_ON(whole->bd_claiming != holder);
    whole->bd_claiming = nullptr;
    wake_up_bit(&whole->bd_claiming, 0);
}

void bd_abort_claiming(block_device *bdev, block_device *whole, void *holder)
{
    (void)bdev;
    spin_lock(&bdev_claim_lock);
    bdev_claim_clear(whole, holder);
    spin_unlock(&bdev_claim_lock);
}

// Turns a prepared claim into a real one and wakes those waiting to claim the same disk.
static void bd_finish_claiming(block_device *bdev, block_device *whole, void *holder)
{
    spin_lock(&bdev_claim_lock);
    BUG_ON(!bdev_may_claim(bdev, whole, holder));
    // The whole disk is updated before the device. When both are the same device the count rises
    // by two and the second assignment replaces the marker with the real holder. Swapping the two
    // pairs would leave the marker there. blkdev_put takes the two counts off again.
    whole->bd_holders++;
    whole->bd_holder = &bdev_may_claim_marker;
    bdev->bd_holders++;
    bdev->bd_holder = holder;
    bdev_claim_clear(whole, holder);
    spin_unlock(&bdev_claim_lock);
}

// Rescans and size changes.

void bdev_size_change_check(gendisk *disk, block_device *bdev, bool verbose)
{
    const loff_t disk_size = (loff_t)(get_capacity(disk) << 9);
    spin_lock(&bdev->bd_size_lock);
    const loff_t bdev_size = bdev->bd_inode->i_size;
    if (disk_size != bdev_size) {
        if (verbose)
            pr_info("%s: detected capacity change from %lld to %lld\n", disk->disk_name, (long long)bdev_size,
                    (long long)disk_size);
        bdev->bd_inode->i_size = disk_size;
    }
    spin_unlock(&bdev->bd_size_lock);
    // Runs after the spinlock is released because it walks the superblock's caches. Dirty inodes
    // are not killed here, so a busy file system leads to a warning and the new size stays in
    // force.
    if (disk_size < bdev_size && __invalidate_device(bdev, false))
        pr_warn("VFS: busy inodes on resized disk %s\n", disk->disk_name);
}

void revalidate_disk_size(gendisk *disk, bool verbose)
{
    if (disk->flags & disk_flag_hidden)
        return;
    block_device *bdev = bdget_disk(disk, 0);
    if (bdev) {
        bdev_size_change_check(disk, bdev, verbose);
        bdput(bdev);
    }
}

// Drops the known partitions and reads the table again. With invalidate set, as on an open that
// found no medium, the capacity may be forced to zero, which skips the scan and sends a change
// event instead.
int bdev_disk_changed(block_device *bdev, bool invalidate)
{
    gendisk *disk = bdev->bd_disk;
    if (!(disk->flags & disk_flag_up))
        return -ENXIO;
    int ret;
rescan:
    ret = disk_parts_drop(bdev);
    if (ret)
        return ret;
    // Cleared before the scan, so a request for another scan that arrives meanwhile is not lost.
    clear_bit(disk_state_need_part_scan, &disk->state);
    if (invalidate) {
        if (disk_part_scan_enabled(disk) || !(disk->flags & disk_flag_removable))
            set_capacity(disk, 0);
    } else if (disk->ops && disk->ops->revalidate) {
        (void)disk->ops->revalidate(disk);
    }
    bdev_size_change_check(disk, bdev, !invalidate);
    if (get_capacity(disk)) {
        // -EAGAIN asks for a fresh start: the partitions are dropped and the capacity is looked at
        // again before the next scan.
        ret = disk_parts_scan(disk, bdev);
        if (ret == -EAGAIN)
            goto rescan;
    } else if (invalidate) {
        (void)kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    }
    return ret;
}

// Block sizes.

static void bdev_init_blocksize(block_device *bdev)
{
    unsigned bsize = bdev_logical_block_size(bdev);
    const loff_t size = bdev->bd_inode->i_size;
    while (bsize < PAGE_SIZE && !(size & bsize))
        bsize <<= 1;
    bdev->bd_inode->i_blkbits = (u8)__builtin_ctz(bsize);
}

// Throws away all cached pages, dirty ones included, so callers sync first if the data matters.
// The per-processor buffer lookups are emptied beforehand because they hold references to buffers.
static void bdev_cache_kill(block_device *bdev)
{
    address_space *mapping = bdev->bd_inode->i_mapping;
    if (mapping->nrpages == 0 && mapping->nrexceptional == 0)
        return;
    invalidate_bh_lrus();
    truncate_inode_pages(mapping, 0);
}

// Accepts powers of two from 512 up to the page size that are not below the logical block size;
// anything else gives -EINVAL.
int set_blocksize(block_device *bdev, int size)
{
    if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
        return -EINVAL;
    if (size < (int)bdev_logical_block_size(bdev))
        return -EINVAL;
    const u8 bits = (u8)__builtin_ctz((unsigned)size);
    // Dirty data is written out while the old size still applies, and the cache is emptied once
    // the new one is set, because existing buffers were cut to the old size. An unchanged size
    // leaves the cache alone.
    if (bdev->bd_inode->i_blkbits != bits) {
        (void)sync_blockdev(bdev);
        bdev->bd_inode->i_blkbits = bits;
        bdev_cache_kill(bdev);
    }
    return 0;
}

// Returns the size that was set, or 0 on failure, so callers must not test it like an error code.
// The superblock's fields stay untouched when the device refuses the size.
int sb_set_blocksize(super_block *sb, int size)
{
    if (set_blocksize(sb->s_bdev, size))
        return 0;
    sb->s_blocksize = (unsigned long)size;
    sb->s_blocksize_bits = (u8)__builtin_ctz((unsigned)size);
    return size;
}

// Raises the request to the device's logical block size: asking for 1024 on a device with
// 4096-byte blocks tries 4096.
int sb_min_blocksize(super_block *sb, int size)
{
    const int minsize = (int)bdev_logical_block_size(sb->s_bdev);
    if (size < minsize)
        size = minsize;
    return sb_set_blocksize(sb, size);
}

unsigned block_size(block_device *bdev) { return 1u << bdev->bd_inode->i_blkbits; }

// Syncing and invalidating.

int bdev_sync_common(block_device *bdev, bool wait)
{
    if (!bdev)
        return 0;
    address_space *mapping = bdev->bd_inode->i_mapping;
    if (!wait)
        return filemap_flush(mapping);
    return filemap_write_and_wait_range(mapping, 0, LLONG_MAX_BYTES);
}

int sync_blockdev(block_device *bdev) { return bdev_sync_common(bdev, true); }

// A mounted file system is synced through its superblock, so that its own metadata is included;
// without one the device's page cache is all there is.
int fsync_bdev(block_device *bdev)
{
    super_block *sb = get_super(bdev);
    if (sb) {
        int res = sync_filesystem(sb);
        drop_super(sb);
        return res;
    }
    return sync_blockdev(bdev);
}

void invalidate_bdev(block_device *bdev)
{
    address_space *mapping = bdev->bd_inode->i_mapping;
    if (mapping->nrpages) {
        // Buffer lookups and per-processor page lists both pin pages, and pinned pages would be
        // skipped by the invalidation that follows.
        invalidate_bh_lrus();
        lru_drain_all_cpus();
        (void)invalidate_mapping_pages(mapping, 0, ~0ul);
    }
}

// The result reports only on the file system's inodes: nonzero means some were busy. The device's
// own cache is invalidated regardless.
int __invalidate_device(block_device *bdev, bool kill_dirty)
{
    super_block *sb = get_super(bdev);
    int res = 0;
    if (sb) {
        shrink_dcache_sb(sb);
        res = inode_invalidate_sb(sb, kill_dirty);
        drop_super(sb);
    }
    invalidate_bdev(bdev);
    return res;
}

// Drops cached pages of the inclusive byte range before the range is changed on the device. An
// exclusive opener already has its claim and goes straight to the truncation.
int truncate_bdev_range(block_device *bdev, u32 mode, loff_t lstart, loff_t lend)
{
    // Without an exclusive open, claim the range for the moment so that no
    // one who holds the device exclusively loses cached data under it.
    if (!(mode & FMODE_EXCL)) {
        // The function's own address serves as the holder, a value no file or file system will
        // present. If the claim fails, someone holds the device, and the gentler invalidation is
        // used, which reports pages it cannot drop.
        int err = bd_prepare_to_claim(bdev, bdev->bd_contains, reinterpret_cast<void *>(truncate_bdev_range));
        if (err) {
            address_space *mapping = bdev->bd_inode->i_mapping;
            return invalidate_inode_pages2_range(mapping, (unsigned long)(lstart >> PAGE_SHIFT),
                                                 (unsigned long)(lend >> PAGE_SHIFT));
        }
    }
    truncate_inode_pages_range(bdev->bd_inode->i_mapping, lstart, lend);
    if (!(mode & FMODE_EXCL))
        bd_abort_claiming(bdev, bdev->bd_contains, reinterpret_cast<void *>(truncate_bdev_range));
    return 0;
}

// Freezing.

super_block *freeze_bdev(block_device *bdev)
{
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    // A nested freeze only looks up the superblock to return it. The first call has already done
    // the freezing.
    if (++bdev->bd_fsfreeze_count > 1) {
        super_block *sb = get_super(bdev);
        if (sb)
            drop_super(sb);
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return sb;
    }
    super_block *sb = super_get_active(bdev);
    if (sb) {
        int err = sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
        if (err) {
            deactivate_super(sb);
            bdev->bd_fsfreeze_count--;
            mutex_unlock(&bdev->bd_fsfreeze_mutex);
            return static_cast<super_block *>(ERR_PTR(err));
        }
        deactivate_super(sb);
    }
    (void)sync_blockdev(bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
}

// Ends one freeze. Only the call that brings the count to zero thaws the file system, and a null
// sb means there is none. A call without a freeze gives -EINVAL.
int thaw_bdev(block_device *bdev, super_block *sb)
{
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    int error = 0;
    if (!bdev->bd_fsfreeze_count) {
        error = -EINVAL;
    } else if (--bdev->bd_fsfreeze_count > 0 || !sb) {
        error = 0;
    } else {
        error = sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
        // The count goes back up when thawing fails, so the device still counts as frozen and the
        // thaw can be tried again.
        if (error)
            bdev->bd_fsfreeze_count++;
    }
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

// Opening and releasing.

static int blkdev_get_permitted(block_device *bdev, u32 mode)
{
    short access = 0;
    if (mode & FMODE_READ)
        access |= 2;
    if (mode & FMODE_WRITE)
        access |= 4;
    return devcgroup_check_permission(1, MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev), access);
}

static void blkdev_put_common(block_device *bdev, u32 mode, bool for_part);

// Common path of all opens. The caller holds a reference on bdev and keeps it on failure. A
// partition's first open calls this again for the whole disk with for_part set, which opens the
// disk on the partition's behalf without claiming it.
static int blkdev_get_common(block_device *bdev, u32 mode, void *holder, bool for_part)
{
    int ret, partno;
    bool unblock_events, first_open;
    block_device *whole;
    gendisk *disk;
restart:
    ret = -ENXIO;
    whole = nullptr;
    unblock_events = true;
    disk = disk_get_by_devt(bdev->bd_dev, &partno);
    if (!disk)
        return ret;
    // Tested after the disk lookup: a device removed in the meantime must not be opened through
    // its old inode.
    if (bdev_unhashed(bdev)) {
        put_disk_and_module(disk);
        return ret;
    }
    if (partno) {
        whole = bdget_disk(disk, 0);
        if (!whole) {
            put_disk_and_module(disk);
            return -ENOMEM;
        }
    }
    if ((mode & FMODE_EXCL) && !for_part) {
        WARN_ON_ONCE(!holder);
        // Claimed before the mutex is taken, since this may sleep until another open has settled
        // its own claim. Until bd_finish_claiming runs, each error exit has to abort the claim.
        ret = bd_prepare_to_claim(bdev, whole ? whole : bdev, holder);
        if (ret)
            goto out_put_whole;
    }
    disk_events_block(disk);
    mutex_lock(&bdev->bd_mutex);
    first_open = !bdev->bd_openers;
    if (first_open) {
        bdev->bd_disk = disk;
        // Points to itself for now. If opening the whole disk fails below, the exit path sees that
        // bd_contains equals bdev and does not release a disk that was never opened.
        bdev->bd_contains = bdev;
        bdev->bd_partno = (u8)partno;
        if (!partno) {
            ret = -ENXIO;
            bdev->bd_part = disk_part_get(disk, partno);
            if (!bdev->bd_part)
                goto out_clear;
            ret = 0;
            if (disk->ops && disk->ops->open)
                ret = disk->ops->open(bdev, mode);
            if (!ret) {
                bd_set_nr_sectors(bdev, get_capacity(disk));
                bdev_init_blocksize(bdev);
            }
            // Without a medium the open still fails, but the rescan runs first so that partitions
            // of the medium that is gone disappear.
            if (test_bit(disk_state_need_part_scan, &disk->state) && (!ret || ret == -ENOMEDIUM))
                (void)bdev_disk_changed(bdev, ret == -ENOMEDIUM);
            if (ret)
                goto out_clear;
        } else {
            BUG_ON(for_part);
            // No holder is passed, as the claim was prepared by the outer call. The nested call
            // counts itself in both bd_openers and bd_part_count of the whole disk.
            ret = blkdev_get_common(whole, mode, nullptr, true);
            if (ret)
                goto out_clear;
            // This reference lasts as long as the partition is open and is dropped when
            // blkdev_put_common releases the whole disk. It is separate from the local reference
            // in whole.
            bdev->bd_contains = bdgrab(whole);
            bdev->bd_part = disk_part_get(disk, partno);
            // The partition may have vanished or become empty while the whole disk was opened,
            // since that open can rescan the table.
            if (!(disk->flags & disk_flag_up) || !bdev->bd_part || !bdev->bd_part->nr_sects) {
                ret = -ENXIO;
                goto out_clear;
            }
            bd_set_nr_sectors(bdev, bdev->bd_part->nr_sects);
            bdev_init_blocksize(bdev);
        }
        // Done once per inode lifetime: later opens find the real backing device already in place,
        // and eviction drops the reference.
        if (bdev->bd_bdi == &noop_backing_dev_info && disk->queue && disk->queue->backing_dev) {
            refcount_inc(&disk->queue->backing_dev->refcnt);
            bdev->bd_bdi = disk->queue->backing_dev;
        }
    } else {
        // A whole disk calls the driver on each open, matching the release on each put. A
        // partition that is already open does not reach the driver again.
        if (bdev->bd_contains == bdev) {
            ret = 0;
            if (disk->ops && disk->ops->open)
                ret = disk->ops->open(bdev, mode);
            if (test_bit(disk_state_need_part_scan, &disk->state) && (!ret || ret == -ENOMEDIUM))
                (void)bdev_disk_changed(bdev, ret == -ENOMEDIUM);
            if (ret)
                goto out_unlock_bdev;
        }
    }
    bdev->bd_openers++;
    if (for_part)
        bdev->bd_part_count++;
    if ((mode & FMODE_EXCL) && !for_part) {
        bd_finish_claiming(bdev, whole ? whole : bdev, holder);
        // Event checking stays blocked for as long as an exclusive writer is present, on disks
        // that ask for it. bd_write_holder records that blkdev_put owes the unblocking, so further
        // writers do not block it again.
        if ((mode & FMODE_WRITE) && !bdev->bd_write_holder &&
            (disk->flags & disk_flag_block_events_on_excl_write)) {
            bdev->bd_write_holder = true;
            unblock_events = false;
        }
    }
    mutex_unlock(&bdev->bd_mutex);
    if (unblock_events)
        disk_events_unblock(disk);
    // Only the first opener keeps the disk and its module.
    if (!first_open)
        put_disk_and_module(disk);
    if (whole)
        bdput(whole);
    return 0;

// Undoes a failed first open. Every field set above is cleared, so that the next opener starts as
// a first open again.
out_clear:
    if (bdev->bd_part)
        disk_part_put(bdev->bd_part);
    bdev->bd_disk = nullptr;
    bdev->bd_part = nullptr;
    // The whole device's release drops the reference bd_contains held.
    if (bdev != bdev->bd_contains && bdev->bd_contains)
        blkdev_put_common(bdev->bd_contains, mode, true);
    bdev->bd_contains = nullptr;
out_unlock_bdev:
    if ((mode & FMODE_EXCL) && !for_part)
        bd_abort_claiming(bdev, whole ? whole : bdev, holder);
    mutex_unlock(&bdev->bd_mutex);
    disk_events_unblock(disk);
out_put_whole:
    if (whole)
        bdput(whole);
    put_disk_and_module(disk);
    // All references, locks and claims are released by now, so the retry can look the disk up
    // afresh; it may find a different one.
    if (ret == -ERESTARTSYS)
        goto restart;
    return ret;
}

// Opens by number. The lookup reference becomes the open's reference on success, and blkdev_put
// gives it back. Failures are ERR_PTRs with the reference already dropped.
block_device *blkdev_get_by_dev(dev_t dev, u32 mode, void *holder)
{
    block_device *bdev = bdev_get_by_number(dev);
    if (!bdev)
        return static_cast<block_device *>(ERR_PTR(-ENOMEM));
    int err = blkdev_get_permitted(bdev, mode);
    if (!err)
        err = blkdev_get_common(bdev, mode, holder, false);
    if (err) {
        bdput(bdev);
        return static_cast<block_device *>(ERR_PTR(err));
    }
    return bdev;
}

block_device *blkdev_get_by_path(const char *pathname, u32 mode, void *holder)
{
    block_device *bdev = lookup_bdev(pathname);
    if (IS_ERR(bdev))
        return bdev;
    int err = blkdev_get_permitted(bdev, mode);
    if (!err)
        err = blkdev_get_common(bdev, mode, holder, false);
    if (err) {
        bdput(bdev);
        return static_cast<block_device *>(ERR_PTR(err));
    }
    // Read-only state is checked after the open and undone with a full blkdev_put, which also
    // releases the claim and the lookup reference, so no bdput follows.
    if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
        blkdev_put(bdev, mode);
        return static_cast<block_device *>(ERR_PTR(-EACCES));
    }
    return bdev;
}

static void bdev_write_inode(block_device *bdev)
{
    static ratelimit_state rs = RATELIMIT_STATE_INIT(500, 10);
    inode *in = bdev->bd_inode;
    // A failed write is reported and tried again; a written inode is done.
    while (in->i_state & ISTATE_DIRTY_ALL) {
        int ret = write_inode_now(in, true);
        if (!ret)
            break;
        char name[disk_name_len];
        if (__ratelimit(&rs))
            pr_warn("VFS: Dirty inode writeback failed for block device %s (err=%d).\n", bdevname(bdev, name), ret);
    }
}

// Drops one open and its device reference. The last close of a partition also closes the whole
// disk once; the loop does that second round instead of recursion.
static void blkdev_put_common(block_device *bdev, u32 mode, bool for_part)
{
    for (;;) {
        block_device *victim = nullptr;
        // An early sync without the mutex shortens the time it is held below. The count is read
        // without the lock, so this is just a head start and the sync that matters is the one
        // under the mutex.
        if (bdev->bd_openers == 1)
            (void)sync_blockdev(bdev);
        mutex_lock(&bdev->bd_mutex);
        if (for_part)
            bdev->bd_part_count--;
        gendisk *disk = bdev->bd_disk;
        if (!--bdev->bd_openers) {
            WARN_ON_ONCE(bdev->bd_holders);
            (void)sync_blockdev(bdev);
            // Comes after the sync, because it discards dirty pages too. The driver's release
            // follows later, since the writes still need an open device.
            bdev_cache_kill(bdev);
            bdev_write_inode(bdev);
        }
        if (bdev->bd_contains == bdev && disk->ops && disk->ops->release)
            disk->ops->release(disk, mode);
        if (!bdev->bd_openers) {
            disk_part_put(bdev->bd_part);
            bdev->bd_part = nullptr;
            bdev->bd_disk = nullptr;
            // Remembered rather than released here, so that the whole disk's mutex is taken after
            // this one is dropped.
            if (bdev != bdev->bd_contains)
                victim = bdev->bd_contains;
            bdev->bd_contains = nullptr;
            put_disk_and_module(disk);
        }
        mutex_unlock(&bdev->bd_mutex);
        bdput(bdev);
        if (!victim)
            return;
        bdev = victim;
        for_part = true;
    }
}

// The mode must be the one used for the open: FMODE_EXCL decides whether a claim is given back.
void blkdev_put(block_device *bdev, u32 mode)
{
    mutex_lock(&bdev->bd_mutex);
    if (mode & FMODE_EXCL) {
        block_device *whole = bdev->bd_contains;
        spin_lock(&bdev_claim_lock);
        // Mirrors bd_finish_claiming. For a whole disk both lines hit the same counter, taking it
        // from 2 to 0. A partition's release clears the disk's marker only when no sibling is
        // still claimed.
        WARN_ON_ONCE(--bdev->bd_holders < 0);
        WARN_ON_ONCE(--whole->bd_holders < 0);
        const bool bdev_free = !bdev->bd_holders;
        if (bdev_free)
            bdev->bd_holder = nullptr;
        if (!whole->bd_holders)
            whole->bd_holder = nullptr;
        spin_unlock(&bdev_claim_lock);
        // Pairs with the event blocking left in place by the exclusive write open, and waits for
        // the last claim rather than the first writer's close.
        if (bdev_free && bdev->bd_write_holder) {
            disk_events_unblock(bdev->bd_disk);
            bdev->bd_write_holder = false;
        }
    }
    disk_events_flush(bdev->bd_disk, 1);
    mutex_unlock(&bdev->bd_mutex);
    blkdev_put_common(bdev, mode, false);
}

// Holder links of stacking drivers.

namespace {
// One record per disk built on top of a device. refcnt counts repeated links of the same pair,
// which share a single pair of sysfs links.
struct bdev_holder_link {
    list_head list;
    gendisk *disk;
    int refcnt;
};

bdev_holder_link *holder_find(block_device *bdev, gendisk *disk)
{
    bdev_holder_link *h;
    list_for_each_entry(h, &bdev->bd_holder_disks, list) if (h->disk == disk) return h;
    return nullptr;
}
} // namespace

// Shows in sysfs that disk is built on bdev, with a link in each direction. The caller should hold
// the device exclusively. Linking the same pair again just raises the count, and a failure at any
// step removes what was created before it.
int bd_link_disk_holder(block_device *bdev, gendisk *disk)
{
    mutex_lock(&bdev->bd_mutex);
    WARN_ON_ONCE(!bdev->bd_holder);
    int ret = 0;
    if (WARN_ON(!disk->slaves_dir || !bdev->bd_part->holder_dir))
        goto out;
    {
        bdev_holder_link *h = holder_find(bdev, disk);
        if (h) {
            h->refcnt++;
            goto out;
        }
        h = static_cast<bdev_holder_link *>(kzalloc(sizeof(*h), GFP_KERNEL));
        if (!h) {
            ret = -ENOMEM;
            goto out;
        }
        INIT_LIST_HEAD(&h->list);
        h->disk = disk;
        h->refcnt = 1;
        kobject *pk = &bdev->bd_part->dev.kobj;
        ret = sysfs_create_link(disk->slaves_dir, pk, kobject_name(pk));
        if (ret) {
            kfree(h);
            goto out;
        }
        kobject *dk = &disk_to_dev(disk)->kobj;
        ret = sysfs_create_link(bdev->bd_part->holder_dir, dk, kobject_name(dk));
        if (ret) {
            sysfs_remove_link(disk->slaves_dir, kobject_name(pk));
            kfree(h);
            goto out;
        }
        (void)kobject_get(bdev->bd_part->holder_dir);
        list_add(&h->list, &bdev->bd_holder_disks);
    }
out:
    mutex_unlock(&bdev->bd_mutex);
    return ret;
}

void bd_unlink_disk_holder(block_device *bdev, gendisk *disk)
{
    mutex_lock(&bdev->bd_mutex);
    bdev_holder_link *h = holder_find(bdev, disk);
    // The sysfs links go away with the last of the repeated links.
    if (!WARN_ON_ONCE(!h) && !--h->refcnt) {
        sysfs_remove_link(disk->slaves_dir, kobject_name(&bdev->bd_part->dev.kobj));
        sysfs_remove_link(bdev->bd_part->holder_dir, kobject_name(&disk_to_dev(disk)->kobj));
        kobject_put(bdev->bd_part->holder_dir);
        list_del_init(&h->list);
        kfree(h);
    }
    mutex_unlock(&bdev->bd_mutex);
}

// Iteration over every cached device.

void bdev_iterate_open(void (*func)(block_device *, void *), void *arg)
{
    inode *in, *old = nullptr;
    // One processor without preemption: the list only changes while the
    // walk sleeps, and the reference keeps the current inode on it.
    list_for_each_entry(in, &blockdev_superblock->s_inodes, i_sb_list) {
        if ((in->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) || in->i_mapping->nrpages == 0)
            continue;
        atomic_inc(&in->i_count);
        // The previous inode is released only after the current one is pinned. Releasing may sleep
        // and evict it, and by then the walk no longer depends on it.
        iput(old);
        old = in;
        block_device *bdev = I_BDEV(in);
        mutex_lock(&bdev->bd_mutex);
        if (bdev->bd_openers)
            func(bdev, arg);
        mutex_unlock(&bdev->bd_mutex);
    }
    iput(old);
}

unsigned long bdev_total_pages()
{
    if (!blockdev_superblock)
        return 0;
    unsigned long ret = 0;
    inode *in;
    list_for_each_entry(in, &blockdev_superblock->s_inodes, i_sb_list) ret += in->i_mapping->nrpages;
    return ret;
}

// Direct page I/O of drivers that offer it.

int bdev_page_read_direct(block_device *bdev, u64 sector, page *pg)
{
    const blk_disk_ops *ops = bdev->bd_disk->ops;
    if (!ops || !ops->rw_page)
        return -EOPNOTSUPP;
    int result = queue_usage_enter(bdev->bd_disk->queue, 0);
    if (result)
        return result;
    result = ops->rw_page(bdev, sector + bdev->bd_part->start_sect, pg, req_op_read);
    queue_usage_exit(bdev->bd_disk->queue);
    return result;
}

// The page comes in locked. On success it is returned unlocked with its buffers marked clean; on
// failure it stays locked and its writeback mark is removed, so the caller can still write it
// another way.
int bdev_page_write_direct(block_device *bdev, u64 sector, page *pg, writeback_control *)
{
    const blk_disk_ops *ops = bdev->bd_disk->ops;
    if (!ops || !ops->rw_page)
        return -EOPNOTSUPP;
    int result = queue_usage_enter(bdev->bd_disk->queue, 0);
    if (result)
        return result;
    set_page_writeback(pg);
    result = ops->rw_page(bdev, sector + bdev->bd_part->start_sect, pg, req_op_write);
    if (result) {
        end_page_writeback(pg);
    } else {
        page_buffers_clean(pg);
        unlock_page(pg);
    }
    queue_usage_exit(bdev->bd_disk->queue);
    return result;
}

// The files of block-device nodes and their page cache.

static int bdev_get_block(inode *in, u64 iblock, buffer_head *bh, int)
{
    bh->b_bdev = I_BDEV(in);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

static int bdev_writepage(page *pg, writeback_control *wbc) { return block_write_full_page(pg, bdev_get_block, wbc); }
static int bdev_readpage(file *, page *pg) { return block_read_full_page(pg, bdev_get_block); }
static void bdev_readahead(readahead_request *rac) { mpage_readahead(rac, bdev_get_block); }
static int bdev_writepages(address_space *mapping, writeback_control *wbc) { return generic_writepages(mapping, wbc); }

static int bdev_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                            void **)
{
    return block_write_begin(mapping, pos, len, flags, pagep, bdev_get_block);
}

static int bdev_write_end(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                          void *fsdata)
{
    int ret = block_write_end(filp, mapping, pos, len, copied, pg, fsdata);
    // bdev_write_begin handed the page over locked and referenced; both are given back here even
    // when fewer bytes were copied.
    unlock_page(pg);
    put_page(pg);
    return ret;
}

// The file system on the device, if it registered a hook, decides first, because it may track
// these buffers itself.
static int bdev_releasepage(page *pg, gfp_t gfp)
{
    super_block *super = I_BDEV(pg->mapping ? static_cast<address_space *>(pg->mapping)->host : nullptr)->bd_super;
    if (super && super->s_op->bdev_try_to_free_page)
        return super->s_op->bdev_try_to_free_page(super, pg, gfp);
    return try_to_free_buffers(pg);
}

static ssize_t bdev_direct_io(kiocb *iocb, iov_iter *iter);

constinit const address_space_operations bdev_aspace_ops = {
    .writepage = bdev_writepage,
    .readpage = bdev_readpage,
    .writepages = bdev_writepages,
    .readahead = bdev_readahead,
    .write_begin = bdev_write_begin,
    .write_end = bdev_write_end,
    .releasepage = bdev_releasepage,
    .direct_IO = bdev_direct_io,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};

// Goes through the page cache's host, not the file's own inode, which is just the device node.
// bdev_file_open sets f_pagecache for this.
static inline block_device *bdev_of_file(file *filp) { return I_BDEV(filp->f_pagecache->host); }

static int bdev_file_open(inode *in, file *filp)
{
    filp->f_oflags |= open_large_file;
    filp->f_modebits |= FMODE_NOWAIT | FMODE_BUF_RASYNC;
    if (filp->f_oflags & open_nonblock)
        filp->f_modebits |= FMODE_NDELAY;
    if (filp->f_oflags & open_excl)
        filp->f_modebits |= FMODE_EXCL;
    if ((filp->f_oflags & open_access_mask) == 3)
        filp->f_modebits |= FMODE_WRITE_IOCTL;
    block_device *bdev = bdev_acquire(in);
    if (!bdev)
        return -ENOMEM;
    filp->f_pagecache = bdev->bd_inode->i_mapping;
    filp->f_wb_err = filemap_sample_wb_err(filp->f_pagecache);
    const u32 mode = filp->f_modebits & (FMODE_READ | FMODE_WRITE | FMODE_NDELAY | FMODE_EXCL | FMODE_WRITE_IOCTL);
    int err = blkdev_get_permitted(bdev, mode);
    // The file itself is the holder, so two exclusive opens of one device conflict even within a
    // single process.
    if (!err)
        err = blkdev_get_common(bdev, mode, filp, false);
    if (err)
        bdput(bdev);
    return err;
}

// Rebuilds the mode given at open from the same bits, so that the release matches the open.
static u32 bdev_file_mode(const file *filp)
{
    return filp->f_modebits & (FMODE_READ | FMODE_WRITE | FMODE_NDELAY | FMODE_EXCL | FMODE_WRITE_IOCTL);
}

static int bdev_file_release(inode *, file *filp)
{
    blkdev_put(bdev_of_file(filp), bdev_file_mode(filp));
    return 0;
}

static loff_t bdev_file_llseek(file *filp, loff_t offset, int whence)
{
    inode *bd_inode = filp->f_pagecache->host;
    inode_lock(bd_inode);
    loff_t ret = fixed_size_llseek(filp, offset, whence, bd_inode->i_size);
    inode_unlock(bd_inode);
    return ret;
}

// Trims the request at the end of the device: 4096 bytes asked for 512 bytes before the end become
// 512. The 3584 cut off are added back afterwards, so the iterator shows the caller what remains.
static ssize_t blkdev_read_iter(kiocb *iocb, iov_iter *to)
{
    inode *bd_inode = iocb->ki_filp->f_pagecache->host;
    const loff_t size = bd_inode->i_size;
    const loff_t pos = iocb->ki_pos;
    if (pos >= size)
        return 0;
    size_t shorted = 0;
    const size_t left = (size_t)(size - pos);
    if (to->count > left) {
        shorted = to->count - left;
        to->count = left;
    }
    ssize_t ret = generic_file_read_iter(iocb, to);
    to->count += shorted;
    return ret;
}

static ssize_t blkdev_write_iter(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    inode *bd_inode = filp->f_pagecache->host;
    const loff_t size = bd_inode->i_size;
    if (bdev_read_only(I_BDEV(bd_inode)))
        return -EPERM;
    // Writing to an active swap area would corrupt the memory stored there.
    if (bd_inode->i_flags & IFL_SWAPFILE)
        return -ETXTBSY;
    if (!iov_iter_count(from))
        return 0;
    // Unlike a read, which returns 0 at the end, a write there fails, since a device cannot grow.
    // A write that begins before the end is shortened instead.
    if (iocb->ki_pos >= size)
        return -ENOSPC;
    // Buffered writes may block, so a no-wait request is accepted only together with direct I/O.
    if ((iocb->ki_flags & (iocb_nowait | iocb_direct)) == iocb_nowait)
        return -EOPNOTSUPP;
    size_t shorted = 0;
    const size_t left = (size_t)(size - iocb->ki_pos);
    if (from->count > left) {
        shorted = from->count - left;
        from->count = left;
    }
    task_plug plug;
    blk_start_plug(&plug);
    const loff_t start = iocb->ki_pos;
    ssize_t ret = __generic_file_write_iter(iocb, from);
    // Covers just the bytes written: 4096 bytes at 8192 sync the range 8192 to 12287. A sync
    // failure replaces the byte count.
    if (ret > 0 && (iocb->ki_flags & iocb_data_sync)) {
        int err = vfs_fsync_range(filp, start, start + ret - 1, (iocb->ki_flags & iocb_sync) ? 0 : 1);
        if (err)
            ret = err;
    }
    from->count += shorted;
    blk_finish_plug(&plug);
    return ret;
}

static int blkdev_fsync(file *filp, loff_t start, loff_t end, int)
{
    block_device *bdev = bdev_of_file(filp);
    int error = file_write_and_wait_range(filp, start, end);
    if (error)
        return error;
    error = blkdev_issue_flush(bdev, GFP_KERNEL);
    // A device that offers no flush operation has nothing more to do, so the fsync succeeds once
    // the pages are written.
    return error == -EOPNOTSUPP ? 0 : error;
}

constexpr int falloc_keep_size = 0x01, falloc_punch_hole = 0x02, falloc_no_hide_stale = 0x04,
              falloc_zero_range = 0x10;

static long bdev_file_fallocate(file *filp, int mode, loff_t start, loff_t len)
{
    block_device *bdev = bdev_of_file(filp);
    const int supported = falloc_keep_size | falloc_punch_hole | falloc_no_hide_stale | falloc_zero_range;
    if (mode & ~supported)
        return -EOPNOTSUPP;
    loff_t end = start + len - 1;
    const loff_t isize = bdev->bd_inode->i_size;
    if (start >= isize)
        return -EINVAL;
    // The end is inclusive. On a 1048576-byte device, 8192 bytes from 1044480 end at 1052671; with
    // keep_size the length is cut to 4096 and the end becomes 1048575. Without keep_size such a
    // request fails.
    if (end >= isize) {
        if (!(mode & falloc_keep_size))
            return -EINVAL;
        len = isize - start;
        end = start + len - 1;
    }
    const loff_t mask = (loff_t)bdev_logical_block_size(bdev) - 1;
    // Tested after the trimming, so the shortened length must be aligned to logical blocks as
    // well.
    if ((start | len) & mask)
        return -EINVAL;
    int error;
    switch (mode) {
    case falloc_zero_range:
    case falloc_zero_range | falloc_keep_size:
        error = truncate_bdev_range(bdev, bdev_file_mode(filp), start, end);
        if (!error)
            error = blkdev_issue_zeroout(bdev, (u64)start >> 9, (u64)len >> 9, GFP_KERNEL, zero_flag_keep_allocated);
        break;
    // Punching must leave zeros behind, but without falling back to writing them out: a device
    // that cannot do it otherwise returns an error.
    case falloc_punch_hole | falloc_keep_size:
        error = truncate_bdev_range(bdev, bdev_file_mode(filp), start, end);
        if (!error)
            error = blkdev_issue_zeroout(bdev, (u64)start >> 9, (u64)len >> 9, GFP_KERNEL, zero_flag_no_fallback);
        break;
    // The caller accepts stale data here, so a plain discard, which promises nothing about later
    // reads, is enough.
    case falloc_punch_hole | falloc_keep_size | falloc_no_hide_stale:
        error = truncate_bdev_range(bdev, bdev_file_mode(filp), start, end);
        if (!error)
            error = blkdev_issue_discard(bdev, (u64)start >> 9, (u64)len >> 9, GFP_KERNEL, 0);
        break;
    default:
        return -EOPNOTSUPP;
    }
    if (error)
        return error;
    // Pages dirtied while the range was zeroed are dropped too.
    return invalidate_inode_pages2_range(bdev->bd_inode->i_mapping, (unsigned long)(start >> PAGE_SHIFT),
                                         (unsigned long)(end >> PAGE_SHIFT));
}

static long bdev_file_ioctl(file *filp, unsigned cmd, unsigned long arg)
{
    u32 mode = bdev_file_mode(filp);
    // The non-blocking state is taken from the file's current flags rather than from the bit
    // recorded at open, since it can change while the file is open.
    if (filp->f_oflags & open_nonblock)
        mode |= FMODE_NDELAY;
    else
        mode &= ~FMODE_NDELAY;
    return blkdev_ioctl(bdev_of_file(filp), mode, cmd, arg);
}

static int bdev_file_iopoll(kiocb *iocb, bool spin)
{
    block_device *bdev = bdev_of_file(iocb->ki_filp);
    return blk_poll(bdev_get_queue(bdev), iocb->ki_cookie, spin);
}

constinit const file_operations bdev_file_ops = {
    .llseek = bdev_file_llseek,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .completion_poll = bdev_file_iopoll,
    .ioctl_op = bdev_file_ioctl,
    .mmap = generic_file_mmap,
    .open = bdev_file_open,
    .release = bdev_file_release,
    .fsync = blkdev_fsync,
    .fallocate = bdev_file_fallocate,
};

// Direct I/O.

namespace {

// State of one direct request that may span several bios. It sits around the first bio, so that
// bio's reference count keeps the record alive. A synchronous request uses waiter and an
// asynchronous one uses iocb; is_sync tells which.
struct bdev_dio {
    union {
        kiocb *iocb;
        task_struct *waiter;
    };
    size_t size;
    atomic_t ref;
    unsigned multi_bio : 1;
    unsigned should_dirty : 1;
    unsigned is_sync : 1;
    bio b; // last: its vectors follow
};

constinit bio_set bdev_dio_pool = {.slab = nullptr,
                                   .front_pad = 0,
                                   .bio_pool = {},
                                   .vec_pool = {},
                                   .rescue_lock = {},
                                   .rescue_list = {nullptr, nullptr},
                                   .rescue_work = WORK_ITEM_INIT(bdev_dio_pool.rescue_work, nullptr),
                                   .rescue_wq = nullptr};

constexpr unsigned dio_max_pages = 256;

u32 dio_bio_write_op(kiocb *iocb)
{
    u32 op = req_op_write | op_sync | op_idle;
    if (iocb->ki_flags & iocb_data_sync)
        op |= op_fua;
    return op;
}

// Clearing private_data is the completion signal the submitter waits for, so the task pointer is
// read first. If completion runs in the submitter's own context, as it can while polling,
// resetting its state replaces the wake-up.
void bdev_dio_simple_end_io(bio *b)
{
    auto *waiter = static_cast<task_struct *>(b->private_data);
    WRITE_ONCE(b->private_data, nullptr);
    if (waiter == get_current())
        set_current_state(TASK_RUNNING);
    else
        (void)wake_up_process(waiter);
}

// Combines position and buffer alignment in one test. With 512-byte blocks, position 4096 and a
// buffer offset of 16 give 16, which is unaligned.
bool dio_unaligned(block_device *bdev, loff_t pos, iov_iter *iter)
{
    return ((unsigned long)pos | iov_iter_alignment(iter)) & (bdev_logical_block_size(bdev) - 1);
}

// Synchronous transfer that fits one bio. The bio lives on this stack, so the function must not
// return after submission until the completion has run.
ssize_t bdev_dio_simple(kiocb *iocb, iov_iter *iter, int nr_pages)
{
    block_device *bdev = bdev_of_file(iocb->ki_filp);
    loff_t pos = iocb->ki_pos;
    if (dio_unaligned(bdev, pos, iter))
        return -EINVAL;
    bio_vector inline_vecs[4], *vecs;
    if (nr_pages <= 4) {
        vecs = inline_vecs;
    } else {
        vecs = static_cast<bio_vector *>(kmalloc_array((size_t)nr_pages, sizeof(bio_vector), GFP_KERNEL));
        if (!vecs)
            return -ENOMEM;
    }
    bio b;
    bio_init(&b, vecs, (unsigned short)nr_pages);
    bio_set_device(&b, bdev);
    b.iter.sector = (u64)pos >> 9;
    b.write_hint = iocb->ki_hint;
    b.private_data = get_current();
    b.end_io = bdev_dio_simple_end_io;
    b.ioprio = iocb->ki_ioprio;
    ssize_t ret = bio_iov_iter_get_pages(&b, iter);
    if (unlikely(ret))
        goto out;
    // Saved before submission, because the bio's iterator is consumed as the I/O proceeds.
    ret = b.iter.size;
    bool should_dirty;
    if (iov_iter_rw(iter) == 0) {
        b.opf = req_op_read;
        should_dirty = iter_is_iovec(iter);
    } else {
        b.opf = dio_bio_write_op(iocb);
        should_dirty = false;
    }
    if (iocb->ki_flags & iocb_nowait)
        b.opf |= op_nowait;
    if (iocb->ki_flags & iocb_high_priority)
        b.opf |= op_hipri;
    {
        blk_qc qc = submit_bio(&b);
        for (;;) {
            // The state is set before the test. A completion arriving between the two then makes
            // the task runnable again, and the sleep does not miss it.
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(b.private_data))
                break;
            if (!(iocb->ki_flags & iocb_high_priority) || !blk_poll(bdev_get_queue(bdev), qc, true))
                blk_io_schedule();
        }
        set_current_state(TASK_RUNNING);
    }
    bio_release_pages(&b, should_dirty);
    if (unlikely(b.status))
        ret = blk_status_to_errno(b.status);
out:
    if (vecs != inline_vecs)
        kfree(vecs);
    bio_uninit(&b);
    return ret;
}

// Runs once for each bio. The first error seen is kept in the record's bio, and the last bio to
// finish completes the whole request.
void bdev_dio_end_io(bio *b)
{
    auto *dio = static_cast<bdev_dio *>(b->private_data);
    // Copied now because the record may be freed once the request is completed below.
    const bool should_dirty = dio->should_dirty;
    if (b->status && !dio->b.status)
        dio->b.status = b->status;
    if (!dio->multi_bio || atomic_dec_and_test(&dio->ref)) {
        if (!dio->is_sync) {
            kiocb *iocb = dio->iocb;
            ssize_t ret;
            if (likely(!dio->b.status)) {
                ret = (ssize_t)dio->size;
                iocb->ki_pos += ret;
            } else {
                ret = blk_status_to_errno(dio->b.status);
            }
            dio->iocb->ki_complete(iocb, ret, 0);
            // Drops the extra reference taken when the request grew beyond one bio. With a single
            // bio, the release at the end of this function is the last one.
            if (dio->multi_bio)
                bio_put(&dio->b);
        } else {
            task_struct *waiter = dio->waiter;
            WRITE_ONCE(dio->waiter, nullptr);
            (void)wake_up_process(waiter);
        }
    }
    if (should_dirty) {
        bio_recheck_pages_dirty(b);
    } else {
        bio_release_pages(b, false);
        bio_put(b);
    }
}

// Handles asynchronous requests and those too large for one bio. Asynchronous callers get
// -EIOCBQUEUED, and the result, errors included, arrives through ki_complete.
ssize_t bdev_dio_multi(kiocb *iocb, iov_iter *iter, int nr_pages)
{
    block_device *bdev = bdev_of_file(iocb->ki_filp);
    loff_t pos = iocb->ki_pos;
    if (dio_unaligned(bdev, pos, iter))
        return -EINVAL;
    const bool is_poll = iocb->ki_flags & iocb_high_priority;
    const bool is_read = iov_iter_rw(iter) == 0;
    const bool is_sync = !iocb->ki_complete;
    bio *b = bio_alloc_bioset(GFP_KERNEL, (unsigned)nr_pages, &bdev_dio_pool);
    if (!b)
        return -ENOMEM;
    bdev_dio *dio = container_of(b, bdev_dio, b);
    dio->is_sync = is_sync;
    if (is_sync) {
        dio->waiter = get_current();
        // The waiter still reads status and size after completion, so it keeps its own reference
        // to the first bio, dropped at the end.
        bio_hold(b);
    } else {
        dio->iocb = iocb;
    }
    dio->size = 0;
    dio->multi_bio = false;
    dio->should_dirty = is_read && iter_is_iovec(iter);
    task_plug plug;
    if (!is_poll)
        blk_start_plug(&plug);
    blk_qc qc = blk_qc_none;
    int ret = 0;
    for (;;) {
        bio_set_device(b, bdev);
        b->iter.sector = (u64)pos >> 9;
        b->write_hint = iocb->ki_hint;
        b->private_data = dio;
        b->end_io = bdev_dio_end_io;
        b->ioprio = iocb->ki_ioprio;
        ret = bio_iov_iter_get_pages(b, iter);
        if (unlikely(ret)) {
            // Ending the bio by hand runs the normal completion, so bios already in flight are
            // still accounted for and the record is released in the usual way.
            b->status = blk_sts_ioerr;
            bio_endio(b);
            break;
        }
        if (is_read) {
            b->opf = req_op_read;
            if (dio->should_dirty)
                bio_mark_pages_dirty(b);
        } else {
            b->opf = dio_bio_write_op(iocb);
        }
        if (iocb->ki_flags & iocb_nowait)
            b->opf |= op_nowait;
        // Added before submission, because an asynchronous completion may report the total, and
        // release the record, as soon as the last bio is submitted.
        dio->size += b->iter.size;
        pos += b->iter.size;
        nr_pages = iov_iter_npages(iter, (int)dio_max_pages);
        if (!nr_pages) {
            if (is_poll)
                b->opf |= op_hipri;
            qc = submit_bio(b);
            if (is_poll)
                iocb->ki_cookie = qc;
            break;
        }
        if (!dio->multi_bio) {
            // An asynchronous I/O's record lives in the first bio.
            if (!is_sync)
                bio_hold(b);
            dio->multi_bio = true;
            // Counts this bio and the one that is bound to follow. For three bios the first sets
            // 2, the second raises it to 3 and the last adds nothing, so three completions bring
            // it to zero.
            atomic_set(&dio->ref, 2);
        } else {
            atomic_inc(&dio->ref);
        }
        (void)submit_bio(b);
        b = bio_alloc(GFP_KERNEL, (unsigned)nr_pages);
    }
    if (!is_poll)
        blk_finish_plug(&plug);
    if (!is_sync)
        return -EIOCBQUEUED;
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(dio->waiter))
            break;
        if (!is_poll || !blk_poll(bdev_get_queue(bdev), qc, true))
            blk_io_schedule();
    }
    set_current_state(TASK_RUNNING);
    ssize_t result = ret;
    if (!result)
        result = blk_status_to_errno(dio->b.status);
    if (likely(!result))
        result = (ssize_t)dio->size;
    bio_put(&dio->b);
    return result;
}

} // namespace

static ssize_t bdev_direct_io(kiocb *iocb, iov_iter *iter)
{
    // Asks for one page more than a bio may take, to tell exactly 256 pages from more. A
    // synchronous request of 256 takes the simple path; one of 600 is reported as 257 and goes to
    // the multi path, starting with 256.
    const int nr_pages = iov_iter_npages(iter, (int)dio_max_pages + 1);
    if (!nr_pages)
        return 0;
    if (!iocb->ki_complete && nr_pages <= (int)dio_max_pages)
        return bdev_dio_simple(iocb, iter, nr_pages);
    return bdev_dio_multi(iocb, iter, min<int>(nr_pages, (int)dio_max_pages));
}

static int __init blkdev_dio_bioset_init()
{
    // The front padding reserves room before each bio for the rest of bdev_dio. Without it the
    // container_of in bdev_dio_multi would point outside the allocation.
    return bioset_init(&bdev_dio_pool, 4, offsetof(bdev_dio, b), bioset_need_vecs);
}
device_startup_call(blkdev_dio_bioset_init);
