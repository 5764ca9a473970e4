// The fanotify descriptor: groups watching inodes, mounts and file systems,
// read as event metadata with an open descriptor of the object or with its
// file identifiers. This build has no permission events.
#include "fanotify.h"
#include <morvu/anon_inodes.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/exportfs.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/page_alloc.h>
#include <morvu/path.h>
#include <morvu/pid.h>
#include <morvu/pidfd.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/statfs.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/uaccess.h>
#include <uapi/errno.h>

// Implements the system calls that create a group and edit its marks, and the file operations
// through which its events are read. fanotify_init_syscall builds a group and ties it to a new
// descriptor; fanotify_mark_syscall checks a request against the group's flags, resolves the path,
// then adds, trims or flushes marks. A read pops one event at a time under notification_lock and
// copies it with the lock released, as fixed metadata followed by optional info records. The size
// from fanotify_event_len and the bytes copy_info_records writes must agree. Closing the
// descriptor tears the group down.
constinit int fanotify_max_queued_events = 16384;

namespace {

constexpr unsigned int FIONREAD = 0x4004667f;
constexpr u8 FAN_EVENT_INFO_TYPE_FID = 1, FAN_EVENT_INFO_TYPE_DFID_NAME = 2, FAN_EVENT_INFO_TYPE_DFID = 3,
             FAN_EVENT_INFO_TYPE_PIDFD = 4, FAN_EVENT_INFO_TYPE_ERROR = 5, FAN_EVENT_INFO_TYPE_OLD_DFID_NAME = 10,
             FAN_EVENT_INFO_TYPE_NEW_DFID_NAME = 12;
constexpr int FAN_NOFD = -1, FAN_NOPIDFD = -1, FAN_EPIDFD = -2;

// User programs read this layout, so order and sizes are fixed: 4 + 1 + 1 + 2 bytes put mask at
// offset 8, and the whole is 24 bytes.
struct fanotify_event_metadata {
    u32 event_len;
    u8 vers;
    u8 reserved;
    u16 metadata_len;
    u64 mask;
    s32 fd;
    s32 pid;
};
static_assert(sizeof(fanotify_event_metadata) == 24);

// Starts an info record. len counts the whole record with header and padding, so a reader can step
// over a type it does not know.
struct info_header {
    u8 info_type;
    u8 pad;
    u16 len;
};

// 4 bytes of header, 8 of file system id, 4 of handle length and 4 of handle type, matching the
// offsets used in copy_fid_info.
constexpr unsigned FANOTIFY_FID_INFO_HDR_LEN = 20;
constexpr unsigned FANOTIFY_PIDFD_INFO_LEN = 8;
constexpr unsigned FANOTIFY_ERROR_INFO_LEN = 12;

// Turns 25 into 28 and leaves 28 alone, so the next record starts on a 4-byte boundary.
unsigned round4(unsigned n) { return (n + 3) & ~3u; }

// An 8-byte handle with "a.txt" needs 20 + 8 + 6 = 34 bytes, rounded to 36. Without a name no
// terminator is counted and the record takes 28.
unsigned fid_info_len(unsigned fh_len, unsigned name_len)
{
    unsigned len = FANOTIFY_FID_INFO_HDR_LEN + fh_len;
    if (name_len)
        len += name_len + 1;
    return round4(len);
}

// Borrowed pointers into one event, valid while that event lives. Fields a kind lacks keep their
// null or zero default, so users test the fields and not the kind.
struct event_view {
    const u32 *fsid = nullptr;
    const fanotify_fh *dir_fh = nullptr;
    const char *name = nullptr;
    unsigned name_len = 0;
    const fanotify_fh *dir2_fh = nullptr;
    const char *name2 = nullptr;
    unsigned name2_len = 0;
    const fanotify_fh *object_fh = nullptr;
    // Set for file system errors, which get an identifier record even if no handle could be
    // encoded.
    bool object_always = false;
    const path *p = nullptr;
};

event_view view_of(fanotify_event *event)
{
    event_view v;
    switch (fanotify_event_type(event)) {
    case FANOTIFY_EVENT_TYPE_FID: {
        auto *fe = container_of(event, fanotify_fid_event, fae);
        v.fsid = fe->fsid;
        v.object_fh = &fe->object_fh;
        break;
    }
    case FANOTIFY_EVENT_TYPE_FID_NAME: {
        auto *ne = container_of(event, fanotify_name_event, fae);
        v.fsid = ne->fsid;
        v.dir_fh = &ne->dir_fh;
        v.name = ne->names;
        v.name_len = ne->name_len;
        v.dir2_fh = &ne->dir2_fh;
        // Steps over the first name and its terminator. That position exists even when both names
        // are empty, since the record is allocated with two terminators.
        v.name2 = ne->names + ne->name_len + 1;
        v.name2_len = ne->name2_len;
        v.object_fh = &ne->file_fh;
        break;
    }
    case FANOTIFY_EVENT_TYPE_PATH:
        v.p = &container_of(event, fanotify_path_event, fae)->p;
        break;
    case FANOTIFY_EVENT_TYPE_FS_ERROR: {
        auto *ee = container_of(event, fanotify_error_event, fae);
        v.fsid = ee->fsid;
        v.object_fh = &ee->object_fh;
        v.object_always = true;
        break;
    }
    default:
        break;
    }
    return v;
}

bool has_fh(const fanotify_fh *fh) { return fh && fh->len; }

// Has to follow the same conditions as copy_info_records, because fanotify_read decides from this
// size whether the event fits. A directory handle of 8 bytes with the name "a.txt" and no other
// record gives 24 + 36 = 60.
unsigned fanotify_event_len(u32 info_mode, fanotify_event *event)
{
    unsigned len = sizeof(fanotify_event_metadata);
    if (!info_mode)
        return len;
    event_view v = view_of(event);
    unsigned dot_len = 0;
    if (event->mask & FAN_FS_ERROR)
        len += FANOTIFY_ERROR_INFO_LEN;
    if (has_fh(v.dir_fh) || has_fh(v.dir2_fh)) {
        if (has_fh(v.dir_fh))
            len += fid_info_len(v.dir_fh->len, v.name_len);
        if (has_fh(v.dir2_fh))
            len += fid_info_len(v.dir2_fh->len, v.name2_len);
    } else if ((info_mode & FAN_REPORT_NAME) && (event->mask & FAN_ONDIR)) {
        dot_len = 1; // a directory event without a recorded name gets "."
    }
    if (info_mode & FAN_REPORT_PIDFD)
        len += FANOTIFY_PIDFD_INFO_LEN;
    if (v.object_always || has_fh(v.object_fh))
        len += fid_info_len(v.object_fh->len, dot_len);
    return len;
}

// Returns the record's length, or -EFAULT. The record is built whole in a local buffer, so user
// memory is written in one copy.
int copy_fid_info(const u32 *fsid, const fanotify_fh *fh, u8 type, const char *name, unsigned name_len,
                  char __user *buf, size_t count)
{
    const unsigned fh_len = fh->len;
    const unsigned info_len = fid_info_len(fh_len, name_len);
    if (WARN_ON_ONCE(info_len > count))
        return -EFAULT;
    // The zero fill supplies the name's terminator and the padding. There is room for a 128-byte
    // handle, a 255-byte name with its terminator, and the rounding.
    u8 rec[FANOTIFY_FID_INFO_HDR_LEN + MAX_HANDLE_SZ + 256 + 4] = {};
    info_header hdr = {type, 0, (u16)info_len};
    memcpy(rec, &hdr, sizeof(hdr));
    memcpy(rec + 4, fsid, 8);
    const u32 handle_bytes = fh_len;
    // An empty handle is still sent for error events, with length 0 and FILEID_INVALID as its
    // type.
    const s32 handle_type = fh_len ? fh->type : FILEID_INVALID;
    memcpy(rec + 12, &handle_bytes, 4);
    memcpy(rec + 16, &handle_type, 4);
    memcpy(rec + 20, fanotify_fh_buf(fh), fh_len);
    if (name_len)
        memcpy(rec + 20 + fh_len, name, name_len);
    return _copy_to_user(buf, rec, info_len) ? -EFAULT : (int)info_len;
}

// Writes the old or only directory, the new directory, the object, the pidfd and the error, in
// that order, and returns the bytes written.
int copy_info_records(fanotify_event *event, u32 info_mode, int pidfd, char __user *buf, size_t count)
{
    event_view v = view_of(event);
    const u32 fid_mode = info_mode & FANOTIFY_FID_BITS;
    int total = 0;
    // Doubles as a marker: nonzero at the object step means a directory record has already been
    // written.
    u8 info_type = 0;
    // Moves the output position past a finished record. A negative result leaves buf and count as
    // they were and makes the caller give up.
    auto advance = [&](int ret) {
        if (ret < 0)
            return false;
        buf += ret;
        count -= (size_t)ret;
        total += ret;
        return true;
    };
    if (has_fh(v.dir_fh)) {
        info_type = v.name_len ? FAN_EVENT_INFO_TYPE_DFID_NAME : FAN_EVENT_INFO_TYPE_DFID;
        if (event->mask & FAN_RENAME)
            info_type = FAN_EVENT_INFO_TYPE_OLD_DFID_NAME;
        if (!advance(copy_fid_info(v.fsid, v.dir_fh, info_type, v.name, v.name_len, buf, count)))
            return -EFAULT;
    }
    if (has_fh(v.dir2_fh)) {
        info_type = FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
        if (!advance(copy_fid_info(v.fsid, v.dir2_fh, info_type, v.name2, v.name2_len, buf, count)))
            return -EFAULT;
    }
    if (v.object_always || has_fh(v.object_fh)) {
        const char *dot = nullptr;
        unsigned dot_len = 0;
        // After a directory record the object is a plain FID. Without one, the single handle may
        // itself be a directory: a group with names gets it as ".", otherwise it is typed DFID.
        // For an 8-byte handle the "." form takes 20 + 8 + 2 = 30 bytes, rounded to 32.
        if (fid_mode == FAN_REPORT_FID || info_type) {
            info_type = FAN_EVENT_INFO_TYPE_FID;
        } else if ((fid_mode & FAN_REPORT_NAME) && (event->mask & FAN_ONDIR)) {
            info_type = FAN_EVENT_INFO_TYPE_DFID_NAME;
            dot = ".";
            dot_len = 1;
        } else if ((event->mask & ALL_FSNOTIFY_DIRENT_EVENTS) || (event->mask & FAN_ONDIR)) {
            info_type = FAN_EVENT_INFO_TYPE_DFID;
        } else {
            info_type = FAN_EVENT_INFO_TYPE_FID;
        }
        if (!advance(copy_fid_info(v.fsid, v.object_fh, info_type, dot, dot_len, buf, count)))
            return -EFAULT;
    }
    if (info_mode & FAN_REPORT_PIDFD) {
        struct {
            info_header hdr;
            s32 pidfd;
        } rec = {{FAN_EVENT_INFO_TYPE_PIDFD, 0, (u16)FANOTIFY_PIDFD_INFO_LEN}, pidfd};
        if (_copy_to_user(buf, &rec, sizeof(rec)))
            return -EFAULT;
        advance(sizeof(rec));
    }
    if (event->mask & FAN_FS_ERROR) {
        auto *ee = container_of(event, fanotify_error_event, fae);
        struct {
            info_header hdr;
            s32 error;
            u32 error_count;
        } rec = {{FAN_EVENT_INFO_TYPE_ERROR, 0, (u16)FANOTIFY_ERROR_INFO_LEN}, ee->error, ee->err_count};
        if (_copy_to_user(buf, &rec, sizeof(rec)))
            return -EFAULT;
        advance(sizeof(rec));
    }
    return total;
}

// Returns the event's length or a negative error, and leaves freeing the event to the caller.
// Descriptor numbers are reserved early but bound to their files after the last copy has
// succeeded, since an installed descriptor is visible to other threads and cannot be quietly taken
// back.
ssize_t copy_event_to_user(notify_group *group, fanotify_event *event, char __user *buf, size_t count)
{
    fanotify_group_data *gd = fanotify_data(group);
    const u32 info_mode = gd->flags & FANOTIFY_INFO_MODES;
    event_view v = view_of(event);
    file *f = nullptr, *pidfd_file = nullptr;
    int fd = FAN_NOFD, pidfd = FAN_NOPIDFD;
    fanotify_event_metadata md;
    md.event_len = fanotify_event_len(info_mode, event);
    md.metadata_len = sizeof(md);
    md.vers = 3;
    md.reserved = 0;
    md.mask = event->mask & FANOTIFY_METADATA_MASK;
    md.pid = event->pid ? pid_vnr(event->pid) : 0;
    // An unprivileged reader only learns that an event was its own.
    if ((gd->flags & FAN_UNPRIVILEGED) && get_current()->group_leader->thread_pid != event->pid)
        md.pid = 0;
    // Identifier, error and overflow events have no path in their view, so for them fd stays
    // FAN_NOFD.
    if (!(gd->flags & FAN_UNPRIVILEGED) && v.p && v.p->mnt && v.p->dentry) {
        fd = get_unused_fd_flags(gd->f_flags);
        if (fd < 0)
            return fd;
        f = dentry_open(v.p, gd->f_flags | open_no_notify, current_cred());
        if (IS_ERR(f)) {
            // The number is reserved but has no file yet, so giving it back is enough. The error
            // may be -EOPENSTALE, which fanotify_read handles apart from the others.
            put_unused_fd((unsigned)fd);
            return PTR_ERR(f);
        }
    }
    md.fd = fd;
    ssize_t ret;
    if (info_mode & FAN_REPORT_PIDFD) {
        // The pidfd needs a live thread-group leader.
        if (!md.pid || !event->pid || !pid_task(event->pid, PIDTYPE_TGID)) {
            // A missing pidfd does not fail the read. FAN_NOPIDFD says there is no live process to
            // refer to, or its id was withheld; FAN_EPIDFD says that making the descriptor failed.
            pidfd = FAN_NOPIDFD;
        } else {
            pidfd = get_unused_fd_flags(open_cloexec);
            if (pidfd >= 0) {
                pidfd_file = pidfd_file_create(event->pid, 0);
                if (IS_ERR(pidfd_file)) {
                    put_unused_fd((unsigned)pidfd);
                    pidfd_file = nullptr;
                    pidfd = FAN_EPIDFD;
                }
            } else {
                pidfd = FAN_EPIDFD;
            }
        }
    }
    ret = -EFAULT;
    if (WARN_ON_ONCE(md.event_len > count) || _copy_to_user(buf, &md, sizeof(md)))
        goto out_close_fd;
    if (info_mode) {
        ret = copy_info_records(event, info_mode, pidfd, buf + sizeof(md), count - sizeof(md));
        if (ret < 0)
            goto out_close_fd;
    }
    if (f)
        fd_install((unsigned)fd, f);
    if (pidfd_file)
        fd_install((unsigned)pidfd, pidfd_file);
    return md.event_len;
out_close_fd:
    // Once this label is reached, an fd other than FAN_NOFD has an open file in f, because the
    // paths where opening failed returned directly.
    if (fd != FAN_NOFD) {
        put_unused_fd((unsigned)fd);
        fput(f);
    }
    if (pidfd_file) {
        put_unused_fd((unsigned)pidfd);
        fput(pidfd_file);
    }
    return ret;
}

// Copies as many events as fit and sleeps just while nothing has been copied yet.
ssize_t fanotify_read(file *f, char __user *buf, size_t count, loff_t *)
{
    auto *group = static_cast<notify_group *>(f->private_data);
    const u32 info_mode = fanotify_data(group)->flags & FANOTIFY_INFO_MODES;
    char __user *start = buf;
    ssize_t ret = 0;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.callback = woken_wake_function;
    // Registered before the first look at the queue, so a wakeup that comes between that look and
    // wait_woken is remembered and not lost.
    add_wait_queue(&group->notification_waitq, &wait);
    for (;;) {
        cond_resched();
        spin_lock(&group->notification_lock);
        notify_event *fse = fsnotify_queue_peek(group);
        fanotify_event *event = nullptr;
        if (fse) {
            event = container_of(fse, fanotify_event, fse);
            // Tested before the pop, so an event too large for the space left stays queued. As the
            // first event it makes the read fail with -EINVAL; after others it ends the read with
            // their byte count.
            if (fanotify_event_len(info_mode, event) > count) {
                spin_unlock(&group->notification_lock);
                ret = -EINVAL;
                break;
            }
            fsnotify_queue_pop(group);
            // Taken off the merge table as it leaves the queue, so fanotify_merge no longer finds
            // a record that is being copied out.
            if (!hlist_unhashed(&event->merge_list))
                hlist_del_init(&event->merge_list);
        }
        spin_unlock(&group->notification_lock);
        if (!event) {
            ret = -EAGAIN;
            // On an empty queue a non-blocking reader leaves first, then one with a pending
            // signal, then one that already has data. The codes set here survive only if nothing
            // was copied.
            if (f->f_oflags & open_nonblock)
                break;
            ret = -ERESTARTSYS;
            if (signal_pending(get_current()))
                break;
            if (start != buf)
                break;
            wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
            continue;
        }
        ret = copy_event_to_user(group, event, buf, count);
        if (fse == group->overflow_event)
            ; // stays with the group
        else
            fanotify_free_event(group, fse);
        // The event is already gone here, even when its copy failed, so a later read does not see
        // it again.
        if (ret < 0) {
            // A file that went stale while it was opened drops only its event.
            if (ret == -EOPENSTALE)
                continue;
            break;
        }
        buf += ret;
        count -= (size_t)ret;
    }
    remove_wait_queue(&group->notification_waitq, &wait);
    // Bytes already copied win over a later error such as -EAGAIN. -EFAULT is the exception and is
    // returned even after earlier events went out.
    if (start != buf && ret != -EFAULT)
        ret = buf - start;
    return ret;
}

// Permission responses do not exist in this build.
ssize_t fanotify_write(file *, const char __user *, size_t, loff_t *) { return -EINVAL; }

unsigned int fanotify_poll(file *f, poll_request *req)
{
    auto *group = static_cast<notify_group *>(f->private_data);
    // Registers the poller before looking at the queue, so an event that arrives in between still
    // wakes it.
    poll_wait(f, &group->notification_waitq, req);
    spin_lock(&group->notification_lock);
    unsigned int ret = fsnotify_queue_empty(group) ? 0 : (POLLIN | POLLRDNORM);
    spin_unlock(&group->notification_lock);
    return ret;
}

long fanotify_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    auto *group = static_cast<notify_group *>(f->private_data);
    if (cmd != FIONREAD)
        return -ENOTTY;
    int send_len = 0;
    spin_lock(&group->notification_lock);
    notify_event *fse;
    // Counts the 24 bytes of metadata per queued event, so three events give 72. Info records are
    // not part of the sum.
    list_for_each_entry(fse, &group->notification_list, list)
        send_len += (int)sizeof(fanotify_event_metadata);
    // Released before the copy, because writing to user memory can fault and sleep, which a
    // spinlock holder must not do.
    spin_unlock(&group->notification_lock);
    return _copy_to_user(reinterpret_cast<void __user *>(arg), &send_len, sizeof(send_len)) ? -EFAULT : 0;
}

