// Mount propagation: peer groups with their ids, masters and slaves, the
// four propagation types, copying a new tree onto every mount that receives
// from its destination, and carrying unmounts and busy tests across the
// copies. Everything runs with mount_tree_sem held for writing.
#include <morvu/mount.h>
#include <morvu/fs_internal.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/idr.h>
#include <morvu/bug.h>

namespace {

// Follows the links between mounts so that what happens on one reaches the others: peers form a
// ring through mnt_share, and slaves hang on the list of the mount that is their mnt_master. A new
// mount goes through propagate_new_mount, which visits whole groups and leaves the copies on a
// list for its caller. Unmounts and busy tests step from mount to mount instead and look up the
// copy at the same mountpoint. Copying keeps its progress in one shared record, so runs must not
// overlap. Copying and unmounting both borrow MNTF_MARKED as a temporary flag and clear it before
// they return.
mount *next_peer(mount *p) { return list_entry(p->mnt_share.next, mount, mnt_share); }
mount *first_slave(mount *p) { return list_entry(p->mnt_slave_list.next, mount, mnt_slave); }
mount *last_slave(mount *p) { return list_entry(p->mnt_slave_list.prev, mount, mnt_slave); }
mount *next_slave(mount *p) { return list_entry(p->mnt_slave.next, mount, mnt_slave); }

// Detached trees and throw-away copies neither receive nor pass on.
bool mount_is_new(const mount *m)
{
    const mnt_ns *ns = m->mnt_namespace;
    return !ns || ns == MNT_NS_INTERNAL || is_anon_ns(ns);
}

// Id 0 means no group, so two private mounts, both with 0, do not count as peers.
bool are_peers(const mount *a, const mount *b) { return a->mnt_group_id && a->mnt_group_id == b->mnt_group_id; }

bool has_slaves(const mount *m) { return !mount_is_new(m) && !list_empty(&m->mnt_slave_list); }

void mark_clear(mount *m) { m->mnt_flags &= ~MNTF_MARKED; }

} // namespace

void peer_group_id_release(mount *m)
{
    // Only for a mount that is the last user of its id: a peer still carrying the number would
    // clash with the next group that gets it.
    ida_free(&peer_group_id_map, m->mnt_group_id);
    m->mnt_group_id = 0;
}

void peer_group_ids_release(mount *m, mount *end)
{
    // Stops before end; a null end covers the whole subtree.
    for (mount *p = m; p && p != end; p = mount_next_in_subtree(p, m)) {
        // An id without the shared flag was handed out but not yet put to use. A shared mount's id
        // belongs to a live group and stays.
        if (p->mnt_group_id && !mount_is_shared(p))
            peer_group_id_release(p);
    }
}

// Gives an id to each mount that has none, without making it shared. mount_set_propagation sets
// the flag but allocates nothing, so the ids have to be in place first.
int peer_group_ids_assign(mount *m, bool recursive)
{
    for (mount *p = m; p; p = recursive ? mount_next_in_subtree(p, m) : nullptr) {
        if (p->mnt_group_id || mount_is_shared(p))
            continue;
        // Starts at 1 because 0 stands for no group.
        int id = ida_alloc_min(&peer_group_id_map, 1, GFP_KERNEL);
        if (id < 0) {
            // p got no id, so the cleanup ends before it: if the third mount fails, the first two
            // give theirs back.
            peer_group_ids_release(m, p);
            return id;
        }
        p->mnt_group_id = id;
    }
    return 0;
}

namespace {

// The new master of a mount that leaves its group: a peer with the same
// root if there is one, else the next peer; null for a mount alone, whose
// slaves then go free unless it has a master of its own.
mount *make_slave(mount *m)
{
    mount *master;
    if (list_empty(&m->mnt_share)) {
        // With nobody else in the ring, m is the last user of its group id, so the id can be
        // freed.
        if (mount_is_shared(m)) {
            peer_group_id_release(m);
            m->mnt_flags &= ~MNTF_SHARED;
        }
        master = m->mnt_master;
        if (!master) {
            mount *s, *tmp;
            list_for_each_entry_safe(s, tmp, &m->mnt_slave_list, mnt_slave) {
                s->mnt_master = nullptr;
                list_del_init(&s->mnt_slave);
            }
            return nullptr;
        }
    } else {
        master = nullptr;
        for (mount *p = next_peer(m); p != m; p = next_peer(p)) {
            if (p->mnt_root == m->mnt_root) {
                master = p;
                break;
            }
        }
        if (!master)
            master = next_peer(m);
        list_del_init(&m->mnt_share);
        // Only dropped here, not freed, because the remaining peers still carry this id.
        m->mnt_group_id = 0;
        m->mnt_flags &= ~MNTF_SHARED;
    }
    mount *s;
    list_for_each_entry(s, &m->mnt_slave_list, mnt_slave)
        s->mnt_master = master;
    // m goes to the front of the master's slaves and its own former slaves to the end. They got
    // their new master above, while they could still be found on m's list; the splice empties it.
    list_move(&m->mnt_slave, &master->mnt_slave_list);
    list_splice_tail_init(&m->mnt_slave_list, &master->mnt_slave_list);
    m->mnt_master = master;
    return master;
}

} // namespace

