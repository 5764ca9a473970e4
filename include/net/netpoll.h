// Netpoll clients: a record naming a device, addresses and ports, and the
// configuration text that fills it.
#pragma once
#include <morvu/types.h>

struct net_device;

union inet_addr {
    u32 ip; // network order
    u8 in6[16];
};

struct netpoll {
    net_device *dev;
    char dev_name[16];
    const char *name;
    inet_addr local_ip, remote_ip;
    bool ipv6;
    u16 local_port, remote_port;
    u8 remote_mac[6];
};

// The text is changed in place; 0, or -1 after a message.
[[nodiscard]] int netpoll_parse_options(netpoll *np, char *opt);
void netpoll_print_options(netpoll *np);
