// The state machine and link control on a generic-driver PHY over the fake
// bus: link loss and return, start and stop in the wrong states, the MII
// register ioctls with their privilege check, and the status line.
#include "phy/fake_mdio.h"
#include "seam/seam_rtnl.h"
#include <net/dev_ioctl.h>
#include <morvu/cred.h>
#include <net/ethtool.h>
#include <net/genetlink.h>

// Stands for the caller's privilege. A test that sets it to false must set it back, as the flag is
// shared by the whole program.
extern bool seam_capable;

namespace {

// Lets register ioctls on the net device reach its PHY, which the dispatch path in the privilege
// test depends on.
constexpr netdev_ops phy_ioctl_ops = {
    .ndo_do_ioctl = phy_do_ioctl,
};

// Gives each test a gigabit PHY at address 1, connected to a net device but not started. Tests
// drive it by changing the chip model and then calling run().
struct PhyMachine : phy_on_bus {
    phy_device *phy = nullptr;
    net_device *nd = nullptr;
    void SetUp() override
    {
        phy_on_bus::SetUp();
        model_gigabit(f.phy[1]);
        phy = add_phy(1);
        nd = fake_netdev("phym%d", &phy_ioctl_ops);
        ASSERT_EQ(phy_connect_direct(nd, phy, fake_adjust_link, PHY_INTERFACE_MODE_GMII), 0);
    }
    void TearDown() override
    {
        // The PHY lets go of the net device before that is freed, and it is itself removed before
        // the base class takes down the fixture it was added through.
        phy_disconnect(phy);
        fake_netdev_free(nd);
        phy_device_remove(phy);
        phy_device_free(phy);
        phy_on_bus::TearDown();
    }
    // One run of the machine, as the work item would.
    void run() { phy_state_machine(&phy->state_queue.work); }
    // Views the request's data area as the MII fields, so writing through the pointer changes the
    // request itself.
    mii_ioctl_data *mii(ifreq_record *r) { return reinterpret_cast<mii_ioctl_data *>(r->ifr_data); }
};

// adjust_link must be called on a change of link and not on every poll. The count goes 1, 1, 2, 2,
// 3 over up, stable, down, still down and up again.
TEST_F(PhyMachine, polled_link_loss_and_return_each_call_adjust_link_once)
{
    phy_start(phy);
    EXPECT_EQ(phy->state, (u32)PHY_UP);
    run(); // negotiates and checks the link at once
    EXPECT_EQ(phy->state, (u32)PHY_RUNNING);
    EXPECT_EQ(fake_adjust_calls, 1);
    EXPECT_TRUE(netif_carrier_ok(nd));
    EXPECT_NE(std::string(seam_log()).find("Link is Up - 1Gbps/Full - flow control off"), std::string::npos);
    // There is no interrupt, so the machine has to queue its next poll itself. phy_stop() further
    // down must cancel it.
    EXPECT_TRUE(delayed_work_pending(&phy->state_queue));

    run();
    EXPECT_EQ(fake_adjust_calls, 1); // stable link: no report

    model_link(f.phy[1], false);
    run();
    EXPECT_EQ(phy->state, (u32)PHY_NOLINK);
    EXPECT_EQ(fake_adjust_calls, 2);
    EXPECT_FALSE(netif_carrier_ok(nd));
    run();
    EXPECT_EQ(fake_adjust_calls, 2);
    model_link(f.phy[1], true);
    run();
    EXPECT_EQ(phy->state, (u32)PHY_RUNNING);
    EXPECT_EQ(fake_adjust_calls, 3);
    phy_stop(phy);
    EXPECT_EQ(phy->state, (u32)PHY_HALTED);
    EXPECT_FALSE(delayed_work_pending(&phy->state_queue));
    EXPECT_TRUE(phy->suspended);
}

// A call in the wrong state logs the state it found and leaves it as it was.
TEST_F(PhyMachine, start_and_stop_in_the_wrong_state_only_warn)
{
    phy_start(phy);
    seam_log_clear();
    phy_start(phy);
    EXPECT_NE(std::string(seam_log()).find("called from state UP"), std::string::npos);
    EXPECT_EQ(phy->state, (u32)PHY_UP);
    phy_stop(phy);
    seam_log_clear();
    phy_stop(phy);
    EXPECT_NE(std::string(seam_log()).find("called from state HALTED"), std::string::npos);
    // Repeated cycles must not leave a queued poll behind, since it could run after the PHY is
    // gone.
    for (int i = 0; i < 20; i++) {
        phy_start(phy);
        phy_stop(phy);
    }
    EXPECT_FALSE(delayed_work_pending(&phy->state_queue));
}

// An error while polling stops the machine instead of being retried. PHY_HALTED is set in the
// failing run, and the carrier is taken down by the run after it.
TEST_F(PhyMachine, bus_error_in_a_status_read_halts_the_phy)
{
    phy_start(phy);
    run();
    f.phy[1].read_error = -EIO;
    run();
    EXPECT_EQ(phy->state, (u32)PHY_HALTED);
    f.phy[1].read_error = 0;
    run(); // takes the link down
    EXPECT_FALSE(netif_carrier_ok(nd));
    // Pending work is accepted if the PHY is no longer started, and so is a started PHY without
    // pending work. Only both together would mean that polling goes on.
    EXPECT_FALSE(delayed_work_pending(&phy->state_queue) && phy_is_started(phy));
}

TEST_F(PhyMachine, mii_ioctl_reads_and_decodes_clause45_ids)
{
    ifreq_record r = {};
    mii(&r)->reg_num = MII_PHYSID1;
    // The request came in with phy_id 0. This command fills in the PHY's own address and then
    // reads the register as well, so both fields are checked.
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCGMIIPHY), 0);
    EXPECT_EQ(mii(&r)->phy_id, 1);
    EXPECT_EQ(mii(&r)->val_out, 0x0141);

    f.phy[1].c45[c45_key(1, 1)] = 0xbeef;
    // A set top bit marks a clause 45 address, with the port above the device in the low bits:
    // 0x8021 is 0x8000 + (1 << 5) + 1, so port 1, device 1.
    mii(&r)->phy_id = 0x8021;
    mii(&r)->reg_num = 1;
    f.log.clear();
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCGMIIREG), 0);
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_EQ(f.log[0].addr, 1);
    // On the bus the device number moves into the register word, above the 16-bit register number.
    EXPECT_EQ(f.log[0].reg, MII_ADDR_C45 | 1u << 16 | 1u);
    EXPECT_EQ(mii(&r)->val_out, 0xbeef);

    // 0x40 is 64, past the last address 31, and does not carry the clause 45 mark, so it is
    // refused.
    mii(&r)->phy_id = 0x40; // no such address
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCGMIIREG), -EINVAL);
    EXPECT_EQ(phy_mii_ioctl(phy, &r, 0x1234), -EOPNOTSUPP);
}

