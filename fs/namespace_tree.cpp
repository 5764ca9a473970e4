// Mount tree changes: the tree lock with its deferred releases, locking a
// mountpoint, committing, copying, attaching, moving and unmounting trees,
// and expiry of automounted mounts. Lock order: the mountpoint directory's
// inode lock, then mount_tree_sem, then the mount hash sequence lock.
#include <morvu/mount.h>
#include <morvu/nsfs.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/rwsem.h>
#include <morvu/bug.h>
#include <morvu/cred.h>

// Code that unmounts under this lock only queues the releases: detached mounts on
// mount_unmounted_list, the dentries of dropped mountpoints on mountpoint_release_list. Leave
// through mount_tree_unlock(), not a bare up_write(), or both queues stay full.
void mount_tree_lock() { down_write(&mount_tree_sem); }

// Moves both queues to local lists while the semaphore is held, so the next holder starts with
// empty ones, and does the releasing after dropping it. It can sleep in synchronize_rcu(), so
// mount_hash_lock must not be held here.
void mount_tree_unlock()
{
    HLIST_HEAD(head);
    LIST_HEAD(list);
    // The list moves from the global head to one on the stack, so the first node's back pointer
    // has to follow; otherwise hlist_del_init() below would update the global head instead of this
    // one.
    head.first = mount_unmounted_list.first;
    if (head.first)
        head.first->pprev = &head.first;
    mount_unmounted_list.first = nullptr;
    list_splice_init(&mountpoint_release_list, &list);
    up_write(&mount_tree_sem);
    dentry_dispose_list(&list);
    if (hlist_empty(&head))
        return;
    // An RCU reader may have found one of these mounts before it was detached, so a grace period
    // passes before the references are dropped. The return above spares callers that unmounted
    // nothing this wait.
    synchronize_rcu();
    while (!hlist_empty(&head)) {
        mount *m = hlist_entry(head.first, mount, mnt_mp_list);
        hlist_del_init(&m->mnt_mp_list);
        mntput(m);
    }
}

static void path_drop(path *p)
{
    dput(p->dentry);
    mntput(p->mnt);
}

// On success the inode lock and the tree lock are both held, to be released by
// mountpoint_unlock(); on error neither is. p may come back changed, since it is moved up to the
// topmost mount at that place.
mountpoint_rec *mountpoint_lock(path *p)
{
    for (;;) {
        dentry *d = p->dentry;
        inode_lock(d_inode(d));
        if (unlikely(cant_mount(d))) {
            inode_unlock(d_inode(d));
            return static_cast<mountpoint_rec *>(ERR_PTR(-ENOENT));
        }
        mount_tree_lock();
        mount *m = mount_find_child(p);
        if (likely(!m)) {
            mountpoint_rec *mp = mountpoint_acquire(d);
            if (IS_ERR(mp)) {
                mount_tree_unlock();
                inode_unlock(d_inode(d));
            }
            return mp;
        }
        // Something is mounted here already, so retry on its root. Both locks go first, because
        // the next round needs another inode's lock and that ranks before the tree lock. With A on
        // /mnt and B on A's root, the third round ends at B's root. The reference on m passes to
        // p.
        mount_tree_unlock();
        inode_unlock(d_inode(d));
        path_drop(p);
        p->mnt = m;
        p->dentry = dentry_get(m->mnt_root);
    }
}

// The dentry is read first because mp may not survive the put. The put comes before
// mount_tree_unlock() so that what it queues is released by that very call.
void mountpoint_unlock(mountpoint_rec *mp)
{
    dentry *d = mp->m_dentry;
    mount_hash_lock();
    mountpoint_put(mp, &mountpoint_release_list);
    mount_hash_unlock();
    mount_tree_unlock();
    inode_unlock(d_inode(d));
}

