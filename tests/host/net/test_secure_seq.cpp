// Keyed sequence numbers, timestamp offsets and port offsets: the clock
// term, unrelated values for different tuples, the timestamp setting and
// the ten-second port seed.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "net_start.h"
#include <net/secure_seq.h>
#include <net/net_namespace.h>
#include <morvu/timekeeping.h>
#include <morvu/jiffies.h>

namespace {

struct SecureSeq : ::testing::Test {
    void SetUp() override
    {
        net_host_start();
        // A key drawn before the pool was seeded is drawn once more at the
        // first use after it is: settle both keys first.
        init_net.sysctl_tcp_timestamps = 1;
        for (int i = 0; i < 2; i++) {
            (void)secure_tcp_seq(1, 2, 3, 4);
            (void)secure_tcpv4_ts_off(&init_net, 1, 2);
        }
        init_net.sysctl_tcp_timestamps = 0;
    }
    void TearDown() override { init_net.sysctl_tcp_timestamps = 0; }
};

const u32 a6[4] = {0x20010db8, 0, 0, 1};
const u32 b6[4] = {0x20010db8, 0, 0, 2};

TEST_F(SecureSeq, same_tuple_moves_with_the_clock_and_another_port_is_unrelated)
{
    for (int v6 = 0; v6 < 2; v6++) {
        auto seq = [v6](u16 sport) {
            return v6 ? secure_tcpv6_seq(a6, b6, sport, 80) : secure_tcp_seq(0x0a000001, 0x0a000002, sport, 80);
        };
        const u64 c0 = ktime_get_real_ns();
        const u32 s1 = seq(1000);
        const u32 s2 = seq(1000);
        const u32 other = seq(1001);
        const u64 c2 = ktime_get_real_ns();
        // The hash part is the same: the difference is only the clock's.
        const u32 hi = (u32)((c2 >> 6) - (c0 >> 6));
        EXPECT_LE(s2 - s1, hi);
        const u32 d = other - s1;
        EXPECT_TRUE(d > hi) << "a changed source port gives an unrelated number";
    }
}

TEST_F(SecureSeq, timestamp_offsets_only_for_setting_one)
{
    for (int setting : {0, 2, 1}) {
        init_net.sysctl_tcp_timestamps = setting;
        const u32 v4 = secure_tcpv4_ts_off(&init_net, 0x0a000001, 0x0a000002);
        const u32 v6 = secure_tcpv6_ts_off(&init_net, a6, b6);
        if (setting != 1) {
            EXPECT_EQ(v4, 0u) << setting;
            EXPECT_EQ(v6, 0u) << setting;
        } else {
            EXPECT_NE(v4, 0u);
            EXPECT_NE(v6, 0u);
            EXPECT_EQ(secure_tcpv4_ts_off(&init_net, 0x0a000001, 0x0a000002), v4) << "no clock term";
            EXPECT_NE(secure_tcpv4_ts_off(&init_net, 0x0a000002, 0x0a000001), v4);
            EXPECT_EQ(secure_tcpv6_ts_off(&init_net, a6, b6), v6);
        }
    }
}

TEST_F(SecureSeq, port_offset_keeps_within_a_seed_and_changes_with_the_next)
{
    const u64 saved = jiffies_64;
    // The seed is the 32-bit tick count over 1000: start a seed period.
    jiffies_64 = (saved & ~0xffffffffull) | (u32)(jiffies / 1000 * 1000);
    const u64 v4 = secure_ipv4_port_ephemeral(0x0a000001, 0x0a000002, 80);
    const u64 v6 = secure_ipv6_port_ephemeral(a6, b6, 80);
    jiffies_64 += 999;
    EXPECT_EQ(secure_ipv4_port_ephemeral(0x0a000001, 0x0a000002, 80), v4);
    EXPECT_EQ(secure_ipv6_port_ephemeral(a6, b6, 80), v6);
    EXPECT_NE(secure_ipv4_port_ephemeral(0x0a000001, 0x0a000002, 81), v4);
    jiffies_64 += 1;
    EXPECT_NE(secure_ipv4_port_ephemeral(0x0a000001, 0x0a000002, 80), v4);
    EXPECT_NE(secure_ipv6_port_ephemeral(a6, b6, 80), v6);
    jiffies_64 = saved;
}

} // namespace
