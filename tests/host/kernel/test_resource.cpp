// Resource trees: claims, adoption, nesting, release, space allocation,
// range queries, the boot options and the /proc text.
#include <cerrno>
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/ioport.h>
#include <morvu/proc_fs.h>
#include "kernel/ktest_proc.h"

extern bool seam_capable;

static bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

namespace {

// Every test starts with empty roots and leaves them empty.
struct resource_tree : ::testing::Test {
    void SetUp() override
    {
        iomem_resource.child = nullptr;
        ioport_resource.child = nullptr;
        seam_log_clear();
    }
    void TearDown() override
    {
        iomem_resource.child = nullptr;
        ioport_resource.child = nullptr;
        seam_capable = true;
    }
};

resource_node mem(resource_size_t start, resource_size_t end, const char *name = "r",
                  unsigned long flags = IORESOURCE_MEM)
{
    return {start, end, name, flags, 0, nullptr, nullptr, nullptr};
}

TEST_F(resource_tree, second_claim_conflicts_with_the_first)
{
    resource_node root = mem(0, 0xffff, "root");
    resource_node a = mem(0x1000, 0x1fff), b = mem(0x1000, 0x1fff), c = mem(0x1800, 0x2800);
    EXPECT_EQ(request_resource(&root, &a), 0);
    EXPECT_EQ(request_resource(&root, &b), -EBUSY);
    EXPECT_EQ(resource_request_or_conflict(&root, &c), &a);

    // Backwards and outside the root: the root is the conflict.
    resource_node back = mem(0x3000, 0x2fff), out = mem(0xff00, 0x100ff);
    EXPECT_EQ(resource_request_or_conflict(&root, &back), &root);
    EXPECT_EQ(resource_request_or_conflict(&root, &out), &root);

    // Children stay sorted by start.
    resource_node low = mem(0x0, 0xfff), high = mem(0x2000, 0x2fff);
    ASSERT_EQ(request_resource(&root, &high), 0);
    ASSERT_EQ(request_resource(&root, &low), 0);
    EXPECT_EQ(root.child, &low);
    EXPECT_EQ(low.sibling, &a);
    EXPECT_EQ(a.sibling, &high);
    EXPECT_EQ(high.parent, &root);
}

TEST_F(resource_tree, insert_adopts_covered_children_and_refuses_partial_overlap)
{
    resource_node root = mem(0, 0xfffff, "root");
    resource_node c1 = mem(0x100, 0x1ff), c2 = mem(0x200, 0x2ff), after = mem(0x20000, 0x20fff);
    ASSERT_EQ(request_resource(&root, &c1), 0);
    ASSERT_EQ(request_resource(&root, &c2), 0);
    ASSERT_EQ(request_resource(&root, &after), 0);

    resource_node partial = mem(0xff00, 0x100ff);
    resource_node straddle = mem(0x180, 0x27f);
    resource_node win = mem(0x0, 0xffff, "win");
    ASSERT_EQ(insert_resource(&root, &win), 0);
    EXPECT_EQ(root.child, &win);
    EXPECT_EQ(win.sibling, &after);
    EXPECT_EQ(win.child, &c1);
    EXPECT_EQ(c1.sibling, &c2);
    EXPECT_EQ(c2.sibling, nullptr);
    EXPECT_EQ(c1.parent, &win);
    EXPECT_EQ(c2.parent, &win);

    EXPECT_EQ(insert_resource(&root, &partial), -EBUSY);
    EXPECT_EQ(insert_resource(&root, &straddle), -EBUSY);

    // A range inside a child descends into it.
    resource_node inner = mem(0x140, 0x17f);
    ASSERT_EQ(insert_resource(&root, &inner), 0);
    EXPECT_EQ(inner.parent, &c1);
    EXPECT_EQ(c1.child, &inner);
}

TEST_F(resource_tree, release_takes_children_along_and_remove_hands_them_up)
{
    resource_node root = mem(0, 0xffff, "root");
    resource_node win = mem(0x0, 0xfff), c1 = mem(0x100, 0x1ff), c2 = mem(0x200, 0x2ff),
                  next = mem(0x1000, 0x1fff);
    ASSERT_EQ(request_resource(&root, &win), 0);
    ASSERT_EQ(request_resource(&root, &next), 0);
    ASSERT_EQ(request_resource(&win, &c1), 0);
    ASSERT_EQ(request_resource(&win, &c2), 0);

    ASSERT_EQ(remove_resource(&win), 0);
    EXPECT_EQ(root.child, &c1);
    EXPECT_EQ(c2.sibling, &next);
    EXPECT_EQ(c1.parent, &root);
    EXPECT_EQ(win.parent, nullptr);
    EXPECT_EQ(remove_resource(&win), -EINVAL);

    resource_node leaf = mem(0x180, 0x18f);
    ASSERT_EQ(request_resource(&c1, &leaf), 0);
    ASSERT_EQ(release_resource(&c1), 0);
    EXPECT_EQ(root.child, &c2);
    EXPECT_EQ(c1.child, &leaf); // gone with its parent
    EXPECT_EQ(release_resource(&c1), -EINVAL);

    // Detached descendants keep their sizes but start at 0.
    resource_release_children(&c1);
    EXPECT_EQ(c1.child, nullptr);
    EXPECT_EQ(leaf.parent, nullptr);
    EXPECT_EQ(leaf.start, 0u);
    EXPECT_EQ(leaf.end, 0xfu);
}

TEST_F(resource_tree, busy_regions_nest_in_windows_but_not_in_claims)
{
    resource_node win = mem(0xe0000000, 0xe00fffff, "soc");
    ASSERT_EQ(request_resource(&iomem_resource, &win), 0);

    resource_node *uart = __request_region(&iomem_resource, 0xe0004500, 0x100, "serial", 0);
    ASSERT_NE(uart, nullptr);
    EXPECT_EQ(uart->parent, &win);
    EXPECT_EQ(uart->flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_BUSY));
    EXPECT_EQ(__request_region(&iomem_resource, 0xe0004580, 0x10, "inside", 0), nullptr);
    EXPECT_EQ(__request_region(&iomem_resource, 0xe00044f0, 0x20, "across", 0), nullptr);
    // Past its parent's end, or of no length, a claim is refused; two
    // windows deep, a claim nests in the inner one.
    EXPECT_EQ(__request_region(&win, 0xe00ffff0, 0x20, "past", 0), nullptr);
    EXPECT_EQ(__request_region(&win, 0xe0000100, 0, "empty", 0), nullptr);
    resource_node inner = mem(0xe0008000, 0xe0008fff, "inner");
    ASSERT_EQ(request_resource(&win, &inner), 0);
    resource_node *deep = __request_region(&iomem_resource, 0xe0008100, 0x10, "deep", 0);
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->parent, &inner);
    EXPECT_EQ(deep->sibling, nullptr);
    EXPECT_EQ(inner.child, deep);
    __release_region(&iomem_resource, 0xe0008100, 0x10);
    EXPECT_EQ(inner.child, nullptr);
    EXPECT_EQ(__request_region(&iomem_resource, 0xe0008100, 0x10, "deep", 0), deep);
    __release_region(&iomem_resource, 0xe0008100, 0x10);
    ASSERT_EQ(release_resource(&inner), 0);

    // The extended type travels from the parent into the claim.
    resource_node ram = mem(0, 0x7ffffff, "System RAM", IORESOURCE_SYSTEM_RAM);
    ASSERT_EQ(request_resource(&iomem_resource, &ram), 0);
    resource_node *k = __request_region(&ram, 0x1000, 0x1000, "Kernel", 0);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->flags, (unsigned long)(IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY));
    __release_region(&iomem_resource, 0x1000, 0x1000);
    EXPECT_EQ(ram.child, nullptr);

    // Releasing descends the window but needs the exact claim.
    __release_region(&iomem_resource, 0xe0004500, 0x80);
    EXPECT_TRUE(log_has("Trying to free nonexistent resource <00000000e0004500-00000000e000457f>"));
    EXPECT_EQ(win.child, uart);
    __release_region(&iomem_resource, 0xe0004500, 0x100);
    EXPECT_EQ(win.child, nullptr);

    seam_log_clear();
    __release_region(&iomem_resource, 0x1000, 0x1000);
    EXPECT_TRUE(log_has("Trying to free nonexistent resource <0000000000001000-0000000000001fff>\n"));
    // Freed records come back for the next claim.
    resource_node *again = __request_region(&iomem_resource, 0xe0004500, 0x100, "serial", 0);
    EXPECT_EQ(again, uart);
    __release_region(&iomem_resource, 0xe0004500, 0x100);

    // A record freed after another comes back first; nested into the
    // window, its links are its new place's alone, none of the old ones.
    resource_node *a = __request_region(&iomem_resource, 0xe0001000, 0x100, "a", 0);
    resource_node *b = __request_region(&iomem_resource, 0xe0002000, 0x100, "b", 0);
    ASSERT_TRUE(a && b);
    __release_region(&iomem_resource, 0xe0001000, 0x100);
    __release_region(&iomem_resource, 0xe0002000, 0x100);
    resource_node *n = __request_region(&iomem_resource, 0xe0003000, 0x100, "n", 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->parent, &win);
    EXPECT_EQ(n->sibling, nullptr);
    EXPECT_EQ(n->child, nullptr);
    EXPECT_EQ(win.child, n);
    __release_region(&iomem_resource, 0xe0003000, 0x100);
    EXPECT_EQ(win.child, nullptr);
}

