// A private mount name space: mounts and unmounts made after unshare stay
// in it and go with its last task; unsharing needs the admin capability.
// Another process joins it with setns on its /proc/PID/ns/mnt descriptor.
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

int to_owner[2], to_main[2];
char ns_name[32];

// Joins the name space named by ns_name: 0 and the owner's tree seen, or
// the step that failed.
int join()
{
    long fd = sys_open(ns_name, O_RDONLY);
    if (fd < 0)
        return 1;
    if (sys(__NR_setns, fd, CLONE_NEWNS))
        return 2;
    if (sys_open("/mntns-t/only-in-owner", O_RDONLY) < 0)
        return 3;
    char cwd[16];
    if (sys(__NR_getcwd, cwd, sizeof(cwd)) != 2)
        return 4; // moved to the name space's root
    return 0;
}

int join_unprivileged()
{
    long fd = sys_open(ns_name, O_RDONLY);
    if (fd < 0 || sys(__NR_setuid, 1000))
        return 10;
    return sys(__NR_setns, fd, CLONE_NEWNS) == -EPERM ? 0 : 1;
}

// A child sharing its fs record with this process may not switch it.
int join_with_shared_fs()
{
    constexpr long CLONE_FS = 0x200, SIGCHLD = 17;
    long fd = sys_open(ns_name, O_RDONLY);
    if (fd < 0)
        return 10;
    long pid = sys(__NR_clone, CLONE_FS | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        sys_exit(sys(__NR_setns, fd, CLONE_NEWNS) == -EINVAL ? 0 : 1);
    int status = -1;
    if (pid < 0 || sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return 11;
    return wait_exited(status) ? wait_exit_code(status) : 12;
}

constexpr unsigned long MS_BIND = 4096;
constexpr unsigned NS_GET_NSTYPE = 0x2000b703;
constexpr long CLONE_NEWNET = 0x40000000;

// Name-space files bind onto a file, which keeps them open by path; a
// mount name space may only be bound into an older one, never its own.
void ns_file_binds()
{
    long fd = sys_open("/mntns-f", O_CREAT | O_RDWR, 0644);
    CHECK("a file to bind onto", fd >= 0);
    sys(__NR_close, fd);
    CHECK_EQ("the network name space binds", sys(__NR_mount, "/proc/self/ns/net", "/mntns-f", 0, MS_BIND, 0), 0);
    fd = sys_open("/mntns-f", O_RDONLY);
    CHECK_EQ("and opens as its name-space file", sys(__NR_ioctl, fd, NS_GET_NSTYPE, 0), CLONE_NEWNET);
    sys(__NR_close, fd);
    CHECK_EQ("and unmounts", sys(__NR_umount2, "/mntns-f", 0), 0);
    CHECK_EQ("the own mount name space does not bind", sys(__NR_mount, "/proc/self/ns/mnt", "/mntns-f", 0, MS_BIND, 0),
             -EINVAL);
}

void setns_cases()
{
    CHECK_EQ("pipes", sys(__NR_pipe2, to_owner, 0) | sys(__NR_pipe2, to_main, 0), 0);
    long owner = sys_fork();
    if (owner == 0) {
        char c = 1;
        if (sys(__NR_unshare, CLONE_NEWNS) || sys(__NR_mount, "none", "/mntns-t", "tmpfs", 0, 0))
            c = 2;
        long fd = sys_open("/mntns-t/only-in-owner", O_CREAT | O_RDWR, 0644);
        if (fd < 0)
            c = 3;
        sys_write(to_main[1], &c, 1);
        sys_read(to_owner[0], &c, 1);
        sys_exit(0);
    }
    char c = 0;
    sys_read(to_main[0], &c, 1);
    CHECK_EQ("another process in a name space of its own", c, 1);
    snprintf(ns_name, sizeof(ns_name), "/proc/%ld/ns/mnt", owner);
    CHECK_EQ("a child joins it and sees its tree", run_in_child(join), 0);
    CHECK_EQ("not seen here", sys_open("/mntns-t/only-in-owner", O_RDONLY), -ENOENT);
    CHECK_EQ("without CAP_SYS_ADMIN the join is refused", run_in_child(join_unprivileged), 0);
    CHECK_EQ("with a shared fs record it is refused", run_in_child(join_with_shared_fs), 0);
    CHECK_EQ("the newer name space binds here", sys(__NR_mount, ns_name, "/mntns-f", 0, MS_BIND, 0), 0);
    CHECK_EQ("and unmounts", sys(__NR_umount2, "/mntns-f", 0), 0);
    sys_write(to_owner[1], &c, 1);
    int status = -1;
    CHECK_EQ("the owner is reaped", sys_wait4((int)owner, &status, 0, nullptr), owner);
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
    ns_file_binds();
    setns_cases();
    CHECK_EQ("the mount point goes", sys(__NR_rmdir, "/mntns-t"), 0);
    CHECK_EQ("the file goes", sys(__NR_unlink, "/mntns-f"), 0);
    return 0;
}
