// Notification groups: one per listener instance, holding its marks and its
// event queue; destroyed by stopping the queue, removing the marks and
// waiting for them, then emptying the queue.
#include <morvu/fsnotify.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/file.h>
#include <morvu/sched.h>
#include <morvu/slab.h>

// Creates a group with one reference and carries it to its end. fsnotify_group_get and
// fsnotify_put_group count the holders, and the put that reaches zero calls the owner's
// free_group_priv hook before the memory goes. fsnotify_group_destroy drops its reference last, so
// a group still held elsewhere outlives the teardown.
notify_group *fsnotify_alloc_group(const notify_group_ops *ops, u32 flags)
{
    auto *group = static_cast<notify_group *>(kzalloc(sizeof(notify_group), GFP_KERNEL));
    if (!group)
        return static_cast<notify_group *>(ERR_PTR(-ENOMEM));
    atomic_set(&group->refcnt, 1);
    atomic_set(&group->user_waits, 0);
    spin_lock_init(&group->notification_lock);
    INIT_LIST_HEAD(&group->notification_list);
    init_waitqueue_head(&group->notification_waitq);
    group->max_events = ~0u;
    mutex_init(&group->mark_mutex);
    INIT_LIST_HEAD(&group->marks_list);
    group->ops = ops;
    group->flags = flags;
    return group;
}

void fsnotify_group_get(notify_group *group) { atomic_inc(&group->refcnt); }

void fsnotify_put_group(notify_group *group)
{
    if (!atomic_dec_and_test(&group->refcnt))
        return;
    if (group->ops->free_group_priv)
        group->ops->free_group_priv(group);
    kfree(group);
}

void fsnotify_group_stop(notify_group *group)
{
    spin_lock(&group->notification_lock);
    group->shutdown = true;
    spin_unlock(&group->notification_lock);
}

void fsnotify_group_destroy(notify_group *group)
{
    fsnotify_group_stop(group);
    fsnotify_group_clear_marks(group, FSNOTIFY_OBJ_ALL_TYPES);
    // Tasks waiting for user space hold marks of this group.
    wait_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        // The task joins the wait queue before user_waits is read; the other way round, a wake-up
        // between the read and schedule would be lost.
        prepare_to_wait(&group->notification_waitq, &w, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&group->user_waits))
            break;
        schedule();
    }
    finish_wait(&group->notification_waitq, &w);
    fsnotify_wait_marks_destroyed();
    fsnotify_queue_flush(group);
    // Null when setup failed early, as in inotify_new_group. It is freed only after the flush,
    // because it may still be linked in the queue.
    if (group->overflow_event)
        group->ops->free_event(group, group->overflow_event);
    fsnotify_put_group(group);
}

int fsnotify_group_fasync(int fd, file *f, int on)
{
    auto *group = static_cast<notify_group *>(f->private_data);
    return fasync_helper(fd, f, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}
