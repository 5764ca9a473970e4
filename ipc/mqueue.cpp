// POSIX message queues: one "mqueue" file system instance per IPC name
// space, one regular file per queue. Messages wait in a tree of priority
// nodes; senders and receivers that must wait queue by scheduling priority
// and are handed a message or space directly.
#include <morvu/mqueue.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_struct.h>
#include <morvu/hrtimer.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/pid.h>
#include <morvu/poll.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/sprintf.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <morvu/time.h>
#include <morvu/uaccess.h>
#include <morvu/user_namespace.h>
#include <morvu/wait.h>
#include <morvu/skbuff.h>
#include <net/netlink_sock.h>

// ---- The priority tree ----

namespace {
// Implements POSIX message queues as files of a small file system, from opening and unlinking to
// sending, receiving and notification. A send gives its message to a waiting receiver or else puts
// it in the priority tree; a receive takes the highest priority and lets the first waiting sender
// fill the freed place. Each queue's lock covers its messages, waiters and registration, while
// mq_lock covers the totals shared between queues. Tasks that were handed something are woken
// after the queue lock is dropped. At startup the inode cache must exist before the first mount.
ipc_msg_record *take_from_node(mq_prio_tree *t, rb_node *n)
{
    mq_prio_node *leaf = rb_entry(n, mq_prio_node, node);
    ipc_msg_record *msg = list_first_entry(&leaf->msg_list, ipc_msg_record, m_list);
    list_del(&msg->m_list);
    if (list_empty(&leaf->msg_list)) {
        // The node taken from is the rightmost, so its predecessor holds the next highest
        // priority. It must be found before rb_erase unlinks the node.
        t->rightmost = rb_prev(n);
        rb_erase(n, &t->root);
        // One emptied node is kept as a spare, so that a later insertion need not allocate under
        // the lock; with a spare already there the node is freed.
        if (t->cache)
            kfree(leaf);
        else
            t->cache = leaf;
    }
    t->curmsgs--;
    return msg;
}

// Finds the node of a priority, or links a new one at the empty place where the search ended. Null
// means that neither the spare nor an allocation supplied a node, and the tree is then unchanged.
mq_prio_node *node_for(mq_prio_tree *t, int prio)
{
    rb_node **p = &t->root.rb_node, *parent = nullptr;
    // Stays true only if the descent never turns left. With 5 at the root and 9 to its right, 12
    // becomes the new rightmost, while 7 turns left at 9 and does not.
    bool rightmost = true;
    while (*p) {
        parent = *p;
        mq_prio_node *leaf = rb_entry(parent, mq_prio_node, node);
        if (leaf->priority == prio)
            return leaf;
        if (prio < leaf->priority) {
            p = &parent->rb_left;
            rightmost = false;
        } else {
            p = &parent->rb_right;
        }
    }
    // The spare goes first. The allocation behind it has to be atomic, because the callers hold
    // the queue's spin lock.
    mq_prio_node *leaf = t->cache;
    if (leaf)
        t->cache = nullptr;
    else
        leaf = static_cast<mq_prio_node *>(kmalloc(sizeof(*leaf), GFP_ATOMIC));
    if (!leaf)
        return nullptr;
    leaf->priority = prio;
    INIT_LIST_HEAD(&leaf->msg_list);
    rb_link_node(&leaf->node, parent, p);
    rb_insert_color(&leaf->node, &t->root);
    if (rightmost)
        t->rightmost = &leaf->node;
    return leaf;
}
} // namespace

// Appends behind messages of the same priority, which keeps them in order of arrival. On -ENOMEM
// the message still belongs to the caller.
int mq_tree_insert(mq_prio_tree *t, ipc_msg_record *msg)
{
    mq_prio_node *leaf = node_for(t, msg->m_type);
    if (!leaf)
        return -ENOMEM;
    list_add_tail(&msg->m_list, &leaf->msg_list);
    t->curmsgs++;
    return 0;
}

// Differs from mq_tree_insert in adding at the front, so a message whose delivery failed is the
// next of its priority to be taken again.
int mq_tree_put_back(mq_prio_tree *t, ipc_msg_record *msg)
{
    mq_prio_node *leaf = node_for(t, msg->m_type);
    if (!leaf)
        return -ENOMEM;
    list_add(&msg->m_list, &leaf->msg_list);
    t->curmsgs++;
    return 0;
}

// Gives the oldest message of the highest priority, or null when there is none. The tree counts
// messages and not bytes, so qsize is left to the caller.
ipc_msg_record *mq_tree_take(mq_prio_tree *t)
{
    for (;;) {
        rb_node *n = t->rightmost;
        if (!n) {
            if (t->curmsgs) {
                pr_warn_once("Inconsistency in POSIX message queue, no tree element, but supposedly messages should "
                             "exist!\n");
                t->curmsgs = 0;
            }
            return nullptr;
        }
        mq_prio_node *leaf = rb_entry(n, mq_prio_node, node);
        if (!list_empty(&leaf->msg_list))
            return take_from_node(t, n);
        pr_warn_once("Inconsistency in POSIX message queue, empty leaf node but we haven't implemented lazy leaf "
                     "delete!\n");
        // An empty node is dropped and the loop goes on with the next lower priority.
        t->rightmost = rb_prev(n);
        rb_erase(n, &t->root);
        kfree(leaf);
    }
}

// ---- Queue inodes ----

