// What the packet-buffer code uses of the packet path until it exists: a
// polling context, the receive-offload control block and the device-layer
// calls it makes.
#pragma once
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>

struct napi_context {
    net_device *dev;
};

// The receive-offload state in a packet buffer's control block.
struct gro_control_block {
    s32 data_offset; // bytes of headers before the payload, from data
    u16 flush;
    u16 count;
    u8 same_flow : 1, free : 2, gro_unused : 5;
    skbuff *last;
};
enum : u8 {
    GRO_FREE_SKB = 1,
    GRO_FREE_SKB_KEEP_HEAD = 2,
};
static_assert(sizeof(gro_control_block) <= SKB_CB_SIZE);
inline gro_control_block *skb_gro_cb(skbuff *skb) { return reinterpret_cast<gro_control_block *>(skb->control_block); }

// Device-layer services.
void netdev_rx_csum_fault(net_device *dev, skbuff *skb);
void __dev_kfree_skb_irq(skbuff *skb, int reason);
u16 skb_network_type(skbuff *skb); // network order, 0 unknown
void net_enable_timestamp();
void net_disable_timestamp();
// Polls the NAPI context of that id from the calling task until loop_end
// says stop (once without one).
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *arg, unsigned long start), void *arg);