int fanotify_release(inode *, file *f)
{
    auto *group = static_cast<notify_group *>(f->private_data);
    // The waiters are woken before the group is destroyed, because access_waitq lives in the
    // private data that fanotify_free_group_priv frees.
    fsnotify_group_stop(group);
    fsnotify_queue_flush(group);
    wake_up(&fanotify_data(group)->access_waitq);
    fsnotify_group_destroy(group);
    return 0;
}

// The address of this table also identifies a fanotify descriptor; fanotify_group_of compares
// against it.
constexpr file_operations fanotify_fops = {
    .llseek = noop_llseek,
    .read = fanotify_read,
    .write = fanotify_write,
    .poll = fanotify_poll,
    .ioctl_op = fanotify_ioctl,
    .ioctl32_op = fanotify_ioctl,
    .release = fanotify_release,
    .fdinfo_show = fanotify_show_fdinfo,
};

int fanotify_error_pool_create(notify_group *group)
{
    fanotify_group_data *gd = fanotify_data(group);
    // A pool made for an earlier mark is kept, since its slots may hold queued events.
    if (gd->error_events_pool)
        return 0;
    // Zeroed memory makes the slots free at once, as alloc_error_event looks for a null pid and a
    // zero count. The count of 32 here, in error_events_free and in that function's loop must
    // change together.
    gd->error_events_pool = kcalloc(32, sizeof(fanotify_error_event), GFP_KERNEL);
    if (!gd->error_events_pool)
        return -ENOMEM;
    gd->error_events_free = 32;
    return 0;
}

