// A datagram family of the test image only (number 44): socketpair joins two
// socks and each send queues one datagram on the peer, so the socket calls,
// options, accounting, poll and asynchronous notice run end to end before
// any real family exists. A private ioctl reads back what the family was
// handed, for the user-space cases. Also the IPv4 setters and the header
// overhead of real kernel sockets.
#include <morvu/ktest.h>
#include <morvu/init.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/uaccess.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/random_services.h>
#include <morvu/page_alloc.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fcntl.h>
#include <morvu/pid.h>
#include <morvu/err.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/net_namespace.h>
#include <net/inet_sock.h>
#include <net/ip.h>

namespace {

// Provides a small datagram family and the cases that drive the socket layer through it. Startup
// registers the family; creating a socket allocates a kt_sock, and socketpair links two of them
// with a reference held each way. A send copies its bytes into a buffer on the linked sock's
// receive queue, where a receive takes it off or sleeps until one comes. Bind, listen and send
// also leave numbers in the sock for the ioctl to return. Some cases swap in an altered operation
// table to watch flags and pages pass through, and put the old one back before the socket goes.
constexpr int KT_FAMILY = 44;
constexpr unsigned int MSG_PEEK_FLAG = 0x2;
// The private ioctl: the argument word picks what to read back.
constexpr unsigned int KT_IOCTL_SEEN = 0x4b01;
// The argument word is compared with these values, which count up from 0: a new entry in the
// middle shifts what the later numbers read back.
enum kt_seen { SEEN_BIND_LEN, SEEN_BACKLOG, SEEN_NAMELEN, SEEN_CTL_OMEM, SEEN_CTL_KERNEL };

struct kt_sock {
    // Must stay the first member: kt() casts a sock pointer straight to the kt_sock around it.
    sock sk;
    // Null until socketpair. While set, this sock holds a reference on the peer and the peer holds
    // one on it.
    kt_sock *peer;
    int bind_len;
    int backlog;
    int namelen;
    // Option memory charged to the sock when the last send began, before its control messages are
    // parsed.
    int ctl_omem;
    // 1 when the last send carried control data that lay in kernel memory, 0 when it had none or
    // the data was still in user memory.
    int ctl_kernel;
};
kt_sock *kt(sock *sk) { return reinterpret_cast<kt_sock *>(sk); }

constinit proto kt_proto_record = [] {
    proto p{};
    const char name[] = "KTDGRAM";
    for (unsigned int i = 0; i < sizeof name; i++)
        p.name[i] = name[i];
    // Makes sk_alloc reserve room for the whole kt_sock; with sizeof(sock) the fields behind sk
    // would lie outside the object.
    p.obj_size = sizeof(kt_sock);
    return p;
}();

// Sixteen bytes in all, 2 + 2 + 12. The peer field is 1 in an address that names the other end and
// 0 in the socket's own.
struct kt_addr {
    u16 family;
    u16 peer;
    u8 pad[12];
};

// Undoes socketpair and creation. Whichever end closes first clears both peer pointers and drops
// both pair references, so the second close finds no peer and drops just its creation reference.
// The sock's own pair reference can go early because the creation reference keeps it alive until
// the last sock_put.
int kt_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    kt_sock *me = kt(sk);
    if (kt_sock *peer = me->peer) {
        peer->peer = nullptr;
        me->peer = nullptr;
        sock_put(&peer->sk);
        sock_put(sk);
    }
    // The dead flag and the two cleared pointers change under one hold of the callback lock, so
    // code that takes the lock sees the sock either attached or fully detached.
    spin_lock(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    spin_unlock(&sk->sk_callback_lock);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    // Cleared before the last reference goes, so the socket never points at a freed sock and a
    // repeated release returns at the check above.
    sock->sk = nullptr;
    sock_put(sk);
    return 0;
}

// Takes any address unread and keeps just its length, which shows what length the socket layer
// passed down.
int kt_bind(socket *sock, void *, int len)
{
    kt(sock->sk)->bind_len = len;
    return 0;
}

int kt_connect(socket *, void *, int, int) { return -EOPNOTSUPP; }

// The references are taken before the pointers are set, so a peer pointer never stands without one
// behind it.
int kt_socketpair(socket *a, socket *b)
{
    kt_sock *x = kt(a->sk), *y = kt(b->sk);
    sock_hold(&x->sk);
    sock_hold(&y->sk);
    x->peer = y;
    y->peer = x;
    return 0;
}

int kt_accept(socket *, socket *, int, bool) { return -EOPNOTSUPP; }

// Returns the address length, 16, on success. Asking for the peer of an unpaired socket, or of one
// whose peer has closed, gives -ENOTCONN.
int kt_getname(socket *sock, void *addr, int peer)
{
    kt_sock *me = kt(sock->sk);
    if (peer && !me->peer)
        return -ENOTCONN;
    kt_addr a = {KT_FAMILY, (u16)(peer ? 1 : 0), {}};
    memcpy(addr, &a, sizeof a);
    return (int)sizeof a;
}

unsigned int kt_poll(file *f, socket *sock, poll_request *req)
{
    struct sock *sk = sock->sk;
    // Joins the wait queue before looking at the state: a datagram that arrives after the checks
    // below then still wakes the poller.
    poll_wait(f, &sock->wq->wait, req);
    unsigned int mask = 0;
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    // Writable means that the sender's own buffer has room. The peer's queue does not count, since
    // a full peer drops datagrams instead of holding up the sender.
    if (refcount_read(&sk->sk_wmem_alloc) < (unsigned int)sk->sk_sndbuf)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

// The number read back is the call's result itself, so a field that nothing has recorded yet comes
// back as -1.
int kt_ioctl(socket *sock, unsigned int cmd, unsigned long arg)
{
    if (cmd != KT_IOCTL_SEEN)
        return -ENOIOCTLCMD;
    kt_sock *me = kt(sock->sk);
    switch (arg) {
    case SEEN_BIND_LEN:
        return me->bind_len;
    case SEEN_BACKLOG:
        return me->backlog;
    case SEEN_NAMELEN:
        return me->namelen;
    case SEEN_CTL_OMEM:
        return me->ctl_omem;
    case SEEN_CTL_KERNEL:
        return me->ctl_kernel;
    default:
        return -EINVAL;
    }
}

int kt_listen(socket *sock, int backlog)
{
    kt(sock->sk)->backlog = backlog;
    return 0;
}

int kt_shutdown(socket *sock, int how)
{
    if (how < 0 || how > 2)
        return -EINVAL;
    // Adding one turns how into bits: 0 gives 1 (receive), 1 gives 2 (send), 2 gives 3 (both).
    // They are or-ed in, so a second shutdown never reopens a direction.
    sock->sk->sk_shutdown |= (u8)(how + 1);
    // Wakes sleepers, so that a receiver in kt_wait_datagram sees the new bit instead of waiting
    // out its timeout.
    sock->sk->sk_state_change(sock->sk);
    return 0;
}

int kt_sendmsg(socket *sock, msg_header *m, size_t len)
{
    struct sock *sk = sock->sk;
    kt_sock *me = kt(sk);
    // Recorded ahead of every check, so the numbers can be read back even when the send itself
    // fails.
    me->namelen = m->msg_name ? m->msg_namelen : 0;
    me->ctl_omem = atomic_read(&sk->sk_omem_alloc);
    me->ctl_kernel = m->msg_controllen && !m->msg_control_is_user;
    if (m->msg_controllen) {
        // The parsed values are dropped with this local; parsing serves to run the control message
        // checks, and a bad message fails the send before the peer is looked at.
        send_cookie cookie{};
        int err = sock_cmsg_send(sk, m, &cookie);
        if (err)
            return err;
    }
    if (!me->peer)
        return -ENOTCONN;
    if (sk->sk_shutdown & 2)
        return -EPIPE;
    int err;
    // The buffer is charged to the sender, so this may sleep for send space unless the don't-wait
    // flag is set.
    skbuff *skb = sock_alloc_send_skb(sk, len, (m->msg_flags & MSG_DONTWAIT_FLAG) != 0, &err);
    if (!skb)
        return err;
    void *p = skb_put(skb, (unsigned int)len);
    if (_copy_from_iter(p, len, &m->msg_iter) != len) {
        kfree_skb(skb);
        return -EFAULT;
    }
    // A full peer drops the datagram, as datagram protocols do: the send
    // still succeeds.
    kt_sock *peer = me->peer;
    // Nonzero means the queue did not take the buffer, which is then still ours to free; on zero
    // it belongs to the peer's queue.
    if (sock_queue_rcv_skb(&peer->sk, skb))
        kfree_skb(skb);
    return (int)len;
}

// Waits for a datagram as the datagram helpers do: up to the receive
// timeout, interruptibly.
skbuff *kt_wait_datagram(sock *sk, unsigned int flags, int *err)
{
    // The order of the checks decides the result: queued data comes before a pending error, then
    // shutdown, then an expired timeout, then a signal. A datagram queued before a shutdown is
    // therefore still delivered. With the don't-wait flag the timeout starts at 0, so an empty
    // queue gives -EAGAIN on the first pass without sleeping.
    long timeo = (flags & MSG_DONTWAIT_FLAG) ? 0 : sk->sk_rcvtimeo;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        skbuff *skb = (flags & MSG_PEEK_FLAG) ? skb_peek(&sk->sk_receive_queue) : skb_dequeue(&sk->sk_receive_queue);
        if (skb) {
            // A peeked buffer stays queued, so the caller gets a reference of its own; kt_recvmsg
            // can then free the buffer in both cases.
            if (flags & MSG_PEEK_FLAG)
                refcount_inc(&skb->users);
            // Also runs when the loop never slept: the entry was initialised up front, so there is
            // simply nothing to take off the queue.
            if (sk->sk_wq)
                finish_wait(&sk->sk_wq->wait, &wait);
            return skb;
        }
        if (sk->sk_err) {
            *err = -__atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_RELAXED);
            break;
        }
        // Shutdown of the receive side is an end of file: a null buffer with err 0, which
        // kt_recvmsg returns as a length of 0.
        if (sk->sk_shutdown & 1) {
            *err = 0;
            break;
        }
        if (!timeo) {
            *err = -EAGAIN;
            break;
        }
        // A wait without limit may be restarted after the signal. One with a timeout may not, as
        // the restarted call would begin the full timeout again.
        if (signal_pending(get_current())) {
            *err = timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -ERESTARTSYS : -EINTR;
            break;
        }
        // The task is on the queue and marked as sleeping before the state is read once more. A
        // wakeup that falls between that check and schedule_timeout makes the task runnable again,
        // so it is not lost.
        prepare_to_wait(&sk->sk_wq->wait, &wait, TASK_INTERRUPTIBLE);
        if (skb_queue_empty(&sk->sk_receive_queue) && !sk->sk_err && !(sk->sk_shutdown & 1))
            timeo = schedule_timeout(timeo);
    }
    if (sk->sk_wq)
        finish_wait(&sk->sk_wq->wait, &wait);
    return nullptr;
}

