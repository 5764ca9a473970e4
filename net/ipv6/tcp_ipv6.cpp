// TCP over IPv6: a segment from IPv6 input is checked, its IPv6
// parameters are moved into the TCP control block and it is brought to
// the socket that owns it (or answered with a reset); replies without a
// full socket, ICMPv6 errors, the passive and active opens, and the
// operation tables through which TCP's generic code reaches all this.
#include <net/xfrm_check.h>
#include <net/tcp_ipv6.h>
#include <net/filter_sock.h>
#include <net/inet6_hashtables.h>
#include <net/inet6_connection_sock.h>
#include <net/tcp_settings.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_opt.h>
#include <net/ipv6_datagram.h>
#include <net/ipv6_flowlabel.h>
#include <morvu/fs.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/icmpv6.h>
#include <net/netns_ipv6.h>
#include <net/if_inet6.h>
#include <net/secure_seq.h>
#include <net/sock_reuseport.h>
#include <net/af_inet.h>
#include <net/proc_net.h>
#include <net/net_namespace.h>
#include <net/l3mdev.h>
#include <net/route.h>
#include <net/flow.h>
#include <net/dst.h>
#include <uapi/route_msg.h>
#include <uapi/in6.h>
#include <uapi/in.h>
#include <morvu/checksum.h>
#include <morvu/netdevice.h>
#include <morvu/seq_file.h>
#include <morvu/proc_fs.h>
#include <morvu/timekeeping.h>
#include <morvu/jiffies.h>
#include <morvu/random.h>
#include <morvu/cred.h>
#include <morvu/byteorder.h>
#include <morvu/err.h>
#include <morvu/bug.h>
#include <morvu/string.h>

namespace {

// Segments this short have their checksum completed before the lookup.
constexpr unsigned int TCP6_EARLY_CSUM_LEN = 76;
constexpr unsigned int MAX_TCP_HEADER = 176;
// Two NOPs and the 10-byte timestamp option, which keep the header a multiple of four bytes.
constexpr unsigned int TCPOLEN_TSTAMP_ALIGNED = 12;
constexpr u8 TCPOPT_NOP = 1;
constexpr u8 TCPOPT_TIMESTAMP = 8;
constexpr u8 TCPOLEN_TIMESTAMP = 10;
constexpr u16 TCP6_MSS_CLAMP = 1220; // 1280 - 20 - 40
constexpr u32 ICMPV6_DEST_UNREACH_NOROUTE = 0;
constexpr u8 ICMPV6_DEST_UNREACH_TYPE = 1;
constexpr u8 ICMPV6_PKT_TOOBIG_TYPE = 2;
constexpr u8 NDISC_REDIRECT_TYPE = 137;
constexpr u8 INET_ECN_MASK = 3;

// The route's device is asked first, because tcp_v6_rcv clears skb->dev before a segment reaches
// its socket and a reply may still be needed then. Without either device the initial namespace is
// used.
inline net_namespace *pkt_net(const skbuff *skb)
{
    if (const dst *d = skb_dst(skb); d && d->dev)
        return dev_net(d->dev);
    return skb->dev ? dev_net(skb->dev) : &init_net;
}

// Interface indexes before the control block is moved.
inline bool ip6cb_l3slave(const skbuff *skb) { return IP6CB(skb)->flags & IP6SKB_L3SLAVE; }
// For a packet that came in through an L3 slave, the control block holds the slave's index while
// skb->dev is the master. Lookups then get the master as dif and the slave as sdif; other packets
// give their own interface and an sdif of 0.
inline int inet6_iif_pre(const skbuff *skb)
{
    return ip6cb_l3slave(skb) && skb->dev ? skb->dev->ifindex : IP6CB(skb)->iif;
}
inline int inet6_sdif_pre(const skbuff *skb) { return ip6cb_l3slave(skb) ? IP6CB(skb)->iif : 0; }

// And after.
inline int tcp_v6_iif(const skbuff *skb) { return TCP_SKB_CB(skb)->h6.iif; }
inline bool tcp_l3slave(const skbuff *skb) { return TCP_SKB_CB(skb)->h6.flags & IP6SKB_L3SLAVE; }
// Same split as inet6_iif_pre, but read from the place tcp_v6_fill_cb moves the parameters to. It
// gives a meaningful index just between that call and tcp_v6_restore_cb.
inline int tcp_v6_iif_l3_slave(const skbuff *skb)
{
    return tcp_l3slave(skb) && skb->dev ? skb->dev->ifindex : tcp_v6_iif(skb);
}
inline int tcp_v6_sdif(const skbuff *skb) { return tcp_l3slave(skb) ? tcp_v6_iif(skb) : 0; }

// The first four header bytes hold version, traffic class and flow label: a word of 0x6b812345 is
// version 6, class 0xb8 and label 0x12345. Copying the bytes out makes no demand on the header's
// alignment.
inline u32 ip6_flowinfo_word(const ipv6hdr *h)
{
    u32 w;
    memcpy(&w, h, 4);
    return be32_to_cpu(w);
}
inline u32 ip6_flowlabel_of(const ipv6hdr *h) { return ip6_flowinfo_word(h) & IPV6_FLOWLABEL_MASK; }
inline u8 ip6_tclass_of(const ipv6hdr *h) { return (u8)((ip6_flowinfo_word(h) >> 20) & 0xff); }

// Undoes the move made by tcp_v6_fill_cb and overwrites TCP fields in doing so. It must run before
// a filled segment is looked up or filled again, since both expect the IPv6 parameters where input
// left them.
void tcp_v6_restore_cb(skbuff *skb)
{
    memmove(IP6CB(skb), &TCP_SKB_CB(skb)->h6, sizeof(ip6_skb_parm));
}

// A segment without a route counts as not local.
bool route_is_local(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    return d && (reinterpret_cast<const ipv6_route *>(d)->rt6i_flags & RTF_LOCAL);
}

// Checksum state of a received segment: 0, or 1 when it is already known bad.
int tcp_v6_csum_init(skbuff *skb)
{
    const ipv6hdr *h = ipv6_hdr(skb);
    const u32 pseudo = csum_ipv6_pseudo(&h->saddr, &h->daddr, skb->len, IPPROTO_TCP);
    // The device has already verified a checksum. One level of that is used up here, so a packet
    // with several nested checksums does not count the same verdict twice: level 2 becomes 1, and
    // level 0 becomes ip_summed_none.
    if (skb->ip_summed == ip_summed_unnecessary) {
        if (skb->csum_level == 0)
            skb->ip_summed = ip_summed_none;
        else
            skb->csum_level = (u8)(skb->csum_level - 1);
        skb->csum_valid = 1;
        return 0;
    }
    skb->csum_valid = 0;
    // The device supplied a sum over the data; with the pseudo header added, a good segment folds
    // to zero. If it does not, the segment is not rejected yet but left to the software check.
    if (skb->ip_summed == ip_summed_complete && !csum_fold(csum_add(skb->csum, pseudo))) {
        skb->csum_valid = 1;
        return 0;
    }
    // Seeds the software sum with the pseudo header. Segments of up to 76 bytes are checked at
    // once; longer ones keep csum_valid at 0 and are settled later, for instance by
    // tcp_checksum_complete.
    skb->csum = pseudo;
    if (skb->len <= TCP6_EARLY_CSUM_LEN && __skb_checksum_complete(skb))
        return 1;
    return 0;
}

bool tcp_checksum_complete(skbuff *skb)
{
    // A partial checksum belongs to a segment sent from this host whose sum was not filled in, so
    // there is nothing to verify.
    if (skb->csum_valid || skb->ip_summed == ip_summed_partial)
        return false;
    return __skb_checksum_complete(skb) != 0;
}

void count_csum_error(const net_namespace *net)
{
    TCP_INC_STATS(net, TCP_MIB_CSUMERRORS);
    TCP_INC_STATS(net, TCP_MIB_INERRS);
}

// Counts segments rather than buffers: a merged buffer of 8 segments adds 8, and one with gso_segs
// 0 adds 1.
void sk_drops_add(sock *sk, const skbuff *skb)
{
    const u16 segs = skb_sinfo(skb)->gso_segs;
    atomic_add(segs ? segs : 1, &sk->sk_drops);
}

// The namespace's reply socket (made by tcpv6_net_init).
constinit unsigned int tcpv6_net_id;
// Set once the per-namespace slots exist. Before that tcpv6_net_id names no slot, so tcp6_ctl_sock
// returns nullptr without looking.
constinit bool tcpv6_net_registered;
sock *tcp6_ctl_sock(const net_namespace *net)
{
    if (!tcpv6_net_registered)
        return nullptr;
    return *static_cast<sock **>(net_generic(net, tcpv6_net_id));
}

// Milliseconds cut to 32 bits, so the value wraps after about 49.7 days. The callers add a
// per-connection offset before it is sent.
u32 tcp_ms_clock() { return (u32)(ktime_get_ns() / 1000000); }

inline int tcp_reflect_tos(const net_namespace *net) { return READ_ONCE(tcp_settings(net)->sysctl_tcp_reflect_tos); }

// Options the socket latches from in-order segments (the packet-option
// parse of IPv6 input is not built: these are the ones kept here).
constexpr u16 RXOPT_LATCHED = IPV6_RXOPT_PKTINFO | IPV6_RXOPT_HOPLIMIT | IPV6_RXOPT_RXFLOW | IPV6_RXOPT_RXTCLASS;

} // namespace

// Moves the IPv6 parameters away first and then writes the TCP fields. Header pointers must be
// current when it is called, so it follows the pull or filter that may have moved the data, and a
// second call on the same segment needs tcp_v6_restore_cb in between.
void tcp_v6_fill_cb(skbuff *skb, const ipv6hdr *hdr, const tcphdr *th)
{
    // The TCP fields overlap the IPv6 parameters' place.
    memmove(&TCP_SKB_CB(skb)->h6, IP6CB(skb), sizeof(ip6_skb_parm));
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    cb->seq = be32_to_cpu(th->seq);
    // SYN and FIN take one sequence number each. A segment of 120 bytes with a 20-byte header, seq
    // 1000 and FIN ends at 1101.
    cb->end_seq = cb->seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                  tcp_doff(th) * 4;
    cb->ack_seq = be32_to_cpu(th->ack_seq);
    cb->tcp_flags = th->flags;
    cb->tcp_tw_isn = 0;
    cb->ip_dsfield = ip6_tclass_of(hdr);
    cb->sacked = 0;
    cb->has_rxtstamp = skb->tstamp || skb_sinfo(skb)->hwtstamp;
}

// ---- Replies ----

