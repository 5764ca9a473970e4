// The inotify descriptor: instances with watches by path name, read as a
// stream of records, and the per-user limits of instances and watches.
#include "inotify.h"
#include <morvu/anon_inodes.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/namei.h>
#include <morvu/page_alloc.h>
#include <morvu/path.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/timer.h>
#include <uapi/errno.h>

// Ties an inotify group to a file descriptor and serves the system calls on it.
// inotify_init1_syscall builds a group and hands it to a new file, whose private_data leads read,
// poll, ioctl and the watch calls back to it. Adding a watch changes an existing mark or enters a
// new one in the group's idr; removing one looks the mark up there and destroys it. Readers take
// records off the queue under notification_lock and copy them out after letting it go.
constinit int inotify_max_queued_events = 16384;

namespace {

constexpr u32 IN_CLOEXEC = 0x80000, IN_NONBLOCK = 0x800;
constexpr unsigned int FIONREAD = 0x4004667f;

struct inotify_user_event {
    s32 wd;
    u32 mask;
    u32 cookie;
    u32 len;
};
static_assert(sizeof(inotify_user_event) == 16);

// A record without a name takes 16 bytes. A name of 5 adds (5 + 1 + 15) / 16 * 16 = 16, so 32 in
// all; a name of 16 adds 32 because of its end byte, so 48.
u32 event_user_size(const notify_event *fse)
{
    auto *event = container_of(fse, inotify_event_info, fse);
    return sizeof(inotify_user_event) + inotify_round_event_len(event->name_len);
}

// The first event when it fits: null when none, -EINVAL when it does not.
notify_event *get_one_event(notify_group *group, size_t count)
{
    spin_lock(&group->notification_lock);
    notify_event *fse = fsnotify_queue_peek(group);
    if (!fse) {
        spin_unlock(&group->notification_lock);
        return nullptr;
    }
    // The record stays queued when the buffer is too small, so a later read with a larger one can
    // still get it. Peek and pop share one hold of the lock, so the size checked is that of the
    // record taken.
    if (event_user_size(fse) > count) {
        spin_unlock(&group->notification_lock);
        return static_cast<notify_event *>(ERR_PTR(-EINVAL));
    }
    fse = fsnotify_queue_pop(group);
    spin_unlock(&group->notification_lock);
    return fse;
}

// The padding is written as zeros, which also end the string: for a name of 5, five bytes are
// copied and eleven cleared. The return value is the full record size, by which inotify_read moves
// its buffer on.
ssize_t copy_event_to_user(notify_event *fse, char __user *buf)
{
    auto *event = container_of(fse, inotify_event_info, fse);
    const u32 name_len = inotify_round_event_len(event->name_len);
    inotify_user_event rec = {event->wd, event->mask & INOTIFY_USER_MASK, event->sync_cookie, name_len};
    if (_copy_to_user(buf, &rec, sizeof(rec)))
        return -EFAULT;
    if (name_len) {
        buf += sizeof(rec);
        if (_copy_to_user(buf, event->name, event->name_len) ||
            clear_user(buf + event->name_len, name_len - event->name_len))
            return -EFAULT;
    }
    return sizeof(rec) + name_len;
}

// Takes as many whole records as fit and sleeps only while nothing has been copied. With 40 bytes
// of room and two 32-byte records waiting, the first is copied, the second meets 8 bytes and gives
// -EINVAL, and the call returns 32. A copy fault is reported even after earlier records went out.
ssize_t inotify_read(file *f, char __user *buf, size_t count, loff_t *)
{
    auto *group = static_cast<notify_group *>(f->private_data);
    char __user *start = buf;
    ssize_t ret = 0;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.callback = woken_wake_function;
    // The entry is queued before the first look at the events, and woken_wake_function notes a
    // wake-up for wait_woken, so an event arriving between the look and the sleep still ends the
    // wait.
    add_wait_queue(&group->notification_waitq, &wait);
    for (;;) {
        notify_event *fse = get_one_event(group, count);
        if (fse) {
            ret = PTR_ERR(fse);
            if (IS_ERR(fse))
                break;
            ret = copy_event_to_user(fse, buf);
            fsnotify_event_free(group, fse);
            if (ret < 0)
                break;
            buf += ret;
            count -= (size_t)ret;
            continue;
        }
        ret = -EAGAIN;
        if (f->f_oflags & open_nonblock)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(get_current()))
            break;
        if (start != buf)
            break;
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    }
    remove_wait_queue(&group->notification_waitq, &wait);
    if (start != buf && ret != -EFAULT)
        ret = buf - start;
    return ret;
}

