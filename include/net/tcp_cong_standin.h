// Kept for the routing-netlink code that includes it: the registry now has
// its own header.
#pragma once
#include <net/tcp_cong.h>
