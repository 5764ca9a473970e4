// PHY devices: Clause 45 identification, driver matching by identifier and
// mask, board fixups, attachment with the generic driver, the internal
// delay table, and the generic Clause 22 and 45 sequences.
#include "phy/fake_mdio.h"
#include "of/of_test_util.h"
#include "seam/seam_umh.h"

namespace {

// Supplies the suite name; the bus comes from phy_on_bus and is called "pb", as the sysfs paths
// and the "pb:01" fixup name below show.
struct PhyDevice : phy_on_bus {};

// MMD 30 is listed in the package in both passes, so mmds_present is the same. Only its identifier
// differs: an absent MMD keeps the all-ones value that marks an empty slot. phy_id stays 0 because
// a Clause 45 device keeps one identifier per MMD instead.
TEST_F(PhyDevice, clause45_identification_skips_an_absent_vendor_mmd)
{
    for (bool present : {false, true}) {
        // A fresh model for the second pass, so registers set up in the first cannot leak into it.
        f.phy[2] = fake_phy_model{};
        model_c45_package(f.phy[2], present);
        phy_device *phy = get_phy_device(f.bus, 2, true);
        ASSERT_FALSE(IS_ERR(phy));
        EXPECT_TRUE(phy->is_c45);
        EXPECT_EQ(phy->phy_id, 0u);
        EXPECT_EQ(phy->c45_ids.device_ids[1], 0x00207001u);
        EXPECT_EQ(phy->c45_ids.device_ids[7], 0x00207007u);
        EXPECT_EQ(phy->c45_ids.device_ids[30], present ? 0x0020701eu : 0xffffffffu);
        EXPECT_EQ(phy->c45_ids.mmds_present, 1u << 1 | 1u << 3 | 1u << 7 | 1u << 30);
        phy_device_free(phy);
    }
    f.phy[3].present = true; // answers 0 everywhere: an empty package passes
    f.phy[4].read_error = -ETIMEDOUT;
    phy_device *empty = get_phy_device(f.bus, 3, true);
    ASSERT_FALSE(IS_ERR(empty));
    EXPECT_EQ(empty->c45_ids.devices_in_package, 0u);
    phy_device_free(empty);
    // The bus error is reported as -EIO whatever the read returned, here -ETIMEDOUT. Address 9 was
    // given no model and counts as no device, -ENODEV.
    EXPECT_EQ(PTR_ERR(get_phy_device(f.bus, 4, true)), -EIO);
    EXPECT_EQ(PTR_ERR(get_phy_device(f.bus, 9, true)), -ENODEV);
}

// The module name spells the 32-bit identifier in binary, highest bit first: 0x001cc916 ends in
// 1100100100010110, which is 0xc916.
TEST_F(PhyDevice, creation_asks_for_a_driver_module_by_identifier)
{
    // The counter is global and may already have moved, so the checks compare against this
    // starting value.
    const int before = seam_kmod_requests;
    phy_device *phy = phy_device_create(f.bus, 6, 0x001cc916, false, nullptr);
    ASSERT_FALSE(IS_ERR(phy)) << "no such module is no error";
    EXPECT_EQ(seam_kmod_requests, before + 1);
    EXPECT_STREQ(seam_kmod_last_name, "mdio:00000000000111001100100100010110");
    phy_device_free(phy);

    // A package asks once per identifier it has.
    c45_id_set ids{};
    // All ones marks a slot without an identifier. With only slots 1 and 7 filled, two more
    // requests follow the first one, giving before + 3, and the last name is that of slot 7, so
    // the slots are walked upwards.
    for (u32 &id : ids.device_ids)
        id = 0xffffffffu;
    ids.device_ids[1] = 0x00207001;
    ids.device_ids[7] = 0x00207007;
    phy = phy_device_create(f.bus, 6, 0, true, &ids);
    ASSERT_FALSE(IS_ERR(phy));
    EXPECT_EQ(seam_kmod_requests, before + 3);
    EXPECT_STREQ(seam_kmod_last_name, "mdio:00000000001000000111000000000111");
    phy_device_free(phy);

    // A loader that fails drops the device.
    seam_kmod_status = -EIO;
    seam_log_clear();
    EXPECT_EQ(PTR_ERR(phy_device_create(f.bus, 6, 0x001cc916, false, nullptr)), -EIO);
    EXPECT_NE(std::string(seam_log()).find("error -5 loading PHY driver module for ID 0x001cc916"), std::string::npos);
    // The loader status is shared beyond this test. Left at -EIO, it would make later creations
    // fail, whereas a module that is not found is tolerated.
    seam_kmod_status = -ENOENT;
}

// Has static storage because the driver core keeps a pointer to it from registration until
// phy_driver_unregister.
phy_driver mask_drv;

// The mask drops the low four bits, so 0x11112220 to 0x1111222f match. 0x11112230 differs in the
// lowest compared digit and 0x01112220 in the highest, which checks both ends of the comparison.
TEST_F(PhyDevice, masked_driver_matches_sixteen_identifiers)
{
    mask_drv.name = "mask test";
    mask_drv.phy_id = 0x11112220;
    mask_drv.phy_id_mask = 0xfffffff0;
    ASSERT_EQ(phy_driver_register(&mask_drv, nullptr), 0);
    struct {
        u32 id;
        bool bound;
    } cases[] = {{0x11112220, true}, {0x1111222f, true}, {0x11112227, true}, {0x11112230, false}, {0x01112220, false}};
    // A new address for each case, so no model or device name from an earlier case is reused.
    int addr = 0;
    for (const auto &c : cases) {
        model_gigabit(f.phy[addr], c.id);
        phy_device *phy = add_phy(addr);
        ASSERT_NE(phy, nullptr);
        EXPECT_EQ(phy->drv == &mask_drv, c.bound) << std::hex << c.id;
        if (c.bound) {
            EXPECT_EQ(phy->state, (u32)PHY_READY);
        }
        // Devices leave the bus before they are freed, and the driver is unregistered only after
        // the last of them has gone.
        phy_device_remove(phy);
        phy_device_free(phy);
        addr++;
    }
    phy_driver_unregister(&mask_drv);
}

// The counter is global because the callback receives nothing but the PHY. count_fixup returns 0
// through the comma operator, since a nonzero result would be taken as an error.
int fixup_runs;
int count_fixup(phy_device *) { return ++fixup_runs, 0; }

// Both PHYs carry the same identifier, so only the device name can tell them apart, and one run in
// total means pb:02 was passed over.
TEST_F(PhyDevice, fixup_for_a_device_name_runs_only_for_that_phy)
{
    fixup_runs = 0;
    ASSERT_EQ(phy_register_fixup_for_id("pb:01", count_fixup), 0);
    model_gigabit(f.phy[1], 0x11223344);
    model_gigabit(f.phy[2], 0x11223344);
    phy_device *a = add_phy(1);
    phy_device *b = add_phy(2);
    EXPECT_EQ(fixup_runs, 1);
    EXPECT_EQ(sysfs_read("devices/virtual/mdio_bus/pb/pb:01/phy_has_fixups"), "1\n");
    EXPECT_EQ(sysfs_read("devices/virtual/mdio_bus/pb/pb:02/phy_has_fixups"), "0\n");
    EXPECT_EQ(sysfs_read("devices/virtual/mdio_bus/pb/pb:01/phy_id"), "0x11223344\n");
    EXPECT_EQ(sysfs_read("devices/virtual/mdio_bus/pb/pb:01/phy_interface"), "gmii\n");
    EXPECT_EQ(phy_unregister_fixup_for_id("pb:01"), 0);
    // The second call finds nothing left, which shows that the first really removed the entry.
    EXPECT_EQ(phy_unregister_fixup_for_id("pb:01"), -ENODEV);
    for (phy_device *p : {a, b}) {
        phy_device_remove(p);
        phy_device_free(p);
    }
}

TEST_F(PhyDevice, attach_binds_the_generic_driver_and_refuses_a_second_attach)
{
    model_gigabit(f.phy[5], 0x99990000);
    phy_device *phy = add_phy(5);
    // No registered driver matches this identifier, so the PHY stays unbound until attach falls
    // back to the generic driver.
    ASSERT_EQ(phy->drv, nullptr);
    net_device *a = fake_netdev("phya%d");
    net_device *b = fake_netdev("phyb%d");
    ASSERT_EQ(phy_attach_direct(a, phy, 0, PHY_INTERFACE_MODE_RGMII), 0);
    EXPECT_TRUE(phy_driver_is_genphy(phy));
    EXPECT_EQ(phy->port, PORT_MII);
    EXPECT_EQ(a->phydev, phy);
    EXPECT_FALSE(netif_carrier_ok(a));
    EXPECT_TRUE(linkmode_test_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phy->supported));

