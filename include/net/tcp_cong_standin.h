// What routing messages use of the congestion-control registry until it
// exists: the name of the algorithm with a key.
#pragma once
#include <morvu/types.h>

// The name, or null when no algorithm has the key.
const char *tcp_ca_get_name_by_key(u32 key);
