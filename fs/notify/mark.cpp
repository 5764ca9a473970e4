// Notification marks: a group's interest in one inode, mount or super
// block, on the object's connector in group order. The object's combined
// mask and its inode reference follow its marks; marks and connectors are
// freed by reapers only after the mark domain's grace period.
#include <morvu/fsnotify.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/mount.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/slab.h>
#include <morvu/srcu.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>

// Keeps each mark on two lists, the owning group's and the watched object's, and tears it down in
// stages. Adding a mark creates the object's connector on demand, sorts the mark into it and
// refreshes the object's mask. Removal first takes the mark off the group's list; the last
// reference then unlinks it from the connector and queues it for a reaper. Both reapers wait for
// fsnotify_mark_srcu readers before freeing, so a walker inside a read section may still hold
// pointers to marks and connectors.
extern kmem_cache *fsnotify_mark_connector_cachep;

namespace {

constexpr unsigned long FSNOTIFY_REAPER_DELAY = 1;

// Guards both pending lists below, and is held just to push or take entries, since the wait for
// readers can sleep.
constinit spinlock_t destroy_lock = {};
constinit list_head destroy_list = LIST_HEAD_INIT(destroy_list);
constinit fsnotify_mark_connector *connector_destroy_list = nullptr;

void fsnotify_mark_destroy_workfn(work_item *);
void fsnotify_connector_destroy_workfn(work_item *);
constinit delayed_work_item reaper_work = {};
constinit work_item connector_reaper_work = {};
constinit bool reapers_ready = false;

void reapers_init()
{
    if (reapers_ready)
        return;
    INIT_DELAYED_WORK(&reaper_work, fsnotify_mark_destroy_workfn);
    INIT_WORK(&connector_reaper_work, fsnotify_connector_destroy_workfn);
    reapers_ready = true;
}

// Charges the connector to its super block. An inode connector that also pins its inode counts
// twice, here and in fsnotify_get_inode_ref: on its own it brings the count to 2, detaching leaves
// 1 and dropping the inode leaves 0.
void fsnotify_get_sb_connectors(fsnotify_mark_connector *conn)
{
    super_block *sb = nullptr;
    switch (conn->type) {
    case FSNOTIFY_OBJ_TYPE_INODE:
        sb = fsnotify_conn_inode(conn)->i_sb;
        break;
    case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
        sb = fsnotify_conn_mount(conn)->mnt_sb;
        break;
    case FSNOTIFY_OBJ_TYPE_SB:
        sb = fsnotify_conn_sb(conn);
        break;
    default:
        return;
    }
    atomic_inc(&sb->s_fsnotify_connectors);
}

void sb_connectors_dec(super_block *sb)
{
    if (atomic_dec_and_test(&sb->s_fsnotify_connectors))
        wake_up_var(&sb->s_fsnotify_connectors);
}

void fsnotify_put_sb_connectors(fsnotify_mark_connector *conn)
{
    switch (conn->type) {
    case FSNOTIFY_OBJ_TYPE_INODE:
        sb_connectors_dec(fsnotify_conn_inode(conn)->i_sb);
        break;
    case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
        sb_connectors_dec(fsnotify_conn_mount(conn)->mnt_sb);
        break;
    case FSNOTIFY_OBJ_TYPE_SB:
        sb_connectors_dec(fsnotify_conn_sb(conn));
        break;
    default:
        break;
    }
}

void fsnotify_get_inode_ref(inode *in)
{
    ihold(in);
    atomic_inc(&in->i_sb->s_fsnotify_connectors);
}

void fsnotify_put_inode_ref(inode *in)
{
    // Read first, because the inode may be gone after iput. The count falls last, once the inode
    // reference has been given back.
    super_block *sb = in->i_sb;
    iput(in);
    sb_connectors_dec(sb);
}

// Takes or gives up the inode reference: the inode to drop, if any.
inode *fsnotify_update_iref(fsnotify_mark_connector *conn, bool want_iref)
{
    const bool has_iref = conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF;
    if (conn->type != FSNOTIFY_OBJ_TYPE_INODE || want_iref == has_iref)
        return nullptr;
    if (want_iref) {
        fsnotify_get_inode_ref(fsnotify_conn_inode(conn));
        conn->flags |= FSNOTIFY_CONN_FLAG_HAS_IREF;
        return nullptr;
    }
    // Only the flag changes here. The reference passes to the caller, who drops it later through
    // fsnotify_drop_object, because a last iput can sleep and evict the inode.
    conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
    return fsnotify_conn_inode(conn);
}

// Rebuilds the mask from nothing, so bits that only a departed mark wanted disappear. Attached
// marks with masks 0x2 and 0x8 and no ignore masks give 0xa; after the second is detached, the
// next run gives 0x2. A returned inode carries a reference the caller must drop.
inode *__fsnotify_recalc_mask(fsnotify_mark_connector *conn)
{
    u32 new_mask = 0;
    bool want_iref = false;
    hlist_node *n;
    for (n = conn->list.first; n; n = n->next) {
        fsnotify_mark *mark = hlist_entry(n, fsnotify_mark, obj_list);
        // A detached mark stays linked until its last reference goes, and must add no events
        // meanwhile.
        if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED))
            continue;
        new_mask |= fsnotify_calc_mask(mark);
        if (conn->type == FSNOTIFY_OBJ_TYPE_INODE && !(mark->flags & FSNOTIFY_MARK_FLAG_NO_IREF))
            want_iref = true;
    }
    *fsnotify_conn_mask_p(conn) = new_mask;
    return fsnotify_update_iref(conn, want_iref);
}

