// The connection-table helpers datagram sockets share with TCP.
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/sock_reuseport.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <net/ipv6.h>
#include <morvu/string.h>

namespace {

bool ipv4_rcv_saddr_equal(__be32 a, __be32 b, bool sk2_ipv6only, bool match_wildcard)
{
    // An IPv6-only socket never shares an IPv4 address.
    if (sk2_ipv6only)
        return false;
    if (a == b)
        return true;
    return match_wildcard && (!a || !b);
}

// sk2_v6 is null for an IPv4 socket, which counts as bound to a mapped
// address.
bool ipv6_rcv_saddr_equal(const u8 *sk1_v6, const u8 *sk2_v6, __be32 sk1_v4, __be32 sk2_v4, bool sk1_ipv6only,
                          bool sk2_ipv6only, bool match_wildcard)
{
    const int t1 = ipv6_addr_type(reinterpret_cast<const in6_addr *>(sk1_v6));
    const int t2 = sk2_v6 ? ipv6_addr_type(reinterpret_cast<const in6_addr *>(sk2_v6)) : IPV6_ADDR_MAPPED;
    if (t1 == IPV6_ADDR_MAPPED && t2 == IPV6_ADDR_MAPPED) {
        if (sk2_ipv6only)
            return false;
        if (sk1_v4 == sk2_v4)
            return true;
        return match_wildcard && (!sk1_v4 || !sk2_v4);
    }
    if (t1 == IPV6_ADDR_ANY && t2 == IPV6_ADDR_ANY)
        return true;
    if (t2 == IPV6_ADDR_ANY && match_wildcard && !(sk2_ipv6only && t1 == IPV6_ADDR_MAPPED))
        return true;
    if (t1 == IPV6_ADDR_ANY && match_wildcard && !(sk1_ipv6only && t2 == IPV6_ADDR_MAPPED))
        return true;
    return sk2_v6 && !memcmp(sk1_v6, sk2_v6, 16);
}

} // namespace

bool inet_rcv_saddr_equal(const sock *sk, const sock *sk2, bool match_wildcard)
{
    if (sk->sk_family == AF_INET6)
        return ipv6_rcv_saddr_equal(sk->sk_v6_rcv_saddr, sk2->sk_family == AF_INET6 ? sk2->sk_v6_rcv_saddr : nullptr,
                                    sk->skc_rcv_saddr, sk2->skc_rcv_saddr, sk->sk_ipv6only, sk2->sk_ipv6only,
                                    match_wildcard);
    return ipv4_rcv_saddr_equal(sk->skc_rcv_saddr, sk2->skc_rcv_saddr, sk2->sk_ipv6only, match_wildcard);
}

bool inet_sk_bound_any(const sock *sk)
{
    if (sk->sk_family == AF_INET6)
        return ipv6_addr_any(reinterpret_cast<const in6_addr *>(sk->sk_v6_rcv_saddr));
    return sk->skc_rcv_saddr == 0;
}

sock *inet_lookup_reuseport(net_namespace *net, sock *sk, skbuff *skb, int doff, __be32 saddr, __be16 sport,
                            __be32 daddr, unsigned short hnum,
                            u32 (*ehashfn)(const net_namespace *, __be32, unsigned short, __be32, __be16))
{
    if (!sk->sk_reuseport)
        return nullptr;
    const u32 phash = ehashfn(net, daddr, hnum, saddr, sport);
    return reuseport_select_sock(sk, phash, skb, doff);
}

void inet_get_local_port_range(const net_namespace *net, int *low, int *high)
{
    const ipv4_net_state *st = ipv4_net(net);
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&st->ip_local_ports_seq);
        *low = st->ip_local_port_range[0];
        *high = st->ip_local_port_range[1];
    } while (read_seqcount_retry(&st->ip_local_ports_seq, seq));
}
