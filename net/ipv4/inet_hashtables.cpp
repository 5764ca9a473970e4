// The connection-table helpers datagram sockets share with TCP.
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/sock_reuseport.h>
#include <uapi/in.h>

bool inet_rcv_saddr_equal(const sock *sk, const sock *sk2, bool match_wildcard)
{
    const __be32 a = sk->skc_rcv_saddr, b = sk2->skc_rcv_saddr;
    if (a == b)
        return true;
    return match_wildcard && (!a || !b);
}

bool inet_sk_bound_any(const sock *sk) { return sk->skc_rcv_saddr == 0; }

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
