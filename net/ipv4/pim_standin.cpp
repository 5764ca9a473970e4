// Stand-in for PIM version 1 receive until multicast routing exists: no
// table has PIM on, so every message is dropped.
#include <net/pim_standin.h>
#include <morvu/skbuff.h>

int pim_v1_rcv(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}
