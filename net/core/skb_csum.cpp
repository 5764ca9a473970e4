// Copying bytes out of and into a packet at any offset, the checksum walk
// over linear part, fragments and fragment list, and the checksum state
// transitions: verification, pulls, trims and partial set-up.
#define pr_fmt(fmt) "skbuff: " fmt
#include <morvu/skbuff.h>
#include <net/dev_path.h>
#include <morvu/checksum.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/kernel.h>
#include <morvu/net_utils.h>
#include "skb_internal.h"

u32 skb_csum_update_default(const void *mem, int len, u32 wsum) { return csum_partial(mem, len, wsum); }
u32 skb_csum_combine_default(u32 csum, u32 csum2, int offset, int) { return csum_block_add(csum, csum2, (size_t)offset); }

static constexpr skb_csum_ops default_csum_ops = {
    .update = skb_csum_update_default,
    .combine = skb_csum_combine_default,
};

static u32 warn_crc32c_csum_update(const void *, int, u32)
{
    if (net_ratelimit())
        pr_warn("%s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
    return 0;
}

static u32 warn_crc32c_csum_combine(u32, u32, int, int)
{
    if (net_ratelimit())
        pr_warn("%s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
    return 0;
}

static constexpr skb_csum_ops warn_crc32c_ops = {
    .update = warn_crc32c_csum_update,
    .combine = warn_crc32c_csum_combine,
};
const skb_csum_ops *crc32c_csum_stub = &warn_crc32c_ops;

// ---------------------------------------------------------------------------
// Copies

int skb_copy_bits(const skbuff *skb, int offset, void *to_, int len)
{
    auto *to = static_cast<u8 *>(to_);
    int start = (int)skb_headlen(skb), copy;
    if (len < 0 || offset < -(int)skb_headroom(skb) || offset > (int)skb->len - len)
        return -EFAULT;
    if ((copy = start - offset) > 0) {
        copy = min(copy, len);
        memcpy(to, skb->data + offset, (size_t)copy);
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        to += copy;
    }
    const skb_shinfo *sh = skb_sinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++) {
        const skb_frag *f = &sh->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)f->size;
        if ((copy = end - offset) > 0) {
            copy = min(copy, len);
            memcpy(to, static_cast<u8 *>(skb_frag_address(f)) + (offset - start), (size_t)copy);
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            to += copy;
        }
        start = end;
    }
    for (const skbuff *it = sh->fraglist; it; it = it->next) {
        WARN_ON(start > offset + len);
        int end = start + (int)it->len;
        if ((copy = end - offset) > 0) {
            copy = min(copy, len);
            if (skb_copy_bits(it, offset - start, to, copy))
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            to += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

int skb_store_bits(skbuff *skb, int offset, const void *from_, int len)
{
    auto *from = static_cast<const u8 *>(from_);
    int start = (int)skb_headlen(skb), copy;
    if (len < 0 || offset < -(int)skb_headroom(skb) || offset > (int)skb->len - len)
        return -EFAULT;
    if ((copy = start - offset) > 0) {
        copy = min(copy, len);
        memcpy(skb->data + offset, from, (size_t)copy);
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        from += copy;
    }
    skb_shinfo *sh = skb_sinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++) {
        skb_frag *f = &sh->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)f->size;
        if ((copy = end - offset) > 0) {
            copy = min(copy, len);
            memcpy(static_cast<u8 *>(skb_frag_address(f)) + (offset - start), from, (size_t)copy);
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            from += copy;
        }
        start = end;
    }
    for (skbuff *it = sh->fraglist; it; it = it->next) {
        WARN_ON(start > offset + len);
        int end = start + (int)it->len;
        if ((copy = end - offset) > 0) {
            copy = min(copy, len);
            if (skb_store_bits(it, offset - start, from, copy))
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            from += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

// ---------------------------------------------------------------------------
// Sums

u32 __skb_checksum(const skbuff *skb, int offset, int len, u32 csum, const skb_csum_ops *ops)
{
    int start = (int)skb_headlen(skb), copy, pos = 0;
    if ((copy = start - offset) > 0) {
        copy = min(copy, len);
        csum = ops->update(skb->data + offset, copy, csum);
        if ((len -= copy) == 0)
            return csum;
        offset += copy;
        pos = copy;
    }
    const skb_shinfo *sh = skb_sinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++) {
        const skb_frag *f = &sh->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)f->size;
        if ((copy = end - offset) > 0) {
            copy = min(copy, len);
            u32 csum2 = ops->update(static_cast<u8 *>(skb_frag_address(f)) + (offset - start), copy, 0);
            csum = ops->combine(csum, csum2, pos, copy);
            if (!(len -= copy))
                return csum;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    for (const skbuff *it = sh->fraglist; it; it = it->next) {
        WARN_ON(start > offset + len);
        int end = start + (int)it->len;
        if ((copy = end - offset) > 0) {
            copy = min(copy, len);
            u32 csum2 = __skb_checksum(it, offset - start, copy, 0, ops);
            csum = ops->combine(csum, csum2, pos, copy);
            if ((len -= copy) == 0)
                return csum;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return csum;
}

#ifndef MORVU_HOST
// The word-sum steps of __csum_partial over n bytes at p onto s, up to
// the odd last byte's test (cr0 "equal" when n is even), shared by the
// one-piece sum and the fragment walk.
#define CSUM_WORDS_ASM \
        "cmplwi  %[n], 4\n\t" \
        "blt     3f\n\t" \
        "andi.   %[a], %[p], 3\n\t" \
        "cmpwi   %[a], 2\n\t" \
        "bne     1f\n\t" \
        "lhz     %[a], 0(%[p])\n\t" \
        "addi    %[p], %[p], 2\n\t" \
        "addi    %[n], %[n], -2\n\t" \
        "adde    %[s], %[s], %[a]\n" \
        "1:\n\t" \
        "rlwinm. %[a], %[n], 30, 28, 31\n\t" \
        "addi    %[p], %[p], -4\n\t" \
        "beq     2f\n\t" \
        "mtctr   %[a]\n" \
        "4:\n\t" \
        "lwzu    %[b], 4(%[p])\n\t" \
        "adde    %[s], %[s], %[b]\n\t" \
        "bdnz    4b\n" \
        "2:\n\t" \
        "srwi.   %[a], %[n], 6\n\t" \
        "beq     5f\n\t" \
        "mtctr   %[a]\n" \
        "6:\n\t" \
        ".irp    off, 4, 12, 20, 28, 36, 44, 52\n\t" \
        "lwz     %[a], \\off(%[p])\n\t" \
        "lwz     %[b], \\off+4(%[p])\n\t" \
        "adde    %[s], %[s], %[a]\n\t" \
        "adde    %[s], %[s], %[b]\n\t" \
        ".endr\n\t" \
        "lwz     %[a], 60(%[p])\n\t" \
        "lwzu    %[b], 64(%[p])\n\t" \
        "adde    %[s], %[s], %[a]\n\t" \
        "adde    %[s], %[s], %[b]\n\t" \
        "bdnz    6b\n" \
        "5:\n\t" \
        "addi    %[p], %[p], 4\n" \
        "3:\n\t" \
        "andi.   %[a], %[n], 2\n\t" \
        "beq     7f\n\t" \
        "lhz     %[a], 0(%[p])\n\t" \
        "addi    %[p], %[p], 2\n\t" \
        "adde    %[s], %[s], %[a]\n" \
        "7:\n\t" \
        "andi.   %[a], %[n], 1\n\t"

#endif

// One piece's sum onto a running sum: in the kernel the very steps of the
// processor's __csum_partial (the same order of additions, so the same
// value bit for bit) in line, so that the walk below makes no call and
// keeps its state in scratch registers.
[[gnu::always_inline]] static inline u32 csum_piece(const void *buf, int len, u32 sum)
{
#ifdef MORVU_HOST
    return __csum_partial(buf, len, sum);
#else
    const u8 *p = static_cast<const u8 *>(buf);
    u32 t0, t1;
    asm("addic   %[s], %[s], 0\n\t"
        CSUM_WORDS_ASM
        "beq     8f\n\t"
        "lbz     %[a], 0(%[p])\n\t"
        "slwi    %[a], %[a], 8\n\t"
        "adde    %[s], %[s], %[a]\n"
        "8:\n\t"
        "addze   %[s], %[s]"
        : [s] "+r"(sum), [p] "+b"(p), [n] "+r"(len), [a] "=&r"(t0), [b] "=&r"(t1)
        :
        : "cr0", "ctr", "xer", "memory");
    return sum;
#endif
}

#ifndef MORVU_HOST
// A page's address by the steps of page_address (a record's index in
// mem_map is its frame number): the byte distance's power of two shifted
// out, then the odd part divided as a product with its inverse.
constexpr unsigned int page_rec_shift = __builtin_ctz(sizeof(page));
constexpr u32 page_rec_inverse = [] {
    const u32 odd = sizeof(page) >> page_rec_shift;
    u32 x = odd; // Newton's steps: each doubles the bits that are right
    for (int i = 0; i < 5; i++)
        x *= 2 - odd * x;
    return x;
}();
static_assert((u32)(page_rec_inverse * (sizeof(page) >> page_rec_shift)) == 1);
static_assert((PAGE_OFFSET & 0xffff) == 0);
#endif

// Pieces at an even position summed onto csum up to the range's end, the
// last piece or one of odd length, skip bytes of f's piece before the
// range; the pieces' sums are chained with the carry held between them,
// which gives the value that summing each with __csum_partial onto the
// running sum does (that routine's closing add-carry never carries out).
// Returns with len 0, or left 0, or f past a piece of odd length. left > 0
// and skip below f's size on entry.
[[gnu::always_inline]] static inline u32 csum_even_pieces(const skb_frag *&f, int &left, int &len, int skip,
                                                          u32 csum)
{
#ifdef MORVU_HOST
    for (;;) {
        const int n = min((int)f->size - skip, len);
        csum = __csum_partial(static_cast<const u8 *>(skb_frag_address(f)) + skip, n, csum);
        skip = 0;
        if ((len -= n) == 0)
            return csum;
        f++;
        if (--left == 0 || (n & 1))
            return csum;
    }
#else
    const skb_frag *fp = f;
    int k = left, l = len;
    const u8 *p;
    u32 n, t;
    // The first piece's address is formed with a carrying add, which
    // clears the carry (an address does not wrap).
    asm("lwz     %[n], 4(%[f])\n\t"
        "lwz     %[b], 0(%[f])\n\t"
        "subf    %[n], %[a], %[n]\n\t"
        "cmpw    cr1, %[n], %[l]\n\t"
        "ble     cr1, 14f\n\t"
        "mr      %[n], %[l]\n"
        "14:\n\t"
        "subf    %[b], %[mm], %[b]\n\t"
        "srwi    %[b], %[b], %[sh]\n\t"
        "mullw   %[b], %[b], %[inv]\n\t"
        "slwi    %[b], %[b], %[ps]\n\t"
        "addis   %[b], %[b], %[po]\n\t"
        "add     %[b], %[b], %[a]\n\t"
        "lwz     %[a], 8(%[f])\n\t"
        "addc    %[p], %[b], %[a]\n"
        // n bytes at p: as __csum_partial, without its carry clear and close;
        // cr1 "not less" marks the range's last piece.
        "11:\n\t"
        "subf    %[l], %[n], %[l]\n\t"
        CSUM_WORDS_ASM
        "bne     13f\n\t"
        // An even piece: the range's end, the last piece, or the next one.
        "bge     cr1, 9f\n\t"
        "addi    %[f], %[f], 12\n\t"
        "addi    %[k], %[k], -1\n\t"
        "cmpwi   %[k], 0\n\t"
        "beq     9f\n\t"
        "lwz     %[n], 4(%[f])\n\t"
        "lwz     %[b], 0(%[f])\n\t"
        "cmpw    cr1, %[n], %[l]\n\t"
        "ble     cr1, 10f\n\t"
        "mr      %[n], %[l]\n"
        "10:\n\t"
        "subf    %[b], %[mm], %[b]\n\t"
        "srwi    %[b], %[b], %[sh]\n\t"
        "mullw   %[b], %[b], %[inv]\n\t"
        "slwi    %[b], %[b], %[ps]\n\t"
        "addis   %[b], %[b], %[po]\n\t"
        "lwz     %[a], 8(%[f])\n\t"
        "add     %[p], %[b], %[a]\n\t"
        "b       11b\n"
        // An odd piece: its last byte, then out unless at the range's end.
        "13:\n\t"
        "lbz     %[a], 0(%[p])\n\t"
        "slwi    %[a], %[a], 8\n\t"
        "adde    %[s], %[s], %[a]\n\t"
        "bge     cr1, 9f\n\t"
        "addi    %[f], %[f], 12\n\t"
        "addi    %[k], %[k], -1\n"
        "9:\n\t"
        "addze   %[s], %[s]"
        : [s] "+r"(csum), [f] "+b"(fp), [k] "+b"(k), [l] "+r"(l), [a] "+r"(skip), [p] "=&b"(p), [n] "=&b"(n),
          [b] "=&b"(t)
        : [mm] "r"(mem_map), [inv] "r"(page_rec_inverse), [sh] "n"(page_rec_shift), [ps] "n"(PAGE_SHIFT),
          [po] "n"((int)(s16)(PAGE_OFFSET >> 16))
        : "cr0", "cr1", "ctr", "xer", "memory");
    static_assert(sizeof(skb_frag) == 12 && offsetof(skb_frag, page) == 0 && offsetof(skb_frag, size) == 4 &&
                  offsetof(skb_frag, offset) == 8);
    f = fp;
    left = k;
    len = l;
    return csum;
#endif
}

// The rest of the walk past a piece of odd length (no bytes to skip): a
// piece at an odd position is summed apart. Out of line: rare, and its
// registers would cost the usual walk a frame.
static noinline u32 csum_odd_walk(const skb_frag *f, int left, int len, u32 csum, bool odd)
{
    for (; left; f++, left--) {
        const int size = (int)f->size;
        if (!size)
            continue;
        const int copy = min(size, len);
        const u32 part = csum_piece(skb_frag_address(f), copy, odd ? 0 : csum);
        csum = odd ? csum_block_add(csum, part, 1) : part;
        if ((len -= copy) == 0)
            return csum;
        odd ^= copy & 1;
    }
    BUG_ON(len);
    return csum;
}

// The plain sum of a buffer without a fragment list, walked without the
// operation table's indirect calls: the usual case of every caller. A piece
// at an even position is summed onto the running sum directly (the same
// ones'-complement value as summing it apart and adding); only one at an
// odd position is summed apart and byte-swapped. With len > 0 the walk
// never passes the range's end, so the general walk's check is not needed.
u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum)
{
    const skb_shinfo *sh = skb_sinfo(skb);
    if (unlikely(sh->fraglist || len <= 0))
        return __skb_checksum(skb, offset, len, csum, &default_csum_ops);
    const skb_frag *f = sh->frags;
    int left = sh->nr_frags;
    // skip: bytes of the next piece before the range.
    int skip = offset - (int)skb_headlen(skb);
    if (unlikely(skip < 0)) {
        const int copy = min(-skip, len);
        csum = csum_piece(skb->data + offset, copy, csum);
        if ((len -= copy) == 0)
            return csum;
        if (copy & 1)
            return csum_odd_walk(f, left, len, csum, true);
        skip = 0;
    } else if (skip) {
        for (; left && (int)f->size <= skip; f++, left--)
            skip -= (int)f->size;
    }
    // At an even position each piece goes onto the running sum, up to the
    // range's end or a piece of odd length.
    if (left) {
        csum = csum_even_pieces(f, left, len, skip, csum);
        if (!len)
            return csum;
        if (left)
            return csum_odd_walk(f, left, len, csum, true);
    }
    BUG_ON(len);
    return csum;
}

u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len)
{
    int start = (int)skb_headlen(skb), copy, pos = 0;
    u32 csum = 0;
    if ((copy = start - offset) > 0) {
        copy = min(copy, len);
        csum = csum_partial_copy_generic(skb->data + offset, to, copy);
        if ((len -= copy) == 0)
            return csum;
        offset += copy;
        to += copy;
        pos = copy;
    }
    const skb_shinfo *sh = skb_sinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++) {
        const skb_frag *f = &sh->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)f->size;
        if ((copy = end - offset) > 0) {
            copy = min(copy, len);
            u32 csum2 = csum_partial_copy_generic(static_cast<u8 *>(skb_frag_address(f)) + (offset - start), to, copy);
            csum = csum_block_add(csum, csum2, (size_t)pos);
            if (!(len -= copy))
                return csum;
            offset += copy;
            to += copy;
            pos += copy;
        }
        start = end;
    }
    for (const skbuff *it = sh->fraglist; it; it = it->next) {
        WARN_ON(start > offset + len);
        int end = start + (int)it->len;
        if ((copy = end - offset) > 0) {
            copy = min(copy, len);
            u32 csum2 = skb_copy_and_csum_bits(it, offset - start, to, copy);
            csum = csum_block_add(csum, csum2, (size_t)pos);
            if ((len -= copy) == 0)
                return csum;
            offset += copy;
            to += copy;
            pos += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return csum;
}

void skb_copy_and_csum_dev(const skbuff *skb, u8 *to)
{
    int csstart = skb->ip_summed == ip_summed_partial ? skb_checksum_start_offset(skb) : (int)skb_headlen(skb);
    BUG_ON(csstart > (int)skb_headlen(skb));
    memcpy(to, skb->data, (size_t)csstart);
    u32 csum = 0;
    if (csstart != (int)skb->len)
        csum = skb_copy_and_csum_bits(skb, csstart, to + csstart, (int)skb->len - csstart);
    if (skb->ip_summed == ip_summed_partial)
        put_unaligned_be16(csum_fold(csum), to + csstart + skb->csum_offset);
}

// ---------------------------------------------------------------------------
// Verification

u16 __skb_checksum_complete_head(skbuff *skb, int len)
{
    u16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
    if (likely(!sum) && unlikely(skb->ip_summed == ip_summed_complete) && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    if (!skb_shared(skb))
        skb->csum_valid = !sum;
    return sum;
}

u16 __skb_checksum_complete(skbuff *skb)
{
    u32 csum = skb_checksum(skb, 0, (int)skb->len, 0);
    u16 sum = csum_fold(csum_add(skb->csum, csum));
    // Correct now although the device's complete sum did not say so.
    if (likely(!sum) && unlikely(skb->ip_summed == ip_summed_complete) && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    if (!skb_shared(skb)) {
        skb->csum = csum;
        skb->ip_summed = ip_summed_complete;
        skb->csum_complete_sw = 1;
        skb->csum_valid = !sum;
    }
    return sum;
}

bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off)
{
    u32 csum_end = (u32)start + (u32)off + 2;
    u32 csum_start = skb_headroom(skb) + (u32)start;
    if (unlikely(csum_start > 0xFFFF || csum_end > skb_headlen(skb))) {
        if (net_ratelimit())
            pr_warn("bad partial csum: csum=%u/%u headroom=%u headlen=%u\n", start, off, skb_headroom(skb),
                    skb_headlen(skb));
        return false;
    }
    skb->ip_summed = ip_summed_partial;
    skb->csum_start = (u16)csum_start;
    skb->csum_offset = off;
    skb->trans_hdr = (u16)csum_start;
    return true;
}

// ---------------------------------------------------------------------------
// Keeping a complete checksum through length changes

void skb_postpull_rcsum(skbuff *skb, const void *start, unsigned int len)
{
    if (skb->ip_summed == ip_summed_complete)
        skb->csum = csum_sub(skb->csum, csum_partial(start, (int)len, 0));
    else if (skb->ip_summed == ip_summed_partial && skb_checksum_start_offset(skb) < 0)
        skb->ip_summed = ip_summed_none;
}

void skb_postpush_rcsum(skbuff *skb, const void *start, unsigned int len)
{
    if (skb->ip_summed == ip_summed_complete)
        skb->csum = csum_add(skb->csum, csum_partial(start, (int)len, 0));
}

void skb_csum_replace_field(skbuff *skb, void *field, const void *newv, unsigned int len)
{
    if (skb->ip_summed == ip_summed_complete) {
        u32 diff = csum_add(~csum_partial(field, (int)len, 0), csum_partial(newv, (int)len, 0));
        // A field at an odd position of the covered range counts byte-swapped.
        skb->csum = csum_block_add(skb->csum, diff, (size_t)(static_cast<u8 *>(field) - skb->data));
    }
    memcpy(field, newv, len);
}

void *skb_pull_rcsum(skbuff *skb, unsigned int len)
{
    u8 *data = skb->data;
    BUG_ON(len > skb->len);
    __skb_pull(skb, len);
    skb_postpull_rcsum(skb, data, len);
    return skb->data;
}

int pskb_trim_rcsum_slow(skbuff *skb, unsigned int len)
{
    if (skb->ip_summed == ip_summed_complete) {
        int delta = (int)(skb->len - len);
        skb->csum = csum_block_sub(skb->csum, skb_checksum(skb, (int)len, delta, 0), len);
    } else if (skb->ip_summed == ip_summed_partial) {
        int hdlen = (int)min(len, skb_headlen(skb));
        int offset = skb_checksum_start_offset(skb) + skb->csum_offset;
        if (offset + 2 > hdlen)
            return -EINVAL;
    }
    return pskb_trim(skb, len);
}

// ---------------------------------------------------------------------------
// Partial checksum set-up of TCP and UDP packets

// len bytes linear, pulling up to max when short.
static int skb_maybe_pull_tail(skbuff *skb, unsigned int len, unsigned int max)
{
    if (skb_headlen(skb) >= len)
        return 0;
    max = min(max, skb->len);
    if (max < skb_headlen(skb) || !__pskb_pull_tail(skb, (int)(max - skb_headlen(skb))))
        return -ENOMEM;
    if (skb_headlen(skb) < len)
        return -EPROTO;
    return 0;
}

// The location of the transport checksum field, or an error pointer.
static u8 *skb_checksum_setup_l4(skbuff *skb, u8 proto, unsigned int off)
{
    int err;
    switch (proto) {
    case IPPROTO_TCP:
        err = skb_maybe_pull_tail(skb, off + 20, off + 60);
        if (!err && !skb_partial_csum_set(skb, (u16)off, 16))
            err = -EPROTO;
        return err ? ERR_PTR<u8>(err) : skb->data + off + 16;
    case IPPROTO_UDP:
        err = skb_maybe_pull_tail(skb, off + 8, off + 8);
        if (!err && !skb_partial_csum_set(skb, (u16)off, 6))
            err = -EPROTO;
        return err ? ERR_PTR<u8>(err) : skb->data + off + 6;
    }
    return ERR_PTR<u8>(-EPROTO);
}

#define MAX_IP_HDR_LEN 128
#define MAX_IPV6_HDR_LEN 256

static int skb_checksum_setup_ipv4(skbuff *skb, bool recalculate)
{
    int err = skb_maybe_pull_tail(skb, 20, MAX_IP_HDR_LEN);
    if (err < 0)
        return err;
    const u8 *iph = skb->data;
    if (get_unaligned_be16(iph + 6) & 0x3FFF)
        return -EPROTO;
    unsigned int off = (iph[0] & 0x0F) * 4u;
    u8 proto = iph[9];
    u8 *csum = skb_checksum_setup_l4(skb, proto, off);
    if (IS_ERR(csum))
        return (int)PTR_ERR(csum);
    if (recalculate) {
        iph = skb->data;
        put_unaligned_be16((u16)~csum_tcpudp_magic(iph + 12, iph + 16, skb->len - off, proto, 0), csum);
    }
    return 0;
}

static int skb_checksum_setup_ipv6(skbuff *skb, bool recalculate)
{
    unsigned int off = 40;
    bool fragment = false, done = false;
    int err = skb_maybe_pull_tail(skb, off, MAX_IPV6_HDR_LEN);
    if (err < 0)
        return err;
    u8 nexthdr = skb->data[6];
    unsigned int len = 40 + get_unaligned_be16(skb->data + 4);
    while (off <= len && !done) {
        switch (nexthdr) {
        case IPPROTO_DSTOPTS:
        case IPPROTO_HOPOPTS:
        case IPPROTO_ROUTING:
            err = skb_maybe_pull_tail(skb, off + 2, MAX_IPV6_HDR_LEN);
            if (err < 0)
                return err;
            nexthdr = skb->data[off];
            off += (skb->data[off + 1] + 1u) * 8;
            break;
        case IPPROTO_AH:
            err = skb_maybe_pull_tail(skb, off + 12, MAX_IPV6_HDR_LEN);
            if (err < 0)
                return err;
            nexthdr = skb->data[off];
            off += (skb->data[off + 1] + 2u) * 4;
            break;
        case IPPROTO_FRAGMENT:
            err = skb_maybe_pull_tail(skb, off + 8, MAX_IPV6_HDR_LEN);
            if (err < 0)
                return err;
            if (get_unaligned_be16(skb->data + off + 2) & 0xFFF9)
                fragment = true;
            nexthdr = skb->data[off];
            off += 8;
            break;
        default:
            done = true;
            break;
        }
    }
    if (!done || fragment)
        return -EPROTO;
    u8 *csum = skb_checksum_setup_l4(skb, nexthdr, off);
    if (IS_ERR(csum))
        return (int)PTR_ERR(csum);
    if (recalculate) {
        const u8 *ip6h = skb->data;
        put_unaligned_be16((u16)~csum_ipv6_magic(ip6h + 8, ip6h + 24, skb->len - off, nexthdr, 0), csum);
    }
    return 0;
}

int skb_checksum_setup(skbuff *skb, bool recalculate)
{
    switch (skb->protocol) {
    case cpu_to_be16(ETH_P_IP):
        return skb_checksum_setup_ipv4(skb, recalculate);
    case cpu_to_be16(ETH_P_IPV6):
        return skb_checksum_setup_ipv6(skb, recalculate);
    }
    return -EPROTO;
}

skbuff *skb_checksum_trimmed(skbuff *skb, unsigned int transport_len, u16 (*skb_chkf)(skbuff *skb))
{
    skbuff *skb_chk;
    unsigned int len = (unsigned int)skb_transport_offset(skb) + transport_len;
    if (skb->len < len)
        return nullptr;
    if (skb->len == len) {
        skb_chk = skb;
    } else {
        skb_chk = skb_clone(skb, GFP_ATOMIC);
        if (!skb_chk)
            return nullptr;
        if (pskb_trim_rcsum(skb_chk, len))
            goto err;
    }
    {
        unsigned int offset = (unsigned int)skb_transport_offset(skb_chk);
        if (!skb_may_pull(skb_chk, offset))
            goto err;
        skb_pull_rcsum(skb_chk, offset);
        u16 ret = skb_chkf(skb_chk);
        skb_push(skb_chk, offset);
        skb_postpush_rcsum(skb_chk, skb_chk->data, offset);
        if (ret)
            goto err;
    }
    return skb_chk;
err:
    if (skb_chk != skb)
        kfree_skb(skb_chk);
    return nullptr;
}
