// Crafted IPv4 and IPv6 packets through IPsec flow decoding, the packet
// split over linear part, fragments and a fragment-list member: no read
// outside the packet, the same flow twice, and the reverse flow the mirror
// image. The IPv6 decoding walks whatever extension chain the bytes hold.
#include "fuzz_skb.h"
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    if (size < 2 + 20)
        return 0;
    size_t linear = data[0], frag = data[1] + 1u;
    data += 2;
    size -= 2;
    // The network header is linear before decoding, as on the receive path.
    if (linear < 20)
        linear = 20;
    skbuff *a = fuzz_skb_from(data, size, 32, linear, frag);
    skbuff *b = fuzz_skb_from(data, size, 32, linear, frag);
    a->mark = b->mark = 7;
    a->iif = b->iif = 3;
    route_flow f1, f2, r;
    memset(&f1, 0xa5, sizeof(f1));
    memset(&f2, 0x5a, sizeof(f2));
    if (__xfrm_decode_session(a, &f1, 2, 0) || __xfrm_decode_session(a, &f2, 2, 0))
        abort();
    if (memcmp(&f1.ip4, &f2.ip4, sizeof(f1.ip4)))
        abort();
    if (__xfrm_decode_session(b, &r, 2, 1))
        abort();
    const ipv4_flow_key &x = f1.ip4, &y = r.ip4;
    if (x.daddr != y.saddr || x.saddr != y.daddr || x.flowi4_proto != y.flowi4_proto || y.flowi4_oif != 3 ||
        x.flowi4_mark != 7)
        abort();
    u8 p = x.flowi4_proto;
    bool ports = p == 6 || p == 17 || p == 33 || p == 132 || p == 136;
    if (ports && (x.uli.ports.sport != y.uli.ports.dport || x.uli.ports.dport != y.uli.ports.sport))
        abort();
    if (!ports && x.uli.gre_key != y.uli.gre_key)
        abort();
    if (__xfrm_decode_session(a, &f1, 7, 0) != -EAFNOSUPPORT)
        abort();
    kfree_skb(a);
    kfree_skb(b);

    // The same bytes as IPv6, with a control-block next-header offset
    // from the input when it points inside the header.
    if (size < 40)
        return 0;
    if (linear < 40)
        linear = 40;
    a = fuzz_skb_from(data, size, 32, linear, frag);
    b = fuzz_skb_from(data, size, 32, linear, frag);
    a->mark = b->mark = 7;
    a->iif = b->iif = 3;
    const u16 nhoff = data[0] < 40 ? data[0] : 0;
    IP6CB(a)->nhoff = IP6CB(b)->nhoff = nhoff;
    memset(&f1, 0xa5, sizeof(f1));
    memset(&f2, 0x5a, sizeof(f2));
    if (__xfrm_decode_session(a, &f1, 10, 0) || __xfrm_decode_session(a, &f2, 10, 0))
        abort();
    if (memcmp(&f1.ip6, &f2.ip6, sizeof(f1.ip6)))
        abort();
    if (__xfrm_decode_session(b, &r, 10, 1))
        abort();
    const ipv6_flow_key &u = f1.ip6, &v = r.ip6;
    if (memcmp(u.daddr, v.saddr, 16) || memcmp(u.saddr, v.daddr, 16) || u.flowi6_proto != v.flowi6_proto ||
        v.flowi6_oif != 3 || u.flowi6_mark != 7 || u.flowlabel || u.flowi6_tos)
        abort();
    p = u.flowi6_proto;
    ports = p == 6 || p == 17 || p == 33 || p == 132 || p == 136;
    if (ports && (u.uli.ports.sport != v.uli.ports.dport || u.uli.ports.dport != v.uli.ports.sport))
        abort();
    if (!ports && u.uli.gre_key != v.uli.gre_key)
        abort();
    kfree_skb(a);
    kfree_skb(b);
    return 0;
}
