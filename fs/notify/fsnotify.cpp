// The notification dispatcher: an event on an object finds the marks of
// every listening group on the object's inode, its parent, its mount and
// its super block, merges them group by group in priority order, applies
// the ignore masks and hands the event to each interested group once.
#include <morvu/fsnotify.h>
#include <morvu/bug.h>
#include <morvu/dcache.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/mount.h>
#include <morvu/panic.h>
#include <morvu/path.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/srcu.h>
#include <morvu/wait.h>

// Readers enter this domain in fsnotify() before taking the first mark and leave after the last
// handler returns. Sleepable RCU is needed because handlers run inside the section and may block.
constinit srcu_domain fsnotify_mark_srcu = {};
kmem_cache *fsnotify_mark_connector_cachep;

namespace {

// A path is the one kind of data that carries a mount. For other kinds the null result means that
// no mount marks are consulted.
const path *fsnotify_data_path(const void *data, int type)
{
    return type == FSNOTIFY_EVENT_PATH ? static_cast<const path *>(data) : nullptr;
}

dentry *fsnotify_data_dentry(const void *data, int type)
{
    switch (type) {
    case FSNOTIFY_EVENT_DENTRY:
        return const_cast<dentry *>(static_cast<const dentry *>(data));
    case FSNOTIFY_EVENT_PATH:
        return static_cast<const path *>(data)->dentry;
    default:
        return nullptr;
    }
}

// The result can be null even for a known type, since a negative dentry has no inode.
inode *fsnotify_data_inode(const void *data, int type)
{
    switch (type) {
    case FSNOTIFY_EVENT_INODE:
        return const_cast<inode *>(static_cast<const inode *>(data));
    case FSNOTIFY_EVENT_DENTRY:
        return d_inode(static_cast<const dentry *>(data));
    case FSNOTIFY_EVENT_PATH:
        return d_inode(static_cast<const path *>(data)->dentry);
    case FSNOTIFY_EVENT_ERROR:
        return static_cast<const fs_error_report *>(data)->in;
    default:
        return nullptr;
    }
}

// Null for an unknown type; fsnotify() then falls back to the super block of the inode it was
// given.
super_block *fsnotify_data_sb(const void *data, int type)
{
    switch (type) {
    case FSNOTIFY_EVENT_INODE:
        return static_cast<const inode *>(data)->i_sb;
    case FSNOTIFY_EVENT_DENTRY:
        return static_cast<const dentry *>(data)->d_sb;
    case FSNOTIFY_EVENT_PATH:
        return static_cast<const path *>(data)->dentry->d_sb;
    case FSNOTIFY_EVENT_ERROR:
        return static_cast<const fs_error_report *>(data)->sb;
    default:
        return nullptr;
    }
}

// The event bits count for children only together with FS_EVENT_ON_CHILD. A directory mask holding
// just FS_MODIFY yields 0; with the flag added it yields FS_MODIFY.
u32 fsnotify_inode_watches_children(const inode *in)
{
    if (!(in->i_fsnotify_mask & FS_EVENT_ON_CHILD))
        return 0;
    return in->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD;
}

u32 fsnotify_parent_needed_mask(u32 mask)
{
    if (!(mask & FS_EVENT_ON_CHILD))
        return 0;
    return mask & FS_EVENTS_POSS_ON_CHILD;
}

// Do the inode, its super block or the mount want parent and name?
bool fsnotify_event_needs_parent(inode *in, mount *mnt, u32 mask)
{
    // Marks on a directory itself don't ask for its parent here; a watching parent is still
    // reached through DF_PARENT_WATCHED in __fsnotify_parent().
    if (mask & FS_ISDIR)
        return false;
    u32 marks_mask = fsnotify_parent_needed_mask(in->i_fsnotify_mask);
    marks_mask |= fsnotify_parent_needed_mask(in->i_sb->s_fsnotify_mask);
    if (mnt)
        marks_mask |= fsnotify_parent_needed_mask(mnt->mnt_fsnotify_mask);
    return mask & marks_mask;
}

u32 fsnotify_ignored_events(const fsnotify_mark *mark) { return mark->ignore_mask & ALL_FSNOTIFY_EVENTS; }

// The ignore mask with the directory and child flags that take effect.
u32 fsnotify_ignore_mask(const fsnotify_mark *mark)
{
    // With FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS the ignore mask speaks for itself. Otherwise
    // directories are always covered, and children are covered exactly when the mark's normal mask
    // watches them, whatever the ignore mask says about either.
    u32 ignore_mask = mark->ignore_mask;
    if (mark->flags & FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS)
        return ignore_mask;
    ignore_mask |= FS_ISDIR;
    ignore_mask &= ~FS_EVENT_ON_CHILD;
    ignore_mask |= mark->mask & FS_EVENT_ON_CHILD;
    return ignore_mask;
}

u32 fsnotify_effective_ignore_mask(const fsnotify_mark *mark, bool is_dir, int iter_type)
{
    u32 ignore_mask = fsnotify_ignored_events(mark);
    if (!ignore_mask)
        return 0;
    // For a non-directory event on the object itself, neither flag matters, so the event bits
    // suffice.
    if (!is_dir && iter_type != FSNOTIFY_ITER_TYPE_PARENT)
        return ignore_mask;
    ignore_mask = fsnotify_ignore_mask(mark);
    // An ignore mask without FS_ISDIR has no effect on directory events; likewise, below, one
    // without FS_EVENT_ON_CHILD has none when the mark sits on the parent.
    if (is_dir && !(ignore_mask & FS_ISDIR))
        return 0;
    if (iter_type == FSNOTIFY_ITER_TYPE_PARENT && !(ignore_mask & FS_EVENT_ON_CHILD))
        return 0;
    return ignore_mask;
}

int fsnotify_deliver_to_mark(notify_group *group, fsnotify_mark *mark, u32 mask, const void *data, int data_type,
                             inode *dir, const qstr *name, u32 cookie)
{
    const path *p = fsnotify_data_path(data, data_type);
    inode *in = fsnotify_data_inode(data, data_type);
    const notify_group_ops *ops = group->ops;
    // Groups that supply handle_event are served in send_to_group() and don't come this way, so
    // the simpler callback must exist.
    if (WARN_ON_ONCE(!ops->handle_inode_event))
        return 0;
    if (WARN_ON_ONCE(!in && !dir))
        return 0;
    // The mark can opt out of events on unlinked objects. This is checked for path events alone,
    // as p is null otherwise.
    if ((mark->flags & FSNOTIFY_MARK_FLAG_EXCL_UNLINK) && p && d_unlinked(p->dentry))
        return 0;
    // The event was sent with two marks: this one must want it too.
    if (!(mask & mark->mask & ALL_FSNOTIFY_EVENTS))
        return 0;
    return ops->handle_inode_event(mark, mask, in, dir, name, cookie);
}

fsnotify_mark *iter_mark(const fsnotify_iter_info *info, int type)
{
    // The slot may hold a mark of another group that is waiting for its turn, so the pointer
    // counts only if its bit is set in report_mask.
    return (info->report_mask & (1u << type)) ? info->marks[type] : nullptr;
}

int fsnotify_handle_event(notify_group *group, u32 mask, const void *data, int data_type, inode *dir,
                          const qstr *name, u32 cookie, fsnotify_iter_info *iter_info)
{
    fsnotify_mark *inode_mark = iter_mark(iter_info, FSNOTIFY_ITER_TYPE_INODE);
    fsnotify_mark *parent_mark = iter_mark(iter_info, FSNOTIFY_ITER_TYPE_PARENT);
    // The simple callback takes an inode and a directory, so groups using it are expected to have
    // no super block or mount marks.
    if (WARN_ON_ONCE(iter_mark(iter_info, FSNOTIFY_ITER_TYPE_SB)) ||
        WARN_ON_ONCE(iter_mark(iter_info, FSNOTIFY_ITER_TYPE_VFSMOUNT)))
        return 0;
    // Per-inode backends see a rename only within one directory.
    if (mask & FS_RENAME) {
        dentry *moved = fsnotify_data_dentry(data, data_type);
        // If the moved dentry's parent is not dir, neither the parent mark nor the inode mark gets
        // the event.
        if (!moved || dir != moved->d_parent->d_inode)
            return 0;
    }
    if (parent_mark) {
        // The parent goes first because it needs the child flag, dir and name, which are stripped
        // below. A nonzero result ends the delivery before the object's own mark is tried.
        int ret = fsnotify_deliver_to_mark(group, parent_mark, mask, data, data_type, dir, name, 0);
        if (ret)
            return ret;
    }
    if (!inode_mark)
        return 0;
    if (mask & FS_EVENT_ON_CHILD) {
        // The child's own watcher sees a plain event without the name.
        mask &= ~FS_EVENT_ON_CHILD;
        dir = nullptr;
        name = nullptr;
    }
    return fsnotify_deliver_to_mark(group, inode_mark, mask, data, data_type, dir, name, cookie);
}

__always_inline int send_to_group(u32 mask, const void *data, int data_type, inode *dir, const qstr *name, u32 cookie,
                                  fsnotify_iter_info *iter_info)
{
    notify_group *group = nullptr;
    const u32 test_mask = mask & ALL_FSNOTIFY_EVENTS;
    u32 marks_mask = 0, marks_ignore_mask = 0;
    const bool is_dir = mask & FS_ISDIR;
    if (!iter_info->report_mask)
        return 0;
    // Only the reported types have marks to look at.
    const unsigned reported = iter_info->report_mask;
    // A modification voids the ignore masks that aren't marked to survive it. This must precede
    // the loop that collects ignore masks, or the modify event itself would still be suppressed by
    // them.
    if (mask & FS_MODIFY) {
        // Clearing the lowest set bit each time visits the reported types in rising order: 0b1010
        // gives type 1, then type 3.
        for (unsigned bits = reported; bits; bits &= bits - 1) {
            fsnotify_mark *mark = iter_info->marks[__builtin_ctz(bits)];
            if (mark && !(mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
                mark->ignore_mask = 0;
        }
    }
    for (unsigned bits = reported; bits; bits &= bits - 1) {
        const int type = __builtin_ctz(bits);
        fsnotify_mark *mark = iter_info->marks[type];
        if (!mark)
            continue;
        // All reported marks belong to the same group, so it doesn't matter which one sets this
        // last.
        group = mark->group;
        marks_mask |= mark->mask;
        marks_ignore_mask |= fsnotify_effective_ignore_mask(mark, is_dir, type);
    }
    // The masks are merged over the group's marks, so one mark can silence another. If the inode
    // mark wants FS_MODIFY and the mount mark effectively ignores it, the remainder is 0 and the
    // group hears nothing.
    if (!(test_mask & marks_mask & ~marks_ignore_mask))
        return 0;
    if (group->ops->handle_event)
        return group->ops->handle_event(group, mask, data, data_type, dir, name, cookie, iter_info);
    return fsnotify_handle_event(group, mask, data, data_type, dir, name, cookie, iter_info);
}

fsnotify_mark *fsnotify_first_mark(fsnotify_mark_connector *const *connp)
{
    // The acquire load makes the connector's contents visible along with its pointer, since no
    // lock is held here. The caller must be inside the SRCU read section.
    fsnotify_mark_connector *conn = __atomic_load_n(connp, __ATOMIC_ACQUIRE);
    if (!conn || !conn->list.first)
        return nullptr;
    return hlist_entry(conn->list.first, fsnotify_mark, obj_list);
}

fsnotify_mark *fsnotify_next_mark(fsnotify_mark *mark)
{
    if (!mark || !mark->obj_list.next)
        return nullptr;
    return hlist_entry(mark->obj_list.next, fsnotify_mark, obj_list);
}

// Chooses the group that comes first among the current marks; false when none is left.
bool fsnotify_iter_select_report_types(fsnotify_iter_info *iter_info, notify_group **current)
{
    // One step of a merge over several lists: every slot points at the head of what remains of its
    // list. This works only if each list is sorted by fsnotify_group_order(); otherwise a group
    // could come up twice.
    notify_group *max_prio_group = nullptr;
    for (fsnotify_mark *mark : iter_info->marks)
        if (mark && fsnotify_group_order(max_prio_group, mark->group) > 0)
            max_prio_group = mark->group;
    if (!max_prio_group)
        return false;
    *current = max_prio_group;
    // Rebuilt for each group, so bits of the previous round don't leak into this one.
    iter_info->report_mask = 0;
    for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
        fsnotify_mark *mark = iter_info->marks[type];
        if (!mark || mark->group != max_prio_group)
            continue;
        // A parent mark takes part only if it watches children.
        if (type == FSNOTIFY_ITER_TYPE_PARENT && !(mark->mask & FS_EVENT_ON_CHILD) &&
            !(fsnotify_ignore_mask(mark) & FS_EVENT_ON_CHILD))
            continue;
        iter_info->report_mask |= 1u << type;
    }
    // True even when report_mask stayed 0, as for a group whose sole mark is a parent mark that
    // doesn't watch children. send_to_group() then returns 0 and the caller steps past that group.
    return true;
}

void fsnotify_iter_next(fsnotify_iter_info *iter_info, notify_group *current)
{
    // Tests the group, not report_mask, so a parent mark that was left out also advances. Without
    // that the same group would be selected forever.
    for (fsnotify_mark *&mark : iter_info->marks)
        if (mark && mark->group == current)
            mark = fsnotify_next_mark(mark);
}

constinit u32 fsnotify_sync_cookie = 0;

} // namespace

// A positive result puts b first, a negative one a. Priorities 0 and 2 give 1, so the second group
// leads. Null sorts last, which lets the first mark found win against the empty start value in the
// selection loop. Zero means the same group, so distinct groups never tie.
int fsnotify_group_order(const notify_group *a, const notify_group *b)
{
    if (a == b)
        return 0;
    if (!a)
        return 1;
    if (!b)
        return -1;
    if (a->priority < b->priority)
        return 1;
    if (a->priority > b->priority)
        return -1;
    // Equal priorities: the record at the higher address first.
    return a < b ? 1 : -1;
}

int fsnotify(u32 mask, const void *data, int data_type, inode *dir, const qstr *name, inode *in, u32 cookie)
{
    const path *p = fsnotify_data_path(data, data_type);
    super_block *sb = fsnotify_data_sb(data, data_type);
    mount *mnt = p ? p->mnt : nullptr;
    inode *inode2 = nullptr;
    int inode2_type = FSNOTIFY_ITER_TYPE_INODE2;
    if (!in) {
        // A directory-entry event: reported on the directory.
        in = dir;
        if (mask & FS_RENAME) {
            dentry *moved = fsnotify_data_dentry(data, data_type);
            // A rename concerns two directories: dir, and the parent of the dentry passed as data.
            // If they are the same, both slots hold the same mark and its group is still called
            // once.
            inode2 = moved ? moved->d_parent->d_inode : nullptr;
        }
    } else if (mask & FS_EVENT_ON_CHILD) {
        // An event on a child: the object stays in the inode slot, and the directory takes the
        // parent slot, where the child rules for masks apply.
        inode2 = dir;
        inode2_type = FSNOTIFY_ITER_TYPE_PARENT;
    }
    if (!sb && in)
        sb = in->i_sb;
    if (!sb)
        return 0;
    // Cheap exit for the case that nobody watches, taken before the SRCU section is entered.
    if (!sb->s_fsnotify_marks && (!mnt || !mnt->mnt_fsnotify_marks) && (!in || !in->i_fsnotify_marks) &&
        (!inode2 || !inode2->i_fsnotify_marks))
        return 0;
    // Second filter: the union of the objects' summary masks. If it lacks the event, no list needs
    // walking. Ignore masks play no part yet; send_to_group() applies them per group.
    u32 marks_mask = sb->s_fsnotify_mask;
    if (mnt)
        marks_mask |= mnt->mnt_fsnotify_mask;
    if (in)
        marks_mask |= in->i_fsnotify_mask;
    if (inode2)
        marks_mask |= inode2->i_fsnotify_mask;
    if (!((mask & ALL_FSNOTIFY_EVENTS) & marks_mask))
        return 0;
    fsnotify_iter_info iter_info = {};
    iter_info.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
    // One bit per slot that really holds a mark, used below to spot the single-mark case.
    unsigned present = 0;
    auto take = [&](int type, fsnotify_mark_connector *const *connp) {
        fsnotify_mark *mark = fsnotify_first_mark(connp);
        iter_info.marks[type] = mark;
        if (mark)
            present |= 1u << type;
    };
    take(FSNOTIFY_ITER_TYPE_SB, &sb->s_fsnotify_marks);
    if (mnt)
        take(FSNOTIFY_ITER_TYPE_VFSMOUNT, &mnt->mnt_fsnotify_marks);
    if (in)
        take(FSNOTIFY_ITER_TYPE_INODE, &in->i_fsnotify_marks);
    if (inode2)
        take(inode2_type, &inode2->i_fsnotify_marks);
    int ret = 0;
    // A single mark, the usual case: its group is the only one, so there is
    // nothing to order and no next mark to step to.
    if (present && !(present & (present - 1))) {
        const int type = __builtin_ctz(present);
        fsnotify_mark *mark = iter_info.marks[type];
        // One occupied slot isn't enough: the list behind it may hold marks of further groups, and
        // those need the general loop.
        if (!mark->obj_list.next) {
            // Same condition as in fsnotify_iter_select_report_types(), which this path bypasses.
            // Keep the two in step.
            if (type != FSNOTIFY_ITER_TYPE_PARENT || (mark->mask & FS_EVENT_ON_CHILD) ||
                (fsnotify_ignore_mask(mark) & FS_EVENT_ON_CHILD)) {
                iter_info.report_mask = present;
                ret = send_to_group(mask, data, data_type, dir, name, cookie, &iter_info);
                // A handler's result reaches the caller for permission events alone; other events
                // can't be refused.
                if (!(mask & ALL_FSNOTIFY_PERM_EVENTS))
                    ret = 0;
            }
            srcu_read_unlock(&fsnotify_mark_srcu, iter_info.srcu_idx);
            return ret;
        }
    }
    notify_group *current_group = nullptr;
    while (fsnotify_iter_select_report_types(&iter_info, &current_group)) {
        ret = send_to_group(mask, data, data_type, dir, name, cookie, &iter_info);
        // The first group to refuse a permission event settles it, and groups later in the order
        // aren't asked. For other events the result is dropped and the loop goes on to the next
        // group.
        if (ret && (mask & ALL_FSNOTIFY_PERM_EVENTS))
            break;
        ret = 0;
        fsnotify_iter_next(&iter_info, current_group);
    }
    srcu_read_unlock(&fsnotify_mark_srcu, iter_info.srcu_idx);
    return ret;
}

namespace {

// The event with the parent and the name: the parent watches its children,
// or a mark on the object asks for them.
noinline int fsnotify_parent_named(dentry *d, inode *in, u32 mask, const void *data, int data_type,
                                   bool parent_watched, bool parent_needed)
{
    // Takes a reference, so the parent and its inode stay valid until the dput() below, even if d
    // is moved meanwhile.
    dentry *parent = dget_parent(d);
    inode *p_inode = parent->d_inode;
    name_snapshot name;
    const qstr *file_name = nullptr;
    const u32 p_mask = fsnotify_inode_watches_children(p_inode);
    // The child's flag is a cached hint and can outlast the parent's interest. It is corrected
    // here on the first event that finds it stale, so later events skip this slower path.
    if (unlikely(parent_watched && !p_mask))
        fsnotify_update_children_flags(p_inode);
    const bool parent_interested = mask & p_mask & ALL_FSNOTIFY_EVENTS;
    if (parent_needed || parent_interested) {
        WARN_ON_ONCE(in != fsnotify_data_inode(data, data_type));
        // The snapshot keeps the name stable against a concurrent rename while handlers use it, so
        // it must be released only after fsnotify() returns.
        take_dentry_name_snapshot(&name, d);
        file_name = &name.name;
        // Set only if the parent itself wants the event. When just a mark on the object, mount or
        // super block needs the name, dir and name are passed but the parent's marks aren't
        // consulted.
        if (parent_interested)
            mask |= FS_EVENT_ON_CHILD;
    }
    int ret = fsnotify(mask, data, data_type, p_inode, file_name, in, 0);
    if (file_name)
        release_dentry_name_snapshot(&name);
    dput(parent);
    return ret;
}

} // namespace

int __fsnotify_parent(dentry *d, u32 mask, const void *data, int data_type)
{
    const path *p = fsnotify_data_path(data, data_type);
    mount *mnt = p ? p->mnt : nullptr;
    inode *in = d_inode(d);
    // Reading the flag on the child avoids taking a reference on the parent for each event.
    const bool parent_watched = d->d_flags & DF_PARENT_WATCHED;
    if (!in->i_fsnotify_marks && !in->i_sb->s_fsnotify_marks && (!mnt || !mnt->mnt_fsnotify_marks) &&
        !parent_watched)
        return 0;
    const bool parent_needed = fsnotify_event_needs_parent(in, mnt, mask);
    if (parent_watched || parent_needed)
        return fsnotify_parent_named(d, in, mask, data, data_type, parent_watched, parent_needed);
    return fsnotify(mask, data, data_type, nullptr, nullptr, in, 0);
}

int fsnotify_file_watched(file *f, u32 mask)
{
    dentry *d = f->f_location.dentry;
    inode *in = d_inode(d);
    if (S_ISDIR(in->i_mode)) {
        mask |= FS_ISDIR;
        // For a directory whose parent isn't watching, the parent lookup is skipped and the event
        // goes out without a name.
        if (!(d->d_flags & DF_PARENT_WATCHED))
            return fsnotify(mask, &f->f_location, FSNOTIFY_EVENT_PATH, nullptr, nullptr, in, 0);
    }
    // A root dentry is its own parent, so there is no directory to report to.
    if (IS_ROOT(d))
        return fsnotify(mask, &f->f_location, FSNOTIFY_EVENT_PATH, nullptr, nullptr, in, 0);
    return __fsnotify_parent(d, mask, &f->f_location, FSNOTIFY_EVENT_PATH);
}

void fsnotify_update_children_flags(inode *in)
{
    if (!S_ISDIR(in->i_mode))
        return;
    // Copies the directory's current interest into its children's flags. Call it whenever that
    // interest may have changed: a missing flag could hide events from the parent, while a stale
    // one merely costs time.
    const bool watched = fsnotify_inode_watches_children(in);
    dentry *alias;
    hlist_for_each_entry(alias, &in->i_dentry, d_alias) {
        dentry *child;
        list_for_each_entry(child, &alias->d_subdirs, d_child) {
            // Negative dentries are passed over, as there is no object behind them to report on.
            if (!child->d_inode)
                continue;
            if (watched)
                child->d_flags |= DF_PARENT_WATCHED;
            else
                child->d_flags &= ~DF_PARENT_WATCHED;
        }
    }
}

// Ties together the events of one operation. The first value is 1, and relaxed order is enough
// because only distinctness matters; the counter wraps after 2^32 calls.
u32 fsnotify_get_cookie() { return __atomic_add_fetch(&fsnotify_sync_cookie, 1, __ATOMIC_RELAXED); }

void __fsnotify_inode_delete(inode *in) { fsnotify_object_clear_marks(&in->i_fsnotify_marks); }

void fsnotify_mount_teardown(mount *m) { fsnotify_object_clear_marks(&m->mnt_fsnotify_marks); }

void fsnotify_sb_teardown(super_block *sb)
{
    inode *iput_inode = nullptr;
    inode *in;
    list_for_each_entry(in, &sb->s_inodes, i_sb_list) {
        // Inodes being set up or torn down can't be pinned here.
        if (in->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW))
            continue;
        if (!atomic_read(&in->i_count))
            continue;
        // The current inode is pinned before the previous one is let go, so the walk always has a
        // live entry to step on from. On the first pass iput_inode is null.
        inode_ref_inc(in);
        iput(iput_inode);
        if (fsnotify_sb_has_watchers(sb))
            (void)fsnotify(FS_UNMOUNT | (S_ISDIR(in->i_mode) ? FS_ISDIR : 0), in, FSNOTIFY_EVENT_INODE, nullptr,
                           nullptr, in, 0);
        // Must follow the unmount event: with the marks gone, nobody would receive it.
        __fsnotify_inode_delete(in);
        iput_inode = in;
        cond_resched();
    }
    // Drops the pin left over from the last inode of the walk.
    iput(iput_inode);
    // Super block marks go last, since they may also want the unmount events sent in the loop.
    fsnotify_object_clear_marks(&sb->s_fsnotify_marks);
    // Connectors still hold references (their inodes, their counts).
    wait_queue *wq = __var_waitqueue(&sb->s_fsnotify_connectors);
    wait_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        // Queue first, then test the count. In the other order a wake-up between the test and
        // schedule() would be lost and the unmount would sleep on.
        prepare_to_wait(wq, &w, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&sb->s_fsnotify_connectors))
            break;
        schedule();
    }
    finish_wait(wq, &w);
}

int __init fsnotify_core_init()
{
    // Without the domain no event could be dispatched, so failure stops the boot. SLAB_PANIC does
    // the same for the cache, which is why its pointer isn't checked.
    if (init_srcu_struct(&fsnotify_mark_srcu))
        panic("initializing fsnotify_mark_srcu");
    fsnotify_mark_connector_cachep =
        kmem_cache_create("fsnotify_mark_connector", sizeof(fsnotify_mark_connector), 0, SLAB_PANIC, nullptr);
    return 0;
}
core_startup_call(fsnotify_core_init);
