// BPDU bodies on the host: wire times in 1/256 s both ways, a
// configuration BPDU encoded byte for byte and read back, and the length
// limit of the decoder.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <net/br_private.h>
#include <morvu/string.h>

namespace {

TEST(BrStpBpdu, times_convert_to_and_from_256ths)
{
    // Expected units are jiffies * 256 / 100 at 100 jiffies a second, rounded down: 200 jiffies
    // are 2 s, so 512, and 1 jiffy is 2.56, so 2.
    struct {
        unsigned long jiffies;
        u16 units;
    } sent[] = {{200, 0x0200}, {2000, 5120}, {1500, 3840}, {1, 2}, {0, 0}};
    for (const auto &c : sent)
        EXPECT_EQ(br_set_ticks(c.jiffies), c.units) << c.jiffies;
    // The way back rounds up, so a nonzero wire time does not turn into zero jiffies: 1 unit is
    // 0.39 jiffies and gives 1, and 257 units are 100.39 and give 101.
    struct {
        u16 units;
        unsigned long jiffies;
    } got[] = {{512, 200}, {1, 1}, {0, 0}, {256, 100}, {257, 101}, {0xffff, 25600}};
    for (const auto &c : got)
        EXPECT_EQ(br_get_ticks(c.units), c.jiffies) << c.units;
}

TEST(BrStpBpdu, config_bpdu_encodes_and_decodes)
{
    config_bpdu_info in{};
    in.topology_change = true;
    in.topology_change_ack = true;
    in.root = {{0x10, 0x00}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    in.root_path_cost = 0x01020304;
    in.bridge_id_ = {{0x80, 0x00}, {0x02, 0, 0, 0, 0, 0x09}};
    in.port_id = 0x8001;
    in.message_age = 100;
    in.max_age = 2000;
    in.hello_time = 200;
    in.forward_delay = 1500;
    u8 buf[BPDU_CONFIG_LEN];
    br_bpdu_encode_config(buf, &in);
    // Byte 4 holds both flags, 0x01 for the topology change and 0x80 for its acknowledgement. The
    // last eight bytes are the four times, so 2000 jiffies are 20 s and appear as 0x1400.
    const u8 expect[BPDU_CONFIG_LEN] = {0x00, 0x00, 0x00, 0x00, 0x81, 0x10, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44,
                                        0x55, 0x01, 0x02, 0x03, 0x04, 0x80, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                                        0x09, 0x80, 0x01, 0x01, 0x00, 0x14, 0x00, 0x02, 0x00, 0x0f, 0x00};
    EXPECT_EQ(memcmp(buf, expect, sizeof buf), 0);
    config_bpdu_info out{};
    // The decoder starts at the type byte, so the protocol id and version, three bytes, are
    // skipped and not counted in the length.
    ASSERT_TRUE(br_bpdu_decode_config(buf + 3, sizeof buf - 3, &out));
    EXPECT_TRUE(out.topology_change);
    EXPECT_TRUE(out.topology_change_ack);
    EXPECT_EQ(memcmp(&out.root, &in.root, 8), 0);
    EXPECT_EQ(out.root_path_cost, in.root_path_cost);
    EXPECT_EQ(memcmp(&out.bridge_id_, &in.bridge_id_, 8), 0);
    EXPECT_EQ(out.port_id, 0x8001);
    EXPECT_EQ(out.message_age, 100u);
    EXPECT_EQ(out.max_age, 2000u);
    EXPECT_EQ(out.hello_time, 200u);
    EXPECT_EQ(out.forward_delay, 1500u);
}

TEST(BrStpBpdu, config_bpdu_needs_32_bytes_after_the_header)
{
    u8 buf[BPDU_CONFIG_LEN] = {};
    config_bpdu_info out{};
    // 35 bytes less the three skipped ones leave 32, so 31 is the longest length that must be
    // refused.
    EXPECT_FALSE(br_bpdu_decode_config(buf + 3, 31, &out));
    EXPECT_TRUE(br_bpdu_decode_config(buf + 3, 32, &out));
}

} // namespace
