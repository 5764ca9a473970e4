// IPv6 socket addresses as user space and the wire lay them out.
#pragma once
#include <morvu/types.h>

#define AF_INET6 10

struct in6_addr {
    u8 s6_addr[16];
};

struct sockaddr_in6 {
    u16 sin6_family;
    __be16 sin6_port;
    __be32 sin6_flowinfo;
    in6_addr sin6_addr;
    u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28, "sockaddr_in6 is 28 bytes");
