// Calls 198 and 199: one byte, word or double word of a function's
// configuration space, addressed by bus number and devfn in domain 0, for
// the administrator only.
#include <morvu/pci.h>
#include <morvu/cred.h>
#include <morvu/uaccess.h>
#include <morvu/errno.h>

namespace {

bool width_ok(unsigned long len) { return len == 1 || len == 2 || len == 4; }

pci_dev *lookup(unsigned long busnr, unsigned long dfn)
{
    if (busnr > 0xff || dfn > 0xff)
        return nullptr;
    return pci_get_domain_bus_and_slot(0, (unsigned int)busnr, (unsigned int)dfn);
}

// The value in the caller's buffer with the given width, in the
// processor's byte order: 0 or -EFAULT.
int store(void __user *buf, unsigned long len, u32 v)
{
    u8 b = (u8)v;
    u16 w = (u16)v;
    const void *src = len == 1 ? (const void *)&b : len == 2 ? (const void *)&w : (const void *)&v;
    return _copy_to_user(buf, src, len) ? -EFAULT : 0;
}

int fetch(const void __user *buf, unsigned long len, u32 *v)
{
    u8 b = 0;
    u16 w = 0;
    void *dst = len == 1 ? (void *)&b : len == 2 ? (void *)&w : (void *)v;
    if (_copy_from_user(dst, buf, len))
        return -EFAULT;
    if (len == 1)
        *v = b;
    else if (len == 2)
        *v = w;
    return 0;
}

// Through the user-space accessors, which wait while a reset owns the
// function. A misaligned offset or a failed access: the caller sees -EIO.
int config_read(pci_dev *dev, int where, unsigned long len, u32 *v)
{
    if (len == 1) {
        u8 b;
        int err = pci_user_read_config_byte(dev, where, &b);
        *v = b;
        return err;
    }
    if (len == 2) {
        u16 w;
        int err = pci_user_read_config_word(dev, where, &w);
        *v = w;
        return err;
    }
    return pci_user_read_config_dword(dev, where, v);
}

int config_write(pci_dev *dev, int where, unsigned long len, u32 v)
{
    if (len == 1)
        return pci_user_write_config_byte(dev, where, (u8)v);
    if (len == 2)
        return pci_user_write_config_word(dev, where, (u16)v);
    return pci_user_write_config_dword(dev, where, v);
}

} // namespace

long pci_config_read_syscall(unsigned long busnr, unsigned long dfn, unsigned long off, unsigned long len,
                             void __user *buf)
{
    long err;
    u32 v = 0;
    pci_dev *dev = nullptr;
    if (!capable(CAP_SYS_ADMIN)) {
        err = -EPERM;
    } else if (!(dev = lookup(busnr, dfn))) {
        err = -ENODEV;
    } else if (!width_ok(len)) {
        err = -EINVAL;
    } else if (off > 0xfff || config_read(dev, (int)off, len, &v)) {
        err = -EIO;
    } else {
        pci_dev_put(dev);
        return store(buf, len, v);
    }
    pci_dev_put(dev);
    // What a missing function answers on the bus.
    if (width_ok(len))
        (void)store(buf, len, 0xffffffff);
    return err;
}

long pci_config_write_syscall(unsigned long busnr, unsigned long dfn, unsigned long off, unsigned long len,
                              void __user *buf)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    pci_dev *dev = lookup(busnr, dfn);
    if (!dev)
        return -ENODEV;
    long err = 0;
    u32 v = 0;
    if (!width_ok(len))
        err = -EINVAL;
    else if (fetch(buf, len, &v))
        err = -EFAULT;
    else if (off > 0xfff || config_write(dev, (int)off, len, v))
        err = -EIO;
    pci_dev_put(dev);
    return err;
}
