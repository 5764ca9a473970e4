// The I2C bus core: adapter numbering and registration, clients from the
// tree, the board list, user space and detection, driver binding.
#include <morvu/i2c.h>
#include <morvu/idr.h>
#include <morvu/rwsem.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/of.h>
#include <morvu/of_device.h>
#include <morvu/of_irq.h>
#include <morvu/irq.h>
#include <morvu/irqdomain.h>
#include <morvu/interrupt.h>
#include <morvu/ioport.h>
#include <morvu/property.h>
#include <morvu/module.h>
#include <morvu/devres.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>

namespace {

DEFINE_IDR(i2c_adapter_ids);
DEFINE_MUTEX(i2c_core_lock);
bool i2c_registered;

struct i2c_board_record {
    list_head link;
    int busnum;
    i2c_client_spec spec;
};
LIST_HEAD(__i2c_board_list);
DECLARE_RWSEM(__i2c_board_lock);

constexpr int HOST_NOTIFY_IRQS = 120;
// The trigger bits of an interrupt resource.
constexpr unsigned long IRQ_RESOURCE_TRIGGER = 0xff;

} // namespace

int __i2c_first_dynamic_bus_num;

u16 i2c_encoded_address(const i2c_client *client)
{
    u16 addr = client->address;
    if (client->flags & I2C_CLIENT_TEN)
        addr |= I2C_ADDR_OFFSET_TEN_BIT;
    if (client->flags & I2C_CLIENT_TARGET)
        addr |= I2C_ADDR_OFFSET_TARGET;
    return addr;
}

i2c_client *i2c_verify_client(device *dev)
{
    return dev && dev->kind == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}

i2c_adapter *i2c_verify_adapter(device *dev)
{
    return dev && dev->kind == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}

const i2c_id_entry *i2c_match_id(const i2c_id_entry *id, const i2c_client *client)
{
    if (!id || !client)
        return nullptr;
    for (; id->name[0]; id++)
        if (!strcmp(client->name, id->name))
            return id;
    return nullptr;
}

namespace {

// Bus type.

int i2c_bus_match(device *dev, device_driver *drv)
{
    i2c_client *client = i2c_verify_client(dev);
    if (!client)
        return 0;
    if (i2c_of_match_device(drv->of_match_table, client))
        return 1;
    return i2c_match_id(to_i2c_driver(drv)->id_list, client) != nullptr;
}

int i2c_bus_probe(device *dev)
{
    i2c_client *client = i2c_verify_client(dev);
    if (!client)
        return 0;
    i2c_client_driver *driver = to_i2c_driver(dev->driver);

    client->irq = client->given_irq;
    if (!client->irq) {
        int irq = 0;
        if ((client->flags & I2C_CLIENT_HOST_NOTIFY) && !(client->flags & I2C_CLIENT_TEN) &&
            client->adapter->notify_irq_domain) {
            irq = (int)irq_create_mapping(client->adapter->notify_irq_domain, client->address);
            if (!irq)
                irq = -ENXIO;
        } else if (dev->of_node) {
            irq = of_irq_get_byname(dev->of_node, "irq");
            if (irq == -EINVAL || irq == -ENODATA)
                irq = of_irq_get(dev->of_node, 0);
        }
        if (irq == -EPROBE_DEFER)
            return irq;
        client->irq = irq < 0 ? 0 : irq;
    }

    if (!driver->id_list && !i2c_of_match_device(dev->driver->of_match_table, client))
        return -ENODEV;

    // There is no system sleep here to wake from; only a missing wake-up
    // line provider defers the probe.
    if ((client->flags & I2C_CLIENT_WAKE) && dev->of_node) {
        int wakeirq = of_irq_get_byname(dev->of_node, "wakeup");
        if (wakeirq == -EPROBE_DEFER)
            return wakeirq;
    }

    if (driver->probe)
        return driver->probe(client);
    if (driver->probe_with_id)
        return driver->probe_with_id(client, i2c_match_id(driver->id_list, client));
    return -EINVAL;
}

int i2c_bus_remove(device *dev)
{
    i2c_client *client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return 0;
    i2c_client_driver *driver = to_i2c_driver(dev->driver);
    int status = 0;
    if (driver->remove)
        status = driver->remove(client);
    client->irq = 0;
    return status;
}

void i2c_bus_shutdown(device *dev)
{
    i2c_client *client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return;
    i2c_client_driver *driver = to_i2c_driver(dev->driver);
    if (driver->shutdown)
        driver->shutdown(client);
    else if (client->irq > 0)
        disable_irq(client->irq);
}

} // namespace

