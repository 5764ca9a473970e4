/*
 * Drives an associative array keyed by 64-bit numbers and checks both its answers and its internal
 * shape. The ops table lets the array read aobj keys, and the insert and remove helpers pair each
 * successful prepare with a commit. Replaced, removed and cleared objects are released through
 * ops.free_object after seam_rcu_quiescent(), so live_objs lags behind the tree. Several tests
 * strip the tag from a.root to look at nodes and shortcuts; others compare the array with a
 * std::map or std::set of the same keys.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <vector>
#include "containers_support.h"
#include <morvu/assoc_array.h>

namespace {

// refs starts at 1 in new_obj, gains one when a garbage collection keeps the object for the
// rebuilt tree, and loses one in ops.free_object.
struct aobj {
    u64 key;
    int refs;
};

long live_objs;

aobj *new_obj(u64 key)
{
    live_objs++;
    return new aobj{ key, 1 };
}

// Levels count key bits from the lowest one, so level / 32 selects the 32-bit word. For
// 0xabcdef1234, level 0 gives 0xcdef1234 and level 32 gives 0xab. Levels from 64 up lie past the
// key and read as zero.
u32 chunk_of(u64 key, int level)
{
    int word = level / 32;
    return word == 0 ? (u32)key : word == 1 ? (u32)(key >> 32) : 0;
}

constexpr assoc_array_ops ops = {
    .get_key_chunk = [](const void *k, int level) { return chunk_of(*static_cast<const u64 *>(k), level); },
    .get_object_key_chunk = [](const void *o, int level) { return chunk_of(static_cast<const aobj *>(o)->key, level); },
    .compare_object = [](const void *o, const void *k) { return static_cast<const aobj *>(o)->key == *static_cast<const u64 *>(k); },
    .diff_objects = [](const void *o, const void *k) {
        // Keys are consumed from bit 0 upwards, so the lowest differing bit is where two of them
        // part: 0x123 against 0x23 gives 0x100, hence 8. Equal keys must take the -1 branch
        // because __builtin_ctzll(0) is undefined.
        u64 x = static_cast<const aobj *>(o)->key ^ *static_cast<const u64 *>(k);
        return x ? __builtin_ctzll(x) : -1;
    },
    .free_object = [](void *o) {
        auto *a = static_cast<aobj *>(o);
        if (--a->refs == 0) {
            live_objs--;
            delete a;
        }
    },
};

// Passes the caller's reference to the array. A failed ASSERT returns from this helper alone, and
// the calling test runs on.
void insert(assoc_array *a, aobj *o)
{
    assoc_array_edit *e = assoc_array_insert_prepare(a, &ops, &o->key, o);
    ASSERT_FALSE(IS_ERR_OR_NULL(e));
    assoc_array_commit_edit(e);
}

bool remove(assoc_array *a, u64 key)
{
    assoc_array_edit *e = assoc_array_remove_prepare(a, &ops, &key);
    EXPECT_FALSE(IS_ERR(e));
    // Null means the key is absent: there is nothing to commit and the array stays as it was.
    if (!e)
        return false;
    assoc_array_commit_edit(e);
    return true;
}

int count_leaves(const void *, void *data)
{
    ++*static_cast<int *>(data);
    return 0;
}

class AssocArrayTest : public ContainerTest {
protected:
    void SetUp() override
    {
        ContainerTest::SetUp();
        live_objs = 0;
    }
    void TearDown() override
    {
        // Pending frees must run first, or objects removed late in a test would still be counted.
        seam_rcu_quiescent();
        EXPECT_EQ(live_objs, 0);
        ContainerTest::TearDown();
    }
};

} // namespace

TEST_F(AssocArrayTest, first_insert_makes_root_node_and_last_remove_empties)
{
    assoc_array a;
    assoc_array_init(&a);
    aobj *o = new_obj(5);
    insert(&a, o);
    ASSERT_NE(a.root, nullptr);
    // The low two bits of an array pointer tell its kind: 1 marks a node, 3 a shortcut, and a leaf
    // is stored untagged. Subtracting the tag gives the real address.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.root) & 3, 1u);
    auto *node = reinterpret_cast<assoc_array_node *>(reinterpret_cast<uintptr_t>(a.root) - 1);
    // Slot 0 is used although the key's low nibble is 5: leaves in a node with room need not sit
    // at the slot of their own segment.
    EXPECT_EQ(node->slots[0], reinterpret_cast<assoc_array_ptr *>(o));
    EXPECT_EQ(a.nr_leaves_on_tree, 1u);
    u64 k = 5, other = 6;
    EXPECT_EQ(assoc_array_lookup(&a, &ops, &k), o);
    EXPECT_EQ(assoc_array_remove_prepare(&a, &ops, &other), nullptr);
    EXPECT_TRUE(remove(&a, 5));
    EXPECT_EQ(a.root, nullptr);
    EXPECT_EQ(a.nr_leaves_on_tree, 0u);
    EXPECT_EQ(live_objs, 1); // freed only after the grace period
    seam_rcu_quiescent();
    EXPECT_EQ(live_objs, 0);
}

TEST_F(AssocArrayTest, same_key_replaces_in_place)
{
    assoc_array a;
    assoc_array_init(&a);
    aobj *o1 = new_obj(9), *o2 = new_obj(9);
    insert(&a, o1);
    insert(&a, o2);
    EXPECT_EQ(a.nr_leaves_on_tree, 1u);
    u64 k = 9;
    EXPECT_EQ(assoc_array_lookup(&a, &ops, &k), o2);
    seam_rcu_quiescent();
    // The replaced o1 was deleted in the grace period just passed; o2 lives until the array is
    // disposed of.
    EXPECT_EQ(live_objs, 1);
    assoc_array_dispose(&a, &ops);
}

TEST_F(AssocArrayTest, seventeenth_object_splits_root)
{
    assoc_array a;
    assoc_array_init(&a);
    for (u64 i = 0; i < 16; i++)
        insert(&a, new_obj(i << 4)); // all share segment 0 at level 0
    insert(&a, new_obj(1)); // segment 1
    auto *root = reinterpret_cast<assoc_array_node *>(reinterpret_cast<uintptr_t>(a.root) - 1);
    ASSERT_TRUE(reinterpret_cast<uintptr_t>(root->slots[0]) & 1) << "the 16 hang off slot 0";
    auto *child = reinterpret_cast<assoc_array_node *>(reinterpret_cast<uintptr_t>(root->slots[0]) - 1);
    // Each count covers everything beneath its node: 16 under the child, and those plus key 1
    // under the root.
    EXPECT_EQ(child->nr_leaves_on_branch, 16u);
    EXPECT_EQ(root->nr_leaves_on_branch, 17u);
    for (u64 i = 0; i < 16; i++) {
        u64 k = i << 4;
        ASSERT_NE(assoc_array_lookup(&a, &ops, &k), nullptr);
    }
    assoc_array_dispose(&a, &ops);
}

TEST_F(AssocArrayTest, shared_prefix_makes_shortcut)
{
    assoc_array a;
    assoc_array_init(&a);
    // 17 keys sharing their first 40 bits.
    for (u64 i = 0; i < 17; i++)
        insert(&a, new_obj(0xabcdef1234ULL | (i << 40)));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(a.root) & 3, 3u) << "root is a shortcut";
    auto *s = reinterpret_cast<assoc_array_shortcut *>(reinterpret_cast<uintptr_t>(a.root) - 3);
    // The keys agree in bits 0 to 39 and first differ at bit 40, so one shortcut stands for ten
    // levels of four bits each.
    EXPECT_EQ(s->skip_to_level, 40);
    // The skipped bits are stored by 32-bit word: bits 0 to 31 here, then bits 32 to 39 as 0xab
    // with the rest of that word zero.
    EXPECT_EQ(s->index_key[0], 0xcdef1234U);
    EXPECT_EQ(s->index_key[1], 0xabU);
    for (u64 i = 0; i < 17; i++) {
        u64 k = 0xabcdef1234ULL | (i << 40);
        ASSERT_NE(assoc_array_lookup(&a, &ops, &k), nullptr) << i;
    }
    // Absent keys: one leaving the shortcut in its first chunk, one in its
    // last (masked) bits, one past it in a slot of the node below.
    for (u64 k : {0xabcdef1234ULL ^ (1ULL << 20), 0xabcdef1234ULL ^ (1ULL << 38), 0xabcdef1234ULL | (17ULL << 40)})
        EXPECT_EQ(assoc_array_lookup(&a, &ops, &k), nullptr) << std::hex << k;
    // A key that leaves the shortcut early splits it.
    u64 odd = 0xabcdef1234ULL ^ (1ULL << 32); // differs at bit 32
    // The nibble at bit 32 is 0xa here instead of 0xb, so this key parts from the others inside
    // the stretch the shortcut covers.
    insert(&a, new_obj(odd));
    EXPECT_NE(assoc_array_lookup(&a, &ops, &odd), nullptr);
    for (u64 i = 0; i < 17; i++) {
        u64 k = 0xabcdef1234ULL | (i << 40);
        ASSERT_NE(assoc_array_lookup(&a, &ops, &k), nullptr) << i;
    }
    int n = 0;
    assoc_array_walk_leaves(&a, count_leaves, &n);
    EXPECT_EQ(n, 18);
    assoc_array_dispose(&a, &ops);
}

TEST_F(AssocArrayTest, split_below_a_shortcut_replaces_the_shortcut)
{
    assoc_array a;
    assoc_array_init(&a);
    // 16 keys sharing their low 36 bits and one leaving them at bit 8: a
    // shortcut to level 8 above a node whose slot 1 holds the 16.
    for (u64 i = 0; i < 16; i++)
        insert(&a, new_obj(0x123 | (i << 36)));
    insert(&a, new_obj(0x23));
    // Removing the odd one collapses the 16 into one node below the
    // shortcut; a 17th key of the group then splits that node.
    EXPECT_TRUE(remove(&a, 0x23));
    // i = 16 sets bit 40 and leaves the nibble at bit 36 zero, as it is for i = 0, so these two
    // keys have to share a child.
    insert(&a, new_obj(0x123 | (16ULL << 36)));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(a.root) & 3, 3u) << "root is a shortcut";
    auto *s = reinterpret_cast<assoc_array_shortcut *>(reinterpret_cast<uintptr_t>(a.root) - 3);
    // All 17 keys agree in bits 0 to 35, so the skip grows from level 8 to 36 as a single
    // shortcut, not a second one hung below the first.
    EXPECT_EQ(s->skip_to_level, 36);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s->next_node) & 3, 1u) << "a shortcut leads to a node";
    EXPECT_EQ(a.nr_leaves_on_tree, 17u);
    for (u64 i = 0; i <= 16; i++) {
        u64 k = 0x123 | (i << 36);
        ASSERT_NE(assoc_array_lookup(&a, &ops, &k), nullptr) << i;
    }
    int n = 0;
    assoc_array_walk_leaves(&a, count_leaves, &n);
    EXPECT_EQ(n, 17);
    assoc_array_dispose(&a, &ops);
}

TEST_F(AssocArrayTest, model_insert_remove_lookup_walk)
{
    std::mt19937_64 rng(1);
    assoc_array a;
    assoc_array_init(&a);
    std::map<u64, aobj *> model;
    for (int step = 0; step < 6000; step++) {
        u64 key;
        // Mixes crowded small keys, keys with a common upper half, keys sharing their low 40 bits
        // so that shortcuts form, and sparse random ones.
        switch (rng() % 4) {
        case 0: key = rng() % 64; break;
        case 1: key = 0x1234567800000000ULL | (rng() % 512); break;
        case 2: key = (rng() % 64) << 40 | 0x55; break;
        default: key = rng(); break;
        }
        // A third of the steps reuse a stored key; otherwise replacements and successful removals
        // would be rare.
        if (!model.empty() && rng() % 3 == 0)
            key = std::next(model.begin(), (long)(rng() % model.size()))->first;
        if (rng() % 5 < 3) {
            aobj *o = new_obj(key);
            insert(&a, o);
            model[key] = o;
        } else {
            // model.erase returns 1 exactly when the key was stored, which must match what remove
            // found.
            ASSERT_EQ(remove(&a, key), model.erase(key) == 1);
        }
        ASSERT_EQ(a.nr_leaves_on_tree, model.size());
        u64 probe = key ^ (rng() & 1);
        void *found = assoc_array_lookup(&a, &ops, &probe);
        ASSERT_EQ(found, model.count(probe) ? model[probe] : nullptr) << step;
        if (step % 500 == 0) {
            for (auto &kv : model)
                ASSERT_EQ(assoc_array_lookup(&a, &ops, &kv.first), kv.second);
            int n = 0;
            assoc_array_walk_leaves(&a, count_leaves, &n);
            ASSERT_EQ((size_t)n, model.size());
            seam_rcu_quiescent();
        }
    }

    // Garbage collection keeping every other key.
    static std::set<u64> *keep_set;
    std::set<u64> keepers;
    for (auto &kv : model)
        if (rng() & 1)
            keepers.insert(kv.first);
    // The callback below captures nothing, so it reaches this test's set through the static
    // pointer.
    keep_set = &keepers;
    ASSERT_EQ(assoc_array_collect_garbage(&a, &ops, [](void *o, void *) {
        auto *x = static_cast<aobj *>(o);
        if (!keep_set->count(x->key))
            return false;
        // Takes the reference for the rebuilt tree. Without it, releasing the old tree would
        // delete an object the new one still points to.
        x->refs++;
        return true; }, nullptr), 0);
    seam_rcu_quiescent();
    EXPECT_EQ(a.nr_leaves_on_tree, keepers.size());
    EXPECT_EQ((size_t)live_objs, keepers.size());
    for (auto &kv : model)
        ASSERT_EQ(assoc_array_lookup(&a, &ops, &kv.first) != nullptr, keepers.count(kv.first) == 1);
    // And removals still work on the rebuilt tree.
    for (u64 k : keepers)
        ASSERT_TRUE(remove(&a, k));
    EXPECT_EQ(a.root, nullptr);
}

TEST_F(AssocArrayTest, gc_keeping_nothing_leaves_empty_root)
{
    assoc_array a;
    assoc_array_init(&a);
    for (u64 i = 0; i < 40; i++)
        insert(&a, new_obj(i * 7));
    ASSERT_EQ(assoc_array_collect_garbage(&a, &ops, [](void *, void *) { return false; }, nullptr), 0);
    // Removing the last key clears the root, but a collection leaves an empty node behind, so the
    // array still has to be disposed of.
    ASSERT_NE(a.root, nullptr);
    EXPECT_EQ(a.nr_leaves_on_tree, 0u);
    int n = 0;
    assoc_array_walk_leaves(&a, count_leaves, &n);
    EXPECT_EQ(n, 0);
    seam_rcu_quiescent();
    EXPECT_EQ(live_objs, 0);
    assoc_array_dispose(&a, &ops);
}

TEST_F(AssocArrayTest, clear_and_out_of_memory)
{
    assoc_array a;
    assoc_array_init(&a);
    EXPECT_EQ(assoc_array_clear_prepare(&a, &ops), nullptr);
    // Sixteen keys with low nibble 0 fill the root, so inserting key 1 has to allocate new nodes.
    for (u64 i = 0; i < 16; i++)
        insert(&a, new_obj(i << 4));
    aobj *o = new_obj(1);
    seam_fail_allocations_after(1); // the script, then not both nodes
    EXPECT_EQ(PTR_ERR(assoc_array_insert_prepare(&a, &ops, &o->key, o)), -ENOMEM);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(a.nr_leaves_on_tree, 16u);
    // The failed prepare did not take the object, so its single reference is dropped by hand.
    ops.free_object(o);
    assoc_array_edit *e = assoc_array_clear_prepare(&a, &ops);
    ASSERT_FALSE(IS_ERR_OR_NULL(e));
    assoc_array_commit_edit(e);
    EXPECT_EQ(a.root, nullptr);
    EXPECT_EQ(a.nr_leaves_on_tree, 0u);
}

namespace {

int collect_keys(const void *o, void *data)
{
    static_cast<std::set<u64> *>(data)->insert(static_cast<const aobj *>(o)->key);
    return 0;
}

} // namespace

// The first-branch walk sees every leaf whose key ends in a zero nibble,
// at every size the root splits through, and far fewer than all of the
// others; behind a shortcut it sees all or nothing.
TEST_F(AssocArrayTest, first_branch_walk_sees_every_zero_nibble_key)
{
    std::mt19937_64 rng(7);
    assoc_array a;
    assoc_array_init(&a);
    std::set<u64> zero, all;
    for (int n = 1; n <= 600; n++) {
        u64 k = rng();
        k = n % 8 == 0 ? k & ~0xfULL : k | 1; // one key in eight clusters in slot 0
        if (!all.insert(k).second)
            continue;
        if (!(k & 0xf))
            zero.insert(k);
        insert(&a, new_obj(k));
        // Checks each size up to 40 and from there on every fiftieth.
        if (n % 50 && n > 40)
            continue;
        std::set<u64> seen;
        EXPECT_EQ(assoc_array_walk_first_branch(&a, collect_keys, &seen), 0);
        // Extra keys in seen are accepted, since leaves with other nibbles may lie directly in the
        // root; a missing zero-nibble key is the failure.
        for (u64 z : zero)
            ASSERT_TRUE(seen.count(z)) << "size " << n << " missed " << std::hex << z;
        // 75 of the 600 keys end in a zero nibble, so without duplicates the limit of 150 leaves
        // room for some strays.
        if (n == 600) {
            EXPECT_LT(seen.size(), all.size() / 4) << "the other branches are not walked";
        }
    }
    assoc_array_dispose(&a, &ops);

    // Keys sharing their low 40 bits sit behind a shortcut.
    for (u64 low : {0xabcdef1230ULL, 0xabcdef1234ULL}) {
        assoc_array b;
        assoc_array_init(&b);
        for (u64 i = 0; i < 20; i++)
            insert(&b, new_obj(low | (i << 40)));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(b.root) & 3, 3u);
        int n = 0;
        assoc_array_walk_first_branch(&b, count_leaves, &n);
        // The low nibble of the shared stretch decides for the whole tree: 0 in 0xabcdef1230
        // yields all 20 leaves, 4 in 0xabcdef1234 yields none.
        EXPECT_EQ(n, low & 0xf ? 0 : 20) << std::hex << low;
        assoc_array_dispose(&b, &ops);
    }
}
