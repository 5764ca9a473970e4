// The 802.1D spanning-tree engine of one bridge: root and designated-port
// selection, port states, topology changes and the reaction to received
// configuration and notification messages. Callers hold the bridge lock.
#include <net/br_private.h>
#include <net/rtnetlink.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Each port stores the best root, cost, bridge and port identifier heard on its segment, and
// decisions compare those fields, lower winning. A received message is recorded on its port,
// br_update_configuration then picks the root port and the designated ports, and
// br_select_port_states turns those roles into port states. Forwarding is reached in timed steps,
// while blocking takes effect at once. Code that changes an identifier or port information has to
// run those two calls in that order, and must read br_is_root beforehand if it needs to notice a
// change of root.
const char *const port_state_names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};

// Byte order is numeric order here, because the priority bytes are stored high byte first. A
// negative result means that a is the better identifier.
int id_cmp(const bridge_id *a, const bridge_id *b) { return memcmp(a, b, sizeof(bridge_id)); }

// Cost to the root through p. A received cost near 2^32 must not wrap into
// a short path that this bridge would then advertise.
u32 cost_through(const bridge_port *p)
{
    // Unsigned wrap shows as a sum below either operand: 0xfffffff0 + 0x20 gives 0x10, which is
    // less than 0xfffffff0, so the cost saturates at 0xffffffff.
    u32 sum = p->designated_cost + p->path_cost;
    return sum < p->designated_cost ? ~0u : sum;
}

// The timer wheel counts in 32 bits, so the expiry is truncated on purpose; br_timer_remaining
// undoes the wrap with a signed difference.
void arm(wheel_timer *t, unsigned long delay) { (void)mod_timer(t, (u32)(jiffies + delay)); }

// Would p be a better root port than the present candidate?
bool should_become_root_port(bridge_priv *br, const bridge_port *p, u16 candidate)
{
    // A designated port leads away from the root, so it cannot also be the way to it.
    if (p->state == BR_STATE_DISABLED || br_is_designated_port(p))
        return false;
    // A port is of use only if it has heard of a root better than this bridge itself.
    if (id_cmp(&br->bridge_id_, &p->designated_root) <= 0)
        return false;
    // Zero stands for "no candidate yet", so no port may be numbered 0.
    if (!candidate)
        return true;
    const bridge_port *rp = br_port_by_number(br, candidate);
    // Ties are broken in a fixed order: root, total cost, neighbour bridge, neighbour port and at
    // last the own port identifier. Two links to the same neighbour with equal cost are thus
    // decided by the neighbour's port identifier.
    int t = id_cmp(&p->designated_root, &rp->designated_root);
    if (t)
        return t < 0;
    u32 cost = cost_through(p);
    u32 rp_cost = cost_through(rp);
    if (cost != rp_cost)
        return cost < rp_cost;
    t = id_cmp(&p->designated_bridge, &rp->designated_bridge);
    if (t)
        return t < 0;
    if (p->designated_port != rp->designated_port)
        return p->designated_port < rp->designated_port;
    return p->port_id < rp->port_id;
}

// One pass over the ports, keeping the best so far. It updates root_port, root_id and
// root_path_cost together, and br_is_root reads root_id, so the answer to "are we root" can change
// only here.
void root_selection(bridge_priv *br)
{
    u16 candidate = 0;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (!should_become_root_port(br, p, candidate))
            continue;
        // Tested after the comparison, so that only a port that would have won is refused. It goes
        // back to listening and does not become the candidate, which leaves the choice to the
        // other ports.
        if (br_port_has(p, BR_ROOT_BLOCK)) {
            printk(KERN_NOTICE "%s: port %u(%s) tried to become root port (blocked)", br->dev->name,
                   (unsigned int)p->port_no, p->dev->name);
            br_set_port_state(p, BR_STATE_LISTENING);
            br_link_notify(RTM_NEWLINK, p->br, p);
            if (br->forward_delay)
                arm(&p->forward_delay_timer, br->forward_delay);
            continue;
        }
        candidate = p->port_no;
    }
    br->root_port = candidate;
    // No port knows a better root, so this bridge is the root, at cost 0 to itself.
    if (!candidate) {
        br->root_id = br->bridge_id_;
        br->root_path_cost = 0;
    } else {
        const bridge_port *rp = br_port_by_number(br, candidate);
        br->root_id = rp->designated_root;
        br->root_path_cost = cost_through(rp);
    }
}