// The sibling walks read one end in each group of four, the first group
// apart and two groups a turn after it: a claim and a release land right at
// every position of lists of every length into the second turn. The records
// come from the start-up pool, which holds the siblings, the new claim and
// one that conflicts.
TEST_F(resource_tree, claims_and_releases_find_their_place_among_any_number_of_siblings)
{
    constexpr unsigned MAX = 14;
    for (unsigned n = 0; n <= MAX; n++) {
        for (unsigned k = 0; k <= n; k++) {
            SCOPED_TRACE(testing::Message() << n << " siblings, gap " << k);
            resource_node root = mem(0, 0xfffff, "root");
            resource_node *sib[MAX];
            for (unsigned i = 0; i < n; i++) {
                sib[i] = __request_region(&root, 0x1000 * (i + 1), 0x800, "sib", 0);
                ASSERT_NE(sib[i], nullptr);
            }
            // Gap k lies after sibling k-1 and before sibling k.
            const resource_size_t gap = 0x1000 * k + 0x800;
            seam_log_clear();
            __release_region(&root, gap, 0x800);
            EXPECT_TRUE(log_has("Trying to free nonexistent resource"));

            resource_node *r = __request_region(&root, gap, 0x800, "new", 0);
            ASSERT_NE(r, nullptr);
            resource_node *p = root.child;
            for (unsigned i = 0; i <= n; i++, p = p->sibling) {
                ASSERT_EQ(p, i < k ? sib[i] : i == k ? r : sib[i - 1]);
                EXPECT_EQ(p->parent, &root);
            }
            EXPECT_EQ(p, nullptr);
            // Overlapping either neighbour, or r itself, conflicts.
            if (k > 0) {
                EXPECT_EQ(__request_region(&root, gap - 0x400, 0x800, "x", 0), nullptr);
            }
            if (k < n) {
                EXPECT_EQ(__request_region(&root, gap + 0x400, 0x800, "x", 0), nullptr);
            }
            EXPECT_EQ(__request_region(&root, gap + 0x100, 0x100, "x", 0), nullptr);

            // Only the exact range releases.
            seam_log_clear();
            __release_region(&root, gap, 0x400);
            EXPECT_TRUE(log_has("Trying to free nonexistent resource"));
            __release_region(&root, gap, 0x800);
            p = root.child;
            for (unsigned i = 0; i < n; i++, p = p->sibling)
                ASSERT_EQ(p, sib[i]);
            EXPECT_EQ(p, nullptr);

            // The siblings go from every position: even ones first, then
            // the odd ones, each leaving the rest in order.
            seam_log_clear();
            for (unsigned pass = 0; pass < 2; pass++)
                for (unsigned i = pass; i < n; i += 2)
                    __release_region(&root, 0x1000 * (i + 1), 0x800);
            EXPECT_FALSE(log_has("Trying to free"));
            EXPECT_EQ(root.child, nullptr);
        }
    }
}

