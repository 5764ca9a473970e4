// Configuration-space access: the bus's accessors under the configuration
// lock, the device-level forms with the disconnected short cut, the
// user-space forms that wait while a reset owns the function, the generic
// accessors of memory-mapped hosts, and the PCI Express capability
// registers a port type implements.
#include <morvu/pci.h>
#include <morvu/irqflags.h>
#include <morvu/wait.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <asm/io.h>
#include <asm/pci-bridge.h>

namespace {

// One processor and no preemption: masking interrupts is the whole lock.
using cfg_lock_guard = irq_save_guard;

// One queue serves every device, so a wake-up says only that some function was unblocked; each
// sleeper has to test its own device's mark_cfg_blocked again.
constinit DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

// The size must be a power of two for the mask to work: offset 6 with size 4 gives 6 & 3 = 2,
// misaligned, while size 1 gives a mask of 0 and accepts any offset.
bool misaligned(int where, int size) { return (where & (size - 1)) != 0; }

// Alignment is the caller's duty here. The ops pointer is loaded after interrupts are masked, so
// pci_bus_set_ops cannot swap the accessors between the load and the call.
int bus_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    cfg_lock_guard lock;
    return bus->ops->read(bus, devfn, where, size, val);
}

int bus_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    cfg_lock_guard lock;
    return bus->ops->write(bus, devfn, where, size, val);
}

// Entered and left with interrupts masked; sleeps with them on.
void wait_while_blocked(pci_dev *dev)
{
    wait_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        // Queueing comes before the test. If the flag were tested first, an unlock landing between
        // the test and the queueing would wake nobody and this task could sleep on.
        prepare_to_wait(&pci_cfg_wait, &w, TASK_UNINTERRUPTIBLE);
        if (!dev->mark_cfg_blocked)
            break;
        arch_local_irq_enable();
        schedule();
        arch_local_irq_disable();
    }
    // The loop is left with interrupts still masked since the last test, so the caller can rely on
    // the flag being clear until it drops its own guard.
    finish_wait(&pci_cfg_wait, &w);
}

// Returns negative errno values rather than PCIBIOS codes. A misaligned offset leaves *val
// untouched; after that check *val is written even when the access fails.
template <typename T> int user_read(pci_dev *dev, int where, T *val)
{
    constexpr int size = sizeof(T);
    if (misaligned(where, size))
        return -EINVAL;
    // All ones is what the caller gets, cut to its width, if the accessor fails without storing
    // anything.
    u32 data = 0xffffffff;
    int ret;
    {
        // The guard covers both the wait and the access. Were it dropped between them, a new
        // pci_cfg_access_lock could block the function after the flag was seen clear.
        cfg_lock_guard lock;
        if (unlikely(dev->mark_cfg_blocked))
            wait_while_blocked(dev);
        ret = dev->bus->ops->read(dev->bus, dev->devfn, where, size, &data);
    }
    *val = static_cast<T>(data);
    return pci_status_to_errno(ret);
}

// Same wait and same locking as user_read; the value arrives already widened to 32 bits, so the
// width has to be passed separately.
int user_write(pci_dev *dev, int where, int size, u32 val)
{
    if (misaligned(where, size))
        return -EINVAL;
    int ret;
    {
        cfg_lock_guard lock;
        if (unlikely(dev->mark_cfg_blocked))
            wait_while_blocked(dev);
        ret = dev->bus->ops->write(dev->bus, dev->devfn, where, size, val);
    }
    return pci_status_to_errno(ret);
}

bool port_has_slot_regs(int type) { return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCIE_BRIDGE; }

// Types not listed, the root complex event collector among them, count as having no link
// registers: pcie_read gives 0 for these and pcie_write drops the value.
bool pcie_cap_has_lnkctl(const pci_dev *dev)
{
    int t = pci_pcie_type(dev);
    return t == PCI_EXP_TYPE_ENDPOINT || t == PCI_EXP_TYPE_LEG_END || t == PCI_EXP_TYPE_ROOT_PORT ||
           t == PCI_EXP_TYPE_UPSTREAM || t == PCI_EXP_TYPE_DOWNSTREAM || t == PCI_EXP_TYPE_PCI_BRIDGE ||
           t == PCI_EXP_TYPE_PCIE_BRIDGE;
}

bool pcie_cap_has_sltctl(const pci_dev *dev)
{
    // The port type only makes a slot possible; the slot bit in the cached flags word says whether
    // this port implements one.
    return port_has_slot_regs(pci_pcie_type(dev)) && (dev->pcie_flags & PCI_EXP_FLAGS_SLOT);
}

