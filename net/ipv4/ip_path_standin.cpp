// Stand-in for IPv4 receive, forwarding and ICMP until they exist: every
// packet handed to them is dropped, and nothing is counted.
#include <net/ip_path_standin.h>
#include <morvu/skbuff.h>

int ipv4_local_deliver_entry(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

int ip_forward_packet(skbuff *skb)
{
    kfree_skb(skb);
    return 1;
}

int ip_mr_input(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

void __icmp_send(skbuff *, int, int, __be32, const ip_options *) {}
