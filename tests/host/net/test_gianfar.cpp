// The eTSEC platform driver bound to tree nodes over the controller model:
// what probe refuses and what it programs, open and close over a fixed
// link, the link callback (speeds, duplex, pause resolution), the SGMII
// set-up of the TBI PHY behind the MDIO driver, and the ethtool slots that
// restart the controller (coalescing and ring sizes).
#include "etsec/etsec_fixture.h"
#include <morvu/phy.h>
#include <morvu/mii.h>
#include <morvu/errno.h>
#include <net/ethtool.h>

// Tree text is built for each case, the fixture binds the device, and the driver's private state,
// the model's registers and the log are compared with expected values. The helpers depend on
// order: load() the tree, probe() to fill priv and ndev, then open_up() before anything that needs
// a PHY, such as relink() or setting coalescing. From there the tests call the link callback, the
// ethtool table and the device operations directly. Where a restart is expected, they look for
// registers that it must have written again.
extern int seam_ioremap_live;

namespace {

// The emulator's node: one queue group with three interrupts, a fixed
// gigabit link, no address.
std::string etsec2_node(const std::string &extra = "", const std::string &groups = "")
{
    // The fixed-link cells are the PHY id, full duplex, speed, pause and asymmetric pause. A
    // non-empty groups argument replaces the default queue group entirely, which is how a test
    // gets three groups or none.
    return " ethernet@0 {\n  #address-cells = <1>;\n  #size-cells = <1>;\n  device_type = \"network\";\n"
           "  model = \"eTSEC\";\n  compatible = \"fsl,etsec2\";\n  ranges;\n  fixed-link = <0 1 1000 0 0>;\n" +
           extra + (groups.empty() ? "  queue-group@0 { reg = <0 0x1000>; interrupts = <5 2 6 2 7 2>; };\n" : groups) +
           " };\n";
}

// The older binding: the controller's own window and interrupts.
std::string gianfar_node(const std::string &props)
{
    // The window belongs to the Ethernet node itself; model, interrupts and link come from the
    // caller, so a case can leave one out.
    return " ethernet@0 {\n  device_type = \"network\";\n  compatible = \"gianfar\";\n  reg = <0 0x1000>;\n" + props +
           " };\n";
}

// Keeps the bound controller and its net device between the helpers; both stay null until probe()
// has succeeded.
struct Gianfar : etsectest::fixture {
    net_device *ndev = nullptr;
    etsec_controller *priv = nullptr;