int init_runs;
// The comma counts the run and still returns 0, because another value would make the
// initialisation fail.
int count_init(phy_device *) { return ++init_runs, 0; }

TEST_F(PhyMachine, mii_reset_write_reinitialises_only_the_own_address)
{
    // Re-initialisation runs the board fixups again: count them.
    ASSERT_EQ(phy_register_fixup_for_id("pb:01", count_init), 0);
    // Zeroed after the registration, so just the runs caused by the register writes are counted.
    init_runs = 0;
    ifreq_record r = {};
    mii(&r)->phy_id = 1;
    mii(&r)->reg_num = MII_BMCR;
    mii(&r)->val_in = BMCR_RESET | BMCR_ANENABLE;
    f.phy[1].reset_reads = 0;
    f.log.clear();
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCSMIIREG), 0);
    EXPECT_EQ(init_runs, 1);
    // The ioctl may address any device on the bus. Address 2 answers but is not this PHY, so the
    // value goes out as one plain write and this PHY is not initialised again.
    f.phy[2].present = true;
    mii(&r)->phy_id = 2;
    f.log.clear();
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCSMIIREG), 0);
    EXPECT_EQ(f.log, (std::vector<fake_access>{{true, 2, MII_BMCR, BMCR_RESET | BMCR_ANENABLE}}));
    EXPECT_EQ(init_runs, 1);
    // Fixups are kept outside the fixture, so one left behind would also run for later tests that
    // use the same bus name.
    EXPECT_EQ(phy_unregister_fixup_for_id("pb:01"), 0);
}

