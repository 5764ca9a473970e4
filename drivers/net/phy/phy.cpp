// The PHY state machine and link control: a delayed work item per PHY that
// starts autonegotiation, polls or answers the interrupt, reports link
// changes to the network device and parks the PHY; start and stop, the
// interrupt set-up, cable tests, speed down/up, the MII register ioctl and
// the ethtool helpers built on them.
#include <morvu/phy.h>
#include <morvu/netdevice.h>
#include <morvu/interrupt.h>
#include <morvu/cred.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <net/dev_ioctl.h>
#include <net/ethtool.h>

// Drives each PHY through a state field guarded by phydev->lock: phy_start, the interrupt handler,
// ethtool changes and errors alter that state or queue the work item, and phy_state_machine then
// acts on it. A pass negotiates, reads the link or halts, and queues the next pass itself while a
// started PHY is being polled. Link changes reach the network device through the phy_link_change
// callback, called with the lock held. Methods with a leading underscore, and several static
// helpers, expect the caller to hold the lock, while their plain counterparts take it; mixing them
// up deadlocks on the mutex. The ethtool, EEE and ioctl entry points edit the same settings fields
// and then renegotiate, so that hardware and stored settings agree.
const char *phy_state_to_str(u32 st)
{
    switch (st) {
    case PHY_DOWN: return "DOWN";
    case PHY_READY: return "READY";
    case PHY_UP: return "UP";
    case PHY_RUNNING: return "RUNNING";
    case PHY_NOLINK: return "NOLINK";
    case PHY_CABLETEST: return "CABLETEST";
    case PHY_HALTED: return "HALTED";
    default: return nullptr;
    }
}

// A PHY is polled when it has no usable interrupt, marked by irq being PHY_POLL. A driver with
// PHY_POLL_CABLE_TEST is also polled while a cable test runs, even if it has an interrupt. The
// answer therefore depends on the state and has to be asked again after a state change.
bool phy_polling_mode(const phy_device *phydev)
{
    if (phydev->state == PHY_CABLETEST && phydev->drv && (phydev->drv->flags & PHY_POLL_CABLE_TEST))
        return true;
    return phydev->irq == PHY_POLL;
}

void phy_print_status(phy_device *phydev)
{
    net_device *nd = phydev->attached_dev;
    if (!nd)
        return;
    if (!phydev->link) {
        netdev_info(nd, "Link is Down\n");
        return;
    }
    // Flow control is resolved from both ends' pause bits, and stays "off" when autonegotiation is
    // disabled. Symmetric pause on both sides gives "rx/tx". Otherwise both sides need the
    // asymmetric bit: with our symmetric bit also set the result is "rx", with only the partner's
    // set it is "tx". For example, we advertise Pause and Asym while the partner offers only Asym:
    // the first test fails, the second passes and "rx" is printed.
    const char *fc = "off";
    if (phydev->autoneg) {
        bool pause = linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->advertising);
        bool asym = linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->advertising);
        if (pause && phydev->pause)
            fc = "rx/tx";
        else if (asym && phydev->asym_pause)
            fc = pause ? "rx" : (phydev->pause ? "tx" : "off");
    }
    netdev_info(nd, "Link is Up - %s/%s %s- flow control %s\n", phy_speed_to_str(phydev->speed),
                phy_duplex_to_str((unsigned int)phydev->duplex), phydev->downshifted_rate ? "(downshifted) " : "", fc);
}

// Work queueing: trigger runs now, queue after a delay.

void phy_queue_state_machine(phy_device *phydev, unsigned long jiffies)
{
    (void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_power_efficient_wq, &phydev->state_queue, jiffies);
}

// A delay of zero modifies the one pending work item instead of adding a second, so a trigger
// pulls a waiting poll forward. It only queues work, so it may be called with the PHY lock held;
// the pass then waits for the lock.
void phy_trigger_machine(phy_device *phydev) { phy_queue_state_machine(phydev, 0); }
void phy_start_machine(phy_device *phydev) { phy_trigger_machine(phydev); }
void phy_mac_interrupt(phy_device *phydev) { phy_trigger_machine(phydev); }

// Halts the PHY after a failure; the queued pass then finds PHY_HALTED, reports the link down and
// suspends. It takes the lock itself, so callers must have released it.
static void phy_error(phy_device *phydev)
{
    WARN_ON(1);
    mutex_lock(&phydev->lock);
    phydev->state = PHY_HALTED;
    mutex_unlock(&phydev->lock);
    phy_trigger_machine(phydev);
}

// The network driver's adjust-link prints the status when it wants to.
static void phy_link_up(phy_device *phydev) { phydev->phy_link_change(phydev, true); }
static void phy_link_down(phy_device *phydev) { phydev->phy_link_change(phydev, false); }

static int phy_read_status(phy_device *phydev)
{
    if (!phydev->drv)
        return -EIO;
    if (phydev->drv->read_status)
        return phydev->drv->read_status(phydev);
    return genphy_read_status(phydev);
}

