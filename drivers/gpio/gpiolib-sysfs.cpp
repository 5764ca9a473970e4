// /sys/class/gpio: user space exports lines by number and drives them
// through their direction, value, edge and active_low files; published
// chips appear as gpiochipN.
#include "gpiolib.h"
#include <morvu/ctype.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/interrupt.h>
#include <morvu/kdev_t.h>
#include <morvu/kernfs.h>
#include <morvu/kstrtox.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>

// Lets user space claim and drive GPIO lines through files of one device class. Writing a number
// to export requests the line and creates a class device that carries a gpiod_data; unexport, or
// removal of the chip, frees the line again, and gpiod_free calls back into gpiod_unexport to take
// the device down. The callbacks of a line's files find the descriptor through that record and
// serialize on its mutex. Export, unexport and chip publication serialize on gpio_sysfs_lock,
// which is taken before a line's mutex or gpio_lock where both are needed.
constexpr u8 GPIO_IRQF_TRIGGER_FALLING = 1;
constexpr u8 GPIO_IRQF_TRIGGER_RISING = 2;
constexpr u8 GPIO_IRQF_TRIGGER_BOTH = 3;

// One exported line; owned by its class device, freed at unexport.
struct gpiod_data {
    gpio_desc *desc;
    sleep_mutex mutex;
    // Counted reference to the node of the value file, held while an interrupt is armed so that
    // the handler has a node to notify.
    kernfs_node *value_kn;
    int irq;
    // Edges as user space named them, before any active-low swap. 0 means that no interrupt is
    // armed; irq and value_kn matter while it is non-zero.
    u8 irq_flags;
    // Fixed at export; false hides the direction file.
    bool direction_can_change;
};

// Export, unexport and chip publication.
DEFINE_MUTEX(gpio_sysfs_lock);

extern device_class gpio_class;

// The class has no private part until class_register has run, so callers that come before
// gpiolib_sysfs_init can tell that there is no class yet.
bool gpio_class_registered() { return gpio_class.p != nullptr; }

static gpiod_data *line_data(device *dev) { return static_cast<gpiod_data *>(dev_get_drvdata(dev)); }

// Holds the line's mutex for a scope, so that early returns in the file callbacks unlock it too.
class [[nodiscard]] line_lock {
public:
    explicit line_lock(gpiod_data *d) : d_(d) { mutex_lock(&d_->mutex); }
    ~line_lock() { mutex_unlock(&d_->mutex); }
    line_lock(const line_lock &) = delete;
    line_lock &operator=(const line_lock &) = delete;

private:
    gpiod_data *d_;
};

static ssize_t direction_show(device *dev, dev_attribute *, char *buf)
{
    gpiod_data *data = line_data(dev);
    line_lock guard(data);
    (void)gpiod_get_direction(data->desc);
    // The call above refreshes DESC_IS_OUT where the chip can tell. Its error is dropped, and the
    // last recorded direction is shown in that case.
    return sysfs_emit(buf, "%s\n", gpio_flag_test(data->desc, DESC_IS_OUT) ? "out" : "in");
}

static ssize_t direction_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    gpiod_data *data = line_data(dev);
    line_lock guard(data);
    ssize_t status;
    // high and low set the level in the same call as the direction; out means low. The raw call is
    // used, so these are pin levels, and active_low does not swap them.
    if (sysfs_streq(buf, "high"))
        status = gpiod_direction_output_raw(data->desc, 1);
    else if (sysfs_streq(buf, "out") || sysfs_streq(buf, "low"))
        status = gpiod_direction_output_raw(data->desc, 0);
    else if (sysfs_streq(buf, "in"))
        status = gpiod_direction_input(data->desc);
    else
        status = -EINVAL;
    return status ? status : (ssize_t)size;
}
static constinit dev_attribute dev_attr_direction = {{"direction", 0644}, direction_show, direction_store};

static ssize_t value_show(device *dev, dev_attribute *, char *buf)
{
    gpiod_data *data = line_data(dev);
    line_lock guard(data);
    // This is the logical value: on an active-low line a low pin reads as 1.
    int status = gpiod_get_value_cansleep(data->desc);
    if (status < 0)
        return status;
    return sysfs_emit(buf, "%d\n", status);
}

