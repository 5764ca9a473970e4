// 32-byte interface requests of arbitrary bytes for every interface
// request command, with and without the administration right, against the
// registered fuzz devices: the request is read only inside its 32 bytes
// (it lives in an allocation of exactly that size), every result is 0 or
// one of the errors the requests give, and the devices stay consistent.
#include <cstdint>
#include <cstdlib>
#include "fuzz_netdev.h"
#include "seam_sched.h"
#include <net/dev_ioctl_standin.h>
#include <morvu/errno.h>

namespace {

constexpr unsigned int cmds[] = {
    0x8910, 0x8911, 0x8913, 0x8914, 0x891D, 0x891E, 0x891F, 0x8920, 0x8921, 0x8922, 0x8923, 0x8924, 0x8927,
    0x8929, 0x8930, 0x8931, 0x8932, 0x8933, 0x8937, 0x8942, 0x8943, 0x8946, 0x8947, 0x8948, 0x8949, 0x894A,
    0x8970, 0x8971, 0x8990, 0x8991, 0x8992, 0x8993, 0x8994, 0x8995, 0x89A2, 0x89A3, 0x89B1, 0x89F0, 0x89FF,
    0x8900, 0x89EF,
};

bool listed(int err)
{
    switch (-err) {
    case 0: case ENODEV: case EPERM: case EINVAL: case ENOTTY: case EOPNOTSUPP: case EFAULT: case ERANGE:
    case EBUSY: case EEXIST: case ENFILE: case ENOMEM: case EOVERFLOW: case ENOENT:
        return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_netdev::start();
    if (size < 1 + sizeof(ifreq_record))
        return 0;
    unsigned int cmd = cmds[(data[0] >> 1) % (sizeof cmds / sizeof cmds[0])];
    seam_capable = data[0] & 1;
    auto *ifr = static_cast<ifreq_record *>(malloc(sizeof(ifreq_record)));
    memcpy(ifr, data + 1, sizeof(ifreq_record));
    bool out = false;
    int err = netdev_ioctl_dispatch(&init_net, cmd, ifr, &out);
    seam_capable = true;
    if (!listed(err))
        abort();
    // The name handed back is always terminated inside its 16 bytes.
    if (out && !memchr(ifr->ifr_name, 0, IFNAMSIZ))
        abort();
    free(ifr);
    for (net_device *dev : fuzz_netdev::devs) {
        if (!dev_valid_name(dev->name) || __dev_get_by_name(&init_net, dev->name) != dev)
            abort();
        if (dev->mtu < dev->min_mtu || dev->mtu > dev->max_mtu)
            abort();
    }
    return 0;
}