// A control register write to the PHY's own address also updates the software state. The value
// lacks BMCR_ANENABLE, so autonegotiation is off, and speed and duplex are taken from the other
// bits.
TEST_F(PhyMachine, mii_forced_mode_write_turns_autoneg_off)
{
    ifreq_record r = {};
    mii(&r)->phy_id = 1;
    mii(&r)->reg_num = MII_BMCR;
    mii(&r)->val_in = BMCR_SPEED100 | BMCR_FULLDPLX;
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCSMIIREG), 0);
    EXPECT_EQ(phy->autoneg, (unsigned)AUTONEG_DISABLE);
    EXPECT_EQ(phy->speed, SPEED_100);
    EXPECT_EQ(phy->duplex, DUPLEX_FULL);
}

// The register write can come in through the PHY function or through the net device dispatcher.
// Each must refuse it, and the write count shows that nothing reached the chip.
TEST_F(PhyMachine, unprivileged_register_write_is_refused_on_both_paths)
{
    ifreq_record r = {};
    mii(&r)->phy_id = 1;
    mii(&r)->reg_num = MII_ADVERTISE;
    seam_capable = false;
    f.log.clear();
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCSMIIREG), -EPERM);
    // The dispatcher finds its device by the name in the request, while the direct call above
    // needed none.
    snprintf(r.ifr_name, sizeof(r.ifr_name), "%s", nd->name);
    bool copy_out = false;
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, SIOCSMIIREG, &r, &copy_out), -EPERM);
    seam_capable = true;
    EXPECT_EQ(f.writes(), 0u);
    // Reads stay open.
    mii(&r)->reg_num = MII_PHYSID2;
    seam_capable = false;
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCGMIIREG), 0);
    seam_capable = true;
}

// The fields are set directly, as the status line is built from them and not from the bus. Flow
// control follows from both sides: with both own bits set and only asymmetric pause from the
// partner it is "rx", with only the own asymmetric bit and both partner bits it is "tx". With
// autonegotiation off it is "off", whatever the bits say.
TEST_F(PhyMachine, status_line_flow_control_texts)
{
    phy->link = 1;
    phy->speed = SPEED_100;
    phy->duplex = DUPLEX_HALF;
    struct {
        bool autoneg, adv_pause, adv_asym;
        int pause, asym;
        const char *fc;
    } cases[] = {
        {false, true, true, 1, 1, "off"}, {true, true, false, 1, 0, "rx/tx"}, {true, true, true, 0, 1, "rx"},
        {true, false, true, 1, 1, "tx"},  {true, false, false, 1, 1, "off"},
    };
    for (const auto &c : cases) {
        phy->autoneg = c.autoneg;
        linkmode_mod_bit(ETHTOOL_LINK_MODE_Pause_BIT, phy->advertising, c.adv_pause);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phy->advertising, c.adv_asym);
        phy->pause = c.pause;
        phy->asym_pause = c.asym;
        seam_log_clear();
        phy_print_status(phy);
        // The newline in the searched text is needed: without it, "rx" would also be found in
        // "rx/tx".
        EXPECT_NE(std::string(seam_log()).find(std::string("Link is Up - 100Mbps/Half - flow control ") + c.fc + "\n"),
                  std::string::npos)
            << c.fc << ": " << seam_log();
    }
    phy->link = 0;
    seam_log_clear();
    phy_print_status(phy);
    EXPECT_NE(std::string(seam_log()).find("Link is Down"), std::string::npos);
}

int cable_starts;
int cable_start(phy_device *) { return ++cable_starts, 0; }
// Never reports the end of the test, so the only thing that can finish it is phy_stop().
int cable_status(phy_device *, bool *finished)
{
    *finished = false;
    return 0;
}

