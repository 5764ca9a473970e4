// The settings table and its lookups, speed texts, pause resolution, and
// register access: read-modify-write, vendor pages and MMD registers
// through registers 13 and 14.
#include "phy/fake_mdio.h"

namespace {

// The mask is emptied before any bit is set, so a buffer filled by an earlier step can be reused.
// pause_resolution depends on this when it refills local.
u32 *modes(u32 *m, std::initializer_list<int> bits)
{
    linkmode_zero(m);
    for (int b : bits)
        linkmode_set_bit(b, m);
    return m;
}

// An inexact lookup takes the fastest mode not above the asked speed: 2500 falls back to 1000. If
// nothing is that slow, it takes the slowest mode there is: 10 yields 100baseT_Full from a mask
// holding 100 and 1000. An exact lookup gives null instead. In the last case two modes share
// 100/half, and the baseT entry must win over baseFX.
TEST(PhyCore, lookup_setting_table)
{
    u32 m[LINKMODE_WORDS], fe[LINKMODE_WORDS];
    modes(m, {ETHTOOL_LINK_MODE_1000baseT_Full_BIT, ETHTOOL_LINK_MODE_100baseT_Full_BIT});
    modes(fe, {ETHTOOL_LINK_MODE_100baseT_Half_BIT, ETHTOOL_LINK_MODE_100baseFX_Half_BIT});
    struct {
        int speed, duplex;
        const u32 *mask;
        bool exact;
        int want_bit; // -1: none
    } cases[] = {
        {1000, DUPLEX_FULL, m, true, ETHTOOL_LINK_MODE_1000baseT_Full_BIT},
        {2500, DUPLEX_FULL, m, false, ETHTOOL_LINK_MODE_1000baseT_Full_BIT},
        {2500, DUPLEX_FULL, m, true, -1},
        {10, DUPLEX_FULL, m, false, ETHTOOL_LINK_MODE_100baseT_Full_BIT},
        {100, DUPLEX_HALF, fe, true, ETHTOOL_LINK_MODE_100baseT_Half_BIT},
    };
    for (const auto &c : cases) {
        const phy_setting *s = phy_lookup_setting(c.speed, c.duplex, c.mask, c.exact);
        if (c.want_bit < 0) {
            EXPECT_EQ(s, nullptr) << c.speed;
        } else {
            // Stops the test here on null, because the next line dereferences s.
            ASSERT_NE(s, nullptr) << c.speed;
            EXPECT_EQ(s->bit, c.want_bit) << c.speed;
        }
    }
}

TEST(PhyCore, speed_and_duplex_texts)
{
    EXPECT_STREQ(phy_speed_to_str(14000), "14Gbps");
    EXPECT_STREQ(phy_speed_to_str(2500), "2.5Gbps");
    EXPECT_STREQ(phy_speed_to_str(SPEED_UNKNOWN), "Unknown");
    EXPECT_STREQ(phy_speed_to_str(1), "Unsupported (update phy-core)");
    EXPECT_STREQ(phy_duplex_to_str(DUPLEX_UNKNOWN), "Unknown");
    EXPECT_STREQ(phy_duplex_to_str(7), "Unsupported (update phy-core)");
}

TEST(PhyCore, pause_resolution)
{
    u32 local[LINKMODE_WORDS], partner[LINKMODE_WORDS];
    bool tx, rx;
    // With only Asym_Pause here and both bits at the partner, pause frames can flow in one
    // direction: this side sends them and the partner honours them. Hence tx without rx.
    modes(local, {ETHTOOL_LINK_MODE_Asym_Pause_BIT});
    modes(partner, {ETHTOOL_LINK_MODE_Pause_BIT, ETHTOOL_LINK_MODE_Asym_Pause_BIT});
    linkmode_resolve_pause(local, partner, &tx, &rx);
    EXPECT_TRUE(tx);
    EXPECT_FALSE(rx);
    modes(local, {ETHTOOL_LINK_MODE_Pause_BIT});
    linkmode_resolve_pause(local, partner, &tx, &rx);
    EXPECT_TRUE(tx && rx);
    // local still holds Pause from the step above, so the call has to clear a bit as well as set
    // one. Sending without receiving is advertised as Asym_Pause alone.
    linkmode_set_pause(local, true, false);
    EXPECT_FALSE(linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, local));
    EXPECT_TRUE(linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, local));
}

// Register access on a created but never registered PHY at address 1. No driver gets bound, so a
// test that needs one sets phy->drv by hand.
struct PhyAccess : phy_fixture {
    fake_mdio f{"access"};
    phy_device *phy = nullptr;
    void SetUp() override
    {
        phy_fixture::SetUp();
        // Masks all 32 addresses, so registration scans none of them and the device created below
        // is the only one.
        f.bus->phy_mask = ~0u;
        ASSERT_EQ(mdiobus_register(f.bus), 0);
        model_gigabit(f.phy[1]);
        phy = phy_device_create(f.bus, 1, 0x01410cc2, false, nullptr);
        ASSERT_FALSE(IS_ERR(phy));
    }
    // The PHY refers to its bus, so it is freed first. The bus must then be unregistered before it
    // is freed.
    void TearDown() override
    {
        phy_device_free(phy);
        mdiobus_unregister(f.bus);
        mdiobus_free(f.bus);
        phy_fixture::TearDown();
    }
};

