// The kernfs node tree: sibling order, lookups, ids, references and the
// active protection that lets an owner remove a node under running calls.
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernfs.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/xattr.h>

// Keeps named nodes in per-directory red-black trees and controls when they can be found, used and
// freed. A node is created with one counted reference and a negative active count, linked under
// its parent by kernfs_node_add, then activated so that kernfs_active_get succeeds. Removal
// reverses this: it biases the active counts of the whole subtree, waits for running users,
// unlinks bottom-up and drops the creation reference. The tree mutex guards links and activation.
// It is taken before kernfs_name_lock, under which rename changes parent and name. The last
// kernfs_put frees the node and then releases its parent.
DEFINE_MUTEX(kernfs_tree_mutex);
// Writers of parent and name, and readers without the tree mutex.
static DEFINE_SPINLOCK(kernfs_name_lock);
// Guards each hierarchy's id map and last_low_id. kernfs_put takes an id out of the map under this
// lock before freeing the node, so a lookup holding it cannot meet freed memory.
static DEFINE_SPINLOCK(kernfs_id_lock);
// Shared by the path printer and the path walk, under kernfs_name_lock.
static char kernfs_path_buf[4096];

// One hop is enough: a parent is a directory, and directories get dir.hierarchy at creation. Only
// directories have that field set, so a node without a parent must be a directory itself.
kernfs_hierarchy *kernfs_hierarchy_of(const kernfs_node *kn)
{
    if (kn->parent)
        kn = kn->parent;
    return kn->dir.hierarchy;
}

static bool kernfs_node_active(const kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }

// Mixes the name tag and the name into the first sort key of a sibling. Results lie between 2 and
// 0x7ffffffe: 0 becomes 2, 1 becomes 3 and 0x7fffffff becomes 0x7ffffffe. Different names may
// share a hash, so kernfs_key_cmp has to settle ties.
unsigned int kernfs_sibling_hash(const char *name, const void *ns)
{
    u32 hash = static_cast<u32>(reinterpret_cast<uintptr_t>(ns));
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        hash = (hash + (static_cast<u32>(*p) << 4) + (*p >> 4)) * 11;
    hash = (hash * 0x61C88647u) & 0x7fffffffu;
    // 0, 1 and the largest value are directory-listing positions.
    if (hash < 2)
        hash += 2;
    if (hash >= 0x7fffffffu)
        hash = 0x7ffffffe;
    return hash;
}

// Orders siblings by hash, then tag, then name. Zero means all three agree, so equal names may
// coexist in one directory under different tags. Linking and lookup must both use this order, or
// lookups would descend into the wrong subtree.
static int kernfs_key_cmp(unsigned int hash, const char *name, const void *ns, const kernfs_node *kn)
{
    if (hash != kn->hash)
        return hash < kn->hash ? -1 : 1;
    uintptr_t a = reinterpret_cast<uintptr_t>(ns), b = reinterpret_cast<uintptr_t>(kn->ns);
    if (a != b)
        return a < b ? -1 : 1;
    return strcmp(name, kn->name);
}

static kernfs_node *rb_to_kn(rb_node *n) { return n ? container_of(n, kernfs_node, rb) : nullptr; }

// Needs kn->hash to be computed from the current name and tag, and the tree mutex held. A full
// match returns -EEXIST before anything is changed.
static int kernfs_sibling_link(kernfs_node *kn)
{
    rb_node **link = &kn->parent->dir.children.rb_node, *parent = nullptr;
    while (*link) {
        kernfs_node *pos = rb_to_kn(*link);
        int c = kernfs_key_cmp(kn->hash, kn->name, kn->ns, pos);
        parent = *link;
        if (c < 0)
            link = &pos->rb.rb_left;
        else if (c > 0)
            link = &pos->rb.rb_right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, parent, link);
    rb_insert_color(&kn->rb, &kn->parent->dir.children);
    if (kernfs_type(kn) == KNODE_DIR)
        kn->parent->dir.subdirs++;
    return 0;
}

// Returns true only to the caller that really unlinked the node. Clearing the rb node makes later
// calls return false, so of two racing removers just one drops the tree's reference.
static bool kernfs_sibling_unlink(kernfs_node *kn)
{
    if (!kernfs_node_linked(kn))
        return false;
    if (kernfs_type(kn) == KNODE_DIR)
        kn->parent->dir.subdirs--;
    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
    return true;
}