bus_type i2c_bus_type = {
    .name = "i2c",
    .match = i2c_bus_match,
    .probe = i2c_bus_probe,
    .remove = i2c_bus_remove,
    .shutdown = i2c_bus_shutdown,
};

namespace {

// Client device type.

ssize_t name_show(device *dev, dev_attribute *, char *buf)
{
    if (i2c_client *c = i2c_verify_client(dev))
        return scnprintf(buf, 4096, "%s\n", c->name);
    return scnprintf(buf, 4096, "%s\n", to_i2c_adapter(dev)->name);
}

ssize_t modalias_show(device *dev, dev_attribute *, char *buf)
{
    ssize_t len = of_device_modalias(dev, buf, 4096);
    if (len != -ENODEV)
        return len;
    return scnprintf(buf, 4096, "%s%s\n", "i2c:", to_i2c_client(dev)->name);
}

int i2c_client_uevent(device *dev, uevent_env *env)
{
    int rc = of_device_uevent_modalias(dev, env);
    if (rc != -ENODEV)
        return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", "i2c:", to_i2c_client(dev)->name);
}

void i2c_client_dev_release(device *dev) { kfree(to_i2c_client(dev)); }

constinit dev_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
constinit dev_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
constinit attribute *i2c_client_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
constinit attribute_group i2c_client_group = {.name = nullptr,
                                              .is_visible = nullptr,
                                              .is_bin_visible = nullptr,
                                              .attrs = i2c_client_attrs,
                                              .bin_attrs = nullptr};
constinit const attribute_group *i2c_client_groups[] = {&i2c_client_group, nullptr};

ssize_t new_device_store(device *dev, dev_attribute *, const char *buf, size_t count);
ssize_t delete_device_store(device *dev, dev_attribute *, const char *buf, size_t count);

constinit dev_attribute dev_attr_new_device = {{"new_device", 0200}, nullptr, new_device_store};
constinit dev_attribute dev_attr_delete_device = {{"delete_device", 0200}, nullptr,
                                                  delete_device_store};
constinit attribute *i2c_adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr,
                                            &dev_attr_delete_device.attr, nullptr};
constinit attribute_group i2c_adapter_group = {.name = nullptr,
                                               .is_visible = nullptr,
                                               .is_bin_visible = nullptr,
                                               .attrs = i2c_adapter_attrs,
                                               .bin_attrs = nullptr};
constinit const attribute_group *i2c_adapter_groups[] = {&i2c_adapter_group, nullptr};

void i2c_adapter_dev_release(device *dev) { complete(&to_i2c_adapter(dev)->release_done); }

} // namespace

const device_kind i2c_client_type = {
    .name = nullptr,
    .groups = i2c_client_groups,
    .uevent = i2c_client_uevent,
    .release = i2c_client_dev_release,
};

const device_kind i2c_adapter_type = {
    .name = nullptr,
    .groups = i2c_adapter_groups,
    .release = i2c_adapter_dev_release,
};

int i2c_check_addr_validity(unsigned int addr, unsigned short flags)
{
    if (flags & I2C_CLIENT_TEN) {
        if (addr > 0x3ff)
            return -EINVAL;
    } else if (addr == 0x00 || addr > 0x7f) {
        return -EINVAL;
    }
    return 0;
}

namespace {

// Addresses the scans may probe: the reserved ranges stay alone.
int i2c_check_7bit_addr_validity_strict(unsigned short addr)
{
    return addr < 0x08 || addr > 0x77 ? -EINVAL : 0;
}

int check_child_busy(device *dev, void *addrp)
{
    i2c_client *client = i2c_verify_client(dev);
    if (client && i2c_encoded_address(client) == *static_cast<u16 *>(addrp))
        return -EBUSY;
    return 0;
}

int check_busy_below(device *dev, void *addrp);

int check_busy_below(device *dev, void *addrp)
{
    int result = check_child_busy(dev, addrp);
    if (!result && !i2c_verify_client(dev))
        result = device_for_each_child(dev, addrp, check_busy_below);
    return result;
}

i2c_adapter *parent_adapter(i2c_adapter *adap)
{
    return adap->dev.parent ? i2c_verify_adapter(adap->dev.parent) : nullptr;
}

int check_busy_above(i2c_adapter *adap, u16 addr)
{
    i2c_adapter *parent = parent_adapter(adap);
    int result = device_for_each_child(&adap->dev, &addr, check_child_busy);
    if (!result && parent)
        result = check_busy_above(parent, addr);
    return result;
}

int i2c_address_busy(i2c_adapter *adap, u16 encoded)
{
    i2c_adapter *parent = parent_adapter(adap);
    int result = 0;
    if (parent)
        result = check_busy_above(parent, encoded);
    if (!result)
        result = device_for_each_child(&adap->dev, &encoded, check_busy_below);
    return result;
}

} // namespace

