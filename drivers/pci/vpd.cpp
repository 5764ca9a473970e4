// Vital Product Data: four bytes at a time through the VPD capability's
// address and data registers, polling the address register's flag; the
// usable size found by walking the resource tags; searches of VPD
// contents; the "vpd" file. Accesses sleep: process context only.
#include <morvu/pci.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/timer.h>
#include <morvu/jiffies.h>
#include <morvu/sysfs.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <asm/current.h>
#include "pci.h"

// Reads and writes VPD through an operations table chosen when the record is made: either this
// function's own registers or a forward to function 0. pci_read_vpd, pci_write_vpd and
// pci_set_vpd_size dispatch through dev->vpd and return -ENODEV without one. The register path
// settles the usable length on first access by walking the tags with pci_read_vpd itself, so
// discovery shares the normal read code. The record's lock covers a whole transfer, and its busy
// and flag fields carry an unfinished operation over to the next caller. Quirks change the length
// or ask for the forward.
#define PCI_VPD_ADDR 2
#define PCI_VPD_ADDR_F 0x8000
#define PCI_VPD_DATA 4
#define PCI_VPD_MAX_SIZE 0x8000

struct pci_vpd_ops {
    ssize_t (*read)(pci_dev *dev, loff_t pos, size_t count, void *buf);
    ssize_t (*write)(pci_dev *dev, loff_t pos, size_t count, const void *buf);
    int (*set_size)(pci_dev *dev, size_t len);
};

struct pci_vpd {
    const pci_vpd_ops *ops;
    bin_attribute *attr;
    // Held from waiting out an earlier operation to the last register access, since the address
    // and data registers form one window shared by all users.
    sleep_mutex lock;
    // Provisional until valid is set: the maximum, or a lower limit put in by a quirk. A settled 0
    // turns access off.
    u32 len;
    // The state of the address register's flag bit that means "done": set for a read, clear for a
    // write.
    u16 flag;
    u8 cap;
    // An operation was started and its end not yet seen. It stays set after a timeout or a signal,
    // so the next transfer waits for that operation first.
    u8 busy : 1;
    u8 valid : 1;
};

