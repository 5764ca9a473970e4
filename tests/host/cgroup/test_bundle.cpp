// Bundles: the hash of the specified key, find-or-create with a second
// hierarchy (shared for equal cgroups, distinct otherwise), and the
// populated walk through domain and threaded children.
#include "cgroup_fixture.h"

namespace {

// Only the pointer values are hashed, so made-up addresses will do. The first row sums to 0x1000 *
// 28 = 0x1c000, which folds to 0x1c001 and lands in bucket 0x26. The last sum, 0x543800000,
// overflows: 32 bits keep 0x43800000, which folds to 0x43804380.
TEST(CgroupBundleHash, sums_the_seven_pointers_and_folds_them)
{
    // Key: the 32-bit sum, folded by its upper half, times 0x61C88647, top 7 bits.
    struct Case {
        unsigned long base, step;
        unsigned int bucket;
    } cases[] = {{0x1000, 0x1000, 0x26}, {0x10, 0x10, 0xf}, {0xc0800000, 0, 0xb}};
    for (const auto &k : cases) {
        cgroup_controller_state *s[CGROUP_SUBSYS_COUNT];
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
            s[i] = reinterpret_cast<cgroup_controller_state *>(k.base + k.step * static_cast<unsigned long>(i));
        EXPECT_EQ(css_bundle_hash(s), k.bucket);
        EXPECT_LT(css_bundle_hash(s), 128u);
    }
}

// base0 and base1 hold the same controller states and the same default cgroup, and differ only in
// their cgroup of the second hierarchy, x or y. Any difference between bundles made from them must
// come from that link.
class CgroupBundle : public CgroupTree {
protected:
    cgroup_hierarchy_root v1{};
    cgroup_controller_state states[CGROUP_SUBSYS_COUNT];
    cgroup_css_bundle base0{}, base1{};
    cgroup_bundle_link links[4];
    cgroup *x = nullptr, *y = nullptr, *a = nullptr;
    int saved_count = 0;

    static void bundle_init(cgroup_css_bundle *b)
    {
        // The one reference belongs to the fixture and is never put, so the bundles, which are
        // members and not heap objects, are never freed by the core.
        refcount_set(&b->refcount, 1);
        b->dom_cset = b;
        // An empty list head points to itself. The zeroed heads of a fresh member would not count
        // as empty and could not be added to.
        INIT_LIST_HEAD(&b->tasks);
        INIT_LIST_HEAD(&b->mg_tasks);
        INIT_LIST_HEAD(&b->dying_tasks);
        INIT_LIST_HEAD(&b->task_iters);
        INIT_LIST_HEAD(&b->threaded_csets);
        INIT_LIST_HEAD(&b->threaded_csets_node);
        INIT_LIST_HEAD(&b->cgrp_links);
        INIT_LIST_HEAD(&b->mg_src_preload_node);
        INIT_LIST_HEAD(&b->mg_dst_preload_node);
        INIT_LIST_HEAD(&b->mg_node);
        for (auto &n : b->e_cset_node)
            INIT_LIST_HEAD(&n);
    }
    void link(cgroup_bundle_link *l, cgroup_css_bundle *b, cgroup *cg)
    {
        // css_bundle_link_cgroup takes its link records from a list, so the prepared record is
        // handed over on a list of one. The temporary head is on the stack, so the record must
        // have left it by the time this returns.
        list_head one;
        INIT_LIST_HEAD(&one);
        list_add(&l->cset_link, &one);
        css_bundle_link_cgroup(&one, b, cg);
    }

    // The base set-up comes first because it clears and initialises the default root, which would
    // wipe the mask and states set below.
    void SetUp() override
    {
        CgroupTree::SetUp();
        saved_count = cgroup_hierarchy_count;
        cgroup_hierarchy_count = 2;
        // Default hierarchy: every controller bound, nothing enabled below the root.
        cgrp_dfl_root.subsys_mask = 0x7f;
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            states[i] = {};
            states[i].flags = CSS_UNCOUNTED;
            states[i].cgrp = root();
            root()->subsys[i] = &states[i];
        }
        // A second hierarchy with no controllers and two cgroups.
        v1.cgrp.root = &v1;
        cgroup_init_housekeeping(&v1.cgrp);
        v1.cgrp.self.flags |= CSS_UNCOUNTED;
        v1.cgrp_ancestor_id_storage = 1;
        v1.cgrp.ancestor_ids = &v1.cgrp_ancestor_id_storage;
        // child() takes the hierarchy from its parent, so x and y belong to v1 although they share
        // the node array and serial numbers with a.
        x = child(&v1.cgrp);
        y = child(&v1.cgrp);
        a = child(root());
        for (auto *b : {&base0, &base1}) {
            bundle_init(b);
            memcpy(b->subsys, root()->subsys, sizeof(b->subsys));
        }
        // Each bundle gets one link per hierarchy, the default one first.
        link(&links[0], &base0, root());
        link(&links[1], &base0, x);
        link(&links[2], &base1, root());
        link(&links[3], &base1, y);
    }
    void TearDown() override
    {
        cgroup_hierarchy_count = saved_count;
        CgroupTree::TearDown();
    }
};