TEST_F(PhyAccess, set_max_speed_removes_the_faster_modes)
{
    linkmode_copy(phy->supported, phy_gbit_features);
    EXPECT_EQ(phy_set_max_speed(phy, 100), 0);
    for (int b : {ETHTOOL_LINK_MODE_100baseT_Full_BIT, ETHTOOL_LINK_MODE_100baseT_Half_BIT,
                  ETHTOOL_LINK_MODE_10baseT_Full_BIT, ETHTOOL_LINK_MODE_10baseT_Half_BIT})
        EXPECT_TRUE(linkmode_test_bit(b, phy->supported)) << b;
    for (int b : {ETHTOOL_LINK_MODE_1000baseT_Full_BIT, ETHTOOL_LINK_MODE_1000baseT_Half_BIT}) {
        EXPECT_FALSE(linkmode_test_bit(b, phy->supported)) << b;
        EXPECT_FALSE(linkmode_test_bit(b, phy->advertising)) << b;
    }
}

// The indirect sequence: select the MMD in 13, put the register number in 14, switch 13 to data
// mode without increment, then read 14. The order matters because 14 means address or data
// depending on what 13 was last told.
TEST_F(PhyAccess, clause22_mmd_access_goes_through_13_and_14)
{
    f.phy[1].c45[c45_key(MDIO_MMD_AN, MDIO_AN_EEE_ADV)] = 0x1234;
    f.log.clear();
    EXPECT_EQ(phy_read_mmd(phy, MDIO_MMD_AN, MDIO_AN_EEE_ADV), 0x1234);
    std::vector<fake_access> want = {
        {true, 1, MII_MMD_CTRL, MDIO_MMD_AN},
        {true, 1, MII_MMD_DATA, MDIO_AN_EEE_ADV},
        {true, 1, MII_MMD_CTRL, MDIO_MMD_AN | MII_MMD_CTRL_NOINCR},
        {false, 1, MII_MMD_DATA, 0},
    };
    EXPECT_EQ(f.log, want);
    // 33 does not fit the five-bit MMD number and 0x10000 does not fit a 16-bit register number.
    EXPECT_EQ(phy_read_mmd(phy, 33, 0), -EINVAL);
    EXPECT_EQ(phy_read_mmd(phy, 1, 0x10000), -EINVAL);
}

TEST_F(PhyAccess, clause45_mmd_access_is_one_frame)
{
    phy->is_c45 = 1;
    f.phy[1].c45[c45_key(7, 60)] = 0x6;
    f.log.clear();
    // Clearing 0x2 turns 0x6 into 0x4, which costs a read and a write and returns 1. The repeat
    // finds 0x4 already there, so it reads once and returns 0. That makes the three log entries.
    EXPECT_EQ(phy_modify_mmd_changed(phy, 7, 60, 0x2, 0), 1);
    EXPECT_EQ(phy_modify_mmd_changed(phy, 7, 60, 0x2, 0), 0);
    ASSERT_EQ(f.log.size(), 3u);
    EXPECT_EQ(f.log[0].reg, MII_ADDR_C45 | 7u << 16 | 60u);
    EXPECT_EQ(f.phy[1].c45[c45_key(7, 60)], 0x4);
}

TEST_F(PhyAccess, modify_with_nothing_to_change_never_writes)
{
    f.log.clear();
    EXPECT_EQ(phy_modify(phy, MII_BMCR, 0, 0), 0);
    EXPECT_EQ(phy_modify_changed(phy, MII_BMCR, BMCR_PDOWN, 0), 0);
    EXPECT_EQ(f.writes(), 0u);
    EXPECT_EQ(phy_modify_changed(phy, MII_BMCR, 0, BMCR_PDOWN), 1);
    EXPECT_EQ(f.writes(), 1u);
}

// The error path must also give mdio_lock back, or the next locked access on this bus would block.
TEST_F(PhyAccess, paged_access_without_page_operations_fails_and_frees_the_lock)
{
    EXPECT_EQ(phy_read_paged(phy, 2, 0x10), -EOPNOTSUPP);
    EXPECT_FALSE(mutex_is_locked(&f.bus->mdio_lock));
    EXPECT_EQ(phy_write_paged(phy, 2, 0x10, 1), -EOPNOTSUPP);
    EXPECT_FALSE(mutex_is_locked(&f.bus->mdio_lock));
}

// The paged helpers call these two with mdio_lock already held, hence the unlocked
// double-underscore accessors. The locking ones would wait for the lock their own caller holds.
int page_read(phy_device *p) { return __phy_read(p, 0x1f); }
int page_write(phy_device *p, int page) { return __phy_write(p, 0x1f, (u16)page); }

TEST_F(PhyAccess, paged_access_selects_and_restores_the_page)
{
    phy_driver drv;
    drv.read_page = page_read;
    drv.write_page = page_write;
    phy->drv = &drv;
    f.phy[1].paged = true;
    f.phy[1].page = 0;
    f.phy[1].pages[0xa43][0x12] = 0x0220;
    EXPECT_EQ(phy_read_paged(phy, 0xa43, 0x12), 0x0220);
    EXPECT_EQ(f.phy[1].page, 0);
    // Setting 0x8 in 0x0220 gives 0x0228 on page 0xa43; the result 1 reports that the value
    // changed.
    EXPECT_EQ(phy_modify_paged_changed(phy, 0xa43, 0x12, 0, 0x8), 1);
    EXPECT_EQ(f.phy[1].pages[0xa43][0x12], 0x0228);
    // A failing page write is the result; the lock is released.
    f.phy[1].write_error = -EIO;
    EXPECT_EQ(phy_write_paged(phy, 0xa43, 0x12, 0), -EIO);
    EXPECT_FALSE(mutex_is_locked(&f.bus->mdio_lock));
    // drv lives on this test's stack, while phy lasts until TearDown, so the pointer must not
    // outlast the function.
    phy->drv = nullptr;
}

} // namespace
