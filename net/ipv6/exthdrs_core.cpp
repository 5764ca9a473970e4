// Walkers over a packet's extension-header chain: skip to the upper
// layer, find a header by number, find an option. They only read.
#include <net/ipv6.h>
#include <morvu/errno.h>

// The len bytes at off: in place when they lie in the linear part, else
// copied into buf; null when the packet does not hold them.
static const void *header_bytes(const skbuff *skb, int off, int len, void *buf)
{
    if (off >= 0 && (unsigned int)off + (unsigned int)len <= skb_headlen(skb))
        return skb->data + off;
    return skb_copy_bits(skb, off, buf, len) < 0 ? nullptr : buf;
}

// One header's length from its first bytes (a fragment header's field
// stored on the way); -1 past a later fragment's header, where nothing
// can be read.
static inline int exthdr_len(u8 nexthdr, const u8 *hp, __be16 *frag_offp)
{
    const ipv6_opt_hdr hdr = {hp[0], hp[1]};
    if (nexthdr == NEXTHDR_FRAGMENT) {
        __be16 frag_off;
        memcpy(&frag_off, hp + 2, 2);
        *frag_offp = frag_off;
        if (be16_to_cpu(frag_off) & IP6_OFFSET)
            return -1;
        return 8;
    }
    if (nexthdr == NEXTHDR_AUTH)
        return (int)ipv6_authlen(&hdr);
    return (int)ipv6_optlen(&hdr);
}

// The walk from start on once a header reaches past the linear part:
// each header's bytes are copied out.
static noinline int skip_exthdr_copying(const skbuff *skb, int start, u8 nexthdr, u8 *nexthdrp,
                                        __be16 *frag_offp)
{
    while (ipv6_ext_hdr(nexthdr)) {
        if (nexthdr == NEXTHDR_NONE)
            return -1;
        u8 buf[4];
        // The fragment field is read with the first two bytes.
        const int want = nexthdr == NEXTHDR_FRAGMENT ? 4 : 2;
        const u8 *hp = static_cast<const u8 *>(header_bytes(skb, start, want, buf));
        if (!hp)
            return -1;
        const int hdrlen = exthdr_len(nexthdr, hp, frag_offp);
        if (hdrlen < 0)
            break;
        nexthdr = hp[0];
        start += hdrlen;
    }
    *nexthdrp = nexthdr;
    return start;
}

int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp, __be16 *frag_offp)
{
    u8 nexthdr = *nexthdrp;
    *frag_offp = 0;
    // Headers in the linear part are read where they lie, without a
    // frame; the first one that is not hands the walk over.
    const u8 *data = skb->data;
    const unsigned int headlen = skb_headlen(skb);
    while (ipv6_ext_hdr(nexthdr)) {
        if (nexthdr == NEXTHDR_NONE)
            return -1;
        const unsigned int want = nexthdr == NEXTHDR_FRAGMENT ? 4 : 2;
        if (start < 0 || (unsigned int)start + want > headlen)
            return skip_exthdr_copying(skb, start, nexthdr, nexthdrp, frag_offp);
        const u8 *hp = data + start;
        const int hdrlen = exthdr_len(nexthdr, hp, frag_offp);
        if (hdrlen < 0)
            break;
        nexthdr = hp[0];
        start += hdrlen;
    }
    *nexthdrp = nexthdr;
    return start;
}

int ipv6_find_hdr(const skbuff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags)
{
    unsigned int start = (unsigned int)skb_network_offset(skb) + sizeof(ipv6hdr);
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    if (fragoff)
        *fragoff = 0;
    if (*offset) {
        ipv6hdr ip6;
        if (skb_copy_bits(skb, (int)*offset, &ip6, sizeof(ip6)) < 0 || (ip6.version_tclass >> 4) != 6)
            return -EBADMSG;
        start = *offset + sizeof(ipv6hdr);
        nexthdr = ip6.nexthdr;
    }
    bool found;
    do {
        found = nexthdr == target;
        if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
            if (target < 0 || found)
                break;
            return -ENOENT;
        }
        u8 hp[4];
        if (skb_copy_bits(skb, (int)start, hp, 2) < 0)
            return -EBADMSG;
        const ipv6_opt_hdr *h = reinterpret_cast<const ipv6_opt_hdr *>(hp);
        unsigned int hdrlen;
        if (nexthdr == NEXTHDR_ROUTING) {
            if (skb_copy_bits(skb, (int)start, hp, 4) < 0)
                return -EBADMSG;
            if (flags && (*flags & IP6_FH_F_SKIP_RH) && hp[3] == 0)
                found = false;
        }
        if (nexthdr == NEXTHDR_FRAGMENT) {
            if (flags)
                *flags |= IP6_FH_F_FRAG;
            __be16 raw;
            if (skb_copy_bits(skb, (int)start + (int)__builtin_offsetof(frag_hdr, frag_off), &raw, 2) < 0)
                return -EBADMSG;
            const unsigned short frag_off = be16_to_cpu(raw) & IP6_OFFSET;
            if (frag_off) {
                if (target < 0 && (!ipv6_ext_hdr(h->nexthdr) || h->nexthdr == NEXTHDR_NONE)) {
                    if (fragoff)
                        *fragoff = frag_off;
                    return h->nexthdr;
                }
                if (!found)
                    return -ENOENT;
                if (fragoff)
                    *fragoff = frag_off;
                break;
            }
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
                break;
            hdrlen = ipv6_authlen(h);
        } else {
            hdrlen = ipv6_optlen(h);
        }
        if (!found) {
            nexthdr = h->nexthdr;
            start += hdrlen;
        }
    } while (!found);
    *offset = start;
    return nexthdr;
}

int ipv6_find_tlv(const skbuff *skb, int offset, int type)
{
    const u8 *nh = skb_network_header(skb);
    const int packet_len = (int)(skb->tail - nh);
    if (offset < 0 || offset + 2 > packet_len)
        return -1;
    int len = (int)ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(nh + offset));
    if (offset + len > packet_len)
        return -1;
    offset += 2;
    len -= 2;
    while (len > 0) {
        const int opttype = nh[offset];
        int optlen = 1;
        // A matching option is reported only when it lies within the header.
        if (opttype != IPV6_TLV_PAD1) {
            if (len < 2)
                return -1;
            optlen = nh[offset + 1] + 2;
            if (optlen > len)
                return -1;
        }
        if (opttype == type)
            return offset;
        offset += optlen;
        len -= optlen;
    }
    return -1;
}
