// Spanning-tree control: the three modes, bridge and port up and down,
// port identifiers and costs, and the bridge identifier. Port-level calls
// run with the bridge lock held.
#include <net/br_private.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/hardirq.h>
#include <morvu/umh.h>
#include <morvu/errno.h>

namespace {

// Turns administrative and link events into changes of protocol state. Starting the protocol first
// tries an external program and falls back to the kernel engine if that does not succeed. Port and
// identifier changes edit the stored fields, then rerun the selection, and where this bridge may
// newly become root they compare its status before and after. Taking the bridge down ends by
// stopping its timers, which must happen without the lock.
constexpr unsigned long BR_FORWARD_DELAY_MIN = 2 * BR_HZ;
constexpr unsigned long BR_FORWARD_DELAY_MAX = 30 * BR_HZ;
constexpr char BR_STP_PROG[] = "/sbin/bridge-stp";

// The helper reports a program's end as a wait status; what the log
// shows is the exit code (a negative result is an error of its own).
int stp_prog_result(int ret)
{
    // The low seven bits are zero when the program exited by itself: a status of 256 gives exit
    // code 1. A status such as 9, death by a signal, is returned as it is.
    if (ret > 0 && !(ret & 0x7f))
        return (ret >> 8) & 0xff;
    return ret;
}

// Waits for the program to finish and therefore sleeps, so it must not be called with the bridge
// lock held.
int run_stp_prog(bridge_priv *br, const char *action)
{
    char *argv[] = {const_cast<char *>(BR_STP_PROG), br->dev->name, const_cast<char *>(action), nullptr};
    char *envp[] = {nullptr};
    umh_request *info = call_usermodehelper_setup(BR_STP_PROG, argv, envp, GFP_KERNEL, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return stp_prog_result(call_usermodehelper_exec(info, UMH_WAIT_PROC));
}

void stp_start(bridge_priv *br)
{
    // Outside the initial namespace the program is not run and this value stays, which selects the
    // kernel engine without logging an error.
    int err = -ENOENT;
    if (net_eq(dev_net(br->dev), &init_net))
        err = run_stp_prog(br, "start");
    if (err && err != -ENOENT)
        printk(KERN_ERR "%s: failed to start userspace STP (%d)\n", br->dev->name, err);
    br_lock_bh(br);
    // Without a protocol any forward delay was accepted, even 0, so it is brought into range
    // before one starts.
    if (br->bridge_forward_delay < BR_FORWARD_DELAY_MIN)
        br_apply_forward_delay(br, BR_FORWARD_DELAY_MIN);
    else if (br->bridge_forward_delay > BR_FORWARD_DELAY_MAX)
        br_apply_forward_delay(br, BR_FORWARD_DELAY_MAX);
    // Only a result of 0 hands the protocol to user space; any error or nonzero exit code starts
    // the kernel engine.
    if (!err) {
        br->stp_state = BR_USER_STP;
    } else {
        br->stp_state = BR_KERNEL_STP;
        if (br->dev->flags & IFF_UP)
            (void)mod_timer(&br->hello_timer, (u32)(jiffies + br->hello_time));
        // Blocking ports begin the timed way to forwarding if their role allows it, while ports
        // already forwarding in such a role are not interrupted.
        br_select_port_states(br);
    }
    br_unlock_bh(br);
}

void stp_stop(bridge_priv *br)
{
    if (br->stp_state == BR_USER_STP) {
        int err = run_stp_prog(br, "stop");
        if (err)
            printk(KERN_ERR "%s: failed to stop userspace STP (%d)\n", br->dev->name, err);
        br_lock_bh(br);
        br_select_port_states(br);
        br_unlock_bh(br);
    }
    // From kernel mode the ports keep their states until the next
    // selection.
    br->stp_state = BR_NO_STP;
}

// Reselects after a change of identifiers, becoming root when it has.
void reconfigure(bridge_priv *br, bool was_root)
{
    br_update_configuration(br);
    br_select_port_states(br);
    if (br_is_root(br) && !was_root)
        br_become_root(br);
}

} // namespace

int br_stp_set_mode(bridge_priv *br, unsigned long value, netlink_ack_info *extack)
{
    WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/bridge/br_stp_if", __LINE__);
    // Only a warning: the kernel engine still runs there.
    if (!net_eq(dev_net(br->dev), &init_net) && extack)
        extack->msg = "bridge: STP does not work in non-root netns";
    // Any nonzero value asks for the protocol, and which engine runs is settled in stp_start.
    // Asking for what is already in force does nothing.
    if (value) {
        if (br->stp_state == BR_NO_STP)
            stp_start(br);
    } else if (br->stp_state != BR_NO_STP) {
        stp_stop(br);
    }
    return 0;
}

void br_stp_init_port(bridge_port *p)
{
    // The priority fills the upper 6 bits and the port number the lower 10, so priority decides
    // first: priority 32 on port 3 gives 0x8003.
    p->port_id = (u16)((p->priority << 10) | (p->port_no & 0x3ff));
    br_make_designated_port(p);
    // Starts from blocking because make_forwarding acts on no other state.
    br_set_port_state(p, BR_STATE_BLOCKING);
    p->change_ack = 0;
    p->config_pending = 0;
}

// The port first claims its segment as designated port, and a better message heard later can take
// that role away.
void br_stp_port_up(bridge_port *p)
{
    br_stp_init_port(p);
    br_select_port_states(p->br);
    br_link_notify(RTM_NEWLINK, p->br, p);
}

// The caller holds the bridge lock. The port forgets its neighbour and is disabled before the
// reselection, so that it can no longer be chosen as root port; if it was the only way to the
// root, this bridge becomes root.
void br_stp_port_down(bridge_port *p)
{
    bridge_priv *br = p->br;
    bool was_root = br_is_root(br);
    br_make_designated_port(p);
    br_set_port_state(p, BR_STATE_DISABLED);
    p->change_ack = 0;
    p->config_pending = 0;
    br_link_notify(RTM_NEWLINK, p->br, p);
    (void)del_timer(&p->message_age_timer);
    (void)del_timer(&p->forward_delay_timer);
    (void)del_timer(&p->hold_timer);
    if (!p->backup_port)
        br_fdb_remove_port_entries(br, p, 0, false);
    br_mcast_port_deactivate(p);
    reconfigure(br, was_root);
}

void br_stp_bridge_up(bridge_priv *br)
{
    br_lock_bh(br);
    if (br->stp_state == BR_KERNEL_STP)
        (void)mod_timer(&br->hello_timer, (u32)(jiffies + br->hello_time));
    (void)queue_delayed_work(system_long_wq, &br->gc_timer, 10);
    br_send_config_on_designated_ports(br);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        // Ports whose device is not running or has no operational link stay as they are.
        if (netif_running(p->dev) && netif_oper_up(p->dev))
            br_stp_port_up(p);
    }
    br_unlock_bh(br);
}

