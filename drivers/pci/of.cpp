// What the PCI core reads from the device tree: a function's devfn, a host
// bridge's bus range, domain and link speed, the probe-only policy, child
// nodes by devfn, and a function's INTx routed through the nearest
// "interrupt-map" above it; and the legacy interrupt given at probe.
#include <morvu/pci.h>
#include <morvu/of.h>
#include <morvu/of_irq.h>
#include <morvu/irqdomain.h>
#include <morvu/byteorder.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <asm/pci-bridge.h>

namespace {

// The node an INTx walk stops at: the first bridge above with a node, else
// the root bus's; *pin is swizzled through the bridges passed and *at is
// the function whose address the map is keyed by.
int intx_parent(const pci_dev *dev, u8 *pin, const pci_dev **at, of_node **np)
{
    const pci_dev *d = dev;
    for (;;) {
        pci_dev *bridge = d->bus->self;
        if (!bridge) {
            *np = pcibios_root_bus_of_node(d->bus);
            if (!*np)
                return -EINVAL;
            break;
        }
        if (bridge->dev.of_node) {
            *np = bridge->dev.of_node;
            break;
        }
        *pin = pci_intx_pin_swizzle(const_cast<pci_dev *>(d), *pin);
        d = bridge;
    }
    *at = d;
    return 0;
}

int parse_pci_irq(const pci_dev *dev, of_ref_args *out)
{
    if (dev->dev.of_node && !of_irq_parse_one(dev->dev.of_node, 0, out))
        return 0;
    u8 pin = 0;
    if (pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin))
        return -ENODEV;
    if (!pin)
        return 1; // no interrupt, nothing to report
    const pci_dev *at;
    of_node *np;
    int rc = intx_parent(dev, &pin, &at, &np);
    if (rc)
        return rc;
    __be32 laddr[3] = {cpu_to_be32((u32)at->bus->number << 16 | at->devfn << 8), 0, 0};
    *out = {};
    out->np = np;
    out->args_count = 1;
    out->args[0] = pin;
    return of_irq_parse_raw(laddr, out);
}

} // namespace

int of_pci_get_devfn(of_node *np)
{
    u32 reg[5];
    int err = of_property_read_u32_array(np, "reg", reg, 5);
    if (err)
        return err;
    return (reg[0] >> 8) & 0xff;
}

int of_pci_parse_bus_range(of_node *node, resource_node *res)
{
    u32 range[2];
    int err = of_property_read_u32_array(node, "bus-range", range, 2);
    if (err)
        return err;
    res->name = node->name;
    res->start = range[0];
    res->end = range[1];
    res->flags = IORESOURCE_BUS;
    return 0;
}

int of_get_pci_domain_nr(of_node *node)
{
    u32 domain;
    int err = of_property_read_u32(node, "morvu,pci-domain", &domain);
    if (err)
        return err;
    return (int)(domain & 0xffff);
}

int of_pci_get_max_link_speed(of_node *node)
{
    u32 speed;
    if (of_property_read_u32(node, "max-link-speed", &speed) || speed == 0 || speed > 4)
        return -EINVAL;
    return (int)speed;
}

void of_pci_check_probe_only()
{
    u32 val;
    int ret = of_chosen_node ? of_property_read_u32(of_chosen_node, "morvu,pci-probe-only", &val) : -EINVAL;
    if (ret) {
        if (ret == -ENODATA || ret == -EOVERFLOW)
            pr_warn("PCI: OF: morvu,pci-probe-only without valid value, ignoring\n");
        return;
    }
    if (val)
        pci_flags |= PCI_PROBE_ONLY;
    else
        pci_flags &= ~PCI_PROBE_ONLY;
    pr_info("PCI: OF: PROBE_ONLY %sabled\n", val ? "en" : "dis");
}

of_node *of_pci_find_child_device(of_node *parent, unsigned int devfn)
{
    of_node *node = nullptr;
    while ((node = of_get_next_available_child(parent, node))) {
        if (of_pci_get_devfn(node) == (int)devfn)
            return node;
        // The functions of one device may sit below a grouping node.
        if (of_node_name_eq(node, "multifunc-device")) {
            of_node *fn = nullptr;
            while ((fn = of_get_next_available_child(node, fn)))
                if (of_pci_get_devfn(fn) == (int)devfn)
                    return fn;
        }
    }
    return nullptr;
}

int of_irq_parse_and_map_pci(const pci_dev *dev, u8, u8)
{
    of_ref_args args = {};
    int rc = parse_pci_irq(dev, &args);
    if (rc == 1)
        return 0;
    if (rc) {
        if (rc == -ENOENT) {
            pr_warn("pci %s: %s: no interrupt-map found, INTx interrupts not available\n", pci_name(dev),
                    "of_irq_parse_pci");
            pr_warn_once("PCI: OF: %s: possibly some PCI slots don't have level triggered interrupts capability\n",
                         "of_irq_parse_pci");
        } else {
            pr_err("pci %s: %s: failed with rc=%d\n", pci_name(dev), "of_irq_parse_pci", rc);
        }
        return 0;
    }
    return (int)irq_create_of_mapping(&args);
}

void pci_assign_irq(pci_dev *dev)
{
    pci_host_bridge *hbrg = pci_find_host_bridge(dev->bus);
    if (!hbrg->map_irq)
        return;
    u8 pin = 0;
    (void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    if (pin > 4)
        pin = 1;
    int irq = 0;
    if (pin) {
        u8 slot = hbrg->swizzle_irq ? hbrg->swizzle_irq(dev, &pin) : 0xff;
        irq = hbrg->map_irq(dev, slot, pin);
        if (irq == -1)
            irq = 0;
    }
    (void)pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)irq);
    dev->irq = (u32)irq;
}
