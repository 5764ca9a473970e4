// Fuzzed text through the parsers of the cgroup interface-file writes:
// subtree_control, cgroup.procs/threads, cgroup.max.depth/descendants and
// pids.max. Each answers success or its own error, leaves its output alone
// on an error, and never names a controller outside the recognised set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/cgroup.h>
#include <morvu/errno.h>

int pids_max_parse(char *buf, s64 *limit);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static char text[512];
    const size_t n = size - 1 < sizeof(text) - 1 ? size - 1 : sizeof(text) - 1;
    memcpy(text, data + 1, n);
    text[n] = 0;
    // The first byte picks the parser and which controllers count as inhibited.
    cgrp_dfl_inhibit_mask = static_cast<u16>((data[0] >> 2) & 0x7f);
    switch (data[0] & 3) {
    case 0: {
        u16 en = 0, dis = 0;
        int ret = cgroup_subtree_control_parse(text, &en, &dis);
        if (ret && ret != -EINVAL)
            abort();
        if (!ret && (((en | dis) & cgrp_dfl_inhibit_mask) || ((en | dis) & ~0x7f) || (en & dis)))
            abort();
        break;
    }
    case 1: {
        int pid = -7;
        int ret = cgroup_procs_parse(text, &pid);
        // Number parse errors are returned as they are (-ERANGE for overflow).
        if ((ret && ((ret != -EINVAL && ret != -ERANGE) || pid != -7)) || (!ret && pid < 0))
            abort();
        break;
    }
    case 2: {
        int v = -7;
        int ret = cgroup_limit_parse(text, &v);
        if ((ret && ((ret != -EINVAL && ret != -ERANGE) || v != -7)) || (!ret && v < 0))
            abort();
        break;
    }
    default: {
        s64 v = -7;
        int ret = pids_max_parse(text, &v);
        if ((ret && ((ret != -EINVAL && ret != -ERANGE) || v != -7)) || (!ret && (v < 0 || v > 32769)))
            abort();
        break;
    }
    }
    return 0;
}
