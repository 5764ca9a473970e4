// The packet path of the device core: protocol handlers and taps, the
// transmit entry and queue selection, the receive core with its backlog,
// NAPI polling with the network softirqs, and the receive-offload control
// block the packet-buffer code shares with it.
#pragma once
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>
#include <morvu/hrtimer.h>
#include <morvu/jump_label.h>
#include <morvu/interrupt.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/random.h>
#include <morvu/jiffies.h>

struct sock;
struct net_namespace;
struct work_item;
struct task_struct;

// One registered protocol handler; protocol 3 (every protocol) makes it a tap.
struct ptype_handler {
    u16 type; // network order
    u8 ignore_outgoing;
    net_device *dev;
    int (*func)(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev);
    void (*list_func)(list_head *skbs, ptype_handler *pt, net_device *orig_dev);
    bool (*id_match)(ptype_handler *pt, sock *sk);
    net_namespace *af_packet_net;
    void *af_packet_priv;
    list_head list;
};

// One protocol's merge and segmentation callbacks.
struct offload_handler {
    u16 type; // network order
    u16 priority;
    skbuff *(*gso_segment)(skbuff *skb, netdev_features_t features);
    skbuff *(*gro_receive)(list_head *head, skbuff *skb);
    int (*gro_complete)(skbuff *skb, int nhoff);
    list_head list;
};

#define ETH_P_ALL 0x0003
constexpr unsigned int PTYPE_HASH_SIZE = 16;
extern list_head ptype_all;
extern list_head ptype_base[PTYPE_HASH_SIZE];
extern list_head offload_base;

void dev_add_pack(ptype_handler *pt);
void __dev_remove_pack(ptype_handler *pt);
void dev_remove_pack(ptype_handler *pt);
void dev_add_offload(offload_handler *po);
void dev_remove_offload(offload_handler *po);
offload_handler *gro_find_receive_by_type(u16 type);
offload_handler *gro_find_complete_by_type(u16 type);
// Taps on every device or on this one: tested per transmitted frame.
inline bool dev_nit_active(const net_device *dev)
{
    return !list_empty(&ptype_all) || !list_empty(&dev->ptype_all);
}
void dev_queue_xmit_nit(skbuff *skb, net_device *dev);
int ptype_deliver(skbuff *skb, ptype_handler *pt, net_device *orig_dev);

// Stage switches: a count above zero runs the stage.
extern static_key netstamp_needed_key;
extern static_key ingress_needed_key;
extern static_key egress_needed_key;
void net_enable_timestamp();
void net_disable_timestamp();
void net_inc_ingress_queue();
void net_dec_ingress_queue();
void net_inc_egress_queue();
void net_dec_egress_queue();

// The receive-offload state in a packet buffer's control block.
struct gro_control_block {
    void *frag0; // headers readable here when the first fragment holds them
    u32 frag0_len;
    s32 data_offset; // bytes of headers before the payload, from data
    u16 flush;
    u16 flush_id;
    u16 count;
    u16 csum_start; // remote checksum offload
    u32 age;
    u16 proto;
    u16 same_flow : 1, encap_mark : 1, csum_valid : 1, csum_cnt : 3, free : 2, is_ipv6 : 1, is_fou : 1,
        is_atomic : 1, recursion_counter : 4, is_flist : 1;
    u32 csum;
    skbuff *last;
};
enum : u8 {
    GRO_FREE_SKB = 1,
    GRO_FREE_SKB_KEEP_HEAD = 2,
};
static_assert(sizeof(gro_control_block) <= SKB_CB_SIZE);
inline gro_control_block *skb_gro_cb(skbuff *skb) { return reinterpret_cast<gro_control_block *>(skb->control_block); }

constexpr unsigned int GRO_HASH_BUCKETS = 8;
struct gro_bucket {
    list_head list;
    u32 count;
};

// A polling context.
struct napi_context {
    list_head poll_list;
    unsigned long state;
    int weight;
    int defer_hard_irqs_count;
    unsigned long gro_bitmask;
    int (*poll)(napi_context *napi, int budget);
    int poll_owner;
    net_device *dev;
    gro_bucket gro_hash[GRO_HASH_BUCKETS];
    skbuff *skb;
    list_head rx_list;
    int rx_count;
    hr_timer timer;
    list_head dev_list;
    hlist_node napi_hash_node;
    unsigned int napi_id;
    task_struct *thread;
};

