// Modem lines on GPIOs, over a test chip whose lines a lookup table names
// for the port's device.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include "support/device_fixture.h"
#include <morvu/serial_core.h>
#include <morvu/serial_mctrl_gpio.h>
#include <morvu/gpio_driver.h>
#include <morvu/gpio_machine.h>
#include "support/gpio_lookup_table.h"
#include <morvu/property.h>
#include <morvu/devres.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// Checks the mapping between modem-line bits and GPIOs on a software chip whose line levels are
// the bits of one global word. A property such as "rts-gpios" on the device makes the group ask
// for that line, and the lookup table leads the request to the chip. The tests then move TIOCM
// bits through the group and read the levels, or set the levels and read the group. SetUp resets
// the globals and registers chip, table and device before a test calls wire and creates the group.
int irq_answer;
// Counts the lines claimed from the chip, which shows that lines without a property are left
// alone.
int requests;
u32 levels;

// The hooks are lambdas without captures, as plain function pointers require, so their state lives
// in the globals above.
struct mctrl_chip {
    gpio_chip gc{};
    mctrl_chip()
    {
        gc.label = "mctrl-lines";
        gc.ngpio = UART_GPIO_MAX;
        // A negative base asks the GPIO core to choose the numbers.
        gc.base = -1;
        gc.request = [](gpio_chip *, unsigned int) {
            requests++;
            return 0;
        };
        gc.get = [](gpio_chip *, unsigned int o) { return (int)((levels >> o) & 1); };
        gc.set = [](gpio_chip *, unsigned int o, int v) { levels = v ? levels | 1u << o : levels & ~(1u << o); };
        gc.direction_input = [](gpio_chip *, unsigned int) { return 0; };
        gc.direction_output = [](gpio_chip *gc, unsigned int o, int v) {
            gc->set(gc, o, v);
            return 0;
        };
        gc.to_irq = [](gpio_chip *, unsigned int) { return irq_answer; };
    }
};

// Line i of the chip serves the modem line of index i.
lookup_table_of lookup{"serial-test",
                       {{"mctrl-lines", 0, "cts", 0, 0},
                        {"mctrl-lines", 1, "dsr", 0, 0},
                        {"mctrl-lines", 2, "dcd", 0, 0},
                        {"mctrl-lines", 3, "rng", 0, 0},
                        {"mctrl-lines", 4, "rts", 0, 0},
                        {"mctrl-lines", 5, "dtr", 0, 0},
                        {nullptr, 0, nullptr, 0, 0}}};

// The entry's presence is what counts: the lookup table, not the value 1, picks the line. The name
// is kept as a pointer and has to outlive the entry.
property_entry gpio_prop(const char *name)
{
    property_entry e{};
    e.name = name;
    e.length = 4;
    e.is_inline = true;
    e.type = DEV_PROP_U32;
    e.value.u32_data[0] = 1;
    return e;
}

class MctrlGpioTest : public ::testing::Test {
protected:
    device dev;
    uart_port port{};
    mctrl_chip chip;
    void SetUp() override
    {
        levels = 0;
        requests = 0;
        // By default no line has an interrupt, so a test with input lines must set an answer or
        // use the noauto form.
        irq_answer = -ENXIO;
        ASSERT_EQ(gpiochip_add_data(&chip.gc, nullptr), 0);
        gpiod_add_lookup_table(lookup.get());
        memset(static_cast<void *>(&dev), 0, sizeof(dev));
        // This name has to match the first string of the lookup table, or no line is found.
        test_device_init(&dev, "serial-test");
        port.dev = &dev;
    }
    void TearDown() override
    {
        // A failed set stays managed by the device until it lets go.
        devres_release_every(&dev);
        gpiod_remove_lookup_table(lookup.get());
        gpiochip_remove(&chip.gc);
    }
    gpio_desc *line(unsigned int i) { return gpiochip_get_desc(&chip.gc, i); }
    // The array is static so that the entries outlive this call. It is cleared each time, and its
    // extra last element stays zero to end the list, so at most UART_GPIO_MAX names fit.
    void wire(std::initializer_list<const char *> props)
    {
        static property_entry entries[UART_GPIO_MAX + 1];
        memset(entries, 0, sizeof(entries));
        int n = 0;
        for (const char *p : props)
            entries[n++] = gpio_prop(p);
        ASSERT_EQ(device_add_properties(&dev, entries), 0);
    }
};

