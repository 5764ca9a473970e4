// Fuzzed frames with any tags, TCI and protocols through the receive core
// over a lower device carrying VLAN devices: 802.1Q 1 (reorder_hdr), 5 (tag
// reinserted), 802.1ad 5, and 802.1Q 7 stacked on 802.1Q 1; the first byte
// takes devices down and sets the ingress maps. Every frame ends at most
// once at a handler, on one of these devices, with its bytes inside the
// buffer, and nothing is left queued.
#include "fuzz_skb.h"
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/if_vlan.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>

namespace {

unsigned long handed;
// The order of vdevs matters: bit i of an input's first byte takes vdevs[i] down, and vdevs[3] is
// stacked on vdevs[0].
net_device *low, *vdevs[4];

// The handler behind all three packet types. It owns the frame it is given, so it checks it,
// counts it in handed and frees it.
int take(skbuff *skb, net_device *dev, ptype_handler *, net_device *)
{
    fuzz_skb_invariants(skb);
    if (skb->mac_hdr != SKB_HDR_UNSET && skb_mac_header(skb) < skb->head)
        abort();
    // Copying out all skb->len bytes proves that the claimed length is backed by data, in the
    // linear part and the fragments alike.
    std::vector<uint8_t> all(skb->len);
    if (skb->len && skb_copy_bits(skb, 0, all.data(), (int)skb->len))
        abort();
    bool ours = dev == low;
    for (net_device *v : vdevs)
        ours |= dev == v;
    // A tag still held in the skb's metadata must not reach a handler, even for the device that
    // runs with flags 0.
    if (!ours || skb->vlan_tag_present)
        abort();
    handed++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

ptype_handler any_ip = {cpu_to_be16(ETH_P_IP), 0, nullptr, take, nullptr, nullptr, nullptr, nullptr, {}};
ptype_handler any_test = {cpu_to_be16(0x88B5), 0, nullptr, take, nullptr, nullptr, nullptr, nullptr, {}};
ptype_handler any_llc = {cpu_to_be16(ETH_P_802_2), 0, nullptr, take, nullptr, nullptr, nullptr, nullptr, {}};

net_device *up_dev(net_device *dev)
{
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
    return dev;
}

// Wires up a VLAN device by hand, without registering it. The private fields come before ndo_init,
// and the || chain reads vlan_info_of(real) only once vlan_vid_add has succeeded.
net_device *vlan_on(net_device *real, u16 proto, u16 vid, u16 flags)
{
    net_device *dev = alloc_netdev((int)sizeof(vlan_dev_info), "fv%d", NET_NAME_ENUM, vlan_dev_setup);
    if (!dev)
        abort();
    vlan_dev_info *v = vlan_dev_priv(dev);
    v->vlan_proto = cpu_to_be16(proto);
    v->vlan_id = vid;
    v->real_dev = real;
    v->flags = flags;
    if (dev->dev_ops->ndo_init(dev) || vlan_vid_add(real, v->vlan_proto, vid) ||
        vlan_group_prealloc_vid(vlan_info_of(real), v->vlan_proto, vid))
        abort();
    vlan_group_set_device(vlan_info_of(real), v->vlan_proto, vid, dev);
    return up_dev(dev);
}

void start()
{
    static bool done;
    if (done)
        return;
    done = true;
    fuzz_skb_memory();
    softnet_start();
    low = up_dev(alloc_netdev_mqs(0, "fz%d", NET_NAME_ENUM, ether_setup, 1, 1));
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(low->dev_addr, mac, 6);
    rtnl_lock();
    vdevs[0] = vlan_on(low, ETH_P_8021Q, 1, VLAN_FLAG_REORDER_HDR);
    vdevs[1] = vlan_on(low, ETH_P_8021Q, 5, 0);
    vdevs[2] = vlan_on(low, ETH_P_8021AD, 5, VLAN_FLAG_REORDER_HDR);
    vdevs[3] = vlan_on(vdevs[0], ETH_P_8021Q, 7, VLAN_FLAG_REORDER_HDR);
    rtnl_unlock();
    dev_add_pack(&any_ip);
    dev_add_pack(&any_test);
    dev_add_pack(&any_llc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 3)
        return 0;
    const u8 knobs = data[0];
    // The added 1 keeps frag within 1 to 256, never 0; a linear byte of 0 stands for the whole
    // frame.
    const unsigned int linear = data[1], frag = data[2] + 1u;
    data += 3;
    size -= 3;
    for (int i = 0; i < 4; i++) {
        // Devices outlive an input, so IFF_UP is set or cleared on every run. With knobs 0x35,
        // devices 0 and 2 go down and the map call gets 3 and 26.
        if (knobs & (1 << i))
            vdevs[i]->flags &= ~IFF_UP;
        else
            vdevs[i]->flags |= IFF_UP;
        vlan_dev_set_ingress_map(vdevs[i], knobs >> 4, (u16)(knobs >> 1));
    }
    const unsigned long before = handed;
    skbuff *skb = fuzz_skb_from(data, size, (knobs & 0x80) ? 0 : 32, linear ? linear : size, frag);
    skb->protocol = eth_type_trans(skb, low);
    (void)netif_receive_skb(skb);
    irq_stat.__softirq_pending = 0;
    // handed is never reset, so the difference counts this frame alone; 0 is fine, as a frame may
    // be dropped or match no handler.
    if (handed - before > 1)
        abort();
    if (softnet.input_pkt_queue.qlen || softnet.process_queue.qlen)
        abort();
    return 0;
}
