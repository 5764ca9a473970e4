// AR8327 family over the register model: board-data set-up and LEDs, the
// age time, EEE, default priorities, IGMP snooping and the PHY fix-ups.
#include "switch/ar8x_fixture.h"
#include <memory>
#include "of/of_test_util.h"
#include <morvu/of.h>

namespace {

// Fixture for switches brought up from board data. The board record receives pointers to these
// members, so they have to live as long as the test does.
struct Ar8327 : ar8x_fixture {
    // The two LEDs differ on purpose: LED 4 is active high in mode 0, LED 13 is active low in mode
    // 1. The LED tests rely on this order, with lan at index 0 and wan at index 1.
    ar83x_led_info leds[2] = {
        {"ar8327:green:lan1", nullptr, 0, 4, 0},
        {"ar8327:amber:wan", nullptr, 1, 13, 1},
    };
    ar83x_led_cfg led_cfg{0xc737c737, 0x00000000, 0x00c30c00, 0x03fff000, 1};
    ar83x_pad_cfg pad0{2, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    void SetUp() override
    {
        // The base set-up runs first and the board fields are filled in afterwards. The tests call
        // bring_up themselves, so the data is in place before the chip is probed.
        ar8x_fixture::SetUp();
        board.pad0_cfg = &pad0;
        board.port0_cfg = {1, 2, 1, 1, 1};
        board.led_cfg = &led_cfg;
        board.num_leds = 2;
        board.leds = leds;
    }
    // The cast is unchecked, so the tests first assert that bring_up returned a switch.
    ar83x_data *data(ar8x_switch *sw) { return static_cast<ar83x_data *>(sw->chip_data); }
};

TEST_F(Ar8327, board_data_programs_pads_ports_and_leds)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(m.last_write(0x4), 0x70u);              // mode 2 with both clock selections
    EXPECT_EQ(m.last_write(0x7c), 0x7eu);             // forced 1000 full with pause
    // The first word of led_cfg arrives unchanged.
    EXPECT_EQ(m.reg(0x50), 0xc737c737u);
    EXPECT_TRUE(m.last_write(0x10) & (1u << 24));     // open drain
    EXPECT_TRUE(m.last_write(0x10) & 0x80000000u);    // changed strap
    ASSERT_EQ(data(sw)->num_leds, 2u);
    // LED 4 (mode 0) starts under hardware control: pattern 3 in 0x5c.
    EXPECT_EQ((m.reg(0x5c) >> (8 + 2 * 1)) & 3, 3u);
}

TEST_F(Ar8327, led_blink_and_brightness)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    // Asserted rather than expected because leds[0] and leds[1] are indexed next.
    ASSERT_EQ(data(sw)->num_leds, 2u);
    ar83x_led *lan = data(sw)->leds[0];
    ar83x_led *wan = data(sw)->leds[1];
    unsigned long on = 500, off = 500;
    EXPECT_EQ(lan->cdev.blink_set(&lan->cdev, &on, &off), -EINVAL);
    // Zero for both times lets the driver choose the rate. It accepts and writes its own 125 ms
    // back through the pointers, whereas the explicit 500 ms above is refused.
    on = off = 0;
    EXPECT_EQ(lan->cdev.blink_set(&lan->cdev, &on, &off), 0);
    EXPECT_EQ(on, 125u);
    EXPECT_EQ(off, 125u);
    (void)seam_workqueue_run();
    // LED 4's two pattern bits go from 3, hardware control, to 1, blinking, and the hardware mode
    // flag is dropped with them.
    EXPECT_EQ((m.reg(0x5c) >> 10) & 3, 1u);
    EXPECT_EQ(lan->enable_hw_mode, 0);
    // Active low: full brightness turns the LED's output off.
    wan->cdev.brightness_set(&wan->cdev, 255);
    (void)seam_workqueue_run();
    EXPECT_EQ((m.reg(0x54) >> 30) & 3, 0u);
    wan->cdev.brightness_set(&wan->cdev, 0);
    (void)seam_workqueue_run();
    EXPECT_EQ((m.reg(0x54) >> 30) & 3, 2u);
}

