// The port table's console "ttyS": set-up on a port without registers
// fails and leaves the port unlinked; an early "uart" console hands over
// to the table port at its address; early board set-up fills a slot.
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "uart_model.h"
#include <morvu/console.h>
#include <morvu/errno.h>

namespace {

uart_model table_model;

class SerialTableTest : public ::testing::Test {
protected:
    log_console *con = &serial8250_console;
    void SetUp() override
    {
        serial8250_table_init();
        con->index = -1;
    }
    void TearDown() override
    {
        serial8250_port *up = serial8250_get_port(0);
        up->port.membase = nullptr;
        up->port.mapbase = 0;
        up->port.cons = nullptr;
    }
    // Line 0 at the SoC's first UART, answered by the register model.
    void place_line0()
    {
        uart_port desc{};
        desc.line = 0;
        desc.iotype = UART_IO_MEM;
        desc.mapbase = 0xe0004500;
        desc.membase = reinterpret_cast<u8 *>(0x1000);
        desc.uartclk = 1843200;
        desc.type = PORT_16550A;
        desc.private_data = &table_model;
        desc.serial_in = uart_model::hook_in;
        desc.serial_out = uart_model::hook_out;
        ASSERT_EQ(serial8250_early_port_setup(&desc), 0);
    }
};

TEST_F(SerialTableTest, console_setup_without_registers_fails_and_unlinks)
{
    EXPECT_EQ(con->setup(con, nullptr), -ENODEV);
    EXPECT_EQ(con->index, 0) << "any index becomes line 0";
    EXPECT_EQ(serial8250_get_port(0)->port.cons, nullptr);
}

TEST_F(SerialTableTest, console_setup_programs_the_placed_port)
{
    place_line0();
    char opts[] = "115200";
    ASSERT_EQ(con->setup(con, opts), 0);
    EXPECT_EQ(serial8250_get_port(0)->port.cons, con);
    EXPECT_EQ(table_model.divisors.back(), 1u);
    EXPECT_EQ(con->ospeed, 115200u);
    table_model.tx.clear();
    con->write(con, "ok\n", 3);
    EXPECT_EQ(table_model.tx, "ok\r\n");
}

TEST_F(SerialTableTest, early_uart_console_hands_over_by_address)
{
    place_line0();
    struct {
        const char *name;
        const char *options;
        int result;
    } cases[] = {
        {"uart", "mmio,0xe0004500,115200", 0},
        {"uart8250", "mmio,0xe0004500", 0},
        {"uart", "mmio,0xe0004700,115200", -ENODEV}, // no table port there
        {"uart", "io,0xe0004500", -ENODEV},          // other access type
        {"ns16550", "mmio,0xe0004500", -ENODEV},     // only "uart" names
        {"uart", "bogus", -ENODEV},
    };
    for (const auto &c : cases) {
        std::string name = c.name, opts = c.options;
        con->index = -1;
        EXPECT_EQ(con->match(con, name.data(), 0, opts.data()), c.result) << c.name << " " << c.options;
        if (c.result == 0) {
            EXPECT_EQ(con->index, 0);
            EXPECT_EQ(serial8250_get_port(0)->port.cons, con);
        }
    }
}

TEST_F(SerialTableTest, early_port_setup_refuses_lines_past_the_table)
{
    uart_port desc{};
    desc.line = 16;
    EXPECT_EQ(serial8250_early_port_setup(&desc), -ENODEV);
}

} // namespace
