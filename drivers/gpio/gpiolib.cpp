// The GPIO core: registered chips in the global number space, their line
// descriptors, and the consumer's view of a line (active-low inversion,
// open-drain and open-source emulation, bias) over the chips' raw
// operations.
#include "gpiolib.h"
#include <morvu/bitmap.h>
#include <morvu/bug.h>
#include <morvu/cdev.h>
#include <morvu/debugfs.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/idr.h>
#include <morvu/init.h>
#include <morvu/mm_util.h>
#include <morvu/module.h>
#include <morvu/of.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Keeps the registered GPIO chips and carries out what consumers ask of their lines.
// gpiochip_add_data_with_key builds a record with a descriptor per line and enters it in
// gpio_devices under gpio_lock. A consumer claims a descriptor with gpiod_request, works on it
// through calls that validate it, apply its flags and call the chip's operations, and returns it
// with gpiod_free. The record is counted through its device and can outlive its chip:
// gpiochip_remove clears gdev->chip, and claimed lines keep the descriptors in memory until the
// last one is freed.
DEFINE_SPINLOCK(gpio_lock);
// Sorted by base and without overlaps; gpiochip_find_base and gpiodev_add_to_list depend on that
// order.
constinit list_head gpio_devices = LIST_HEAD_INIT(gpio_devices);
// Supplies the N in the gpiochipN device names. An id is returned in gpiodevice_release, so it is
// not reused while the old record exists.
static DEFINE_IDA(gpio_ida);
static dev_t gpio_devt;
// Chips registered before the start-up call wait for it to be published.
bool gpiolib_initialized;

bus_type gpio_bus_type = {
    .name = "gpio",
};

// Validation of a consumer's descriptor: 1 to go on, else the call's
// answer (0 for null, an absent optional line; an error otherwise).
__attribute__((cold)) noinline int gpiod_validate(const gpio_desc *desc, const char *func)
{
    if (!desc)
        return 0;
    if (IS_ERR(desc)) {
        pr_warn("%s: invalid GPIO (errorpointer)\n", func);
        return (int)PTR_ERR(desc);
    }
    if (!desc->gdev) {
        pr_warn("%s: invalid GPIO (no device)\n", func);
        return -EINVAL;
    }
    if (!desc->gdev->chip) {
        dev_warn(&desc->gdev->dev, "%s: backing chip is gone\n", func);
        // A consumer must not take a level no chip gave for one.
        return -ENODEV;
    }
    return 1;
}

// The usual case, a live line, is decided inline; the rest logs out of line.
static inline bool gpiod_live(const gpio_desc *desc)
{
    // These are the tests of gpiod_validate in the same order, so a descriptor that fails here
    // gets its answer and its message there.
    return likely(desc && !IS_ERR(desc) && desc->gdev && desc->gdev->chip);
}

// The macro returns from the function that uses it, and __func__ puts that function's name in the
// log. A null descriptor makes the caller return 0, so consumers of optional lines need no test of
// their own.
#define VALIDATE_DESC(desc)                                  \
    do {                                                     \
        if (!gpiod_live(desc)) {                             \
            int __ret = gpiod_validate(desc, __func__);      \
            if (__ret != 1)                                  \
                return __ret;                                \
        }                                                    \
    } while (0)
// For calls whose result says nothing about the line: a removed chip gives 0.
#define VALIDATE_DESC_SOFT(desc)                                               \
    do {                                                                       \
        if (!gpiod_live(desc)) {                                               \
            int __ret = gpiod_validate(desc, __func__);                        \
            if (__ret != 1)                                                    \
                return (desc) && !IS_ERR(desc) && (desc)->gdev ? 0 : __ret;    \
        }                                                                      \
    } while (0)
// For functions without a result: null ends the call silently, the other failures after a message.
#define VALIDATE_DESC_VOID(desc)                             \
    do {                                                     \
        if (!gpiod_live(desc) && gpiod_validate(desc, __func__) != 1) \
            return;                                          \
    } while (0)

gpio_desc *gpio_to_desc(unsigned int gpio)
{
    spin_lock_irqsave_guard guard(&gpio_lock);
    gpio_chip_device *gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        // A chip with base 32 and 16 lines owns the numbers 32 to 47, so 40 gives descs[8].
        if ((int)gpio >= gdev->base && (int)gpio < gdev->base + gdev->ngpio)
            return &gdev->descs[(int)gpio - gdev->base];
    }
    // The lock is released before the warning prints. A number within the space that no chip owns
    // gives null without a trace.
    guard.unlock();
    if (gpio >= (unsigned int)GPIO_NUMBERS)
        WARN(1, "invalid GPIO %d\n", (int)gpio);
    return nullptr;
}

// The distance from the start of descs is the line's offset, so desc has to be an element of its
// own chip's array. Null is not checked for.
int desc_to_gpio(const gpio_desc *desc) { return desc->gdev->base + (int)(desc - desc->gdev->descs); }

gpio_chip *gpiod_to_chip(const gpio_desc *desc)
{
    if (!desc || IS_ERR(desc) || !desc->gdev)
        return nullptr;
    return desc->gdev->chip;
}

gpio_desc *gpiochip_get_desc(gpio_chip *gc, unsigned int offset)
{
    gpio_chip_device *gdev = gc->gpiodev;
    // Failure is an error pointer, not null, so callers have to test with IS_ERR.
    if (offset >= gdev->ngpio)
        return static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
    return &gdev->descs[offset];
}

void *gpiochip_get_data(gpio_chip *gc) { return gc->gpiodev->data; }

gpio_chip *gpiochip_find(void *data, bool (*match)(gpio_chip *gc, void *data))
{
    spin_lock_irqsave_guard guard(&gpio_lock);
    gpio_chip_device *gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        // match runs with gpio_lock held and interrupts off, so it must not sleep or take that
        // lock. Records whose chip was removed can still be listed, hence the null test.
        if (gdev->chip && match(gdev->chip, data))
            return gdev->chip;
    }
    return nullptr;
}

bool gpiochip_line_is_valid(const gpio_chip *gc, unsigned int offset)
{
    // Without a mask no line is excluded.
    if (!gc->valid_mask)
        return true;
    return test_bit(offset, gc->valid_mask);
}

const char *gpiochip_is_requested(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    // Null stands for an offset out of range as well as for a line nobody has claimed.
    if (IS_ERR(desc) || !gpio_flag_test(desc, DESC_REQUESTED))
        return nullptr;
    return desc->label;
}

static bool line_flag(gpio_chip *gc, unsigned int offset, unsigned int bit)
{
    // An offset out of range reads as false instead of reaching beyond descs.
    if (offset >= gc->ngpio)
        return false;
    return gpio_flag_test(&gc->gpiodev->descs[offset], bit);
}
bool gpiochip_line_is_irq(gpio_chip *gc, unsigned int offset) { return line_flag(gc, offset, DESC_USED_AS_IRQ); }
bool gpiochip_line_is_open_drain(gpio_chip *gc, unsigned int offset) { return line_flag(gc, offset, DESC_OPEN_DRAIN); }
bool gpiochip_line_is_open_source(gpio_chip *gc, unsigned int offset) { return line_flag(gc, offset, DESC_OPEN_SOURCE); }
bool gpiochip_line_is_persistent(gpio_chip *gc, unsigned int offset)
{
    // Not written as !line_flag(), which would call a line out of range persistent.
    if (offset >= gc->ngpio)
        return false;
    return !gpio_flag_test(&gc->gpiodev->descs[offset], DESC_TRANSITORY);
}

// The generic request, free and config accept what they are given and change nothing, so a chip
// that uses them as its operations sees success.
int gpiochip_generic_request(gpio_chip *, unsigned int) { return 0; }
void gpiochip_generic_free(gpio_chip *, unsigned int) {}
int gpiochip_generic_config(gpio_chip *, unsigned int, unsigned long) { return 0; }

// Registration.

