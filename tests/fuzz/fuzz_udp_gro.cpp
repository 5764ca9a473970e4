// IPv4 datagrams through receive offload with the IPv4, UDP and GRE
// records: headers built from the input with valid or broken checksums,
// lengths, flags, identifications and GRE options, fed whole or split
// between the linear part and fragments, on a device with or without
// fragment-list coalescing. Every packet that comes up keeps consistent
// lengths; a merged one is cut again by software segmentation, as on the
// way out of a forwarding router, and every segment is consistent too.
#include "fuzz_skb.h"
#include "fuzz_ipv4_frames.h"
#include "fuzz_gro_dev.h"
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/gro.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>
#include <morvu/checksum.h>
#include <morvu/err.h>

namespace {

int take(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    fuzz_skb_invariants(skb);
    if (skb_is_gso(skb)) {
        skb_push(skb, ETH_HLEN);
        skb_reset_mac_header(skb);
        const u64 features = (skb->hash & 1 ? NETIF_F_SG : 0) | (skb->hash & 2 ? NETIF_F_HW_CSUM : 0);
        skbuff *segs = __skb_gso_segment(skb, features, false);
        if (!IS_ERR_OR_NULL(segs)) {
            for (skbuff *s = segs; s; s = s->next)
                fuzz_skb_invariants(s);
            kfree_skb_list(segs);
        }
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

ptype_handler handler = {cpu_to_be16(ETH_P_IP), 0, nullptr, take, nullptr, nullptr, nullptr, nullptr, {}};

napi_context napi;
net_device *dev;

void setup()
{
    if (!dev)
        dev = fuzz_gro_device("ug%d", &handler, &napi);
}

// One datagram: Ethernet, optionally IPv4 and GRE around, IPv4, UDP, payload.
std::vector<uint8_t> frame_of(const uint8_t *c, const uint8_t *payload, size_t n)
{
    const bool gre = c[0] & 0x40;
    const u16 gre_flags = (u16)((c[5] & 0x80 ? 0x8000 : 0) | (c[5] & 0x40 ? 0x2000 : 0) | (c[5] & 0x20 ? 0x1000 : 0));
    const size_t gre_len = gre ? 4 + (gre_flags & 0x8000 ? 4 : 0) + (gre_flags & 0x2000 ? 4 : 0) +
                                     (gre_flags & 0x1000 ? 4 : 0)
                               : 0;
    const size_t outer = gre ? 20 + gre_len : 0;
    std::vector<uint8_t> f(ETH_HLEN + outer + 28 + n);
    memcpy(f.data(), dev->dev_addr, 6);
    memset(f.data() + 6, 0x02, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    const size_t ip = ETH_HLEN + outer, uh = ip + 20;
    memcpy(&f[uh + 8], payload, n);
    put16(f, uh, (u16)(1000 + (c[1] & 3)));
    put16(f, uh + 2, 5000);
    put16(f, uh + 4, (u16)(8 + n + (c[2] & 0x80 ? c[2] & 7 : 0)));
    if (!(c[2] & 0x40)) {
        const u8 s[4] = {10, 0, 0, 1}, d[4] = {10, 0, 0, 2};
        const u32 sum = csum_partial(&f[uh], (int)(8 + n), 0);
        u16 v = csum_tcpudp_magic(s, d, (u32)(8 + n), IPPROTO_UDP, sum);
        if (!v)
            v = 0xffff;
        put16(f, uh + 6, c[2] & 0x20 ? (u16)(v ^ 0x100) : v);
    }
    ip_header(f, ip, IPPROTO_UDP, 28 + n, (u16)(c[3] + (c[4] & 0x80 ? 0 : c[1])), c[4]);
    if (gre) {
        const size_t g = ETH_HLEN + 20;
        put16(f, g, gre_flags);
        put16(f, g + 2, 0x0800);
        size_t at = g + 4;
        if (gre_flags & 0x8000)
            at += 4;
        if (gre_flags & 0x2000) {
            f[at + 3] = c[5] & 3;
            at += 4;
        }
        if (gre_flags & 0x1000)
            put16(f, at + 2, c[3]);
        if (gre_flags & 0x8000)
            put16(f, g + 4, csum_fold(csum_partial(&f[g], (int)(f.size() - g), 0)));
        ip_header(f, ETH_HLEN, IPPROTO_GRE, f.size() - ETH_HLEN, c[3], (u8)(c[5] << 3 & 0x1c));
    }
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    setup();
    // Steps of 6 control bytes and a payload length byte, then the payload.
    while (size >= 7) {
        const uint8_t *c = data;
        size_t n = data[6];
        data += 7;
        size -= 7;
        if (n > size)
            n = size;
        const uint8_t *payload = data;
        data += n;
        size -= n;
        switch (c[0] & 7) {
        case 0:
            napi_gro_flush(&napi, false);
            continue;
        case 1:
            if (c[1] & 1)
                dev->features |= NETIF_F_GRO_FRAGLIST;
            else
                dev->features &= ~NETIF_F_GRO_FRAGLIST;
            continue;
        default: {
            const std::vector<uint8_t> f = frame_of(c, payload, n);
            // A word-aligned IPv4 header, the rest split anywhere.
            const size_t lin = ETH_HLEN + c[1] % (f.size() - ETH_HLEN + 1);
            skbuff *skb = fuzz_skb_from(f.data(), f.size(), 66, lin, (c[0] >> 3 & 7) * 128 + 1);
            skb->protocol = eth_type_trans(skb, dev);
            skb->hash = c[3] & 3;
            (void)napi_gro_receive(&napi, skb);
            continue;
        }
        }
    }
    napi_gro_flush(&napi, false);
    gro_pending_flush(&napi);
    if (napi.gro_bitmask || napi.rx_count)
        abort();
    dev->features &= ~NETIF_F_GRO_FRAGLIST;
    irq_stat.__softirq_pending = 0;
    return 0;
}
