// Stand-in for packet buffers: one allocation holds the record and its
// linear data area.
#include <morvu/skbuff_standin.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/bug.h>

// Allocates and frees packet buffers whose record and data area share one block, so a single kfree
// releases both, and appends room for data at the tail.
skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int, int)
{
    auto *skb = static_cast<skbuff *>(kmalloc(sizeof(skbuff) + size, gfp));
    if (!skb)
        return nullptr;
    u8 *area = reinterpret_cast<u8 *>(skb + 1);
    *skb = {0, 0, area, area + size, area, area};
    return skb;
}

void kfree_skb(skbuff *skb) { kfree(skb); }

void *skb_put(skbuff *skb, unsigned int n)
{
    BUG_ON(skb->paged_len);
    u8 *old = skb->tail;
    // Tail and length move before the test, so the report shows the overrun: with size 100, tail
    // 90 and put 20 it prints tail 0x6e and end 0x64.
    skb->tail += n;
    skb->len += n;
    if (skb->tail > skb->end) {
        pr_emerg("skbuff: %s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n",
                 "skb_over_panic", __builtin_return_address(0), (int)skb->len, (int)n, skb->head, skb->data,
                 (unsigned long)(skb->tail - skb->head), (unsigned long)(skb->end - skb->head), "<NULL>");
        BUG();
    }
    return old;
}
