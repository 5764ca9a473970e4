// Local-socket data: the stream writer and reader, the datagram writer and
// reader (shared with sequenced packets), sender identity and passed
// descriptors on each buffer, the peek offset, write space and the ioctls.
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/sock_filter.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fcntl.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/namei.h>
#include <morvu/pid.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/signal.h>
#include <morvu/splice.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>

namespace {

// The wake key for writers: unix_write_space and the datagram reader both pass it along as the
// events now ready.
constexpr unsigned int POLL_WRITE = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr size_t STREAM_MAX_LINEAR = 3840;
// A full chunk is 3840 linear bytes plus 32768 in pages. With 4096-byte pages the paged part is
// exactly one block of order SEND_PAGE_ORDER.
constexpr size_t STREAM_MAX_CHUNK = 36608;
constexpr size_t DGRAM_MAX_LINEAR = 16128;
constexpr size_t DGRAM_MAX_PAGED = 69632;
constexpr int SEND_PAGE_ORDER = 3;
constexpr unsigned int SIOCINQ_CMD = 0x4004667F;
constexpr unsigned int SIOCOUTQ_CMD = 0x40047473;
constexpr unsigned int SIOCUNIXFILE_CMD = 0x89E0;

bool passcred(const socket *so) { return so && ((so->flags >> SOCK_PASSCRED) & 1); }

wait_queue *sk_wait(const sock *sk) { return sk->sk_wq ? &sk->sk_wq->wait : nullptr; }

// Bytes still unread. A stream read raises consumed and leaves len alone, so offsets into the
// buffer have to add consumed first.
u32 unix_skb_len(skbuff *skb) { return skb->len - unix_cb(skb)->consumed; }

// Relies on PAGE_SIZE being a power of two: with 4096, 1 gives 4096, 4096 stays and 4097 gives
// 8192.
size_t round_page_up(size_t n) { return (n + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1); }

void scm_init(scm_record *scm)
{
    *scm = {};
    // Zero would mean root, so a record without credentials holds the invalid ids.
    scm->creds.uid = INVALID_UID;
    scm->creds.gid = INVALID_GID;
}

// The peek offset: enabled while not negative.
void peek_off_fwd(sock *sk, int n)
{
    if (sk->sk_peek_off >= 0)
        sk->sk_peek_off += n;
}

void peek_off_bwd(sock *sk, int n)
{
    // Stops at zero, because a negative value would switch the offset off: at 30, removing 100
    // bytes leaves 0.
    if (sk->sk_peek_off >= 0)
        sk->sk_peek_off = sk->sk_peek_off > n ? sk->sk_peek_off - n : 0;
}

// What scm_release does, in line: most messages carry no descriptors, and
// many no process reference.
static inline void unix_scm_release(scm_record *scm)
{
    if (scm->pid) {
        put_pid(scm->pid);
        scm->pid = nullptr;
    }
    if (unlikely(scm->fp))
        __scm_destroy(scm);
}

// The buffer gets a pid reference of its own and the record keeps its one, but the file list
// changes hands. The fields are filled before the attach step, which can fail: the caller then
// frees the buffer, and the destructor needs a valid pid and a null fp.
int unix_scm_to_skb(scm_record *scm, skbuff *skb, bool send_fds)
{
    unix_buffer_info *cb = unix_cb(skb);
    cb->pid = get_pid(scm->pid);
    cb->uid = scm->creds.uid;
    cb->gid = scm->creds.gid;
    cb->fp = nullptr;
    cb->consumed = 0;
    skb->destructor = unix_destruct_scm;
    if (scm->fp && send_fds)
        return unix_attach_fds(scm, skb);
    return 0;
}

// Counts descriptors waiting in sk's queue. scm_stat_del has to run while fp is still on the
// buffer, so before unix_detach_fds clears it.
void scm_stat_add(sock *sk, skbuff *skb)
{
    if (const scm_file_list *fp = unix_cb(skb)->fp)
        unix_sk(sk)->scm_stat_nr_fds += (unsigned int)fp->count;
}

void scm_stat_del(sock *sk, skbuff *skb)
{
    if (const scm_file_list *fp = unix_cb(skb)->fp)
        unix_sk(sk)->scm_stat_nr_fds -= (unsigned int)fp->count;
}

void unix_copy_addr(msg_header *msg, const sock *sk)
{
    // Acquire, so that a non-null address is seen with its length and name filled in. An unbound
    // sender yields a length of 0.
    const unix_name_record *addr = __atomic_load_n(&unix_sk(sk)->addr, __ATOMIC_ACQUIRE);
    msg->msg_namelen = 0;
    if (addr) {
        msg->msg_namelen = addr->len;
        memcpy(msg->msg_name, addr->name, (size_t)addr->len);
    }
}

// Turns the record into control messages, or reports what could not go.
void unix_scm_to_control(socket *so, msg_header *msg, scm_record *scm)
{
    if (passcred(so)) {
        user_namespace *uns = current_user_ns();
        s32 creds[3] = {scm->pid ? pid_vnr(scm->pid) : 0, (s32)from_kuid_munged(uns, scm->creds.uid),
                        (s32)from_kgid_munged(uns, scm->creds.gid)};
        (void)put_cmsg(msg, SOL_SOCKET_LEVEL, SCM_CREDENTIALS, sizeof creds, creds);
    }
    if (scm->pid)
        put_pid(scm->pid);
    scm->pid = nullptr;
    scm_detach_fds(msg, scm);
}

// Most receivers pass no control buffer: that case in line.
__always_inline void unix_scm_recv(socket *so, msg_header *msg, scm_record *scm)
{
    // With nowhere to put control data, the flag tells the receiver that credentials it asked for,
    // or descriptors, were dropped.
    if (likely(!msg->msg_control)) {
        if (passcred(so) || scm->fp)
            msg->msg_flags |= MSG_CTRUNC_FLAG;
        unix_scm_release(scm);
        return;
    }
    unix_scm_to_control(so, msg, scm);
}

// Where bytes [from, from + len) of the buffer lie when one kernel copy
// reaches them all: the linear part, or the first page fragment within its
// page. Null for anything else (the general walk takes it).
__always_inline u8 *unix_skb_span(const skbuff *skb, u32 from, u32 len)
{
    // Example: with 100 linear bytes, from 20 and len 50 lie in the linear part. From 100 with len
    // 50 is offset 0 of the first fragment, while from 80 with len 50 crosses the border and gives
    // null.
    const u32 head = skb_headlen(skb);
    if (head >= from + len)
        return skb->data + from;
    const skb_shinfo *si = skb_sinfo(skb);
    if (head > from || !si->nr_frags)
        return nullptr;
    const skb_frag *f = &si->frags[0];
    const u32 off = from - head;
    // A fragment can run past its first page, which one copy through page_address is not to do,
    // hence the test against PAGE_SIZE besides the one against the fragment's size.
    if (off + len > skb_frag_size(f) || f->offset + off + len > PAGE_SIZE)
        return nullptr;
    return static_cast<u8 *>(page_address(f->page)) + f->offset + off;
}

bool unix_skb_scm_eq(skbuff *skb, const scm_record *scm)
{
    const unix_buffer_info *cb = unix_cb(skb);
    return cb->pid == scm->pid && cb->uid == scm->creds.uid && cb->gid == scm->creds.gid;
}

} // namespace

