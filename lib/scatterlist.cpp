// Scatter-gather lists. No locking: a list belongs to its user. Every page
// has a permanent kernel address, so mapping a page is page_address.
#include <morvu/scatterlist.h>
#include <morvu/page_alloc.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/uaccess.h>
#include <morvu/sched.h>

// Builds, walks, copies and frees lists of page fragments kept in one or more arrays, where the
// last slot of an array may link to the next. Walkers step with sg_next, which hides the links, so
// a list needs an end mark on its last entry. The table allocators record the first array and a
// slot count, and __sg_free_table works out the array sizes again from that count. Buffer copies
// run through a mapping cursor, layered on a page cursor, that hands out at most one page at a
// time.
void sg_init_table(sg_entry *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    // nents must be at least 1, since the mark goes on slot nents - 1. The memset before it
    // removes stale links and marks that sg_next would act on.
    sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(sg_entry *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

sg_entry *sg_next(sg_entry *sg)
{
    // The end mark is tested before stepping, so the slot after the last entry is not read. A link
    // slot is not returned either: the caller gets the entry it points to.
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (sg_is_chain(sg))
        sg = sg_chain_ptr(sg);
    return sg;
}

int sg_nents(sg_entry *sg)
{
    int nents = 0;
    for (; sg; sg = sg_next(sg))
        nents++;
    return nents;
}

// Counts entries until their lengths reach len. With lengths 4096, 4096 and 512, a len of 5000
// gives 2, while 9000 gives -EINVAL because the list holds only 8704 bytes.
int sg_nents_for_len(sg_entry *sg, u64 len)
{
    if (!len)
        return 0;
    int nents = 0;
    u64 total = 0;
    for (; sg; sg = sg_next(sg)) {
        nents++;
        total += sg->length;
        if (total >= len)
            return nents;
    }
    return -EINVAL;
}

sg_entry *sg_last(sg_entry *sgl, unsigned int nents)
{
    sg_entry *sg, *ret = nullptr;
    unsigned int i;
    for_each_sg(sgl, sg, nents, i)
        ret = sg;
    BUG_ON(!ret || !sg_is_last(ret));
    return ret;
}

sg_entry *sg_chunk_alloc(unsigned int nents, gfp_t gfp)
{
    if (nents == SG_CHUNK_MAX)
        return reinterpret_cast<sg_entry *>(__get_free_pages(gfp, 0));
    return static_cast<sg_entry *>(kmalloc_array(nents, sizeof(sg_entry), gfp));
}

// nents must be the count given to sg_chunk_alloc, because it alone tells whether the array came
// from the page allocator or from kmalloc.
void sg_chunk_free(sg_entry *sgl, unsigned int nents)
{
    if (nents == SG_CHUNK_MAX)
        free_pages(reinterpret_cast<unsigned long>(sgl), 0);
    else
        kfree(sgl);
}

// Releases the arrays by replaying the split that built them, so max_ents and nents_first_chunk
// must match the values used at allocation. A nonzero nents_first_chunk means the first array is
// the caller's: it is walked but not passed to free_fn.
void __sg_free_table(sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk, sg_free_fn free_fn)
{
    if (!table->first_array)
        return;
    sg_entry *sgl = table->first_array;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    bool skip_first = nents_first_chunk != 0;

    while (table->data_entries) {
        unsigned int alloc_size = table->data_entries;
        unsigned int sg_size;
        sg_entry *next;
        // A full array's last slot links the next one.
        if (alloc_size > curr_max_ents) {
            // The link is read before free_fn releases the array that holds it. With 300 entries
            // and arrays of 128, the passes take off 127, 127 and 46 entries and free arrays of
            // 128, 128 and 46 slots.
            next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        table->data_entries -= sg_size;
        if (skip_first)
            skip_first = false;
        else
            free_fn(sgl, alloc_size);
        sgl = next;
        curr_max_ents = max_ents;
    }
    table->first_array = nullptr;
}

void sg_free_table(sg_table *table) { __sg_free_table(table, SG_CHUNK_MAX, 0, sg_chunk_free); }

int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents, sg_entry *first_chunk,
                     unsigned int nents_first_chunk, gfp_t gfp, sg_alloc_fn alloc_fn)
{
    memset(table, 0, sizeof(*table));
    if (nents == 0)
        return -EINVAL;

    sg_entry *prv = nullptr;
    unsigned int left = nents;
    unsigned int prv_max_ents = 0;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    do {
        unsigned int alloc_size = left, sg_size;
        if (alloc_size > curr_max_ents) {
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
        }
        left -= sg_size;

        sg_entry *sg;
        if (first_chunk) {
            sg = first_chunk;
            first_chunk = nullptr;
        } else {
            sg = alloc_fn(alloc_size, gfp);
        }
        if (!sg) {
            // Count the previous array's link slot so the free routine
            // sees that array at its full size.
            if (prv) {
                table->mapped_entries++;
                // After one full array of 128 slots the count is 127. Raised to 128, it makes
                // __sg_free_table pass 128 to free_fn, which may pick its release method by that
                // size, as sg_chunk_free does.
                table->data_entries++;
            }
            return -ENOMEM;
        }

        sg_init_table(sg, alloc_size);
        table->data_entries += sg_size;
        table->mapped_entries = table->data_entries;
        if (prv)
            sg_chain(prv, prv_max_ents, sg);
        else
            table->first_array = sg;
        if (!left)
            sg_mark_end(&sg[sg_size - 1]);

        prv = sg;
        // The link goes in the last slot of the array just filled, and the first array may have
        // the caller's size, so its limit is saved before curr_max_ents falls back to max_ents.
        prv_max_ents = curr_max_ents;
        curr_max_ents = max_ents;
    } while (left);
    return 0;
}

int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp)
{
    int ret = __sg_alloc_table(table, nents, SG_CHUNK_MAX, nullptr, 0, gfp, sg_chunk_alloc);
    if (ret)
        sg_free_table(table);
    return ret;
}

namespace {

// The entry after cur, or a new chained array when cur's successor is the
// last slot and more than one entry is still needed.
sg_entry *get_next_sg(sg_table *table, sg_entry *cur, unsigned long needed, gfp_t gfp)
{
    sg_entry *next = nullptr;
    if (cur) {
        next = sg_next(cur);
        // The last slot can hold data only if nothing follows it. When more entries are needed it
        // becomes the link to the new array, and next is the slot chained from below.
        if (!sg_is_last(next) || needed == 1)
            return next;
    }
    unsigned int alloc_size = (unsigned int)min<unsigned long>(needed, SG_CHUNK_MAX);
    sg_entry *sg = sg_chunk_alloc(alloc_size, gfp);
    if (!sg)
        return ERR_PTR<sg_entry>(-ENOMEM);
    sg_init_table(sg, alloc_size);
    if (cur) {
        // The slot that turns into a link was already counted, hence the minus one. For 173
        // entries in arrays of at most 128, the count is 128 and then 128 + 45 = 173.
        table->data_entries += alloc_size - 1;
        sg_chain(next, 1, sg);
    } else {
        table->first_array = sg;
        table->data_entries = alloc_size;
        table->mapped_entries = 0;
    }
    return sg;
}

bool pages_adjacent(page *a, page *b) { return page_to_pfn(b) == page_to_pfn(a) + 1; }

} // namespace

sg_entry *__sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                                      unsigned long size, unsigned int max_segment, sg_entry *prv,
                                      unsigned int left_pages, gfp_t gfp)
{
    max_segment = ALIGN_DOWN(max_segment, (unsigned int)PAGE_SIZE);
    if (WARN_ON(max_segment < PAGE_SIZE))
        return ERR_PTR<sg_entry>(-EINVAL);
    if (prv && WARN_ON(offset))
        return ERR_PTR<sg_entry>(-EINVAL);

    sg_entry *s = prv;
    unsigned int prv_len = 0;
    unsigned int added = 0;

    if (prv) {
        // Grow the previous entry while the next page follows its data.
        unsigned long paddr = (page_to_pfn(sg_page(prv)) << PAGE_SHIFT) + prv->offset + prv->length;
        // Kept so that a failed allocation further down can restore the length prv had before the
        // merge.
        prv_len = prv->length;
        while (n_pages && (page_to_pfn(pages[0]) << PAGE_SHIFT) == paddr) {
            if (prv->length + PAGE_SIZE > max_segment)
                break;
            prv->length += PAGE_SIZE;
            paddr += PAGE_SIZE;
            pages++;
            n_pages--;
        }
        if (!n_pages)
            goto out;
    }

    {
        // Entries are counted first because get_next_sg sizes new arrays by what is still needed,
        // so this loop and the one below must split by the same test. With a limit of two pages,
        // frames 10, 11, 12 and 20 give three entries: 10 to 11, 12, and 20.
        unsigned int chunks = 1;
        unsigned long seg_len = 0;
        for (unsigned int i = 1; i < n_pages; i++) {
            seg_len += PAGE_SIZE;
            if (seg_len >= max_segment || !pages_adjacent(pages[i - 1], pages[i])) {
                chunks++;
                seg_len = 0;
            }
        }

        unsigned int cur_page = 0;
        for (unsigned int i = 0; i < chunks; i++) {
            unsigned int j;
            seg_len = 0;
            for (j = cur_page + 1; j < n_pages; j++) {
                seg_len += PAGE_SIZE;
                if (seg_len >= max_segment || !pages_adjacent(pages[j - 1], pages[j]))
                    break;
            }
            // left_pages asks for one more slot per page still to come, the most those pages can
            // need, so an array may end with spare slots.
            s = get_next_sg(sgt, s, chunks - i + left_pages, gfp);
            if (IS_ERR(s)) {
                if (prv)
                    prv->length = prv_len;
                return s;
            }
            // Only the first entry starts at offset. For offset 100, size 5000 and two adjacent
            // 4096-byte pages, the chunk has room for 8092 bytes and min cuts the entry to 5000.
            unsigned long chunk_size = ((unsigned long)(j - cur_page) << PAGE_SHIFT) - offset;
            sg_set_page(s, pages[cur_page], (unsigned int)min(size, chunk_size), offset);
            added++;
            size -= min(size, chunk_size);
            offset = 0;
            cur_page = j;
        }
        sgt->mapped_entries += added;
    }
out:
    // The mark goes on the last entry in use, which may lie before spare slots reserved by an
    // earlier call.
    if (!left_pages)
        sg_mark_end(s);
    return s;
}

int sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                              unsigned long size, gfp_t gfp)
{
    return PTR_ERR_OR_ZERO(
        __sg_alloc_table_from_pages(sgt, pages, n_pages, offset, size, UINT_MAX, nullptr, 0, gfp));
}

// Allocates the pages as well as the entries, all in one array. For length 10000 and order 0 with
// 4096-byte pages, it makes entries of 4096, 4096 and 1808 bytes. chainable adds an empty slot
// that the count in nent_p leaves out.
sg_entry *sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp, unsigned int *nent_p)
{
    u64 block = (u64)PAGE_SIZE << order;
    if (length >= (1ULL << 32))
        return nullptr;
    unsigned int nent = (unsigned int)((length + block - 1) / block);
    unsigned int nalloc = nent + (chainable ? 1 : 0);
    if (!nalloc)
        return nullptr;

    auto *sgl = static_cast<sg_entry *>(kmalloc_array(nalloc, sizeof(sg_entry), gfp & ~GFP_DMA));
    if (!sgl)
        return nullptr;
    sg_init_table(sgl, nalloc);
    sg_entry *sg = sgl;
    while (length) {
        unsigned int elem_len = (unsigned int)min<u64>(length, block);
        page *p = alloc_pages(gfp, order);
        if (!p) {
            // Entries not reached yet are still zero from sg_init_table, so the freeing walk finds
            // no page in them.
            sgl_free_order(sgl, order);
            return nullptr;
        }
        sg_set_page(sg, p, elem_len, 0);
        length -= elem_len;
        sg = sg_next(sg);
    }
    if (nent_p)
        *nent_p = nent;
    return sgl;
}

