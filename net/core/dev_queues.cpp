// Queue counts in use, traffic classes over the transmit queues, channels
// of subordinate devices, the ingress queue and device statistics.
#include <morvu/netdevice.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>

static void netif_setup_tc(net_device *dev, unsigned int txq)
{
    netdev_tc_txq *tc = &dev->tc_to_txq[0];
    if (tc->offset + tc->count > txq) {
        pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
        dev->num_tc = 0;
        return;
    }
    for (int i = 1; i < TC_BITMASK + 1; i++) {
        int q = dev->prio_tc_map[i] & TC_BITMASK;
        tc = &dev->tc_to_txq[q];
        if (tc->offset + tc->count > txq) {
            pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
                    i, q);
            if (dev->num_tc > 0)
                dev->prio_tc_map[i] = 0;
        }
    }
}

int netif_set_real_num_tx_queues(net_device *dev, unsigned int txq)
{
    if (txq < 1 || txq > dev->num_tx_queues)
        return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
        ASSERT_RTNL();
        int rc = tx_queue_objects_resize(dev, (int)dev->real_num_tx_queues, (int)txq);
        if (rc)
            return rc;
        if (dev->num_tc)
            netif_setup_tc(dev, txq);
        dev_qdisc_real_num_tx_changed(dev, txq);
        bool shrink = txq < dev->real_num_tx_queues;
        dev->real_num_tx_queues = txq;
        if (shrink) {
            synchronize_net();
            for (unsigned int i = txq; i < dev->num_tx_queues; i++)
                qdisc_reset(dev->_tx[i].qdisc_sleeping);
        }
    } else {
        dev->real_num_tx_queues = txq;
    }
    return 0;
}

int netif_set_real_num_rx_queues(net_device *dev, unsigned int rxq)
{
    if (rxq < 1 || rxq > dev->num_rx_queues)
        return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED) {
        ASSERT_RTNL();
        int rc = rx_queue_objects_resize(dev, (int)dev->real_num_rx_queues, (int)rxq);
        if (rc)
            return rc;
    }
    dev->real_num_rx_queues = rxq;
    return 0;
}

int netif_get_num_default_rss_queues() { return 1; }

void netdev_unbind_sb_channel(net_device *dev, net_device *sb_dev)
{
    memset(sb_dev->tc_to_txq, 0, sizeof(sb_dev->tc_to_txq));
    memset(sb_dev->prio_tc_map, 0, sizeof(sb_dev->prio_tc_map));
    for (unsigned int i = dev->num_tx_queues; i-- > 0;)
        if (dev->_tx[i].sb_dev == sb_dev)
            dev->_tx[i].sb_dev = nullptr;
}

// Subordinate channel devices are not tracked by the device, only by the
// queues they own; unbinding walks those.
static void unbind_all_sb_channels(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        net_device *sb = dev->_tx[i].sb_dev;
        if (sb)
            netdev_unbind_sb_channel(dev, sb);
    }
}

void netdev_reset_tc(net_device *dev)
{
    unbind_all_sb_channels(dev);
    dev->num_tc = 0;
    memset(dev->tc_to_txq, 0, sizeof(dev->tc_to_txq));
    memset(dev->prio_tc_map, 0, sizeof(dev->prio_tc_map));
}

int netdev_set_tc_queue(net_device *dev, u8 tc, u16 count, u16 offset)
{
    if (tc >= dev->num_tc)
        return -EINVAL;
    dev->tc_to_txq[tc].count = count;
    dev->tc_to_txq[tc].offset = offset;
    return 0;
}

int netdev_set_num_tc(net_device *dev, u8 num_tc)
{
    if (num_tc > TC_MAX_QUEUE)
        return -EINVAL;
    unbind_all_sb_channels(dev);
    dev->num_tc = num_tc;
    return 0;
}

int netdev_txq_to_tc(net_device *dev, unsigned int txq)
{
    if (dev->num_tc) {
        netdev_tc_txq *tc = &dev->tc_to_txq[0];
        for (int i = 0; i < TC_MAX_QUEUE; i++, tc++)
            if (txq - tc->offset < tc->count)
                return i;
        return -1;
    }
    return 0;
}

int netdev_set_sb_channel(net_device *dev, u16 channel)
{
    if (netif_is_multiqueue(dev))
        return -ENODEV;
    if (channel > 0x7fff)
        return -EINVAL;
    dev->num_tc = (s16)-channel;
    return 0;
}

int netdev_bind_sb_channel_queue(net_device *dev, net_device *sb_dev, u8 tc, u16 count, u16 offset)
{
    if (sb_dev->num_tc >= 0 || tc >= dev->num_tc)
        return -EINVAL;
    if ((unsigned int)offset + count > dev->real_num_tx_queues)
        return -EINVAL;
    sb_dev->tc_to_txq[tc].count = count;
    sb_dev->tc_to_txq[tc].offset = offset;
    for (unsigned int i = offset; i < (unsigned int)offset + count; i++)
        dev->_tx[i].sb_dev = sb_dev;
    return 0;
}

netdev_queue *netdev_ingress_queue_get_or_create(net_device *dev)
{
    if (dev->ingress_queue)
        return dev->ingress_queue;
    auto *queue = static_cast<netdev_queue *>(kzalloc(sizeof(netdev_queue), GFP_KERNEL));
    if (!queue)
        return nullptr;
    queue->dev = dev;
    queue->xmit_lock_owner = -1;
    dql_init(&queue->dql, HZ);
    queue->qdisc_current = queue->qdisc_sleeping = &noop_qdisc;
    rcu_assign_pointer(dev->ingress_queue, queue);
    return queue;
}

void netdev_stats_to_stats64(rtnl_link_stats64 *stats64, const net_device_stats *netdev_stats)
{
    const unsigned long *src = reinterpret_cast<const unsigned long *>(netdev_stats);
    u64 *dst = reinterpret_cast<u64 *>(stats64);
    constexpr size_t n = sizeof(*netdev_stats) / sizeof(unsigned long);
    static_assert(n == 23);
    for (size_t i = 0; i < n; i++)
        dst[i] = src[i];
    for (size_t i = n; i < sizeof(*stats64) / sizeof(u64); i++)
        dst[i] = 0;
}

rtnl_link_stats64 *dev_get_stats(net_device *dev, rtnl_link_stats64 *storage)
{
    const netdev_ops *ops = dev->dev_ops;
    if (ops->ndo_get_stats64) {
        memset(storage, 0, sizeof(*storage));
        ops->ndo_get_stats64(dev, storage);
    } else if (ops->ndo_get_stats) {
        netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
    } else {
        netdev_stats_to_stats64(storage, &dev->stats);
    }
    storage->rx_dropped += (unsigned long)atomic_read(&dev->rx_dropped);
    storage->tx_dropped += (unsigned long)atomic_read(&dev->tx_dropped);
    storage->rx_nohandler += (unsigned long)atomic_read(&dev->rx_nohandler);
    return storage;
}

void dev_fetch_sw_netstats(rtnl_link_stats64 *s, const pcpu_sw_netstats *netstats)
{
    // One processor: the one record, read with interrupts masked.
    irq_save_guard irq;
    s->rx_packets += netstats->rx_packets;
    s->rx_bytes += netstats->rx_bytes;
    s->tx_packets += netstats->tx_packets;
    s->tx_bytes += netstats->tx_bytes;
}
