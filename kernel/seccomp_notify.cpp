// seccomp user notification: a supervised call waits on the filter's
// listener until the supervisor, holding the listener file, answers it or
// installs descriptors into the waiting task.
#include <morvu/seccomp.h>
#include <morvu/anon_inodes.h>
#include <morvu/completion.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/list.h>
#include <morvu/pid.h>
#include <morvu/poll.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/semaphore.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

// Hands a held call to a supervisor and brings the answer back. seccomp_user_notify links a record
// on its own stack to the filter's list and sleeps; notify_recv copies it out and marks it sent,
// and notify_send stores the answer and wakes the task. notify_addfd hangs a request on a sent
// record, and the waiting task installs the descriptor itself. notify_lock guards the list, the
// states and the requests. Since records live on stacks, code that has dropped the lock must find
// a record again by its id.
struct seccomp_notification {
    count_sem request; // queued and not yet received
    u64 next_id;
    list_head notifications;
};

namespace {

constexpr unsigned int SECCOMP_IOCTL_NOTIF_RECV = 0xc0502100;
constexpr unsigned int SECCOMP_IOCTL_NOTIF_SEND = 0xc0182101;
constexpr unsigned int SECCOMP_IOCTL_NOTIF_ID_VALID = 0x80082102;
constexpr unsigned int SECCOMP_IOCTL_NOTIF_ID_VALID_OLD = 0x40082102;
constexpr unsigned int SECCOMP_IOCTL_NOTIF_ADDFD_NR = 0x2103;
constexpr unsigned int IOC_DIR_NONE_BIT = 0x20000000;
constexpr u32 SECCOMP_USER_NOTIF_FLAG_CONTINUE = 0x1;
constexpr u32 SECCOMP_ADDFD_FLAG_SETFD = 0x1;
constexpr u32 NOTIFY_O_CLOEXEC = 0x80000;

struct seccomp_notif {
    u64 id;
    u32 pid;
    u32 flags;
    seccomp_data data;
};
static_assert(sizeof(seccomp_notif) == 80);

struct seccomp_notif_resp {
    u64 id;
    s64 val;
    s32 error;
    u32 flags;
};
static_assert(sizeof(seccomp_notif_resp) == 24);

struct seccomp_notif_addfd {
    u64 id;
    u32 flags;
    u32 srcfd;
    u32 newfd;
    u32 newfd_flags;
};
static_assert(sizeof(seccomp_notif_addfd) == 24);

// A record moves from INIT to SENT to REPLIED. It goes back to INIT when copying it to the
// supervisor fails, and straight to REPLIED when the listener closes.
enum notify_state { NOTIFY_INIT, NOTIFY_SENT, NOTIFY_REPLIED };

// On the supervised task's stack while it waits.
struct seccomp_pending_notif {
    task_struct *task;
    u64 id;
    // Points to the caller's record, which lasts until seccomp_user_notify returns.
    const seccomp_data *data;
    int state;
    s32 error;
    u32 value;
    u32 flags;
    // Completed for the answer and also for every descriptor request, so the task must look at
    // both after a wake-up.
    completion_event ready;
    list_head list;
    list_head addfd;
};

// On the supervisor's stack while it waits.
struct seccomp_addfd_request {
    file *f;
    // The descriptor number to replace in the waiting task, or -1 for a new one.
    int fd;
    unsigned int fd_flags;
    int ret;
    completion_event done;
    // An empty node means that the waiting task has dealt with the request and set ret.
    list_head list;
};

void *poll_key(unsigned int mask) { return reinterpret_cast<void *>(uintptr_t(mask)); }

// The caller must hold notify_lock, and the result is good until it is released. An id that is
// gone gives null, the usual sign that the task stopped waiting.
seccomp_pending_notif *find_notification(seccomp_filter *f, u64 id)
{
    seccomp_pending_notif *n;
    list_for_each_entry(n, &f->notif->notifications, list)
        if (n->id == id)
            return n;
    return nullptr;
}

long notify_recv(seccomp_filter *f, void *ubuf)
{
    seccomp_notif rec;
    if (_copy_from_user(&rec, ubuf, sizeof(rec)))
        return -EFAULT;
    const u8 *bytes = reinterpret_cast<const u8 *>(&rec);
    // The supervisor must hand in a zeroed buffer; a single set byte is refused before anything is
    // taken from the queue.
    for (size_t i = 0; i < sizeof(rec); i++)
        if (bytes[i])
            return -EINVAL;
    // Waits without the lock, so that tasks can queue records and other supervisors can answer
    // meanwhile.
    if (down_interruptible(&f->notif->request))
        return -EINTR;
    mutex_lock(&f->notify_lock);
    seccomp_pending_notif *found = nullptr, *n;
    list_for_each_entry(n, &f->notif->notifications, list) {
        if (n->state == NOTIFY_INIT) {
            found = n;
            break;
        }
    }
    // A task that was interrupted takes its record away but leaves its count in the semaphore, so
    // a receive can get this far and find nothing.
    if (!found) {
        mutex_unlock(&f->notify_lock);
        return -ENOENT;
    }
    rec.id = found->id;
    rec.pid = (u32)task_pid_vnr(found->task);
    rec.flags = 0;
    rec.data = *found->data;
    found->state = NOTIFY_SENT;
    __wake_up(&f->wqh, TASK_NORMAL, 0, poll_key(POLLOUT | POLLWRNORM));
    // The copy to user space happens after the unlock, since it may fault and sleep; rec already
    // holds everything needed from the other task's stack.
    mutex_unlock(&f->notify_lock);
    if (!_copy_to_user(ubuf, &rec, sizeof(rec)))
        return 0;
    // Give it back so that another receive can have it.
    mutex_lock(&f->notify_lock);
    n = find_notification(f, rec.id);
    // Another thread may have answered the call by guessing or sharing the id, or the task may
    // have left; just a record still marked sent goes back in the queue.
    if (n && n->state == NOTIFY_SENT) {
        n->state = NOTIFY_INIT;
        up(&f->notif->request);
    }
    mutex_unlock(&f->notify_lock);
    return -EFAULT;
}

long notify_send(seccomp_filter *f, const void *ubuf)
{
    seccomp_notif_resp resp;
    if (_copy_from_user(&resp, ubuf, sizeof(resp)))
        return -EFAULT;
    if (resp.flags & ~SECCOMP_USER_NOTIF_FLAG_CONTINUE)
        return -EINVAL;
    // Continue lets the real call produce the result, so an error or value beside it makes no
    // sense.
    if ((resp.flags & SECCOMP_USER_NOTIF_FLAG_CONTINUE) && (resp.error || resp.val))
        return -EINVAL;
    if (int err = mutex_lock_interruptible(&f->notify_lock))
        return err;
    long ret = 0;
    seccomp_pending_notif *n = find_notification(f, resp.id);
    if (!n) {
        ret = -ENOENT;
    } else if (n->state != NOTIFY_SENT) {
        // Covers a record that was not received yet as well as one already answered.
        ret = -EINPROGRESS;
    } else {
        n->error = resp.error;
        n->value = (u32)resp.val;
        n->flags = resp.flags;
        n->state = NOTIFY_REPLIED;
        // Completed under the lock: the waiting task needs that lock before it can return, so its
        // stack record lasts through this call.
        complete(&n->ready);
    }
    mutex_unlock(&f->notify_lock);
    return ret;
}

// Lets a supervisor that opened something by the reported pid check afterwards that the call is
// still waiting, and so that the pid was not reused.
long notify_id_valid(seccomp_filter *f, const void *ubuf)
{
    u64 id;
    if (_copy_from_user(&id, ubuf, sizeof(id)))
        return -EFAULT;
    if (int err = mutex_lock_interruptible(&f->notify_lock))
        return err;
    seccomp_pending_notif *n = find_notification(f, id);
    const long ret = n && n->state == NOTIFY_SENT ? 0 : -ENOENT;
    mutex_unlock(&f->notify_lock);
    return ret;
}

long notify_addfd(seccomp_filter *f, const u8 *ubuf, unsigned int size)
{
    if (size < sizeof(seccomp_notif_addfd) || size > 4095)
        return -EINVAL;
    // A larger record is accepted when what it adds is zero.
    for (unsigned int off = sizeof(seccomp_notif_addfd); off < size;) {
        u8 chunk[64];
        // Goes through the extra bytes in pieces of up to 64: a size of 100 leaves 76 bytes, read
        // as 64 and then 12.
        const unsigned int n = size - off < sizeof(chunk) ? size - off : (unsigned int)sizeof(chunk);
        if (_copy_from_user(chunk, ubuf + off, n))
            return -EFAULT;
        for (unsigned int i = 0; i < n; i++)
            if (chunk[i])
                return -E2BIG;
        off += n;
    }
    seccomp_notif_addfd rec;
    if (_copy_from_user(&rec, ubuf, sizeof(rec)))
        return -EFAULT;
    if ((rec.newfd_flags & ~NOTIFY_O_CLOEXEC) || (rec.flags & ~SECCOMP_ADDFD_FLAG_SETFD) ||
        (rec.newfd && !(rec.flags & SECCOMP_ADDFD_FLAG_SETFD)))
        return -EINVAL;
    seccomp_addfd_request req = {};
    // Looked up here because srcfd is a number in the supervisor's table, which means nothing in
    // the task that installs the file.
    req.f = fget(rec.srcfd);
    if (!req.f)
        return -EBADF;
    req.fd = (rec.flags & SECCOMP_ADDFD_FLAG_SETFD) ? (int)rec.newfd : -1;
    req.fd_flags = rec.newfd_flags;
    init_completion(&req.done);
    INIT_LIST_HEAD(&req.list);
    long ret = mutex_lock_interruptible(&f->notify_lock);
    if (ret) {
        fput(req.f);
        return ret;
    }
    seccomp_pending_notif *n = find_notification(f, rec.id);
    if (!n || n->state != NOTIFY_SENT) {
        mutex_unlock(&f->notify_lock);
        fput(req.f);
        // The record may be gone after the unlock, so n is tested for null but not followed.
        return n ? -EINPROGRESS : -ENOENT;
    }
    list_add(&req.list, &n->addfd);
    complete(&n->ready);
    mutex_unlock(&f->notify_lock);
    const int err = wait_for_completion_interruptible(&req.done);
    if (!err) {
        ret = req.ret;
    } else {
        mutex_lock(&f->notify_lock);
        // The request is on this stack and must be off the list before returning. If the task took
        // it before the signal was handled, its result is returned, so the new descriptor's number
        // is not lost.
        if (list_empty(&req.list)) {
            ret = req.ret;
        } else {
            list_del_init(&req.list);
            ret = err;
        }
        mutex_unlock(&f->notify_lock);
    }
    fput(req.f);
    return ret;
}

long seccomp_notify_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
    auto *f = static_cast<seccomp_filter *>(file->private_data);
    void *uarg = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case SECCOMP_IOCTL_NOTIF_RECV:
        return notify_recv(f, uarg);
    case SECCOMP_IOCTL_NOTIF_SEND:
        return notify_send(f, uarg);
    case SECCOMP_IOCTL_NOTIF_ID_VALID:
    case SECCOMP_IOCTL_NOTIF_ID_VALID_OLD:
        return notify_id_valid(f, uarg);
    default:
        // The command's size field is left open so that longer records get through: 0xc0182103
        // carries 0x18, a size of 24.
        if ((cmd & 0xffff) == SECCOMP_IOCTL_NOTIF_ADDFD_NR && !(cmd & IOC_DIR_NONE_BIT))
            return notify_addfd(f, static_cast<const u8 *>(uarg), (cmd >> 16) & 0x1fff);
        return -EINVAL;
    }
}

