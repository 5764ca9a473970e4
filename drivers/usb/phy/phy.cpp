// The USB transceiver registry. No driver here registers a transceiver; the
// registry is what one would register with. Lookups run with interrupts
// masked; charger reports run on the system work queue.
#include <morvu/usb_phy.h>
#include <morvu/extcon.h>
#include <morvu/devres.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/kobject.h>
#include <morvu/module.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include <morvu/bug.h>

namespace {

// Holds the transceivers that usb_add_phy and usb_add_phy_dev accepted, in the order they were
// added. find_phy and find_phy_by_node do no masking of their own, so their callers hold an
// irq_save_guard across the search, as do the functions that link or unlink an entry.
constinit list_head phy_list = LIST_HEAD_INIT(phy_list);

// Filled by position, so the numbers must stay in step with the field order of
// usb_charger_current. They are copied in at init and again on each absent report, so a limit
// changed for one charger does not carry over to the next.
constexpr usb_charger_current default_limits = {2, 500, 500, 5000, 1500, 5000, 1500, 5000};

const char *const phy_type_names[] = {"UNKNOWN PHY TYPE", "USB2 PHY", "USB3 PHY"};
// Indexed by charger_type, so the order must match the charger type constants. A new entry also
// needs the bound of 5 in usb_xcvr_charger_report raised.
const char *const charger_type_names[] = {"USB_CHARGER_UNKNOWN_TYPE", "USB_CHARGER_SDP_TYPE",
                                          "USB_CHARGER_DCP_TYPE", "USB_CHARGER_CDP_TYPE",
                                          "USB_CHARGER_ACA_TYPE"};
// The index is the mode number that of_usb_get_phy_mode returns, so the order must match the
// interface mode constants. Slot 0 stands for the unknown mode and is never compared.
const char *const phy_modes[] = {"", "utmi", "utmi_wide", "ulpi", "serial", "hsic"};

const char *usb_phy_type_string(u32 type) { return type < 3 ? phy_type_names[type] : phy_type_names[0]; }

module *owner_of(usb_xcvr *x) { return x->dev && x->dev->driver ? x->dev->driver->owner : nullptr; }

// Returns the first match in the order of adding. That matters because usb_add_phy_dev does not
// check for a second transceiver of the same type.
usb_xcvr *find_phy(u32 type)
{
    usb_xcvr *x;
    list_for_each_entry(x, &phy_list, link) {
        if (x->xcvr_type == type)
            return x;
    }
    return ERR_PTR<usb_xcvr>(-ENODEV);
}

usb_xcvr *find_phy_by_node(const of_node *node)
{
    usb_xcvr *x;
    list_for_each_entry(x, &phy_list, link) {
        if (x->dev && x->dev->of_node == node)
            return x;
    }
    // Unlike find_phy, this reports a deferral: the node may belong to a transceiver that has not
    // been added yet, so the caller's probe can be tried again later.
    return ERR_PTR<usb_xcvr>(-EPROBE_DEFER);
}

void usb_xcvr_charger_report(work_item *work)
{
    // State, type and limits are read when the work runs, not when it was queued. Changes made in
    // quick succession can therefore end up in one report that carries the latest values.
    usb_xcvr *x = container_of(work, usb_xcvr, charger_work);
    const char *state_text;
    switch (x->charger_state) {
    case USB_CHARGER_PRESENT: {
        unsigned int min, max;
        usb_phy_get_charger_current(x, &min, &max);
        // Listeners receive the maximum current as the event value. The absent case sends 0, and
        // so does a present charger of unknown type.
        atomic_notifier_call_chain(&x->events, max, x);
        state_text = "USB_CHARGER_PRESENT";
        break;
    }
    case USB_CHARGER_ABSENT:
        x->charger_limits = default_limits;
        atomic_notifier_call_chain(&x->events, 0, x);
        state_text = "USB_CHARGER_ABSENT";
        break;
    default:
        // USB_CHARGER_DEFAULT, set by usb_charger_init, lands here too: without a known state
        // neither listeners nor user space are told anything.
        dev_warn(x->dev, "Unknown USB charger state: %d\n", (int)x->charger_state);
        return;
    }
    // The longest string, "USB_CHARGER_TYPE=USB_CHARGER_UNKNOWN_TYPE", takes 41 characters plus
    // the terminator, so 50 bytes are enough. Longer names would be cut off by snprintf.
    char uchger_state[50], uchger_type[50];
    snprintf(uchger_state, sizeof(uchger_state), "USB_CHARGER_STATE=%s", state_text);
    snprintf(uchger_type, sizeof(uchger_type), "USB_CHARGER_TYPE=%s",
             x->charger_type < 5 ? charger_type_names[x->charger_type] : charger_type_names[0]);
    char *envp[] = {uchger_state, uchger_type, nullptr};
    kobject_uevent_env(&x->dev->kobj, KOBJ_CHANGE, envp);
}

void usb_xcvr_read_charger(usb_xcvr *x)
{
    // The order is a priority, since the loop stops at the first attached cable. If both SDP and
    // CDP read as attached, the type becomes SDP_TYPE.
    static constexpr struct {
        u32 cable;
        u32 type;
    } order[] = {{EXTCON_CHG_USB_SDP, SDP_TYPE}, {EXTCON_CHG_USB_CDP, CDP_TYPE},
                 {EXTCON_CHG_USB_DCP, DCP_TYPE}, {EXTCON_CHG_USB_ACA, ACA_TYPE}};
    x->charger_type = UNKNOWN_TYPE;
    x->charger_state = USB_CHARGER_ABSENT;
    for (const auto &o : order) {
        // A negative error from extcon counts as not attached. If no cable qualifies, the unknown
        // type and absent state set above stand, and that is what gets reported.
        if (extcon_get_state(x->cable_dev, o.cable) > 0) {
            x->charger_type = o.type;
            x->charger_state = USB_CHARGER_PRESENT;
            break;
        }
    }
    queue_work(system_wq, &x->charger_work);
}

int usb_xcvr_charger_event(notifier_entry *nb, unsigned long, void *)
{
    // The event arguments are ignored. All charger cables are read again, so one handler can serve
    // the four registrations and needs no record of which cable changed.
    usb_xcvr *x = container_of(nb, usb_xcvr, charger_watch);
    usb_xcvr_read_charger(x);
    return NOTIFY_OK;
}

void usb_charger_init(usb_xcvr *x)
{
    x->charger_type = UNKNOWN_TYPE;
    x->charger_state = USB_CHARGER_DEFAULT;
    x->charger_limits = default_limits;
    INIT_WORK(&x->charger_work, usb_xcvr_charger_report);
}

// Having no device, no device tree node or no "extcon" property is not an error: the transceiver
// is simply used without cable detection. Otherwise the first phandle must resolve, while the
// second is optional.
int usb_xcvr_attach_cables(usb_xcvr *x)
{
    of_node *np = x->dev ? x->dev->of_node : nullptr;
    if (!np || !of_property_present(np, "extcon"))
        return 0;
    x->cable_dev = extcon_get_edev_by_phandle(x->dev, 0);
    if (IS_ERR(x->cable_dev))
        return (int)PTR_ERR(x->cable_dev);
    x->id_cable_dev = extcon_get_edev_by_phandle(x->dev, 1);
    if (IS_ERR(x->id_cable_dev)) {
        // Cleared so that the error pointer is never used as a device. The ID watch below then
        // falls back to the first extcon device.
        x->id_cable_dev = nullptr;
        dev_info(x->dev, "No separate ID extcon device\n");
    }
    int ret;
    // A driver that filled in vbus_watch gets plain VBUS events. Otherwise the built-in charger
    // detection is hooked up to the four charger cables.
    if (x->vbus_watch.notifier_call) {
        ret = devm_extcon_register_notifier(x->dev, x->cable_dev, EXTCON_USB, &x->vbus_watch);
        if (ret < 0) {
            dev_err(x->dev, "register VBUS notifier failed\n");
            return ret;
        }
    } else {
        x->charger_watch.notifier_call = usb_xcvr_charger_event;
        static constexpr struct {
            u32 cable;
            const char *msg;
        } chargers[] = {{EXTCON_CHG_USB_SDP, "register extcon USB SDP failed.\n"},
                        {EXTCON_CHG_USB_CDP, "register extcon USB CDP failed.\n"},
                        {EXTCON_CHG_USB_DCP, "register extcon USB DCP failed.\n"},
                        {EXTCON_CHG_USB_ACA, "register extcon USB ACA failed.\n"}};
        for (const auto &c : chargers) {
            ret = devm_extcon_register_notifier(x->dev, x->cable_dev, c.cable, &x->charger_watch);
            if (ret) {
                dev_err(x->dev, "%s", c.msg);
                return ret;
            }
        }
    }
    if (x->id_watch.notifier_call) {
        extcon_dev *id_ext = x->id_cable_dev ? x->id_cable_dev : x->cable_dev;
        ret = devm_extcon_register_notifier(x->dev, id_ext, EXTCON_USB_HOST, &x->id_watch);
        if (ret < 0) {
            dev_err(x->dev, "register ID notifier failed\n");
            return ret;
        }
    }
    // Takes a first reading, because a charger attached before the watch was registered would
    // otherwise go unreported until its next change.
    if (x->charger_watch.notifier_call)
        usb_xcvr_read_charger(x);
    return 0;
}

// The references a lookup took, dropped by a managed record's release.
struct phy_devres {
    usb_xcvr *x;
    notifier_entry *nb;
};

void devm_usb_phy_release(device *, void *res) { usb_put_phy(static_cast<phy_devres *>(res)->x); }
void devm_usb_phy_release2(device *, void *res)
{
    auto *r = static_cast<phy_devres *>(res);
    // The listener leaves the chain before the reference is dropped, because the chain is stored
    // inside the transceiver itself. The listener is null when the caller asked for none.
    if (r->nb)
        (void)atomic_notifier_chain_unregister(&r->x->events, r->nb);
    usb_put_phy(r->x);
}
int devm_usb_phy_match(device *, void *res, void *match_data)
{
    return static_cast<phy_devres *>(res)->x == match_data;
}

// What every added transceiver gets before it joins the list.
int usb_xcvr_prepare(usb_xcvr *x)
{
    // Must come before the cables are attached: attaching can queue charger_work, which has to be
    // initialised by then, and a later init would overwrite the charger state just read.
    usb_charger_init(x);
    int ret = usb_xcvr_attach_cables(x);
    if (ret)
        return ret;
    // The chain starts out empty here, so listeners belong on it only after the transceiver has
    // been added.
    x->events.head = nullptr;
    return 0;
}

} // namespace

