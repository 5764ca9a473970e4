// The slab allocator on the machine's own pages: size classes, the zero-size
// pointer, krealloc, constructors, the user-copy window, merging, partial
// lists, bulk operations, a random stress mix that must give every page
// back, and the cost of the fast paths.
#include <morvu/moduleparam.h>
#include <morvu/ktest.h>
#include <morvu/slab.h>
#include <morvu/usercopy.h>
#include <morvu/memcontrol.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include "ktest_rcu.h"
#include "ktest_usercopy_abort.h"
#include "ktest_sysfs.h"
#include "ktest_free_pages.h"
#include "../../mm/slab_internal.h"

// Fatal errors are recorded here instead of stopping the test image.
namespace {
const char *fatal_what;
int fatal_count;
// The user-copy abort is recorded by ktest_usercopy_abort.cpp.
const char *&abort_name = ktest::usercopy_abort_seen.name;
const char *&abort_detail = ktest::usercopy_abort_seen.detail;
bool &abort_to_user = ktest::usercopy_abort_seen.to_user;
unsigned long &abort_offset = ktest::usercopy_abort_seen.offset;
unsigned long &abort_len = ktest::usercopy_abort_seen.len;
int &abort_count = ktest::usercopy_abort_seen.count;
} // namespace

void slab_fatal(const char *what)
{
    fatal_what = what;
    fatal_count++;
}

namespace {

zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

using ktest::settled_free_pages;

kmem_cache *cache_of(const void *p) { return virt_to_head_page(p)->owner_cache; }

u32 lcg(u32 *s)
{
    *s = *s * 1103515245u + 12345u;
    return *s >> 8;
}

unsigned long tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

char show_buf[PAGE_SIZE];

const char *show(kmem_cache *s, const char *attr)
{
    ssize_t n = slab_attr_show(s, attr, show_buf);
    if (n < 0)
        return "error";
    show_buf[n] = 0;
    return show_buf;
}

} // namespace

