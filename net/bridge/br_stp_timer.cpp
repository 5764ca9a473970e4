// The spanning tree's six timers: hello, notification and topology change
// per bridge, forward delay, hold and message age per port. Expiries run in
// softirq context and take the bridge lock.
#include <net/br_private.h>
#include <net/rtnetlink.h>
#include <morvu/jiffies.h>
#include <morvu/printk.h>
#include <morvu/string.h>

namespace {

// Is this bridge the designated bridge of some live segment?
bool designated_for_some_port(bridge_priv *br)
{
    // Disabled ports are skipped because they still carry this bridge's identifier from
    // br_stp_port_down.
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (p->state != BR_STATE_DISABLED && !memcmp(&p->designated_bridge, &br->bridge_id_, sizeof(bridge_id)))
            return true;
    }
    return false;
}

// Sends and arms itself again only while the bridge is up, so the chain ends by itself once the
// device goes down or the kernel engine stops.
void br_hello_timer_fired(wheel_timer *t)
{
    bridge_priv *br = container_of(t, bridge_priv, hello_timer);
    spin_lock(&br->lock);
    if (br->dev->flags & IFF_UP) {
        br_send_config_on_designated_ports(br);
        // Rounding to whole seconds lets this expiry share a wakeup with others.
        if (br->stp_state == BR_KERNEL_STP)
            (void)mod_timer(&br->hello_timer, round_jiffies((u32)(jiffies + br->hello_time)));
    }
    spin_unlock(&br->lock);
}

// Repeats the notification every hello time until br_handle_config_bpdu sees the acknowledgement
// and deletes the timer, or until this bridge is root and has nobody to notify.
void br_tcn_timer_fired(wheel_timer *t)
{
    bridge_priv *br = container_of(t, bridge_priv, tcn_timer);
    spin_lock(&br->lock);
    if (!br_is_root(br) && (br->dev->flags & IFF_UP)) {
        br_send_tcn_to_root(br);
        (void)mod_timer(&br->tcn_timer, (u32)(jiffies + br->bridge_hello_time));
    }
    spin_unlock(&br->lock);
}

// The announcement period is over. Clearing the flag also brings back the configured ageing time.
void br_topology_change_timer_fired(wheel_timer *t)
{
    bridge_priv *br = container_of(t, bridge_priv, topology_change_timer);
    spin_lock(&br->lock);
    br->topology_change_detected = 0;
    br_set_topology_change(br, 0);
    spin_unlock(&br->lock);
}

// Moves the port one step per expiry: listening to learning with the timer armed again, then
// learning to forwarding. A port blocked in the meantime is in neither state and stays as it is.
void br_forward_delay_timer_fired(wheel_timer *t)
{
    bridge_port *p = container_of(t, bridge_port, forward_delay_timer);
    bridge_priv *br = p->br;
    spin_lock(&br->lock);
    if (p->state == BR_STATE_LISTENING) {
        br_set_port_state(p, BR_STATE_LEARNING);
        (void)mod_timer(&p->forward_delay_timer, (u32)(jiffies + br->forward_delay));
    } else if (p->state == BR_STATE_LEARNING) {
        br_set_port_state(p, BR_STATE_FORWARDING);
        // If this bridge is the designated bridge nowhere, no segment reaches the root through it,
        // and the new path is not announced.
        if (designated_for_some_port(br))
            br_detect_topology_change(br);
        netif_carrier_on(br->dev);
    }
    br_link_notify(RTM_NEWLINK, p->br, p);
    spin_unlock(&br->lock);
}

void br_hold_timer_fired(wheel_timer *t)
{
    bridge_port *p = container_of(t, bridge_port, hold_timer);
    spin_lock(&p->br->lock);
    // Sends the message that br_send_config_on_port put off; sending starts the hold time anew.
    // With nothing pending the timer stays idle.
    if (p->config_pending)
        br_send_config_on_port(p);
    spin_unlock(&p->br->lock);
}

// The designated bridge of the port's segment went silent.
void br_message_age_timer_fired(wheel_timer *t)
{
    bridge_port *p = container_of(t, bridge_port, message_age_timer);
    bridge_priv *br = p->br;
    // Checked without the lock only to avoid a pointless log line. The test is repeated under the
    // lock, as the port may go down in between.
    if (p->state == BR_STATE_DISABLED)
        return;
    const bridge_id *id = &p->designated_bridge;
    printk(KERN_INFO "%s: port %u(%s) neighbor %.2x%.2x.%pM lost\n", br->dev->name, (unsigned int)p->port_no,
           p->dev->name, id->prio[0], id->prio[1], id->addr);
    spin_lock(&br->lock);
    if (p->state != BR_STATE_DISABLED) {
        bool was_root = br_is_root(br);
        // Discards the lost neighbour's information first, so that the reselection no longer
        // counts on a root reached through it.
        br_make_designated_port(p);
        br_update_configuration(br);
        br_select_port_states(br);
        if (br_is_root(br) && !was_root)
            br_become_root(br);
    }
    spin_unlock(&br->lock);
}

} // namespace

// Has to run before anything arms these timers, as it gives each one its handler.
void br_stp_init_bridge_timers(bridge_priv *br)
{
    timer_setup(&br->hello_timer, br_hello_timer_fired, 0);
    timer_setup(&br->tcn_timer, br_tcn_timer_fired, 0);
    timer_setup(&br->topology_change_timer, br_topology_change_timer_fired, 0);
}

void br_stp_init_port_timers(bridge_port *p)
{
    timer_setup(&p->forward_delay_timer, br_forward_delay_timer_fired, 0);
    timer_setup(&p->hold_timer, br_hold_timer_fired, 0);
    timer_setup(&p->message_age_timer, br_message_age_timer_fired, 0);
}

unsigned long br_timer_remaining(const wheel_timer *timer)
{
    if (!timer_pending(timer))
        return 0;
    // The signed 32-bit difference stays right when the counter wraps: expiry 5 with jiffies at
    // 0xfffffffb gives 10. A timer that is due but has not yet run would give a negative value and
    // is reported as 0.
    s32 left = (s32)(timer->expires - (u32)jiffies);
    return left < 0 ? 0 : jiffies_to_clock_t((u32)left);
}