unsigned int seccomp_notify_poll(file *file, poll_request *req)
{
    auto *f = static_cast<seccomp_filter *>(file->private_data);
    // Registers on the queue before looking at the states, so a change in between still wakes the
    // poller.
    poll_wait(file, &f->wqh, req);
    if (mutex_lock_interruptible(&f->notify_lock))
        return POLLERR;
    unsigned int mask = 0;
    seccomp_pending_notif *n;
    list_for_each_entry(n, &f->notif->notifications, list) {
        if (n->state == NOTIFY_INIT)
            mask |= POLLIN | POLLRDNORM;
        else if (n->state == NOTIFY_SENT)
            mask |= POLLOUT | POLLWRNORM;
    }
    mutex_unlock(&f->notify_lock);
    // No task can reach the filter any more, so no further call will arrive.
    if (refcount_read(&f->users) == 0)
        mask |= POLLHUP;
    return mask;
}

int seccomp_notify_release(inode *, file *file)
{
    auto *f = static_cast<seccomp_filter *>(file->private_data);
    // Detaching comes first, as the put may free the filter.
    seccomp_notify_detach(f);
    seccomp_filter_put(f);
    return 0;
}

const file_operations seccomp_notify_ops = {
    .poll = seccomp_notify_poll,
    .ioctl_op = seccomp_notify_ioctl,
    .ioctl32_op = seccomp_notify_ioctl,
    .release = seccomp_notify_release,
};

} // namespace