namespace {

constexpr int RLIMIT_MSGQUEUE_INDEX = 12;
constexpr int CAP_SYS_RESOURCE_BIT = 24;
constexpr u32 FILENT_SIZE = 80;
constexpr u32 DIRENT_SIZE = 20;
constexpr int SEND = 0, RECV = 1;
constexpr u32 OPEN_ACCMODE = 3;

// Lives on the stack of the sleeping task, so others may touch it only under the queue lock and
// until the sleeper has been released. A sender's msg is the message to be queued; a receiver's
// starts null and is filled in by the sender that hands over.
struct mq_waiter {
    task_struct *task;
    list_head list;
    ipc_msg_record *msg;
    volatile int state; // 0 waiting, 1 ready
};

// The inode is embedded, so MQ_I can get from it to the queue by address alone. Directory inodes
// come from the same cache but never pass through mq_queue_setup, so for them only vfs_inode has
// meaning.
struct mq_queue_info {
    spinlock_t lock;
    wait_queue wait_q;
    mq_prio_tree tree;
    mq_attr_block attr;
    sigevent_block notify;
    pid_object *notify_owner;
    // Noted when a signal is registered and compared before sending, so that a process which has
    // executed another program since then gets no signal it did not ask for.
    u64 notify_self_exec_id;
    user_namespace *notify_user_ns;
    uid_accounting *user;
    // A thread-style registration: the netlink socket and the 32-byte
    // buffer it will be handed (charged to that socket meanwhile).
    sock *notify_sock;
    skbuff *notify_cookie;
    // Indexed by SEND and RECV; each list has its most urgent waiter at the tail.
    list_head waiters[2];
    // Bytes of the messages in the tree. A message handed directly to a receiver is never counted.
    u32 qsize;
    inode vfs_inode;
};

struct mq_fs_context {
    ipc_ns_record *ns;
    // Set for the mount made along with a name space, where mq_get_tree asks for a new super block
    // instead of looking for an existing one.
    bool newns;
};

constinit kmem_cache *mqueue_inode_cachep = nullptr;
// Guards the name spaces' queue counts and the users' byte totals.
constinit spinlock_t mq_lock = {0};

pid_object *current_tgid() { return get_current()->signal->pids[PIDTYPE_TGID]; }

mq_queue_info *MQ_I(inode *in) { return container_of(in, mq_queue_info, vfs_inode); }

extern const file_operations mq_file_ops;
extern const inode_operations mq_dir_iops;
extern const super_ops mq_super_ops;
extern fs_type mqueue_fs_type;

// Null after mq_ns_detach_sb, a state that both creation and eviction have to cope with.
ipc_ns_record *sb_ns(super_block *sb) { return static_cast<ipc_ns_record *>(sb->s_fs_info); }

// Runs when the slab object is first set up and not at each allocation, so the per-queue fields
// are left to mq_queue_setup.
void mq_inode_init_once(void *p) { inode_init_once(&static_cast<mq_queue_info *>(p)->vfs_inode); }

inode *mq_inode_alloc(super_block *)
{
    auto *info = static_cast<mq_queue_info *>(kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL));
    return info ? &info->vfs_inode : nullptr;
}

void mq_inode_free(inode *in) { kmem_cache_free(mqueue_inode_cachep, MQ_I(in)); }

void set_times_now(inode *in)
{
    const timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
}

// An empty queue with its limits checked and its bytes charged to the
// caller's user.
int mq_queue_setup(mq_queue_info *info, ipc_ns_record *ns, const mq_attr_block *attr)
{
    spin_lock_init(&info->lock);
    init_waitqueue_head(&info->wait_q);
    INIT_LIST_HEAD(&info->waiters[SEND]);
    INIT_LIST_HEAD(&info->waiters[RECV]);
    info->tree = {RB_ROOT, nullptr, nullptr, 0};
    info->notify_owner = nullptr;
    info->notify_user_ns = nullptr;
    info->notify_sock = nullptr;
    info->notify_cookie = nullptr;
    info->notify = {};
    info->qsize = 0;
    info->user = nullptr;
    info->attr = {};
    // The default is capped by the maximum: a default of 50 under a maximum of 10 gives 10.
    // Attributes from the caller replace both numbers uncapped and are refused below if they are
    // too large.
    info->attr.mq_maxmsg = (s32)min_t(unsigned int, ns->mq_msg_max, ns->mq_msg_default);
    info->attr.mq_msgsize = (s32)min_t(unsigned int, ns->mq_msgsize_max, ns->mq_msgsize_default);
    if (attr) {
        info->attr.mq_maxmsg = attr->mq_maxmsg;
        info->attr.mq_msgsize = attr->mq_msgsize;
    }
    const s32 maxmsg = info->attr.mq_maxmsg, msgsize = info->attr.mq_msgsize;
    if (maxmsg <= 0 || msgsize <= 0)
        return -EINVAL;
    // CAP_SYS_RESOURCE lifts the name space's maxima, but the hard limits still hold.
    if (capable(CAP_SYS_RESOURCE_BIT) ? ((u32)maxmsg > MQ_HARD_MSGMAX || (u32)msgsize > MQ_HARD_MSGSIZEMAX)
                                      : ((u32)maxmsg > ns->mq_msg_max || (u32)msgsize > ns->mq_msgsize_max))
        return -EINVAL;
    u32 charge;
    const int err = mq_queue_charge((u32)maxmsg, (u32)msgsize, &charge);
    if (err)
        return err;
    uid_accounting *u = current_cred()->user;
    const unsigned long lim = task_rlimit(get_current(), RLIMIT_MSGQUEUE_INDEX);
    spin_lock(&mq_lock);
    // The first comparison catches a sum that wraps round and would otherwise look small. Test and
    // addition share one hold of mq_lock, so that two creations by the same user cannot both pass
    // on the old total.
    if (u->mq_bytes + charge < u->mq_bytes || u->mq_bytes + charge > lim) {
        spin_unlock(&mq_lock);
        return -EMFILE;
    }
    u->mq_bytes += charge;
    spin_unlock(&mq_lock);
    // Set last, once the bytes are charged: mq_evict_inode takes a non-null user as the sign that
    // there is a charge and a queue count to give back.
    info->user = uid_struct_get(u);
    return 0;
}

