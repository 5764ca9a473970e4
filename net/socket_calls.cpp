// The socket system calls: descriptors to sockets, user memory to kernel
// records under the fixed limits, the family's operation, and the results
// back. Nothing is kept between calls.
#include <net/socket.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/module.h>
#include <morvu/poll.h>
#include <morvu/ktime.h>
#include <morvu/timekeeping.h>
#include <morvu/sched.h>
#include <morvu/nsproxy.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/uaccess.h>

namespace {

// The bits a caller may add to a socket type or pass to accept4. Others are refused with -EINVAL
// before a descriptor is reserved or a socket made.
constexpr int SOCK_TYPE_FLAGS = SOCK_NONBLOCK_FLAG | SOCK_CLOEXEC_FLAG;

// The descriptor's socket; the file reference, if one was taken, is in the
// word the caller gives to fdput.
socket *sockfd_lookup_fast(int fd, int *err, unsigned long *word)
{
    unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    // On failure the reference is dropped here and *word stays unset, so a caller that gets null
    // must return without fdput. After success each caller owes one fdput, on its error paths too.
    socket *sock = sock_from_file(f, err);
    if (!sock) {
        fdput(w);
        return nullptr;
    }
    *word = w;
    return sock;
}

bool sock_nonblocking(const socket *sock) { return sock->file && (sock->file->f_oflags & open_nonblock); }

// One mmsg entry: a user header and the length the call fills in.
struct user_mmsghdr {
    // An element of the caller's array, so its size is the stride of that array: at 32 bytes,
    // entry 2 begins 64 bytes in.
    user_msghdr msg_hdr;
    u32 msg_len;
};
#ifndef MORVU_HOST
static_assert(sizeof(user_mmsghdr) == 32);
#endif

} // namespace

// Accepts one connection from the listening file f and hands back an open file that has no
// descriptor yet. *out is written on success alone; the caller then owns that reference and must
// install or drop it.
long sock_accept_file(file *f, u32 file_flags, void __user *uaddr, int __user *ulen, int flags, file **out)
{
    int err = 0;
    socket *sock = sock_from_file(f, &err);
    if (!sock)
        return err;
    socket *newsock = sock_alloc();
    if (!newsock)
        return -ENFILE;
    newsock->type = sock->type;
    newsock->ops = sock->ops;
    // The new socket uses the same operations as the listener, so it takes its own reference on
    // the module that holds them.
    __module_get(newsock->ops->owner);
    const char *name = sock->sk && sock->sk->sk_prot_creator ? sock->sk->sk_prot_creator->name : "";
    // From here the file owns newsock. The failure path therefore drops the file alone, and the
    // socket goes with it.
    file *newfile = sock_alloc_file(newsock, flags, name);
    if (IS_ERR(newfile))
        return PTR_ERR(newfile);
    // The listener's open flags, together with file_flags, say how this accept behaves; the flags
    // argument went to the new file instead.
    err = sock->ops->accept(sock, newsock, (int)(f->f_oflags | file_flags), false);
    if (err < 0)
        goto fail;
    if (uaddr) {
        sockaddr_store storage;
        // The peer's address is fetched after the connection was accepted, so a failure here or in
        // the copy to the user closes that connection.
        int len = newsock->ops->getname(newsock, &storage, 2);
        if (len < 0) {
            err = -ECONNABORTED;
            goto fail;
        }
        err = sockaddr_copy_to_user(&storage, len, uaddr, ulen);
        if (err < 0)
            goto fail;
    }
    *out = newfile;
    return 0;
fail:
    fput(newfile);
    return err;
}

long sock_accept4_file(file *f, u32 file_flags, void __user *uaddr, int __user *ulen, int flags,
                       unsigned long limit)
{
    if (flags & ~SOCK_TYPE_FLAGS)
        return -EINVAL;
    // The descriptor is reserved before the accept: at the descriptor limit the call fails while
    // the connection is still waiting, rather than after taking it.
    int fd = fd_alloc_below_limit((unsigned)flags & open_cloexec, (unsigned)limit);
    if (fd < 0)
        return fd;
    file *newfile = nullptr;
    long err = sock_accept_file(f, file_flags, uaddr, ulen, flags, &newfile);
    if (err < 0) {
        put_unused_fd((unsigned)fd);
        return err;
    }
    // Installing makes the file visible to other threads of the process, so it comes last, when
    // nothing can fail any more.
    fd_install((unsigned)fd, newfile);
    return fd;
}

