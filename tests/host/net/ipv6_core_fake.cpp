// The fake IPv6 core: records kept by device in a small table.
#include "ipv6_core_fake.h"
#include <map>

namespace {

struct fake_record {
    ipv6_fake_dev_conf conf;
};

std::map<const net_device *, fake_record> &records()
{
    static std::map<const net_device *, fake_record> m;
    return m;
}

} // namespace

ipv6_fake_dev_conf *ipv6_fake_conf(const net_device *dev) { return &records()[dev].conf; }
void ipv6_fake_reset() { records().clear(); }

inet6_dev *__in6_dev_get(const net_device *dev)
{
    auto it = records().find(dev);
    if (it == records().end() || !it->second.conf.has_record)
        return nullptr;
    return reinterpret_cast<inet6_dev *>(&it->second);
}

bool ip6_ignore_linkdown(const net_device *dev)
{
    auto it = records().find(dev);
    return it != records().end() && it->second.conf.ignore_routes_with_linkdown;
}
