// Generic radix tree: a sparse array of fixed-size objects kept in zeroed
// pages, addressed by byte offset. Pages appear on first use by
// compare-and-swap; lookups take no lock.
#pragma once
#include <morvu/types.h>
#include <morvu/kernel.h>
#include <morvu/gfp.h>

#define GENRADIX_PAGE_SIZE 4096U
#define GENRADIX_ARY_SHIFT 10
#define GENRADIX_ARY (1U << GENRADIX_ARY_SHIFT) // page pointers per interior node

struct genradix_root; // top page address | depth in the two low bits

struct __genradix {
    genradix_root *root;
};
using genradix_tree = __genradix;

struct genradix_cursor {
    size_t offset; // byte offset
    size_t pos;    // object index
};
using genradix_iter = genradix_cursor;

void *__genradix_ptr(const __genradix *radix, size_t offset);
void *__genradix_ptr_alloc(__genradix *radix, size_t offset, gfp_t gfp);
[[nodiscard]] int __genradix_prealloc(__genradix *radix, size_t size, gfp_t gfp);
void *__genradix_iter_peek(genradix_cursor *iter, const __genradix *radix, size_t objs_per_page);
void __genradix_free(__genradix *radix);

// A typed tree of T: objects never straddle a page.
template <typename T>
struct genradix {
    __genradix tree;

    static_assert(sizeof(T) <= GENRADIX_PAGE_SIZE);
    static constexpr size_t objs_per_page = GENRADIX_PAGE_SIZE / sizeof(T);
    static constexpr size_t idx_to_offset(size_t idx)
    {
        return (idx / objs_per_page) * GENRADIX_PAGE_SIZE + (idx % objs_per_page) * sizeof(T);
    }

    void init() { tree.root = nullptr; }
    T *ptr(size_t idx) const { return static_cast<T *>(__genradix_ptr(&tree, idx_to_offset(idx))); }
    T *ptr_alloc(size_t idx, gfp_t gfp) { return static_cast<T *>(__genradix_ptr_alloc(&tree, idx_to_offset(idx), gfp)); }
    int prealloc(size_t nr, gfp_t gfp) { return __genradix_prealloc(&tree, idx_to_offset(nr), gfp); }
    void free() { __genradix_free(&tree); }

    genradix_cursor iter_init(size_t start) const { return { idx_to_offset(start), start }; }
    T *iter_peek(genradix_cursor *iter) const { return static_cast<T *>(__genradix_iter_peek(iter, &tree, objs_per_page)); }
    static void iter_advance(genradix_cursor *iter)
    {
        iter->offset += sizeof(T);
        iter->pos++;
        // The next object would cross into the next page.
        if (iter->offset % GENRADIX_PAGE_SIZE + sizeof(T) > GENRADIX_PAGE_SIZE)
            iter->offset = round_up(iter->offset, GENRADIX_PAGE_SIZE);
    }
};
