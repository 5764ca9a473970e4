// What IPv4 receive asks of raw sockets until they exist.
#pragma once

struct skbuff;
struct sock;

// 1 when some raw socket of the protocol took a copy, else 0.
int raw_deliver_local(skbuff *skb, int protocol);
// Queues skb on the socket; 0, or 1 when it was dropped.
int raw_socket_rcv(sock *sk, skbuff *skb);
