// Fuzzed frames through generic XDP in the receive core, on an Ethernet
// and on a headerless device: a program that moves the start, the end and
// the metadata with the real helpers, rewrites the link header's type or
// group bit and answers any value. The program must see a linear frame
// with its headroom; a passed packet reaches the tap with the length the
// program left, a transmitted one leaves from its link header, and every
// other packet is consumed (the leak checker sees the rest).
#include "fuzz_skb.h"
#include <net/dev_path.h>
#include <net/dev_xdp.h>
#include <net/ethernet.h>
#include <net/filter_bpf.h>
#include <net/rtnetlink.h>
#include <net/xdp_maps.h>
#include <morvu/bpf.h>
#include <morvu/hardirq.h>
#include <morvu/mutex.h>
#include <morvu/netdevice.h>

namespace {

// What the program does, from the input.
struct plan {
    int head, tail, meta;
    bool flip_group, new_type;
    u32 answer, redirect_index;
};
plan todo;

// Filled by the program for the checks after the run.
struct seen {
    int runs;
    long frame_len; // data end - data after the program
} got;
long expect_frame_len; // what the program must be shown
unsigned int mac_len;

u32 fuzz_prog_run(const void *ctx, const bpf_insn *)
{
    auto *x = static_cast<xdp_buffer *>(const_cast<void *>(ctx));
    got.runs++;
    if (x->data_end - x->data != expect_frame_len || x->data_meta != x->data)
        abort();
    // At least 256 bytes before the network data, all inside the area.
    if (x->data + mac_len - x->data_hard_start < (long)XDP_PACKET_HEADROOM ||
        x->data_end > x->data_hard_start + x->frame_sz - XDP_SHINFO_ROOM)
        abort();
    volatile u8 sum = 0;
    for (const u8 *p = x->data_hard_start; p < x->data_end; p++)
        sum = sum + *p;
    (void)bpf_xdp_adjust_head(x, todo.head);
    (void)bpf_xdp_adjust_tail(x, todo.tail);
    (void)bpf_xdp_adjust_meta(x, todo.meta);
    if (x->data < x->data_hard_start || x->data_end < x->data || x->data_meta > x->data ||
        x->data_end > x->data_hard_start + x->frame_sz - XDP_SHINFO_ROOM)
        abort();
    const bool has_eth = x->data_end - x->data >= ETH_HLEN;
    if (has_eth && todo.flip_group)
        x->data[0] ^= 1;
    if (has_eth && todo.new_type)
        x->data[13] ^= 0x5a;
    got.frame_len = x->data_end - x->data;
    if (todo.answer == XDP_REDIRECT)
        return (u32)bpf_xdp_redirect(todo.redirect_index, 0);
    return todo.answer;
}

// The length the packet has after the run, from its network data on; a
// link header parsed again is pushed and pulled, which leaves it alone.
long after_len() { return got.frame_len - (long)mac_len; }

unsigned long tapped, tap_bad, transmitted;

int tap_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    tapped++;
    // A tag taken off by the core is in the packet's fields now.
    const long len = (long)skb->len + (skb->vlan_tag_present ? 4 : 0);
    if (skb->data < skb->head || skb->tail > skb->end || skb->tail - skb->data != (long)skb_headlen(skb) ||
        skb_mac_header(skb) < skb->head || skb_mac_header(skb) > skb->data)
        abort();
    // What the program saw was made linear; an unrun packet may not be.
    if (got.runs && (skb_is_nonlinear(skb) || len != after_len()))
        tap_bad++;
    volatile u8 sum = 0;
    for (const u8 *p = skb_mac_header(skb); p < skb->tail; p++)
        sum = sum + *p;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

ptype_handler tap = {cpu_to_be16(ETH_P_ALL), 0, nullptr, tap_rx, nullptr, nullptr, nullptr, nullptr, {}};

int fuzz_xmit(skbuff *skb, net_device *)
{
    transmitted++;
    // Out from the link header, as the program left the frame.
    if (skb->len != after_len() + (long)mac_len || skb->data < skb->head || skb->data + skb_headlen(skb) > skb->tail)
        abort();
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

constexpr netdev_ops fuzz_ops = {.ndo_start_xmit = fuzz_xmit};

void eth_dev_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &fuzz_ops;
}

// As a tunnel: no link header at all.
void bare_dev_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &fuzz_ops;
    dev->hard_header_len = 0;
    dev->header_ops = nullptr;
    dev->type = 0xFFFE;
}

bpf_prog *fuzz_prog()
{
    auto *p = static_cast<bpf_prog *>(calloc(1, sizeof(bpf_prog) + sizeof(bpf_insn)));
    p->aux = static_cast<bpf_prog_auxrec *>(calloc(1, sizeof(bpf_prog_auxrec)));
    mutex_init(&p->aux->used_maps_mutex);
    p->prog_type = BPF_PROG_TYPE_XDP;
    p->run_entry = fuzz_prog_run;
    atomic64_set(&p->aux->refcnt, 1);
    return p;
}

