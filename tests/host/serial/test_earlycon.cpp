// The early console by name: table matching, option parsing, the console's
// name and index, the 16550 set-up and bounded polling on a missing UART.
#include <gtest/gtest.h>
#include <string>
#include "serial/uart_model.h"
#include "seam/seam.h"
#include <asm/io.h>
#include <morvu/serial_earlycon.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// Runs the early console set-up against a register model in place of a mapped UART. SetUp swaps
// the seam_mmio hooks for uart_bus, whose byte accessors turn an address into a register offset
// and forward it to the running case's model. Texts reach the console either at once through
// by_name, or in two steps, with earlycon_param storing the text and earlycon_setup_pending acting
// on it. The console and its state are globals, so the fixture resets them before each case. The
// last test calls only the option parser and needs no model.
uart_model *model;
constexpr phys_addr_t UART_BASE = 0xe0004500;
// Counts polls of the line status register, which measures a wait inside the console without a
// clock.
unsigned int lsr_reads;

u8 model_read8(phys_addr_t addr)
{
    int off = int(addr - UART_BASE);
    if (off == UART_LSR)
        lsr_reads++;
    return u8(model->read(off));
}
void model_write8(phys_addr_t addr, u8 v) { model->write(int(addr - UART_BASE), v); }
// The 32-bit accessors never reach the model, so a set-up that chose them would leave its
// registers untouched.
u32 no_read32(phys_addr_t) { return 0; }
void no_write32(phys_addr_t, u32) {}
seam_mmio_model uart_bus = {no_read32, no_write32, model_read8, model_write8, nullptr, nullptr};

class EarlyconTest : public ::testing::Test {
protected:
    uart_model m;
    seam_mmio_model *saved = nullptr;
    void SetUp() override
    {
        model = &m;
        lsr_reads = 0;
        saved = seam_mmio;
        seam_mmio = &uart_bus;
        memset(static_cast<void *>(&earlycon_state.port), 0, sizeof(earlycon_state.port));
        memset(earlycon_state.options, 0, sizeof(earlycon_state.options));
        earlycon_state.baud = 0;
        // CON_ENABLED has to be clear here, or the next set-up answers -EALREADY.
        early_con.flags = CON_PRINTBUFFER | CON_BOOT;
        early_con.index = 0;
        early_con.write = nullptr;
        // Set-up rewrites the name and index ("ns16550" becomes "ns" and 16550), so both are put
        // back for each case.
        strcpy(early_con.name, "uart");
        seam_log_clear();
    }
    void TearDown() override
    {
        (void)unregister_console(&early_con);
        // One case sets this bit itself, so it is cleared whatever unregistering answered.
        early_con.flags &= u16(~CON_ENABLED);
        seam_mmio = saved;
    }
    // Set-up takes a writable buffer, so the literal is copied first. The text may have at most 95
    // characters plus the terminator.
    int by_name(const char *text)
    {
        char buf[96];
        strcpy(buf, text);
        return earlycon_setup_by_name(buf);
    }
};

TEST_F(EarlyconTest, uart8250_with_options_programs_the_divisor)
{
    ASSERT_EQ(by_name("uart8250,mmio,0xe0004500,115200"), 0);
    EXPECT_STREQ(early_con.name, "uart");
    // The digits that end the matched name become the index, which leaves "uart" as the name.
    EXPECT_EQ(early_con.index, 8250);
    EXPECT_EQ(earlycon_state.port.mapbase, UART_BASE);
    EXPECT_EQ(earlycon_state.baud, 115200u);
    EXPECT_STREQ(earlycon_state.options, "115200");
    ASSERT_FALSE(m.divisors.empty());
    // With a 1843200 Hz clock, 1843200 / (16 * 115200) = 1.
    EXPECT_EQ(m.divisors.back(), 1u);
    // 8 data bits, no parity, one stop bit. The clear top bit also shows that the divisor latch
    // was closed again.
    EXPECT_EQ(m.lcr, 0x03);
    EXPECT_EQ(m.mcr, 0x03);
    std::string log = seam_log();
    EXPECT_NE(log.find("earlycon: uart8250 at MMIO 0xe0004500 (options '115200')"), std::string::npos) << log;
    EXPECT_EQ(early_con.write, serial8250_early_write);
}

TEST_F(EarlyconTest, bare_name_keeps_the_boot_loader_settings)
{
    // "ns16550" has a compatible string: only the second pass matches it.
    EXPECT_EQ(by_name("ns16550"), -ENODEV) << "no address: nothing to drive";
    // The name is already split when the missing address fails the set-up.
    EXPECT_STREQ(early_con.name, "ns");
    EXPECT_EQ(early_con.index, 16550);
    EXPECT_TRUE(m.divisors.empty());
    EXPECT_EQ(by_name("ns16550a,0xe0004500"), 0);
    EXPECT_STREQ(early_con.name, "ns16550a") << "a trailing letter keeps the digits in the name";
    EXPECT_TRUE(m.divisors.empty()) << "no speed given: divisor untouched";
}

