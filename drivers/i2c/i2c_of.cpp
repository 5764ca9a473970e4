// Clients from the device tree: one per child node of the controller (or
// of its "i2c-bus" child), the SMBus alert device, and node lookups.
#include <morvu/i2c.h>
#include <morvu/of.h>
#include <morvu/of_device.h>
#include <morvu/module.h>
#include <morvu/bitops.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

// Turns device tree nodes into I2C clients and finds clients and adapters again from their nodes.
// Registration walks the available children of the adapter's node, translates each into an
// i2c_client_spec and hands that to i2c_new_client_device, while a flag bit on the node keeps it
// from being instantiated twice. A node that fails is logged and skipped, so its siblings still
// get their clients. The lookups search the I2C bus and return an object with a device reference
// that the caller must drop.
int of_i2c_get_board_info(device *dev, of_node *node, i2c_client_spec *info)
{
    memset(info, 0, sizeof(*info));
    if (of_modalias_node(node, info->type, sizeof(info->type)) < 0) {
        dev_err(dev, "of_i2c: modalias failure on %s\n", node->full_name);
        return -EINVAL;
    }
    u32 addr;
    int ret = of_property_read_u32(node, "reg", &addr);
    if (ret) {
        dev_err(dev, "of_i2c: invalid reg on %s\n", node->full_name);
        return ret;
    }
    // The reg cell carries flag bits beside the address; they are stripped before the cast to u16.
    // I2C_TEN_BIT_ADDRESS | 0x150 gives address 0x150 and sets I2C_CLIENT_TEN.
    if (addr & I2C_TEN_BIT_ADDRESS) {
        addr &= ~I2C_TEN_BIT_ADDRESS;
        info->flags |= I2C_CLIENT_TEN;
    }
    if (addr & I2C_OWN_TARGET_ADDRESS) {
        addr &= ~I2C_OWN_TARGET_ADDRESS;
        info->flags |= I2C_CLIENT_TARGET;
    }
    info->address = (u16)addr;
    info->dt_node = node;
    info->fw_node = of_fwnode_handle(node);
    if (of_property_present(node, "host-notify"))
        info->flags |= I2C_CLIENT_HOST_NOTIFY;
    if (of_property_present(node, "wakeup-source"))
        info->flags |= I2C_CLIENT_WAKE;
    return 0;
}

namespace {

i2c_client *of_i2c_register_device(i2c_adapter *adap, of_node *node)
{
    i2c_client_spec info;
    int ret = of_i2c_get_board_info(&adap->dev, node, &info);
    if (ret)
        return static_cast<i2c_client *>(ERR_PTR(ret));
    i2c_client *client = i2c_new_client_device(adap, &info);
    if (IS_ERR(client))
        dev_err(&adap->dev, "of_i2c: Failure registering %s\n", node->full_name);
    return client;
}

} // namespace

void of_i2c_register_devices(i2c_adapter *adap)
{
    if (!adap->dev.of_node)
        return;
    of_node *bus = of_get_child_by_name(adap->dev.of_node, "i2c-bus");
    if (!bus)
        bus = adap->dev.of_node;

    for (of_node *node = of_get_next_available_child(bus, nullptr); node;
         node = of_get_next_available_child(bus, node)) {
        // Test and set is one atomic step, so of two passes over the same node just one goes on to
        // create a client.
        if (test_and_set_bit(OF_NODE_POPULATED, &node->flags))
            continue;
        i2c_client *client = of_i2c_register_device(adap, node);
        if (IS_ERR(client)) {
            dev_err(&adap->dev, "Failed to create I2C device for %s\n", node->full_name);
            // Gives the claim back, so that a later pass can try this node again.
            clear_bit(OF_NODE_POPULATED, &node->flags);
        }
    }
}

int of_i2c_setup_smbus_alert(i2c_adapter *adap)
{
    if (!adap->dev.of_node)
        return 0;
    int irq = of_property_match_string(adap->dev.of_node, "interrupt-names", "smbus_alert");
    // These two errors count as "no alert wanted" and are no failure. A found index is not kept;
    // it only shows that the name is listed.
    if (irq == -EINVAL || irq == -ENODATA)
        return 0;
    if (irq < 0)
        return irq;
    i2c_client *client = i2c_new_smbus_alert_device(adap, nullptr);
    return PTR_ERR_OR_ZERO(client);
}

namespace {

// Equal but for one trailing newline on either side.
bool names_match(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    if (la && a[la - 1] == '\n')
        la--;
    if (lb && b[lb - 1] == '\n')
        lb--;
    return la == lb && !memcmp(a, b, la);
}

} // namespace

// Names are compared only for a client without a node, so a node that matched nothing is not bound
// by a similar name. The table must end with an entry whose compatible string is empty.
const of_match_entry *i2c_of_match_device(const of_match_entry *matches, i2c_client *client)
{
    if (!matches || !client)
        return nullptr;
    if (const of_match_entry *m = of_match_device(matches, &client->dev))
        return m;
    if (client->dev.of_node)
        return nullptr;
    // A client made by name from user space: match "vendor,name" or "name".
    for (; matches->compatible[0]; matches++) {
        const char *compatible = matches->compatible;
        if (names_match(compatible, client->name))
            return matches;
        const char *comma = strchr(compatible, ',');
        if (comma && names_match(comma + 1, client->name))
            return matches;
    }
    return nullptr;
}

namespace {

int match_node(device *dev, const void *data)
{
    return dev->of_node == data;
}

} // namespace

i2c_client *of_find_i2c_device_by_node(of_node *node)
{
    device *dev = bus_find_device(&i2c_bus_type, nullptr, node, match_node);
    if (!dev)
        return nullptr;
    // The bus lists adapters as well as clients, so the hit may be no client; its reference is
    // then dropped here.
    i2c_client *client = i2c_verify_client(dev);
    if (!client)
        put_device(dev);
    return client;
}

namespace {

// The node may belong to the adapter or to its parent controller. The parent test can also let in
// devices that are not adapters, so the caller verifies each hit.
int match_adapter_node(device *dev, const void *data)
{
    return dev->of_node == data || (dev->parent && dev->parent->of_node == data);
}

} // namespace

i2c_adapter *of_find_i2c_adapter_by_node(of_node *node)
{
    device *dev = bus_find_device(&i2c_bus_type, nullptr, node, match_adapter_node);
    while (dev && !i2c_verify_adapter(dev)) {
        // The search continues from dev, which therefore keeps its reference until the next hit is
        // found.
        device *next = bus_find_device(&i2c_bus_type, dev, node, match_adapter_node);
        put_device(dev);
        dev = next;
    }
    return dev ? to_i2c_adapter(dev) : nullptr;
}

// On success the caller holds both a device reference and a reference on the owner module, and
// must release both.
i2c_adapter *of_get_i2c_adapter_by_node(of_node *node)
{
    i2c_adapter *adapter = of_find_i2c_adapter_by_node(node);
    if (!adapter)
        return nullptr;
    if (!try_module_get(adapter->owner)) {
        put_device(&adapter->dev);
        adapter = nullptr;
    }
    return adapter;
}
