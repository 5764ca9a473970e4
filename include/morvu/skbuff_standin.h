// What netlink message building uses of a packet buffer until the packet
// buffer code exists: the record with only these fields, in its owner's
// order, and allocation, growth at the tail and release.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

struct skbuff {
    u32 len;       // data bytes, linear part plus paged_len
    u32 paged_len; // bytes in page fragments; always 0 here
    u8 *tail;      // end of the linear data
    u8 *end;       // end of the usable data area
    u8 *head;      // start of the data area
    u8 *data;      // start of the packet data
};

skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
inline skbuff *alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
void kfree_skb(skbuff *skb);
// The old tail; the tail and len grow by n. Growing past end is fatal.
void *skb_put(skbuff *skb, unsigned int n);

// Room at the tail: only a buffer whose data is all linear has any.
inline unsigned int skb_tailroom(const skbuff *skb) { return skb->paged_len ? 0 : (unsigned int)(skb->end - skb->tail); }
