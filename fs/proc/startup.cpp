// Start-up of /proc: the caches, the fixed part of the tree, /proc/sys and
// the file-system type.
#include "pid_dir.h"
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/sysctl.h>
#include <net/proc_net.h>

void proc_tty_dir_init();
extern unsigned int proc_self_inum;
extern unsigned int proc_thread_self_inum;

void proc_startup()
{
    proc_caches_create();
    WARN_ON(proc_inum_alloc(&proc_self_inum));
    WARN_ON(proc_inum_alloc(&proc_thread_self_inum));
    proc_pid_nlink_init();
    proc_symlink("mounts", nullptr, "self/mounts");
    proc_netdir_init();
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    proc_create_mount_point("fs/nfsd");
    proc_tty_dir_init();
    proc_mkdir("bus", nullptr);
    sysctl_fs_init();
    WARN_ON(register_filesystem(&proc_fs_type));
}
