// User-memory copies, strings and iterator copies against a real user
// page at 0x10000000, mapped through a test page directory; the page after
// it is left unmapped, so accesses there fault and end at their
// exception-table fix-ups.
#include <morvu/ktest.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/uio.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include "ktest_mmu.h"
#include "ktest_usercopy_abort.h"
#include <morvu/usercopy.h>
#include <morvu/maccess.h>
#include <morvu/vmalloc.h>
#include <morvu/slab.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/shmem_fs.h>
#include <morvu/file_table.h>
#include <morvu/mm_util.h>
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include "ktest_assert.h"



KTEST(usercopy, whole_buffer_copies)
{
    ktest_user_page m;
    unsigned char src[300], dst[300];
    for (int k = 0; k < 300; k++)
        src[k] = (unsigned char)(k * 7 + 3);
    KT_EXPECT_EQ(_copy_to_user(m.user(1001), src, 300), 0ul);
    KT_EXPECT(memcmp(m.kernel(1001), src, 300) == 0);
    memset(dst, 0, sizeof(dst));
    KT_EXPECT_EQ(_copy_from_user(dst, m.user(1001), 300), 0ul);
    KT_EXPECT(memcmp(dst, src, 300) == 0);
    KT_EXPECT_EQ(clear_user(m.user(1003), 10), 0ul);
    KT_EXPECT_EQ(m.kernel(1002)[0], src[1]);
    KT_EXPECT_EQ(m.kernel(1003)[9], 0);
    KT_EXPECT_EQ(m.kernel(1013)[0], src[12]);
    // Ranges reaching the kernel half are refused before any access.
    memset(dst, 0xee, 16);
    KT_EXPECT_EQ(_copy_from_user(dst, reinterpret_cast<void *>(0xbffffff8), 16), 16ul);
    KT_EXPECT_EQ(dst[0], 0);
    KT_EXPECT_EQ(_copy_to_user(reinterpret_cast<void *>(0xc0000000), src, 1), 1ul);
    KT_EXPECT_EQ(csum_and_copy_to_user(src, m.user(0), 40), csum_partial_copy_generic(src, dst, 40));
    KT_EXPECT_EQ(csum_and_copy_from_user(m.user(0), dst, 40), csum_partial_copy_generic(src, dst, 40));
}

// A checksum copy that runs into the unmapped page answers 0 from inside
// its line copy, whether the source is word-aligned (eight registers a
// load) or not, and the caller's registers survive it; a copy that stays in
// the page sums as the kernel-side one does.
KTEST(usercopy, checksum_copy_running_off_the_page_answers_zero)
{
    ktest_user_page m;
    for (int k = 0; k < 4096; k++)
        *m.kernel((unsigned long)k) = (u8)(k * 13 + 1);
    alignas(32) unsigned char dst[320];
    const u32 canary = 0x5a5aa5a5u;
    volatile u32 kept = canary;
    static const unsigned long offs[] = {4096 - 96, 4096 - 95, 4096 - 64};
    for (unsigned long off : offs)
        KT_EXPECT_EQ(csum_and_copy_from_user(m.user(off), dst, 256), 0u);
    KT_EXPECT_EQ(kept, canary);
    const u32 whole = csum_and_copy_from_user(m.user(4096 - 192), dst, 192);
    KT_EXPECT(whole != 0u);
    KT_EXPECT_EQ(whole, csum_partial_copy_generic(m.kernel(4096 - 192), dst + 64, 192));
    KT_EXPECT(memcmp(dst + 64, m.kernel(4096 - 192), 192) == 0);
}