// Adds a transceiver that is looked up by type, with at most one per type accepted here. xcvr_type
// must be zero on entry and is written only once the add succeeds, so it stays zero after -EBUSY
// or a failed prepare.
int usb_add_phy(usb_xcvr *x, u32 type)
{
    if (x->xcvr_type) {
        dev_err(x->dev, "not accepting initialized PHY %s\n", x->xcvr_name);
        return -EINVAL;
    }
    int ret = usb_xcvr_prepare(x);
    if (ret)
        return ret;
    irq_save_guard irqs;
    usb_xcvr *p;
    list_for_each_entry(p, &phy_list, link) {
        if (p->xcvr_type == type) {
            dev_err(x->dev, "transceiver type %s already exists\n", usb_phy_type_string(type));
            return -EBUSY;
        }
    }
    x->xcvr_type = type;
    list_add_tail(&x->link, &phy_list);
    return 0;
}

// Adds a transceiver meant to be found through its device's node, which is why a device is
// required. xcvr_type is left as the driver set it, and duplicates are not rejected.
int usb_add_phy_dev(usb_xcvr *x)
{
    if (!x->dev) {
        pr_err("no device provided for PHY\n");
        return -EINVAL;
    }
    int ret = usb_xcvr_prepare(x);
    if (ret)
        return ret;
    irq_save_guard irqs;
    list_add_tail(&x->link, &phy_list);
    return 0;
}

