// The start-up step of what joins the family later (the UDP offloads)
// until it exists.
#pragma once
#include <morvu/types.h>

int udp4_offload_register();