static ssize_t value_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    gpiod_data *data = line_data(dev);
    line_lock guard(data);
    if (!gpio_flag_test(data->desc, DESC_IS_OUT))
        return -EPERM;
    long value;
    // Shortcut for a single digit with or without a newline: "1\n" has size 2 and gives 1. Other
    // text goes through kstrtol with base 0, so 0x10 is accepted as well, and whatever is not zero
    // makes the line active.
    if (size >= 1 && size <= 2 && isdigit((unsigned char)buf[0]) && (size == 1 || buf[1] == '\n')) {
        value = buf[0] - '0';
    } else {
        int status = kstrtol(buf, 0, &value);
        if (status)
            return status;
    }
    gpiod_set_value_cansleep(data->desc, value != 0);
    return (ssize_t)size;
}
static constinit dev_attribute dev_attr_value = {{"value", 0644}, value_show, value_store};

static irqreturn_t gpio_sysfs_irq(int, void *priv)
{
    auto *data = static_cast<gpiod_data *>(priv);
    // Wakes those who poll the value file. The handler takes no mutex, so it relies on value_kn
    // being set before the interrupt is requested and put after free_irq.
    kernfs_notify(data->value_kn);
    return IRQ_RET_HANDLED;
}

// Called with the line's mutex held.
static int gpio_sysfs_request_irq(device *dev, u8 flags)
{
    gpiod_data *data = line_data(dev);
    gpio_desc *desc = data->desc;
    data->irq = gpiod_to_irq(desc);
    if (data->irq < 0)
        return -EIO;
    data->value_kn = kernfs_find_and_get_ns(dev->kobj.sd, "value", nullptr);
    if (!data->value_kn)
        return -ENODEV;
    unsigned long irq_flags = IRQ_REQ_SHARED;
    bool low = gpio_flag_test(desc, DESC_ACTIVE_LOW);
    // Edges refer to the logical value. On an active-low line a logical fall is a rise of the pin,
    // so falling requests the rising trigger; with both bits set the swap gives both again.
    if (flags & GPIO_IRQF_TRIGGER_FALLING)
        irq_flags |= low ? IRQ_TRIGGER_RISING : IRQ_TRIGGER_FALLING;
    if (flags & GPIO_IRQF_TRIGGER_RISING)
        irq_flags |= low ? IRQ_TRIGGER_FALLING : IRQ_TRIGGER_RISING;
    gpio_chip *gc = desc->gdev->chip;
    // The line is marked as an interrupt before the interrupt is requested, and the labels below
    // undo the steps in reverse order.
    int ret = gpiochip_lock_as_irq(gc, gpio_chip_hwgpio(desc));
    if (ret < 0)
        goto err_put_kn;
    ret = request_any_context_irq((unsigned int)data->irq, gpio_sysfs_irq, irq_flags, "gpiolib", data);
    // A positive result is success as well; it tells the kind of context the handler runs in.
    if (ret < 0)
        goto err_unlock;
    // Recorded last, so that a non-zero irq_flags means there is an interrupt to free.
    data->irq_flags = flags;
    return 0;
err_unlock:
    gpiochip_unlock_as_irq(gc, gpio_chip_hwgpio(desc));
err_put_kn:
    kernfs_put(data->value_kn);
    data->value_kn = nullptr;
    return ret;
}

// Called with the line's mutex held.
static void gpio_sysfs_free_irq(device *dev)
{
    gpiod_data *data = line_data(dev);
    gpio_desc *desc = data->desc;
    data->irq_flags = 0;
    // free_irq waits for a running handler, which is why the node reference is dropped after it
    // and not before.
    free_irq((unsigned int)data->irq, data);
    // gpiochip_remove clears the chip pointer while a line may still be exported, so there may be
    // no chip left to unlock.
    if (desc->gdev->chip)
        gpiochip_unlock_as_irq(desc->gdev->chip, gpio_chip_hwgpio(desc));
    kernfs_put(data->value_kn);
    data->value_kn = nullptr;
}