inode *mq_get_inode(super_block *sb, inode *dir, umode_t mode, const mq_attr_block *attr)
{
    inode *in = new_inode(sb);
    if (!in)
        return ERR_PTR<inode>(-ENOMEM);
    in->i_ino = get_next_ino();
    in->i_mode = mode;
    in->i_uid = current_fsuid();
    in->i_gid = current_fsgid();
    set_times_now(in);
    (void)dir;
    if (S_ISREG(mode)) {
        in->i_fop = &mq_file_ops;
        in->i_size = FILENT_SIZE;
        const int err = mq_queue_setup(MQ_I(in), sb_ns(sb), attr);
        // iput leads to mq_evict_inode for this unfinished queue. That works because the lock,
        // lists and tree are set up before the first error return, and the null user keeps it from
        // giving back bytes that were never charged.
        if (err) {
            iput(in);
            return ERR_PTR<inode>(err);
        }
    } else if (S_ISDIR(mode)) {
        inc_nlink(in);
        // Room for "." and "..", to which each queue adds one entry: with three queues the
        // directory shows 40 + 60 = 100.
        in->i_size = 2 * DIRENT_SIZE;
        in->i_op = &mq_dir_iops;
        in->i_fop = &simple_dir_operations;
    }
    return in;
}

void remove_notification(mq_queue_info *info);

void mq_evict_inode(inode *in)
{
    clear_inode(in);
    // The queue fields of a directory were never set up, so nothing below may run for one.
    if (S_ISDIR(in->i_mode))
        return;
    mq_queue_info *info = MQ_I(in);
    list_head freed;
    INIT_LIST_HEAD(&freed);
    spin_lock(&info->lock);
    // A registration whose owner never closed this queue (it shared its
    // descriptor table and exited first) ends with the queue: its pid, and a
    // thread-style one's socket and cookie, told the queue is gone.
    remove_notification(info);
    ipc_msg_record *msg;
    // Messages are only unlinked under the lock and are freed after it, which keeps the time spent
    // holding it short.
    while ((msg = mq_tree_take(&info->tree)) != nullptr)
        list_add_tail(&msg->m_list, &freed);
    kfree(info->tree.cache);
    info->tree.cache = nullptr;
    spin_unlock(&info->lock);
    ipc_msg_record *tmp;
    list_for_each_entry_safe(msg, tmp, &freed, m_list) {
        list_del(&msg->m_list);
        ipc_msg_free(msg);
    }
    uid_accounting *user = info->user;
    if (user) {
        // Worked out again from the same two limits as at creation, so mq_maxmsg and mq_msgsize
        // must not change during a queue's life, or the user's total would drift.
        u32 charge = 0;
        (void)mq_queue_charge((u32)info->attr.mq_maxmsg, (u32)info->attr.mq_msgsize, &charge);
        ipc_ns_record *ns = sb_ns(in->i_sb);
        spin_lock(&mq_lock);
        user->mq_bytes -= charge;
        // After mq_ns_detach_sb there is no name space whose count could be lowered.
        if (ns)
            ns->mq_queues_count--;
        spin_unlock(&mq_lock);
        uid_struct_put(user);
        info->user = nullptr;
    }
}

int mq_create_attr(dentry *d, umode_t mode, void *arg)
{
    inode *dir = d->d_parent->d_inode;
    ipc_ns_record *ns = sb_ns(dir->i_sb);
    if (!ns)
        return -EACCES;
    spin_lock(&mq_lock);
    // The place is reserved by raising the count before the inode is made, so creations running
    // side by side cannot exceed the limit although mq_lock is released in between.
    if (ns->mq_queues_count >= ns->mq_queues_max && !capable(CAP_SYS_RESOURCE_BIT)) {
        spin_unlock(&mq_lock);
        return -ENOSPC;
    }
    ns->mq_queues_count++;
    spin_unlock(&mq_lock);
    inode *in = mq_get_inode(dir->i_sb, dir, mode, static_cast<const mq_attr_block *>(arg));
    // Setup failed, so the inode had no user and its eviction left the count alone; the
    // reservation is undone here. For a finished queue mq_evict_inode does it.
    if (IS_ERR(in)) {
        spin_lock(&mq_lock);
        ns->mq_queues_count--;
        spin_unlock(&mq_lock);
        return (int)PTR_ERR(in);
    }
    dir->i_size += DIRENT_SIZE;
    set_times_now(dir);
    // The extra reference taken next pins the entry in memory, the only place where the name
    // exists. mq_dir_unlink drops it.
    d_instantiate(d, in);
    (void)dentry_get(d);
    return 0;
}

// Null attributes select the name space's defaults.
int mq_dir_create(inode *, dentry *d, umode_t mode, bool) { return mq_create_attr(d, mode, nullptr); }

// Removes the name and the reference that pinned it. The queue lives on until the last open file
// lets go of the inode.
int mq_dir_unlink(inode *dir, dentry *d)
{
    inode *in = d->d_inode;
    set_times_now(dir);
    dir->i_size -= DIRENT_SIZE;
    drop_nlink(in);
    dput(d);
    return 0;
}

// ---- Notification ----

// Hands a thread-style registration's cookie to its socket, its last byte
// saying why; the registration's socket reference goes with it.
static void deliver_cookie(mq_queue_info *info, u8 why)
{
    // Lets fire_notification deliver NOTIFY_WOKENUP and then call remove_notification, which finds
    // no cookie left and so does not send NOTIFY_REMOVED as well.
    if (!info->notify_cookie)
        return;
    info->notify_cookie->data[NOTIFY_COOKIE_LEN - 1] = why;
    (void)netlink_deliver_and_put(info->notify_sock, info->notify_cookie);
    info->notify_sock = nullptr;
    info->notify_cookie = nullptr;
}

// Called with the queue lock held. Releases the pid and user name space references taken at
// registration; without a registration it does nothing.
void remove_notification(mq_queue_info *info)
{
    if (info->notify_owner && info->notify.sigev_notify == SIGEV_THREAD)
        deliver_cookie(info, NOTIFY_REMOVED);
    if (info->notify_owner) {
        put_pid(info->notify_owner);
        info->notify_owner = nullptr;
    }
    if (info->notify_user_ns) {
        put_user_ns(info->notify_user_ns);
        info->notify_user_ns = nullptr;
    }
}