void tcp_v6_csum_fill(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr)
{
    tcphdr *th = tcp_hdr(skb);
    // When the sum is to be finished later, the field gets the uncomplemented pseudo-header sum,
    // and csum_start and csum_offset say where to start summing and where to store the result.
    // csum_start counts from skb->head, so pushing more headers does not disturb it.
    if (skb->ip_summed == ip_summed_partial) {
        th->check = cpu_to_be16((u16)~csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0));
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(tcphdr, check);
    } else {
        // Otherwise the header is summed here on top of skb->csum, which must already hold the sum
        // of the payload.
        th->check = cpu_to_be16(csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP,
                                                csum_partial(th, (int)tcp_doff(th) * 4, skb->csum)));
    }
}

void tcp_v6_send_check(sock *sk, skbuff *skb)
{
    tcp_v6_csum_fill(skb, &inet6_sk(sk)->saddr, as_in6(sk->sk_v6_daddr));
}

// Builds a bare TCP header, plus a timestamp option when tsecr is not 0, and sends it to the
// source of skb. sk may be null or a time-wait socket, so its fields are read by kind. skb is read
// but stays the caller's, and a failed allocation or route lookup ends the reply without an error.
void tcp_v6_send_response(const sock *sk, skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                          int rst, u8 tclass, __be32 label, u32 priority)
{
    const tcphdr *th = tcp_hdr(skb);
    const ipv6hdr *ih = ipv6_hdr(skb);
    net_namespace *net = sk ? sock_net(sk) : pkt_net(skb);
    sock *ctl_sk = tcp6_ctl_sock(net);
    const unsigned int tot_len = sizeof(tcphdr) + (tsecr ? TCPOLEN_TSTAMP_ALIGNED : 0);

    skbuff *buff = alloc_skb(MAX_TCP_HEADER + sizeof(ipv6hdr) + tot_len, GFP_ATOMIC);
    if (!buff)
        return;
    // The whole buffer becomes headroom; skb_push then takes the TCP header from its end, which
    // leaves space in front for the IPv6 and link headers.
    skb_reserve(buff, (int)(MAX_TCP_HEADER + sizeof(ipv6hdr) + tot_len));
    auto *t1 = static_cast<tcphdr *>(skb_push(buff, tot_len));
    skb_reset_transport_header(buff);
    memset(t1, 0, sizeof(*t1));
    t1->dest = th->source;
    t1->source = th->dest;
    // The header length counts four-byte words in the high nibble: 32 bytes give 8, stored as
    // 0x80.
    t1->doff_res = (u8)((tot_len / 4) << 4);
    t1->seq = cpu_to_be32(seq);
    t1->ack_seq = cpu_to_be32(ack);
    u8 flags = 0;
    if (rst)
        flags |= TCPHDR_RST;
    // A reset that answers a segment with ACK stands on its sequence number alone. Other replies,
    // including a reset for a segment without ACK, carry an acknowledgement.
    if (!rst || !(th->flags & TCPHDR_ACK))
        flags |= TCPHDR_ACK;
    t1->flags = flags;
    t1->window = cpu_to_be16((u16)win);
    if (tsecr) {
        u8 *opt = reinterpret_cast<u8 *>(t1 + 1);
        opt[0] = TCPOPT_NOP;
        opt[1] = TCPOPT_NOP;
        opt[2] = TCPOPT_TIMESTAMP;
        opt[3] = TCPOLEN_TIMESTAMP;
        put_unaligned<u32>(cpu_to_be32(tsval), opt + 4);
        put_unaligned<u32>(cpu_to_be32(tsecr), opt + 8);
    }

    ipv6_flow_key fl6;

    ipv6_record_clear(&fl6);
    ipv6_addr_copy(fl6.daddr, ih->saddr.s6_addr);
    ipv6_addr_copy(fl6.saddr, ih->daddr.s6_addr);
    fl6.flowlabel = label;
    buff->ip_summed = ip_summed_partial;
    buff->csum = 0;
    tcp_v6_csum_fill(buff, as_in6(fl6.saddr), as_in6(fl6.daddr));
    fl6.flowi6_proto = IPPROTO_TCP;

    const int dtype = ipv6_addr_type(&ih->saddr);
    // A link-local, multicast or loopback peer address does not name an interface, so the reply
    // leaves by the one the segment came in on. For a segment on an L3 master the master is used,
    // which keeps the lookup in its table.
    if (!oif && (dtype & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)))
        fl6.flowi6_oif = tcp_v6_iif(skb);
    else if (!oif && skb->dev && netif_is_l3_master(skb->dev))
        fl6.flowi6_oif = skb->dev->ifindex;
    else
        fl6.flowi6_oif = oif;

    u32 mark = 0;
    if (sk) {
        if (sk->sk_state == TCP_TIME_WAIT) {
            const tcp_timewait_sock *tw = tcp_twsk(sk);
            // A time-wait socket is not a full socket, so its mark, hash and transmit delay are
            // read from tcp_timewait_sock.
            mark = tw->tw_mark;
            buff->hash = tw->tw_txhash;
            buff->hash_l4 = 1;
            buff->hash_sw = 1;
            // The delay is in microseconds and the stamp in nanoseconds: 50000 puts the departure
            // 50 milliseconds from now.
            if (tw->tw_tx_delay)
                buff->tstamp = ktime_get_ns() + (u64)tw->tw_tx_delay * 1000;
        } else {
            mark = sk->sk_mark;
            if (sk_fullsock(sk) && tcp_sk(sk)->tcp_tx_delay)
                buff->tstamp = ktime_get_ns() + (u64)tcp_sk(sk)->tcp_tx_delay * 1000;
        }
    }
    const ipv6_net_state *st = ipv6_net_if_ready(net);
    // With reflection on, a marked segment is answered with its own mark; a mark of 0 falls back
    // to the socket's.
    fl6.flowi6_mark = st && st->fwmark_reflect && skb->mark ? skb->mark : mark;
    fl6.uli.ports.dport = t1->dest;
    fl6.uli.ports.sport = t1->source;
    fl6.flowi6_uid = sk && sk_fullsock(sk) ? sk->sk_uid : GLOBAL_ROOT_UID;

    // The route lookup needs socket fields that a time-wait socket lacks, so the namespace's reply
    // socket stands in for it, as it does when there is no socket at all.
    const sock *route_sk = sk && sk->sk_state != TCP_TIME_WAIT ? sk : ctl_sk;
    dst *d = ip6_dst_lookup_flow(net, route_sk, &fl6, nullptr);
    // No route is attached to buff yet, so freeing buff is enough here. From skb_dst_set on, the
    // buffer owns the route reference.
    if (IS_ERR_OR_NULL(d)) {
        kfree_skb(buff);
        return;
    }
    skb_dst_set(buff, d);
    buff->priority = priority;
    // Echoing the sender's class must not echo its congestion marks, so the two ECN bits are
    // masked off.
    ip6_xmit(ctl_sk, buff, &fl6, fl6.flowi6_mark, (u8)(tclass & ~INET_ECN_MASK), -1);
    TCP_INC_STATS(net, TCP_MIB_OUTSEGS);
    if (rst)
        TCP_INC_STATS(net, TCP_MIB_OUTRSTS);
}

// Chooses numbers the peer will accept: a segment with ACK is answered with its own
// acknowledgement number as seq, and one without gets seq 0 and an acknowledgement that covers it.
// sk may be null, in which case label reflection depends on the namespace's setting and the
// priority stays 0.
void tcp_v6_send_reset(const sock *sk, skbuff *skb)
{
    const tcphdr *th = tcp_hdr(skb);
    const ipv6hdr *ih = ipv6_hdr(skb);
    // Answering a reset with a reset could go back and forth between two hosts without end.
    if (th->flags & TCPHDR_RST)
        return;
    // Without a socket no lookup has shown that the address is ours, so the route has to say it is
    // local.
    if (!sk && !route_is_local(skb))
        return;
    u32 seq = 0, ack_seq = 0;
    if (th->flags & TCPHDR_ACK) {
        seq = be32_to_cpu(th->ack_seq);
    } else {
        // A SYN with seq 1000 and no payload is acknowledged with 1001.
        ack_seq = be32_to_cpu(th->seq) + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) +
                  skb->len - tcp_doff(th) * 4;
    }
    int oif = 0;
    u32 label = 0, priority = 0;
    if (sk) {
        oif = sk->sk_bound_dev_if;
        if (sk_fullsock(sk)) {
            if (inet6_sk(sk) && inet6_sk(sk)->repflow)
                label = ip6_flowlabel_of(ih);
            priority = sk->sk_priority;
        } else if (sk->sk_state == TCP_TIME_WAIT) {
            // tw_flowlabel is kept in network order, while label is held in host order until the
            // call below converts it.
            label = be32_to_cpu(tcp_twsk(sk)->tw_flowlabel);
            priority = tcp_twsk(sk)->tw_priority;
        }
    } else {
        const ipv6_net_state *st = ipv6_net_if_ready(pkt_net(skb));
        if (st && (st->flowlabel_reflect & FLOWLABEL_REFLECT_TCP_RESET))
            label = ip6_flowlabel_of(ih);
    }
    tcp_v6_send_response(sk, skb, seq, ack_seq, 0, 0, 0, oif, 1, ip6_tclass_of(ih), cpu_to_be32(label), priority);
}

// Acknowledges for a request that has no established socket yet. On a listener the next number is
// one past the SYN-ACK's own; otherwise sk is a socket with its own send state, and snd_nxt counts
// what it has sent. The window is shifted by the request's scale, as the peer will scale it back.
void tcp_v6_reqsk_send_ack(const sock *sk, skbuff *skb, request_sock *req)
{
    const tcp_request_sock *treq = tcp_rsk(req);
    const u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
    tcp_v6_send_response(sk, skb, seq, treq->rcv_nxt, treq->rsk_rcv_wnd >> treq->rcv_wscale,
                         tcp_ms_clock() + treq->ts_off, treq->ts_recent, sk->sk_bound_dev_if, 0,
                         ip6_tclass_of(ipv6_hdr(skb)), 0, sk->sk_priority);
}

// Repeats the last acknowledgement from the state saved in the time-wait socket, then gives up the
// caller's reference. The caller must not touch sk afterwards.
void tcp_v6_timewait_ack(sock *sk, skbuff *skb)
{
    const tcp_timewait_sock *tw = tcp_twsk(sk);
    tcp_v6_send_response(sk, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                         tcp_ms_clock() + tw->tw_ts_offset, tw->tw_ts_recent, sk->sk_bound_dev_if, 0, tw->tw_tclass,
                         tw->tw_flowlabel, tw->tw_priority);
    inet_twsk_put(sk);
}

// ---- Receive ----