i2c_client *i2c_new_client_device(i2c_adapter *adap, const i2c_client_spec *spec)
{
    auto *client = static_cast<i2c_client *>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!client)
        return static_cast<i2c_client *>(ERR_PTR(-ENOMEM));

    client->adapter = adap;
    client->dev.platform_data = spec->board_data;
    client->flags = spec->flags;
    client->given_irq = spec->irq;
    if (!client->given_irq && spec->resources) {
        for (int i = 0; i < spec->resource_count; i++) {
            const resource_node *r = &spec->resources[i];
            if (!(r->flags & IORESOURCE_IRQ))
                continue;
            client->given_irq = (int)r->start;
            if (r->flags & IRQ_RESOURCE_TRIGGER)
                irq_set_irq_type((unsigned int)r->start, (unsigned int)(r->flags & IRQ_RESOURCE_TRIGGER));
            break;
        }
    }
    client->address = spec->address;
    strlcpy(client->name, spec->type, sizeof(client->name));
    INIT_LIST_HEAD(&client->auto_link);

    int status = i2c_check_addr_validity(client->address, client->flags);
    if (status) {
        dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n",
                client->flags & I2C_CLIENT_TEN ? 10 : 7, client->address);
        kfree(client);
        return static_cast<i2c_client *>(ERR_PTR(status));
    }

    status = i2c_address_busy(adap, i2c_encoded_address(client));
    if (status)
        goto out_err;

    device_initialize(&client->dev);
    client->dev.parent = &adap->dev;
    client->dev.bus = &i2c_bus_type;
    client->dev.kind = &i2c_client_type;
    client->dev.of_node = of_node_get(spec->dt_node);
    client->dev.fwnode = spec->fw_node ? spec->fw_node : of_fwnode_handle(spec->dt_node);
    if (spec->device_name)
        status = dev_set_name(&client->dev, "i2c-%s", spec->device_name);
    else
        status = dev_set_name(&client->dev, "%d-%04x", adap->bus_number,
                              i2c_encoded_address(client));
    if (status)
        goto out_put;

    if (spec->properties) {
        status = device_add_properties(&client->dev, spec->properties);
        if (status) {
            dev_err(&adap->dev, "Failed to add properties to client %s: %d\n", client->name,
                    status);
            goto out_put;
        }
    }

    status = device_add(&client->dev);
    if (status)
        goto out_remove_props;
    return client;

out_remove_props:
    if (spec->properties)
        device_remove_properties(&client->dev);
out_put:
    of_node_put(client->dev.of_node);
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name,
            client->address, status);
    put_device(&client->dev); // the release frees the client
    return static_cast<i2c_client *>(ERR_PTR(status));
out_err:
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name,
            client->address, status);
    kfree(client);
    return static_cast<i2c_client *>(ERR_PTR(status));
}

void i2c_unregister_device(i2c_client *client)
{
    if (IS_ERR_OR_NULL(client))
        return;
    if (of_node *np = client->dev.of_node)
        clear_bit(OF_NODE_POPULATED, &np->flags);
    device_unregister(&client->dev);
}

namespace {

// The core's own driver for placeholder clients.
const i2c_id_entry dummy_id[] = {{"dummy", 0}, {"", 0}};

int dummy_probe(i2c_client *) { return 0; }

i2c_client_driver dummy_driver = {
    .probe = dummy_probe,
    .base_driver = {.name = "dummy"},
    .id_list = dummy_id,
};

} // namespace

i2c_client *i2c_new_dummy_device(i2c_adapter *adap, u16 address)
{
    i2c_client_spec spec = {};
    strlcpy(spec.type, "dummy", sizeof(spec.type));
    spec.address = address;
    return i2c_new_client_device(adap, &spec);
}

namespace {

void devm_i2c_release_dummy(device *, void *res)
{
    i2c_unregister_device(*static_cast<i2c_client **>(res));
}

} // namespace

i2c_client *devm_i2c_new_dummy_device(device *dev, i2c_adapter *adap, u16 address)
{
    auto **slot = static_cast<i2c_client **>(
        devres_alloc(devm_i2c_release_dummy, sizeof(i2c_client *), GFP_KERNEL));
    if (!slot)
        return static_cast<i2c_client *>(ERR_PTR(-ENOMEM));
    i2c_client *client = i2c_new_dummy_device(adap, address);
    if (IS_ERR(client)) {
        devres_free(slot);
        return client;
    }
    *slot = client;
    devres_add(dev, slot);
    return client;
}

