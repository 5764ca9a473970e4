// Zero-copy sends: user pages attached to a buffer as its fragments,
// charged to the sock that sends them.
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include "skb_internal.h"

// Pins pages of user memory from an iterator and hangs them on a buffer as fragments, so the
// payload is not copied. zerocopy_sg_from_iter first copies enough to fill the linear head, then
// passes an unbounded length and no sock, so the iterator's end stops the loop. Each round adds
// its bytes to the buffer and charges them before laying out fragments. Fragments from earlier
// rounds stay attached when a later one fails.
int __zerocopy_sg_from_iter(sock *sk, skbuff *skb, iov_iter *from, size_t length)
{
    int frag = skb_sinfo(skb)->nr_frags;
    while (length && iov_iter_count(from)) {
        if (frag == MAX_SKB_FRAGS)
            return -EMSGSIZE;
        page *pages[MAX_SKB_FRAGS];
        size_t start;
        const ssize_t copied =
            iov_iter_get_pages(from, pages, length, (unsigned int)(MAX_SKB_FRAGS - frag), &start);
        if (copied < 0)
            return -EFAULT;
        iov_iter_advance(from, (size_t)copied);
        length -= (size_t)copied;

        // Whole pages are charged: 5000 bytes starting 100 into a 4096-byte page cost 8192.
        const unsigned int truesize = (unsigned int)PAGE_ALIGN((size_t)copied + start);
        skb->paged_len += (u32)copied;
        skb->len += (u32)copied;
        skb->charged_size += truesize;
        if (sk && sk->sk_type == SOCK_STREAM) {
            sk->sk_wmem_queued += (int)truesize;
            if (sk_has_account(sk))
                sk->sk_forward_alloc -= (int)truesize;
        } else {
            // Without a sock argument the charge goes to skb->sk, which must be set.
            refcount_add((int)truesize, &skb->sk->sk_wmem_alloc);
        }

        size_t left = (size_t)copied;
        for (int n = 0; left; n++) {
            page *head = compound_head(pages[n]);
            // Offsets count from the compound head, so pages of one compound can merge.
            size_t off = start + (size_t)((pages[n] - head) << PAGE_SHIFT);
            const size_t size = left < PAGE_SIZE - start ? left : PAGE_SIZE - start;
            skb_frag *last = frag ? &skb_sinfo(skb)->frags[frag - 1] : nullptr;
            if (last && last->page == head && last->offset + last->size == off) {
                last->size += (u32)size;
                // The fragment being extended already holds a reference on this head.
                put_page(head);
            } else {
                skb_frag *f = &skb_sinfo(skb)->frags[frag++];
                f->page = head;
                f->offset = (u32)off;
                f->size = (u32)size;
                skb_sinfo(skb)->nr_frags = (u8)frag;
                if (skb_page_from_reserves(head))
                    skb->pfmemalloc = 1;
            }
            start = 0;
            left -= size;
        }
    }
    return 0;
}

int zerocopy_sg_from_iter(skbuff *skb, iov_iter *from)
{
    size_t copy = skb_headlen(skb);
    if (copy > iov_iter_count(from))
        copy = iov_iter_count(from);
    if (skb_copy_datagram_from_iter(skb, 0, from, (int)copy))
        return -EFAULT;
    return __zerocopy_sg_from_iter(nullptr, skb, from, ~(size_t)0);
}
