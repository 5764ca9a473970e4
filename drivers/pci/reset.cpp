// Function, slot and bus resets: the first method that applies, the
// functions quiesced and their state saved around it, and the waits that
// follow (pending transactions, link training, the poll until a function
// answers). Everything here sleeps.
#include <morvu/pci.h>
#include <morvu/rwsem.h>
#include <morvu/module.h>
#include <morvu/delay.h>
#include <morvu/errno.h>
#include <asm/pci-bridge.h>
#include "pci.h"

#define PCI_EXP_DEVCAP_FLR 0x10000000
#define PCI_EXP_DEVCTL_BCR_FLR 0x8000
#define PCI_EXP_DEVSTA_TRPND 0x0020
#define PCI_EXP_LNKSTA_DLLLA 0x2000
#define PCI_CAP_ID_AF 0x13
#define PCI_AF_CAP 3
#define PCI_AF_CAP_TP 0x01
#define PCI_AF_CAP_FLR 0x02
#define PCI_AF_CTRL 4
#define PCI_AF_CTRL_FLR 0x01
#define PCI_AF_STATUS_TP 0x0100 // of the word at the control byte
#define PCIE_SPEED_5_0GT 0x15
#define PCIE_SPEED_UNKNOWN 0xff
#define PCI_RESET_WAIT 60000

