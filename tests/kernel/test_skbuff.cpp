// Packet buffers on the machine: the allocation paths and charges with the
// real size classes and page fragments, clones and the clone pair,
// checksums over scattered data with big-endian loads, and segmentation;
// splicing into a real pipe; every case gives back every object and page.
// The last case prints the hot-path figures.
#include "ktest_assert.h"
#include <morvu/ktest.h>
#include <morvu/skbuff.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <net/dev_path.h>
#include <morvu/slab.h>
#include <morvu/page_alloc.h>
#include <morvu/checksum.h>
#include <morvu/printk.h>
#include <morvu/err.h>
#include <net/flow_dissector.h>
#include <net/filter_classic.h>
#include <morvu/pipe.h>
#include <morvu/errno.h>
#include <net/sock.h>
#include "ktest_rcu.h"
#include "ktest_threads.h"
#include "ktest_free_pages.h"
#include "../../mm/slab_internal.h"
#include "../../net/core/skb_internal.h"

namespace {

void drain(frag_cache *nc)
{
    if (nc->va)
        __page_frag_cache_drain(virt_to_head_page(nc->va), nc->pagecnt_bias);
    memset(nc, 0, sizeof(*nc));
}

// Free pages once the packet caches and every slab cache gave theirs back.
// The NAPI cache is the receive softirq's: emptied with bottom halves off,
// as a poll holds them, or a receive in between takes from it halfway.
long settled_free_pages()
{
    local_bh_disable();
    skb_napi_free_cache_flush();
    drain(&skb_napi_cache.page);
    local_bh_enable();
    {
        irq_save_guard irq;
        drain(&skb_netdev_frag_cache);
    }
    return ktest::settled_free_pages();
}

u8 pat(unsigned int i) { return (u8)(i * 7 + 3); }

skbuff *linear(unsigned int len, unsigned int headroom = 0)
{
    skbuff *skb = alloc_skb(headroom + len, GFP_KERNEL);
    skb_reserve(skb, (int)headroom);
    u8 *p = static_cast<u8 *>(skb_put(skb, len));
    for (unsigned int i = 0; i < len; i++)
        p[i] = pat(i);
    return skb;
}

void add_frag(skbuff *skb, unsigned int size, unsigned int off)
{
    struct page *p = alloc_page(GFP_KERNEL);
    u8 *va = static_cast<u8 *>(page_address(p)) + off;
    for (unsigned int i = 0; i < size; i++)
        va[i] = pat(skb->len + i);
    skb_add_rx_frag(skb, skb_sinfo(skb)->nr_frags, p, (int)off, (int)size, PAGE_SIZE);
}

bool pattern_ok(const skbuff *skb, unsigned int start)
{
    static u8 buf[4096];
    if (skb->len > sizeof(buf) || skb_copy_bits(skb, 0, buf, (int)skb->len))
        return false;
    for (unsigned int i = 0; i < skb->len; i++)
        if (buf[i] != pat(start + i))
            return false;
    return true;
}

bool csum_same(u32 a, u32 b) { return csum_fold(a) % 0xffff == csum_fold(b) % 0xffff; }

} // namespace

