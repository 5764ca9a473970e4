/*
 * Checks the red-black tree by running the same operations on a tree and on a standard container,
 * then comparing the two. The plain tests link items through rb_add or rb_find_add, and most pass
 * the result to check_tree, which verifies colours, parent links, black heights and the order in
 * both directions. The augmented test has its own insertion and callbacks, and check_aug
 * recomputes each subtree maximum from the sizes alone. Items are embedded nodes owned by the
 * tests, so their arrays are sized before linking and never grow while a tree points into them.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>
#include "seam/host_names.h"
#include <morvu/rbtree_augmented.h>

namespace {

struct item {
    rb_node node;
    int key;
    // vmalloc-style augmentation: the largest size anywhere below.
    unsigned long size;
    // Kept up only by aug_insert and the aug_cb callbacks; the tests that use rb_add leave it
    // unset.
    unsigned long subtree_max;
};

item *to_item(const rb_node *n) { return rb_entry(const_cast<rb_node *>(n), item, node); }

bool item_less(const rb_node *a, const rb_node *b) { return to_item(a)->key < to_item(b)->key; }

// Checks colour rules and parent links; returns the black height.
int check_subtree(const rb_node *n, const rb_node *parent, int *count)
{
    // An empty subtree counts as one black level, so a lone black node returns 2 and a lone red
    // one returns 1.
    if (!n)
        return 1;
    (*count)++;
    EXPECT_EQ(rb_parent(n), parent);
    if (rb_is_red(n)) {
        EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left));
        EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right));
    }
    if (n->rb_left) {
        EXPECT_LT(to_item(n->rb_left)->key, to_item(n)->key);
    }
    if (n->rb_right) {
        EXPECT_GE(to_item(n->rb_right)->key, to_item(n)->key);
    }
    int l = check_subtree(n->rb_left, n, count);
    int r = check_subtree(n->rb_right, n, count);
    // Unequal heights mean some path to a leaf has more black nodes than another, even if the
    // colours look right locally.
    EXPECT_EQ(l, r);
    return l + (rb_is_black(n) ? 1 : 0);
}

void check_tree(const rb_root *root, const std::set<int> &model)
{
    if (root->rb_node) {
        EXPECT_TRUE(rb_is_black(root->rb_node));
    }
    int count = 0;
    check_subtree(root->rb_node, nullptr, &count);
    // Comparing sizes first keeps the iterators below from running past the model when the walk
    // yields each counted node once. A failed ASSERT returns from this helper only; the calling
    // test carries on.
    ASSERT_EQ((size_t)count, model.size());
    auto it = model.begin();
    for (rb_node *n = rb_first(root); n; n = rb_next(n), ++it)
        ASSERT_EQ(to_item(n)->key, *it);
    auto rit = model.rbegin();
    for (rb_node *n = rb_last(root); n; n = rb_prev(n), ++rit)
        ASSERT_EQ(to_item(n)->key, *rit);
}

// Trusts the children's stored maxima, so those must be right before it is called for their
// parent.
unsigned long compute_max(const rb_node *n)
{
    unsigned long m = to_item(n)->size;
    if (n->rb_left)
        m = std::max(m, to_item(n->rb_left)->subtree_max);
    if (n->rb_right)
        m = std::max(m, to_item(n->rb_right)->subtree_max);
    return m;
}

void aug_propagate(rb_node *n, rb_node *stop)
{
    while (n != stop) {
        unsigned long m = compute_max(n);
        // Ancestors see this subtree only through its maximum, so once that is unchanged nothing
        // above can change either. With a null stop the loop otherwise ends above the root.
        if (to_item(n)->subtree_max == m)
            break;
        to_item(n)->subtree_max = m;
        n = rb_parent(n);
    }
}
void aug_copy(rb_node *o, rb_node *n) { to_item(n)->subtree_max = to_item(o)->subtree_max; }
void aug_rotate(rb_node *o, rb_node *n)
{
    // n now heads the subtree o headed, which holds the same nodes, so it inherits the old
    // maximum. This must come before o is recomputed from its present children, which overwrites
    // that value.
    to_item(n)->subtree_max = to_item(o)->subtree_max;
    to_item(o)->subtree_max = compute_max(o);
}
constexpr rb_augment_callbacks aug_cb = { .propagate = aug_propagate, .copy = aug_copy, .rotate = aug_rotate };

unsigned long check_aug(const rb_node *n)
{
    if (!n)
        return 0;
    // Works from size at every level rather than from stored maxima, so a wrong value low down
    // cannot hide one above it. The 0 for an empty subtree never raises an unsigned maximum.
    unsigned long m = std::max({ to_item(n)->size, check_aug(n->rb_left), check_aug(n->rb_right) });
    EXPECT_EQ(to_item(n)->subtree_max, m) << "key " << to_item(n)->key;
    return m;
}

void aug_insert(rb_root *root, item *it)
{
    // link points at the child pointer to be filled, so an empty tree needs no special case: it is
    // then the root pointer itself.
    rb_node **link = &root->rb_node, *parent = nullptr;
    it->subtree_max = it->size;
    while (*link) {
        parent = *link;
        // The new item will end up below every node passed on the way down, so each is raised
        // here. Rotations during the rebalancing then start from correct maxima.
        if (to_item(parent)->subtree_max < it->size)
            to_item(parent)->subtree_max = it->size;
        link = it->key < to_item(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->node, parent, link);
    rb_insert_augmented(&it->node, root, &aug_cb);
}

} // namespace

TEST(rbtree, empty_tree_has_no_first_last_or_postorder)
{
    rb_root root = RB_ROOT;
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_last(&root), nullptr);
    EXPECT_EQ(rb_first_postorder(&root), nullptr);
    EXPECT_EQ(rb_next_postorder(nullptr), nullptr);
}

TEST(rbtree, ascending_insert_stays_balanced)
{
    rb_root root = RB_ROOT;
    std::vector<item> items(7);
    std::set<int> model;
    for (int i = 0; i < 7; i++) {
        items[i].key = i + 1;
        rb_add(&items[i].node, &root, item_less);
        model.insert(i + 1);
        check_tree(&root, model);
    }
    // Height at most 2*log2(8) = 6.
    std::function<int(rb_node *)> height = [&](rb_node *n) {
        return n ? 1 + std::max(height(n->rb_left), height(n->rb_right)) : 0;
    };
    // Without rebalancing, ascending keys would form a chain of height 7, which this bound
    // rejects.
    EXPECT_LE(height(root.rb_node), 6);
    EXPECT_EQ(rb_next(&items[6].node), nullptr);
    EXPECT_EQ(rb_prev(&items[0].node), nullptr);
}

TEST(rbtree, model_random_insert_erase)
{
    std::mt19937 rng(1234);
    rb_root root = RB_ROOT;
    std::vector<item> pool(512);
    std::map<int, item *> live;
    std::vector<item *> free_items;
    for (auto &i : pool)
        free_items.push_back(&i);
    std::set<int> model;
    for (int step = 0; step < 4000; step++) {
        int key = (int)(rng() % 1000);
        // With an unused key and a free item, two draws in three insert; otherwise a live item is
        // erased, if there is one.
        if (!live.count(key) && !free_items.empty() && (rng() % 3)) {
            item *it = free_items.back();
            free_items.pop_back();
            it->key = key;
            // Null means the node was linked; a match would return the node already there. Keys
            // stay within 0 to 999, so the subtraction cannot overflow.
            ASSERT_EQ(rb_find_add(&it->node, &root, [](const rb_node *a, const rb_node *b) {
                          return to_item(a)->key - to_item(b)->key; }), nullptr);
            live[key] = it;
            model.insert(key);
        } else if (!live.empty()) {
            // Takes the first live key at or above the drawn one, wrapping to the smallest. With
            // 10 and 20 live, 15 erases 20 and 25 erases 10.
            auto pos = live.lower_bound(key);
            if (pos == live.end())
                pos = live.begin();
            rb_erase(&pos->second->node, &root);
            // Erasing does not mark the node as unlinked; clearing it does, and rb_next then
            // returns null for it.
            RB_CLEAR_NODE(&pos->second->node);
            EXPECT_EQ(rb_next(&pos->second->node), nullptr);
            model.erase(pos->first);
            free_items.push_back(pos->second);
            live.erase(pos);
        }
        check_tree(&root, model);
        // Stops at the first broken step, since an ASSERT inside check_tree does not end this
        // test.
        if (::testing::Test::HasFailure())
            return;
    }
    auto found = rb_find(500, &root, [](int k, const rb_node *n) { return k - to_item(n)->key; });
    EXPECT_EQ(found != nullptr, model.count(500) == 1);
}

TEST(rbtree, erase_node_whose_successor_is_its_right_child)
{
    rb_root root = RB_ROOT;
    item it[4];
    int keys[] = { 20, 10, 30, 40 };
    std::set<int> model;
    for (int i = 0; i < 4; i++) {
        it[i].key = keys[i];
        rb_add(&it[i].node, &root, item_less);
        model.insert(keys[i]);
    }
    // 30 has right child 40; 20's successor is 30, which is its right child.
    ASSERT_EQ(it[0].node.rb_right, &it[2].node);
    rb_erase(&it[0].node, &root);
    model.erase(20);
    check_tree(&root, model);
    // 30 moves up into 20's place and must keep its own right child.
    EXPECT_EQ(it[2].node.rb_right, &it[3].node);
}

TEST(rbtree, postorder_visits_children_before_parent)
{
    rb_root root = RB_ROOT;
    item it[3];
    for (int i = 0; i < 3; i++) {
        it[i].key = i;
        rb_add(&it[i].node, &root, item_less);
    }
    std::vector<int> order;
    for (rb_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n))
        order.push_back(to_item(n)->key);
    // Inserting 0, 1, 2 rotates 1 to the root, so it comes last, after both children.
    EXPECT_EQ(order, (std::vector<int>{ 0, 2, 1 }));
}

TEST(rbtree, replace_node_keeps_shape)
{
    rb_root root = RB_ROOT;
    item it[5], repl;
    std::set<int> model;
    for (int i = 0; i < 5; i++) {
        it[i].key = i * 10;
        rb_add(&it[i].node, &root, item_less);
        model.insert(i * 10);
    }
    for (int pass = 0; pass < 2; pass++) {
        // The first pass replaces 30, an inner node with two children; the second replaces 10, the
        // root, so the root pointer must change too.
        item &victim = it[pass ? 1 : 3];
        // The replacement calls receive only the nodes, so the key has to be copied by hand.
        repl.key = victim.key;
        if (pass)
            rb_replace_node_rcu(&victim.node, &repl.node, &root);
        else
            rb_replace_node(&victim.node, &repl.node, &root);
        check_tree(&root, model);
        victim = repl;
        // Put the original back so the next pass starts from the same tree.
        rb_replace_node(&repl.node, &victim.node, &root);
        check_tree(&root, model);
    }
}

TEST(rbtree, leftmost_cache_follows_insert_and_erase)
{
    rb_root_cached root = RB_ROOT_CACHED;
    std::mt19937 rng(7);
    std::vector<item> pool(200);
    // 200 items share 100 possible keys, so duplicates are certain; the pointer in the pair keeps
    // them apart.
    std::set<std::pair<int, item *>> model;
    for (auto &i : pool) {
        i.key = (int)(rng() % 100);
        rb_add_cached(&i.node, &root, item_less);
        model.insert({ i.key, &i });
        // Compares keys, not nodes: among equal keys the set orders by address, which need not
        // match the tree's order.
        ASSERT_EQ(to_item(rb_first_cached(&root))->key, model.begin()->first);
    }
    for (int step = 0; step < 200; step++) {
        item *victim = &pool[rng() % pool.size()];
        // A victim may be drawn again after its removal; the RB_CLEAR_NODE below is what lets this
        // test recognise it.
        if (RB_EMPTY_NODE(&victim->node))
            continue;
        rb_erase_cached(&victim->node, &root);
        RB_CLEAR_NODE(&victim->node);
        model.erase({ victim->key, victim });
        if (model.empty())
            EXPECT_EQ(rb_first_cached(&root), nullptr);
        else
            ASSERT_EQ(to_item(rb_first_cached(&root))->key, model.begin()->first);
    }
}

TEST(rbtree, augmented_subtree_max_survives_rotations)
{
    std::mt19937 rng(99);
    rb_root root = RB_ROOT;
    std::vector<item> pool(300);
    std::vector<item *> live;
    for (size_t i = 0; i < pool.size(); i++) {
        pool[i].key = (int)(rng() % 10000);
        pool[i].size = rng() % 5000;
        aug_insert(&root, &pool[i]);
        live.push_back(&pool[i]);
        check_aug(root.rb_node);
    }
    // Erasing in random order removes leaves, inner nodes and roots alike, rather than following
    // the insertion order.
    std::shuffle(live.begin(), live.end(), rng);
    for (size_t i = 0; i < live.size(); i++) {
        // The erase needs the same callbacks as the insertion, or the maxima above the removed
        // node would go stale.
        rb_erase_augmented(&live[i]->node, &root, &aug_cb);
        check_aug(root.rb_node);
        if (::testing::Test::HasFailure())
            return;
    }
    EXPECT_EQ(root.rb_node, nullptr);
}
