// Host recording of the parameter problems that IPv6 receive asks for.
#include "seam_ipv6_rx.h"

// Logs each ICMPv6 parameter problem that is asked for, then passes it on to the real sender.
seam_icmp6_request seam_icmp6_sent[SEAM_ICMP6_SLOTS];
int seam_icmp6_count;

void seam_icmp6_reset()
{
    for (auto &r : seam_icmp6_sent)
        r = {};
    seam_icmp6_count = 0;
}

extern "C" void __real__Z25icmpv6_send_param_problemP6skbuffhi(skbuff *skb, u8 code, int pos);
extern "C" void __wrap__Z25icmpv6_send_param_problemP6skbuffhi(skbuff *skb, u8 code, int pos)
{
    if (seam_icmp6_count < SEAM_ICMP6_SLOTS)
        seam_icmp6_sent[seam_icmp6_count] = {ICMPV6_PARAMPROB, code, (u32)pos};
    // Counts past the slots too: a ninth request gives 9 with eight records kept.
    seam_icmp6_count++;
    __real__Z25icmpv6_send_param_problemP6skbuffhi(skb, code, pos);
}
