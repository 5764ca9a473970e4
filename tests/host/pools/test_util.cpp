/*
 * Checks the memory helpers that sit on top of the allocators: string and buffer duplication,
 * kvmalloc and its fallback, copies from user memory, commit and locked-memory accounting, page
 * queries, vm_mmap, the stack top and the command line reader. Most cases drive the code through
 * seams that inject failures, fake a current task or address space, or record the calls made.
 * Those seams and the sysctl values are global, so fixtures and plain tests set what they need and
 * put state back for the tests that follow. Page queries mostly run on hand-made page records; one
 * test uses a real compound block.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include "support/pa_fixture.h"
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/vmalloc.h>
#include <morvu/task_mm.h>
#include <morvu/swapfile.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include "seam/seam.h"
#include "seam/seam_pools.h"
#include "seam/seam_mm_util.h"
#include <morvu/sched.h>
#include <morvu/cred.h>

namespace {

// An array, not a pointer, so that sizeof gives the whole string with its terminator when the
// range is declared.
const char image_string[] = "in the image";

class MmUtil : public ::testing::Test {
protected:
    void SetUp() override { mem.setup(16); }
    void TearDown() override
    {
        // All four injections are global. duplication_helpers, for one, ends with allocations
        // still failing.
        seam_fail_allocations_after(-1);
        seam_fail_pages_after(-1);
        seam_set_user_fault(nullptr);
        seam_set_rodata(nullptr, 0);
    }
    pa_memory mem; // vmalloc's pages
};

TEST_F(MmUtil, kstrdup_const_shares_read_only_strings)
{
    // Declares which bytes count as read-only data; a string outside this range has to be copied.
    seam_set_rodata(image_string, sizeof(image_string));
    long live = seam_live_objects();
    const char *same = kstrdup_const(image_string, GFP_KERNEL);
    EXPECT_EQ(same, image_string);
    // The shared string was never allocated, so kfree_const has to recognise it and leave it
    // alone. Plain kfree would be wrong for it.
    kfree_const(same);
    EXPECT_EQ(seam_live_objects(), live);

    char heap[] = "on the stack";
    const char *copy = kstrdup_const(heap, GFP_KERNEL);
    ASSERT_NE(copy, heap);
    EXPECT_STREQ(copy, heap);
    EXPECT_EQ(seam_live_objects(), live + 1);
    kfree_const(copy);
    EXPECT_EQ(seam_live_objects(), live);
}

TEST_F(MmUtil, duplication_helpers)
{
    EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
    EXPECT_EQ(kstrndup(nullptr, 4, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmemdup_nul(nullptr, 4, GFP_KERNEL), nullptr);

    // The limit of 3 cuts the string, and the terminator is added after it.
    char *s = kstrndup("abcdef", 3, GFP_KERNEL);
    EXPECT_STREQ(s, "abc");
    kfree(s);
    // Copies by count, so the 0 in the middle does not end it: four bytes and an added terminator,
    // five to compare.
    s = kmemdup_nul("xy\0z", 4, GFP_KERNEL);
    EXPECT_EQ(memcmp(s, "xy\0z\0", 5), 0);
    kfree(s);
    s = kstrdup("hello", GFP_KERNEL);
    EXPECT_STREQ(s, "hello");
    kfree(s);
    // No terminator is added here, so the result can only be compared by length.
    auto *m = static_cast<char *>(kmemdup("123", 3, GFP_KERNEL));
    EXPECT_EQ(memcmp(m, "123", 3), 0);
    kfree(m);

    seam_fail_allocations_after(0);
    EXPECT_EQ(kstrdup("x", GFP_KERNEL), nullptr);
    EXPECT_EQ(kmemdup("x", 1, GFP_KERNEL), nullptr);
}

TEST_F(MmUtil, kvmalloc_falls_back_only_for_large_blocking_requests)
{
    struct kv_case {
        size_t size;
        gfp_t gfp;
        bool vmalloc_expected;
    };
    // With the size classes empty, just the large GFP_KERNEL request may be served by vmalloc. The
    // same size with GFP_ATOMIC has to fail, since vmalloc may sleep.
    const kv_case cases[] = {
        {4096, GFP_KERNEL, false},
        {8192, GFP_NOFS, false},
        {65536, GFP_KERNEL, true},
        {65536, GFP_ATOMIC, false},
    };
    long pages = pa_pages_in_use();
    for (const kv_case &c : cases) {
        seam_fail_allocations_after(0); // the size classes have nothing
        void *p = kvmalloc_node(c.size, c.gfp, NUMA_NO_NODE);
        // Lifted right after the call, so that the limit touches nothing else in the loop.
        seam_fail_allocations_after(-1);
        if (c.vmalloc_expected) {
            ASSERT_NE(p, nullptr) << c.size;
            EXPECT_TRUE(is_vmalloc_addr(p));
            // Writes the full size to show that the whole range is mapped.
            memset(p, 1, c.size);
        } else {
            EXPECT_EQ(p, nullptr) << c.size << " " << c.gfp;
        }
        // Takes memory from either source, and null from the refused cases.
        kvfree(p);
    }
    EXPECT_EQ(pa_pages_in_use(), pages);

    // With the size classes working nothing goes to vmalloc.
    void *p = kvmalloc(65536, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(is_vmalloc_addr(p));
    kvfree(p);
}

TEST_F(MmUtil, kvrealloc_copies_and_keeps_old_memory_on_failure)
{
    auto *p = static_cast<char *>(kvmalloc(16, GFP_KERNEL));
    memcpy(p, "0123456789abcdef", 16);
    // A smaller size needs no move, so the same pointer comes back.
    EXPECT_EQ(kvrealloc(p, 16, 8, GFP_KERNEL), p);
    seam_fail_allocations_after(0);
    // On failure the caller still owns p, and its contents must be intact; losing it here would be
    // a leak.
    EXPECT_EQ(kvrealloc(p, 16, 32, GFP_KERNEL), nullptr);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(p[15], 'f');
    // After this success the old block belongs to kvrealloc, so p must not be used and only q is
    // freed.
    auto *q = static_cast<char *>(kvrealloc(p, 16, 32, GFP_KERNEL));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "0123456789abcdef", 16), 0);
    kvfree_sensitive(q, 32);
    // This marker is not real memory: the call must return without clearing the 32 bytes it is
    // told about.
    kvfree_sensitive(ZERO_SIZE_PTR, 32);
}

TEST_F(MmUtil, vmalloc_array_rejects_overflow)
{
    // Both products are 2^32, which wraps to 0 in 32 bits; an unchecked multiply would then ask
    // for no memory at all.
    EXPECT_EQ(vmalloc_array(0x10000, 0x10000), nullptr);
    EXPECT_EQ(vcalloc(0x80000000u, 2), nullptr);
    auto *p = static_cast<unsigned char *>(vcalloc(100, 40));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4000; i++)
        ASSERT_EQ(p[i], 0);
    vfree(p);
}

TEST_F(MmUtil, user_copies_report_faults_and_free_the_buffer)
{
    char src[32] = "user data";
    long live = seam_live_objects();

    // Ten bytes are the nine characters and their terminator.
    void *p = memdup_user(src, 10);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_STREQ(static_cast<char *>(p), "user data");
    kfree(p);

    // The fault lies at the fifth byte, inside the ten that each call below reads. Any buffer
    // already allocated by then must be freed, which the live count confirms.
    seam_set_user_fault(src + 4);
    EXPECT_EQ(PTR_ERR(memdup_user(src, 10)), -EFAULT);
    EXPECT_EQ(PTR_ERR(vmemdup_user(src, 10)), -EFAULT);
    EXPECT_EQ(PTR_ERR(memdup_user_nul(src, 10)), -EFAULT);
    EXPECT_EQ(PTR_ERR(strndup_user(src, 10)), -EFAULT);
    EXPECT_EQ(seam_live_objects(), live);
    seam_set_user_fault(nullptr);

    seam_fail_allocations_after(0);
    EXPECT_EQ(PTR_ERR(memdup_user(src, 10)), -ENOMEM);
    seam_fail_allocations_after(-1);

    // Copies the four bytes and adds the terminator itself.
    char *s = memdup_user_nul(src, 4);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_STREQ(s, "user");
    kfree(s);
}

TEST_F(MmUtil, strndup_user_counts_the_terminator)
{
    const char abc[] = "abc";
    // The limit includes the terminator, so "abc" needs 4. A string that does not fit is refused,
    // not cut short as kstrndup does.
    EXPECT_EQ(PTR_ERR(strndup_user(abc, 3)), -EINVAL);
    char *s = strndup_user(abc, 4);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_STREQ(s, "abc");
    kfree(s);
}

// Runs the commit checks against a small machine of known size: 32768 pages of RAM, no swap and
// nothing committed at the start of each test.
class Overcommit : public ::testing::Test {
protected:
    void SetUp() override
    {
        vm_committed_pages = 0;
        saved_totalram_ = _totalram_pages;
        _totalram_pages = 32768;
        total_swap_pages = 0;
        sysctl_overcommit_ratio = 50;
        sysctl_overcommit_kbytes = 0;
    }
    void TearDown() override
    {
        // SetUp does not choose a policy. The guess test depends on this line to find
        // OVERCOMMIT_GUESS in force.
        sysctl_overcommit_memory = OVERCOMMIT_GUESS;
        sysctl_overcommit_ratio = 50;
        sysctl_overcommit_kbytes = 0;
        vm_committed_pages = 0;
        _totalram_pages = saved_totalram_;
    }
    unsigned long saved_totalram_ = 0;
};

TEST_F(Overcommit, never_policy_keeps_within_the_limit)
{
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    // Half of 32768 pages, with no swap to add.
    EXPECT_EQ(overcommit_limit_pages(), 16384u);
    // Without the admin capability 8192 KB (2048 pages) stay in reserve.
    EXPECT_EQ(vm_commit_check(nullptr, 14335, false), 0);
    // The reserve leaves 16384 - 2048 = 14336, and the total must stay below that: 14335 passed,
    // one more would reach it. The refused page is taken off the count again.
    EXPECT_EQ(vm_commit_check(nullptr, 1, false), -ENOMEM);
    EXPECT_EQ(vm_committed_pages, 14335);
    // The same page passes with the admin capability, as the reserve then does not apply.
    EXPECT_EQ(vm_commit_check(nullptr, 1, true), 0);

    // A user's address space keeps min(user reserve, total_vm / 32) back.
    vm_committed_pages = 0;
    mm_struct mm = {};
    // 3200 / 32 = 100 pages are held back, which leaves 16284. So 16283 is the most that fits,
    // even with the admin capability.
    mm.total_vm = 3200;
    EXPECT_EQ(vm_commit_check(&mm, 16283, true), 0);
    EXPECT_EQ(vm_commit_check(&mm, 1, true), -ENOMEM);
    EXPECT_EQ(vm_memory_committed(), 16283u);
    vm_committed_pages = -512;
    EXPECT_EQ(vm_memory_committed(), 0u) << "a negative count reads as none";
    vm_committed_pages = 16283;

    // A nonzero size in kilobytes replaces the ratio: 40000 / 4 = 10000 pages. Swap is added on
    // top in full.
    sysctl_overcommit_kbytes = 40000;
    EXPECT_EQ(overcommit_limit_pages(), 10000u);
    total_swap_pages = 100;
    EXPECT_EQ(overcommit_limit_pages(), 10100u);
}

TEST_F(Overcommit, guess_and_always_policies)
{
    // The bound is RAM plus swap, here 32768. A request equal to it passes and one page more does
    // not.
    EXPECT_EQ(vm_commit_check(nullptr, 32768, false), 0);
    EXPECT_EQ(vm_commit_check(nullptr, 32769, false), -ENOMEM);
    EXPECT_EQ(vm_committed_pages, 32768);
    vm_committed_pages = 0;
    EXPECT_EQ(vm_commit_check(nullptr, -1, false), -ENOMEM); // unsigned compare

    vm_committed_pages = 0;
    sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
    // Far more than the machine has, yet accepted, and still added to the count.
    EXPECT_EQ(vm_commit_check(nullptr, 1 << 30, false), 0);
    EXPECT_EQ(vm_committed_pages, 1 << 30);
}

// Page queries. Mapping words are fake but aligned, so the flag bits are free.
alignas(8) unsigned char file_space[8], anon_space[8], swap_space[8], slab_cache[8];

// Builds a mapping word from an address and flag bits. It works only while those bits are 0 in p.
unsigned long word(const void *p, unsigned long low_bits) { return reinterpret_cast<unsigned long>(p) | low_bits; }

// The stored map count is one less than the number of mappings: -1 means unmapped, 0 mapped once,
// 1 mapped twice.
page plain_page(unsigned long mapping_word, int mapcount = -1)
{
    page p = {};
    p.mapping = reinterpret_cast<void *>(mapping_word);
    atomic_set(&p._mapcount, mapcount);
    return p;
}

TEST(PageQueries, mapping_word_of_a_plain_page)
{
    struct mapping_case {
        unsigned long low_bits;
        const void *mapping, *rmap, *anon;
    };
    // Low bits 01 anonymous, 10 movable, 11 both: only 01 has an anon_vma.
    const mapping_case cases[] = {
        {0, file_space, file_space, nullptr},
        {PAGE_MAPPING_ANON, nullptr, anon_space, anon_space},
        {PAGE_MAPPING_MOVABLE, file_space, file_space, nullptr},
        {PAGE_MAPPING_FLAGS, nullptr, anon_space, nullptr},
    };
    for (const mapping_case &c : cases) {
        // Bit 0 picks the target, so the row with both bits set points at anon_space too.
        // page_rmap_pointer strips both bits whatever they say, while the other two queries go by
        // them.
        const void *target = c.low_bits & PAGE_MAPPING_ANON ? anon_space : file_space;
        page p = plain_page(word(target, c.low_bits));
        EXPECT_EQ(page_mapping(&p), c.mapping) << c.low_bits;
        EXPECT_EQ(page_rmap_pointer(&p), c.rmap) << c.low_bits;
        EXPECT_EQ(page_anon_vma_ptr(&p), c.anon) << c.low_bits;
    }

    page unmapped = plain_page(word(anon_space, PAGE_MAPPING_ANON));
    EXPECT_FALSE(page_mapped(&unmapped));
    EXPECT_EQ(__page_mapcount(&unmapped), 0);
    // Not compound: the next record's fields are not a compound map count.
    page two[2] = {plain_page(word(anon_space, PAGE_MAPPING_ANON), 1), plain_page(0)};
    // Bait: if this field were added as a compound count, the result below would not be 2.
    two[1].index = 5;
    EXPECT_TRUE(page_mapped(&two[0]));
    EXPECT_EQ(__page_mapcount(&two[0]), 2);
}

TEST(PageQueries, slab_and_swap_cache_pages)
{
    seam_mm_util_reset();
    // The cache pointer shares the mapping word; it is not a mapping.
    page slab = {};
    slab.owner_cache = reinterpret_cast<kmem_cache *>(slab_cache);
    // The flag has to be tested before the mapping word. The cache pointer has its low bits clear
    // and would otherwise pass for a file mapping.
    slab.flags = 1ul << PG_slab;
    EXPECT_EQ(page_mapping(&slab), nullptr);

    // Swap entry: type 3 in the top 6 bits, offset 2 * 16384 + 5.
    const u32 entry = (3u << 26) | (2u * 16384 + 5);
    // Each space covers 16384 offsets, so offset 2 * 16384 + 5 falls in space 2 of type 3, the one
    // registered here.
    seam_set_swap_space(3, 2, reinterpret_cast<address_space *>(swap_space));
    page swapped = plain_page(word(anon_space, PAGE_MAPPING_ANON));
    // Both flags together mark a page in the swap cache. The entry in private_ then decides the
    // answer, not the anonymous mapping word.
    swapped.flags = (1ul << PG_swapbacked) | (1ul << PG_owner_priv_1);
    swapped.private_ = entry;
    EXPECT_EQ(page_mapping(&swapped), reinterpret_cast<address_space *>(swap_space));
    // 16383 is the last offset of space 0, where nothing is registered.
    swapped.private_ = (3u << 26) | 16383; // the first space of type 3
    EXPECT_EQ(page_mapping(&swapped), nullptr);
    // Space 2 again but of type 2, so the type must take part in the lookup.
    swapped.private_ = (2u << 26) | (2u * 16384);
    EXPECT_EQ(page_mapping(&swapped), nullptr);

    // Swap-backed alone is not the swap cache.
    page shmem = plain_page(word(file_space, 0));
    shmem.flags = 1ul << PG_swapbacked;
    // A valid entry is left here on purpose; without the second flag it must be ignored.
    shmem.private_ = entry;
    EXPECT_EQ(page_mapping(&shmem), reinterpret_cast<address_space *>(file_space));
    seam_mm_util_reset();
}

// A compound page as the page allocator builds it.
TEST_F(MmUtil, compound_page_queries_use_the_head_and_first_tail)
{
    page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    ASSERT_NE(head, nullptr);
    // The second tail, neither the head nor the first tail, so each query on it has to find its
    // way to those records.
    page *tail = head + 2;
    EXPECT_FALSE(page_mapped(head));
    EXPECT_FALSE(page_mapped(tail));
    EXPECT_EQ(__page_mapcount(tail), 0);

    // One tail mapped on its own maps the whole block.
    atomic_set(&head[3]._mapcount, 0);
    EXPECT_TRUE(page_mapped(head));
    EXPECT_TRUE(page_mapped(head + 1));
    atomic_set(&head[3]._mapcount, -1);

    // Mapped as a whole: the count in the first tail page.
    compound_mapcount_of(head) = 0;
    atomic_set(&tail->_mapcount, 0);
    EXPECT_TRUE(page_mapped(head + 3));
    EXPECT_EQ(__page_mapcount(tail), 1); // a file page counts its own mappings
    head->mapping = reinterpret_cast<void *>(word(anon_space, PAGE_MAPPING_ANON));
    // For an anonymous page the two add up: its own mapping and the one of the block, 1 + 1.
    EXPECT_EQ(__page_mapcount(tail), 2);
    // Only the head has a mapping word, so the tail's answers must come from there.
    EXPECT_EQ(page_anon_vma_ptr(tail), reinterpret_cast<anon_vma *>(anon_space));
    EXPECT_EQ(page_mapping(tail), nullptr);
    head->mapping = file_space;
    EXPECT_EQ(page_mapping(tail), reinterpret_cast<address_space *>(file_space));
    EXPECT_EQ(page_rmap_pointer(tail), file_space);

    // Puts the mapping and both counts back to their unmapped values before the block returns to
    // the allocator.
    head->mapping = nullptr;
    compound_mapcount_of(head) = (unsigned long)-1;
    atomic_set(&tail->_mapcount, -1);
    __free_pages(head, 2);
}

// The limit is the task's soft RLIMIT_MEMLOCK in pages, whatever it is.
TEST(LockedVm, limit_bypass_and_failed_increase)
{
    mm_struct mm;
    task_struct *t = get_current();
    // A reference to the running task's own limit, so every change below is live until it is
    // restored. The checks are all EXPECT, so a failed one does not skip the restore.
    rlimit &lim = t->signal->rlim[RLIMIT_MEMLOCK];
    const rlimit saved = lim;
    lim = {2048 * 4096, RLIM_INFINITY};
    EXPECT_EQ(__account_locked_vm(&mm, 2048, true, t, false), 0);
    EXPECT_EQ(mm.locked_vm, 2048u);
    EXPECT_EQ(__account_locked_vm(&mm, 1, true, t, false), -ENOMEM);
    EXPECT_EQ(mm.locked_vm, 2048u);
    // The last argument lets the charge pass the limit.
    EXPECT_EQ(__account_locked_vm(&mm, 1, true, t, true), 0);
    EXPECT_EQ(mm.locked_vm, 2049u);
    // 2049 + ~0ul would wrap round to 2048. The bypass covers the limit only, not this overflow.
    EXPECT_EQ(__account_locked_vm(&mm, ~0ul, true, t, true), -ENOMEM); // would wrap
    EXPECT_EQ(mm.locked_vm, 2049u);
    EXPECT_EQ(__account_locked_vm(&mm, 49, false, t, false), 0);
    EXPECT_EQ(mm.locked_vm, 2000u);
    // A part page of limit counts for nothing; a raised limit lets more in.
    lim.rlim_cur = 2000 * 4096 + 4095;
    EXPECT_EQ(__account_locked_vm(&mm, 1, true, t, false), -ENOMEM);
    // 16 MB are 4096 pages, and 2000 + 2096 fills them exactly, so the next page is refused.
    lim.rlim_cur = 16u << 20;
    EXPECT_EQ(__account_locked_vm(&mm, 2096, true, t, false), 0);
    EXPECT_EQ(mm.locked_vm, 4096u);
    EXPECT_EQ(__account_locked_vm(&mm, 1, true, t, false), -ENOMEM);
    lim.rlim_cur = 0;
    EXPECT_EQ(__account_locked_vm(&mm, 1, true, t, false), -ENOMEM);
    // Without a limit the count goes to 104096, then back down to 2000.
    lim.rlim_cur = RLIM_INFINITY;
    EXPECT_EQ(__account_locked_vm(&mm, 100000, true, t, false), 0);
    EXPECT_EQ(__account_locked_vm(&mm, 102096, false, t, false), 0);
    EXPECT_EQ(mm.locked_vm, 2000u);
    lim = saved;

    // The kernel's task holds every capability, so nothing limits it; the
    // lock is free again afterwards.
    EXPECT_EQ(account_locked_vm(&mm, 10000, true), 0);
    EXPECT_EQ(mm.locked_vm, 12000u);
    // The variant without underscores takes the lock itself, and must have dropped it again.
    EXPECT_EQ(mm.mmap_lock.count, 0);
    // Zero pages or no address space leaves nothing to account, and that is a success.
    EXPECT_EQ(account_locked_vm(&mm, 0, false), 0);
    EXPECT_EQ(account_locked_vm(nullptr, 5, true), 0);
    EXPECT_EQ(account_locked_vm(&mm, 11000, false), 0);
    EXPECT_EQ(mm.locked_vm, 1000u);
}

TEST(LockedVm, oversized_decrease_warns_once_and_stops_at_zero)
{
    mm_struct mm;
    mm.locked_vm = 5;
    seam_log_clear();
    // 5 - 8 would wrap to a huge count; it stops at 0 and still reports success.
    EXPECT_EQ(__account_locked_vm(&mm, 8, false, get_current(), false), 0);
    EXPECT_EQ(mm.locked_vm, 0u);
    EXPECT_EQ(log_count("WARNING"), 1);
    mm.locked_vm = 1;
    EXPECT_EQ(__account_locked_vm(&mm, 2, false, get_current(), false), 0);
    EXPECT_EQ(mm.locked_vm, 0u);
    // The second oversized decrease is clamped as well but adds no second warning.
    EXPECT_EQ(log_count("WARNING"), 1);
}

class VmMmap : public ::testing::Test {
protected:
    void SetUp() override
    {
        seam_mm_util_reset();
        seam_set_current_mm(&mm);
    }
    // Also takes the pointer to mm back out of the seam before the fixture is destroyed.
    void TearDown() override { seam_mm_util_reset(); }
    mm_struct mm;
};

TEST_F(VmMmap, bad_offsets_never_reach_the_request)
{
    struct bad_case {
        unsigned long len, offset;
    };
    // The first two offsets are not page aligned. The others are, but offset plus length passes
    // the top of the address range: -4096 + 8192 comes out as 4096.
    const bad_case cases[] = {
        {4096, 4097},
        {4096, 100},
        {8192, (unsigned long)-4096}, // wraps with the length
        {1, (unsigned long)-4096},    // ... rounded up to a page
    };
    for (const bad_case &c : cases)
        EXPECT_EQ(vm_mmap(nullptr, 0, c.len, 3, 0x22, c.offset), (unsigned long)-EINVAL) << c.offset;
    EXPECT_EQ(seam_last_mmap().count, 0);
}

TEST_F(VmMmap, request_runs_under_the_write_lock_then_populates)
{
    // Just an address to recognise in the recorded call; there is no file record behind it.
    file *f = reinterpret_cast<file *>(file_space);
    // The result differs from the address asked for, so the populate check shows that the returned
    // address is the one used.
    seam_set_mmap_result(0x10000000, 0x3000);
    EXPECT_EQ(vm_mmap(f, 0x20000000, 0x3000, 3, 0x8001, 8192), 0x10000000u);
    seam_mmap_call c = seam_last_mmap();
    EXPECT_EQ(c.count, 1);
    EXPECT_EQ(c.f, f);
    EXPECT_EQ(c.addr, 0x20000000u);
    EXPECT_EQ(c.len, 0x3000u);
    EXPECT_EQ(c.prot, 3u);
    EXPECT_EQ(c.flags, 0x8001u);
    // The byte offset reaches the request in pages: 8192 / 4096 = 2.
    EXPECT_EQ(c.pgoff, 2u);
    EXPECT_TRUE(c.lock_held);
    EXPECT_EQ(mm.mmap_lock.count, 0);
    seam_populate_call pc = seam_last_populate();
    EXPECT_EQ(pc.count, 1);
    EXPECT_EQ(pc.addr, 0x10000000u);
    EXPECT_EQ(pc.len, 0x3000u);
    EXPECT_TRUE(pc.ignore_errors);
    // Populating comes after the lock is dropped, unlike the request itself.
    EXPECT_FALSE(pc.lock_held);

    // A failed request populates nothing.
    seam_set_mmap_result((unsigned long)-ENOMEM, 0x3000);
    // This entry point takes the offset in pages already, so 7 arrives unchanged.
    EXPECT_EQ(vm_mmap_with_pgoff(f, 0, 0x3000, 3, 0x8001, 7), (unsigned long)-ENOMEM);
    EXPECT_EQ(seam_last_mmap().pgoff, 7u);
    EXPECT_EQ(seam_last_populate().count, 1);

    // No address space: nothing to map into.
    seam_set_current_mm(nullptr);
    EXPECT_EQ(vm_mmap(f, 0, 0x1000, 3, 0x22, 0), (unsigned long)-ENOMEM);
    // Still the two earlier calls: without an address space the request is never made.
    EXPECT_EQ(seam_last_mmap().count, 2);
}

TEST(StackTop, randomised_only_for_tasks_with_the_flag)
{
    static task_struct task;
    struct stack_case {
        task_struct *current;
        unsigned int flags;
        u32 random;
        unsigned long top, expected;
    };
    // The top is rounded up to a page first, then lowered by the low 11 bits of the random value,
    // counted in pages. So 0x12345 gives 0x345 pages, or 0x345000 bytes, and 0xffffffff gives the
    // largest step, 0x7ff000.
    const stack_case cases[] = {
        {nullptr, 0, 0x12345, 0x7fff1234, 0x7fff2000},
        {&task, 0, 0x12345, 0x7fff1234, 0x7fff2000},
        {&task, 0x400000, 0x12345, 0x7fff1234, 0x7fff2000 - 0x345000},
        {&task, 0x400000, 0xffffffff, 0x7fff2000, 0x7fff2000 - 0x7ff000},
        {&task, 0x400000, 0x800, 0x7fff2000, 0x7fff2000}, // masked away
    };
    for (const stack_case &c : cases) {
        seam_current_task = c.current;
        task.flags = c.flags;
        seam_set_random_u32(c.random);
        EXPECT_EQ(stack_top_randomize(c.top), c.expected) << c.flags << " " << c.random;
    }
    // Other tests use the current task, so the initial one is put back.
    seam_current_task = &init_task;
    seam_set_random_u32(0);
}

class Cmdline : public ::testing::Test {
protected:
    static constexpr unsigned long base = 0x7ff00000;
    void SetUp() override { seam_mm_util_reset(); }
    void TearDown() override
    {
        // Each read must drop the reference it took on the address space, on the early returns
        // too.
        EXPECT_EQ(seam_task_mm_refs(), 0);
        seam_mm_util_reset();
    }
    // Arguments at base, the environment right after them.
    void layout(const char *bytes, size_t args, size_t total)
    {
        seam_set_task_memory(base, bytes, total);
        mm.arg_start = base;
        mm.arg_end = base + args;
        // No gap between the two areas, so a rewritten command line can run on from one into the
        // other.
        mm.env_start = base + args;
        mm.env_end = base + total;
        seam_set_task_mm(&mm);
    }
    int read(int n)
    {
        // The fill shows which bytes a read left alone. n must stay below the 80 bytes of buf, as
        // buf[n] is looked at afterwards.
        memset(buf, 0x55, sizeof(buf));
        return process_cmdline_read(nullptr, buf, n);
    }
    mm_struct mm;
    char buf[80];
};

TEST_F(Cmdline, no_address_space_or_no_arguments_yet)
{
    EXPECT_EQ(read(64), 0);
    // An address space is present now, but with no end of arguments set there is nothing to read.
    seam_set_task_mm(&mm); // arg_end still 0
    EXPECT_EQ(read(64), 0);
}

TEST_F(Cmdline, plain_and_rewritten_arguments)
{
    struct cmdline_case {
        const char *bytes;
        size_t args, total;
        int n;
        int expected;
        const char *text; // the first 'expected' bytes
    };
    // What matters is the last argument byte. If it is 0, the area is returned as it stands,
    // terminators included: 8 bytes for the first row. If not, the text was rewritten and ends
    // before its first 0, which may lie in the environment: "hello world" has 8 bytes in the
    // arguments and 3 beyond.
    const cmdline_case cases[] = {
        {"prog\0-v\0HOME=/\0", 8, 15, 64, 8, "prog\0-v\0"},
        {"prog\0-v\0HOME=/\0", 8, 15, 3, 3, "pro"},            // cut by the buffer
        {"ab\0cdefgHOME=/\0", 8, 15, 64, 2, "ab"},               // a 0 inside the arguments
        {"hello world\0HOME=/\0", 8, 19, 64, 11, "hello world"}, // ran on into the environment
        {"hello world\0HOME=/\0", 8, 19, 10, 10, "hello worl"},  // ... as far as the buffer
    };
    for (const cmdline_case &c : cases) {
        layout(c.bytes, c.args, c.total);
        int res = read(c.n);
        EXPECT_EQ(res, c.expected) << c.bytes << " " << c.n;
        EXPECT_EQ(memcmp(buf, c.text, (size_t)c.expected), 0) << c.bytes;
        EXPECT_EQ(buf[c.n], 0x55) << "wrote past the buffer";
        EXPECT_EQ(seam_last_access_flags(), FOLL_FORCE);
    }
    // With a 0 inside the arguments the environment is not read at all.
    layout("ab\0cdefgHOME=/\0", 8, 15);
    EXPECT_EQ(read(64), 2);
    // Byte 8 would be the first from the environment, and it still holds the fill.
    EXPECT_EQ(buf[8], 0x55);
}

} // namespace
