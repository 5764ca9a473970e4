// GPIO lines of the PHY layer: a fixed link's "link" line, the bus reset
// line and a PHY's own reset line, on a chip held in memory.
#include "phy/fake_mdio.h"
#include "gpio/gpio_fixture.h"
#include "of/of_test_util.h"
#include <morvu/of.h>

namespace {

const char tree_text[] = R"(
/dts-v1/;
/ {
    gp: gpio-phy { gpio-controller; #gpio-cells = <2>; };
    mac-link { fixed-link { speed = <100>; full-duplex; link-gpios = <&gp 2 0>; }; };
    mac-short { fixed-link { speed = <100>; full-duplex; link-gpios = <&gp 2>; }; };
    mac-later { fixed-link { speed = <100>; full-duplex; link-gpios = <&gp 20 0>; }; };
    mdio-reset {
        #address-cells = <1>;
        #size-cells = <0>;
        reset-gpios = <&gp 5 1>;
        ethernet-phy@1 { reg = <1>; reset-gpios = <&gp 6 0>; };
    };
};
)";

struct PhyGpio : phy_fixture {
    std::unique_ptr<oftest::loaded_tree> tree;
    test_gpio_chip *chip = nullptr;
    void SetUp() override
    {
        phy_fixture::SetUp();
        gpio_start_once();
        fixed_bus_start_once();
        tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("phy-gpio", tree_text));
        chip = new test_gpio_chip("gpio-phy", 8);
        chip->gc.of_node = of_find_node_by_path("/gpio-phy");
        ASSERT_EQ(chip->add(), 0);
    }
    void TearDown() override
    {
        chip->remove();
        delete chip;
        phy_fixture::TearDown();
    }
    static of_node *node(const char *path) { return of_find_node_by_path(path); }
    // What was driven onto the lines, without the configuration calls.
    std::string drives() const
    {
        std::string s;
        for (auto &c : chip->trace)
            if (c.rfind("cfg:", 0) != 0)
                s += (s.empty() ? "" : " ") + c;
        return s;
    }
    bool link_up(phy_device *phy) { return phy_read(phy, MII_BMSR) & BMSR_LSTATUS; }
};

TEST_F(PhyGpio, fixed_link_follows_its_link_line_and_gives_it_back)
{
    chip->level = 0;
    ASSERT_EQ(of_phy_register_fixed_link(node("/mac-link")), 0);
    phy_device *phy = of_phy_find_device(node("/mac-link"));
    ASSERT_NE(phy, nullptr);
    gpio_desc *line = chip->line(2);
    EXPECT_TRUE(gpio_flag_test(line, DESC_REQUESTED));
    EXPECT_FALSE(gpio_flag_test(line, DESC_IS_OUT));
    EXPECT_STREQ(line->label, "mdio");
    EXPECT_FALSE(link_up(phy));
    chip->level = 1u << 2;
    EXPECT_TRUE(link_up(phy));
    EXPECT_EQ(phy_read(phy, MII_LPA) & ADVERTISE_100FULL, (int)ADVERTISE_100FULL);
    chip->level = 0;
    EXPECT_FALSE(link_up(phy));
    put_device(&phy->mdio.dev);
    of_phy_deregister_fixed_link(node("/mac-link"));
    EXPECT_FALSE(gpio_flag_test(line, DESC_REQUESTED));
}

TEST_F(PhyGpio, a_broken_link_line_goes_without_and_a_missing_controller_defers)
{
    seam_log_clear();
    ASSERT_EQ(of_phy_register_fixed_link(node("/mac-short")), 0);
    EXPECT_NE(std::string(seam_log()).find("error getting GPIO for fixed link /mac-short/fixed-link, proceed without"),
              std::string::npos)
        << seam_log();
    phy_device *phy = of_phy_find_device(node("/mac-short"));
    ASSERT_NE(phy, nullptr);
    chip->level = 0;
    EXPECT_TRUE(link_up(phy)); // no line: the status alone says up
    int addr = phy->mdio.addr;
    put_device(&phy->mdio.dev);

    // Deferring takes no address: the next link gets the one after.
    EXPECT_EQ(of_phy_register_fixed_link(node("/mac-later")), -EPROBE_DEFER);
    EXPECT_EQ(of_phy_find_device(node("/mac-later")), nullptr);
    ASSERT_EQ(of_phy_register_fixed_link(node("/mac-link")), 0);
    phy_device *next = of_phy_find_device(node("/mac-link"));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->mdio.addr, addr + 1);
    put_device(&next->mdio.dev);
    of_phy_deregister_fixed_link(node("/mac-link"));
    of_phy_deregister_fixed_link(node("/mac-short"));
}

TEST_F(PhyGpio, bus_and_phy_reset_lines_pulse_at_registration)
{
    fake_mdio f("rstbus");
    model_gigabit(f.phy[1], 0x01410dd0);
    ASSERT_EQ(of_mdiobus_register(f.bus, node("/mdio-reset")), 0);
    // The bus line (active low): requested inactive, pulsed active, released.
    // The PHY's line (active high): held in reset when added, let go by probe.
    EXPECT_EQ(drives(), "out:5=1 set:5=0 set:5=1 out:6=0 set:6=1 set:6=0");
    EXPECT_EQ((chip->level >> 5) & 1, 1u);
    EXPECT_EQ((chip->level >> 6) & 1, 0u);
    phy_device *p1 = mdiobus_get_phy(f.bus, 1);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->mdio.reset_gpio, chip->line(6));
    mdiobus_unregister(f.bus);
    // Unregistering puts the bus back in reset; the lines go back with
    // the devices that hold them.
    EXPECT_EQ((chip->level >> 5) & 1, 0u);
    EXPECT_FALSE(gpio_flag_test(chip->line(6), DESC_REQUESTED));
    mdiobus_free(f.bus);
    EXPECT_FALSE(gpio_flag_test(chip->line(5), DESC_REQUESTED));
}

int failing_reset(mii_bus *) { return -EIO; }

TEST_F(PhyGpio, a_failed_registration_leaves_the_bus_in_reset)
{
    fake_mdio f("rstfail");
    f.bus->reset = failing_reset;
    EXPECT_EQ(of_mdiobus_register(f.bus, node("/mdio-reset")), -EIO);
    EXPECT_EQ((chip->level >> 5) & 1, 0u) << chip->traced();
    mdiobus_free(f.bus);
    EXPECT_FALSE(gpio_flag_test(chip->line(5), DESC_REQUESTED));
}

} // namespace