void fsnotify_drop_object(u16 type, inode *objp)
{
    if (!objp)
        return;
    if (WARN_ON_ONCE(type != FSNOTIFY_OBJ_TYPE_INODE))
        return;
    fsnotify_put_inode_ref(objp);
}

// The object loses its connector: the inode to drop when it held one.
inode *fsnotify_detach_connector_from_object(fsnotify_mark_connector *conn, u16 *type)
{
    *type = conn->type;
    if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED)
        return nullptr;
    inode *in = nullptr;
    if (conn->type == FSNOTIFY_OBJ_TYPE_INODE) {
        in = fsnotify_conn_inode(conn);
        in->i_fsnotify_mask = 0;
        if (!(conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF))
            in = nullptr;
    } else if (conn->type == FSNOTIFY_OBJ_TYPE_VFSMOUNT) {
        fsnotify_conn_mount(conn)->mnt_fsnotify_mask = 0;
    } else if (conn->type == FSNOTIFY_OBJ_TYPE_SB) {
        fsnotify_conn_sb(conn)->s_fsnotify_mask = 0;
    }
    // Must come while conn->type and conn->obj are still set, as they lead to the super block.
    fsnotify_put_sb_connectors(conn);
    // Empties the object's slot, so the next fsnotify_add_mark_list installs a new connector
    // instead of joining this one.
    __atomic_store_n(conn->obj, nullptr, __ATOMIC_RELEASE);
    conn->obj = nullptr;
    conn->type = FSNOTIFY_OBJ_TYPE_DETACHED;
    return in;
}

// Saves the group first, because the mark must not be touched after free_mark. The group reference
// taken in fsnotify_init_mark goes last, since the callback is reached through the group.
void fsnotify_final_mark_destroy(fsnotify_mark *mark)
{
    notify_group *group = mark->group;
    if (WARN_ON_ONCE(!group))
        return;
    group->ops->free_mark(mark);
    fsnotify_put_group(group);
}

void fsnotify_mark_destroy_workfn(work_item *)
{
    LIST_HEAD(private_destroy_list);
    spin_lock(&destroy_lock);
    // Takes the whole batch, so one grace period covers every mark in it; marks queued later wait
    // for another run.
    list_splice_init(&destroy_list, &private_destroy_list);
    spin_unlock(&destroy_lock);
    synchronize_srcu(&fsnotify_mark_srcu);
    fsnotify_mark *mark, *next;
    list_for_each_entry_safe(mark, next, &private_destroy_list, g_list) {
        list_del_init(&mark->g_list);
        fsnotify_final_mark_destroy(mark);
    }
}

void fsnotify_connector_destroy_workfn(work_item *)
{
    spin_lock(&destroy_lock);
    fsnotify_mark_connector *conn = connector_destroy_list;
    connector_destroy_list = nullptr;
    spin_unlock(&destroy_lock);
    synchronize_srcu(&fsnotify_mark_srcu);
    while (conn) {
        fsnotify_mark_connector *free = conn;
        conn = conn->destroy_next;
        kmem_cache_free(fsnotify_mark_connector_cachep, free);
    }
}

