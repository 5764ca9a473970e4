// Packet buffers: the caches, allocation and release, the data boundaries,
// fragments and queues; cloning, copying and reshaping; merging, splitting
// and shifting; extensions, scrubbing and the dump.
#define pr_fmt(fmt) "skbuff: " fmt
#include <morvu/skbuff.h>
#include <net/dev_path.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/hex.h>
#include <morvu/ratelimit.h>
#include <morvu/init.h>
#include <morvu/swap.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/nf_conntrack.h>
#include <net/xfrm.h>
#include <asm/word_copy.h>
#include "skb_internal.h"

kmem_cache *skbuff_head_cache;
kmem_cache *skbuff_fclone_cache;
kmem_cache *skbuff_ext_cache;
int sysctl_max_skb_frags = MAX_SKB_FRAGS;
skb_napi_cache_state skb_napi_cache;
frag_cache skb_netdev_frag_cache;

static_assert(sizeof(long) != 4 || sizeof(skbuff) <= 192);
static_assert(SKB_EXT_BYTES == 13 * SKB_EXT_ALIGN);

void skb_caches_init()
{
    skbuff_head_cache = kmem_cache_create_usercopy("skbuff_head_cache", sizeof(skbuff), 0,
                                                   KMC_HWCACHE_ALIGN | KMC_PANIC,
                                                   offsetof(skbuff, control_block), SKB_CB_SIZE, nullptr);
    skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(skb_fclone_pair), 0,
                                            KMC_HWCACHE_ALIGN | KMC_PANIC, nullptr);
    skbuff_ext_cache = kmem_cache_create("skbuff_ext_cache", SKB_EXT_BYTES, 0, KMC_HWCACHE_ALIGN | KMC_PANIC,
                                         nullptr);
}

// Drivers and protocols start at device level and later.
static int __init skb_caches_start()
{
    skb_caches_init();
    return 0;
}
core_startup_call(skb_caches_start);

// A fresh head record is cleared up to its data pointers (whole cache
// lines: tail and end among them, which the set-up writes next).
static_assert(sizeof(long) != 4 ||
              (offsetof(skbuff, head) % 32 == 0 && offsetof(skbuff, tail) + 8 == offsetof(skbuff, head)));

static skb_fclone_pair *pair_of_primary(skbuff *skb) { return reinterpret_cast<skb_fclone_pair *>(skb); }
static skb_fclone_pair *pair_of_partner(skbuff *skb)
{
    return reinterpret_cast<skb_fclone_pair *>(reinterpret_cast<u8 *>(skb) - offsetof(skb_fclone_pair, partner));
}

void *skb_kmalloc_reserve(size_t size, gfp_t gfp, bool *pfmemalloc, unsigned long caller)
{
    bool from_reserves = false;
    void *obj = __kmalloc_track_caller(size, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, caller);
    if (!obj && gfp_may_use_reserves(gfp)) {
        obj = __kmalloc_track_caller(size, gfp, caller);
        from_reserves = obj != nullptr;
    }
    if (pfmemalloc)
        *pfmemalloc = from_reserves;
    return obj;
}

// Sets the data pointers and the shared information of a fresh area.
// Heap: the area is the allocator's, in cached memory (a caller's own
// area, as build_skb's, may not be).
// Without the header offsets: the caller sets them itself.
// reserve and put: headroom reserved and bytes put at once (len is left
// as it is), for callers that would move data and tail next.
template <bool Heap = false, bool HdrOffsets = true>
[[gnu::always_inline]] static inline void skb_init_data_area(skbuff *skb, u8 *data, unsigned int data_size,
                                                             unsigned int reserve = 0, unsigned int put = 0)
{
    skb->head = data;
    skb->data = data + reserve;
    skb->tail = data + reserve + put;
    skb->end = data + data_size;
    if (HdrOffsets)
        skb->mac_hdr = skb->trans_hdr = SKB_HDR_UNSET;
    refcount_set(&skb->users, 1);
    skb_shinfo *sh = skb_sinfo(skb);
    // The fields before the holders' count fill one cache line: in a heap
    // area, on a line start (as a size-class area's end is), it is
    // established zeroed.
    static_assert(offsetof(skb_shinfo, data_refs) == ARCH_CACHE_LINE_BYTES);
    if (Heap && likely(!(reinterpret_cast<uintptr_t>(sh) & (ARCH_CACHE_LINE_BYTES - 1))))
        arch_zero_cache_line(sh);
    else
        skb_zero_words<offsetof(skb_shinfo, data_refs)>(sh);
    atomic_set(&sh->data_refs, 1);
}

// A flag of the flag word as a mask of it: set in a zeroed word of the
// same layout, which the compiler folds to a constant in either bit order.
template <typename Set> [[gnu::always_inline]] static inline u32 skb_flag_bits(Set set)
{
    struct {
        u16 queue_index;
        SKB_FLAG_BYTE;
        u8 ext_active;
    } probe = {};
    static_assert(sizeof(probe) == sizeof(u32));
    set(probe);
    u32 w;
    __builtin_memcpy(&w, &probe, sizeof(w));
    return w;
}

// ---------------------------------------------------------------------------
// Allocation

static kmem_cache *head_cache_of(int flags) { return (flags & alloc_pair) ? skbuff_fclone_cache : skbuff_head_cache; }

// A fresh head record over a fresh data area of usable bytes (slack of
// the size class becomes tailroom). Without the record, the caller writes
// the record up to its data pointers itself (a copy).
template <bool HdrOffsets = true, bool Record = true>
[[gnu::always_inline]] static inline skbuff *skb_fresh(skbuff *skb, u8 *data, unsigned int usable, bool pfmemalloc,
                                                       int flags, unsigned int reserve = 0, unsigned int put = 0)
{
    __builtin_prefetch(data + usable - SKB_SHINFO_ROOM, 1);
    if (Record)
        skb_zero_head_record<offsetof(skbuff, head)>(skb);
    skb->charged_size = usable + SKB_HEAD_CHARGE;
    // The flag byte was just zeroed with the record.
    if (pfmemalloc)
        skb->pfmemalloc = 1;
    skb_init_data_area<true, HdrOffsets>(skb, data, usable - SKB_SHINFO_ROOM, reserve, put);
    if (flags & alloc_pair) {
        skb_fclone_pair *pair = pair_of_primary(skb);
        skb->fclone = SKB_FCLONE_PRIMARY;
        refcount_set(&pair->pair_refs, 1);
        pair->partner.fclone = SKB_FCLONE_PARTNER;
    }
    return skb;
}

#ifndef MORVU_HOST
// Every area holds the shared information, so it is past the two
// odd-sized classes: its class is the next power of two.
static_assert(SKB_SHINFO_ROOM > 192);
static unsigned int skb_area_class(unsigned int area) { return 32 - (unsigned int)__builtin_clz(area - 1); }
static kmem_cache *skb_class_cache(gfp_t gfp, unsigned int index)
{
    return kmalloc_caches[(gfp & __GFP_RECLAIMABLE) ? 1 : 0][index];
}

// The area's class cache had nothing without the reserves: the reserves
// when the flags entitle the caller, else the head record goes back.
static noinline skbuff *skb_area_from_reserves(skbuff *skb, unsigned int index, gfp_t gfp, int flags)
{
    void *data = gfp_may_use_reserves(gfp) ? kmem_cache_alloc(skb_class_cache(gfp, index), gfp) : nullptr;
    if (!data) {
        kmem_cache_free(head_cache_of(flags), skb);
        return nullptr;
    }
    return skb_fresh(skb, static_cast<u8 *>(data), 1u << index, true, flags);
}
#endif

// An area with no class cache (too large, classes not yet set up, or the
// host build, whose heap stand-in the sanitizers watch): the general
// reservation, its usable size asked of the allocator.
static noinline skbuff *skb_area_general(skbuff *skb, unsigned int area, gfp_t gfp, int flags, unsigned long caller)
{
    bool pfmemalloc;
    auto *data = static_cast<u8 *>(skb_kmalloc_reserve(area, gfp, &pfmemalloc, caller));
    if (!data) {
        kmem_cache_free(head_cache_of(flags), skb);
        return nullptr;
    }
    return skb_fresh(skb, data, skb_usable_size(data), pfmemalloc, flags);
}

// The usual area is taken straight from its size class's cache, whose size
// is the area's usable size, known without asking the allocator again; the
// other cases are apart, so that few values are held across the two calls.
// Without the header offsets, the usual case leaves them for the caller
// to set, without the record the record too (the other cases set them all
// the same).
template <bool HdrOffsets = true, bool Record = true>
[[gnu::always_inline]] static inline skbuff *alloc_skb_body(unsigned int size, gfp_t gfp, int flags,
                                                             unsigned long caller)
{
    kmem_cache *cache = head_cache_of(flags);
    if (sk_memalloc_socks() && (flags & alloc_rx))
        gfp |= __GFP_MEMALLOC;
    // The area size is computed in 32 bits: refuse what would wrap.
    if (size > 0xFFFFFFFFu - 31 - SKB_SHINFO_ROOM)
        return nullptr;
    // Past the test above only the pair bit matters: the rest is not held
    // across the calls.
    flags &= alloc_pair;
    auto *skb = static_cast<skbuff *>(kmem_cache_alloc(cache, gfp & ~__GFP_DMA));
    if (!skb)
        return nullptr;
    const unsigned int area = skb_align32(size) + SKB_SHINFO_ROOM;
#ifndef MORVU_HOST
    if (likely(area <= KMALLOC_MAX_CACHE_SIZE)) {
        const unsigned int index = skb_area_class(area);
        if (kmem_cache *c = skb_class_cache(gfp, index); likely(c)) {
            void *data = kmem_cache_alloc(c, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN);
            if (unlikely(!data))
                return skb_area_from_reserves(skb, index, gfp, flags);
            return skb_fresh<HdrOffsets, Record>(skb, static_cast<u8 *>(data), 1u << index, false, flags);
        }
    }
#endif
    return skb_area_general(skb, area, gfp, flags, caller);
}

static skbuff *alloc_skb_at(unsigned int size, gfp_t gfp, int flags, unsigned long caller)
{
    return alloc_skb_body(size, gfp, flags, caller);
}

skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int)
{
    return alloc_skb_at(size, gfp, flags, (unsigned long)__builtin_return_address(0));
}

// Each buffer's headroom reserved and its headers put; on the usual path
// the header offsets are not set (the caller's header copy sets them).
unsigned int skb_alloc_batch(unsigned int size, unsigned int reserve, unsigned int put, gfp_t gfp, int flags,
                             skbuff **out, unsigned int n)
{
    if (WARN_ON_ONCE(n > SKB_ALLOC_BATCH_MAX))
        return 0;
    // Plain records only: no pair to set up per buffer.
    flags &= ~alloc_pair;
#ifndef MORVU_HOST
    // The usual case of alloc_skb_body, its two takes made once for all n;
    // anything else, reserves included, is left to one call per buffer.
    if (sk_memalloc_socks() && (flags & alloc_rx))
        gfp |= __GFP_MEMALLOC;
    if (size <= 0xFFFFFFFFu - 31 - SKB_SHINFO_ROOM && skb_align32(size) + SKB_SHINFO_ROOM <= KMALLOC_MAX_CACHE_SIZE) {
        const unsigned int index = skb_area_class(skb_align32(size) + SKB_SHINFO_ROOM);
        kmem_cache *c = skb_class_cache(gfp, index), *heads = head_cache_of(flags);
        void *data[SKB_ALLOC_BATCH_MAX];
        if (!c || !kmem_cache_alloc_bulk(heads, gfp & ~__GFP_DMA, n, reinterpret_cast<void **>(out)))
            return 0;
        if (!kmem_cache_alloc_bulk(c, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, n, data)) {
            kmem_cache_free_bulk(heads, n, reinterpret_cast<void **>(out));
            return 0;
        }
        for (unsigned int i = 0; i < n; i++)
            skb_fresh<false>(out[i], static_cast<u8 *>(data[i]), 1u << index, false, flags, reserve, put);
        return n;
    }
#endif
    const unsigned long caller = (unsigned long)__builtin_return_address(0);
    for (unsigned int i = 0; i < n; i++) {
        out[i] = alloc_skb_at(size, gfp, flags, caller);
        if (!out[i]) {
            while (i--) {
                skb_free_head(out[i]);
                skb_free_head_record(out[i]);
            }
            return 0;
        }
        skb_fresh_reserve_put(out[i], reserve, put);
    }
    return n;
}