// Caller holds mount_hash_lock.
void mount_commit(mount *m)
{
    // The parent must have been set beforehand, as mount_attach_tree() does with mount_place_on();
    // this step makes the tree part of the parent's name space.
    mount *parent = m->mnt_parent;
    BUG_ON(parent == m);
    mnt_ns *ns = parent->mnt_namespace;
    LIST_HEAD(head);
    // Here the local head is the entry being added: it goes into the ring of the tree's mounts
    // just before m, which turns the ring into an ordinary list starting at m.
    list_add_tail(&head, &m->mnt_list);
    mount *q;
    list_for_each_entry(q, &head, mnt_list)
        q->mnt_namespace = ns;
    list_splice(&head, ns->list.prev);
    // The charge is taken over once. If two copies land in one name space with 6 mounts pending,
    // the first commit adds 6 and the second adds 0.
    ns->mounts += ns->pending_mounts;
    ns->pending_mounts = 0;
    mount_hash_attach(m, parent);
    mnt_ns_touch(ns);
}

// Caller holds mount_tree_sem for writing and mount_hash_lock.
void mount_tree_umount(mount *m, int how)
{
    // Works in stages: flag and gather the subtree, hide it from the parents' child lists, let
    // propagation add the matching mounts elsewhere, then strip each one of its name space and
    // detach it or leave it connected. The last references go later, in mount_tree_unlock().
    LIST_HEAD(tmp_list);
    if (how & UT_PROPAGATE)
        propagate_unlock_children(m);
    for (mount *p = m; p; p = mount_next_in_subtree(p, m)) {
        p->mnt_flags |= MNTF_UMOUNT;
        // list_move() inserts at the front, so the subtree ends up reversed: for m with child c
        // the list reads c, m, and a child is dealt with before its parent.
        list_move(&p->mnt_list, &tmp_list);
    }
    mount *p;
    list_for_each_entry(p, &tmp_list, mnt_list)
        list_del_init(&p->mnt_child);
    if (how & UT_PROPAGATE)
        propagate_tree_umount(&tmp_list);
    while (!list_empty(&tmp_list)) {
        p = list_first_entry(&tmp_list, mount, mnt_list);
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        mnt_ns *ns = p->mnt_namespace;
        // Copies that were never committed have no name space, and MNT_NS_INTERNAL is only a
        // marker set by clone_private_mount(), so neither has a mount count to lower.
        if (ns && ns != MNT_NS_INTERNAL) {
            ns->mounts--;
            mnt_ns_sync_event(ns);
        }
        p->mnt_namespace = nullptr;
        if (how & UT_SYNC)
            p->mnt_flags |= MNTF_SYNC_UMOUNT;
        // A mount may stay connected only in an unmount without UT_SYNC, and only to a parent that
        // is being unmounted too. Then UT_CONNECTED keeps it there, and so does MNTF_LOCKED, so
        // that what it covers is not uncovered. Example: with how 0, m under a live parent is
        // disconnected, while its locked child c stays on m.
        bool disconnect;
        if (how & UT_SYNC)
            disconnect = true;
        else if (!mnt_has_parent(p))
            disconnect = true;
        else if (!(p->mnt_parent->mnt_flags & MNTF_UMOUNT))
            disconnect = true;
        else if (how & UT_CONNECTED)
            disconnect = false;
        else
            disconnect = !(p->mnt_flags & MNTF_LOCKED);
        if (mnt_has_parent(p)) {
            // The parent loses the count for this child in both cases. A child that stays
            // connected goes back on the mnt_mounts list it was taken from above.
            p->mnt_parent->mnt_count--;
            if (!disconnect)
                list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
            else
                mount_detach(p, &mountpoint_release_list);
        }
        mount_set_propagation(p, MS_PROP_PRIVATE);
        // mnt_mp_list does double duty. A disconnected mount has left its mountpoint's list, so
        // the node is free to queue it; a connected one still sits on that list, where
        // mounts_detach_at() can find it later.
        if (disconnect)
            hlist_add_head(&p->mnt_mp_list, &mount_unmounted_list);
    }
}

