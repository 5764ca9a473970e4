// The "ktnet%d" test device, its recording listener and the delayed
// reference drop, for the in-kernel suites only.
#include "ktest_netdev.h"
#include <net/rtnetlink.h>
#include <net/dev_ioctl.h>
#include <morvu/workqueue.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/xdp.h>

namespace {

int kt_open(net_device *dev)
{
    ktnet_priv *p = ktnet_of(dev);
    // A non-zero refuse_open is handed back as the open's result, and opens counts just the calls
    // that succeed.
    if (p->refuse_open)
        return p->refuse_open;
    p->opens++;
    return 0;
}

int kt_stop(net_device *dev)
{
    ktnet_of(dev)->stops++;
    return 0;
}

void kt_rx_mode(net_device *dev) { ktnet_of(dev)->rx_mode_calls++; }

int kt_set_mac(net_device *dev, void *addr)
{
    // The address comes as a sockaddr, whose first two bytes are the family, so the hardware
    // address starts at offset 2.
    memcpy(dev->dev_addr, static_cast<const char *>(addr) + 2, dev->addr_len);
    return 0;
}

int kt_change_mtu(net_device *dev, int mtu)
{
    // A refusal returns before dev->mtu is touched, so the old value stays in force. The range
    // isn't checked here; ktnet_setup puts the limits in min_mtu and max_mtu.
    if (ktnet_of(dev)->refuse_mtu)
        return ktnet_of(dev)->refuse_mtu;
    dev->mtu = (unsigned int)mtu;
    return 0;
}

int kt_ioctl(net_device *dev, ifreq_record *, int cmd)
{
    ktnet_priv *p = ktnet_of(dev);
    // Counted and remembered before the range test, so a command answered with -EOPNOTSUPP shows
    // up in the record as well.
    p->ioctl_calls++;
    p->last_ioctl = cmd;
    return cmd >= 0x89F0 && cmd <= 0x89FF ? 0 : -EOPNOTSUPP;
}

int kt_change_carrier(net_device *dev, bool on)
{
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

// An end that goes unlinks the pair first: the other end may stay up and
// keep sending (its report timers do), and the device it named is freed
// after the grace period that follows this call.
void kt_uninit(net_device *dev)
{
    ktnet_priv *p = ktnet_of(dev);
    if (net_device *peer = p->peer) {
        // The other end is cleared only if it still points back here. Both pointers are written
        // with WRITE_ONCE because the transmit paths read them without a lock, through READ_ONCE.
        if (ktnet_of(peer)->peer == dev)
            WRITE_ONCE(ktnet_of(peer)->peer, nullptr);
        WRITE_ONCE(p->peer, nullptr);
    }
}

// The crossed wire: a frame sent on one end arrives on the other.
int kt_xmit(skbuff *skb, net_device *dev)
{
    ktnet_priv *p = ktnet_of(dev);
    // A busy answer leaves the frame with the caller, so it must be neither freed nor counted
    // here. With busy at 2, two attempts are turned away and the third is sent.
    if (p->busy > 0) {
        p->busy--;
        return NETDEV_TX_BUSY;
    }
    // The marks form a ring of eight indexed by the count before it is raised: the ninth frame, at
    // xmits 8, overwrites marks[0]. Frames dropped below for want of a running peer are counted
    // too.
    p->marks[p->xmits % 8] = skb->mark;
    p->xmits++;
    net_device *peer = READ_ONCE(p->peer);
    // The drop still returns NETDEV_TX_OK, because the frame has been consumed and the caller must
    // not send it again.
    if (!peer || !netif_running(peer)) {
        dev_kfree_skb_any(skb);
        return NETDEV_TX_OK;
    }
    // The sender's socket lets go before the frame enters the peer.
    if (skb->destructor) {
        skb->destructor(skb);
        // Cleared after the call so that freeing the frame on the receiving side doesn't run the
        // destructor a second time.
        skb->destructor = nullptr;
    }
    skb->sk = nullptr;
    // eth_type_trans also makes the peer the frame's device and pulls the Ethernet header, so
    // netif_rx takes it in as a frame received by the peer.
    skb->protocol = eth_type_trans(skb, peer);
    (void)netif_rx(skb);
    return NETDEV_TX_OK;
}

constexpr netdev_ops ktnet_ops = {
    .ndo_uninit = kt_uninit,
    .ndo_open = kt_open,
    .ndo_stop = kt_stop,
    .ndo_start_xmit = kt_xmit,
    .ndo_set_rx_mode = kt_rx_mode,
    .ndo_set_mac_address = kt_set_mac,
    .ndo_do_ioctl = kt_ioctl,
    .ndo_change_mtu = kt_change_mtu,
};

void kt_tx_timeout(net_device *dev, unsigned int) { ktnet_of(dev)->tx_timeouts++; }

constexpr netdev_ops ktnet_watchdog_ops = {
    .ndo_uninit = kt_uninit,
    .ndo_open = kt_open,
    .ndo_stop = kt_stop,
    .ndo_start_xmit = kt_xmit,
    .ndo_set_rx_mode = kt_rx_mode,
    .ndo_set_mac_address = kt_set_mac,
    .ndo_do_ioctl = kt_ioctl,
    .ndo_change_mtu = kt_change_mtu,
    .ndo_tx_timeout = kt_tx_timeout,
};

// XDP frames cross the wire as copies; the frame goes back to its
// memory model at once.
int kt_xdp_xmit(net_device *dev, int n, void **frames, u32 flags)
{
    ktnet_priv *p = ktnet_of(dev);
    p->xdp_xmit_calls++;
    // Counted once per call however many frames it carries, while xdp_frames rises by one for each
    // frame.
    if (flags & 1)
        p->xdp_flushes++;
    net_device *peer = READ_ONCE(p->peer);
    for (int i = 0; i < n; i++) {
        auto *f = static_cast<xdp_frame *>(frames[i]);
        p->xdp_frames++;
        if (peer && netif_running(peer)) {
            // If the allocation fails the copy is lost without an error; the original is still
            // counted and returned to its memory model below.
            if (skbuff *skb = alloc_skb(f->len + 64, GFP_ATOMIC)) {
                skb_reserve(skb, 64);
                memcpy(skb_put(skb, f->len), f->data, f->len);
                skb->protocol = eth_type_trans(skb, peer);
                (void)netif_rx(skb);
            }
        }
        xdp_return_frame_rx_napi(f);
    }
    // Reports all n frames as taken, which matches the loop: each one was given back, delivered or
    // not, so the caller must not free any.
    return n;
}

constexpr netdev_ops ktnet_xdp_ops = {
    .ndo_uninit = kt_uninit,
    .ndo_open = kt_open,
    .ndo_stop = kt_stop,
    .ndo_start_xmit = kt_xmit,
    .ndo_set_rx_mode = kt_rx_mode,
    .ndo_set_mac_address = kt_set_mac,
    .ndo_do_ioctl = kt_ioctl,
    .ndo_change_mtu = kt_change_mtu,
    .ndo_xdp_xmit = kt_xdp_xmit,
};

constexpr netdev_ops ktnet_carrier_ops = {
    .ndo_uninit = kt_uninit,
    .ndo_open = kt_open,
    .ndo_stop = kt_stop,
    .ndo_start_xmit = kt_xmit,
    .ndo_set_rx_mode = kt_rx_mode,
    .ndo_set_mac_address = kt_set_mac,
    .ndo_do_ioctl = kt_ioctl,
    .ndo_change_mtu = kt_change_mtu,
    .ndo_change_carrier = kt_change_carrier,
};

int kt_vid_add(net_device *dev, u16, u16)
{
    ktnet_of(dev)->vid_adds++;
    return 0;
}

int kt_vid_kill(net_device *dev, u16, u16)
{
    ktnet_priv *p = ktnet_of(dev);
    // The call is counted even when refuse_kill makes it fail; a refuse_kill of 0 means success.
    p->vid_kills++;
    return p->refuse_kill;
}

constexpr netdev_ops ktnet_vlan_filter_ops = {
    .ndo_uninit = kt_uninit,
    .ndo_open = kt_open,
    .ndo_stop = kt_stop,
    .ndo_start_xmit = kt_xmit,
    .ndo_set_rx_mode = kt_rx_mode,
    .ndo_set_mac_address = kt_set_mac,
    .ndo_do_ioctl = kt_ioctl,
    .ndo_change_mtu = kt_change_mtu,
    .ndo_vlan_rx_add_vid = kt_vid_add,
    .ndo_vlan_rx_kill_vid = kt_vid_kill,
};

// The Ethernet shape without an Ethernet layer: type, lengths and flags.
void ktnet_setup(net_device *dev)
{
    // The default table. The allocation variants replace it after alloc_netdev_mqs has run this
    // setup and before the device is registered.
    dev->dev_ops = &ktnet_ops;
    dev->type = 1;
    dev->addr_len = 6;
    dev->hard_header_len = 14;
    dev->min_header_len = 14;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 1500;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->tx_queue_len = 1000;
    memset(dev->broadcast, 0xff, 6);
}

int record(notifier_entry *, unsigned long event, void *info)
{
    // Once the array is full, later events are dropped and the count stays at KTNET_EVENTS, which
    // keeps the scan in ktnet_events_of within bounds.
    if (ktnet_event_count < KTNET_EVENTS)
        ktnet_events[ktnet_event_count++] = {event, netdev_notifier_info_to_dev(info)->ifindex};
    return NOTIFY_DONE;
}

struct held_ref {
    delayed_work_item work;
    net_device *dev;
    bool busy;
};
void drop_held(work_item *w);
constinit held_ref held = {DELAYED_WORK_ITEM_INIT(held.work, drop_held), nullptr, false};

void drop_held(work_item *w)
{
    // The work item is embedded in held_ref, so the record is recovered from the pointer the
    // workqueue passes in.
    held_ref *h = container_of(to_delayed_work(w), held_ref, work);
    dev_put(h->dev);
    // Lowered after dev_put, so busy stays true for as long as the delayed reference is held.
    h->busy = false;
}

} // namespace

ktnet_event ktnet_events[KTNET_EVENTS];
unsigned int ktnet_event_count;
notifier_entry ktnet_recorder = {record, nullptr, 0};

unsigned int ktnet_events_of(unsigned long event, int ifindex)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < ktnet_event_count; i++)
        n += ktnet_events[i].event == event && ktnet_events[i].ifindex == ifindex;
    return n;
}

