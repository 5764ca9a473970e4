// Platform devices from tree nodes: each gets a name from its translated
// address, its memory and interrupt resources and a link to its node; bus
// nodes are descended so their children get devices too. Devices from the
// tree claim nothing: drivers claim their ranges when they map them.
#include <morvu/of_platform.h>
#include <morvu/of_device.h>
#include <morvu/of_address.h>
#include <morvu/of_irq.h>
#include <morvu/bitops.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

// Creates platform devices for device-tree nodes and removes them again. The populate and probe
// entry points call of_platform_bus_walk, which creates a device for a node and, if the node
// matches the bus table, recurses into its children with that device as parent. Creation runs
// through of_device_alloc for resources and name, then of_device_add_to_core for registration. Two
// node flags tie the halves together: OF_NODE_POPULATED claims a node for one device and
// OF_NODE_POPULATED_BUS records that its children were visited. Removal relies on both and clears
// them, so that a later populate can start afresh.
constinit const of_match_entry of_default_bus_matches[] = {
    {"", "", "simple-bus", nullptr},
    {"", "", "simple-mfd", nullptr},
    {"", "", "isa", nullptr},
    {"", "", "", nullptr},
};

namespace {

// A node matched here gets no device, and the walk does not enter its children.
constinit const of_match_entry of_skipped_node_matches[] = {
    {"", "", "operating-points-v2", nullptr},
    {"", "", "", nullptr},
};

bool test_and_set_node_flag(of_node *np, unsigned long flag) { return test_and_set_bit(flag, &np->flags); }
void clear_node_flag(of_node *np, unsigned long flag) { clear_bit(flag, &np->flags); }

const char *node_basename(const of_node *np)
{
    const char *slash = strrchr(np->full_name, '/');
    return slash ? slash + 1 : np->full_name;
}

// The address in lower-case hex, a dot and the node's name without its unit
// address, as "%llx.%pOFn" prints them; false when they would not fit.
bool bus_id_of(char *buf, size_t size, u64 addr, const of_node *node)
{
    // Sixteen hex digits hold any 64-bit value, and the do loop gives address 0 its one digit.
    char digits[16];
    int nd = 0;
    do {
        digits[nd++] = "0123456789abcdef"[addr & 15];
        addr >>= 4;
    } while (addr);
    const char *base = node->full_name ? node_basename(node) : "";
    const size_t len = (size_t)(strchrnul(base, '@') - base);
    // Room for digits, dot, name and terminator: 0x1000 and uart@1000 need 4 + 1 + 4 + 1 = 10
    // bytes and give 1000.uart.
    if ((size_t)nd + 1 + len >= size)
        return false;
    char *p = buf;
    while (nd)
        *p++ = digits[--nd];
    *p++ = '.';
    memcpy(p, base, len);
    p[len] = 0;
    return true;
}

// Built from the node up to (not including) the root: the first node with a
// translatable "reg" gives the address prefix and ends the walk.
// own_addr: the translated first address of the device's own node when
// the caller has it, else fdt_bad_address.
int of_device_make_bus_id(device *dev, u64 own_addr)
{
    of_node *node = dev->of_node;
    for (; node->parent; node = node->parent) {
        u64 addr = fdt_bad_address;
        if (node == dev->of_node && own_addr != fdt_bad_address) {
            addr = own_addr;
        } else {
            const __be32 *reg = of_get_address(node, 0, nullptr, nullptr);
            addr = reg ? of_translate_address(node, reg) : fdt_bad_address;
        }
        const char *so_far = dev_name(dev);
        if (addr != fdt_bad_address) {
            if (!so_far) {
                // The common name, "%llx.%pOFn", written here: the general
                // formatter takes over a thousand instructions for it.
                char name[64];
                if (bus_id_of(name, sizeof(name), addr, node))
                    return dev_set_name(dev, "%s", name);
            }
            return so_far ? dev_set_name(dev, "%llx.%pOFn:%s", (unsigned long long)addr, node, so_far)
                          : dev_set_name(dev, "%llx.%pOFn", (unsigned long long)addr, node);
        }
        // Without an address the node's name is put in front and the walk goes up: port, then
        // hub:port, then 1000.bus:hub:port at a bus translated to 0x1000.
        int ret = so_far ? dev_set_name(dev, "%s:%s", node_basename(node), so_far)
                         : dev_set_name(dev, "%s", node_basename(node));
        if (ret)
            return ret;
    }
    return 0;
}

} // namespace

