// GPIO lines as their users see them: descriptors, logical values and the
// interrupt of a line.
#pragma once
#include <morvu/types.h>

struct device;
struct gpio_desc;
struct gpio_array;

enum gpiod_flags : unsigned int {
    GPIOD_ASIS = 0,
    GPIOD_IN = 0x1,
    GPIOD_OUT_LOW = 0x3,
    GPIOD_OUT_HIGH = 0x7,
};

gpio_desc *devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags);
gpio_desc *devm_gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags);
void devm_gpiod_put(device *dev, gpio_desc *desc);
int gpiod_set_array_value(unsigned int count, gpio_desc **descs, gpio_array *info, unsigned long *values);
void gpiod_set_value(gpio_desc *desc, int value);
int gpiod_get_value(const gpio_desc *desc);
int gpiod_get_value_cansleep(const gpio_desc *desc);
int gpiod_to_irq(const gpio_desc *desc);
