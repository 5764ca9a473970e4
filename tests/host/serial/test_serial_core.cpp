// Serial core services: drain time-out, speeds and divisors, console
// option texts, and the interrupt-chain walk's lap limit.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/serial_8250.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// Checks the serial core's arithmetic and parsers on bare uart_port records, then the RS485
// settings path and the walk over ports sharing an interrupt. Most cases fill only the fields the
// called function needs and compare its result with a hand-computed value. The RS485 cases plug a
// hook into the port to see what the core stores when the driver accepts or refuses. The chain
// cases link two ports whose shared hook takes its answers from work_left and counts its calls, so
// the calls reveal how many laps were walked.
TEST(SerialCoreTest, timeout_for_8n1_16_byte_fifo_at_115200_is_three_jiffies)
{
    uart_port p{};
    p.fifosize = 16;
    // 16 characters of 10 bits are 160 bits, and 100 * 160 / 115200 is about 0.14 jiffy. That
    // counts as 1, and the margin of 2 makes 3.
    uart_update_timeout(&p, CS8, 115200);
    EXPECT_EQ(p.timeout, 3u);
    uart_update_timeout(&p, CS8 | CSTOPB | PARENB, 300);
    // Start, 8 data, parity and 2 stop bits make 12. 100 * 12 * 16 / 300 is exactly 64, so the
    // result is 66.
    EXPECT_EQ(p.timeout, 100u * 12 * 16 / 300 + 2);
}

TEST(SerialCoreTest, divisor_and_custom_alias)
{
    uart_port p{};
    p.uartclk = 1843200;
    EXPECT_EQ(uart_get_divisor(&p, 115200), 1u);
    p.custom_divisor = 77;
    // A custom divisor alone has no effect: 1843200 / (16 * 38400) = 3. The flag below is what
    // puts it in force.
    EXPECT_EQ(uart_get_divisor(&p, 38400), 3u);
    p.flags = UART_FLAG_SPD_CUST;
    EXPECT_EQ(uart_get_divisor(&p, 38400), 77u);
}

TEST(SerialCoreTest, hang_up_speed_counts_as_9600_and_leaves_termios)
{
    uart_port p{};
    termios_record t{};
    t.c_cflag = CS8 | B0;
    termios_record before = t;
    // B0 yields a usable speed for the divisor, while the untouched termios still tells the caller
    // that a hang-up was asked for.
    EXPECT_EQ(uart_get_baud_rate(&p, &t, nullptr, 300, 115200), 9600u);
    EXPECT_EQ(memcmp(&t, &before, sizeof(t)), 0);
}

TEST(SerialCoreTest, out_of_range_speed_falls_back_to_old_then_limit)
{
    uart_port p{};
    termios_record t{}, old{};
    tty_termios_encode_baud_rate(&t, 921600, 921600);
    tty_termios_encode_baud_rate(&old, 19200, 19200);
    EXPECT_EQ(uart_get_baud_rate(&p, &t, &old, 300, 115200), 19200u);
    // The speed that was really chosen is written back, so the terminal does not go on reporting
    // 921600.
    EXPECT_EQ(tty_termios_baud_rate(&t), 19200u);
    // The call above changed the record to 19200, so the bad speed has to be encoded again.
    tty_termios_encode_baud_rate(&t, 921600, 921600);
    // max - 1 is stored as the nearest standard code, which fits.
    EXPECT_EQ(uart_get_baud_rate(&p, &t, nullptr, 300, 115200), 115200u);
}

TEST(SerialCoreTest, parse_options_takes_speed_parity_bits_flow)
{
    struct {
        const char *text;
        int baud, parity, bits, flow;
    } cases[] = {
        {"115200n8r", 115200, 'n', 8, 'r'},
        {"9600", 9600, 'x', 0, 'x'},
        {"38400e7", 38400, 'e', 7, 'x'},
        {"", 0, 'x', 0, 'x'},
    };
    for (const auto &c : cases) {
        // The parser leaves parity, bits and flow alone when the text lacks them, so these
        // starting values show up in the short rows. The speed is written even for an empty text,
        // which turns -1 into 0.
        int baud = -1, parity = 'x', bits = 0, flow = 'x';
        uart_parse_options(c.text, &baud, &parity, &bits, &flow);
        EXPECT_EQ(baud, c.baud) << c.text;
        EXPECT_EQ(parity, c.parity) << c.text;
        EXPECT_EQ(bits, c.bits) << c.text;
        EXPECT_EQ(flow, c.flow) << c.text;
    }
}

