// The receive road: the backlog that netif_rx fills and its built-in polling
// context, the receive core that runs the optional stages and hands a packet
// to its protocol handlers, list receive, forwarding between devices and
// the softnet record both softirqs share.
#include <net/dev_path.h>
#include <net/dev_xdp.h>
#include <net/ethernet.h>
#include <net/net_core_sysctl.h>
#include <net/dst.h>
#include <net/if_vlan.h>
#include <net/netfilter.h>
#include <net/sock.h>
#include <morvu/byteorder.h>
#include <morvu/irqflags.h>
#include <morvu/hardirq.h>
#include <morvu/preempt.h>
#include <morvu/sched.h>
#include <morvu/timekeeping.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/bug.h>

// Received packets take one of two roads here: netif_rx queues them for the softirq, while
// netif_receive_skb and the list variant run the receive core at once. backlog_enqueue fills the
// input queue and schedules the backlog; backlog_poll moves that queue onto the process queue and
// feeds receive_one. receive_core runs the optional stages and returns the last matching handler
// uncalled, so its caller makes the final call. The queues and counters live in softnet. Its input
// queue is changed with interrupts masked, and softnet_start has to run before a packet is queued,
// because it links the list heads.
constinit softnet_data softnet = {};

static int backlog_poll(napi_context *napi, int quota);

void softnet_start()
{
    INIT_LIST_HEAD(&softnet.poll_list);
    skb_queue_head_init(&softnet.process_queue);
    skb_queue_head_init(&softnet.input_pkt_queue);
    // With nothing queued, the tail pointer refers to the head pointer itself, so the first append
    // through it also sets the head.
    softnet.output_queue_tailp = &softnet.output_queue;
    INIT_LIST_HEAD(&softnet.backlog.poll_list);
    INIT_LIST_HEAD(&softnet.backlog.rx_list);
    softnet.backlog.poll = backlog_poll;
    // Only a starting value: backlog_poll overwrites the weight from dev_rx_weight on each run.
    softnet.backlog.weight = weight_p;
    softnet.backlog.poll_owner = -1;
}

void softnet_counters_read(unsigned int, softnet_counters *out)
{
    out->processed = softnet.processed;
    out->dropped = softnet.dropped;
    out->time_squeeze = softnet.time_squeeze;
    out->received_rps = softnet.received_rps;
    // A waiting packet sits in either queue, so the backlog is their sum. The queue limit in
    // backlog_enqueue looks at the input queue alone.
    out->backlog_len = softnet.input_pkt_queue.qlen + softnet.process_queue.qlen;
}

static inline void net_timestamp_set(skbuff *skb)
{
    // An existing stamp is kept, so a packet that passes here again keeps its first arrival time.
    if (static_key_enabled(&netstamp_needed_key) && !skb->tstamp)
        skb->tstamp = ktime_get_real_ns();
}

static inline void prequeue_stamp(skbuff *skb)
{
    // With netdev_tstamp_prequeue set, the stamp is taken on arrival and queueing delay comes
    // after it. Otherwise receive_core stamps later, and the wait in the backlog is already
    // included in the time.
    if (READ_ONCE(netdev_tstamp_prequeue))
        net_timestamp_set(skb);
}

// Unlinked from the ring, the packet heads a one-entry chain.
static void queue_append(skb_queue *q, skbuff *skb) { __skb_queue_tail(q, skb); }

// Takes over the packet in both outcomes: it is queued, or it is counted, freed and reported as
// NET_RX_DROP. The caller must not touch it afterwards.
static int backlog_enqueue(skbuff *skb)
{
    prequeue_stamp(skb);
    {
        irq_save_guard irq;
        const u32 n = softnet.input_pkt_queue.qlen;
        // The length is tested before the append and with <=, so a limit of 1000 lets the queue
        // grow to 1001 packets.
        if (netif_running(skb->dev) && n <= (u32)READ_ONCE(netdev_max_backlog)) {
            // Only an empty input queue can need scheduling. backlog_poll clears the state only
            // after finding this queue empty with interrupts masked, so a non-empty queue implies
            // that the backlog is already scheduled.
            if (!n) {
                // Interrupts are off: a plain test-and-set will do.
                napi_context *b = &softnet.backlog;
                // SCHED can still be set with an empty input queue, when the poll has moved the
                // packets to its process queue. Adding the entry to the poll list a second time
                // would corrupt the list.
                if (!(b->state & NAPIF(SCHED))) {
                    b->state |= NAPIF(SCHED);
                    list_add_tail(&b->poll_list, &softnet.poll_list);
                    softirq_mark_pending(NET_RX_SOFTIRQ);
                }
            }
            queue_append(&softnet.input_pkt_queue, skb);
            return NET_RX_SUCCESS;
        }
        softnet.dropped++;
    }
    // The interrupt guard has ended here, so the free runs without this function's masking. The
    // device counter comes first because the packet, and with it skb->dev, is gone after the free.
    atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}