// Only the exact start of a listed register matches. Any other offset, such as the upper half of a
// 32-bit register, counts as absent, which makes reads return 0 and writes vanish, both with a
// success status.
bool pcie_cap_reg_present(const pci_dev *dev, int pos)
{
    switch (pos) {
    case PCI_EXP_FLAGS:
    case PCI_EXP_DEVCAP:
    case PCI_EXP_DEVCTL:
    case PCI_EXP_DEVSTA:
        return true;
    case PCI_EXP_LNKCAP:
    case PCI_EXP_LNKCTL:
    case PCI_EXP_LNKSTA:
        return pcie_cap_has_lnkctl(dev);
    case PCI_EXP_SLTCAP:
    case PCI_EXP_SLTCTL:
    case PCI_EXP_SLTSTA:
        return pcie_cap_has_sltctl(dev);
    case PCI_EXP_RTCTL:
    case PCI_EXP_RTCAP:
    case PCI_EXP_RTSTA:
        return pcie_cap_has_root_regs(dev);
    // These registers arrived with version 2 of the capability, so on a version 1 device the
    // offsets lie past its end and may belong to something else.
    case PCI_EXP_DEVCAP2:
    case PCI_EXP_DEVCTL2:
    case PCI_EXP_LNKCAP2:
    case PCI_EXP_LNKCTL2:
    case PCI_EXP_LNKSTA2:
        return pcie_cap_version(dev) > 1;
    default:
        return false;
    }
}

// *val is zeroed before anything can fail, so callers see 0 on every error, including a
// disconnected device, where the plain config reads give all ones. A register the port type lacks
// is not an error.
template <typename T> int pcie_read(pci_dev *dev, int pos, T *val)
{
    *val = 0;
    if (misaligned(pos, sizeof(T)))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    if (!dev->pcie_cap)
        return PCIBIOS_SUCCESSFUL;
    // The flags and device registers every version has, without the call.
    constexpr u32 always = 1u << PCI_EXP_FLAGS | 1u << PCI_EXP_DEVCAP | 1u << PCI_EXP_DEVCTL | 1u << PCI_EXP_DEVSTA;
    // With the four registers at offsets 2, 4, 8 and 10 the mask is 0x514: offset 8 shifts it to
    // 5, bit 0 set, a hit; offset 6 shifts it to 0x14, a miss. The range test comes first to keep
    // the shift below 32, and the unsigned cast makes a negative pos fail it.
    if (((unsigned)pos <= PCI_EXP_DEVSTA && (always >> pos & 1)) || pcie_cap_reg_present(dev, pos)) {
        if (pci_dev_is_disconnected(dev))
            return PCIBIOS_DEVICE_NOT_FOUND;
        // Straight to the bus: the device was checked just above, and the
        // capability's offset is a whole word (its pointer's low bits are
        // masked in the walk), so pos's alignment is where's.
        const int where = dev->pcie_cap + pos;
        u32 v = 0;
        // The result goes through v so that whatever a failing accessor stores there never reaches
        // the caller.
        const int ret = bus_read(dev->bus, dev->devfn, where, sizeof(T), &v);
        if (!ret)
            *val = (T)v;
        return ret;
    }
    // A port without a slot has its device hard-wired: always present.
    if (pos == PCI_EXP_SLTSTA && port_has_slot_regs(pci_pcie_type(dev)))
        *val = PCI_EXP_SLTSTA_PDS;
    return PCIBIOS_SUCCESSFUL;
}

template <typename T> int pcie_write(pci_dev *dev, int pos, T val)
{
    if (misaligned(pos, sizeof(T)))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    // A write to a register that does not exist is dropped and reported as success, so callers
    // need not test the port type first.
    if (!dev->pcie_cap || !pcie_cap_reg_present(dev, pos))
        return PCIBIOS_SUCCESSFUL;
    if (pci_dev_is_disconnected(dev))
        return PCIBIOS_DEVICE_NOT_FOUND;
    if constexpr (sizeof(T) == 2)
        return pci_write_config_word(dev, dev->pcie_cap + pos, val);
    else
        return pci_write_config_dword(dev, dev->pcie_cap + pos, val);
}

} // namespace

int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
    // Starts at 0 because the result is copied out whatever the status: an accessor that fails
    // without storing yields 0, not stack contents.
    u32 v = 0;
    int ret = bus_read(bus, devfn, where, 1, &v);
    *val = (u8)v;
    return ret;
}

int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
    // A refused offset returns before *val is written, so the caller must look at the status
    // before using the value.
    if (misaligned(where, 2))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    u32 v = 0;
    int ret = bus_read(bus, devfn, where, 2, &v);
    *val = (u16)v;
    return ret;
}

int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
    if (misaligned(where, 4))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    // The whole word: the slot reads straight into it (0 where it reads nothing).
    *val = 0;
    return bus_read(bus, devfn, where, 4, val);
}

