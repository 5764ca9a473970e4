// A private mount name space: mounts and unmounts made after unshare stay
// in it and go with its last task; unsharing needs the admin capability.
#include "lib/user.h"

namespace {

constexpr long CLONE_NEWNS = 0x20000;
constexpr int O_CREAT = 0100, MNT_DETACH = 2;

// Exit code 0 when every step in the new name space worked.
int private_changes()
{
    if (sys(__NR_unshare, CLONE_NEWNS))
        return 1;
    if (sys(__NR_mount, "none", "/mntns-t", "tmpfs", 0, 0))
        return 2;
    long fd = sys_open("/mntns-t/only-here", O_CREAT | O_RDWR, 0644);
    if (fd < 0)
        return 3;
    sys(__NR_close, fd);
    if (sys(__NR_umount2, "/proc", MNT_DETACH))
        return 4;
    if (sys_open("/proc/version", 0, 0) != -ENOENT)
        return 5;
    return 0;
}

int unprivileged_unshare()
{
    if (sys(__NR_setuid, 1000))
        return 10;
    return sys(__NR_unshare, CLONE_NEWNS) == -EPERM ? 0 : 1;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("a mount point", sys(__NR_mkdir, "/mntns-t", 0755), 0);
    // Run alone as process 1, nothing has mounted /proc yet.
    long proc_before = sys_open("/proc/version", 0, 0);
    if (proc_before == -ENOENT && !sys(__NR_mount, "proc", "/proc", "proc", 0, 0))
        proc_before = sys_open("/proc/version", 0, 0);
    CHECK("/proc is mounted here", proc_before >= 0);
    if (proc_before >= 0)
        sys(__NR_close, proc_before);

    CHECK_EQ("mount and unmount in a private name space", run_in_child(private_changes), 0);
    CHECK_EQ("its tmpfs is not seen here", sys_open("/mntns-t/only-here", 0, 0), -ENOENT);
    long proc_after = sys_open("/proc/version", 0, 0);
    CHECK("its unmount of /proc left ours", proc_after >= 0);
    if (proc_after >= 0)
        sys(__NR_close, proc_after);
    CHECK_EQ("a mount here still works", sys(__NR_mount, "none", "/mntns-t", "tmpfs", 0, 0), 0);
    CHECK_EQ("and unmounts", sys(__NR_umount2, "/mntns-t", 0), 0);

    CHECK_EQ("unshare needs the admin capability", run_in_child(unprivileged_unshare), 0);
    CHECK_EQ("the mount point goes", sys(__NR_rmdir, "/mntns-t"), 0);
    return 0;
}
