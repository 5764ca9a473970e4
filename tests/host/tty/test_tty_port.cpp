// The terminal port's line protocol on a fake line: activation once,
// non-blocking and CLOCAL opens, the last close shutting down once, console
// lines, hang-up, the drain time and the line table.
#include "support/tty_fixture.h"
#include <morvu/fs.h>
#include <morvu/file.h>

namespace {

// What the recording callbacks saw, plus the two answers a test can program. Assigning an empty
// value zeroes the counters and also restores the defaults: activation succeeds and no carrier is
// present.
struct port_calls {
    int carrier = 0, raise = 0, lower = 0, shutdown = 0, activate = 0;
    int activate_result = 0;
    int carrier_present = 0;
};
port_calls calls;

int carrier_op(tty_port *)
{
    calls.carrier++;
    return calls.carrier_present;
}
// Any non-zero argument counts as raising the lines, zero as lowering them.
void dtr_rts_op(tty_port *, int on) { (on ? calls.raise : calls.lower)++; }
void shutdown_op(tty_port *) { calls.shutdown++; }
int activate_op(tty_port *, tty_struct *)
{
    calls.activate++;
    return calls.activate_result;
}
constexpr tty_port_ops recording_ops = {
    .carrier_raised = carrier_op, .dtr_rts = dtr_rts_op, .shutdown = shutdown_op, .activate = activate_op};

class TtyPortTest : public ::testing::Test {
protected:
    fake_line *l = nullptr;
    tty_port *port = nullptr;
    tty_struct *tty = nullptr;
    file blocking{}, nonblocking{};
    void SetUp() override
    {
        l = fake_line_new();
        port = &l->port;
        tty = &l->tty;
        port->ops = &recording_ops;
        calls = {};
        nonblocking.f_oflags = open_nonblock;
        // The port's counted references must never free the fake line.
        refcount_set(&tty->kref, 100);
    }
    // Several tests end with the port still open, so port->tty may point into the fake line. It is
    // detached before that memory goes.
    void TearDown() override
    {
        port->tty = nullptr;
        fake_line_free(l);
    }
    // An open as the terminal core makes it: the terminal's count first.
    int open(file *f)
    {
        tty->count++;
        return tty_port_open(port, tty, f);
    }
    // Mirror image of open: the port must see the terminal's count with this opener still in it,
    // so that the last close arrives with a count of 1. Lowering it first would make the counts
    // disagree.
    void close(file *f)
    {
        tty_port_close(port, tty, f);
        tty->count--;
    }
};

TEST_F(TtyPortTest, nonblocking_open_succeeds_at_once_and_raises_lines_only_with_a_speed)
{
    struct {
        u32 speed;
        int raised;
    } cases[] = {{B9600, 1}, {B0, 0}};
    for (auto c : cases) {
        calls = {};
        tty->termios.c_cflag = (tty->termios.c_cflag & ~CBAUD) | c.speed;
        // The earlier case is not closed, so without clearing this bit the second open would find
        // the port initialised and skip activation, and calls.activate would be 0.
        clear_bit(PORT_IFLAG_INITIALIZED, &port->iflags);
        EXPECT_EQ(open(&nonblocking), 0);
        EXPECT_EQ(calls.activate, 1);
        EXPECT_EQ(calls.carrier, 0) << "no carrier wait";
        EXPECT_EQ(calls.raise, c.raised) << c.speed;
        EXPECT_TRUE(test_bit(PORT_IFLAG_ACTIVE, &port->iflags));
    }
}

TEST_F(TtyPortTest, blocking_open_with_clocal_never_asks_for_carrier)
{
    tty->termios.c_cflag |= CLOCAL;
    EXPECT_EQ(open(&blocking), 0);
    // The recorded carrier is absent, so an open that did ask would find nothing to end its wait.
    EXPECT_EQ(calls.carrier, 0);
    EXPECT_EQ(port->count, 1) << "the blocked opener counts again";
    EXPECT_EQ(port->blocked_open, 0);
    EXPECT_EQ(port->tty, tty);
}

TEST_F(TtyPortTest, failed_activation_is_returned_and_leaves_the_port_uninitialised)
{
    calls.activate_result = -EIO;
    EXPECT_EQ(open(&nonblocking), -EIO);
    EXPECT_FALSE(test_bit(PORT_IFLAG_INITIALIZED, &port->iflags));
    EXPECT_EQ(port->count, 1) << "the caller's close undoes the count";
    calls.activate_result = 0;
    // Nothing was closed after the failure. Activation runs again because the initialised bit
    // stayed clear, giving one failed and one good call.
    EXPECT_EQ(open(&nonblocking), 0);
    EXPECT_EQ(calls.activate, 2) << "the next open activates again";
}

TEST_F(TtyPortTest, only_the_last_of_two_closes_shuts_down_and_marks_io_error)
{
    ASSERT_EQ(open(&nonblocking), 0);
    ASSERT_EQ(open(&nonblocking), 0);
    EXPECT_EQ(calls.activate, 1) << "activated once";
    // Both counts are 2 here, so this close is not the last and the result 0 tells the caller to
    // stop. The terminal's count is lowered by hand because the close helper is not used.
    EXPECT_EQ(tty_port_close_start(port, tty, &nonblocking), 0);
    tty->count--;
    EXPECT_EQ(calls.shutdown, 0);
    tty->termios.c_cflag |= HUPCL;
    close(&nonblocking);
    EXPECT_EQ(calls.shutdown, 1);
    EXPECT_EQ(calls.lower, 1) << "HUPCL drops DTR and RTS";
    EXPECT_TRUE(tty_flag(tty, TTY_FLAG_IO_ERROR));
    EXPECT_FALSE(test_bit(PORT_IFLAG_ACTIVE, &port->iflags));
    EXPECT_EQ(port->tty, nullptr);
    // A direct second shutdown, with no activation in between, must not reach the callback.
    tty_port_shutdown_hw(port, tty);
    EXPECT_EQ(calls.shutdown, 1) << "at most once per activation";
}

TEST_F(TtyPortTest, closing_a_console_line_neither_shuts_down_nor_marks_io_error)
{
    port->console = 1;
    ASSERT_EQ(open(&nonblocking), 0);
    close(&nonblocking);
    EXPECT_EQ(calls.shutdown, 0);
    EXPECT_FALSE(tty_flag(tty, TTY_FLAG_IO_ERROR));
}

TEST_F(TtyPortTest, count_mismatches_at_close_are_repaired_with_a_warning)
{
    ASSERT_EQ(open(&nonblocking), 0);
    port->count = 3; // the terminal's last close while the port thinks otherwise
    seam_log_clear();
    // The terminal's count wins: 3 is replaced by 1, this close takes it to 0, and the result 1
    // reports a last close. Trusting the 3 would have left two openers that do not exist.
    EXPECT_EQ(tty_port_close_start(port, tty, &nonblocking), 1);
    EXPECT_NE(std::string(seam_log()).find("ttyt ttyt0: tty_port_close_start: tty->count = 1 port count = 3"),
              std::string::npos);
    // With the terminal's count at 2 the first repair does not apply. The port's count goes from 0
    // to -1, is reported with that value and is put back to 0.
    tty->count = 2;
    port->count = 0;
    seam_log_clear();
    EXPECT_EQ(tty_port_close_start(port, tty, &nonblocking), 1);
    EXPECT_NE(std::string(seam_log()).find("bad port count (-1)"), std::string::npos);
    EXPECT_EQ(port->count, 0);
}

TEST_F(TtyPortTest, hangup_resets_the_count_detaches_and_shuts_down)
{
    ASSERT_EQ(open(&nonblocking), 0);
    ASSERT_EQ(open(&nonblocking), 0);
    // Hang-up drops both opens in one step, taking the count from 2 to 0 without any close.
    tty_port_hangup(port);
    EXPECT_EQ(port->count, 0);
    EXPECT_EQ(port->tty, nullptr);
    EXPECT_TRUE(tty_flag(tty, TTY_FLAG_IO_ERROR));
    EXPECT_EQ(calls.shutdown, 1);
    EXPECT_FALSE(test_bit(PORT_IFLAG_ACTIVE, &port->iflags));
}

TEST(TtyPortDrain, drain_delay_sleeps_by_speed_with_the_floor_and_the_slow_line_case)
{
    tty_port port{};
    // The expected figures fit 100000 / speed rounded down: 2400 gives 41 and 9600 gives 10.
    // 115200 would give 0 and is lifted to the floor of 10, while 1200 would give 83 but takes the
    // fixed 200.
    port.drain_delay = 100;
    struct {
        u32 speed;
        unsigned long jiffies;
    } cases[] = {{9600, 10}, {115200, 10}, {1200, 200}, {2400, 41}};
    for (auto c : cases)
        EXPECT_EQ(tty_port_drain_jiffies(&port, c.speed), c.jiffies) << c.speed;
}

TEST(TtyPortLink, an_index_at_the_line_count_warns_and_stores_nothing)
{
    // One slot more than the driver's two lines, so the test can look at slot 2 without reading
    // past the array.
    tty_port *slots[3] = {};
    tty_driver drv{};
    drv.name = "ttyt";
    drv.num = 2;
    drv.line_ports = slots;
    tty_port a{}, b{};
    tty_port_link_device(&a, &drv, 1);
    EXPECT_EQ(slots[1], &a);
    seam_log_clear();
    tty_port_link_device(&b, &drv, 2);
    EXPECT_EQ(slots[2], nullptr);
    EXPECT_NE(std::string(seam_log()).find("line 2 is beyond the 2 lines"), std::string::npos);
}

} // namespace
