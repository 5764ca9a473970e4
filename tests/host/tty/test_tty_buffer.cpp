// Flip buffers: chunk sizes with and without flag areas, the memory limit
// and free list, and delivery to a client that takes part of a chunk.
#include "support/tty_fixture.h"
#include <morvu/string.h>

namespace {

// The client's callback and the tests share these globals; a test sets take_limit before it pushes
// data.
std::string taken;
int take_limit;
const u8 *last_chunk;
// Takes at most take_limit bytes and returns how many it took. A smaller result than count tells
// the caller to offer the rest again.
int partial_receive(tty_port *, const u8 *p, const u8 *, int count)
{
    int n = count < take_limit ? count : take_limit;
    taken.append(reinterpret_cast<const char *>(p), size_t(n));
    last_chunk = p;
    return n;
}
constexpr tty_port_client_ops partial_client = {.receive_buf = partial_receive};

// The work queue is shared by the tests. It is drained before the port is set up, and again before
// the port is destroyed so that no queued delivery runs on a dead port.
class FlipTest : public ::testing::Test {
protected:
    tty_port port;
    void SetUp() override
    {
        while (seam_workqueue_run())
            ;
        tty_port_init(&port);
        taken.clear();
    }
    void TearDown() override
    {
        while (seam_workqueue_run())
            ;
        tty_port_destroy(&port);
    }
    int chunks()
    {
        int n = 0;
        // Chunks of size 0 are not counted: the list can begin with an empty one that holds no
        // data.
        for (tty_buffer *b = port.buf.head; b; b = b->next)
            n += b->size ? 1 : 0;
        return n;
    }
};

TEST_F(FlipTest, normal_characters_fill_one_chunk_without_flag_area)
{
    std::string s(3000, 'n');
    EXPECT_EQ(tty_insert_flip_string(&port, reinterpret_cast<const u8 *>(s.data()), s.size()), 3000);
    EXPECT_EQ(chunks(), 1);
    // size is half of the room here. Without a flag area the characters may use both halves, 2 *
    // 1792 = 3584 bytes, so 3000 fit in one chunk.
    EXPECT_EQ(port.buf.tail->size, 1792);
    EXPECT_EQ(port.buf.tail->used, 3000);
    EXPECT_TRUE(port.buf.tail->flags & TTYB_NORMAL_ONLY);
}

TEST_F(FlipTest, flagged_characters_take_chunks_of_1792_and_1280)
{
    std::string s(3000, 'f');
    std::string f(3000, char(TTY_PARITY));
    EXPECT_EQ(tty_insert_flip_string_flags(&port, reinterpret_cast<const u8 *>(s.data()),
                                           reinterpret_cast<const u8 *>(f.data()), s.size()),
              3000);
    ASSERT_EQ(chunks(), 2);
    // With flags a chunk holds size characters. The first takes 1792, and the remaining 1208 round
    // up to the next multiple of 256, which is 1280.
    EXPECT_EQ(port.buf.head->next->size, 1792);
    EXPECT_EQ(port.buf.tail->size, 1280);
    // The flag area starts size bytes after the characters, so this reads the flag of the chunk's
    // first character.
    EXPECT_EQ(tty_buffer_data(port.buf.tail)[port.buf.tail->size], TTY_PARITY);
}

TEST_F(FlipTest, flagged_char_after_normal_ones_starts_flag_chunk)
{
    EXPECT_EQ(flip_insert_char(&port, 'a', TTY_NORMAL), 1);
    tty_buffer *first = port.buf.tail;
    EXPECT_EQ(flip_insert_char(&port, 'b', TTY_BREAK), 1);
    EXPECT_NE(port.buf.tail, first);
    EXPECT_FALSE(port.buf.tail->flags & TTYB_NORMAL_ONLY);
    // Moving on to a new chunk publishes what the old one holds, here the single 'a'.
    EXPECT_EQ(first->commit, 1);
}

TEST_F(FlipTest, limit_bounds_memory_and_free_list_recycles)
{
    // 256 is the smallest limit accepted; a refused value leaves the old limit in place.
    EXPECT_EQ(tty_buffer_set_limit(&port, 255), -EINVAL);
    EXPECT_EQ(port.buf.mem_limit, TTYB_DEFAULT_MEM_LIMIT);
    EXPECT_EQ(tty_buffer_set_limit(&port, 256), 0);
    std::string s(300, 's'), f(300, char(TTY_PARITY));
    const u8 *p = reinterpret_cast<const u8 *>(s.data());
    const u8 *fp = reinterpret_cast<const u8 *>(f.data());
    EXPECT_EQ(tty_insert_flip_string(&port, p, 200), 200);
    // The check comes before the addition: one chunk past the limit.
    EXPECT_EQ(tty_insert_flip_string_flags(&port, p, fp, 1), 1);
    // Two chunks of 256 each. The flagged character could not go into the first one, which has no
    // flag area.
    EXPECT_EQ(atomic_read(&port.buf.mem_used), 512);
    EXPECT_EQ(tty_buffer_space_avail(&port), 0u);
    // Over the limit: only what the tail chunk holds.
    EXPECT_EQ(tty_insert_flip_string_flags(&port, p, fp, 300), 255);

    port.client_ops = &partial_client;
    take_limit = 1 << 20;
    tty_flip_buffer_push(&port);
    while (seam_workqueue_run())
        ;
    // 200 normal bytes, 1 flagged byte and the 255 that filled up the second chunk.
    EXPECT_EQ(taken.size(), 456u);
    // The retired small chunk waits on the free list and is used even
    // while the port is over its limit.
    atomic_add(1000, &port.buf.mem_used);
    // The tail chunk is full with 1 + 255 bytes, so these 10 need another chunk.
    EXPECT_EQ(tty_insert_flip_string_flags(&port, p, fp, 10), 10);
    atomic_sub(1000, &port.buf.mem_used);
}

TEST_F(FlipTest, partial_take_resumes_at_first_byte_not_taken_and_zeroes_taken)
{
    port.client_ops = &partial_client;
    take_limit = 4;
    tty_insert_flip_string(&port, reinterpret_cast<const u8 *>("abcdefghij"), 10);
    tty_flip_buffer_push(&port);
    while (seam_workqueue_run())
        ;
    // The client took 4 per call until done.
    EXPECT_EQ(taken, "abcdefghij");
    // Bytes are wiped from the chunk once the client has taken them, so old input does not linger
    // in memory.
    EXPECT_EQ(memcmp(tty_buffer_data(port.buf.head), "\0\0\0\0\0\0\0\0\0\0", 10), 0);

    take_limit = 0;
    taken.clear();
    tty_insert_flip_string(&port, reinterpret_cast<const u8 *>("xyz"), 3);
    tty_flip_buffer_push(&port);
    // The client takes nothing, so delivery must stop and keep the data instead of trying again
    // without end.
    seam_workqueue_run();
    EXPECT_EQ(taken, "");
    take_limit = 2;
    // The kick queues delivery again without new input. The client then takes "xy" and "z" within
    // one run.
    tty_buffer_kick(&port);
    seam_workqueue_run();
    EXPECT_EQ(taken, "xyz");
}

} // namespace
