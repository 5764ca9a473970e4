// Packets a hook handed to the name space's queue handler, and their way
// back through nf_reinject.
#pragma once
#include <net/netfilter.h>

struct nf_queue_entry {
    list_head list; // the handler's
    skbuff *skb;
    u32 id;
    unsigned int hook_index; // of the hook that queued it
    net_device *physin;
    net_device *physout;
    nf_hook_context state;
    u16 size; // the record and its route key
    // The route key (IPv4 or IPv6) follows the record.
};

struct nf_queue_route_key_ipv4 {
    u32 daddr; // network order
    u32 saddr;
    u8 tos;
    u32 mark;
};

struct nf_queue_route_key_ipv6 {
    u8 daddr[16];
    u8 saddr[16];
    u32 mark;
};

inline void *nf_queue_entry_reroute(nf_queue_entry *entry) { return entry + 1; }

struct nf_queue_handler {
    int (*outfn)(nf_queue_entry *entry, unsigned int queuenum);
    void (*nf_hook_drop)(net_namespace *net);
};

void nf_register_queue_handler(net_namespace *net, const nf_queue_handler *qh);
void nf_unregister_queue_handler(net_namespace *net);
void nf_queue_nf_hook_drop(net_namespace *net);
// 0: queued, or failed and freed; 1: no handler and the bypass bit set.
int nf_queue(skbuff *skb, const nf_hook_context *state, unsigned int index, unsigned int verdict);
void nf_reinject(nf_queue_entry *entry, unsigned int verdict);
[[nodiscard]] bool nf_queue_entry_get_refs(nf_queue_entry *entry);
void nf_queue_entry_free(nf_queue_entry *entry);
