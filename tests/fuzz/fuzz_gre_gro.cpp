// GRE-encapsulated UDP datagrams through receive offload: each frame has
// its own GRE options (checksum, key, sequence) and one of two keys, valid
// or broken outer and inner checksums, and carries a serial number in its
// payload. Whatever coalescing did, every frame's datagram must come out
// exactly once, merged packets cut again by software segmentation, and
// under the key it went in with: a merge across keys or options, a lost
// or a doubled datagram aborts.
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
#include <morvu/err.h>

namespace {

constexpr unsigned int MAX_FRAMES = 256;
u32 key_of_serial[MAX_FRAMES]; // GRE key word sent, or ~0 without a key
u8 seen[MAX_FRAMES];
unsigned int sent_frames;

u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// One delivered frame, from its Ethernet header: the serial and the key.
void account(const skbuff *skb)
{
    u8 f[14 + 24 + 16 + 24 + 8 + 4];
    const int off = skb_mac_offset(skb);
    const int have = (int)skb->len - off;
    if (have < 14 + 20 + 4 || skb_copy_bits(skb, off, f, have < (int)sizeof f ? have : (int)sizeof f))
        abort();
    const size_t outer_ihl = (f[14] & 15) * 4u;
    const u8 *g = f + 14 + outer_ihl;
    const u16 flags = be16(g);
    const u8 *opt = g + 4;
    if (flags & 0x8000)
        opt += 4;
    const u32 key = flags & 0x2000 ? be32(opt) : ~0u;
    if (flags & 0x2000)
        opt += 4;
    if (flags & 0x1000)
        opt += 4;
    const size_t inner = (size_t)(opt - f);
    const size_t inner_ihl = (f[inner] & 15) * 4u;
    if ((int)(inner + inner_ihl + 8 + 2) > have)
        abort();
    const u8 *payload = f + inner + inner_ihl + 8;
    const u16 serial = be16(payload);
    if (serial >= sent_frames || seen[serial]++ || key_of_serial[serial] != key)
        abort();
}

int take(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    fuzz_skb_invariants(skb);
    if (skb_is_gso(skb)) {
        skb_push(skb, ETH_HLEN);
        skb_reset_mac_header(skb);
        skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, false);
        if (IS_ERR_OR_NULL(segs))
            abort(); // a coalesced packet the stack cannot cut again would be lost
        for (skbuff *s = segs; s; s = s->next) {
            fuzz_skb_invariants(s);
            account(s);
        }
        kfree_skb_list(segs);
    } else {
        skb_push(skb, ETH_HLEN);
        skb_reset_mac_header(skb);
        account(skb);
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
        dev = fuzz_gro_device("gg%d", &handler, &napi);
}

// Ethernet, IPv4, GRE with the options c asks for, IPv4, UDP, then the
// serial and n payload bytes.
std::vector<uint8_t> frame_of(const uint8_t *c, u16 serial, const uint8_t *payload, size_t n)
{
    const u16 gre_flags = (u16)((c[1] & 1 ? 0x8000 : 0) | (c[1] & 2 ? 0x2000 : 0) | (c[1] & 4 ? 0x1000 : 0));
    const size_t gre_len = 4 + (gre_flags & 0x8000 ? 4 : 0) + (gre_flags & 0x2000 ? 4 : 0) + (gre_flags & 0x1000 ? 4 : 0);
    const size_t data = 2 + n;
    std::vector<uint8_t> f(ETH_HLEN + 20 + gre_len + 28 + data);
    memcpy(f.data(), dev->dev_addr, 6);
    memset(f.data() + 6, 0x02, 6);
    f[12] = 0x08;
    const size_t g = ETH_HLEN + 20, ip = g + gre_len, uh = ip + 20;
    put16(f, uh + 8, serial);
    memcpy(&f[uh + 10], payload, n);
    put16(f, uh, 1000);
    put16(f, uh + 2, 5000);
    put16(f, uh + 4, (u16)(8 + data));
    const u8 s[4] = {10, 0, 0, 1}, d[4] = {10, 0, 0, 2};
    u16 v = csum_tcpudp_magic(s, d, (u32)(8 + data), IPPROTO_UDP, csum_partial(&f[uh], (int)(8 + data), 0));
    if (!v)
        v = 0xffff;
    put16(f, uh + 6, c[2] & 0x20 ? (u16)(v ^ 0x100) : v);
    // Inner identifications follow the serial so that a flow can coalesce.
    ip_header(f, ip, IPPROTO_UDP, 28 + data, (u16)(serial + (c[2] & 0x40 ? 7 : 0)), (u8)(c[2] & 0x1e));
    put16(f, g, gre_flags);
    put16(f, g + 2, 0x0800);
    size_t at = g + 4;
    if (gre_flags & 0x8000)
        at += 4;
    const u32 key = c[1] & 8 ? 0x1234 : 0x5678;
    if (gre_flags & 0x2000) {
        put16(f, at, (u16)(key >> 16));
        put16(f, at + 2, (u16)key);
        at += 4;
    }
    if (gre_flags & 0x1000)
        put16(f, at + 2, serial);
    if (gre_flags & 0x8000)
        put16(f, g + 4, (u16)(csum_fold(csum_partial(&f[g], (int)(f.size() - g), 0)) ^ (c[1] & 0x10 ? 1 : 0)));
    ip_header(f, ETH_HLEN, IPPROTO_GRE, f.size() - ETH_HLEN, serial, (u8)(c[3] & 0x1e));
    key_of_serial[serial] = gre_flags & 0x2000 ? key : ~0u;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    setup();
    sent_frames = 0;
    memset(seen, 0, sizeof seen);
    // Steps of 4 control bytes and a payload length byte, then the payload.
    while (size >= 5 && sent_frames < MAX_FRAMES) {
        const uint8_t *c = data;
        size_t n = data[4] % 160;
        data += 5;
        size -= 5;
        if (n > size)
            n = size;
        const uint8_t *payload = data;
        data += n;
        size -= n;
        if ((c[0] & 7) == 0) {
            napi_gro_flush(&napi, false);
            continue;
        }
        // Plain UDP inside coalesces only into fragment lists.
        if ((c[0] & 7) == 1) {
            if (c[1] & 1)
                dev->features |= NETIF_F_GRO_FRAGLIST;
            else
                dev->features &= ~NETIF_F_GRO_FRAGLIST;
            continue;
        }
        const u16 serial = (u16)sent_frames++;
        const std::vector<uint8_t> f = frame_of(c, serial, payload, n);
        const size_t lin = ETH_HLEN + c[3] % (f.size() - ETH_HLEN + 1);
        skbuff *skb = fuzz_skb_from(f.data(), f.size(), 66, lin, (c[0] >> 3 & 7) * 128 + 1);
        skb->protocol = eth_type_trans(skb, dev);
        (void)napi_gro_receive(&napi, skb);
    }
    napi_gro_flush(&napi, false);
    gro_pending_flush(&napi);
    if (napi.gro_bitmask || napi.rx_count)
        abort();
    for (unsigned int i = 0; i < sent_frames; i++)
        if (seen[i] != 1)
            abort();
    dev->features &= ~NETIF_F_GRO_FRAGLIST;
    irq_stat.__softirq_pending = 0;
    return 0;
}
