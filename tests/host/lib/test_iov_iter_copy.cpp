// Iterator copies: user vectors that fault part-way, the all-or-nothing
// forms, discard sinks, page copies and their range check, zeroing, the
// atomic copy and the checksumming forms.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include "support/pa_fixture.h"
#include "support/user_pages.h"
#include "seam/seam.h"
#include <morvu/uio.h>
#include <morvu/checksum.h>
#include <morvu/string.h>
#include <morvu/sched.h>

namespace {
struct iov_iter_copy : ::testing::Test {
    // gtest builds a new fixture object for each test, so every test starts from page memory that
    // SetUp has just set up.
    pa_memory mem;
    void SetUp() override { mem.setup(16); }
    // Searches the whole log gathered so far, so clear the log before the call being checked;
    // otherwise an earlier warning would satisfy the test.
    static bool warned() { return std::string(seam_log()).find("WARNING") != std::string::npos; }
};

// Reference Internet checksum of a buffer, folded.
u16 ref_csum(const unsigned char *p, size_t n)
{
    u32 s = 0;
    // With k + 1 < n, a length of 0 or 1 skips the loop; n - 1 would wrap round for an empty
    // buffer.
    for (size_t k = 0; k + 1 < n; k += 2)
        s += (u32)(p[k] << 8 | p[k + 1]);
    // An odd last byte counts as the high half of a word padded with zero: bytes 01 02 03 sum to
    // 0x0102 + 0x0300 = 0x0402, giving 0xfbfd.
    if (n & 1)
        s += (u32)p[n - 1] << 8;
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1. A u32 holds
    // 65,537 words before a carry is lost, far above the lengths used here.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}
} // namespace

TEST_F(iov_iter_copy, into_user_vectors_stops_at_the_unmapped_one)
{
    user_fault_area a;
    unsigned char src[300];
    for (int k = 0; k < 300; k++)
        src[k] = (unsigned char)k;
    // The mapped bytes end at edge(), so the first vector is wholly writable and the second faults
    // on its first byte.
    iovec v[2] = {{a.edge() - 100, 100}, {a.edge(), 100}};
    iov_iter it;
    iov_iter_init(&it, ITER_DEST, v, 2, 200);
    EXPECT_EQ(_copy_to_iter(src, 200, &it), 100u);
    EXPECT_EQ(memcmp(a.edge() - 100, src, 100), 0);
    // A piece that is used up is stepped over at once, even though the next one cannot be written.
    EXPECT_EQ(it.iov, &v[1]);
    EXPECT_EQ(it.iov_offset, 0u);
    EXPECT_EQ(it.count, 100u);
    // Part-way into a piece: the iterator stands after the last byte moved.
    iovec w[1] = {{a.edge() - 40, 100}};
    iov_iter_init(&it, ITER_DEST, w, 1, 100);
    const size_t n = _copy_to_iter(src, 100, &it);
    // Only an upper bound: 40 bytes are mapped, but the copy may give up before the last of them.
    // Whatever it returns must match the iterator's movement exactly.
    EXPECT_LE(n, 40u);
    EXPECT_EQ(it.iov_offset, n);
    EXPECT_EQ(it.count, 100 - n);
}

TEST_F(iov_iter_copy, from_user_vectors_and_the_full_form)
{
    user_fault_area a;
    memset(a.edge() - 64, 0x77, 64);
    // Of the 96 bytes described, 64 can be read: all 32 of the first vector and the first 32 of
    // the second.
    iovec v[2] = {{a.edge() - 64, 32}, {a.edge() - 32, 64}};
    iov_iter it;
    unsigned char dst[96];
    iov_iter_init(&it, ITER_SOURCE, v, 2, 96);
    // Fails midway: false, iterator unchanged.
    EXPECT_FALSE(_copy_from_iter_full(dst, 96, &it));
    EXPECT_EQ(it.iov, &v[0]);
    EXPECT_EQ(it.iov_offset, 0u);
    EXPECT_EQ(it.count, 96u);
    EXPECT_FALSE(_copy_from_iter_full_nocache(dst, 96, &it));
    EXPECT_EQ(it.count, 96u);
    // More than the iterator holds: false before copying anything.
    memset(dst, 0, sizeof(dst));
    // The failed calls above may have left 0x77 in dst, so it is zeroed first; a zero in dst[0]
    // then shows that this request moved nothing.
    EXPECT_FALSE(_copy_from_iter_full(dst, 97, &it));
    EXPECT_EQ(dst[0], 0);
    // What fits: all of it, and the iterator advances.
    EXPECT_TRUE(_copy_from_iter_full(dst, 64, &it));
    // The iterator was not set up again after the three refusals, so this also shows that they
    // left it usable.
    EXPECT_EQ(it.count, 32u);
    EXPECT_EQ(it.iov, &v[1]);
    EXPECT_EQ(it.iov_offset, 32u);
    EXPECT_EQ(dst[63], 0x77);
    // The plain form stops short at the fault.
    iov_iter_init(&it, ITER_SOURCE, v, 2, 96);
    EXPECT_EQ(_copy_from_iter(dst, 96, &it), 64u);
    EXPECT_EQ(it.count, 32u);
    iov_iter_init(&it, ITER_SOURCE, v, 2, 96);
    EXPECT_EQ(_copy_from_iter_flushcache(dst, 96, &it), 64u);
    // A vector outside user memory moves nothing.
    iovec bad = {reinterpret_cast<void *>(USER_SPACE_END - 4), 8};
    iov_iter_init(&it, ITER_SOURCE, &bad, 1, 8);
    // The vector starts 4 bytes short of USER_SPACE_END and runs past it, yet the result is 0 and
    // not 4.
    EXPECT_EQ(_copy_from_iter(dst, 8, &it), 0u);
}

TEST_F(iov_iter_copy, discard_and_refused_kinds)
{
    iov_iter it;
    iov_iter_discard(&it, ITER_DEST, 150);
    unsigned char buf[200];
    EXPECT_EQ(_copy_to_iter(buf, 100, &it), 100u);
    EXPECT_EQ(it.count, 50u);
    // 80 bytes are asked for but 50 remain, so the request is cut to the count.
    EXPECT_EQ(iov_iter_zero(80, &it), 50u);
    EXPECT_EQ(it.count, 0u);
    // A count above zero makes the 0 returned below come from the refused kind and not from an
    // empty iterator.
    iov_iter_discard(&it, ITER_DEST, 10);
    seam_log_clear();
    iter_csum_state cs = {0, 0};
    EXPECT_EQ(csum_and_copy_to_iter(buf, 5, &cs, &it), 0u);
    EXPECT_TRUE(warned());
    page *p = alloc_page(GFP_KERNEL);
    EXPECT_EQ(copy_page_to_iter(p, 0, 30, &it), 10u) << "a discard sink only loses count";
    EXPECT_EQ(it.count, 0u);
    // The page copy above used up the count, so it is filled again for the same reason.
    iov_iter_discard(&it, ITER_DEST, 10);
    seam_log_clear();
    EXPECT_EQ(copy_page_from_iter(p, 0, 5, &it), 0u);
    EXPECT_TRUE(warned());
    seam_log_clear();
    EXPECT_EQ(iov_iter_copy_from_user_atomic(p, &it, 0, 5), 0u);
    EXPECT_TRUE(warned());
    // The death test runs in a child process, so the page is still there for this process to free.
    EXPECT_DEATH(iov_iter_discard(&it, ITER_SOURCE, 1), "");
    __free_page(p);
}

TEST_F(iov_iter_copy, page_copies_check_the_page_range)
{
    page *p = alloc_page(GFP_KERNEL);
    unsigned char *kp = static_cast<unsigned char *>(page_address(p));
    for (int k = 0; k < 4096; k++)
        kp[k] = (unsigned char)(k * 3);
    unsigned char out[300];
    kvec v = {out, sizeof(out)};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(out));
    seam_log_clear();
    // 4000 + 200 = 4200 passes the 4,096-byte page, so the request is refused whole, not
    // shortened, and the count stays at 300.
    EXPECT_EQ(copy_page_to_iter(p, 4000, 200, &it), 0u);
    EXPECT_TRUE(warned());
    EXPECT_EQ(it.count, 300u);
    // 3900 + 196 = 4096 ends exactly on the page boundary, which is allowed.
    EXPECT_EQ(copy_page_to_iter(p, 3900, 196, &it), 196u);
    EXPECT_EQ(memcmp(out, kp + 3900, 196), 0);
    // A compound page allows the range from its head.
    page *c = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    // Set up again because 104 bytes remain, which would cut the 200-byte copy short.
    iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(out));
    EXPECT_EQ(copy_page_to_iter(c, 4000, 200, &it), 200u);
    seam_log_clear();
    // Counted from the head this is 4096 + 4000 + 200 = 8296, beyond the 8,192 bytes of the two
    // pages.
    EXPECT_EQ(copy_page_to_iter(c + 1, 4000, 200, &it), 0u) << "from the tail, the range passes the end";
    EXPECT_TRUE(warned());
    // Into the page.
    memset(out, 0xab, sizeof(out));
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, sizeof(out));
    EXPECT_EQ(copy_page_from_iter(p, 10, 20, &it), 20u);
    EXPECT_EQ(kp[10], 0xab);
    // Bytes 10 to 29 were written, so byte 30 must still hold the old pattern.
    EXPECT_EQ(kp[30], (unsigned char)(30 * 3));
    __free_page(p);
    __free_pages(c, 1);
}

