// Bounded request queues with a backlog, and the byte operations that
// mode implementations share.
#include <morvu/crypto/algapi.h>
#include <morvu/byteorder.h>

// Keeps requests in one circular list, where the backlog pointer marks the first request accepted
// beyond max_qlen; when it points at the list head there is no backlog. Enqueueing sets the marker
// and dequeueing moves it on. The queue functions take no lock, so callers must serialise them.
// The byte operations below work on words where they can and finish with single bytes.
void crypto_init_queue(crypto_request_queue *queue, unsigned int max_qlen)
{
    INIT_LIST_HEAD(&queue->list);
    queue->backlog = &queue->list;
    queue->qlen = 0;
    queue->max_qlen = max_qlen;
}

// -EINPROGRESS and -EBUSY both mean the request was queued, the latter as backlog; only -ENOSPC
// leaves it with the caller. With max_qlen 2, a third request that may backlog gets -EBUSY and
// becomes the marker.
int crypto_enqueue_request(crypto_request_queue *queue, crypto_request_base *request)
{
    int err = -EINPROGRESS;
    if (queue->qlen >= queue->max_qlen) {
        if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
            return -ENOSPC;
        err = -EBUSY;
        if (queue->backlog == &queue->list)
            queue->backlog = &request->list;
    }
    queue->qlen++;
    list_add_tail(&request->list, &queue->list);
    return err;
}

void crypto_enqueue_request_head(crypto_request_queue *queue, crypto_request_base *request)
{
    queue->qlen++;
    list_add(&request->list, &queue->list);
}

crypto_request_base *crypto_dequeue_request(crypto_request_queue *queue)
{
    if (!queue->qlen)
        return nullptr;
    queue->qlen--;
    // One backlogged request has moved up into the queue proper.
    if (queue->backlog != &queue->list)
        queue->backlog = queue->backlog->next;
    // Unlinked only after the marker has moved, because with max_qlen 0 the first request is
    // itself the marker and its next pointer is still needed.
    list_head *request = queue->list.next;
    list_del(request);
    return container_of(request, crypto_request_base, list);
}

namespace {
inline bool words_aligned(const void *a, const void *b, const void *c)
{
    return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b) | reinterpret_cast<uintptr_t>(c)) & 3) ==
           0;
}
} // namespace

// The counter wraps to zero without a report: 00 ff becomes 01 00, and ff ff becomes 00 00.
void crypto_inc(u8 *a, unsigned int size)
{
    // Whole big-endian words from the end; the leading bytes only on a carry.
    // Aligned counters (every block of the modes) skip the byte copies that
    // unaligned words cost here.
    if (words_aligned(a, a + size, a)) {
        for (; size >= 4; size -= 4) {
            auto *w = reinterpret_cast<u32_alias *>(a + size - 4);
            const u32 c = be32_to_cpu(*w) + 1;
            *w = cpu_to_be32(c);
            if (c)
                return;
        }
    }
    for (; size >= 4; size -= 4) {
        u8 *w = a + size - 4;
        u32 c = get_unaligned_be32(w) + 1;
        put_unaligned_be32(c, w);
        if (c)
            return;
    }
    while (size) {
        if (++a[--size])
            return;
    }
}

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len)
{
    if (words_aligned(dst, src1, src2)) {
        for (; len >= 4; len -= 4, dst += 4, src1 += 4, src2 += 4)
            *reinterpret_cast<u32_alias *>(dst) =
                *reinterpret_cast<const u32_alias *>(src1) ^ *reinterpret_cast<const u32_alias *>(src2);
    }
    for (; len >= 4; len -= 4, dst += 4, src1 += 4, src2 += 4)
        put_unaligned<u32>(get_unaligned<u32>(src1) ^ get_unaligned<u32>(src2), dst);
    // At most three bytes remain: a length of 7 takes one word, one pair and one byte.
    if (len >= 2) {
        put_unaligned<u16>((u16)(get_unaligned<u16>(src1) ^ get_unaligned<u16>(src2)), dst);
        len -= 2;
        dst += 2;
        src1 += 2;
        src2 += 2;
    }
    if (len)
        *dst = *src1 ^ *src2;
}