// Before the slab exists a released claim's record waits on the spare
// list, and the next claims take the spare ones first, newest first.
TEST_F(resource_tree, a_released_record_is_taken_again_before_the_slab_exists)
{
    resource_node root = mem(0, 0xffff, "root");
    resource_node *a = __request_region(&root, 0x1000, 0x100, "a", 0);
    resource_node *b = __request_region(&root, 0x2000, 0x100, "b", 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    __release_region(&root, 0x1000, 0x100);
    __release_region(&root, 0x2000, 0x100);
    resource_node *c = __request_region(&root, 0x3000, 0x100, "c", 0);
    resource_node *d = __request_region(&root, 0x4000, 0x100, "d", 0);
    EXPECT_EQ(c, b);
    EXPECT_EQ(d, a);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->start, 0x3000u);
    EXPECT_EQ(c->end, 0x30ffu);
    EXPECT_EQ(root.child, c);
    __release_region(&root, 0x3000, 0x100);
    __release_region(&root, 0x4000, 0x100);
    EXPECT_EQ(root.child, nullptr);
}

// A muxed region's release takes the out-of-line path: it must unlink the
// region between its siblings and give the record back like any other.
TEST_F(resource_tree, a_released_muxed_region_leaves_its_siblings_linked_and_its_record_free)
{
    resource_node root = mem(0, 0xffff, "root");
    resource_node *a = __request_region(&root, 0x1000, 0x100, "a", 0);
    resource_node *m = __request_region(&root, 0x2000, 0x100, "m", IORESOURCE_MUXED);
    resource_node *b = __request_region(&root, 0x3000, 0x100, "b", 0);
    ASSERT_TRUE(a && m && b);
    EXPECT_EQ(m->flags & (IORESOURCE_MUXED | IORESOURCE_BUSY), IORESOURCE_MUXED | IORESOURCE_BUSY);
    __release_region(&root, 0x2000, 0x100);
    EXPECT_EQ(root.child, a);
    EXPECT_EQ(a->sibling, b);
    EXPECT_EQ(b->sibling, nullptr);
    EXPECT_FALSE(log_has("nonexistent"));
    resource_node *again = __request_region(&root, 0x2000, 0x100, "again", 0);
    EXPECT_EQ(again, m);
    EXPECT_EQ(a->sibling, again);
    EXPECT_EQ(again->sibling, b);
    for (resource_size_t start : {0x1000u, 0x2000u, 0x3000u})
        __release_region(&root, start, 0x100);
    EXPECT_EQ(root.child, nullptr);
}

TEST_F(resource_tree, adjust_stays_inside_parent_and_around_siblings_and_children)
{
    resource_node root = mem(0, 0xffff, "root");
    resource_node prev = mem(0x0, 0xff), res = mem(0x200, 0x2ff), next = mem(0x400, 0x4ff),
                  child = mem(0x280, 0x28f);
    ASSERT_EQ(request_resource(&root, &prev), 0);
    ASSERT_EQ(request_resource(&root, &res), 0);
    ASSERT_EQ(request_resource(&root, &next), 0);
    ASSERT_EQ(request_resource(&res, &child), 0);
    struct {
        resource_size_t start, size;
        int expect;
    } cases[] = {
        {0x100, 0x300, 0},       // fills both gaps
        {0xff, 0x100, -EBUSY},   // over the previous sibling
        {0x200, 0x201, -EBUSY},  // onto the next sibling
        {0x200, 0x80, -EBUSY},   // cuts the child off
        {0xff00, 0x200, -EBUSY}, // leaves the parent
        {0x280, 0x10, 0},        // shrinks onto the child exactly
    };
    for (auto &c : cases) {
        resource_size_t s = res.start, e = res.end;
        EXPECT_EQ(adjust_resource(&res, c.start, c.size), c.expect) << std::hex << c.start;
        if (c.expect) {
            EXPECT_EQ(res.start, s);
            EXPECT_EQ(res.end, e);
        } else {
            EXPECT_EQ(res.start, c.start);
            EXPECT_EQ(res.end, c.start + c.size - 1);
        }
    }
}

