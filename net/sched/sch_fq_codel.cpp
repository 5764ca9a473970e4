// fq_codel: packets spread over flow queues by hash (or by classifier
// result), served by deficit round robin with newly active flows first;
// CoDel keeps each flow's sojourn time near the target by dropping or
// ECN-marking, and an overfull qdisc drops a batch from its fattest flow.
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/pkt_cls.h>
#include <net/gen_stats.h>
#include <net/codel.h>
#include <net/netlink.h>
#include <net/flow_dissector.h>
#include <net/rtnetlink.h>
#include <morvu/checksum.h>
#include <morvu/byteorder.h>
#include <morvu/hardirq.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

// Sorts packets into flow queues and serves these by deficit round robin, taking flows from
// new_flows before old_flows. Enqueue stamps the time and charges bytes, memory and packet counts;
// each removal path has to take back the same charges. Dequeue picks a flow and lets CoDel judge
// its head packets by their waiting time, marking or dropping them. CoDel's drops collect in
// cstats until they are reported to the ancestors, whose counts would otherwise drift. Init
// applies the options before it allocates the flow table, because the number of flows is fixed
// from then on.
static u64 codel_clock_monotonic() { return ktime_get_ns(); }
u64 (*codel_clock_ns)() = codel_clock_monotonic;

// Congestion marking.

static constexpr int ECN_VLAN_DEPTH = 8;

// The protocol behind any VLAN tags, host order; 0 when unknown.
static u16 ecn_network_protocol(skbuff *skb)
{
    u16 proto = skb->protocol;
    if (!eth_type_vlan(proto))
        return be16_to_cpu(proto);
    // Copy offsets count from skb->data, so base says where the MAC header lies relative to it.
    const int base = skb_mac_header_was_set(skb) ? skb_mac_offset(skb) : 0;
    int mac_len = skb_mac_header_was_set(skb) && skb->net_hdr != SKB_HDR_UNSET ? skb->net_hdr - skb->mac_hdr : 0;
    int off;
    if (mac_len == 0) {
        off = 14;
    } else if (mac_len < 4) {
        WARN_ON_ONCE(1);
        return 0;
    } else {
        // off points at the two tag-control bytes, which the inner type follows. A single-tagged
        // frame with an 18-byte MAC header gives 14, and the inner type is read from bytes 16 and
        // 17.
        off = mac_len - 4;
    }
    // Bounds the work on a frame with a long stack of tags; after eight the protocol counts as
    // unknown and the packet is not marked.
    for (int i = 0; i < ECN_VLAN_DEPTH; i++) {
        u8 tag[4];
        if (skb_copy_bits(skb, base + off, tag, sizeof(tag)))
            return 0;
        memcpy(&proto, &tag[2], sizeof(proto));
        if (!eth_type_vlan(proto))
            return be16_to_cpu(proto);
        off += 4;
    }
    return 0;
}

static bool ipv4_mark_ce(u8 *iph)
{
    // Adding 1 turns the ECN codes 00, 01, 10 and 11 into 1, 2, 3 and 0, so bit 1 of e is set just
    // for the two ECN-capable codes.
    const u32 e = (iph[1] + 1u) & 3;
    if (!(e & 2))
        return !e; // already marked; Not-ECT cannot be
    iph[1] |= 3;
    u32 check = (u32)iph[10] << 8 | iph[11];
    // Keeps the header checksum right without summing the header again. Going from 01 to 11 adds 2
    // to the header, so the checksum must fall by 2: 0xFFFB + 2 = 0xFFFD, which is -2 in ones'
    // complement. From 10 the sum is 0xFFFE, or -1. One fold is enough, as the largest total,
    // 0x1FFFD, folds to 0xFFFE.
    check += 0xFFFBu + e;
    check = (check & 0xFFFF) + (check >> 16);
    iph[10] = (u8)(check >> 8);
    iph[11] = (u8)check;
    return true;
}

static bool ipv6_mark_ce(skbuff *skb, u8 *ip6h)
{
    const u32 from = (u32)ip6h[0] << 24 | (u32)ip6h[1] << 16 | (u32)ip6h[2] << 8 | ip6h[3];
    // In the first header word the ECN field is bits 20 and 21, the same bits as 0x30 in the
    // second byte. Both clear means the sender does not support ECN.
    if (!(from & 0x00300000u))
        return false;
    ip6h[1] |= 0x30;
    // Checksums sum the header as big-endian words.
    const u32 to = from | 0x00300000u;
    // IPv6 has no header checksum to absorb the change, so a checksum over the whole packet must
    // be corrected. For IPv4 the changed field and its checksum cancel out.
    if (skb->ip_summed == ip_summed_complete)
        skb->csum = csum_add(csum_sub(skb->csum, from), to);
    return true;
}

