// The heartbeat's rhythm at several loads.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "../../../drivers/leds/trigger/ledtrig-heartbeat.h"

namespace {

TEST(ledtrig_heartbeat, period_follows_the_load)
{
    // Loads are fixed point with 11 fraction bits, so 1 << 11 is a load of 1. The values fit 300 +
    // 6720 / (5 * load + 7): 1260 at 0, 860 at 1.
    EXPECT_EQ(heartbeat_period_ms(0), 1260u);
    EXPECT_EQ(heartbeat_period_ms(1 << 11), 860u);
    EXPECT_EQ(heartbeat_period_ms(5 << 11), 510u);
    EXPECT_GT(heartbeat_period_ms(1000ul << 11), 300u);
    EXPECT_LT(heartbeat_period_ms(1000ul << 11), 303u);
}

TEST(ledtrig_heartbeat, four_phases_at_load_0)
{
    u32 period = 126; // 1260 ms at 100 Hz
    const u32 want[4] = {7, 24, 7, 88};
    u32 sum = 0;
    for (unsigned int p = 0; p < 4; p++) {
        EXPECT_EQ(heartbeat_phase_delay(p, period), want[p]) << p;
        sum += heartbeat_phase_delay(p, period);
    }
    // The last phase takes the rest, so rounding loses no tick: 7 + 24 + 7 + 88 = 126.
    EXPECT_EQ(sum, period);
}

} // namespace
