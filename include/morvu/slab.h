// Object allocation: named slab caches and the size-class functions.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

struct kmem_cache;

// Pointers 0..16 are "no object": kmalloc(0) returns ZERO_SIZE_PTR.
#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
#define ZERO_OR_NULL_PTR(x) (reinterpret_cast<unsigned long>(x) <= reinterpret_cast<unsigned long>(ZERO_SIZE_PTR))

#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_PANIC 0x00040000u
#define SLAB_TYPESAFE_BY_RCU 0x00080000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u
#define SLAB_ACCOUNT 0x04000000u

void *__kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);
size_t ksize(const void *p);
void *krealloc(const void *p, size_t new_size, gfp_t flags);

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                              unsigned int flags, void (*ctor)(void *));
kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                       unsigned int flags, unsigned int useroffset,
                                       unsigned int usersize, void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *s);
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags);
void kmem_cache_free(kmem_cache *s, void *p);

inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return __kmalloc(bytes, flags);
}
inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
inline void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }
