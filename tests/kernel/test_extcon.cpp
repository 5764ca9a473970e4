// External connectors and USB transceivers on the board, through a test
// connector and a test transceiver: the "state" file and the change
// uevents a device manager hears, exclusive cables, properties, the cable
// limit, the one-per-type registry, charger limits and the charger's
// uevent.
#include <morvu/ktest.h>
#include <morvu/extcon.h>
#include <morvu/usb_phy.h>
#include <morvu/of.h>
#include <morvu/platform_device.h>
#include <morvu/workqueue.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include "ktest_sysfs.h"
#include "ktest_uevent.h"

namespace {

// Registers test devices under fresh platform devices, changes their state and checks what becomes
// visible outside: sysfs files, notifier calls, log lines and uevents. The listener and the two
// notifier variables are shared by the helpers and cases, so a case drains or resets them before
// the step it measures. Teardown runs from child to parent: the connector or transceiver goes
// first, its platform device last.
ktest::uevent_listener kt_ev;
int kt_calls;
unsigned long kt_last_state;

// Stands in for hardware detection, so that a charger reported present comes out as DCP.
u32 kt_detect_dcp(usb_xcvr *) { return DCP_TYPE; }

// Records the call and returns 0, which lets the rest of the notifier chain run.
int kt_usb_event(notifier_entry *, unsigned long state, void *)
{
    kt_calls++;
    kt_last_state = state;
    return 0;
}

// Returns a registered device, which the caller must unregister, or null. A failed add is undone
// with a put, not an unregister, since the device was never added.
platform_device *kt_parent(const char *name)
{
    platform_device *pd = platform_device_alloc(name, PLATFORM_DEVID_NONE);
    if (pd && platform_device_add(pd)) {
        platform_device_put(pd);
        return nullptr;
    }
    return pd;
}

// A connector of the cables under a fresh parent; null on failure.
extcon_dev *kt_connector(platform_device *parent, const u32 *cables, const u32 *muex)
{
    extcon_dev *e = extcon_dev_allocate(cables);
    if (IS_ERR(e))
        return nullptr;
    // Parent and exclusion list must be in place before registration; the "name" file later shows
    // the parent's name.
    e->dev.parent = &parent->dev;
    e->mutually_exclusive = muex;
    if (extcon_dev_register(e)) {
        extcon_dev_free(e);
        return nullptr;
    }
    return e;
}

// Accepts null, so a case can call it without checking whether the connector was made.
void kt_connector_del(extcon_dev *e)
{
    if (e) {
        extcon_dev_unregister(e);
        extcon_dev_free(e);
    }
}

// The result lives in a static page that the next call overwrites, so compare it before reading
// another file. A failed read gives a text that matches no expected value, which makes the
// comparison fail instead of passing null on.
const char *kt_file(extcon_dev *e, const char *file)
{
    static char path[96];
    static char page[PAGE_SIZE];
    snprintf(path, sizeof(path), "class/extcon/%s/%s", dev_name(&e->dev), file);
    if (sysfs_test_read(path, page) < 0)
        return "(unreadable)";
    return page;
}

} // namespace