// Called with gpio_lock held: the first base a chip of ngpio lines fits
// at, searching down from the top of the number space.
static int gpiochip_find_base(int ngpio)
{
    // Say the space has 512 numbers and one chip holds 480 to 511. For 16 lines the first try is
    // 496; that chip ends at 512, above 496, so base moves to 480 - 16 = 464, just below it.
    int base = GPIO_NUMBERS - ngpio;
    gpio_chip_device *gdev;
    list_for_each_entry_reverse(gdev, &gpio_devices, list) {
        // The list is sorted, so when this chip ends at or below base the earlier ones do too, and
        // the gap is free.
        if (gdev->base + gdev->ngpio <= base)
            break;
        base = gdev->base - ngpio;
    }
    // Chips that reach down to low numbers push base below zero, which means that no gap was wide
    // enough.
    if (base < 0 || base >= GPIO_NUMBERS) {
        pr_err("%s: cannot find free range\n", "gpiochip_find_base");
        return -ENOSPC;
    }
    return base;
}

// Called with gpio_lock held.
static int gpiodev_add_to_list(gpio_chip_device *gdev)
{
    if (list_empty(&gpio_devices)) {
        list_add_tail(&gdev->list, &gpio_devices);
        return 0;
    }
    gpio_chip_device *next = list_first_entry(&gpio_devices, gpio_chip_device, list);
    // Ends may touch: below a first chip with base 100, a chip of 16 lines fits at 84, since 84 +
    // 16 is 100.
    if (gdev->base + gdev->ngpio <= next->base) {
        list_add(&gdev->list, &gpio_devices);
        return 0;
    }
    gpio_chip_device *prev = list_last_entry(&gpio_devices, gpio_chip_device, list);
    if (prev->base + prev->ngpio <= gdev->base) {
        list_add_tail(&gdev->list, &gpio_devices);
        return 0;
    }
    // Looks for a gap between two neighbours. The new chip has to start at or after the end of
    // prev and end at or before the start of next, so sharing a single number rules the gap out.
    list_for_each_entry_safe(prev, next, &gpio_devices, list) {
        // next is the list head here and no chip, so its base must not be read.
        if (&next->list == &gpio_devices)
            break;
        if (prev->base + prev->ngpio <= gdev->base && gdev->base + gdev->ngpio <= next->base) {
            list_add(&gdev->list, &prev->list);
            return 0;
        }
    }
    // The list is left unchanged. The caller then puts the device, and the release function finds
    // the record unlisted.
    dev_err(&gdev->dev, "GPIO integer space overlap, cannot add chip\n");
    return -EBUSY;
}

// Called with gpio_lock held.
static gpio_desc *gpio_name_to_desc_locked(const char *name)
{
    gpio_chip_device *gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        // A removed chip's names may be gone with its provider.
        if (!gdev->chip)
            continue;
        for (unsigned int i = 0; i < gdev->ngpio; i++) {
            gpio_desc *desc = &gdev->descs[i];
            // Names need not be unique; the first match in number order is returned.
            if (desc->name && !strcmp(desc->name, name))
                return desc;
        }
    }
    return nullptr;
}

gpio_desc *gpio_name_to_desc(const char *name)
{
    if (!name)
        return nullptr;
    spin_lock_irqsave_guard guard(&gpio_lock);
    return gpio_name_to_desc_locked(name);
}

static int gpiochip_set_desc_names(gpio_chip *gc)
{
    gpio_chip_device *gdev = gc->gpiodev;
    for (unsigned int i = 0; i < gc->ngpio; i++) {
        if (!gc->names[i])
            continue;
        // The chip is already listed at this point, so the names are checked before they are
        // stored; otherwise it would collide with itself. A collision is warned about and the name
        // is used all the same.
        gpio_desc *other = gpio_name_to_desc(gc->names[i]);
        if (other)
            dev_warn(&gdev->dev, "Detected name collision for GPIO name '%s'\n", gc->names[i]);
    }
    // The pointers are stored, not copies, so the text has to last as long as the chip is
    // registered.
    for (unsigned int i = 0; i < gc->ngpio; i++)
        gdev->descs[i].name = gc->names[i];
    return 0;
}

static int devprop_gpiochip_set_names(gpio_chip *gc)
{
    gpio_chip_device *gdev = gc->gpiodev;
    of_node *np = gdev->dev.of_node;
    if (!np)
        return 0;
    int count = of_property_count_strings(np, "gpio-line-names");
    // A node without the property is an ordinary case, and its lines stay unnamed.
    if (count < 0)
        return 0;
    // Surplus names are cut off. With fewer names than lines, the remaining descriptors keep the
    // null they were allocated with.
    if (count > gdev->ngpio) {
        dev_warn(&gdev->dev, "gpio-line-names is length %d but should be at most length %d", count, gdev->ngpio);
        count = gdev->ngpio;
    }
    for (int i = 0; i < count; i++) {
        const char *name = nullptr;
        int ret = of_property_read_string_index(np, "gpio-line-names", i, &name);
        if (ret < 0) {
            dev_warn(&gdev->dev, "failed to read GPIO line names\n");
            return ret;
        }
        gdev->descs[i].name = name;
    }
    return 0;
}

static int gpiochip_alloc_valid_mask(gpio_chip *gc)
{
    // With neither reserved ranges nor a driver callback the mask stays null, which
    // gpiochip_line_is_valid takes to mean that all lines are valid.
    if (!of_gpio_need_valid_mask(gc) && !gc->init_valid_mask)
        return 0;
    gc->valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
    if (!gc->valid_mask)
        return -ENOMEM;
    // Starts with all lines valid; of_gpiochip_init_valid_mask and the chip's init_valid_mask can
    // take some out later.
    bitmap_fill(gc->valid_mask, gc->ngpio);
    return 0;
}

static void gpiochip_free_valid_mask(gpio_chip *gc)
{
    bitmap_free(gc->valid_mask);
    // With the pointer cleared, gpiochip_line_is_valid falls back to its answer for chips without
    // a mask instead of reading freed memory.
    gc->valid_mask = nullptr;
}

static void gpiodevice_release(device *dev)
{
    // Runs at the last put of the device: during a failed registration, or after gpiochip_remove
    // when the last consumer frees its line.
    gpio_chip_device *gdev = container_of(dev, gpio_chip_device, dev);
    {
        spin_lock_irqsave_guard guard(&gpio_lock);
        // A registration that failed may not have listed the record, or may have taken it out
        // already. Its list head then points to itself.
        if (!list_empty(&gdev->list))
            list_del_init(&gdev->list);
    }
    ida_free(&gpio_ida, (unsigned int)gdev->id);
    kfree_const(gdev->label);
    kfree(gdev->descs);
    kfree(gdev);
}

// Adds the device and its sysfs entries.
static int gpiochip_setup_dev(gpio_chip_device *gdev)
{
    int ret = device_add(&gdev->dev);
    if (ret)
        return ret;
    ret = gpiochip_sysfs_register(gdev);
    if (ret) {
        // A device without its sysfs entry is not kept, so the caller sees both steps done or
        // neither.
        device_del(&gdev->dev);
        return ret;
    }
    return 0;
}