namespace {

// Takes over opt_skb, which ends up in np->pktoptions or is freed here. The values are refreshed
// just when the clone ends exactly at rcv_nxt, so a segment that arrived out of order does not
// change what the user sees.
void tcp_v6_latch_options(sock *sk, skbuff *opt_skb)
{
    ipv6_sock_info *np = inet6_sk(sk);
    tcp_sock *tp = tcp_sk(sk);
    if (TCP_SKB_CB(opt_skb)->end_seq == tp->rcv_nxt && sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN) {
        const ipv6hdr *h = ipv6_hdr(opt_skb);
        if (np->rxopt & IPV6_RXOPT_PKTINFO)
            np->mcast_oif = tcp_v6_iif(opt_skb);
        if (np->rxopt & IPV6_RXOPT_HOPLIMIT)
            np->mcast_hops = h->hop_limit;
        if (np->rxopt & (IPV6_RXOPT_RXFLOW | IPV6_RXOPT_RXTCLASS))
            np->rcv_flowinfo = cpu_to_be32(ip6_flowinfo_word(h) & IPV6_FLOWINFO_MASK);
        if (np->repflow)
            np->flow_label = cpu_to_be32(ip6_flowlabel_of(h));
        if (np->rxopt & RXOPT_LATCHED) {
            // Readers of pktoptions look for IPv6 parameters in the control block, not TCP fields,
            // so the layout is put back before the clone is published.
            tcp_v6_restore_cb(opt_skb);
            // The exchange returns the previous clone, which the common exit frees, so the socket
            // keeps one at most. The other branch stores nullptr to remove a stale one.
            opt_skb = __atomic_exchange_n(&np->pktoptions, opt_skb, __ATOMIC_ACQ_REL);
        } else {
            kfree_skb(opt_skb);
            opt_skb = __atomic_exchange_n(&np->pktoptions, nullptr, __ATOMIC_ACQ_REL);
        }
    }
    if (opt_skb)
        kfree_skb(opt_skb);
}

} // namespace

// Processes one segment by socket state, called from tcp_v6_rcv or as the backlog handler.
// Established sockets take the short road, a listener may first turn a cookie ACK into a child,
// and the remaining states go to the state machine. The control block must already be in TCP form.
int tcp_v6_do_rcv(sock *sk, skbuff *skb)
{
    if (skb->protocol == cpu_to_be16(ETH_P_IP))
        return tcp_v4_do_rcv(sk, skb);

    ipv6_sock_info *np = inet6_sk(sk);
    skbuff *opt_skb = nullptr;
    if (np && np->rxopt) {
        // The clone is taken before TCP processing, which may queue or free skb, because the
        // headers are needed afterwards for the options. If cloning fails, the option update is
        // skipped and the segment goes on.
        opt_skb = skb_clone(skb, GFP_ATOMIC);
        if (opt_skb) {
            // The clone counts against the receive buffer. One that would overflow it is given up,
            // unless it was built from emergency memory reserves.
            if (atomic_read(&sk->sk_rmem_alloc) + (int)opt_skb->charged_size > sk->sk_rcvbuf &&
                !opt_skb->pfmemalloc) {
                kfree_skb(opt_skb);
                opt_skb = nullptr;
            } else {
                skb_set_owner_r(opt_skb, sk);
            }
        }
    }

    if (sk->sk_state == TCP_ESTABLISHED) {
        sk->sk_napi_id = skb->napi_id;
        if (dst *d = sk->sk_rx_dst) {
            // The cached route goes when the segment came in on another interface or the route's
            // check rejects the saved cookie. The socket's pointer is cleared before the release,
            // so it does not name a route that may be freed.
            const bool moved = inet_sk(sk)->rx_dst_ifindex != skb->iif;
            if (moved || !d->ops || !d->ops->check || !d->ops->check(d, np ? np->rx_dst_cookie : 0)) {
                sk->sk_rx_dst = nullptr;
                dst_release(d);
            }
        }
        tcp_rcv_established(sk, skb);
        if (opt_skb)
            tcp_v6_latch_options(sk, opt_skb);
        return 0;
    }

    // Outside the established state the checksum is finished before the state machine runs, so
    // that a corrupt segment cannot open or close a connection.
    if (tcp_checksum_complete(skb)) {
        count_csum_error(sock_net(sk));
        goto discard;
    }

    if (sk->sk_state == TCP_LISTEN) {
        sock *nsk = sk;
        // A cookie handshake leaves no request behind, so a segment without SYN is offered to the
        // cookie check first. Getting the same socket back means carrying on as usual.
        if (!(tcp_hdr(skb)->flags & TCPHDR_SYN))
            nsk = cookie_v6_check(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            if (tcp_child_process(sk, nsk, skb)) {
                tcp_v6_send_reset(sk, skb);
                goto discard;
            }
            if (opt_skb)
                kfree_skb(opt_skb);
            return 0;
        }
    }

    if (tcp_rcv_state_process(sk, skb)) {
        tcp_v6_send_reset(sk, skb);
        goto discard;
    }
    if (opt_skb)
        tcp_v6_latch_options(sk, opt_skb);
    return 0;

discard:
    kfree_skb(skb);
    if (opt_skb)
        kfree_skb(opt_skb);
    return 0;
}

// Takes one TCP segment from IPv6 input and returns 0 whatever becomes of it. Header checks come
// first, then the lookup, then a branch on socket state: time-wait, half-open request, or a full
// socket. refcounted records whether a reference to sk is held, and the shared exits drop just
// that one, so code that changes sk must keep the flag in step.
int tcp_v6_rcv(skbuff *skb)
{
    // Both are read before tcp_v6_fill_cb moves the parameters, and a jump back to lookup uses
    // these same values.
    const int sdif = inet6_sdif_pre(skb);
    const int dif = inet6_iif_pre(skb);
    net_namespace *net = skb->dev ? dev_net(skb->dev) : &init_net;
    const tcphdr *th;
    const ipv6hdr *hdr;
    sock *sk = nullptr;
    bool refcounted = false;

    if (skb->pkttype != PACKET_HOST)
        goto discard_it;
    TCP_INC_STATS(net, TCP_MIB_INSEGS);
    if (!skb_may_pull(skb, sizeof(tcphdr)))
        goto discard_it;
    th = reinterpret_cast<const tcphdr *>(skb->data);
    // Fewer than 5 words cannot hold the 20-byte fixed header.
    if (tcp_doff(th) < 5) {
        TCP_INC_STATS(net, TCP_MIB_INERRS);
        goto discard_it;
    }
    if (!skb_may_pull(skb, tcp_doff(th) * 4))
        goto discard_it;
    if (tcp_v6_csum_init(skb)) {
        count_csum_error(net);
        goto discard_it;
    }

lookup:
    // Pulls and filters may have moved the data, so both pointers are read again on each arrival
    // here, also after a jump back.
    th = reinterpret_cast<const tcphdr *>(skb->data);
    hdr = ipv6_hdr(skb);
    if (skb->sk) {
        sk = skb->sk;
        // Assigned without a reference only for a full socket freed after
        // a grace period.
        refcounted = !(skb->destructor == nullptr && sk_fullsock(sk) && sock_flag(sk, SOCK_RCU_FREE));
        // Early demux leaves its socket here. Clearing sk and the destructor moves the reference
        // to this function, so that freeing skb does not drop it a second time.
        skb->sk = nullptr;
        skb->destructor = nullptr;
    } else {
        net_namespace *lnet = pkt_net(skb);
        sk = __inet6_lookup_established(lnet, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                                        be16_to_cpu(th->dest), dif, sdif);
        // The established lookup returns a counted socket; the listener lookup returns one
        // protected by RCU instead. The flag is therefore set before the fallback runs.
        refcounted = sk != nullptr;
        if (!sk)
            sk = inet6_lookup_listener(lnet, &tcp_hashinfo, skb, (int)(tcp_doff(th) * 4), &hdr->saddr, th->source,
                                       &hdr->daddr, be16_to_cpu(th->dest), dif, sdif);
    }
    if (!sk)
        goto no_tcp_socket;

process:
    if (sk->sk_state == TCP_TIME_WAIT)
        goto do_time_wait;

    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        request_sock *req = &tcp_rsk(sk)->req;
        // The lookup's reference is on the request, and the listener is borrowed through it. That
        // is why lsk gets a hold of its own before the request may go away.
        sock *lsk = req->rsk_listener;
        bool req_stolen = false;
        // Settled before the request is used, since a corrupt ACK must not create a child.
        if (tcp_checksum_complete(skb)) {
            reqsk_put_sk(sk);
            count_csum_error(net);
            goto discard_it;
        }
        // The listener has stopped listening since the SYN. The request is dropped together with
        // its reference, and a new lookup may find another listener on the port.
        if (lsk->sk_state != TCP_LISTEN) {
            inet_csk_reqsk_queue_drop_and_put(lsk, req);
            goto lookup;
        }
        sock_hold(lsk);
        refcounted = true;
        sock *nsk = nullptr;
        if (!tcp_filter(lsk, skb)) {
            // The filter may trim or move the segment, so the headers are read again before the
            // control block is filled from them.
            th = reinterpret_cast<const tcphdr *>(skb->data);
            hdr = ipv6_hdr(skb);
            tcp_v6_fill_cb(skb, hdr, th);
            nsk = tcp_check_req(lsk, skb, req, false, &req_stolen);
        }
        if (!nsk) {
            // sk still names the request here, so its reference goes first. sk then becomes the
            // listener, which lets the shared exit release the hold taken above.
            reqsk_put_sk(sk);
            sk = lsk;
            if (req_stolen) {
                // Another context completed the request: find its child.
                tcp_v6_restore_cb(skb);
                sock_put(lsk);
                goto lookup;
            }
            goto discard_and_relse;
        }
        // The segment does not complete this request, so the listener handles it like a new
        // arrival. The control block is restored because the common path below fills it again.
        if (nsk == lsk) {
            reqsk_put_sk(sk);
            tcp_v6_restore_cb(skb);
            sk = lsk;
        } else {
            // If the child refuses the segment, the peer gets a reset and the drop is counted on
            // the listener, whose hold is returned at discard_and_relse.
            if (tcp_child_process(lsk, nsk, skb)) {
                tcp_v6_send_reset(nsk, skb);
                sk = lsk;
                goto discard_and_relse;
            }
            sock_put(lsk);
            return 0;
        }
    }

    // Drops segments that crossed more routers than the socket allows: with min_hopcount 255, a
    // hop limit of 254 fails.
    if (hdr->hop_limit < tcp_sk(sk)->min_hopcount) {
        NET_INC_STATS(net, NET_MIB_TCP_MIN_TTL_DROP);
        goto discard_and_relse;
    }
    if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb))
        goto discard_and_relse;
    if (tcp_filter(sk, skb))
        goto discard_and_relse;
    th = reinterpret_cast<const tcphdr *>(skb->data);
    hdr = ipv6_hdr(skb);
    tcp_v6_fill_cb(skb, hdr, th);
    // The segment may wait in a queue longer than the device exists, so the pointer is not kept.
    // The interface index remains in the control block.
    skb->dev = nullptr;

    // A listener's segments skip the owner test and the backlog.
    if (sk->sk_state == TCP_LISTEN) {
        tcp_v6_do_rcv(sk, skb);
        goto put_and_return;
    }

    {
        sk->sk_incoming_cpu = 0;
        const u16 gsegs = skb_sinfo(skb)->gso_segs;
        const u32 segs = gsegs ? gsegs : 1;
        tcp_sk(sk)->segs_in += segs;
        if (skb->len > tcp_doff(th) * 4)
            tcp_sk(sk)->data_segs_in += segs;
        // The socket's spin lock is empty on one processor.
        if (!sock_owned_by_user(sk)) {
            // Detached before processing, so that code run there does not find a buffer this path
            // is about to free.
            skbuff *cached = sk->sk_rx_skb_cache;
            sk->sk_rx_skb_cache = nullptr;
            tcp_v6_do_rcv(sk, skb);
            if (cached)
                kfree_skb(cached);
        } else if (tcp_add_backlog(sk, skb)) {
            goto discard_and_relse;
        }
    }

