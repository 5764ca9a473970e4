// Start-up of /proc/sys: the directory over the global tree, then the
// kernel's own tables.
#include "internal.h"
#include <morvu/sysctl.h>

extern const inode_operations sysctl_dir_inode_ops;
extern const file_operations sysctl_dir_file_ops;

void sysctl_fs_init()
{
    proc_dir_entry *sys = proc_mkdir("sys", nullptr);
    if (sys) {
        sys->inode_ops = &sysctl_dir_inode_ops;
        sys->dir_fops = &sysctl_dir_file_ops;
        // The inode keeps its default link count.
        sys->link_count = 0;
    }
    sysctl_base_init();
}
