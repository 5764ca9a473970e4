// Kernfs links: a node that holds its target and reads as a path relative
// to the link's own directory.
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernfs.h>
#include <morvu/mm.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>

// Makes link nodes and works out the text a reader of the link gets. kernfs_link_create stores a
// referenced target, with the owner from the target's iattr or else root, and with the target's
// tag if the parent is flagged KNODE_NS. No path is stored: kernfs_link_get_target has
// kernfs_link_text build it from the parent chains on each call, under kernfs_tree_mutex, so it
// matches the tree as it is then.
kernfs_node *kernfs_link_create(kernfs_node *parent, const char *name, kernfs_node *target)
{
    kuid_t uid = GLOBAL_ROOT_UID;
    kgid_t gid = GLOBAL_ROOT_GID;
    if (target->iattr) {
        uid = target->iattr->uid;
        gid = target->iattr->gid;
    }
    kernfs_node *kn = kernfs_child_new(parent, name, S_IFLNK | 0777, uid, gid, KNODE_LINK);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    if (parent->flags & KNODE_NS)
        kn->ns = target->ns;
    kn->link.target = target;
    kernfs_get(target);
    int err = kernfs_node_add(kn);
    if (err) {
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(err);
    }
    return kn;
}

// True when a is a proper ancestor of kn.
static bool kernfs_is_above(const kernfs_node *a, const kernfs_node *kn)
{
    for (kn = kn->parent; kn; kn = kn->parent)
        if (kn == a)
            return true;
    return false;
}

int kernfs_link_text(kernfs_node *kn, char *buf, size_t buflen)
{
    mutex_lock(&kernfs_tree_mutex);
    kernfs_node *target = kn->link.target;
    kernfs_node *base = kn->parent;
    size_t at = 0;
    int ret = 0;
    // Climbs from the link's directory to the nearest one above the target, or to the root. For a
    // link in /a/b to /a/c/t, b costs one "../" and a ends the loop, which gives "../c/t".
    while (base->parent && !kernfs_is_above(base, target)) {
        if (at + 3 >= buflen) {
            ret = -ENAMETOOLONG;
            goto out;
        }
        memcpy(buf + at, "../", 3);
        at += 3;
        base = base->parent;
    }
    {
        size_t total = 0;
        for (kernfs_node *p = target; p && p != base; p = p->parent)
            total += strlen(p->name) + 1;
        // Each name was counted with a slash, so less than 2 means there is no name to write, as
        // when the target is the root. The first name needs no slash, hence the decrement below.
        if (total < 2) {
            ret = -EINVAL;
            goto out;
        }
        total--;
        if (at + total >= buflen) {
            ret = -ENAMETOOLONG;
            goto out;
        }
        // Filled from the end backwards, since the parent pointers lead from the last name to the
        // first.
        size_t end = at + total;
        buf[end] = '\0';
        for (kernfs_node *p = target; p != base; p = p->parent) {
            size_t n = strlen(p->name);
            end -= n;
            memcpy(buf + end, p->name, n);
            if (end > at)
                buf[--end] = '/';
        }
        ret = static_cast<int>(at + total);
    }
out:
    mutex_unlock(&kernfs_tree_mutex);
    return ret;
}

const char *kernfs_link_get_target(dentry *d, inode *in, delayed_call *done)
{
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    auto *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf)
        return ERR_PTR<const char>(-ENOMEM);
    int err = kernfs_link_text(kernfs_inode_node(in), buf, PAGE_SIZE);
    if (err < 0) {
        kfree(buf);
        return ERR_PTR<const char>(err);
    }
    // From here buf belongs to done, and kfree_link frees it when the caller has finished with the
    // path.
    set_delayed_call(done, kfree_link, buf);
    return buf;
}
