// The MDIO bus core: bus records and their registration with the address
// scan, counted register access under the bus lock, the per-address device
// map, plain MDIO devices and drivers, board descriptions and the
// "mdio_bus" class with its statistics files.
#include <morvu/phy.h>
#include <morvu/of.h>
#include <morvu/of_device.h>
#include <morvu/gpio_consumer.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/sysfs.h>
#include <morvu/delay.h>
#include <morvu/timer.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

void mdio_flexible_delay(unsigned long d)
{
    if (d <= 10)
        udelay(d);
    else if (d <= 20000)
        usleep_range(d, 2 * d);
    else
        msleep((u32)((d + 999) / 1000));
}

// Statistics files: one record per file, the address (-1 for the sums over
// all addresses) and the counter.
namespace {

enum stat_field { STAT_TRANSFERS, STAT_ERRORS, STAT_WRITES, STAT_READS };
constexpr const char *stat_names[4] = {"transfers", "errors", "writes", "reads"};

struct mdio_stat_attr {
    dev_attribute attr;
    int addr;
    int field;
};

u64 stat_value(const mdio_addr_counters *c, int field)
{
    switch (field) {
    case STAT_TRANSFERS:
        return c->transfers;
    case STAT_ERRORS:
        return c->errors;
    case STAT_WRITES:
        return c->writes;
    default:
        return c->reads;
    }
}

u64 bus_stat(const mii_bus *bus, int addr, int field)
{
    if (addr >= 0)
        return stat_value(&bus->stats[addr], field);
    u64 sum = 0;
    for (int i = 0; i < PHY_MAX_ADDR; i++)
        sum += stat_value(&bus->stats[i], field);
    return sum;
}

ssize_t bus_stat_show(device *dev, dev_attribute *attr, char *buf)
{
    mii_bus *bus = container_of(dev, mii_bus, dev);
    mdio_stat_attr *sa = container_of(attr, mdio_stat_attr, attr);
    return sysfs_emit(buf, "%llu\n", (unsigned long long)bus_stat(bus, sa->addr, sa->field));
}

ssize_t device_stat_show(device *dev, dev_attribute *attr, char *buf)
{
    mdio_device *mdiodev = to_mdio_device(dev);
    mdio_stat_attr *sa = container_of(attr, mdio_stat_attr, attr);
    return sysfs_emit(buf, "%llu\n", (unsigned long long)stat_value(&mdiodev->bus->stats[mdiodev->addr], sa->field));
}

constexpr int BUS_STAT_FILES = 4 + 4 * PHY_MAX_ADDR;
static_assert(BUS_STAT_FILES == 132);

constinit char bus_stat_names[BUS_STAT_FILES][16] = {};
constinit mdio_stat_attr bus_stat_attrs[BUS_STAT_FILES] = {};
constinit attribute *bus_stat_list[BUS_STAT_FILES + 1] = {};
constinit attribute_group bus_stat_group = {"statistics", nullptr, nullptr, bus_stat_list, nullptr};
constinit const attribute_group *bus_groups[2] = {&bus_stat_group, nullptr};

constinit mdio_stat_attr dev_stat_attrs[4] = {};
constinit attribute *dev_stat_list[5] = {};
constinit attribute_group dev_stat_group = {"statistics", nullptr, nullptr, dev_stat_list, nullptr};
constinit const attribute_group *dev_groups[2] = {&dev_stat_group, nullptr};

void stat_files_init()
{
    for (int i = 0; i < BUS_STAT_FILES; i++) {
        int addr = i < 4 ? -1 : (i - 4) / 4;
        int field = i % 4;
        if (addr < 0)
            (void)strscpy(bus_stat_names[i], stat_names[field], sizeof(bus_stat_names[i]));
        else
            snprintf(bus_stat_names[i], sizeof(bus_stat_names[i]), "%s_%d", stat_names[field], addr);
        bus_stat_attrs[i].attr.attr.name = bus_stat_names[i];
        bus_stat_attrs[i].attr.attr.mode = 0444;
        bus_stat_attrs[i].attr.show = bus_stat_show;
        bus_stat_attrs[i].addr = addr;
        bus_stat_attrs[i].field = field;
        bus_stat_list[i] = &bus_stat_attrs[i].attr.attr;
    }
    for (int i = 0; i < 4; i++) {
        dev_stat_attrs[i].attr.attr.name = stat_names[i];
        dev_stat_attrs[i].attr.attr.mode = 0444;
        dev_stat_attrs[i].attr.show = device_stat_show;
        dev_stat_attrs[i].field = i;
        dev_stat_list[i] = &dev_stat_attrs[i].attr.attr;
    }
}

void mdiobus_release(device *d)
{
    mii_bus *bus = container_of(d, mii_bus, dev);
    BUG_ON(bus->state != MDIOBUS_RELEASED && bus->state != MDIOBUS_ALLOCATED);
    kfree(bus);
}

constinit device_class mdio_bus_class = {
    .name = "mdio_bus",
    .dev_groups = bus_groups,
    .dev_release = mdiobus_release,
};

int mdio_bus_match(device *dev, device_driver *drv)
{
    mdio_device *mdio = to_mdio_device(dev);
    if (of_driver_match_device(dev, drv))
        return 1;
    if (mdio->bus_match)
        return mdio->bus_match(dev, drv);
    return 0;
}

int mdio_uevent(device *dev, uevent_env *env)
{
    int rc = of_device_uevent_modalias(dev, env);
    return rc == -ENODEV ? 0 : rc;
}

} // namespace

