// Stand-in for the initial root's file system until ramfs or tmpfs lands: a
// directory tree kept in the dentry cache, filled by the simple helpers.
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>

static int rootfs_fill(super_block *sb, fs_context *)
{
    static constexpr tree_descr no_files[] = {{""}};
    return simple_fill_super(sb, 0x858458f6, no_files);
}

static int rootfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, rootfs_fill); }

static constexpr fs_context_ops rootfs_context_ops = {.get_tree = rootfs_get_tree};

int rootfs_context_init(fs_context *fc)
{
    fc->ops = &rootfs_context_ops;
    return 0;
}

constinit fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_context_init,
    .kill_sb = kill_litter_super,
};
