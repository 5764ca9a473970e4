// Device power states D0-D3hot through the PM capability, with the delays
// the hardware needs after each transition; PME arming and the poll for
// PMEs that may never reach the system; the state for system sleep; and
// whether a PCI Express port may go to D3. No platform power manager
// exists: D3cold and platform wake-up are never available.
#include <morvu/pci.h>
#include <morvu/pm_wakeup.h>
#include <morvu/slab.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/delay.h>
#include <morvu/errno.h>
#include <morvu/ratelimit.h>
#include <morvu/workqueue.h>
#include <morvu/jiffies.h>
#include "pci.h"

// Moves devices between power states by writing the PM control register and reading it back.
// pci_pm_setup has to run first, as it fills in the capability offset, delays and PME mask that
// the other functions test. Going to sleep picks a target state, arms PME and then changes state;
// coming back disarms it and returns to D0. Armed devices sit on a mutex-guarded list that a
// delayed work item visits once a second while it has entries. Permission for a bridge to enter D3
// depends on the devices below it and is worked out again, upwards, when one of them changes.
#define PCI_PM_CAP_VER_MASK 0x0007
#define PCI_PM_CAP_D1 0x0200
#define PCI_PM_CAP_D2 0x0400
#define PCI_PM_CAP_PME_SHIFT 11
#define PCI_STATUS_IMM_READY 0x01
#define PCI_PM_D2_DELAY_US 200

const char *const pci_power_names[7] = {"error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown"};
constinit unsigned int pm_d3hot_min_wait_ms;

struct pci_pme_poll_entry {
    list_head list;
    // A borrowed pointer: pci_pme_active stores it without taking a reference.
    pci_dev *dev;
};

