// Request queues with a backlog, the big-endian counter increment and
// exclusive-or.
#include "crypto_fixture.h"

namespace {

// These helpers work on plain local objects and need no registered algorithm, so the tests use no
// fixture. The queue test walks one queue through overflow, backlog and draining, and each step
// depends on the state the one before left. The arithmetic tests compare against precomputed bytes
// at several lengths and alignments.
TEST(CryptoQueue, a_full_queue_takes_only_backloggable_requests)
{
    crypto_request_queue q;
    crypto_init_queue(&q, 1);
    crypto_request_base a = {}, b = {}, c = {}, d = {};
    c.flags = d.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
    EXPECT_EQ(crypto_enqueue_request(&q, &a), -EINPROGRESS);
    // -ENOSPC means the request was not queued, so the length stays 1 and b can be used again
    // further down.
    EXPECT_EQ(crypto_enqueue_request(&q, &b), -ENOSPC);
    EXPECT_EQ(q.qlen, 1u);
    // -EBUSY means the request was queued beyond the limit. backlog points at the first such
    // request.
    EXPECT_EQ(crypto_enqueue_request(&q, &c), -EBUSY);
    EXPECT_EQ(q.backlog, &c.list);
    EXPECT_EQ(crypto_enqueue_request(&q, &d), -EBUSY);
    EXPECT_EQ(q.backlog, &c.list); // still the first backlogged one
    // Backlogged requests count too, so the length may exceed the limit of 1.
    EXPECT_EQ(q.qlen, 3u);
    EXPECT_EQ(crypto_dequeue_request(&q), &a);
    EXPECT_EQ(q.backlog, &d.list); // c moved up
    EXPECT_EQ(crypto_dequeue_request(&q), &c);
    // With no backlogged request left, backlog points at the list head itself.
    EXPECT_EQ(q.backlog, &q.list);
    // Insertion at the head ignores the limit: d already fills the queue, yet b goes in and comes
    // out ahead of it.
    crypto_enqueue_request_head(&q, &b);
    EXPECT_EQ(crypto_dequeue_request(&q), &b);
    EXPECT_EQ(crypto_dequeue_request(&q), &d);
    EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
    EXPECT_EQ(q.qlen, 0u);
}

TEST(CryptoQueue, increments_carry_word_by_word_then_byte_by_byte)
{
    // In the third case the last four bytes wrap to zero as one word, and the carry then goes
    // through the two bytes in front: 0xff becomes 0 and 0 becomes 1.
    struct {
        std::vector<u8> in, out;
    } cases[] = {
        {std::vector<u8>(16, 0xff), std::vector<u8>(16, 0)},
        {{0, 0, 0, 0, 0xff, 0xff}, {0, 0, 0, 1, 0, 0}},
        {{0, 0xff, 0xff, 0xff, 0xff, 0xff}, {1, 0, 0, 0, 0, 0}},
        {{0x12, 0x34, 0xff, 0xff}, {0x12, 0x35, 0, 0}},
        {{0xff, 0xfe}, {0xff, 0xff}},
        {{0xff, 0xff, 0xff}, {0, 0, 0}},
        {{1, 2, 3, 4, 5, 6, 7, 0xff}, {1, 2, 3, 4, 5, 6, 8, 0}},
    };
    for (auto &c : cases) {
        // At an aligned and an odd address: words may be anywhere.
        for (unsigned int off : {0u, 1u}) {
            alignas(8) u8 buf[24] = {};
            memcpy(buf + off, c.in.data(), c.in.size());
            crypto_inc(buf + off, (unsigned int)c.in.size());
            EXPECT_EQ(std::vector<u8>(buf + off, buf + off + c.in.size()), c.out) << off;
        }
    }
}

TEST(CryptoQueue, xor_handles_every_length_and_overlap)
{
    alignas(8) u8 a[16], b[16], want[16], dst[20];
    for (int i = 0; i < 16; i++) {
        a[i] = (u8)(i * 37 + 1);
        b[i] = (u8)(i * 91 + 5);
        want[i] = a[i] ^ b[i];
    }
    // Lengths 0 to 9 cover no word, one or two four-byte words, and the tails between them.
    for (unsigned int len = 0; len <= 9; len++) {
        // Aligned words and an unaligned destination.
        for (unsigned int off : {0u, 4u, 1u}) {
            memset(dst, 0xcc, sizeof(dst));
            __crypto_xor(dst + off, a, b, len);
            EXPECT_EQ(memcmp(dst + off, want, len), 0) << len << " at " << off;
            // The byte just behind the output must keep its fill value. The farthest one is at 4 +
            // 9 = 13, inside dst.
            EXPECT_EQ(dst[off + len], 0xcc) << len << " at " << off;
        }
        alignas(4) u8 inplace[16];
        memcpy(inplace, a, 16);
        crypto_xor(inplace, b, len);
        EXPECT_EQ(memcmp(inplace, want, len), 0) << len;
        // In place, the bytes past len must still be those of a.
        EXPECT_EQ(memcmp(inplace + len, a + len, 16 - len), 0) << len;
    }
}

} // namespace
