// Messages through a socket's family: the header and vectors copied in,
// the control buffer on the stack or in option memory, the family's send
// or receive, and the results copied back. Process context.
#include <net/socket.h>
#include <net/sock.h>
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/uio.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/uaccess.h>

namespace {

constexpr unsigned int FAST_IOV = 8;
constexpr size_t SEND_CTL_STACK = 32;

// A socket made for use inside the kernel may have no file; it counts as blocking.
bool sock_nonblocking(const socket *sock) { return sock->file && (sock->file->f_oflags & open_nonblock); }

} // namespace

int msghdr_send_core(socket *sock, msg_header *m, unsigned int flags, unsigned int allowed)
{
    // The length is passed as an int to the socket memory calls below, so larger values must not
    // get further.
    if (m->msg_controllen > 0x7fffffffu)
        return -ENOBUFS;
    // Flags from the message header count only where allowed has the bit set. msghdr_send_sock
    // passes 0, so there the header's flags are ignored.
    flags |= m->msg_flags & allowed;
    alignas(8) u8 ctl[SEND_CTL_STACK];
    void *ctl_buf = nullptr;
    // Kept apart from the header because the free must name the same size as the allocation, even
    // if the family changes msg_controllen.
    const size_t ctl_len = m->msg_controllen;
    if (ctl_len) {
        // Up to 32 bytes fit on the stack: 24 bytes use ctl, while 40 are charged to the socket's
        // option memory. Every later exit compares ctl_buf with ctl to decide whether there is
        // something to free.
        if (ctl_len > sizeof ctl) {
            ctl_buf = sock_kmalloc(sock->sk, (int)ctl_len, GFP_KERNEL);
            if (!ctl_buf)
                return -ENOBUFS;
        } else {
            ctl_buf = ctl;
        }
        if (_copy_from_user(ctl_buf, m->msg_control_user, ctl_len)) {
            if (ctl_buf != ctl)
                sock_kfree_s(sock->sk, ctl_buf, (int)ctl_len);
            return -EFAULT;
        }
        m->msg_control = ctl_buf;
        m->msg_control_is_user = false;
    }
    m->msg_flags = flags;
    if (sock_nonblocking(sock))
        m->msg_flags |= MSG_DONTWAIT_FLAG;
    int err = sock->ops->sendmsg(sock, m, iov_iter_count(&m->msg_iter));
    if (ctl_buf && ctl_buf != ctl)
        sock_kfree_s(sock->sk, ctl_buf, (int)ctl_len);
    return err;
}

// *left: bytes the family did not take (a partial send).
int msghdr_send_user(socket *sock, const user_msghdr __user *umsg, unsigned int flags, unsigned int allowed,
                     size_t *left)
{
    // Every field is set by the header copy and the import but the
    // request pointer: no memset of the record.
    msg_header m;
    m.msg_iocb = nullptr;
    sockaddr_store storage;
    iovec fast[FAST_IOV];
    iovec *iov = fast;
    iovec __user *uiov;
    size_t nsegs;
    int err = msghdr_copy_from_user(&m, umsg, &storage, nullptr, &uiov, &nsegs);
    if (err)
        return err;
    ssize_t n = import_iovec(ITER_SOURCE, uiov, (unsigned int)nsegs, FAST_IOV, &iov, &m.msg_iter);
    if (n < 0)
        return (int)n;
    err = msghdr_send_core(sock, &m, flags, allowed);
    // Written whether the send worked or failed, but left untouched when the header copy or the
    // import fails earlier.
    if (left)
        *left = iov_iter_count(&m.msg_iter);
    // import_iovec sets iov to null when the stack array was enough and to its allocation
    // otherwise, so this is right in both cases.
    kfree(iov);
    return err;
}

int msghdr_recv_core(socket *sock, msg_header *m, user_msghdr __user *umsg, void __user *uaddr, unsigned int flags,
                     unsigned int *mflags)
{
    sockaddr_store storage;
    m->msg_name = &storage;
    // The family moves msg_control_user forward as it writes control messages. The start is saved
    // so that the difference gives the bytes written: from 0x1000 to 0x1018 reports a length of
    // 24.
    const unsigned long cmsg_at = reinterpret_cast<unsigned long>(m->msg_control_user);
    m->msg_flags = flags & MSG_CMSG_CLOEXEC_FLAG;
    // Starts at zero so that a family which supplies no address leaves a length of 0, not a stale
    // one.
    m->msg_namelen = 0;
    if (sock_nonblocking(sock))
        flags |= MSG_DONTWAIT_FLAG;
    int len = sock->ops->recvmsg(sock, m, iov_iter_count(&m->msg_iter), (int)flags);
    if (len < 0)
        return len;
    // The address is copied out after the receive, so a bad user pointer gives an error although
    // the message has already been taken from the queue.
    if (uaddr) {
        int err = sockaddr_copy_to_user(&storage, m->msg_namelen, uaddr, &umsg->msg_namelen);
        if (err)
            return err;
    }
    const u32 uflags = m->msg_flags;
    const u32 ctl = (u32)(reinterpret_cast<unsigned long>(m->msg_control_user) - cmsg_at);
    if (_copy_to_user(&umsg->msg_flags, &uflags, sizeof uflags) ||
        _copy_to_user(&umsg->msg_controllen, &ctl, sizeof ctl))
        return -EFAULT;
    if (mflags)
        *mflags = uflags;
    return len;
}

int msghdr_recv_user(socket *sock, user_msghdr __user *umsg, unsigned int flags, unsigned int *mflags)
{
    // As for a send; the receive names its own address buffer.
    msg_header m;
    m.msg_name = nullptr;
    m.msg_iocb = nullptr;
    iovec fast[FAST_IOV];
    iovec *iov = fast;
    iovec __user *uiov;
    size_t nsegs;
    void __user *uaddr;
    int err = msghdr_copy_from_user(&m, umsg, nullptr, &uaddr, &uiov, &nsegs);
    if (err)
        return err;
    ssize_t n = import_iovec(ITER_DEST, uiov, (unsigned int)nsegs, FAST_IOV, &iov, &m.msg_iter);
    if (n < 0)
        return (int)n;
    err = msghdr_recv_core(sock, &m, umsg, uaddr, flags, mflags);
    kfree(iov);
    return err;
}

// Entry points for the asynchronous I/O ring, on a socket it holds.
int msghdr_send_sock(socket *sock, msg_header *m, unsigned int flags) { return msghdr_send_core(sock, m, flags, 0); }

// The caller has already imported the header and vectors and frees them itself. The result flags
// go to umsg alone, as no mflags is passed.
int msghdr_recv_sock(socket *sock, msg_header *m, user_msghdr __user *umsg, void __user *uaddr, unsigned int flags)
{
    return msghdr_recv_core(sock, m, umsg, uaddr, flags, nullptr);
}

// Prepares a send that runs later. On entry *iov must point to an array of at least FAST_IOV
// entries; after success the caller frees *iov once the send is done. storage holds the address
// and must live as long as m.
int msghdr_import_for_send(const user_msghdr __user *umsg, msg_header *m, sockaddr_store *storage, iovec **iov)
{
    iovec __user *uiov;
    size_t nsegs;
    int err = msghdr_copy_from_user(m, umsg, storage, nullptr, &uiov, &nsegs);
    if (err) {
        *iov = nullptr;
        return err;
    }
    ssize_t n = import_iovec(ITER_SOURCE, uiov, (unsigned int)nsegs, FAST_IOV, iov, &m->msg_iter);
    return n < 0 ? (int)n : 0;
}

