// Queueing disciplines: the qdisc record, its kind and class operation
// tables, the transmit loop's claim and release, and the services every
// kind shares (registry, instances, hash, backlog propagation, FIFO lists).
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>

// Defines the record that holds packets waiting for a transmit queue, and the operation tables
// that give each kind its behaviour. Packets enter through the enqueue pointer and leave through
// dequeue, while refused ones are chained on a list that the caller frees. Accounting reads the
// scheduled length from the packet's control block, so that length must be filled in first. A run
// is opened by the claim and closed by the release, which also reschedules a QDISC_F_NOLOCK qdisc
// whose missed bit was set. The state word is changed atomically, whereas the inline helpers treat
// flags, counters and `running` as plain memory.
struct module;
struct netlink_attribute;
struct netlink_ack_info;
struct rate_estimator;
struct gnet_dump_ctx;
struct qdisc_size_table;
struct tcf_block;
struct tcf_classifier;

// Handles: major in the upper 16 bits, minor in the lower.
constexpr u32 QDISC_HANDLE_ROOT = 0xFFFFFFFFu;
constexpr u32 QDISC_HANDLE_INGRESS = 0xFFFFFFF1u;
constexpr u32 TC_H_MAJ(u32 h) { return h & 0xFFFF0000u; }
constexpr u32 TC_H_MIN(u32 h) { return h & 0x0000FFFFu; }
// Both arguments are masked, so stray bits in either half do no harm: a maj of 0x80010002 with a
// min of 3 gives 0x80010003.
constexpr u32 TC_H_MAKE(u32 maj, u32 min) { return TC_H_MAJ(maj) | TC_H_MIN(min); }

// Enqueue results and their flag bits; callers mask the flags off.
constexpr int XMIT_SUCCESS = 0;
constexpr int XMIT_DROP = 1;
constexpr int XMIT_CONGESTED = 2;
// Covers the result code alone. A result of 0x10001 masks to 1, XMIT_DROP, with XMIT_STOLEN_FLAG
// removed; comparing the unmasked value with XMIT_DROP would fail.
constexpr int XMIT_MASK = 0x0F;
constexpr int XMIT_STOLEN_FLAG = 0x10000;
constexpr int XMIT_BYPASS_FLAG = 0x20000;

// Qdisc flag bits.
constexpr u32 QDISC_F_BUILTIN = 0x1;
constexpr u32 QDISC_F_INGRESS = 0x2;
constexpr u32 QDISC_F_CAN_BYPASS = 0x4;
constexpr u32 QDISC_F_MQ_ROOT = 0x8;
constexpr u32 QDISC_F_ONE_TXQUEUE = 0x10;
constexpr u32 QDISC_F_PERCPU_STATS = 0x20;
constexpr u32 QDISC_F_NO_PARENT = 0x40;
constexpr u32 QDISC_F_INVISIBLE = 0x80;
constexpr u32 QDISC_F_NOLOCK = 0x100;
constexpr u32 QDISC_F_OFFLOADED = 0x200;
constexpr u32 QDISC_F_WARNED_NONWC = 0x10000;

// Qdisc state bits.
constexpr unsigned int QDISC_STATE_SCHEDULED = 0;
// State values are bit numbers, unlike the flag masks above. The qdisc_state helpers do the shift,
// so bit 2 becomes mask 0x4; passing a ready-made mask would touch the wrong bit.
constexpr unsigned int QDISC_STATE_DEACTIVATED = 1;
constexpr unsigned int QDISC_STATE_MISSED = 2;

// Classifier and action control values.
constexpr int TC_ACT_UNSPEC = -1;
constexpr int TC_ACT_OK = 0;
constexpr int TC_ACT_RECLASSIFY = 1;
constexpr int TC_ACT_SHOT = 2;
constexpr int TC_ACT_PIPE = 3;
constexpr int TC_ACT_STOLEN = 4;
constexpr int TC_ACT_QUEUED = 5;
constexpr int TC_ACT_REPEAT = 6;
constexpr int TC_ACT_REDIRECT = 7;
constexpr int TC_ACT_TRAP = 8;
constexpr int TC_ACT_JUMP = 0x10000000;
constexpr int TC_ACT_GOTO_CHAIN = 0x20000000;

