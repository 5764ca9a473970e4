// The socket error queue and its producers: transmit timestamps and
// transmit status. A report that cannot be produced or queued is dropped.
#include <morvu/skbuff.h>
#include <net/dev_path.h>
#include <morvu/cred.h>
#include <morvu/file.h>
#include <morvu/timekeeping.h>
#include <morvu/irqflags.h>
#include <morvu/hardirq.h>
#include <morvu/errno.h>
#include <net/sock.h>
#include <net/dst.h>

// Builds reports about transmitted packets as buffers and queues them on a socket's error queue,
// from which sock_dequeue_err_skb hands them out one at a time. Each producer fills the error
// record first and then calls sock_queue_err_skb, which charges the buffer to the socket's receive
// allocation and calls sk_error_report. A zero return passes the buffer to the queue; on any other
// result it is still the producer's, which frees it.
int sysctl_tstamp_allow_data = 1;

#define SCM_TSTAMP_SND 0

// Gives the charge back to the socket's receive allocation.
static void skb_err_queue_destructor(skbuff *skb)
{
    atomic_sub((int)skb->charged_size, &skb->sk->sk_rmem_alloc);
}

int sock_queue_err_skb(sock *sk, skbuff *skb)
{
    // Reaching the limit already refuses: with sk_rcvbuf 1000 and 600 allocated, a charge of 399
    // fits and 400 does not. The buffer is untouched at this point.
    if ((unsigned int)atomic_read(&sk->sk_rmem_alloc) + skb->charged_size >= (unsigned int)sk->sk_rcvbuf)
        return -ENOMEM;
    // The previous owner's destructor must run while skb->sk still names that owner, before both
    // fields are overwritten.
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
    } else {
        BUG_ON(skb->sk);
    }
    skb->sk = sk;
    skb->destructor = skb_err_queue_destructor;
    atomic_add((int)skb->charged_size, &sk->sk_rmem_alloc);
    skb->pkttype = PACKET_OUTGOING;
    // A borrowed destination must be held while the buffer waits.
    if (skb->dst_ref & 1) {
        // Bit 0 marks the borrowed reference. Once a hold is taken the bit is cleared; if none can
        // be had, the destination is dropped.
        if (dst_hold_safe(skb_dst(skb)))
            skb->dst_ref &= ~1ul;
        else
            skb->dst_ref = 0;
    }
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_error_report(sk);
    return 0;
}