// True means the packet carries the congestion mark, even if it had it before. On false,
// codel_dequeue falls back to dropping when it wants to signal congestion.
bool ecn_mark_congestion(skbuff *skb)
{
    const unsigned int nh = (unsigned int)skb_network_offset(skb);
    switch (ecn_network_protocol(skb)) {
    case ETH_P_IP:
        // The header is edited in place through a plain pointer, so all 20 bytes must be in the
        // linear part of the buffer.
        if (skb->net_hdr != SKB_HDR_UNSET && nh + 20 <= skb_headlen(skb))
            return ipv4_mark_ce(skb_network_header(skb));
        return false;
    case ETH_P_IPV6:
        if (skb->net_hdr != SKB_HDR_UNSET && nh + 40 <= skb_headlen(skb))
            return ipv6_mark_ce(skb, skb_network_header(skb));
        return false;
    default:
        return false;
    }
}

// The qdisc.

struct fq_codel_flow {
    skbuff *head;
    skbuff *tail;
    // Links the flow into new_flows or old_flows. An empty link means the flow is on neither:
    // enqueue takes that as newly active, and the class walk skips it.
    list_head flowchain;
    // Bytes the flow may still send in this round. The last packet can push it below zero, and
    // that debt carries over into the next round.
    int deficit;
    codel_flow_vars cvars;
};

struct fq_codel_state {
    tcf_classifier *filter_list;
    tcf_block *block;
    fq_codel_flow *flows;
    // Queued bytes per flow, with the same index as flows; fq_codel_drop scans this array to find
    // the fattest one.
    u32 *backlogs;
    // Cannot change once flows is allocated, since both arrays are sized by it.
    u32 flows_cnt;
    u32 quantum;
    u32 drop_batch_size;
    u32 memory_limit;
    codel_settings cparams;
    // drop_count and drop_len hold drops not yet reported to the ancestors and return to 0 with
    // each report; the other counters accumulate.
    codel_counters cstats;
    // Sum of the charged buffer sizes of queued packets, not of their lengths.
    u32 memory_usage;
    u32 drop_overmemory;
    u32 drop_overlimit;
    u32 new_flow_count;
    list_head new_flows;
    list_head old_flows;
};

enum : int {
    FQ_CODEL_ATTR_UNSPEC,
    FQ_CODEL_ATTR_TARGET,
    FQ_CODEL_ATTR_LIMIT,
    FQ_CODEL_ATTR_INTERVAL,
    FQ_CODEL_ATTR_ECN,
    FQ_CODEL_ATTR_FLOWS,
    FQ_CODEL_ATTR_QUANTUM,
    FQ_CODEL_ATTR_CE_THRESHOLD,
    FQ_CODEL_ATTR_DROP_BATCH_SIZE,
    FQ_CODEL_ATTR_MEMORY_LIMIT,
    FQ_CODEL_ATTR_MAX = FQ_CODEL_ATTR_MEMORY_LIMIT,
};

struct fq_codel_xstats {
    u32 type;
    union {
        struct {
            u32 maxpacket, drop_overlimit, ecn_mark, new_flow_count, new_flows_len, old_flows_len, ce_mark,
                memory_usage, drop_overmemory;
        } qdisc_stats;
        struct {
            s32 deficit;
            u32 ldelay, count, lastcount, dropping;
            s32 drop_next;
            u32 pad[3];
        } class_stats;
    };
};
// The type word plus nine 32-bit words in either arm of the union: 4 + 36 = 40. The padding in
// class_stats keeps the arms equal.
static_assert(sizeof(fq_codel_xstats) == 40);

// Per packet: enqueue time and memory charge behind the scheduled length.
struct fq_codel_skb_cb {
    u32 pkt_len;
    u32 reserved;
    codel_time_t enqueue_time;
    u32 mem_usage;
};
static_assert(sizeof(fq_codel_skb_cb) <= SKB_CB_SIZE);
static fq_codel_skb_cb *fq_cb(skbuff *skb) { return reinterpret_cast<fq_codel_skb_cb *>(skb->control_block); }

static fq_codel_state *fq_of(Qdisc *q) { return static_cast<fq_codel_state *>(qdisc_priv(q)); }

static unsigned int fq_codel_hash(const fq_codel_state *q, skbuff *skb)
{
    if (!skb->hash_l4 && !skb->hash_sw)
        __skb_get_hash(skb);
    // Scales the 32-bit hash to the range 0 to flows_cnt - 1 without a division: hash 0x80000000
    // with 1024 flows gives 512.
    return (unsigned int)(((u64)skb->hash * q->flows_cnt) >> 32);
}

