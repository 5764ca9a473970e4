// The "netdev" trigger: an LED that shows a network device's link and
// blinks on its traffic, following the device by name through
// registration, renaming and removal.
#include <morvu/leds.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>
#include <morvu/hardirq.h>
#include <morvu/sysfs.h>
#include <morvu/kstrtox.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/jiffies.h>
#include <morvu/init.h>
#include <morvu/errno.h>
#include <net/net_namespace.h>
#include <uapi/errno.h>

namespace {

// Mode bits.
constexpr unsigned int NETDEV_LED_LINK = 0;
constexpr unsigned int NETDEV_LED_TX = 1;
constexpr unsigned int NETDEV_LED_RX = 2;
// Unlike the three bits above, which hold the user's choices from the link, tx and rx files, this
// one records whether the followed device has a carrier. No file writes it directly.
constexpr unsigned int NETDEV_LED_MODE_LINKUP = 3;

constexpr unsigned int NETDEV_INTERVAL_MIN_MS = 5;
constexpr unsigned int NETDEV_INTERVAL_MAX_MS = 10000;

// State of one LED on this trigger. The work item samples traffic and the notifier tracks the
// device; both are embedded, so their callbacks recover this struct with container_of.
struct led_netdev_data {
    delayed_work_item work;
    notifier_entry notifier;
    led_classdev *led;
    // Holds a counted reference while set; null when no name is given or no device with that name
    // exists at present.
    net_device *net_dev;
    char device_name[IFNAMSIZ];
    // Kept in jiffies, while the file reads and writes milliseconds.
    unsigned long interval;
    // Low 32 bits of the last packet sum. It is only compared for inequality, so wraparound does
    // no harm to the detection of traffic.
    u32 last_activity;
    unsigned long mode;
    spinlock_t lock;
};

led_netdev_data *trig_data_of(device *dev)
{
    return static_cast<led_netdev_data *>(static_cast<led_classdev *>(dev_get_drvdata(dev))->trigger_data);
}

// Bits are numbers, not masks: bit 2 tests 1 << 2 = 4. The mode helpers use atomic operations
// because mode_store changes bits without taking the lock.
bool mode_test(const led_netdev_data *td, unsigned int bit)
{
    return __atomic_load_n(&td->mode, __ATOMIC_RELAXED) & (1ul << bit);
}
void mode_set(led_netdev_data *td, unsigned int bit) { __atomic_fetch_or(&td->mode, 1ul << bit, __ATOMIC_RELAXED); }
void mode_clear(led_netdev_data *td, unsigned int bit)
{
    __atomic_fetch_and(&td->mode, ~(1ul << bit), __ATOMIC_RELAXED);
}

// The mode bits and device changed: the LED's resting state, and the
// sampling when traffic is shown.
void set_baseline_state(led_netdev_data *td)
{
    // Callers cancel the work first and then call this, which queues it again only if it is still
    // needed.
    led_classdev *led = td->led;
    // A lit LED's current level is remembered as the level for later blinks. An LED that is off
    // keeps the earlier value, or gets the maximum if there is none.
    if (led->brightness)
        led->blink_brightness = led->brightness;
    if (!led->blink_brightness)
        led->blink_brightness = led->max_brightness;
    // Without a carrier the LED goes dark and no sampling is queued; a later device event or a
    // write to one of the files starts it again.
    if (!mode_test(td, NETDEV_LED_MODE_LINKUP)) {
        led_set_brightness(led, 0);
        return;
    }
    led_set_brightness(led, mode_test(td, NETDEV_LED_LINK) ? led->blink_brightness : 0);
    if (mode_test(td, NETDEV_LED_TX) || mode_test(td, NETDEV_LED_RX))
        queue_delayed_work(system_wq, &td->work, 0);
}

void netdev_trig_work(work_item *work)
{
    // Runs without td->lock. The code that replaces net_dev cancels this work synchronously
    // beforehand, so it must keep doing so.
    auto *td = container_of(to_delayed_work(work), led_netdev_data, work);
    if (!td->net_dev) {
        led_set_brightness(td->led, 0);
        return;
    }
    bool tx = mode_test(td, NETDEV_LED_TX);
    bool rx = mode_test(td, NETDEV_LED_RX);
    if (!tx && !rx)
        return;
    rtnl_link_stats64 storage;
    const rtnl_link_stats64 *stats = dev_get_stats(td->net_dev, &storage);
    // Only the chosen directions count: with tx and rx both set, 10 sent and 5 received packets
    // give 15; with tx alone, 10.
    u32 activity = (u32)((tx ? stats->tx_packets : 0) + (rx ? stats->rx_packets : 0));
    if (activity != td->last_activity) {
        led_stop_software_blink(td->led);
        unsigned long interval = jiffies_to_msecs((u32)td->interval);
        // With the link shown the LED rests on and blinks off.
        int invert = mode_test(td, NETDEV_LED_LINK) ? 1 : 0;
        led_blink_set_oneshot(td->led, &interval, &interval, invert);
        td->last_activity = activity;
    }
    // A one-shot blink lasts one interval on and one off, so the next sample waits for two. The
    // default of 50 ms thus samples about every 100 ms. The early returns above skip this line and
    // so end the sampling.
    queue_delayed_work(system_wq, &td->work, td->interval * 2);
}

// Enters atomic context: nothing that sleeps may be called until unlock_bh, which undoes the two
// steps in reverse order.
void lock_bh(led_netdev_data *td)
{
    local_bh_disable();
    spin_lock(&td->lock);
}

void unlock_bh(led_netdev_data *td)
{
    spin_unlock(&td->lock);
    local_bh_enable();
}

ssize_t device_name_show(device *dev, dev_attribute *, char *buf)
{
    led_netdev_data *td = trig_data_of(dev);
    lock_bh(td);
    ssize_t len = sysfs_emit(buf, "%s\n", td->device_name);
    unlock_bh(td);
    return len;
}

ssize_t device_name_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    // The size counts a trailing newline, and one byte must remain for the terminator written at
    // device_name[size].
    if (size >= IFNAMSIZ)
        return -EINVAL;
    led_netdev_data *td = trig_data_of(dev);
    // This waits for a running sample and may sleep, so it has to come before the spinlock is
    // taken. It also keeps the work from using the device whose reference is dropped below.
    cancel_delayed_work_sync(&td->work);