// Fires only when the queue goes from empty to one message. A waiting receiver takes precedence,
// since do_timedsend does not come here after a direct hand-over. Any registration is used up by
// this, even if no signal was sent.
void fire_notification(mq_queue_info *info)
{
    if (!info->notify_owner || info->tree.curmsgs != 1)
        return;
    if (info->notify.sigev_notify == SIGEV_SIGNAL && info->notify.sigev_signo) {
        task_struct *t = pid_task(info->notify_owner, PIDTYPE_TGID);
        if (t && t->self_exec_id == info->notify_self_exec_id) {
            kernel_siginfo si = {};
            si.si_signo = info->notify.sigev_signo;
            si.si_code = SI_MESGQ;
            si.rt.value = info->notify.sigev_value;
            // The sender is described in the receiver's terms: its pid as seen from the registered
            // process's pid name space, its user id as mapped in the user name space saved at
            // registration.
            si.rt.pid = __task_pid_nr_ns(get_current(), PIDTYPE_TGID,
                                         info->notify_owner->numbers[info->notify_owner->level].ns);
            si.rt.uid = from_kuid_munged(info->notify_user_ns, current_uid());
            (void)signal_send_common(si.si_signo, &si, t, PIDTYPE_TGID);
        }
    } else if (info->notify.sigev_notify == SIGEV_THREAD) {
        deliver_cookie(info, NOTIFY_WOKENUP);
    }
    remove_notification(info);
}

// ---- Waiting ----

void add_waiter(mq_queue_info *info, mq_waiter *w, int kind)
{
    // A lower prio number is more urgent. Adding 110 to 120, 100 gives 120, 110, 100. A newcomer
    // of equal priority goes in front of the older one, and as the tail is served first, the older
    // one still has its turn earlier.
    list_head *head = &info->waiters[kind];
    mq_waiter *it;
    list_for_each_entry(it, head, list) {
        if (it->task->prio <= w->task->prio) {
            list_add_tail(&w->list, &it->list);
            return;
        }
    }
    list_add_tail(&w->list, head);
}

// Only looks at the waiter; hand_over takes it off the list.
mq_waiter *first_waiter(mq_queue_info *info, int kind)
{
    list_head *head = &info->waiters[kind];
    return list_empty(head) ? nullptr : list_last_entry(head, mq_waiter, list);
}

// Sleeps until handed over, a signal or the absolute real-time time-out.
int wait_sleep(mq_queue_info *info, int kind, const ktime_t *timeout, mq_waiter *w)
{
    // Entered with the queue lock held and left with it released, whatever the result.
    add_waiter(info, w, kind);
    int ret;
    for (;;) {
        // The state is set before the lock is released. Otherwise a wake-up arriving between the
        // unlock and the sleep would be lost.
        set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&info->lock);
        const int t = schedule_hrtimeout_range_clock(timeout, 0, HRM_ABS, CLOCK_REALTIME);
        spin_lock(&info->lock);
        // Tested before the signal and the time-out: once handed over, the message has changed
        // hands, and reporting a failure would have the caller treat it as its own.
        if (w->state == 1) {
            ret = 0;
            break;
        }
        if (signal_pending(get_current())) {
            ret = -ERESTARTSYS;
            break;
        }
        if (t == 0) {
            ret = -ETIMEDOUT;
            break;
        }
    }
    __set_current_state(TASK_RUNNING);
    // After a hand-over the waiter is already off the list. After a failure it must be removed
    // under the lock, because it lies on the caller's stack.
    if (ret)
        list_del(&w->list);
    spin_unlock(&info->lock);
    return ret;
}

// Called with the queue lock held, after the message has been passed on. The wake-up is only noted
// here and sent by wakeq_wake_all after the unlock, so the woken task need not spin on the lock.
// Once that lock is released the waiter may be gone.
void hand_over(wakeq *wq, mq_waiter *w)
{
    wakeq_add_task(wq, w->task);
    list_del(&w->list);
    w->state = 1;
}

// ---- File operations ----

bool is_queue_file(file *f) { return f->f_ops == &mq_file_ops; }

ssize_t mq_file_read(file *f, char *ubuf, size_t count, loff_t *pos)
{
    inode *in = file_inode(f);
    mq_queue_info *info = MQ_I(in);
    char buf[80];
    spin_lock(&info->lock);
    const int kind = info->notify_owner ? info->notify.sigev_notify : 0;
    // Formatted under the lock to get a consistent picture, and copied out after it because the
    // copy may sleep. Numbers that fit their columns make a line of 60 characters, well within the
    // buffer.
    snprintf(buf, sizeof(buf), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", (unsigned long)info->qsize,
             kind, info->notify_owner && kind == SIGEV_SIGNAL ? info->notify.sigev_signo : 0,
             pid_vnr(info->notify_owner));
    spin_unlock(&info->lock);
    const ssize_t ret = simple_read_from_buffer(ubuf, count, pos, buf, strlen(buf));
    if (ret > 0) {
        const timespec64 now = current_time(in);
        in->i_atime = now;
        in->i_ctime = now;
    }
    return ret;
}

// Runs at each close of a descriptor, not just the last, so the registered process ends its
// registration by closing any descriptor it has for this queue.
int mq_file_flush(file *f, void *)
{
    mq_queue_info *info = MQ_I(file_inode(f));
    spin_lock(&info->lock);
    if (info->notify_owner && current_tgid() == info->notify_owner)
        remove_notification(info);
    spin_unlock(&info->lock);
    return 0;
}

unsigned int mq_file_poll(file *f, poll_request *req)
{
    mq_queue_info *info = MQ_I(file_inode(f));
    // The caller is put on the wait queue before the state is read, so a change right after the
    // test still wakes it.
    poll_wait(f, &info->wait_q, req);
    unsigned int mask = 0;
    spin_lock(&info->lock);
    // Both conditions can hold: 3 messages in a queue of 10 make it readable and writable.
    if (info->tree.curmsgs)
        mask = POLLIN | POLLRDNORM;
    if (info->tree.curmsgs < info->attr.mq_maxmsg)
        mask |= POLLOUT | POLLWRNORM;
    spin_unlock(&info->lock);
    return mask;
}

constinit const file_operations mq_file_ops = {
    .llseek = default_llseek,
    .read = mq_file_read,
    .poll = mq_file_poll,
    .flush = mq_file_flush,
};

constinit const inode_operations mq_dir_iops = {
    .lookup = simple_lookup,
    .create = mq_dir_create,
    .unlink = mq_dir_unlink,
};

