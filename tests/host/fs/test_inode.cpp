// Inode helpers that need no cache: time-stamp truncation, link counts and
// the counters they keep, pseudo inode numbers and the hash's bucket formula.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/fs.h>

namespace {

// The inode points at the super block beside it, so the object has to stay where it was built: the
// inode of a copy would still point at the first object's super block.
struct fake_sb {
    super_block sb = {};
    inode in = {};
    fake_sb(u32 gran, s64 min, s64 max)
    {
        sb.s_time_gran = gran;
        sb.s_time_min = min;
        sb.s_time_max = max;
        in.i_sb = &sb;
    }
};

TEST(TimestampTruncate, granularities_and_bounds)
{
    struct {
        u32 gran;
        timespec64 in, out;
    } cases[] = {
        {1, {1, 123456789}, {1, 123456789}},
        {1000, {1, 123456789}, {1, 123456000}},
        {1000000000, {1, 123456789}, {1, 0}},
        {100, {5, 999}, {5, 900}},
        {1, {3000, 5}, {2000, 0}},  // beyond the maximum
        {1, {-100, 7}, {-50, 0}},   // before the minimum
        {1, {2000, 7}, {2000, 0}},  // at the maximum itself
    };
    for (auto &c : cases) {
        // Each case runs with the limits -50 and 2000. Seconds outside them are pulled to the
        // nearer limit and lose their nanoseconds, so {3000, 5} gives {2000, 0}. {2000, 7} loses
        // its 7 as well, since any fraction would pass the maximum.
        fake_sb f(c.gran, -50, 2000);
        timespec64 t = timestamp_truncate(c.in, &f.in);
        EXPECT_EQ(t.tv_sec, c.out.tv_sec) << c.gran << " " << c.in.tv_sec;
        EXPECT_EQ(t.tv_nsec, c.out.tv_nsec) << c.gran << " " << c.in.tv_sec;
    }
}

TEST(TimestampTruncate, bad_granularity_warns_and_keeps_the_clamped_time)
{
    // One value is zero and the other is longer than a second. The limits still apply under both:
    // {200, 55} becomes {100, 0}, while {7, 55} lies inside them and keeps its 55 nanoseconds.
    for (u32 gran : {0u, 2000000000u}) {
        fake_sb f(gran, 0, 100);
        seam_log_clear();
        timespec64 t = timestamp_truncate({200, 55}, &f.in);
        EXPECT_EQ(t.tv_sec, 100);
        EXPECT_EQ(t.tv_nsec, 0);
        t = timestamp_truncate({7, 55}, &f.in);
        EXPECT_EQ(t.tv_nsec, 55);
        EXPECT_NE(std::string(seam_log()).find("invalid file time granularity: " + std::to_string(gran)),
                  std::string::npos)
            << seam_log();
    }
}

TEST(LinkCounts, keep_the_count_of_inodes_being_removed)
{
    fake_sb f(1, 0, 100);
    // Set directly, not through a helper, so the super block's counter still stands at zero when
    // the first drop takes the count from 1 to 0.
    f.in.i_nlink = 1;
    drop_nlink(&f.in);
    EXPECT_EQ(f.in.i_nlink, 0u);
    EXPECT_EQ(atomic_read(&f.sb.s_remove_count), 1);
    clear_nlink(&f.in);
    EXPECT_EQ(atomic_read(&f.sb.s_remove_count), 1) << "clearing an unlinked inode changes nothing";
    set_nlink(&f.in, 2);
    EXPECT_EQ(f.in.i_nlink, 2u);
    EXPECT_EQ(atomic_read(&f.sb.s_remove_count), 0);
    clear_nlink(&f.in);
    EXPECT_EQ(atomic_read(&f.sb.s_remove_count), 1);
    // The link count is zero here, and the flag marks an inode that may gain a link from zero, so
    // the increase must log no warning.
    f.in.i_state = ISTATE_LINKABLE;
    seam_log_clear();
    inc_nlink(&f.in);
    EXPECT_EQ(atomic_read(&f.sb.s_remove_count), 0);
    EXPECT_EQ(std::string(seam_log()).find("WARNING"), std::string::npos) << "a linkable temporary file";
    set_nlink(&f.in, 0);
    EXPECT_EQ(atomic_read(&f.sb.s_remove_count), 1);
}

TEST(InodeHash, bucket_mixes_the_super_block_into_the_number)
{
    // The arithmetic is done in u32 so that products wrap at 32 bits whatever the width of the
    // host's long.
    auto reference = [](u32 sb, u32 v, unsigned shift, unsigned mask) {
        u32 t = (v * sb) ^ ((0x61C88647u + v) / 32);
        return (t ^ ((t ^ 0x61C88647u) >> shift)) & mask;
    };
    const auto *sb = reinterpret_cast<const super_block *>(0xc1234560ul);
    for (unsigned long ino : {0ul, 1ul, 2ul, 4096ul, 0xfffffffful})
        EXPECT_EQ(inode_hash_bucket(sb, ino, 13, 8191), reference(0xc1234560u, (u32)ino, 13, 8191)) << ino;
    // Number 5 is used because a zero inode number would make the product zero and hide the super
    // block's part in the bucket.
    const auto *other = reinterpret_cast<const super_block *>(0xc7654320ul);
    EXPECT_NE(inode_hash_bucket(sb, 5, 13, 8191), inode_hash_bucket(other, 5, 13, 8191));
}

} // namespace