// Turns a fresh status read into a state change. The callbacks fire only on a transition, so
// polling an unchanged link stays silent. Coming from PHY_UP, either outcome is a transition: the
// PHY moves to RUNNING or NOLINK and the network device is told. The lock must be held.
static int phy_check_link_status(phy_device *phydev)
{
    WARN_ON(!mutex_is_locked(&phydev->lock));
    // A looped-back PHY reports its own traffic, not a link.
    if (phydev->loopback_enabled)
        return 0;
    int err = phy_read_status(phydev);
    if (err)
        return err;
    if (phydev->link && phydev->state != PHY_RUNNING) {
        // The downshift check and the new state come before the callback, because the callback may
        // go on to print the status, which includes the downshift note.
        phy_check_downshift(phydev);
        phydev->state = PHY_RUNNING;
        phy_link_up(phydev);
    } else if (!phydev->link && phydev->state != PHY_NOLINK) {
        phydev->state = PHY_NOLINK;
        phy_link_down(phydev);
    }
    return 0;
}

// Replaces a forced speed and duplex with the entry that the lookup finds among the supported
// modes, so the pair handed to the driver is one from the table. If nothing is found, both become
// unknown.
static void phy_sanitize_settings(phy_device *phydev)
{
    const phy_setting *setting = phy_lookup_setting(phydev->speed, phydev->duplex, phydev->supported, false);
    if (setting) {
        phydev->speed = (int)setting->speed;
        phydev->duplex = setting->duplex;
    } else {
        phydev->speed = SPEED_UNKNOWN;
        phydev->duplex = DUPLEX_UNKNOWN;
    }
}

// Picks who programs the negotiation: the driver's own hook first, then the generic Clause 45 or
// Clause 22 code. It dereferences drv without a test, so the caller must know that a driver is
// bound.
static int phy_config_aneg(phy_device *phydev)
{
    if (phydev->drv->config_aneg)
        return phydev->drv->config_aneg(phydev);
    // Clause 45 PHYs without Clause 22 registers negotiate through MMD 7.
    if (phydev->is_c45 && !(phydev->c45_ids.devices_in_package & 1u))
        return genphy_c45_config_aneg(phydev);
    return genphy_config_aneg(phydev);
}

// Programs the settings and, on a started PHY, reads the link at once. That immediate read is what
// moves the state on from PHY_UP, without waiting for another poll or interrupt. With
// autonegotiation off, the forced settings are adjusted first because the configuration code uses
// them. Needs the lock held.
int _phy_start_aneg(phy_device *phydev)
{
    WARN_ON(!mutex_is_locked(&phydev->lock));
    if (!phydev->drv)
        return -EIO;
    if (phydev->autoneg == AUTONEG_DISABLE)
        phy_sanitize_settings(phydev);
    int err = phy_config_aneg(phydev);
    if (err < 0)
        return err;
    if (phy_is_started(phydev))
        err = phy_check_link_status(phydev);
    return err;
}

int phy_start_aneg(phy_device *phydev)
{
    mutex_lock(&phydev->lock);
    int err = _phy_start_aneg(phydev);
    mutex_unlock(&phydev->lock);
    return err;
}

// Restarts negotiation with what is already programmed, unlike phy_start_aneg, which writes the
// settings first. It neither takes the lock nor consults a driver hook.
int phy_restart_aneg(phy_device *phydev)
{
    if (phydev->is_c45 && !(phydev->c45_ids.devices_in_package & 1u))
        return genphy_c45_restart_aneg(phydev);
    return genphy_restart_aneg(phydev);
}

// Follows the convention that phy_speed_down relies on: negative is an error, zero means still
// negotiating and positive means done.
int phy_aneg_done(phy_device *phydev)
{
    if (phydev->drv && phydev->drv->aneg_done)
        return phydev->drv->aneg_done(phydev);
    if (phydev->is_c45)
        return genphy_c45_aneg_done(phydev);
    return genphy_aneg_done(phydev);
}

int phy_ethtool_nway_reset(net_device *ndev)
{
    phy_device *phydev = ndev->phydev;
    if (!phydev)
        return -ENODEV;
    if (!phydev->drv)
        return -EIO;
    mutex_lock(&phydev->lock);
    int ret = phy_restart_aneg(phydev);
    mutex_unlock(&phydev->lock);
    return ret;
}

// Cable tests.

static void phy_abort_cable_test(phy_device *phydev)
{
    ethnl_cable_test_finished(phydev);
    int err = phy_init_hw(phydev);
    if (err)
        phydev_err(phydev, "Error while aborting cable test");
}

static void phy_testing_off(phy_device *phydev)
{
    if (phydev->attached_dev)
        netif_testing_off(phydev->attached_dev);
}

