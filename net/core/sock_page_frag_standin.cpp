// Stand-in for the socket layer's page fragments until the socket layer
// exists: refilling a task's or a sock's fragment page.
#include <net/sock.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>

// Order 3: one 32 KiB page serves many small copies.
static constexpr unsigned int skb_frag_page_order = 3;

bool skb_page_frag_refill(unsigned int sz, page_frag *pfrag, gfp_t gfp)
{
    if (pfrag->frag_page) {
        if (page_ref_count(pfrag->frag_page) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + sz <= pfrag->size)
            return true;
        put_page(pfrag->frag_page);
    }
    pfrag->offset = 0;
    pfrag->frag_page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY,
                                   skb_frag_page_order);
    if (pfrag->frag_page) {
        pfrag->size = PAGE_SIZE << skb_frag_page_order;
        return true;
    }
    pfrag->frag_page = alloc_page(gfp);
    if (pfrag->frag_page) {
        pfrag->size = PAGE_SIZE;
        return true;
    }
    return false;
}

bool sk_page_frag_refill(sock *sk, page_frag *pfrag) { return skb_page_frag_refill(32, pfrag, sk->sk_allocation); }