i2c_client *i2c_new_ancillary_device(i2c_client *client, const char *name, u16 default_address)
{
    of_node *np = client->dev.of_node;
    u32 addr = default_address;
    if (np) {
        int i = of_property_match_string(np, "reg-names", name);
        if (i >= 0)
            (void)of_property_read_u32_index(np, "reg", (u32)i, &addr);
    }
    return i2c_new_dummy_device(client->adapter, (u16)addr);
}

namespace {

// User-space clients.

ssize_t new_device_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    i2c_adapter *adap = to_i2c_adapter(dev);
    i2c_client_spec spec = {};

    const char *blank = strchr(buf, ' ');
    if (!blank) {
        dev_err(dev, "%s: Missing parameters\n", "new_device");
        return -EINVAL;
    }
    if ((size_t)(blank - buf) > I2C_NAME_SIZE - 1) {
        dev_err(dev, "%s: Invalid device name\n", "new_device");
        return -EINVAL;
    }
    memcpy(spec.type, buf, (size_t)(blank - buf));

    u16 addr = 0;
    char end = 0;
    int res = sscanf(++blank, "%hi%c", &addr, &end);
    if (res < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", "new_device");
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", "new_device");
        return -EINVAL;
    }

    if ((addr & I2C_ADDR_OFFSET_TEN_BIT) == I2C_ADDR_OFFSET_TEN_BIT) {
        spec.address = addr & ~I2C_ADDR_OFFSET_TEN_BIT;
        spec.flags |= I2C_CLIENT_TEN;
    }
    if (addr & I2C_ADDR_OFFSET_TARGET) {
        spec.address = addr & ~I2C_ADDR_OFFSET_TARGET;
        spec.flags |= I2C_CLIENT_TARGET;
    }
    if (!(spec.flags & (I2C_CLIENT_TEN | I2C_CLIENT_TARGET)))
        spec.address = addr;

    i2c_client *client = i2c_new_client_device(adap, &spec);
    if (IS_ERR(client))
        return PTR_ERR(client);

    mutex_lock(&adap->userspace_clients_lock);
    list_add_tail(&client->auto_link, &adap->sysfs_clients);
    mutex_unlock(&adap->userspace_clients_lock);
    dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", spec.type,
             spec.address);
    return (ssize_t)count;
}

ssize_t delete_device_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    i2c_adapter *adap = to_i2c_adapter(dev);
    u16 addr = 0;
    char end = 0;
    int res = sscanf(buf, "%hi%c", &addr, &end);
    if (res < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", "delete_device");
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", "delete_device");
        return -EINVAL;
    }

    ssize_t ret = -ENOENT;
    mutex_lock(&adap->userspace_clients_lock);
    i2c_client *client, *next;
    list_for_each_entry_safe (client, next, &adap->sysfs_clients, auto_link) {
        if (i2c_encoded_address(client) == addr) {
            dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name,
                     client->address);
            list_del(&client->auto_link);
            i2c_unregister_device(client);
            ret = (ssize_t)count;
            break;
        }
    }
    mutex_unlock(&adap->userspace_clients_lock);
    if (ret < 0)
        dev_err(dev, "%s: Can't find device in list\n", "delete_device");
    return ret;
}

// Detection.

int i2c_default_probe(i2c_adapter *adap, u16 addr);

int i2c_detect_address(i2c_client *temp_client, i2c_client_driver *driver)
{
    i2c_adapter *adapter = temp_client->adapter;
    u16 addr = temp_client->address;

    if (i2c_check_7bit_addr_validity_strict(addr)) {
        dev_warn(&adapter->dev, "Invalid probe address 0x%02x\n", addr);
        return -EINVAL;
    }
    if (i2c_address_busy(adapter, addr))
        return 0;
    if (!i2c_default_probe(adapter, addr))
        return 0;

    i2c_client_spec spec = {};
    spec.address = addr;
    int err = driver->detect(temp_client, &spec);
    if (err)
        return err == -ENODEV ? 0 : err;

    if (!spec.type[0]) {
        dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n",
                driver->base_driver.name, addr);
        return 0;
    }
    if (adapter->class_ & I2C_CLASS_DEPRECATED)
        dev_warn(&adapter->dev,
                 "This adapter will soon drop class based instantiation of devices. "
                 "Please make sure client 0x%02x gets instantiated by other means. "
                 "Check 'Documentation/i2c/instantiating-devices.rst' for details.\n",
                 spec.address);
    i2c_client *client = i2c_new_client_device(adapter, &spec);
    if (!IS_ERR(client))
        list_add_tail(&client->auto_link, &driver->detected_clients);
    else
        dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", spec.type, spec.address);
    return 0;
}

