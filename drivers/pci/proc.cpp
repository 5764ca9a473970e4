// /proc/bus/pci: the "devices" summary and one file per function giving
// its configuration space, an ioctl to pick what mmap maps, and mmap of
// its BARs.
#include <morvu/pci.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/fs.h>
#include <morvu/file_rw.h>
#include <morvu/uaccess.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/mm_types.h>
#include <morvu/mm.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <asm/pci-bridge.h>

namespace {

proc_dir_entry *proc_bus_pci_dir;
bool proc_initialized;

// Every function in the order devices are added: a bus's own, then the
// buses behind its bridges.
pci_dev *bus_nth(pci_bus *bus, loff_t *n)
{
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if ((*n)-- == 0)
            return dev;
    }
    pci_bus *child;
    list_for_each_entry(child, &bus->children, node) {
        dev = bus_nth(child, n);
        if (dev)
            return dev;
    }
    return nullptr;
}

pci_dev *pci_dev_nth(loff_t pos)
{
    pci_bus *root;
    list_for_each_entry(root, &pci_root_buses, node) {
        pci_dev *dev = bus_nth(root, &pos);
        if (dev)
            return dev;
    }
    return nullptr;
}

void *devices_start(seq_file *, loff_t *pos) { return pci_dev_nth(*pos); }

void *devices_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return pci_dev_nth(*pos);
}

void devices_stop(seq_file *, void *) {}

int devices_show(seq_file *m, void *v)
{
    auto *dev = static_cast<pci_dev *>(v);
    seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
    resource_size_t start[7], end[7];
    for (int i = 0; i < 7; i++) {
        pcibios_resource_user_range(dev, i, &dev->resource[i], &start[i], &end[i]);
        seq_printf(m, "\t%16llx", (u64)start[i] | (dev->resource[i].flags & 0xf));
    }
    for (int i = 0; i < 7; i++)
        seq_printf(m, "\t%16llx", start[i] < end[i] ? (u64)(end[i] - start[i] + 1) : 0ull);
    seq_puts(m, "\t\n");
    return 0;
}

const seq_operations devices_seq_ops = {
    .start = devices_start, .stop = devices_stop, .next = devices_next, .show = devices_show};

// What a later mmap of the file maps.
struct proc_pci_open {
    pci_mmap_kind kind;
    int write_combine;
};

pci_dev *file_dev(file *f) { return static_cast<pci_dev *>(PDE_DATA(file_inode(f))); }

// Bytes moved; a fault with nothing moved is -EFAULT.
ssize_t moved_or_fault(size_t done) { return done ? (ssize_t)done : -EFAULT; }

// The range [*pos, *pos + nbytes) cut to size; false when nothing is left.
bool range_cut(loff_t pos, size_t *nbytes, loff_t size)
{
    if (pos >= size)
        return false;
    if ((loff_t)*nbytes >= size)
        *nbytes = (size_t)size;
    if (pos + (loff_t)*nbytes > size)
        *nbytes = (size_t)(size - pos);
    return true;
}

// The range cut to size, checked as a user range, and a kernel buffer for
// it: 1 to go on, 0 when nothing is left, or a negative error.
ssize_t range_take(loff_t pos, size_t *nbytes, loff_t size, const char *ubuf, u8 **tmp)
{
    if (!range_cut(pos, nbytes, size))
        return 0;
    if (!user_range_ok(ubuf, *nbytes))
        return -EINVAL;
    *tmp = static_cast<u8 *>(kmalloc(*nbytes ? *nbytes : 1, GFP_KERNEL));
    return *tmp ? 1 : -ENOMEM;
}

ssize_t config_read(file *f, char *buf, size_t nbytes, loff_t *ppos)
{
    pci_dev *dev = file_dev(f);
    u8 *tmp = nullptr;
    ssize_t err = range_take(*ppos, &nbytes, pci_config_visible_size(dev), buf, &tmp);
    if (err <= 0)
        return err;
    pci_config_range_read(dev, *ppos, tmp, nbytes);
    size_t done = nbytes - _copy_to_user(buf, tmp, nbytes);
    kfree(tmp);
    *ppos += done;
    return done == nbytes ? (ssize_t)done : moved_or_fault(done);
}

ssize_t config_write(file *f, const char *buf, size_t nbytes, loff_t *ppos)
{
    pci_dev *dev = file_dev(f);
    u8 *tmp = nullptr;
    ssize_t err = range_take(*ppos, &nbytes, dev->cfg_space_size, buf, &tmp);
    if (err <= 0)
        return err;
    // Only what arrived is written.
    size_t done = nbytes - _copy_from_user(tmp, buf, nbytes);
    pci_config_range_write(dev, *ppos, tmp, done);
    kfree(tmp);
    proc_set_size(static_cast<proc_dir_entry *>(dev->procent), dev->cfg_space_size);
    *ppos += done;
    return done == nbytes ? (ssize_t)done : moved_or_fault(done);
}

