// External connectors: which cables (USB, chargers, jacks, displays, docks)
// a detector sees attached, per-cable properties, notifier chains per cable
// and for all, and /sys/class/extcon with a change uevent.
#pragma once
#include <morvu/types.h>
#include <morvu/device.h>
#include <morvu/list.h>
#include <morvu/notifier.h>
#include <morvu/sysfs.h>

struct of_node;

// The ids have gaps (3, 4, 13 to 19 and so on), so EXTCON_NUM is one past the highest id, a bound
// for range checks or table sizes and not the number of cables.
constexpr u32 EXTCON_NONE = 0, EXTCON_USB = 1, EXTCON_USB_HOST = 2, EXTCON_CHG_USB_SDP = 5,
              EXTCON_CHG_USB_DCP = 6, EXTCON_CHG_USB_CDP = 7, EXTCON_CHG_USB_ACA = 8,
              EXTCON_CHG_USB_FAST = 9, EXTCON_CHG_USB_SLOW = 10, EXTCON_CHG_WPT = 11, EXTCON_CHG_USB_PD = 12,
              EXTCON_JACK_MICROPHONE = 20, EXTCON_JACK_HEADPHONE = 21, EXTCON_JACK_LINE_IN = 22,
              EXTCON_JACK_LINE_OUT = 23, EXTCON_JACK_VIDEO_IN = 24, EXTCON_JACK_VIDEO_OUT = 25,
              EXTCON_JACK_SPDIF_IN = 26, EXTCON_JACK_SPDIF_OUT = 27, EXTCON_DISP_HDMI = 40,
              EXTCON_DISP_MHL = 41, EXTCON_DISP_DVI = 42, EXTCON_DISP_VGA = 43, EXTCON_DISP_DP = 44,
              EXTCON_DISP_HMD = 45, EXTCON_DOCK = 60, EXTCON_JIG = 61, EXTCON_MECHANICAL = 62, EXTCON_NUM = 63;

// Single bits, so one cable can belong to several types at once: USB together with charger is 0x3.
constexpr u32 ECT_USB = 0x1, ECT_CHG = 0x2, ECT_JACK = 0x4, ECT_DISP = 0x8, ECT_MISC = 0x10;

// Properties, numbered by type.
constexpr unsigned int EXTCON_PROP_USB_VBUS = 0, EXTCON_PROP_USB_TYPEC_POLARITY = 1, EXTCON_PROP_USB_SS = 2;
// MIN and MAX are inclusive and CNT is MAX - MIN + 1. CNT sizes the value arrays of
// extcon_cable_rec, so a property number needs its type's MIN subtracted before it can index them:
// display property 151 is slot 151 - 150 = 1.
constexpr unsigned int EXTCON_PROP_USB_MIN = 0, EXTCON_PROP_USB_MAX = 2, EXTCON_PROP_USB_CNT = 3;
constexpr unsigned int EXTCON_PROP_CHG_MIN = 50, EXTCON_PROP_CHG_MAX = 50, EXTCON_PROP_CHG_CNT = 1;
constexpr unsigned int EXTCON_PROP_JACK_MIN = 100, EXTCON_PROP_JACK_MAX = 100, EXTCON_PROP_JACK_CNT = 1;
constexpr unsigned int EXTCON_PROP_DISP_MIN = 150, EXTCON_PROP_DISP_MAX = 151, EXTCON_PROP_DISP_CNT = 2;

// Equal to the width of the u32 state in extcon_dev; raising it means widening that field too.
constexpr int EXTCON_MAX_CABLES = 32;

union extcon_property_value {
    int intval;
};

struct extcon_dev;

struct extcon_cable_rec {
    extcon_dev *edev;
    int cable_index;
    attribute_group attr_g;
    dev_attribute attr_name;
    dev_attribute attr_state;
    // Room for the name and state attributes plus the null that ends a sysfs attribute list.
    attribute *attrs[3];
    extcon_property_value usb_propval[EXTCON_PROP_USB_CNT];
    extcon_property_value chg_propval[EXTCON_PROP_CHG_CNT];
    extcon_property_value jack_propval[EXTCON_PROP_JACK_CNT];
    extcon_property_value disp_propval[EXTCON_PROP_DISP_CNT];
    // One separate word per property type, matching the four value arrays above.
    unsigned long usb_bits, chg_bits, jack_bits, disp_bits;
};

