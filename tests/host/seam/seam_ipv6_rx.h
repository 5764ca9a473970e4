// Host recording of the parameter problems that IPv6 receive asks for.
#pragma once
#include <net/icmpv6.h>

struct seam_icmp6_request {
    u8 type, code;
    u32 info;
};
constexpr int SEAM_ICMP6_SLOTS = 8;
extern seam_icmp6_request seam_icmp6_sent[SEAM_ICMP6_SLOTS];
extern int seam_icmp6_count;
void seam_icmp6_reset();
