// Instruction counts of a forwarded 64-byte frame, eTSEC to eTSEC, on the
// patched emulator with both controllers and a peer on each wire
// (tools/bench.py boots it). The peer fills eth0's ring with a burst of
// 60-byte UDP/IPv4 frames while the receive poll is held off; then the
// receive interrupt is handled as the entry code would, and the poll
// forwards the burst out of eth1: routed to a permanent neighbour, or
// bridged to stations known behind eth1 (with their flows established, or
// each frame on the normal path and learning its flow). Figure:
// interrupt entry to the last descriptor write on eth1, over the burst;
// eth1's completion of the burst, one transmit interrupt and its poll, is
// timed apart. Two more bursts per mode, with the protocol's handler
// stamped as well, split the figure into receive, protocol and transmit
// core, and driver. The peer checks each frame eth1 sends.
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <net/ethernet.h>
#include <morvu/skbuff.h>
#include <morvu/irq.h>
#include <morvu/hardirq.h>
#include <morvu/err.h>
#include <morvu/delay.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <net/arp.h>
#include <net/br_private.h>
#include <net/dev_path.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include "ktest_assert.h"
#include "ktest_ipv4.h"
#include "ktest_ipv6.h"
#include "ktest_threads.h"
#include "../../drivers/net/ethernet/freescale/gianfar.h"