// Decides whether this bridge should serve the segment behind p, by comparing what it would
// advertise there with what the port has recorded.
bool should_become_designated_port(const bridge_priv *br, const bridge_port *p)
{
    if (br_is_designated_port(p))
        return true;
    // The port's record names another root than the one just selected, so it is out of date and is
    // replaced.
    if (id_cmp(&p->designated_root, &br->root_id))
        return true;
    // The cheaper path to the root serves the segment: with 4 here and 19 recorded, this bridge
    // takes over. Equal costs fall through to the bridge and port identifiers.
    if (br->root_path_cost != p->designated_cost)
        return br->root_path_cost < p->designated_cost;
    int t = id_cmp(&br->bridge_id_, &p->designated_bridge);
    if (t)
        return t < 0;
    return p->port_id < p->designated_port;
}

void designated_port_selection(bridge_priv *br)
{
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (p->state != BR_STATE_DISABLED && should_become_designated_port(br, p))
            br_make_designated_port(p);
    }
}

// Acts only on a blocking port, so repeated selections neither restart the delay nor send a port
// that is already forwarding back to listening.
void make_forwarding(bridge_port *p)
{
    bridge_priv *br = p->br;
    if (p->state != BR_STATE_BLOCKING)
        return;
    // Without a protocol or a delay there is nothing to wait for. With the kernel engine the port
    // passes through listening and learning, one forward delay each, so a delay of 15 s gives 30 s
    // before traffic flows.
    if (br->stp_state == BR_NO_STP || !br->forward_delay) {
        br_set_port_state(p, BR_STATE_FORWARDING);
        br_detect_topology_change(br);
        (void)del_timer(&p->forward_delay_timer);
    } else if (br->stp_state == BR_KERNEL_STP) {
        br_set_port_state(p, BR_STATE_LISTENING);
    } else {
        br_set_port_state(p, BR_STATE_LEARNING);
    }
    br_link_notify(RTM_NEWLINK, p->br, p);
    if (br->forward_delay)
        arm(&p->forward_delay_timer, br->forward_delay);
}

// Ports already blocking or disabled are left alone, which avoids repeated log lines and
// notifications.
void make_blocking(bridge_port *p)
{
    if (p->state != BR_STATE_LISTENING && p->state != BR_STATE_LEARNING && p->state != BR_STATE_FORWARDING)
        return;
    // A listening port has neither learned addresses nor forwarded frames, so taking it out
    // changes no path and needs no topology change.
    if (p->state != BR_STATE_LISTENING)
        br_detect_topology_change(p->br);
    br_set_port_state(p, BR_STATE_BLOCKING);
    br_link_notify(RTM_NEWLINK, p->br, p);
    (void)del_timer(&p->forward_delay_timer);
}

// Does the message carry information better than (or refreshing) what
// the port holds?
bool supersedes_port_info(const bridge_port *p, const config_bpdu_info *info)
{
    int t = id_cmp(&info->root, &p->designated_root);
    if (t)
        return t < 0;
    if (info->root_path_cost != p->designated_cost)
        return info->root_path_cost < p->designated_cost;
    t = id_cmp(&info->bridge_id_, &p->designated_bridge);
    if (t)
        return t < 0;
    // Root, cost and bridge are all equal here. From another bridge this is its periodic refresh
    // and must be accepted, or the message age timer would expire although the neighbour is alive.
    if (id_cmp(&info->bridge_id_, &p->br->bridge_id_))
        return true;
    // The message came from another port of this same bridge, so the lower port identifier keeps
    // the segment.
    return info->port_id <= p->designated_port;
}

// Requires message_age not above max_age, or the unsigned timer delay would underflow;
// br_stp_receive drops messages that break this.
void record_config_information(bridge_port *p, const config_bpdu_info *info)
{
    p->designated_root = info->root;
    p->designated_cost = info->root_path_cost;
    p->designated_bridge = info->bridge_id_;
    p->designated_port = info->port_id;
    // Backdated by the age the information already had. With jiffies at 5000 and a message age of
    // 100 this stores 4900, and a message sent on at 5300 carries 5300 - 4900 + 1 = 401.
    p->designated_age = jiffies - info->message_age;
    arm(&p->message_age_timer, info->max_age - info->message_age);
}

