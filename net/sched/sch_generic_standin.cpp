// Stand-in for the generic queueing-discipline layer until traffic control
// exists: transmit queues have no discipline to attach, start or reset, so
// activation and shutdown only keep the queue records consistent. The
// carrier reports set their bit and tell link watch.
#include <morvu/netdevice.h>
#include <morvu/bitops.h>

// The discipline every queue holds until traffic control attaches one.
struct qdisc {
    int unused;
};
constinit qdisc noop_qdisc = {0};
void dev_activate(net_device *) {}
void dev_deactivate(net_device *) {}
void dev_deactivate_many(list_head *) {}
void dev_qdisc_init_noop(net_device *) {}
void dev_qdisc_shutdown(net_device *) {}
int dev_qdisc_change_tx_queue_len(net_device *) { return 0; }
void dev_qdisc_change_real_num_tx(net_device *, unsigned int) {}
void qdisc_reset(qdisc *) {}
void netdev_watchdog_up(net_device *) {}
void __netif_schedule(qdisc *) {}

// Carrier and state reports. Only a registered device is announced.

void netif_carrier_on(net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_up_count);
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            netdev_watchdog_up(dev);
    }
}

void netif_carrier_off(net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_down_count);
        linkwatch_fire_event(dev);
    }
}
