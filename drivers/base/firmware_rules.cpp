// What a firmware request's flags allow: kept apart from the loader so the
// rules build and are checked anywhere. Portable.
#include <morvu/firmware.h>
#include <morvu/errno.h>

int fw_request_args_check(const void *buf, size_t offset, u32 opt_flags)
{
    if (opt_flags & FW_OPT_PARTIAL)
        return buf ? 0 : -ENOMEM;
    return offset ? -ENOMEM : 0;
}

// A caller's buffer (or a slice of the file) belongs to that caller alone.
bool fw_request_may_share(u32 opt_flags) { return !(opt_flags & (FW_OPT_NOCACHE | FW_OPT_PARTIAL)); }

bool fw_request_may_fall_back(u32 opt_flags) { return !(opt_flags & FW_OPT_PARTIAL); }