namespace {

using ktest::ip4;

constexpr u16 BENCH_TYPE = 0x88B6;
constexpr unsigned int BATCH = 64;
constexpr unsigned int BATCHES = 4; // the first warms the caches and is not counted
constexpr unsigned int STAGED = 2;
constexpr unsigned int FRAME = 60;
constexpr u32 MAGIC_FWD_REQ = 0x46575251;
// Bridged to stations 0-63, or to a burst's 64 of 128 stations: each burst
// of new conversations finds the previous burst's 64 flows in the table,
// as a running bridge's table is in use when a conversation starts.
constexpr u32 MODE_ROUTED = 0, MODE_BRIDGED = 1, MODE_BRIDGED_NEW = 2;
constexpr unsigned int STATIONS = 2 * BATCH;
const u8 PEER0[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0c};
const u8 PEER1[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0d};

void put_be32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// The bridged frames' destinations: station k behind eth1.
void station(u8 *mac, unsigned int k)
{
    const u8 base[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x01, (u8)k};
    memcpy(mac, base, ETH_ALEN);
}

// eth1's descriptor writes: the start-xmit is wrapped so each frame's
// entry and return are stamped (the stamps cost about 10 a frame).
struct xmit_record {
    unsigned long enter[BATCH], done[BATCH];
    unsigned int n;
};
xmit_record xrec;
netdev_ops stamped_ops;

// The staged batches also log when the protocol's handler is entered
// (IPv4's, or the bridge port's), so the time between events falls into
// stages: up to a handler entry is receive, up to a start-xmit entry is
// the protocol and the transmit core, inside the start-xmit the driver.
enum class ev_kind : u8 { handler, forward, output, xmit_enter, xmit_done };
struct stage_log {
    bool on;
    unsigned int n;
    ev_kind kind[5 * BATCH];
    unsigned long t[5 * BATCH];
    void add(ev_kind k, unsigned long at)
    {
        if (on && n < 5 * BATCH) {
            kind[n] = k;
            t[n] = at;
            n++;
        }
    }
};
stage_log slog;

int stamped_start_xmit(skbuff *skb, net_device *dev)
{
    const unsigned long t = ktest::tb();
    slog.add(ev_kind::xmit_enter, t);
    const int rc = gfar_start_xmit(skb, dev);
    const unsigned long d = ktest::tb();
    slog.add(ev_kind::xmit_done, d);
    if (xrec.n < BATCH) {
        xrec.enter[xrec.n] = t;
        xrec.done[xrec.n] = d;
    }
    xrec.n++;
    return rc;
}

int staged_ip_rcv(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig)
{
    slog.add(ev_kind::handler, ktest::tb());
    return ip_rcv_packet(skb, dev, pt, orig);
}

void staged_ip_rcv_list(list_head *head, ptype_handler *pt, net_device *orig)
{
    slog.add(ev_kind::handler, ktest::tb());
    ip_rcv_packet_list(head, pt, orig);
}

int staged_br_rx(skbuff **pskb)
{
    slog.add(ev_kind::handler, ktest::tb());
    return br_rx_handler(pskb);
}

// Routed, the forwarded route's input (the forward step) and output are
// stamped too: between the handler and the forward step lie validation
// and the input route, between the output's entry and the start-xmit the
// output, the neighbour output and the transmit core.
int (*route_input)(skbuff *skb);
int (*route_output)(net_namespace *net, sock *sk, skbuff *skb);

int staged_forward(skbuff *skb)
{
    slog.add(ev_kind::forward, ktest::tb());
    return route_input(skb);
}

int staged_output(net_namespace *net, sock *sk, skbuff *skb)
{
    slog.add(ev_kind::output, ktest::tb());
    return route_output(net, sk, skb);
}

struct stages {
    unsigned long receive = 0, stack = 0, driver = 0;
    unsigned long route = 0, forward = 0, output = 0; // the stack's parts, routed
};

// The log from the interrupt entry at t0 to the burst's last descriptor
// write, split by the event that ends each stretch.
bool split_log(unsigned long t0, stages *st)
{
    unsigned long prev = t0;
    unsigned int writes = 0;
    for (unsigned int k = 0; k < slog.n && writes < BATCH; k++) {
        const unsigned long d = slog.t[k] - prev;
        prev = slog.t[k];
        switch (slog.kind[k]) {
        case ev_kind::handler: st->receive += d; break;
        case ev_kind::forward:
            st->stack += d;
            st->route += d;
            break;
        case ev_kind::output:
            st->stack += d;
            st->forward += d;
            break;
        case ev_kind::xmit_enter:
            st->stack += d;
            st->output += d;
            break;
        case ev_kind::xmit_done:
            st->driver += d;
            writes++;
            break;
        }
    }
    return writes == BATCH;
}

// The receive interrupt as the entry code would handle it, then the
// softirq run it schedules. Out of line: tools/bench.py traces its calls.
noinline void interrupt_and_poll(unsigned int irq)
{
    local_bh_disable();
    unsigned long flags;
    local_irq_save(flags);
    (void)generic_handle_irq(irq);
    local_irq_restore(flags);
    local_bh_enable();
}

bool wait_carrier(net_device *dev)
{
    for (int i = 0; i < 60 && !netif_carrier_ok(dev); i++)
        msleep(50);
    msleep(1100); // the link watch attaches the queue discipline
    return netif_carrier_ok(dev);
}

bool bd_full(const etsec_rx_queue *rxq, unsigned int k)
{
    const etsec_buffer_descriptor *bd = &rxq->rx_bd_base[(rxq->next_to_clean + k) % rxq->rx_ring_size];
    const u32 lstatus = be32_to_cpu(*reinterpret_cast<const volatile __be32 *>(&bd->lstatus));
    return !(lstatus & BD_LFLAG(RXBD_EMPTY));
}

unsigned int wait_ring(const etsec_rx_queue *rxq, unsigned int n)
{
    for (int i = 0; i < 200; i++) {
        if (bd_full(rxq, n - 1))
            break;
        msleep(10);
    }
    msleep(20); // anything past the burst would show now
    unsigned int k = 0;
    while (k + 1 < rxq->rx_ring_size && bd_full(rxq, k))
        k++;
    return k;
}

// The request on eth0: mode, count, first sequence number, eth1's address.
bool request(net_device *dev0, net_device *dev1, u32 mode, u32 first)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return false;
    skb_reserve(skb, 32);
    u8 *f = static_cast<u8 *>(skb_put(skb, FRAME));
    memset(f, 0, FRAME);
    memcpy(f, PEER0, ETH_ALEN);
    memcpy(f + ETH_ALEN, dev0->dev_addr, ETH_ALEN);
    f[12] = BENCH_TYPE >> 8;
    f[13] = BENCH_TYPE & 0xff;
    put_be32(f + 14, MAGIC_FWD_REQ);
    put_be32(f + 18, mode);
    put_be32(f + 22, BATCH);
    put_be32(f + 26, first);
    memcpy(f + 30, dev1->dev_addr, ETH_ALEN);
    skb_reset_mac_header(skb);
    skb->dev = dev0;
    skb->protocol = cpu_to_be16(BENCH_TYPE);
    return dev_queue_xmit(skb) == NET_XMIT_SUCCESS;
}