enum : unsigned int {
    NAPI_STATE_SCHED = 0,
    NAPI_STATE_MISSED = 1,
    NAPI_STATE_DISABLE = 2,
    NAPI_STATE_NPSVC = 3,
    NAPI_STATE_LISTED = 4,
    NAPI_STATE_NO_BUSY_POLL = 5,
    NAPI_STATE_IN_BUSY_POLL = 6,
    NAPI_STATE_THREADED = 7,
    NAPI_STATE_SCHED_THREADED = 8,
};
#define NAPIF(b) (1ul << NAPI_STATE_##b)
constexpr int NAPI_POLL_WEIGHT = 64;
constexpr int BUSY_POLL_BUDGET = 8;

void netif_napi_add(net_device *dev, napi_context *napi, int (*poll)(napi_context *, int), int weight);
void __netif_napi_del(napi_context *napi);
inline void netif_napi_del(napi_context *napi)
{
    __netif_napi_del(napi);
    synchronize_net();
}
void napi_enable(napi_context *n);
void napi_disable(napi_context *n);
[[nodiscard]] bool napi_schedule_prep(napi_context *n);
void __napi_schedule(napi_context *n);
void __napi_schedule_irqoff(napi_context *n);
inline bool napi_schedule(napi_context *n)
{
    if (!napi_schedule_prep(n))
        return false;
    __napi_schedule(n);
    return true;
}
bool napi_complete_done(napi_context *n, int work_done);
inline bool napi_complete(napi_context *n) { return napi_complete_done(n, 0); }
net_device *dev_get_by_napi_id(unsigned int napi_id);
// Polls the context of that id from the calling task until loop_end says
// stop (once without one).
// Switches the device's contexts between the softirq and a kernel thread
// each; configuration lock held.
[[nodiscard]] int dev_threaded_set(net_device *dev, bool threaded);
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *arg, unsigned long start), void *arg);
void net_rx_softirq(softirq_action *h);
void net_tx_softirq(softirq_action *h);
// The current tick; tests of the budget replace it.
extern unsigned long (*napi_jiffies)();

// The one softnet record.
struct softnet_data {
    list_head poll_list;
    skb_queue process_queue;
    u32 processed;
    u32 time_squeeze;
    u32 received_rps;
    Qdisc *output_queue;
    Qdisc **output_queue_tailp;
    skbuff *completion_queue;
    int xmit_recursion;
    u8 xmit_more;
    u32 dropped;
    skb_queue input_pkt_queue;
    napi_context backlog;
};
extern softnet_data softnet;
void softnet_start();

// Receive results and receive-handler answers.
enum : int { NET_RX_SUCCESS = 0, NET_RX_DROP = 1 };
enum : int { RX_HANDLER_CONSUMED = 0, RX_HANDLER_ANOTHER = 1, RX_HANDLER_EXACT = 2, RX_HANDLER_PASS = 3 };

int netif_rx(skbuff *skb);
int netif_rx_ni(skbuff *skb);
int netif_rx_any_context(skbuff *skb);
int netif_receive_skb(skbuff *skb);
int netif_receive_skb_core(skbuff *skb);
void netif_receive_skb_list(list_head *head);
int __dev_forward_skb(net_device *dev, skbuff *skb);
int dev_forward_skb(net_device *dev, skbuff *skb);
// A frame an up device can send: within its size, or one to segment. In
// line: the bridge asks it per port for every copy.
inline bool is_skb_forwardable(const net_device *dev, const skbuff *skb)
{
    if (!(dev->flags & IFF_UP))
        return false;
    return skb->len <= dev->mtu + dev->hard_header_len + VLAN_HLEN || skb_is_gso(skb);
}
int dev_loopback_xmit(net_namespace *net, sock *sk, skbuff *skb);
void netdev_rx_csum_fault(net_device *dev, skbuff *skb);
void backlog_flush_unregistering(work_item *work);
int softnet_cpu_dead(unsigned int cpu);

