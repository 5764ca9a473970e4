// Actions: the kinds registry, the common head of every action record, the
// per-namespace index tables, references and release, control values and
// running a filter's list of actions.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/idr.h>
#include <morvu/mutex.h>
#include <morvu/refcount.h>
#include <morvu/atomic.h>
#include <morvu/rcupdate.h>
#include <morvu/spinlock.h>
#include <net/sch_generic.h>
#include <net/pkt_cls.h>
#include <net/netlink.h>

// Lays out an action as a common head followed by its kind's private data, and declares the calls
// that make, find, run, dump and release actions. The head points to the kind's callback record
// and to an index table; tcf_action_net pairs such a table with its kind. Netlink attributes enter
// through the init calls and become arrays of action pointers, which the run, dump and release
// calls take. The cookie and the goto chain are read under RCU, so a replaced one must outlive its
// current readers.
struct net_namespace;
struct netlink_dump_context;
struct pernet_ops;
struct tcf_action;
struct tcf_action_kind_ops;

constexpr int TCA_ACT_MAX_PRIO = 32;
constexpr u32 TCA_ACT_FLAGS_NO_PERCPU_STATS = 1;
constexpr u8 TCA_ACT_HW_STATS_IMMEDIATE = 1;
constexpr u8 TCA_ACT_HW_STATS_DELAYED = 2;
// Both bits together: 1 | 2 = 3.
constexpr u8 TCA_ACT_HW_STATS_ANY = 3;
constexpr u32 TCA_ACT_COOKIE_MAX = 16;
// The type of an action made through a filter's old-style police attribute.
constexpr u32 TCA_OLD_COMPAT = 11;

// A control value carries its opcode in the top four bits and an operand in the other 28:
// 0x2000002A splits into 0x20000000 and 42.
constexpr u32 TC_ACT_EXT_OPCODE_MASK = 0xF0000000u;
constexpr u32 TC_ACT_EXT_VAL_MASK = 0x0FFFFFFFu;
// Nine bits admit 0 to 511, more than the 32 slots of an action array, so masking alone does not
// bound a jump.
constexpr u32 TC_ACT_JUMP_MASK = 0x1FFu;
// The cast comes before the mask so that negative codes work on plain bits: -1 gives 0xF0000000.
inline u32 tc_act_opcode(int v) { return (u32)v & TC_ACT_EXT_OPCODE_MASK; }
// Compares the opcode bits only, so the jump's operand does not affect the answer.
inline bool tc_act_is_jump(int v) { return tc_act_opcode(v) == (u32)TC_ACT_JUMP; }

// The lock is a sleeping mutex, so it must not be taken in atomic context.
struct tcf_idrinfo {
    sleep_mutex lock;
    idr action_idr;
    net_namespace *net;
};

struct tcf_action_net {
    tcf_idrinfo *idrinfo;
    const tcf_action_kind_ops *ops;
};

// The bytes sit behind a separate pointer, so releasing a cookie means releasing data as well as
// the record; the embedded node lets that wait for RCU readers.
struct tcf_action_cookie {
    u8 *data;
    u32 len;
    rcu_callback_node rcu;
};

struct tcf_action_times {
    u64 install;
    u64 lastuse;
    u64 expires;
    u64 firstuse;
};

// Every callback defaults to null, so a kind sets just those it has, and a caller must know that
// an optional one is set before calling it.
struct tcf_action_kind_ops {
    list_head head = {nullptr, nullptr};
    // Room for 15 characters and the terminating NUL.
    char kind[16] = {};
    u32 id = 0;
    size_t size = 0;
    module *owner = nullptr;
    int (*act)(skbuff *skb, const tcf_action *a, tcf_classify_result *res) = nullptr;
    int (*dump)(skbuff *skb, tcf_action *a, int bind, int ref) = nullptr;
    void (*cleanup)(tcf_action *a) = nullptr;
    int (*lookup)(net_namespace *net, tcf_action **a, u32 index) = nullptr;
    int (*init)(net_namespace *net, const netlink_attribute *nla, const netlink_attribute *est, tcf_action **a,
                bool ovr, bool bind, bool rtnl_held, tcf_classifier *tp, u32 flags, netlink_ack_info *ack) = nullptr;
    int (*walk)(net_namespace *net, skbuff *skb, netlink_dump_context *cb, int type,
                const tcf_action_kind_ops *ops, netlink_ack_info *ack) = nullptr;
    void (*stats_update)(tcf_action *a, u64 bytes, u64 packets, u64 drops, u64 lastuse, bool hw) = nullptr;
    size_t (*get_fill_size)(const tcf_action *a) = nullptr;
    // The callback also hands back, through destructor, the function for giving up the returned
    // device.
    net_device *(*get_dev)(const tcf_action *a, void (**destructor)(const void *)) = nullptr;
    void *(*get_psample_group)(const tcf_action *a, void (**destructor)(const void *)) = nullptr;
};

