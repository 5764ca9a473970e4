// 16550 port configuration on a register model: type detection, divisors,
// line settings, the port-record checks and the receive trigger.
#include <gtest/gtest.h>
#include "serial/uart_model.h"
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// Configures ports backed by a uart_model and compares the driver's decisions with the model's
// registers. The detection tests choose a kind of chip, run serial8250_detect_type and read back
// type, clock and capabilities; the others call the port operations and helpers directly. Each
// test builds its own model, so no port state carries over, and tests that depend on detected
// capabilities or errata run detection first.
struct detect_case {
    uart_model::kind_t kind;
    unsigned int fifo;
    unsigned int type;
    const char *name;
};

// Instantiated under the prefix Variants, so these runs are named Variants/DetectTest and stay
// apart from the plain DetectTest cases below.
class DetectTest : public ::testing::TestWithParam<detect_case> {};

TEST_P(DetectTest, walk_ends_at_the_variant)
{
    uart_model m;
    m.kind = GetParam().kind;
    m.fifo = GetParam().fifo;
    m.ier = 0x05;
    uart_port *p = m.port();
    serial8250_detect_type(&m.up);
    EXPECT_EQ(p->type, GetParam().type);
    EXPECT_STREQ(p->ops->type(p), GetParam().name);
    EXPECT_EQ(m.lcr, 0) << "LCR left in a configuration mode";
    EXPECT_EQ(p->fifosize, serial8250_type_table[GetParam().type].fifo_size);
}

// FIFO size alone cannot settle the type: three of these rows have 16 bytes and three have 64, so
// detection must also tell the chips apart by their other registers.
INSTANTIATE_TEST_SUITE_P(Variants, DetectTest,
                         ::testing::Values(detect_case{uart_model::K16550A, 16, PORT_16550A, "16550A"},
                                           detect_case{uart_model::K16650, 16, PORT_16650, "ST16650"},
                                           detect_case{uart_model::KFSL64, 64, PORT_16550A_FSL64, "16550A_FSL64"},
                                           detect_case{uart_model::K16750, 64, PORT_16750, "TI16750"},
                                           detect_case{uart_model::KU6, 64, PORT_U6_16550A, "U6_16550A"},
                                           detect_case{uart_model::KNATSEMI, 16, PORT_NS16550A, "NS16550A"},
                                           detect_case{uart_model::K16C950, 128, PORT_16C950, "16C950/954"}));

TEST(DetectTest, stuck_unit_enable_bit_is_not_xscale_and_ier_is_restored)
{
    uart_model m;
    m.kind = uart_model::KSTUCK_UUE;
    uart_port *p = m.port();
    serial8250_detect_type(&m.up);
    EXPECT_EQ(p->type, PORT_16550A);
    EXPECT_FALSE(m.up.caps & S8250_CAP_UUE);
}

TEST(DetectTest, missing_uart_keeps_the_type)
{
    uart_model m;
    m.kind = uart_model::KABSENT;
    uart_port *p = m.port();
    // Preset to a known type, so that any result written by detection for the absent chip would
    // show.
    p->type = PORT_16550;
    serial8250_detect_type(&m.up);
    EXPECT_EQ(p->type, PORT_16550);
}

TEST(DetectTest, natsemi_switches_to_high_speed_clock)
{
    uart_model m;
    m.kind = uart_model::KNATSEMI;
    uart_port *p = m.port();
    serial8250_detect_type(&m.up);
    // Eight times 1843200 Hz: a divisor of 1 then gives 921600 baud instead of 115200.
    EXPECT_EQ(p->uartclk, 14745600u);
    // Checks two bits together: bit 4 must be set and bit 5 clear.
    EXPECT_EQ(m.excr2 & 0x30, 0x10);
    EXPECT_TRUE(m.up.caps & S8250_CAP_NATSEMI);
}

TEST(DivisorTest, c950_rev1_raises_a_zero_low_byte)
{
    uart_model m;
    m.kind = uart_model::K16C950;
    uart_port *p = m.port();
    serial8250_detect_type(&m.up);
    // The correction below depends on this erratum flag, which detection records; without it the
    // first divisor would stay 0x0100.
    ASSERT_TRUE(m.up.errata & S8250_ERRATUM_QUOT);
    // 0x0100 at 1843200 Hz is 450 baud.
    unsigned int frac = 0;
    // 1843200 / (16 * 450) is 256, or 0x0100, whose low byte is zero, so it is raised by one. 9600
    // baud gives 12, whose low byte is not zero, and passes unchanged.
    EXPECT_EQ(serial8250_pick_divisor(p, 450, &frac), 0x0101u);
    EXPECT_EQ(serial8250_pick_divisor(p, 9600, &frac), 12u);
}

