// Route entry allocation and set-up in line, for the output resolution,
// which makes a route per header-included send; rt_dst_alloc is this.
#pragma once
#include <net/route.h>
#include <net/dst_alloc.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <morvu/list.h>

[[gnu::always_inline]] inline ipv4_route *rt_dst_alloc_fields(net_device *dev, unsigned int flags, u16 type,
                                                              bool no_policy, bool no_transform)
{
    const u16 dflags = (u16)((no_policy ? DST_NOPOLICY : 0) | (no_transform ? DST_NOXFRM : 0));
    dst *d = dst_alloc_fields(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, dflags);
    if (!d)
        return nullptr;
    // The handlers right after the defaults, with nothing read between:
    // the defaults they replace are then never stored.
    d->output = ip_output_packet;
    d->input = (flags & RTCF_LOCAL) ? ipv4_local_deliver_entry : dst_discard;
    ipv4_route *rt = dst_rtable(d);
    rt_fields_init(rt, atomic_read(&fib_net(dev_net(dev))->rt_genid), flags, type);
    return rt;
}
