// Shared set-up of the traffic-control message targets: the registered
// devices of fuzz_netdev.h, up, with the scheduler's kinds and handlers as
// the image starts them, and a runner that feeds one fuzzed request or
// dump to a handler and checks what every such call must keep.
#pragma once
#include <cstdint>
#include <cstdlib>
#include "fuzz_netdev.h"
#include "seam_rtnl.h"
#include <net/sock.h>
#include <net/netlink.h>
#include <net/pkt_sched.h>
#include <net/pkt_cls.h>
#include <net/act_api.h>
#include "../host/net/dump_rounds.h"

namespace fuzz_tc {

inline void start()
{
    fuzz_netdev::start();
    static bool started;
    if (started)
        return;
    started = true;
    // Registering the message handlers takes the configuration lock.
    if (pktsched_init() || tc_action_init() || tc_filter_init())
        __builtin_trap();
    rtnl_lock();
    if (blackhole_kind_init() || fq_codel_kind_init() || qdisc_default_init())
        __builtin_trap();
    for (net_device *dev : fuzz_netdev::devs) {
        dev->flags |= IFF_UP;
        dev_activate(dev);
    }
    rtnl_unlock();
}

// Each input starts from the default qdiscs: whatever a request grafted at
// the root goes again.
inline void reset()
{
    rtnl_lock();
    for (net_device *dev : fuzz_netdev::devs) {
        if (dev->root_qdisc->handle == 0)
            continue;
        nlmsg_header n{};
        if (qdisc_graft_into(dev, nullptr, nullptr, &n, QDISC_HANDLE_ROOT, nullptr, dev->root_qdisc, nullptr))
            __builtin_trap();
    }
    rtnl_unlock();
}

// Every root a device has is referenced by it.
inline void check_roots()
{
    for (net_device *dev : fuzz_netdev::devs) {
        Qdisc *q = dev->root_qdisc;
        if (!(q->flags & QDISC_F_BUILTIN) && refcount_read(&q->refcnt) < 1)
            abort();
    }
}

// A request of the bytes after the first, which chooses the sender's
// rights, dump or request, and the reply room. The type is forced into
// the handler's own range: types outside it never reach the handler.
inline void run(const uint8_t *data, size_t size, int type_base, int ntypes, rtnl_dumpit_func dumpit)
{
    if (size < 2 || size > 2048)
        return;
    static uint32_t buf[512];
    memcpy(buf, data + 1, size - 1);
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    if (size - 1 < sizeof(nlmsghdr) || nlh->nlmsg_len > size - 1 || nlh->nlmsg_len < sizeof(nlmsghdr))
        return;
    nlh->nlmsg_type = (u16)(type_base + nlh->nlmsg_type % ntypes);
    const int before = (int)refcount_read(&init_net.count);
    sock ksk{};
    ksk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    netlink_cb(req)->portid = 99;
    netlink_ack_info ack{};
    seam_rtnl_sender_capable = data[0] & 2;
    seam_rtnl_sent_count = 0;
    if ((data[0] & 4) && dumpit) {
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        if (dump_rounds(dumpit, &cb, &ksk, 200u + 400u * (data[0] >> 5), 8).broken)
            abort();
    } else {
        const rtnl_handler_record *rec = rtnl_handler_lookup(0, nlh->nlmsg_type);
        if (!rec || !rec->doit)
            abort();
        // As the dispatcher does: unlocked handlers take the lock themselves.
        const bool locked = !(rec->flags & RTNL_FLAG_DOIT_UNLOCKED);
        if (locked)
            rtnl_lock();
        const int err = rec->doit(req, nlh, &ack);
        if (locked)
            rtnl_unlock();
        if (err > 0)
            abort();
    }
    req->sk = nullptr;
    kfree_skb(req);
    check_roots();
    if ((int)refcount_read(&init_net.count) != before)
        abort();
}

} // namespace fuzz_tc