// Only a parent that already has an attribute record is stamped; none is allocated for the sake of
// a timestamp.
static void kernfs_stamp_parent(kernfs_node *parent)
{
    if (!parent || !parent->iattr)
        return;
    timespec64 now;
    ktime_get_real_ts64(&now);
    parent->iattr->ctime = now;
    parent->iattr->mtime = now;
}

// Children of a tagged directory must carry a tag, others must not.
static bool kernfs_ns_ok(const kernfs_node *parent, const char *name, const void *ns)
{
    bool want = parent->flags & KNODE_NS;
    if (want == (ns != nullptr))
        return true;
    printk(KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n", want ? "required" : "invalid", parent->name, name);
    return false;
}

// The result carries no reference of its own and may go away once the tree mutex is released;
// callers that keep it take one first. A tag that does not suit the parent gives null, like a
// missing name.
kernfs_node *kernfs_child_find(kernfs_node *parent, const char *name, const void *ns)
{
    lockdep_assert_held(&kernfs_tree_mutex);
    if (!kernfs_ns_ok(parent, name, ns))
        return nullptr;
    unsigned int hash = kernfs_sibling_hash(name, ns);
    rb_node *n = parent->dir.children.rb_node;
    while (n) {
        kernfs_node *kn = rb_to_kn(n);
        int c = kernfs_key_cmp(hash, name, ns, kn);
        if (c < 0)
            n = n->rb_left;
        else if (c > 0)
            n = n->rb_right;
        else
            return kn;
    }
    return nullptr;
}

kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns)
{
    mutex_lock(&kernfs_tree_mutex);
    kernfs_node *kn = kernfs_child_find(parent, name, ns);
    // Taken before the mutex is dropped, so a concurrent removal cannot free the node in between.
    // A null result passes through kernfs_get unharmed.
    kernfs_get(kn);
    mutex_unlock(&kernfs_tree_mutex);
    return kn;
}

// Splits a private copy of the path in place and looks up each component with the same tag.
// Repeated and trailing slashes are skipped: "a//b/" finds a, then b, and returns b. An empty path
// or "/" returns parent itself, with a reference. A path that does not fit the buffer with its
// terminator gives null rather than a lookup of a truncated name.
kernfs_node *kernfs_path_walk_get(kernfs_node *parent, const char *path, const void *ns)
{
    mutex_lock(&kernfs_tree_mutex);
    unsigned long flags;
    spin_lock_irqsave(&kernfs_name_lock, flags);
    kernfs_node *kn = nullptr;
    size_t len = strlcpy(kernfs_path_buf, path, sizeof(kernfs_path_buf));
    if (len < sizeof(kernfs_path_buf)) {
        kn = parent;
        char *p = kernfs_path_buf;
        while (kn && *p) {
            while (*p == '/')
                ++p;
            if (!*p)
                break;
            char *name = p;
            while (*p && *p != '/')
                ++p;
            if (*p)
                *p++ = '\0';
            kn = kernfs_child_find(kn, name, ns);
        }
    }
    spin_unlock_irqrestore(&kernfs_name_lock, flags);
    kernfs_get(kn);
    mutex_unlock(&kernfs_tree_mutex);
    return kn;
}

static kernfs_node *__kernfs_node_new(kernfs_hierarchy *root, kernfs_node *parent, const char *name, umode_t mode,
                                      kuid_t uid, kgid_t gid, unsigned int flags)
{
    const char *copy = kstrdup_const(name, GFP_KERNEL);
    if (!copy)
        return nullptr;
    auto *kn = static_cast<kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
    if (!kn)
        goto err_name;

    // Memory is set aside here, where sleeping is allowed, because the allocation below runs under
    // a spinlock and may not sleep.
    idr_preload(GFP_KERNEL);
    int ret;
    {
        unsigned long irqf;
        spin_lock_irqsave(&kernfs_id_lock, irqf);
        // Ids are handed out in rising order and start again at 1 after the top. A number below
        // the previous one therefore signals a wrap: after 900, getting 3 bumps the generation.
        ret = idr_alloc_cyclic(&root->id_map, kn, 1, 0, GFP_ATOMIC);
        // A failed allocation also moves the mark, so the next success
        // starts a new generation.
        if (ret >= 0 && static_cast<u32>(ret) < root->last_low_id)
            root->generation++;
        root->last_low_id = static_cast<u32>(ret);
        spin_unlock_irqrestore(&kernfs_id_lock, irqf);
    }
    idr_preload_end();
    if (ret < 0)
        goto err_node;
    // The generation fills the upper half, so generation 2 with low id 5 gives 0x200000005. A
    // stale id whose low half has been reused then fails the check in kernfs_node_by_id_get.
    kn->id = (static_cast<u64>(root->generation) << 32) | static_cast<u32>(ret);

    // This first reference belongs to the creator and becomes the tree's once the node is added;
    // removal drops it. The biased active count makes kernfs_active_get refuse the node until it
    // is activated.
    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, KNODE_INACTIVE_BIAS);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = copy;
    kn->mode = mode;
    kn->flags = static_cast<unsigned short>(flags);
    // The directory's hierarchy must be known before the attribute path runs.
    if (kernfs_type(kn) == KNODE_DIR)
        kn->dir.hierarchy = root;
    kn->parent = parent;

    // Records start out owned by root, so a node owned by root needs none yet and saves the
    // allocation.
    if (uid != GLOBAL_ROOT_UID || gid != GLOBAL_ROOT_GID) {
        iattr ia = {};
        ia.ia_valid = CHG_UID | CHG_GID;
        ia.ia_uid = uid;
        ia.ia_gid = gid;
        // Not linked yet: nobody else can see the node.
        if (kernfs_attrs_apply(kn, &ia))
            goto err_id;
    }
    return kn;

