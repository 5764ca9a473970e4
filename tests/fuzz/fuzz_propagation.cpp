// Random make-shared, make-slave, make-private, make-unbindable, bind,
// new-mount and unmount steps on a synthetic host tree: after every step
// the peer rings, master and slave links, group ids and the name space's
// count must hold together, and every step ends in one of its errors.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>
#include "host_names.h"
#include "seam.h"
#undef EDEADLOCK
#include "../host/fs/mount_world.h"

struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Recursive binds of shared trees into themselves multiply the mounts,
    // and the check after each step compares every pair of them: a
    // name-space limit well below the default keeps one input short
    // (refused steps give -ENOSPC).
    sysctl_mount_max = 200;
    mount_world w;
    std::vector<mount *> mounts;
    auto pick = [&](uint8_t b) -> mount * {
        mounts.clear();
        w.each([&](mount *m) { mounts.push_back(m); });
        return mounts[b % mounts.size()];
    };
    static const int types[] = {MS_PROP_SHARED, MS_PROP_SLAVE, MS_PROP_PRIVATE, MS_PROP_UNBINDABLE};
    for (size_t i = 0; i + 3 <= size && i < 3 * 40; i += 3) {
        const uint8_t op = data[i], a = data[i + 1], b = data[i + 2];
        mount *m = pick(a);
        int err = 0;
        switch (op % 6) {
        case 0:
        case 1:
            err = w.change(m, types[b % 4], b & 0x10);
            break;
        case 2:
            if (w.ns->mounts < 160)
                err = w.bind(m, pick(b), (b >> 4) % mount_world::DIRS, op & 0x10);
            break;
        case 3:
            if (w.ns->mounts < 160)
                err = w.add(b % mount_world::FS, m, (b >> 4) % mount_world::DIRS);
            break;
        case 4:
        case 5:
            if (m != w.top)
                err = w.umount(m, op & 0x10);
            break;
        }
        if (err && err != -EINVAL && err != -EBUSY && err != -ENOSPC && err != -ENOMEM && err != -ELOOP &&
            err != -ENOTDIR)
            abort();
        if (const char *bad = w.check()) {
            fprintf(stderr, "after step %zu (op %u): %s\n", i / 3, op % 6, bad);
            abort();
        }
    }
    return 0;
}
