// The sysfs hierarchy exists before any test adds a kernel object, as it
// does in the image from the mount start-up on.
#include <morvu/fs_internal.h>
#include <morvu/radix-tree.h>
#include <morvu/sysfs.h>

namespace {
struct sysfs_root {
    sysfs_root()
    {
        // Node ids come from an id map, which needs the radix-tree nodes.
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        (void)kernfs_caches_init();
        (void)sysfs_boot_init();
        // Nothing mounts here, and the type-registry tests start from an
        // empty registry.
        (void)unregister_filesystem(&sysfs_fs_type);
        // Leave the id map's spare nodes to no one, as tests expect at start.
        radix_tree_drain_cpu_reserve(0);
    }
} const root;
} // namespace
