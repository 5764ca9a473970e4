// The serial core's terminal operations on a 16550 register model: the
// line starts at open and stops at close, the transmit ring, settings
// changes and modem lines, the serial ioctls and set-serial.
#include "support/tty_fixture.h"
#include "support/pa_fixture.h"
#include "uart_model.h"
#include <morvu/fs.h>
#include <morvu/file.h>

// Calls the serial core's terminal operations directly, as a terminal layer would, and checks the
// effect in a 16550 register model. SetUp wires the chain by hand: the tty points to the line
// state, the line state to the port, and the port's register hooks to the model. Most cases first
// call open, which starts the line and creates the transmit ring, and then look at the ring, the
// model's registers or the returned error. The global seam_capable decides whether the caller
// counts as privileged; it is true unless a case clears it.
extern bool seam_capable;

namespace {

constexpr unsigned int TIOCSERCONFIG = 0x5453, TIOCSERGETLSR = 0x5459, TIOCSRS485 = 0x542f;

int rs485_calls;
// Counts its calls and changes nothing, so the case can tell that the driver was asked and that
// the RTS choice came from the core.
int rs485_accept(uart_port *, rs485_settings *)
{
    rs485_calls++;
    return 0;
}

class SerialCoreTtyTest : public ::testing::Test {
protected:
    uart_model m;
    uart_port *p = nullptr;
    uart_line_state state{};
    fake_line *l = nullptr;
    tty_struct *tty = nullptr;
    file f{};
    pa_memory mem; // the transmit ring's page

    void SetUp() override
    {
        // The page pool has to exist before an open, which takes the ring's page from it.
        mem.setup(16);
        p = m.port();
        p->type = PORT_16550A;
        p->fifosize = 16;
        p->line = 0;
        p->name = "ttyS0";
        tty_port_init(&state.port);
        state.port.ops = &uart_port_ops;
        atomic_set(&state.refcount, 1);
        init_waitqueue_head(&state.remove_wait);
        state.uport = p;
        // Neither on nor off, so the ON seen after an open must have been set by that open.
        state.pm_state = UART_PM_UNDEFINED;
        p->state = &state;
        l = fake_line_new();
        tty = &l->tty;
        // High enough that references dropped during a case do not reach zero; the tty belongs to
        // the fake line, which TearDown frees.
        refcount_set(&tty->kref, 100);
        tty->ops = &uart_tty_ops;
        tty->driver_data = &state;
        tty->port = &state.port;
        state.port.rx_tty = tty;
        // CLOCAL keeps the open from waiting for a carrier, and HUPCL makes the last close drop
        // DTR and RTS.
        tty->termios.c_cflag = B115200 | CS8 | CREAD | HUPCL | CLOCAL;
        tty->termios.c_ispeed = tty->termios.c_ospeed = 115200;
        f.f_oflags = open_nonblock;
        seam_capable = true;
        rs485_calls = 0;
    }
    void TearDown() override
    {
        seam_capable = true;
        state.port.rx_tty = nullptr;
        state.port.tty = nullptr;
        // A case that ends with the line open still owns the ring's page. It is given back here,
        // before the port is destroyed; after a full close the pointer is null and there is
        // nothing to do.
        if (state.xmit.buf)
            uart_port_down(nullptr, &state);
        tty_port_destroy(&state.port);
        fake_line_free(l);
    }
    // The open count is raised before the operation runs, and a case that closes lowers it
    // afterwards. A failed ASSERT returns only from this helper, so the case itself goes on.
    void open()
    {
        tty->count++;
        ASSERT_EQ(uart_tty_ops.open(tty, &f), 0);
    }
    // Returns how many bytes the ring took, which may be fewer than were offered.
    int write(const std::string &s)
    {
        return uart_tty_ops.write(tty, reinterpret_cast<const u8 *>(s.data()), int(s.size()));
    }
    // Keeps the bytes in the ring: the model's transmitter stays busy.
    void hold_transmitter() { m.tx_busy = true; }
};

TEST_F(SerialCoreTtyTest, open_starts_the_line_and_the_last_close_stops_it)
{
    open();
    EXPECT_TRUE(test_bit(PORT_IFLAG_INITIALIZED, &state.port.iflags));
    ASSERT_NE(state.xmit.buf, nullptr) << "the ring exists while the line runs";
    EXPECT_EQ(m.divisors.back(), 1u) << "the terminal's 115200 programmed";
    EXPECT_EQ(state.pm_state, UART_PM_ON);
    EXPECT_EQ(m.mcr & (UART_MCR_DTR | UART_MCR_RTS), UART_MCR_DTR | UART_MCR_RTS) << "speed set: lines raised";
    // The count is still 1 during the call, which is how the close knows it is the last one.
    uart_tty_ops.close(tty, &f);
    tty->count--;
    EXPECT_FALSE(test_bit(PORT_IFLAG_INITIALIZED, &state.port.iflags));
    EXPECT_EQ(state.xmit.buf, nullptr);
    EXPECT_EQ(state.pm_state, UART_PM_OFF);
    EXPECT_EQ(m.mcr & (UART_MCR_DTR | UART_MCR_RTS), 0) << "HUPCL";
    EXPECT_EQ(uart_tty_ops.write_room(tty), 0u) << "no ring, no room";
}

TEST_F(SerialCoreTtyTest, a_detached_or_dead_port_refuses_the_open)
{
    p->flags |= UART_FLAG_DEAD;
    // Counted by hand because the open() helper expects success.
    tty->count++;
    EXPECT_EQ(uart_tty_ops.open(tty, &f), -ENXIO);
}

TEST_F(SerialCoreTtyTest, the_ring_keeps_one_byte_free_and_wraps_in_two_copies)
{
    open();
    hold_transmitter();
    // Equal head and tail mean an empty ring, so one of the 4096 bytes must stay unused to tell
    // full from empty.
    EXPECT_EQ(uart_tty_ops.write_room(tty), 4095u);
    EXPECT_EQ(write(std::string(4095, 'a')), 4095);
    // A full ring takes 0 bytes, which is not an error.
    EXPECT_EQ(write("b"), 0);
    EXPECT_EQ(uart_tty_ops.put_char(tty, 'c'), 0);
    EXPECT_EQ(uart_tty_ops.chars_in_buffer(tty), 4095u);

    // Equal indexes empty the ring again and leave 6 bytes before its end. Ten bytes then split
    // into 6 at offset 4090 and 4 at offset 0, and the head becomes (4090 + 10) mod 4096 = 4.
    state.xmit.head = state.xmit.tail = 4090;
    EXPECT_EQ(write("0123456789"), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(state.xmit.buf) + 4090, 6), "012345");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(state.xmit.buf), 4), "6789");
    EXPECT_EQ(state.xmit.head, 4u);
    uart_tty_ops.flush_buffer(tty);
    EXPECT_EQ(uart_tty_ops.chars_in_buffer(tty), 0u);
}

