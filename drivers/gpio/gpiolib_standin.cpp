// Until the GPIO core exists no device has GPIO lines: lookups find none
// and a line has no interrupt. Values of a line a caller somehow holds are
// kept in the descriptor so the calls stay consistent.
#include <morvu/gpio_consumer.h>
#include <morvu/errno.h>

struct gpio_desc {
    int value;
};

gpio_desc *devm_gpiod_get_index_optional(device *, const char *, unsigned int, gpiod_flags) { return nullptr; }
gpio_desc *devm_gpiod_get_optional(device *, const char *, gpiod_flags) { return nullptr; }
void devm_gpiod_put(device *, gpio_desc *) {}

int gpiod_set_array_value(unsigned int count, gpio_desc **descs, gpio_array *, unsigned long *values)
{
    for (unsigned int i = 0; i < count; i++)
        if (descs[i])
            descs[i]->value = (values[i / (8 * sizeof(long))] >> (i % (8 * sizeof(long)))) & 1;
    return 0;
}

void gpiod_set_value(gpio_desc *desc, int value)
{
    if (desc)
        desc->value = value != 0;
}

int gpiod_get_value(const gpio_desc *desc) { return desc ? desc->value : 0; }
int gpiod_to_irq(const gpio_desc *) { return -ENXIO; }
