// The neutral vocabulary of hardware offload: rules made of a dissector
// match and an action list, action cookies, the callback records through
// which drivers join a filter block, and the registry of indirect drivers.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <net/flow_dissector.h>

// A rule joins a match, whose key and mask records are described by one dissector description,
// with a counted array of actions stored in the same allocation. A filter block keeps a list of
// callback records, and a flow_block_offload carries one bind or unbind request to the code that
// adds or removes them. Direct drivers work on a block through the flow_block_cb calls, while
// indirect ones register a callback that is handed the device and its Qdisc as arguments.
struct net_device;
struct net_namespace;
struct netlink_ack_info;
struct Qdisc;

// Neither mask nor key has a type of its own: both are raw records that only make sense through
// the offsets in dissector, so the three pointers have to stay together.
struct flow_match {
    const flow_dissector_desc *dissector;
    void *mask;
    void *key;
};

// The caller casts both pointers to the key struct that belongs to the getter it used, for example
// flow_dissector_key_ports after flow_rule_match_ports. Nothing here checks that the cast fits.
struct flow_match_view {
    void *key;
    void *mask;
};

// Values after the first are implicit and run up to 28 for FLOW_ACTION_GATE, so an insertion in
// the middle renumbers everything behind it. A zero-filled entry reads as FLOW_ACTION_ACCEPT.
enum flow_action_id : u32 {
    FLOW_ACTION_ACCEPT = 0,
    FLOW_ACTION_DROP,
    FLOW_ACTION_TRAP,
    FLOW_ACTION_GOTO,
    FLOW_ACTION_REDIRECT,
    FLOW_ACTION_MIRRED,
    FLOW_ACTION_REDIRECT_INGRESS,
    FLOW_ACTION_MIRRED_INGRESS,
    FLOW_ACTION_VLAN_PUSH,
    FLOW_ACTION_VLAN_POP,
    FLOW_ACTION_VLAN_MANGLE,
    FLOW_ACTION_TUNNEL_ENCAP,
    FLOW_ACTION_TUNNEL_DECAP,
    FLOW_ACTION_MANGLE,
    FLOW_ACTION_ADD,
    FLOW_ACTION_CSUM,
    FLOW_ACTION_MARK,
    FLOW_ACTION_PTYPE,
    FLOW_ACTION_PRIORITY,
    FLOW_ACTION_WAKE,
    FLOW_ACTION_QUEUE,
    FLOW_ACTION_SAMPLE,
    FLOW_ACTION_POLICE,
    FLOW_ACTION_CT,
    FLOW_ACTION_CT_METADATA,
    FLOW_ACTION_MPLS_PUSH,
    FLOW_ACTION_MPLS_POP,
    FLOW_ACTION_MPLS_MANGLE,
    FLOW_ACTION_GATE,
};

// Hardware-statistics modes of an entry.
constexpr u32 FLOW_ACTION_HW_STATS_IMMEDIATE = 1;
constexpr u32 FLOW_ACTION_HW_STATS_DELAYED = 2;
// Both kinds of counting at once: 1 | 2 = 3.
constexpr u32 FLOW_ACTION_HW_STATS_ANY = 3;
constexpr u32 FLOW_ACTION_HW_STATS_DISABLED = 4;
// All three bits, 1 | 2 | 4 = 7. A bare test of the DISABLED bit is therefore true for this value
// as well, so compare the whole value to tell the two apart.
constexpr u32 FLOW_ACTION_HW_STATS_DONT_CARE = 7;

// The bytes follow the length in the same allocation and sizeof leaves them out: a 16-byte cookie
// needs 4 + 16 = 20 bytes. Assigning one struct to another copies the length but not the bytes.
struct flow_action_cookie {
    u32 cookie_len;
    u8 cookie[];
};

struct flow_action_gate_entry {
    u8 gate_state;
    u32 interval;
    s32 ipv;
    s32 maxoctets;
};