// A flow index from 1 to flows_cnt, or 0 with *qerr saying what happened.
static unsigned int fq_codel_classify(skbuff *skb, Qdisc *sch, int *qerr)
{
    fq_codel_state *q = fq_of(sch);
    // A priority that names this qdisc and one of its flows selects that flow directly, before any
    // filter. With handle 1:0, priority 1:5 means flow 5.
    if (TC_H_MAJ(skb->priority) == sch->handle && TC_H_MIN(skb->priority) > 0 &&
        TC_H_MIN(skb->priority) <= q->flows_cnt)
        return TC_H_MIN(skb->priority);
    const tcf_classifier *filter = __atomic_load_n(&q->filter_list, __ATOMIC_ACQUIRE);
    if (!filter)
        return fq_codel_hash(q, skb) + 1;
    *qerr = XMIT_SUCCESS | XMIT_BYPASS_FLAG;
    tcf_classify_result res = {};
    const int result = tcf_classify(skb, filter, &res, false);
    if (result < 0)
        return 0;
    switch (result) {
    case TC_ACT_STOLEN:
    case TC_ACT_QUEUED:
    case TC_ACT_TRAP:
        *qerr = XMIT_SUCCESS | XMIT_STOLEN_FLAG;
        return 0;
    case TC_ACT_SHOT:
        return 0;
    default:
        break;
    }
    // A result with minor 0 or one beyond the table gives 0, which the caller counts as a drop
    // because qerr still has the bypass flag.
    return TC_H_MIN(res.classid) <= q->flows_cnt ? TC_H_MIN(res.classid) : 0;
}

// The flow must not be empty. The tail is left stale after the last packet, which is harmless
// because flow_queue_add looks at head to decide whether the queue is empty.
static skbuff *flow_dequeue_head(fq_codel_flow *flow)
{
    skbuff *skb = flow->head;
    flow->head = skb->next;
    skb->next = nullptr;
    return skb;
}

static void flow_queue_add(fq_codel_flow *flow, skbuff *skb)
{
    if (!flow->head)
        flow->head = skb;
    else
        flow->tail->next = skb;
    flow->tail = skb;
    skb->next = nullptr;
}

// Takes back the charges enqueue made for the packet: flow bytes, qdisc bytes, memory and packet
// count. Sent statistics and the deficit are left to fq_codel_dequeue, because CoDel may still
// drop the packet.
static skbuff *fq_codel_flow_pop(codel_flow_vars *vars, Qdisc *sch)
{
    fq_codel_state *q = fq_of(sch);
    fq_codel_flow *flow = container_of(vars, fq_codel_flow, cvars);
    if (!flow->head)
        return nullptr;
    skbuff *skb = flow_dequeue_head(flow);
    q->backlogs[flow - q->flows] -= qdisc_pkt_len(skb);
    sch->queue_stats.backlog -= qdisc_pkt_len(skb);
    q->memory_usage -= fq_cb(skb)->mem_usage;
    sch->queue.qlen--;
    return skb;
}

// Drops a batch from the fattest flow; its index.
static unsigned int fq_codel_drop(Qdisc *sch, unsigned int max_packets, skbuff **to_free)
{
    fq_codel_state *q = fq_of(sch);
    unsigned int maxbacklog = 0, idx = 0;
    for (unsigned int i = 0; i < q->flows_cnt; i++) {
        // The strict comparison makes the lowest index win a tie.
        if (q->backlogs[i] > maxbacklog) {
            maxbacklog = q->backlogs[i];
            idx = i;
        }
    }
    // Half the flow's bytes is the goal, with max_packets as the cap. A flow holding 30000 bytes
    // in 1500-byte packets loses ten with a batch of 64. Taking several at once spreads the cost
    // of the scan over them.
    const unsigned int threshold = maxbacklog >> 1;
    fq_codel_flow *flow = &q->flows[idx];
    unsigned int len = 0, mem = 0, i = 0;
    do {
        if (!flow->head)
            break;
        skbuff *skb = flow_dequeue_head(flow);
        len += qdisc_pkt_len(skb);
        mem += fq_cb(skb)->mem_usage;
        qdisc_free_list_push(skb, to_free);
    } while (++i < max_packets && len < threshold);
    // A higher count shortens the spacing of CoDel's later drops, so this flow gets a stronger
    // signal.
    flow->cvars.count += i;
    q->backlogs[idx] -= len;
    q->memory_usage -= mem;
    sch->queue_stats.drops += i;
    sch->queue_stats.backlog -= len;
    sch->queue.qlen -= i;
    return idx;
}

