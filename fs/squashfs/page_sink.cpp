// Sinks: where one block read writes, buffer by buffer or page by page.
#include "squashfs.h"
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/slab.h>

namespace {

// Steps a block read through its destination one page-size piece at a time, over either kernel
// buffers or page-cache pages. The two constructors share sink_alloc and differ in the ops table
// and the union member they set. A reader calls first once, next until it returns null, then
// finish. next_index holds the index of the piece to hand out next.
void *buffers_first(squashfs_page_sink *s)
{
    s->next_index = 1;
    return s->buffers[0];
}

void *buffers_next(squashfs_page_sink *s)
{
    return s->next_index == s->page_count ? nullptr : s->buffers[s->next_index++];
}

void buffers_finish(squashfs_page_sink *) {}

constexpr squashfs_sink_ops buffer_ops = {buffers_first, buffers_next, buffers_finish};

// A page is mapped at its permanent kernel address with faults off, as a
// temporary mapping would be.
void *pages_map(squashfs_page_sink *s, int i)
{
    pagefault_disable();
    s->current_map = page_address(s->pages[i]);
    return s->current_map;
}

void pages_unmap(squashfs_page_sink *s)
{
    // current_map doubles as the flag that faults are off. Finishing after pages_next ran out, or
    // finishing twice, therefore re-enables them only once.
    if (s->current_map) {
        s->current_map = nullptr;
        pagefault_enable();
    }
}

void *pages_first(squashfs_page_sink *s)
{
    s->next_index = 1;
    return pages_map(s, 0);
}

void *pages_next(squashfs_page_sink *s)
{
    pages_unmap(s);
    if (s->next_index == s->page_count)
        return nullptr;
    return pages_map(s, s->next_index++);
}

void pages_finish(squashfs_page_sink *s) { pages_unmap(s); }

constexpr squashfs_sink_ops page_ops = {pages_first, pages_next, pages_finish};

squashfs_page_sink *sink_alloc(int count, int length, const squashfs_sink_ops *ops)
{
    auto *s = static_cast<squashfs_page_sink *>(kzalloc(sizeof(squashfs_page_sink), GFP_KERNEL));
    if (!s)
        return nullptr;
    // Zero length means all of it: 3 pages of 4096 bytes give 12288.
    s->length = length ? length : count * (int)PAGE_SIZE;
    s->page_count = count;
    s->ops = ops;
    return s;
}

} // namespace

squashfs_page_sink *squashfs_sink_buffers(void **buffers, int count, int length)
{
    squashfs_page_sink *s = sink_alloc(count, length, &buffer_ops);
    if (s)
        s->buffers = buffers;
    return s;
}

squashfs_page_sink *squashfs_sink_pages(page **pages, int count, int length)
{
    squashfs_page_sink *s = sink_alloc(count, length, &page_ops);
    if (s)
        s->pages = pages;
    return s;
}

// The caller's array is borrowed and stays the caller's.
void squashfs_sink_free(squashfs_page_sink *s) { kfree(s); }