TEST_F(SerialCoreTtyTest, settings_changes_reprogram_only_when_something_changed)
{
    open();
    termios_record old = tty->termios;
    // The model records each divisor written, so an unchanged count means the line was not
    // reprogrammed.
    size_t writes = m.divisors.size();
    uart_tty_ops.set_termios(tty, &old);
    EXPECT_EQ(m.divisors.size(), writes) << "the same settings again";

    // B0 hangs up the modem lines.
    tty->termios.c_cflag = (tty->termios.c_cflag & ~CBAUD) | B0;
    uart_tty_ops.set_termios(tty, &old);
    EXPECT_EQ(m.mcr & (UART_MCR_DTR | UART_MCR_RTS), 0);

    // Back from B0 with hardware flow control while throttled: DTR only.
    old = tty->termios;
    tty->termios.c_cflag = (tty->termios.c_cflag & ~CBAUD) | B9600 | CRTSCTS;
    // A throttled terminal with CRTSCTS uses RTS to hold off the sender, so leaving B0 must not
    // raise RTS.
    tty_flag_set(tty, TTY_FLAG_THROTTLED);
    uart_tty_ops.set_termios(tty, &old);
    EXPECT_EQ(m.mcr & (UART_MCR_DTR | UART_MCR_RTS), UART_MCR_DTR);
    EXPECT_EQ(m.divisors.back(), 12u) << "9600 from the 1.8432 MHz clock";
}

TEST_F(SerialCoreTtyTest, line_status_reports_not_empty_while_the_ring_holds_data)
{
    open();
    u32 lsr = 0;
    ASSERT_EQ(uart_tty_ops.ioctl(tty, TIOCSERGETLSR, reinterpret_cast<unsigned long>(&lsr)), 0);
    EXPECT_EQ(lsr, 1u) << "ring and transmitter empty";
    tty->stopped = 1; // keeps the bytes in the ring though the UART is idle
    EXPECT_EQ(write("xyz"), 3);
    tty->stopped = 0;
    ASSERT_EQ(uart_tty_ops.ioctl(tty, TIOCSERGETLSR, reinterpret_cast<unsigned long>(&lsr)), 0);
    // The model's transmitter is idle, so this 0 comes from the three bytes in the ring alone.
    EXPECT_EQ(lsr, 0u);
    EXPECT_EQ(uart_tty_ops.ioctl(tty, 0x54ff, 0), -ENOIOCTLCMD);
}

