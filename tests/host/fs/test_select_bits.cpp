// select's bitmap checks and the timer slack of select and poll sleeps.
#include <gtest/gtest.h>
#include <cerrno>
#include <morvu/poll.h>

// The expected size is n rounded up to a multiple of 32 bits, in bytes: 320 bits fill ten words
// (40 bytes), and bit 321 opens an eleventh (44).
TEST(select_bits, bitmaps_are_whole_32_bit_words)
{
    const struct {
        unsigned n;
        size_t bytes;
    } cases[] = {{0, 0}, {1, 4}, {32, 4}, {33, 8}, {320, 40}, {321, 44}};
    for (const auto &c : cases)
        EXPECT_EQ(select_bitmap_bytes(c.n), c.bytes) << c.n;
}

// The result is one more than the highest requested descriptor over the three sets. In the third
// case bit 2 of word 1 is descriptor 32 + 2 = 34, so 35 is expected. A requested descriptor below
// n that is not open gives -EBADF, even when a higher one is open.
TEST(select_bits, requested_descriptors_must_all_be_open)
{
    struct bits {
        u32 w[2];
    };
    const struct {
        const char *what;
        unsigned n;
        bits in, out, ex, open;
        int result;
    } cases[] = {
        {"nothing requested", 64, {}, {}, {}, {{0xff, 0}}, 0},
        {"one readable", 10, {{1u << 3, 0}}, {}, {}, {{0xff, 0}}, 4},
        {"highest across the sets", 64, {{1u << 1, 0}}, {}, {{0, 1u << 2}}, {{0x2, 0x4}}, 35},
        {"not open above an open one", 64, {{1u << 1, 0}}, {{0, 1u << 9}}, {}, {{0x2, 0}}, -EBADF},
        {"not open below the highest", 64, {{1u << 0, 1u << 0}}, {}, {}, {{0, 1}}, -EBADF},
        {"bits at and above n ignored", 5, {{(1u << 7) | (1u << 5) | 1u, 0}}, {}, {}, {{1, 0}}, 1},
        {"n of zero", 0, {{1, 0}}, {}, {}, {}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(select_max_requested(c.n, c.in.w, c.out.w, c.ex.w, c.open.w), c.result) << c.what;
}

// At nice 0 the share is a thousandth of the time left, so 1.5 s gives 1500000 ns. At nice 5 it is
// a two-hundredth: 15 s gives 75 ms, and 30 s would give 150 ms but is cut to 100.
TEST(select_bits, slack_is_a_share_of_the_time_left_capped_at_100ms)
{
    constexpr u64 ms = 1000000;
    const struct {
        timespec64 left;
        bool rt;
        int nice;
        u64 own, slack;
    } cases[] = {
        {{10, 0}, false, 5, 0, 50 * ms},
        {{10, 0}, false, 0, 0, 10 * ms},
        {{200, 0}, false, 0, 0, 100 * ms},
        {{200, 0}, false, 5, 0, 100 * ms},
        {{15, 0}, false, 5, 0, 75 * ms},
        {{30, 0}, false, 5, 0, 100 * ms},
        {{1, 500000000}, false, 0, 0, 1500000},
        {{10, 0}, false, 0, 20 * ms, 20 * ms}, // the task's own slack is larger
        {{-1, 0}, false, 0, 50000, 50000},     // past the deadline
        {{10, 0}, true, 0, 50000, 0},          // real-time: none
    };
    for (const auto &c : cases)
        EXPECT_EQ(select_slack_for(c.left, c.rt, c.nice, c.own), c.slack)
            << c.left.tv_sec << "s nice " << c.nice << " rt " << c.rt;
}
