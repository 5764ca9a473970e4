// The /proc and seq_file caches exist before any test creates an entry, as
// they do in the image from the start of the object caches on.
#include "../../../fs/proc/internal.h"

namespace {
struct proc_caches {
    proc_caches()
    {
        seq_file_start();
        proc_caches_create();
    }
} const caches;
} // namespace
