// The socket system calls' copy rules: addresses, message headers and the
// socketcall argument block, under the fixed limits of the user interface.
#include <net/socket.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/uio.h>
#include <morvu/fcntl.h>
#include <morvu/signal.h>
#include <net/sock.h>
#include <net/scm.h>
#include <morvu/skbuff.h>
#include <morvu/ktime.h>
#include <morvu/timekeeping.h>
#include <net/inet_sock.h>
#include <net/ip_options.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_opt.h>
#include <net/tcp_core.h>
#include <uapi/in.h>
#include <uapi/in6.h>

// Applies the fixed limits to what passes between user memory and the socket code, and builds the
// control messages that go with received packets. SOCKADDR_STORAGE_LEN bounds an address in both
// directions; msghdr_copy_from_user cuts the length to it before it calls the address copy. On
// receive, __sock_recv_ts_and_drops first runs sock_recv_timestamp, which sends the requested
// stamps or else stores the packet's time in the sock, then adds the wifi status; the drop count
// comes last. What is sent depends on flags held in the sock and the packet.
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

// The length at ulen works both ways: on entry it limits the bytes copied, on return it holds the
// address's full length, so the caller can see a cut. With klen 16 and a buffer of 8, 8 bytes are
// copied and 16 is stored. A negative buffer size gives -EINVAL before any address byte is
// written.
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

