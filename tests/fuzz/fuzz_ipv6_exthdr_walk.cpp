// Random extension-header chains, linear or spread over fragments, through
// ipv6_skip_exthdr, ipv6_find_hdr and ipv6_find_tlv, compared with a plain
// walker over the flat bytes.
#include "fuzz_skb.h"
#include <net/ipv6.h>
#include <morvu/errno.h>

namespace {

bool is_ext(int n) { return n == 0 || n == 43 || n == 44 || n == 51 || n == 59 || n == 60; }

struct flat {
    const uint8_t *p;
    size_t len;
    bool has(size_t off, size_t n) const { return off <= len && n <= len - off; }
};

// Skip: the offset of the upper layer or -1, its number, the raw fragment field.
int ref_skip(const flat &f, int start, int *next, unsigned int *field)
{
    int n = *next;
    *field = 0;
    while (is_ext(n)) {
        if (n == 59 || !f.has((size_t)start, 2))
            return -1;
        int hlen;
        if (n == 44) {
            if (!f.has((size_t)start + 2, 2))
                return -1;
            *field = (unsigned int)(f.p[start + 2] << 8 | f.p[start + 3]);
            if (*field & 0xfff8)
                break;
            hlen = 8;
        } else if (n == 51) {
            hlen = (f.p[start + 1] + 2) * 4;
        } else {
            hlen = (f.p[start + 1] + 1) * 8;
        }
        n = f.p[start];
        start += hlen;
    }
    *next = n;
    return start;
}

int ref_find(const flat &f, unsigned int base, unsigned int *offset, int target, unsigned int *fragoff, int *flags)
{
    unsigned int start = base + 40;
    int n = f.p[base + 6];
    *fragoff = 0;
    for (;;) {
        bool found = n == target;
        if (!is_ext(n) || n == 59) {
            if (target < 0 || found)
                break;
            return -ENOENT;
        }
        if (!f.has(start, 2))
            return -EBADMSG;
        if (n == 43) {
            if (!f.has(start, 4))
                return -EBADMSG;
            if ((*flags & 4) && f.p[start + 3] == 0)
                found = false;
        }
        unsigned int hlen;
        const int following = f.p[start];
        if (n == 44) {
            *flags |= 1;
            if (!f.has(start + 2, 2))
                return -EBADMSG;
            const unsigned int off = (unsigned int)(f.p[start + 2] << 8 | f.p[start + 3]) & 0xfff8;
            if (off) {
                if (target < 0 && (!is_ext(following) || following == 59)) {
                    *fragoff = off;
                    return following;
                }
                if (!found)
                    return -ENOENT;
                *fragoff = off;
                break;
            }
            hlen = 8;
        } else if (n == 51) {
            if ((*flags & 2) && target < 0)
                break;
            hlen = (f.p[start + 1] + 2u) * 4;
        } else {
            hlen = (f.p[start + 1] + 1u) * 8;
        }
        if (found)
            break;
        n = following;
        start += hlen;
    }
    *offset = start;
    return n;
}

int ref_tlv(const flat &f, int offset, int type)
{
    if (!f.has((size_t)offset, 2))
        return -1;
    int len = (f.p[offset + 1] + 1) * 8;
    if (!f.has((size_t)offset, (size_t)len))
        return -1;
    offset += 2;
    len -= 2;
    while (len > 0) {
        int optlen = 1;
        if (f.p[offset] != 0) {
            if (len < 2)
                return -1;
            optlen = f.p[offset + 1] + 2;
            if (optlen > len)
                return -1;
        }
        if (f.p[offset] == type)
            return offset;
        offset += optlen;
        len -= optlen;
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    // Control bytes: linear length, fragment size, target, flags, option
    // type, option header offset; then the packet from its IPv6 header.
    if (size < 6 + 40 || size > 4096)
        return 0;
    const size_t linear = 40 + data[0] * 4u, fragsz = 1 + data[1];
    const int target = data[2] == 255 ? -1 : data[2];
    const int flags_in = data[3] & 7;
    const int opt_type = data[4];
    const int tlv_at = 40 + (data[5] & 0x3f) * 8;
    const flat f{data + 6, size - 6};

    skbuff *skb = fuzz_skb_from(f.p, f.len, 64, linear, fragsz);
    skb_reset_network_header(skb);

    u8 next = f.p[6];
    __be16 field = 0;
    int rnext = f.p[6];
    unsigned int rfield = 0;
    const int got = ipv6_skip_exthdr(skb, 40, &next, &field);
    const int want = ref_skip(f, 40, &rnext, &rfield);
    if (got != want || (got >= 0 && (next != rnext || be16_to_cpu(field) != rfield)))
        abort();

    unsigned int off = 0, roff = 0;
    unsigned short fragoff = 0;
    unsigned int rfragoff = 0;
    int flags = flags_in, rflags = flags_in;
    const int h = ipv6_find_hdr(skb, &off, target, &fragoff, &flags);
    const int rh = ref_find(f, 0, &roff, target, &rfragoff, &rflags);
    if (h != rh || flags != rflags || (h >= 0 && (fragoff != rfragoff || off != roff)))
        abort();

    // The option search reads the linear part only.
    const flat lin{f.p, skb_headlen(skb)};
    if (ipv6_find_tlv(skb, tlv_at, opt_type) != ref_tlv(lin, tlv_at, opt_type))
        abort();
    kfree_skb(skb);
    return 0;
}
