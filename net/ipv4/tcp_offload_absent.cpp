// The TCP cores the offload records call, answering "not supported": this system builds no TCP.
#include <net/tcp_offload_core.h>
#include <net/gro.h>
#include <morvu/err.h>
#include <morvu/errno.h>

// So the TCP offload records are never installed.
constinit const bool tcp_offload_core_present = false;

skbuff *tcp_gso_segment_core(skbuff *, u64) { return ERR_PTR<skbuff>(-EPROTONOSUPPORT); }

skbuff *tcp_gro_receive_core(list_head *, skbuff *skb)
{
    skb_gro_cb(skb)->flush = 1;
    return nullptr;
}

int tcp_gro_complete(skbuff *) { return -ENOSYS; }