int i2c_detect_clients(i2c_adapter *adapter, i2c_client_driver *driver)
{
    const u16 *list = driver->scan_addresses;
    if (!driver->detect || !list)
        return 0;
    if (adapter->class_ == I2C_CLASS_DEPRECATED)
        return 0;
    if (!(adapter->class_ & driver->class_))
        return 0;

    auto *temp = static_cast<i2c_client *>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!temp)
        return -ENOMEM;
    temp->adapter = adapter;
    int err = 0;
    for (int i = 0; list[i] != I2C_CLIENT_END; i++) {
        temp->address = list[i];
        err = i2c_detect_address(temp, driver);
        if (err)
            break;
    }
    kfree(temp);
    return err;
}

int detect_on_adapter(device *dev, void *data)
{
    if (i2c_adapter *adap = i2c_verify_adapter(dev))
        (void)i2c_detect_clients(adap, static_cast<i2c_client_driver *>(data));
    return 0;
}

int detect_with_driver(device_driver *drv, void *data)
{
    (void)i2c_detect_clients(static_cast<i2c_adapter *>(data), to_i2c_driver(drv));
    return 0;
}

int i2c_default_probe(i2c_adapter *adap, u16 addr)
{
    smbus_payload dummy;
    int err;
    if ((addr & ~0x07) == 0x30 || (addr & ~0x0f) == 0x50 ||
        !i2c_check_functionality(adap, I2C_FUNC_SMBUS_QUICK)) {
        if (!i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE)) {
            dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n",
                     addr);
            return 0;
        }
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &dummy);
    } else {
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
    }
    return err >= 0;
}

// Host Notify interrupts: one per 7-bit address.

int host_notify_map(irq_map_domain *d, unsigned int virq, unsigned int)
{
    irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
    (void)d;
    return 0;
}

constexpr irq_domain_ops_table host_notify_ops = {.map = host_notify_map};

int i2c_setup_host_notify_irq_domain(i2c_adapter *adap)
{
    if (!adap->algorithm->supported_functions ||
        !i2c_check_functionality(adap, I2C_FUNC_SMBUS_HOST_NOTIFY))
        return 0;
    irq_map_domain *domain =
        irq_domain_add_linear(adap->dev.parent ? adap->dev.parent->of_node : nullptr,
                              HOST_NOTIFY_IRQS, &host_notify_ops, adap);
    if (!domain)
        return -ENOMEM;
    adap->notify_irq_domain = domain;
    return 0;
}

void i2c_host_notify_irq_teardown(i2c_adapter *adap)
{
    irq_map_domain *domain = adap->notify_irq_domain;
    if (!domain)
        return;
    for (unsigned int hw = 0; hw < HOST_NOTIFY_IRQS; hw++)
        if (unsigned int virq = irq_find_mapping(domain, hw))
            irq_dispose_mapping(virq);
    irq_domain_remove(domain);
    adap->notify_irq_domain = nullptr;
}

// Default bus-lock operations over the adapter's priority-inheriting mutex.

void i2c_adapter_lock_bus(i2c_adapter *adap, unsigned int) { rt_mutex_lock(&adap->bus_mutex); }
int i2c_adapter_trylock_bus(i2c_adapter *adap, unsigned int) { return rt_mutex_trylock(&adap->bus_mutex); }
void i2c_adapter_unlock_bus(i2c_adapter *adap, unsigned int) { rt_mutex_unlock(&adap->bus_mutex); }

constexpr i2c_bus_lock_ops i2c_adapter_lock_ops = {
    .take_bus = i2c_adapter_lock_bus,
    .try_take_bus = i2c_adapter_trylock_bus,
    .release_bus = i2c_adapter_unlock_bus,
};

void i2c_release_number(i2c_adapter *adap)
{
    mutex_lock(&i2c_core_lock);
    (void)idr_remove(&i2c_adapter_ids, (unsigned long)adap->bus_number);
    mutex_unlock(&i2c_core_lock);
}

