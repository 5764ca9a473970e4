// Arbitrary frames into the tunnel path-MTU check. A packet that fits is
// left alone; one that does not updates its route's path MTU once with the
// tunnel's MTU; a reply is built in the packet only for a DF IPv4 packet
// (at most 576 bytes past the Ethernet header) or an IPv6 one (at most
// 1280), from the old destination to the old source, with valid checksums.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_neigh_seeds.h"
#include "host_names.h"
#include "seam.h"
#include <net/ip_tunnels.h>
#include <net/route.h>
#include <net/ip.h>
#include <morvu/checksum.h>
#include <morvu/skbuff.h>
#include <uapi/in.h>

namespace {

using namespace std::string_view_literals;

unsigned int tunnel_mtu;
unsigned int t_mtu(const dst *) { return tunnel_mtu; }
int updates;
u32 updated;
void t_update(dst *, sock *, skbuff *, u32 mtu, bool) { updates++, updated = mtu; }
dst_family_ops ops;

// Byte 0: bit 0 reply, bit 1 IPv6 (else IPv4), bit 2 a local route; bytes
// 1-2: the tunnel MTU; byte 3: headroom; then the frame from the Ethernet
// header.
const std::string_view seeds[] = {
    "\x01\x05\x14\x00\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00"
    "\x45\x00\x05\x78\x00\x00\x40\x00\x40\x11\x00\x00\xc0\x00\x02\x02\xc6\x33\x64\x02"sv,
    "\x03\x05\x14\x00\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x86\xdd"
    "\x60\x00\x00\x00\x05\x50\x11\x40\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
    "\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02"sv,
    "\x01\x02\x40\x00"sv,
};

u16 sum(const u8 *p, size_t n, u32 s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (u32)(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

int one_input(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        skb_caches_init();
        ops.family = 2;
        ops.mtu = t_mtu;
        ops.update_pmtu = t_update;
        started = true;
    }
    if (size < 4 || size > 9000)
        return 0;
    const bool reply = data[0] & 1, v6 = data[0] & 2;
    tunnel_mtu = (unsigned int)(data[1] << 8 | data[2]);
    const int headroom = data[3];
    data += 4;
    size -= 4;
    // Lengths past what the header says are fine: the check reads lengths
    // from the buffer, as tunnels hand them over.
    const size_t frame = size < 14 ? 14 : size;
    skbuff *skb = alloc_skb((unsigned int)frame + 130, GFP_KERNEL);
    skb_reserve(skb, 66);
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)frame));
    memset(p, 0, frame);
    memcpy(p, data, size);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb->protocol = cpu_to_be16(v6 ? 0x86dd : 0x0800);
    ipv4_route own{};
    own.dst.ops = &ops;
    own.rt_flags = (data[-4] & 4) ? RTCF_LOCAL : 0;
    skb_dst_set(skb, &own.dst);
    struct dst tunnel{};
    tunnel.ops = &ops;
    updates = 0;
    const unsigned int before = skb->len;
    const int mtu = (int)tunnel_mtu - headroom;
    const bool fits = (int)before - 14 <= mtu;
    const int r = skb_tunnel_check_pmtu(skb, &tunnel, headroom, reply);
    if (fits && (r != 0 || updates || skb->len != before))
        abort();
    if (!fits && (updates != 1 || updated != (u32)(mtu > 0 ? mtu : 0)))
        abort();
    if (r < 0 && r != -EINVAL && r != -ENOMEM)
        abort();
    if (r > 0) {
        if (!reply || (own.rt_flags & RTCF_LOCAL) || (unsigned int)r != skb->len)
            abort();
        const u8 *f = skb->data;
        const u8 *ip = f + 14;
        if (!v6) {
            if (r > 14 + 576 || mtu < 576 || ip[0] != 0x45 || ip[9] != IPPROTO_ICMP || sum(ip, 20))
                abort();
            if (ip[20] != 3 || ip[21] != 4 || (ip[26] << 8 | ip[27]) != mtu || sum(ip + 20, (size_t)r - 34))
                abort();
            // The quoted header's addresses were the other way round.
            if (memcmp(ip + 12, ip + 28 + 16, 4) || memcmp(ip + 16, ip + 28 + 12, 4))
                abort();
        } else {
            if (r > 14 + 1280 || mtu < 1280 || (ip[0] >> 4) != 6 || ip[6] != 58 || ip[40] != 2 || ip[41])
                abort();
            const size_t plen = (size_t)r - 54;
            u8 ph[40] = {};
            memcpy(ph, ip + 8, 32);
            ph[34] = (u8)(plen >> 8);
            ph[35] = (u8)plen;
            ph[39] = 58;
            u32 s = 0;
            for (int i = 0; i < 40; i += 2)
                s += (u32)(ph[i] << 8 | ph[i + 1]);
            if (sum(ip + 40, plen, s))
                abort();
            if (memcmp(ip + 8, ip + 48 + 24, 16) || memcmp(ip + 24, ip + 48 + 8, 16))
                abort();
        }
    }
    skb->dst_ref = 0;
    kfree_skb(skb);
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
