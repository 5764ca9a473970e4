// The lockless log ring: slots and sequence numbers across wrap-around, text
// block placement, visibility rules, failure paths and appending.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include <morvu/log_ring.h>

namespace {

// Drives the log ring through reserve, fill, commit and read on rings small enough to overflow
// within a test. small_ring owns the text, descriptor and info arrays as vectors and hands their
// addresses to log_ring_init, so it must outlive the use of rb. put() stores a whole record in one
// go; get() copies one out together with the sequence number found, which may be later than the
// one asked for. Tests that need a half-finished record call reserve and commit themselves.
// Expected offsets follow from blocks of 4 bytes plus the text, rounded up to 8.
struct small_ring {
    log_ring rb;
    std::vector<char> text;
    std::vector<log_desc> descs;
    std::vector<log_record_info> infos;
    small_ring(unsigned tbits, unsigned dbits)
        : text(1u << tbits), descs(1u << dbits), infos(1u << dbits)
    {
        log_ring_init(&rb, text.data(), tbits, descs.data(), dbits, infos.data());
    }
};

// Stores one record; returns its sequence number or -1.
long long put(log_ring *rb, const std::string &s, bool final_commit = true, u32 caller = 7)
{
    log_reservation e;
    log_record_buf r;
    // Null info and buffer with a size ask for space: a successful reserve points r at the ring's
    // own info and text.
    log_record_buf_init(&r, nullptr, nullptr, s.size());
    if (!log_ring_reserve(&e, rb, &r))
        return -1;
    if (!s.empty())
        memcpy(r.text_buf, s.data(), s.size());
    r.info->text_len = s.size();
    r.info->caller_id = caller;
    // Read while the reservation is held: once committed, the slot can be recycled and its info
    // overwritten.
    u64 seq = r.info->seq;
    if (final_commit)
        log_ring_final_commit(&e);
    else
        log_ring_commit(&e);
    return (long long)seq;
}

bool get(log_ring *rb, u64 seq, std::string *text, u64 *got_seq)
{
    log_record_info info;
    char buf[1024];
    log_record_buf r;
    log_record_buf_init(&r, &info, buf, sizeof(buf));
    if (!log_ring_read_valid(rb, seq, &r))
        return false;
    *text = std::string(buf, std::min<size_t>(info.text_len, sizeof(buf)));
    *got_seq = info.seq;
    return true;
}

u32 slot_of(const log_ring *rb, u64 seq)
{
    return seq & ((1u << rb->desc_ring.count_bits) - 1);
}

} // namespace

TEST(log_ring, static_initialiser_matches_runtime_set_up)
{
    static log_static_descs<12> sd;
    static char text_a[1 << 17];
    log_ring a = LOG_RING_STATIC_INIT(text_a, 17, sd, 12);
    small_ring b(17, 12);
    // The low 12 bits of the start id are all ones, so the first reservation steps to 0x3ffff000,
    // which is slot 0.
    EXPECT_EQ(a.desc_ring.head_id, 0x3fffefffu);
    EXPECT_EQ(a.desc_ring.head_id, b.rb.desc_ring.head_id);
    EXPECT_EQ(a.desc_ring.tail_id, b.rb.desc_ring.tail_id);
    // This is 2^32 minus the 2^17 text bytes: index 0 of the array, with the 32-bit position
    // overflowing to 0 after one full lap.
    EXPECT_EQ(a.text_ring.head_lpos, 0xfffe0000u);
    EXPECT_EQ(a.text_ring.tail_lpos, b.rb.text_ring.tail_lpos);
    EXPECT_EQ(0, memcmp(sd.descs, b.descs.data(), sizeof(sd.descs)));
    EXPECT_EQ(0, memcmp(sd.infos, b.infos.data(), sizeof(sd.infos)));
}

TEST(log_ring, record_4097_reuses_first_slot_with_sequence_4096)
{
    // Text must not run out first here: the longest text, r4096, needs 4 + 5 bytes rounded up to
    // 16, so 4097 records take at most 65,552 of the 131,072 bytes and recycling comes from the
    // 4096 descriptors alone.
    small_ring ring(17, 12);
    log_ring *rb = &ring.rb;
    EXPECT_FALSE(log_ring_read_valid_info(rb, 0, nullptr, nullptr));
    EXPECT_EQ(log_ring_next_seq(rb), 0u);
    for (int i = 0; i < 4097; i++)
        ASSERT_EQ(put(rb, "r" + std::to_string(i)), i);
    EXPECT_EQ(slot_of(rb, 4096), 0u);
    // The id started with low bits 0xfff; adding 4097 gives 0x2000, whose low 12 bits are zero.
    EXPECT_EQ(rb->desc_ring.head_id & 0xfff, 0u);
    // Record 0 is gone; a reader asking for it lands on the oldest left.
    std::string t;
    u64 seq;
    ASSERT_TRUE(get(rb, 0, &t, &seq));
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(t, "r1");
    ASSERT_TRUE(get(rb, 4096, &t, &seq));
    EXPECT_EQ(seq, 4096u);
    EXPECT_EQ(t, "r4096");
    EXPECT_EQ(log_ring_first_valid_seq(rb), 1u);
    EXPECT_EQ(log_ring_next_seq(rb), 4097u);
    EXPECT_EQ(rb->fail, 0u);
}

