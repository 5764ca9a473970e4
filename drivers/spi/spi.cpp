// The SPI core: the bus type and its drivers, controller registration with
// bus numbers, devices from the tree and from board entries, device set-up,
// and the statistics files of controllers and devices.
#include <morvu/spi.h>
#include <morvu/spi-mem.h>
#include <morvu/gpio_consumer.h>
#include <morvu/idr.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/sysfs.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/of.h>
#include <morvu/of_device.h>
#include <morvu/of_irq.h>
#include <morvu/property.h>
#include <morvu/devres.h>
#include <morvu/bitops.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/bug.h>

#ifndef EPROBE_DEFER
#define EPROBE_DEFER 517
#endif
#ifndef ENOTSUPP
#define ENOTSUPP 524
#endif

// Drivers and controllers meet here. A client driver is hooked onto the bus through wrapper
// callbacks, while a controller is numbered, added to the driver core and given a message queue
// before its child nodes become devices. Each device is allocated, filled in, run through
// spi_setup and then added, and it holds a reference on its controller until its release callback
// runs. spi_board_mutex guards the number map and the controller list, and spi_add_mutex joins the
// chip-select check to the add. Where both are held, the board lock comes first. spi_core_init has
// to register the bus and class beforehand.
constexpr size_t SPI_BOUNCE_SIZE = 32;

// Shared with the queue: the small transfers of spi_write_then_read.
u8 *spi_bounce_buf;
DEFINE_MUTEX(spi_bounce_lock);

namespace {

// Controllers join this list after device_add and leave it before device_del, both under
// spi_board_mutex.
LIST_HEAD(spi_controllers);
// Maps a bus number to the controller that owns it. Code that removes a number first checks, under
// spi_board_mutex, that the entry still points to the same controller.
DEFINE_IDR(spi_bus_ids);
DEFINE_MUTEX(spi_board_mutex);
// Held from the search for a duplicate chip select until device_add returns. With a shorter hold,
// two devices could both find the same select free and both be added.
DEFINE_MUTEX(spi_add_mutex);
// Nothing registers board entries; registration still looks.
LIST_HEAD(spi_boards);

struct spi_board_node {
    list_head link;
    spi_board_entry entry;
};

// ---- Statistics ----

enum class stat_kind : u8 { ulong, u64v };

// Describes one statistics file. stat_show steps back from attr to this record and loads the
// counter found offset bytes into spi_stat_counters, so a single show function serves the whole
// table. kind must match the counter's real width, or the load reads the wrong bytes.
struct spi_stat_attr {
    dev_attribute attr;
    u16 offset;
    stat_kind kind;
};

// The same attribute group hangs on controllers and on devices, so the class pointer decides which
// structure dev is embedded in. A device that is neither would be cast wrongly.
spi_stat_counters *stats_of(device *dev)
{
    if (dev->class_ == &spi_controller_class)
        return &to_spi_controller(dev)->stats;
    return &to_spi_device(dev)->stats;
}

ssize_t stat_show(device *dev, dev_attribute *attr, char *buf)
{
    auto *sa = container_of(attr, spi_stat_attr, attr);
    auto *base = reinterpret_cast<const char *>(stats_of(dev));
    // On a 32-bit machine a u64 is loaded in two halves. With interrupts off, a handler on this
    // CPU cannot change the counter between them.
    irq_save_guard irqs;
    if (sa->kind == stat_kind::u64v) {
        u64 v = *reinterpret_cast<const u64 *>(base + sa->offset);
        return sysfs_emit(buf, "%llu", (unsigned long long)v);
    }
    unsigned long v = *reinterpret_cast<const unsigned long *>(base + sa->offset);
    return sysfs_emit(buf, "%lu", v);
}

#define SPI_STAT(name, field) \
    {{{name, 0444}, stat_show, nullptr}, (u16)offsetof(spi_stat_counters, field), stat_kind::ulong}
#define SPI_STAT64(name, field) \
    {{{name, 0444}, stat_show, nullptr}, (u16)offsetof(spi_stat_counters, field), stat_kind::u64v}
// Slot k of the histogram lies k words past the start of the array. Slot 4, labelled 16-31, is 32
// bytes in where unsigned long has 8 bytes and 16 bytes in where it has 4.
#define SPI_HISTO(name, k)                                                                         \
    {{{name, 0444}, stat_show, nullptr},                                                           \
     (u16)(offsetof(spi_stat_counters, transfer_bytes_histo) + (k) * sizeof(unsigned long)),      \
     stat_kind::ulong}

constinit spi_stat_attr spi_stat_attrs[] = {
    SPI_STAT("messages", messages),
    SPI_STAT("transfers", transfers),
    SPI_STAT("errors", errors),
    SPI_STAT("timedout", timedout),
    SPI_STAT("spi_sync", spi_sync),
    SPI_STAT("spi_sync_immediate", spi_sync_immediate),
    SPI_STAT("spi_async", spi_async),
    SPI_STAT64("bytes", bytes),
    SPI_STAT64("bytes_rx", bytes_rx),
    SPI_STAT64("bytes_tx", bytes_tx),
    SPI_HISTO("transfer_bytes_histo_0-1", 0),
    SPI_HISTO("transfer_bytes_histo_2-3", 1),
    SPI_HISTO("transfer_bytes_histo_4-7", 2),
    SPI_HISTO("transfer_bytes_histo_8-15", 3),
    SPI_HISTO("transfer_bytes_histo_16-31", 4),
    SPI_HISTO("transfer_bytes_histo_32-63", 5),
    SPI_HISTO("transfer_bytes_histo_64-127", 6),
    SPI_HISTO("transfer_bytes_histo_128-255", 7),
    SPI_HISTO("transfer_bytes_histo_256-511", 8),
    SPI_HISTO("transfer_bytes_histo_512-1023", 9),
    SPI_HISTO("transfer_bytes_histo_1024-2047", 10),
    SPI_HISTO("transfer_bytes_histo_2048-4095", 11),
    SPI_HISTO("transfer_bytes_histo_4096-8191", 12),
    SPI_HISTO("transfer_bytes_histo_8192-16383", 13),
    SPI_HISTO("transfer_bytes_histo_16384-32767", 14),
    SPI_HISTO("transfer_bytes_histo_32768-65535", 15),
    SPI_HISTO("transfer_bytes_histo_65536+", 16),
    SPI_STAT("transfers_split_maxsize", transfers_split_maxsize),
};
// The pointer list below names its elements by index, 0 to 27. A counter added to the table stops
// the build here until the list is extended too.
static_assert(sizeof(spi_stat_attrs) / sizeof(spi_stat_attrs[0]) == 28);

// sysfs walks this list up to the null pointer, so the terminator has to stay last.
constinit attribute *spi_stat_attr_list[] = {
    &spi_stat_attrs[0].attr.attr,  &spi_stat_attrs[1].attr.attr,  &spi_stat_attrs[2].attr.attr,
    &spi_stat_attrs[3].attr.attr,  &spi_stat_attrs[4].attr.attr,  &spi_stat_attrs[5].attr.attr,
    &spi_stat_attrs[6].attr.attr,  &spi_stat_attrs[7].attr.attr,  &spi_stat_attrs[8].attr.attr,
    &spi_stat_attrs[9].attr.attr,  &spi_stat_attrs[10].attr.attr, &spi_stat_attrs[11].attr.attr,
    &spi_stat_attrs[12].attr.attr, &spi_stat_attrs[13].attr.attr, &spi_stat_attrs[14].attr.attr,
    &spi_stat_attrs[15].attr.attr, &spi_stat_attrs[16].attr.attr, &spi_stat_attrs[17].attr.attr,
    &spi_stat_attrs[18].attr.attr, &spi_stat_attrs[19].attr.attr, &spi_stat_attrs[20].attr.attr,
    &spi_stat_attrs[21].attr.attr, &spi_stat_attrs[22].attr.attr, &spi_stat_attrs[23].attr.attr,
    &spi_stat_attrs[24].attr.attr, &spi_stat_attrs[25].attr.attr, &spi_stat_attrs[26].attr.attr,
    &spi_stat_attrs[27].attr.attr, nullptr,
};

// Having a name puts the files in a "statistics" subdirectory, unlike the unnamed device group,
// whose files sit directly in the device's directory.
constinit attribute_group spi_stat_group = {.name = "statistics",
                                            .is_visible = nullptr,
                                            .is_bin_visible = nullptr,
                                            .attrs = spi_stat_attr_list,
                                            .bin_attrs = nullptr};

// ---- Device attributes ----

ssize_t modalias_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}