[[gnu::always_inline]] static inline void skb_init_around_known_data(skbuff *skb, void *data, unsigned int usable)
{
    unsigned int data_size = usable - SKB_SHINFO_ROOM;
    skb->charged_size = SKB_TRUESIZE(data_size);
    skb_init_data_area(skb, static_cast<u8 *>(data), data_size);
}

[[gnu::always_inline]] static inline void skb_init_around_data(skbuff *skb, void *data, unsigned int frag_size)
{
    skb_init_around_known_data(skb, data, frag_size ? frag_size : skb_usable_size(data));
    if (frag_size) {
        skb->head_is_frag = 1;
        if (skb_page_from_reserves(virt_to_head_page(data)))
            skb->pfmemalloc = 1;
    }
}

skbuff *skb_build_from_data(void *data, unsigned int frag_size)
{
    auto *skb = static_cast<skbuff *>(kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC));
    if (!skb)
        return nullptr;
    skb_zero_head_record<offsetof(skbuff, head)>(skb);
    skb_init_around_data(skb, data, frag_size);
    return skb;
}

// A head record around a fragment of a cache that already says whether its
// page came from the reserves: no page lookup needed.
[[gnu::always_inline]] static inline skbuff *skb_build_from_cache_frag(void *data, unsigned int frag_size,
                                                                     bool pfmemalloc)
{
    auto *skb = static_cast<skbuff *>(kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC));
    if (!skb)
        return nullptr;
    skb_zero_head_record<offsetof(skbuff, head)>(skb);
    skb_init_around_known_data(skb, data, frag_size);
    skb->head_is_frag = 1;
    skb->pfmemalloc = pfmemalloc;
    return skb;
}

skbuff *build_skb(void *data, unsigned int frag_size) { return skb_build_from_data(data, frag_size); }

skbuff *build_skb_around(skbuff *skb, void *data, unsigned int frag_size)
{
    if (!skb)
        return nullptr;
    skb_init_around_data(skb, data, frag_size);
    return skb;
}

void *netdev_alloc_frag(unsigned int size)
{
    size = skb_align32(size);
    if (in_hardirq() || irqs_disabled())
        return page_frag_alloc(&skb_netdev_frag_cache, size, GFP_ATOMIC);
    local_bh_disable();
    void *data = page_frag_alloc(&skb_napi_cache.page, size, GFP_ATOMIC);
    local_bh_enable();
    return data;
}

void *napi_alloc_frag(unsigned int size)
{
    return page_frag_alloc(&skb_napi_cache.page, skb_align32(size), GFP_ATOMIC);
}

// Padded lengths that fit a 1 KB size class, or need more than a page,
// stay with the size classes.
static bool rx_uses_size_class(unsigned int padded, gfp_t gfp)
{
    return padded <= 1024 - SKB_SHINFO_ROOM || padded > PAGE_SIZE - SKB_SHINFO_ROOM ||
           (gfp & (__GFP_DIRECT_RECLAIM | GFP_DMA));
}

skbuff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp)
{
    skbuff *skb;
    unsigned int padded = len + NET_SKB_PAD;
    if (rx_uses_size_class(padded, gfp)) {
        skb = alloc_skb_at(padded, gfp, alloc_rx, (unsigned long)__builtin_return_address(0));
        if (!skb)
            return nullptr;
    } else {
        unsigned int size = skb_align32(padded) + SKB_SHINFO_ROOM;
        if (sk_memalloc_socks())
            gfp |= __GFP_MEMALLOC;
        frag_cache *nc;
        void *data;
        if (in_hardirq() || irqs_disabled()) {
            nc = &skb_netdev_frag_cache;
            data = page_frag_alloc(nc, size, gfp);
        } else {
            local_bh_disable();
            nc = &skb_napi_cache.page;
            data = page_frag_alloc(nc, size, gfp);
            local_bh_enable();
        }
        if (!data)
            return nullptr;
        skb = skb_build_from_cache_frag(data, size, nc->pfmemalloc);
        if (!skb) {
            page_frag_free(data);
            return nullptr;
        }
    }
    skb_reserve(skb, NET_SKB_PAD);
    skb->dev = dev;
    return skb;
}

skbuff *__netdev_alloc_skb_ip_align(net_device *dev, unsigned int len, gfp_t gfp)
{
    skbuff *skb = __netdev_alloc_skb(dev, len + NET_IP_ALIGN, gfp);
    if (skb && !(dev && (dev->priv_flags & IFF_NO_IP_ALIGN)))
        skb_reserve(skb, NET_IP_ALIGN);
    return skb;
}

skbuff *__napi_alloc_skb(napi_context *napi, unsigned int len, gfp_t gfp)
{
    skbuff *skb;
    unsigned int padded = len + NET_SKB_PAD + NET_IP_ALIGN;
    if (rx_uses_size_class(padded, gfp)) {
        skb = alloc_skb_at(padded, gfp, alloc_rx, (unsigned long)__builtin_return_address(0));
        if (!skb)
            return nullptr;
    } else {
        unsigned int size = skb_align32(padded) + SKB_SHINFO_ROOM;
        if (sk_memalloc_socks())
            gfp |= __GFP_MEMALLOC;
        // Inside a poll: the NAPI cache without touching bottom halves.
        void *data = page_frag_alloc(&skb_napi_cache.page, size, gfp);
        if (!data)
            return nullptr;
        skb = skb_build_from_cache_frag(data, size, skb_napi_cache.page.pfmemalloc);
        if (!skb) {
            page_frag_free(data);
            return nullptr;
        }
    }
    skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN);
    skb->dev = napi ? napi->dev : nullptr;
    return skb;
}

// A head and data_len bytes of pages.
static noinline skbuff *skb_alloc_with_pages(unsigned long header_len, unsigned long data_len, int max_page_order,
                                             int *errcode, gfp_t gfp, unsigned long caller)
{
    unsigned long npages = (data_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    *errcode = -EMSGSIZE;
    if (npages > MAX_SKB_FRAGS)
        return nullptr;
    *errcode = -ENOBUFS;
    skbuff *skb = alloc_skb_at((unsigned int)header_len, gfp, 0, caller);
    if (!skb)
        return nullptr;
    skb->charged_size += (u32)(npages << PAGE_SHIFT);
    if (npages == 1) {
        // No higher order fits one page: the loop's order-0 page.
        struct page *p = alloc_page(gfp);
        if (!p) {
            kfree_skb(skb);
            return nullptr;
        }
        skb_fill_frag(skb, 0, p, 0, (u32)data_len);
        if (skb_page_from_reserves(p))
            skb->pfmemalloc = 1;
        skb_sinfo(skb)->nr_frags = 1;
        return skb;
    }
    for (int i = 0; npages > 0; i++) {
        int order = max_page_order;
        struct page *p = nullptr;
        while (order) {
            if (npages >= 1ul << order) {
                p = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN, (unsigned int)order);
                if (p)
                    break;
                // Higher orders are not tried again for this buffer.
                max_page_order = 0;
            }
            order--;
        }
        if (!p) {
            p = alloc_page(gfp);
            if (!p) {
                kfree_skb(skb);
                return nullptr;
            }
        }
        unsigned long chunk = min<unsigned long>(data_len, PAGE_SIZE << order);
        skb_fill_frag(skb, i, p, 0, (u32)chunk);
        if (skb_page_from_reserves(p))
            skb->pfmemalloc = 1;
        skb_sinfo(skb)->nr_frags = (u8)(i + 1);
        data_len -= chunk;
        npages -= 1ul << order;
    }
    return skb;
}

skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
                             int *errcode, gfp_t gfp)
{
    const unsigned long caller = (unsigned long)__builtin_return_address(0);
    // A head alone, as most datagram sends ask: the page loop's frame
    // not set up.
    if (!data_len) {
        *errcode = -ENOBUFS;
        return alloc_skb_at((unsigned int)header_len, gfp, 0, caller);
    }
    return skb_alloc_with_pages(header_len, data_len, max_page_order, errcode, gfp, caller);
}

skbuff *alloc_skb_for_msg(skbuff *first)
{
    skbuff *n = alloc_skb_at(0, GFP_ATOMIC, 0, (unsigned long)__builtin_return_address(0));
    if (!n)
        return nullptr;
    n->len = first->len;
    n->paged_len = first->len;
    n->charged_size = first->charged_size;
    skb_sinfo(n)->fraglist = first;
    skb_copy_header_fields(n, first);
    n->destructor = nullptr;
    return n;
}

// ---------------------------------------------------------------------------
// Release

void skb_frag_unref(skb_frag *f) { put_page(f->page); }

void skb_free_head(skbuff *skb)
{
    if (skb->head_is_frag)
        page_frag_free(skb->head);
    else
        kfree(skb->head);
}

// What an area holds beyond its linear part: fragments, fragment list,
// zero-copy state.
[[gnu::always_inline]] static inline void release_data_parts(skbuff *skb, skb_shinfo *sh)
{
    for (int i = 0; i < sh->nr_frags; i++)
        skb_frag_unref(&sh->frags[i]);
    if (sh->fraglist)
        kfree_skb_list(sh->fraglist);
    // Areas with fragments seldom carry a completion record: no call.
    if (skb_zcopy_arg(skb))
        skb_zerocopy_end(skb, true);
}

static noinline void skb_release_data_parts(skbuff *skb, skb_shinfo *sh)
{
    release_data_parts(skb, sh);
    skb_free_head(skb);
}

// A holder's drop of its data reference (refs: 1, or 0x10001 for a
// payload-only holder): true when it was the last and the area is the
// caller's to free. Ordered as a reference count: this holder's accesses
// before the drop, the freeing holder's free after all of them (on the one
// processor, the compiler's order); a drop that leaves the area to others
// orders nothing after it. The pair count's drop below is ordered alike.
[[gnu::always_inline]] static inline bool skb_data_ref_put(skb_shinfo *sh, int refs)
{
    smp_mb();
    if (__atomic_sub_fetch(&sh->data_refs.counter, refs, __ATOMIC_RELAXED))
        return false;
    smp_mb();
    return true;
}

// A pair member's drop of the pair count: true when it was the last. A
// count already at zero warns and pins as any reference count's drop does.
[[gnu::always_inline]] static inline bool skb_pair_ref_put(refcount_t *r)
{
    smp_mb();
    const int old = __atomic_fetch_sub(&r->refs.counter, 1, __ATOMIC_RELAXED);
    if (old == 1) {
        smp_mb();
        return true;
    }
    if (unlikely(old <= 0))
        refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
    return false;
}

// A payload-only holder's high count (0x10000, or 0) from its flag word:
// the flag bit moved into place, in either bit order.
[[gnu::always_inline]] static inline u32 skb_payload_only_count(u32 flags)
{
    const u32 payload = skb_flag_bits([](auto &p) { p.payload_only = 1; });
    return payload <= 0x10000 ? (flags & payload) * (0x10000 / payload) : (flags & payload) / (payload / 0x10000);
}

// The area's release by its last holder (or its only one). flags: the
// buffer's flag word, read by the caller.
[[gnu::always_inline]] static inline void free_data_area(skbuff *skb, u32 flags)
{
    const u32 frag = skb_flag_bits([](auto &p) { p.head_is_frag = 1; });
    skb_shinfo *sh = skb_sinfo(skb);
    // Most areas hold no fragments, fragment list or zero-copy state.
    const u8 nr_frags = sh->nr_frags, txflags = sh->txflags;
    skbuff *const fraglist = sh->fraglist;
    u8 *const head = skb->head;
    if (likely(!(nr_frags | (txflags & SKBTX_DEV_ZEROCOPY)) && !fraglist)) {
        if (flags & frag)
            page_frag_free(head);
        else
            kfree(head);
        return;
    }
    skb_release_data_parts(skb, sh);
}

