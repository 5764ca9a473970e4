// XDP buffers and frames, the receive-queue registration that names a
// queue's memory model, and the return of frame memory by that model.
#pragma once
#include <morvu/types.h>

struct net_device;
struct bpf_prog;

// How a frame's memory goes back: the receiving driver's allocator.
enum : u32 {
    MEM_TYPE_PAGE_SHARED = 0, // page fragment
    MEM_TYPE_PAGE_ORDER0 = 1, // whole order-0 page
    MEM_TYPE_PAGE_POOL = 2,
    MEM_TYPE_XSK_BUFF_POOL = 3, // zero-copy socket buffer pool
    MEM_TYPE_MAX = 4,
};

struct xdp_memory_ref {
    u32 type;
    u32 id; // allocator id, 0 for none
};

enum : u32 { REG_STATE_NEW = 0, REG_STATE_REGISTERED = 1, REG_STATE_UNREGISTERED = 2, REG_STATE_UNUSED = 3 };

// One per receive queue, inside the device's receive-queue record.
struct xdp_rxq_info {
    net_device *dev;
    u32 queue_index;
    u32 reg_state;
    xdp_memory_ref mem;
};

struct xdp_buffer {
    u8 *data;
    u8 *data_end;
    u8 *data_meta; // above data when the driver keeps no metadata
    u8 *data_hard_start;
    xdp_rxq_info *rxq;
    u32 frame_sz;
};

// At the head of the frame's own buffer.
struct xdp_frame {
    void *data;
    u16 len;
    u16 headroom;
    u32 metasize : 8;
    u32 frame_sz : 24;
    xdp_memory_ref mem;
    net_device *dev_rx;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(xdp_frame) == 24);
#endif

constexpr unsigned int XDP_FRAME_RECORD = 24;
constexpr unsigned int XDP_SHINFO_ROOM = 256;
constexpr unsigned int XDP_META_MAX = 32;

enum xdp_action : u32 { XDP_ABORTED = 0, XDP_DROP, XDP_PASS, XDP_TX, XDP_REDIRECT };

// A bit of the redirect state's kernel flags: frames returned while it is
// set may not go straight into a page pool's cache.
constexpr u32 BPF_RI_F_RF_NO_DIRECT = 1u << 0;

inline bool xdp_data_meta_unsupported(const xdp_buffer *xdp) { return xdp->data_meta > xdp->data; }

// The driver's XDP control request and what a driver keeps of it.
struct netdev_bpf {
    u32 command;
    void *extack;
    u32 flags;
    bpf_prog *prog;
};
struct xdp_attachment_info {
    bpf_prog *prog;
    u32 flags;
};

// Receive-queue registration. The device core registers every queue when
// it allocates a device and unregisters it when it frees it.
[[nodiscard]] int xdp_rxq_info_reg(xdp_rxq_info *xdp_rxq, net_device *dev, u32 queue_index);
void xdp_rxq_info_unreg(xdp_rxq_info *xdp_rxq);
void xdp_rxq_info_unused(xdp_rxq_info *xdp_rxq);
bool xdp_rxq_info_is_reg(const xdp_rxq_info *xdp_rxq);

// Memory models. May sleep (the registry mutex).
[[nodiscard]] int xdp_rxq_info_reg_mem_model(xdp_rxq_info *xdp_rxq, u32 type, void *allocator);
[[nodiscard]] int xdp_reg_mem_model(xdp_memory_ref *mem, u32 type, void *allocator);
void xdp_rxq_info_unreg_mem_model(xdp_rxq_info *xdp_rxq);
void xdp_unreg_mem_model(xdp_memory_ref *mem);

// Giving frame memory back, from any context; the NAPI forms may recycle
// straight into a page pool's cache.
void xdp_return_frame(xdp_frame *xdpf);
void xdp_return_frame_rx_napi(xdp_frame *xdpf);
void xdp_return_buff(xdp_buffer *xdp);
// A page-pool frame that became a packet buffer leaves the pool's books.
void __xdp_release_frame(void *data, xdp_memory_ref *mem);

xdp_frame *xdp_convert_zc_to_xdp_frame(xdp_buffer *xdp);
void xdp_attachment_setup(xdp_attachment_info *info, netdev_bpf *bpf);
void xdp_warn(const char *msg, const char *func, const int line);
