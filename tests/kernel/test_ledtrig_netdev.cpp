// The "netdev" LED trigger on a test light watching "lo" and a ktnet pair:
// its files and their limits, link shown by carrier, a one-shot blink on
// new packets, following a device renamed to the configured name, and
// letting go of a device that unregisters.
#include <morvu/ktest.h>
#include <morvu/leds.h>
#include <morvu/netdevice.h>
#include <morvu/timer.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <net/rtnetlink.h>
#include "ktest_netdev.h"

namespace {

unsigned int kt_level, kt_offs;
void kt_set(led_classdev *, unsigned int v)
{
    kt_level = v;
    kt_offs += v == 0;
}

dev_attribute *file_of(const attribute_group *const *groups, const char *name)
{
    for (const attribute_group *const *g = groups; g && *g; g++)
        for (attribute **a = (*g)->attrs; *a; a++)
            if (!strcmp((*a)->name, name))
                return container_of(*a, dev_attribute, attr);
    return nullptr;
}

// The attached trigger's files.
ssize_t trig_store(led_classdev *led, const char *name, const char *text)
{
    dev_attribute *da = led->trigger ? file_of(led->trigger->groups, name) : nullptr;
    return da ? da->store(led->dev, da, text, strlen(text)) : -ENOENT;
}

const char *trig_show(led_classdev *led, const char *name)
{
    alignas(4096) static char buf[4096]; // sysfs_emit wants a page
    dev_attribute *da = led->trigger ? file_of(led->trigger->groups, name) : nullptr;
    if (!da || da->show(led->dev, da, buf) < 0)
        return "(none)";
    return buf;
}

void carrier(net_device *dev, bool on)
{
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    rtnl_lock();
    (void)call_netdevice_notifiers(NETDEV_CHANGE, dev);
    rtnl_unlock();
}

} // namespace

KTEST(ledtrig_netdev, files_link_and_traffic)
{
    static led_classdev led;
    led = {};
    led.name = "ktest-netdev";
    led.brightness_set = kt_set;
    KT_EXPECT_EQ(led_classdev_register(nullptr, &led), 0);
    KT_EXPECT_EQ(led_trigger_store(led.dev, "netdev\n", 7), 7l);
    KT_EXPECT(led.trigger && !strcmp(led.trigger->name, "netdev"));

    // Out-of-range intervals are refused and leave the interval alone.
    KT_EXPECT_STREQ(trig_show(&led, "interval"), "50\n");
    KT_EXPECT_EQ(trig_store(&led, "interval", "4"), (long)-EINVAL);
    KT_EXPECT_EQ(trig_store(&led, "interval", "10001\n"), (long)-EINVAL);
    KT_EXPECT_EQ(trig_store(&led, "interval", "x"), (long)-EINVAL);
    KT_EXPECT_STREQ(trig_show(&led, "interval"), "50\n");
    KT_EXPECT_EQ(trig_store(&led, "interval", "0x64"), 4l);
    KT_EXPECT_STREQ(trig_show(&led, "interval"), "100\n");

    // Names: 15 bytes with the newline are the most a write may carry.
    KT_EXPECT_EQ(trig_store(&led, "device_name", "abcdefghijklmnop"), (long)-EINVAL);
    KT_EXPECT_EQ(trig_store(&led, "device_name", "abcdefghijklmno\n"), (long)-EINVAL);
    KT_EXPECT_EQ(trig_store(&led, "device_name", "abcdefghijklmn\n"), 15l);
    KT_EXPECT_STREQ(trig_show(&led, "device_name"), "abcdefghijklmn\n");

    // "lo" always has carrier: "link" lights the LED, clearing it darkens it.
    KT_EXPECT_EQ(trig_store(&led, "device_name", "lo\n"), 3l);
    KT_EXPECT_EQ(trig_store(&led, "link", "1"), 1l);
    KT_EXPECT_STREQ(trig_show(&led, "link"), "1\n");
    KT_EXPECT_EQ(kt_level, 255u);
    KT_EXPECT_EQ(trig_store(&led, "link", "0"), 1l);
    KT_EXPECT_EQ(kt_level, 0u);
    KT_EXPECT_EQ(trig_store(&led, "link", "y"), (long)-EINVAL);

    net_device *a = nullptr, *b = nullptr;
    KT_EXPECT(ktnet_pair(&a, &b));
    if (!a || !b)
        return;
    char name[IFNAMSIZ + 1];
    strcpy(name, a->name);
    strcat(name, "\n");
    KT_EXPECT_EQ(trig_store(&led, "device_name", name), (long)strlen(name));
    KT_EXPECT_EQ(trig_store(&led, "link", "1"), 1l);
    carrier(a, false);
    KT_EXPECT_EQ(kt_level, 0u);
    carrier(a, true);
    KT_EXPECT_EQ(kt_level, 255u);

    // New transmitted packets blink the lit LED off once for the interval;
    // received ones are not counted while "rx" is off.
    KT_EXPECT_EQ(trig_store(&led, "interval", "20"), 2l);
    KT_EXPECT_EQ(trig_store(&led, "tx", "1"), 1l);
    KT_EXPECT_STREQ(trig_show(&led, "tx"), "1\n");
    KT_EXPECT_STREQ(trig_show(&led, "rx"), "0\n");
    msleep(150);
    unsigned int offs = kt_offs;
    a->stats.rx_packets += 5;
    msleep(150);
    KT_EXPECT_EQ(kt_offs, offs);
    a->stats.tx_packets += 3;
    msleep(150);
    KT_EXPECT_EQ(kt_offs, offs + 1);
    KT_EXPECT_EQ(kt_level, 255u);
    KT_EXPECT(led.work_flags & (1ul << LED_BLINK_INVERT));
    KT_EXPECT_EQ(led.blink_delay_on, 20ul);
    KT_EXPECT_EQ(trig_store(&led, "tx", "0"), 1l);

    // Renaming another device to the configured name moves the LED to it.
    KT_EXPECT_EQ(trig_store(&led, "device_name", "ktled0"), 6l);
    KT_EXPECT_EQ(kt_level, 0u);
    rtnl_lock();
    KT_EXPECT_EQ(dev_rename(b, "ktled0"), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(kt_level, 255u);
    carrier(b, false);
    KT_EXPECT_EQ(kt_level, 0u);

    // Unregistration drops the held reference (else it would wait forever).
    carrier(b, true);
    KT_EXPECT_EQ(kt_level, 255u);
    ktnet_unregister(b);
    KT_EXPECT_EQ(kt_level, 0u);
    ktnet_unregister(a);

    KT_EXPECT_EQ(led_trigger_store(led.dev, "none", 4), 4l);
    KT_EXPECT(led.trigger == nullptr && led.trigger_data == nullptr);
    led_classdev_unregister(&led);
}
