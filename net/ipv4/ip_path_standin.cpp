// Stand-in for multicast forwarding until it exists: every packet handed
// to it is dropped.
#include <net/ip_path_standin.h>
#include <morvu/skbuff.h>

int ip_mr_input(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