void mount_set_propagation(mount *m, int type)
{
    // Sharing leaves an existing master alone, so a mount can be slave and shared at once. The
    // other types first take m out of its group.
    if (type == MS_PROP_SHARED) {
        m->mnt_flags &= ~MNTF_UNBINDABLE;
        m->mnt_flags |= MNTF_SHARED;
        return;
    }
    make_slave(m);
    if (type == MS_PROP_SLAVE)
        return;
    // Private and unbindable also cut the tie to the master that make_slave set. m's former slaves
    // keep that master and go on receiving from it.
    list_del_init(&m->mnt_slave);
    m->mnt_master = nullptr;
    if (type == MS_PROP_UNBINDABLE)
        m->mnt_flags |= MNTF_UNBINDABLE;
    else
        m->mnt_flags &= ~MNTF_UNBINDABLE;
}

// Depth-first step through everything that receives from origin: slaves first, then the next slave
// of the same master, and in origin's own ring the next peer. Take A with peer B and slave S: A
// leads to S, S climbs back to A and leads to B, and B ends the walk with null.
mount *propagation_next_mount(mount *m, mount *origin)
{
    if (has_slaves(m))
        return first_slave(m);
    for (;;) {
        mount *master = m->mnt_master;
        if (master == origin->mnt_master) {
            mount *next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (m->mnt_slave.next != &master->mnt_slave_list)
            return next_slave(m);
        // The master was returned before its slaves, so the climb passes it without returning it
        // again.
        m = master;
    }
}

// Where the walk goes on without m's slaves.
static mount *propagation_skip_subtree(mount *m)
{
    // Standing on the last slave makes the next step leave out the slaves listed before it.
    return has_slaves(m) ? last_slave(m) : m;
}

// Returns one mount of each slave group below origin; the caller reaches the rest through the peer
// ring. Origin's own ring is searched for slaves but not returned.
mount *propagation_next_group(mount *m, mount *origin)
{
    for (;;) {
        for (;;) {
            if (has_slaves(m))
                return first_slave(m);
            // Relies on peers of a slave group sitting side by side on their master's slave list:
            // a next slave that is not the next peer marks the group's end.
            mount *next = next_peer(m);
            if (m->mnt_group_id == origin->mnt_group_id) {
                if (next == origin)
                    return nullptr;
            } else if (m->mnt_slave.next != &next->mnt_slave) {
                break; // the last of its group
            }
            m = next;
        }
        // This group has no slaves left to offer, so try the next one under the same master, or
        // else climb.
        for (;;) {
            mount *master = m->mnt_master;
            if (m->mnt_slave.next != &master->mnt_slave_list)
                return next_slave(m);
            m = next_peer(master);
            // Stop climbing when the master's next peer may still have slaves to search. If the
            // master was the last of its group, go up another level.
            if (master->mnt_group_id == origin->mnt_group_id || master->mnt_slave.next == &m->mnt_slave)
                break;
            m = master;
        }
        if (m == origin)
            return nullptr;
    }
}

namespace {

// One run of propagate_new_mount; runs are serialised by mount_tree_sem.
struct propagation_run {
    // The latest mount to receive a copy; last_source is then that copy.
    mount *last_dest;
    mount *first_source;
    mount *last_source;
    mount *dest_master;
    mountpoint_rec *mp;
    hlist_head *list;
};
constinit propagation_run run = {};

int propagate_to_one(mount *m)
{
    if (mount_is_new(m))
        return 0;
    // m may show only a subdirectory of its file system, and a mountpoint outside it cannot be
    // reached through m.
    if (!is_subdir(run.mp->m_dentry, m->mnt_root))
        return 0;
    int type;
    if (are_peers(m, run.last_dest)) {
        type = COPY_MAKE_SHARED;
    } else {
        // The nearest master above m already handled in this run (or the
        // destination's own master), then the copy made for its group.
        mount *n = m, *p;
        for (;;) {
            p = n->mnt_master;
            if (p == run.dest_master || (p->mnt_flags & MNTF_MARKED))
                break;
            n = p;
        }
        bool done;
        do {
            mount *parent = run.last_source->mnt_parent;
            if (run.last_source == run.first_source)
                break;
            done = parent->mnt_master == p;
            if (done && are_peers(n, parent))
                break;
            run.last_source = run.last_source->mnt_master;
        } while (!done);
        type = COPY_SLAVE;
        if (mount_is_shared(m))
            type |= COPY_MAKE_SHARED;
    }
    mount *child = mount_tree_copy(run.last_source, run.last_source->mnt_root, type);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    mount_hash_excl_lock();
    mount_place_on(m, run.mp, child);
    // Lets later climbs from slaves of this master stop here. The destination's own master needs
    // no mark, since the climb tests for it separately.
    if (m->mnt_master != run.dest_master)
        m->mnt_master->mnt_flags |= MNTF_MARKED;
    mount_hash_excl_unlock();
    run.last_dest = m;
    run.last_source = child;
    // Listed before the charge, so that a copy whose charge fails can still be found by the
    // caller.
    hlist_add_head(&child->mnt_hash, run.list);
    return mnt_ns_charge_mounts(m->mnt_namespace, child);
}

} // namespace

// Serves the peers of dest first, then each slave group, and stops at the first error. Copies made
// by then stay on tree_list for the caller.
int propagate_new_mount(mount *dest, mountpoint_rec *mp, mount *source, hlist_head *tree_list)
{
    run = {dest, source, source, dest->mnt_master, mp, tree_list};
    int ret = 0;
    for (mount *n = next_peer(dest); n != dest && !ret; n = next_peer(n))
        ret = propagate_to_one(n);
    for (mount *m = ret ? nullptr : propagation_next_group(dest, dest); m; m = propagation_next_group(m, dest)) {
        mount *n = m;
        do {
            ret = propagate_to_one(n);
            n = next_peer(n);
        } while (!ret && n != m);
        if (ret)
            break;
    }
    // Runs after errors too: a leftover mark would end a later run's climb at the wrong master.
    // Marks were set only on masters of mounts that got a copy, so the list leads to them all.
    mount_hash_excl_lock();
    mount *k;
    hlist_for_each_entry(k, tree_list, mnt_hash) {
        mount *parent = k->mnt_parent;
        if (parent->mnt_master != dest->mnt_master)
            mark_clear(parent->mnt_master);
    }
    mount_hash_excl_unlock();
    return ret;
}

// Caller holds mount_hash_lock.
bool propagate_busy_check(mount *m, int allowance)
{
    mount *parent = m->mnt_parent;
    // A mount that is its own parent sits on nothing, so there are no copies to ask.
    if (m == parent)
        return mount_count_read(m) > allowance;
    if (!list_empty(&m->mnt_mounts) || mount_count_read(m) > allowance)
        return true;
    // Copies holding other mounts are passed over, not reported busy, because
    // propagate_tree_umount would leave them in place.
    for (mount *p = propagation_next_mount(parent, parent); p; p = propagation_next_mount(p, parent)) {
        mount *child = mount_hash_find(p, m->mnt_mountpoint);
        if (!child)
            continue;
        // One reference is expected for the copy itself and one more for a covering mount, so a
        // covered copy is busy from a count of 3.
        int allowed = 1;
        if (!list_empty(&child->mnt_mounts)) {
            mount *topper = list_first_entry(&child->mnt_mounts, mount, mnt_child);
            // Only a single mount covering the copy completely is allowed.
            if (!list_is_singular(&child->mnt_mounts) || topper->mnt_mountpoint != child->mnt_root)
                continue;
            allowed = 2;
        }
        if (mount_count_read(child) > allowed)
            return true;
    }
    return false;
}

// Clears the lock on the copies, not on m, so that a following propagate_tree_umount can take
// them.
void propagate_unlock_children(mount *m)
{
    mount *parent = m->mnt_parent;
    BUG_ON(parent == m);
    for (mount *p = propagation_next_mount(parent, parent); p; p = propagation_next_mount(p, parent)) {
        mount *child = mount_hash_find(p, m->mnt_mountpoint);
        if (child)
            child->mnt_flags &= ~MNTF_LOCKED;
    }
}

namespace {

struct umount_lists {
    list_head *to_umount;
    list_head *to_restore;
};

bool visited(const mount *m) { return !list_empty(&m->mnt_umounting); }

// mnt_parent and mnt_mp stay set although m leaves its parent's list: the restore loop climbs
// through them.
void propagate_take_one(mount *m, const umount_lists &l)
{
    mark_clear(m);
    m->mnt_flags |= MNTF_UMOUNT;
    list_del_init(&m->mnt_child);
    list_del_init(&m->mnt_umounting);
    list_move_tail(&m->mnt_list, l.to_umount);
}

// Takes m when nothing but mounts on its root, or copies already decided,
// would be left on it; a locked m stays and is restored later.
bool propagate_umount_step(mount *m, const umount_lists &l)
{
    // Already decided, so the parent's situation has not changed and the upward walk can end.
    if (m->mnt_flags & (MNTF_UMOUNT | MNTF_MARKED))
        return false;
    mount *child;
    list_for_each_entry(child, &m->mnt_mounts, mnt_child) {
        if (child->mnt_mountpoint == m->mnt_root)
            continue;
        // Taken children have left this list, so this matches a locked one that waits on
        // to_restore.
        if (visited(child) && (child->mnt_flags & MNTF_MARKED))
            continue;
        list_move_tail(&m->mnt_umounting, l.to_restore);
        return false;
    }
    m->mnt_flags |= MNTF_MARKED;
    if (m->mnt_flags & MNTF_LOCKED)
        list_move_tail(&m->mnt_umounting, l.to_restore);
    else
        propagate_take_one(m, l);
    return true;
}

} // namespace

// Caller holds mount_hash_lock; list links the mounts by their name-space
// links.
void propagate_tree_umount(list_head *list)
{
    LIST_HEAD(visit_list);
    LIST_HEAD(to_umount);
    LIST_HEAD(to_restore);
    const umount_lists l = {&to_umount, &to_restore};
    mount *m;
    // Where parents stand ahead of their children in the list, going backwards settles the
    // children's copies first.
    list_for_each_entry_reverse(m, list, mnt_list) {
        if (visited(m))
            continue;
        list_add_tail(&m->mnt_umounting, &visit_list);
        mount *origin = m->mnt_parent;
        for (mount *p = propagation_next_mount(origin, origin); p; p = propagation_next_mount(p, origin)) {
            mount *child = mount_hash_find(p, m->mnt_mountpoint);
            if (!child)
                continue;
            if (visited(child)) {
                p = propagation_skip_subtree(p);
                continue;
            }
            // Decided already, for instance by an earlier step of this run; linking it here lets
            // later walks skip it.
            if (child->mnt_flags & MNTF_UMOUNT) {
                list_add_tail(&child->mnt_umounting, &visit_list);
                continue;
            }
            // Taking a copy may remove what held its parent back, so a parent seen before gets
            // another try.
            while (propagate_umount_step(child, l)) {
                child = child->mnt_parent;
                if (!visited(child))
                    break;
            }
        }
    }

    // Locked children go along with a taken parent, while mounts on its root are kept. Children
    // taken here join the tail of the same list, so deeper levels get their turn too.
    list_for_each_entry(m, &to_umount, mnt_list) {
        mount *child, *tmp;
        list_for_each_entry_safe(child, tmp, &m->mnt_mounts, mnt_child) {
            if (child->mnt_mountpoint == m->mnt_root)
                list_move_tail(&child->mnt_umounting, &to_restore);
            else
                propagate_take_one(child, l);
        }
    }

    // What stays moves down onto the nearest parent that stays.
    while (!list_empty(&to_restore)) {
        m = list_first_entry(&to_restore, mount, mnt_umounting);
        mark_clear(m);
        list_del_init(&m->mnt_umounting);
        mount *parent = m->mnt_parent;
        mountpoint_rec *mp = m->mnt_mp;
        // The mountpoint climbs along: a mount on B, itself on C, both taken, ends up where C sat
        // on its parent.
        while (parent->mnt_flags & MNTF_UMOUNT) {
            mp = parent->mnt_mp;
            parent = parent->mnt_parent;
        }
        if (parent != m->mnt_parent)
            mount_move_to(parent, mp, m);
    }

    // A link left behind would make the next call believe the mount was visited.
    while (!list_empty(&visit_list)) {
        m = list_first_entry(&visit_list, mount, mnt_umounting);
        list_del_init(&m->mnt_umounting);
    }
    list_splice_tail(&to_umount, list);
}

int peer_group_dominating_id(mount *m, const path *root)
{
    // Climbs master by master and searches each one's ring for a peer in m's name space that can
    // be reached from root. 0 means none was found.
    for (mount *a = m->mnt_master; a; a = a->mnt_master) {
        mount *d = a;
        do {
            if (d->mnt_namespace == m->mnt_namespace && mount_path_reachable(d, d->mnt_root, root))
                return d->mnt_group_id;
            d = next_peer(d);
        } while (d != a);
    }
    return 0;
}