    // A refused attach must leave the first one intact: the device still belongs to a, b gets no
    // phydev, the generic driver stays bound, and the interface mode is still the one a asked for.
    EXPECT_EQ(phy_attach_direct(b, phy, 0, PHY_INTERFACE_MODE_RGMII), -EBUSY);
    EXPECT_EQ(phy->attached_dev, a);
    EXPECT_EQ(b->phydev, nullptr);
    EXPECT_TRUE(phy_driver_is_genphy(phy));
    EXPECT_EQ(sysfs_read("devices/virtual/mdio_bus/pb/pb:05/phy_interface"), "rgmii\n");

    // A plug-in cage reaches the attached device, and leaves it again.
    int cage;
    // An int will do as the cage, since these checks only compare its address.
    ASSERT_EQ(phy_sfp_attach(phy, &cage), 0);
    EXPECT_EQ(a->sfp_bus, &cage);
    phy_sfp_detach(phy, &cage);
    EXPECT_EQ(a->sfp_bus, nullptr);
    EXPECT_FALSE(phy->sfp_bus_attached);

    // Attach bound the generic driver, so detach must unbind it too. With both driver pointers
    // cleared, the same PHY can be attached to b further down.
    phy_detach(phy);
    EXPECT_EQ(phy->drv, nullptr);
    EXPECT_EQ(phy->mdio.dev.driver, nullptr);
    EXPECT_EQ(a->phydev, nullptr);
    // A PHY whose cage was attached first hands it on at attach.
    int cage2;
    // No net device is attached at this point, so phy_sfp_attach has nowhere to store the cage.
    // The PHY has to remember it until the attach to b.
    phy->sfp_bus = &cage2;
    ASSERT_EQ(phy_sfp_attach(phy, &cage2), 0);
    ASSERT_EQ(phy_attach_direct(b, phy, 0, PHY_INTERFACE_MODE_RGMII), 0);
    EXPECT_EQ(b->sfp_bus, &cage2);
    phy_detach(phy);
    fake_netdev_free(a);
    fake_netdev_free(b);
    phy_device_remove(phy);
    phy_device_free(phy);
}