// Entry points for the asynchronous I/O ring, on a file or socket it holds.
int sock_connect_file(file *f, sockaddr_store *addr, int len, u32 file_flags)
{
    int err = 0;
    socket *sock = sock_from_file(f, &err);
    if (!sock)
        return err;
    return sock->ops->connect(sock, addr, len, (int)(f->f_oflags | file_flags));
}

int sock_shutdown_direct(socket *sock, int how) { return sock->ops->shutdown(sock, how); }

namespace {

// Sends up to vlen messages and returns how many went out. An error is returned when the first
// entry fails; after that the count wins and the error is dropped.
long sendmmsg_batch(int fd, void __user *vec, unsigned int vlen, unsigned int flags)
{
    if (vlen > MSG_MAXIOV)
        vlen = MSG_MAXIOV;
    int err = 0;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    auto *entry = static_cast<user_mmsghdr __user *>(vec);
    unsigned int sent = 0;
    for (unsigned int i = 0; i < vlen; i++) {
        // Each entry but the last carries the batch flag, which says more will follow. With vlen
        // 3, entries 0 and 1 have it and entry 2 does not.
        const unsigned int f = i == vlen - 1 ? flags : flags | MSG_BATCH_FLAG;
        size_t left = 0;
        err = msghdr_send_user(sock, &entry[i].msg_hdr, f, MSG_EOR_FLAG, &left);
        if (err < 0)
            break;
        const u32 len = (u32)err;
        if (_copy_to_user(&entry[i].msg_len, &len, sizeof len)) {
            err = -EFAULT;
            break;
        }
        sent++;
        // Some bytes of this message were not taken. The entry still counts, with its shorter
        // length reported, but sending the next one would leave a gap in the data.
        if (left)
            break;
        _cond_resched();
    }
    fdput(w);
    return sent ? (long)sent : err;
}

// Receives until vlen messages are in, the time is up, an urgent message arrives or an entry
// fails. *timeout is updated as it goes, and recvmmsg_timed copies the rest back to the user.
long recvmmsg_batch(int fd, void __user *vec, unsigned int vlen, unsigned int flags, timespec64 *timeout)
{
    timespec64 end_time;
    // The relative timeout becomes a fixed deadline once, before the loop, so the time spent on
    // each message is charged against the whole batch.
    if (timeout && poll_timeout_to_deadline(&end_time, timeout->tv_sec, timeout->tv_nsec))
        return -EINVAL;
    int err = 0;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    long ret = 0;
    unsigned int got = 0;
    auto *entry = static_cast<user_mmsghdr __user *>(vec);
    if (!(flags & MSG_ERRQUEUE_FLAG) && sock->sk) {
        // Exchanging with 0 takes the pending error and clears it in one step, so it is reported
        // once. This is also where an error kept by an earlier partial batch comes out.
        const int pending = __atomic_exchange_n(&sock->sk->sk_err, 0, __ATOMIC_RELAXED);
        if (pending) {
            ret = -pending;
            goto out;
        }
    }
    if (!vlen)
        goto out;
    while (got < vlen) {
        unsigned int mflags = 0;
        // MSG_WAITFORONE_FLAG steers this loop, so it is taken out of the flags for the single
        // receive.
        err = msghdr_recv_user(sock, &entry[got].msg_hdr, flags & ~MSG_WAITFORONE_FLAG, &mflags);
        if (err < 0)
            break;
        const u32 len = (u32)err;
        if (_copy_to_user(&entry[got].msg_len, &len, sizeof len)) {
            err = -EFAULT;
            break;
        }
        got++;
        // The first message may be waited for; from the second on, the loop takes just what is
        // already queued.
        if (flags & MSG_WAITFORONE_FLAG)
            flags |= MSG_DONTWAIT_FLAG;
        if (timeout) {
            timespec64 now;
            ktime_get_ts64(&now);
            *timeout = timespec64_sub(end_time, now);
            // The difference has a non-negative nanosecond part, so the sign of tv_sec shows a
            // missed deadline: 10.2 s less 10.5 s is {-1, 700000000}. The user is then given zero,
            // not a negative time.
            if (timeout->tv_sec < 0) {
                *timeout = {0, 0};
                break;
            }
            if (!timeout->tv_sec && !timeout->tv_nsec)
                break;
        }
        if (mflags & MSG_OOB_FLAG)
            break;
        _cond_resched();
    }
    // No error returns the count, and an error before any message is returned as it is. What falls
    // through is a batch that failed part way: with two received and the third failing, the call
    // returns 2.
    if (err >= 0 || !got) {
        ret = err < 0 ? err : (long)got;
        goto out;
    }
    // The failing entry's error is the next call's.
    if (err != -EAGAIN && sock->sk)
        sock->sk->sk_err = -err;
    ret = got;
out:
    fdput(w);
    return ret;
}

// Reads the timeout in the caller's layout, two 64-bit or two 32-bit words, and writes what is
// left in the same layout. The batch itself works on timespec64 alone.
long recvmmsg_timed(int fd, void __user *vec, unsigned int vlen, unsigned int flags, void __user *utimeout,
                    bool time64)
{
    if (!utimeout)
        return recvmmsg_batch(fd, vec, vlen, flags, nullptr);
    timespec64 ts;
    if (time64) {
        s64 t[2];
        if (_copy_from_user(t, utimeout, sizeof t))
            return -EFAULT;
        ts = {t[0], (long)t[1]};
    } else {
        s32 t[2];
        if (_copy_from_user(t, utimeout, sizeof t))
            return -EFAULT;
        ts = {t[0], t[1]};
    }
    long got = recvmmsg_batch(fd, vec, vlen, flags, &ts);
    // With no message received the user's timeout is left as it was. If the write back fails,
    // -EFAULT replaces the count although the messages were delivered.
    if (got <= 0)
        return got;
    bool fault;
    if (time64) {
        s64 t[2] = {ts.tv_sec, ts.tv_nsec};
        fault = _copy_to_user(utimeout, t, sizeof t);
    } else {
        s32 t[2] = {(s32)ts.tv_sec, (s32)ts.tv_nsec};
        fault = _copy_to_user(utimeout, t, sizeof t);
    }
    return fault ? -EFAULT : got;
}

} // namespace

