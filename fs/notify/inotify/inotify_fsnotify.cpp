// inotify's side of the notification core: events of a watched inode
// become queued records (merged with an identical last one), a one-shot
// watch goes after its event, and a removed watch leaves an ignored record.
#include "inotify.h"
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Turns a hit on a mark into a record on the group's queue, and takes a mark apart again.
// inotify_handle_inode_event builds the record and has inotify_merge compare it with the queue's
// tail. When a mark is freed, inotify_freeing_mark sends the ignored record through that same
// handler and then clears the mark's entry in the descriptor table. The mark's wd links the two:
// at -1 the handler drops the event.
kmem_cache *inotify_inode_mark_cachep;

namespace {

// Needs a queue that is not empty, since it reads the last entry unchecked. Two records in a row
// with equal masks, wd 3 and name "a" give 1, so one is enough; with a different event between
// them both stay. The cookie is not compared.
int inotify_merge(notify_group *group, notify_event *fse)
{
    auto *last = container_of(list_last_entry(&group->notification_list, notify_event, list), inotify_event_info, fse);
    auto *event = container_of(fse, inotify_event_info, fse);
    // An ignored record always stands alone.
    if (last->mask & FS_IN_IGNORED)
        return 0;
    if (last->mask == event->mask && last->wd == event->wd && last->name_len == event->name_len &&
        !memcmp(last->name, event->name, event->name_len))
        return 1;
    return 0;
}

// Undoes the table entry made by inotify_new_watch. Each path leaves wd at -1, but the entry and
// its reference go only when the table really maps wd to this mark.
void inotify_remove_from_idr(notify_group *group, inotify_inode_mark *i_mark)
{
    inotify_group_data *data = inotify_data(group);
    const int wd = i_mark->wd;
    spin_lock(&data->idr_lock);
    if (wd == -1) {
        WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", i_mark, wd,
                  i_mark->fsn_mark.group);
        goto out;
    }
    {
        auto *found = static_cast<inotify_inode_mark *>(idr_find(&data->wds, (unsigned long)wd));
        if (unlikely(!found)) {
            WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", i_mark, wd,
                      i_mark->fsn_mark.group);
            goto out;
        }
        if (unlikely(found != i_mark)) {
            WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p\n",
                      "inotify_remove_from_idr", i_mark, wd, i_mark->fsn_mark.group, found);
            goto out;
        }
        // One reference for the table, one taken by this lookup.
        fsnotify_mark_get(&found->fsn_mark);
        BUG_ON(atomic_read(&i_mark->fsn_mark.refcnt) < 2);
        idr_remove(&data->wds, (unsigned long)wd);
        fsnotify_put_mark(&found->fsn_mark);
        fsnotify_put_mark(&i_mark->fsn_mark);
    }
out:
    i_mark->wd = -1;
    spin_unlock(&data->idr_lock);
}

// The order matters: the handler ignores a mark whose wd is -1, so the ignored record must be
// queued before the table entry goes. The uncharge answers the charge taken in inotify_new_watch.
void inotify_freeing_mark(fsnotify_mark *fsn_mark, notify_group *group)
{
    (void)inotify_handle_inode_event(fsn_mark, FS_IN_IGNORED, nullptr, nullptr, nullptr, 0);
    auto *i_mark = container_of(fsn_mark, inotify_inode_mark, fsn_mark);
    inotify_remove_from_idr(group, i_mark);
    ucount_uncharge(inotify_data(group)->ucounts, UCOUNT_INOTIFY_WATCHES);
}

// Runs from the last fsnotify_put_group. private_data is null when inotify_new_group ran out of
// memory, and ucounts is null when the instance charge was refused, so both are tested.
void inotify_free_group_priv(notify_group *group)
{
    inotify_group_data *data = inotify_data(group);
    if (!data)
        return;
    // Every watch should have gone through the freeing hook by now.
    idr_for_each(
        &data->wds,
        [](int id, void *p, void *) {
            auto *i_mark = static_cast<inotify_inode_mark *>(p);
            WARN_ONCE(1,
                      "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n",
                      id, p, i_mark->fsn_mark.group);
            return 0;
        },
        nullptr);
    idr_destroy(&data->wds);
    if (data->ucounts)
        ucount_uncharge(data->ucounts, UCOUNT_INOTIFY_INSTANCES);
    kfree(data);
}

void inotify_free_event(notify_group *, notify_event *fse) { kfree(container_of(fse, inotify_event_info, fse)); }

void inotify_free_mark(fsnotify_mark *fsn_mark)
{
    kmem_cache_free(inotify_inode_mark_cachep, container_of(fsn_mark, inotify_inode_mark, fsn_mark));
}

} // namespace

int inotify_handle_inode_event(fsnotify_mark *inode_mark, u32 mask, inode *, inode *, const qstr *name, u32 cookie)
{
    auto *i_mark = container_of(inode_mark, inotify_inode_mark, fsn_mark);
    notify_group *group = inode_mark->group;
    if (i_mark->wd == -1)
        return 0;
    u32 len = name ? name->len : 0;
    auto *event = static_cast<inotify_event_info *>(kmalloc(sizeof(inotify_event_info) + len + 1, GFP_KERNEL));
    // With no memory for a record, the overflow record made in advance is queued instead, so the
    // reader can learn that events were lost.
    if (unlikely(!event)) {
        (void)fsnotify_queue_event(group, group->overflow_event, nullptr, nullptr);
        return -ENOMEM;
    }
    // The self events never carried the directory flag.
    if (mask & (FS_MOVE_SELF | FS_DELETE_SELF))
        mask &= ~FS_ISDIR;
    fsnotify_init_event(&event->fse);
    event->mask = mask;
    event->wd = i_mark->wd;
    event->sync_cookie = cookie;
    event->name_len = len;
    if (len)
        memcpy(event->name, name->name, len);
    event->name[len] = 0;
    // Unless the queue took the record it still belongs to this function, for instance after a
    // merge, and has to be freed here.
    if (fsnotify_queue_event(group, &event->fse, inotify_merge, nullptr) != FSNOTIFY_QUEUED)
        fsnotify_event_free(group, &event->fse);
    if (inode_mark->flags & FSNOTIFY_MARK_FLAG_IN_ONESHOT)
        fsnotify_destroy_mark(inode_mark, group);
    return 0;
}

constinit const notify_group_ops inotify_fsnotify_ops = {
    .handle_event = nullptr,
    .handle_inode_event = inotify_handle_inode_event,
    .free_group_priv = inotify_free_group_priv,
    .freeing_mark = inotify_freeing_mark,
    .free_event = inotify_free_event,
    .free_mark = inotify_free_mark,
};
