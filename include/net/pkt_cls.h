// The classifier framework: kinds, blocks of numbered chains, classifier
// instances ordered by priority, and classification with goto-chain and
// reclassify restarts.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/rcupdate.h>
#include <morvu/workqueue.h>
#include <net/sch_generic.h>
#include <net/flow_offload.h>

// Sorts packets by walking a chain of classifier instances whose behaviour comes from a per-kind
// table of function pointers. A block holds numbered chains, a chain holds a linked list of
// instances, and an instance points back to its chain and to the table of its kind. A request
// finds its block, then its chain, then the instance, taking references on the way and dropping
// them when done. The block lock guards chain lookup and creation, while a chain has its own lock
// for its list of instances. Instances, chains and blocks carry an RCU node, so their memory can
// outlive the packet readers still using them.
struct net_namespace;
struct tcf_classifier;
struct tcf_chain;
struct tcf_block;
struct netlink_dump_context;
struct nlmsg_header;

// The two forms share storage, so writing goto_tp overwrites class_cookie and the other way round.
// A reader has to look at the verdict first to know which form is valid.
struct tcf_classify_result {
    union {
        const tcf_classifier *goto_tp; // after a goto-chain verdict
        struct {
            unsigned long class_cookie;
            u32 classid;
        };
    };
};

// fn receives the walker itself, so a caller that needs more state can embed this record in a
// larger one and get back to it from the callback.
struct tcf_filter_walker {
    int stop;
    int skip;
    int count;
    bool nonempty;
    unsigned long cookie;
    int (*fn)(tcf_classifier *tp, void *filter, tcf_filter_walker *w);
};

// The default initializers let a kind name just the callbacks it has; the rest are null. head
// starts as two null pointers, which is not an empty list, so it can't be walked or unlinked
// before registration links it.
struct tcf_classifier_ops {
    list_head head = {nullptr, nullptr};
    char kind[16] = {};
    int (*classify)(skbuff *skb, const tcf_classifier *tp, tcf_classify_result *res) = nullptr;
    int (*init)(tcf_classifier *tp) = nullptr;
    void (*destroy)(tcf_classifier *tp, bool rtnl_held, netlink_ack_info *ack) = nullptr;
    void *(*get)(tcf_classifier *tp, u32 handle) = nullptr;
    void (*put)(tcf_classifier *tp, void *f) = nullptr;
    int (*change)(net_namespace *net, skbuff *in_skb, tcf_classifier *tp, unsigned long base, u32 handle,
                  const netlink_attribute **tca, void **arg, bool ovr, bool rtnl_held, netlink_ack_info *ack) = nullptr;
    int (*del)(tcf_classifier *tp, void *f, bool *last, bool rtnl_held, netlink_ack_info *ack) = nullptr;
    bool (*delete_empty)(tcf_classifier *tp) = nullptr;
    void (*walk)(tcf_classifier *tp, tcf_filter_walker *w, bool rtnl_held) = nullptr;
    int (*reoffload)(tcf_classifier *tp, bool add, flow_setup_cb_t cb, void *cb_priv, netlink_ack_info *ack) = nullptr;
    void (*hw_add)(tcf_classifier *tp, void *type_data) = nullptr;
    void (*hw_del)(tcf_classifier *tp, void *type_data) = nullptr;
    void (*bind_class)(void *f, u32 classid, unsigned long cl, void *q, unsigned long base) = nullptr;
    // The result is opaque to the framework. tmplt_destroy gets this pointer alone, without chain
    // or name space, so the private data must carry whatever its release needs.
    void *(*tmplt_create)(net_namespace *net, tcf_chain *chain, const netlink_attribute **tca,
                          netlink_ack_info *ack) = nullptr;
    void (*tmplt_destroy)(void *tmplt_priv) = nullptr;
    int (*dump)(net_namespace *net, tcf_classifier *tp, void *f, skbuff *skb, tc_msg_header *t, bool rtnl_held) = nullptr;
    int (*terse_dump)(net_namespace *net, tcf_classifier *tp, void *f, skbuff *skb, tc_msg_header *t,
                      bool rtnl_held) = nullptr;
    int (*tmplt_dump)(skbuff *skb, net_namespace *net, void *tmplt_priv) = nullptr;
    module *owner = nullptr;
    u32 flags = 0;
};
// A bit for tcf_classifier_ops::flags, clear by default, so a kind has to opt in. The rtnl_held
// arguments tell callbacks whether the configuration lock is held on the current call.
constexpr u32 TCF_PROTO_OPS_DOIT_UNLOCKED = 1;

