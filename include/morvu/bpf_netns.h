// Programs attached to a network name space: the flow dissector (one
// program, attached directly or through a link) and socket lookup (links
// only, up to 64), with the run arrays the network code walks under RCU.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/bpf_prog.h>

struct net_namespace;
struct bpf_effective_prog_array;

enum netns_bpf_attach_type : int {
    NETNS_BPF_INVALID = -1,
    NETNS_BPF_FLOW_DISSECTOR = 0,
    NETNS_BPF_SK_LOOKUP = 1,
    MAX_NETNS_BPF_ATTACH_TYPE = 2,
};

constexpr u32 BPF_FLOW_DISSECTOR = 17;
constexpr u32 BPF_SK_LOOKUP = 36;

// The BPF part of every name space, in its private area.
struct netns_bpf_state {
    bpf_effective_prog_array *run_array[MAX_NETNS_BPF_ATTACH_TYPE];
    bpf_prog *progs[MAX_NETNS_BPF_ATTACH_TYPE];
    list_head links[MAX_NETNS_BPF_ATTACH_TYPE];
};

// A link of type 5; its namespace is held without a reference and is none
// once the link is detached or the name space goes away.
struct netns_bpf_link {
    bpf_attach_link link;
    u32 type;
    int netns_type;
    net_namespace *net;
    list_head node;
};

extern sleep_mutex netns_bpf_lock;
// Socket-lookup links attached in all name spaces; programs run only
// while it is above zero.
extern int bpf_sk_lookup_enabled;

constexpr netns_bpf_attach_type to_netns_bpf_attach_type(u32 attach_type)
{
    return attach_type == BPF_FLOW_DISSECTOR ? NETNS_BPF_FLOW_DISSECTOR
           : attach_type == BPF_SK_LOOKUP    ? NETNS_BPF_SK_LOOKUP
                                             : NETNS_BPF_INVALID;
}

// The name space's BPF part; none before netns_bpf_init ran.
netns_bpf_state *netns_bpf(const net_namespace *ns);
// The run array of an attach point (read under RCU), or none.
bpf_effective_prog_array *netns_bpf_run_array(const net_namespace *ns, netns_bpf_attach_type type);

// The commands with the name space already chosen (the bpf(2) entries
// find it from the caller or a descriptor).
[[nodiscard]] int netns_bpf_attach_in(net_namespace *ns, u32 attach_type, bpf_prog *prog);
[[nodiscard]] int netns_bpf_detach_in(net_namespace *ns, u32 attach_type, bpf_prog *prog);
[[nodiscard]] int netns_bpf_query_in(net_namespace *ns, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);

[[nodiscard]] int netns_bpf_init();