ssize_t driver_override_show(device *dev, dev_attribute *, char *buf)
{
    spi_device *spi = to_spi_device(dev);
    // The store function swaps the string under this lock and frees the old one afterwards, so
    // holding it keeps the string alive while it is printed.
    device_lock(dev);
    ssize_t len = sysfs_emit(buf, "%s\n", spi->driver_override ? spi->driver_override : "");
    device_unlock(dev);
    return len;
}

// Sets or clears the name of the one driver this device may bind to. The input counts up to the
// first newline, so "foo\n" stores "foo", and a lone newline stores nothing and removes the
// override.
ssize_t driver_override_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    spi_device *spi = to_spi_device(dev);
    size_t len = 0;
    while (len < count && buf[len] != '\n')
        len++;
    // The longest accepted name is 4094 characters. With the newline and the terminating zero that
    // the show function adds, it fills 4096 bytes, one page of the common size.
    if (len >= 4095)
        return -EINVAL;
    char *copy = kstrndup(buf, len, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    // The copy is made before the lock is taken, so an allocation failure leaves the old override
    // in place.
    device_lock(dev);
    const char *old = spi->driver_override;
    // An empty name becomes a null pointer, because spi_bus_match treats a non-null override as
    // binding. The unused copy is freed here, the previous string after the unlock.
    if (len) {
        spi->driver_override = copy;
    } else {
        spi->driver_override = nullptr;
        kfree(copy);
    }
    device_unlock(dev);
    kfree(old);
    return (ssize_t)count;
}

constinit dev_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
constinit dev_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                                    driver_override_store};
constinit attribute *spi_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr,
                                        nullptr};
constinit attribute_group spi_dev_group = {.name = nullptr,
                                           .is_visible = nullptr,
                                           .is_bin_visible = nullptr,
                                           .attrs = spi_dev_attrs,
                                           .bin_attrs = nullptr};
constinit const attribute_group *spi_dev_groups[] = {&spi_dev_group, &spi_stat_group, nullptr};
constinit const attribute_group *spi_ctlr_groups[] = {&spi_stat_group, nullptr};

// ---- Bus ----

const spi_device_id *spi_match_id(const spi_device_id *id, const char *name)
{
    // The table ends at an entry whose name begins with a zero byte. A null table is accepted and
    // gives no match.
    for (; id && id->name[0]; id++)
        if (!strcmp(id->name, name))
            return id;
    return nullptr;
}

