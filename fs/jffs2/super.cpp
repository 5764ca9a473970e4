// Mounting JFFS2 on an MTD device: the options, the geometry checks, the
// build of the index from the medium, the root inode; statfs, unmount,
// remount and the start-up that registers the type.
#include "vfs.h"
#include "xattr.h"
#include "compr.h"
#include "summary.h"
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs_context.h>
#include <morvu/fs_parser.h>
#include <morvu/init.h>
#include <morvu/mm_util.h>
#include <morvu/mtd/mtd.h>
#include <morvu/pagemap.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

constexpr long JFFS2_SUPER_MAGIC = 0x72b6;

// Holds the joint records of jffs2 and VFS inode. jffs2_start creates it before the type is
// registered, so a mount always finds it.
kmem_cache *jffs2_inode_cachep;

enum { Opt_override_compr, Opt_rp_size };

// The null name ends the table. fs_parse turns a listed word into its number and refuses others.
constexpr constant_table jffs2_param_compr[] = {
    {"none", (int)JFFS2_COMPR_MODE_NONE},
    {nullptr, 0},
};

const fs_parameter_spec jffs2_fs_parameters[] = {
    {"compr", fs_param_is_enum, Opt_override_compr, 0, jffs2_param_compr},
    {"rp_size", fs_param_is_u32, Opt_rp_size, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// The VFS gets a pointer into the middle of a jffs2_inode_info; JFFS2_INODE_INFO and
// jffs2_free_inode step back from it to the whole record with container_of.
inode *jffs2_alloc_inode(super_block *)
{
    auto *f = static_cast<jffs2_inode_info *>(kmem_cache_alloc(jffs2_inode_cachep, GFP_KERNEL));
    return f ? &f->vfs_inode : nullptr;
}

void jffs2_free_inode(inode *in)
{
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    kfree(f->target);
    // The slab hands a freed object out again without running its constructor, so a stale pointer
    // left here would reach the next inode.
    f->target = nullptr;
    kmem_cache_free(jffs2_inode_cachep, container_of(in, jffs2_inode_info, vfs_inode));
}

// Runs when the slab creates an object, not at each allocation. The mutex must therefore be
// unlocked whenever an inode is freed, as the next user takes it as it is.
void jffs2_i_init_once(void *p)
{
    auto *f = static_cast<jffs2_inode_info *>(p);
    mutex_init(&f->f.sem);
    inode_init_once(&f->vfs_inode);
}

// Attribute changes of the VFS reach the flash as a metadata node.
void jffs2_dirty_inode(inode *in, int flags)
{
    // Changes marked only as timestamp updates lack this flag and cost no flash write; they wait
    // for a later metadata node.
    if (!(flags & (int)ISTATE_DIRTY_DATASYNC))
        return;
    iattr ia{};
    ia.ia_valid = CHG_MODE | CHG_UID | CHG_GID | CHG_ATIME | CHG_MTIME | CHG_CTIME;
    ia.ia_mode = in->i_mode;
    ia.ia_uid = in->i_uid;
    ia.ia_gid = in->i_gid;
    ia.ia_atime = in->i_atime;
    ia.ia_mtime = in->i_mtime;
    ia.ia_ctime = in->i_ctime;
    (void)jffs2_setattr_write(in, &ia);
}

void jffs2_evict_inode(inode *in)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(in->i_sb);
    truncate_inode_pages_final(&in->i_data);
    clear_inode(in);
    jffs2_inode_teardown(c, JFFS2_INODE_INFO(in));
}

// Also after a failed fill, which may have built nothing.
void jffs2_free_medium(jffs2_mount_info *c)
{
    jffs2_mends_free(c);
    // A null array means no index to take down. The buffer and the hash table below are released
    // in either case, since the fill sets them up before the build.
    if (c->blocks) {
        jffs2_sum_free(c);
        jffs2_inocache_free_all(c);
        jffs2_all_refs_free(c);
        kvfree(c->blocks);
        c->blocks = nullptr;
        jffs2_xattr_teardown(c);
    }
    jffs2_wbuf_cleanup(c);
    kfree(c->inocache_list);
    c->inocache_list = nullptr;
}

// Buffered nodes reach the flash, padded out to a page.
void jffs2_flush_wbuf_locked(jffs2_mount_info *c)
{
    // Takes alloc_sem itself, so callers must not hold it.
    mutex_lock(&c->alloc_sem);
    (void)jffs2_wbuf_flush_padded(c);
    mutex_unlock(&c->alloc_sem);
}

int jffs2_sync_fs(super_block *sb, int)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    // The buffer is flushed right here, so a pending delayed flush has nothing left to do. The
    // wait argument goes unused because the flush is synchronous either way.
    if (c->wbuf)
        cancel_delayed_work_sync(&c->wbuf_flush_work);
    jffs2_flush_wbuf_locked(c);
    return 0;
}

