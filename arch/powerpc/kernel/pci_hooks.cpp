// Configuration access before any bus exists: one static fake bus carries
// the hose and its accessors into the core's bus accessors. Start-up only.
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/printk.h>

namespace {

int null_config_read(pci_bus *, unsigned int, int, int, u32 *) { return PCIBIOS_DEVICE_NOT_FOUND; }
int null_config_write(pci_bus *, unsigned int, int, int, u32) { return PCIBIOS_DEVICE_NOT_FOUND; }

pci_ops null_pci_ops = {
    .read = null_config_read,
    .write = null_config_write,
};

constinit pci_bus early_bus = {};

pci_bus *fake_bus(pci_hose *hose, int busnr)
{
    early_bus.number = (u8)busnr;
    early_bus.sysdata = hose;
    early_bus.ops = hose ? hose->ops : &null_pci_ops;
    if (!hose)
        pr_err("Can't find hose for PCI bus %d!\n", busnr);
    return &early_bus;
}

} // namespace

pci_hose *pci_bus_to_host(const pci_bus *bus) { return static_cast<pci_hose *>(bus->sysdata); }

int pci_early_read_config_byte(pci_hose *hose, int bus, unsigned int devfn, int offset, u8 *val)
{
    return pci_bus_read_config_byte(fake_bus(hose, bus), devfn, offset, val);
}

int pci_early_read_config_word(pci_hose *hose, int bus, unsigned int devfn, int offset, u16 *val)
{
    return pci_bus_read_config_word(fake_bus(hose, bus), devfn, offset, val);
}

int pci_early_read_config_dword(pci_hose *hose, int bus, unsigned int devfn, int offset, u32 *val)
{
    return pci_bus_read_config_dword(fake_bus(hose, bus), devfn, offset, val);
}

int pci_early_write_config_byte(pci_hose *hose, int bus, unsigned int devfn, int offset, u8 val)
{
    return pci_bus_write_config_byte(fake_bus(hose, bus), devfn, offset, val);
}

int pci_early_write_config_word(pci_hose *hose, int bus, unsigned int devfn, int offset, u16 val)
{
    return pci_bus_write_config_word(fake_bus(hose, bus), devfn, offset, val);
}

int pci_early_write_config_dword(pci_hose *hose, int bus, unsigned int devfn, int offset, u32 val)
{
    return pci_bus_write_config_dword(fake_bus(hose, bus), devfn, offset, val);
}

// The capability list, bounded so that a looping list ends.
int hose_early_capability_find(pci_hose *hose, int bus, unsigned int devfn, int cap)
{
    u8 type, pos;
    u16 status;
    if (pci_early_read_config_byte(hose, bus, devfn, PCI_HEADER_TYPE, &type))
        return 0;
    int start;
    switch (type & 0x7f) {
    case 0:
    case 1:
        start = PCI_CAPABILITY_LIST;
        break;
    case 2:
        start = PCI_CB_CAPABILITY_LIST;
        break;
    default:
        return 0;
    }
    if (pci_early_read_config_word(hose, bus, devfn, PCI_STATUS, &status) || !(status & PCI_STATUS_CAP_LIST))
        return 0;
    if (pci_early_read_config_byte(hose, bus, devfn, start, &pos))
        return 0;
    for (int ttl = 48; ttl > 0 && pos >= 0x40; ttl--) {
        pos &= ~3;
        u16 ent;
        if (pci_early_read_config_word(hose, bus, devfn, pos, &ent))
            return 0;
        u8 id = ent & 0xff;
        if (id == 0xff)
            break;
        if (id == cap)
            return pos;
        pos = (u8)(ent >> 8);
    }
    return 0;
}
