// IPv4 socket addresses as user space and the wire lay them out.
#pragma once
#include <morvu/types.h>

#define AF_INET 2

struct in_addr {
    __be32 s_addr;
};

struct sockaddr_in {
    u16 sin_family;
    __be16 sin_port;
    in_addr sin_addr;
    u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is 16 bytes");
