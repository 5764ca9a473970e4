// Shared set-up of the packet-buffer tests: a fixture page allocator for
// fragments and page-fragment caches, heap-backed slab caches, builders of
// linear and paged buffers, and checks that nothing leaked.
#pragma once
#include <sys/mman.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <cstdint>
#include "frames.h"
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "support/pa_fixture.h"
#include "support/percpu_fixture.h"
#include "support/skb_caches.h"
#include <morvu/skbuff.h>
#include <net/dev_path.h>
#include <morvu/checksum.h>
#include <morvu/page_alloc.h>
#include <morvu/slab.h>
#include <morvu/rcupdate.h>
#include <morvu/printk.h>
#include <net/dst.h>

// One's-complement sums compare by their folded value (0 and ~0 agree).
inline bool csum_same(u32 a, u32 b) { return csum_fold(a) % 0xffff == csum_fold(b) % 0xffff; }

inline std::vector<u8> skb_bytes(const skbuff *skb)
{
    std::vector<u8> v(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, v.data(), (int)skb->len), 0);
    return v;
}

inline u32 flat_sum(const std::vector<u8> &v, size_t from = 0) { return csum_partial(v.data() + from, (int)(v.size() - from), 0); }

inline u8 pattern_byte(size_t i) { return (u8)(i * 7 + 3); }

struct skb_env : ::testing::Test {
    pa_memory mem;
    long live_before = 0;
    long pages_before = 0;

    static void drain(frag_cache *nc)
    {
        if (nc->va)
            __page_frag_cache_drain(virt_to_head_page(nc->va), nc->pagecnt_bias);
        memset(nc, 0, sizeof(*nc));
    }

    void SetUp() override
    {
        // What earlier cases free after a grace period is not this case's.
        rcu_barrier();
        // Per-CPU areas for the program objects classic filters run as.
        percpu_reset();
        mem.setup(32, [] { percpu_setup_areas(); });
        skb_host_caches();
        memset(&skb_napi_cache, 0, sizeof(skb_napi_cache));
        memset(&skb_netdev_frag_cache, 0, sizeof(skb_netdev_frag_cache));
        seam_rx_csum_faults = 0;
        seam_fail_allocations_after(-1);
        live_before = seam_live_objects();
        pages_before = pa_pages_in_use();
    }

    // Every object and page came back.
    void expect_no_leaks()
    {
        skb_napi_free_cache_flush();
        drain(&skb_napi_cache.page);
        drain(&skb_netdev_frag_cache);
        EXPECT_EQ(seam_live_objects(), live_before);
        EXPECT_EQ(pa_pages_in_use(), pages_before);
    }

    // A linear buffer of len pattern bytes (the pattern from start) after
    // headroom bytes, with at least extra bytes of tailroom.
    static skbuff *linear(unsigned int len, unsigned int headroom = 0, unsigned int start = 0, unsigned int extra = 0)
    {
        skbuff *skb = alloc_skb(headroom + len + extra, GFP_KERNEL);
        skb_reserve(skb, (int)headroom);
        u8 *p = static_cast<u8 *>(skb_put(skb, len));
        for (unsigned int i = 0; i < len; i++)
            p[i] = pattern_byte(start + i);
        return skb;
    }

    // Appends a page fragment of size bytes at offset off, continuing the
    // pattern from the buffer's current length (or from start).
    static void add_frag(skbuff *skb, unsigned int size, unsigned int off = 0, unsigned int order = 0, int start = -1)
    {
        ASSERT_LT(skb_sinfo(skb)->nr_frags, MAX_SKB_FRAGS);
        struct page *p = alloc_pages(GFP_KERNEL | (order ? __GFP_COMP : 0), order);
        ASSERT_NE(p, nullptr);
        u8 *va = static_cast<u8 *>(page_address(p)) + off;
        for (unsigned int i = 0; i < size; i++)
            va[i] = pattern_byte((start < 0 ? skb->len : (unsigned int)start) + i);
        skb_add_rx_frag(skb, skb_sinfo(skb)->nr_frags, p, (int)off, (int)size, PAGE_SIZE << order);
    }

    // Chains member as the last fragment-list member of skb.
    static void add_member(skbuff *skb, skbuff *member)
    {
        skbuff **pp = &skb_sinfo(skb)->fraglist;
        while (*pp)
            pp = &(*pp)->next;
        *pp = member;
        skb->len += member->len;
        skb->paged_len += member->len;
        skb->charged_size += member->charged_size;
    }

    // A buffer holding the frame: the first linear bytes in the linear part
    // (all when 0), the rest in page fragments of at most frag bytes.
    static skbuff *from_bytes(const bytes &b, unsigned int headroom = 64, unsigned int linear_len = 0,
                              unsigned int frag = 4096)
    {
        if (!linear_len || linear_len > b.size())
            linear_len = (unsigned int)b.size();
        skbuff *skb = alloc_skb(headroom + linear_len, GFP_KERNEL);
        skb_reserve(skb, (int)headroom);
        if (linear_len)
            memcpy(skb_put(skb, linear_len), b.data(), linear_len);
        for (size_t done = linear_len; done < b.size();) {
            EXPECT_LT(skb_sinfo(skb)->nr_frags, MAX_SKB_FRAGS);
            unsigned int n = b.size() - done < frag ? (unsigned int)(b.size() - done) : frag;
            struct page *p = alloc_page(GFP_KERNEL);
            memcpy(page_address(p), b.data() + done, n);
            skb_add_rx_frag(skb, skb_sinfo(skb)->nr_frags, p, 0, (int)n, PAGE_SIZE);
            done += n;
        }
        skb_reset_network_header(skb);
        return skb;
    }

    static bool pattern_ok(const skbuff *skb, unsigned int start = 0)
    {
        std::vector<u8> v = skb_bytes(skb);
        for (size_t i = 0; i < v.size(); i++)
            if (v[i] != pattern_byte(start + i))
                return false;
        return true;
    }
};
