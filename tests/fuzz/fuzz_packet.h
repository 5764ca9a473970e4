// Shared set-up of the packet-socket fuzz targets: the device core, the
// packet family, and one Ethernet device without a queue whose transmit
// reads every byte of each frame and frees it, taking it or, when told
// to refuse, dropping it.
#pragma once
#include <sys/mman.h>
#include <cstdlib>
#include <vector>
#include "fuzz_netdev.h"
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <net/flow_dissector.h>
#include <net/af_packet.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <morvu/uio.h>
#include <net/socket.h>

extern unsigned long seam_page_offset;

// The socket file system is not built here: the targets make their
// sockets through the family's create directly, and the host seam's
// registry records what was registered.

namespace fuzz_packet {

inline unsigned long sent;
inline unsigned int sent_len;
inline bool refuse;

inline int xmit(skbuff *skb, net_device *)
{
    if (skb->data < skb->head || skb->data + skb_headlen(skb) > skb->tail || skb->len < skb_headlen(skb))
        abort();
    std::vector<uint8_t> all(skb->len);
    if (skb->len && skb_copy_bits(skb, 0, all.data(), (int)skb->len))
        abort();
    kfree_skb(skb);
    if (refuse)
        return NET_XMIT_DROP;
    sent++;
    sent_len = (unsigned int)all.size();
    return NETDEV_TX_OK;
}

inline int open_ok(net_device *) { return 0; }
inline int stop_ok(net_device *) { return 0; }

inline constexpr netdev_ops ops = {
    .ndo_open = open_ok,
    .ndo_stop = stop_ok,
    .ndo_start_xmit = xmit,
};

inline void setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &ops;
    dev->priv_flags |= IFF_NO_QUEUE;
    dev->tx_queue_len = 0;
}

inline net_device *dev;

// Once per process: the family and the open device "pk0".
inline net_device *start()
{
    if (dev) {
        fuzz_netdev::start();
        return dev;
    }
    // Pages for the fragments of large sends; the device core below makes
    // the buffer caches itself.
    constexpr size_t size = 32ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
    flow_dissector_descs_init();
    fuzz_netdev::start();
    sock_inuse_layer_init();
    if (packet_socket_init())
        abort();
    dev = alloc_netdev_mqs(0, "pk0", NET_NAME_USER, setup, 1, 1);
    if (!dev || register_netdev(dev))
        abort();
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(dev->dev_addr, mac, 6);
    rtnl_lock();
    if (dev_open(dev, nullptr))
        abort();
    rtnl_unlock();
    return dev;
}

// A packet socket of the type; released by close().
struct sock_handle {
    socket so{};
    socket_wq wq{};
    explicit sock_handle(short type, u16 proto)
    {
        init_waitqueue_head(&wq.wait);
        so.wq = &wq;
        so.type = type;
        if (packet_socket_create(&init_net, &so, cpu_to_be16(proto), 1))
            abort();
    }
    ~sock_handle() { so.ops->release(&so); }
};

} // namespace fuzz_packet