// The iovec array is not read here: its address and count go back through uiov and nsegs.
// save_addr decides what happens to the name: without it the address is copied into storage at
// once; with it the user's pointer is handed back and kmsg->msg_name is not written.
int msghdr_copy_from_user(msg_header *kmsg, const user_msghdr __user *umsg, sockaddr_store *storage,
                          void __user **save_addr, iovec __user **uiov, size_t *nsegs)
{
    // A failed copy answers -EFAULT and leaves m unread: no zeroed tail.
    user_msghdr m;
    if (!small_record_from_user(&m, umsg))
        return -EFAULT;
    kmsg->msg_control_is_user = true;
    kmsg->msg_control_user = m.msg_control;
    kmsg->msg_controllen = m.msg_controllen;
    kmsg->msg_flags = m.msg_flags;

    // A length without a name counts as 0, so a stale msg_namelen cannot fail the call. One that
    // is too long is cut rather than refused, and the address copy below then stays in its
    // accepted range.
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

// Argument bytes by call number, four for each 32-bit word: call 4 has 8, two words, and call 11
// has 24, six. Entry 0 belongs to a number the range check refuses.
constinit const u8 socketcall_arg_bytes[SOCKETCALL_MAX + 1] = {
    0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12, 16, 20, 16,
};

int socketcall_args_copy(int call, const u32 __user *uargs, u32 words[6])
{
    if (call < 1 || call > SOCKETCALL_MAX)
        return -EINVAL;
    unsigned int len = socketcall_arg_bytes[call];
    // Keeps the copy inside words[6] whatever the table says. Words beyond the returned byte count
    // keep the caller's values.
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
    // -1 means no file is registered for notification; the paths below return 0 even when they
    // send no signal.
    if (!wq || !wq->fasync_list)
        return -1;
    switch (how) {
    case 1:
        if (wq->flags & (1ul << SOCKWQ_ASYNC_WAITDATA))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case 2:
        // Test and clear are one atomic step, so of two wakers that find the bit set, one sends
        // the signal.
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

// ---------------------------------------------------------------------------
// Timestamps

void __sock_tx_timestamp(u16 tsflags, u8 *tx_flags)
{
    u8 flags = *tx_flags;
    if (tsflags & 0x1)
        flags |= SKBTX_HW_TSTAMP;
    if (tsflags & 0x2)
        flags |= SKBTX_SW_TSTAMP;
    if (tsflags & 0x100)
        flags |= SKBTX_SCHED_TSTAMP;
    *tx_flags = flags;
}

namespace {

constexpr u16 TS_RX_SOFTWARE = 0x8, TS_SOFTWARE = 0x10, TS_RAW_HARDWARE = 0x40, TS_OPT_PKTINFO = 0x2000;

bool skb_from_err_queue(const skbuff *skb) { return skb->pkttype == PACKET_OUTGOING; }

// 1500000000 becomes {1, 500000000} with ns set and {1, 500000} without. The record is 16 bytes
// when wide and 8 otherwise, so the type passed in must match the width.
void put_time_cmsg(msg_header *msg, int type, ktime_t t, bool wide, bool ns)
{
    const timespec64 ts = ns_to_timespec64(t);
    const long frac = ns ? ts.tv_nsec : ts.tv_nsec / 1000;
    if (wide) {
        s64 v[2] = {ts.tv_sec, frac};
        (void)put_cmsg(msg, SOL_SOCKET_LEVEL, type, sizeof v, v);
    } else {
        s32 v[2] = {(s32)ts.tv_sec, (s32)frac};
        (void)put_cmsg(msg, SOL_SOCKET_LEVEL, type, sizeof v, v);
    }
}

} // namespace

void __sock_recv_timestamp(msg_header *msg, sock *sk, skbuff *skb)
{
    const bool want = sock_flag(sk, SOCK_RCVTSTAMP);
    const bool wide = sock_flag(sk, SOCK_TSTAMP_NEW);
    // A stamp taken here, at receive time, is not the packet's own.
    bool false_tstamp = false;
    // The stamp is stored in the packet itself, so the software slot below reports the same time
    // as the message sent here.
    if (want && !skb->tstamp) {
        skb->tstamp = ktime_get_real();
        false_tstamp = true;
    }
    if (want) {
        if (!sock_flag(sk, SOCK_RCVTSTAMPNS))
            put_time_cmsg(msg, wide ? 63 : 29, skb->tstamp, wide, false);
        else
            put_time_cmsg(msg, wide ? 64 : 35, skb->tstamp, wide, true);
    }
    scm_timestamping_internal tss = {};
    bool any = false;
    const u16 tsflags = sk->sk_tsflags;
    if ((tsflags & TS_SOFTWARE) && skb->tstamp) {
        const timespec64 ts = ns_to_timespec64(skb->tstamp);
        tss.ts[0] = {ts.tv_sec, ts.tv_nsec};
        any = true;
    }
    const u64 hw = skb_sinfo(skb)->hwtstamp;
    // An error-queue packet that brought its own software stamp does not report a hardware one as
    // well. A stamp made up above must not count, or it would hide the hardware stamp.
    const bool looped_sw_stamp = skb_from_err_queue(skb) && skb->tstamp && !false_tstamp;
    if ((tsflags & TS_RAW_HARDWARE) && hw && !looped_sw_stamp) {
        const timespec64 ts = ns_to_timespec64((s64)hw);
        tss.ts[2] = {ts.tv_sec, ts.tv_nsec};
        any = true;
        // skb_mac_offset is negative once the link header has been pulled, so the subtraction adds
        // that header back: length 1000 and offset -14 give 1014.
        if ((tsflags & TS_OPT_PKTINFO) && !skb_from_err_queue(skb) && skb_mac_header_was_set(skb)) {
            // No device can be found by its queue id yet: index 0.
            u32 info[4] = {0, skb->len - (u32)skb_mac_offset(skb), 0, 0};
            (void)put_cmsg(msg, SOL_SOCKET_LEVEL, 58, sizeof info, info);
        }
    }
    if (!any)
        return;
    if (wide)
        put_cmsg_scm_timestamping64(msg, &tss);
    else
        put_cmsg_scm_timestamping(msg, &tss);
    if (skb_from_err_queue(skb) && skb->len && skb_err(skb)->opt_stats)
        (void)put_cmsg(msg, SOL_SOCKET_LEVEL, 54, (int)skb->len, skb->data);
}

void __sock_recv_wifi_status(msg_header *msg, sock *sk, skbuff *skb)
{
    if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->tx_ack_valid)
        return;
    const s32 ack = skb->tx_acked ? 1 : 0;
    (void)put_cmsg(msg, SOL_SOCKET_LEVEL, 41, sizeof ack, &ack);
}

void sock_recv_timestamp(msg_header *msg, sock *sk, skbuff *skb)
{
    const u16 tsflags = sk->sk_tsflags;
    // The stamp tests keep a socket that asked for packet stamps, but got a packet without any, on
    // the cheaper path below.
    if (sock_flag(sk, SOCK_RCVTSTAMP) || (tsflags & TS_RX_SOFTWARE) || ((tsflags & TS_SOFTWARE) && skb->tstamp) ||
        ((tsflags & TS_RAW_HARDWARE) && skb_sinfo(skb)->hwtstamp)) {
        __sock_recv_timestamp(msg, sk, skb);
    } else {
        // The last-packet time, under the sock's sequence counter.
        WRITE_ONCE(sk->sk_stamp_seq, sk->sk_stamp_seq + 1);
        // The count is odd while the stamp is being stored, for example 4, 5, 6. The two barriers
        // keep that store between the two counts, so a reader can notice a half-made update.
        smp_wmb();
        sk->sk_stamp = skb->tstamp;
        smp_wmb();
        WRITE_ONCE(sk->sk_stamp_seq, sk->sk_stamp_seq + 1);
    }
    __sock_recv_wifi_status(msg, sk, skb);
}

void __sock_recv_ts_and_drops(msg_header *msg, sock *sk, skbuff *skb)
{
    sock_recv_timestamp(msg, sk, skb);
    if (sock_flag(sk, SOCK_RXQ_OVFL) && *sock_skb_drops(skb)) {
        const u32 drops = *sock_skb_drops(skb);
        (void)put_cmsg(msg, SOL_SOCKET_LEVEL, 40, sizeof drops, &drops);
    }
}

int kernel_sock_ip_overhead(sock *sk)
{
    if (!sk)
        return 0;
    switch (sk->sk_family) {
    case AF_INET: {
        const ip_options_record *opt = inet_sk(sk)->inet_opt;
        return 20 + (opt ? opt->opt.optlen : 0);
    }
    case AF_INET6: {
        int len = 40;
        // Time-wait and request sockets keep no option headers.
        if (sk_fullsock(sk) && inet_sk(sk)->pinet6) {
            if (const ipv6_opt_set *opt = inet6_sk(sk)->opt)
                len += opt->opt_flen + opt->opt_nflen;
        }
        return len;
    }
    default:
        return 0;
    }
}