    lock_bh(td);
    if (td->net_dev) {
        dev_put(td->net_dev);
        td->net_dev = nullptr;
    }
    memcpy(td->device_name, buf, size);
    // For "eth0\n" the size is 5: index 5 gets the terminator, then the newline at index 4 is cut,
    // leaving "eth0". A lone newline leaves an empty name, which ends the following of a device.
    td->device_name[size] = 0;
    if (size > 0 && td->device_name[size - 1] == '\n')
        td->device_name[size - 1] = 0;
    // The lookup takes a reference that is held in net_dev. If no such device exists, the name is
    // still kept, so that netdev_trig_notify can pick the device up when it is registered or
    // renamed to it.
    if (td->device_name[0])
        td->net_dev = dev_get_by_name(&init_net, td->device_name);
    mode_clear(td, NETDEV_LED_MODE_LINKUP);
    if (td->net_dev && netif_carrier_ok(td->net_dev))
        mode_set(td, NETDEV_LED_MODE_LINKUP);
    // The new device's counters bear no relation to the old ones, so the first sample blinks if it
    // has any counted packets.
    td->last_activity = 0;
    set_baseline_state(td);
    unlock_bh(td);
    return (ssize_t)size;
}

ssize_t mode_show(device *dev, char *buf, unsigned int bit)
{
    return sysfs_emit(buf, "%u\n", mode_test(trig_data_of(dev), bit) ? 1u : 0u);
}

ssize_t mode_store(device *dev, const char *buf, size_t size, unsigned int bit)
{
    led_netdev_data *td = trig_data_of(dev);
    unsigned long state;
    int ret = kstrtoul(buf, 0, &state);
    if (ret)
        return ret;
    // The input is parsed before this, so a malformed write leaves the sampling undisturbed. Any
    // nonzero number sets the bit.
    cancel_delayed_work_sync(&td->work);
    if (state)
        mode_set(td, bit);
    else
        mode_clear(td, bit);
    set_baseline_state(td);
    return (ssize_t)size;
}

ssize_t link_show(device *dev, dev_attribute *, char *buf) { return mode_show(dev, buf, NETDEV_LED_LINK); }
ssize_t link_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    return mode_store(dev, buf, size, NETDEV_LED_LINK);
}
ssize_t tx_show(device *dev, dev_attribute *, char *buf) { return mode_show(dev, buf, NETDEV_LED_TX); }
ssize_t tx_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    return mode_store(dev, buf, size, NETDEV_LED_TX);
}
ssize_t rx_show(device *dev, dev_attribute *, char *buf) { return mode_show(dev, buf, NETDEV_LED_RX); }
ssize_t rx_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    return mode_store(dev, buf, size, NETDEV_LED_RX);
}

ssize_t interval_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs((u32)trig_data_of(dev)->interval));
}

// A value outside the range is refused rather than silently dropped.
ssize_t interval_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    led_netdev_data *td = trig_data_of(dev);
    unsigned long value;
    int ret = kstrtoul(buf, 0, &value);
    if (ret)
        return ret;
    // Checked on the full unsigned long, before the cast to u32 below, so a huge value cannot be
    // truncated into the valid range.
    if (value < NETDEV_INTERVAL_MIN_MS || value > NETDEV_INTERVAL_MAX_MS)
        return -EINVAL;
    cancel_delayed_work_sync(&td->work);
    td->interval = msecs_to_jiffies((u32)value);
    set_baseline_state(td);
    return (ssize_t)size;
}

bool watched_event(unsigned long evt)
{
    return evt == NETDEV_UP || evt == NETDEV_DOWN || evt == NETDEV_CHANGE || evt == NETDEV_REGISTER ||
           evt == NETDEV_UNREGISTER || evt == NETDEV_CHANGENAME;
}

