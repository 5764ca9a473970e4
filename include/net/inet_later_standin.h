// The start-up steps of what joins the family later (the UDP offloads and
// multicast routing) until they exist.
#pragma once
#include <morvu/types.h>

int udp4_offload_register();
int ip_mr_init();