bus_type mdio_bus_type = {
    .name = "mdio_bus",
    .dev_groups = dev_groups,
    .match = mdio_bus_match,
    .uevent = mdio_uevent,
};

// Bus records.

mii_bus *mdiobus_alloc_size(size_t size)
{
    size_t aligned = (sizeof(mii_bus) + 31) & ~(size_t)31;
    size_t alloc = size ? aligned + size : sizeof(mii_bus);
    if (size && size > (size_t)-1 - aligned)
        return nullptr;
    mii_bus *bus = static_cast<mii_bus *>(kzalloc(alloc, GFP_KERNEL));
    if (!bus)
        return nullptr;
    bus->state = MDIOBUS_ALLOCATED;
    if (size)
        bus->priv = reinterpret_cast<char *>(bus) + aligned;
    for (int i = 0; i < PHY_MAX_ADDR; i++)
        bus->irq[i] = PHY_POLL;
    return bus;
}

void mdiobus_free(mii_bus *bus)
{
    if (bus->state == MDIOBUS_ALLOCATED) {
        kfree(bus);
        return;
    }
    BUG_ON(bus->state != MDIOBUS_UNREGISTERED);
    bus->state = MDIOBUS_RELEASED;
    put_device(&bus->dev);
}

namespace {

int match_bus_name(device *dev, const void *name) { return strcmp(dev_name(dev), static_cast<const char *>(name)) == 0; }
int match_bus_node(device *dev, const void *np) { return dev->of_node == np; }

// Creates a plain MDIO device from a board description.
int bus_match_board(device *dev, device_driver *drv)
{
    mdio_device *mdio = to_mdio_device(dev);
    if (to_mdio_driver(drv)->flags & MDIO_DEVICE_IS_PHY)
        return 0;
    return strcmp(mdio->modalias, drv->name) == 0;
}

int mdiobus_create_device(mii_bus *bus, const mdio_board_spec *bi)
{
    mdio_device *mdiodev = mdio_device_create(bus, bi->mdio_addr);
    if (IS_ERR(mdiodev))
        return -ENODEV;
    (void)strscpy(mdiodev->modalias, bi->modalias, sizeof(mdiodev->modalias));
    mdiodev->bus_match = bus_match_board;
    mdiodev->dev.platform_data = const_cast<void *>(bi->platform_data);
    int ret = mdio_device_register(mdiodev);
    if (ret)
        mdio_device_free(mdiodev);
    return ret;
}

} // namespace

