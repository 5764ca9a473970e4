// Mounting an image: the super block's checks, the caches, decoder and
// index tables, the root inode; statfs, unmount and remount.
#include "squashfs.h"
#include <morvu/blkdev.h>
#include <morvu/blkdev.h>
#include <morvu/dcache.h>
#include <morvu/exportfs.h>
#include <morvu/init.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/statfs.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm.h>

namespace {

// Mounts, reports on and tears down a squashfs image. Registration makes the inode slab first; a
// mount then goes from squashfs_context_init through get_tree_bdev to squashfs_super_fill, which
// reads the on-disk super block, checks it, and builds the caches, decoder and tables from the
// checked fields. The tables are loaded from the end of the image towards its start, each giving
// the limit for the one before it. A failed fill is undone by squashfs_free_all, a completed mount
// by put_super.
kmem_cache *squashfs_inode_cachep;

// The VFS sees just the embedded inode: alloc_inode hands out its address, and free_inode goes
// back through squashfs_i to the slab object.
const super_ops squashfs_super_ops = {
    .alloc_inode = [](super_block *) -> inode * {
        auto *ei = static_cast<squashfs_inode_data *>(kmem_cache_alloc(squashfs_inode_cachep, GFP_KERNEL));
        return ei ? &ei->vfs_inode : nullptr;
    },
    .free_inode = [](inode *in) { kmem_cache_free(squashfs_inode_cachep, squashfs_i(in)); },
    .put_super = [](super_block *sb) {
        if (sb->s_fs_info) {
            squashfs_sb_info *sbi = squashfs_sb(sb);
            squashfs_cache_destroy(sbi->block_cache);
            squashfs_cache_destroy(sbi->fragment_cache);
            squashfs_cache_destroy(sbi->read_page);
            squashfs_stream_destroy(sbi);
            kfree(sbi->id_table);
            kfree(sbi->fragment_index);
            kfree(sbi->meta_slots);
            kfree(sbi->inode_lookup_table);
            kfree(sbi->xattr_id_table);
            kfree(sb->s_fs_info);
            sb->s_fs_info = nullptr;
        }
    },
    .statfs = [](dentry *d, kstatfs *buf) -> int {
        squashfs_sb_info *msblk = squashfs_sb(d->d_sb);
        dev_t dev = d->d_sb->s_bdev ? d->d_sb->s_bdev->bd_dev : d->d_sb->s_dev;
        buf->f_type = SQUASHFS_MAGIC;
        buf->f_bsize = (long)msblk->block_size;
        // Rounds up to whole blocks: 1000000 bytes with block_log 17 give (999999 >> 17) + 1 = 8.
        buf->f_blocks = (u64)(((msblk->bytes_used - 1) >> msblk->block_log) + 1);
        buf->f_bfree = buf->f_bavail = 0;
        buf->f_files = msblk->inodes;
        buf->f_ffree = 0;
        buf->f_namelen = SQUASHFS_NAME_LEN;
        // Low 8 bits of the minor, then the major from bit 8, then the rest of the minor from bit
        // 20: major 8, minor 0x101 gives 0x100801.
        buf->f_fsid[0] = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
        buf->f_fsid[1] = 0;
        return 0;
    },
};

// Undoes a mount at whatever stage it stopped. Members not reached are still null from kzalloc,
// and the fill routine replaces an error pointer with null before it jumps to cleanup, so kfree
// meets no error pointer.
void squashfs_free_all(super_block *sb, squashfs_sb_info *msblk)
{
    squashfs_cache_destroy(msblk->block_cache);
    squashfs_cache_destroy(msblk->fragment_cache);
    squashfs_cache_destroy(msblk->read_page);
    squashfs_stream_destroy(msblk);
    kfree(msblk->inode_lookup_table);
    kfree(msblk->fragment_index);
    kfree(msblk->id_table);
    kfree(msblk->xattr_id_table);
    kfree(msblk->meta_slots);
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

int squashfs_super_fill(super_block *sb, fs_context *fc)
{
    squashfs_sb_info *msblk;
    squashfs_super_block *sblk = nullptr;
    inode *root;
    long long root_inode;
    unsigned short flags;
    unsigned int fragments;
    u64 lookup_table_start, xattr_id_table_start, next_table;
    int err;

    sb->s_fs_info = kzalloc(sizeof(*msblk), GFP_KERNEL);
    if (!sb->s_fs_info) {
        ERROR("squashfs: Failed to allocate squashfs_sb_info\n");
        return -ENOMEM;
    }
    msblk = squashfs_sb(sb);

    msblk->devblksize = sb_set_blocksize(sb, (int)max(1024u, bdev_logical_block_size(sb->s_bdev)));
    if (!msblk->devblksize) {
        err = -EINVAL;
        goto failed_mount;
    }
    msblk->devblksize_log2 = __builtin_ctz((unsigned)msblk->devblksize);
    mutex_init(&msblk->meta_index_mutex);

    // Bounded by the super block itself until its length field is read.
    msblk->bytes_used = sizeof(*sblk);
    sblk = static_cast<squashfs_super_block *>(squashfs_table_read(sb, 0, sizeof(*sblk)));
    if (IS_ERR(sblk)) {
        errorf(fc, "unable to read squashfs_super_block");
        err = (int)PTR_ERR(sblk);
        sblk = nullptr;
        goto failed_mount;
    }

    // Holds for the checks that jump away without setting err, down to where -ENOMEM replaces it.
    err = -EINVAL;
    sb->s_magic = le32_to_cpu(sblk->s_magic);
    if (sb->s_magic != SQUASHFS_MAGIC) {
        if (!(fc->sb_flags & SB_SILENT))
            errorf(fc, "Can't find a SQUASHFS superblock on %s", sb->s_id);
        goto failed_mount;
    }

    {
        // A nested scope, because C++ forbids the earlier jumps to failed_mount from passing
        // initialised locals of the same scope. Just 4.0 is accepted: 3.1 counts as older, 4.1 and
        // 5.0 as newer.
        short major = (short)le16_to_cpu(sblk->s_major), minor = (short)le16_to_cpu(sblk->s_minor);
        if (major <= 3) {
            errorf(fc, "Major/Minor mismatch, older Squashfs %d.%d filesystems are unsupported", major, minor);
            goto failed_mount;
        }
        if (major != 4 || minor > 0) {
            errorf(fc, "Major/Minor mismatch, trying to mount newer %d.%d filesystem", major, minor);
            errorf(fc, "Please update your kernel");
            goto failed_mount;
        }
    }

    // The entry is used without a null test, so the lookup has to return one with supported at
    // zero for an unknown id.
    msblk->decompressor = squashfs_compressor_find((short)le16_to_cpu(sblk->compression));
    if (!msblk->decompressor->supported) {
        errorf(fc, "Filesystem uses \"%s\" compression. This is not supported", msblk->decompressor->name);
        goto failed_mount;
    }

    msblk->bytes_used = (s64)le64_to_cpu(sblk->bytes_used);
    if (msblk->bytes_used < 0 || (u64)msblk->bytes_used > squashfs_device_size(sb))
        goto failed_mount;

    msblk->block_size = le32_to_cpu(sblk->block_size);
    if (msblk->block_size > SQUASHFS_FILE_MAX_SIZE) {
        errorf(fc, "squashfs image failed sanity check");
        goto failed_mount;
    }
    if (PAGE_SIZE > msblk->block_size) {
        errorf(fc, "Page size > filesystem block size (%d).  This is currently not supported!", msblk->block_size);
        goto failed_mount;
    }

    msblk->block_log = le16_to_cpu(sblk->block_log);
    // Bounds the shift in the next check, which would be undefined for 32 or more.
    if (msblk->block_log > SQUASHFS_FILE_MAX_LOG)
        goto failed_mount;
    root_inode = (long long)le64_to_cpu(sblk->root_inode);
    // Size and log are stored separately and have to agree: 131072 goes with 17. The root inode's
    // offset must not exceed the size of a metadata block.
    if (msblk->block_size != (1u << msblk->block_log) || SQUASHFS_INODE_OFFSET((u64)root_inode) > SQUASHFS_METADATA_SIZE) {
        errorf(fc, "squashfs image failed sanity check");
        goto failed_mount;
    }

    msblk->inode_table = le64_to_cpu(sblk->inode_table_start);
    msblk->directory_table = le64_to_cpu(sblk->directory_table_start);
    msblk->inodes = le32_to_cpu(sblk->inodes);
    msblk->fragments = le32_to_cpu(sblk->fragments);
    msblk->ids = le16_to_cpu(sblk->no_ids);
    flags = le16_to_cpu(sblk->flags);

    sb->s_flags |= SB_RDONLY;
    sb->s_time_min = 0;
    sb->s_time_max = 0xffffffffll;
    sb->s_op = &squashfs_super_ops;
    sb->s_maxbytes = (loff_t)((1ull << 44) - PAGE_SIZE);

    err = -ENOMEM;
    msblk->block_cache = squashfs_cache_create("metadata", 8, SQUASHFS_METADATA_SIZE);
    if (!msblk->block_cache)
        goto failed_mount;
    msblk->read_page = squashfs_cache_create("data", squashfs_stream_count(), (int)msblk->block_size);
    if (!msblk->read_page) {
        errorf(fc, "Failed to allocate read_page block");
        goto failed_mount;
    }

    msblk->stream = squashfs_compressor_setup(sb, flags);
    if (IS_ERR(msblk->stream)) {
        err = (int)PTR_ERR(msblk->stream);
        msblk->stream = nullptr;
        errorf(fc, "squashfs image failed sanity check");
        goto failed_mount;
    }

    sb->s_xattr = nullptr;
    xattr_id_table_start = le64_to_cpu(sblk->xattr_id_table_start);
    // next_table carries the upper limit for the table loaded next. Without xattrs that is the end
    // of the image; with them it is the start of the xattr table.
    if (xattr_id_table_start == SQUASHFS_INVALID_BLK) {
        next_table = (u64)msblk->bytes_used;
    } else {
        auto *head = static_cast<squashfs_xattr_table_head *>(
            squashfs_table_read(sb, xattr_id_table_start, sizeof(squashfs_xattr_table_head)));
        if (IS_ERR(head)) {
            errorf(fc, "unable to read xattr id index table");
            err = (int)PTR_ERR(head);
            goto failed_mount;
        }
        msblk->xattr_table = le64_to_cpu(head->xattr_table_start);
        kfree(head);
        ERROR("squashfs: Xattrs in filesystem, these will be ignored\n");
        errorf(fc, "unable to read xattr id index table");
        next_table = msblk->xattr_table;
    }

    msblk->id_table = squashfs_id_index_load(sb, le64_to_cpu(sblk->id_table_start), next_table, (unsigned short)msblk->ids);
    if (IS_ERR(msblk->id_table)) {
        errorf(fc, "unable to read id index table");
        err = (int)PTR_ERR(msblk->id_table);
        msblk->id_table = nullptr;
        goto failed_mount;
    }
    // Entry 0 is where the id blocks begin, so it becomes the limit for the table before them. The
    // array keeps disk byte order, hence the conversion.
    next_table = le64_to_cpu(msblk->id_table[0]);

    lookup_table_start = le64_to_cpu(sblk->lookup_table_start);
    if (lookup_table_start != SQUASHFS_INVALID_BLK) {
        msblk->inode_lookup_table = squashfs_lookup_index_load(sb, lookup_table_start, next_table, msblk->inodes);
        if (IS_ERR(msblk->inode_lookup_table)) {
            errorf(fc, "unable to read inode lookup table");
            err = (int)PTR_ERR(msblk->inode_lookup_table);
            msblk->inode_lookup_table = nullptr;
            goto failed_mount;
        }
        // Export works through the lookup table, so it is offered only when that table was loaded.
        sb->s_export_op = &squashfs_export_ops;
        next_table = le64_to_cpu(msblk->inode_lookup_table[0]);
    }

    fragments = msblk->fragments;
    // An image without fragments gets neither cache nor index, and next_table keeps its earlier
    // limit.
    if (fragments) {
        msblk->fragment_cache = squashfs_cache_create("fragment", 3, (int)msblk->block_size);
        if (!msblk->fragment_cache) {
            err = -ENOMEM;
            goto failed_mount;
        }
        msblk->fragment_index = squashfs_fragment_index_load(sb, le64_to_cpu(sblk->fragment_table_start), next_table, fragments);
        if (IS_ERR(msblk->fragment_index)) {
            errorf(fc, "unable to read fragment index table");
            err = (int)PTR_ERR(msblk->fragment_index);
            msblk->fragment_index = nullptr;
            goto failed_mount;
        }
        next_table = le64_to_cpu(msblk->fragment_index[0]);
    }

    // Expected order is inode table, directory table, then next_table. The directory table may
    // start right at the limit, but the inode table has to start strictly before the directory
    // table.
    if (msblk->directory_table > next_table || msblk->inode_table >= msblk->directory_table) {
        err = -EINVAL;
        errorf(fc, "squashfs image failed sanity check");
        goto failed_mount;
    }

    root = new_inode(sb);
    if (!root) {
        err = -ENOMEM;
        goto failed_mount;
    }
    // The root is filled directly rather than through squashfs_iget, so it is also hashed by hand
    // below.
    err = squashfs_inode_read(root, (u64)root_inode);
    if (err) {
        // Marked bad before the reference is dropped, so a half-read inode is not taken for a
        // usable one.
        make_bad_inode(root);
        iput(root);
        goto failed_mount;
    }
    insert_inode_hash(root);

    sb->s_root = d_make_root(root);
    // d_make_root drops the inode itself when it fails, so there is no iput here.
    if (!sb->s_root) {
        ERROR("squashfs: Root inode create failed\n");
        err = -ENOMEM;
        goto failed_mount;
    }
    kfree(sblk);
    return 0;

failed_mount:
    // May already point at the export operations, whose lookup table is about to be freed.
    sb->s_export_op = nullptr;
    squashfs_free_all(sb, msblk);
    kfree(sblk);
    return err;
}

int squashfs_fs_get_tree(fs_context *fc) { return get_tree_bdev(fc, squashfs_super_fill); }

int squashfs_fs_reconfigure(fs_context *fc)
{
    sync_filesystem(fc->root->d_sb);
    // Remounting cannot make the file system writable: the flag is forced on whatever was
    // requested.
    fc->sb_flags |= SB_RDONLY;
    return 0;
}

constexpr fs_context_ops squashfs_context_ops = {
    .get_tree = squashfs_fs_get_tree,
    .reconfigure = squashfs_fs_reconfigure,
};

int squashfs_context_init(fs_context *fc)
{
    fc->ops = &squashfs_context_ops;
    return 0;
}

// Runs when the slab sets an object up, not at each allocation. The fields outside vfs_inode are
// not touched here or in alloc_inode, so reading an inode has to set the ones it relies on.
void squashfs_inode_once(void *p)
{
    inode_init_once(&static_cast<squashfs_inode_data *>(p)->vfs_inode);
}

} // namespace

fs_type squashfs_fs_type = {
    .name = "squashfs",
    .fs_flags = FS_REQUIRES_DEV,
    .init_fs_context = squashfs_context_init,
    .kill_sb = kill_block_super,
};

int squashfs_start()
{
    // Made before registration, because a mount may ask for inodes as soon as the type is known.
    squashfs_inode_cachep = kmem_cache_create("squashfs_inode_cache", sizeof(squashfs_inode_data), 0,
                                              SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT,
                                              squashfs_inode_once);
    if (!squashfs_inode_cachep)
        return -ENOMEM;
    int err = register_filesystem(&squashfs_fs_type);
    if (err) {
        // Waits for RCU callbacks that may still return inodes to the cache.
        rcu_barrier();
        kmem_cache_destroy(squashfs_inode_cachep);
        squashfs_inode_cachep = nullptr;
        return err;
    }
    printk(KERN_INFO "squashfs: version 4.0 (2009/01/31)\n");
    return 0;
}
device_startup_call(squashfs_start);