int gpiochip_add_data_with_key(gpio_chip *gc, void *data, void *lock_key, void *request_key)
{
    auto *gdev = static_cast<gpio_chip_device *>(kzalloc(sizeof(gpio_chip_device), GFP_KERNEL));
    if (!gdev)
        return -ENOMEM;
    // An empty head tells gpiodevice_release that the record is in no list.
    INIT_LIST_HEAD(&gdev->list);
    gdev->dev.bus = &gpio_bus_type;
    gdev->chip = gc;
    gc->gpiodev = gdev;
    if (gc->parent) {
        gdev->dev.parent = gc->parent;
        gdev->dev.of_node = gc->parent->of_node;
    }
    // The chip's own node wins over its parent's. A chip without one takes the parent's, so the
    // tree code below finds its properties through either pointer.
    if (gc->of_node)
        gdev->dev.of_node = gc->of_node;
    else
        gc->of_node = gdev->dev.of_node;

    int ret = ida_alloc(&gpio_ida, GFP_KERNEL);
    if (ret < 0) {
        gc->gpiodev = nullptr;
        // The device is not initialized yet, so the record is freed directly. After
        // device_initialize the error paths have to use put_device instead.
        kfree(gdev);
        return ret;
    }
    gdev->id = ret;
    device_initialize(&gdev->dev);
    gdev->dev.release = gpiodevice_release;
    dev_set_drvdata(&gdev->dev, gdev);
    // From here on the last put of the device frees the record, its id,
    // descriptors and label.
    ret = dev_set_name(&gdev->dev, "gpiochip%d", gdev->id);
    if (ret)
        goto err_put;
    // This is the module gpiod_request holds for a claimed line: that of the parent's driver if
    // there is one, else the one named by the chip.
    if (gc->parent && gc->parent->driver)
        gdev->owner = gc->parent->driver->owner;
    else
        gdev->owner = gc->owner;

    if (gc->ngpio == 0) {
        dev_err(&gdev->dev, "(%s): tried to insert a GPIO chip with zero lines\n", gc->label);
        ret = -EINVAL;
        goto err_put;
    }
    gdev->descs = static_cast<gpio_desc *>(kcalloc(gc->ngpio, sizeof(gpio_desc), GFP_KERNEL));
    if (!gdev->descs) {
        ret = -ENOMEM;
        goto err_put;
    }
    // A warning and not a limit: for such a chip, chip_masks allocates its masks in array calls
    // instead of using the stack.
    if (gc->ngpio > FASTPATH_NGPIO)
        dev_warn(&gdev->dev, "(%s): line cnt %u is greater than fast path cnt %u\n", gc->label,
                 (unsigned int)gc->ngpio, FASTPATH_NGPIO);

    gdev->label = kstrdup_const(gc->label ? gc->label : "unknown", GFP_KERNEL);
    if (!gdev->label) {
        ret = -ENOMEM;
        goto err_put;
    }
    gdev->ngpio = gc->ngpio;
    gdev->data = data;

    {
        // The base is picked and the record listed under one hold of the lock, or another chip
        // could take the range in between. A goto out of this block runs the guard's destructor
        // first, which matters because the release function takes the same lock.
        spin_lock_irqsave_guard guard(&gpio_lock);
        int base = gc->base;
        if (base < 0) {
            base = gpiochip_find_base(gc->ngpio);
            if (base < 0) {
                ret = base;
                goto err_put;
            }
            // Written back so that the driver can read the number the core picked.
            gc->base = base;
        }
        gdev->base = base;
        ret = gpiodev_add_to_list(gdev);
        if (ret)
            goto err_put;
        // A descriptor with a null gdev is rejected by validation. The pointers are set under the
        // same lock that listed the chip, so a lookup through the list does not meet one half set
        // up.
        for (unsigned int i = 0; i < gc->ngpio; i++)
            gdev->descs[i].gdev = gdev;
    }

    init_rwsem(&gdev->line_state_notifier.rwsem);
    gdev->line_state_notifier.head = nullptr;

    if (gc->names)
        ret = gpiochip_set_desc_names(gc);
    else
        ret = devprop_gpiochip_set_names(gc);
    if (ret)
        goto err_remove_from_list;

    // The mask has to exist before of_gpiochip_add clears the reserved ranges. The chip's
    // init_valid_mask runs after that and gets the mask with those lines already cleared.
    ret = gpiochip_alloc_valid_mask(gc);
    if (ret)
        goto err_remove_from_list;
    ret = of_gpiochip_add(gc);
    if (ret)
        goto err_free_gpiochip_mask;
    if (gc->init_valid_mask) {
        ret = gc->init_valid_mask(gc, gc->valid_mask, gc->ngpio);
        if (ret)
            goto err_remove_of_chip;
    }

    for (unsigned int i = 0; i < gc->ngpio; i++) {
        gpio_desc *desc = &gdev->descs[i];
        // get_direction gives 0 for an output, so input and errors both clear the flag. Where the
        // chip cannot be asked, or the line is masked, a chip without direction_input is taken to
        // have outputs.
        if (gc->get_direction && gpiochip_line_is_valid(gc, i))
            gpio_flag_assign(desc, DESC_IS_OUT, gc->get_direction(gc, i) == 0);
        else
            gpio_flag_assign(desc, DESC_IS_OUT, !gc->direction_input);
    }

    if (gc->add_pin_ranges) {
        ret = gc->add_pin_ranges(gc);
        if (ret)
            goto err_remove_of_chip;
    }
    gpiochip_machine_hog_chip(gc);

    // The interrupt part is set up in three steps, valid mask, hardware and irqchip, and a failure
    // undoes those that succeeded.
    ret = gpiochip_irqchip_init_valid_mask(gc);
    if (ret)
        goto err_remove_of_chip;
    ret = gpiochip_irqchip_init_hw(gc);
    if (ret)
        goto err_remove_irqchip_mask;
    ret = gpiochip_add_irqchip(gc, lock_key, request_key);
    if (ret)
        goto err_remove_irqchip_mask;

    // Before gpiolib_dev_init has run there is no bus to add the device to. Such a chip is listed
    // and usable, and gpiolib_publish_all adds its device later.
    if (gpiolib_initialized) {
        ret = gpiochip_setup_dev(gdev);
        if (ret)
            goto err_remove_irqchip;
    }
    return 0;

// The labels stand in the reverse order of the steps and fall through, so a jump undoes its own
// stage and the earlier ones. A new step needs its label at the matching place.
err_remove_irqchip:
    gpiochip_irqchip_remove(gc);
err_remove_irqchip_mask:
    gpiochip_irqchip_free_valid_mask(gc);
err_remove_of_chip:
    of_gpiochip_remove(gc);
err_free_gpiochip_mask:
    // Hogs of tree nodes before a failing one are claimed already.
    gpiochip_free_hogs(gc);
    gpiochip_free_valid_mask(gc);
err_remove_from_list:
    {
        spin_lock_irqsave_guard guard(&gpio_lock);
        list_del_init(&gdev->list);
    }
err_put:
    pr_err("%s: GPIOs %d..%d (%s) failed to register, %d\n", "gpiochip_add_data_with_key", gdev->base,
           gdev->base + (int)gc->ngpio - 1, gc->label ? gc->label : "generic", ret);
    // The chip must not keep a pointer to the record that the put below may free.
    gc->gpiodev = nullptr;
    put_device(&gdev->dev);
    return ret;
}

void gpiochip_remove(gpio_chip *gc)
{
    gpio_chip_device *gdev = gc->gpiodev;
    // sysfs goes first, which ends exports and frees the lines user space held. Hogs follow while
    // the chip is still attached, so that its free operation is called for them.
    gpiochip_sysfs_unregister(gdev);
    gpiochip_free_hogs(gc);
    {
        spin_lock_irqsave_guard guard(&gpio_lock);
        // From here on, calls on descriptors that consumers still hold find no chip. This happens
        // before the interrupt part and the mask are taken down.
        gdev->chip = nullptr;
    }
    gpiochip_irqchip_remove(gc);
    of_gpiochip_remove(gc);
    gpiochip_free_valid_mask(gc);
    gdev->data = nullptr;
    bool busy = false;
    {
        spin_lock_irqsave_guard guard(&gpio_lock);
        // The flags are gathered under the lock, and the message is printed after it is released.
        for (unsigned int i = 0; i < gdev->ngpio; i++)
            if (gpio_flag_test(&gdev->descs[i], DESC_REQUESTED))
                busy = true;
    }
    if (busy)
        dev_crit(&gdev->dev, "REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n");
    // A chip removed before gpiolib_publish_all ran was not added to the bus, so there is nothing
    // to delete.
    if (device_is_registered(&gdev->dev))
        device_del(&gdev->dev);
    gc->gpiodev = nullptr;
    // Drops the registration's own reference. Consumers that still hold lines keep the record
    // through the references taken in gpiod_request.
    put_device(&gdev->dev);
}

