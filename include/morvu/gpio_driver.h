// GPIO providers: the chip record a controller driver fills and registers,
// the core's per-chip and per-line records, the interrupt part and the
// generic memory-mapped layer.
#pragma once
#include <morvu/types.h>
#include <morvu/device.h>
#include <morvu/list.h>
#include <morvu/notifier.h>
#include <morvu/spinlock.h>
#include <morvu/gpio_consumer.h>

struct gpio_chip;
struct gpio_chip_device;
struct seq_file;
struct of_node;
struct module;
struct irq_chip_ops;
struct irq_map_domain;
struct irq_domain_ops_table;
struct irq_descriptor;
struct irq_data;
struct of_ref_args;

constexpr int GPIO_NUMBERS = 512;           // global numbers 0..511
constexpr unsigned int FASTPATH_NGPIO = 512; // arrays of chips up to this size use stack masks

// Descriptor flag bits.
constexpr unsigned int DESC_REQUESTED = 0;
constexpr unsigned int DESC_IS_OUT = 1;
constexpr unsigned int DESC_EXPORTED = 2;
constexpr unsigned int DESC_IN_SYSFS = 3;
constexpr unsigned int DESC_ACTIVE_LOW = 6;
constexpr unsigned int DESC_OPEN_DRAIN = 7;
constexpr unsigned int DESC_OPEN_SOURCE = 8;
constexpr unsigned int DESC_USED_AS_IRQ = 9;
constexpr unsigned int DESC_IRQ_ENABLED = 10;
constexpr unsigned int DESC_HOGGED = 11;
constexpr unsigned int DESC_TRANSITORY = 12;
constexpr unsigned int DESC_PULL_UP = 13;
constexpr unsigned int DESC_PULL_DOWN = 14;
constexpr unsigned int DESC_BIAS_DISABLE = 15;
constexpr unsigned int DESC_EDGE_RISING = 16;
constexpr unsigned int DESC_EDGE_FALLING = 17;

// Packed set_config words: parameter in the low 8 bits, argument above.
constexpr unsigned int PIN_CONFIG_BIAS_DISABLE = 1;
constexpr unsigned int PIN_CONFIG_BIAS_PULL_DOWN = 3;
constexpr unsigned int PIN_CONFIG_BIAS_PULL_UP = 5;
constexpr unsigned int PIN_CONFIG_DRIVE_OPEN_DRAIN = 6;
constexpr unsigned int PIN_CONFIG_DRIVE_OPEN_SOURCE = 7;
constexpr unsigned int PIN_CONFIG_DRIVE_PUSH_PULL = 8;
constexpr unsigned int PIN_CONFIG_INPUT_DEBOUNCE = 11;
constexpr unsigned int PIN_CONFIG_PERSIST_STATE = 22;
constexpr unsigned long pinconf_to_config_packed(unsigned int param, unsigned int arg)
{
    return (unsigned long)param | (unsigned long)arg << 8;
}
constexpr unsigned int pinconf_to_config_param(unsigned long config) { return config & 0xff; }
constexpr unsigned int pinconf_to_config_argument(unsigned long config) { return (unsigned int)(config >> 8); }

// Flags of bgpio_init.
constexpr unsigned long BGPIO_BE_BIT_ORDER = 0x01;
constexpr unsigned long BGPIO_SET_UNREADABLE = 0x02;
constexpr unsigned long BGPIO_DIR_UNREADABLE = 0x04;
constexpr unsigned long BGPIO_BE_BYTE_ORDER = 0x08;
constexpr unsigned long BGPIO_READ_OUTPUT_FROM_SET = 0x10;
constexpr unsigned long BGPIO_NO_OUTPUT = 0x20;
constexpr unsigned long BGPIO_DIR_BEFORE_VALUE = 0x40;

struct gpio_desc {
    gpio_chip_device *gdev;
    u32 flags;          // DESC_* bits, changed atomically
    const char *label;  // consumer label, null when free
    const char *name;   // line name, not owned
};

