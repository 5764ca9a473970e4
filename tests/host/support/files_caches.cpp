// The open-file cache exists before any test opens a file, as it does in
// the image from the start of the object caches on.
#include <morvu/file_table.h>
#include <morvu/fs_internal.h>

namespace {
struct files_caches {
    files_caches() { files_caches_init(); }
} const caches;
} // namespace