// A dentry of the name-space file system that stands for a mount name space.
static bool is_mnt_ns_file(dentry *d) { return is_ns_dentry(d) && d->d_fsdata == &mnt_ns_proc_ops; }

// Holding only name-space files with a higher seq than one's own keeps name spaces from pinning
// each other in a circle. In a name space with seq 7, files for 5 and 7 count as loops and one for
// 9 does not.
bool mnt_ns_file_loops(dentry *d)
{
    if (!is_mnt_ns_file(d))
        return false;
    auto *ns = static_cast<ns_identity *>(d->d_inode->i_private);
    return container_of(ns, mnt_ns, ns)->seq <= current_mnt_ns()->seq;
}

// Copies m as seen from d, with the child mounts at or below d. The copies are strung together on
// mnt_list, the ring mount_commit() later takes over. On failure the partial copy is unmounted and
// q carries the error, so the caller needs the tree lock for writing, without mount_hash_lock.
mount *mount_tree_copy(mount *m, dentry *d, int flag)
{
    if (!(flag & COPY_UNBINDABLE) && (m->mnt_flags & MNTF_UNBINDABLE))
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    if (!(flag & COPY_NS_FILE) && is_mnt_ns_file(d))
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    mount *res, *q;
    res = q = mount_clone(m, d, flag);
    if (IS_ERR(q))
        return q;
    q->mnt_mountpoint = m->mnt_mountpoint;

    mount *p = m;
    mount *r;
    list_for_each_entry(r, &m->mnt_mounts, mnt_child) {
        if (!is_subdir(r->mnt_mountpoint, d))
            continue;
        for (mount *s = r; s; s = mount_next_in_subtree(s, r)) {
            if (!(flag & COPY_UNBINDABLE) && (s->mnt_flags & MNTF_UNBINDABLE)) {
                // An unbindable mount is normally left out together with its subtree. If it is
                // locked as well, leaving it out would show what it covers, so the whole copy
                // fails.
                if (s->mnt_flags & MNTF_LOCKED) {
                    q = static_cast<mount *>(ERR_PTR(-EPERM));
                    goto out;
                }
                s = mount_skip_subtree(s, r);
                continue;
            }
            if (!(flag & COPY_NS_FILE) && is_mnt_ns_file(s->mnt_root)) {
                s = mount_skip_subtree(s, r);
                continue;
            }
            // p is the source mount copied last and q its copy; both climb in step until p is the
            // parent of s. If m has children a and c, and a has child b, then after b the climb
            // for c goes b, a, m, and q ends on the copy of m.
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            mount *parent = q;
            q = mount_clone(p, p->mnt_root, flag);
            if (IS_ERR(q))
                goto out;
            mount_hash_lock();
            list_add_tail(&q->mnt_list, &res->mnt_list);
            mount_attach(q, parent, p->mnt_mp);
            mount_hash_unlock();
        }
    }
    return res;
out:
    if (res) {
        mount_hash_lock();
        mount_tree_umount(res, UT_SYNC);
        mount_hash_unlock();
    }
    return q;
}

// Tells whether a copy rooted at d, made without its children, would expose something that a
// locked child mount now covers.
static bool has_locked_child_below(mount *m, dentry *d)
{
    mount *child;
    list_for_each_entry(child, &m->mnt_mounts, mnt_child) {
        if (!is_subdir(child->mnt_mountpoint, d))
            continue;
        if (child->mnt_flags & MNTF_LOCKED)
            return true;
    }
    return false;
}

mount *mount_loopback_clone(const path *old_path, bool recurse)
{
    mount *m = old_path->mnt;
    if (m->mnt_flags & MNTF_UNBINDABLE)
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    // The source must be in the caller's own name space; only a name-space file is accepted from a
    // mount outside it.
    if (!mount_in_current_ns(m) && !is_ns_dentry(old_path->dentry))
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    if (!recurse && has_locked_child_below(m, old_path->dentry))
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    mount *copy = recurse ? mount_tree_copy(m, old_path->dentry, COPY_NS_FILE) : mount_clone(m, old_path->dentry, 0);
    // The lock bound the original to the place it covered. The copy's root goes elsewhere and must
    // stay movable, as mount_move() refuses locked mounts; locks further down the copy are kept.
    if (!IS_ERR(copy))
        copy->mnt_flags &= ~MNTF_LOCKED;
    return copy;
}