int netif_rx(skbuff *skb) { return backlog_enqueue(skb); }

int netif_rx_ni(skbuff *skb)
{
    int ret = netif_rx(skb);
    // Runs whatever softirqs are pending now, so the packet does not wait for a later softirq run.
    if (softirq_pending_mask())
        softirq_run_pending();
    return ret;
}

int netif_rx_any_context(skbuff *skb)
{
    // A nonzero count in bits 8 to 23 means that softirqs must not be run from here, so the packet
    // is only queued.
    if (preempt_count() & 0xFFFF00u)
        return netif_rx(skb);
    return netif_rx_ni(skb);
}

static int receive_core(skbuff **pskb, bool pfmemalloc, ptype_handler **ppt_prev);

static int receive_one(skbuff *skb)
{
    ptype_handler *pt_prev = nullptr;
    int ret;
    // Saved before the core runs, since the core can move the packet to another device while the
    // final handler is still told where it arrived.
    net_device *orig_dev = skb->dev;
    if (sk_memalloc_socks() && skb->pfmemalloc) {
        // Only the PF_MEMALLOC bit is saved and put back. A task that already had it set keeps it,
        // and other flags changed meanwhile survive.
        const unsigned int saved = get_current()->flags & PF_MEMALLOC;
        get_current()->flags |= PF_MEMALLOC;
        ret = receive_core(&skb, true, &pt_prev);
        get_current()->flags = (get_current()->flags & ~PF_MEMALLOC) | saved;
    } else {
        ret = receive_core(&skb, false, &pt_prev);
    }
    // No handler means that the core has dropped the packet or given it away, and its result
    // stands. Otherwise the handler takes the packet over: nothing here touches it after the call.
    if (pt_prev)
        ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    return ret;
}

int netif_receive_skb(skbuff *skb)
{
    prequeue_stamp(skb);
    return receive_one(skb);
}

// Unlike netif_receive_skb, this entry takes no prequeue stamp and runs the core as for an
// ordinary packet, even if pfmemalloc is set.
int netif_receive_skb_core(skbuff *skb)
{
    ptype_handler *pt_prev = nullptr;
    net_device *orig_dev = skb->dev;
    int ret = receive_core(&skb, false, &pt_prev);
    if (pt_prev)
        ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    return ret;
}

// Serves the handler remembered last, so the one found next can wait.
static inline int deliver_prev(skbuff *skb, ptype_handler **pt_prev, net_device *orig_dev, int ret)
{
    if (*pt_prev) {
        ret = ptype_deliver(skb, *pt_prev, orig_dev);
        *pt_prev = nullptr;
    }
    return ret;
}

// Keeps one match in hand. If A and then B match, A is served when B is found, and B stays in
// *pt_prev for the caller. *ret changes only when a handler is actually served.
static void deliver_list(skbuff *skb, u16 type, net_device *orig_dev, list_head *head, ptype_handler **pt_prev,
                         int *ret)
{
    ptype_handler *pt;
    list_for_each_entry(pt, head, list) {
        // The type is compared in network byte order. The test is needed for the hash buckets too,
        // since different types can share one.
        if (pt->type != type)
            continue;
        if (*pt_prev)
            *ret = ptype_deliver(skb, *pt_prev, orig_dev);
        *pt_prev = pt;
    }
}

static bool pfmemalloc_protocol(u16 type)
{
    switch (be16_to_cpu(type)) {
    case ETH_P_ARP:
    case ETH_P_IP:
    case ETH_P_IPV6:
    case ETH_P_8021Q:
    case ETH_P_8021AD:
        return true;
    }
    return false;
}