TEST_F(Ar8327, arl_age_time_bounds_and_apply)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    // The register counts units of 7 seconds, rounded to the nearest: the default 300 gives 303 /
    // 7 = 43.
    EXPECT_EQ(m.reg(0x618) & 0xffff, (300u + 3) / 7);
    // 3 seconds would round to (3 + 3) / 7 = 0 and is refused, while 4 gives 7 / 7 = 1, the
    // smallest age accepted. At the top, 65535 * 7 + 4 rounds to 65536, one more than the 16-bit
    // field holds.
    EXPECT_EQ(set(sw, GLOBAL, "arl_age_time", 0, 3), -EINVAL);
    EXPECT_EQ(set(sw, GLOBAL, "arl_age_time", 0, -5), -EINVAL);
    EXPECT_EQ(set(sw, GLOBAL, "arl_age_time", 0, 65535 * 7 + 4), -EINVAL);
    EXPECT_EQ(set(sw, GLOBAL, "arl_age_time", 0, 4), 0);
    ASSERT_EQ(sw->dev.ops->apply_config(&sw->dev), 0);
    EXPECT_EQ(m.reg(0x618) & 0xffff, 1u);
}

TEST_F(Ar8327, eee_and_priority_port_checks)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    // Ports 0 and 6 exist but have no EEE setting, and port 7 is past the last port, hence the two
    // different errors. Priority 8 does not fit three bits. The two accepted rows, both for port
    // 2, leave the state that the register checks below read.
    struct {
        const char *name;
        u32 port;
        int value;
        int want;
    } cases[] = {
        {"enable_eee", 0, 1, -EOPNOTSUPP}, {"enable_eee", 6, 1, -EOPNOTSUPP}, {"enable_eee", 7, 1, -EINVAL},
        {"enable_eee", 2, 1, 0},           {"vlan_prio", 0, 3, -EOPNOTSUPP},  {"vlan_prio", 2, 8, -EINVAL},
        {"vlan_prio", 2, 5, 0},
    };
    for (auto c : cases)
        EXPECT_EQ(set(sw, PORT, c.name, c.port, c.value), c.want) << c.name << " " << c.port;
    ASSERT_EQ(set(sw, GLOBAL, "enable_vlan", 0, 1), 0);
    ASSERT_EQ(sw->dev.ops->apply_config(&sw->dev), 0);
    // The bit has inverted sense, clear meaning EEE on. Port 2 uses bit 4 + 2 * 1 = 6 and port 1
    // uses bit 4.
    EXPECT_FALSE(m.reg(0x100) & (1u << (4 + 2 * 1))); // EEE on for port 2
    EXPECT_TRUE(m.reg(0x100) & (1u << 4));            // off for port 1
    // Port registers are 8 bytes apart, so + 16 is port 2 and + 8 is port 1. The port with a
    // priority differs from the other by bit 4 alone.
    EXPECT_EQ(m.reg(0x424 + 16), 0x50u);
    EXPECT_EQ(m.reg(0x424 + 8), 0x40u);
    // The priority is held twice, in the top three bits of each 16-bit half.
    EXPECT_EQ((m.reg(0x420 + 16) >> 13) & 7, 5u);
    EXPECT_EQ((m.reg(0x420 + 16) >> 29) & 7, 5u);
}

