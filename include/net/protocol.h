// The receive and offload records of the transport protocols over IPv4,
// one slot per protocol number, read under RCU without locks.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

struct skbuff;
struct net_namespace;
struct net_device;
struct ptype_handler;

// A protocol's receive handler gets the packet with its data at the
// transport header; a negative result -p resubmits it to protocol p.
struct net_protocol {
    int (*handler)(skbuff *skb);
    int (*err_handler)(skbuff *skb, u32 info);
    u32 flags;
};
// Flag bits, most significant first.
constexpr u32 NET_PROTO_NO_POLICY = 1u << 31;
constexpr u32 NET_PROTO_NETNS_OK = 1u << 30;
constexpr u32 NET_PROTO_ICMP_STRICT_TAG = 1u << 29;

struct net_offload {
    skbuff *(*gso_segment)(skbuff *skb, u64 features);
    skbuff *(*gro_receive)(list_head *head, skbuff *skb);
    int (*gro_complete)(skbuff *skb, int nhoff);
    u32 flags;
};

constexpr int MAX_INET_PROTOS = 256;
extern const net_protocol *inet_protos[MAX_INET_PROTOS];
extern const net_offload *inet_offloads[MAX_INET_PROTOS];

// 0, -1 when the slot is taken, -EINVAL without the namespace flag.
int inet_add_protocol(const net_protocol *prot, unsigned char protocol);
// 0 when the slot held prot, else -1; returns once no reader can see it.
int inet_del_protocol(const net_protocol *prot, unsigned char protocol);
int inet_add_offload(const net_offload *prot, unsigned char protocol);
int inet_del_offload(const net_offload *prot, unsigned char protocol);

// The receive path.
extern ptype_handler ip_packet_type;
int ip_rcv_packet(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev);
void ip_rcv_packet_list(list_head *head, ptype_handler *pt, net_device *orig_dev);
int ipv4_local_deliver_entry(skbuff *skb);
void ip_protocol_deliver(net_namespace *net, skbuff *skb, int protocol);
bool ip_router_alert_deliver(skbuff *skb);

// The IPv4 layer of segmentation and receive coalescing, and its
// IPv4-in-IPv4 form; ipv4_offload_init installs them after inet_init.
skbuff *inet_gso_segment(skbuff *skb, u64 features);
skbuff *inet_gro_receive(list_head *head, skbuff *skb);
int inet_gro_complete(skbuff *skb, int nhoff);
skbuff *inet_ipip_gso_segment(skbuff *skb, u64 features);
skbuff *inet_ipip_gro_receive(list_head *head, skbuff *skb);
int inet_ipip_gro_complete(skbuff *skb, int nhoff);
int ipv4_offload_init();
// Software segmentation below a tunnel's outer headers (UDP tunnels, GRE):
// the packet is turned into its inner packet, cut, and each segment gets
// the outer headers back; on failure the packet is put back as it was.
struct tunnel_gso_outer {
    u16 mac_hdr, net_hdr, trans_hdr, protocol;
    int mac_len, tnl_hlen;
};
void tunnel_gso_enter(skbuff *skb, int tnl_hlen, tunnel_gso_outer *o);
void tunnel_gso_restore(skbuff *skb, const tunnel_gso_outer *o);
void tunnel_gso_segment_outer(skbuff *seg, const tunnel_gso_outer *o, unsigned int outer_hlen);
// GRE's records in the IPv4 and IPv6 tables.
skbuff *gre_offload_segment(skbuff *skb, u64 features);
skbuff *gre_offload_collect(list_head *head, skbuff *skb);
int gre_offload_complete(skbuff *skb, int nhoff);
int gre_offload_register();

// The IPv4 layer's start-up: the route layer, the peer records and IGMP.
[[nodiscard]] int ip_subsys_init();
