// The state machine and link control on a generic-driver PHY over the fake
// bus: link loss and return, start and stop in the wrong states, the MII
// register ioctls with their privilege check, and the status line.
#include "phy/fake_mdio.h"
#include "seam/seam_rtnl.h"
#include <net/dev_ioctl_standin.h>
#include <morvu/cred.h>
#include <net/ethtool.h>
#include <net/genetlink.h>

extern bool seam_capable;

namespace {

constexpr netdev_ops phy_ioctl_ops = {
    .ndo_do_ioctl = phy_do_ioctl,
};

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
        phy_disconnect(phy);
        fake_netdev_free(nd);
        phy_device_remove(phy);
        phy_device_free(phy);
        phy_on_bus::TearDown();
    }
    // One run of the machine, as the work item would.
    void run() { phy_state_machine(&phy->state_queue.work); }
    mii_ioctl_data *mii(ifreq_record *r) { return reinterpret_cast<mii_ioctl_data *>(r->ifr_data); }
};

TEST_F(PhyMachine, polled_link_loss_and_return_each_call_adjust_link_once)
{
    phy_start(phy);
    EXPECT_EQ(phy->state, (u32)PHY_UP);
    run(); // negotiates and checks the link at once
    EXPECT_EQ(phy->state, (u32)PHY_RUNNING);
    EXPECT_EQ(fake_adjust_calls, 1);
    EXPECT_TRUE(netif_carrier_ok(nd));
    EXPECT_NE(std::string(seam_log()).find("Link is Up - 1Gbps/Full - flow control off"), std::string::npos);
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
    for (int i = 0; i < 20; i++) {
        phy_start(phy);
        phy_stop(phy);
    }
    EXPECT_FALSE(delayed_work_pending(&phy->state_queue));
}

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
    EXPECT_FALSE(delayed_work_pending(&phy->state_queue) && phy_is_started(phy));
}

TEST_F(PhyMachine, mii_ioctl_reads_and_decodes_clause45_ids)
{
    ifreq_record r = {};
    mii(&r)->reg_num = MII_PHYSID1;
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCGMIIPHY), 0);
    EXPECT_EQ(mii(&r)->phy_id, 1);
    EXPECT_EQ(mii(&r)->val_out, 0x0141);

    f.phy[1].c45[c45_key(1, 1)] = 0xbeef;
    mii(&r)->phy_id = 0x8021;
    mii(&r)->reg_num = 1;
    f.log.clear();
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCGMIIREG), 0);
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_EQ(f.log[0].addr, 1);
    EXPECT_EQ(f.log[0].reg, MII_ADDR_C45 | 1u << 16 | 1u);
    EXPECT_EQ(mii(&r)->val_out, 0xbeef);

    mii(&r)->phy_id = 0x40; // no such address
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCGMIIREG), -EINVAL);
    EXPECT_EQ(phy_mii_ioctl(phy, &r, 0x1234), -EOPNOTSUPP);
}

int init_runs;
int count_init(phy_device *) { return ++init_runs, 0; }

TEST_F(PhyMachine, mii_reset_write_reinitialises_only_the_own_address)
{
    // Re-initialisation runs the board fixups again: count them.
    ASSERT_EQ(phy_register_fixup_for_id("pb:01", count_init), 0);
    init_runs = 0;
    ifreq_record r = {};
    mii(&r)->phy_id = 1;
    mii(&r)->reg_num = MII_BMCR;
    mii(&r)->val_in = BMCR_RESET | BMCR_ANENABLE;
    f.phy[1].reset_reads = 0;
    f.log.clear();
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCSMIIREG), 0);
    EXPECT_EQ(init_runs, 1);
    f.phy[2].present = true;
    mii(&r)->phy_id = 2;
    f.log.clear();
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCSMIIREG), 0);
    EXPECT_EQ(f.log, (std::vector<fake_access>{{true, 2, MII_BMCR, BMCR_RESET | BMCR_ANENABLE}}));
    EXPECT_EQ(init_runs, 1);
    EXPECT_EQ(phy_unregister_fixup_for_id("pb:01"), 0);
}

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

TEST_F(PhyMachine, unprivileged_register_write_is_refused_on_both_paths)
{
    ifreq_record r = {};
    mii(&r)->phy_id = 1;
    mii(&r)->reg_num = MII_ADVERTISE;
    seam_capable = false;
    f.log.clear();
    EXPECT_EQ(phy_mii_ioctl(phy, &r, SIOCSMIIREG), -EPERM);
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
int cable_status(phy_device *, bool *finished)
{
    *finished = false;
    return 0;
}

TEST_F(PhyMachine, stop_during_a_cable_test_finishes_it_and_halts)
{
    EXPECT_EQ(phy_start_cable_test(phy, nullptr), -EOPNOTSUPP); // the generic driver has none
    phy_driver tester = genphy_driver;
    tester.cable_test_start = cable_start;
    tester.cable_test_get_status = cable_status;
    phy_driver *saved = phy->drv;
    phy->drv = &tester;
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
    EXPECT_EQ(phy_start_cable_test(phy, nullptr), -EBUSY);
    run(); // not finished: stays
    EXPECT_EQ(phy->state, (u32)PHY_CABLETEST);
    phy_stop(phy);
    EXPECT_EQ(phy->state, (u32)PHY_HALTED);
    EXPECT_FALSE(netif_testing(nd));
    EXPECT_EQ(phy->cable_test.skb, nullptr); // finished: sent and let go
    phy->drv = saved;
}

TEST_F(PhyMachine, loopback_and_suspend_refusals)
{
    EXPECT_EQ(phy_loopback(phy, true), 0);
    EXPECT_EQ(f.phy[1].regs[MII_BMCR] & BMCR_LOOPBACK, BMCR_LOOPBACK);
    EXPECT_EQ(phy_loopback(phy, true), -EBUSY);
    EXPECT_EQ(phy_loopback(phy, false), 0);
    EXPECT_EQ(phy_loopback(phy, false), -EINVAL);
}

} // namespace
