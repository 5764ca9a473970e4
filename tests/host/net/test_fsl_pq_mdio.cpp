// The MII management driver over the controller model: which windows it
// refuses, where it writes the TBI PHY's address for each kind of node,
// and the read, write and reset cycles with their time-outs.
#include "etsec/etsec_fixture.h"
#include <morvu/phy.h>
#include <morvu/errno.h>

// Each test loads device tree text through the fixture, creates or binds the platform device and
// then compares the driver's return codes, its log lines and the words it left in the model's
// registers. The first test walks a table of nodes and unloads after each one; the second keeps a
// single bus bound and drives it through the MII read, write and reset calls. The counter is
// sampled around each case of the first test, so accepted and refused probes alike must end with
// as many mappings as they began with.
extern int seam_ioremap_live;

namespace {

struct PqMdio : etsectest::fixture {
    // An unbound device gives a null bus, so a failed probe ends at the caller's assertion and its
    // driver data is not read.
    mii_bus *bus_of(platform_device *p) { return bound(p) ? static_cast<mii_bus *>(platform_get_drvdata(p)) : nullptr; }
};

struct mdio_case {
    const char *what;
    std::string node;
    int err; // of the probe
    const char *message;
    u32 tbi_at; // where the TBI address lands, 0 for nowhere
    u32 tbi;
};

TEST_F(PqMdio, probe_checks_the_window_and_places_the_tbi_address_by_kind)
{
    // Offsets count from the start of the model's registers, not from the node's window: 0x520 -
    // 0x4f0 = 0x030 for the older node, and 0x100 + 0x34 = 0x134 for the engine node, whose
    // message asks for 0x34 plus one four-byte register, 0x38.
    const mdio_case cases[] = {
        {"eTSEC2 window too small for the registers at 0x520",
         " mdio@0 { compatible = \"fsl,etsec2-mdio\"; reg = <0 0x100>; };\n", -EINVAL, "invalid register map", 0, 0},
        {"TBI node without reg",
         " mdio@520 { #address-cells = <1>; #size-cells = <0>; compatible = \"fsl,gianfar-mdio\";"
         " reg = <0x520 0x20>; tbi-phy@1 { device_type = \"tbi-phy\"; }; };\n",
         -EBUSY, "missing 'reg' property in node /mdio@520/tbi-phy@1", 0, 0},
        {"older node: the controller's register 0x4f0 before the window",
         " mdio@520 { #address-cells = <1>; #size-cells = <0>; compatible = \"fsl,gianfar-mdio\";"
         " reg = <0x520 0x20>; tbi-phy@1f { reg = <0x1f>; device_type = \"tbi-phy\"; }; };\n",
         0, nullptr, 0x030, 0x1f},
        {"typed node over the whole controller: 0x30 from its start",
         " mdio@0 { #address-cells = <1>; #size-cells = <0>; device_type = \"mdio\"; compatible = \"gianfar\";"
         " reg = <0 0x1000>; tbi-phy@5 { reg = <5>; device_type = \"tbi-phy\"; }; };\n",
         0, nullptr, 0x030, 5},
        {"eTSEC2 node with a second window for the TBI address",
         " mdio@0 { #address-cells = <1>; #size-cells = <0>; compatible = \"fsl,etsec2-mdio\";"
         " reg = <0 0x1000 0x800 4>; tbi-phy@9 { reg = <9>; device_type = \"tbi-phy\"; }; };\n",
         0, nullptr, 0x800, 9},
        {"eTSEC2 node without one: the window's start",
         " mdio@0 { #address-cells = <1>; #size-cells = <0>; compatible = \"fsl,etsec2-mdio\";"
         " reg = <0 0x1000>; tbi-phy@9 { reg = <9>; device_type = \"tbi-phy\"; }; };\n",
         0, nullptr, 0x000, 9},
        {"engine node whose window misses the TBI register: logged, written anyway",
         " mdio@100 { #address-cells = <1>; #size-cells = <0>; compatible = \"fsl,ucc-mdio\";"
         " reg = <0x100 0x20>; tbi-phy@7 { reg = <7>; device_type = \"tbi-phy\"; }; };\n",
         0, "invalid register map (should be at least 0x0038 to contain TBI address)", 0x134, 7},
    };
    for (const mdio_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Two neighbouring cases expect their address at 0x030, 0x1f and then 5, so a word left
        // from one case must not be there for the next.
        memset(model.regs, 0, sizeof(model.regs));
        const int live = seam_ioremap_live;
        load(c.node);
        seam_log_clear();
        // The cases name their nodes differently (mdio@0, mdio@520, mdio@100), so the node is
        // taken by its place after /pic and not by path.
        of_node *np = of_get_next_child(of_root, of_find_node_by_path("/pic"));
        ASSERT_NE(np, nullptr);
        platform_device *p = of_platform_device_create(np, nullptr, nullptr);
        ASSERT_NE(p, nullptr);
        // The device is created here and not through bind(), so it is put on the fixture's list by
        // hand.
        pdevs.push_back(p);
        EXPECT_EQ(bound(p), c.err == 0) << seam_log();
        if (c.err) {
            EXPECT_TRUE(logged("failed with error " + std::to_string(c.err))) << seam_log();
        }
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << seam_log();
        }
        // Offset 0 is also a real place, as in the eTSEC2 case without a second window, so a
        // nonzero address alone is enough to have the register checked.
        if (c.tbi_at || c.tbi) {
            EXPECT_EQ(reg(c.tbi_at), c.tbi);
        }
        unload();
        EXPECT_EQ(seam_ioremap_live, live) << "mappings left";
    }
}

