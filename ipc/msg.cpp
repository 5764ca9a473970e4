// System V message queues: typed messages, handed straight to a waiting
// receiver when one matches, else queued within the queue's byte and count
// limit.
#include <morvu/msg.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>
#include <morvu/seq_file.h>

namespace {

// Implements message queues: a send either gives its message straight to a sleeping receiver or
// links it on the queue, and a receive takes a matching message or sleeps until one is handed
// over. Sleeping tasks are represented by entries on their own stacks, linked into the queue's
// receiver and sender lists. Wakeups are gathered in a wakeq and issued once the queue's state is
// settled. Messages on a queue are counted both in the queue and in the name space, and the two
// sets of counters must change together. Status, limit changes and removal go through
// msgq_control, and removal ends all waits with -EIDRM.
struct sysv_msg_queue {
    ipc_perm_record q_perm;
    s64 q_stime, q_rtime, q_ctime;
    // q_cbytes and q_qnum cover linked messages only; one handed directly to a receiver never
    // enters them. q_qbytes starts as the name space's msg_ctlmnb and IPC_SET can change it.
    unsigned int q_cbytes, q_qnum, q_qbytes;
    // Each slot owns a pid reference, so it is replaced through set_pid and cleared on
    // destruction.
    pid_object *q_lspid, *q_lrpid;
    // q_messages is in arrival order. The entries on the other two lists live on the stacks of
    // sleeping tasks.
    list_head q_messages, q_receivers, q_senders;
};

// Describes one sleeping receiver. Whoever ends the wait writes r_msg; a handed message or -E2BIG
// also unlinks the entry, while a retry leaves it linked for the receiver to remove.
struct msg_receiver_entry {
    list_head r_list;
    task_struct *r_tsk;
    msg_search r_mode;
    int r_msgtype;
    // The largest text the receiver accepts; with MSG_NOERROR it is 0x7fffffff, because the text
    // is cut at copy-out instead.
    size_t r_maxsize;
    // A message, or an error; -EAGAIN while nothing was handed over.
    ipc_msg_record *volatile r_msg;
};

// Describes one sleeping sender, which keeps its own message and only asks to be woken when msgsz
// might fit. The sender unlinks itself unless removal has already done so.
struct msg_sender_entry {
    list_head list; // next is cleared when the queue goes away
    task_struct *tsk;
    size_t msgsz;
};

// Doubles as the "nothing yet" mark and the retry order: a receiver that wakes and still finds
// this value searches the queue again.
inline ipc_msg_record *msg_none() { return ERR_PTR<ipc_msg_record>(-EAGAIN); }

sysv_msg_queue *to_queue(ipc_perm_record *p) { return container_of(p, sysv_msg_queue, q_perm); }
ipc_id_table *msg_ids(ipc_ns_record *ns) { return &ns->ids[IPC_MSG_IDS]; }

// The callback node sits inside the permission record, which sits inside the queue, so two steps
// outward reach the allocation to free.
void msgq_free_rcu(rcu_callback_node *head)
{
    ipc_perm_record *p = container_of(head, ipc_perm_record, rcu);
    kfree(to_queue(p));
}

// Takes over the caller's reference to pid and drops the one held before; null just clears the
// slot. Storing the same pid again is fine, since the caller took its new reference before the old
// one is put.
void set_pid(pid_object **slot, pid_object *pid)
{
    if (*slot)
        put_pid(*slot);
    *slot = pid;
}

bool queue_fits(const sysv_msg_queue *q, size_t size) { return msg_fits(size, q->q_cbytes, q->q_qnum, q->q_qbytes); }

// On removal, unlinks and wakes every sender. Otherwise it wakes those whose message would fit now
// and rotates the rest to the tail. Space is not reserved, so several senders may wake for the
// same room and each must test again.
void msgq_wake_senders(sysv_msg_queue *q, wakeq *wq, bool removing)
{
    msg_sender_entry *s, *tmp, *first = nullptr;
    list_for_each_entry_safe(s, tmp, &q->q_senders, list) {
        if (removing) {
            // The sender reads this null as "already unlinked" and leaves the list alone.
            s->list.next = nullptr;
            wakeq_add_task(wq, s->tsk);
            continue;
        }
        // Reaching the first rotated entry means one full round is done. With A and C too large
        // and B fitting, A, B, C becomes B, C, A and then B, A, C, and the walk stops at A;
        // without this test it could circle forever.
        if (s == first)
            break;
        if (queue_fits(q, s->msgsz)) {
            wakeq_add_task(wq, s->tsk);
        } else {
            if (!first)
                first = s;
            list_move_tail(&s->list, &q->q_senders);
        }
    }
    if (removing)
        INIT_LIST_HEAD(&q->q_senders);
}

// Ends or restarts all receives. With -EIDRM they return the error, with -EAGAIN they loop.
// Entries stay linked, so a removal that follows a restart can still overwrite r_msg before the
// receiver has run.
void msgq_wake_receivers(sysv_msg_queue *q, int err, wakeq *wq)
{
    msg_receiver_entry *r;
    list_for_each_entry(r, &q->q_receivers, r_list) {
        r->r_msg = ERR_PTR<ipc_msg_record>(err);
        wakeq_add_task(wq, r->r_tsk);
    }
}

// Receivers get their error and senders are unlinked first, then the object is unregistered, and
// only then are the tasks woken, so that they find the queue already gone. Messages still queued
// are freed and taken out of the name space's counters.
void msgq_destroy(ipc_ns_record *ns, ipc_perm_record *perm)
{
    sysv_msg_queue *q = to_queue(perm);
    wakeq wq;
    wakeq_init(&wq);
    msgq_wake_receivers(q, -EIDRM, &wq);
    msgq_wake_senders(q, &wq, true);
    ipc_unregister_object(msg_ids(ns), perm);
    wakeq_wake_all(&wq);
    ipc_msg_record *m, *tmp;
    list_for_each_entry_safe(m, tmp, &q->q_messages, m_list) {
        atomic_dec(&ns->msg_hdrs);
        ipc_msg_free(m);
    }
    // The bytes are taken off in one step, as q_cbytes still holds the sum of all messages just
    // freed.
    atomic_sub((int)q->q_cbytes, &ns->msg_bytes);
    set_pid(&q->q_lspid, nullptr);
    set_pid(&q->q_lrpid, nullptr);
    // Sleeping senders hold references of their own, so the memory lasts until the last of them
    // has woken and put its reference.
    ipc_object_put(perm, msgq_free_rcu);
}

// Zeroed memory gives the empty counters, unset times and null pid slots. The lists must be set up
// before registration makes the queue findable.
int msgq_create(ipc_ns_record *ns, ipc_get_request *req)
{
    auto *q = static_cast<sysv_msg_queue *>(kzalloc(sizeof(sysv_msg_queue), GFP_KERNEL_ACCOUNT));
    if (!q)
        return -ENOMEM;
    q->q_perm.mode = (u16)(req->flags & 0777);
    q->q_perm.key = req->key;
    q->q_ctime = ktime_get_real_seconds();
    q->q_qbytes = ns->msg_ctlmnb;
    INIT_LIST_HEAD(&q->q_messages);
    INIT_LIST_HEAD(&q->q_receivers);
    INIT_LIST_HEAD(&q->q_senders);
    int err = ipc_register_object(msg_ids(ns), &q->q_perm, (int)ns->msg_ctlmni);
    if (err < 0) {
        ipc_object_put(&q->q_perm, msgq_free_rcu);
        return err;
    }
    return q->q_perm.id;
}

int msgq_associate_check(ipc_perm_record *, int) { return 0; }

// Tells the shared get code how to make a queue and how to check an existing one, which is never
// refused here.
constexpr ipc_get_ops msg_get_ops = {msgq_create, msgq_associate_check, nullptr};

// The first match of the mode; the lowest type for less-or-equal.
ipc_msg_record *msgq_find(sysv_msg_queue *q, int type, msg_search mode)
{
    ipc_msg_record *m, *found = nullptr;
    list_for_each_entry(m, &q->q_messages, m_list) {
        if (!msg_type_matches(m->m_type, type, mode))
            continue;
        // Arrival order decides for every mode but less_equal, so the first hit is final.
        if (mode != msg_search::less_equal)
            return m;
        // The strict comparison keeps the earliest among equal types: for a limit of 3 and queued
        // types 5, 3, 2, 2, the first 2 is returned.
        if (!found || m->m_type < found->m_type) {
            found = m;
            // msgsnd_syscall refuses types below 1, so nothing lower can follow.
            if (m->m_type == 1)
                break;
        }
    }
    return found;
}

// Hands the message to the first matching receiver that can hold it;
// those too small are failed with -E2BIG on the way.
bool msgq_pipelined_send(sysv_msg_queue *q, ipc_msg_record *msg, wakeq *wq)
{
    msg_receiver_entry *r, *tmp;
    list_for_each_entry_safe(r, tmp, &q->q_receivers, r_list) {
        if (!msg_type_matches(msg->m_type, r->r_msgtype, r->r_mode))
            continue;
        // From here the receiver no longer unlinks itself, so r_msg must be set to something other
        // than -EAGAIN on both paths below.
        list_del(&r->r_list);
        // For a message of 100 bytes and waiting limits of 50 and 200, the first receiver fails
        // with -E2BIG and the second gets the message.
        if (r->r_maxsize < msg->m_ts) {
            r->r_msg = ERR_PTR<ipc_msg_record>(-E2BIG);
            wakeq_add_task(wq, r->r_tsk);
            continue;
        }
        set_pid(&q->q_lrpid, get_task_pid(r->r_tsk, PIDTYPE_PID));
        q->q_rtime = ktime_get_real_seconds();
        wakeq_add_task(wq, r->r_tsk);
        // Ownership passes to the receiver, which frees the message after copying it out.
        r->r_msg = msg;
        return true;
    }
    return false;
}

// Takes a message off the queue without freeing it; the caller owns it afterwards. Senders are
// looked at last, because queue_fits must see the lowered counters.
void msgq_unlink_message(ipc_ns_record *ns, sysv_msg_queue *q, ipc_msg_record *msg, wakeq *wq)
{
    list_del(&msg->m_list);
    q->q_qnum--;
    q->q_rtime = ktime_get_real_seconds();
    set_pid(&q->q_lrpid, get_task_pid(get_current(), PIDTYPE_TGID));
    q->q_cbytes -= (unsigned int)msg->m_ts;
    atomic_sub((int)msg->m_ts, &ns->msg_bytes);
    atomic_dec(&ns->msg_hdrs);
    msgq_wake_senders(q, wq, false);
}

// A copy-out fault must not lose the message: it goes back before the one
// that followed it, or to the head, with the counters restored.
void msgq_put_back(ipc_ns_record *ns, sysv_msg_queue *q, ipc_msg_record *msg, ipc_msg_record *follower)
{
    list_head *at = &q->q_messages;
    if (follower) {
        ipc_msg_record *m;
        // The follower is only compared by address, never read, since another receiver may have
        // taken and freed it during the copy. If it is not found, the head of the list is used.
        list_for_each_entry(m, &q->q_messages, m_list) {
            if (m == follower) {
                at = m->m_list.prev;
                break;
            }
        }
    }
    // list_add inserts after the given node, so the follower's predecessor puts the message
    // directly before the follower. No limit is tested, so the queue may briefly exceed it if a
    // sender used the freed room.
    list_add(&msg->m_list, at);
    q->q_qnum++;
    q->q_cbytes += (unsigned int)msg->m_ts;
    atomic_add((int)msg->m_ts, &ns->msg_bytes);
    atomic_inc(&ns->msg_hdrs);
}

// Times are split into 32-bit halves: 0x100000005 is stored as 5 with a high part of 1. The pids
// are given as the calling task sees them.
void msgq_fill_status(sysv_msg_queue *q, msqid64_block *out)
{
    *out = {};
    ipc_perm_to_user64(&q->q_perm, &out->msg_perm);
    out->msg_stime = (u32)q->q_stime;
    out->msg_stime_high = (u32)((u64)q->q_stime >> 32);
    out->msg_rtime = (u32)q->q_rtime;
    out->msg_rtime_high = (u32)((u64)q->q_rtime >> 32);
    out->msg_ctime = (u32)q->q_ctime;
    out->msg_ctime_high = (u32)((u64)q->q_ctime >> 32);
    out->msg_cbytes = q->q_cbytes;
    out->msg_qnum = q->q_qnum;
    out->msg_qbytes = q->q_qbytes;
    out->msg_lspid = pid_vnr(q->q_lspid);
    out->msg_lrpid = pid_vnr(q->q_lrpid);
}

long msgq_copy_status(void __user *buf, const msqid64_block *st, int version)
{
    if (version == IPC_64)
        return _copy_to_user(buf, st, sizeof(*st)) ? -EFAULT : 0;
    msqid_old_block old;
    msqid64_to_old(st, &old);
    return _copy_to_user(buf, &old, sizeof(old)) ? -EFAULT : 0;
}

// IPC_STAT looks up by id and returns 0. The other two commands take a table index and return the
// full id found there, which lets a caller walk the table; MSG_STAT_ANY also skips the read
// permission check.
long msgq_stat(ipc_ns_record *ns, int id, int cmd, int version, void __user *buf)
{
    ipc_perm_record *p = cmd == IPC_STAT ? ipc_lookup_strict(msg_ids(ns), id) : ipc_lookup_by_index(msg_ids(ns), id);
    if (IS_ERR(p))
        return PTR_ERR(p);
    if (cmd != MSG_STAT_ANY && ipc_check_access(ns, p, 0444))
        return -EACCES;
    if (p->deleted)
        return -EIDRM;
    msqid64_block st;
    msgq_fill_status(to_queue(p), &st);
    // The id is saved with the status before the user copy, which may sleep; the record is not
    // touched after it.
    const int full = p->id;
    long err = msgq_copy_status(buf, &st, version);
    if (err)
        return err;
    return cmd == IPC_STAT ? 0 : full;
}

long msgq_info(ipc_ns_record *ns, int cmd, void __user *buf)
{
    msginfo_block info = {};
    info.msgmni = (s32)ns->msg_ctlmni;
    info.msgmax = (s32)ns->msg_ctlmax;
    info.msgmnb = (s32)ns->msg_ctlmnb;
    info.msgssz = 16;
    info.msgseg = 65535;
    ipc_id_table *ids = msg_ids(ns);
    down_read(&ids->rwsem);
    // MSG_INFO replaces three fields with current use: queues, messages and bytes in this name
    // space. IPC_INFO reports fixed numbers there.
    if (cmd == MSG_INFO) {
        info.msgpool = ids->in_use;
        info.msgmap = atomic_read(&ns->msg_hdrs);
        info.msgtql = atomic_read(&ns->msg_bytes);
    } else {
        info.msgpool = 512000;
        info.msgmap = 16384;
        info.msgtql = 16384;
    }
    int max_idx = ipc_highest_index(ids);
    up_read(&ids->rwsem);
    if (_copy_to_user(buf, &info, sizeof(info)))
        return -EFAULT;
    // An empty table gives 0, the same answer as a single queue at index 0.
    return max_idx < 0 ? 0 : max_idx;
}

// The user's block is read in full before the semaphore is taken, so a page fault is not served
// while holding it.
long msgq_set(ipc_ns_record *ns, int id, int version, void __user *buf)
{
    msqid64_block in;
    if (version == IPC_64) {
        if (_copy_from_user(&in, buf, sizeof(in)))
            return -EFAULT;
    } else {
        msqid_old_block old;
        if (_copy_from_user(&old, buf, sizeof(old)))
            return -EFAULT;
        msqid_old_to_set(&old, &in);
    }
    ipc_id_table *ids = msg_ids(ns);
    wakeq wq;
    wakeq_init(&wq);
    down_write(&ids->rwsem);
    ipc_perm_record *p = ipc_lookup_for_control(ns, ids, id);
    long err = 0;
    if (IS_ERR(p)) {
        err = PTR_ERR(p);
    } else if (in.msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
        err = -EPERM;
    } else {
        err = ipc_apply_perm_update(&in.msg_perm, p);
        if (!err) {
            sysv_msg_queue *q = to_queue(p);
            q->q_qbytes = in.msg_qbytes;
            q->q_ctime = ktime_get_real_seconds();
            // Permissions may have changed, so receivers are sent round their loop to be checked
            // again. Senders are looked at because a larger limit may now admit them.
            msgq_wake_receivers(q, -EAGAIN, &wq);
            msgq_wake_senders(q, &wq, false);
        }
    }
    up_write(&ids->rwsem);
    wakeq_wake_all(&wq);
    return err;
}

} // namespace