// Everything that can fail is done before src is linked in, so an error leaves src where it was
// and only the propagated copies need undoing. The caller holds the tree lock for writing but not
// mount_hash_lock, which is taken here.
int mount_attach_tree(mount *src, mount *dest, mountpoint_rec *dmp, bool moving)
{
    user_namespace *owner = current_mnt_ns()->user_ns;
    mnt_ns *ns = dest->mnt_namespace;
    HLIST_HEAD(tree_list);
    int err;
    // Ready for mounts that must be tucked under the new copies.
    mountpoint_rec *smp = mountpoint_acquire(src->mnt_root);
    if (IS_ERR(smp))
        return (int)PTR_ERR(smp);
    // A moved tree is already counted in its name space; charging it again would count it twice.
    if (!moving) {
        err = mnt_ns_charge_mounts(ns, src);
        if (err)
            goto out;
    }
    if (mount_is_shared(dest)) {
        err = peer_group_ids_assign(src, true);
        if (err)
            goto out;
        err = propagate_new_mount(dest, dmp, src, &tree_list);
        mount_hash_lock();
        if (err)
            goto out_cleanup;
        for (mount *p = src; p; p = mount_next_in_subtree(p, src)) {
            p->mnt_flags &= ~MNTF_UNBINDABLE;
            p->mnt_flags |= MNTF_SHARED;
        }
    } else {
        mount_hash_lock();
    }
    if (moving) {
        mount_unhash(src);
        mount_attach(src, dest, dmp);
        mnt_ns_touch(src->mnt_namespace);
    } else {
        // A source from an anonymous name space still has that name space's list head in its ring.
        // Taking the head out leaves only mounts for mount_commit() to pick up; mount_move() then
        // frees the emptied name space.
        if (src->mnt_namespace && src->mnt_namespace != MNT_NS_INTERNAL)
            list_del_init(&src->mnt_namespace->list);
        mount_place_on(dest, dmp, src);
        mount_commit(src);
    }
    {
        while (!hlist_empty(&tree_list)) {
            mount *k = hlist_entry(tree_list.first, mount, mnt_hash);
            hlist_del_init(&k->mnt_hash);
            // A mount already where the copy goes ends up on the copy's root.
            mount *q = mount_hash_find(k->mnt_parent, k->mnt_mountpoint);
            if (q)
                mount_move_to(k, smp, q);
            // A copy that lands under another user name space gets its mounts locked, so they
            // can't be taken apart there. The root is unlocked again right after, so the copy can
            // still be removed as a whole.
            if (k->mnt_parent->mnt_namespace->user_ns != owner)
                mount_tree_lock_flags(k);
            k->mnt_flags &= ~MNTF_LOCKED;
            mount_commit(k);
        }
    }
    mountpoint_put(smp, &mountpoint_release_list);
    mount_hash_unlock();
    return 0;
out_cleanup:
    {
        while (!hlist_empty(&tree_list)) {
            mount *k = hlist_entry(tree_list.first, mount, mnt_hash);
            hlist_del_init(&k->mnt_hash);
            // No commit will take over what was charged for this copy, so the pending count of the
            // name space it was meant for is reset.
            k->mnt_parent->mnt_namespace->pending_mounts = 0;
            mount_tree_umount(k, UT_SYNC);
        }
    }
    mount_hash_unlock();
    peer_group_ids_release(src, nullptr);
out:
    ns->pending_mounts = 0;
    mount_hash_excl_lock();
    mountpoint_put(smp, &mountpoint_release_list);
    mount_hash_excl_unlock();
    return err;
}

