// The kernfs node tree: a fixed-seed model run against a reference map,
// and the lookup, path, id and link-text edge cases.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernfs.h>
#include <morvu/string.h>
#include "fs/kernfs_model.h"

namespace {
// Builds small kernfs trees and checks what lookups, paths, link texts, ids and removal report
// about them. SetUp gives each test a new hierarchy without flags, and TearDown destroys it along
// with the nodes still in it. Tests add directories through dir() and read results back as strings
// through path() and link_text(). The first test instead drives the root through a model with 600
// generated steps. A node returned by a successful lookup carries a reference, which the test puts
// before teardown.
struct kernfs_tree : ::testing::Test {
    kernfs_hierarchy *root = nullptr;
    void SetUp() override
    {
        root = kernfs_root_create(nullptr, 0, nullptr);
        ASSERT_FALSE(IS_ERR(root));
    }
    void TearDown() override { kernfs_root_destroy(root); }

    // A failed creation is recorded without ending the test and comes back as nullptr, so callers
    // never hold an error pointer.
    kernfs_node *dir(kernfs_node *parent, const char *name, const void *ns = nullptr)
    {
        kernfs_node *kn = kernfs_dir_create(parent, name, 0755, 0, 0, nullptr, ns);
        EXPECT_FALSE(IS_ERR(kn)) << name;
        return IS_ERR(kn) ? nullptr : kn;
    }
    std::string path(kernfs_node *kn)
    {
        char buf[512];
        int n = kernfs_path_from_node(kn, nullptr, buf, sizeof(buf));
        return n < 0 ? "error" : std::string(buf);
    }
    std::string link_text(kernfs_node *kn)
    {
        char buf[512];
        int n = kernfs_link_text(kn, buf, sizeof(buf));
        // The error number becomes part of the text, so a table of expected strings can also hold
        // a failure, such as "error -22" for -EINVAL.
        return n < 0 ? "error " + std::to_string(n) : std::string(buf);
    }
};

constexpr kernfs_file_ops no_ops = {};

// A small deterministic generator (the model run must repeat exactly).
struct lcg {
    u32 s;
    u32 next()
    {
        s = s * 1103515245u + 12345u;
        // With a power-of-two modulus the low bits repeat quickly (the lowest one just
        // alternates), so the low eight are dropped.
        return s >> 8;
    }
};
} // namespace

TEST_F(kernfs_tree, model_run_keeps_order_counts_paths_and_ids)
{
    kernfs_model model(root);
    lcg rng{12345};
    for (int step = 0; step < 600; step++) {
        // Every step uses five draws whatever the operation needs, and separate initializers fix
        // their order, which function arguments would not.
        u32 op = rng.next(), r1 = rng.next(), r2 = rng.next(), r3 = rng.next(), r4 = rng.next();
        ASSERT_TRUE(model.step(op, r1, r2, r3, r4)) << "step " << step << ": " << model.why;
    }
    // The run exercised every operation.
    EXPECT_GT(model.made, 20);
    EXPECT_GT(model.removed, 10);
    EXPECT_GT(model.renamed, 10);
    EXPECT_GT(model.linked, 5);
}

TEST_F(kernfs_tree, hashes_avoid_the_listing_positions)
{
    const char *samples[] = {"", "a", "b", "zz", "0123456789ab", "devices", "."};
    for (const char *s : samples) {
        // The values 0, 1 and 0x7fffffff must stay free for listing positions, hence the bounds 2
        // and 0x7ffffffe.
        unsigned int h = kernfs_sibling_hash(s, nullptr);
        EXPECT_GE(h, 2u) << s;
        EXPECT_LT(h, 0x7fffffffu) << s;
    }
}

TEST_F(kernfs_tree, walks_skip_empty_components_and_refuse_overlong_paths)
{
    kernfs_node *a = dir(root->root_node, "a");
    kernfs_node *b = dir(a, "b");
    kernfs_node *kn = kernfs_path_walk_get(root->root_node, "//a//b/", nullptr);
    EXPECT_EQ(kn, b);
    kernfs_put(kn);
    std::string big(4096, 'a');
    EXPECT_EQ(kernfs_path_walk_get(root->root_node, big.c_str(), nullptr), nullptr);
    EXPECT_EQ(kernfs_path_walk_get(root->root_node, "a/missing", nullptr), nullptr);
}