struct tcf_classifier {
    tcf_classifier *next;
    void *root;
    // Has the signature of ops->classify; held here, it spares the packet path a load through ops.
    int (*classify)(skbuff *skb, const tcf_classifier *tp, tcf_classify_result *res);
    // Comparing with a host-order constant needs a conversion: on a little-endian machine 0x0003
    // in network order reads as 0x0300.
    u16 protocol; // network order; 0x0003 sees every packet
    // Priority 10 is held as 10 << 16 = 0x000a0000. Comparing the whole words gives the same order
    // as comparing the 16-bit priorities.
    u32 prio;     // upper 16 bits; the lower are zero
    void *data;
    const tcf_classifier_ops *ops;
    tcf_chain *chain;
    bool deleting;
    refcount_t refcnt;
    rcu_callback_node rcu;
    // Separate from next, so an instance can be in its block's proto_destroy_ht and on the chain's
    // list at the same time.
    hlist_node destroy_ht_node;
};

struct tcf_chain {
    sleep_mutex filter_chain_lock;
    tcf_classifier *filter_chain;
    list_head list;
    tcf_block *block;
    u32 index;
    // This count and action_refcnt are plain integers, unlike the refcount_t of blocks and
    // instances, so they must change under the block lock.
    unsigned int refcnt;
    unsigned int action_refcnt;
    bool explicitly_created;
    bool flushing;
    const tcf_classifier_ops *tmplt_ops;
    void *tmplt_priv;
    rcu_callback_node rcu;
};

constexpr unsigned int TCF_DESTROY_BUCKETS = 128;

struct tcf_block {
    sleep_mutex lock;
    list_head chain_list;
    u32 index;
    u32 classid;
    refcount_t refcnt;
    net_namespace *net;
    Qdisc *q;
    rw_sem cb_lock;
    flow_block flow_blk; // the bound driver callbacks
    list_head owner_list;
    bool keep_dst;
    u32 offloadcnt;
    unsigned int nooffloaddevcnt;
    unsigned int lockeddevcnt;
    // Gives direct access to one chain without walking chain_list. The list beside it has room for
    // several users, which a shared block needs.
    struct {
        tcf_chain *chain;
        list_head filter_chain_list;
    } chain0;
    rcu_callback_node rcu;
    hlist_head proto_destroy_ht[TCF_DESTROY_BUCKETS];
    sleep_mutex proto_destroy_lock;
};

using tcf_chain_head_change_t = void (*)(tcf_classifier *tp_head, void *priv);

// Given to tcf_block_get_ext and again to tcf_block_put_ext, so the binder must still be able to
// supply these values at teardown.
struct tcf_block_binding {
    u32 binder_type;
    tcf_chain_head_change_t chain_head_change;
    void *chain_head_change_priv;
    u32 block_index;
};
constexpr u32 TCF_BINDER_UNSPEC = 0;
constexpr u32 TCF_BINDER_CLSACT_INGRESS = 1;
constexpr u32 TCF_BINDER_CLSACT_EGRESS = 2;

[[nodiscard]] int register_tcf_proto_ops(tcf_classifier_ops *ops);
[[nodiscard]] int unregister_tcf_proto_ops(tcf_classifier_ops *ops);
// func runs from a workqueue after an RCU grace period, so it may sleep, which a plain RCU
// callback may not.
bool tcf_queue_work(rcu_work_item *rwork, work_func_t func);
const tcf_classifier_ops *tcf_proto_lookup_ops(const char *kind, bool rtnl_held, netlink_ack_info *ack);

[[nodiscard]] int tcf_block_get(tcf_block **p_block, tcf_classifier **p_filter_chain, Qdisc *q,
                                netlink_ack_info *ack);