struct ports {
    net_device *dev[2]{};
    etsec_controller *priv[2]{};
};

struct fwd_figures {
    unsigned long total = ~0ul, xmit = ~0ul, done = ~0ul;
    unsigned int batches = 0, frames = 0;
    stages staged{~0ul, 0, 0, 0, 0, 0};
};

// One burst into eth0 and out of eth1; false when a frame went missing.
bool forward_batch(ktest_ctx *kt, const ports &p, u32 mode, u32 first, fwd_figures *fig, bool counted,
                   bool staged = false)
{
    etsec_int_group *grp0 = &p.priv[0]->gfargrp[0];
    etsec_rx_queue *rxq = grp0->rx_queue;
    etsec_tx_queue *txq1 = p.priv[1]->gfargrp[0].tx_queue;
    napi_disable(&grp0->napi_rx);
    KT_EXPECT(request(p.dev[0], p.dev[1], mode, first));
    const unsigned int held = wait_ring(rxq, BATCH);
    napi_enable(&grp0->napi_rx);
    KT_EXPECT_EQ(held, BATCH);
    const u32 rx = rxq->rx_packets, tx = txq1->tx_packets, free1 = txq1->num_txbdfree;
    // eth1's transmit events wait for one interrupt after the burst, as
    // its handler masks them until the completion poll is done.
    etsec_int_group *grp1 = &p.priv[1]->gfargrp[0];
    unsigned long flags;
    local_irq_save(flags);
    gfar_write(grp1->regs, GFAR_IMASK, gfar_read(grp1->regs, GFAR_IMASK) & IMASK_TX_DISABLED);
    local_irq_restore(flags);
    xrec.n = 0;
    slog.n = 0;
    slog.on = staged;
    const unsigned long t0 = ktest::tb();
    interrupt_and_poll(grp0->irqinfo[GFAR_RX]->irq);
    // Whatever the run left to the softirq thread goes first, so the
    // completion below runs in line.
    msleep(20);
    const unsigned long t1 = ktest::tb();
    interrupt_and_poll(grp1->irqinfo[GFAR_TX]->irq);
    const unsigned long t2 = ktest::tb();
    slog.on = false;
    // A softirq run over its time limit leaves the poll to the softirq
    // thread; that batch's completion is not timed.
    const bool in_line = txq1->num_txbdfree == free1;
    for (int i = 0; i < 100 && txq1->num_txbdfree != free1; i++)
        msleep(10);
    KT_EXPECT_EQ(rxq->rx_packets - rx, BATCH);
    KT_EXPECT_EQ(xrec.n, BATCH);
    KT_EXPECT_EQ(txq1->tx_packets - tx, BATCH);
    // Every descriptor eth1 wrote was completed by the one interrupt.
    KT_EXPECT_EQ(txq1->num_txbdfree, free1);
    if (held != BATCH || rxq->rx_packets - rx != BATCH || xrec.n != BATCH || txq1->tx_packets - tx != BATCH ||
        txq1->num_txbdfree != free1)
        return false;
    fig->frames += BATCH;
    if (staged) {
        stages st;
        KT_EXPECT(split_log(t0, &st));
        if (st.receive + st.stack + st.driver < fig->staged.receive + fig->staged.stack + fig->staged.driver)
            fig->staged = st;
        return true;
    }
    if (!counted)
        return true;
    unsigned long driver = 0;
    for (unsigned int k = 0; k < BATCH; k++)
        driver += xrec.done[k] - xrec.enter[k];
    const unsigned long total = xrec.done[BATCH - 1] - t0;
    if (total < fig->total) {
        fig->total = total;
        fig->xmit = driver;
    }
    const unsigned long done = t2 - t1;
    if (in_line && done < fig->done)
        fig->done = done;
    fig->batches++;
    return true;
}