struct extcon_dev {
    const char *name;
    const u32 *supported_cable;
    const u32 *mutually_exclusive;
    // Embedded rather than pointed to, so this memory has to last as long as anyone holds a
    // reference to the device.
    device dev;
    raw_notifier_head nh_all;
    raw_notifier_head *nh;
    list_head entry;
    int max_supported;
    // Ids reach 62 and cannot serve as bit numbers in 32 bits, so a cable's bit follows its
    // position in supported_cable: HDMI (id 40) listed second is bit 1, mask 0x2.
    u32 state;
    device_kind extcon_dev_type;
    extcon_cable_rec *cables;
    attribute_group attr_g_muex;
    attribute **attrs_muex;
    dev_attribute *d_attrs_muex;
};

// No length is passed, so the id array has to carry its own end marker.
[[nodiscard]] extcon_dev *extcon_dev_allocate(const u32 *supported_cable);
void extcon_dev_free(extcon_dev *edev);
// The devm forms tie the release to the given device. Managed resources are released in reverse
// order, so allocating before registering gets the unregistration done before the memory goes.
[[nodiscard]] extcon_dev *devm_extcon_dev_allocate(device *dev, const u32 *supported_cable);
void devm_extcon_dev_free(device *dev, extcon_dev *edev);
[[nodiscard]] int extcon_dev_register(extcon_dev *edev);
void extcon_dev_unregister(extcon_dev *edev);
[[nodiscard]] int devm_extcon_dev_register(device *dev, extcon_dev *edev);
void devm_extcon_dev_unregister(device *dev, extcon_dev *edev);
extcon_dev *extcon_get_extcon_dev(const char *extcon_name);
extcon_dev *extcon_find_edev_by_node(of_node *node);
extcon_dev *extcon_get_edev_by_phandle(device *dev, int index);
const char *extcon_get_edev_name(extcon_dev *edev);

int extcon_get_state(extcon_dev *edev, u32 id);
int extcon_set_state(extcon_dev *edev, u32 id, bool state);
// The _sync form joins the state change and its announcement; with the plain setter the caller
// announces through extcon_sync, which lets state and properties be updated together first.
int extcon_set_state_sync(extcon_dev *edev, u32 id, bool state);
int extcon_sync(extcon_dev *edev, u32 id);

int extcon_register_notifier(extcon_dev *edev, u32 id, notifier_entry *nb);
int extcon_unregister_notifier(extcon_dev *edev, u32 id, notifier_entry *nb);
int extcon_register_notifier_all(extcon_dev *edev, notifier_entry *nb);
int extcon_unregister_notifier_all(extcon_dev *edev, notifier_entry *nb);
int devm_extcon_register_notifier(device *dev, extcon_dev *edev, u32 id, notifier_entry *nb);
void devm_extcon_unregister_notifier(device *dev, extcon_dev *edev, u32 id, notifier_entry *nb);
int devm_extcon_register_notifier_all(device *dev, extcon_dev *edev, notifier_entry *nb);
void devm_extcon_unregister_notifier_all(device *dev, extcon_dev *edev, notifier_entry *nb);

int extcon_get_property(extcon_dev *edev, u32 id, unsigned int prop, extcon_property_value *val);
int extcon_set_property(extcon_dev *edev, u32 id, unsigned int prop, extcon_property_value val);
int extcon_set_property_sync(extcon_dev *edev, u32 id, unsigned int prop, extcon_property_value val);
int extcon_get_property_capability(extcon_dev *edev, u32 id, unsigned int prop);
int extcon_set_property_capability(extcon_dev *edev, u32 id, unsigned int prop);
int extcon_class_init();