TEST_F(PqMdio, cycles_address_the_phy_and_time_out_on_a_busy_block)
{
    load(" mdio@0 { #address-cells = <1>; #size-cells = <0>; compatible = \"fsl,etsec2-mdio\"; reg = <0 0x1000>;"
         " ethernet-phy@3 { reg = <3>; }; };\n");
    // The ID registers are filled before bind(), so that the PHY at address 3 already answers when
    // the bus is registered.
    model.mii[3][MII_PHYSID1] = 0x1234;
    model.mii[3][MII_PHYSID2] = 0x5670;
    mii_bus *bus = bus_of(bind("/mdio@0"));
    ASSERT_NE(bus, nullptr) << seam_log();
    EXPECT_STREQ(bus->name, "Freescale PowerQUICC MII Bus");
    EXPECT_STREQ(bus->id, "mdio@0");
    EXPECT_EQ(reg(0x520), 7u) << "configuration after the reset";

    EXPECT_EQ(mdiobus_write(bus, 3, 4, 0xabcd), 0);
    // The PHY address sits above the register number: 3 << 8 | 4 = 0x304, and the read of register
    // 9 below leaves 0x309.
    EXPECT_EQ(reg(etsec_model::MIIMADD), 0x304u);
    EXPECT_EQ(model.mii[3][4], 0xabcd);
    model.mii[3][9] = 0x0f00;
    EXPECT_EQ(mdiobus_read(bus, 3, 9), 0x0f00);
    EXPECT_EQ(reg(etsec_model::MIIMADD), 0x309u);

    model.mii_busy = true;
    EXPECT_EQ(mdiobus_read(bus, 3, 9), -ETIMEDOUT);
    EXPECT_EQ(mdiobus_write(bus, 3, 4, 1), -ETIMEDOUT);
    EXPECT_EQ(model.mii[3][4], 1) << "the block took the value; only the wait timed out";
    // Emptied here so that the message matched below can only come from the reset, not from the
    // two cycles before it.
    seam_log_clear();
    EXPECT_EQ(bus->reset(bus), -EBUSY);
    EXPECT_TRUE(logged("timeout waiting for MII bus")) << seam_log();
    model.mii_busy = false;
}

} // namespace