void br_stp_bridge_down(bridge_priv *br)
{
    br_lock_bh(br);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (p->state != BR_STATE_DISABLED)
            br_stp_port_down(p);
    }
    // Ends a running topology change, which restores the configured ageing time in kernel mode.
    br_set_topology_change(br, 0);
    br->topology_change_detected = 0;
    br_unlock_bh(br);
    (void)timer_delete_sync(&br->hello_timer);
    (void)timer_delete_sync(&br->topology_change_timer);
    (void)timer_delete_sync(&br->tcn_timer);
    // These waits come after the unlock because the timer handlers take the bridge lock, and
    // waiting for one while holding it would deadlock. They also come after the ports went down,
    // since that can arm the timers again.
    cancel_delayed_work_sync(&br->gc_timer);
}

void br_change_bridge_address(bridge_priv *br, const u8 *addr)
{
    bool was_root = br_is_root(br);
    // Called while the bridge still has its old address, before the copies below replace it.
    br_fdb_bridge_addr_changed(br, addr);
    // Kept so that the ports' records naming this bridge can be found and rewritten; otherwise its
    // own former address would look like a foreign bridge.
    u8 old[ETH_ALEN];
    memcpy(old, br->bridge_id_.addr, ETH_ALEN);
    memcpy(br->bridge_id_.addr, addr, ETH_ALEN);
    memcpy(br->dev->dev_addr, addr, ETH_ALEN);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (!memcmp(p->designated_bridge.addr, old, ETH_ALEN))
            memcpy(p->designated_bridge.addr, addr, ETH_ALEN);
        if (!memcmp(p->designated_root.addr, old, ETH_ALEN))
            memcpy(p->designated_root.addr, addr, ETH_ALEN);
    }
    reconfigure(br, was_root);
}