// The id leaves the map before the node is freed, so the map does not keep a pointer to freed
// memory. The labels below undo the earlier steps in reverse order.
err_id: {
    unsigned long irqf;
    spin_lock_irqsave(&kernfs_id_lock, irqf);
    idr_remove(&root->id_map, kernfs_low_id(kn));
    spin_unlock_irqrestore(&kernfs_id_lock, irqf);
}
err_node:
    kmem_cache_free(kernfs_node_cache, kn);
err_name:
    kfree_const(copy);
    return nullptr;
}

kernfs_node *kernfs_node_new(kernfs_hierarchy *root, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                             unsigned int flags)
{
    return __kernfs_node_new(root, nullptr, name, mode, uid, gid, flags);
}

// Under a set-group-ID parent the child takes the group from the parent's record, if there is one,
// and a child directory also inherits the bit. The new node holds a reference on its parent, which
// kernfs_put gives back when the child is freed. The node is not linked until kernfs_node_add.
kernfs_node *kernfs_child_new(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                              unsigned int flags)
{
    if (parent->mode & S_ISGID) {
        if (parent->iattr)
            gid = parent->iattr->gid;
        if ((flags & KNODE_TYPE_MASK) == KNODE_DIR)
            mode |= S_ISGID;
    }
    kernfs_node *kn = __kernfs_node_new(kernfs_hierarchy_of(parent), nullptr, name, mode, uid, gid, flags);
    if (kn) {
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

// Post-order: the leftmost descendant, then each next one up to the top.
static kernfs_node *kernfs_leftmost_descendant(kernfs_node *pos)
{
    while (kernfs_type(pos) == KNODE_DIR) {
        rb_node *first = rb_first(&pos->dir.children);
        if (!first)
            break;
        pos = rb_to_kn(first);
    }
    return pos;
}

// Pass null to start and the previous result to continue; null comes back after root itself.
// Children precede their parent, so when a has the child a1 and a sibling b sorted after it, the
// order is a1, a, b, root. The tree must not change between steps.
static kernfs_node *kernfs_next_descendant_post(kernfs_node *pos, kernfs_node *root)
{
    lockdep_assert_held(&kernfs_tree_mutex);
    if (!pos)
        return kernfs_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    rb_node *next = rb_next(&pos->rb);
    if (next)
        return kernfs_leftmost_descendant(rb_to_kn(next));
    return pos->parent;
}

// Links a node made by kernfs_child_new. A tag mismatch or a parent that is no directory gives
// -EINVAL, a permanently empty or dying parent -ENOENT, a duplicate -EEXIST. On failure the caller
// still owns the reference and must put it.
int kernfs_node_add(kernfs_node *kn)
{
    kernfs_node *parent = kn->parent;
    kernfs_hierarchy *root = kernfs_hierarchy_of(parent);
    int ret = -EINVAL;

    mutex_lock(&kernfs_tree_mutex);
    if (!kernfs_ns_ok(parent, kn->name, kn->ns))
        goto out;
    if (kernfs_type(parent) != KNODE_DIR)
        goto out;
    ret = -ENOENT;
    if (parent->flags & KNODE_EMPTY_DIR)
        goto out;
    // Activated but no longer active means the parent is being removed. A parent not yet activated
    // is accepted, so a hidden subtree can be built before it is shown.
    if ((parent->flags & KNODE_ACTIVATED) && !kernfs_node_active(parent))
        goto out;
    kn->hash = kernfs_sibling_hash(kn->name, kn->ns);
    ret = kernfs_sibling_link(kn);
    if (ret)
        goto out;
    kernfs_stamp_parent(parent);
    mutex_unlock(&kernfs_tree_mutex);

    // Activation takes the tree mutex itself, so it has to follow the unlock. In a hierarchy that
    // starts hidden, the owner activates the nodes later.
    if (!(root->flags & KHIER_START_HIDDEN))
        kernfs_subtree_activate(kn);
    return 0;
out:
    mutex_unlock(&kernfs_tree_mutex);
    return ret;
}

void kernfs_subtree_activate(kernfs_node *kn)
{
    mutex_lock(&kernfs_tree_mutex);
    kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn))) {
        if (pos->flags & KNODE_ACTIVATED)
            continue;
        WARN_ON_ONCE(pos->parent && !kernfs_node_linked(pos));
        WARN_ON_ONCE(atomic_read(&pos->active) != KNODE_INACTIVE_BIAS);
        // Taking the bias away brings the count from KNODE_INACTIVE_BIAS to 0, which means usable
        // with no users. The flag keeps a second activation from doing this twice, and from
        // reviving a node under removal.
        atomic_sub(KNODE_INACTIVE_BIAS, &pos->active);
        pos->flags |= KNODE_ACTIVATED;
    }
    mutex_unlock(&kernfs_tree_mutex);
}

