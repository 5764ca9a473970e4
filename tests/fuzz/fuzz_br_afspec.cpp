// Bridge-family set-link and delete-link requests with fuzzed protocol
// information and per-family entries (VLANs, ranges, tunnel entries) on a
// bridge and its two ports: every group stays sorted, counted and
// findable with a PVID that exists, and the link notification about each
// device always fits the size it is allocated with.
#include "fuzz_bridge_dev.h"
#include "fuzz_netdev.h"
#include "fuzz_skb.h"
#include <sys/mman.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include "seam.h"
#include "seam_rtnl.h"
#include <net/dev_path.h>
#include <morvu/hardirq.h>
#include <morvu/netdevice.h>
#include <net/br_private.h>
#include <net/ethernet.h>
#include <net/if_vlan.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <vector>

namespace {

using namespace fuzz_brdev;

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    seam_dst_real_release = true; // tunnel metadata is freed for real
    fuzz_brdev::start("fa", 0x30, false);
}

void check_group(const bridge_vlan_group *vg)
{
    if (!vg)
        abort();
    int prev = 0;
    unsigned int usable = 0;
    const bridge_vlan *v;
    list_for_each_entry(v, &vg->sorted_list, list)
    {
        if (v->vid <= prev || v->vid == 0 || v->vid >= 4095)
            abort();
        prev = v->vid;
        if (br_vlan_find_entry(const_cast<bridge_vlan_group *>(vg), v->vid) != v)
            abort();
        usable += br_vlan_should_use(v);
        if (v->state > BR_STATE_BLOCKING)
            abort();
        // Tunnel id 0 maps with a zero key; an unmapped entry never has one.
        if (!v->tunnel_meta && v->tunnel_key)
            abort();
    }
    if (usable != vg->usable_count)
        abort();
    if (vg->pvid && !br_vlan_find_entry(const_cast<bridge_vlan_group *>(vg), vg->pvid))
        abort();
}

void check_all() { vlans_check_all(check_group); }

void reset() { vlans_reset(); }

net_device *device_of(u8 sel)
{
    switch (sel % 3) {
    case 0:
        return brdev;
    case 1:
        return pdevs[0];
    default:
        return pdevs[1];
    }
}

// The notification's message, built as br_link_notify sizes it.
void check_notify_fits(net_device *dev)
{
    const bridge_port *p = br_port_get_rtnl(dev);
    rtnl_lock();
    const size_t af = br_link_af_size(dev, 0x4);
    skbuff *skb = nlmsg_new(416 + ((af + 3) & ~(size_t)3) + 4, GFP_KERNEL);
    if (!skb)
        abort();
    rcu_read_lock();
    const int err = br_fill_link_msg(skb, p, 0, 0, RTM_NEWLINK, 0, 0x4, dev);
    rcu_read_unlock();
    rtnl_unlock();
    if (err)
        abort();
    kfree_skb(skb);
}

} // namespace

// Records: a kind byte (bit 0 delete-link, bits 1-2 the device, bit 3 the
// port's VLAN tunnel flag), a length byte, then the attributes after the
// link header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    reset();
    while (size >= 2) {
        const u8 kind = data[0];
        size_t len = data[1];
        data += 2;
        size -= 2;
        if (len > size)
            len = size;
        net_device *dev = device_of((u8)(kind >> 1));
        if (bridge_port *p = br_port_get_rtnl(dev)) {
            if (kind & 8)
                __atomic_fetch_or(&p->flags, (unsigned long)BR_VLAN_TUNNEL, __ATOMIC_RELAXED);
            else
                __atomic_fetch_and(&p->flags, ~(unsigned long)BR_VLAN_TUNNEL, __ATOMIC_RELAXED);
        }
        skbuff *skb = alloc_skb((unsigned int)(64 + len), GFP_KERNEL);
        if (!skb)
            abort();
        nlmsghdr *h = nlmsg_put(skb, 77, 1, (kind & 1) ? RTM_DELLINK : RTM_SETLINK, sizeof(ifinfomsg), 0);
        auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(h));
        memset(ifm, 0, sizeof(*ifm));
        ifm->ifi_family = 7;
        ifm->ifi_index = dev->ifindex;
        if (len)
            memcpy(skb_put(skb, (unsigned int)len), data, len);
        h->nlmsg_len = skb->len;
        data += len;
        size -= len;
        netlink_ack_info ack{};
        rtnl_lock();
        const int err = (kind & 1) ? br_link_dellink(dev, h, 0) : br_link_setlink(dev, h, 0, &ack);
        rtnl_unlock();
        kfree_skb(skb);
        if (err > 0)
            abort();
        seam_rcu_quiescent();
        check_all();
        for (u8 d = 0; d < 3; d++)
            check_notify_fits(device_of(d));
    }
    return 0;
}
