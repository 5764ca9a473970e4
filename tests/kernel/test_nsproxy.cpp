// setns on the machine: descriptor kinds, the flag rules, the rights the
// installs check, and that a refusal commits nothing.
#include <morvu/ktest.h>
#include <morvu/nsproxy.h>
#include <morvu/nsfs.h>
#include <morvu/pidfd.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/mount.h>
#include <morvu/utsname.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/namei.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include "ktest_cred.h"
#include "ktest_files.h"

namespace {

int install_file(file *f)
{
    int fd = get_unused_fd_flags(0);
    if (fd >= 0)
        fd_install((unsigned)fd, f);
    else
        fput(f);
    return fd;
}

int own_mount_ns_fd()
{
    path p;
    int err = ns_path_get_for_task(&p, get_current(), &mnt_ns_proc_ops);
    if (err)
        return err;
    file *f = dentry_open(&p, 0, current_cred());
    path_put(&p);
    return IS_ERR(f) ? (int)PTR_ERR(f) : install_file(f);
}

struct refusal {
    const char *what;
    int fd_kind; // 0 pidfd, 1 mount name-space file, 2 directory, 3 closed
    int flags;
    long expected;
};

constexpr int NEWTIME = 0x80;

constexpr refusal refusals[] = {
    {"pidfd with flags 0", 0, 0, -EINVAL},
    {"pidfd with the time kind", 0, NEWTIME, -EINVAL},
    {"pidfd with an unknown bit", 0, (int)(CLONE_NEWUTS | 0x1), -EINVAL},
    {"pidfd joining its own user name space", 0, (int)CLONE_NEWUSER, -EINVAL},
    // The target's mount name space is found; its install refuses.
    {"pidfd with the mount kind", 0, (int)CLONE_NEWNS, -EPERM},
    {"pidfd with a good kind after a refused one", 0, (int)(CLONE_NEWNS | CLONE_NEWUTS), -EPERM},
    {"name-space file of the wrong type", 1, (int)CLONE_NEWUTS, -EINVAL},
    {"name-space file of its own type: the mount install refuses", 1, (int)CLONE_NEWNS, -EPERM},
    {"name-space file with flags 0: the mount install refuses", 1, 0, -EPERM},
    {"a directory", 2, 0, -EINVAL},
    {"a closed descriptor", 3, 0, -EBADF},
};

} // namespace

KTEST(nsproxy, setns_refusals_leave_the_set_and_credentials_as_they_were)
{
    ktest::own_table table;
    int fds[4];
    fds[0] = pidfd_new(get_current()->thread_pid, 0);
    fds[1] = own_mount_ns_fd();
    file *dir = filp_open("/", 0, 0);
    KT_EXPECT(!IS_ERR(dir));
    if (!(!IS_ERR(dir)))
        return;
    fds[2] = install_file(dir);
    fds[3] = 900;
    KT_EXPECT(fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0);
    if (!(fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0))
        return;
    for (const auto &r : refusals) {
        nsproxy *before = get_current()->ns_proxy;
        const int count = atomic_read(&before->count);
        const credentials *cred = current_cred();
        const long got = setns_syscall(fds[r.fd_kind], r.flags);
        KT_EXPECT_EQ(got, r.expected);
        KT_EXPECT(get_current()->ns_proxy == before);
        KT_EXPECT_EQ(atomic_read(&before->count), count);
        KT_EXPECT(current_cred() == cred);
        if (got != r.expected)
            printk(KERN_ERR "setns case: %s gave %ld\n", r.what, got);
    }
}

KTEST(nsproxy, setns_of_a_pidfd_joins_the_host_name_space_in_a_new_set)
{
    ktest::own_table table;
    const int fd = pidfd_new(get_current()->thread_pid, 0);
    KT_EXPECT(fd >= 0);
    if (!(fd >= 0))
        return;
    nsproxy *before = get_current()->ns_proxy;
    atomic_inc(&before->count); // keep it to compare with
    KT_EXPECT_EQ(setns_syscall(fd, (int)(CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWCGROUP | CLONE_NEWNET)), 0);
    nsproxy *now = get_current()->ns_proxy;
    KT_EXPECT(now != before);
    KT_EXPECT_EQ(atomic_read(&now->count), 1);
    KT_EXPECT(now->uts_ns == &init_uts_ns);
    KT_EXPECT(now->mount_ns == before->mount_ns && now->ipc_ns == before->ipc_ns &&
              now->pid_ns_for_children == before->pid_ns_for_children && now->net_ns == before->net_ns &&
              now->cgroup_ns == before->cgroup_ns);

    // Without CAP_SYS_ADMIN the install refuses and nothing changes.
    static const cred_fs_identity plain = {1000, 1000, 0, {}, 0};
    cred_fs_override = &plain;
    KT_EXPECT_EQ(setns_syscall(fd, (int)CLONE_NEWUTS), -EPERM);
    cred_fs_override = nullptr;
    KT_EXPECT(get_current()->ns_proxy == now);
    nsproxy_switch(get_current(), before);
}