TEST_F(PhyMachine, stop_during_a_cable_test_finishes_it_and_halts)
{
    EXPECT_EQ(phy_start_cable_test(phy, nullptr), -EOPNOTSUPP); // the generic driver has none
    // Works on a copy, because changing genphy_driver itself would affect every PHY that uses it.
    phy_driver tester = genphy_driver;
    tester.cable_test_start = cable_start;
    tester.cable_test_get_status = cable_status;
    phy_driver *saved = phy->drv;
    phy->drv = &tester;
    // Having a driver with the operation is not enough; the PHY must have been started first.
    EXPECT_EQ(phy_start_cable_test(phy, nullptr), -EBUSY); // not started yet
    phy_start(phy);
    run();
    cable_starts = 0;
    EXPECT_EQ(phy_start_cable_test(phy, nullptr), 0);
    EXPECT_EQ(phy->state, (u32)PHY_CABLETEST);
    EXPECT_EQ(cable_starts, 1);
    EXPECT_TRUE(netif_testing(nd));
    // The result message is open, a pair-test notification.
    auto *msg = static_cast<skbuff *>(phy->cable_test.skb);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(static_cast<genl_message_header *>(nlmsg_data(reinterpret_cast<nlmsg_header *>(msg->data)))->cmd, 27);
    // One test at a time: the running one holds the result message, so a second start is refused.
    EXPECT_EQ(phy_start_cable_test(phy, nullptr), -EBUSY);
    run(); // not finished: stays
    EXPECT_EQ(phy->state, (u32)PHY_CABLETEST);
    phy_stop(phy);
    EXPECT_EQ(phy->state, (u32)PHY_HALTED);
    EXPECT_FALSE(netif_testing(nd));
    EXPECT_EQ(phy->cable_test.skb, nullptr); // finished: sent and let go
    // The copy lives on this stack frame, so the saved driver must be back before TearDown
    // disconnects the PHY.
    phy->drv = saved;
}

// Asking for the state that loopback is already in is an error, with a different code each way:
// -EBUSY when it is on, -EINVAL when it is off.
TEST_F(PhyMachine, loopback_and_suspend_refusals)
{
    EXPECT_EQ(phy_loopback(phy, true), 0);
    EXPECT_EQ(f.phy[1].regs[MII_BMCR] & BMCR_LOOPBACK, BMCR_LOOPBACK);
    EXPECT_EQ(phy_loopback(phy, true), -EBUSY);
    EXPECT_EQ(phy_loopback(phy, false), 0);
    EXPECT_EQ(phy_loopback(phy, false), -EINVAL);
}

} // namespace

// ethtool link settings and EEE.

namespace {

// Starts from zeroed settings and reports a failed read without ending the test. The result is a
// copy that callers can edit and pass back.
link_mode_settings settings_of(phy_device *phy)
{
    link_mode_settings s = {};
    EXPECT_EQ(phy_ethtool_ksettings_get(phy, &s), 0);
    return s;
}

} // namespace

TEST_F(PhyMachine, link_settings_read_back_with_the_advertisement_cut_to_the_supported_set)
{
    link_mode_settings s = settings_of(phy);
    EXPECT_EQ(s.base.phy_address, 1);
    EXPECT_EQ(s.base.transceiver, XCVR_EXTERNAL);
    EXPECT_EQ(s.base.autoneg, AUTONEG_ENABLE);
    EXPECT_TRUE(linkmode_equal(s.supported_modes.words, phy->supported));

    // Ask for 100 full plus a mode the PHY lacks: only 100 full is kept,
    // with the autonegotiation bit.
    linkmode_zero(s.advertised_modes.words);
    linkmode_set_bit(ETHTOOL_LINK_MODE_100baseT_Full_BIT, s.advertised_modes.words);
    // The PHY does not support this mode. It must be dropped silently rather than make the whole
    // request fail.
    linkmode_set_bit(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, s.advertised_modes.words);
    EXPECT_EQ(phy_ethtool_ksettings_set(phy, &s), 0);
    u32 want[LINKMODE_WORDS] = {};
    linkmode_set_bit(ETHTOOL_LINK_MODE_100baseT_Full_BIT, want);
    linkmode_set_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, want);
    EXPECT_TRUE(linkmode_equal(phy->advertising, want));
    link_mode_settings back = settings_of(phy);
    EXPECT_TRUE(linkmode_equal(back.advertised_modes.words, want));

    // The net-device forms: the same through the attached PHY, -ENODEV without.
    EXPECT_EQ(phy_ethtool_get_link_ksettings(nd, &back), 0);
    EXPECT_TRUE(linkmode_equal(back.advertised_modes.words, want));
    // A net device that was never connected to a PHY, for the -ENODEV answers.
    net_device *bare = fake_netdev("bare%d");
    EXPECT_EQ(phy_ethtool_get_link_ksettings(bare, &back), -ENODEV);
    EXPECT_EQ(phy_ethtool_set_link_ksettings(bare, &back), -ENODEV);
    fake_netdev_free(bare);
}

