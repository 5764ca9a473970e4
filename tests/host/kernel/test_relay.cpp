// The read side of relay buffers over recorded producer states: what is
// available, where a read starts, how far it may go, what it consumes and
// where the file position lands.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/relay.h>

namespace {
// Builds a relay buffer frozen in a chosen producer and consumer state, then calls the read-side
// helpers on it directly, with no writer running. The geometry is fixed at four sub-buffers of 100
// bytes, so a position divided by 100 gives the sub-buffer index. One test asks what can be read
// and from where; the other applies reads and checks the counters and the next file position.
struct relay_fixture {
    char area[400] = {};
    size_t padding[4] = {};
    relay_channel chan = {};
    relay_buffer buf = {};
    relay_fixture(size_t produced, size_t consumed, size_t offset, size_t bytes_consumed, size_t write_index)
    {
        chan.subbuf_size = 100;
        chan.n_subbufs = 4;
        chan.alloc_size = 4096;
        // The buffer points into this same object, so a copied fixture would still refer to the
        // original's channel, area and padding.
        buf.chan = &chan;
        buf.start = area;
        // The write index is given separately because it does not always follow from the produced
        // count: after a refused switch, 4 are produced but the writer is still in sub-buffer 3.
        buf.data = area + write_index * 100;
        buf.padding = padding;
        buf.subbufs_produced = produced;
        buf.subbufs_consumed = consumed;
        buf.offset = offset;
        buf.bytes_consumed = bytes_consumed;
    }
};

TEST(RelayTest, availability_start_and_length_follow_the_producer)
{
    // An offset of 101, one past the sub-buffer size, records a refused switch. In the overrun row
    // 6 are produced and 1 consumed, more than four slots can hold; the consumed count moves to 6
    // - 4 + 1 = 3, so reading starts at 300 and skips the slot being written.
    struct row {
        const char *what;
        size_t produced, consumed, offset, bytes_consumed, write_index, pad0;
        bool avail;
        size_t start, length, consumed_after;
    } rows[] = {
        {"nothing written", 0, 0, 0, 0, 0, 0, false, 0, 0, 0},
        {"half the first sub-buffer", 0, 0, 50, 0, 0, 0, true, 0, 50, 0},
        {"a finished one with a gap", 1, 0, 30, 0, 1, 40, true, 0, 60, 0},
        {"a read that reached the gap moves on", 1, 0, 30, 60, 1, 40, true, 100, 30, 1},
        {"a refused switch keeps what is finished", 4, 0, 101, 0, 3, 0, true, 0, 100, 0},
        {"refused with everything read", 4, 4, 101, 0, 3, 0, false, 0, 100, 4},
        {"an overrun drops the oldest", 6, 1, 10, 0, 2, 0, true, 300, 100, 3},
        {"read up to the writer", 1, 1, 40, 40, 1, 0, false, 140, 0, 1},
        {"a full current sub-buffer read to its end", 1, 1, 100, 100, 1, 0, false, 200, 100, 1},
    };
    for (const row &r : rows) {
        relay_fixture f(r.produced, r.consumed, r.offset, r.bytes_consumed, r.write_index);
        f.padding[0] = r.pad0;
        // This call comes first because it also advances the consumed count, on which the start
        // position depends.
        EXPECT_EQ(relay_file_read_avail(&f.buf), r.avail) << r.what;
        EXPECT_EQ(f.buf.subbufs_consumed, r.consumed_after) << r.what;
        if (!r.avail)
            continue;
        const size_t start = relay_file_read_start_pos(&f.buf);
        EXPECT_EQ(start, r.start) << r.what;
        EXPECT_EQ(relay_file_read_subbuf_avail(&f.buf, start), r.length) << r.what;
    }
}

TEST(RelayTest, reads_consume_whole_sub_buffers_at_their_gap)
{
    {
        // The first sub-buffer holds 100 - 40 = 60 bytes of data, so reads of 50 and 10 finish it.
        relay_fixture f(2, 0, 10, 0, 2);
        f.padding[0] = 40;
        relay_file_read_consume(&f.buf, 0, 50);
        EXPECT_EQ(f.buf.bytes_consumed, 50u);
        EXPECT_EQ(f.buf.subbufs_consumed, 0u);
        relay_file_read_consume(&f.buf, 50, 10);
        EXPECT_EQ(f.buf.subbufs_consumed, 1u) << "the bytes before the gap are all read";
        EXPECT_EQ(f.buf.bytes_consumed, 0u);
        EXPECT_EQ(relay_file_read_end_pos(&f.buf, 50, 10), 100u) << "the position jumps the gap";
    }
    {
        // The writer's own full sub-buffer stays until it switches.
        relay_fixture f(0, 0, 100, 0, 0);
        relay_file_read_consume(&f.buf, 0, 100);
        EXPECT_EQ(f.buf.subbufs_consumed, 0u);
        EXPECT_EQ(f.buf.bytes_consumed, 100u);
    }
    {
        relay_fixture f(3, 3, 0, 0, 3);
        relay_file_read_consume(&f.buf, 300, 0);
        EXPECT_EQ(f.buf.bytes_consumed, 0u) << "nothing to consume";
        // 340 + 60 is 400, the full size of the buffer, so the position returns to 0.
        EXPECT_EQ(relay_file_read_end_pos(&f.buf, 340, 60), 0u) << "the end of the buffer wraps";
        EXPECT_EQ(relay_file_read_end_pos(&f.buf, 300, 30), 330u);
    }
    {
        relay_fixture f(5, 1, 0, 0, 1);
        // Only 5 - 1 = 4 are waiting, so a request for 9 is cut to 4.
        relay_buf_consume_subbufs(&f.buf, 9);
        EXPECT_EQ(f.buf.subbufs_consumed, 5u) << "never past the producer";
        EXPECT_TRUE(relay_buf_empty(&f.buf));
        // 9 - 5 = 4 unread sub-buffers occupy every slot.
        f.buf.subbufs_produced = 9;
        EXPECT_TRUE(relay_buf_full(&f.buf));
    }
}
} // namespace
