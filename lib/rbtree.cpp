// Red-black tree rebalancing and stepping. Every link is written with one
// store so that lockless readers see either the old or the new pointer.
#include <morvu/rbtree_augmented.h>
#include <morvu/compiler.h>

// Sets the colour bit in the word that also holds the parent pointer, so the parent link is kept
// and a black node stays black.
static inline void rb_set_black(rb_node *n) { n->__rb_parent_color |= RB_BLACK; }
// For red nodes only: red leaves the colour bit clear, so the whole word is the parent pointer and
// needs no masking.
static inline rb_node *rb_red_parent(rb_node *red) { return reinterpret_cast<rb_node *>(red->__rb_parent_color); }

// new takes old's place and colour; old becomes new's child with colour.
static inline void rotate_set_parents(rb_node *old_node, rb_node *new_node, rb_root *root, int color)
{
    // Read first, because the writes below replace old_node's parent word.
    rb_node *parent = rb_parent(old_node);
    new_node->__rb_parent_color = old_node->__rb_parent_color;
    rb_set_parent_color(old_node, new_node, color);
    __rb_change_child(old_node, new_node, parent, root);
}

// Plain trees pass this, so that one rebalancing routine serves them and augmented trees alike.
static void dummy_rotate(rb_node *, rb_node *) {}