// Once per message sent: in line.
static __always_inline void unix_add_sender_creds(skbuff *skb, const socket *so, const sock *other)
{
    unix_buffer_info *cb = unix_cb(skb);
    // A pid already present came with the send's record and stays.
    if (cb->pid)
        return;
    // A receiver with no socket attached yet has had no chance to set the option, so the
    // credentials go along in case it asks later.
    if (passcred(so) || !other->sk_socket || passcred(other->sk_socket)) {
        cb->pid = get_task_pid(get_current(), PIDTYPE_TGID);
        cb->uid = current_uid();
        cb->gid = current_gid();
    }
}

void unix_write_space(sock *sk)
{
    if (!unix_writable(sk))
        return;
    if (wait_queue *wq = sk_wait(sk); wq && waitqueue_active(wq))
        __wake_up_sync_key(wq, TASK_INTERRUPTIBLE, reinterpret_cast<void *>((unsigned long)POLL_WRITE));
    if (sock_flag(sk, SOCK_FASYNC) && sk->sk_wq)
        sock_wake_async(sk->sk_wq, SOCK_WAKE_SPACE, POLL_OUT);
}

// ---------------------------------------------------------------------------
// Streams

// The control record is the one address-taken local, and holds no array.
__unguarded int unix_stream_sendmsg(socket *so, msg_header *msg, size_t len)
{
    // Cuts the data into chunks, each a buffer that is allocated, filled and put on the peer's
    // queue before the next begins. A failure after the first chunk therefore returns the bytes
    // queued so far, not the error. A length of 0 queues nothing, and any descriptors are released
    // unsent.
    sock *sk = so->sk;
    scm_record scm;
    scm_init(&scm);
    size_t sent = 0;
    bool fds_sent = false;
    int err;
    sock *other;

    unix_gc_throttle();
    if (msg->msg_controllen) {
        err = __scm_send(so, msg, &scm);
        if (err < 0)
            return err;
    }
    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB_FLAG)
        goto out_err;
    if (msg->msg_namelen) {
        err = sk->sk_state == UNIX_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    other = unix_peer(sk);
    err = -ENOTCONN;
    if (!other)
        goto out_err;
    if (sk->sk_shutdown & SEND_SHUTDOWN)
        goto pipe_err;
    while (sent < len) {
        size_t size = len - sent;
        // Keeping a chunk under half the send buffer leaves room for a second one while the first
        // is unread. A send buffer of 20000 caps it at 9936.
        const size_t half = (size_t)(sk->sk_sndbuf / 2 - 64);
        if (size > half)
            size = half;
        if (size > STREAM_MAX_CHUNK)
            size = STREAM_MAX_CHUNK;
        size_t data_len = 0;
        if (size > STREAM_MAX_LINEAR) {
            // With 4096-byte pages, 10000 bytes are 6160 over the linear limit, rounded up to 8192
            // paged, with 1808 linear. For 4000 bytes the rounding gives 4096, more than there is,
            // so all 4000 are paged.
            data_len = round_page_up(size - STREAM_MAX_LINEAR);
            if (data_len > size)
                data_len = size;
        }
        skbuff *skb = sock_alloc_send_pskb(sk, size - data_len, data_len, (msg->msg_flags & MSG_DONTWAIT_FLAG) != 0,
                                           &err, SEND_PAGE_ORDER);
        if (!skb)
            goto out_err;
        // Descriptors travel with the first chunk only; credentials are copied to each one.
        err = unix_scm_to_skb(&scm, skb, !fds_sent);
        if (err < 0) {
            kfree_skb(skb);
            goto out_err;
        }
        fds_sent = true;
        skb_put(skb, (unsigned int)(size - data_len));
        // skb_put accounts for the linear bytes only, so the paged ones are added to both lengths
        // here.
        skb->paged_len = (u32)data_len;
        skb->len += (u32)data_len;
        // A chunk all in the linear part or in one page, from a plain
        // buffer: one copy in line.
        u8 *const span = unix_skb_span(skb, 0, (u32)size);
        // A negative n sends the copy to the general walk; a count short of size is a fault.
        const long n = span ? copy_user_segment_inline<false>(span, size, &msg->msg_iter) : -1;
        if (n >= 0)
            err = (size_t)n == size ? 0 : -EFAULT;
        else
            err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)size);
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
            kfree_skb(skb);
            goto pipe_err;
        }
        unix_add_sender_creds(skb, so, other);
        // Counted before queueing: once on the queue, a reader may take the descriptors off and
        // free the buffer.
        scm_stat_add(other, skb);
        skb_queue_tail(&other->sk_receive_queue, skb);
        other->sk_data_ready(other);
        sent += size;
    }
    unix_scm_release(&scm);
    return (int)sent;

