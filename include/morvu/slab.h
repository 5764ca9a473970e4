// Object allocation: named slab caches and the size-class functions.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

struct kmem_cache;

// Pointers 0..16 are "no object": kmalloc(0) returns ZERO_SIZE_PTR.
#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
#define ZERO_OR_NULL_PTR(x) (reinterpret_cast<unsigned long>(x) <= reinterpret_cast<unsigned long>(ZERO_SIZE_PTR))

// Cache flags accepted by kmem_cache_create; the debugging ones are dropped.
#define KMC_CONSISTENCY_CHECKS 0x00000100u
#define KMC_RED_ZONE 0x00000400u
#define KMC_POISON 0x00000800u
#define KMC_HWCACHE_ALIGN 0x00002000u
#define KMC_DMA 0x00004000u
#define KMC_DMA32 0x00008000u
#define KMC_TRACK_CALLER 0x00010000u
#define KMC_RECLAIM_ACCOUNT 0x00020000u
#define KMC_PANIC 0x00040000u
#define KMC_DESTROY_BY_RCU 0x00080000u
#define KMC_SPREAD 0x00100000u
#define KMC_TRACE 0x00200000u
#define KMC_NO_LEAK_SCAN 0x00800000u
#define KMC_ACCOUNT 0x04000000u

#define SLAB_HWCACHE_ALIGN KMC_HWCACHE_ALIGN
#define SLAB_PANIC KMC_PANIC
#define SLAB_TYPESAFE_BY_RCU KMC_DESTROY_BY_RCU
#define SLAB_RECLAIM_ACCOUNT KMC_RECLAIM_ACCOUNT
#define SLAB_ACCOUNT KMC_ACCOUNT

#define KMALLOC_MAX_CACHE_SIZE 8192u
#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_ROWS 2
// Size-class caches: row 0 normal, row 1 reclaimable; index 1 is 96 bytes,
// 2 is 192, i from 3 to 13 is 2^i.
extern kmem_cache *kmalloc_caches[KMALLOC_ROWS][KMALLOC_SHIFT_HIGH + 1];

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
// Unreclaimable slab memory by cache, largest first (the out-of-memory report).
void slab_unreclaimable_report();
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags);
void kmem_cache_free(kmem_cache *s, void *p);
// The start-up zeroing switches changed once caches exist.
void slab_clearing_set(bool on_alloc, bool on_free);
int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t count, void **array);
void kmem_cache_free_bulk(kmem_cache *s, size_t count, void **array);
int kmem_cache_shrink(kmem_cache *s);
unsigned int kmem_cache_size(kmem_cache *s);

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
void kfree_sensitive(const void *p);
size_t __ksize(const void *p);
bool slab_ready();

struct page;
// The slab leg of the user-copy check: returns only when the copy may go on.
void slab_usercopy_check(const void *ptr, unsigned long n, page *pg, bool to_user);
// The check of a copy into or out of obj, an object the caller holds from
// cache s: a range inside the cache's window needs no page walk; any other
// takes the general check and its report.
void slab_object_usercopy_check(const kmem_cache *s, const void *obj, const void *ptr, unsigned long n,
                                bool to_user);

// Start-up steps.
void slab_init();
void slab_init_late();
int slab_sysfs_start();

// Class index of sizes 1..192, by (size - 1) / 8.
inline constexpr unsigned char kmalloc_size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1,
                                                         7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

// The size class of 1..8192 bytes, as kmalloc_index_of, for sizes known
// at compile time.
constexpr unsigned kmalloc_index_const(size_t size)
{
    if (size <= 192)
        return kmalloc_size_index[(size - 1) / 8];
    unsigned i = 8;
    while ((size_t)1 << i < size)
        i++;
    return i;
}
static_assert(kmalloc_index_const(1) == 3 && kmalloc_index_const(64) == 6 && kmalloc_index_const(96) == 1 &&
              kmalloc_index_const(192) == 2 && kmalloc_index_const(193) == 8 && kmalloc_index_const(8192) == 13);

// A constant size goes straight to its class cache. The host build keeps
// every size on __kmalloc, whose heap stand-in the sanitizers watch.
inline void *kmalloc(size_t size, gfp_t flags)
{
#ifndef MORVU_HOST
    if (__builtin_constant_p(size) && __builtin_constant_p(flags & __GFP_RECLAIMABLE) && size &&
        size <= KMALLOC_MAX_CACHE_SIZE) {
        kmem_cache *s = kmalloc_caches[(flags & __GFP_RECLAIMABLE) ? 1 : 0][kmalloc_index_const(size)];
        // Before the size classes exist the answer is null, as from __kmalloc.
        return __builtin_expect(s != nullptr, 1) ? kmem_cache_alloc(s, flags) : nullptr;
    }
#endif
    return __kmalloc(size, flags);
}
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