int i2c_adapter_register_common(i2c_adapter *adap)
{
    int res = -EINVAL;

    if (WARN_ON(!i2c_registered)) {
        res = -EAGAIN;
        goto out_list;
    }
    if (!adap->name[0]) {
        pr_warn("i2c adapter has no name\n");
        goto out_list;
    }
    if (!adap->algorithm) {
        pr_err("i2c-core: adapter '%s': no algo supplied!\n", adap->name);
        goto out_list;
    }

    if (!adap->bus_lock_ops)
        adap->bus_lock_ops = &i2c_adapter_lock_ops;
    adap->lock_state_bits = 0;
    rt_mutex_init(&adap->bus_mutex);
    rt_mutex_init(&adap->mux_mutex);
    mutex_init(&adap->userspace_clients_lock);
    INIT_LIST_HEAD(&adap->sysfs_clients);
    if (adap->timeout == 0)
        adap->timeout = 100;

    res = i2c_setup_host_notify_irq_domain(adap);
    if (res) {
        pr_err("i2c-core: adapter '%s': can't create Host Notify IRQs (%d)\n", adap->name, res);
        goto out_list;
    }

    res = dev_set_name(&adap->dev, "i2c-%d", adap->bus_number);
    if (res)
        goto out_list;
    adap->dev.bus = &i2c_bus_type;
    adap->dev.kind = &i2c_adapter_type;
    res = device_register(&adap->dev);
    if (res) {
        pr_err("i2c-core: adapter '%s': can't register device (%d)\n", adap->name, res);
        put_device(&adap->dev);
        goto out_list;
    }

    res = of_i2c_setup_smbus_alert(adap);
    if (res)
        goto out_reg;

    res = i2c_setup_recovery(adap);
    if (res == -EPROBE_DEFER)
        goto out_reg;

    of_i2c_register_devices(adap);

    if (adap->bus_number < __i2c_first_dynamic_bus_num) {
        down_read(&__i2c_board_lock);
        i2c_board_record *rec;
        list_for_each_entry (rec, &__i2c_board_list, link) {
            if (rec->busnum != adap->bus_number)
                continue;
            if (IS_ERR(i2c_new_client_device(adap, &rec->spec)))
                dev_err(&adap->dev, "Can't create device at 0x%02x\n", rec->spec.address);
        }
        up_read(&__i2c_board_lock);
    }

    mutex_lock(&i2c_core_lock);
    (void)bus_for_each_drv(&i2c_bus_type, nullptr, adap, detect_with_driver);
    mutex_unlock(&i2c_core_lock);
    return 0;

out_reg:
    init_completion(&adap->release_done);
    device_unregister(&adap->dev);
    wait_for_completion(&adap->release_done);
out_list:
    i2c_host_notify_irq_teardown(adap);
    i2c_release_number(adap);
    return res;
}

int __i2c_add_numbered_adapter(i2c_adapter *adap)
{
    mutex_lock(&i2c_core_lock);
    int id = idr_alloc(&i2c_adapter_ids, adap, adap->bus_number, adap->bus_number + 1, GFP_KERNEL);
    mutex_unlock(&i2c_core_lock);
    if (WARN(id < 0, "couldn't get idr"))
        return id == -ENOSPC ? -EBUSY : id;
    return i2c_adapter_register_common(adap);
}

} // namespace

int i2c_add_adapter(i2c_adapter *adap)
{
    if (of_node *np = adap->dev.of_node) {
        int id = of_alias_get_id(np, "i2c");
        if (id >= 0) {
            adap->bus_number = id;
            return __i2c_add_numbered_adapter(adap);
        }
    }
    mutex_lock(&i2c_core_lock);
    int id = idr_alloc(&i2c_adapter_ids, adap, __i2c_first_dynamic_bus_num, 0, GFP_KERNEL);
    mutex_unlock(&i2c_core_lock);
    if (WARN(id < 0, "couldn't get idr"))
        return id;
    adap->bus_number = id;
    return i2c_adapter_register_common(adap);
}

int i2c_add_numbered_adapter(i2c_adapter *adap)
{
    if (adap->bus_number == -1)
        return i2c_add_adapter(adap);
    return __i2c_add_numbered_adapter(adap);
}

namespace {

void remove_detected_on(i2c_client_driver *driver, i2c_adapter *adapter)
{
    i2c_client *client, *next;
    list_for_each_entry_safe (client, next, &driver->detected_clients, auto_link) {
        if (client->adapter == adapter) {
            list_del(&client->auto_link);
            i2c_unregister_device(client);
        }
    }
}

int remove_detected_for_adapter(device_driver *drv, void *data)
{
    remove_detected_on(to_i2c_driver(drv), static_cast<i2c_adapter *>(data));
    return 0;
}

int unregister_non_dummy(device *dev, void *)
{
    i2c_client *client = i2c_verify_client(dev);
    if (client && strcmp(client->name, "dummy"))
        i2c_unregister_device(client);
    return 0;
}

int unregister_any(device *dev, void *)
{
    i2c_unregister_device(i2c_verify_client(dev));
    return 0;
}

} // namespace