// The input route the forwarded frames share: the one eth1's connected
// route caches on its nexthop once the first frame has been forwarded.
ipv4_route *staged_route;

ipv4_route *forwarded_route()
{
    ipv4_flow_key fl{};
    fl.daddr = ip4(10, 2, 0, 2);
    fib_result res{};
    rcu_read_lock();
    ipv4_route *rt = fib_route_lookup(&init_net, &fl, &res, 0) == 0 && res.nhc ? READ_ONCE(res.nhc->nhc_rth_input)
                                                                                : nullptr;
    rcu_read_unlock();
    return rt;
}

// The counted batches, then staged ones with the protocol's handler
// stamped (its pointer swapped for the stretch, as a tap would be).
bool run_mode(ktest_ctx *kt, const ports &p, u32 mode, u32 *seq, fwd_figures *fig,
              void (*before)(void *, u32 first), void *arg)
{
    for (unsigned int n = 0; n < BATCHES + STAGED; n++, *seq += BATCH) {
        if (before)
            before(arg, *seq);
        const bool staged = n >= BATCHES;
        if (staged && n == BATCHES) {
            if (mode == MODE_ROUTED) {
                WRITE_ONCE(ip_packet_type.func, staged_ip_rcv);
                WRITE_ONCE(ip_packet_type.list_func, staged_ip_rcv_list);
                staged_route = forwarded_route();
                if (staged_route) {
                    route_input = staged_route->dst.input;
                    route_output = staged_route->dst.output;
                    WRITE_ONCE(staged_route->dst.input, staged_forward);
                    WRITE_ONCE(staged_route->dst.output, staged_output);
                }
            } else {
                WRITE_ONCE(p.dev[0]->rx_handler, staged_br_rx);
            }
        }
        const bool ok = forward_batch(kt, p, mode, *seq, fig, n > 0, staged);
        if (staged && (n + 1 == BATCHES + STAGED || !ok)) {
            if (mode == MODE_ROUTED) {
                WRITE_ONCE(ip_packet_type.func, ip_rcv_packet);
                WRITE_ONCE(ip_packet_type.list_func, ip_rcv_packet_list);
                if (staged_route) {
                    WRITE_ONCE(staged_route->dst.input, route_input);
                    WRITE_ONCE(staged_route->dst.output, route_output);
                    staged_route = nullptr;
                }
            } else {
                WRITE_ONCE(p.dev[0]->rx_handler, br_rx_handler);
            }
            synchronize_rcu();
        }
        if (!ok)
            return false;
    }
    return true;
}

void print_figures(const char *what, const char *handler, const fwd_figures &f)
{
    printk("bench: etsec forward 64-byte frame %s stages: receive to %s %lu, %s to eth1's start-xmit %lu, "
           "start-xmit %lu\n",
           what, handler, ktest::per_op(f.staged.receive, BATCH), handler, ktest::per_op(f.staged.stack, BATCH),
           ktest::per_op(f.staged.driver, BATCH));
    if (f.staged.route + f.staged.forward)
        printk("bench: etsec forward 64-byte frame %s finer stages: %s to the forward step (validation and input "
               "route) %lu, forward step to the output %lu, output to eth1's start-xmit (output, neighbour output, "
               "transmit core) %lu\n",
               what, handler, ktest::per_op(f.staged.route, BATCH), ktest::per_op(f.staged.forward, BATCH),
               ktest::per_op(f.staged.output, BATCH));
    const unsigned long total = ktest::per_op(f.total, BATCH), xmit = ktest::per_op(f.xmit, BATCH);
    char done[48] = "not timed";
    if (f.done != ~0ul)
        snprintf(done, sizeof done, "per forwarded frame %lu", ktest::per_op(f.done, BATCH));
    printk("bench: etsec forward 64-byte frame %s %lu instructions per frame at %u-frame batches (%u batches, "
           "%u frames forwarded; eth1 start-xmit %lu, receive and %s to the start-xmit %lu, completion %s)\n",
           what, total, BATCH, f.batches, f.frames, xmit, what, total > xmit ? total - xmit : 0, done);
}

