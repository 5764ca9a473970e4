// One translation unit holding the real slab allocator for the host tests
// (see slab_host_names.h); its boot options stay out of the host's table.
#include "seam/host_names.h"
#include "slab_host_names.h"
#include <morvu/init.h>
#undef boot_option
#define boot_option(str, fn)                                                                                           \
    static_assert(sizeof(str) > 0);                                                                                    \
    [[maybe_unused]] static int (*const fn##_entry)(char *) = fn
#include "../../../mm/slab.cpp"
#include "../../../mm/slab_common.cpp"
#include "../../../mm/slab_boot.cpp"
#include "slab_percpu_host.inc"
#include <morvu/string.h>

// Names are always copied here: the host has no read-only data bounds.
char *kstrdup_const(const char *s, gfp_t gfp)
{
    size_t len = strlen(s) + 1;
    char *p = static_cast<char *>(kmalloc(len, gfp));
    if (p)
        memcpy(p, s, len);
    return p;
}
void kfree_const(const void *p) { kfree(p); }

// The host never reaches the sysfs stage: its side is the kernel's own.
int slab_sysfs_add_cache(kmem_cache *) { return -ENOSYS; }
int slab_sysfs_add_link(kmem_cache *, const char *) { return -ENOSYS; }
void slab_sysfs_del_cache(kmem_cache *) {}
void slab_sysfs_put_cache(kmem_cache *s) { slab_cache_free_record(s); }

// Objects of the host's own slab stay unaccounted: no vector is installed.
int slab_page_objcg_vector_alloc(page *, kmem_cache *, gfp_t) { return -ENOMEM; }

// Fatal errors and user-copy aborts are counted for the tests.
int hslab_fatal_count;
int hslab_abort_count;
void slab_fatal(const char *) { hslab_fatal_count++; }
void usercopy_report_abort(const char *, const char *, bool, unsigned long, unsigned long) { hslab_abort_count++; }
void usercopy_report_warn(const char *, const char *, bool, unsigned long, unsigned long) {}

// Back to the state before start-up, for the next fixture.
void hslab_reset()
{
    slab_boot_stage = SLAB_DOWN;
    INIT_LIST_HEAD(&slab_cache_list);
    memset(kmalloc_caches, 0, sizeof(kmalloc_caches));
    slab_saved_aliases = nullptr;
    slab_nomerge = false;
    hslab_fatal_count = hslab_abort_count = 0;
}