// Publishes the chips registered before the start-up call.
int gpiolib_publish_all()
{
    // Set before the walk, so that a chip registering from now on publishes itself.
    gpiolib_initialized = true;
    gpio_chip_device *gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        if (device_is_registered(&gdev->dev))
            continue;
        int ret = gpiochip_setup_dev(gdev);
        // A chip that fails is logged, and the walk goes on to the others.
        if (ret)
            dev_err(&gdev->dev, "Failed to initialize gpio device (%d)\n", ret);
    }
    return 0;
}

int gpiolib_dev_init()
{
    int ret = bus_register(&gpio_bus_type);
    if (ret < 0) {
        pr_err("gpiolib: could not register GPIO bus type\n");
        return ret;
    }
    ret = alloc_chrdev_region(&gpio_devt, 0, 256, "gpiochip");
    if (ret < 0) {
        pr_err("gpiolib: failed to allocate char dev region\n");
        // Undoes the registration above, since start-up stops here without device numbers.
        bus_unregister(&gpio_bus_type);
        return ret;
    }
    return gpiolib_publish_all();
}
core_startup_call(gpiolib_dev_init);

// Claiming and releasing lines.

static int desc_set_label(gpio_desc *desc, const char *label, gfp_t gfp)
{
    const char *copy = nullptr;
    if (label) {
        // The copy is made before the old label is freed, so a lack of memory leaves the old label
        // in place. A null label just clears it.
        copy = kstrdup_const(label, gfp);
        if (!copy)
            return -ENOMEM;
    }
    kfree_const(desc->label);
    desc->label = copy;
    return 0;
}

int gpiod_request_commit(gpio_desc *desc, const char *label)
{
    gpio_chip *gc = desc->gdev->chip;
    unsigned int offset = gpio_chip_hwgpio(desc);
    spin_lock_irqsave_guard guard(&gpio_lock);
    // Testing and setting in one step decides between two requesters: the second gets -EBUSY.
    if (gpio_flag_test_and_set(desc, DESC_REQUESTED))
        return -EBUSY;
    // The spinlock is held, so the copy must not sleep, hence GFP_ATOMIC. A null label is stored
    // as "?".
    if (desc_set_label(desc, label ? label : "?", GFP_ATOMIC)) {
        gpio_flag_clear(desc, DESC_REQUESTED);
        return -ENOMEM;
    }
    if (gc->request) {
        // The chip's request may sleep, so the lock is dropped for it. DESC_REQUESTED is set
        // already and keeps others off the line meanwhile.
        guard.unlock();
        // A masked line is refused without calling the chip.
        int ret = gpiochip_line_is_valid(gc, offset) ? gc->request(gc, offset) : -EINVAL;
        if (ret < 0) {
            // The outer guard has been unlocked, so the undo takes the lock anew. The label goes
            // before the flag, so the line is not free to others until it is clean.
            spin_lock_irqsave_guard again(&gpio_lock);
            desc_set_label(desc, nullptr, GFP_ATOMIC);
            gpio_flag_clear(desc, DESC_REQUESTED);
            return ret;
        }
    } else {
        guard.unlock();
    }
    // The line may have changed since registration, so DESC_IS_OUT is refreshed for the new owner.
    // A failure here does not fail the request.
    if (gc->get_direction)
        (void)gpiod_get_direction(desc);
    return 0;
}

int gpiod_request(gpio_desc *desc, const char *label)
{
    // Null, an absent optional line, gives 0, while an error pointer or a descriptor without a
    // device gives -EINVAL.
    if (!desc || IS_ERR(desc) || !desc->gdev)
        return desc ? -EINVAL : 0;
    gpio_chip_device *gdev = desc->gdev;
    if (!gdev->chip)
        return -ENODEV;
    // The provider's module is pinned before any of its code runs for this line. If it cannot be,
    // the consumer is told to try later.
    if (!try_module_get(gdev->owner))
        return -EPROBE_DEFER;
    // A successful claim keeps two references, on the module and on the device, and gpiod_free
    // drops both. A failed one gives the module back at once.
    int ret = gpiod_request_commit(desc, label);
    if (ret)
        module_put(gdev->owner);
    else
        get_device(&gdev->dev);
    return ret;
}

bool gpiod_free_commit(gpio_desc *desc)
{
    // Comes before the spinlock, because it takes a mutex and unregisters a device, and both may
    // sleep.
    gpiod_unexport(desc);
    bool released = false;
    unsigned long flags;
    spin_lock_irqsave(&gpio_lock, flags);
    gpio_chip *gc = desc->gdev->chip;
    // A line held across its chip's removal is still let go, so that the
    // consumer's references, and with them the record, are dropped.
    if (gpio_flag_test(desc, DESC_REQUESTED)) {
        if (gc && gc->free) {
            // The chip's free may sleep.
            spin_unlock_irqrestore(&gpio_lock, flags);
            gc->free(gc, gpio_chip_hwgpio(desc));
            spin_lock_irqsave(&gpio_lock, flags);
        }
        desc_set_label(desc, nullptr, GFP_ATOMIC);
        // These settings belong to one claim and must not leak into the next. DESC_IS_OUT is left
        // alone, as it describes the state of the line and not its use.
        constexpr u32 cleared = 1u << DESC_ACTIVE_LOW | 1u << DESC_REQUESTED | 1u << DESC_OPEN_DRAIN |
                                1u << DESC_OPEN_SOURCE | 1u << DESC_PULL_UP | 1u << DESC_PULL_DOWN |
                                1u << DESC_BIAS_DISABLE | 1u << DESC_EDGE_RISING | 1u << DESC_EDGE_FALLING |
                                1u << DESC_HOGGED;
        // The other bits of the word can change without gpio_lock, so they are preserved by an
        // atomic operation.
        __atomic_fetch_and(&desc->flags, ~cleared, __ATOMIC_SEQ_CST);
        released = true;
    }
    spin_unlock_irqrestore(&gpio_lock, flags);
    // Called after the unlock, since the notifier chain may sleep.
    if (released)
        gpiod_line_state_notify(desc, GPIO_LINE_RELEASED);
    // False for a line that was not claimed, which keeps gpiod_free from dropping references
    // nobody took.
    return released;
}

void gpiod_free(gpio_desc *desc)
{
    if (!desc || IS_ERR(desc) || !desc->gdev)
        return;
    gpio_chip_device *gdev = desc->gdev;
    // A hog belongs to the system, which took no reference for it: a
    // consumer that shared it must not let it go.
    if (gpio_flag_test(desc, DESC_HOGGED))
        return;
    // gdev was read into a local beforehand, and the device is put last, because that put may free
    // the record together with desc and the owner field.
    if (gpiod_free_commit(desc)) {
        module_put(gdev->owner);
        put_device(&gdev->dev);
    }
}

void gpiod_put(gpio_desc *desc) { gpiod_free(desc); }

void gpiod_put_array(gpio_desc_array *descs)
{
    if (!descs || IS_ERR(descs))
        return;
    for (unsigned int i = 0; i < descs->ndescs; i++)
        gpiod_put(descs->desc[i]);
    // Frees the array of pointers; the descriptors belong to their chips.
    kfree(descs);
}

void gpiochip_free_own_desc(gpio_desc *desc)
{
    // For lines claimed without the references that gpiod_request takes, so none are dropped.
    // Unlike gpiod_free, it does not stop at a hogged line.
    if (desc && !IS_ERR(desc) && desc->gdev)
        gpiod_free_commit(desc);
}

void gpiod_line_state_notify(gpio_desc *desc, unsigned long action)
{
    blocking_notifier_call_chain(&desc->gdev->line_state_notifier, action, desc);
}

// Direction and configuration.

