// File-change notification: the events every watched file-system operation
// raises, the groups of listeners with their event queues, and the marks
// that tie a group to an inode, a mount or a super block.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/spinlock.h>
#include <morvu/wait.h>
#include <morvu/srcu.h>
#include <morvu/uaccess.h>

struct inode;
struct dentry;
struct qstr;
struct super_block;
struct mount;
struct file;
struct path;
struct seq_file;
struct fasync_struct;
struct mem_cgroup;

// Event bits (the low ones are also the inotify and fanotify event bits).
constexpr u32 FS_ACCESS = 0x1;
constexpr u32 FS_MODIFY = 0x2;
constexpr u32 FS_ATTRIB = 0x4;
constexpr u32 FS_CLOSE_WRITE = 0x8;
constexpr u32 FS_CLOSE_NOWRITE = 0x10;
constexpr u32 FS_OPEN = 0x20;
constexpr u32 FS_MOVED_FROM = 0x40;
constexpr u32 FS_MOVED_TO = 0x80;
constexpr u32 FS_CREATE = 0x100;
constexpr u32 FS_DELETE = 0x200;
constexpr u32 FS_DELETE_SELF = 0x400;
constexpr u32 FS_MOVE_SELF = 0x800;
constexpr u32 FS_OPEN_EXEC = 0x1000;
constexpr u32 FS_UNMOUNT = 0x2000;
constexpr u32 FS_Q_OVERFLOW = 0x4000;
constexpr u32 FS_IN_IGNORED = 0x8000;
constexpr u32 FS_ERROR = 0x8000;
constexpr u32 FS_OPEN_PERM = 0x10000;
constexpr u32 FS_ACCESS_PERM = 0x20000;
constexpr u32 FS_OPEN_EXEC_PERM = 0x40000;
constexpr u32 FS_EVENT_ON_CHILD = 0x08000000;
constexpr u32 FS_RENAME = 0x10000000;
constexpr u32 FS_DN_MULTISHOT = 0x20000000;
constexpr u32 FS_ISDIR = 0x40000000;

constexpr u32 FS_MOVE = FS_MOVED_FROM | FS_MOVED_TO;
constexpr u32 ALL_FSNOTIFY_EVENTS = 0x1007ffff;
constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x7103f;
constexpr u32 ALL_FSNOTIFY_PERM_EVENTS = 0x70000;
constexpr u32 ALL_FSNOTIFY_DIRENT_EVENTS = FS_CREATE | FS_DELETE | FS_MOVE | FS_RENAME;

// Kinds of the data passed with an event.
constexpr int FSNOTIFY_EVENT_NONE = 0;
constexpr int FSNOTIFY_EVENT_PATH = 1;
constexpr int FSNOTIFY_EVENT_INODE = 2;
constexpr int FSNOTIFY_EVENT_DENTRY = 3;
constexpr int FSNOTIFY_EVENT_ERROR = 4;

struct fs_error_report {
    int error;
    inode *in;
    super_block *sb;
};

// Object types of connectors.
constexpr u16 FSNOTIFY_OBJ_TYPE_INODE = 0;
constexpr u16 FSNOTIFY_OBJ_TYPE_VFSMOUNT = 1;
constexpr u16 FSNOTIFY_OBJ_TYPE_SB = 2;
constexpr u16 FSNOTIFY_OBJ_TYPE_DETACHED = 3;
constexpr unsigned FSNOTIFY_OBJ_TYPE_COUNT = 3;
constexpr unsigned FSNOTIFY_OBJ_ALL_TYPES = 0x7;

// The lists of one dispatch.
constexpr int FSNOTIFY_ITER_TYPE_INODE = 0;
constexpr int FSNOTIFY_ITER_TYPE_VFSMOUNT = 1;
constexpr int FSNOTIFY_ITER_TYPE_SB = 2;
constexpr int FSNOTIFY_ITER_TYPE_PARENT = 3;
constexpr int FSNOTIFY_ITER_TYPE_INODE2 = 4;
constexpr int FSNOTIFY_ITER_TYPE_COUNT = 5;

// Group flags.
constexpr u32 FSNOTIFY_GROUP_USER = 0x1;
constexpr u32 FSNOTIFY_GROUP_DUPS = 0x2;
constexpr u32 FSNOTIFY_GROUP_NOFS = 0x4;