int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val)
{
    return bus_write(bus, devfn, where, 1, val);
}

int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val)
{
    if (misaligned(where, 2))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    return bus_write(bus, devfn, where, 2, val);
}

int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val)
{
    if (misaligned(where, 4))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    return bus_write(bus, devfn, where, 4, val);
}

// The swap happens under the configuration lock, so no access runs half on the old accessors and
// half on the new. The old pointer is returned so that the caller can put it back later.
pci_ops *pci_bus_set_ops(pci_bus *bus, pci_ops *ops)
{
    cfg_lock_guard lock;
    pci_ops *old = bus->ops;
    bus->ops = ops;
    return old;
}

int pci_status_to_errno(int status)
{
    // Zero is success and negative values are errno codes already, so both pass unchanged; only
    // the positive PCIBIOS codes need translating, and an unknown one becomes -ERANGE.
    if (status <= 0)
        return status;
    switch (status) {
    case PCIBIOS_FUNC_NOT_SUPPORTED:
        return -ENOENT;
    case PCIBIOS_BAD_VENDOR_ID:
        return -ENOTTY;
    case PCIBIOS_DEVICE_NOT_FOUND:
        return -ENODEV;
    case PCIBIOS_BAD_REGISTER_NUMBER:
        return -EFAULT;
    case PCIBIOS_SET_FAILED:
        return -EIO;
    case PCIBIOS_BUFFER_TOO_SMALL:
        return -ENOSPC;
    default:
        return -ERANGE;
    }
}

