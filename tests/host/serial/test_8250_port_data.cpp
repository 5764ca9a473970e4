// The 16550 data path on the register model: start-up checks and tests,
// receive with error flags and its per-call limit, transmit from the ring,
// RS-485 turn-around, the polled console and the port timers.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "uart_model.h"
#include <morvu/console.h>
#include <morvu/errno.h>
#include "irq/irq_fixture.h"

// Takes a modelled 16550 through start-up, reception, transmission, RS-485 turn-around, polled
// console output and its timers. PortDataTest ties a port to a model, a line state and a transmit
// ring; interrupts are imitated by calling serial8250_handle_irq with an IIR value, and results
// are read from the model, the port's counters and the captured characters. Reception ends in
// deferred work, so deliver must run before captures are compared. Timer callbacks are called
// directly rather than awaited.
int seam_workqueue_run();

namespace {

std::string got_chars;
std::vector<u8> got_flags;
int wakeups;
// A null flag array means that all characters are normal; filling in TTY_NORMAL keeps got_flags as
// long as got_chars.
int receive_capture(tty_port *, const u8 *cp, const u8 *fp, int count)
{
    for (int i = 0; i < count; i++) {
        got_chars.push_back(char(cp[i]));
        got_flags.push_back(fp ? fp[i] : u8(TTY_NORMAL));
    }
    return count;
}
void wakeup_count(tty_port *) { wakeups++; }
constexpr tty_port_client_ops capture_client = {.receive_buf = receive_capture, .write_wakeup = wakeup_count};

class PortDataTest : public ::testing::Test {
protected:
    uart_model m;
    uart_line_state state{};
    u8 ring[UART_XMIT_SIZE];
    uart_port *p = nullptr;
    serial8250_port *up = nullptr;