// edge_show looks up the word by flags and edge_store the flags by word, so both take their
// vocabulary from this table.
static const struct {
    const char *name;
    u8 flags;
} trigger_types[] = {
    {"none", 0},
    {"falling", GPIO_IRQF_TRIGGER_FALLING},
    {"rising", GPIO_IRQF_TRIGGER_RISING},
    {"both", GPIO_IRQF_TRIGGER_BOTH},
};

static ssize_t edge_show(device *dev, dev_attribute *, char *buf)
{
    gpiod_data *data = line_data(dev);
    line_lock guard(data);
    for (const auto &t : trigger_types)
        if (data->irq_flags == t.flags)
            return sysfs_emit(buf, "%s\n", t.name);
    return 0;
}

static ssize_t edge_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    gpiod_data *data = line_data(dev);
    int found = -1;
    for (unsigned int i = 0; i < sizeof(trigger_types) / sizeof(trigger_types[0]); i++)
        if (sysfs_streq(trigger_types[i].name, buf))
            found = (int)i;
    if (found < 0)
        return -EINVAL;
    u8 flags = trigger_types[found].flags;
    line_lock guard(data);
    // Writing the current edge again leaves the armed interrupt undisturbed.
    if (flags == data->irq_flags)
        return (ssize_t)size;
    // The trigger is fixed when the interrupt is requested, so a change means freeing and
    // requesting again. If the new request fails, irq_flags stays 0 and the file reads none.
    if (data->irq_flags)
        gpio_sysfs_free_irq(dev);
    if (flags) {
        int status = gpio_sysfs_request_irq(dev, flags);
        if (status)
            return status;
    }
    return (ssize_t)size;
}
static constinit dev_attribute dev_attr_edge = {{"edge", 0644}, edge_show, edge_store};

// Called with the line's mutex held.
static int gpio_sysfs_set_active_low(device *dev, int value)
{
    gpiod_data *data = line_data(dev);
    gpio_desc *desc = data->desc;
    // Both sides are folded to 0 or 1, so an unchanged polarity returns without touching the
    // interrupt.
    if (!!gpio_flag_test(desc, DESC_ACTIVE_LOW) == !!value)
        return 0;
    gpio_flag_assign(desc, DESC_ACTIVE_LOW, value);
    // A single armed edge follows the new polarity.
    u8 flags = data->irq_flags;
    // With both edges armed the pin triggers are the same under either polarity, so that interrupt
    // stays. A lone falling edge, armed as a fall of the pin, has to become a rise once the line
    // turns active low.
    if (flags == GPIO_IRQF_TRIGGER_FALLING || flags == GPIO_IRQF_TRIGGER_RISING) {
        gpio_sysfs_free_irq(dev);
        return gpio_sysfs_request_irq(dev, flags);
    }
    return 0;
}

static ssize_t active_low_show(device *dev, dev_attribute *, char *buf)
{
    gpiod_data *data = line_data(dev);
    line_lock guard(data);
    return sysfs_emit(buf, "%d\n", (int)gpio_flag_test(data->desc, DESC_ACTIVE_LOW));
}

static ssize_t active_low_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    gpiod_data *data = line_data(dev);
    long value;
    int status = kstrtol(buf, 0, &value);
    if (status)
        return status;
    line_lock guard(data);
    status = gpio_sysfs_set_active_low(dev, value != 0);
    return status ? status : (ssize_t)size;
}
static constinit dev_attribute dev_attr_active_low = {{"active_low", 0644}, active_low_show, active_low_store};

static umode_t gpio_is_visible(kobject *kobj, attribute *attr, int)
{
    device *dev = kobj_to_dev(kobj);
    // This callback runs while the device is being created. That is why __gpiod_export fills the
    // record first and passes it to the creating call, rather than attaching it afterwards.
    gpiod_data *data = line_data(dev);
    gpio_desc *desc = data->desc;
    umode_t mode = attr->mode;
    bool show_direction = data->direction_can_change;
    if (attr == &dev_attr_direction.attr) {
        if (!show_direction)
            mode = 0;
    } else if (attr == &dev_attr_edge.attr) {
        // A mode of 0 leaves the file out. edge needs an interrupt for the line, and it is also
        // dropped for an output whose direction is fixed.
        if (gpiod_to_irq(desc) < 0)
            mode = 0;
        if (!show_direction && gpio_flag_test(desc, DESC_IS_OUT))
            mode = 0;
    }
    return mode;
}