// The id decides which union member is meaningful. It is a plain u32, so the compiler does not
// complain about values outside flow_action_id.
struct flow_action_entry {
    u32 id;
    u32 hw_stats;
    // The function receives only the pointer stored beside it, so the two fields have to be set as
    // a pair.
    void (*destructor)(const void *priv);
    const void *destructor_priv;
    // These members overlap, so read one only after checking id: with csum_flags set to 5, mark
    // reads 5 too. Setting up a second member destroys the first.
    union {
        u32 chain_index;
        net_device *dev;
        struct {
            u16 vid;
            u16 proto; // network order
            u8 prio;
        } vlan;
        // Plain assignment of an entry duplicates this pointer, not what it points to, and leaves
        // two entries claiming one copy.
        void *tunnel; // a copy the entry owns
        struct {
            u32 htype;
            u32 offset;
            u32 mask;
            u32 val;
        } mangle;
        u32 csum_flags;
        u32 mark;
        u16 ptype;
        u32 priority;
        struct {
            u32 ctx;
            u32 index;
            u8 vf;
        } queue;
        struct {
            void *psample_group;
            u32 rate;
            u32 trunc_size;
            bool truncate;
        } sample;
        struct {
            u32 index;
            u32 burst;
            u64 rate_bytes_ps;
            u32 mtu;
        } police;
        struct {
            int action;
            u16 zone;
            void *flow_table;
        } ct;
        struct {
            u32 label;
            u16 proto; // network order
            u8 tc;
            u8 bos;
            u8 ttl;
        } mpls_push;
        struct {
            u16 proto; // network order
        } mpls_pop;
        struct {
            u32 label;
            u8 tc;
            u8 bos;
            u8 ttl;
        } mpls_mangle;
        struct {
            u32 index;
            s32 prio;
            u64 basetime;
            u64 cycletime;
            u64 cycletimeext;
            // Gives the length of the separate array at entries; the two must change together.
            u32 num_entries;
            flow_action_gate_entry *entries;
        } gate;
    };
    // Kept outside the union, so it can accompany an action of any kind.
    flow_action_cookie *cookie;
};

// Valid indexes run from 0 to num_entries - 1. The array has no room of its own in sizeof, so a
// list declared as a plain variable can hold no entries.
struct flow_action_list {
    unsigned int num_entries;
    flow_action_entry entries[];
};

struct flow_rule {
    flow_match match;
    flow_action_list action; // must stay last: the entries follow
};

// The actions sit in the tail of the rule itself, so num_actions settles the capacity for good; a
// longer list needs a new rule.
flow_rule *flow_rule_alloc(unsigned int num_actions);

