// Stand-in for receive offload: no merging, each packet is received as it
// comes.
#include <net/gro_standin.h>
#include <net/dev_path.h>

gro_result napi_gro_receive(napi_context *, skbuff *skb)
{
    netif_receive_skb(skb);
    return GRO_NORMAL;
}