KTEST(extcon, a_test_connector_reports_its_cables)
{
    static const u32 cables[] = {EXTCON_USB, EXTCON_USB_HOST, EXTCON_NONE};
    // Each mask has one bit per index in cables: 0x3 covers index 0 (USB) and index 1 (USB-HOST).
    // The 0 ends the list.
    static const u32 muex[] = {0x3, 0};
    platform_device *parent = kt_parent("kt-usb-connector");
    KT_EXPECT(parent != nullptr);
    if (!parent)
        return;
    extcon_dev *e = kt_connector(parent, cables, muex);
    KT_EXPECT(e != nullptr);
    KT_EXPECT(kt_ev.open());
    if (!e || !kt_ev.ok()) {
        kt_connector_del(e);
        kt_ev.close();
        platform_device_unregister(parent);
        return;
    }
    KT_EXPECT_STREQ(kt_file(e, "name"), "kt-usb-connector\n");
    KT_EXPECT_STREQ(kt_file(e, "state"), "USB=0\nUSB-HOST=0\n");
    KT_EXPECT_STREQ(kt_file(e, "cable.1/name"), "USB-HOST\n");
    // Static, so it outlives the registration; it is unregistered before the connector is deleted.
    static notifier_entry nb = {};
    nb.notifier_call = kt_usb_event;
    kt_calls = 0;
    KT_EXPECT_EQ(extcon_register_notifier(e, EXTCON_USB, &nb), 0);
    // Throws away uevents queued so far, so the count of 1 below belongs to the state change
    // alone.
    kt_ev.drain();

    KT_EXPECT_EQ(extcon_set_state_sync(e, EXTCON_USB, true), 0);
    KT_EXPECT_STREQ(kt_file(e, "state"), "USB=1\nUSB-HOST=0\n");
    KT_EXPECT_STREQ(kt_file(e, "cable.0/state"), "1\n");
    KT_EXPECT_EQ(kt_calls, 1);
    KT_EXPECT_EQ(kt_last_state, 1ul);
    KT_EXPECT_EQ(kt_ev.drain(), 1u);
    KT_EXPECT(kt_ev.last_has("ACTION=change"));
    KT_EXPECT(kt_ev.last_has("NAME=kt-usb-connector"));
    // The variable carries the whole text of the "state" file, inner newline included.
    KT_EXPECT(kt_ev.last_has("STATE=USB=1\nUSB-HOST=0"));
    // The state it already has: no notifier call, no uevent.
    KT_EXPECT_EQ(extcon_set_state_sync(e, EXTCON_USB, true), 0);
    KT_EXPECT_EQ(kt_calls, 1);
    KT_EXPECT_EQ(kt_ev.drain(), 0u);
    // USB and USB-HOST exclude each other.
    KT_EXPECT_EQ(extcon_set_state_sync(e, EXTCON_USB_HOST, true), -EPERM);
    // With USB attached the new state would be 0x3, both bits of the exclusion mask, so the call
    // fails and the cable stays detached.
    KT_EXPECT_EQ(extcon_get_state(e, EXTCON_USB_HOST), 0);

    // Properties: out of the USB range refused; a detached cable reads 0.
    KT_EXPECT_EQ(extcon_set_property_capability(e, EXTCON_USB, 3), -EINVAL);
    KT_EXPECT_EQ(extcon_set_property_capability(e, EXTCON_USB, 49), -EINVAL);
    KT_EXPECT_EQ(extcon_set_property_capability(e, EXTCON_USB_HOST, EXTCON_PROP_USB_VBUS), 0);
    // Starts at 7 so that reading 0 proves the getter wrote it; the 5 set below is not shown while
    // the cable is detached.
    extcon_property_value v = {7};
    KT_EXPECT_EQ(extcon_set_property(e, EXTCON_USB_HOST, EXTCON_PROP_USB_VBUS, {5}), 0);
    KT_EXPECT_EQ(extcon_get_property(e, EXTCON_USB_HOST, EXTCON_PROP_USB_VBUS, &v), 0);
    KT_EXPECT_EQ(v.intval, 0);

    KT_EXPECT_EQ(extcon_unregister_notifier(e, EXTCON_USB, &nb), 0);
    kt_connector_del(e);

    // A list of only the terminator: "state" shows 0.
    static const u32 none[] = {EXTCON_NONE};
    e = kt_connector(parent, none, nullptr);
    KT_EXPECT(e != nullptr);
    if (e)
        KT_EXPECT_STREQ(kt_file(e, "state"), "0\n");
    kt_connector_del(e);

    // 33 cables are one too many.
    static u32 many[34];
    // Fills in ids 1 to 33, so none of them is the terminator that would end the list early.
    for (u32 i = 0; i < 33; i++)
        many[i] = 1 + i;
    many[33] = EXTCON_NONE;
    const u64 seq = log_ring_next_seq(log_ring_current);
    extcon_dev *big = extcon_dev_allocate(many);
    // Allocation takes the list as it is; the limit is enforced at registration. The refused
    // connector is therefore freed without being unregistered.
    KT_EXPECT(!IS_ERR(big));
    if (!IS_ERR(big)) {
        big->dev.parent = &parent->dev;
        KT_EXPECT_EQ(extcon_dev_register(big), -EINVAL);
        extcon_dev_free(big);
    }
    KT_EXPECT_EQ(ktest_log_count(seq, "exceed the maximum number of supported cables"), 1);
    kt_ev.close();
    platform_device_unregister(parent);
}