// Shared body of the plain and the TDR test. It takes the link down, starts the test and leaves
// the state at PHY_CABLETEST; phy_state_machine later collects the result and renegotiates.
static int start_cable_test(phy_device *phydev, netlink_ack_info *, const tdr_config *config, bool tdr)
{
    // A null phydev or a missing driver makes has_start false, so the next test short-circuits
    // before it dereferences either. The status hook is required as well, because the state
    // machine calls it without checking.
    bool has_start = phydev && phydev->drv && (tdr ? phydev->drv->cable_test_tdr_start != nullptr
                                                     : phydev->drv->cable_test_start != nullptr);
    if (!has_start || !phydev->drv->cable_test_get_status)
        return -EOPNOTSUPP;
    net_device *dev = phydev->attached_dev;
    int err = -ENOMEM;
    mutex_lock(&phydev->lock);
    if (phydev->state == PHY_CABLETEST) {
        err = -EBUSY; // "PHY already performing a test"
        goto out;
    }
    // The range test relies on the enum order: only states from PHY_UP up to PHY_CABLETEST pass,
    // and PHY_CABLETEST itself was refused just above.
    if (phydev->state < PHY_UP || phydev->state > PHY_CABLETEST) {
        err = -EBUSY; // "PHY not configured. Try setting interface up"
        goto out;
    }
    err = ethnl_cable_test_alloc(phydev, tdr ? 28 : 27);
    if (err)
        goto out;
    // The link is reported down before the test starts, because the line carries no traffic while
    // it is being measured.
    phy_link_down(phydev);
    if (dev)
        netif_testing_on(dev);
    err = tdr ? phydev->drv->cable_test_tdr_start(phydev, config) : phydev->drv->cable_test_start(phydev);
    // A failed start undoes the steps above: testing flag off, link reported up again and the
    // report buffer freed. The state was not touched yet, so the PHY carries on as before.
    if (err) {
        if (dev)
            netif_testing_off(dev);
        phy_link_up(phydev);
        ethnl_cable_test_free(phydev);
        goto out;
    }
    phydev->state = PHY_CABLETEST;
    // The state has to be PHY_CABLETEST before this question, since phy_polling_mode looks at it
    // for drivers that poll only during a test. Otherwise the interrupt is left to announce the
    // end of the test.
    if (phy_polling_mode(phydev))
        phy_trigger_machine(phydev);
out:
    mutex_unlock(&phydev->lock);
    return err;
}

int phy_start_cable_test(phy_device *phydev, netlink_ack_info *extack)
{
    return start_cable_test(phydev, extack, nullptr, false);
}

int phy_start_cable_test_tdr(phy_device *phydev, netlink_ack_info *extack, const tdr_config *config)
{
    return start_cable_test(phydev, extack, config, true);
}

// Interrupts.

static irqreturn_t phy_interrupt(int, void *phy_dat)
{
    phy_device *phydev = static_cast<phy_device *>(phy_dat);
    phy_driver *drv = phydev->drv;
    if (drv->handle_interrupt) {
        mutex_lock(&phydev->lock);
        irqreturn_t r = drv->handle_interrupt(phydev) ? IRQ_RET_HANDLED : IRQ_RET_NONE;
        mutex_unlock(&phydev->lock);
        return r;
    }
    if (drv->did_interrupt) {
        mutex_lock(&phydev->lock);
        int did = drv->did_interrupt(phydev);
        mutex_unlock(&phydev->lock);
        if (!did)
            return IRQ_RET_NONE;
    }
    phy_trigger_machine(phydev);
    // With did_interrupt present, no separate acknowledge follows; ack_interrupt is used only for
    // drivers that lack that hook.
    if (drv->did_interrupt)
        return IRQ_RET_HANDLED;
    int err = 0;
    if (drv->ack_interrupt) {
        mutex_lock(&phydev->lock);
        err = drv->ack_interrupt(phydev);
        mutex_unlock(&phydev->lock);
    }
    if (err < 0) {
        // The lock was released after the acknowledge, as phy_error takes it again.
        phy_error(phydev);
        return IRQ_RET_NONE;
    }
    return IRQ_RET_HANDLED;
}

static int phy_ack_interrupt(phy_device *phydev)
{
    if (!phydev->drv || !phydev->drv->ack_interrupt)
        return 0;
    mutex_lock(&phydev->lock);
    int err = phydev->drv->ack_interrupt(phydev);
    mutex_unlock(&phydev->lock);
    return err;
}

static int phy_config_interrupt(phy_device *phydev, bool interrupts)
{
    phydev->interrupts = interrupts;
    if (phydev->drv && phydev->drv->config_intr)
        return phydev->drv->config_intr(phydev);
    return 0;
}

// Acknowledges before enabling, so an event left over from earlier does not raise an interrupt as
// soon as the source is switched on.
static int phy_enable_interrupts(phy_device *phydev)
{
    int err = phy_ack_interrupt(phydev);
    if (err < 0)
        return err;
    return phy_config_interrupt(phydev, true);
}

// The reverse order of enabling: the source is switched off first, then whatever was still pending
// is acknowledged. Acknowledging first would let a new event slip in between.
int phy_disable_interrupts(phy_device *phydev)
{
    int err = phy_config_interrupt(phydev, false);
    if (err)
        return err;
    return phy_ack_interrupt(phydev);
}

