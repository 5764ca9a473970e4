// Host hook on every ICMPv6 error the kernel asks for, before it is sent.
#pragma once
#include <net/icmpv6.h>

// Called with each request when set; the request then goes on as usual.
extern void (*seam_icmp6_send_hook)(u8 type, u8 code);
// Called with each request's every argument when set, before the above.
extern void (*seam_icmp6_send_full_hook)(const skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *saddr,
                                         const ip6_skb_parm *parm);
// The information word (an MTU, a pointer) of the last request.
extern u32 seam_icmp6_last_info;