void usb_remove_phy(usb_xcvr *x)
{
    if (!x)
        return;
    irq_save_guard irqs;
    // Leaves the link pointing to itself, so removing the same transceiver twice does no harm.
    // References held by users are not touched.
    list_del_init(&x->link);
}

// A successful lookup holds the owner module and the device, and usb_put_phy gives both back. Each
// failure is reported as -ENODEV.
usb_xcvr *usb_get_phy(u32 type)
{
    irq_save_guard irqs;
    usb_xcvr *x = find_phy(type);
    if (IS_ERR(x) || !try_module_get(owner_of(x)))
        return ERR_PTR<usb_xcvr>(-ENODEV);
    get_device(x->dev);
    return x;
}

usb_xcvr *devm_usb_get_phy(device *dev, u32 type)
{
    // The record is allocated before the lookup, so running out of memory leaves no references to
    // undo. Its nb field stays unset, as devm_usb_phy_release does not read it.
    auto *r = static_cast<phy_devres *>(devres_alloc(devm_usb_phy_release, sizeof(phy_devres), GFP_KERNEL));
    if (!r)
        return ERR_PTR<usb_xcvr>(-ENOMEM);
    usb_xcvr *x = usb_get_phy(type);
    if (IS_ERR(x)) {
        devres_free(r);
        return x;
    }
    r->x = x;
    devres_add(dev, r);
    return x;
}

usb_xcvr *devm_usb_get_phy_by_node(device *dev, of_node *node, notifier_entry *nb)
{
    // A disabled node fails with -ENODEV rather than a deferral, since waiting for it would be
    // pointless.
    if (!of_device_is_available(node))
        return ERR_PTR<usb_xcvr>(-ENODEV);
    // Allocated ahead of the masked section because a GFP_KERNEL allocation may sleep.
    auto *r = static_cast<phy_devres *>(devres_alloc(devm_usb_phy_release2, sizeof(phy_devres), GFP_KERNEL));
    if (!r)
        return ERR_PTR<usb_xcvr>(-ENOMEM);
    usb_xcvr *x;
    {
        irq_save_guard irqs;
        x = find_phy_by_node(node);
        if (IS_ERR(x)) {
            devres_free(r);
            return x;
        }
        if (!try_module_get(owner_of(x))) {
            devres_free(r);
            return ERR_PTR<usb_xcvr>(-ENODEV);
        }
        if (nb)
            (void)atomic_notifier_chain_register(&x->events, nb);
        r->x = x;
        r->nb = nb;
        devres_add(dev, r);
    }
    get_device(x->dev);
    return x;
}

