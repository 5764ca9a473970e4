// A byte-coded sequence of boundary moves, trims, clones, reallocations,
// pulls, linearisation and segmentation on a buffer of fuzzed geometry.
// A shadow copy of the bytes follows every step: after each one the
// buffer invariants hold, its bytes equal the shadow, and so does its
// checksum; clones keep the bytes they were made with.
#include "fuzz_skb.h"
#include <morvu/checksum.h>
#include <morvu/err.h>

namespace {

using shadow = std::vector<u8>;

bool sums_agree(u32 a, u32 b) { return csum_fold(a) % 0xffff == csum_fold(b) % 0xffff; }

void verify(const skbuff *skb, const shadow &s)
{
    fuzz_skb_invariants(skb);
    if (skb->len != s.size())
        abort();
    shadow got(s.size());
    if (skb_copy_bits(skb, 0, got.data(), (int)got.size()) || got != s)
        abort();
    if (!sums_agree(skb_checksum(skb, 0, (int)skb->len, 0), csum_partial(s.data(), (int)s.size(), 0)))
        abort();
}

// Written bytes need a private data area.
bool make_private(skbuff *skb)
{
    return !skb_data_shared(skb) || pskb_expand_head(skb, 0, 0, GFP_ATOMIC) == 0;
}

// Segments of the buffer with hdr bytes of headers: each holds the
// headers and its piece of the payload, in order.
void segment(skbuff *skb, const shadow &s, unsigned int hdr, unsigned int mss, u64 features)
{
    if (skb_has_frag_list(skb) || hdr > skb_headlen(skb) || hdr >= skb->len || !mss)
        return;
    skb_reset_mac_header(skb);
    skb_gso_area(skb)->offset = skb->mac_hdr;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_sinfo(skb)->gso_size = (u16)mss;
    skb_sinfo(skb)->gso_type = SKB_GSO_TCPV4;
    __skb_pull(skb, hdr);
    skbuff *segs = skb_segment(skb, features);
    if (skb->data != skb_mac_header(skb))
        abort(); // the head is left at its link header
    skb_sinfo(skb)->gso_size = 0;
    skb_sinfo(skb)->gso_type = 0;
    if (IS_ERR(segs))
        return;
    size_t at = hdr;
    for (skbuff *seg = segs; seg; seg = seg->next) {
        fuzz_skb_invariants(seg);
        shadow got(seg->len);
        if (seg->len <= hdr || skb_copy_bits(seg, 0, got.data(), (int)seg->len))
            abort();
        if (memcmp(got.data(), s.data(), hdr) || seg->len - hdr > mss ||
            memcmp(got.data() + hdr, s.data() + at, seg->len - hdr))
            abort();
        at += seg->len - hdr;
    }
    if (at != s.size())
        abort();
    kfree_skb_list(segs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    if (size < 5)
        return 0;
    unsigned int headroom = data[0] % 128, linear = data[1], frag = data[2] * 4u + 1, total = data[3] * 16u;
    shadow s(total);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (u8)(i * 31 + data[4]);
    skbuff *skb = fuzz_skb_from(s.data(), s.size(), headroom, linear, frag);
    verify(skb, s);
    struct held {
        skbuff *skb;
        shadow s;
    };
    std::vector<held> clones;
    for (size_t i = 5; i + 2 < size; i += 3) {
        unsigned int op = data[i] % 10, a = data[i + 1], b = data[i + 2];
        switch (op) {
        case 0: // put
            if (!skb_is_nonlinear(skb) && skb_tailroom(skb) >= a && make_private(skb)) {
                memset(skb_put(skb, a), (int)b, a);
                s.insert(s.end(), a, (u8)b);
            }
            break;
        case 1: // push
            if (skb_headroom(skb) >= a && make_private(skb)) {
                memset(skb_push(skb, a), (int)b, a);
                s.insert(s.begin(), a, (u8)b);
            }
            break;
        case 2: { // pull
            unsigned int n = a * 4 + b % 4;
            if (n <= skb->len && pskb_pull(skb, n))
                s.erase(s.begin(), s.begin() + n);
            break;
        }
        case 3: { // trim
            unsigned int n = a * 8 + b % 8;
            if (n <= skb->len && pskb_trim(skb, skb->len - n) == 0)
                s.resize(s.size() - n);
            break;
        }
        case 4: // clone
            if (clones.size() < 4) {
                skbuff *c = skb_clone(skb, GFP_ATOMIC);
                if (c)
                    clones.push_back({c, s});
            } else {
                kfree_skb(clones.back().skb);
                clones.pop_back();
            }
            break;
        case 5: // expand
            if (pskb_expand_head(skb, (int)(a % 64), (int)b, GFP_ATOMIC))
                abort();
            break;
        case 6: { // pull paged data into the linear part
            unsigned int n = a * 8 + b % 8;
            if (n <= skb->paged_len && !__pskb_pull_tail(skb, (int)n))
                abort();
            break;
        }
        case 7:
            if (skb_linearize(skb))
                abort();
            break;
        case 8:
            segment(skb, s, a % 64, b * 4 + 1, (a & 0x40 ? NETIF_F_SG : 0) | (a & 0x80 ? NETIF_F_HW_CSUM : 0));
            break;
        case 9: { // trim keeping a complete checksum
            unsigned int n = a * 8 + b % 8;
            skb->ip_summed = ip_summed_complete;
            skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
            if (n <= skb->len && pskb_trim_rcsum(skb, skb->len - n) == 0)
                s.resize(s.size() - n);
            if (!sums_agree(skb->csum, csum_partial(s.data(), (int)s.size(), 0)))
                abort();
            skb->ip_summed = ip_summed_none;
            break;
        }
        }
        verify(skb, s);
        for (held &h : clones)
            verify(h.skb, h.s);
    }
    for (held &h : clones)
        kfree_skb(h.skb);
    kfree_skb(skb);
    return 0;
}
