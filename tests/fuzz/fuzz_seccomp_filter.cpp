// Arbitrary classic programs through seccomp's checker: an accepted program
// holds only codes the seccomp runner knows, its absolute loads stay inside
// the 64-byte seccomp_data on word boundaries, length loads became
// immediates of 64, and jump offsets and returns are left as written.
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/seccomp.h>
#include <morvu/errno.h>
#include <net/filter_classic.h>

namespace {
constexpr u16 kept[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c, 0x1d,
                        0x24, 0x25, 0x2c, 0x2d, 0x34, 0x35, 0x3c, 0x3d, 0x44, 0x45, 0x4c, 0x4d, 0x54, 0x5c,
                        0x60, 0x61, 0x64, 0x6c, 0x74, 0x7c, 0x84, 0x87, 0xa4, 0xac};
bool is_kept(u16 c)
{
    for (u16 k : kept)
        if (k == c)
            return true;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const unsigned n = (unsigned)(size / sizeof(sock_filter));
    if (n == 0 || n > 4096)
        return 0;
    auto *prog = static_cast<sock_filter *>(malloc(n * sizeof(sock_filter)));
    auto *orig = static_cast<sock_filter *>(malloc(n * sizeof(sock_filter)));
    memcpy(prog, data, n * sizeof(sock_filter));
    memcpy(orig, prog, n * sizeof(sock_filter));
    const int err = seccomp_check_filter(prog, n);
    if (err != 0 && err != -EINVAL)
        abort();
    bool refused_seen = false;
    for (unsigned i = 0; i < n; i++) {
        const sock_filter &o = orig[i], &p = prog[i];
        if (p.jt != o.jt || p.jf != o.jf)
            abort();
        const bool ok = is_kept(o.code) || o.code == 0x80 || o.code == 0x81 ||
                        (o.code == 0x20 && o.k <= 63 && !(o.k & 3));
        if (!ok) {
            refused_seen = true;
            break; // the checker stops at the first refusal
        }
        if (o.code == 0x20 && (p.code != 0x21 || p.k != o.k))
            abort();
        if ((o.code == 0x80 || o.code == 0x81) && (p.code != o.code - 0x80 || p.k != 64))
            abort();
        if (is_kept(o.code) && (p.code != o.code || p.k != o.k))
            abort();
    }
    if (refused_seen != (err != 0))
        abort();
    free(prog);
    free(orig);
    return 0;
}