static int gpio_do_set_config(gpio_chip *gc, unsigned int offset, unsigned long config)
{
    // gpio_set_bias and gpiod_set_transitory_commit turn this code into success, and
    // gpiod_direction_output takes an error as its cue to emulate the drive mode.
    if (!gc->set_config)
        return -ENOTSUPP;
    return gc->set_config(gc, offset, config);
}

static int gpio_set_config(gpio_desc *desc, unsigned int mode)
{
    return gpio_do_set_config(desc->gdev->chip, gpio_chip_hwgpio(desc), pinconf_to_config_packed(mode, 0));
}

int gpio_set_bias(gpio_desc *desc)
{
    unsigned int bias;
    unsigned int arg = 1;
    // Disable wins over pull-up, which wins over pull-down. With none of them set the chip is not
    // called.
    if (gpio_flag_test(desc, DESC_BIAS_DISABLE)) {
        bias = PIN_CONFIG_BIAS_DISABLE;
        arg = 0;
    } else if (gpio_flag_test(desc, DESC_PULL_UP)) {
        bias = PIN_CONFIG_BIAS_PULL_UP;
    } else if (gpio_flag_test(desc, DESC_PULL_DOWN)) {
        bias = PIN_CONFIG_BIAS_PULL_DOWN;
    } else {
        return 0;
    }
    int ret = gpio_do_set_config(desc->gdev->chip, gpio_chip_hwgpio(desc), pinconf_to_config_packed(bias, arg));
    // A chip that cannot set a bias does not fail the direction change that asked for it; other
    // errors are passed on.
    return ret == -ENOTSUPP ? 0 : ret;
}

int gpiod_get_direction(gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    gpio_chip *gc = desc->gdev->chip;
    unsigned int offset = gpio_chip_hwgpio(desc);
    // The emulation may have made an open-drain output an input.
    if (gpio_flag_test(desc, DESC_OPEN_DRAIN) && gpio_flag_test(desc, DESC_IS_OUT))
        return 0;
    if (!gc->get_direction)
        return -ENOTSUPP;
    int ret = gc->get_direction(gc, offset);
    if (ret < 0)
        return ret;
    // The result is 0 for output and 1 for input. It is also recorded in DESC_IS_OUT, which the
    // sysfs files and the debug listing read.
    if (ret > 0)
        ret = 1;
    gpio_flag_assign(desc, DESC_IS_OUT, !ret);
    return ret;
}

int gpiod_direction_input(gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    gpio_chip *gc = desc->gdev->chip;
    unsigned int offset = gpio_chip_hwgpio(desc);
    int ret = 0;
    // Such an input could be set up but not read, so the change is refused.
    if (!gc->get && gc->direction_input) {
        gpiod_msg(KERN_WARNING, desc, "%s: missing get() but have direction_input()\n", __func__);
        return -EIO;
    }
    // Without direction_input the line has to be an input already, and get_direction must say so
    // with 1. If that is missing too, the call succeeds without touching the direction.
    if (gc->direction_input) {
        ret = gc->direction_input(gc, offset);
    } else if (gc->get_direction && gc->get_direction(gc, offset) != 1) {
        gpiod_msg(KERN_WARNING, desc, "%s: missing direction_input() operation and line is output\n", __func__);
        return -EIO;
    }
    if (ret == 0) {
        // The flag changes before the bias is tried: if the bias fails, the line is an input all
        // the same, and the error is returned.
        gpio_flag_clear(desc, DESC_IS_OUT);
        ret = gpio_set_bias(desc);
    }
    return ret;
}

static int gpiod_direction_output_raw_commit(gpio_desc *desc, int value)
{
    gpio_chip *gc = desc->gdev->chip;
    unsigned int offset = gpio_chip_hwgpio(desc);
    int val = !!value;
    int ret = 0;
    if (!gc->set && !gc->direction_output) {
        gpiod_msg(KERN_WARNING, desc, "%s: missing set() and direction_output() operations\n",
                  "gpiod_direction_output_raw_commit");
        return -EIO;
    }
    // direction_output takes the level along with the direction. Without it, set is used on the
    // condition that get_direction, where present, confirms an output.
    if (gc->direction_output) {
        ret = gc->direction_output(gc, offset, val);
    } else {
        if (gc->get_direction && gc->get_direction(gc, offset) != 0) {
            gpiod_msg(KERN_WARNING, desc, "%s: missing direction_output() operation\n",
                      "gpiod_direction_output_raw_commit");
            return -EIO;
        }
        gc->set(gc, offset, val);
    }
    if (!ret)
        gpio_flag_set(desc, DESC_IS_OUT);
    return ret;
}

int gpiod_direction_output_raw(gpio_desc *desc, int value)
{
    // Takes the pin level as given: the active-low, open-drain and open-source flags play no part.
    VALIDATE_DESC(desc);
    return gpiod_direction_output_raw_commit(desc, value);
}

int gpiod_direction_output(gpio_desc *desc, int value)
{
    VALIDATE_DESC(desc);
    // From here on value is the pin level: logical 1 on an active-low line becomes 0.
    value = gpio_flag_test(desc, DESC_ACTIVE_LOW) ? !value : !!value;
    // Refused while the interrupt is enabled; a line whose interrupt is disabled may be turned
    // into an output.
    if (gpio_flag_test(desc, DESC_USED_AS_IRQ) && gpio_flag_test(desc, DESC_IRQ_ENABLED)) {
        gpiod_msg(KERN_ERR, desc, "%s: tried to set a GPIO tied to an IRQ as output\n", __func__);
        return -EIO;
    }
    int ret;
    if (gpio_flag_test(desc, DESC_OPEN_DRAIN)) {
        // A chip that supports open drain itself takes either level. Otherwise low is driven and
        // high is made by letting the line float.
        if (gpio_set_config(desc, PIN_CONFIG_DRIVE_OPEN_DRAIN) == 0)
            goto set_output_value;
        if (value)
            goto emulate_float;
    } else if (gpio_flag_test(desc, DESC_OPEN_SOURCE)) {
        // The mirror image of open drain: high is driven, low floats.
        if (gpio_set_config(desc, PIN_CONFIG_DRIVE_OPEN_SOURCE) == 0)
            goto set_output_value;
        if (!value)
            goto emulate_float;
    } else {
        (void)gpio_set_config(desc, PIN_CONFIG_DRIVE_PUSH_PULL);
    }
set_output_value:
    // The bias is in place before the line is driven. The floating branch gets it through
    // gpiod_direction_input instead.
    ret = gpio_set_bias(desc);
    if (ret)
        return ret;
    return gpiod_direction_output_raw_commit(desc, value);
emulate_float:
    // The line floats to the level the other side pulls it to.
    ret = gpiod_direction_input(desc);
    // gpiod_direction_input cleared the flag, but to the consumer this is still an output, and
    // gpiod_get_direction depends on the flag to say so.
    if (ret == 0)
        gpio_flag_set(desc, DESC_IS_OUT);
    return ret;
}

int gpiod_set_config(gpio_desc *desc, unsigned long config)
{
    VALIDATE_DESC_SOFT(desc);
    return gpio_do_set_config(desc->gdev->chip, gpio_chip_hwgpio(desc), config);
}

int gpiod_set_debounce(gpio_desc *desc, unsigned int debounce)
{
    VALIDATE_DESC_SOFT(desc);
    return gpiod_set_config(desc, pinconf_to_config_packed(PIN_CONFIG_INPUT_DEBOUNCE, debounce));
}

int gpiod_set_transitory_commit(gpio_desc *desc, bool transitory)
{
    // Recorded before the chip is asked, because gpiochip_line_is_persistent reads the flag even
    // where the chip has no set_config.
    gpio_flag_assign(desc, DESC_TRANSITORY, transitory);
    gpio_chip *gc = desc->gdev->chip;
    if (!gc->set_config)
        return 0;
    // The chip's setting has the opposite sense: transitory false is sent as persist 1.
    int ret = gpio_do_set_config(gc, gpio_chip_hwgpio(desc),
                                 pinconf_to_config_packed(PIN_CONFIG_PERSIST_STATE, !transitory));
    return ret == -ENOTSUPP ? 0 : ret;
}

