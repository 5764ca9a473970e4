// Route entry allocation and set-up in line, for the routes made per
// packet (a header-included send's output route, a multicast input
// route); rt_dst_alloc is this.
#pragma once
#include <net/route.h>
#include <net/dst_alloc.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <morvu/list.h>

// set_handlers(d) stores the route's handlers right after the defaults
// with nothing read between, so the defaults they replace are never
// stored; it runs after the allocation, so that what it tests is not held
// across it.
template <typename SetHandlers>
[[gnu::always_inline]] inline ipv4_route *rt_dst_alloc_fields(net_device *dev, unsigned int flags, u16 type,
                                                              bool no_policy, bool no_transform,
                                                              SetHandlers set_handlers)
{
    const u16 dflags = (u16)((no_policy ? DST_NOPOLICY : 0) | (no_transform ? DST_NOXFRM : 0));
    // Read before the entry's stores: a load after them would keep the
    // default handlers stored as well as the route's.
    const int genid = atomic_read(&fib_net(dev_net(dev))->rt_genid);
    dst *d = dst_alloc_fields(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, dflags);
    if (!d)
        return nullptr;
    set_handlers(d);
    ipv4_route *rt = dst_rtable(d);
    rt_fields_init(rt, genid, flags, type);
    return rt;
}

// The plain route's handlers: output to the device, input local delivery
// for a local route, else discard.
[[gnu::always_inline]] inline ipv4_route *rt_dst_alloc_plain(net_device *dev, unsigned int flags, u16 type,
                                                             bool no_policy, bool no_transform)
{
    return rt_dst_alloc_fields(dev, flags, type, no_policy, no_transform, [flags](dst *d) {
        d->output = ip_output_packet;
        d->input = (flags & RTCF_LOCAL) ? ipv4_local_deliver_entry : dst_discard;
    });
}