// The device returned is not yet registered; the caller has to add it or put it. Failures after
// the first allocation put the half-built device and give null.
platform_device *of_device_alloc(of_node *np, const char *bus_id, device *parent)
{
    platform_device *dev = platform_device_alloc("", PLATFORM_DEVID_NONE);
    if (!dev)
        return nullptr;

    // The first ranges the count translates are kept, so that the fill
    // need not translate them again.
    constexpr int KEPT = 4;
    resource_node kept[KEPT], temp;
    int num_reg = 0;
    // Counts until the first index that fails. From the fifth range on the result lands in temp
    // and is translated again in the fill below.
    while (of_address_to_resource(np, num_reg, num_reg < KEPT ? &kept[num_reg] : &temp) == 0)
        num_reg++;
    int num_irq = of_irq_count(np);

    if (num_irq || num_reg) {
        auto *res = static_cast<resource_node *>(
            kcalloc((size_t)(num_irq + num_reg), sizeof(resource_node), GFP_KERNEL));
        if (!res) {
            platform_device_put(dev);
            return nullptr;
        }
        // Ranges fill the front of the array and interrupts start at num_reg: two ranges and one
        // interrupt take indexes 0, 1 and 2.
        dev->num_resources = (u32)(num_reg + num_irq);
        dev->resource = res;
        for (int i = 0; i < num_reg; i++) {
            if (i < KEPT)
                res[i] = kept[i];
            else
                WARN_ON(of_address_to_resource(np, i, &res[i]));
        }
        (void)of_irq_to_resource_table(np, res + num_reg, num_irq);
    }

    dev->dev.of_node = of_node_get(np);
    dev->dev.fwnode = of_fwnode_handle(np);
    dev->dev.parent = parent ? parent : &platform_bus;

    // A memory range's start is its first address translated, which the
    // name needs too.
    const u64 own_addr = num_reg && (kept[0].flags & IORESOURCE_MEM) ? (u64)kept[0].start : fdt_bad_address;
    int ret = bus_id ? dev_set_name(&dev->dev, "%s", bus_id) : of_device_make_bus_id(&dev->dev, own_addr);
    if (ret) {
        platform_device_put(dev);
        return nullptr;
    }
    return dev;
}

platform_device *of_platform_device_create_with_data(of_node *np, const char *bus_id, void *platform_data,
                                                     device *parent)
{
    // Availability is tested first so that a disabled node is not marked. The flag is set before
    // the device exists, which makes a second attempt on the same node stop here.
    if (!of_device_is_available(np) || test_and_set_node_flag(np, OF_NODE_POPULATED))
        return nullptr;

    platform_device *dev = of_device_alloc(np, bus_id, parent);
    if (!dev) {
        // The claim is given back, or no later attempt could create this device.
        clear_node_flag(np, OF_NODE_POPULATED);
        return nullptr;
    }
    dev->dev.coherent_dma_mask = 0xffffffffULL;
    // By default dma_mask points at the coherent mask, so a change to one is seen through the
    // other.
    if (!dev->dev.dma_mask)
        dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
    dev->dev.bus = &platform_bus_type;
    dev->dev.platform_data = platform_data;
    of_msi_configure(&dev->dev, dev->dev.of_node);

    if (of_device_add_to_core(dev)) {
        dev->dev.platform_data = nullptr; // the caller's, not ours to free
        platform_device_put(dev);
        clear_node_flag(np, OF_NODE_POPULATED);
        return nullptr;
    }
    return dev;
}

platform_device *of_platform_device_create(of_node *np, const char *bus_id, device *parent)
{
    return of_platform_device_create_with_data(np, bus_id, nullptr, parent);
}

namespace {

// The first compatible entry with the node's start address wins; a node without an address takes
// the first compatible entry. If no address agrees, the first compatible entry with neither
// address nor name is used.
const of_platform_auxdata *of_dev_lookup(const of_platform_auxdata *lookup, of_node *np)
{
    if (!lookup)
        return nullptr;
    resource_node res;
    bool has_mem = of_address_to_resource(np, 0, &res) == 0;
    const of_platform_auxdata *fallback = nullptr;
    for (const of_platform_auxdata *a = lookup; a->compatible; a++) {
        if (!of_device_is_compatible(np, a->compatible))
            continue;
        if (!has_mem || res.start == a->phys_addr)
            return a;
        if (!fallback && !a->phys_addr && !a->name)
            fallback = a;
    }
    return fallback;
}

// A node that is skipped, already visited or fails to get a device gives 0, so its siblings are
// still tried. strict passes over nodes without a compatible property.
int of_platform_bus_walk(of_node *bus, const of_match_entry *matches, const of_platform_auxdata *lookup,
                         device *parent, bool strict)
{
    if (strict && !of_property_present(bus, "compatible"))
        return 0;
    if (of_match_node(of_skipped_node_matches, bus))
        return 0;
    if (of_node_check_flag(bus, OF_NODE_POPULATED_BUS))
        return 0;

    const char *bus_id = nullptr;
    void *platform_data = nullptr;
    if (const of_platform_auxdata *a = of_dev_lookup(lookup, bus)) {
        bus_id = a->name;
        platform_data = a->platform_data;
    }
    // No primecell bus exists on these parts.
    if (of_device_is_compatible(bus, "arm,primecell"))
        return 0;

    platform_device *dev = of_platform_device_create_with_data(bus, bus_id, platform_data, parent);
    if (!dev || !of_match_node(matches, bus))
        return 0;

    int rc = 0;
    for_each_child_of_node(bus, child) {
        rc = of_platform_bus_walk(child, matches, lookup, &dev->dev, strict);
        if (rc)
            break;
    }
    // Set even when a child stopped the loop, because removal descends only into nodes with this
    // flag.
    of_node_set_flag(bus, OF_NODE_POPULATED_BUS);
    return rc;
}

} // namespace

