// Driver registration: device-number ranges, the per-line character
// devices and class devices, the fixed nodes /dev/tty and /dev/console, and
// the console device's "active" attribute.
#include "tty_internal.h"
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/err.h>
#include <morvu/cdev.h>
#include <morvu/device.h>
#include <morvu/sysfs.h>
#include <morvu/console.h>
#include <morvu/string.h>
#include <morvu/proc_fs.h>
#include <morvu/sprintf.h>
#include <morvu/init.h>

// Registers terminal drivers and their lines. A driver first gets its device-number range, then
// its character devices, then a place on the shared driver list under tty_table_mutex, and last
// one class device for each line unless it adds lines itself. Unregistering only gives back the
// numbers and the list entry; tty_driver_remove_nodes later takes down the lines. The class must
// be set up before any line is registered, and the core setup then adds the two fixed nodes and
// the console attribute.
constinit device_class *tty_device_class;
// Null until tty_core_setup has created the console device; the notifier then does nothing.
static constinit device *console_device_node;

static constexpr dev_t dev_tty = MKDEV(5u, 0u);
static constexpr dev_t dev_console = MKDEV(5u, 1u);
static constexpr dev_t dev_ptmx = MKDEV(5u, 2u);

static dev_t tty_line_devt(const tty_driver *driver, unsigned int index)
{
    // Lines are numbered upwards from the driver's first minor: with major 4 and minor_start 64,
    // index 3 is device 4:67.
    return MKDEV(unsigned(driver->major), unsigned(driver->minor_start)) + index;
}

// A fresh character device every time: a deleted one may still be pinned
// by an open file.
static int tty_char_dev_add(tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
    cdev *c = cdev_alloc();
    if (!c)
        return -ENOMEM;
    c->ops = &tty_file_ops;
    c->owner = driver->owner;
    int err = cdev_add(c, dev, count);
    if (err) {
        // The object from cdev_alloc is counted, so a failed add drops the reference instead of
        // freeing the memory directly.
        kobject_put(&c->kobj);
        return err;
    }
    driver->char_devs[index] = c;
    return 0;
}

// Runs when the last device reference goes, which is why the error paths use put_device once
// device_initialize has run.
static void tty_device_free(device *dev) { kfree(dev); }

device *tty_register_device_attr(tty_driver *driver, unsigned int index, device *parent, void *drvdata,
                                 const attribute_group **groups)
{
    if (index >= driver->num) {
        pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, int(index));
        return ERR_PTR<device>(-EINVAL);
    }
    char name[64];
    tty_node_name(driver, int(index), name);
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return ERR_PTR<device>(-ENOMEM);
    device_initialize(dev);
    dev->devt = tty_line_devt(driver, index);
    dev->class_ = tty_device_class;
    dev->parent = parent;
    dev->release = tty_device_free;
    dev->groups = groups;
    dev_set_drvdata(dev, drvdata);
    int err = dev_set_name(dev, "%s", name);
    // The add event is held back until the character device exists, so user space is not told of a
    // node that cannot be opened yet.
    dev->kobj.uevent_suppress = 1;
    if (!err)
        err = device_add(dev);
    if (err) {
        put_device(dev);
        return ERR_PTR<device>(err);
    }
    // A driver with TTY_DRV_DYNAMIC_ALLOC already has one character device spanning all its lines,
    // so only the others get one for each line.
    if (!(driver->flags & TTY_DRV_DYNAMIC_ALLOC)) {
        // A re-used minor starts with fresh settings.
        kfree(driver->saved_termios[index]);
        driver->saved_termios[index] = nullptr;
        err = tty_char_dev_add(driver, dev->devt, index, 1);
        if (err) {
            // device_del reverses device_add, and put_device then drops the initial reference and
            // frees the device.
            device_del(dev);
            put_device(dev);
            return ERR_PTR<device>(err);
        }
    }
    dev->kobj.uevent_suppress = 0;
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    return dev;
}