// Ticks from user space to jiffies; both run at 100 per second.
unsigned long ticks_to_jiffies(unsigned long ticks) { return ticks; }

} // namespace

// For process context. The timer handlers take the same lock from softirq with a plain spin_lock,
// so a softirq on this CPU would spin forever if it could interrupt the holder.
void br_lock_bh(bridge_priv *br)
{
    local_bh_disable();
    spin_lock(&br->lock);
}

void br_unlock_bh(bridge_priv *br)
{
    // The lock goes first, since enabling softirqs may run pending ones at once, and these may
    // want it.
    spin_unlock(&br->lock);
    local_bh_enable();
}

// The bound matches the five names in the table; a state of 5 or more reads as unknown instead of
// indexing past its end.
const char *br_port_state_name(u8 state) { return state < 5 ? port_state_names[state] : "<unknown>"; }

// Compares with the root chosen by the last root_selection. After a change of bridge_id_ the
// answer is stale until br_update_configuration has run.
bool br_is_root(const bridge_priv *br) { return !id_cmp(&br->bridge_id_, &br->root_id); }

bool br_is_designated_port(const bridge_port *p)
{
    return !id_cmp(&p->designated_bridge, &p->br->bridge_id_) && p->designated_port == p->port_id;
}

// Walks the list and returns null for an unknown number, which includes a root_port of 0.
bridge_port *br_port_by_number(bridge_priv *br, u16 port_no)
{
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (p->port_no == port_no)
            return p;
    }
    return nullptr;
}

// Stores, logs and counts, but sends no link notification and touches no timer; both are left to
// the caller. Entries are counted only while the kernel engine runs.
void br_set_port_state(bridge_port *p, u8 state)
{
    bridge_priv *br = p->br;
    p->state = state;
    printk(KERN_INFO "%s: port %u(%s) entered %s state\n", br->dev->name, (unsigned int)p->port_no, p->dev->name,
           br_port_state_name(state));
    br_offload_port_update(p);
    if (br->stp_state == BR_KERNEL_STP) {
        if (state == BR_STATE_FORWARDING)
            p->stp_counters[BR_STP_FORWARDING_ENTRIES]++;
        else if (state == BR_STATE_BLOCKING)
            p->stp_counters[BR_STP_BLOCKING_ENTRIES]++;
    }
}

// Overwrites what was heard from a neighbour with this bridge's own view, after which
// br_is_designated_port holds for the port.
void br_make_designated_port(bridge_port *p)
{
    bridge_priv *br = p->br;
    p->designated_root = br->root_id;
    p->designated_cost = br->root_path_cost;
    p->designated_bridge = br->bridge_id_;
    p->designated_port = p->port_id;
}

void br_update_configuration(bridge_priv *br)
{
    // The order matters: designated ports are judged against the root_id and root_path_cost that
    // root selection has just set.
    root_selection(br);
    designated_port_selection(br);
}

// Turns roles into states. A port that is neither root nor designated port is blocked, which is
// what breaks loops.
void br_select_port_states(bridge_priv *br)
{
    unsigned int forwarding = 0;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (p->state == BR_STATE_DISABLED)
            continue;
        // In user mode the states belong to the external program, so only multicast activation and
        // the carrier are handled.
        if (br->stp_state != BR_USER_STP) {
            if (p->port_no == br->root_port) {
                p->config_pending = 0;
                p->change_ack = 0;
                make_forwarding(p);
            } else if (br_is_designated_port(p)) {
                (void)del_timer(&p->message_age_timer);
                make_forwarding(p);
            } else {
                p->config_pending = 0;
                p->change_ack = 0;
                make_blocking(p);
            }
        }
        if (p->state != BR_STATE_BLOCKING)
            br_mcast_port_activate(p);
        if (p->state == BR_STATE_FORWARDING)
            forwarding++;
    }
    // The bridge device has carrier only while at least one port forwards.
    if (forwarding)
        netif_carrier_on(br->dev);
    else
        netif_carrier_off(br->dev);
}