// Adds one user unless the count is negative. Check and increment must be one atomic step: with a
// plain increment, a removal could add its bias between them and the caller would enter a dying
// node.
kernfs_node *kernfs_active_get(kernfs_node *kn)
{
    if (!kn)
        return nullptr;
    int v = atomic_read(&kn->active);
    for (;;) {
        if (v < 0)
            return nullptr;
        int old = atomic_cmpxchg(&kn->active, v, v + 1);
        if (old == v)
            return kn;
        v = old;
    }
}

void kernfs_active_put(kernfs_node *kn)
{
    if (!kn)
        return;
    // Equality is reached only when a deactivated node loses its last user. With two users at
    // removal the count goes from bias + 2 to bias + 1 to bias, and the last step wakes the drain.
    // On a live node it falls to 0 and wakes nobody.
    if (atomic_dec_return(&kn->active) == KNODE_INACTIVE_BIAS)
        wake_up_all(&kernfs_hierarchy_of(kn)->deactivate_waitq);
}

// Waits with the tree mutex released until every user of kn has left.
template <typename Done>
static void kernfs_wait_unlocked(kernfs_hierarchy *root, Done done)
{
    if (done())
        return;
    wait_entry we;
    init_wait_entry(&we, 0);
    for (;;) {
        // Queued before the condition is tested again, so a wake-up arriving between the test and
        // schedule() is not lost. The condition is tested with the tree mutex held.
        prepare_to_wait(&root->deactivate_waitq, &we, TASK_UNINTERRUPTIBLE);
        if (done())
            break;
        mutex_unlock(&kernfs_tree_mutex);
        schedule();
        mutex_lock(&kernfs_tree_mutex);
    }
    finish_wait(&root->deactivate_waitq, &we);
}

// Called and left with the tree mutex held, but releases it in between, because a running user may
// need it to finish. The caller must hold a reference on kn and treat what it knew of the tree as
// outdated afterwards.
static void kernfs_drain(kernfs_node *kn)
{
    kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
    lockdep_assert_held(&kernfs_tree_mutex);
    WARN_ON_ONCE(kernfs_node_active(kn));
    mutex_unlock(&kernfs_tree_mutex);
    if (atomic_read(&kn->active) != KNODE_INACTIVE_BIAS) {
        wait_entry we;
        init_wait_entry(&we, 0);
        for (;;) {
            prepare_to_wait(&root->deactivate_waitq, &we, TASK_UNINTERRUPTIBLE);
            if (atomic_read(&kn->active) == KNODE_INACTIVE_BIAS)
                break;
            schedule();
        }
        finish_wait(&root->deactivate_waitq, &we);
    }
    // Runs only once the active users are gone, and still without the tree mutex.
    kernfs_open_files_drain(kn);
    mutex_lock(&kernfs_tree_mutex);
}