KTEST(extcon, a_test_transceiver_tracks_its_charger)
{
    platform_device *pa = kt_parent("kt-usb-phy-a");
    platform_device *pb = kt_parent("kt-usb-phy-b");
    KT_EXPECT(pa && pb);
    KT_EXPECT(kt_ev.open());
    // Static storage keeps them valid for the registry and the charger work; the assignments clear
    // what an earlier run left.
    static usb_xcvr a, b;
    a = {};
    b = {};
    if (!pa || !pb || !kt_ev.ok())
        goto out;
    a.dev = &pa->dev;
    a.xcvr_name = "kt-a";
    b.dev = &pb->dev;
    b.xcvr_name = "kt-b";
    KT_EXPECT_EQ(usb_add_phy(&a, USB_PHY_TYPE_USB2), 0);
    {
        // The braces end the scope of seq before the label: C++ does not let a goto jump past an
        // initialised variable into its scope.
        const u64 seq = log_ring_next_seq(log_ring_current);
        // The type is already held by a. As b never gets registered, only a is removed later.
        KT_EXPECT_EQ(usb_add_phy(&b, USB_PHY_TYPE_USB2), -EBUSY);
        KT_EXPECT_EQ(ktest_log_count(seq, "transceiver type USB2 PHY already exists"), 1);
    }
    {
        usb_xcvr *got = usb_get_phy(USB_PHY_TYPE_USB2);
        KT_EXPECT(got == &a);
        // A successful lookup holds a reference that has to be given back; an error pointer must
        // not be put.
        if (!IS_ERR(got))
            usb_put_phy(got);
    }
    // The type is set by hand so that the current applies to the SDP limit, where a request of
    // 1200 is capped at 900.
    a.charger_type = SDP_TYPE;
    usb_phy_set_charger_current(&a, 1200);
    KT_EXPECT_EQ(a.charger_limits.sdp_max, 900u);
    // Lets pending charger work finish first, so that its uevent is drained here and not mistaken
    // for one from the next step.
    flush_work(&a.charger_work);
    kt_ev.drain();

    a.detect_charger = kt_detect_dcp;
    usb_phy_set_charger_state(&a, USB_CHARGER_PRESENT);
    // The uevent is sent from the work item, so draining before the flush could miss it.
    flush_work(&a.charger_work);
    KT_EXPECT(kt_ev.drain() >= 1);
    KT_EXPECT(kt_ev.last_has("USB_CHARGER_STATE=USB_CHARGER_PRESENT"));
    KT_EXPECT(kt_ev.last_has("USB_CHARGER_TYPE=USB_CHARGER_DCP_TYPE"));
    usb_phy_set_charger_state(&a, USB_CHARGER_ABSENT);
    flush_work(&a.charger_work);
    KT_EXPECT(kt_ev.drain() >= 1);
    KT_EXPECT(kt_ev.last_has("USB_CHARGER_STATE=USB_CHARGER_ABSENT"));
    KT_EXPECT(kt_ev.last_has("USB_CHARGER_TYPE=USB_CHARGER_UNKNOWN_TYPE"));
    // Removing the charger puts the limit back from 900 to its default of 500.
    KT_EXPECT_EQ(a.charger_limits.sdp_max, 500u);
    usb_remove_phy(&a);
    KT_EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB2)), (long)-ENODEV);

    // A node without "phy_type" has no interface mode.
    KT_EXPECT_EQ(of_usb_get_phy_mode(of_find_node_by_path("/ktest-nvmem")), (u32)USBPHY_INTERFACE_MODE_UNKNOWN);
// Reached on success and on failed setup alike, hence the null checks on both parents.
out:
    kt_ev.close();
    if (pb)
        platform_device_unregister(pb);
    if (pa)
        platform_device_unregister(pa);
}