static constinit attribute *gpio_attrs[] = {
    &dev_attr_direction.attr,
    &dev_attr_edge.attr,
    &dev_attr_value.attr,
    &dev_attr_active_low.attr,
    nullptr,
};
static constinit const attribute_group gpio_group = {nullptr, gpio_is_visible, nullptr, gpio_attrs, nullptr};
static constinit const attribute_group *gpio_groups[] = {&gpio_group, nullptr};

// The chip's class device.

static gpio_chip *chip_of(device *dev) { return static_cast<gpio_chip *>(dev_get_drvdata(dev)); }
static ssize_t base_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", chip_of(dev)->base); }
static ssize_t label_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", chip_of(dev)->label ? chip_of(dev)->label : "");
}
static ssize_t ngpio_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", (unsigned int)chip_of(dev)->ngpio);
}
static constinit dev_attribute dev_attr_base = {{"base", 0444}, base_show, nullptr};
static constinit dev_attribute dev_attr_label = {{"label", 0444}, label_show, nullptr};
static constinit dev_attribute dev_attr_ngpio = {{"ngpio", 0444}, ngpio_show, nullptr};
static constinit attribute *gpiochip_attrs[] = {&dev_attr_base.attr, &dev_attr_label.attr, &dev_attr_ngpio.attr,
                                                nullptr};
static constinit const attribute_group gpiochip_group = {nullptr, nullptr, nullptr, gpiochip_attrs, nullptr};
static constinit const attribute_group *gpiochip_groups[] = {&gpiochip_group, nullptr};

// The class files.

// A number outside the space names no line; it is refused without the
// trace gpio_to_desc gives, since user space chose it.
static gpio_desc *user_gpio_to_desc(long gpio)
{
    if (gpio < 0 || gpio >= GPIO_NUMBERS)
        return nullptr;
    return gpio_to_desc((unsigned int)gpio);
}

static ssize_t export_store(device_class *, class_attribute *, const char *buf, size_t len)
{
    long gpio;
    int status = kstrtol(buf, 0, &gpio);
    if (status < 0)
        return status;
    gpio_desc *desc = user_gpio_to_desc(gpio);
    if (!desc) {
        pr_warn("%s: invalid GPIO %ld\n", "export_store", gpio);
        return -EINVAL;
    }
    gpio_chip *gc = gpiod_to_chip(desc);
    if (!gc)
        return -ENODEV;
    // Masked lines are refused here because gpiod_request_commit consults the mask only for chips
    // that have a request operation.
    if (!gpiochip_line_is_valid(gc, gpio_chip_hwgpio(desc))) {
        pr_warn("%s: GPIO %ld masked\n", "export_store", gpio);
        return -EINVAL;
    }
    status = gpiod_request(desc, "sysfs");
    // A deferral means something to a probing driver but not to a writing process, so it is
    // reported as -ENODEV.
    if (status)
        return status == -EPROBE_DEFER ? -ENODEV : status;
    // false asks the chip to keep the line's state. A failure here or in the export is undone by
    // gpiod_free alone.
    status = gpiod_set_transitory(desc, false);
    if (!status)
        status = gpiod_export(desc, true);
    if (status) {
        gpiod_free(desc);
        return status;
    }
    // This flag is what entitles unexport and chip removal to free the line, so it is set once the
    // export has succeeded.
    gpio_flag_set(desc, DESC_IN_SYSFS);
    return (ssize_t)len;
}

static ssize_t unexport_store(device_class *, class_attribute *, const char *buf, size_t len)
{
    long gpio;
    int status = kstrtol(buf, 0, &gpio);
    if (status < 0)
        return status;
    gpio_desc *desc = user_gpio_to_desc(gpio);
    if (!desc) {
        pr_warn("%s: invalid GPIO %ld\n", "unexport_store", gpio);
        return -EINVAL;
    }
    // Only lines exported through "export" may be released here.
    if (!gpio_flag_test_and_clear(desc, DESC_IN_SYSFS))
        return -EINVAL;
    // The flag was tested and cleared in one step, so of two writers one gets here. The files
    // disappear as well, because gpiod_free goes through gpiod_unexport.
    gpiod_free(desc);
    return (ssize_t)len;
}