static void __kernfs_node_remove(kernfs_node *kn)
{
    lockdep_assert_held(&kernfs_tree_mutex);
    // A node that has a parent but is not linked was already removed or not yet added. The root
    // node has no parent and is let through.
    if (!kn || (kn->parent && !kernfs_node_linked(kn)))
        return;

    // Nobody may take a new active reference anywhere below.
    kernfs_node *pos = nullptr;
    // The whole subtree is closed before the first wait, since the drain below releases the mutex.
    // Nodes already negative are skipped so that the bias is added only once.
    while ((pos = kernfs_next_descendant_post(pos, kn)))
        if (kernfs_node_active(pos))
            atomic_add(KNODE_INACTIVE_BIAS, &pos->active);

    do {
        // The search restarts from kn each round, because the drain may have let another remover
        // change the tree. Children go before parents, and kn comes up last, when it has none
        // left.
        pos = kernfs_leftmost_descendant(kn);
        kernfs_get(pos);
        if (kn->flags & KNODE_ACTIVATED)
            kernfs_drain(pos);
        else
            WARN_ON_ONCE(atomic_read(&kn->active) != KNODE_INACTIVE_BIAS);
        // The drain let the mutex go: someone else may have unlinked it.
        if (!pos->parent || kernfs_sibling_unlink(pos)) {
            kernfs_stamp_parent(pos->parent);
            // Drops the reference from creation; the one after it drops the reference taken above
            // for the drain. The node may be freed by then, so the loop condition compares pointer
            // values only.
            kernfs_put(pos);
        }
        kernfs_put(pos);
    } while (pos != kn);
}

void kernfs_node_remove(kernfs_node *kn)
{
    mutex_lock(&kernfs_tree_mutex);
    __kernfs_node_remove(kn);
    mutex_unlock(&kernfs_tree_mutex);
}

int kernfs_child_remove(kernfs_node *parent, const char *name, const void *ns)
{
    if (!parent) {
        printk(KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    mutex_lock(&kernfs_tree_mutex);
    kernfs_node *kn = kernfs_child_find(parent, name, ns);
    if (kn) {
        // Keeps the node allocated until the removal has returned with its last step done.
        kernfs_get(kn);
        __kernfs_node_remove(kn);
        kernfs_put(kn);
    }
    mutex_unlock(&kernfs_tree_mutex);
    return kn ? 0 : -ENOENT;
}

// Lets a running operation on kn remove kn. The caller must hold an active reference and a counted
// one, as kn is still used after the removal. Of several concurrent callers one removes the node
// and gets true; the others wait and get false.
bool kernfs_node_remove_self(kernfs_node *kn)
{
    bool ret;
    mutex_lock(&kernfs_tree_mutex);
    // The caller's own active reference has to go first, or the drain would wait for the caller
    // itself.
    kernfs_active_put(kn);
    if (!(kn->flags & KNODE_SUICIDAL)) {
        kn->flags |= KNODE_SUICIDAL;
        __kernfs_node_remove(kn);
        kn->flags |= KNODE_SUICIDED;
        ret = true;
    } else {
        // Losers wait for the removal to be complete and for the count to be back at the bias,
        // which includes the winner giving up the reference it regains below.
        kernfs_wait_unlocked(kernfs_hierarchy_of(kn), [kn] {
            return (kn->flags & KNODE_SUICIDED) && atomic_read(&kn->active) == KNODE_INACTIVE_BIAS;
        });
        WARN_ON_ONCE(kernfs_node_linked(kn));
        ret = false;
    }
    // Give the caller's reference back so its operation can finish normally.
    atomic_inc(&kn->active);
    mutex_unlock(&kernfs_tree_mutex);
    return ret;
}

void kernfs_active_protection_drop(kernfs_node *kn) { kernfs_active_put(kn); }

// A plain increment, unlike kernfs_active_get, because it must succeed even if the node was
// deactivated meanwhile. It pairs with an earlier drop by the same caller.
void kernfs_active_protection_restore(kernfs_node *kn) { atomic_inc(&kn->active); }

// Moves a node to a new parent, name or tag. Checks and the name allocation come before any
// change, so a failure among them leaves the node where it was. An unchanged position returns 0 at
// once; otherwise the existence check would find the node itself and report -EEXIST.
int kernfs_node_rename(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns)
{
    if (!kn->parent)
        return -EINVAL;
    int ret = -ENOENT;
    mutex_lock(&kernfs_tree_mutex);
    if (!kernfs_node_active(kn) || !kernfs_node_active(new_parent) || (new_parent->flags & KNODE_EMPTY_DIR))
        goto out;
    ret = 0;
    if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
        goto out;
    ret = -EEXIST;
    if (kernfs_child_find(new_parent, new_name, new_ns))
        goto out;
    {
        const char *old_name = nullptr;
        if (strcmp(kn->name, new_name) != 0) {
            const char *copy = kstrdup_const(new_name, GFP_KERNEL);
            ret = -ENOMEM;
            if (!copy)
                goto out;
            old_name = kn->name;
            new_name = copy;
        } else {
            new_name = kn->name;
        }
        // Must precede the change of parent, because unlinking works on the tree and the
        // subdirectory count of kn->parent.
        kernfs_sibling_unlink(kn);
        // The child's reference on its parent moves along: the new parent is taken before the
        // switch, the old one put after it.
        kernfs_get(new_parent);
        kernfs_node *old_parent = kn->parent;
        unsigned long flags;
        spin_lock_irqsave(&kernfs_name_lock, flags);
        kn->ns = new_ns;
        kn->parent = new_parent;
        kn->name = new_name;
        spin_unlock_irqrestore(&kernfs_name_lock, flags);
        kn->hash = kernfs_sibling_hash(kn->name, kn->ns);
        kernfs_sibling_link(kn);
        kernfs_put(old_parent);
        // Path printers read the name under kernfs_name_lock, so the old text is freed only after
        // the new one was put in place under that lock. It is null when the name did not change.
        kfree_const(old_name);
        ret = 0;
    }
out:
    mutex_unlock(&kernfs_tree_mutex);
    return ret;
}

kernfs_node *kernfs_node_by_id_get(kernfs_hierarchy *root, u64 id)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_id_lock, flags);
    auto *kn = static_cast<kernfs_node *>(idr_find(&root->id_map, static_cast<u32>(id)));
    if (kn) {
        u32 gen = static_cast<u32>(id >> 32);
        // A zero generation in the id matches any generation. Nodes not yet activated are treated
        // as absent.
        if ((gen && gen != kernfs_generation(kn)) || !(kn->flags & KNODE_ACTIVATED))
            kn = nullptr;
        else {
            // Only a node that is still counted may be handed out.
            int c = atomic_read(&kn->count);
            // The count can be zero here, since kernfs_put drops it before removing the id from
            // the map. Raising it from zero would hand out a node about to be freed, so the
            // increment is conditional.
            for (;;) {
                if (!c) {
                    kn = nullptr;
                    break;
                }
                int old = atomic_cmpxchg(&kn->count, c, c + 1);
                if (old == c)
                    break;
                c = old;
            }
        }
    }
    spin_unlock_irqrestore(&kernfs_id_lock, flags);
    return kn;
}