static bool is_icmp_err_skb(skbuff *skb)
{
    return skb && (skb_err(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP || skb_err(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP6);
}

skbuff *sock_dequeue_err_skb(sock *sk)
{
    skbuff *skb, *skb_next = nullptr;
    bool icmp_next = false;
    {
        irq_save_guard irq;
        skb = __skb_dequeue(&sk->sk_error_queue);
        if (skb && (skb_next = skb_peek(&sk->sk_error_queue)) != nullptr) {
            icmp_next = is_icmp_err_skb(skb_next);
            if (icmp_next)
                sk->sk_err = (int)skb_err(skb_next)->ee.ee_errno;
        }
    }
    // An ICMP error followed by a timestamp clears sk_err; one followed by another ICMP error
    // leaves the next one's errno set above. Removing any other report clears nothing.
    if (is_icmp_err_skb(skb) && !icmp_next)
        sk->sk_err = 0;
    if (skb_next)
        sk->sk_error_report(sk);
    return skb;
}

// Reports carrying packet data need the raw-network capability while the
// setting forbids them to everybody else.
static bool skb_tx_timestamp_allowed(sock *sk, bool tsonly)
{
    if (likely(sysctl_tstamp_allow_data || tsonly))
        return true;
    local_bh_disable();
    // A socket with no file attached has nothing to check the capability against and is refused.
    bool ret = sk->sk_socket && sk->sk_socket->file &&
               file_ns_capable(sk->sk_socket->file, &init_user_ns, CAP_NET_RAW);
    local_bh_enable();
    return ret;
}

static void skb_tx_timestamp_queue(skbuff *skb, sock *sk, int tstype, bool opt_stats)
{
    skb_err_record *serr = skb_err(skb);
    memset(skb->control_block, 0, SKB_CB_SIZE);
    serr->ee.ee_errno = 42; // no message of the desired type
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    serr->ee.ee_info = (u32)tstype;
    serr->opt_stats = opt_stats;
    serr->iif_word = skb->dev ? skb->dev->ifindex : 0;
    if (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID) {
        serr->ee.ee_data = skb_sinfo(skb)->ts_key;
        // A TCP stream's key is reported relative to sk_tskey: ts_key 5000 with sk_tskey 1000
        // gives 4000.
        if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM)
            serr->ee.ee_data -= sk->sk_tskey;
    }
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void __skb_tstamp_tx(skbuff *orig_skb, const u64 *hwtstamp, sock *sk, int tstype)
{
    if (!sk)
        return;
    // The hardware report will follow.
    if (!hwtstamp && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_TX_SWHW) &&
        (skb_sinfo(orig_skb)->txflags & SKBTX_IN_PROGRESS))
        return;
    bool tsonly = sk->sk_tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
    if (!skb_tx_timestamp_allowed(sk, tsonly))
        return;
    bool opt_stats = false;
    skbuff *skb;
    if (tsonly) {
        if ((sk->sk_tsflags & SOF_TIMESTAMPING_OPT_STATS) && sk->sk_protocol == IPPROTO_TCP &&
            sk->sk_type == SOCK_STREAM) {
            skb = tcp_tx_stats_attrs_build(sk, orig_skb);
            opt_stats = true;
        } else {
            skb = alloc_skb(0, GFP_ATOMIC);
        }
    } else {
        skb = skb_clone(orig_skb, GFP_ATOMIC);
        // A zero-copy clone needs its own copy of the data before it waits on the queue; if that
        // fails, the report is dropped.
        if (skb && skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) {
            kfree_skb(skb);
            return;
        }
    }
    if (!skb)
        return;
    if (tsonly) {
        // A newly built buffer lacks the original's flags and key, and skb_tx_timestamp_queue
        // reads ts_key from the buffer it is given.
        skb_sinfo(skb)->txflags |= skb_sinfo(orig_skb)->txflags & SKBTX_ANY_TSTAMP;
        skb_sinfo(skb)->ts_key = skb_sinfo(orig_skb)->ts_key;
    }
    if (hwtstamp)
        skb_sinfo(skb)->hwtstamp = *hwtstamp;
    else
        skb->tstamp = (u64)ktime_get_real();
    skb_tx_timestamp_queue(skb, sk, tstype, opt_stats);
}

void skb_tstamp_tx(skbuff *orig_skb, const u64 *hwtstamp)
{
    __skb_tstamp_tx(orig_skb, hwtstamp, orig_skb->sk, SCM_TSTAMP_SND);
}

// Consumes skb on every path, queued or freed. Both skb->sk and hwtstamp must be non-null.
void skb_complete_tx_timestamp(skbuff *skb, const u64 *hwtstamp)
{
    sock *sk = skb->sk;
    if (!skb_tx_timestamp_allowed(sk, false))
        goto drop;
    // The socket may be closing: report only while it is alive.
    if (likely(refcount_inc_not_zero(&sk->sk_refcnt))) {
        skb_sinfo(skb)->hwtstamp = *hwtstamp;
        // Queuing runs the buffer's old destructor, which may give up its hold on the socket, so
        // the reference taken above is kept until afterwards.
        skb_tx_timestamp_queue(skb, sk, SCM_TSTAMP_SND, false);
        sock_put(sk);
        return;
    }
drop:
    kfree_skb(skb);
}

void skb_complete_wifi_ack(skbuff *skb, bool acked)
{
    sock *sk = skb->sk;
    // Starts nonzero so that a socket whose count has already reached zero leads to the free
    // below.
    int err = 1;
    skb->tx_ack_valid = 1;
    skb->tx_acked = acked;
    memset(skb->control_block, 0, SKB_CB_SIZE);
    skb_err(skb)->ee.ee_errno = 42;
    skb_err(skb)->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    if (likely(refcount_inc_not_zero(&sk->sk_refcnt))) {
        err = sock_queue_err_skb(sk, skb);
        sock_put(sk);
    }
    if (err)
        kfree_skb(skb);
}