// Inline on the free paths; the out-of-line form serves the other callers.
// flags: the buffer's flag word, read by the caller.
[[gnu::always_inline]] static inline void release_data_area(skbuff *skb, u32 flags)
{
    const u32 shares = skb_flag_bits([](auto &p) { p.shares_data = 1; });
    skb_shinfo *sh = skb_sinfo(skb);
    // A payload-only holder drops its high count too (0x10001).
    if ((flags & shares) && !skb_data_ref_put(sh, 1 + (int)skb_payload_only_count(flags)))
        return;
    free_data_area(skb, flags);
}

void skb_release_data_area(skbuff *skb) { release_data_area(skb, skb->flag_word); }

// A driver bug must not flood the console.
static DEFINE_RATELIMIT_STATE(destructor_irq_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void skb_release_head_refs(skbuff *skb)
{
    if (skb->dst_ref) {
        if (!(skb->dst_ref & 1))
            dst_release(skb_dst(skb));
        skb->dst_ref = 0;
    }
    if (skb->destructor) {
        if (in_hardirq() && __ratelimit(&destructor_irq_rs))
            WARN_ON(1);
        skb->destructor(skb);
    }
    if (skb->conntrack_ref > 7)
        nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    if (skb->ext_active)
        __skb_ext_put(skb->ext);
}

// Inline on the free paths; the out-of-line form serves the other callers.
// flags: the record's flag word, read by the caller (the role never
// changes, so it may be read before the release's calls).
[[gnu::always_inline]] static inline void free_head_record(skbuff *skb, u32 flags)
{
    const u32 role = skb_flag_bits([](auto &p) { p.fclone = 3; });
    const u32 role_one = skb_flag_bits([](auto &p) { p.fclone = 1; });
    skb_fclone_pair *pair;
    switch ((flags & role) / role_one) {
    case SKB_FCLONE_NONE:
        kmem_cache_free(skbuff_head_cache, skb);
        return;
    case SKB_FCLONE_PRIMARY:
        pair = pair_of_primary(skb);
        // The partner was never used: no atomic operation needed.
        if (refcount_read(&pair->pair_refs) == 1)
            break;
        if (!skb_pair_ref_put(&pair->pair_refs))
            return;
        break;
    default:
        pair = pair_of_partner(skb);
        if (!skb_pair_ref_put(&pair->pair_refs))
            return;
        break;
    }
    kmem_cache_free(skbuff_fclone_cache, pair);
}

void skb_free_head_record(skbuff *skb) { free_head_record(skb, skb->flag_word); }

// Most buffers freed hold none of the references the release drops.
static inline bool skb_holds_head_refs(const skbuff *skb)
{
    return skb->dst_ref | reinterpret_cast<unsigned long>(skb->destructor) | (skb->conntrack_ref >> 3) |
           skb->ext_active;
}

// What a buffer's head holds, let go: its references and its data area.
[[gnu::always_inline]] static inline void release_head(skbuff *skb)
{
    if (skb_holds_head_refs(skb))
        skb_release_head_refs(skb);
    if (skb->head)
        release_data_area(skb, skb->flag_word);
}

// The record's role is read again after the area's release rather than
// kept across its calls.
[[gnu::always_inline]] static inline void free_skb_body(skbuff *skb)
{
    release_head(skb);
    free_head_record(skb, skb->flag_word);
}

void __kfree_skb(skbuff *skb) { free_skb_body(skb); }

// True when the caller held the last reference.
[[gnu::always_inline]] static inline bool skb_unref(skbuff *skb)
{
    if (refcount_read(&skb->users) == 1)
        return true;
    return refcount_dec_and_test(&skb->users);
}

// The rest of a free whose head holds no reference, by its area's last
// holder (or a record with none). flags: the buffer's flag word.
static noinline void skb_free_own_area(skbuff *skb, u32 flags)
{
    if (skb->head)
        free_data_area(skb, flags);
    free_head_record(skb, skb->flag_word);
}

static noinline void skb_free_holding_refs(skbuff *skb)
{
    skb_release_head_refs(skb);
    if (skb->head)
        release_data_area(skb, skb->flag_word);
    free_head_record(skb, skb->flag_word);
}

// The free of a holder that leaves its data area to others (a clone's)
// makes no call but the record's free, so it keeps no frame; each form
// that frees more goes on apart.
__unguarded void kfree_skb(skbuff *skb)
{
    if (!skb || !skb_unref(skb))
        return;
    if (unlikely(skb_holds_head_refs(skb))) {
        skb_free_holding_refs(skb);
        return;
    }
    const u32 shares = skb_flag_bits([](auto &p) { p.shares_data = 1; });
    const u32 flags = skb->flag_word;
    if (!(flags & shares) ||
        (skb->head && skb_data_ref_put(skb_sinfo(skb), 1 + (int)skb_payload_only_count(flags)))) {
        skb_free_own_area(skb, flags);
        return;
    }
    free_head_record(skb, flags);
}

namespace {
// A segment list frees dozens of buffers: their plain head records and
// slab data areas are gathered and handed back in bulk, each allocator
// walk then taking the objects of one slab in one step. A 64 KiB send cut
// at 1 KiB or more fits one batch, so its slabs' groups are not split
// between two returns.
constexpr unsigned int SKB_LIST_FREE_BATCH = 64;

noinline void skb_list_free_flush(void **areas, unsigned int nareas, void **heads, unsigned int nheads)
{
    if (nareas)
        kmem_cache_free_bulk(nullptr, nareas, areas);
    if (nheads)
        kmem_cache_free_bulk(skbuff_head_cache, nheads, heads);
}

// The segments of one cut hold their source's pages a fragment or two
// each, one page after the next: the list's references on one page are
// counted while they follow each other and dropped in one subtract.
noinline void skb_list_put_page_refs(struct page *head, int refs)
{
    if (atomic_sub_return(refs, &head->_refcount) == 0)
        __put_page(head); // off its LRU list first
}

// The list's references on one page head while they follow each other;
// last is the fragment page counted last, whose head is known without a
// look-up (null once the run's references are dropped).
struct skb_page_run {
    struct page *head, *last;
    int refs;
};

// The references counted so far on the run's page, dropped.
[[gnu::always_inline]] inline void skb_list_end_page_run(skb_page_run &run)
{
    if (run.refs)
        skb_list_put_page_refs(run.head, run.refs);
    run.refs = 0;
    run.last = nullptr;
}

// The list's references on the fragment pages of an area the free alone
// gives back, counted on the run.
[[gnu::always_inline]] inline void skb_list_count_page_refs(const skb_shinfo *sh, skb_page_run &run)
{
    // Counted down: no end pointer to work out.
    const skb_frag *f = sh->frags;
    for (unsigned int n = sh->nr_frags; n; n--, f++) {
        struct page *const p = f->page;
        if (p != run.last) {
            struct page *const page_head = compound_head(p);
            if (page_head != run.head) {
                skb_list_end_page_run(run);
                run.head = page_head;
            }
            run.last = p;
        }
        run.refs++;
    }
}

// What release_data_area does for the area at head (the buffer's, not
// null), the slab area's kfree left to the caller: the area to free that
// way, or null. Fragments alone count their page references on the run.
// flags is the buffer's flag word, read by the
// caller before any call, so nothing is read again after one.
[[gnu::always_inline]] inline u8 *skb_list_release_data(skbuff *skb, u8 *head, u32 flags, skb_page_run &run)
{
    skb_shinfo *sh = skb_sinfo(skb);
    const u32 shares = skb_flag_bits([](auto &p) { p.shares_data = 1; });
    const u32 frag = skb_flag_bits([](auto &p) { p.head_is_frag = 1; });
    if ((flags & shares) && !skb_data_ref_put(sh, 1 + (int)skb_payload_only_count(flags)))
        return nullptr;
    // Both tests in one branch: each term is zero when it passes.
    if (unlikely((sh->txflags & SKBTX_DEV_ZEROCOPY) | reinterpret_cast<uintptr_t>(sh->fraglist))) {
        // The fragment list's destructors see the counts as well.
        skb_list_end_page_run(run);
        release_data_parts(skb, sh);
    } else {
        skb_list_count_page_refs(sh, run);
    }
    if (flags & frag) {
        page_frag_free(head);
        return nullptr;
    }
    return head;
}

// Non-zero unless the buffer is a plain record that holds no reference
// in its header and is the only holder of its slab area, an area with no
// zero-copy state and no fragment list: the buffers a cut makes, unless
// a holder changed them since. sh: the buffer's area (head not null).
[[gnu::always_inline]] inline unsigned long skb_list_needs_general_free(const skbuff *skb, const skb_shinfo *sh,
                                                                         u32 flags)
{
    const u32 other = skb_flag_bits([](auto &p) {
        p.shares_data = 1;
        p.fclone = 3;
        p.head_is_frag = 1;
        p.ext_active = 0xFF;
    });
    return skb->dst_ref | reinterpret_cast<unsigned long>(skb->destructor) | (skb->conntrack_ref >> 3) |
           (flags & other) | (sh->txflags & SKBTX_DEV_ZEROCOPY) | reinterpret_cast<uintptr_t>(sh->fraglist);
}
} // namespace

void kfree_skb_list(skbuff *segs)
{
    void *areas[SKB_LIST_FREE_BATCH], *heads[SKB_LIST_FREE_BATCH];
    void **area = areas, **head = heads;
    // A buffer adds at most one entry to each array: one count of the
    // buffers taken in since the last return bounds both.
    unsigned int room = SKB_LIST_FREE_BATCH;
    skb_page_run run = {nullptr, nullptr, 0};
    while (segs) {
        skbuff *skb = segs;
        segs = skb->next;
        if (!skb_unref(skb))
            continue;
        // The flags read once: the stores below may alias them.
        const u32 flags = skb->flag_word;
        u8 *const data_head = skb->head;
        // Most lists are a cut's segments: one test for all that the
        // general steps below look at one by one.
        if (likely(data_head) && likely(!skb_list_needs_general_free(skb, skb_sinfo(skb), flags))) {
            skb_list_count_page_refs(skb_sinfo(skb), run);
            *area++ = data_head;
            *head++ = skb;
        } else {
            const u32 role = skb_flag_bits([](auto &p) { p.fclone = 3; });
            if (skb_holds_head_refs(skb)) {
                // A destructor sees the page counts one free each would leave.
                skb_list_end_page_run(run);
                skb_release_head_refs(skb);
            }
            if (data_head) {
                if (u8 *a = skb_list_release_data(skb, data_head, flags, run))
                    *area++ = a;
            }
            // Segment lists hold plain records: a pair member is freed apart.
            if (unlikely(flags & role))
                free_head_record(skb, flags);
            else
                *head++ = skb;
        }
        if (!--room) {
            skb_list_free_flush(areas, (unsigned int)(area - areas), heads, (unsigned int)(head - heads));
            area = areas;
            head = heads;
            room = SKB_LIST_FREE_BATCH;
        }
    }
    skb_list_end_page_run(run);
    if (area != areas || head != heads)
        skb_list_free_flush(areas, (unsigned int)(area - areas), heads, (unsigned int)(head - heads));
}

void kfree_skb_partial(skbuff *skb, bool head_stolen)
{
    if (head_stolen) {
        skb_release_head_refs(skb);
        kmem_cache_free(skbuff_head_cache, skb);
    } else {
        __kfree_skb(skb);
    }
}

void skb_napi_free_cache_flush()
{
    if (skb_napi_cache.skb_count) {
        kmem_cache_free_bulk(skbuff_head_cache, skb_napi_cache.skb_count, skb_napi_cache.skb_cache);
        skb_napi_cache.skb_count = 0;
    }
}

void skb_napi_free_deferred(skbuff *skb)
{
    release_head(skb);
    skb_napi_cache.skb_cache[skb_napi_cache.skb_count++] = skb;
    if (skb_napi_cache.skb_count == SKB_NAPI_CACHE_SLOTS) {
        kmem_cache_free_bulk(skbuff_head_cache, SKB_NAPI_CACHE_SLOTS, skb_napi_cache.skb_cache);
        skb_napi_cache.skb_count = 0;
    }
}

void napi_consume_skb(skbuff *skb, int budget)
{
    if (!skb)
        return;
    if (!budget) {
        if (in_hardirq() || irqs_disabled())
            __dev_kfree_skb_irq(skb, 0);
        else
            kfree_skb(skb);
        return;
    }
    if (!skb_unref(skb))
        return;
    if (skb->fclone != SKB_FCLONE_NONE) {
        __kfree_skb(skb);
        return;
    }
    skb_napi_free_deferred(skb);
}

void skb_free_stateless(skbuff *skb)
{
    if (skb->head)
        skb_release_data_area(skb);
    skb_free_head_record(skb);
}

unsigned int skb_rbtree_free_all(rb_root *root)
{
    unsigned int sum = 0;
    rb_node *p = rb_first(root);
    while (p) {
        auto *skb = reinterpret_cast<skbuff *>(reinterpret_cast<u8 *>(p) - offsetof(skbuff, rbnode));
        p = rb_next(p);
        rb_erase(&skb->rbnode, root);
        sum += skb->charged_size;
        kfree_skb(skb);
    }
    return sum;
}

// ---------------------------------------------------------------------------
// Data boundaries

void skb_panic_report(skbuff *skb, unsigned int sz, void *addr, const char *msg)
{
    pr_emerg("%s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n", msg, addr,
             (int)skb->len, (int)sz, skb->head, skb->data, (unsigned long)(skb->tail - skb->head),
             (unsigned long)(skb->end - skb->head), skb->dev ? skb->dev->name : "<NULL>");
    BUG();
}

void *skb_put(skbuff *skb, unsigned int len)
{
    u8 *tmp = skb->tail;
    BUG_ON(skb_is_nonlinear(skb));
    skb->tail += len;
    skb->len += len;
    if (unlikely(skb->tail > skb->end))
        skb_panic_report(skb, len, __builtin_return_address(0), "skb_over_panic");
    return tmp;
}

void *pskb_put(skbuff *skb, skbuff *tail, int len)
{
    if (tail != skb) {
        skb->paged_len += (u32)len;
        skb->len += (u32)len;
    }
    return skb_put(tail, (unsigned int)len);
}

void *skb_push(skbuff *skb, unsigned int len)
{
    skb->data -= len;
    skb->len += len;
    if (unlikely(skb->data < skb->head))
        skb_panic_report(skb, len, __builtin_return_address(0), "skb_under_panic");
    return skb->data;
}

void *skb_pull(skbuff *skb, unsigned int len)
{
    if (len > skb->len)
        return nullptr;
    return __skb_pull(skb, len);
}

void skb_trim(skbuff *skb, unsigned int len)
{
    if (skb->len <= len)
        return;
    if (WARN_ON(skb_is_nonlinear(skb)))
        return;
    __skb_set_length_linear(skb, len);
}

int pskb_trim(skbuff *skb, unsigned int len)
{
    if (len >= skb->len)
        return 0;
    if (skb_is_nonlinear(skb))
        return ___pskb_trim(skb, len);
    __skb_set_length_linear(skb, len);
    return 0;
}

// ---------------------------------------------------------------------------
// Fragments

void skb_add_rx_frag(skbuff *skb, int i, struct page *p, int off, int size, unsigned int truesize)
{
    skb_fill_frag(skb, i, p, (u32)off, (u32)size);
    skb_sinfo(skb)->nr_frags = (u8)(i + 1);
    if (skb_page_from_reserves(p))
        skb->pfmemalloc = 1;
    skb->len += (u32)size;
    skb->paged_len += (u32)size;
    skb->charged_size += truesize;
}

void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned int truesize)
{
    skb_sinfo(skb)->frags[i].size += (u32)size;
    skb->len += (u32)size;
    skb->paged_len += (u32)size;
    skb->charged_size += truesize;
}