loff_t config_lseek(file *f, loff_t off, int whence)
{
    return fixed_size_llseek(f, off, whence, file_dev(f)->cfg_space_size);
}

constexpr unsigned PCIIOC_BASE = 0x50434900; // 'P' 'C' 'I'

long config_ioctl(file *f, unsigned cmd, unsigned long arg)
{
    auto *fpriv = static_cast<proc_pci_open *>(f->private_data);
    switch (cmd) {
    case PCIIOC_BASE:
        return pci_domain_nr(file_dev(f)->bus);
    case PCIIOC_BASE + 1:
        fpriv->kind = pci_mmap_io;
        return 0;
    case PCIIOC_BASE + 2:
        fpriv->kind = pci_mmap_mem;
        return 0;
    case PCIIOC_BASE + 3:
        fpriv->write_combine = arg != 0;
        return 0;
    default:
        return -EINVAL;
    }
}

int config_mmap(file *f, vm_area_struct *vma)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    pci_dev *dev = file_dev(f);
    auto *fpriv = static_cast<proc_pci_open *>(f->private_data);
    unsigned long want = fpriv->kind == pci_mmap_io ? IORESOURCE_IO : IORESOURCE_MEM;
    unsigned long first = vma->vm_pgoff, count = vma_pages(vma);
    int bar = 0;
    for (; bar < PCI_STD_NUM_BARS; bar++) {
        const resource_node *r = &dev->resource[bar];
        resource_size_t len = pci_resource_len(dev, bar);
        if (!(r->flags & want) || !len)
            continue;
        resource_size_t start = 0, end = 0;
        pcibios_resource_user_range(dev, bar, r, &start, &end);
        unsigned long s = start >> PAGE_SHIFT, n = ((len - 1) >> PAGE_SHIFT) + 1;
        if (first >= s && first - s < n && count <= n - (first - s))
            break;
    }
    if (bar == PCI_STD_NUM_BARS)
        return -ENODEV;
    if (fpriv->kind == pci_mmap_mem && fpriv->write_combine && !(dev->resource[bar].flags & IORESOURCE_PREFETCH))
        return -EINVAL;
    int err = pci_map_bar_pages_to_user(dev, bar, vma, fpriv->kind,
                                        fpriv->kind == pci_mmap_mem && fpriv->write_combine);
    return err < 0 ? err : 0;
}

int config_open(inode *, file *f)
{
    auto *fpriv = static_cast<proc_pci_open *>(kzalloc(sizeof(proc_pci_open), GFP_KERNEL));
    if (!fpriv)
        return -ENOMEM;
    fpriv->kind = pci_mmap_io;
    f->private_data = fpriv;
    return 0;
}

int config_release(inode *, file *f)
{
    kfree(f->private_data);
    f->private_data = nullptr;
    return 0;
}

const proc_ops config_ops = {
    .open = config_open,
    .read = config_read,
    .write = config_write,
    .lseek = config_lseek,
    .release = config_release,
    .ioctl = config_ioctl,
    .mmap = config_mmap,
};

} // namespace

int proc_pci_add_device(pci_dev *dev)
{
    if (!proc_initialized)
        return -EACCES;
    pci_bus *bus = dev->bus;
    if (!bus->procdir) {
        char name[16];
        if (pcibios_proc_domain_shown(bus))
            snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
        else
            snprintf(name, sizeof(name), "%02x", bus->number);
        bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
        if (!bus->procdir)
            return -ENOMEM;
    }
    char name[16];
    snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
    proc_dir_entry *e =
        proc_create_data(name, 0644, static_cast<proc_dir_entry *>(bus->procdir), &config_ops, dev);
    if (!e)
        return -ENOMEM;
    proc_set_size(e, dev->cfg_space_size);
    dev->procent = e;
    return 0;
}

void proc_pci_del_device(pci_dev *dev)
{
    proc_remove(static_cast<proc_dir_entry *>(dev->procent));
    dev->procent = nullptr;
}

void proc_pci_del_bus(pci_bus *bus)
{
    proc_remove(static_cast<proc_dir_entry *>(bus->procdir));
    bus->procdir = nullptr;
}

int pci_proc_startup()
{
    proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
    (void)proc_create_seq("devices", 0444, proc_bus_pci_dir, &devices_seq_ops);
    proc_initialized = true;
    for (loff_t pos = 0;; pos++) {
        pci_dev *dev = pci_dev_nth(pos);
        if (!dev)
            break;
        (void)proc_pci_add_device(dev);
    }
    return 0;
}
device_startup_call(pci_proc_startup);
