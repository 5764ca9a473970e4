// The statfs layouts' overflow rules and the file-type code tables.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/fs.h>
#include <morvu/statfs.h>

namespace {

// A baseline that fits the 32-bit layout, so a case that changes one field fails because of that
// field alone.
kstatfs small()
{
    kstatfs st{};
    st.f_type = 0x01021994;
    st.f_bsize = 4096;
    st.f_blocks = 1000;
    st.f_bfree = 500;
    st.f_bavail = 400;
    st.f_files = 100;
    st.f_ffree = 50;
    st.f_namelen = 255;
    st.f_frsize = 4096;
    st.f_flags = 0x21;
    return st;
}

TEST(Statfs, counts_past_32_bits_overflow_the_small_layout_only)
{
    // A pointer to member lets one loop body set a different count per row. 1 << 32 is the
    // smallest value that does not fit and 0xffffffff the largest that does; all ones is let
    // through for the two file counts.
    struct {
        u64 kstatfs::*field;
        u64 value;
        int want;
    } const cases[] = {
        {&kstatfs::f_blocks, 1ull << 32, -EOVERFLOW},
        {&kstatfs::f_bfree, 1ull << 32, -EOVERFLOW},
        {&kstatfs::f_bavail, 1ull << 32, -EOVERFLOW},
        {&kstatfs::f_files, 1ull << 32, -EOVERFLOW},
        {&kstatfs::f_files, ~0ull, 0}, // all ones passes as all ones
        {&kstatfs::f_ffree, ~0ull, 0},
        {&kstatfs::f_blocks, 0xffffffffull, 0},
    };
    for (const auto &c : cases) {
        kstatfs st = small();
        // Member access binds first, so this writes the field of st that c.field selects.
        st.*c.field = c.value;
        statfs32_record r;
        EXPECT_EQ(statfs_to_user32(&st, &r), c.want) << c.value;
        // The two all-ones rows must also arrive as 32-bit all ones, not merely be accepted.
        if (!c.want && c.value == ~0ull) {
            EXPECT_EQ(c.field == &kstatfs::f_files ? r.f_files : r.f_ffree, 0xffffffffu);
        }
    }
    kstatfs st = small();
    // The low half of this value is zero, so a cut to 32 bits would show up as 0.
    st.f_blocks = 5ull << 32;
    statfs64_record r64;
    statfs_to_user64(&st, &r64);
    EXPECT_EQ(r64.f_blocks, 5ull << 32);
    EXPECT_EQ(r64.f_flags, 0x21u);
    st = small();
    // The all-ones exception does not extend to the fragment size: -1 here is an overflow.
    st.f_frsize = -1;
    statfs32_record r;
    EXPECT_EQ(statfs_to_user32(&st, &r), -EOVERFLOW);
}

TEST(FileTypes, codes_and_directory_entry_types)
{
    // For the seven real types the directory entry type equals the mode shifted right by 12:
    // S_IFDIR is 0x4000, giving 4. 0xe000 names no type, so it must give 0 and not 14.
    struct {
        u16 mode;
        unsigned ftype, dtype;
    } const cases[] = {
        {S_IFREG, 1, 8}, {S_IFDIR, 2, 4}, {S_IFCHR, 3, 2}, {S_IFBLK, 4, 6},
        {S_IFIFO, 5, 1}, {S_IFSOCK, 6, 12}, {S_IFLNK, 7, 10}, {0xe000, 0, 0}, {0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fs_umode_to_ftype(c.mode), c.ftype) << c.mode;
        EXPECT_EQ(fs_umode_to_dtype(c.mode), c.dtype) << c.mode;
    }
    // The valid codes end at 7; codes just past them must map to 0.
    EXPECT_EQ(fs_ftype_to_dtype(9), 0);
    EXPECT_EQ(fs_ftype_to_dtype(8), 0);
}

} // namespace