unsigned int inotify_poll(file *f, poll_request *req)
{
    auto *group = static_cast<notify_group *>(f->private_data);
    // Registering comes before the check, so that an event queued in between still wakes the
    // poller.
    poll_wait(f, &group->notification_waitq, req);
    spin_lock(&group->notification_lock);
    unsigned int ret = fsnotify_queue_empty(group) ? 0 : (POLLIN | POLLRDNORM);
    spin_unlock(&group->notification_lock);
    return ret;
}

long inotify_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    auto *group = static_cast<notify_group *>(f->private_data);
    if (cmd != FIONREAD)
        return -ENOTTY;
    u32 send_len = 0;
    spin_lock(&group->notification_lock);
    notify_event *fse;
    list_for_each_entry(fse, &group->notification_list, list)
        send_len += event_user_size(fse);
    spin_unlock(&group->notification_lock);
    // The copy may fault and sleep, so it has to wait until the spinlock is dropped.
    return _copy_to_user(reinterpret_cast<void __user *>(arg), &send_len, sizeof(send_len)) ? -EFAULT : 0;
}

int inotify_release(inode *, file *f)
{
    fsnotify_group_destroy(static_cast<notify_group *>(f->private_data));
    return 0;
}

constexpr file_operations inotify_fops = {
    .llseek = noop_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .ioctl_op = inotify_ioctl,
    .ioctl32_op = inotify_ioctl,
    .release = inotify_release,
    .fasync = fsnotify_group_fasync,
    .fdinfo_show = inotify_show_fdinfo,
};

// The overflow record is made up front, so that it is at hand when memory runs out later. Until
// the two allocations hang on the group they are freed by hand; after that fsnotify_group_destroy
// takes them along.
notify_group *inotify_new_group(unsigned int max_events)
{
    notify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops, FSNOTIFY_GROUP_USER);
    if (IS_ERR(group))
        return group;
    auto *oevent = static_cast<inotify_event_info *>(kmalloc(sizeof(inotify_event_info) + 1, GFP_KERNEL));
    auto *data = static_cast<inotify_group_data *>(kzalloc(sizeof(inotify_group_data), GFP_KERNEL));
    if (!oevent || !data) {
        kfree(oevent);
        kfree(data);
        fsnotify_group_destroy(group);
        return static_cast<notify_group *>(ERR_PTR(-ENOMEM));
    }
    fsnotify_init_event(&oevent->fse);
    oevent->mask = FS_Q_OVERFLOW;
    oevent->wd = -1;
    oevent->sync_cookie = 0;
    oevent->name_len = 0;
    oevent->name[0] = 0;
    group->overflow_event = &oevent->fse;
    group->max_events = max_events;
    idr_init(&data->wds);
    spin_lock_init(&data->idr_lock);
    group->private_data = data;
    data->ucounts = ucount_charge(current_user_ns(), current_euid(), UCOUNT_INOTIFY_INSTANCES);
    if (!data->ucounts) {
        fsnotify_group_destroy(group);
        return static_cast<notify_group *>(ERR_PTR(-EMFILE));
    }
    return group;
}

// The operations table is compared first, because private_data is known to be a notify_group only
// for files opened with inotify_fops. The reference in w stays with the caller on success and
// failure alike.
notify_group *inotify_group_of(unsigned long w, int *err)
{
    file *f = fdword_file(w);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    if (f->f_ops != &inotify_fops) {
        *err = -EINVAL;
        return nullptr;
    }
    return static_cast<notify_group *>(f->private_data);
}