TEST_F(resource_tree, allocate_finds_the_first_aligned_gap_and_reallocates)
{
    resource_node root = mem(0x1000, 0x4fff, "root");
    resource_node a = mem(0x1000, 0x10ff), b = mem(0x1400, 0x1fff);
    ASSERT_EQ(request_resource(&root, &a), 0);
    ASSERT_EQ(request_resource(&root, &b), 0);

    resource_node n1 = mem(0, 0);
    ASSERT_EQ(allocate_resource(&root, &n1, 0x100, 0, ~0u, 0x100, nullptr, nullptr), 0);
    EXPECT_EQ(n1.start, 0x1100u); // between a and b
    EXPECT_EQ(n1.end, 0x11ffu);
    EXPECT_EQ(n1.parent, &root);

    resource_node n2 = mem(0, 0);
    ASSERT_EQ(allocate_resource(&root, &n2, 0x1000, 0, ~0u, 0x1000, nullptr, nullptr), 0);
    EXPECT_EQ(n2.start, 0x2000u); // the first gap aligned to 4K that holds it

    resource_node n3 = mem(0, 0);
    EXPECT_EQ(allocate_resource(&root, &n3, 0x3000, 0, ~0u, 1, nullptr, nullptr), -EBUSY);
    EXPECT_EQ(n3.parent, nullptr);
    resource_node lim = mem(0, 0);
    EXPECT_EQ(allocate_resource(&root, &lim, 0x100, 0x3000, 0x30ff, 1, nullptr, nullptr), 0);
    EXPECT_EQ(lim.start, 0x3000u);

    // Growing n1 in place fails (b is in the way): it moves to the next
    // gap that holds the new size.
    ASSERT_EQ(allocate_resource(&root, &n1, 0x400, 0, ~0u, 0x100, nullptr, nullptr), 0);
    EXPECT_EQ(n1.start, 0x3100u);
    EXPECT_EQ(n1.end, 0x34ffu);
    EXPECT_EQ(n1.parent, &root);
    EXPECT_EQ(lim.sibling, &n1);
    // Shrunk, it moves back to the first gap that holds it.
    ASSERT_EQ(allocate_resource(&root, &n1, 0x100, 0, ~0u, 0x100, nullptr, nullptr), 0);
    EXPECT_EQ(n1.start, 0x1100u);
    EXPECT_EQ(n1.end, 0x11ffu);
    EXPECT_EQ(a.sibling, &n1);
    EXPECT_EQ(n1.sibling, &b);
    EXPECT_EQ(lim.sibling, nullptr);
    // Widened where the space after it allows, it grows in place.
    resource_node last = mem(0, 0);
    ASSERT_EQ(allocate_resource(&root, &last, 0x100, 0x4000, ~0u, 1, nullptr, nullptr), 0);
    ASSERT_EQ(allocate_resource(&root, &last, 0x200, 0x4000, ~0u, 1, nullptr, nullptr), 0);
    EXPECT_EQ(last.start, 0x4000u);
    EXPECT_EQ(last.end, 0x41ffu);

    resource_node sized = mem(0x2000, 0x2fff, "s", IORESOURCE_MEM | IORESOURCE_SIZEALIGN);
    resource_node started = mem(0x2000, 0x2fff, "s", IORESOURCE_MEM | IORESOURCE_STARTALIGN);
    EXPECT_EQ(resource_align_of(&sized), 0x1000u);
    EXPECT_EQ(resource_align_of(&started), 0x2000u);
    EXPECT_EQ(resource_align_of(&a), 0u);
}