// The 8-byte alignment rounds the size of the head up to a multiple of 8, so the private area at a
// + 1 is 8-byte aligned too. An action's allocation must cover both the head and that area.
struct tcf_action {
    const tcf_action_kind_ops *ops;
    spinlock_t tcfa_lock; // a kind's configuration, as the offload translation reads it
    u32 type;
    tcf_idrinfo *idrinfo;
    u32 tcfa_index;
    refcount_t tcfa_refcnt;
    atomic_t tcfa_bindcnt;
    int tcfa_action;
    tcf_action_times tcfa_tm;
    qdisc_basic_stats tcfa_bstats;
    qdisc_basic_stats tcfa_bstats_hw;
    qdisc_queue_stats tcfa_qstats;
    rate_estimator *tcfa_rate_est;
    qdisc_basic_stats *cpu_bstats;
    qdisc_basic_stats *cpu_bstats_hw;
    qdisc_queue_stats *cpu_qstats;
    tcf_action_cookie *act_cookie; // RCU
    tcf_chain *goto_chain;         // RCU
    u32 tcfa_flags;
    u8 hw_stats;
    u8 used_hw_stats;
    // Tells whether used_hw_stats means anything; without it, a 0 there could be either a real
    // answer or no answer yet.
    bool used_hw_stats_valid;
} __attribute__((aligned(8)));

// The kind's private fields start right after the head.
template <typename T> inline T *tcf_action_priv(tcf_action *a) { return reinterpret_cast<T *>(a + 1); }

// The record is not const because its own list node links it into the registry, so it must stay in
// place until it is unregistered.
[[nodiscard]] int tcf_register_action(tcf_action_kind_ops *ops, pernet_ops *ops_net);
[[nodiscard]] int tcf_unregister_action(tcf_action_kind_ops *ops, pernet_ops *ops_net);
const tcf_action_kind_ops *tc_lookup_action_n(const char *kind);
const tcf_action_kind_ops *tc_lookup_action(const netlink_attribute *kind);

int tcf_action_exec(skbuff *skb, tcf_action **actions, int nr_actions, tcf_classify_result *res);
// This step can fail and reports through ack; tcf_action_set_ctrlact has no error return, so the
// value and chain are checked here first.
[[nodiscard]] int tcf_action_check_ctrlact(int action, tcf_classifier *tp, tcf_chain **newchain,
                                           netlink_ack_info *ack);
tcf_chain *tcf_action_set_ctrlact(tcf_action *a, int action, tcf_chain *goto_chain);

// Index tables.
[[nodiscard]] int tcf_idrinfo_init(tcf_action_net *tn, const tcf_action_kind_ops *ops, net_namespace *net);
void tcf_idrinfo_destroy(const tcf_action_kind_ops *ops, tcf_idrinfo *idrinfo);
bool tcf_idr_search(tcf_action_net *tn, tcf_action **a, u32 index);
// The index goes by address and may be changed, so read it back before passing it to
// tcf_idr_create, which takes it by value.
[[nodiscard]] int tcf_idr_check_alloc(tcf_action_net *tn, u32 *index, tcf_action **a, int bind);
[[nodiscard]] int tcf_idr_create(tcf_action_net *tn, u32 index, const netlink_attribute *est, tcf_action **a,
                                 const tcf_action_kind_ops *ops, int bind, bool cpustats, u32 flags);
// Has no cpustats argument, unlike tcf_idr_create; flags is where a caller can ask for no per-CPU
// counters.
[[nodiscard]] int tcf_idr_create_from_flags(tcf_action_net *tn, u32 index, const netlink_attribute *est,
                                            tcf_action **a, const tcf_action_kind_ops *ops, int bind, u32 flags);
void tcf_idr_cleanup(tcf_action_net *tn, u32 index);
int tcf_idr_release(tcf_action *a, bool bind);
// No count is passed, so unused slots of the array must not hold stray pointers.
void tcf_idr_insert_many(tcf_action **actions);
void tcf_action_update_stats(tcf_action *a, u64 bytes, u64 packets, u64 drops, bool hw);

// Releases of a filter's or a batch's array of up to 32 actions.
int tcf_action_destroy(tcf_action **actions, int bind);
void tcf_action_put_many(tcf_action **actions);
// Puts without unpinning the kind; 1 when the action was freed.
int __tcf_action_put(tcf_action *a, bool bind);
// Cleans up and frees an action already out of its table.
void tcf_action_free(tcf_action *a);
// Takes the address of the cookie pointer, so the new cookie can be put in place while RCU readers
// may still hold the old one.
void tcf_set_action_cookie(tcf_action_cookie **old_cookie, tcf_action_cookie *new_cookie);