mii_bus *mdio_find_bus(const char *mdio_name)
{
    device *d = class_find_device(&mdio_bus_class, nullptr, mdio_name, match_bus_name);
    return d ? container_of(d, mii_bus, dev) : nullptr;
}

mii_bus *of_mdio_find_bus(of_node *mdio_bus_np)
{
    if (!mdio_bus_np)
        return nullptr;
    device *d = class_find_device(&mdio_bus_class, nullptr, mdio_bus_np, match_bus_node);
    return d ? container_of(d, mii_bus, dev) : nullptr;
}

phy_device *mdiobus_scan(mii_bus *bus, int addr)
{
    phy_device *phydev;
    switch (bus->probe_capabilities) {
    case MDIOBUS_NO_CAP:
    case MDIOBUS_C22:
        phydev = get_phy_device(bus, addr, false);
        break;
    case MDIOBUS_C45:
        phydev = get_phy_device(bus, addr, true);
        break;
    case MDIOBUS_C22_C45:
        phydev = get_phy_device(bus, addr, false);
        if (IS_ERR(phydev))
            phydev = get_phy_device(bus, addr, true);
        break;
    default:
        return ERR_PTR<phy_device>(-ENODEV);
    }
    if (IS_ERR(phydev))
        return phydev;

    // A PHY found by scanning takes the tree node that names its address.
    if (!phydev->mdio.dev.of_node && bus->dev.of_node) {
        for (of_node *child = of_get_next_available_child(bus->dev.of_node, nullptr); child;
             child = of_get_next_available_child(bus->dev.of_node, child)) {
            u32 reg;
            if (of_property_read_u32(child, "reg", &reg)) {
                dev_err(&phydev->mdio.dev, "%s has invalid PHY address\n", child->full_name);
                continue;
            }
            if (reg >= PHY_MAX_ADDR) {
                dev_err(&phydev->mdio.dev, "%s PHY address %i is too large\n", child->full_name, (int)reg);
                continue;
            }
            if ((int)reg == addr) {
                phydev->mdio.dev.of_node = child;
                phydev->mdio.dev.fwnode = of_fwnode_handle(child);
                break;
            }
        }
    }

    if (phy_device_register(phydev)) {
        phy_device_free(phydev);
        return ERR_PTR<phy_device>(-ENODEV);
    }
    return phydev;
}

int __mdiobus_register(mii_bus *bus, module *owner)
{
    if (!bus || !bus->name || !bus->read || !bus->write)
        return -EINVAL;
    BUG_ON(bus->state != MDIOBUS_ALLOCATED && bus->state != MDIOBUS_UNREGISTERED);

    bus->owner = owner;
    bus->dev.parent = bus->parent;
    bus->dev.class_ = &mdio_bus_class;
    bus->dev.groups = nullptr;
    if (dev_set_name(&bus->dev, "%s", bus->id))
        return -ENOMEM;

    // From here a failure leaves the record to mdiobus_free's device path.
    bus->state = MDIOBUS_UNREGISTERED;
    // A bus registered before (or whose registration failed) keeps its
    // initialised device: add it again rather than initialise it twice.
    int reg = bus->dev.kobj.state_initialized ? device_add(&bus->dev) : device_register(&bus->dev);
    if (reg) {
        pr_err("libphy: mii_bus %s failed to register\n", bus->id);
        return -EINVAL;
    }

    mutex_init(&bus->mdio_lock);
    mutex_init(&bus->shared_lock);

    gpio_desc *gpiod = devm_gpiod_get_optional(&bus->dev, "reset", GPIOD_OUT_LOW);
    if (IS_ERR(gpiod)) {
        int err = (int)PTR_ERR(gpiod);
        dev_err(&bus->dev, "mii_bus %s couldn't get reset GPIO\n", bus->id);
        device_del(&bus->dev);
        return err;
    }
    if (gpiod) {
        bus->reset_gpiod = gpiod;
        gpiod_set_value(gpiod, 1);
        mdio_flexible_delay((unsigned int)bus->reset_delay_us);
        gpiod_set_value(gpiod, 0);
        if (bus->reset_post_delay_us > 0)
            mdio_flexible_delay((unsigned long)bus->reset_post_delay_us);
    }

    int err = 0;
    if (bus->reset) {
        err = bus->reset(bus);
        if (err)
            goto error_reset_gpiod;
    }

    for (int i = 0; i < PHY_MAX_ADDR; i++) {
        if (bus->phy_mask & (1u << i))
            continue;
        phy_device *phydev = mdiobus_scan(bus, i);
        if (IS_ERR(phydev) && PTR_ERR(phydev) != -ENODEV) {
            err = (int)PTR_ERR(phydev);
            // Take down what the scan found below the failing address.
            while (--i >= 0) {
                mdio_device *mdiodev = bus->mdio_map[i];
                if (!mdiodev)
                    continue;
                mdiodev->device_remove(mdiodev);
                mdiodev->device_free(mdiodev);
            }
            goto error_reset_gpiod;
        }
    }

    mdiobus_setup_mdiodev_from_board_info(bus, mdiobus_create_device);
    bus->state = MDIOBUS_REGISTERED;
    return 0;

error_reset_gpiod:
    if (bus->reset_gpiod)
        gpiod_set_value(bus->reset_gpiod, 1);
    device_del(&bus->dev);
    return err;
}

