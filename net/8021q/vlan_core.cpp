// The 802.1Q core every lower device may use: its VLAN id list with the
// hardware filter calls, its table of VLAN devices, the delivery of a
// received tagged frame to its VLAN device and receive offload for tags.
// Changes run under rtnl_lock; the receive path reads under RCU only.
#define pr_fmt(fmt) fmt
#include <net/if_vlan.h>
#include <net/dev_path.h>
#include <net/gro.h>
#include <net/ethernet.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/checksum.h>
#include <morvu/byteorder.h>

int vlan_proto_idx(u16 proto)
{
    switch (be16_to_cpu(proto)) {
    case ETH_P_8021Q:
        return 0;
    case ETH_P_8021AD:
        return 1;
    default:
        pr_warn("invalid VLAN protocol: 0x%04x\n", be16_to_cpu(proto));
        return -1;
    }
}

net_device *vlan_group_get_device(const vlan_real_info *info, u16 proto, u16 vid)
{
    const int pidx = vlan_proto_idx(proto);
    if (pidx < 0)
        return nullptr;
    vid &= VLAN_VID_MASK;
    net_device **part = READ_ONCE(info->vlan_devices[pidx][vid / VLAN_GROUP_ARRAY_PART_LEN]);
    return part ? READ_ONCE(part[vid % VLAN_GROUP_ARRAY_PART_LEN]) : nullptr;
}

void vlan_group_set_device(vlan_real_info *info, u16 proto, u16 vid, net_device *dev)
{
    const int pidx = vlan_proto_idx(proto);
    if (pidx < 0)
        return;
    vid &= VLAN_VID_MASK;
    net_device **part = info->vlan_devices[pidx][vid / VLAN_GROUP_ARRAY_PART_LEN];
    if (part)
        WRITE_ONCE(part[vid % VLAN_GROUP_ARRAY_PART_LEN], dev);
}

int vlan_group_prealloc_vid(vlan_real_info *info, u16 proto, u16 vid)
{
    const int pidx = vlan_proto_idx(proto);
    if (pidx < 0)
        return -EINVAL;
    net_device ***slot = &info->vlan_devices[pidx][(vid & VLAN_VID_MASK) / VLAN_GROUP_ARRAY_PART_LEN];
    if (*slot)
        return 0;
    auto **part = static_cast<net_device **>(kzalloc(sizeof(net_device *) * VLAN_GROUP_ARRAY_PART_LEN, GFP_KERNEL));
    if (!part)
        return -ENOBUFS;
    // Zeroed before readers can see it.
    rcu_assign_pointer(*slot, part);
    return 0;
}

bool vlan_hw_filter_capable(const net_device *dev, u16 proto)
{
    if (proto == cpu_to_be16(ETH_P_8021Q))
        return dev->features & NETIF_F_HW_VLAN_CTAG_FILTER;
    if (proto == cpu_to_be16(ETH_P_8021AD))
        return dev->features & NETIF_F_HW_VLAN_STAG_FILTER;
    return false;
}

namespace {

vlan_real_info *vlan_info_alloc(net_device *dev)
{
    auto *info = static_cast<vlan_real_info *>(kzalloc(sizeof(vlan_real_info), GFP_KERNEL));
    if (!info)
        return nullptr;
    info->real_dev = dev;
    INIT_LIST_HEAD(&info->id_list);
    return info;
}

void vlan_info_free_now(vlan_real_info *info)
{
    for (auto &proto : info->vlan_devices)
        for (net_device **part : proto)
            kfree(part);
    kfree(info);
}

void vlan_info_rcu_free(rcu_callback_node *rcu) { vlan_info_free_now(container_of(rcu, vlan_real_info, rcu)); }

vlan_vid_entry *vid_find(vlan_real_info *info, u16 proto, u16 vid)
{
    vlan_vid_entry *e;
    list_for_each_entry(e, &info->id_list, list)
        if (e->proto == proto && e->vid == vid)
            return e;
    return nullptr;
}

// The driver's add call for one id, when the device filters in hardware.
int hw_add(net_device *dev, u16 proto, u16 vid)
{
    if (!vlan_hw_filter_capable(dev, proto))
        return 0;
    if (!netif_device_present(dev))
        return -ENODEV;
    return dev->dev_ops->ndo_vlan_rx_add_vid(dev, proto, vid);
}

void hw_kill(net_device *dev, u16 proto, u16 vid)
{
    if (!vlan_hw_filter_capable(dev, proto))
        return;
    int err = netif_device_present(dev) ? dev->dev_ops->ndo_vlan_rx_kill_vid(dev, proto, vid) : -ENODEV;
    if (err && dev->reg_state != NETREG_UNREGISTERING)
        netdev_warn(dev, "failed to kill vid %04x/%d\n", be16_to_cpu(proto), vid);
}

} // namespace

