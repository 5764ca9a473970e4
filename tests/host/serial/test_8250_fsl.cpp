// The Freescale interrupt hook: one character dropped after a break, and
// reception paused for the back-off time after an overrun.
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "uart_model.h"
#include <morvu/errno.h>

// Feeds a register model through fsl8250_handle_irq and checks the result in the port's counters,
// the model's registers and the bytes captured in got. Received bytes reach the capture through
// work items, so seam_workqueue_run must be repeated until it returns 0 before got is compared.
int seam_workqueue_run();

namespace {

std::string got;
int capture(tty_port *, const u8 *cp, const u8 *, int count)
{
    got.append(reinterpret_cast<const char *>(cp), size_t(count));
    return count;
}
constexpr tty_port_client_ops capture_client = {.receive_buf = capture};

class FslTest : public ::testing::Test {
protected:
    uart_model m;
    uart_line_state state{};
    uart_port *p = nullptr;
    void SetUp() override
    {
        // Runs out work left by an earlier test, which could otherwise add bytes to got; looping
        // covers items queued during a run.
        while (seam_workqueue_run())
            ;
        p = m.port();
        p->type = PORT_16550A;
        tty_port_init(&state.port);
        state.port.client_ops = &capture_client;
        p->state = &state;
        p->handle_irq = fsl8250_handle_irq;
        ASSERT_EQ(serial8250_do_startup(p), 0);
        termios_record t = tty_std_termios;
        // BRKINT without IGNBRK lets a break through as a zero byte, the first one expected in
        // got.
        t.c_iflag = BRKINT;
        p->ops->set_termios(p, &t, nullptr);
        got.clear();
    }
    void TearDown() override
    {
        // Pending work may still refer to state.port, so it has to finish before the port is
        // destroyed.
        while (seam_workqueue_run())
            ;
        tty_port_destroy(&state.port);
    }
};

TEST_F(FslTest, break_then_exactly_one_character_dropped)
{
    m.rx.push_back(0);
    m.lsr_once = UART_LSR_BI;
    EXPECT_EQ(p->handle_irq(p), 1);
    EXPECT_EQ(p->icount.brk, 1u);
    m.rx.push_back('x');
    m.rx.push_back('y');
    m.rx.push_back('\n');
    // The spurious character arrives alone, before the rest.
    EXPECT_EQ(p->handle_irq(p), 1);
    // Of x, y and the newline, this call discarded x and left the other two for the next call.
    EXPECT_EQ(m.rx.size(), 2u) << "one character discarded";
    EXPECT_EQ(p->handle_irq(p), 1);
    while (seam_workqueue_run())
        ;
    // The length is given because the text starts with a zero byte, at which a plain literal would
    // end.
    EXPECT_EQ(got, std::string("\0y\n", 3));
    EXPECT_EQ(p->handle_irq(p), 0) << "nothing pending";
}

TEST_F(FslTest, overrun_pauses_reception_for_the_back_off_time)
{
    m.up.overrun_backoff_ms = 10;
    INIT_DELAYED_WORK(&m.up.overrun_backoff_work, serial8250_overrun_resume);
    m.rx.push_back('a');
    m.lsr_once = UART_LSR_OE;
    EXPECT_EQ(p->handle_irq(p), 1);
    EXPECT_EQ(m.ier & UART_IER_RDI, 0) << "receive interrupts off";
    EXPECT_TRUE(timer_pending(&m.up.overrun_backoff_work.timer));
    // Calls the resume function directly instead of letting the 10 ms back-off pass.
    m.up.overrun_backoff_work.work.func(&m.up.overrun_backoff_work.work);
    EXPECT_EQ(m.ier & (UART_IER_RDI | UART_IER_RLSI), UART_IER_RDI | UART_IER_RLSI);
    // Restoring the interrupt enables is not enough: this bit must return to the mask as well for
    // received data to be accepted again.
    EXPECT_TRUE(p->read_status_mask & UART_LSR_DR);
    (void)cancel_delayed_work(&m.up.overrun_backoff_work);
}

} // namespace
