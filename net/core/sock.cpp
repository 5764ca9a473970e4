// The generic protocol socket: allocation and freeing, the ownership lock
// with its backlog, receive queueing and the default callbacks.
#include <net/sock.h>
#include <morvu/memcontrol.h>
#include <net/sock_filter.h>
#include <net/cls_cgroup.h>
#include <net/bpf_sk_storage.h>
#include <net/dst.h>
#include <morvu/err.h>
#include <morvu/netdevice.h>
#include <net/dev_path.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/xfrm.h>
#include <uapi/in.h>
#include <net/protocol.h>
#include <net/net_namespace.h>
#include <morvu/slab.h>
#include <morvu/module.h>
#include <morvu/fs.h>
#include <morvu/fcntl.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/poll.h>
#include <morvu/cred.h>
#include <morvu/page_alloc.h>
#include <morvu/pid.h>
#include <morvu/net_utils.h>
#include <morvu/random.h>
#include <morvu/uaccess.h>
#include <morvu/printk.h>
#include <morvu/timekeeping.h>
#include <morvu/mm.h>
#include <net/dev_path.h>
#include <net/scm.h>
#include <net/socket.h>

// Implements the part of a socket that protocols share: creation, cloning, teardown, locking,
// packet reception, options and control messages. A record comes from sk_alloc, to be filled in by
// sock_init_data, or as a copy from sk_clone_lock, and is destructed when its write-memory count,
// which starts at one, reaches zero. Process context owns the socket through a flag guarded by a
// spin lock; packets arriving meanwhile go to a backlog that the owner drains on release.
// sock_setsockopt applies options with that ownership held, and changes that affect routing drop
// the cached route. Protocol-specific work is reached through the function pointers in sk_prot.
atomic_t memalloc_socks_key;

// The net.core receive and send buffer defaults.

static sock *sk_prot_object_alloc(proto *prot, gfp_t priority)
{
    sock *sk;
    if (prot->slab) {
        // Zeroing is withheld from the cache and done by hand below, in two spans: one stops
        // before sk_node, the other resumes at pprev.
        sk = static_cast<sock *>(kmem_cache_alloc(prot->slab, priority & ~__GFP_ZERO));
        // Lock-free lookups may still follow the hash node's next pointer.
        if (sk && (priority & __GFP_ZERO)) {
            memset(sk, 0, offsetof(sock, sk_node));
            memset(&sk->sk_node.pprev, 0, prot->obj_size - offsetof(sock, sk_node.pprev));
        }
    } else {
        sk = static_cast<sock *>(__kmalloc(prot->obj_size, priority));
    }
    if (!sk)
        return nullptr;
    // The socket pins the module that implements its protocol. If the module cannot be pinned, the
    // object goes back to the allocator it came from and the caller sees the same null as for lack
    // of memory.
    if (prot->owner && !try_module_get(prot->owner)) {
        if (prot->slab)
            kmem_cache_free(prot->slab, sk);
        else
            kfree(sk);
        return nullptr;
    }
    // 0xFFFF stands for no transmit queue chosen; the zero of cleared memory would read as queue
    // 0.
    sk->sk_tx_queue_mapping = 0xFFFF;
    return sk;
}

static void sk_prot_object_free(proto *prot, sock *sk)
{
    // The module reference is dropped last because it must outlast the object: without it the
    // module, and the cache that prot points to, could go away before the free.
    module *owner = prot->owner;
    if (prot->slab)
        kmem_cache_free(prot->slab, sk);
    else
        kfree(sk);
    if (owner)
        module_put(owner);
}

static void sock_lock_init(sock *sk)
{
    spin_lock_init(&sk->sk_lock.slock);
    sk->sk_lock.owned = 0;
    init_waitqueue_head(&sk->sk_lock.wq);
}

// Returns a zeroed socket with its lock ready. Kernel sockets (kern nonzero) take no reference on
// the namespace and are not counted in it, so they do not keep it alive. The reference count,
// queues and callbacks are still unset; sock_init_data has to run before the socket is used.
sock *sk_alloc(net_namespace *net, int family, gfp_t priority, proto *prot, int kern)
{
    sock *sk = sk_prot_object_alloc(prot, priority | __GFP_ZERO);
    if (!sk)
        return nullptr;
    sk->sk_family = (u16)family;
    // The final free goes by sk_prot_creator, so the object returns to the cache it came from even
    // if sk_prot has been changed since.
    sk->sk_prot = sk->sk_prot_creator = prot;
    sk->sk_kern_sock = kern ? 1 : 0;
    sock_lock_init(sk);
    sk->sk_net_refcnt = kern ? 0 : 1;
    if (sk->sk_net_refcnt) {
        get_net(net);
        sock_inuse_add(net, 1);
    }
    sk->sk_net = net;
    // This base unit stands for the socket itself and is given up by sk_free. Buffers in flight
    // add to it, so the object outlives sk_free until the last of them is gone.
    refcount_set(&sk->sk_wmem_alloc, 1);
    memcg_socket_attach(sk);
    cgroup_socket_bind_current(&sk->sk_cgrp_data);
    sock_update_classid(&sk->sk_cgrp_data);
    return sk;
}

// Last step of a socket's life, reached directly or from an RCU callback. The protocol's
// destructor runs first, while the filter, storage and namespace are still there to use; the
// object goes last, since the steps before it read from it.
static void sk_final_destruct(sock *sk)
{
    if (sk->sk_destruct)
        sk->sk_destruct(sk);
    if (sk_filter *filter = sk->sk_filter) {
        sk->sk_filter = nullptr;
        sk_filter_drop_charge(sk, filter);
    }
    sk_storage_release_all(sk);
    if (sk->sk_frag.frag_page) {
        put_page(sk->sk_frag.frag_page);
        sk->sk_frag.frag_page = nullptr;
    }
    cgroup_socket_release_ref(&sk->sk_cgrp_data);
    memcg_socket_detach(sk);
    if (sk->sk_net_refcnt)
        put_net(sk->sk_net);
    sk_prot_object_free(sk->sk_prot_creator, sk);
}

static void sk_rcu_destruct(rcu_callback_node *head)
{
    sk_final_destruct(container_of(head, sock, sk_rcu));
}

// With SOCK_RCU_FREE set, destruction waits for a grace period, so a reader that found the socket
// under the RCU read lock can finish with it. Other sockets are destructed at once.
void sk_destruct_schedule(sock *sk)
{
    if (sock_flag(sk, SOCK_RCU_FREE))
        call_rcu(&sk->sk_rcu, sk_rcu_destruct);
    else
        sk_final_destruct(sk);
}

// The in-use count falls here and not in the destructor, so a socket waiting for its grace period
// is no longer counted. The condition mirrors sk_alloc, which counts only sockets that hold a
// namespace reference.
void sk_free_final(sock *sk)
{
    if (sk->sk_net_refcnt)
        sock_inuse_add(sock_net(sk), -1);
    sk_destruct_schedule(sk);
}

void sk_free(sock *sk)
{
    // Buffers in flight hold write units; the last one frees the object.
    if (refcount_dec_and_test(&sk->sk_wmem_alloc))
        sk_free_final(sk);
}

void sock_efree(skbuff *skb) { sock_put(skb->sk); }

