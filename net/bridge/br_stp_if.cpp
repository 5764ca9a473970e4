// Spanning-tree control: port and bridge up and down, port identifiers and
// the bridge identifier. Port-level calls run with the bridge lock held.
#include <net/br_private.h>
#include <net/ethernet.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/hardirq.h>

namespace {

const char *const port_state_names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};

} // namespace

void br_set_port_state(bridge_port *p, u8 state)
{
    p->state = state;
    printk(KERN_INFO "%s: port %u(%s) entered %s state\n", p->br->dev->name, (unsigned int)p->port_no, p->dev->name,
           state < 5 ? port_state_names[state] : "<unknown>");
}

// Without a spanning tree every usable port forwards at once.
void br_port_state_selection(bridge_priv *br)
{
    if (br->stp_state != BR_NO_STP)
        return;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (p->state != BR_STATE_DISABLED && p->state != BR_STATE_FORWARDING)
            br_set_port_state(p, BR_STATE_FORWARDING);
    }
}

void br_stp_init_port(bridge_port *p)
{
    p->port_id = (u16)((p->priority << 10) | (p->port_no & 0x3ff));
    p->designated_root = p->br->root_id;
    p->designated_bridge = p->br->bridge_id_;
    p->designated_port = p->port_id;
    p->designated_cost = p->br->root_path_cost;
    br_set_port_state(p, BR_STATE_BLOCKING);
    p->change_ack = 0;
    p->config_pending = 0;
}

void br_stp_port_up(bridge_port *p)
{
    br_stp_init_port(p);
    br_port_state_selection(p->br);
}

void br_stp_port_down(bridge_port *p)
{
    bridge_priv *br = p->br;
    p->designated_root = br->root_id;
    p->designated_bridge = br->bridge_id_;
    p->designated_port = p->port_id;
    br_set_port_state(p, BR_STATE_DISABLED);
    p->change_ack = 0;
    p->config_pending = 0;
    if (!p->backup_port)
        br_fdb_remove_port_entries(br, p, 0, false);
    br_port_state_selection(br);
}

void br_stp_bridge_up(bridge_priv *br)
{
    local_bh_disable();
    spin_lock(&br->lock);
    queue_delayed_work(system_long_wq, &br->gc_timer, 10);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (netif_running(p->dev) && netif_oper_up(p->dev))
            br_stp_port_up(p);
    }
    spin_unlock(&br->lock);
    local_bh_enable();
}

void br_stp_bridge_down(bridge_priv *br)
{
    local_bh_disable();
    spin_lock(&br->lock);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (p->state != BR_STATE_DISABLED)
            br_stp_port_down(p);
    }
    br->topology_change = 0;
    br->topology_change_detected = 0;
    spin_unlock(&br->lock);
    local_bh_enable();
    cancel_delayed_work_sync(&br->gc_timer);
}

void br_change_bridge_address(bridge_priv *br, const u8 *addr)
{
    br_fdb_bridge_addr_changed(br, addr);
    u8 old[ETH_ALEN];
    memcpy(old, br->bridge_id_.addr, ETH_ALEN);
    memcpy(br->bridge_id_.addr, addr, ETH_ALEN);
    memcpy(br->dev->dev_addr, addr, ETH_ALEN);
    if (!memcmp(br->root_id.addr, old, ETH_ALEN))
        memcpy(br->root_id.addr, addr, ETH_ALEN);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (!memcmp(p->designated_bridge.addr, old, ETH_ALEN))
            memcpy(p->designated_bridge.addr, addr, ETH_ALEN);
        if (!memcmp(p->designated_root.addr, old, ETH_ALEN))
            memcpy(p->designated_root.addr, addr, ETH_ALEN);
    }
}

bool br_recompute_bridge_address(bridge_priv *br)
{
    if (br->dev->addr_assign_type == NET_ADDR_SET)
        return false;
    static constexpr u8 zero[ETH_ALEN] = {};
    const u8 *addr = zero;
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

int br_format_bridge_id(char *buf, const bridge_id *id)
{
    return sprintf(buf, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], id->addr[0], id->addr[1],
                   id->addr[2], id->addr[3], id->addr[4], id->addr[5]);
}
