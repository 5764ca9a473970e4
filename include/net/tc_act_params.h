// What an action kind taking part in hardware offload exposes of its
// configuration: the translation to flow actions reads these records at
// the start of the kind's private area (the header-edit record is in
// act_api.h). The kinds themselves are modules.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <net/act_api.h>

constexpr u32 TCA_ID_POLICE = 1;
constexpr u32 TCA_ID_GACT = 5;
constexpr u32 TCA_ID_MIRRED = 8;
constexpr u32 TCA_ID_SKBEDIT = 11;
constexpr u32 TCA_ID_VLAN = 12;
constexpr u32 TCA_ID_CSUM = 16;
constexpr u32 TCA_ID_TUNNEL_KEY = 17;
constexpr u32 TCA_ID_SAMPLE = 26;
constexpr u32 TCA_ID_MPLS = 28;
constexpr u32 TCA_ID_CT = 29;
constexpr u32 TCA_ID_GATE = 30;

// Mirror/redirect modes.
constexpr int TCA_EGRESS_REDIR = 1;
constexpr int TCA_EGRESS_MIRROR = 2;
constexpr int TCA_INGRESS_REDIR = 3;
constexpr int TCA_INGRESS_MIRROR = 4;
struct tcf_mirred_params {
    int eaction;
};

// Operations of the VLAN, tunnel-key and MPLS kinds.
constexpr int TCA_VLAN_ACT_POP = 1;
constexpr int TCA_VLAN_ACT_PUSH = 2;
constexpr int TCA_VLAN_ACT_MODIFY = 3;
struct tcf_vlan_params {
    int action;
    u16 push_vid;
    u16 push_proto; // network order
    u8 push_prio;
};

constexpr int TCA_TUNNEL_KEY_ACT_SET = 1;
constexpr int TCA_TUNNEL_KEY_ACT_RELEASE = 2;
constexpr unsigned int TUNNEL_INFO_FIXED_SIZE = 72;
struct tcf_tunnel_key_params {
    int action;
    const void *info; // the fixed part, then options_len bytes of options
    u32 options_len;
};

constexpr int TCA_MPLS_ACT_POP = 1;
constexpr int TCA_MPLS_ACT_PUSH = 2;
constexpr int TCA_MPLS_ACT_MODIFY = 3;
struct tcf_mpls_params {
    int action;
    u32 label;
    u16 proto; // network order
    u8 tc;
    u8 bos;
    u8 ttl;
};

struct tcf_csum_params {
    u32 update_flags;
};

// The packet-edit kind's edit set.
constexpr u32 SKBEDIT_F_PRIORITY = 1;
constexpr u32 SKBEDIT_F_MARK = 4;
constexpr u32 SKBEDIT_F_PTYPE = 8;
struct tcf_skbedit_params {
    u32 flags;
    u32 mark;
    u16 ptype;
    u32 priority;
};

struct tcf_sample_params {
    u32 rate;
    u32 trunc_size;
    bool truncate;
};

struct tcf_police_params {
    u64 burst_ns;
    u64 rate_bytes_ps;
    u32 mtu;
};

struct tcf_ct_params {
    u16 action;
    u16 zone;
    void *flow_table;
};

struct tcf_gate_entry {
    list_head list;
    u8 gate_state;
    u32 interval;
    s32 ipv;
    s32 maxoctets;
};
struct tcf_gate_params {
    s32 prio;
    u64 base_time;
    u64 cycle_time;
    u64 cycle_time_ext;
    u32 num_entries;
    list_head entries;
};
