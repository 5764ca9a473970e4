// Ethernet: building and parsing the 14-byte header, classifying received
// frames, the device defaults and station-address changes.
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <net/gro.h>
#include <net/flow_dissector.h>
#include <net/neighbour.h>
#include <morvu/of_net.h>
#include <morvu/device.h>
#include <morvu/nvmem.h>
#include <morvu/err.h>
#include <morvu/init.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>

int eth_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned int len)
{
    ethhdr *eth = static_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
    eth->h_proto = cpu_to_be16(type != ETH_P_802_3 && type != ETH_P_802_2 ? type : (u16)len);
    memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    // Loopback and no-ARP devices need no resolved destination.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(eth->h_dest, 0, ETH_ALEN);
        return ETH_HLEN;
    }
    return -ETH_HLEN;
}

int eth_header_parse(const skbuff *skb, unsigned char *haddr)
{
    memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
    return ETH_ALEN;
}

u16 eth_header_parse_protocol(const skbuff *skb) { return eth_hdr(skb)->h_proto; }

// The header ends at the cache's 16-byte boundary; type in network order.
int eth_header_cache(const neighbour *neigh, header_cache_entry *hh, u16 type)
{
    // 802.3 frames carry their length there, which differs per packet.
    if (type == cpu_to_be16(ETH_P_802_3))
        return -1;
    u8 *eth = reinterpret_cast<u8 *>(hh->hh_data) + HH_DATA_MOD - ETH_HLEN;
    memcpy(eth + 2 * ETH_ALEN, &type, sizeof type);
    memcpy(eth + ETH_ALEN, neigh->dev->dev_addr, ETH_ALEN);
    memcpy(eth, neigh->ha, ETH_ALEN);
    // The length last: a reader that sees it sees the header.
    __atomic_store_n(&hh->hh_len, ETH_HLEN, __ATOMIC_RELEASE);
    return 0;
}

void eth_header_cache_update(header_cache_entry *hh, const net_device *, const unsigned char *haddr)
{
    memcpy(reinterpret_cast<u8 *>(hh->hh_data) + HH_DATA_MOD - ETH_HLEN, haddr, ETH_ALEN);
}

constinit const link_header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
    .validate = nullptr,
    .parse_protocol = eth_header_parse_protocol,
};

// Bits set in the mask may differ from the device's own address (its upper
// devices' addresses); any other difference makes the frame not ours.
static bool differs_outside_mask(const u8 *dest, const net_device *dev)
{
    const u8 *addr = dev->dev_addr, *mask = dev->local_addr_mask;
    if (!((reinterpret_cast<uintptr_t>(dest) | reinterpret_cast<uintptr_t>(addr) |
           reinterpret_cast<uintptr_t>(mask)) & 1)) {
        // Halfwords, as a received header's addresses usually allow.
        const auto *d = reinterpret_cast<const mem_half_alias *>(dest);
        const auto *a = reinterpret_cast<const mem_half_alias *>(addr);
        const auto *m = reinterpret_cast<const mem_half_alias *>(mask);
        return (((d[0] ^ a[0]) & ~m[0]) | ((d[1] ^ a[1]) & ~m[1]) | ((d[2] ^ a[2]) & ~m[2])) & 0xffff;
    }
    u32 diff = 0;
    for (unsigned int i = 0; i < ETH_ALEN; i++)
        diff |= (u32)((dest[i] ^ addr[i]) & ~mask[i]);
    return diff != 0;
}

u16 eth_type_trans(skbuff *skb, net_device *dev)
{
    skb->dev = dev;
    if (dev->rx_mangle)
        dev->rx_mangle(dev, skb);
    skb_reset_mac_header(skb);
    // A frame too short for the header is not classified from bytes it
    // does not have: the caller's receive road drops and counts it.
    if (unlikely(skb_headlen(skb) < ETH_HLEN)) {
        skb->pkttype = PACKET_OTHERHOST;
        skb->gro_no_merge = 1;
        return 0;
    }
    const ethhdr *eth = reinterpret_cast<const ethhdr *>(skb->data);
    __skb_pull(skb, ETH_HLEN);

    if (unlikely(!ether_addr_equal(eth->h_dest, dev->dev_addr))) {
        if (is_multicast_ether_addr(eth->h_dest))
            skb->pkttype = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
        else
            skb->pkttype = PACKET_OTHERHOST;
    }
    if (differs_outside_mask(eth->h_dest, dev))
        skb->gro_no_merge = 1;

    if (be16_to_cpu(eth->h_proto) >= ETH_P_802_3_MIN)
        return eth->h_proto;
    u16 first;
    if (!skb_copy_bits(skb, 0, &first, 2) && first == 0xFFFF)
        return cpu_to_be16(ETH_P_802_3);
    return cpu_to_be16(ETH_P_802_2);
}

void ether_setup(net_device *dev)
{
    dev->header_ops = &eth_header_ops;
    dev->type = 1;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 1500;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    memset(dev->broadcast, 0xFF, ETH_ALEN);
}

net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_UNKNOWN, ether_setup, txqs, rxqs);
}