net_device *ktnet_alloc(unsigned int txqs, unsigned int rxqs, bool carrier_slot)
{
    net_device *dev = alloc_netdev_mqs((int)sizeof(ktnet_priv), "ktnet%d", NET_NAME_ENUM, ktnet_setup, txqs, rxqs);
    if (dev && carrier_slot)
        dev->dev_ops = &ktnet_carrier_ops;
    if (dev) {
        // The counter is shared by all the allocation variants, so two devices allocated in a row
        // differ in the last byte: the first ends in 1, the second in 2.
        static u8 next = 1;
        const u8 mac[6] = {0x02, 0x6b, 0x74, 0, 0, next++};
        memcpy(dev->dev_addr, mac, 6);
    }
    return dev;
}

net_device *ktnet_alloc_watchdog(int watchdog_timeo)
{
    net_device *dev = ktnet_alloc(1, 1);
    if (dev) {
        dev->dev_ops = &ktnet_watchdog_ops;
        dev->watchdog_timeo = watchdog_timeo;
    }
    return dev;
}

net_device *ktnet_alloc_vlan_filter()
{
    net_device *dev = ktnet_alloc(1, 1);
    if (dev) {
        dev->dev_ops = &ktnet_vlan_filter_ops;
        // The feature bit goes with the add and kill callbacks in the table above, and is set
        // before registration so the device is announced with it.
        dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
        dev->hw_features |= NETIF_F_HW_VLAN_CTAG_FILTER;
    }
    return dev;
}