// The range continues fragment i - 1 of the same page.
static bool skb_can_coalesce(const skbuff *skb, int i, const struct page *p, u32 off)
{
    if (skb_zcopy(skb) || !i)
        return false;
    const skb_frag *f = &skb_sinfo(skb)->frags[i - 1];
    return p == f->page && off == f->offset + f->size;
}

int skb_append_pagefrags(skbuff *skb, struct page *p, int offset, size_t size)
{
    int i = skb_sinfo(skb)->nr_frags;
    if (skb_can_coalesce(skb, i, p, (u32)offset)) {
        skb_sinfo(skb)->frags[i - 1].size += (u32)size;
    } else if (i < MAX_SKB_FRAGS) {
        get_page(p);
        skb_fill_frag(skb, i, p, (u32)offset, (u32)size);
        skb_sinfo(skb)->nr_frags = (u8)(i + 1);
    } else {
        return -EMSGSIZE;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Queues

static skb_links *ring(void *p) { return static_cast<skb_links *>(p); }

static void __skb_insert(skbuff *newsk, skbuff *prev, skbuff *next, skb_queue *list)
{
    ring(newsk)->next = next;
    ring(newsk)->prev = prev;
    ring(next)->prev = newsk;
    ring(prev)->next = newsk;
    list->qlen++;
}

static skbuff *queue_as_skb(skb_queue *list) { return reinterpret_cast<skbuff *>(list); }

void __skb_queue_tail(skb_queue *list, skbuff *newsk)
{
    __skb_insert(newsk, ring(list)->prev, queue_as_skb(list), list);
}

void __skb_unlink(skbuff *skb, skb_queue *list)
{
    list->qlen--;
    skbuff *next = ring(skb)->next, *prev = ring(skb)->prev;
    ring(skb)->next = ring(skb)->prev = nullptr;
    ring(next)->prev = prev;
    ring(prev)->next = next;
}

skbuff *__skb_dequeue(skb_queue *list)
{
    skbuff *skb = ring(list)->next;
    if (skb == queue_as_skb(list))
        return nullptr;
    __skb_unlink(skb, list);
    return skb;
}

void skb_queue_head(skb_queue *list, skbuff *newsk)
{
    irq_save_guard irq;
    __skb_insert(newsk, queue_as_skb(list), ring(list)->next, list);
}

void skb_queue_tail(skb_queue *list, skbuff *newsk)
{
    irq_save_guard irq;
    __skb_queue_tail(list, newsk);
}

void skb_append(skbuff *old, skbuff *newsk, skb_queue *list)
{
    irq_save_guard irq;
    __skb_insert(newsk, old, ring(old)->next, list);
}

void skb_unlink(skbuff *skb, skb_queue *list)
{
    irq_save_guard irq;
    __skb_unlink(skb, list);
}

skbuff *skb_dequeue(skb_queue *list)
{
    irq_save_guard irq;
    return __skb_dequeue(list);
}

skbuff *skb_dequeue_tail(skb_queue *list)
{
    irq_save_guard irq;
    skbuff *skb = ring(list)->prev;
    if (skb == queue_as_skb(list))
        return nullptr;
    __skb_unlink(skb, list);
    return skb;
}

void skb_queue_purge(skb_queue *list)
{
    skbuff *skb;
    while ((skb = skb_dequeue(list)) != nullptr)
        kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// Header fields, clones and copies

// Inline in the clone; the out-of-line form serves the other callers.
// NoRefs: the caller has found no reference to take (the fields are
// copied all the same).
// The references a copied header holds, taken on the values copied;
// without the destination, the copy holds none to take for it.
template <bool WithDst = true> static inline void take_header_refs(skbuff *to, const skbuff *from)
{
    if (WithDst && to->dst_ref && !(to->dst_ref & 1))
        WARN_ON(!dst_hold_safe(skb_dst(to)));
    if (to->ext_active) {
        to->ext = from->ext;
        refcount_inc(&to->ext->refs);
    }
    if (to->conntrack_ref > 7)
        nf_conntrack_get(skb_nfct_entry(to->conntrack_ref));
}

static noinline void take_copied_header_refs(skbuff *to, const skbuff *from) { take_header_refs(to, from); }

// Most copied headers hold no reference: one test, and the references
// apart.
__fast_path void skb_copy_header_fields(skbuff *to, const skbuff *from)
{
    skb_copy_header_field_runs(to, from);
    if (unlikely(skb_header_holds_refs(to)))
        take_copied_header_refs(to, from);
}

static inline void copy_gso_fields(skbuff *to, const skbuff *from)
{
    skb_sinfo(to)->gso_size = skb_sinfo(from)->gso_size;
    skb_sinfo(to)->gso_segs = skb_sinfo(from)->gso_segs;
    skb_sinfo(to)->gso_type = skb_sinfo(from)->gso_type;
}

void skb_copy_header(skbuff *to, const skbuff *from)
{
    skb_copy_header_fields(to, from);
    copy_gso_fields(to, from);
}

// The body shared by skb_clone and skb_morph: the record from the device
// to the charge as one block, then the words the clone has of its own (no
// links, socket or destructor; its flag word; its count) stored over it.
// fclone is the clone's own pair role, known to every caller. NoRefs: the
// caller has found no reference to take.
template <bool NoRefs = false>
[[gnu::always_inline]] static inline skbuff *skb_clone_body(skbuff *n, skbuff *skb, u8 fclone)
{
    static_assert(offsetof(skbuff, dev) == 2 * sizeof(void *) &&
                  offsetof(skbuff, users) == offsetof(skbuff, charged_size) + sizeof(u32) &&
                  offsetof(skbuff, ext) > offsetof(skbuff, users));
    constexpr size_t a = offsetof(skbuff, dev), ae = offsetof(skbuff, users);
    const u32 shares = skb_flag_bits([](auto &p) { p.shares_data = 1; });
    const u32 payload = skb_flag_bits([](auto &p) { p.payload_only = 1; });
    const u32 role = skb_flag_bits([](auto &p) { p.fclone = 3; });
    const u32 role_one = skb_flag_bits([](auto &p) { p.fclone = 1; });
    const u32 peeked = skb_flag_bits([](auto &p) { p.was_peeked = 1; });
    // A clone that takes no header references reads the source's end
    // before the atomic steps below, which the compiler cannot move loads
    // across, so it is not read again for the reference; with the header
    // references' call between, it is read after them, kept in no register.
    skb_shinfo *const sh_early = NoRefs ? skb_sinfo(skb) : nullptr;
    // The source is marked shared; the clone takes that word with its own
    // pair role, not payload-only, not peeked.
    const u32 w = skb->flag_word | shares;
    skb->flag_word = w;
    arch_copy_words_own_frame<ae - a, a>(n, skb);
    n->flag_word = (w & ~(payload | role | peeked)) | (u32)(fclone & 3) * role_one;
    n->next = n->prev = nullptr;
    // The clone has no socket, so no destructor either.
    n->sk = nullptr;
    n->destructor = nullptr;
    // A payload-only source's writable length is its headroom: taken from
    // the copied pointers, so that none is held across the copy.
    if (w & payload)
        n->writable_hdr_len = (u16)skb_headroom(n);
    // Most headers hold no reference: one test of the copied fields.
    if (!NoRefs && unlikely(skb_header_holds_refs(n)))
        take_header_refs(n, skb);
    skb_shinfo *const sh = NoRefs ? sh_early : skb_sinfo(skb);
    refcount_set(&n->users, 1);
    // Taking a reference orders nothing (the source holds one already);
    // only the drop that may free the area is ordered.
    __atomic_fetch_add(&sh->data_refs.counter, 1, __ATOMIC_RELAXED);
    return n;
}

skbuff *skb_morph(skbuff *dst, skbuff *src)
{
    // The release as a free makes it: most heads hold no reference.
    release_head(dst);
    // The destination keeps its own pair role.
    return skb_clone_body(dst, src, dst->fclone);
}

bool skb_exchange_heads(skbuff *skb, skbuff *from)
{
    // Each term is zero when the exchange gives what the three steps give.
    const unsigned long other = reinterpret_cast<unsigned long>(skb->destructor) |
                                reinterpret_cast<unsigned long>(from->destructor) |
                                (unsigned)(skb->payload_only | from->payload_only | skb->fclone | from->fclone) |
                                (refcount_read(&from->users) ^ 1) | skb_zcopy(skb);
    if (other)
        return false;
    static_assert(offsetof(skbuff, sk) == 3 * sizeof(void *) &&
                  offsetof(skbuff, destructor) == offsetof(skbuff, dst_ref) + sizeof(long) &&
                  offsetof(skbuff, len) == offsetof(skbuff, conntrack_ref) + sizeof(long) &&
                  offsetof(skbuff, users) == offsetof(skbuff, charged_size) + sizeof(u32));
    // From the socket to the destination, from the connection to the
    // header lengths and from the header block to the charge: everything
    // but the links, the destructor (none on either), the flag word, the
    // count and the extension pointer.
    constexpr size_t a = offsetof(skbuff, sk), ae = offsetof(skbuff, destructor);
    constexpr size_t b = offsetof(skbuff, conntrack_ref), be = offsetof(skbuff, flag_word);
    constexpr size_t c = offsetof(skbuff, hdr_block), ce = offsetof(skbuff, users);
    static_assert(offsetof(skbuff, hdr_block) == offsetof(skbuff, flag_word) + sizeof(u32));
    using word = u32 __attribute__((may_alias));
    word *x = reinterpret_cast<word *>(skb), *y = reinterpret_cast<word *>(from);
    const auto swap_run = [x, y](size_t from_off, size_t to_off) __attribute__((always_inline)) {
#pragma GCC unroll 32
        for (size_t i = from_off / 4; i < to_off / 4; i++) {
            const u32 t = x[i];
            x[i] = y[i];
            y[i] = t;
        }
    };
    swap_run(a, ae);
    swap_run(b, be);
    swap_run(c, ce);
    skb_ext *const ext = skb->ext;
    skb->ext = from->ext;
    from->ext = ext;
    // Both areas now have the holder they had: each is marked shared, as
    // the clone and the morph mark it. Neither record was peeked; the pair
    // roles (none) are exchanged unchanged.
    const u32 shares = skb_flag_bits([](auto &p) { p.shares_data = 1; });
    const u32 peeked = skb_flag_bits([](auto &p) { p.was_peeked = 1; });
    const u32 xw = skb->flag_word, yw = from->flag_word;
    skb->flag_word = (yw | shares) & ~peeked;
    from->flag_word = (xw | shares) & ~peeked;
    refcount_set(&skb->users, 1);
    return true;
}

// Any source but a pair primary whose partner is free.
static noinline skbuff *skb_clone_general(skbuff *skb, gfp_t gfp)
{
    if (unlikely(skb_zcopy(skb)) && skb_own_frags(skb, gfp))
        return nullptr;
    if (skb->pfmemalloc)
        gfp |= __GFP_MEMALLOC;
    skbuff *n = static_cast<skbuff *>(kmem_cache_alloc(skbuff_head_cache, gfp));
    if (!n)
        return nullptr;
    return skb_clone_body(n, skb, SKB_FCLONE_NONE);
}

// A pair primary whose partner is free, with zero-copy data or a header
// reference to take.
static noinline skbuff *skb_clone_partner(skbuff *skb, gfp_t gfp)
{
    if (unlikely(skb_zcopy(skb)) && skb_own_frags(skb, gfp))
        return nullptr;
    skb_fclone_pair *pair = pair_of_primary(skb);
    refcount_set(&pair->pair_refs, 2);
    // The partner's role was fixed when the pair was made.
    return skb_clone_body(&pair->partner, skb, SKB_FCLONE_PARTNER);
}

// A primary whose partner is free, with no zero-copy area and no reference
// in its header (the transmit clone of a pair): calls nothing, so keeps no
// frame. Every other source is tested once, where its form goes on.
__unguarded skbuff *skb_clone(skbuff *skb, gfp_t gfp)
{
    // The pair count is set after the copy: with no atomic step between
    // the tests and the copy, each source field is loaded once for both.
    skb_fclone_pair *pair = pair_of_primary(skb);
    const u32 role = skb_flag_bits([](auto &p) { p.fclone = 3; });
    const u32 primary = skb_flag_bits([](auto &p) { p.fclone = SKB_FCLONE_PRIMARY; });
    if ((skb->flag_word & role) != primary)
        return skb_clone_general(skb, gfp);
    if (unlikely(refcount_read(&pair->pair_refs) != 1))
        return skb_clone_general(skb, gfp);
    // The two tests in one branch: each term is zero when it passes.
    if (unlikely((skb_sinfo(skb)->txflags & SKBTX_DEV_ZEROCOPY) | skb_header_holds_refs(skb)))
        return skb_clone_partner(skb, gfp);
    skbuff *const n = skb_clone_body<true>(&pair->partner, skb, SKB_FCLONE_PARTNER);
    refcount_set(&pair->pair_refs, 2);
    return n;
}

skbuff *skb_clone_sk(skbuff *skb)
{
    sock *sk = skb->sk;
    if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt))
        return nullptr;
    skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) {
        sock_put(sk);
        return nullptr;
    }
    clone->sk = sk;
    clone->destructor = sock_efree;
    return clone;
}