// Tries the ways of matching from the most specific to the least: the override, the device tree,
// the driver's id table and finally the driver's name.
int spi_bus_match(device *dev, device_driver *drv)
{
    spi_device *spi = to_spi_device(dev);
    // An override settles the question alone: if the names differ, a device tree or id match no
    // longer counts.
    if (spi->driver_override)
        return !strcmp(spi->driver_override, drv->name);
    if (of_driver_match_device(dev, drv))
        return 1;
    spi_client_driver *sdrv = to_spi_driver(drv);
    // A driver with an id table is judged by that table, so its own name is not tried when the
    // modalias is missing from it.
    if (sdrv->id_table)
        return spi_match_id(sdrv->id_table, spi->modalias) != nullptr;
    return !strcmp(spi->modalias, drv->name);
}

int spi_bus_uevent(device *dev, uevent_env *env)
{
    return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
}

// Fills in the interrupt from the device tree before the client driver's probe sees the device. A
// device without a node keeps the number it was given by its board entry.
int spi_bus_drv_probe(device *dev)
{
    spi_device *spi = to_spi_device(dev);
    spi_client_driver *sdrv = to_spi_driver(dev->driver);
    if (dev->of_node) {
        int irq = of_irq_get(dev->of_node, 0);
        // The interrupt's provider may not be ready yet. Passing this one error up lets the driver
        // core try the probe again later.
        if (irq == -EPROBE_DEFER)
            return irq;
        // Other lookup errors do not stop the probe; the driver sees irq 0 and can work without an
        // interrupt.
        spi->irq = irq < 0 ? 0 : irq;
    }
    return sdrv->probe ? sdrv->probe(spi) : 0;
}

int spi_bus_drv_remove(device *dev)
{
    spi_client_driver *sdrv = to_spi_driver(dev->driver);
    if (sdrv->remove)
        sdrv->remove(to_spi_device(dev));
    return 0;
}

void spi_bus_drv_shutdown(device *dev)
{
    spi_client_driver *sdrv = to_spi_driver(dev->driver);
    // Shutdown can reach a device that has no driver bound, so the driver pointer is tested before
    // a field of the client driver is read.
    if (dev->driver && sdrv->shutdown)
        sdrv->shutdown(to_spi_device(dev));
}

// Runs when the last reference is dropped. The driver's private data lies in the same allocation
// as the controller, so this one kfree ends the life of both.
void spi_controller_release(device *dev) { kfree(to_spi_controller(dev)); }

} // namespace

bus_type spi_bus_type = {
    .name = "spi",
    .dev_groups = spi_dev_groups,
    .match = spi_bus_match,
    .uevent = spi_bus_uevent,
};

// Controllers get their release function from the class, so a controller is freed by dropping
// references and not by calling kfree on it.
device_class spi_controller_class = {
    .name = "spi_master",
    .dev_groups = spi_ctlr_groups,
    .dev_release = spi_controller_release,
};

// The driver core calls the generic callbacks set here, and these translate to the client driver's
// own. A null probe counts as success and a null remove is skipped, so both wrappers can be
// installed without a check.
int __spi_register_driver(module *owner, spi_client_driver *sdrv)
{
    sdrv->driver.owner = owner;
    sdrv->driver.bus = &spi_bus_type;
    sdrv->driver.probe = spi_bus_drv_probe;
    sdrv->driver.remove = spi_bus_drv_remove;
    if (sdrv->shutdown)
        sdrv->driver.shutdown = spi_bus_drv_shutdown;
    return driver_register(&sdrv->driver);
}

// Looks the modalias up in the bound driver's table. Besides the unbound case, the result is null
// when the driver was matched in another way and its table does not list the modalias.
const spi_device_id *spi_get_device_id(const spi_device *spi)
{
    if (!spi->dev.driver)
        return nullptr;
    return spi_match_id(to_spi_driver(spi->dev.driver)->id_table, spi->modalias);
}

// ---- Controllers ----

namespace {

// Rounds the structure up to a multiple of 8 so that the driver data behind it starts aligned: a
// size of 1001 becomes 1008, while 1008 stays as it is.
constexpr size_t ctlr_record_size() { return (sizeof(spi_controller) + 7) & ~size_t(7); }

void devm_spi_put_controller(device *, void *res)
{
    spi_controller_put(*static_cast<spi_controller **>(res));
}

void devm_spi_unregister(device *, void *res)
{
    spi_unregister_controller(*static_cast<spi_controller **>(res));
}

} // namespace

// Makes one zeroed block with the controller in front and size bytes of driver data behind it. The
// caller owns the initial reference. Registration later relies on the parent set here.
spi_controller *__spi_alloc_controller(device *parent, unsigned int size, bool target)
{
    if (!parent)
        return nullptr;
    auto *ctlr = static_cast<spi_controller *>(kzalloc(ctlr_record_size() + size, GFP_KERNEL));
    if (!ctlr)
        return nullptr;
    device_initialize(&ctlr->dev);
    INIT_LIST_HEAD(&ctlr->link);
    INIT_LIST_HEAD(&ctlr->msg_queue);
    // A negative number asks registration to choose one, from a device tree alias if there is one.
    // A driver that wants a fixed bus overwrites it first.
    ctlr->bus_number = -1;
    ctlr->cs_count = 1;
    ctlr->target_mode = target;
    ctlr->dev.class_ = &spi_controller_class;
    ctlr->dev.parent = parent;
    dev_set_drvdata(&ctlr->dev, reinterpret_cast<char *>(ctlr) + ctlr_record_size());
    return ctlr;
}