// Attribute types of a qdisc message used by the kinds' dumps.
enum : int {
    // The position of each name is its number in the message, so a new type goes after the last
    // one and TC_ATTR_MAX moves with it. The maximum is now 15, and an array indexed by type needs
    // 16 entries.
    TC_ATTR_UNSPEC,
    TC_ATTR_KIND,
    TC_ATTR_OPTIONS,
    TC_ATTR_STATS,
    TC_ATTR_XSTATS,
    TC_ATTR_RATE,
    TC_ATTR_FCNT,
    TC_ATTR_STATS2,
    TC_ATTR_STAB,
    TC_ATTR_PAD,
    TC_ATTR_DUMP_INVISIBLE,
    TC_ATTR_CHAIN,
    TC_ATTR_HW_OFFLOAD,
    TC_ATTR_INGRESS_BLOCK,
    TC_ATTR_EGRESS_BLOCK,
    TC_ATTR_DUMP_FLAGS,
    TC_ATTR_MAX = TC_ATTR_DUMP_FLAGS,
};

// The family header of every traffic-control message (wire format).
struct tc_msg_header {
    u8 tcm_family;
    u8 tcm_pad1;
    u16 tcm_pad2;
    s32 tcm_ifindex;
    u32 tcm_handle;
    u32 tcm_parent;
    u32 tcm_info;
};
// One, one, two and four times four bytes add up to 20 with the padding spelled out as fields. A
// changed or added field that alters the size stops the build here instead of shifting the
// attributes that follow the header.
static_assert(sizeof(tc_msg_header) == 20);

struct qdisc_skb_list {
    skbuff *head;
    skbuff *tail;
    u32 qlen;
};

struct qdisc_basic_stats {
    u64 bytes;
    u64 packets;
};

struct qdisc_queue_stats {
    u32 qlen;
    u32 backlog;
    u32 drops;
    u32 requeues;
    u32 overlimits;
};

struct Qdisc;

struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(Qdisc *q, unsigned long cl, qdisc_walker *w);
};

// A class goes by two names here: the u32 classid from messages, and the unsigned long that find
// returns and the other operations take as cl. The two are not interchangeable. Each operation
// defaults to null, so a kind fills in just what it offers and callers have to test the pointer
// first.
struct qdisc_class_ops {
    u32 flags = 0;
    netdev_queue *(*select_queue)(Qdisc *q, tc_msg_header *tcm) = nullptr;
    int (*graft)(Qdisc *q, unsigned long cl, Qdisc *child, Qdisc **old, netlink_ack_info *ack) = nullptr;
    Qdisc *(*leaf)(Qdisc *q, unsigned long cl) = nullptr;
    void (*child_emptied)(Qdisc *q, unsigned long cl) = nullptr;
    unsigned long (*find)(Qdisc *q, u32 classid) = nullptr;
    int (*change)(Qdisc *q, u32 classid, u32 parentid, const netlink_attribute **tca, unsigned long *arg,
                  netlink_ack_info *ack) = nullptr;
    int (*del)(Qdisc *q, unsigned long cl) = nullptr;
    void (*walk)(Qdisc *q, qdisc_walker *w) = nullptr;
    tcf_block *(*filter_block)(Qdisc *q, unsigned long cl, netlink_ack_info *ack) = nullptr;
    unsigned long (*bind_filter)(Qdisc *q, unsigned long parent, u32 classid) = nullptr;
    void (*unbind_filter)(Qdisc *q, unsigned long cl) = nullptr;
    int (*dump)(Qdisc *q, unsigned long cl, skbuff *msg, tc_msg_header *tcm) = nullptr;
    int (*dump_stats)(Qdisc *q, unsigned long cl, gnet_dump_ctx *d) = nullptr;
};

