// Fuzzed VLAN link attributes (id, flags, both priority-map nests with
// mappings of every length, protocol, and a link address) through the
// kind's parse and validation, then its change on a VLAN device and its
// description: a refused request changes nothing, the map counts match
// the maps, and the description always fits the size the kind estimates.
#include "fuzz_skb.h"
#include <net/ethernet.h>
#include <net/if_vlan.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/errno.h>

namespace {

net_device *low, *vdev;

void start()
{
    static bool done;
    if (done)
        return;
    done = true;
    fuzz_skb_memory();
    low = alloc_netdev_mqs(0, "fz%d", NET_NAME_ENUM, ether_setup, 1, 1);
    vdev = alloc_netdev((int)sizeof(vlan_dev_info), "fv%d", NET_NAME_ENUM, vlan_dev_setup);
    if (!low || !vdev)
        abort();
    vlan_dev_info *v = vlan_dev_priv(vdev);
    v->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    v->vlan_id = 10;
    v->real_dev = low;
    if (vdev->dev_ops->ndo_init(vdev))
        abort();
}

// Back to a device with default flags and no maps.
void reset()
{
    vdev->dev_ops->ndo_uninit(vdev);
    vlan_dev_info *v = vlan_dev_priv(vdev);
    v->flags = VLAN_FLAG_REORDER_HDR;
    v->ingress_map_count = 0;
    v->egress_map_count = 0;
    memset(v->ingress_map, 0, sizeof v->ingress_map);
}

void check_counts()
{
    const vlan_dev_info *v = vlan_dev_priv(vdev);
    u32 in = 0, out = 0;
    for (u32 m : v->ingress_map)
        in += m != 0;
    for (const vlan_egress_mapping *pm : v->egress_map)
        for (; pm; pm = pm->next)
            out += pm->tci_bits != 0;
    if (in != v->ingress_map_count || out != v->egress_map_count)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    reset();
    if (size < 1 || size > 4096)
        return 0;
    const bool with_address = data[0] & 1;
    data++;
    size--;
    std::vector<uint8_t> buf(data, data + size);
    const auto *head = reinterpret_cast<const netlink_attribute *>(buf.data());
    const netlink_attribute *vtb[IFLA_VLAN_MAX + 1] = {};
    const netlink_attribute *tb[IFLA_MAX + 1] = {};
    netlink_ack_info ack;
    if (__nla_parse(vtb, (int)vlan_link_kind.maxtype, head, (int)buf.size(), vlan_link_kind.policy, 0, &ack))
        return 0;
    // The address, when asked for, is the first attribute's payload.
    if (with_address && vtb[IFLA_VLAN_ID])
        tb[IFLA_ADDRESS] = vtb[IFLA_VLAN_ID];
    const u16 flags_before = vlan_dev_priv(vdev)->flags;
    const int err = vlan_link_kind.validate(tb, vtb, &ack);
    if (err) {
        if (!ack.msg)
            abort();
        return 0;
    }
    rtnl_lock();
    const int cerr = vlan_link_kind.changelink(vdev, tb, vtb, &ack);
    rtnl_unlock();
    if (cerr && cerr != -EINVAL && cerr != -ENOBUFS)
        abort();
    if (cerr == -EINVAL && vlan_dev_priv(vdev)->flags != flags_before)
        abort();
    check_counts();
    const size_t need = vlan_link_kind.get_size(vdev);
    skbuff *skb = alloc_skb((unsigned int)need, GFP_KERNEL);
    if (!skb)
        abort();
    if (vlan_link_kind.fill_info(skb, vdev) || skb->len > need)
        abort();
    kfree_skb(skb);
    return 0;
}
