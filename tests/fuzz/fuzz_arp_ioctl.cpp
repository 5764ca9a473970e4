// Legacy ARP requests of arbitrary 68-byte records: delete, get, set and an
// unknown command, privileged or not, against the device "arpfz0" with
// 192.0.2.1/24. Unprivileged changes are refused with nothing changed; a
// refused request leaves the table, the proxy entries and the proxy
// settings as they were; a get answers a complete entry of the device; a
// set leaves its entry there, permanent when asked.
#include "fuzz_arp.h"
#include "fuzz_neigh_seeds.h"
#include <morvu/errno.h>

extern bool seam_capable;

namespace {

using namespace std::string_view_literals;

// Records: one byte (bits 0-1: 0 delete, 1 get, 2 set, 3 unknown; bit 2
// unprivileged), then the record, zero-filled to 68 bytes; the families
// and flags are in the host's order, as user space writes them.
#define PA(a, b, c, d) "\x02\x00\x00\x00" a b c d "\x00\x00\x00\x00\x00\x00\x00\x00"
#define HA "\x01\x00\x02\xaa\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00"
#define FLAGS(f) f "\x00\x00\x00"
#define MASK(a, b, c, d) "\x00\x00\x00\x00" a b c d "\x00\x00\x00\x00\x00\x00\x00\x00"
#define DEV "arpfz0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
#define NODEV "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
#define LO "lo\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
const std::string_view seeds[] = {
    // permanent entry set, read back, deleted
    "\x02" PA("\xc0", "\x00", "\x02", "\x05") HA FLAGS("\x04") MASK("\x00", "\x00", "\x00", "\x00") DEV ""sv,
    "\x01" PA("\xc0", "\x00", "\x02", "\x05") HA FLAGS("\x00") MASK("\x00", "\x00", "\x00", "\x00") DEV ""sv,
    // published with netmask 255.255.255.0
    "\x02" PA("\xc0", "\x00", "\x02", "\x00") HA FLAGS("\x28") MASK("\xff", "\xff", "\xff", "\x00") DEV ""sv,
    // get without a device
    "\x01" PA("\xc0", "\x00", "\x02", "\x05") HA FLAGS("\x00") MASK("\x00", "\x00", "\x00", "\x00") NODEV ""sv,
    // unprivileged delete and set
    "\x04" PA("\xc0", "\x00", "\x02", "\x05") HA FLAGS("\x00") MASK("\x00", "\x00", "\x00", "\x00") DEV ""sv,
    "\x06" PA("\xc0", "\x00", "\x02", "\x05") HA FLAGS("\x04") MASK("\x00", "\x00", "\x00", "\x00") DEV ""sv,
    // proxy entry, and proxy_arp on for the device
    "\x02" PA("\xc0", "\x00", "\x02", "\x63") HA FLAGS("\x08") MASK("\x00", "\x00", "\x00", "\x00") DEV ""sv,
    "\x02" PA("\xc0", "\x00", "\x02", "\x63") HA FLAGS("\x28") MASK("\x00", "\x00", "\x00", "\x00") DEV ""sv,
    // a set on the loopback link, whose one entry every address shares
    "\x02" PA("\xc0", "\x00", "\x02", "\x63") NODEV FLAGS("\x00") MASK("\x00", "\x00", "\x00", "\x00") LO ""sv,
};

struct state_view {
    std::vector<fuzz_arp::entry_view> entries;
    size_t proxies;
    int proxy_dev, proxy_all;
    bool operator==(const state_view &) const = default;
};

state_view view(net_device *dev)
{
    return {fuzz_arp::entries(), fuzz_arp::proxies(), __in_dev_get_rtnl(dev)->cnf.data[IPV4_DEVCONF_PROXY_ARP - 1],
            ipv4_devconf_all(&init_net)->data[IPV4_DEVCONF_PROXY_ARP - 1]};
}

const unsigned int cmds[4] = {SIOCDARP, SIOCGARP, SIOCSARP, 0x8956};

int one_input(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_arp::start();
    if (size < 1)
        return 0;
    const unsigned int cmd = cmds[data[0] & 3];
    const bool unprivileged = data[0] & 4;
    arpreq r{};
    memcpy(&r, data + 1, size - 1 < sizeof(r) ? size - 1 : sizeof(r));
    const arpreq asked = r;

    const state_view before = view(dev);
    seam_capable = !unprivileged;
    const int err = arp_legacy_ioctl(&init_net, cmd, &r);
    seam_capable = true;
    const state_view after = view(dev);

    if (err > 0)
        abort();
    if (unprivileged && (cmd == SIOCDARP || cmd == SIOCSARP) && err != -EPERM)
        abort();
    if (cmd == 0x8956 && err != -EINVAL)
        abort();
    // A set that failed to update its entry (no address for a stale one)
    // leaves the empty entry it made, as the table's own requests do.
    state_view seen = after;
    if (cmd == SIOCSARP && err == -EINVAL && seen.entries.size() == before.entries.size() + 1) {
        for (size_t i = 0; i < seen.entries.size(); i++)
            if (seen.entries[i].state == 0) {
                seen.entries.erase(seen.entries.begin() + (long)i);
                break;
            }
    }
    if ((err == -EPERM || err == -EINVAL || err == -ENODEV || err == -EPFNOSUPPORT || cmd == SIOCGARP) &&
        !(before == seen))
        abort();
    char name[16];
    memcpy(name, asked.arp_dev, sizeof(name));
    name[15] = '\0';
    net_device *named = name[0] ? __dev_get_by_name(&init_net, name) : nullptr;
    __be32 ip;
    memcpy(&ip, &reinterpret_cast<const sockaddr_in *>(&asked.arp_pa)->sin_addr.s_addr, 4);
    if (cmd == SIOCGARP && !err) {
        if (!named || strcmp(r.arp_dev, named->name) || r.arp_ha.sa_family != named->type ||
            (r.arp_flags != ATF_COM && r.arp_flags != (ATF_COM | ATF_PERM) && r.arp_flags != 0))
            abort();
    }
    if (cmd == SIOCSARP && !err && !(asked.arp_flags & ATF_PUBL) && named) {
        // A loopback or point-to-point link has one entry, under address 0.
        const __be32 key = (named->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0 : ip;
        neighbour *n = neigh_lookup(&arp_tbl, &key, named);
        if (!n)
            abort();
        if ((asked.arp_flags & ATF_PERM) && n->nud_state != NUD_PERMANENT)
            abort();
        neigh_release(n);
    }
    // A published request with a netmask other than a host or none fails.
    __be32 mask;
    memcpy(&mask, &reinterpret_cast<const sockaddr_in *>(&asked.arp_netmask)->sin_addr.s_addr, 4);
    if (cmd == SIOCSARP && !unprivileged && asked.arp_pa.sa_family == 2 && (asked.arp_flags & ATF_PUBL) &&
        (asked.arp_flags & ATF_NETMASK) && mask && mask != 0xffffffffu && err != -EINVAL && err != -ENODEV)
        abort();

    fuzz_arp::reset();
    __in_dev_get_rtnl(dev)->cnf.data[IPV4_DEVCONF_PROXY_ARP - 1] = 0;
    ipv4_devconf_all(&init_net)->data[IPV4_DEVCONF_PROXY_ARP - 1] = 0;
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