file *seccomp_listener_create(seccomp_filter *f)
{
    auto *notif =
        static_cast<seccomp_notification *>(kzalloc(sizeof(seccomp_notification), GFP_KERNEL | __GFP_NOWARN));
    if (!notif)
        return ERR_PTR<file>(-ENOMEM);
    sema_init(&notif->request, 0);
    notif->next_id = get_random_u64();
    INIT_LIST_HEAD(&notif->notifications);
    f->notif = notif;
    file *listener = anon_inode_getfile("seccomp notify", &seccomp_notify_ops, f, 2 /* O_RDWR */);
    if (IS_ERR(listener)) {
        f->notif = nullptr;
        kfree(notif);
        return listener;
    }
    // Counted after the file exists, so the error path above has no reference to give back.
    refcount_inc(&f->refs); // the file's
    return listener;
}

void seccomp_notify_detach(seccomp_filter *f)
{
    mutex_lock(&f->notify_lock);
    if (seccomp_notification *notif = f->notif) {
        // Every unanswered call fails: nobody is left to answer it.
        seccomp_pending_notif *n;
        list_for_each_entry(n, &notif->notifications, list) {
            if (n->state == NOTIFY_REPLIED)
                continue;
            n->state = NOTIFY_REPLIED;
            n->error = -ENOSYS;
            n->value = 0;
            n->flags = 0;
            complete(&n->ready);
        }
        // The records stay linked to the freed list head. Their tasks see notif as null under the
        // lock and leave the list alone.
        kfree(notif);
        f->notif = nullptr;
    }
    mutex_unlock(&f->notify_lock);
}

