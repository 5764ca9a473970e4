// The architecture's 64-by-32 division, done by the host compiler.
#include <asm/div64.h>

u32 __div64_32(u64 *dividend, u32 divisor)
{
    u32 rem = (u32)(*dividend % divisor);
    *dividend /= divisor;
    return rem;
}
