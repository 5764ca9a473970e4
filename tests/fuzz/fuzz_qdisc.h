// Shared set-up of the qdisc fuzz targets: one Ethernet device whose queue
// the fuzzed qdiscs are made on, and a fq_codel instance built from
// fuzzed options.
#pragma once
#include "fuzz_skb.h"
#include <net/ethernet.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/codel.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/err.h>

inline net_device *fuzz_qdisc_dev()
{
    static net_device *dev;
    if (dev)
        return dev;
    fuzz_skb_memory();
    // fq_codel binds a filter block in the device's name space.
    net_namespace_init();
    // Its handler registration takes the configuration lock itself.
    if (tc_filter_init())
        abort();
    dev = alloc_netdev_mqs(0, "fq%d", NET_NAME_ENUM, ether_setup, 1, 1);
    if (!dev)
        abort();
    return dev;
}

// The fuzzed bytes as an options nest of the given type.
inline std::vector<uint8_t> fuzz_nest(int type, const uint8_t *data, size_t size)
{
    if (size > 60000)
        size = 60000;
    std::vector<uint8_t> buf(4 + size);
    netlink_attribute h = {(u16)(4 + size), (u16)(type | NLA_F_NESTED)};
    memcpy(buf.data(), &h, 4);
    if (size)
        memcpy(buf.data() + 4, data, size);
    return buf;
}

// A fq_codel instance with the options, or null when init refused them.
inline Qdisc *fuzz_fq_codel(const netlink_attribute *opt)
{
    net_device *dev = fuzz_qdisc_dev();
    Qdisc *q = qdisc_instance_alloc(&dev->_tx[0], &fq_codel_qdisc_ops, nullptr);
    if (IS_ERR(q))
        abort();
    q->parent = QDISC_HANDLE_ROOT;
    if (fq_codel_qdisc_ops.init(q, opt, nullptr)) {
        qdisc_instance_destroy(q);
        return nullptr;
    }
    return q;
}