net_device *make_dev(void (*setup)(net_device *), u8 last)
{
    net_device *dev = alloc_netdev_mqs(0, "fx%d", NET_NAME_ENUM, setup, 1, 4);
    if (!dev)
        abort();
    const u8 mac[6] = {0x02, 0, 0, 0, 0, last};
    memcpy(dev->dev_addr, mac, 6);
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
    bpf_prog *p = fuzz_prog();
    bpf_prog_inc(p);
    rtnl_lock();
    const int err = xdp_attach_to_device(dev, nullptr, nullptr, p, nullptr, XDP_FLAGS_SKB_MODE);
    rtnl_unlock();
    if (err)
        abort();
    return dev;
}

net_device *devs[2];

} // namespace

static int one_frame(const uint8_t *data, size_t size)
{
    if (size < 10)
        return 0;
    const u8 mode = data[0];
    net_device *dev = devs[mode & 1];
    static constexpr unsigned int headrooms[4] = {0, 32, 100, 300};
    const unsigned int headroom = headrooms[(mode >> 1) & 3];
    const bool cloned = mode & 0x08, redirected = mode & 0x10;
    const unsigned int linear = data[1], frag = data[2] + 1u;
    todo.head = (s8)data[3];
    todo.tail = (s8)data[4];
    todo.meta = (s8)data[5];
    todo.flip_group = data[6] & 1;
    todo.new_type = data[6] & 2;
    todo.answer = (data[6] >> 2) & 7;
    todo.redirect_index = data[7];
    const u16 queue = data[8] & 7;
    data += 10;
    size -= 10;

    got = {};
    const unsigned long tapped_before = tapped, sent_before = transmitted;
    const int drops_before = atomic_read(&dev->rx_dropped);

    skbuff *skb = fuzz_skb_from(data, size, headroom, linear ? linear : size, frag);
    skb->dev = dev;
    if (dev == devs[0]) {
        skb->protocol = eth_type_trans(skb, dev);
    } else {
        skb_reset_mac_header(skb);
        skb->protocol = cpu_to_be16(ETH_P_IP);
    }
    mac_len = (unsigned int)(skb->data - skb_mac_header(skb));
    expect_frame_len = (long)skb->len + mac_len;
    skb->queue_index = queue;
    skb->redirected = redirected;
    skbuff *clone = cloned ? skb_clone(skb, GFP_ATOMIC) : nullptr;
    (void)netif_receive_skb(skb);
    if (clone) {
        // The program's changes stayed in a private copy.
        if (clone->len + mac_len != (u32)expect_frame_len)
            abort();
        kfree_skb(clone);
    }
    irq_stat.__softirq_pending = 0;
    bpf_redirect_state = {};

    const unsigned long taps = tapped - tapped_before, sent = transmitted - sent_before;
    const int dropped = atomic_read(&dev->rx_dropped) - drops_before;
    if (tap_bad)
        abort();
    if (redirected && got.runs)
        abort();
    // Handed on: the tap saw it once, and the core counted it when no
    // protocol took it (after a tag, the tap is served before that test).
    const bool handed_on = taps <= 1 && dropped >= 0 && dropped <= 1 && taps + (unsigned long)dropped >= 1;
    if (!got.runs) {
        if (!handed_on || sent)
            abort();
        return 0;
    }
    switch (todo.answer) {
    case XDP_PASS:
        if (!handed_on || sent)
            abort();
        break;
    case XDP_TX:
        if (taps || dropped || sent != 1)
            abort();
        break;
    default:
        // Dropped, refused redirects and bad answers: consumed, uncounted.
        if (taps || dropped || sent)
            abort();
        break;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    if (!devs[0]) {
        softnet_start();
        devs[0] = make_dev(eth_dev_setup, 1);
        devs[1] = make_dev(bare_dev_setup, 2);
        dev_add_pack(&tap);
        // Damaged and boundary cases first: a frame shorter than its link
        // header; the start pushed back 128 and the end cut below a header
        // on a fragmented frame without headroom; a clone's end grown by
        // 127, with metadata; a reinjected fragmented clone; an unknown
        // answer on the headerless device; a transmit after moving both
        // ends and rewriting the header.
        static const std::vector<std::vector<uint8_t>> damaged = {
            {0x00, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 1, 2, 3, 4, 5},
            {0x00, 20, 4,    0x80, 0x80, 0, 0x08, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1,
             2,    3,  4,    5,    6,    8, 0,    0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17},
            {0x0c, 14, 0, 0, 0x7f, 0xe0, 0x08, 0, 3, 0, 0x02, 0, 0, 0, 0, 1, 2, 2, 2, 2, 2, 2, 0x88, 0xb5, 9, 9},
            {0x18, 15, 3, 0, 0x81, 0, 0x08, 0, 0, 0, 0x02, 0, 0, 0, 0, 1, 2, 2, 2, 2, 2, 2, 0x88, 0xb5, 9, 9, 9, 9},
            {0x01, 0, 0, 0, 0, 0, 0x1c, 0, 0, 0, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2},
            {0x04, 0, 0, 0xf8, 0xfc, 0x04, 0x0f, 0, 0, 0, 0x02, 0, 0, 0, 0, 1, 2, 2, 2,
             2,    2, 2, 0x88, 0xb5, 1,    2,    3, 4, 5, 6,    7, 8, 9, 10},
        };
        for (const auto &c : damaged)
            (void)one_frame(c.data(), c.size());
    }
    return one_frame(data, size);
}
