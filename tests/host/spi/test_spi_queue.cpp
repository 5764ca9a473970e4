// Message checks and submission over a controller that takes messages
// itself: refused messages, defaults filled in, the bus lock, the bounce
// buffer of spi_write_then_read and the counters.
#include "spi/spi_test_util.h"

using namespace oftest;

namespace {

struct SpiMessages : SpiCore {
    spi_controller *c = nullptr;
    spi_device *spi = nullptr;
    void SetUp() override
    {
        SpiCore::SetUp();
        c = make(nullptr, -1, 2);
        c->min_hz = 100000;
        c->word_size_mask = (1u << 7) | (1u << 15) | (1u << 31);
        ASSERT_EQ(add(c), 0);
        spi_board_entry e{};
        strcpy(e.modalias, "dev");
        e.max_hz = 10000000;
        e.mode = SPIM_TX_DUAL | SPIM_RX_DUAL;
        spi = spi_new_device(c, &e);
        ASSERT_NE(spi, nullptr);
    }
};

struct built_msg {
    spi_transaction msg{};
    spi_transfer x[3]{};
    explicit built_msg(int n)
    {
        INIT_LIST_HEAD(&msg.xfers);
        INIT_LIST_HEAD(&msg.res_list);
        for (int i = 0; i < n; i++)
            list_add_tail(&x[i].link, &msg.xfers);
    }
};

TEST_F(SpiMessages, validation_refuses_bad_transfers_and_fills_defaults)
{
    static u8 out[8], in[8];
    built_msg empty(0);
    EXPECT_EQ(spi_sync(spi, &empty.msg), -EINVAL);

    struct {
        const char *what;
        u32 length;
        u8 bpw;
        u32 speed;
        u8 out_lines, in_lines;
        bool with_out, with_in;
        int result;
    } cases[] = {
        {"3 bytes at 16 bits", 3, 16, 0, 0, 0, true, false, -EINVAL},
        {"4 bytes at 16 bits", 4, 16, 0, 0, 0, true, false, 0},
        {"6 bytes at 32 bits", 6, 32, 0, 0, 0, true, false, -EINVAL},
        {"word size not offered", 4, 12, 0, 0, 0, true, false, -EINVAL},
        {"below the lowest clock", 4, 0, 50000, 0, 0, true, false, -EINVAL},
        {"dual out on a dual device", 4, 0, 0, 2, 0, true, false, 0},
        {"quad out on a dual device", 4, 0, 0, 4, 0, true, false, -EINVAL},
        {"quad in on a dual device", 4, 0, 0, 0, 4, false, true, -EINVAL},
        {"line count of a missing buffer", 4, 0, 0, 4, 0, false, true, 0},
    };
    for (auto &k : cases) {
        built_msg m(1);
        m.x[0].length = k.length;
        m.x[0].bits_per_word = k.bpw;
        m.x[0].speed_hz = k.speed;
        m.x[0].bits = (u8)(k.out_lines << SPI_XFER_OUT_LINES_SHIFT | k.in_lines << SPI_XFER_IN_LINES_SHIFT);
        m.x[0].out_buf = k.with_out ? out : nullptr;
        m.x[0].in_buf = k.with_in ? in : nullptr;
        EXPECT_EQ(spi_validate_message(spi, &m.msg), k.result) << k.what;
    }

    // Defaults come from the device, the clock is capped by the controller,
    // the frame length sums the transfers and a present buffer gets one line.
    c->max_hz = 5000000;
    built_msg m(2);
    m.x[0].out_buf = out;
    m.x[0].length = 2;
    m.x[1].in_buf = in;
    m.x[1].length = 5;
    m.x[1].speed_hz = 200000;
    m.x[0].actual_hz = 77;
    ASSERT_EQ(spi_validate_message(spi, &m.msg), 0);
    EXPECT_EQ(m.msg.frame_len, 7u);
    EXPECT_EQ(m.msg.outcome, -EINPROGRESS);
    EXPECT_EQ(m.x[0].bits_per_word, 8);
    EXPECT_EQ(m.x[0].speed_hz, 5000000u);
    EXPECT_EQ(m.x[0].actual_hz, 0u);
    EXPECT_EQ(m.x[1].speed_hz, 200000u);
    EXPECT_EQ((m.x[0].bits >> SPI_XFER_OUT_LINES_SHIFT) & 7, 1);
    EXPECT_EQ((m.x[0].bits >> SPI_XFER_IN_LINES_SHIFT) & 7, 0);
    EXPECT_EQ((m.x[1].bits >> SPI_XFER_IN_LINES_SHIFT) & 7, 1);

    // Half duplex refuses a transfer in both directions.
    c->ctrl_flags = SPIC_HALF_DUPLEX;
    built_msg both(1);
    both.x[0].out_buf = out;
    both.x[0].in_buf = in;
    both.x[0].length = 1;
    EXPECT_EQ(spi_validate_message(spi, &both.msg), -EINVAL);
    c->ctrl_flags = SPIC_HALF_DUPLEX | SPIC_NO_TX;
    both.x[0].in_buf = nullptr;
    EXPECT_EQ(spi_validate_message(spi, &both.msg), -EINVAL);
    c->ctrl_flags = 0;
}

TEST_F(SpiMessages, sync_and_async_count_and_respect_the_bus_lock)
{
    static u8 out[4] = {1, 2, 3, 4};
    built_msg m(1);
    m.x[0].out_buf = out;
    m.x[0].length = 4;
    fake_of(c)->answer = -EIO;
    EXPECT_EQ(spi_sync(spi, &m.msg), -EIO);
    EXPECT_EQ(m.msg.target, spi);
    EXPECT_EQ(m.msg.cookie, nullptr);
    EXPECT_EQ(spi->stats.spi_sync, 1u);
    EXPECT_EQ(c->stats.spi_sync, 1u);
    EXPECT_EQ(spi->stats.spi_async, 1u);
    fake_of(c)->answer = 0;

    ASSERT_EQ(spi_bus_lock(c), 0);
    m.msg.on_complete = nullptr;
    EXPECT_EQ(spi_async(spi, &m.msg), -EBUSY);
    EXPECT_EQ(spi_async_locked(spi, &m.msg), 0);
    EXPECT_EQ(spi_sync_locked(spi, &m.msg), 0);
    ASSERT_EQ(spi_bus_unlock(c), 0);
    m.msg.on_complete = nullptr;
    EXPECT_EQ(spi_async(spi, &m.msg), 0);
    EXPECT_EQ(c->stats.spi_async, 4u);
    EXPECT_EQ(sent.size(), 4u);

    // A controller without submit is refused at submission.
    c->submit = nullptr;
    EXPECT_EQ(spi_async(spi, &m.msg), -524);
    c->submit = fake_submit;
}

TEST_F(SpiMessages, write_then_read_uses_the_bounce_buffer_only_when_it_fits)
{
    const u8 cmd[20] = {0x9f, 1, 2};
    u8 reply[20] = {};
    ASSERT_EQ(spi_write_then_read(spi, cmd, 12, reply, 20), 0);
    ASSERT_EQ(out_bufs.size(), 2u);
    const u8 *small = out_bufs[0];
    EXPECT_EQ(out_bufs[1], nullptr);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::vector<u8>(cmd, cmd + 12));
    // The input follows the output in the frame.
    EXPECT_EQ(reply[0], 12);
    EXPECT_EQ(reply[19], 31);

    ASSERT_EQ(spi_write_then_read(spi, cmd, 20, reply, 20), 0);
    EXPECT_NE(out_bufs[2], small);
    EXPECT_EQ(sent[1], std::vector<u8>(cmd, cmd + 20));
    EXPECT_EQ(reply[0], 20);

    ASSERT_EQ(spi_write_then_read(spi, cmd, 3, reply, 0), 0);
    EXPECT_EQ(out_bufs[4], small);
    EXPECT_EQ(out_bufs.size(), 5u);

    // A failed exchange leaves the caller's buffer alone.
    memset(reply, 0xee, sizeof(reply));
    fake_of(c)->answer = -EIO;
    EXPECT_EQ(spi_write_then_read(spi, cmd, 1, reply, 4), -EIO);
    EXPECT_EQ(reply[0], 0xee);
}

} // namespace