namespace {

// The end of the tag list (the end tag counted), or 0 when it cannot be
// walked: size 0 turns access off.
size_t vpd_discover_size(pci_dev *dev, size_t limit)
{
    size_t off = 0;
    u8 header[3];
    // One byte is enough to tell the form of the tag. A failed read ends the walk, and the result
    // is then 0.
    while (off < limit && pci_read_vpd(dev, (loff_t)off, 1, header) == 1) {
        if (header[0] & 0x80) {
            u8 tag = header[0] & 0x7f;
            if (tag == 0x02 || tag == 0x10 || tag == 0x11) {
                if (pci_read_vpd(dev, (loff_t)off + 1, 2, &header[1]) != 2) {
                    pci_warn(dev, "invalid large VPD tag %02x size at offset %zu\n", tag, off + 1);
                    return 0;
                }
                // Three header bytes plus a little-endian length: the header 82 10 00 moves off by
                // 3 + 16 = 19.
                off += 3 + ((size_t)header[1] | (size_t)header[2] << 8);
            } else if (tag == 0x0f) {
                return off;
            } else {
                pci_warn(dev, "invalid %s VPD tag %02x at offset %zu\n", "large", tag, off);
                return 0;
            }
        } else {
            // A short tag keeps its length in the low three bits: 0x78 is an end tag without data
            // and adds 1, 0x79 has one data byte and adds 2.
            off += (header[0] & 7) + 1;
            u8 tag = header[0] >> 3;
            // An end tag whose length runs past the limit ends at it:
            // addresses from 32 KB on would carry the write flag.
            if (tag == 0x0f)
                return off < limit ? off : limit;
            if (tag != 0x02) {
                pci_warn(dev, "invalid %s VPD tag %02x at offset %zu\n", "short", tag, off);
                return 0;
            }
        }
    }
    // Reached when no end tag was met below the limit or a read failed.
    return 0;
}

// Returns 0 at once when nothing is pending, otherwise polls until the flag bit equals vpd->flag.
// On an error busy stays set. Callers hold the lock.
int vpd_wait_ready(pci_dev *dev)
{
    pci_vpd *vpd = dev->vpd;
    if (!vpd->busy)
        return 0;
    unsigned long deadline = jiffies + msecs_to_jiffies(125);
    unsigned long bound = 16;
    for (;;) {
        u16 status;
        int ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
        if (ret < 0)
            return ret;
        if ((status & PCI_VPD_ADDR_F) == vpd->flag) {
            vpd->busy = 0;
            return 0;
        }
        if (fatal_signal_pending(get_current()))
            return -EINTR;
        // Tested after the register was read, so an operation that finished during a long sleep
        // does not count as a timeout.
        if (time_after(jiffies, deadline)) {
            pci_warn(dev, "VPD access failed.  This is likely a firmware bug on this device.  Contact the card vendor for a firmware update\n");
            return -ETIMEDOUT;
        }
        // The upper bound doubles from 16 to 1024 microseconds, so a quick part is answered soon
        // and a slow one is polled less often.
        usleep_range(10, bound);
        if (bound < 1024)
            bound *= 2;
    }
}

// The usable length, settled on first use. Valid is set first, so the
// discovery's own reads run against the provisional maximum.
u32 vpd_len(pci_dev *dev)
{
    pci_vpd *vpd = dev->vpd;
    if (!vpd->valid) {
        // Set any later, this would recurse without end, because the walk's reads call vpd_len
        // again.
        vpd->valid = 1;
        vpd->len = (u32)vpd_discover_size(dev, vpd->len);
    }
    return vpd->len;
}

// Returns the count after clipping to the usable length, 0 at or past its end, or an error. After
// an error part of the buffer may already be filled.
ssize_t vpd_read(pci_dev *dev, loff_t pos, size_t count, void *arg)
{
    pci_vpd *vpd = dev->vpd;
    if (pos < 0)
        return -EINVAL;
    // Settled before the lock is taken: discovery comes back through vpd_read, which takes the
    // same lock.
    u32 len = vpd_len(dev);
    if (!len)
        return -EIO;
    if (pos >= len)
        return 0;
    loff_t end = pos + (loff_t)count;
    if (end > len) {
        end = len;
        count = (size_t)(end - pos);
    }
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    int ret = vpd_wait_ready(dev);
    auto *buf = static_cast<u8 *>(arg);
    while (!ret && pos < end) {
        // The address is rounded down to a word. For pos 5 and count 6 the first read is at 4 and
        // drops one byte, keeping 5 to 7; the second is at 8 and keeps 8 to 10.
        unsigned int skip = (unsigned int)(pos & 3);
        ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos & ~3));
        if (ret < 0)
            break;
        vpd->busy = 1;
        // A read starts with the flag clear, and the part sets it once the data register holds the
        // word.
        vpd->flag = PCI_VPD_ADDR_F;
        ret = vpd_wait_ready(dev);
        if (ret < 0)
            break;
        u32 val;
        ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
        if (ret < 0)
            break;
        // The low byte belongs to the lowest address, whatever the processor's byte order.
        for (unsigned int i = 0; i < sizeof(u32); i++) {
            if (i >= skip) {
                *buf++ = (u8)val;
                if (++pos == end)
                    break;
            }
            val >>= 8;
        }
    }
    mutex_unlock(&vpd->lock);
    return ret ? ret : (ssize_t)count;
}

// Takes aligned whole words, and refuses a range that runs past the end instead of clipping it as
// vpd_read does.
ssize_t vpd_write(pci_dev *dev, loff_t pos, size_t count, const void *arg)
{
    pci_vpd *vpd = dev->vpd;
    if (pos < 0 || (pos & 3) || (count & 3))
        return -EINVAL;
    u32 len = vpd_len(dev);
    if (!len)
        return -EIO;
    loff_t end = pos + (loff_t)count;
    if (end > len)
        return -EINVAL;
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    int ret = vpd_wait_ready(dev);
    const auto *buf = static_cast<const u8 *>(arg);
    while (!ret && pos < end) {
        u32 val = (u32)buf[0] | (u32)buf[1] << 8 | (u32)buf[2] << 16 | (u32)buf[3] << 24;
        // The data goes in first, because writing the address with the flag set is what starts the
        // operation. The part clears the flag when it is done.
        ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
        if (ret < 0)
            break;
        ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos | PCI_VPD_ADDR_F));
        if (ret < 0)
            break;
        vpd->busy = 1;
        vpd->flag = 0;
        ret = vpd_wait_ready(dev);
        buf += 4;
        pos += 4;
    }
    mutex_unlock(&vpd->lock);
    return ret ? ret : (ssize_t)count;
}

