// The processor has no 64-bit divide: this one divides in place and
// returns the remainder (arch/powerpc/lib/string_32.S).
#pragma once
#include <morvu/types.h>

extern "C" u32 __div64_32(u64 *dividend, u32 divisor);
