// The external-connector class over a test connector: the state file and
// its uevent, cable directories, mutually exclusive sets, properties and
// their capabilities, notifier chains and the cable-count limit.
#include "base/device_fixture_bus.h"
#include <morvu/extcon.h>

namespace {

// Each test builds its connector with make(), which hangs it under a parent device of its own and
// records both, so that TearDown can take them down again. The test then changes cables and
// properties through the class calls and compares return codes with what the sysfs files, the
// captured uevents and the notifier counter show. That counter is global, so a test sets it to 0
// just before the step it measures.
struct Extcon : dm_fixture {
    std::vector<extcon_dev *> edevs;
    std::vector<device *> parents;
    void SetUp() override
    {
        dm_fixture::SetUp();
        // The static local runs the class setup once per process; later tests check the same
        // stored result, so one failure fails them all.
        static int err = extcon_class_init();
        ASSERT_EQ(err, 0);
    }
    void TearDown() override
    {
        // Connectors go before the parents, because each one's dev.parent points at a device in
        // the second list.
        for (extcon_dev *e : edevs) {
            extcon_dev_unregister(e);
            extcon_dev_free(e);
        }
        for (device *d : parents)
            device_unregister(d);
    }
    // The cable list ends with EXTCON_NONE. The parent is recorded before registration and so is
    // cleaned up even if that fails; the connector is recorded only on success, otherwise it is
    // freed here and the caller gets nullptr.
    extcon_dev *make(const char *parent_name, const u32 *cables, const u32 *muex = nullptr)
    {
        device *p = new_test_dev(parent_name);
        EXPECT_EQ(device_add(p), 0);
        parents.push_back(p);
        extcon_dev *e = extcon_dev_allocate(cables);
        EXPECT_FALSE(IS_ERR(e));
        e->dev.parent = p;
        e->mutually_exclusive = muex;
        int err = extcon_dev_register(e);
        EXPECT_EQ(err, 0) << seam_log();
        if (err) {
            extcon_dev_free(e);
            return nullptr;
        }
        edevs.push_back(e);
        return e;
    }
    static std::string file(extcon_dev *e, const std::string &f)
    {
        return "devices/" + std::string(dev_name(e->dev.parent)) + "/extcon/" + dev_name(&e->dev) + "/" + f;
    }
};

bool has_key(const std::vector<std::string> &keys, const std::string &k)
{
    for (const std::string &key : keys)
        if (key == k)
            return true;
    return false;
}

int calls;
unsigned long last_event;
// Both notifier entries of a test share this callback, so calls sums over them. Returning 0 lets
// the rest of the chain run.
int count_call(notifier_entry *, unsigned long ev, void *)
{
    calls++;
    last_event = ev;
    return 0;
}

const u32 usb_cables[] = {EXTCON_USB, EXTCON_USB_HOST, EXTCON_NONE};

TEST_F(Extcon, attaching_usb_shows_in_state_and_sends_name_and_state)
{
    extcon_dev *e = make("tbus-usbc", usb_cables);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->name), "tbus-usbc");
    EXPECT_EQ(extcon_get_extcon_dev("tbus-usbc"), e);
    EXPECT_EQ(sysfs_read(file(e, "state").c_str()), "USB=0\nUSB-HOST=0\n");
    // Cable directories are numbered by position in the list: index 1 of usb_cables is
    // EXTCON_USB_HOST.
    EXPECT_EQ(sysfs_read(file(e, "cable.1/name").c_str()), "USB-HOST\n");
    notifier_entry nb = {count_call, nullptr, 0}, all = {count_call, nullptr, 0};
    ASSERT_EQ(extcon_register_notifier(e, EXTCON_USB, &nb), 0);
    ASSERT_EQ(extcon_register_notifier_all(e, &all), 0);
    calls = 0;
    ASSERT_EQ(extcon_set_state_sync(e, EXTCON_USB, true), 0);
    // One call comes through the entry for EXTCON_USB and one through the entry for all cables.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(last_event, 1ul);
    EXPECT_EQ(sysfs_read(file(e, "state").c_str()), "USB=1\nUSB-HOST=0\n");
    EXPECT_EQ(sysfs_read(file(e, "cable.0/state").c_str()), "1\n");
    auto keys = last_event_for("change");
    EXPECT_TRUE(has_key(keys, "NAME=tbus-usbc"));
    // The uevent value keeps the newline between cables but, unlike the state file, has none at
    // the end.
    EXPECT_TRUE(has_key(keys, "STATE=USB=1\nUSB-HOST=0"));

    // The state it already has: nothing is sent.
    const auto before = event(0);
    calls = 0;
    EXPECT_EQ(extcon_set_state_sync(e, EXTCON_USB, true), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(event(0), before);
    EXPECT_EQ(extcon_get_state(e, EXTCON_DISP_HDMI), -EINVAL);
    EXPECT_EQ(extcon_set_state_sync(e, EXTCON_DISP_HDMI, true), -EINVAL);
    EXPECT_EQ(extcon_register_notifier(e, EXTCON_USB, nullptr), -EINVAL);
    // The entries live on this test's stack while the connector lasts until TearDown, so they must
    // leave the chains first.
    ASSERT_EQ(extcon_unregister_notifier(e, EXTCON_USB, &nb), 0);
    ASSERT_EQ(extcon_unregister_notifier_all(e, &all), 0);
}

TEST_F(Extcon, a_device_without_cables_shows_the_state_word)
{
    const u32 none[] = {EXTCON_NONE};
    extcon_dev *e = make("tbus-nocable", none);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(sysfs_read(file(e, "state").c_str()), "0\n");
    // rfind from position 0 is a prefix test: the read yields text starting with "error", as there
    // is no cable 0.
    EXPECT_EQ(sysfs_read(file(e, "cable.0/name").c_str()).rfind("error", 0), 0u);
}

