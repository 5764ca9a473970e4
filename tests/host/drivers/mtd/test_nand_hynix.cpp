// Hynix chips: the extended ID of MLC chips with and without a JEDEC ID,
// and read retry from the OTP copies: majority votes, the inverted copies,
// the failed set-up, and the registers a mode writes.
#include <gtest/gtest.h>
#include <vector>
#include "drivers/mtd/nand_maker_fixture.h"

namespace {

using nandtest::id_chip;
using nandtest::logged;

struct hynix_id_case {
    u8 dev, b3, b4, b5;
    bool jedec;
    u32 page, erase, oob, strength, step;
    bool scrambling;
    const char *warning;
};

TEST(nand_hynix, decodes_mlc_ids)
{
    const hynix_id_case cases[] = {
        // The 0x94 chip: 2048-byte pages, t = 1 with bit 7 → 2 MiB, OOB index 1.
        {0xd7, 0x94, 0x20, 0x02, false, 2048, 2 << 20, 224, 4, 512, false, nullptr},
        // JEDEC ID: its own OOB table and ECC levels; byte 5 >> 4 asks for scrambling.
        {0xd7, 0x84, 0x40, 0x44, true, 2048, 1 << 20, 1664, 40, 1024, true, nullptr},
        // Device 0xDE without JEDEC ID: OOB of an 8 KiB page scaled; 20 nm ECC.
        {0xde, 0x09, 0x50, 0x03, false, 4096, 128 << 10, 224, 24, 1024, true, nullptr},
        {0xd7, 0x32, 0x00, 0x03, false, 8192, 768 << 10, 128, 0, 0, true, nullptr},
        {0xd7, 0x4c, 0x70, 0x01, false, 2048, 128 << 10, 64, 0, 0, false, "Invalid OOB size"},
        {0xd7, 0x80, 0x70, 0x41, true, 2048, 1 << 20, 2048, 0, 0, true, "Invalid ECC requirements"},
        {0xd7, 0x10, 0x60, 0x00, false, 2048, 256 << 10, 128, 24, 1024, false, nullptr},
    };
    for (const hynix_id_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "byte 3 " << std::hex << (int)c.b3);
        id_chip h({0xad, c.dev, 0x14, c.b3, c.b4, c.b5}, 6);
        h.sim.jedec = c.jedec;
        seam_log_clear();
        h.detect();
        EXPECT_EQ(h.m().page_size, c.page);
        EXPECT_EQ(h.mtd()->writesize, c.page);
        EXPECT_EQ(h.mtd()->erasesize, c.erase);
        EXPECT_EQ(h.m().pages_per_block, c.erase / c.page);
        EXPECT_EQ(h.m().oob_size, c.oob);
        EXPECT_EQ(h.req().strength, c.strength);
        EXPECT_EQ(h.req().step_size, c.step);
        EXPECT_EQ(!!(h.chip.chip_options & NAND_OPT_NEED_SCRAMBLING), c.scrambling);
        if (c.warning) {
            EXPECT_TRUE(logged(c.warning));
        }
    }
    // SLC and short IDs take the generic decoding: 1024 << 1 pages.
    id_chip slc({0xad, 0xda, 0x10, 0x95, 0x44, 0x44}, 6);
    slc.detect();
    EXPECT_EQ(slc.m().page_size, 2048u);
    EXPECT_EQ(slc.m().oob_size, 64u);
    EXPECT_EQ(slc.mtd()->erasesize, 128u << 10);
    EXPECT_EQ(slc.req().strength, 0u);
}

// An OTP image of the given mode and register counts, eight plain and
// eight inverted copies of value(mode, reg).
std::vector<u8> otp_image(std::initializer_list<u8> modes, std::initializer_list<u8> regs, u32 nm, u32 nr)
{
    std::vector<u8> otp(784, 0);
    std::copy(modes.begin(), modes.end(), otp.begin());
    std::copy(regs.begin(), regs.end(), otp.begin() + 8);
    const u32 n = nm * nr;
    for (u32 x = 0; x < 8; x++)
        for (u32 k = 0; k < n; k++) {
            otp[16 + 2 * x * n + k] = (u8)(0x10 + 3 * k);
            otp[16 + (2 * x + 1) * n + k] = (u8) ~(0x10 + 3 * k);
        }
    return otp;
}

// A 1x nm chip: JEDEC ID, byte 5 >> 4 = 4.
struct retry_chip : id_chip {
    std::vector<u8> otp;
    explicit retry_chip(std::vector<u8> image) : id_chip({0xad, 0xd7, 0x14, 0x94, 0x20, 0x44}, 6), otp(std::move(image))
    {
        sim.jedec = true;
        sim.otp = otp.data();
        sim.otp_len = (u32)otp.size();
    }
    int count_cmd(u8 c) const
    {
        int n = 0;
        for (int i = 0; i < sim.cmd_log_len; i++)
            n += sim.cmd_log[i] == c;
        return n;
    }
};

TEST(nand_hynix, read_retry_from_otp)
{
    retry_chip h(otp_image({8, 8, 8, 8, 8, 8, 7, 7}, {6, 6, 6, 6, 6, 6, 6, 6}, 8, 6));
    ASSERT_EQ(h.init(), 0);
    EXPECT_EQ(h.chip.retry_mode_count, 8);
    ASSERT_NE(h.chip.hooks.select_retry_mode, nullptr);
    EXPECT_TRUE(h.chip.chip_options & NAND_OPT_MARK_LAST);
    // The OTP leave sequence cleared register 0x38 again.
    EXPECT_EQ(h.sim.vendor_regs[0x38], 0);
    EXPECT_EQ(h.count_cmd(0x19), 1);

    nand_select_target(&h.chip, 0);
    ASSERT_EQ(h.chip.hooks.select_retry_mode(&h.chip, 3), 0);
    nand_deselect_target(&h.chip);
    const u8 regs[6] = {0xCC, 0xBF, 0xAA, 0xAB, 0xCD, 0xAD};
    for (u32 r = 0; r < 6; r++)
        EXPECT_EQ(h.sim.vendor_regs[regs[r]], (u8)(0x10 + 3 * (3 * 6 + r))) << r;
    EXPECT_EQ(h.sim.vendor_regs[0xAE], 0);
    EXPECT_EQ(h.chip.hooks.select_retry_mode(&h.chip, 8), -EINVAL);
}

