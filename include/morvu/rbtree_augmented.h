// Augmented red-black trees: each node keeps a value computed from its
// subtree. The user supplies propagate/copy/rotate callbacks; insertion and
// erasure call them so the values stay right.
#pragma once
#include <morvu/rbtree.h>

// Insertion and erasure for red-black trees whose nodes carry a value computed from their subtree.
// Insertion passes on only the rotate callback, so the caller first links the node and brings its
// ancestors' values up to date. Erasure has two steps: __rb_erase_augmented unlinks the node and
// refreshes values through copy and propagate, then __rb_erase_color repairs the colours if a
// black is missing. The cached forms also keep the leftmost pointer in step with the tree.
struct rb_augment_callbacks {
    void (*propagate)(rb_node *node, rb_node *stop);
    void (*copy)(rb_node *old_node, rb_node *new_node);
    void (*rotate)(rb_node *old_node, rb_node *new_node);
};

void __rb_insert_augmented(rb_node *node, rb_root *root, void (*augment_rotate)(rb_node *old_node, rb_node *new_node));
void __rb_erase_color(rb_node *parent, rb_root *root, void (*augment_rotate)(rb_node *old_node, rb_node *new_node));

inline void rb_insert_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}

inline void rb_insert_augmented_cached(rb_node *node, rb_root_cached *root, bool newleft,
                                       const rb_augment_callbacks *augment)
{
    // True only if the descent to the insertion point never went right; otherwise the cached
    // pointer would name a node that is not the smallest.
    if (newleft)
        root->rb_leftmost = node;
    rb_insert_augmented(node, &root->rb_root, augment);
}

inline bool __rb_is_black(unsigned long pc) { return pc & RB_BLACK; }
inline bool rb_is_black(const rb_node *n) { return __rb_is_black(n->__rb_parent_color); }
inline bool rb_is_red(const rb_node *n) { return !rb_is_black(n); }
// Nodes are aligned to a long, so the low two bits of an address are free: 0x1001 is a black node
// whose parent is at 0x1000.
inline rb_node *__rb_parent(unsigned long pc) { return reinterpret_cast<rb_node *>(pc & ~3UL); }
inline void rb_set_parent(rb_node *n, rb_node *p)
{
    n->__rb_parent_color = (n->__rb_parent_color & 1) | reinterpret_cast<unsigned long>(p);
}
inline void rb_set_parent_color(rb_node *n, rb_node *p, int color)
{
    n->__rb_parent_color = reinterpret_cast<unsigned long>(p) | (unsigned long)color;
}

inline void __rb_change_child(rb_node *old_node, rb_node *new_node, rb_node *parent, rb_root *root)
{
    // No parent means the old node was the root, so the root pointer changes instead.
    if (parent) {
        if (parent->rb_left == old_node)
            WRITE_ONCE(parent->rb_left, new_node);
        else
            WRITE_ONCE(parent->rb_right, new_node);
    } else {
        WRITE_ONCE(root->rb_node, new_node);
    }
}

// Unlinks node; returns the parent from which a missing black must be
// repaired, or null when the tree is already balanced.
inline rb_node *__rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    rb_node *child = node->rb_right;
    rb_node *tmp = node->rb_left;
    rb_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, child, parent, root);
        // A lone child is always red with no children, or the black heights would differ. Taking
        // over node's colour therefore settles the balance.
        if (child) {
            child->__rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            // Removing a black leaf leaves its side one black short, unless it was the root: then
            // parent is null and the tree is empty.
            rebalance = __rb_is_black(pc) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        pc = node->__rb_parent_color;
        tmp->__rb_parent_color = pc;
        parent = __rb_parent(pc);
        __rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        // The next node in order takes node's place. Erasing 5 whose right child 8 has left child
        // 6 makes 6 the successor and 8 the parent.
        rb_node *successor = child, *child2;
        tmp = child->rb_left;
        if (!tmp) {
            // The successor is node's right child and keeps its right subtree.
            parent = successor;
            child2 = successor->rb_right;
            augment->copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            WRITE_ONCE(parent->rb_left, child2);
            WRITE_ONCE(successor->rb_right, child);
            rb_set_parent(child, successor);
            augment->copy(node, successor);
            // Recomputes the nodes that lost the successor from below them, stopping short of the
            // successor itself.
            augment->propagate(parent, successor);
        }
        tmp = node->rb_left;
        WRITE_ONCE(successor->rb_left, tmp);
        rb_set_parent(tmp, successor);

        pc = node->__rb_parent_color;
        tmp = __rb_parent(pc);
        __rb_change_child(node, successor, tmp, root);

        if (child2) {
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            // Reads the successor's own colour, so it must come before the successor takes over
            // node's colour.
            rebalance = rb_is_black(successor) ? parent : nullptr;
        }
        successor->__rb_parent_color = pc;
        tmp = successor;
    }
    // Refreshes up to the root; tmp is null when the root went with at most one child, so the
    // callback must accept null.
    augment->propagate(tmp, nullptr);
    return rebalance;
}

inline void rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    rb_node *rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}

inline void rb_erase_augmented_cached(rb_node *node, rb_root_cached *root, const rb_augment_callbacks *augment)
{
    // rb_next walks the links, so it has to run before the node is unlinked.
    if (root->rb_leftmost == node)
        root->rb_leftmost = rb_next(node);
    rb_erase_augmented(node, &root->rb_root, augment);
}
