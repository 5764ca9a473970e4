// Stand-in for receive offload's entry until its owner exists: a packet a
// driver's poll hands over goes straight up the stack, unmerged.
#pragma once

struct napi_context;
struct skbuff;

enum gro_result : int { GRO_MERGED = 0, GRO_MERGED_FREE = 1, GRO_HELD = 2, GRO_NORMAL = 3, GRO_CONSUMED = 4 };

gro_result napi_gro_receive(napi_context *napi, skbuff *skb);
