// Interval trees of regions (a file's i_mmap) and of anon_vma chains, over
// the closed page-offset range each region covers. Each node keeps the
// largest last offset of its subtree; equal starts go right, so regions
// with the same start keep their insertion order.
#include <morvu/rmap.h>
#include <morvu/rbtree_augmented.h>
#include <morvu/kernel.h>

namespace {

inline unsigned long vma_start_pgoff(const vm_area_struct *v) { return v->vm_pgoff; }
// The range is closed, hence the minus one: a region at page offset 4 with 3 pages covers 4 to 6.
// It relies on the region having at least one page, since zero pages at offset 0 would wrap to the
// largest value.
inline unsigned long vma_last_pgoff(const vm_area_struct *v) { return v->vm_pgoff + vma_pages(v) - 1; }

// Node access for the two trees.
struct vma_tree {
    using node_t = vm_area_struct;
    static rb_node *rb(node_t *n) { return &n->shared.rb; }
    static node_t *of(rb_node *r) { return rb_entry(r, vm_area_struct, shared.rb); }
    static unsigned long &sub(node_t *n) { return n->shared.rb_subtree_last; }
    static unsigned long start(const node_t *n) { return vma_start_pgoff(n); }
    static unsigned long last(const node_t *n) { return vma_last_pgoff(n); }
};

// The range is read through the chain's region each time and is not stored in the node. The
// region's offset and size must therefore stay put while the chain is linked, or the order and the
// stored maxima go stale.
struct avc_tree {
    using node_t = anon_vma_chain;
    static rb_node *rb(node_t *n) { return &n->rb; }
    static node_t *of(rb_node *r) { return rb_entry(r, anon_vma_chain, rb); }
    static unsigned long &sub(node_t *n) { return n->rb_subtree_last; }
    static unsigned long start(const node_t *n) { return vma_start_pgoff(n->vma); }
    static unsigned long last(const node_t *n) { return vma_last_pgoff(n->vma); }
};

template <typename T> struct itree {
    using node_t = typename T::node_t;

    // Reads only the values stored in the two children, so those must be right first. A node
    // ending at 6 whose children store 9 and 4 gets 9.
    static unsigned long compute(node_t *n)
    {
        unsigned long m = T::last(n);
        if (rb_node *l = T::rb(n)->rb_left)
            m = max(m, T::sub(T::of(l)));
        if (rb_node *r = T::rb(n)->rb_right)
            m = max(m, T::sub(T::of(r)));
        return m;
    }

    static void propagate(rb_node *rb, rb_node *stop)
    {
        while (rb != stop) {
            node_t *n = T::of(rb);
            unsigned long v = compute(n);
            // A parent sees this subtree only through its stored value, so an unchanged value
            // leaves the ancestors unchanged and the climb can end before stop.
            if (T::sub(n) == v)
                break;
            T::sub(n) = v;
            rb = rb_parent(rb);
        }
    }
    static void copy(rb_node *o, rb_node *n) { T::sub(T::of(n)) = T::sub(T::of(o)); }
    // After a rotation n heads the same set of nodes that o headed before, so it takes o's old
    // value as it is. That copy must come first, because recomputing o from its new children
    // overwrites the value.
    static void rotate(rb_node *o, rb_node *n)
    {
        T::sub(T::of(n)) = T::sub(T::of(o));
        T::sub(T::of(o)) = compute(T::of(o));
    }
    static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};

    static void insert(node_t *node, rb_root_cached *root)
    {
        rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
        unsigned long start = T::start(node), last = T::last(node);
        bool leftmost = true;
        while (*link) {
            parent = *link;
            node_t *p = T::of(parent);
            // The new node will end up below each node passed on the way down, so their maxima are
            // raised here and no second walk up is needed.
            if (T::sub(p) < last)
                T::sub(p) = last;
            if (start < T::start(p)) {
                link = &parent->rb_left;
            } else {
                link = &parent->rb_right;
                // One step to the right means that some node sorts before the new one, so it can't
                // become the cached leftmost.
                leftmost = false;
            }
        }
        // Must be set before the rebalancing, because rotations read the stored value of the new
        // node.
        T::sub(node) = last;
        rb_link_node(T::rb(node), parent, link);
        rb_insert_augmented_cached(T::rb(node), root, leftmost, &callbacks);
    }

    static void remove(node_t *node, rb_root_cached *root) { rb_erase_augmented_cached(T::rb(node), root, &callbacks); }

