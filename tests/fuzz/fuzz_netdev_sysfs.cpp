// Arbitrary texts written to every writable attribute of a registered
// device (and its queue's byte-queue limits), with and without the right:
// a refused write changes nothing that can be read back, an accepted one
// leaves the values in their bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include "fuzz_netdev.h"
#include "seam_sched.h"
#include "../kernel/ktest_sysfs.h"
#include <morvu/kernfs.h>

namespace {

const char *const attrs[] = {
    "netdev_group", "ifalias", "carrier", "mtu", "flags", "tx_queue_len", "gro_flush_timeout",
    "napi_defer_hard_irqs", "proto_down", "threaded", "queues/tx-0/byte_queue_limits/limit",
    "queues/tx-0/byte_queue_limits/limit_max", "queues/tx-0/byte_queue_limits/limit_min",
    "queues/tx-0/byte_queue_limits/hold_time",
};

kernfs_node *node(net_device *dev, const char *rest)
{
    kernfs_node *glue = sysfs_test_lookup("devices/virtual/net");
    if (!glue)
        return nullptr;
    kernfs_node *d = kernfs_find_and_get_ns(glue, dev->name, dev_net(dev));
    if (!d)
        return nullptr;
    kernfs_node *kn = kernfs_path_walk_get(d, rest, nullptr);
    kernfs_put(d);
    kernfs_put(kn);
    return kn;
}

std::string snapshot(net_device *dev)
{
    char alias[IFALIASZ] = {};
    (void)dev_read_alias(dev, alias, sizeof alias);
    return std::to_string(dev->mtu) + "/" + std::to_string(dev->flags) + "/" + std::to_string(dev->tx_queue_len) +
           "/" + std::to_string(dev->group) + "/" + std::to_string(dev->_tx[0].dql.limit) + "/" +
           std::to_string(dev->_tx[0].dql.max_limit) + "/" + std::to_string(dev->_tx[0].dql.min_limit) + "/" +
           std::to_string(dev->_tx[0].dql.slack_hold_time) + "/" + std::to_string(dev->gro_flush_timeout) + "/" +
           std::to_string(dev->napi_defer_hard_irqs) + "/" + alias;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_netdev::start();
    if (size < 1 || size > 300)
        return 0;
    net_device *dev = fuzz_netdev::devs[2];
    const char *attr = attrs[(data[0] >> 1) % (sizeof attrs / sizeof attrs[0])];
    seam_capable = data[0] & 1;
    std::string before = snapshot(dev);
    sysfs_test_file tf;
    if (sysfs_test_open(node(dev, attr), fm_write, &tf))
        abort();
    ssize_t n = sysfs_test_file_write(&tf, reinterpret_cast<const char *>(data + 1), size - 1);
    sysfs_test_close(&tf);
    seam_capable = true;
    if (n < 0 && snapshot(dev) != before)
        abort();
    if (dev->mtu < dev->min_mtu || dev->mtu > dev->max_mtu)
        abort();
    for (u32 v : {dev->_tx[0].dql.limit, dev->_tx[0].dql.max_limit, dev->_tx[0].dql.min_limit})
        if (v > DQL_MAX_LIMIT)
            abort();
    // Writes that brought the device up or down leave it consistent.
    if (!!(dev->flags & IFF_UP) != netif_running(dev))
        abort();
    return 0;
}
