// The loopback device "lo", one per network name space: whatever it
// transmits goes straight back into the receive path. The blackhole device,
// registered nowhere, frees every packet it is given; references to a
// vanished device are pointed at it. And the legacy Ethernet probe walk,
// whose lists are empty here.
#include <net/loopback.h>
#include <net/ethtool.h>
#include <net/net_namespace.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/rtnetlink.h>
#include <net/dst.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/irqflags.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/init.h>
#include <morvu/errno.h>

// Loopback.

static lo_pcpu_counters *lo_counters(const net_device *dev) { return static_cast<lo_pcpu_counters *>(dev->ml_priv); }

// The packet leaves its sender here: it is charged to the receiving side
// from now on.
static void lo_detach_from_socket(skbuff *skb)
{
    if (skb->destructor)
        skb->destructor(skb);
    skb->destructor = nullptr;
    skb->sk = nullptr;
}

static int lo_transmit(skbuff *skb, net_device *dev)
{
    if (skb_sinfo(skb)->txflags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
    skb->tstamp = 0;
    lo_detach_from_socket(skb);

    // The packet outlives the sender's borrowed route on the way back in.
    if ((skb->dst_ref & 1) && skb_dst(skb)) {
        if (dst_hold_safe(skb_dst(skb)))
            skb->dst_ref &= ~1ul;
        else
            skb->dst_ref = 0;
    }

    skb->protocol = eth_type_trans(skb, dev);
    const unsigned int len = skb->len;
    if (netif_rx(skb) == NET_RX_SUCCESS) {
        // The receive soft interrupt may transmit on lo as well.
        irq_save_guard irq;
        lo_pcpu_counters *c = lo_counters(dev);
        c->packets++;
        c->bytes += len;
    }
    return NETDEV_TX_OK;
}

void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes)
{
    *packets = 0;
    *bytes = 0;
    const lo_pcpu_counters *c = lo_counters(dev);
    if (!c)
        return;
    // Both halves of each 64-bit count belong to one update.
    irq_save_guard irq;
    *packets += c->packets;
    *bytes += c->bytes;
}

static void lo_stats_fill(net_device *dev, rtnl_link_stats64 *stats)
{
    u64 packets, bytes;
    dev_lstats_read(dev, &packets, &bytes);
    stats->rx_packets = stats->tx_packets = packets;
    stats->rx_bytes = stats->tx_bytes = bytes;
}

