// The buffer an XDP program sees.
#pragma once
#include <morvu/types.h>

struct xdp_rxq_info;

struct xdp_buffer {
    u8 *data;
    u8 *data_end;
    u8 *data_meta; // above data when the driver keeps no metadata
    u8 *data_hard_start;
    xdp_rxq_info *rxq;
    u32 frame_sz;
};

constexpr unsigned int XDP_FRAME_RECORD = 24;
constexpr unsigned int XDP_SHINFO_ROOM = 256;
constexpr unsigned int XDP_META_MAX = 32;

enum xdp_action : u32 { XDP_ABORTED = 0, XDP_DROP, XDP_PASS, XDP_TX, XDP_REDIRECT };

inline bool xdp_data_meta_unsupported(const xdp_buffer *xdp) { return xdp->data_meta > xdp->data; }
