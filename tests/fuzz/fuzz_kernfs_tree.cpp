// Fuzzed operation sequences on a kernfs tree: every five bytes choose one
// create, remove, rename or link, run on the tree and on a reference map;
// after each the tree must agree with the map (no crash, invariants hold).
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include "host_names.h"
#undef EDEADLOCK
#include <morvu/radix-tree.h>
#include "../host/fs/kernfs_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        // Node ids come from an id map, which needs the radix-tree nodes.
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        if (kernfs_caches_init())
            abort();
        ready = true;
    }
    kernfs_hierarchy *root = kernfs_root_create(nullptr, 0, nullptr);
    if (IS_ERR(root))
        return 0;
    {
        kernfs_model model(root);
        for (size_t at = 0; at + 5 <= size && at < 5 * 200; at += 5) {
            if (!model.step(data[at], data[at + 1], data[at + 2], data[at + 3], data[at + 4]))
                abort();
        }
    }
    kernfs_root_destroy(root);
    return 0;
}