void kernfs_get(kernfs_node *kn)
{
    if (!kn)
        return;
    WARN_ON(!atomic_read(&kn->count));
    atomic_inc(&kn->count);
}

static void kernfs_iattrs_free(kernfs_iattrs *attrs);

// Frees the node at zero, then carries on with the reference it held on its parent. This is a loop
// rather than recursion, so a long chain of ancestors does not use up the stack.
void kernfs_put(kernfs_node *kn)
{
    if (!kn || !atomic_dec_and_test(&kn->count))
        return;
    // Fetched while kn is still valid; it serves every ancestor in the loop, as they share one
    // hierarchy.
    kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
    for (;;) {
        kernfs_node *parent = kn->parent;
        WARN_ONCE(atomic_read(&kn->active) != KNODE_INACTIVE_BIAS,
                  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "",
                  kn->name, atomic_read(&kn->active));
        if (kernfs_type(kn) == KNODE_LINK)
            kernfs_put(kn->link.target);
        kfree_const(kn->name);
        kernfs_iattrs_free(kn->iattr);
        {
            unsigned long flags;
            spin_lock_irqsave(&kernfs_id_lock, flags);
            idr_remove(&root->id_map, kernfs_low_id(kn));
            spin_unlock_irqrestore(&kernfs_id_lock, flags);
        }
        kmem_cache_free(kernfs_node_cache, kn);
        kn = parent;
        if (!kn) {
            // That was the root node: the hierarchy goes with it.
            idr_destroy(&root->id_map);
            kfree(root);
            return;
        }
        if (!atomic_dec_and_test(&kn->count))
            return;
    }
}

// Rename switches the parent under this lock and puts the old one afterwards, so the parent read
// here still has a reference when it gets another.
kernfs_node *kernfs_parent_get(kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_name_lock, flags);
    kernfs_node *parent = kn->parent;
    kernfs_get(parent);
    spin_unlock_irqrestore(&kernfs_name_lock, flags);
    return parent;
}

// ---- path texts ----

static int kernfs_depth(const kernfs_node *from, const kernfs_node *to)
{
    int depth = 0;
    while (to->parent && to != from) {
        depth++;
        to = to->parent;
    }
    return depth;
}