// As above, but the reference belongs to the parent's managed resources and is dropped when those
// are released. The slot is allocated first, so that once the controller exists nothing can fail
// any more.
spi_controller *__devm_spi_alloc_controller(device *parent, unsigned int size, bool target)
{
    auto **slot = static_cast<spi_controller **>(
        devres_alloc(devm_spi_put_controller, sizeof(spi_controller *), GFP_KERNEL));
    if (!slot)
        return nullptr;
    spi_controller *ctlr = __spi_alloc_controller(parent, size, target);
    if (!ctlr) {
        devres_free(slot);
        return nullptr;
    }
    // Tells spi_unregister_controller to leave the reference alone. Without the flag it would be
    // dropped there and again by the managed action.
    ctlr->managed = true;
    *slot = ctlr;
    devres_add(parent, slot);
    return ctlr;
}

namespace {

// Legacy numbered chip-select lines. There is no GPIO core to turn a
// "cs-gpios" entry into a line number yet, so counted positions stay -2.
int spi_get_gpio_nums(spi_controller *ctlr)
{
    of_node *np = ctlr->dev.of_node;
    if (!np)
        return 0;
    // A missing or empty property is normal and means no GPIO selects; other errors fail the
    // registration.
    int n = of_count_phandle_with_args(np, "cs-gpios", "#gpio-cells");
    if (n == 0 || n == -ENOENT)
        return 0;
    if (n < 0)
        return n;
    // The property can raise the number of chip selects but not lower it. With the initial count
    // of 1 and three entries, the controller ends up with 3.
    if (n > ctlr->cs_count)
        ctlr->cs_count = (u16)n;
    auto *nums = static_cast<int *>(
        devm_kzalloc(&ctlr->dev, sizeof(int) * ctlr->cs_count, GFP_KERNEL));
    if (!nums)
        return -ENOMEM;
    for (int i = 0; i < ctlr->cs_count; i++)
        nums[i] = SPI_CS_GPIO_NONE;
    ctlr->cs_gpio_nums = nums;
    return 0;
}

// Looks up a GPIO descriptor for each position in "cs-gpios". A position without a GPIO stays null
// and counts as a native chip select of the controller.
int spi_get_gpio_descs(spi_controller *ctlr)
{
    device *dev = &ctlr->dev;
    int n = dev->of_node ? of_count_phandle_with_args(dev->of_node, "cs-gpios", "#gpio-cells")
                         : -ENOENT;
    unsigned long native_mask = 0;
    if (n > ctlr->cs_count)
        ctlr->cs_count = (u16)n;
    if (n > 0) {
        auto **descs = static_cast<gpio_desc **>(
            devm_kzalloc(dev, sizeof(gpio_desc *) * ctlr->cs_count, GFP_KERNEL));
        if (!descs)
            return -ENOMEM;
        ctlr->cs_gpio_descs = descs;
        int gpios = 0;
        for (int i = 0; i < n; i++) {
            gpio_desc *d = devm_gpiod_get_index_optional(dev, "cs", (unsigned)i, GPIOD_OUT_LOW);
            if (IS_ERR(d))
                return (int)PTR_ERR(d);
            descs[i] = d;
            if (d) {
                gpios++;
                continue;
            }
            // A native position has to exist in hardware. A native count of zero means the driver
            // gave no limit, and the check is skipped.
            if (ctlr->native_cs_count && i >= ctlr->native_cs_count) {
                dev_err(dev, "Invalid native chip select %d\n", i);
                return -EINVAL;
            }
            if (i < (int)(8 * sizeof(native_mask)))
                native_mask |= 1ul << i;
        }
        // Finds the lowest position not used as a native select. With positions 0 and 2 native and
        // 1 on a GPIO, the mask is binary 101 and the spare is 1.
        u8 spare = 0;
        while (spare < 8 * sizeof(native_mask) && (native_mask & (1ul << spare)))
            spare++;
        ctlr->spare_native_cs = spare;
        // A controller with this flag needs a native select to work with even when a GPIO does the
        // selecting. If two native selects exist and positions 0 and 1 use both, the spare comes
        // out as 2 and registration fails.
        if ((ctlr->ctrl_flags & SPIC_GPIO_SS) && gpios && ctlr->native_cs_count &&
            ctlr->spare_native_cs >= ctlr->native_cs_count) {
            dev_err(dev, "No unused native chip select available\n");
            return -EINVAL;
        }
    } else if (n < 0 && n != -ENOENT) {
        return n;
    }
    // Reached also when there are no GPIOs at all, so on this path spi_setup accepts active-high
    // selects for each device of the controller.
    ctlr->mode_caps |= SPIM_CS_HIGH;
    return 0;
}

// Settles the bus number in this order: the one set by the driver, the device tree alias, then the
// first free number above the highest alias.
int spi_take_bus_number(spi_controller *ctlr)
{
    int id;
    bool exact = true;
    mutex_lock(&spi_board_mutex);
    if (ctlr->bus_number < 0 && ctlr->dev.of_node) {
        int alias = of_alias_get_id(ctlr->dev.of_node, "spi");
        if (alias >= 0)
            ctlr->bus_number = (s16)alias;
    }
    if (ctlr->bus_number >= 0) {
        // The range holds a single number, so this either yields exactly the wanted number or
        // fails.
        id = idr_alloc(&spi_bus_ids, ctlr, ctlr->bus_number, ctlr->bus_number + 1, GFP_KERNEL);
    } else {
        exact = false;
        // Starting past the highest alias leaves aliased numbers to controllers that register
        // later. If the highest is spi2, the search begins at 3; with no aliases it begins at 0.
        int first = of_alias_get_highest_id("spi");
        first = first < 0 ? 0 : first + 1;
        id = idr_alloc(&spi_bus_ids, ctlr, first, 0, GFP_KERNEL);
    }
    mutex_unlock(&spi_board_mutex);
    // For a fixed number, "no space" means that another controller has it, so it is reported as
    // busy. In the open-ended search the error is passed on as it is.
    if (WARN(id < 0, "couldn't get idr"))
        return exact && id == -ENOSPC ? -EBUSY : id;
    ctlr->bus_number = (s16)id;
    return 0;
}

void spi_release_bus_number(spi_controller *ctlr)
{
    mutex_lock(&spi_board_mutex);
    if (idr_find(&spi_bus_ids, (unsigned long)ctlr->bus_number) == ctlr)
        (void)idr_remove(&spi_bus_ids, (unsigned long)ctlr->bus_number);
    mutex_unlock(&spi_board_mutex);
}

} // namespace