KTEST(skbuff, allocation_paths_and_charges)
{
    long before = settled_free_pages();
    KT_EXPECT_EQ(SKB_HEAD_CHARGE, 192u);
    KT_EXPECT_EQ(SKB_SHINFO_ROOM, 256u);
    skbuff *skb = __alloc_skb(0, GFP_KERNEL, 0, -1);
    KT_EXPECT_EQ(skb_headroom(skb), 0u);
    KT_EXPECT_EQ(skb_tailroom(skb), ksize(skb->head) - 256);
    KT_EXPECT_EQ(skb->charged_size, ksize(skb->head) + 192);
    kfree_skb(skb);
    static net_device dev; // the record is large: not on the stack
    (void)strscpy(dev.name, "kt0", IFNAMSIZ);
    dev.ifindex = 3;
    dev.type = 1;
    napi_context napi = {};
    napi.dev = &dev;
    const struct {
        bool napi;
        unsigned int len;
        bool frag;
    } rows[] = {{false, 704, false}, {false, 705, true}, {false, 3776, true}, {false, 3777, false},
                {true, 702, false},  {true, 703, true},  {true, 3774, true},  {true, 3775, false}};
    for (const auto &r : rows) {
        // A NAPI allocation runs inside a poll, with bottom halves off.
        if (r.napi)
            local_bh_disable();
        skb = r.napi ? __napi_alloc_skb(&napi, r.len, GFP_ATOMIC) : __netdev_alloc_skb(&dev, r.len, GFP_ATOMIC);
        if (r.napi)
            local_bh_enable();
        KT_EXPECT(skb != nullptr);
        if (!skb)
            continue;
        unsigned int pad = r.napi ? 66 : 64;
        KT_EXPECT_EQ(skb->head_is_frag, r.frag);
        KT_EXPECT_EQ(skb_headroom(skb), pad);
        KT_EXPECT(skb->dev == &dev);
        if (r.frag)
            KT_EXPECT_EQ(skb->charged_size, skb_align32(r.len + pad) + 256 + 192);
        kfree_skb(skb);
    }
    skb = __netdev_alloc_skb(&dev, 705, GFP_KERNEL);
    KT_EXPECT(!skb->head_is_frag);
    kfree_skb(skb);
    int err;
    skb = alloc_skb_with_frags(64, 17 * 4096, 3, &err, GFP_KERNEL);
    KT_EXPECT(skb != nullptr);
    kfree_skb(skb);
    KT_EXPECT(alloc_skb_with_frags(64, 17 * 4096 + 1, 0, &err, GFP_KERNEL) == nullptr);
    KT_EXPECT_EQ(err, -EMSGSIZE);
    KT_EXPECT_EQ(settled_free_pages(), before);
}

