// UDP and UDP-Lite datagrams of any bytes from the peer to our address or
// to all nodes on fz0, through the 0x86DD handler, IPv6 input and early
// demultiplexing, into a choice of IPv6 sockets: bound to the address, on
// the wildcard, connected to the peer. The length field, checksum and
// UDP-Lite coverage come from the input or are made right, and the frame
// may carry a coalescing mark that a socket not taking it cuts back into
// datagrams. A sound datagram to a bound port reaches exactly one socket
// with its payload intact (a coalesced one as all its segments), to a
// closed port it asks for one port unreachable; no datagram asks for more
// than one error; what a read returns fits its buffer or is the
// datagram's length under MSG_TRUNC; and every socket's receive charge is
// back to 0 once its queues are read.
#include "fuzz_ipv6_rx.h"
#include "fuzz_neigh_seeds.h"
#include <net/ip.h>
#include <net/af_inet.h>
#include <net/ip6_offload.h>
#include <net/ipv6_datagram.h>
#include <net/inet_sock.h>
#include <morvu/checksum.h>
#include <uapi/in6.h>

namespace {

using namespace fuzz_ipv6_rx;
using namespace std::string_view_literals;

// Knobs, a second knob byte, the protocol, then the UDP header and payload.
const std::string_view seeds[] = {
    "\x01\x00\x11\x00\x35\x00\x35\x00\x0c\x00\x00" "abcd"sv,          // bound socket
    "\x02\x00\x11\x00\x35\x00\x36\x00\x0c\x00\x00" "abcd"sv,          // closed port
    "\x07\x00\x11\x00\x35\x00\x35\x00\x0c\x00\x00" "abcd"sv,          // connected first
    "\x0b\x00\x11\x00\x35\x00\x35\x00\x0c\x00\x00" "abcd"sv,          // to all nodes
    "\x13\x02\x11\x00\x35\x00\x35\x00\x0c\x00\x00" "abcd"sv,          // checksum 0
    "\x21\x04\x88\x00\x35\x00\x35\x00\x14\x00\x00" "abcdefghijklmnop"sv, // UDP-Lite coverage 20
    "\x21\x04\x88\x00\x35\x00\x35\x00\x0c\x00\x00" "abcdefghijklmnop"sv, // coverage 12
    "\x41\x10\x11\x00\x35\x00\x35\x00\x18\x00\x00" "abcdefghijklmnop"sv, // coalesced, 4 bytes each
    "\x81\x05\x11\x00\x35\x00\x35\x00\x30\x00\x00" "abcd"sv,          // length above the packet
    "\x01\x05\x11\x00\x35\x00\x35\x00\x04\x00\x00"sv,                 // length below 8
};

socket *open_bound(int proto, const u8 *addr, u16 port)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET6, DGRAM_SOCKET_TYPE, proto, &so))
        abort();
    so->sk->sk_reuse = 1;
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = cpu_to_be16(port);
    if (addr)
        memcpy(a.sin6_addr.s6_addr, addr, 16);
    if (so->ops->bind(so, &a, sizeof a))
        abort();
    return so;
}

// A socket connected to the peer's port 53, as a connect would leave it
// (the output route the call would ask for does not exist here).
void connect_to_peer(sock *sk)
{
    memcpy(sk->sk_v6_daddr, PEER, 16);
    sk->skc_dport = cpu_to_be16(53);
    sk->sk_state = 1;
}

// Reads until the queue is empty: the first read with the fuzzed length
// (peeking or not), the rest whole. When the one datagram expected is
// known, every read is compared with it.
int drain(socket *so, size_t rlen, bool peek_first, const u8 *payload, size_t payload_len, int most)
{
    static u8 buf[70000];
    int datagrams = 0;
    for (int i = 0; i <= most + 3; i++) {
        const size_t want = i == 0 ? rlen : sizeof buf;
        kvec v = {buf, want};
        msg_header m = {};
        sockaddr_in6 from;
        m.msg_name = &from;
        iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, want);
        const bool peek = peek_first && i == 0;
        const bool trunc = i == 0 && (rlen & 1);
        const int flags = (peek ? (int)MSG_PEEK_FLAG : 0) | (trunc ? (int)MSG_TRUNC_FLAG : 0);
        int addr_len = 0;
        const int n = udp6_recvmsg(so->sk, &m, want, 1, flags, &addr_len);
        if (n == -EAGAIN)
            return datagrams;
        if (n < 0)
            continue;
        if (addr_len != (int)sizeof from || from.sin6_family != AF_INET6 || memcmp(&from.sin6_addr, PEER, 16))
            abort();
        if ((!trunc && (size_t)n > want) || n > 65535)
            abort();
        if (payload) {
            const size_t copied = want < payload_len ? want : payload_len;
            if ((size_t)n != (trunc ? payload_len : copied) || memcmp(buf, payload, copied))
                abort();
            if (copied < payload_len && !(m.msg_flags & MSG_TRUNC_FLAG))
                abort();
        }
        if (!peek)
            datagrams++;
    }
    abort(); // more datagrams than the frame can make
}

