// Generic radix tree. Every page is zero-filled before it is published with
// a release compare-and-swap, so a lockless reader sees no page or a zeroed
// one. Concurrent allocators race only on the root and on child slots.
#include <morvu/generic-radix-tree.h>
#include <morvu/atomic.h>
#include <morvu/errno.h>
#include <morvu/page_alloc.h>

struct genradix_node {
    union {
        genradix_node *children[GENRADIX_ARY]; // interior
        u8 data[GENRADIX_PAGE_SIZE];           // leaf
    };
};
static_assert(sizeof(void *) != 4 || sizeof(genradix_node) == GENRADIX_PAGE_SIZE);

static inline unsigned int depth_shift(unsigned int depth) { return 12 + GENRADIX_ARY_SHIFT * depth; }
static inline u64 depth_size(unsigned int depth) { return 1ULL << depth_shift(depth); }
static inline unsigned int root_depth(const genradix_root *r) { return reinterpret_cast<unsigned long>(r) & 3; }
static inline genradix_node *root_node(const genradix_root *r)
{
    return reinterpret_cast<genradix_node *>(reinterpret_cast<unsigned long>(r) & ~3UL);
}
// Whether offset lies within what a tree of this depth reaches.
static inline bool fits(u64 offset, unsigned int depth) { return offset < depth_size(depth); }

// Interior nodes are two pages where pointers are 64 bits wide.
static constexpr unsigned int node_order = sizeof(genradix_node) > GENRADIX_PAGE_SIZE ? 1 : 0;

static genradix_node *genradix_alloc_node(gfp_t gfp)
{
    return reinterpret_cast<genradix_node *>(__get_free_pages(gfp | __GFP_ZERO, node_order));
}

static void genradix_free_node(genradix_node *node)
{
    free_pages(reinterpret_cast<unsigned long>(node), node_order);
}

void *__genradix_ptr(const __genradix *radix, size_t offset_in)
{
    genradix_root *r = READ_ONCE(radix->root);
    genradix_node *n = root_node(r);
    unsigned int level = root_depth(r);
    u64 offset = offset_in;

    if (!fits(offset, level))
        return nullptr;
    for (;;) {
        if (!n)
            return nullptr;
        if (!level)
            break;
        level--;
        n = READ_ONCE(n->children[offset >> depth_shift(level)]);
        offset &= depth_size(level) - 1;
    }
    return &n->data[offset];
}

void *__genradix_ptr_alloc(__genradix *radix, size_t offset_in, gfp_t gfp)
{
    genradix_root *v = READ_ONCE(radix->root);
    genradix_node *n, *new_node = nullptr;
    unsigned int level;
    u64 offset = offset_in;

    // Grow the root until the offset fits.
    for (;;) {
        genradix_root *r = v;
        n = root_node(r);
        level = root_depth(r);
        if (n && fits(offset, level))
            break;
        if (!new_node) {
            new_node = genradix_alloc_node(gfp);
            if (!new_node)
                return nullptr;
        }
        new_node->children[0] = n;
        auto *new_root = reinterpret_cast<genradix_root *>(
            reinterpret_cast<unsigned long>(new_node) | (n ? level + 1 : 0));
        genradix_root *expected = r;
        if (__atomic_compare_exchange_n(&radix->root, &expected, new_root, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
            v = new_root;
            new_node = nullptr;
        } else {
            v = expected;
            new_node->children[0] = nullptr;
        }
    }

    while (level--) {
        genradix_node **p = &n->children[offset >> depth_shift(level)];
        offset &= depth_size(level) - 1;
        n = READ_ONCE(*p);
        if (!n) {
            if (!new_node) {
                new_node = genradix_alloc_node(gfp);
                if (!new_node)
                    return nullptr;
            }
            genradix_node *expected = nullptr;
            if (__atomic_compare_exchange_n(p, &expected, new_node, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
                n = new_node;
                new_node = nullptr;
            } else {
                n = expected; // another writer won; keep our spare
            }
        }
    }

    if (new_node)
        genradix_free_node(new_node);
    return &n->data[offset];
}

void *__genradix_iter_peek(genradix_cursor *iter, const __genradix *radix, size_t objs_per_page)
{
    genradix_root *r;
    genradix_node *n;
    unsigned int level;

restart:
    r = READ_ONCE(radix->root);
    if (!r)
        return nullptr;
    n = root_node(r);
    level = root_depth(r);
    if (!fits(iter->offset, level))
        return nullptr;

    while (level) {
        level--;
        unsigned int i = (unsigned int)((iter->offset >> depth_shift(level)) & (GENRADIX_ARY - 1));
        while (!READ_ONCE(n->children[i])) {
            u64 step = depth_size(level);
            u64 next = ((u64)iter->offset + step) & ~(step - 1);
            if (next > (u64)SIZE_MAX)
                return nullptr; // ran off the end of the offsets
            iter->offset = (size_t)next;
            iter->pos = (iter->offset / GENRADIX_PAGE_SIZE) * objs_per_page;
            i++;
            if (i == GENRADIX_ARY)
                goto restart;
        }
        n = READ_ONCE(n->children[i]);
    }
    return &n->data[iter->offset & (GENRADIX_PAGE_SIZE - 1)];
}

static void genradix_free_recurse(genradix_node *n, unsigned int level)
{
    if (level) {
        for (unsigned int i = 0; i < GENRADIX_ARY; i++)
            if (n->children[i])
                genradix_free_recurse(n->children[i], level - 1);
    }
    genradix_free_node(n);
}

int __genradix_prealloc(__genradix *radix, size_t size, gfp_t gfp)
{
    for (u64 offset = 0; offset < size; offset += GENRADIX_PAGE_SIZE)
        if (!__genradix_ptr_alloc(radix, (size_t)offset, gfp))
            return -ENOMEM;
    return 0;
}

void __genradix_free(__genradix *radix)
{
    genradix_root *r = __atomic_exchange_n(&radix->root, (genradix_root *)nullptr, __ATOMIC_SEQ_CST);
    if (r)
        genradix_free_recurse(root_node(r), root_depth(r));
}
