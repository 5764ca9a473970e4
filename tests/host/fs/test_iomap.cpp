// The extent walk of the iomap library over a fake extent table: range
// narrowing, begin and end calls, extent reports, seeking and the legacy
// block lookup.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/iomap.h>
#include <morvu/ioctl.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>

namespace {

// One page, and also one block, since the fixture sets i_blkbits to 12. Lengths written in K
// therefore count whole blocks.
constexpr loff_t K = 4096;

struct extent_row {
    loff_t offset, length;
    u16 type, flags;
    u64 addr;
};

struct extent_file {
    std::vector<extent_row> rows;
    std::vector<std::pair<loff_t, loff_t>> begun; // (pos, length) of each begin
    std::vector<ssize_t> ended;                   // written of each end
    int begin_error = 0;
};

// The begin and end callbacks get no pointer to the table, so they reach it through this global,
// which SetUp points at the running test's own table.
extent_file *current_file;

// The extent holding pos; past the table a hole to the end of the range.
int table_begin(inode *, loff_t pos, loff_t length, unsigned, iomap_mapping *map, iomap_mapping *)
{
    current_file->begun.emplace_back(pos, length);
    if (current_file->begin_error)
        return current_file->begin_error;
    // The first row that holds pos is reported whole, even where it begins before pos or ends
    // after the range. Narrowing it to the range is left to the code under test.
    for (const extent_row &r : current_file->rows) {
        if (pos >= r.offset && pos < r.offset + r.length) {
            map->offset = r.offset;
            map->length = (u64)r.length;
            map->type = r.type;
            map->flags = r.flags;
            // Holes and delayed extents have no place on disk yet, so the row's addr is ignored
            // for them.
            map->addr = r.type == IOMAP_HOLE || r.type == IOMAP_DELALLOC ? IOMAP_NULL_ADDR : r.addr;
            return 0;
        }
    }
    // The made-up hole covers the whole length asked for, so a walk that goes past the table still
    // moves forward and ends.
    map->offset = pos;
    map->length = (u64)length;
    map->type = IOMAP_HOLE;
    map->addr = IOMAP_NULL_ADDR;
    return 0;
}

int table_end(inode *, loff_t, loff_t, ssize_t written, unsigned, iomap_mapping *)
{
    current_file->ended.push_back(written);
    return 0;
}

constexpr iomap_fs_ops table_ops = {.iomap_begin = table_begin, .iomap_end = table_end};

// The extents are written into this through a byte pointer, so the order and sizes of the fields
// have to match the record that the report code writes.
struct extent_record {
    u64 logical, physical, length, reserved64[2];
    u32 flags, reserved[3];
};

struct Iomap : ::testing::Test {
    super_block sb{};
    inode in{};
    extent_file f;

    void SetUp() override
    {
        current_file = &f;
        sb.s_maxbytes = LLONG_MAX;
        in.i_sb = &sb;
        in.i_blkbits = 12;
        in.i_mapping = &in.i_data;
        in.i_data.host = &in;
        // The page cache starts empty and usable. The seek test relies on that when it expects
        // unwritten extents to count as holes.
        xa_init(&in.i_data.i_pages);
        init_rwsem(&in.i_rwsem);
    }
};

// Returning the full length says that the whole range was handled. iomap_apply hands that number
// to the end callback and returns it to its caller.
loff_t record_actor(inode *, loff_t pos, loff_t length, void *data, iomap_mapping *map, iomap_mapping *src)
{
    auto *seen = static_cast<std::vector<std::pair<loff_t, loff_t>> *>(data);
    seen->emplace_back(pos, length);
    EXPECT_EQ(src, map) << "without a source extent both roles are the extent";
    return length;
}

TEST_F(Iomap, apply_narrows_the_range_to_the_extent)
{
    f.rows = {{0, 3 * K, IOMAP_MAPPED, 0, 1 << 20}};
    std::vector<std::pair<loff_t, loff_t>> seen;
    // The request covers K to 11K but the extent stops at 3K, so the actor sees position K and
    // length 2K, and 2K is also what the end callback and the caller get.
    EXPECT_EQ(iomap_apply(&in, K, 10 * K, 0, &table_ops, &seen, record_actor), 2 * K);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(K, 2 * K));
    EXPECT_EQ(f.ended, (std::vector<ssize_t>{2 * K}));
    f.begin_error = -EIO;
    EXPECT_EQ(iomap_apply(&in, 0, K, 0, &table_ops, &seen, record_actor), -EIO);
    EXPECT_EQ(f.ended.size(), 1u) << "a failed begin has no end";
}

int bad_begin(inode *, loff_t pos, loff_t, unsigned, iomap_mapping *map, iomap_mapping *)
{
    map->offset = pos + 1; // starts after the position
    map->length = K;
    return 0;
}

