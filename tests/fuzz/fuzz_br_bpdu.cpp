// A spanning-tree bridge with three ports driven by a script of steps:
// raw and well-formed BPDUs (linear or split into fragments) through the
// receive checks, the clock with the timers it makes due, ports up and
// down, priorities, costs, port flags and the mode. After every step the
// tree's invariants hold: the root fields agree with the root port, a
// disabled port has no running timer, in kernel mode root and designated
// ports are past blocking and the others blocking, the carrier says
// whether a port forwards, and every frame sent is a BPDU of the right
// size from a port allowed to send. Raw bodies also go through the
// decoder, which must not read past them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_skb.h"
#include "seam.h"
#include "seam_umh.h"
#include <morvu/hardirq.h>
#include <morvu/netdevice.h>
#include <net/br_private.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/llc.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/errno.h>

namespace {

constexpr int NPORTS = 3;
net_device *brdev;
bridge_priv *br;
bridge_port *ports[NPORTS];

int port_xmit(skbuff *skb, net_device *dev)
{
    const bridge_port *p = static_cast<bridge_port *>(dev->rx_handler_data);
    // Only kernel mode sends, never on a filtering port.
    if (br->stp_state != BR_KERNEL_STP || br_port_has(p, BR_BPDU_FILTER))
        abort();
    if (skb->len != ETH_HLEN + 3 + BPDU_CONFIG_LEN && skb->len != ETH_HLEN + 3 + BPDU_TCN_LEN)
        abort();
    const u8 *f = skb->data;
    if (memcmp(f, br->group_addr, 6) || memcmp(f + 6, dev->dev_addr, 6) || f[12] ||
        f[13] != skb->len - ETH_HLEN || f[14] != 0x42 || f[15] != 0x42 || f[16] != 0x03)
        abort();
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
int ok_op(net_device *) { return 0; }
constexpr netdev_ops port_ops = {.ndo_open = ok_op, .ndo_stop = ok_op, .ndo_start_xmit = port_xmit};
void port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &port_ops;
}

void set_up(net_device *dev)
{
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
}

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_skb_memory();
    net_defaults_init();
    net_namespace_init();
    if (br_fdb_cache_init())
        abort();
    seam_jiffies_set(100000);
    brdev = alloc_netdev(sizeof(bridge_priv), "br0", NET_NAME_USER, br_dev_setup);
    if (!brdev)
        abort();
    br = static_cast<bridge_priv *>(netdev_priv(brdev));
    if (br_fdb_table_init(br))
        abort();
    // BPDUs only: no snooping and no port query timers.
    br_opt_toggle(br, BROPT_MULTICAST_ENABLED, false);
    set_up(brdev);
    for (int i = 0; i < NPORTS; i++) {
        char name[8] = "fzp0";
        name[3] = (char)('0' + i);
        net_device *d = alloc_netdev(0, name, NET_NAME_USER, port_setup);
        if (!d)
            abort();
        d->ifindex = 50 + i;
        const u8 mac[6] = {0x02, 0, 0, 0, 0, (u8)(0x10 + i)};
        memcpy(d->dev_addr, mac, 6);
        set_up(d);
        auto *p = static_cast<bridge_port *>(calloc(1, sizeof(bridge_port)));
        p->br = br;
        p->dev = d;
        p->port_no = (u16)(i + 1);
        p->priority = BR_PORT_DEFAULT_PRIORITY;
        p->path_cost = 100;
        br_stp_init_port_timers(p);
        br_mcast_port_init(p);
        list_add_tail(&p->list, &br->port_list);
        d->rx_handler = br_rx_handler;
        d->rx_handler_data = p;
        d->priv_flags |= IFF_BRIDGE_PORT;
        ports[i] = p;
    }
}

wheel_timer *all_timers(int i)
{
    wheel_timer *bt[] = {&br->hello_timer, &br->tcn_timer, &br->topology_change_timer};
    if (i < 3)
        return bt[i];
    bridge_port *p = ports[(i - 3) / 3];
    wheel_timer *pt[] = {&p->forward_delay_timer, &p->hold_timer, &p->message_age_timer};
    return pt[(i - 3) % 3];
}
constexpr int NTIMERS = 3 + 3 * NPORTS;