// With the values 0, 250 and 500, the result is the index of the nearest one: 300 is 50 from 250
// and 200 from 500, so 1. A tie goes up: 375 is 125 from both and gives 2. 600 lies above the
// table and fails. With no table, the property itself comes back (300), and with no property
// either, the interface mode decides. The last argument asks for the receive side, so RGMII_ID
// gives 1 and RGMII_TXID gives 0.
TEST_F(PhyDevice, internal_delay_index)
{
    static const char tree_text[] = R"(
/dts-v1/;
/ {
    d300 { rx-internal-delay-ps = <300>; };
    d375 { rx-internal-delay-ps = <375>; };
    d400 { rx-internal-delay-ps = <400>; };
    d250 { rx-internal-delay-ps = <250>; };
    d600 { rx-internal-delay-ps = <600>; };
    none { };
};
)";
    oftest::loaded_tree tree(oftest::dtb_from_text("delays", tree_text));
    model_gigabit(f.phy[6]);
    phy_device *phy = add_phy(6);
    static const int values[] = {0, 250, 500};
    struct {
        const char *node;
        int size;
        u32 mode;
        int want;
    } cases[] = {
        {"/d300", 3, 0, 1}, {"/d375", 3, 0, 2}, {"/d400", 3, 0, 2}, {"/d250", 3, 0, 1},
        {"/d600", 3, 0, -EINVAL}, {"/d300", 0, 0, 300},
        {"/none", 0, PHY_INTERFACE_MODE_RGMII_ID, 1}, {"/none", 0, PHY_INTERFACE_MODE_RGMII_TXID, 0},
    };
    for (const auto &c : cases) {
        test_dev holder;
        test_device_init(&holder.dev, "delay");
        holder.dev.of_node = of_find_node_by_path(c.node);
        holder.dev.fwnode = of_fwnode_handle(holder.dev.of_node);
        phy->interface = c.mode;
        EXPECT_EQ(phy_get_internal_delay(phy, &holder.dev, values, c.size, true), c.want) << c.node << " " << c.size;
    }
    phy_device_remove(phy);
    phy_device_free(phy);
}

