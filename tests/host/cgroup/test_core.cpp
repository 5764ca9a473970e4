// The core's walks over states (with a removed cursor), the controller
// masks and visibility, the threaded predicates, the descendant test and
// the effective-state lookup.
#include "cgroup_fixture.h"
#include <string>

namespace {

class CgroupCore : public CgroupTree {
protected:
    cgroup *a, *b, *c, *d, *e;
    // root{a{c,d}, b{e}}
    void SetUp() override
    {
        CgroupTree::SetUp();
        a = child(root());
        b = child(root());
        c = child(a);
        d = child(a);
        e = child(b);
    }
    // The letter is the position in the node array, so the cgroups must be created in alphabetical
    // order: the first child() call gives "a", the sixth "f".
    std::string name(cgroup_controller_state *s)
    {
        cgroup *cg = s->cgrp;
        if (cg == root())
            return "r";
        return std::string(1, static_cast<char>('a' + (cg - nodes)));
    }
    std::string walk(cgroup *from, bool post)
    {
        std::string out;
        cgroup_controller_state *pos = nullptr;
        // A null cursor starts the walk and a null result ends it. The starting group is part of
        // its own walk: first in pre-order, last in post-order.
        while ((pos = post ? css_walk_post_next(pos, &from->self) : css_next_descendant_pre(pos, &from->self)))
            out += name(pos);
        return out;
    }
};

TEST_F(CgroupCore, walks_visit_pre_and_post_order)
{
    EXPECT_EQ(walk(root(), false), "racdbe");
    EXPECT_EQ(walk(root(), true), "cdaebr");
    EXPECT_EQ(walk(a, false), "acd");
    EXPECT_EQ(walk(a, true), "cda");
    EXPECT_EQ(walk(e, false), "e");
    EXPECT_EQ(walk(e, true), "e");
}

TEST_F(CgroupCore, walk_resumes_after_a_removed_cursor_by_serial_number)
{
    // Serial numbers follow creation: c has 12, d has 13 and f has 15.
    cgroup *f = child(a); // a{c,d,f}
    EXPECT_EQ(walk(a, false), "acdf");
    // The cursor d is released and unlinked while the walk sleeps.
    d->self.flags |= CSS_RELEASED;
    // Once unlinked, d's list pointers no longer lead to its siblings. The walk looks instead for
    // the first child of the parent with a serial above 13, which is f, and passes over c with 12.
    list_del(&d->self.sibling);
    EXPECT_EQ(css_next_descendant_pre(&d->self, &root()->self), &f->self) << "c is before d and not revisited";
    EXPECT_EQ(css_child_next(&d->self, &a->self), &f->self);
    // With f gone too, no child of a has a serial above 15, so the pre-order walk climbs to a and
    // moves on to its sibling b.
    f->self.flags |= CSS_RELEASED;
    list_del(&f->self.sibling);
    EXPECT_EQ(css_next_descendant_pre(&f->self, &root()->self), &b->self) << "past the last child: the uncle";
    // c is now the only child left, so in post-order its parent comes next.
    EXPECT_EQ(css_walk_post_next(&c->self, &root()->self), &a->self);
}

TEST_F(CgroupCore, masks_follow_parent_and_threaded_limits)
{
    cgrp_dfl_root.subsys_mask = 0x7f;
    cgrp_dfl_inhibit_mask = 0x12;  // cpuacct, net_cls
    cgrp_dfl_threaded_mask = 0x21; // cpu, pids
    cgrp_dfl_implicit_mask = 0;
    // The inhibited bits are taken out of what can be enabled, 0x7f & ~0x12 = 0x6d, but the root
    // itself still counts them as enabled.
    EXPECT_EQ(cgroup_enableable_mask(root()), 0x6d);
    EXPECT_EQ(cgroup_enabled_mask(root()), 0x7f);
    root()->subtree_control = 0x2c; // io, memory, pids
    root()->subtree_ss_mask = 0x2c;
    EXPECT_EQ(cgroup_enableable_mask(a), 0x2c);
    // Below the root, the parent's subtree_control sets the limit. For a threaded group it is cut
    // down further to the threaded controllers: 0x2c & 0x21 = 0x20.
    make_threaded(a, root());
    EXPECT_EQ(cgroup_enableable_mask(a), 0x20) << "a threaded group never offers a domain controller";
    EXPECT_EQ(cgroup_enabled_mask(a), 0x20);
}

TEST_F(CgroupCore, visibility_of_states)
{
    cgrp_dfl_root.subsys_mask = 0x7f;
    cgrp_dfl_implicit_mask = 0x40;
    cgrp_dfl_inhibit_mask = 0;
    cgroup_subsys implicit_ss{};
    implicit_ss.id = 6;
    implicit_ss.implicit_on_dfl = true;
    cgroup_subsys plain_ss{};
    plain_ss.id = 3;
    cgroup_controller_state s{};
    root()->subtree_control = 0x08;
    // Controller 2 is in the effective mask but not in subtree_control, so it runs without being
    // shown. Controller 5 is in neither. Controller 6 is not in subtree_control either, but it is
    // visible because it is implicit.
    root()->subtree_ss_mask = 0x4c; // memory enabled, io pulled in, implicit 6
    struct Case {
        cgroup_subsys *ss;
        int id;
        bool visible;
    } cases[] = {{&plain_ss, 3, true}, {&plain_ss, 2, false}, {&plain_ss, 5, false}, {&implicit_ss, 6, true}};
    for (const auto &k : cases) {
        // Three rows share plain_ss, so the id has to be set again for each row.
        k.ss->id = k.id;
        s.ss = k.ss;
        s.cgrp = a;
        EXPECT_EQ(css_is_visible(&s), k.visible) << "controller " << k.id;
    }
}

TEST_F(CgroupCore, threaded_predicates)
{
    cgrp_dfl_threaded_mask = 0x20;
    EXPECT_TRUE(cgroup_is_valid_domain(a));
    EXPECT_TRUE(cgroup_can_be_thread_root(a));
    EXPECT_TRUE(cgroup_can_be_thread_root(root())) << "a root mixes anything";
    // 0x08 lies outside the threaded mask of 0x20, so it hands the children a domain controller,
    // which a thread root may not do.
    a->subtree_control = 0x08;
    EXPECT_FALSE(cgroup_can_be_thread_root(a)) << "a domain controller for the children";
    a->subtree_control = 0x20;
    a->nr_populated_csets = 1;
    EXPECT_TRUE(cgroup_is_thread_root(a)) << "tasks and a threaded controller enabled";
    EXPECT_FALSE(cgroup_is_valid_domain(c)) << "below a thread root";
    // The tasks and the controller are cleared again, so from here on only the threaded child can
    // make a a thread root.
    a->nr_populated_csets = 0;
    a->subtree_control = 0;
    make_threaded(c, a);
    a->nr_threaded_children = 1;
    EXPECT_TRUE(cgroup_is_thread_root(a));
    EXPECT_FALSE(cgroup_is_valid_domain(c));
    EXPECT_FALSE(cgroup_can_be_thread_root(c));
    // A populated domain child rules out the role of thread root, even though a already has a
    // threaded child.
    a->nr_populated_domain_children = 1;
    EXPECT_FALSE(cgroup_can_be_thread_root(a));
}

// The test compares the id that the first group stores at the second one's level. c stores 1, 100,
// 102, so a with id 100 at level 1 matches and b with 101 does not. A group is its own descendant,
// and one at a higher level than the other never matches.
TEST_F(CgroupCore, descendant_test_by_ancestor_ids)
{
    struct Case {
        cgroup *x, *y;
        bool desc;
    } cases[] = {{c, a, true}, {c, root(), true}, {a, a, true}, {a, c, false}, {c, b, false}, {e, a, false},
                 {root(), a, false}};
    for (const auto &k : cases)
        EXPECT_EQ(cgroup_is_descendant(k.x, k.y), k.desc);
}

TEST_F(CgroupCore, effective_state_falls_back_to_ancestors_and_the_initial_bundle)
{
    cgroup_subsys ss{};
    ss.id = 5;
    cgroup_controller_state root_state{}, a_state{}, init_state{};
    root_state.flags = a_state.flags = init_state.flags = CSS_UNCOUNTED;
    cgroup_controller_state *saved = init_css_bundle.subsys[5];
    // The initial bundle is global and TearDown restores only the default root and its masks, so
    // the old pointer is kept here and put back at the end.
    init_css_bundle.subsys[5] = &init_state;
    EXPECT_EQ(cgroup_effective_css(c, &ss), &init_state) << "a controller bound nowhere";
    // The states are added from the far end of the search inwards, so each check shows that the
    // nearer one wins: the initial bundle, then the root, then a.
    root()->subsys[5] = &root_state;
    EXPECT_EQ(cgroup_effective_css(c, &ss), &root_state) << "never enabled below the root";
    a->subsys[5] = &a_state;
    EXPECT_EQ(cgroup_effective_css(c, &ss), &a_state);
    EXPECT_EQ(cgroup_effective_css(c, nullptr), &c->self);
    // The states are marked uncounted, so this get needs no matching put.
    EXPECT_EQ(cgroup_effective_css_get(c, &ss), &a_state);
    init_css_bundle.subsys[5] = saved;
}

TEST_F(CgroupCore, uncounted_states_take_no_references)
{
    cgroup_controller_state s, zero;
    // memset also clears the padding between fields, which an initialiser need not do and which
    // the memcmp at the end compares as well.
    memset(static_cast<void *>(&s), 0, sizeof(s));
    memset(static_cast<void *>(&zero), 0, sizeof(zero));
    s.flags = zero.flags = CSS_UNCOUNTED;
    for (int i = 0; i < 3; i++) {
        css_ref_get(&s);
        EXPECT_TRUE(css_ref_tryget(&s));
        EXPECT_TRUE(css_ref_tryget_online(&s));
        css_ref_put(&s);
        css_ref_put(&s);
        css_ref_put(&s);
    }
    EXPECT_EQ(memcmp(&s, &zero, sizeof(s)), 0) << "no trace in the record";
}

// 0x6d has bits 0, 2, 3, 5 and 6 set, giving five names in that order. The newline is written only
// after at least one name, so an empty mask prints nothing. The return value is the text length
// without the terminator.
TEST_F(CgroupCore, mask_print_names_controllers_in_id_order)
{
    struct Case {
        u16 mask;
        const char *text;
    } cases[] = {{0, ""}, {0x01, "cpu\n"}, {0x6d, "cpu io memory pids rdma\n"}, {0x7f,
                 "cpu cpuacct io memory net_cls pids rdma\n"}};
    for (const auto &k : cases) {
        char buf[64];
        int n = cgroup_mask_print(buf, sizeof(buf), k.mask);
        EXPECT_STREQ(buf, k.text);
        EXPECT_EQ(n, static_cast<int>(strlen(k.text)));
    }
}

} // namespace