[[nodiscard]] int tcf_block_get_ext(tcf_block **p_block, Qdisc *q, tcf_block_binding *ei, netlink_ack_info *ack);
void tcf_block_put(tcf_block *block);
void tcf_block_put_ext(tcf_block *block, Qdisc *q, tcf_block_binding *ei);
void tcf_block_netif_keep_dst(tcf_block *block);

tcf_chain *tcf_chain_get(tcf_block *block, u32 chain_index, bool create);
void tcf_chain_put(tcf_chain *chain);
// Pair this with tcf_chain_put_by_act, not tcf_chain_put: actions have a count of their own, and
// tcf_chain_held_by_acts_only relies on it.
tcf_chain *tcf_chain_get_by_act(tcf_block *block, u32 chain_index);
void tcf_chain_put_by_act(tcf_chain *chain);
tcf_chain *tcf_get_next_chain(tcf_block *block, tcf_chain *chain);
tcf_classifier *tcf_get_next_proto(tcf_chain *chain, tcf_classifier *tp, bool rtnl_held);

// Instances inside a chain (the filter requests' building blocks).
tcf_classifier *tcf_proto_create(const char *kind, u16 protocol, u32 prio, tcf_chain *chain, bool rtnl_held,
                                 netlink_ack_info *ack);
// pprev receives the address of a link, not an instance, so inserting or unlinking at the head
// needs no special case. With priorities 1 and 3 on the list, a search for 2 ends at the next
// field of the first instance. The address stays good only while the chain lock is held.
tcf_classifier *tcf_chain_tp_find(tcf_chain *chain, tcf_classifier ***pprev, u16 protocol, u32 prio,
                                  bool prio_allocate);
// The instance returned need not be tp_new, since another with the same protocol and priority may
// already be on the chain. Callers must carry on with the result.
tcf_classifier *tcf_chain_tp_insert_unique(tcf_chain *chain, tcf_classifier *tp_new, u16 protocol, u32 prio,
                                           bool rtnl_held);
void tcf_chain_tp_delete_empty(tcf_chain *chain, tcf_classifier *tp, bool rtnl_held, netlink_ack_info *ack);
void tcf_proto_put(tcf_classifier *tp, bool rtnl_held, netlink_ack_info *ack);
void tcf_chain_flush(tcf_chain *chain, bool rtnl_held);
// With the chain lock: enters the instance in the destroy table and takes
// it out of the list.
void tcf_chain_tp_unlink(tcf_chain *chain, tcf_classifier **pprev, tcf_classifier *tp);
// With the block lock.
tcf_chain *tcf_chain_lookup(tcf_block *block, u32 index);
tcf_chain *tcf_chain_create(tcf_block *block, u32 index);
bool tcf_chain_held_by_acts_only(const tcf_chain *chain);
void tcf_chain_put_explicitly_created(tcf_chain *chain);
// Whether requests of the kind may run without the configuration lock.
bool tcf_proto_is_unlocked(const char *kind);

// Shared blocks by index; the referenced form gives none for a block
// whose last reference is going.
tcf_block *tcf_block_lookup(net_namespace *net, u32 block_index);
tcf_block *tcf_block_refcnt_get(net_namespace *net, u32 block_index);
// Drops a request's reference (no qdisc, no offload unbind).
void tcf_block_release_ref(tcf_block *block, bool rtnl_held);

