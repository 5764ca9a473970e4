// Fuzzed devpts mount options: parsing answers 0 or -EINVAL, both modes stay
// within 07777 and max within 0 to 1048576, and a remount keeps reserve.
#include <cstdint>
#include <cstdlib>
#include <string>
#include "host_names.h"
#undef EDEADLOCK
#include <morvu/devpts.h>
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.c_str();
    for (int op : {DEVPTS_PARSE_MOUNT, DEVPTS_PARSE_REMOUNT}) {
        std::string copy = s;
        devpts_options o{};
        o.reserve = 7;
        int ret = devpts_parse_options(copy.data(), op, &o);
        if (ret != 0 && ret != -EINVAL)
            abort();
        if (o.mode > 07777 || o.ptmxmode > 07777 || o.max < 0 || o.max > DEVPTS_MAX_INDEXES)
            abort();
        if (op == DEVPTS_PARSE_REMOUNT && o.reserve != 7)
            abort();
        if ((o.setuid && o.uid == INVALID_UID) || (o.setgid && o.gid == INVALID_GID))
            abort();
    }
    return 0;
}