void jffs2_put_super(super_block *sb)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    // The delayed flush must not run once the medium is gone.
    if (c->wbuf)
        cancel_delayed_work_sync(&c->wbuf_flush_work);
    // The flush comes first because it still needs the buffer and the index that jffs2_free_medium
    // releases.
    jffs2_flush_wbuf_locked(c);
    jffs2_free_medium(c);
    if (c->mtd)
        mtd_sync(c->mtd);
    jffs2_lzma_unhold();
}

int jffs2_statfs(dentry *d, kstatfs *buf)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(d->d_sb);
    buf->f_type = JFFS2_SUPER_MAGIC;
    buf->f_bsize = 1 << PAGE_SHIFT;
    buf->f_blocks = c->flash_size >> PAGE_SHIFT;
    buf->f_files = 0;
    buf->f_ffree = 0;
    buf->f_namelen = JFFS2_MAX_NAME_LEN;
    buf->f_fsid[0] = JFFS2_SUPER_MAGIC;
    buf->f_fsid[1] = (u32)c->mtd->index;
    // Dirty space counts as available since collection can win it back, less the blocks held in
    // reserve. With 10 MiB dirty and free, 5 reserved blocks of 128 KiB and 4 KiB pages, 9600 KiB
    // remain, reported as 2400 pages. The comparison keeps the unsigned difference from wrapping
    // when the reserve is larger.
    u64 avail = (u64)c->dirty_size + c->free_size;
    u64 reserve = (u64)c->reserve_write_blocks * c->sector_size;
    avail = avail > reserve ? avail - reserve : 0;
    buf->f_bavail = buf->f_bfree = avail >> PAGE_SHIFT;
    return 0;
}

int jffs2_show_options(seq_file *s, dentry *root)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(root->d_sb);
    // The table offers a single mode, so the word can be fixed.
    if (c->mount_opts.override_compr)
        seq_printf(s, ",compr=%s", "none");
    if (c->mount_opts.set_rp_size)
        seq_printf(s, ",rp_size=%u", c->mount_opts.rp_size / 1024);
    return 0;
}

const super_ops jffs2_super_operations = {
    .alloc_inode = jffs2_alloc_inode,
    .free_inode = jffs2_free_inode,
    .dirty_inode = jffs2_dirty_inode,
    .evict_inode = jffs2_evict_inode,
    .put_super = jffs2_put_super,
    .sync_fs = jffs2_sync_fs,
    .statfs = jffs2_statfs,
    .show_options = jffs2_show_options,
};

