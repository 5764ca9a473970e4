// IPv6 SYN cookies: a listener whose request queue overflowed answers a
// SYN without keeping state; the SYN-ACK's sequence number encodes the
// peer's MSS class and a minute counter under two keyed hashes, and the
// final ACK rebuilds the request from that.
#include <morvu/math64.h>
#include <net/tcp_ipv6.h>
#include <net/tcp_settings.h>
#include <net/sock_reuseport.h>
#include <net/secure_seq.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_opt.h>
#include <net/ip6_core_calls.h>
#include <net/l3mdev.h>
#include <net/flow.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <uapi/route_msg.h>
#include <morvu/siphash.h>
#include <morvu/once.h>
#include <morvu/random.h>
#include <morvu/jiffies.h>
#include <morvu/err.h>
#include <morvu/string.h>

namespace {

// Builds and checks a 32-bit cookie that stands in for a stored SYN. The low 24 bits carry an
// index into the MSS table masked by a hash over the minute, the high 8 bits carry the minute, and
// a second hash plus the peer's sequence number is added over the whole. The check subtracts the
// same terms, so both sides must hash the same addresses and ports in the same order. On success
// cookie_v6_check fills a request from the ACK, routes it and passes it to tcp_get_cookie_sock.
constexpr u16 msstab[] = {1220, 1420, 1440, 8940};
static_assert(sizeof(msstab) / sizeof(msstab[0]) == 4);

// The current minute and the one before.
constexpr u32 MAX_SYNCOOKIE_AGE = 2;
constexpr int COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1u << COOKIEBITS) - 1;
constexpr u32 TCP_SYNCOOKIE_PERIOD = 60 * HZ;
// An overflow more than this long ago (or a second in the future) means
// cookies are not in use.
constexpr u32 TCP_SYNCOOKIE_VALID = 2 * TCP_SYNCOOKIE_PERIOD;

// Key 0 covers the whole cookie and key 1 the MSS index; one draw fills both.
constinit siphash_key syncookie6_secret[2] = {};
constinit bool syncookie6_secret_done;
// Starts on, so the first hash goes through syncookie6_secret_draw and the keys are in place
// before a cookie is made or checked.
constinit static_key syncookie6_secret_key = STATIC_KEY_INIT_TRUE;

// On an 8-byte boundary, so the hash reads it in words.
struct alignas(8) cookie6_input {
    u8 saddr[16];
    u8 daddr[16];
    u32 count;
    __be16 sport;
    __be16 dport;
};
// 16 + 16 + 4 + 2 + 2 bytes leave no padding, so the hash reads no uninitialised byte.
static_assert(sizeof(cookie6_input) == 40);

// Past 2^32 jiffies the quotient takes the 64-by-32 divide, not the general
// 64-bit one.
u32 tcp_cookie_time()
{
    const u64 j = get_jiffies_64();
    return j >> 32 ? (u32)div_u64(j, TCP_SYNCOOKIE_PERIOD) : (u32)j / TCP_SYNCOOKIE_PERIOD;
}

// The listener's last queue overflow: the group's stamp when it shares
// its port, else its own.
u32 synq_overflow_stamp(const sock *sk)
{
    if (sk->sk_reuseport) {
        if (const reuseport_group *g = rcu_dereference(sk->sk_reuseport_cb))
            return READ_ONCE(g->synq_overflow_ts);
    }
    return READ_ONCE(tcp_sk(sk)->rx_opt_ts_recent_stamp);
}

bool synq_no_recent_overflow(const sock *sk)
{
    const u32 now = (u32)jiffies;
    // Adding HZ to both sides lets a stamp up to one second ahead of now count as fresh instead of
    // wrapping to a huge age. A stamp exactly two minutes old still passes; one three seconds
    // ahead wraps and counts as stale.
    return now - synq_overflow_stamp(sk) + HZ > TCP_SYNCOOKIE_VALID + HZ;
}

int tcp_full_space(const sock *sk)
{
    const int space = READ_ONCE(sk->sk_rcvbuf);
    const int scale = READ_ONCE(tcp_settings(sock_net(sk))->sysctl_tcp_adv_win_scale);
    // A buffer of 65536 gives 32768 with scale 1 and 16384 with scale -2.
    return scale <= 0 ? space >> -scale : space - (space >> scale);
}

// The initial receive window metric.
constexpr int RTAX_INITRWND_SLOT = 14;

u32 route_metric(const dst *d, int metric)
{
    const u32 *m = dst_metrics_ptr(d);
    // Metrics are numbered from 1 but stored from index 0; a route without metrics reads as 0.
    return m ? m[metric - 1] : 0;
}

} // namespace