struct qdisc_kind_ops {
    // The list link is part of the table itself, so a table can be on one list at a time and must
    // stay in memory while it is linked.
    qdisc_kind_ops *next = nullptr;
    const qdisc_class_ops *class_ops = nullptr;
    // Room for 15 characters and the terminator.
    char id[16] = {};
    // Bytes of private data that belong behind the Qdisc record, at QDISC_PRIV_OFFSET.
    int priv_size = 0;
    u32 static_flags = 0;

    int (*enqueue)(skbuff *skb, Qdisc *q, skbuff **to_free) = nullptr;
    skbuff *(*dequeue)(Qdisc *q) = nullptr;
    skbuff *(*peek)(Qdisc *q) = nullptr;
    int (*init)(Qdisc *q, const netlink_attribute *opt, netlink_ack_info *ack) = nullptr;
    void (*reset)(Qdisc *q) = nullptr;
    void (*destroy)(Qdisc *q) = nullptr;
    int (*change)(Qdisc *q, const netlink_attribute *opt, netlink_ack_info *ack) = nullptr;
    void (*attach)(Qdisc *q) = nullptr;
    int (*tx_queue_len_changed)(Qdisc *q, unsigned int new_len) = nullptr;
    void (*real_tx_count_changed)(Qdisc *q, unsigned int new_count) = nullptr;
    int (*dump)(Qdisc *q, skbuff *msg) = nullptr;
    int (*dump_stats)(Qdisc *q, gnet_dump_ctx *d) = nullptr;
    void (*set_ingress_block)(Qdisc *q, u32 block_index) = nullptr;
    void (*set_egress_block)(Qdisc *q, u32 block_index) = nullptr;
    u32 (*get_ingress_block)(Qdisc *q) = nullptr;
    u32 (*get_egress_block)(Qdisc *q) = nullptr;
    module *owner = nullptr;
};

struct Qdisc {
    // These two pointers sit in the record besides those in ops, so a packet call needs no second
    // lookup, and one instance can differ from its kind's table. Unlike the operation tables, this
    // record has no default initialisers: whoever creates one must set or zero each field.
    int (*enqueue)(skbuff *skb, Qdisc *q, skbuff **to_free);
    skbuff *(*dequeue)(Qdisc *q);
    u32 flags;
    u32 limit;
    const qdisc_kind_ops *ops;
    qdisc_size_table *size_table; // RCU
    hlist_node hash_link;
    u32 handle;
    u32 parent;
    netdev_queue *dev_queue;
    rate_estimator *rate_est; // RCU
    // qdisc_qlen_sum follows the per-CPU queue pointer only when QDISC_F_PERCPU_STATS is set, so
    // the flag must not be set before the pointer is valid.
    qdisc_basic_stats *cpu_basic_stats;
    qdisc_queue_stats *cpu_queue_stats;
    refcount_t refcnt;
    skb_queue requeued;
    qdisc_skb_list queue;
    qdisc_basic_stats basic_stats;
    // Even when idle and odd during a run; each claim that succeeds and each release adds one. A
    // release without its claim would flip the parity and make an idle qdisc look busy.
    u32 running;
    qdisc_queue_stats queue_stats;
    unsigned long state;
    Qdisc *next_sched;
    skb_queue bad_txq;
    bool empty;
    rcu_callback_node rcu;
    // The kind's private area follows, cache-line aligned.
};

constexpr size_t QDISC_ALIGN = 32;
// Rounds the record's size up to the next multiple of 32: a size of 200 gives (200 + 31) & ~31 =
// 224, and 224 stays 224. The private area is aligned only if the record itself starts on a
// 32-byte boundary.
constexpr size_t QDISC_PRIV_OFFSET = (sizeof(Qdisc) + QDISC_ALIGN - 1) & ~(QDISC_ALIGN - 1);
inline void *qdisc_priv(Qdisc *q) { return reinterpret_cast<u8 *>(q) + QDISC_PRIV_OFFSET; }
inline const void *qdisc_priv(const Qdisc *q) { return reinterpret_cast<const u8 *>(q) + QDISC_PRIV_OFFSET; }

