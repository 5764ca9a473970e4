// ICMP messages from 192.0.2.2 to 192.0.2.1 (echo replies and errors
// quoting an echo request, of any bytes and length) with one ping socket
// bound to an identifier, to 192.0.2.1 or to another address, reporting
// errors or not. The socket receives at most one datagram, and only an
// echo reply carrying its identifier when it is bound to the packet's
// destination; it holds at most one queued error.
#include "fuzz_icmp.h"
#include "fuzz_neigh_seeds.h"
#include <net/ping.h>
#include <net/protocol.h>
#include <net/route.h>

namespace {

using namespace std::string_view_literals;

#define QUOTED_ECHO "\x45\x00\x00\x1c\x00\x00\x00\x00\x40\x01\x00\x00\xc0\x00\x02\x01\xc0\x00\x02\x02"
const std::string_view seeds[] = {
    // knobs, the identifier, then the ICMP message. An echo reply for
    // identifier 0x1234 (bit 2: its checksum fixed up)
    "\x04\x12\x34" "\x00\x00\x00\x00\x12\x34\x00\x01" "abcd"sv,
    // the same to a socket bound elsewhere, and for another identifier
    "\x06\x12\x34" "\x00\x00\x00\x00\x12\x34\x00\x01" "abcd"sv,
    "\x04\x12\x34" "\x00\x00\x00\x00\x12\x35\x00\x01" "abcd"sv,
    // port unreachable about an echo request, the socket reporting errors
    "\x05\x12\x34" "\x03\x03\x00\x00\x00\x00\x00\x00" QUOTED_ECHO "\x08\x00\x00\x00\x12\x34\x00\x01"sv,
    // fragmentation needed, time exceeded, parameter problem, redirect
    "\x05\x12\x34" "\x03\x04\x00\x00\x00\x00\x05\xdc" QUOTED_ECHO "\x08\x00\x00\x00\x12\x34\x00\x01"sv,
    "\x04\x12\x34" "\x0b\x00\x00\x00\x00\x00\x00\x00" QUOTED_ECHO "\x08\x00\x00\x00\x12\x34\x00\x01"sv,
    "\x05\x12\x34" "\x0c\x00\x00\x00\x14\x00\x00\x00" QUOTED_ECHO "\x08\x00\x00\x00\x12\x34\x00\x01"sv,
    "\x05\x12\x34" "\x05\x01\x00\x00\xc0\x00\x02\x03" QUOTED_ECHO "\x08\x00\x00\x00\x12\x34\x00\x01"sv,
    // a quoted header cut short
    "\x05\x12\x34" "\x03\x01\x00\x00\x00\x00\x00\x00" QUOTED_ECHO "\x08\x00\x00"sv,
};

inet_protocol_switch ping_row = {{nullptr, nullptr}, DGRAM_SOCKET_TYPE, IPPROTO_ICMP, &ping_prot, &inet_rawsock_ops,
                                 INET_PROTOSW_REUSE};

u16 sum16(const u8 *p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (u32)(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

sock *ping_socket(u16 ident, bool elsewhere, bool recverr)
{
    static bool started;
    if (!started) {
        started = true;
        if (proto_register(&ping_prot, 1))
            abort();
        inet_register_protosw(&ping_row);
        // Errors quoting an ICMP message reach ping through ICMP's own row.
        if (!inet_protos[IPPROTO_ICMP] && inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
            abort();
        ping_subsys_init();
        ipv4_net_state *st = ipv4_net(&init_net);
        st->ping_group_range[0] = 0;
        st->ping_group_range[1] = 0x7fffffff;
    }
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, DGRAM_SOCKET_TYPE, IPPROTO_ICMP, &so))
        abort();
    sock *sk = so->sk;
    inet_sk(sk)->recverr = recverr;
    inet_sk(sk)->freebind = 1;
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = cpu_to_be16(ident);
    at.sin_addr.s_addr = cpu_to_be32(elsewhere ? 0xc0000209u : fuzz_icmp::LOCAL);
    if (ident && sk->sk_prot->bind(sk, &at, sizeof(at)))
        abort();
    return sk;
}

int one_input(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_icmp::start();
    if (size < 3 || size > 1400)
        return 0;
    // Bit 0: errors reported; bit 1: bound to an address other than the
    // packet's destination; bit 2: the ICMP checksum is fixed up.
    const u8 knobs = data[0];
    const u16 ident = (u16)(data[1] << 8 | data[2]);
    data += 3;
    size -= 3;
    const bool elsewhere = (knobs >> 1) & 1;
    sock *sk = ping_socket(ident, elsewhere, knobs & 1);

    skbuff *skb = alloc_skb(2048, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)(20 + size)));
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    *iph = {};
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16((u16)(20 + size));
    iph->ttl = 64;
    iph->protocol = IPPROTO_ICMP;
    iph->saddr = cpu_to_be32(fuzz_icmp::PEER);
    iph->daddr = cpu_to_be32(fuzz_icmp::LOCAL);
    ip_send_check(iph);
    memcpy(p + 20, data, size);
    if ((knobs & 4) && size >= 4) {
        p[22] = p[23] = 0;
        const u16 c = sum16(p + 20, size);
        p[22] = (u8)(c >> 8);
        p[23] = (u8)c;
    }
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

    const int r = icmp_receive(skb);
    if (r != 0 && r != 1)
        abort();
    const u16 own = sk->skc_num;
    if (skb_queue_len(&sk->sk_receive_queue) > 1 || skb_queue_len(&sk->sk_error_queue) > 1)
        abort();
    if (skbuff *got = skb_peek(&sk->sk_receive_queue)) {
        u8 head[8];
        if (elsewhere || skb_copy_bits(got, 0, head, sizeof(head)) || head[0] != 0 ||
            (u16)(head[4] << 8 | head[5]) != own)
            abort();
    }
    if (!skb_queue_empty(&sk->sk_error_queue) && !(knobs & 1))
        abort();
    fuzz_icmp::close(sk);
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
