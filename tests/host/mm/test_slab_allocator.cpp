// The real slab allocator over the fixture memory map: start-up, a random
// mix of allocations checked for overlap and corruption that gives every
// page back, and the fatal free of a plain page.
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam_workqueue.h"
#include "slab_host_names.h"
#include "support/pa_fixture.h"
#include "../../../mm/slab_internal.h"

void hslab_reset();
extern int hslab_fatal_count;

namespace {

struct slab_fixture : ::testing::Test {
    pa_memory mem;
    void SetUp() override
    {
        mem.setup(64);
        hslab_reset();
        slab_init();
    }
    long settled_free()
    {
        for (kmem_cache *s : list_items(&slab_cache_list, &kmem_cache::list))
            kmem_cache_shrink(s);
        seam_rcu_quiescent();
        pcp_drain_local(nullptr);
        return zone_page_state(normal_zone(), NR_FREE_PAGES);
    }
};

kmem_cache *cache_of(const void *p) { return reinterpret_cast<kmem_cache *>(virt_to_head_page(p)->owner_cache); }

TEST_F(slab_fixture, StartUpMakesTheBootAndSizeClassCaches)
{
    EXPECT_TRUE(log_has("SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1\n"));
    EXPECT_TRUE(slab_ready());
    EXPECT_EQ(kmem_cache_cache->refcount, -1);
    EXPECT_STREQ(kmem_cache_node_cache->name, "kmem_cache_node");
    // The copies own their slabs now, and head the list under the classes.
    EXPECT_EQ(cache_of(kmem_cache_cache), kmem_cache_cache);
    EXPECT_EQ(cache_of(kmalloc_caches[0][3]->node), kmem_cache_node_cache);
    std::string order;
    for (kmem_cache *s : list_items(&slab_cache_list, &kmem_cache::list))
        order = std::string(s->name) + " " + order;
    EXPECT_EQ(order.rfind("kmem_cache kmem_cache_node kmalloc-8 kmalloc-16 kmalloc-32 ", 0), 0u);
    EXPECT_NE(order.find("kmalloc-64 kmalloc-96 kmalloc-128 kmalloc-192 kmalloc-256"), std::string::npos);
    EXPECT_NE(order.find("kmalloc-8k kmalloc-rcl-8 "), std::string::npos);
}

TEST_F(slab_fixture, RandomMixKeepsObjectsApartAndReturnsEveryPage)
{
    kmem_cache *priv[3] = {
        kmem_cache_create("host_a", 40, 0, KMC_NO_LEAK_SCAN, nullptr),
        kmem_cache_create("host_b", 700, 0, KMC_HWCACHE_ALIGN | KMC_NO_LEAK_SCAN, nullptr),
        kmem_cache_create("host_c", 2000, 0, KMC_DESTROY_BY_RCU, nullptr),
    };
    const unsigned priv_size[3] = {40, 700, 2000};
    for (auto *s : priv)
        ASSERT_NE(s, nullptr);
    long before = settled_free();
    struct slot {
        unsigned char *p = nullptr;
        unsigned size = 0;
        int cache = -1;
        unsigned char tag = 0;
    };
    static slot live[400];
    unsigned seed = 7;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    auto release = [&](slot &l) {
        for (unsigned b = 0; b < l.size; b++)
            ASSERT_EQ(l.p[b], (unsigned char)(l.tag + b)) << "object " << (void *)l.p << " byte " << b;
        if (l.cache < 0)
            kfree(l.p);
        else
            kmem_cache_free(priv[l.cache], l.p);
        l.p = nullptr;
    };
    for (int step = 0; step < 30000; step++) {
        slot &l = live[next() % 400];
        if (l.p) {
            release(l);
            continue;
        }
        unsigned r = next();
        int which = (int)(r % 5) - 2;
        if (which < 0) {
            l.size = 1 + next() % ((r & 64) ? 8192 : 300);
            if (!(r & 0x7000))
                l.size += 8192 + next() % 10000;
            l.cache = -1;
            l.p = static_cast<unsigned char *>(kmalloc(l.size, GFP_KERNEL | ((r & 128) ? __GFP_RECLAIMABLE : 0)));
            ASSERT_NE(l.p, nullptr);
            ASSERT_GE(ksize(l.p), l.size);
        } else {
            l.size = priv_size[which];
            l.cache = which;
            l.p = static_cast<unsigned char *>(kmem_cache_alloc(priv[which], GFP_KERNEL));
            ASSERT_NE(l.p, nullptr);
            ASSERT_EQ(cache_of(l.p), priv[which]);
        }
        l.tag = (unsigned char)(r >> 16);
        for (unsigned b = 0; b < l.size; b++)
            l.p[b] = (unsigned char)(l.tag + b);
    }
    for (auto &l : live)
        if (l.p)
            release(l);
    EXPECT_EQ(settled_free(), before);
    EXPECT_EQ(hslab_fatal_count, 0);
    for (auto *s : priv)
        kmem_cache_destroy(s);
    // host_c goes after a grace period, from a work item: finish it while
    // the fixture memory that holds its record is still mapped.
    EXPECT_GE(seam_workqueue_run(), 1u);
    for (kmem_cache *s : list_items(&slab_cache_list, &kmem_cache::list))
        EXPECT_STRNE(s->name, "host_c");
}

// Frees to slabs that are no longer the CPU's, by each way in: kfree,
// kmem_cache_free, kfree while frees clear objects (the CPU slab's span is
// off then), and a one-object bulk free, the list path. Each must leave
// the same partial list, in-use counts, discarded slabs and reuse order.
std::vector<long> spread_free_signature(int how)
{
    kmem_cache *s = kmem_cache_create("host_spread", 500, 0, KMC_NO_LEAK_SCAN, nullptr);
    EXPECT_NE(s, nullptr);
    if (!s)
        return {};
    if (how == 2)
        slab_clearing_set(false, true);
    std::vector<long> sig;
    std::vector<void *> objs;
    std::map<const void *, long> index;
    std::vector<page *> slabs;
    auto slab_no = [&](page *pg) { return (long)(std::find(slabs.begin(), slabs.end(), pg) - slabs.begin()); };
    // Twelve slabs' worth: the last is the CPU slab when the frees start.
    while (slabs.size() < 13) {
        void *o = kmem_cache_alloc(s, GFP_KERNEL);
        EXPECT_NE(o, nullptr);
        if (!o)
            break;
        page *pg = virt_to_head_page(o);
        if (slab_no(pg) == (long)slabs.size())
            slabs.push_back(pg);
        if (slabs.size() == 13) {
            kmem_cache_free(s, o);
            slabs.pop_back();
            break;
        }
        index[o] = (long)objs.size();
        objs.push_back(o);
    }
    auto release = [&](void *o) {
        switch (how) {
        case 0:
        case 2:
            kfree(o);
            break;
        case 1:
            kmem_cache_free(s, o);
            break;
        default:
            kmem_cache_free_bulk(s, 1, &o);
        }
    };
    auto record = [&] {
        sig.push_back(-1000 - (long)s->node->partial_count);
        for (page *pg : list_items(&s->node->partial, &page::slab_list)) {
            sig.push_back(slab_no(pg));
            sig.push_back(pg->counters >> 16);
        }
    };
    for (size_t i = 0; i < objs.size(); i += 2)
        release(objs[i]);
    record();
    // The search stopped at a thirteenth slab, now the CPU's: every slab
    // before it is half used and on the partial list, in the order of its
    // first free.
    EXPECT_EQ(s->node->partial_count, slabs.size());
    for (size_t i = 1; i < objs.size(); i += 2)
        release(objs[i]);
    record();
    // Emptied slabs go while the list is at its limit.
    EXPECT_EQ(s->node->partial_count, s->min_partial - 1);
    for (size_t i = 0; i < objs.size(); i++) {
        void *o = kmem_cache_alloc(s, GFP_KERNEL);
        auto it = index.find(o);
        sig.push_back(it == index.end() ? -1 : it->second);
        objs[i] = o;
    }
    for (void *o : objs)
        kmem_cache_free(s, o);
    if (how == 2)
        slab_clearing_set(false, false);
    kmem_cache_destroy(s);
    return sig;
}

TEST_F(slab_fixture, FreesOffTheCpuSlabAgreeWithTheListPath)
{
    // The first run also sets up what any cache's creation keeps.
    const std::vector<long> general = spread_free_signature(3);
    ASSERT_FALSE(general.empty());
    const long before = settled_free();
    for (int how = 0; how < 3; how++) {
        EXPECT_EQ(spread_free_signature(how), general) << "way in " << how;
        EXPECT_EQ(settled_free(), before) << "way in " << how;
    }
    EXPECT_EQ(hslab_fatal_count, 0);
}

// A CPU slab run dry is replaced by a partial slab, then by a new page
// once none is left: each time the CPU state's base and span are the new
// page's, the sequence moves, and a free into the old slab goes to its
// own list, not the CPU's.
TEST_F(slab_fixture, RefilledCpuSlabTakesThePageBaseAndSpan)
{
    kmem_cache *s = kmem_cache_create("host_refill", 500, 0, KMC_NO_LEAK_SCAN, nullptr);
    ASSERT_NE(s, nullptr);
    slab_cpu_state *c = s->cpu_state;
    std::vector<void *> objs;
    auto alloc_until_new_page = [&] {
        page *was = c->page;
        while (c->page == was) {
            void *o = kmem_cache_alloc(s, GFP_KERNEL);
            EXPECT_NE(o, nullptr);
            if (!o)
                return;
            objs.push_back(o);
        }
    };
    auto expect_state_of_page = [&] {
        ASSERT_NE(c->page, nullptr);
        EXPECT_EQ(c->base, static_cast<char *>(page_address(c->page)));
        EXPECT_EQ(c->span, (u32)(PAGE_SIZE << compound_order(c->page)));
    };
    // Three slabs: the first and second full, the third the CPU's.
    for (int i = 0; i < 3; i++)
        alloc_until_new_page();
    page *first = virt_to_head_page(objs.front());
    page *second = virt_to_head_page(objs[objs.size() - 2]);
    ASSERT_NE(first, second);
    // One free in the first slab puts it on the partial list.
    void *back = objs.front();
    objs.erase(objs.begin());
    kmem_cache_free(s, back);
    ASSERT_EQ(s->node->partial_count, 1ul);
    const u32 seq = c->sequence;
    alloc_until_new_page();
    EXPECT_EQ(c->page, first) << "the partial slab, not a new page";
    EXPECT_EQ(objs.back(), back);
    EXPECT_NE(c->sequence, seq);
    EXPECT_EQ(s->node->partial_count, 0ul);
    expect_state_of_page();
    // The third slab is full and no longer the CPU's: a free of one of its
    // objects goes to its own list.
    void *third = objs[objs.size() - 2];
    page *third_pg = virt_to_head_page(third);
    ASSERT_NE(third_pg, first);
    objs.erase(objs.end() - 2);
    kmem_cache_free(s, third);
    EXPECT_EQ(s->node->partial_count, 1ul);
    EXPECT_EQ(third_pg->free_head, third);
    // The partial slab now holds one free object: the next refill takes it.
    alloc_until_new_page();
    EXPECT_EQ(c->page, third_pg);
    expect_state_of_page();
    // With no partial slab left, a new page.
    alloc_until_new_page();
    EXPECT_NE(c->page, third_pg);
    EXPECT_NE(c->page, first);
    expect_state_of_page();
    for (void *o : objs)
        kmem_cache_free(s, o);
    kmem_cache_destroy(s);
    EXPECT_EQ(hslab_fatal_count, 0);
}

// A partial slab of reserve pages serves only a caller entitled to the
// reserves; the others take the next partial slab.
TEST_F(slab_fixture, ReserveSlabOnThePartialListOnlyForTheEntitled)
{
    kmem_cache *s = kmem_cache_create("host_marked", 500, 0, KMC_NO_LEAK_SCAN, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<void *> objs;
    std::vector<page *> slabs;
    while (slabs.size() < 4) {
        void *o = kmem_cache_alloc(s, GFP_KERNEL);
        ASSERT_NE(o, nullptr);
        objs.push_back(o);
        if (std::find(slabs.begin(), slabs.end(), virt_to_head_page(o)) == slabs.end())
            slabs.push_back(virt_to_head_page(o));
    }
    // One free object on each of the first two slabs; the fourth is the
    // CPU slab, with nothing free but what it has left.
    auto first_on = [&](page *pg) {
        return std::find_if(objs.begin(), objs.end(), [&](void *o) { return virt_to_head_page(o) == pg; });
    };
    for (int i = 0; i < 2; i++) {
        auto it = first_on(slabs[i]);
        kmem_cache_free(s, *it);
        objs.erase(it);
    }
    ASSERT_EQ(s->node->partial_count, 2u);
    SetPageFlag(slabs[0], PG_active);
    auto drain_cpu = [&](gfp_t gfp) {
        for (;;) {
            void *o = kmem_cache_alloc(s, gfp);
            EXPECT_NE(o, nullptr);
            if (!o)
                return static_cast<page *>(nullptr);
            objs.push_back(o);
            if (virt_to_head_page(o) != slabs[3])
                return virt_to_head_page(o);
        }
    };
    EXPECT_EQ(drain_cpu(GFP_KERNEL), slabs[1]);
    EXPECT_EQ(s->node->partial_count, 1u);
    void *o = kmem_cache_alloc(s, GFP_KERNEL | __GFP_MEMALLOC);
    ASSERT_NE(o, nullptr);
    objs.push_back(o);
    EXPECT_EQ(virt_to_head_page(o), slabs[0]);
    EXPECT_EQ(s->node->partial_count, 0u);
    for (void *x : objs)
        kmem_cache_free(s, x);
    kmem_cache_destroy(s);
    EXPECT_EQ(hslab_fatal_count, 0);
}

TEST_F(slab_fixture, AliasesWaitForSysfsNewestFirst)
{
    kmem_cache *foo = kmem_cache_create("foo", 56, 0, 0, nullptr);
    ASSERT_NE(foo, nullptr);
    EXPECT_EQ(kmem_cache_create("bar", 52, 0, 0, nullptr), foo);
    EXPECT_EQ(kmem_cache_create("baz", 53, 0, 0, nullptr), foo);
    EXPECT_EQ(foo->refcount, 3);
    EXPECT_EQ(foo->object_size, 56u);
    ASSERT_NE(slab_saved_aliases, nullptr);
    EXPECT_STREQ(slab_saved_aliases->name, "baz");
    ASSERT_NE(slab_saved_aliases->next, nullptr);
    EXPECT_STREQ(slab_saved_aliases->next->name, "bar");
    EXPECT_EQ(slab_saved_aliases->next->next, nullptr);
    char *name = slab_unique_name(foo);
    EXPECT_STREQ(name, ":0000056");
    kfree(name);
    kmem_cache *acct = kmem_cache_create("acct", 4096, 0, KMC_RECLAIM_ACCOUNT | KMC_ACCOUNT, nullptr);
    name = slab_unique_name(acct);
    EXPECT_STREQ(name, ":aA-0004096");
    kfree(name);
    // With the merge switch set nothing is shared.
    slab_nomerge = true;
    EXPECT_NE(kmem_cache_create("qux", 56, 0, 0, nullptr), foo);
}

// Objects of two caches (one with multi-page slabs) interleaved, and a
// large allocation among them, freed by the cache-less bulk form or one
// kfree each, in two rounds: each round must leave the same in-use counts. With frees clearing, a
// freed object is all zero but its free pointer.
std::vector<long> bulk_free_signature(bool bulk, bool clearing)
{
    kmem_cache *a = kmem_cache_create("host_bulk_a", 500, 0, KMC_NO_LEAK_SCAN, nullptr);
    kmem_cache *b = kmem_cache_create("host_bulk_b", 3000, 0, KMC_NO_LEAK_SCAN, nullptr);
    EXPECT_TRUE(a && b);
    if (!a || !b)
        return {};
    if (clearing)
        slab_clearing_set(false, true);
    std::vector<void *> objs;
    for (int i = 0; i < 48; i++) {
        objs.push_back(kmem_cache_alloc(a, GFP_KERNEL));
        if (i % 2)
            objs.push_back(kmem_cache_alloc(b, GFP_KERNEL));
        if (i == 20)
            objs.push_back(kmalloc(20000, GFP_KERNEL));
    }
    EXPECT_GT(compound_order(virt_to_head_page(objs[2])), 0u);
    for (void *o : objs) {
        EXPECT_NE(o, nullptr);
        if (o)
            memset(o, 0xa5, ksize(o) < 500 ? ksize(o) : 500);
    }
    std::vector<long> sig;
    // The partial lists' order, and which emptied slabs stay, follow the
    // order of the frees: the counts of the slabs in use only.
    auto record = [&](const std::vector<void *> &kept) {
        for (kmem_cache *s : {a, b}) {
            sig.push_back(-1000);
            std::vector<long> counts;
            for (page *pg : list_items(&s->node->partial, &page::slab_list))
                if (pg->counters >> 16)
                    counts.push_back(pg->counters >> 16);
            std::stable_sort(counts.begin(), counts.end());
            sig.insert(sig.end(), counts.begin(), counts.end());
        }
        for (void *o : kept)
            sig.push_back(virt_to_head_page(o)->counters >> 16);
    };
    auto release = [&](std::vector<void *> v) {
        if (bulk)
            kmem_cache_free_bulk(nullptr, v.size(), v.data());
        else
            for (void *o : v)
                kfree(o);
    };
    std::vector<void *> first, rest;
    for (size_t i = 0; i < objs.size(); i++)
        (i % 3 ? first : rest).push_back(objs[i]);
    release(first);
    record(rest);
    if (clearing) {
        // A freed object of a slab still in use keeps its bytes: cleared.
        for (void *o : first) {
            page *pg = virt_to_head_page(o);
            if (!PageSlab(pg) || !(pg->counters >> 16))
                continue;
            kmem_cache *s = pg->owner_cache;
            const unsigned char *c = static_cast<const unsigned char *>(o);
            bool zero = true;
            for (unsigned k = 0; k < s->object_size; k++)
                if ((k < s->freeptr_offset || k >= s->freeptr_offset + sizeof(void *)) && c[k])
                    zero = false;
            EXPECT_TRUE(zero);
        }
    }
    release(rest);
    record({});
    if (clearing)
        slab_clearing_set(false, false);
    kmem_cache_destroy(a);
    kmem_cache_destroy(b);
    return sig;
}

TEST_F(slab_fixture, BulkFreeAgreesWithOneFreeEach)
{
    for (bool clearing : {false, true}) {
        const std::vector<long> each = bulk_free_signature(false, clearing);
        ASSERT_FALSE(each.empty());
        EXPECT_EQ(bulk_free_signature(true, clearing), each) << "clearing " << clearing;
    }
    EXPECT_EQ(hslab_fatal_count, 0);
}

TEST_F(slab_fixture, PlainPageFreeIsFatalAndLeftAlone)
{
    page *pg = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(pg, nullptr);
    kfree(page_address(pg));
    EXPECT_EQ(hslab_fatal_count, 1);
    EXPECT_EQ(page_ref_count(pg), 1);
    __free_pages(pg, 0);
    EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
    void *big = kmalloc(8193, GFP_KERNEL);
    EXPECT_EQ(ksize(big), 16384u);
    kfree(big);
}

} // namespace