// Sets *ppt_prev only when a live packet is left for the caller to deliver; otherwise it stays as
// the caller initialised it. Callers must go by that handler and not by *pskb, which after a drop
// still holds the address of the freed buffer. *pskb can also come back as a different buffer.
static int receive_core(skbuff **pskb, bool pfmemalloc, ptype_handler **ppt_prev)
{
    skbuff *skb = *pskb;
    ptype_handler *pt_prev = nullptr, *pt;
    net_device *orig_dev = skb->dev;
    bool exact = false;
    int ret = NET_RX_DROP;

    // The counterpart of prequeue_stamp: the setting decides which of the two takes the stamp.
    if (!READ_ONCE(netdev_tstamp_prequeue))
        net_timestamp_set(skb);
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);
    // A frame shorter than its link header was left unclassified.
    if (unlikely(!skb->protocol && skb->link_hdr_len < skb->dev->hard_header_len))
        goto drop;

another_round:
    // Redone in each round, because the packet may have changed device. orig_dev keeps the first
    // one. The processed counter also rises per round, so a packet that goes round twice counts as
    // two.
    skb->iif = skb->dev->ifindex;
    softnet.processed++;

    if (static_key_count(&generic_xdp_needed_key) > 0) {
        bpf_prog *prog = __atomic_load_n(&skb->dev->xdp_prog, __ATOMIC_ACQUIRE);
        if (do_xdp_generic(prog, skb) != XDP_PASS) {
            // Sent, redirected or freed by the program's verdict.
            skb = nullptr;
            ret = NET_RX_DROP;
            goto out;
        }
        // The program may have changed the front of the packet, so the length taken before it ran
        // can be stale.
        skb_reset_mac_len(skb);
    }

    if (eth_type_vlan(skb->protocol)) {
        // Kept aside because a failed untag leaves no packet from which to read the device.
        net_device *dev = skb->dev;
        skb = skb_vlan_untag(skb);
        if (unlikely(!skb)) {
            // A tag cut short: gone, but counted.
            atomic_inc(&dev->rx_dropped);
            goto out;
        }
    }

    // Taps match without regard to type, first the global ones and then those of the device. They
    // see the packet after the first tag is taken out and before the ingress hooks. Packets built
    // from the memory reserves skip them.
    if (!pfmemalloc) {
        list_for_each_entry(pt, &ptype_all, list) {
            if (pt_prev)
                ret = ptype_deliver(skb, pt_prev, orig_dev);
            pt_prev = pt;
        }
        list_for_each_entry(pt, &skb->dev->ptype_all, list) {
            if (pt_prev)
                ret = ptype_deliver(skb, pt_prev, orig_dev);
            pt_prev = pt;
        }
    }

    // The netfilter ingress list of the device, tested only while some
    // ingress hook exists; traffic control's ingress stage is not built.
    if (!pfmemalloc && static_key_enabled(&ingress_needed_key)) {
        if (const nf_hook_entries *e = rcu_dereference(skb->dev->nf_hooks_ingress)) {
            // The tap still in hand must be served first, since the hooks can change the packet or
            // take it away.
            ret = deliver_prev(skb, &pt_prev, orig_dev, ret);
            const nf_hook_context st = {NF_NETDEV_INGRESS, NFPROTO_NETDEV, skb->dev, nullptr,
                                        nullptr,           dev_net(skb->dev), nullptr};
            const int verdict = nf_hook_slow(skb, &st, e, 0);
            // Verdict 1 leaves the packet with this function. A negative one is reported as a
            // drop, and 0 as success because the hook has taken charge of the packet.
            if (verdict != 1) {
                // Dropped, stolen or queued: no longer ours.
                ret = verdict < 0 ? NET_RX_DROP : NET_RX_SUCCESS;
                skb = nullptr;
                goto out;
            }
        }
    }

    skb->redirected = 0;

    // Reserve memory is spent only on the protocols listed in pfmemalloc_protocol; other such
    // packets end here.
    if (pfmemalloc && !pfmemalloc_protocol(skb->protocol))
        goto drop;

    if (skb->vlan_tag_present) {
        // Served before the VLAN step, which works through &skb and can replace the packet or
        // leave none.
        ret = deliver_prev(skb, &pt_prev, orig_dev, ret);
        if (vlan_rx_deliver(&skb))
            goto another_round;
        if (unlikely(!skb))
            goto out;
    }

    // The handler of the device decides what follows. ANOTHER restarts the stages for the device
    // now in skb->dev, EXACT limits delivery to device-bound handlers, and PASS goes on normally.
    if (int (*rx_handler)(skbuff **) = READ_ONCE(skb->dev->rx_handler)) {
        ret = deliver_prev(skb, &pt_prev, orig_dev, ret);
        switch (rx_handler(&skb)) {
        case RX_HANDLER_CONSUMED:
            ret = NET_RX_SUCCESS;
            goto out;
        case RX_HANDLER_ANOTHER:
            goto another_round;
        case RX_HANDLER_EXACT:
            exact = true;
            break;
        case RX_HANDLER_PASS:
            break;
        default:
            BUG();
        }
    }

    // Reached with a tag that no earlier stage took. A nonzero VLAN id marks the packet as meant
    // for another host: tci 0x2005 gives id 5, while 0xA000 gives id 0, a pure priority tag that
    // is simply removed.
    while (skb->vlan_tag_present) {
        if (skb->vlan_tci & 0x0FFF) {
            skb->pkttype = PACKET_OTHERHOST;
        } else if (eth_type_vlan(skb->protocol)) {
            // A priority tag over another tag: the inner one is untagged
            // and offered to its VLAN device again.
            skb->vlan_tag_present = 0;
            skb->vlan_tci = 0;
            net_device *dev = skb->dev;
            skb = skb_vlan_untag(skb);
            if (unlikely(!skb)) {
                atomic_inc(&dev->rx_dropped);
                goto out;
            }
            if (vlan_rx_deliver(&skb))
                goto another_round;
            if (unlikely(!skb))
                goto out;
            // Untagging may have stored a further tag, so the loop condition is tested again.
            continue;
        }
        skb->vlan_tag_present = 0;
        skb->vlan_tci = 0;
    }

    {
        const u16 type = skb->protocol;
        // The bucket is the host-order type masked by the table size less one, which needs a power
        // of two. With 16 buckets, 0x0806 would land in bucket 6 and 0x86DD in 13.
        if (!exact)
            deliver_list(skb, type, orig_dev, &ptype_base[be16_to_cpu(type) & (PTYPE_HASH_SIZE - 1)], &pt_prev,
                         &ret);
        deliver_list(skb, type, orig_dev, &orig_dev->ptype_specific, &pt_prev, &ret);
        // Without the comparison, a packet still on its first device would reach that device's
        // handlers twice.
        if (unlikely(skb->dev != orig_dev))
            deliver_list(skb, type, orig_dev, &skb->dev->ptype_specific, &pt_prev, &ret);
    }

    if (pt_prev) {
        // Fragments still owned by someone else have to be made the packet's own before the final
        // handler may keep it. If that fails, the packet is dropped and *ppt_prev stays unset.
        if (unlikely(skb_own_frags(skb, GFP_ATOMIC)))
            goto drop;
        *ppt_prev = pt_prev;
        goto out;
    }