pipe_err:
    // The signal is raised only if nothing was sent; after a partial send the caller gets the
    // count instead.
    if (!sent && !(msg->msg_flags & MSG_NOSIGNAL_FLAG))
        send_sig(SIGPIPE, get_current(), 0);
    err = -EPIPE;
out_err:
    unix_scm_release(&scm);
    return sent ? (int)sent : err;
}

ssize_t unix_stream_sendpage(socket *so, page *pg, int offset, size_t size, int flags)
{
    // Adds a page reference to the peer's last buffer instead of copying the bytes. The work is
    // done under the peer's iolock. If a new buffer is needed, the lock is dropped to allocate it
    // and the tests start over, as the queue can have changed meanwhile.
    sock *sk = so->sk;
    if (flags & (int)MSG_OOB_FLAG)
        return -EOPNOTSUPP;
    sock *other = unix_peer(sk);
    if (!other || sk->sk_state != UNIX_ESTABLISHED)
        return -ENOTCONN;
    scm_record scm;
    scm_init(&scm);
    bool creds_ready = false;
    skbuff *newskb = nullptr, *tail = nullptr;
    int err;
    for (;;) {
        if (mutex_lock_interruptible(&unix_sk(other)->iolock)) {
            err = (flags & (int)MSG_DONTWAIT_FLAG) ? -EAGAIN : -ERESTARTSYS;
            goto err_out;
        }
        if ((sk->sk_shutdown & SEND_SHUTDOWN) || sock_flag(other, SOCK_DEAD) ||
            (other->sk_shutdown & RCV_SHUTDOWN)) {
            mutex_unlock(&unix_sk(other)->iolock);
            if (!(flags & (int)MSG_NOSIGNAL_FLAG))
                send_sig(SIGPIPE, get_current(), 0);
            err = -EPIPE;
            goto err_out;
        }
        if (!creds_ready) {
            creds_ready = true;
            if (passcred(so) || !other->sk_socket || passcred(other->sk_socket)) {
                scm.pid = get_task_pid(get_current(), PIDTYPE_TGID);
                scm.creds.uid = current_uid();
                scm.creds.gid = current_gid();
            }
        }
        skbuff *skb = skb_peek_tail(&other->sk_receive_queue);
        // The queue still ends with the buffer that could not take the page before the allocation,
        // so the new one is used.
        if (tail && tail == skb) {
            skb = newskb;
        } else if (!skb || !unix_skb_scm_eq(skb, &scm)) {
            // The queue is empty or ends with other credentials, which one buffer cannot mix. tail
            // remembers that end for the next pass.
            if (newskb) {
                skb = newskb;
            } else {
                tail = skb;
                goto alloc;
            }
        } else if (newskb) {
            // The last buffer takes the bytes after all.
            kfree_skb(newskb);
            // Cleared so that the code below does not queue it and the error path does not free it
            // again.
            newskb = nullptr;
        }
        {
            skb_shinfo *si = skb_sinfo(skb);
            const int i = si->nr_frags;
            skb_frag *last = i ? &si->frags[i - 1] : nullptr;
            // A range that begins where the last fragment ends, such as offset 1000 after bytes 0
            // to 999 of the same page, only lengthens it. That fragment already holds a page
            // reference; a new fragment has to take its own.
            if (last && last->page == pg && last->offset + last->size == (u32)offset) {
                last->size += (u32)size;
            } else if (i < MAX_SKB_FRAGS) {
                get_page(pg);
                skb_fill_frag(skb, i, pg, (u32)offset, (u32)size);
                si->nr_frags = (u8)(i + 1);
            } else {
                tail = skb;
                mutex_unlock(&unix_sk(other)->iolock);
                goto alloc_locked_out;
            }
        }
        skb->len += (u32)size;
        skb->paged_len += (u32)size;
        // The buffer's charge and the sender's counter grow by the same amount; unix_outq_len
        // reports that counter.
        skb->charged_size += (u32)size;
        refcount_add((int)size, &sk->sk_wmem_alloc);
        if (newskb) {
            unix_buffer_info *cb = unix_cb(newskb);
            cb->pid = get_pid(scm.pid);
            cb->uid = scm.creds.uid;
            cb->gid = scm.creds.gid;
            cb->fp = nullptr;
            cb->consumed = 0;
            newskb->destructor = unix_destruct_scm;
            skb_queue_tail(&other->sk_receive_queue, newskb);
        }
        mutex_unlock(&unix_sk(other)->iolock);
        other->sk_data_ready(other);
        unix_scm_release(&scm);
        return (ssize_t)size;
    alloc:
        mutex_unlock(&unix_sk(other)->iolock);
    alloc_locked_out:
        newskb = sock_alloc_send_pskb(sk, 0, 0, flags & (int)MSG_DONTWAIT_FLAG, &err, 0);
        if (!newskb)
            goto err_out;
    }
err_out:
    if (newskb)
        kfree_skb(newskb);
    unix_scm_release(&scm);
    return err;
}

