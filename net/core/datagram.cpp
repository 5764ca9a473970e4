// Datagram receive helpers shared by every message-oriented protocol:
// taking buffers off a receive queue (with waits, peeking and peek
// offsets), copying their bytes to and from iterators, the datagram poll
// state and freeing under the sock lock.
#include <net/sock.h>
#include <net/socket.h>
#include <morvu/errno.h>
#include <morvu/poll.h>
#include <morvu/irqflags.h>
#include <morvu/checksum.h>
#include <net/dev_path.h>
#include <morvu/sched_clock.h>
#include <morvu/bug.h>
#include <morvu/mm.h>

static wait_queue *sk_wait_queue(sock *sk) { return sk->sk_wq ? &sk->sk_wq->wait : nullptr; }

static bool sk_connection_based(const sock *sk) { return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET; }

// Only readable or error events wake a receiver; an event without a mask
// wakes everyone.
static int datagram_receiver_wake(wait_entry *wait, unsigned int mode, int sync, void *key)
{
    const unsigned long mask = reinterpret_cast<unsigned long>(key);
    if (mask && !(mask & (POLLIN | POLLERR)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

static int receive_signal_error(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -512 : -EINTR; }

int __skb_wait_for_more_packets(sock *sk, skb_queue *queue, int *err, long *timeo_p, const skbuff *skb)
{
    wait_queue *wq = sk_wait_queue(sk);
    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.callback = datagram_receiver_wake;
    if (wq)
        prepare_to_wait_exclusive(wq, &wait, TASK_INTERRUPTIBLE);

    int error = sock_error(sk);
    if (error)
        goto out_err;
    if (READ_ONCE(queue->prev) != skb)
        goto out;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        goto out_noerr;
    error = -ENOTCONN;
    if (sk_connection_based(sk) && sk->sk_state != 1 && sk->sk_state != 10)
        goto out_err;
    if (signal_pending(get_current())) {
        error = receive_signal_error(*timeo_p);
        goto out_err;
    }
    *timeo_p = schedule_timeout(*timeo_p);
out:
    if (wq)
        finish_wait(wq, &wait);
    else
        __set_current_state(TASK_RUNNING);
    return 0;
out_err:
    *err = error;
    if (wq)
        finish_wait(wq, &wait);
    else
        __set_current_state(TASK_RUNNING);
    return error;
out_noerr:
    *err = 0;
    error = 1;
    if (wq)
        finish_wait(wq, &wait);
    else
        __set_current_state(TASK_RUNNING);
    return error;
}

// Called with the queue's interrupts masked.
skbuff *skb_queue_take_or_peek(sock *, skb_queue *queue, unsigned int flags, int *off, int *err,
                               skbuff **last)
{
    const bool peek_at_off = (flags & MSG_PEEK_FLAG) && *off >= 0;
    int offset = peek_at_off ? *off : 0;
    skbuff *const head = reinterpret_cast<skbuff *>(queue);
    *last = queue->prev;
    for (skbuff *skb = queue->next; skb != head; skb = skb->next) {
        if (!(flags & MSG_PEEK_FLAG)) {
            __skb_unlink(skb, queue);
            *off = 0;
            return skb;
        }
        if (peek_at_off && offset >= (int)skb->len && (offset || skb->was_peeked)) {
            offset -= (int)skb->len;
            continue;
        }
        if (!skb->len && !skb->was_peeked) {
            if (refcount_read(&skb->users) > 1) {
                // Unshared first, so that the mark stays with the queue's
                // copy and no other holder sees it.
                skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
                if (!nskb) {
                    *err = -ENOMEM;
                    return nullptr;
                }
                nskb->next = skb->next;
                nskb->prev = skb->prev;
                reinterpret_cast<skb_links *>(skb->next)->prev = nskb;
                reinterpret_cast<skb_links *>(skb->prev)->next = nskb;
                skb->next = skb->prev = nullptr;
                if (*last == skb)
                    *last = nskb;
                kfree_skb(skb);
                skb = nskb;
            }
            skb->was_peeked = 1;
        }
        refcount_inc(&skb->users);
        *off = offset;
        return skb;
    }
    return nullptr;
}

bool sk_busy_loop_end(void *p, unsigned long start_time)
{
    sock *sk = static_cast<sock *>(p);
    if (!skb_queue_empty(&sk->sk_receive_queue))
        return true;
    if (!READ_ONCE(sk->sk_ll_usec))
        return true;
    const unsigned long now = (unsigned long)(sched_clock() >> 10);
    return now - start_time > READ_ONCE(sk->sk_ll_usec);
}

skbuff *__skb_try_recv_datagram(sock *sk, skb_queue *queue, unsigned int flags, int *off, int *err,
                                skbuff **last)
{
    int error = sock_error(sk);
    if (error) {
        *err = error;
        return nullptr;
    }
    for (;;) {
        skbuff *skb;
        {
            irq_save_guard irq;
            error = 0;
            skb = skb_queue_take_or_peek(sk, queue, flags, off, &error, last);
        }
        if (error) {
            *err = error;
            return nullptr;
        }
        if (skb)
            return skb;
        if (!READ_ONCE(sk->sk_ll_usec) || signal_pending(get_current()))
            break;
        const unsigned int napi_id = READ_ONCE(sk->sk_napi_id);
        if (napi_id > 1)
            napi_busy_loop(napi_id, (flags & MSG_DONTWAIT_FLAG) ? nullptr : sk_busy_loop_end, sk);
        if (READ_ONCE(queue->prev) == *last)
            break;
    }
    *err = -EAGAIN;
    return nullptr;
}

skbuff *__skb_recv_datagram(sock *sk, skb_queue *queue, unsigned int flags, int *off, int *err)
{
    long timeo = (flags & MSG_DONTWAIT_FLAG) ? 0 : sk->sk_rcvtimeo;
    for (;;) {
        skbuff *last;
        skbuff *skb = __skb_try_recv_datagram(sk, queue, flags, off, err, &last);
        if (skb)
            return skb;
        if (*err != -EAGAIN)
            return nullptr;
        if (!timeo)
            return nullptr;
        if (__skb_wait_for_more_packets(sk, queue, err, &timeo, last))
            return nullptr;
    }
}

skbuff *skb_recv_datagram(sock *sk, unsigned int flags, int noblock, int *err)
{
    int off = 0;
    return __skb_recv_datagram(sk, &sk->sk_receive_queue, flags | (noblock ? MSG_DONTWAIT_FLAG : 0), &off, err);
}

// Gives back all but one byte once more than a quantum is cached.
static void sk_mem_reclaim_partial(sock *sk)
{
    if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk, sk->sk_forward_alloc - 1);
}

void skb_free_datagram(sock *sk, skbuff *skb)
{
    kfree_skb(skb);
    sk_mem_reclaim_partial(sk);
}

static void sk_peek_offset_bwd(sock *sk, int val)
{
    const int off = READ_ONCE(sk->sk_peek_off);
    if (off >= 0)
        WRITE_ONCE(sk->sk_peek_off, off - val > 0 ? off - val : 0);
}

void __skb_free_datagram_locked(sock *sk, skbuff *skb, int len)
{
    if (!skb) {
        sk_peek_offset_bwd(sk, len);
        return;
    }
    if (refcount_read(&skb->users) != 1 && !refcount_dec_and_test(&skb->users)) {
        sk_peek_offset_bwd(sk, len);
        return;
    }
    const bool slow = lock_sock_fast(sk);
    sk_peek_offset_bwd(sk, len);
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
    } else {
        BUG_ON(skb->sk);
    }
    sk_mem_reclaim_partial(sk);
    unlock_sock_fast(sk, slow);
    // The reference was taken over above; free what is left of it.
    refcount_set(&skb->users, 1);
    kfree_skb(skb);
}

int __sk_queue_drop_skb(sock *sk, skb_queue *queue, skbuff *skb, unsigned int flags,
                        void (*destructor)(sock *sk, skbuff *skb))
{
    int err = 0;
    if (flags & MSG_PEEK_FLAG) {
        err = -ENOENT;
        local_bh_disable();
        {
            irq_save_guard irq;
            if (skb->next) {
                __skb_unlink(skb, queue);
                if (refcount_dec_and_test(&skb->users))
                    WARN(1, "datagram dropped its last reference while queued\n");
                if (destructor)
                    destructor(sk, skb);
                err = 0;
            }
        }
        local_bh_enable();
    }
    atomic_inc(&sk->sk_drops);
    return err;
}

int skb_kill_datagram(sock *sk, skbuff *skb, unsigned int flags)
{
    const int err = __sk_queue_drop_skb(sk, &sk->sk_receive_queue, skb, flags, nullptr);
    kfree_skb(skb);
    sk_mem_reclaim_partial(sk);
    return err;
}

// ---------------------------------------------------------------------------
// Copying out

static size_t datagram_simple_copy(const void *from, size_t len, void *, iov_iter *to)
{
    return _copy_to_iter(from, len, to);
}

static size_t datagram_hash_copy(const void *from, size_t len, void *hash, iov_iter *to)
{
    return hash_and_copy_to_iter(from, len, hash, to);
}

static size_t datagram_csum_copy(const void *from, size_t len, void *state, iov_iter *to)
{
    return csum_and_copy_to_iter(from, len, static_cast<iter_csum_state *>(state), to);
}

int skb_datagram_iter_walk(const skbuff *skb, int offset, iov_iter *to, int len, bool fault_short,
                           size_t (*cb)(const void *, size_t, void *, iov_iter *), void *data)
{
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    int consumed = 0;
    size_t n;

    if (copy > 0) {
        if (copy > len)
            copy = len;
        n = cb(skb->data + offset, (size_t)copy, data, to);
        offset += (int)n;
        consumed += (int)n;
        if (n != (size_t)copy)
            goto short_copy;
        if ((len -= copy) == 0)
            return 0;
    }

    for (int i = 0; i < skb_sinfo(skb)->nr_frags; i++) {
        const skb_frag *frag = &skb_sinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        const int end = start + (int)skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            const u8 *vaddr = static_cast<const u8 *>(page_address(frag->page));
            n = cb(vaddr + frag->offset + offset - start, (size_t)copy, data, to);
            offset += (int)n;
            consumed += (int)n;
            if (n != (size_t)copy)
                goto short_copy;
            if (!(len -= copy))
                return 0;
        }
        start = end;
    }

    for (const skbuff *frag_iter = skb_sinfo(skb)->fraglist; frag_iter; frag_iter = frag_iter->next) {
        WARN_ON(start > offset + len);
        const int end = start + (int)frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (skb_datagram_iter_walk(frag_iter, offset - start, to, copy, fault_short, cb, data))
                goto fault;
            offset += copy;
            consumed += copy;
            if ((len -= copy) == 0)
                return 0;
        }
        start = end;
    }
    if (!len)
        return 0;