// Detaches the socket and drops one reference, so the record may outlive the call while others
// hold it. The protocol hooks run first, while sk_socket is still set; the dead flag and the
// cleared pointers then change together under the callback lock, which sock_i_uid also takes
// before it follows sk_socket.
void sk_common_release(sock *sk)
{
    if (sk->sk_policy[0] || sk->sk_policy[1])
        xfrm_sk_free_policy(sk);
    if (sk->sk_prot->destroy)
        sk->sk_prot->destroy(sk);
    if (sk->sk_prot->unhash)
        sk->sk_prot->unhash(sk);
    spin_lock(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    spin_unlock(&sk->sk_callback_lock);
    sock_put(sk);
}

// ---------------------------------------------------------------------------
// Default callbacks

static wait_queue *sk_sleep(sock *sk) { return sk->sk_wq ? &sk->sk_wq->wait : nullptr; }

void sock_default_state_change(sock *sk)
{
    if (wait_queue *wq = sk_sleep(sk); wq && waitqueue_active(wq))
        wake_up_interruptible_all(wq);
}

// Wakes readers with the poll bits that became ready as the key, so waiters polling for other
// events can be passed over. A socket without a wait queue, such as one detached by
// sk_common_release, skips that wakeup.
void sock_default_data_ready(sock *sk)
{
    if (wait_queue *wq = sk_sleep(sk); wq && waitqueue_active(wq))
        __wake_up_sync_key(wq, TASK_INTERRUPTIBLE,
                           reinterpret_cast<void *>((unsigned long)(POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)));
    if (sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_wq, 1, 1);
}

void sock_default_write_space(sock *sk)
{
    // Writers are woken only once no more than half the send buffer is in use, which spares a
    // wakeup for each freed packet. With sk_sndbuf at 1000, a count of 501 doubles to 1002 and
    // returns; 500 goes on to wake.
    if ((int)(refcount_read(&sk->sk_wmem_alloc) << 1) > sk->sk_sndbuf)
        return;
    if (wait_queue *wq = sk_sleep(sk); wq && waitqueue_active(wq))
        __wake_up_sync_key(wq, TASK_INTERRUPTIBLE,
                           reinterpret_cast<void *>((unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND)));
}

void sock_default_error_report(sock *sk)
{
    if (wait_queue *wq = sk_sleep(sk); wq && waitqueue_active(wq))
        __wake_up(wq, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>((unsigned long)POLLERR));
    if (sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_wq, SOCK_WAKE_IO, POLL_ERR);
}

void sock_default_destruct(sock *) {}

void sk_send_sigurg(sock *sk)
{
    socket *so = sk->sk_socket;
    // The file's owner is signalled first; the async notice follows only if that signal was sent
    // and SOCK_FASYNC is set. A socket with no file has nobody to signal.
    if (so && so->file && sigurg_send(&so->file->f_owner) && sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_wq, SOCK_WAKE_URG, POLL_PRI);
}

// Sets the defaults that differ from the zeroes sk_alloc leaves. sock may be null for a socket
// with no user-space side; otherwise the two records are linked to each other and share one wait
// queue. sk_wmem_alloc is left alone here because sk_alloc has already given it the base unit.
void sock_init_data_uid(socket *sock, struct sock *sk, kuid_t uid)
{
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_write_queue);
    skb_queue_head_init(&sk->sk_error_queue);
    sk->sk_send_head = nullptr;
    timer_setup(&sk->sk_timer, nullptr, 0);
    sk->sk_allocation = GFP_KERNEL;
    sk->sk_rcvbuf = READ_ONCE(sysctl_rmem_default);
    sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
    sk->sk_state = TCP_CLOSE_STATE;
    sock_set_flag(sk, SOCK_ZAPPED);
    sk->sk_socket = sock;
    if (sock) {
        sk->sk_type = (u16)sock->type;
        sk->sk_wq = sock->wq;
        sock->sk = sk;
    } else {
        sk->sk_wq = nullptr;
    }
    sk->sk_uid = uid;
    spin_lock_init(&sk->sk_callback_lock);
    spin_lock_init(&sk->sk_peer_lock);
    sk->sk_state_change = sock_default_state_change;
    sk->sk_data_ready = sock_default_data_ready;
    sk->sk_write_space = sock_default_write_space;
    sk->sk_error_report = sock_default_error_report;
    sk->sk_destruct = sock_default_destruct;
    sk->sk_frag.frag_page = nullptr;
    sk->sk_frag.offset = 0;
    // A negative offset means peek offsets are off; 0 would be a real position in the queue.
    sk->sk_peek_off = -1;
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    sk->sk_write_pending = 0;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    // Minus one second, in nanoseconds, marks that no packet has been stamped yet. sock_gettstamp
    // compares with this same value to answer -ENOENT, so the two must change together.
    sk->sk_stamp = -1000000000ll;
    atomic_set(&sk->sk_zckey, 0);
    sk->sk_napi_id = 0;
    sk->sk_ll_usec = (unsigned int)READ_ONCE(sysctl_net_busy_read);
    sk->sk_max_pacing_rate = ~0ul;
    sk->sk_pacing_rate = ~0ul;
    sk->sk_pacing_shift = 10;
    sk->sk_incoming_cpu = -1;
    // This is the creator's reference. It is counted apart from sk_wmem_alloc, which keeps the
    // memory alive for buffers still in flight.
    refcount_set(&sk->sk_refcnt, 1);
    atomic_set(&sk->sk_drops, 0);
}

void sock_init_data(socket *sock, struct sock *sk)
{
    // A user socket takes the uid of its file's inode; a socket without a user side takes the uid
    // that 0 maps to in its namespace. In the remaining cases, such as a socket that has no file,
    // the uid stays 0.
    kuid_t uid = 0;
    if (sock && sock->file && file_inode(sock->file))
        uid = file_inode(sock->file)->i_uid;
    else if (!sock && sk->sk_net)
        uid = make_kuid(sk->sk_net->user_ns, 0);
    sock_init_data_uid(sock, sk, uid);
}

// ---------------------------------------------------------------------------
// The ownership lock and the backlog

static void sock_lock_wait(sock *sk)
{
    // Entered and left with slock held and bottom halves off, though both are given up around
    // schedule(). On return the socket is free but not yet taken: the caller must set owned before
    // it drops slock, or another task could slip in.
    wait_entry wait;
    init_wait_entry(&wait, WQ_FLAG_EXCLUSIVE);
    do {
        // The task is queued and its state set before slock is dropped, so a release in between
        // finds this waiter and the wakeup is not lost. The entry is exclusive to avoid waking a
        // crowd for one lock, and the loop tests again because another task may have taken the
        // socket first.
        prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&sk->sk_lock.slock);
        local_bh_enable();
        schedule();
        local_bh_disable();
        spin_lock(&sk->sk_lock.slock);
    } while (sock_owned_by_user(sk));
    finish_wait(&sk->sk_lock.wq, &wait);
}

// The owned case: bottom halves off around the spin lock, and the wait.
static noinline void lock_sock_contended(sock *sk)
{
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    // Ownership is tested again, since the owner may have released the socket between the caller's
    // check and this point; then there is nothing to wait for.
    if (sock_owned_by_user(sk))
        sock_lock_wait(sk);
    sk->sk_lock.owned = 1;
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
}

// One processor: with interrupts masked no bottom half can run either, so
// a short section of the spin lock (no wait, backlog, protocol callback or
// waiter to wake) holds it that way, as bottom halves off would, without
// the enable's pending-work check; anything else takes the full form.
void lock_sock_nested(sock *sk, int)
{
    unsigned long flags;
    local_irq_save(flags);
    if (unlikely(sock_owned_by_user(sk))) {
        // Interrupts must be on again before the contended path, as it may sleep.
        local_irq_restore(flags);
        lock_sock_contended(sk);
        return;
    }
    spin_lock(&sk->sk_lock.slock);
    sk->sk_lock.owned = 1;
    spin_unlock(&sk->sk_lock.slock);
    local_irq_restore(flags);
}

// The return value tells the caller how to unlock. False means nobody owned the socket: slock is
// still held and bottom halves are still off, so the caller must not sleep and has to undo both.
// True means the call had to wait and now owns the socket in the ordinary way, to be ended with
// release_sock.
bool lock_sock_fast(sock *sk)
{
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk))
        return false;
    sock_lock_wait(sk);
    sk->sk_lock.owned = 1;
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
    return true;
}

// Packets taken from reserve memory are handled through the variant that sets PF_MEMALLOC, so that
// the handler's own allocations may use the reserve too; otherwise the traffic needed to free
// memory could stall for lack of it.
static int sk_backlog_rcv(sock *sk, skbuff *skb)
{
    if (skb->pfmemalloc && sk_memalloc_socks())
        return __sk_backlog_rcv(sk, skb);
    return sk->sk_backlog_rcv(sk, skb);
}

int __sk_backlog_rcv(sock *sk, skbuff *skb)
{
    // Only the PF_MEMALLOC bit is saved and put back. Other flags the handler changes survive, and
    // a task that already had the bit keeps it on return.
    unsigned int saved = get_current()->flags & PF_MEMALLOC;
    get_current()->flags |= PF_MEMALLOC;
    int ret = sk->sk_backlog_rcv(sk, skb);
    get_current()->flags = (get_current()->flags & ~PF_MEMALLOC) | saved;
    return ret;
}

// Drains in batches with the spin lock dropped; the length stays charged
// until the end so arrivals during the drain meet the same limit.
static void sock_backlog_process(sock *sk)
{
    skbuff *skb;
    // The whole list is detached in one go. Packets arriving while it is handled start a new list,
    // which the next turn picks up. The owned flag has to stay set throughout, since it is what
    // sends those arrivals to the backlog.
    while ((skb = sk->sk_backlog.head) != nullptr) {
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        spin_unlock(&sk->sk_lock.slock);
        local_bh_enable();
        do {
            // The link is read and cleared before the handler runs, because the handler may free
            // the packet or put it on another queue.
            skbuff *next = skb->next;
            skb->next = nullptr;
            sk_backlog_rcv(sk, skb);
            _cond_resched();
            skb = next;
        } while (skb);
        local_bh_disable();
        spin_lock(&sk->sk_lock.slock);
    }
    sk->sk_backlog.len = 0;
}

// The order matters: the backlog is drained and release_cb run while owned is still set, so a
// newly arriving packet cannot be handled ahead of those that waited. The flag is cleared before
// the wakeup because the woken task tests it.
static noinline void release_sock_full(sock *sk)
{
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    if (sk->sk_backlog.tail)
        sock_backlog_process(sk);
    if (sk->sk_prot && sk->sk_prot->release_cb)
        sk->sk_prot->release_cb(sk);
    sk->sk_lock.owned = 0;
    if (waitqueue_active(&sk->sk_lock.wq))
        wake_up(&sk->sk_lock.wq);
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
}

void release_sock(sock *sk)
{
    unsigned long flags;
    local_irq_save(flags);
    // The short path is open only when clearing the flag is all there is to do. Interrupts are off
    // during the test, so no packet or waiter can join between it and the clearing below. A
    // protocol with a release_cb takes the full path each time.
    if (unlikely(sk->sk_backlog.tail || (sk->sk_prot && sk->sk_prot->release_cb) ||
                 waitqueue_active(&sk->sk_lock.wq))) {
        local_irq_restore(flags);
        release_sock_full(sk);
        return;
    }
    spin_lock(&sk->sk_lock.slock);
    sk->sk_lock.owned = 0;
    spin_unlock(&sk->sk_lock.slock);
    local_irq_restore(flags);
}

// Lets a long-running owner handle the waiting packets without giving up the socket. The caller
// must own it, because the drain drops slock and relies on the owned flag to keep others out.
void sock_backlog_flush(sock *sk)
{
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    sock_backlog_process(sk);
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
}

static bool sk_rcvqueues_full(const sock *sk, unsigned int limit)
{
    // Backlog and receive queue share one limit, so a busy owner does not double the memory a
    // socket can pin. Being exactly at the limit still passes: 600 bytes queued and 400 in the
    // backlog fit a limit of 1000.
    unsigned int qsize = (unsigned int)sk->sk_backlog.len + (unsigned int)atomic_read(&sk->sk_rmem_alloc);
    return qsize > limit;
}