// Tries to publish a new connector in the object's empty slot. Losing the race also returns 0, so
// the caller must reload the slot to learn which connector is installed.
int fsnotify_attach_connector_to_object(fsnotify_mark_connector **connp, u16 obj_type, const u32 *fsid)
{
    auto *conn = static_cast<fsnotify_mark_connector *>(kmem_cache_alloc(fsnotify_mark_connector_cachep, GFP_KERNEL));
    if (!conn)
        return -ENOMEM;
    conn->list.first = nullptr;
    conn->type = obj_type;
    conn->obj = connp;
    if (fsid) {
        conn->fsid[0] = fsid[0];
        conn->fsid[1] = fsid[1];
        conn->flags = FSNOTIFY_CONN_FLAG_HAS_FSID;
    } else {
        conn->fsid[0] = conn->fsid[1] = 0;
        conn->flags = 0;
    }
    // Counted before publishing: once visible, the connector could be detached by another task,
    // which would take away a count not yet added.
    fsnotify_get_sb_connectors(conn);
    fsnotify_mark_connector *expected = nullptr;
    if (!__atomic_compare_exchange_n(connp, &expected, conn, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // Another task installed one first.
        fsnotify_put_sb_connectors(conn);
        kmem_cache_free(fsnotify_mark_connector_cachep, conn);
    }
    return 0;
}

int fsnotify_add_mark_list(fsnotify_mark *mark, fsnotify_mark_connector **connp, u16 obj_type, const u32 *fsid)
{
    if (WARN_ON(obj_type >= FSNOTIFY_OBJ_TYPE_COUNT))
        return -EINVAL;
    if (fsid && WARN_ON_ONCE(!fsid[0] && !fsid[1]))
        return -ENODEV;
    fsnotify_mark_connector *conn;
    while (!(conn = __atomic_load_n(connp, __ATOMIC_ACQUIRE))) {
        int err = fsnotify_attach_connector_to_object(connp, obj_type, fsid);
        if (err)
            return err;
    }
    // An object first marked without an fsid adopts the first one offered, and later ones must
    // match. After {1, 2}, a mark bringing {1, 3} fails with -EXDEV.
    if (fsid && !(conn->flags & FSNOTIFY_CONN_FLAG_HAS_FSID)) {
        conn->fsid[0] = fsid[0];
        conn->fsid[1] = fsid[1];
        conn->flags |= FSNOTIFY_CONN_FLAG_HAS_FSID;
    } else if (fsid && (conn->flags & FSNOTIFY_CONN_FLAG_HAS_FSID) &&
               (fsid[0] != conn->fsid[0] || fsid[1] != conn->fsid[1])) {
        static constinit ratelimit_record rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
        if (__ratelimit(&rs))
            pr_warn("%s: fsid mismatch on object of type %u: %x.%x != %x.%x\n", "fsnotify_add_mark_list",
                    conn->type, fsid[0], fsid[1], conn->fsid[0], conn->fsid[1]);
        return -EXDEV;
    }
    if (!conn->list.first) {
        hlist_add_head(&mark->obj_list, &conn->list);
        goto added;
    }
    {
        fsnotify_mark *last = nullptr;
        for (hlist_node *n = conn->list.first; n; n = n->next) {
            fsnotify_mark *lmark = hlist_entry(n, fsnotify_mark, obj_list);
            last = lmark;
            // Marks no longer attached are passed over, so a group can mark the object again while
            // its old mark still has holders.
            if ((lmark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) && lmark->group == mark->group &&
                !(mark->group->flags & FSNOTIFY_GROUP_DUPS))
                return -EEXIST;
            // Goes in front of the first mark that does not sort earlier. If none stops the walk,
            // last is the tail and the new mark goes behind it; the list was not empty, so last is
            // set.
            if (fsnotify_group_order(lmark->group, mark->group) >= 0) {
                hlist_add_before(&mark->obj_list, &lmark->obj_list);
                goto added;
            }
        }
        hlist_add_behind(&mark->obj_list, &last->obj_list);
    }
added:
    __atomic_store_n(&mark->connector, conn, __ATOMIC_RELEASE);
    return 0;
}

} // namespace

