// Lines by global number, for callers that predate descriptors.
#include "gpiolib.h"
#include <morvu/errno.h>
#include <morvu/gpio_legacy.h>

// A number inside the space that no chip covers waits for its chip.
static int gpio_lookup_legacy(unsigned int gpio, gpio_desc **desc)
{
    *desc = gpio_to_desc(gpio);
    // A number at or beyond GPIO_NUMBERS yields zero with a null *desc, so callers must be ready
    // for a null descriptor.
    if (!*desc && gpio < (unsigned int)GPIO_NUMBERS)
        return -EPROBE_DEFER;
    return 0;
}

int gpio_request(unsigned int gpio, const char *label)
{
    gpio_desc *desc;
    int ret = gpio_lookup_legacy(gpio, &desc);
    if (ret)
        return ret;
    return gpiod_request(desc, label);
}

void gpio_free(unsigned int gpio)
{
    gpio_desc *desc = gpio_to_desc(gpio);
    if (desc)
        gpiod_free(desc);
}

int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label)
{
    gpio_desc *desc;
    int err = gpio_lookup_legacy(gpio, &desc);
    if (err)
        return err;
    err = gpiod_request(desc, label);
    if (err)
        return err;
    // The request was accepted without a descriptor, so there is nothing to configure.
    if (!desc)
        return 0;
    // These flags are recorded before the direction call, so that they already apply when the line
    // is first driven.
    if (flags & GPIOF_OPEN_DRAIN)
        gpio_flag_set(desc, DESC_OPEN_DRAIN);
    if (flags & GPIOF_OPEN_SOURCE)
        gpio_flag_set(desc, DESC_OPEN_SOURCE);
    if (flags & GPIOF_ACTIVE_LOW)
        gpio_flag_set(desc, DESC_ACTIVE_LOW);
    // GPIOF_INIT_HIGH is a physical level: the raw call ignores DESC_ACTIVE_LOW, so even an
    // active-low line is driven high.
    if (flags & GPIOF_DIR_IN)
        err = gpiod_direction_input(desc);
    else
        err = gpiod_direction_output_raw(desc, (flags & GPIOF_INIT_HIGH) ? 1 : 0);
    if (!err && (flags & GPIOF_EXPORT))
        err = gpiod_export(desc, flags & GPIOF_EXPORT_CHANGEABLE);
    if (err) {
        gpiod_free(desc);
        return err;
    }
    return 0;
}

int gpio_request_array(const gpio *array, size_t num)
{
    for (size_t i = 0; i < num; i++) {
        int err = gpio_request_one(array[i].gpio, array[i].flags, array[i].label);
        if (err) {
            // Entry i itself holds nothing after its failure. If index 2 fails, the loop frees 1,
            // then 0.
            while (i--)
                gpio_free(array[i].gpio);
            return err;
        }
    }
    return 0;
}

void gpio_free_array(const gpio *array, size_t num)
{
    for (size_t i = 0; i < num; i++)
        gpio_free(array[i].gpio);
}