static bool dentry_is_dir_like(const dentry *d) { return d_is_dir(d); }

int mount_graft(mount *m, mount *parent, mountpoint_rec *mp)
{
    if (m->mnt_sb->s_flags & SB_NOUSER)
        return -EINVAL;
    // A directory goes only on a directory and a non-directory only on a non-directory; both
    // mismatches give -ENOTDIR.
    if (dentry_is_dir_like(mp->m_dentry) != dentry_is_dir_like(m->mnt_root))
        return -ENOTDIR;
    return mount_attach_tree(m, parent, mp, false);
}

int mount_add(mount *m, mountpoint_rec *mp, const path *p, u32 flags)
{
    mount *parent = p->mnt;
    flags &= MNTF_NEW_MASK;
    // A parent outside the caller's name space is accepted only for a shrinkable mount, the kind
    // automount_finish() adds, and only while that parent still belongs to a real name space.
    if (unlikely(!mount_in_current_ns(parent))) {
        if (!(flags & MNTF_SHRINKABLE) || !parent->mnt_namespace || parent->mnt_namespace == MNT_NS_INTERNAL)
            return -EINVAL;
    }
    if (parent->mnt_sb == m->mnt_sb && parent->mnt_root == p->dentry)
        return -EBUSY;
    if (d_is_symlink(m->mnt_root))
        return -EINVAL;
    m->mnt_flags = flags;
    return mount_graft(m, parent, mp);
}

int mount_move(path *old_path, path *new_path)
{
    mountpoint_rec *mp = mountpoint_lock(new_path);
    if (IS_ERR(mp))
        return (int)PTR_ERR(mp);
    mount *old = old_path->mnt;
    mount *p = new_path->mnt;
    // Parent, mountpoint and name space are noted now because mount_attach_tree() overwrites them
    // in old, and the old ones still have to be released afterwards.
    mount *parent = old->mnt_parent;
    bool attached = mnt_has_parent(old);
    mountpoint_rec *old_mp = old->mnt_mp;
    mnt_ns *ns = old->mnt_namespace;
    int err = -EINVAL;

    if (!mount_in_current_ns(p))
        goto out;
    if (!is_mounted(old))
        goto out;
    if (attached ? !mount_in_current_ns(old) : !is_anon_ns(ns))
        goto out;
    if (old->mnt_flags & MNTF_LOCKED)
        goto out;
    if (old_path->dentry != old->mnt_root)
        goto out;
    if (d_is_dir(new_path->dentry) != d_is_dir(old_path->dentry))
        goto out;
    // Peers of a shared parent would go on showing the mount at its old place.
    if (attached && mount_is_shared(parent))
        goto out;
    if (mount_is_shared(p)) {
        // A shared destination replicates the tree to its peers, which unbindable mounts forbid.
        for (mount *q = old; q; q = mount_next_in_subtree(q, old))
            if (q->mnt_flags & MNTF_UNBINDABLE)
                goto out;
    }
    err = -ELOOP;
    mount_hash_lock();
    for (mount *q = old; q; q = mount_next_in_subtree(q, old)) {
        if (mnt_ns_file_loops(q->mnt_root)) {
            mount_hash_unlock();
            goto out;
        }
    }
    mount_hash_unlock();
    // Climbs from the destination to the root of its tree. Meeting old on the way means the tree
    // would be hung below itself, as when /a is moved to /a/b, and would be cut off in a loop.
    for (mount *q = p;; q = q->mnt_parent) {
        if (q == old)
            goto out;
        if (!mnt_has_parent(q))
            break;
    }
    err = mount_attach_tree(old, p, mp, attached);
    if (err)
        goto out;
    // A mount moved on purpose no longer expires by itself.
    list_del_init(&old->mnt_expire);
    if (attached)
        mountpoint_put(old_mp, &mountpoint_release_list);
out:
    mountpoint_unlock(mp);
    // Runs after the locks are dropped, and only on success: the old parent gives up the reference
    // for its former child, or the emptied anonymous name space is freed.
    if (!err) {
        if (attached)
            mount_put_final(parent);
        else
            mnt_ns_free(ns);
    }
    return err;
}