TEST(log_ring, text_wrap_recycles_oldest_and_keeps_order)
{
    // Sixty characters take a 64-byte block, so at most 16 records have text at once and the text
    // runs out before the 32 descriptors.
    small_ring ring(10, 5); // 1024 text bytes, 32 descriptors
    log_ring *rb = &ring.rb;
    std::string s(60, 'x');
    for (int i = 0; i < 200; i++) {
        // The first letter ties a text to its number, so a stale or swapped block shows: record
        // 190 begins with 'i', as 190 % 26 is 8.
        s[0] = 'a' + i % 26;
        ASSERT_EQ(put(rb, s), i);
    }
    u64 first = log_ring_first_valid_seq(rb);
    EXPECT_GT(first, 180u);
    std::string t;
    u64 seq;
    for (u64 n = first; n < 200; n++) {
        ASSERT_TRUE(get(rb, n, &t, &seq));
        EXPECT_EQ(seq, n);
        EXPECT_EQ(t[0], 'a' + (char)(n % 26));
        EXPECT_EQ(t.size(), 60u);
    }
}

TEST(log_ring, empty_text_is_an_empty_record_not_a_missing_one)
{
    small_ring ring(10, 5);
    ASSERT_EQ(put(&ring.rb, ""), 0);
    // An empty text takes no block at all; the descriptor carries a marker instead of a position.
    EXPECT_EQ(ring.descs[0].text_pos.begin, (u32)LOG_EMPTY_LPOS);
    std::string t = "junk";
    u64 seq = 99;
    ASSERT_TRUE(get(&ring.rb, 0, &t, &seq));
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(t, "");
}

TEST(log_ring, block_crossing_array_end_moves_to_index_zero)
{
    small_ring ring(8, 4); // 256 text bytes
    log_ring *rb = &ring.rb;
    ASSERT_EQ(put(rb, std::string(60, 'a')), 0);  // block 0..64
    ASSERT_EQ(put(rb, std::string(132, 'b')), 1); // block 64..200
    log_reservation e;
    log_record_buf r;
    log_record_buf_init(&r, nullptr, nullptr, 60); // 64 bytes would run past 256
    ASSERT_TRUE(log_ring_reserve(&e, rb, &r));
    EXPECT_EQ(r.text_buf, ring.text.data() + 4);
    // The 56 bytes left at the end count with the 64-byte block.
    EXPECT_EQ(log_ring_text_space(&e), 120u);
    memset(r.text_buf, 'c', 60);
    r.info->text_len = 60;
    log_ring_final_commit(&e);
    std::string t;
    u64 seq;
    ASSERT_TRUE(get(rb, 2, &t, &seq));
    EXPECT_EQ(t, std::string(60, 'c'));
    // Only the block that overlapped the new one was recycled.
    ASSERT_TRUE(get(rb, 0, &t, &seq));
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(t, std::string(132, 'b'));
}

TEST(log_ring, oversized_text_is_refused_without_touching_the_ring)
{
    small_ring ring(8, 4);
    log_ring *rb = &ring.rb;
    u32 head = rb->desc_ring.head_id;
    log_reservation e;
    log_record_buf r;
    // The request is judged by its block, not its text: 249 + 4 rounds up to 256, and 245 would do
    // so too, which makes 244 the limit.
    log_record_buf_init(&r, nullptr, nullptr, 249); // block 256 > 252
    EXPECT_FALSE(log_ring_reserve(&e, rb, &r));
    EXPECT_EQ(r.text_buf, nullptr);
    EXPECT_EQ(rb->desc_ring.head_id, head);
    // A request that is too large is not counted as a failure, unlike a write blocked by an open
    // record.
    EXPECT_EQ(rb->fail, 0u);
    // The largest text that fits: a 248-byte block.
    EXPECT_EQ(put(rb, std::string(244, 'z')), 0);
}

