// Link watch: carrier, dormant and testing changes reported from any
// context are applied later under the configuration lock, at most one
// ordinary pass a second, urgent ones at once.
#include <morvu/netdevice.h>
#include <net/rtnetlink.h>
#include <morvu/workqueue.h>
#include <morvu/jiffies.h>
#include <morvu/irqflags.h>
#include <morvu/hardirq.h>
#include <morvu/bitops.h>

// Aggregation roles that make an event urgent.
#define IFF_BONDING 0x20u
#define IFF_TEAM_PORT 0x40000u
#define IFF_TEAM 0x800000u

enum : unsigned long { LW_URGENT = 0 };
static unsigned long linkwatch_flags;
// Tick at which the next ordinary pass is due; each non-urgent pass moves it one second ahead.
static unsigned long linkwatch_nextevent;
// Devices with a change still to apply. An entry holds a device reference, and the list is changed
// with interrupts off.
static LIST_HEAD(lweventlist);

static void linkwatch_work_fn(work_item *);
static constinit delayed_work_item linkwatch_work = DELAYED_WORK_ITEM_INIT(linkwatch_work, linkwatch_work_fn);

static void linkwatch_queue_work(unsigned long delay, bool now)
{
    // An urgent request pulls a pending timer forward to now. An ordinary one leaves a pending
    // timer alone, so a stream of events cannot keep postponing the pass.
    if (now)
        mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &linkwatch_work, 0);
    else
        queue_delayed_work(system_wq, &linkwatch_work, delay);
}
void (*linkwatch_schedule_hook)(unsigned long delay, bool now) = linkwatch_queue_work;
unsigned long (*linkwatch_now)() = [] { return (unsigned long)jiffies; };

// The order sets the precedence: testing hides a missing carrier, which hides dormant. A device
// stacked on another reports its lower layer as down instead of itself.
static u8 default_operstate(const net_device *dev)
{
    if (netif_testing(dev))
        return IF_OPER_TESTING;
    if (!netif_carrier_ok(dev))
        return dev->ifindex != dev_get_iflink(dev) ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
    if (netif_dormant(dev))
        return IF_OPER_DORMANT;
    return IF_OPER_UP;
}

static void rfc2863_policy(net_device *dev)
{
    u8 operstate = default_operstate(dev);
    if (operstate == dev->operstate)
        return;
    local_bh_disable();
    spin_lock(&dev_base_lock);
    // The link mode can hold back only the step to up: a computed up is stored as dormant or
    // testing, while a down state is stored unchanged.
    if (dev->link_mode == IF_LINK_MODE_DORMANT && operstate == IF_OPER_UP)
        operstate = IF_OPER_DORMANT;
    else if (dev->link_mode == IF_LINK_MODE_TESTING && operstate == IF_OPER_UP)
        operstate = IF_OPER_TESTING;
    dev->operstate = operstate;
    spin_unlock(&dev_base_lock);
    local_bh_enable();
}

// A queue whose discipline is detached: the device is between
// deactivation and activation.
static bool qdiscs_detached(const net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        if (dev->_tx[i].qdisc_current != dev->_tx[i].qdisc_sleeping)
            return true;
    return false;
}

// A device that is not running is never urgent. Stacked devices and aggregation members or masters
// are, as is a carrier that is up while the queues are still detached.
static bool linkwatch_urgent_event(net_device *dev)
{
    if (!netif_running(dev))
        return false;
    if (dev->ifindex != dev_get_iflink(dev))
        return true;
    if (((dev->flags & IFF_SLAVE) && (dev->priv_flags & IFF_BONDING)) || (dev->priv_flags & IFF_TEAM_PORT) ||
        ((dev->flags & IFF_MASTER) && (dev->priv_flags & IFF_BONDING)) || (dev->priv_flags & IFF_TEAM))
        return true;
    return netif_carrier_ok(dev) && qdiscs_detached(dev);
}

static void linkwatch_add_event(net_device *dev)
{
    irq_save_guard irq;
    if (list_empty(&dev->link_watch_list)) {
        list_add_tail(&dev->link_watch_list, &lweventlist);
        dev_hold(dev);
    }
}

