// Stand-in for next-hop exceptions until they exist: no exception is ever
// learned, so there is nothing to update, look up or redirect, and an
// error route drops what reaches it.
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/ip_path_standin.h>
#include <morvu/skbuff.h>

constinit spinlock_t fnhe_lock = {0};

void fib_nh_exceptions_mtu_update(fib_nh_common *, u32, u32) {}
nh_exception *fnhe_lookup(fib_nh_common *, __be32) { return nullptr; }
void ipv4_route_update_pmtu(dst *, sock *, skbuff *, u32, bool) {}
void ipv4_route_redirect(dst *, sock *, skbuff *) {}

int ip_route_error_input(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

void ipv4_update_pmtu(skbuff *, net_namespace *, u32, int, u8) {}
void ipv4_redirect(skbuff *, net_namespace *, int, u8) {}
void ipv4_sk_update_pmtu(skbuff *, sock *, u32) {}
void ipv4_sk_redirect(skbuff *, sock *) {}
// Redirects are not sent until the exceptions that rate-limit them exist.
void ip_redirect_send(skbuff *) {}