static int fq_codel_enqueue(skbuff *skb, Qdisc *sch, skbuff **to_free)
{
    fq_codel_state *q = fq_of(sch);
    int ret = 0;
    unsigned int idx = fq_codel_classify(skb, sch, &ret);
    if (idx == 0) {
        // A packet taken over by an action comes back with the stolen flag instead, and is not
        // counted as a drop.
        if (ret & XMIT_BYPASS_FLAG)
            qdisc_qstats_drop(sch);
        qdisc_free_list_push(skb, to_free);
        return ret;
    }
    idx--;
    fq_cb(skb)->enqueue_time = codel_get_time();
    fq_codel_flow *flow = &q->flows[idx];
    flow_queue_add(flow, skb);
    q->backlogs[idx] += qdisc_pkt_len(skb);
    sch->queue_stats.backlog += qdisc_pkt_len(skb);
    // The flow was idle, so it joins the new flows with a full quantum. A flow that is already
    // listed keeps its place and its deficit.
    if (list_empty(&flow->flowchain)) {
        list_add_tail(&flow->flowchain, &q->new_flows);
        q->new_flow_count++;
        flow->deficit = (int)q->quantum;
    }
    // Recorded in the packet so that removal subtracts exactly what was added here, even if the
    // buffer's charged size changes meanwhile.
    fq_cb(skb)->mem_usage = skb->charged_size;
    q->memory_usage += skb->charged_size;
    const bool memory_limited = q->memory_usage > q->memory_limit;
    if (++sch->queue.qlen <= sch->limit && !memory_limited)
        return XMIT_SUCCESS;

    u32 prev_backlog = sch->queue_stats.backlog;
    u32 prev_qlen = sch->queue.qlen;
    // Read before the drop, which may put this very packet on the free list.
    const u32 pkt_len = qdisc_pkt_len(skb);
    const unsigned int fat = fq_codel_drop(sch, q->drop_batch_size, to_free);
    prev_qlen -= sch->queue.qlen;
    prev_backlog -= sch->queue_stats.backlog;
    q->drop_overlimit += prev_qlen;
    if (memory_limited)
        q->drop_overmemory += prev_qlen;
    // The batch came from the arriving packet's own flow, so congestion is returned and this
    // packet is left out of what ancestors subtract. If ten packets of 1500 bytes went, they are
    // told 9 and 13500.
    if (fat == idx) {
        qdisc_tree_reduce_backlog(sch, (int)prev_qlen - 1, (int)(prev_backlog - pkt_len));
        return XMIT_CONGESTED;
    }
    qdisc_tree_reduce_backlog(sch, (int)prev_qlen, (int)prev_backlog);
    return XMIT_SUCCESS;
}

static bool codel_should_drop(skbuff *skb, Qdisc *sch, fq_codel_state *q, codel_flow_vars *vars, codel_time_t now)
{
    // A null packet means the flow ran empty, which ends any period above target.
    if (!skb) {
        vars->first_above_time = 0;
        return false;
    }
    vars->ldelay = now - fq_cb(skb)->enqueue_time;
    if (qdisc_pkt_len(skb) > q->cstats.maxpacket)
        q->cstats.maxpacket = qdisc_pkt_len(skb);
    // A short wait, or no more than one full frame left in the whole qdisc, counts as good and
    // restarts the observation. Without the second test a slow link would drop its last packet.
    if (codel_time_before(vars->ldelay, q->cparams.target) || sch->queue_stats.backlog <= q->cparams.mtu) {
        vars->first_above_time = 0;
        return false;
    }
    // The first packet above target just starts a timer. Dropping is allowed once the delay has
    // stayed above target for a whole interval, so short bursts pass.
    if (vars->first_above_time == 0) {
        vars->first_above_time = now + q->cparams.interval;
        return false;
    }
    return codel_time_after(now, vars->first_above_time);
}

// The pop has already corrected this qdisc's length and backlog. Here the loss is noted for the
// ancestors, who hear of it through fq_codel_report_drops.
static void codel_drop(skbuff *skb, Qdisc *sch, fq_codel_state *q)
{
    q->cstats.drop_len += qdisc_pkt_len(skb);
    kfree_skb(skb);
    qdisc_qstats_drop(sch);
    q->cstats.drop_count++;
}

static skbuff *codel_dequeue(Qdisc *sch, fq_codel_state *q, codel_flow_vars *vars)
{
    skbuff *skb = fq_codel_flow_pop(vars, sch);
    if (!skb) {
        vars->dropping = false;
        return nullptr;
    }
    const codel_time_t now = codel_get_time();
    const bool drop = codel_should_drop(skb, sch, q, vars, now);
    if (vars->dropping) {
        if (!drop) {
            vars->dropping = false;
        } else {
            // Catches up when several drops are due: each pass raises count, which brings the next
            // drop time closer, until drop_next lies in the future or the flow recovers.
            while (vars->dropping && codel_time_after_eq(now, vars->drop_next)) {
                vars->count++;
                codel_newton_step(vars);
                if (q->cparams.ecn && ecn_mark_congestion(skb)) {
                    q->cstats.ecn_mark++;
                    // A mark signals as much as a drop would, so the schedule moves on in the same
                    // way, but the packet is kept and delivered.
                    vars->drop_next = codel_control_law(vars->drop_next, q->cparams.interval, vars->rec_inv_sqrt);
                    goto end;
                }
                codel_drop(skb, sch, q);
                skb = fq_codel_flow_pop(vars, sch);
                // If the pop found the flow empty, skb is null and the test says false. That ends
                // the loop before a null packet could be marked or dropped.
                if (!codel_should_drop(skb, sch, q, vars, now))
                    vars->dropping = false;
                else
                    vars->drop_next = codel_control_law(vars->drop_next, q->cparams.interval, vars->rec_inv_sqrt);
            }
        }
    } else if (drop) {
        if (q->cparams.ecn && ecn_mark_congestion(skb)) {
            q->cstats.ecn_mark++;
        } else {
            codel_drop(skb, sch, q);
            skb = fq_codel_flow_pop(vars, sch);
            (void)codel_should_drop(skb, sch, q, vars, now);
        }
        vars->dropping = true;
        const u32 delta = vars->count - vars->lastcount;
        // If the last dropping period ended recently, restart near the rate that worked then. A
        // period that began at count 4 and reached 10 resumes at 6, provided less than 16
        // intervals have passed since drop_next, or 1.6 seconds with the default interval.
        if (delta > 1 && codel_time_before(now - vars->drop_next, 16 * q->cparams.interval)) {
            vars->count = delta;
            codel_newton_step(vars);
        } else {
            vars->count = 1;
            // rec_inv_sqrt is a 16-bit fraction for 1/sqrt(count), and 0xFFFF is the nearest value
            // to 1. The next drop is then about one interval away; at count 4 the spacing would be
            // half of that.
            vars->rec_inv_sqrt = 0xFFFF;
        }
        vars->lastcount = vars->count;
        vars->drop_next = codel_control_law(now, q->cparams.interval, vars->rec_inv_sqrt);
    }
end:
    // Separate from the dropping state: any packet that waited longer than ce_threshold is marked
    // if it can be. ldelay belongs to the packet in hand, as each pop is followed by
    // codel_should_drop.
    if (skb && codel_time_after(vars->ldelay, q->cparams.ce_threshold) && ecn_mark_congestion(skb))
        q->cstats.ce_mark++;
    return skb;
}

