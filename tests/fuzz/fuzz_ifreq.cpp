// 32-byte interface requests of arbitrary bytes for every interface
// request command, with and without the administration right, against the
// registered fuzz devices with the device table put in the awkward state
// the input's first bytes choose: the request is read only inside its 32
// bytes (it lives in an allocation of exactly that size), every result is 0
// or one of the errors the requests give, a refused request changes no
// device, and the table stays consistent.
#include <cstdint>
#include <cstdlib>
#include "fuzz_netdev.h"
#include "seam_sched.h"
#include "seam_uaccess.h"
#include <net/dev_ioctl.h>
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

// What a refused request must leave as it was, for every device of a table.
std::string snapshot(net_namespace *net)
{
    std::string s;
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        char alias[IFALIASZ] = {};
        (void)dev_read_alias(dev, alias, sizeof alias);
        s += std::string(dev->name, strnlen(dev->name, IFNAMSIZ)) + "/" + std::to_string(dev->ifindex) + "/" +
             std::to_string(dev->flags) + "/" + std::to_string(dev->gflags) + "/" + std::to_string(dev->mtu) +
             "/" + std::to_string(dev->tx_queue_len) + "/" + std::to_string(netdev_mc_count(dev)) + "/" +
             std::to_string(netdev_uc_count(dev)) + "/" + std::to_string(dev->promiscuity) + "/" +
             std::to_string(dev->allmulti) + "/" + std::string(reinterpret_cast<char *>(dev->dev_addr), dev->addr_len) +
             std::string(reinterpret_cast<char *>(dev->broadcast), dev->addr_len) + "/" + alias + "\n";
    }
    return s;
}

struct request {
    unsigned int cmd;
    bool capable;
    const uint8_t *bytes;
};

void send(net_namespace *net, void *arg)
{
    auto *rq = static_cast<request *>(arg);
    std::string before = snapshot(net);
    seam_capable = rq->capable;
    auto *ifr = static_cast<ifreq_record *>(malloc(sizeof(ifreq_record)));
    memcpy(ifr, rq->bytes, sizeof(ifreq_record));
    bool out = false;
    // The only user memory is a small buffer: a pointer the request
    // carries (an ethtool request's, say) faults outside it, as it would.
    static uint8_t user_mem[256];
    seam_set_user_space(user_mem, sizeof user_mem);
    int err = netdev_ioctl_dispatch(net, rq->cmd, ifr, &out);
    seam_set_user_space(nullptr, 0);
    seam_capable = true;
    if (!listed(err))
        abort();
    // The name handed back is always terminated inside its 16 bytes.
    if (out && !memchr(ifr->ifr_name, 0, IFNAMSIZ))
        abort();
    free(ifr);
    if (err < 0 && snapshot(net) != before)
        fuzz_netdev::fail("a refused request changed a device");
    // Without devices there is nothing a request can succeed on.
    if (net == fuzz_netdev::empty_net && err == 0)
        fuzz_netdev::fail("a request succeeded on an empty table");
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        if (dev->mtu < dev->min_mtu || (dev->max_mtu && dev->mtu > dev->max_mtu))
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_netdev::start();
    if (size < 4 + sizeof(ifreq_record))
        return 0;
    unsigned int sel = data[0] | (unsigned int)data[1] << 8 | (unsigned int)data[2] << 16;
    request rq = {cmds[(data[3] >> 1) % (sizeof cmds / sizeof cmds[0])], (data[3] & 1) != 0, data + 4};
    fuzz_netdev::with_damage(sel, send, &rq);
    return 0;
}