// Takes bits off a mark and drops the mark when nothing of weight remains. Bits in umask are not
// removed by the request and do not keep the mark alive.
int fanotify_mark_remove(notify_group *group, fsnotify_mark_connector **connp, u32 mask, u32 flags, u32 umask)
{
    fsnotify_group_lock(group);
    fsnotify_mark *mark = fsnotify_find_mark(connp, group);
    if (!mark) {
        fsnotify_group_unlock(group);
        return -ENOENT;
    }
    const u32 old = fsnotify_calc_mask(mark);
    mask &= ~umask;
    if (!(flags & FANOTIFY_MARK_IGNORE_BITS))
        mark->mask &= ~mask;
    else
        mark->ignore_mask &= ~mask;
    // In a group with FAN_REPORT_DIR_FID, a file system mark for FAN_FS_ERROR also carries
    // FAN_EVENT_ON_CHILD. Removing FAN_FS_ERROR leaves that bit alone; umask discounts it, so the
    // mark counts as empty and goes away.
    const bool empty = !(mark->mask & ~umask) && !(mark->ignore_mask & ~umask);
    if (fsnotify_calc_mask(mark) != old && mark->connector)
        fsnotify_recalc_object_mask(mark->connector);
    // Detached under the group lock but freed after it. The reference from the lookup keeps the
    // mark valid until the final fsnotify_put_mark.
    if (empty)
        fsnotify_mark_detach(mark);
    fsnotify_group_unlock(group);
    if (empty)
        fsnotify_mark_free(mark);
    fsnotify_put_mark(mark);
    return 0;
}