int automount_finish(mount *m, const path *p)
{
    if (!m)
        return 0;
    if (IS_ERR(m))
        return (int)PTR_ERR(m);
    // One reference is for the tree and one protects m until it is added. Starting from 2, success
    // drops one and leaves 1 with the tree, while a discard drops both.
    BUG_ON(mount_count_read(m) < 2);
    dentry *d = p->dentry;
    mountpoint_rec *mp;
    int err;
    // Mounting the very directory that triggered the automount on itself would trigger it again
    // without end.
    if (m->mnt_sb == p->mnt->mnt_sb && m->mnt_root == d) {
        err = -ELOOP;
        goto discard;
    }
    // mountpoint_lock() is not used because it would climb onto a mount found here. For an
    // automount, a mount already in place means another task was faster, so m is discarded and 0
    // returned.
    inode_lock(d_inode(d));
    mount_tree_lock();
    if (unlikely(cant_mount(d))) {
        err = -ENOENT;
        goto discard_locked;
    }
    if (mount_hash_find(p->mnt, d)) {
        err = 0;
        goto discard_locked;
    }
    mp = mountpoint_acquire(d);
    if (IS_ERR(mp)) {
        err = (int)PTR_ERR(mp);
        goto discard_locked;
    }
    err = mount_add(m, mp, p, p->mnt->mnt_flags | MNTF_SHRINKABLE);
    mountpoint_unlock(mp);
    if (unlikely(err))
        goto discard;
    mntput(m);
    return 0;
discard_locked:
    mount_tree_unlock();
    inode_unlock(d_inode(d));
discard:
    // m may have been put on an expiry list by mnt_set_expiry(); it must be off that list before
    // its last reference goes.
    if (!list_empty(&m->mnt_expire)) {
        mount_tree_lock();
        list_del_init(&m->mnt_expire);
        mount_tree_unlock();
    }
    mntput(m);
    mntput(m);
    return err;
}

void mnt_set_expiry(mount *m, list_head *expiry_list)
{
    mount_tree_lock();
    list_add_tail(&m->mnt_expire, expiry_list);
    mount_tree_unlock();
}

void mark_mounts_for_expiry(list_head *mounts)
{
    if (list_empty(mounts))
        return;
    LIST_HEAD(graveyard);
    mount_tree_lock();
    mount_hash_lock();
    mount *m, *next;
    list_for_each_entry_safe(m, next, mounts, mnt_expire) {
        // A mount goes only if a former pass already marked it and it is idle now, so an unused
        // mount survives its first pass and is unmounted by a later one.
        int was = m->mnt_expiry_mark;
        m->mnt_expiry_mark = 1;
        if (!was || propagate_busy_check(m, 1))
            continue;
        list_move(&m->mnt_expire, &graveyard);
    }
    // Takes the first entry each time, since mount_tree_umount() removes mounts from mnt_expire,
    // including any that propagation adds; a saved next pointer could go stale.
    while (!list_empty(&graveyard)) {
        m = list_first_entry(&graveyard, mount, mnt_expire);
        mnt_ns_touch(m->mnt_namespace);
        mount_tree_umount(m, UT_PROPAGATE | UT_SYNC);
    }
    mount_hash_unlock();
    mount_tree_unlock();
}

