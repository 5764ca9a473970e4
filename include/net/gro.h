// Receive offload: the driver entries that merge packets of one flow
// within a NAPI poll, the flush of held packets, the batched delivery
// list, and the per-processor cells of tunnel devices.
#pragma once
#include <net/dev_path.h>
#include <morvu/checksum.h>
#include <morvu/string.h>

enum gro_result : int {
    GRO_MERGED = 0,
    GRO_MERGED_FREE = 1,
    GRO_HELD = 2,
    GRO_NORMAL = 3,
    GRO_DROP = 4,
    GRO_CONSUMED = 5,
};

constexpr unsigned int MAX_GRO_SKBS = 8;

// All run in the context's poll with bottom halves off.
gro_result napi_gro_receive(napi_context *napi, skbuff *skb);
skbuff *napi_get_frags(napi_context *napi);
gro_result napi_gro_frags(napi_context *napi);
void napi_gro_flush(napi_context *napi, bool flush_old);
u16 __skb_gro_checksum_complete(skbuff *skb);
void gro_pending_add(napi_context *napi, skbuff *skb, int segs);
void gro_pending_flush(napi_context *napi);

struct gro_cell {
    skb_queue napi_skbs;
    napi_context napi;
};

struct gro_cells {
    gro_cell *cells; // one per processor, of which there is one
};

[[nodiscard]] int gro_cells_init(gro_cells *gcells, net_device *dev);
int gro_cells_receive(gro_cells *gcells, skbuff *skb);
void gro_cells_destroy(gro_cells *gcells);

// The control block's flag group as one halfword: a flag's mask is set
// in a zeroed block, which the compiler folds to a constant in either bit
// order. The group sits between the protocol and the sum.
inline constexpr size_t GRO_CB_FLAGS_OFFSET = offsetof(gro_control_block, proto) + sizeof(u16);
static_assert(offsetof(gro_control_block, csum) == GRO_CB_FLAGS_OFFSET + sizeof(u16));
template <typename Set> [[gnu::always_inline]] inline u16 gro_cb_flag_bits(Set set)
{
    gro_control_block probe = {};
    set(probe);
    u16 w;
    __builtin_memcpy(&w, reinterpret_cast<const u8 *>(&probe) + GRO_CB_FLAGS_OFFSET, sizeof(w));
    return w;
}
using gro_cb_half = u16 __attribute__((may_alias));
[[gnu::always_inline]] inline gro_cb_half *gro_cb_flag_half(gro_control_block *cb)
{
    return reinterpret_cast<gro_cb_half *>(reinterpret_cast<u8 *>(cb) + GRO_CB_FLAGS_OFFSET);
}

// Header access for the protocol callbacks: the control block's offset
// is where the current header starts, counted from the packet's data.
inline unsigned int skb_gro_offset(skbuff *skb) { return (unsigned int)skb_gro_cb(skb)->data_offset; }
inline unsigned int skb_gro_len(skbuff *skb) { return skb->len - skb_gro_offset(skb); }
// The next hlen bytes made linear, at skb->data + skb_gro_offset(skb);
// false when the packet is shorter.
inline bool skb_gro_header_ready(skbuff *skb, unsigned int hlen)
{
    const unsigned int off = skb_gro_offset(skb);
    // Linear already, as a small received frame is: no call.
    return off + hlen <= skb_headlen(skb) || skb_may_pull(skb, off + hlen);
}
// The same as a pointer; null when the packet is shorter.
inline u8 *skb_gro_header(skbuff *skb, unsigned int hlen)
{
    if (!skb_gro_header_ready(skb, hlen))
        return nullptr;
    return skb->data + skb_gro_offset(skb);
}
inline void skb_gro_pull(skbuff *skb, unsigned int len) { skb_gro_cb(skb)->data_offset += (s32)len; }

// Header compares between a held packet and a new one. Both headers sit
// at the same offset in like buffers, so they share their word phase: a
// word, or a halfword then words, covers the span; headers of different
// phases take the general compare.
template <size_t S, size_t N> [[gnu::always_inline]] inline u32 gro_bytes_diff_from(const u8 *a, const u8 *b)
{
    u32 diff = 0;
    size_t i = S;
#pragma GCC unroll 16
    for (; i + 4 <= N; i += 4)
        diff |= *reinterpret_cast<const mem_word_alias *>(a + i) ^ *reinterpret_cast<const mem_word_alias *>(b + i);
    if (i + 2 <= N) {
        diff |= (u32)(*reinterpret_cast<const mem_half_alias *>(a + i) ^
                      *reinterpret_cast<const mem_half_alias *>(b + i));
        i += 2;
    }
    if (i < N)
        diff |= (u32)(a[i] ^ b[i]);
    return diff;
}

