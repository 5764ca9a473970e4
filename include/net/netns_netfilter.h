// The netfilter block of a network name space: the hook lists of the
// families with fixed hook points, the queue handler, the logger bindings
// and the /proc and sysctl entries.
#pragma once

struct nf_hook_entries;
struct nf_queue_handler;
struct nf_logger;
struct proc_dir_entry;
struct sysctl_table_header;

constexpr unsigned int NF_PROTO_SLOTS = 13;

struct netfilter_ns_state {
    proc_dir_entry *proc_netfilter;
    const nf_queue_handler *queue_handler;
    const nf_logger *nf_loggers[NF_PROTO_SLOTS];
    sysctl_table_header *nf_log_dir_header;
    // A null list has no entries: the owner of the point skips the call.
    nf_hook_entries *hooks_ipv4[5];
    nf_hook_entries *hooks_ipv6[5];
    nf_hook_entries *hooks_arp[3];
    nf_hook_entries *hooks_bridge[5];
};
