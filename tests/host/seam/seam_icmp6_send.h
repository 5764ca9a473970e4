// Host hook on every ICMPv6 error the kernel asks for, before it is sent.
#pragma once
#include <net/icmpv6.h>

// Called with each request when set; the request then goes on as usual.
extern void (*seam_icmp6_send_hook)(u8 type, u8 code);
// The information word (an MTU, a pointer) of the last request.
extern u32 seam_icmp6_last_info;