KTEST(usercopy, strings_and_zero_checks)
{
    ktest_user_page m;
    memcpy(m.kernel(64), "ab\0xyz", 6);
    char dst[16];
    memset(dst, '#', sizeof(dst));
    KT_EXPECT_EQ(strncpy_from_user(dst, m.user(64), 8), 2l);
    KT_EXPECT(memcmp(dst, "ab\0\0####", 8) == 0);
    memcpy(m.kernel(128), "abcdefg", 8);
    KT_EXPECT_EQ(strnlen_user(m.user(128), 5), 8l);
    KT_EXPECT_EQ(strnlen_user(m.user(129), 100), 7l);
    KT_EXPECT_EQ(strnlen_user(m.user(128), 2), 3l); // longer than count
    KT_EXPECT_EQ(strncpy_from_user(dst, m.user(128), 3), 3l);
    KT_EXPECT_EQ(strncpy_from_user(dst, m.user(130), 16), 5l);
    KT_EXPECT_STREQ(dst, "cdefg");
    KT_EXPECT_EQ(strnlen_user(reinterpret_cast<char *>(0xc0000000), 10), 0l);
    KT_EXPECT_EQ(strncpy_from_user(dst, reinterpret_cast<char *>(0xc0000000), 10), (long)-EFAULT);
    memset(m.kernel(200), 0, 16);
    m.kernel(200)[0] = 1;
    KT_EXPECT_EQ(check_zeroed_user(m.user(201), 3), 1);
    KT_EXPECT_EQ(check_zeroed_user(m.user(200), 3), 0);
    m.kernel(212)[0] = 9;
    KT_EXPECT_EQ(check_zeroed_user(m.user(201), 12), 0);
    KT_EXPECT_EQ(check_zeroed_user(m.user(201), 11), 1);
}

KTEST(usercopy, iterators_over_user_vectors)
{
    ktest_user_page m;
    // The vector array itself lives in user memory.
    iovec uvec[3] = {{m.user(1000), 100}, {m.user(3000), 0}, {m.user(2000), 50}};
    memcpy(m.kernel(0), uvec, sizeof(uvec));
    iovec fast[4], *iovp = fast;
    iov_iter it;
    KT_EXPECT_EQ(import_iovec(ITER_DEST, reinterpret_cast<iovec *>(m.user(0)), 3, 4, &iovp, &it), 150l);
    KT_EXPECT(iovp == nullptr);
    unsigned char src[150];
    for (int k = 0; k < 150; k++)
        src[k] = (unsigned char)(k + 1);
    KT_EXPECT_EQ(_copy_to_iter(src, 150, &it), 150ul);
    KT_EXPECT(memcmp(m.kernel(1000), src, 100) == 0);
    KT_EXPECT(memcmp(m.kernel(2000), src + 100, 50) == 0);
    KT_EXPECT_EQ(it.count, 0ul);
    iovec back[2] = {{m.user(2000), 50}, {m.user(1000), 100}};
    iov_iter_init(&it, ITER_SOURCE, back, 2, 150);
    unsigned char dst[150];
    KT_EXPECT(_copy_from_iter_full(dst, 150, &it));
    KT_EXPECT(memcmp(dst, src + 100, 50) == 0);
    KT_EXPECT(memcmp(dst + 50, src, 100) == 0);
    iov_iter_init(&it, ITER_SOURCE, back, 2, 150);
    KT_EXPECT_EQ(iov_iter_fault_in_readable(&it, 150), 0);
    u32 sum = 0;
    KT_EXPECT_EQ(csum_and_copy_from_iter(dst, 150, &sum, &it), 150ul);
}

namespace {
// The first byte that faults, and a string placed to end just before p.
char *user_edge() { return reinterpret_cast<char *>(KTEST_USER_PAGE + 4096); }
char *place_before(char *p, const char *str, size_t n)
{
    memcpy(ktest_user_backing + (p - n - reinterpret_cast<char *>(KTEST_USER_PAGE)), str, n);
    return p - n;
}
} // namespace