// Delivers one packet and takes over skb on each path: it is dropped, handed to the protocol or
// put on the backlog. Drops by the filter or for lack of room return 0, not an error. With
// refcounted set, the caller's reference on the socket is dropped at the end, whichever path was
// taken.
int __sk_receive_skb(sock *sk, skbuff *skb, int nested, unsigned int trim_cap, bool refcounted)
{
    int rc = 0;
    if (sk_filter_trim_cap(sk, skb, trim_cap)) {
        kfree_skb(skb);
        goto out;
    }
    skb->dev = nullptr;
    if (sk_rcvqueues_full(sk, (unsigned int)sk->sk_rcvbuf)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        goto out;
    }
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    (void)nested;
    // While slock is held an unowned socket cannot become owned, so the handler runs right here
    // and must not sleep. For an owned socket the room is tested again, because the first test ran
    // without the lock.
    if (!sock_owned_by_user(sk)) {
        rc = sk_backlog_rcv(sk, skb);
    } else if (sk_rcvqueues_full(sk, (unsigned int)sk->sk_rcvbuf) ||
               (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))) {
        spin_unlock(&sk->sk_lock.slock);
        local_bh_enable();
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        goto out;
    } else {
        // A queued packet outlives the section that protected its route, so it needs a real
        // reference on the route first.
        skb_dst_force(skb);
        skb->next = nullptr;
        if (sk->sk_backlog.tail)
            sk->sk_backlog.tail->next = skb;
        else
            sk->sk_backlog.head = skb;
        sk->sk_backlog.tail = skb;
        sk->sk_backlog.len += (int)skb->charged_size;
    }
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
out:
    if (refcounted)
        sock_put(sk);
    return rc;
}

// ---------------------------------------------------------------------------
// Receive queueing

int __sock_queue_rcv_skb(sock *sk, skbuff *skb)
{
    // Unlike the backlog test, reaching the limit already refuses. The packet's own size is not
    // counted, so one packet can take the queue past sk_rcvbuf: with 900 used of 1000, a packet of
    // 500 still passes. On either error skb is not freed here and remains the caller's.
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }
    if (!sk_rmem_schedule(sk, skb, (int)skb->charged_size) && !skb->pfmemalloc) {
        atomic_inc(&sk->sk_drops);
        return -ENOBUFS;
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    skb_dst_force(skb);
    // With interrupts off, the drop count is stamped on the packet and the packet linked as one
    // step. After that skb must not be touched, as a reader may already have taken and freed it.
    unsigned long flags = arch_local_irq_save();
    *sock_skb_drops(skb) = sock_flag(sk, SOCK_RXQ_OVFL) ? (u32)atomic_read(&sk->sk_drops) : 0;
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    arch_local_irq_restore(flags);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

int sock_queue_rcv_skb(sock *sk, skbuff *skb)
{
    int err = sk_filter_trim_cap(sk, skb, 1);
    if (err)
        return err;
    return __sock_queue_rcv_skb(sk, skb);
}

// ---------------------------------------------------------------------------
// Timers

void sk_reset_timer(sock *sk, wheel_timer *timer, unsigned long expires)
{
    // A pending timer holds one reference on the socket. mod_timer returns 0 when the timer was
    // idle, so re-arming a pending one takes no second reference.
    if (!mod_timer(timer, (u32)expires))
        sock_hold(sk);
}

void sk_stop_timer(sock *sk, wheel_timer *timer)
{
    // The timer's reference is dropped only if a pending timer was really removed. If it has
    // already fired, that reference belongs to the handler.
    if (del_timer(timer))
        __sock_put(sk);
}

void sk_stop_timer_sync(sock *sk, wheel_timer *timer)
{
    // This form also waits for a running handler to finish, so the caller must not hold a lock
    // which that handler needs.
    if (timer_delete_sync(timer))
        __sock_put(sk);
}

int sk_set_peek_off(sock *sk, int val)
{
    sk->sk_peek_off = val;
    return 0;
}

// Calls must pair with sk_clear_memalloc: the global count rises on each call, even when the flag
// was already set.
void sk_set_memalloc(sock *sk)
{
    sock_set_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation |= __GFP_MEMALLOC;
    atomic_inc(&memalloc_socks_key);
}

// Undoes one sk_set_memalloc and gives back the whole quanta of cached memory. If the quantum is
// 4096 and 10000 bytes are cached, the mask yields 8192 to return and 1808 stay with the socket.
void sk_clear_memalloc(sock *sk)
{
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation &= ~__GFP_MEMALLOC;
    atomic_dec(&memalloc_socks_key);
    // Reserve memory may have been cached; keep only the partial quantum.
    if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk, sk->sk_forward_alloc & ~(SK_MEM_QUANTUM - 1));
}

// One processor: with interrupts off no other cookie can be made meanwhile.
static u64 sock_cookie_next = 1;

u64 sock_cookie_get(sock *sk)
{
    unsigned long flags = arch_local_irq_save();
    // The number is assigned on first request. Zero means none yet, which is why the counter
    // starts at 1.
    if (!sk->sk_cookie)
        sk->sk_cookie = sock_cookie_next++;
    u64 c = sk->sk_cookie;
    arch_local_irq_restore(flags);
    return c;
}

// ---------------------------------------------------------------------------
// Socket-level options

int sysctl_wmem_max = 0x2C000;
int sysctl_rmem_max = 0x2C000;

// Lets one option path serve user and kernel callers: the pointer's own tag chooses between a
// plain copy and a checked user copy. A user copy that stops short becomes -EFAULT, and dst may
// then be partly written.
int sockopt_copy_in(void *dst, sock_option_pointer src, size_t size)
{
    if (src.is_kernel) {
        memcpy(dst, src.kernel, size);
        return 0;
    }
    return _copy_from_user(dst, src.user, size) ? -EFAULT : 0;
}

// Timeouts in jiffies at 100 per second; forever is the largest long.
static constexpr long SOCK_TIMEO_FOREVER = MAX_SCHEDULE_TIMEOUT_SOCK;
static constexpr s64 SOCK_TIMEO_MAX_SECS = 21474835;

// Layout of the timeouts in options 18 and 19, 8 bytes in all. Options 66 and 67 use the 16-byte
// layout that follows.
struct sock_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};
struct sock_timeval64 {
    s64 tv_sec;
    s64 tv_usec;
};

// The capability is tested in the user namespace that owns the socket's network namespace, so the
// administrator of a container can qualify for its own sockets.
static bool priv_in_ns(const sock *sk, int cap) { return ns_capable(sock_net(sk)->user_ns, cap); }

// Makes d (or none) the cached route: the queue choice and a pending
// confirmation belonged to the old one, which is released.
static void sk_dst_replace(sock *sk, dst *d)
{
    sk->sk_tx_queue_mapping = 0xFFFF;
    sk->sk_dst_pending_confirm = 0;
    // The exchange hands the old pointer to exactly one caller, so two concurrent resets cannot
    // release the same route twice. Its release ordering pairs with the acquire load in
    // sk_dst_check. No reference is taken on d: the cache takes over the caller's.
    dst *old = __atomic_exchange_n(&sk->sk_dst_cache, d, __ATOMIC_RELEASE);
    if (old)
        dst_release(old);
}

void sk_dst_reset(sock *sk) { sk_dst_replace(sk, nullptr); }

bool sk_mc_loop(const sock *sk)
{
    // A packet already inside a device's transmit (a tunnel resending it)
    // was looped back, if at all, on its first pass.
    if (softnet.xmit_recursion)
        return false;
    // Without a socket there is no setting to consult, so the packet is looped.
    if (!sk)
        return true;
    switch (sk->sk_family) {
    case AF_INET:
        return inet_sk(sk)->mc_loop;
    case AF_INET6:
        return inet6_sk(sk)->mc_loop;
    }
    WARN_ON_ONCE(1);
    return true;
}

// Works out what the route's device may do for this socket, then caches the route. Device features
// and forced ones are gathered first, and sk_route_nocaps then takes away what the socket must not
// use. Where segmentation is not possible, the segment limit stays 1.
void sk_setup_caps(sock *sk, dst *d)
{
    const net_device *dev = d->dev;
    u16 max_segs = 1;
    sk->sk_route_caps = dev->features | sk->sk_route_forced_caps;
    if (sk->sk_route_caps & NETIF_F_GSO)
        sk->sk_route_caps |= NETIF_F_GSO_SOFTWARE;
    sk->sk_route_caps &= ~sk->sk_route_nocaps;
    // Segmentation of the sock's type is possible when the device offers
    // every feature that type needs.
    const netdev_features_t needed = (netdev_features_t)(unsigned int)sk->sk_gso_type << NETIF_F_GSO_SHIFT;
    if ((sk->sk_route_caps & needed) == needed) {
        if (d->header_len) {
            // The route adds headers of its own: its packets cannot be
            // segmented by the device.
            sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
        } else {
            sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
            sk->sk_gso_max_size = dev->gso_max_size;
            // A device that reports 0 is taken as allowing one segment, so the limit cannot become
            // zero.
            max_segs = dev->gso_max_segs ? dev->gso_max_segs : 1;
        }
    }
    sk->sk_gso_max_segs = max_segs;
    sk_dst_replace(sk, d);
}

// Meant for callers that own the socket: the route is returned without a new reference and is good
// only until the cache changes. An obsolete route that its check refuses is dropped, and null
// tells the caller to look up another.
dst *__sk_dst_check(sock *sk, u32 cookie)
{
    dst *d = sk->sk_dst_cache;
    if (d && d->obsolete && !d->ops->check(d, cookie)) {
        sk_dst_reset(sk);
        return nullptr;
    }
    return d;
}