TEST_F(Iomap, apply_refuses_an_extent_after_the_position)
{
    // The end callback is left null, so the refusal has to come from the check on the mapping,
    // before the actor runs.
    constexpr iomap_fs_ops bad = {.iomap_begin = bad_begin, .iomap_end = nullptr};
    std::vector<std::pair<loff_t, loff_t>> seen;
    EXPECT_EQ(iomap_apply(&in, 0, K, 0, &bad, &seen, record_actor), -EIO);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Iomap, fiemap_reports_the_extents_with_the_last_flagged)
{
    // The file is two blocks longer than the table, so the walk finishes in a hole. The extent at
    // 5K must still get the last flag, although the walk goes on after it.
    in.i_size = 8 * K;
    f.rows = {
        {0, K, IOMAP_MAPPED, 0, 1 << 20},
        {K, K, IOMAP_UNWRITTEN, 0, (1 << 20) + K}, // adjacent, not merged
        {2 * K, K, IOMAP_HOLE, 0, 0},
        {3 * K, K, IOMAP_DELALLOC, 0, 0},
        {4 * K, K, IOMAP_INLINE, 0, 7 * K},
        {5 * K, K, IOMAP_MAPPED, IOMAP_F_SHARED, 9 * K},
    };
    extent_record out[8] = {};
    fiemap_extent_info fi = {0, 0, 8, reinterpret_cast<u8 __user *>(out)};
    ASSERT_EQ(iomap_fiemap(&in, &fi, 0, 8 * K, &table_ops), 0);
    // Six rows give five records because the hole is passed over. The delayed extent has no disk
    // address and is reported with a physical address of 0.
    ASSERT_EQ(fi.fi_extents_mapped, 5u);
    const struct {
        u64 logical, physical;
        u32 flags;
    } want[] = {
        {0, 1 << 20, 0},
        {(u64)K, (1 << 20) + K, 0x800},
        {3 * (u64)K, 0, 0x4 | 0x2},
        {4 * (u64)K, 7 * K, 0x200 | 0x100},
        {5 * (u64)K, 9 * K, 0x2000 | 0x1},
    };
    for (unsigned i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].logical, want[i].logical);
        EXPECT_EQ(out[i].physical, want[i].physical);
        EXPECT_EQ(out[i].length, (u64)K);
        EXPECT_EQ(out[i].flags, want[i].flags);
    }
}

TEST_F(Iomap, fiemap_stops_when_the_buffer_is_full)
{
    in.i_size = 4 * K;
    f.rows = {{0, K, IOMAP_MAPPED, 0, K}, {K, K, IOMAP_MAPPED, 0, 5 * K}, {2 * K, K, IOMAP_MAPPED, 0, 9 * K}};
    extent_record out[1] = {};
    fiemap_extent_info fi = {0, 0, 1, reinterpret_cast<u8 __user *>(out)};
    // Running out of room is a success, not an error. The single record has no last flag, which
    // tells the caller that more extents follow.
    ASSERT_EQ(iomap_fiemap(&in, &fi, 0, 4 * K, &table_ops), 0);
    EXPECT_EQ(fi.fi_extents_mapped, 1u);
    EXPECT_EQ(out[0].logical, 0u);
    EXPECT_EQ(out[0].flags, 0u);
}

TEST_F(Iomap, seek_data_and_hole)
{
    in.i_size = 6 * K;
    // The layout is a hole from 0 to 2K, data from 2K to 4K and a hole from 4K to 6K. A position
    // already in the wanted kind of range is returned unchanged, so a data search from 3K gives
    // 3K. Negative positions and positions at the file size give -ENXIO.
    f.rows = {{0, 2 * K, IOMAP_HOLE, 0, 0}, {2 * K, 2 * K, IOMAP_MAPPED, 0, K}, {4 * K, 2 * K, IOMAP_HOLE, 0, 0}};
    EXPECT_EQ(iomap_seek_data(&in, 0, &table_ops), 2 * K);
    EXPECT_EQ(iomap_seek_data(&in, 3 * K, &table_ops), 3 * K);
    EXPECT_EQ(iomap_seek_data(&in, 4 * K, &table_ops), -ENXIO) << "only a hole to the end";
    EXPECT_EQ(iomap_seek_hole(&in, 2 * K, &table_ops), 4 * K);
    EXPECT_EQ(iomap_seek_hole(&in, K, &table_ops), K);
    EXPECT_EQ(iomap_seek_hole(&in, 6 * K, &table_ops), -ENXIO);
    EXPECT_EQ(iomap_seek_data(&in, -1, &table_ops), -ENXIO);

    f.rows = {{0, 6 * K, IOMAP_HOLE, 0, 0}};
    EXPECT_EQ(iomap_seek_data(&in, 0, &table_ops), -ENXIO) << "a file that is one hole";
    f.rows = {{0, 6 * K, IOMAP_MAPPED, 0, K}};
    EXPECT_EQ(iomap_seek_hole(&in, 0, &table_ops), 6 * K) << "a fully mapped file: the size";
    // Unwritten extents hold data only where the page cache has it: none here.
    f.rows = {{0, 6 * K, IOMAP_UNWRITTEN, 0, K}};
    EXPECT_EQ(iomap_seek_hole(&in, K, &table_ops), K);
    EXPECT_EQ(iomap_seek_data(&in, 0, &table_ops), -ENXIO);
}

TEST_F(Iomap, bmap_maps_only_mapped_blocks)
{
    in.i_size = 8 * K;
    f.rows = {{0, 2 * K, IOMAP_MAPPED, 0, 100 * K}, {2 * K, K, IOMAP_UNWRITTEN, 0, 50 * K}};
    // Block 1 lies one block into the extent at 100K, so its disk block is 100 + 1 = 101. Zero
    // means no mapping: block 2 is unwritten, and block 5 is past the table and so in a hole.
    EXPECT_EQ(iomap_bmap(&in.i_data, 1, &table_ops), 101u);
    EXPECT_EQ(iomap_bmap(&in.i_data, 2, &table_ops), 0u);
    EXPECT_EQ(iomap_bmap(&in.i_data, 5, &table_ops), 0u);
}

} // namespace
