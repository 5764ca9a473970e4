// What the route layer asks of the IPv4 packet path, ICMP and next-hop
// exceptions until they exist; the output calls are in net/ip.h.
#pragma once
#include <morvu/types.h>
#include <morvu/skbuff.h>
#include <net/ip.h>

struct skbuff;
struct sock;
struct net_namespace;
struct dst;
struct ip_options;

// The flag word of the IPv4 control block, after the input index and the
// 16 bytes of parsed options, and the bits the route layer sets in it.
constexpr unsigned int IPCB_FLAGS_OFFSET = 20;
inline u16 &ipv4_cb_flags(skbuff *skb);
constexpr u16 IPCB_F_DOREDIRECT = 0x020;
constexpr u16 IPCB_F_NOPOLICY = 0x100;
constexpr u16 IPCB_F_MULTIPATH = 0x200;

int ipv4_local_deliver_entry(skbuff *skb);
int ip_forward_packet(skbuff *skb);
// Multicast forwarding input.
int ip_mr_input(skbuff *skb);
void __icmp_send(skbuff *skb_in, int type, int code, __be32 info, const ip_options *opt);

// Exceptions: path MTU and redirect slots, and the answer of error routes.
void ipv4_route_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void ipv4_route_redirect(dst *d, sock *sk, skbuff *skb);
int ip_route_error_input(skbuff *skb);

inline u16 &ipv4_cb_flags(skbuff *skb) { return *reinterpret_cast<u16 *>(skb->control_block + IPCB_FLAGS_OFFSET); }