    // Binds /ethernet@0 and expects it to probe.
    void probe()
    {
        platform_device *p = bind("/ethernet@0");
        priv = priv_of(p);
        ASSERT_NE(priv, nullptr) << seam_log();
        ndev = priv->ndev;
    }
    // Open, then let the PHY state machine report the fixed link.
    void open_up()
    {
        // Opening alone does not report the link. The PHY state machine runs as queued work, so
        // the work queue has to be run before link can be expected.
        ASSERT_EQ(open(ndev), 0) << seam_log();
        (void)seam_workqueue_run();
        ASSERT_NE(ndev->phydev, nullptr);
        ASSERT_TRUE(ndev->phydev->link);
    }
    void relink(int speed, int duplex)
    {
        // Calls the driver's callback directly, without the PHY state machine. The link flag is
        // left alone, so a caller that wants a link drop sets it first.
        ndev->phydev->speed = speed;
        ndev->phydev->duplex = duplex;
        ndev->phydev->adjust_link(ndev);
    }
    void TearDown() override
    {
        // An interface still up must be closed before the base class takes the device away. A null
        // ndev means that nothing was probed, or that the test has already unloaded it.
        if (ndev && (ndev->flags & IFF_UP))
            close(ndev);
        etsectest::fixture::TearDown();
    }
};

struct refusal {
    const char *what;
    std::string node;
    // Empty where only the general probe failure lines are expected, as for a wrong number of
    // interrupts.
    std::vector<const char *> messages;
};

TEST_F(Gianfar, probe_refuses_bad_nodes_and_leaves_nothing_mapped)
{
    // Each group has its own 0x1000 window and three interrupts of its own, so the only thing
    // wrong with the three together is their number.
    const std::string group0 = "  queue-group@0 { reg = <0 0x1000>; interrupts = <5 2 6 2 7 2>; };\n";
    const std::string group1 = "  queue-group@1000 { reg = <0x1000 0x1000>; interrupts = <8 2 9 2 10 2>; };\n";
    const std::string group2 = "  queue-group@2000 { reg = <0x2000 0x1000>; interrupts = <11 2 12 2 13 2>; };\n";
    const refusal cases[] = {
        {"three queue groups", etsec2_node("", group0 + group1 + group2),
         {"Invalid # of int groups(3)", "gianfar_driver: Cannot do alloc_etherdev, aborting"}},
        {"no queue group", etsec2_node("", "  other@0 { reg = <0 0x1000>; };\n"),
         {"Invalid # of int groups(0)", "gianfar_driver: Cannot do alloc_etherdev, aborting"}},
        {"no model", gianfar_node("  interrupts = <5 2 6 2 7 2>;\n"),
         {"gianfar_driver: Device model property missing, aborting"}},
        {"eTSEC with one interrupt", gianfar_node("  model = \"eTSEC\";\n  interrupts = <5 2>;\n"), {}},
        {"TSEC with two interrupts", gianfar_node("  model = \"TSEC\";\n  interrupts = <5 2 6 2>;\n"), {}},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the tree is loaded and compared after the refusal, so whatever the probe
        // mapped before it gave up has to be unmapped again.
        const int live = seam_ioremap_live;
        load(c.node);
        seam_log_clear();
        platform_device *p = bind("/ethernet@0");
        EXPECT_FALSE(bound(p));
        EXPECT_TRUE(logged("fsl-gianfar: probe of")) << seam_log();
        // 22 is EINVAL, the same for each case in the table.
        EXPECT_TRUE(logged("failed with error -22")) << seam_log();
        for (const char *m : c.messages)
            EXPECT_TRUE(logged(m)) << m << "\n" << seam_log();
        EXPECT_EQ(seam_ioremap_live, live);
        unload();
    }
}

TEST_F(Gianfar, probe_programs_the_controller_and_names_a_random_address)
{
    load(etsec2_node());
    probe();
    // The host's versions are an e500v2 on a P1010: only the idle probe.
    EXPECT_EQ(priv->errata, GFAR_ERRATA_A002);
    for (const char *m : {"enabled errata workarounds, flags: 0x4", "Using random MAC address: ", "mac: ",
                          "Running with NAPI enabled", "RX BD ring size for Q[0]: 256", "TX BD ring size for Q[0]: 256"})
        EXPECT_TRUE(logged(m)) << m << "\n" << seam_log();
    EXPECT_EQ(ndev->dev_addr[0] & 0x03, 0x02) << "unicast, locally administered";
    // The address is random, so the expected register words are worked out from it with
    // gfar_mac_words() instead of being written down.
    u32 hi, lo;
    gfar_mac_words(ndev->dev_addr, &hi, &lo);
    EXPECT_EQ(reg(GFAR_MACSTNADDR1), hi);
    EXPECT_EQ(reg(GFAR_MACSTNADDR1 + 4), lo);

    EXPECT_EQ(priv->device_flags, GFAR_MODEL_ETSEC_FLAGS);
    EXPECT_EQ(priv->interface, (u32)PHY_INTERFACE_MODE_GMII);
    EXPECT_EQ(priv->mode, MQ_MG_MODE);
    EXPECT_EQ(priv->num_grps, 1u);
    // One group with one queue: the halt, enable and queue masks here hold queue 0's bits only.
    EXPECT_EQ(priv->gfargrp[0].rstat, 0x800000u);
    EXPECT_EQ(priv->gfargrp[0].tstat, 0x80000000u);
    EXPECT_EQ(priv->rqueue, 0x800080u);
    EXPECT_EQ(priv->tqueue, 0x8000u);

    struct expect_reg {
        u32 off, value;
    };
    // The controller is set up but idle, hence the zeros in IMASK and MACCFG1. The RCTRL parts
    // share the bits 0xc0, so they are combined with OR and not added; together they make 0xa77c2.
    const expect_reg regs[] = {
        {GFAR_MACCFG2, 0x7205}, // no huge-frame erratum
        {GFAR_MAXFRM, 9600},
        {GFAR_MRBLR, 1728},
        {GFAR_MINFLR, 64},
        {GFAR_ECNTRL, 0x1000},
        {GFAR_ATTR, 0xc0},
        {GFAR_FIFO_TX_THR, 0x100},
        {GFAR_FIFO_TX_STARVE, 0x40},
        {GFAR_FIFO_TX_STARVE_SHUTOFF, 0x80},
        {GFAR_CAM1, 0xffffffff},
        {GFAR_CAM2, 0xffffffff},
        {GFAR_PTV, 4},
        {GFAR_RQPRM0, 256 | 16u << 24},
        {GFAR_RIR0, 0x04104100},
        // Filer, checksum, extended hash, alignment 10, VLAN extraction,
        // then the load bit.
        {GFAR_RCTRL, 0x10c0 | 0x3c0 | 0x402 | 10u << 16 | 0x20c0 | 0x4000},
        // Checksum insertion and priority scheduling for one queue.
        {GFAR_TCTRL, 0x6000 | 0x2},
        {GFAR_IMASK, 0},
        {GFAR_MACCFG1, 0},
    };
    for (const expect_reg &r : regs)
        EXPECT_EQ(reg(r.off), r.value) << std::hex << "register 0x" << r.off;
    // Transmit coalescing on in the stored value only until open.
    EXPECT_EQ(priv->tx_queue[0]->txic, 0x82000015u);
    // Both words carry 0x15 = 21 timer ticks. The transmit one also has a count of 16 frames, 16
    // << 21 = 0x2000000, while the receive one has none.
    EXPECT_EQ(priv->rx_queue[0]->rxic, 0x80000015u);
    EXPECT_EQ(ndev->needed_headroom, 24u);
    // The 9600-byte frame limit less the 14-byte Ethernet header.
    EXPECT_EQ(ndev->max_mtu, 9586u);
    // Probing leaves the interface down and without carrier; only an open changes that.
    EXPECT_TRUE(priv->state & (1ul << GFAR_DOWN));
    EXPECT_FALSE(netif_carrier_ok(ndev));
}

TEST_F(Gianfar, open_takes_three_interrupts_and_the_fixed_link_and_close_gives_them_back)
{
    load(etsec2_node());
    probe();
    // Copied once, because the three interrupt names are built from the interface name.
    const std::string name = ndev->name;
    EXPECT_EQ(std::string(priv->gfargrp[0].irqinfo[GFAR_TX]->name), name + "_g0_tx");
    EXPECT_EQ(std::string(priv->gfargrp[0].irqinfo[GFAR_RX]->name), name + "_g0_rx");
    EXPECT_EQ(std::string(priv->gfargrp[0].irqinfo[GFAR_ER]->name), name + "_g0_er");
    // The second round repeats the open after a close, which works only if the first round gave
    // back the interrupts and the PHY.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        seam_log_clear();
        open_up();
        EXPECT_TRUE(logged("Link is Up - 1Gbps/Full - flow control off")) << seam_log();
        // This line would appear in the second round if close had left the PHY attached.
        EXPECT_FALSE(logged("PHY already attached"));
        for (unsigned int i = 0; i < 3; i++)
            EXPECT_NE(irq_to_desc(priv->gfargrp[0].irqinfo[i]->irq)->action, nullptr) << i;
        EXPECT_EQ(reg(GFAR_MACCFG2) & (MACCFG2_IF | MACCFG2_FULL_DUPLEX), MACCFG2_GMII | MACCFG2_FULL_DUPLEX);
        EXPECT_EQ(reg(GFAR_MACCFG1) & 0x05u, 0x05u) << "receive and transmit enabled";
        EXPECT_EQ(reg(GFAR_IMASK), IMASK_DEFAULT);
        EXPECT_EQ(reg(GFAR_RQUEUE), 0x800080u);
        close(ndev);
        // Close drops the PHY pointer, so a phy_device taken from ndev must not be used across a
        // close.
        EXPECT_EQ(ndev->phydev, nullptr);
        for (unsigned int i = 0; i < 3; i++)
            EXPECT_EQ(irq_to_desc(priv->gfargrp[0].irqinfo[i]->irq)->action, nullptr) << i;
        EXPECT_EQ(reg(GFAR_MACCFG1) & 0x05u, 0u);
    }
}