int kt_recvmsg(socket *sock, msg_header *m, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    if (flags & MSG_ERRQUEUE_FLAG)
        return -EAGAIN;
    int err = 0;
    skbuff *skb = kt_wait_datagram(sk, (unsigned int)flags, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    // A 64-byte datagram read with room for 16 copies 16, sets the flag in the header and loses
    // the other 48 unless it was peeked. The result is 16, or 64 when the caller passed
    // MSG_TRUNC_FLAG.
    if (copied > len) {
        copied = len;
        m->msg_flags |= MSG_TRUNC_FLAG;
    }
    if (_copy_to_iter(skb->data, copied, &m->msg_iter) != copied) {
        kfree_skb(skb);
        return -EFAULT;
    }
    if (m->msg_name) {
        kt_addr a = {KT_FAMILY, 1, {}};
        memcpy(m->msg_name, &a, sizeof a);
        m->msg_namelen = sizeof a;
    }
    const int ret = (flags & MSG_TRUNC_FLAG) ? (int)skb->len : (int)copied;
    kfree_skb(skb);
    return ret;
}

int kt_mmap(file *, socket *, vm_area_struct *) { return -ENODEV; }

// There is no sendpage here on purpose of the page case: kernel_sendpage then falls back to
// sendmsg with the page's bytes.
const sock_family_ops kt_ops = {
    .family = KT_FAMILY,
    .release = kt_release,
    .bind = kt_bind,
    .connect = kt_connect,
    .socketpair = kt_socketpair,
    .accept = kt_accept,
    .getname = kt_getname,
    .poll = kt_poll,
    .ioctl = kt_ioctl,
    .listen = kt_listen,
    .shutdown = kt_shutdown,
    .sendmsg = kt_sendmsg,
    .recvmsg = kt_recvmsg,
    .mmap = kt_mmap,
};

int kt_create(net_namespace *net, socket *sock, int protocol, int kern)
{
    if (sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol)
        return -EPROTONOSUPPORT;
    struct sock *sk = sk_alloc(net, KT_FAMILY, GFP_KERNEL, &kt_proto_record, kern);
    if (!sk)
        return -ENOMEM;
    sock->ops = &kt_ops;
    sock_init_data(sock, sk);
    kt_sock *me = kt(sk);
    me->peer = nullptr;
    // Set to -1 so that "never recorded" differs from a recorded 0, such as a send without a name.
    me->bind_len = me->backlog = me->namelen = me->ctl_omem = me->ctl_kernel = -1;
    return 0;
}

const sock_family_record kt_family = {KT_FAMILY, kt_create, nullptr};

int __init kt_sockfam_init()
{
    // If the proto is refused the family is not tried. Startup goes on either way; the cases then
    // fail on the missing family.
    if (proto_register(&kt_proto_record, 1) || sock_register(&kt_family))
        pr_err("ktest: the test socket family did not register\n");
    return 0;
}

} // namespace

