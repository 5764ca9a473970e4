// The slab allocator's records, shared by its files and its tests.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/slab.h>
#include <morvu/percpu.h>
#include <morvu/reciprocal_div.h>
#include <morvu/mm.h>
#include <morvu/mmzone.h>

struct page;
bool memcg_kmem_enabled();

// The one CPU's slab of a cache. base and span are the slab's bytes, so
// that a free finds its object in the CPU slab without the page lookup.
struct alignas(2 * sizeof(void *)) slab_cpu_state {
    void *free_head;
    u32 sequence;
    u32 span;
    struct page *page;
    char *base;
    // The cache whose state this is: the allocation fast path's calls out
    // find it here, so that it need not keep the cache in a register.
    struct kmem_cache *cache;
};

struct kmem_cache_node {
    unsigned long partial_count;
    list_head partial;
};

struct kmem_cache {
    slab_cpu_state *cpu_state;
    u32 flags;
    unsigned long min_partial;
    u32 slot_size;
    u32 object_size;
    reciprocal_record slot_reciprocal;
    u32 freeptr_offset;
    u32 layout;
    u32 max_layout;
    u32 min_layout;
    u32 page_gfp;
    int refcount;
    void (*ctor)(void *);
    u32 used_size;
    u32 align;
    const char *name;
    list_head list;
    void *sysfs_object; // the kernel object comes with sysfs
    u32 user_offset, user_size;
    kmem_cache_node *node;
};

// Layout word: order in the high half, objects in the low half.
inline u32 slab_layout_make(unsigned order, unsigned objects) { return (order << 16) | objects; }
inline unsigned slab_layout_order(u32 l) { return l >> 16; }
inline unsigned slab_layout_objects(u32 l) { return l & 0xffff; }

// Boot stages.
enum { SLAB_DOWN = 0, SLAB_PARTIAL = 1, SLAB_UP = 3, SLAB_FULL = 4 };
extern int slab_boot_stage;
extern kmem_cache *kmem_cache_cache;
extern kmem_cache *kmem_cache_node_cache;
extern list_head slab_cache_list;
struct sleep_mutex;
extern sleep_mutex slab_cache_mutex;
extern bool slab_nomerge;
extern u32 slub_min_order, slub_max_order, slub_min_objects;
extern bool slab_usercopy_fallback;

// Pure arithmetic of the layout (no allocation).
unsigned slab_page_order_of(unsigned long n);
int slab_best_order(u32 size, u32 min_objects, u32 max_order, u32 fraction);
int slab_order_calc(u32 size);
unsigned long slab_min_partial_for(u32 slot_size);
// Alignment of a cache: the cache-line rule for KMC_HWCACHE_ALIGN.
u32 slab_align_calc(u32 flags, u32 align, u32 size);
// Class index for sizes 1..8192, 0 above.
unsigned kmalloc_index_of(size_t size);
// ":" flag letters "-" seven-digit slot size, into a 64-byte buffer.
int slab_unique_name_format(char *buf, size_t len, u32 flags, u32 slot_size);

// Set-up and tear-down steps used by cache creation and the bootstrap.
int slab_cache_setup(kmem_cache *s, u32 flags);
int slab_cache_shutdown(kmem_cache *s);
void slab_cache_release_memory(kmem_cache *s);
void slab_cpu_flush(kmem_cache *s);
void slab_free_one(kmem_cache *s, page *pg, void *obj);
bool slab_cache_never_merges(const kmem_cache *s);
void slab_boot_record_setup(kmem_cache *s, const char *name, u32 size, u32 flags, u32 user_offset,
                            u32 user_size);
void kmalloc_classes_build(u32 flags);
int slab_sysfs_register(kmem_cache *s);
int slab_sysfs_link_alias(kmem_cache *s, const char *name);
void slab_sysfs_remove(kmem_cache *s);
void slab_sysfs_drop(kmem_cache *s);
// The sysfs side once the state is full (mm/slab_sysfs.cpp).
int slab_sysfs_add_cache(kmem_cache *s);
int slab_sysfs_add_link(kmem_cache *s, const char *name);
void slab_sysfs_del_cache(kmem_cache *s);
void slab_sysfs_put_cache(kmem_cache *s);
void slab_cache_free_record(kmem_cache *s);
int slab_cpu_dead(unsigned int cpu);

// A fatal error of the allocator (the test image records it instead).
void slab_fatal(const char *what);

// Slab pages joining (positive) or leaving the node's slab statistics,
// which count bytes.
inline void slab_node_pages_mod(bool reclaimable, long pages)
{
    mod_node_page_state(&contig_page_data, reclaimable ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B,
                        pages << PAGE_SHIFT);
}

char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);

// Attribute files of a cache directory.
struct slab_attribute {
    const char *name;
    u16 mode;
    ssize_t (*show)(kmem_cache *s, char *buf);
    ssize_t (*store)(kmem_cache *s, const char *buf, size_t len);
};
extern const slab_attribute slab_attributes[];
extern const unsigned slab_attribute_count;
ssize_t slab_attr_show(kmem_cache *s, const char *attr, char *buf);
ssize_t slab_attr_store(kmem_cache *s, const char *attr, const char *buf, size_t len);
char *slab_unique_name(kmem_cache *s);

struct slab_saved_alias {
    kmem_cache *cache;
    const char *name;
    slab_saved_alias *next;
};
extern slab_saved_alias *slab_saved_aliases;
