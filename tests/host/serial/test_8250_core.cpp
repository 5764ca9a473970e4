// Ports sharing one interrupt line: one request per line, every member
// served by the chain handler, the line freed with its last member.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#undef EDEADLOCK
// The terminal header before the errno list: it defines one of its codes.
#include <morvu/serial_8250.h>
#include "irq/irq_fixture.h"

namespace {

// Attaches and detaches ports on simulated interrupt lines and observes the chain from two sides:
// the per-port call counts in served, and whether a foreign request_irq on the same line succeeds.
// SetUp clears the counts because served outlives a single test. Both tests detach the ports they
// attached, so no chain is left pointing into a destroyed fixture.
int served[3];
// Returns 0, meaning no work found; the tests expect one call per attached port for each fire.
int count_hook(uart_port *port)
{
    served[port->line]++;
    return 0;
}
irqreturn_t other_handler(int, void *) { return IRQ_RET_HANDLED; }

class SerialChainTest : public irqtest::IrqTest {
protected:
    serial8250_port up[3]{};
    void SetUp() override
    {
        IrqTest::SetUp();
        for (int i = 0; i < 3; i++) {
            // count_hook indexes served with this number, so it must stay within 0 to 2.
            up[i].port.line = unsigned(i);
            up[i].port.name = "ttyS0";
            up[i].port.handle_irq = count_hook;
            timer_setup(&up[i].poll_timer, serial8250_poll_tick, 0);
            served[i] = 0;
        }
    }
};

TEST_F(SerialChainTest, one_request_per_line_and_freed_with_the_last_port)
{
    unsigned int irq = make_line(handle_simple_irq);
    up[0].port.irq = up[1].port.irq = irq;
    ASSERT_EQ(serial8250_irq_attach(&up[0]), 0);
    ASSERT_EQ(serial8250_irq_attach(&up[1]), 0) << "the second port joins the chain without a request";
    fire(irq);
    EXPECT_EQ(served[0], 1);
    EXPECT_EQ(served[1], 1);
    static int cookie;
    // Flags 0 ask for the line exclusively, so this request works as a probe: it can succeed only
    // once the chain's own handler is gone.
    EXPECT_NE(request_irq(irq, other_handler, 0, "other", &cookie), 0) << "the chain holds the line";
    serial8250_irq_detach(&up[0]);
    fire(irq);
    EXPECT_EQ(served[0], 1);
    // The detached port stays at 1 while the remaining one goes from 1 to 2.
    EXPECT_EQ(served[1], 2);
    EXPECT_NE(request_irq(irq, other_handler, 0, "other", &cookie), 0);
    serial8250_irq_detach(&up[1]);
    ASSERT_EQ(request_irq(irq, other_handler, 0, "other", &cookie), 0) << "the last port let the line go";
    free_irq(irq, &cookie);
}

TEST_F(SerialChainTest, refused_request_leaves_no_chain_and_no_port_needs_none)
{
    unsigned int irq = make_line(handle_simple_irq);
    static int cookie;
    ASSERT_EQ(request_irq(irq, other_handler, 0, "other", &cookie), 0);
    up[2].port.irq = irq;
    EXPECT_NE(serial8250_irq_attach(&up[2]), 0);
    free_irq(irq, &cookie);
    ASSERT_EQ(serial8250_irq_attach(&up[2]), 0) << "no stale chain from the refused attempt";
    serial8250_irq_detach(&up[2]);
    // Interrupt 0 stands for a port without a line: attach succeeds with nothing to request, and
    // detach has to accept such a port too.
    up[0].port.irq = 0;
    EXPECT_EQ(serial8250_irq_attach(&up[0]), 0);
    serial8250_irq_detach(&up[0]);
}

} // namespace
