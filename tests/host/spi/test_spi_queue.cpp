// Message checks and submission over a controller that takes messages
// itself: refused messages, defaults filled in, the bus lock, the bounce
// buffer of spi_write_then_read and the counters.
#include <algorithm>
#include "spi/spi_test_util.h"

using namespace oftest;

namespace {

// Fixture for the checks and for submission with no queue in between: make() supplies a controller
// with its own submit, so a message reaches the recording controller directly. The limits set here
// are the ones the validation cases probe.
struct SpiMessages : SpiCore {
    spi_controller *c = nullptr;
    spi_device *spi = nullptr;
    void SetUp() override
    {
        SpiCore::SetUp();
        c = make(nullptr, -1, 2);
        c->min_hz = 100000;
        // Bit n-1 stands for a word of n bits, so bits 7, 15 and 31 offer 8, 16 and 32 bits. The
        // 12-bit case would need bit 11 and is refused.
        c->word_size_mask = (1u << 7) | (1u << 15) | (1u << 31);
        ASSERT_EQ(add(c), 0);
        spi_board_entry e{};
        strcpy(e.modalias, "dev");
        e.max_hz = 10000000;
        // Two lines each way and no more, so the table can show two lines accepted and four
        // refused on the same device.
        e.mode = SPIM_TX_DUAL | SPIM_RX_DUAL;
        spi = spi_new_device(c, &e);
        ASSERT_NE(spi, nullptr);
    }
};

// A message and its transfers in one object. The lists point into the object itself, so it must
// stay where it was built and not be copied. n may be 0 to 3, since x has three slots.
struct built_msg {
    spi_transaction msg{};
    spi_transfer x[3]{};
    explicit built_msg(int n)
    {
        INIT_LIST_HEAD(&msg.xfers);
        // The resource list needs a valid head as well, because resources are added to it and
        // walked when the message ends.
        INIT_LIST_HEAD(&msg.res_list);
        for (int i = 0; i < n; i++)
            list_add_tail(&x[i].link, &msg.xfers);
    }
};

TEST_F(SpiMessages, validation_refuses_bad_transfers_and_fills_defaults)
{
    static u8 out[8], in[8];
    // With n = 0 the transfer list is valid but empty, and that alone makes spi_sync refuse the
    // message.
    built_msg empty(0);
    EXPECT_EQ(spi_sync(spi, &empty.msg), -EINVAL);

    // A zero word size, speed or line count means "not given" and takes a default. The last case
    // asks for four output lines but has no output buffer, and it passes: a line count matters
    // only for a buffer that is present.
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
        // Each case needs a fresh message because validation writes its defaults into the
        // transfer.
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
    // A stale value is planted here so that the check for zero below proves validation resets the
    // field.
    m.x[0].actual_hz = 77;
    ASSERT_EQ(spi_validate_message(spi, &m.msg), 0);
    EXPECT_EQ(m.msg.frame_len, 7u);
    EXPECT_EQ(m.msg.outcome, -EINPROGRESS);
    EXPECT_EQ(m.x[0].bits_per_word, 8);
    // The transfer gave no speed, so it takes the device's 10 MHz, which the controller's 5 MHz
    // then caps. The second transfer's 200 kHz lies between the 100 kHz floor and the cap and
    // stays as given.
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
    // With the input gone the transfer runs one way only, which half duplex allows, so the refusal
    // below comes from SPIC_NO_TX.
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
    // The cookie is null again once spi_sync returns, so the message keeps no reference to that
    // call's wait.
    EXPECT_EQ(m.msg.cookie, nullptr);
    EXPECT_EQ(spi->stats.spi_sync, 1u);
    EXPECT_EQ(c->stats.spi_sync, 1u);
    // One synchronous call counts under both spi_sync and spi_async, because it is submitted by
    // the same route as an asynchronous one.
    EXPECT_EQ(spi->stats.spi_async, 1u);
    fake_of(c)->answer = 0;

    ASSERT_EQ(spi_bus_lock(c), 0);
    // The synchronous call used the message's callback for its own wait, so it is cleared before
    // the message is reused asynchronously. The same is done after spi_sync_locked below.
    m.msg.on_complete = nullptr;
    EXPECT_EQ(spi_async(spi, &m.msg), -EBUSY);
    EXPECT_EQ(spi_async_locked(spi, &m.msg), 0);
    EXPECT_EQ(spi_sync_locked(spi, &m.msg), 0);
    ASSERT_EQ(spi_bus_unlock(c), 0);
    m.msg.on_complete = nullptr;
    EXPECT_EQ(spi_async(spi, &m.msg), 0);
    // The four are the first spi_sync, spi_async_locked, spi_sync_locked and the last spi_async.
    // The call refused with -EBUSY is not counted and sends nothing.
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
    // 12 + 20 = 32 bytes fit the shared bounce buffer, whose address is kept in small. The next
    // call needs 20 + 20 = 40 and must show a different address.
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
    // out_bufs gains one entry per transfer: 0 and 1 from the first call, 2 and 3 from the second.
    // A read length of 0 adds no input transfer, so this call adds entry 4 alone and the total is
    // 5.
    EXPECT_EQ(out_bufs[4], small);
    EXPECT_EQ(out_bufs.size(), 5u);

    // A failed exchange leaves the caller's buffer alone.
    memset(reply, 0xee, sizeof(reply));
    fake_of(c)->answer = -EIO;
    EXPECT_EQ(spi_write_then_read(spi, cmd, 1, reply, 4), -EIO);
    EXPECT_EQ(reply[0], 0xee);
}

} // namespace