    // The first node of the subtree at n overlapping [first, last]; the
    // caller checked that the subtree's largest last reaches first.
    static node_t *subtree_search(node_t *n, unsigned long first, unsigned long last)
    {
        for (;;) {
            // Going left needs no way back. Some node there ends at or after first; if even that
            // one starts beyond last, so does everything sorted after it, and null is right. For
            // the query 5 to 6, a left child covering 2 to 8 is returned before its parent
            // covering 4 to 9.
            if (rb_node *l = T::rb(n)->rb_left) {
                node_t *left = T::of(l);
                if (T::sub(left) >= first) {
                    n = left;
                    continue;
                }
            }
            if (T::start(n) <= last) {
                if (T::last(n) >= first)
                    return n;
                // This node ends before first, so only the right subtree can still hold a match.
                if (rb_node *r = T::rb(n)->rb_right) {
                    n = T::of(r);
                    if (T::sub(n) >= first)
                        continue;
                }
            }
            return nullptr;
        }
    }

    static node_t *iter_first(rb_root_cached *root, unsigned long first, unsigned long last)
    {
        if (!root->rb_root.rb_node)
            return nullptr;
        node_t *n = T::of(root->rb_root.rb_node);
        if (T::sub(n) < first)
            return nullptr;
        // The cached leftmost has the smallest start in the tree; if that lies beyond last,
        // nothing can overlap.
        if (T::start(T::of(root->rb_leftmost)) > last)
            return nullptr;
        return subtree_search(n, first, last);
    }

    // Expects a node that is still linked and the same range as the call before, and yields
    // matches in order of start.
    static node_t *iter_next(node_t *node, unsigned long first, unsigned long last)
    {
        rb_node *rb = T::rb(node)->rb_right, *prev;
        for (;;) {
            if (rb) {
                node_t *right = T::of(rb);
                // The result is final even when it is null: a region in this subtree then starts
                // beyond last, and so does everything later in the order.
                if (T::sub(right) >= first)
                    return subtree_search(right, first, last);
            }
            // Climb to the first ancestor reached from its left side.
            do {
                rb = rb_parent(T::rb(node));
                if (!rb)
                    return nullptr;
                prev = T::rb(node);
                node = T::of(rb);
                rb = T::rb(node)->rb_right;
            } while (prev == rb);
            if (T::start(node) > last)
                return nullptr;
            if (T::last(node) >= first)
                return node;
        }
    }
};

} // namespace

void vma_interval_tree_insert(vm_area_struct *node, rb_root_cached *root) { itree<vma_tree>::insert(node, root); }
void vma_interval_tree_remove(vm_area_struct *node, rb_root_cached *root) { itree<vma_tree>::remove(node, root); }

vm_area_struct *vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first, unsigned long last)
{
    return itree<vma_tree>::iter_first(root, first, last);
}

vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long first, unsigned long last)
{
    return itree<vma_tree>::iter_next(node, first, last);
}

// Links node as the direct successor of prev without comparing starts, so the caller must make
// sure its start fits there; a start equal to prev's does.
void vma_file_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rb_root_cached *root)
{
    unsigned long last = vma_last_pgoff(node);
    rb_node **link;
    vm_area_struct *parent;
    // The free slot is prev's right link or, if that is taken, the left link of the leftmost node
    // in the right subtree.
    if (!prev->shared.rb.rb_right) {
        parent = prev;
        link = &prev->shared.rb.rb_right;
    } else {
        parent = rb_entry(prev->shared.rb.rb_right, vm_area_struct, shared.rb);
        if (parent->shared.rb_subtree_last < last)
            parent->shared.rb_subtree_last = last;
        while (parent->shared.rb.rb_left) {
            parent = rb_entry(parent->shared.rb.rb_left, vm_area_struct, shared.rb);
            if (parent->shared.rb_subtree_last < last)
                parent->shared.rb_subtree_last = last;
        }
        link = &parent->shared.rb.rb_left;
    }
    // The ancestors above prev cover node's range through prev's own value
    // only when they already reach last: raise them too.
    for (rb_node *a = &prev->shared.rb; a; a = rb_parent(a)) {
        vm_area_struct *v = rb_entry(a, vm_area_struct, shared.rb);
        if (v->shared.rb_subtree_last < last)
            v->shared.rb_subtree_last = last;
    }
    node->shared.rb_subtree_last = last;
    rb_link_node(&node->shared.rb, &parent->shared.rb, link);
    // The cached leftmost needs no update, since prev sorts before node.
    rb_insert_augmented(&node->shared.rb, &root->rb_root, &itree<vma_tree>::callbacks);
}

void anon_vma_interval_tree_insert(anon_vma_chain *node, rb_root_cached *root)
{
    itree<avc_tree>::insert(node, root);
}

void anon_vma_interval_tree_remove(anon_vma_chain *node, rb_root_cached *root)
{
    itree<avc_tree>::remove(node, root);
}

anon_vma_chain *anon_vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first, unsigned long last)
{
    return itree<avc_tree>::iter_first(root, first, last);
}

anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first, unsigned long last)
{
    return itree<avc_tree>::iter_next(node, first, last);
}
