// The cgroup word of sockets: bound in process context with references on
// the cgroup and its BPF state, unbound in softirq context, unreferenced
// once matching is off, and a cloned word keeping a removed cgroup alive.
#include <morvu/ktest.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/hardirq.h>
#include <morvu/kernfs.h>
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
