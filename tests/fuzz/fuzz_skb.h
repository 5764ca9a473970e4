// Shared set-up of the packet-buffer fuzz targets: a fixture page
// allocator for fragments, the caches, and buffer builders.
#pragma once
#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/percpu.h>
#include <morvu/skbuff.h>
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/mm.h>
#include <net/flow_dissector.h>

extern unsigned long seam_page_offset;

// The page allocator's memory, in bytes.
constexpr size_t FUZZ_SKB_MEMORY = 32ul << 20;

// with_percpu also sets up the per-CPU areas (from the same pages).
inline void fuzz_skb_memory(bool with_percpu = false)
{
    static bool done;
    if (done)
        return;
    done = true;
    constexpr size_t size = FUZZ_SKB_MEMORY;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    if (with_percpu)
        percpu_setup_areas();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
    skb_caches_init();
    flow_dissector_descs_init();
}

// The bytes in a buffer: the first linear bytes in the linear part, the
// rest in fragments of frag bytes (at most 17), any left over in one
// fragment-list member.
inline skbuff *fuzz_skb_from(const uint8_t *data, size_t len, unsigned int headroom, size_t linear, size_t frag)
{
    if (linear > len)
        linear = len;
    if (!frag)
        frag = 1;
    skbuff *skb = alloc_skb(headroom + (unsigned int)linear, GFP_KERNEL);
    if (!skb)
        abort();
    skb_reserve(skb, (int)headroom);
    if (linear)
        memcpy(skb_put(skb, (unsigned int)linear), data, linear);
    size_t done = linear;
    while (done < len && skb_sinfo(skb)->nr_frags < MAX_SKB_FRAGS) {
        size_t n = len - done < frag ? len - done : frag;
        if (n > PAGE_SIZE)
            n = PAGE_SIZE;
        struct page *p = alloc_page(GFP_KERNEL);
        memcpy(page_address(p), data + done, n);
        skb_add_rx_frag(skb, skb_sinfo(skb)->nr_frags, p, 0, (int)n, PAGE_SIZE);
        done += n;
    }
    if (done < len) {
        skbuff *m = alloc_skb((unsigned int)(len - done), GFP_KERNEL);
        memcpy(skb_put(m, (unsigned int)(len - done)), data + done, len - done);
        skb_sinfo(skb)->fraglist = m;
        skb->len += m->len;
        skb->paged_len += m->len;
        skb->charged_size += m->charged_size;
    }
    skb_reset_network_header(skb);
    return skb;
}

// The buffer invariants; aborts on a violation.
inline void fuzz_skb_invariants(const skbuff *skb)
{
    const skb_shinfo *sh = skb_sinfo(skb);
    if (!(skb->head <= skb->data && skb->data <= skb->tail && skb->tail <= skb->end))
        abort();
    if (skb->len < skb->paged_len || sh->nr_frags > MAX_SKB_FRAGS)
        abort();
    if ((unsigned int)(skb->tail - skb->data) != skb_headlen(skb))
        abort();
    unsigned int paged = 0;
    for (int i = 0; i < sh->nr_frags; i++)
        paged += sh->frags[i].size;
    for (const skbuff *m = sh->fraglist; m; m = m->next) {
        fuzz_skb_invariants(m);
        paged += m->len;
    }
    if (paged != skb->paged_len)
        abort();
}
