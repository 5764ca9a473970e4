// Ramfs: every object is a dentry pinned by an extra reference and an inode
// whose pages never leave the page cache; nothing is written back.
#include <morvu/splice.h>
#include <morvu/ramfs.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_parser.h>
#include <morvu/dcache.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>
#include <morvu/address_space.h>
#include <morvu/seq_file.h>
#include <morvu/sched.h>
#include <morvu/mm_types.h>
#include <morvu/mm.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/stat.h>
#include <morvu/init.h>
#include <morvu/gfp.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <asm/current.h>
#include "../../mm/shmem_deps.h"


namespace {

// Also the value ramfs_show_opts treats as not worth showing, so both uses must keep to this one
// constant.
constexpr umode_t ramfs_default_mode = 0755;
// The page cache's limit: 2^32 pages less one page.
constexpr loff_t ramfs_max_bytes = ((loff_t)1 << 44) - 4096;

enum { opt_mode };

// The empty entry ends the table.
const fs_parameter_spec ramfs_params[] = {
    {"mode", fs_param_is_u32, opt_mode, 0, reinterpret_cast<const void *>(8ul)},
    {},
};

// Uses the limit that ramfs_fill put on the super block, and the present size as the end for seeks
// relative to it.
loff_t ramfs_llseek(file *f, loff_t offset, int whence)
{
    inode *in = file_inode(f);
    return generic_file_llseek_size(f, offset, whence, in->i_sb->s_maxbytes, in->i_size);
}

// Leaves the choice of address to the caller's own address space, so the current task must have
// one.
unsigned long ramfs_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                  unsigned long flags)
{
    return get_current()->mm->get_unmapped_area(f, addr, len, pgoff, flags);
}

constexpr address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = page_set_dirty_plain,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

constexpr file_operations ramfs_file_operations = {
    .llseek = ramfs_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = ramfs_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

constexpr inode_operations ramfs_file_inode_operations = {.setattr = simple_setattr, .getattr = simple_getattr};

// Declared ahead because the directory table below names these functions, while they reach that
// same table through ramfs_inode_make.
int ramfs_node_make(inode *dir, dentry *d, umode_t mode, dev_t dev);
int ramfs_dir_make(inode *dir, dentry *d, umode_t mode);
int ramfs_file_make(inode *dir, dentry *d, umode_t mode, bool excl);
int ramfs_link_make(inode *dir, dentry *d, const char *target);

constexpr inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_file_make,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_link_make,
    .mkdir = ramfs_dir_make,
    .rmdir = simple_rmdir,
    .mknod = ramfs_node_make,
    .rename = simple_rename,
};

// The new entry stays in memory on the extra reference until unlinked.
void entry_attach(inode *dir, dentry *d, inode *in)
{
    d_instantiate(d, in);
    (void)dentry_get(d);
    // One clock reading serves both stamps, so the directory's two times agree after a new entry.
    const timespec64 now = current_time(dir);
    dir->i_mtime = now;
    dir->i_ctime = now;
}

// The shared way for all but symbolic links. The directory is touched only once the inode exists,
// so a failure leaves it unchanged.
int ramfs_node_make(inode *dir, dentry *d, umode_t mode, dev_t dev)
{
    inode *in = ramfs_inode_make(dir->i_sb, dir, mode, dev);
    if (!in)
        return -ENOSPC;
    entry_attach(dir, d, in);
    return 0;
}

int ramfs_dir_make(inode *dir, dentry *d, umode_t mode)
{
    const int err = ramfs_node_make(dir, d, mode | S_IFDIR, 0);
    // The child's ".." refers to the parent, which therefore gains a link, and only when the child
    // was really made. The child's own second link is counted in ramfs_inode_make.
    if (!err)
        inc_nlink(dir);
    return err;
}

int ramfs_file_make(inode *dir, dentry *d, umode_t mode, bool) { return ramfs_node_make(dir, d, mode | S_IFREG, 0); }

int ramfs_link_make(inode *dir, dentry *d, const char *target)
{
    inode *in = ramfs_inode_make(dir->i_sb, dir, S_IFLNK | 0777, 0);
    if (!in)
        return -ENOSPC;
    // The length includes the terminating zero, so the text is stored as a complete string.
    const int err = page_symlink(in, target, (int)strlen(target) + 1);
    if (err) {
        // No dentry holds the inode yet, so this put drops its only reference. For the same reason
        // the entry is attached after the text is in place: a link without its target is never
        // visible.
        iput(in);
        return err;
    }
    entry_attach(dir, d, in);
    return 0;
}

// For a record still held by the context. Once it has moved to the super block, where ramfs_fill
// reads it, ramfs_kill frees it instead.
void ramfs_context_free(fs_context *fc) { kfree(fc->s_fs_info); }

