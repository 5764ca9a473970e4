// Reuse-port selection programs: the record one run hands them, the run
// itself and the selection helper's body.
#pragma once
#include <morvu/types.h>

struct bpf_prog;
struct bpf_map;
struct sock;
struct skbuff;

constexpr u32 BPF_PROG_TYPE_SK_REUSEPORT = 21;

struct sk_reuseport_kern {
    skbuff *skb;
    sock *sk;
    sock *selected_sk;
    void *data_end;
    u32 hash;
    u32 reuseport_id;
    u32 bind_inany;
};

// reuseport_context, 40 bytes.
constexpr int RP_CTX_DATA = 0, RP_CTX_DATA_END = 8, RP_CTX_LEN = 16, RP_CTX_ETH_PROTOCOL = 20,
              RP_CTX_IP_PROTOCOL = 24, RP_CTX_BIND_INANY = 28, RP_CTX_HASH = 32, RP_CTX_SIZE = 40;

// The chosen member, null to let the group hash, or -ECONNREFUSED as an
// error pointer when the program refused the packet.
sock *reuseport_run_prog(sock *sk, const bpf_prog *prog, skbuff *skb, u32 hash, int hdr_len);
long bpf_sk_select_reuseport(sk_reuseport_kern *ctx, bpf_map *map, const void *key, u64 flags);
