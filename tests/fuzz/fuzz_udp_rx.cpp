// UDP and UDP-Lite datagrams of any bytes received from 192.0.2.2 for
// 192.0.2.1 or the subnet broadcast, with a choice of sockets waiting: one
// bound to the address, one on the wildcard, one connected to the peer, a
// UDP-Lite one with a receive coverage, one that hands datagrams to a
// tunnel operation. Every queued datagram is then read with a buffer of
// fuzzed size, peeking or not. At most one frame leaves (an ICMP port
// unreachable), what a read returns fits its buffer or is the datagram's
// length under MSG_TRUNC, and every socket's receive charge is back to 0
// once its queues are read and purged.
#include "fuzz_icmp.h"
#include "fuzz_neigh_seeds.h"
#include <net/route.h>
#include <net/udp.h>
#include <uapi/in.h>

namespace {

using namespace std::string_view_literals;

// knobs, then the UDP header and payload.
const std::string_view seeds[] = {
    "\x1f\x11\x00\x35\x00\x35\x00\x0c\x00\x00" "abcd"sv,
    "\x3f\x11\x00\x35\x1f\x40\x00\x0c\x00\x00" "abcd"sv,
    "\x07\x11\x00\x35\x00\x36\x00\x0c\x00\x00" "abcd"sv,
    "\x5f\x88\x00\x35\x00\x37\x00\x0a\x00\x00" "abcdefgh"sv,
    "\x41\x88\x00\x35\x00\x37\x00\x00\x00\x00" "abcdefgh"sv,
    "\x9f\x11\x00\x35\x00\x35\x00\x30\x00\x00" "abcd"sv,
    "\x01\x11\x00\x35\x00\x35\x00\x04\x00\x00"sv,
};

struct udp_row_holder {
    inet_protocol_switch udp{{nullptr, nullptr}, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &udp_prot, &inet_dgram_ops,
                             INET_PROTOSW_PERMANENT};
    inet_protocol_switch lite{{nullptr, nullptr}, DGRAM_SOCKET_TYPE, IPPROTO_UDPLITE_PROTO, &udplite_prot,
                              &inet_dgram_ops, INET_PROTOSW_PERMANENT};
};
udp_row_holder rows;
udp_hash_slot slots[512], lite_slots[512];

int tunnel_verdict;
int tunnel_rcv(sock *, skbuff *skb)
{
    // A tunnel consumes, or hands back to plain UDP.
    if (tunnel_verdict == 0) {
        kfree_skb(skb);
        return 0;
    }
    return 1;
}

void start()
{
    static bool started;
    fuzz_icmp::start();
    if (started)
        return;
    started = true;
    for (auto [t, s] : {std::pair{&udp_table, slots}, std::pair{&udplite_table, lite_slots}}) {
        t->hash = s;
        t->hash2 = s + 256;
        t->mask = 255;
        t->log = 8;
    }
    sysctl_udp_mem[0] = 1 << 16;
    sysctl_udp_mem[1] = 1 << 16;
    sysctl_udp_mem[2] = 1 << 17;
    if (proto_register(&udp_prot, 1) || proto_register(&udplite_prot, 1))
        abort();
    inet_register_protosw(&rows.udp);
    inet_register_protosw(&rows.lite);
}

socket *open_bound(int proto, u32 addr, u16 port, bool reuse)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, DGRAM_SOCKET_TYPE, proto, &so))
        abort();
    so->sk->sk_reuse = reuse;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = cpu_to_be32(addr);
    a.sin_port = cpu_to_be16(port);
    if (inet_bind(so, &a, sizeof a))
        abort();
    return so;
}

