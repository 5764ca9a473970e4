// Fixed links and device-tree MDIO: the software PHY's registers, the
// fixed bus with its carrier switch, the two fixed-link forms and damaged
// ones, and bus registration from a tree node with children at "reg".
#include "phy/fake_mdio.h"
#include "of/of_test_util.h"
#include <morvu/of.h>

namespace {

// Reads go through a table so that one loop covers gigabit, 100 Mb/s with pause, link down and an
// empty status. With equal speed and duplex, losing the link takes BMSR from 0x012c to 0x0108, so
// 0x0024 is the part that follows the link. A want of -1 marks a register that the software PHY
// refuses to emulate, while 0xffff is an ordinary read value.
TEST(Swphy, registers_from_the_status)
{
    fixed_link_status gig = {1, 1000, DUPLEX_FULL, 0, 0};
    fixed_link_status fe_pause = {1, 100, DUPLEX_FULL, 1, 0};
    fixed_link_status down = {0, 1000, DUPLEX_FULL, 0, 0};
    // An all-zero status has no valid speed, yet its three rows must still read without a warning,
    // because the link is down.
    fixed_link_status in_band = {};
    struct {
        const fixed_link_status *st;
        int reg;
        int want;
    } cases[] = {
        {&gig, MII_BMCR, 0x1000},      {&gig, MII_BMSR, 0x012c},      {&gig, MII_LPA, 0x0000},
        {&gig, MII_STAT1000, 0x0800},  {&gig, MII_ESTATUS, 0x2000},   {&gig, MII_PHYSID1, 0},
        {&fe_pause, MII_BMSR, 0x402c}, {&fe_pause, MII_LPA, 0x0500},  {&down, MII_BMSR, 0x0108},
        {&down, MII_STAT1000, 0},      {&gig, MII_MMD_CTRL, -1},      {&gig, 20, 0xffff},
        {&gig, 29, 0xffff},            {&gig, 30, -1},               {&in_band, MII_BMSR, 0x0008},
        {&in_band, MII_LPA, 0},        {&in_band, MII_ESTATUS, 0},
    };
    // Cleared here so that the search for WARNING after the loop sees messages from these reads
    // alone.
    seam_log_clear();
    for (const auto &c : cases)
        EXPECT_EQ(swphy_read_reg(c.reg, c.st), c.want) << c.reg;
    EXPECT_EQ(std::string(seam_log()).find("WARNING"), std::string::npos);
}

// The same speed of 2500 is tried twice and only the link flag changes in between, so the flag
// alone decides between -EINVAL and success.
TEST(Swphy, unknown_speed_is_refused_only_with_the_link_up)
{
    fixed_link_status bad = {1, 2500, DUPLEX_FULL, 0, 0};
    seam_log_clear();
    EXPECT_EQ(swphy_validate_state(&bad), -EINVAL);
    EXPECT_NE(std::string(seam_log()).find("swphy: unknown speed"), std::string::npos);
    bad.link = 0;
    EXPECT_EQ(swphy_validate_state(&bad), 0);
}

// Both fixtures below load this text. The property form needs exactly five cells, so mac-short
// with three and mac-long with six are damaged. The cells <0 1 100 1 0> come out as full duplex,
// 100 Mb/s, pause on and asymmetric pause off. Unit names are hexadecimal, so switch@10 sits at
// reg 16, and reg 32 is one past the last MDIO address, 31.
const char tree_text[] = R"(
/dts-v1/;
/ {
    mac-child { phy-mode = "rgmii"; fixed-link { speed = <1000>; full-duplex; }; };
    mac-cells { fixed-link = <0 1 100 1 0>; };
    mac-short { fixed-link = <0 1 100>; };
    mac-long { fixed-link = <0 1 100 1 0 0>; };
    mac-fast { fixed-link { speed = <2500>; full-duplex; }; };
    mac-nospeed { fixed-link { full-duplex; }; };
    mac-inband { managed = "in-band-status"; };
    mac-auto { managed = "auto"; };
    mdio {
        #address-cells = <1>;
        #size-cells = <0>;
        phy1: ethernet-phy@1 { reg = <1>; };
        ethernet-phy@3 { reg = <3>; compatible = "ethernet-phy-id001c.c916"; };
        switch@10 { reg = <16>; compatible = "vendor,some-switch"; };
        far { reg = <32>; };
        noreg { };
    };
};
)";

// Loads the tree anew for each test and owns it for the test's length. Nodes handed out by node()
// belong to that tree and must not be kept beyond it.
struct FixedLinks : phy_fixture {
    std::unique_ptr<oftest::loaded_tree> tree;
    void SetUp() override
    {
        phy_fixture::SetUp();
        fixed_bus_start_once();
        tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("fixed", tree_text));
    }
    // Searches the tree loaded at that moment, so it is of use only after SetUp has run. Each call
    // looks the path up again.
    static of_node *node(const char *path) { return of_find_node_by_path(path); }
};

