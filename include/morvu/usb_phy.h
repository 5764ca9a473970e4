// The USB transceiver registry: transceivers registered by type or device,
// looked up by USB controller drivers, with charger detection fed by
// external-connector cables and a uevent per charger change.
#pragma once
#include <morvu/types.h>
#include <morvu/device.h>
#include <morvu/list.h>
#include <morvu/notifier.h>
#include <morvu/workqueue_types.h>

struct extcon_dev;
struct of_node;

enum usb_phy_type : u32 { USB_PHY_TYPE_UNDEFINED = 0, USB_PHY_TYPE_USB2 = 1, USB_PHY_TYPE_USB3 = 2 };
enum usb_charger_type : u32 { UNKNOWN_TYPE = 0, SDP_TYPE = 1, DCP_TYPE = 2, CDP_TYPE = 3, ACA_TYPE = 4 };
enum usb_charger_state : u32 { USB_CHARGER_DEFAULT = 0, USB_CHARGER_PRESENT = 1, USB_CHARGER_ABSENT = 2 };
enum usb_phy_interface : u32 {
    USBPHY_INTERFACE_MODE_UNKNOWN = 0,
    USBPHY_INTERFACE_MODE_UTMI,
    USBPHY_INTERFACE_MODE_UTMIW,
    USBPHY_INTERFACE_MODE_ULPI,
    USBPHY_INTERFACE_MODE_SERIAL,
    USBPHY_INTERFACE_MODE_HSIC,
};

struct usb_charger_current {
    u32 sdp_min, sdp_max, dcp_min, dcp_max, cdp_min, cdp_max, aca_min, aca_max;
};

struct usb_xcvr {
    device *dev;
    const char *xcvr_name;
    u32 xcvr_type;
    u32 recent_event;
    extcon_dev *cable_dev;
    extcon_dev *id_cable_dev;
    notifier_entry vbus_watch;
    notifier_entry id_watch;
    notifier_entry charger_watch;
    u32 charger_type;
    u32 charger_state;
    usb_charger_current charger_limits;
    work_item charger_work;
    atomic_notifier_head events;
    list_head link;
    // The driver's charger detection (a usb_charger_type), or null.
    u32 (*detect_charger)(usb_xcvr *x);
};

[[nodiscard]] int usb_add_phy(usb_xcvr *x, u32 type);
[[nodiscard]] int usb_add_phy_dev(usb_xcvr *x);
void usb_remove_phy(usb_xcvr *x);
[[nodiscard]] usb_xcvr *usb_get_phy(u32 type);
[[nodiscard]] usb_xcvr *devm_usb_get_phy(device *dev, u32 type);
[[nodiscard]] usb_xcvr *devm_usb_get_phy_by_node(device *dev, of_node *node, notifier_entry *nb);
[[nodiscard]] usb_xcvr *devm_usb_get_phy_by_phandle(device *dev, const char *phandle, u8 index);
void usb_put_phy(usb_xcvr *x);
void devm_usb_put_phy(device *dev, usb_xcvr *x);
void usb_phy_set_event(usb_xcvr *x, u32 event);
void usb_phy_get_charger_current(usb_xcvr *x, unsigned int *min, unsigned int *max);
void usb_phy_set_charger_current(usb_xcvr *x, unsigned int mA);
void usb_phy_set_charger_state(usb_xcvr *x, u32 state);
u32 of_usb_get_phy_mode(of_node *np);