// Takes a controller from __spi_alloc_controller with its callbacks filled in and makes it usable.
// The number comes first because the device name is built from it, and devices are created last
// because their setup needs the locks, the chip selects and the queue. On failure the caller still
// owns its reference.
int spi_register_controller(spi_controller *ctlr)
{
    device *parent = ctlr->dev.parent;
    if (!parent)
        return -ENODEV;
    // A controller needs some way to move data: a memory operation table with run_op, or one of
    // the three message callbacks. One with nothing but the table registers without a queue.
    if (ctlr->mem_table) {
        if (!ctlr->mem_table->run_op)
            return -EINVAL;
    } else if (!ctlr->submit && !ctlr->run_transfer && !ctlr->run_message) {
        return -EINVAL;
    }

    int status = spi_take_bus_number(ctlr);
    if (status)
        return status;

    INIT_LIST_HEAD(&ctlr->msg_queue);
    mutex_init(&ctlr->io_lock);
    mutex_init(&ctlr->bus_lock);
    ctlr->bus_locked = false;
    init_completion(&ctlr->xfer_done);
    // Zero stands for no limit given, and the largest signed 32-bit value takes its place.
    if (!ctlr->max_dma_chunk)
        ctlr->max_dma_chunk = 2147483647;
    status = dev_set_name(&ctlr->dev, "spi%u", (unsigned)ctlr->bus_number);
    if (status)
        goto free_number;

    status = ctlr->gpio_desc_cs ? spi_get_gpio_descs(ctlr) : spi_get_gpio_nums(ctlr);
    if (status)
        goto free_number;
    // Checked only now because the GPIO list may have raised the count from zero.
    if (!ctlr->cs_count) {
        status = -EINVAL;
        goto free_number;
    }

    status = device_add(&ctlr->dev);
    if (status)
        goto free_number;

    // A driver with its own submit handles messages itself and gets no queue. For the others,
    // submit becomes the queue's, and a driver that supplies just run_transfer gets the default
    // message loop around it.
    if (ctlr->submit) {
        dev_info(parent, "controller is unqueued, this is deprecated\n");
    } else if (ctlr->run_transfer || ctlr->run_message) {
        ctlr->submit = spi_queued_submit;
        if (!ctlr->run_message)
            ctlr->run_message = spi_run_message_default;
        status = spi_controller_init_queue(ctlr);
        if (status) {
            dev_err(&ctlr->dev, "problem initializing queue\n");
            goto del_dev;
        }
        if (spi_queue_start(ctlr)) {
            dev_err(&ctlr->dev, "problem starting queue\n");
            (void)spi_controller_destroy_queue(ctlr);
            status = -EBUSY;
            goto del_dev;
        }
    }

    // The number map, the list and the board entries share this lock. spi_new_device takes
    // spi_add_mutex inside it, so code holding spi_add_mutex must not take this one.
    mutex_lock(&spi_board_mutex);
    list_add_tail(&ctlr->link, &spi_controllers);
    spi_board_node *bi;
    list_for_each_entry(bi, &spi_boards, link) {
        if (bi->entry.bus_number != (u16)ctlr->bus_number)
            continue;
        if (!spi_new_device(ctlr, &bi->entry))
            dev_err(parent, "can't create new device for %s\n", bi->entry.modalias);
    }
    mutex_unlock(&spi_board_mutex);

    spi_of_populate(ctlr);
    return 0;

// The labels undo the steps in reverse order, and a failure before device_add enters at the second
// one.
del_dev:
    device_del(&ctlr->dev);
free_number:
    spi_release_bus_number(ctlr);
    return status;
}

// Ties unregistration to the parent's managed resources. These are released in reverse order, so a
// controller that was also allocated as managed is unregistered first and its reference dropped
// after that.
int devm_spi_register_controller(device *parent, spi_controller *ctlr)
{
    auto **slot = static_cast<spi_controller **>(
        devres_alloc(devm_spi_unregister, sizeof(spi_controller *), GFP_KERNEL));
    if (!slot)
        return -ENOMEM;
    int ret = spi_register_controller(ctlr);
    if (ret) {
        devres_free(slot);
        return ret;
    }
    *slot = ctlr;
    devres_add(parent, slot);
    return 0;
}

namespace {

int unregister_child(device *dev, void *)
{
    // The controller's device may have children that are not SPI devices, and casting one of those
    // would go wrong, so the bus is checked first.
    if (dev->bus == &spi_bus_type)
        spi_unregister_device(to_spi_device(dev));
    return 0;
}

} // namespace