// Never fails towards the caller: when the interrupt cannot be requested or enabled, irq becomes
// PHY_POLL and the state machine polls instead.
void phy_request_interrupt(phy_device *phydev)
{
    // There is no primary handler, so one-shot keeps the line masked until the thread has
    // finished. The line is shared, so phy_interrupt must return IRQ_RET_NONE for events that
    // belong to other devices.
    int err = request_threaded_irq((unsigned int)phydev->irq, nullptr, phy_interrupt, IRQ_REQ_ONESHOT | IRQ_REQ_SHARED,
                                   phydev_name(phydev), phydev);
    if (err) {
        phydev_warn(phydev, "Error %d requesting IRQ %d, falling back to polling\n", err, phydev->irq);
        phydev->irq = PHY_POLL;
        return;
    }
    if (phy_enable_interrupts(phydev)) {
        phydev_warn(phydev, "Can't enable interrupt, falling back to polling\n");
        // The interrupt is freed before irq is overwritten, because phy_free_interrupt still needs
        // the real number.
        phy_free_interrupt(phydev);
        phydev->irq = PHY_POLL;
    }
}

void phy_free_interrupt(phy_device *phydev)
{
    (void)phy_disable_interrupts(phydev);
    (void)free_irq((unsigned int)phydev->irq, phydev);
}

// Start, stop and the state machine.

void phy_start(phy_device *phydev)
{
    mutex_lock(&phydev->lock);
    if (phydev->state != PHY_READY && phydev->state != PHY_HALTED) {
        phydev_warn(phydev, "called from state %s\n", phy_state_to_str(phydev->state));
        goto out;
    }
    (void)__phy_resume(phydev);
    phydev->state = PHY_UP;
    phy_start_machine(phydev);
out:
    mutex_unlock(&phydev->lock);
}

// Tells the driver about a change once per transition; old_state must have been sampled before the
// change was made.
static void phy_process_state_change(phy_device *phydev, u32 old_state)
{
    if (old_state != phydev->state && phydev->drv && phydev->drv->link_change_notify)
        phydev->drv->link_change_notify(phydev);
}

// Halts the PHY and runs the closing pass in the caller's context, so link-down and suspend have
// been carried out on return. It may sleep. A PHY in PHY_DOWN is let through without a warning and
// also ends up halted.
void phy_stop(phy_device *phydev)
{
    net_device *dev = phydev->attached_dev;
    if (!phy_is_started(phydev) && phydev->state != PHY_DOWN) {
        phydev_warn(phydev, "called from state %s\n", phy_state_to_str(phydev->state));
        return;
    }
    mutex_lock(&phydev->lock);
    u32 old_state = phydev->state;
    // A running test is closed first, since no later pass would collect its result once the state
    // is HALTED.
    if (phydev->state == PHY_CABLETEST) {
        phy_abort_cable_test(phydev);
        if (dev)
            netif_testing_off(dev);
    }
    phydev->state = PHY_HALTED;
    phy_process_state_change(phydev, old_state);
    mutex_unlock(&phydev->lock);

    // Called directly rather than queued, so the halt is handled now. The lock must be free here,
    // because the state machine takes it.
    phy_state_machine(&phydev->state_queue.work);
    // Waits for a pass that may be running on another CPU. That pass needs the lock, so waiting
    // with the lock held would deadlock.
    cancel_delayed_work_sync(&phydev->state_queue);
    mutex_lock(&phydev->lock);
    if (phy_is_started(phydev))
        phydev->state = PHY_UP;
    mutex_unlock(&phydev->lock);
}

// One pass: decide under the lock, act after releasing it, then maybe queue the next pass.
// Negotiation and suspend are only noted in flags inside the switch, because phy_start_aneg takes
// the lock itself. For example, a pass that starts in UP calls phy_start_aneg, whose link check
// moves the state to RUNNING or NOLINK, and the driver is then notified because old_state was UP.
void phy_state_machine(work_item *work)
{
    delayed_work_item *dwork = to_delayed_work(work);
    phy_device *phydev = container_of(dwork, phy_device, state_queue);
    bool needs_aneg = false, do_suspend = false;
    int err = 0;

    mutex_lock(&phydev->lock);
    u32 old_state = phydev->state;
    switch (phydev->state) {
    case PHY_DOWN:
    case PHY_READY:
        break;
    case PHY_UP:
        needs_aneg = true;
        break;
    case PHY_NOLINK:
    case PHY_RUNNING:
        err = phy_check_link_status(phydev);
        break;
    case PHY_CABLETEST: {
        bool finished = false;
        err = phydev->drv->cable_test_get_status(phydev, &finished);
        // If the status cannot be read, the test is abandoned and the PHY goes back through
        // PHY_UP, just as after a finished test, instead of being halted. An unfinished test
        // leaves the state alone, so a later pass asks again.
        if (err) {
            phy_abort_cable_test(phydev);
            phy_testing_off(phydev);
            needs_aneg = true;
            phydev->state = PHY_UP;
            err = 0;
            break;
        }
        if (finished) {
            ethnl_cable_test_finished(phydev);
            phy_testing_off(phydev);
            needs_aneg = true;
            phydev->state = PHY_UP;
        }
        break;
    }
    case PHY_HALTED:
        // The link flag is cleared together with the callback, so further passes in HALTED do not
        // report link-down again.
        if (phydev->link) {
            phydev->link = 0;
            phy_link_down(phydev);
        }
        do_suspend = true;
        break;
    }
    mutex_unlock(&phydev->lock);

    if (needs_aneg)
        err = phy_start_aneg(phydev);
    else if (do_suspend)
        (void)phy_suspend(phydev);

    // Only negative values are errors. phy_error changes the state to HALTED, so it has to come
    // before the notification below, which then reports the final state.
    if (err < 0)
        phy_error(phydev);

    phy_process_state_change(phydev, old_state);

    // Polled PHYs look again after the interval; halted ones stop here.
    mutex_lock(&phydev->lock);
    if (phy_polling_mode(phydev) && phy_is_started(phydev))
        phy_queue_state_machine(phydev, PHY_STATE_TIME);
    mutex_unlock(&phydev->lock);
}