// The group lock is held from the lookup to the mask update, so two callers cannot both find no
// mark and attach one each.
int fanotify_mark_add(notify_group *group, fsnotify_mark_connector **connp, u16 obj_type, u32 mask, u32 flags,
                      const u32 *fsid)
{
    fanotify_group_data *gd = fanotify_data(group);
    fsnotify_group_lock(group);
    fsnotify_mark *mark = fsnotify_find_mark(connp, group);
    int ret = 0;
    if (!mark) {
        // Charged before the mark exists. Failures up to the attachment must return the charge by
        // hand, unless the group has unlimited marks and paid nothing.
        if (!(gd->flags & FAN_UNLIMITED_MARKS) &&
            !ucount_charge(gd->ucounts->ns, gd->ucounts->uid, UCOUNT_FANOTIFY_MARKS)) {
            fsnotify_group_unlock(group);
            return -ENOSPC;
        }
        mark = static_cast<fsnotify_mark *>(kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL));
        if (!mark) {
            if (!(gd->flags & FAN_UNLIMITED_MARKS))
                ucount_uncharge(gd->ucounts, UCOUNT_FANOTIFY_MARKS);
            fsnotify_group_unlock(group);
            return -ENOMEM;
        }
        fsnotify_init_mark(mark, group);
        if (flags & FAN_MARK_EVICTABLE)
            mark->flags |= FSNOTIFY_MARK_FLAG_NO_IREF;
        ret = fsnotify_add_mark_locked(mark, connp, obj_type, 0, fsid);
        if (ret) {
            fsnotify_put_mark(mark);
            if (!(gd->flags & FAN_UNLIMITED_MARKS))
                ucount_uncharge(gd->ucounts, UCOUNT_FANOTIFY_MARKS);
            fsnotify_group_unlock(group);
            return ret;
        }
    }
    const bool ignore = flags & FANOTIFY_MARK_IGNORE_BITS;
    // An existing mark cannot turn evictable once it pins its inode, go back to the older ignore
    // form, or have its ignore mask lose survival of modification. A mark created above for an
    // evictable request passes the first test, because its flag was set there.
    if (((flags & FAN_MARK_EVICTABLE) && !(mark->flags & FSNOTIFY_MARK_FLAG_NO_IREF)) ||
        ((flags & FAN_MARK_IGNORED_MASK) && (mark->flags & FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS)) ||
        ((flags & FAN_MARK_IGNORE) && !(flags & FAN_MARK_IGNORED_SURV_MODIFY) &&
         (mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))) {
        ret = -EEXIST;
        goto out;
    }
    // The pool must exist before the mask asks for errors, otherwise alloc_error_event would find
    // none and report an overflow instead.
    if (!ignore && (mask & FAN_FS_ERROR)) {
        ret = fanotify_error_pool_create(group);
        if (ret)
            goto out;
    }
    {
        const u32 old_flags = mark->flags;
        if (!ignore)
            mark->mask |= mask;
        else
            mark->ignore_mask |= mask;
        if (flags & FAN_MARK_IGNORE)
            mark->flags |= FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS;
        if (ignore && (flags & FAN_MARK_IGNORED_SURV_MODIFY))
            mark->flags |= FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY;
        // Re-added without evictable, the mark pins its inode again.
        if (!(flags & FAN_MARK_EVICTABLE))
            mark->flags &= ~FSNOTIFY_MARK_FLAG_NO_IREF;
        // Recalculates when the mark brings bits the object's combined mask lacks, or when its
        // flags changed. If another mark already asked for the same bits and the flags are the
        // same, the work is skipped.
        if ((fsnotify_calc_mask(mark) & ~*fsnotify_conn_mask_p(mark->connector)) || old_flags != mark->flags)
            fsnotify_recalc_object_mask(mark->connector);
    }