// With generic_delete_inode an inode is not kept in the cache after its last reference, so
// mq_evict_inode gives back memory and charge without delay.
constinit const super_ops mq_super_ops = {
    .alloc_inode = mq_inode_alloc,
    .free_inode = mq_inode_free,
    .drop_inode = generic_delete_inode,
    .evict_inode = mq_evict_inode,
    .statfs = simple_statfs,
};

// ---- The file system ----

int mq_fill_super(super_block *sb, fs_context *)
{
    sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = MQUEUE_MAGIC;
    sb->s_op = &mq_super_ops;
    // Anyone may create queues in the root, and the sticky bit keeps users from removing those of
    // others.
    inode *in = mq_get_inode(sb, nullptr, S_IFDIR | S_ISVTX | S_IRWXUGO, nullptr);
    if (IS_ERR(in))
        return (int)PTR_ERR(in);
    sb->s_root = d_make_root(in);
    return sb->s_root ? 0 : -ENOMEM;
}

// Mounts made by users are keyed by name space, so a second mount there finds the same super block
// and shows the same queues.
int mq_get_tree(fs_context *fc)
{
    auto *ctx = static_cast<mq_fs_context *>(fc->fs_private);
    fc->s_fs_info = ctx->ns;
    if (ctx->newns)
        return get_tree_nodev(fc, mq_fill_super);
    return get_tree_keyed(fc, mq_fill_super, ctx->ns);
}

void mq_fs_context_free(fs_context *fc)
{
    auto *ctx = static_cast<mq_fs_context *>(fc->fs_private);
    if (ctx->ns)
        ipc_ns_put(ctx->ns);
    kfree(ctx);
    fc->s_fs_info = nullptr;
}

constexpr fs_context_ops mq_fs_context_ops = {
    .free = mq_fs_context_free,
    .get_tree = mq_get_tree,
};

// Replaces the name space and the user name space of a context along with their references. A
// mount made for a new name space is bound twice: to the caller's by mq_init_fs_context, then to
// the new one by mq_create_mount.
void bind_context(fs_context *fc, ipc_ns_record *ns)
{
    auto *ctx = static_cast<mq_fs_context *>(fc->fs_private);
    if (ctx->ns)
        ipc_ns_put(ctx->ns);
    ctx->ns = ipc_ns_get(ns);
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(ns->user_ns);
}