KTEST(slab, zero_size_pointer)
{
    KT_EXPECT(kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
    kfree(ZERO_SIZE_PTR);
    kfree(nullptr);
    KT_EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
    KT_EXPECT_EQ(__ksize(ZERO_SIZE_PTR), 0u);
    KT_EXPECT(krealloc(ZERO_SIZE_PTR, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
    KT_EXPECT_EQ(fatal_count, 0);
}

KTEST(slab, size_classes_for_every_boundary)
{
    static const struct {
        size_t size;
        gfp_t gfp;
        const char *cache;
        size_t usable;
    } cases[] = {
        {1, 0, "kmalloc-8", 8},           {8, 0, "kmalloc-8", 8},
        {9, 0, "kmalloc-16", 16},         {33, 0, "kmalloc-64", 64},
        {65, 0, "kmalloc-96", 96},        {96, 0, "kmalloc-96", 96},
        {97, 0, "kmalloc-128", 128},      {129, 0, "kmalloc-192", 192},
        {192, 0, "kmalloc-192", 192},     {193, 0, "kmalloc-256", 256},
        {4097, 0, "kmalloc-8k", 8192},    {8192, 0, "kmalloc-8k", 8192},
        {100, __GFP_RECLAIMABLE, "kmalloc-rcl-128", 128},
        {8192, __GFP_RECLAIMABLE, "kmalloc-rcl-8k", 8192},
    };
    for (const auto &c : cases) {
        void *p = kmalloc(c.size, GFP_KERNEL | c.gfp);
        KT_EXPECT(p != nullptr);
        if (!p)
            continue;
        KT_EXPECT(PageSlab(virt_to_head_page(p)));
        KT_EXPECT_STREQ(cache_of(p)->name, c.cache);
        KT_EXPECT_EQ(ksize(p), c.usable);
        KT_EXPECT_EQ(reinterpret_cast<unsigned long>(p) % (c.usable >= 8 && !(c.usable & (c.usable - 1)) ? c.usable : 8), 0ul);
        memset(p, 0xa5, c.usable);
        kfree(p);
    }
    // Above the largest class: a compound block straight from the pages.
    long before = settled_free_pages();
    void *big = kmalloc(8193, GFP_KERNEL);
    KT_EXPECT(big != nullptr);
    page *head = virt_to_page(big);
    KT_EXPECT(!PageSlab(head) && PageHead(head));
    KT_EXPECT_EQ(compound_order(head), 2u);
    KT_EXPECT_EQ(ksize(big), 16384u);
    KT_EXPECT_EQ(__ksize(static_cast<char *>(big) + 5000), 16384u);
    kfree(static_cast<char *>(big) + 4096); // any address inside the block
    KT_EXPECT_EQ(settled_free_pages(), before);
    // The class table itself: creation order 8..8k, 96 after 64, 192 after 128.
    for (unsigned row = 0; row < KMALLOC_ROWS; row++) {
        for (unsigned i = 1; i <= KMALLOC_SHIFT_HIGH; i++) {
            kmem_cache *s = kmalloc_caches[row][i];
            KT_EXPECT(s != nullptr);
            if (s) {
                KT_EXPECT_EQ(s->object_size, i == 1 ? 96u : i == 2 ? 192u : 1u << i);
                KT_EXPECT_EQ(s->user_size, s->object_size);
                KT_EXPECT_EQ(!!(s->flags & KMC_RECLAIM_ACCOUNT), row == 1);
            }
        }
    }
    KT_EXPECT(kmalloc_caches[0][0] == nullptr);
}

KTEST(slab, krealloc_grows_and_shrinks)
{
    char *p = static_cast<char *>(kmalloc(100, GFP_KERNEL));
    KT_EXPECT(p != nullptr);
    for (int i = 0; i < 128; i++)
        p[i] = (char)i;
    KT_EXPECT(krealloc(p, 120, GFP_KERNEL) == p);
    KT_EXPECT(krealloc(p, 50, GFP_KERNEL) == p); // shrinking keeps the slot
    char *q = static_cast<char *>(krealloc(p, 200, GFP_KERNEL));
    KT_EXPECT(q != nullptr && q != p);
    KT_EXPECT_STREQ(cache_of(q)->name, "kmalloc-256");
    bool same = true;
    for (int i = 0; i < 128; i++)
        same = same && q[i] == (char)i;
    KT_EXPECT(same);
    char *r = static_cast<char *>(krealloc(q, 10000, GFP_KERNEL));
    KT_EXPECT(r != nullptr && !PageSlab(virt_to_head_page(r)));
    KT_EXPECT(r && r[127] == 127);
    KT_EXPECT(krealloc(r, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
    void *n = krealloc(nullptr, 50, GFP_KERNEL);
    KT_EXPECT(n != nullptr);
    KT_EXPECT_STREQ(cache_of(n)->name, "kmalloc-64");
    kfree_sensitive(n);
}

namespace {
unsigned ctor_calls;
void count_ctor(void *obj)
{
    ctor_calls++;
    static_cast<u32 *>(obj)[0] = 0xc0ffee00u;
    static_cast<u32 *>(obj)[1] = ctor_calls;
}
} // namespace

KTEST(slab, constructor_runs_once_per_slot)
{
    ctor_calls = 0;
    kmem_cache *s = kmem_cache_create("ktest_ctor", 60, 0, 0, count_ctor);
    KT_EXPECT(s != nullptr);
    if (!s)
        return;
    // Records of destroyed caches stay until sysfs releases them, so the
    // page count is taken once the cache exists.
    long before = settled_free_pages();
    // The free pointer lies after the object, so the constructed state lives.
    KT_EXPECT_EQ(s->freeptr_offset, 60u);
    KT_EXPECT_EQ(s->slot_size, 64u);
    unsigned per_slab = slab_layout_objects(s->layout);
    KT_EXPECT_EQ(per_slab, 64u);
    static void *objs[100];
    for (auto &o : objs)
        o = kmem_cache_alloc(s, GFP_KERNEL);
    KT_EXPECT_EQ(ctor_calls, 2 * per_slab); // two slabs formatted
    bool constructed = true;
    for (auto *o : objs)
        constructed = constructed && o && static_cast<u32 *>(o)[0] == 0xc0ffee00u;
    KT_EXPECT(constructed);
    for (auto *o : objs)
        kmem_cache_free(s, o);
    for (auto &o : objs)
        o = kmem_cache_alloc(s, GFP_KERNEL);
    KT_EXPECT_EQ(ctor_calls, 2 * per_slab);
    constructed = true;
    for (auto *o : objs)
        constructed = constructed && static_cast<u32 *>(o)[0] == 0xc0ffee00u;
    KT_EXPECT(constructed);
    for (auto *o : objs)
        kmem_cache_free(s, o);
    KT_EXPECT_STREQ(show(s, "aliases"), "0\n");
    KT_EXPECT_EQ(settled_free_pages(), before);
    kmem_cache_destroy(s);
}

KTEST(slab, clearing_on_allocation_and_free)
{
    kmem_cache *c = kmem_cache_create("ktest_clear_ctor", 60, 0, 0, count_ctor);
    kmem_cache *r = kmem_cache_create("ktest_clear_rcu", 60, 0, KMC_DESTROY_BY_RCU, nullptr);
    KT_EXPECT(c && r);
    if (!c || !r)
        return;
    // Off: only __GFP_ZERO clears. The boot may have turned either on.
    const bool boot_alloc = init_on_alloc, boot_free = init_on_free;
    slab_clearing_set(false, false);
    u8 *p = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    memset(p, 0xee, 64);
    kfree(p);
    u8 *q = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    KT_EXPECT(q == p);
    KT_EXPECT_EQ(q[0], 0xee);
    kfree(q);
    q = static_cast<u8 *>(kmalloc(64, GFP_KERNEL | __GFP_ZERO));
    KT_EXPECT(q == p && q[0] == 0 && q[63] == 0);
    kfree(q);
    // On at allocation: plain caches always, constructor caches never,
    // destroy-by-RCU caches only when asked.
    slab_clearing_set(true, false);
    q = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    memset(q, 0xee, 64);
    kfree(q);
    q = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    KT_EXPECT(q == p && q[0] == 0 && q[63] == 0);
    kfree(q);
    u32 *o = static_cast<u32 *>(kmem_cache_alloc(c, GFP_KERNEL));
    KT_EXPECT_EQ(o[0], 0xc0ffee00u);
    kmem_cache_free(c, o);
    u8 *x = static_cast<u8 *>(kmem_cache_alloc(r, GFP_KERNEL));
    memset(x, 0x77, 60);
    kmem_cache_free(r, x);
    u8 *y = static_cast<u8 *>(kmem_cache_alloc(r, GFP_KERNEL));
    KT_EXPECT(y == x && y[0] == 0x77);
    kmem_cache_free(r, y);
    // A plain cache whose CPU slab exists before frees start clearing.
    kmem_cache *early = kmem_cache_create("ktest_clear_early", 64, 0, 0, nullptr);
    KT_EXPECT(early != nullptr);
    u8 *e = early ? static_cast<u8 *>(kmem_cache_alloc(early, GFP_KERNEL)) : nullptr;
    KT_EXPECT(e != nullptr);
    // On at free: the object is cleared but for its free pointer.
    slab_clearing_set(false, true);
    q = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    memset(q, 0xee, 64);
    kfree(q);
    unsigned nonzero = 0;
    for (unsigned i = 0; i < 64; i++)
        if ((i < 32 || i >= 36) && q[i])
            nonzero++;
    KT_EXPECT_EQ(nonzero, 0u);
    u8 *again = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    KT_EXPECT(again == q && again[32] == 0 && again[35] == 0);
    kfree(again);
    // The same through kmem_cache_free, on a plain cache of that size.
    kmem_cache *plain = kmem_cache_create("ktest_clear_plain", 64, 0, 0, nullptr);
    KT_EXPECT(plain != nullptr);
    if (plain) {
        u8 *z = static_cast<u8 *>(kmem_cache_alloc(plain, GFP_KERNEL));
        KT_EXPECT(z != nullptr);
        if (z) {
            memset(z, 0xee, 64);
            kmem_cache_free(plain, z);
            nonzero = 0;
            const unsigned fp = plain->freeptr_offset;
            for (unsigned i = 0; i < 64; i++)
                if ((i < fp || i >= fp + 4) && z[i])
                    nonzero++;
            KT_EXPECT_EQ(nonzero, 0u);
        }
        kmem_cache_destroy(plain);
    }
    if (e) {
        memset(e, 0xee, 64);
        kmem_cache_free(early, e);
        nonzero = 0;
        const unsigned fp = early->freeptr_offset;
        for (unsigned i = 0; i < 64; i++)
            if ((i < fp || i >= fp + 4) && e[i])
                nonzero++;
        KT_EXPECT_EQ(nonzero, 0u);
    }
    if (early)
        kmem_cache_destroy(early);
    slab_clearing_set(boot_alloc, boot_free);
    kmem_cache_destroy(c);
    kmem_cache_destroy(r);
    ktest::rcu_flush();
}

KTEST(slab, user_copy_window)
{
    kmem_cache *s = kmem_cache_create_usercopy("ktest_window", 64, 0, 0, 8, 16, nullptr);
    KT_EXPECT(s != nullptr);
    if (!s)
        return;
    char *o = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
    page *pg = virt_to_head_page(o);
    abort_count = 0;
    slab_usercopy_check(o + 8, 16, pg, true);
    slab_usercopy_check(o + 12, 4, pg, false);
    slab_usercopy_check(o + 24, 0, pg, true);
    KT_EXPECT_EQ(abort_count, 0);
    static const struct {
        unsigned offset, len;
    } bad[] = {{0, 8}, {4, 8}, {8, 17}, {20, 8}, {25, 0}};
    for (const auto &b : bad) {
        abort_count = 0;
        slab_usercopy_check(o + b.offset, b.len, pg, b.offset & 1);
        KT_EXPECT_EQ(abort_count, 1);
        KT_EXPECT_STREQ(abort_name, "SLUB object");
        KT_EXPECT_STREQ(abort_detail, "ktest_window");
        KT_EXPECT_EQ(abort_offset, (unsigned long)b.offset);
        KT_EXPECT_EQ(abort_len, (unsigned long)b.len);
        KT_EXPECT_EQ(abort_to_user, (bool)(b.offset & 1));
    }
    // Size classes allow their whole object, but not past it.
    char *k = static_cast<char *>(kmalloc(64, GFP_KERNEL));
    abort_count = 0;
    slab_usercopy_check(k, 64, virt_to_head_page(k), true);
    KT_EXPECT_EQ(abort_count, 0);
    slab_usercopy_check(k + 8, 64, virt_to_head_page(k), true);
    KT_EXPECT_EQ(abort_count, 1);
    abort_count = 0;
    kfree(k);
    kmem_cache_free(s, o);
    kmem_cache_destroy(s);
}

// The check of a held object answers as the general check does: the same
// ranges pass, the same ones stop with the same report, ranges in another
// object of the cache and empty ranges included.
KTEST(slab, held_object_check_matches_the_general_check)
{
    kmem_cache *s = kmem_cache_create_usercopy("ktest_held", 64, 0, 0, 8, 16, nullptr);
    KT_EXPECT(s != nullptr);
    if (!s)
        return;
    char *o = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
    char *other = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
    static const struct {
        bool other;
        unsigned offset, len;
        int aborts;
    } cases[] = {{false, 8, 16, 0}, {false, 12, 4, 0}, {false, 24, 0, 0}, {false, 25, 0, 0}, {false, 0, 8, 1},
                 {false, 4, 8, 1},  {false, 7, 1, 1},  {false, 8, 17, 1}, {false, 20, 8, 1}, {false, 23, 2, 1},
                 {false, 63, 1, 1}, {true, 8, 16, 0},  {true, 8, 17, 1},  {true, 0, 4, 1}};
    for (const auto &c : cases) {
        const bool to_user = c.offset & 1;
        const char *p = (c.other ? other : o) + c.offset;
        ktest::usercopy_abort_seen = {};
        __check_object_size(p, c.len, to_user);
        const ktest::usercopy_abort_record general = ktest::usercopy_abort_seen;
        ktest::usercopy_abort_seen = {};
        slab_object_usercopy_check(s, o, p, c.len, to_user);
        KT_EXPECT_EQ(general.count, c.aborts);
        KT_EXPECT_EQ(abort_count, c.aborts);
        if (c.aborts && abort_count) {
            KT_EXPECT_STREQ(abort_name, general.name);
            KT_EXPECT_STREQ(abort_detail, general.detail);
            KT_EXPECT_EQ(abort_offset, general.offset);
            KT_EXPECT_EQ(abort_len, general.len);
            KT_EXPECT_EQ(abort_to_user, to_user);
        }
    }
    abort_count = 0;
    kmem_cache_free(s, other);
    kmem_cache_free(s, o);
    kmem_cache_destroy(s);
}

// "slab_common.usercopy_fallback" lets a copy outside the window but inside
// the object through, with a warning; past the object it still aborts.
KTEST_REPORTS(slab, user_copy_fallback_parameter)
{
    const kparam_record *kp = nullptr;
    for (const kparam_record *p = __start___param; p < __stop___param; p++)
        if (!strcmp(p->name, "slab_common.usercopy_fallback"))
            kp = p;
    KT_EXPECT(kp != nullptr);
    if (!kp)
        return;
    kmem_cache *s = kmem_cache_create_usercopy("ktest_fallback", 64, 0, 0, 8, 16, nullptr);
    char *o = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
    page *pg = virt_to_head_page(o);
    bool saved = slab_usercopy_fallback;
    KT_EXPECT_EQ(kp->ops->set("1", kp), 0);
    KT_EXPECT(slab_usercopy_fallback);
    abort_count = 0;
    KT_EXPECT_WARNING_FROM("mm/usercopy.cpp"); // the shared whitelist report
    slab_usercopy_check(o, 8, pg, true);
    KT_EXPECT_EQ(abort_count, 0);
    slab_usercopy_check(o + 60, 8, pg, false);
    KT_EXPECT_EQ(abort_count, 1);
    KT_EXPECT_EQ(kp->ops->set("0", kp), 0);
    abort_count = 0;
    slab_usercopy_check(o, 8, pg, true);
    KT_EXPECT_EQ(abort_count, 1);
    abort_count = 0;
    slab_usercopy_fallback = saved;
    kmem_cache_free(s, o);
    kmem_cache_destroy(s);
}

KTEST(slab, kfree_of_a_plain_page_is_fatal)
{
    page *pg = alloc_pages(GFP_KERNEL, 0);
    KT_EXPECT(pg != nullptr);
    fatal_count = 0;
    kfree(page_address(pg));
    KT_EXPECT_EQ(fatal_count, 1);
    KT_EXPECT_EQ(page_ref_count(pg), 1); // left alone
    fatal_count = 0;
    __free_pages(pg, 0);
}

KTEST(slab, merging_and_destroy)
{
    // A slot size no cache of the system has yet, so that the two creations
    // below merge with each other only (56 unless something took it).
    u32 size = 56;
    for (bool taken = true; taken;) {
        taken = false;
        for (kmem_cache *s : list_items(&slab_cache_list, &kmem_cache::list))
            taken = taken || (s->slot_size >= size && s->slot_size < size + 4);
        if (taken)
            size += 8;
    }
    char merged[32], aliases[64];
    snprintf(merged, sizeof merged, "kernel/slab/:%07u", size);
    snprintf(aliases, sizeof aliases, "%s/aliases", merged);
    kmem_cache *a = kmem_cache_create("ktest_m56", size, 0, 0, nullptr);
    kmem_cache *b = kmem_cache_create("ktest_m52", size - 4, 0, 0, nullptr);
    KT_EXPECT(a != nullptr);
    KT_EXPECT(a == b);
    KT_EXPECT_EQ(a->refcount, 2);
    KT_EXPECT_EQ(a->slot_size, size);
    KT_EXPECT_STREQ(a->name, "ktest_m56");
    KT_EXPECT_STREQ(show(a, "aliases"), "1\n");
    // Shown once under the made-up name, with a link for each creator.
    char target[64];
    KT_EXPECT_EQ(sysfs_test_link_target("kernel/slab/ktest_m56", target, sizeof(target)), 0);
    KT_EXPECT_STREQ(target, merged);
    KT_EXPECT_EQ(sysfs_test_link_target("kernel/slab/ktest_m52", target, sizeof(target)), 0);
    KT_EXPECT_STREQ(target, merged);
    KT_EXPECT_EQ(sysfs_test_read(aliases, show_buf), 2);
    KT_EXPECT_STREQ(show_buf, "1\n");
    // Different accounting flags, a constructor or a window never merge.
    kmem_cache *c = kmem_cache_create("ktest_m56r", size, 0, KMC_RECLAIM_ACCOUNT, nullptr);
    KT_EXPECT(c != nullptr && c != a);
    kmem_cache *d = kmem_cache_create("ktest_m60", size + 4, 0, 0, nullptr); // the next slot exceeds a's
    KT_EXPECT(d != nullptr && d != a);
    slab_nomerge = true;
    kmem_cache *e = kmem_cache_create("ktest_m56n", size, 0, 0, nullptr);
    slab_nomerge = false;
    KT_EXPECT(e != nullptr && e != a);
    void *o = kmem_cache_alloc(b, GFP_KERNEL);
    kmem_cache_destroy(b);
    KT_EXPECT_EQ(a->refcount, 1);
    kmem_cache_free(a, o);
    kmem_cache_destroy(a);
    KT_EXPECT_EQ(a->refcount, 0);
    bool listed = false;
    for (kmem_cache *s : list_items(&slab_cache_list, &kmem_cache::list))
        listed = listed || s == a;
    KT_EXPECT(!listed);
    kmem_cache_destroy(c);
    kmem_cache_destroy(d);
    kmem_cache_destroy(e);
    // An unknown flag fails the creation.
    KT_EXPECT(kmem_cache_create("ktest_bad", 32, 0, 0x1, nullptr) == nullptr);
}

static void ctor_nop(void *) {}

KTEST(slab, sysfs_directories_and_links)
{
    char target[64];
    // A constructor cache never merges: its own name is the directory.
    kmem_cache *c = kmem_cache_create("ktest_baz", 40, 0, 0, ctor_nop);
    KT_EXPECT(c != nullptr);
    KT_EXPECT_EQ(sysfs_test_link_target("kernel/slab/ktest_baz", target, sizeof(target)), -EINVAL);
    KT_EXPECT_EQ(sysfs_test_read("kernel/slab/ktest_baz/object_size", show_buf), 3);
    KT_EXPECT_STREQ(show_buf, "40\n");
    // The flag letters of the made-up name.
    kmem_cache *r = kmem_cache_create("ktest_ra4096", 4096, 0, KMC_RECLAIM_ACCOUNT | KMC_ACCOUNT, nullptr);
    KT_EXPECT(r != nullptr);
    KT_EXPECT_EQ(sysfs_test_link_target("kernel/slab/ktest_ra4096", target, sizeof(target)), 0);
    KT_EXPECT_STREQ(target, "kernel/slab/:aA-0004096");
    // Stores go to the cache: 2 is clamped to 5, "0" is not a shrink.
    KT_EXPECT_EQ(sysfs_test_write("kernel/slab/ktest_baz/min_partial", "2", 1), 1);
    KT_EXPECT_EQ(c ? c->min_partial : 0ul, 5ul);
    KT_EXPECT_EQ(sysfs_test_write("kernel/slab/ktest_baz/shrink", "0", 1), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(sysfs_test_read("kernel/slab/kmalloc-64/object_size", show_buf), 3);
    KT_EXPECT_STREQ(show_buf, "64\n");
    // A destroyed cache's directory goes with it.
    kmem_cache_destroy(c);
    KT_EXPECT(sysfs_test_lookup("kernel/slab/ktest_baz") == nullptr);
    kmem_cache_destroy(r);
}

KTEST(slab, layout_of_small_and_large_slots)
{
    kmem_cache *s = kmem_cache_create("ktest_tiny", 3, 0, 0, nullptr);
    KT_EXPECT(s != nullptr);
    if (s) {
        KT_EXPECT_EQ(s->used_size, 4u);
        KT_EXPECT_EQ(s->freeptr_offset, 0u);
        KT_EXPECT_EQ(s->slot_size, 8u);
        KT_EXPECT_EQ(kmem_cache_size(s), 3u);
        kmem_cache_destroy(s);
    }
    kmem_cache *k192 = kmalloc_caches[0][2];
    KT_EXPECT_STREQ(show(k192, "order"), "0\n");
    KT_EXPECT_STREQ(show(k192, "objs_per_slab"), "21\n");
    KT_EXPECT_STREQ(show(kmalloc_caches[0][13], "order"), "3\n");
    KT_EXPECT_STREQ(show(kmalloc_caches[0][13], "objs_per_slab"), "4\n");
    KT_EXPECT_STREQ(show(kmalloc_caches[0][10], "order"), "1\n");
    KT_EXPECT_STREQ(show(kmalloc_caches[0][3], "objs_per_slab"), "512\n");
    KT_EXPECT_STREQ(show(kmalloc_caches[0][3], "usersize"), "8\n");
    KT_EXPECT_STREQ(show(kmalloc_caches[1][3], "reclaim_account"), "1\n");
    KT_EXPECT_STREQ(show(kmalloc_caches[0][3], "slabs_cpu_partial"), "0(0)");
    KT_EXPECT_STREQ(show(kmem_cache_cache, "aliases"), "0\n");
    KT_EXPECT_STREQ(show(kmem_cache_cache, "hwcache_align"), "1\n");
    KT_EXPECT_STREQ(show(kmem_cache_cache, "ctor"), "");
    KT_EXPECT_EQ(slab_attr_show(k192, "nonesuch", show_buf), (ssize_t)-EIO);
    KT_EXPECT_EQ(slab_attr_store(k192, "order", "1", 1), (ssize_t)-EIO);
}

KTEST(slab, partial_list_and_attribute_writes)
{
    kmem_cache *s = kmem_cache_create("ktest_partial", 512, 0, 0, nullptr);
    KT_EXPECT(s != nullptr);
    if (!s)
        return;
    long before = settled_free_pages();
    KT_EXPECT_EQ(slab_layout_objects(s->layout), 8u);
    KT_EXPECT_EQ(s->min_partial, 5ul);
    static void *objs[4][8];
    for (auto &slab : objs)
        for (auto &o : slab)
            o = kmem_cache_alloc(s, GFP_KERNEL);
    // Three full slabs plus the CPU slab; freeing one object of a full slab
    // puts it at the tail of the partial list.
    KT_EXPECT_EQ(s->node->partial_count, 0ul);
    kmem_cache_free(s, objs[0][3]);
    KT_EXPECT_EQ(s->node->partial_count, 1ul);
    kmem_cache_free(s, objs[1][3]);
    KT_EXPECT(list_last_entry(&s->node->partial, page, slab_list) == virt_to_head_page(objs[1][0]));
    KT_EXPECT_STREQ(show(s, "partial"), "2\n");
    KT_EXPECT_STREQ(show(s, "objects_partial"), "14\n");
    KT_EXPECT_STREQ(show(s, "cpu_slabs"), "1\n");
    // Emptying a slab with fewer than min_partial on the list keeps it there.
    for (int i = 0; i < 8; i++)
        if (i != 3)
            kmem_cache_free(s, objs[2][i]);
    kmem_cache_free(s, objs[2][3]);
    KT_EXPECT_EQ(s->node->partial_count, 3ul);
    KT_EXPECT_EQ(slab_attr_store(s, "shrink", "0", 1), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(slab_attr_store(s, "shrink", "1\n", 2), (ssize_t)2);
    // The shrink flushed the CPU slab (a fourth slab, full) and freed the empty one.
    KT_EXPECT_EQ(s->node->partial_count, 2ul);
    KT_EXPECT_STREQ(show(s, "cpu_slabs"), "0\n");
    KT_EXPECT_EQ(slab_attr_store(s, "min_partial", "2", 1), (ssize_t)1);
    KT_EXPECT_EQ(s->min_partial, 5ul);
    KT_EXPECT_EQ(slab_attr_store(s, "min_partial", "100", 3), (ssize_t)3);
    KT_EXPECT_EQ(s->min_partial, 10ul);
    KT_EXPECT(slab_attr_store(s, "min_partial", "x", 1) < 0);
    KT_EXPECT_EQ(slab_attr_store(s, "cpu_partial", "1", 1), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(slab_attr_store(s, "cpu_partial", "0", 1), (ssize_t)1);
    for (int sl = 0; sl < 4; sl++)
        for (int i = 0; i < 8; i++)
            if (sl > 2 || i != 3)
                if (sl != 2)
                    kmem_cache_free(s, objs[sl][i]);
    KT_EXPECT_EQ(settled_free_pages(), before);
    kmem_cache_destroy(s);
}

KTEST(slab, bulk_operations)
{
    kmem_cache *s = kmem_cache_create("ktest_bulk", 256, 0, 0, nullptr);
    KT_EXPECT(s != nullptr);
    if (!s)
        return;
    long before = settled_free_pages();
    static void *objs[80];
    KT_EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 80, objs), 80);
    bool distinct = true;
    for (int i = 0; i < 80; i++) {
        distinct = distinct && objs[i] && cache_of(objs[i]) == s;
        for (int j = 0; j < i; j++)
            distinct = distinct && objs[i] != objs[j];
    }
    KT_EXPECT(distinct);
    KT_EXPECT_STREQ(show(s, "cpu_slabs"), "1\n");
    // The CPU-dead teardown hands every CPU slab back.
    KT_EXPECT_EQ(slab_cpu_dead(0), 0);
    KT_EXPECT_STREQ(show(s, "cpu_slabs"), "0\n");
    // Interleave objects of several slabs so the look-ahead has to skip.
    static void *mixed[80];
    for (int i = 0; i < 80; i++)
        mixed[i] = objs[(i % 5) * 16 + i / 5];
    mixed[7] = nullptr;
    kmem_cache_free(s, objs[(7 % 5) * 16 + 7 / 5]);
    kmem_cache_free_bulk(s, 80, mixed);
    bool cleared = true;
    for (auto *m : mixed)
        cleared = cleared && !m;
    KT_EXPECT(cleared);
    // Size-class objects and a page block through a null cache.
    void *k[4] = {kmalloc(32, GFP_KERNEL), kmalloc(3000, GFP_KERNEL), kmalloc(20000, GFP_KERNEL),
                  kmalloc(32, GFP_KERNEL)};
    kmem_cache_free_bulk(nullptr, 4, k);
    KT_EXPECT_EQ(settled_free_pages(), before);
    kmem_cache_destroy(s);
}

// Bulk runs long enough to refill the CPU slab midway: zeroing asked for
// or switched on reaches every object, and a bulk free while frees clear
// clears every object of every slab it walks.
KTEST(slab, bulk_runs_clear_as_asked)
{
    constexpr unsigned n = 40, size = 256;
    kmem_cache *s = kmem_cache_create("ktest_bulk_clear", size, 0, 0, nullptr);
    KT_EXPECT(s != nullptr);
    if (!s)
        return;
    const bool boot_alloc = init_on_alloc, boot_free = init_on_free;
    static void *objs[n];
    auto dirty_all = [&] {
        for (auto *o : objs)
            memset(o, 0xee, size);
    };
    // Bytes left nonzero over all objects, the free pointer's word apart;
    // after a free, only objects whose slab was kept can be read.
    unsigned read = 0;
    auto nonzero = [&](bool freed) {
        unsigned bad = 0;
        read = 0;
        for (auto *o : objs) {
            if (freed && !(PageSlab(virt_to_head_page(o)) && cache_of(o) == s))
                continue;
            read++;
            for (unsigned i = 0; i < size; i++)
                if (!(freed && i >= s->freeptr_offset && i < s->freeptr_offset + 4) && static_cast<u8 *>(o)[i])
                    bad++;
        }
        return bad;
    };
    slab_clearing_set(false, false);
    KT_EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, n, objs), (int)n);
    dirty_all();
    kmem_cache_free_bulk(s, n, objs);
    KT_EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, n, objs), (int)n);
    KT_EXPECT_EQ(nonzero(false), 0u);
    dirty_all();
    kmem_cache_free_bulk(s, n, objs);
    slab_clearing_set(true, false);
    KT_EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, n, objs), (int)n);
    KT_EXPECT_EQ(nonzero(false), 0u);
    dirty_all();
    static void *kept[n];
    memcpy(kept, objs, sizeof(objs));
    slab_clearing_set(false, true);
    kmem_cache_free_bulk(s, n, objs);
    memcpy(objs, kept, sizeof(objs));
    KT_EXPECT_EQ(nonzero(true), 0u);
    // The CPU slab at least is kept, with the last objects taken.
    KT_EXPECT(read > 0);
    slab_clearing_set(boot_alloc, boot_free);
    kmem_cache_destroy(s);
}