// A root that matches gets a device itself; otherwise only its matching children are walked. A
// null root stands for the top of the tree.
int of_platform_bus_probe(of_node *root, const of_match_entry *matches, device *parent)
{
    root = root ? of_node_get(root) : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    if (of_match_node(matches, root))
        return of_platform_bus_walk(root, matches, nullptr, parent, false);
    int rc = 0;
    for_each_child_of_node(root, child) {
        if (!of_match_node(matches, child))
            continue;
        rc = of_platform_bus_walk(child, matches, nullptr, parent, false);
        if (rc)
            break;
    }
    return rc;
}

// Unlike the probe above, the root itself gets no device, and its children are tried whether or
// not they match the bus table. The table then decides only which of them are descended.
int of_platform_populate(of_node *root, const of_match_entry *matches, const of_platform_auxdata *lookup,
                         device *parent)
{
    root = root ? of_node_get(root) : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    int rc = 0;
    // The pause comes after the early return, so the resume below always matches it.
    sync_state_pause();
    for_each_child_of_node(root, child) {
        rc = of_platform_bus_walk(child, matches, lookup, parent, true);
        if (rc)
            break;
    }
    sync_state_resume();
    of_node_set_flag(root, OF_NODE_POPULATED_BUS);
    return rc;
}

int of_platform_default_populate(of_node *root, const of_platform_auxdata *lookup, device *parent)
{
    return of_platform_populate(root, of_default_bus_matches, lookup, parent);
}

// Returns 0 in each case so that the reverse walk over siblings goes on. A device whose node is
// not marked populated is left alone.
int of_platform_device_destroy(device *dev, void *)
{
    if (!dev->of_node || !of_node_check_flag(dev->of_node, OF_NODE_POPULATED))
        return 0;
    // Children go before their parent. The bus flag decides on the descent, so it is cleared only
    // afterwards.
    if (of_node_check_flag(dev->of_node, OF_NODE_POPULATED_BUS))
        device_for_each_child_reverse(dev, nullptr, of_platform_device_destroy);
    clear_node_flag(dev->of_node, OF_NODE_POPULATED);
    clear_node_flag(dev->of_node, OF_NODE_POPULATED_BUS);
    if (dev->bus == &platform_bus_type) {
        // The platform data came from the board's lookup table: the
        // device's release must not free it.
        platform_device *pdev = to_platform_device(dev);
        // The device is deleted first, so that its driver is gone before the platform data is
        // cleared. The clearing must come before the put, which may free pdev.
        platform_device_del(pdev);
        pdev->dev.platform_data = nullptr;
        platform_device_put(pdev);
    }
    return 0;
}

void of_platform_depopulate(device *parent)
{
    if (parent->of_node && of_node_check_flag(parent->of_node, OF_NODE_POPULATED_BUS)) {
        device_for_each_child_reverse(parent, nullptr, of_platform_device_destroy);
        clear_node_flag(parent->of_node, OF_NODE_POPULATED_BUS);
    }
}

namespace {

void devm_of_platform_populate_release(device *, void *res) { of_platform_depopulate(*static_cast<device **>(res)); }

int devm_of_platform_match(device *dev, void *res, void *data)
{
    device **ptr = static_cast<device **>(res);
    if (!ptr) {
        WARN_ON(!ptr);
        return 0;
    }
    return *ptr == data && *ptr == dev;
}

} // namespace

int devm_of_platform_populate(device *dev)
{
    // The record is allocated first, so that running out of memory is noticed before any device is
    // created.
    auto **ptr = static_cast<device **>(devres_alloc(devm_of_platform_populate_release, sizeof(device *), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = of_platform_populate(dev->of_node, nullptr, nullptr, dev);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = dev;
    devres_add(dev, ptr);
    return 0;
}

void devm_of_platform_depopulate(device *dev)
{
    // Runs the managed release ahead of time; the match function picks the record that stores this
    // device.
    int ret = devres_release(dev, devm_of_platform_populate_release, devm_of_platform_match, dev);
    WARN_ON(ret);
}

namespace {
int match_of_node(device *dev, const void *np) { return dev->of_node == np; }
} // namespace

platform_device *of_find_device_by_node(of_node *np)
{
    device *dev = bus_find_device(&platform_bus_type, nullptr, np, match_of_node);
    return dev ? to_platform_device(dev) : nullptr;
}

int of_device_add_to_core(platform_device *ofdev)
{
    BUG_ON(!ofdev->dev.of_node);
    // The device's name is the one built from the node.
    ofdev->name = dev_name(&ofdev->dev);
    ofdev->id = PLATFORM_DEVID_NONE;
    return device_add(&ofdev->dev);
}

// For a device not yet initialised; of_device_add_to_core does not do that step itself.
int of_device_register(platform_device *ofdev)
{
    device_initialize(&ofdev->dev);
    return of_device_add_to_core(ofdev);
}

void of_device_unregister(platform_device *ofdev) { device_unregister(&ofdev->dev); }
