// ICMP messages of any type and bytes (quoted headers cut at every length)
// received from 192.0.2.2 for 192.0.2.1 or the subnet broadcast, under the
// echo and bogus-error settings, with or without a raw socket of the quoted
// protocol that reports errors. The handler says consumed or dropped; at
// most one frame leaves, and it is an ICMP reply of a valid checksum from
// 192.0.2.1 to the sender, or the ARP request for the gateway an accepted
// redirect advised; the raw socket holds at most one error.
#include "fuzz_icmp.h"
#include "fuzz_neigh_seeds.h"
#include <net/route.h>

namespace {

using namespace std::string_view_literals;

#define QUOTED "\x45\x00\x00\x1c\x00\x00\x00\x00\x40\x11\x00\x00\xc0\x00\x02\x01\xc0\x00\x02\x02"
const std::string_view seeds[] = {
    // echo request
    "\x00\x08\x00\xf7\xfc\x00\x01\x00\x02" "abcd"sv,
    // timestamp request
    "\x00\x0d\x00\xf2\xfe\x00\x01\x00\x00" "\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    // port unreachable quoting a UDP datagram, raw socket of 17 listening
    "\x01\x03\x03\x00\x00\x00\x00\x00\x00" QUOTED "\x00\x35\x00\x35\x00\x08\x00\x00"sv,
    // fragmentation needed with a next-hop MTU
    "\x01\x03\x04\x00\x00\x00\x00\x05\xdc" QUOTED "\x00\x35\x00\x35\x00\x08\x00\x00"sv,
    // an ICMP error quoting 19 bytes
    "\x01\x0b\x00\x00\x00\x00\x00\x00\x00" "\x45\x00\x00\x1c\x00\x00\x00\x00\x40\x11\x00\x00\xc0\x00\x02\x01\xc0\x00\x02"sv,
    // redirect, parameter problem
    "\x01\x05\x01\x00\x00\xc0\x00\x02\x03" QUOTED "\x00\x35\x00\x35\x00\x08\x00\x00"sv,
    "\x05\x0c\x00\x00\x00\x14\x00\x00\x00" QUOTED "\x00\x35\x00\x35\x00\x08\x00\x00"sv,
    // an all-zero echo whose reply sums to zero
    "\x10\x08\x00\x0b\x00\x00\x00\x00\x00\x00\x00"sv,
    // address mask request to the broadcast
    "\x02\x11\x00\x00\x00\x00\x00\x00\x00" "\x00\x00\x00\x00"sv,
};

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

int one_input(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_icmp::start();
    if (size < 1 || size > 1400)
        return 0;
    const u8 knobs = data[0];
    data++;
    size--;
    // Bit 0: a raw UDP socket reporting errors; bit 1: to the broadcast;
    // bit 2: echo ignored; bit 3: bogus errors checked; bit 4: the ICMP
    // checksum is fixed up.
    sock *sk = (knobs & 1) ? fuzz_icmp::raw_socket(17) : nullptr;
    if (sk)
        inet_sk(sk)->recverr = 1;
    icmp_net_conf *conf = icmp_conf(&init_net);
    conf->sysctl_icmp_echo_ignore_all = (knobs >> 2) & 1;
    conf->sysctl_icmp_ignore_bogus_error_responses = !((knobs >> 3) & 1);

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
    iph->daddr = cpu_to_be32((knobs & 2) ? fuzz_icmp::BCAST : fuzz_icmp::LOCAL);
    ip_send_check(iph);
    memcpy(p + 20, data, size);
    if ((knobs & 0x10) && size >= 4) {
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

    const unsigned long sent_before = fuzz_arp::sent;
    const int r = icmp_receive(skb);
    if (r != 0 && r != 1)
        abort();
    const unsigned long frames = fuzz_arp::sent - sent_before;
    if (frames > 1)
        abort();
    const u8 *f = fuzz_arp::last_frame;
    if (frames && f[12] == 0x08 && f[13] == 0x06) {
        // An accepted redirect to an unresolved gateway starts its
        // resolution: an ARP request for the advised gateway.
        if (data[0] != ICMP_REDIRECT || size < 8 || fuzz_arp::last_len < 14 + 28 || f[14 + 7] != 1 ||
            memcmp(f + 14 + 24, data + 4, 4))
            abort();
    } else if (frames) {
        if (fuzz_arp::last_len < 14 + 28 || f[12] != 0x08 || f[13] != 0x00)
            abort();
        const u8 *ip = f + 14;
        const u8 type = ip[20];
        if (ip[9] != IPPROTO_ICMP || (type != 0 && type != 14) || sum16(ip, 20))
            abort();
        if (memcmp(ip + 12, "\xc0\x00\x02\x01", 4) || memcmp(ip + 16, "\xc0\x00\x02\x02", 4))
            abort();
        const unsigned total = (unsigned)(ip[2] << 8 | ip[3]);
        if (14 + total <= fuzz_arp::last_len && sum16(ip + 20, total - 20))
            abort();
    }
    if (sk) {
        if (skb_queue_len(&sk->sk_error_queue) > 1)
            abort();
        skb_queue_purge(&sk->sk_error_queue);
        sk->sk_err = 0;
        fuzz_icmp::close(sk);
    }
    fuzz_icmp::reset();
    // What one message taught (a redirect's gateway, a path MTU) is
    // forgotten, so the next starts from the same routes.
    fnhe_genid_bump(&init_net);
    rt_cache_invalidate_all(&init_net);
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
