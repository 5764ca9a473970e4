// Modem lines on GPIOs, over a fake provider that hands out lines for the
// names a test lists.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include "support/device_fixture.h"
#include <morvu/serial_core.h>
#include <morvu/serial_mctrl_gpio.h>
#include <morvu/gpio_standin.h>
#include <morvu/property.h>
#include <morvu/devres.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

gpio_desc lines[UART_GPIO_MAX];
const char *const names[UART_GPIO_MAX] = {"cts", "dsr", "dcd", "rng", "rts", "dtr"};
int irq_answer;
int lookups;

gpio_desc *fake_provider(device *, const char *con_id, unsigned int)
{
    lookups++;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++)
        if (strcmp(con_id, names[i]) == 0) {
            lines[i].irq = irq_answer;
            return &lines[i];
        }
    return nullptr;
}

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
    void SetUp() override
    {
        memset(lines, 0, sizeof(lines));
        lookups = 0;
        irq_answer = -ENXIO;
        gpio_standin_provider = fake_provider;
        memset(static_cast<void *>(&dev), 0, sizeof(dev));
        test_device_init(&dev, "serial-test");
        port.dev = &dev;
    }
    void TearDown() override
    {
        gpio_standin_provider = nullptr;
        // A failed set stays managed by the device until it lets go.
        devres_release_every(&dev);
    }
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
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(mctrl_gpio_to_gpiod(g, UART_GPIO_RTS), &lines[UART_GPIO_RTS]);
    EXPECT_EQ(mctrl_gpio_to_gpiod(g, UART_GPIO_CTS), nullptr);
    unsigned int word = TIOCM_CTS | TIOCM_CAR | TIOCM_DSR | TIOCM_RNG;
    EXPECT_EQ(mctrl_gpio_get(g, &word), unsigned(TIOCM_CTS | TIOCM_CAR | TIOCM_DSR | TIOCM_RNG));
    mctrl_gpio_set(g, TIOCM_RTS | TIOCM_DTR);
    EXPECT_EQ(lines[UART_GPIO_RTS].value, 1);
    unsigned int out = 0;
    EXPECT_EQ(mctrl_gpio_get_outputs(g, &out), unsigned(TIOCM_RTS));
    mctrl_gpio_set(g, TIOCM_DTR);
    EXPECT_EQ(lines[UART_GPIO_RTS].value, 0);
    mctrl_gpio_free(&dev, g);
    device_remove_properties(&dev);
}

TEST_F(MctrlGpioTest, input_without_interrupt_fails_the_set)
{
    wire({"cts-gpios", "rts-gpios"});
    irq_answer = 0;
    mctrl_gpio_group *g = mctrl_gpio_init(&port, 0);
    EXPECT_EQ(g, nullptr) << "a translation of 0 leaves the port without GPIO lines";
    irq_answer = -ENXIO;
    g = mctrl_gpio_init(&port, 0);
    EXPECT_EQ(PTR_ERR(g), -ENXIO);
    device_remove_properties(&dev);
}

TEST_F(MctrlGpioTest, second_enable_ms_does_not_resample)
{
    wire({"dcd-gpios"});
    mctrl_gpio_group *g = mctrl_gpio_init_noauto(&dev, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    lines[UART_GPIO_DCD].value = 1;
    mctrl_gpio_enable_ms(g);
    EXPECT_EQ(g->mctrl_prev & TIOCM_CAR, unsigned(TIOCM_CAR));
    lines[UART_GPIO_DCD].value = 0;
    mctrl_gpio_enable_ms(g);
    EXPECT_EQ(g->mctrl_prev & TIOCM_CAR, unsigned(TIOCM_CAR));
    mctrl_gpio_disable_ms(g);
    EXPECT_EQ(g->mctrl_on, 0);
    mctrl_gpio_free(&dev, g);
    device_remove_properties(&dev);
}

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