namespace {

noinline void syncookie6_secret_draw()
{
    unsigned long flags;
    if (__do_once_start(&syncookie6_secret_done, &flags)) {
        get_random_bytes(syncookie6_secret, sizeof(syncookie6_secret));
        __do_once_done(&syncookie6_secret_done, &syncookie6_secret_key, &flags, nullptr);
    }
}

// Header addresses are word aligned: four word moves then.
inline void addr_copy(u8 *to, const in6_addr *from)
{
    if (reinterpret_cast<uintptr_t>(from->s6_addr) & 3) [[unlikely]] {
        ipv6_addr_copy(to, from->s6_addr);
        return;
    }
    const auto *w = reinterpret_cast<const u32_alias *>(from->s6_addr);
    auto *d = reinterpret_cast<u32_alias *>(to);
    d[0] = w[0];
    d[1] = w[1];
    d[2] = w[2];
    d[3] = w[3];
}

} // namespace

// c picks the key. The callers here pair key 0 with count 0 and key 1 with the minute, so just the
// second hash changes with time.
u32 cookie_v6_hash(const in6_addr *saddr, const in6_addr *daddr, __be16 sport, __be16 dport, u32 count, int c)
{
    if (static_key_enabled(&syncookie6_secret_key)) [[unlikely]]
        syncookie6_secret_draw();
    cookie6_input in;
    addr_copy(in.saddr, saddr);
    addr_copy(in.daddr, daddr);
    in.count = count;
    in.sport = sport;
    in.dport = dport;
    return (u32)__siphash_aligned(&in, sizeof(in), &syncookie6_secret[c]);
}

u32 __cookie_v6_init_sequence(const ipv6hdr *iph, const tcphdr *th, u16 *mssp)
{
    const u16 mss = *mssp;
    // Picks the largest table entry not above the peer's MSS: 1430 gives index 1 and 1420. An MSS
    // below 1220 still ends at index 0, and 1220 is written back.
    u32 mssind = 3;
    while (mssind > 0 && mss < msstab[mssind])
        mssind--;
    *mssp = msstab[mssind];

    const u32 count = tcp_cookie_time();
    const u32 sseq = be32_to_cpu(th->seq);
    return cookie_v6_hash(&iph->saddr, &iph->daddr, th->source, th->dest, 0, 0) + sseq + (count << COOKIEBITS) +
           ((cookie_v6_hash(&iph->saddr, &iph->daddr, th->source, th->dest, count, 1) + mssind) & COOKIEMASK);
}

int __cookie_v6_check(const ipv6hdr *iph, const tcphdr *th, u32 cookie)
{
    // The ACK's sequence number is one past the SYN's, so one comes off to match the value added
    // when the cookie was made.
    const u32 sseq = be32_to_cpu(th->seq) - 1;
    const u32 count = tcp_cookie_time();
    cookie -= cookie_v6_hash(&iph->saddr, &iph->daddr, th->source, th->dest, 0, 0) + sseq;
    // Just the low 8 bits of the minute are in the cookie. With count 0x105 and a top byte of 0x04
    // the difference is 1, so the minute hashed below is 0x104.
    const u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);
    if (diff >= MAX_SYNCOOKIE_AGE)
        return 0;
    const u32 mssind =
        (cookie - cookie_v6_hash(&iph->saddr, &iph->daddr, th->source, th->dest, count - diff, 1)) & COOKIEMASK;
    // An index of 4 or more means the hashes did not agree.
    return mssind < 4 ? msstab[mssind] : 0;
}

u32 cookie_v6_init_sequence(const skbuff *skb, u16 *mssp)
{
    return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mssp);
}