static void linkwatch_schedule_work(bool urgent)
{
    // Unsigned subtraction: 300 ticks ahead gives 300, but 5 ticks past wraps to a huge value,
    // which the check against HZ below turns into 0.
    unsigned long delay = linkwatch_nextevent - linkwatch_now();
    if (test_bit(LW_URGENT, &linkwatch_flags))
        return;
    if (urgent) {
        // The bit stays set until a pass starts, so further requests return early instead of
        // scheduling again.
        if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
            return;
        delay = 0;
    }
    if (delay > HZ)
        delay = 0;
    linkwatch_schedule_hook(delay, test_bit(LW_URGENT, &linkwatch_flags));
}

static void linkwatch_do_dev(net_device *dev)
{
    // Cleared before the state is read, so a change arriving during the work queues the device
    // again instead of being lost.
    clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
    rfc2863_policy(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev))
            dev_activate(dev);
        else
            dev_deactivate(dev);
        netdev_state_change(dev);
    }
    // Drops the reference taken by linkwatch_add_event; the device may be gone after this.
    dev_put(dev);
}

static void __linkwatch_run_queue(bool urgent_only)
{
    // Bounds the devices handled in one pass; those put back on the list do not count.
    int do_dev = urgent_only ? 200 : 100;
    unsigned long now = linkwatch_now();
    if (!urgent_only)
        linkwatch_nextevent = now + HZ;
    else if (time_after((u32)linkwatch_nextevent, (u32)(now + HZ)))
        linkwatch_nextevent = now;
    // Cleared before the list is taken, so an urgent event that comes during the pass can schedule
    // another one.
    clear_bit(LW_URGENT, &linkwatch_flags);

    LIST_HEAD(wrk);
    unsigned long flags = arch_local_irq_save();
    // Working from a private list ends the loop even though skipped devices go back to the shared
    // one.
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk) && do_dev > 0) {
        net_device *dev = list_first_entry(&wrk, net_device, link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (!netif_device_present(dev) || (urgent_only && !linkwatch_urgent_event(dev))) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        // Interrupts are on while a device is handled. The loop then restarts from the list head,
        // so entries removed meanwhile do no harm to the walk.
        arch_local_irq_restore(flags);
        do_dev--;
        linkwatch_do_dev(dev);
        flags = arch_local_irq_save();
    }
    // Whatever the budget left over joins the skipped devices, and an ordinary pass is scheduled
    // for them.
    list_splice_init(&wrk, &lweventlist);
    if (!list_empty(&lweventlist))
        linkwatch_schedule_work(false);
    arch_local_irq_restore(flags);
}

// Takes no lock itself, unlike linkwatch_run_queue, so the caller must hold the configuration
// lock. It ignores the pacing and handles at most 100 devices.
void linkwatch_flush_events() { __linkwatch_run_queue(false); }

// What the delayed work does: a pass, urgent devices only while the pacing
// second has not run out.
void linkwatch_run_queue()
{
    rtnl_lock();
    __linkwatch_run_queue(time_after((u32)linkwatch_nextevent, (u32)linkwatch_now()));
    rtnl_unlock();
}

static void linkwatch_work_fn(work_item *) { linkwatch_run_queue(); }

void linkwatch_fire_event(net_device *dev)
{
    bool urgent = linkwatch_urgent_event(dev);
    // A device already pending is not queued twice, but an urgent event still goes on to hasten
    // the pass.
    if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
        linkwatch_add_event(dev);
    else if (!urgent)
        return;
    linkwatch_schedule_work(urgent);
}

void linkwatch_apply_initial(net_device *dev)
{
    if (!netif_carrier_ok(dev) || netif_dormant(dev) || netif_testing(dev))
        rfc2863_policy(dev);
}

void linkwatch_drop_dev(net_device *dev)
{
    bool clean = false;
    {
        irq_save_guard irq;
        // Unlinks the device from whichever list holds it, then applies the change at once, which
        // also drops the list's reference.
        if (!list_empty(&dev->link_watch_list)) {
            list_del_init(&dev->link_watch_list);
            clean = true;
        }
    }
    if (clean)
        linkwatch_do_dev(dev);
}

// Dormant and testing reports; each change is queued to link watch.

void netif_dormant_on(net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state))
        linkwatch_fire_event(dev);
}

void netif_dormant_off(net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
        linkwatch_fire_event(dev);
}

void netif_testing_on(net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_TESTING, &dev->state))
        linkwatch_fire_event(dev);
}

void netif_testing_off(net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_TESTING, &dev->state))
        linkwatch_fire_event(dev);
}