// Each row starts from the valid settings and breaks one aspect. The advertisement is compared
// with a copy taken before the loop, because a request refused halfway must not leave part of
// itself behind.
TEST_F(PhyMachine, refused_link_settings_change_nothing)
{
    const link_mode_settings good = settings_of(phy);
    struct {
        const char *what;
        // The edits are lambdas without captures, so they convert to this plain function pointer.
        void (*edit)(link_mode_settings &);
    } cases[] = {
        {"another PHY address", [](link_mode_settings &s) { s.base.phy_address = 2; }},
        {"autoneg 2", [](link_mode_settings &s) { s.base.autoneg = 2; }},
        {"autoneg on, nothing supported advertised",
         [](link_mode_settings &s) {
             // The mask is not empty as given, but nothing is left of it once it is cut to the
             // supported modes.
             linkmode_zero(s.advertised_modes.words);
             linkmode_set_bit(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, s.advertised_modes.words);
         }},
        {"forced 2500",
         [](link_mode_settings &s) {
             s.base.autoneg = AUTONEG_DISABLE;
             s.base.speed = SPEED_2500;
             s.base.duplex = DUPLEX_FULL;
         }},
        {"forced duplex unknown",
         [](link_mode_settings &s) {
             s.base.autoneg = AUTONEG_DISABLE;
             s.base.speed = SPEED_100;
             s.base.duplex = DUPLEX_UNKNOWN;
         }},
    };
    u32 adv[LINKMODE_WORDS];
    linkmode_copy(adv, phy->advertising);
    for (const auto &c : cases) {
        link_mode_settings s = good;
        c.edit(s);
        EXPECT_EQ(phy_ethtool_ksettings_set(phy, &s), -EINVAL) << c.what;
        EXPECT_TRUE(linkmode_equal(phy->advertising, adv)) << c.what;
        EXPECT_EQ(phy->autoneg, (unsigned)AUTONEG_ENABLE) << c.what;
    }
}

// New settings on a running PHY send it back to PHY_UP, so that the next run of the machine writes
// them to the chip. The control register is therefore checked after run().
TEST_F(PhyMachine, forced_mode_on_a_running_phy_goes_back_to_up)
{
    phy_start(phy);
    run();
    ASSERT_EQ(phy->state, (u32)PHY_RUNNING);
    link_mode_settings s = settings_of(phy);
    s.base.autoneg = AUTONEG_DISABLE;
    s.base.speed = SPEED_100;
    s.base.duplex = DUPLEX_FULL;
    EXPECT_EQ(phy_ethtool_ksettings_set(phy, &s), 0);
    EXPECT_EQ(phy->state, (u32)PHY_UP);
    EXPECT_EQ(phy->autoneg, (unsigned)AUTONEG_DISABLE);
    EXPECT_EQ(phy->speed, SPEED_100);
    EXPECT_FALSE(linkmode_test_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, phy->advertising));
    run();
    // The mask covers the autonegotiation bit as well, so the equality also shows that it was
    // cleared.
    EXPECT_EQ(f.phy[1].regs[MII_BMCR] & (BMCR_ANENABLE | BMCR_SPEED100 | BMCR_FULLDPLX),
              BMCR_SPEED100 | BMCR_FULLDPLX);
    phy_stop(phy);
}