// The state every test input starts from: the engine in kernel mode, all
// ports up, the times at their defaults.
void reset()
{
    for (int i = 0; i < NTIMERS; i++)
        (void)del_timer(all_timers(i));
    br->stp_state = BR_KERNEL_STP;
    br->bridge_id_ = {{0x80, 0x00}, {0x02, 0, 0, 0, 0, 0x50}};
    memcpy(brdev->dev_addr, br->bridge_id_.addr, 6);
    br->root_id = br->bridge_id_;
    br->root_port = 0;
    br->root_path_cost = 0;
    br->topology_change = br->topology_change_detected = 0;
    br->max_age = br->bridge_max_age = 20 * BR_HZ;
    br->hello_time = br->bridge_hello_time = 2 * BR_HZ;
    br->forward_delay = br->bridge_forward_delay = 15 * BR_HZ;
    br->ageing_time = br->bridge_ageing_time = 300 * BR_HZ;
    const u8 group[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
    memcpy(br->group_addr, group, 6);
    for (bridge_port *p : ports) {
        p->flags = BR_PORT_DEFAULT_FLAGS;
        p->priority = BR_PORT_DEFAULT_PRIORITY;
        p->path_cost = 100;
        memset(p->stp_counters, 0, sizeof p->stp_counters);
        p->state = BR_STATE_DISABLED;
    }
    br_lock_bh(br);
    for (bridge_port *p : ports)
        br_stp_port_up(p);
    br_unlock_bh(br);
}

void check()
{
    if (br->root_port) {
        const bridge_port *rp = br_port_by_number(br, br->root_port);
        if (!rp || rp->state == BR_STATE_DISABLED || br_is_root(br))
            abort();
        // The path cost saturates rather than wrapping.
        u32 cost = rp->designated_cost + rp->path_cost;
        if (cost < rp->designated_cost)
            cost = ~0u;
        if (memcmp(&br->root_id, &rp->designated_root, 8) || br->root_path_cost != cost)
            abort();
    } else if (!br_is_root(br) || br->root_path_cost) {
        abort();
    }
    if (memcmp(&br->root_id, &br->bridge_id_, 8) > 0)
        abort();
    bool forwarding = false;
    for (bridge_port *p : ports) {
        if (p->state > BR_STATE_BLOCKING)
            abort();
        forwarding |= p->state == BR_STATE_FORWARDING;
        if (p->state == BR_STATE_DISABLED) {
            if (timer_pending(&p->forward_delay_timer) || timer_pending(&p->hold_timer) ||
                timer_pending(&p->message_age_timer))
                abort();
            continue;
        }
        if (br->stp_state == BR_KERNEL_STP) {
            bool active = p->port_no == br->root_port || br_is_designated_port(p);
            if (active == (p->state == BR_STATE_BLOCKING))
                abort();
        }
    }
    if (netif_carrier_ok(brdev) != forwarding)
        abort();
}

// The next input byte, zero once it is used up.
struct reader {
    const uint8_t *d;
    size_t n;
    u8 byte()
    {
        if (!n)
            return 0;
        n--;
        return *d++;
    }
    u16 word() { return (u16)(byte() << 8 | byte()); }
};

void receive(bridge_port *p, const u8 *dst, const u8 *body, size_t len, size_t linear)
{
    u8 frame[ETH_HLEN + 64];
    memcpy(frame, dst, 6);
    const u8 src[6] = {0x02, 0xaa, 0, 0, 0, 1};
    memcpy(frame + 6, src, 6);
    frame[12] = 0;
    frame[13] = (u8)(len + 3);
    memcpy(frame + ETH_HLEN, body, len);
    skbuff *skb = fuzz_skb_from(frame, ETH_HLEN + len, 64, ETH_HLEN + linear, 8);
    skb->dev = p->dev;
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    local_bh_disable();
    br_stp_receive(&br_stp_proto, skb, p->dev);
    local_bh_enable();
}

// Moves the clock forward, firing each timer as it becomes due.
void advance(unsigned int jiffies_)
{
    u32 end = (u32)jiffies + jiffies_;
    for (;;) {
        wheel_timer *next = nullptr;
        for (int i = 0; i < NTIMERS; i++) {
            wheel_timer *t = all_timers(i);
            if (timer_pending(t) && (s32)(t->expires - end) <= 0 &&
                (!next || (s32)(t->expires - next->expires) < 0))
                next = t;
        }
        if (!next)
            break;
        // As on the wheel, a timer fires on a tick after it was armed: one
        // re-armed for "now" (a hello time of 0 heard from the root) waits
        // for the next jiffy instead of firing again at once.
        u32 at = (s32)(next->expires - (u32)jiffies) > 0 ? next->expires : (u32)jiffies + 1;
        if ((s32)(at - end) > 0)
            break;
        seam_jiffies_set(at);
        (void)del_timer(next);
        local_bh_disable();
        next->function(next);
        local_bh_enable();
        check();
    }
    seam_jiffies_set(end);
}

void set_mode(unsigned long mode, int helper)
{
    seam_umh_status = helper;
    rtnl_lock();
    (void)br_stp_set_mode(br, mode, nullptr);
    rtnl_unlock();
}

void step(reader &r)
{
    bridge_port *p = ports[r.byte() % NPORTS];
    const u8 group[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
    switch (r.byte() % 11) {
    case 0: { // raw body after the LLC header
        size_t len = r.byte() % 48;
        size_t linear = r.byte() % (len + 1);
        u8 body[48] = {};
        for (size_t i = 0; i < len; i++)
            body[i] = r.byte();
        if (len >= 3) {
            // The decoder reads only what it is given.
            u8 *copy = static_cast<u8 *>(malloc(len - 3 ? len - 3 : 1));
            memcpy(copy, body + 3, len - 3);
            config_bpdu_info info;
            bool ok = br_bpdu_decode_config(copy, len - 3, &info);
            if (ok != (len - 3 >= 32))
                abort();
            if (ok) {
                // Identifiers, cost, port and flags survive a round trip.
                u8 out[BPDU_CONFIG_LEN];
                br_bpdu_encode_config(out, &info);
                if (memcmp(out + 5, copy + 2, 22) || out[4] != (copy[1] & 0x81))
                    abort();
            }
            free(copy);
        }
        receive(p, group, body, len, linear);
        break;
    }
    case 1: { // a well-formed configuration BPDU with chosen fields
        u8 body[BPDU_CONFIG_LEN] = {};
        body[4] = r.byte() & 0x81;
        body[5] = r.byte() & 0xf0;
        body[10] = 0x02;
        body[12] = r.byte() & 0x7f;
        body[15] = r.byte();
        body[16] = r.byte();
        memcpy(body + 17, body + 5, 8);
        if (r.byte() & 1)
            body[24] = r.byte() & 0x7f; // another designated bridge than the root
        u16 port = r.word();
        body[25] = (u8)(port >> 8), body[26] = (u8)port;
        body[27] = r.byte() & 0x0f;      // message age up to 16 s
        body[29] = (u8)(6 + r.byte() % 35); // max age 6..40 s
        body[31] = 2;
        body[33] = (u8)(r.byte() % 31);
        receive(p, group, body, sizeof body, sizeof body);
        break;
    }
    case 2: {
        const u8 tcn[BPDU_TCN_LEN] = {0, 0, 0, BPDU_TYPE_TCN};
        receive(p, group, tcn, sizeof tcn, sizeof tcn);
        break;
    }
    case 3:
        advance((unsigned int)r.byte() * 16 + 1);
        break;
    case 4:
        br_lock_bh(br);
        if (p->state == BR_STATE_DISABLED)
            br_stp_port_up(p);
        else
            br_stp_port_down(p);
        br_unlock_bh(br);
        break;
    case 5:
        br_lock_bh(br);
        (void)br_set_port_priority(p, r.byte() % 70);
        br_unlock_bh(br);
        break;
    case 6:
        br_lock_bh(br);
        (void)br_set_port_path_cost(p, r.word() % 200);
        br_unlock_bh(br);
        break;
    case 7:
        br_set_bridge_priority(br, r.word());
        break;
    case 8: {
        const u32 flags[] = {BR_ROOT_BLOCK, BR_BPDU_GUARD, BR_BPDU_FILTER};
        p->flags ^= flags[r.byte() % 3];
        break;
    }
    case 9: {
        u8 m = r.byte() % 4;
        if (m == 0)
            set_mode(0, 0);
        else if (m == 1)
            set_mode(1, -ENOENT);
        else if (m == 2)
            set_mode(1, 0); // a daemon takes over
        else
            set_mode(1, 3 << 8);
        break;
    }
    default:
        (void)br_set_forward_delay(br, r.byte() * 16ul);
        (void)br_set_hello_time(br, r.byte() * 4ul);
        (void)br_set_max_age(br, r.word() % 5000);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    reset();
    const long live = seam_live_objects();
    reader r{data, size};
    for (int steps = 0; r.n && steps < 64; steps++) {
        step(r);
        check();
    }
    // Frames are freed as they are sent or refused.
    if (seam_live_objects() != live)
        abort();
    return 0;
}