// A FEC has none of the eTSEC feature flags, so probe accepts a single interrupt line and leaves
// the optional receive bits and checksum offload off. The fixed link is 100 Mb/s, which also takes
// open through the MII path.
TEST_F(Gianfar, fec_needs_one_interrupt_and_runs_without_the_gigabit_features)
{
    load(gianfar_node("  model = \"FEC\";\n  interrupts = <5 2>;\n  fixed-link = <0 1 100 0 0>;\n"));
    probe();
    EXPECT_EQ(priv->device_flags, 0u);
    EXPECT_EQ(priv->mode, SQ_SG_MODE);
    EXPECT_EQ(priv->interface, (u32)PHY_INTERFACE_MODE_MII);
    // One line serves transmit, receive and errors, so it bears the plain interface name without a
    // group suffix.
    EXPECT_EQ(std::string(priv->gfargrp[0].irqinfo[GFAR_TX]->name), std::string(ndev->name));
    EXPECT_EQ(ndev->features & NETIF_F_IP_CSUM, 0u);
    EXPECT_EQ(reg(GFAR_RCTRL), 0x4000u) << "no filer, checksum or hash bits";
    open_up();
    EXPECT_TRUE(logged("Link is Up - 100Mbps/Full - flow control off")) << seam_log();
    EXPECT_NE(irq_to_desc(priv->gfargrp[0].irqinfo[GFAR_TX]->irq)->action, nullptr);
    EXPECT_EQ(reg(GFAR_MACCFG2) & MACCFG2_IF, MACCFG2_MII);
    EXPECT_EQ(reg(GFAR_ECNTRL) & ECNTRL_R100, ECNTRL_R100);
    ioc_coalescing c = {};
    // A PHY is attached by now, so the refusal comes from the missing coalescing feature and not
    // from an unknown tick length, which gives -ENODEV.
    EXPECT_EQ(gfar_ethtool_ops.read_coalescing(ndev, &c), -EOPNOTSUPP);
    EXPECT_EQ(gfar_ethtool_ops.write_coalescing(ndev, &c), -EOPNOTSUPP);
}