TEST(log_ring, unfinished_oldest_record_blocks_writers_until_committed)
{
    small_ring ring(10, 2); // 4 descriptors
    log_ring *rb = &ring.rb;
    log_reservation held;
    log_record_buf r;
    log_record_buf_init(&r, nullptr, nullptr, 3);
    ASSERT_TRUE(log_ring_reserve(&held, rb, &r));
    memcpy(r.text_buf, "old", 3);
    r.info->text_len = 3;
    // The fourth reservation would need the oldest slot back.
    for (int i = 1; i < 3; i++)
        ASSERT_EQ(put(rb, "n"), i);
    EXPECT_EQ(put(rb, "x"), -1);
    EXPECT_EQ(put(rb, "y"), -1);
    EXPECT_EQ(rb->fail, 2u);
    // A plain commit is enough, as newer records already exist and this one can no longer grow.
    log_ring_commit(&held);
    EXPECT_EQ(put(rb, "z"), 3);
}

TEST(log_ring, records_become_visible_only_when_finalized)
{
    small_ring ring(10, 5);
    log_ring *rb = &ring.rb;
    log_reservation e;
    log_record_buf r;
    log_record_buf_init(&r, nullptr, nullptr, 2);
    ASSERT_TRUE(log_ring_reserve(&e, rb, &r));
    memcpy(r.text_buf, "hi", 2);
    r.info->text_len = 2;
    std::string t;
    u64 seq;
    EXPECT_FALSE(get(rb, 0, &t, &seq)); // reserved
    log_ring_commit(&e);
    EXPECT_FALSE(get(rb, 0, &t, &seq)); // committed, may still grow
    log_record_buf r2;
    log_record_buf_init(&r2, nullptr, nullptr, 1);
    ASSERT_TRUE(log_ring_reserve(&e, rb, &r2));
    ASSERT_TRUE(get(rb, 0, &t, &seq)); // finalized by the newer record
    EXPECT_EQ(t, "hi");
    EXPECT_FALSE(get(rb, 1, &t, &seq));
    log_ring_final_commit(&e);
    EXPECT_TRUE(get(rb, 1, &t, &seq));
}

TEST(log_ring, appending_requires_open_record_of_same_caller_within_limit)
{
    small_ring ring(10, 5);
    log_ring *rb = &ring.rb;
    ASSERT_EQ(put(rb, "abc", false, 7), 0);
    log_reservation e;
    log_record_buf r;

    log_record_buf_init(&r, nullptr, nullptr, 3);
    EXPECT_FALSE(log_ring_reserve_in_last(&e, rb, &r, 8, 100)); // other caller
    // r carries the requested size in and the granted space out, so it is set up anew for each
    // attempt.
    log_record_buf_init(&r, nullptr, nullptr, 3);
    EXPECT_FALSE(log_ring_reserve_in_last(&e, rb, &r, 7, 5)); // 6 > 5

    log_record_buf_init(&r, nullptr, nullptr, 3);
    ASSERT_TRUE(log_ring_reserve_in_last(&e, rb, &r, 7, 100));
    EXPECT_EQ(r.text_buf_size, 6u);
    EXPECT_EQ(0, memcmp(r.text_buf, "abc", 3));
    // text_len still holds the old length, 3, and so is the place to append; it is then raised
    // rather than set, or the reader would get only "abc".
    memcpy(r.text_buf + r.info->text_len, "def", 3);
    r.info->text_len += 3;
    log_ring_final_commit(&e);

    std::string t;
    u64 seq;
    ASSERT_TRUE(get(rb, 0, &t, &seq));
    EXPECT_EQ(t, "abcdef");
    log_record_buf_init(&r, nullptr, nullptr, 1);
    EXPECT_FALSE(log_ring_reserve_in_last(&e, rb, &r, 7, 100)); // finalized
}

TEST(log_ring, appending_across_the_array_end_moves_the_text)
{
    small_ring ring(8, 4);
    log_ring *rb = &ring.rb;
    ASSERT_EQ(put(rb, std::string(180, 'a')), 0); // 184-byte block
    ASSERT_EQ(put(rb, "0123456789", false), 1);     // block at 184..200
    log_reservation e;
    log_record_buf r;
    // Ten old and 60 new characters need 4 + 70 bytes, rounded to 80; from 184 that ends at 264,
    // past 256, so the block restarts at 0 and the old text is copied along.
    log_record_buf_init(&r, nullptr, nullptr, 60); // 70 bytes: must wrap
    ASSERT_TRUE(log_ring_reserve_in_last(&e, rb, &r, 7, 500));
    EXPECT_EQ(r.text_buf, ring.text.data() + 4);
    EXPECT_EQ(0, memcmp(r.text_buf, "0123456789", 10));
    memset(r.text_buf + 10, 'q', 60);
    r.info->text_len = 70;
    log_ring_final_commit(&e);
    std::string t;
    u64 seq;
    ASSERT_TRUE(get(rb, 1, &t, &seq));
    EXPECT_EQ(t, "0123456789" + std::string(60, 'q'));
    // The first record's block was recycled to make room.
    EXPECT_EQ(log_ring_first_valid_seq(rb), 1u);
}