// The type word carries both the socket type and the creation flags, so it is split before
// sock_create sees it.
long socket_syscall(int family, int type, int protocol)
{
    const int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~SOCK_TYPE_FLAGS)
        return -EINVAL;
    type &= SOCK_TYPE_MASK;
    socket *sock;
    int err = sock_create(family, type, protocol, &sock);
    if (err < 0)
        return err;
    int fd = get_unused_fd_flags((unsigned)flags & open_cloexec);
    if (fd < 0) {
        // No file owns the socket yet, so it must be released by hand. Once sock_alloc_file has
        // been called, the failure path gives back just the descriptor.
        sock_release(sock);
        return fd;
    }
    file *f = sock_alloc_file(sock, flags, nullptr);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return PTR_ERR(f);
    }
    fd_install((unsigned)fd, f);
    return fd;
}

// Both descriptors are reserved first and installed last, so no failure in between leaves the
// process with half a pair. The exit at out gives back the two numbers; each branch that jumps
// there first disposes of the sockets or files made so far.
long socketpair_syscall(int family, int type, int protocol, int __user *usv)
{
    const int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~SOCK_TYPE_FLAGS)
        return -EINVAL;
    type &= SOCK_TYPE_MASK;
    int fd1 = get_unused_fd_flags((unsigned)flags & open_cloexec);
    if (fd1 < 0)
        return fd1;
    int fd2 = get_unused_fd_flags((unsigned)flags & open_cloexec);
    if (fd2 < 0) {
        put_unused_fd((unsigned)fd1);
        return fd2;
    }
    net_namespace *net = get_current()->ns_proxy->net_ns;
    socket *sock1, *sock2;
    file *f1, *f2;
    int err;
    // The numbers are written out before any socket exists, so a bad pointer costs only the two
    // reservations. If a later step fails, the user's array still holds them, but they name no
    // open file.
    if (_copy_to_user(&usv[0], &fd1, sizeof fd1) || _copy_to_user(&usv[1], &fd2, sizeof fd2)) {
        err = -EFAULT;
        goto out;
    }
    err = __sock_create(net, family, type, protocol, &sock1, 0);
    if (err < 0)
        goto out;
    err = __sock_create(net, family, type, protocol, &sock2, 0);
    if (err < 0) {
        sock_release(sock1);
        goto out;
    }
    err = sock1->ops->socketpair(sock1, sock2);
    if (err < 0) {
        sock_release(sock2);
        sock_release(sock1);
        goto out;
    }
    // sock_alloc_file takes charge of the socket it is given, even when it fails. So a failure
    // here releases sock2 alone, and a failure for f2 drops f1, which takes sock1 with it.
    f1 = sock_alloc_file(sock1, flags, nullptr);
    if (IS_ERR(f1)) {
        err = (int)PTR_ERR(f1);
        sock_release(sock2);
        goto out;
    }
    f2 = sock_alloc_file(sock2, flags, nullptr);
    if (IS_ERR(f2)) {
        err = (int)PTR_ERR(f2);
        fput(f1);
        goto out;
    }
    fd_install((unsigned)fd1, f1);
    fd_install((unsigned)fd2, f2);
    return 0;