// Three things count as a fixed link: a fixed-link child node, a five-cell property, and managed
// set to "in-band-status". The value "auto" does not, which shows that the text is compared and
// not just the presence of the property.
TEST_F(FixedLinks, detection_of_both_forms)
{
    EXPECT_TRUE(of_phy_is_fixed_link(node("/mac-child")));
    EXPECT_TRUE(of_phy_is_fixed_link(node("/mac-cells")));
    EXPECT_FALSE(of_phy_is_fixed_link(node("/mac-short")));
    EXPECT_FALSE(of_phy_is_fixed_link(node("/mac-long")));
    EXPECT_TRUE(of_phy_is_fixed_link(node("/mac-inband")));
    EXPECT_FALSE(of_phy_is_fixed_link(node("/mac-auto")));
}

TEST_F(FixedLinks, damaged_fixed_links_are_clear_errors_and_the_bus_stays_usable)
{
    // A wrong cell count means that no fixed-link form is recognised at all, hence -ENODEV. The
    // two child nodes after it are recognised but hold a missing or unknown speed, hence -EINVAL.
    EXPECT_EQ(of_phy_register_fixed_link(node("/mac-short")), -ENODEV);
    EXPECT_EQ(of_phy_register_fixed_link(node("/mac-long")), -ENODEV);
    EXPECT_EQ(of_phy_register_fixed_link(node("/mac-nospeed")), -EINVAL);
    // Empties the log so that the message found below must come from the 2500 Mb/s link.
    seam_log_clear();
    EXPECT_EQ(of_phy_register_fixed_link(node("/mac-fast")), -EINVAL);
    EXPECT_NE(std::string(seam_log()).find("swphy: unknown speed"), std::string::npos);
    // The address went back: the next link gets the lowest one again.
    ASSERT_EQ(of_phy_register_fixed_link(node("/mac-cells")), 0);
    phy_device *phy = of_phy_find_device(node("/mac-cells"));
    ASSERT_NE(phy, nullptr);
    EXPECT_EQ(phy->mdio.addr, 0);
    EXPECT_STREQ(phydev_name(phy), "fixed-0:00");
    // The cells describe the same link as fe_pause in the register table, so BMSR and LPA must
    // read the same two values here through the whole bus path.
    EXPECT_EQ(phy_read(phy, MII_BMSR), 0x402c);
    EXPECT_EQ(phy_read(phy, MII_LPA), 0x0500);
    // The lookup returned a counted reference. It is given back before the link is deregistered,
    // so that it does not keep the device alive.
    put_device(&phy->mdio.dev);
    of_phy_deregister_fixed_link(node("/mac-cells"));
    EXPECT_EQ(of_phy_find_device(node("/mac-cells")), nullptr);
}

// With managed alone there is neither speed nor link state in the tree, so the PHY reads like the
// all-zero status of the register table: BMSR is 0x0008.
TEST_F(FixedLinks, in_band_status_link_reads_down_without_a_warning)
{
    ASSERT_EQ(of_phy_register_fixed_link(node("/mac-inband")), 0);
    phy_device *phy = of_phy_find_device(node("/mac-inband"));
    ASSERT_NE(phy, nullptr);
    // Registration may log on its own account; clearing afterwards limits the check to the read.
    seam_log_clear();
    EXPECT_EQ(phy_read(phy, MII_BMSR), 0x0008);
    EXPECT_EQ(std::string(seam_log()).find("WARNING"), std::string::npos);
    put_device(&phy->mdio.dev);
    of_phy_deregister_fixed_link(node("/mac-inband"));
}

// Takes a fixed link through its whole life with a net device: connect, link up, carrier switched
// off, disconnect, deregister. The order at the end matters, as the last carrier call has to find
// no PHY.
TEST_F(FixedLinks, gigabit_child_link_follows_the_carrier_switch)
{
    net_device *nd = fake_netdev("fix%d");
    // The counter is shared between tests. From zero, the 2 expected further down is one report
    // for link up and one for link down.
    fake_adjust_calls = 0;
    phy_device *phy = of_phy_get_and_connect(nd, node("/mac-child"), fake_adjust_link);
    ASSERT_NE(phy, nullptr);
    EXPECT_EQ(phy->interface, (u32)PHY_INTERFACE_MODE_RGMII);
    EXPECT_TRUE(phy->is_pseudo_fixed_link);
    EXPECT_EQ(phy_read(phy, MII_BMSR), 0x012c);
    EXPECT_EQ(phy_read(phy, MII_STAT1000), 0x0800);
    EXPECT_EQ(phy_read(phy, MII_ESTATUS), 0x2000);
    EXPECT_EQ(phy_read(phy, MII_MMD_CTRL), -1);

    phy_start(phy);
    // The machine is called directly instead of waiting for its delayed work, which keeps the test
    // independent of timers.
    phy_state_machine(&phy->state_queue.work);
    EXPECT_EQ(phy->state, (u32)PHY_RUNNING);
    EXPECT_EQ(phy->speed, SPEED_1000);
    EXPECT_TRUE(netif_carrier_ok(nd));
    EXPECT_NE(std::string(seam_log()).find("Link is Up - 1Gbps/Full - flow control off"), std::string::npos);

    // This changes the status that the software PHY reports. The state machine takes notice on its
    // next run, so PHY_NOLINK is checked after that run.
    EXPECT_EQ(fixed_phy_change_carrier(nd, false), 0);
    phy_state_machine(&phy->state_queue.work);
    EXPECT_EQ(phy->state, (u32)PHY_NOLINK);
    EXPECT_EQ(fake_adjust_calls, 2);
    EXPECT_FALSE(netif_carrier_ok(nd));

    phy_disconnect(phy);
    of_phy_deregister_fixed_link(node("/mac-child"));
    // The net device is still there but has no fixed PHY any more, so the switch must answer
    // -EINVAL. That is why nd is freed last.
    EXPECT_EQ(fixed_phy_change_carrier(nd, true), -EINVAL);
    fake_netdev_free(nd);
}

