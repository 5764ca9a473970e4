// What IGMP asks of multicast routing until it exists.
#pragma once

struct skbuff;

// A PIM version 1 message inside IGMP; consumes the packet. Without
// multicast routing no table takes a register, so it is dropped.
int pim_v1_rcv(skbuff *skb);