KTEST(usercopy, copies_stop_at_the_unmapped_page)
{
    ktest_user_page m;
    static const struct {
        unsigned before; // bytes left before the edge
        unsigned n;
    } cases[] = {{10, 16}, {1, 40}, {37, 100}, {0, 8}, {64, 64}};
    for (const auto &c : cases) {
        char *from = user_edge() - c.before;
        const unsigned ok = c.before < c.n ? c.before : c.n;
        unsigned char buf[128];
        for (unsigned k = 0; k < ok; k++)
            m.kernel(4096 - c.before)[k] = (unsigned char)(0xa0 + k);
        // Reading: exactly the bytes before the edge, the rest zeroed.
        memset(buf, 0xee, sizeof(buf));
        KT_EXPECT_EQ(_copy_from_user(buf, from, c.n), (unsigned long)(c.n - ok));
        unsigned bad = 0;
        for (unsigned k = 0; k < c.n; k++)
            bad += buf[k] != (k < ok ? (unsigned char)(0xa0 + k) : 0);
        KT_EXPECT_EQ(bad, 0u);
        KT_EXPECT_EQ(buf[c.n], 0xee);
        // Writing and clearing: the count includes the step that failed,
        // and what was written before it is right.
        memset(m.kernel(4096 - c.before), 0x11, c.before);
        unsigned long left = _copy_to_user(from, buf, c.n);
        KT_EXPECT(left >= c.n - ok && left <= c.n);
        KT_EXPECT_EQ(memcmp(m.kernel(4096 - c.before), buf, c.n - left), 0);
        memset(m.kernel(4096 - c.before), 0x11, c.before);
        left = clear_user(from, c.n);
        KT_EXPECT(left >= c.n - ok && left <= c.n);
        bad = 0;
        for (unsigned long k = 0; k < c.n - left; k++)
            bad += m.kernel(4096 - c.before)[k] != 0;
        KT_EXPECT_EQ(bad, 0u);
    }
}

KTEST(usercopy, accessors_and_zero_checks_fail_on_the_unmapped_page)
{
    ktest_user_page m;
    memset(m.kernel(4096 - 8), 0, 8);
    m.kernel(4096 - 4)[3] = 0x5a;
    u32 w = 0xdeadbeef;
    u8 c = 0xee;
    KT_EXPECT(__get_user_u32(&w, user_edge() - 4));
    KT_EXPECT_EQ(w, 0x5au);
    KT_EXPECT(!__get_user_u32(&w, user_edge() - 2)); // straddles the edge
    KT_EXPECT_EQ(w, 0u);
    KT_EXPECT(!__get_user_u32(&w, user_edge()));
    KT_EXPECT(__get_user_u8(&c, user_edge() - 1));
    KT_EXPECT_EQ(c, 0x5a);
    KT_EXPECT(!__get_user_u8(&c, user_edge()));
    KT_EXPECT_EQ(c, 0);
    KT_EXPECT_EQ(ppc_store_nofault_u32((unsigned long)user_edge() - 2, 0x01020304), -EFAULT);
    KT_EXPECT_EQ(ppc_store_nofault_u8((unsigned long)user_edge(), 1), -EFAULT);
    KT_EXPECT_EQ(ppc_store_nofault_u8((unsigned long)user_edge() - 1, 7), 0);
    KT_EXPECT_EQ(m.kernel(4095)[0], 7);
    // All zero up to the edge, then a word that faults.
    m.kernel(4095)[0] = 0;
    KT_EXPECT_EQ(check_zeroed_user(user_edge() - 8, 8), 1);
    KT_EXPECT_EQ(check_zeroed_user(user_edge() - 7, 9), -EFAULT);
    KT_EXPECT_EQ(check_zeroed_user(user_edge(), 1), -EFAULT);
}

