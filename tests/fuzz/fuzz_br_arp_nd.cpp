// Fuzzed ARP and IPv6 neighbour frames through the bridge's proxy, on a
// bridge of three ports whose flags, VLAN and tag the input picks, with
// one station known to the ARP and neighbour tables and learnt behind a
// port so that replies are built: nothing reads past the frame, every
// reply leaves by a port, and nothing is left allocated.
#include "fuzz_bridge.h"
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/ipv6_stubs.h>
#include <net/if_vlan.h>

using namespace fuzz_br;

namespace
{

constexpr u8 station_mac[6] = {0x02, 0, 0, 0, 0x0b, 0x01};
constexpr u8 station_ip[4] = {10, 0, 0, 2};
constexpr u8 station_ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

u32 key_hash(const void *pkey, const net_device *dev, const u32 *rnd)
{
    const u8 *k = static_cast<const u8 *>(pkey);
    u32 h = (u32)(unsigned long)dev ^ rnd[0];
    for (int i = 0; i < 16; i++)
        h = h * 31 + k[i];
    return h;
}
bool key_eq(const neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, 16); }
int no_constructor(neighbour *) { return 0; }

neigh_table nd_table;
ipv6_stub_ops nd_stub;

// An entry as a completed resolution leaves it, without the family's
// constructor (the bridge device has no interface record here).
void add_station(neigh_table *tbl, const void *key)
{
    int (*ctor)(neighbour *) = tbl->constructor;
    tbl->constructor = no_constructor;
    neighbour *n = neigh_create(tbl, key, brdev);
    tbl->constructor = ctor;
    if (IS_ERR(n))
        abort();
    memcpy(n->ha, station_mac, 6);
    n->nud_state = NUD_REACHABLE;
    neigh_release(n);
}

void start_tables()
{
    static bool made;
    if (made)
        return;
    made = true;
    nd_table.family = 10;
    nd_table.key_len = 16;
    nd_table.hash = key_hash;
    nd_table.key_eq = key_eq;
    nd_table.constructor = no_constructor;
    nd_table.id = "fuzz_nd";
    nd_table.parms.tbl = &nd_table;
    nd_table.parms.reachable_time = 3000;
    nd_table.gc_interval = 3000;
    nd_table.gc_thresh1 = 128;
    nd_table.gc_thresh2 = 512;
    nd_table.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ND_TABLE, &nd_table);
    cancel_delayed_work_sync(&nd_table.gc_work);
    nd_stub = *ipv6_stub;
    nd_stub.nd_tbl = &nd_table;
    ipv6_stub = &nd_stub;
    add_station(&arp_tbl, station_ip);
    add_station(&nd_table, station_ip6);
}

constexpr u32 flag_choices[] = {BR_NEIGH_SUPPRESS, BR_PROXYARP, BR_PROXYARP_WIFI};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    start_tables();
    constexpr size_t header = 5;
    if (size < header + ETH_HLEN)
        return 0;
    const int port = data[0] % NPORTS;
    for (int i = 0; i < NPORTS; i++) {
        u32 flags = BR_PORT_DEFAULT_FLAGS;
        for (unsigned int b = 0; b < 3; b++)
            if (data[1] & (1u << (3 * i + b) % 8))
                flags |= flag_choices[b];
        ports[i].flags = flags;
        ports[i].state = BR_STATE_FORWARDING;
    }
    br_neigh_suppress_recalc(br);
    const u16 vid = (data[2] & 0x80) ? (u16)(((data[2] & 0x0f) << 8) | data[3]) : 0;
    const bool tagged = data[4] & 1;
    const size_t linear = ETH_HLEN + (data[4] >> 1);
    data += header;
    size -= header;

    const long live_before = seam_live_objects();
    const table_shape shape_before = shape();
    rcu_read_lock();
    br_fdb_learn(br, &ports[(port + 1) % NPORTS], station_mac, vid, 0);
    rcu_read_unlock();

    skbuff *skb = fuzz_skb_from(data, size, 32, linear, 16);
    skb->dev = pdevs[port];
    skb->protocol = eth_type_trans(skb, pdevs[port]);
    skb_reset_network_header(skb);
    if (tagged)
        __vlan_hwaccel_put_tag(skb, cpu_to_be16(0x8100), (u16)(vid | 0x2000));
    memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
    unsigned long sent_before[NPORTS];
    memcpy(sent_before, sent, sizeof sent);
    rcu_read_lock();
    local_bh_disable();
    br_neigh_frame(skb, br, vid, &ports[port]);
    local_bh_enable();
    rcu_read_unlock();
    irq_stat.__softirq_pending = 0;
    // At most one reply, and only out of the port the request came in on.
    for (int i = 0; i < NPORTS; i++)
        if (sent[i] - sent_before[i] > (i == port ? 1u : 0u))
            abort();
    kfree_skb(skb);
    flush_fdb();
    check_nothing_left(live_before, shape_before);
    return 0;
}