// Takes a controller down in the reverse order of registration. Unless the controller is managed,
// the allocation's reference is dropped at the end, and the caller must not touch it afterwards.
void spi_unregister_controller(spi_controller *ctlr)
{
    (void)device_for_each_child(&ctlr->dev, nullptr, unregister_child);

    mutex_lock(&spi_board_mutex);
    bool mapped = idr_find(&spi_bus_ids, (unsigned long)ctlr->bus_number) == ctlr;
    mutex_unlock(&spi_board_mutex);

    // The devices are already gone at this point, so their drivers' remove callbacks could still
    // send messages through a running queue.
    if (ctlr->has_queue && spi_controller_destroy_queue(ctlr))
        dev_err(&ctlr->dev, "queue remove failed\n");

    mutex_lock(&spi_board_mutex);
    list_del_init(&ctlr->link);
    mutex_unlock(&spi_board_mutex);
    s16 bus = ctlr->bus_number;
    device_del(&ctlr->dev);

    // Only the id map's own entry is released: a number taken over by
    // another controller stays with it.
    mutex_lock(&spi_board_mutex);
    if (mapped && idr_find(&spi_bus_ids, (unsigned long)bus) == ctlr)
        (void)idr_remove(&spi_bus_ids, (unsigned long)bus);
    mutex_unlock(&spi_board_mutex);

    if (!ctlr->managed)
        put_device(&ctlr->dev);
}

namespace {

int match_bus_number(device *dev, const void *data)
{
    // Both sides widen to int before the comparison, so a number still at -1 does not match a
    // search for 65535.
    return to_spi_controller(dev)->bus_number == *static_cast<const u16 *>(data);
}

} // namespace

spi_controller *spi_busnum_to_master(u16 bus)
{
    device *dev = class_find_device(&spi_controller_class, nullptr, &bus, match_bus_number);
    return dev ? to_spi_controller(dev) : nullptr;
}

// ---- Devices ----

namespace {

// Final release of a device. It drops the controller reference taken in spi_alloc_device, which
// has to happen before the structure holding the pointer is freed.
void spi_device_drop(device *dev)
{
    spi_device *spi = to_spi_device(dev);
    spi_controller_put(spi->ctlr);
    kfree(spi->driver_override);
    kfree(spi);
}

} // namespace

// Returns a device that is set up but not yet added. From here on it must be given up with
// spi_dev_put, because the release callback also returns the controller reference and a plain
// kfree would leak that.
spi_device *spi_alloc_device(spi_controller *ctlr)
{
    if (!spi_controller_get(ctlr))
        return nullptr;
    auto *spi = static_cast<spi_device *>(kzalloc(sizeof(spi_device), GFP_KERNEL));
    if (!spi) {
        spi_controller_put(ctlr);
        return nullptr;
    }
    device_initialize(&spi->dev);
    spi->ctlr = ctlr;
    spi->dev.parent = &ctlr->dev;
    spi->dev.bus = &spi_bus_type;
    spi->dev.release = spi_device_drop;
    spi->mode = ctlr->default_mode;
    spi->cs_gpio_num = SPI_CS_GPIO_NONE;
    return spi;
}

namespace {

int spi_check_cs(device *dev, void *data)
{
    spi_device *spi = to_spi_device(dev);
    auto *mine = static_cast<spi_device *>(data);
    // The comparison skips the device itself and devices of other controllers, since chip-select
    // numbers are unique only within one controller. A non-zero result ends the bus walk.
    return spi != mine && spi->ctlr == mine->ctlr && spi->cs == mine->cs ? -EBUSY : 0;
}

} // namespace

// Makes a prepared device visible on the bus. On failure it does not drop the caller's reference.
int spi_add_device(spi_device *spi)
{
    spi_controller *ctlr = spi->ctlr;
    device *parent = &ctlr->dev;
    // Needed before the GPIO arrays are indexed below, as they have cs_count elements.
    if (spi->cs >= ctlr->cs_count) {
        dev_err(parent, "cs%d >= max %d\n", spi->cs, ctlr->cs_count);
        return -EINVAL;
    }
    // Chip select 1 on bus 0 becomes "spi0.1".
    int status = dev_set_name(&spi->dev, "%s.%u", dev_name(parent), (unsigned)spi->cs);
    if (status)
        return status;

    mutex_lock(&spi_add_mutex);
    status = bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_check_cs);
    if (status) {
        dev_err(parent, "chipselect %d already in use\n", spi->cs);
        goto out;
    }
    if (ctlr->cs_gpio_descs)
        spi->cs_gpio_desc = ctlr->cs_gpio_descs[spi->cs];
    else if (ctlr->cs_gpio_nums)
        spi->cs_gpio_num = ctlr->cs_gpio_nums[spi->cs];

    // The hardware has to be configured before device_add, since adding can bind a driver at once,
    // and its probe may start transfers.
    status = spi_setup(spi);
    if (status < 0) {
        dev_err(parent, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
        goto out;
    }
    status = device_add(&spi->dev);
    if (status < 0) {
        dev_err(parent, "can't add %s, status %d\n", dev_name(&spi->dev), status);
        // Setup has already succeeded, so the controller driver may hold state for this device and
        // gets the chance to free it.
        if (ctlr->release_device)
            ctlr->release_device(spi);
    }
out:
    mutex_unlock(&spi_add_mutex);
    return status;
}

