// Fuzzed frames through Ethernet classification, tag removal and the
// receive core with taps, once directly and once through the backlog:
// every frame is either handed to a handler or counted as a drop, the
// handlers see no byte past the frame, and nothing is left queued.
#include "fuzz_skb.h"
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_core_sysctl.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>

namespace {

unsigned long handed;

int take(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    // The data the handler may read lies inside the buffer.
    if (skb->data < skb->head || skb->data + skb_headlen(skb) > skb->tail || skb->len < skb_headlen(skb))
        abort();
    std::vector<uint8_t> all(skb->len);
    if (skb->len && skb_copy_bits(skb, 0, all.data(), (int)skb->len))
        abort();
    handed++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

ptype_handler tap = {cpu_to_be16(ETH_P_ALL), 0, nullptr, take, nullptr, nullptr, nullptr, nullptr, {}};
ptype_handler ip = {cpu_to_be16(ETH_P_IP), 0, nullptr, take, nullptr, nullptr, nullptr, nullptr, {}};
ptype_handler llc = {cpu_to_be16(ETH_P_802_2), 0, nullptr, take, nullptr, nullptr, nullptr, nullptr, {}};

net_device *fuzz_dev()
{
    static net_device *dev;
    if (dev)
        return dev;
    dev = alloc_netdev_mqs(0, "fz%d", NET_NAME_ENUM, ether_setup, 1, 1);
    if (!dev)
        abort();
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(dev->dev_addr, mac, 6);
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
    softnet_start();
    dev_add_pack(&ip);
    dev_add_pack(&llc);
    return dev;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    net_device *dev = fuzz_dev();
    if (size < 3)
        return 0;
    const bool with_tap = data[0] & 1, backlog = data[0] & 2;
    const unsigned int linear = data[1], frag = data[2] + 1u;
    data += 3;
    size -= 3;
    if (with_tap)
        dev_add_pack(&tap);
    const unsigned long before = handed;
    const int drops_before = atomic_read(&dev->rx_dropped);

    skbuff *skb = fuzz_skb_from(data, size, 32, linear ? linear : size, frag);
    skb->protocol = eth_type_trans(skb, dev);
    if (backlog) {
        if (netif_rx(skb) == NET_RX_SUCCESS)
            while (softnet.backlog.state)
                softnet.backlog.poll(&softnet.backlog, 64);
    } else {
        (void)netif_receive_skb(skb);
    }
    if (with_tap)
        __dev_remove_pack(&tap);
    irq_stat.__softirq_pending = 0;

    const unsigned long got = handed - before;
    const int dropped = atomic_read(&dev->rx_dropped) - drops_before;
    // Either some handler took it (the tap last when no protocol did) or
    // it was dropped and counted, the tap at most having seen it.
    if (!((dropped == 1 && got <= (with_tap ? 1u : 0u)) || (dropped == 0 && got >= 1 && got <= (with_tap ? 2u : 1u))))
        abort();
    if (softnet.input_pkt_queue.qlen || softnet.process_queue.qlen)
        abort();
    return 0;
}
