// The socket system calls' copy rules: addresses, message headers and the
// socketcall argument block, under the fixed limits of the user interface.
#include <net/socket.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/fcntl.h>
#include <morvu/signal.h>
#include <net/sock.h>

int sockaddr_copy_from_user(const void __user *uaddr, int ulen, sockaddr_store *kaddr)
{
    if (ulen < 0 || ulen > SOCKADDR_STORAGE_LEN)
        return -EINVAL;
    if (ulen == 0)
        return 0;
    if (_copy_from_user(kaddr, uaddr, (unsigned long)ulen))
        return -EFAULT;
    return 0;
}

int sockaddr_copy_to_user(const void *kaddr, int klen, void __user *uaddr, int __user *ulen)
{
    // No family may make the copy read past the storage.
    if (WARN_ONCE(klen > SOCKADDR_STORAGE_LEN, "socket address of %d bytes\n", klen))
        klen = SOCKADDR_STORAGE_LEN;
    int len;
    if (_copy_from_user(&len, ulen, sizeof len))
        return -EFAULT;
    if (len > klen)
        len = klen;
    if (len < 0)
        return -EINVAL;
    if (len && _copy_to_user(uaddr, kaddr, (unsigned long)len))
        return -EFAULT;
    if (_copy_to_user(ulen, &klen, sizeof klen))
        return -EFAULT;
    return 0;
}

int msghdr_copy_from_user(msg_header *kmsg, const user_msghdr __user *umsg, sockaddr_store *storage,
                          void __user **save_addr, iovec __user **uiov, size_t *nsegs)
{
    user_msghdr m;
    if (_copy_from_user(&m, umsg, sizeof m))
        return -EFAULT;
    kmsg->msg_control_is_user = true;
    kmsg->msg_control_user = m.msg_control;
    kmsg->msg_controllen = m.msg_controllen;
    kmsg->msg_flags = m.msg_flags;

    int namelen = m.msg_name ? m.msg_namelen : 0;
    if (namelen < 0)
        return -EINVAL;
    if (namelen > SOCKADDR_STORAGE_LEN)
        namelen = SOCKADDR_STORAGE_LEN;
    kmsg->msg_namelen = namelen;
    if (save_addr) {
        *save_addr = m.msg_name;
    } else if (m.msg_name && namelen) {
        int err = sockaddr_copy_from_user(m.msg_name, namelen, storage);
        if (err)
            return err;
        kmsg->msg_name = storage;
    } else {
        kmsg->msg_name = nullptr;
        kmsg->msg_namelen = 0;
    }
    if (m.msg_iovlen > MSG_MAXIOV)
        return -EMSGSIZE;
    *uiov = m.msg_iov;
    *nsegs = m.msg_iovlen;
    return 0;
}

constinit const u8 socketcall_arg_bytes[SOCKETCALL_MAX + 1] = {
    0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12, 16, 20, 16,
};

int socketcall_args_copy(int call, const u32 __user *uargs, u32 words[6])
{
    if (call < 1 || call > SOCKETCALL_MAX)
        return -EINVAL;
    unsigned int len = socketcall_arg_bytes[call];
    if (len > 6 * sizeof(u32))
        return -EINVAL;
    if (_copy_from_user(words, uargs, len))
        return -EFAULT;
    return (int)len;
}

// ---------------------------------------------------------------------------
// Asynchronous notification of the files registered on a socket

int sock_wake_async(socket_wq *wq, int how, int band)
{
    if (!wq || !wq->fasync_list)
        return -1;
    switch (how) {
    case 1:
        if (wq->flags & (1ul << SOCKWQ_ASYNC_WAITDATA))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case 2:
        if (!(__atomic_fetch_and(&wq->flags, ~(1ul << SOCKWQ_ASYNC_NOSPACE), __ATOMIC_RELAXED) &
              (1ul << SOCKWQ_ASYNC_NOSPACE)))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case 0:
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case 3:
        kill_fasync(&wq->fasync_list, SIGURG, band);
        break;
    default:
        break;
    }
    return 0;
}
