// Host form of the 64-by-32 division primitive (tests/host/seam/seam_math.cpp).
#pragma once
#include <morvu/types.h>

extern "C" u32 __div64_32(u64 *dividend, u32 divisor);
