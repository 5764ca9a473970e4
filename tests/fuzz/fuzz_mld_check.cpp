// ipv6_mc_check_mld on IPv6 packets from the input, laid out over linear
// bytes and fragments: the result is one of the four it may give, the
// packet keeps its length, and every accepted packet is checked again over
// a flat copy: hop-by-hop first, an MLD type, a good ICMPv6 checksum, the
// lengths the type needs, and general queries from link-local sources to
// ff02::1.
#include "fuzz_skb.h"
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include <net/ipv6.h>
#include <net/mld_snoop.h>
#include <vector>

namespace
{

u16 get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// Offset of the ICMPv6 header behind the extension headers, or 0.
size_t icmp_offset(const std::vector<u8> &p)
{
    u8 nh = p[6];
    size_t off = 40;
    while (nh == 0 || nh == 43 || nh == 60) {
        if (off + 2 > p.size())
            return 0;
        nh = p[off];
        off += (p[off + 1] + 1u) * 8;
    }
    return nh == 58 ? off : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    if (size < 3)
        return 0;
    const size_t linear = data[0], frag = 1 + data[1] % 64;
    const bool fix = data[2] & 1;
    std::vector<u8> p(data + 3, data + size);
    // Often make the sum good so the checks behind it are reached.
    if (fix && p.size() >= 40) {
        p[0] = (u8)((p[0] & 0x0f) | 0x60);
        const size_t off = icmp_offset(p);
        const size_t end = 40 + get16(&p[4]);
        if (off && off + 4 <= end && end <= p.size()) {
            p[off + 2] = p[off + 3] = 0;
            const u16 c = csum_ipv6_magic(&p[8], &p[24], (u32)(end - off), 58,
                                          csum_partial(&p[off], (int)(end - off), 0));
            p[off + 2] = (u8)(c >> 8);
            p[off + 3] = (u8)c;
        }
    }
    skbuff *skb = fuzz_skb_from(p.data(), p.size(), 32, linear, frag);
    skb_reset_network_header(skb);
    const unsigned int len = skb->len;
    const int ret = ipv6_mc_check_mld(skb);
    if (ret != 0 && ret != -EINVAL && ret != -ENOMSG && ret != -ENODATA)
        abort();
    if (skb->len != len)
        abort();
    fuzz_skb_invariants(skb);
    if (ret == 0) {
        const size_t end = 40 + get16(&p[4]);
        const size_t off = (size_t)skb_transport_offset(skb);
        if (p[6] != 0 || (p[0] >> 4) != 6 || end > p.size() || end == 40 || off != icmp_offset(p) ||
            off + 24 > end)
            abort();
        if (csum_ipv6_magic(&p[8], &p[24], (u32)(end - off), 58, csum_partial(&p[off], (int)(end - off), 0)))
            abort();
        const u8 type = p[off];
        if (type != 130 && type != 131 && type != 132 && type != 143)
            abort();
        if (type == 130) {
            static const u8 all_nodes[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            static const u8 zero[16] = {};
            const size_t tlen = end - off;
            if (p[8] != 0xfe || (p[9] & 0xc0) != 0x80 || (tlen != 24 && tlen < 28))
                abort();
            if (!memcmp(&p[off + 8], zero, 16) && memcmp(&p[24], all_nodes, 16))
                abort();
        }
    }
    kfree_skb(skb);
    return 0;
}