device_startup_call(kt_sockfam_init);

KTEST(sockfam, registry_refuses_a_second_record_and_a_number_past_the_table)
{
    KT_EXPECT(sock_family_registered(KT_FAMILY));
    KT_EXPECT(!sock_family_registered(NPROTO));
    KT_EXPECT_EQ(sock_register(&kt_family), -EEXIST);
    const sock_family_record past = {NPROTO, kt_create, nullptr};
    KT_EXPECT_EQ(sock_register(&past), -ENOBUFS);
    socket *s = nullptr;
    // The refusals come from different depths: the family number, then the type's range, and last
    // kt_create itself, which turns down a stream socket.
    KT_EXPECT_EQ(sock_create_kern(&init_net, NPROTO, SOCK_DGRAM, 0, &s), -EAFNOSUPPORT);
    KT_EXPECT_EQ(sock_create_kern(&init_net, KT_FAMILY, SOCK_MAX_TYPE, 0, &s), -EINVAL);
    KT_EXPECT_EQ(sock_create_kern(&init_net, KT_FAMILY, SOCK_STREAM, 0, &s), -ESOCKTNOSUPPORT);
    // A family nobody registered asks for its module, which is not there.
    KT_EXPECT_EQ(sock_create_kern(&init_net, 43, SOCK_DGRAM, 0, &s), -EAFNOSUPPORT);
}