// Returns sk itself when the segment is not accepted as a cookie ACK, nullptr when it must be
// dropped, and otherwise the result of tcp_get_cookie_sock.
sock *cookie_v6_check(sock *sk, skbuff *skb)
{
    net_namespace *net = sock_net(sk);
    const tcphdr *th = tcp_hdr(skb);
    const ipv6hdr *iph = ipv6_hdr(skb);
    ipv6_sock_info *np = inet6_sk(sk);
    tcp_sock *tp = tcp_sk(sk);

    if (!READ_ONCE(tcp_settings(net)->sysctl_tcp_syncookies) || !(th->flags & TCPHDR_ACK) ||
        (th->flags & TCPHDR_RST))
        return sk;
    if (synq_no_recent_overflow(sk))
        return sk;

    const u32 cookie = be32_to_cpu(th->ack_seq) - 1;
    const int mss = __cookie_v6_check(iph, th, cookie);
    if (mss == 0) {
        NET_INC_STATS(net, NET_MIB_SYNCOOKIES_FAILED);
        return sk;
    }
    NET_INC_STATS(net, NET_MIB_SYNCOOKIES_RECV);

    tcp_options_received tcp_opt{};
    tcp_parse_options(net, skb, &tcp_opt, 0);
    u32 tsoff = 0;
    // The echoed timestamp went out with a per-peer offset added, which must come off before
    // cookie_timestamp_decode reads the options kept in it.
    if (tcp_opt.saw_tstamp && tcp_opt.rcv_tsecr) {
        tsoff = secure_tcpv6_ts_off(net, reinterpret_cast<const u32 *>(iph->daddr.s6_addr),
                                    reinterpret_cast<const u32 *>(iph->saddr.s6_addr));
        tcp_opt.rcv_tsecr -= tsoff;
    }
    if (!cookie_timestamp_decode(net, &tcp_opt))
        return sk;

    // From here a failure drops the segment.
    request_sock *req = cookie_tcp_reqsk_alloc(&tcpv6_request_sock_ops, &tcpv6_request_af_ops, sk, skb);
    if (!req)
        return nullptr;
    tcp_request_sock *treq = tcp_rsk(req);
    sock *rsk = req_to_sk(req);
    treq->tfo = 0;

    treq->mss = (u32)mss;
    treq->ir_rmt_port = th->source;
    treq->ir_num = be16_to_cpu(th->dest);
    ipv6_addr_copy(rsk->sk_v6_daddr, iph->saddr.s6_addr);
    ipv6_addr_copy(rsk->sk_v6_rcv_saddr, iph->daddr.s6_addr);
    // The request keeps the ACK for its IPv6 options and takes its own reference, given back by
    // tcp_v6_reqsk_destructor or by the child's set-up.
    if (np && (np->rxopt & (IPV6_RXOPT_PKTINFO | IPV6_RXOPT_HOPLIMIT))) {
        refcount_inc(&skb->users);
        treq->pktopts = skb;
    }

    // A bound listener's device wins. Otherwise the L3 master may stand in, and a link-local peer
    // overrides that with the arriving interface, because its address means nothing without one.
    treq->ir_iif = sk->sk_bound_dev_if;
    if (!sk->sk_bound_dev_if && READ_ONCE(tcp_settings(net)->sysctl_tcp_l3mdev_accept) && skb->dev)
        treq->ir_iif = l3mdev_master_ifindex_rcu(skb->dev);
    if (!sk->sk_bound_dev_if && (ipv6_addr_type(&iph->saddr) & IPV6_ADDR_LINKLOCAL))
        treq->ir_iif = TCP_SKB_CB(skb)->h6.iif;

    treq->ir_mark = sk->sk_mark;
    if (!treq->ir_mark && READ_ONCE(tcp_settings(net)->sysctl_tcp_fwmark_accept))
        treq->ir_mark = skb->mark;

    treq->num_timeout = 0;
    treq->snd_wscale = tcp_opt.snd_wscale & 0xf;
    treq->sack_ok = tcp_opt.sack_ok;
    treq->wscale_ok = tcp_opt.wscale_ok;
    treq->tstamp_ok = tcp_opt.saw_tstamp;
    treq->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
    treq->snt_synack = 0;
    // The SYN was not kept, so both initial sequence numbers are worked back from the ACK, each
    // one less than the field it carries.
    treq->rcv_isn = be32_to_cpu(th->seq) - 1;
    treq->snt_isn = cookie;
    treq->ts_off = 0;
    treq->txhash = get_random_u32();
    if (!treq->txhash)
        treq->txhash = 1; // never 0: 0 means no hash

    ipv6_flow_key fl6;

    ipv6_record_clear(&fl6);
    fl6.flowi6_proto = IPPROTO_TCP;
    ipv6_addr_copy(fl6.daddr, rsk->sk_v6_daddr);
    in6_addr final;
    const in6_addr *final_p = fl6_update_dst(&fl6, np ? np->opt : nullptr, &final);
    ipv6_addr_copy(fl6.saddr, rsk->sk_v6_rcv_saddr);
    fl6.flowi6_oif = treq->ir_iif;
    fl6.flowi6_mark = treq->ir_mark;
    fl6.uli.ports.dport = treq->ir_rmt_port;
    fl6.uli.ports.sport = inet_sk(sk)->inet_sport;
    fl6.flowi6_uid = sk->sk_uid;
    dst *d = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
    if (IS_ERR_OR_NULL(d)) {
        sock_gen_put(rsk);
        return nullptr;
    }

    treq->rsk_window_clamp = tp->window_clamp ? tp->window_clamp : route_metric(d, RTAX_WINDOW);
    int full_space = tcp_full_space(sk);
    // With a receive buffer fixed by the user, the clamp is held to the space that buffer gives,
    // also when no clamp was set.
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
        (treq->rsk_window_clamp > (u32)full_space || treq->rsk_window_clamp == 0))
        treq->rsk_window_clamp = (u32)full_space;
    u8 rcv_wscale = 0;
    tcp_select_initial_window(sk, full_space, treq->mss, &treq->rsk_rcv_wnd, &treq->rsk_window_clamp,
                              treq->wscale_ok, &rcv_wscale, route_metric(d, RTAX_INITRWND_SLOT));
    treq->rcv_wscale = rcv_wscale & 0xf;
    treq->ecn_ok = cookie_ecn_ok(&tcp_opt, net, d);
    return tcp_get_cookie_sock(sk, skb, req, d, tsoff);
}
