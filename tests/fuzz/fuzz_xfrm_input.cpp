// Random ESP-looking IPv4 and IPv6 packets through the IPsec input path
// after fixed transport, tunnel and BEET states of a null transform per
// family: SPI parse, lookup, replay, mode removal (BEET pseudo-headers
// included), an IPv6 extension header before ESP, and nested headers.
// Every packet ends freed or delivered, the security path never holds
// more than 6 states, and the states' reference counts balance.
#include "fuzz_skb.h"
#include <net/xfrm.h>
#include <net/ipv6.h>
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

xfrm_address v6(u8 host)
{
    xfrm_address a = {};
    a.bytes[0] = 0x20;
    a.bytes[1] = 0x01;
    a.bytes[2] = 0x0d;
    a.bytes[3] = 0xb8;
    a.bytes[15] = host;
    return a;
}
const xfrm_address LOCAL6 = v6(1), PEER6 = v6(2);

// As a real type leaves it: in transport mode the transport header sits
// where the kept headers are to move, in front of the payload.
int null_input(xfrm_state *x, skbuff *skb)
{
    if (skb->len < 10)
        return -EBADMSG;
    const u8 nexthdr = skb->data[skb->len - 1];
    const int hdr_len = (int)(skb_transport_header(skb) - skb_network_header(skb));
    skb_trim(skb, skb->len - 2);
    __skb_pull(skb, 8);
    if (skb->protocol != cpu_to_be16(0x86DD))
        skb_set_transport_header(skb, -(int)ip_hdrlen(skb));
    else if (x->props.mode == XFRM_MODE_TRANSPORT)
        skb_set_transport_header(skb, -hdr_len);
    else
        skb_reset_transport_header(skb);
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
dst_family_ops rt_ops, rt6_ops;
dst *rt, *rt6;
constexpr int n_states = 6;
xfrm_state *states[n_states];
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

xfrm_state *add_state(u8 mode, u32 spi, u16 family)
{
    xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        abort();
    if (family == 10) {
        x->id.daddr = LOCAL6;
        x->props.saddr = PEER6;
        x->sel.daddr = LOCAL6;
        x->sel.saddr = PEER6;
    } else {
        x->id.daddr.a4 = LOCAL;
        x->props.saddr.a4 = PEER;
        x->sel.daddr.a4 = LOCAL;
        x->sel.saddr.a4 = PEER;
    }
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = 50;
    x->props.family = family;
    x->props.reqid = spi;
    x->props.mode = mode;
    x->props.replay_window = 32;
    x->sel.family = family;
    x->inner_mode = *xfrm_get_mode(mode, family);
    x->outer_mode = *xfrm_get_mode(mode, family);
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
    if (xfrm6_subsys_init())
        abort();
    dev = alloc_netdev_mqs(0, "fz%d", NET_NAME_ENUM, t_setup, 1, 1);
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
    dev->nd_net = &init_net;
    rt_ops.family = 2;
    rt_ops.mtu = dst_blackhole_mtu;
    rt_ops.kmem_cachep = kmem_cache_create("fuzz_route", 256, 0, 0, nullptr);
    rt = dst_alloc(&rt_ops, dev, 1, 0, 0);
    rt->input = record_in;
    rt6_ops.family = 10;
    rt6_ops.mtu = dst_blackhole_mtu;
    rt6_ops.kmem_cachep = rt_ops.kmem_cachep;
    rt6 = dst_alloc(&rt6_ops, dev, 1, 0, 0);
    rt6->input = record_in;
    const u8 modes[3] = {XFRM_MODE_TRANSPORT, XFRM_MODE_TUNNEL, XFRM_MODE_BEET};
    for (int i = 0; i < 3; i++) {
        states[i] = add_state(modes[i], 0x100u * (i + 1), 2);
        states[3 + i] = add_state(modes[i], 0x100u * (i + 4), 10);
    }
}

// SPI and sequence, then the fuzzer's bytes.
void put_esp(u8 *p, u32 spi, u32 seq, const uint8_t *data, size_t size)
{
    const __be32 nspi = cpu_to_be32(spi), nseq = cpu_to_be32(seq);
    memcpy(p, &nspi, 4);
    memcpy(p + 4, &nseq, 4);
    memcpy(p + 8, data, size);
}

skbuff *ipv4_packet(u32 spi, u32 seq, u8 tos, const uint8_t *data, size_t size)
{
    const unsigned int total = 20 + 8 + (unsigned int)size;
    skbuff *skb = alloc_skb(total + 64, GFP_ATOMIC);
    if (!skb)
        return nullptr;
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
    put_esp(p + 20, spi, seq, data, size);
    __skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    skb->protocol = cpu_to_be16(0x0800);
    dst_hold(rt);
    skb_dst_set(skb, rt);
    return skb;
}

// With ext, a destination-options header sits between IPv6 and ESP, so
// the next-header byte to rewrite is not the fixed header's.
skbuff *ipv6_packet(u32 spi, u32 seq, u8 tclass, bool ext, const uint8_t *data, size_t size)
{
    const unsigned int front = ext ? 48 : 40;
    const unsigned int total = front + 8 + (unsigned int)size;
    skbuff *skb = alloc_skb(total + 64, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, total));
    skb_reset_network_header(skb);
    memset(p, 0, front);
    p[0] = (u8)(0x60 | (tclass >> 4));
    p[1] = (u8)(tclass << 4);
    const __be16 plen = cpu_to_be16((u16)(total - 40));
    memcpy(p + 4, &plen, 2);
    p[6] = ext ? 60 : 50;
    p[7] = 64;
    memcpy(p + 8, PEER6.bytes, 16);
    memcpy(p + 24, LOCAL6.bytes, 16);
    if (ext) {
        p[40] = 50;
        p[42] = 1; // PadN over the rest
        p[43] = 4;
    }
    put_esp(p + front, spi, seq, data, size);
    memset(skb->control_block, 0, sizeof(skb->control_block));
    IP6CB(skb)->nhoff = (u16)(ext ? 40 : 6);
    __skb_pull(skb, front);
    skb_reset_transport_header(skb);
    skb->protocol = cpu_to_be16(0x86DD);
    dst_hold(rt6);
    skb_dst_set(skb, rt6);
    return skb;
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
    unsigned int refs[n_states];
    for (int i = 0; i < n_states; i++)
        refs[i] = refcount_read(&states[i]->refcnt);
    // Bit 2 picks IPv6, bit 3 an extension header before its ESP header.
    const bool ipv6 = data[0] & 4, ext = data[0] & 8;
    const u32 base = ipv6 ? 0x400 : 0x100;
    const u32 spis[4] = {base, base + 0x100, base + 0x200, (u32)data[1] << 8 | data[2]};
    const u32 spi = spis[data[0] & 3];
    const u32 seq = data[3];
    const u8 tos = data[4];
    data += 5;
    size -= 5;

    skbuff *skb = ipv6 ? ipv6_packet(spi, seq, tos, ext, data, size) : ipv4_packet(spi, seq, tos, data, size);
    if (!skb)
        return 0;
    skb->dev = dev;
    (void)(ipv6 ? xfrm6_rcv(skb) : xfrm4_rcv(skb));
    xfrm_trans_reinject_all();
    while (skbuff *s = skb_dequeue(&softnet.input_pkt_queue)) {
        check_sp(s);
        delivered++;
        kfree_skb(s);
    }
    for (int i = 0; i < n_states; i++)
        if (refcount_read(&states[i]->refcnt) != refs[i])
            abort();
    // Fresh windows for the next input.
    for (xfrm_state *x : states)
        x->replay = {};
    return 0;
}
