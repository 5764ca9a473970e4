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
#include "ktest_threads.h"
#include "ktest_assert.h"
#include <morvu/fs_struct.h>
#include <morvu/clone.h>

namespace {

// Consumes the caller's reference on f: the table holds it on success, and it is dropped when no
// descriptor is free. The caller must not touch f afterwards.
int install_file(file *f)
{
    int fd = get_unused_fd_flags(0);
    if (fd >= 0)
        fd_install((unsigned)fd, f);
    else
        fput(f);
    return fd;
}

// Gives a descriptor for the calling task's own mount name space, or a negative error from
// whichever step failed.
int own_mount_ns_fd()
{
    path p;
    int err = ns_path_get_for_task(&p, get_current(), &mnt_ns_proc_ops);
    if (err)
        return err;
    file *f = dentry_open(&p, 0, current_cred());
    // The opened file holds its own reference to the path, so this one is dropped whether or not
    // the open worked.
    path_put(&p);
    return IS_ERR(f) ? (int)PTR_ERR(f) : install_file(f);
}

// One setns call that must fail. fd_kind is the index into the test's fds array, so the two have
// to keep the same order.
struct refusal {
    const char *what;
    int fd_kind; // 0 pidfd, 1 mount name-space file, 2 directory, 3 closed
    int flags;
    long expected;
    bool unprivileged = false; // asked without CAP_SYS_ADMIN
};

constexpr int NEWTIME = 0x80;

// Rows without the last field run with the test's own rights, so their error comes from the flags
// or the descriptor. The -EPERM rows have acceptable flags and fail on rights alone.
constexpr refusal refusals[] = {
    {"pidfd with flags 0", 0, 0, -EINVAL},
    {"pidfd with the time kind", 0, NEWTIME, -EINVAL},
    {"pidfd with an unknown bit", 0, (int)(CLONE_NEWUTS | 0x1), -EINVAL},
    {"pidfd joining its own user name space", 0, (int)CLONE_NEWUSER, -EINVAL},
    // The target's mount name space is found; its install refuses.
    {"pidfd with the mount kind", 0, (int)CLONE_NEWNS, -EPERM, true},
    {"pidfd with a good kind after a refused one", 0, (int)(CLONE_NEWNS | CLONE_NEWUTS), -EPERM, true},
    {"name-space file of the wrong type", 1, (int)CLONE_NEWUTS, -EINVAL},
    {"name-space file of its own type without the right", 1, (int)CLONE_NEWNS, -EPERM, true},
    {"name-space file with flags 0 without the right", 1, 0, -EPERM, true},
    {"a directory", 2, 0, -EINVAL},
    {"a closed descriptor", 3, 0, -EBADF},
};

const cred_fs_identity plain_identity = {1000, 1000, 0, {}, 0};

} // namespace

// Runs each row and compares the task's set, its reference count, the credentials and the root
// directory with a snapshot taken just before the call.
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
    // A number far above the three descriptors opened here, so nothing is installed under it.
    fds[3] = 900;
    KT_EXPECT(fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0);
    if (!(fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0))
        return;
    for (const auto &r : refusals) {
        nsproxy *before = get_current()->ns_proxy;
        // The count is compared as well as the pointer: a refusal that leaked a reference would
        // leave the pointer unchanged.
        const int count = atomic_read(&before->count);
        const credentials *cred = current_cred();
        const path root = get_current()->fs->root;
        // The override spans the system call alone and is cleared before the checks, so that one
        // row's lowered rights cannot reach the next.
        if (r.unprivileged)
            cred_fs_override = &plain_identity;
        const long got = setns_syscall(fds[r.fd_kind], r.flags);
        cred_fs_override = nullptr;
        KT_EXPECT_EQ(got, r.expected);
        KT_EXPECT(get_current()->ns_proxy == before);
        KT_EXPECT_EQ(atomic_read(&before->count), count);
        KT_EXPECT(current_cred() == cred);
        KT_EXPECT(path_equal(&get_current()->fs->root, &root));
        // The expectations do not say which row failed; this line names it.
        if (got != r.expected)
            printk(KERN_ERR "setns case: %s gave %ld\n", r.what, got);
    }
}