// The scheduler's words in a packet's control block: the scheduled length,
// then the kind's private bytes from byte 8.
struct qdisc_skb_cb {
    u32 pkt_len;
    u32 reserved;
    u8 data[16];
};
// The view takes 4 + 4 + 16 = 24 bytes. If the control block were smaller, writing a kind's
// private bytes would overwrite the packet fields behind it.
static_assert(sizeof(qdisc_skb_cb) <= SKB_CB_SIZE);
inline qdisc_skb_cb *qdisc_cb(skbuff *skb) { return reinterpret_cast<qdisc_skb_cb *>(skb->control_block); }
inline u32 qdisc_pkt_len(const skbuff *skb) { return reinterpret_cast<const qdisc_skb_cb *>(skb->control_block)->pkt_len; }
// A GSO buffer counts as the segments it will become, so one buffer with gso_segs of 3 adds 3 to
// the packet count, and an ordinary one adds 1.
inline u32 qdisc_skb_segs(const skbuff *skb) { return skb_is_gso(skb) ? skb_sinfo(skb)->gso_segs : 1; }

inline net_device *qdisc_dev(const Qdisc *q) { return q->dev_queue->dev; }
inline bool qdisc_is_percpu_stats(const Qdisc *q) { return q->flags & QDISC_F_PERCPU_STATS; }
// The acquire load pairs with the releasing updates below: a reader that sees a bit set also sees
// what the setter wrote before it.
inline bool qdisc_state_test(const Qdisc *q, unsigned int bit) { return __atomic_load_n(&q->state, __ATOMIC_ACQUIRE) & (1ul << bit); }
inline void qdisc_state_set(Qdisc *q, unsigned int bit) { __atomic_fetch_or(&q->state, 1ul << bit, __ATOMIC_ACQ_REL); }
inline void qdisc_state_clear(Qdisc *q, unsigned int bit) { __atomic_fetch_and(&q->state, ~(1ul << bit), __ATOMIC_ACQ_REL); }
inline bool qdisc_state_test_and_clear(Qdisc *q, unsigned int bit)
{
    // The fetch returns the word as it was before the clear, so when several contexts compete for
    // one set bit, exactly one of them gets true.
    return __atomic_fetch_and(&q->state, ~(1ul << bit), __ATOMIC_ACQ_REL) & (1ul << bit);
}
inline bool qdisc_state_test_and_set(Qdisc *q, unsigned int bit)
{
    // Returns whether the bit was already set. The caller that gets false is the one that set it,
    // and can do the follow-up work once.
    return __atomic_fetch_or(&q->state, 1ul << bit, __ATOMIC_ACQ_REL) & (1ul << bit);
}

// Length as reported: the list count plus the per-CPU lengths.
inline u32 qdisc_qlen_sum(const Qdisc *q)
{
    u32 n = q->queue.qlen;
    // Both counts are added because a per-CPU qdisc may also hold packets on its plain list: 2 on
    // the list and 5 in the per-CPU count report 7.
    if (qdisc_is_percpu_stats(q))
        n += q->cpu_queue_stats->qlen;
    return n;
}

// Accounting helpers; the per-CPU forms run with interrupts masked.
void qdisc_qstats_backlog_add(Qdisc *q, u32 len);
void qdisc_qstats_backlog_sub(Qdisc *q, u32 len);
// The count is signed, so a negative n lowers the length; the backlog has separate add and
// subtract calls because its len is unsigned.
void qdisc_qlen_add(Qdisc *q, int n);
inline void qdisc_qstats_drop(Qdisc *q) { q->queue_stats.drops++; }
void qdisc_qstats_cpu_drop(Qdisc *q);
inline void qdisc_bstats_update(Qdisc *q, const skbuff *skb)
{
    // Adds the scheduled length from the control block, not the buffer's own length, so a stale
    // control block would corrupt the byte count.
    q->basic_stats.bytes += qdisc_pkt_len(skb);
    q->basic_stats.packets += qdisc_skb_segs(skb);
}
// Drops the packet onto the caller's free list and counts it.
int qdisc_drop(skbuff *skb, Qdisc *q, skbuff **to_free);
int qdisc_drop_cpu(skbuff *skb, Qdisc *q, skbuff **to_free);
inline void qdisc_free_list_push(skbuff *skb, skbuff **to_free)
{
    // Pushes at the front, so the list runs from the last drop to the first. It overwrites the
    // packet's next pointer: the packet must be off any other list, and *to_free must be null or a
    // valid list beforehand.
    skb->next = *to_free;
    *to_free = skb;
}