int vlan_vid_add(net_device *dev, u16 proto, u16 vid)
{
    ASSERT_RTNL();
    vlan_real_info *info = vlan_info_of(dev);
    bool fresh = false;
    if (!info) {
        info = vlan_info_alloc(dev);
        if (!info)
            return -ENOMEM;
        fresh = true;
    }
    vlan_vid_entry *e = vid_find(info, proto, vid);
    if (!e) {
        e = static_cast<vlan_vid_entry *>(kzalloc(sizeof(vlan_vid_entry), GFP_KERNEL));
        int err = e ? hw_add(dev, proto, vid) : -ENOMEM;
        if (err) {
            kfree(e);
            if (fresh)
                vlan_info_free_now(info);
            return err;
        }
        e->proto = proto;
        e->vid = vid;
        list_add(&e->list, &info->id_list);
        info->id_count++;
    }
    e->refcount++;
    if (fresh)
        rcu_assign_pointer(dev->vlan_info, static_cast<void *>(info));
    return 0;
}

void vlan_vid_del(net_device *dev, u16 proto, u16 vid)
{
    ASSERT_RTNL();
    vlan_real_info *info = vlan_info_of(dev);
    if (!info)
        return;
    vlan_vid_entry *e = vid_find(info, proto, vid);
    if (!e || --e->refcount)
        return;
    hw_kill(dev, proto, vid);
    list_del(&e->list);
    kfree(e);
    if (--info->id_count)
        return;
    RCU_INIT_POINTER(dev->vlan_info, nullptr);
    call_rcu(&info->rcu, vlan_info_rcu_free);
}

int vlan_vids_add_by_dev(net_device *dev, const net_device *by_dev)
{
    ASSERT_RTNL();
    vlan_real_info *info = vlan_info_of(by_dev);
    if (!info)
        return 0;
    vlan_vid_entry *e;
    list_for_each_entry(e, &info->id_list, list) {
        if (!vlan_hw_filter_capable(by_dev, e->proto))
            continue;
        int err = vlan_vid_add(dev, e->proto, e->vid);
        if (err) {
            for (e = list_prev_entry(e, list); &e->list != &info->id_list; e = list_prev_entry(e, list))
                if (vlan_hw_filter_capable(by_dev, e->proto))
                    vlan_vid_del(dev, e->proto, e->vid);
            return err;
        }
    }
    return 0;
}

void vlan_vids_del_by_dev(net_device *dev, const net_device *by_dev)
{
    ASSERT_RTNL();
    vlan_real_info *info = vlan_info_of(by_dev);
    if (!info)
        return;
    vlan_vid_entry *e;
    list_for_each_entry(e, &info->id_list, list)
        if (vlan_hw_filter_capable(by_dev, e->proto))
            vlan_vid_del(dev, e->proto, e->vid);
}

int vlan_filter_push_vids(vlan_real_info *info, u16 proto)
{
    net_device *dev = info->real_dev;
    vlan_vid_entry *e;
    list_for_each_entry(e, &info->id_list, list) {
        if (e->proto != proto)
            continue;
        int err = hw_add(dev, proto, e->vid);
        if (err) {
            for (e = list_prev_entry(e, list); &e->list != &info->id_list; e = list_prev_entry(e, list))
                if (e->proto == proto)
                    hw_kill(dev, proto, e->vid);
            return err;
        }
    }
    return 0;
}

void vlan_filter_drop_vids(vlan_real_info *info, u16 proto)
{
    vlan_vid_entry *e;
    list_for_each_entry(e, &info->id_list, list)
        if (e->proto == proto)
            hw_kill(info->real_dev, proto, e->vid);
}

int vlan_for_each(net_device *dev, int (*action)(net_device *dev, int vid, void *arg), void *arg)
{
    ASSERT_RTNL();
    vlan_real_info *info = vlan_info_of(dev);
    if (!info)
        return 0;
    vlan_vid_entry *e;
    list_for_each_entry(e, &info->id_list, list) {
        net_device *vdev = vlan_group_get_device(info, e->proto, e->vid);
        if (int err = action(vdev, e->vid, arg))
            return err;
    }
    return 0;
}

bool vlan_uses_dev(const net_device *dev)
{
    ASSERT_RTNL();
    const vlan_real_info *info = vlan_info_of(dev);
    return info && info->vlan_dev_count;
}

net_device *__vlan_find_dev_deep_rcu(net_device *dev, u16 proto, u16 vid)
{
    vlan_real_info *info;
    while (!(info = static_cast<vlan_real_info *>(rcu_dereference(dev->vlan_info)))) {
        dev = netdev_master_upper_dev_get_rcu(dev);
        if (!dev)
            return nullptr;
    }
    return vlan_group_get_device(info, proto, vid);
}

net_device *vlan_dev_real_dev(const net_device *dev)
{
    net_device *real = vlan_dev_priv(dev)->real_dev;
    while (is_vlan_dev(real))
        real = vlan_dev_priv(real)->real_dev;
    return real;
}

u16 vlan_dev_vlan_id(const net_device *dev) { return vlan_dev_priv(dev)->vlan_id; }
u16 vlan_dev_vlan_proto(const net_device *dev) { return vlan_dev_priv(dev)->vlan_proto; }