// Must run before the counters are used for another batch, since clearing them is what keeps a
// drop from being reported twice.
static void fq_codel_report_drops(Qdisc *sch, fq_codel_state *q)
{
    qdisc_tree_reduce_backlog(sch, (int)q->cstats.drop_count, (int)q->cstats.drop_len);
    q->cstats.drop_count = 0;
    q->cstats.drop_len = 0;
}

static skbuff *fq_codel_dequeue(Qdisc *sch)
{
    fq_codel_state *q = fq_of(sch);
    for (;;) {
        list_head *head = &q->new_flows;
        if (list_empty(head)) {
            head = &q->old_flows;
            if (list_empty(head))
                return nullptr;
        }
        fq_codel_flow *flow = list_first_entry(head, fq_codel_flow, flowchain);
        // The flow used up its share: it gets another quantum and goes behind the old flows. With
        // a quantum of 1514, a flow that sent one 1514-byte packet stands at 0 and has to wait its
        // turn.
        if (flow->deficit <= 0) {
            flow->deficit += (int)q->quantum;
            list_move_tail(&flow->flowchain, &q->old_flows);
            continue;
        }
        skbuff *skb = codel_dequeue(sch, q, &flow->cvars);
        if (!skb) {
            // The flow ran empty and no packet is in hand, so the current qlen is the true one and
            // needs no adjustment for the report.
            if (q->cstats.drop_count)
                fq_codel_report_drops(sch, q);
            // Old flows are not starved by a new flow that ran empty.
            if (head == &q->new_flows && !list_empty(&q->old_flows))
                list_move_tail(&flow->flowchain, &q->old_flows);
            else
                list_del_init(&flow->flowchain);
            continue;
        }
        if (q->cstats.drop_count) {
            // Ancestors must still see this qdisc as non-empty.
            sch->queue.qlen++;
            // The packet in hand has left this qdisc's count but not yet the ancestors'. At qlen 0
            // they would be told that the child ran empty while it is still delivering.
            fq_codel_report_drops(sch, q);
            sch->queue.qlen--;
        }
        qdisc_bstats_update(sch, skb);
        flow->deficit -= (int)qdisc_pkt_len(skb);
        return skb;
    }
}

static void fq_codel_flow_purge(fq_codel_flow *flow)
{
    if (flow->head)
        rtnl_kfree_skbs(flow->head, flow->tail);
    flow->head = nullptr;
}

// Returns each flow to its idle state but keeps the tables and settings. qlen and backlog are
// cleared by qdisc_reset after this call.
static void fq_codel_reset(Qdisc *sch)
{
    fq_codel_state *q = fq_of(sch);
    INIT_LIST_HEAD(&q->new_flows);
    INIT_LIST_HEAD(&q->old_flows);
    // The table and its size in locals: the frees cannot change them, and
    // the loop then reloads neither from the state after each call.
    fq_codel_flow *const flows = q->flows;
    const unsigned int count = q->flows_cnt;
    for (fq_codel_flow *flow = flows; flow != flows + count; flow++) {
        fq_codel_flow_purge(flow);
        INIT_LIST_HEAD(&flow->flowchain);
        codel_vars_init(&flow->cvars);
    }
    if (q->backlogs)
        memset(q->backlogs, 0, q->flows_cnt * sizeof(u32));
    q->memory_usage = 0;
}