TEST_F(CgroupBundle, equal_cgroups_share_one_bundle_a_different_v1_cgroup_does_not)
{
    cgroup_css_bundle *t1 = css_bundle_find_or_create(&base0, a);
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(t1->dfl_cgrp, a);
    EXPECT_EQ(css_bundle_cgroup_in_root(t1, &v1), x) << "the v1 link is kept";
    EXPECT_EQ(css_bundle_cgroup_in_root(t1, &cgrp_dfl_root), a);
    cgroup_css_bundle *t2 = css_bundle_find_or_create(&base0, a);
    EXPECT_EQ(t2, t1) << "the second task from the same bundle finds it in the hash";
    EXPECT_EQ(refcount_read(&t1->refcount), 2u);
    cgroup_css_bundle *t3 = css_bundle_find_or_create(&base1, a);
    ASSERT_NE(t3, nullptr);
    EXPECT_NE(t3, t1) << "same states, another v1 cgroup";
    EXPECT_EQ(memcmp(t3->subsys, t1->subsys, sizeof(t1->subsys)), 0);
    EXPECT_EQ(css_bundle_cgroup_in_root(t3, &v1), y);
    // Links in hierarchy creation order on both sides.
    EXPECT_EQ(list_count_nodes(&t3->cgrp_links), 2u);
    EXPECT_EQ(list_count_nodes(&a->cset_links), 2u);
    // Three puts follow but only two bundles go: t1 and t2 are the same one, which holds two
    // references, so the first put merely lowers its count.
    const int before = css_bundle_count;
    css_bundle_put(t2);
    css_bundle_put(t1);
    css_bundle_put(t3);
    EXPECT_EQ(css_bundle_count, before - 2);
    EXPECT_TRUE(list_empty(&a->cset_links)) << "a freed bundle leaves the cgroup";
    EXPECT_EQ(list_count_nodes(&x->cset_links), 1u) << "only base0";
}

TEST_F(CgroupBundle, template_takes_the_nearest_enabled_state)
{
    cgroup_controller_state a_pids{};
    a_pids.flags = CSS_UNCOUNTED;
    a_pids.cgrp = a;
    // The root enables pids for its children, so a has a state of its own. a enables nothing, so b
    // falls back to a's state. Memory is not enabled even at the root, so the lookup for it ends
    // at the root's state.
    root()->subtree_control = root()->subtree_ss_mask = 1u << pids_cgrp_id;
    a->subsys[pids_cgrp_id] = &a_pids;
    cgroup *b = child(a);
    cgroup_css_bundle *t = css_bundle_find_or_create(&base0, b);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->subsys[pids_cgrp_id], &a_pids) << "b's parent does not enable pids for b: a's state";
    EXPECT_EQ(t->subsys[memory_cgrp_id], &states[memory_cgrp_id]);
    EXPECT_EQ(list_count_nodes(&a->e_csets[pids_cgrp_id]), 1u) << "on the owner's effective list";
    css_bundle_put(t);
    EXPECT_TRUE(list_empty(&a->e_csets[pids_cgrp_id]));
}

TEST_F(CgroupBundle, populated_walk_counts_domain_and_threaded_children)
{
    cgroup *t = child(a);
    make_threaded(t, a);
    cgroup *d = child(root());
    struct Step {
        cgroup *cg;
        bool on;
        int a_csets, a_threaded, root_domain;
    } steps[] = {
        {t, true, 0, 1, 1},  {a, true, 1, 1, 1},  {t, false, 1, 0, 1},
        {d, true, 1, 0, 2},  {a, false, 0, 0, 1}, {d, false, 0, 0, 0},
    };
    for (const auto &s : steps) {
        // A parent's count changes only when a child turns from empty to populated or back. The
        // first step makes a populated through its threaded child, so the root counts 1.
        // Populating a itself adds nothing there, and clearing t leaves a populated by its own
        // tasks. Only clearing a as well lowers the root's count, from 2 to 1, with d still left.
        cgroup_populated_update(s.cg, s.on);
        EXPECT_EQ(a->nr_populated_csets, s.a_csets);
        EXPECT_EQ(a->nr_populated_threaded_children, s.a_threaded);
        EXPECT_EQ(root()->nr_populated_domain_children, s.root_domain);
        // a and d are both domain children of the root. t is counted at its parent a and does not
        // show up here as threaded.
        EXPECT_EQ(root()->nr_populated_threaded_children, 0);
    }
    EXPECT_FALSE(cgroup_is_populated(root()));
}

} // namespace