TEST_F(Extcon, a_mutually_exclusive_set_refuses_the_second_cable)
{
    // Bit i of a mask stands for cable i, and 0 ends the list. 0x3 covers USB and USB-HOST, so
    // having both attached is refused.
    static const u32 muex[] = {0x3, 0};
    extcon_dev *e = make("tbus-muex", usb_cables, muex);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(extcon_set_state_sync(e, EXTCON_USB, true), 0);
    EXPECT_EQ(extcon_set_state_sync(e, EXTCON_USB_HOST, true), -EPERM);
    EXPECT_EQ(extcon_get_state(e, EXTCON_USB_HOST), 0);
    EXPECT_EQ(extcon_set_state_sync(e, EXTCON_USB, false), 0);
    EXPECT_EQ(extcon_set_state_sync(e, EXTCON_USB_HOST, true), 0);
}

TEST_F(Extcon, properties_need_their_type_and_capability_and_read_0_when_detached)
{
    const u32 cables[] = {EXTCON_USB, EXTCON_CHG_USB_SDP, EXTCON_JACK_HEADPHONE, EXTCON_NONE};
    extcon_dev *e = make("tbus-props", cables);
    ASSERT_NE(e, nullptr);
    // The nonzero start value proves that the refused read below wrote the 0 itself.
    extcon_property_value v = {7};
    EXPECT_EQ(extcon_set_property_capability(e, EXTCON_USB, 3), -EINVAL);
    EXPECT_EQ(extcon_set_property_capability(e, EXTCON_USB, 49), -EINVAL);
    EXPECT_EQ(extcon_set_property_capability(e, EXTCON_USB, EXTCON_PROP_CHG_MIN), -EINVAL);
    EXPECT_EQ(extcon_get_property(e, EXTCON_USB, EXTCON_PROP_USB_VBUS, &v), -EPERM);
    EXPECT_EQ(v.intval, 0);
    EXPECT_EQ(extcon_get_property_capability(e, EXTCON_USB, EXTCON_PROP_USB_VBUS), 0);
    ASSERT_EQ(extcon_set_property_capability(e, EXTCON_USB, EXTCON_PROP_USB_VBUS), 0);
    EXPECT_EQ(extcon_get_property_capability(e, EXTCON_USB, EXTCON_PROP_USB_VBUS), 1);
    EXPECT_EQ(extcon_set_property(e, EXTCON_USB, EXTCON_PROP_USB_VBUS, {5}), 0);
    v.intval = 9;
    EXPECT_EQ(extcon_get_property(e, EXTCON_USB, EXTCON_PROP_USB_VBUS, &v), 0);
    EXPECT_EQ(v.intval, 0) << "a detached cable reads 0";
    ASSERT_EQ(extcon_set_state(e, EXTCON_USB, true), 0);
    ASSERT_EQ(extcon_set_property(e, EXTCON_USB, EXTCON_PROP_USB_VBUS, {5}), 0);
    EXPECT_EQ(extcon_get_property(e, EXTCON_USB, EXTCON_PROP_USB_VBUS, &v), 0);
    EXPECT_EQ(v.intval, 5);
    // Detaching clears the values.
    ASSERT_EQ(extcon_set_state(e, EXTCON_USB, false), 0);
    // Attached again before reading, since a detached cable reads 0 whether or not its value was
    // cleared.
    ASSERT_EQ(extcon_set_state(e, EXTCON_USB, true), 0);
    EXPECT_EQ(extcon_get_property(e, EXTCON_USB, EXTCON_PROP_USB_VBUS, &v), 0);
    EXPECT_EQ(v.intval, 0);
    // A charger cable takes USB and charger properties, a jack only its own.
    EXPECT_EQ(extcon_set_property_capability(e, EXTCON_CHG_USB_SDP, EXTCON_PROP_CHG_MIN), 0);
    EXPECT_EQ(extcon_set_property_capability(e, EXTCON_CHG_USB_SDP, EXTCON_PROP_USB_SS), 0);
    EXPECT_EQ(extcon_set_property_capability(e, EXTCON_JACK_HEADPHONE, EXTCON_PROP_USB_SS), -EINVAL);
    EXPECT_EQ(extcon_set_property_capability(e, EXTCON_JACK_HEADPHONE, EXTCON_PROP_JACK_MIN), 0);
    EXPECT_EQ(extcon_set_property_capability(nullptr, EXTCON_USB, 0), -EINVAL);
}

TEST_F(Extcon, more_than_32_cables_are_refused)
{
    // 34 entries less the terminator at index 33 leave 33 cables, one over the limit.
    std::vector<u32> many(34, EXTCON_USB);
    many[33] = EXTCON_NONE;
    device *p = new_test_dev("tbus-many");
    ASSERT_EQ(device_add(p), 0);
    parents.push_back(p);
    extcon_dev *e = extcon_dev_allocate(many.data());
    ASSERT_FALSE(IS_ERR(e));
    e->dev.parent = p;
    EXPECT_EQ(extcon_dev_register(e), -EINVAL);
    EXPECT_TRUE(log_has("exceed the maximum number of supported cables"));
    // Registration failed, so the connector is not in edevs and is freed here without being
    // unregistered.
    extcon_dev_free(e);
    EXPECT_EQ(PTR_ERR(extcon_dev_allocate(nullptr)), -EINVAL);
    EXPECT_EQ(PTR_ERR(extcon_get_extcon_dev(nullptr)), -EINVAL);
}

} // namespace