// Builds a device from a board entry and returns null on failure, having dropped what it
// allocated. The entry's mode replaces the controller's default mode. bits_per_word stays zero
// here, which spi_setup turns into 8.
spi_device *spi_new_device(spi_controller *ctlr, const spi_board_entry *entry)
{
    spi_device *spi = spi_alloc_device(ctlr);
    if (!spi)
        return nullptr;
    WARN_ON(strnlen(entry->modalias, SPI_NAME_SIZE) >= (size_t)SPI_NAME_SIZE);
    spi->cs = (u8)entry->chip_select;
    spi->max_hz = entry->max_hz;
    spi->mode = entry->mode;
    spi->irq = entry->irq;
    strlcpy(spi->modalias, entry->modalias, sizeof(spi->modalias));
    spi->dev.platform_data = const_cast<void *>(entry->platform_data);
    spi->ctlr_data = entry->ctlr_data;
    spi->ctlr_state = nullptr;
    if (entry->properties) {
        int status = device_add_properties(&spi->dev, entry->properties);
        if (status) {
            dev_err(&ctlr->dev, "failed to add properties to '%s': %d\n", entry->modalias,
                    status);
            spi_dev_put(spi);
            return nullptr;
        }
    }
    if (spi_add_device(spi)) {
        // Properties were attached by this function and not by spi_add_device, so they are taken
        // off here before the reference goes.
        if (entry->properties)
            device_remove_properties(&spi->dev);
        spi_dev_put(spi);
        return nullptr;
    }
    return spi;
}

void spi_unregister_device(spi_device *spi)
{
    if (!spi)
        return;
    // Clearing the flag lets a later spi_of_populate create a device for this node again.
    if (spi->dev.of_node)
        clear_bit(OF_NODE_POPULATED, &spi->dev.of_node->flags);
    device_del(&spi->dev);
    // Comes after device_del, so a driver being unbound still finds the controller's per-device
    // state, and before the put, which may free the device.
    if (spi->ctlr->release_device)
        spi->ctlr->release_device(spi);
    put_device(&spi->dev);
}

spi_device *of_find_spi_device_by_node(of_node *node)
{
    device *dev = bus_find_device(&spi_bus_type, nullptr, node, device_match_of_node);
    return dev ? to_spi_device(dev) : nullptr;
}

namespace {

// Translates a line count into a mode bit. A missing property and a width of 1 both leave the mode
// alone, and an unsupported width is reported but does not stop the device.
void spi_bus_width(spi_controller *ctlr, of_node *nc, const char *prop, u32 dual, u32 quad,
                   u32 octal, spi_device *spi)
{
    u32 value;
    if (of_property_read_u32(nc, prop, &value))
        return;
    switch (value) {
    case 1:
        break;
    case 2:
        spi->mode |= dual;
        break;
    case 4:
        spi->mode |= quad;
        break;
    case 8:
        spi->mode |= octal;
        break;
    default:
        dev_warn(&ctlr->dev, "%s %d not supported\n", prop, (int)value);
        break;
    }
}

// Turns one device tree node into a device. The errors after the allocation go through the label
// at the end, where dropping the reference frees the device and returns its hold on the
// controller.
int spi_of_add_child(spi_controller *ctlr, of_node *nc)
{
    device *cdev = &ctlr->dev;
    spi_device *spi = spi_alloc_device(ctlr);
    if (!spi) {
        dev_err(cdev, "spi_device alloc error for %pOF\n", nc);
        return -ENOMEM;
    }
    int rc = of_modalias_node(nc, spi->modalias, sizeof(spi->modalias));
    if (rc < 0) {
        dev_err(cdev, "cannot find modalias for %pOF\n", nc);
        goto drop;
    }

    static constexpr struct {
        const char *prop;
        u32 bit;
    } flags[] = {
        {"spi-cpha", SPIM_CPHA},         {"spi-cpol", SPIM_CPOL},
        {"spi-3wire", SPIM_3WIRE},       {"spi-lsb-first", SPIM_LSB_FIRST},
        {"spi-cs-high", SPIM_CS_HIGH},
    };
    // The bits are added to the controller's default mode, so a property can switch a flag on, but
    // leaving it out does not switch a default off.
    for (const auto &f : flags)
        if (of_property_present(nc, f.prop))
            spi->mode |= f.bit;
    spi_bus_width(ctlr, nc, "spi-tx-bus-width", SPIM_TX_DUAL, SPIM_TX_QUAD, SPIM_TX_OCTAL, spi);
    spi_bus_width(ctlr, nc, "spi-rx-bus-width", SPIM_RX_DUAL, SPIM_RX_QUAD, SPIM_RX_OCTAL, spi);

    u32 value;
    rc = of_property_read_u32(nc, "reg", &value);
    if (rc) {
        dev_err(cdev, "%pOF has no valid 'reg' property (%d)\n", nc, rc);
        goto drop;
    }
    spi->cs = (u8)value;
    // Without the property max_hz stays zero, and spi_setup puts in the controller's maximum.
    if (!of_property_read_u32(nc, "spi-max-frequency", &value))
        spi->max_hz = value;

    spi->dev.of_node = of_node_get(nc);
    spi->dev.fwnode = of_fwnode_handle(nc);
    rc = spi_add_device(spi);
    if (rc) {
        dev_err(cdev, "spi_device register error %pOF\n", nc);
        goto drop;
    }
    return 0;

drop:
    spi_dev_put(spi);
    return rc;
}

} // namespace