device *tty_register_device(tty_driver *driver, unsigned int index, device *parent)
{
    return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

void tty_unregister_device(tty_driver *driver, unsigned int index)
{
    device_destroy(tty_device_class, tty_line_devt(driver, index));
    // The slot is tested because a line may have no character device, and cleared so that a later
    // call does not delete it twice.
    if (!(driver->flags & TTY_DRV_DYNAMIC_ALLOC) && driver->char_devs[index]) {
        cdev_del(driver->char_devs[index]);
        driver->char_devs[index] = nullptr;
    }
}

int tty_register_driver(tty_driver *driver)
{
    dev_t dev;
    int err;
    if (!driver->major) {
        err = alloc_chrdev_region(&dev, unsigned(driver->minor_start), driver->num, driver->name);
        if (!err) {
            // The allocated numbers are written back, because tty_line_devt computes each line's
            // number from these fields.
            driver->major = int(MAJOR(dev));
            driver->minor_start = int(MINOR(dev));
        }
    } else {
        dev = tty_line_devt(driver, 0);
        err = register_chrdev_region(dev, driver->num, driver->name);
    }
    if (err < 0)
        return err;
    if (driver->flags & TTY_DRV_DYNAMIC_ALLOC) {
        // One character device covers all num lines and is kept in slot 0, where the removal code
        // looks for it.
        err = tty_char_dev_add(driver, dev, 0, driver->num);
        if (err) {
            unregister_chrdev_region(dev, driver->num);
            return err;
        }
    }
    mutex_lock(&tty_table_mutex);
    // The driver is on the list before its lines are announced, so an open prompted by an
    // announcement can find it.
    list_add(&driver->driver_list, &tty_driver_list);
    mutex_unlock(&tty_table_mutex);
    if (!(driver->flags & TTY_DRV_DYNAMIC_DEV)) {
        for (unsigned int i = 0; i < driver->num; i++) {
            device *d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                err = int(PTR_ERR(d));
                while (i--)
                    tty_unregister_device(driver, i);
                mutex_lock(&tty_table_mutex);
                list_del_init(&driver->driver_list);
                mutex_unlock(&tty_table_mutex);
                if ((driver->flags & TTY_DRV_DYNAMIC_ALLOC) && driver->char_devs[0]) {
                    cdev_del(driver->char_devs[0]);
                    driver->char_devs[0] = nullptr;
                }
                unregister_chrdev_region(dev, driver->num);
                return err;
            }
        }
    }
    // Set once everything has succeeded; tty_driver_remove_nodes does nothing without it, as the
    // failure paths clean up for themselves.
    driver->flags |= TTY_DRV_INSTALLED;
    tty_driver_proc_add(driver);
    return 0;
}

int tty_unregister_driver(tty_driver *driver)
{
    unregister_chrdev_region(tty_line_devt(driver, 0), driver->num);
    mutex_lock(&tty_table_mutex);
    list_del_init(&driver->driver_list);
    mutex_unlock(&tty_table_mutex);
    return 0;
}

// The nodes and character devices of an installed driver go with its
// last reference.
void tty_driver_remove_nodes(tty_driver *driver)
{
    if (!(driver->flags & TTY_DRV_INSTALLED))
        return;
    tty_driver_proc_remove(driver);
    for (unsigned int i = 0; i < driver->num; i++) {
        // Saved settings are freed for each line, including those a driver registered itself; the
        // table may be absent.
        if (driver->saved_termios) {
            kfree(driver->saved_termios[i]);
            driver->saved_termios[i] = nullptr;
        }
        if (!(driver->flags & TTY_DRV_DYNAMIC_DEV))
            tty_unregister_device(driver, i);
    }
    if ((driver->flags & TTY_DRV_DYNAMIC_ALLOC) && driver->char_devs[0]) {
        cdev_del(driver->char_devs[0]);
        driver->char_devs[0] = nullptr;
    }
}