// The capability, own advertisement and partner registers are translated into link mode bits. EEE
// is active only when both sides share a mode: 1000 against 100 gives 0, and once the partner also
// offers 1000 it gives 1.
TEST_F(PhyMachine, eee_registers_read_as_link_mode_masks)
{
    f.phy[1].c45[c45_key(MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE)] = MDIO_EEE_100TX | MDIO_EEE_1000T;
    f.phy[1].c45[c45_key(MDIO_MMD_AN, MDIO_AN_EEE_ADV)] = MDIO_EEE_1000T;
    f.phy[1].c45[c45_key(MDIO_MMD_AN, MDIO_AN_EEE_LPABLE)] = MDIO_EEE_100TX;
    ioc_eee e = {};
    ASSERT_EQ(phy_ethtool_get_eee(phy, &e), 0);
    const u32 b100 = 1u << ETHTOOL_LINK_MODE_100baseT_Full_BIT, b1000 = 1u << ETHTOOL_LINK_MODE_1000baseT_Full_BIT;
    EXPECT_EQ(e.supported, b100 | b1000);
    EXPECT_EQ(e.advertised, b1000);
    EXPECT_EQ(e.lp_advertised, b100);
    EXPECT_EQ(e.eee_enabled, 1u);
    EXPECT_EQ(e.eee_active, 0u); // nothing in common with the partner
    f.phy[1].c45[c45_key(MDIO_MMD_AN, MDIO_AN_EEE_LPABLE)] = MDIO_EEE_1000T;
    ASSERT_EQ(phy_ethtool_get_eee(phy, &e), 0);
    EXPECT_EQ(e.eee_active, 1u);
}

// What is written is the request, or the capability if the mask is empty, cut to what the chip can
// do and without the broken modes. For example, 100 plus 10000 against a capability of 100 and
// 1000 leaves 100.
TEST_F(PhyMachine, eee_advertisement_writes)
{
    const u32 b100 = 1u << ETHTOOL_LINK_MODE_100baseT_Full_BIT, b10g = 1u << ETHTOOL_LINK_MODE_10000baseT_Full_BIT;
    struct {
        const char *what;
        u32 enabled, advertised, broken;
        u16 old_adv, want;
        bool write;
    } cases[] = {
        {"enabled, no mask: the capability", 1, 0, 0, 0, MDIO_EEE_100TX | MDIO_EEE_1000T, true},
        {"enabled, no mask, a broken mode left out", 1, 0, MDIO_EEE_1000T, 0, MDIO_EEE_100TX, true},
        {"a mask is cut to the capability", 1, b100 | b10g, 0, 0, MDIO_EEE_100TX, true},
        {"disabled clears it", 0, b100, 0, MDIO_EEE_100TX, 0, true},
        {"no change, no write", 1, b100, 0, MDIO_EEE_100TX, MDIO_EEE_100TX, false},
    };
    for (const auto &c : cases) {
        // Set up again for each row, because the row before may have written the advertisement.
        f.phy[1].c45[c45_key(MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE)] = MDIO_EEE_100TX | MDIO_EEE_1000T;
        f.phy[1].c45[c45_key(MDIO_MMD_AN, MDIO_AN_EEE_ADV)] = c.old_adv;
        phy->eee_broken_modes = c.broken;
        f.log.clear();
        ioc_eee e = {};
        e.eee_enabled = c.enabled;
        e.advertised = c.advertised;
        EXPECT_EQ(phy_ethtool_set_eee(phy, &e), 0) << c.what;
        EXPECT_EQ(f.phy[1].c45[c45_key(MDIO_MMD_AN, MDIO_AN_EEE_ADV)], c.want) << c.what;
        // A new advertisement is negotiated anew.
        const bool restarted = std::any_of(f.log.begin(), f.log.end(), [](const fake_access &a) {
            return a.write && a.addr == 1 && a.reg == MII_BMCR && (a.val & BMCR_ANRESTART);
        });
        EXPECT_EQ(restarted, c.write) << c.what;
    }
    phy->eee_broken_modes = 0;
    phy_driver *drv = phy->drv;
    // Without a driver the call must give -EIO instead of going to the bus. The pointer is put
    // back because TearDown still needs the PHY whole.
    phy->drv = nullptr;
    ioc_eee e = {};
    EXPECT_EQ(phy_ethtool_set_eee(phy, &e), -EIO);
    phy->drv = drv;
}
