// Vital Product Data over the simulator's engine: the four-byte accesses a
// read makes, write alignment and the length, size discovery from the
// tags and its refusals, and the content searches.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "cfg_sim.h"
#include "support/pa_fixture.h"
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

class PciVpd : public ::testing::Test {
protected:
    cfg_sim sim;
    pci_hose hose = {};
    pci_bus bus = {};
    pci_dev dev = {};

    void SetUp() override
    {
        cfg_sim_active = &sim;
        bus.sysdata = &hose;
        bus.ops = &cfg_sim_ops;
        dev.bus = &bus;
        dev.devfn = PCI_DEVFN(5, 0);
        dev.error_state = pci_channel_io_normal;
        strcpy(dev.name, "0000:00:05.0");
        sim.add(0, dev.devfn, 0x8086, 0x100e, 0x02000000).add_vpd(0x48);
        for (int i = 0; i < 64; i++)
            fn().vpd[i] = (u8)(0xa0 + i);
        ASSERT_EQ(vpd_record_create(&dev), 0);
        seam_log_clear();
    }
    void TearDown() override { vpd_record_free(&dev); }
    cfg_sim_fn &fn() { return *sim.find(0, dev.devfn); }
    // Contents followed by zeroes.
    void contents(std::vector<u8> v)
    {
        std::fill(fn().vpd.begin(), fn().vpd.end(), 0);
        std::copy(v.begin(), v.end(), fn().vpd.begin());
    }
};

TEST_F(PciVpd, unaligned_read_uses_whole_words)
{
    ASSERT_EQ(pci_set_vpd_size(&dev, 64), 0);
    u8 buf[8] = {};
    EXPECT_EQ(pci_read_vpd(&dev, 6, 5, buf), 5);
    EXPECT_EQ(fn().vpd_addrs, (std::vector<u32>{4, 8}));
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(buf[i], 0xa6 + i);
    EXPECT_EQ(buf[5], 0);
    // Past the length: shortened, then nothing.
    EXPECT_EQ(pci_read_vpd(&dev, 60, 8, buf), 4);
    EXPECT_EQ(pci_read_vpd(&dev, 64, 8, buf), 0);
    EXPECT_EQ(pci_read_vpd(&dev, -1, 1, buf), -EINVAL);
}

TEST_F(PciVpd, writes_must_be_aligned_and_inside_the_length)
{
    ASSERT_EQ(pci_set_vpd_size(&dev, 64), 0);
    const u8 data[4] = {1, 2, 3, 4};
    EXPECT_EQ(pci_write_vpd(&dev, 2, 4, data), -EINVAL);
    EXPECT_EQ(pci_write_vpd(&dev, 4, 3, data), -EINVAL);
    EXPECT_EQ(pci_write_vpd(&dev, 64, 4, data), -EINVAL);
    EXPECT_TRUE(fn().vpd_addrs.empty());
    EXPECT_EQ(pci_write_vpd(&dev, 8, 4, data), 4);
    EXPECT_EQ(fn().vpd_addrs, std::vector<u32>{0x8008});
    EXPECT_EQ(fn().vpd[8], 1);
    EXPECT_EQ(fn().vpd[11], 4);
    u8 back[4];
    EXPECT_EQ(pci_read_vpd(&dev, 8, 4, back), 4);
    EXPECT_EQ(memcmp(back, data, 4), 0);
    EXPECT_EQ(pci_set_vpd_size(&dev, 0), -EIO);
    EXPECT_EQ(pci_set_vpd_size(&dev, 0x8001), -EIO);
}

TEST_F(PciVpd, size_comes_from_the_tags)
{
    // An identifier string of 10 bytes, then the end tag.
    std::vector<u8> v = {0x82, 10, 0};
    for (int i = 0; i < 10; i++)
        v.push_back((u8)('A' + i));
    v.push_back(0x78);
    contents(v);
    u8 buf[32] = {};
    EXPECT_EQ(pci_read_vpd(&dev, 0, sizeof(buf), buf), 14);
    EXPECT_EQ(memcmp(buf, v.data(), v.size()), 0);
    EXPECT_EQ(pci_read_vpd(&dev, 14, 1, buf), 0);
}