int pci_read_config_byte(const pci_dev *dev, int where, u8 *val)
{
    // A disconnected device is answered without touching the bus. All ones is what a PCI read
    // returns when no device responds, so callers that test for that pattern need no second check.
    if (pci_dev_is_disconnected(dev)) {
        *val = 0xff;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_read_config_word(const pci_dev *dev, int where, u16 *val)
{
    if (pci_dev_is_disconnected(dev)) {
        *val = 0xffff;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}

int pci_read_config_dword(const pci_dev *dev, int where, u32 *val)
{
    if (pci_dev_is_disconnected(dev)) {
        *val = 0xffffffff;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}

int pci_write_config_byte(const pci_dev *dev, int where, u8 val)
{
    // The value is discarded and the status is the only sign of it.
    if (pci_dev_is_disconnected(dev))
        return PCIBIOS_DEVICE_NOT_FOUND;
    return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_write_config_word(const pci_dev *dev, int where, u16 val)
{
    if (pci_dev_is_disconnected(dev))
        return PCIBIOS_DEVICE_NOT_FOUND;
    return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}

int pci_write_config_dword(const pci_dev *dev, int where, u32 val)
{
    if (pci_dev_is_disconnected(dev))
        return PCIBIOS_DEVICE_NOT_FOUND;
    return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

// The access width follows from the pointer type through the template, so changing the type of val
// changes the size of the bus cycle.
int pci_user_read_config_byte(pci_dev *dev, int where, u8 *val) { return user_read(dev, where, val); }
int pci_user_read_config_word(pci_dev *dev, int where, u16 *val) { return user_read(dev, where, val); }
int pci_user_read_config_dword(pci_dev *dev, int where, u32 *val) { return user_read(dev, where, val); }
int pci_user_write_config_byte(pci_dev *dev, int where, u8 val) { return user_write(dev, where, 1, val); }
int pci_user_write_config_word(pci_dev *dev, int where, u16 val) { return user_write(dev, where, 2, val); }
int pci_user_write_config_dword(pci_dev *dev, int where, u32 val) { return user_write(dev, where, 4, val); }

// May sleep, so it needs a context that can. A holder that calls it again waits for its own
// unlock. Only the pci_user_ forms honour the flag; the holder can keep using the pci_read_config_
// and pci_write_config_ forms meanwhile.
void pci_cfg_access_lock(pci_dev *dev)
{
    cfg_lock_guard lock;
    if (dev->mark_cfg_blocked)
        wait_while_blocked(dev);
    // No second test is needed: wait_while_blocked returns with interrupts masked, so nobody can
    // take the flag between its last look and this store.
    dev->mark_cfg_blocked = 1;
}

// The form for callers that must not sleep. On true the caller owns the block and must end it with
// pci_cfg_access_unlock.
bool pci_cfg_access_trylock(pci_dev *dev)
{
    cfg_lock_guard lock;
    if (dev->mark_cfg_blocked)
        return false;
    dev->mark_cfg_blocked = 1;
    return true;
}

void pci_cfg_access_unlock(pci_dev *dev)
{
    {
        cfg_lock_guard lock;
        // Catches an unlock without a matching lock.
        WARN_ON(!dev->mark_cfg_blocked);
        dev->mark_cfg_blocked = 0;
    }
    // Everyone is woken because the queue is shared: waking a single sleeper might pick one
    // waiting for another device and leave the right one asleep.
    wake_up_all(&pci_cfg_wait);
}

// Takes no lock of its own; it is meant to be a bus's read operation, which bus_read and user_read
// call with interrupts masked.
int pci_generic_config_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    void *addr = bus->ops->map_bus(bus, devfn, where);
    if (!addr) {
        *val = 0xffffffff;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    // The accessors order themselves: a full barrier before, a completed
    // load after.
    if (size == 1)
        *val = ioread8(addr);
    else if (size == 2)
        *val = ioread16(addr);
    else
        *val = ioread32(addr);
    return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    void *addr = bus->ops->map_bus(bus, devfn, where);
    if (!addr)
        return PCIBIOS_DEVICE_NOT_FOUND;
    if (size == 1)
        iowrite8((u8)val, addr);
    else if (size == 2)
        iowrite16((u16)val, addr);
    else
        iowrite32(val, addr);
    return PCIBIOS_SUCCESSFUL;
}

// For hosts that accept only 32-bit cycles. A byte read at offset 0x0e loads the word at 0x0c,
// shifts it right by 8 * 2 = 16 and keeps the low 8 bits.
int pci_generic_config_read32(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    void *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
    if (!addr) {
        *val = 0xffffffff;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    u32 v = ioread32(addr);
    // A full word skips this step, since 1u << 32 would be undefined.
    if (size <= 2)
        v = (v >> (8 * (where & 3))) & ((1u << (size * 8)) - 1);
    *val = v;
    return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write32(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    void *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
    if (!addr)
        return PCIBIOS_DEVICE_NOT_FOUND;
    // A whole word has no neighbours to preserve, so it is written without the read.
    if (size == 4) {
        iowrite32(val, addr);
        return PCIBIOS_SUCCESSFUL;
    }
    // The hardware writes whole words: the neighbours are written back as
    // read, which clears any write-one-to-clear bit that was set in them.
    if (!bus->unsafe_warn) {
        pr_warn("pci_bus %04x:%02x: %d-byte config write to %04x:%02x:%02x.%d offset %#x may corrupt adjacent RW1C bits\n",
                pci_domain_nr(bus), bus->number, size, pci_domain_nr(bus), bus->number, PCI_SLOT(devfn),
                PCI_FUNC(devfn), where);
        bus->unsafe_warn = 1;
    }
    // For a 2-byte write at offset 6 the shift is 16 and the mask 0xffff0000, so the lower half of
    // the word at 4 is kept. val must fit in size bytes, or its upper bits would spill into the
    // neighbours.
    u32 shift = 8 * (where & 3);
    u32 mask = ((1u << (size * 8)) - 1) << shift;
    // The load and the store belong together: the masked interrupts of bus_write or user_write
    // keep another config access from changing the word between them.
    u32 tmp = ioread32(addr) & ~mask;
    iowrite32(tmp | (val << shift), addr);
    return PCIBIOS_SUCCESSFUL;
}

__unguarded int pcie_capability_read_word(pci_dev *dev, int pos, u16 *val) { return pcie_read(dev, pos, val); }
__unguarded int pcie_capability_read_dword(pci_dev *dev, int pos, u32 *val) { return pcie_read(dev, pos, val); }
int pcie_capability_write_word(pci_dev *dev, int pos, u16 val) { return pcie_write(dev, pos, val); }
int pcie_capability_write_dword(pci_dev *dev, int pos, u32 val) { return pcie_write(dev, pos, val); }

// Bits in both clear and set end up set. With v = 0x2810, clear = 0x7000 and set = 0x5000,
// clearing leaves 0x0810 and the result is 0x5810. A failed read returns before the write, so a
// made-up zero is never written back.
int pcie_capability_clear_and_set_word(pci_dev *dev, int pos, u16 clear, u16 set)
{
    u16 v;
    int ret = pcie_capability_read_word(dev, pos, &v);
    if (ret)
        return ret;
    return pcie_capability_write_word(dev, pos, (u16)((v & ~clear) | set));
}

int pcie_capability_clear_and_set_dword(pci_dev *dev, int pos, u32 clear, u32 set)
{
    u32 v;
    int ret = pcie_capability_read_dword(dev, pos, &v);
    if (ret)
        return ret;
    return pcie_capability_write_dword(dev, pos, (v & ~clear) | set);
}

// Decides for the root control, capability and status offsets in pcie_cap_reg_present; other types
// read these as 0.
bool pcie_cap_has_root_regs(const pci_dev *dev)
{
    int t = pci_pcie_type(dev);
    return t == PCI_EXP_TYPE_ROOT_PORT || t == PCI_EXP_TYPE_RC_EC;
}