// conn->obj is the address of the slot embedded in the object, so container_of subtracts the
// field's offset. The result is valid only for an inode connector that is still attached.
inode *fsnotify_conn_inode(const fsnotify_mark_connector *conn)
{
    return container_of(conn->obj, inode, i_fsnotify_marks);
}

mount *fsnotify_conn_mount(const fsnotify_mark_connector *conn)
{
    return container_of(conn->obj, mount, mnt_fsnotify_marks);
}

super_block *fsnotify_conn_sb(const fsnotify_mark_connector *conn)
{
    return container_of(conn->obj, super_block, s_fsnotify_marks);
}

u32 *fsnotify_conn_mask_p(const fsnotify_mark_connector *conn)
{
    switch (conn->type) {
    case FSNOTIFY_OBJ_TYPE_INODE:
        return &fsnotify_conn_inode(conn)->i_fsnotify_mask;
    case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
        return &fsnotify_conn_mount(conn)->mnt_fsnotify_mask;
    default:
        return &fsnotify_conn_sb(conn)->s_fsnotify_mask;
    }
}

// Ignored events count as wanted too. Mask A with ignored events B gives A | B, plus FS_MODIFY
// unless the mark has IGNORED_SURV_MODIFY; with no event bits in the ignore mask the result is
// just A.
u32 fsnotify_calc_mask(const fsnotify_mark *mark)
{
    u32 mask = mark->mask;
    if (!(mark->ignore_mask & ALL_FSNOTIFY_EVENTS))
        return mask;
    // Modify events clear ignore masks that do not survive them.
    if (!(mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
        mask |= FS_MODIFY;
    return mask | mark->ignore_mask;
}

// The object's mask is a cached union, so this has to run after a mark's mask, ignore mask or
// flags change.
void fsnotify_recalc_object_mask(fsnotify_mark_connector *conn)
{
    if (!conn || conn->type == FSNOTIFY_OBJ_TYPE_DETACHED)
        return;
    const u16 type = conn->type;
    inode *drop = __fsnotify_recalc_mask(conn);
    if (type == FSNOTIFY_OBJ_TYPE_INODE)
        fsnotify_update_children_flags(fsnotify_conn_inode(conn));
    fsnotify_drop_object(type, drop);
}

// Wipes the mark, so it must not be in use. The caller gets the single starting reference, and the
// mark pins its group until fsnotify_final_mark_destroy.
void fsnotify_init_mark(fsnotify_mark *mark, notify_group *group)
{
    *mark = {};
    atomic_set(&mark->refcnt, 1);
    INIT_LIST_HEAD(&mark->g_list);
    INIT_HLIST_NODE(&mark->obj_list);
    fsnotify_group_get(group);
    mark->group = group;
}

void fsnotify_mark_get(fsnotify_mark *mark)
{
    WARN_ON_ONCE(!atomic_read(&mark->refcnt));
    atomic_inc(&mark->refcnt);
}

// Drops one reference. A mark without a connector is destroyed on the spot, as no reader can reach
// it through an object. Otherwise the last put unlinks it, then detaches the connector if that
// emptied it or rebuilds the mask from the marks left, and leaves freeing to the reapers.
void fsnotify_put_mark(fsnotify_mark *mark)
{
    fsnotify_mark_connector *conn = __atomic_load_n(&mark->connector, __ATOMIC_ACQUIRE);
    if (!conn) {
        if (atomic_dec_and_test(&mark->refcnt))
            fsnotify_final_mark_destroy(mark);
        return;
    }
    if (!atomic_dec_and_test(&mark->refcnt))
        return;
    hlist_del_init(&mark->obj_list);
    inode *objp;
    u16 type;
    bool free_conn = false;
    if (!conn->list.first) {
        objp = fsnotify_detach_connector_from_object(conn, &type);
        free_conn = true;
    } else {
        type = conn->type;
        objp = __fsnotify_recalc_mask(conn);
    }
    __atomic_store_n(&mark->connector, nullptr, __ATOMIC_RELEASE);
    fsnotify_drop_object(type, objp);
    reapers_init();
    if (free_conn) {
        spin_lock(&destroy_lock);
        conn->destroy_next = connector_destroy_list;
        connector_destroy_list = conn;
        spin_unlock(&destroy_lock);
        queue_work(system_unbound_wq, &connector_reaper_work);
    }
    // The children's parent-watched flags are left to the next event.
    spin_lock(&destroy_lock);
    // g_list can be reused here: fsnotify_mark_detach took the mark off the group's list before
    // dropping that list's reference.
    list_add(&mark->g_list, &destroy_list);
    spin_unlock(&destroy_lock);
    queue_delayed_work(system_unbound_wq, &reaper_work, FSNOTIFY_REAPER_DELAY);
}

// The caller holds the group's lock and its own mark reference. For a new mark the count goes from
// 1 to 2; on failure the listing and the extra reference are undone, leaving the caller's 1.
int fsnotify_add_mark_locked(fsnotify_mark *mark, fsnotify_mark_connector **connp, u16 obj_type, int,
                             const u32 *fsid)
{
    notify_group *group = mark->group;
    mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED;
    list_add(&mark->g_list, &group->marks_list);
    fsnotify_mark_get(mark); // for the group's list
    int ret = fsnotify_add_mark_list(mark, connp, obj_type, fsid);
    if (ret) {
        mark->flags &= ~(FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED);
        list_del_init(&mark->g_list);
        fsnotify_put_mark(mark);
        return ret;
    }
    fsnotify_recalc_object_mask(mark->connector);
    return 0;
}

int fsnotify_add_mark(fsnotify_mark *mark, fsnotify_mark_connector **connp, u16 obj_type, int add_flags,
                      const u32 *fsid)
{
    notify_group *group = mark->group;
    fsnotify_group_lock(group);
    int ret = fsnotify_add_mark_locked(mark, connp, obj_type, add_flags, fsid);
    fsnotify_group_unlock(group);
    return ret;
}

// Returns the mark with a reference the caller must put. A group with FSNOTIFY_GROUP_DUPS may have
// several here, and the first in list order is taken.
fsnotify_mark *fsnotify_find_mark(fsnotify_mark_connector **connp, notify_group *group)
{
    fsnotify_mark_connector *conn = __atomic_load_n(connp, __ATOMIC_ACQUIRE);
    if (!conn)
        return nullptr;
    for (hlist_node *n = conn->list.first; n; n = n->next) {
        fsnotify_mark *mark = hlist_entry(n, fsnotify_mark, obj_list);
        if (mark->group == group && (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
            fsnotify_mark_get(mark);
            return mark;
        }
    }
    return nullptr;
}

// The ATTACHED flag, tested and cleared under mark_mutex, ensures that the group list's reference
// is dropped once, however often the mark is destroyed.
void fsnotify_mark_detach(fsnotify_mark *mark)
{
    WARN_ON_ONCE(!mutex_is_locked(&mark->group->mark_mutex));
    if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED))
        return;
    mark->flags &= ~FSNOTIFY_MARK_FLAG_ATTACHED;
    list_del_init(&mark->g_list);
    fsnotify_put_mark(mark); // the group list's reference
}

// The ALIVE flag turns back repeated calls, so freeing_mark is not run again. No memory is freed
// here; that follows the last put.
void fsnotify_mark_free(fsnotify_mark *mark)
{
    notify_group *group = mark->group;
    if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE))
        return;
    mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
    if (group->ops->freeing_mark)
        group->ops->freeing_mark(mark, group);
}