// Only one context runs a qdisc: `running` is odd while it does.
inline bool qdisc_run_claim(Qdisc *q)
{
    // A QDISC_F_NOLOCK qdisc is never refused here and `running` is not consulted; the claim just
    // marks it as not empty.
    if (q->flags & QDISC_F_NOLOCK) {
        q->empty = false;
    } else if (q->running & 1) {
        // The odd count means a run is in progress. The caller did not get the claim and must not
        // call the release.
        return false;
    }
    // From 4 to 5, for example: odd until the release makes it 6.
    q->running++;
    return true;
}
void __netif_schedule(Qdisc *q);
inline void qdisc_run_release(Qdisc *q)
{
    // The count goes back to even before any rescheduling, so the next claim is not refused
    // because of this finished run.
    q->running++;
    // The bit is set only with bottom halves off on this processor: a plain
    // read that finds it clear needs no atomic clear.
    const unsigned long missed = 1ul << QDISC_STATE_MISSED;
    // Tested from cheapest to dearest, so the usual release does no atomic write. The bit is
    // cleared before the qdisc is scheduled; the other way round, a mark set in between would be
    // wiped out and its packets left waiting.
    if ((q->flags & QDISC_F_NOLOCK) && unlikely(__atomic_load_n(&q->state, __ATOMIC_RELAXED) & missed) &&
        qdisc_state_test_and_clear(q, QDISC_STATE_MISSED))
        __netif_schedule(q);
}
inline bool qdisc_is_running(const Qdisc *q)
{
    // For a QDISC_F_NOLOCK qdisc this is false even in the middle of a run, so it cannot be used
    // to wait for such a run to end.
    return !(q->flags & QDISC_F_NOLOCK) && (q->running & 1);
}

// Transmit loop.
void qdisc_run_batch(Qdisc *q);
// The bypass of an empty qdisc: the frame validated and handed off.
bool qdisc_direct_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq);
// The run quota; tests lower it.
extern int qdisc_run_quota;

// Built-in disciplines and the registry.
extern Qdisc noop_qdisc;
// Const, unlike the kinds below, so it cannot be passed to register_qdisc, which takes a writable
// table.
extern const qdisc_kind_ops noop_qdisc_ops;
extern qdisc_kind_ops noqueue_qdisc_ops;
extern qdisc_kind_ops pfifo_fast_ops;
extern qdisc_kind_ops pfifo_qdisc_ops;
extern qdisc_kind_ops bfifo_qdisc_ops;
extern qdisc_kind_ops pfifo_head_drop_qdisc_ops;
extern qdisc_kind_ops mq_qdisc_ops;
extern qdisc_kind_ops blackhole_qdisc_ops;
extern qdisc_kind_ops fq_codel_qdisc_ops;
extern qdisc_kind_ops *qdisc_kind_list;
extern qdisc_kind_ops *default_qdisc_ops;

int qdisc_noop_enqueue(skbuff *skb, Qdisc *q, skbuff **to_free);
skbuff *qdisc_noop_dequeue(Qdisc *q);
int qdisc_noqueue_init(Qdisc *q, const netlink_attribute *opt, netlink_ack_info *ack);
skbuff *qdisc_peek_via_dequeue(Qdisc *q);

[[nodiscard]] int register_qdisc(qdisc_kind_ops *ops);
[[nodiscard]] int unregister_qdisc(qdisc_kind_ops *ops);
const qdisc_kind_ops *qdisc_kind_find(const netlink_attribute *kind);

