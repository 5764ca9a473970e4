// fanotify's records: group data, event kinds and the handles events keep.
#pragma once
#include <morvu/fsnotify.h>

// Defines the flags, record layouts and small accessors shared by the side that records events and
// the side that reads them. The larger records embed a fanotify_event as fae, which embeds the
// queue's notify_event; code reads the kind from type_hash and then steps outward with
// container_of. Handles sit in records as fanotify_fh, inline or behind a pointer, and
// fanotify_fh_buf hides the difference.
struct pid_object;
struct ucount_entry;
struct mempool_t;

// fanotify_init flags.
constexpr u32 FAN_CLOEXEC = 0x1;
constexpr u32 FAN_NONBLOCK = 0x2;
constexpr u32 FAN_CLASS_NOTIF = 0x0;
constexpr u32 FAN_CLASS_CONTENT = 0x4;
constexpr u32 FAN_CLASS_PRE_CONTENT = 0x8;
constexpr u32 FANOTIFY_CLASS_BITS = 0xc;
constexpr u32 FAN_UNLIMITED_QUEUE = 0x10;
constexpr u32 FAN_UNLIMITED_MARKS = 0x20;
constexpr u32 FAN_REPORT_PIDFD = 0x80;
constexpr u32 FAN_REPORT_TID = 0x100;
constexpr u32 FAN_REPORT_FID = 0x200;
constexpr u32 FAN_REPORT_DIR_FID = 0x400;
constexpr u32 FAN_REPORT_NAME = 0x800;
constexpr u32 FAN_REPORT_TARGET_FID = 0x1000;
// The four report bits, 0x200 + 0x400 + 0x800 + 0x1000. If one is set, the group gets identifiers
// instead of open files.
constexpr u32 FANOTIFY_FID_BITS = 0x1e00;
// The identifier bits plus FAN_REPORT_PIDFD; these make a read append info records to the
// metadata.
constexpr u32 FANOTIFY_INFO_MODES = 0x1e80;
constexpr u32 FANOTIFY_INIT_FLAGS = 0x1fbf;
constexpr u32 FANOTIFY_ADMIN_INIT_FLAGS = 0x1bc;
// Set by fanotify_init_syscall itself. It lies outside FANOTIFY_INIT_FLAGS, so a caller cannot
// pass it in.
constexpr u32 FAN_UNPRIVILEGED = 0x80000000;
constexpr u32 FANOTIFY_EVENT_FILE_FLAGS = 0x1d1c03;

// fanotify_mark flags.
constexpr u32 FAN_MARK_ADD = 0x1;
constexpr u32 FAN_MARK_REMOVE = 0x2;
constexpr u32 FAN_MARK_DONT_FOLLOW = 0x4;
constexpr u32 FAN_MARK_ONLYDIR = 0x8;
constexpr u32 FAN_MARK_MOUNT = 0x10;
constexpr u32 FAN_MARK_IGNORED_MASK = 0x20;
constexpr u32 FAN_MARK_IGNORED_SURV_MODIFY = 0x40;
constexpr u32 FAN_MARK_FLUSH = 0x80;
constexpr u32 FAN_MARK_FILESYSTEM = 0x100;
constexpr u32 FAN_MARK_EVICTABLE = 0x200;
constexpr u32 FAN_MARK_IGNORE = 0x400;
constexpr u32 FANOTIFY_MARK_FLAGS = 0x7ff;
constexpr u32 FANOTIFY_MARK_TYPE_BITS = FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM;
constexpr u32 FANOTIFY_MARK_CMD_BITS = FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_FLUSH;
constexpr u32 FANOTIFY_MARK_IGNORE_BITS = FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORE;

// Event masks.
constexpr u32 FAN_ONDIR = FS_ISDIR;
constexpr u32 FAN_EVENT_ON_CHILD = FS_EVENT_ON_CHILD;
constexpr u32 FAN_FS_ERROR = FS_ERROR;
constexpr u32 FAN_RENAME = FS_RENAME;
constexpr u32 FANOTIFY_MARK_MASK = 0x58009fff;
// The bits allowed for mount marks and for groups without identifier flags.
constexpr u32 FANOTIFY_PATH_EVENTS = 0x4807103b;
constexpr u32 FANOTIFY_EVENT_FLAGS = FAN_EVENT_ON_CHILD | FAN_ONDIR;
constexpr u32 FANOTIFY_DIRONLY_EVENT_BITS = 0x580003c0;
constexpr u32 FANOTIFY_OUTGOING_EVENTS = 0x1007dfff;
constexpr u32 FANOTIFY_METADATA_MASK = 0x5007dfff;
constexpr u32 FANOTIFY_PERM_EVENTS = ALL_FSNOTIFY_PERM_EVENTS;