TEST_F(iov_iter_copy, atomic_copy_leaves_the_iterator_and_faults_short)
{
    user_fault_area a;
    page *p = alloc_page(GFP_KERNEL);
    memset(a.edge() - 20, 0x42, 20);
    iovec v[2] = {{a.edge() - 20, 10}, {a.edge() - 10, 30}};
    iov_iter it;
    iov_iter_init(&it, ITER_SOURCE, v, 2, 40);
    // All 10 bytes of the first vector and the 10 mapped bytes of the second land at page offsets
    // 100 to 119.
    EXPECT_EQ(iov_iter_copy_from_user_atomic(p, &it, 100, 40), 20u);
    EXPECT_EQ(it.count, 40u);
    EXPECT_EQ(it.iov, &v[0]);
    EXPECT_EQ(static_cast<unsigned char *>(page_address(p))[119], 0x42);
    // Page faults must be enabled again even when the copy ended at a fault.
    EXPECT_FALSE(pagefault_disabled());
    __free_page(p);
}

// A page vector of two segments, the first over two pages: advanced to each
// position, then copied from without moving. Within one page the copy and
// the step are the direct ones; across a page, a segment's end or past the
// count, the walk's.
TEST_F(iov_iter_copy, page_vector_steps_and_atomic_copies_match_the_stream)
{
    page *src = alloc_pages(GFP_KERNEL, 1);
    page *dst = alloc_page(GFP_KERNEL);
    unsigned char *s = static_cast<unsigned char *>(page_address(src));
    unsigned char *d = static_cast<unsigned char *>(page_address(dst));
    for (size_t k = 0; k < 2 * PAGE_SIZE; k++)
        s[k] = (unsigned char)(k * 7 + 3);
    bvec bv[2] = {{src, 6000, 100}, {src, 10, 50}};
    // The expected bytes laid out flat, so that a position in the iterator is also an index here.
    std::vector<unsigned char> stream(s + 100, s + 6100);
    stream.insert(stream.end(), s + 50, s + 60);
    // In order: inside one page; over the page edge, since 100 + 3990 = 4090 leaves 6 bytes before
    // it; 10 bytes from each segment; exactly the second segment; the same cut from 20 to 10;
    // nothing left.
    const struct {
        size_t skip, bytes;
    } cases[] = {{0, 200}, {3990, 100}, {5990, 20}, {6000, 10}, {6000, 20}, {6010, 5}};
    for (const auto &c : cases) {
        iov_iter it;
        iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 6010);
        iov_iter_advance(&it, c.skip);
        // A position on a segment's end belongs to the next segment, so 6000 gives 1, and 6010
        // gives 2, one past the array with no segments left.
        const size_t seg = c.skip < 6000 ? 0 : c.skip < 6010 ? 1 : 2;
        EXPECT_EQ(it.bvec, &bv[seg]) << c.skip;
        EXPECT_EQ(it.iov_offset, seg == 0 ? c.skip : seg == 1 ? c.skip - 6000 : 0) << c.skip;
        EXPECT_EQ(it.nr_segs, 2 - seg) << c.skip;
        EXPECT_EQ(it.count, 6010 - c.skip);
        memset(d, 0, PAGE_SIZE);
        const size_t want = std::min(c.bytes, 6010 - c.skip);
        EXPECT_EQ(iov_iter_copy_from_user_atomic(dst, &it, 16, c.bytes), want) << c.skip;
        EXPECT_EQ(it.count, 6010 - c.skip);
        EXPECT_EQ(it.bvec, &bv[seg]);
        for (size_t k = 0; k < want; k++)
            EXPECT_EQ(d[16 + k], stream[c.skip + k]) << c.skip << " " << k;
        // The page was zeroed beforehand, so a non-zero byte here would mean the copy ran past its
        // length.
        EXPECT_EQ(d[16 + want], 0) << c.skip;
        EXPECT_FALSE(pagefault_disabled());
    }
    __free_page(dst);
    __free_pages(src, 1);
}