TEST_F(Gianfar, link_callback_follows_speed_and_duplex_and_ignores_other_speeds_once)
{
    load(etsec2_node());
    probe();
    open_up();
    struct link_case {
        int speed, duplex;
        u32 iface, fdx, r100;
    };
    // Each row changes at least one field from the row before, so bits have to be cleared as well
    // as set. 10 and 100 Mb/s share the MII setting, and only ECNTRL_R100 tells them apart.
    const link_case cases[] = {
        {100, DUPLEX_FULL, MACCFG2_MII, MACCFG2_FULL_DUPLEX, ECNTRL_R100},
        {10, DUPLEX_HALF, MACCFG2_MII, 0, 0},
        {1000, DUPLEX_FULL, MACCFG2_GMII, MACCFG2_FULL_DUPLEX, 0},
        {100, DUPLEX_HALF, MACCFG2_MII, 0, ECNTRL_R100},
    };
    for (const link_case &c : cases) {
        relink(c.speed, c.duplex);
        EXPECT_EQ(reg(GFAR_MACCFG2) & MACCFG2_IF, c.iface) << c.speed;
        EXPECT_EQ(reg(GFAR_MACCFG2) & MACCFG2_FULL_DUPLEX, c.fdx) << c.speed;
        EXPECT_EQ(reg(GFAR_ECNTRL) & ECNTRL_R100, c.r100) << c.speed;
    }

    // The last row left 100 Mb/s at half duplex. 2500 is tried with half duplex too, so an ignored
    // speed must leave both words exactly as they are.
    const u32 maccfg2 = reg(GFAR_MACCFG2), ecntrl = reg(GFAR_ECNTRL);
    seam_log_clear();
    relink(2500, DUPLEX_HALF);
    EXPECT_EQ(reg(GFAR_MACCFG2), maccfg2);
    EXPECT_EQ(reg(GFAR_ECNTRL), ecntrl);
    // Repeating the same unsupported speed must not log again: the count below covers both calls.
    relink(2500, DUPLEX_HALF);
    EXPECT_EQ(count_logged("Ack!  Speed (2500) is not 10/100/1000!"), 1) << seam_log();

    // While the controller restarts, a change waits for the next call.
    __atomic_fetch_or(&priv->state, 1ul << GFAR_RESETTING, __ATOMIC_ACQ_REL);
    relink(1000, DUPLEX_FULL);
    EXPECT_EQ(reg(GFAR_MACCFG2), maccfg2);
    __atomic_fetch_and(&priv->state, ~(1ul << GFAR_RESETTING), __ATOMIC_ACQ_REL);
    // The same speed and duplex are given again, so this passes only if the ignored call did not
    // record them as already applied.
    relink(1000, DUPLEX_FULL);
    EXPECT_EQ(reg(GFAR_MACCFG2) & (MACCFG2_IF | MACCFG2_FULL_DUPLEX), MACCFG2_GMII | MACCFG2_FULL_DUPLEX);
}