int seccomp_user_notify(seccomp_filter *f, const seccomp_data *sd, long *result)
{
    mutex_lock(&f->notify_lock);
    if (!f->notif) {
        mutex_unlock(&f->notify_lock);
        *result = -ENOSYS;
        return -1;
    }
    seccomp_pending_notif n = {};
    n.task = get_current();
    // Ids count up from a random start under the lock, so each new call on this listener gets a
    // different one.
    n.id = f->notif->next_id++;
    n.data = sd;
    n.state = NOTIFY_INIT;
    init_completion(&n.ready);
    INIT_LIST_HEAD(&n.addfd);
    list_add_tail(&n.list, &f->notif->notifications);
    // Raised after the record is linked, so a receiver let through by this count can find it.
    up(&f->notif->request);
    __wake_up(&f->wqh, TASK_NORMAL, 0, poll_key(POLLIN | POLLRDNORM));
    s32 error;
    u32 value, flags;
    for (;;) {
        // The lock is dropped for the sleep alone; each way out of the loop leaves with it held.
        mutex_unlock(&f->notify_lock);
        const int err = wait_for_completion_interruptible(&n.ready);
        mutex_lock(&f->notify_lock);
        if (err) {
            error = err;
            value = 0;
            flags = 0;
            break;
        }
        if (!list_empty(&n.addfd)) {
            auto *req = list_first_entry(&n.addfd, seccomp_addfd_request, list);
            // Runs in the supervised task, so the file lands in its own descriptor table. One
            // request is handled per wake-up, since each brought its own completion.
            req->ret = fd_receive_install(req->fd, req->f, nullptr, req->fd_flags);
            list_del_init(&req->list);
            complete(&req->done);
        }
        if (n.state == NOTIFY_REPLIED) {
            error = n.error;
            value = n.value;
            flags = n.flags;
            break;
        }
    }
    // Supervisors still wait on these requests, so each gets -ESRCH and a wake-up before the
    // record disappears.
    while (!list_empty(&n.addfd)) {
        auto *req = list_first_entry(&n.addfd, seccomp_addfd_request, list);
        req->ret = -ESRCH;
        list_del_init(&req->list);
        complete(&req->done);
    }
    if (f->notif)
        list_del(&n.list);
    mutex_unlock(&f->notify_lock);
    // Returning 0 makes seccomp_act let the call run; in the other case an error takes precedence
    // over the value.
    if (flags & SECCOMP_USER_NOTIF_FLAG_CONTINUE)
        return 0;
    *result = error ? (long)error : (long)value;
    return -1;
}