namespace {

long unix_stream_data_wait(sock *sk, long timeo, skbuff *last, unsigned int last_len)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        wait_queue *wq = sk_wait(sk);
        // Joins the wait queue first and tests second, so data arriving between the two still
        // wakes this task.
        if (wq)
            prepare_to_wait(wq, &wait, TASK_INTERRUPTIBLE);
        // A new tail is not the only sign of data: unix_stream_sendpage can lengthen the old one,
        // so its length is compared as well.
        skbuff *tail = skb_peek_tail(&sk->sk_receive_queue);
        if (tail != last || (tail && tail->len != last_len) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending(get_current()) || !timeo) {
            if (wq)
                finish_wait(wq, &wait);
            return timeo;
        }
        if (sk->sk_wq)
            sk->sk_wq->flags |= 1ul << SOCKWQ_ASYNC_WAITDATA;
        timeo = schedule_timeout(timeo);
        if (sk->sk_wq)
            sk->sk_wq->flags &= ~(1ul << SOCKWQ_ASYNC_WAITDATA);
        if (wq)
            finish_wait(wq, &wait);
        if (sock_flag(sk, SOCK_DEAD))
            return timeo;
    }
}

skbuff *skb_next_in(skbuff *skb, skb_queue *q)
{
    // The queue is a ring through its own head, so reaching the head means the end.
    skbuff *n = skb->next;
    return n == reinterpret_cast<skbuff *>(q) ? nullptr : n;
}

} // namespace

