// Header-included sends of raw IPv6 sockets (protocol 255, or 58 with the
// option set) with any bytes as the user's packet, to the peer, our own
// address, all nodes, a link-local peer or an address no route covers,
// with probe and don't-wait flags (confirm needs the neighbour table,
// which this library does not build). Under 40 bytes is -EINVAL,
// above the device MTU -EMSGSIZE with a local error carrying the MTU when
// errors are asked for; a probe sends nothing; otherwise the call answers
// with the length and exactly the user's bytes reach the output, or the
// route's error comes back and nothing is sent. Nothing read outside the
// user's bytes, nothing leaked.
#include "fuzz_ipv6_rx.h"
#include "fuzz_neigh_seeds.h"
#include <net/raw.h>
#include <net/ipv6_datagram.h>
#include <morvu/err.h>
#include <uapi/in6.h>

namespace {

using namespace fuzz_ipv6_rx;
using namespace std::string_view_literals;

std::vector<u8> sent;
int sent_count;

constexpr u8 LL_PEER[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr u8 NOWHERE[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Knobs, destination, then the packet.
const std::string_view seeds[] = {
    "\x00\x00" "\x60\x00\x00\x00\x00\x04\x3b\x40"
    "\x20\x01\x0d\xb8\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
    "\x20\x01\x0d\xb8\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02" "abcd"sv,
    "\x01\x00" "\x60\x00\x00\x00"sv,  // 4 bytes
    "\x02\x00" "\x60\x00\x00\x00\x00\x00\x3b\x40"
    "\x20\x01\x0d\xb8\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
    "\x20\x01\x0d\xb8\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02"sv, // probe, 40 bytes
    "\x00\x04" "\x60\x00\x00\x00\x00\x04\x3b\x40"
    "\x20\x01\x0d\xb8\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
    "\x20\x01\x0d\xb8\x00\x09\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01" "abcd"sv, // no route
    "\x08\x00" "\x60"sv,               // above the MTU: the packet is grown
};

int local_errors(sock *sk, u32 mtu)
{
    int n = 0;
    for (;;) {
        u8 buf[64];
        alignas(8) u8 ctl[128];
        kvec v = {buf, sizeof buf};
        msg_header m = {};
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, sizeof buf);
        const int r = sk->sk_prot->recvmsg(sk, &m, sizeof buf, 1, (int)MSG_ERRQUEUE_FLAG, nullptr);
        if (r == -EAGAIN)
            return n;
        if (r < 0 || sizeof ctl - m.msg_controllen < 12 + 16)
            abort();
        sock_err_info ee;
        memcpy(&ee, ctl + 12, sizeof ee);
        if (ee.ee_origin != SO_EE_ORIGIN_LOCAL || ee.ee_errno != EMSGSIZE || ee.ee_info != mtu)
            abort();
        if (++n > 1)
            abort();
    }
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    if (size < 2)
        return 0;
    // Knobs bit 0: protocol 58 with the option instead of 255; bit 1: a
    // probe; bit 3: grown past the MTU; bit 4: errors asked for; bit 5:
    // don't wait.
    const u8 knobs = data[0], which = data[1] % 5;
    data += 2;
    size -= 2;
    const u8 *const dests[5] = {PEER, LOCAL, DESTS[2], LL_PEER, NOWHERE};
    const u32 mtu = dev()->mtu;
    std::vector<u8> pkt(data, data + size);
    if (knobs & 8)
        pkt.resize(mtu + 1 + (size & 63), 0x5a);
    if (pkt.size() > 4000)
        return 0;

    socket *so = nullptr;
    const int proto = (knobs & 1) ? NEXTHDR_ICMP : IPPROTO_RAW6;
    if (sock_create_kern(&init_net, AF_INET6, RAW_SOCKET_TYPE, proto, &so))
        abort();
    sock *sk = so->sk;
    if (proto == NEXTHDR_ICMP) {
        const int on = 1;
        if (so->ops->setsockopt(so, SOL_IPV6_LEVEL, IPV6_HDRINCL, sockopt_kernel(&on), sizeof on))
            abort();
    }
    inet6_sk(sk)->recverr = (knobs >> 4) & 1;

    sockaddr_in6 to = {};
    to.sin6_family = AF_INET6;
    memcpy(to.sin6_addr.s6_addr, dests[which], 16);
    if (which == 3)
        to.sin6_scope_id = (u32)dev()->ifindex;
    kvec v = {pkt.data(), pkt.size()};
    msg_header m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_flags = ((knobs & 2) ? MSG_PROBE_FLAG : 0) | ((knobs & 0x20) ? MSG_DONTWAIT_FLAG : 0);
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, pkt.size());
    sent.clear();
    sent_count = 0;
    const int r = so->ops->sendmsg(so, &m, pkt.size());

    if (which == 4) {
        if (r != -ENETUNREACH || sent_count)
            abort();
    } else if (which != 0) {
        // Our address, the group and the link-local peer may route through
        // other devices: whatever leaves is the user's packet.
        if (sent_count > 1 || (sent_count && (sent != pkt || r != (int)pkt.size())))
            abort();
    } else if (pkt.size() > mtu) {
        if (r != -EMSGSIZE || sent_count || local_errors(sk, mtu) != ((knobs & 0x10) ? 1 : 0))
            abort();
    } else if (pkt.size() < sizeof(ipv6hdr)) {
        if (r != -EINVAL || sent_count)
            abort();
    } else if (knobs & 2) {
        if (r != (int)pkt.size() || sent_count)
            abort();
    } else if (r != (int)pkt.size() || sent_count != 1 || sent != pkt) {
        // The user's packet goes out as it was written.
        abort();
    }
    if (which == 0 && r != -EMSGSIZE && local_errors(sk, mtu))
        abort();
    skb_queue_purge(&sk->sk_error_queue);
    sock_release(so);
    settle();
    return 0;
}

} // namespace

// The output route as the IPv6 route tables give it.
dst *ip6_dst_lookup_flow(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, const in6_addr *final_dst)
{
    dst *d = ip6_route_output_flags(net, sk, fl6, 0);
    if (!d)
        return ERR_PTR<dst>(-ENETUNREACH);
    if (d->error) {
        const int err = d->error;
        dst_release(d);
        return ERR_PTR<dst>(err);
    }
    if (final_dst)
        memcpy(fl6->daddr, final_dst->s6_addr, 16);
    return d;
}

// The packets that reach output, kept for the checks.
int ip6_output(net_namespace *, sock *, skbuff *skb)
{
    sent_count++;
    sent.resize(skb->len);
    if (skb_copy_bits(skb, 0, sent.data(), (int)skb->len))
        abort();
    if (skb_network_header(skb) != skb->data)
        abort();
    kfree_skb(skb);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
