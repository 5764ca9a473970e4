// The in-line window test of a slab object against the range rule written
// out in wide signed arithmetic: ranges starting below the object, below
// and past the window, and lengths that would wrap the address space.
#include <gtest/gtest.h>
#include <climits>
#include "seam/host_names.h"
#include "../../../mm/usercopy_window.h"

TEST(usercopy_window, matches_the_range_rule_at_every_offset)
{
    constexpr long object_size = 64;
    alignas(8) static char objects[3 * object_size];
    const char *obj = objects + object_size;
    static const unsigned windows[][2] = {{0, 0}, {0, 1}, {0, 64}, {8, 16}, {16, 48}, {63, 1}, {64, 0}, {1, 0}};
    for (const auto &w : windows) {
        kmem_cache s{};
        s.user_offset = w[0];
        s.user_size = w[1];
        for (long off = -object_size; off < 2 * object_size; off++) {
            const long room = (long)w[0] + (long)w[1] - off;
            const unsigned long lens[] = {0, 1, 2, 15, 16, 17, 47, 48, 49, 63, 64, 65, (unsigned long)LONG_MAX,
                                          ULONG_MAX - (unsigned long)(off + object_size), ULONG_MAX};
            for (unsigned long n : lens) {
                const bool want = off >= (long)w[0] && room >= 0 && n <= (unsigned long)room;
                EXPECT_EQ(slab_object_window_holds(&s, obj, obj + off, n), want)
                    << "window " << w[0] << "+" << w[1] << " offset " << off << " len " << n;
            }
        }
    }
}