// Generic sequences on a PHY with no driver bound.
struct Genphy : phy_on_bus {
    phy_device *phy = nullptr;
    // The abilities come from the modelled registers, so the model is filled first. The log is
    // cleared last, which lets a test compare it with its own accesses alone.
    void SetUp() override
    {
        phy_on_bus::SetUp();
        model_gigabit(f.phy[1]);
        phy = phy_device_create(f.bus, 1, 0x01410cc2, false, nullptr);
        ASSERT_EQ(genphy_read_abilities(phy), 0);
        linkmode_copy(phy->advertising, phy->supported);
        // Set by hand because the device is only created, never registered, and so is not probed.
        phy->is_gigabit_capable = 1;
        f.log.clear();
    }
    void TearDown() override
    {
        phy_device_free(phy);
        phy_on_bus::TearDown();
    }
};

// The link bit in register 1 latches low until read. While a polled link is up, one read is
// enough, and a second would hide a short drop. In interrupt mode a second read is needed only if
// the first shows the link down, which is not the case here.
TEST_F(Genphy, stable_link_reads_only_registers_0_and_1)
{
    phy->link = 1;
    EXPECT_EQ(genphy_read_status(phy), 0); // polled, link up: one read of 1
    EXPECT_EQ(f.regs_read(1), (std::vector<u32>{MII_BMCR, MII_BMSR}));
    f.log.clear();
    phy->irq = 7; // interrupt-driven: the first read shows the link
    EXPECT_EQ(genphy_read_status(phy), 0);
    EXPECT_EQ(f.regs_read(1), (std::vector<u32>{MII_BMCR, MII_BMSR}));
}

// link_lost makes the first read of register 1 show the latched loss and the next the present
// state. A polled link already known to be down gains nothing from the old loss, so it is read
// past.
TEST_F(Genphy, polled_link_that_was_down_reads_status_twice)
{
    phy->link = 0;
    f.phy[1].link_lost = true;
    EXPECT_EQ(genphy_update_link(phy), 0);
    EXPECT_EQ(f.regs_read(1), (std::vector<u32>{MII_BMCR, MII_BMSR, MII_BMSR}));
    EXPECT_EQ(phy->link, 1u);
    // Sets the latch again. This time the link goes from down to up within genphy_read_status, so
    // it carries on and resolves speed and duplex.
    phy->link = 0;
    f.phy[1].link_lost = true;
    EXPECT_EQ(genphy_read_status(phy), 0);
    EXPECT_EQ(phy->speed, SPEED_1000);
    EXPECT_EQ(phy->duplex, DUPLEX_FULL);
}

// 0x2100 is the 100 Mbit/s bit 0x2000 plus full duplex 0x0100. The register starts with
// autonegotiation and the 1000 bit set, so both must be cleared while loopback and isolate
// survive.
TEST_F(Genphy, forced_100_full_keeps_loopback_powerdown_isolate)
{
    f.phy[1].regs[MII_BMCR] = BMCR_LOOPBACK | BMCR_ISOLATE | BMCR_ANENABLE | BMCR_SPEED1000;
    phy->speed = SPEED_100;
    phy->duplex = DUPLEX_FULL;
    EXPECT_EQ(genphy_setup_forced(phy), 0);
    EXPECT_EQ(f.phy[1].regs[MII_BMCR], BMCR_LOOPBACK | BMCR_ISOLATE | 0x2100);
}

TEST_F(Genphy, aneg_on_a_fast_ethernet_phy_never_writes_register_9)
{
    // Without the extended-status bit the PHY has no register 9, so advertising must end with
    // register 4. The loop below objects to writes only; a read of 9 would pass.
    f.phy[1].regs[MII_BMSR] &= (u16)~BMSR_ESTATEN;
    phy->is_gigabit_capable = 0;
    EXPECT_EQ(__genphy_config_aneg(phy, false), 0);
    for (const auto &a : f.log)
        EXPECT_FALSE(a.write && a.reg == MII_CTRL1000);
    EXPECT_EQ(f.phy[1].regs[MII_ADVERTISE] & ADVERTISE_ALL, ADVERTISE_ALL);
}

