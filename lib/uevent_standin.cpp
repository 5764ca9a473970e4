// Recorded uevent broadcasts, in place of the netlink sockets.
#include <morvu/uevent_standin.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/errno.h>

namespace {
struct recorded {
    char *msg;
    size_t len;
};
recorded ring[UEVENT_STANDIN_KEEP];
unsigned long total;
} // namespace

int uevent_standin_broadcast(const char *msg, size_t len)
{
    auto *copy = static_cast<char *>(kmemdup(msg, len, GFP_KERNEL));
    if (!copy)
        return -ENOMEM;
    recorded &slot = ring[total % UEVENT_STANDIN_KEEP];
    kfree(slot.msg);
    slot = {copy, len};
    total++;
    return 0;
}

unsigned long uevent_standin_total() { return total; }

const char *uevent_standin_message(unsigned int n, size_t *len)
{
    if (n >= UEVENT_STANDIN_KEEP || n >= total)
        return nullptr;
    const recorded &slot = ring[(total - 1 - n) % UEVENT_STANDIN_KEEP];
    *len = slot.len;
    return slot.msg;
}
