// The initial root's file system: tmpfs when the start-up choice asked for
// it, ramfs otherwise.
#include <morvu/do_mounts.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/ramfs.h>
#include <morvu/shmem_fs.h>

int rootfs_context_init(fs_context *fc)
{
    if (rootfs_is_tmpfs)
        return shmem_fs_type.init_fs_context(fc);
    return ramfs_context_init(fc);
}

constinit fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_context_init,
    .kill_sb = kill_litter_super,
};