void i2c_del_adapter(i2c_adapter *adap)
{
    mutex_lock(&i2c_core_lock);
    void *found = idr_find(&i2c_adapter_ids, (unsigned long)adap->bus_number);
    mutex_unlock(&i2c_core_lock);
    if (found != adap) {
        pr_debug("attempting to delete unregistered adapter [%s]\n", adap->name);
        return;
    }

    mutex_lock(&i2c_core_lock);
    (void)bus_for_each_drv(&i2c_bus_type, nullptr, adap, remove_detected_for_adapter);
    mutex_unlock(&i2c_core_lock);

    mutex_lock(&adap->userspace_clients_lock);
    i2c_client *client, *next;
    list_for_each_entry_safe (client, next, &adap->sysfs_clients, auto_link) {
        list_del(&client->auto_link);
        i2c_unregister_device(client);
    }
    mutex_unlock(&adap->userspace_clients_lock);

    // Placeholder clients go last: real drivers may still talk through them.
    (void)device_for_each_child(&adap->dev, nullptr, unregister_non_dummy);
    (void)device_for_each_child(&adap->dev, nullptr, unregister_any);

    i2c_host_notify_irq_teardown(adap);

    init_completion(&adap->release_done);
    device_unregister(&adap->dev);
    wait_for_completion(&adap->release_done);

    i2c_release_number(adap);
    memset(&adap->dev, 0, sizeof(adap->dev));
}

int i2c_register_driver(module *owner, i2c_client_driver *driver)
{
    if (WARN_ON(!i2c_registered))
        return -EAGAIN;
    driver->base_driver.owner = owner;
    driver->base_driver.bus = &i2c_bus_type;
    INIT_LIST_HEAD(&driver->detected_clients);
    int res = driver_register(&driver->base_driver);
    if (res)
        return res;
    mutex_lock(&i2c_core_lock);
    (void)bus_for_each_dev(&i2c_bus_type, nullptr, driver, detect_on_adapter);
    mutex_unlock(&i2c_core_lock);
    return 0;
}

namespace {

int remove_detected_of_driver(device *dev, void *data)
{
    if (i2c_adapter *adap = i2c_verify_adapter(dev))
        remove_detected_on(static_cast<i2c_client_driver *>(data), adap);
    return 0;
}

} // namespace

void i2c_del_driver(i2c_client_driver *driver)
{
    mutex_lock(&i2c_core_lock);
    (void)bus_for_each_dev(&i2c_bus_type, nullptr, driver, remove_detected_of_driver);
    mutex_unlock(&i2c_core_lock);
    driver_unregister(&driver->base_driver);
}

i2c_client *i2c_new_scanned_device(i2c_adapter *adap, i2c_client_spec *spec, const u16 *addr_list,
                                   int (*probe)(i2c_adapter *adap, u16 addr))
{
    if (!probe)
        probe = i2c_default_probe;
    int i;
    for (i = 0; addr_list[i] != I2C_CLIENT_END; i++) {
        if (i2c_check_7bit_addr_validity_strict(addr_list[i]) < 0) {
            dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr_list[i]);
            continue;
        }
        if (i2c_address_busy(adap, addr_list[i]))
            continue;
        if (probe(adap, addr_list[i]))
            break;
    }
    if (addr_list[i] == I2C_CLIENT_END)
        return static_cast<i2c_client *>(ERR_PTR(-ENODEV));
    spec->address = addr_list[i];
    return i2c_new_client_device(adap, spec);
}

i2c_adapter *i2c_get_adapter(int nr)
{
    mutex_lock(&i2c_core_lock);
    auto *adapter = static_cast<i2c_adapter *>(idr_find(&i2c_adapter_ids, (unsigned long)nr));
    if (adapter && !try_module_get(adapter->owner))
        adapter = nullptr;
    else if (adapter)
        get_device(&adapter->dev);
    mutex_unlock(&i2c_core_lock);
    return adapter;
}

void i2c_put_adapter(i2c_adapter *adap)
{
    if (!adap)
        return;
    put_device(&adap->dev);
    module_put(adap->owner);
}

int i2c_for_each_dev(void *data, int (*fn)(device *dev, void *data))
{
    mutex_lock(&i2c_core_lock);
    int res = bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
    mutex_unlock(&i2c_core_lock);
    return res;
}

namespace {

struct command_args {
    unsigned int cmd;
    void *arg;
};

int run_client_command(device *dev, void *data)
{
    i2c_client *client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return 0;
    i2c_client_driver *driver = to_i2c_driver(dev->driver);
    auto *a = static_cast<command_args *>(data);
    if (driver->command)
        (void)driver->command(client, a->cmd, a->arg);
    return 0;
}

} // namespace

void i2c_clients_command(i2c_adapter *adap, unsigned int cmd, void *arg)
{
    command_args a = {cmd, arg};
    (void)device_for_each_child(&adap->dev, &a, run_client_command);
}