static bool ktnet_pair_with(net_device **a, net_device **b, const netdev_ops *ops)
{
    *a = ktnet_alloc(1, 1);
    *b = ktnet_alloc(1, 1);
    if (!*a || !*b)
        return false;
    if (ops) {
        (*a)->dev_ops = ops;
        (*b)->dev_ops = ops;
    }
    // Linked before either end is registered, since a registered device can be opened and made to
    // send at once.
    ktnet_of(*a)->peer = *b;
    ktnet_of(*b)->peer = *a;
    if (register_netdev(*a)) {
        free_netdev(*a);
        free_netdev(*b);
        return false;
    }
    if (register_netdev(*b)) {
        // The first end is registered by now and needs the full removal. It must go before the
        // second is freed, because kt_uninit follows the peer pointer into the second end's
        // private data.
        ktnet_unregister(*a);
        free_netdev(*b);
        return false;
    }
    return true;
}

bool ktnet_pair(net_device **a, net_device **b) { return ktnet_pair_with(a, b, nullptr); }
bool ktnet_xdp_pair(net_device **a, net_device **b) { return ktnet_pair_with(a, b, &ktnet_xdp_ops); }

void ktnet_unregister(net_device *dev)
{
    // unregister_netdevice needs the rtnl lock held, and it is taken here, so a caller must not
    // already hold it.
    rtnl_lock();
    unregister_netdevice(dev);
    free_netdev(dev);
    rtnl_unlock();
}

void ktnet_hold_for(net_device *dev, unsigned int ms)
{
    held.dev = dev;
    held.busy = true;
    // The reference is taken and the record filled before the work is queued; with a short delay
    // drop_held could otherwise run first and put a reference not yet taken.
    dev_hold(dev);
    queue_delayed_work(system_wq, &held.work, msecs_to_jiffies(ms));
}

// The test image's first devices: a crossed pair for the user tier.
static int __init ktnet_boot_pair()
{
    net_device *a, *b;
    if (!ktnet_pair(&a, &b))
        pr_err("ktnet: the test pair did not register\n");
    // A failed pair is only logged and the call still returns 0. On success the local pointers are
    // let go and the registered devices stay.
    return 0;
}
late_startup_call(ktnet_boot_pair);
