// Generic socket addresses as user space lays them out.
#pragma once
#include <morvu/types.h>

#define AF_UNSPEC 0

#define MSG_DONTWAIT 0x40

struct sockaddr {
    u16 sa_family;
    char sa_data[14];
};

// Room for any family's address: 128 bytes.
struct alignas(4) sockaddr_storage {
    u16 ss_family;
    char ss_data[126];
};
static_assert(sizeof(sockaddr_storage) == 128);