static constexpr nla_policy policy_u32()
{
    nla_policy p{};
    p.type = NLA_TYPE_U32;
    return p;
}
static constexpr nla_policy fq_codel_policy[FQ_CODEL_ATTR_MAX + 1] = {
    {}, policy_u32(), policy_u32(), policy_u32(), policy_u32(), policy_u32(), policy_u32(), policy_u32(), policy_u32(),
    policy_u32(),
};

// Serves both init and later changes; an attribute that is absent leaves its setting as it was.
static int fq_codel_change(Qdisc *sch, const netlink_attribute *opt, netlink_ack_info *ack)
{
    fq_codel_state *q = fq_of(sch);
    if (!opt)
        return -EINVAL;
    const netlink_attribute *tb[FQ_CODEL_ATTR_MAX + 1];
    int err = nla_parse_deprecated(tb, FQ_CODEL_ATTR_MAX, static_cast<const netlink_attribute *>(nla_data(opt)),
                                   nla_len(opt), fq_codel_policy, ack);
    if (err < 0)
        return err;
    // Everything is checked before anything changes.
    u32 flows_cnt = q->flows_cnt;
    if (tb[FQ_CODEL_ATTR_FLOWS]) {
        // The arrays already exist at this size, so the number of flows can be given at creation
        // but not changed later.
        if (q->flows)
            return -EINVAL;
        flows_cnt = nla_get_u32(tb[FQ_CODEL_ATTR_FLOWS]);
        if (!flows_cnt || flows_cnt > 65536)
            return -EINVAL;
    }
    if (tb[FQ_CODEL_ATTR_QUANTUM] && nla_get_u32(tb[FQ_CODEL_ATTR_QUANTUM]) > 1048576) {
        if (ack)
            ack->msg = "Invalid quantum";
        return -EINVAL;
    }
    q->flows_cnt = flows_cnt;

    qdisc_tree_guard(sch);
    if (tb[FQ_CODEL_ATTR_TARGET])
        q->cparams.target = us_to_codel(nla_get_u32(tb[FQ_CODEL_ATTR_TARGET]));
    if (tb[FQ_CODEL_ATTR_CE_THRESHOLD])
        q->cparams.ce_threshold = us_to_codel(nla_get_u32(tb[FQ_CODEL_ATTR_CE_THRESHOLD]));
    if (tb[FQ_CODEL_ATTR_INTERVAL])
        q->cparams.interval = us_to_codel(nla_get_u32(tb[FQ_CODEL_ATTR_INTERVAL]));
    if (tb[FQ_CODEL_ATTR_LIMIT])
        sch->limit = nla_get_u32(tb[FQ_CODEL_ATTR_LIMIT]);
    if (tb[FQ_CODEL_ATTR_ECN])
        q->cparams.ecn = nla_get_u32(tb[FQ_CODEL_ATTR_ECN]) != 0;
    if (tb[FQ_CODEL_ATTR_QUANTUM]) {
        const u32 quantum = nla_get_u32(tb[FQ_CODEL_ATTR_QUANTUM]);
        // Small values are raised to 256 bytes rather than refused: a tiny quantum would need many
        // rounds of the dequeue loop before a flow could pay for one packet.
        q->quantum = quantum > 256 ? quantum : 256;
    }
    if (tb[FQ_CODEL_ATTR_DROP_BATCH_SIZE]) {
        const u32 batch = nla_get_u32(tb[FQ_CODEL_ATTR_DROP_BATCH_SIZE]);
        q->drop_batch_size = batch > 1 ? batch : 1;
    }
    if (tb[FQ_CODEL_ATTR_MEMORY_LIMIT]) {
        const u32 limit = nla_get_u32(tb[FQ_CODEL_ATTR_MEMORY_LIMIT]);
        q->memory_limit = limit < 2147483648u ? limit : 2147483648u;
    }
    // Lower limits apply at once to what is queued. Packets leave by the normal dequeue and are
    // added to the pending drops, which either the next dequeue or the final report passes
    // upwards. During init the queue is empty and the loop does not run.
    while (sch->queue.qlen > sch->limit || q->memory_usage > q->memory_limit) {
        skbuff *skb = fq_codel_dequeue(sch);
        if (!skb)
            break;
        q->cstats.drop_len += qdisc_pkt_len(skb);
        rtnl_kfree_skbs(skb, skb);
        q->cstats.drop_count++;
    }
    fq_codel_report_drops(sch, q);
    qdisc_tree_guard_release(sch);
    return 0;
}

static void fq_codel_destroy(Qdisc *sch)
{
    fq_codel_state *q = fq_of(sch);
    tcf_block_put(q->block);
    q->block = nullptr;
    kvfree(q->backlogs);
    kvfree(q->flows);
    q->backlogs = nullptr;
    q->flows = nullptr;
}