TEST_F(iov_iter_copy, zero_fills_every_kind_and_stops_at_a_user_fault)
{
    user_fault_area a;
    memset(a.edge() - 50, 0xff, 50);
    iovec v[2] = {{a.edge() - 50, 20}, {a.edge() - 30, 60}};
    iov_iter it;
    iov_iter_init(&it, ITER_DEST, v, 2, 80);
    const size_t n = iov_iter_zero(80, &it);
    // The first vector is fully mapped, so its 20 bytes must be counted; the second may stop
    // anywhere up to the edge, at 50 in total.
    EXPECT_GE(n, 20u);
    EXPECT_LE(n, 50u);
    for (size_t k = 0; k < n; k++)
        EXPECT_EQ(a.edge()[-50 + (long)k], 0) << k;
    EXPECT_EQ(it.count, 80 - n);
    page *p = alloc_pages(GFP_KERNEL, 1);
    memset(page_address(p), 0xff, 2 * PAGE_SIZE);
    // Covers bytes 100 to 5099, across the page edge; the 0xff bytes on either side show that
    // nothing outside was cleared.
    bvec bv = {p, 5000, 100};
    iov_iter_bvec(&it, ITER_DEST, &bv, 1, 5000);
    EXPECT_EQ(iov_iter_zero(5000, &it), 5000u);
    const unsigned char *kp = static_cast<unsigned char *>(page_address(p));
    EXPECT_EQ(kp[99], 0xff);
    EXPECT_EQ(kp[100], 0);
    EXPECT_EQ(kp[5099], 0);
    EXPECT_EQ(kp[5100], 0xff);
    __free_pages(p, 1);
}