// Only stores options in the context's record, as no device is known yet; jffs2_fill_super
// compares rp_size with the device. Negative results of fs_parse go back unchanged so that the
// caller can tell an unknown option from a bad value.
int jffs2_parse_param(fs_context *fc, fs_parameter *param)
{
    fs_parse_result result;
    auto *c = static_cast<jffs2_mount_info *>(fc->s_fs_info);
    int opt = fs_parse(fc, jffs2_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_override_compr:
        c->mount_opts.compr = result.uint_32;
        c->mount_opts.override_compr = true;
        break;
    case Opt_rp_size:
        // The size in bytes must fit 32 bits.
        if (result.uint_32 > UINT_MAX / 1024) {
            logfc(fc->log, nullptr, 'e', "jffs2: rp_size unrepresentable");
            return -EINVAL;
        }
        // Given in KiB, kept in bytes. The largest accepted value, 4194303, becomes 4294966272;
        // one more would wrap to 0.
        c->mount_opts.rp_size = result.uint_32 << 10;
        c->mount_opts.set_rp_size = true;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int jffs2_do_fill_super(super_block *sb, fs_context *fc)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    if (c->mtd->type == mtd_type_mlc_nand)
        return -EINVAL;

    c->flash_size = (u32)c->mtd->size;
    c->sector_size = c->mtd->erasesize;
    // A partial block at the end is dropped: 1344 KiB with 128 KiB blocks gives 10 blocks, so 1280
    // KiB are used.
    u32 blocks = c->flash_size / c->sector_size;
    if (c->flash_size != blocks * c->sector_size) {
        c->flash_size = blocks * c->sector_size;
        logfc(fc->log, "jffs2", 'i', "Flash size not aligned to erasesize, reducing to %dKiB",
              (int)(c->flash_size / 1024));
    }
    if (c->flash_size < 5 * c->sector_size) {
        logfc(fc->log, "jffs2", 'e', "Too few erase blocks (%d)", (int)(c->flash_size / c->sector_size));
        return -EINVAL;
    }
    c->cleanmarker_size = sizeof(jffs2_node_header);
    // Once this succeeds, each later failure has to release the buffer, either directly or through
    // jffs2_free_medium.
    int ret = jffs2_wbuf_setup(c);
    if (ret)
        return ret;

    c->inocache_hashsize = jffs2_inocache_hashsize(c->flash_size);
    c->inocache_list = static_cast<jffs2_inode_cache **>(
        kcalloc((size_t)c->inocache_hashsize, sizeof(jffs2_inode_cache *), GFP_KERNEL));
    if (!c->inocache_list) {
        jffs2_wbuf_cleanup(c);
        return -ENOMEM;
    }

    ret = jffs2_mount_build(c);
    // Gives back just what this function set up; the index is not touched here, so the build must
    // clean up after itself.
    if (ret) {
        jffs2_wbuf_cleanup(c);
        kfree(c->inocache_list);
        c->inocache_list = nullptr;
        return ret;
    }

    // Entries a power cut left half done, undone by the build: written
    // before anything reads the directories.
    if (sb->s_flags & SB_RDONLY)
        jffs2_mends_free(c);
    else
        (void)jffs2_mends_write(c);

    inode *root_i = jffs2_iget(sb, 1);
    if (IS_ERR(root_i)) {
        ret = (int)PTR_ERR(root_i);
        goto out_root;
    }
    // d_make_root consumes the inode reference even when it fails, so the error path needs no
    // iput.
    sb->s_root = d_make_root(root_i);
    if (!sb->s_root) {
        ret = -ENOMEM;
        goto out_root;
    }
    sb->s_maxbytes = 0xFFFFFFFF;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = JFFS2_SUPER_MAGIC;
    // Nodes hold times as unsigned 32-bit seconds, see node_time, so the range runs from 1970 into
    // 2106.
    sb->s_time_min = 0;
    sb->s_time_max = 0xFFFFFFFFll;
    // From here put_super runs at the end, and lets go.
    jffs2_lzma_hold();
    // Started last, because out_root does not stop the thread. A read-only mount has none.
    if (!(sb->s_flags & SB_RDONLY))
        jffs2_gc_thread_start(c);
    return 0;

out_root:
    // Without s_root the VFS does not call put_super, so the medium is released here.
    jffs2_free_medium(c);
    return ret;
}

int jffs2_fill_super(super_block *sb, fs_context *fc)
{
    auto *c = static_cast<jffs2_mount_info *>(sb->s_fs_info);
    c->mtd = sb->s_mtd;
    c->os_priv = sb;
    // Checked before anything is set up, so a plain return is enough.
    if (c->mount_opts.set_rp_size && c->mount_opts.rp_size > c->mtd->size) {
        logfc(fc->log, nullptr, 'e', "jffs2: Too large reserve pool specified, max is %llu KB",
              (unsigned long long)(c->mtd->size / 1024));
        return -EINVAL;
    }
    mutex_init(&c->alloc_sem);
    mutex_init(&c->erase_free_sem);
    init_waitqueue_head(&c->erase_wait);
    init_waitqueue_head(&c->inocache_wq);
    sb->s_flags |= SB_NOATIME;
    sb->s_op = &jffs2_super_operations;
    sb->s_export_op = &jffs2_export_ops;
    sb->s_xattr = jffs2_xattr_handlers;
    return jffs2_do_fill_super(sb, fc);
}

int jffs2_get_tree(fs_context *fc)
{
    return get_tree_mtd(fc, jffs2_fill_super);
}

// The context carries a scratch record with just the options given this time; c is the live one.
// Options not named keep their old values.
int jffs2_reconfigure(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    auto *new_c = static_cast<jffs2_mount_info *>(fc->s_fs_info);
    (void)sync_filesystem(sb);
    mutex_lock(&c->alloc_sem);
    if (new_c->mount_opts.override_compr) {
        c->mount_opts.override_compr = true;
        c->mount_opts.compr = new_c->mount_opts.compr;
    }
    if (new_c->mount_opts.set_rp_size) {
        c->mount_opts.set_rp_size = true;
        c->mount_opts.rp_size = new_c->mount_opts.rp_size;
    }
    mutex_unlock(&c->alloc_sem);
    if ((c->flags & MOUNT_READ_ONLY) && !(fc->sb_flags & SB_RDONLY))
        return -EROFS;
    // sb holds the old state and fc the wanted one. Going read-only stops the thread, then flushes
    // what it may have buffered; staying writable stops and restarts it; becoming writable only
    // starts it.
    if (!(sb->s_flags & SB_RDONLY))
        jffs2_gc_thread_stop(c);
    if ((fc->sb_flags & SB_RDONLY) && !(sb->s_flags & SB_RDONLY))
        jffs2_flush_wbuf_locked(c);
    if (!(fc->sb_flags & SB_RDONLY))
        jffs2_gc_thread_start(c);
    fc->sb_flags |= SB_NOATIME;
    return 0;
}

// Once a super block has taken the record over, the VFS leaves null here and jffs2_kill_sb frees
// it. Otherwise, as after a remount, it is freed here.
void jffs2_free_fc(fs_context *fc)
{
    kfree(fc->s_fs_info);
}

constexpr fs_context_ops jffs2_context_ops = {
    .free = jffs2_free_fc,
    .parse_param = jffs2_parse_param,
    .get_tree = jffs2_get_tree,
    .reconfigure = jffs2_reconfigure,
};

int jffs2_init_fs_context(fs_context *fc)
{
    // Zeroed, so options read as not given and jffs2_free_medium can test pointers that were never
    // set.
    auto *ctx = static_cast<jffs2_mount_info *>(kzalloc(sizeof(jffs2_mount_info), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    fc->s_fs_info = ctx;
    fc->ops = &jffs2_context_ops;
    return 0;
}

void jffs2_kill_sb(super_block *sb)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    // The thread must end before kill_mtd_super, which leads to jffs2_put_super and frees the
    // index. The record goes last, as put_super still uses it.
    if (c && !(sb->s_flags & SB_RDONLY))
        jffs2_gc_thread_stop(c);
    kill_mtd_super(sb);
    kfree(c);
}

} // namespace

// Hash buckets: two per MiB in multiples of 64, from 128 to 1024.
int jffs2_inocache_hashsize(u32 flash_size)
{
    // 100 MiB gives 200, rounded down to 192; 16 MiB gives 32, rounded to 0 and raised to 128; 1
    // GiB gives 2048, cut to 1024.
    int size = (int)(flash_size / (512 << 10));
    size -= size % 64;
    if (size < 128)
        size = 128;
    if (size > 1024)
        size = 1024;
    return size;
}

fs_type jffs2_fs_type = {
    .name = "jffs2",
    .init_fs_context = jffs2_init_fs_context,
    .parameters = jffs2_fs_parameters,
    .kill_sb = jffs2_kill_sb,
};

int jffs2_start()
{
    printk(KERN_INFO "jffs2: version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)\n");
    jffs2_inode_cachep = kmem_cache_create("jffs2_i", sizeof(jffs2_inode_info), 0,
                                           SLAB_RECLAIM_ACCOUNT | KMC_SPREAD | SLAB_ACCOUNT, jffs2_i_init_once);
    if (!jffs2_inode_cachep) {
        printk(KERN_ERR "jffs2: error: Failed to initialise inode cache\n");
        return -ENOMEM;
    }
    int ret = jffs2_compressors_init();
    if (ret) {
        printk(KERN_ERR "jffs2: error: Failed to initialise compressors\n");
        goto out;
    }
    ret = jffs2_create_slab_caches();
    if (ret) {
        printk(KERN_ERR "jffs2: error: Failed to initialise slab caches\n");
        goto out_compressors;
    }
    // Registered last, since a mount may arrive at once and needs the caches and compressors. The
    // labels below undo the steps in reverse, each falling through to the next.
    ret = register_filesystem(&jffs2_fs_type);
    if (ret) {
        printk(KERN_ERR "jffs2: error: Failed to register filesystem\n");
        goto out_slab;
    }
    return 0;

out_slab:
    jffs2_destroy_slab_caches();
out_compressors:
    jffs2_compressors_exit();
out:
    kmem_cache_destroy(jffs2_inode_cachep);
    jffs2_inode_cachep = nullptr;
    return ret;
}
device_startup_call(jffs2_start);