// ethtool link settings. Callers hold the configuration lock.

int phy_ethtool_ksettings_get(phy_device *phydev, link_mode_settings *cmd)
{
    // The whole snapshot is taken under the lock, so speed, duplex and the mode masks belong to
    // the same moment.
    mutex_lock(&phydev->lock);
    linkmode_copy(cmd->supported_modes.words, phydev->supported);
    linkmode_copy(cmd->advertised_modes.words, phydev->advertising);
    linkmode_copy(cmd->partner_modes.words, phydev->lp_advertising);
    cmd->base.speed = (u32)phydev->speed;
    cmd->base.duplex = (u8)phydev->duplex;
    cmd->base.master_slave_cfg = phydev->master_slave_get;
    cmd->base.master_slave_state = phydev->master_slave_state;
    cmd->base.port = phydev->interface == PHY_INTERFACE_MODE_MOCA ? (u8)PORT_BNC : (u8)phydev->port;
    cmd->base.transceiver = phy_is_internal(phydev) ? XCVR_INTERNAL : XCVR_EXTERNAL;
    cmd->base.phy_address = (u8)phydev->mdio.addr;
    cmd->base.autoneg = (u8)phydev->autoneg;
    cmd->base.eth_tp_mdix_ctrl = phydev->mdix_ctrl;
    cmd->base.eth_tp_mdix = phydev->mdix;
    mutex_unlock(&phydev->lock);
    return 0;
}

// Checks the whole request before touching the PHY, so a rejected one changes nothing. The
// advertisement is first cut down to the supported modes: asking only for unsupported ones leaves
// an empty mask, which is refused when autonegotiation is on.
int phy_ethtool_ksettings_set(phy_device *phydev, const link_mode_settings *cmd)
{
    const u8 autoneg = cmd->base.autoneg;
    const u8 duplex = cmd->base.duplex;
    const u32 speed = cmd->base.speed;
    u32 advertising[LINKMODE_WORDS];
    linkmode_and(advertising, cmd->advertised_modes.words, phydev->supported);

    if (cmd->base.phy_address != phydev->mdio.addr)
        return -EINVAL;
    if (autoneg != AUTONEG_ENABLE && autoneg != AUTONEG_DISABLE)
        return -EINVAL;
    if (autoneg == AUTONEG_ENABLE && linkmode_empty(advertising))
        return -EINVAL;
    // Forced mode accepts only 10, 100 or 1000 with half or full duplex. A request for 2500
    // without autonegotiation returns -EINVAL, while the same speed in an autonegotiation request
    // is not looked at.
    if (autoneg == AUTONEG_DISABLE &&
        ((speed != SPEED_1000 && speed != SPEED_100 && speed != SPEED_10) ||
         (duplex != DUPLEX_HALF && duplex != DUPLEX_FULL)))
        return -EINVAL;

    mutex_lock(&phydev->lock);
    phydev->autoneg = autoneg;
    if (autoneg == AUTONEG_DISABLE) {
        phydev->speed = (int)speed;
        phydev->duplex = duplex;
    }
    linkmode_copy(phydev->advertising, advertising);
    // The Autoneg bit follows the autoneg field whatever the caller's mask said, which keeps the
    // two consistent.
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->advertising, autoneg == AUTONEG_ENABLE);
    phydev->master_slave_set = cmd->base.master_slave_cfg;
    phydev->mdix_ctrl = cmd->base.eth_tp_mdix_ctrl;
    // A started PHY is sent back to UP and the state machine negotiates. A stopped one gets no
    // such pass, so it is configured right here, with the variant that expects the lock to be held
    // already.
    if (phy_is_started(phydev)) {
        phydev->state = PHY_UP;
        phy_trigger_machine(phydev);
    } else {
        (void)_phy_start_aneg(phydev);
    }
    mutex_unlock(&phydev->lock);
    return 0;
}

int phy_ethtool_get_link_ksettings(net_device *ndev, link_mode_settings *cmd)
{
    if (!ndev->phydev)
        return -ENODEV;
    return phy_ethtool_ksettings_get(ndev->phydev, cmd);
}

int phy_ethtool_set_link_ksettings(net_device *ndev, const link_mode_settings *cmd)
{
    if (!ndev->phydev)
        return -ENODEV;
    return phy_ethtool_ksettings_set(ndev->phydev, cmd);
}

// Wake-on-LAN and statistics.