TEST_F(Gianfar, pause_follows_the_two_advertisements_or_the_switches)
{
    load(etsec2_node());
    probe();
    open_up();
    // Stays valid for the whole test, since the interface is not closed between the rows.
    phy_device *phy = ndev->phydev;
    struct pause_case {
        bool autoneg, lcl_pause, lcl_asym, rmt_pause, rmt_asym;
        int duplex;
        u8 switches; // without autonegotiation
        bool tx, rx;
    };
    // With autonegotiation, Pause on both sides gives both directions. Local asymmetric only
    // against a partner with both bits gives transmit only, and the mirror case gives receive
    // only. Half duplex turns both off. Without autonegotiation only the switches count, so
    // matching advertisements with no switch set give nothing.
    const pause_case cases[] = {
        {true, true, false, true, false, DUPLEX_FULL, 0, true, true},
        {true, true, true, true, true, DUPLEX_FULL, 0, true, true},
        {true, false, true, true, true, DUPLEX_FULL, 0, true, false},
        {true, true, true, false, true, DUPLEX_FULL, 0, false, true},
        {true, false, true, false, true, DUPLEX_FULL, 0, false, false},
        {true, true, false, false, true, DUPLEX_FULL, 0, false, false},
        {true, true, true, true, true, DUPLEX_HALF, 0, false, false},
        {false, true, true, true, true, DUPLEX_FULL, 0, false, false},
        {false, false, false, false, false, DUPLEX_FULL, GFAR_SW_RX_PAUSE, false, true},
        {false, false, false, false, false, DUPLEX_FULL, GFAR_SW_TX_PAUSE | GFAR_SW_RX_PAUSE, true, true},
        {false, false, false, false, false, DUPLEX_HALF, GFAR_SW_TX_PAUSE, false, false},
    };
    // Remembers the previous row, because the descriptor pointer is written only when transmit
    // pause goes from off to on. Rows one and two both want it, and only the first expects a
    // write.
    bool was_tx = false;
    for (const pause_case &c : cases) {
        SCOPED_TRACE(&c - cases);
        // The three pause bits are cleared before the row's own are set, so a switch from an
        // earlier row cannot leak in while the other bits of the field are kept.
        priv->switches &= (u8) ~(GFAR_SW_PAUSE_AUTONEG | GFAR_SW_TX_PAUSE | GFAR_SW_RX_PAUSE);
        priv->switches |= (u8)((c.autoneg ? GFAR_SW_PAUSE_AUTONEG : 0) | c.switches);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_Pause_BIT, phy->advertising, c.lcl_pause);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phy->advertising, c.lcl_asym);
        phy->pause = c.rmt_pause;
        phy->asym_pause = c.rmt_asym;
        // A new partner: the link drops and comes back.
        model.regs[GFAR_RFBPTR0 / 4] = 0;
        // Speed and duplex often repeat from row to row, so the drop is what makes the following
        // call a change of link.
        phy->link = 0;
        phy->adjust_link(ndev);
        phy->link = 1;
        relink(1000, c.duplex);
        EXPECT_EQ(!!(reg(GFAR_MACCFG1) & MACCFG1_TX_FLOW), c.tx);
        EXPECT_EQ(!!(reg(GFAR_MACCFG1) & MACCFG1_RX_FLOW), c.rx);
        EXPECT_EQ(priv->pause_tx_active, c.tx ? 1u : 0u);
        // Transmit pause turning on needs the last free descriptor
        // current; while it stays on, the receive clean keeps it so.
        const etsec_rx_queue *q = priv->rx_queue[0];
        // The descriptor before next_to_use, wrapping at the start of the ring: with next_to_use 0
        // and 256 entries it is 255, which lies 8 * 255 = 2040 bytes past the ring's base.
        const u32 last = q->next_to_use ? q->next_to_use - 1u : q->rx_ring_size - 1u;
        EXPECT_EQ(reg(GFAR_RFBPTR0), c.tx && !was_tx ? (u32)q->rx_bd_dma_base + 8 * last : 0u);
        was_tx = c.tx;
        // Receive and transmit stay enabled whatever the pause bits.
        EXPECT_EQ(reg(GFAR_MACCFG1) & 0x05u, 0x05u);
    }
}

// A TBI PHY at 0x1f below the older MDIO node, whose address register is
// the controller's 0x030.
std::string sgmii_tree(const std::string &eth_props)
{
    // The tree has the MDIO node with the TBI PHY, a plain node called nophy and the Ethernet
    // node. nophy exists so that a tbi-handle can point at something real that is not a PHY;
    // eth_props carries the handle or leaves it out.
    return " mdio@520 {\n  #address-cells = <1>;\n  #size-cells = <0>;\n  compatible = \"fsl,gianfar-mdio\";\n"
           "  reg = <0x520 0x20>;\n  tbi0: tbi-phy@1f { reg = <0x1f>; device_type = \"tbi-phy\"; };\n };\n"
           " nophy: nophy { };\n" +
           gianfar_node("  model = \"eTSEC\";\n  interrupts = <5 2 6 2 7 2>;\n  fixed-link = <0 1 1000 0 0>;\n"
                        "  phy-connection-type = \"sgmii\";\n" +
                        eth_props);
}

