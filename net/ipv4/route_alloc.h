// Route entry allocation and set-up in line, for the output resolution,
// which makes a route per header-included send; rt_dst_alloc is this.
#pragma once
#include <net/route.h>
#include <net/dst_alloc.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <morvu/list.h>

[[gnu::always_inline]] inline void rt_fields_init(ipv4_route *rt, net_device *dev, unsigned int flags, u16 type)
{
    rt->rt_genid = atomic_read(&fib_net(dev_net(dev))->rt_genid);
    rt->rt_flags = flags;
    rt->rt_type = type;
    rt->rt_is_input = 0;
    rt->rt_uses_gateway = 0;
    rt->rt_iif = 0;
    rt->rt_gw_family = 0;
    // The union holds a word, so the area is zeroed a word at a time.
    static_assert(sizeof(rt->rt_gw6) % 4 == 0);
    for (size_t i = 0; i < sizeof(rt->rt_gw6); i += 4)
        *reinterpret_cast<mem_word_alias *>(rt->rt_gw6 + i) = 0;
    rt->rt_pmtu = 0;
    rt->rt_mtu_locked = 0;
    INIT_LIST_HEAD(&rt->rt_uncached);
    rt->rt_uncached_list = nullptr;
}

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
    rt_fields_init(rt, dev, flags, type);
    return rt;
}