// Works without owning the socket. The RCU read lock keeps the route's memory in place between
// loading the pointer and taking the reference; a route that can no longer be held counts as none.
// A non-null result carries a reference that the caller must release.
dst *sk_dst_check(sock *sk, u32 cookie)
{
    rcu_read_lock();
    dst *d = __atomic_load_n(&sk->sk_dst_cache, __ATOMIC_ACQUIRE);
    if (d && !dst_hold_safe(d))
        d = nullptr;
    rcu_read_unlock();
    if (d && d->obsolete && !d->ops->check(d, cookie)) {
        sk_dst_reset(sk);
        dst_release(d);
        return nullptr;
    }
    return d;
}

// Turns seconds and microseconds into ticks in *timeo. Zero in both fields means wait forever, a
// negative second count means do not wait at all, and a very large one counts as forever. *timeo
// is left unchanged on an error.
static int sock_timeout_from_user(long *timeo, sock_option_pointer optval, unsigned int optlen, bool old_form)
{
    s64 sec, usec;
    if (old_form) {
        sock_timeval32 tv;
        if (optlen < sizeof(tv))
            return -EINVAL;
        if (sockopt_copy_in(&tv, optval, sizeof(tv)))
            return -EFAULT;
        sec = tv.tv_sec;
        usec = tv.tv_usec;
    } else {
        sock_timeval64 tv;
        if (optlen < sizeof(tv))
            return -EINVAL;
        if (sockopt_copy_in(&tv, optval, sizeof(tv)))
            return -EFAULT;
        sec = tv.tv_sec;
        usec = tv.tv_usec;
    }
    if (usec < 0 || usec >= 1000000)
        return -EDOM;
    if (sec < 0) {
        // The counter is shared by all sockets, so after ten messages the kernel stays silent
        // about negative timeouts.
        static int warned;
        *timeo = 0;
        if (warned < 10 && net_ratelimit()) {
            warned++;
            task_struct *t = get_current();
            pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout", t->comm,
                    task_pid_nr(t));
        }
        return 0;
    }
    if (sec == 0 && usec == 0) {
        *timeo = SOCK_TIMEO_FOREVER;
        return 0;
    }
    // Microseconds round up to a whole tick, so a very short wait does not turn into none. 1 s and
    // 1 us gives 100 + 1 = 101 ticks; 2 s and 500000 us gives 200 + 50 = 250.
    if (sec < SOCK_TIMEO_MAX_SECS)
        *timeo = (long)(sec * 100 + (usec + 9999) / 10000);
    else
        *timeo = SOCK_TIMEO_FOREVER;
    return 0;
}

static int sock_timeout_to_user(void *area, long timeo, bool old_form)
{
    // Forever is reported as zero in both fields, the same value that sets it. Otherwise 101 ticks
    // come back as 1 s and 10000 us, so a time that was rounded up reads back larger than it was
    // given.
    s64 sec = 0, usec = 0;
    if (timeo != SOCK_TIMEO_FOREVER) {
        sec = timeo / 100;
        usec = (timeo % 100) * 10000;
    }
    if (old_form) {
        sock_timeval32 tv{(s32)sec, (s32)usec};
        memcpy(area, &tv, sizeof(tv));
        return sizeof(tv);
    }
    sock_timeval64 tv{sec, usec};
    memcpy(area, &tv, sizeof(tv));
    return sizeof(tv);
}

// Families 0 and 1, unspecified and local, do not take part in the global switch for packet
// stamping. Enabling, disabling and cloning have to agree on this, or the switch's count goes
// wrong.
static bool sk_no_netstamp_family(const sock *sk) { return sk->sk_family == 0 || sk->sk_family == 1; }

static void sock_enable_timestamp(sock *sk, int flag)
{
    if (sock_flag(sk, flag))
        return;
    sock_set_flag(sk, flag);
    // Two flags can ask for receive stamps, but a socket takes one hold on the global switch for
    // both: the first flag set takes it and the last one cleared gives it back.
    int other = flag == SOCK_TIMESTAMP ? SOCK_TIMESTAMPING_RX_SOFTWARE : SOCK_TIMESTAMP;
    if (!sock_flag(sk, other) && !sk_no_netstamp_family(sk))
        net_enable_timestamp();
}

static void sock_disable_timestamp(sock *sk, int flag)
{
    if (!sock_flag(sk, flag))
        return;
    sock_reset_flag(sk, flag);
    int other = flag == SOCK_TIMESTAMP ? SOCK_TIMESTAMPING_RX_SOFTWARE : SOCK_TIMESTAMP;
    if (!sock_flag(sk, other) && !sk_no_netstamp_family(sk))
        net_disable_timestamp();
}

// Turning stamps off clears only the flags that report them to the reader. SOCK_TIMESTAMP stays
// set, and with it the hold on the global switch.
void sock_timestamps_set(sock *sk, int val, bool new_layout, bool ns)
{
    if (val) {
        sock_valbool_flag(sk, SOCK_TSTAMP_NEW, new_layout);
        sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, ns);
        sock_set_flag(sk, SOCK_RCVTSTAMP);
        sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    } else {
        sock_reset_flag(sk, SOCK_RCVTSTAMP);
        sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
    }
}

static constexpr int IPPROTO_TCP_NR = 6;
static constexpr int TCP_LISTEN_STATE = 10;
static constexpr u32 SOF_TIMESTAMPING_RX_SOFTWARE_BIT = 0x8;
static constexpr u32 SOF_TIMESTAMPING_MASK = 0x7FFF;

static int sock_timestamping_set(sock *sk, int optname, u32 val)
{
    if (val & ~SOF_TIMESTAMPING_MASK)
        return -EINVAL;
    // The key restarts at 0 only when OPT_ID goes from off to on; setting the option again leaves
    // a running sequence of keys alone.
    if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)) {
        // Stream TCP would start the key at its first unacknowledged
        // sequence number; no such protocol keeps one here.
        if (sk->sk_protocol == IPPROTO_TCP_NR && sk->sk_type == SOCK_STREAM) {
            if (sk->sk_state == TCP_CLOSE_STATE || sk->sk_state == TCP_LISTEN_STATE)
                return -EINVAL;
        }
        sk->sk_tskey = 0;
    }
    if ((val & SOF_TIMESTAMPING_OPT_STATS) && !(val & SOF_TIMESTAMPING_OPT_TSONLY))
        return -EINVAL;
    sk->sk_tsflags = (u16)val;
    // Options 37 and 65 share this path and differ only here: 65 asks for the new time layout.
    sock_valbool_flag(sk, SOCK_TSTAMP_NEW, optname == 65);
    if (val & SOF_TIMESTAMPING_RX_SOFTWARE_BIT)
        sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    else
        sock_disable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    return 0;
}

int sock_bind_ifindex_locked(sock *sk, int ifindex)
{
    // Binding an unbound socket needs no privilege, but changing or removing a binding does, so a
    // process that was handed a bound socket cannot move it to another device.
    if (sk->sk_bound_dev_if && !priv_in_ns(sk, CAP_NET_RAW))
        return -EPERM;
    if (ifindex < 0)
        return -EINVAL;
    sk->sk_bound_dev_if = ifindex;
    // The bound device takes part in lookup and routing, so the protocol is asked to file the
    // socket anew, and the cached route is dropped.
    if (sk->sk_prot->rehash)
        sk->sk_prot->rehash(sk);
    sk_dst_reset(sk);
    return 0;
}

static void sock_sndbuf_rule(sock *sk, u32 val)
{
    // The cap keeps the doubling inside an int: twice 0x3FFFFFFF is 0x7FFFFFFE. Doubling leaves
    // room for per-packet overhead, so a request for 100000 is stored, and read back, as 200000
    // unless the minimum is larger.
    val = val < 0x3FFFFFFFu ? val : 0x3FFFFFFFu;
    sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    sk->sk_sndbuf = (int)(2 * val) > SOCK_MIN_SNDBUF ? (int)(2 * val) : SOCK_MIN_SNDBUF;
    // Blocked senders see the larger buffer at once.
    sk->sk_write_space(sk);
}

static void sock_rcvbuf_rule(sock *sk, u32 val)
{
    val = val < 0x3FFFFFFFu ? val : 0x3FFFFFFFu;
    // The lock bit records that the size was set on request. sk_clone_lock passes it on to
    // children along with the size.
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    sk->sk_rcvbuf = (int)(2 * val) > SOCK_MIN_RCVBUF ? (int)(2 * val) : SOCK_MIN_RCVBUF;
}

static void sock_negative_advice(sock *sk)
{
    // A new transmit hash can move the flow to another path. Zero means no hash is in use, so such
    // a socket is left alone, and a random zero is drawn again.
    if (sk->sk_txhash) {
        u32 h;
        do
            h = get_random_u32();
        while (!h);
        sk->sk_txhash = h;
    }
}