// Mark flags.
constexpr u32 FSNOTIFY_MARK_FLAG_ALIVE = 0x1;
constexpr u32 FSNOTIFY_MARK_FLAG_ATTACHED = 0x2;
constexpr u32 FSNOTIFY_MARK_FLAG_EXCL_UNLINK = 0x10;
constexpr u32 FSNOTIFY_MARK_FLAG_IN_ONESHOT = 0x20;
constexpr u32 FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY = 0x100;
constexpr u32 FSNOTIFY_MARK_FLAG_NO_IREF = 0x200;
constexpr u32 FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS = 0x400;

// Connector flags.
constexpr u16 FSNOTIFY_CONN_FLAG_HAS_FSID = 0x1;
constexpr u16 FSNOTIFY_CONN_FLAG_HAS_IREF = 0x2;

struct notify_group;
struct fsnotify_mark;
struct fsnotify_mark_connector;

// The head of every queued event record: on the queue exactly while the
// link does not point to itself.
struct notify_event {
    list_head list;
};

struct fsnotify_iter_info {
    fsnotify_mark *marks[FSNOTIFY_ITER_TYPE_COUNT];
    unsigned report_mask;
    int srcu_idx;
};

struct notify_group_ops {
    int (*handle_event)(notify_group *group, u32 mask, const void *data, int data_type, inode *dir,
                        const qstr *file_name, u32 cookie, fsnotify_iter_info *iter_info);
    int (*handle_inode_event)(fsnotify_mark *mark, u32 mask, inode *in, inode *dir, const qstr *file_name,
                              u32 cookie);
    void (*free_group_priv)(notify_group *group);
    void (*freeing_mark)(fsnotify_mark *mark, notify_group *group);
    void (*free_event)(notify_group *group, notify_event *event);
    void (*free_mark)(fsnotify_mark *mark);
};

struct notify_group {
    const notify_group_ops *ops;
    atomic_t refcnt;
    spinlock_t notification_lock;
    list_head notification_list;
    wait_queue notification_waitq;
    u32 q_len;
    u32 max_events;
    u32 priority;
    bool shutdown;
    u32 flags;
    unsigned owner_flags;
    sleep_mutex mark_mutex;
    atomic_t user_waits;
    list_head marks_list;
    fasync_struct *fsn_fa;
    notify_event *overflow_event;
    mem_cgroup *memcg;
    void *private_data; // the backend's own data
};

struct fsnotify_mark {
    u32 mask;
    atomic_t refcnt;
    notify_group *group;
    list_head g_list;
    hlist_node obj_list;
    fsnotify_mark_connector *connector;
    u32 ignore_mask;
    u32 flags;
};

struct fsnotify_mark_connector {
    u16 type;
    u16 flags;
    u32 fsid[2];
    union {
        fsnotify_mark_connector **obj;
        fsnotify_mark_connector *destroy_next;
    };
    hlist_head list;
};

extern srcu_domain fsnotify_mark_srcu;

// True when some object of the super block has marks (its connectors are
// counted there): the cheap test every caller makes first.
inline bool fsnotify_sb_has_watchers(const super_block *sb);

// Dispatch.
int fsnotify(u32 mask, const void *data, int data_type, inode *dir, const qstr *name, inode *in, u32 cookie);
int __fsnotify_parent(dentry *d, u32 mask, const void *data, int data_type);
void fsnotify_update_children_flags(inode *in);
u32 fsnotify_get_cookie();
void __fsnotify_inode_delete(inode *in);
void fsnotify_mount_teardown(mount *m);
void fsnotify_sb_teardown(super_block *sb);
// Start-up: the mark domain and the connector cache.
int fsnotify_core_init();
// Group order: negative when a comes first.
int fsnotify_group_order(const notify_group *a, const notify_group *b);

// Groups.
notify_group *fsnotify_alloc_group(const notify_group_ops *ops, u32 flags);
void fsnotify_group_get(notify_group *group);
void fsnotify_put_group(notify_group *group);
void fsnotify_group_stop(notify_group *group);
void fsnotify_group_destroy(notify_group *group);
[[nodiscard]] int fsnotify_group_fasync(int fd, file *f, int on);
inline void fsnotify_group_lock(notify_group *group) { mutex_lock(&group->mark_mutex); }
inline void fsnotify_group_unlock(notify_group *group) { mutex_unlock(&group->mark_mutex); }