    void SetUp() override
    {
        // Work left by an earlier test runs before this port is set up and the captures are
        // cleared.
        while (seam_workqueue_run())
            ;
        p = m.port();
        up = &m.up;
        p->type = PORT_16550A;
        p->fifosize = 16;
        tty_port_init(&state.port);
        state.port.client_ops = &capture_client;
        state.xmit.buf = ring;
        p->state = &state;
        got_chars.clear();
        got_flags.clear();
        wakeups = 0;
    }
    void TearDown() override
    {
        while (seam_workqueue_run())
            ;
        tty_port_destroy(&state.port);
    }
    void deliver()
    {
        while (seam_workqueue_run())
            ;
    }
    // Plays the writer's part: stores at head and wraps it with a mask, which works because the
    // ring size is a power of two. It does not look at tail, so the text must fit the free space.
    void queue(const char *s)
    {
        for (; *s; s++) {
            ring[state.xmit.head] = u8(*s);
            state.xmit.head = (state.xmit.head + 1) & (UART_XMIT_SIZE - 1);
        }
    }
    // Both steps are needed, in this order: start-up leaves the receive interrupts off in the
    // chip, and set_termios switches them on along with the line settings.
    void start()
    {
        ASSERT_EQ(serial8250_do_startup(p), 0);
        termios_record t = tty_std_termios;
        t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
        p->ops->set_termios(p, &t, nullptr);
    }
};

TEST_F(PortDataTest, startup_refuses_a_floating_bus_unless_the_uart_is_known_buggy)
{
    m.kind = uart_model::KFLOATING;
    EXPECT_EQ(serial8250_do_startup(p), -ENODEV);
    // The model is unchanged, so this flag alone turns the refusal into success.
    p->flags |= S8250_FLAG_BUGGY_UART;
    EXPECT_EQ(serial8250_do_startup(p), 0);
}

TEST_F(PortDataTest, startup_leaves_receive_enables_for_set_termios_and_decides_txen)
{
    ASSERT_EQ(serial8250_do_startup(p), 0);
    EXPECT_EQ(m.lcr, UART_LCR_WLEN8);
    EXPECT_EQ(m.ier, 0) << "interrupts stay off until set_termios";
    // The cached value already holds the enables that the register lacks; set_termios writes them
    // out later.
    EXPECT_EQ(up->ier, UART_IER_RDI | UART_IER_RLSI);
    termios_record t = tty_std_termios;
    p->ops->set_termios(p, &t, nullptr);
    EXPECT_EQ(m.ier & (UART_IER_RDI | UART_IER_RLSI), UART_IER_RDI | UART_IER_RLSI);
    // The model raises a THRE interrupt on enable: no transmit-enable erratum.
    EXPECT_FALSE(up->errata & S8250_ERRATUM_TXEN);
    // A transmitter that stays empty without an interrupt has it.
    m.ier = 0;
    m.thre_once_only = true;
    // Counts one enable as already used, so the model gives no further THRE interrupt when
    // start-up tries it.
    m.thri_enables = 1;
    ASSERT_EQ(serial8250_do_startup(p), 0);
    EXPECT_TRUE(up->errata & S8250_ERRATUM_TXEN);
    // The quirk skips the test and keeps what was decided before.
    up->errata = 0;
    p->quirks |= UART_QUIRK_SKIP_TXEN_TEST;
    ASSERT_EQ(serial8250_do_startup(p), 0);
    // The model still withholds its interrupt, so running the test would have set the flag again.
    EXPECT_FALSE(up->errata & S8250_ERRATUM_TXEN);
}

TEST_F(PortDataTest, receive_flags_errors_and_counts_them)
{
    start();
    // Built from a count because a literal holding a zero byte would convert to an empty string.
    const std::string nul(1, '\0');
    struct rx_case {
        const char *name;
        u8 lsr;
        u8 ch;
        bool ignore_breaks;
        std::string want_chars; // an overrun adds a 0 marker
        std::vector<u8> want_flags;
        // A pointer to member lets each row name the counter it expects to rise.
        u32 uart_icount::*counter;
    } cases[] = {
        {"plain", 0, 'a', false, "a", {TTY_NORMAL}, &uart_icount::rx},
        {"break", UART_LSR_BI | UART_LSR_FE, 0, false, nul, {TTY_BREAK}, &uart_icount::brk},
        {"break ignored", UART_LSR_BI, 0, true, "", {}, &uart_icount::brk},
        {"parity", UART_LSR_PE, 'p', false, "p", {TTY_PARITY}, &uart_icount::parity},
        {"framing", UART_LSR_FE, 'f', false, "f", {TTY_FRAME}, &uart_icount::frame},
        {"overrun", UART_LSR_OE, 'o', false, "o" + nul, {TTY_NORMAL, TTY_OVERRUN}, &uart_icount::overrun},
    };
    for (const rx_case &c : cases) {
        termios_record t = tty_std_termios;
        t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
        t.c_iflag = INPCK | BRKINT | (c.ignore_breaks ? IGNBRK : 0);
        // Reapplied for each row because the error bits to report or ignore are derived from
        // c_iflag.
        p->ops->set_termios(p, &t, nullptr);
        got_chars.clear();
        got_flags.clear();
        // The counters keep growing from row to row, so the checks compare against a snapshot.
        uart_icount before = p->icount;
        m.rx.push_back(c.ch);
        m.lsr_once = c.lsr;
        EXPECT_EQ(serial8250_handle_irq(p, UART_IIR_RDI), 1) << c.name;
        deliver();
        EXPECT_EQ(got_chars, c.want_chars) << c.name;
        EXPECT_EQ(got_flags, c.want_flags) << c.name;
        // Even the ignored break counts as a received character, although nothing is delivered for
        // it.
        EXPECT_EQ(p->icount.rx, before.rx + 1) << c.name;
        if (c.counter != &uart_icount::rx) {
            EXPECT_EQ(p->icount.*c.counter, before.*c.counter + 1) << c.name;
        }
        EXPECT_TRUE(m.rx.empty()) << c.name;
    }
}

TEST_F(PortDataTest, one_interrupt_takes_at_most_256_characters)
{
    start();
    // Larger than the 300 characters queued, so that the stop at 256 comes from the handler's
    // limit and not from the FIFO size.
    m.fifo = 1000;
    for (int i = 0; i < 300; i++)
        m.rx.push_back(u8('a' + i % 26));
    EXPECT_EQ(serial8250_handle_irq(p, UART_IIR_RDI), 1);
    deliver();
    EXPECT_EQ(got_chars.size(), 256u);
    EXPECT_EQ(p->icount.rx, 256u);
    EXPECT_EQ(m.rx.size(), 44u) << "the rest waits for the next interrupt";
    // The 44 characters still waiting do not matter here: with no interrupt reported, the handler
    // returns 0.
    EXPECT_EQ(serial8250_handle_irq(p, UART_IIR_NO_INT), 0);
}

TEST_F(PortDataTest, automatic_flow_control_leaves_data_in_the_fifo_while_reception_is_masked)
{
    start();
    p->status |= UART_STAT_AUTORTS;
    // Clearing this bit is how reception is masked. With automatic RTS the unread FIFO makes the
    // UART hold off the sender, whereas reading and discarding would lose data.
    p->read_status_mask &= ~unsigned(UART_LSR_DR);
    m.rx.push_back('q');
    EXPECT_EQ(serial8250_handle_irq(p, UART_IIR_RDI), 1);
    EXPECT_EQ(m.rx.size(), 1u) << "the character waits in the FIFO";
    // An error still has to be read out.
    m.lsr_once = UART_LSR_PE;
    serial8250_handle_irq(p, UART_IIR_RLSI);
    EXPECT_TRUE(m.rx.empty());
    EXPECT_EQ(p->icount.parity, 1u);
}

TEST_F(PortDataTest, transmit_drains_the_ring_in_bursts_and_then_disables_thri)
{
    start();
    // Eleven characters in bursts of four take three interrupts: 4, 4 and 3.
    up->tx_burst = 4;
    queue("hello world");
    spin_lock_irqsave_guard guard(&p->lock);
    p->ops->start_tx(p);
    EXPECT_TRUE(m.ier & UART_IER_THRI);
    serial8250_handle_irq(p, UART_IIR_THRI);
    EXPECT_EQ(m.tx, "hell");
    // Seven characters remain after the first burst, so the writer is woken while the ring is
    // still being emptied.
    EXPECT_EQ(wakeups, 1) << "fewer than 256 left";
    serial8250_handle_irq(p, UART_IIR_THRI);
    serial8250_handle_irq(p, UART_IIR_THRI);
    EXPECT_EQ(m.tx, "hello world");
    EXPECT_EQ(p->icount.tx, 11u);
    EXPECT_FALSE(m.ier & UART_IER_THRI) << "empty ring switches the interrupt off";
    // A high-priority character goes first and alone.
    queue("zz");
    p->x_char = 0x13;
    p->ops->start_tx(p);
    serial8250_handle_irq(p, UART_IIR_THRI);
    EXPECT_EQ(m.tx.back(), '\x13');
    // Both ring characters are still pending after the interrupt that sent x_char.
    EXPECT_EQ(uart_circ_chars_pending(&state.xmit), 2u);
    // A held transmitter (software CTS) sends nothing.
    p->hw_stopped = 1;
    serial8250_handle_irq(p, UART_IIR_THRI);
    // The pending count is unchanged, and the interrupt goes off so that it does not keep firing
    // for a transmitter that may not send.
    EXPECT_EQ(uart_circ_chars_pending(&state.xmit), 2u);
    EXPECT_FALSE(m.ier & UART_IER_THRI);
}

// Built on the interrupt fixture because the THRE check in start-up concerns ports that have an
// interrupt line.
class ThreTest : public irqtest::IrqTest {};

TEST_F(ThreTest, uart_that_does_not_reraise_thre_gets_the_erratum_and_the_backup_tick)
{
    // The sound and the broken chip take the same path, so the differences checked below come from
    // thre_once_only alone.
    for (bool broken : {false, true}) {
        uart_model m;
        uart_port *p = m.port();
        p->type = PORT_16550A;
        p->irq = make_line(handle_simple_irq);
        p->name = "ttyS0";
        timer_setup(&m.up.poll_timer, serial8250_poll_tick, 0);
        // Static because the port keeps a pointer to the table.
        static constexpr serial8250_driver_ops ops = {
            .irq_attach = serial8250_irq_attach,
            .irq_detach = serial8250_irq_detach,
            .timer_arm = serial8250_timer_arm,
        };
        m.up.driver_ops = &ops;
        m.thre_once_only = broken;
        ASSERT_EQ(serial8250_do_startup(p), 0);
        EXPECT_EQ(bool(m.up.errata & S8250_ERRATUM_THRE), broken);
        EXPECT_EQ(timer_pending(&m.up.poll_timer), broken) << "a port with an interrupt is only polled for THRE";
        // Start-up replaces the ordinary poll callback only when the erratum is found.
        EXPECT_EQ(m.up.poll_timer.function == serial8250_thre_backup_tick, broken);
        // The model, and the timer inside it, are destroyed at the end of each pass, so shutdown
        // has to leave the timer disarmed.
        p->ops->shutdown(p);
        EXPECT_FALSE(timer_pending(&m.up.poll_timer));
        // On PC-style ports OUT2 gates the interrupt output, so shutdown must lower it.
        EXPECT_EQ(m.mcr & UART_MCR_OUT2, 0);
    }
}

TEST_F(PortDataTest, port_without_interrupt_is_armed_at_the_poll_interval)
{
    timer_setup(&up->poll_timer, serial8250_poll_tick, 0);
    p->timeout = 20;
    // Read before arming; the exact comparison below relies on jiffies not advancing in between.
    u32 now = u32(jiffies);
    serial8250_timer_arm(up);
    ASSERT_TRUE(timer_pending(&up->poll_timer));
    // A timeout of 20 gives an interval of 20 / 2 - 2 = 8 jiffies.
    EXPECT_EQ(up->poll_timer.expires, now + 8);
    // The timer lives in the fixture's port and must not stay queued after the test.
    timer_delete_sync(&up->poll_timer);
}

TEST_F(PortDataTest, backup_tick_restarts_a_stalled_transmitter)
{
    start();
    queue("ab");
    // Sets the cached enable while the model has nothing pending, which is how a lost transmit
    // interrupt looks to the tick.
    up->ier |= UART_IER_THRI; // THRI set but the interrupt never came
    m.thre_pending = false;
    timer_setup(&up->poll_timer, serial8250_thre_backup_tick, 0);
    serial8250_thre_backup_tick(&up->poll_timer);
    EXPECT_EQ(m.tx, "ab");
    // The callback rearms itself, so watching continues after the stall is cleared.
    EXPECT_TRUE(timer_pending(&up->poll_timer));
    timer_delete_sync(&up->poll_timer);
}

// Shared by the RS-485 tests, which zero both counters before configuring the port.
int tx_on_calls, tx_off_calls;
void count_on(serial8250_port *) { tx_on_calls++; }
void count_off(serial8250_port *) { tx_off_calls++; }

TEST_F(PortDataTest, rs485_without_delays_switches_synchronously)
{
    start();
    up->rs485_tx_on = count_on;
    up->rs485_tx_off = count_off;
    tx_on_calls = tx_off_calls = 0;
    rs485_settings rs{};
    rs.flags = RS485_ENABLED;
    ASSERT_EQ(serial8250_em485_config(p, &rs), 0);
    // No RTS polarity was requested, so the configuration picks one and writes it back into rs;
    // the port's copy is therefore taken afterwards.
    EXPECT_EQ(rs.flags & (RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND), RS485_RTS_ON_SEND);
    EXPECT_EQ(tx_off_calls, 1) << "the line driver starts in receive";
    p->rs485 = rs;
    queue("x");
    spin_lock_irqsave_guard guard(&p->lock);
    p->ops->start_tx(p);
    // With both delays zero, the line driver is switched and THRI enabled within the same start_tx
    // call.
    EXPECT_EQ(tx_on_calls, 1);
    EXPECT_TRUE(m.ier & UART_IER_THRI);
    serial8250_handle_irq(p, UART_IIR_THRI);
    EXPECT_EQ(m.tx, "x");
    // One call came from the configuration and one from the drained transmitter.
    EXPECT_EQ(tx_off_calls, 2) << "drained transmitter turns the line around at once";
    EXPECT_EQ(up->em485_state->tx_off, 1u);
    guard.unlock();
    rs.flags = 0;
    ASSERT_EQ(serial8250_em485_config(p, &rs), 0);
    // Disabling the mode releases its state, so pointers taken from em485_state earlier are no
    // longer valid.
    EXPECT_EQ(up->em485_state, nullptr);
}

TEST_F(PortDataTest, rs485_start_during_before_send_delay_waits_for_the_timer)
{
    // The delays run on hrtimers, whose base must exist before they are set up and started.
    hrtimer_boot_init();
    start();
    up->rs485_tx_on = count_on;
    up->rs485_tx_off = count_off;
    tx_on_calls = tx_off_calls = 0;
    rs485_settings rs{};
    rs.flags = RS485_ENABLED | RS485_RTS_ON_SEND;
    rs.delay_rts_before_send = 5;
    ASSERT_EQ(serial8250_em485_config(p, &rs), 0);
    p->rs485 = rs;
    queue("y");
    serial8250_em485 *em = up->em485_state;
    {
        spin_lock_irqsave_guard guard(&p->lock);
        p->ops->start_tx(p);
        // armed_timer records which expiry is being awaited. The driver is already switched to
        // send, but THRI stays off until the delay ends.
        EXPECT_EQ(em->armed_timer, &em->tx_on_timer);
        EXPECT_FALSE(m.ier & UART_IER_THRI);
        p->ops->start_tx(p);
        EXPECT_EQ(tx_on_calls, 1) << "a second start during the delay does nothing";
    }
    EXPECT_TRUE(hrtimer_is_queued(&em->tx_on_timer));
    (void)hrtimer_try_to_cancel(&em->tx_on_timer);
    // The queued timer was cancelled just before, so calling its function by hand is the one
    // expiry that takes place.
    em->tx_on_timer.function(&em->tx_on_timer);
    EXPECT_TRUE(m.ier & UART_IER_THRI) << "expiry starts transmission";
    EXPECT_EQ(em->armed_timer, nullptr);
    // A late expiry of a superseded timer changes nothing.
    em->tx_off_timer.function(&em->tx_off_timer);
    // No timer is awaited at this point, so the count stays at the 1 left by the configuration.
    EXPECT_EQ(tx_off_calls, 1);
    serial8250_em485_destroy(up);
}

TEST_F(PortDataTest, console_writes_crlf_and_restores_ier)
{
    start();
    m.ier = UART_IER_RDI | UART_IER_RLSI;
    serial8250_console_emit(up, "a\nb", 3);
    // Each newline gains a carriage return in front, so three input characters become four on the
    // wire.
    EXPECT_EQ(m.tx, "a\r\nb");
    // Polled output works with the interrupts masked; the earlier enables must be back afterwards
    // or reception would stop.
    EXPECT_EQ(m.ier, UART_IER_RDI | UART_IER_RLSI);
    // A transmitter that never empties costs bounded waits, not a hang.
    m.tx_busy = true;
    serial8250_console_emit(up, "c", 1);
    // The character is still written once the wait runs out.
    EXPECT_EQ(m.tx, "a\r\nbc");
}

TEST_F(PortDataTest, console_reprograms_a_uart_that_lost_power)
{
    start();
    log_console con{};
    con.index = 0;
    con.cflag = int(B115200 | CS8 | CREAD | CLOCAL);
    con.ispeed = con.ospeed = 115200;
    // Reprogramming takes its rate and line settings from this console record.
    p->cons = &con;
    m.scr = 0xa5;
    // Equal values in the scratch register and the canary mean that the chip kept its contents;
    // setting the register to 0 below imitates a power loss.
    up->suspend_canary = 0xa5;
    size_t before = m.divisors.size();
    serial8250_console_emit(up, "k", 1);
    EXPECT_EQ(m.divisors.size(), before) << "scratch register intact: no reprogramming";
    m.scr = 0;
    serial8250_console_emit(up, "k", 1);
    ASSERT_EQ(m.divisors.size(), before + 1);
    EXPECT_EQ(m.divisors.back(), 1u) << "1843200 Hz at 115200";
    // Cleared after the restore, so that later output does not reprogram the chip again.
    EXPECT_EQ(up->suspend_canary, 0);
    EXPECT_EQ(m.mcr & (UART_MCR_DTR | UART_MCR_RTS), UART_MCR_DTR | UART_MCR_RTS);
}

TEST_F(PortDataTest, console_configure_probes_the_boot_rate_and_keeps_9600_for_divisor_0)
{
    log_console con{};
    p->cons = &con;
    // Without mapped registers, configuration must fail before it reads the divisor.
    p->membase = nullptr;
    EXPECT_EQ(serial8250_console_configure(up, nullptr, true), -ENODEV);
    // Just has to be non-null: register accesses go to the model, not to this address.
    p->membase = reinterpret_cast<u8 *>(0x1000);
    m.dll = 0;
    m.dlm = 0;
    ASSERT_EQ(serial8250_console_configure(up, nullptr, true), 0);
    EXPECT_EQ(con.ospeed, 9600u);
    // 1843200 / (16 * 2) is 57600, recovered from the divisor latch because no options are given.
    m.dll = 2; // the boot loader's 57600
    ASSERT_EQ(serial8250_console_configure(up, nullptr, true), 0);
    EXPECT_EQ(con.ospeed, 57600u);
    char opts[] = "38400n8";
    ASSERT_EQ(serial8250_console_configure(up, opts, true), 0);
    // Explicit options take precedence over the probed rate, even with probing requested; 38400
    // baud needs divisor 3.
    EXPECT_EQ(con.ospeed, 38400u);
    EXPECT_EQ(m.divisors.back(), 3u);
}

} // namespace