// Lifts the deeper node to the level of the other, then climbs both in step until they meet. Nodes
// of different hierarchies give null.
static kernfs_node *kernfs_common_ancestor(kernfs_node *a, kernfs_node *b)
{
    if (kernfs_hierarchy_of(a) != kernfs_hierarchy_of(b))
        return nullptr;
    int da = kernfs_depth(kernfs_hierarchy_of(a)->root_node, a);
    int db = kernfs_depth(kernfs_hierarchy_of(b)->root_node, b);
    while (da > db) {
        a = a->parent;
        da--;
    }
    while (db > da) {
        b = b->parent;
        db--;
    }
    while (a != b && a && b) {
        a = a->parent;
        b = b->parent;
    }
    return a == b ? a : nullptr;
}

// Copies with truncation to the room left; returns the length of src.
static size_t kernfs_put_piece(char *buf, size_t buflen, size_t at, const char *src)
{
    size_t len = strlen(src);
    // One byte is kept for the terminator. With buflen 8, at 5 and "name", room is 2, so "na" is
    // stored, the terminator goes to index 7 and 4 is returned. Once the buffer is full nothing is
    // written, but lengths keep adding up.
    if (at < buflen) {
        size_t room = buflen - at - 1;
        size_t n = len < room ? len : room;
        memcpy(buf + at, src, n);
        buf[at + n] = '\0';
    }
    return len;
}

// Writes one "/.." for each level from from up to the common ancestor, then the names down to to.
// From /a/b to /a/c/d this gives "/../c/d", length 7. The result is the full length, so a value of
// buflen or more means the text was cut. A null from stands for the root.
static int kernfs_path_from_node_locked(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen)
{
    if (!to)
        return static_cast<int>(strlcpy(buf, "(null)", buflen));
    if (!from)
        from = kernfs_hierarchy_of(to)->root_node;
    if (to == from)
        return static_cast<int>(strlcpy(buf, "/", buflen));
    if (!buf)
        return -EINVAL;
    kernfs_node *common = kernfs_common_ancestor(from, to);
    if (WARN_ON(!common))
        return -EINVAL;

    if (buflen)
        buf[0] = '\0';
    size_t len = 0;
    int up = kernfs_depth(common, from);
    for (int i = 0; i < up; i++)
        len += kernfs_put_piece(buf, buflen, len, "/..");

    int down = kernfs_depth(common, to);
    for (int i = down - 1; i >= 0; i--) {
        kernfs_node *kn = to;
        // Only parent links exist, so each name on the way down is found by climbing i levels from
        // the target.
        for (int j = 0; j < i; j++)
            kn = kn->parent;
        len += kernfs_put_piece(buf, buflen, len, "/");
        len += kernfs_put_piece(buf, buflen, len, kn->name);
    }
    return static_cast<int>(len);
}

int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_name_lock, flags);
    int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
    spin_unlock_irqrestore(&kernfs_name_lock, flags);
    return ret;
}

void kernfs_print_path_cont(kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_name_lock, flags);
    // The shared buffer is printed before the lock is released, as another printer or path walk
    // would overwrite it.
    int len = kernfs_path_from_node_locked(kn, nullptr, kernfs_path_buf, sizeof(kernfs_path_buf));
    if (len < 0)
        pr_cont("(error)");
    else if (static_cast<size_t>(len) >= sizeof(kernfs_path_buf))
        pr_cont("(name too long)");
    else
        pr_cont("%s", kernfs_path_buf);
    spin_unlock_irqrestore(&kernfs_name_lock, flags);
}

// ---- hierarchies and directories ----

kernfs_hierarchy *kernfs_root_create(const kernfs_hierarchy_ops *ops, unsigned int flags, void *priv)
{
    auto *root = static_cast<kernfs_hierarchy *>(kzalloc(sizeof(kernfs_hierarchy), GFP_KERNEL));
    if (!root)
        return ERR_PTR<kernfs_hierarchy>(-ENOMEM);
    idr_init(&root->id_map);
    INIT_LIST_HEAD(&root->supers);
    init_waitqueue_head(&root->deactivate_waitq);
    // Starting at 1 keeps 0 free as the value that matches any generation in
    // kernfs_node_by_id_get. The map must be ready before the root node is made, since that node
    // takes its id from it.
    root->generation = 1;
    root->flags = flags;
    root->hier_ops = ops;

    kernfs_node *kn = kernfs_node_new(root, "", S_IFDIR | 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KNODE_DIR);
    if (!kn) {
        idr_destroy(&root->id_map);
        kfree(root);
        return ERR_PTR<kernfs_hierarchy>(-ENOMEM);
    }
    kn->priv = priv;
    root->root_node = kn;
    if (!(flags & KHIER_START_HIDDEN))
        kernfs_subtree_activate(kn);
    return root;
}

