// What IPv4 receive asks of UDP before routing until UDP exists.
#pragma once

struct skbuff;

// May attach a connected socket and its input route; non-zero: drop.
int udp4_early_socket_demux(skbuff *skb);