int mq_init_fs_context(fs_context *fc)
{
    // Zeroed memory matters: bind_context must find no earlier name space to release, and newns
    // has to start false.
    auto *ctx = static_cast<mq_fs_context *>(kzalloc(sizeof(mq_fs_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    fc->fs_private = ctx;
    fc->ops = &mq_fs_context_ops;
    bind_context(fc, current_ipc_ns());
    return 0;
}

// kill_litter_super also drops the references that pin the entries of queues never unlinked.
constinit fs_type mqueue_fs_type = {
    .name = "mqueue",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = mq_init_fs_context,
    .kill_sb = kill_litter_super,
};

mount *mq_create_mount(ipc_ns_record *ns)
{
    fs_context *fc = fs_context_for_mount(&mqueue_fs_type, SB_KERNMOUNT);
    if (IS_ERR(fc))
        return ERR_CAST<mount>(fc);
    // Has to be set before fc_mount, which reaches mq_get_tree where the flag is read.
    static_cast<mq_fs_context *>(fc->fs_private)->newns = true;
    bind_context(fc, ns);
    mount *m = fc_mount(fc);
    put_fs_context(fc);
    return m;
}

// ---- Time-outs ----

// An absolute real-time limit from the caller's time: -EINVAL for negative
// seconds or nanoseconds past a second.
int timeout_from(const timespec64 *ts, ktime_t *out)
{
    if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec > 999999999)
        return -EINVAL;
    *out = timespec64_to_ktime(*ts);
    return 0;
}

// msg is the mark of ownership: each path that gives the message away sets it to null, and
// whatever is left at the end is freed.
long do_timedsend(int fd, const char __user *text, size_t len, unsigned int prio, const timespec64 *ts)
{
    if (prio >= (unsigned int)MQUEUE_PRIO_MAX)
        return -EINVAL;
    ktime_t expires = 0, *timeout = nullptr;
    if (ts) {
        const int err = timeout_from(ts, &expires);
        if (err)
            return err;
        timeout = &expires;
    }
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    long ret;
    wakeq wq;
    wakeq_init(&wq);
    inode *in = file_inode(f);
    mq_queue_info *info = MQ_I(in);
    ipc_msg_record *msg = nullptr;
    // Access mode 0 is read-only and 3 is not a valid mode. Until this test has passed, info is
    // just a computed address and must not be read through.
    if (!is_queue_file(f) || (f->f_oflags & OPEN_ACCMODE) == 0 || (f->f_oflags & OPEN_ACCMODE) == OPEN_ACCMODE) {
        ret = -EBADF;
        goto out;
    }
    // Read without the lock, since the limit is fixed when the queue is created.
    if (len > (size_t)info->attr.mq_msgsize) {
        ret = -EMSGSIZE;
        goto out;
    }
    // The text is copied before the lock is taken, because access to user memory may sleep.
    msg = ipc_msg_copy_in(text, len);
    if (IS_ERR(msg)) {
        ret = PTR_ERR(msg);
        msg = nullptr;
        goto out;
    }
    msg->m_type = (int)prio;
    msg->m_ts = len;
    if (!info->tree.cache) {
        auto *spare = static_cast<mq_prio_node *>(kmalloc(sizeof(mq_prio_node), GFP_KERNEL));
        if (spare) {
            if (info->tree.cache)
                kfree(spare);
            else
                info->tree.cache = spare;
        }
    }
    spin_lock(&info->lock);
    if (info->tree.curmsgs == info->attr.mq_maxmsg) {
        if (f->f_oflags & open_nonblock) {
            spin_unlock(&info->lock);
            ret = -EAGAIN;
            goto out;
        }
        // The waiter carries the message along. The receiver that makes room inserts it on the
        // sender's behalf, so after success it is no longer this task's to free.
        mq_waiter w = {get_current(), {nullptr, nullptr}, msg, 0};
        ret = wait_sleep(info, SEND, timeout, &w);
        if (!ret)
            msg = nullptr;
        goto out;
    }
    // A message handed over directly bypasses the tree, so it needs no node and leaves qsize and
    // any registration untouched.
    if (mq_waiter *r = first_waiter(info, RECV)) {
        r->msg = msg;
        hand_over(&wq, r);
        msg = nullptr;
        ret = 0;
    } else {
        ret = mq_tree_insert(&info->tree, msg);
        if (!ret) {
            info->qsize += (u32)len;
            msg = nullptr;
            // Has to follow the insertion, as it looks for a count of exactly 1.
            fire_notification(info);
            __wake_up(&info->wait_q, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(POLLIN | POLLRDNORM));
        }
    }
    set_times_now(in);
    spin_unlock(&info->lock);
    wakeq_wake_all(&wq);
out:
    if (msg)
        ipc_msg_free(msg);
    fput(f);
    return ret;
}

long do_timedreceive(int fd, char __user *buf, size_t len, unsigned int __user *u_prio, const timespec64 *ts)
{
    ktime_t expires = 0, *timeout = nullptr;
    if (ts) {
        const int err = timeout_from(ts, &expires);
        if (err)
            return err;
        timeout = &expires;
    }
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    long ret;
    wakeq wq;
    wakeq_init(&wq);
    inode *in = file_inode(f);
    mq_queue_info *info = MQ_I(in);
    ipc_msg_record *msg = nullptr;
    if (!is_queue_file(f) || (f->f_oflags & OPEN_ACCMODE) == 1 || (f->f_oflags & OPEN_ACCMODE) == OPEN_ACCMODE) {
        ret = -EBADF;
        goto out;
    }
    // The buffer must have room for the largest message allowed, not just the next one: with
    // mq_msgsize 8192 even a 100-byte message needs 8192 bytes.
    if (len < (size_t)info->attr.mq_msgsize) {
        ret = -EMSGSIZE;
        goto out;
    }
    if (!info->tree.cache) {
        auto *spare = static_cast<mq_prio_node *>(kmalloc(sizeof(mq_prio_node), GFP_KERNEL));
        if (spare) {
            if (info->tree.cache)
                kfree(spare);
            else
                info->tree.cache = spare;
        }
    }
    spin_lock(&info->lock);
    if (info->tree.curmsgs == 0) {
        if (f->f_oflags & open_nonblock) {
            spin_unlock(&info->lock);
            ret = -EAGAIN;
            goto out;
        }
        mq_waiter w = {get_current(), {nullptr, nullptr}, nullptr, 0};
        ret = wait_sleep(info, RECV, timeout, &w);
        // Filled in by the sender after a hand-over; still null after a signal or time-out, so
        // nothing is freed then.
        msg = w.msg;
        if (ret)
            goto out;
    } else {
        msg = mq_tree_take(&info->tree);
        info->qsize -= (u32)msg->m_ts;
        set_times_now(in);
        mq_waiter *s = first_waiter(info, SEND);
        // The freed place goes to the most urgent sender at once, with its message sorted in by
        // priority. Pollers are told of room only when no sender was waiting, since otherwise the
        // place is already taken again.
        if (s && !mq_tree_insert(&info->tree, s->msg)) {
            info->qsize += (u32)s->msg->m_ts;
            hand_over(&wq, s);
        } else if (!s) {
            __wake_up(&info->wait_q, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(POLLOUT | POLLWRNORM));
        }
        spin_unlock(&info->lock);
        wakeq_wake_all(&wq);
    }
    ret = (long)msg->m_ts;
    {
        const u32 prio = (u32)msg->m_type;
        // Runs without the lock, as copying to user memory may sleep. By now the message is out of
        // the tree and belongs to this call alone.
        if ((u_prio && _copy_to_user(u_prio, &prio, sizeof(prio))) || ipc_msg_copy_out(buf, msg, msg->m_ts)) {
            // The message goes back to the head of its priority rather than
            // being lost.
            spin_lock(&info->lock);
            if (!mq_tree_put_back(&info->tree, msg)) {
                info->qsize += (u32)msg->m_ts;
                msg = nullptr;
            }
            spin_unlock(&info->lock);
            ret = -EFAULT;
        }
    }
out:
    if (msg)
        ipc_msg_free(msg);
    fput(f);
    return ret;
}

} // namespace

// ---- Name-space hooks ----

int mq_ns_init(ipc_ns_record *ns)
{
    ns->mq_queues_count = 0;
    ns->mq_queues_max = MQ_QUEUES_DEFAULT;
    ns->mq_msg_max = MQ_MSG_DEFAULT;
    ns->mq_msgsize_max = MQ_MSGSIZE_DEFAULT;
    ns->mq_msg_default = MQ_MSG_DEFAULT;
    ns->mq_msgsize_default = MQ_MSGSIZE_DEFAULT;
    // Every name space gets its own internal mount, so queues can be opened without anyone
    // mounting the file system. On failure mq_mnt is left as it was.
    mount *m = mq_create_mount(ns);
    if (IS_ERR(m))
        return (int)PTR_ERR(m);
    ns->mq_mnt = m;
    return 0;
}

// Separates the super block from its name space, for mounts that may outlast it: creating a queue
// there then gives -EACCES, and eviction skips the queue count.
void mq_ns_detach_sb(ipc_ns_record *ns)
{
    if (ns->mq_mnt)
        ns->mq_mnt->mnt_sb->s_fs_info = nullptr;
}

void mq_ns_unmount(ipc_ns_record *ns)
{
    if (ns->mq_mnt)
        kern_unmount(ns->mq_mnt);
    // Clearing the pointer makes a second call do nothing.
    ns->mq_mnt = nullptr;
}

int mqueue_startup()
{
    // Comes first because mq_ns_init mounts the file system, whose root inode is allocated from
    // this cache. A failure further down undoes the steps in reverse order.
    mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(mq_queue_info), 0,
                                            SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, mq_inode_init_once);
    if (!mqueue_inode_cachep)
        return -ENOMEM;
    sysctl_table_header *h = mq_sysctl_register();
    int err = register_filesystem(&mqueue_fs_type);
    if (!err) {
        err = mq_ns_init(&init_ipc_ns_record);
        if (!err)
            return 0;
        (void)unregister_filesystem(&mqueue_fs_type);
    }
    if (h)
        unregister_sysctl_table(h);
    kmem_cache_destroy(mqueue_inode_cachep);
    mqueue_inode_cachep = nullptr;
    return err;
}

