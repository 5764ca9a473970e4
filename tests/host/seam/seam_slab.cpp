// Host stand-in for the object allocators: the C library's heap, so that
// AddressSanitizer sees every object. Tests can make allocations fail.
#include <morvu/slab.h>
#include <morvu/string.h>
#include "seam.h"

extern "C" void *malloc(size_t);
extern "C" void *calloc(size_t, size_t);
extern "C" void free(void *);
extern "C" void *aligned_alloc(size_t, size_t);
extern "C" size_t malloc_usable_size(void *);

struct kmem_cache {
    const char *name;
    unsigned int size, align;
    void (*ctor)(void *);
};

namespace {
long fail_after = -1;
size_t fail_above;
long live_objects;

bool should_fail()
{
    if (fail_after < 0)
        return false;
    if (fail_after == 0)
        return true;
    fail_after--;
    return false;
}
} // namespace

seam_slab_arena *seam_slab_arena_hook;

void seam_fail_allocations_after(long n) { fail_after = n; }
void seam_fail_allocations_above(size_t size) { fail_above = size; }
long seam_live_objects() { return live_objects; }

void *__kmalloc(size_t size, gfp_t flags)
{
    if (!size)
        return ZERO_SIZE_PTR;
    if (should_fail() || (fail_above && size > fail_above))
        return nullptr;
    void *p;
    if (seam_slab_arena_hook) {
        p = seam_slab_arena_hook->alloc(size);
        if (p && (flags & __GFP_ZERO))
            memset(p, 0, size);
        if (p)
            live_objects++;
        return p;
    }
    // As the kernel's page-sized caches do, a request of a page or more
    // starts on a page boundary (sysfs_emit insists on one).
    if (size >= 4096) {
        p = aligned_alloc(4096, (size + 4095) & ~size_t(4095));
        if (p && (flags & __GFP_ZERO))
            memset(p, 0, size);
    } else {
        p = (flags & __GFP_ZERO) ? calloc(1, size) : malloc(size);
    }
    if (p)
        live_objects++;
    return p;
}

void kfree(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    live_objects--;
    if (seam_slab_arena_hook && seam_slab_arena_hook->release(p))
        return;
    free(const_cast<void *>(p));
}

size_t ksize(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return 0;
    if (seam_slab_arena_hook) {
        const size_t n = seam_slab_arena_hook->size(p);
        if (n)
            return n;
    }
    return malloc_usable_size(const_cast<void *>(p));
}

void kfree_sensitive(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    memset(const_cast<void *>(p), 0, ksize(p));
    kfree(p);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (!new_size) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t old = ksize(p);
    if (old >= new_size)
        return const_cast<void *>(p);
    void *n = __kmalloc(new_size, flags);
    if (n && old) {
        memcpy(n, p, old);
        kfree(p);
    }
    return n;
}

// A cache counts as a live object and fails like one.
kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                       unsigned int, unsigned int, unsigned int, void (*ctor)(void *))
{
    if (should_fail())
        return nullptr;
    auto *s = static_cast<kmem_cache *>(malloc(sizeof(kmem_cache)));
    *s = {name, size, align, ctor};
    live_objects++;
    return s;
}

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                              unsigned int flags, void (*ctor)(void *))
{
    return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

void kmem_cache_destroy(kmem_cache *s)
{
    if (!s)
        return;
    live_objects--;
    free(s);
}

void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
    void *p = __kmalloc(s->size, flags);
    if (p && s->ctor)
        s->ctor(p);
    return p;
}

void kmem_cache_free(kmem_cache *, void *p) { kfree(p); }

int seam_bulk_frees;

void kmem_cache_free_bulk(kmem_cache *, size_t count, void **array)
{
    seam_bulk_frees++;
    for (size_t i = 0; i < count; i++)
        kfree(array[i]);
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long) { return __kmalloc(size, flags); }

// The early allocators ask whether objects may come from here; tests that
// care define their own answer.
__attribute__((weak)) bool slab_is_available() { return false; }

// The host heap is there from the start.
bool slab_ready() { return true; }

// The host heap has no slab pages, so no object ever has a slot in one.
struct page;
unsigned int slab_object_index(const page *, const void *) { return 0; }
unsigned int kmem_cache_objects_per_slab(const kmem_cache *, const page *) { return 0; }
