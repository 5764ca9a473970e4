// The peer-record cache for host tests, made once whichever suite comes first.
#pragma once
#include <net/inetpeer.h>

inline void inet_peer_host_start()
{
    static bool made;
    if (!made) {
        made = true;
        inet_initpeers();
    }
}
