// Blocking primitives of connection-oriented protocols: waiting for the
// connection, for send memory and for an orderly close, the send error
// mapping, the write-space wake-up and the queue teardown of a dying sock.
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/poll.h>
#include <morvu/random.h>
#include <morvu/signal.h>
#include <morvu/bug.h>
#include <morvu/fcntl.h>

namespace {

// Connection states by number.
constexpr int ST_ESTABLISHED = 1;
constexpr int ST_SYN_SENT = 2;
constexpr int ST_SYN_RECV = 3;
constexpr int ST_FIN_WAIT1 = 4;
constexpr int ST_CLOSE_WAIT = 8;
constexpr int ST_LAST_ACK = 9;
constexpr int ST_CLOSING = 11;

wait_queue *stream_wait_queue(sock *sk) { return sk->sk_wq ? &sk->sk_wq->wait : nullptr; }

void stream_wait_add(sock *sk, wait_entry *wait)
{
    init_wait_entry(wait, 0);
    // This callback notes the wake-up in the entry itself, so one that comes before the task
    // sleeps is not lost.
    wait->callback = woken_wake_function;
    if (wait_queue *wq = stream_wait_queue(sk))
        add_wait_queue(wq, wait);
}

void stream_wait_remove(sock *sk, wait_entry *wait)
{
    if (wait_queue *wq = stream_wait_queue(sk))
        remove_wait_queue(wq, wait);
}

// The asynchronous no-space mark is kept only for socks with notification.
void stream_async_nospace(sock *sk, bool on)
{
    if (!sk->sk_wq || !sock_flag(sk, SOCK_FASYNC))
        return;
    if (on)
        sk->sk_wq->flags |= 1ul << SOCKWQ_ASYNC_NOSPACE;
    else
        sk->sk_wq->flags &= ~(1ul << SOCKWQ_ASYNC_NOSPACE);
}

void stream_set_nospace(sock *sk)
{
    if (sk->sk_socket)
        sk->sk_socket->flags |= 1ul << SOCK_NOSPACE;
}

// The states in which this side has sent its FIN and still waits for the acknowledgement.
bool stream_closing(const sock *sk)
{
    const int st = sk->sk_state;
    return st == ST_FIN_WAIT1 || st == ST_CLOSING || st == ST_LAST_ACK;
}

} // namespace

// Meant for a handshake in progress: on entry a sock in any state but SYN_SENT or SYN_RECV gets
// -EPIPE, even an established one. Success comes only from the wait's condition, and a sock error
// that ends the wait is reported by the next pass.
int sk_stream_wait_connect(sock *sk, long *timeo_p)
{
    for (;;) {
        if (READ_ONCE(sk->sk_err))
            return sock_error(sk);
        if (sk->sk_state != ST_SYN_SENT && sk->sk_state != ST_SYN_RECV)
            return -EPIPE;
        if (!*timeo_p)
            return -EAGAIN;
        if (signal_pending(get_current()))
            return sock_intr_errno(*timeo_p);

        wait_entry wait;
        stream_wait_add(sk, &wait);
        sk->sk_write_pending++;
        const bool done = sk_wait_event(sk, timeo_p, &wait, [sk] {
            return !READ_ONCE(sk->sk_err) && (sk->sk_state == ST_ESTABLISHED || sk->sk_state == ST_CLOSE_WAIT);
        });
        stream_wait_remove(sk, &wait);
        sk->sk_write_pending--;
        if (done)
            return 0;
    }
}