put_and_return:
    if (refcounted)
        sock_put(sk);
    return 0;

no_tcp_socket:
    // The reply code reads the interface from the moved parameters, so the control block is filled
    // even though no socket will use it. A bad checksum gets no reset, because the ports in such a
    // segment may be wrong.
    tcp_v6_fill_cb(skb, hdr, th);
    if (tcp_checksum_complete(skb))
        count_csum_error(net);
    else
        tcp_v6_send_reset(nullptr, skb);
discard_it:
    kfree_skb(skb);
    return 0;

// For failures after a socket was found: the drop is counted on it while the reference still holds
// it.
discard_and_relse:
    sk_drops_add(sk, skb);
    kfree_skb(skb);
    if (refcounted)
        sock_put(sk);
    return 0;

// The lookup's time-wait reference must be released once on each road from here: by inet_twsk_put,
// by inet_twsk_deschedule_put, or by the core for TCP_TW_SUCCESS. The segment is freed at the end,
// unless a listener takes it over.
do_time_wait:
    tcp_v6_fill_cb(skb, hdr, th);
    if (tcp_checksum_complete(skb)) {
        inet_twsk_put(sk);
        count_csum_error(net);
        goto discard_it;
    }
    switch (tcp_timewait_state_process(sk, skb, th)) {
    // A new SYN for an old connection: the time-wait socket is retired and the segment starts over
    // at process with a listener. The control block has been moved by now, hence the after-move
    // interface helpers. When no listener is found, the old acknowledgement is sent instead.
    case TCP_TW_SYN: {
        sock *sk2 = inet6_lookup_listener(net, &tcp_hashinfo, skb, (int)(tcp_doff(th) * 4),
                                          &ipv6_hdr(skb)->saddr, th->source, &ipv6_hdr(skb)->daddr,
                                          be16_to_cpu(th->dest), tcp_v6_iif_l3_slave(skb), tcp_v6_sdif(skb));
        if (sk2) {
            inet_twsk_deschedule_put(sk);
            sk = sk2;
            tcp_v6_restore_cb(skb);
            // The listener lookup took no reference, so the shared exits must not drop one.
            refcounted = false;
            goto process;
        }
        tcp_v6_timewait_ack(sk, skb);
        break;
    }
    case TCP_TW_ACK:
        tcp_v6_timewait_ack(sk, skb);
        break;
    case TCP_TW_RST:
        tcp_v6_send_reset(sk, skb);
        inet_twsk_deschedule_put(sk);
        break;
    case TCP_TW_SUCCESS:
        break; // the core dropped the time-wait reference
    }
    goto discard_it;
}

// Looks for an established socket ahead of tcp_v6_rcv, so that the route cached on it can be used
// for the segment. A segment for another host, too short or without a match is left without a
// socket, and tcp_v6_rcv does its own lookup.
void tcp_v6_early_socket_demux(skbuff *skb)
{
    if (skb->pkttype != PACKET_HOST)
        return;
    // skb->data does not point at the TCP header yet, so the transport offset is added to the
    // length that must be present.
    if (!skb_may_pull(skb, (unsigned int)skb_transport_offset(skb) + sizeof(tcphdr)))
        return;
    const ipv6hdr *hdr = ipv6_hdr(skb);
    const tcphdr *th = tcp_hdr(skb);
    if (tcp_doff(th) < 5)
        return;
    sock *sk = __inet6_lookup_established(dev_net(skb->dev), &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                                          be16_to_cpu(th->dest), inet6_iif_pre(skb), inet6_sdif_pre(skb));
    if (!sk)
        return;
    // The lookup's reference travels with skb. sock_edemux releases it if the segment is freed
    // before tcp_v6_rcv takes it over.
    skb->sk = sk;
    skb->destructor = sock_edemux;
    if (sk_fullsock(sk)) {
        dst *d = READ_ONCE(sk->sk_rx_dst);
        // The route's own check, where it has one, may turn d into nullptr. The route is then lent
        // without a reference, provided the segment came in on the interface it was cached for.
        if (d && d->ops && d->ops->check)
            d = d->ops->check(d, inet6_sk(sk)->rx_dst_cookie);
        if (d && inet_sk(sk)->rx_dst_ifindex == skb->iif)
            skb_dst_set_noref(skb, d);
    }
}

// Caches the segment's route for later input. dst_hold_safe fails for a route already on its way
// out, and then nothing is cached. The interface and cookie stored beside it are what
// tcp_v6_do_rcv and early demux compare before using it.
void inet6_sk_rx_dst_set(sock *sk, const skbuff *skb)
{
    dst *d = skb_dst(skb);
    if (d && dst_hold_safe(d)) {
        sk->sk_rx_dst = d;
        inet_sk(sk)->rx_dst_ifindex = skb->iif;
        inet6_sk(sk)->rx_dst_cookie = ipv6_route_cookie(reinterpret_cast<ipv6_route *>(d));
    }
}

// ---- ICMPv6 errors ----

void tcp_v6_mtu_reduced(sock *sk)
{
    // The report may have been deferred until the owner let go, and the socket may have closed
    // meanwhile. Neither a closed socket nor a listener has segments to shrink.
    if ((1u << sk->sk_state) & ((1u << TCP_LISTEN) | (1u << TCP_CLOSE)))
        return;
    tcp_sock *tp = tcp_sk(sk);
    const u32 mtu = READ_ONCE(tp->mtu_info);
    // An increase is never applied here.
    if ((u32)tcp_mtu_to_mss(sk, (int)mtu) >= tp->mss_cache)
        return;
    dst *d = inet6_csk_update_pmtu(sk, mtu);
    if (!d)
        return;
    // Acts when the route now carries less than the socket assumes. Going from 1500 to 1280 lowers
    // the MSS, and segments that have become too big are sent again without waiting for the timer.
    if (tp->icsk_pmtu_cookie > dst_mtu(d)) {
        tcp_sync_mss(sk, dst_mtu(d));
        tcp_simple_retransmit(sk);
    }
}

// The error quotes a packet this host sent, with its IPv6 header at skb->data and its TCP header
// at offset. The lookup therefore takes the quoted destination as the peer. Full sockets leave
// through out, which drops the lookup's reference; time-wait and request sockets are finished
// before that.
int tcp_v6_err(skbuff *skb, void *, u8 type, u8 code, int offset, __be32 info)
{
    const ipv6hdr *hdr = reinterpret_cast<const ipv6hdr *>(skb->data);
    const tcphdr *th = reinterpret_cast<const tcphdr *>(skb->data + offset);
    net_namespace *net = dev_net(skb->dev);
    sock *sk = __inet6_lookup_established(net, &tcp_hashinfo, &hdr->daddr, th->dest, &hdr->saddr,
                                          be16_to_cpu(th->source), skb->dev->ifindex, inet6_sdif_pre(skb));
    if (!sk) {
        icmp6_stats_inc(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
        return -ENOENT;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(sk);
        return 0;
    }
    const u32 seq = be32_to_cpu(th->seq);
    int err = 0;
    const bool fatal = icmpv6_err_convert(type, code, &err) != 0;
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        tcp_req_err(sk, seq, fatal);
        return 0;
    }

    tcp_sock *tp = tcp_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    const bool owned = sock_owned_by_user(sk);
    // Bottom halves off and the socket's spin lock: empty on one processor.
    if (owned && type != ICMPV6_PKT_TOOBIG_TYPE)
        NET_INC_STATS(net, NET_MIB_LOCK_DROPPED_ICMPS);
    if (sk->sk_state == TCP_CLOSE)
        goto out;
    if (ipv6_hdr(skb)->hop_limit < tp->min_hopcount) {
        NET_INC_STATS(net, NET_MIB_TCP_MIN_TTL_DROP);
        goto out;
    }
    {
        request_sock *fastopen = tp->fastopen_rsk;
        const u32 snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
        // The quoted number must lie between snd_una and snd_nxt. Signed differences keep this
        // right across a wrap: with snd_una 0xfffffff0 and snd_nxt 0x10, a seq of 4 is accepted. A
        // listener has no such range and skips the test.
        if (sk->sk_state != TCP_LISTEN && !((s32)(seq - snd_una) >= 0 && (s32)(tp->snd_nxt - seq) >= 0)) {
            NET_INC_STATS(net, NET_MIB_OUT_OF_WINDOW_ICMPS);
            goto out;
        }
        if (type == NDISC_REDIRECT_TYPE) {
            // While a process holds the socket the redirect is skipped, not deferred.
            if (!owned) {
                dst *d = __sk_dst_check(sk, np->dst_cookie);
                if (d && d->ops && d->ops->redirect)
                    d->ops->redirect(d, sk, skb);
            }
            goto out;
        }
        if (type == ICMPV6_PKT_TOOBIG_TYPE) {
            const u32 mtu = be32_to_cpu(info);
            // Nothing changes for listeners, for sockets told to ignore path MTU reports, and for
            // values below the 1280 bytes IPv6 guarantees.
            if (sk->sk_state == TCP_LISTEN || np->pmtudisc == IP_PMTUDISC_INTERFACE ||
                np->pmtudisc == IP_PMTUDISC_OMIT || mtu < IPV6_MIN_MTU)
                goto out;
            // Stored before the branch because tcp_v6_mtu_reduced reads it from here, now or when
            // the owner releases the socket. A second report in the meantime replaces the value
            // but takes no further reference, since the flag is already set.
            WRITE_ONCE(tp->mtu_info, mtu);
            if (!owned)
                tcp_v6_mtu_reduced(sk);
            else if (!(__atomic_fetch_or(&sk->sk_tsq_flags, 1ul << TCP_MTU_REDUCED_DEFERRED, __ATOMIC_ACQ_REL) &
                       (1ul << TCP_MTU_REDUCED_DEFERRED)))
                sock_hold(sk); // the owner's release runs it and drops this
            goto out;
        }

        switch (sk->sk_state) {
        case TCP_SYN_SENT:
        case TCP_SYN_RECV:
            // A fast-open socket that was already accepted is treated as connected by the code
            // after the switch.
            if (fastopen && !fastopen->sk)
                break;
            ipv6_sock_icmp_error_queue(sk, skb, err, th->dest, be32_to_cpu(info),
                                       const_cast<u8 *>(reinterpret_cast<const u8 *>(th)));
            // With no owner active the attempt fails at once and the socket is finished. Otherwise
            // the error is noted as soft, so that the socket is not closed while a process works
            // on it.
            if (!owned) {
                WRITE_ONCE(sk->sk_err, err);
                if (sk->sk_error_report)
                    sk->sk_error_report(sk);
                tcp_done(sk);
            } else {
                WRITE_ONCE(sk->sk_err_soft, err);
            }
            goto out;
        case TCP_LISTEN:
            break;
        default:
            // A missing route is not a sign of congestion, so the retransmit timer's backoff may
            // be taken back.
            if (!fastopen && type == ICMPV6_DEST_UNREACH_TYPE && code == ICMPV6_DEST_UNREACH_NOROUTE)
                tcp_ld_RTO_revert(sk, seq);
            break;
        }
        // A connection survives most network errors. The hard error is set when the user asked for
        // it through recverr and no process holds the socket; otherwise it stays soft.
        if (!owned && np->recverr) {
            WRITE_ONCE(sk->sk_err, err);
            if (sk->sk_error_report)
                sk->sk_error_report(sk);
        } else {
            WRITE_ONCE(sk->sk_err_soft, err);
        }
    }
out:
    sock_put(sk);
    return 0;
}

