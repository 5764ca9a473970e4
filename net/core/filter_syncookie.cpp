// BPF helpers that check and make SYN cookies for a TCP listener, so an
// XDP or classifier program can answer a SYN flood before the stack does.
// Only TCP over IPv6 keeps cookies in this system, and it hands them over
// when it starts: IPv4 segments, and all segments before then, find no
// cookie to check or make.
#include <net/filter_sock.h>
#include <net/tcp_core.h>
#include <net/tcp_settings.h>
#include <net/sock_reuseport.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/rcupdate.h>
#include <morvu/string.h>

// Both helpers follow one path: test the listener and the TCP flags, copy the headers out of the
// program's memory, then call through this table, where a null pointer means there is no cookie
// support yet. Checking returns 0 for a good cookie and a negative error otherwise; making returns
// the cookie with the segment size above it. The prototypes at the end offer both to programs and
// let the headers lie in packet memory.
constinit bpf_tcp6_cookie_ops bpf_tcp6_cookies = {};

namespace {

constexpr u32 COOKIE_VALID = 2 * 60 * HZ;

bool tcp_listener(const sock *sk) { return sk->sk_protocol == IPPROTO_TCP && sk->sk_state == TCP_LISTEN; }

bool cookies_on(const sock *sk) { return READ_ONCE(tcp_settings(sock_net(sk))->sysctl_tcp_syncookies) != 0; }

u8 ip_version(const void *iph) { return *static_cast<const u8 *>(iph) >> 4; }

// Cookies are only sent while the queue overflowed lately: from a second
// before the last overflow to two minutes after it.
bool overflowed_lately(const sock *sk)
{
    // A reuseport group keeps one stamp for its sockets, and it replaces the listener's own.
    // Without a group the listener's stamp stands.
    u32 stamp = READ_ONCE(tcp_sk(sk)->rx_opt_ts_recent_stamp);
    if (sk->sk_reuseport) {
        if (const reuseport_group *g = rcu_dereference(sk->sk_reuseport_cb))
            stamp = READ_ONCE(g->synq_overflow_ts);
    }
    const u32 now = (u32)jiffies;
    // Adding HZ to both sides admits a stamp up to a second ahead without a signed compare. With
    // stamp = now + HZ the sum wraps to 0 and passes; with stamp = now - 121 * HZ it is 122 * HZ
    // and fails.
    return now - stamp + HZ <= COOKIE_VALID + HZ;
}

// Copying frees the callers from any alignment of th.
tcphdr header_of(const void *th)
{
    tcphdr h;
    memcpy(&h, th, sizeof h);
    return h;
}

} // namespace

long bpf_tcp_check_syncookie(sock *sk, const void *iph, u32 iph_len, const void *th, u32 th_len)
{
    if (!sk || th_len < sizeof(tcphdr) || !tcp_listener(sk) || !cookies_on(sk))
        return -EINVAL;
    const tcphdr h = header_of(th);
    // A cookie comes back in the ACK that ends the handshake. Other segments have none to check,
    // which is -ENOENT and not an argument error.
    if (!(h.flags & TCPHDR_ACK) || (h.flags & (TCPHDR_SYN | TCPHDR_RST)))
        return -ENOENT;
    if (iph_len < sizeof(iphdr))
        return -EINVAL;
    if (!overflowed_lately(sk))
        return -ENOENT;
    // The cookie was sent as the initial sequence number and the peer acknowledges one more:
    // ack_seq 1001 gives cookie 1000.
    const u32 cookie = be32_to_cpu(h.ack_seq) - 1;
    switch (ip_version(iph)) {
    case 4:
        // An IPv6-only listener cannot take this segment at all, so this is an error and not a
        // missing cookie.
        if (sk->sk_family == 10 && sk->sk_ipv6only)
            return -EINVAL;
        return -ENOENT;
    case 6: {
        if (iph_len < sizeof(ipv6hdr) || sk->sk_family != 10)
            return -EINVAL;
        ipv6hdr ip6;
        memcpy(&ip6, iph, sizeof ip6);
        // Read once, so the pointer tested is the pointer called.
        const auto check = READ_ONCE(bpf_tcp6_cookies.check);
        return check && check(&ip6, &h, cookie) > 0 ? 0 : -ENOENT;
    }
    default:
        return -EPROTONOSUPPORT;
    }
}

s64 bpf_tcp_gen_syncookie(sock *sk, const void *iph, u32 iph_len, const void *th, u32 th_len)
{
    if (!sk || th_len < sizeof(tcphdr))
        return -EINVAL;
    tcphdr h = header_of(th);
    // The length must be exactly what the header claims: a data offset of 6 needs 24 bytes.
    if (th_len != tcp_doff(&h) * 4 || !tcp_listener(sk))
        return -EINVAL;
    if (!cookies_on(sk))
        return -ENOENT;
    if (!(h.flags & TCPHDR_SYN) || (h.flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_FIN)))
        return -EINVAL;
    if (iph_len < sizeof(iphdr))
        return -EINVAL;
    u32 cookie = 0;
    u16 mss = 0;
    switch (ip_version(iph)) {
    case 4:
        if (sk->sk_family == 10 && sk->sk_ipv6only)
            return -EINVAL;
        break;
    case 6: {
        if (iph_len < sizeof(ipv6hdr) || sk->sk_family != 10)
            return -EINVAL;
        ipv6hdr ip6;
        memcpy(&ip6, iph, sizeof ip6);
        if (const auto make = READ_ONCE(bpf_tcp6_cookies.make))
            mss = make(sk, &ip6, &h, &cookie);
        break;
    }
    default:
        return -EPROTONOSUPPORT;
    }
    // A zero mss stands for no cookie: an IPv4 segment, a table not filled yet, or a make call
    // that gave none.
    if (!mss)
        return -ENOENT;
    // The cookie takes the low 32 bits and the mss the 16 above, so the result is positive and
    // cannot be taken for an error.
    return (s64)(cookie | (u64)mss << 32);
}

namespace {

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }

u64 check_fn(u64 sk, u64 iph, u64 iph_len, u64 th, u64 th_len)
{
    return (u64)bpf_tcp_check_syncookie(ptr<sock>(sk), ptr<const void>(iph), (u32)iph_len, ptr<const void>(th),
                                        (u32)th_len);
}
u64 gen_fn(u64 sk, u64 iph, u64 iph_len, u64 th, u64 th_len)
{
    return (u64)bpf_tcp_gen_syncookie(ptr<sock>(sk), ptr<const void>(iph), (u32)iph_len, ptr<const void>(th),
                                      (u32)th_len);
}

constexpr bpf_helper_proto mkproto(u64 (*fn)(u64, u64, u64, u64, u64))
{
    return bpf_helper_proto{
        .func = fn,
        .pkt_access = 1,
        .ret_type = HR_INT,
        .arg_type = {HA_KPTR_SOCK_COMMON, HA_MEM, HA_SIZE, HA_MEM, HA_SIZE},
        .arg_btf_id = {},
        .ret_btf_id = nullptr,
        .allowed = nullptr,
    };
}

} // namespace

constinit const bpf_helper_proto bpf_tcp_check_syncookie_proto = mkproto(check_fn);
constinit const bpf_helper_proto bpf_tcp_gen_syncookie_proto = mkproto(gen_fn);