// ---- The queue, its pump and the default runner ----

#include "seam/seam_kthread.h"

// Hook that stands in for the sleep inside a timed wait. It is global, so a test that sets it
// relies on TearDown to clear it.
extern long (*seam_net_sleep)(long timeout);

namespace {

// What the queued test controller saw, in order.
struct pump_log {
    std::vector<std::string> ev;
    int xfer_result = 0;   // run_transfer's answer: <0 fails, >0 "ends later"
    int prepare_result = 0;
    std::vector<std::vector<u8>> out; // output of each transfer as run
};
// The controller callbacks are plain functions with no pointer of the test's own, so they find the
// log through this global. SetUp must point it at the fixture's log before the controller is used.
pump_log *plog;

int q_run_transfer(spi_controller *, spi_device *, spi_transfer *x)
{
    plog->ev.push_back("xfer " + std::to_string(x->length));
    // The bytes are copied while the transfer runs, because the buffer may be a filler that is
    // gone from the transfer afterwards. A transfer without output still adds an empty entry,
    // keeping one entry per transfer.
    plog->out.emplace_back(x->out_buf ? std::vector<u8>(x->out_buf, x->out_buf + x->length) : std::vector<u8>{});
    for (u32 i = 0; x->in_buf && i < x->length; i++)
        x->in_buf[i] = (u8)(0xa0 + i);
    return plog->xfer_result;
}
// Logs the level of the line, not whether the device is selected: for an ordinary active-low
// device "cs low" means selected.
void q_chip_select(spi_device *, bool level) { plog->ev.push_back(level ? "cs high" : "cs low"); }
int q_hw_prepare(spi_controller *)
{
    plog->ev.push_back("prepare");
    return plog->prepare_result;
}
int q_hw_unprepare(spi_controller *)
{
    plog->ev.push_back("unprepare");
    return 0;
}
void q_done(void *cookie) { ++*static_cast<int *>(cookie); }

long sleep_timeout_seen;
// Returning 0 says no time is left, so the wait ends at once as a timeout. The requested length is
// kept for the test to compare.
long sleep_times_out(long timeout)
{
    sleep_timeout_seen = timeout;
    return 0;
}

// Fixture for the core's own queue. Nothing runs in the background: queued work advances when a
// caller pumps it itself, as spi_sync does, or when drain() runs the worker, so the order of
// events is fixed.
struct SpiPump : SpiCore {
    pump_log pl;
    spi_controller *c = nullptr;
    spi_device *spi = nullptr;
    void SetUp() override
    {
        SpiCore::SetUp();
        plog = &pl;
        c = make(nullptr, -1, 2);
        // submit must be empty before add(): that is what makes the core set up its queue and
        // install spi_queued_submit and the default runner, as the asserts below confirm.
        c->submit = nullptr;
        c->run_transfer = q_run_transfer;
        c->chip_select = q_chip_select;
        c->hw_prepare = q_hw_prepare;
        c->hw_unprepare = q_hw_unprepare;
        ASSERT_EQ(add(c), 0);
        ASSERT_TRUE(c->has_queue);
        ASSERT_EQ(c->submit, spi_queued_submit);
        ASSERT_EQ(c->run_message, spi_run_message_default);
        spi_board_entry e{};
        strcpy(e.modalias, "dev");
        e.max_hz = 1000000;
        spi = spi_new_device(c, &e);
        ASSERT_NE(spi, nullptr);
        // Finish any work left from registration and empty the log, so each test starts with an
        // idle pump and its first event is "prepare".
        drain();
        pl.ev.clear();
    }
    void TearDown() override
    {
        seam_net_sleep = nullptr;
        // Let each live controller's worker finish while the log and the controllers still exist,
        // before the base class takes them down.
        for (spi_controller *k : live)
            seam_kthread_worker_run(k->pump_worker);
        SpiCore::TearDown();
    }
    // What the worker would do once the caller gives up the processor.
    void drain() { seam_kthread_worker_run(c->pump_worker); }
};

TEST_F(SpiPump, sync_message_runs_in_the_caller_with_chip_select_and_counters)
{
    static const u8 cmd[3] = {0x0b, 1, 2};
    static u8 in[300];
    built_msg m(2);
    m.x[0].out_buf = cmd;
    m.x[0].length = 3;
    m.x[1].in_buf = in;
    m.x[1].length = 300;
    ASSERT_EQ(spi_sync(spi, &m.msg), 0);
    // Ran before any worker did: the hardware is still prepared.
    EXPECT_EQ(pl.ev, (std::vector<std::string>{"prepare", "cs low", "xfer 3", "xfer 300", "cs high"}));
    EXPECT_EQ(m.msg.done_len, 303u);
    // The pattern wraps at a byte: 0xa0 + 299 is 459, which leaves 203 (0xcb).
    EXPECT_EQ(in[299], (u8)(0xa0 + 299));
    EXPECT_EQ(c->stats.spi_sync_immediate, 1u);
    EXPECT_EQ(spi->stats.messages, 1u);
    EXPECT_EQ(c->stats.transfers, 2u);
    EXPECT_EQ(c->stats.bytes, 303u);
    EXPECT_EQ(c->stats.bytes_tx, 3u);
    EXPECT_EQ(c->stats.bytes_rx, 300u);
    EXPECT_EQ(spi->stats.transfer_bytes_histo[1], 1u); // 3 bytes
    EXPECT_EQ(spi->stats.transfer_bytes_histo[8], 1u); // 256..511
    EXPECT_EQ(c->cur_trans, nullptr);

    // A second message while the pump is still busy skips the preparation;
    // the worker's idle step then unprepares once.
    ASSERT_EQ(spi_sync(spi, &m.msg), 0);
    drain();
    // The one "prepare" is from the first message, as the log was not cleared in between.
    EXPECT_EQ(std::count(pl.ev.begin(), pl.ev.end(), "prepare"), 1);
    EXPECT_EQ(pl.ev.back(), "unprepare");
    EXPECT_FALSE(c->pump_busy);
}

TEST_F(SpiPump, async_messages_wait_for_the_worker_and_complete_once_each)
{
    static u8 out[4] = {1, 2, 3, 4};
    built_msg a(1), b(1);
    int done = 0;
    for (built_msg *m : {&a, &b}) {
        m->x[0].out_buf = out;
        m->x[0].length = 4;
        m->msg.on_complete = q_done;
        m->msg.cookie = &done;
        ASSERT_EQ(spi_async(spi, &m->msg), 0);
    }
    // Submission alone only queues; neither the callbacks nor the hardware are touched until the
    // worker runs.
    EXPECT_EQ(done, 0);
    EXPECT_TRUE(pl.ev.empty());
    drain();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(a.msg.outcome, 0);
    EXPECT_EQ(b.msg.outcome, 0);
    EXPECT_EQ(c->stats.spi_async, 2u);
    EXPECT_EQ(std::count(pl.ev.begin(), pl.ev.end(), "xfer 4"), 2);
    EXPECT_EQ(pl.ev.back(), "unprepare");

    // A stopped queue refuses; a started one takes messages again.
    ASSERT_EQ(spi_controller_suspend(c), 0);
    EXPECT_EQ(spi_async(spi, &a.msg), -ESHUTDOWN);
    EXPECT_EQ(spi_sync(spi, &a.msg), -ESHUTDOWN);
    ASSERT_EQ(spi_controller_resume(c), 0);
    // Resuming a queue that already runs is an error and is logged, but the queue keeps working,
    // as the next spi_sync shows.
    EXPECT_EQ(spi_controller_resume(c), -EBUSY);
    EXPECT_TRUE(log_has("queue restart failed"));
    EXPECT_EQ(spi_sync(spi, &a.msg), 0);
}

TEST_F(SpiPump, failures_end_the_message_and_still_complete_it)
{
    static u8 out[2] = {5, 6};
    built_msg m(1);
    m.x[0].out_buf = out;
    m.x[0].length = 2;

    // When preparation fails the message ends with that error and no transfer is run, yet the
    // waiting caller is still woken.
    pl.prepare_result = -EIO;
    EXPECT_EQ(spi_sync(spi, &m.msg), -EIO);
    EXPECT_TRUE(log_has("failed to prepare transfer hardware: -5"));
    EXPECT_EQ(std::count(pl.ev.begin(), pl.ev.end(), "xfer 2"), 0);
    pl.prepare_result = 0;
    drain();

    pl.xfer_result = -EREMOTEIO;
    seam_log_clear();
    EXPECT_EQ(spi_sync(spi, &m.msg), -EREMOTEIO);
    EXPECT_TRUE(log_has("SPI transfer failed: -121"));
    EXPECT_TRUE(log_has("failed to transfer one message from queue"));
    EXPECT_EQ(spi->stats.errors, 1u);
    EXPECT_EQ(c->stats.errors, 1u);
    EXPECT_EQ(m.msg.done_len, 0u);
}

TEST_F(SpiPump, a_transfer_that_never_ends_times_out_after_its_computed_wait)
{
    // 1000 bytes at no clock limit count as 100 kHz: 2 * 80 + 200 ms.
    c->max_hz = 0;
    spi->max_hz = 0;
    static u8 out[1000];
    built_msg m(1);
    m.x[0].out_buf = out;
    m.x[0].length = 1000;
    // A positive answer means the transfer ends later, so the runner waits for a completion that
    // this controller never signals.
    pl.xfer_result = 1;
    seam_net_sleep = sleep_times_out;
    EXPECT_EQ(spi_sync(spi, &m.msg), -ETIMEDOUT);
    // 1000 bytes are 8000 bits, 80 ms at 100 kHz; doubled and with 200 added, that gives 360 ms.
    EXPECT_EQ(sleep_timeout_seen, (long)msecs_to_jiffies(360));
    EXPECT_TRUE(log_has("SPI transfer timed out"));
    EXPECT_EQ(spi->stats.timedout, 1u);
    EXPECT_EQ(c->stats.timedout, 1u);
    EXPECT_EQ(pl.ev.back(), "cs high");
}

TEST_F(SpiPump, chip_select_toggles_between_transfers_and_stays_after_a_last_toggle)
{
    static u8 out[2] = {1, 2};
    built_msg m(2);
    for (int i = 0; i < 2; i++) {
        m.x[i].out_buf = out;
        m.x[i].length = 2;
        // The flag has two meanings: between transfers it releases and reasserts chip select,
        // while on the last one it leaves chip select asserted after the message.
        m.x[i].bits |= SPI_XFER_CS_TOGGLE;
    }
    ASSERT_EQ(spi_sync(spi, &m.msg), 0);
    EXPECT_EQ(pl.ev, (std::vector<std::string>{"prepare", "cs low", "xfer 2", "cs high", "cs low", "xfer 2"}));
    EXPECT_TRUE(c->last_cs_on);

    // Asserted already: the next message does not drive it again, and a
    // failure releases it although the last transfer asked to keep it.
    pl.ev.clear();
    pl.xfer_result = -EIO;
    EXPECT_EQ(spi_sync(spi, &m.msg), -EIO);
    // There is no "prepare" because the pump has not gone idle, and only one "xfer 2" because a
    // failed transfer ends the message before its second one.
    EXPECT_EQ(pl.ev, (std::vector<std::string>{"xfer 2", "cs high"}));
    EXPECT_FALSE(c->last_cs_on);
}

TEST_F(SpiPump, active_high_chip_select_is_left_alone_when_unchanged)
{
    spi->mode |= SPIM_CS_HIGH;
    spi_cs_drive(spi, true, false);
    spi_cs_drive(spi, true, false);
    spi_cs_drive(spi, false, false);
    spi_cs_drive(spi, false, true);
    // Four calls give three events. The repeated enable is dropped, and the repeated disable goes
    // through only because its last argument forces it. Active-high mode makes enable drive the
    // line high.
    EXPECT_EQ(pl.ev, (std::vector<std::string>{"cs high", "cs low", "cs low"}));
}

TEST_F(SpiPump, must_transmit_controllers_get_a_zeroed_filler_put_back_afterwards)
{
    c->ctrl_flags = SPIC_MUST_TX;
    static u8 in[6];
    built_msg m(1);
    m.x[0].in_buf = in;
    m.x[0].length = 6;
    ASSERT_EQ(spi_sync(spi, &m.msg), 0);
    ASSERT_EQ(pl.out.size(), 1u);
    EXPECT_EQ(pl.out[0], std::vector<u8>(6, 0));
    EXPECT_EQ(m.x[0].out_buf, nullptr);
    // The filler is sent but not counted as output, since the message itself had none.
    EXPECT_EQ(c->stats.bytes_tx, 0u);
    EXPECT_EQ(c->stats.bytes_rx, 6u);
    ASSERT_NE(c->fill_tx_buf, nullptr);
    // Given back when the pump goes idle.
    drain();
    EXPECT_EQ(c->fill_tx_buf, nullptr);
}

// ---- Splitting and replacing transfers ----

TEST_F(SpiPump, split_transfers_cover_the_buffer_and_come_back_on_release)
{
    static u8 out[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    built_msg m(2);
    // spi_sync would set the target; the split is called directly here and needs it to count on
    // the device too.
    m.msg.target = spi;
    m.x[0].out_buf = out;
    m.x[0].length = 10;
    m.x[0].after_us = 7;
    m.x[0].bits |= SPI_XFER_CS_TOGGLE;
    m.x[1].out_buf = out;
    m.x[1].length = 3;
    ASSERT_EQ(spi_split_transfers_maxsize(c, &m.msg, 4, GFP_KERNEL), 0);
    std::vector<std::pair<u32, const u8 *>> got;
    std::vector<u16> after;
    spi_transfer *x;
    list_for_each_entry(x, &m.msg.xfers, link) {
        got.emplace_back(x->length, x->out_buf);
        after.push_back(x->after_us);
    }
    // 10 bytes at 4 per transfer become 4, 4 and 2, each starting where the last ended. The 3-byte
    // transfer already fits and is left alone.
    EXPECT_EQ(got, (std::vector<std::pair<u32, const u8 *>>{{4, out}, {4, out + 4}, {2, out + 8}, {3, out}}));
    // The delay belongs after the whole original transfer, so only its last piece, the third
    // entry, carries the 7.
    EXPECT_EQ(after, (std::vector<u16>{0, 0, 7, 0}));
    EXPECT_EQ(c->stats.transfers_split_maxsize, 1u);
    EXPECT_EQ(spi->stats.transfers_split_maxsize, 1u);

    // Releasing the resources undoes the split: the original transfers are linked again in their
    // old order and the pieces are gone from the list.
    spi_res_release(c, &m.msg);
    EXPECT_EQ(list_first_entry(&m.msg.xfers, spi_transfer, link), &m.x[0]);
    EXPECT_EQ(m.x[0].link.next, &m.x[1].link);
    EXPECT_TRUE(list_is_last(&m.x[1].link, &m.msg.xfers));
    EXPECT_TRUE(list_empty(&m.msg.res_list));

    // Asking for more than the list holds puts everything back.
    EXPECT_EQ(PTR_ERR(spi_replace_transfers(&m.msg, &m.x[1], 2, 1, nullptr, 0, GFP_KERNEL)), -EINVAL);
    EXPECT_TRUE(log_has("requested to remove more spi_transfers than are available"));
    EXPECT_EQ(m.x[0].link.next, &m.x[1].link);
    EXPECT_TRUE(list_is_last(&m.x[1].link, &m.msg.xfers));
}

TEST_F(SpiPump, per_word_chip_select_in_software_sends_one_word_per_transfer)
{
    spi->mode |= SPIM_CS_WORD;
    // 16-bit words take two bytes each, so the 6-byte buffer becomes three transfers. Chip select
    // goes high twice between words and once at the end, hence the count of 3.
    spi->bits_per_word = 16;
    static u8 out[6] = {1, 2, 3, 4, 5, 6};
    built_msg m(1);
    m.x[0].out_buf = out;
    m.x[0].length = 6;
    ASSERT_EQ(spi_sync(spi, &m.msg), 0);
    EXPECT_EQ(pl.out, (std::vector<std::vector<u8>>{{1, 2}, {3, 4}, {5, 6}}));
    EXPECT_EQ(std::count(pl.ev.begin(), pl.ev.end(), "cs high"), 3);
    // The message has its own transfer back.
    EXPECT_EQ(list_first_entry(&m.msg.xfers, spi_transfer, link), &m.x[0]);
    EXPECT_EQ(m.x[0].length, 6u);
}

// Payload of a test resource. The vector it points to must outlive the message, since it is
// written to on release.
struct res_order {
    std::vector<int> *seen;
    int id;
};
void res_note(spi_controller *, spi_transaction *, void *res)
{
    auto *r = static_cast<res_order *>(res);
    r->seen->push_back(r->id);
}

TEST_F(SpiPump, resources_are_released_newest_first_when_the_message_ends)
{
    static u8 out[1] = {1};
    built_msg m(1);
    m.x[0].out_buf = out;
    m.x[0].length = 1;
    std::vector<int> seen;
    for (int i = 1; i <= 3; i++) {
        auto *r = static_cast<res_order *>(spi_res_alloc(spi, res_note, sizeof(res_order), GFP_KERNEL));
        ASSERT_NE(r, nullptr);
        *r = {&seen, i};
        // From here the resource belongs to the message, which releases it when it ends, so the
        // test frees nothing itself.
        spi_res_add(&m.msg, r);
    }
    ASSERT_EQ(spi_sync(spi, &m.msg), 0);
    // Newest first matters because a later resource may build on an earlier one, as with nested
    // transfer replacements, and must be undone before it.
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(list_empty(&m.msg.res_list));
}

} // namespace
