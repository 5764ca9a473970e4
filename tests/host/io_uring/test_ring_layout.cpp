// Ring sizes and offsets, counters that wrap, and CQEs that wait on the
// overflow list when the CQ is full.
#include <gtest/gtest.h>
#include <cerrno>
#include <morvu/io_uring.h>

namespace {

TEST(io_uring_ring, sizes_follow_entries_flags_and_limits)
{
    // Entries are rounded up to a power of two and the CQ gets twice as many: 3 gives 4 and 8.
    // Clamping lowers a value that is too large but does not raise 0. A caller's CQ size is
    // compared with the SQ after rounding: 100 becomes 128, which is enough for 128 SQ entries but
    // not for 256.
    const struct {
        u32 entries, flags, cq;
        int err;
        u32 sq_want, cq_want;
    } cases[] = {
        {1, 0, 0, 0, 1, 2},
        {3, 0, 0, 0, 4, 8},
        {4096, 0, 0, 0, 4096, 8192},
        {32768, 0, 0, 0, 32768, 65536},
        {32769, 0, 0, -EINVAL, 0, 0},
        {32769, IORING_SETUP_CLAMP, 0, 0, 32768, 65536},
        {0xffffffffu, IORING_SETUP_CLAMP, 0, 0, 32768, 65536},
        {0, 0, 0, -EINVAL, 0, 0},
        {0, IORING_SETUP_CLAMP, 0, -EINVAL, 0, 0},
        {128, IORING_SETUP_CQSIZE, 100, 0, 128, 128},
        {256, IORING_SETUP_CQSIZE, 100, -EINVAL, 0, 0},
        {4, IORING_SETUP_CQSIZE, 0, -EINVAL, 0, 0},
        {4, IORING_SETUP_CQSIZE, 5, 0, 4, 8},
        {4, IORING_SETUP_CQSIZE, 65536, 0, 4, 65536},
        {4, IORING_SETUP_CQSIZE, 65537, -EINVAL, 0, 0},
        {4, IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP, 70000, 0, 4, 65536},
        // Without CQSIZE the caller's cq_entries is ignored.
        {8, 0, 3, 0, 8, 16},
    };
    for (const auto &c : cases) {
        io_uring_params p = {};
        p.flags = c.flags;
        p.cq_entries = c.cq;
        const int err = io_uring_size_rings(c.entries, &p);
        EXPECT_EQ(err, c.err) << c.entries << " " << c.flags << " " << c.cq;
        // Sizes are compared only after a success that was also expected; after an error their
        // values are not checked.
        if (!err && !c.err) {
            EXPECT_EQ(p.sq_entries, c.sq_want) << c.entries;
            EXPECT_EQ(p.cq_entries, c.cq_want) << c.entries;
        }
    }
}

TEST(io_uring_ring, offsets_place_the_index_array_after_the_cqes)
{
    for (u32 cq : {2u, 8u, 128u, 65536u}) {
        io_uring_params p = {};
        p.cq_entries = cq;
        p.sq_entries = cq / 2;
        io_uring_fill_offsets(&p);
        // A 48-byte header is followed by 16 bytes per CQE and then by 4 bytes per SQ index. With
        // 8 CQEs the array starts at 176, and with 4 SQ entries the block ends at 192.
        EXPECT_EQ(p.sq_off.array, 48 + 16 * cq);
        EXPECT_EQ(p.features, 0x7ffu);
        size_t size = 0;
        ASSERT_EQ(io_uring_ring_bytes(p.sq_entries, cq, &size), 0);
        EXPECT_EQ(size, p.sq_off.array + 4 * p.sq_entries);
    }
    // The offsets of the header fields do not depend on the ring sizes, so zeroed parameters will
    // do.
    io_uring_params p = {};
    io_uring_fill_offsets(&p);
    const u32 sq[] = {p.sq_off.head, p.sq_off.tail, p.sq_off.ring_mask, p.sq_off.ring_entries, p.sq_off.flags,
                      p.sq_off.dropped, p.sq_off.resv1};
    // Pairs up by position with the list above, so both must be changed together.
    const u32 sq_want[] = {0, 4, 16, 24, 36, 32, 0};
    const u32 cq[] = {p.cq_off.head, p.cq_off.tail, p.cq_off.ring_mask, p.cq_off.ring_entries, p.cq_off.overflow,
                      p.cq_off.cqes, p.cq_off.flags, p.cq_off.resv1};
    const u32 cq_want[] = {8, 12, 20, 28, 44, 48, 40, 0};
    for (size_t i = 0; i < std::size(sq); i++)
        EXPECT_EQ(sq[i], sq_want[i]) << i;
    for (size_t i = 0; i < std::size(cq); i++)
        EXPECT_EQ(cq[i], cq_want[i]) << i;
    EXPECT_EQ(p.sq_off.resv2, 0u);
    EXPECT_EQ(p.cq_off.resv2, 0u);
}

TEST(io_uring_ring, mmap_offsets_select_regions)
{
    EXPECT_EQ(io_uring_mmap_region(0), 0);
    // The offsets for the SQ and the CQ ring both lead to region 0, as the two rings share one
    // block; region 1 is the SQE array.
    EXPECT_EQ(io_uring_mmap_region(0x8000000), 0);
    EXPECT_EQ(io_uring_mmap_region(0x10000000), 1);
    // Only the exact start of a region is accepted, not an offset inside it.
    for (u64 bad : {0x1000ull, 0x4000ull, 0x8001000ull, 0x10001000ull, 0x20000000ull})
        EXPECT_EQ(io_uring_mmap_region(bad), -EINVAL) << bad;
    size_t s;
    ASSERT_EQ(io_uring_sqes_bytes(8, &s), 0);
    EXPECT_EQ(s, 512u);
}

TEST(io_uring_ring, counters_wrap)
{
    // The difference is taken in 32 bits: 5 - 0xfffffffe is 7, so a tail that has wrapped needs no
    // special case.
    EXPECT_EQ(io_sq_ready(5, 0xfffffffeu), 7u);
    // 3 - 0xffffffff is 4, equal to the ring size. One less, as on the next line, leaves a free
    // slot.
    EXPECT_TRUE(io_sq_full(3, 0xffffffffu, 4));
    EXPECT_FALSE(io_sq_full(2, 0xffffffffu, 4));
    EXPECT_TRUE(io_cq_full(1, 0xffffffffu, 2));
    EXPECT_FALSE(io_cq_full(0, 0xffffffffu, 2));
    // Drain: seq plus the extra CQEs (negative after dropped SQEs) against the tail.
    EXPECT_TRUE(io_drain_ready(10, 0, 10));
    EXPECT_FALSE(io_drain_ready(10, 0, 9));
    EXPECT_TRUE(io_drain_ready(11, (u32)-1, 10));
    // The sum wraps as well: 0xfffffffe + 3 is 1.
    EXPECT_TRUE(io_drain_ready(0xfffffffeu, 3, 1));
    EXPECT_TRUE(io_drain_ready(5, 2, 7)); // two extra notices were posted before it
}

// A CQ of two entries in a ring block, with counters that start near the wrap.
struct cq_fixture {
    // Header, two CQEs and one SQ index. The alignment is needed because take() reads the block as
    // CQEs, which hold 64-bit fields.
    alignas(8) u8 block[48 + 16 * 2 + 4 * 1] = {};
    u32 cached_tail;
    list_head overflow;
    int extra = 0;
    bool pending = false;
    io_cq_view v;

