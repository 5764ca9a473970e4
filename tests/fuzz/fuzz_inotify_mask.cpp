// Random add-watch masks through inotify's checks and conversions: a mask is
// accepted only with known bits and at least one event, the mark asks for
// the events, unmount and (for a directory) child events only, and the user
// mask shown back is the accepted events and flags.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/errno.h>
#include "../../fs/notify/inotify/inotify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (; size >= 4; data += 4, size -= 4) {
        u32 arg;
        memcpy(&arg, data, 4);
        const int r = inotify_mask_check(arg);
        const bool ok = !(arg & ~0xf700efffu) && (arg & 0xfffu);
        if (r != (ok ? 0 : -EINVAL))
            abort();
        if (!ok)
            continue;
        for (int d = 0; d < 2; d++) {
            const bool dir = d;
            const u32 m = inotify_arg_to_mask(dir, arg);
            if (m != (FS_UNMOUNT | (dir ? FS_EVENT_ON_CHILD : 0) | (arg & 0xfffu)))
                abort();
            fsnotify_mark mark;
            memset(&mark, 0, sizeof(mark));
            mark.mask = m;
            mark.flags = inotify_arg_to_flags(arg);
            if (mark.flags & ~(FSNOTIFY_MARK_FLAG_EXCL_UNLINK | FSNOTIFY_MARK_FLAG_IN_ONESHOT))
                abort();
            if (inotify_mark_user_mask(&mark) != (arg & (0xfffu | IN_EXCL_UNLINK | IN_ONESHOT)))
                abort();
        }
    }
    return 0;
}