out:
    fsnotify_group_unlock(group);
    fsnotify_put_mark(mark);
    return ret;
}

// The group is borrowed from the file, so the caller must keep w until it is done and release it
// with fdput on failure too. The operations table is checked before private_data is taken for a
// group.
notify_group *fanotify_group_of(unsigned long w, int *err)
{
    file *f = fdword_file(w);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    if (f->f_ops != &fanotify_fops) {
        *err = -EINVAL;
        return nullptr;
    }
    return static_cast<notify_group *>(f->private_data);
}

// On success the caller owns a reference to the path; on failure none is left. A null filename
// makes the object that dfd refers to the target.
int fanotify_find_path(int dfd, const char __user *filename, path *p, u32 flags)
{
    int ret;
    if (!filename) {
        unsigned long w = __fdget((unsigned)dfd);
        file *f = fdword_file(w);
        if (!f)
            return -EBADF;
        ret = -ENOTDIR;
        if ((flags & FAN_MARK_ONLYDIR) && !S_ISDIR(file_inode(f)->i_mode)) {
            fdput(w);
            return ret;
        }
        *p = f->f_location;
        // Taken before fdput, since the file may hold the last other reference to the path.
        path_get(p);
        fdput(w);
    } else {
        unsigned lookup_flags = 0;
        if (!(flags & FAN_MARK_DONT_FOLLOW))
            lookup_flags |= walk_follow;
        if (flags & FAN_MARK_ONLYDIR)
            lookup_flags |= walk_directory;
        ret = user_path_at_empty(dfd, filename, lookup_flags, p, nullptr);
        if (ret)
            return ret;
    }
    // The caller needs read permission on the object it wants to watch.
    ret = inode_permission(d_inode(p->dentry), perm_read);
    if (ret)
        path_put(p);
    return ret;
}