KTEST(sockfam, sockets_without_files_pass_a_datagram_and_free_their_socks)
{
    // Other sockets may be open already, so the case compares differences with this count.
    const int before = sock_inuse_get(&init_net);
    socket *a = nullptr, *b = nullptr;
    KT_EXPECT_EQ(__sock_create(&init_net, KT_FAMILY, SOCK_DGRAM, 0, &a, 0), 0);
    KT_EXPECT_EQ(__sock_create(&init_net, KT_FAMILY, SOCK_DGRAM, 0, &b, 0), 0);
    if (!a || !b)
        return;
    KT_EXPECT_EQ(sock_inuse_get(&init_net), before + 2);
    KT_EXPECT(a->sk && a->sk->sk_socket == a && a->sk->sk_wq == a->wq);
    KT_EXPECT_EQ(a->ops->socketpair(a, b), 0);
    char out[64], in[100];
    for (unsigned int i = 0; i < sizeof out; i++)
        out[i] = (char)i;
    msg_header m{};
    kvec v = {out, sizeof out};
    KT_EXPECT_EQ(kernel_sendmsg(a, &m, &v, 1, sizeof out), 64);
    KT_EXPECT(atomic_read(&b->sk->sk_rmem_alloc) > 0);
    msg_header r{};
    // Larger than the datagram, so a result of 64 is the datagram's size and not the buffer's
    // limit.
    kvec w = {in, sizeof in};
    KT_EXPECT_EQ(kernel_recvmsg(b, &r, &w, 1, sizeof in, MSG_DONTWAIT_FLAG), 64);
    KT_EXPECT_EQ(memcmp(in, out, sizeof out), 0);
    // Reading the datagram freed its buffer, which gives the whole receive charge back.
    KT_EXPECT_EQ(atomic_read(&b->sk->sk_rmem_alloc), 0);
    KT_EXPECT_EQ(kernel_recvmsg(b, &r, &w, 1, sizeof in, MSG_DONTWAIT_FLAG), -EAGAIN);
    sock_release(a);
    sock_release(b);
    KT_EXPECT_EQ(sock_inuse_get(&init_net), before);
}

