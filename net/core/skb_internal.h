// Helpers shared by the packet-buffer files of net/core.
#pragma once
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/page_alloc.h>
#include <asm/cache.h>

// Word stores and copies of fixed-size, word-aligned head fields, unrolled
// in place: on the hot paths a call to memset or memcpy costs more than
// the bytes do. The word type may alias the fields it covers.
using skb_word = u32 __attribute__((may_alias));
template <size_t N> inline void skb_zero_words(void *p)
{
    static_assert(N % 4 == 0);
    skb_word *d = static_cast<skb_word *>(p);
#pragma GCC unroll 64
    for (size_t i = 0; i < N / 4; i++)
        d[i] = 0;
}
// The same for a head record: the head caches align their records to the
// cache line, so whole lines are established zeroed (one instruction each,
// no read of the line) and only the tail of the range takes word stores.
template <size_t N> inline void skb_zero_head_record(void *p)
{
    constexpr size_t line = ARCH_CACHE_LINE_BYTES;
    u8 *b = static_cast<u8 *>(p);
#pragma GCC unroll 8
    for (size_t i = 0; i < N / line; i++)
        arch_zero_cache_line(b + i * line);
    skb_zero_words<N % line>(b + N / line * line);
}
template <size_t N> inline void skb_copy_words(void *to, const void *from)
{
    static_assert(N % 4 == 0);
    skb_word *d = static_cast<skb_word *>(to);
    const skb_word *s = static_cast<const skb_word *>(from);
#pragma GCC unroll 64
    for (size_t i = 0; i < N / 4; i++)
        d[i] = s[i];
}

// Copies up to three word runs of one record into another, each run at the
// same byte offset in both: {Off, Words} pairs, offsets word aligned. Plain
// word moves: a load-multiple would need the high registers saved around
// it, which costs the core more cycles than it saves.
template <size_t Off0, size_t W0, size_t Off1 = 0, size_t W1 = 0, size_t Off2 = 0, size_t W2 = 0>
inline void skb_copy_runs(void *to, const void *from)
{
    static_assert(Off0 % 4 == 0 && Off1 % 4 == 0 && Off2 % 4 == 0 && W0 >= 1);
    skb_word *d = static_cast<skb_word *>(to);
    const skb_word *s = static_cast<const skb_word *>(from);
#pragma GCC unroll 32
    for (size_t i = 0; i < W0; i++)
        d[Off0 / 4 + i] = s[Off0 / 4 + i];
#pragma GCC unroll 32
    for (size_t i = 0; i < W1; i++)
        d[Off1 / 4 + i] = s[Off1 / 4 + i];
#pragma GCC unroll 32
    for (size_t i = 0; i < W2; i++)
        d[Off2 / 4 + i] = s[Off2 / 4 + i];
}

// A destination, extension or connection reference a clone would take.
inline unsigned long skb_header_holds_refs(const skbuff *skb)
{
    return skb->dst_ref | skb->ext_active | (skb->conntrack_ref >> 3);
}

// Groups of header words a source often leaves zero, for a copy onto a
// fresh record, which is zero wherever its allocation sets nothing: the
// time stamp with the control block's words before the segmentation area;
// the priority and input interface; the VLAN tag to the inner offsets.
constexpr unsigned int skb_copy_lead = 1, skb_copy_prio = 2, skb_copy_tags = 4;
constexpr unsigned int skb_copy_all_groups = skb_copy_lead | skb_copy_prio | skb_copy_tags;

