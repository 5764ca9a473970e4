// Stand-in for the PCI core's device-tree glue: the domain a host bridge
// node asks for, and a function's interrupt from the bridge's map.
#include <morvu/pci.h>
#include <morvu/of.h>
#include <morvu/of_irq.h>
#include <morvu/irqdomain.h>
#include <morvu/byteorder.h>
#include <asm/pci-bridge.h>

int of_get_pci_domain_nr(of_node *node)
{
    u32 domain;
    int err = of_property_read_u32(node, "morvu,pci-domain", &domain);
    if (err)
        return err;
    return (int)(domain & 0xffff);
}

// The interrupt of a function from the host bridge's "interrupt-map": the
// function's own node when it has one, else the address word of its slot
// and its pin (read from the function), swizzled up to the root bus.
int of_irq_parse_and_map_pci(const pci_dev *dev, u8, u8)
{
    of_ref_args args = {};
    of_node *own = dev->dev.of_node;
    if (own && !of_irq_parse_one(own, 0, &args))
        return (int)irq_create_of_mapping(&args);
    u8 pin = 0;
    if (pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin) || !pin || pin > 4)
        return 0;
    const pci_dev *d = dev;
    while (d->bus->self) {
        pin = (u8)(((pin - 1 + PCI_SLOT(d->devfn)) % 4) + 1);
        d = d->bus->self;
    }
    of_node *host = pcibios_root_bus_of_node(d->bus);
    if (!host)
        return 0;
    __be32 laddr[3] = {cpu_to_be32((u32)d->bus->number << 16 | d->devfn << 8), 0, 0};
    args.np = host;
    args.args_count = 1;
    args.args[0] = pin;
    if (of_irq_parse_raw(laddr, &args))
        return 0;
    return (int)irq_create_of_mapping(&args);
}