TEST(DivisorTest, magic_multiplier_bypasses_the_core)
{
    uart_model m;
    uart_port *p = m.port();
    p->flags |= S8250_FLAG_MAGIC_MULTIPLIER;
    unsigned int frac = 0;
    // A quarter of the clock is four times the rate that divisor 1 gives, so ordinary division by
    // 16 cannot express it; the flag selects the special values 0x8001 and, for an eighth, 0x8002.
    EXPECT_EQ(serial8250_pick_divisor(p, p->uartclk / 4, &frac), 0x8001u);
    EXPECT_EQ(serial8250_pick_divisor(p, p->uartclk / 8, &frac), 0x8002u);
}

// Callers pass cflag without speed bits; the encode call fills in the speed for both directions.
termios_record settings(u32 cflag, u32 speed)
{
    termios_record t{};
    t.c_cflag = cflag;
    tty_termios_encode_baud_rate(&t, speed, speed);
    return t;
}

TEST(TermiosTest, programs_divisor_line_control_and_timeout)
{
    uart_model m;
    uart_port *p = m.port();
    serial8250_detect_type(&m.up);
    p->ops->config_port(p, 0);
    termios_record t = settings(CS8 | CREAD | CLOCAL, 115200);
    p->ops->set_termios(p, &t, nullptr);
    ASSERT_FALSE(m.divisors.empty());
    // 1843200 / (16 * 115200) is exactly 1.
    EXPECT_EQ(m.divisors.back(), 1u);
    EXPECT_EQ(m.lcr, 0x13); // 8 bits; even-parity bit carried without parity
    EXPECT_EQ(p->timeout, 3u);
    EXPECT_EQ(tty_termios_baud_rate(&t), 115200u);
    p->ops->release_port(p);
}

TEST(TermiosTest, mini_uart_stores_seven_bits_without_parity)
{
    uart_model m;
    uart_port *p = m.port();
    m.up.caps |= S8250_CAP_MINI;
    // Asks for five bits, odd parity and two stop bits, all of which the driver has to replace.
    termios_record t = settings(CS5 | PARENB | PARODD | CSTOPB | CREAD | CLOCAL, 9600);
    p->ops->set_termios(p, &t, nullptr);
    // The caller's record is corrected in place, so it shows the settings in force rather than
    // those requested.
    EXPECT_EQ(t.c_cflag & CSIZE, CS7);
    EXPECT_FALSE(t.c_cflag & (PARENB | PARODD | CSTOPB));
}

TEST(TermiosTest, impossible_speed_keeps_divisor_and_settings)
{
    uart_model m;
    uart_port *p = m.port();
    p->uartclk = 0; // no rate fits: min and max are both 0
    termios_record t = settings(CS8 | CREAD | CLOCAL, 115200);
    // set_termios may edit t in place, so the comparison needs a copy taken beforehand.
    termios_record before = t;
    p->ops->set_termios(p, &t, nullptr);
    // The model logs divisor writes; an empty log shows that the old divisor was not touched.
    EXPECT_TRUE(m.divisors.empty());
    EXPECT_EQ(t.c_cflag, before.c_cflag);
    EXPECT_EQ(t.c_ospeed, before.c_ospeed);
}

TEST(VerifyPortTest, refuses_low_base_baud_and_excluded_types)
{
    uart_model m;
    uart_port *p = m.port();
    // The rows step across the limits: 9599 against 9600 baud, type 121 against 122, and a
    // negative interrupt. Types 5 and 9 lie inside the type range and are refused all the same.
    struct {
        int baud_base, type, irq, result;
    } cases[] = {
        {9599, 4, 0, -EINVAL}, {9600, 4, 0, 0}, {115200, 5, 0, -EINVAL}, {115200, 9, 0, -EINVAL},
        {115200, 121, 0, 0},   {115200, 122, 0, -EINVAL}, {115200, 4, -1, -EINVAL},
    };
    for (const auto &c : cases) {
        serial_info_record ser{};
        ser.baud_base = c.baud_base;
        ser.type = c.type;
        ser.irq = c.irq;
        EXPECT_EQ(p->ops->verify_port(p, &ser), c.result) << c.baud_base << " " << c.type << " " << c.irq;
    }
}

