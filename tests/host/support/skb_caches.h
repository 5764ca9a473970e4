// The packet-buffer caches and the standard dissector descriptions, set up
// once per test process (the host caches are heap-backed).
#pragma once
#include <morvu/skbuff.h>
#include <net/flow_dissector.h>

inline void skb_host_caches()
{
    static bool done;
    if (!done) {
        skb_caches_init();
        flow_dissector_descs_init();
        done = true;
    }
}
