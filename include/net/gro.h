// Receive offload: the driver entries that merge packets of one flow
// within a NAPI poll, the flush of held packets, the batched delivery
// list, and the per-processor cells of tunnel devices.
#pragma once
#include <net/dev_path.h>

enum gro_result : int {
    GRO_MERGED = 0,
    GRO_MERGED_FREE = 1,
    GRO_HELD = 2,
    GRO_NORMAL = 3,
    GRO_DROP = 4,
    GRO_CONSUMED = 5,
};

constexpr unsigned int MAX_GRO_SKBS = 8;

// All run in the context's poll with bottom halves off.
gro_result napi_gro_receive(napi_context *napi, skbuff *skb);
skbuff *napi_get_frags(napi_context *napi);
gro_result napi_gro_frags(napi_context *napi);
void napi_gro_flush(napi_context *napi, bool flush_old);
u16 __skb_gro_checksum_complete(skbuff *skb);
void gro_pending_add(napi_context *napi, skbuff *skb, int segs);
void gro_pending_flush(napi_context *napi);

struct gro_cell {
    skb_queue napi_skbs;
    napi_context napi;
};

struct gro_cells {
    gro_cell *cells; // one per processor, of which there is one
};

[[nodiscard]] int gro_cells_init(gro_cells *gcells, net_device *dev);
int gro_cells_receive(gro_cells *gcells, skbuff *skb);
void gro_cells_destroy(gro_cells *gcells);
