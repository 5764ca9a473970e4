// Recording wrappers around ICMP sending, raw delivery and input routing
// for the IPv4 receive tests (seam_ipv4_rx.h).
#include "seam_ipv4_rx.h"
#include <net/ip.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

// Sits between the IPv4 receive code and four routines by link-time wrapping, with global switches
// and records shared with the tests. Each wrapper notes the call, then either forwards it to the
// __real_ routine or, where a switch says so, answers in its place. Since the state carries over
// from one test to the next, the reset has to run between them.
seam_icmp_request seam_icmp_sent[SEAM_ICMP_SLOTS];
int seam_icmp_count;
bool seam_icmp_swallow;
// Negative means forward to the real delivery; 0 or more is returned as the answer.
int seam_raw_answer = -1;
int seam_raw_protocols[SEAM_ICMP_SLOTS];
int seam_raw_count;
bool seam_raw_rcv_record;
sock *seam_raw_rcv_socks[SEAM_ICMP_SLOTS];
int seam_raw_rcv_count;
int seam_route_input_lookups;

// Restores forwarding everywhere. The protocol and socket arrays keep their old entries, so only
// those below their counts are current.
void seam_ipv4_rx_reset()
{
    memset(seam_icmp_sent, 0, sizeof(seam_icmp_sent));
    seam_icmp_count = 0;
    seam_icmp_swallow = false;
    seam_raw_answer = -1;
    seam_raw_count = 0;
    seam_raw_rcv_record = false;
    seam_raw_rcv_count = 0;
    seam_route_input_lookups = 0;
}

extern "C" void __real__Z11__icmp_sendP6skbuffiijPK10ip_options(skbuff *skb, int type, int code, u32 info,
                                                                const ip_options *opt);
extern "C" void __wrap__Z11__icmp_sendP6skbuffiijPK10ip_options(skbuff *skb, int type, int code, u32 info,
                                                                const ip_options *opt)
{
    // Only the storing is bounded; the count goes on, so it can exceed SEAM_ICMP_SLOTS and must
    // not be used unchecked as an index.
    if (seam_icmp_count < SEAM_ICMP_SLOTS) {
        seam_icmp_request &r = seam_icmp_sent[seam_icmp_count];
        // The addresses and TTL come from the packet that caused the error, so its network header
        // must be set.
        const iphdr *iph = ip_hdr(skb);
        r = {type, code, info, iph->saddr, iph->daddr, iph->ttl};
    }
    seam_icmp_count++;
    if (!seam_icmp_swallow)
        __real__Z11__icmp_sendP6skbuffiijPK10ip_options(skb, type, code, info, opt);
}

extern "C" int __real__Z17raw_deliver_localP6skbuffi(skbuff *skb, int protocol);
extern "C" int __wrap__Z17raw_deliver_localP6skbuffi(skbuff *skb, int protocol)
{
    if (seam_raw_count < SEAM_ICMP_SLOTS)
        seam_raw_protocols[seam_raw_count] = protocol;
    seam_raw_count++;
    if (seam_raw_answer >= 0)
        return seam_raw_answer;
    return __real__Z17raw_deliver_localP6skbuffi(skb, protocol);
}

extern "C" int __real__Z14raw_socket_rcvP4sockP6skbuff(sock *sk, skbuff *skb);
extern "C" int __wrap__Z14raw_socket_rcvP4sockP6skbuff(sock *sk, skbuff *skb)
{
    // With recording off, calls are not counted either.
    if (!seam_raw_rcv_record)
        return __real__Z14raw_socket_rcvP4sockP6skbuff(sk, skb);
    // Keeps the bare pointer without taking a reference: fit for comparing, not for use once the
    // socket may be gone.
    if (seam_raw_rcv_count < SEAM_ICMP_SLOTS)
        seam_raw_rcv_socks[seam_raw_rcv_count] = sk;
    seam_raw_rcv_count++;
    // The real receive does not run in this mode, so the buffer is released here instead of
    // leaking.
    kfree_skb(skb);
    return 0;
}

extern "C" int __real__Z20ip_route_input_norefP6skbuffjjhP10net_device(skbuff *skb, u32 daddr, u32 saddr, u8 tos,
                                                                       net_device *dev);
extern "C" int __wrap__Z20ip_route_input_norefP6skbuffjjhP10net_device(skbuff *skb, u32 daddr, u32 saddr, u8 tos,
                                                                       net_device *dev)
{
    // Counted before the lookup, so failed ones are included.
    seam_route_input_lookups++;
    return __real__Z20ip_route_input_norefP6skbuffjjhP10net_device(skb, daddr, saddr, tos, dev);
}