// The caller needs its own reference, because the detach may drop the last other one while
// fsnotify_mark_free still reads the mark. For a newly added mark the count goes from 2 to 1 here.
void fsnotify_destroy_mark(fsnotify_mark *mark, notify_group *group)
{
    fsnotify_group_lock(group);
    fsnotify_mark_detach(mark);
    fsnotify_group_unlock(group);
    fsnotify_mark_free(mark);
}

void fsnotify_wait_marks_destroyed()
{
    // Without set-up reapers no mark was ever queued. The flush covers marks, not the connectors'
    // work item.
    if (reapers_ready)
        flush_delayed_work(&reaper_work);
}

// Bit n of the mask selects object type n, so a type with value 2 is matched by 0x4.
void fsnotify_group_clear_marks(notify_group *group, unsigned obj_type_mask)
{
    LIST_HEAD(to_free);
    list_head *head = &to_free;
    if (obj_type_mask == FSNOTIFY_OBJ_ALL_TYPES) {
        head = &group->marks_list;
    } else {
        fsnotify_group_lock(group);
        fsnotify_mark *mark, *lmark;
        // A private list lets the loop below drop the lock between marks without meeting
        // unselected ones. Another task may still unlink a mark from it under the same lock, so
        // each pass reads the head anew.
        list_for_each_entry_safe(mark, lmark, &group->marks_list, g_list)
            if (mark->connector && ((1u << mark->connector->type) & obj_type_mask))
                list_move(&mark->g_list, &to_free);
        fsnotify_group_unlock(group);
    }
    for (;;) {
        fsnotify_group_lock(group);
        if (list_empty(head)) {
            fsnotify_group_unlock(group);
            break;
        }
        fsnotify_mark *mark = list_first_entry(head, fsnotify_mark, g_list);
        fsnotify_mark_get(mark);
        fsnotify_mark_detach(mark);
        fsnotify_group_unlock(group);
        fsnotify_mark_free(mark);
        fsnotify_put_mark(mark);
    }
}