// Action messages of routing netlink.
struct tc_action_msg_header {
    u8 tca_family;
    u8 tca_pad1;
    u16 tca_pad2;
};
// The header is a message format: 1 + 1 + 2 bytes with the padding spelled out.
static_assert(sizeof(tc_action_msg_header) == 4);
constexpr int TC_MSG_NEW_ACTION = 48;
constexpr int TC_MSG_DEL_ACTION = 49;
constexpr int TC_MSG_GET_ACTION = 50;
// TCA_ROOT_MAX is 4, the highest type and not the count, so a table indexed by type needs 5 slots.
enum : int { TCA_ROOT_UNSPEC, TCA_ROOT_TAB, TCA_ROOT_FLAGS, TCA_ROOT_COUNT, TCA_ROOT_TIME_DELTA, TCA_ROOT_MAX = TCA_ROOT_TIME_DELTA };
constexpr int TCA_ACT_TAB = 1;
constexpr u32 TCA_FLAG_LARGE_DUMP_ON = 1;
// These numbers appear in messages, so existing entries must keep their order; a new one goes
// after the last, and TCA_ACT_MAX moves with it.
enum : int {
    TCA_ACT_UNSPEC,
    TCA_ACT_KIND,
    TCA_ACT_OPTIONS,
    TCA_ACT_INDEX,
    TCA_ACT_STATS,
    TCA_ACT_PAD,
    TCA_ACT_COOKIE,
    TCA_ACT_FLAGS,
    TCA_ACT_HW_STATS,
    TCA_ACT_USED_HW_STATS,
    TCA_ACT_IN_HW_COUNT,
    TCA_ACT_MAX = TCA_ACT_IN_HW_COUNT,
};
// The same number as TCA_ACT_COOKIE, so only the kind of message tells them apart.
constexpr int TCA_FCNT = 6; // flushed count in a flush notification

[[nodiscard]] int tc_action_request(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack);
int tc_action_dump(skbuff *skb, netlink_dump_context *cb);
int tcf_action_dump_1(skbuff *skb, tcf_action *a, int bind, int ref);
// Has the parameters of a kind's walk callback except the first: the callback gets a namespace and
// must find its tcf_action_net before calling this.
int tcf_generic_walker(tcf_action_net *tn, skbuff *skb, netlink_dump_context *cb, int type,
                       const tcf_action_kind_ops *ops, netlink_ack_info *ack);
// Loads a kind by name (old-style police) or from an action attribute.
const tcf_action_kind_ops *tc_action_load_ops(const char *name, const netlink_attribute *nla, bool rtnl_held,
                                              netlink_ack_info *ack);
tcf_action *tcf_action_init_1(net_namespace *net, tcf_classifier *tp, const netlink_attribute *nla,
                              const netlink_attribute *est, const char *name, bool ovr, bool bind,
                              const tcf_action_kind_ops *ops, int *init_res, bool rtnl_held,
                              netlink_ack_info *ack);
// init_res runs parallel to actions, so both arrays need room for the whole batch.
[[nodiscard]] int tcf_action_init(net_namespace *net, tcf_classifier *tp, const netlink_attribute *nla,
                                  const netlink_attribute *est, const char *name, bool ovr, bool bind,
                                  tcf_action **actions, int init_res[], size_t *attr_size, bool rtnl_held,
                                  netlink_ack_info *ack);
int tcf_action_dump(skbuff *skb, tcf_action **actions, int bind, int ref, bool terse);
int tcf_action_copy_stats(skbuff *skb, tcf_action *a, int compat_mode);
size_t tcf_action_fill_size(const tcf_action *a);
// How many times a creation batch is replayed at most.
constexpr int TCA_ACT_MAX_REPLAY = 10;
int tc_action_init();

// What the flow-action count reads of the header-edit kind (kind id 7):
// its private area starts with the key count and the key arrays.
constexpr u32 TCA_ID_HEADER_EDIT = 7;
struct tc_header_edit_key {
    u32 mask;
    u32 val;
    u32 off;
    u32 at;
    u32 offmask;
    u32 shift;
};
static_assert(sizeof(tc_header_edit_key) == 24);
struct tc_header_edit_key_ex {
    u32 htype;
    u32 cmd;
};
static_assert(sizeof(tc_header_edit_key_ex) == 8);
// Reached by casting the private area, which checks nothing, so the kind id must be known to be 7
// first. The field order must match the start of that kind's own data.
struct tcf_header_edit_params {
    u8 nkeys;
    // With nkeys = 3 this array takes 3 * 24 = 72 bytes, and keys_ex, when present, 3 * 8 = 24.
    tc_header_edit_key *keys;
    tc_header_edit_key_ex *keys_ex;
};
