// Software segmentation helpers for drivers that announce segmentation
// offload but cut packets themselves while filling their transmit rings.
#pragma once
#include <morvu/types.h>

struct skbuff;

struct tso_cursor {
    int next_frag_idx;
    int size;   // bytes left in the current piece
    u8 *data;   // next payload byte
    u16 ip_id;  // host order
    u8 tlen;    // transport header length
    bool ipv6;
    u32 tcp_seq; // host order
};

int tso_count_descs(const skbuff *skb);
int tso_start(skbuff *skb, tso_cursor *tso);
void tso_build_hdr(const skbuff *skb, u8 *hdr, tso_cursor *tso, int size, bool is_last);
void tso_build_data(const skbuff *skb, tso_cursor *tso, int size);