    explicit cq_fixture(u32 start)
    {
        cached_tail = start;
        io_rb_write(block, IORING_RB_CQ_HEAD, start);
        INIT_LIST_HEAD(&overflow);
        // The view points into this object, so a copied fixture would still work on the original's
        // members.
        v = {block, 2, &cached_tail, &overflow, &extra, &pending};
    }
    u32 head() { return io_rb_read(block, IORING_RB_CQ_HEAD); }
    // Copies the CQE before moving the head, because from then on the slot may be written again.
    // It does not check the tail, so the caller must know that a CQE is waiting.
    io_uring_cqe take()
    {
        const u32 h = head();
        io_uring_cqe c = reinterpret_cast<io_uring_cqe *>(block + 48)[h & 1];
        io_rb_write(block, IORING_RB_CQ_HEAD, h + 1);
        return c;
    }
    u32 sq_flags() { return io_rb_read(block, IORING_RB_SQ_FLAGS); }
};

// Matches the plain new with which the tests create the records.
void free_record(io_overflow_cqe *o) { delete o; }

TEST(io_uring_cq, full_cq_sends_cqes_to_the_overflow_list_in_order)
{
    // Besides 0, the starts make the counters wrap within the test: after the first CQE from
    // 0xffffffff and after the second from 0xfffffffe.
    for (u32 start : {0u, 0xffffffffu, 0xfffffffeu}) {
        cq_fixture f(start);
        for (u64 i = 1; i <= 2; i++) {
            io_uring_cqe c = {i, (s32)i, 0};
            ASSERT_TRUE(io_cq_write(&f.v, &c));
        }
        io_uring_cqe third = {3, 3, 0};
        EXPECT_FALSE(io_cq_write(&f.v, &third)) << "a full CQ takes nothing";
        io_cq_overflow(&f.v, new io_overflow_cqe, &third);
        io_uring_cqe fourth = {4, 4, 0};
        io_cq_overflow(&f.v, new io_overflow_cqe, &fourth);
        EXPECT_TRUE(f.pending);
        EXPECT_EQ(f.sq_flags() & IORING_SQ_CQ_OVERFLOW, IORING_SQ_CQ_OVERFLOW);
        bool empty;
        // Without force and without a free slot, a flush moves nothing and the records stay
        // queued.
        EXPECT_EQ(io_cq_flush_overflow(&f.v, false, free_record, &empty), 0u);
        EXPECT_FALSE(empty);
        EXPECT_EQ(f.take().user_data, 1u);
        // One CQE was taken, so there is room for exactly one record, and the older one goes
        // first.
        EXPECT_EQ(io_cq_flush_overflow(&f.v, false, free_record, &empty), 1u);
        EXPECT_FALSE(empty);
        EXPECT_TRUE(f.pending) << "one still waits";
        EXPECT_EQ(f.take().user_data, 2u);
        EXPECT_EQ(f.take().user_data, 3u);
        EXPECT_EQ(io_cq_flush_overflow(&f.v, false, free_record, &empty), 1u);
        EXPECT_TRUE(empty);
        EXPECT_FALSE(f.pending);
        EXPECT_EQ(f.sq_flags() & IORING_SQ_CQ_OVERFLOW, 0u);
        EXPECT_EQ(f.take().user_data, 4u);
        EXPECT_EQ(f.cached_tail, start + 4);
        EXPECT_EQ(io_rb_read(f.block, IORING_RB_CQ_OVERFLOW), 0u);
    }
}

TEST(io_uring_cq, lost_cqes_are_counted)
{
    cq_fixture f(7);
    io_uring_cqe c = {1, 0, 0};
    io_cq_write(&f.v, &c);
    io_cq_write(&f.v, &c);
    // No record could be allocated: lost at once.
    io_cq_overflow(&f.v, nullptr, &c);
    EXPECT_EQ(io_rb_read(f.block, IORING_RB_CQ_OVERFLOW), 1u);
    // Each lost CQE lowers this by one. It has the form of the extra count that io_drain_ready
    // adds to a sequence number, where a negative value stands for CQEs that never came.
    EXPECT_EQ(f.extra, -1);
    EXPECT_FALSE(f.pending);
    // A forced flush with no room drops what waits and counts it.
    io_cq_overflow(&f.v, new io_overflow_cqe, &c);
    io_cq_overflow(&f.v, new io_overflow_cqe, &c);
    bool empty;
    EXPECT_EQ(io_cq_flush_overflow(&f.v, true, free_record, &empty), 2u);
    EXPECT_TRUE(empty);
    EXPECT_FALSE(f.pending);
    // One lost without a record plus the two dropped by the forced flush.
    EXPECT_EQ(io_rb_read(f.block, IORING_RB_CQ_OVERFLOW), 3u);
    EXPECT_EQ(f.extra, -3);
    // Started at 7 and moved only by the two CQEs that fitted.
    EXPECT_EQ(f.cached_tail, 9u) << "nothing was written past the full CQ";
}

} // namespace