int gpiod_set_transitory(gpio_desc *desc, bool transitory)
{
    VALIDATE_DESC_SOFT(desc);
    return gpiod_set_transitory_commit(desc, transitory);
}

int gpiod_is_active_low(const gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    return gpio_flag_test(desc, DESC_ACTIVE_LOW);
}

void gpiod_toggle_active_low(gpio_desc *desc)
{
    VALIDATE_DESC_VOID(desc);
    // An atomic xor leaves the other flags intact if they change at the same moment.
    __atomic_fetch_xor(&desc->flags, 1u << DESC_ACTIVE_LOW, __ATOMIC_SEQ_CST);
}

int gpiod_cansleep(const gpio_desc *desc)
{
    VALIDATE_DESC_SOFT(desc);
    return desc->gdev->chip->can_sleep;
}

int gpiod_set_consumer_name(gpio_desc *desc, const char *name)
{
    VALIDATE_DESC_SOFT(desc);
    const char *copy = nullptr;
    if (name) {
        // The copy may sleep, so it is made before the lock is taken. Under the lock only pointers
        // change hands, and the old label is freed afterwards.
        copy = kstrdup_const(name, GFP_KERNEL);
        if (!copy)
            return -ENOMEM;
    }
    const char *old;
    {
        spin_lock_irqsave_guard guard(&gpio_lock);
        old = desc->label;
        desc->label = copy;
    }
    kfree_const(old);
    return 0;
}

int gpiod_to_irq(const gpio_desc *desc)
{
    // Null is an error here, unlike in the value calls, because 0 would pass for an interrupt
    // number.
    if (!desc || IS_ERR(desc) || !desc->gdev || !desc->gdev->chip)
        return -EINVAL;
    gpio_chip *gc = desc->gdev->chip;
    unsigned int offset = gpio_chip_hwgpio(desc);
    if (gc->to_irq) {
        int ret = gc->to_irq(gc, offset);
        // 0 from to_irq means no interrupt and becomes -ENXIO, so that callers can test for
        // negative results alone.
        return ret ? ret : -ENXIO;
    }
    if (gc->irq.chip)
        return -EPROBE_DEFER; // the interrupt part is still being set up
    return -ENXIO;
}

// Values.

static int gpiod_get_raw_value_commit(const gpio_desc *desc)
{
    gpio_chip *gc = desc->gdev->chip;
    // A chip without get yields -EIO. Other non-negative results are folded to 0 or 1, which the
    // inversion with ! in the callers relies on.
    int value = gc->get ? gc->get(gc, gpio_chip_hwgpio(desc)) : -EIO;
    return value < 0 ? value : !!value;
}

int gpiod_get_raw_value(const gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    // The calls without cansleep are meant for contexts that must not sleep, so a chip whose
    // access can sleep draws a warning. The read is done all the same.
    WARN_ON(desc->gdev->chip->can_sleep);
    return gpiod_get_raw_value_commit(desc);
}

int gpiod_get_value(const gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    WARN_ON(desc->gdev->chip->can_sleep);
    int value = gpiod_get_raw_value_commit(desc);
    // Errors leave before the inversion; on an active-low line !(-EIO) would pass for a valid 0.
    if (value < 0)
        return value;
    return gpio_flag_test(desc, DESC_ACTIVE_LOW) ? !value : value;
}

int gpiod_get_raw_value_cansleep(const gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    return gpiod_get_raw_value_commit(desc);
}

int gpiod_get_value_cansleep(const gpio_desc *desc)
{
    VALIDATE_DESC(desc);
    int value = gpiod_get_raw_value_commit(desc);
    if (value < 0)
        return value;
    return gpio_flag_test(desc, DESC_ACTIVE_LOW) ? !value : value;
}

static void gpio_set_open_drain_value_commit(gpio_desc *desc, bool value)
{
    gpio_chip *gc = desc->gdev->chip;
    unsigned int offset = gpio_chip_hwgpio(desc);
    int ret;
    if (value) {
        // High is made by letting go: as an input, the line is lifted by whatever pulls it up.
        // DESC_IS_OUT is not cleared, since the consumer still has an output.
        ret = gc->direction_input ? gc->direction_input(gc, offset) : -EIO;
    } else {
        ret = gc->direction_output ? gc->direction_output(gc, offset, 0) : -EIO;
        if (!ret)
            gpio_flag_set(desc, DESC_IS_OUT);
    }
    // The setters built on this return nothing, so the log is where a failure shows.
    if (ret < 0)
        gpiod_msg(KERN_ERR, desc, "%s: Error in set_value for open drain err %d\n",
                  "gpio_set_open_drain_value_commit", ret);
}

static void gpio_set_open_source_value_commit(gpio_desc *desc, bool value)
{
    gpio_chip *gc = desc->gdev->chip;
    unsigned int offset = gpio_chip_hwgpio(desc);
    int ret;
    // Opposite to open drain: high is driven, and low comes from releasing the line.
    if (value) {
        ret = gc->direction_output ? gc->direction_output(gc, offset, 1) : -EIO;
        if (!ret)
            gpio_flag_set(desc, DESC_IS_OUT);
    } else {
        ret = gc->direction_input ? gc->direction_input(gc, offset) : -EIO;
    }
    if (ret < 0)
        gpiod_msg(KERN_ERR, desc, "%s: Error in set_value for open source err %d\n",
                  "gpio_set_open_source_value_commit", ret);
}

static void gpiod_set_raw_value_commit(gpio_desc *desc, bool value)
{
    gpio_chip *gc = desc->gdev->chip;
    if (gc->set)
        gc->set(gc, gpio_chip_hwgpio(desc), value);
}

// Inline in each setter: the flags are read once, and a push-pull line
// goes straight to the chip.
[[gnu::always_inline]] static inline void gpiod_set_value_nocheck(gpio_desc *desc, int value)
{
    const u32 flags = __atomic_load_n(&desc->flags, __ATOMIC_RELAXED);
    // A logical 5 on an active-low line becomes 0. Other non-zero values turn into true at the
    // bool parameter of the functions below.
    if (flags & (1u << DESC_ACTIVE_LOW))
        value = !value;
    if (unlikely(flags & (1u << DESC_OPEN_DRAIN)))
        gpio_set_open_drain_value_commit(desc, value);
    else if (unlikely(flags & (1u << DESC_OPEN_SOURCE)))
        gpio_set_open_source_value_commit(desc, value);
    else
        gpiod_set_raw_value_commit(desc, value);
}

void gpiod_set_raw_value(gpio_desc *desc, int value)
{
    VALIDATE_DESC_VOID(desc);
    WARN_ON(desc->gdev->chip->can_sleep);
    gpiod_set_raw_value_commit(desc, value);
}

void gpiod_set_value(gpio_desc *desc, int value)
{
    VALIDATE_DESC_VOID(desc);
    WARN_ON(desc->gdev->chip->can_sleep);
    gpiod_set_value_nocheck(desc, value);
}

void gpiod_set_raw_value_cansleep(gpio_desc *desc, int value)
{
    VALIDATE_DESC_VOID(desc);
    gpiod_set_raw_value_commit(desc, value);
}

void gpiod_set_value_cansleep(gpio_desc *desc, int value)
{
    VALIDATE_DESC_VOID(desc);
    gpiod_set_value_nocheck(desc, value);
}

// Arrays.

static int gpio_chip_get_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    if (gc->get_multiple)
        return gc->get_multiple(gc, mask, bits);
    // Fallback that reads line by line. Both maps are indexed by line offset, and the first error
    // ends the loop with the earlier bits already written.
    if (gc->get) {
        unsigned int i;
        for_each_set_bit(i, mask, gc->ngpio) {
            int value = gc->get(gc, i);
            if (value < 0)
                return value;
            if (value)
                __set_bit(i, bits);
            else
                __clear_bit(i, bits);
        }
        return 0;
    }
    return -EIO;
}

