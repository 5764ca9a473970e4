// The frame of a compiled classic filter, shared by the code generator and
// the load routines.
#pragma once

// Size of the frame of a filter with scratch words; the saved r16-r31 sit
// in its top 64 bytes.
#define BPF_JIT_FRAME 144
// The frame a filter builds around a load routine's call (a multiple of
// 16). Its slots, from its stack pointer: the bounce buffer of the copying
// loads, then A, X, the packet buffer, the data pointer and the linear
// length while the routine calls out.
#define BPF_JIT_CALL_SITE 48
#define BPF_JIT_BOUNCE 16
#define BPF_JIT_SAVE_A 20
#define BPF_JIT_SAVE_X 24
#define BPF_JIT_SAVE_SKB 28
#define BPF_JIT_SAVE_DATA 32
#define BPF_JIT_SAVE_HLEN 36
// The routines' own frame around a call (kept a multiple of 16).
#define BPF_JIT_CALL_FRAME 64
// Lowest negative offset the resolver knows.
#define BPF_JIT_NEG_LIMIT_HI 0xffe0

#ifndef __ASSEMBLER__
#include <morvu/types.h>

struct bpf_prog;
#define JIT_SEEN_PACKET 0x10000u
#define JIT_SEEN_X 0x20000u
#define JIT_SEEN_MEM 0x40000u

struct bpf_jit_context {
    u32 seen; // bits 0-15: scratch word n in use
    u32 idx;  // instructions emitted or counted
    int pc_ret0;
};

// With a null image these only count.
int bpf_jit_build_body(bpf_prog *fp, u32 *image, bpf_jit_context *ctx, u32 *addrs);
void bpf_jit_emit_prologue(bpf_prog *fp, u32 *image, bpf_jit_context *ctx);
void bpf_jit_emit_epilogue(u32 *image, bpf_jit_context *ctx);

extern "C" {
extern const u32 jit_load_word[], jit_load_word_positive_offset[], jit_load_word_negative_offset[];
extern const u32 jit_load_half[], jit_load_half_positive_offset[], jit_load_half_negative_offset[];
extern const u32 jit_load_byte[], jit_load_byte_positive_offset[], jit_load_byte_negative_offset[];
extern const u32 jit_load_byte_msh[], jit_load_byte_msh_positive_offset[], jit_load_byte_msh_negative_offset[];
}
#endif