// Transmit results.
enum : int { NETDEV_TX_OK = 0, NETDEV_TX_BUSY = 0x10 };
enum : int { NET_XMIT_SUCCESS = 0, NET_XMIT_DROP = 1, NET_XMIT_CN = 2, NET_XMIT_MASK = 0xF };
inline bool dev_xmit_complete(int rc) { return rc < NET_XMIT_MASK; }
enum : int { SKB_REASON_CONSUMED = 0, SKB_REASON_DROPPED = 1 };
enum : unsigned int { __QUEUE_STATE_STACK_XOFF = 1, __QUEUE_STATE_FROZEN = 2 };

[[nodiscard]] int dev_queue_xmit(skbuff *skb);
[[nodiscard]] int dev_queue_xmit_accel(skbuff *skb, net_device *sb_dev);
[[nodiscard]] int __dev_direct_xmit(skbuff *skb, u16 queue_id);
u16 netdev_pick_tx(net_device *dev, skbuff *skb, net_device *sb_dev);
netdev_queue *xmit_pick_queue(net_device *dev, skbuff *skb, net_device *sb_dev);
u16 dev_pick_tx_zero(net_device *dev, skbuff *skb, net_device *sb_dev);
u16 dev_pick_tx_cpu_id(net_device *dev, skbuff *skb, net_device *sb_dev);
skbuff *dev_hard_xmit_chain(skbuff *first, net_device *dev, netdev_queue *txq, int *ret);
// The same for a caller that knows it holds a list.
skbuff *dev_hard_xmit_list(skbuff *first, net_device *dev, netdev_queue *txq, int *ret);

// Stirs the transmit path's inputs into the networking noise word. The
// word only perturbs the packet-rate generator, so the mix is kept cheap:
// the rotation carries earlier packets' bits, and device and queue fold
// into one term a list's loop computes once.
inline void dev_xmit_noise_mix(const void *skb, const void *dev, const void *txq, u32 d)
{
    const u32 a = net_rand_noise + (u32)(unsigned long)skb;
    const u32 dq = (u32)(unsigned long)dev ^ (u32)(unsigned long)txq;
    WRITE_ONCE(net_rand_noise, ((a << 7) | (a >> 25)) ^ (d + dq));
}

// The hand-off of a lone frame (skb->next clear), in line where the
// caller already knows it holds one: no frame of its own around the
// driver's call.
[[gnu::always_inline]] inline skbuff *dev_hard_xmit_one(skbuff *skb, net_device *dev, netdev_queue *txq, int *ret)
{
    if (dev_nit_active(dev))
        dev_queue_xmit_nit(skb, dev);
    if (dev->tx_mangle) {
        skb = dev->tx_mangle(dev, skb);
        if (!skb) {
            softnet.xmit_more = 0;
            *ret = NETDEV_TX_OK;
            return nullptr;
        }
    }
    dev_xmit_noise_mix(skb, dev, txq, skb->len + (u32)jiffies);
    softnet.xmit_more = 0;
    const int rc = dev->dev_ops->ndo_start_xmit(skb, dev);
    *ret = rc;
    if (rc == NETDEV_TX_OK && txq->xmit_lock_owner != -1)
        txq->trans_timeout = jiffies;
    if (unlikely(!dev_xmit_complete(rc))) {
        skb->next = nullptr;
        return skb;
    }
    return nullptr;
}
void netif_schedule_queue(netdev_queue *txq);
void netif_tx_wake_queue(netdev_queue *txq);
void __dev_kfree_skb_irq(skbuff *skb, int reason);
void __dev_kfree_skb_any(skbuff *skb, int reason);
inline void dev_kfree_skb_irq(skbuff *skb) { __dev_kfree_skb_irq(skb, SKB_REASON_DROPPED); }
inline void dev_consume_skb_irq(skbuff *skb) { __dev_kfree_skb_irq(skb, SKB_REASON_CONSUMED); }
// Inline, as drivers free every sent frame this way: the context test, then
// the direct free or the deferred one.
[[gnu::always_inline]] inline void dev_free_skb_any_reason(skbuff *skb, int reason)
{
    if (in_hardirq() || irqs_disabled())
        __dev_kfree_skb_irq(skb, reason);
    else
        kfree_skb(skb);
}
inline void dev_kfree_skb_any(skbuff *skb) { dev_free_skb_any_reason(skb, SKB_REASON_DROPPED); }
inline void dev_consume_skb_any(skbuff *skb) { dev_free_skb_any_reason(skb, SKB_REASON_CONSUMED); }
inline bool netif_tx_queue_stopped(const netdev_queue *q) { return q->state & (1ul << __QUEUE_STATE_DRV_XOFF); }
inline bool netif_xmit_stopped(const netdev_queue *q)
{
    return q->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_STACK_XOFF));
}
inline bool netif_xmit_frozen_or_drv_stopped(const netdev_queue *q)
{
    return q->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_FROZEN));
}
inline void netif_tx_stop_queue(netdev_queue *q) { __atomic_fetch_or(&q->state, 1ul << __QUEUE_STATE_DRV_XOFF, __ATOMIC_RELAXED); }
inline bool netdev_xmit_more() { return softnet.xmit_more; }