sg_entry *sgl_alloc(u64 length, gfp_t gfp, unsigned int *nent_p) { return sgl_alloc_order(length, 0, false, gfp, nent_p); }

// The walk follows links and frees pages for up to nents entries, but kfree releases only the
// array at sgl. order must be the one the pages were allocated with.
void sgl_free_n_order(sg_entry *sgl, int nents, unsigned int order)
{
    sg_entry *sg = sgl;
    for (int i = 0; i < nents && sg; i++, sg = sg_next(sg)) {
        page *p = sg_page(sg);
        if (p)
            __free_pages(p, order);
    }
    kfree(sgl);
}

void sgl_free_order(sg_entry *sgl, unsigned int order) { sgl_free_n_order(sgl, INT_MAX, order); }
void sgl_free(sg_entry *sgl) { sgl_free_order(sgl, 0); }

namespace {
unsigned int sg_page_count(const sg_entry *sg) { return (unsigned int)(ALIGN(sg->offset + sg->length, PAGE_SIZE) >> PAGE_SHIFT); }
unsigned int sg_dma_page_count(const sg_entry *sg)
{
    return (unsigned int)(ALIGN(sg->offset + sg->dma_length, PAGE_SIZE) >> PAGE_SHIFT);
}

bool page_iter_next(sg_page_cursor *piter, unsigned int (*count)(const sg_entry *))
{
    if (!piter->nents_left || !piter->sg)
        return false;
    // pg_advance is 0 after the start call, so the first step stays on the starting page and later
    // ones move by one.
    piter->sg_pgoffset += piter->pg_advance;
    piter->pg_advance = 1;
    // Carries the page index across entry ends and passes over entries of zero pages. Starting at
    // page 5 over entries of 2 and 4 pages leaves index 3 in the second.
    while (piter->sg_pgoffset >= count(piter->sg)) {
        piter->sg_pgoffset -= count(piter->sg);
        piter->sg = sg_next(piter->sg);
        if (!--piter->nents_left || !piter->sg)
            return false;
    }
    return true;
}
} // namespace