namespace {

struct kt_page_send {
    page *pg;
    int offset;
    size_t size;
    int flags;
} kt_last_page;

// Keeps the arguments and claims that all bytes were sent, without reading the page or taking a
// reference on it.
ssize_t kt_sendpage(socket *, page *pg, int offset, size_t size, int flags)
{
    kt_last_page = {pg, offset, size, flags};
    return (ssize_t)size;
}

} // namespace

KTEST(sockfam, page_sends_go_to_the_family_or_fall_back_to_one_datagram)
{
    socket *a = nullptr, *b = nullptr;
    KT_EXPECT_EQ(__sock_create(&init_net, KT_FAMILY, SOCK_DGRAM, 0, &a, 0), 0);
    KT_EXPECT_EQ(__sock_create(&init_net, KT_FAMILY, SOCK_DGRAM, 0, &b, 0), 0);
    page *pg = alloc_page(GFP_KERNEL);
    if (!a || !b || !pg)
        return;
    KT_EXPECT_EQ(a->ops->socketpair(a, b), 0);
    char *base = static_cast<char *>(page_address(pg));
    for (int i = 0; i < 256; i++)
        base[i] = (char)i;

    // Without a page send of its own the family gets the bytes as a datagram.
    KT_EXPECT_EQ(kernel_sendpage(a, pg, 100, 20, 0), 20);
    char in[64];
    msg_header r{};
    kvec w = {in, sizeof in};
    KT_EXPECT_EQ(kernel_recvmsg(b, &r, &w, 1, sizeof in, MSG_DONTWAIT_FLAG), 20);
    KT_EXPECT_EQ(memcmp(in, base + 100, 20), 0);

    // A family page send gets the page itself; the socket file adds the
    // don't-wait flag for a non-blocking file and passes the caller's flags.
    sock_family_ops with_page = *a->ops;
    with_page.sendpage = kt_sendpage;
    const sock_family_ops *saved = a->ops;
    a->ops = &with_page;
    kt_last_page = {};
    KT_EXPECT_EQ(kernel_sendpage(a, pg, 8, 30, 0x8000), 30);
    KT_EXPECT(kt_last_page.pg == pg && kt_last_page.offset == 8 && kt_last_page.size == 30);
    KT_EXPECT_EQ(kt_last_page.flags, 0x8000);
    // From here the file owns the socket: fput lets go of a, and just b is released by hand.
    file *f = sock_alloc_file(a, (int)open_nonblock, nullptr);
    KT_EXPECT(!IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT(f->f_ops->sendpage != nullptr);
        KT_EXPECT_EQ(f->f_ops->sendpage(f, pg, 4, 16, nullptr, 0x8000), 16);
        KT_EXPECT_EQ(kt_last_page.flags, (int)(0x8000 | MSG_DONTWAIT_FLAG));
        // The second send shows that the file's flag is read at each call and not fixed when the
        // file is made.
        f->f_oflags &= ~open_nonblock;
        KT_EXPECT_EQ(f->f_ops->sendpage(f, pg, 4, 16, nullptr, 0), 16);
        KT_EXPECT_EQ(kt_last_page.flags, 0);
    }
    // with_page lives on this stack, so the socket gets its lasting table back before fput can
    // lead to its release.
    a->ops = saved;
    __free_page(pg);
    if (!IS_ERR(f))
        fput(f);
    sock_release(b);
}

