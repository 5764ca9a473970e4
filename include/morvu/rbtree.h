// Intrusive red-black trees. Users embed an rb_node, find the insertion
// point with their own comparison, link the node with rb_link_node and then
// call rb_insert_color. Writers are serialised by the user's lock.
#pragma once
#include <morvu/types.h>
#include <morvu/kernel.h>
#include <morvu/rcupdate.h>

struct rb_node {
    unsigned long __rb_parent_color; // parent address | colour (bit 0: 1 = black)
    rb_node *rb_right;
    rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

using rb_node_t = rb_node;
struct rb_root {
    rb_node_t *rb_node;
};
using rb_root_t = rb_root;

// Root with the smallest node cached; the insert/erase wrappers below keep it.
struct rb_root_cached {
    rb_root_t rb_root;
    rb_node_t *rb_leftmost;
};

#define RB_ROOT (rb_root{ nullptr })
#define RB_ROOT_CACHED (rb_root_cached{ { nullptr }, nullptr })

#define RB_RED 0
#define RB_BLACK 1

inline rb_node *rb_parent(const rb_node *n) { return reinterpret_cast<rb_node *>(n->__rb_parent_color & ~3UL); }
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member) ((ptr) ? rb_entry(ptr, type, member) : nullptr)

inline bool RB_EMPTY_ROOT(const rb_root *root) { return root->rb_node == nullptr; }
// A node in no tree points at itself.
inline bool RB_EMPTY_NODE(const rb_node *n) { return n->__rb_parent_color == reinterpret_cast<unsigned long>(n); }
inline void RB_CLEAR_NODE(rb_node *n) { n->__rb_parent_color = reinterpret_cast<unsigned long>(n); }

void rb_insert_color(rb_node *node, rb_root *root);
void rb_erase(rb_node *node, rb_root *root);
rb_node *rb_next(const rb_node *node);
rb_node *rb_prev(const rb_node *node);
rb_node *rb_first(const rb_root *root);
rb_node *rb_last(const rb_root *root);
rb_node *rb_first_postorder(const rb_root *root);
rb_node *rb_next_postorder(const rb_node *node);
void rb_replace_node(rb_node *victim, rb_node *newnode, rb_root *root);
void rb_replace_node_rcu(rb_node *victim, rb_node *newnode, rb_root *root);

inline void rb_link_node(rb_node *node, rb_node *parent, rb_node **link)
{
    node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}

inline void rb_link_node_rcu(rb_node *node, rb_node *parent, rb_node **link)
{
    node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
    node->rb_left = node->rb_right = nullptr;
    rcu_assign_pointer(*link, node);
}

inline rb_node *rb_first_cached(const rb_root_cached *root) { return root->rb_leftmost; }

inline void rb_insert_color_cached(rb_node *node, rb_root_cached *root, bool leftmost)
{
    if (leftmost)
        root->rb_leftmost = node;
    rb_insert_color(node, &root->rb_root);
}

inline void rb_erase_cached(rb_node *node, rb_root_cached *root)
{
    if (root->rb_leftmost == node)
        root->rb_leftmost = rb_next(node);
    rb_erase(node, &root->rb_root);
}

// Typed helpers: less(a, b) orders two nodes, cmp(key, node) compares a key
// with a node (<0, 0, >0). They only walk and link; rebalancing is the
// specified rb_insert_color.
template <typename Less>
inline void rb_add(rb_node *node, rb_root *tree, Less less)
{
    rb_node **link = &tree->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = less(node, parent) ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(node, parent, link);
    rb_insert_color(node, tree);
}

template <typename Less>
inline rb_node *rb_add_cached(rb_node *node, rb_root_cached *tree, Less less)
{
    rb_node **link = &tree->rb_root.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (less(node, parent)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(node, parent, link);
    rb_insert_color_cached(node, tree, leftmost);
    return leftmost ? node : nullptr;
}

template <typename Key, typename Cmp>
inline rb_node *rb_find(const Key &key, const rb_root *tree, Cmp cmp)
{
    rb_node *n = tree->rb_node;
    while (n) {
        int c = cmp(key, n);
        if (c < 0)
            n = n->rb_left;
        else if (c > 0)
            n = n->rb_right;
        else
            return n;
    }
    return nullptr;
}

// Adds node unless an equal one exists; returns the existing node or null.
template <typename Cmp>
inline rb_node *rb_find_add(rb_node *node, rb_root *tree, Cmp cmp)
{
    rb_node **link = &tree->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        int c = cmp(node, parent);
        if (c < 0)
            link = &parent->rb_left;
        else if (c > 0)
            link = &parent->rb_right;
        else
            return parent;
    }
    rb_link_node(node, parent, link);
    rb_insert_color(node, tree);
    return nullptr;
}