// Byte-queue limits of a transmit queue: the driver reports the bytes it
// puts on the ring and the bytes the hardware confirms; past the limit the
// stack stops feeding the queue until completions bring it back under.
inline void netdev_tx_sent_queue(netdev_queue *txq, unsigned int bytes)
{
    dql_queued(&txq->dql, bytes);
    if (dql_avail(&txq->dql) >= 0)
        return;
    __atomic_fetch_or(&txq->state, 1ul << __QUEUE_STATE_STACK_XOFF, __ATOMIC_RELAXED);
    // A completion between the two looks would find the bit still clear and
    // leave the queue stopped for good: look again after setting it.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (dql_avail(&txq->dql) >= 0)
        __atomic_fetch_and(&txq->state, ~(1ul << __QUEUE_STATE_STACK_XOFF), __ATOMIC_RELAXED);
}

// Transmit completion; reschedules the queue's qdisc when this brought a
// stack-stopped queue back under its limit.
inline void netdev_tx_completed_queue(netdev_queue *txq, unsigned int, unsigned int bytes)
{
    if (!bytes)
        return;
    dql_completed(&txq->dql, bytes);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (dql_avail(&txq->dql) < 0)
        return;
    if (__atomic_fetch_and(&txq->state, ~(1ul << __QUEUE_STATE_STACK_XOFF), __ATOMIC_ACQ_REL) &
        (1ul << __QUEUE_STATE_STACK_XOFF))
        netif_schedule_queue(txq);
}

// Ring teardown: the bytes in flight are gone with the ring.
inline void netdev_tx_reset_queue(netdev_queue *txq)
{
    __atomic_fetch_and(&txq->state, ~(1ul << __QUEUE_STATE_STACK_XOFF), __ATOMIC_RELAXED);
    dql_reset(&txq->dql);
}

// Transmit validation.
netdev_features_t netif_skb_features(skbuff *skb);
// A linear frame without a carried tag, segmentation or a checksum left to
// finish goes out as it is whatever the device offers: the per-frame
// feature word is for the frames that need one.
inline bool xmit_as_is(const skbuff *skb)
{
    return !skb->vlan_tag_present && !skb_is_gso(skb) && skb->ip_summed != ip_summed_partial && !skb_is_nonlinear(skb);
}
skbuff *validate_xmit_skb_list(skbuff *skb, net_device *dev, bool *again);
skbuff *xmit_validate(skbuff *skb, net_device *dev, bool *again);
skbuff *skb_mac_gso_segment(skbuff *skb, netdev_features_t features);
skbuff *__skb_gso_segment(skbuff *skb, netdev_features_t features, bool tx_path);
// The network protocol below any VLAN tags (network order), 0 when it cannot
// be determined; depth gets the header bytes in front of it.
u16 packet_network_protocol(skbuff *skb, int *depth);
inline u16 skb_network_type(skbuff *skb)
{
    int depth;
    return packet_network_protocol(skb, &depth);
}
[[nodiscard]] int skb_checksum_help(skbuff *skb);
[[nodiscard]] int skb_crc32c_help(skbuff *skb);
[[nodiscard]] int skb_csum_hwoffload_help(skbuff *skb, netdev_features_t features);
netdev_features_t passthru_features_check(skbuff *skb, net_device *dev, netdev_features_t features);
void offload_warn(const skbuff *skb);