// Builds a message from a header block with the first IPC_MSG_DATALEN bytes behind it and a chain
// of segments for the rest. A text 10 bytes longer than that gets one segment of 10. Returns an
// error pointer on failure; the caller fills in type and size.
ipc_msg_record *ipc_msg_copy_in(const void __user *src, size_t len)
{
    size_t first = len < IPC_MSG_DATALEN ? len : IPC_MSG_DATALEN;
    auto *msg = static_cast<ipc_msg_record *>(kmalloc(sizeof(ipc_msg_record) + first, GFP_KERNEL_ACCOUNT));
    if (!msg)
        return ERR_PTR<ipc_msg_record>(-ENOMEM);
    msg->m_type = 0;
    msg->m_ts = 0;
    msg->next = nullptr;
    // Each segment is linked with a null next as soon as it exists, so ipc_msg_free can release a
    // half-built chain.
    ipc_msg_segment **tail = &msg->next;
    for (size_t rest = len - first; rest;) {
        cond_resched();
        size_t n = rest < IPC_SEG_DATALEN ? rest : IPC_SEG_DATALEN;
        auto *seg = static_cast<ipc_msg_segment *>(kmalloc(sizeof(ipc_msg_segment) + n, GFP_KERNEL_ACCOUNT));
        if (!seg) {
            ipc_msg_free(msg);
            return ERR_PTR<ipc_msg_record>(-ENOMEM);
        }
        seg->next = nullptr;
        *tail = seg;
        tail = &seg->next;
        rest -= n;
    }
    // Copying starts once all memory is there and repeats the size arithmetic of the allocation
    // loop; both must stay alike or a copy would overrun its block.
    const char __user *from = static_cast<const char __user *>(src);
    if (_copy_from_user(msg + 1, from, first)) {
        ipc_msg_free(msg);
        return ERR_PTR<ipc_msg_record>(-EFAULT);
    }
    from += first;
    size_t rest = len - first;
    for (ipc_msg_segment *seg = msg->next; seg; seg = seg->next) {
        size_t n = rest < IPC_SEG_DATALEN ? rest : IPC_SEG_DATALEN;
        if (_copy_from_user(seg + 1, from, n)) {
            ipc_msg_free(msg);
            return ERR_PTR<ipc_msg_record>(-EFAULT);
        }
        from += n;
        rest -= n;
    }
    return msg;
}

