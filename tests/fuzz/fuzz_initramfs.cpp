// Arbitrary bytes through the initial RAM file system unpacker over the
// in-memory start-up file routines: no access outside the input and the
// unpacker's buffers (the sanitizers watch), the result is null or one of
// the unpacker's messages, and no open file, buffer, link or directory
// entry is left behind (the leak checker sees the last three).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/initramfs.h>
#include "seam_boot_files.h"
#include <morvu/fs_internal.h>
#include <morvu/string.h>

namespace {

bool known_message(const char *m)
{
    static const char *const fixed[] = {
        "no cpio magic",         "incorrect cpio method used: use -H newc option",
        "invalid magic at start of compressed archive", "broken padding", "write error",
        "truncated archive",     "junk at the end of compressed archive",
    };
    for (const char *f : fixed)
        if (!strcmp(m, f))
            return true;
    static const char prefix[] = "compression method ";
    static const char suffix[] = " not configured";
    size_t n = strlen(m);
    return n > sizeof(prefix) + sizeof(suffix) - 2 && !strncmp(m, prefix, sizeof(prefix) - 1) &&
           !strcmp(m + n - (sizeof(suffix) - 1), suffix);
}

} // namespace

// The open-file cache the unpacker's files come from, as start-up makes it.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    files_caches_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fake_root_reset();
    const char *m = initramfs_unpack(reinterpret_cast<const char *>(data), size);
    if (m && !known_message(m))
        abort();
    if (fake_root_open_files() || fake_root_bad_names)
        abort();
    fake_root_reset();
    return 0;
}
