// Stand-in for the PCI core's configuration accessors: the bus's own
// accessor with interrupts masked (the address/data pair must not be used
// twice at once); a misaligned offset is refused.
#include <morvu/pci.h>
#include <morvu/irqflags.h>

namespace {

int bus_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    if (where & (size - 1))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    irq_save_guard irq;
    return bus->ops->read(bus, devfn, where, size, val);
}

int bus_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    if (where & (size - 1))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    irq_save_guard irq;
    return bus->ops->write(bus, devfn, where, size, val);
}

} // namespace

int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
    u32 v = 0;
    int ret = bus_read(bus, devfn, where, 1, &v);
    *val = (u8)v;
    return ret;
}

int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
    u32 v = 0;
    int ret = bus_read(bus, devfn, where, 2, &v);
    *val = (u16)v;
    return ret;
}

int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
    return bus_read(bus, devfn, where, 4, val);
}

int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val)
{
    return bus_write(bus, devfn, where, 1, val);
}

int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val)
{
    return bus_write(bus, devfn, where, 2, val);
}

int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val)
{
    return bus_write(bus, devfn, where, 4, val);
}