void br_send_config_on_port(bridge_port *p)
{
    bridge_priv *br = p->br;
    // Limits messages per port to about one a second. A request during the hold time is only
    // remembered, and br_hold_timer_fired sends one message for however many were asked for.
    if (timer_pending(&p->hold_timer)) {
        p->config_pending = 1;
        return;
    }
    config_bpdu_info bpdu{};
    bpdu.topology_change = br->topology_change;
    bpdu.topology_change_ack = p->change_ack;
    bpdu.root = br->root_id;
    bpdu.root_path_cost = br->root_path_cost;
    bpdu.bridge_id_ = br->bridge_id_;
    bpdu.port_id = p->port_id;
    bpdu.message_age = 0;
    // The root sends age 0. Other bridges pass on the age of the root's information plus one tick,
    // so it grows at each hop and old information cannot circulate for ever.
    if (!br_is_root(br)) {
        const bridge_port *root = br_port_by_number(br, br->root_port);
        if (root)
            bpdu.message_age = jiffies - root->designated_age + 1;
    }
    bpdu.max_age = br->max_age;
    bpdu.hello_time = br->hello_time;
    bpdu.forward_delay = br->forward_delay;
    // Information that has aged out is not passed on.
    if (bpdu.message_age >= br->max_age)
        return;
    br_send_config_bpdu(p, &bpdu);
    // Cleared only after sending, so an acknowledgement held back by the hold timer goes out with
    // the later message.
    p->change_ack = 0;
    p->config_pending = 0;
    if (br->stp_state == BR_KERNEL_STP)
        (void)mod_timer(&p->hold_timer, round_jiffies((u32)(jiffies + BR_HZ)));
}

void br_send_config_on_designated_ports(bridge_priv *br)
{
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (p->state != BR_STATE_DISABLED && br_is_designated_port(p))
            br_send_config_on_port(p);
    }
}

void br_send_tcn_to_root(bridge_priv *br)
{
    bridge_port *p = br_port_by_number(br, br->root_port);
    if (p)
        br_send_tcn_bpdu(p);
    else
        printk(KERN_NOTICE "%s: root port %u not found for topology notice\n", br->dev->name,
               (unsigned int)br->root_port);
}

// The root announces the change itself through the flag in its messages. Another bridge sends a
// notification towards the root and repeats it by tcn_timer until it is acknowledged.
void br_detect_topology_change(bridge_priv *br)
{
    if (br->stp_state != BR_KERNEL_STP)
        return;
    bool root = br_is_root(br);
    printk(KERN_INFO "%s: topology change detected, %s\n", br->dev->name, root ? "propagating" : "sending tcn bpdu");
    if (root) {
        br_set_topology_change(br, 1);
        // The flag stays up for forward delay plus maximum age, for instance 15 s + 20 s = 35 s.
        arm(&br->topology_change_timer, br->bridge_forward_delay + br->bridge_max_age);
    } else if (!br->topology_change_detected) {
        br_send_tcn_to_root(br);
        arm(&br->tcn_timer, br->bridge_hello_time);
    }
    br->topology_change_detected = 1;
}

void br_set_topology_change(bridge_priv *br, u8 value)
{
    // The ageing time moves only when the flag really changes: with a forward delay of 15 s it
    // drops to 30 s, and it returns to the configured value at the end.
    if (br->stp_state == BR_KERNEL_STP && br->topology_change != value) {
        // Stations moved: forget them quickly while the change lasts.
        br->ageing_time = value ? 2 * br->forward_delay : br->bridge_ageing_time;
    }
    br->topology_change = value;
}

// To be called once br_update_configuration has made this bridge root. The times learned from the
// former root give way to its own configured ones.
void br_become_root(bridge_priv *br)
{
    br->max_age = br->bridge_max_age;
    br->hello_time = br->bridge_hello_time;
    br->forward_delay = br->bridge_forward_delay;
    // Being root now, this raises the flag directly, so the notification timer has no further use.
    br_detect_topology_change(br);
    (void)del_timer(&br->tcn_timer);
    if (br->dev->flags & IFF_UP) {
        br_send_config_on_designated_ports(br);
        arm(&br->hello_timer, br->hello_time);
    }
}

