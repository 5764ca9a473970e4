// Route and address services of connection sockets over IPv6.
#pragma once
#include <net/tcp_core.h>

struct ipv6_flow_key;
struct sockaddr;

dst *inet6_csk_route_req(const sock *sk, ipv6_flow_key *fl6, const request_sock *req, u8 proto);
// The route, or an error pointer.
dst *inet6_csk_route_socket(sock *sk, ipv6_flow_key *fl6);
int inet6_csk_xmit(sock *sk, skbuff *skb, void *fl);
dst *inet6_csk_update_pmtu(sock *sk, u32 mtu);
void inet6_csk_addr2sockaddr(sock *sk, sockaddr *uaddr);
// Caches d on the socket with its validity cookie.
void inet6_csk_store_route(sock *sk, dst *d);