TEST_F(EarlyconTest, unknown_name_and_second_console_are_ignored)
{
    char unknown[] = "pl011,0x9000000";
    EXPECT_EQ(earlycon_param(unknown), 0);
    EXPECT_EQ(earlycon_setup_pending(), 0);
    EXPECT_FALSE(early_con.flags & CON_ENABLED);
    char empty[] = "";
    EXPECT_EQ(earlycon_param(empty), 0) << "the option only keeps its text";
    EXPECT_EQ(earlycon_setup_pending(), -EINVAL);
    EXPECT_EQ(earlycon_setup_pending(), 0) << "set up once";
    ASSERT_EQ(by_name("uart,mmio,0xe0004500,9600"), 0);
    // Whether the console core took it depends on the consoles already
    // there; an enabled early console refuses a second set-up.
    early_con.flags |= CON_ENABLED;
    EXPECT_EQ(by_name("uart,mmio,0xe0004500,9600"), -EALREADY);
    char again[] = "uart,mmio,0xe0004500,9600";
    EXPECT_EQ(earlycon_param(again), 0);
    // The deferred path answers 0 where by_name reported -EALREADY for the same text.
    EXPECT_EQ(earlycon_setup_pending(), 0);
}

TEST_F(EarlyconTest, a_later_console_option_does_not_replace_the_early_console_text)
{
    // "console=" texts reach the same handler; the terminal's name matches
    // no early console and must not drop the one named before it.
    char named[] = "uart8250,mmio,0xe0004500,115200";
    char console[] = "ttyS0,115200";
    EXPECT_EQ(earlycon_param(named), 0);
    EXPECT_EQ(earlycon_param(console), 0);
    EXPECT_EQ(earlycon_setup_pending(), 0);
    // Set up from the first text; whether the console core enabled it
    // depends on the consoles earlier cases left.
    EXPECT_EQ(earlycon_state.port.mapbase, 0xe0004500u);
    EXPECT_TRUE(early_con.write != nullptr);
}

TEST_F(EarlyconTest, missing_uart_costs_one_wait)
{
    m.kind = uart_model::KABSENT;
    ASSERT_EQ(by_name("uart,mmio,0xe0004500,115200"), 0);
    lsr_reads = 0;
    // An absent UART reads 0, so the transmitter never looks empty. Once a full wait of 10000
    // polls has failed, each further character costs one poll: 3 for "a", "b" and "c" if the wait
    // was spent earlier, otherwise 10000 + 2.
    early_con.write(&early_con, "a", 1);
    early_con.write(&early_con, "bc", 2);
    // Registration already printed through it, so the one long wait may
    // have been spent there; either way at most one.
    EXPECT_TRUE(lsr_reads == 3 || lsr_reads == 10000u + 2u) << lsr_reads;
    m.kind = uart_model::K16550A;
    // One character that gets an answer restores the long wait for the next loss.
    early_con.write(&early_con, "d", 1);
    m.kind = uart_model::KABSENT;
    lsr_reads = 0;
    early_con.write(&early_con, "e", 1);
    EXPECT_EQ(lsr_reads, 10000u) << "a UART that answered again gets the full wait";
}

TEST(EarlyconOptionsTest, io_types_set_shift_and_base)
{
    // The shift is the power of two between registers: 2 for mmio32, 1 for mmio16. Memory types
    // fill mapbase and io fills iobase. Options end at a space and are cut to 15 characters, as
    // the 18-digit row shows. 0x2580 is 9600 in hexadecimal.
    struct {
        const char *text;
        bool parsed;
        u8 iotype, regshift;
        u32 mapbase;
        unsigned long iobase;
        unsigned int baud;
        const char *options;
    } cases[] = {
        {"mmio32,0xe0004500,38400n8 junk", true, UART_IO_MEM32, 2, 0xe0004500, 0, 38400, "38400n8"},
        {"mmio16,0x1000", true, UART_IO_MEM16, 1, 0x1000, 0, 0, ""},
        {"io,0x3f8,0x2580", true, UART_IO_PORT, 0, 0, 0x3f8, 9600, "0x2580"},
        {"mmio,0x10,123456789012345678", true, UART_IO_MEM, 0, 0x10, 0, 0, "123456789012345"},
        {"serial0", false, 0, 0, 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        earlycon_device d{};
        char buf[64];
        strcpy(buf, c.text);
        ASSERT_EQ(earlycon_parse_options(&d, buf), c.parsed) << c.text;
        if (!c.parsed)
            continue;
        EXPECT_EQ(d.port.iotype, c.iotype) << c.text;
        EXPECT_EQ(d.port.regshift, c.regshift) << c.text;
        EXPECT_EQ(d.port.mapbase, c.mapbase) << c.text;
        EXPECT_EQ(d.port.iobase, c.iobase) << c.text;
        // The 18-digit speed does not fit an unsigned int, so rows with 0 here skip the
        // comparison.
        if (c.baud) {
            EXPECT_EQ(d.baud, c.baud) << c.text;
        }
        EXPECT_STREQ(d.options, c.options) << c.text;
    }
}

} // namespace