out:
    put_unused_fd((unsigned)fd2);
    put_unused_fd((unsigned)fd1);
    return err;
}

long bind_syscall(int fd, void __user *uaddr, int addrlen)
{
    int err = 0;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    sockaddr_store storage;
    err = sockaddr_copy_from_user(uaddr, addrlen, &storage);
    if (!err)
        err = sock->ops->bind(sock, &storage, addrlen);
    fdput(w);
    return err;
}

long listen_syscall(int fd, int backlog)
{
    int err = 0;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    const net_namespace *net = sock->sk ? sock_net(sock->sk) : &init_net;
    const unsigned int max = (unsigned int)READ_ONCE(net->somaxconn);
    // The unsigned compare also catches negative values: -1 becomes 4294967295, is above the limit
    // and is cut to somaxconn.
    if ((unsigned int)backlog > max)
        backlog = (int)max;
    err = sock->ops->listen(sock, backlog);
    fdput(w);
    return err;
}

long accept4_syscall(int fd, void __user *uaddr, int __user *ulen, int flags)
{
    // The file is looked up without asking whether it is a socket; sock_accept_file finds that out
    // after the flags were checked and a descriptor reserved.
    unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    long ret = sock_accept4_file(f, 0, uaddr, ulen, flags, task_rlimit(get_current(), RLIMIT_NOFILE));
    fdput(w);
    return ret;
}

long accept_syscall(int fd, void __user *uaddr, int __user *ulen) { return accept4_syscall(fd, uaddr, ulen, 0); }

long connect_syscall(int fd, void __user *uaddr, int addrlen)
{
    unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    sockaddr_store storage;
    // The address is copied before the socket test, so on a file that is no socket a bad address
    // is the error reported.
    int err = sockaddr_copy_from_user(uaddr, addrlen, &storage);
    if (!err) {
        socket *sock = sock_from_file(f, &err);
        if (sock)
            err = sock->ops->connect(sock, &storage, addrlen, (int)f->f_oflags);
    }
    fdput(w);
    return err;
}

// peer goes straight to the family's getname: 0 asks for the socket's own address, 1 for the other
// end's. A negative length is the family's error and becomes the result.
static long getname_common(int fd, void __user *uaddr, int __user *ulen, int peer)
{
    int err = 0;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    sockaddr_store storage;
    int len = sock->ops->getname(sock, &storage, peer);
    err = len < 0 ? len : sockaddr_copy_to_user(&storage, len, uaddr, ulen);
    fdput(w);
    return err;
}

long getsockname_syscall(int fd, void __user *uaddr, int __user *ulen) { return getname_common(fd, uaddr, ulen, 0); }

long getpeername_syscall(int fd, void __user *uaddr, int __user *ulen) { return getname_common(fd, uaddr, ulen, 1); }

// A header for one user buffer: every field but the iterator, which the
// import fills whole (zeroing the record is a memset call).
static inline void msg_header_for_range(msg_header *m)
{
    m->msg_name = nullptr;
    m->msg_namelen = 0;
    m->msg_control = nullptr;
    m->msg_control_is_user = false;
    m->msg_controllen = 0;
    m->msg_flags = 0;
    m->msg_iocb = nullptr;
}

long sendto_syscall(int fd, void __user *buf, size_t len, unsigned int flags, void __user *addr, int addrlen)
{
    msg_header m;
    msg_header_for_range(&m);
    iovec iov;
    // The buffer is checked before the descriptor is looked up, so this early return has no
    // reference to give back.
    int err = import_single_range(ITER_SOURCE, buf, len, &iov, &m.msg_iter);
    if (err)
        return err;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    sockaddr_store storage;
    if (addr) {
        err = sockaddr_copy_from_user(addr, addrlen, &storage);
        if (err) {
            fdput(w);
            return err;
        }
        m.msg_name = &storage;
        m.msg_namelen = addrlen;
    }
    // The send sees a non-blocking file as a message flag, so the mode set on the descriptor is
    // turned into one for this call.
    if (sock_nonblocking(sock))
        flags |= MSG_DONTWAIT_FLAG;
    m.msg_flags = flags;
    // The length comes from the iterator, not from len, so it matches what the import accepted.
    err = sock->ops->sendmsg(sock, &m, iov_iter_count(&m.msg_iter));
    fdput(w);
    return err;
}