void mdiobus_unregister(mii_bus *bus)
{
    if (WARN_ON_ONCE(bus->state != MDIOBUS_REGISTERED))
        return;
    bus->state = MDIOBUS_UNREGISTERED;
    for (int i = 0; i < PHY_MAX_ADDR; i++) {
        mdio_device *mdiodev = bus->mdio_map[i];
        if (!mdiodev)
            continue;
        if (mdiodev->reset_gpio)
            devm_gpiod_put(&mdiodev->dev, mdiodev->reset_gpio);
        mdiodev->device_remove(mdiodev);
        mdiodev->device_free(mdiodev);
    }
    if (bus->reset_gpiod)
        gpiod_set_value(bus->reset_gpiod, 1);
    device_del(&bus->dev);
}

void mdio_bus_exit()
{
    class_unregister(&mdio_bus_class);
    bus_unregister(&mdio_bus_type);
}

int mdio_core_startup()
{
    stat_files_init();
    int ret = class_register(&mdio_bus_class);
    if (ret)
        return ret;
    ret = bus_register(&mdio_bus_type);
    if (ret)
        class_unregister(&mdio_bus_class);
    return ret;
}

// Counted register access.

namespace {

void account(mii_bus *bus, int addr, int ret, bool write)
{
    if ((unsigned)addr >= PHY_MAX_ADDR)
        return;
    mdio_addr_counters *c = &bus->stats[addr];
    c->transfers++;
    if (ret < 0)
        c->errors++;
    else if (write)
        c->writes++;
    else
        c->reads++;
}

} // namespace

int __mdiobus_read(mii_bus *bus, int addr, u32 regnum)
{
    WARN_ON_ONCE(!mutex_is_locked(&bus->mdio_lock));
    int ret = bus->read(bus, addr, (int)regnum);
    account(bus, addr, ret, false);
    return ret;
}

int __mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val)
{
    WARN_ON_ONCE(!mutex_is_locked(&bus->mdio_lock));
    int ret = bus->write(bus, addr, (int)regnum, val);
    account(bus, addr, ret, true);
    return ret;
}

int __mdiobus_modify_changed(mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set)
{
    int ret = __mdiobus_read(bus, addr, regnum);
    if (ret < 0)
        return ret;
    int nv = (ret & ~mask) | set;
    if (nv == ret)
        return 0;
    ret = __mdiobus_write(bus, addr, regnum, (u16)nv);
    return ret < 0 ? ret : 1;
}