// Event kinds.
constexpr u32 FANOTIFY_EVENT_TYPE_FID = 0;
constexpr u32 FANOTIFY_EVENT_TYPE_FID_NAME = 1;
constexpr u32 FANOTIFY_EVENT_TYPE_PATH = 2;
constexpr u32 FANOTIFY_EVENT_TYPE_OVERFLOW = 4;
// Kinds must stay below 8 to fit their 3 bits; 5 << 29 is 0xa0000000.
constexpr u32 FANOTIFY_EVENT_TYPE_FS_ERROR = 5;

constexpr unsigned FANOTIFY_HTABLE_BITS = 7;
// Must be a power of two, because the bucket is found with hash & (size - 1).
constexpr unsigned FANOTIFY_HTABLE_SIZE = 1u << FANOTIFY_HTABLE_BITS;

struct fanotify_group_data {
    list_head access_list;
    wait_queue access_waitq;
    hlist_head *merge_hash;
    u32 flags;
    // Open flags for the files handed to the reader, not for the group's own descriptor.
    u32 f_flags;
    // Account charged for the group and its marks; null until the group's charge succeeds.
    ucount_entry *ucounts;
    void *error_events_pool; // 32 preallocated error events, made on demand
    unsigned error_events_free;
};

inline fanotify_group_data *fanotify_data(notify_group *group)
{
    return static_cast<fanotify_group_data *>(group->private_data);
}

// A file handle as events keep it: inline up to 12 bytes.
constexpr unsigned FANOTIFY_INLINE_FH_LEN = 12;
constexpr unsigned MAX_HANDLE_SZ = 128;
constexpr u8 FANOTIFY_FH_FLAG_EXT_BUF = 1;
// A len of 0 means no handle. The flag decides which union member is valid.
struct fanotify_fh {
    u8 type;
    u8 len;
    u8 flags;
    u8 pad;
    union {
        u8 buf[FANOTIFY_INLINE_FH_LEN];
        u8 *ext_buf;
    };
};

inline const u8 *fanotify_fh_buf(const fanotify_fh *fh)
{
    return (fh->flags & FANOTIFY_FH_FLAG_EXT_BUF) ? fh->ext_buf : fh->buf;
}

struct fanotify_event {
    notify_event fse;
    hlist_node merge_list;
    u32 mask;
    u32 type_hash; // kind in the top 3 bits
    // Counted reference, null in the overflow record.
    pid_object *pid;
};

inline u32 fanotify_event_type(const fanotify_event *e) { return e->type_hash >> 29; }
inline u32 fanotify_event_hash(const fanotify_event *e) { return e->type_hash & 0x1fffffff; }

struct fanotify_fid_event {
    fanotify_event fae;
    u32 fsid[2];
    fanotify_fh object_fh;
};

// Identifier with name: directory handle, the new directory of a rename,
// the object's handle, then the names (terminated) after the record.
struct fanotify_name_event {
    fanotify_event fae;
    u32 fsid[2];
    fanotify_fh dir_fh;
    fanotify_fh dir2_fh;
    fanotify_fh file_fh;
    u16 name_len;
    u16 name2_len;
    // Must stay last, since the allocation runs past the struct to hold it. The second name starts
    // at name_len + 1.
    char names[];
};

struct fanotify_path_event {
    fanotify_event fae;
    path p;
};

struct fanotify_error_event {
    fanotify_event fae;
    int error;
    // Errors merged into this record; zero also helps mark a free pool slot.
    u32 err_count;
    u32 fsid[2];
    fanotify_fh object_fh;
    u8 fh_buf[MAX_HANDLE_SZ];
};

extern const notify_group_ops fanotify_fsnotify_ops;
extern struct kmem_cache *fanotify_mark_cache;
extern struct kmem_cache *fanotify_fid_event_cachep;
extern struct kmem_cache *fanotify_path_event_cachep;
extern int fanotify_max_queued_events;

void fanotify_free_event(notify_group *group, notify_event *fse);