// Overrides discovery: with valid set, vpd_len returns this length without a walk.
int vpd_set_size(pci_dev *dev, size_t len)
{
    pci_vpd *vpd = dev->vpd;
    if (len == 0 || len > PCI_VPD_MAX_SIZE)
        return -EIO;
    vpd->valid = 1;
    vpd->len = (u32)len;
    return 0;
}

constexpr pci_vpd_ops pci_vpd_ops_std = {.read = vpd_read, .write = vpd_write, .set_size = vpd_set_size};

// Functions whose VPD is function 0's: every operation goes there.
pci_dev *vpd_fn0(pci_dev *dev) { return pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0)); }

// The reference from pci_get_slot is dropped after the call. Going through pci_read_vpd applies
// function 0's own length and lock, so functions sharing the registers are kept apart.
ssize_t vpd_f0_read(pci_dev *dev, loff_t pos, size_t count, void *arg)
{
    pci_dev *f0 = vpd_fn0(dev);
    if (!f0)
        return -ENODEV;
    ssize_t ret = pci_read_vpd(f0, pos, count, arg);
    pci_dev_put(f0);
    return ret;
}

ssize_t vpd_f0_write(pci_dev *dev, loff_t pos, size_t count, const void *arg)
{
    pci_dev *f0 = vpd_fn0(dev);
    if (!f0)
        return -ENODEV;
    ssize_t ret = pci_write_vpd(f0, pos, count, arg);
    pci_dev_put(f0);
    return ret;
}

int vpd_f0_set_size(pci_dev *dev, size_t len)
{
    pci_dev *f0 = vpd_fn0(dev);
    if (!f0)
        return -ENODEV;
    int ret = pci_set_vpd_size(f0, len);
    pci_dev_put(f0);
    return ret;
}

constexpr pci_vpd_ops pci_vpd_ops_f0 = {.read = vpd_f0_read, .write = vpd_f0_write, .set_size = vpd_f0_set_size};

ssize_t vpd_file_read(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
    return pci_read_vpd(to_pci_dev(container_of(kobj, device, kobj)), off, count, buf);
}

ssize_t vpd_file_write(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
    return pci_write_vpd(to_pci_dev(container_of(kobj, device, kobj)), off, count, buf);
}

} // namespace

ssize_t pci_read_vpd(pci_dev *dev, loff_t pos, size_t count, void *buf)
{
    if (!dev->vpd || !dev->vpd->ops)
        return -ENODEV;
    return dev->vpd->ops->read(dev, pos, count, buf);
}

ssize_t pci_write_vpd(pci_dev *dev, loff_t pos, size_t count, const void *buf)
{
    if (!dev->vpd || !dev->vpd->ops)
        return -ENODEV;
    return dev->vpd->ops->write(dev, pos, count, buf);
}

int pci_set_vpd_size(pci_dev *dev, size_t len)
{
    if (!dev->vpd || !dev->vpd->ops)
        return -ENODEV;
    return dev->vpd->ops->set_size(dev, len);
}

// Returns the index of the tag byte, not of its data, or -ENOENT. len is an end index counted from
// the start of buf, not from off. For a large tag rdt is the whole first byte; for a short one it
// is that byte with the length bits clear.
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt)
{
    for (unsigned int i = off; i < len;) {
        u8 val = buf[i];
        if (val & 0x80) {
            // The whole header has to lie inside the buffer before its length bytes are read.
            if (i + 3 > len)
                break;
            if (val == rdt)
                return (int)i;
            i += 3 + ((unsigned int)buf[i + 1] | (unsigned int)buf[i + 2] << 8);
        } else {
            u8 tag = val & 0x78;
            if (tag == rdt)
                return (int)i;
            if (tag == 0x78)
                break;
            i += (val & 7) + 1;
        }
    }
    return -ENOENT;
}

// Here len counts from off, unlike in pci_vpd_find_tag. An entry is two letters, a length byte and
// data, so one of length 4 is stepped over by 7. The result is the index of the first letter, and
// just the three-byte header is known to lie within the range.
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw)
{
    for (unsigned int i = off; i + 3 <= off + len;) {
        if (buf[i] == (u8)kw[0] && buf[i + 1] == (u8)kw[1])
            return (int)i;
        i += 3 + buf[i + 2];
    }
    return -ENOENT;
}

