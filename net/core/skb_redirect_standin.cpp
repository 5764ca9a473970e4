// Stand-in for carrying out a recorded redirect until the packet-filter
// code does it: nothing applies the recorded target yet, so the packet is
// dropped, as a redirect to a device that is gone would be.
#include <net/cls_exts.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

int skb_bpf_redirect_apply(skbuff *skb)
{
    kfree_skb(skb);
    return -EOPNOTSUPP;
}