static constinit class_attribute class_attr_export = {{"export", 0200}, nullptr, export_store};
static constinit class_attribute class_attr_unexport = {{"unexport", 0200}, nullptr, unexport_store};
static constinit attribute *gpio_class_attrs[] = {&class_attr_export.attr, &class_attr_unexport.attr, nullptr};
static constinit const attribute_group gpio_class_group = {nullptr, nullptr, nullptr, gpio_class_attrs, nullptr};
static constinit const attribute_group *gpio_class_groups[] = {&gpio_class_group, nullptr};

constinit device_class gpio_class = {
    .name = "gpio",
    .class_groups = gpio_class_groups,
};

static int match_export(device *dev, const void *desc)
{
    gpiod_data *data = line_data(dev);
    return data && data->desc == desc;
}

int __gpiod_export(gpio_desc *desc, bool direction_may_change, const char *ioname)
{
    if (!gpio_class_registered())
        return -ENOENT;
    if (!desc || IS_ERR(desc) || !desc->gdev)
        return -EINVAL;
    gpio_chip_device *gdev = desc->gdev;
    mutex_lock(&gpio_sysfs_lock);
    int status;
    // Both pointers are checked under gpio_sysfs_lock, which gpiochip_sysfs_unregister takes to
    // clear mockdev. A null mockdev means the chip is not published or is going away.
    gpio_chip *chip = gdev->chip;
    if (!chip || !gdev->mockdev) {
        status = -ENODEV;
        goto err_unlock;
    }
    {
        // The guard ends with this block, on the goto too, so the spinlock is released before the
        // allocation below, which may sleep. The line has to be requested already and not yet
        // exported.
        spin_lock_irqsave_guard guard(&gpio_lock);
        if (!gpio_flag_test(desc, DESC_REQUESTED) || gpio_flag_test(desc, DESC_EXPORTED)) {
            status = -EPERM;
            goto err_unlock;
        }
    }
    {
        auto *data = static_cast<gpiod_data *>(kzalloc(sizeof(gpiod_data), GFP_KERNEL));
        if (!data) {
            status = -ENOMEM;
            goto err_unlock;
        }
        data->desc = desc;
        mutex_init(&data->mutex);
        data->direction_can_change = chip->direction_input && chip->direction_output && direction_may_change;
        unsigned int offset = gpio_chip_hwgpio(desc);
        // The caller's name comes first, then the chip's name for this offset, then the global
        // number, as in gpio17.
        if (!ioname && chip->names && chip->names[offset])
            ioname = chip->names[offset];
        // Names come from the tree or drivers: never a format.
        device *dev = ioname ? device_create_with_groups(&gpio_class, &gdev->dev, MKDEV(0, 0), data, gpio_groups,
                                                         "%s", ioname)
                             : device_create_with_groups(&gpio_class, &gdev->dev, MKDEV(0, 0), data, gpio_groups,
                                                         "gpio%u", (unsigned int)desc_to_gpio(desc));
        if (IS_ERR(dev)) {
            status = (int)PTR_ERR(dev);
            // The device was not created, so nothing else holds the record. After success
            // gpiod_unexport frees it.
            kfree(data);
            goto err_unlock;
        }
    }
    gpio_flag_set(desc, DESC_EXPORTED);
    mutex_unlock(&gpio_sysfs_lock);
    return 0;
err_unlock:
    mutex_unlock(&gpio_sysfs_lock);
    return status;
}

int gpiod_export(gpio_desc *desc, bool direction_may_change) { return __gpiod_export(desc, direction_may_change, nullptr); }