int vpd_record_create(pci_dev *dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
    if (!cap)
        return -ENODEV;
    auto *vpd = static_cast<pci_vpd *>(kzalloc(sizeof(pci_vpd), GFP_KERNEL));
    if (!vpd)
        return -ENOMEM;
    vpd->len = PCI_VPD_MAX_SIZE;
    // The quirk flag is looked at once, here, so it has to be set before the record is made.
    vpd->ops = (dev->quirk_flags & QF_VPD_FROM_FN0) ? &pci_vpd_ops_f0 : &pci_vpd_ops_std;
    mutex_init(&vpd->lock);
    vpd->cap = (u8)cap;
    dev->vpd = vpd;
    return 0;
}

void vpd_record_free(pci_dev *dev)
{
    kfree(dev->vpd);
    dev->vpd = nullptr;
}

// A failure is silent and leaves vpd->attr null, which vpd_sysfs_del takes as nothing to remove.
void vpd_sysfs_add(pci_dev *dev)
{
    if (!dev->vpd)
        return;
    auto *attr = static_cast<bin_attribute *>(kzalloc(sizeof(bin_attribute), GFP_KERNEL));
    if (!attr)
        return;
    attr->attr = {"vpd", 0600};
    attr->size = 0;
    attr->read = vpd_file_read;
    attr->write = vpd_file_write;
    if (sysfs_create_bin_file(&dev->dev.kobj, attr)) {
        kfree(attr);
        return;
    }
    dev->vpd->attr = attr;
}

// Has to run before vpd_record_free, since the record holds the pointer to the attribute. The file
// is removed first because it still uses the attribute.
void vpd_sysfs_del(pci_dev *dev)
{
    if (!dev->vpd || !dev->vpd->attr)
        return;
    sysfs_remove_bin_file(&dev->dev.kobj, dev->vpd->attr);
    kfree(dev->vpd->attr);
    dev->vpd->attr = nullptr;
}

// Fix-ups of VPD, records of the fix-up table.

// Functions of a multi-function Intel NIC share function 0's VPD.
void quirk_f0_vpd_link(pci_dev *dev)
{
    // Function 0 is left out: forwarding it to itself would never end.
    if (!PCI_FUNC(dev->devfn))
        return;
    pci_dev *f0 = vpd_fn0(dev);
    if (!f0)
        return;
    // Function 0 must have a record of its own to serve the request, and must be the same kind of
    // device.
    if (f0->vpd && dev->class_ == f0->class_ && dev->vendor == f0->vendor && dev->device == f0->device)
        dev->quirk_flags |= QF_VPD_FROM_FN0;
    pci_dev_put(f0);
}

// Broadcom parts whose VPD past 128 bytes is not there.
void quirk_brcm_570x_limit_vpd(pci_dev *dev)
{
    if (!dev->vpd)
        return;
    // valid stays clear, so the walk still runs, but with 128 as its limit.
    if (dev->device == 0x164a || dev->device == 0x164c || dev->device == 0x16aa || dev->device == 0x16ac ||
        (dev->device == 0x1639 && dev->revision < 0x10))
        dev->vpd->len = 0x80;
}

// VPD in a format whose size cannot be found: reading it hangs the part.
void quirk_blacklist_vpd(pci_dev *dev)
{
    if (!dev->vpd)
        return;
    // With a limit of 0 the discovery loop ends before its first read, so the registers are not
    // touched and accesses return -EIO.
    dev->vpd->len = 0;
    pci_warn(dev, "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)\n");
}

// Chelsio adapters: the VPD size by chip generation.
void quirk_chelsio_extend_vpd(pci_dev *dev)
{
    // Device 0x5401 splits into chip 5, func 4, prod 0x01 and gets 2048; 0x0030 is chip 0, prod
    // 0x30 and gets 8192. Other values leave the length to discovery.
    unsigned chip = dev->device >> 12, func = (dev->device >> 8) & 0xf, prod = dev->device & 0xff;
    if (chip == 0 && prod >= 0x20)
        (void)pci_set_vpd_size(dev, 8192);
    else if (chip >= 4 && func < 8)
        (void)pci_set_vpd_size(dev, 2048);
}