// ---- Requests and child sockets ----

namespace {

constexpr u32 INET_ECN_ECT_0 = 2;

u32 route_metric_u32(const dst *d, int metric)
{
    const u32 *m = dst_metrics_ptr(d);
    return m ? m[metric - 1] : 0;
}

// Tells whether the SYN is worth keeping: the child needs its headers for the latched options, and
// the reply needs them to reflect the flow label.
inline bool listener_wants_options(const sock *sk)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    return np && ((np->rxopt & RXOPT_LATCHED) || np->repflow);
}

void tcp_listendrop(sock *sk)
{
    atomic_inc(&sk->sk_drops);
    NET_INC_STATS(sock_net(sk), NET_MIB_LISTEN_DROPS);
}

} // namespace

void tcp_v6_init_req(request_sock *req, const sock *sk_listener, skbuff *skb)
{
    tcp_request_sock *ireq = tcp_rsk(req);
    sock *rsk = &ireq->req_common;
    const ipv6hdr *h = ipv6_hdr(skb);
    ipv6_addr_copy(rsk->sk_v6_daddr, h->saddr.s6_addr);
    ipv6_addr_copy(rsk->sk_v6_rcv_saddr, h->daddr.s6_addr);
    // A link-local peer can be reached through just one link, so the arriving interface is fixed
    // in the request. A listener bound to a device already settles this, except when the segment
    // came through an L3 slave.
    if ((!sk_listener->sk_bound_dev_if || tcp_l3slave(skb)) && (ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL))
        ireq->ir_iif = tcp_v6_iif(skb);
    if (!TCP_SKB_CB(skb)->tcp_tw_isn && listener_wants_options(sk_listener)) {
        // The request holds a reference of its own until the child is set up or the request is
        // destroyed.
        refcount_inc(&skb->users);
        ireq->pktopts = skb;
    }
}

dst *tcp_v6_route_req(const sock *sk, ipv6_flow_key *fl, const request_sock *req)
{
    return inet6_csk_route_req(sk, fl, req, IPPROTO_TCP);
}

u32 tcp_v6_init_seq(const skbuff *skb)
{
    const ipv6hdr *h = ipv6_hdr(skb);
    // The SYN's destination is passed first because the number is computed from this host's side;
    // tcp_v6_connect also puts its own address and port first.
    return secure_tcpv6_seq(reinterpret_cast<const u32 *>(h->daddr.s6_addr),
                            reinterpret_cast<const u32 *>(h->saddr.s6_addr), tcp_hdr(skb)->dest,
                            tcp_hdr(skb)->source);
}

u32 tcp_v6_init_ts_off(const net_namespace *net, const skbuff *skb)
{
    const ipv6hdr *h = ipv6_hdr(skb);
    return secure_tcpv6_ts_off(net, reinterpret_cast<const u32 *>(h->daddr.s6_addr),
                               reinterpret_cast<const u32 *>(h->saddr.s6_addr));
}

// Uses up d, or finds a route itself when d is null. A missing route or buffer gives -ENOMEM. fl6
// may be null, and then a cleared key on the stack serves for this one packet.
int tcp_v6_send_synack(const sock *sk, dst *d, ipv6_flow_key *fl6, request_sock *req, void *foc, int synack_type,
                       skbuff *syn_skb)
{
    tcp_request_sock *ireq = tcp_rsk(req);
    const ipv6_sock_info *np = inet6_sk(sk);
    net_namespace *net = sock_net(sk);
    ipv6_flow_key local_fl;
    ipv6_record_clear(&local_fl);
    ipv6_flow_key *fl = fl6 ? fl6 : &local_fl;
    if (!d) {
        d = inet6_csk_route_req(sk, fl, req, IPPROTO_TCP);
        if (!d)
            return -ENOMEM;
    }
    skbuff *skb = tcp_make_synack(sk, d, req, foc, synack_type, syn_skb);
    if (!skb) {
        dst_release(d);
        return -ENOMEM;
    }
    const sock *rsk = &ireq->req_common;
    tcp_v6_csum_fill(skb, as_in6(rsk->sk_v6_rcv_saddr), as_in6(rsk->sk_v6_daddr));
    ipv6_addr_copy(fl->daddr, rsk->sk_v6_daddr);
    // The label to reflect is read from the SYN kept by tcp_v6_init_req; if none was kept, the
    // key's label stays as it was.
    if (np->repflow && ireq->pktopts)
        fl->flowlabel = cpu_to_be32(ip6_flowlabel_of(ipv6_hdr(ireq->pktopts)));
    // Reflection copies the peer's class but keeps the socket's own ECN bits: a syn_tos of 0xba
    // with a socket class of 0x01 gives 0xb9.
    u8 tclass = tcp_reflect_tos(net) ? (u8)((ireq->syn_tos & ~INET_ECN_MASK) | (np->tclass & INET_ECN_MASK))
                                      : np->tclass;
    // The needs-ECN question of socket-operation programs: none attach yet.
    (void)INET_ECN_ECT_0;
    // If the SYN-ACK already carries a route, this one is surplus and is released; otherwise the
    // buffer takes it over.
    if (!skb->dst_ref)
        skb_dst_set(skb, d);
    else
        dst_release(d);
    skb->priority = sk->sk_priority;
    // The transmit options travel with the route: ip6_xmit takes none.
    int err = ip6_xmit(sk, skb, fl, skb->mark ? skb->mark : sk->sk_mark, tclass, -1);
    return err == 2 ? 0 : err; // congestion counts as sent
}

// Frees the SYN or cookie ACK kept for the options. tcp_v6_syn_recv_sock clears pktopts when it
// takes the buffer, so it is not freed twice.
void tcp_v6_reqsk_destructor(request_sock *req)
{
    tcp_request_sock *ireq = tcp_rsk(req);
    ireq->ipv6_opt = nullptr; // the request owns no copy of its own here
    if (ireq->pktopts) {
        kfree_skb(ireq->pktopts);
        ireq->pktopts = nullptr;
    }
}

int tcp_v6_conn_request(sock *sk, skbuff *skb)
{
    if (skb->protocol == cpu_to_be16(ETH_P_IP))
        return tcp_v4_conn_request(sk, skb);
    // A SYN is accepted for an address of this host, not for a multicast group. Returning 0 drops
    // it without a reset.
    if (!route_is_local(skb)) {
        tcp_listendrop(sk);
        return 0;
    }
    // A mapped address stands for an IPv4 peer and cannot be answered over IPv6, so such a source
    // is counted as a header error and dropped.
    if (ipv6_addr_v4mapped(&ipv6_hdr(skb)->saddr)) {
        ip6_stats_inc(sock_net(sk), nullptr, IPSTATS_MIB_INHDRERRORS);
        return 0;
    }
    return tcp_conn_request(&tcpv6_request_sock_ops, &tcpv6_request_af_ops, sk, skb);
}

