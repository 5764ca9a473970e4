// Tagged frame sequences through receive offload: each frame carries no,
// one or two VLAN tags (802.1Q or 802.1ad, any control word) before the
// test header, whole or in a page fragment, with flushes and tick changes
// between them. The tag offloads pass each tag level to the inner
// protocol, which merges frames of one flow; every packet that comes up
// keeps consistent lengths, nothing is held or pending at the end, and
// with at most one tag per frame every payload byte comes up once.
#include "fuzz_skb.h"
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/gro.h>
#include <net/if_vlan.h>
#include <net/net_core_sysctl.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

constexpr u16 TEST_TYPE = 0x88B5;
// The test header behind the Ethernet header: flow, end-of-flow flag.
constexpr unsigned int TEST_HLEN = 2;

u64 fed, came_up;
unsigned long now;

int take(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    fuzz_skb_invariants(skb);
    // The bytes behind the test header of a merged packet are payload.
    if (skb->len < TEST_HLEN)
        abort();
    came_up += skb->len - TEST_HLEN;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

ptype_handler handler = {cpu_to_be16(TEST_TYPE), 0, nullptr, take, nullptr, nullptr, nullptr, nullptr, {}};

skbuff *test_receive(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    u8 hdr[TEST_HLEN];
    if (skb_copy_bits(skb, cb->data_offset, hdr, TEST_HLEN)) {
        cb->flush = 1;
        return nullptr;
    }
    // The header stays in the linear part where the pull can reach it.
    if (!skb_may_pull(skb, (unsigned int)cb->data_offset + TEST_HLEN)) {
        cb->flush = 1;
        return nullptr;
    }
    cb->data_offset += TEST_HLEN;
    // As transport protocols do, a segment without payload is not merged.
    if (skb->len == (unsigned int)cb->data_offset)
        cb->flush = 1;
    for (list_head *pos = head->next; pos != head; pos = pos->next) {
        skbuff *p = reinterpret_cast<skbuff *>(pos);
        if (!skb_gro_cb(p)->same_flow)
            continue;
        u8 ph;
        if (skb_copy_bits(p, skb_network_offset(p), &ph, 1) || ph != hdr[0]) {
            skb_gro_cb(p)->same_flow = 0;
            continue;
        }
        // The flag ends the flow: the held packet completes, this one is not merged.
        if (hdr[1] & 1) {
            cb->flush = 1;
            return p;
        }
        if (cb->flush)
            return nullptr;
        if (skb_gro_merge(p, skb))
            return p;
        return nullptr;
    }
    // The core's flush (a packet with a fragment list) stands.
    cb->flush |= hdr[1] & 1;
    return nullptr;
}

int test_complete(skbuff *skb, int) { return skb_network_offset(skb) < 0 ? -EINVAL : 0; }

offload_handler offload = {cpu_to_be16(TEST_TYPE), 0, nullptr, test_receive, test_complete, {}};

int no_poll(napi_context *, int) { return 0; }

napi_context napi;
net_device *dev;

void setup()
{
    if (dev)
        return;
    dev = alloc_netdev_mqs(0, "gr%d", NET_NAME_ENUM, ether_setup, 1, 1);
    if (!dev)
        abort();
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(dev->dev_addr, mac, 6);
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
    dev->features |= NETIF_F_GRO;
    softnet_start();
    dev_add_pack(&handler);
    dev_add_offload(&offload);
    if (vlan_gro_register())
        abort();
    netif_napi_add(dev, &napi, no_poll, NAPI_POLL_WEIGHT);
    napi_jiffies = [] { return now; };
}

// The frame of one step: Ethernet header, tags, test header, payload.
std::vector<uint8_t> frame_of(u8 flow, u8 flag, u8 tags, u16 tci, const uint8_t *payload, size_t n)
{
    const unsigned int ntags = tags % 3;
    std::vector<uint8_t> f(ETH_HLEN + ntags * VLAN_HLEN + TEST_HLEN + n);
    memcpy(f.data(), dev->dev_addr, 6);
    memset(f.data() + 6, 0x02, 6);
    u8 *at = f.data() + 12;
    for (unsigned int t = 0; t < ntags; t++) {
        const u16 proto = (tags >> (2 + t)) & 1 ? ETH_P_8021AD : ETH_P_8021Q;
        at[0] = proto >> 8;
        at[1] = proto & 0xff;
        at[2] = (u8)(tci >> 8);
        at[3] = (u8)tci;
        at += VLAN_HLEN;
    }
    at[0] = TEST_TYPE >> 8;
    at[1] = TEST_TYPE & 0xff;
    at[2] = flow;
    at[3] = flag;
    memcpy(at + 4, payload, n);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    setup();
    fed = came_up = 0;
    now = 1000;
    bool stacked = false;
    // Steps of 7 control bytes (operation, flow, linear part, hash, tags,
    // tag control word) and a payload length byte, then the payload.
    while (size >= 7) {
        const u8 op = data[0], flow = data[1], linear = data[2], hash = data[3], tags = data[4];
        const u16 tci = (u16)(data[5] << 8 | data[4]);
        size_t n = data[6];
        data += 7;
        size -= 7;
        if (n > size)
            n = size;
        const std::vector<uint8_t> f = frame_of(flow % 4, op >> 7, tags, tci, data, n);
        // A second tag stays in the packet after the outer one is taken.
        stacked |= tags % 3 == 2;
        data += n;
        size -= n;
        switch (op & 7) {
        case 0:
            napi_gro_flush(&napi, false);
            continue;
        case 1:
            napi_gro_flush(&napi, true);
            continue;
        case 2:
            now++;
            continue;
        case 3: {
            // The fragment path: the whole frame in one page at an offset.
            skbuff *skb = napi_get_frags(&napi);
            if (!skb)
                abort();
            if (skb->len || skb_sinfo(skb)->nr_frags)
                abort();
            struct page *p = alloc_page(GFP_KERNEL);
            const unsigned int off = linear % 8;
            // A cut frame shorter than the Ethernet header is dropped whole.
            const bool cut = flow & 0x80;
            const size_t len = cut ? hash % ETH_HLEN : f.size();
            memcpy(static_cast<u8 *>(page_address(p)) + off, f.data(), len);
            if (len)
                skb_add_rx_frag(skb, 0, p, (int)off, (int)len, PAGE_SIZE);
            else
                __free_page(p);
            skb->hash = hash;
            const gro_result r = napi_gro_frags(&napi);
            if (cut != (r == GRO_DROP))
                abort();
            if (!cut)
                fed += n;
            continue;
        }
        default: {
            // Drivers hand up the Ethernet header in the linear part; the
            // rest may lie anywhere.
            const size_t lin = ETH_HLEN + linear % (f.size() - ETH_HLEN + 1);
            skbuff *skb = fuzz_skb_from(f.data(), f.size(), 64, lin, (op >> 3 & 15) * 64 + 1);
            skb->protocol = eth_type_trans(skb, dev);
            skb->hash = hash;
            (void)napi_gro_receive(&napi, skb);
            fed += n;
            continue;
        }
        }
    }
    // The end of a poll.
    napi_gro_flush(&napi, false);
    gro_pending_flush(&napi);
    if (napi.gro_bitmask || napi.rx_count)
        abort();
    for (const gro_bucket &b : napi.gro_hash)
        if (b.count || b.list.next != &b.list)
            abort();
    if (came_up > fed || (!stacked && came_up != fed))
        abort();
    irq_stat.__softirq_pending = 0;
    return 0;
}