// The time stamp, control block and destination; the connection; the
// header block. Each run is contiguous in the record. The fields alone:
// the caller takes the references they hold. Without the destination, the
// copy's own destination word (the last of the first run) is left as it is;
// without the extension flag (with_ext false), the copy's own flag is; of
// the groups above, only those named are copied (the others are zero on
// the source and on a fresh copy).
template <bool WithDst = true> inline void skb_copy_header_field_runs(skbuff *to, const skbuff *from,
                                                                      bool with_ext = true,
                                                                      unsigned int groups = skb_copy_all_groups)
{
    static_assert(offsetof(skbuff, control_block) == offsetof(skbuff, tstamp) + sizeof(u64) &&
                  offsetof(skbuff, dst_ref) == offsetof(skbuff, control_block) + SKB_CB_SIZE &&
                  offsetof(skbuff, destructor) == offsetof(skbuff, dst_ref) + sizeof(long));
    constexpr size_t t = offsetof(skbuff, tstamp), c = offsetof(skbuff, conntrack_ref);
    constexpr size_t le = offsetof(skbuff, control_block) + SKB_GSO_CB_OFFSET;
    constexpr size_t h = offsetof(skbuff, hdr_block), p = offsetof(skbuff, priority), hs = offsetof(skbuff, hash);
    constexpr size_t g = offsetof(skbuff, vlan_proto), pr = offsetof(skbuff, protocol);
    constexpr size_t he = offsetof(skbuff, mac_hdr) + sizeof(u16);
    static_assert(le % 4 == 0 && p % 4 == 0 && hs == offsetof(skbuff, iif) + sizeof(u32) &&
                  g == hs + sizeof(u32) && pr == offsetof(skbuff, inner_mac_hdr) + sizeof(u16) && he % 4 == 0);
    to->dev = from->dev;
    constexpr size_t te = WithDst ? offsetof(skbuff, destructor) : offsetof(skbuff, dst_ref);
    if (groups & skb_copy_lead)
        skb_copy_runs<t, (le - t) / 4>(to, from);
    skb_copy_runs<le, (te - le) / 4, c, sizeof(long) / 4, h, (p - h) / 4>(to, from);
    if (groups & skb_copy_prio)
        skb_copy_runs<p, (hs - p) / 4>(to, from);
    to->hash = from->hash;
    if (groups & skb_copy_tags)
        skb_copy_runs<g, (pr - g) / 4>(to, from);
    skb_copy_runs<pr, (he - pr) / 4>(to, from);
    if (with_ext)
        to->ext_active = from->ext_active;
    to->queue_index = from->queue_index;
}

// A page taken from the emergency reserves carries the mark on its head.
inline bool skb_page_from_reserves(struct page *p) { return compound_head(p)->index == ~0ul; }

// The two-step data-area reservation: without the reserves first, then
// with them when the flags entitle the caller.
void *skb_kmalloc_reserve(size_t size, gfp_t gfp, bool *pfmemalloc, unsigned long caller);
// The usable size of a size-class data area, in whole 32-byte units so
// the shared information at its end stays aligned.
inline unsigned int skb_usable_size(const void *area) { return (unsigned int)ksize(area) & ~31u; }

// Up to SKB_ALLOC_BATCH_MAX fresh buffers of one size, each as
// __alloc_skb(size, gfp, flags) gives it (no pair) with reserve bytes of
// headroom reserved and put bytes put (len left at 0), for segments whose
// header copy sets the header offsets next: their values are the caller's
// to set. n, or 0 with none taken. 48 holds the 45 segments of a 64 KiB
// send cut at 1,472 bytes, so that cut takes its buffers in one batch.
constexpr unsigned int SKB_ALLOC_BATCH_MAX = 48;
unsigned int skb_alloc_batch(unsigned int size, unsigned int reserve, unsigned int put, gfp_t gfp, int flags,
                             skbuff **out, unsigned int n);

// A fresh buffer (data and tail at its head) given the batch's state:
// reserve bytes of headroom reserved and put bytes put, len left as it is.
inline void skb_fresh_reserve_put(skbuff *skb, unsigned int reserve, unsigned int put)
{
    skb->data += reserve;
    skb->tail = skb->data + put;
}

// skb_segment with every segment made by its general loop, for the tests
// that hold its fast run to the same results.
skbuff *skb_segment_without_runs(skbuff *head_skb, u64 features);

// Frees a data area that no other holder references.
void skb_free_head(skbuff *skb);
void skb_free_head_record(skbuff *skb);
// Head record around a data area from a page fragment or the size classes.
skbuff *skb_build_from_data(void *data, unsigned int frag_size);
// pskb_expand_head without making zero-copy pages kernel-owned first (the
// page replacement itself makes the buffer private through it).
int skb_expand_head_area(skbuff *skb, int nhead, int ntail, gfp_t gfp, bool own_frags);
// Sum of the fragment sizes.
inline unsigned int skb_pagelen(const skbuff *skb)
{
    unsigned int n = 0;
    const skb_shinfo *sh = skb_sinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++)
        n += sh->frags[i].size;
    return n;
}
