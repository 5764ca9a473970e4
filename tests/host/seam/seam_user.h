// Test-side view of the user-boundary stand-ins (seam_user.cpp).
#pragma once

struct seam_icache_flush_record {
    int count;
    unsigned long start, stop;
};
extern seam_icache_flush_record seam_icache_flush;