// Every size class's data area is used whole (its slack is tailroom), and
// a head record reused from a dirtied slot starts clear up to its data
// pointers, whichever path takes it.
// A buffer of one page takes a plain page whatever the order allowed; two
// pages and more come from the order loop. Each frag holds its share, and
// the charge counts whole pages.
KTEST(skbuff, paged_buffers_by_size_and_order)
{
    long before = settled_free_pages();
    const struct {
        unsigned long len;
        int order;
        unsigned int frags, first_order;
    } rows[] = {{1, 3, 1, 0},        {4095, 3, 1, 0},    {4096, 3, 1, 0}, {4096, 0, 1, 0},
                {4097, 3, 1, 1},     {4097, 0, 2, 0},    {8192, 1, 1, 1},    {8192, 0, 2, 0}, {3 * 4096, 3, 2, 1},
                {8 * 4096, 3, 1, 3}, {0, 3, 0, 0}};
    for (const auto &r : rows) {
        int err = 0;
        skbuff *skb = alloc_skb(0, GFP_KERNEL);
        KT_EXPECT(skb != nullptr);
        if (!skb)
            continue;
        const u32 plain = skb->charged_size;
        kfree_skb(skb);
        skb = alloc_skb_with_frags(0, r.len, r.order, &err, GFP_KERNEL);
        KT_EXPECT(skb != nullptr);
        if (!skb)
            continue;
        const skb_shinfo *sh = skb_sinfo(skb);
        KT_EXPECT_EQ(sh->nr_frags, r.frags);
        KT_EXPECT_EQ(skb->charged_size - plain, (u32)((r.len + 4095) & ~4095ul));
        KT_EXPECT(!skb->pfmemalloc);
        unsigned long sum = 0;
        for (unsigned int k = 0; k < sh->nr_frags; k++) {
            KT_EXPECT(sh->frags[k].page != nullptr);
            KT_EXPECT_EQ(sh->frags[k].offset, 0u);
            sum += sh->frags[k].size;
        }
        KT_EXPECT_EQ(sum, r.len);
        if (r.frags) {
            KT_EXPECT_EQ(compound_order(sh->frags[0].page), r.first_order);
            KT_EXPECT_EQ(sh->frags[0].size, (u32)min(r.len, 4096ul << r.first_order));
        }
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(settled_free_pages(), before);
}

KTEST(skbuff, fresh_records_are_clear_and_areas_use_their_whole_class)
{
    long before = settled_free_pages();
    static const unsigned int sizes[] = {0, 1, 255, 256, 257, 700, 1500, 1793, 3000, 3840, 3841, 7936};
    for (unsigned int size : sizes) {
        skbuff *skb = alloc_skb(size, GFP_KERNEL);
        KT_EXPECT(skb != nullptr);
        if (!skb)
            continue;
        KT_EXPECT_EQ(skb_tailroom(skb), (ksize(skb->head) & ~31u) - 256);
        KT_EXPECT_EQ(skb->charged_size, (ksize(skb->head) & ~31u) + 192);
        KT_EXPECT(skb_tailroom(skb) >= size);
        kfree_skb(skb);
    }
    static net_device dev; // the record is large: not on the stack
    (void)strscpy(dev.name, "kt0", IFNAMSIZ);
    napi_context napi = {};
    napi.dev = &dev;
    for (int path = 0; path < 4; path++) {
        // A slot of the head cache left dirty: the next allocation
        // usually takes it again, and must clear it whichever it takes.
        void *dirty = kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC);
        KT_EXPECT(dirty != nullptr);
        if (!dirty)
            continue;
        memset(dirty, 0xa5, offsetof(skbuff, head));
        kmem_cache_free(skbuff_head_cache, dirty);
        skbuff *skb;
        if (path == 0)
            skb = alloc_skb(64, GFP_ATOMIC);
        else if (path == 1)
            skb = __netdev_alloc_skb(&dev, 900, GFP_ATOMIC);
        else if (path == 2) {
            local_bh_disable();
            skb = __napi_alloc_skb(&napi, 900, GFP_ATOMIC);
            local_bh_enable();
        } else {
            skb = build_skb(kmalloc(1024, GFP_ATOMIC), 0);
        }
        KT_EXPECT(skb != nullptr);
        if (!skb)
            continue;
        KT_EXPECT_EQ(reinterpret_cast<uintptr_t>(skb) & 31, 0u);
        bool clear = !skb->sk && !skb->destructor && !skb->dst_ref && !skb->conntrack_ref && !skb->tstamp &&
                     !skb->mark && !skb->hash && !skb->priority && !skb->iif && !skb->napi_id && !skb->ext_active &&
                     !skb->hdr_block && !skb->csum && !skb->protocol && !skb->queue_index && !skb->shares_data &&
                     !skb->paged_len && !skb->next && !skb->prev;
        for (u8 b : skb->control_block)
            clear = clear && !b;
        KT_EXPECT(clear);
        KT_EXPECT(skb->end > skb->tail && skb->tail >= skb->head);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(settled_free_pages(), before);
}

// A buffer taken in a batch is the one __alloc_skb of the same size
// gives: offsets, charge, cleared fields and shared information alike,
// on the size-class path and on the general one (an area past the
// classes), with its headroom reserved and its headers put, the header
// offsets left to the caller.
KTEST(skbuff, batch_buffers_match_single_allocations)
{
    long before = settled_free_pages();
    static const unsigned int sizes[] = {0, 106, 1500, 3841, 9000};
    for (unsigned int size : sizes) {
        // Nothing reserved or put, then some of both.
        for (int r = 0; r < 2; r++) {
            const unsigned int reserve = r ? size / 3 : 0, put = r ? size / 4 : 0;
            skbuff *batch[3] = {};
            KT_EXPECT_EQ(skb_alloc_batch(size, reserve, put, GFP_ATOMIC, 0, batch, 3), 3u);
            skbuff *one = __alloc_skb(size, GFP_ATOMIC, 0, -1);
            KT_EXPECT(one != nullptr);
            if (!one || !batch[2])
                continue;
            for (skbuff *b : batch) {
                KT_EXPECT(b != one && b->head != one->head);
                b->mac_hdr = one->mac_hdr;
                b->trans_hdr = one->trans_hdr;
                KT_EXPECT_EQ(memcmp(b, one, offsetof(skbuff, tail)), 0);
                KT_EXPECT_EQ(skb_end_offset(b), skb_end_offset(one));
                KT_EXPECT_EQ(skb_headroom(b), reserve);
                KT_EXPECT(b->data == b->head + reserve && b->tail == b->data + put);
                KT_EXPECT_EQ(b->len, 0u);
                KT_EXPECT_EQ(b->charged_size, one->charged_size);
                KT_EXPECT_EQ(refcount_read(&b->users), 1u);
                // The zero-copy word means something only with its flag set.
                KT_EXPECT_EQ(memcmp(skb_sinfo(b), skb_sinfo(one), offsetof(skb_shinfo, zerocopy_arg)), 0);
                kfree_skb(b);
            }
            kfree_skb(one);
        }
    }
    KT_EXPECT_EQ(settled_free_pages(), before);
}

KTEST(skbuff, clones_and_the_pair)
{
    long before = settled_free_pages();
    skbuff *skb = linear(300);
    skbuff *c1 = skb_clone(skb, GFP_ATOMIC), *c2 = skb_clone(skb, GFP_ATOMIC);
    KT_EXPECT_EQ(atomic_read(&skb_sinfo(skb)->data_refs), 3);
    kfree_skb(skb);
    KT_EXPECT(pattern_ok(c1, 0));
    kfree_skb(c1);
    kfree_skb(c2);
    skb = alloc_skb_fclone(100, GFP_KERNEL);
    c1 = skb_clone(skb, GFP_ATOMIC);
    c2 = skb_clone(skb, GFP_ATOMIC);
    KT_EXPECT_EQ(c1->fclone, SKB_FCLONE_PARTNER);
    KT_EXPECT(c1 == reinterpret_cast<skbuff *>(skb) + 1);
    KT_EXPECT_EQ(c2->fclone, SKB_FCLONE_NONE);
    kfree_skb(c1);
    kfree_skb(skb);
    kfree_skb(c2);
    // Reshaping: expand, pull over fragments, trim into the linear part.
    skb = linear(100, 16);
    add_frag(skb, 200, 5);
    add_frag(skb, 300, 0);
    KT_EXPECT_EQ(pskb_expand_head(skb, 32, 64, GFP_ATOMIC), 0);
    KT_EXPECT(__pskb_pull_tail(skb, 250) != nullptr);
    KT_EXPECT_EQ(skb_headlen(skb), 350u);
    KT_EXPECT(pattern_ok(skb, 0));
    KT_EXPECT_EQ(pskb_trim(skb, 60), 0);
    KT_EXPECT(!skb_is_nonlinear(skb));
    KT_EXPECT(pattern_ok(skb, 0));
    kfree_skb(skb);
    KT_EXPECT_EQ(settled_free_pages(), before);
}

// A list free takes every kind of buffer a list may hold, past a batch's
// worth: the references it drops must be those of one kfree_skb each. A
// destructor, the fragment list's too, sees the page counts the buffers
// freed before it leave; pages whose last references the list holds (one
// a tail page's compound) are freed with it.
static int list_free_destructor_calls, list_free_bad_counts;
static struct page *list_free_pg;
constexpr int list_free_count = 80;
static int list_free_expected_pg[list_free_count];
// Each destructor's buffer carries its list index in its control block.
static void list_free_destructor(skbuff *skb)
{
    if (page_ref_count(list_free_pg) != list_free_expected_pg[skb->control_block[0]])
        list_free_bad_counts++;
    list_free_destructor_calls++;
}

KTEST(skbuff, list_free_releases_what_one_free_each_would)
{
    long before = settled_free_pages();
    list_free_destructor_calls = list_free_bad_counts = 0;
    skbuff *kept_data = linear(300), *held = linear(64);
    skbuff *pair = alloc_skb_fclone(100, GFP_KERNEL);
    struct page *pg = alloc_page(GFP_KERNEL), *pg2 = alloc_page(GFP_KERNEL);
    struct page *cp = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    KT_ASSERT(kept_data && held && pair && pg && pg2 && cp);
    list_free_pg = pg;
    skbuff *head = nullptr, **tail = &head;
    auto push = [&](skbuff *s) {
        *tail = s;
        tail = &s->next;
    };
    // The destructors of buffer i (its own, or its fragment list's) run
    // with every later buffer's references on pg still held.
    for (int i = list_free_count - 1, held_pg = 1; i >= 0; i--) {
        list_free_expected_pg[i] = held_pg;
        if (i % 5 == 1 || i % 5 == 3)
            held_pg++;
    }
    for (int i = 0; i < list_free_count; i++) {
        skbuff *s = linear(100 + 50 * (unsigned)i);
        KT_ASSERT(s);
        switch (i % 5) {
        case 0:
            s->destructor = list_free_destructor;
            s->control_block[0] = (u8)i;
            break;
        case 1:
            // A fragment on a page the test holds as well.
            get_page(pg);
            skb_add_rx_frag(s, 0, pg, 0, 100, PAGE_SIZE);
            break;
        case 2: {
            // A fragment list whose buffer has a destructor.
            skbuff *f = linear(80);
            KT_ASSERT(f);
            f->destructor = list_free_destructor;
            f->control_block[0] = (u8)i;
            skb_sinfo(s)->fraglist = f;
            break;
        }
        case 3:
            // Two fragments on one page, one on a compound page's tail,
            // then one on pg: runs of one page within and across buffers.
            get_page(pg2);
            skb_add_rx_frag(s, 0, pg2, 0, 100, PAGE_SIZE);
            get_page(pg2);
            skb_add_rx_frag(s, 1, pg2, 200, 100, PAGE_SIZE);
            get_page(cp + 1);
            skb_add_rx_frag(s, 2, cp + 1, 0, 100, PAGE_SIZE);
            get_page(pg);
            skb_add_rx_frag(s, 3, pg, 300, 100, PAGE_SIZE);
            break;
        default:
            break;
        }
        push(s);
    }
    push(skb_clone(kept_data, GFP_KERNEL));
    push(skb_get(held));
    push(skb_clone(pair, GFP_ATOMIC));
    push(pair);
    *tail = nullptr;
    // The list holds the last references on pg2 and cp.
    put_page(pg2);
    put_page(cp);
    kfree_skb_list(head);
    KT_EXPECT_EQ(list_free_destructor_calls, list_free_count / 5 * 2);
    KT_EXPECT_EQ(list_free_bad_counts, 0);
    KT_EXPECT_EQ(page_ref_count(pg), 1);
    KT_EXPECT_EQ(atomic_read(&skb_sinfo(kept_data)->data_refs), 1);
    KT_EXPECT(pattern_ok(kept_data, 0));
    KT_EXPECT_EQ(refcount_read(&held->users), 1u);
    KT_EXPECT(pattern_ok(held, 0));
    kfree_skb(kept_data);
    kfree_skb(held);
    __free_page(pg);
    KT_EXPECT_EQ(settled_free_pages(), before);
}

// A linear packet's copy, from a size class and from the general area
// (an area past the largest class): every header field the copy carries
// equal to the source's, the headroom and data bytes equal in a private
// area, a record of its own.
KTEST(skbuff, copies_carry_every_header_field)
{
    long before = settled_free_pages();
    constexpr size_t cb = offsetof(skbuff, tstamp), cbe = offsetof(skbuff, destructor);
    constexpr size_t hb = offsetof(skbuff, hdr_block), hbe = offsetof(skbuff, tail);
    static constexpr unsigned int lens[] = {64, 9000};
    for (const unsigned int len : lens) {
        skbuff *skb = linear(len, 80);
        for (unsigned int i = 0; i < 80; i++)
            skb->head[i] = (u8)(0xc0 ^ i);
        u8 *rec = reinterpret_cast<u8 *>(skb);
        for (size_t i = cb; i < offsetof(skbuff, dst_ref); i++)
            rec[i] = (u8)(i * 13 + 1);
        for (size_t i = hb; i < hbe; i++)
            rec[i] = (u8)(i * 29 + 5);
        skb->ip_summed = 0;
        skb->mac_hdr = 66;
        skb->net_hdr = 80;
        skb->trans_hdr = 100;
        skb->queue_index = 3;
        skb_sinfo(skb)->gso_size = 1200;
        skb_sinfo(skb)->gso_segs = 2;
        skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
        skbuff *c = skb_copy(skb, GFP_ATOMIC);
        KT_EXPECT(c != nullptr);
        if (!c) {
            kfree_skb(skb);
            break;
        }
        const u8 *crec = reinterpret_cast<const u8 *>(c);
        KT_EXPECT(c != skb && c->head != skb->head);
        KT_EXPECT_EQ(memcmp(crec + cb, rec + cb, cbe - cb), 0);
        KT_EXPECT_EQ(memcmp(crec + hb, rec + hb, hbe - hb), 0);
        KT_EXPECT(c->dev == skb->dev);
        KT_EXPECT_EQ(c->conntrack_ref, skb->conntrack_ref);
        KT_EXPECT_EQ(c->queue_index, 3u);
        KT_EXPECT_EQ(c->ext_active, skb->ext_active);
        KT_EXPECT_EQ(c->len, len);
        KT_EXPECT_EQ(skb_headroom(c), 80u);
        KT_EXPECT_EQ(skb_headlen(c), len);
        KT_EXPECT(skb_tailroom(c) >= skb_tailroom(skb));
        KT_EXPECT_EQ(memcmp(c->head, skb->head, 80 + len), 0);
        KT_EXPECT_EQ(skb_sinfo(c)->gso_size, 1200u);
        KT_EXPECT_EQ(skb_sinfo(c)->gso_segs, 2u);
        KT_EXPECT_EQ(skb_sinfo(c)->gso_type, SKB_GSO_UDP_L4);
        KT_EXPECT_EQ(refcount_read(&c->users), 1u);
        KT_EXPECT_EQ(atomic_read(&skb_sinfo(c)->data_refs), 1);
        KT_EXPECT(!c->shares_data && !skb->shares_data);
        KT_EXPECT(c->next == nullptr && c->sk == nullptr && c->destructor == nullptr);
        kfree_skb(c);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(settled_free_pages(), before);
}

KTEST(skbuff, checksums_over_scattered_data)
{
    long before = settled_free_pages();
    skbuff *skb = linear(101, 16);
    add_frag(skb, 150, 0);
    add_frag(skb, 200, 1);
    static u8 flat[451];
    KT_EXPECT_EQ(skb_copy_bits(skb, 0, flat, 451), 0);
    KT_EXPECT_EQ(skb_copy_bits(skb, -16, flat, 16), 0);
    KT_EXPECT_EQ(skb_copy_bits(skb, 1, flat, 451), -EFAULT);
    KT_EXPECT_EQ(skb_copy_bits(skb, 0, flat, 451), 0);
    const int ranges[][2] = {{0, 451}, {1, 300}, {99, 5}, {250, 201}, {101, 151}};
    for (const auto &r : ranges)
        KT_EXPECT(csum_same(skb_checksum(skb, r[0], r[1], 0), csum_partial(flat + r[0], r[1], 0)));
    // A complete sum through odd trims and pulls.
    skb->ip_summed = ip_summed_complete;
    skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
    KT_EXPECT_EQ(pskb_trim_rcsum(skb, 333), 0);
    KT_EXPECT(csum_same(skb->csum, skb_checksum(skb, 0, (int)skb->len, 0)));
    skb_pull_rcsum(skb, 14);
    KT_EXPECT(csum_same(skb->csum, skb_checksum(skb, 0, (int)skb->len, 0)));
    kfree_skb(skb);

    // TCP over IPv4 set up partial, finished as a device would: correct.
    static const u8 tcp4[] = {0x45, 0, 0, 48, 0x12, 0x34, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                              0x04, 0x00, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 4, 0, 0, 0, 0, 0,
                              'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
    skb = alloc_skb(sizeof(tcp4), GFP_KERNEL);
    skb_put_data(skb, tcp4, 14);
    struct page *p = alloc_page(GFP_KERNEL);
    memcpy(page_address(p), tcp4 + 14, sizeof(tcp4) - 14);
    skb_add_rx_frag(skb, 0, p, 0, sizeof(tcp4) - 14, PAGE_SIZE);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    KT_EXPECT_EQ(skb_checksum_setup(skb, true), 0);
    KT_EXPECT_EQ(skb_checksum_start_offset(skb), 20);
    int start = skb_checksum_start_offset(skb);
    u16 c = csum_fold(skb_checksum(skb, start, (int)skb->len - start, 0));
    u8 field[2] = {(u8)(c >> 8), (u8)c};
    KT_EXPECT_EQ(skb_store_bits(skb, start + skb->csum_offset, field, 2), 0);
    u32 pseudo = csum_tcpudp_nofold(tcp4 + 12, tcp4 + 16, 28, 6, 0);
    KT_EXPECT_EQ(csum_fold(skb_checksum(skb, start, 28, pseudo)), 0);
    // Loads of the filter helpers are big-endian numbers.
    KT_EXPECT_EQ(packet_load_word_uncached(skb, 12), 0x0a000001);
    KT_EXPECT_EQ(packet_load_half_uncached(skb, 22), 0x0050);
    KT_EXPECT_EQ(packet_load_byte_uncached(skb, 9), 6);
    KT_EXPECT(packet_load_word_uncached(skb, 45) < 0);
    // The flow hash of the two directions agrees.
    flow_key_set k{};
    KT_EXPECT(__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &k, nullptr, 0, 0, 0, 0));
    KT_EXPECT_EQ(be16_to_cpu(k.ports.dst), 80u);
    KT_EXPECT_EQ(k.control.thoff, 20u);
    kfree_skb(skb);
    KT_EXPECT_EQ(settled_free_pages(), before);
}

KTEST(skbuff, segmentation_shares_pages_or_sums)
{
    // The first pass leaves the size classes of the linear segments with
    // the slabs they keep; the second is the one counted.
    long before = 0;
    for (int run = 0; run < 4; run++) {
        int sg = 1 - run % 2;
        if (run == 2)
            before = settled_free_pages();
        skbuff *skb = alloc_skb(54, GFP_KERNEL);
        u8 *h = static_cast<u8 *>(skb_put(skb, 54));
        memset(h, 0, 54);
        h[12] = 0x08;
        h[14] = 0x45;
        h[23] = 6;
        h[46] = 0x50;
        for (int i = 0; i < 3; i++)
            add_frag(skb, 1000, 0);
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, 14);
        skb_set_transport_header(skb, 34);
        skb_gso_area(skb)->offset = skb->mac_hdr;
        skb_sinfo(skb)->gso_size = 1448;
        skb_sinfo(skb)->gso_type = SKB_GSO_TCPV4;
        skb_pull(skb, 54);
        skbuff *segs = skb_segment(skb, sg ? NETIF_F_SG | NETIF_F_HW_CSUM : 0);
        KT_EXPECT(!IS_ERR(segs));
        if (IS_ERR(segs)) {
            kfree_skb(skb);
            continue;
        }
        const unsigned int want[] = {1448, 1448, 104};
        unsigned int i = 0, at = 54;
        for (skbuff *s = segs; s; s = s->next, i++) {
            KT_EXPECT(i < 3);
            if (i >= 3)
                break;
            KT_EXPECT_EQ(s->len, 54 + want[i]);
            KT_EXPECT_EQ(skb_is_nonlinear(s), sg == 1);
            if (!sg)
                KT_EXPECT(csum_same(skb_gso_area(s)->csum, skb_checksum(skb, (int)at, (int)want[i], 0)));
            at += want[i];
        }
        KT_EXPECT_EQ(i, 3u);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(settled_free_pages(), before);
}

// The sum without a fragment list takes its own walk with the processor's
// summing steps in line: it must give the very value of the general walk
// (not merely an equivalent one) for every range and running sum, pieces
// of odd and even size at every alignment, both forms of zero included.
KTEST(skbuff, fragment_sum_walk_matches_the_general_walk)
{
    static constexpr skb_csum_ops general = {.update = skb_csum_update_default,
                                             .combine = skb_csum_combine_default};
    struct layout {
        unsigned int head, headroom;
        unsigned int frags[4], offs[4];
    };
    static const layout layouts[] = {
        {100, 16, {151, 200, 1, 77}, {1, 3, 0, 2}}, // odd sizes and page offsets
        {0, 4, {730, 730, 0, 0}, {0, 0, 0, 0}},     // all paged, even pieces
        {3, 17, {1, 2, 5, 0}, {5, 0, 7, 0}},        // tiny pieces
        {66, 2, {130, 0, 262, 70}, {2, 0, 1, 3}},   // an empty piece, long runs
    };
    static const u32 starts[] = {0, 1, 0xffffffffu, 0x12345678u, 0xffff0000u};
    const long before = settled_free_pages();
    unsigned int mismatches = 0, cases = 0;
    for (const layout &l : layouts) {
        static const int fills[] = {-1, 0x00, 0xff}; // the pattern, zeros, ones
        for (int fill : fills) {
            skbuff *skb = linear(l.head, l.headroom);
            for (int i = 0; i < 4; i++)
                if (l.frags[i] || i == 1)
                    add_frag(skb, l.frags[i], l.offs[i]);
            const int n = (int)skb->len;
            if (fill >= 0) {
                static u8 bytes[1600];
                memset(bytes, fill, sizeof bytes);
                KT_EXPECT_EQ(skb_store_bits(skb, 0, bytes, n), 0);
            }
            for (int off = -1; off <= n; off += (n > 40 ? 7 : 1)) {
                const int lens[] = {1, 2, 3, 4, 5, 64, 150, 731, n - off};
                for (int len : lens) {
                    if (len <= 0 || len > n - off)
                        continue;
                    for (u32 st : starts) {
                        cases++;
                        mismatches += skb_checksum(skb, off, len, st) != __skb_checksum(skb, off, len, st, &general);
                    }
                }
            }
            kfree_skb(skb);
        }
    }
    KT_EXPECT(cases > 1000);
    KT_EXPECT_EQ(mismatches, 0u);
    KT_EXPECT_EQ(settled_free_pages(), before);
}

// A range spliced into a pipe: the copied linear part and the referenced
// fragments read back in order, a pipe with one free slot takes one piece,
// and freeing the pipe gives every page back.
KTEST(skbuff, splice_into_a_pipe)
{
    const long before = settled_free_pages();
    sock sk{};
    sk.sk_allocation = GFP_ATOMIC;
    skbuff *skb = linear(100);
    add_frag(skb, 300, 8);
    add_frag(skb, 300, 0);
    pipe_info *pipe = pipe_info_alloc();
    KT_EXPECT(pipe != nullptr);
    if (!pipe) {
        kfree_skb(skb);
        return;
    }
    pipe->readers = 1;
    KT_EXPECT_EQ(skb_splice_bits(skb, &sk, 50, pipe, 600, 0), 600);
    KT_EXPECT_EQ(pipe->head - pipe->tail, 3u);
    unsigned int at = 50;
    bool same = true;
    for (u32 k = pipe->tail; k != pipe->head; k++) {
        const pipe_buf *buf = pipe_slot(pipe, k);
        const u8 *p = static_cast<const u8 *>(page_address(buf->page)) + buf->offset;
        for (u32 i = 0; i < buf->len; i++)
            same &= p[i] == pat(at + i);
        at += buf->len;
    }
    KT_EXPECT(same);
    KT_EXPECT_EQ(at, 650u);
    KT_EXPECT_EQ(pipe_slot(pipe, pipe->tail)->page, sk.sk_frag.frag_page);
    pipe->usable_slots = 4;
    KT_EXPECT_EQ(skb_splice_bits(skb, &sk, 0, pipe, 650, 0), 100);
    KT_EXPECT_EQ(skb_splice_bits(skb, &sk, 0, pipe, 650, 0), -EAGAIN);
    pipe_info_free(pipe);
    put_page(sk.sk_frag.frag_page);
    kfree_skb(skb);
    KT_EXPECT_EQ(settled_free_pages(), before);
}

// Figures for the benchmark run (guest instructions under -icount).
KTEST(skbuff, bench_hot_paths)
{
    const unsigned N = 256;
    unsigned long t = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        kfree_skb(__alloc_skb(256, GFP_ATOMIC, 0, -1));
    unsigned long alloc = ktest::tb() - t;
    static net_device dev; // the record is large: not on the stack
    (void)strscpy(dev.name, "kt0", IFNAMSIZ);
    dev.ifindex = 3;
    dev.type = 1;
    napi_context napi = {};
    napi.dev = &dev;
    // Inside a poll: bottom halves off.
    local_bh_disable();
    t = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        napi_consume_skb(__napi_alloc_skb(&napi, 1514, GFP_ATOMIC), 64);
    unsigned long napi_cycle = ktest::tb() - t;
    local_bh_enable();
    skbuff *pair = alloc_skb_fclone(256, GFP_ATOMIC);
    t = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        kfree_skb(skb_clone(pair, GFP_ATOMIC));
    unsigned long clone = ktest::tb() - t;
    kfree_skb(pair);
    skbuff *skb = alloc_skb(0, GFP_KERNEL);
    add_frag(skb, 730, 0);
    add_frag(skb, 730, 0);
    static u8 flat[1460];
    t = ktest::tb();
    u32 sum = 0;
    for (unsigned i = 0; i < N; i++)
        sum += skb_checksum(skb, 0, 1460, 0);
    unsigned long frags = ktest::tb() - t;
    t = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        sum += csum_partial(flat, 1460, 0);
    unsigned long flat_sum = ktest::tb() - t;
    kfree_skb(skb);
    static const u8 frame[] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00, 0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6,
                               0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x04, 0x00, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0,
                               0x50, 0x10, 4, 0, 0, 0, 0, 0};
    skb = alloc_skb(sizeof(frame), GFP_KERNEL);
    skb_put_data(skb, frame, sizeof(frame));
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    // The smallest of several batches: a timer tick inside one batch is
    // not the dissection's cost.
    const unsigned long dissect = ktest::smallest_per_op(8, 32, [&] {
        skb->hash_sw = skb->hash_l4 = 0;
        sum += skb_get_hash(skb);
    });
    kfree_skb(skb);
    settled_free_pages();
    asm volatile("" : : "r"(sum)); // keeps the loops
    printk("bench: skbuff: __alloc_skb(256)+kfree_skb %lu instructions, __napi_alloc_skb(1514)+napi_consume_skb %lu, "
           "pair clone+free %lu, skb_checksum 1460 in two fragments %lu, csum_partial 1460 flat %lu, "
           "dissect with hash %lu\n",
           ktest::per_op(alloc, N), ktest::per_op(napi_cycle, N), ktest::per_op(clone, N), ktest::per_op(frags, N),
           ktest::per_op(flat_sum, N), dissect);
}