// ---- Calls ----

long mq_open_syscall(const char __user *u_name, int oflag, u16 mode, mq_attr_block __user *u_attr)
{
    mq_attr_block attr;
    // The attributes matter only if the queue is created; for an existing one they are read and
    // ignored.
    if (u_attr && _copy_from_user(&attr, u_attr, sizeof(attr)))
        return -EFAULT;
    filename *name = filename_from_user(u_name);
    if (IS_ERR(name))
        return PTR_ERR(name);
    ipc_ns_record *ns = current_ipc_ns();
    mount *mnt = ns->mq_mnt;
    dentry *root = mnt->mnt_root;
    // The number is reserved early but leads nowhere until fd_install, so other threads never meet
    // a half-opened queue. Queue descriptors are close-on-exec whatever oflag says.
    long fd = get_unused_fd_flags(open_cloexec);
    if (fd < 0) {
        filename_put(name);
        return fd;
    }
    // A refusal is only remembered here: it is reported if a queue has to be created, while an
    // existing one can still be opened.
    const int ro = mnt_want_write(mnt);
    // Lookup and creation share one hold of the directory lock, so two callers cannot both find
    // the name free and create it.
    inode_lock(root->d_inode);
    dentry *d = lookup_one_len(name->name, root, (int)strlen(name->name));
    file *f = nullptr;
    long err = 0;
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
        goto out_unlock;
    }
    {
        // Takes over the looked-up entry and adds a mount reference; path_put returns both,
        // whether or not the open succeeded.
        path p = {mntget(mnt), d};
        if (!d->d_inode) {
            if (!(oflag & open_creat))
                err = -ENOENT;
            else if (ro)
                err = ro;
            else
                err = vfs_mkobj(d, (umode_t)(mode & ~current_umask()), mq_create_attr, u_attr ? &attr : nullptr);
        } else if ((oflag & (open_creat | open_excl)) == (open_creat | open_excl)) {
            err = -EEXIST;
        } else {
            // Permission bits by access mode: 0 reads and needs 4, 1 writes and needs 2, 2 does
            // both and needs 6. Mode 3 is turned away before the lookup. A queue just created
            // skips this test, so its creator can open it whatever its mode.
            static constexpr int acc_mask[] = {4, 2, 6};
            const u32 acc = (u32)oflag & OPEN_ACCMODE;
            err = acc == OPEN_ACCMODE ? -EINVAL : inode_permission(d->d_inode, acc_mask[acc]);
        }
        if (!err) {
            f = dentry_open(&p, (u32)oflag, current_cred());
            if (IS_ERR(f)) {
                err = PTR_ERR(f);
                f = nullptr;
            }
        }
        path_put(&p);
    }
out_unlock:
    inode_unlock(root->d_inode);
    if (!ro)
        mnt_drop_write(mnt);
    filename_put(name);
    if (err) {
        put_unused_fd((unsigned)fd);
        return err;
    }
    fd_install((unsigned)fd, f);
    return fd;
}

long mq_unlink_syscall(const char __user *u_name)
{
    filename *name = filename_from_user(u_name);
    if (IS_ERR(name))
        return PTR_ERR(name);
    mount *mnt = current_ipc_ns()->mq_mnt;
    long err = mnt_want_write(mnt);
    if (err) {
        filename_put(name);
        return err;
    }
    inode *dir = mnt->mnt_root->d_inode;
    inode *victim = nullptr;
    inode_lock(dir);
    dentry *d = lookup_one_len(name->name, mnt->mnt_root, (int)strlen(name->name));
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        if (!d->d_inode) {
            err = -ENOENT;
        } else {
            victim = d->d_inode;
            // The extra reference puts off the final release until the directory lock has been
            // dropped, so mq_evict_inode does not run under it.
            ihold(victim);
            err = vfs_unlink(dir, d, nullptr);
        }
        dput(d);
    }
    inode_unlock(dir);
    if (victim)
        iput(victim);
    mnt_drop_write(mnt);
    filename_put(name);
    return err;
}

// Takes the time with 32-bit seconds. A null time stays null for do_timedsend, which then waits
// without limit.
long mq_timedsend_syscall(int fd, const char __user *text, size_t len, unsigned int prio,
                          const old_timespec32 __user *u_ts)
{
    timespec64 ts, *p = nullptr;
    if (u_ts) {
        if (get_old_timespec32(&ts, u_ts))
            return -EFAULT;
        p = &ts;
    }
    return do_timedsend(fd, text, len, prio, p);
}

// Differs from mq_timedsend_syscall only in the layout of the time it reads.
long mq_timedsend_time64_syscall(int fd, const char __user *text, size_t len, unsigned int prio,
                                 const kernel_timespec __user *u_ts)
{
    timespec64 ts, *p = nullptr;
    if (u_ts) {
        if (get_timespec64(&ts, u_ts))
            return -EFAULT;
        p = &ts;
    }
    return do_timedsend(fd, text, len, prio, p);
}

// Reads the 32-bit form of the time; the limit is absolute, so it is a point in time and not a
// duration.
long mq_timedreceive_syscall(int fd, char __user *buf, size_t len, unsigned int __user *u_prio,
                             const old_timespec32 __user *u_ts)
{
    timespec64 ts, *p = nullptr;
    if (u_ts) {
        if (get_old_timespec32(&ts, u_ts))
            return -EFAULT;
        p = &ts;
    }
    return do_timedreceive(fd, buf, len, u_prio, p);
}

