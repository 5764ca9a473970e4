// The SNAP sub-layer on SAP 0xAA: clients by their 5-byte identifier.
#include <net/llc.h>
#include <net/dev_path.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

constexpr u16 ETH_P_SNAP_TYPE = 0x0005;

static LIST_HEAD(snap_list);
static DEFINE_SPINLOCK(snap_lock);
static constinit llc_sap *snap_sap = nullptr;

static datalink_client *find_snap_client(const unsigned char *desc)
{
    datalink_client *p;
    list_for_each_entry(p, &snap_list, node)
    {
        if (!memcmp(p->type, desc, 5))
            return p;
    }
    return nullptr;
}

static int snap_rcv(skbuff *skb, net_device *dev, ptype_handler *, net_device *orig_dev)
{
    static constinit ptype_handler snap_packet_type = {
        .type = cpu_to_be16(ETH_P_SNAP_TYPE),
        .ignore_outgoing = 0,
        .dev = nullptr,
        .func = nullptr,
        .list_func = nullptr,
        .id_match = nullptr,
        .af_packet_net = nullptr,
        .af_packet_priv = nullptr,
        .list = {nullptr, nullptr},
    };
    if (!skb_may_pull(skb, 5)) {
        kfree_skb(skb);
        return 1;
    }
    int rc = 1;
    rcu_read_lock();
    datalink_client *proto = find_snap_client(skb_transport_header(skb));
    if (proto) {
        skb->trans_hdr = (u16)(skb->trans_hdr + 5);
        skb_pull_rcsum(skb, 5);
        rc = proto->rcvfunc(skb, dev, &snap_packet_type, orig_dev);
    } else {
        kfree_skb(skb);
    }
    rcu_read_unlock();
    return rc;
}

static int snap_request(datalink_client *dl, skbuff *skb, const unsigned char *dest)
{
    memcpy(skb_push(skb, 5), dl->type, 5);
    return llc_build_and_send_ui_pkt(snap_sap, skb, dest, LLC_SAP_SNAP);
}

int snap_init()
{
    snap_sap = llc_sap_open(LLC_SAP_SNAP, snap_rcv);
    if (!snap_sap) {
        printk(KERN_CRIT "SNAP - unable to register with 802.2\n");
        return -EBUSY;
    }
    return 0;
}

datalink_client *register_snap_client(const unsigned char *desc, llc_rcv_func rcvfunc)
{
    datalink_client *proto = nullptr;
    local_bh_disable();
    spin_lock(&snap_lock);
    if (find_snap_client(desc))
        goto out;
    proto = static_cast<datalink_client *>(kmalloc(sizeof(datalink_client), GFP_ATOMIC));
    if (proto) {
        *proto = {};
        memcpy(proto->type, desc, 5);
        proto->rcvfunc = rcvfunc;
        proto->header_length = 5 + 3;
        proto->request = snap_request;
        __atomic_thread_fence(__ATOMIC_RELEASE);
        list_add(&proto->node, &snap_list);
    }
out:
    spin_unlock(&snap_lock);
    local_bh_enable();
    return proto;
}

void unregister_snap_client(datalink_client *proto)
{
    local_bh_disable();
    spin_lock(&snap_lock);
    proto->node.prev->next = proto->node.next;
    proto->node.next->prev = proto->node.prev;
    spin_unlock(&snap_lock);
    local_bh_enable();
    synchronize_net();
    kfree(proto);
}