// Each attached LED has its own notifier, so each one filters the events for its own device.
int netdev_trig_notify(notifier_entry *nb, unsigned long evt, void *info)
{
    net_device *dev = netdev_notifier_info_to_dev(info);
    auto *td = container_of(nb, led_netdev_data, notifier);
    if (!watched_event(evt))
        return NOTIFY_DONE;
    // The name matters only when a device appears or is renamed; for the other events it must
    // already be the one held in net_dev. A followed device that is renamed to something else
    // stays followed, since the pointer still matches.
    bool named = (evt == NETDEV_REGISTER || evt == NETDEV_CHANGENAME) && td->device_name[0] &&
                 !strcmp(dev->name, td->device_name);
    if (dev != td->net_dev && !named)
        return NOTIFY_DONE;

    // Comes after the filter, so events of other devices do not interrupt the sampling, and before
    // the lock, because it may sleep.
    cancel_delayed_work_sync(&td->work);
    lock_bh(td);
    // Link-up is cleared for each event and set again only where a carrier is found. NETDEV_DOWN
    // therefore needs no case of its own, and a newly registered device counts as down until a
    // later event finds its carrier.
    mode_clear(td, NETDEV_LED_MODE_LINKUP);
    switch (evt) {
    case NETDEV_CHANGENAME:
        if (netif_carrier_ok(dev))
            mode_set(td, NETDEV_LED_MODE_LINKUP);
        [[fallthrough]];
    case NETDEV_REGISTER:
        // The new reference is taken before the old one is dropped, because on a rename both can
        // be the same device and the put could otherwise release the last reference.
        dev_hold(dev);
        dev_put(td->net_dev);
        td->net_dev = dev;
        break;
    case NETDEV_UNREGISTER:
        // The reference must be given up here, as the device cannot finish unregistering while it
        // is held. The name stays, so a device registered under it later is followed again.
        dev_put(td->net_dev);
        td->net_dev = nullptr;
        break;
    case NETDEV_UP:
    case NETDEV_CHANGE:
        if (netif_carrier_ok(dev))
            mode_set(td, NETDEV_LED_MODE_LINKUP);
        break;
    default:
        break;
    }
    set_baseline_state(td);
    unlock_bh(td);
    return NOTIFY_DONE;
}

constinit dev_attribute dev_attr_device_name = {{"device_name", 0644}, device_name_show, device_name_store};
constinit dev_attribute dev_attr_link = {{"link", 0644}, link_show, link_store};
constinit dev_attribute dev_attr_tx = {{"tx", 0644}, tx_show, tx_store};
constinit dev_attribute dev_attr_rx = {{"rx", 0644}, rx_show, rx_store};
constinit dev_attribute dev_attr_interval = {{"interval", 0644}, interval_show, interval_store};
constinit attribute *netdev_trig_attrs[] = {&dev_attr_device_name.attr, &dev_attr_link.attr, &dev_attr_tx.attr,
                                            &dev_attr_rx.attr, &dev_attr_interval.attr, nullptr};
// A group without a name puts its files directly in the LED's own directory, not in a
// subdirectory.
constinit attribute_group netdev_trig_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                               .attrs = netdev_trig_attrs, .bin_attrs = nullptr};
constinit const attribute_group *netdev_trig_groups[] = {&netdev_trig_group, nullptr};

int netdev_trig_activate(led_classdev *led)
{
    auto *td = static_cast<led_netdev_data *>(kzalloc(sizeof(led_netdev_data), GFP_KERNEL));
    if (!td)
        return -ENOMEM;
    // The notifier can be called as soon as it is registered, so the lock, the work and the fields
    // must be ready before that. The zeroed memory gives an empty device name and no mode bits, so
    // the LED shows nothing until the files are written.
    spin_lock_init(&td->lock);
    INIT_DELAYED_WORK(&td->work, netdev_trig_work);
    td->notifier.notifier_call = netdev_trig_notify;
    td->notifier.priority = 10;
    td->led = led;
    td->interval = msecs_to_jiffies(50);
    led->trigger_data = td;
    int ret = register_netdevice_notifier(&td->notifier);
    if (ret) {
        led->trigger_data = nullptr;
        kfree(td);
    }
    return ret;
}

void netdev_trig_deactivate(led_classdev *led)
{
    // The order matters: the notifier can queue the work, so it goes first, then the work is
    // cancelled, and only then are the device reference and the memory released.
    auto *td = static_cast<led_netdev_data *>(led->trigger_data);
    (void)unregister_netdevice_notifier(&td->notifier);
    cancel_delayed_work_sync(&td->work);
    dev_put(td->net_dev);
    led->trigger_data = nullptr;
    kfree(td);
}

constinit led_trigger netdev_led_trigger = {
    .name = "netdev",
    .activate = netdev_trig_activate,
    .deactivate = netdev_trig_deactivate,
    .groups = netdev_trig_groups,
};

int netdev_trig_init() { return led_trigger_register(&netdev_led_trigger); }
device_startup_call(netdev_trig_init);

} // namespace