// Runs with the socket owned. val is the first int of the option, already copied in; options with
// a larger argument read optval again for themselves and check optlen against their own size.
static int sock_setsockopt_locked(socket *so, sock *sk, int optname, sock_option_pointer optval,
                                  unsigned int optlen, int val)
{
    int valbool = val != 0;
    switch (optname) {
    case 1:
        if (val && !capable(CAP_NET_ADMIN))
            return -EACCES;
        sock_valbool_flag(sk, SOCK_DBG, valbool);
        return 0;
    case 2:
        sk->sk_reuse = valbool;
        return 0;
    case 5:
        sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
        // The cached route was chosen under the old setting, so the next send has to look it up
        // again.
        sk_dst_reset(sk);
        return 0;
    case 6:
        sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
        return 0;
    case 7:
        // The comparison is unsigned, so a negative request counts as huge and gets
        // sysctl_wmem_max. Option 32 goes past that limit in return for CAP_NET_ADMIN and turns a
        // negative value into 0, which the rule raises to the minimum. Options 8 and 33 do the
        // same for the receive side.
        sock_sndbuf_rule(sk, (u32)val < (u32)sysctl_wmem_max ? (u32)val : (u32)sysctl_wmem_max);
        return 0;
    case 32:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        sock_sndbuf_rule(sk, val < 0 ? 0 : (u32)val);
        return 0;
    case 8:
        sock_rcvbuf_rule(sk, (u32)val < (u32)sysctl_rmem_max ? (u32)val : (u32)sysctl_rmem_max);
        return 0;
    case 33:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        sock_rcvbuf_rule(sk, val < 0 ? 0 : (u32)val);
        return 0;
    case 9:
        // The protocol hook runs before SOCK_KEEPOPEN changes, so it can still see the old state.
        if (sk->sk_prot->keepalive)
            sk->sk_prot->keepalive(sk, valbool);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        return 0;
    case 10:
        sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
        return 0;
    case 11:
        sk->sk_no_check_tx = valbool;
        return 0;
    case 12:
        // Priorities 0 to 6 are open to anyone; values outside that range need privilege.
        if ((val < 0 || val > 6) && !priv_in_ns(sk, CAP_NET_ADMIN))
            return -EPERM;
        sk->sk_priority = (u32)val;
        return 0;
    case 13: {
        struct {
            s32 l_onoff;
            s32 l_linger;
        } ling;
        if (optlen < sizeof(ling))
            return -EINVAL;
        if (sockopt_copy_in(&ling, optval, sizeof(ling)))
            return -EFAULT;
        if (!ling.l_onoff) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            // The unsigned comparison also sends a negative linger time to forever. 5 seconds is
            // stored as 500 ticks.
            if ((u32)ling.l_linger > (u32)SOCK_TIMEO_MAX_SECS)
                sk->sk_lingertime = SOCK_TIMEO_FOREVER;
            else
                sk->sk_lingertime = (unsigned long)ling.l_linger * 100;
            sock_set_flag(sk, SOCK_LINGER);
        }
        return 0;
    }
    case 14:
        return 0;
    case 15:
        sk->sk_reuseport = valbool;
        return 0;
    case 16:
        // A mark of 0 would count a reader as satisfied with no data, so it becomes 1; a negative
        // value means as large as possible.
        sk->sk_rcvlowat = val < 0 ? 0x7FFFFFFF : (val ? val : 1);
        return 0;
    case 18:
    case 66:
        return sock_timeout_from_user(&sk->sk_rcvtimeo, optval, optlen, optname == 18);
    case 19:
    case 67:
        return sock_timeout_from_user(&sk->sk_sndtimeo, optval, optlen, optname == 19);
    case 20:
    case 34: {
        int bit = optname == 20 ? SOCK_PASSCRED : SOCK_PASSSEC;
        if (!so)
            return 0;
        if (valbool)
            so->flags |= 1ul << bit;
        else
            so->flags &= ~(1ul << bit);
        return 0;
    }
    case 29:
        sock_timestamps_set(sk, val, false, false);
        return 0;
    case 35:
        sock_timestamps_set(sk, val, false, true);
        return 0;
    case 63:
        sock_timestamps_set(sk, val, true, false);
        return 0;
    case 64:
        sock_timestamps_set(sk, val, true, true);
        return 0;
    case 36:
        if (!priv_in_ns(sk, CAP_NET_ADMIN))
            return -EPERM;
        // The mark can steer routing, so a real change drops the cached route, while writing the
        // same value again keeps it.
        if ((u32)val != sk->sk_mark) {
            sk->sk_mark = (u32)val;
            sk_dst_reset(sk);
        }
        return 0;
    case 37:
    case 65:
        return sock_timestamping_set(sk, optname, (u32)val);
    case 40:
        sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
        return 0;
    case 41:
        sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool);
        return 0;
    case 42:
        // Peek offsets exist only where the family keeps them.
        if (!so || !so->ops || !so->ops->set_peek_off)
            return -EOPNOTSUPP;
        return so->ops->set_peek_off(sk, val);
    case 43:
        sock_valbool_flag(sk, SOCK_NOFCS, valbool);
        return 0;
    case 44:
        // The lock goes one way: once it is set, clearing it fails with -EPERM, while setting it
        // again succeeds.
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            return -EPERM;
        sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
        return 0;
    case 45:
        sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool);
        return 0;
    case 46:
        // Raising the busy-poll time costs processor time and needs privilege; lowering it does
        // not. A negative value is huge as u32, so it meets the privilege test first: -EPERM
        // without the capability, -EINVAL with it.
        if ((u32)val > sk->sk_ll_usec && !capable(CAP_NET_ADMIN))
            return -EPERM;
        if (val < 0)
            return -EINVAL;
        sk->sk_ll_usec = (unsigned int)val;
        return 0;
    case 47:
        sock_set_max_pacing_rate(sk, (u32)val);
        return 0;
    case 49:
        sk->sk_incoming_cpu = val;
        return 0;
    case 53:
        if (val == 1)
            sock_negative_advice(sk);
        return 0;
    case 60: {
        if (sk->sk_family == 2 || sk->sk_family == 10) {
            // Zero-copy is open to TCP streams and UDP datagrams of the internet families 2 and
            // 10, and to family 21 whatever its type. Other sockets get -524.
            bool ok = (sk->sk_type == SOCK_STREAM && sk->sk_protocol == 6) ||
                      (sk->sk_type == SOCK_DGRAM && sk->sk_protocol == 17);
            if (!ok)
                return -524;
        } else if (sk->sk_family != 21) {
            return -524;
        }
        if (val < 0 || val > 1)
            return -EINVAL;
        sock_valbool_flag(sk, SOCK_ZEROCOPY, valbool);
        return 0;
    }
    case 61: {
        struct {
            s32 clockid;
            u32 flags;
        } tt;
        if (optlen != sizeof(tt))
            return -EINVAL;
        if (sockopt_copy_in(&tt, optval, sizeof(tt)))
            return -EFAULT;
        if (tt.flags & ~3u)
            return -EINVAL;
        // Clock 1, the monotonic one, is open to anyone; other clocks need privilege. Bit 0 of
        // flags selects deadline mode and bit 1 error reports, so flags of 3 turn both on.
        if (tt.clockid != 1 && !priv_in_ns(sk, CAP_NET_ADMIN))
            return -EPERM;
        sock_set_flag(sk, SOCK_TXTIME);
        sk->sk_clockid = (u8)tt.clockid;
        sk->sk_txtime_deadline_mode = tt.flags & 1;
        sk->sk_txtime_report_errors = (tt.flags >> 1) & 1;
        return 0;
    }
    case 62:
        return sock_bind_ifindex_locked(sk, val);
    case 26:
    case 51: {
        sock_fprog fprog;
        int err = copy_bpf_fprog_from_user(&fprog, optval, (int)optlen);
        if (err)
            return err;
        // Options 26 and 51 bring a classic program as an array of instructions, 50 and 52 a
        // descriptor of a loaded one. The first of each pair filters this socket; the second
        // chooses among sockets that share a port.
        return optname == 26 ? sk_attach_filter(&fprog, sk) : sk_reuseport_attach_classic(&fprog, sk);
    }
    case 27:
        return sk_detach_filter(sk);
    case 50:
    case 52:
        if (optlen != sizeof(u32))
            return -EINVAL;
        return optname == 50 ? sk_attach_bpf_fd((u32)val, sk) : sk_reuseport_attach_bpf_fd((u32)val, sk);
    case 68:
        return reuseport_detach_prog(sk);
    default:
        return -ENOPROTOOPT;
    }
}

int sock_setsockopt(socket *so, int, int optname, sock_option_pointer optval, unsigned int optlen)
{
    sock *sk = so->sk;
    // Binding by name is handled apart because its argument is a string that may be shorter than
    // an int. At most 15 bytes are copied into 16 zeroed ones, so the name is always terminated.
    // An empty name removes the binding.
    if (optname == 25) {
        if ((int)optlen < 0)
            return -EINVAL;
        char name[16] = {};
        unsigned int n = optlen < 15 ? optlen : 15;
        if (sockopt_copy_in(name, optval, n))
            return -EFAULT;
        // No device can be found by name until the device layer exists.
        if (name[0])
            return -ENODEV;
        lock_sock(sk);
        int err = sock_bind_ifindex_locked(sk, 0);
        release_sock(sk);
        return err;
    }
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (sockopt_copy_in(&val, optval, sizeof(val)))
        return -EFAULT;
    // The value was copied in before this point, so a bad pointer fails without taking the socket.
    // Later user copies are possible too, since an owner may sleep.
    lock_sock_nested(sk, 0);
    int err = sock_setsockopt_locked(so, sk, optname, optval, optlen, val);
    release_sock(sk);
    return err;
}

static int put_len(int __user *optlen, int len) { return _copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0; }