fault:
    iov_iter_revert(to, (size_t)consumed);
    return -EFAULT;

short_copy:
    if (fault_short || iov_iter_count(to))
        goto fault;
    return 0;
}

int skb_copy_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len)
{
    return skb_datagram_iter_walk(skb, offset, to, len, false, datagram_simple_copy, nullptr);
}

int skb_copy_and_hash_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len, void *hash)
{
    return skb_datagram_iter_walk(skb, offset, to, len, true, datagram_hash_copy, hash);
}

int skb_copy_and_csum_datagram_msg(skbuff *skb, int hlen, msg_header *msg)
{
    const int chunk = (int)skb->len - hlen;
    if (!chunk)
        return 0;
    if ((int)iov_iter_count(&msg->msg_iter) < chunk) {
        if (__skb_checksum_complete(skb))
            return -EINVAL;
        if (skb_copy_datagram_iter(skb, hlen, &msg->msg_iter, chunk))
            return -EFAULT;
        return 0;
    }
    iter_csum_state state{skb_checksum(skb, 0, hlen, skb->csum), (size_t)hlen};
    if (skb_datagram_iter_walk(skb, hlen, &msg->msg_iter, chunk, true, datagram_csum_copy, &state))
        return -EFAULT;
    if (csum_fold(state.csum)) {
        iov_iter_revert(&msg->msg_iter, (size_t)chunk);
        return -EINVAL;
    }
    if (skb->ip_summed == ip_summed_complete && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    return 0;
}

// ---------------------------------------------------------------------------
// Copying in

static bool datagram_copy_size_ok(int copy)
{
    if ((unsigned int)copy > 0x7fffffffu) {
        WARN_ONCE(1, "datagram copy of %u bytes refused\n", (unsigned int)copy);
        return false;
    }
    return true;
}

int skb_copy_datagram_from_iter(skbuff *skb, int offset, iov_iter *from, int len)
{
    int start = (int)skb_headlen(skb);
    int copy = start - offset;

    if (copy > 0) {
        if (copy > len)
            copy = len;
        if (!datagram_copy_size_ok(copy) || _copy_from_iter(skb->data + offset, (size_t)copy, from) != (size_t)copy)
            return -EFAULT;
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
    }

    for (int i = 0; i < skb_sinfo(skb)->nr_frags; i++) {
        const skb_frag *frag = &skb_sinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        const int end = start + (int)skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (copy_page_from_iter(frag->page, frag->offset + (size_t)(offset - start), (size_t)copy, from) !=
                (size_t)copy)
                return -EFAULT;
            if (!(len -= copy))
                return 0;
            offset += copy;
        }
        start = end;
    }

    for (skbuff *frag_iter = skb_sinfo(skb)->fraglist; frag_iter; frag_iter = frag_iter->next) {
        WARN_ON(start > offset + len);
        const int end = start + (int)frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (skb_copy_datagram_from_iter(frag_iter, offset - start, from, copy))
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

// ---------------------------------------------------------------------------
// Poll

unsigned int datagram_poll(file *filp, socket *sock, poll_request *wait)
{
    struct sock *sk = sock->sk;
    poll_wait(filp, sk_wait_queue(sk), wait);
    unsigned int mask = 0;

    if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (sk_connection_based(sk)) {
        if (sk->sk_state == TCP_CLOSE_STATE)
            mask |= POLLHUP;
        if (sk->sk_state == 2)
            return mask;
    }
    if ((int)refcount_read(&sk->sk_wmem_alloc) < (READ_ONCE(sk->sk_sndbuf) >> 1))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else if (sock_flag(sk, SOCK_FASYNC) && sk->sk_wq)
        sk->sk_wq->flags |= 1ul << SOCKWQ_ASYNC_NOSPACE;
    return mask;
}
