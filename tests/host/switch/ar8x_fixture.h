// A model switch on its own MDIO bus with the AR8xxx drivers bound through
// the real PHY library, and attribute calls by name.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "phy/fake_mdio.h"
#include "leds/leds_test_util.h"
#include "seam/seam_sched.h"
#include "switch/ar8x_model.h"
#include <morvu/ar8216.h>
#include <morvu/switch.h>
#include <morvu/jiffies.h>

extern void (*seam_msleep_hook)(u32 msecs);

// Sleeps advance the tick counter instead of waiting.
inline void ar8x_fake_msleep(u32 ms) { seam_jiffies_advance(msecs_to_jiffies(ms)); }

// Registration happens once per process. The flag is set before the checks, so a failed start is
// reported by one test and not attempted again by the next.
inline void ar8x_start_once()
{
    static bool up;
    if (up)
        return;
    up = true;
    ASSERT_EQ(leds_class_ready(), 0);
    ASSERT_EQ(ar8x_startup(), 0);
}

// SetUp registers the model's bus with no devices on it. A test then uses bring_up, or m.setup and
// add_phy, to bind a driver, and reaches the switch by attribute name. Devices listed in phys are
// freed by TearDown, so a test that removes one early has to go through remove_phy.
struct ar8x_fixture : phy_fixture {
    ar8x_model m{"ar8x"};
    std::vector<phy_device *> phys;
    ar83x_board_data board{};

    void SetUp() override
    {
        phy_fixture::SetUp();
        ar8x_start_once();
        seam_msleep_hook = ar8x_fake_msleep;
        // A full mask stops mdiobus_register from probing addresses, so a PHY appears when add_phy
        // asks for it, after the model has its ids.
        m.bus->phy_mask = ~0u;
        ASSERT_EQ(mdiobus_register(m.bus), 0);
        seam_log_clear();
    }
    void TearDown() override
    {
        // Devices go in reverse order of registration, and before the bus they sit on.
        for (auto it = phys.rbegin(); it != phys.rend(); ++it) {
            phy_device_remove(*it);
            phy_device_free(*it);
        }
        phys.clear();
        mdiobus_unregister(m.bus);
        mdiobus_free(m.bus);
        seam_msleep_hook = nullptr;
        phy_fixture::TearDown();
    }

    // Registers the PHY at addr; the driver binds if it accepts it.
    phy_device *add_phy(int addr, const void *platform_data = nullptr)
    {
        phy_device *phy = get_phy_device(m.bus, addr, false);
        EXPECT_FALSE(IS_ERR(phy));
        if (IS_ERR(phy))
            return nullptr;
        // The driver binds during phy_device_register, so its platform data has to be in place by
        // then.
        phy->mdio.dev.platform_data = const_cast<void *>(platform_data);
        EXPECT_EQ(phy_device_register(phy), 0);
        phys.push_back(phy);
        return phy;
    }
    void remove_phy(phy_device *phy)
    {
        // Forgetting the device here keeps TearDown from freeing it a second time.
        for (size_t i = 0; i < phys.size(); i++)
            if (phys[i] == phy)
                phys.erase(phys.begin() + (long)i);
        phy_device_remove(phy);
        phy_device_free(phy);
    }
    static ar8x_switch *sw_of(phy_device *phy) { return static_cast<ar8x_switch *>(phy->priv); }

    // A bound and configured switch of this version.
    ar8x_switch *bring_up(u8 ver, u8 rev = 1)
    {
        // The id registers have to be filled before add_phy reads them to choose a driver.
        m.setup(ver, rev, ver >= 0x12 ? 0x004dd034 : 0x004dd041);
        phy_device *phy = add_phy(0, &board);
        if (!phy || !sw_of(phy))
            return nullptr;
        // Versions below 0x12 get their interface mode and an explicit config_init here; for later
        // ones registration is the last step.
        if (ver < 0x12) {
            phy->interface = PHY_INTERFACE_MODE_GMII;
            EXPECT_EQ(phy->drv->config_init(phy), 0);
        }
        return sw_of(phy);
    }

    static const swcfg_attribute *find(const swcfg_attr_list &l, const char *name)
    {
        for (int i = 0; i < l.n_attr; i++)
            if (!strcmp(l.attr[i].name, name))
                return &l.attr[i];
        return nullptr;
    }
    enum kind { GLOBAL, PORT, VLAN };
    static const swcfg_attribute *attr(ar8x_switch *sw, kind k, const char *name)
    {
        const switch_device_ops *ops = sw->dev.ops;
        const swcfg_attribute *a = find(k == GLOBAL ? ops->attr_global : k == PORT ? ops->attr_port : ops->attr_vlan,
                                        name);
        // An unknown name fails the test and yields null, which the callers turn into -999 without
        // calling a handler.
        EXPECT_NE(a, nullptr) << name;
        return a;
    }
    static int set(ar8x_switch *sw, kind k, const char *name, u32 index, int v)
    {
        const swcfg_attribute *a = attr(sw, k, name);
        if (!a)
            return -999;
        swcfg_value val{};
        val.attr = a;
        // The same field carries a port number or a VLAN index, depending on the kind of
        // attribute.
        val.port_vlan = index;
        val.value.i = v;
        return a->set(&sw->dev, a, &val);
    }
    static int get_int(ar8x_switch *sw, kind k, const char *name, u32 index, int *out)
    {
        const swcfg_attribute *a = attr(sw, k, name);
        if (!a)
            return -999;
        swcfg_value val{};
        val.attr = a;
        val.port_vlan = index;
        // The value is copied out even when the handler fails, and is then 0 unless the handler
        // stored something.
        const int r = a->get(&sw->dev, a, &val);
        *out = val.value.i;
        return r;
    }
    static int get_str(ar8x_switch *sw, kind k, const char *name, u32 index, std::string *out)
    {
        const swcfg_attribute *a = attr(sw, k, name);
        if (!a)
            return -999;
        swcfg_value val{};
        val.attr = a;
        val.port_vlan = index;
        const int r = a->get(&sw->dev, a, &val);
        // The text is taken by length, and *out keeps its old content on an error.
        if (!r)
            out->assign(val.value.s, val.len);
        return r;
    }
    // The list is taken by value because the request needs a pointer to writable entries that last
    // for the call.
    static int set_ports(ar8x_switch *sw, u32 vlan, std::vector<swcfg_port_entry> ports)
    {
        swcfg_value val{};
        val.port_vlan = vlan;
        val.len = (u32)ports.size();
        val.value.ports = ports.data();
        return sw->dev.ops->set_vlan_ports(&sw->dev, &val);
    }
    std::string log() const { return seam_log(); }
};