// node must already be linked in and red. The one rule that may be broken is a red node under a
// red parent; each pass moves that clash two levels up by recolouring, or ends it with one or two
// rotations.
static inline void insert_fixup(rb_node *node, rb_root *root, void (*augment_rotate)(rb_node *, rb_node *))
{
    rb_node *parent = rb_red_parent(node), *gparent, *tmp;

    for (;;) {
        // node is the root. Painting it black adds one black node to every path alike, so the
        // paths stay balanced.
        if (!parent) {
            rb_set_parent_color(node, nullptr, RB_BLACK);
            break;
        }
        if (rb_is_black(parent))
            break;
        // A red parent can't be the root, which is kept black, so gparent exists.
        gparent = rb_red_parent(parent);
        tmp = gparent->rb_right;
        if (parent != tmp) { // parent is the left child
            // Red uncle: parent and uncle turn black and gparent red, which leaves the black count
            // of each path unchanged. gparent may now clash with its own parent, so the loop goes
            // on from there.
            if (tmp && rb_is_red(tmp)) {
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }
            // The rotation at gparent repairs only an outer node, so an inner one is first rotated
            // outwards. Inserting 3, 1, 2 comes here: 2 rises above 1, then above 3, and ends
            // black over red 1 and 3.
            tmp = parent->rb_right;
            if (node == tmp) {
                // left rotation at parent
                tmp = node->rb_left;
                WRITE_ONCE(parent->rb_right, tmp);
                WRITE_ONCE(node->rb_left, parent);
                if (tmp)
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                rb_set_parent_color(parent, node, RB_RED);
                augment_rotate(parent, node);
                parent = node;
                tmp = node->rb_right;
            }
            // right rotation at gparent
            WRITE_ONCE(gparent->rb_left, tmp);
            WRITE_ONCE(parent->rb_right, gparent);
            if (tmp)
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            // parent inherits gparent's black, so nothing above can clash and the loop ends.
            rotate_set_parents(gparent, parent, root, RB_RED);
            augment_rotate(gparent, parent);
            break;
        } else {
            // Mirror image of the branch above, with left and right exchanged.
            tmp = gparent->rb_left;
            if (tmp && rb_is_red(tmp)) {
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_left;
            if (node == tmp) {
                tmp = node->rb_right;
                WRITE_ONCE(parent->rb_left, tmp);
                WRITE_ONCE(node->rb_right, parent);
                if (tmp)
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                rb_set_parent_color(parent, node, RB_RED);
                augment_rotate(parent, node);
                parent = node;
                tmp = node->rb_left;
            }
            // Inserting 1, 2, 3 gets here with 3: 2 takes the place and the black colour of 1,
            // which becomes its red left child.
            WRITE_ONCE(gparent->rb_right, tmp);
            WRITE_ONCE(parent->rb_left, gparent);
            if (tmp)
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            augment_rotate(gparent, parent);
            break;
        }
    }
}

// On entry the paths through one side of parent are one black node short. Each pass ends the
// shortage or hands it one level up. parent must not be null, as it is read at once.
static inline void erase_fixup(rb_node *parent, rb_root *root, void (*augment_rotate)(rb_node *, rb_node *))
{
    rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

    for (;;) {
        sibling = parent->rb_right;
        // On the first pass node is null and stands for the emptied side. The other side holds at
        // least one black node more and can't be empty, so this test tells the sides apart even
        // then.
        if (node != sibling) { // node is the left child
            // A red sibling has two black children here, so tmp1 needs no null check. The rotation
            // doesn't cure the shortage, but it gives parent a black sibling and makes parent red,
            // so the recolouring below ends the loop instead of climbing.
            if (rb_is_red(sibling)) {
                tmp1 = sibling->rb_left;
                WRITE_ONCE(parent->rb_right, tmp1);
                WRITE_ONCE(sibling->rb_left, parent);
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                augment_rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_right;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->rb_left;
                if (!tmp2 || rb_is_black(tmp2)) {
                    // Both sides are now equally short. A red parent makes up for it by turning
                    // black; otherwise the shortage moves up and vanishes at the root. Erasing
                    // black 1 from black 2 over black 1 and 3 leaves black 2 over red 3.
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        rb_set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                // near child red: rotate right at sibling
                tmp1 = tmp2->rb_right;
                WRITE_ONCE(sibling->rb_left, tmp1);
                WRITE_ONCE(tmp2->rb_right, sibling);
                // tmp2 gets neither its parent nor its colour here: the rotation at parent that
                // follows sets both and blackens the old sibling.
                WRITE_ONCE(parent->rb_right, tmp2);
                if (tmp1)
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                augment_rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            // far child red: rotate left at parent
            tmp2 = sibling->rb_left;
            WRITE_ONCE(parent->rb_right, tmp2);
            WRITE_ONCE(sibling->rb_left, parent);
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            // This child may have either colour and keeps it.
            if (tmp2)
                rb_set_parent(tmp2, parent);
            // sibling takes parent's colour and parent turns black, which gives the short side its
            // missing black node and leaves the count above unchanged.
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            augment_rotate(parent, sibling);
            break;
        } else {
            // Mirror image of the branch above: the short side is on the right.
            sibling = parent->rb_left;
            if (rb_is_red(sibling)) {
                tmp1 = sibling->rb_right;
                WRITE_ONCE(parent->rb_left, tmp1);
                WRITE_ONCE(sibling->rb_right, parent);
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                augment_rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_left;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->rb_right;
                if (!tmp2 || rb_is_black(tmp2)) {
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        rb_set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                tmp1 = tmp2->rb_left;
                WRITE_ONCE(sibling->rb_right, tmp1);
                WRITE_ONCE(tmp2->rb_left, sibling);
                WRITE_ONCE(parent->rb_left, tmp2);
                if (tmp1)
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                augment_rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            tmp2 = sibling->rb_right;
            WRITE_ONCE(parent->rb_left, tmp2);
            WRITE_ONCE(sibling->rb_right, parent);
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            augment_rotate(parent, sibling);
            break;
        }
    }
}

__unguarded void rb_insert_color(rb_node *node, rb_root *root) { insert_fixup(node, root, dummy_rotate); }

// The callback also runs between the two rotations of an inner case, when gparent still points at
// the node that went down, so it can't rely on the links above its two arguments.
void __rb_insert_augmented(rb_node *node, rb_root *root, void (*augment_rotate)(rb_node *, rb_node *))
{
    insert_fixup(node, root, augment_rotate);
}

void __rb_erase_color(rb_node *parent, rb_root *root, void (*augment_rotate)(rb_node *, rb_node *))
{
    erase_fixup(parent, root, augment_rotate);
}

static void dummy_propagate(rb_node *, rb_node *) {}
static void dummy_copy(rb_node *, rb_node *) {}
static constexpr rb_augment_callbacks dummy_callbacks = {
    .propagate = dummy_propagate,
    .copy = dummy_copy,
    .rotate = dummy_rotate,
};

__unguarded void rb_erase(rb_node *node, rb_root *root)
{
    // Null means that unlinking left every path balanced; otherwise this is the parent of the
    // short side.
    rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
    if (rebalance)
        erase_fixup(rebalance, root, dummy_rotate);
}

rb_node *rb_first(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

rb_node *rb_last(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

__unguarded rb_node *rb_next(const rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left)
            node = node->rb_left;
        return const_cast<rb_node *>(node);
    }
    rb_node *parent;
    // With no right subtree, climb while coming from the right, as those parents sort before node.
    // In 2 over 1 and 3, 1 gives 2 and 3 gives null.
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

rb_node *rb_prev(const rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right)
            node = node->rb_right;
        return const_cast<rb_node *>(node);
    }
    rb_node *parent;
    // Climbs while coming from the left; null means that node was the first.
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}

// The first node in postorder is a leaf. It need not be the leftmost node, since a right link is
// followed where there is no left one.
static rb_node *rb_left_deepest(const rb_node *node)
{
    for (;;) {
        if (node->rb_left)
            node = node->rb_left;
        else if (node->rb_right)
            node = node->rb_right;
        else
            return const_cast<rb_node *>(node);
    }
}

rb_node *rb_first_postorder(const rb_root *root)
{
    if (!root->rb_node)
        return nullptr;
    return rb_left_deepest(root->rb_node);
}

// Children come before their parent: 2 over 1 and 3 gives 1, 3, 2. A node is not read again once
// its successor is known, so a caller may free it after fetching the next.
rb_node *rb_next_postorder(const rb_node *node)
{
    if (!node)
        return nullptr;
    rb_node *parent = rb_parent(node);
    if (parent && node == parent->rb_left && parent->rb_right)
        return rb_left_deepest(parent->rb_right);
    return parent;
}

// Nothing is compared or rebalanced, so newnode must sort exactly where victim did. Its old
// contents are overwritten.
void rb_replace_node(rb_node *victim, rb_node *newnode, rb_root *root)
{
    rb_node *parent = rb_parent(victim);
    *newnode = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, newnode);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, newnode);
    __rb_change_child(victim, newnode, parent, root);
}

// victim keeps its links, so a reader standing on it can still go on; its memory must outlast such
// readers.
void rb_replace_node_rcu(rb_node *victim, rb_node *newnode, rb_root *root)
{
    rb_node *parent = rb_parent(victim);
    *newnode = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, newnode);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, newnode);
    // The new node is complete before readers can reach it.
    if (parent) {
        if (parent->rb_left == victim)
            rcu_assign_pointer(parent->rb_left, newnode);
        else
            rcu_assign_pointer(parent->rb_right, newnode);
    } else {
        rcu_assign_pointer(root->rb_node, newnode);
    }
}
