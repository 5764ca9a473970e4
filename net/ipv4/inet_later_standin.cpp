// Stand-in for what joins the family later: its start-up steps succeed
// doing nothing.
#include <net/inet_later_standin.h>

int udp4_offload_register() { return 0; }
int ip_mr_init() { return 0; }