namespace {

// The stream reader behind receive and splice: into the message's
// iterator, or as page references into the pipe. As the send, it keeps no
// array among its address-taken locals.
__unguarded int unix_stream_read(socket *so, msg_header *msg, pipe_info *pipe, unsigned int splice_flags, size_t size,
                                 int flags)
{
    // Holds iolock while it looks at the queue and copies, and gives it up to sleep. The read ends
    // when size is used up, after a buffer with descriptors, or, if credentials are asked for,
    // where they change. One call thus reports one set of credentials and at most one file list.
    sock *sk = so->sk;
    unix_sock *u = unix_sk(sk);
    if (sk->sk_state != UNIX_ESTABLISHED)
        return -EINVAL;
    if (flags & (int)MSG_OOB_FLAG)
        return -EOPNOTSUPP;
    const bool peek = flags & (int)MSG_PEEK_FLAG;
    // Fewest bytes to wait for: all of them with MSG_WAITALL, otherwise the lower of sk_rcvlowat
    // and size. With 1 and 500 that is 1, and a result of 0 is raised to 1.
    size_t target = (flags & 0x100 /* MSG_WAITALL */) ? size : ((size_t)sk->sk_rcvlowat < size ? (size_t)sk->sk_rcvlowat : size);
    if (!target)
        target = 1;
    long timeo = (flags & (int)MSG_DONTWAIT_FLAG) ? 0 : sk->sk_rcvtimeo;
    scm_record scm;
    scm_init(&scm);
    bool check_creds = false, name_copied = false;
    int copied = 0, err = 0;

    mutex_lock(&u->iolock);
    int skip = peek && sk->sk_peek_off > 0 ? sk->sk_peek_off : 0;
    do {
        if (sock_flag(sk, SOCK_DEAD)) {
            err = -ECONNRESET;
            break;
        }
        skbuff *skb = skb_peek(&sk->sk_receive_queue);
        skbuff *last = skb;
        unsigned int last_len = skb ? skb->len : 0;
    again:
        for (;;) {
            // Passes over what the peek offset covers: with 150 and buffers of 100 and 80 bytes,
            // the first is skipped whole and reading starts 50 bytes into the second. With skip at
            // 0 it still passes over buffers with nothing unread.
            while (skb && (u32)skip >= unix_skb_len(skb)) {
                skip -= (int)unix_skb_len(skb);
                last = skb;
                last_len = skb->len;
                skb = skb_next_in(skb, &sk->sk_receive_queue);
            }
            if (skb)
                break;
            // Nothing (more) to read.
            if ((size_t)copied >= target)
                goto unlock;
            // A pending error is looked at before a shutdown, which ends the read with 0. Bytes
            // already copied win over both at the return.
            err = sock_error(sk);
            if (err)
                goto unlock;
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                goto unlock;
            // Other readers and unix_stream_sendpage need iolock, so it is not held while asleep.
            // Hence two exits: unlock still holds it, out does not.
            mutex_unlock(&u->iolock);
            if (!timeo) {
                err = -EAGAIN;
                goto out;
            }
            timeo = unix_stream_data_wait(sk, timeo, last, last_len);
            if (signal_pending(get_current())) {
                err = sock_intr_errno(timeo);
                goto out;
            }
            mutex_lock(&u->iolock);
            goto next_round;
        }
        if (check_creds) {
            // The first buffer set the credentials for the whole read; one with different
            // credentials is left for the next call.
            if (!unix_skb_scm_eq(skb, &scm))
                break;
        } else if (passcred(so)) {
            scm.pid = get_pid(unix_cb(skb)->pid);
            scm.creds.uid = unix_cb(skb)->uid;
            scm.creds.gid = unix_cb(skb)->gid;
            check_creds = true;
        }
        if (msg && msg->msg_name && !name_copied) {
            unix_copy_addr(msg, skb->sk);
            name_copied = true;
        }
        {
            int chunk = (int)(unix_skb_len(skb) - (u32)skip);
            if ((size_t)chunk > size)
                chunk = (int)size;
            // The extra reference keeps the buffer alive through the copy. drop is worked out
            // before that reference goes, so a buffer found empty is not touched afterwards.
            skb_get(skb);
            const int from = (int)unix_cb(skb)->consumed + skip;
            int r;
            if (pipe) {
                r = skb_splice_bits(skb, sk, (unsigned int)from, pipe, (unsigned int)chunk, splice_flags);
            } else {
                // Bytes in the linear part or in one page, to a plain
                // buffer: one copy in line.
                u8 *const span = unix_skb_span(skb, (u32)from, (u32)chunk);
                const long n = span ? copy_user_segment_inline<true>(span, (size_t)chunk, &msg->msg_iter) : -1;
                if (n >= 0)
                    r = n == chunk ? 0 : -EFAULT;
                else
                    r = skb_copy_datagram_iter(skb, from, &msg->msg_iter, chunk);
            }
            const bool drop = !unix_skb_len(skb);
            kfree_skb(skb);
            if (r < 0) {
                // -EFAULT is returned only with nothing copied; otherwise the bytes read so far
                // are.
                if (!copied)
                    copied = -EFAULT;
                break;
            }
            // The pipe can take less than offered, so only the amount moved counts.
            if (pipe)
                chunk = r;
            copied += chunk;
            size -= (size_t)chunk;
            if (drop) {
                err = 0;
                break;
            }
            if (!peek) {
                // A partly read buffer stays queued: reading 30 of 100 bytes sets consumed to 30,
                // and the next call starts there. Its descriptors leave with the first read that
                // takes bytes from it, however few.
                unix_cb(skb)->consumed += (u32)chunk;
                peek_off_bwd(sk, chunk);
                if (unix_cb(skb)->fp) {
                    scm_stat_del(sk, skb);
                    unix_detach_fds(&scm, skb);
                }
                if (unix_skb_len(skb))
                    break;
                skb_unlink(skb, &sk->sk_receive_queue);
                kfree_skb(skb);
                // The record has room for one list, so a buffer that brought descriptors ends the
                // read.
                if (scm.fp)
                    break;
            } else {
                // Peeking leaves the message as it was: the receiver gets a duplicate of the list
                // and the buffer keeps its own.
                if (unix_cb(skb)->fp)
                    scm.fp = scm_fp_dup(unix_cb(skb)->fp);
                peek_off_fwd(sk, chunk);
                if (unix_cb(skb)->fp)
                    break;
                // Go on with the next buffer: the queue's head was read.
                skip = 0;
                // Peeked buffers stay queued, so the walk moves on by hand; going back to the head
                // would return the same bytes. last follows along because a later wait compares it
                // with the tail.
                last = skb;
                last_len = skb->len;
                skb = skb_next_in(skb, &sk->sk_receive_queue);
                if (!skb || !size)
                    break;
                goto again;
            }
        }
    next_round:;
    } while (size);
unlock:
    mutex_unlock(&u->iolock);
    if (msg)
        unix_scm_recv(so, msg, &scm);
    else
        unix_scm_release(&scm);
    return copied ? copied : err;
out:
    unix_scm_release(&scm);
    return copied ? copied : err;
}

} // namespace