void put16(u8 *p, unsigned int v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    static bool started;
    if (!started) {
        started = true;
        static udp_hash_slot lite_slots[512];
        udplite_table.hash = lite_slots;
        udplite_table.hash2 = lite_slots + 256;
        udplite_table.mask = 255;
        udplite_table.log = 8;
        sysctl_udp_mem[0] = 1 << 16;
        sysctl_udp_mem[1] = 1 << 16;
        sysctl_udp_mem[2] = 1 << 17;
        // Binds read the IPv4 state's privileged-port limit.
        if (register_pernet_subsys(&ipv4_mib_ops) || register_pernet_subsys(&inet_defaults_ops))
            abort();
        if (proto_register(&udplitev6_prot, 1) || udplite6_init() || ipv6_offload_init() || udp6_offload_init())
            abort();
        in6_addr g;
        memcpy(g.s6_addr, DESTS[2], 16);
        rtnl_lock();
        if (ipv6_dev_mc_inc(dev(), &g))
            abort();
        rtnl_unlock();
    }
    if (size < 3 || size > 1400)
        return 0;
    // knobs bit 0: a socket on our address :53; bit 1: one on the wildcard
    // :53; bit 2: one on our address connected to the peer's :53; bit 3: to
    // all nodes; bit 4: the sockets take zero checksums; bit 5: UDP-Lite
    // receive coverage 20; bit 6: a coalescing mark; bit 7: peek first.
    // k1 bits 0-1: checksum made right, kept, 0, or made wrong; bit 2: the
    // length field kept; bits 3-7: the first read's length and the
    // segment size.
    const u8 knobs = data[0], k1 = data[1];
    const int proto = data[2] == IPPROTO_UDPLITE_PROTO ? IPPROTO_UDPLITE_PROTO : IPPROTO_UDP_PROTO;
    const bool lite = proto == IPPROTO_UDPLITE_PROTO;
    data += 3;
    size -= 3;
    const bool mcast = knobs & 8;
    const u8 *daddr = mcast ? DESTS[2] : LOCAL;

    socket *socks[3] = {};
    if (knobs & 1)
        socks[0] = open_bound(proto, LOCAL, 53);
    if (knobs & 2)
        socks[1] = open_bound(proto, nullptr, 53);
    if (knobs & 4) {
        socks[2] = open_bound(proto, LOCAL, 53);
        connect_to_peer(socks[2]->sk);
    }
    for (socket *so : socks) {
        if (!so)
            continue;
        udp_sk(so->sk)->no_check6_rx = (knobs >> 4) & 1;
        if (lite && (knobs & 0x20)) {
            udp_sk(so->sk)->pcflag |= UDPLITE_RECV_CC;
            udp_sk(so->sk)->pcrlen = 20;
        }
    }

    std::vector<u8> f(40 + size);
    f[0] = 0x60;
    put16(&f[4], (unsigned int)size);
    f[6] = (u8)proto;
    f[7] = 64;
    memcpy(&f[8], PEER, 16);
    memcpy(&f[24], daddr, 16);
    if (size)
        memcpy(&f[40], data, size);
    u8 *uh = &f[40];
    const int sum_mode = k1 & 3;
    // Coalescing as receive offload leaves it: only of datagrams whose sum
    // the device checked, with the sum field turned into the seed that
    // lets the packet be cut again.
    const unsigned int gso_size = 1 + (k1 >> 3);
    const bool coalesced = (knobs & 0x40) && !lite && sum_mode == 0 && size > 8 + gso_size;
    const int skb_segs = coalesced ? (int)((size - 8 + gso_size - 1) / gso_size) : 1;
    bool len_right = true;
    if (size >= 8) {
        if (!(k1 & 4))
            put16(uh + 4, lite ? (uh[4] << 8 | uh[5]) : (unsigned int)size);
        const unsigned int field = (unsigned int)(uh[4] << 8 | uh[5]);
        len_right = lite ? field == 0 || (field >= 8 && field <= size) : field == size;
        unsigned int cov = (unsigned int)size;
        if (lite && field && field <= size)
            cov = field;
        if (sum_mode != 1) {
            uh[6] = uh[7] = 0;
            in6_addr s, d;
            memcpy(s.s6_addr, PEER, 16);
            memcpy(d.s6_addr, daddr, 16);
            u16 sum = csum_ipv6_magic(&s, &d, (u32)size, (u32)proto, csum_partial(uh, (int)cov, 0));
            if (!sum)
                sum = 0xffff;
            if (sum_mode == 2)
                sum = 0;
            else if (sum_mode == 3)
                sum = (u16)(sum == 0x0001 ? 0x0002 : sum - 1);
            put16(uh + 6, sum);
            if (coalesced)
                put16(uh + 6, (u16)~csum_ipv6_magic(&s, &d, (u32)size, (u32)proto, 0));
        }
    }
    const u16 dport = size >= 4 ? (u16)(uh[2] << 8 | uh[3]) : 0;
    const u16 sport = size >= 2 ? (u16)(uh[0] << 8 | uh[1]) : 0;

    skbuff *skb = alloc_skb(64 + (unsigned int)f.size(), GFP_KERNEL);
    if (!skb)
        abort();
    skb_reserve(skb, 64);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    memcpy(skb_put(skb, (unsigned int)f.size()), f.data(), f.size());
    skb->dev = dev();
    skb->iif = dev()->ifindex;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->pkttype = mcast ? PACKET_MULTICAST : PACKET_HOST;
    if (coalesced) {
        skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
        skb_sinfo(skb)->gso_size = (u16)gso_size;
        skb_sinfo(skb)->gso_segs = (u16)skb_segs;
        skb->ip_summed = ip_summed_unnecessary;
    }

    const int requests = icmp_requests();
    const unsigned int noports = udp6_count_read(&init_net, UDP_MIB_NOPORTS, lite);
    const unsigned int csum_errors = udp6_count_read(&init_net, UDP_MIB_CSUMERRORS, lite);
    const unsigned int rcvbuf_errors = udp6_count_read(&init_net, UDP_MIB_RCVBUFERRORS, lite);
    rcu_read_lock();
    local_bh_disable();
    (void)ipv6_packet_type.func(skb, dev(), &ipv6_packet_type, dev());
    local_bh_enable();
    rcu_read_unlock();
    const int asked = icmp_requests() - requests;
    if (asked > 1 || (mcast && asked))
        abort();

    // A sound plain datagram: one socket has it whole, or a closed port
    // says so once.
    const bool sound = size >= 8 && !lite && !coalesced && len_right && sum_mode == 0;
    const bool bound = dport == 53 && (socks[0] || socks[1] || (socks[2] && sport == 53));
    const bool known = sound && !mcast && bound;
    const int sockets = !!socks[0] + !!socks[1] + !!socks[2];
    const int segs = coalesced ? skb_segs : 1;
    const size_t rlen = (size_t)(k1 >> 3) * 37;
    int got = 0;
    for (socket *so : socks) {
        if (!so)
            continue;
        got += drain(so, rlen, knobs & 0x80, known ? data + 8 : nullptr, size >= 8 ? size - 8 : 0, segs);
        sock *sk = so->sk;
        if (!skb_queue_empty(&sk->sk_receive_queue) || !skb_queue_empty(&udp_sk(sk)->reader_queue))
            abort();
        if (atomic_read(&sk->sk_rmem_alloc))
            abort();
    }
    if (got > segs * (mcast ? sockets : 1))
        abort();
    if (known && (got != 1 || asked))
        abort();
    // A sound coalesced one is cut into its segments, each queued unless
    // the receive buffer is full.
    const unsigned int full = udp6_count_read(&init_net, UDP_MIB_RCVBUFERRORS, lite) - rcvbuf_errors;
    if (coalesced && len_right && !mcast && bound && (got + (int)full != segs || asked))
        abort();
    // A wrong sum is refused once, on arrival or when read, and counted.
    const bool bad_sum = size >= 8 && !lite && len_right && sum_mode == 3;
    if (bad_sum && !mcast && (got || asked || udp6_count_read(&init_net, UDP_MIB_CSUMERRORS, lite) - csum_errors != 1))
        abort();
    if (sound && !mcast && !bound &&
        (got || asked != 1 || udp6_count_read(&init_net, UDP_MIB_NOPORTS, lite) - noports != 1))
        abort();
    for (socket *so : socks)
        if (so)
            sock_release(so);
    settle();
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
