// The LXT and Realtek drivers over chip models on the fake bus: binding by
// identifier and by probing, the LXT973's fibre strap, the RTL8211F delay
// bits, the 2.5 Gb/s test and the Realtek MMD translation.
#include "phy/fake_mdio.h"

namespace {

// Adds chip models to the fake bus fixture. A model has to be filled in before add_phy() is called
// for its address, because the identifier and the straps are read while the PHY is created and
// bound.
struct Vendor : phy_on_bus {
    // Takes the device off the bus first and frees it after. Each test calls this for every PHY it
    // added.
    void drop(phy_device *phy)
    {
        phy_device_remove(phy);
        phy_device_free(phy);
    }
    // Starts from the gigabit model and takes away the extended status bit, so that the chip does
    // not offer gigabit modes. Bit 0 of register 0x10 plays the fibre strap.
    void model_lxt973(fake_phy_model &m, bool fibre)
    {
        model_gigabit(m, 0x00137a10);
        m.regs[MII_BMSR] &= (u16)~BMSR_ESTATEN;
        m.regs[0x10] = fibre ? 1 : 0;
    }
    // Turns on paging and sets the one bit, 0x2000 in register 0x13 of page 0xa61, that tells a
    // 2.5 Gb/s chip from another with the same identifier.
    void model_realtek(fake_phy_model &m, u32 id, bool has_2g5 = false)
    {
        model_gigabit(m, id);
        m.paged = true;
        m.pages[0xa61][0x13] = has_2g5 ? 0x2000 : 0;
    }
};

TEST_F(Vendor, lxt973_fibre_skips_autoneg_and_copper_negotiates)
{
    model_lxt973(f.phy[1], true);
    model_lxt973(f.phy[2], false);
    phy_device *fibre = add_phy(1);
    phy_device *copper = add_phy(2);
    ASSERT_NE(fibre->drv, nullptr);
    EXPECT_STREQ(fibre->drv->name, "LXT973-A2");
    EXPECT_EQ(fibre->port, PORT_FIBRE);
    // The mask includes BMCR_ANENABLE, so this equality proves two things: the 0x2100 bits are set
    // and autonegotiation is off.
    EXPECT_EQ(f.phy[1].regs[MII_BMCR] & (BMCR_ANENABLE | 0x2100), 0x2100);
    EXPECT_EQ(copper->port, PORT_TP);

    // Probing has already used the bus. After the clear, an empty log means that config_aneg on
    // fibre returned without any access, while copper goes on to write its advertisement.
    f.log.clear();
    EXPECT_EQ(fibre->drv->config_aneg(fibre), 0);
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(copper->drv->config_aneg(copper), 0);
    EXPECT_EQ(f.phy[2].regs[MII_ADVERTISE] & ADVERTISE_ALL, ADVERTISE_ALL);
    drop(fibre);
    drop(copper);
}

TEST_F(Vendor, lxt973a2_status_resolves_the_common_modes)
{
    model_lxt973(f.phy[1], false);
    phy_device *phy = add_phy(1);
    f.phy[1].regs[MII_ADVERTISE] = ADVERTISE_ALL;
    // The partner offers 100 half and 10 full, and this side offers all modes. Speed ranks above
    // duplex, so the result is 100 half and not 10 full.
    f.phy[1].regs[MII_LPA] = LPA_LPACK | ADVERTISE_100HALF | ADVERTISE_10FULL;
    EXPECT_EQ(phy->drv->read_status(phy), 0);
    EXPECT_EQ(phy->link, 1u);
    EXPECT_EQ(phy->speed, SPEED_100);
    EXPECT_EQ(phy->duplex, DUPLEX_HALF);
    drop(phy);
}

// Both chips carry the same identifier, so matching by identifier alone could not tell them apart.
// The match has to read the paged 2.5 Gb/s bit.
TEST_F(Vendor, rtl8226_is_chosen_by_the_2g5_bit)
{
    model_realtek(f.phy[1], 0x001cc800, true);
    model_realtek(f.phy[2], 0x001cc800, false);
    phy_device *fast = add_phy(1);
    phy_device *gen = add_phy(2);
    ASSERT_NE(fast->drv, nullptr);
    ASSERT_NE(gen->drv, nullptr);
    EXPECT_STREQ(fast->drv->name, "RTL8226 2.5Gbps PHY");
    EXPECT_STREQ(gen->drv->name, "Generic FE-GE Realtek PHY");
    EXPECT_TRUE(linkmode_test_bit(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, fast->supported));
    // The paged read during matching must put page 0 back, or later standard register accesses
    // would land in the wrong page.
    EXPECT_EQ(f.phy[1].page, 0);
    // MMD translation: device 1 has no row.
    EXPECT_EQ(phy_read_mmd(gen, MDIO_MMD_PMAPMD, 1), -EOPNOTSUPP);
    // For the generic driver, register 0x3c of the AN device is held in page 0xa5d, register 0x10.
    // Register 0x3e has no counterpart there, but the 2.5 Gb/s driver maps it to page 0xa6d,
    // register 0x12.
    f.phy[2].pages[0xa5d][0x10] = 0x0006;
    EXPECT_EQ(phy_read_mmd(gen, MDIO_MMD_AN, 0x3c), 0x0006);
    EXPECT_EQ(phy_read_mmd(gen, MDIO_MMD_AN, 0x3e), -EOPNOTSUPP);
    f.phy[1].pages[0xa6d][0x12] = 0x0002;
    EXPECT_EQ(phy_read_mmd(fast, MDIO_MMD_AN, 0x3e), 0x0002);
    EXPECT_EQ(phy_write_mmd(fast, MDIO_MMD_AN, 0x3e, 0), 0);
    EXPECT_EQ(f.phy[1].pages[0xa6d][0x12], 0);
    EXPECT_EQ(f.phy[1].page, 0);
    drop(fast);
    drop(gen);
}

TEST_F(Vendor, rtl8211f_delay_bits_by_interface_mode)
{
    model_realtek(f.phy[1], 0x001cc916);
    phy_device *phy = add_phy(1);
    ASSERT_STREQ(phy->drv->name, "RTL8211F Gigabit Ethernet");
    // The mode is set after the PHY was added, so config_init has to be called again by hand for
    // the delay bits to follow it.
    phy->interface = PHY_INTERFACE_MODE_RGMII_ID;
    EXPECT_EQ(phy->drv->config_init(phy), 0);
    EXPECT_EQ(f.phy[1].pages[0xd08][0x11] & 0x100, 0x100);
    EXPECT_EQ(f.phy[1].pages[0xd08][0x15] & 0x8, 0x8);
    EXPECT_EQ(f.phy[1].pages[0xa43][0x18] & 0x1006, 0x1006);

    // Emptying the page makes any later write visible as a new entry. In SGMII mode there are no
    // RGMII delays to set, so the page must stay empty.
    f.phy[1].pages[0xd08].clear();
    phy->interface = PHY_INTERFACE_MODE_SGMII;
    f.log.clear();
    EXPECT_EQ(phy->drv->config_init(phy), 0);
    EXPECT_TRUE(f.phy[1].pages[0xd08].empty());
    drop(phy);
}

// A forced 100 Mb/s full mode needs special values in registers 0x17 and 0x0e, and going back to
// autonegotiation must undo them: 0x2138 becomes 0x2108 and 0x0260 becomes 0.
TEST_F(Vendor, rtl8211_quirk_registers_follow_the_mode)
{
    model_realtek(f.phy[1], 0x001cc910);
    phy_device *phy = add_phy(1);
    phy->autoneg = AUTONEG_DISABLE;
    phy->speed = SPEED_100;
    phy->duplex = DUPLEX_FULL;
    // Register 14 is a vendor register on this chip: read the writes.
    auto wrote = [&](u32 reg, u16 val) {
        return std::find(f.log.begin(), f.log.end(), fake_access{true, 1, reg, val}) != f.log.end();
    };
    f.log.clear();
    EXPECT_EQ(phy->drv->config_aneg(phy), 0);
    EXPECT_TRUE(wrote(0x17, 0x2138));
    EXPECT_TRUE(wrote(0x0e, 0x0260));
    phy->autoneg = AUTONEG_ENABLE;
    // Without this clear, writes left over from the forced mode would still be in the log when the
    // second pair is looked up.
    f.log.clear();
    EXPECT_EQ(phy->drv->config_aneg(phy), 0);
    EXPECT_TRUE(wrote(0x17, 0x2108));
    EXPECT_TRUE(wrote(0x0e, 0));
    drop(phy);
}

TEST_F(Vendor, rtl8211f_interrupt_set_up_and_acknowledge_use_pages)
{
    model_realtek(f.phy[1], 0x001cc916);
    phy_device *phy = add_phy(1);
    phy->interrupts = 1;
    EXPECT_EQ(phy->drv->config_intr(phy), 0);
    EXPECT_EQ(f.phy[1].pages[0xa42][0x12], 0x0010);
    f.log.clear();
    EXPECT_EQ(phy->drv->ack_interrupt(phy), 0);
    // The first field is false, so this looks for a read: the interrupt is acknowledged by reading
    // register 0x1d, not by writing it.
    EXPECT_NE(std::find(f.log.begin(), f.log.end(), fake_access{false, 1, 0x1d, 0}), f.log.end());
    drop(phy);
}

} // namespace
