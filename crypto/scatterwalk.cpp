// Walking a scatterlist page by page and copying to and from it.
#include <morvu/crypto/scatterwalk.h>
#include <morvu/string.h>
#include <morvu/pagemap.h>

void scatter_walk_finish_page(scatter_walk_cursor *walk, int out, unsigned int more)
{
    if (out) {
        // The page that holds the last byte written.
        page *pg = sg_page(walk->sg) + ((walk->offset - 1) >> PAGE_SHIFT);
        if (!PageSlab(pg))
            flush_dcache_page(pg);
    }
    if (more && walk->offset >= walk->sg->offset + walk->sg->length)
        scatterwalk_start(walk, sg_next(walk->sg));
}

void scatter_walk_finish(scatter_walk_cursor *walk, int out, unsigned int more)
{
    if (!more || walk->offset >= walk->sg->offset + walk->sg->length || !(walk->offset & ~(unsigned int)PAGE_MASK))
        scatter_walk_finish_page(walk, out, more);
}

void scatterwalk_copychunks(void *buf, scatter_walk_cursor *walk, size_t nbytes, int out)
{
    auto *p = static_cast<u8 *>(buf);
    for (;;) {
        unsigned int len = scatterwalk_pagelen(walk);
        if (len > nbytes)
            len = (unsigned int)nbytes;
        if (out != SCATTERWALK_SKIP) {
            u8 *vaddr = static_cast<u8 *>(scatterwalk_map(walk));
            if (out == SCATTERWALK_TO_SG)
                memcpy(vaddr, p, len);
            else
                memcpy(p, vaddr, len);
            scatterwalk_unmap(vaddr);
        }
        scatterwalk_advance(walk, len);
        if (nbytes == len)
            break;
        if (out != SCATTERWALK_SKIP) // a skip has no buffer
            p += len;
        nbytes -= len;
        scatter_walk_finish_page(walk, out == SCATTERWALK_TO_SG, 1);
    }
}

void scatterwalk_map_and_copy(void *buf, sg_entry *sg, unsigned int start, unsigned int nbytes, int out)
{
    if (!nbytes)
        return;
    // A range inside one page of one entry, the short copies of the AEAD
    // modes (associated data, a tag), goes straight to the page; the walk
    // would map, copy and finish the same page.
    sg_entry *e = sg;
    unsigned int skip = start;
    while (e && skip >= e->length) {
        skip -= e->length;
        e = sg_next(e);
    }
    if (e && nbytes <= e->length - skip) {
        const unsigned int first = e->offset + skip, last = first + nbytes - 1;
        if (first >> PAGE_SHIFT == last >> PAGE_SHIFT) {
            if (out == SCATTERWALK_SKIP)
                return;
            page *pg = sg_page(e) + (first >> PAGE_SHIFT);
            pagefault_disable();
            u8 *vaddr = static_cast<u8 *>(page_address(pg)) + (first & ~(unsigned int)PAGE_MASK);
            if (out == SCATTERWALK_TO_SG)
                memcpy(vaddr, buf, nbytes);
            else
                memcpy(buf, vaddr, nbytes);
            pagefault_enable();
            if (out == SCATTERWALK_TO_SG && !PageSlab(pg))
                flush_dcache_page(pg);
            return;
        }
    }
    sg_entry tmp[2];
    scatter_walk_cursor walk;
    sg = scatterwalk_ffwd(tmp, sg, start);
    scatterwalk_start(&walk, sg);
    scatterwalk_copychunks(buf, &walk, nbytes, out);
    scatter_walk_finish(&walk, out, 0); // flushes a page written last
}

sg_entry *scatterwalk_ffwd(sg_entry dst[2], sg_entry *src, unsigned int len)
{
    for (;;) {
        if (!len)
            return src;
        if (src->length > len)
            break;
        len -= src->length;
        src = sg_next(src);
    }
    // Only the entries the new list reaches are cleared: the second is the
    // link, or lies past the end mark.
    dst[0] = sg_entry{};
    sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
    sg_entry *next = sg_next(src);
    if (next) {
        dst[1] = sg_entry{};
        sg_chain(dst, 2, next);
    } else {
        sg_mark_end(dst);
    }
    return dst;
}