namespace {

int kt_connect_flags, kt_accept_flags;
int kt_recording_connect(socket *, void *, int, int flags)
{
    kt_connect_flags = flags;
    return -EINPROGRESS;
}
int kt_refusing_accept(socket *, socket *, int flags, bool)
{
    kt_accept_flags = flags;
    return -EAGAIN;
}

} // namespace

KTEST(sockfam, ring_entry_points_on_a_socket_file)
{
    socket *a = nullptr, *b = nullptr;
    KT_EXPECT_EQ(__sock_create(&init_net, KT_FAMILY, SOCK_DGRAM, 0, &a, 0), 0);
    KT_EXPECT_EQ(__sock_create(&init_net, KT_FAMILY, SOCK_DGRAM, 0, &b, 0), 0);
    if (!a || !b)
        return;
    KT_EXPECT_EQ(a->ops->socketpair(a, b), 0);
    // Static: the accepted socket keeps the table until its delayed close.
    static sock_family_ops ops;
    // Assigned on each run, because an initialiser on the static would copy the table just once.
    ops = *a->ops;
    ops.connect = kt_recording_connect;
    ops.accept = kt_refusing_accept;
    const sock_family_ops *saved = a->ops;
    a->ops = &ops;
    file *f = sock_alloc_file(a, (int)open_nonblock, nullptr);
    KT_EXPECT(!IS_ERR(f));
    if (IS_ERR(f)) {
        sock_release(b);
        return;
    }
    // The file's flags and the ring's reach the family together.
    sockaddr_store addr{};
    KT_EXPECT_EQ(sock_connect_file(f, &addr, 4, 0x10000), -EINPROGRESS);
    KT_EXPECT_EQ(kt_connect_flags, (int)(f->f_oflags | 0x10000));
    // Guards the comparison above, which would also hold if the file had lost its non-blocking
    // flag.
    KT_EXPECT(kt_connect_flags & (int)open_nonblock);
    KT_EXPECT_EQ(sock_accept4_file(f, 0, nullptr, nullptr, 0x4, 1024), -EINVAL); // an unknown accept flag
    // This -EAGAIN is the family's own answer, so the call got past the flag check that stopped
    // the one before.
    KT_EXPECT_EQ(sock_accept4_file(f, 0x10000, nullptr, nullptr, 0, 1024), -EAGAIN);
    KT_EXPECT_EQ(kt_accept_flags, (int)(f->f_oflags | 0x10000));

    // A prepared kernel header goes out through the family; the file being
    // non-blocking makes it a don't-wait send.
    char out[24];
    memset(out, 0x5c, sizeof out);
    kvec v = {out, sizeof out};
    msg_header m{};
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, sizeof out);
    KT_EXPECT_EQ(msghdr_send_sock(a, &m, 0), (int)sizeof out);
    KT_EXPECT(m.msg_flags & MSG_DONTWAIT_FLAG);
    char in[32];
    msg_header r{};
    kvec w = {in, sizeof in};
    KT_EXPECT_EQ(kernel_recvmsg(b, &r, &w, 1, sizeof in, MSG_DONTWAIT_FLAG), (int)sizeof out);
    KT_EXPECT_EQ(memcmp(in, out, sizeof out), 0);

    KT_EXPECT_EQ(sock_shutdown_direct(a, 3), -EINVAL);
    KT_EXPECT_EQ(sock_shutdown_direct(a, 1), 0);
    // Still 2, from how 1 plus 1: the refused call with 3 left no bits behind.
    KT_EXPECT_EQ(a->sk->sk_shutdown, 2);
    a->ops = saved;
    fput(f);
    sock_release(b);
}

