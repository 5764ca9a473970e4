// What the request flags of each entry point allow: a partial read needs
// the caller's buffer, only a partial read may start past 0, and a caller's
// buffer or slice is never shared nor handed to the sysfs fallback.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/firmware.h>
#include <morvu/errno.h>

namespace {

constexpr u32 REQUEST = FW_OPT_UEVENT;                                   // request_firmware
constexpr u32 INTO_BUF = FW_OPT_UEVENT | FW_OPT_NOCACHE;                 // request_firmware_into_buf
constexpr u32 PARTIAL = FW_OPT_UEVENT | FW_OPT_NOCACHE | FW_OPT_PARTIAL; // request_partial_firmware_into_buf
constexpr u32 NOWAIT = FW_OPT_NOWAIT | FW_OPT_UEVENT;                    // request_firmware_nowait

TEST(FirmwareRules, entry_point_flags_have_their_values)
{
    EXPECT_EQ(REQUEST, 0x01u);
    EXPECT_EQ(INTO_BUF, 0x11u);
    EXPECT_EQ(PARTIAL, 0x91u);
    EXPECT_EQ(NOWAIT, 0x03u);
}

TEST(FirmwareRules, buffer_and_offset_combinations)
{
    static char buf[16];
    const struct {
        const void *buf;
        size_t offset;
        u32 opt;
        int ret;
    } cases[] = {
        {buf, 0, PARTIAL, 0},
        {buf, 4000, PARTIAL, 0},
        {nullptr, 0, PARTIAL, -ENOMEM},
        {nullptr, 2000, PARTIAL, -ENOMEM},
        {buf, 0, INTO_BUF, 0},
        {buf, 1, INTO_BUF, -ENOMEM},
        {nullptr, 0, REQUEST, 0},
        {nullptr, 4096, REQUEST, -ENOMEM},
        {nullptr, 8, NOWAIT, -ENOMEM},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fw_request_args_check(c.buf, c.offset, c.opt), c.ret)
            << "opt " << c.opt << " offset " << c.offset << " buf " << (c.buf != nullptr);
}

TEST(FirmwareRules, slices_and_caller_buffers_stay_private_and_direct)
{
    EXPECT_TRUE(fw_request_may_share(REQUEST));
    EXPECT_TRUE(fw_request_may_share(NOWAIT));
    EXPECT_FALSE(fw_request_may_share(INTO_BUF));
    EXPECT_FALSE(fw_request_may_share(PARTIAL));
    // Bit 7 alone already keeps a request to itself.
    EXPECT_FALSE(fw_request_may_share(FW_OPT_PARTIAL));

    EXPECT_TRUE(fw_request_may_fall_back(REQUEST));
    EXPECT_TRUE(fw_request_may_fall_back(INTO_BUF));
    EXPECT_FALSE(fw_request_may_fall_back(PARTIAL));
}

} // namespace