// Filter and chain messages of routing netlink.
constexpr int TC_MSG_NEW_FILTER = 44;
constexpr int TC_MSG_DEL_FILTER = 45;
constexpr int TC_MSG_GET_FILTER = 46;
constexpr int TC_MSG_NEW_CHAIN = 100;
constexpr int TC_MSG_DEL_CHAIN = 101;
constexpr int TC_MSG_GET_CHAIN = 102;
constexpr u32 TCA_DUMP_FLAGS_TERSE = 1;
// 28 bits, because a goto-chain verdict keeps its opcode in the top four. Chain 5 gives
// 0x20000005; an index of 0x10000000 would turn the opcode 2 into 3, and tc_act_is_goto_chain
// would no longer match.
constexpr u32 TC_CHAIN_INDEX_MAX = 0x0fffffff;
[[nodiscard]] int tc_new_tfilter(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack);
[[nodiscard]] int tc_del_tfilter(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack);
[[nodiscard]] int tc_get_tfilter(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack);
int tc_dump_tfilter(skbuff *skb, netlink_dump_context *cb);
[[nodiscard]] int tc_ctl_chain(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack);
int tc_dump_chain(skbuff *skb, netlink_dump_context *cb);
int tcf_fill_node(net_namespace *net, skbuff *skb, tcf_classifier *tp, tcf_block *block, Qdisc *q, u32 parent,
                  void *fh, u32 portid, u32 seq, u16 flags, int event, bool terse_dump, bool rtnl_held);
int tc_chain_notify(tcf_chain *chain, skbuff *oskb, u32 seq, u16 flags, int event, bool unicast,
                    netlink_ack_info *ack);
// Takes the template and index as values instead of the chain, so a caller can copy them out first
// and send the message once the chain is gone.
int tc_chain_notify_delete(const tcf_classifier_ops *tmplt_ops, void *tmplt_priv, u32 chain_index,
                           tcf_block *block, skbuff *oskb, u32 seq, u16 flags, bool unicast);

int tcf_classify(skbuff *skb, const tcf_classifier *tp, tcf_classify_result *res, bool compat_mode);
int tcf_classify_ingress(skbuff *skb, const tcf_block *ingress_block, const tcf_classifier *tp,
                         tcf_classify_result *res, bool compat_mode);

// Offload: binding blocks to devices, the callback calls a kind makes for
// a filter with its offload flags and in-hardware count, and the
// translation of a filter's actions.
constexpr u32 TCA_CLS_FLAGS_SKIP_HW = 1;
// These are bits that combine: 2 | 4 = 6 is a filter kept out of software and present in hardware.
// 1 | 2 = 3 would leave it nowhere to run.
constexpr u32 TCA_CLS_FLAGS_SKIP_SW = 2;
constexpr u32 TCA_CLS_FLAGS_IN_HW = 4;
[[nodiscard]] int tcf_block_offload_bind(tcf_block *block, Qdisc *q, tcf_block_binding *ei, netlink_ack_info *ack);
void tcf_block_offload_unbind(tcf_block *block, Qdisc *q, tcf_block_binding *ei);
int tc_setup_cb_call(tcf_block *block, int type, void *type_data, bool err_stop, bool rtnl_held);
int tc_setup_cb_add(tcf_block *block, tcf_classifier *tp, int type, void *type_data, bool err_stop, u32 *flags,
                    unsigned int *in_hw_count, bool rtnl_held);
// The old and new filters have separate flags and counts, because the old one's hardware state has
// to be taken back while the new one's is built up.
int tc_setup_cb_replace(tcf_block *block, tcf_classifier *tp, int type, void *type_data, bool err_stop,
                        u32 *old_flags, unsigned int *old_in_hw_count, u32 *new_flags, unsigned int *new_in_hw_count,
                        bool rtnl_held);
int tc_setup_cb_destroy(tcf_block *block, tcf_classifier *tp, int type, void *type_data, bool err_stop, u32 *flags,
                        unsigned int *in_hw_count, bool rtnl_held);
int tc_setup_cb_reoffload(tcf_block *block, tcf_classifier *tp, bool add, flow_setup_cb_t cb, int type,
                          void *type_data, void *cb_priv, u32 *flags, unsigned int *in_hw_count);
struct tcf_exts;
[[nodiscard]] int tc_setup_flow_action(flow_action_list *flow_action, const tcf_exts *exts);
void tc_cleanup_flow_action(flow_action_list *flow_action);

// The cast makes the shift bring in zeros, so a negative verdict such as -1 yields 15 and doesn't
// match, while 0x20000005 yields 2 and does. Small positive verdicts yield 0.
inline bool tc_act_is_goto_chain(int verdict) { return ((unsigned int)verdict >> 28) == 0x2; }