void phy_ethtool_get_wol(phy_device *phydev, ethtool_wolinfo_rec *wol)
{
    if (phydev->drv && phydev->drv->get_wol)
        phydev->drv->get_wol(phydev, wol);
}

int phy_ethtool_set_wol(phy_device *phydev, ethtool_wolinfo_rec *wol)
{
    if (phydev->drv && phydev->drv->set_wol)
        return phydev->drv->set_wol(phydev, wol);
    return -EOPNOTSUPP;
}

int phy_ethtool_get_sset_count(phy_device *phydev)
{
    if (!phydev->drv)
        return -EIO;
    // A count is given only if strings and values can be fetched too, so user space is not told of
    // statistics it could not read.
    if (phydev->drv->get_sset_count && phydev->drv->get_strings && phydev->drv->get_stats) {
        mutex_lock(&phydev->lock);
        int ret = phydev->drv->get_sset_count(phydev);
        mutex_unlock(&phydev->lock);
        return ret;
    }
    return -EOPNOTSUPP;
}

int phy_ethtool_get_strings(phy_device *phydev, u8 *data)
{
    if (!phydev->drv)
        return -EIO;
    mutex_lock(&phydev->lock);
    if (phydev->drv->get_strings)
        phydev->drv->get_strings(phydev, data);
    mutex_unlock(&phydev->lock);
    return 0;
}

int phy_ethtool_get_stats(phy_device *phydev, void *stats, u64 *data)
{
    if (!phydev->drv)
        return -EIO;
    mutex_lock(&phydev->lock);
    if (phydev->drv->get_stats)
        phydev->drv->get_stats(phydev, stats, data);
    mutex_unlock(&phydev->lock);
    return 0;
}

int phy_get_eee_err(phy_device *phydev)
{
    if (!phydev->drv)
        return -EIO;
    return phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_WK_ERR);
}

// EEE: the link modes the EEE registers name. Every one of them lies in
// the first word, which is also the ethtool record's mask form.
static constexpr int eee_modes[][2] = {
    {MDIO_EEE_100TX, ETHTOOL_LINK_MODE_100baseT_Full_BIT},
    {MDIO_EEE_1000T, ETHTOOL_LINK_MODE_1000baseT_Full_BIT},
    {MDIO_EEE_10GT, ETHTOOL_LINK_MODE_10000baseT_Full_BIT},
    {MDIO_EEE_1000KX, ETHTOOL_LINK_MODE_1000baseKX_Full_BIT},
    {MDIO_EEE_10GKX4, ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT},
    {MDIO_EEE_10GKR, ETHTOOL_LINK_MODE_10000baseKR_Full_BIT},
};
static_assert(ETHTOOL_LINK_MODE_10000baseKR_Full_BIT < 32);

// Clears the mask first, because phy_init_eee passes uninitialised arrays. Each table row pairs a
// register mask with a link mode bit number.
static void eee_to_linkmode(u32 *modes, int reg)
{
    linkmode_zero(modes);
    for (const auto &m : eee_modes)
        if (reg & m[0])
            linkmode_set_bit(m[1], modes);
}

// Translates row by row and drops register bits without a row. MDIO_EEE_100TX | MDIO_EEE_1000T
// gives a mask with exactly the 100baseT_Full and 1000baseT_Full bits set.
u32 mmd_eee_adv_to_ethtool_adv_t(u16 eee_adv)
{
    u32 adv = 0;
    for (const auto &m : eee_modes)
        if (eee_adv & m[0])
            adv |= 1u << m[1];
    return adv;
}

u16 ethtool_adv_to_mmd_eee_adv_t(u32 adv)
{
    u16 reg = 0;
    for (const auto &m : eee_modes)
        if (adv & (1u << m[1]))
            reg |= (u16)m[0];
    return reg;
}

// All three registers are read before the record is written, so a failed read leaves data
// untouched. Enabled means that we advertise something; active needs a mode that both ends
// advertise. If we offer 100 and 1000 and the partner only 10G, EEE is enabled but not active.
int phy_ethtool_get_eee(phy_device *phydev, ioc_eee *data)
{
    const int cap = phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE);
    if (cap < 0)
        return cap;
    const int adv = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV);
    if (adv < 0)
        return adv;
    const int lp = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_LPABLE);
    if (lp < 0)
        return lp;
    data->supported = mmd_eee_adv_to_ethtool_adv_t((u16)cap);
    data->advertised = mmd_eee_adv_to_ethtool_adv_t((u16)adv);
    data->lp_advertised = mmd_eee_adv_to_ethtool_adv_t((u16)lp);
    data->eee_enabled = data->advertised != 0;
    data->eee_active = (data->advertised & data->lp_advertised) != 0;
    return 0;
}

