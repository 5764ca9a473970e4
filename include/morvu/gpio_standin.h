// Until the GPIO core exists, a line is this record, handed out by a
// provider a board file (or a host test) installs. Without one no device
// has GPIO lines.
#pragma once
#include <morvu/gpio_consumer.h>

struct gpio_desc {
    int value;    // logical value
    int irq;      // what gpiod_to_irq answers
    gpiod_flags flags;
};

extern gpio_desc *(*gpio_standin_provider)(device *dev, const char *con_id, unsigned int idx);
