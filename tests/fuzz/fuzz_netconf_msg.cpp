// Netconf requests of arbitrary bytes (get and dump, type 82, family 2) and
// the IPv4 part of link messages (checked, then applied when the check
// passes) against the fixture's devices. A netconf request changes
// nothing; a link part the check refuses changes nothing; a dump holds
// whole messages; every sent message is whole.
#include "fuzz_fib.h"

namespace {

using namespace std::string_view_literals;

// Records: op (bits 0-1: 0 get, 1 dump, 2 link part; bit 2 strict; bits 4-5
// the device of a link part), length (2 bytes, little-endian), then the
// message from its header on, or the link part from its attribute header.
const std::string_view seeds[] = {
    // get of index 1, of -1 and -2, of a missing index
    "\x00\x1c\x00\x00\x00\x00\x00\x00\x00\x05\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x08\x00"
    "\x01\x00\x01\x00\x00\x00\x00\x1c\x00\x00\x00\x00\x00\x00\x00\x05\x00\x01\x00\x00\x00\x00\x00\x00\x00"
    "\x02\x00\x00\x00\x08\x00\x01\x00\xff\xff\xff\xff\x00\x1c\x00\x00\x00\x00\x00\x00\x00\x05\x00\x01\x00"
    "\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x08\x00\x01\x00\xfe\xff\xff\xff\x00\x1c\x00\x00\x00\x00\x00"
    "\x00\x00\x05\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x08\x00\x01\x00\xe7\x03\x00\x00"sv,
    // dumps: whole, strict with data after the header
    "\x01\x14\x00\x00\x00\x00\x00\x00\x00\x01\x03\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x05\x18"
    "\x00\x00\x00\x00\x00\x00\x00\x01\x03\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00"sv,
    // link attribute: forwarding and rp_filter on fz0
    "\x02\x18\x00\x18\x00\x02\x00\x14\x00\x01\x80\x08\x00\x01\x00\x01\x00\x00\x00\x08\x00\x0b\x00\x02\x00"
    "\x00\x00"sv,
    // link attribute: entry type 33, a 2-byte entry
    "\x02\x10\x00\x10\x00\x02\x00\x0c\x00\x01\x80\x08\x00\x21\x00\x01\x00\x00\x00\x12\x10\x00\x10\x00\x02"
    "\x00\x0c\x00\x01\x80\x06\x00\x03\x00\x01\x00\x00\x00"sv,
};

void link_part(net_device *dev, const uint8_t *p, size_t len)
{
    if (len < NLA_HDRLEN || len > 1024)
        return;
    auto *nla = static_cast<netlink_attribute *>(malloc(len));
    memcpy(nla, p, len);
    // The link message parser hands over attributes that lie in the message.
    if (nla->len < NLA_HDRLEN || nla->len > len) {
        free(nla);
        return;
    }
    const std::string before = fuzz_fib::picture();
    rtnl_lock();
    int err = inet_af_ops.validate_link_af(dev, nla);
    if (err) {
        if (err != -EINVAL && err != -ERANGE && err != -EAFNOSUPPORT)
            abort();
        if (fuzz_fib::picture() != before)
            abort();
    } else {
        err = inet_af_ops.set_link_af(dev, nla);
        // What the check passed the setting takes.
        if (err)
            abort();
    }
    rtnl_unlock();
    free(nla);
}

int one_input(const uint8_t *data, size_t size)
{
    fuzz_fib::start();
    fuzz_fib::records(data, size, [](uint8_t op, const uint8_t *msg, size_t len) {
        const int kind = op & 3;
        if (kind == 2) {
            link_part(fuzz_netdev::devs[op >> 4 & 3], msg, len);
            return;
        }
        const std::string before = fuzz_fib::picture();
        fuzz_fib::request(AF_INET, RTM_GETNETCONF, msg, len, (op >> 2 & 1) | (kind == 1 ? 2u : 0u) | (1u << 2));
        if (fuzz_fib::picture() != before)
            abort(); // a question changes nothing
    });
    // The settings go back to what the fixture set up.
    rtnl_lock();
    for (net_device *dev : fuzz_netdev::devs) {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        memcpy(in_dev->cnf.data, ipv4_devconf_dflt(&init_net)->data, sizeof in_dev->cnf.data);
        in_dev->cnf.state = 0;
    }
    rtnl_unlock();
    fuzz_fib::settle();
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