void spi_of_populate(spi_controller *ctlr)
{
    of_node *np = ctlr->dev.of_node;
    if (!np)
        return;
    for (of_node *nc = of_get_next_available_child(np, nullptr); nc;
         nc = of_get_next_available_child(np, nc)) {
        // Setting the bit claims the node in one atomic step, so a second walk over the same
        // children does not create a second device.
        if (test_and_set_bit(OF_NODE_POPULATED, &nc->flags))
            continue;
        if (spi_of_add_child(ctlr, nc)) {
            dev_warn(&ctlr->dev, "Failed to create SPI device for %pOF\n", nc);
            // The claim is given back so that a later walk can try this node again; the loop goes
            // on with the remaining children.
            clear_bit(OF_NODE_POPULATED, &nc->flags);
        }
    }
}

// Checks the device's settings against the controller, fills in defaults and lets the controller
// driver apply them. It runs before a device is added and can be called again after a setting
// changed.
int spi_setup(spi_device *spi)
{
    spi_controller *ctlr = spi->ctlr;
    if (((spi->mode & SPIM_TX_DUAL) && (spi->mode & SPIM_TX_QUAD)) ||
        ((spi->mode & SPIM_RX_DUAL) && (spi->mode & SPIM_RX_QUAD))) {
        dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
        return -EINVAL;
    }
    if ((spi->mode & SPIM_3WIRE) && (spi->mode & SPIM_MULTI_LINE))
        return -EINVAL;

    u32 bad = spi->mode & ~(ctlr->mode_caps | SPIM_CS_WORD);
    // A select on a numbered GPIO line can be driven to either level by software, so the
    // controller itself need not support active-high.
    if (spi->cs_gpio_num >= 0 && spi->cs_gpio_num < 512)
        bad &= ~SPIM_CS_HIGH;
    // Extra data lines only add speed, so unsupported ones are dropped with a warning and the
    // device runs on fewer lines. Other unsupported bits change what is on the wire and are
    // refused below.
    if (bad & SPIM_MULTI_LINE) {
        dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", bad & SPIM_MULTI_LINE);
        spi->mode &= ~(bad & SPIM_MULTI_LINE);
        bad &= ~SPIM_MULTI_LINE;
    }
    if (bad) {
        dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad);
        return -EINVAL;
    }

    if (!spi->bits_per_word)
        spi->bits_per_word = 8;
    // Bit n-1 of the mask stands for words of n bits, so 8-bit words need bit 7. The test against
    // 32 comes first to keep the shift in range. A zero mask means the controller states no
    // limits.
    if (ctlr->word_size_mask &&
        (spi->bits_per_word > 32 || !(ctlr->word_size_mask & (1u << (spi->bits_per_word - 1)))))
        return -EINVAL;
    if (!spi->max_hz)
        spi->max_hz = ctlr->max_hz;

    int status = 0;
    // One lock covers the driver's callback and the chip-select change, so two setups on a
    // controller do not mix. The select is driven even if the callback failed, and the callback's
    // status is what gets returned.
    mutex_lock(&ctlr->io_lock);
    if (ctlr->setup_device)
        status = ctlr->setup_device(spi);
    spi_cs_drive(spi, false, true);
    mutex_unlock(&ctlr->io_lock);

    // A single device asking for realtime switches the pump for the whole controller, and this
    // function does not switch it back.
    if (spi->rt_pump && !ctlr->rt_pump) {
        dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
        ctlr->rt_pump = true;
        if (ctlr->pump_worker && ctlr->pump_worker->task)
            sched_set_fifo(ctlr->pump_worker->task);
    }
    return status;
}

// A controller with its own timing callback decides alone. Otherwise the delays are kept for
// software to apply.
int spi_set_cs_timing(spi_device *spi, spi_delay_spec *setup, spi_delay_spec *hold,
                      spi_delay_spec *inactive)
{
    spi_controller *ctlr = spi->ctlr;
    if (ctlr->cs_timing)
        return ctlr->cs_timing(spi, setup, hold, inactive);
    // A delay counted in clock cycles needs the controller's hardware, so it is refused before any
    // of the three values is stored.
    if ((setup && setup->unit == SPI_DELAY_UNIT_SCK) || (hold && hold->unit == SPI_DELAY_UNIT_SCK) ||
        (inactive && inactive->unit == SPI_DELAY_UNIT_SCK)) {
        dev_err(&spi->dev, "Clock-cycle delays for CS not supported in SW mode\n");
        return -ENOTSUPP;
    }
    // The values live on the controller and not on the device, so a later call for another device
    // replaces them. A null argument resets its delay to zero.
    ctlr->cs_setup_delay = setup ? *setup : spi_delay_spec{};
    ctlr->cs_hold_delay = hold ? *hold : spi_delay_spec{};
    ctlr->cs_idle_delay = inactive ? *inactive : spi_delay_spec{};
    return 0;
}

// ---- Start-up ----

int spi_core_init()
{
    // Allocated once at start-up, so small transfers have a heap buffer ready and need not use the
    // stack.
    spi_bounce_buf = static_cast<u8 *>(kmalloc(SPI_BOUNCE_SIZE, GFP_KERNEL));
    if (!spi_bounce_buf)
        return -ENOMEM;
    int status = bus_register(&spi_bus_type);
    if (status)
        goto free_buf;
    // The class follows the bus, and the labels below undo in the opposite order. The buffer
    // pointer is cleared after the free so that it does not dangle.
    status = class_register(&spi_controller_class);
    if (status)
        goto bus;
    return 0;
bus:
    bus_unregister(&spi_bus_type);
free_buf:
    kfree(spi_bounce_buf);
    spi_bounce_buf = nullptr;
    return status;
}
// This start-up level runs before the device level at which controller drivers usually register,
// so the bus and the class already exist for them.
postcore_startup_call(spi_core_init);
