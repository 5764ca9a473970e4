// The USB transceiver registry over test transceivers: one per type,
// lookups with their references, charger limits and the charger report.
#include "base/device_fixture_bus.h"
#include "of/of_test_util.h"
#include "seam/seam_workqueue.h"
#include <morvu/usb_phy.h>
#include <morvu/of.h>
#include <memory>

using namespace oftest;

namespace {

struct UsbPhy : dm_fixture {
    std::vector<device *> devs;
    void TearDown() override
    {
        // Queued work runs while the devices still exist; after the loop below it could reach one
        // that has gone.
        seam_workqueue_run();
        for (device *d : devs)
            device_unregister(d);
    }
    device *dev(const char *name)
    {
        device *d = new_test_dev(name);
        EXPECT_EQ(device_add(d), 0);
        // Handed to TearDown, which unregisters it, so tests never release these devices
        // themselves.
        devs.push_back(d);
        return d;
    }
};

// Stands in for the hardware detection and reports a dedicated charging port.
u32 detect_dcp(usb_xcvr *) { return DCP_TYPE; }

// Matches the whole "NAME=value" string, so a key with a different value does not count.
bool has_key(const std::vector<std::string> &keys, const std::string &k)
{
    for (const std::string &key : keys)
        if (key == k)
            return true;
    return false;
}

TEST_F(UsbPhy, one_transceiver_per_type_and_lookups_take_references)
{
    usb_xcvr a = {}, b = {}, c = {};
    a.dev = dev("tbus-phy-a");
    a.xcvr_name = "a";
    b.dev = dev("tbus-phy-b");
    b.xcvr_name = "b";
    c.dev = dev("tbus-phy-c");
    ASSERT_EQ(usb_add_phy(&a, USB_PHY_TYPE_USB2), 0);
    // The type is taken by a, so b never enters the registry and needs no removal at the end.
    EXPECT_EQ(usb_add_phy(&b, USB_PHY_TYPE_USB2), -EBUSY);
    EXPECT_TRUE(log_has("transceiver type USB2 PHY already exists"));
    // The USB3 type is free, so this refusal is about a itself, which has already been added.
    EXPECT_EQ(usb_add_phy(&a, USB_PHY_TYPE_USB3), -EINVAL);
    EXPECT_TRUE(log_has("not accepting initialized PHY a"));
    // The structure started zeroed; adding it filled in the default limits.
    EXPECT_EQ(a.charger_limits.sdp_max, 500u);
    EXPECT_EQ(a.charger_limits.cdp_min, 1500u);
    ASSERT_EQ(usb_add_phy_dev(&c), 0);
    usb_xcvr none = {};
    // Without a device there is nothing to register it under.
    EXPECT_EQ(usb_add_phy_dev(&none), -EINVAL);

    // Taken after registration, so any difference below comes from the lookups alone.
    const int refs = (int)refcount_read(&a.dev->kobj.kref);
    usb_xcvr *got = usb_get_phy(USB_PHY_TYPE_USB2);
    ASSERT_EQ(got, &a);
    EXPECT_EQ((int)refcount_read(&a.dev->kobj.kref), refs + 1);
    usb_put_phy(got);
    EXPECT_EQ((int)refcount_read(&a.dev->kobj.kref), refs);
    EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB3)), -ENODEV);

    // A managed lookup put early gives its references back.
    device *user = dev("tbus-phy-user");
    got = devm_usb_get_phy(user, USB_PHY_TYPE_USB2);
    ASSERT_EQ(got, &a);
    EXPECT_EQ((int)refcount_read(&a.dev->kobj.kref), refs + 1);
    devm_usb_put_phy(user, got);
    EXPECT_EQ((int)refcount_read(&a.dev->kobj.kref), refs);
    // The registry holds pointers to these stack objects, so both must leave it before the test
    // returns.
    usb_remove_phy(&a);
    usb_remove_phy(&c);
    EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB2)), -ENODEV);
}

TEST_F(UsbPhy, charger_limits_and_the_report_of_a_charger_that_goes)
{
    usb_xcvr x = {};
    x.dev = dev("tbus-phy-chg");
    x.detect_charger = detect_dcp;
    ASSERT_EQ(usb_add_phy(&x, USB_PHY_TYPE_USB2), 0);
    // Starting from 1 shows that the zeros were written by the call and not simply left there.
    unsigned int min = 1, max = 1;
    usb_phy_get_charger_current(&x, &min, &max);
    EXPECT_EQ(min, 0u);
    EXPECT_EQ(max, 0u);
    // The charger type selects which limit a new current changes. For this type 1200 is capped at
    // 900, and for DCP below 7000 is capped at 5000.
    x.charger_type = SDP_TYPE;
    usb_phy_set_charger_current(&x, 1200);
    EXPECT_EQ(x.charger_limits.sdp_max, 900u);
    x.charger_type = DCP_TYPE;
    usb_phy_set_charger_current(&x, 7000);
    EXPECT_EQ(x.charger_limits.dcp_max, 5000u);
    // Drains the work queued by the limit changes, so the event read next belongs to the change of
    // state.
    seam_workqueue_run();

    usb_phy_set_charger_state(&x, USB_CHARGER_PRESENT);
    EXPECT_EQ(x.charger_type, (u32)DCP_TYPE);
    seam_workqueue_run();
    auto keys = last_event_for("change");
    EXPECT_TRUE(has_key(keys, "USB_CHARGER_STATE=USB_CHARGER_PRESENT"));
    EXPECT_TRUE(has_key(keys, "USB_CHARGER_TYPE=USB_CHARGER_DCP_TYPE"));
    usb_phy_set_charger_state(&x, USB_CHARGER_ABSENT);
    // The report is sent from queued work, so last_event_for would find the earlier event without
    // this run.
    seam_workqueue_run();
    keys = last_event_for("change");
    EXPECT_TRUE(has_key(keys, "USB_CHARGER_STATE=USB_CHARGER_ABSENT"));
    EXPECT_TRUE(has_key(keys, "USB_CHARGER_TYPE=USB_CHARGER_UNKNOWN_TYPE"));
    EXPECT_EQ(x.charger_limits.dcp_max, 5000u) << "limits back to their defaults";
    // This limit was raised to 900 above, so 500 shows the reset.
    EXPECT_EQ(x.charger_limits.sdp_max, 500u);
    usb_remove_phy(&x);
}

TEST_F(UsbPhy, interface_mode_comes_from_phy_type)
{
    loaded_tree t(dtb_from_text("phy", R"(/dts-v1/;
/ {
    a { phy_type = "ulpi"; };
    b { phy_type = "bogus"; };
    c { };
};
)"));
    EXPECT_EQ(of_usb_get_phy_mode(of_find_node_by_path("/a")), (u32)USBPHY_INTERFACE_MODE_ULPI);
    // An unknown string and a missing property give the same 0, so a caller cannot tell them
    // apart.
    EXPECT_EQ(of_usb_get_phy_mode(of_find_node_by_path("/b")), 0u);
    EXPECT_EQ(of_usb_get_phy_mode(of_find_node_by_path("/c")), 0u);
}

} // namespace
