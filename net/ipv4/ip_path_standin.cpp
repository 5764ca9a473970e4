// Stand-in for the IPv4 packet path and ICMP until they exist: every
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

int ip_output_packet(net_namespace *, sock *, skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

int ip_mc_output_packet(net_namespace *, sock *, skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

int ip_local_out(net_namespace *, sock *, skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

// Consumed: the caller sends nothing further.
int ip_local_out_prepare(net_namespace *, sock *, skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

int ip_mr_input(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

void __icmp_send(skbuff *, int, int, __be32, const ip_options *) {}