void drain(socket *so, u8 rlen, bool peek_first)
{
    static u8 buf[2048];
    for (int i = 0; i < 8; i++) {
        kvec v = {buf, (size_t)rlen * 8};
        msg_header m = {};
        sockaddr_in from;
        m.msg_name = &from;
        iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, v.len);
        const int flags = (peek_first && i == 0 ? (int)MSG_PEEK_FLAG : 0) | ((rlen & 1) ? (int)MSG_TRUNC_FLAG : 0);
        int addr_len = 0;
        const int n = udp_recv_datagram(so->sk, &m, v.len, 1, flags, &addr_len);
        if (n >= 0 && addr_len != (int)sizeof from)
            abort();
        if (n == -EAGAIN)
            return;
        if (n < 0)
            continue;
        if (!(flags & MSG_TRUNC_FLAG) && (size_t)n > v.len)
            abort();
        if (n > 65535)
            abort();
    }
}

int one_input(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_icmp::start();
    start();
    if (size < 2 || size > 1400)
        return 0;
    const u8 knobs = data[0];
    const u8 proto = data[1] == IPPROTO_UDPLITE_PROTO ? IPPROTO_UDPLITE_PROTO : IPPROTO_UDP_PROTO;
    data += 2;
    size -= 2;

    // Bit 0: a socket on 192.0.2.1:53; bit 1: one on the wildcard :53 as
    // well; bit 2: one connected to the peer's :53; bit 3: the tunnel
    // operation on the first; bit 4: the tunnel hands back; bit 5: to the
    // broadcast; bit 6: UDP-Lite receive coverage 20; bit 7: peek first.
    socket *socks[3] = {};
    const int sproto = proto;
    if (knobs & 1)
        socks[0] = open_bound(sproto, fuzz_icmp::LOCAL, 53, true);
    if (knobs & 2)
        socks[1] = open_bound(sproto, 0, 53, true);
    if (knobs & 4) {
        socks[2] = open_bound(sproto, fuzz_icmp::LOCAL, 53, true);
        sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = cpu_to_be32(fuzz_icmp::PEER);
        peer.sin_port = cpu_to_be16(53);
        if (inet_dgram_connect(socks[2], &peer, sizeof peer, 0))
            abort();
    }
    if (socks[0] && (knobs & 8)) {
        udp_socket *up = udp_sk(socks[0]->sk);
        up->encap_type = UDP_ENCAP_L2TPINUDP;
        up->encap_rcv = tunnel_rcv;
        atomic_inc(&udp_encap_needed_key);
    }
    tunnel_verdict = (knobs >> 4) & 1;
    if ((knobs & 0x40) && proto == IPPROTO_UDPLITE_PROTO) {
        for (socket *so : socks) {
            if (so) {
                udp_sk(so->sk)->pcflag |= UDPLITE_RECV_CC;
                udp_sk(so->sk)->pcrlen = 20;
            }
        }
    }

    skbuff *skb = alloc_skb(2048, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)(20 + size)));
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    *iph = {};
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16((u16)(20 + size));
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = cpu_to_be32(fuzz_icmp::PEER);
    iph->daddr = cpu_to_be32((knobs & 0x20) ? fuzz_icmp::BCAST : fuzz_icmp::LOCAL);
    ip_send_check(iph);
    memcpy(p + 20, data, size);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkttype = PACKET_HOST;
    rcu_read_lock();
    const int rerr = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
    rcu_read_unlock();
    if (rerr || !skb_dst_force(skb))
        abort();
    __skb_pull(skb, 20);
    skb_reset_transport_header(skb);

    const unsigned long sent_before = fuzz_arp::sent;
    const int r = proto == IPPROTO_UDPLITE_PROTO ? udplite4_protocol_rcv(skb) : udp4_protocol_rcv(skb);
    if (r != 0)
        abort();
    if (fuzz_arp::sent - sent_before > 1)
        abort();

    for (socket *so : socks) {
        if (!so)
            continue;
        drain(so, (u8)(knobs * 37 + size), knobs & 0x80);
        drain(so, 255, false);
        sock *sk = so->sk;
        if (!skb_queue_empty(&sk->sk_receive_queue) || !skb_queue_empty(&udp_sk(sk)->reader_queue))
            abort();
        if (atomic_read(&sk->sk_rmem_alloc))
            abort();
    }
    if (socks[0] && (knobs & 8))
        atomic_dec(&udp_encap_needed_key);
    for (socket *so : socks)
        if (so)
            sock_release(so);
    fuzz_icmp::reset();
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
