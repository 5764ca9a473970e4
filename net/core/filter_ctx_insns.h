// Instruction makers the program types' context rewrites share.
#pragma once
#include <morvu/bpf.h>

namespace filter_ctx {

inline bpf_insn mk(u8 code, unsigned dst, unsigned src, int off, s32 imm = 0)
{
    return bpf_make_insn(code, dst, src, (s16)off, imm);
}
inline u8 size_code(int size)
{
    return (u8)(size == 1 ? BPF_B : size == 2 ? BPF_H : size == 8 ? BPF_DW : BPF_W);
}
inline bpf_insn ldx(int size, unsigned dst, unsigned src, int off)
{
    return mk(BPF_LDX | BPF_MEM | size_code(size), dst, src, off);
}
inline bpf_insn stx(int size, unsigned dst, unsigned src, int off)
{
    return mk(BPF_STX | BPF_MEM | size_code(size), dst, src, off);
}
// Pointers are loaded whole: a word on this machine, 8 bytes on 64-bit hosts.
inline bpf_insn ldx_ptr(unsigned dst, unsigned src, int off) { return ldx((int)sizeof(void *), dst, src, off); }
// [off, off + size) lies inside [from, from + len).
inline bool within(int off, int size, int from, int len) { return off >= from && off + size <= from + len; }

} // namespace filter_ctx