namespace {

// Carries the descriptor to the thread and the results back. It lives on the test's stack, so the
// test has to wait for done before it returns.
struct mount_join {
    int fd;        // the initial mount name space's file
    int done;
    long shared;   // setns with a shared fs record
    long joined;   // setns after unshare
    long anon;     // the install of an anonymous name space
    bool back_in_the_initial_tree;
};

// Tries the join with a shared fs record, then with a private one from another mount name space,
// and last offers an anonymous name space to the install operation.
int mount_join_thread(void *arg)
{
    auto *j = static_cast<mount_join *>(arg);
    fs_struct *fs = get_current()->fs;
    // Stands in for a second user of the record. It is taken back before the next attempt, which
    // needs the record to be private.
    fs->users++;
    j->shared = setns_syscall(j->fd, (int)CLONE_NEWNS);
    fs->users--;
    // The join must change something to prove anything, so the thread first moves to a mount name
    // space other than the initial one. If that fails, joined keeps its start value and the test
    // fails.
    if (unshare_syscall(CLONE_NEWNS) == 0 && get_current()->ns_proxy->mount_ns != init_mnt_ns) {
        j->joined = setns_syscall(j->fd, (int)CLONE_NEWNS);
        // Joining also has to move root and working directory to the new tree. Both are read
        // through the fs pointer taken at the start, which relies on unshare keeping a private
        // record.
        j->back_in_the_initial_tree = get_current()->ns_proxy->mount_ns == init_mnt_ns &&
                                      fs->root.mnt == init_mnt_ns->root && fs->pwd.mnt == init_mnt_ns->root &&
                                      fs->root.dentry == init_mnt_ns->root->mnt_root;
    }
    mnt_ns *anon = mnt_ns_alloc(&init_user_ns, true);
    if (!IS_ERR(anon)) {
        // No descriptor was opened for the anonymous name space, so the install is called directly
        // with a hand-made stage.
        nsset_stage set = {CLONE_NEWNS, get_current()->ns_proxy, const_cast<credentials *>(current_cred()), fs};
        j->anon = mnt_ns_proc_ops.install(&set, mnt_ns_common(anon));
        mnt_ns_free(anon);
    }
    // Must follow the last write to *j: once done is set the test may return, and j goes with its
    // stack frame.
    ktest::mark_done(&j->done);
    do_exit(0);
}

} // namespace

KTEST(nsproxy, setns_enters_a_mount_name_space_with_a_private_fs_record_only)
{
    ktest::own_table table;
    // The results start at 1, which is neither 0 nor an error, so a step that never ran cannot
    // pass.
    mount_join j = {own_mount_ns_fd(), 0, 1, 1, 1, false};
    KT_ASSERT(j.fd >= 0);
    KT_ASSERT(ktest::thread_start(mount_join_thread, &j, "ktest-mntjoin") != nullptr);
    ktest::idle_until(&j.done, 1);
    KT_EXPECT_EQ(j.shared, -EINVAL);
    KT_EXPECT_EQ(j.joined, 0);
    KT_EXPECT(j.back_in_the_initial_tree);
    KT_EXPECT_EQ(j.anon, -EINVAL);
}

// Joins name spaces the task is already in: the members stay equal, yet the task must get a fresh
// set of its own.
KTEST(nsproxy, setns_of_a_pidfd_joins_the_host_name_space_in_a_new_set)
{
    ktest::own_table table;
    const int fd = pidfd_new(get_current()->thread_pid, 0);
    KT_EXPECT(fd >= 0);
    if (!(fd >= 0))
        return;
    nsproxy *before = get_current()->ns_proxy;
    // The switch inside setns drops the task's reference; without this extra one the old set could
    // be freed before the comparisons below.
    atomic_inc(&before->count); // keep it to compare with
    // The user kind is left out because joining one's own is refused, and the mount kind because
    // it needs a private fs record.
    KT_EXPECT_EQ(setns_syscall(fd, (int)(CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWCGROUP | CLONE_NEWNET)), 0);
    nsproxy *now = get_current()->ns_proxy;
    KT_EXPECT(now != before);
    // Only the task holds the new set.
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
    // Gives the extra reference back to the task along with the old set. The task's reference on
    // now goes here, so now must not be used after this.
    nsproxy_switch(get_current(), before);
}
