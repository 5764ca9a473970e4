// The IPv6 namespace record for host tests, registered once whichever
// suite comes first.
#pragma once
#include "net/net_start.h"
#include "net/inetpeer_start.h"
#include <net/netns_ipv6.h>

inline void ipv6_net_host_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    net_host_start();
    inet_peer_host_start();
    EXPECT_EQ(register_pernet_subsys(&ipv6_net_ops), 0);
}