static void gpio_chip_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    // Lines without a bit in mask keep their level; bits holds pin levels, with inversion already
    // applied by the caller.
    if (gc->set_multiple) {
        gc->set_multiple(gc, mask, bits);
        return;
    }
    unsigned int i;
    for_each_set_bit(i, mask, gc->ngpio)
        gc->set(gc, i, test_bit(i, bits));
}

static inline void assign_bit_to(unsigned long nr, unsigned long *map, bool value)
{
    if (value)
        __set_bit(nr, map);
    else
        __clear_bit(nr, map);
}

// Whether info describes exactly this array (it lies behind its descriptors).
static bool fastpath_matches(unsigned int array_size, gpio_desc **desc_array, gpio_array_fastpath *info)
{
    // info has to lie directly behind info->size pointers, in the same block as the array. A
    // shorter count from the start of that array still matches; a copy of the array does not, and
    // takes the slow path.
    return info && info->desc == desc_array && array_size <= info->size &&
           static_cast<void *>(info) == static_cast<void *>(desc_array + info->size);
}

// Stack masks for chips up to FASTPATH_NGPIO lines, allocated ones above.
struct chip_masks {
    DECLARE_BITMAP(stack_mask, FASTPATH_NGPIO);
    DECLARE_BITMAP(stack_bits, FASTPATH_NGPIO);
    unsigned long *mask = nullptr;
    unsigned long *bits = nullptr;
    bool allocated = false;

    int setup(gpio_chip *gc, bool can_sleep)
    {
        if (gc->ngpio <= FASTPATH_NGPIO) {
            mask = stack_mask;
            bits = stack_bits;
        } else {
            gfp_t gfp = can_sleep ? GFP_KERNEL : GFP_ATOMIC;
            mask = bitmap_alloc(gc->ngpio, gfp);
            // The second map is tried only if the first was obtained, so the single test on bits
            // covers both failures.
            bits = mask ? bitmap_alloc(gc->ngpio, gfp) : nullptr;
            if (!bits) {
                bitmap_free(mask);
                mask = nullptr;
                return -ENOMEM;
            }
            allocated = true;
        }
        // Both sources hold arbitrary data, and the callers set only the bits they need, so the
        // maps are cleared here.
        bitmap_zero(mask, gc->ngpio);
        bitmap_zero(bits, gc->ngpio);
        return 0;
    }
    void release()
    {
        // Does nothing for the stack maps. There is no destructor, so each path that leaves after
        // a successful setup has to call this.
        if (allocated) {
            bitmap_free(mask);
            bitmap_free(bits);
            allocated = false;
        }
    }
};

static int gpiod_get_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc **desc_array,
                                         gpio_array_fastpath *array_info, unsigned long *value_bitmap)
{
    unsigned int i = 0;
    // On this path the caller's bitmap goes to the chip as it is, which requires that a member in
    // get_mask has the same array position as its line offset.
    if (fastpath_matches(array_size, desc_array, array_info)) {
        if (!can_sleep)
            WARN_ON(array_info->chip->can_sleep);
        int ret = gpio_chip_get_multiple(array_info->chip, array_info->get_mask, value_bitmap);
        if (ret)
            return ret;
        // One xor inverts the active-low members together: values 0110 with an invert mask of 0010
        // give 0100.
        if (!raw && !bitmap_empty(array_info->invert_mask, array_size))
            __bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
        // A zero bit marks a member that the call above did not cover. The loop below starts at
        // the first such member, and without one the work is done.
        i = (unsigned int)find_next_zero_bit(array_info->get_mask, array_size, 0);
        if (i >= array_size)
            return 0;
    } else {
        // Null tells the loops below to step through the array one by one, without skipping
        // members.
        array_info = nullptr;
    }
    while (i < array_size) {
        if (!desc_array[i] || IS_ERR(desc_array[i]) || !desc_array[i]->gdev)
            return -EINVAL;
        gpio_chip *gc = desc_array[i]->gdev->chip;
        if (!gc)
            return -ENODEV;
        if (!can_sleep)
            WARN_ON(gc->can_sleep);
        chip_masks m;
        int ret = m.setup(gc, can_sleep);
        if (ret)
            return ret;
        unsigned int first = i;
        // Collects neighbouring members on the same chip for one chip call. With members on chips
        // A, A, B, A there are three calls, as the last A is not joined to the first two.
        do {
            __set_bit(gpio_chip_hwgpio(desc_array[i]), m.mask);
            i++;
            // Steps over members that the fast path has already read.
            if (array_info)
                i = (unsigned int)find_next_zero_bit(array_info->get_mask, array_size, i);
        } while (i < array_size && desc_array[i] && !IS_ERR(desc_array[i]) && desc_array[i]->gdev &&
                 desc_array[i]->gdev->chip == gc);
        ret = gpio_chip_get_multiple(gc, m.mask, m.bits);
        if (ret) {
            m.release();
            return ret;
        }
        // Walks the same members a second time, now to carry each value from its line offset back
        // to its array position. It has to step exactly as the loop above did.
        for (unsigned int j = first; j < i;) {
            gpio_desc *desc = desc_array[j];
            bool value = test_bit(gpio_chip_hwgpio(desc), m.bits);
            if (!raw && gpio_flag_test(desc, DESC_ACTIVE_LOW))
                value = !value;
            assign_bit_to(j, value_bitmap, value);
            j++;
            // The search is bounded by i, so it stays within this run.
            if (array_info)
                j = (unsigned int)find_next_zero_bit(array_info->get_mask, i, j);
        }
        m.release();
    }
    return 0;
}

static int gpiod_set_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc **desc_array,
                                         gpio_array_fastpath *array_info, unsigned long *value_bitmap)
{
    unsigned int i = 0;
    bool inverted = false;
    int ret = 0;
    if (fastpath_matches(array_size, desc_array, array_info)) {
        if (!can_sleep)
            WARN_ON(array_info->chip->can_sleep);
        // The caller's bitmap is inverted in place for the write and
        // restored before returning.
        if (!raw && !bitmap_empty(array_info->invert_mask, array_size)) {
            __bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
            inverted = true;
        }
        gpio_chip_set_multiple(array_info->chip, array_info->set_mask, value_bitmap);
        // The chip has the fast members now; those with a zero bit in set_mask are left for the
        // loop below.
        i = (unsigned int)find_next_zero_bit(array_info->set_mask, array_size, 0);
    } else {
        array_info = nullptr;
    }
    while (i < array_size) {
        if (!desc_array[i] || IS_ERR(desc_array[i]) || !desc_array[i]->gdev) {
            ret = -EINVAL;
            // A break and not a return, here and below, because the caller's bitmap may be
            // inverted and is restored after the loop.
            break;
        }
        gpio_chip *gc = desc_array[i]->gdev->chip;
        if (!gc) {
            ret = -ENODEV;
            break;
        }
        if (!can_sleep)
            WARN_ON(gc->can_sleep);
        chip_masks m;
        ret = m.setup(gc, can_sleep);
        if (ret)
            break;
        unsigned int count = 0;
        do {
            gpio_desc *desc = desc_array[i];
            unsigned int hwgpio = gpio_chip_hwgpio(desc);
            bool value = test_bit(i, value_bitmap);
            // A member in invert_mask but not in set_mask was flipped by the xor above although
            // the fast path did not write it. Flipping it again here would undo the inversion.
            if (!raw && !(array_info && test_bit(i, array_info->invert_mask)) &&
                gpio_flag_test(desc, DESC_ACTIVE_LOW))
                value = !value;
            // Emulated lines are handled one at a time, since one of their levels is a change of
            // direction and not a write. Raw calls skip the emulation.
            if (!raw && gpio_flag_test(desc, DESC_OPEN_DRAIN)) {
                gpio_set_open_drain_value_commit(desc, value);
            } else if (!raw && gpio_flag_test(desc, DESC_OPEN_SOURCE)) {
                gpio_set_open_source_value_commit(desc, value);
            } else {
                __set_bit(hwgpio, m.mask);
                assign_bit_to(hwgpio, m.bits, value);
                count++;
            }
            i++;
            if (array_info)
                i = (unsigned int)find_next_zero_bit(array_info->set_mask, array_size, i);
        } while (i < array_size && desc_array[i] && !IS_ERR(desc_array[i]) && desc_array[i]->gdev &&
                 desc_array[i]->gdev->chip == gc);
        // A run made up of emulated lines alone leaves nothing to write.
        if (count)
            gpio_chip_set_multiple(gc, m.mask, m.bits);
        m.release();
    }
    // inverted is set on the fast path only, where array_info is not null.
    if (inverted)
        __bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
    return ret;
}