TEST_F(resource_tree, ram_queries_see_whole_pages_of_system_ram)
{
    constexpr unsigned long RAM = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
    resource_node ram = mem(0, 0x7ffffff, "System RAM", RAM);
    resource_node tail = mem(0x8000000, 0x8000fff, "System RAM", RAM); // one page
    resource_node odd = mem(0x9000800, 0x9000fff, "System RAM", RAM);  // no whole page
    resource_node win = mem(0x8001000, 0x8001fff, "win");
    resource_node dev = mem(0xe0000000, 0xe00fffff, "soc");
    for (resource_node *r : {&ram, &tail, &win, &odd, &dev})
        ASSERT_EQ(request_resource(&iomem_resource, r), 0);

    EXPECT_EQ(region_intersects(0x7fff000, 0x2000, RAM, 0), REGION_INTERSECTS);
    EXPECT_EQ(region_intersects(0x8000000, 0x2000, RAM, 0), REGION_MIXED);
    EXPECT_EQ(region_intersects(0xe0000000, 0x1000, RAM, 0), REGION_DISJOINT);

    EXPECT_EQ(page_is_ram(0), 1);
    EXPECT_EQ(page_is_ram(0x7fff), 1);
    EXPECT_EQ(page_is_ram(0x8000), 1);
    EXPECT_EQ(page_is_ram(0x9000), 0);
    EXPECT_EQ(page_is_ram(0xe0000), 0);

    struct seen {
        unsigned long pfn[4], n[4];
        int count;
    } s = {};
    auto record = [](unsigned long pfn, unsigned long n, void *arg) {
        auto *p = static_cast<seen *>(arg);
        p->pfn[p->count] = pfn;
        p->n[p->count++] = n;
        return 0;
    };
    EXPECT_EQ(walk_system_ram_range(0x7ffe, 0x2000, &s, record), 0);
    ASSERT_EQ(s.count, 2);
    EXPECT_EQ(s.pfn[0], 0x7ffeul);
    EXPECT_EQ(s.n[0], 2ul);
    EXPECT_EQ(s.pfn[1], 0x8000ul);
    EXPECT_EQ(s.n[1], 1ul);
    EXPECT_EQ(walk_system_ram_range(0xe0000, 4, &s, record), -EINVAL);

    // A claim nested below a window is found by the pre-order walk.
    resource_node *busy = __request_region(&iomem_resource, 0xe0004000, 0x1000, "x",
                                           IORESOURCE_EXCLUSIVE);
    ASSERT_NE(busy, nullptr);
    int n = 0;
    auto count = [](resource_node *r, void *arg) {
        EXPECT_EQ(r->start, 0xe0004000u);
        ++*static_cast<int *>(arg);
        return 0;
    };
    EXPECT_EQ(walk_iomem_res_desc(0, IORESOURCE_MEM | IORESOURCE_EXCLUSIVE, 0, 0xffffffff, &n, count), 0);
    EXPECT_EQ(n, 1);

    EXPECT_EQ(iomem_range_is_exclusive(0xe0004800), 0); // checks are off
    char relaxed[] = "relaxed", strict[] = "strict";
    iomem_option(strict);
    EXPECT_EQ(iomem_range_is_exclusive(0xe0004800), 1);
    EXPECT_EQ(iomem_range_is_exclusive(0xe0005000), 0);
    iomem_option(relaxed);
    EXPECT_EQ(iomem_range_is_exclusive(0xe0004800), 0);
    __release_region(&iomem_resource, 0xe0004000, 0x1000);
}