// Returns the watch's wd, or -ENOENT to make inotify_update_watch create one. With event bits
// 0x100 set, a request for 0x2 leaves 0x2, but with IN_MASK_ADD it leaves 0x102; the flags are
// replaced or gathered likewise.
int inotify_update_existing_watch(notify_group *group, inode *in, u32 arg)
{
    fsnotify_mark *fsn_mark = fsnotify_find_mark(&in->i_fsnotify_marks, group);
    if (!fsn_mark)
        return -ENOENT;
    if (arg & IN_MASK_CREATE) {
        fsnotify_put_mark(fsn_mark);
        return -EEXIST;
    }
    auto *i_mark = container_of(fsn_mark, inotify_inode_mark, fsn_mark);
    const u32 old_mask = fsn_mark->mask;
    const u32 new_mask = inotify_arg_to_mask(S_ISDIR(in->i_mode), arg);
    const u32 new_flags = inotify_arg_to_flags(arg);
    constexpr u32 user_flags = FSNOTIFY_MARK_FLAG_EXCL_UNLINK | FSNOTIFY_MARK_FLAG_IN_ONESHOT;
    if (arg & IN_MASK_ADD) {
        fsn_mark->mask |= new_mask;
        fsn_mark->flags |= new_flags;
    } else {
        fsn_mark->mask = new_mask;
        fsn_mark->flags = (fsn_mark->flags & ~user_flags) | new_flags;
    }
    // Recalculate when bits went away or the inode lacks new ones.
    if (old_mask != fsn_mark->mask && ((old_mask & ~fsn_mark->mask) || (fsn_mark->mask & ~in->i_fsnotify_mask)))
        fsnotify_recalc_object_mask(in->i_fsnotify_marks);
    // Read before the put, since the mark may be gone once its reference is.
    const int ret = i_mark->wd;
    fsnotify_put_mark(fsn_mark);
    return ret;
}

int inotify_new_watch(notify_group *group, inode *in, u32 arg)
{
    inotify_group_data *data = inotify_data(group);
    auto *tmp = static_cast<inotify_inode_mark *>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
    if (unlikely(!tmp))
        return -ENOMEM;
    fsnotify_init_mark(&tmp->fsn_mark, group);
    tmp->fsn_mark.mask = inotify_arg_to_mask(S_ISDIR(in->i_mode), arg);
    tmp->fsn_mark.flags = inotify_arg_to_flags(arg);
    tmp->wd = -1;
    spin_lock(&data->idr_lock);
    // Descriptors start at 1, and the end of 0 means no set upper bound. The cyclic search goes on
    // from the last number, so a removed wd is not normally handed out again at once. GFP_NOWAIT
    // is needed because the spinlock is held.
    int ret = idr_alloc_cyclic(&data->wds, tmp, 1, 0, GFP_NOWAIT);
    if (ret >= 0) {
        tmp->wd = ret;
        fsnotify_mark_get(&tmp->fsn_mark); // the table's reference
    }
    spin_unlock(&data->idr_lock);
    if (ret < 0)
        goto out_err;
    if (!ucount_charge(data->ucounts->ns, data->ucounts->uid, UCOUNT_INOTIFY_WATCHES)) {
        ret = -ENOSPC;
        goto out_remove;
    }
    ret = fsnotify_add_mark_locked(&tmp->fsn_mark, &in->i_fsnotify_marks, FSNOTIFY_OBJ_TYPE_INODE, 0, nullptr);
    if (ret) {
        ucount_uncharge(data->ucounts, UCOUNT_INOTIFY_WATCHES);
        goto out_remove;
    }
    ret = tmp->wd;
    fsnotify_put_mark(&tmp->fsn_mark);
    return ret;
// The table's reference goes here and the creator's at out_err, which is why a failed
// idr_alloc_cyclic jumps straight there.
out_remove:
    spin_lock(&data->idr_lock);
    idr_remove(&data->wds, (unsigned long)tmp->wd);
    tmp->wd = -1;
    spin_unlock(&data->idr_lock);
    fsnotify_put_mark(&tmp->fsn_mark);
out_err:
    fsnotify_put_mark(&tmp->fsn_mark);
    return ret;
}