namespace {

// Puts the held tag back in front of the encapsulated type; null when the
// packet had to be freed.
skbuff *vlan_reinsert_tag(skbuff *skb)
{
    const int mac_len = skb->link_hdr_len;
    skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    if (skb_cow_head_room(skb, VLAN_HLEN)) {
        kfree_skb(skb);
        return nullptr;
    }
    u8 *old = skb->data;
    skb_push(skb, VLAN_HLEN);
    skb->mac_hdr = (u16)(skb->mac_hdr - VLAN_HLEN);
    if (mac_len >= 2) {
        memmove(skb->data, old, (size_t)(mac_len - 2));
        u8 *tag = skb->data + mac_len - 2;
        memcpy(tag, &skb->vlan_proto, 2);
        put_unaligned_be16(skb->vlan_tci, tag + 2);
    } else {
        u8 *tag = skb->data + mac_len;
        put_unaligned_be16(skb->vlan_tci, tag);
        memcpy(tag + 2, &skb->protocol, 2);
    }
    skb_pull(skb, (unsigned int)(skb->net_hdr - (skb->data - skb->head)));
    skb_reset_mac_len(skb);
    return skb;
}

} // namespace

bool vlan_rx_deliver(skbuff **pskb)
{
    skbuff *skb = *pskb;
    const u16 vlan_id = skb->vlan_tci & VLAN_VID_MASK;
    const u16 vlan_proto = skb->vlan_proto;
    auto *info = static_cast<vlan_real_info *>(rcu_dereference(skb->dev->vlan_info));
    if (!info)
        return false;
    net_device *vlan_dev = vlan_group_get_device(info, vlan_proto, vlan_id);
    if (!vlan_dev)
        return false;

    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        *pskb = skb = nskb;
        if (!skb)
            return false;
    }
    if (unlikely(!(vlan_dev->flags & IFF_UP))) {
        kfree_skb(skb);
        *pskb = nullptr;
        return false;
    }
    skb->dev = vlan_dev;
    if (unlikely(skb->pkttype == PACKET_OTHERHOST) && ether_addr_equal(eth_hdr(skb)->h_dest, vlan_dev->dev_addr))
        skb->pkttype = PACKET_HOST;

    vlan_dev_info *vlan = vlan_dev_priv(vlan_dev);
    if (!(vlan->flags & VLAN_FLAG_REORDER_HDR) && !(vlan_dev->priv_flags & (IFF_MACVLAN_PORT | IFF_BRIDGE_PORT))) {
        skb = vlan_reinsert_tag(skb);
        *pskb = skb;
        if (!skb)
            return false;
    }
    skb->priority = vlan->ingress_map[(skb->vlan_tci >> VLAN_PRIO_SHIFT) & 0x7];
    __vlan_hwaccel_clear_tag(skb);

    vlan_dev_counters *c = vlan->counters;
    c->rx_packets++;
    c->rx_bytes += skb->len;
    if (skb->pkttype == PACKET_MULTICAST)
        c->rx_multicast++;
    return true;
}

// ---------------------------------------------------------------------------
// Receive offload of tagged frames: one pass per tag level.

namespace {

skbuff *vlan_gro_receive(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    const unsigned int off = skb_gro_offset(skb);
    const u8 *vhdr = skb_gro_header(skb, VLAN_HLEN);
    if (!vhdr) {
        cb->flush = 1;
        return nullptr;
    }
    u16 type;
    memcpy(&type, vhdr + 2, 2);
    offload_handler *ptype = gro_find_receive_by_type(type);
    if (!ptype) {
        cb->flush = 1;
        return nullptr;
    }
    for (list_head *l = head->next; l != head; l = l->next) {
        skbuff *p = reinterpret_cast<skbuff *>(l);
        if (!skb_gro_cb(p)->same_flow)
            continue;
        if (skb_headlen(p) < off + VLAN_HLEN || memcmp(p->data + off, vhdr, VLAN_HLEN))
            skb_gro_cb(p)->same_flow = 0;
    }
    skb_gro_pull(skb, VLAN_HLEN);
    skb_gro_postpull_rcsum(skb, vhdr, VLAN_HLEN);
    if (!skb_gro_recursion_inc(skb))
        return nullptr;
    return ptype->gro_receive(head, skb);
}

int vlan_gro_complete(skbuff *skb, int nhoff)
{
    u16 type;
    memcpy(&type, skb->data + nhoff + 2, 2);
    offload_handler *ptype = gro_find_complete_by_type(type);
    if (!ptype)
        return -ENOENT;
    return ptype->gro_complete(skb, nhoff + VLAN_HLEN);
}

constinit offload_handler vlan_packet_offloads[2] = {
    {cpu_to_be16(ETH_P_8021Q), 10, nullptr, vlan_gro_receive, vlan_gro_complete, {nullptr, nullptr}},
    {cpu_to_be16(ETH_P_8021AD), 10, nullptr, vlan_gro_receive, vlan_gro_complete, {nullptr, nullptr}},
};

} // namespace

int vlan_gro_register()
{
    for (offload_handler &po : vlan_packet_offloads)
        dev_add_offload(&po);
    return 0;
}

fs_startup_call(vlan_gro_register);