// Loads the same tree text as FixedLinks but leaves the fixed bus alone, since these tests bring a
// fake bus of their own.
struct OfMdio : phy_fixture {
    std::unique_ptr<oftest::loaded_tree> tree;
    void SetUp() override
    {
        phy_fixture::SetUp();
        tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("ofmdio", tree_text));
    }
};

// One registration meets every kind of child in the mdio node: a plain PHY, one with its
// identifier in the compatible string, a non-PHY device, an address out of range and a node
// without an address. The two bad addresses are logged and do not make the registration fail.
TEST_F(OfMdio, children_at_reg_and_the_scan_for_the_one_without)
{
    fake_mdio f("ofbus");
    model_gigabit(f.phy[1], 0x01410dd0);
    model_gigabit(f.phy[0], 0x01410dd0); // where the child without "reg" lands
    seam_log_clear();
    ASSERT_EQ(of_mdiobus_register(f.bus, of_find_node_by_path("/mdio")), 0);
    std::string log = seam_log();
    EXPECT_NE(log.find("far PHY address 32 is too large"), std::string::npos);
    EXPECT_NE(log.find("noreg has invalid PHY address"), std::string::npos);
    EXPECT_NE(log.find("scan phy noreg at address 0"), std::string::npos);

    phy_device *p1 = mdiobus_get_phy(f.bus, 1);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->mdio.dev.of_node, of_find_node_by_path("/mdio/ethernet-phy@1"));
    // The identifier form creates the PHY without reading the bus.
    phy_device *p3 = mdiobus_get_phy(f.bus, 3);
    ASSERT_NE(p3, nullptr);
    // The identifier is joined from the two halves of "ethernet-phy-id001c.c916": 0x001c in the
    // upper 16 bits and 0xc916 in the lower give 0x001cc916.
    EXPECT_EQ(p3->phy_id, 0x001cc916u);
    // Other registers may be read at address 3 when the driver binds, so only the two identifier
    // registers are ruled out. No chip is modelled there, so the identifier cannot have come from
    // the bus.
    for (u32 reg : f.regs_read(3))
        EXPECT_TRUE(reg != MII_PHYSID1 && reg != MII_PHYSID2) << reg;
    EXPECT_STREQ(p3->drv->name, "RTL8211F Gigabit Ethernet");
    // A non-PHY compatible becomes a plain MDIO device.
    EXPECT_TRUE(mdiobus_is_registered_device(f.bus, 16));
    // The slot is taken, as the line above shows, but the PHY lookup must filter out devices that
    // are not PHYs.
    EXPECT_EQ(mdiobus_get_phy(f.bus, 16), nullptr);
    EXPECT_NE(mdiobus_get_phy(f.bus, 0), nullptr);
    // Addresses without a node must not be touched: the search for noreg ends at address 0, where
    // a chip answers, and there is no general scan besides.
    for (int a : {2, 4, 5, 31})
        EXPECT_TRUE(f.regs_read(a).empty()) << a;

    phy_device *found = of_phy_find_device(of_find_node_by_path("/mdio/ethernet-phy@1"));
    EXPECT_EQ(found, p1);
    put_device(&found->mdio.dev);
    mii_bus *bus = of_mdio_find_bus(of_find_node_by_path("/mdio"));
    EXPECT_EQ(bus, f.bus);
    // Like the PHY lookup, the bus lookup hands out a reference. Both are returned before the bus
    // is unregistered and freed.
    put_device(&bus->dev);
    mdiobus_unregister(f.bus);
    mdiobus_free(f.bus);
}

// A child without a compatible string counts as a PHY, and so does one naming a PHY identifier. A
// compatible string of another kind, as on the switch, rules it out.
TEST_F(OfMdio, child_phy_test)
{
    EXPECT_TRUE(of_mdiobus_child_is_phy(of_find_node_by_path("/mdio/ethernet-phy@1")));
    EXPECT_TRUE(of_mdiobus_child_is_phy(of_find_node_by_path("/mdio/ethernet-phy@3")));
    EXPECT_FALSE(of_mdiobus_child_is_phy(of_find_node_by_path("/mdio/switch@10")));
}

} // namespace