// The flows to the burst's stations go, the previous burst's stay. Out of
// line: tools/bench.py starts its trace here.
noinline void flush_burst_flows(void *arg, u32 first)
{
    auto *br = static_cast<bridge_priv *>(arg);
    for (unsigned int k = 0; k < BATCH; k++) {
        u8 mac[ETH_ALEN];
        station(mac, (first + k) % STATIONS);
        local_bh_disable();
        spin_lock(&br->hash_lock);
        if (bridge_fdb_entry *f = br_fdb_find_locked(br, mac, 0))
            br_offload_fdb_flush(f);
        spin_unlock(&br->hash_lock);
        local_bh_enable();
    }
}

// How many of the burst's stations have a flow leading to them.
unsigned int burst_flows(bridge_priv *br, u32 first)
{
    unsigned int n = 0;
    for (unsigned int k = 0; k < BATCH; k++) {
        u8 mac[ETH_ALEN];
        station(mac, (first + k) % STATIONS);
        local_bh_disable();
        spin_lock(&br->hash_lock);
        bridge_fdb_entry *f = br_fdb_find_locked(br, mac, 0);
        n += f && !hlist_empty(&f->offload_out);
        spin_unlock(&br->hash_lock);
        local_bh_enable();
    }
    return n;
}

} // namespace

