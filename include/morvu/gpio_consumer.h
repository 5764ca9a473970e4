// GPIO lines as their users see them: descriptors, logical values and the
// interrupt of a line. A null descriptor is an absent optional line: every
// call on it does nothing and returns 0.
#pragma once
#include <morvu/types.h>
#include <morvu/err.h>

// Gives drivers access to GPIO lines through opaque descriptors instead of line numbers. A driver
// obtains a descriptor with a lookup call, sets its direction, reads or writes it, and hands it
// back with the put that matches the lookup. Value calls come in logical and raw forms, and in
// plain and cansleep forms, for single lines and for arrays.
struct device;
struct gpio_desc;
struct gpio_array_fastpath;
struct of_node;
struct fwnode_handle;

// Request flags.
enum gpiod_flags : unsigned int {
    // No direction bit is set, so the request leaves the direction alone and the driver must
    // choose one before relying on the line.
    GPIOD_ASIS = 0,
    GPIOD_IN = 0x1,
    GPIOD_OUT_LOW = 0x3,
    // Built from the bits below: 0x1 direction given, 0x2 output, 0x4 initial value 1. Adding 0x8
    // for open drain gives 0xf.
    GPIOD_OUT_HIGH = 0x7,
    GPIOD_OUT_LOW_OPEN_DRAIN = 0xb,
    GPIOD_OUT_HIGH_OPEN_DRAIN = 0xf,
};
constexpr unsigned int GPIOD_FLAGS_BIT_DIR_SET = 0x01;
constexpr unsigned int GPIOD_FLAGS_BIT_DIR_OUT = 0x02;
constexpr unsigned int GPIOD_FLAGS_BIT_DIR_VAL = 0x04;
constexpr unsigned int GPIOD_FLAGS_BIT_OPEN_DRAIN = 0x08;
// No enumerator contains this bit. Combining it with one yields an integer, which needs a cast
// back to gpiod_flags.
constexpr unsigned int GPIOD_FLAGS_BIT_NONEXCLUSIVE = 0x10;

// Line flags of lookup sources.
constexpr unsigned long GPIO_ACTIVE_LOW = 0x01;
// A different numbering from the request flags: 0x02 is open drain here but means output there,
// where open drain is 0x08. The two sets must not be mixed.
constexpr unsigned long GPIO_OPEN_DRAIN = 0x02;
constexpr unsigned long GPIO_OPEN_SOURCE = 0x04;
constexpr unsigned long GPIO_TRANSITORY = 0x08;
constexpr unsigned long GPIO_PULL_UP = 0x10;
constexpr unsigned long GPIO_PULL_DOWN = 0x20;

// Result of gpiod_get_array: the fast path (if any) and the descriptors.
struct gpio_desc_array {
    // Hand this back to the array value calls together with desc and ndescs from the same
    // structure, since it describes that set of lines.
    gpio_array_fastpath *info;
    unsigned int ndescs;
    gpio_desc *desc[];
};
using gpio_array = gpio_array_fastpath;

gpio_desc *gpio_to_desc(unsigned int gpio);
int desc_to_gpio(const gpio_desc *desc);
struct gpio_chip *gpiod_to_chip(const gpio_desc *desc);

[[nodiscard]] int gpiod_get_direction(gpio_desc *desc);
[[nodiscard]] int gpiod_direction_input(gpio_desc *desc);
[[nodiscard]] int gpiod_direction_output(gpio_desc *desc, int value);
[[nodiscard]] int gpiod_direction_output_raw(gpio_desc *desc, int value);

// Logical value, after the active-low setting is applied. An active-low line that is electrically
// low reads 1 here and 0 through the raw form. An absent line also reads 0, so 0 alone does not
// prove that a line exists.
int gpiod_get_value(const gpio_desc *desc);
int gpiod_get_raw_value(const gpio_desc *desc);
// For lines whose controller may sleep, such as one behind a slow bus. Call the cansleep forms
// from process context only; gpiod_cansleep tells which lines need them.
int gpiod_get_value_cansleep(const gpio_desc *desc);
int gpiod_get_raw_value_cansleep(const gpio_desc *desc);
// Returns nothing, so a failed write goes unseen here, whereas the array setters return an int.
void gpiod_set_value(gpio_desc *desc, int value);
void gpiod_set_raw_value(gpio_desc *desc, int value);
void gpiod_set_value_cansleep(gpio_desc *desc, int value);
void gpiod_set_raw_value_cansleep(gpio_desc *desc, int value);

