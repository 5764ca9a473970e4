// Stand-in for the transports and files that join the family later: their
// start-up steps succeed doing nothing and no ping socket exists to take
// an echo reply.
#include <net/inet_later_standin.h>

int ping_subsys_init() { return 0; }
int ping_proc_register() { return 0; }
void ping_proc_unregister() {}
int ip_misc_proc_register() { return 0; }
int udp4_offload_register() { return 0; }
int ip_mr_init() { return 0; }

bool ping_rcv(skbuff *) { return false; }
int ping_err(skbuff *, int, u32) { return 0; }