// The doubleword accessors: both words in memory order, high one first;
// a fault on either word fails the access, a load leaving its result
// unwritten, a store that straddles the edge having written its first word.
KTEST(usercopy, doubleword_accessors_at_the_unmapped_page)
{
    ktest_user_page m;
    static const struct {
        unsigned before; // bytes left before the edge
        bool ok;
        unsigned stored; // bytes a store writes before it faults
    } cases[] = {{8, true, 8}, {12, true, 8}, {10, true, 8}, {4, false, 4}, {6, false, 4}, {0, false, 0}};
    static const u8 pattern[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    for (const auto &c : cases) {
        char *at = user_edge() - c.before;
        const unsigned have = c.before < 8 ? c.before : 8;
        memcpy(m.kernel(4096 - c.before), pattern, have);
        u64 v = 0x1122334455667788ull;
        KT_EXPECT_EQ(__get_user_u64(&v, at), c.ok);
        KT_EXPECT_EQ(v, c.ok ? 0x0123456789abcdefull : 0x1122334455667788ull);
        memset(m.kernel(4096 - c.before), 0xee, have);
        KT_EXPECT_EQ(__put_user_u64(0xfedcba9876543210ull, at), c.ok);
        static const u8 back[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
        unsigned bad = 0;
        // Bytes past the stored ones stay as they were, where the faulting
        // word lies wholly past the edge.
        const unsigned checked = c.before % 4 ? c.stored : have;
        for (unsigned k = 0; k < checked; k++)
            bad += m.kernel(4096 - c.before)[k] != (k < c.stored ? back[k] : 0xee);
        KT_EXPECT_EQ(bad, 0u);
    }
}

KTEST(usercopy, strings_running_into_the_unmapped_page)
{
    ktest_user_page m;
    static const char qs[] = "qqqqqqqqqq";
    unsigned bad = 0;
    for (unsigned gap = 0; gap < 6; gap++)        // bytes between terminator and edge
        for (unsigned len = 0; len < 11; len++) { // string length
            char *start = place_before(user_edge() - gap, qs + 10 - len, len + 1);
            // Word-aligned, so the copy takes whole words up to the fault.
            alignas(4) char dst[32];
            memset(dst, '#', sizeof(dst));
            bad += strnlen_user(start, 100) != (long)len + 1;
            bad += strncpy_from_user(dst, start, 100) != (long)len;
            bad += memcmp(dst, qs, len) != 0 || dst[len] != 0;
            // Unterminated up to the edge: a fault, unless count ends first.
            memset(m.kernel(4096 - gap - len - 1), 'q', gap + len + 1);
            bad += strnlen_user(start, 100) != 0;
            bad += strncpy_from_user(dst, start, 100) != -EFAULT;
            const long room = (long)(gap + len + 1);
            bad += strnlen_user(start, room) != room + 1;
            bad += strncpy_from_user(dst, start, room) != room;
            bad += strncpy_from_user(dst + 1, start, 100) != -EFAULT;
        }
    KT_EXPECT_EQ(bad, 0u);
    KT_EXPECT_EQ(strnlen_user(user_edge(), 10), 0l);
    KT_EXPECT_EQ(strncpy_from_user(m.user(0), user_edge(), 10), (long)-EFAULT);
}

KTEST(usercopy, iterators_stop_at_a_faulting_vector)
{
    ktest_user_page m;
    unsigned char src[72], dst[72];
    for (int k = 0; k < 72; k++)
        src[k] = (unsigned char)(k + 1);
    iov_iter it;
    // A second vector wholly on the unmapped page: the copy ends with the
    // first, and the iterator stands at the second.
    iovec out[2] = {{m.user(100), 40}, {user_edge(), 32}};
    iov_iter_init(&it, ITER_DEST, out, 2, 72);
    KT_EXPECT_EQ(_copy_to_iter(src, 72, &it), 40ul);
    KT_EXPECT_EQ(memcmp(m.kernel(100), src, 40), 0);
    KT_EXPECT_EQ(it.count, 32ul);
    KT_EXPECT(it.iov == out + 1);
    KT_EXPECT_EQ(it.iov_offset, 0ul);
    // Reading stops exactly at the edge, 8 bytes into the second vector;
    // the full form then leaves the iterator where it was.
    memcpy(m.kernel(4096 - 8), src + 40, 8);
    iovec in[2] = {{m.user(100), 40}, {user_edge() - 8, 32}};
    iov_iter_init(&it, ITER_SOURCE, in, 2, 72);
    KT_EXPECT(!_copy_from_iter_full(dst, 72, &it));
    KT_EXPECT_EQ(it.count, 72ul);
    KT_EXPECT(it.iov == in);
    KT_EXPECT_EQ(it.iov_offset, 0ul);
    KT_EXPECT_EQ(_copy_from_iter(dst, 72, &it), 48ul);
    KT_EXPECT_EQ(memcmp(dst, src, 48), 0);
    KT_EXPECT_EQ(it.count, 24ul);
}

namespace {

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

ktest::usercopy_abort_record checked(const void *p, unsigned long n, bool to_user)
{
    ktest::usercopy_abort_seen = {};
    __check_object_size(p, n, to_user);
    return ktest::usercopy_abort_seen;
}

} // namespace

// A name copied into a held object: inside the cache's window it copies
// unreported; a count past the window is refused as by the general check.
KTEST(usercopy, string_copy_into_a_held_object_keeps_the_window)
{
    ktest_user_page m;
    kmem_cache *s = kmem_cache_create_usercopy("ktest_names", 64, 0, 0, 16, 48, nullptr);
    KT_EXPECT(s != nullptr);
    if (!s)
        return;
    char *o = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
    char *src = place_before(user_edge(), "fixture", 8);
    ktest::usercopy_abort_seen = {};
    KT_EXPECT_EQ(strncpy_from_user_object(s, o, o + 16, src, 48), 7l);
    KT_EXPECT_STREQ(o + 16, "fixture");
    KT_EXPECT_EQ(ktest::usercopy_abort_seen.count, 0);
    KT_EXPECT_EQ(strncpy_from_user_object(s, o, o + 16, src, 49), 7l);
    KT_EXPECT_EQ(ktest::usercopy_abort_seen.count, 1);
    KT_EXPECT_STREQ(ktest::usercopy_abort_seen.name, "SLUB object");
    KT_EXPECT_STREQ(ktest::usercopy_abort_seen.detail, "ktest_names");
    KT_EXPECT_EQ(ktest::usercopy_abort_seen.offset, 16ul);
    KT_EXPECT_EQ(ktest::usercopy_abort_seen.len, 49ul);
    KT_EXPECT(!ktest::usercopy_abort_seen.to_user);
    ktest::usercopy_abort_seen = {};
    KT_EXPECT_EQ(strncpy_from_user_object(s, o, o + 8, src, 8), 7l);
    KT_EXPECT_EQ(ktest::usercopy_abort_seen.count, 1);
    KT_EXPECT_EQ(ktest::usercopy_abort_seen.offset, 8ul);
    ktest::usercopy_abort_seen = {};
    kmem_cache_free(s, o);
    kmem_cache_destroy(s);
}

KTEST(usercopy, string_copy_nofault_cuts_at_count_and_refuses_user_sources)
{
    char dst[8];
    memset(dst, '#', sizeof(dst));
    static const char six[] = "abcdef", two[] = "ab";
    KT_EXPECT_EQ(kernel_string_copy_nofault(dst, six, 4), 4l);
    KT_EXPECT(memcmp(dst, "abc\0#", 5) == 0);
    KT_EXPECT_EQ(kernel_string_copy_nofault(dst, two, 4), 3l);
    KT_EXPECT_STREQ(dst, "ab");
    KT_EXPECT_EQ(kernel_string_copy_nofault(dst, six, 0), 0l);
    KT_EXPECT_EQ(kernel_string_copy_nofault(dst, reinterpret_cast<void *>(0x10000000), 4), (long)-ERANGE);
    // A page past a vmalloc area is its unmapped guard.
    char *v = static_cast<char *>(vmalloc(4096));
    KT_EXPECT(v != nullptr);
    if (!v)
        return;
    memcpy(v + 4094, "xy", 2);
    memset(dst, '#', sizeof(dst));
    KT_EXPECT_EQ(kernel_string_copy_nofault(dst, v + 4094, 8), (long)-EFAULT);
    KT_EXPECT(memcmp(dst, "xy\0", 3) == 0);
    KT_EXPECT_EQ(kernel_write_nofault(v + 4092, "abcdefgh", 8), (long)-EFAULT);
    KT_EXPECT_EQ(kernel_write_nofault(v + 100, "abcdefghijk", 11), 0l);
    KT_EXPECT(memcmp(v + 100, "abcdefghijk", 11) == 0);
    vfree(v);
}

KTEST(usercopy, object_check_stops_bad_stack_null_and_text_ranges)
{
    unsigned char local[32] = {};
    KT_EXPECT_EQ(checked(local, sizeof(local), true).count, 0);
    KT_EXPECT_EQ(checked(nullptr, 0, true).count, 0); // size 0: no test

    auto *stack_end = static_cast<unsigned char *>(get_current()->stack) + THREAD_SIZE_BYTES;
    ktest::usercopy_abort_record r = checked(stack_end - 8, 16, true);
    KT_EXPECT_EQ(r.count, 1);
    KT_EXPECT_STREQ(r.name, "process stack");
    KT_EXPECT(r.to_user);
    KT_EXPECT_EQ(r.offset, 0ul);
    KT_EXPECT_EQ(r.len, 16ul);

    r = checked(reinterpret_cast<void *>(16), 4, false);
    KT_EXPECT_EQ(r.count, 1);
    KT_EXPECT_STREQ(r.name, "null address");
    KT_EXPECT_EQ(r.offset, 16ul);

    r = checked(reinterpret_cast<void *>(0xfffffff0), 32, false);
    KT_EXPECT_STREQ(r.name, "wrapped address");

    const void *text = reinterpret_cast<const void *>(&usercopy_stack_check);
    r = checked(text, 8, true);
    KT_EXPECT_EQ(r.count, 1);
    KT_EXPECT_STREQ(r.name, "kernel text");
    KT_EXPECT_EQ(r.offset, reinterpret_cast<unsigned long>(text) - 0xc0000000ul);

    // A slab object inside its cache's window passes.
    void *obj = kmalloc(64, GFP_KERNEL);
    KT_EXPECT_EQ(checked(obj, 64, true).count, 0);
    kfree(obj);
}

KTEST(usercopy, option_refuses_text_that_is_no_boolean)
{
    u64 seq = log_seq();
    char bad[] = "maybe";
    KT_EXPECT_EQ(usercopy_option_parse(bad), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "usercopy: Invalid option string for hardened_usercopy: 'maybe'"), 1);
    KT_EXPECT(usercopy_checks_wanted);
    auto *stack_end = static_cast<unsigned char *>(get_current()->stack) + THREAD_SIZE_BYTES;
    KT_EXPECT_EQ(checked(stack_end - 2, 4, false).count, 1); // the checks stay on
    char off[] = "off";
    KT_EXPECT_EQ(usercopy_option_parse(off), 1);
    KT_EXPECT(!usercopy_checks_wanted);
    char on[] = "on";
    KT_EXPECT_EQ(usercopy_option_parse(on), 1);
    KT_EXPECT(usercopy_checks_wanted);
}

// The page dump names a file page's owner, marks an anonymous page, and
// reads a poisoned descriptor without following anything from it.
KTEST(usercopy, page_dump_names_the_owner_and_survives_a_poisoned_descriptor)
{
    file *f = shmem_file_setup("ktdump", 4096, 0);
    KT_ASSERT(!IS_ERR(f));
    page *pg = shmem_read_mapping_page_gfp(f->f_pagecache, 0, GFP_KERNEL);
    KT_ASSERT(!IS_ERR(pg));
    u64 seq = log_seq();
    dump_page(pg, "ktest file page");
    KT_EXPECT_EQ(ktest_log_count(seq, "dentry name:\"ktdump\""), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "page dumped because: ktest file page"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "raw: "), 2); // 36 bytes: two rows
    put_page(pg);
    fput(f);

    page *anon = alloc_page(GFP_KERNEL);
    KT_ASSERT(anon != nullptr);
    static int fake_anon_vma;
    anon->mapping = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(&fake_anon_vma) + 1);
    seq = log_seq();
    dump_page(anon, nullptr);
    KT_EXPECT_EQ(ktest_log_count(seq, "anon flags: "), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "page dumped because"), 0);
    anon->mapping = nullptr;
    put_page(anon);

    static page poisoned;
    memset(&poisoned, 0xff, sizeof(poisoned));
    seq = log_seq();
    dump_page(&poisoned, "poison");
    KT_EXPECT_EQ(ktest_log_count(seq, "is uninitialized and poisoned"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "raw: ffffffff ffffffff"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "page->mem_cgroup"), 0);
}