int gpiod_get_raw_array_value(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info, unsigned long *values)
{
    if (!descs)
        return -EINVAL;
    // The two booleans are raw and can_sleep. raw leaves out the active-low inversion; can_sleep
    // selects the allocation mode for large chips and turns off the warning for chips that sleep.
    // Bit i of values belongs to descs[i].
    return gpiod_get_array_value_complex(true, false, count, descs, info, values);
}
int gpiod_get_array_value(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info, unsigned long *values)
{
    if (!descs)
        return -EINVAL;
    return gpiod_get_array_value_complex(false, false, count, descs, info, values);
}
int gpiod_get_raw_array_value_cansleep(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info,
                                       unsigned long *values)
{
    if (!descs)
        return -EINVAL;
    return gpiod_get_array_value_complex(true, true, count, descs, info, values);
}
int gpiod_get_array_value_cansleep(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info,
                                   unsigned long *values)
{
    if (!descs)
        return -EINVAL;
    return gpiod_get_array_value_complex(false, true, count, descs, info, values);
}
int gpiod_set_raw_array_value(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info, unsigned long *values)
{
    if (!descs)
        return -EINVAL;
    // values is not const because the logical variants may flip it during the call and restore it
    // afterwards, so two calls must not share one bitmap at the same time.
    return gpiod_set_array_value_complex(true, false, count, descs, info, values);
}
int gpiod_set_array_value(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info, unsigned long *values)
{
    if (!descs)
        return -EINVAL;
    return gpiod_set_array_value_complex(false, false, count, descs, info, values);
}
int gpiod_set_raw_array_value_cansleep(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info,
                                       unsigned long *values)
{
    if (!descs)
        return -EINVAL;
    return gpiod_set_array_value_complex(true, true, count, descs, info, values);
}
int gpiod_set_array_value_cansleep(unsigned int count, gpio_desc **descs, gpio_array_fastpath *info,
                                   unsigned long *values)
{
    if (!descs)
        return -EINVAL;
    return gpiod_set_array_value_complex(false, true, count, descs, info, values);
}

// The debugfs listing.

static void gpiolib_dbg_show(seq_file *s, gpio_chip_device *gdev)
{
    gpio_chip *gc = gdev->chip;
    for (unsigned int i = 0; i < gdev->ngpio; i++) {
        gpio_desc *desc = &gdev->descs[i];
        int gpio = gdev->base + (int)i;
        // A line nobody has claimed is listed if it has a name and left out otherwise.
        if (!gpio_flag_test(desc, DESC_REQUESTED)) {
            if (desc->name)
                seq_printf(s, " gpio-%-3d (%-20.20s)\n", gpio, desc->name);
            continue;
        }
        (void)gpiod_get_direction(desc);
        bool is_out = gpio_flag_test(desc, DESC_IS_OUT);
        const char *level = "?  ";
        // hi and lo are pin levels straight from the chip, before the active-low inversion shown
        // at the end of the row.
        if (gc->get)
            level = gc->get(gc, i) ? "hi" : "lo";
        seq_printf(s, " gpio-%-3d (%-20.20s|%-20.20s) %s %s %s%s", gpio, desc->name ? desc->name : "",
                   desc->label ? desc->label : "", is_out ? "out" : "in ", level,
                   gpio_flag_test(desc, DESC_USED_AS_IRQ) ? "IRQ " : "",
                   gpio_flag_test(desc, DESC_ACTIVE_LOW) ? "ACTIVE LOW" : "");
        seq_printf(s, "\n");
    }
}

static void *gpiolib_seq_start(seq_file *s, loff_t *pos)
{
    loff_t index = *pos;
    // The separator that show prints before a chip: nothing for the first one after a start, a
    // newline for those reached through next.
    s->private_data = const_cast<char *>("");
    spin_lock_irqsave_guard guard(&gpio_lock);
    gpio_chip_device *gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        // The position counts records, so 2 is the third chip in number order. The reference keeps
        // the record for show after the lock is released.
        if (index-- == 0) {
            get_device(&gdev->dev);
            return gdev;
        }
    }
    return nullptr;
}

static void *gpiolib_seq_next(seq_file *s, void *v, loff_t *pos)
{
    auto *gdev = static_cast<gpio_chip_device *>(v);
    gpio_chip_device *next = nullptr;
    {
        spin_lock_irqsave_guard guard(&gpio_lock);
        // The next record is found and referenced before the current one is put, because the way
        // to it leads through the current one's links.
        if (!list_is_last(&gdev->list, &gpio_devices) && !list_empty(&gdev->list)) {
            next = list_entry(gdev->list.next, gpio_chip_device, list);
            get_device(&next->dev);
        }
    }
    put_device(&gdev->dev);
    s->private_data = const_cast<char *>("\n");
    // The position advances at the end of the list too, as seq_file expects of its next operation.
    ++*pos;
    return next;
}

static void gpiolib_seq_stop(seq_file *, void *v)
{
    // v is null once the walk has run out, and next has dropped the last record by then. A walk
    // cut short still holds one.
    if (v)
        put_device(&static_cast<gpio_chip_device *>(v)->dev);
}

static int gpiolib_seq_show(seq_file *s, void *v)
{
    auto *gdev = static_cast<gpio_chip_device *>(v);
    const char *sep = static_cast<const char *>(s->private_data);
    gpio_chip *gc = gdev->chip;
    // The chip was removed while something still refers to the record, so only the device name is
    // left to show.
    if (!gc) {
        seq_printf(s, "%s%s: (dangling chip)", sep, dev_name(&gdev->dev));
        return 0;
    }
    seq_printf(s, "%s%s: GPIOs %d-%d", sep, dev_name(&gdev->dev), gdev->base, gdev->base + gdev->ngpio - 1);
    device *parent = gc->parent;
    if (parent)
        seq_printf(s, ", parent: %s/%s", parent->bus ? parent->bus->name : "no-bus", dev_name(parent));
    if (gc->label)
        seq_printf(s, ", %s", gc->label);
    if (gc->can_sleep)
        seq_printf(s, ", can sleep");
    seq_printf(s, ":\n");
    // A driver's own listing replaces the generic one.
    if (gc->dbg_show)
        gc->dbg_show(s, gc);
    else
        gpiolib_dbg_show(s, gdev);
    return 0;
}

constinit const seq_operations gpiolib_sops = {
    .start = gpiolib_seq_start,
    .stop = gpiolib_seq_stop,
    .next = gpiolib_seq_next,
    .show = gpiolib_seq_show,
};

static int gpiolib_open(inode *, file *f) { return seq_open(f, &gpiolib_sops); }

static constexpr file_operations gpiolib_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = gpiolib_open,
    .release = seq_release,
};

int gpiolib_debugfs_init()
{
    (void)debugfs_create_file("gpio", 0444, nullptr, nullptr, &gpiolib_fops);
    // Reports success whatever became of the file: the listing is an aid, and GPIO works without
    // it.
    return 0;
}
subsys_startup_call(gpiolib_debugfs_init);