// Copies the first len bytes, which must not exceed m_ts, since the header block may be shorter
// than IPC_MSG_DATALEN. Returns -1 on a fault, when part of the text may already be written.
int ipc_msg_copy_out(void __user *dest, const ipc_msg_record *msg, size_t len)
{
    char __user *to = static_cast<char __user *>(dest);
    size_t n = len < IPC_MSG_DATALEN ? len : IPC_MSG_DATALEN;
    if (_copy_to_user(to, msg + 1, n))
        return -1;
    to += n;
    len -= n;
    for (const ipc_msg_segment *seg = msg->next; seg && len; seg = seg->next) {
        n = len < IPC_SEG_DATALEN ? len : IPC_SEG_DATALEN;
        if (_copy_to_user(to, seg + 1, n))
            return -1;
        to += n;
        len -= n;
    }
    return 0;
}

// Frees the header and then each segment, reading every link before its block goes. It may
// reschedule, so the caller must be able to sleep.
void ipc_msg_free(ipc_msg_record *msg)
{
    ipc_msg_segment *seg = msg->next;
    kfree(msg);
    while (seg) {
        ipc_msg_segment *next = seg->next;
        cond_resched();
        kfree(seg);
        seg = next;
    }
}

void msgq_ns_init(ipc_ns_record *ns)
{
    ns->msg_ctlmax = MSGMAX_DEFAULT;
    ns->msg_ctlmnb = MSGMNB_DEFAULT;
    ns->msg_ctlmni = MSGMNI_DEFAULT;
    atomic_set(&ns->msg_bytes, 0);
    atomic_set(&ns->msg_hdrs, 0);
    ipc_id_table_init(msg_ids(ns));
}