int phy_ethtool_set_eee(phy_device *phydev, const ioc_eee *data)
{
    if (!phydev->drv)
        return -EIO;
    const int cap = phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE);
    if (cap < 0)
        return cap;
    const int old_adv = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV);
    if (old_adv < 0)
        return old_adv;
    int adv = 0;
    if (data->eee_enabled) {
        // An empty request stands for everything the PHY can do; otherwise the request is limited
        // to its capability. Modes known to be broken are then removed in both cases. With 100TX
        // and 1000T capable, an empty request and 1000T broken, only 100TX is written. With EEE
        // disabled adv stays 0, which withdraws every mode.
        adv = !data->advertised ? cap : (ethtool_adv_to_mmd_eee_adv_t(data->advertised) & cap);
        adv &= ~(int)phydev->eee_broken_modes;
    }
    // An unchanged advertisement is not written, which spares a running link a needless
    // renegotiation.
    if (old_adv != adv) {
        int ret = phy_write_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV, (u16)adv);
        if (ret < 0)
            return ret;
        // The partner learns the new advertisement only through a new
        // negotiation.
        if (phydev->autoneg == AUTONEG_ENABLE) {
            ret = phy_restart_aneg(phydev);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Succeeds only when the current speed at full duplex is an EEE mode that both ends advertise. The
// register tests treat a failed read like an empty register, so both return -EPROTONOSUPPORT.
// Clock stop is touched only after every check has passed.
int phy_init_eee(phy_device *phydev, bool clk_stop_enable)
{
    if (!phydev->drv)
        return -EIO;
    if (phydev->duplex != DUPLEX_FULL)
        return -EPROTONOSUPPORT;
    int ret = phy_read_status(phydev);
    if (ret)
        return ret;
    int cap = phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE);
    if (cap <= 0 || !(cap & 0x7e))
        return -EPROTONOSUPPORT;
    int lp = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_LPABLE);
    if (lp <= 0)
        return -EPROTONOSUPPORT;
    int adv = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV);
    if (adv <= 0)
        return -EPROTONOSUPPORT;
    u32 a[LINKMODE_WORDS], l[LINKMODE_WORDS], common[LINKMODE_WORDS];
    eee_to_linkmode(a, adv);
    eee_to_linkmode(l, lp);
    // A mode shared by both ends is not enough: the link must be running at it. If only 100 is
    // common and the link runs at 1000, the lookup finds no match.
    linkmode_and(common, a, l);
    if (!phy_lookup_setting(phydev->speed, phydev->duplex, common, true))
        return -EPROTONOSUPPORT;
    if (clk_stop_enable)
        ret = phy_modify_mmd(phydev, MDIO_MMD_PCS, MDIO_CTRL1, 0, 0x0400);
    return ret < 0 ? ret : 0;
}

// Speed down and up, without the PHY lock.

int phy_speed_down(phy_device *phydev, bool sync)
{
    if (phydev->autoneg != AUTONEG_ENABLE)
        return 0;
    u32 adv_tmp[LINKMODE_WORDS];
    linkmode_copy(adv_tmp, phydev->advertising);
    int ret = phy_speed_down_core(phydev);
    if (ret)
        return ret;
    // Saved only once the reduction has succeeded, so a failure does not leave phy_speed_up
    // something to restore.
    linkmode_copy(phydev->adv_old, adv_tmp);
    if (linkmode_equal(phydev->advertising, adv_tmp))
        return 0;
    ret = phy_config_aneg(phydev);
    if (ret)
        return ret;
    if (!sync)
        return 0;
    // A synchronous caller waits at most 100 rounds of 100 ms, about 10 seconds, and then gets
    // -ETIMEDOUT. The sleep comes before the first check.
    for (int i = 0; i < 100; i++) {
        phy_msleep(100);
        ret = phy_aneg_done(phydev);
        if (ret < 0)
            return ret;
        if (ret > 0)
            return 0;
    }
    return -ETIMEDOUT;
}

// Undoes phy_speed_down. An empty adv_old means there is nothing to restore; it is cleared after
// use, so a second call does nothing.
int phy_speed_up(phy_device *phydev)
{
    if (phydev->autoneg != AUTONEG_ENABLE || linkmode_empty(phydev->adv_old))
        return 0;
    u32 adv_tmp[LINKMODE_WORDS];
    linkmode_copy(adv_tmp, phydev->advertising);
    linkmode_copy(phydev->advertising, phydev->adv_old);
    linkmode_zero(phydev->adv_old);
    if (linkmode_equal(phydev->advertising, adv_tmp))
        return 0;
    return phy_config_aneg(phydev);
}

// The MII register ioctls.

namespace {

mii_ioctl_data *if_mii(ifreq_record *ifr) { return reinterpret_cast<mii_ioctl_data *>(ifr->ifr_data); }

// Sets or clears exactly these six modes from the register value; other bits in the mask, such as
// the 1000baseT ones, keep their value.
void mii_adv_mod_linkmode_adv_t(u32 *adv, u16 val)
{
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10baseT_Half_BIT, adv, val & ADVERTISE_10HALF);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10baseT_Full_BIT, adv, val & ADVERTISE_10FULL);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_100baseT_Half_BIT, adv, val & ADVERTISE_100HALF);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_100baseT_Full_BIT, adv, val & ADVERTISE_100FULL);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Pause_BIT, adv, val & ADVERTISE_PAUSE_CAP);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, adv, val & ADVERTISE_PAUSE_ASYM);
}