// Makes the child socket when a handshake completes, points it at the peer and enters it in the
// hash tables. On the IPv6 road d is used up: released on an early failure, owned by the child
// later. *own_req tells whether this call's child went into the table. req_unhash is null on the
// cookie road, where no request was hashed.
sock *tcp_v6_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst *d, request_sock *req_unhash,
                           bool *own_req)
{
    tcp_request_sock *ireq = tcp_rsk(req);
    const ipv6_sock_info *np = inet6_sk(sk);
    sock *lsk = const_cast<sock *>(sk);
    net_namespace *net = sock_net(sk);

    if (skb->protocol == cpu_to_be16(ETH_P_IP)) {
        // The IPv4 code makes the child and the IPv6 part is added afterwards. The mapped table
        // and the IPv4 backlog handler then send the child's traffic through IPv4, while the user
        // still sees an IPv6 socket.
        sock *child = tcp_v4_syn_recv_sock(sk, skb, req, d, req_unhash, own_req);
        if (!child)
            return nullptr;
        tcp_sock *ct = tcp_sk(child);
        ipv6_sock_info *cnp = &ct->inet6;
        ct->inet.pinet6 = cnp;
        // The copy also brings the listener's pointers. Those to its lists, options and kept
        // packet are cleared below, or both sockets would free the same objects.
        memcpy(cnp, np, sizeof(*cnp));
        ipv6_addr_copy(cnp->saddr.s6_addr, child->sk_v6_rcv_saddr);
        ct->icsk_af_ops = &tcpv6_mapped_af_ops;
        child->sk_backlog_rcv = tcp_v4_do_rcv;
        cnp->mcast_memberships = nullptr;
        cnp->ipv6_ac_list = nullptr;
        cnp->ipv6_fl_list = nullptr;
        cnp->pktoptions = nullptr;
        cnp->opt = nullptr;
        const dst *in = skb_dst(skb);
        const int rt_iif = in ? reinterpret_cast<const ipv4_route *>(in)->rt_iif : 0;
        cnp->mcast_oif = rt_iif ? rt_iif : skb->iif;
        cnp->mcast_hops = ip_hdr(skb)->ttl;
        cnp->rcv_flowinfo = 0;
        if (np->repflow)
            cnp->flow_label = 0;
        tcp_sync_mss(child, ct->icsk_pmtu_cookie);
        return child;
    }

    if (sk->sk_ack_backlog > sk->sk_max_ack_backlog) {
        NET_INC_STATS(net, NET_MIB_LISTEN_OVERFLOWS);
        if (d)
            dst_release(d);
        tcp_listendrop(lsk);
        return nullptr;
    }
    ipv6_flow_key fl6;
    if (!d) {
        d = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP);
        if (!d) {
            tcp_listendrop(lsk);
            return nullptr;
        }
    }
    sock *newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk) {
        dst_release(d);
        tcp_listendrop(lsk);
        return nullptr;
    }
    tcp_sock *newtp = tcp_sk(newsk);
    ipv6_sock_info *newnp = &newtp->inet6;
    newsk->sk_gso_type = SKB_GSO_TCPV6;
    inet6_sk_rx_dst_set(newsk, skb);
    newtp->inet.pinet6 = newnp;
    memcpy(newnp, np, sizeof(*newnp));
    // From here the child owns d, so later failures tear down the child and do not release the
    // route themselves.
    inet6_csk_store_route(newsk, d);

    const sock *rsk = &ireq->req_common;
    ipv6_addr_copy(newsk->sk_v6_daddr, rsk->sk_v6_daddr);
    ipv6_addr_copy(newnp->saddr.s6_addr, rsk->sk_v6_rcv_saddr);
    ipv6_addr_copy(newsk->sk_v6_rcv_saddr, rsk->sk_v6_rcv_saddr);
    newsk->sk_bound_dev_if = ireq->ir_iif;
    newtp->inet.inet_opt = nullptr;
    newnp->mcast_memberships = nullptr;
    newnp->ipv6_ac_list = nullptr;
    newnp->ipv6_fl_list = nullptr;
    newnp->pktoptions = nullptr;
    newnp->opt = nullptr;
    const ipv6hdr *h = ipv6_hdr(skb);
    newnp->mcast_oif = tcp_v6_iif(skb);
    newnp->mcast_hops = h->hop_limit;
    newnp->rcv_flowinfo = cpu_to_be32(ip6_flowinfo_word(h) & IPV6_FLOWINFO_MASK);
    if (np->repflow)
        newnp->flow_label = cpu_to_be32(ip6_flowlabel_of(h));
    if (tcp_reflect_tos(net))
        newnp->tclass = (u8)(ip6_tclass_of(h) & ~INET_ECN_MASK);

    // Options set on the request win over the listener's. The child gets a copy of its own, so
    // closing either socket leaves the other's options alone.
    ipv6_opt_set *opt = ireq->ipv6_opt ? ireq->ipv6_opt : np->opt;
    if (opt)
        newnp->opt = ipv6_dup_options(newsk, opt);
    // Must be set before tcp_sync_mss below, because extension headers take room from the segment.
    // With no options, or when the copy fails, it is 0.
    newtp->icsk_ext_hdr_len = newnp->opt ? (u16)(newnp->opt->opt_flen + newnp->opt->opt_nflen) : 0;

    tcp_ca_openreq_child(newsk, d);
    tcp_sync_mss(newsk, dst_mtu(d));
    // The route's metric comes first, then the route's default, and a smaller value set by the
    // user lowers the result. A default of 1440 with a user value of 1300 advertises 1300.
    u32 advmss = route_metric_u32(d, RTAX_ADVMSS);
    if (!advmss && d->ops && d->ops->default_advmss)
        advmss = d->ops->default_advmss(d);
    const tcp_sock *ltp = tcp_sk(sk);
    if (ltp->user_mss && ltp->user_mss < advmss)
        advmss = ltp->user_mss;
    newtp->advmss = (u16)advmss;
    tcp_initialize_rcv_mss(newsk);
    newtp->inet.inet_saddr = cpu_to_be32(0x7f000006); // 127.0.0.6: the IPv4 view
    newsk->skc_daddr = newsk->skc_rcv_saddr = newtp->inet.inet_saddr;

    // The child has to share the listener's port before it is hashed. On failure it already owns a
    // route and other state, so it is closed through tcp_done and not simply freed.
    if (__inet_inherit_port(sk, newsk) < 0) {
        inet_csk_prepare_forced_close(newsk);
        tcp_done(newsk);
        tcp_listendrop(lsk);
        return nullptr;
    }
    bool found_dup_sk = false;
    *own_req = inet_ehash_nolisten(newsk, req_unhash ? req_to_sk(req_unhash) : nullptr, &found_dup_sk);
    // The winner takes the saved SYN and the kept packet. Clearing the request's pointers keeps
    // its clean-up from freeing them as well.
    if (*own_req) {
        newtp->saved_syn = req->saved_syn;
        req->saved_syn = nullptr;
        if (skbuff *kept = ireq->pktopts) {
            skbuff *clone = skb_clone(kept, GFP_ATOMIC);
            // The child keeps a clone charged to its own receive buffer. If that would overflow,
            // it starts without stored options; the connection itself is not affected.
            if (clone && atomic_read(&newsk->sk_rmem_alloc) + (int)clone->charged_size > newsk->sk_rcvbuf &&
                !clone->pfmemalloc) {
                kfree_skb(clone);
                clone = nullptr;
            }
            kfree_skb(kept);
            ireq->pktopts = nullptr;
            if (clone) {
                skb_set_owner_r(clone, newsk);
                tcp_v6_restore_cb(clone);
                newnp->pktoptions = clone;
            }
        }
    } else if (!req_unhash && found_dup_sk) {
        // The cookie road met a child already made for this tuple.
        sock_gen_put(newsk);
        return nullptr;
    }
    // With a hashed request a child is returned even when *own_req is false, so the caller must
    // look at that flag before using it.
    return newsk;
}

// For the packet-program cookie helper: a cookie for the SYN, and the
// listener's overflow stamp refreshed so that the final ACK is checked.
u16 tcp_v6_syncookie_make(sock *sk, const ipv6hdr *iph, tcphdr *th, u32 *cookie)
{
    u16 mss = tcp_get_syncookie_mss(&tcpv6_request_sock_ops, &tcpv6_request_af_ops, sk, th);
    if (!mss)
        return 0;
    *cookie = __cookie_v6_init_sequence(iph, th, &mss);
    const u32 now = (u32)jiffies;
    reuseport_group *g = sk->sk_reuseport ? rcu_dereference(sk->sk_reuseport_cb) : nullptr;
    // This picks the same stamp that synq_overflow_stamp reads, the group's if there is one and
    // else the socket's. Writing the other would let the final ACK be turned away as having no
    // recent overflow.
    u32 *stamp = g ? &g->synq_overflow_ts : &tcp_sk(sk)->rx_opt_ts_recent_stamp;
    // Refreshes the stamp about once a second at most, which spares a shared cache line during a
    // flood of SYNs.
    if ((s32)(now - (READ_ONCE(*stamp) + HZ)) > 0)
        WRITE_ONCE(*stamp, now);
    return mss;
}

// ---- Connect ----

static void tcp_v6_init_sock_ops(sock *sk)
{
    // tcp_v6_connect replaces this table with the mapped one when the peer turns out to be an IPv4
    // address.
    tcp_sk(sk)->icsk_af_ops = &tcpv6_af_ops;
}

int tcp_v6_init_sock(sock *sk)
{
    tcp_init_sock(sk);
    tcp_v6_init_sock_ops(sk);
    return 0;
}

int tcp_v6_pre_connect(sock *sk, void *uaddr, int addr_len)
{
    // Tested here as well as in tcp_v6_connect, because a filter program may read the address
    // before connect runs.
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (cgroup_bpf_enabled())
        return __cgroup_bpf_run_filter_sock_addr(sk, static_cast<sockaddr *>(uaddr), BPF_CGROUP_INET6_CONNECT,
                                                 nullptr);
    return 0;
}

