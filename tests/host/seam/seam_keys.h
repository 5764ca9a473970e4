// Host controls for the key service (seam_keys.cpp).
#pragma once
#include <morvu/types.h>

// The real-time seconds clock the key service reads, while set.
extern bool seam_key_clock_set;
extern s64 seam_key_clock;
// Key tests draw serials from a sequence of their own while set.
extern bool seam_key_random;
// The next n random draws (at most 16) return these values.
void seam_random_force(const u32 *draws, unsigned n);
unsigned seam_random_forced_left();