// One hold of the group lock covers both search and creation; otherwise two callers could both
// miss and each add a mark for the same inode.
int inotify_update_watch(notify_group *group, inode *in, u32 arg)
{
    fsnotify_group_lock(group);
    int ret = inotify_update_existing_watch(group, in, arg);
    if (ret == -ENOENT)
        ret = inotify_new_watch(group, in, arg);
    fsnotify_group_unlock(group);
    return ret;
}

} // namespace

long inotify_init1_syscall(int flags)
{
    if ((u32)flags & ~(IN_CLOEXEC | IN_NONBLOCK))
        return -EINVAL;
    notify_group *group = inotify_new_group((unsigned)READ_ONCE(inotify_max_queued_events));
    if (IS_ERR(group))
        return PTR_ERR(group);
    // Once the descriptor exists, closing the file destroys the group through inotify_release;
    // when none was made, that has to happen here.
    int fd = anon_inode_getfd("inotify", &inotify_fops, group, flags);
    if (fd < 0)
        fsnotify_group_destroy(group);
    return fd;
}

long inotify_init_syscall() { return inotify_init1_syscall(0); }

long inotify_add_watch_syscall(int fd, const char __user *pathname, u32 mask)
{
    if (inotify_mask_check(mask))
        return -EINVAL;
    unsigned long w = __fdget((unsigned)fd);
    if (!fdword_file(w))
        return -EBADF;
    int ret = -EINVAL;
    if ((mask & IN_MASK_ADD) && (mask & IN_MASK_CREATE))
        goto fput_and_out;
    {
        notify_group *group = inotify_group_of(w, &ret);
        if (!group)
            goto fput_and_out;
        unsigned flags = 0;
        if (!(mask & IN_DONT_FOLLOW))
            flags |= walk_follow;
        if (mask & IN_ONLYDIR)
            flags |= walk_directory;
        path p;
        ret = user_path_at_empty(-100, pathname, flags, &p, nullptr);
        if (ret)
            goto fput_and_out;
        ret = inode_permission(d_inode(p.dentry), perm_read);
        if (!ret)
            ret = inotify_update_watch(group, d_inode(p.dentry), mask);
        path_put(&p);
    }
fput_and_out:
    fdput(w);
    return ret;
}

long inotify_rm_watch_syscall(int fd, int wd)
{
    unsigned long w = __fdget((unsigned)fd);
    int ret = 0;
    notify_group *group = inotify_group_of(w, &ret);
    if (!group) {
        if (fdword_file(w))
            fdput(w);
        return ret;
    }
    inotify_group_data *data = inotify_data(group);
    spin_lock(&data->idr_lock);
    auto *i_mark = static_cast<inotify_inode_mark *>(idr_find(&data->wds, (unsigned long)wd));
    // The reference is taken under idr_lock, so the mark cannot be freed between the lookup and
    // fsnotify_destroy_mark, even if another thread removes the same wd.
    if (i_mark)
        fsnotify_mark_get(&i_mark->fsn_mark);
    spin_unlock(&data->idr_lock);
    ret = -EINVAL;
    if (i_mark) {
        fsnotify_destroy_mark(&i_mark->fsn_mark, group);
        fsnotify_put_mark(&i_mark->fsn_mark);
        ret = 0;
    }
    fdput(w);
    return ret;
}

static int __init inotify_user_setup()
{
    sysinfo_mem si;
    si_meminfo(&si);
    // A total of 1000000 without high memory gives 10000 * 4096 / 764 = 53612 watches. With 100000
    // the result is 5361, which is raised to 8192; large machines are held at 1048576.
    unsigned long watches = ((si.totalram - si.totalhigh) / 100 * 4096) / 764;
    if (watches < 8192)
        watches = 8192;
    if (watches > 1048576)
        watches = 1048576;
    inotify_inode_mark_cachep =
        kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    inotify_max_queued_events = 16384;
    init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES] = 128;
    init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = (int)watches;
    return 0;
}
fs_startup_call(inotify_user_setup);