inline void gpio_flag_set(gpio_desc *d, unsigned int bit) { __atomic_fetch_or(&d->flags, 1u << bit, __ATOMIC_SEQ_CST); }
inline void gpio_flag_clear(gpio_desc *d, unsigned int bit) { __atomic_fetch_and(&d->flags, ~(1u << bit), __ATOMIC_SEQ_CST); }
inline bool gpio_flag_test(const gpio_desc *d, unsigned int bit) { return (__atomic_load_n(&d->flags, __ATOMIC_RELAXED) >> bit) & 1; }
inline bool gpio_flag_test_and_set(gpio_desc *d, unsigned int bit)
{
    return (__atomic_fetch_or(&d->flags, 1u << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}
inline bool gpio_flag_test_and_clear(gpio_desc *d, unsigned int bit)
{
    return (__atomic_fetch_and(&d->flags, ~(1u << bit), __ATOMIC_SEQ_CST) >> bit) & 1;
}
inline void gpio_flag_assign(gpio_desc *d, unsigned int bit, bool on) { on ? gpio_flag_set(d, bit) : gpio_flag_clear(d, bit); }

// One registered chip; outlives the provider's gpio_chip until the last
// consumer reference is dropped.
struct gpio_chip_device {
    int id;
    device dev;
    device *mockdev; // the chip's sysfs class device, null until published there
    module *owner;
    gpio_chip *chip;  // null once the provider removed the chip
    gpio_desc *descs;
    int base;
    u16 ngpio;
    const char *label;
    void *data;
    list_head list;
    blocking_notifier_head line_state_notifier;
};

constexpr unsigned long GPIO_LINE_REQUESTED = 1;
constexpr unsigned long GPIO_LINE_RELEASED = 2;

using irq_flow_handler_fn = void (*)(irq_descriptor *desc);

struct gpio_chip_irq_part {
    irq_chip_ops *chip;
    irq_map_domain *domain;
    const irq_domain_ops_table *domain_ops;
    irq_flow_handler_fn handler;
    unsigned int default_type;
    void *lock_key;
    void *request_key;
    irq_flow_handler_fn parent_handler;
    void *parent_handler_data;
    unsigned int num_parents;
    unsigned int *parents;
    bool threaded;
    bool per_parent_data;
    int (*init_hw)(gpio_chip *gc);
    void (*init_valid_mask)(gpio_chip *gc, unsigned long *valid_mask, unsigned int ngpios);
    bool initialized;
    unsigned long *valid_mask;
    unsigned int first;
    void (*irq_enable)(irq_data *d);
    void (*irq_disable)(irq_data *d);
    void (*irq_unmask)(irq_data *d);
    void (*irq_mask)(irq_data *d);
    bool hooks_installed; // this chip's wrappers sit in the interrupt chip
};

struct gpio_chip {
    const char *label;
    gpio_chip_device *gpiodev;
    device *parent;
    module *owner;
    int (*request)(gpio_chip *gc, unsigned int offset);
    void (*free)(gpio_chip *gc, unsigned int offset);
    int (*get_direction)(gpio_chip *gc, unsigned int offset);
    int (*direction_input)(gpio_chip *gc, unsigned int offset);
    int (*direction_output)(gpio_chip *gc, unsigned int offset, int value);
    int (*get)(gpio_chip *gc, unsigned int offset);
    int (*get_multiple)(gpio_chip *gc, unsigned long *mask, unsigned long *bits);
    void (*set)(gpio_chip *gc, unsigned int offset, int value);
    void (*set_multiple)(gpio_chip *gc, unsigned long *mask, unsigned long *bits);
    int (*set_config)(gpio_chip *gc, unsigned int offset, unsigned long config);
    int (*to_irq)(gpio_chip *gc, unsigned int offset);
    void (*dbg_show)(seq_file *s, gpio_chip *gc);
    int (*init_valid_mask)(gpio_chip *gc, unsigned long *valid_mask, unsigned int ngpios);
    int (*add_pin_ranges)(gpio_chip *gc);
    int base;
    u16 ngpio;
    const char *const *names;
    bool can_sleep;
    // The generic memory-mapped layer.
    unsigned long (*read_reg)(void *reg);
    void (*write_reg)(void *reg, unsigned long data);
    bool be_bits;
    void *reg_dat;
    void *reg_set;
    void *reg_clr;
    void *reg_dir_out;
    void *reg_dir_in;
    bool bgpio_dir_unreadable;
    int bgpio_bits;
    spinlock_t bgpio_lock;
    unsigned long bgpio_data;
    unsigned long bgpio_dir;
    gpio_chip_irq_part irq;
    unsigned long *valid_mask;
    struct of_node *of_node;
    unsigned int of_gpio_n_cells;
    int (*of_xlate)(gpio_chip *gc, const of_ref_args *gpiospec, u32 *flags);
};

// Fast path of an array from gpiod_get_array, placed behind its descriptors.
struct gpio_array_fastpath {
    gpio_desc **desc;
    unsigned int size;
    gpio_chip *chip;
    unsigned long *get_mask;
    unsigned long *set_mask;
    unsigned long invert_mask[];
};

// Provider calls.
[[nodiscard]] int gpiochip_add_data_with_key(gpio_chip *gc, void *data, void *lock_key, void *request_key);
[[nodiscard]] inline int gpiochip_add_data(gpio_chip *gc, void *data) { return gpiochip_add_data_with_key(gc, data, nullptr, nullptr); }
[[nodiscard]] inline int gpiochip_add(gpio_chip *gc) { return gpiochip_add_data(gc, nullptr); }
void gpiochip_remove(gpio_chip *gc);
[[nodiscard]] int devm_gpiochip_add_data_with_key(device *dev, gpio_chip *gc, void *data, void *lock_key,
                                                  void *request_key);
[[nodiscard]] inline int devm_gpiochip_add_data(device *dev, gpio_chip *gc, void *data)
{
    return devm_gpiochip_add_data_with_key(dev, gc, data, nullptr, nullptr);
}
void *gpiochip_get_data(gpio_chip *gc);
gpio_chip *gpiochip_find(void *data, bool (*match)(gpio_chip *gc, void *data));
gpio_desc *gpiochip_get_desc(gpio_chip *gc, unsigned int offset);
const char *gpiochip_is_requested(gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_valid(const gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_irq(gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_open_drain(gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_open_source(gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_persistent(gpio_chip *gc, unsigned int offset);
int gpiochip_generic_request(gpio_chip *gc, unsigned int offset);
void gpiochip_generic_free(gpio_chip *gc, unsigned int offset);
int gpiochip_generic_config(gpio_chip *gc, unsigned int offset, unsigned long config);
gpio_desc *gpiochip_request_own_desc(gpio_chip *gc, unsigned int hwnum, const char *label,
                                     unsigned long lflags, gpiod_flags dflags);
void gpiochip_free_own_desc(gpio_desc *desc);

// Interrupt part.
[[nodiscard]] int gpiochip_lock_as_irq(gpio_chip *gc, unsigned int offset);
void gpiochip_unlock_as_irq(gpio_chip *gc, unsigned int offset);
[[nodiscard]] int gpiochip_reqres_irq(gpio_chip *gc, unsigned int offset);
void gpiochip_relres_irq(gpio_chip *gc, unsigned int offset);
void gpiochip_enable_irq(gpio_chip *gc, unsigned int offset);
void gpiochip_disable_irq(gpio_chip *gc, unsigned int offset);
bool gpiochip_irqchip_irq_valid(const gpio_chip *gc, unsigned int offset);
int gpiochip_irq_map(irq_map_domain *d, unsigned int irq, unsigned int hwirq);
void gpiochip_irq_unmap(irq_map_domain *d, unsigned int irq);
int gpiochip_irq_domain_activate(irq_map_domain *domain, irq_data *data);
void gpiochip_irq_domain_deactivate(irq_map_domain *domain, irq_data *data);
[[nodiscard]] int gpiochip_irqchip_add_key(gpio_chip *gc, irq_chip_ops *irqchip, unsigned int first_irq,
                                           irq_flow_handler_fn handler, unsigned int type, bool threaded,
                                           void *lock_key, void *request_key);
[[nodiscard]] int gpiochip_irqchip_add_domain(gpio_chip *gc, irq_map_domain *domain);
void gpiochip_set_nested_irqchip(gpio_chip *gc, irq_chip_ops *irqchip, unsigned int parent_irq);

// Generic memory-mapped layer.
[[nodiscard]] int bgpio_init(gpio_chip *gc, device *dev, unsigned long sz, void *dat, void *set, void *clr,
                             void *dirout, void *dirin, unsigned long flags);

// Memory-mapped chips described in the device tree.
struct of_mm_gpio_chip {
    gpio_chip gc;
    void (*save_regs)(of_mm_gpio_chip *mm_gc);
    void *regs;
};
[[nodiscard]] int of_mm_gpiochip_add_data(of_node *np, of_mm_gpio_chip *mm_gc, void *data);
void of_mm_gpiochip_remove(of_mm_gpio_chip *mm_gc);

// Start-up calls, callable by tests.
int gpiolib_dev_init();
int gpiolib_sysfs_init();
int gpiolib_debugfs_init();
extern bus_type gpio_bus_type;

// Probe service for tree-described interrupt controllers whose match data
// is their init routine (node, parent node or null).
struct platform_device;
[[nodiscard]] int platform_irqchip_probe(platform_device *pdev);
