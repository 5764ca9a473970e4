// Arbitrary texts written to every writable attribute of a registered
// device (and its queue's byte-queue limits), with and without the right,
// the device and its table in the awkward state the input's first bytes
// choose (up, down without carrier, with alternative names, beside gaps,
// reused names and a dying device): a refused write changes nothing that
// can be read back, an accepted one leaves the values in their bounds, and
// the table stays consistent.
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

struct write_case {
    net_device *dev;
    const char *attr;
    bool capable;
    const char *text;
    size_t len;
};

void write_attr(net_namespace *, void *arg)
{
    auto *c = static_cast<write_case *>(arg);
    net_device *dev = c->dev;
    seam_capable = c->capable;
    std::string before = snapshot(dev);
    sysfs_test_file tf;
    if (sysfs_test_open(node(dev, c->attr), fm_write, &tf))
        abort();
    ssize_t n = sysfs_test_file_write(&tf, c->text, c->len);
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_netdev::start();
    if (size < 4 || size > 303)
        return 0;
    unsigned int sel = data[0] | (unsigned int)data[1] << 8 | (unsigned int)data[2] << 16;
    write_case c = {fuzz_netdev::devs[2], attrs[(data[3] >> 1) % (sizeof attrs / sizeof attrs[0])],
                    (data[3] & 1) != 0, reinterpret_cast<const char *>(data + 4), size - 4};
    // fz0 and fz3 are the ones the damage brings up and down; fz1 carries names.
    const unsigned int pick[] = {2, 0, 3, 1};
    c.dev = fuzz_netdev::devs[pick[(sel >> 22) & 3]];
    fuzz_netdev::with_damage(sel, write_attr, &c);
    return 0;
}
