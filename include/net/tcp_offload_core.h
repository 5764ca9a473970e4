// TCP's segmenting and merging cores, which the IPv4 and IPv6 offload
// records call once their own layer is done. They belong to the TCP core.
#pragma once
#include <morvu/types.h>

struct skbuff;
struct list_head;

// Cuts a TCP packet (data at the TCP header, checksum partial) into
// segments of the segment size: a list, none, or an error pointer.
skbuff *tcp_gso_segment_core(skbuff *skb, u64 features);
// Merges a received segment whose checksum was checked into a held packet
// of its flow; returns the held packet to complete now, or none.
skbuff *tcp_gro_receive_core(list_head *head, skbuff *skb);
// Finishes a merged TCP packet whose checksum field holds the seed.
int tcp_gro_complete(skbuff *skb);

// False while the kernel has no TCP core: the TCP offload records stay
// out of the tables.
extern const bool tcp_offload_core_present;