TEST_F(Gianfar, sgmii_open_sets_up_the_tbi_phy_unless_it_has_link)
{
    using wr = std::array<u16, 3>;
    // Each entry in writes is PHY address, register and value, compared in order; an empty list
    // means that open must not write to the PHY at all.
    struct sgmii_case {
        const char *what;
        std::string props;
        u16 tbi_bmsr;
        const char *message;
        std::vector<wr> writes;
    };
    // The control value 0x1340 is autonegotiation enabled (0x1000) and restarted (0x200), full
    // duplex (0x100) and gigabit (0x40). It comes last, after the advertisement that it sends out.
    const sgmii_case cases[] = {
        {"no tbi-handle", "", 0, "error: SGMII mode requires that the device tree specify a tbi-handle", {}},
        {"a handle that is no PHY", "  tbi-handle = <&nophy>;\n", 0, "error: Could not get TBI device", {}},
        {"TBI link already up", "  tbi-handle = <&tbi0>;\n", BMSR_LSTATUS, nullptr, {}},
        {"TBI without link", "  tbi-handle = <&tbi0>;\n", 0, nullptr,
         {{0x1f, 0x11, 0x20}, {0x1f, MII_ADVERTISE, 0x1a0}, {0x1f, MII_BMCR, 0x1340}}},
    };
    for (const sgmii_case &c : cases) {
        SCOPED_TRACE(c.what);
        memset(model.regs, 0, sizeof(model.regs));
        memset(model.mii, 0, sizeof(model.mii));
        // The PHY needs an ID before the MDIO device is bound, so that it is there to be found
        // through the handle.
        model.mii[0x1f][MII_PHYSID1] = 0x1234;
        model.mii[0x1f][MII_PHYSID2] = 0x5670;
        model.mii[0x1f][MII_BMSR] = c.tbi_bmsr;
        load(sgmii_tree(c.props));
        // The MDIO driver goes first, because opening the Ethernet device looks the TBI PHY up on
        // a bus that must already exist.
        ASSERT_TRUE(bound(bind("/mdio@520"))) << seam_log();
        EXPECT_EQ(reg(0x030), 0x1fu) << "TBI address 0x4f0 before the window";
        probe();
        EXPECT_EQ(priv->interface, (u32)PHY_INTERFACE_MODE_SGMII);
        phy_device *tbi = of_phy_find_device(of_find_node_by_path("/mdio@520/tbi-phy@1f"));
        ASSERT_NE(tbi, nullptr);
        // The count includes the reference that of_phy_find_device() took, which put_device()
        // drops at the end of the case. An open and a close in between must leave it unchanged.
        const unsigned int refs = refcount_read(&tbi->mdio.dev.kobj.kref);
        // Cleared after both probes, so the list holds only what open writes.
        model.mii_writes.clear();
        seam_log_clear();
        open_up();
        // A missing or unusable handle is only logged: open_up() has already required that the
        // open succeed.
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << seam_log();
        }
        EXPECT_EQ(model.mii_writes, c.writes);
        close(ndev);
        EXPECT_EQ(refcount_read(&tbi->mdio.dev.kobj.kref), refs) << "the TBI PHY stays pinned";
        put_device(&tbi->mdio.dev);
        // Cleared before the device goes away, so that TearDown() does not read the flags of a
        // freed interface.
        ndev = nullptr;
        unload();
    }
}

// One request and its outcome. The microseconds read back can differ from those set, because the
// driver keeps whole ticks.
struct coalesce_case {
    const char *what;
    int speed;
    u32 rx_usecs, rx_frames, tx_usecs, tx_frames;
    int err;
    const char *message;
    u32 rxic, txic; // stored on success
    bool rx_on, tx_on;
    u32 rx_usecs_back;
};

