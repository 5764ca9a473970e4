// The cgroup word of sockets: bound in process context with references on
// the cgroup and its BPF state, unbound in softirq context, unreferenced
// once matching is off, and a cloned word keeping a removed cgroup alive;
// descriptors of cgroup directories turned into cgroups.
#include <morvu/ktest.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/cgroup_mount.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/file_open.h>
#include <morvu/fs.h>
#include <morvu/hardirq.h>
#include <morvu/kernfs.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>

namespace {

cgroup *dfl_root() { return &cgrp_dfl_root.cgrp; }
int bpf_refs(cgroup *cg) { return atomic_read(&cg->bpf.refcnt); }

KTEST(cgroup_socket, process_context_binds_the_creators_cgroup)
{
    cgroup *cg = task_css_bundle(get_current())->dfl_cgrp;
    const int before = bpf_refs(cg);
    socket_cgroup_binding b{};
    cgroup_socket_bind_current(&b);
    KT_EXPECT(b.val == static_cast<u64>(reinterpret_cast<unsigned long>(cg)));
    KT_EXPECT(socket_binding_cgroup(&b) == cg);
    KT_EXPECT_EQ(bpf_refs(cg), before + 1);
    socket_cgroup_binding copy = b;
    cgroup_socket_clone_ref(&copy);
    KT_EXPECT_EQ(bpf_refs(cg), before + 2);
    cgroup_socket_release_ref(&copy);
    cgroup_socket_release_ref(&b);
    KT_EXPECT_EQ(bpf_refs(cg), before);
}

KTEST(cgroup_socket, softirq_context_leaves_the_word_unbound)
{
    const int before = bpf_refs(dfl_root());
    socket_cgroup_binding b{};
    local_bh_disable();
    cgroup_socket_bind_current(&b);
    local_bh_enable();
    KT_EXPECT(b.val == 0);
    KT_EXPECT(socket_binding_cgroup(&b) == dfl_root());
    // Neither a clone nor the release touches a count it never raised.
    cgroup_socket_clone_ref(&b);
    cgroup_socket_release_ref(&b);
    cgroup_socket_release_ref(&b);
    KT_EXPECT_EQ(bpf_refs(dfl_root()), before);
    // A data-mode word (class id 7) reads as the root and holds nothing.
    socket_cgroup_binding data{(7ull << 32) | SOCKET_CGROUP_DATA_MODE};
    KT_EXPECT(socket_binding_cgroup(&data) == dfl_root());
    cgroup_socket_release_ref(&data);
    KT_EXPECT_EQ(bpf_refs(dfl_root()), before);
}

KTEST(cgroup_socket, a_cloned_word_keeps_a_removed_cgroup)
{
    // As the directory calls do: with the parent's active reference.
    KT_EXPECT(kernfs_active_get(dfl_root()->kn) != nullptr);
    KT_EXPECT_EQ(cgroup_dir_make(dfl_root()->kn, "ksock", 0755), 0);
    kernfs_active_put(dfl_root()->kn);
    kernfs_node *kn = kernfs_find_and_get_ns(dfl_root()->kn, "ksock", nullptr);
    KT_EXPECT(kn != nullptr);
    if (!kn)
        return;
    auto *cg = static_cast<cgroup *>(kn->priv);
    KT_EXPECT_EQ(bpf_refs(cg), 1);
    // The parent socket's word as a bind in the group would have left it.
    socket_cgroup_binding parent{static_cast<u64>(reinterpret_cast<unsigned long>(cg))};
    cgroup_get(cg);
    cgroup_bpf_get(cg);
    socket_cgroup_binding child = parent;
    cgroup_socket_clone_ref(&child);
    KT_EXPECT_EQ(bpf_refs(cg), 3);
    KT_EXPECT(kernfs_active_get(kn) != nullptr);
    KT_EXPECT_EQ(cgroup_dir_remove(kn), 0);
    kernfs_active_put(kn);
    KT_EXPECT(!(cg->self.flags & CSS_ONLINE));
    KT_EXPECT_EQ(bpf_refs(cg), 2);
    cgroup_socket_release_ref(&parent);
    for (int i = 0; i < 5; i++) {
        rcu_barrier();
        flush_workqueue(cgroup_destroy_queue);
        msleep(10);
    }
    KT_EXPECT(!(cg->self.flags & CSS_RELEASED));
    KT_EXPECT(socket_binding_cgroup(&child) == cg);
    KT_EXPECT_EQ(bpf_refs(cg), 1);
    cgroup_socket_release_ref(&child);
    kernfs_put(kn);
}

KTEST(cgroup_socket, matching_off_marks_new_words_unreferenced)
{
    // The switch never goes back by itself: the case puts it back.
    const bool saved = cgroup_socket_matching_off;
    const int before = bpf_refs(task_css_bundle(get_current())->dfl_cgrp);
    cgroup_socket_matching_disable();
    cgroup_socket_matching_disable();
    KT_EXPECT(cgroup_socket_matching_off);
    socket_cgroup_binding b{};
    cgroup_socket_bind_current(&b);
    KT_EXPECT(b.val == SOCKET_CGROUP_NO_REF);
    KT_EXPECT(socket_binding_cgroup(&b) == dfl_root());
    cgroup_socket_clone_ref(&b);
    cgroup_socket_release_ref(&b);
    KT_EXPECT_EQ(bpf_refs(task_css_bundle(get_current())->dfl_cgrp), before);
    cgroup_socket_matching_off = saved;
}

} // namespace