TEST_F(iov_iter_copy, checksums_combine_across_calls_and_pieces)
{
    unsigned char src[64], dst[64];
    for (int k = 0; k < 64; k++)
        src[k] = (unsigned char)(k * 37 + 1);
    kvec v[3] = {{dst, 3}, {dst + 3, 0}, {dst + 3, 61}};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, v, 3, 64);
    iter_csum_state cs = {0, 0};
    EXPECT_EQ(csum_and_copy_to_iter(src, 3, &cs, &it), 3u);
    // This call starts at odd offset 3, so its bytes fall in the opposite halves of the checksum
    // words. cs.off carries that position between calls.
    EXPECT_EQ(csum_and_copy_to_iter(src + 3, 5, &cs, &it), 5u);
    EXPECT_EQ(cs.off, 8u);
    iter_csum_state one = {0, 0};
    unsigned char dst2[8];
    kvec w = {dst2, 8};
    iov_iter it2;
    iov_iter_kvec(&it2, ITER_DEST, &w, 1, 8);
    EXPECT_EQ(csum_and_copy_to_iter(src, 8, &one, &it2), 8u);
    // Folded values are compared because unfolded 32-bit sums can differ and still stand for the
    // same checksum.
    EXPECT_EQ(csum_fold(cs.csum), csum_fold(one.csum));
    EXPECT_EQ(csum_fold(cs.csum), ref_csum(src, 8));
    EXPECT_EQ(memcmp(dst, src, 8), 0);

    // Out of the iterator, over pieces of odd lengths.
    kvec r[3] = {{src, 7}, {src + 7, 0}, {src + 7, 50}};
    // The empty piece must not disturb the sum, and the last one starts at odd offset 7.
    iov_iter_kvec(&it, ITER_SOURCE, r, 3, 57);
    u32 sum = 0;
    EXPECT_EQ(csum_and_copy_from_iter(dst, 57, &sum, &it), 57u);
    EXPECT_EQ(csum_fold(sum), ref_csum(src, 57));
    EXPECT_EQ(memcmp(dst, src, 57), 0);
    iov_iter_kvec(&it, ITER_SOURCE, r, 3, 57);
    sum = 0;
    EXPECT_FALSE(csum_and_copy_from_iter_full(dst, 58, &sum, &it));
    // Neither sum nor the iterator is reset after the refused 58 bytes, so this passes only if the
    // refusal left both usable.
    EXPECT_TRUE(csum_and_copy_from_iter_full(dst, 57, &sum, &it));
    EXPECT_EQ(csum_fold(sum), ref_csum(src, 57));
    EXPECT_EQ(it.count, 0u);
}

