// A cursor over a request's scatterlist, page by page, with copies between
// a scatterlist and a linear buffer.
#pragma once
#include <morvu/crypto/api.h>
#include <morvu/scatterlist.h>
#include <morvu/uaccess.h>
#include <morvu/sched.h>

struct scatter_walk_cursor {
    sg_entry *sg;
    unsigned int offset; // from the start of the entry's first page
};

inline void scatterwalk_start(scatter_walk_cursor *walk, sg_entry *sg)
{
    walk->sg = sg;
    walk->offset = sg->offset;
}

inline unsigned int scatterwalk_pagelen(const scatter_walk_cursor *walk)
{
    unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
    unsigned int in_page = (unsigned int)PAGE_SIZE - (walk->offset & ~(unsigned int)PAGE_MASK);
    return len < in_page ? len : in_page;
}

inline unsigned int scatterwalk_clamp(const scatter_walk_cursor *walk, unsigned int nbytes)
{
    unsigned int len = scatterwalk_pagelen(walk);
    return nbytes < len ? nbytes : len;
}

inline void scatterwalk_advance(scatter_walk_cursor *walk, unsigned int nbytes) { walk->offset += nbytes; }

inline page *scatterwalk_page(const scatter_walk_cursor *walk)
{
    return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}

// Every page is mapped for good; a mapping keeps page faults off until it
// is released.
inline void *scatterwalk_map(const scatter_walk_cursor *walk)
{
    pagefault_disable();
    return static_cast<u8 *>(page_address(scatterwalk_page(walk))) + (walk->offset & ~(unsigned int)PAGE_MASK);
}
inline void scatterwalk_unmap(void *) { pagefault_enable(); }

// Directions of a copy: out of the list, into it, or only moving on.
constexpr int SCATTERWALK_FROM_SG = 0;
constexpr int SCATTERWALK_TO_SG = 1;
constexpr int SCATTERWALK_SKIP = 2;

void scatterwalk_copychunks(void *buf, scatter_walk_cursor *walk, size_t nbytes, int out);
void scatter_walk_finish_page(scatter_walk_cursor *walk, int out, unsigned int more);
void scatter_walk_finish(scatter_walk_cursor *walk, int out, unsigned int more);
void scatterwalk_map_and_copy(void *buf, sg_entry *sg, unsigned int start, unsigned int nbytes, int out);
// The list starting len bytes into src: src's own entry at an entry
// boundary, else dst (two entries) over the rest of src.
sg_entry *scatterwalk_ffwd(sg_entry dst[2], sg_entry *src, unsigned int len);