// An ignore mask added without surviving modification is skipped for an
// inode some task has open for writing.
bool fanotify_inode_busy_for_ignore(inode *in) { return atomic_read(&in->i_writecount) > 0; }

} // namespace

long fanotify_init_syscall(unsigned int flags, unsigned int event_f_flags)
{
    const u32 fid_mode = flags & FANOTIFY_FID_BITS;
    const u32 class_bits = flags & FANOTIFY_CLASS_BITS;
    u32 internal = 0;
    // Comes before the flags are validated, so an unprivileged caller using a restricted flag gets
    // -EPERM and not -EINVAL. Such a caller must choose identifiers, because its reads open no
    // files.
    if (!capable(CAP_SYS_ADMIN)) {
        if ((flags & FANOTIFY_ADMIN_INIT_FLAGS) || !fid_mode)
            return -EPERM;
        internal = FAN_UNPRIVILEGED;
    }
    if (flags & ~FANOTIFY_INIT_FLAGS)
        return -EINVAL;
    if ((flags & FAN_REPORT_PIDFD) && (flags & FAN_REPORT_TID))
        return -EINVAL;
    if (event_f_flags & ~FANOTIFY_EVENT_FILE_FLAGS)
        return -EINVAL;
    if ((event_f_flags & open_access_mask) == 3)
        return -EINVAL;
    if (fid_mode && class_bits != FAN_CLASS_NOTIF)
        return -EINVAL;
    // A name needs the directory it belongs to: 0x800 alone is refused, 0xc00 passes.
    if ((fid_mode & FAN_REPORT_NAME) && !(fid_mode & FAN_REPORT_DIR_FID))
        return -EINVAL;
    // Together with the previous test this demands the whole set, so FAN_REPORT_TARGET_FID is
    // accepted just when fid_mode is 0x1e00.
    if ((fid_mode & FAN_REPORT_TARGET_FID) && !((fid_mode & FAN_REPORT_FID) && (fid_mode & FAN_REPORT_NAME)))
        return -EINVAL;
    if (class_bits == FANOTIFY_CLASS_BITS)
        return -EINVAL;
    // These flags are for the group's own descriptor; event_f_flags is kept apart for files opened
    // while reading.
    u32 f_flags = open_read_write | open_no_notify;
    if (flags & FAN_CLOEXEC)
        f_flags |= open_cloexec;
    if (flags & FAN_NONBLOCK)
        f_flags |= open_nonblock;
    notify_group *group = fsnotify_alloc_group(&fanotify_fsnotify_ops, FSNOTIFY_GROUP_USER | FSNOTIFY_GROUP_NOFS);
    if (IS_ERR(group))
        return PTR_ERR(group);
    int fd;
    auto *gd = static_cast<fanotify_group_data *>(kzalloc(sizeof(fanotify_group_data), GFP_KERNEL));
    if (!gd) {
        fd = -ENOMEM;
        // From here on, failures destroy the group, and fanotify_free_group_priv accepts data that
        // is missing or half filled.
        goto out_destroy_group;
    }
    group->private_data = gd;
    INIT_LIST_HEAD(&gd->access_list);
    init_waitqueue_head(&gd->access_waitq);
    gd->ucounts = ucount_charge(current_user_ns(), current_euid(), UCOUNT_FANOTIFY_GROUPS);
    if (!gd->ucounts) {
        fd = -EMFILE;
        goto out_destroy_group;
    }
    gd->flags = flags | internal;
    gd->merge_hash = static_cast<hlist_head *>(kcalloc(FANOTIFY_HTABLE_SIZE, sizeof(hlist_head), GFP_KERNEL));
    {
        // Allocated up front, so a loss caused by lack of memory can still be announced later.
        auto *oevent = static_cast<fanotify_event *>(kzalloc(sizeof(fanotify_event), GFP_KERNEL));
        if (!gd->merge_hash || !oevent) {
            // Not yet known to the group, so it is freed by hand; merge_hash already hangs on gd
            // and goes with it.
            kfree(oevent);
            fd = -ENOMEM;
            goto out_destroy_group;
        }
        fsnotify_init_event(&oevent->fse);
        INIT_HLIST_NODE(&oevent->merge_list);
        oevent->type_hash = FANOTIFY_EVENT_TYPE_OVERFLOW << 29;
        oevent->mask = FS_Q_OVERFLOW;
        group->overflow_event = &oevent->fse;
    }
    gd->f_flags = event_f_flags;
    // The notification class gets 0, content 1 and pre-content 2.
    group->priority = class_bits == FAN_CLASS_NOTIF ? 0 : class_bits == FAN_CLASS_CONTENT ? 1 : 2;
    if (flags & FAN_UNLIMITED_QUEUE) {
        fd = -EPERM;
        if (!capable(CAP_SYS_ADMIN))
            goto out_destroy_group;
        group->max_events = ~0u;
    } else {
        group->max_events = (u32)READ_ONCE(fanotify_max_queued_events);
    }
    if (flags & FAN_UNLIMITED_MARKS) {
        fd = -EPERM;
        if (!capable(CAP_SYS_ADMIN))
            goto out_destroy_group;
    }
    // Comes last, because a descriptor makes the group reachable. After success the group belongs
    // to the file, and fanotify_release takes it down.
    fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, (int)f_flags);
    if (fd < 0)
        goto out_destroy_group;
    return fd;