drop:
    // After an EXACT verdict the loss is counted as having no handler, otherwise as a drop.
    if (!exact)
        atomic_inc(&skb->dev->rx_dropped);
    else
        atomic_inc(&skb->dev->rx_nohandler);
    kfree_skb(skb);
    ret = NET_RX_DROP;
out:
    *pskb = skb;
    return ret;
}

// The receive core for the usual frame: every optional stage off, no tap,
// no tag and no receive handler on its device. Only what such a frame
// goes through is done: its final handler, or none after the drop. False,
// with nothing done, for any other frame, which the general core takes
// from the start.
static __always_inline bool receive_plain(skbuff *skb, ptype_handler **ppt_prev)
{
    net_device *dev = skb->dev;
    const u16 type = skb->protocol;
    // Each condition rules out a stage that this path leaves out. Without the prequeue setting the
    // stamp would still be due, and a zero type needs the short-frame check. A new stage in
    // receive_core needs its own test here.
    if (!READ_ONCE(netdev_tstamp_prequeue) || !type || eth_type_vlan(type) || skb->vlan_tag_present ||
        static_key_count(&generic_xdp_needed_key) > 0 || static_key_enabled(&ingress_needed_key) ||
        !list_empty(&ptype_all) || !list_empty(&dev->ptype_all) || READ_ONCE(dev->rx_handler))
        return false;
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);
    skb->iif = dev->ifindex;
    softnet.processed++;
    skb->redirected = 0;
    ptype_handler *pt_prev = nullptr;
    int ret = NET_RX_DROP;
    // The device cannot change on this path, so it also serves as the original device, and two
    // lookups are enough.
    deliver_list(skb, type, dev, &ptype_base[be16_to_cpu(type) & (PTYPE_HASH_SIZE - 1)], &pt_prev, &ret);
    deliver_list(skb, type, dev, &dev->ptype_specific, &pt_prev, &ret);
    // The handler is published only if the fragments are the packet's own. Otherwise the packet is
    // dropped below, and true with no handler tells the caller that it is finished.
    if (pt_prev && !(skb_zcopy(skb) && skb_own_frags(skb, GFP_ATOMIC))) {
        *ppt_prev = pt_prev;
        return true;
    }
    atomic_inc(&dev->rx_dropped);
    kfree_skb(skb);
    return true;
}

