// A function's expansion ROM: its decoder switched on for as long as the
// ROM is mapped, and the length of the chain of valid images in it.
#include <morvu/pci.h>
#include <morvu/ioremap.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>
#include <asm/io.h>

namespace {

constexpr u16 ROM_IMAGE_SIGNATURE = 0xaa55;
constexpr u32 ROM_DATA_SIGNATURE = 0x52494350; // "PCIR"

bool rom_kept_on(const resource_node *r) { return r->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW); }

// The bytes of valid images from the start: each starts with the image
// signature and points at a data structure giving its length in 512-byte
// units and whether it is the last.
size_t rom_chain_size(pci_dev *dev, const volatile u8 *rom, size_t size)
{
    size_t pos = 0, length;
    bool last;
    do {
        u16 sig = ioread16(rom + pos);
        if (sig != ROM_IMAGE_SIGNATURE) {
            pr_info("pci %s: Invalid PCI ROM header signature: expecting 0xaa55, got %#06x\n", pci_name(dev), sig);
            break;
        }
        // The device's contents are not trusted to stay inside the mapping.
        size_t pds = pos + ioread16(rom + pos + 24);
        if (pds + 24 > size)
            break;
        u32 data = ioread32(rom + pds);
        if (data != ROM_DATA_SIGNATURE) {
            pr_info("pci %s: Invalid PCI ROM data signature: expecting 0x52494350, got %#010x\n", pci_name(dev),
                    data);
            break;
        }
        last = ioread8(rom + pds + 21) & 0x80;
        length = ioread16(rom + pds + 16);
        pos += length * 512;
        if (pos >= size)
            break;
        if (!last && ioread16(rom + pos) != ROM_IMAGE_SIGNATURE) {
            pr_info("pci %s: No more image in the PCI ROM\n", pci_name(dev));
            break;
        }
    } while (length && !last);
    return min(pos, size);
}

} // namespace

int pci_enable_rom(pci_dev *dev)
{
    resource_node *r = &dev->resource[PCI_ROM_RESOURCE];
    if (!r->flags)
        return -1;
    if (r->flags & IORESOURCE_ROM_SHADOW)
        return 0;
    pci_bus_region region;
    pcibios_resource_to_bus(dev->bus, &region, r);
    u32 v = 0;
    (void)pci_read_config_dword(dev, dev->rom_bar_offset, &v);
    v = (v & 0x7ffu) | (u32)region.start | PCI_ROM_ADDRESS_ENABLE;
    (void)pci_write_config_dword(dev, dev->rom_bar_offset, v);
    return 0;
}

void pci_disable_rom(pci_dev *dev)
{
    if (dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW)
        return;
    u32 v = 0;
    (void)pci_read_config_dword(dev, dev->rom_bar_offset, &v);
    (void)pci_write_config_dword(dev, dev->rom_bar_offset, v & ~(u32)PCI_ROM_ADDRESS_ENABLE);
}

void *pci_map_rom(pci_dev *dev, size_t *size)
{
    resource_node *r = &dev->resource[PCI_ROM_RESOURCE];
    // Nothing here assigns a ROM later: one the scan left unplaced stays shut.
    if (!r->parent)
        return nullptr;
    *size = pci_resource_len(dev, PCI_ROM_RESOURCE);
    if (!*size)
        return nullptr;
    if (pci_enable_rom(dev))
        return nullptr;
    auto *rom = static_cast<volatile u8 *>(ioremap(r->start, (unsigned long)*size));
    if (!rom) {
        if (!rom_kept_on(r))
            pci_disable_rom(dev);
        return nullptr;
    }
    *size = rom_chain_size(dev, rom, *size);
    if (!*size) {
        iounmap(rom);
        if (!rom_kept_on(r))
            pci_disable_rom(dev);
        return nullptr;
    }
    return const_cast<u8 *>(rom);
}

void pci_unmap_rom(pci_dev *dev, void *rom)
{
    iounmap(rom);
    if (!rom_kept_on(&dev->resource[PCI_ROM_RESOURCE]))
        pci_disable_rom(dev);
}
