// Modem-control lines wired to GPIOs instead of the UART's own MCR/MSR.
// Every call accepts a null set and then does nothing.
#pragma once
#include <morvu/types.h>

struct uart_port;
struct device;
struct gpio_desc;

enum mctrl_gpio_idx : unsigned int {
    UART_GPIO_CTS,
    UART_GPIO_DSR,
    UART_GPIO_DCD,
    UART_GPIO_RNG,
    UART_GPIO_RTS,
    UART_GPIO_DTR,
    UART_GPIO_MAX,
};

struct mctrl_gpio_group {
    uart_port *port;
    gpio_desc *gpio[UART_GPIO_MAX];
    int irq[UART_GPIO_MAX];
    unsigned int mctrl_prev;
    u8 mctrl_on;
};

mctrl_gpio_group *mctrl_gpio_init_noauto(device *dev, unsigned int idx);
mctrl_gpio_group *mctrl_gpio_init(uart_port *port, unsigned int idx);
void mctrl_gpio_set(mctrl_gpio_group *gpios, unsigned int mctrl);
unsigned int mctrl_gpio_get(mctrl_gpio_group *gpios, unsigned int *mctrl);
unsigned int mctrl_gpio_get_outputs(mctrl_gpio_group *gpios, unsigned int *mctrl);
gpio_desc *mctrl_gpio_to_gpiod(mctrl_gpio_group *gpios, unsigned int gidx);
void mctrl_gpio_free(device *dev, mctrl_gpio_group *gpios);
void mctrl_gpio_enable_ms(mctrl_gpio_group *gpios);
void mctrl_gpio_disable_ms(mctrl_gpio_group *gpios);