// /dev/tty and /dev/ptmx are for everybody; other nodes keep the default.
static char *tty_node_mode(device *dev, umode_t *mode)
{
    if (mode && (dev->devt == dev_tty || dev->devt == dev_ptmx))
        *mode = 0666;
    return nullptr;
}

int tty_class_setup()
{
    device_class *cls = class_create("tty");
    if (IS_ERR(cls))
        return int(PTR_ERR(cls));
    cls->devnode = tty_node_mode;
    tty_device_class = cls;
    return 0;
}
// Runs at an early start-up level, because devices registered later point at this class.
postcore_startup_call(tty_class_setup);

// The enabled consoles, last registered first, by line name where the
// console is bound to a terminal line.
ssize_t console_active_show(char *buf)
{
    constexpr int max_kept = 16;
    log_console *kept[max_kept];
    int n = 0;
    // The console lock keeps the list and its entries in place until all names are written.
    console_lock();
    for (log_console *c = console_drivers; c && n < max_kept; c = c->next)
        if (c->device && c->write && (c->flags & CON_ENABLED))
            kept[n++] = c;
    ssize_t count = 0;
    // Walks the kept entries backwards: list order A, B, C prints "C B A". The decrement leaves
    // the number still to print in n, so the last name gets the newline. At most 16 names of 63
    // characters plus a separator make 1024 bytes, well within the 4096.
    while (n--) {
        log_console *c = kept[n];
        // The device callback gets a copy, so it can report another line number without changing
        // the console.
        int index = c->index;
        tty_driver *driver = c->device(c, &index);
        char name[64];
        // A console with index 0 on major 4, or one without a driver, is shown by its own name and
        // index instead of a line name.
        if (driver && (c->index > 0 || driver->major != 4))
            tty_line_name(driver, index, name);
        else
            snprintf(name, sizeof(name), "%s%d", c->name, int(c->index));
        count += snprintf(buf + count, size_t(4096 - count), "%s%c", name, n ? ' ' : '\n');
    }
    console_unlock();
    return count;
}

static ssize_t active_show(device *, dev_attribute *, char *buf) { return console_active_show(buf); }

static constinit dev_attribute dev_attr_active = {{"active", 0444}, active_show, nullptr};
static constinit attribute *console_attrs[] = {&dev_attr_active.attr, nullptr};
static constinit attribute_group console_group = {nullptr, nullptr, nullptr, console_attrs, nullptr};
static constinit const attribute_group *console_groups[] = {&console_group, nullptr};

// Wakes programs that poll the "active" file after the set of consoles has changed.
void console_active_attr_notify()
{
    if (console_device_node)
        sysfs_notify(&console_device_node->kobj, nullptr, "active");
}

int tty_core_setup()
{
    tty_sysctl_register();
    cdev *tty_cdev = cdev_alloc();
    if (tty_cdev)
        tty_cdev->ops = &tty_file_ops;
    // The tests run in order and stop at the first failure. Start-up cannot go on without these
    // nodes, so any failure panics.
    if (!tty_cdev || cdev_add(tty_cdev, dev_tty, 1) || register_chrdev_region(dev_tty, 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    (void)device_create(tty_device_class, nullptr, dev_tty, nullptr, "tty");
    cdev *console_cdev = cdev_alloc();
    if (console_cdev)
        console_cdev->ops = &console_file_ops;
    if (!console_cdev || cdev_add(console_cdev, dev_console, 1) ||
        register_chrdev_region(dev_console, 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    device *d = device_create_with_groups(tty_device_class, nullptr, dev_console, nullptr, console_groups,
                                          "console");
    // Failing to create the class device is tolerated: the character device still works, and only
    // the attribute and its notification are lost.
    console_device_node = IS_ERR(d) ? nullptr : d;
    return 0;
}