int unix_stream_recvmsg(socket *so, msg_header *msg, size_t size, int flags)
{
    return unix_stream_read(so, msg, nullptr, 0, size, flags);
}

ssize_t unix_stream_splice_read(socket *so, loff_t *, pipe_info *pipe, size_t size, unsigned int flags)
{
    int mflags = 0;
    // Either the file's non-blocking mode or the splice flag is enough to get -EAGAIN instead of a
    // sleep.
    if ((so->file && (so->file->f_oflags & open_nonblock)) || (flags & SPLICE_F_NONBLOCK))
        mflags = (int)MSG_DONTWAIT_FLAG;
    return unix_stream_read(so, nullptr, pipe, flags, size, mflags);
}

// ---------------------------------------------------------------------------
// Datagrams and sequenced packets

int unix_dgram_sendmsg(socket *so, msg_header *msg, size_t len)
{
    // Sends one message as one buffer, whole or not at all. While other is set it carries a
    // reference, from unix_peer_get or from unix_lookup_peer, that the exits drop. The buffer is
    // freed unless it has been queued.
    sock *sk = so->sk;
    net_namespace *net = sock_net(sk);
    unix_sock *u = unix_sk(sk);
    auto *sunaddr = static_cast<sockaddr_un *>(msg->msg_name);
    sock *other = nullptr;
    int namelen = 0;
    unsigned int hash = 0;
    skbuff *skb = nullptr;
    long timeo;
    bool second_pass = false;
    scm_record scm;
    scm_init(&scm);
    int err;

    unix_gc_throttle();
    if (msg->msg_controllen) {
        err = __scm_send(so, msg, &scm);
        if (err < 0)
            return err;
    }
    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB_FLAG)
        goto out;
    if (msg->msg_namelen) {
        err = unix_name_check(sunaddr, msg->msg_namelen, &hash);
        if (err < 0)
            goto out;
        namelen = err;
    } else {
        sunaddr = nullptr;
        err = -ENOTCONN;
        other = unix_peer_get(sk);
        if (!other)
            goto out;
    }
    if (passcred(so) && !u->addr) {
        err = unix_bind_automatic(so);
        if (err)
            goto out;
    }
    err = -EMSGSIZE;
    // The whole datagram has to fit, 32 bytes under the send buffer: with 20000, 19968 passes and
    // 19969 is refused.
    if (len > (size_t)(sk->sk_sndbuf - 32))
        goto out;
    {
        size_t data_len = 0;
        if (len > DGRAM_MAX_LINEAR) {
            // With 4096-byte pages, 20000 bytes are 3872 over the limit, so 4096 go into pages and
            // 15904 stay linear. 100000 bytes hit the cap: 69632 paged and 30368 linear.
            data_len = len - DGRAM_MAX_LINEAR;
            if (data_len > DGRAM_MAX_PAGED)
                data_len = DGRAM_MAX_PAGED;
            data_len = round_page_up(data_len);
        }
        skb = sock_alloc_send_pskb(sk, len - data_len, data_len, (msg->msg_flags & MSG_DONTWAIT_FLAG) != 0, &err,
                                   SEND_PAGE_ORDER);
        if (!skb)
            goto out;
        err = unix_scm_to_skb(&scm, skb, true);
        if (err < 0)
            goto out_free;
        skb_put(skb, (unsigned int)(len - data_len));
        skb->paged_len = (u32)data_len;
        skb->len += (u32)data_len;
        // A small datagram from a plain buffer: one copy in line.
        const long n = data_len ? -1 : copy_user_segment_inline<false>(skb->data, len, &msg->msg_iter);
        if (n >= 0)
            err = (size_t)n == len ? 0 : -EFAULT;
        else
            err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)len);
        if (err)
            goto out_free;
    }
    timeo = (msg->msg_flags & MSG_DONTWAIT_FLAG) ? 0 : sk->sk_sndtimeo;

restart:
    // Reached without a receiver on a send by address, or after the receiver turned out dead. Only
    // an address can be looked up again, so without one the result is -ECONNRESET.
    if (!other) {
        err = -ECONNRESET;
        if (!sunaddr)
            goto out_free;
        other = unix_lookup_peer(net, sunaddr, namelen, sk->sk_type, hash, &err);
        if (!other)
            goto out_free;
    }
    if (sk_filter_trim_cap(other, skb, 1) < 0) {
        // A datagram the receiver's filter refuses counts as sent.
        err = (int)len;
        goto out_free;
    }
    second_pass = false;