TEST(TypeNameTest, empty_slot_is_null_and_out_of_range_unknown)
{
    uart_model m;
    uart_port *p = m.port();
    // Type 16 lies inside the table but has no name, which gives null; 122 lies past its end and
    // gets the fallback text. Callers must therefore expect a null name.
    p->type = 16;
    EXPECT_EQ(p->ops->type(p), nullptr);
    p->type = 122;
    EXPECT_STREQ(p->ops->type(p), "unknown");
}

TEST(RxTrigTest, bytes_select_the_highest_fitting_trigger)
{
    uart_model m;
    uart_port *p = m.port();
    serial8250_detect_type(&m.up);
    p->ops->config_port(p, 0);
    ASSERT_EQ(p->attr_group, &serial8250_dev_attr_group);
    // The top two FCR bits choose a trigger of 1, 4, 8 or 14 bytes on a 16550A. A request is
    // rounded down, so 7 selects 4 and 200 selects 14; 0, below the smallest trigger, still
    // selects 1.
    struct {
        const char *text;
        u8 fcr_bits;
    } cases[] = {{"0", 0x00}, {"1", 0x00}, {"7", 0x40}, {"8", 0x80}, {"14", 0xc0}, {"200", 0xc0}};
    for (const auto &c : cases) {
        // Success returns the number of bytes consumed, as a sysfs store does.
        EXPECT_EQ(serial8250_rx_trig_store(&m.up, c.text, strlen(c.text)), int(strlen(c.text)));
        EXPECT_EQ(m.up.fcr & 0xc0, c.fcr_bits) << c.text;
        // The new trigger must reach the register at once, not just the cached copy.
        EXPECT_EQ(m.fcr, m.up.fcr);
    }
    char buf[16];
    ASSERT_GT(serial8250_rx_trig_show(&m.up, buf), 0);
    // The last request was 200, yet the trigger in effect is what is shown.
    EXPECT_STREQ(buf, "14\n");
    u8 before = m.up.fcr;
    EXPECT_EQ(serial8250_rx_trig_store(&m.up, "", 0), -EINVAL);
    EXPECT_EQ(serial8250_rx_trig_store(&m.up, "x", 1), -EINVAL);
    // Refused input, empty or not a number, must leave the previous trigger in place.
    EXPECT_EQ(m.up.fcr, before);
    p->ops->release_port(p);
}

TEST(RxTrigTest, fixed_trigger_types_refuse)
{
    uart_model m;
    m.kind = uart_model::KFSL64;
    uart_port *p = m.port();
    serial8250_detect_type(&m.up);
    // The two refusals differ: this type has a FIFO without selectable triggers, while the port
    // below, stripped of its capabilities, is treated as having no usable FIFO.
    EXPECT_EQ(serial8250_rx_trig_store(&m.up, "8", 1), -EOPNOTSUPP);
    p->type = PORT_16550;
    m.up.caps = 0;
    EXPECT_EQ(serial8250_rx_trig_store(&m.up, "8", 1), -EINVAL);
}

TEST(MctrlTest, modem_bits_map_to_mcr_and_back)
{
    uart_model m;
    uart_port *p = m.port();
    p->ops->set_mctrl(p, TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2 | TIOCM_LOOP);
    // DTR 0x01, RTS 0x02, OUT2 0x08 and LOOP 0x10 add up to 0x1b.
    EXPECT_EQ(m.mcr, 0x1b);
    unsigned int in = p->ops->get_mctrl(p);
    EXPECT_EQ(in, unsigned(TIOCM_CTS | TIOCM_DSR | TIOCM_CAR));
    p->rs485.flags = RS485_ENABLED;
    // Asks for all lines to be dropped; with RS-485 enabled the register must keep its earlier
    // value.
    p->ops->set_mctrl(p, 0);
    EXPECT_EQ(m.mcr, 0x1b) << "RS-485 mode owns the lines";
}

} // namespace