TEST_F(resource_tree, proc_text_indents_pads_and_hides_addresses)
{
    resource_node ram = mem(0, 0x7ffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
    resource_node soc = mem(0xe0000000, 0xe00fffff, "soc");
    resource_node bad = mem(0xf0000000, 0xf0000fff, nullptr);
    ASSERT_EQ(request_resource(&iomem_resource, &ram), 0);
    ASSERT_EQ(request_resource(&iomem_resource, &soc), 0);
    ASSERT_EQ(request_resource(&iomem_resource, &bad), 0);
    // Seven levels under soc: from the sixth on the indent stays at 10.
    resource_node deep[7];
    resource_node *parent = &soc;
    for (int i = 0; i < 7; i++) {
        deep[i] = mem(0xe0004500 + i, 0xe00045ff - i, "d");
        ASSERT_EQ(request_resource(parent, &deep[i]), 0);
        parent = &deep[i];
    }
    if (!ktest::proc_test_exists("iomem"))
        iomem_proc_init();
    char buf[2048];
    ASSERT_GT(ktest::proc_test_read("iomem", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "00000000-07ffffff : System RAM\n"
                      "e0000000-e00fffff : soc\n"
                      "  e0004500-e00045ff : d\n"
                      "    e0004501-e00045fe : d\n"
                      "      e0004502-e00045fd : d\n"
                      "        e0004503-e00045fc : d\n"
                      "          e0004504-e00045fb : d\n"
                      "          e0004505-e00045fa : d\n"
                      "          e0004506-e00045f9 : d\n"
                      "f0000000-f0000fff : <BAD>\n");

    seam_capable = false;
    ASSERT_GT(ktest::proc_test_read("iomem", buf, sizeof(buf)), 0);
    std::string text(buf);
    int lines = 0;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, lines++) {
        size_t first = text.find_first_not_of(' ', at);
        EXPECT_EQ(text.compare(first, 20, "00000000-00000000 : "), 0) << text.substr(at, 40);
    }
    EXPECT_EQ(lines, 10);
    seam_capable = true;

    // The I/O-port text takes 4 digits when its root ends at 0xffff.
    resource_node com = mem(0x3f8, 0x3ff, "serial", IORESOURCE_IO);
    ASSERT_EQ(request_resource(&ioport_resource, &com), 0);
    ASSERT_GT(ktest::proc_test_read("ioports", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "000003f8-000003ff : serial\n");
    ioport_resource.end = 0xffff;
    ASSERT_GT(ktest::proc_test_read("ioports", buf, sizeof(buf)), 0);
    ioport_resource.end = 0xffffffff;
    EXPECT_STREQ(buf, "03f8-03ff : serial\n");
}

TEST_F(resource_tree, reserve_option_claims_ports_and_memory)
{
    char value[] = "0x3f8,8,0x80000000,0x1000,0x500";
    EXPECT_EQ(reserve_option(value), 1);
    resource_node *io = ioport_resource.child, *m = iomem_resource.child;
    ASSERT_NE(io, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(io->start, 0x3f8u);
    EXPECT_EQ(io->end, 0x3ffu);
    EXPECT_STREQ(io->name, "reserved");
    EXPECT_EQ(io->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_BUSY));
    EXPECT_EQ(io->sibling, nullptr); // the lone 0x500 has no length
    EXPECT_EQ(m->start, 0x80000000u);
    EXPECT_EQ(m->end, 0x80000fffu);
    EXPECT_STREQ(m->name, "reserved");
    EXPECT_EQ(m->flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_BUSY));
    EXPECT_EQ(m->sibling, nullptr);
}

TEST_F(resource_tree, resource_list_entries_embed_or_point)
{
    list_head head;
    INIT_LIST_HEAD(&head);
    resource_node outside = mem(0, 1);
    resource_entry_rec *own = resource_list_create_entry(nullptr, 16);
    resource_entry_rec *given = resource_list_create_entry(&outside, 0);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(own->res, &own->__res);
    EXPECT_EQ(given->res, &outside);
    list_add_tail(&own->node, &head);
    list_add_tail(&given->node, &head);
    resource_list_free(&head);
    EXPECT_TRUE(list_empty(&head));
}

} // namespace