long mq_timedreceive_time64_syscall(int fd, char __user *buf, size_t len, unsigned int __user *u_prio,
                                    const kernel_timespec __user *u_ts)
{
    timespec64 ts, *p = nullptr;
    if (u_ts) {
        if (get_timespec64(&ts, u_ts))
            return -EFAULT;
        p = &ts;
    }
    return do_timedreceive(fd, buf, len, u_prio, p);
}

// The netlink socket a thread-style registration names, with the cookie
// attached to it (charged, a socket reference held): 0 or an error, after
// which the cookie is gone.
static int mq_notify_attach_cookie(int sockfd, skbuff *cookie, sock **out)
{
    // Each round looks the descriptor up afresh, since after a wait it may have been closed or may
    // name another socket.
    for (;;) {
        file *sf = fget((unsigned)sockfd);
        if (!sf) {
            kfree_skb(cookie);
            return -EBADF;
        }
        sock *sk = netlink_socket_from_file(sf);
        fput(sf);
        if (IS_ERR(sk)) {
            kfree_skb(cookie);
            return (int)PTR_ERR(sk);
        }
        long timeo = MAX_SCHEDULE_TIMEOUT;
        const int ret = netlink_attach_wait(sk, cookie, &timeo, nullptr);
        if (ret == 1)
            continue; // the socket was full: look it up again
        if (ret)
            return ret;
        *out = sk;
        return 0;
    }
}

long mq_notify_syscall(int fd, const sigevent_block __user *u_notification)
{
    sigevent_block ev;
    skbuff *cookie = nullptr;
    sock *sk = nullptr;
    if (u_notification) {
        if (_copy_from_user(&ev, u_notification, sizeof(ev)))
            return -EFAULT;
        if (ev.sigev_notify != SIGEV_SIGNAL && ev.sigev_notify != SIGEV_NONE && ev.sigev_notify != SIGEV_THREAD)
            return -EINVAL;
        // Signal 0 passes: such a registration occupies the queue, but fire_notification sends
        // nothing for it.
        if (ev.sigev_notify == SIGEV_SIGNAL && (ev.sigev_signo < 0 || ev.sigev_signo > 64))
            return -EINVAL;
        if (ev.sigev_notify == SIGEV_THREAD) {
            // The cookie is copied and attached before the queue lock is taken, because both steps
            // may sleep.
            cookie = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
            if (!cookie)
                return -ENOMEM;
            if (_copy_from_user(skb_put(cookie, NOTIFY_COOKIE_LEN),
                                reinterpret_cast<const void __user *>((unsigned long)ev.sigev_value),
                                NOTIFY_COOKIE_LEN)) {
                kfree_skb(cookie);
                return -EFAULT;
            }
            // The signal field names the netlink socket to hand it to.
            const int err = mq_notify_attach_cookie(ev.sigev_signo, cookie, &sk);
            if (err)
                return err;
        }
    }
    file *f = fget((unsigned)fd);
    long ret = 0;
    if (!f || !is_queue_file(f)) {
        ret = -EBADF;
        goto out;
    }
    {
        inode *in = file_inode(f);
        mq_queue_info *info = MQ_I(in);
        spin_lock(&info->lock);
        if (!u_notification) {
            // A null request withdraws the caller's own registration. For another process's
            // registration, or none, the call changes nothing and still returns 0.
            if (info->notify_owner && info->notify_owner == current_tgid()) {
                remove_notification(info);
                set_times_now(in);
            }
        } else if (info->notify_owner) {
            // There is one registration per queue, and even its owner must withdraw it before
            // making another.
            ret = -EBUSY;
        } else {
            info->notify.sigev_notify = ev.sigev_notify;
            if (ev.sigev_notify == SIGEV_SIGNAL) {
                info->notify.sigev_signo = ev.sigev_signo;
                info->notify.sigev_value = ev.sigev_value;
                info->notify_self_exec_id = get_current()->self_exec_id;
            } else if (ev.sigev_notify == SIGEV_THREAD) {
                info->notify_sock = sk;
                info->notify_cookie = cookie;
                // The queue owns socket and cookie from here on. Clearing both keeps the code at
                // the end from detaching them again.
                sk = nullptr;
                cookie = nullptr;
            }
            // Both references are held until remove_notification, so the pid and the name space
            // stay valid even if the process exits.
            info->notify_owner = get_pid(current_tgid());
            info->notify_user_ns = get_user_ns(current_user_ns());
            set_times_now(in);
        }
        spin_unlock(&info->lock);
    }
out:
    if (f)
        fput(f);
    // Not registered: the cookie goes back, uncharged, with the socket.
    if (sk)
        netlink_detach_buffer(sk, cookie);
    return ret;
}

long mq_getsetattr_syscall(int fd, const mq_attr_block __user *u_new, mq_attr_block __user *u_old)
{
    mq_attr_block nw, old;
    if (u_new) {
        if (_copy_from_user(&nw, u_new, sizeof(nw)))
            return -EFAULT;
        // Only the non-blocking flag can be changed; other fields of the new attributes are
        // ignored.
        if (nw.mq_flags & ~(s32)open_nonblock)
            return -EINVAL;
    }
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    if (!is_queue_file(f)) {
        fput(f);
        return -EBADF;
    }
    inode *in = file_inode(f);
    mq_queue_info *info = MQ_I(in);
    spin_lock(&info->lock);
    // Taken before the change, so the caller gets the previous flag back. The flag belongs to the
    // open file and not to the queue: two separate opens of one queue can differ in it.
    old = info->attr;
    old.mq_flags = (s32)(f->f_oflags & open_nonblock);
    old.mq_curmsgs = (s32)info->tree.curmsgs;
    if (u_new) {
        if (nw.mq_flags & (s32)open_nonblock)
            f->f_oflags |= open_nonblock;
        else
            f->f_oflags &= ~open_nonblock;
        const timespec64 now = current_time(in);
        in->i_atime = now;
        in->i_ctime = now;
    }
    spin_unlock(&info->lock);
    fput(f);
    // Done after the lock is released, as the copy may sleep. If it fails, a new flag stays in
    // force.
    if (u_old && _copy_to_user(u_old, &old, sizeof(old)))
        return -EFAULT;
    return 0;
}