out_destroy_group:
    fsnotify_group_destroy(group);
    return fd;
}

long fanotify_mark_syscall(int fanotify_fd, unsigned int flags, u32 mask_hi, u32 mask_lo, int dfd,
                           const char __user *pathname)
{
    const u64 mask64 = (u64)mask_hi << 32 | mask_lo;
    // The mask arrives in two halves and the upper one must be zero: mask_hi = 1 makes the shifted
    // value 1, which is refused.
    if (mask64 >> 32 || (flags & ~FANOTIFY_MARK_FLAGS))
        return -EINVAL;
    u32 mask = mask_lo;
    const u32 mark_type = flags & FANOTIFY_MARK_TYPE_BITS;
    if (mark_type == FANOTIFY_MARK_TYPE_BITS)
        return -EINVAL;
    const u32 cmd = flags & FANOTIFY_MARK_CMD_BITS;
    // Just one command may be given. Add together with remove makes 0x3, which matches none of the
    // branches and ends in -EINVAL.
    if (cmd == FAN_MARK_ADD || cmd == FAN_MARK_REMOVE) {
        if (!mask)
            return -EINVAL;
    } else if (cmd == FAN_MARK_FLUSH) {
        if (flags & ~(FANOTIFY_MARK_TYPE_BITS | FAN_MARK_FLUSH))
            return -EINVAL;
    } else {
        return -EINVAL;
    }
    if (mask & ~FANOTIFY_MARK_MASK)
        return -EINVAL;
    const u32 ignore = flags & FANOTIFY_MARK_IGNORE_BITS;
    if (ignore == FANOTIFY_MARK_IGNORE_BITS)
        return -EINVAL;
    u32 umask = 0;
    // The older ignore form has no say over directories or children, so both bits are dropped
    // without an error. They go into umask so that they do not hold a mark alive on removal.
    if (ignore == FAN_MARK_IGNORED_MASK) {
        mask &= ~(FAN_ONDIR | FAN_EVENT_ON_CHILD);
        umask = FAN_ONDIR | FAN_EVENT_ON_CHILD;
    }
    unsigned long w = __fdget((unsigned)fanotify_fd);
    if (!fdword_file(w))
        return -EBADF;
    int ret;
    notify_group *group = fanotify_group_of(w, &ret);
    if (!group)
        goto fput_and_out;
    {
        fanotify_group_data *gd = fanotify_data(group);
        const u32 fid_mode = gd->flags & FANOTIFY_FID_BITS;
        ret = -EPERM;
        // Mount and file system marks reach beyond one object, so both the caller and the group
        // must be privileged. A group made without privilege stays limited even if a privileged
        // task uses its descriptor.
        if (mark_type && (!capable(CAP_SYS_ADMIN) || (gd->flags & FAN_UNPRIVILEGED)))
            goto fput_and_out;
        ret = -EINVAL;
        // Errors are reported for whole file systems, so the request needs a file system mark, and
        // not an evictable one.
        if ((mask & FAN_FS_ERROR) && (mark_type != FAN_MARK_FILESYSTEM || (flags & FAN_MARK_EVICTABLE)))
            goto fput_and_out;
        if ((flags & FAN_MARK_EVICTABLE) && mark_type)
            goto fput_and_out;
        // A group without identifiers must be able to open what it reports, and events that come
        // with no path would be dropped for it, so other bits are refused up front.
        if ((!fid_mode || mark_type == FAN_MARK_MOUNT) && (mask & ~FANOTIFY_PATH_EVENTS))
            goto fput_and_out;
        // A rename record carries the old and new names, so the group must report names.
        if ((mask & FAN_RENAME) && !(fid_mode & FAN_REPORT_NAME))
            goto fput_and_out;
        // Flushing works on a whole mark type and needs no path, so dfd and pathname are not
        // looked at.
        if (cmd == FAN_MARK_FLUSH) {
            unsigned type_mask = mark_type == FAN_MARK_MOUNT ? (1u << FSNOTIFY_OBJ_TYPE_VFSMOUNT)
                                 : mark_type == FAN_MARK_FILESYSTEM ? (1u << FSNOTIFY_OBJ_TYPE_SB)
                                                                    : (1u << FSNOTIFY_OBJ_TYPE_INODE);
            fsnotify_group_clear_marks(group, type_mask);
            ret = 0;
            goto fput_and_out;
        }
        path p;
        inode *in;
        u32 fsid[2] = {0, 0};
        const u32 *fsidp = nullptr;
        fsnotify_mark_connector **connp;
        u16 obj_type;
        ret = fanotify_find_path(dfd, pathname, &p, flags);
        if (ret)
            goto fput_and_out;
        in = d_inode(p.dentry);
        if (cmd == FAN_MARK_ADD) {
            ret = -EINVAL;
            // SB_NOUSER marks file systems that users cannot mount; whole-mount and
            // whole-file-system marks are refused there.
            if (mark_type && (p.dentry->d_sb->s_flags & SB_NOUSER))
                goto path_put_and_out;
            // Strict rules: directory events on a non-directory.
            if (!mark_type && !S_ISDIR(in->i_mode) &&
                ((gd->flags & FAN_REPORT_TARGET_FID) || (mask & FAN_RENAME) || ignore == FAN_MARK_IGNORE) &&
                (mask & FANOTIFY_DIRONLY_EVENT_BITS)) {
                ret = -ENOTDIR;
                goto path_put_and_out;
            }
        }
        if (fid_mode) {
            ret = vfs_get_fsid(p.dentry, fsid);
            if (ret)
                goto path_put_and_out;
            ret = -ENODEV;
            // Two zero words mean no id to fanotify_get_fsid, so events from such a mark would be
            // dropped.
            if (!fsid[0] && !fsid[1])
                goto path_put_and_out;
            u32 root_fsid[2] = {0, 0};
            ret = vfs_get_fsid(p.dentry->d_sb->s_root, root_fsid);
            if (ret)
                goto path_put_and_out;
            ret = -EXDEV;
            // An object whose id differs from that of its file system's root is refused, so one
            // file system does not report under several ids.
            if (root_fsid[0] != fsid[0] || root_fsid[1] != fsid[1])
                goto path_put_and_out;
            ret = -EOPNOTSUPP;
            // Without export operations the file system offers no way to turn a reported handle
            // back into an object.
            if (!p.dentry->d_sb->s_export_op)
                goto path_put_and_out;
            fsidp = fsid;
        }
        // Covers ignore masks that do not survive modification. The newer form refuses mounts and
        // file systems with -EINVAL and directories with -EISDIR; the older form lets them
        // through.
        if (cmd == FAN_MARK_ADD && ignore && !(flags & FAN_MARK_IGNORED_SURV_MODIFY)) {
            ret = -EINVAL;
            if (ignore == FAN_MARK_IGNORE && mark_type)
                goto path_put_and_out;
            ret = -EISDIR;
            if (ignore == FAN_MARK_IGNORE && S_ISDIR(in->i_mode))
                goto path_put_and_out;
            // An inode open for writing is reported as success although no mark is added.
            ret = 0;
            if (!mark_type && fanotify_inode_busy_for_ignore(in))
                goto path_put_and_out;
        }
        if (mark_type || !S_ISDIR(in->i_mode)) {
            // Child events have no meaning for mounts, file systems or non-directories, so the
            // caller's bit is dropped. A group that reports directories gets the bit set for it
            // instead, and umask keeps that bit from holding the mark alive.
            mask &= ~FAN_EVENT_ON_CHILD;
            umask = FAN_EVENT_ON_CHILD;
            if (cmd == FAN_MARK_ADD && !ignore && (fid_mode & FAN_REPORT_DIR_FID))
                mask |= FAN_EVENT_ON_CHILD;
        }
        // connp points into the mount, super block or inode that p keeps in place, so the path
        // reference must last until the add or remove has finished.
        if (mark_type == FAN_MARK_MOUNT) {
            connp = &p.mnt->mnt_fsnotify_marks;
            obj_type = FSNOTIFY_OBJ_TYPE_VFSMOUNT;
        } else if (mark_type == FAN_MARK_FILESYSTEM) {
            connp = &p.dentry->d_sb->s_fsnotify_marks;
            obj_type = FSNOTIFY_OBJ_TYPE_SB;
        } else {
            connp = &in->i_fsnotify_marks;
            obj_type = FSNOTIFY_OBJ_TYPE_INODE;
        }
        if (cmd == FAN_MARK_ADD)
            ret = fanotify_mark_add(group, connp, obj_type, mask, flags, fsidp);
        else
            ret = fanotify_mark_remove(group, connp, mask, flags, umask);
    path_put_and_out:
        path_put(&p);
    }
fput_and_out:
    fdput(w);
    return ret;
}

