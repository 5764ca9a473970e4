// ICMPv6 errors from a router of the link to our address quoting a UDP
// datagram we sent, through the 0x86DD handler and the ICMPv6 layer to
// the UDP error handler: the quote is the input's bytes (or made into our
// datagram from 2001:db8:1::1 port 5000 to the peer's port 53) cut at any
// length. Two sockets wait: one on our address port 5000, which may be
// connected to the peer and ask for errors, and one on the wildcard port
// 5001 that asks for them. A quote too short for the UDP ports reaches no
// socket; a whole one to a socket that asks puts exactly one error on its
// queue, read back with the ICMPv6 origin, type, code and information,
// the peer's port as name and the router as offender; a socket that does
// not ask gets a socket error only for a hard error while connected; a
// too-big to a socket whose path-MTU mode ignores the path (5) changes
// nothing.
// Nothing read outside a packet, nothing leaked.
#include "fuzz_ipv6_rx.h"
#include "fuzz_neigh_seeds.h"
#include <net/ip.h>
#include <net/af_inet.h>
#include <net/inet_sock.h>
#include <net/ipv6_datagram.h>
#include <uapi/in6.h>
#include <net/scm.h>

namespace {

using namespace fuzz_ipv6_rx;
using namespace std::string_view_literals;

constexpr u8 ROUTER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe};

// Knobs, cut length, type, code, information, then the quote.
const std::string_view seeds[] = {
    "\x07\xff\x01\x04\x00\x00\x00\x00"sv,                  // port unreachable, connected
    "\x05\xff\x01\x04\x00\x00\x00\x00"sv,                  // not connected
    "\x03\xff\x01\x00\x00\x00\x00\x00"sv,                  // no route, not asked for
    "\x07\x2f\x01\x04\x00\x00\x00\x00"sv,                  // the ports cut off
    "\x07\x30\x03\x00\x00\x00\x00\x00"sv,                  // just the ports
    "\x07\xff\x02\x00\x00\x00\x05\x00"sv,                  // too big, 1280
    "\x27\xff\x02\x00\x00\x00\x05\x00"sv,                  // too big, path ignored
    "\x0f\xff\x04\x01\x00\x00\x00\x06"sv,                  // parameter problem, to port 5001
    "\x11\xff\x01\x04\x00\x00\x00\x00" "\x60\x00\x00\x00\x00\x08\x11\x40"sv, // the input's quote
};

socket *open_bound(const u8 *addr, u16 port, bool recverr)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET6, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &so))
        abort();
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = cpu_to_be16(port);
    if (addr)
        memcpy(a.sin6_addr.s6_addr, addr, 16);
    if (so->ops->bind(so, &a, sizeof a))
        abort();
    inet6_sk(so->sk)->recverr = recverr;
    return so;
}

struct err_read {
    int count;
    bool matches;
};

