// The IPv6 layer of segmentation and receive coalescing: the handler of
// EtherType 0x86DD, the next-header records it walks through (TCP, the
// steppable extension headers, the IPv4- and IPv6-in-IPv6 tunnels), the
// IPv6-in-IPv4 record, and UDP's record over IPv6.
#pragma once
#include <net/protocol.h>

struct skbuff;
struct list_head;

// An offload record's flag: the IPv6 walk may step over this header.
constexpr u32 INET6_PROTO_GSO_EXTHDR = 0x1;

int ipv6_offload_init();
int tcpv6_offload_init();
int ipv6_exthdrs_offload_init();

// Steps over steppable extension headers at the packet's data and returns
// the number of the first header that is not one.
int ipv6_gso_pull_exthdrs(skbuff *skb, int proto);
skbuff *ipv6_gso_segment(skbuff *skb, u64 features);
skbuff *ipv6_gro_receive(list_head *head, skbuff *skb);
int ipv6_gro_complete(skbuff *skb, int nhoff);

skbuff *ip4in6_gso_segment(skbuff *skb, u64 features);
skbuff *ip4in6_gro_receive(list_head *head, skbuff *skb);
int ip4in6_gro_complete(skbuff *skb, int nhoff);
skbuff *ip6in6_gso_segment(skbuff *skb, u64 features);
skbuff *ip6_tunnel_gro_receive(list_head *head, skbuff *skb);
int ip6in6_gro_complete(skbuff *skb, int nhoff);
skbuff *ip6in4_gso_segment(skbuff *skb, u64 features);
int ip6in4_gro_complete(skbuff *skb, int nhoff);

skbuff *tcp6_gso_segment(skbuff *skb, u64 features);
skbuff *tcp6_gro_receive(list_head *head, skbuff *skb);
int tcp6_gro_complete(skbuff *skb, int thoff);

// UDP over IPv6 (start-up step 23 of the IPv6 stack).
skbuff *udp6_gso_segment(skbuff *skb, u64 features);
skbuff *udp6_gro_receive(list_head *head, skbuff *skb);
int udp6_gro_complete(skbuff *skb, int nhoff);
[[nodiscard]] int udp6_offload_init();
void udp6_offload_exit();