// The values argument is a bitmap with bit i for descs[i], not one word per line. With 32-bit
// longs, 40 lines need two words.
int gpiod_get_array_value(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info, unsigned long *values);
int gpiod_get_raw_array_value(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info,
                              unsigned long *values);
int gpiod_get_array_value_cansleep(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info,
                                   unsigned long *values);
int gpiod_get_raw_array_value_cansleep(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info,
                                       unsigned long *values);
int gpiod_set_array_value(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info, unsigned long *values);
int gpiod_set_raw_array_value(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info,
                              unsigned long *values);
int gpiod_set_array_value_cansleep(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info,
                                   unsigned long *values);
int gpiod_set_raw_array_value_cansleep(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info,
                                       unsigned long *values);

int gpiod_is_active_low(const gpio_desc *desc);
void gpiod_toggle_active_low(gpio_desc *desc);
int gpiod_cansleep(const gpio_desc *desc);
int gpiod_set_config(gpio_desc *desc, unsigned long config);
int gpiod_set_debounce(gpio_desc *desc, unsigned int debounce);
int gpiod_set_transitory(gpio_desc *desc, bool transitory);
int gpiod_set_consumer_name(gpio_desc *desc, const char *name);
// An absent line gives 0, so treat 0 as no interrupt as well as checking for a negative error.
int gpiod_to_irq(const gpio_desc *desc);
void gpiod_put(gpio_desc *desc);
void gpiod_put_array(gpio_desc_array *descs);

// Lookup.
gpio_desc *gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags);
gpio_desc *gpiod_get(device *dev, const char *con_id, gpiod_flags flags);
// The optional forms return null for a line that is not described, which the other calls accept.
// Real failures still come back as error pointers and have to be checked with IS_ERR.
gpio_desc *gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags);
gpio_desc *gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc_array *gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc_array *gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags);
int gpiod_count(device *dev, const char *con_id);
gpio_desc *fwnode_gpiod_get_index(fwnode_handle *fwnode, const char *con_id, int index, gpiod_flags flags,
                                  const char *label);
gpio_desc *fwnode_get_named_gpiod(fwnode_handle *fwnode, const char *propname, int index, gpiod_flags dflags,
                                  const char *label);
gpio_desc *gpiod_get_from_of_node(of_node *node, const char *propname, int index, gpiod_flags dflags,
                                  const char *label);

// Managed forms.
gpio_desc *devm_gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags);
// The devm forms tie the line to the device and release it when the driver detaches, so no put is
// needed on the error or remove path.
gpio_desc *devm_gpiod_get(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc *devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags);
gpio_desc *devm_gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc *devm_gpiod_get_from_of_node(device *dev, of_node *node, const char *propname, int index,
                                       gpiod_flags dflags, const char *label);
gpio_desc *devm_fwnode_gpiod_get_index(device *dev, fwnode_handle *fwnode, const char *con_id, int index,
                                       gpiod_flags flags, const char *label);
gpio_desc_array *devm_gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc_array *devm_gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags);
// Use this rather than gpiod_put to give up a managed line early; otherwise the release at detach
// would put it a second time.
void devm_gpiod_put(device *dev, gpio_desc *desc);
void devm_gpiod_put_array(device *dev, gpio_desc_array *descs);
// Ends the device's management without releasing the line. From then on the caller owes the
// gpiod_put.
void devm_gpiod_unhinge(device *dev, gpio_desc *desc);

// Sysfs.
int gpiod_export(gpio_desc *desc, bool direction_may_change);
// Same as gpiod_export with a chosen name for the exported line.
int __gpiod_export(gpio_desc *desc, bool direction_may_change, const char *name);
void gpiod_unexport(gpio_desc *desc);
int gpiod_export_link(device *dev, const char *name, gpio_desc *desc);