TEST_F(Ar8327, igmp_snooping_per_port_and_global)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    int v = -1;
    EXPECT_EQ(set(sw, PORT, "igmp_snooping", 7, 1), -EINVAL);
    ASSERT_EQ(set(sw, PORT, "igmp_snooping", 5, 1), 0);
    // Port 5 has bit 24 + 5 = 29 in one field, which is set, and bit 8 + 5 = 13 in another, which
    // must be clear.
    EXPECT_TRUE(m.reg(0x624) & (1u << 29));
    EXPECT_FALSE(m.reg(0x624) & (1u << 13));
    EXPECT_EQ((m.reg(0x214) >> 8) & 7, 7u);
    ASSERT_EQ(get_int(sw, PORT, "igmp_snooping", 5, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(get_int(sw, GLOBAL, "igmp_snooping", 0, &v), 0);
    // One snooping port is not enough for the global attribute to read 1; it does so after the
    // global set below.
    EXPECT_EQ(v, 0);
    ASSERT_EQ(set(sw, GLOBAL, "igmp_snooping", 0, 1), 0);
    ASSERT_EQ(get_int(sw, GLOBAL, "igmp_snooping", 0, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(set(sw, GLOBAL, "igmp_v3", 0, 1), 0);
    EXPECT_TRUE(m.reg(0x214) & (1u << 24));
    ASSERT_EQ(get_int(sw, GLOBAL, "igmp_v3", 0, &v), 0);
    EXPECT_EQ(v, 1);
}

TEST_F(Ar8327, phy_fixups_follow_the_revision)
{
    // The second argument is the chip revision, which selects the fix-ups. PHY 2 serves as the
    // sample.
    ar8x_switch *sw = bring_up(0x12, 1);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(m.phy_dbg[2][0], 0x02ea);
    EXPECT_EQ(m.phy_dbg[2][0x3d], 0x68a0);
}

TEST_F(Ar8327, phy_fixups_of_revision_2)
{
    ar8x_switch *sw = bring_up(0x12, 2);
    ASSERT_NE(sw, nullptr);
    // The model keys these registers by device number in the high 16 bits and register number in
    // the low ones, here device 3, register 0x800d.
    EXPECT_EQ(m.phy_mmd[4][3u << 16 | 0x800d], 0x803f);
    EXPECT_EQ(m.phy_dbg[4][0x3c], 0x6000);
    EXPECT_EQ(m.phy_dbg[4][0x5], 0x2c46);
}

} // namespace

namespace {

// The initial values are pairs of register and value. Port status words are 4 bytes apart from
// 0x7c, so port 6 is at 0x7c + 4 * 6 = 0x94.
const char ar8327_tree[] = R"(
/dts-v1/;
/ {
    mdio-ar {
        #address-cells = <1>;
        #size-cells = <0>;
        switch@10 {
            compatible = "qca,ar8327";
            reg = <0x10>;
            qca,mib-poll-interval = <500>;
            qca,ar8327-initvals = <0x04 0x07600000 0x7c 0x7e 0x94 0x4e 0x0c 0x01>;
        };
    };
};
)";

// The device-tree binding: the MDIO-device driver probes the node, writes
// the initial values except the two port status words, which reach the
// chip when ports 0 and 6 are initialised.
struct Ar8327Tree : phy_fixture {
    std::unique_ptr<oftest::loaded_tree> tree;
    ar8x_model m{"ar8x-dt"};
    void SetUp() override
    {
        phy_fixture::SetUp();
        ar8x_start_once();
        // The hook is global state, so TearDown has to clear it again for later tests.
        seam_msleep_hook = ar8x_fake_msleep;
        tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("ar8327", ar8327_tree));
        m.setup(0x12, 1, 0x004dd034);
        // Cleared last, so the log the test searches starts with its own probe.
        seam_log_clear();
    }
    void TearDown() override
    {
        seam_msleep_hook = nullptr;
        phy_fixture::TearDown();
    }
};

TEST_F(Ar8327Tree, initvals_probe_defers_port_status_words)
{
    // With every address masked the bus does not scan for PHYs by itself, and devices come from
    // the tree's nodes.
    m.bus->phy_mask = ~0u;
    ASSERT_EQ(of_mdiobus_register(m.bus, of_find_node_by_path("/mdio-ar")), 0);
    EXPECT_NE(std::string(seam_log()).find("Atheros AR8327 rev. 1 switch registered on ar8x-dt"), std::string::npos)
        << seam_log();
    EXPECT_EQ(m.count_writes(0x4), 1u);
    EXPECT_EQ(m.last_write(0x4), 0x07600000u);
    EXPECT_EQ(m.last_write(0xc), 1u);
    // Written once each, by the port initialisation of the reset.
    EXPECT_EQ(m.count_writes(0x94), 1u);
    EXPECT_EQ(m.last_write(0x94), 0x4eu);
    EXPECT_EQ(m.count_writes(0x7c), 1u);
    EXPECT_EQ(m.last_write(0x7c), 0x7eu);
    EXPECT_EQ(m.torn, 0);
    // The index is the node's reg value, 0x10.
    mdio_device *md = m.bus->mdio_map[0x10];
    ASSERT_NE(md, nullptr);
    auto *sw = static_cast<ar8x_switch *>(dev_get_drvdata(&md->dev));
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->mib_poll_interval, 500u);
    // With no alias in the tree, the MDIO device's name identifies the switch.
    EXPECT_STREQ(sw->dev.alias, dev_name(&md->dev));
    // The bus has to be unregistered before it is freed, and sw is not used after this point.
    mdiobus_unregister(m.bus);
    mdiobus_free(m.bus);
}

} // namespace
