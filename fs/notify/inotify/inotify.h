// inotify's records: the mark with its watch descriptor, the queued event
// and the group's private data.
#pragma once
#include <morvu/fsnotify.h>
#include <morvu/idr.h>

struct ucount_entry;

struct inotify_inode_mark {
    fsnotify_mark fsn_mark;
    int wd; // -1 while not in the table
};

struct inotify_event_info {
    notify_event fse;
    u32 mask;
    int wd;
    u32 sync_cookie;
    u32 name_len;
    char name[];
};

struct inotify_group_data {
    idr wds;
    spinlock_t idr_lock;
    ucount_entry *ucounts;
};

constexpr u32 IN_ALL_EVENTS = 0xfff;
constexpr u32 IN_ONLYDIR = 0x01000000;
constexpr u32 IN_DONT_FOLLOW = 0x02000000;
constexpr u32 IN_EXCL_UNLINK = 0x04000000;
constexpr u32 IN_MASK_CREATE = 0x10000000;
constexpr u32 IN_MASK_ADD = 0x20000000;
constexpr u32 IN_ONESHOT = 0x80000000;
constexpr u32 INOTIFY_VALID_BITS = 0xf700efff;
constexpr u32 INOTIFY_USER_MASK = 0x4000efff;

inline inotify_group_data *inotify_data(notify_group *group)
{
    return static_cast<inotify_group_data *>(group->private_data);
}

extern const notify_group_ops inotify_fsnotify_ops;
extern struct kmem_cache *inotify_inode_mark_cachep;
int inotify_handle_inode_event(fsnotify_mark *mark, u32 mask, inode *in, inode *dir, const qstr *name,
                               u32 cookie);
// The checks of an add-watch mask before its descriptor is looked at: 0 or
// -EINVAL (the add and create flags together are refused after that).
[[nodiscard]] int inotify_mask_check(u32 mask);
// The mark mask and flags an add-watch mask asks for on an inode.
u32 inotify_arg_to_mask(bool is_dir, u32 arg);
u32 inotify_arg_to_flags(u32 arg);
// The user mask of a mark, as fdinfo shows it.
u32 inotify_mark_user_mask(const fsnotify_mark *mark);
// Bytes of an event's user record: 16 plus the padded name.
inline u32 inotify_round_event_len(u32 name_len) { return name_len ? (name_len + 1 + 15) / 16 * 16 : 0; }