skbuff *skb_copy(const skbuff *skb, gfp_t gfp)
{
    if (WARN_ON_ONCE(skb_sinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
        return nullptr;
    unsigned int size = skb_end_offset(skb) + skb->paged_len;
    // The allocation in line: one frame for the copy and its area. Its
    // header offsets come with the copied fields (the header block's run).
    static_assert(offsetof(skbuff, trans_hdr) > offsetof(skbuff, hdr_block) &&
                  offsetof(skbuff, mac_hdr) > offsetof(skbuff, trans_hdr));
    skbuff *n = alloc_skb_body<false>(size, gfp, skb->pfmemalloc ? alloc_rx : 0,
                                      (unsigned long)__builtin_return_address(0));
    if (!n)
        return nullptr;
    // Read after the allocation, so that it is not held across the calls.
    const u8 *const from = skb->head;
    const int headerlen = (int)(skb->data - from);
    const unsigned int len = skb->len;
    // The reserve and the put on a fresh area, whose data and tail are at
    // its head: the new area holds the whole headroom and data, so the
    // put's checks cannot fail.
    u8 *const head = n->head;
    n->data = head + headerlen;
    n->tail = head + headerlen + len;
    n->len = len;
    // A linear packet, headroom and data, is one run from its head.
    if (!skb_is_nonlinear(skb))
        memcpy(head, from, (size_t)headerlen + len);
    else
        BUG_ON(skb_copy_bits(skb, -headerlen, head, headerlen + (int)len));
    skb_copy_header_field_runs(n, skb);
    take_header_refs(n, skb);
    copy_gso_fields(n, skb);
    return n;
}

// The unrouted copy stands for a clone made writable: it carries what
// such a clone keeps and a copy leaves fresh too, the link header length,
// the reserve mark and the time-stamp flags and keys. It holds no route
// (and takes no reference for one its caller would drop at once).
skbuff *skb_copy_unrouted(const skbuff *skb, gfp_t gfp)
{
    if (WARN_ON_ONCE(skb_sinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
        return nullptr;
    const unsigned int size = skb_end_offset(skb) + skb->paged_len;
    // The record is written from the source's below, the header offsets
    // with it.
    skbuff *n = alloc_skb_body<false, false>(size, gfp, skb->pfmemalloc ? alloc_rx : 0,
                                             (unsigned long)__builtin_return_address(0));
    if (!n)
        return nullptr;
    // The record up to its data pointers as one block: the time stamp,
    // control block, connection, lengths, queue, extension flag and the
    // header block are the source's. Then what a fresh record has of its
    // own: no links, socket, route, destructor or writable header length,
    // and of the flag byte only the reserve mark (no pair role, a head of
    // its own, unshared and unpeeked).
    static_assert(offsetof(skbuff, tail) % 4 == 0 && offsetof(skbuff, mac_hdr) < offsetof(skbuff, tail) &&
                  offsetof(skbuff, head) > offsetof(skbuff, tail));
    arch_copy_words<offsetof(skbuff, tail)>(n, skb);
    n->next = n->prev = nullptr;
    n->sk = nullptr;
    n->dst_ref = 0;
    n->destructor = nullptr;
    n->writable_hdr_len = 0;
    const u32 own = skb_flag_bits([](auto &p) {
        p.shares_data = 1;
        p.payload_only = 1;
        p.fclone = 3;
        p.was_peeked = 1;
        p.head_is_frag = 1;
        p.flag_unused = 1;
    });
    n->flag_word = skb->flag_word & ~own;
    // The headroom and data, with the same headroom: the header offsets
    // hold unchanged.
    const u8 *const from = skb->head;
    const unsigned int headerlen = (unsigned int)(skb->data - from);
    const unsigned int len = skb->len;
    u8 *const head = n->head;
    n->data = head + headerlen;
    n->tail = head + headerlen + len;
    const size_t used = (size_t)headerlen + len;
    if (!skb_is_nonlinear(skb)) {
        // A linear packet's used bytes are one run from its head.
        if (likely(used >= 32 && !((reinterpret_cast<uintptr_t>(from) | reinterpret_cast<uintptr_t>(head)) & 3)))
            arch_copy_aligned(head, from, used);
        else
            memcpy(head, from, used);
    } else {
        n->paged_len = 0;
        BUG_ON(skb_copy_bits(skb, -(int)headerlen, head, (int)used));
    }
    take_header_refs<false>(n, skb);
    // The segmentation words and those behind them go as words.
    static_assert(offsetof(skb_shinfo, gso_segs) == offsetof(skb_shinfo, gso_size) + 2 &&
                  offsetof(skb_shinfo, gso_size) % 4 == 0 && offsetof(skb_shinfo, hwtstamp) % 4 == 0 &&
                  offsetof(skb_shinfo, gso_type) == offsetof(skb_shinfo, hwtstamp) + 8 &&
                  offsetof(skb_shinfo, ts_key) == offsetof(skb_shinfo, gso_type) + 4);
    const skb_shinfo *from_sh = skb_sinfo(skb);
    skb_shinfo *to_sh = skb_sinfo(n);
    to_sh->txflags = from_sh->txflags;
    skb_copy_words<4>(&to_sh->gso_size, &from_sh->gso_size);
    arch_copy_words<16, offsetof(skb_shinfo, hwtstamp)>(to_sh, from_sh);
    return n;
}

skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp)
{
    if (WARN_ON_ONCE(skb_sinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
        return nullptr;
    int oldheadroom = (int)skb_headroom(skb);
    skbuff *n = alloc_skb_at((unsigned int)(newheadroom + (int)skb->len + newtailroom), gfp,
                             skb->pfmemalloc ? alloc_rx : 0, (unsigned long)__builtin_return_address(0));
    if (!n)
        return nullptr;
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);
    int head_copy_len = min(newheadroom, oldheadroom);
    BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + newheadroom - head_copy_len,
                         (int)skb->len + head_copy_len));
    skb_copy_header(n, skb);
    skb_headers_offset_update(n, newheadroom - oldheadroom);
    return n;
}

void skb_fraglist_get_all(skbuff *skb)
{
    for (skbuff *l = skb_sinfo(skb)->fraglist; l; l = l->next)
        skb_get(l);
}

skbuff *__pskb_copy_fclone(skbuff *skb, int headroom, gfp_t gfp, bool fclone)
{
    unsigned int size = skb_headlen(skb) + (unsigned int)headroom;
    int flags = (skb->pfmemalloc ? alloc_rx : 0) | (fclone ? alloc_pair : 0);
    skbuff *n = alloc_skb_at(size, gfp, flags, (unsigned long)__builtin_return_address(0));
    if (!n)
        return nullptr;
    skb_reserve(n, headroom);
    skb_put_data(n, skb->data, skb_headlen(skb));
    n->charged_size += skb->paged_len;
    n->paged_len = skb->paged_len;
    n->len = skb->len;
    skb_shinfo *sh = skb_sinfo(skb), *nsh = skb_sinfo(n);
    if (sh->nr_frags) {
        if (skb_own_frags(skb, gfp) || skb_zerocopy_share(n, skb, gfp)) {
            kfree_skb(n);
            return nullptr;
        }
        for (int i = 0; i < sh->nr_frags; i++) {
            nsh->frags[i] = sh->frags[i];
            skb_frag_ref(&sh->frags[i]);
        }
        nsh->nr_frags = sh->nr_frags;
    }
    if (sh->fraglist) {
        nsh->fraglist = sh->fraglist;
        skb_fraglist_get_all(n);
    }
    skb_copy_header(n, skb);
    return n;
}

skbuff *skb_realloc_headroom(skbuff *skb, unsigned int headroom)
{
    int delta = (int)headroom - (int)skb_headroom(skb);
    if (delta <= 0)
        return __pskb_copy_fclone(skb, (int)skb_headroom(skb), GFP_ATOMIC, false);
    skbuff *n = skb_clone(skb, GFP_ATOMIC);
    if (n && pskb_expand_head(n, (int)skb_align32((u32)delta), 0, GFP_ATOMIC)) {
        kfree_skb(n);
        n = nullptr;
    }
    return n;
}

void skb_headers_offset_update(skbuff *skb, int off)
{
    if (skb->ip_summed == ip_summed_partial)
        skb->csum_start = (u16)(skb->csum_start + off);
    skb->trans_hdr = (u16)(skb->trans_hdr + off);
    skb->net_hdr = (u16)(skb->net_hdr + off);
    if (skb_mac_header_was_set(skb))
        skb->mac_hdr = (u16)(skb->mac_hdr + off);
    skb->inner_trans_hdr = (u16)(skb->inner_trans_hdr + off);
    skb->inner_net_hdr = (u16)(skb->inner_net_hdr + off);
    skb->inner_mac_hdr = (u16)(skb->inner_mac_hdr + off);
}

int skb_expand_head_area(skbuff *skb, int nhead, int ntail, gfp_t gfp, bool own_frags)
{
    BUG_ON(nhead < 0);
    BUG_ON(skb_shared(skb));
    // Kernel-owned pages first, so the copied shared information holds them.
    if (own_frags && skb_data_shared(skb) && skb_own_frags(skb, gfp))
        return -ENOMEM;
    unsigned int old_size = skb_end_offset(skb);
    unsigned int size = skb_align32(old_size + (unsigned int)nhead + (unsigned int)ntail);
    if (skb->pfmemalloc)
        gfp |= __GFP_MEMALLOC;
    auto *data = static_cast<u8 *>(
        skb_kmalloc_reserve(size + SKB_SHINFO_ROOM, gfp, nullptr, (unsigned long)__builtin_return_address(0)));
    if (!data)
        return -ENOMEM;
    unsigned int data_size = skb_usable_size(data) - SKB_SHINFO_ROOM;
    memcpy(data + nhead, skb->head, (size_t)(skb->tail - skb->head));
    skb_shinfo *sh = skb_sinfo(skb);
    memcpy(data + data_size, sh, offsetof(skb_shinfo, frags) + sh->nr_frags * sizeof(skb_frag));
    if (skb_data_shared(skb)) {
        if (skb_zcopy(skb) && !(reinterpret_cast<unsigned long>(sh->zerocopy_arg) & 1))
            refcount_inc(&skb_zcopy_arg(skb)->refs);
        for (int i = 0; i < sh->nr_frags; i++)
            skb_frag_ref(&sh->frags[i]);
        if (sh->fraglist)
            skb_fraglist_get_all(skb);
        skb_release_data_area(skb);
    } else {
        skb_free_head(skb);
    }
    u8 *old_head = skb->head;
    skb->head = data;
    skb->head_is_frag = 0;
    skb->data = data + nhead + (skb->data - old_head);
    skb->end = data + data_size;
    skb->tail = data + nhead + (skb->tail - old_head);
    skb_headers_offset_update(skb, nhead);
    skb->shares_data = 0;
    skb->payload_only = 0;
    skb->writable_hdr_len = 0;
    atomic_set(&skb_sinfo(skb)->data_refs, 1);
    skb_sinfo(skb)->metadata_len = 0;
    // A buffer charged to a socket keeps its charge.
    if (!skb->sk || skb->destructor == sock_edemux)
        skb->charged_size += data_size - old_size;
    return 0;
}

int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t gfp)
{
    return skb_expand_head_area(skb, nhead, ntail, gfp, true);
}

int skb_make_private(skbuff *skb, gfp_t gfp)
{
    return skb_data_shared(skb) ? pskb_expand_head(skb, 0, 0, gfp) : 0;
}

int skb_cow_head_room(skbuff *skb, unsigned int headroom)
{
    unsigned int room = skb_headroom(skb);
    unsigned int delta = headroom > room ? headroom - room : 0;
    if (delta || skb_hdr_shared(skb))
        return pskb_expand_head(skb, (int)((delta + 63) & ~63u), 0, GFP_ATOMIC);
    return 0;
}

bool skb_may_pull(skbuff *skb, unsigned int len)
{
    if (likely(len <= skb_headlen(skb)))
        return true;
    if (unlikely(len > skb->len))
        return false;
    return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}

void *__pskb_pull_tail(skbuff *skb, int delta)
{
    int eat = (int)((skb->tail + delta) - skb->end);
    if (eat > 0 || skb_data_shared(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
            return nullptr;
    }
    BUG_ON(skb_copy_bits(skb, (int)skb_headlen(skb), skb->tail, delta));
    skb_shinfo *sh = skb_sinfo(skb);

    // Does some fragment cover the rest, leaving the fragment list alone?
    if (sh->fraglist) {
        eat = delta;
        for (int i = 0; i < sh->nr_frags; i++) {
            int size = (int)sh->frags[i].size;
            if (size >= eat)
                goto pull_pages;
            eat -= size;
        }
        skbuff *list = sh->fraglist, *clone = nullptr, *insp = nullptr;
        do {
            BUG_ON(!list);
            if ((int)list->len <= eat) {
                eat -= (int)list->len;
                list = list->next;
                insp = list;
            } else {
                if (skb_is_gso(skb) && !list->head_is_frag && skb_headlen(list))
                    sh->gso_type |= SKB_GSO_DODGY;
                if (skb_shared(list)) {
                    clone = skb_clone(list, GFP_ATOMIC);
                    if (!clone)
                        return nullptr;
                    insp = list->next;
                    list = clone;
                } else {
                    insp = list;
                }
                if (!pskb_pull(list, (unsigned int)eat)) {
                    kfree_skb(clone);
                    return nullptr;
                }
                break;
            }
        } while (eat);
        while ((list = sh->fraglist) != insp) {
            sh->fraglist = list->next;
            kfree_skb(list);
        }
        if (clone) {
            clone->next = list;
            sh->fraglist = clone;
        }
    }
pull_pages:
    eat = delta;
    int k = 0;
    for (int i = 0; i < sh->nr_frags; i++) {
        int size = (int)sh->frags[i].size;
        if (size <= eat) {
            skb_frag_unref(&sh->frags[i]);
            eat -= size;
        } else {
            sh->frags[k] = sh->frags[i];
            if (eat) {
                sh->frags[k].offset += (u32)eat;
                sh->frags[k].size -= (u32)eat;
                eat = 0;
            }
            k++;
        }
    }
    sh->nr_frags = (u8)k;
    skb->tail += delta;
    skb->paged_len -= (u32)delta;
    if (!skb->paged_len)
        skb_zerocopy_end(skb, false);
    return skb->tail;
}

int skb_linearize(skbuff *skb)
{
    if (!skb_is_nonlinear(skb))
        return 0;
    return __pskb_pull_tail(skb, (int)skb->paged_len) ? 0 : -ENOMEM;
}

int skb_ensure_writable(skbuff *skb, int write_len)
{
    if (!skb_may_pull(skb, (unsigned int)write_len))
        return -ENOMEM;
    if (!skb_data_shared(skb) ||
        (!skb_hdr_shared(skb) && skb_headroom(skb) + (unsigned int)write_len <= skb->writable_hdr_len))
        return 0;
    return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

int ___pskb_trim(skbuff *skb, unsigned int len)
{
    int offset = (int)skb_headlen(skb);
    skb_shinfo *sh = skb_sinfo(skb);
    int nfrags = sh->nr_frags;
    int i = 0, err;
    if (skb_data_shared(skb) && (err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC)))
        return err;
    sh = skb_sinfo(skb);
    {
        // Dropping from fragment i: everything after the cut goes.
        bool cut = offset >= (int)len;
        for (; !cut && i < nfrags; i++) {
            int end = offset + (int)sh->frags[i].size;
            if (end < (int)len) {
                offset = end;
                continue;
            }
            sh->frags[i].size = len - (u32)offset;
            cut = true;
        }
        if (cut) {
            sh->nr_frags = (u8)i;
            for (; i < nfrags; i++)
                skb_frag_unref(&sh->frags[i]);
            if (sh->fraglist) {
                kfree_skb_list(sh->fraglist);
                sh->fraglist = nullptr;
            }
            goto done;
        }
    }
    for (skbuff **fragp = &sh->fraglist, *frag; (frag = *fragp) != nullptr; fragp = &frag->next) {
        int end = offset + (int)frag->len;
        if (skb_shared(frag)) {
            skbuff *nfrag = skb_clone(frag, GFP_ATOMIC);
            if (!nfrag)
                return -ENOMEM;
            nfrag->next = frag->next;
            kfree_skb(frag);
            frag = nfrag;
            *fragp = frag;
        }
        if (end < (int)len) {
            offset = end;
            continue;
        }
        if (end > (int)len && (err = pskb_trim(frag, len - (u32)offset)))
            return err;
        kfree_skb_list(frag->next);
        frag->next = nullptr;
        break;
    }
done:
    if (len > skb_headlen(skb)) {
        skb->paged_len -= skb->len - len;
        skb->len = len;
    } else {
        skb->len = len;
        skb->paged_len = 0;
        skb->tail = skb->data + len;
    }
    if (!skb->sk || skb->destructor == sock_edemux)
        skb_shrink_to_linear(skb);
    return 0;
}

void skb_shrink_to_linear(skbuff *skb)
{
    if (skb->paged_len) {
        if (skb->paged_len > (u32)(skb->end - skb->tail) || skb_data_shared(skb))
            return;
        if (!__pskb_pull_tail(skb, (int)skb->paged_len))
            return;
    }
    skb->charged_size = SKB_TRUESIZE(skb_end_offset(skb));
}

int __skb_pad(skbuff *skb, int pad, bool free_on_error)
{
    int err, ntail;
    if (!skb_data_shared(skb) && skb_tailroom(skb) >= (unsigned int)pad) {
        memset(skb->data + skb->len, 0, (size_t)pad);
        return 0;
    }
    ntail = (int)skb->paged_len + pad - (int)(skb->end - skb->tail);
    if (skb_data_shared(skb) || ntail > 0) {
        err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
        if (err)
            goto free_skb;
    }
    err = skb_linearize(skb);
    if (err)
        goto free_skb;
    memset(skb->data + skb->len, 0, (size_t)pad);
    return 0;
free_skb:
    if (free_on_error)
        kfree_skb(skb);
    return err;
}

int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer)
{
    if ((skb_data_shared(skb) || skb_sinfo(skb)->nr_frags) && !__pskb_pull_tail(skb, (int)skb_pagelen(skb)))
        return -ENOMEM;
    if (!skb_has_frag_list(skb)) {
        if ((int)skb_tailroom(skb) < tailbits &&
            pskb_expand_head(skb, 0, tailbits - (int)skb_tailroom(skb) + 128, GFP_ATOMIC))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }
    int elt = 1;
    bool copyflag = false;
    skbuff **skb_p = &skb_sinfo(skb)->fraglist, *skb1;
    while ((skb1 = *skb_p) != nullptr) {
        int ntail = 0;
        if (skb_shared(skb1))
            copyflag = true;
        if (!skb1->next && tailbits &&
            (skb_sinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || (int)skb_tailroom(skb1) < tailbits))
            ntail = tailbits + 128;
        if (copyflag || skb_data_shared(skb1) || ntail || skb_sinfo(skb1)->nr_frags || skb_has_frag_list(skb1)) {
            skbuff *skb2 = ntail == 0 ? skb_copy(skb1, GFP_ATOMIC)
                                      : skb_copy_expand(skb1, (int)skb_headroom(skb1), ntail, GFP_ATOMIC);
            if (!skb2)
                return -ENOMEM;
            if (skb1->sk)
                skb_set_owner_w(skb2, skb1->sk);
            skb2->next = skb1->next;
            *skb_p = skb2;
            kfree_skb(skb1);
            skb1 = skb2;
        }
        elt++;
        *trailer = skb1;
        skb_p = &skb1->next;
    }
    return elt;
}

// ---------------------------------------------------------------------------
// Carving a buffer at an offset

// The new area of a carve, with the old shared information's fixed part.
static u8 *carve_area(skbuff *skb, gfp_t gfp, unsigned int *data_size)
{
    unsigned int size = skb_align32(skb_end_offset(skb));
    if (skb->pfmemalloc)
        gfp |= __GFP_MEMALLOC;
    auto *data = static_cast<u8 *>(
        skb_kmalloc_reserve(size + SKB_SHINFO_ROOM, gfp, nullptr, (unsigned long)__builtin_return_address(0)));
    if (data)
        *data_size = skb_usable_size(data) - SKB_SHINFO_ROOM;
    return data;
}

static void carve_install(skbuff *skb, u8 *data, unsigned int data_size, unsigned int headlen)
{
    skb->head = skb->data = data;
    skb->head_is_frag = 0;
    skb->end = data + data_size;
    skb->tail = skb->data + headlen;
    skb->shares_data = 0;
    skb->payload_only = 0;
    skb->writable_hdr_len = 0;
    atomic_set(&skb_sinfo(skb)->data_refs, 1);
}

static int skb_carve_in_linear(skbuff *skb, unsigned int off, int headlen, gfp_t gfp)
{
    unsigned int data_size;
    bool shared = skb_data_shared(skb);
    if (shared && skb_own_frags(skb, gfp))
        return -ENOMEM;
    u8 *data = carve_area(skb, gfp, &data_size);
    if (!data)
        return -ENOMEM;
    int new_hlen = headlen - (int)off;
    memcpy(data, skb->data + off, (size_t)new_hlen);
    skb->len -= off;
    skb_shinfo *sh = skb_sinfo(skb);
    memcpy(data + data_size, sh, offsetof(skb_shinfo, frags) + sh->nr_frags * sizeof(skb_frag));
    if (skb_data_shared(skb)) {
        for (int i = 0; i < sh->nr_frags; i++)
            skb_frag_ref(&sh->frags[i]);
        if (sh->fraglist)
            skb_fraglist_get_all(skb);
        skb_release_data_area(skb);
    } else {
        skb_free_head(skb);
    }
    carve_install(skb, data, data_size, (unsigned int)new_hlen);
    return 0;
}

static int pskb_carve(skbuff *skb, unsigned int len, gfp_t gfp);

// Cuts off the first eat bytes of a fragment list, as __pskb_pull_tail
// does; the partly eaten member is carved.
static int pskb_carve_frag_list(skb_shinfo *sh, int eat, gfp_t gfp)
{
    skbuff *list = sh->fraglist, *clone = nullptr, *insp = nullptr;
    do {
        if (!list) {
            pr_err("Not enough bytes to eat. Want %d\n", eat);
            return -EFAULT;
        }
        if ((int)list->len <= eat) {
            eat -= (int)list->len;
            list = list->next;
            insp = list;
        } else {
            if (skb_shared(list)) {
                clone = skb_clone(list, gfp);
                if (!clone)
                    return -ENOMEM;
                insp = list->next;
                list = clone;
            } else {
                insp = list;
            }
            if (pskb_carve(list, (unsigned int)eat, gfp) < 0) {
                kfree_skb(clone);
                return -ENOMEM;
            }
            break;
        }
    } while (eat);
    while ((list = sh->fraglist) != insp) {
        sh->fraglist = list->next;
        kfree_skb(list);
    }
    if (clone) {
        clone->next = list;
        sh->fraglist = clone;
    }
    return 0;
}

static int skb_carve_in_paged(skbuff *skb, unsigned int off, int pos, gfp_t gfp)
{
    unsigned int data_size;
    if (skb_own_frags(skb, gfp))
        return -ENOMEM;
    u8 *data = carve_area(skb, gfp, &data_size);
    if (!data)
        return -ENOMEM;
    skb_shinfo *sh = skb_sinfo(skb);
    auto *nsh = reinterpret_cast<skb_shinfo *>(data + data_size);
    memcpy(nsh, sh, offsetof(skb_shinfo, frags));
    int k = 0;
    for (int i = 0; i < sh->nr_frags; i++) {
        int fsize = (int)sh->frags[i].size;
        if (pos + fsize > (int)off) {
            nsh->frags[k] = sh->frags[i];
            if (pos < (int)off) {
                nsh->frags[0].offset += off - (u32)pos;
                nsh->frags[0].size -= off - (u32)pos;
            }
            skb_frag_ref(&sh->frags[i]);
            k++;
        }
        pos += fsize;
    }
    nsh->nr_frags = (u8)k;
    if (sh->fraglist)
        skb_fraglist_get_all(skb);
    if (k == 0 && sh->fraglist) {
        // The cut lies in the fragment list.
        if (pskb_carve_frag_list(nsh, (int)off - pos, gfp)) {
            for (skbuff *l = nsh->fraglist; l;) {
                skbuff *next = l->next;
                kfree_skb(l);
                l = next;
            }
            kfree(data);
            return -ENOMEM;
        }
    }
    skb_release_data_area(skb);
    carve_install(skb, data, data_size, 0);
    skb->len -= off;
    skb->paged_len = skb->len;
    return 0;
}

static int pskb_carve(skbuff *skb, unsigned int len, gfp_t gfp)
{
    int headlen = (int)skb_headlen(skb);
    if ((int)len < headlen)
        return skb_carve_in_linear(skb, len, headlen, gfp);
    return skb_carve_in_paged(skb, len, headlen, gfp);
}

skbuff *pskb_extract(skbuff *skb, int off, int to_copy, gfp_t gfp)
{
    skbuff *clone = skb_clone(skb, gfp);
    if (!clone)
        return nullptr;
    if (pskb_carve(clone, (unsigned int)off, gfp) < 0 || pskb_trim(clone, (unsigned int)to_copy)) {
        kfree_skb(clone);
        return nullptr;
    }
    return clone;
}

// ---------------------------------------------------------------------------
// Merging, splitting and shifting

bool skb_try_coalesce(skbuff *to, skbuff *from, bool *fragstolen, int *delta_truesize)
{
    *fragstolen = false;
    if (skb_data_shared(to))
        return false;
    if (from->len <= skb_tailroom(to)) {
        if (from->len)
            BUG_ON(skb_copy_bits(from, 0, skb_put(to, from->len), (int)from->len));
        *delta_truesize = 0;
        return true;
    }
    skb_shinfo *tsh = skb_sinfo(to), *fsh = skb_sinfo(from);
    if (tsh->fraglist || fsh->fraglist || skb_zcopy(to) || skb_zcopy(from))
        return false;
    int delta;
    if (skb_headlen(from) != 0) {
        if (tsh->nr_frags + fsh->nr_frags >= MAX_SKB_FRAGS)
            return false;
        if (!from->head_is_frag || skb_data_shared(from))
            return false;
        delta = (int)from->charged_size - (int)SKB_HEAD_CHARGE;
        struct page *p = virt_to_head_page(from->head);
        u32 offset = (u32)(from->data - static_cast<u8 *>(page_address(p)));
        skb_fill_frag(to, tsh->nr_frags, p, offset, skb_headlen(from));
        tsh->nr_frags++;
        if (skb_page_from_reserves(p))
            to->pfmemalloc = 1;
        *fragstolen = true;
    } else {
        if (tsh->nr_frags + fsh->nr_frags > MAX_SKB_FRAGS)
            return false;
        delta = (int)from->charged_size - (int)SKB_TRUESIZE(skb_end_offset(from));
    }
    WARN_ON_ONCE(delta < (int)from->len);
    memcpy(tsh->frags + tsh->nr_frags, fsh->frags, fsh->nr_frags * sizeof(skb_frag));
    tsh->nr_frags = (u8)(tsh->nr_frags + fsh->nr_frags);
    if (!skb_data_shared(from)) {
        fsh->nr_frags = 0;
    } else {
        for (int i = 0; i < fsh->nr_frags; i++)
            skb_frag_ref(&fsh->frags[i]);
    }
    to->charged_size += (u32)delta;
    to->len += from->len;
    to->paged_len += from->len;
    *delta_truesize = delta;
    return true;
}

void skb_split(skbuff *skb, skbuff *skb1, u32 len)
{
    u32 pos = skb_headlen(skb);
    skb_shinfo *sh = skb_sinfo(skb), *sh1 = skb_sinfo(skb1);
    sh1->txflags |= sh->txflags & SKBTX_SHARED_FRAG;
    (void)skb_zerocopy_share(skb1, skb, 0);
    if (len < pos) {
        memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
        for (int i = 0; i < sh->nr_frags; i++)
            sh1->frags[i] = sh->frags[i];
        sh1->nr_frags = sh->nr_frags;
        sh->nr_frags = 0;
        skb1->paged_len = skb->paged_len;
        skb1->len += skb1->paged_len;
        skb->paged_len = 0;
        skb->len = len;
        skb->tail = skb->data + len;
        return;
    }
    int nfrags = sh->nr_frags, k = 0;
    skb1->len = skb1->paged_len = skb->len - len;
    skb->len = len;
    skb->paged_len = len - pos;
    sh->nr_frags = 0;
    for (int i = 0; i < nfrags; i++) {
        u32 size = sh->frags[i].size;
        if (pos + size > len) {
            sh1->frags[k] = sh->frags[i];
            if (pos < len) {
                // The fragment holding the cut is shared by both.
                skb_frag_ref(&sh->frags[i]);
                sh1->frags[0].offset += len - pos;
                sh1->frags[0].size -= len - pos;
                sh->frags[i].size = len - pos;
                sh->nr_frags++;
            }
            k++;
        } else {
            sh->nr_frags++;
        }
        pos += size;
    }
    sh1->nr_frags = (u8)k;
}

// Private data without changing the charge.
static int skb_prepare_for_shift(skbuff *skb)
{
    if (!skb_data_shared(skb))
        return 0;
    u32 save = skb->charged_size;
    int ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
    skb->charged_size = save;
    return ret;
}

int skb_shift_frags(skbuff *tgt, skbuff *skb, int shiftlen)
{
    BUG_ON(shiftlen > (int)skb->len);
    if (skb_headlen(skb) || skb_zcopy(tgt) || skb_zcopy(skb))
        return 0;
    int todo = shiftlen, from = 0, to = skb_sinfo(tgt)->nr_frags, merge;
    skb_frag *fragfrom = &skb_sinfo(skb)->frags[from], *fragto;
    if (!to || !skb_can_coalesce(tgt, to, fragfrom->page, fragfrom->offset)) {
        merge = -1;
    } else {
        merge = to - 1;
        todo -= (int)fragfrom->size;
        if (todo < 0) {
            if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
                return 0;
            // The areas may have moved.
            fragfrom = &skb_sinfo(skb)->frags[from];
            fragto = &skb_sinfo(tgt)->frags[merge];
            fragto->size += (u32)shiftlen;
            fragfrom->size -= (u32)shiftlen;
            fragfrom->offset += (u32)shiftlen;
            goto onlymerged;
        }
        from++;
    }
    // A whole source that cannot fit is not worth making private.
    if (shiftlen == (int)skb->len && skb_sinfo(skb)->nr_frags - from > MAX_SKB_FRAGS - to)
        return 0;
    if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
        return 0;
    while (todo > 0 && from < skb_sinfo(skb)->nr_frags) {
        if (to == MAX_SKB_FRAGS)
            return 0;
        fragfrom = &skb_sinfo(skb)->frags[from];
        fragto = &skb_sinfo(tgt)->frags[to];
        if (todo >= (int)fragfrom->size) {
            *fragto = *fragfrom;
            todo -= (int)fragfrom->size;
            from++;
            to++;
        } else {
            skb_frag_ref(fragfrom);
            fragto->page = fragfrom->page;
            fragto->offset = fragfrom->offset;
            fragto->size = (u32)todo;
            fragfrom->offset += (u32)todo;
            fragfrom->size -= (u32)todo;
            todo = 0;
            to++;
            break;
        }
    }
    skb_sinfo(tgt)->nr_frags = (u8)to;
    if (merge >= 0) {
        fragfrom = &skb_sinfo(skb)->frags[0];
        fragto = &skb_sinfo(tgt)->frags[merge];
        fragto->size += fragfrom->size;
        skb_frag_unref(fragfrom);
    }
    to = 0;
    while (from < skb_sinfo(skb)->nr_frags)
        skb_sinfo(skb)->frags[to++] = skb_sinfo(skb)->frags[from++];
    skb_sinfo(skb)->nr_frags = (u8)to;
    BUG_ON(todo > 0 && !skb_sinfo(skb)->nr_frags);
onlymerged:
    tgt->ip_summed = ip_summed_partial;
    skb->ip_summed = ip_summed_partial;
    skb->len -= (u32)shiftlen;
    skb->paged_len -= (u32)shiftlen;
    skb->charged_size -= (u32)shiftlen;
    tgt->len += (u32)shiftlen;
    tgt->paged_len += (u32)shiftlen;
    tgt->charged_size += (u32)shiftlen;
    return shiftlen;
}

int skb_gro_merge(skbuff *p, skbuff *skb)
{
    gro_control_block *pcb = skb_gro_cb(p), *scb = skb_gro_cb(skb);
    unsigned int offset = (unsigned int)scb->data_offset;
    unsigned int headlen = skb_headlen(skb);
    unsigned int len = skb->len - offset;
    skbuff *lp = pcb->last ? pcb->last : p;
    int delta;
    if (p->len + len >= 65536 || scb->flush)
        return -E2BIG;
    skb_shinfo *pinfo = skb_sinfo(lp), *skbinfo = skb_sinfo(skb);
    if (headlen <= offset) {
        int nr = pinfo->nr_frags;
        if (nr + skbinfo->nr_frags > MAX_SKB_FRAGS)
            goto merge;
        offset -= headlen;
        memcpy(pinfo->frags + nr, skbinfo->frags, skbinfo->nr_frags * sizeof(skb_frag));
        // A segment without payload brings no fragment to trim: slot nr
        // is not its own, and past the last slot when the packet is full.
        if (skbinfo->nr_frags) {
            pinfo->frags[nr].offset += offset;
            pinfo->frags[nr].size -= offset;
        }
        pinfo->nr_frags = (u8)(nr + skbinfo->nr_frags);
        skbinfo->nr_frags = 0;
        delta = (int)skb->charged_size - (int)SKB_TRUESIZE(skb_end_offset(skb));
        skb->charged_size -= skb->paged_len;
        skb->len -= skb->paged_len;
        skb->paged_len = 0;
        scb->free = GRO_FREE_SKB;
        goto done;
    } else if (skb->head_is_frag) {
        int nr = pinfo->nr_frags;
        if (nr + 1 + skbinfo->nr_frags > MAX_SKB_FRAGS)
            goto merge;
        struct page *pg = virt_to_head_page(skb->head);
        u32 first_offset = (u32)(skb->data - static_cast<u8 *>(page_address(pg))) + offset;
        skb_fill_frag(lp, nr, pg, first_offset, headlen - offset);
        memcpy(pinfo->frags + nr + 1, skbinfo->frags, skbinfo->nr_frags * sizeof(skb_frag));
        pinfo->nr_frags = (u8)(nr + 1 + skbinfo->nr_frags);
        delta = (int)skb->charged_size - (int)SKB_HEAD_CHARGE;
        scb->free = GRO_FREE_SKB_KEEP_HEAD;
        goto done;
    }
merge:
    delta = (int)skb->charged_size;
    if (offset > headlen) {
        unsigned int eat = offset - headlen;
        skbinfo->frags[0].offset += eat;
        skbinfo->frags[0].size -= eat;
        skb->paged_len -= eat;
        skb->len -= eat;
        offset = headlen;
    }
    __skb_pull(skb, offset);
    if (lp == p)
        skb_sinfo(p)->fraglist = skb;
    else
        lp->next = skb;
    pcb->last = skb;
    // Headers belong to the held packet's holder from now on.
    skb->payload_only = 1;
    atomic_set(&skbinfo->data_refs, 0x10001);
    lp = p;
done:
    pcb->count++;
    p->paged_len += len;
    p->charged_size += (u32)delta;
    p->len += len;
    if (lp != p) {
        lp->paged_len += len;
        lp->charged_size += (u32)delta;
        lp->len += len;
    }
    scb->same_flow = 1;
    return 0;
}

int skb_gro_merge_list(skbuff *p, skbuff *skb)
{
    gro_control_block *pcb = skb_gro_cb(p), *scb = skb_gro_cb(skb);
    if (p->len + skb->len >= 65536)
        return -E2BIG;
    skbuff *lp = pcb->last ? pcb->last : p;
    if (lp == p)
        skb_sinfo(p)->fraglist = skb;
    else
        lp->next = skb;
    skb_pull(skb, (unsigned int)scb->data_offset);
    pcb->last = skb;
    pcb->count++;
    p->paged_len += skb->len;
    p->len += skb->len;
    p->charged_size += skb->charged_size;
    scb->same_flow = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Extensions

// Chunks per extension id: the bridge state, then the security path.
static constexpr u8 skb_ext_type_chunks[SKB_EXT_NUM] = {4, 8};
static_assert(skb_ext_bridge == 0 && skb_ext_sec_path == 1);
static_assert(1 + 4 + 8 == SKB_EXT_BYTES / SKB_EXT_ALIGN);

static skb_ext *skb_ext_new()
{
    auto *ext = static_cast<skb_ext *>(kmem_cache_alloc(skbuff_ext_cache, GFP_ATOMIC));
    if (ext) {
        memset(ext->offsets, 0, sizeof(ext->offsets));
        refcount_set(&ext->refs, 1);
    }
    return ext;
}

static sec_path *ext_sec_path(skb_ext *ext)
{
    return reinterpret_cast<sec_path *>(reinterpret_cast<char *>(ext) + SKB_EXT_ALIGN * ext->offsets[skb_ext_sec_path]);
}

static void skb_ext_put_sp(sec_path *sp)
{
    for (int i = 0; i < sp->len; i++)
        xfrm_state_put(sp->xvec[i]);
}

// A block this buffer may change: the shared one is copied first.
static skb_ext *skb_ext_maybe_cow(skb_ext *old, unsigned int old_active)
{
    if (refcount_read(&old->refs) == 1)
        return old;
    auto *n = static_cast<skb_ext *>(kmem_cache_alloc(skbuff_ext_cache, GFP_ATOMIC));
    if (!n)
        return nullptr;
    memcpy(n, old, old->chunks * SKB_EXT_ALIGN);
    refcount_set(&n->refs, 1);
    if (old_active & (1u << skb_ext_sec_path)) {
        sec_path *sp = ext_sec_path(old);
        for (int i = 0; i < sp->len; i++)
            xfrm_state_hold(sp->xvec[i]);
    }
    __skb_ext_put(old);
    return n;
}

void *skb_ext_add(skbuff *skb, int id)
{
    skb_ext *ext;
    u8 newoff;
    if (skb->ext_active) {
        ext = skb_ext_maybe_cow(skb->ext, skb->ext_active);
        if (!ext)
            return nullptr;
        if (ext->offsets[id]) {
            newoff = ext->offsets[id];
            goto set_active;
        }
        newoff = ext->chunks;
    } else {
        newoff = 1;
        ext = skb_ext_new();
        if (!ext)
            return nullptr;
    }
    ext->offsets[id] = newoff;
    ext->chunks = (u8)(newoff + skb_ext_type_chunks[id]);
set_active:
    skb->ext = ext;
    skb->ext_active |= (u8)(1u << id);
    return reinterpret_cast<char *>(ext) + SKB_EXT_ALIGN * newoff;
}

void __skb_ext_put(skb_ext *ext)
{
    if (refcount_read(&ext->refs) != 1 && !refcount_dec_and_test(&ext->refs))
        return;
    if (ext->offsets[skb_ext_sec_path])
        skb_ext_put_sp(ext_sec_path(ext));
    kmem_cache_free(skbuff_ext_cache, ext);
}

void __skb_ext_del(skbuff *skb, int id)
{
    skb_ext *ext = skb->ext;
    skb->ext_active &= (u8)~(1u << id);
    if (skb->ext_active == 0) {
        skb->ext = nullptr;
        __skb_ext_put(ext);
    } else if (id == skb_ext_sec_path && refcount_read(&ext->refs) == 1) {
        sec_path *sp = ext_sec_path(ext);
        skb_ext_put_sp(sp);
        sp->len = 0;
    }
}

// ---------------------------------------------------------------------------
// Scrubbing and the dump

void skb_scrub_packet(skbuff *skb, bool xnet)
{
    skb->pkttype = PACKET_HOST;
    skb->iif = 0;
    skb->df_ignore = 0;
    if (skb->dst_ref) {
        if (!(skb->dst_ref & 1))
            dst_release(skb_dst(skb));
        skb->dst_ref = 0;
    }
    skb_ext_reset(skb);
    if (skb->conntrack_ref > 7)
        nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    skb->conntrack_ref = 0;
    skb->trace_flag = 0;
    if (!xnet)
        return;
    skb->virtual_server_flag = 0;
    skb->mark = 0;
    skb->tstamp = 0;
}

void skb_dump(const char *level, const skbuff *skb, bool full_pkt)
{
    skb_shinfo *sh = skb_sinfo(skb);
    net_device *dev = skb->dev;
    sock *sk = skb->sk;
    bool has_mac = skb_mac_header_was_set(skb), has_trans = skb_transport_header_was_set(skb);
    int headroom = (int)skb_headroom(skb), headlen = (int)skb_headlen(skb), tailroom = (int)skb_tailroom(skb);
    int len = full_pkt ? (int)skb->len : min<int>((int)skb->len, 304);

    printk("%sskb len=%u headroom=%u headlen=%u tailroom=%u\n"
           "mac=(%d,%d) net=(%d,%d) trans=%d\n"
           "shinfo(txflags=%u nr_frags=%u gso(size=%hu type=%u segs=%hu))\n"
           "csum(0x%x ip_summed=%u complete_sw=%u valid=%u level=%u)\n"
           "hash(0x%x sw=%u l4=%u) proto=0x%04x pkttype=%u iif=%d\n",
           level, skb->len, headroom, headlen, tailroom, has_mac ? (int)skb->mac_hdr : -1,
           has_mac ? (int)skb->net_hdr - (int)skb->mac_hdr : -1, (int)skb->net_hdr,
           has_trans ? (int)skb->trans_hdr - (int)skb->net_hdr : -1, has_trans ? (int)skb->trans_hdr : -1,
           sh->txflags, sh->nr_frags, sh->gso_size, sh->gso_type, sh->gso_segs, skb->csum, skb->ip_summed,
           skb->csum_complete_sw, skb->csum_valid, skb->csum_level, skb->hash, skb->hash_sw, skb->hash_l4,
           be16_to_cpu(skb->protocol), skb->pkttype, skb->iif);
    if (dev)
        printk("%sdev name=%s feat=%pNF\n", level, dev->name, &dev->features);
    if (sk)
        printk("%ssk family=%hu type=%u proto=%u\n", level, sk->sk_family, sk->sk_type, sk->sk_protocol);
    if (full_pkt && headroom)
        print_hex_dump(level, "skb headroom: ", HEXDUMP_PREFIX_OFFSET, 16, 1, skb->head, (size_t)headroom, false);
    int seg_len = min(headlen, len);
    if (seg_len)
        print_hex_dump(level, "skb linear:   ", HEXDUMP_PREFIX_OFFSET, 16, 1, skb->data, (size_t)seg_len, false);
    len -= seg_len;
    if (full_pkt && tailroom)
        print_hex_dump(level, "skb tailroom: ", HEXDUMP_PREFIX_OFFSET, 16, 1, skb->tail, (size_t)tailroom, false);
    for (int i = 0; len && i < sh->nr_frags; i++) {
        const skb_frag *f = &sh->frags[i];
        seg_len = min<int>(len, (int)f->size);
        print_hex_dump(level, "skb frag:     ", HEXDUMP_PREFIX_OFFSET, 16, 1, skb_frag_address(f), (size_t)seg_len,
                       false);
        len -= seg_len;
    }
    if (full_pkt && sh->fraglist) {
        printk("skb fraglist:\n");
        for (const skbuff *l = sh->fraglist; l; l = l->next)
            skb_dump(level, l, true);
    }
}