TEST_F(SerialCoreTtyTest, rs485_with_both_rts_flags_clear_takes_rts_on_send)
{
    open();
    p->rs485_config = rs485_accept;
    rs485_settings rs{};
    rs.flags = RS485_ENABLED;
    seam_log_clear();
    // The record's address travels as the integer argument of the ioctl.
    ASSERT_EQ(uart_tty_ops.ioctl(tty, TIOCSRS485, reinterpret_cast<unsigned long>(&rs)), 0);
    EXPECT_EQ(rs485_calls, 1);
    EXPECT_EQ(p->rs485.flags & (RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND), RS485_RTS_ON_SEND);
    EXPECT_NE(std::string(seam_log()).find("ttyS0 (0): invalid RTS setting, using RTS_ON_SEND instead"),
              std::string::npos);
}

TEST_F(SerialCoreTtyTest, set_serial_lets_users_change_only_the_user_flags)
{
    open();
    serial_info_record ss;
    ASSERT_EQ(uart_tty_ops.get_serial(tty, &ss), 0);
    EXPECT_EQ(ss.type, int(PORT_16550A));
    // The base speed is the clock divided by 16: 1843200 / 16 = 115200.
    EXPECT_EQ(ss.baud_base, 115200);
    EXPECT_EQ(ss.close_delay, 50) << "half a second in hundredths";
    EXPECT_EQ(ss.iomem_base, 0xe0004500u);

    // From here on the caller is unprivileged, so only the user flags may change.
    seam_capable = false;
    struct {
        const char *what;
        void (*change)(serial_info_record *);
        int result;
    } cases[] = {
        {"low latency", [](serial_info_record *s) { s->flags |= int(UART_FLAG_LOW_LATENCY); }, 0},
        {"speed alias", [](serial_info_record *s) { s->flags |= int(UART_FLAG_SPD_HI); }, 0},
        {"interrupt", [](serial_info_record *s) { s->irq = 7; }, -EPERM},
        {"base speed", [](serial_info_record *s) { s->baud_base = 9600; }, -EPERM},
        {"close delay", [](serial_info_record *s) { s->close_delay = 10; }, -EPERM},
    };
    for (auto &c : cases) {
        // Each row edits a fresh copy of the current settings, so only the named field differs and
        // decides the answer.
        serial_info_record n = ss;
        c.change(&n);
        EXPECT_EQ(uart_tty_ops.set_serial(tty, &n), c.result) << c.what;
    }
    // The speed alias from the second row survives, because the refused rows after it changed
    // nothing.
    EXPECT_EQ(p->flags & UART_FLAG_SPD_MASK, UART_FLAG_SPD_HI);
    EXPECT_EQ(p->irq, 0u);
}

TEST_F(SerialCoreTtyTest, reconfiguring_refuses_a_shared_line_and_the_unprivileged)
{
    open();
    open();
    // The line was opened twice, and reconfiguring needs a single user. The second call still
    // finds it shared but answers -EPERM, so the privilege check comes first.
    EXPECT_EQ(uart_tty_ops.ioctl(tty, TIOCSERCONFIG, 0), -EBUSY);
    seam_capable = false;
    EXPECT_EQ(uart_tty_ops.ioctl(tty, TIOCSERCONFIG, 0), -EPERM);
}

TEST_F(SerialCoreTtyTest, modem_lines_through_tiocm_and_the_counters)
{
    open();
    // The second argument holds the bits to set and the third the bits to clear.
    EXPECT_EQ(uart_tty_ops.tiocmset(tty, TIOCM_LOOP, TIOCM_RTS), 0);
    EXPECT_EQ(m.mcr & (UART_MCR_RTS | UART_MCR_LOOP), UART_MCR_LOOP);
    int bits = uart_tty_ops.tiocmget(tty);
    EXPECT_TRUE(bits & TIOCM_DTR);
    EXPECT_FALSE(bits & TIOCM_RTS);
    EXPECT_TRUE(bits & TIOCM_DSR) << "loop-back: DTR shows as DSR";
    p->icount.rx = 5;
    p->icount.buf_overrun = 2;
    serial_icounter_record c{};
    ASSERT_EQ(uart_tty_ops.get_icount(tty, &c), 0);
    EXPECT_EQ(c.rx, 5);
    EXPECT_EQ(c.buf_overrun, 2);
    // With this flag on the terminal, the error replaces the line bits.
    tty_flag_set(tty, TTY_FLAG_IO_ERROR);
    EXPECT_EQ(uart_tty_ops.tiocmget(tty), -EIO);
}

} // namespace