int eth_prepare_mac_addr_change(net_device *dev, void *p)
{
    const u8 *addr = static_cast<const u8 *>(p) + 2; // past the family
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    if (!is_valid_ether_addr(addr))
        return -EADDRNOTAVAIL;
    return 0;
}

void eth_commit_mac_addr_change(net_device *dev, void *p)
{
    memcpy(dev->dev_addr, static_cast<const u8 *>(p) + 2, ETH_ALEN);
}

int eth_mac_addr(net_device *dev, void *p)
{
    int ret = eth_prepare_mac_addr_change(dev, p);
    if (ret < 0)
        return ret;
    eth_commit_mac_addr_change(dev, p);
    return 0;
}

int eth_validate_addr(net_device *dev)
{
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

int eth_platform_get_mac_address(device *dev, u8 *mac_addr)
{
    if (dev->of_node && !of_get_mac_address(dev->of_node, mac_addr))
        return 0;
    // No platform here keeps a fixed address.
    return -ENODEV;
}

int nvmem_cell_mac_address(nvmem_cell *cell, u8 *mac_addr)
{
    if (IS_ERR(cell))
        return (int)PTR_ERR(cell);
    size_t len = 0;
    void *mac = nvmem_cell_read(cell, &len);
    nvmem_cell_put(cell);
    if (IS_ERR(mac))
        return (int)PTR_ERR(mac);
    int ret = -EINVAL;
    if (len == ETH_ALEN && is_valid_ether_addr(static_cast<const u8 *>(mac))) {
        memcpy(mac_addr, mac, ETH_ALEN);
        ret = 0;
    }
    kfree(mac);
    return ret;
}

int nvmem_get_mac_address(device *dev, u8 *mac_addr)
{
    return nvmem_cell_mac_address(nvmem_cell_get(dev, "mac-address"), mac_addr);
}

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
    return scnprintf(buf, 4096, "%*phC\n", len, addr);
}

// How much of a frame a driver should copy into the linear part: its
// headers up to the payload, as far as they can be parsed.
u32 eth_get_headlen(const net_device *, const void *data, u32 len)
{
    if (len < ETH_HLEN)
        return len;
    const auto *eth = static_cast<const ethhdr *>(data);
    flow_key_set keys;
    memset(&keys, 0, sizeof keys);
    if (!__skb_flow_dissect(nullptr, nullptr, &flow_keys_basic_dissector, &keys, data, eth->h_proto, ETH_HLEN,
                            (int)len, FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
        return keys.control.thoff > ETH_HLEN ? keys.control.thoff : ETH_HLEN;
    u32 poff = keys.control.thoff;
    const bool later_fragment =
        (keys.control.flags & FLOW_DIS_IS_FRAGMENT) && !(keys.control.flags & FLOW_DIS_FIRST_FRAG);
    if (!later_fragment) {
        // TCP's data offset only when the byte is in the buffer.
        const u8 *doff = poff + 12 < len ? static_cast<const u8 *>(data) + poff + 12 : nullptr;
        poff += flow_transport_hlen(keys.basic.ip_proto, doff);
    }
    return poff < len ? poff : len;
}

// Receive offload of Ethernet frames inside a tunnel (type 0x6558): held
// packets with another inner header leave the flow, the inner protocol's
// handler merges the rest.
skbuff *eth_gro_receive(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    skbuff *pp = nullptr;
    u16 flush = 1;
    const auto *eh = reinterpret_cast<const ethhdr *>(skb_gro_header(skb, ETH_HLEN));
    if (eh) {
        const unsigned int off = skb_gro_offset(skb);
        for (list_head *l = head->next; l != head; l = l->next) {
            skbuff *p = reinterpret_cast<skbuff *>(l);
            gro_control_block *pcb = skb_gro_cb(p);
            if (pcb->same_flow && memcmp(p->data + off, eh, ETH_HLEN))
                pcb->same_flow = 0;
        }
        if (offload_handler *ptype = gro_find_receive_by_type(eh->h_proto)) {
            skb_gro_pull(skb, ETH_HLEN);
            skb_gro_postpull_rcsum(skb, eh, ETH_HLEN);
            pp = ptype->gro_receive(head, skb);
            flush = 0;
        }
    }
    cb->flush |= flush;
    return pp;
}

int eth_gro_complete(skbuff *skb, int nhoff)
{
    const auto *eh = reinterpret_cast<const ethhdr *>(skb->data + nhoff);
    if (skb->encapsulation)
        skb->inner_mac_hdr = (u16)(skb->data + nhoff - skb->head);
    offload_handler *ptype = gro_find_complete_by_type(eh->h_proto);
    return ptype ? ptype->gro_complete(skb, nhoff + (int)ETH_HLEN) : -ENOSYS;
}

namespace {

offload_handler eth_packet_offload = {cpu_to_be16(ETH_P_TEB), 10, nullptr, eth_gro_receive, eth_gro_complete,
                                      {nullptr, nullptr}};

} // namespace

int eth_offload_init()
{
    dev_add_offload(&eth_packet_offload);
    return 0;
}
fs_startup_call(eth_offload_init);