restart_locked:
    err = -EPERM;
    // A receiver connected to some other socket takes no datagrams from this one.
    if (unix_peer(other) && unix_peer(other) != sk)
        goto out_free;
    if (sock_flag(other, SOCK_DEAD)) {
        // Drops the reference this call held. If the dead socket was sk's peer, the one behind
        // u->peer goes too and the sender gets -ECONNREFUSED; otherwise the receiver is looked up
        // afresh.
        sock_put(other);
        if (unix_peer(sk) == other) {
            u->peer = nullptr;
            unix_peer_wake_disconnect_wakeup(sk, other);
            unix_dgram_dissolve(sk, other);
            sock_put(other);
            other = nullptr;
            err = -ECONNREFUSED;
            goto out_free;
        }
        other = nullptr;
        goto restart;
    }
    err = -EPIPE;
    if (other->sk_shutdown & RCV_SHUTDOWN)
        goto out_free;
    // A full queue holds the sender back, except when it sends to itself or to a socket connected
    // back to it.
    if (other != sk && unix_peer(other) != sk && unix_recvq_full(other)) {
        if (timeo) {
            // After the wait the checks run again from the filter on, because the receiver may
            // have died, shut down or been filled by another sender.
            timeo = unix_wait_for_room(other, timeo);
            err = sock_intr_errno(timeo);
            if (signal_pending(get_current()))
                goto out_free;
            goto restart;
        }
        if (!second_pass) {
            err = -EAGAIN;
            // A true result from unix_peer_wake_arm ends the send with -EAGAIN. A false one leads
            // to a second look at the queue; if that is still full and the answer is false again,
            // the message is queued anyway, so this cannot loop.
            if (unix_peer(sk) != other || unix_peer_wake_arm(sk, other))
                goto out_free;
            second_pass = true;
            goto restart_locked;
        }
        err = -EAGAIN;
        if (unix_peer_wake_arm(sk, other))
            goto out_free;
    }
    if (sock_flag(other, SOCK_RCVTSTAMP))
        skb->tstamp = (u64)ktime_get_real();
    unix_add_sender_creds(skb, so, other);
    scm_stat_add(other, skb);
    // From here the queue owns the buffer, so the success path drops other and the record but not
    // skb.
    skb_queue_tail(&other->sk_receive_queue, skb);
    other->sk_data_ready(other);
    sock_put(other);
    unix_scm_release(&scm);
    return (int)len;

out_free:
    kfree_skb(skb);
out:
    if (other)
        sock_put(other);
    unix_scm_release(&scm);
    return err;
}

int unix_seqpacket_sendmsg(socket *so, msg_header *msg, size_t len)
{
    sock *sk = so->sk;
    int err = sock_error(sk);
    if (err)
        return err;
    if (sk->sk_state != UNIX_ESTABLISHED)
        return -ENOTCONN;
    // With the length cleared, an address given by the caller is ignored and the message goes to
    // the connected peer.
    if (msg->msg_namelen)
        msg->msg_namelen = 0;
    return unix_dgram_sendmsg(so, msg, len);
}

int unix_dgram_recvmsg(socket *so, msg_header *msg, size_t size, int flags)
{
    // Takes or peeks one datagram. iolock is dropped before each wait, while the break with a
    // buffer in hand keeps it, so from there it is held until after the buffer is freed.
    sock *sk = so->sk;
    unix_sock *u = unix_sk(sk);
    if (flags & (int)MSG_OOB_FLAG)
        return -EOPNOTSUPP;
    const bool peek = flags & (int)MSG_PEEK_FLAG;
    long timeo = (flags & (int)MSG_DONTWAIT_FLAG) ? 0 : sk->sk_rcvtimeo;
    skbuff *skb = nullptr, *last = nullptr;
    int skip = 0, err = 0;
    do {
        mutex_lock(&u->iolock);
        skip = peek ? sk->sk_peek_off : 0;
        err = 0;
        skb = __skb_try_recv_datagram(sk, &sk->sk_receive_queue, (unsigned int)flags, &skip, &err, &last);
        if (skb) {
            if (!peek)
                scm_stat_del(sk, skb);
            break;
        }
        mutex_unlock(&u->iolock);
        if (err != -EAGAIN)
            break;
    } while (timeo && !__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, &err, &timeo, last));
    if (!skb) {
        // On a sequenced socket shut down for reading, an empty queue is end of file, reported as
        // 0.
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
            err = 0;
        return err;
    }
    if (waitqueue_active(&u->peer_wq.wait))
        __wake_up_sync_key(&u->peer_wq.wait, TASK_INTERRUPTIBLE, reinterpret_cast<void *>((unsigned long)POLL_WRITE));
    if (msg->msg_name)
        unix_copy_addr(msg, skb->sk);
    // Peeking at offset 100 into 300 bytes leaves 200; a receiver with room for 50 then gets 50
    // and the truncation flag.
    const size_t avail = skb->len - (u32)skip;
    if (size > avail)
        size = avail;
    else if (size < avail)
        msg->msg_flags |= MSG_TRUNC_FLAG;
    {
        // Bytes in the linear part, to a plain buffer: one copy in line.
        const long n = skb_headlen(skb) >= (u32)skip + size
                           ? copy_user_segment_inline<true>(skb->data + skip, size, &msg->msg_iter)
                           : -1;
        if (n >= 0)
            err = (size_t)n == size ? 0 : -EFAULT;
        else
            err = skb_copy_datagram_iter(skb, skip, &msg->msg_iter, (int)size);
    }
    if (err)
        goto out_free;
    if (sock_flag(sk, SOCK_RCVTSTAMP))
        sock_recv_timestamp(msg, sk, skb);
    {
        scm_record scm;
        scm_init(&scm);
        scm.pid = get_pid(unix_cb(skb)->pid);
        scm.creds.uid = unix_cb(skb)->uid;
        scm.creds.gid = unix_cb(skb)->gid;
        if (!peek) {
            if (unix_cb(skb)->fp)
                unix_detach_fds(&scm, skb);
            // A datagram leaves the queue whole, so the offset goes back by its full length even
            // if fewer bytes were copied.
            peek_off_bwd(sk, (int)skb->len);
        } else {
            peek_off_fwd(sk, (int)size);
            if (unix_cb(skb)->fp)
                scm.fp = scm_fp_dup(unix_cb(skb)->fp);
        }
        // A caller that passes MSG_TRUNC learns the real length: 200 in the example above, not the
        // 50 copied.
        err = (flags & (int)MSG_TRUNC_FLAG) ? (int)avail : (int)size;
        unix_scm_recv(so, msg, &scm);
    }