int mdiobus_read(mii_bus *bus, int addr, u32 regnum)
{
    mutex_lock(&bus->mdio_lock);
    int ret = __mdiobus_read(bus, addr, regnum);
    mutex_unlock(&bus->mdio_lock);
    return ret;
}

int mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val)
{
    mutex_lock(&bus->mdio_lock);
    int ret = __mdiobus_write(bus, addr, regnum, val);
    mutex_unlock(&bus->mdio_lock);
    return ret;
}

// One processor, no lock checker: nesting needs nothing more.
int mdiobus_read_nested(mii_bus *bus, int addr, u32 regnum) { return mdiobus_read(bus, addr, regnum); }
int mdiobus_write_nested(mii_bus *bus, int addr, u32 regnum, u16 val) { return mdiobus_write(bus, addr, regnum, val); }

int mdiobus_modify(mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set)
{
    mutex_lock(&bus->mdio_lock);
    int ret = __mdiobus_modify_changed(bus, addr, regnum, mask, set);
    mutex_unlock(&bus->mdio_lock);
    return ret < 0 ? ret : 0;
}

// The device map.

int mdiobus_register_device(mdio_device *mdiodev)
{
    mii_bus *bus = mdiodev->bus;
    if (bus->mdio_map[mdiodev->addr])
        return -EBUSY;
    if (mdiodev->flags & MDIO_DEVICE_FLAG_PHY) {
        gpio_desc *gpiod = devm_gpiod_get_optional(&mdiodev->dev, "reset", GPIOD_OUT_LOW);
        if (IS_ERR(gpiod))
            return (int)PTR_ERR(gpiod);
        mdiodev->reset_gpio = gpiod;
        mdiodev->reset_ctrl = nullptr;
        mdio_device_reset(mdiodev, 1);
    }
    bus->mdio_map[mdiodev->addr] = mdiodev;
    return 0;
}

int mdiobus_unregister_device(mdio_device *mdiodev)
{
    if (mdiodev->bus->mdio_map[mdiodev->addr] != mdiodev)
        return -EINVAL;
    mdiodev->bus->mdio_map[mdiodev->addr] = nullptr;
    return 0;
}

phy_device *mdiobus_get_phy(mii_bus *bus, int addr)
{
    if ((unsigned)addr >= PHY_MAX_ADDR)
        return nullptr;
    mdio_device *mdiodev = bus->mdio_map[addr];
    if (!mdiodev || !(mdiodev->flags & MDIO_DEVICE_FLAG_PHY))
        return nullptr;
    return container_of(mdiodev, phy_device, mdio);
}

bool mdiobus_is_registered_device(mii_bus *bus, int addr) { return bus->mdio_map[addr] != nullptr; }

// Plain MDIO devices.

namespace {

void mdio_device_release(device *dev) { kfree(to_mdio_device(dev)); }

int mdio_probe(device *dev)
{
    mdio_device *mdiodev = to_mdio_device(dev);
    mdio_driver *mdiodrv = to_mdio_driver(dev->driver);
    mdio_device_reset(mdiodev, 0);
    if (mdiodrv->probe) {
        int err = mdiodrv->probe(mdiodev);
        if (err) {
            mdio_device_reset(mdiodev, 1);
            return err;
        }
    }
    return 0;
}

int mdio_remove(device *dev)
{
    mdio_device *mdiodev = to_mdio_device(dev);
    mdio_driver *mdiodrv = to_mdio_driver(dev->driver);
    if (mdiodrv->remove)
        mdiodrv->remove(mdiodev);
    mdio_device_reset(mdiodev, 1);
    return 0;
}

void mdio_shutdown(device *dev)
{
    mdio_driver *mdiodrv = to_mdio_driver(dev->driver);
    if (mdiodrv->shutdown)
        mdiodrv->shutdown(to_mdio_device(dev));
}

} // namespace

void mdio_device_free(mdio_device *mdiodev) { put_device(&mdiodev->dev); }

void mdio_device_remove(mdio_device *mdiodev)
{
    device_del(&mdiodev->dev);
    (void)mdiobus_unregister_device(mdiodev);
}

