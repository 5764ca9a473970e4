// Sequences of the multicast membership options (32 to 49) with any length
// and bytes on a raw socket over the ICMP targets' device, then a read of
// IP_MSFILTER: every result is 0 or a listed error, the read never writes
// past the room its count field gives, the device's group list stays consistent
// with its count, every membership of the socket has its group on its
// device, and closing the socket leaves the device's groups as before.
// A 4-byte word "zzzz" in a value stands for the device's index.
#include "fuzz_icmp.h"
#include "fuzz_neigh_seeds.h"
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>

namespace {

using namespace std::string_view_literals;

// Each step: option (32 + low five bits % 18; bit 7 adds 256 to the
// length), length, value.
const std::string_view seeds[] = {
    // IP_ADD_MEMBERSHIP by the interface address, then by index
    "\x03\x08\xef\x01\x01\x01\xc0\x00\x02\x01"sv,
    "\x03\x0c\xef\x01\x01\x01\x00\x00\x00\x00zzzz"
    "\x04\x0c\xef\x01\x01\x01\x00\x00\x00\x00zzzz"sv,
    // an include membership of one source, then dropping it
    "\x07\x0c\xef\x01\x01\x01\xc0\x00\x02\x01\xc0\x00\x02\x02"
    "\x08\x0c\xef\x01\x01\x01\xc0\x00\x02\x01\xc0\x00\x02\x02"sv,
    // an exclude membership blocking a source, then unblocking it
    "\x03\x08\xef\x01\x01\x01\xc0\x00\x02\x01"
    "\x06\x0c\xef\x01\x01\x01\xc0\x00\x02\x01\xc0\x00\x02\x03"
    "\x05\x0c\xef\x01\x01\x01\xc0\x00\x02\x01\xc0\x00\x02\x03"sv,
    // IP_MSFILTER include of two sources (mode and count in host order)
    "\x09\x18\xef\x01\x01\x01\xc0\x00\x02\x01\x01\x00\x00\x00\x02\x00\x00\x00\xc0\x00\x02\x02\xc0\x00\x02\x03"sv,
    // MCAST_JOIN_GROUP by index
    "\x0a\x84zzzz\x02\x00\x00\x00\xef\x01\x01\x01"sv,
    // joined by index with an address no device owns, left by that address:
    // the device's group goes with the membership
    "\x03\x0c\xef\x01\x01\x01\x08\x00\x00\x00zzzz"
    "\x04\x0c\xef\x01\x01\x01\x08\x00\x00\x00\x00\x00\x00\x00"sv,
    // IP_MULTICAST_IF, TTL, LOOP and ALL
    "\x00\x04\xc0\x00\x02\x01\x01\x04\x05\x00\x00\x00\x02\x01\x00\x11\x04\x00\x00\x00\x00"sv,
};

bool listed(int err)
{
    switch (err) {
    case 0: case -EINVAL: case -ENOPROTOOPT: case -EFAULT: case -EADDRINUSE: case -EADDRNOTAVAIL:
    case -ENOBUFS: case -ENOMEM: case -ENODEV: case -EPERM:
        return true;
    default:
        return false;
    }
}

void check_groups(in_device *in_dev)
{
    int n = 0;
    for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu) {
        n++;
        if (im->users < 1 || im->interface != in_dev)
            abort();
    }
    if (n != in_dev->mc_count)
        abort();
}

bool on_device(in_device *in_dev, __be32 group)
{
    for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu)
        if (im->multiaddr == group)
            return true;
    return false;
}

int one_input(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_icmp::start();
    rtnl_lock();
    in_device *in_dev = __in_dev_get_rtnl(dev);
    rtnl_unlock();
    if (!in_dev)
        abort();
    const int base_count = in_dev->mc_count;
    sock *sk = fuzz_icmp::raw_socket(IPPROTO_UDP);

    static uint8_t val[512];
    size_t pos = 0;
    for (int steps = 0; steps < 16 && pos + 2 <= size; steps++) {
        const int opt = 32 + (data[pos] & 0x1f) % 18;
        const unsigned int optlen = data[pos + 1] + ((data[pos] & 0x80) ? 256u : 0u);
        pos += 2;
        memset(val, 0, sizeof val);
        const size_t have = size - pos < optlen ? size - pos : optlen;
        memcpy(val, data + pos, have);
        pos += have;
        for (unsigned int w = 0; w + 4 <= optlen; w += 4)
            if (!memcmp(val + w, "zzzz", 4))
                memcpy(val + w, &dev->ifindex, 4);
        const int err = ip_setsockopt(sk, SOL_IP_LEVEL, opt, sockopt_kernel(val), optlen);
        if (!listed(err))
            abort();
        check_groups(in_dev);
        for (ip_mc_membership *iml = inet_sk(sk)->mc_list; iml; iml = iml->next_rcu)
            if (iml->multi.imr_ifindex == dev->ifindex && !on_device(in_dev, iml->multi.imr_multiaddr))
                abort();
    }

    // A filter read of the first joined group with room for a few sources
    // (the count field says how many): it writes no more than that room.
    if (ip_mc_membership *iml = inet_sk(sk)->mc_list) {
        uint8_t out[64];
        memset(out, 0xa5, sizeof out);
        memcpy(out, &iml->multi.imr_multiaddr, 4);
        memcpy(out + 4, &iml->multi.imr_address, 4);
        const u32 room = size ? data[size - 1] % 4 : 0;
        memcpy(out + 12, &room, 4);
        int len = (int)ip_msfilter_size(room);
        const int err = ip_getsockopt(sk, SOL_IP_LEVEL, IP_MSFILTER, reinterpret_cast<char *>(out), &len);
        if (!listed(err))
            abort();
        if (!err) {
            if (len > (int)ip_msfilter_size(room) || len < 16)
                abort();
            for (unsigned int i = ip_msfilter_size(room); i < sizeof out; i++)
                if (out[i] != 0xa5)
                    abort();
        }
    }

    fuzz_icmp::close(sk);
    rcu_barrier();
    rtnl_lock();
    check_groups(in_dev);
    if (in_dev->mc_count != base_count)
        abort();
    // The reports the run scheduled go, with their timers.
    if (del_timer(&in_dev->mr_ifc_timer))
        in_dev_put(in_dev);
    in_dev->mr_ifc_count = 0;
    igmpv3_deleted_records_clear(in_dev);
    for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu)
        igmp_group_timer_stop(im);
    rtnl_unlock();
    fuzz_icmp::reset();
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