out_free:
    skb_free_datagram(sk, skb);
    mutex_unlock(&u->iolock);
    return err;
}

int unix_seqpacket_recvmsg(socket *so, msg_header *msg, size_t size, int flags)
{
    if (so->sk->sk_state != UNIX_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_recvmsg(so, msg, size, flags);
}

// ---------------------------------------------------------------------------
// Options, ioctls and descriptor information

int unix_set_peek_off(sock *sk, int val)
{
    unix_sock *u = unix_sk(sk);
    // Readers hold iolock while they use the offset, so it does not change in the middle of a
    // copy.
    if (mutex_lock_interruptible(&u->iolock))
        return -EINTR;
    sk->sk_peek_off = val;
    mutex_unlock(&u->iolock);
    return 0;
}

int unix_inq_len(sock *sk)
{
    if (sk->sk_state == UNIX_LISTEN)
        return -EINVAL;
    int amount = 0;
    // Streams and sequenced sockets report all unread bytes, a datagram socket only its next
    // message. With 100 and 50 bytes queued that is 150 against 100; an empty queue gives 0.
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
        skb_queue *q = &sk->sk_receive_queue;
        for (skbuff *skb = skb_peek(q); skb; skb = skb_next_in(skb, q))
            amount += (int)unix_skb_len(skb);
    } else if (skbuff *skb = skb_peek(&sk->sk_receive_queue)) {
        amount = (int)skb->len;
    }
    return amount;
}

// One count belongs to no buffer, so a socket with nothing outstanding reports 0.
int unix_outq_len(sock *sk) { return (int)refcount_read(&sk->sk_wmem_alloc) - 1; }

namespace {

int unix_open_file(sock *sk)
{
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    unix_sock *u = unix_sk(sk);
    // Needs a socket bound to a node in the file system; an unbound one, or one bound without a
    // node, gets -ENOENT.
    if (!__atomic_load_n(&u->addr, __ATOMIC_ACQUIRE) || !u->node_path.dentry)
        return -ENOENT;
    path p = u->node_path;
    path_get(&p);
    // The number is reserved before the open, so a failed open only has to give it back.
    // fd_install comes last, since other threads can use the descriptor from then on.
    int fd = get_unused_fd_flags(open_cloexec);
    if (fd < 0) {
        path_put(&p);
        return fd;
    }
    file *f = dentry_open(&p, open_path_only, current_cred());
    path_put(&p);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(f);
    }
    fd_install((unsigned)fd, f);
    return fd;
}

} // namespace

int unix_ioctl(socket *so, unsigned int cmd, unsigned long arg)
{
    sock *sk = so->sk;
    int amount;
    switch (cmd) {
    case SIOCOUTQ_CMD:
        amount = unix_outq_len(sk);
        break;
    case SIOCINQ_CMD:
        amount = unix_inq_len(sk);
        // A listener's -EINVAL is returned as the result, and nothing is written to the caller's
        // memory.
        if (amount < 0)
            return amount;
        break;
    case SIOCUNIXFILE_CMD:
        return unix_open_file(sk);
    default:
        return -ENOIOCTLCMD;
    }
    if (_copy_to_user(reinterpret_cast<void __user *>(arg), &amount, sizeof amount))
        return -EFAULT;
    return 0;
}

void unix_show_fdinfo(seq_file *m, socket *so)
{
    if (so->sk)
        seq_printf(m, "scm_fds: %u\n", READ_ONCE(unix_sk(so->sk)->scm_stat_nr_fds));
}