// Yields -EINVAL if the device has no node and -ENODEV if the phandle does not resolve. A node
// that is available but has no transceiver yet gives -EPROBE_DEFER.
usb_xcvr *devm_usb_get_phy_by_phandle(device *dev, const char *phandle, u8 index)
{
    if (!dev->of_node)
        return ERR_PTR<usb_xcvr>(-EINVAL);
    of_node *node = of_parse_phandle(dev->of_node, phandle, index);
    if (!node)
        return ERR_PTR<usb_xcvr>(-ENODEV);
    return devm_usb_get_phy_by_node(dev, node, nullptr);
}

void usb_put_phy(usb_xcvr *x)
{
    if (!x)
        return;
    put_device(x->dev);
    module_put(owner_of(x));
}

// Releases the record so that the references it holds go with it.
void devm_usb_put_phy(device *dev, usb_xcvr *x)
{
    int r = devres_release(dev, devm_usb_phy_release, devm_usb_phy_match, x);
    // Managed records are identified by their release function, so the second kind, made by the
    // node lookup, needs its own attempt when the first finds nothing.
    if (r)
        r = devres_release(dev, devm_usb_phy_release2, devm_usb_phy_match, x);
    if (r)
        WARN_ONCE(true, "%s %s: couldn't find PHY resource\n", dev_driver_string(dev), dev_name(dev));
}

void usb_phy_set_event(usb_xcvr *x, u32 event) { x->recent_event = event; }

void usb_phy_get_charger_current(usb_xcvr *x, unsigned int *min, unsigned int *max)
{
    switch (x->charger_type) {
    case SDP_TYPE:
        *min = x->charger_limits.sdp_min;
        *max = x->charger_limits.sdp_max;
        break;
    case DCP_TYPE:
        *min = x->charger_limits.dcp_min;
        *max = x->charger_limits.dcp_max;
        break;
    case CDP_TYPE:
        *min = x->charger_limits.cdp_min;
        *max = x->charger_limits.cdp_max;
        break;
    case ACA_TYPE:
        *min = x->charger_limits.aca_min;
        *max = x->charger_limits.aca_max;
        break;
    default:
        *min = 0;
        *max = 0;
        break;
    }
}

// Stores a new maximum for the current charger type and queues a report to pass it on. With SDP, a
// request for 1500 is stored as 900, while 300 is stored unchanged. For an unknown type nothing is
// stored or queued.
void usb_phy_set_charger_current(usb_xcvr *x, unsigned int mA)
{
    u32 *max;
    unsigned int cap;
    switch (x->charger_type) {
    case SDP_TYPE:
        max = &x->charger_limits.sdp_max;
        cap = 900;
        break;
    case DCP_TYPE:
        max = &x->charger_limits.dcp_max;
        cap = 5000;
        break;
    case CDP_TYPE:
        max = &x->charger_limits.cdp_max;
        cap = 5000;
        break;
    case ACA_TYPE:
        max = &x->charger_limits.aca_max;
        cap = 5000;
        break;
    default:
        return;
    }
    if (*max == mA)
        return;
    *max = mA < cap ? mA : cap;
    queue_work(system_wq, &x->charger_work);
}

// Works only for transceivers with a detect_charger hook, and repeating the current state does
// nothing. The hook runs in the caller's context, before the report is queued, so the report finds
// the type already settled.
void usb_phy_set_charger_state(usb_xcvr *x, u32 state)
{
    if (x->charger_state == state || !x->detect_charger)
        return;
    x->charger_state = state;
    x->charger_type = state == USB_CHARGER_PRESENT ? x->detect_charger(x) : UNKNOWN_TYPE;
    queue_work(system_wq, &x->charger_work);
}

// Turns the "phy_type" property into its index in phy_modes, so "ulpi" gives 3. A missing property
// and an unlisted name both give the unknown mode.
u32 of_usb_get_phy_mode(of_node *np)
{
    const char *phy_type;
    if (of_property_read_string(np, "phy_type", &phy_type) < 0)
        return USBPHY_INTERFACE_MODE_UNKNOWN;
    for (u32 i = 1; i < sizeof(phy_modes) / sizeof(phy_modes[0]); i++)
        if (!strcmp(phy_type, phy_modes[i]))
            return i;
    return USBPHY_INTERFACE_MODE_UNKNOWN;
}