// Queues are destroyed while the table still exists, because msgq_destroy unregisters each one
// from it.
void msgq_ns_exit(ipc_ns_record *ns)
{
    ipc_free_all_objects(ns, msg_ids(ns), msgq_destroy);
    ipc_id_table_destroy(msg_ids(ns));
}

long msgget_syscall(int key, int flags)
{
    ipc_ns_record *ns = current_ipc_ns();
    ipc_get_request req = {key, flags, {0}};
    return ipc_get_object(ns, msg_ids(ns), &msg_get_ops, &req);
}

// The user buffer holds a 32-bit type followed by size bytes of text. The message is copied in
// before the queue is looked up, so no user page fault occurs while working on the queue.
long msgsnd_syscall(int id, const void __user *buf, size_t size, int flags)
{
    ipc_ns_record *ns = current_ipc_ns();
    s32 type;
    if (_copy_from_user(&type, buf, sizeof(type)))
        return -EFAULT;
    if (size > ns->msg_ctlmax || (long)size < 0 || id < 0 || type < 1)
        return -EINVAL;
    ipc_msg_record *msg = ipc_msg_copy_in(static_cast<const char __user *>(buf) + sizeof(type), size);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    msg->m_type = type;
    msg->m_ts = size;

    long err = 0;
    wakeq wq;
    wakeq_init(&wq);
    ipc_perm_record *p = ipc_lookup_strict(msg_ids(ns), id);
    if (IS_ERR(p)) {
        ipc_msg_free(msg);
        return PTR_ERR(p);
    }
    sysv_msg_queue *q = to_queue(p);
    for (;;) {
        // Checked on every round, since permissions can change or the queue can be removed during
        // the sleep.
        if (ipc_check_access(ns, p, 0222)) {
            err = -EACCES;
            goto out;
        }
        if (p->deleted) {
            err = -EIDRM;
            goto out;
        }
        if (queue_fits(q, size))
            break;
        if (flags & IPC_NOWAIT) {
            err = -EAGAIN;
            goto out;
        }
        msg_sender_entry s = {{nullptr, nullptr}, get_current(), size};
        list_add_tail(&s.list, &q->q_senders);
        // The reference keeps the record readable after the sleep, even if the queue was removed
        // meanwhile.
        if (!ipc_object_tryget(p)) {
            list_del(&s.list);
            err = -EIDRM;
            goto out;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
        // Must be read before the reference is put, as that put may release the queue.
        const bool gone = p->deleted;
        if (s.list.next)
            list_del(&s.list);
        ipc_object_put(p, msgq_free_rcu);
        if (gone) {
            err = -EIDRM;
            goto out;
        }
        if (signal_pending(get_current())) {
            err = -ERESTARTNOHAND;
            goto out;
        }
    }
    set_pid(&q->q_lspid, get_task_pid(get_current(), PIDTYPE_TGID));
    q->q_stime = ktime_get_real_seconds();
    if (!msgq_pipelined_send(q, msg, &wq)) {
        list_add_tail(&msg->m_list, &q->q_messages);
        q->q_cbytes += (unsigned int)size;
        q->q_qnum++;
        atomic_add((int)size, &ns->msg_bytes);
        atomic_inc(&ns->msg_hdrs);
    }
    // The message now belongs to a receiver or the queue; clearing the pointer stops the exit path
    // from freeing it.
    msg = nullptr;
out:
    wakeq_wake_all(&wq);
    if (msg)
        ipc_msg_free(msg);
    return err;
}

// Takes a matching message or waits for one, then copies it out after the loop. Returns the number
// of text bytes copied, without the type in front.
long msgrcv_syscall(int id, void __user *buf, size_t size, long type_arg, int flags)
{
    ipc_ns_record *ns = current_ipc_ns();
    if (id < 0 || (long)size < 0)
        return -EINVAL;
    // MSG_COPY is not supported: a valid combination of flags gives -ENOSYS, a contradictory one
    // -EINVAL.
    if (flags & MSG_COPY)
        return ((flags & MSG_EXCEPT) || !(flags & IPC_NOWAIT)) ? -EINVAL : -ENOSYS;
    int type = (int)type_arg;
    const msg_search mode = msg_search_mode(&type, flags);
    ipc_perm_record *p = ipc_lookup_strict(msg_ids(ns), id);
    if (IS_ERR(p))
        return PTR_ERR(p);
    sysv_msg_queue *q = to_queue(p);
    ipc_msg_record *msg;
    ipc_msg_record *follower = nullptr;
    bool from_queue = false;
    wakeq wq;
    wakeq_init(&wq);
    for (;;) {
        if (ipc_check_access(ns, p, 0444)) {
            msg = ERR_PTR<ipc_msg_record>(-EACCES);
            break;
        }
        if (p->deleted) {
            msg = ERR_PTR<ipc_msg_record>(-EIDRM);
            break;
        }
        msg = msgq_find(q, type, mode);
        if (msg) {
            // The oversized message stays queued here. With MSG_NOERROR, a size of 10 against a
            // text of 30 returns 10 and the other 20 bytes are lost.
            if (size < msg->m_ts && !(flags & MSG_NOERROR)) {
                msg = ERR_PTR<ipc_msg_record>(-E2BIG);
                break;
            }
            // The neighbour must be noted before unlinking, as it marks the place to return to if
            // the copy-out faults.
            if (msg->m_list.next != &q->q_messages)
                follower = list_entry(msg->m_list.next, ipc_msg_record, m_list);
            msgq_unlink_message(ns, q, msg, &wq);
            from_queue = true;
            break;
        }
        if (flags & IPC_NOWAIT) {
            msg = ERR_PTR<ipc_msg_record>(-ENOMSG);
            break;
        }
        msg_receiver_entry r;
        r.r_tsk = get_current();
        r.r_mode = mode;
        r.r_msgtype = type;
        r.r_maxsize = (flags & MSG_NOERROR) ? 0x7fffffff : size;
        r.r_msg = msg_none();
        list_add_tail(&r.r_list, &q->q_receivers);
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
        // The result is looked at before any pending signal, so a message already handed over is
        // not lost to an interruption.
        msg = r.r_msg;
        if (msg != msg_none())
            break;
        list_del(&r.r_list);
        if (signal_pending(get_current())) {
            msg = ERR_PTR<ipc_msg_record>(-ERESTARTNOHAND);
            break;
        }
    }
    wakeq_wake_all(&wq);
    if (IS_ERR(msg))
        return PTR_ERR(msg);

    const size_t n = size < msg->m_ts ? size : msg->m_ts;
    const s32 t = msg->m_type;
    // The queue may go away while a copy faults in a page.
    const bool held = ipc_object_tryget(p);
    if (_copy_to_user(buf, &t, sizeof(t)) || ipc_msg_copy_out(static_cast<char __user *>(buf) + sizeof(t), msg, n)) {
        // A removed queue has already had its messages freed, so one put back there would never be
        // released.
        if (held && !p->deleted) {
            msgq_put_back(ns, q, msg, from_queue ? follower : nullptr);
        } else {
            ipc_msg_free(msg);
        }
        if (held)
            ipc_object_put(p, msgq_free_rcu);
        return -EFAULT;
    }
    if (held)
        ipc_object_put(p, msgq_free_rcu);
    ipc_msg_free(msg);
    return (long)n;
}

// Sorts commands by what they need: the info commands ignore id, the rest use it as an id or an
// index. A negative id is refused for all of them.
long msgq_control(int id, int cmd, int version, void __user *buf)
{
    ipc_ns_record *ns = current_ipc_ns();
    if (id < 0 || cmd < 0)
        return -EINVAL;
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO:
        return msgq_info(ns, cmd, buf);
    case IPC_STAT:
    case MSG_STAT:
    case MSG_STAT_ANY:
        return msgq_stat(ns, id, cmd, version, buf);
    case IPC_SET:
        return msgq_set(ns, id, version, buf);
    case IPC_RMID:
        return ipc_remove_for_control(ns, msg_ids(ns), id, msgq_destroy);
    default:
        return -EINVAL;
    }
}