// Checks and completes the address, hands a mapped one to IPv4, and otherwise finds a route and
// source address, takes a port and sends the SYN. Up to the route lookup the socket keeps its old
// state; after the change to TCP_SYN_SENT a failure goes through late_failure, which returns it to
// TCP_CLOSE.
int tcp_v6_connect(sock *sk, void *uaddr, int addr_len)
{
    auto *usin = static_cast<sockaddr_in6 *>(uaddr);
    tcp_sock *tp = tcp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    net_namespace *net = sock_net(sk);

    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);

    if (np->sndflow) {
        // The two ECN bits are not the user's to choose, so they are cut out of the traffic class.
        fl6.flowlabel = usin->sin6_flowinfo & cpu_to_be32(IPV6_FLOWINFO_MASK & ~(3u << 20));
        if (fl6.flowlabel & cpu_to_be32(IPV6_FLOWLABEL_MASK)) {
            // The lookup tells whether this socket may use the label. The reference is dropped
            // again, since just the label's value is needed later.
            ip6_fl_record *fl = fl6_sock_label_lookup(sk, fl6.flowlabel);
            if (IS_ERR(fl))
                return -EINVAL;
            if (fl)
                fl6_sock_label_put(fl);
        }
    }

    // The unspecified destination means this host.
    if (ipv6_addr_any(&usin->sin6_addr)) {
        // A socket bound to a mapped address can reach just IPv4, so it gets the IPv4 loopback in
        // mapped form; others get the IPv6 loopback.
        if (ipv6_addr_v4mapped(as_in6(sk->sk_v6_rcv_saddr))) {
            memset(&usin->sin6_addr, 0, 16);
            usin->sin6_addr.s6_addr[10] = usin->sin6_addr.s6_addr[11] = 0xff;
            usin->sin6_addr.s6_addr[12] = 127;
            usin->sin6_addr.s6_addr[15] = 1;
        } else {
            memset(&usin->sin6_addr, 0, 16);
            usin->sin6_addr.s6_addr[15] = 1;
        }
    }
    const int addr_type = ipv6_addr_type(&usin->sin6_addr);
    if (addr_type & IPV6_ADDR_MULTICAST)
        return -ENETUNREACH;
    if (addr_type & IPV6_ADDR_LINKLOCAL) {
        // A link-local address needs an interface, from the scope id if the caller's structure is
        // long enough to hold one, else from an earlier binding. A scope other than the bound
        // device passes if that device is the scope's L3 master, and the socket is then bound to
        // the scope itself.
        if (addr_len >= (int)sizeof(sockaddr_in6) && usin->sin6_scope_id) {
            const int scope = (int)usin->sin6_scope_id;
            bool agrees = !sk->sk_bound_dev_if || sk->sk_bound_dev_if == scope;
            if (!agrees) {
                const net_device *dev = dev_get_by_index_rcu(net, scope);
                agrees = dev && l3mdev_master_ifindex_rcu(dev) == sk->sk_bound_dev_if;
            }
            if (!agrees)
                return -EINVAL;
            sk->sk_bound_dev_if = scope;
        }
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }

    // Timestamps remembered from another peer would make the new peer's segments look old, so they
    // are cleared. Setting write_seq to 0 makes the code below draw a new initial number.
    if (tp->rx_opt_ts_recent_stamp && memcmp(sk->sk_v6_daddr, usin->sin6_addr.s6_addr, 16)) {
        tp->rx_opt_ts_recent = 0;
        tp->rx_opt_ts_recent_stamp = 0;
        tp->write_seq = 0;
    }
    ipv6_addr_copy(sk->sk_v6_daddr, usin->sin6_addr.s6_addr);
    np->flow_label = fl6.flowlabel;

    // The table and backlog handler change before tcp_v4_connect, since the SYN sent there already
    // needs the IPv4 operations. If it fails, the IPv6 ones are put back so that the socket can be
    // tried with another address.
    if (addr_type & IPV6_ADDR_MAPPED) {
        if (sk->sk_ipv6only)
            return -ENETUNREACH;
        const u16 exthdrlen = tp->icsk_ext_hdr_len;
        tp->icsk_af_ops = &tcpv6_mapped_af_ops;
        sk->sk_backlog_rcv = tcp_v4_do_rcv;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = usin->sin6_port;
        memcpy(&sin.sin_addr, usin->sin6_addr.s6_addr + 12, 4);
        const int err = tcp_v4_connect(sk, reinterpret_cast<sockaddr *>(&sin), (int)sizeof(sin));
        if (err) {
            tp->icsk_ext_hdr_len = exthdrlen;
            tp->icsk_af_ops = &tcpv6_af_ops;
            sk->sk_backlog_rcv = tcp_v6_do_rcv;
            sk->skc_dport = 0;
            sk->sk_route_caps = 0;
            return err;
        }
        // The local address is the IPv4 one in mapped form.
        memset(sk->sk_v6_rcv_saddr, 0, 10);
        sk->sk_v6_rcv_saddr[10] = sk->sk_v6_rcv_saddr[11] = 0xff;
        memcpy(sk->sk_v6_rcv_saddr + 12, &sk->skc_rcv_saddr, 4);
        ipv6_addr_copy(np->saddr.s6_addr, sk->sk_v6_rcv_saddr);
        return 0;
    }

    // Noted before the fields are filled in. With no bound address, the source that routing puts
    // into fl6 becomes the socket's address below.
    const bool saddr_any = ipv6_addr_any(as_in6(sk->sk_v6_rcv_saddr));
    fl6.flowi6_proto = IPPROTO_TCP;
    ipv6_addr_copy(fl6.daddr, sk->sk_v6_daddr);
    ipv6_addr_copy(fl6.saddr, saddr_any ? np->saddr.s6_addr : sk->sk_v6_rcv_saddr);
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.flowlabel = cpu_to_be32(((u32)np->tclass << 20)) | np->flow_label;
    fl6.uli.ports.dport = usin->sin6_port;
    fl6.uli.ports.sport = inet->inet_sport;
    fl6.flowi6_uid = sk->sk_uid;
    in6_addr final;
    // With a routing header the lookup is made for the first hop, while final keeps the real
    // destination.
    const in6_addr *final_p = fl6_update_dst(&fl6, np->opt, &final);
    dst *d = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
    if (IS_ERR(d)) {
        // The state has not changed yet, so clearing the port and the route capabilities is enough
        // here.
        sk->skc_dport = 0;
        sk->sk_route_caps = 0;
        return (int)PTR_ERR(d);
    }
    if (saddr_any)
        ipv6_addr_copy(sk->sk_v6_rcv_saddr, fl6.saddr);
    ipv6_addr_copy(np->saddr.s6_addr, fl6.saddr);
    inet->inet_saddr = cpu_to_be32(0x7f000006); // 127.0.0.6: the IPv4 view
    sk->skc_rcv_saddr = inet->inet_saddr;
    sk->sk_gso_type = SKB_GSO_TCPV6;
    inet6_csk_store_route(sk, d);

    // Extension headers take room from the segments, so their length must be known before an MSS
    // is computed for the SYN.
    tp->icsk_ext_hdr_len = np->opt ? (u16)(np->opt->opt_flen + np->opt->opt_nflen) : 0;
    tp->mss_clamp = TCP6_MSS_CLAMP;
    sk->skc_dport = usin->sin6_port;
    // The state changes before the socket is hashed, because a socket found in the table must
    // already be ready for a SYN-ACK.
    tcp_set_state(sk, TCP_SYN_SENT);
    int err = inet6_hash_connect(tcp_death_row(net), sk);
    if (err)
        goto late_failure;
    sk->sk_txhash = get_random_u32();
    if (!sk->sk_txhash)
        sk->sk_txhash = 1; // never 0: 0 means no hash
    // A socket under repair gets its sequence number and timestamp offset from the connection
    // being restored, so neither is drawn here.
    if (!tp->repair) {
        if (!tp->write_seq)
            tp->write_seq = secure_tcpv6_seq(reinterpret_cast<const u32 *>(np->saddr.s6_addr),
                                             reinterpret_cast<const u32 *>(sk->sk_v6_daddr), inet->inet_sport,
                                             sk->skc_dport);
        tp->tsoffset = secure_tcpv6_ts_off(net, reinterpret_cast<const u32 *>(np->saddr.s6_addr),
                                           reinterpret_cast<const u32 *>(sk->sk_v6_daddr));
    }
    err = 0;
    // With a deferred fast open no SYN leaves now; it goes out with the first data. A false result
    // with err set is a real failure.
    if (tcp_fastopen_defer_connect(sk, &err))
        return err;
    if (err)
        goto late_failure;
    err = tcp_connect(sk);
    if (err)
        goto late_failure;
    return 0;

late_failure:
    tcp_set_state(sk, TCP_CLOSE);
    // An address the user bound stays in place. One that routing picked is cleared, so that the
    // next attempt can pick again.
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet->inet_saddr = 0;
        sk->skc_rcv_saddr = 0;
        memset(np->saddr.s6_addr, 0, 16);
        memset(sk->sk_v6_rcv_saddr, 0, 16);
    }
    sk->skc_dport = 0;
    sk->sk_route_caps = 0;
    return err;
}

bool tcp_v6_stream_memory_free(const sock *sk, int wake)
{
    const tcp_sock *tp = tcp_sk(sk);
    const u32 notsent_bytes = tp->write_seq - tp->snd_nxt;
    const u32 lowat = tp->notsent_lowat ? tp->notsent_lowat
                                        : READ_ONCE(tcp_settings(sock_net(sk))->sysctl_tcp_notsent_lowat);
    // wake is a shift: 1 doubles the unsent amount, so a writer is woken later than it would be
    // allowed to write. With a limit of 16384, writing goes on below 16384 unsent bytes and waking
    // starts below 8192.
    return (notsent_bytes << wake) < lowat;
}

// ---- /proc/net/tcp6 ----

namespace {

// Gives raw words in memory order, not the usual text form: on a little-endian machine the last
// word of the IPv6 loopback address prints as 01000000.
inline unsigned int addr_word(const u8 *a, int i) { return (unsigned int)get_unaligned<u32>(a + 4 * i); }

long clock_ticks_until(u32 expires)
{
    // The signed difference stays right when jiffies wraps, and a timer already past shows 0
    // instead of a huge number.
    const s32 delta = (s32)(expires - (u32)jiffies);
    return delta > 0 ? (long)jiffies_to_clock_t((u32)delta) : 0;
}

user_namespace *seq_user_ns(const seq_file *seq)
{
    // User ids are shown as the reader's namespace sees them; without an open file or credentials
    // the initial namespace is used.
    return seq->file && seq->file->f_creds ? seq->file->f_creds->user_ns : &init_user_ns;
}

// A request has no queues of its own, so those columns are 0. It is listed as TCP_SYN_RECV
// although the object's state is TCP_NEW_SYN_RECV, and its owner is taken from the listener.
void get_openreq6(seq_file *seq, const sock *rsk, int i)
{
    const tcp_request_sock *req = tcp_rsk(rsk);
    const u8 *src = rsk->sk_v6_rcv_saddr, *dest = rsk->sk_v6_daddr;
    const sock *lsk = req->req.rsk_listener;
    seq_printf(seq,
               "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %pK\n",
               i, addr_word(src, 0), addr_word(src, 1), addr_word(src, 2), addr_word(src, 3),
               (unsigned int)req->ir_num, addr_word(dest, 0), addr_word(dest, 1), addr_word(dest, 2),
               addr_word(dest, 3), (unsigned int)be16_to_cpu(req->ir_rmt_port), TCP_SYN_RECV, 0u, 0u, 1,
               (unsigned long)clock_ticks_until(req->timer_expires), (unsigned int)(req->num_timeout & 0x7f),
               from_kuid_munged(seq_user_ns(seq), lsk ? sock_i_uid(const_cast<sock *>(lsk)) : 0), 0, 0, 0, rsk);
}

void get_tcp6_sock(seq_file *seq, sock *sp, int i)
{
    const tcp_sock *tp = tcp_sk(sp);
    const u8 *src = sp->sk_v6_rcv_saddr, *dest = sp->sk_v6_daddr;
    int timer_active;
    u32 timer_expires;
    // The tr column: 1 for retransmit, reordering and loss-probe timers, 4 for the zero-window
    // probe, 2 for sk_timer and 0 for none. Time-wait entries print 3.
    if (tp->icsk_pending == ICSK_TIME_RETRANS || tp->icsk_pending == ICSK_TIME_REO_TIMEOUT ||
        tp->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        timer_active = 1;
        timer_expires = tp->icsk_timeout;
    } else if (tp->icsk_pending == ICSK_TIME_PROBE0) {
        timer_active = 4;
        timer_expires = tp->icsk_timeout;
    } else if (timer_pending(&sp->sk_timer)) {
        timer_active = 2;
        timer_expires = sp->sk_timer.expires;
    } else {
        timer_active = 0;
        timer_expires = (u32)jiffies;
    }
    const int state = sp->sk_state;
    int rx_queue;
    if (state == TCP_LISTEN) {
        // A listener has no data to read, so the column shows how many connections wait to be
        // accepted.
        rx_queue = (int)READ_ONCE(sp->sk_ack_backlog);
    } else {
        // The fields are read without locking the socket, so copied_seq may briefly be ahead of
        // rcv_nxt; a negative result is shown as 0.
        rx_queue = (int)(tp->rcv_nxt - tp->copied_seq);
        if (rx_queue < 0)
            rx_queue = 0;
    }
    // The last column is the fast-open queue limit for a listener. For other sockets it is the
    // slow-start threshold, or -1 while that is still infinite.
    const int last = state == TCP_LISTEN ? (int)tp->fastopenq_max_qlen
                                         : (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh);
    seq_printf(seq,
               "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d "
               "%pK %lu %lu %u %u %d\n",
               i, addr_word(src, 0), addr_word(src, 1), addr_word(src, 2), addr_word(src, 3),
               (unsigned int)sp->skc_num, addr_word(dest, 0), addr_word(dest, 1), addr_word(dest, 2),
               addr_word(dest, 3), (unsigned int)be16_to_cpu(sp->skc_dport), (unsigned int)state,
               tp->write_seq - tp->snd_una, (unsigned int)rx_queue, timer_active,
               (unsigned long)clock_ticks_until(timer_expires), (unsigned int)tp->icsk_retransmits,
               from_kuid_munged(seq_user_ns(seq), sock_i_uid(sp)), (int)tp->icsk_probes_out, sock_i_ino(sp),
               (int)refcount_read(&sp->sk_refcnt), sp, (unsigned long)jiffies_to_clock_t(tp->icsk_rto),
               (unsigned long)jiffies_to_clock_t(tp->icsk_ack_ato),
               ((unsigned int)tp->icsk_ack_quick << 1) | tp->icsk_ack_pingpong, tp->snd_cwnd, last);
}

// Prints tw_substate instead of sk_state, since the same small object also stands for a connection
// still in FIN_WAIT2. The queues are gone by then and show 0.
void get_timewait6_sock(seq_file *seq, const sock *sk, int i)
{
    const tcp_timewait_sock *tw = tcp_twsk(sk);
    const u8 *src = sk->sk_v6_rcv_saddr, *dest = sk->sk_v6_daddr;
    seq_printf(seq,
               "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n",
               i, addr_word(src, 0), addr_word(src, 1), addr_word(src, 2), addr_word(src, 3),
               (unsigned int)sk->skc_num, addr_word(dest, 0), addr_word(dest, 1), addr_word(dest, 2),
               addr_word(dest, 3), (unsigned int)be16_to_cpu(sk->skc_dport), (unsigned int)tw->tw_substate, 0u, 0u,
               3, (unsigned long)clock_ticks_until(tw->tw_timer_expires), 0u, 0, 0, 0,
               (int)refcount_read(&sk->sk_refcnt), sk);
}

} // namespace