// Runs once at startup, before the system calls can need the caches. SLAB_PANIC stops the system
// if a cache cannot be made, so the pointers are not tested here.
static int __init fanotify_user_setup()
{
    sysinfo_mem si;
    si_meminfo(&si);
    // Scales the mark limit with one percent of low memory. For 262144 pages this is 2621 * 4096 /
    // 720 = 14910. With 131072 pages the result is 7452, which is raised to 8192. Dividing by 100
    // first keeps the product small.
    unsigned long marks = ((si.totalram - si.totalhigh) / 100 * 4096) / 720;
    if (marks < 8192)
        marks = 8192;
    if (marks > 1048576)
        marks = 1048576;
    fanotify_mark_cache = kmem_cache_create("fsnotify_mark", sizeof(fsnotify_mark), 4, SLAB_PANIC | SLAB_ACCOUNT,
                                            nullptr);
    fanotify_fid_event_cachep =
        kmem_cache_create("fanotify_fid_event", sizeof(fanotify_fid_event), 4, SLAB_PANIC, nullptr);
    fanotify_path_event_cachep =
        kmem_cache_create("fanotify_path_event", sizeof(fanotify_path_event), 4, SLAB_PANIC, nullptr);
    fanotify_max_queued_events = 16384;
    // Limits for the initial user namespace; the charges in fanotify_init_syscall and
    // fanotify_mark_add count against these two entries.
    init_user_ns.ucount_max[UCOUNT_FANOTIFY_GROUPS] = 128;
    init_user_ns.ucount_max[UCOUNT_FANOTIFY_MARKS] = (int)marks;
    return 0;
}
device_startup_call(fanotify_user_setup);
