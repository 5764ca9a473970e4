// Receive-offload cells: a NAPI context per processor for tunnel devices,
// which receive in softirq context without one of their own.
#include <net/gro.h>
#include <net/net_core_sysctl.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/slab.h>

namespace {

// Feeds queued packets to napi_gro_receive until the queue is empty or the budget is spent, and
// returns the number handled.
int gro_cell_poll(napi_context *napi, int budget)
{
    gro_cell *cell = container_of(napi, gro_cell, napi);
    int work = 0;
    while (work < budget) {
        skbuff *skb = __skb_dequeue(&cell->napi_skbs);
        if (!skb)
            break;
        (void)napi_gro_receive(napi, skb);
        work++;
    }
    // A spent budget leaves the context scheduled for another poll. With exactly budget packets
    // queued, that next poll finds none, returns 0 and completes.
    if (work < budget)
        (void)napi_complete_done(napi, work);
    return work;
}

} // namespace

int gro_cells_init(gro_cells *gcells, net_device *dev)
{
    auto *cell = static_cast<gro_cell *>(kzalloc(sizeof(gro_cell), GFP_KERNEL));
    if (!cell)
        return -ENOMEM;
    skb_queue_head_init(&cell->napi_skbs);
    cell->napi.state |= NAPIF(NO_BUSY_POLL);
    netif_napi_add(dev, &cell->napi, gro_cell_poll, NAPI_POLL_WEIGHT);
    napi_enable(&cell->napi);
    gcells->cells = cell;
    return 0;
}

int gro_cells_receive(gro_cells *gcells, skbuff *skb)
{
    net_device *dev = skb->dev;
    gro_cell *cell;
    int res;
    rcu_read_lock();
    if (!(dev->flags & IFF_UP))
        goto drop;
    if (!gcells->cells || skb_data_shared(skb) || !(dev->features & NETIF_F_GRO) || dev->xdp_prog) {
        res = netif_rx(skb);
        goto unlock;
    }
    cell = gcells->cells;
    // The test is strict and comes before the add, so with a limit of 1000 the queue can reach
    // 1001 packets.
    if (skb_queue_len(&cell->napi_skbs) > (u32)READ_ONCE(netdev_max_backlog))
        goto drop;
    __skb_queue_tail(&cell->napi_skbs, skb);
    // Only the packet that finds the queue empty schedules the poll; later ones are taken by the
    // same run.
    if (skb_queue_len(&cell->napi_skbs) == 1)
        (void)napi_schedule(&cell->napi);
    res = NET_RX_SUCCESS;
    goto unlock;
drop:
    atomic_inc(&dev->rx_dropped);
    kfree_skb(skb);
    res = NET_RX_DROP;
unlock:
    rcu_read_unlock();
    return res;
}

void gro_cells_destroy(gro_cells *gcells)
{
    gro_cell *cell = gcells->cells;
    if (!cell)
        return;
    // Polling must stop before the context is removed and its queue purged. The grace period then
    // lets RCU readers of the NAPI context finish before its memory goes.
    napi_disable(&cell->napi);
    __netif_napi_del(&cell->napi);
    skb_queue_purge(&cell->napi_skbs);
    synchronize_net();
    kfree(cell);
    gcells->cells = nullptr;
}
