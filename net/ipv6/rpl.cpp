// Expanding and compressing RPL source-route headers.
#include <net/rpl.h>
#include <morvu/string.h>

namespace {

// Converts between the compressed RPL source-route header and a scratch form with full 16-byte
// addresses. Bytes that an address shares with the destination are left out in the compressed form
// and copied back from it on expansion. The first n addresses use one elision count and the last
// has its own, so both directions make n + 1 passes and switch counts on the final one.
constexpr unsigned int ADDR_LEN = 16;
constexpr unsigned int MAX_CMPR = 15;

// Leading bytes a and b share, at most 15.
unsigned int shared_bytes(const u8 *a, const u8 *b)
{
    unsigned int i = 0;
    while (i < MAX_CMPR && a[i] == b[i])
        i++;
    return i;
}

} // namespace

void rpl_header_expand(rpl_srh *out, const rpl_srh *hdr, const in6_addr *daddr, unsigned int n)
{
    const unsigned int cmpri = rpl_cmpri(hdr), cmpre = rpl_cmpre(hdr);
    memcpy(out, hdr, sizeof(rpl_srh));
    out->cmpr = 0;
    out->pad = 0;
    // The scratch form's length byte says the truth only while it can.
    const unsigned int units = (n + 1) * ADDR_LEN / 8;
    // 127 addresses make 254 units and fit; 128 make 256, which a byte cannot hold, so 0 is
    // stored.
    out->hdrlen = units <= 255 ? (u8)units : 0;
    const u8 *in = hdr->addrs;
    for (unsigned int i = 0; i <= n; i++) {
        const unsigned int elided = i < n ? cmpri : cmpre;
        u8 *a = out->addrs + i * ADDR_LEN;
        memcpy(a, daddr->s6_addr, elided);
        memcpy(a + elided, in, ADDR_LEN - elided);
        in += ADDR_LEN - elided;
    }
}

unsigned int rpl_header_compact(rpl_srh *out, const rpl_srh *expanded, const in6_addr *daddr, unsigned int n)
{
    unsigned int cmpri = 0;
    if (n) {
        // One count serves the first n addresses, so it starts at the cap and sinks to the
        // shortest match.
        cmpri = MAX_CMPR;
        for (unsigned int i = 0; i < n && cmpri; i++) {
            const unsigned int s = shared_bytes(expanded->addrs + i * ADDR_LEN, daddr->s6_addr);
            if (s < cmpri)
                cmpri = s;
        }
    }
    const unsigned int cmpre = shared_bytes(expanded->addrs + n * ADDR_LEN, daddr->s6_addr);
    const unsigned int size = rpl_header_size(n, cmpri, cmpre);
    // A size of 17 gets 7 bytes of padding and a length field of (24 - 8) / 8 = 2; a multiple of 8
    // gets no padding.
    const unsigned int pad = (8 - size % 8) % 8;
    memcpy(out, expanded, sizeof(rpl_srh));
    out->hdrlen = (u8)((size + pad - 8) / 8);
    // Both counts fit in four bits because shared_bytes stops at 15.
    out->cmpr = (u8)(cmpri << 4 | cmpre);
    out->pad = (u8)(pad << 4);
    out->reserved[0] = out->reserved[1] = 0;
    u8 *p = out->addrs;
    for (unsigned int i = 0; i <= n; i++) {
        const unsigned int elided = i < n ? cmpri : cmpre;
        memcpy(p, expanded->addrs + i * ADDR_LEN + elided, ADDR_LEN - elided);
        p += ADDR_LEN - elided;
    }
    memset(p, 0, pad);
    return size + pad;
}