// A simple option leaves its value in v and its size in lv. The end of the function copies the
// smaller of lv and the caller's length and writes that size back: asking for 2 bytes of an int
// gives its first 2 bytes and a length of 2. Options with larger or variable answers copy and
// return on their own.
int sock_level_getopt(sock *sk, int, int optname, void __user *optval, int __user *optlen)
{
    int len;
    if (_copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    union {
        int val;
        u64 val64;
        u8 bytes[16];
        u32 words[9];
    } v;
    memset(&v, 0, sizeof(v));
    int lv = sizeof(int);
    socket *so = sk->sk_socket;
    switch (optname) {
    case 1:
        v.val = sock_flag(sk, SOCK_DBG);
        break;
    case 2:
        v.val = sk->sk_reuse;
        break;
    case 3:
        v.val = sk->sk_type;
        break;
    case 4:
        // Reading the error also clears it, in one atomic step, so an error set meanwhile is not
        // lost. The soft error is read and cleared only if there was no hard one.
        v.val = __atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_RELAXED);
        if (!v.val)
            v.val = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_RELAXED);
        break;
    case 5:
        v.val = sock_flag(sk, SOCK_LOCALROUTE);
        break;
    case 6:
        v.val = sock_flag(sk, SOCK_BROADCAST);
        break;
    case 7:
        v.val = sk->sk_sndbuf;
        break;
    case 8:
        v.val = sk->sk_rcvbuf;
        break;
    case 9:
        v.val = sock_flag(sk, SOCK_KEEPOPEN);
        break;
    case 10:
        v.val = sock_flag(sk, SOCK_URGINLINE);
        break;
    case 11:
        v.val = sk->sk_no_check_tx;
        break;
    case 12:
        v.val = (int)sk->sk_priority;
        break;
    case 13: {
        s32 ling[2] = {sock_flag(sk, SOCK_LINGER), (s32)(sk->sk_lingertime / 100)};
        memcpy(v.bytes, ling, sizeof(ling));
        lv = sizeof(ling);
        break;
    }
    case 14:
        v.val = 0;
        break;
    case 15:
        v.val = sk->sk_reuseport;
        break;
    case 16:
        v.val = sk->sk_rcvlowat;
        break;
    case 17:
        v.val = 1;
        break;
    case 18:
    case 66:
        lv = sock_timeout_to_user(v.bytes, sk->sk_rcvtimeo, optname == 18);
        break;
    case 19:
    case 67:
        lv = sock_timeout_to_user(v.bytes, sk->sk_sndtimeo, optname == 19);
        break;
    case 20:
        v.val = so ? (int)((so->flags >> SOCK_PASSCRED) & 1) : 0;
        break;
    case 34:
        v.val = so ? (int)((so->flags >> SOCK_PASSSEC) & 1) : 0;
        break;
    case 21: {
        // A socket without a recorded peer answers pid 0 with uid and gid -1. The values are
        // gathered under the peer lock and copied out after it, because a user copy may sleep.
        s32 cred[3] = {0, -1, -1};
        user_namespace *uns = current_user_ns();
        spin_lock(&sk->sk_peer_lock);
        cred[0] = sk->sk_peer_pid ? pid_vnr(sk->sk_peer_pid) : 0;
        if (sk->sk_peer_cred) {
            cred[1] = (s32)from_kuid_munged(uns, sk->sk_peer_cred->euid);
            cred[2] = (s32)from_kgid_munged(uns, sk->sk_peer_cred->egid);
        }
        spin_unlock(&sk->sk_peer_lock);
        if (len > (int)sizeof(cred))
            len = sizeof(cred);
        if (_copy_to_user(optval, cred, (unsigned long)len))
            return -EFAULT;
        return put_len(optlen, len);
    }
    case 59: {
        spin_lock(&sk->sk_peer_lock);
        const credentials *c = sk->sk_peer_cred;
        // The extra reference keeps the credentials alive once the lock is dropped. Each way out
        // after the null check has to put it.
        if (c)
            get_cred(c);
        spin_unlock(&sk->sk_peer_lock);
        if (!c)
            return -ENODATA;
        int err = 0;
        const group_list *gl = c->groups;
        int need = gl->ngroups * 4;
        // A buffer that is too small gets no groups, but the length needed is written back so the
        // caller can retry: three groups need 12 bytes.
        if (len < need) {
            err = put_len(optlen, need);
            put_cred(c);
            return err ? err : -ERANGE;
        }
        user_namespace *uns = current_user_ns();
        u32 __user *out = static_cast<u32 __user *>(optval);
        for (int i = 0; i < gl->ngroups && !err; i++) {
            u32 g = from_kgid_munged(uns, gl->gid[i]);
            if (_copy_to_user(out + i, &g, sizeof(g)))
                err = -EFAULT;
        }
        put_cred(c);
        return err ? err : put_len(optlen, need);
    }
    case 25: {
        // An unbound socket answers with length 0 and leaves optval untouched.
        if (!sk->sk_bound_dev_if)
            return put_len(optlen, 0);
        if (len < 16)
            return -EINVAL;
        return -ENODEV;
    }
    case 29:
        // Options 29, 35, 63 and 64 read the same few flags, one for nanoseconds and one for the
        // new layout. 29 is true only with both clear, 35 with nanoseconds set and the layout flag
        // clear.
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_TSTAMP_NEW) &&
                !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case 30:
        v.val = sk->sk_state == TCP_LISTEN_STATE;
        break;
    case 35:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && !sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case 63:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case 64:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case 36:
        v.val = (int)sk->sk_mark;
        break;
    case 37:
        v.val = sk->sk_tsflags;
        break;
    case 38:
        v.val = sk->sk_protocol;
        break;
    case 39:
        v.val = sk->sk_family;
        break;
    case 40:
        v.val = sock_flag(sk, SOCK_RXQ_OVFL);
        break;
    case 41:
        v.val = sock_flag(sk, SOCK_WIFI_STATUS);
        break;
    case 42:
        if (!sk->sk_socket || !sk->sk_socket->ops || !sk->sk_socket->ops->set_peek_off)
            return -EOPNOTSUPP;
        v.val = sk->sk_peek_off;
        break;
    case 43:
        v.val = sock_flag(sk, SOCK_NOFCS);
        break;
    case 44:
        v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
        break;
    case 45:
        v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE);
        break;
    case 46:
        v.val = (int)sk->sk_ll_usec;
        break;
    case 47:
        // No limit is kept as all ones in an unsigned long and reported as 0xFFFFFFFF, the same
        // value that sets it. A larger true rate is reported as that value too.
        v.val = (int)(u32)(sk->sk_max_pacing_rate > 0xFFFFFFFFul ? 0xFFFFFFFFul : sk->sk_max_pacing_rate);
        break;
    case 48:
        v.val = 64;
        break;
    case 49:
        v.val = sk->sk_incoming_cpu;
        break;
    case 55: {
        // Readers know these counters by position, so the order must not change. One is taken off
        // sk_wmem_alloc for the socket's own base unit, so with nothing in flight it reads 0. A
        // shorter buffer gets the leading entries.
        u32 m[9] = {(u32)atomic_read(&sk->sk_rmem_alloc),
                    (u32)sk->sk_rcvbuf,
                    refcount_read(&sk->sk_wmem_alloc) - 1,
                    (u32)sk->sk_sndbuf,
                    (u32)sk->sk_forward_alloc,
                    (u32)sk->sk_wmem_queued,
                    (u32)atomic_read(&sk->sk_omem_alloc),
                    (u32)sk->sk_backlog.len,
                    (u32)atomic_read(&sk->sk_drops)};
        if (len > (int)sizeof(m))
            len = sizeof(m);
        if (_copy_to_user(optval, m, (unsigned long)len))
            return -EFAULT;
        return put_len(optlen, len);
    }
    case 56:
        v.val = sk->sk_napi_id >= 2 ? (int)sk->sk_napi_id : 0;
        break;
    case 57:
        // Part of a cookie would identify nothing, so a buffer below 8 bytes is refused here,
        // where other options cut the value short.
        if (len < 8)
            return -EINVAL;
        v.val64 = sock_cookie_get(sk);
        lv = 8;
        break;
    case 60:
        v.val = sock_flag(sk, SOCK_ZEROCOPY);
        break;
    case 61: {
        s32 tt[2] = {sock_flag(sk, SOCK_TXTIME) ? (s32)sk->sk_clockid : 0,
                     (s32)(sk->sk_txtime_deadline_mode | (sk->sk_txtime_report_errors << 1))};
        memcpy(v.bytes, tt, sizeof(tt));
        lv = sizeof(tt);
        break;
    }
    case 62:
        v.val = sk->sk_bound_dev_if;
        break;
    case 26: {
        // The length counts instructions here.
        const int n = sk_filter_copy_out(sk, optval, (unsigned int)len);
        if (n < 0)
            return n;
        return put_len(optlen, n);
    }
    default:
        return -ENOPROTOOPT;
    }
    if (len > lv)
        len = lv;
    if (_copy_to_user(optval, v.bytes, (unsigned long)len))
        return -EFAULT;
    return put_len(optlen, len);
}

int sock_level_getopt_user(socket *so, int level, int optname, char __user *optval, int __user *optlen)
{
    return sock_level_getopt(so->sk, level, optname, optval, optlen);
}

// Setters for kernel users.
void sock_set_reuseaddr(sock *sk)
{
    lock_sock(sk);
    sk->sk_reuse = 1;
    release_sock(sk);
}

void sock_set_reuseport(sock *sk)
{
    lock_sock(sk);
    sk->sk_reuseport = 1;
    release_sock(sk);
}

// Lingering on with a time of zero is how to say that close must not wait for unsent data.
void sock_no_linger(sock *sk)
{
    lock_sock(sk);
    sk->sk_lingertime = 0;
    sock_set_flag(sk, SOCK_LINGER);
    release_sock(sk);
}

void sock_set_priority(sock *sk, u32 priority)
{
    lock_sock(sk);
    sk->sk_priority = priority;
    release_sock(sk);
}

// Zero means wait forever, as in the option form, and so does a count at or above the maximum. 5
// seconds is stored as 500 ticks.
void sock_set_sndtimeo(sock *sk, s64 secs)
{
    lock_sock(sk);
    if (secs && secs < SOCK_TIMEO_MAX_SECS)
        sk->sk_sndtimeo = (long)(secs * 100);
    else
        sk->sk_sndtimeo = SOCK_TIMEO_FOREVER;
    release_sock(sk);
}

void sock_enable_timestamps(sock *sk)
{
    lock_sock(sk);
    sock_timestamps_set(sk, 1, false, true);
    release_sock(sk);
}

void sock_set_keepalive(sock *sk)
{
    lock_sock(sk);
    if (sk->sk_prot->keepalive)
        sk->sk_prot->keepalive(sk, true);
    sock_valbool_flag(sk, SOCK_KEEPOPEN, true);
    release_sock(sk);
}