long send_syscall(int fd, void __user *buf, size_t len, unsigned int flags)
{
    return sendto_syscall(fd, buf, len, flags, nullptr, 0);
}

long recvfrom_syscall(int fd, void __user *buf, size_t len, unsigned int flags, void __user *addr,
                      int __user *addrlen)
{
    msg_header m;
    msg_header_for_range(&m);
    iovec iov;
    int err = import_single_range(ITER_DEST, buf, len, &iov, &m.msg_iter);
    if (err)
        return err;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    sockaddr_store storage;
    m.msg_name = addr ? &storage : nullptr;
    // Starts at 0 so that a protocol that reports no sender gives an empty address: the copy below
    // then moves no address bytes and stores length 0.
    m.msg_namelen = 0;
    if (sock_nonblocking(sock))
        flags |= MSG_DONTWAIT_FLAG;
    err = sock_recvmsg(sock, &m, (int)flags);
    // The data has been received by now, yet a failed address copy still replaces the byte count
    // with its error.
    if (err >= 0 && addr) {
        int err2 = sockaddr_copy_to_user(&storage, m.msg_namelen, addr, addrlen);
        if (err2 < 0)
            err = err2;
    }
    fdput(w);
    return err;
}

long recv_syscall(int fd, void __user *buf, size_t len, unsigned int flags)
{
    return recvfrom_syscall(fd, buf, len, flags, nullptr, nullptr);
}

long shutdown_syscall(int fd, int how)
{
    int err = 0;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    err = sock->ops->shutdown(sock, how);
    fdput(w);
    return err;
}

// The cgroup's socket-option programs see the option first: they may
// change it, answer it themselves, or refuse it.
long setsockopt_syscall(int fd, int level, int name, char __user *val, int len)
{
    if (len < 0)
        return -EINVAL;
    int err = 0;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    char *kval = nullptr;
    if (cgroup_bpf_enabled()) {
        // level, name and len go in by address, so the code below must use the values as they
        // stand after this call. kval is set when the value was replaced too.
        err = cgroup_bpf_run_setsockopt_filter(sock->sk, &level, &name, val, &len, &kval);
        if (err) {
            // 1: a program answered the option itself.
            fdput(w);
            return err == 1 ? 0 : err;
        }
    }
    const sock_option_pointer opt = kval ? sockopt_kernel(kval) : sockopt_user(val);
    if (level == SOL_SOCKET_LEVEL)
        err = sock_setsockopt(sock, level, name, opt, (unsigned int)len);
    else if (sock->ops->setsockopt)
        err = sock->ops->setsockopt(sock, level, name, opt, (unsigned int)len);
    else
        err = -EOPNOTSUPP;
    // kval is still null when no program replaced the value, and kfree accepts null.
    kfree(kval);
    fdput(w);
    return err;
}

long getsockopt_syscall(int fd, int level, int name, char __user *val, int __user *len)
{
    int err = 0;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    int max_len = 0;
    // The user's buffer size must be read now, because the option call may overwrite *len with the
    // size of its answer. The filter below gets both the original size and the result, and its
    // return value becomes the call's.
    if (cgroup_bpf_enabled() && _copy_from_user(&max_len, len, sizeof(max_len))) {
        fdput(w);
        return -EFAULT;
    }
    if (level == SOL_SOCKET_LEVEL)
        err = sock_level_getopt_user(sock, level, name, val, len);
    else if (sock->ops->getsockopt)
        err = sock->ops->getsockopt(sock, level, name, val, len);
    else
        err = -EOPNOTSUPP;
    if (cgroup_bpf_enabled())
        err = cgroup_bpf_run_getsockopt_filter(sock->sk, level, name, val, len, max_len, err);
    fdput(w);
    return err;
}