// Picks the numerically lowest port address and returns true only if the bridge address changed.
// An address set explicitly is kept.
bool br_recompute_bridge_address(bridge_priv *br)
{
    if (br->dev->addr_assign_type == NET_ADDR_SET)
        return false;
    static constexpr u8 zero[ETH_ALEN] = {};
    const u8 *addr = zero;
    // Needed because the all-zero start value sorts below any port address and would always win.
    // It remains the result when the bridge has no ports.
    bool first = true;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (first || memcmp(p->dev->dev_addr, addr, ETH_ALEN) < 0)
            addr = p->dev->dev_addr;
        first = false;
    }
    if (!memcmp(addr, br->bridge_id_.addr, ETH_ALEN))
        return false;
    br_change_bridge_address(br, addr);
    return true;
}

void br_set_bridge_priority(bridge_priv *br, u16 priority)
{
    br_lock_bh(br);
    bool was_root = br_is_root(br);
    // Designated ports are rewritten before bridge_id_, as br_is_designated_port compares the two
    // and would no longer recognise them afterwards.
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (p->state != BR_STATE_DISABLED && br_is_designated_port(p)) {
            p->designated_bridge.prio[0] = (u8)(priority >> 8);
            p->designated_bridge.prio[1] = (u8)priority;
        }
    }
    br->bridge_id_.prio[0] = (u8)(priority >> 8);
    br->bridge_id_.prio[1] = (u8)priority;
    reconfigure(br, was_root);
    br_unlock_bh(br);
}

// Takes 0 to 63, the six bits the identifier has for it.
int br_set_port_priority(bridge_port *p, unsigned long priority)
{
    if (priority > 63)
        return -ERANGE;
    u16 new_id = (u16)((priority << 10) | (p->port_no & 0x3ff));
    // Must precede the change of port_id: the port counts as designated only while both values
    // match.
    if (br_is_designated_port(p))
        p->designated_port = new_id;
    p->port_id = new_id;
    p->priority = (u8)priority;
    // Another port of this same bridge serves the segment, and the new lower identifier now beats
    // it.
    if (!memcmp(&p->br->bridge_id_, &p->designated_bridge, sizeof(bridge_id)) && p->port_id < p->designated_port) {
        br_make_designated_port(p);
        br_select_port_states(p->br);
    }
    return 0;
}

int br_set_port_path_cost(bridge_port *p, unsigned long cost)
{
    if (cost < 1 || cost > 65535)
        return -ERANGE;
    // The atomic OR sets this bit without losing a change made to other flags at the same time.
    __atomic_fetch_or(&p->flags, (unsigned long)BR_ADMIN_COST, __ATOMIC_RELAXED);
    p->path_cost = (u32)cost;
    // The cost ranks the possible root ports but does not decide whether there is one, so the
    // bridge cannot become root here and needs no check for it.
    br_update_configuration(p->br);
    br_select_port_states(p->br);
    return 0;
}

// Writes for example "8000.021122334455" and a newline, 18 characters, so buf needs 19 bytes with
// the terminator. Returns the length without the terminator.
int br_format_bridge_id(char *buf, const bridge_id *id)
{
    return sprintf(buf, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], id->addr[0], id->addr[1],
                   id->addr[2], id->addr[3], id->addr[4], id->addr[5]);
}