KTEST_MANUAL(etsec_forward_bench, routed_and_bridged_64_byte_frames)
{
    ktest::ipv6_quiet quiet; // the stack's own frames would share the rings
    ports p;
    p.dev[0] = dev_get_by_name(&init_net, "eth0");
    p.dev[1] = dev_get_by_name(&init_net, "eth1");
    const bool both = p.dev[0] && p.dev[1] && p.dev[0]->dev_ops &&
                      p.dev[0]->dev_ops->ndo_start_xmit == gfar_start_xmit && p.dev[1]->dev_ops &&
                      p.dev[1]->dev_ops->ndo_start_xmit == gfar_start_xmit;
    KT_EXPECT(both);
    if (!both) {
        for (auto *d : p.dev)
            if (d)
                dev_put(d);
        return;
    }
    rtnl_lock();
    int opened = 0;
    for (int i = 0; i < 2; i++) {
        p.priv[i] = static_cast<etsec_controller *>(netdev_priv(p.dev[i]));
        opened |= dev_open(p.dev[i], nullptr);
    }
    rtnl_unlock();
    KT_EXPECT_EQ(opened, 0);
    if (opened) {
        for (auto *d : p.dev)
            dev_put(d);
        return;
    }
    for (auto *d : p.dev)
        KT_EXPECT(wait_carrier(d));
    // No queue limit stops eth1 inside a burst: an administrator's floor,
    // taken up at eth1's first completion.
    netdev_queue *nq1 = netdev_get_tx_queue(p.dev[1], 0);
    const u32 min_limit = nq1->dql.min_limit;
    nq1->dql.min_limit = 64 << 10;
    const netdev_ops *ops1 = p.dev[1]->dev_ops;
    stamped_ops = *ops1;
    stamped_ops.ndo_start_xmit = stamped_start_xmit;
    p.dev[1]->dev_ops = &stamped_ops;

    // Routed: 10.1.0.0/24 on eth0, 10.2.0.0/24 on eth1, the peer's far
    // address a permanent neighbour on eth1.
    in_device_conf *all = ipv4_devconf_all(&init_net);
    const int fwd_all = all->data[IPV4_DEVCONF_FORWARDING - 1];
    rtnl_lock();
    KT_EXPECT_EQ(ktest::add_addr(p.dev[0], ip4(10, 1, 0, 1), 24), 0);
    KT_EXPECT_EQ(ktest::add_addr(p.dev[1], ip4(10, 2, 0, 1), 24), 0);
    int fwd_dev[2];
    for (int i = 0; i < 2; i++) {
        in_device *in_dev = __in_dev_get_rtnl(p.dev[i]);
        fwd_dev[i] = in_dev->cnf.data[IPV4_DEVCONF_FORWARDING - 1];
        in_dev->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    }
    all->data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    rt_cache_invalidate_all(&init_net);
    rtnl_unlock();
    const __be32 far_host = ip4(10, 2, 0, 2);
    neighbour *n = __neigh_create(&arp_tbl, &far_host, p.dev[1], true);
    KT_EXPECT(!IS_ERR(n));
    if (!IS_ERR(n)) {
        KT_EXPECT_EQ(neigh_update(n, PEER1, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
        neigh_release(n);
    }
    u32 seq = 1000;
    fwd_figures routed;
    const u64 forwarded = ip_stats_read(&init_net, IPSTATS_MIB_OUTFORWDATAGRAMS);
    bool ok = run_mode(kt, p, MODE_ROUTED, &seq, &routed, nullptr, nullptr);
    KT_EXPECT_EQ(ip_stats_read(&init_net, IPSTATS_MIB_OUTFORWDATAGRAMS) - forwarded, (u64)routed.frames);
    rtnl_lock();
    all->data[IPV4_DEVCONF_FORWARDING - 1] = fwd_all;
    for (int i = 0; i < 2; i++)
        __in_dev_get_rtnl(p.dev[i])->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = fwd_dev[i];
    rt_cache_invalidate_all(&init_net);
    rtnl_unlock();

    // Bridged: both ports in br0, the 64 stations behind eth1.
    fwd_figures fast, normal;
    net_device *brdev = nullptr;
    bridge_priv *br = nullptr;
    rtnl_lock();
    bool made = ok && br_bridge_create(&init_net, "br0") == 0;
    brdev = made ? __dev_get_by_name(&init_net, "br0") : nullptr;
    made = brdev != nullptr;
    if (made) {
        br = static_cast<bridge_priv *>(netdev_priv(brdev));
        made = br_port_enslave(br, p.dev[0], nullptr) == 0 && br_port_enslave(br, p.dev[1], nullptr) == 0 &&
               dev_open(brdev, nullptr) == 0;
    }
    rtnl_unlock();
    KT_EXPECT(!ok || made);
    if (made) {
        bridge_port *p0 = br_port_get_rtnl(p.dev[0]);
        bridge_port *p1 = br_port_get_rtnl(p.dev[1]);
        KT_EXPECT(p0 && p1 && p0->offload.enabled);
        for (unsigned int k = 0; made && k < STATIONS; k++) {
            u8 mac[ETH_ALEN];
            station(mac, k);
            KT_EXPECT_EQ(br_fdb_external_learn(br, p1, mac, 0, true), 0);
        }
        // Established: the first batch learns the 64 flows.
        ok = p0 && p1 && p0->offload.enabled && run_mode(kt, p, MODE_BRIDGED, &seq, &fast, nullptr, nullptr);
        KT_EXPECT_EQ(p0 ? (unsigned long)atomic_read(&p0->offload.table.nelems) : 0ul, (unsigned long)BATCH);
        // Normal path: no flow to the burst's stations before it, so every
        // frame learns one; the other 64 stations' flows stay (less the
        // few the port's collection evicts at its limit).
        ok = ok && run_mode(kt, p, MODE_BRIDGED_NEW, &seq, &normal, flush_burst_flows, br);
        if (ok)
            KT_EXPECT_EQ(burst_flows(br, seq - BATCH), BATCH);
    }
    rtnl_lock();
    if (brdev) {
        dev_close(brdev);
        LIST_HEAD(kill);
        br_bridge_destroy(brdev, &kill);
        unregister_netdevice_many(&kill);
    }
    p.dev[1]->dev_ops = ops1;
    nq1->dql.min_limit = min_limit;
    for (auto *d : p.dev)
        dev_close(d);
    rtnl_unlock();
    for (auto *d : p.dev)
        dev_put(d);

    if (!ok || kt->failures)
        return;
    print_figures("routed", "ip_rcv_packet", routed);
    print_figures("bridged established flow", "the bridge port's handler", fast);
    print_figures("bridged normal path", "the bridge port's handler", normal);
    printk("bench: etsec forward %u frames forwarded in all\n", routed.frames + fast.frames + normal.frames);
}
