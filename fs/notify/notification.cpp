// The event queue of a group: a length limit with one overflow event that
// stands for everything dropped, merging with the queue's last event, and
// wake-ups of readers and of asynchronous-notification owners.
#include <morvu/fsnotify.h>
#include <morvu/bug.h>
#include <morvu/fcntl.h>

int fsnotify_queue_event(notify_group *group, notify_event *event, fsnotify_merge_fn merge,
                         fsnotify_insert_fn insert)
{
    int ret = FSNOTIFY_QUEUED;
    list_head *list = &group->notification_list;
    spin_lock(&group->notification_lock);
    if (group->shutdown) {
        spin_unlock(&group->notification_lock);
        return FSNOTIFY_OVERFLOW;
    }
    if (event == group->overflow_event || group->q_len >= group->max_events) {
        ret = FSNOTIFY_OVERFLOW;
        // One overflow marker per episode: it may be queued only once.
        if (!list_empty(&group->overflow_event->list)) {
            spin_unlock(&group->notification_lock);
            return ret;
        }
        event = group->overflow_event;
    } else if (!list_empty(list) && merge) {
        ret = merge(group, event);
        if (ret) {
            spin_unlock(&group->notification_lock);
            return ret;
        }
    }
    group->q_len++;
    list_add_tail(&event->list, list);
    if (insert)
        insert(group, event);
    spin_unlock(&group->notification_lock);
    // Readers join the wait queue before they test the list under the
    // lock: one that is not on the queue yet will see this event.
    if (waitqueue_active(&group->notification_waitq))
        wake_up(&group->notification_waitq);
    kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
    return ret;
}

notify_event *fsnotify_queue_peek(notify_group *group)
{
    return list_first_entry_or_null(&group->notification_list, notify_event, list);
}

notify_event *fsnotify_queue_pop(notify_group *group)
{
    notify_event *event = fsnotify_queue_peek(group);
    if (!event)
        return nullptr;
    list_del_init(&event->list);
    group->q_len--;
    return event;
}

void fsnotify_event_free(notify_group *group, notify_event *event)
{
    if (!event || event == group->overflow_event)
        return;
    WARN_ON(!list_empty(&event->list));
    group->ops->free_event(group, event);
}

void fsnotify_queue_flush(notify_group *group)
{
    spin_lock(&group->notification_lock);
    while (!fsnotify_queue_empty(group)) {
        notify_event *event = fsnotify_queue_pop(group);
        spin_unlock(&group->notification_lock);
        fsnotify_event_free(group, event);
        spin_lock(&group->notification_lock);
    }
    spin_unlock(&group->notification_lock);
}