// The getters return nothing, so they cannot report that a rule lacks a key kind. Ask
// dissector_uses_key on rule->match.dissector first: for ports, key id 4, it tests bit 0x10 of
// used_keys.
void flow_rule_match_control(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_basic(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_ipv4_addrs(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_ipv6_addrs(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_ports(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_icmp(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_eth_addrs(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_vlan(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_enc_keyid(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_enc_ipv4_addrs(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_enc_ipv6_addrs(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_enc_control(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_enc_ports(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_mpls(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_tcp(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_ip(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_cvlan(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_enc_ip(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_enc_opts(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_meta(const flow_rule *rule, flow_match_view *out);
void flow_rule_match_ct(const flow_rule *rule, flow_match_view *out);

// The cookie holds its bytes inline, so the result does not point into data.
flow_action_cookie *flow_action_cookie_create(const void *data, unsigned int len, gfp_t gfp);
void flow_action_cookie_destroy(flow_action_cookie *cookie);

// Block callbacks.
using flow_setup_cb_t = int (*)(int type, void *type_data, void *cb_priv);

struct flow_block {
    list_head cb_list;
};

// Declared ahead of the struct because the cleanup type takes a pointer to it and the struct in
// turn stores a cleanup function.
struct flow_block_cb;
using flow_indr_cleanup_t = void (*)(flow_block_cb *block_cb);

// The three list nodes let one record sit on several lists at the same time. It has to be off all
// of them before its memory goes, or the neighbours keep pointing at freed memory.
struct flow_block_cb {
    list_head driver_list;
    list_head list;
    flow_setup_cb_t cb;
    // Together with cb this is what flow_block_cb_lookup searches by; cb_priv takes no part. One
    // function can thus serve several bindings as long as their identities differ.
    void *cb_ident;
    void *cb_priv;
    void (*release)(void *cb_priv);
    struct {
        list_head list;
        net_device *dev;
        Qdisc *sch;
        u32 binder_type;
        void *data;
        // Separate from the outer cb_priv: flow_indr_block_cb_alloc takes this one as
        // indr_cb_priv.
        void *cb_priv;
        flow_indr_cleanup_t cleanup;
    } indr;
    // A plain integer, not an atomic, so changes to it need serialising by the callers.
    unsigned int refcnt;
};

constexpr int TC_SETUP_BLOCK = 5;
constexpr u32 FLOW_BLOCK_BIND = 0;
constexpr u32 FLOW_BLOCK_UNBIND = 1;

// The request embeds cb_list but only points at the lists behind driver_block_list and
// cb_list_head, which must stay alive while it is in use.
struct flow_block_offload {
    u32 command;
    u32 binder_type;
    bool block_shared;
    bool unlocked_driver_cb;
    net_namespace *net;
    flow_block *block;
    list_head cb_list;
    list_head *driver_block_list;
    netlink_ack_info *extack;
    Qdisc *sch;
    list_head *cb_list_head;
};

flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t cb, void *cb_ident, void *cb_priv, void (*release)(void *cb_priv));
void flow_block_cb_free(flow_block_cb *block_cb);
flow_block_cb *flow_block_cb_lookup(flow_block *block, flow_setup_cb_t cb, void *cb_ident);
void *flow_block_cb_priv(flow_block_cb *block_cb);
void flow_block_cb_incref(flow_block_cb *block_cb);
unsigned int flow_block_cb_decref(flow_block_cb *block_cb);
// Looks through a driver's own list instead of one block, so the question covers whatever bindings
// that list holds.
bool flow_block_cb_is_busy(flow_setup_cb_t cb, void *cb_ident, list_head *driver_block_list);
// One call serves both directions, with f->command telling bind from unbind.
[[nodiscard]] int flow_block_cb_setup_simple(flow_block_offload *f, list_head *driver_block_list, flow_setup_cb_t cb,
                                             void *cb_ident, void *cb_priv, bool ingress_only);

// Indirect drivers.
using flow_indr_block_bind_cb_t = int (*)(net_device *dev, Qdisc *sch, void *cb_priv, int type, void *type_data,
                                          void *data, flow_indr_cleanup_t cleanup);

[[nodiscard]] int flow_indr_dev_register(flow_indr_block_bind_cb_t cb, void *cb_priv);
// Takes the same cb and cb_priv as the registration, so a driver must keep both until it leaves.
void flow_indr_dev_unregister(flow_indr_block_bind_cb_t cb, void *cb_priv, void (*release)(void *cb_priv));
bool flow_indr_dev_exists();
flow_block_cb *flow_indr_block_cb_alloc(flow_setup_cb_t cb, void *cb_ident, void *cb_priv,
                                        void (*release)(void *cb_priv), flow_block_offload *bo, net_device *dev,
                                        Qdisc *sch, void *data, void *indr_cb_priv, flow_indr_cleanup_t cleanup);
// The device, Qdisc, type and cleanup given here match parameters of flow_indr_block_bind_cb_t,
// the form in which an indirect driver receives a request.
int flow_indr_dev_setup_offload(net_device *dev, Qdisc *sch, int type, void *data, flow_block_offload *bo,
                                flow_indr_cleanup_t cleanup);