// The direct call always speaks the 64-bit format; C libraries set the
// format bit on it too, so the bit is taken off and changes nothing.
int msgq_proc_show(seq_file *m, void *it)
{
    auto *p = static_cast<ipc_perm_record *>(it);
    sysv_msg_queue *q = to_queue(p);
    // Pids, users and groups are shown as seen from the name spaces tied to this proc file, not
    // those of the queue's creator.
    pid_namespace *pns = ipc_proc_pid_ns(m);
    user_namespace *uns = ipc_proc_user_ns(m);
    seq_printf(m, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n", p->key, p->id,
               (unsigned)p->mode, (unsigned long)q->q_cbytes, (unsigned long)q->q_qnum,
               (unsigned)pid_nr_ns(q->q_lspid, pns), (unsigned)pid_nr_ns(q->q_lrpid, pns), from_kuid_munged(uns, p->uid),
               from_kgid_munged(uns, p->gid), from_kuid_munged(uns, p->cuid), from_kgid_munged(uns, p->cgid),
               (unsigned long long)q->q_stime, (unsigned long long)q->q_rtime, (unsigned long long)q->q_ctime);
    return 0;
}

long msgctl_syscall(int id, int cmd, void __user *buf)
{
    // A negative command is passed on untouched for msgq_control to refuse.
    if (cmd >= 0)
        (void)ipc_split_version(&cmd);
    return msgq_control(id, cmd, IPC_64, buf);
}