long sendmsg_syscall(int fd, user_msghdr __user *msg, unsigned int flags)
{
    int err = 0;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    // The null pointer means a count of unsent bytes is not wanted; sendmmsg_batch passes one to
    // know when to stop.
    err = msghdr_send_user(sock, msg, flags, MSG_EOR_FLAG, nullptr);
    fdput(w);
    return err;
}

long recvmsg_syscall(int fd, user_msghdr __user *msg, unsigned int flags)
{
    int err = 0;
    unsigned long w;
    socket *sock = sockfd_lookup_fast(fd, &err, &w);
    if (!sock)
        return err;
    err = msghdr_recv_user(sock, msg, flags, nullptr);
    fdput(w);
    return err;
}

long sendmmsg_syscall(int fd, void __user *vec, unsigned int vlen, unsigned int flags)
{
    return sendmmsg_batch(fd, vec, vlen, flags);
}

long recvmmsg_time32_syscall(int fd, void __user *vec, unsigned int vlen, unsigned int flags, void __user *timeout)
{
    return recvmmsg_timed(fd, vec, vlen, flags, timeout, false);
}

long recvmmsg_syscall(int fd, void __user *vec, unsigned int vlen, unsigned int flags, void __user *timeout)
{
    return recvmmsg_timed(fd, vec, vlen, flags, timeout, true);
}

// One entry for the socket calls: a call number and a block of 32-bit argument words, fetched to
// the length that number needs and then passed to the ordinary functions.
long socketcall_syscall(int call, u32 __user *args)
{
    // Zeroed because the copy may fill less than the array: call 4 fetches 8 bytes, which sets
    // a[0] and a[1] and leaves the other four words 0.
    u32 a[6] = {};
    int n = socketcall_args_copy(call, args, a);
    if (n < 0)
        return n;
    // Pointers arrive as 32-bit words. Going through unsigned long widens them without sign, so an
    // address with the top bit set keeps its value.
    auto p = [&](int i) { return reinterpret_cast<void __user *>((unsigned long)a[i]); };
    auto ip = [&](int i) { return reinterpret_cast<int __user *>((unsigned long)a[i]); };
    switch (call) {
    case 1:
        return socket_syscall((int)a[0], (int)a[1], (int)a[2]);
    case 2:
        return bind_syscall((int)a[0], p(1), (int)a[2]);
    case 3:
        return connect_syscall((int)a[0], p(1), (int)a[2]);
    case 4:
        return listen_syscall((int)a[0], (int)a[1]);
    case 5:
        return accept4_syscall((int)a[0], p(1), ip(2), 0);
    case 6:
        return getsockname_syscall((int)a[0], p(1), ip(2));
    case 7:
        return getpeername_syscall((int)a[0], p(1), ip(2));
    case 8:
        return socketpair_syscall((int)a[0], (int)a[1], (int)a[2], ip(3));
    case 9:
        // Calls 9 and 10 fetch 16 bytes, four words, so the address arguments are given as null
        // here instead of being read from a[4] and a[5].
        return sendto_syscall((int)a[0], p(1), a[2], a[3], nullptr, 0);
    case 10:
        return recvfrom_syscall((int)a[0], p(1), a[2], a[3], nullptr, nullptr);
    case 11:
        return sendto_syscall((int)a[0], p(1), a[2], a[3], p(4), (int)a[5]);
    case 12:
        return recvfrom_syscall((int)a[0], p(1), a[2], a[3], p(4), ip(5));
    case 13:
        return shutdown_syscall((int)a[0], (int)a[1]);
    case 14:
        return setsockopt_syscall((int)a[0], (int)a[1], (int)a[2], static_cast<char __user *>(p(3)), (int)a[4]);
    case 15:
        return getsockopt_syscall((int)a[0], (int)a[1], (int)a[2], static_cast<char __user *>(p(3)), ip(4));
    case 16:
        return sendmsg_syscall((int)a[0], static_cast<user_msghdr __user *>(p(1)), a[2]);
    case 17:
        return recvmsg_syscall((int)a[0], static_cast<user_msghdr __user *>(p(1)), a[2]);
    case 18:
        return accept4_syscall((int)a[0], p(1), ip(2), (int)a[3]);
    case 19:
        // The timeout of call 19 is in the layout of two 32-bit words, hence false;
        // recvmmsg_syscall is the way in for the 64-bit one.
        return recvmmsg_timed((int)a[0], p(1), a[2], a[3], p(4), false);
    case 20:
        return sendmmsg_batch((int)a[0], p(1), a[2], a[3]);
    default:
        return -EINVAL;
    }
}