static int fq_codel_init(Qdisc *sch, const netlink_attribute *opt, netlink_ack_info *ack)
{
    fq_codel_state *q = fq_of(sch);
    net_device *dev = qdisc_dev(sch);
    // Defaults come first, since fq_codel_change overwrites just the settings it is given.
    sch->limit = 10 * 1024;
    q->flows_cnt = 1024;
    // 32 << 17 is 4194304 bytes, or 4 MiB, of charged buffer memory.
    q->memory_limit = 32u << 17;
    q->drop_batch_size = 64;
    q->quantum = dev->mtu + dev->hard_header_len;
    INIT_LIST_HEAD(&q->new_flows);
    INIT_LIST_HEAD(&q->old_flows);
    q->cparams.target = us_to_codel(5000);
    q->cparams.interval = us_to_codel(100000);
    q->cparams.ce_threshold = CODEL_DISABLED_THRESHOLD;
    q->cparams.ecn = true;
    q->cparams.mtu = dev->mtu + dev->hard_header_len;
    q->cstats = {};
    int err = 0;
    if (opt) {
        err = fq_codel_change(sch, opt, ack);
        if (err)
            goto fail;
    }
    err = tcf_block_get(&q->block, &q->filter_list, sch, ack);
    if (err)
        goto fail;
    if (!q->flows) {
        q->flows = static_cast<fq_codel_flow *>(kvzalloc(q->flows_cnt * sizeof(fq_codel_flow), GFP_KERNEL));
        if (!q->flows) {
            err = -ENOMEM;
            goto fail;
        }
        q->backlogs = static_cast<u32 *>(kvzalloc(q->flows_cnt * sizeof(u32), GFP_KERNEL));
        if (!q->backlogs) {
            // Both arrays exist or neither does; flows must not stay allocated without its
            // backlogs.
            kvfree(q->flows);
            q->flows = nullptr;
            err = -ENOMEM;
            goto fail;
        }
        // The flows come zeroed, which is their controllers' initial
        // state: only the list heads need setting.
        for (unsigned int i = 0; i < q->flows_cnt; i++)
            INIT_LIST_HEAD(&q->flows[i].flowchain);
    }
    if (sch->limit >= 1)
        sch->flags |= QDISC_F_CAN_BYPASS;
    else
        sch->flags &= ~QDISC_F_CAN_BYPASS;
    return 0;
fail:
    // A failed instance is still reset when qdisc_create_dflt puts it. With a count of 0,
    // fq_codel_reset does not walk the flow table, which is null on each path to this label.
    q->flows_cnt = 0;
    return err;
}

static int fq_codel_dump(Qdisc *sch, skbuff *msg)
{
    fq_codel_state *q = fq_of(sch);
    netlink_attribute *opts = nla_nest_start(msg, TC_ATTR_OPTIONS);
    if (!opts)
        return -1;
    if (nla_put_u32(msg, FQ_CODEL_ATTR_TARGET, codel_to_us(q->cparams.target)) ||
        nla_put_u32(msg, FQ_CODEL_ATTR_LIMIT, sch->limit) ||
        nla_put_u32(msg, FQ_CODEL_ATTR_INTERVAL, codel_to_us(q->cparams.interval)) ||
        nla_put_u32(msg, FQ_CODEL_ATTR_ECN, q->cparams.ecn) ||
        nla_put_u32(msg, FQ_CODEL_ATTR_QUANTUM, q->quantum) ||
        nla_put_u32(msg, FQ_CODEL_ATTR_DROP_BATCH_SIZE, q->drop_batch_size) ||
        nla_put_u32(msg, FQ_CODEL_ATTR_MEMORY_LIMIT, q->memory_limit) ||
        nla_put_u32(msg, FQ_CODEL_ATTR_FLOWS, q->flows_cnt))
        goto fail;
    // Left out when disabled, so the reader does not mistake the internal marker for a real
    // threshold.
    if (q->cparams.ce_threshold != CODEL_DISABLED_THRESHOLD &&
        nla_put_u32(msg, FQ_CODEL_ATTR_CE_THRESHOLD, codel_to_us(q->cparams.ce_threshold)))
        goto fail;
    return nla_nest_end(msg, opts);
fail:
    return -1;
}

static int fq_codel_dump_stats(Qdisc *sch, gnet_dump_ctx *d)
{
    fq_codel_state *q = fq_of(sch);
    fq_codel_xstats st = {};
    st.type = 0;
    st.qdisc_stats.maxpacket = q->cstats.maxpacket;
    st.qdisc_stats.drop_overlimit = q->drop_overlimit;
    st.qdisc_stats.ecn_mark = q->cstats.ecn_mark;
    st.qdisc_stats.new_flow_count = q->new_flow_count;
    st.qdisc_stats.ce_mark = q->cstats.ce_mark;
    st.qdisc_stats.memory_usage = q->memory_usage;
    st.qdisc_stats.drop_overmemory = q->drop_overmemory;
    // Holds off changes to the two lists while they are counted link by link.
    qdisc_tree_guard(sch);
    for (list_head *pos = q->new_flows.next; pos != &q->new_flows; pos = pos->next)
        st.qdisc_stats.new_flows_len++;
    for (list_head *pos = q->old_flows.next; pos != &q->old_flows; pos = pos->next)
        st.qdisc_stats.old_flows_len++;
    qdisc_tree_guard_release(sch);
    return gnet_stats_copy_app(d, &st, sizeof(st));
}