int gpiod_export_link(device *dev, const char *name, gpio_desc *desc)
{
    if (!desc) {
        pr_warn("%s: invalid GPIO\n", "gpiod_export_link");
        return -EINVAL;
    }
    if (IS_ERR(desc) || !gpio_flag_test(desc, DESC_EXPORTED) || !gpio_class_registered())
        return -ENODEV;
    device *cdev = class_find_device(&gpio_class, nullptr, desc, match_export);
    if (!cdev)
        return -ENODEV;
    int ret = sysfs_create_link(&dev->kobj, &cdev->kobj, name);
    // Drops the reference that class_find_device took for the caller.
    put_device(cdev);
    return ret;
}

void gpiod_unexport(gpio_desc *desc)
{
    if (!desc) {
        pr_warn("%s: invalid GPIO\n", "gpiod_unexport");
        return;
    }
    if (IS_ERR(desc) || !gpio_class_registered())
        return;
    mutex_lock(&gpio_sysfs_lock);
    if (!gpio_flag_test(desc, DESC_EXPORTED)) {
        mutex_unlock(&gpio_sysfs_lock);
        return;
    }
    device *dev = class_find_device(&gpio_class, nullptr, desc, match_export);
    if (!dev) {
        mutex_unlock(&gpio_sysfs_lock);
        return;
    }
    gpiod_data *data = line_data(dev);
    gpio_flag_clear(desc, DESC_EXPORTED);
    // Removing the files waits for callbacks in progress, and those take the line's mutex, so it
    // must not be held here. The reference from class_find_device keeps dev usable until the put
    // below.
    device_unregister(dev);
    // The interrupt goes after the files, so no edge write can re-arm it.
    mutex_lock(&data->mutex);
    if (data->irq_flags)
        gpio_sysfs_free_irq(dev);
    mutex_unlock(&data->mutex);
    mutex_unlock(&gpio_sysfs_lock);
    put_device(dev);
    // By now neither a file callback nor the interrupt handler can reach the record.
    kfree(data);
}

int gpiochip_sysfs_register(gpio_chip_device *gdev)
{
    // Not an error: gpiolib_sysfs_init creates the entries of chips that came before the class.
    if (!gpio_class_registered())
        return 0;
    gpio_chip *chip = gdev->chip;
    device *parent = chip->parent ? chip->parent : &gdev->dev;
    device *dev = device_create_with_groups(&gpio_class, parent, MKDEV(0, 0), chip, gpiochip_groups, "gpiochip%d",
                                            chip->base);
    if (IS_ERR(dev))
        return (int)PTR_ERR(dev);
    mutex_lock(&gpio_sysfs_lock);
    gdev->mockdev = dev;
    mutex_unlock(&gpio_sysfs_lock);
    return 0;
}

void gpiochip_sysfs_unregister(gpio_chip_device *gdev)
{
    if (!gdev->mockdev)
        return;
    device_unregister(gdev->mockdev);
    mutex_lock(&gpio_sysfs_lock);
    // An export waiting for the lock finds null and fails with -ENODEV. The lock is dropped before
    // the loop because gpiod_free ends in gpiod_unexport, which takes it.
    gdev->mockdev = nullptr;
    mutex_unlock(&gpio_sysfs_lock);
    for (unsigned int i = 0; i < gdev->ngpio; i++) {
        gpio_desc *desc = &gdev->descs[i];
        // Lines exported by user space have no other owner to free them. Lines that a driver
        // exported lack this flag and stay requested.
        if (gpio_flag_test_and_clear(desc, DESC_IN_SYSFS))
            gpiod_free(desc);
    }
}

int gpiolib_sysfs_init()
{
    int status = class_register(&gpio_class);
    if (status < 0)
        return status;
    // Chips registered before the class get their entries now; the list
    // lock is not held across a registration, which may sleep.
    unsigned long flags;
    spin_lock_irqsave(&gpio_lock, flags);
    gpio_chip_device *gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        // A chip that registered after class_register has its entry already and must not get a
        // second one.
        if (gdev->mockdev || !gdev->chip)
            continue;
        spin_unlock_irqrestore(&gpio_lock, flags);
        status = gpiochip_sysfs_register(gdev);
        spin_lock_irqsave(&gpio_lock, flags);
    }
    spin_unlock_irqrestore(&gpio_lock, flags);
    return status;
}
postcore_startup_call(gpiolib_sysfs_init);
