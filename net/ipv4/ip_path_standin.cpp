// Stand-in for multicast forwarding and ICMP until they exist: every
// packet handed to them is dropped, and nothing is sent.
#include <net/ip_path_standin.h>
#include <morvu/skbuff.h>

int ip_mr_input(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

void __icmp_send(skbuff *, int, int, __be32, const ip_options *) {}