namespace {

// An open descriptor of a dentry of a mount, as open(2) would leave it.
int open_fd(mount *m, dentry *d)
{
    path p{m, d};
    file *f = dentry_open(&p, O_RDONLY, current_cred());
    if (IS_ERR(f))
        return static_cast<int>(PTR_ERR(f));
    int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_install(static_cast<unsigned>(fd), f);
    return fd;
}

KTEST(cgroup_lookup, descriptors_of_cgroup_directories)
{
    const bool shown = cgrp_dfl_shown;
    char v1_opts[] = "none,name=kfd";
    mount *m2 = vfs_kern_mount(&cgroup2_fs_type, 0, "none", nullptr);
    mount *m1 = vfs_kern_mount(&cgroup_fs_type, 0, "none", v1_opts);
    KT_EXPECT(!IS_ERR(m2));
    KT_EXPECT(!IS_ERR(m1));
    if (IS_ERR(m2) || IS_ERR(m1))
        return;
    const int root_fd = open_fd(m2, m2->mnt_root);
    const int v1_fd = open_fd(m1, m1->mnt_root);
    KT_EXPECT(root_fd >= 0 && v1_fd >= 0);
    KT_EXPECT(cgroup_get_from_fd(root_fd) == &cgrp_dfl_root.cgrp);
    KT_EXPECT(PTR_ERR(cgroup_get_from_fd(v1_fd)) == -EBADF);
    KT_EXPECT(PTR_ERR(cgroup_get_from_fd(-1)) == -EBADF);

    // A controller's state of the directory, and a file that is no directory.
    cgroup_controller_state *css = cgroup_from_open_file(m2->mnt_root, &pids_cgrp_subsys);
    KT_EXPECT(css == cgrp_dfl_root.cgrp.subsys[pids_cgrp_id]);
    if (!IS_ERR(css))
        css_ref_put(css);
    inode_lock(m2->mnt_root->d_inode);
    dentry *procs = lookup_one_len("cgroup.procs", m2->mnt_root, 12);
    inode_unlock(m2->mnt_root->d_inode);
    KT_EXPECT(!IS_ERR_OR_NULL(procs) && procs->d_inode);
    if (!IS_ERR_OR_NULL(procs)) {
        KT_EXPECT(PTR_ERR(cgroup_from_open_file(procs, nullptr)) == -EBADF);
        dput(procs);
    }

    // A group removed while its directory is open.
    KT_EXPECT(kernfs_active_get(dfl_root()->kn) != nullptr);
    KT_EXPECT_EQ(cgroup_dir_make(dfl_root()->kn, "kfd", 0755), 0);
    kernfs_active_put(dfl_root()->kn);
    kernfs_node *kn = kernfs_find_and_get_ns(dfl_root()->kn, "kfd", nullptr);
    KT_EXPECT(kn != nullptr);
    if (kn) {
        dentry *d = kernfs_node_dentry_get(kn, m2->mnt_sb);
        KT_EXPECT(!IS_ERR(d));
        const int fd = IS_ERR(d) ? -1 : open_fd(m2, d);
        cgroup *cg = cgroup_get_from_fd(fd);
        KT_EXPECT(cg == kn->priv);
        if (!IS_ERR(cg))
            cgroup_put(cg);
        KT_EXPECT(kernfs_active_get(kn) != nullptr);
        KT_EXPECT_EQ(cgroup_dir_remove(kn), 0);
        kernfs_active_put(kn);
        KT_EXPECT(PTR_ERR(cgroup_get_from_fd(fd)) == -ENOENT);
        if (fd >= 0)
            KT_EXPECT_EQ(close_fd(static_cast<unsigned>(fd)), 0);
        KT_EXPECT(PTR_ERR(cgroup_get_from_fd(fd)) == -EBADF);
        if (!IS_ERR(d))
            dput(d);
        kernfs_put(kn);
    }
    if (root_fd >= 0)
        KT_EXPECT_EQ(close_fd(static_cast<unsigned>(root_fd)), 0);
    if (v1_fd >= 0)
        KT_EXPECT_EQ(close_fd(static_cast<unsigned>(v1_fd)), 0);
    kern_unmount(m1);
    kern_unmount(m2);
    cgrp_dfl_shown = shown;
}

} // namespace
