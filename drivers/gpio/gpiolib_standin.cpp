// GPIO consumer calls until the GPIO core exists: lines come only from an
// installed provider (none in the image), so lookups find none there and a
// line has no interrupt.
#include <morvu/gpio_standin.h>
#include <morvu/errno.h>

gpio_desc *(*gpio_standin_provider)(device *dev, const char *con_id, unsigned int idx) = nullptr;

gpio_desc *devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags)
{
    gpio_desc *desc = gpio_standin_provider ? gpio_standin_provider(dev, con_id, idx) : nullptr;
    if (desc) {
        desc->flags = flags;
        desc->value = flags == GPIOD_OUT_HIGH;
    }
    return desc;
}

gpio_desc *devm_gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags)
{
    return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}

void devm_gpiod_put(device *, gpio_desc *) {}

int gpiod_set_array_value(unsigned int count, gpio_desc **descs, gpio_array *, unsigned long *values)
{
    constexpr unsigned int bits = 8 * sizeof(long);
    for (unsigned int i = 0; i < count; i++)
        if (descs[i])
            descs[i]->value = (values[i / bits] >> (i % bits)) & 1;
    return 0;
}

void gpiod_set_value(gpio_desc *desc, int value)
{
    if (desc)
        desc->value = value != 0;
}

int gpiod_get_value(const gpio_desc *desc) { return desc ? desc->value : 0; }
int gpiod_get_value_cansleep(const gpio_desc *desc) { return gpiod_get_value(desc); }
int gpiod_to_irq(const gpio_desc *desc) { return desc ? desc->irq : -ENXIO; }