KTEST(slab, bulk_allocation_is_all_or_nothing)
{
    const gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
    kmem_cache *s = kmem_cache_create("ktest_bulk_fail", 512, 0, KMC_NO_LEAK_SCAN, nullptr);
    KT_EXPECT(s != nullptr);
    if (!s)
        return;
    void *held[4];
    for (auto &h : held)
        h = kmem_cache_alloc(s, GFP_KERNEL);
    // Take every page the same flags could get, so the next slab fails.
    LIST_HEAD(hoard);
    unsigned long hoarded = 0;
    while (page *pg = alloc_pages(gfp, 0)) {
        list_add(&pg->lru, &hoard);
        hoarded++;
    }
    // However much memory the machine has, the hoard ends at the minimum
    // watermark, below which these flags get nothing.
    const zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    KT_EXPECT(hoarded > 0);
    KT_EXPECT(zone_page_state(z, NR_FREE_PAGES) <= long(min_wmark_pages(z) + z->nr_reserved_highatomic));
    // Free objects earlier users left in the smallest size class would let
    // the counting attribute below find memory: take those too, each
    // holding the previous one.
    void *small = nullptr;
    while (void *o = kmalloc(sizeof(void *), gfp)) {
        *static_cast<void **>(o) = small;
        small = o;
    }
    void *objs[8] = {};
    KT_EXPECT_EQ(kmem_cache_alloc_bulk(s, gfp, 8, objs), 0);
    // The four taken from the CPU slab went back: the slab is partial again
    // with only the held objects in use. (No sleeping allocation may run
    // while memory is hoarded: reclaim or the killer would answer it.)
    KT_EXPECT_EQ(s->node->partial_count, 1ul);
    page *part = list_first_entry(&s->node->partial, page, slab_list);
    KT_EXPECT_EQ(part->counters >> 16, 4u);
    KT_EXPECT(s->cpu_state->page == nullptr);
    while (small) {
        void *next = *static_cast<void **>(small);
        kfree(small);
        small = next;
    }
    page *pg, *tmp;
    list_for_each_entry_safe(pg, tmp, &hoard, lru) {
        list_del(&pg->lru);
        __free_pages(pg, 0);
    }
    KT_EXPECT_EQ(kmem_cache_alloc_bulk(s, gfp, 8, objs), 8);
    kmem_cache_free_bulk(s, 8, objs);
    for (auto *h : held)
        kmem_cache_free(s, h);
    kmem_cache_destroy(s);
}

