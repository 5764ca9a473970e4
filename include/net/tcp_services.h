// The little of TCP that IPv4 calls while no stream protocol exists.
#pragma once

struct skbuff;

// May attach an established socket and its input route; the receive path
// ignores the result.
int tcp_v4_early_socket_demux(skbuff *skb);