TEST_F(MctrlGpioTest, only_rts_line_drives_rts_and_leaves_inputs)
{
    wire({"rts-gpios"});
    mctrl_gpio_group *g = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(mctrl_gpio_to_gpiod(g, UART_GPIO_RTS), line(UART_GPIO_RTS));
    EXPECT_EQ(mctrl_gpio_to_gpiod(g, UART_GPIO_CTS), nullptr);
    unsigned int word = TIOCM_CTS | TIOCM_CAR | TIOCM_DSR | TIOCM_RNG;
    // No input line is wired, so the bits already in the word come back unchanged.
    EXPECT_EQ(mctrl_gpio_get(g, &word), unsigned(TIOCM_CTS | TIOCM_CAR | TIOCM_DSR | TIOCM_RNG));
    // DTR has no line in this group, so only RTS reaches the chip.
    mctrl_gpio_set(g, TIOCM_RTS | TIOCM_DTR);
    EXPECT_EQ((levels >> UART_GPIO_RTS) & 1, 1u);
    unsigned int out = 0;
    EXPECT_EQ(mctrl_gpio_get_outputs(g, &out), unsigned(TIOCM_RTS));
    mctrl_gpio_set(g, TIOCM_DTR);
    EXPECT_EQ((levels >> UART_GPIO_RTS) & 1, 0u);
    mctrl_gpio_free(&dev, g);
    device_remove_properties(&dev);
}

TEST_F(MctrlGpioTest, input_without_interrupt_fails_the_set)
{
    wire({"cts-gpios", "rts-gpios"});
    // A chip's translation of 0 reaches the port as "no interrupt".
    irq_answer = 0;
    mctrl_gpio_group *g = mctrl_gpio_init(&port, 0);
    EXPECT_EQ(PTR_ERR(g), -ENXIO);
    // The failed group still holds its lines, so they are released before the second attempt asks
    // for them.
    devres_release_every(&dev);
    irq_answer = -EINVAL;
    g = mctrl_gpio_init(&port, 0);
    EXPECT_EQ(PTR_ERR(g), -EINVAL);
    device_remove_properties(&dev);
}

TEST_F(MctrlGpioTest, second_enable_ms_does_not_resample)
{
    wire({"dcd-gpios"});
    // The noauto form sets up no interrupts, so it succeeds although the chip answers -ENXIO.
    mctrl_gpio_group *g = mctrl_gpio_init_noauto(&dev, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    levels |= 1u << UART_GPIO_DCD;
    mctrl_gpio_enable_ms(g);
    EXPECT_EQ(g->mctrl_prev & TIOCM_CAR, unsigned(TIOCM_CAR));
    levels &= ~(1u << UART_GPIO_DCD);
    // Enabling again returns before sampling. The line is low by now, yet mctrl_prev keeps the
    // high level from the first call.
    mctrl_gpio_enable_ms(g);
    EXPECT_EQ(g->mctrl_prev & TIOCM_CAR, unsigned(TIOCM_CAR));
    mctrl_gpio_disable_ms(g);
    EXPECT_EQ(g->mctrl_on, 0);
    mctrl_gpio_free(&dev, g);
    device_remove_properties(&dev);
}

// A port without GPIOs passes a null group, so reads return the caller's word unchanged and writes
// do nothing.
TEST(MctrlGpioNullTest, null_set_changes_nothing)
{
    unsigned int word = TIOCM_CTS;
    EXPECT_EQ(mctrl_gpio_get(nullptr, &word), unsigned(TIOCM_CTS));
    EXPECT_EQ(mctrl_gpio_get_outputs(nullptr, &word), unsigned(TIOCM_CTS));
    mctrl_gpio_set(nullptr, 0);
    mctrl_gpio_enable_ms(nullptr);
    EXPECT_EQ(mctrl_gpio_to_gpiod(nullptr, 0), nullptr);
}

} // namespace
