// The RPL source-route header (routing type 3): its addresses elided
// against the packet's destination, CmprI bytes of each intermediate one
// and CmprE bytes of the last one, the length padded to 8 bytes.
#pragma once
#include <morvu/types.h>
#include <net/ipv6.h>

struct rpl_srh {
    u8 nexthdr;
    u8 hdrlen;        // 8-byte units past the first 8
    u8 type;          // 3
    u8 segments_left;
    u8 cmpr;          // CmprI in the top four bits, CmprE in the bottom four
    u8 pad;           // pad length in the top four bits
    u8 reserved[2];
    u8 addrs[];       // n addresses of 16 - CmprI bytes, the last of 16 - CmprE
};
static_assert(sizeof(rpl_srh) == 8);

// At most 255 addresses: n intermediate ones and the last.
constexpr unsigned int RPL_MAX_ADDRS = 255;
// The most bytes a header's length byte can say.
constexpr unsigned int RPL_MAX_HEADER = 8 * 256;

inline unsigned int rpl_cmpri(const rpl_srh *h) { return h->cmpr >> 4; }
inline unsigned int rpl_cmpre(const rpl_srh *h) { return h->cmpr & 15; }
inline unsigned int rpl_pad(const rpl_srh *h) { return h->pad >> 4; }

// Bytes of a header holding n compressed addresses and the last one,
// without the padding its length field also covers.
inline unsigned int rpl_header_size(unsigned int n, unsigned int cmpri, unsigned int cmpre)
{
    return sizeof(rpl_srh) + n * (16 - cmpri) + (16 - cmpre);
}

// out gets hdr with all n + 1 addresses in full (CmprI = CmprE = 0, no
// pad), the elided prefixes taken from daddr; out holds
// 8 + 16 * (n + 1) bytes.
void rpl_header_expand(rpl_srh *out, const rpl_srh *hdr, const in6_addr *daddr, unsigned int n);
// out gets the expanded header compressed against daddr: CmprI the bytes
// every intermediate address shares with daddr, CmprE those the last one
// shares, at most 15 each; out holds 8 + 16 * (n + 1) + 7 bytes. Returns
// the header's padded size, which may exceed what its length byte can
// say (RPL_MAX_HEADER).
unsigned int rpl_header_compact(rpl_srh *out, const rpl_srh *expanded, const in6_addr *daddr, unsigned int n);
