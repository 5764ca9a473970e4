// Early object allocation from a static arena, until the slab allocator and
// the page allocator exist. Frees are not reclaimed.
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/kernel.h>

// Hands out memory by moving an offset forward through one static 4 MiB array. General allocations
// and named caches both draw from arena_alloc, which records each object's size in the word before
// it. ksize reads that word back, and krealloc uses it to decide whether an object must move.
// Space once handed out stays used.
struct kmem_cache {
    const char *name;
    unsigned int size, align;
    void (*ctor)(void *);
};

namespace {
constexpr size_t ARENA = 4 << 20;
alignas(64) unsigned char arena[ARENA];
size_t used;
kmem_cache caches[64];
unsigned int ncaches;

void *arena_alloc(size_t size, size_t align)
{
    // With used at 18, size 10 and align 8, at becomes 24, then 32: the size word sits at 24 and
    // used ends at 42.
    size_t at = ALIGN(used, align);
    if (at + size + 8 > ARENA)
        return nullptr;
    // Keep the size just before the object for ksize and krealloc.
    at = ALIGN(at + 8, align);
    *reinterpret_cast<size_t *>(arena + at - sizeof(size_t)) = size;
    used = at + size;
    return arena + at;
}
} // namespace

void *__kmalloc(size_t size, gfp_t flags)
{
    if (!size)
        return ZERO_SIZE_PTR;
    void *p = arena_alloc(size, 8);
    if (p && (flags & __GFP_ZERO))
        memset(p, 0, size);
    return p;
}

void kfree(const void *) {}

size_t ksize(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return 0;
    return *(reinterpret_cast<const size_t *>(p) - 1);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (!new_size) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    // A null or zero-size pointer gives 0, which leads to a plain allocation without a copy.
    size_t old = ksize(p);
    // The recorded size is left alone, so 100 bytes cut to 40 can later grow to 90 in place.
    if (old >= new_size)
        return const_cast<void *>(p);
    void *n = __kmalloc(new_size, flags);
    if (n && old)
        memcpy(n, p, old);
    return n;
}

kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                       unsigned int, unsigned int, unsigned int, void (*ctor)(void *))
{
    if (ncaches == ARRAY_SIZE(caches))
        return nullptr;
    kmem_cache *s = &caches[ncaches++];
    *s = {name, size, align ? align : 8, ctor};
    return s;
}

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                              unsigned int flags, void (*ctor)(void *))
{
    return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

void kmem_cache_destroy(kmem_cache *) {}

void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
    void *p = arena_alloc(s->size, s->align);
    if (!p)
        return nullptr;
    // A constructor takes precedence: __GFP_ZERO is then ignored.
    if (s->ctor)
        s->ctor(p);
    else if (flags & __GFP_ZERO)
        memset(p, 0, s->size);
    return p;
}

void kmem_cache_free(kmem_cache *, void *) {}
