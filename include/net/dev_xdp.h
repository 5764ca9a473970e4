// XDP programs and links on a device in the generic, driver and hardware
// modes, generic XDP on packet buffers in the receive core, and the XDP
// core's redirect of frames and packets to devices and maps.
#pragma once
#include <net/xdp.h>
#include <morvu/bpf_prog.h>
#include <morvu/jump_label.h>

struct net_device;
struct skbuff;
struct netlink_ack_info;
struct bpf_map;
struct bpf_dispatcher;

// Attachment flags, from routing netlink and the link-creation request.
constexpr u32 XDP_FLAGS_UPDATE_IF_NOEXIST = 0x1, XDP_FLAGS_SKB_MODE = 0x2, XDP_FLAGS_DRV_MODE = 0x4,
              XDP_FLAGS_HW_MODE = 0x8, XDP_FLAGS_REPLACE = 0x10;
constexpr u32 XDP_FLAGS_MODES = XDP_FLAGS_SKB_MODE | XDP_FLAGS_DRV_MODE | XDP_FLAGS_HW_MODE;

// Index into the device's XDP state.
enum xdp_mode : int { XDP_MODE_SKB = 0, XDP_MODE_DRV = 1, XDP_MODE_HW = 2, XDP_MODE_COUNT = 3 };

// Driver commands in netdev_bpf.
constexpr u32 XDP_SETUP_PROG = 0, XDP_SETUP_PROG_HW = 1;

// Headroom a generic program is guaranteed.
constexpr unsigned int XDP_PACKET_HEADROOM = 256;

using bpf_op_t = int (*)(net_device *dev, void *request);

struct xdp_attach_link {
    bpf_attach_link link; // first: links are found by their generic record
    net_device *dev;      // none once detached; holds no reference
    u32 flags;
};

extern const bpf_link_operations xdp_link_ops;

// Devices with a generic program; the receive core runs the stage while
// the count is above zero.
extern static_key generic_xdp_needed_key;

xdp_mode xdp_mode_of(const net_device *dev, u32 flags);
bpf_prog *xdp_mode_prog(const net_device *dev, xdp_mode mode);
[[nodiscard]] int dev_xdp_set_by_fd(net_device *dev, netlink_ack_info *extack, int fd, int expected_fd, u32 flags);
[[nodiscard]] int xdp_attach_to_device(net_device *dev, netlink_ack_info *extack, xdp_attach_link *link,
                                       bpf_prog *new_prog, bpf_prog *old_prog, u32 flags);
[[nodiscard]] int xdp_install_in_mode(net_device *dev, xdp_mode mode, bpf_op_t op, netlink_ack_info *extack,
                                      u32 flags, bpf_prog *prog);
[[nodiscard]] int xdp_generic_install(net_device *dev, void *request);
void xdp_detach_all_modes(net_device *dev);

// The generic stage of the receive core: XDP_PASS, or XDP_DROP when the
// stage consumed the packet.
int do_xdp_generic(bpf_prog *prog, skbuff *skb);
u32 generic_xdp_run(skbuff *skb, xdp_buffer *xdp, bpf_prog *prog);
void xdp_generic_xmit_skb(skbuff *skb, bpf_prog *prog);

// The redirect core.
u64 bpf_xdp_redirect_map(bpf_map *map, u32 key, u64 flags);
u32 bpf_dispatcher_xdp_func(const void *ctx, const bpf_insn *insns, bpf_run_fn func);
// Every XDP program runs through here, counted when run-time statistics
// are on.
u32 bpf_prog_run_xdp(const bpf_prog *prog, xdp_buffer *xdp);
void xdp_dispatcher_switch(bpf_prog *prev, bpf_prog *prog);
// Keeps its image page from the first attachment on.
extern bpf_dispatcher xdp_dispatcher;
[[nodiscard]] int xdp_do_redirect(net_device *dev, xdp_buffer *xdp, bpf_prog *prog);
void xdp_do_flush();
[[nodiscard]] int xdp_generic_redirect(net_device *dev, skbuff *skb, xdp_buffer *xdp, bpf_prog *prog);