// Urgent data reaches the socket file's owner only: no file, or a file with
// no owner, sends nothing; an error report signals fasync listeners.
KTEST(sockfam, urgent_data_signals_the_file_owner)
{
    socket *a = nullptr;
    KT_EXPECT_EQ(__sock_create(&init_net, KT_FAMILY, SOCK_DGRAM, 0, &a, 0), 0);
    if (!a)
        return;
    task_struct *me = get_current();
    const sigset64 saved = me->blocked;
    // Blocked, the signal queues even though its default is to ignore it.
    me->blocked |= sigmask64(SIGURG) | sigmask64(SIGIO);
    // Reports whether the signal was pending and consumes it, so each check starts clean. The
    // task's signal flag is cleared only when no other signal is left pending.
    auto take = [me](int sig = SIGURG) {
        const bool had = me->pending.signal & sigmask64(sig);
        me->pending.signal &= ~sigmask64(sig);
        if (!me->pending.signal)
            task_flag_clear(me, TIF_SIGPENDING_MASK);
        return had;
    };
    take();
    sk_send_sigurg(a->sk);
    KT_EXPECT(!take());
    file *f = sock_alloc_file(a, 0, nullptr);
    KT_EXPECT(!IS_ERR(f));
    if (!IS_ERR(f)) {
        sk_send_sigurg(a->sk);
        KT_EXPECT(!take());
        KT_EXPECT_EQ(f_setown(f, task_tgid_vnr(me), true), 0);
        sk_send_sigurg(a->sk);
        KT_EXPECT(take());
        // With asynchronous notification an error report signals I/O.
        sock_default_error_report(a->sk);
        KT_EXPECT(!take(SIGIO));
        KT_EXPECT_EQ(f->f_ops->fasync(3, f, 1), 0);
        sock_default_error_report(a->sk);
        KT_EXPECT(take(SIGIO));
        // Takes the listener off again before the file goes.
        KT_EXPECT_EQ(f->f_ops->fasync(3, f, 0), 0);
        fput(f);
    }
    // Restored last: the signals were consumed by take(), so unblocking them delivers nothing from
    // this case.
    me->blocked = saved;
}

// The setters kernel callers use on an IPv4 socket, each leaving the
// socket unowned, and the network header size of IPv4, IPv6 and other
// kernel sockets.
KTEST(sockfam, kernel_setters_and_header_overhead_of_kernel_sockets)
{
    KT_EXPECT_EQ(kernel_sock_ip_overhead(nullptr), 0);
    socket *s4 = nullptr, *s6 = nullptr, *kt_s = nullptr;
    KT_EXPECT_EQ(sock_create_kern(&init_net, 2, SOCK_DGRAM, 17, &s4), 0);
    KT_EXPECT_EQ(sock_create_kern(&init_net, 10, SOCK_DGRAM, 17, &s6), 0);
    KT_EXPECT_EQ(__sock_create(&init_net, KT_FAMILY, SOCK_DGRAM, 0, &kt_s, 1), 0);
    if (!s4 || !s6 || !kt_s)
        return;
    sock *sk = s4->sk;
    inet_sock *inet = inet_sk(sk);
    ip_sock_set_freebind(sk);
    ip_sock_set_recverr(sk);
    ip_sock_set_pktinfo(sk);
    ip_sock_set_tos(sk, 0x28);
    KT_EXPECT_EQ(ip_sock_set_mtu_discover(sk, IP_PMTUDISC_PROBE), 0);
    KT_EXPECT_EQ(ip_sock_set_mtu_discover(sk, 6), -EINVAL);
    KT_EXPECT(inet->freebind && inet->recverr);
    KT_EXPECT((inet->cmsg_flags & IP_CMSG_PKTINFO) != 0);
    KT_EXPECT_EQ(inet->tos, 0x28);
    // For 0x28 the index is (0x28 >> 1) & 15 = 20 & 15 = 4: setting the type of service also sets
    // the priority.
    KT_EXPECT_EQ(sk->sk_priority, ip_tos2prio[(0x28 >> 1) & 15]);
    // The refused value 6 must leave the earlier setting in place.
    KT_EXPECT_EQ(inet->pmtudisc, IP_PMTUDISC_PROBE);
    KT_EXPECT(!sock_owned_by_user(sk));
    KT_EXPECT_EQ(kernel_sock_ip_overhead(sk), 20);
    KT_EXPECT_EQ(kernel_sock_ip_overhead(s6->sk), 40);
    KT_EXPECT_EQ(kernel_sock_ip_overhead(kt_s->sk), 0);
    sock_release(s4);
    sock_release(s6);
    sock_release(kt_s);
}