void br_handle_config_bpdu(bridge_port *p, const config_bpdu_info *info)
{
    bridge_priv *br = p->br;
    p->stp_counters[BR_STP_CONFIG_RX]++;
    // Read before the message is recorded, as the selection below may change the root.
    bool was_root = br_is_root(br);
    if (!supersedes_port_info(p, info)) {
        // A neighbour with worse information believes it should serve this segment; an immediate
        // answer corrects it without waiting for the next hello.
        if (br_is_designated_port(p))
            br_send_config_on_port(p);
        return;
    }
    record_config_information(p, info);
    br_update_configuration(br);
    br_select_port_states(br);
    // A bridge that is no longer root stops originating hellos and sends only when the root port
    // hears one. A change it was announcing itself must now be reported to the new root.
    if (was_root && !br_is_root(br)) {
        (void)del_timer(&br->hello_timer);
        if (br->topology_change_detected) {
            (void)del_timer(&br->topology_change_timer);
            br_send_tcn_to_root(br);
            arm(&br->tcn_timer, br->bridge_hello_time);
        }
    }
    // Only the root port's messages set the times and the topology flag; they are adopted first so
    // that the messages sent on carry them.
    if (p->port_no == br->root_port) {
        br->max_age = info->max_age;
        br->hello_time = info->hello_time;
        br->forward_delay = info->forward_delay;
        br_set_topology_change(br, info->topology_change);
        br_send_config_on_designated_ports(br);
        if (info->topology_change_ack) {
            br->topology_change_detected = 0;
            (void)del_timer(&br->tcn_timer);
        }
    }
}

void br_handle_tcn_bpdu(bridge_port *p)
{
    bridge_priv *br = p->br;
    p->stp_counters[BR_STP_TCN_RX]++;
    if (!br_is_designated_port(p))
        return;
    printk(KERN_INFO "%s: port %u(%s) received tcn bpdu\n", br->dev->name, (unsigned int)p->port_no, p->dev->name);
    br_detect_topology_change(br);
    // Set before sending so that the answer carries the acknowledgement.
    p->change_ack = 1;
    br_send_config_on_port(p);
}

// Accepts 1 to 10 seconds. The configured value is stored in any case, but it takes effect at once
// only on the root; other bridges use the root's value until br_become_root.
int br_set_hello_time(bridge_priv *br, unsigned long ticks)
{
    if (ticks < 1 * BR_HZ || ticks > 10 * BR_HZ)
        return -ERANGE;
    unsigned long t = ticks_to_jiffies(ticks);
    br_lock_bh(br);
    br->bridge_hello_time = t;
    if (br_is_root(br))
        br->hello_time = t;
    br_unlock_bh(br);
    return 0;
}

int br_set_max_age(bridge_priv *br, unsigned long ticks)
{
    if (ticks < 6 * BR_HZ || ticks > 40 * BR_HZ)
        return -ERANGE;
    unsigned long t = ticks_to_jiffies(ticks);
    br_lock_bh(br);
    br->bridge_max_age = t;
    if (br_is_root(br))
        br->max_age = t;
    br_unlock_bh(br);
    return 0;
}

// The caller holds the lock and has checked the range.
void br_apply_forward_delay(bridge_priv *br, unsigned long j)
{
    br->bridge_forward_delay = j;
    if (br_is_root(br))
        br->forward_delay = j;
}

int br_set_forward_delay(bridge_priv *br, unsigned long ticks)
{
    unsigned long t = ticks_to_jiffies(ticks);
    int err = 0;
    br_lock_bh(br);
    // The limits of 2 to 30 seconds apply only while a protocol runs. Without one even 0 is
    // accepted, which lets ports forward immediately.
    if (br->stp_state != BR_NO_STP && (t < 2 * BR_HZ || t > 30 * BR_HZ))
        err = -ERANGE;
    else
        br_apply_forward_delay(br, t);
    br_unlock_bh(br);
    return err;
}

// Sets the configured and the current value, then runs the collector without delay so that a
// shorter time does not wait for its next turn.
int br_set_ageing_time(bridge_priv *br, unsigned long ticks)
{
    unsigned long t = ticks_to_jiffies(ticks);
    br_lock_bh(br);
    br->bridge_ageing_time = t;
    br->ageing_time = t;
    br_unlock_bh(br);
    (void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_long_wq, &br->gc_timer, 0);
    return 0;
}
