// Host controls for the key service: a settable real-time seconds clock and
// the random draws of serial allocation; both pass through while unset.
#include <morvu/types.h>
#include "seam_keys.h"

bool seam_key_clock_set = false;
s64 seam_key_clock = 0;
static u32 forced_draws[16];
static unsigned forced_head, forced_count;

void seam_random_force(const u32 *draws, unsigned n)
{
    forced_head = 0;
    forced_count = n > 16 ? 16 : n;
    for (unsigned i = 0; i < forced_count; i++)
        forced_draws[i] = draws[i];
}

unsigned seam_random_forced_left() { return forced_count - forced_head; }

extern "C" s64 __real__Z22ktime_get_real_secondsv();
extern "C" s64 __wrap__Z22ktime_get_real_secondsv()
{
    return seam_key_clock_set ? seam_key_clock : __real__Z22ktime_get_real_secondsv();
}

// While a key test runs, draws come from the forced queue, then from a
// fixed xorshift sequence; otherwise from the host's own stand-in.
bool seam_key_random = false;
extern "C" u32 __real__Z14get_random_u32v();
extern "C" u32 __wrap__Z14get_random_u32v()
{
    static u32 state = 0x9e3779b9u;
    if (!seam_key_random)
        return __real__Z14get_random_u32v();
    if (forced_head < forced_count)
        return forced_draws[forced_head++];
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}
