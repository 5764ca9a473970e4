// The rdma controller against a registered test device: limits per
// device and kind, charges that hold at every level or none, pools that go
// when they hold nothing, and offline states that accept any charge.
#include <morvu/ktest.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_rdma.h>
#include <morvu/errno.h>
#include <morvu/kernfs.h>
#include <morvu/string.h>

// Builds a small cgroup tree below the default root for each case, then drives the rdma controller
// by direct calls instead of through its files. An rdma_tree registers the device, enables the
// controller and creates the groups; its destructor takes all of this down again. A case must test
// ok first, because rp() and rc() dereference p and c. Limits go in as text through
// write_limits(), charges and uncharges act on a state, and show() prints limits or usage for an
// exact comparison. The cases give back every charge they got before the tree goes.
extern rdma_cgroup_device ktest_rdma_dev0;

namespace {

constexpr u16 RDMA_BIT = 1u << rdma_cgrp_id;

// Enables rdma below the default root and makes the groups p and p/c.
struct rdma_tree {
    // Null until made. The destructor relies on this when the constructor stopped half way.
    cgroup *p = nullptr, *c = nullptr;
    // Set last, once both groups have an rdma state.
    bool ok = false;

    // Holds the parent's active reference while the directory is made, then finds the new node by
    // name and takes the cgroup from its priv. Gives null on any failure.
    static cgroup *make(cgroup *parent, const char *name)
    {
        if (!kernfs_active_get(parent->kn))
            return nullptr;
        int ret = cgroup_dir_make(parent->kn, name, 0755);
        kernfs_active_put(parent->kn);
        if (ret)
            return nullptr;
        kernfs_node *kn = kernfs_child_find(parent->kn, name, nullptr);
        return kn ? static_cast<cgroup *>(kn->priv) : nullptr;
    }
    static void remove(cgroup *cg)
    {
        if (cg && kernfs_active_get(cg->kn)) {
            // Read before the removal, so that the put does not go through cg afterwards.
            kernfs_node *kn = cg->kn;
            (void)cgroup_dir_remove(kn);
            kernfs_active_put(kn);
        }
    }
    static int control(cgroup *cg, u16 enable, u16 disable)
    {
        mutex_lock(&cgroup_tree_mutex);
        cgroup_control_save(cg);
        // The mask changes between save and apply, under the tree mutex. Disable is applied last,
        // so a bit given in both arguments ends up cleared.
        cg->subtree_control = static_cast<u16>((cg->subtree_control | enable) & ~disable);
        int ret = cgroup_control_apply(cg);
        cgroup_control_finalize(cg, ret);
        mutex_unlock(&cgroup_tree_mutex);
        return ret;
    }
    // Order matters: rdma is enabled on a group before its child is made. An early return leaves
    // ok false, and the destructor still runs.
    rdma_tree()
    {
        rdmacg_register_device(&ktest_rdma_dev0);
        if (control(&cgrp_dfl_root.cgrp, RDMA_BIT, 0))
            return;
        p = make(&cgrp_dfl_root.cgrp, "kt_rdma");
        if (!p || control(p, RDMA_BIT, 0))
            return;
        c = make(p, "c");
        ok = c && p->subsys[rdma_cgrp_id] && c->subsys[rdma_cgrp_id];
    }
    // Undoes the constructor from the bottom up, as a group with a child cannot be removed.
    ~rdma_tree()
    {
        remove(c);
        if (p)
            (void)control(p, 0, RDMA_BIT);
        remove(p);
        (void)control(&cgrp_dfl_root.cgrp, 0, RDMA_BIT);
        rdmacg_unregister_device(&ktest_rdma_dev0);
    }
    rdma_cgroup_state *rp() { return rdmacg_of(p->subsys[rdma_cgrp_id]); }
    rdma_cgroup_state *rc() { return rdmacg_of(c->subsys[rdma_cgrp_id]); }
};

int write_limits(rdma_cgroup_state *cg, const char *text)
{
    char buf[96];
    (void)strscpy(buf, text, sizeof(buf));
    return rdmacg_limits_write(cg, buf);
}

// The buffer is static, so a result holds until the next call.
const char *show(rdma_cgroup_state *cg, bool limits)
{
    static char buf[128];
    rdmacg_print(cg, limits, buf, sizeof(buf));
    return buf;
}

KTEST(cgroup_rdma, a_handle_limit_refuses_the_third_charge)
{
    rdma_tree t;
    KT_EXPECT(t.ok);
    if (!t.ok)
        return;
    KT_EXPECT_EQ(write_limits(t.rp(), "dev0 hca_handle=2\n"), 0);
    KT_EXPECT_STREQ(show(t.rp(), true), "dev0 hca_handle=2 hca_object=max \n");
    KT_EXPECT_EQ(rdmacg_try_charge_state(t.rp(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_HANDLE), 0);
    KT_EXPECT_EQ(rdmacg_try_charge_state(t.rp(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_HANDLE), 0);
    KT_EXPECT_EQ(rdmacg_try_charge_state(t.rp(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_HANDLE), -EAGAIN);
    KT_EXPECT_EQ(rdmacg_try_charge_state(t.rp(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_OBJECT), 0);
    // An index that is no resource kind gives -EINVAL, not the -EAGAIN of a full limit.
    KT_EXPECT_EQ(rdmacg_try_charge_state(t.rp(), &ktest_rdma_dev0, 2), -EINVAL);
    // The handle count is 2, not 3: the refused charge left nothing behind.
    KT_EXPECT_STREQ(show(t.rp(), false), "dev0 hca_handle=2 hca_object=1 \n");
    for (int i = 0; i < 2; i++)
        rdmacg_uncharge(t.rp(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_HANDLE);
    rdmacg_uncharge(t.rp(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_OBJECT);
    KT_EXPECT_STREQ(show(t.rp(), false), "dev0 hca_handle=0 hca_object=0 \n");
    // An initial part of "max" lifts the limit; the empty pool goes.
    KT_EXPECT_EQ(write_limits(t.rp(), "dev0 hca_handle=m"), 0);
    KT_EXPECT_STREQ(show(t.rp(), true), "dev0 hca_handle=max hca_object=max \n");
    KT_EXPECT_STREQ(show(t.rp(), false), "dev0 hca_handle=0 hca_object=0 \n");
}

KTEST(cgroup_rdma, malformed_limits_change_nothing)
{
    rdma_tree t;
    KT_EXPECT(t.ok);
    if (!t.ok)
        return;
    // A limit other than the default, so that a bad write which resets or alters it shows.
    KT_EXPECT_EQ(write_limits(t.rp(), "dev0 hca_object=5"), 0);
    // The last entry starts with a valid hca_handle=1, which must not take effect when the second
    // assignment fails.
    static const struct {
        const char *text;
        int err;
    } bad[] = {
        {"dev1 hca_handle=2", -ENODEV}, {"dev0 hca_handle=-1", -EINVAL}, {"dev0 hca_handle", -EINVAL},
        {"dev0 hca_thing=2", -EINVAL},  {"dev0 hca_handle=mx", -EINVAL}, {"", -EINVAL},
        {"dev0 hca_handle=2x", -EINVAL}, {"dev0 hca_handle=1 hca_object=maxx", -EINVAL},
    };
    for (const auto &b : bad) {
        KT_EXPECT_EQ(write_limits(t.rp(), b.text), b.err);
        KT_EXPECT_STREQ(show(t.rp(), true), "dev0 hca_handle=max hca_object=5 \n");
    }
    // An empty value also counts as an initial part of "max" and lifts the limit of 5.
    KT_EXPECT_EQ(write_limits(t.rp(), "dev0 hca_object="), 0);
    KT_EXPECT_STREQ(show(t.rp(), true), "dev0 hca_handle=max hca_object=max \n");
}

KTEST(cgroup_rdma, a_parent_limit_holds_for_the_child_at_every_level_or_none)
{
    rdma_tree t;
    KT_EXPECT(t.ok);
    if (!t.ok)
        return;
    KT_EXPECT_EQ(write_limits(t.rp(), "dev0 hca_object=1"), 0);
    KT_EXPECT_EQ(rdmacg_try_charge_state(t.rc(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_OBJECT), 0);
    KT_EXPECT_EQ(rdmacg_try_charge_state(t.rc(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_OBJECT), -EAGAIN);
    // The child has no limit of its own. Its count stays at 1 after the parent's refusal, so
    // nothing is kept at the lower level.
    KT_EXPECT_STREQ(show(t.rc(), false), "dev0 hca_handle=0 hca_object=1 \n");
    KT_EXPECT_STREQ(show(t.rp(), false), "dev0 hca_handle=0 hca_object=1 \n");
    rdmacg_uncharge(t.rc(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_OBJECT);
    KT_EXPECT_STREQ(show(t.rp(), false), "dev0 hca_handle=0 hca_object=0 \n");

    // Offline: the child's limits go to max, any charge is taken.
    KT_EXPECT_EQ(write_limits(t.rc(), "dev0 hca_handle=0"), 0);
    KT_EXPECT_EQ(rdmacg_try_charge_state(t.rc(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_HANDLE), -EAGAIN);
    // Calls the hook directly: the group stays in the tree and rc() remains usable.
    rdma_cgrp_subsys.css_offline(t.c->subsys[rdma_cgrp_id]);
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(rdmacg_try_charge_state(t.rc(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_HANDLE), 0);
    for (int i = 0; i < 3; i++)
        rdmacg_uncharge(t.rc(), &ktest_rdma_dev0, RDMACG_RESOURCE_HCA_HANDLE);
    KT_EXPECT_STREQ(show(t.rc(), true), "dev0 hca_handle=max hca_object=max \n");
}

} // namespace
