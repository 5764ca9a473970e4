// GPIO lines by global number, over descriptors.
#pragma once
#include <morvu/types.h>

struct device;
struct of_node;

constexpr unsigned long GPIOF_DIR_IN = 0x01;
constexpr unsigned long GPIOF_INIT_HIGH = 0x02;
constexpr unsigned long GPIOF_ACTIVE_LOW = 0x04;
constexpr unsigned long GPIOF_OPEN_DRAIN = 0x08;
constexpr unsigned long GPIOF_OPEN_SOURCE = 0x10;
constexpr unsigned long GPIOF_EXPORT = 0x20;
constexpr unsigned long GPIOF_EXPORT_CHANGEABLE = 0x40;
constexpr unsigned long GPIOF_OUT_INIT_LOW = 0;
constexpr unsigned long GPIOF_OUT_INIT_HIGH = GPIOF_INIT_HIGH;
constexpr unsigned long GPIOF_IN = GPIOF_DIR_IN;

struct gpio {
    unsigned int gpio;
    unsigned long flags;
    const char *label;
};

[[nodiscard]] int gpio_request(unsigned int gpio, const char *label);
[[nodiscard]] int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label);
void gpio_free(unsigned int gpio);
[[nodiscard]] int gpio_request_array(const gpio *array, size_t num);
void gpio_free_array(const gpio *array, size_t num);
[[nodiscard]] int devm_gpio_request(device *dev, unsigned int gpio, const char *label);
[[nodiscard]] int devm_gpio_request_one(device *dev, unsigned int gpio, unsigned long flags, const char *label);
void devm_gpio_free(device *dev, unsigned int gpio);

// Specifier flags of a two-cell tree specifier.
constexpr u32 OF_GPIO_ACTIVE_LOW = 0x01;
constexpr u32 OF_GPIO_SINGLE_ENDED = 0x02;
constexpr u32 OF_GPIO_OPEN_DRAIN = 0x04;
constexpr u32 OF_GPIO_TRANSITORY = 0x08;
constexpr u32 OF_GPIO_PULL_UP = 0x10;
constexpr u32 OF_GPIO_PULL_DOWN = 0x20;
int of_get_named_gpio_flags(of_node *np, const char *list_name, int index, u32 *flags);