// Reads the socket's error queue: how many records, and whether the first
// says what the error said.
err_read read_errors(sock *sk, u8 type, u8 code, u32 info, u16 port)
{
    err_read r{0, false};
    for (int i = 0; i < 4; i++) {
        u8 buf[64];
        alignas(8) u8 ctl[128];
        kvec v = {buf, sizeof buf};
        msg_header m = {};
        sockaddr_in6 from = {};
        m.msg_name = &from;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, sizeof buf);
        int addr_len = 0;
        const int n = udp6_recvmsg(sk, &m, sizeof buf, 1, (int)MSG_ERRQUEUE_FLAG, &addr_len);
        if (n == -EAGAIN)
            return r;
        if (n < 0 || !(m.msg_flags & MSG_ERRQUEUE_FLAG))
            abort();
        cmsg_header h;
        memcpy(&h, ctl, sizeof h);
        if (sizeof ctl - m.msg_controllen < 12 + 44 || h.cmsg_level != SOL_IPV6_LEVEL || h.cmsg_type != IPV6_RECVERR ||
            h.cmsg_len != 12 + 44)
            abort();
        sock_err_info ee;
        sockaddr_in6 offender;
        memcpy(&ee, ctl + 12, sizeof ee);
        memcpy(&offender, ctl + 12 + sizeof ee, sizeof offender);
        if (r.count == 0)
            r.matches = ee.ee_origin == SO_EE_ORIGIN_ICMP6 && ee.ee_type == type && ee.ee_code == code &&
                        ee.ee_info == info && ee.ee_errno != 0 && from.sin6_port == cpu_to_be16(port) &&
                        !memcmp(&from.sin6_addr, PEER, 16) && !memcmp(&offender.sin6_addr, ROUTER, 16);
        r.count++;
    }
    abort(); // one error frame queued more than once
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    static bool started;
    if (!started) {
        started = true;
        sysctl_udp_mem[0] = 1 << 16;
        sysctl_udp_mem[1] = 1 << 16;
        sysctl_udp_mem[2] = 1 << 17;
        // Binds read the IPv4 state's privileged-port limit.
        if (register_pernet_subsys(&ipv4_mib_ops) || register_pernet_subsys(&inet_defaults_ops))
            abort();
    }
    if (size < 8 || size > 1300)
        return 0;
    // Knobs bit 0: the first socket asks for errors; bit 1: it is connected
    // to the peer's port 53; bit 2: the quote is made into our datagram;
    // bit 3: it names port 5001; bit 4: the quote keeps the input's
    // header bytes (only the addresses and protocol made right); bit 5:
    // the first socket's path-MTU mode is 5.
    const u8 knobs = data[0], cut = data[1], type = data[2], code = data[3];
    u32 info;
    memcpy(&info, data + 4, 4);
    data += 8;
    size -= 8;

    socket *a = open_bound(LOCAL, 5000, knobs & 1);
    const bool omit = knobs & 0x20;
    if (omit)
        inet6_sk(a->sk)->pmtudisc = IPV6_PMTUDISC_OMIT;
    socket *b = open_bound(nullptr, 5001, true);
    if (knobs & 2) {
        memcpy(a->sk->sk_v6_daddr, PEER, 16);
        a->sk->skc_dport = cpu_to_be16(53);
        a->sk->sk_state = 1;
    }

    // The quote: at least the IPv6 header and UDP header of our datagram
    // when made, then the input's bytes, cut.
    std::vector<u8> q(data, data + size);
    const bool made = (knobs & 4) || (knobs & 0x10);
    const u16 sport = (knobs & 8) ? 5001 : 5000;
    if (made) {
        if (q.size() < 48)
            q.resize(48);
        if (!(knobs & 0x10)) {
            memset(q.data(), 0, 40);
            q[0] = 0x60;
            q[4] = (u8)((q.size() - 40) >> 8);
            q[5] = (u8)(q.size() - 40);
            q[7] = 64;
        }
        q[6] = NEXTHDR_UDP;
        memcpy(&q[8], LOCAL, 16);
        memcpy(&q[24], PEER, 16);
        q[40] = (u8)(sport >> 8);
        q[41] = (u8)sport;
        q[42] = 0;
        q[43] = 53;
    }
    if (q.size() > cut)
        q.resize(cut);

    std::vector<u8> f(48 + q.size());
    f[0] = 0x60;
    f[4] = (u8)((8 + q.size()) >> 8);
    f[5] = (u8)(8 + q.size());
    f[6] = NEXTHDR_ICMP;
    f[7] = 255;
    memcpy(&f[8], ROUTER, 16);
    memcpy(&f[24], LOCAL, 16);
    f[40] = type;
    f[41] = code;
    memcpy(&f[44], &info, 4);
    if (!q.empty())
        memcpy(&f[48], q.data(), q.size());
    const u16 sum = icmp6_sum(ROUTER, LOCAL, &f[40], 8 + q.size());
    f[42] = (u8)(sum >> 8);
    f[43] = (u8)sum;

    const int requests = icmp_requests();
    receive(f.data(), f.size(), PACKET_HOST, 1);
    if (icmp_requests() != requests)
        abort(); // never an error about an error

    sock *ska = a->sk, *skb_ = b->sk;
    const int err_a = ska->sk_err, err_b = skb_->sk_err;
    const err_read ra = read_errors(ska, type, code, be32_to_cpu(info), 53);
    const err_read rb = read_errors(skb_, type, code, be32_to_cpu(info), 53);
    if (ra.count + rb.count > 1)
        abort();
    const bool error_type = type < 128;
    if (!error_type && (ra.count || rb.count || err_a || err_b))
        abort();
    if (made && !(knobs & 0x10)) {
        const bool whole = q.size() >= 48;
        const err_read &rt = sport == 5000 ? ra : rb;
        const bool asks = sport == 5000 ? (knobs & 1) : true;
        if (!whole && (ra.count || rb.count || err_a || err_b))
            abort();
        if (whole && omit && sport == 5000 && type == ICMPV6_PKT_TOOBIG) {
            // Too big changes nothing for a socket whose mode ignores the path.
            if (ra.count || err_a)
                abort();
        } else if (whole && error_type && asks) {
            if (rt.count != 1 || !rt.matches)
                abort();
        } else if (whole && error_type) {
            int errno_ = 0;
            const bool hard = icmpv6_err_convert(type, code, &errno_) != 0 || type == ICMPV6_PKT_TOOBIG;
            const bool connected = knobs & 2;
            if (ra.count || err_a != ((hard && connected) ? errno_ : 0))
                abort();
        }
    }
    sock_release(a);
    sock_release(b);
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
