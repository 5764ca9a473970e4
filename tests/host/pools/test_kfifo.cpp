/*
 * Checks the ring-buffer queue in its plain, record, user-copy and scatter-gather forms. Most
 * tests lay the queue over a small local array, so they can inspect the stored bytes or set `in`
 * and `out` to reach a wrap directly. The two counts run freely and are masked only to find a
 * slot, which makes their difference the fill level. Record calls put a one- or two-byte length
 * header before each payload, and the DMA calls work as a prepare step, a transfer and a later
 * move of the counts.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <csignal>
#include "support/pa_fixture.h"
#include <morvu/kfifo.h>
#include <morvu/scatterlist.h>
#include <morvu/slab.h>
#include "seam/seam.h"
#include "seam/seam_pools.h"

namespace {

// Removes up to `n` bytes and returns what was really there, so a short queue gives a short
// string. It needs one-byte elements and `n` no larger than 512.
std::string take(kfifo *f, unsigned int n)
{
    char buf[512];
    unsigned int got = __kfifo_out(f, buf, n);
    return std::string(buf, got);
}

TEST(Kfifo, capacity_rounding_and_limits)
{
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 100, 1, GFP_KERNEL), 0);
    // Allocation rounds the size up to a power of two: 100 becomes 128, so the mask is 127.
    // Wrapping an existing buffer, further down, has to round down instead: 100 bytes give 64
    // elements.
    EXPECT_EQ(f.mask, 127u);
    __kfifo_free(&f);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.mask, 0u);

    // A queue needs at least two elements, so 1 and 0 are refused, and the failure leaves no
    // buffer pointer behind.
    EXPECT_EQ(__kfifo_alloc(&f, 1, 1, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(__kfifo_alloc(&f, 0, 1, GFP_KERNEL), -EINVAL);
    // The product does not fit in 32 bits, where it would become 0, so this must fail and not end
    // in a tiny buffer with a huge mask.
    EXPECT_EQ(__kfifo_alloc(&f, 1u << 20, 1u << 13, GFP_KERNEL), -ENOMEM); // 2^33 bytes
    EXPECT_EQ(f.mask, 0u);
    EXPECT_EQ(f.data, nullptr);
    seam_fail_allocations_after(0);
    EXPECT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), -ENOMEM);
    seam_fail_allocations_after(-1);

    unsigned char buf[100];
    EXPECT_EQ(__kfifo_init(&f, buf, 100, 1), 0);
    EXPECT_EQ(f.mask, 63u);
    // The size is in bytes and the mask in elements: 64 / 4 = 16 elements, mask 15.
    EXPECT_EQ(__kfifo_init(&f, buf, 64, 4), 0);
    EXPECT_EQ(f.mask, 15u);
    EXPECT_EQ(__kfifo_init(&f, buf, 1, 1), -EINVAL);
    // A refused buffer also resets the mask, which was 15 from the call before.
    EXPECT_EQ(f.mask, 0u);
    EXPECT_EQ(__kfifo_init(&f, buf, 0, 1), -EINVAL);
}

TEST(Kfifo, data_wraps_around_the_buffer_end)
{
    unsigned char buf[8];
    kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
    // Input beyond the free space is cut, not refused: 8 of the 10 bytes go in. After three are
    // taken, three of the next five fit, and they land at the start of the array.
    EXPECT_EQ(__kfifo_in(&f, "abcdefghij", 10), 8u);
    EXPECT_EQ(take(&f, 3), "abc");
    EXPECT_EQ(__kfifo_in(&f, "12345", 5), 3u);
    EXPECT_EQ(memcmp(buf, "123", 3), 0); // really wrapped
    char peek[4];
    // Peeking copies without moving `out`, so the read below starts at "d" again.
    EXPECT_EQ(__kfifo_out_peek(&f, peek, 4), 4u);
    EXPECT_EQ(std::string(peek, 4), "defg");
    EXPECT_EQ(take(&f, 20), "defgh123");
    EXPECT_EQ(kfifo_len(&f), 0u);
}

TEST(Kfifo, counts_survive_the_32_bit_wrap)
{
    unsigned char buf[8];
    kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
    // `out` is at slot 4 and `in` at slot 6 under mask 7, with `in` two steps short of 2^32.
    // Adding six elements carries it through zero to 4. Unsigned subtraction keeps the length
    // right, and the slots stay in step because the capacity is a power of two.
    f.in = 0xfffffffeu;
    f.out = 0xfffffffcu;
    EXPECT_EQ(kfifo_len(&f), 2u);
    EXPECT_EQ(kfifo_unused(&f), 6u);
    buf[4] = 'x';
    buf[5] = 'y';
    EXPECT_EQ(__kfifo_in(&f, "ABCDEFG", 7), 6u);
    EXPECT_EQ(f.in, 4u);
    EXPECT_EQ(take(&f, 8), "xyABCDEF");
}

TEST(Kfifo, elements_move_whole)
{
    u32 buf[4];
    kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), sizeof(u32)), 0);
    const u32 in[] = {1, 2, 3, 4, 5};
    // Counts here are in elements, not bytes. Four slots hold three values; after two leave, the
    // next two values go to slots 3 and 0.
    EXPECT_EQ(__kfifo_in(&f, in, 3), 3u);
    u32 out[5] = {};
    EXPECT_EQ(__kfifo_out(&f, out, 2), 2u);
    EXPECT_EQ(__kfifo_in(&f, in + 3, 2), 2u); // wraps
    EXPECT_EQ(__kfifo_out(&f, out, 5), 3u);
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(out[1], 4u);
    EXPECT_EQ(out[2], 5u);
}

TEST(Kfifo, record_length_is_cut_to_the_header_maximum)
{
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 512, 1, GFP_KERNEL), 0);
    unsigned char rec[300];
    for (int i = 0; i < 300; i++)
        rec[i] = (unsigned char)i;
    // A one-byte header can state at most 255, so the rest of the 300 bytes is not stored. The
    // fill level is 256 because the header takes queue space too.
    EXPECT_EQ(__kfifo_in_r(&f, rec, 300, 1), 255u);
    EXPECT_EQ(static_cast<unsigned char *>(f.data)[0], 255);
    EXPECT_EQ(kfifo_len(&f), 256u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 255u);
    unsigned char out[300];
    EXPECT_EQ(__kfifo_out_r(&f, out, sizeof(out), 1), 255u);
    EXPECT_EQ(memcmp(out, rec, 255), 0);
    EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
    __kfifo_free(&f);

    unsigned char small[16];
    ASSERT_EQ(__kfifo_init(&f, small, sizeof(small), 1), 0);
    // A record goes in whole or not at all: 16 + 1 bytes exceed the 16-byte queue and nothing is
    // stored, while 15 + 1 fills it exactly.
    EXPECT_EQ(__kfifo_in_r(&f, rec, 16, 1), 0u);
    EXPECT_EQ(kfifo_len(&f), 0u);
    EXPECT_EQ(__kfifo_in_r(&f, rec, 15, 1), 15u);
    EXPECT_EQ(kfifo_unused(&f), 0u);
}

TEST(Kfifo, two_byte_header_is_stored_low_byte_first)
{
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
    unsigned char rec[0x102] = {};
    EXPECT_EQ(__kfifo_in_r(&f, rec, 0x102, 2), 0x102u);
    auto *data = static_cast<unsigned char *>(f.data);
    // 0x102 is split into 0x02 and 0x01, low byte first, whatever the byte order of the host.
    EXPECT_EQ(data[0], 0x02);
    EXPECT_EQ(data[1], 0x01);
    EXPECT_EQ(__kfifo_len_r(&f, 2), 0x102u);
    __kfifo_free(&f);

    // A header straddling the buffer end.
    unsigned char buf[16];
    ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
    f.in = f.out = 15;
    // With both counts at 15 the queue is empty and the next write starts in the last slot. The
    // low header byte goes to `buf[15]`, the high one to `buf[0]`, and the payload follows from
    // `buf[1]`.
    EXPECT_EQ(__kfifo_in_r(&f, "hello", 5, 2), 5u);
    EXPECT_EQ(buf[15], 5);
    EXPECT_EQ(buf[0], 0);
    char out[8];
    EXPECT_EQ(__kfifo_out_r(&f, out, sizeof(out), 2), 5u);
    EXPECT_EQ(std::string(out, 5), "hello");
}

TEST(Kfifo, short_destination_discards_the_rest_of_the_record)
{
    unsigned char buf[64];
    kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
    char out[16];
    EXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 0u);
    EXPECT_EQ(__kfifo_out_peek_r(&f, out, 4, 1), 0u);
    ASSERT_EQ(__kfifo_in_r(&f, "0123456789", 10, 1), 10u);
    ASSERT_EQ(__kfifo_in_r(&f, "next", 4, 1), 4u);
    // The peek keeps the record, so the level stays at (1 + 10) + (1 + 4) = 16. The read below
    // copies four bytes but drops all eleven, so the next read starts at the header of "next" and
    // not in the middle of the digits.
    EXPECT_EQ(__kfifo_out_peek_r(&f, out, 4, 1), 4u);
    EXPECT_EQ(kfifo_len(&f), 16u);
    EXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 4u);
    EXPECT_EQ(std::string(out, 4), "0123");
    EXPECT_EQ(__kfifo_out_r(&f, out, sizeof(out), 1), 4u);
    EXPECT_EQ(std::string(out, 4), "next");

    ASSERT_EQ(__kfifo_in_r(&f, "skipme", 6, 1), 6u);
    __kfifo_skip_r(&f, 1);
    EXPECT_EQ(kfifo_len(&f), 0u);
}

TEST(Kfifo, user_copies_stop_at_a_fault)
{
    u32 buf[8];
    kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), sizeof(u32)), 0);
    unsigned char src[16];
    for (int i = 0; i < 16; i++)
        src[i] = (unsigned char)i;
    unsigned int copied = 99;
    seam_set_user_fault(src + 6); // the second element is only half readable
    EXPECT_EQ(__kfifo_from_user(&f, src, 16, &copied), -EFAULT);
    // `copied` is in bytes while the queue length is in elements. Six readable bytes hold one
    // whole four-byte element, so one is kept although the call reports a fault.
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(kfifo_len(&f), 1u);
    seam_set_user_fault(nullptr);
    EXPECT_EQ(__kfifo_from_user(&f, src, 14, &copied), 0); // 3 whole elements
    EXPECT_EQ(copied, 12u);
    EXPECT_EQ(kfifo_len(&f), 4u);

    unsigned char dst[16];
    seam_set_user_fault(dst + 8);
    EXPECT_EQ(__kfifo_to_user(&f, dst, 16, &copied), -EFAULT);
    // The two elements that arrived before the fault are consumed, so a retry continues with the
    // third. That is why the final comparison starts at `src + 4`: the queue then holds the second
    // and third elements of the later copy.
    EXPECT_EQ(copied, 8u);
    EXPECT_EQ(kfifo_len(&f), 2u);
    seam_set_user_fault(nullptr);
    EXPECT_EQ(__kfifo_to_user(&f, dst, 16, &copied), 0);
    EXPECT_EQ(copied, 8u);
    EXPECT_EQ(memcmp(dst, src + 4, 8), 0);
}

TEST(Kfifo, record_user_copies_do_not_advance_on_a_fault)
{
    unsigned char buf[32];
    kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
    char src[8] = "record";
    unsigned int copied = 99;
    seam_set_user_fault(src + 3);
    EXPECT_EQ(__kfifo_from_user_r(&f, src, 6, &copied, 1), -EFAULT);
    // Unlike the element copy above, a faulting record copy leaves nothing behind, since a partial
    // payload would not match its header.
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(kfifo_len(&f), 0u);
    seam_set_user_fault(nullptr);
    EXPECT_EQ(__kfifo_from_user_r(&f, src, 6, &copied, 1), 0);
    EXPECT_EQ(copied, 6u);
    // The record needs 31 bytes and 25 are free. Lack of room is reported as success with `copied`
    // at 0, so callers have to look at both values.
    EXPECT_EQ(__kfifo_from_user_r(&f, src, 30, &copied, 1), 0); // does not fit
    EXPECT_EQ(copied, 0u);

    char dst[8];
    seam_set_user_fault(dst);
    EXPECT_EQ(__kfifo_to_user_r(&f, dst, 8, &copied, 1), -EFAULT);
    EXPECT_EQ(kfifo_len(&f), 7u);
    seam_set_user_fault(nullptr);
    // A short destination gets three of the six bytes and the remainder of the record is dropped,
    // leaving the queue empty.
    EXPECT_EQ(__kfifo_to_user_r(&f, dst, 3, &copied, 1), 0);
    EXPECT_EQ(copied, 3u);
    EXPECT_EQ(kfifo_len(&f), 0u);
    EXPECT_EQ(__kfifo_to_user_r(&f, dst, 3, &copied, 1), 0);
    EXPECT_EQ(copied, 0u);
}

// Scatter-gather descriptions need buffers with pages: fixture memory.
class KfifoDma : public ::testing::Test {
protected:
    void SetUp() override { mem.setup(16); }
    pa_memory mem;
};
using KfifoDmaDeathTest = KfifoDma;

TEST_F(KfifoDma, description_splits_at_the_buffer_end)
{
    auto *buf = reinterpret_cast<unsigned char *>(__get_free_pages(GFP_KERNEL, 1));
    ASSERT_NE(buf, nullptr);
    kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, 8192, 1), 0);
    sg_entry sgl[4];

    // Inside the buffer, across the page boundary: one merged entry.
    f.in = f.out = 4000;
    sg_init_table(sgl, 4);
    // The two pages are contiguous, so 4000 to 4200 is one piece although it crosses the boundary
    // at 4096.
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sgl, 4, 200), 1u);
    EXPECT_EQ(sg_virt(&sgl[0]), buf + 4000);
    EXPECT_EQ(sgl[0].length, 200u);

    // Wrapping: the tail of the buffer, then its start.
    f.in = f.out = 8000;
    sg_init_table(sgl, 4);
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sgl, 4, 400), 2u);
    // 8192 - 8000 = 192 bytes remain before the end of the buffer; the other 400 - 192 = 208 go to
    // its start.
    EXPECT_EQ(sg_virt(&sgl[0]), buf + 8000);
    EXPECT_EQ(sgl[0].length, 192u);
    EXPECT_EQ(sg_virt(&sgl[1]), buf);
    EXPECT_EQ(sgl[1].length, 208u);
    EXPECT_EQ(f.in, 8000u); // the caller moves the counts after the transfer

    // Only one entry available: only the first piece is described.
    sg_init_table(sgl, 1);
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sgl, 1, 400), 1u);
    f.in += 400;

    sg_init_table(sgl, 4);
    // The request for 1000 is limited to the 400 bytes queued, which still wrap and so need two
    // entries.
    EXPECT_EQ(__kfifo_dma_out_prepare(&f, sgl, 4, 1000), 2u);
    EXPECT_EQ(sgl[0].length + sgl[1].length, 400u);
    free_pages(reinterpret_cast<unsigned long>(buf), 1);
}

TEST_F(KfifoDma, records_leave_room_for_the_header)
{
    auto *buf = reinterpret_cast<unsigned char *>(get_zeroed_page(GFP_KERNEL));
    ASSERT_NE(buf, nullptr);
    kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, 64, 1), 0);
    sg_entry sgl[2];
    sg_init_table(sgl, 2);
    EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sgl, 2, 64, 1), 0u); // no room for the header
    // The payload is described from `buf + 1`, leaving the header slot free. The header is written
    // at the finish step, when the transferred length is known, and `in` moves by 11 then.
    EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sgl, 2, 10, 1), 1u);
    EXPECT_EQ(sg_virt(&sgl[0]), buf + 1);
    memcpy(buf + 1, "0123456789", 10); // the "device" writes
    __kfifo_dma_in_finish_r(&f, 10, 1);
    EXPECT_EQ(buf[0], 10);
    EXPECT_EQ(kfifo_len(&f), 11u);

    sg_init_table(sgl, 2);
    EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sgl, 2, 11, 1), 0u); // more than is filled
    EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sgl, 2, 10, 1), 1u);
    EXPECT_EQ(sg_virt(&sgl[0]), buf + 1);
    // No length is passed: the finish step reads it from the stored header, so the header has to
    // stay intact during the transfer.
    __kfifo_dma_out_finish_r(&f, 1);
    EXPECT_EQ(kfifo_len(&f), 0u);
    free_page(reinterpret_cast<unsigned long>(buf));
}

TEST_F(KfifoDmaDeathTest, record_prepare_needs_an_entry)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The four-byte record and its header would fit in the 16-byte queue, so the abort comes from
    // the entry count of zero. If the setup fails the block ends normally and the test fails.
    EXPECT_EXIT(
        {
            auto *buf = reinterpret_cast<unsigned char *>(get_zeroed_page(GFP_KERNEL));
            kfifo f;
            if (buf && __kfifo_init(&f, buf, 16, 1) == 0)
                (void)__kfifo_dma_in_prepare_r(&f, nullptr, 0, 4, 1);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

} // namespace
