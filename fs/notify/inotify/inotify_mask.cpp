// The add-watch mask of inotify: its checks, the mark mask and flags it asks
// for, and the user mask a mark shows; apart so that it needs no machine.
#include "inotify.h"
#include <morvu/errno.h>

int inotify_mask_check(u32 mask)
{
    if (mask & ~INOTIFY_VALID_BITS)
        return -EINVAL;
    // A watch has to ask for at least one event.
    if (!(mask & IN_ALL_EVENTS))
        return -EINVAL;
    return 0;
}

u32 inotify_arg_to_mask(bool is_dir, u32 arg)
{
    u32 mask = FS_UNMOUNT;
    if (is_dir)
        mask |= FS_EVENT_ON_CHILD;
    return mask | (arg & IN_ALL_EVENTS);
}

u32 inotify_arg_to_flags(u32 arg)
{
    u32 flags = 0;
    if (arg & IN_EXCL_UNLINK)
        flags |= FSNOTIFY_MARK_FLAG_EXCL_UNLINK;
    if (arg & IN_ONESHOT)
        flags |= FSNOTIFY_MARK_FLAG_IN_ONESHOT;
    return flags;
}

u32 inotify_mark_user_mask(const fsnotify_mark *mark)
{
    u32 mask = mark->mask & IN_ALL_EVENTS;
    if (mark->flags & FSNOTIFY_MARK_FLAG_EXCL_UNLINK)
        mask |= IN_EXCL_UNLINK;
    if (mark->flags & FSNOTIFY_MARK_FLAG_IN_ONESHOT)
        mask |= IN_ONESHOT;
    return mask;
}
