// The user status layouts: bytes at their offsets, device encodings and the
// overflow rules of the narrow layouts.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <morvu/stat.h>

namespace {

// Folds width bytes into one number, first byte most significant, so bytes 12 34 read back as
// 0x1234 whatever the host's byte order. With a width of 8 or less no bits are shifted out of v.
u64 be_at(const void *rec, unsigned off, unsigned width)
{
    const u8 *p = static_cast<const u8 *>(rec) + off;
    u64 v = 0;
    for (unsigned i = 0; i < width; i++)
        v = (v << 8) | p[i];
    return v;
}

// Fields get distinct values, so a filler that swaps two of them is caught. The atime seconds and
// blocks need 33 bits and the minor needs 17, which shows where each layout cuts or splits a
// value.
stat_record sample()
{
    stat_record st{};
    st.result_mask = statx_basic_stats | statx_mnt_id;
    st.mode = S_IFREG | 0644;
    st.nlink = 2;
    st.blksize = 4096;
    st.ino = 0x1234;
    st.dev = (8u << 20) | 0x12345;     // major 8, minor 0x12345
    st.rdev = (4u << 20) | 0x41;
    st.uid = 1000;
    st.gid = 100;
    st.size = 5000;
    st.atime = {0x100000001ll, 7};
    st.mtime = {0x22, 8};
    st.ctime = {0x33, 9};
    st.btime = {0x44, 10};
    st.blocks = 0x100000010ull;
    st.mnt_id = 17;
    return st;
}

TEST(StatLayouts, device_encodings)
{
    EXPECT_EQ(old_encode_dev((8u << 20) | 1), 0x801);
    // The minor is split around the major: low byte 0x45 at the bottom, major 8 from bit 8, the
    // remaining 0x123 from bit 20, giving 0x12300845.
    EXPECT_EQ(new_encode_dev((8u << 20) | 0x12345), 0x45u | (8u << 8) | (0x123u << 20));
    // Major 259 needs nine bits and must survive whole: 0x10303.
    EXPECT_EQ(new_encode_dev((259u << 20) | 3), (259u << 8) | 3u);
}

TEST(StatLayouts, stat64_bytes_at_their_offsets)
{
    stat_record st = sample();
    user_stat64 u;
    // Prefilled with ones, so the zeros expected at 40, 60 and 96 pass only if the filler writes
    // them.
    memset(&u, 0xff, sizeof(u));
    stat_fill64(&st, &u);
    // The rows cover bytes 0 to 103 without a gap. Atime seconds have four bytes here, so
    // 0x100000001 reads back as 1.
    const struct { unsigned off, width; u64 v; } want[] = {
        {0, 8, new_encode_dev(st.dev)}, {8, 8, 0x1234}, {16, 4, S_IFREG | 0644}, {20, 4, 2},
        {24, 4, 1000}, {28, 4, 100}, {32, 8, new_encode_dev(st.rdev)}, {40, 8, 0},
        {48, 8, 5000}, {56, 4, 4096}, {60, 4, 0}, {64, 8, 0x100000010ull},
        {72, 4, 1}, {76, 4, 7}, {80, 4, 0x22}, {84, 4, 8}, {88, 4, 0x33}, {92, 4, 9}, {96, 8, 0},
    };
    for (const auto &w : want)
        EXPECT_EQ(be_at(&u, w.off, w.width), w.v) << w.off;
}

TEST(StatLayouts, statx_bytes_at_their_offsets_and_zero_tail)
{
    stat_record st = sample();
    user_statx u;
    memset(&u, 0xff, sizeof(u));
    stat_fill_statx(&st, &u);
    // Times keep 64-bit seconds here, so atime comes back whole at 64. Devices are stored as
    // separate major and minor words instead of one encoded number.
    const struct { unsigned off, width; u64 v; } want[] = {
        {0, 4, statx_basic_stats | statx_mnt_id}, {4, 4, 4096}, {16, 4, 2}, {20, 4, 1000},
        {24, 4, 100}, {28, 2, S_IFREG | 0644}, {30, 2, 0}, {32, 8, 0x1234}, {40, 8, 5000},
        {48, 8, 0x100000010ull}, {64, 8, 0x100000001ull}, {72, 4, 7}, {76, 4, 0},
        {80, 8, 0x44}, {96, 8, 0x33}, {112, 8, 0x22}, {120, 4, 8},
        {128, 4, 4}, {132, 4, 0x41}, {136, 4, 8}, {140, 4, 0x12345}, {144, 8, 17},
    };
    for (const auto &w : want)
        EXPECT_EQ(be_at(&u, w.off, w.width), w.v) << w.off;
    // Checks the tail byte by byte against the 0xff prefill.
    for (unsigned off = 152; off < 256; off++)
        EXPECT_EQ(reinterpret_cast<u8 *>(&u)[off], 0) << off;
}

TEST(StatLayouts, narrow_layouts_refuse_what_they_cannot_hold)
{
    stat_record st = sample();
    user_stat u;
    user_old_stat o;
    ASSERT_EQ(stat_fill(&st, &u), 0);
    EXPECT_EQ(be_at(&u, 12, 2), 2u);
    EXPECT_EQ(be_at(&u, 36, 4), 0x10u); // blocks cut to 32 bits
    EXPECT_EQ(be_at(&u, 64, 8), 0u);
    EXPECT_EQ(stat_fill_old(&st, &o), 0);
    EXPECT_EQ(be_at(&o, 0, 2), 0x2b45u); // (8 << 8) | 0x12345 cut to 16 bits
    EXPECT_EQ(be_at(&o, 16, 4), 5000u);

    // Size must fit in 31 bits and nlink in 16 for both layouts. An inode number may use 32 bits
    // in user_stat but 16 in user_old_stat, hence the split result for 0x10000. The second row
    // holds the largest accepted values.
    const struct { s64 size; u64 ino; u32 nlink; int err_stat, err_old; } cases[] = {
        {3ll << 30, 1, 1, -EOVERFLOW, -EOVERFLOW},
        {0x7fffffff, 0xffff, 0xffff, 0, 0},
        {1, 0x10000, 1, 0, -EOVERFLOW},
        {1, 1, 0x10000, -EOVERFLOW, -EOVERFLOW},
        {1, 0x100000000ull, 1, -EOVERFLOW, -EOVERFLOW},
    };
    for (const auto &c : cases) {
        st.size = c.size, st.ino = c.ino, st.nlink = c.nlink;
        EXPECT_EQ(stat_fill(&st, &u), c.err_stat) << c.size << " " << c.ino;
        EXPECT_EQ(stat_fill_old(&st, &o), c.err_old) << c.size << " " << c.ino;
    }
    user_stat64 w;
    // The 64-bit layout keeps the same size that both narrow ones refused.
    st.size = 3ll << 30;
    stat_fill64(&st, &w);
    EXPECT_EQ(be_at(&w, 48, 8), 3ull << 30);
}

} // namespace