mdio_device *mdio_device_create(mii_bus *bus, int addr)
{
    mdio_device *mdiodev = static_cast<mdio_device *>(kzalloc(sizeof(*mdiodev), GFP_KERNEL));
    if (!mdiodev)
        return ERR_PTR<mdio_device>(-ENOMEM);
    mdiodev->dev.release = mdio_device_release;
    mdiodev->dev.parent = &bus->dev;
    mdiodev->dev.bus = &mdio_bus_type;
    mdiodev->device_free = mdio_device_free;
    mdiodev->device_remove = mdio_device_remove;
    mdiodev->bus = bus;
    mdiodev->addr = addr;
    device_initialize(&mdiodev->dev);
    if (dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr)) {
        put_device(&mdiodev->dev);
        return ERR_PTR<mdio_device>(-ENOMEM);
    }
    return mdiodev;
}

int mdio_device_register(mdio_device *mdiodev)
{
    int err = mdiobus_register_device(mdiodev);
    if (err)
        return err;
    err = device_add(&mdiodev->dev);
    if (err) {
        pr_err("libphy: MDIO %d failed to add\n", mdiodev->addr);
        (void)mdiobus_unregister_device(mdiodev);
        return err;
    }
    return 0;
}

void mdio_device_reset(mdio_device *mdiodev, int value)
{
    if (!mdiodev->reset_gpio && !mdiodev->reset_ctrl)
        return;
    if (mdiodev->reset_gpio)
        gpiod_set_value(mdiodev->reset_gpio, value);
    unsigned int d = value ? mdiodev->reset_assert_delay : mdiodev->reset_deassert_delay;
    if (d)
        mdio_flexible_delay(d);
}

int mdio_driver_register(mdio_driver *drv)
{
    drv->driver.bus = &mdio_bus_type;
    drv->driver.probe = mdio_probe;
    drv->driver.remove = mdio_remove;
    drv->driver.shutdown = mdio_shutdown;
    int ret = driver_register(&drv->driver);
    if (ret)
        pr_err("libphy: %s: Error %d in registering driver\n", drv->driver.name, ret);
    return ret;
}

void mdio_driver_unregister(mdio_driver *drv) { driver_unregister(&drv->driver); }

// Board descriptions: copies, never removed.

namespace {

struct board_entry {
    list_head list;
    mdio_board_spec spec;
};

DEFINE_MUTEX(mdio_board_lock);
constinit list_head mdio_board_specs = LIST_HEAD_INIT(mdio_board_specs);

} // namespace

int mdiobus_register_board_info(const mdio_board_spec *info, unsigned int n)
{
    size_t bytes;
    if (__builtin_mul_overflow((size_t)n, sizeof(board_entry), &bytes))
        return -ENOMEM;
    board_entry *be = static_cast<board_entry *>(kcalloc(n ? n : 1, sizeof(*be), GFP_KERNEL));
    if (!be)
        return -ENOMEM;
    for (unsigned int i = 0; i < n; i++) {
        be[i].spec = info[i];
        mutex_lock(&mdio_board_lock);
        list_add_tail(&be[i].list, &mdio_board_specs);
        mutex_unlock(&mdio_board_lock);
    }
    if (!n)
        kfree(be);
    return 0;
}

int mdiobus_setup_mdiodev_from_board_info(mii_bus *bus, int (*cb)(mii_bus *bus, const mdio_board_spec *bi))
{
    mutex_lock(&mdio_board_lock);
    for (list_head *p = mdio_board_specs.next; p != &mdio_board_specs; p = p->next) {
        board_entry *be = container_of(p, board_entry, list);
        if (!be->spec.bus_id || strcmp(bus->id, be->spec.bus_id))
            continue;
        mutex_unlock(&mdio_board_lock);
        (void)cb(bus, &be->spec);
        mutex_lock(&mdio_board_lock);
    }
    mutex_unlock(&mdio_board_lock);
    return 0;
}
