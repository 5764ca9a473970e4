// Random ESP-looking IPv4 packets through the IPsec input path after
// fixed transport, tunnel and BEET states of a null transform: SPI parse,
// lookup, replay, mode removal (BEET pseudo-headers included) and nested
// headers. Every packet ends freed or delivered, the security path never
// holds more than 6 states, and the states' reference counts balance.
#include "fuzz_skb.h"
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/dst.h>
#include <morvu/netdevice.h>
#include <morvu/hrtimer.h>
#include <morvu/interrupt.h>
#include <morvu/slab.h>
#include <morvu/errno.h>

namespace {

const __be32 LOCAL = cpu_to_be32(0x0a000001), PEER = cpu_to_be32(0x0a000002);

int null_input(xfrm_state *, skbuff *skb)
{
    if (skb->len < 10)
        return -EBADMSG;
    const u8 nexthdr = skb->data[skb->len - 1];
    skb_trim(skb, skb->len - 2);
    __skb_pull(skb, 8);
    skb_set_transport_header(skb, -(int)ip_hdrlen(skb));
    return nexthdr;
}

xfrm_type make_type()
{
    xfrm_type t = {};
    t.description = "kt-null-esp";
    t.proto = 50;
    t.flags = XFRM_TYPE_REPLAY_PROT;
    t.input = null_input;
    return t;
}
const xfrm_type null_type = make_type();

net_device *dev;
dst_family_ops rt_ops;
dst *rt;
xfrm_state *states[3];
int delivered;

void check_sp(const skbuff *skb)
{
    const sec_path *sp = skb_sec_path(skb);
    if (sp && (sp->len < 0 || sp->len > XFRM_MAX_DEPTH))
        abort();
}

int record_in(skbuff *skb)
{
    check_sp(skb);
    delivered++;
    kfree_skb(skb);
    return 0;
}

void t_setup(net_device *d) { ether_setup(d); }

xfrm_state *add_state(u8 mode, u32 spi)
{
    xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        abort();
    x->id.daddr.a4 = LOCAL;
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = 50;
    x->props.saddr.a4 = PEER;
    x->props.family = 2;
    x->props.reqid = spi;
    x->props.mode = mode;
    x->props.replay_window = 32;
    x->sel.family = 2;
    x->sel.daddr.a4 = LOCAL;
    x->sel.saddr.a4 = PEER;
    x->inner_mode = *xfrm_get_mode(mode, 2);
    x->outer_mode = *xfrm_get_mode(mode, 2);
    x->type = &null_type;
    if (xfrm_init_replay(x))
        abort();
    x->km.state = XFRM_STATE_VALID;
    if (xfrm_state_add(x))
        abort();
    xfrm_state_hold(x);
    return x;
}

void start()
{
    fuzz_skb_memory();
    hrtimer_boot_init();
    net_defaults_init();
    net_namespace_init();
    (void)net_sysctl_init();
    softnet_start();
    softirq_boot_init();
    xfrm_subsys_init();
    xfrm4_subsys_init();
    dev = alloc_netdev_mqs(0, "fz%d", NET_NAME_ENUM, t_setup, 1, 1);
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
    dev->nd_net = &init_net;
    rt_ops.family = 2;
    rt_ops.mtu = dst_blackhole_mtu;
    rt_ops.kmem_cachep = kmem_cache_create("fuzz_route", 256, 0, 0, nullptr);
    rt = dst_alloc(&rt_ops, dev, 1, 0, 0);
    rt->input = record_in;
    states[0] = add_state(XFRM_MODE_TRANSPORT, 0x100);
    states[1] = add_state(XFRM_MODE_TUNNEL, 0x200);
    states[2] = add_state(XFRM_MODE_BEET, 0x300);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        start();
        started = true;
    }
    if (size < 6 || size > 1500)
        return 0;
    unsigned int refs[3];
    for (int i = 0; i < 3; i++)
        refs[i] = refcount_read(&states[i]->refcnt);
    const u32 spis[4] = {0x100, 0x200, 0x300, (u32)data[1] << 8 | data[2]};
    const u32 spi = spis[data[0] & 3];
    const u32 seq = data[3];
    const u8 tos = data[4];
    data += 5;
    size -= 5;

    const unsigned int total = 20 + 8 + (unsigned int)size;
    skbuff *skb = alloc_skb(total + 64, GFP_ATOMIC);
    if (!skb)
        return 0;
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, total));
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    memset(iph, 0, 20);
    iph->version_ihl = 0x45;
    iph->tos = tos;
    iph->tot_len = cpu_to_be16((u16)total);
    iph->ttl = 64;
    iph->protocol = 50;
    iph->saddr = PEER;
    iph->daddr = LOCAL;
    ip_send_check(iph);
    const __be32 nspi = cpu_to_be32(spi), nseq = cpu_to_be32(seq);
    memcpy(p + 20, &nspi, 4);
    memcpy(p + 24, &nseq, 4);
    memcpy(p + 28, data, size);
    __skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x0800);
    dst_hold(rt);
    skb_dst_set(skb, rt);
    (void)xfrm4_rcv(skb);
    xfrm_trans_reinject_all();
    while (skbuff *s = skb_dequeue(&softnet.input_pkt_queue)) {
        check_sp(s);
        delivered++;
        kfree_skb(s);
    }
    for (int i = 0; i < 3; i++)
        if (refcount_read(&states[i]->refcnt) != refs[i])
            abort();
    // Fresh windows for the next input.
    for (xfrm_state *x : states)
        x->replay = {};
    return 0;
}