// One pass over the descendants: idle shrinkable leaves go to the graveyard.
static int select_submounts(mount *parent, list_head *graveyard)
{
    mount *this_parent = parent;
    int found = 0;
repeat:
    list_head *next = this_parent->mnt_mounts.next;
resume:
    while (next != &this_parent->mnt_mounts) {
        list_head *tmp = next;
        mount *m = list_entry(tmp, mount, mnt_child);
        next = tmp->next;
        // A mount that is not shrinkable also shields everything mounted below it from this walk.
        if (!(m->mnt_flags & MNTF_SHRINKABLE))
            continue;
        if (!list_empty(&m->mnt_mounts)) {
            this_parent = m;
            goto repeat;
        }
        if (!propagate_busy_check(m, 1)) {
            list_move_tail(&m->mnt_expire, graveyard);
            found++;
        }
    }
    // This level is done: go on with the sibling after the mount just finished, one level up.
    if (this_parent != parent) {
        next = this_parent->mnt_child.next;
        this_parent = this_parent->mnt_parent;
        goto resume;
    }
    return found;
}

// Caller holds mount_tree_sem for writing and mount_hash_lock.
void shrink_submounts(mount *m)
{
    LIST_HEAD(graveyard);
    // Each pass takes only leaves, so passes repeat until one finds nothing. For a chain a, b of
    // idle shrinkable mounts the first takes b, the second a, and the third ends the loop.
    while (select_submounts(m, &graveyard)) {
        while (!list_empty(&graveyard)) {
            mount *g = list_first_entry(&graveyard, mount, mnt_expire);
            mnt_ns_touch(g->mnt_namespace);
            mount_tree_umount(g, UT_PROPAGATE | UT_SYNC);
        }
    }
}

void mounts_detach_at(dentry *d)
{
    mount_tree_lock();
    mount_hash_lock();
    mountpoint_rec *mp = mountpoint_hash_find(d);
    if (!mp)
        goto out;
    mount_event_counter++;
    while (!hlist_empty(&mp->m_list)) {
        mount *m = hlist_entry(mp->m_list.first, mount, mnt_mp_list);
        // A mount already flagged was left connected by an earlier unmount and has no name space
        // any more, so it only needs detaching and queueing. Others go through the full unmount.
        if (m->mnt_flags & MNTF_UMOUNT) {
            mount_detach(m, &mountpoint_release_list);
            hlist_add_head(&m->mnt_mp_list, &mount_unmounted_list);
        } else {
            mount_tree_umount(m, UT_CONNECTED);
        }
    }
    mountpoint_put(mp, &mountpoint_release_list);
out:
    mount_hash_unlock();
    mount_tree_unlock();
}

// A mount of sb in a name space not owned by the initial user name space
// must not show more than some mount of the same file system there already
// shows in full; the first such mount's locks are carried over into *flags.
bool mount_reveals_hidden(super_block *sb, u32 *flags)
{
    mnt_ns *ns = current_mnt_ns();
    if (ns->user_ns == &init_user_ns)
        return false;
    if (!(sb->s_iflags & SB_I_USERNS_VISIBLE))
        return false;
    // A file system marked as needing this check is expected to rule out programs and device nodes
    // too; if it does not, it is refused outright.
    constexpr u32 required = SB_I_NOEXEC | SB_I_NODEV;
    if ((sb->s_iflags & required) != required) {
        WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", (unsigned long)required);
        return true;
    }
    bool visible = false;
    down_read(&mount_tree_sem);
    mount *m;
    list_for_each_entry(m, &ns->list, mnt_list) {
        if (m->mnt_flags & MNTF_CURSOR)
            continue;
        if (m->mnt_sb->s_type != sb->s_type || m->mnt_root != m->mnt_sb->s_root)
            continue;
        // Works on a copy, so that a read-only super block can count as a read-only lock without
        // changing the mount.
        u32 mflags = m->mnt_flags;
        if (sb_rdonly(m->mnt_sb))
            mflags |= MNTF_LOCK_READONLY;
        if ((mflags & MNTF_LOCK_READONLY) && !(*flags & MNTF_READONLY))
            continue;
        if ((mflags & MNTF_LOCK_ATIME) && (mflags & MNTF_ATIME_MASK) != (*flags & MNTF_ATIME_MASK))
            continue;
        bool hides = false;
        mount *child;
        list_for_each_entry(child, &m->mnt_mounts, mnt_child) {
            // A locked child over a directory that is not known to be empty hides something, so
            // this mount does not show the file system in full.
            if ((child->mnt_flags & MNTF_LOCKED) && !inode_is_empty_dir(d_inode(child->mnt_mountpoint))) {
                hides = true;
                break;
            }
        }
        if (hides)
            continue;
        *flags |= mflags & (MNTF_LOCK_READONLY | MNTF_LOCK_ATIME);
        visible = true;
        break;
    }
    up_read(&mount_tree_sem);
    return !visible;
}