// The bus address and register of a request, Clause 45 or 22; -EINVAL
// outside the 32 addresses of the bus.
int mii_target(const mii_ioctl_data &mii, int *prtad, u32 *devad)
{
    // The Clause 45 device and register are folded into the single devad value, so both kinds of
    // request go through the same bus read and write calls.
    if (mdio_phy_id_is_c45(mii.phy_id)) {
        *prtad = mdio_phy_id_prtad(mii.phy_id);
        *devad = (u32)mdiobus_c45_addr(mdio_phy_id_devad(mii.phy_id), mii.reg_num);
    } else {
        *prtad = mii.phy_id;
        *devad = mii.reg_num;
    }
    // Clause 22 takes phy_id as it comes, so the bound matters: address 31 passes and 32 is
    // refused. The unsigned cast makes a negative address fail too.
    return (unsigned)*prtad >= PHY_MAX_ADDR ? -EINVAL : 0;
}

} // namespace

// Works on a local copy of the request, which only the read commands copy back. Writes that reach
// this PHY's own Clause 22 registers are mirrored into the stored settings, so that a later
// negotiation does not undo them.
int phy_mii_ioctl(phy_device *phydev, ifreq_record *ifr, int cmd)
{
    mii_ioctl_data mii;
    memcpy(&mii, if_mii(ifr), sizeof(mii));
    u16 val = mii.val_in;
    bool change_autoneg = false;
    int prtad;
    u32 devad;

    switch (cmd) {
    // Fills in this PHY's own address and then also performs the register read, so one call
    // returns both.
    case SIOCGMIIPHY:
        mii.phy_id = (u16)phydev->mdio.addr;
        [[fallthrough]];
    case SIOCGMIIREG:
        if (mii_target(mii, &prtad, &devad))
            return -EINVAL;
        mii.val_out = (u16)mdiobus_read(phydev->mdio.bus, prtad, devad);
        memcpy(if_mii(ifr), &mii, sizeof(mii));
        return 0;

    case SIOCSMIIREG:
        // Writes reach every address, switch pages included.
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        if (mii_target(mii, &prtad, &devad))
            return -EINVAL;
        if (prtad == phydev->mdio.addr && !mdio_phy_id_is_c45(mii.phy_id)) {
            switch (devad) {
            case MII_BMCR:
                // Neither reset nor autonegotiation requested means a forced mode, taken from the
                // speed and duplex bits. With BMCR_SPEED100 and BMCR_FULLDPLX set the stored
                // settings become 100 and full duplex; without a speed bit the speed is 10.
                // Renegotiation is requested only if autoneg actually flips.
                if ((val & (BMCR_RESET | BMCR_ANENABLE)) == 0) {
                    if (phydev->autoneg == AUTONEG_ENABLE)
                        change_autoneg = true;
                    phydev->autoneg = AUTONEG_DISABLE;
                    phydev->duplex = (val & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
                    if (val & BMCR_SPEED1000)
                        phydev->speed = SPEED_1000;
                    else if (val & BMCR_SPEED100)
                        phydev->speed = SPEED_100;
                    else
                        phydev->speed = SPEED_10;
                } else {
                    if (phydev->autoneg == AUTONEG_DISABLE)
                        change_autoneg = true;
                    phydev->autoneg = AUTONEG_ENABLE;
                }
                break;
            case MII_ADVERTISE:
                mii_adv_mod_linkmode_adv_t(phydev->advertising, val);
                change_autoneg = true;
                break;
            case MII_CTRL1000:
                linkmode_mod_bit(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phydev->advertising, val & ADVERTISE_1000HALF);
                linkmode_mod_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->advertising, val & ADVERTISE_1000FULL);
                change_autoneg = true;
                break;
            default:
                break;
            }
        }
        (void)mdiobus_write(phydev->mdio.bus, prtad, devad, val);
        // A reset can return registers to their defaults, so the hardware is initialised again.
        // This takes precedence over a pending renegotiation.
        if (prtad == phydev->mdio.addr && devad == MII_BMCR && (val & BMCR_RESET) && !mdio_phy_id_is_c45(mii.phy_id))
            return phy_init_hw(phydev);
        if (change_autoneg)
            return phy_start_aneg(phydev);
        return 0;

    case SIOCSHWTSTAMP:
        // Time stamping is passed to the attached time stamper if it has a hook; otherwise the
        // request ends as unsupported.
        if (phydev->mii_ts && phydev->mii_ts->hwtstamp)
            return phydev->mii_ts->hwtstamp(phydev->mii_ts->ctx, ifr);
        [[fallthrough]];
    default:
        return -EOPNOTSUPP;
    }
}

int phy_do_ioctl(net_device *dev, ifreq_record *ifr, int cmd)
{
    if (!dev->phydev)
        return -ENODEV;
    return phy_mii_ioctl(dev->phydev, ifr, cmd);
}

// Variant for drivers whose PHY may be accessed only while the interface is up; otherwise it
// returns -ENODEV before looking at the PHY.
int phy_do_ioctl_running(net_device *dev, ifreq_record *ifr, int cmd)
{
    if (!netif_running(dev))
        return -ENODEV;
    return phy_do_ioctl(dev, ifr, cmd);
}
