// Fuzzed debugfs mount options and "debugfs=" start-up values: parsing
// answers 0 or -EINVAL and the mode stays within 07777; the start-up value
// always answers 0 and leaves the permission word one of 0, 1 and 3.
#include <cstdint>
#include <cstdlib>
#include <string>
#include "host_names.h"
#undef EDEADLOCK
#include "../../fs/debugfs/internal.h"
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.c_str();
    std::string copy = s;
    debugfs_parsed_options o = {0, 0, 0};
    int ret = debugfs_options_parse(copy.data(), &o);
    if (ret != 0 && ret != -EINVAL)
        abort();
    if (o.mode > 07777)
        abort();
    copy = s;
    if (debugfs_boot_option(copy.data()) != 0)
        abort();
    unsigned int bits = debugfs_allow_bits;
    if (bits != 0 && bits != DEBUGFS_API_ALLOWED && bits != (DEBUGFS_API_ALLOWED | DEBUGFS_MOUNT_ALLOWED))
        abort();
    return 0;
}
