// Fuzzed frames through the receive handler of a bridge with three ports,
// spanning tree on or off and every port state and flag the input picks:
// nothing crashes, the forwarding database stays consistent and within its
// dynamic limit, and every frame and clone is freed once (nothing left
// allocated once the table is emptied).
#include "fuzz_bridge.h"

using namespace fuzz_br;

namespace
{

// Flags the input may set on a port.
constexpr u32 port_flag_choices[] = {BR_LEARNING,     BR_FLOOD,    BR_MCAST_FLOOD, BR_BCAST_FLOOD,
                                     BR_HAIRPIN_MODE, BR_ISOLATED, BR_BPDU_FILTER, BR_PROXYARP};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    constexpr size_t header = 4 + NPORTS * 3;
    if (size < header)
        return 0;
    const long live_before = seam_live_objects();
    const table_shape shape_before = shape();

    br->stp_state = (data[0] & 1) ? BR_KERNEL_STP : BR_NO_STP;
    if (data[0] & 2)
        brdev->flags |= IFF_PROMISC;
    else
        brdev->flags &= ~IFF_PROMISC;
    br_opt_toggle(br, BROPT_NO_LL_LEARN, data[0] & 4);
    br->ageing_time = br->bridge_ageing_time = (data[0] & 8) ? 0 : 300 * BR_HZ;
    br->group_fwd_mask = (u16)((data[1] << 8 | data[2]) & ~0x0007u);
    br->required_fwd_mask = (data[3] & 1) ? 1 : 0;
    for (int i = 0; i < NPORTS; i++) {
        const uint8_t *c = data + 4 + 3 * i;
        ports[i].state = c[0] % 5;
        u32 flags = 0;
        for (unsigned int b = 0; b < sizeof port_flag_choices / sizeof port_flag_choices[0]; b++)
            if (c[1] & (1u << b))
                flags |= port_flag_choices[b];
        ports[i].flags = flags;
        ports[i].group_fwd_mask = (u16)(c[2] << 4);
        if (c[0] & 0x80)
            netif_carrier_off(pdevs[i]);
        else
            netif_carrier_on(pdevs[i]);
    }
    data += header;
    size -= header;

    // Frames: port, options, length, bytes.
    while (size >= 3) {
        const int port = data[0] % NPORTS;
        const uint8_t opt = data[1];
        size_t len = data[2];
        data += 3;
        size -= 3;
        if (len > size)
            len = size;
        if (len < ETH_HLEN) {
            data += len;
            size -= len;
            continue;
        }
        if (opt & 0x0f)
            seam_jiffies_advance((opt & 0x0f) * BR_HZ);
        skbuff *skb = fuzz_skb_from(data, len, 32, (opt & 0x10) ? ETH_HLEN + (opt >> 5) : len, 16);
        data += len;
        size -= len;
        unsigned long sent_before[NPORTS];
        memcpy(sent_before, sent, sizeof sent);
        u8 src[6], dst[6];
        memcpy(dst, data - len, 6);
        memcpy(src, data - len + 6, 6);
        skb->protocol = eth_type_trans(skb, pdevs[port]);
        // A tap still holding the buffer makes the bridge take a clone.
        skbuff *held = (opt & 0x80) ? skb_get(skb) : nullptr;
        rcu_read_lock();
        (void)netif_receive_skb(skb);
        rcu_read_unlock();
        if (held)
            kfree_skb(held);
        irq_stat.__softirq_pending = 0;
        check_fdb();
        // A broadcast from a forwarding port reaches each other forwarding
        // port that floods broadcasts exactly once, and no port twice.
        const bridge_port *in = &ports[port];
        const bool flooded =
            is_broadcast_ether_addr(dst) && is_valid_ether_addr(src) && in->state == BR_STATE_FORWARDING;
        for (int j = 0; j < NPORTS; j++) {
            const unsigned long n = sent[j] - sent_before[j];
            const bridge_port *o = &ports[j];
            const bool want = flooded && (j != port || br_port_has(o, BR_HAIRPIN_MODE)) &&
                              o->state == BR_STATE_FORWARDING && br_port_has(o, BR_BCAST_FLOOD) &&
                              !br_port_has(o, BR_PROXYARP) &&
                              !(br_port_has(in, BR_ISOLATED) && br_port_has(o, BR_ISOLATED));
            if (n > 1 || (flooded && n != (want ? 1u : 0u)))
                abort();
        }
    }

    flush_fdb();
    check_nothing_left(live_before, shape_before);
    return 0;
}