KTEST(slab, destroy_by_rcu_frees_pages_after_the_grace_period)
{
    kmem_cache *s = kmem_cache_create("ktest_rcu", 100, 0, KMC_DESTROY_BY_RCU, nullptr);
    KT_EXPECT(s != nullptr);
    if (!s)
        return;
    long before = settled_free_pages();
    KT_EXPECT_EQ(s->freeptr_offset, 100u);
    static void *objs[40];
    for (auto &o : objs) {
        o = kmem_cache_alloc(s, GFP_KERNEL);
        memset(o, 0x5a, 100);
    }
    for (auto *o : objs)
        kmem_cache_free(s, o);
    // Freed objects keep their contents for readers in the grace period.
    KT_EXPECT_EQ(static_cast<u8 *>(objs[0])[99], 0x5a);
    KT_EXPECT_EQ(ksize(objs[0]), 100u);
    kmem_cache_shrink(s);
    pcp_drain_local(nullptr);
    KT_EXPECT(zone_page_state(normal(), NR_FREE_PAGES) < before);
    ktest::rcu_flush();
    KT_EXPECT_EQ(settled_free_pages(), before);
    kmem_cache_destroy(s);
}

KTEST(slab, random_mix_returns_every_page)
{
    static kmem_cache *priv[4];
    static const unsigned priv_size[4] = {24, 200, 1000, 3000};
    static const u32 priv_flags[4] = {0, KMC_HWCACHE_ALIGN, KMC_RECLAIM_ACCOUNT, KMC_DESTROY_BY_RCU};
    for (int i = 0; i < 4; i++)
        priv[i] = kmem_cache_create("ktest_mix", priv_size[i], 0, priv_flags[i] | KMC_NO_LEAK_SCAN, nullptr);
    long before = settled_free_pages();
    // About half the slots are live at a time, at some 2 KB each with the
    // slabs' slack: in a small memory fewer slots keep the mix above the
    // high watermark, where reclaim of others' pages would make the count
    // after differ from the count before.
    constexpr unsigned MAX_SLOTS = 512;
    const long room = before - (long)high_wmark_pages(&contig_page_data.node_zones[ZONE_NORMAL]);
    const unsigned SLOTS = (unsigned)clamp<long>(room, 64, MAX_SLOTS);
    static struct {
        u8 *p;
        u32 size;
        int cache; // -1: kmalloc
        u8 tag;
    } live[MAX_SLOTS];
    u32 seed = 20261222;
    unsigned corrupt = 0, failed = 0;
    auto release = [&](unsigned i) {
        for (u32 b = 0; b < live[i].size; b++)
            if (live[i].p[b] != (u8)(live[i].tag + b))
                corrupt++;
        if (live[i].cache < 0)
            kfree(live[i].p);
        else
            kmem_cache_free(priv[live[i].cache], live[i].p);
        live[i].p = nullptr;
    };
    for (unsigned step = 0; step < 20000; step++) {
        unsigned i = lcg(&seed) % SLOTS;
        if (live[i].p) {
            release(i);
            continue;
        }
        u32 r = lcg(&seed);
        int which = (int)(r % 6) - 2;
        u32 size;
        if (which < 0) {
            which = -1;
            size = 1 + (lcg(&seed) % (r & 64 ? 8192 : 512));
            if (!(r & 0x7000))
                size += 8192 + (lcg(&seed) % 12000); // page blocks
            gfp_t gfp = GFP_KERNEL | ((r & 128) ? __GFP_RECLAIMABLE : 0) | ((r & 256) ? __GFP_ZERO : 0);
            live[i].p = static_cast<u8 *>(kmalloc(size, gfp));
            if (live[i].p && (gfp & __GFP_ZERO) && (live[i].p[0] | live[i].p[size - 1]))
                corrupt++;
        } else {
            size = priv_size[which];
            live[i].p = static_cast<u8 *>(kmem_cache_alloc(priv[which], GFP_KERNEL));
        }
        if (!live[i].p) {
            failed++;
            continue;
        }
        live[i].size = size;
        live[i].cache = which;
        live[i].tag = (u8)(r >> 16);
        for (u32 b = 0; b < size; b++)
            live[i].p[b] = (u8)(live[i].tag + b);
    }
    for (unsigned i = 0; i < SLOTS; i++)
        if (live[i].p)
            release(i);
    KT_EXPECT_EQ(corrupt, 0u);
    KT_EXPECT_EQ(failed, 0u);
    // Every page back: a leak leaves fewer free, an earlier case's deferred
    // free landing meanwhile can leave more.
    KT_EXPECT(settled_free_pages() >= before);
    for (auto *s : priv)
        kmem_cache_destroy(s);
}