void __sg_page_iter_start(sg_page_cursor *piter, sg_entry *sglist, unsigned int nents, unsigned long pgoffset)
{
    piter->pg_advance = 0;
    piter->nents_left = nents;
    piter->sg = sglist;
    piter->sg_pgoffset = (unsigned int)pgoffset;
}

bool __sg_page_iter_next(sg_page_cursor *piter) { return page_iter_next(piter, sg_page_count); }
bool __sg_page_iter_dma_next(sg_page_cursor *piter) { return page_iter_next(piter, sg_dma_page_count); }

void sg_miter_start(sg_mapping_cursor *miter, sg_entry *sgl, unsigned int nents, unsigned int flags)
{
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON(!(flags & (SG_CURSOR_TO_LIST | SG_CURSOR_FROM_LIST)));
    miter->flags = flags;
}

namespace {
bool sg_miter_get_next_page(sg_mapping_cursor *miter)
{
    if (miter->remaining)
        return true;
    if (!__sg_page_iter_next(&miter->piter))
        return false;
    sg_entry *sg = miter->piter.sg;
    miter->offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
    // An offset may exceed a page, so its whole pages move into the page index. With 4096-byte
    // pages, offset 5000 and length 6000 give page 1, offset 904 and a first piece of 3192 bytes;
    // the next page holds the other 2808.
    miter->piter.sg_pgoffset += miter->offset >> PAGE_SHIFT;
    miter->offset &= PAGE_SIZE - 1;
    unsigned long rem = (unsigned long)sg->offset + sg->length - ((unsigned long)miter->piter.sg_pgoffset << PAGE_SHIFT) -
                        miter->offset;
    miter->remaining = (unsigned int)min<unsigned long>(rem, PAGE_SIZE - miter->offset);
    return true;
}
} // namespace

