// The TCP core's offload halves as the tests see them (tcp_offload_fake.h).
#include "tcp_offload_fake.h"
#include <net/tcp_offload_core.h>
#include <net/gro.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>

constinit tcp_offload_fake_state tcp_offload_fake = {};
constinit const bool tcp_offload_core_present = true;

skbuff *tcp_gso_segment_core(skbuff *skb, u64 features)
{
    tcp_offload_fake.gso_calls++;
    // The upper four bits count four-byte words: 0x50 gives 5 * 4 = 20 bytes.
    const unsigned int thlen = (skb->data[12] >> 4) * 4u;
    if (thlen < 20 || !skb_may_pull(skb, thlen))
        return ERR_PTR<skbuff>(-EINVAL);
    // Steps past the TCP header so that skb_segment cuts payload only.
    __skb_pull(skb, thlen);
    return skb_segment(skb, features);
}

skbuff *tcp_gro_receive_core(list_head *head, skbuff *skb)
{
    tcp_offload_fake.gro_calls++;
    gro_control_block *cb = skb_gro_cb(skb);
    const u8 *th = skb_gro_header(skb, 20);
    if (!th) {
        cb->flush = 1;
        return nullptr;
    }
    const unsigned int thlen = (th[12] >> 4) * 4u;
    for (list_head *l = head->next; l != head; l = l->next) {
        // The cast holds only while the list links are the first member of skbuff.
        skbuff *p = reinterpret_cast<skbuff *>(l);
        if (!skb_gro_cb(p)->same_flow)
            continue;
        // Returning the held packet without merging asks for it to be completed.
        if (cb->flush || skb_gro_cb(p)->flush)
            return p;
        // The header must be pulled before the merge, or its bytes would be joined on as payload.
        // A merge that succeeds returns null, which keeps p held.
        skb_gro_pull(skb, thlen);
        if (skb_gro_merge(p, skb))
            return p;
        return nullptr;
    }
    return nullptr;
}

int tcp_gro_complete(skbuff *skb)
{
    tcp_offload_fake.complete_calls++;
    tcp_offload_fake.last_complete = skb;
    return 0;
}