int ramfs_fill(super_block *sb, fs_context *);

int ramfs_tree_get(fs_context *fc) { return get_tree_nodev(fc, ramfs_fill); }

constexpr fs_context_ops ramfs_context_ops = {
    .free = ramfs_context_free,
    .parse_param = ramfs_param_parse,
    .get_tree = ramfs_tree_get,
};

// An inode is deleted when its last reference goes, not kept cached for later.
constexpr super_ops ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = ramfs_show_opts,
};

int ramfs_fill(super_block *sb, fs_context *)
{
    // The options are read from the super block, so the record must have been handed over before
    // this runs.
    const auto *fsi = static_cast<ramfs_info *>(sb->s_fs_info);
    sb->s_maxbytes = ramfs_max_bytes;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;
    // The root has no parent directory, hence the null. The type bit is added here because the
    // stored mode holds permission bits only.
    inode *in = ramfs_inode_make(sb, nullptr, (umode_t)(S_IFDIR | fsi->mode), 0);
    // d_make_root takes over the inode, also when it fails, so there is no iput on the error path.
    sb->s_root = in ? d_make_root(in) : nullptr;
    return sb->s_root ? 0 : -ENOMEM;
}

// kill_litter_super drops the extra references that entry_attach left on entries never unlinked;
// without that the dentries would outlive the mount.
void ramfs_kill(super_block *sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
    kill_litter_super(sb);
}

} // namespace

// Returns an inode with one reference and no dentry, or null. The caller must attach it or put it.
inode *ramfs_inode_make(super_block *sb, const inode *dir, umode_t mode, dev_t dev)
{
    inode *in = new_inode(sb);
    if (!in)
        return nullptr;
    in->i_ino = get_next_ino();
    inode_init_owner(in, dir, mode);
    in->i_mapping->a_ops = &ramfs_aops;
    in->i_mapping->gfp_mask = GFP_HIGHUSER;
    // These pages are the only copy of the data, so reclaim must not take them.
    mapping_set_unevictable(in->i_mapping);
    const timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    switch (mode & S_IFMT) {
    case S_IFREG:
        in->i_op = &ramfs_file_inode_operations;
        in->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        in->i_op = &ramfs_dir_inode_operations;
        in->i_fop = &simple_dir_operations;
        // Counts the directory's own "." entry: a new directory has two links.
        inc_nlink(in);
        break;
    case S_IFLNK:
        in->i_op = &page_symlink_inode_operations;
        // The text of a link is read through the page's kernel address, so its page must not come
        // from high memory. This replaces the mask set above and so has to come after it.
        inode_nohighmem(in);
        break;
    default:
        // Devices, FIFOs and sockets. This is the one case where dev matters.
        init_special_inode(in, mode, dev);
        break;
    }
    return in;
}

int ramfs_param_parse(fs_context *fc, fs_parameter *param)
{
    fs_parse_result result;
    const int opt = fs_parse(fc, ramfs_params, param, &result);
    if (opt == -ENOPARAM) {
        // The source stays the VFS's to take; anything else (a size, say)
        // is ignored.
        return strcmp(param->key, "source") ? 0 : -ENOPARAM;
    }
    // opt_mode is 0, a valid answer, so only negative values are errors.
    if (opt < 0)
        return opt;
    auto *fsi = static_cast<ramfs_info *>(fc->s_fs_info);
    // Keeps the permission, set-id and sticky bits and drops the file type, so octal 0100755 is
    // stored as 0755.
    if (opt == opt_mode)
        fsi->mode = (umode_t)(result.uint_32 & S_IALLUGO);
    return 0;
}

int ramfs_show_opts(seq_file *m, dentry *root)
{
    const auto *fsi = static_cast<ramfs_info *>(root->d_sb->s_fs_info);
    if (fsi->mode != ramfs_default_mode)
        seq_printf(m, ",mode=%o", fsi->mode);
    return 0;
}

int ramfs_context_init(fs_context *fc)
{
    auto *fsi = static_cast<ramfs_info *>(kzalloc(sizeof(ramfs_info), GFP_KERNEL));
    if (!fsi)
        return -ENOMEM;
    // Set before any option is parsed, so a mount without "mode" keeps it.
    fsi->mode = ramfs_default_mode;
    fc->s_fs_info = fsi;
    fc->ops = &ramfs_context_ops;
    return 0;
}

constinit fs_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ramfs_context_init,
    .parameters = ramfs_params,
    .kill_sb = ramfs_kill,
};

int __init ramfs_start() { return register_filesystem(&ramfs_fs_type); }
fs_startup_call(ramfs_start);