// Packets with the same final handler and arrival device go together.
static void dispatch_sublist(list_head *head, ptype_handler *pt, net_device *orig_dev)
{
    if (list_empty(head))
        return;
    if (pt->list_func) {
        pt->list_func(head, pt, orig_dev);
        return;
    }
    // The cast relies on the packet starting with its next and prev links, laid out like a
    // list_head.
    skb_links *l = reinterpret_cast<skb_links *>(head);
    while (l->next != reinterpret_cast<skbuff *>(head)) {
        skbuff *skb = l->next;
        // Unlinked before the call, because the handler may free the packet. The loop then reads
        // the new first entry from the head.
        list_del(reinterpret_cast<list_head *>(skb));
        skb->next = nullptr;
        pt->func(skb, skb->dev, pt, orig_dev);
    }
}

// Batches consecutive packets with the same handler and device. Arrivals A A B A give three
// batches, AA, B and A, so the order across handlers is kept. Packets dropped in between do not
// split a batch, and return values are discarded.
void netif_receive_skb_list(list_head *head)
{
    if (list_empty(head))
        return;
    LIST_HEAD(sublist);
    ptype_handler *pt_cur = nullptr;
    net_device *od_cur = nullptr;
    while (!list_empty(head)) {
        skbuff *skb = reinterpret_cast<skbuff *>(head->next);
        list_del(reinterpret_cast<list_head *>(skb));
        skb->next = nullptr;
        prequeue_stamp(skb);
        net_device *orig_dev = skb->dev;
        ptype_handler *pt_prev = nullptr;
        // The general core may put another buffer in the packet's place:
        // variables of its own, so that the usual frame's stay in registers.
        if (unlikely(sk_memalloc_socks() && skb->pfmemalloc)) {
            skbuff *s = skb;
            ptype_handler *pt = nullptr;
            const unsigned int saved = get_current()->flags & PF_MEMALLOC;
            get_current()->flags |= PF_MEMALLOC;
            receive_core(&s, true, &pt);
            get_current()->flags = (get_current()->flags & ~PF_MEMALLOC) | saved;
            skb = s;
            pt_prev = pt;
        } else if (!receive_plain(skb, &pt_prev)) {
            skbuff *s = skb;
            ptype_handler *pt = nullptr;
            receive_core(&s, false, &pt);
            skb = s;
            pt_prev = pt;
        }
        if (!pt_prev)
            continue;
        if (pt_cur != pt_prev || od_cur != orig_dev) {
            if (pt_cur)
                dispatch_sublist(&sublist, pt_cur, od_cur);
            // Starts an empty list again, whatever state a list_func left the old head in.
            INIT_LIST_HEAD(&sublist);
            pt_cur = pt_prev;
            od_cur = orig_dev;
        }
        list_add_tail(reinterpret_cast<list_head *>(skb), &sublist);
    }
    if (pt_cur)
        dispatch_sublist(&sublist, pt_cur, od_cur);
}