void kernfs_root_destroy(kernfs_hierarchy *root)
{
    kernfs_node *kn = root->root_node;
    // The removal drops the tree's reference on the root node, which frees
    // the hierarchy; keep the node until the removal has returned.
    kernfs_get(kn);
    kernfs_node_remove(kn);
    kernfs_put(kn);
}

// Returns the linked directory or an error pointer, not null. The node's one reference stays with
// the tree, so a caller that keeps it past a removal needs its own.
kernfs_node *kernfs_dir_create(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                               void *priv, const void *ns)
{
    kernfs_node *kn = kernfs_child_new(parent, name, static_cast<umode_t>(mode | S_IFDIR), uid, gid, KNODE_DIR);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    kn->dir.hierarchy = kernfs_hierarchy_of(parent);
    // The tag enters the sibling hash and the node becomes visible on adding, so tag and private
    // pointer are set beforehand.
    kn->ns = ns;
    kn->priv = priv;
    int ret = kernfs_node_add(kn);
    if (ret) {
        // Drops the only reference, which frees the node and gives back its hold on the parent.
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(ret);
    }
    return kn;
}

kernfs_node *kernfs_empty_dir_create(kernfs_node *parent, const char *name)
{
    kernfs_node *kn =
        kernfs_child_new(parent, name, S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KNODE_DIR);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    // Set before the node is linked, so there is no moment at which a child could be added. Adding
    // below it or renaming into it gives -ENOENT.
    kn->flags |= KNODE_EMPTY_DIR;
    kn->dir.hierarchy = kernfs_hierarchy_of(parent);
    int ret = kernfs_node_add(kn);
    if (ret) {
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(ret);
    }
    return kn;
}

// ---- attribute records ----

static DEFINE_MUTEX(kernfs_iattr_mutex);

// Makes the record on first use; the mutex keeps two callers from each installing one. Null means
// the allocation failed. The record stays with the node until the last kernfs_put.
kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn)
{
    mutex_lock(&kernfs_iattr_mutex);
    if (!kn->iattr) {
        auto *a = static_cast<kernfs_iattrs *>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
        if (a) {
            a->uid = GLOBAL_ROOT_UID;
            a->gid = GLOBAL_ROOT_GID;
            ktime_get_real_ts64(&a->atime);
            a->mtime = a->atime;
            a->ctime = a->atime;
            mem_xattrs_init(&a->xattrs);
            kn->iattr = a;
        }
    }
    kernfs_iattrs *ret = kn->iattr;
    mutex_unlock(&kernfs_iattr_mutex);
    return ret;
}

static void kernfs_iattrs_free(kernfs_iattrs *attrs)
{
    if (!attrs)
        return;
    mem_xattrs_free(&attrs->xattrs);
    kmem_cache_free(kernfs_iattrs_cache, attrs);
}

// Copies only the fields marked in ia_valid. The mode lives in the node, the rest in the record,
// yet a record is made even when only the mode changes. Without memory nothing is altered and
// -ENOMEM is returned.
int kernfs_attrs_apply(kernfs_node *kn, const iattr *attr)
{
    kernfs_iattrs *a = kernfs_iattrs_get(kn);
    if (!a)
        return -ENOMEM;
    u32 valid = attr->ia_valid;
    if (valid & CHG_UID)
        a->uid = attr->ia_uid;
    if (valid & CHG_GID)
        a->gid = attr->ia_gid;
    if (valid & CHG_ATIME)
        a->atime = attr->ia_atime;
    if (valid & CHG_MTIME)
        a->mtime = attr->ia_mtime;
    if (valid & CHG_CTIME)
        a->ctime = attr->ia_ctime;
    if (valid & CHG_MODE)
        kn->mode = attr->ia_mode;
    return 0;
}

int kernfs_node_setattr(kernfs_node *kn, const iattr *attr)
{
    mutex_lock(&kernfs_tree_mutex);
    int ret = kernfs_attrs_apply(kn, attr);
    mutex_unlock(&kernfs_tree_mutex);
    return ret;
}

kmem_cache *kernfs_node_cache;
kmem_cache *kernfs_iattrs_cache;

// Must run before the first hierarchy is created. SLAB_PANIC stops the system if a cache cannot be
// made, so there is no error to return.
int kernfs_caches_init()
{
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0, SLAB_PANIC, nullptr);
    kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(kernfs_iattrs), 0, SLAB_PANIC, nullptr);
    return 0;
}