TEST(nand_hynix, read_retry_votes_and_failures)
{
    // Three plain copies of value 5 wrong: the inverted copies decide.
    {
        std::vector<u8> otp = otp_image({8, 8, 8, 8, 8, 8, 8, 8}, {6, 6, 6, 6, 6, 6, 6, 6}, 8, 6);
        for (u32 x = 0; x < 3; x++)
            otp[16 + 2 * x * 48 + 5] ^= 0x40;
        otp[16 + 2 * 4 * 48 + 5] ^= 0x01;
        retry_chip h(otp);
        ASSERT_EQ(h.init(), 0);
        hynix_read_retry *rr;
        u32 modes;
        ASSERT_EQ(hynix_parse_read_retry_otp(otp.data(), 784, &rr, &modes), 0);
        EXPECT_EQ(rr->values[5], 0x10 + 15);
        EXPECT_EQ(rr->values[4], 0x10 + 12);
        kfree(rr);
    }
    // Mode count seen only five times: -EIO on both attempts, set-up fails.
    {
        retry_chip h(otp_image({8, 8, 8, 8, 8, 7, 7, 7}, {6, 6, 6, 6, 6, 6, 6, 6}, 8, 6));
        seam_log_clear();
        EXPECT_EQ(h.init(), -EIO);
        EXPECT_TRUE(logged("failed to initialize read-retry infrastructure"));
        EXPECT_EQ(h.chip.maker_private, nullptr);
        EXPECT_EQ(h.count_cmd(0x19), 2);
    }
    // Neither the plain nor the inverted copies agree on one value.
    {
        std::vector<u8> otp = otp_image({2, 2, 2, 2, 2, 2, 2, 2}, {4, 4, 4, 4, 4, 4, 4, 4}, 2, 4);
        for (u32 x = 0; x < 3; x++) {
            otp[16 + 2 * x * 8 + 1] ^= 0xff;
            otp[16 + (2 * x + 1) * 8 + 1] ^= 0x0f;
        }
        hynix_read_retry *rr = nullptr;
        u32 modes;
        EXPECT_EQ(hynix_parse_read_retry_otp(otp.data(), 784, &rr, &modes), -EIO);
        EXPECT_EQ(rr, nullptr);
    }
    // Counts whose copies would run past the image, or more registers
    // than the chip has, are refused rather than read.
    for (auto [nm, nr] : {std::pair<u8, u8>{8, 7}, {16, 8}, {2, 9}, {0, 4}}) {
        std::vector<u8> otp(784, 0);
        memset(otp.data(), nm, 8);
        memset(otp.data() + 8, nr, 8);
        hynix_read_retry *rr = nullptr;
        u32 modes;
        EXPECT_EQ(hynix_parse_read_retry_otp(otp.data(), 784, &rr, &modes), -EINVAL) << (int)nm << "x" << (int)nr;
    }
    // No JEDEC ID or another process: no OTP read at all.
    id_chip plain({0xad, 0xd7, 0x14, 0x94, 0x20, 0x44}, 6);
    ASSERT_EQ(plain.init(), 0);
    EXPECT_EQ(plain.chip.retry_mode_count, 0);
    EXPECT_EQ(plain.sim.page_loads, 0);
}

TEST(nand_hynix, legacy_road_writes_the_same_registers)
{
    id_chip h({0xad, 0xd7, 0x14, 0x94, 0x20, 0x44}, 6, true);
    std::vector<u8> otp = otp_image({8, 8, 8, 8, 8, 8, 8, 8}, {6, 6, 6, 6, 6, 6, 6, 6}, 8, 6);
    h.sim.jedec = true;
    h.sim.otp = otp.data();
    h.sim.otp_len = 784;
    ASSERT_EQ(h.init(), 0);
    EXPECT_EQ(h.chip.retry_mode_count, 8);
    ASSERT_EQ(h.chip.hooks.select_retry_mode(&h.chip, 7), 0);
    EXPECT_EQ(h.sim.vendor_regs[0xCC], (u8)(0x10 + 3 * 42));
    EXPECT_EQ(h.sim.vendor_regs[0xAD], (u8)(0x10 + 3 * 47));
}

TEST(nand_hynix, model_gets_its_timing_hook)
{
    id_chip h({0xad, 0xde, 0x94, 0xda, 0x74, 0xc4}, 6);
    h.name("H27UCG8T2ATR-BC 64G 3.3V 8-bit");
    ASSERT_EQ(h.init(), 0);
    ASSERT_NE(h.chip.hooks.pick_interface, nullptr);
    nand_interface_setting conf{};
    ASSERT_EQ(h.chip.hooks.pick_interface(&h.chip, &conf), 0);
    EXPECT_EQ(conf.timing_mode, 4u);
    id_chip other({0xad, 0xde, 0x94, 0xda, 0x74, 0xc4}, 6);
    other.name("H27UBG8T2BTR 32G");
    ASSERT_EQ(other.init(), 0);
    EXPECT_EQ(other.chip.hooks.pick_interface, nullptr);
}

} // namespace
