// Crafted IPv4 packets through IPsec flow decoding, the packet split over
// linear part, fragments and a fragment-list member: no read outside the
// packet, the same flow twice, and the reverse flow the mirror image.
#include "fuzz_skb.h"
#include <net/xfrm.h>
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
    if (__xfrm_decode_session(a, &f1, 10, 0) != -EAFNOSUPPORT)
        abort();
    kfree_skb(a);
    kfree_skb(b);
    return 0;
}
