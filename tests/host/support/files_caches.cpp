// The open-file and descriptor-table caches exist before any test opens a
// file, as they do in the image from the start of the object caches on.
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/fs_internal.h>
#include <morvu/slab.h>

extern kmem_cache *files_cachep;

namespace {
struct files_caches {
    files_caches()
    {
        files_caches_init();
        if (!files_cachep)
            files_cachep = kmem_cache_create("files_cache", 256, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    }
} const caches;
} // namespace