// The tick count puts the time-out at 60 to 70 ticks, so a tick is 10 ms here. The upper bound
// catches a poll that runs on well past its deadline.
TEST_F(Genphy, soft_reset_that_never_clears_times_out_after_600ms)
{
    f.phy[1].reset_reads = -1;
    // Subtracting in u32 gives the right difference even if the counter wraps between the two
    // readings.
    u32 start = (u32)jiffies;
    EXPECT_EQ(genphy_soft_reset(phy), -ETIMEDOUT);
    u32 elapsed = (u32)jiffies - start;
    EXPECT_GE(elapsed, 60u);
    EXPECT_LE(elapsed, 70u);
    // The last read came after the deadline: two reads at the final tick.
    ASSERT_GE(f.log.size(), 3u);
    EXPECT_FALSE(f.log.back().write);
    EXPECT_NE(std::string(seam_log()).find("phy_poll_reset failed: -110"), std::string::npos);

    f.phy[1].reset_reads = 2; // clears on the third read
    EXPECT_EQ(genphy_soft_reset(phy), 0);
}

TEST_F(Genphy, eee_needs_full_duplex_and_a_common_mode_at_the_speed)
{
    // Assigned by hand rather than bound, so it is taken off again at the end, before the device
    // is freed.
    phy->drv = &genphy_driver;
    fake_phy_model &m = f.phy[1];
    m.c45[c45_key(MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE)] = MDIO_EEE_100TX | MDIO_EEE_1000T;
    m.c45[c45_key(MDIO_MMD_AN, MDIO_AN_EEE_ADV)] = MDIO_EEE_100TX | MDIO_EEE_1000T;
    m.c45[c45_key(MDIO_MMD_AN, MDIO_AN_EEE_LPABLE)] = MDIO_EEE_100TX;
    phy->duplex = DUPLEX_HALF;
    EXPECT_EQ(phy_init_eee(phy, false), -EPROTONOSUPPORT);
    phy->duplex = DUPLEX_FULL;
    // Duplex is right now, but both sides must also share an EEE mode at the resolved speed. A
    // common 100 Mbit/s mode does not help a 1000 Mbit/s link.
    EXPECT_EQ(phy_init_eee(phy, true), -EPROTONOSUPPORT); // negotiates 1000, partner has only 100
    m.c45[c45_key(MDIO_MMD_AN, MDIO_AN_EEE_LPABLE)] = MDIO_EEE_1000T;
    phy->link = 0;
    // Passing true also asks for the clock to be stopped while idle, which shows up as bit 0x0400
    // in PCS control register 1.
    EXPECT_EQ(phy_init_eee(phy, true), 0);
    EXPECT_EQ(m.c45[c45_key(MDIO_MMD_PCS, MDIO_CTRL1)] & 0x0400, 0x0400);
    m.c45[c45_key(MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE)] = 0x0001; // no EEE mode
    EXPECT_EQ(phy_init_eee(phy, false), -EPROTONOSUPPORT);
    phy->drv = nullptr;
}

TEST_F(Genphy, clause45_forced_and_pma_reads)
{
    phy->is_c45 = 1;
    phy->duplex = DUPLEX_HALF;
    phy->speed = SPEED_1000;
    // Half duplex is refused before the bus is touched, as the empty log proves, so a rejected
    // request leaves the registers as they were.
    EXPECT_EQ(genphy_c45_pma_setup_forced(phy), -EINVAL);
    EXPECT_TRUE(f.log.empty());
    // 0x2058 is 0x2040, which moves the choice to the extended speed field, plus 0x18 in that
    // field for 2.5 Gbit/s. The read also replaces the half duplex set above with full.
    f.phy[1].c45[c45_key(1, 0)] = 0x2058;
    EXPECT_EQ(genphy_c45_read_pma(phy), 0);
    EXPECT_EQ(phy->speed, SPEED_2500);
    EXPECT_EQ(phy->duplex, DUPLEX_FULL);
    phy->duplex = DUPLEX_FULL;
    phy->speed = SPEED_10000;
    EXPECT_EQ(genphy_c45_pma_setup_forced(phy), 0);
    // The mask 0x207c covers all the speed bits. 10 Gbit/s is the extended selection 0x2040 with a
    // zero field, so leftovers of the earlier 0x18 would show here. The low bits of register 7
    // then hold type 0x09, 10GBASE-T.
    EXPECT_EQ(f.phy[1].c45[c45_key(1, 0)] & 0x207c, 0x2040);
    EXPECT_EQ(f.phy[1].c45[c45_key(1, 7)] & 0x3f, 0x09);
    phy->speed = SPEED_1000;
    phy->mdix = ETH_TP_MDI_X;
    f.log.clear();
    // The crossover state is read only at 10 Gbit/s. At 1000 no register is touched and the stored
    // value stays.
    EXPECT_EQ(genphy_c45_read_mdix(phy), 0);
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(phy->mdix, ETH_TP_MDI_X);
}

} // namespace