void fsnotify_object_clear_marks(fsnotify_mark_connector **connp)
{
    int idx = srcu_read_lock(&fsnotify_mark_srcu);
    fsnotify_mark_connector *conn = __atomic_load_n(connp, __ATOMIC_ACQUIRE);
    if (!conn) {
        srcu_read_unlock(&fsnotify_mark_srcu, idx);
        return;
    }
    // The last visited mark stays referenced until the next one is, because a mark leaves the list
    // only with its last reference. For marks A and B: take A, destroy A, step to B, take B, put
    // A, destroy B.
    fsnotify_mark *old_mark = nullptr;
    for (hlist_node *n = conn->list.first; n; n = n->next) {
        fsnotify_mark *mark = hlist_entry(n, fsnotify_mark, obj_list);
        fsnotify_mark_get(mark);
        if (old_mark)
            fsnotify_put_mark(old_mark);
        old_mark = mark;
        fsnotify_destroy_mark(mark, mark->group);
    }
    // Detach now so the inode is not pinned until every mark reference goes.
    u16 type;
    inode *objp = fsnotify_detach_connector_from_object(conn, &type);
    // The connector is already detached, so if old_mark was the last one listed, this put finds no
    // second inode to drop and queues the connector for freeing.
    if (old_mark)
        fsnotify_put_mark(old_mark);
    fsnotify_drop_object(type, objp);
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
}

// Trades the SRCU read section for references, so the caller can sleep while the marks stay. On
// true the read section has ended; on false it is still held and the pins made so far are undone.
bool fsnotify_pin_marks_for_wait(fsnotify_iter_info *iter_info)
{
    int type;
    for (type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
        fsnotify_mark *mark = iter_info->marks[type];
        if (!mark)
            continue;
        if (!atomic_read(&mark->refcnt) || !(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED))
            goto fail;
        fsnotify_mark_get(mark);
        atomic_inc(&mark->group->user_waits);
    }
    srcu_read_unlock(&fsnotify_mark_srcu, iter_info->srcu_idx);
    return true;
fail:
    // Undoes just the slots before the failing one: a failure at slot 3 revisits 2, 1 and 0,
    // skipping empty ones.
    for (type--; type >= 0; type--) {
        fsnotify_mark *mark = iter_info->marks[type];
        if (!mark)
            continue;
        notify_group *group = mark->group;
        fsnotify_put_mark(mark);
        if (atomic_dec_and_test(&group->user_waits) && group->shutdown)
            wake_up(&group->notification_waitq);
    }
    return false;
}

// Counterpart of a successful fsnotify_pin_marks_for_wait. The read section is entered before the
// puts, so the reaper cannot drop a mark's group reference while the loop still uses the group.
void fsnotify_unpin_marks(fsnotify_iter_info *iter_info)
{
    iter_info->srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
    for (fsnotify_mark *mark : iter_info->marks) {
        if (!mark)
            continue;
        notify_group *group = mark->group;
        fsnotify_put_mark(mark);
        if (atomic_dec_and_test(&group->user_waits) && group->shutdown)
            wake_up(&group->notification_waitq);
    }
}