TEST_F(Gianfar, coalescing_is_stored_in_ticks_of_the_link_speed)
{
    load(etsec2_node());
    probe();
    open_up();
    // A tick lasts 512 ns at 1000 Mb/s, 2.56 us at 100 and 25.6 us at 10, and requests round up.
    // So 21 us becomes 42 ticks at gigabit, and 50 us at 100 Mb/s is 19.5, stored as 20. Reading
    // back rounds down: 20 * 2.56 = 51.2 gives 51, and 4 * 25.6 = 102.4 gives 102.
    const coalesce_case cases[] = {
        {"1 us at 1000 Mb/s is 2 ticks", 1000, 1, 16, 1, 16, 0, nullptr, 0x80000000 | 16 << 21 | 2,
         0x80000000 | 16 << 21 | 2, true, true, 1},
        {"no frame count switches receive off but keeps 50 us", 1000, 50, 0, 21, 8, 0, nullptr, 0x80000000 | 98,
         0x80000000 | 8 << 21 | 42, false, true, 50},
        {"50 us at 100 Mb/s rounds up to 20 ticks", 100, 50, 4, 0, 0, 0, nullptr, 0x80000000 | 4 << 21 | 20,
         0x80000000, true, false, 51},
        {"10 Mb/s ticks last 25.6 us", 10, 100, 1, 0, 0, 0, nullptr, 0x80000000 | 1 << 21 | 4, 0x80000000, true,
         false, 102},
        {"microseconds above 65535", 1000, 65536, 1, 1, 1, -EINVAL, "Coalescing is limited to 65535 microseconds", 0, 0,
         false, false, 0},
        {"frames above 255", 1000, 1, 256, 1, 1, -EINVAL, "Coalescing is limited to 255 frames", 0, 0, false, false, 0},
        {"transmit checked too", 1000, 1, 1, 1, 300, -EINVAL, "Coalescing is limited to 255 frames", 0, 0, false,
         false, 0},
    };
    for (const coalesce_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the speed field is set, without the link callback, because the tick length is taken
        // from the PHY.
        ndev->phydev->speed = c.speed;
        const u32 rxic = priv->rx_queue[0]->rxic, txic = priv->tx_queue[0]->txic;
        ioc_coalescing set = {};
        set.param[COAL_RX_USECS] = c.rx_usecs;
        set.param[COAL_RX_MAX_FRAMES] = c.rx_frames;
        set.param[COAL_TX_USECS] = c.tx_usecs;
        set.param[COAL_TX_MAX_FRAMES] = c.tx_frames;
        seam_log_clear();
        EXPECT_EQ(gfar_ethtool_ops.write_coalescing(ndev, &set), c.err);
        if (c.err) {
            EXPECT_TRUE(logged(c.message)) << seam_log();
            // Nothing may be stored from a refused request, even when only its transmit half is
            // wrong, as in the last row, so both directions have to be checked before either is
            // written.
            EXPECT_EQ(priv->rx_queue[0]->rxic, rxic);
            EXPECT_EQ(priv->tx_queue[0]->txic, txic);
            continue;
        }
        EXPECT_EQ(priv->rx_queue[0]->rxic, c.rxic);
        EXPECT_EQ(priv->tx_queue[0]->txic, c.txic);
        // A direction is on only with both a time and a frame count. With 50 us and 0 frames the
        // 98 ticks stay stored, but the register gets 0.
        EXPECT_EQ(!!priv->rx_queue[0]->rxcoalescing, c.rx_on);
        EXPECT_EQ(!!priv->tx_queue[0]->txcoalescing, c.tx_on);
        // The restart wrote the per-queue registers, 0 when off.
        EXPECT_EQ(reg(GFAR_RXIC0), c.rx_on ? c.rxic : 0u);
        EXPECT_EQ(reg(GFAR_TXIC0), c.tx_on ? c.txic : 0u);
        // The settings take effect through a restart, which must leave the interface up.
        EXPECT_TRUE(netif_running(ndev));
        ioc_coalescing get = {};
        ASSERT_EQ(gfar_ethtool_ops.read_coalescing(ndev, &get), 0);
        EXPECT_EQ(get.param[COAL_RX_USECS], c.rx_usecs_back);
        EXPECT_EQ(get.param[COAL_RX_MAX_FRAMES], c.rx_frames);
        EXPECT_EQ(get.param[COAL_TX_MAX_FRAMES], c.tx_frames);
    }
}