// Sleeps until send memory is free, or fails with -EPIPE, -EAGAIN or the error for a signal.
// *timeo_p is left holding the time still unused.
int sk_stream_wait_memory(sock *sk, long *timeo_p)
{
    long vm_wait = 0;
    long current_timeo = *timeo_p;
    int err = 0;
    // Memory is free already: the protocol ran short, so back off a little.
    if (sk_stream_memory_free(sk, false))
        current_timeo = vm_wait = (long)(prandom_u32() % 20) + 2;

    wait_entry wait;
    stream_wait_add(sk, &wait);
    for (;;) {
        stream_async_nospace(sk, true);
        if (READ_ONCE(sk->sk_err) || (sk->sk_shutdown & SEND_SHUTDOWN)) {
            err = -EPIPE;
            break;
        }
        if (!*timeo_p) {
            // Left set so that a later write-space wake-up reports writable.
            stream_set_nospace(sk);
            err = -EAGAIN;
            break;
        }
        if (signal_pending(get_current())) {
            err = sock_intr_errno(*timeo_p);
            break;
        }
        stream_async_nospace(sk, false);
        if (sk_stream_memory_free(sk, false) && !vm_wait)
            break;

        stream_set_nospace(sk);
        sk->sk_write_pending++;
        // During the back-off of 2 to 21 ticks vm_wait is non-zero, so free memory does not
        // satisfy the condition; only an error or a shutdown does.
        sk_wait_event(sk, &current_timeo, &wait, [sk, &vm_wait] {
            return READ_ONCE(sk->sk_err) || (sk->sk_shutdown & SEND_SHUTDOWN) ||
                   (sk_stream_memory_free(sk, false) && !vm_wait);
        });
        sk->sk_write_pending--;

        if (vm_wait) {
            // Charges the ticks slept to the caller's timeout: a back-off of 10 with 4 left gives
            // 6, and a timeout of 100 becomes 94. A result below zero is raised to 0, and an
            // unlimited timeout stays unlimited.
            vm_wait -= current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT_SOCK && (current_timeo -= vm_wait) < 0)
                current_timeo = 0;
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
    // Removal goes through sk_wq, which is left alone once the sock is dead.
    if (!sock_flag(sk, SOCK_DEAD))
        stream_wait_remove(sk, &wait);
    return err;
}

// Nothing tells the caller a finished close from a timeout or a signal; one that cares must look
// at the state again.
void sk_stream_wait_close(sock *sk, long timeout)
{
    if (!timeout)
        return;
    wait_entry wait;
    stream_wait_add(sk, &wait);
    do {
        if (sk_wait_event(sk, &timeout, &wait, [sk] { return !stream_closing(sk); }))
            break;
    } while (!signal_pending(get_current()) && timeout);
    stream_wait_remove(sk, &wait);
}

int sk_stream_error(sock *sk, int flags, int err)
{
    if (err != -EPIPE)
        return err;
    // A pending error says more than a broken pipe, so it is returned instead and raises no
    // signal; sock_error() also clears it.
    const int pending = sock_error(sk);
    if (pending && pending != -EPIPE)
        return pending;
    if (!((unsigned int)flags & MSG_NOSIGNAL_FLAG))
        send_sig(SIGPIPE, get_current(), 0);
    return -EPIPE;
}

void sk_stream_space_wake(sock *sk)
{
    const int queued = READ_ONCE(sk->sk_wmem_queued);
    // Writers are woken only when the free space is at least half of what is queued, so that they
    // can send more than a scrap. With a send buffer of 90000, 60000 queued passes (30000 against
    // 30000) and 60002 does not (29998 against 30001).
    if (READ_ONCE(sk->sk_sndbuf) - queued < (queued >> 1) || !sk_stream_memory_free(sk, true))
        return;
    socket *so = sk->sk_socket;
    if (!so)
        return;
    so->flags &= ~(1ul << SOCK_NOSPACE);
    if (wait_queue *wq = stream_wait_queue(sk); wq && waitqueue_active(wq))
        __wake_up(wq, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>((unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND)));
    if (sk->sk_wq && sk->sk_wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
        sock_wake_async(sk->sk_wq, SOCK_WAKE_SPACE, POLL_OUT);
}

void sk_stream_kill_queues(sock *sk)
{
    // Nobody else reaches the receive queue any more.
    for (skbuff *skb; (skb = __skb_dequeue(&sk->sk_receive_queue));)
        kfree_skb(skb);
    skb_queue_purge(&sk->sk_error_queue);
    // The protocol must have emptied the write queue before this call; it is checked here, not
    // purged.
    WARN_ON(!skb_queue_empty(&sk->sk_write_queue));
    if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk, sk->sk_forward_alloc);
    WARN_ON(sk->sk_wmem_queued);
}
