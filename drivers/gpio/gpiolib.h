// What the GPIO core's files share among themselves.
#pragma once
#include <morvu/gpio_driver.h>
#include <morvu/gpio_consumer.h>
#include <morvu/spinlock.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>

extern spinlock_t gpio_lock;   // the chip list, bases, requested bit and label
extern list_head gpio_devices; // gpio_chip_device records, by base
extern sleep_mutex gpio_sysfs_lock;

inline unsigned int gpio_chip_hwgpio(const gpio_desc *desc) { return (unsigned int)(desc - desc->gdev->descs); }

#define gpiod_msg(level, desc, fmt, ...)                                                           \
    printk(level "gpio-%d (%s): " fmt, desc_to_gpio(desc), (desc)->label ? (desc)->label : "?", \
           ##__VA_ARGS__)
#define chip_err(gc, fmt, ...) dev_err(&(gc)->gpiodev->dev, "(%s): " fmt, (gc)->label, ##__VA_ARGS__)
#define chip_warn(gc, fmt, ...) dev_warn(&(gc)->gpiodev->dev, "(%s): " fmt, (gc)->label, ##__VA_ARGS__)
#define chip_info(gc, fmt, ...) dev_info(&(gc)->gpiodev->dev, "(%s): " fmt, (gc)->label, ##__VA_ARGS__)

// Internal request and release (no module or device references).
int gpiod_request_commit(gpio_desc *desc, const char *label);
int gpiod_request(gpio_desc *desc, const char *label);
void gpiod_free(gpio_desc *desc);
bool gpiod_free_commit(gpio_desc *desc);
int gpiod_configure_flags(gpio_desc *desc, const char *con_id, unsigned long lflags, gpiod_flags dflags);
int gpiod_hog_line(gpio_desc *desc, const char *name, unsigned long lflags, gpiod_flags dflags);
void gpiochip_machine_hog_chip(gpio_chip *gc);
void gpiochip_free_hogs(gpio_chip *gc);
gpio_desc *gpio_name_to_desc(const char *name);
gpio_chip_device *gpio_device_find_by_label(const char *label);
int gpiod_set_transitory_commit(gpio_desc *desc, bool transitory);
int gpio_set_bias(gpio_desc *desc);
void gpiod_line_state_notify(gpio_desc *desc, unsigned long action);

// Validation shared by consumer calls: 1 to go on, else the call's answer.
int gpiod_validate(const gpio_desc *desc, const char *func);

// Device tree.
int of_gpiochip_add(gpio_chip *gc);
void of_gpiochip_remove(gpio_chip *gc);
bool of_gpio_need_valid_mask(const gpio_chip *gc);
gpio_desc *of_find_gpio(device *dev, const char *con_id, unsigned int idx, unsigned long *flags);
int of_gpio_get_count(device *dev, const char *con_id);
unsigned long of_convert_gpio_flags(u32 flags);
gpio_desc *of_get_named_gpiod_flags(const of_node *np, const char *propname, int index, u32 *flags);

// Interrupt part.
int gpiochip_add_irqchip(gpio_chip *gc, void *lock_key, void *request_key);
void gpiochip_irqchip_remove(gpio_chip *gc);
int gpiochip_irqchip_init_valid_mask(gpio_chip *gc);
int gpiochip_irqchip_init_hw(gpio_chip *gc);
void gpiochip_irqchip_free_valid_mask(gpio_chip *gc);

// The debugfs listing's iterator.
struct seq_operations;
extern const seq_operations gpiolib_sops;
extern bool gpiolib_initialized;
int gpiolib_publish_all();

// Sysfs.
int gpiochip_sysfs_register(gpio_chip_device *gdev);
void gpiochip_sysfs_unregister(gpio_chip_device *gdev);
bool gpio_class_registered();
