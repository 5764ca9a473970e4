// Stand-in for IPv4 reassembly until it exists: every fragment is dropped
// and counted as a failed reassembly.
#include <net/ip.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

int ip_defrag(net_namespace *net, skbuff *skb, u32)
{
    IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -ENOMEM;
}
