// The receive and forward paths' IPsec checks: the common case (no
// policies for the direction, no security path, default accept) costs a
// few loads and never decodes the packet.
#pragma once
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>

// xn: the namespace's state, null before IPsec starts (a caller with two
// checks reads it once).
inline const xfrm_ns_state *xfrm_ns_if_started(const net_namespace *net)
{
    return xfrm_started() ? xfrm_ns(net) : nullptr;
}

inline bool xfrm_policy_check_skipped_ns(const xfrm_ns_state &xn, int dir, const skbuff *skb)
{
    return !xn.policy_count[dir & 3] && !skb_sec_path(skb) && xn.policy_default[dir & 3] == XFRM_USERPOLICY_ACCEPT;
}

inline bool xfrm_policy_check_skipped_in(const xfrm_ns_state *xn, int dir, const skbuff *skb)
{
    return !xn || xfrm_policy_check_skipped_ns(*xn, dir, skb);
}

inline bool xfrm_policy_check_skipped(int dir, const skbuff *skb)
{
    if (!xfrm_started())
        return true;
    return xfrm_policy_check_skipped_ns(*xfrm_ns(dev_net(skb->dev)), dir, skb);
}

inline bool xfrm_sk_has_input_policy(const sock *sk)
{
    return sk && __atomic_load_n(&sk->sk_policy[XFRM_POLICY_IN], __ATOMIC_RELAXED);
}

// nopolicy: the family's mark of a route that skips the check.
inline int xfrm_policy_check_family(sock *sk, int dir, skbuff *skb, unsigned short family, bool nopolicy)
{
    if (!xfrm_sk_has_input_policy(sk) && (xfrm_policy_check_skipped(dir, skb) || nopolicy))
        return 1;
    return __xfrm_policy_check(sk, dir, skb, family);
}

inline int xfrm4_policy_check(sock *sk, int dir, skbuff *skb)
{
    return xfrm_policy_check_family(sk, dir, skb, 2, IPCB(skb)->flags & IPSKB_NOPOLICY);
}

inline int xfrm6_policy_check(sock *sk, int dir, skbuff *skb)
{
    return xfrm_policy_check_family(sk, dir, skb, 10, skb_dst(skb) && (skb_dst(skb)->flags & DST_NOPOLICY));
}

// The packet an ICMP error quotes, checked in the reply direction.
inline int xfrm4_policy_check_reverse(sock *sk, int dir, skbuff *skb) { return xfrm4_policy_check(sk, dir | 4, skb); }
inline int xfrm6_policy_check_reverse(sock *sk, int dir, skbuff *skb) { return xfrm6_policy_check(sk, dir | 4, skb); }

inline int xfrm_route_forward_ns(const xfrm_ns_state &xn, skbuff *skb, unsigned short family)
{
    if (!xn.policy_count[XFRM_POLICY_OUT] && xn.policy_default[XFRM_POLICY_OUT] == XFRM_USERPOLICY_ACCEPT)
        return 1;
    if (skb_dst(skb) && (skb_dst(skb)->flags & DST_NOXFRM))
        return 1;
    return __xfrm_route_forward(skb, family);
}

inline int xfrm_route_forward_in(const xfrm_ns_state *xn, skbuff *skb, unsigned short family)
{
    return xn ? xfrm_route_forward_ns(*xn, skb, family) : 1;
}

inline int xfrm_route_forward(skbuff *skb, unsigned short family)
{
    if (!xfrm_started())
        return 1;
    return xfrm_route_forward_ns(*xfrm_ns(dev_net(skb->dev)), skb, family);
}