TEST_F(iov_iter_copy, checksummed_user_copies_count_a_faulting_piece_as_not_moved)
{
    user_fault_area a;
    unsigned char src[56];
    for (int k = 0; k < 56; k++)
        src[k] = (unsigned char)(k + 9);
    memcpy(a.edge() - 40, src, 40);
    iovec v[2] = {{a.edge() - 40, 16}, {a.edge() - 24, 40}};
    iov_iter it;
    iov_iter_init(&it, ITER_SOURCE, v, 2, 56);
    unsigned char dst[56];
    u32 sum = 0;
    // 40 bytes are mapped, but the second piece faults after 24 of its 40, so none of it is
    // counted and the result is the first piece's 16.
    EXPECT_EQ(csum_and_copy_from_iter(dst, 56, &sum, &it), 16u);
    // The sum must cover just the bytes counted, with nothing from the piece that faulted.
    EXPECT_EQ(csum_fold(sum), ref_csum(src, 16));
    EXPECT_EQ(it.count, 40u);
    iov_iter_init(&it, ITER_SOURCE, v, 2, 56);
    sum = 0;
    EXPECT_FALSE(csum_and_copy_from_iter_full(dst, 56, &sum, &it));
    EXPECT_EQ(it.count, 56u);
    iov_iter_init(&it, ITER_DEST, v, 2, 56);
    iter_csum_state cs = {0, 0};
    EXPECT_EQ(csum_and_copy_to_iter(src, 56, &cs, &it), 16u);
    // The offset moves by the counted bytes alone, keeping it in step with the sum.
    EXPECT_EQ(cs.off, 16u);
}