// Event queue.
constexpr int FSNOTIFY_QUEUED = 0;
constexpr int FSNOTIFY_MERGED = 1;
constexpr int FSNOTIFY_OVERFLOW = 2;
using fsnotify_merge_fn = int (*)(notify_group *group, notify_event *event);
using fsnotify_insert_fn = void (*)(notify_group *group, notify_event *event);
int fsnotify_queue_event(notify_group *group, notify_event *event, fsnotify_merge_fn merge,
                         fsnotify_insert_fn insert);
notify_event *fsnotify_queue_peek(notify_group *group);
notify_event *fsnotify_queue_pop(notify_group *group);
void fsnotify_queue_flush(notify_group *group);
void fsnotify_event_free(notify_group *group, notify_event *event);
inline void fsnotify_init_event(notify_event *event) { INIT_LIST_HEAD(&event->list); }
inline bool fsnotify_queue_empty(notify_group *group) { return list_empty(&group->notification_list); }

// Marks.
void fsnotify_init_mark(fsnotify_mark *mark, notify_group *group);
void fsnotify_mark_get(fsnotify_mark *mark);
[[nodiscard]] int fsnotify_add_mark(fsnotify_mark *mark, fsnotify_mark_connector **connp, u16 obj_type,
                                    int add_flags, const u32 *fsid);
[[nodiscard]] int fsnotify_add_mark_locked(fsnotify_mark *mark, fsnotify_mark_connector **connp, u16 obj_type,
                                           int add_flags, const u32 *fsid);
void fsnotify_recalc_object_mask(fsnotify_mark_connector *conn);
fsnotify_mark *fsnotify_find_mark(fsnotify_mark_connector **connp, notify_group *group);
void fsnotify_mark_detach(fsnotify_mark *mark);
void fsnotify_mark_free(fsnotify_mark *mark);
void fsnotify_destroy_mark(fsnotify_mark *mark, notify_group *group);
void fsnotify_put_mark(fsnotify_mark *mark);
void fsnotify_wait_marks_destroyed();
void fsnotify_group_clear_marks(notify_group *group, unsigned obj_type_mask);
void fsnotify_object_clear_marks(fsnotify_mark_connector **connp);
bool fsnotify_pin_marks_for_wait(fsnotify_iter_info *iter_info);
void fsnotify_unpin_marks(fsnotify_iter_info *iter_info);
// The effective interest of a mark: its mask plus what its ignore mask needs.
u32 fsnotify_calc_mask(const fsnotify_mark *mark);
// The object a connector is attached to (inode, mount or super block).
inode *fsnotify_conn_inode(const fsnotify_mark_connector *conn);
mount *fsnotify_conn_mount(const fsnotify_mark_connector *conn);
super_block *fsnotify_conn_sb(const fsnotify_mark_connector *conn);
u32 *fsnotify_conn_mask_p(const fsnotify_mark_connector *conn);

// The fdinfo lines of inotify and fanotify descriptors.
void inotify_show_fdinfo(seq_file *m, file *f);
void fanotify_show_fdinfo(seq_file *m, file *f);

// dnotify, called by fcntl and close.
[[nodiscard]] int dnotify_fcntl(int fd, file *f, unsigned long arg);
void dnotify_file_flush(file *f, void *owner);
extern int dir_notify_enable;

// inotify and fanotify limits (fs.inotify.*, fs.fanotify.*).
extern int inotify_max_queued_events;
extern int fanotify_max_queued_events;

// The events of an open file, reported to the file and its parent's
// watchers; fsnotify_file (below) tests for watchers in line first.
int fsnotify_file_watched(file *f, u32 mask);

long inotify_init_syscall();
long inotify_init1_syscall(int flags);
long inotify_add_watch_syscall(int fd, const char __user *pathname, u32 mask);
long inotify_rm_watch_syscall(int fd, int wd);
long fanotify_init_syscall(unsigned int flags, unsigned int event_f_flags);
long fanotify_mark_syscall(int fanotify_fd, unsigned int flags, u32 mask_hi, u32 mask_lo, int dfd,
                           const char __user *pathname);

#include <morvu/fs.h>
inline bool fsnotify_sb_has_watchers(const super_block *sb) { return atomic_read(&sb->s_fsnotify_connectors) != 0; }

inline int fsnotify_file(file *f, u32 mask)
{
    if (f->f_modebits & fm_no_notify)
        return 0;
    const inode *in = d_inode(f->f_location.dentry);
    if (!in || !fsnotify_sb_has_watchers(in->i_sb))
        return 0;
    return fsnotify_file_watched(f, mask);
}