// Follows the same doubling and minimum as options 8 and 33, but without the sysctl limit, so a
// kernel user can go beyond it.
void sock_set_rcvbuf(sock *sk, int val)
{
    lock_sock(sk);
    sock_rcvbuf_rule(sk, val < 0 ? 0 : (u32)val);
    release_sock(sk);
}

// Unlike option 36 this tests no capability, so the calling kernel code has to decide whether the
// change is allowed.
void sock_set_mark(sock *sk, u32 val)
{
    lock_sock(sk);
    if (val != sk->sk_mark) {
        sk->sk_mark = val;
        sk_dst_reset(sk);
    }
    release_sock(sk);
}

// Pass lock_sk as false when the caller already owns the socket; taking it twice would wait for
// itself.
int sock_bindtoindex(sock *sk, int ifindex, bool lock_sk)
{
    if (lock_sk)
        lock_sock(sk);
    int err = sock_bind_ifindex_locked(sk, ifindex);
    if (lock_sk)
        release_sock(sk);
    return err;
}

// The control buffer is kernel memory here: the socket call copied it in.
int __sock_cmsg_send(sock *sk, msg_header *, const cmsg_header *cmsg, send_cookie *cookie)
{
    // The value follows the header directly and its length must match exactly. Results go into
    // cookie and not into the socket, so they apply to this send alone.
    const u8 *data = reinterpret_cast<const u8 *>(cmsg) + CMSG_HDR_LEN;
    switch (cmsg->cmsg_type) {
    case 36:
        if (!priv_in_ns(sk, CAP_NET_ADMIN))
            return -EPERM;
        if (cmsg->cmsg_len != CMSG_HDR_LEN + sizeof(u32))
            return -EINVAL;
        memcpy(&cookie->mark, data, sizeof(u32));
        return 0;
    case 37:
    case 65: {
        if (cmsg->cmsg_len != CMSG_HDR_LEN + sizeof(u32))
            return -EINVAL;
        u32 tsflags;
        memcpy(&tsflags, data, sizeof(tsflags));
        constexpr u32 tx_record_mask = 0x303;
        if (tsflags & ~tx_record_mask)
            return -EINVAL;
        // Only the bits in 0x303 can be chosen for a single send, and the message replaces all of
        // them; other bits are kept. With 0x0810 in the cookie, a message of 0x1 gives 0x0811.
        cookie->tsflags = (u16)((cookie->tsflags & ~tx_record_mask) | tsflags);
        return 0;
    }
    case 61:
        if (!sock_flag(sk, SOCK_TXTIME))
            return -EINVAL;
        if (cmsg->cmsg_len != CMSG_HDR_LEN + sizeof(u64))
            return -EINVAL;
        memcpy(&cookie->transmit_time, data, sizeof(u64));
        return 0;
    // These are passed descriptors and credentials, which share this level. They are accepted
    // without effect so that a message carrying them does not fail here.
    case 1:
    case 2:
        return 0;
    default:
        return -EINVAL;
    }
}