KTEST(slab, boot_options)
{
    auto handler = [](const char *name) -> int (*)(char *) {
        for (const boot_option_record *p = boot_options.start; p < boot_options.end; p++)
            if (!strcmp(p->option, name))
                return p->handler;
        return nullptr;
    };
    static const char *const names[] = {"slab_nomerge", "slub_nomerge", "slub_min_order=", "slub_max_order=",
                                        "slub_min_objects=", "slub_memcg_sysfs="};
    for (const char *n : names)
        KT_EXPECT(handler(n) != nullptr);
    u32 saved = slub_max_order;
    static const struct {
        const char *val;
        u32 want;
    } cases[] = {{"20", 10}, {"-1", 10}, {"5", 5}, {"junk", 5}};
    for (const auto &c : cases) {
        char buf[8];
        strcpy(buf, c.val);
        KT_EXPECT_EQ(handler("slub_max_order=")(buf), 1);
        KT_EXPECT_EQ(slub_max_order, c.want);
    }
    slub_max_order = saved;
}

// Guest instructions per pair: the time base runs at 400 MHz and, with
// -icount shift=0, one instruction takes 1 ns.
// Guest instructions per pair, the smallest of several batches: a batch
// the tick lands in counts the interrupt too.
KTEST(slab, bench_fast_paths)
{
    const unsigned N = 400, BATCHES = 5;
    kmem_cache *s = kmem_cache_create("ktest_bench", 64, 0, KMC_NO_LEAK_SCAN, nullptr);
    kfree(kmalloc(64, GFP_KERNEL));
    kmem_cache_free(s, kmem_cache_alloc(s, GFP_KERNEL));
    auto pairs = [&](unsigned long *km, unsigned long *kc) {
        *km = *kc = ~0ul;
        for (unsigned b = 0; b < BATCHES; b++) {
            unsigned long t0 = tb();
            for (unsigned i = 0; i < N; i++)
                kfree(kmalloc(64, GFP_KERNEL));
            *km = min(*km, tb() - t0);
            t0 = tb();
            for (unsigned i = 0; i < N; i++)
                kmem_cache_free(s, kmem_cache_alloc(s, GFP_KERNEL));
            *kc = min(*kc, tb() - t0);
        }
    };
    // Both states of kernel-memory accounting: once a group charges it,
    // the objects nobody accounts (these) must keep the plain paths. The
    // switch is only ever turned on for a while (this task is the root's,
    // so nothing it allocates is charged): turned off, it would let a
    // charged object's free skip its uncharge.
    const bool was_on = memcg_kmem_enabled_key;
    unsigned long km, kc, km_on, kc_on;
    if (was_on) {
        pairs(&km_on, &kc_on);
        km = km_on, kc = kc_on;
    } else {
        pairs(&km, &kc);
        memcg_kmem_enabled_key = true;
        pairs(&km_on, &kc_on);
        memcg_kmem_enabled_key = false;
    }
    printk("bench: slab pair: kmalloc(64)+kfree %lu kmem_cache_alloc+free %lu instructions%s\n", km * 5 / 2 / N,
           kc * 5 / 2 / N, was_on ? " (accounting on)" : "");
    printk("bench: slab pair with kernel-memory accounting on: kmalloc(64)+kfree %lu kmem_cache_alloc+free %lu "
           "instructions\n", km_on * 5 / 2 / N, kc_on * 5 / 2 / N);
    KT_EXPECT(km > 0 && kc > 0 && km_on > 0 && kc_on > 0);
    kmem_cache_destroy(s);
}