// An address without a prefix counts as 8-bit memory, and "mmio32native" gives the big-endian type
// here. With no text after the address, options stays null instead of becoming an empty string.
TEST(SerialCoreTest, parse_earlycon_prefixes)
{
    struct {
        const char *text;
        int result;
        u8 iotype;
        u32 addr;
        const char *options;
    } cases[] = {
        {"mmio32be,0xe0004500,115200n8", 0, UART_IO_MEM32BE, 0xe0004500, "115200n8"},
        {"0xe0004500", 0, UART_IO_MEM, 0xe0004500, nullptr},
        {"mmio,0xe0004500,115200", 0, UART_IO_MEM, 0xe0004500, "115200"},
        {"mmio16,0x100", 0, UART_IO_MEM16, 0x100, nullptr},
        {"mmio32native,0x10", 0, UART_IO_MEM32BE, 0x10, nullptr},
        {"io,0x3f8,9600", 0, UART_IO_PORT, 0x3f8, "9600"},
        {"pci,0x10", -EINVAL, 0, 0, nullptr},
        {"", -EINVAL, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        char buf[64];
        strcpy(buf, c.text);
        u8 iotype = 0xff;
        u32 addr = 0;
        char *options = nullptr;
        ASSERT_EQ(uart_parse_earlycon(buf, &iotype, &addr, &options), c.result) << c.text;
        // After a refusal the outputs are not compared, because only the error code matters.
        if (c.result)
            continue;
        EXPECT_EQ(iotype, c.iotype) << c.text;
        EXPECT_EQ(addr, c.addr) << c.text;
        if (c.options)
            EXPECT_STREQ(options, c.options) << c.text;
        else
            EXPECT_EQ(options, nullptr) << c.text;
    }
}

int rs485_calls;
// Accepts the settings without touching them, so differences seen afterwards come from
// uart_set_rs485_config itself.
int rs485_accept(uart_port *, rs485_settings *) { return rs485_calls++, 0; }
int rs485_refuse(uart_port *, rs485_settings *) { return -EINVAL; }

TEST(Rs485Test, both_rts_flags_clear_store_rts_on_send_and_warn)
{
    uart_port p{};
    p.name = "ttyS1";
    p.line = 1;
    p.ops = &serial8250_uart_ops;
    p.rs485_config = rs485_accept;
    rs485_settings in{};
    in.flags = RS485_ENABLED;
    in.delay_rts_before_send = 250;
    // A non-zero byte here proves that the padding is cleared before the record is stored.
    in.padding[2] = 7;
    seam_log_clear();
    ASSERT_EQ(uart_set_rs485_config(&p, &in), 0);
    EXPECT_EQ(p.rs485.flags, RS485_ENABLED | RS485_RTS_ON_SEND);
    EXPECT_EQ(p.rs485.delay_rts_before_send, 100u);
    EXPECT_EQ(p.rs485.padding[2], 0u);
    EXPECT_EQ(in.flags, p.rs485.flags) << "the stored record is copied back";
    std::string log = seam_log();
    EXPECT_NE(log.find("ttyS1 (1): invalid RTS setting, using RTS_ON_SEND instead"), std::string::npos) << log;
    EXPECT_NE(log.find("ttyS1 (1): RTS delay before sending clamped to 100 ms"), std::string::npos) << log;
}

TEST(Rs485Test, refused_or_unsupported_settings_keep_the_old_ones)
{
    uart_port p{};
    p.ops = &serial8250_uart_ops;
    rs485_settings in{};
    in.flags = RS485_ENABLED | RS485_RTS_AFTER_SEND;
    // Without a hook the port has no RS485 support, which gives -ENOTTY. With a hook, the hook's
    // own error is passed on.
    EXPECT_EQ(uart_set_rs485_config(&p, &in), -ENOTTY);
    p.rs485_config = rs485_refuse;
    p.rs485.flags = RS485_RTS_ON_SEND;
    EXPECT_EQ(uart_set_rs485_config(&p, &in), -EINVAL);
    EXPECT_EQ(p.rs485.flags, RS485_RTS_ON_SEND);
}

// Ports on one interrupt whose hooks report work for a while.
int work_left[2];
int calls[2];
// A negative work_left reports work forever, 0 reports none, and a positive value counts down by
// one per call. The port's line is the index into both arrays, so it must be 0 or 1.
int chain_hook(uart_port *port)
{
    int i = int(port->line);
    calls[i]++;
    if (work_left[i] < 0)
        return 1;
    if (work_left[i] == 0)
        return 0;
    work_left[i]--;
    return 1;
}

// The two ports form a ring with no separate head, so a walk may start at either link. The
// constructor clears the call counts but not work_left, which each case sets itself.
struct chain {
    serial8250_port up[2]{};
    chain()
    {
        INIT_LIST_HEAD(&up[0].irq_link);
        for (int i = 0; i < 2; i++) {
            up[i].port.line = unsigned(i);
            up[i].port.handle_irq = chain_hook;
            calls[i] = 0;
        }
        list_add(&up[1].irq_link, &up[0].irq_link);
    }
};

TEST(ChainTest, walk_stops_after_a_lap_without_work)
{
    chain c;
    work_left[0] = 0;
    work_left[1] = 3;
    EXPECT_EQ(serial8250_chain_walk(&c.up[0].irq_link), 1);
    // Port 1 has work on laps 1 to 3. Lap 4 finds none and ends the walk, so both hooks run 4
    // times.
    EXPECT_EQ(calls[1], 4);
    EXPECT_EQ(calls[0], 4);
    work_left[1] = 0;
    EXPECT_EQ(serial8250_chain_walk(&c.up[0].irq_link), 0);
}

TEST(ChainTest, stuck_port_is_cut_off_after_514_laps)
{
    chain c;
    work_left[0] = -1; // always reports work
    work_left[1] = 0;
    EXPECT_EQ(serial8250_chain_walk(&c.up[0].irq_link), 1);
    // The hook runs once a lap, so its call count is the number of laps.
    EXPECT_EQ(calls[0], 514);
}

TEST(ChainTest, poll_interval_follows_the_character_timeout)
{
    uart_port p{};
    struct {
        unsigned int timeout, interval;
    } cases[] = {{0, 1}, {6, 1}, {7, 1}, {20, 8}};
    for (const auto &c : cases) {
        p.timeout = c.timeout;
        EXPECT_EQ(serial8250_poll_interval(&p), c.interval) << c.timeout;
    }
}

} // namespace
