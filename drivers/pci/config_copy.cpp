// Ranges of a function's configuration space copied to and from a buffer
// in the widest aligned units (a byte to an even offset, a word to a
// multiple of 4, dwords, then a word and a byte), byte i of the buffer
// being configuration byte pos + i: the shape of the /proc and sysfs files.
#include <morvu/pci.h>
#include <morvu/cred.h>

namespace {

int unit_at(loff_t pos, size_t left)
{
    if (pos & 1)
        return 1;
    if ((pos & 3) || left < 4)
        return left >= 2 ? 2 : 1;
    return 4;
}

} // namespace

loff_t pci_config_visible_size(const pci_dev *dev)
{
    if (capable(CAP_SYS_ADMIN))
        return dev->cfg_space_size;
    return (dev->header_type & 0x7f) == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

void pci_config_range_read(pci_dev *dev, loff_t pos, u8 *buf, size_t count)
{
    for (size_t done = 0; done < count;) {
        int len = unit_at(pos, count - done);
        u32 v = 0;
        if (len == 1) {
            u8 b = 0;
            (void)pci_user_read_config_byte(dev, (int)pos, &b);
            v = b;
        } else if (len == 2) {
            u16 w = 0;
            (void)pci_user_read_config_word(dev, (int)pos, &w);
            v = w;
        } else {
            (void)pci_user_read_config_dword(dev, (int)pos, &v);
        }
        for (int i = 0; i < len; i++)
            buf[done + i] = (u8)(v >> (8 * i));
        pos += len;
        done += len;
    }
}

void pci_config_range_write(pci_dev *dev, loff_t pos, const u8 *buf, size_t count)
{
    for (size_t done = 0; done < count;) {
        int len = unit_at(pos, count - done);
        u32 v = 0;
        for (int i = 0; i < len; i++)
            v |= (u32)buf[done + i] << (8 * i);
        if (len == 1)
            (void)pci_user_write_config_byte(dev, (int)pos, (u8)v);
        else if (len == 2)
            (void)pci_user_write_config_word(dev, (int)pos, (u16)v);
        else
            (void)pci_user_write_config_dword(dev, (int)pos, v);
        pos += len;
        done += len;
    }
}