namespace {

// Guards the list and the decision to queue the work. Taking it may sleep, so PME cannot be armed
// or disarmed from atomic context.
DEFINE_MUTEX(pci_pme_poll_mutex);
constinit list_head pci_pme_poll_list = LIST_HEAD_INIT(pci_pme_poll_list);
constexpr unsigned long PME_POLL_PERIOD = HZ; // 1 s
DEFINE_RATELIMIT_STATE(refused_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

bool no_d1_d2(const pci_dev *dev)
{
    const pci_dev *bridge = dev->bus ? dev->bus->self : nullptr;
    return dev->mark_no_d1_d2 || (bridge && bridge->mark_no_d1_d2);
}

u32 d3hot_delay(const pci_dev *dev) { return max((u32)dev->d3hot_wait_ms, (u32)pm_d3hot_min_wait_ms); }

void pm_sleep_ms(u32 ms)
{
    if (ms)
        msleep(ms);
}

bool may_wakeup(pci_dev *dev) { return device_may_wakeup(&dev->dev); }

// Clears *ok if this device rules out D3 for the bridge above: D3cold is barred, wake-up is wanted
// but PME does not work from D3cold, or it is a bridge that must itself stay up. It never sets *ok
// back to true, and the nonzero return stops the bus walk at the first objection.
int d3cold_child_check(pci_dev *dev, void *data)
{
    bool *ok = static_cast<bool *>(data);
    if (dev->mark_no_d3cold || !dev->mark_d3cold_allowed || (may_wakeup(dev) && !pci_pme_capable(dev, PCI_D3cold)) ||
        (dev->subordinate && !dev->mark_bridge_d3))
        *ok = false;
    return !*ok;
}

} // namespace

constinit delayed_work_item pci_pme_poll_delayed_work =
    DELAYED_WORK_ITEM_INIT(pci_pme_poll_delayed_work, pci_pme_poll_work);

void pci_pm_setup(pci_dev *dev)
{
    // Cleared before the lookup, so an early return leaves a device with no PM capability and no
    // PME states.
    dev->mark_wakeup_prepared = 0;
    dev->pm_cap = 0;
    dev->pme_state_mask = 0;
    int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
    if (!pm)
        return;
    u16 pmc = 0;
    (void)pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
    if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
        pci_err(dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
        return;
    }
    dev->pm_cap = (u8)pm;
    dev->d3hot_wait_ms = 10;
    dev->d3cold_wait_ms = 100;
    dev->mark_bridge_d3 = pci_bridge_d3_allowed(dev);
    dev->mark_d3cold_allowed = 1;
    dev->mark_d1_support = dev->mark_d2_support = 0;
    if (!no_d1_d2(dev)) {
        dev->mark_d1_support = !!(pmc & PCI_PM_CAP_D1);
        dev->mark_d2_support = !!(pmc & PCI_PM_CAP_D2);
        if (dev->mark_d1_support || dev->mark_d2_support)
            pci_info(dev, "supports%s%s\n", dev->mark_d1_support ? " D1" : "", dev->mark_d2_support ? " D2" : "");
    }
    // Leaves one bit per state, D0 lowest: a pmc of 0xc803 gives 0x19, which is D0, D3hot and
    // D3cold.
    unsigned pme = pmc >> PCI_PM_CAP_PME_SHIFT;
    if (pme) {
        pci_info(dev, "PME# supported from%s%s%s%s%s\n", pme & 1 ? " D0" : "", pme & 2 ? " D1" : "",
                 pme & 4 ? " D2" : "", pme & 8 ? " D3hot" : "", pme & 16 ? " D3cold" : "");
        dev->pme_state_mask = (u8)pme;
        dev->mark_pme_poll = 1;
        dev->mark_wakeup_capable = 1;
        // Needs pme_state_mask to be set already, because pci_pme_active writes the register only
        // when the mask is nonzero.
        pci_pme_active(dev, false);
    }
    u16 status = 0;
    (void)pci_read_config_word(dev, PCI_STATUS, &status);
    if (status & PCI_STATUS_IMM_READY)
        dev->mark_imm_ready = 1;
}

int pci_raw_set_power_state(pci_dev *dev, int state)
{
    if (dev->power_state == state)
        return 0;
    if (!dev->pm_cap)
        return -EIO;
    if (state < PCI_D0 || state > PCI_D3hot)
        return -EINVAL;
    // Only deeper moves are allowed from a low-power state.
    if (state != PCI_D0 && dev->power_state <= PCI_D3cold && dev->power_state > state) {
        pci_err(dev, "invalid power transition (from %s to %s)\n", pci_power_name(dev->power_state),
                pci_power_name(state));
        return -EINVAL;
    }
    if ((state == PCI_D1 && !dev->mark_d1_support) || (state == PCI_D2 && !dev->mark_d2_support))
        return -EIO;
    u16 pmcsr = 0;
    (void)pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    // All ones is what a read yields when no device answers, so there is no real register value to
    // modify.
    if (pmcsr == 0xffff) {
        pci_err(dev, "can't change power state from %s to %s (config space inaccessible)\n",
                pci_power_name(dev->power_state), pci_power_name(state));
        return -EIO;
    }
    int old = dev->power_state;
    bool rewrite_bars = false;
    // From D0, D1 or D2 only the state bits are replaced, so PME_En keeps its setting.
    if (old >= PCI_D0 && old <= PCI_D2) {
        pmcsr = (u16)((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
    } else {
        // Out of D3 (or an unknown state) straight to D0; this also
        // turns PME_En off.
        if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
            rewrite_bars = true;
        pmcsr = 0;
    }
    (void)pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
    // The wait has to come before the read-back, since the device may not answer configuration
    // accesses until it is over. Moves between D0 and D1 need none.
    if (state == PCI_D3hot || old == PCI_D3hot)
        pm_sleep_ms(d3hot_delay(dev));
    else if (state == PCI_D2 || old == PCI_D2)
        udelay(PCI_PM_D2_DELAY_US);
    (void)pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    // Records what the hardware reports and not what was asked for, so a refused change leaves the
    // true state here.
    dev->power_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
    int ret = 0;
    if (dev->power_state != state) {
        if (__ratelimit(&refused_ratelimit))
            pci_info(dev, "refused to change power state from %s to %s\n", pci_power_name(dev->power_state),
                     pci_power_name(state));
        // Callers must not go on as if the transition happened.
        ret = -EIO;
    }
    // Leaving D3hot without No_Soft_Reset resets the function and loses its BARs. They are written
    // back from the resources after the delay, when the device can take them.
    if (rewrite_bars)
        for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
            pci_write_resource(dev, i);
    if (dev->bus && dev->bus->self)
        pcie_aspm_power_state_changed(dev->bus->self);
    return ret;
}

// The D0 assignment matters to pci_set_power_state: for a device without the capability, the raw
// call that follows finds D0 already reached and returns 0 instead of -EIO.
int pci_platform_power_transition(pci_dev *dev, int)
{
    if (!dev->pm_cap)
        dev->power_state = PCI_D0;
    return -ENODEV;
}

// Zero does not always mean that the device moved: D1 or D2 on a device barred from them, and D3
// on one flagged QF_NO_D3, succeed without any change. A D3cold request is carried out as D3hot,
// so power_state ends at D3hot.
int pci_set_power_state(pci_dev *dev, int state)
{
    if (state > PCI_D3cold)
        state = PCI_D3cold;
    else if (state < PCI_D0)
        state = PCI_D0;
    else if ((state == PCI_D1 || state == PCI_D2) && no_d1_d2(dev))
        return 0;
    if (dev->power_state == state)
        return 0;
    if (state == PCI_D0) {
        (void)pci_platform_power_transition(dev, PCI_D0);
        return pci_raw_set_power_state(dev, PCI_D0);
    }
    if (state >= PCI_D3hot && (dev->quirk_flags & QF_NO_D3))
        return 0;
    int ret = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
    (void)pci_platform_power_transition(dev, state);
    return ret;
}

bool pci_device_is_present(pci_dev *dev)
{
    if (pci_dev_is_disconnected(dev))
        return false;
    u32 v;
    return pci_bus_read_dev_vendor_id(dev->bus, (int)dev->devfn, &v, 0);
}

// The state argument is used only for a device that is present but has no PM capability to read;
// an absent device counts as D3cold.
void pci_power_state_refresh(pci_dev *dev, int state)
{
    if (pci_dev_is_disconnected(dev) || !pci_device_is_present(dev)) {
        dev->power_state = PCI_D3cold;
    } else if (dev->pm_cap) {
        u16 pmcsr = 0;
        (void)pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
        dev->power_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
    } else {
        dev->power_state = state;
    }
}

int pci_choose_state(pci_dev *dev, int event)
{
    if (!dev->pm_cap)
        return PCI_D0;
    switch (event) {
    case PM_EVENT_ON:
        return PCI_D0;
    case PM_EVENT_FREEZE:
    case PM_EVENT_SUSPEND:
    case PM_EVENT_HIBERNATE:
    case PM_EVENT_QUIESCE:
        return PCI_D3hot;
    default:
        pci_info(dev, "unrecognized suspend event %d\n", event);
        return PCI_D0;
    }
}

int pci_choose_sleep_state(pci_dev *dev, bool wakeup)
{
    int target = PCI_D3hot;
    if (!dev->pm_cap)
        target = PCI_D0;
    else if (dev->power_state == PCI_D3cold)
        target = PCI_D3cold;
    // Steps up to the deepest state that can still signal PME: mask 0x05 (D0 and D2) turns D3hot
    // into D2. D0 is the fallback and is not tested.
    if (wakeup && dev->pme_state_mask)
        while (target > PCI_D0 && !(dev->pme_state_mask & (1 << target)))
            target--;
    return target;
}

bool pci_pme_capable(pci_dev *dev, int state)
{
    // The range check keeps the shift within the five mask bits, so an error or unknown state
    // gives false.
    return dev->pm_cap && state >= 0 && state < 5 && (dev->pme_state_mask & (1 << state));
}

// Works on two things, the enable bit and the poll list. Calls have to be paired, since each
// enable adds an entry and a disable removes one; pci_wake_arm ensures this with
// mark_wakeup_prepared.
void pci_pme_active(pci_dev *dev, bool enable)
{
    if (dev->pme_state_mask) {
        u16 pmcsr = 0;
        (void)pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
        pmcsr |= PCI_PM_CTRL_PME_STATUS; // drop an event already pending
        if (enable)
            pmcsr |= PCI_PM_CTRL_PME_ENABLE;
        else
            pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
        (void)pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
    }
    if (!dev->mark_pme_poll)
        return;
    if (enable) {
        auto *e = static_cast<pci_pme_poll_entry *>(kmalloc(sizeof(pci_pme_poll_entry), GFP_KERNEL));
        // The register is already armed at this point; only the polling is lost.
        if (!e) {
            pci_warn(dev, "can't enable PME#\n");
            return;
        }
        e->dev = dev;
        mutex_lock(&pci_pme_poll_mutex);
        list_add(&e->list, &pci_pme_poll_list);
        // Only the first entry starts the work, which then requeues itself while the list has
        // entries. Disarming does not cancel it: the next run finds the list empty and stops.
        if (list_is_singular(&pci_pme_poll_list))
            queue_delayed_work(system_freezable_wq, &pci_pme_poll_delayed_work, PME_POLL_PERIOD);
        mutex_unlock(&pci_pme_poll_mutex);
    } else {
        mutex_lock(&pci_pme_poll_mutex);
        for (list_head *p = pci_pme_poll_list.next; p != &pci_pme_poll_list; p = p->next) {
            auto *e = container_of(p, pci_pme_poll_entry, list);
            if (e->dev == dev) {
                list_del(&e->list);
                kfree(e);
                break;
            }
        }
        mutex_unlock(&pci_pme_poll_mutex);
    }
}

// Writing the status bit back as 1 clears it. Returns true only if an event was pending with PME
// enabled, and in that case PME is left disabled.
bool pci_pme_status_clear(pci_dev *dev)
{
    if (!dev->pm_cap)
        return false;
    u16 pmcsr = 0;
    (void)pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    if (!(pmcsr & PCI_PM_CTRL_PME_STATUS))
        return false;
    bool enabled = pmcsr & PCI_PM_CTRL_PME_ENABLE;
    pmcsr |= PCI_PM_CTRL_PME_STATUS;
    if (enabled)
        pmcsr &= ~PCI_PM_CTRL_PME_ENABLE; // stop an event flood
    (void)pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
    return enabled;
}

void pci_pme_poll_work(work_item *)
{
    mutex_lock(&pci_pme_poll_mutex);
    // The next entry is fetched before the body runs, because the body may free the current one.
    for (list_head *p = pci_pme_poll_list.next, *n = p->next; p != &pci_pme_poll_list; p = n, n = p->next) {
        auto *e = container_of(p, pci_pme_poll_entry, list);
        pci_dev *dev = e->dev;
        if (!dev->mark_pme_poll) {
            list_del(&e->list);
            kfree(e);
            continue;
        }
        // Behind a bridge out of D0 its registers may be unreachable.
        pci_dev *bridge = dev->bus ? dev->bus->self : nullptr;
        if ((bridge && bridge->power_state != PCI_D0) || dev->power_state == PCI_D3cold)
            continue;
        (void)pci_pme_status_clear(dev);
    }
    if (!list_empty(&pci_pme_poll_list))
        queue_delayed_work(system_freezable_wq, &pci_pme_poll_delayed_work, PME_POLL_PERIOD);
    mutex_unlock(&pci_pme_poll_mutex);
}

int pci_wake_arm(pci_dev *dev, int state, bool enable)
{
    // Bridges that cannot be power-managed signal for their children
    // some other way.
    if (dev->subordinate && !dev->mark_bridge_d3)
        return 0;
    if (enable == (bool)dev->mark_wakeup_prepared)
        return 0;
    if (enable) {
        // PME from D3cold is accepted in place of PME from the requested state.
        if (!pci_pme_capable(dev, state) && !pci_pme_capable(dev, PCI_D3cold))
            return -ENODEV;
        pci_pme_active(dev, true);
        dev->mark_wakeup_prepared = 1;
        return 0;
    }
    pci_pme_active(dev, false);
    dev->mark_wakeup_prepared = 0;
    return 0;
}

int pci_enable_wake(pci_dev *dev, int state, bool enable)
{
    if (enable && !may_wakeup(dev))
        return -EINVAL;
    return pci_wake_arm(dev, state, enable);
}

int pci_wake_from_d3(pci_dev *dev, bool enable)
{
    return pci_enable_wake(dev, pci_pme_capable(dev, PCI_D3cold) ? PCI_D3cold : PCI_D3hot, enable);
}

// A failure to arm is ignored and the device still goes to sleep, only without wake-up. If the
// state change fails, PME is disarmed again.
int pci_prepare_to_sleep(pci_dev *dev)
{
    bool wakeup = may_wakeup(dev);
    int target = pci_choose_sleep_state(dev, wakeup);
    (void)pci_wake_arm(dev, target, wakeup);
    int ret = pci_set_power_state(dev, target);
    if (ret)
        (void)pci_wake_arm(dev, target, false);
    return ret;
}

int pci_back_from_sleep(pci_dev *dev)
{
    (void)pci_wake_arm(dev, PCI_D0, false);
    return pci_set_power_state(dev, PCI_D0);
}

// True if PME works from the state that sleep would choose and the device, or a bridge above it,
// is wake-up capable. The climb ends at the root bus, which has no parent.
bool pci_dev_run_wake(pci_dev *dev)
{
    if (!dev->pme_state_mask || !pci_pme_capable(dev, pci_choose_sleep_state(dev, true)))
        return false;
    if (dev->mark_wakeup_capable)
        return true;
    pci_bus *bus = dev->bus;
    while (bus && bus->parent) {
        if (bus->self && bus->self->mark_wakeup_capable)
            return true;
        bus = bus->parent;
    }
    return false; // no host bridge here can wake the system
}

bool pci_bridge_d3_allowed(pci_dev *bridge)
{
    if (!bridge->pcie_cap)
        return false;
    int type = pci_pcie_type(bridge);
    if (type != PCI_EXP_TYPE_ROOT_PORT && type != PCI_EXP_TYPE_UPSTREAM && type != PCI_EXP_TYPE_DOWNSTREAM)
        return false;
    if (pcie_port_pm_off)
        return false;
    return pcie_port_pm_force || bridge->mark_thunderbolt;
}

// Updates the upstream bridge after dev was added, changed or is being removed. A removal cannot
// hurt a bridge already allowed D3, so it returns early. Otherwise dev is checked alone first, and
// the whole bus is walked only when the bridge was barred and dev does not object, as another
// device may still do so.
void pci_bridge_d3_refresh(pci_dev *dev)
{
    bool ok = true;
    pci_dev *bridge = dev->bus ? dev->bus->self : nullptr;
    if (!bridge || !pci_bridge_d3_allowed(bridge))
        return;
    bool removing = !device_is_registered(&dev->dev);
    if (removing) {
        if (bridge->mark_bridge_d3)
            return;
    } else {
        (void)d3cold_child_check(dev, &ok);
    }
    if (ok && !bridge->mark_bridge_d3 && bridge->subordinate)
        pci_walk_bus(bridge->subordinate, d3cold_child_check, &ok);
    if ((bool)bridge->mark_bridge_d3 != ok) {
        bridge->mark_bridge_d3 = ok;
        // The bridge is itself a child of the next one up, so a changed answer is passed on; the
        // climb stops where nothing changes.
        pci_bridge_d3_refresh(bridge);
    }
}

void pci_d3cold_enable(pci_dev *dev)
{
    if (dev->mark_no_d3cold) {
        // The flag has to flip first, because the refresh reads it.
        dev->mark_no_d3cold = 0;
        pci_bridge_d3_refresh(dev);
    }
}

void pci_d3cold_disable(pci_dev *dev)
{
    if (!dev->mark_no_d3cold) {
        dev->mark_no_d3cold = 1;
        pci_bridge_d3_refresh(dev);
    }
}
