// The credential, user-record and pid caches exist before any test runs,
// and pid 1 is taken, as in the image once the start routine has run.
#include "seam/host_names.h"
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/radix-tree.h>

namespace {
struct cred_caches {
    cred_caches()
    {
        (void)cred_cache_init();
        if (uid_accounting *root = uid_struct_lookup(0))
            uid_struct_put(root);
        else
            (void)uid_cache_init();
        pid_max_init();
        // Process 1 holds its pid for good, so the initial name space
        // never looks as if its first process had failed.
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        (void)pid_alloc(&init_pid_ns, nullptr, 0);
    }
} const caches;
} // namespace
