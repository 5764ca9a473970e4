// Scatter-gather lists: one logical buffer in many pieces of memory, built
// as chained arrays of entries, with page-wise iterators and copies.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/bug.h>
#include <morvu/mm.h>

// The two low bits of the page word are marks.
#define SG_MARK_CHAIN 0x1UL
#define SG_MARK_END 0x2UL
#define SG_MARK_MASK (SG_MARK_CHAIN | SG_MARK_END)

struct sg_entry {
    unsigned long page_link; // page address or next array, plus marks
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address;
    unsigned int dma_length;
};
static_assert(sizeof(long) != 4 || sizeof(sg_entry) == 20);

// Entries that fit one page; an array of exactly this many is one page.
#define SG_CHUNK_MAX ((unsigned int)(PAGE_SIZE / sizeof(sg_entry)))
static_assert(sizeof(long) != 4 || SG_CHUNK_MAX == 204);

struct sg_table {
    sg_entry *first_array;
    unsigned int mapped_entries; // in use after DMA mapping merged entries
    unsigned int data_entries;   // allocated for data, chain links not counted
};

inline bool sg_is_chain(const sg_entry *sg) { return sg->page_link & SG_MARK_CHAIN; }
inline bool sg_is_last(const sg_entry *sg) { return sg->page_link & SG_MARK_END; }
inline sg_entry *sg_chain_ptr(const sg_entry *sg) { return reinterpret_cast<sg_entry *>(sg->page_link & ~SG_MARK_MASK); }
inline page *sg_page(const sg_entry *sg) { return reinterpret_cast<page *>(sg->page_link & ~SG_MARK_MASK); }

inline void sg_assign_page(sg_entry *sg, page *p)
{
    unsigned long link = reinterpret_cast<unsigned long>(p);
    BUG_ON(link & SG_MARK_MASK);
    sg->page_link = (sg->page_link & SG_MARK_MASK) | link;
}

inline void sg_set_page(sg_entry *sg, page *p, unsigned int len, unsigned int offset)
{
    sg_assign_page(sg, p);
    sg->offset = offset;
    sg->length = len;
}

inline void sg_set_buf(sg_entry *sg, const void *buf, unsigned int len)
{
    sg_set_page(sg, virt_to_page(buf), len, (unsigned int)(reinterpret_cast<uintptr_t>(buf) & (PAGE_SIZE - 1)));
}

inline void sg_mark_end(sg_entry *sg) { sg->page_link = (sg->page_link | SG_MARK_END) & ~SG_MARK_CHAIN; }
inline void sg_unmark_end(sg_entry *sg) { sg->page_link &= ~SG_MARK_END; }

// Turns the last of prv's prv_nents slots into a link to sgl.
inline void sg_chain(sg_entry *prv, unsigned int prv_nents, sg_entry *sgl)
{
    sg_entry *link = &prv[prv_nents - 1];
    link->offset = 0;
    link->length = 0;
    link->page_link = (reinterpret_cast<unsigned long>(sgl) | SG_MARK_CHAIN) & ~SG_MARK_END;
}

inline void *sg_virt(const sg_entry *sg) { return static_cast<char *>(page_address(sg_page(sg))) + sg->offset; }

void sg_init_table(sg_entry *sgl, unsigned int nents);
void sg_init_one(sg_entry *sg, const void *buf, unsigned int buflen);
sg_entry *sg_next(sg_entry *sg);
int sg_nents(sg_entry *sg);
int sg_nents_for_len(sg_entry *sg, u64 len);
sg_entry *sg_last(sg_entry *sgl, unsigned int nents);

#define for_each_sg(sglist, sg, nr, i) for ((i) = 0, (sg) = (sglist); (i) < (nr); (i)++, (sg) = sg_next(sg))

using sg_alloc_fn = sg_entry *(*)(unsigned int nents, gfp_t gfp);
using sg_free_fn = void (*)(sg_entry *sgl, unsigned int nents);

sg_entry *sg_chunk_alloc(unsigned int nents, gfp_t gfp);
void sg_chunk_free(sg_entry *sgl, unsigned int nents);
[[nodiscard]] int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents, sg_entry *first_chunk,
                                   unsigned int nents_first_chunk, gfp_t gfp, sg_alloc_fn alloc_fn);
[[nodiscard]] int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp);
void __sg_free_table(sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk, sg_free_fn free_fn);
void sg_free_table(sg_table *table);

// Chained tables from the scatter-list pools (lib/sg_pool.cpp): chunks of
// at most SG_CHUNK_SIZE entries, optionally after a chunk the caller
// embedded in its request (then already the table's array). Never sleeps.
#define SG_CHUNK_SIZE 128u
[[nodiscard]] int sg_alloc_table_chained(sg_table *table, int nents, sg_entry *first_chunk,
                                         unsigned int nents_first_chunk);
void sg_free_table_chained(sg_table *table, unsigned int nents_first_chunk);
sg_entry *sg_pool_alloc(unsigned int nents, gfp_t gfp);
void sg_pool_free(sg_entry *sgl, unsigned int nents);
int sg_pool_init();

sg_entry *__sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                                      unsigned long size, unsigned int max_segment, sg_entry *prv,
                                      unsigned int left_pages, gfp_t gfp);
[[nodiscard]] int sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                                            unsigned long size, gfp_t gfp);

sg_entry *sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp, unsigned int *nent_p);
sg_entry *sgl_alloc(u64 length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(sg_entry *sgl, int nents, unsigned int order);
void sgl_free_order(sg_entry *sgl, unsigned int order);
void sgl_free(sg_entry *sgl);

// Walks a list one page at a time.
struct sg_page_cursor {
    sg_entry *sg;
    unsigned int sg_pgoffset; // page index within the entry's data
    unsigned int nents_left;
    int pg_advance; // 0 before the first step, then 1
};

void __sg_page_iter_start(sg_page_cursor *piter, sg_entry *sglist, unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_cursor *piter);
bool __sg_page_iter_dma_next(sg_page_cursor *piter);
inline page *sg_page_iter_page(const sg_page_cursor *piter)
{
    return pfn_to_page(page_to_pfn(sg_page(piter->sg)) + piter->sg_pgoffset);
}
inline dma_addr_t sg_page_iter_dma_address(const sg_page_cursor *piter)
{
    return piter->sg->dma_address + (piter->sg_pgoffset << PAGE_SHIFT);
}

#define SG_CURSOR_ATOMIC 0x1u    // the caller cannot sleep
#define SG_CURSOR_TO_LIST 0x2u   // data goes into the list
#define SG_CURSOR_FROM_LIST 0x4u // data comes out of the list

// Walks a list one mapped piece at a time. Callers read the first four
// fields and may lower consumed before the next step.
struct sg_mapping_cursor {
    struct page *page;
    void *addr;
    size_t length;
    size_t consumed;
    sg_page_cursor piter;
    unsigned int offset;    // within the page
    unsigned int remaining; // in the page
    unsigned int flags;
};

void sg_miter_start(sg_mapping_cursor *miter, sg_entry *sgl, unsigned int nents, unsigned int flags);
bool sg_miter_skip(sg_mapping_cursor *miter, size_t offset);
bool sg_miter_next(sg_mapping_cursor *miter);
void sg_miter_stop(sg_mapping_cursor *miter);

size_t sg_copy_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip, bool to_buffer);
size_t sg_copy_from_buffer(sg_entry *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(sg_entry *sgl, unsigned int nents, const void *buf, size_t buflen, size_t skip);
size_t sg_pcopy_to_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip);
size_t sg_zero_buffer(sg_entry *sgl, unsigned int nents, size_t buflen, size_t skip);