// Not zero when the spans differ: the compare as a value, so that a caller
// branching on it tests the difference once.
template <size_t N> [[gnu::always_inline]] inline u32 gro_bytes_diff(const u8 *a, const u8 *b)
{
    static_assert(N >= 2);
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    if (((x ^ y) & 3) || (x & 1))
        return memcmp(a, b, N) != 0;
    if (!(x & 2))
        return gro_bytes_diff_from<0, N>(a, b);
    return (u32)(*reinterpret_cast<const mem_half_alias *>(a) ^ *reinterpret_cast<const mem_half_alias *>(b)) |
           gro_bytes_diff_from<2, N>(a, b);
}

template <size_t N> [[gnu::always_inline]] inline bool gro_bytes_equal(const u8 *a, const u8 *b)
{
    return !gro_bytes_diff<N>(a, b);
}

// A big-endian word of a header that is at least halfword aligned, as
// received headers are; any alignment is read correctly.
[[gnu::always_inline]] inline u32 gro_be32_at(const u8 *p)
{
    const uintptr_t x = reinterpret_cast<uintptr_t>(p);
    if (!(x & 3))
        return be32_to_cpu(*reinterpret_cast<const mem_word_alias *>(p));
    if (!(x & 1)) {
        const auto *h = reinterpret_cast<const mem_half_alias *>(p);
        u32 hi = be16_to_cpu(h[0]);
        // Kept apart: merged, the two halfword loads become one word load
        // of unknown alignment, which a strict-alignment build expands to
        // four byte loads.
        asm("" : "+r"(hi));
        return hi << 16 | be16_to_cpu(h[1]);
    }
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
// csum_add's value with the end-around carry taken from the carry bit.
[[gnu::always_inline]] inline u32 gro_csum_add(u32 a, u32 b)
{
#if defined(__powerpc__)
    u32 r;
    asm("addc %0,%1,%2\n\taddze %0,%0" : "=r"(r) : "r"(a), "r"(b) : "xer");
    return r;
#else
    return csum_add(a, b);
#endif
}

// The sum of an 8-byte header (a UDP header), the same unfolded value the
// processor's routine returns: a halfword-aligned start is added as
// halfword, word, halfword as that routine reads it, a word-aligned one as
// two words. An odd start goes to the routine.
[[gnu::always_inline]] inline u32 gro_csum_partial8(const void *start)
{
#if defined(__powerpc__)
    const uintptr_t x = reinterpret_cast<uintptr_t>(start);
    if (!(x & 3)) {
        const auto *w = static_cast<const mem_word_alias *>(start);
        return gro_csum_add(w[0], w[1]);
    }
    if (!(x & 1)) {
        const auto *h = static_cast<const mem_half_alias *>(start);
        const u32 mid = (u32)h[1] << 16 | h[2];
        return gro_csum_add(gro_csum_add(h[0], mid), h[3]);
    }
#endif
    return csum_partial(start, 8, 0);
}

// A complete checksum loses the bytes just passed.
inline void skb_gro_postpull_rcsum(skbuff *skb, const void *start, unsigned int len)
{
    gro_control_block *cb = skb_gro_cb(skb);
    if (cb->csum_valid)
        cb->csum = gro_csum_add(cb->csum, ~(__builtin_constant_p(len) && len == 8 ? gro_csum_partial8(start)
                                                                                 : csum_partial(start, (int)len, 0)));
}
// One more level of nesting; false when the packet must be flushed.
inline bool skb_gro_recursion_inc(skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    if (cb->recursion_counter == 14) {
        cb->flush = 1;
        return false;
    }
    cb->recursion_counter++;
    return true;
}
// Validates a transport checksum whose pseudo-header sums to psum: true
// when it is wrong. A checksum already checked by the device is taken.
bool skb_gro_checksum_bad(skbuff *skb, u32 psum);