// The start token prints the heading. For real entries sk_state must be tested first, because
// time-wait and request objects are smaller than a tcp_sock and get_tcp6_sock would read past
// them.
int tcp6_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
        return 0;
    }
    const tcp_iter_state *st = static_cast<const tcp_iter_state *>(seq->private_data);
    sock *sk = static_cast<sock *>(v);
    if (sk->sk_state == TCP_TIME_WAIT)
        get_timewait6_sock(seq, sk, st->num);
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
        get_openreq6(seq, sk, st->num);
    else
        get_tcp6_sock(seq, sk, st->num);
    return 0;
}

// The shared iterator lists only this family's sockets.
static constexpr seq_operations tcp6_seq_ops = {
    .start = tcp_seq_start,
    .stop = tcp_seq_stop,
    .next = tcp_seq_next,
    .show = tcp6_seq_show,
};
static constinit tcp_seq_afinfo tcp6_seq_afinfo = {AF_INET6};

int tcp6_proc_init(net_namespace *net)
{
    // Each open of the entry gets its own tcp_iter_state, which tcp6_seq_show finds in
    // seq->private_data.
    if (!proc_create_net_data("tcp6", 0444, net->proc_net, &tcp6_seq_ops, sizeof(tcp_iter_state), &tcp6_seq_afinfo))
        return -ENOMEM;
    return 0;
}

void tcp6_proc_exit(net_namespace *net) { remove_proc_entry("tcp6", net->proc_net); }

// ---- Operation tables and start-up ----

constexpr inet_csk_af_ops tcpv6_af_ops = {
    .queue_xmit = inet6_csk_xmit,
    .send_check = tcp_v6_send_check,
    .rebuild_header = inet6_sk_rebuild_header,
    .sk_rx_dst_set = inet6_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .net_header_len = sizeof(ipv6hdr),
    .net_frag_header_len = sizeof(frag_hdr),
    .sockaddr_len = sizeof(sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .mtu_reduced = tcp_v6_mtu_reduced,
};
static_assert(tcpv6_af_ops.net_header_len == 40 && tcpv6_af_ops.net_frag_header_len == 8 &&
              tcpv6_af_ops.sockaddr_len == 28);

// For an IPv6 socket whose peer is IPv4. Sending, header rebuilding and MTU handling go to IPv4
// with its 20-byte header, while options and addresses keep their IPv6 form for the user.
// conn_request and syn_recv_sock stay with the IPv6 functions, which branch on skb->protocol
// themselves.
constexpr inet_csk_af_ops tcpv6_mapped_af_ops = {
    .queue_xmit = tcp_v4_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .net_header_len = 20,
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .mtu_reduced = tcp_v4_mtu_reduced,
};
static_assert(tcpv6_mapped_af_ops.net_header_len == 20 && tcpv6_mapped_af_ops.net_frag_header_len == 0 &&
              tcpv6_mapped_af_ops.sockaddr_len == 28);
// Slot order as TCP's generic code expects it.
static_assert(offsetof(inet_csk_af_ops, queue_xmit) < offsetof(inet_csk_af_ops, send_check) &&
              offsetof(inet_csk_af_ops, syn_recv_sock) < offsetof(inet_csk_af_ops, net_header_len) &&
              offsetof(inet_csk_af_ops, sockaddr_len) < offsetof(inet_csk_af_ops, setsockopt) &&
              offsetof(inet_csk_af_ops, addr2sockaddr) < offsetof(inet_csk_af_ops, mtu_reduced));

// The address-family hooks that tcp_conn_request runs while it answers a SYN. cookie_init_seq
// takes the place of init_seq when the answer is a cookie.
const tcp_request_af_ops tcpv6_request_af_ops = {
    .mss_clamp = TCP6_MSS_CLAMP,
    .init_req = tcp_v6_init_req,
    .cookie_init_seq = cookie_v6_init_sequence,
    .route_req = tcp_v6_route_req,
    .init_seq = tcp_v6_init_seq,
    .init_ts_off = tcp_v6_init_ts_off,
    .send_synack = tcp_v6_send_synack,
};

// obj_size is that of tcp_request_sock, because tcp_rsk treats a request as that larger type and
// its IPv6 fields lie beyond the generic part.
tcp_request_sock_ops tcpv6_request_sock_ops = {
    .base = {.family = AF_INET6, .obj_size = sizeof(tcp_request_sock), .slab = nullptr, .slab_name = nullptr,
             .destructor = tcp_v6_reqsk_destructor},
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp_v6_reqsk_send_ack,
    .send_reset = tcp_v6_send_reset,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

tw_sock_ops tcpv6_tw_sock_ops = {
    .base = {.twsk_slab = nullptr, .twsk_slab_name = nullptr, .twsk_obj_size = sizeof(tcp_timewait_sock)},
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

namespace {

int tcp_v6_connect_slot(sock *sk, void *uaddr, int addr_len) { return tcp_v6_connect(sk, uaddr, addr_len); }

int tcpv6_net_init(net_namespace *net)
{
    // Fills the namespace's slot with the socket that tcp6_ctl_sock later returns for replies.
    return inet_ctl_sock_create(static_cast<sock **>(net_generic(net, tcpv6_net_id)), AF_INET6, 3, IPPROTO_TCP, net);
}

void tcpv6_net_exit(net_namespace *net)
{
    sock **slot = static_cast<sock **>(net_generic(net, tcpv6_net_id));
    // The slot is empty if the socket was not created. Clearing it after the release keeps a
    // second run from releasing it again.
    if (*slot) {
        sk_common_release(*slot);
        *slot = nullptr;
    }
}

// Runs once for a batch of namespaces, after their exit handlers, since a scan of the whole hash
// table for each one would cost much more.
void tcpv6_net_exit_batch(list_head *) { inet_twsk_purge(&tcp_hashinfo, AF_INET6); }

constinit pernet_ops tcpv6_net_ops = {
    .init = tcpv6_net_init,
    .exit = tcpv6_net_exit,
    .exit_batch = tcpv6_net_exit_batch,
    .id = &tcpv6_net_id,
    .size = sizeof(sock *),
};

// Connects IPv6 stream sockets with tcpv6_prot and the socket-level operations. The permanent flag
// keeps a later registration from replacing this entry.
constinit inet_protocol_switch tcpv6_protosw = {
    .list = {nullptr, nullptr},
    .type = SOCK_STREAM,
    .protocol = IPPROTO_TCP,
    .prot = &tcpv6_prot,
    .ops = &inet6_stream_family_ops,
    .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

} // namespace

const inet6_protocol tcpv6_protocol = {
    .handler = tcp_v6_rcv,
    .err_handler = tcp_v6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// The IPv6 versions of connect, init and hash sit beside the TCP functions both families share.
// backlog_rcv is the function tcp_v6_rcv also calls directly, so a segment is treated alike
// whether it waited for the owner or not; a mapped socket overrides it through sk_backlog_rcv.
proto tcpv6_prot = {
    .close = tcp_close,
    .pre_connect = tcp_v6_pre_connect,
    .connect = tcp_v6_connect_slot,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v6_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .bind_add = nullptr,
    .backlog_rcv = tcp_v6_do_rcv,
    .bpf_bypass_getsockopt = tcp_bpf_bypass_getsockopt,
    .release_cb = tcp_release_cb,
    .hash = inet6_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .inuse_idx = 0,
    .stream_memory_free = tcp_v6_stream_memory_free,
    .stream_memory_read = nullptr,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .leave_memory_pressure = tcp_leave_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem = nullptr,
    .sysctl_rmem = nullptr,
    .sysctl_wmem_offset = offsetof(tcp_net_settings, sysctl_tcp_wmem),
    .sysctl_rmem_offset = offsetof(tcp_net_settings, sysctl_tcp_rmem),
    .sysctl_wmem_get = nullptr,
    .sysctl_rmem_get = nullptr,
    .max_header = 320,
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(tcp_sock),
    .slab_flags = 0,
    .useroffset = 0,
    .usersize = 0,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcpv6_request_sock_ops.base,
    .twsk_prot = &tcpv6_tw_sock_ops.base,
    .h = &tcp_hashinfo,
    .owner = nullptr,
    .name = "TCPv6",
    .node = {nullptr, nullptr},
    .diag_destroy = tcp_abort,
};

// Registers step by step and undoes the earlier steps in reverse when one fails. The flag and the
// cookie hooks come last, when the per-namespace slots and reply sockets exist.
int tcpv6_subsys_init()
{
    int ret = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
    if (ret)
        return ret;
    ret = inet6_register_protosw(&tcpv6_protosw);
    if (ret) {
        inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
        return ret;
    }
    ret = register_pernet_subsys(&tcpv6_net_ops);
    if (ret) {
        inet6_unregister_protosw(&tcpv6_protosw);
        inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
        return ret;
    }
    tcpv6_net_registered = true;
    // Programs may check and make cookies from now on.
    WRITE_ONCE(bpf_tcp6_cookies.check, __cookie_v6_check);
    WRITE_ONCE(bpf_tcp6_cookies.make, tcp_v6_syncookie_make);
    return 0;
}

// Withdraws the cookie hooks first. The flag is cleared before the slots go, so that tcp6_ctl_sock
// returns nullptr and does not read a slot that is gone; the remaining steps run in the reverse
// order of the set-up.
void tcpv6_subsys_exit()
{
    WRITE_ONCE(bpf_tcp6_cookies.check, nullptr);
    WRITE_ONCE(bpf_tcp6_cookies.make, nullptr);
    tcpv6_net_registered = false;
    unregister_pernet_subsys(&tcpv6_net_ops);
    inet6_unregister_protosw(&tcpv6_protosw);
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}