int sock_cmsg_send(sock *sk, msg_header *msg, send_cookie *cookie)
{
    const u8 *buf = static_cast<const u8 *>(msg->msg_control);
    size_t total = msg->msg_controllen;
    // total is tested first because total - CMSG_HDR_LEN would wrap for a shorter buffer. The
    // aligned step at the end may carry off past total when the last message has no padding; this
    // test then ends the loop before anything is read.
    for (size_t off = 0; total >= CMSG_HDR_LEN && off <= total - CMSG_HDR_LEN;) {
        cmsg_header cmsg;
        memcpy(&cmsg, buf + off, sizeof cmsg);
        // A length below the header size could keep the loop from moving on, and one beyond the
        // remaining bytes would lead the handler past the buffer.
        if (cmsg.cmsg_len < CMSG_HDR_LEN || cmsg.cmsg_len > total - off)
            return -EINVAL;
        if (cmsg.cmsg_level == SOL_SOCKET_LEVEL) {
            int err = __sock_cmsg_send(sk, msg, reinterpret_cast<const cmsg_header *>(buf + off), cookie);
            if (err)
                return err;
        }
        off += cmsg_align(cmsg.cmsg_len);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Waiting for data, the error queue and the timestamp query

int sk_wait_data(sock *sk, long *timeo, const skbuff *skb)
{
    // Sleeps until the tail of the receive queue is no longer skb, the last packet the caller has
    // seen; null stands for an empty queue. Comparing the tail notices new arrivals even when
    // older packets are still queued.
    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.callback = woken_wake_function;
    wait_queue *wq = sk_sleep(sk);
    if (wq)
        add_wait_queue(wq, &wait);
    const bool async = sk->sk_wq && sock_flag(sk, SOCK_FASYNC);
    if (async)
        sk->sk_wq->flags |= 1ul << SOCKWQ_ASYNC_WAITDATA;
    const int rc = sk_wait_event(sk, timeo, &wait, [sk, skb] { return skb_peek_tail(&sk->sk_receive_queue) != skb; });
    if (async)
        sk->sk_wq->flags &= ~(1ul << SOCKWQ_ASYNC_WAITDATA);
    if (wq)
        remove_wait_queue(wq, &wait);
    return rc;
}

// Takes one packet off the error queue and copies at most len bytes of it. A packet of 1500 bytes
// with len 1000 gives *copied 1000 and the truncation flag. On success the caller owns skb and
// must free it; failures come back as error pointers, not null.
skbuff *sock_errqueue_take(sock *sk, msg_header *msg, int len, int *copied)
{
    skbuff *skb = sock_dequeue_err_skb(sk);
    if (!skb)
        return static_cast<skbuff *>(ERR_PTR(-EAGAIN));
    *copied = (int)skb->len;
    if (*copied > len) {
        msg->msg_flags |= MSG_TRUNC_FLAG;
        *copied = len;
    }
    const int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, *copied);
    if (err) {
        // It has left the queue already.
        kfree_skb(skb);
        return static_cast<skbuff *>(ERR_PTR(err));
    }
    sock_recv_timestamp(msg, sk, skb);
    return skb;
}

void sock_set_max_pacing_rate(sock *sk, u32 val)
{
    unsigned long rate = val;
    // All ones in 32 bits means no limit and is widened to all ones in an unsigned long; left as
    // it is, it would act as a real cap. Any other value also turns pacing on if no pacing has
    // been chosen yet.
    if (rate == 0xFFFFFFFFul)
        rate = ~0ul; // no limit
    else if (sk->sk_pacing_status == 0)
        sk->sk_pacing_status = 1;
    sk->sk_max_pacing_rate = rate;
    // A current rate above the new cap is cut at once, while raising the cap leaves the current
    // rate where it is.
    if (sk->sk_pacing_rate > rate)
        sk->sk_pacing_rate = rate;
}

int sock_recv_errqueue(sock *sk, msg_header *msg, int len, int level, int type)
{
    int copied;
    skbuff *skb = sock_errqueue_take(sk, msg, len, &copied);
    if (IS_ERR(skb))
        return (int)PTR_ERR(skb);
    // The error record lives in the packet's control block, so it is copied out before skb is
    // freed.
    const auto *rec = reinterpret_cast<const skb_err_record *>(skb->control_block);
    sock_err_info ee = rec->ee;
    // A full control buffer is reported by its truncation flag.
    (void)put_cmsg(msg, level, type, sizeof(ee), &ee);
    msg->msg_flags |= MSG_ERRQUEUE_FLAG;
    kfree_skb(skb);
    return copied;
}

int sock_gettstamp(socket *so, void __user *userstamp, bool timeval, bool time32)
{
    sock *sk = so->sk;
    // The first call may be what turns stamping on, in which case no packet has been stamped yet
    // and the answer is -ENOENT.
    sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    ktime_t kt = READ_ONCE(sk->sk_stamp);
    if (kt == -1000000000ll)
        return -ENOENT;
    // A stamp of zero is replaced by the current time, which is stored so that later calls give
    // the same answer.
    if (kt == 0) {
        kt = ktime_get_real();
        WRITE_ONCE(sk->sk_stamp, kt);
    }
    timespec64 ts = ns_to_timespec64(kt);
    // The field then holds microseconds: a stamp of 1500000000 ns is returned as 1 and 500000.
    if (timeval)
        ts.tv_nsec /= 1000;
    if (time32) {
        const s32 old[2] = {(s32)ts.tv_sec, (s32)ts.tv_nsec};
        return _copy_to_user(userstamp, old, sizeof(old)) ? -EFAULT : 0;
    }
    const s64 now[2] = {(s64)ts.tv_sec, (s64)ts.tv_nsec};
    return _copy_to_user(userstamp, now, sizeof(now)) ? -EFAULT : 0;
}

// ---------------------------------------------------------------------------
// Owner of the socket's inode

kuid_t sock_i_uid(sock *sk)
{
    // The callback lock keeps sk_common_release from clearing sk_socket between the test and the
    // use. A detached socket, or one with no file, reads as uid 0.
    local_bh_disable();
    spin_lock(&sk->sk_callback_lock);
    kuid_t uid = 0;
    if (sk->sk_socket && sk->sk_socket->file)
        uid = file_inode(sk->sk_socket->file)->i_uid;
    spin_unlock(&sk->sk_callback_lock);
    local_bh_enable();
    return uid;
}

// For callers that already hold the callback lock; sock_i_ino is the form that takes it. Zero
// means there is no inode.
unsigned long __sock_i_ino(sock *sk)
{
    if (sk->sk_socket && sk->sk_socket->file)
        return file_inode(sk->sk_socket->file)->i_ino;
    return 0;
}

unsigned long sock_i_ino(sock *sk)
{
    local_bh_disable();
    spin_lock(&sk->sk_callback_lock);
    const unsigned long ino = __sock_i_ino(sk);
    spin_unlock(&sk->sk_callback_lock);
    local_bh_enable();
    return ino;
}

// ---------------------------------------------------------------------------
// Fallback operations of families without the call

int sock_no_bind(socket *, sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket *, sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket *, socket *) { return -EOPNOTSUPP; }
int sock_no_accept(socket *, socket *, int, bool) { return -EOPNOTSUPP; }
int sock_no_getname(socket *, sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_ioctl(socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket *, int) { return -EOPNOTSUPP; }
int sock_no_sendmsg(socket *, msg_header *, size_t) { return -EOPNOTSUPP; }
int sock_no_sendmsg_locked(sock *, msg_header *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(socket *, msg_header *, size_t, int) { return -EOPNOTSUPP; }
// Mapping answers -ENODEV, the usual error for a file that cannot be mapped, where the other
// fallbacks answer -EOPNOTSUPP.
int sock_no_mmap(file *, socket *, vm_area_struct *) { return -ENODEV; }

// The diagnostics module of a family, or of one protocol of it.
int sock_load_diag_module(int family, int protocol)
{
    // A family or IPv4 protocol that is not registered is refused before any module is requested.
    // Family 2 alone asks for net-pf-16-proto-4-type-2; with protocol 6 it asks for
    // net-pf-16-proto-4-type-2-6.
    constexpr int netlink_family = 16, sock_diag_protocol = 4, inet_family = 2;
    if (!protocol) {
        if (!sock_family_registered(family))
            return -ENOENT;
        return request_module("net-pf-%d-proto-%d-type-%d", netlink_family, sock_diag_protocol, family);
    }
    if (family == inet_family && (unsigned int)protocol < 255 && !READ_ONCE(inet_protos[protocol]))
        return -ENOENT;
    return request_module("net-pf-%d-proto-%d-type-%d-%d", netlink_family, sock_diag_protocol, family, protocol);
}

// Fallback for protocols that cannot send pages directly: the page's bytes go out as ordinary
// kernel memory through the message path. The _locked form below is for callers that already own
// the socket.
int sock_no_sendpage(socket *so, struct page *page, int offset, size_t size, int flags)
{
    msg_header msg = {};
    msg.msg_flags = (unsigned int)flags;
    kvec iov = {static_cast<char *>(page_address(page)) + offset, size};
    return kernel_sendmsg(so, &msg, &iov, 1, size);
}

int sock_no_sendpage_locked(sock *sk, struct page *page, int offset, size_t size, int flags)
{
    msghdr msg = {};
    msg.msg_flags = (unsigned int)flags;
    kvec iov = {static_cast<char *>(page_address(page)) + offset, size};
    return kernel_sendmsg_locked(sk, &msg, &iov, 1, size);
}

// ---------------------------------------------------------------------------
// Cloning (accepted children)

sock *sk_clone_lock(const sock *sk, gfp_t priority)
{
    // Copies the parent, then resets what belongs to the parent alone, such as its lock, backlog,
    // queues, memory counts and cached routes. The child is returned with its slock held but not
    // owned, so the caller has to unlock it when its setup is done.
    proto *prot = READ_ONCE(sk->sk_prot);
    sock *newsk = sk_prot_object_alloc(prot, priority);
    if (!newsk)
        return nullptr;
    // Everything but the block from the hash node up to the reference count.
    memcpy(newsk, sk, offsetof(sock, sk_node));
    // The hash node and the reference count are left out because a lookup may still be reading
    // them in a recycled object. The second copy starts just past sk_refcnt and runs to the end of
    // the protocol's own, larger record.
    const size_t tail = offsetof(sock, sk_refcnt) + sizeof(sk->sk_refcnt);
    memcpy(reinterpret_cast<u8 *>(newsk) + tail, reinterpret_cast<const u8 *>(sk) + tail, prot->obj_size - tail);
    newsk->sk_prot_creator = prot;
    // The copied word's references, before any way out that destructs it.
    cgroup_socket_clone_ref(&newsk->sk_cgrp_data);
    // The copied flag claims a namespace reference that the child does not have yet. It is taken
    // here, with the in-use count, to match what sk_free_final and the destructor later give back.
    if (newsk->sk_net_refcnt) {
        get_net(sock_net(newsk));
        sock_inuse_add(sock_net(newsk), 1);
    }
    newsk->sk_node.next = nullptr;
    newsk->sk_node.pprev = nullptr;
    // The parent's lock state was copied too, perhaps with owned set, so the child's lock is set
    // up afresh before it is taken.
    sock_lock_init(newsk);
    spin_lock(&newsk->sk_lock.slock);
    newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
    newsk->sk_backlog.len = 0;
    atomic_set(&newsk->sk_rmem_alloc, 0);
    refcount_set(&newsk->sk_wmem_alloc, 1);
    atomic_set(&newsk->sk_omem_alloc, 0);
    skb_queue_head_init(&newsk->sk_receive_queue);
    skb_queue_head_init(&newsk->sk_write_queue);
    skb_queue_head_init(&newsk->sk_error_queue);
    newsk->sk_rx_dst = nullptr;
    newsk->sk_dst_cache = nullptr;
    newsk->sk_dst_pending_confirm = 0;
    newsk->sk_wmem_queued = 0;
    newsk->sk_forward_alloc = 0;
    atomic_set(&newsk->sk_drops, 0);
    newsk->sk_send_head = nullptr;
    // Of the parent's user choices, only the fixed buffer sizes and the bound address carry over
    // to the child.
    newsk->sk_userlocks = sk->sk_userlocks & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK | SOCK_BINDADDR_LOCK);
    atomic_set(&newsk->sk_zckey, 0);
    sock_reset_flag(newsk, SOCK_DONE);
    newsk->sk_memcg = nullptr;
    // References the parent holds are its own: the child takes none of
    // them over.
    newsk->sk_peer_pid = nullptr;
    newsk->sk_peer_cred = nullptr;
    newsk->sk_frag.frag_page = nullptr;
    newsk->sk_frag.offset = 0;
    newsk->sk_policy[0] = newsk->sk_policy[1] = nullptr;
    if ((sk->sk_policy[0] || sk->sk_policy[1]) && xfrm_sk_policy_clone(newsk, sk)) {
        // A slot copied before the failure goes with the discarded clone.
        xfrm_sk_free_policy(newsk);
        sk_free_unlock_clone(newsk);
        return nullptr;
    }
    newsk->sk_bpf_storage = nullptr;
    newsk->sk_reuseport_cb = nullptr;

    if (sk_filter *filter = newsk->sk_filter; filter && !sk_filter_add_charge(newsk, filter)) {
        // Still a raw copy of the parent: nothing of it may be destructed.
        newsk->sk_filter = nullptr;
        sk_free_unlock_clone(newsk);
        return nullptr;
    }
    if (sk_storage_clone_to(sk, newsk)) {
        sk_free_unlock_clone(newsk);
        return nullptr;
    }

    // The low bit of sk_user_data is a tag saying that the pointer belongs to the parent alone and
    // must not be shared with a child.
    if (reinterpret_cast<unsigned long>(newsk->sk_user_data) & 1ul)
        newsk->sk_user_data = nullptr;
    newsk->sk_err = 0;
    newsk->sk_err_soft = 0;
    newsk->sk_priority = 0;
    newsk->sk_incoming_cpu = 0;
    // Two references from the start, so the caller can hand one on, for instance to the lookup
    // tables, and keep the other.
    refcount_set(&newsk->sk_refcnt, 2);
    newsk->sk_socket = nullptr;
    newsk->sk_tx_queue_mapping = 0xFFFF;
    newsk->sk_wq = nullptr;
    if (newsk->sk_prot->sockets_allocated)
        atomic_inc(newsk->sk_prot->sockets_allocated);
    // The child inherited the stamping flags without a hold on the global switch. It takes one
    // hold even if both flags are set, as sock_enable_timestamp would.
    if (!sk_no_netstamp_family(sk) &&
        (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE)))
        net_enable_timestamp();
    return newsk;
}

// Discards a clone that was not put to use and still has its slock held. The destructor pointer is
// cleared because it came from the parent and may expect protocol state that the clone does not
// have yet.
void sk_free_unlock_clone(sock *sk)
{
    sk->sk_destruct = nullptr;
    spin_unlock(&sk->sk_lock.slock);
    sk_free(sk);
}

// ---------------------------------------------------------------------------
// Capabilities of the socket's opener, and the operations of families
// whose protocol does the work

bool sk_ns_capable(const sock *sk, user_namespace *user_ns, int cap)
{
    // Both the opener of the socket's file and the current task must have the capability, so
    // handing a socket to a privileged program gains nothing. A socket without a file fails the
    // test.
    return sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, user_ns, cap) &&
           ns_capable(user_ns, cap);
}

bool sk_capable(const sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

bool sk_net_capable(const sock *sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->user_ns, cap); }

int sock_bind_add(sock *sk, void *addr, int addr_len)
{
    if (!sk->sk_prot->bind_add)
        return -EOPNOTSUPP;
    return sk->sk_prot->bind_add(sk, addr, addr_len);
}

int sock_common_getsockopt(socket *so, int level, int optname, char __user *optval, int __user *optlen)
{
    sock *sk = so->sk;
    return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_setsockopt(socket *so, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    sock *sk = so->sk;
    return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(socket *so, msg_header *msg, size_t size, int flags)
{
    sock *sk = so->sk;
    int addr_len = 0;
    // The protocol gets the no-wait flag apart from the other flags. msg_namelen is set only on
    // success and becomes 0 when the protocol reported no address.
    const int err = sk->sk_prot->recvmsg(sk, msg, size, (unsigned int)flags & MSG_DONTWAIT_FLAG,
                                         (int)((unsigned int)flags & ~MSG_DONTWAIT_FLAG), &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}
