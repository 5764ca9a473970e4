// "gpio-export": lines named in the device tree, claimed and exported at
// boot under fixed names so that board scripts find them.
#include "gpiolib.h"
#include <morvu/errno.h>
#include <morvu/gpio_legacy.h>
#include <morvu/init.h>
#include <morvu/of.h>
#include <morvu/platform_device.h>

// Walks the child nodes of the device's node, turns each line's flags and output property into
// request flags, claims the line through the managed request and then exports it. A lookup error
// ends the whole probe with that error, while a line that cannot be claimed is merely skipped. The
// claims belong to the device, so nothing here frees them.
static int of_gpio_export_probe(platform_device *pdev)
{
    of_node *np = pdev->dev.of_node;
    int nb = 0;
    for_each_child_of_node(np, cnp) {
        const char *name = nullptr;
        int max_gpio = 1;
        if (of_property_read_string(cnp, "gpio-export,name", &name))
            name = nullptr;
        // One name can serve only one line, so a named child exports just the first "gpios" entry.
        // Without a name the number of entries sets the loop's end, and a count of zero or an
        // error skips the child.
        if (!name)
            max_gpio = of_count_phandle_with_args(cnp, "gpios", "#gpio-cells");
        if (max_gpio <= 0)
            continue;
        for (int i = 0; i < max_gpio; i++) {
            u32 of_flags = 0;
            int gpio = of_get_named_gpio_flags(cnp, "gpios", i, &of_flags);
            // A missing controller defers the probe; a number past the
            // space is no line at all.
            if (gpio < 0)
                return gpio;
            if (gpio >= GPIO_NUMBERS)
                return -EINVAL;
            unsigned long flags = 0;
            if (of_flags == OF_GPIO_ACTIVE_LOW)
                flags |= GPIOF_ACTIVE_LOW;
            u32 val;
            // Without the property the line becomes an input. A value of 0 makes it an output that
            // starts low, any other value one that starts high.
            if (!of_property_read_u32(cnp, "gpio-export,output", &val))
                flags |= val ? GPIOF_OUT_INIT_HIGH : GPIOF_OUT_INIT_LOW;
            else
                flags |= GPIOF_IN;
            const char *label = name ? name : (np ? np->full_name : "<no-node>");
            if (devm_gpio_request_one(&pdev->dev, (unsigned int)gpio, flags, label))
                continue;
            bool dmc = of_property_present(cnp, "gpio-export,direction_may_change");
            (void)__gpiod_export(gpio_to_desc((unsigned int)gpio), dmc, name);
            nb++;
        }
    }
    dev_info(&pdev->dev, "%d gpio(s) exported\n", nb);
    return 0;
}

static const of_match_entry gpio_export_ids[] = {
    {"", "", "gpio-export", nullptr},
    {"", "", "", nullptr},
};

platform_driver gpio_export_driver = {
    .probe = of_gpio_export_probe,
    .driver = {.name = "gpio-export", .of_match_table = gpio_export_ids},
};

int of_gpio_export_init() { return platform_driver_register(&gpio_export_driver); }
device_startup_call(of_gpio_export_init);