TEST_F(kernfs_tree, tagged_directories_need_a_tag)
{
    kernfs_node *t = dir(root->root_node, "t");
    // The flag is set before the first child exists, because from here on a child is identified by
    // its name and tag together.
    t->flags |= KNODE_NS;
    // Just the addresses matter: two distinct objects give two distinct tags.
    static int tag1, tag2;
    kernfs_node *x1 = dir(t, "x", &tag1);
    kernfs_node *x2 = dir(t, "x", &tag2);
    EXPECT_NE(x1, x2);
    kernfs_node *kn = kernfs_find_and_get_ns(t, "x", &tag2);
    EXPECT_EQ(kn, x2);
    kernfs_put(kn);
    EXPECT_EQ(kernfs_find_and_get_ns(t, "x", nullptr), nullptr) << "warns: ns required";
    EXPECT_EQ(PTR_ERR(kernfs_dir_create(t, "y", 0755, 0, 0, nullptr, nullptr)), -EINVAL);
}

TEST_F(kernfs_tree, path_texts_report_their_full_length)
{
    kernfs_node *a = dir(root->root_node, "a");
    kernfs_node *b = dir(a, "bb");
    kernfs_node *c = dir(root->root_node, "c");
    // The full text is "/a/bb", five characters. Size 0 must leave "xyz" alone, and four bytes
    // hold "/a/" and the NUL while the result is still 5.
    char buf[4] = "xyz";
    EXPECT_EQ(kernfs_path_from_node(b, nullptr, buf, 0), 5) << "no room, still the length";
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(kernfs_path_from_node(b, nullptr, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "/a/");
    EXPECT_EQ(path(root->root_node), "/");
    char rel[32];
    // From /a/bb the way to /c climbs two levels to the root, then descends: "/..", "/.." and "/c"
    // make 3 + 3 + 2 = 8 characters.
    EXPECT_EQ(kernfs_path_from_node(c, b, rel, sizeof(rel)), 8);
    EXPECT_STREQ(rel, "/../../c");
}

TEST_F(kernfs_tree, link_texts_are_relative_to_the_link)
{
    kernfs_node *a = dir(root->root_node, "a");
    kernfs_node *b = dir(a, "b");
    kernfs_node *c = dir(a, "c");
    kernfs_node *d = dir(c, "d");
    // The text starts from the directory holding the link. From /a/b to /a/c/d one step up reaches
    // the shared /a. A target that is itself an ancestor is still named, so the climb goes to its
    // parent first. The root has no name to end on and gives -EINVAL.
    struct {
        kernfs_node *parent;
        kernfs_node *target;
        const char *text;
    } cases[] = {
        {b, d, "../c/d"},
        {a, c, "c"},
        {b, a, "../../a"},
        {b, root->root_node, "error -22"},
    };
    int i = 0;
    for (auto &k : cases) {
        std::string name = "l" + std::to_string(i++);
        kernfs_node *l = kernfs_link_create(k.parent, name.c_str(), k.target);
        ASSERT_FALSE(IS_ERR(l));
        EXPECT_EQ(link_text(l), k.text) << name;
    }
}

TEST_F(kernfs_tree, ids_wrap_into_a_new_generation)
{
    kernfs_node *a = dir(root->root_node, "a");
    // Saved before the removal, after which the node must not be read.
    u64 old_id = a->id;
    u32 gen = kernfs_generation(a);
    kernfs_node_remove(a);
    EXPECT_EQ(kernfs_node_by_id_get(root, old_id), nullptr);
    // Push the cursor to the top so the next allocation wraps.
    root->id_map.idr_next = 0x7fffffff;
    kernfs_node *top = dir(root->root_node, "top");
    kernfs_node *low = dir(root->root_node, "low");
    EXPECT_EQ(kernfs_generation(top), gen);
    EXPECT_EQ(kernfs_generation(low), gen + 1);
    // The cast keeps the lower half of the 64-bit id. Since low reuses that half, just the raised
    // generation tells it from the removed node.
    EXPECT_EQ(kernfs_low_id(low), static_cast<u32>(old_id)) << "the freed low id comes back";
    EXPECT_EQ(kernfs_node_by_id_get(root, old_id), nullptr) << "the old generation misses";
    kernfs_node *kn = kernfs_node_by_id_get(root, low->id);
    EXPECT_EQ(kn, low);
    kernfs_put(kn);
}

TEST_F(kernfs_tree, removal_deactivates_and_held_nodes_stay_valid)
{
    kernfs_node *a = dir(root->root_node, "a");
    kernfs_node *f = kernfs_file_create(a, "f", 0644, 0, 0, 0, &no_ops, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(f));
    ASSERT_EQ(kernfs_active_get(f), f);
    kernfs_active_put(f);
    // This reference keeps the memory of f readable after its parent's removal takes it out of the
    // tree; it does not keep f active.
    kernfs_get(f);
    kernfs_node_remove(a);
    EXPECT_FALSE(kernfs_node_linked(f));
    EXPECT_EQ(kernfs_active_get(f), nullptr);
    // The earlier active reference was returned, so nothing but the bias is left in the counter.
    EXPECT_EQ(atomic_read(&f->active), KNODE_INACTIVE_BIAS);
    kernfs_put(f);
}