// With a quota of 64 and 100 packets waiting, the first run handles 64 and returns with the
// backlog still scheduled. The next handles the other 36, finds no new input, clears the state and
// returns 36.
static int backlog_poll(napi_context *napi, int quota)
{
    int work = 0;
    napi->weight = dev_rx_weight;
    for (;;) {
        skbuff *skb;
        while ((skb = __skb_dequeue(&softnet.process_queue))) {
            receive_one(skb);
            if (++work >= quota)
                return work;
        }
        // The emptiness test and the clearing of the state must not be split. An interrupt between
        // them could queue a packet, see SCHED still set and schedule nothing, leaving the packet
        // stranded.
        irq_save_guard irq;
        if (skb_queue_empty(&softnet.input_pkt_queue)) {
            napi->state = 0;
            return work;
        }
        // The whole input queue joins the end of the process queue.
        skb_queue *in = &softnet.input_pkt_queue, *pq = &softnet.process_queue;
        skbuff *first = in->next, *last = in->prev;
        first->prev = pq->prev;
        pq->prev->next = first;
        last->next = reinterpret_cast<skbuff *>(pq);
        pq->prev = last;
        pq->qlen += in->qlen;
        // An empty input queue makes the next backlog_enqueue check the scheduling state again.
        skb_queue_head_init(in);
    }
}

// Returns 0 with the packet ready to be received on dev, or NET_RX_DROP with the packet already
// freed.
int __dev_forward_skb(net_device *dev, skbuff *skb)
{
    if (skb_own_frags(skb, GFP_ATOMIC) || !is_skb_forwardable(dev, skb)) {
        atomic_inc(&dev->rx_dropped);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    // Packets without a device are scrubbed as if they crossed between namespaces.
    skb_scrub_packet(skb, !skb->dev || dev_net(dev) != dev_net(skb->dev));
    skb->priority = 0;
    skb->protocol = eth_type_trans(skb, dev);
    // eth_type_trans has pulled the Ethernet header, so a complete sum must lose those bytes. A
    // partial checksum that starts before the data can no longer be finished and is cancelled.
    if (skb->ip_summed == ip_summed_complete)
        skb_postpull_rcsum(skb, skb_mac_header(skb), ETH_HLEN);
    else if (skb->ip_summed == ip_summed_partial && skb_checksum_start(skb) < skb->data)
        skb->ip_summed = ip_summed_none;
    return 0;
}

int dev_forward_skb(net_device *dev, skbuff *skb)
{
    int ret = __dev_forward_skb(dev, skb);
    return ret ? ret : backlog_enqueue(skb);
}

int dev_loopback_xmit(net_namespace *, sock *, skbuff *skb)
{
    skb_reset_mac_header(skb);
    __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    skb->pkttype = PACKET_LOOPBACK;
    if (skb->ip_summed == ip_summed_none)
        skb->ip_summed = ip_summed_unnecessary;
    WARN_ON(!skb_dst(skb));
    // The low bit marks a route held without a reference, which is not enough for a packet that
    // waits in a queue. Either a real reference is taken and the bit cleared, or the packet loses
    // its route.
    if ((skb->dst_ref & 1) && !dst_hold_safe(skb_dst(skb)))
        skb->dst_ref = 0;
    else
        skb->dst_ref &= ~1ul;
    netif_rx_ni(skb);
    return 0;
}

void netdev_rx_csum_fault(net_device *dev, skbuff *skb)
{
    if (net_ratelimit()) {
        pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
        skb_dump(KERN_ERR, skb, true);
        dump_stack();
    }
}

void backlog_flush_unregistering(work_item *)
{
    // Keeps backlog_poll from running here, so the process queue can be walked with interrupts on.
    // The input queue also needs them masked, since backlog_enqueue may run from an interrupt.
    local_bh_disable();
    {
        irq_save_guard irq;
        skb_queue *q = &softnet.input_pkt_queue;
        for (skbuff *skb = q->next, *next; skb != reinterpret_cast<skbuff *>(q); skb = next) {
            next = skb->next;
            if (skb->dev->reg_state == NETREG_UNREGISTERING) {
                __skb_unlink(skb, q);
                // Interrupts are masked here, so the free goes through the variant meant for that;
                // the second loop can free directly.
                __dev_kfree_skb_irq(skb, SKB_REASON_DROPPED);
            }
        }
    }
    skb_queue *q = &softnet.process_queue;
    for (skbuff *skb = q->next, *next; skb != reinterpret_cast<skbuff *>(q); skb = next) {
        next = skb->next;
        if (skb->dev->reg_state == NETREG_UNREGISTERING) {
            __skb_unlink(skb, q);
            kfree_skb(skb);
        }
    }
    local_bh_enable();
}

// One processor: there is never another one's record to take over.
int softnet_cpu_dead(unsigned int) { return 0; }