Qdisc *qdisc_instance_alloc(netdev_queue *txq, const qdisc_kind_ops *ops, netlink_ack_info *ack);
Qdisc *qdisc_create_dflt(netdev_queue *txq, const qdisc_kind_ops *ops, u32 parentid, netlink_ack_info *ack);
void qdisc_put(Qdisc *q);
void qdisc_put_unlocked(Qdisc *q);
void qdisc_hold(Qdisc *q);
void qdisc_instance_destroy(Qdisc *q);
void qdisc_instance_free(Qdisc *q);
void qdisc_reset(Qdisc *q);

void qdisc_hash_add(Qdisc *q, bool invisible);
void qdisc_hash_del(Qdisc *q);
Qdisc *qdisc_find_in_tree(Qdisc *root, u32 handle);
Qdisc *qdisc_find_by_handle(net_device *dev, u32 handle);
Qdisc *qdisc_find_by_handle_rcu(net_device *dev, u32 handle);
Qdisc *qdisc_class_leaf(Qdisc *q, u32 classid);
void qdisc_tree_reduce_backlog(Qdisc *q, int n, int len);

// Mini-qdisc pair for ingress-style hooks.
struct mini_qdisc {
    tcf_classifier *filter_list;
    tcf_block *block;
    qdisc_basic_stats *cpu_basic_stats;
    qdisc_queue_stats *cpu_queue_stats;
    rcu_callback_node rcu;
};
// Both records live inside the pair, while p_miniq is the address of a pointer kept elsewhere. If
// that pointer refers to one of them, it must be reset, and its RCU readers finished, before the
// pair's memory goes away.
struct mini_qdisc_pair {
    mini_qdisc miniq1;
    mini_qdisc miniq2;
    mini_qdisc **p_miniq;
};
void mini_qdisc_pair_init(mini_qdisc_pair *pair, Qdisc *q, mini_qdisc **p_miniq);
void mini_qdisc_pair_block_init(mini_qdisc_pair *pair, tcf_block *block);
void mini_qdisc_pair_swap(mini_qdisc_pair *pair, tcf_classifier *head);

// Device activation, deactivation, watchdog and carrier.
Qdisc *dev_graft_qdisc(netdev_queue *txq, Qdisc *q);
void dev_queue_qdisc_release(net_device *dev, netdev_queue *txq, Qdisc *dflt);
void dev_queue_attach_default(net_device *dev, netdev_queue *txq);
void dev_queue_qdisc_reset(net_device *dev, netdev_queue *txq);
void netdev_tx_watchdog(wheel_timer *t);
// Sleeps one jiffy while deactivation waits for a run to finish; tests replace it.
extern void (*dev_deactivate_sleep)();

// FIFO lists and the exported FIFO services.
skbuff *qdisc_list_peek(Qdisc *q);
skbuff *qdisc_list_dequeue(Qdisc *q);
void qdisc_list_reset(Qdisc *q);
void qdisc_list_append(skbuff *skb, Qdisc *q);
[[nodiscard]] int fifo_set_limit(Qdisc *q, unsigned int limit);
Qdisc *fifo_create_dflt(Qdisc *parent, const qdisc_kind_ops *ops, unsigned int limit, netlink_ack_info *ack);

// Offload request records.
constexpr int TC_SETUP_QDISC_MQ = 9;
constexpr int TC_SETUP_QDISC_FIFO = 17;
struct tc_fifo_qopt_offload {
    u32 command;
    u32 handle;
    u32 parent;
    qdisc_basic_stats *bstats;
    qdisc_queue_stats *qstats;
};
struct tc_mq_qopt_offload {
    u32 command;
    u32 handle;
    // The two members share storage, so command has to be set to match the one that was filled in,
    // and the receiver must check it first. Reading stats after graft was written would take queue
    // numbers for pointers.
    union {
        struct {
            qdisc_basic_stats *bstats;
            qdisc_queue_stats *qstats;
        } stats;
        struct {
            u32 queue;
            u32 child_handle;
        } graft;
    };
};

// Start-up calls.
int pktsched_init();
int tc_filter_init();
int blackhole_kind_init();
int fq_codel_kind_init();
int qdisc_default_init();