TEST_F(Gianfar, ring_sizes_must_be_powers_of_two_up_to_256)
{
    load(etsec2_node());
    probe();
    // Without a PHY there is no tick length: coalescing is refused.
    ioc_coalescing c = {};
    // The interface is probed but not yet open, so no PHY is attached.
    EXPECT_EQ(gfar_ethtool_ops.write_coalescing(ndev, &c), -ENODEV);
    open_up();
    struct ring_case {
        u32 rx, tx;
        int err;
        bool message;
    };
    // Sizes above 256 are refused by the range check without a message, even 300, which is no
    // power of two either. 100 and 0 are within range and fail the power-of-two check, which logs.
    // Only the last row is accepted, so the registers checked after the loop show its sizes.
    const ring_case cases[] = {
        {128, 100, -EINVAL, true}, {0, 256, -EINVAL, true}, {300, 256, -EINVAL, false},
        {256, 512, -EINVAL, false}, {128, 64, 0, false},
    };
    for (const ring_case &r : cases) {
        SCOPED_TRACE(r.rx * 1000 + r.tx);
        // Read before the call because a refusal must leave both sizes alone, including a good
        // one: 128 is valid in the first row, but its partner 100 is not.
        const u32 rx_before = priv->rx_queue[0]->rx_ring_size, tx_before = priv->tx_queue[0]->tx_ring_size;
        ioc_ring_sizes set = {};
        set.rx_pending = r.rx;
        set.tx_pending = r.tx;
        seam_log_clear();
        EXPECT_EQ(gfar_ethtool_ops.write_ring_sizes(ndev, &set), r.err);
        EXPECT_EQ(logged("Ring sizes must be a power of 2"), r.message) << seam_log();
        ioc_ring_sizes get = {};
        gfar_ethtool_ops.read_ring_sizes(ndev, &get);
        EXPECT_EQ(get.rx_max_pending, 256u);
        EXPECT_EQ(get.tx_max_pending, 256u);
        EXPECT_EQ(get.rx_pending, r.err ? rx_before : r.rx);
        EXPECT_EQ(get.tx_pending, r.err ? tx_before : r.tx);
    }
    // The restart programmed the new receive length.
    EXPECT_EQ(reg(GFAR_RQPRM0), 128 | 16u << 24);
    // After the restart the whole new transmit ring of 64 is free again.
    EXPECT_EQ(priv->tx_queue[0]->num_txbdfree, 64u);
}

} // namespace

namespace {

TEST_F(Gianfar, only_receive_checksum_and_vlan_changes_reprogram_the_controller)
{
    load(etsec2_node());
    probe();
    open_up();
    // The full set from the open interface; each call below takes bits away from this copy, not
    // from whatever the previous call left.
    const netdev_features_t f = ndev->features;
    // The MAC reset writes the maximum frame length: a marker of a restart.
    model.regs[GFAR_MAXFRM / 4] = 0;
    EXPECT_EQ(ndev->dev_ops->ndo_set_features(ndev, f & ~NETIF_F_IP_CSUM), 0);
    EXPECT_EQ(reg(GFAR_MAXFRM), 0u) << "transmit checksumming alone needs no restart";
    // The slot is called directly, without the network core that would store the new set, so the
    // unchanged field shows that the driver did not write it either.
    EXPECT_EQ(ndev->features, f);

    // A second marker: MAXFRM shows a MAC reset, while RBASE0 is written again only when the rings
    // are made. The closed case at the end needs the two told apart.
    model.regs[GFAR_RBASE0 / 4] = 0;
    EXPECT_EQ(ndev->dev_ops->ndo_set_features(ndev, f & ~NETIF_F_RXCSUM), 0);
    EXPECT_EQ(reg(GFAR_MAXFRM), 9600u);
    EXPECT_EQ(reg(GFAR_RBASE0), (u32)priv->rx_queue[0]->rx_bd_dma_base) << "rings made again";
    // Of the mask 0x3c0, the bits 0x300 belong to checksumming alone; 0xc0 is also set for the
    // filer and so remains.
    EXPECT_EQ(reg(GFAR_RCTRL) & 0x3c0u, 0xc0u) << "checksum bits gone, the filer's stay";
    EXPECT_EQ(reg(GFAR_MACCFG1) & 0x05u, 0x05u) << "running again";
    EXPECT_EQ(priv->state & (1ul << GFAR_DOWN), 0u);
    model.regs[GFAR_MAXFRM / 4] = 0;
    // Receive checksumming stays off as in the call before, so VLAN extraction is the only change
    // and must cause the restart by itself.
    EXPECT_EQ(ndev->dev_ops->ndo_set_features(ndev, f & ~NETIF_F_RXCSUM & ~NETIF_F_HW_VLAN_CTAG_RX), 0);
    EXPECT_EQ(reg(GFAR_MAXFRM), 9600u);
    EXPECT_EQ(reg(GFAR_RCTRL) & 0x2000u, 0u) << "no VLAN extraction";

    // Down: only the MAC is reset, no rings are made.
    close(ndev);
    // The earlier restarts filled both markers, so they are cleared again. With the interface
    // closed, MAXFRM has to come back and RBASE0 has to stay 0.
    model.regs[GFAR_MAXFRM / 4] = 0;
    model.regs[GFAR_RBASE0 / 4] = 0;
    EXPECT_EQ(ndev->dev_ops->ndo_set_features(ndev, f), 0);
    EXPECT_EQ(reg(GFAR_MAXFRM), 9600u);
    EXPECT_EQ(reg(GFAR_RCTRL) & 0x3c0u, 0x3c0u);
    EXPECT_EQ(reg(GFAR_RBASE0), 0u);
    EXPECT_EQ(reg(GFAR_MACCFG1) & 0x05u, 0u);
}

} // namespace