// Moves without mapping anything: only offset and remaining change, so the next sg_miter_next can
// begin in the middle of a page. False means the list ended first.
bool sg_miter_skip(sg_mapping_cursor *miter, size_t offset)
{
    sg_miter_stop(miter);
    while (offset) {
        if (!sg_miter_get_next_page(miter))
            return false;
        unsigned int consumed = (unsigned int)min<size_t>(offset, miter->remaining);
        miter->offset += consumed;
        miter->remaining -= consumed;
        offset -= consumed;
    }
    return true;
}

bool sg_miter_next(sg_mapping_cursor *miter)
{
    sg_miter_stop(miter);
    if (!sg_miter_get_next_page(miter))
        return false;
    miter->page = sg_page_iter_page(&miter->piter);
    // consumed starts as the whole piece. A caller that used less lowers it, and sg_miter_stop
    // then keeps the rest for the next mapping.
    miter->consumed = miter->length = miter->remaining;
    miter->addr = static_cast<char *>(page_address(miter->page)) + miter->offset;
    if (miter->flags & SG_CURSOR_ATOMIC)
        pagefault_disable();
    return true;
}

void sg_miter_stop(sg_mapping_cursor *miter)
{
    WARN_ON(miter->consumed > miter->length);
    // addr is set only while a page is mapped, so a repeated stop changes nothing and each
    // pagefault_disable is matched by one pagefault_enable.
    if (miter->addr) {
        miter->offset += (unsigned int)miter->consumed;
        miter->remaining -= (unsigned int)miter->consumed;
        if (miter->flags & SG_CURSOR_ATOMIC)
            pagefault_enable();
        miter->page = nullptr;
        miter->addr = nullptr;
        miter->length = 0;
        miter->consumed = 0;
    }
}

namespace {
// Stops at buflen or at the end of the list and returns the bytes handled, so a short list gives a
// smaller count and a skip beyond its end gives 0.
size_t sg_walk(sg_entry *sgl, unsigned int nents, char *buf, size_t buflen, size_t skip, bool to_buffer, bool zero)
{
    sg_mapping_cursor miter;
    size_t offset = 0;
    unsigned int flags = SG_CURSOR_ATOMIC | (to_buffer ? SG_CURSOR_FROM_LIST : SG_CURSOR_TO_LIST);
    sg_miter_start(&miter, sgl, nents, flags);
    if (!sg_miter_skip(&miter, skip))
        return 0;
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = min(miter.length, buflen - offset);
        if (zero)
            memset(miter.addr, 0, len);
        else if (to_buffer)
            memcpy(buf + offset, miter.addr, len);
        else
            memcpy(miter.addr, buf + offset, len);
        offset += len;
    }
    sg_miter_stop(&miter);
    return offset;
}
} // namespace

size_t sg_copy_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip, bool to_buffer)
{
    return sg_walk(sgl, nents, static_cast<char *>(buf), buflen, skip, to_buffer, false);
}

size_t sg_copy_from_buffer(sg_entry *sgl, unsigned int nents, const void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(sg_entry *sgl, unsigned int nents, const void *buf, size_t buflen, size_t skip)
{
    return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(sg_entry *sgl, unsigned int nents, size_t buflen, size_t skip)
{
    // The null buffer is not touched, because sg_walk tests zero before either copy.
    return sg_walk(sgl, nents, nullptr, buflen, skip, false, true);
}
