// The start-up steps and names of transports that join the family later
// (UDP, UDP-Lite, multicast routing, offloads and tunnel encapsulation)
// until they exist.
#pragma once
#include <morvu/types.h>

struct sock;
struct skbuff;

int udp_start();
int udplite4_register();
int udp4_proc_register();
void udp4_proc_unregister();
int udp4_offload_register();
int ip_mr_init();
int ip_tunnel_encap_register();
// The datagram disconnect UDP shares with raw sockets.
int __udp_disconnect(sock *sk, int flags);
