// ARP packets of arbitrary bytes through the receive handler on an
// Ethernet device with 192.0.2.1/24, under fuzzed arp_accept, arp_ignore,
// route_localnet, proxy_arp and link packet type, with or without an entry
// for the sender. A damaged header or a frame for another host changes
// nothing and sends nothing; otherwise at most one frame leaves, an ARP
// reply from the device's address, and at most the sender's entry appears.
#include "fuzz_arp.h"
#include "fuzz_neigh_seeds.h"
#include <morvu/hardirq.h>

namespace {

using namespace std::string_view_literals;

#define ETHIP "\x00\x01\x08\x00\x06\x04"
#define PEER "\x02\xaa\x00\x00\x00\x02"
#define OURS "\x02\x00\x00\x00\x00\x01"
const std::string_view seeds[] = {
    // who-has 192.0.2.1 from 192.0.2.2, broadcast
    "\x10" ETHIP "\x00\x01" PEER "\xc0\x00\x02\x02" "\x00\x00\x00\x00\x00\x00" "\xc0\x00\x02\x01"sv,
    // a reply to us, with an entry for the sender
    "\x40" ETHIP "\x00\x02" PEER "\xc0\x00\x02\x02" OURS "\xc0\x00\x02\x01"sv,
    // gratuitous request with arp_accept
    "\x11" ETHIP "\x00\x01" PEER "\xc0\x00\x02\x07" "\x00\x00\x00\x00\x00\x00" "\xc0\x00\x02\x07"sv,
    // a duplicate-address probe for our address
    "\x10" ETHIP "\x00\x01" PEER "\x00\x00\x00\x00" "\x00\x00\x00\x00\x00\x00" "\xc0\x00\x02\x01"sv,
    // an ARP hardware length 7 on Ethernet
    "\x11\x00\x01\x08\x00\x07\x04\x00\x01" PEER "\x00\xc0\x00\x02\x02" "\x00\x00\x00\x00\x00\x00\x00"
    "\xc0\x00\x02\x01"sv,
    // loopback target, route_localnet on
    "\x18" ETHIP "\x00\x01" PEER "\xc0\x00\x02\x02" "\x00\x00\x00\x00\x00\x00" "\x7f\x00\x00\x01"sv,
};

const u8 pkttypes[4] = {PACKET_HOST, PACKET_BROADCAST, PACKET_OTHERHOST, PACKET_LOOPBACK};
const int ignores[4] = {0, 1, 2, 8};

int one_input(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_arp::start();
    if (size < 1)
        return 0;
    const u8 knobs = data[0];
    data++;
    size--;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    in_dev->cnf.data[IPV4_DEVCONF_ARP_ACCEPT - 1] = knobs & 1;
    in_dev->cnf.data[IPV4_DEVCONF_ARP_IGNORE - 1] = ignores[(knobs >> 1) & 3];
    in_dev->cnf.data[IPV4_DEVCONF_ROUTE_LOCALNET - 1] = (knobs >> 3) & 1;
    in_dev->cnf.data[IPV4_DEVCONF_PROXY_ARP - 1] = (knobs >> 7) & 1;
    const u8 pkttype = pkttypes[(knobs >> 4) & 3];

    const bool whole = size >= 28 && data[4] == 6 && data[5] == 4;
    u32 sip = 0;
    if (size >= 18)
        memcpy(&sip, data + 14, 4);
    if ((knobs & 0x40) && size >= 18 && sip) {
        neighbour *n = neigh_create(&arp_tbl, &sip, dev);
        if (!IS_ERR(n))
            neigh_release(n);
    }
    const std::vector<fuzz_arp::entry_view> before = fuzz_arp::entries();
    const unsigned long sent_before = fuzz_arp::sent;

    skbuff *skb = alloc_skb(64 + (unsigned int)size, GFP_KERNEL);
    if (!skb)
        abort();
    skb_reserve(skb, 64);
    memcpy(skb_put(skb, (unsigned int)size), data, size);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_ARP);
    skb->pkttype = pkttype;
    rcu_read_lock();
    local_bh_disable();
    (void)arp_receive(skb, dev, &arp_packet_type, dev);
    local_bh_enable();
    rcu_read_unlock();

    const std::vector<fuzz_arp::entry_view> after = fuzz_arp::entries();
    const unsigned long sent = fuzz_arp::sent - sent_before;
    if (!whole || pkttype == PACKET_OTHERHOST || pkttype == PACKET_LOOPBACK) {
        if (sent || after != before)
            abort();
    }
    if (sent > 1)
        abort();
    if (sent) {
        const u8 *f = fuzz_arp::last_frame;
        if (fuzz_arp::last_len < 42 || f[12] != 0x08 || f[13] != 0x06 || f[20] != 0 || f[21] != 2 ||
            memcmp(f + 22, dev->dev_addr, 6))
            abort();
    }
    // Nothing but the sender's entry may appear, and only one.
    if (after.size() > before.size() + 1)
        abort();
    for (const auto &e : after) {
        bool known = false;
        for (const auto &b : before)
            known |= b.key == e.key;
        if (!known && e.key != sip)
            abort();
    }
    fuzz_arp::reset();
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