// Classes: each flow is class index + 1; none can be addressed by id.

static Qdisc *fq_codel_leaf(Qdisc *, unsigned long) { return nullptr; }
// Finding no class makes a request to show or delete one end with -ENOENT in qdisc_class_request.
// The dump still lists active flows, as it gets them from the walk.
static unsigned long fq_codel_find(Qdisc *, u32) { return 0; }
static unsigned long fq_codel_bind(Qdisc *, unsigned long, u32) { return 0; }
static void fq_codel_unbind(Qdisc *, unsigned long) {}

static tcf_block *fq_codel_tcf_block(Qdisc *sch, unsigned long cl, netlink_ack_info *)
{
    // The filters belong to the qdisc as a whole, addressed as class 0; individual flows have
    // none.
    return cl ? nullptr : fq_of(sch)->block;
}

static int fq_codel_dump_class(Qdisc *, unsigned long cl, skbuff *, tc_msg_header *tcm)
{
    tcm->tcm_handle |= TC_H_MIN((u32)cl);
    return 0;
}

static int fq_codel_dump_class_stats(Qdisc *sch, unsigned long cl, gnet_dump_ctx *d)
{
    fq_codel_state *q = fq_of(sch);
    // Classes count from 1. Class 0 wraps to 0xFFFFFFFF, fails the range test below and yields
    // empty statistics instead of reading outside the table.
    const u32 idx = (u32)cl - 1;
    qdisc_queue_stats qs = {};
    fq_codel_xstats xstats = {};
    if (idx < q->flows_cnt) {
        const fq_codel_flow *flow = &q->flows[idx];
        xstats.type = 1;
        xstats.class_stats.deficit = flow->deficit;
        xstats.class_stats.ldelay = codel_to_us(flow->cvars.ldelay);
        xstats.class_stats.count = flow->cvars.count;
        xstats.class_stats.lastcount = flow->cvars.lastcount;
        xstats.class_stats.dropping = flow->cvars.dropping;
        if (flow->cvars.dropping) {
            const codel_tdiff_t delta = (codel_tdiff_t)(flow->cvars.drop_next - codel_get_time());
            // Time until the next drop, negative if it is overdue. The conversion takes an
            // unsigned value, so the sign is removed first and put back afterwards.
            xstats.class_stats.drop_next = delta < 0 ? -(s32)codel_to_us((u32)-delta) : (s32)codel_to_us((u32)delta);
        }
        if (flow->head) {
            qdisc_tree_guard(sch);
            for (const skbuff *skb = flow->head; skb; skb = skb->next)
                qs.qlen++;
            qdisc_tree_guard_release(sch);
        }
        qs.backlog = q->backlogs[idx];
        qs.drops = 0;
    }
    if (gnet_stats_copy_queue(d, nullptr, &qs, qs.qlen) < 0)
        return -1;
    if (idx < q->flows_cnt)
        return gnet_stats_copy_app(d, &xstats, sizeof(xstats));
    return 0;
}

static void fq_codel_walk(Qdisc *sch, qdisc_walker *arg)
{
    fq_codel_state *q = fq_of(sch);
    if (arg->stop)
        return;
    for (unsigned int i = 0; i < q->flows_cnt; i++) {
        // Idle flows are neither shown nor counted, so a flow going idle between two dump calls
        // shifts the positions that skip refers to.
        if (list_empty(&q->flows[i].flowchain)) {
            continue;
        }
        if (arg->count < arg->skip) {
            arg->count++;
            continue;
        }
        if (arg->fn(sch, i + 1, arg) < 0) {
            // count is not advanced for the class that failed, so a dump resuming with this count
            // tries the same class again.
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

static constexpr qdisc_class_ops fq_codel_class_ops = {
    .leaf = fq_codel_leaf,
    .find = fq_codel_find,
    .walk = fq_codel_walk,
    .filter_block = fq_codel_tcf_block,
    .bind_filter = fq_codel_bind,
    .unbind_filter = fq_codel_unbind,
    .dump = fq_codel_dump_class,
    .dump_stats = fq_codel_dump_class_stats,
};

// The filter block in the class operations obliges them to supply bind and unbind as well;
// register_qdisc would otherwise refuse this kind.
constinit qdisc_kind_ops fq_codel_qdisc_ops = {
    .class_ops = &fq_codel_class_ops,
    .id = "fq_codel",
    .priv_size = sizeof(fq_codel_state),
    .enqueue = fq_codel_enqueue,
    .dequeue = fq_codel_dequeue,
    .peek = qdisc_peek_via_dequeue,
    .init = fq_codel_init,
    .reset = fq_codel_reset,
    .destroy = fq_codel_destroy,
    .change = fq_codel_change,
    .dump = fq_codel_dump,
    .dump_stats = fq_codel_dump_stats,
};