TEST_F(PciVpd, tags_that_cannot_be_walked_turn_access_off)
{
    struct {
        std::vector<u8> v;
        int ok_accesses;
        const char *log;
    } cases[] = {
        {{0x91, 4, 0}, 1, "invalid large VPD tag 11 size at offset 1"},
        {{0x85, 0, 0}, 1 << 30, "invalid large VPD tag 05 at offset 0"},
        {{0x11, 0, 0}, 1 << 30, "invalid short VPD tag 00 at offset 3"}, // item 2 passes, then item 0
        {{0x08, 0, 0, 0}, 1 << 30, "invalid short VPD tag 01 at offset 1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.log);
        vpd_record_free(&dev);
        fn().status = 0;
        fn().vpd_addrs.clear();
        fn().vpd_ok = c.ok_accesses;
        ASSERT_EQ(vpd_record_create(&dev), 0);
        contents(c.v);
        seam_log_clear();
        u8 b;
        EXPECT_EQ(pci_read_vpd(&dev, 0, 1, &b), -EIO);
        EXPECT_TRUE(log_has(c.log)) << seam_log();
        // Access stays off until a size is set.
        EXPECT_EQ(pci_read_vpd(&dev, 0, 1, &b), -EIO);
        if (c.ok_accesses > 1) {
            EXPECT_EQ(pci_set_vpd_size(&dev, 16), 0);
            EXPECT_EQ(pci_read_vpd(&dev, 0, 1, &b), 1);
        }
    }
}

// An end tag's length may run past the 32 KB the address reaches: the
// size stops there, so no read issues an address with the write flag.
TEST_F(PciVpd, an_end_tag_running_past_the_store_ends_the_size_at_it)
{
    contents({0x90, 0xfb, 0x7f}); // read-only data up to 0x7ffe
    fn().vpd[0x7ffe] = 0x7f;      // end tag claiming seven bytes
    std::vector<u8> buf(0x8010);
    EXPECT_EQ(pci_read_vpd(&dev, 0, buf.size(), buf.data()), 0x8000);
    for (u32 a : fn().vpd_addrs)
        ASSERT_FALSE(a & 0x8000) << std::hex << a;
}

TEST(PciVpdSearch, tags_and_keywords)
{
    // Identifier "AB", read-only data with PN="12" and SN="x", end tag.
    const u8 vpd[] = {0x82, 2, 0, 'A', 'B', 0x90, 9, 0, 'P', 'N', 2, '1', '2', 'S', 'N', 1, 'x', 0x78};
    EXPECT_EQ(pci_vpd_find_tag(vpd, 0, sizeof(vpd), 0x82), 0);
    EXPECT_EQ(pci_vpd_find_tag(vpd, 0, sizeof(vpd), 0x90), 5);
    EXPECT_EQ(pci_vpd_find_tag(vpd, 0, sizeof(vpd), 0x91), -ENOENT);
    EXPECT_EQ(pci_vpd_find_tag(vpd, 0, sizeof(vpd), 0x78), 17);
    EXPECT_EQ(pci_vpd_find_tag(vpd, 0, 4, 0x90), -ENOENT);  // the large tag at 0 skips past the end
    EXPECT_EQ(pci_vpd_find_tag(vpd, 5, 7, 0x90), -ENOENT);  // fewer than three bytes left
    EXPECT_EQ(pci_vpd_find_info_keyword(vpd, 8, 9, "PN"), 8);
    EXPECT_EQ(pci_vpd_find_info_keyword(vpd, 8, 9, "SN"), 13);
    EXPECT_EQ(pci_vpd_find_info_keyword(vpd, 8, 9, "EC"), -ENOENT);
    EXPECT_EQ(pci_vpd_find_info_keyword(vpd, 8, 2, "PN"), -ENOENT); // a field needs three header bytes
}

TEST(PciVpdSearch, functions_without_vpd)
{
    pci_dev dev = {};
    u8 b;
    EXPECT_EQ(pci_read_vpd(&dev, 0, 1, &b), -ENODEV);
    EXPECT_EQ(pci_write_vpd(&dev, 0, 4, &b), -ENODEV);
    EXPECT_EQ(pci_set_vpd_size(&dev, 4), -ENODEV);
}

} // namespace