namespace {

// These are the port types with a PCI Express link on their secondary side, so the link status and
// speed read from the port describe the path to the child.
bool is_downstream_port(const pci_dev *dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

// A missing slot and a slot without hotplug both give null, which pci_hotplug_slot_reset turns
// into -ENOTTY, so callers need no test of their own.
hotplug_slot *slot_hotplug(pci_slot_rec *slot) { return slot ? static_cast<hotplug_slot *>(slot->hotplug) : nullptr; }

// The order matters. The driver is told first, while the device still decodes; D0 comes before the
// save; and the command register is overwritten last, so that the saved copy holds its working
// value.
void dev_quiesce(pci_dev *dev)
{
    const pci_error_handlers *err = dev->driver ? dev->driver->err_handler : nullptr;
    if (err && err->on_reset_prepare)
        err->on_reset_prepare(dev);
    (void)pci_set_power_state(dev, PCI_D0);
    (void)pci_save_state(dev);
    // Decoding and bus mastering off, INTx masked, until the state is back.
    (void)pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

// The mirror of dev_quiesce: configuration goes back before the driver's callback, which may touch
// the device at once.
void dev_restore(pci_dev *dev)
{
    pci_restore_state(dev);
    const pci_error_handlers *err = dev->driver ? dev->driver->err_handler : nullptr;
    if (err && err->on_reset_done)
        err->on_reset_done(dev);
}

bool in_slot(pci_dev *dev, pci_slot_rec *slot) { return !slot || dev->slot == slot; }

// Visits the devices of a bus (of a slot only, when given) and everything
// below them: 'before' on a device ahead of its subordinate bus, 'after'
// behind it.
template <typename Before, typename After>
void bus_walk(pci_bus *bus, pci_slot_rec *slot, Before before, After after)
{
    list_head *head = &bus->devices;
    for (list_head *p = head->next; p != head; p = p->next) {
        pci_dev *dev = list_entry(p, pci_dev, bus_list);
        if (!in_slot(dev, slot))
            continue;
        before(dev);
        // The slot filter counts only at the top level. Below a chosen device the null slot takes
        // in the whole subtree.
        if (dev->subordinate)
            bus_walk(dev->subordinate, nullptr, before, after);
        after(dev);
    }
}

void dev_nothing(pci_dev *) {}

void dev_lock(pci_dev *dev)
{
    device_lock(&dev->dev);
    pci_cfg_access_lock(dev);
}

void dev_unlock(pci_dev *dev)
{
    pci_cfg_access_unlock(dev);
    device_unlock(&dev->dev);
}

void bus_quiesce(pci_bus *bus, pci_slot_rec *slot) { bus_walk(bus, slot, dev_quiesce, dev_nothing); }
// Parent before child is required here: configuration cycles reach a lower bus only after the
// bridge above it has its bus numbers back.
void bus_restore(pci_bus *bus, pci_slot_rec *slot) { bus_walk(bus, slot, dev_restore, dev_nothing); }
void bus_lock(pci_bus *bus, pci_slot_rec *slot) { bus_walk(bus, slot, dev_lock, dev_nothing); }
// Unlocking in the 'after' step frees the children ahead of their bridge, the reverse of the
// nesting bus_lock builds.
void bus_unlock(pci_bus *bus, pci_slot_rec *slot) { bus_walk(bus, slot, dev_nothing, dev_unlock); }

// Releases the locks of the devices before 'stop' (and everything below
// them) after a try-lock found one busy.
void bus_unlock_until(pci_bus *bus, pci_slot_rec *slot, pci_dev *stop)
{
    list_head *head = &bus->devices;
    for (list_head *p = head->next; p != head; p = p->next) {
        pci_dev *dev = list_entry(p, pci_dev, bus_list);
        // By now 'stop' holds no lock: bus_trylock has dropped whatever it took there, so the walk
        // ends before it.
        if (dev == stop)
            return;
        if (!in_slot(dev, slot))
            continue;
        if (dev->subordinate)
            bus_unlock(dev->subordinate, nullptr);
        dev_unlock(dev);
    }
}

// All or nothing: true leaves the whole selection and its subtrees locked, false leaves none of
// the locks taken here. A nested call that fails has already undone its own level, so only this
// device and its earlier siblings remain to be released.
bool bus_trylock(pci_bus *bus, pci_slot_rec *slot)
{
    list_head *head = &bus->devices;
    for (list_head *p = head->next; p != head; p = p->next) {
        pci_dev *dev = list_entry(p, pci_dev, bus_list);
        if (!in_slot(dev, slot))
            continue;
        if (!device_trylock(&dev->dev))
            goto busy;
        if (!pci_cfg_access_trylock(dev)) {
            device_unlock(&dev->dev);
            goto busy;
        }
        if (dev->subordinate && !bus_trylock(dev->subordinate, nullptr)) {
            dev_unlock(dev);
            goto busy;
        }
        // Keeps the success path out of the label below, which is entered by goto alone.
        continue;
    busy:
        bus_unlock_until(bus, slot, dev);
        return false;
    }
    return true;
}

// One flagged device anywhere in the selection or below it rules out the reset, as does a flag on
// the bridge above, through which the reset would be driven.
bool bus_can_reset(pci_bus *bus, pci_slot_rec *slot)
{
    if (bus->self && (bus->self->quirk_flags & QF_NO_BUS_RESET))
        return false;
    list_head *head = &bus->devices;
    for (list_head *p = head->next; p != head; p = p->next) {
        pci_dev *dev = list_entry(p, pci_dev, bus_list);
        if (!in_slot(dev, slot))
            continue;
        if ((dev->quirk_flags & QF_NO_BUS_RESET) || (dev->subordinate && !bus_can_reset(dev->subordinate, nullptr)))
            return false;
    }
    return true;
}

int slot_reset_run(pci_slot_rec *slot, bool probe)
{
    if (!slot || !bus_can_reset(slot->bus, slot))
        return -ENOTTY;
    if (!probe)
        bus_lock(slot->bus, slot);
    int ret = pci_hotplug_slot_reset(slot_hotplug(slot), probe);
    if (!probe)
        bus_unlock(slot->bus, slot);
    return ret;
}

// Methods are tried in order, and -ENOTTY means "go on to the next". Any other result, success or
// error, ends the chain. With probe set, the methods here only report whether they apply.
int reset_chain(pci_dev *dev, bool probe)
{
    int ret = pci_dev_specific_reset(dev, probe);
    if (ret != -ENOTTY)
        return ret;
    if (pcie_has_flr(dev)) {
        ret = probe ? 0 : pcie_flr(dev);
        // A function that never answers after its FLR also yields -ENOTTY, from pci_ready_wait, so
        // a timeout here moves on to the next method too.
        if (ret != -ENOTTY)
            return ret;
    }
    ret = pci_af_flr_reset(dev, probe);
    if (ret != -ENOTTY)
        return ret;
    ret = pci_power_cycle_reset(dev, probe);
    if (ret != -ENOTTY)
        return ret;
    ret = pci_slot_function_reset(dev, probe);
    if (ret != -ENOTTY)
        return ret;
    return pci_parent_bus_reset_try(dev, probe);
}

// The restore runs whatever the reset returned, so a driver told to prepare is also told that the
// reset is over.
int reset_function_locked(pci_dev *dev)
{
    dev_quiesce(dev);
    int ret = __pci_reset_function_locked(dev);
    dev_restore(dev);
    return ret;
}

} // namespace

// Polls with doubling sleeps, so the time slept before each check is delay - 1 ms: after 1, 2 and
// 4 ms delay is 8 and 7 ms have passed.
int pci_ready_wait(pci_dev *dev, const char *reset, int timeout)
{
    int delay = 1;
    u32 id = 0;
    (void)pci_read_config_dword(dev, PCI_COMMAND, &id);
    // A configuration read that nobody answers returns all ones. The command and status pair of a
    // working function has reserved zero bits, so it cannot be mistaken for that.
    while (id == 0xffffffff) { // still initialising
        // The test is on the next sleep, so the total can pass the timeout. With 60000, the sleep
        // of 32768 ms still runs, delay becomes 65536, and the wait ends after 65535 ms.
        if (delay > timeout) {
            pci_warn(dev, "not ready %dms after %s; giving up\n", delay - 1, reset);
            return -ENOTTY;
        }
        if (delay > 1000)
            pci_info(dev, "not ready %dms after %s; waiting\n", delay - 1, reset);
        msleep((u32)delay);
        delay *= 2;
        (void)pci_read_config_dword(dev, PCI_COMMAND, &id);
    }
    if (delay > 1000)
        pci_info(dev, "ready %dms after %s\n", delay - 1, reset);
    return 0;
}

// A port that cannot report its link state gets a fixed sleep and a true result, whichever state
// was asked for: a delay of 100 means 1100 ms.
bool pcie_link_active_wait(pci_dev *port, bool active, int delay)
{
    if (!port->mark_link_active_reporting) {
        msleep((u32)(1000 + delay));
        return true;
    }
    if (active)
        msleep(20);
    u16 sta = 0;
    (void)pcie_capability_read_word(port, PCI_EXP_LNKSTA, &sta);
    bool now = sta & PCI_EXP_LNKSTA_DLLLA;
    // At most 100 sleeps of 10 ms, leaving early once the wanted state shows.
    for (int waited = 0; now != active && waited < 1000; waited += 10) {
        msleep(10);
        (void)pcie_capability_read_word(port, PCI_EXP_LNKSTA, &sta);
        now = sta & PCI_EXP_LNKSTA_DLLLA;
    }
    // The delay counts from the link coming up, so it is skipped when waiting for the link to drop
    // or when it never rose.
    if (active && now)
        msleep((u32)delay);
    return now == active;
}

// Returning 0 covers both a child that answers and cases with nothing to wait for: a bridge that
// is gone, a device that is no bridge, or an empty bus.
int pci_secondary_bus_wait(pci_dev *bridge, const char *reset, int timeout)
{
    if (pci_dev_is_disconnected(bridge))
        return 0;
    // The top bit of the header type marks a multifunction device and would spoil the comparison.
    int hdr = bridge->header_type & 0x7f;
    if (hdr != PCI_HEADER_TYPE_BRIDGE && hdr != PCI_HEADER_TYPE_CARDBUS)
        return 0;
    down_read(&pci_bus_rwsem);
    pci_bus *sub = bridge->subordinate;
    if (!sub || list_empty(&sub->devices)) {
        up_read(&pci_bus_rwsem);
        return 0;
    }
    // The slowest device on the bus sets the delay; if all of them ask for zero, no wait is made
    // at all.
    int delay = 0;
    for (list_head *p = sub->devices.next; p != &sub->devices; p = p->next)
        delay = max(delay, (int)list_entry(p, pci_dev, bus_list)->d3cold_wait_ms);
    pci_dev *child = list_entry(sub->devices.next, pci_dev, bus_list);
    up_read(&pci_bus_rwsem);
    if (!delay)
        return 0;
    // A conventional bridge has no link to watch, so a fixed second plus the delay stands in for
    // polling.
    if (!bridge->pcie_cap) {
        msleep((u32)(1000 + delay));
        return 0;
    }
    if (!is_downstream_port(bridge))
        return 0;
    u8 speed = pcie_get_speed_cap(bridge);
    // Up to 5 GT/s the delay runs from the end of the reset. Faster ports, and those of unknown
    // speed, must first finish link training, so there it starts when the link is active.
    if (speed != PCIE_SPEED_UNKNOWN && speed <= PCIE_SPEED_5_0GT) {
        msleep((u32)delay);
    } else if (!pcie_link_active_wait(bridge, true, delay)) {
        pci_info(bridge, "Data Link Layer Link Active not set in 1000 msec\n");
        return -ENOTTY;
    }
    // The delay already slept comes out of the budget: 60000 with a delay of 100 leaves 59900 ms.
    // Only the first child is polled.
    return pci_ready_wait(child, reset, timeout - delay);
}

// Returns 1 once the masked bits are clear and 0 if they stay set. There are four reads with 100,
// 200 and 400 ms between them, so it gives up after about 700 ms.
int pci_pending_wait(pci_dev *dev, int pos, u16 mask)
{
    static constexpr u32 sleeps[] = {100, 200, 400};
    for (int i = 0;; i++) {
        u16 v = 0;
        (void)pci_read_config_word(dev, pos, &v);
        if (!(v & mask))
            return 1;
        if (i == 3)
            return 0;
        msleep(sleeps[i]);
    }
}

int pci_wait_for_pending_transaction(pci_dev *dev)
{
    // Without the PCI Express capability there is no pending bit to read, so the answer is
    // "nothing pending".
    if (!dev->pcie_cap)
        return 1;
    return pci_pending_wait(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

bool pcie_has_flr(pci_dev *dev)
{
    return !(dev->quirk_flags & QF_NO_FLR) && (dev->devcap_cached & PCI_EXP_DEVCAP_FLR);
}

// Does not check for FLR support; reset_chain asks pcie_has_flr first. Transactions still pending
// after the wait are logged but do not stop the reset.
int pcie_flr(pci_dev *dev)
{
    if (!pci_wait_for_pending_transaction(dev))
        pci_err(dev, "timed out waiting for pending transaction; performing function level reset anyway\n");
    (void)pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
    // A function marked as ready immediately needs neither the settling time nor the poll.
    if (dev->mark_imm_ready)
        return 0;
    msleep(100);
    return pci_ready_wait(dev, "FLR", PCI_RESET_WAIT);
}

int pci_af_flr_reset(pci_dev *dev, bool probe)
{
    int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
    if (!pos || (dev->quirk_flags & QF_NO_FLR))
        return -ENOTTY;
    u8 cap = 0;
    (void)pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
    // Both bits are needed: without the pending bit the wait below would have nothing to go by.
    if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
        return -ENOTTY;
    if (probe)
        return 0;
    if (!pci_pending_wait(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP))
        pci_err(dev, "timed out waiting for pending transaction; performing AF function level reset anyway\n");
    (void)pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
    if (dev->mark_imm_ready)
        return 0;
    msleep(100);
    return pci_ready_wait(dev, "AF_FLR", PCI_RESET_WAIT);
}

int pci_power_cycle_reset(pci_dev *dev, bool probe)
{
    if (!dev->pm_cap || (dev->quirk_flags & QF_NO_PM_RESET))
        return -ENOTTY;
    u16 csr = 0;
    (void)pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
    // Such a function keeps its state across D3hot: the cycle would not
    // reset it.
    if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
        return -ENOTTY;
    if (probe)
        return 0;
    // The probe returns before this check, so a method that probed as usable can still fail here.
    // -EINVAL ends reset_chain; dev_quiesce asks for D0 beforehand.
    if (dev->power_state != PCI_D0)
        return -EINVAL;
    // The larger of the device's own wait and the global minimum is slept after each of the two
    // transitions.
    u32 wait = max((u32)dev->d3hot_wait_ms, (u32)pm_d3hot_min_wait_ms);
    csr = (u16)((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
    (void)pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
    if (wait)
        msleep(wait);
    csr &= ~PCI_PM_CTRL_STATE_MASK;
    (void)pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
    if (wait)
        msleep(wait);
    return pci_ready_wait(dev, "PM D3hot->D0", PCI_RESET_WAIT);
}

// The module reference keeps the slot driver's code loaded while its callback runs, and it is
// dropped on every path that took it. A slot without a reset callback gives -ENOTTY.
int pci_hotplug_slot_reset(hotplug_slot *slot, bool probe)
{
    if (!slot || !try_module_get(slot->owner))
        return -ENOTTY;
    int ret = -ENOTTY;
    if (slot->ops && slot->ops->reset_slot)
        ret = slot->ops->reset_slot(slot, probe);
    module_put(slot->owner);
    return ret;
}

int pci_slot_function_reset(pci_dev *dev, bool probe)
{
    // A slot reset hits everything in the slot, so it may stand for a function reset only where
    // this function is alone there and has no bus below it.
    if (dev->multifunction || dev->subordinate || !dev->slot || (dev->quirk_flags & QF_NO_BUS_RESET))
        return -ENOTTY;
    return pci_hotplug_slot_reset(slot_hotplug(dev->slot), probe);
}

// Asserts and then clears the reset bit, keeping the other control bits as read. It does not wait
// for the devices below; pci_bridge_secondary_bus_reset does that.
void pci_secondary_bus_reset_generic(pci_dev *bridge)
{
    u16 ctl = 0;
    (void)pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
    (void)pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctl | PCI_BRIDGE_CTL_BUS_RESET);
    msleep(2);
    (void)pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctl & ~PCI_BRIDGE_CTL_BUS_RESET);
}

int pci_bridge_secondary_bus_reset(pci_dev *bridge)
{
    pcibios_secondary_reset(bridge);
    return pci_secondary_bus_wait(bridge, "bus reset", PCI_RESET_WAIT);
}

int pci_parent_bus_reset_try(pci_dev *dev, bool probe)
{
    pci_bus *bus = dev->bus;
    if (!bus->parent || dev->subordinate || !bus->self || (dev->quirk_flags & QF_NO_BUS_RESET))
        return -ENOTTY;
    // Any sibling rules the method out, since the bus reset would hit it too while only this
    // device has been quiesced and saved.
    for (list_head *p = bus->devices.next; p != &bus->devices; p = p->next)
        if (list_entry(p, pci_dev, bus_list) != dev)
            return -ENOTTY;
    if (probe)
        return 0;
    return pci_bridge_secondary_bus_reset(bus->self);
}

int __pci_reset_function_locked(pci_dev *dev) { return reset_chain(dev, false); }

// Every failure of the chain is folded into -ENOTTY, so callers see just "has a method" or "has
// none".
int pci_reset_method_probe(pci_dev *dev) { return reset_chain(dev, true) ? -ENOTTY : 0; }

int pci_reset_function(pci_dev *dev)
{
    if (!dev->mark_reset_fn)
        return -ENOTTY;
    device_lock(&dev->dev);
    pci_cfg_access_lock(dev);
    int ret = reset_function_locked(dev);
    pci_cfg_access_unlock(dev);
    device_unlock(&dev->dev);
    return ret;
}

// Takes no locks itself: the caller must already hold the device lock, or the reset can run
// against other users of the device.
int pci_reset_function_locked(pci_dev *dev)
{
    if (!dev->mark_reset_fn)
        return -ENOTTY;
    return reset_function_locked(dev);
}

// Never blocks on the locks, though the reset itself still sleeps. If the second lock is busy the
// first is given back, so -EAGAIN leaves nothing held and the device untouched.
int pci_try_reset_function(pci_dev *dev)
{
    if (!dev->mark_reset_fn)
        return -ENOTTY;
    if (!device_trylock(&dev->dev))
        return -EAGAIN;
    if (!pci_cfg_access_trylock(dev)) {
        device_unlock(&dev->dev);
        return -EAGAIN;
    }
    int ret = reset_function_locked(dev);
    pci_cfg_access_unlock(dev);
    device_unlock(&dev->dev);
    return ret;
}

bool pci_bus_can_reset(pci_bus *bus) { return bus_can_reset(bus, nullptr); }

int pci_probe_reset_slot(pci_slot_rec *slot) { return slot_reset_run(slot, true); }

int pci_probe_reset_bus(pci_bus *bus) { return bus->self && pci_bus_can_reset(bus) ? 0 : -ENOTTY; }

// Resets everything sharing the device's slot or, failing that, its bus. The locks are only tried,
// so a single busy device gives -EAGAIN before anything is quiesced.
int pci_reset_bus(pci_dev *dev)
{
    pci_slot_rec *slot = dev->slot;
    // The slot is preferred because it spares other devices on the bus. Once its probe succeeds, a
    // later error is returned and the bus is not tried.
    if (slot && !pci_probe_reset_slot(slot)) {
        int ret = pci_probe_reset_slot(slot);
        if (ret)
            return ret;
        if (!bus_trylock(slot->bus, slot))
            return -EAGAIN;
        bus_quiesce(slot->bus, slot);
        ret = pci_hotplug_slot_reset(slot_hotplug(slot), false);
        bus_restore(slot->bus, slot);
        bus_unlock(slot->bus, slot);
        return ret;
    }
    pci_bus *bus = dev->bus;
    if (!bus->self || !pci_bus_can_reset(bus))
        return -ENOTTY;
    if (!bus_trylock(bus, nullptr))
        return -EAGAIN;
    // Locks are held from before the quiesce until after the restore, so nobody else gets at a
    // device while its decoding is off or its state is lost. The restore runs even if the reset
    // failed.
    bus_quiesce(bus, nullptr);
    int ret = pci_bridge_secondary_bus_reset(bus->self);
    bus_restore(bus, nullptr);
    bus_unlock(bus, nullptr);
    return ret;
}

// No platform control of the PCI Express reset state exists.
int pci_set_pcie_reset_state(pci_dev *, int) { return -EINVAL; }