bool dentry_mounted_here(const dentry *d)
{
    bool found = false;
    down_read(&mount_tree_sem);
    mnt_ns *ns = current_mnt_ns();
    mount *m;
    list_for_each_entry(m, &ns->list, mnt_list) {
        if (m->mnt_flags & MNTF_CURSOR)
            continue;
        if (m->mnt_mountpoint == d) {
            found = true;
            break;
        }
    }
    up_read(&mount_tree_sem);
    return found;
}

void mount_set_user_flags(mount *m, u32 flags)
{
    mount_hash_lock();
    // Replaces only the bits users may set; the others, such as MNTF_LOCKED, keep their value.
    m->mnt_flags = flags | (m->mnt_flags & ~MNTF_USER_SETTABLE_MASK);
    mnt_ns_touch(m->mnt_namespace);
    mount_hash_unlock();
}

// A locked restriction may be kept but not lifted: with MNTF_LOCK_NODEV set, flags without
// MNTF_NODEV are refused. The atime mode is a choice, not a restriction, so it has to match
// exactly.
bool mount_locked_flags_ok(const mount *m, u32 f)
{
    u32 mf = m->mnt_flags;
    if ((mf & MNTF_LOCK_READONLY) && !(f & MNTF_READONLY))
        return false;
    if ((mf & MNTF_LOCK_NODEV) && !(f & MNTF_NODEV))
        return false;
    if ((mf & MNTF_LOCK_NOSUID) && !(f & MNTF_NOSUID))
        return false;
    if ((mf & MNTF_LOCK_NOEXEC) && !(f & MNTF_NOEXEC))
        return false;
    if ((mf & MNTF_LOCK_ATIME) && ((mf & MNTF_ATIME_MASK) != (f & MNTF_ATIME_MASK)))
        return false;
    return true;
}

// Allows two references per mount, summed over the tree: three mounts may hold 6 in total, and a
// seventh makes the tree busy. Other peers are not looked at.
int may_umount_tree(mount *m)
{
    BUG_ON(!m);
    int actual = 0, minimum = 0;
    mount_hash_lock();
    for (mount *p = m; p; p = mount_next_in_subtree(p, m)) {
        actual += mount_count_read(p);
        minimum += 2;
    }
    mount_hash_unlock();
    return actual <= minimum ? 1 : 0;
}

int may_umount(mount *m)
{
    down_read(&mount_tree_sem);
    mount_hash_lock();
    // Two references are allowed, one for the mount's place in the tree and one for the caller's
    // own.
    int ret = propagate_busy_check(m, 2) ? 0 : 1;
    mount_hash_unlock();
    up_read(&mount_tree_sem);
    return ret;
}

mount *clone_private_mount(const path *p)
{
    mount *old = p->mnt;
    mount *m;
    down_read(&mount_tree_sem);
    if ((old->mnt_flags & MNTF_UNBINDABLE) || !mount_in_current_ns(old) || has_locked_child_below(old, p->dentry))
        m = static_cast<mount *>(ERR_PTR(-EINVAL));
    else
        m = mount_clone(old, p->dentry, COPY_PRIVATE);
    up_read(&mount_tree_sem);
    if (IS_ERR(m))
        return m;
    // The marker makes the copy count as internal, belonging to no name space's list or mount
    // count.
    m->mnt_namespace = MNT_NS_INTERNAL;
    return m;
}
