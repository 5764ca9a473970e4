// IPsec and device events: nothing here offloads ESP, so a device that
// announces it is refused, and one going away takes any states bound to it.
#include <net/xfrm.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>

int xfrm_dev_event_handler(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_DOWN:
    case NETDEV_UNREGISTER:
        if (dev->features & NETIF_F_HW_ESP)
            (void)xfrm_dev_state_flush(dev_net(dev), dev, true);
        return NOTIFY_DONE;
    case NETDEV_REGISTER:
    case NETDEV_FEAT_CHANGE:
        if (dev->features & (NETIF_F_HW_ESP | NETIF_F_HW_ESP_TX_CSUM))
            return NOTIFY_BAD;
        return NOTIFY_DONE;
    default:
        return NOTIFY_DONE;
    }
}

static constinit notifier_entry xfrm_dev_notifier = {
    .notifier_call = xfrm_dev_event_handler, .next = nullptr, .priority = 0};

void xfrm_device_glue_init()
{
    (void)register_netdevice_notifier(&xfrm_dev_notifier);
}
