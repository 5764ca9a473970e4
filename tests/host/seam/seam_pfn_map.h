// The last frame mapping the host stand-in was asked for.
#pragma once
struct pfn_map_request {
    unsigned long addr, pfn, size, prot;
};
extern pfn_map_request pfn_map_last;