// May sleep: runs from registration. With one processor the
// per-processor counters are one 16-byte record (a size-16 slab object,
// so 16-byte aligned).
static int lo_dev_prepare(net_device *dev)
{
    void *c = kzalloc(sizeof(lo_pcpu_counters), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    dev->ml_priv = c;
    return 0;
}

static void lo_dev_release(net_device *dev)
{
    net_namespace *net = dev_net(dev);
    if (net->loopback_dev == dev)
        net->loopback_dev = nullptr;
    kfree(dev->ml_priv);
    dev->ml_priv = nullptr;
}

// The link of "lo" never goes down.
static u32 lo_link_always_up(net_device *) { return 1; }

static constexpr ethtool_ops loopback_ethtool_ops = {
    .read_link_up = lo_link_always_up,
    .read_timestamping_info = ethtool_op_get_ts_info,
};

static constexpr netdev_ops loopback_ops = {
    .ndo_init = lo_dev_prepare,
    .ndo_start_xmit = lo_transmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_get_stats64 = lo_stats_fill,
};

// What "lo" and "blackhole_dev" share; they differ in MTU, operations and
// the release hook.
static void lo_common_setup(net_device *dev, unsigned int mtu, const netdev_ops *ops)
{
    dev->mtu = mtu;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->type = 772; // loopback
    dev->flags = IFF_LOOPBACK;
    dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
    dev->priv_flags |= IFF_NO_QUEUE | IFF_LIVE_ADDR_CHANGE;
    dev->hw_features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED |
                       NETIF_F_LLTX | NETIF_F_NETNS_LOCAL | NETIF_F_ALL_TSO | NETIF_F_GSO_SCTP;
    dev->features = dev->hw_features | NETIF_F_SCTP_CRC | NETIF_F_RXCSUM | NETIF_F_LOOPBACK;
    dev->dev_ops = ops;
    dev->needs_free_netdev = true;
}

static void lo_dev_setup(net_device *dev)
{
    lo_common_setup(dev, 65536, &loopback_ops);
    dev->ethtool_table = &loopback_ethtool_ops;
    dev->header_ops = &eth_header_ops;
    dev->priv_destructor = lo_dev_release;
}

int lo_ns_create(net_namespace *net)
{
    int err = -ENOMEM;
    net_device *dev = alloc_netdev(0, "lo", NET_NAME_PREDICTABLE, lo_dev_setup);
    if (dev) {
        dev->nd_net = net;
        err = register_netdev(dev);
        if (err)
            free_netdev(dev);
    }
    if (err) {
        if (net == &init_net)
            panic("loopback: Failed to register netdevice: %d\n", err);
        return err;
    }
    // The first device of every name space.
    BUG_ON(dev->ifindex != 1);
    net->loopback_dev = dev;
    return 0;
}

constinit pernet_ops loopback_net_ops = {
    .init = lo_ns_create,
};

// Blackhole.

net_device *blackhole_netdev;

static int blackhole_netdev_xmit(skbuff *skb, net_device *)
{
    kfree_skb(skb);
    if (net_ratelimit())
        pr_warn("%s(): Dropping skb.\n", "blackhole_netdev_xmit");
    return NETDEV_TX_OK;
}

static constexpr netdev_ops blackhole_netdev_ops = {
    .ndo_start_xmit = blackhole_netdev_xmit,
};

static void bh_dev_setup(net_device *dev) { lo_common_setup(dev, 68, &blackhole_netdev_ops); }

static int __init bh_dev_startup()
{
    net_device *dev = alloc_netdev(0, "blackhole_dev", NET_NAME_UNKNOWN, bh_dev_setup);
    if (!dev)
        return -ENOMEM;
    blackhole_netdev = dev;
    // The no-op discipline and the watchdog timer, as registration would
    // set them up.
    rtnl_lock();
    dev_qdisc_init_noop(dev);
    dev_activate(dev);
    rtnl_unlock();
    dev->flags |= IFF_UP | IFF_RUNNING;
    dev->nd_net = &init_net;
    return 0;
}

// Legacy probes: boards that name their Ethernet units on the command line
// ("netdev=", "ether=") and drivers that search for them. No driver here
// does, so both lists hold only their end mark.

struct old_probe_entry {
    int (*probe)(int unit);
    int status; // non-zero once an automatic probe failed
};

static constinit old_probe_entry eth_probe_list_first[] = {{nullptr, 0}};
static constinit old_probe_entry eth_probe_list_second[] = {{nullptr, 0}};

static int old_probe_list_walk(old_probe_entry *p, int unit)
{
    const unsigned long base = netdev_boot_preset_base("eth", unit);
    for (; p->probe; p++) {
        // An automatic probe that failed once is not repeated.
        if (base == 0 && p->status)
            continue;
        if (p->probe(unit) == 0)
            return 0;
        if (base == 0)
            p->status = 1;
    }
    return -ENODEV;
}

static int __init old_eth_probe_startup()
{
    for (int unit = 0; unit < 8; unit++) {
        // 1: the unit exists already.
        if (netdev_boot_preset_base("eth", unit) == 1)
            continue;
        if (old_probe_list_walk(eth_probe_list_first, unit))
            (void)old_probe_list_walk(eth_probe_list_second, unit);
    }
    return 0;
}

device_startup_call(old_eth_probe_startup);
device_startup_call(bh_dev_startup);
