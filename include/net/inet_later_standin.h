// The start-up steps and names of transports that join the family later
// (ping, the statistics files, multicast routing, offloads
// and tunnel encapsulation) until they exist.
#pragma once
#include <morvu/types.h>

struct sock;
struct skbuff;

int ping_subsys_init();
int ping_proc_register();
void ping_proc_unregister();
int ip_misc_proc_register();
int udp4_offload_register();
int ip_mr_init();
// Ping sockets: echo replies and errors about echo requests.
bool ping_rcv(skbuff *skb);
int ping_err(skbuff *skb, int offset, u32 info);