unsigned int i2c_adapter_depth(i2c_adapter *adapter)
{
    unsigned int depth = 0;
    while ((adapter = parent_adapter(adapter)))
        depth++;
    if (depth >= 8)
        pr_warn_once("adapter depth exceeds lockdep subclass limit\n");
    return depth;
}

namespace {

void read_timing(device *dev, const char *prop, u32 *field, u32 def, bool use_def)
{
    u32 v;
    if (!device_property_read_u32_array(dev, prop, &v, 1))
        *field = v;
    else if (use_def)
        *field = def;
}

} // namespace

void i2c_parse_fw_timings(device *dev, i2c_bus_timing *t, bool use_defaults)
{
    read_timing(dev, "clock-frequency", &t->bus_freq_hz, 100000, use_defaults);
    u32 f = t->bus_freq_hz;
    read_timing(dev, "i2c-scl-rising-time-ns", &t->scl_rise_ns,
                f <= 100000 ? 1000 : f <= 400000 ? 300 : 120, use_defaults);
    read_timing(dev, "i2c-scl-falling-time-ns", &t->scl_fall_ns, f <= 400000 ? 300 : 120,
                use_defaults);
    read_timing(dev, "i2c-scl-internal-delay-ns", &t->scl_int_delay_ns, 0, use_defaults);
    read_timing(dev, "i2c-sda-falling-time-ns", &t->sda_fall_ns, t->scl_fall_ns, use_defaults);
    read_timing(dev, "i2c-sda-hold-time-ns", &t->sda_hold_ns, 0, use_defaults);
    read_timing(dev, "i2c-digital-filter-width-ns", &t->digital_filter_width_ns, 0, use_defaults);
    read_timing(dev, "i2c-analog-filter-cutoff-frequency", &t->analog_filter_cutoff_freq_hz, 0,
                use_defaults);
}

int i2c_handle_smbus_host_notify(i2c_adapter *adap, unsigned short addr)
{
    if (!adap)
        return -EINVAL;
    unsigned int irq =
        adap->notify_irq_domain ? irq_find_mapping(adap->notify_irq_domain, addr) : 0;
    if (!irq)
        return -ENXIO;
    (void)generic_handle_irq(irq);
    return 0;
}

int i2c_get_device_id(const i2c_client *client, i2c_device_identity *id)
{
    i2c_adapter *adap = client->adapter;
    if (!i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_I2C_BLOCK))
        return -EOPNOTSUPP;
    smbus_payload raw;
    raw.block[0] = 3;
    int ret = i2c_smbus_xfer(adap, 0x7c, 0, I2C_SMBUS_READ, (u8)(client->address << 1),
                             I2C_SMBUS_I2C_BLOCK_DATA, &raw);
    if (ret)
        return ret;
    id->manufacturer_id = (u16)((raw.block[1] << 4) | (raw.block[2] >> 4));
    id->part_id = (u16)(((raw.block[2] & 0xf) << 5) | (raw.block[3] >> 3));
    id->die_revision = raw.block[3] & 0x7;
    return 0;
}

int i2c_probe_func_quick_read(i2c_adapter *adap, u16 addr)
{
    return i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr) >= 0;
}

int i2c_register_board_info(int busnum, const i2c_client_spec *info, unsigned int n)
{
    down_write(&__i2c_board_lock);
    if (busnum >= __i2c_first_dynamic_bus_num)
        __i2c_first_dynamic_bus_num = busnum + 1;
    int status = 0;
    for (unsigned int i = 0; i < n; i++) {
        auto *rec = static_cast<i2c_board_record *>(kzalloc(sizeof(i2c_board_record), GFP_KERNEL));
        if (!rec) {
            status = -ENOMEM;
            break;
        }
        rec->busnum = busnum;
        rec->spec = info[i];
        list_add_tail(&rec->link, &__i2c_board_list);
    }
    up_write(&__i2c_board_lock);
    return status;
}

int i2c_core_start()
{
    down_write(&__i2c_board_lock);
    int highest = of_alias_get_highest_id("i2c");
    if (highest >= __i2c_first_dynamic_bus_num)
        __i2c_first_dynamic_bus_num = highest + 1;
    up_write(&__i2c_board_lock);

    int ret = bus_register(&i2c_bus_type);
    if (ret)
        return ret;
    i2c_registered = true;
    ret = i2c_add_driver(&dummy_driver);
    if (ret) {
        i2c_registered = false;
        bus_unregister(&i2c_bus_type);
    }
    return ret;
}
postcore_startup_call(i2c_core_start);
