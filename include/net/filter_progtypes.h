// The networking program types: their numbers, the offsets of the
// packet and XDP contexts as programs see them, and the types' verifier
// and run records.
#pragma once
#include <morvu/types.h>

struct bpf_verifier_operations;
struct bpf_prog_run_ops;

constexpr u32 BPF_PROG_TYPE_SCHED_CLS = 3;
constexpr u32 BPF_PROG_TYPE_SCHED_ACT = 4;
constexpr u32 BPF_PROG_TYPE_XDP = 6;
constexpr u32 BPF_PROG_TYPE_CGROUP_SKB = 8;
constexpr u32 BPF_PROG_TYPE_LWT_IN = 10;
constexpr u32 BPF_PROG_TYPE_LWT_OUT = 11;
constexpr u32 BPF_PROG_TYPE_LWT_XMIT = 12;
constexpr u32 BPF_PROG_TYPE_CGROUP_SOCK_ADDR = 18;
constexpr u32 BPF_PROG_TYPE_FLOW_DISSECTOR = 22;
constexpr u32 BPF_PROG_TYPE_SK_LOOKUP = 30;

// packet_context, 184 bytes.
constexpr int SKB_CTX_LEN = 0, SKB_CTX_PKT_TYPE = 4, SKB_CTX_MARK = 8, SKB_CTX_QUEUE_MAPPING = 12,
              SKB_CTX_PROTOCOL = 16, SKB_CTX_VLAN_PRESENT = 20, SKB_CTX_VLAN_TCI = 24, SKB_CTX_VLAN_PROTO = 28,
              SKB_CTX_PRIORITY = 32, SKB_CTX_INGRESS_IFINDEX = 36, SKB_CTX_IFINDEX = 40, SKB_CTX_TC_INDEX = 44,
              SKB_CTX_CB = 48, SKB_CTX_HASH = 68, SKB_CTX_TC_CLASSID = 72, SKB_CTX_DATA = 76,
              SKB_CTX_DATA_END = 80, SKB_CTX_NAPI_ID = 84, SKB_CTX_FAMILY = 88, SKB_CTX_REMOTE_IP4 = 92,
              SKB_CTX_LOCAL_IP4 = 96, SKB_CTX_REMOTE_IP6 = 100, SKB_CTX_LOCAL_IP6 = 116, SKB_CTX_REMOTE_PORT = 132,
              SKB_CTX_LOCAL_PORT = 136, SKB_CTX_DATA_META = 140, SKB_CTX_FLOW_KEYS = 144, SKB_CTX_TSTAMP = 152,
              SKB_CTX_WIRE_LEN = 160, SKB_CTX_GSO_SEGS = 164, SKB_CTX_SK = 168, SKB_CTX_GSO_SIZE = 176;

// xdp_context, 24 bytes of 4-byte fields.
constexpr int XDP_CTX_DATA = 0, XDP_CTX_DATA_END = 4, XDP_CTX_DATA_META = 8, XDP_CTX_INGRESS_IFINDEX = 12,
              XDP_CTX_RX_QUEUE_INDEX = 16, XDP_CTX_EGRESS_IFINDEX = 20, XDP_CTX_SIZE = 24;

// socket_address_context, 72 bytes.
constexpr int SOCK_ADDR_CTX_USER_FAMILY = 0, SOCK_ADDR_CTX_USER_IP4 = 4, SOCK_ADDR_CTX_USER_IP6 = 8,
              SOCK_ADDR_CTX_USER_PORT = 24, SOCK_ADDR_CTX_FAMILY = 28, SOCK_ADDR_CTX_TYPE = 32,
              SOCK_ADDR_CTX_PROTOCOL = 36, SOCK_ADDR_CTX_MSG_SRC_IP4 = 40, SOCK_ADDR_CTX_MSG_SRC_IP6 = 44,
              SOCK_ADDR_CTX_SK = 64, SOCK_ADDR_CTX_SIZE = 72;

// socket_context: the socket view of cgroup socket programs, 80 bytes.
constexpr int SOCK_CTX_BOUND_DEV_IF = 0, SOCK_CTX_FAMILY = 4, SOCK_CTX_TYPE = 8, SOCK_CTX_PROTOCOL = 12,
              SOCK_CTX_MARK = 16, SOCK_CTX_PRIORITY = 20, SOCK_CTX_SRC_IP4 = 24, SOCK_CTX_SRC_IP6 = 28,
              SOCK_CTX_SRC_PORT = 44, SOCK_CTX_DST_PORT = 48, SOCK_CTX_DST_IP4 = 52, SOCK_CTX_DST_IP6 = 56,
              SOCK_CTX_STATE = 72, SOCK_CTX_RX_QUEUE_MAPPING = 76, SOCK_CTX_SIZE = 80;

extern const bpf_verifier_operations cg_sock_verifier_ops;
extern const bpf_prog_run_ops cg_sock_prog_ops;
extern const bpf_verifier_operations sock_addr_verifier_ops;
extern const bpf_prog_run_ops sock_addr_prog_ops;
extern const bpf_verifier_operations sk_lookup_verifier_ops;
extern const bpf_prog_run_ops sk_lookup_prog_ops;
extern const bpf_verifier_operations flow_dissector_verifier_ops;
extern const bpf_prog_run_ops flow_dissector_prog_ops;
extern const bpf_verifier_operations sk_reuseport_verifier_ops;
extern const bpf_prog_run_ops sk_reuseport_prog_ops;

extern const bpf_verifier_operations tc_cls_act_verifier_ops, xdp_verifier_ops, lwt_out_verifier_ops,
    lwt_xmit_verifier_ops;
extern const bpf_prog_run_ops tc_cls_act_prog_ops, xdp_prog_ops, lwt_prog_ops;
