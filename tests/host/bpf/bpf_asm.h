// Small instruction builders for the BPF host tests.
#pragma once
#include <set>
#include <string>
#include <vector>
#include "support/percpu_fixture.h"
#include <morvu/bpf.h>
#include <morvu/bpf_maps.h>

namespace bpf_asm {

// Page allocator and per-CPU areas for program objects.
struct bpf_env : ::testing::Test {
    pa_memory mem;
    void SetUp() override
    {
        percpu_reset();
        mem.setup(32, [] { percpu_setup_areas(); });
        seam_log_clear();
    }
    void TearDown() override { seam_rcu_quiescent(); }
};

using prog = std::vector<bpf_insn>;

inline bpf_insn op(u8 code, unsigned dst = 0, unsigned src = 0, s16 off = 0, s32 imm = 0)
{
    return bpf_make_insn(code, dst, src, off, imm);
}
inline void ld64(prog &p, unsigned dst, u64 v, unsigned src = 0)
{
    p.push_back(op(BPF_LD | BPF_IMM | BPF_DW, dst, src, 0, (s32)(u32)v));
    p.push_back(op(0, 0, 0, 0, (s32)(u32)(v >> 32)));
}
inline bpf_insn mov64(unsigned dst, unsigned src) { return op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src); }
inline bpf_insn mov64i(unsigned dst, s32 imm) { return op(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
inline bpf_insn exit_() { return op(BPF_JMP | BPF_EXIT); }
inline bpf_insn ja(s16 off) { return op(BPF_JMP | BPF_JA, 0, 0, off); }

// Runs p with the full 64-bit R0 as result (argument entry, 512 bytes).
inline u64 run64(const prog &p, u64 r1 = 0, u64 r2 = 0, u64 r3 = 0, u64 r4 = 0, u64 r5 = 0)
{
    return bpf_interp_entries_args[BPF_INTERP_ENTRIES - 1](r1, r2, r3, r4, r5, p.data());
}

// A program array map of up to eight 64-bit slots, zero-filled.
struct prog_array_fixture {
    alignas(bpf_array) unsigned char raw[sizeof(bpf_array) + 8 * sizeof(u64)] = {};
    bpf_array_aux aux = {};
    bpf_array *m() { return reinterpret_cast<bpf_array *>(raw); }
    bpf_map *map() { return &m()->map; }
    void set(u32 i, bpf_prog *p) { *bpf_fd_array_slot(m(), i) = (u64)(uintptr_t)p; }
    prog_array_fixture(u32 max_entries)
    {
        m()->map.map_type = BPF_MAP_TYPE_PROG_ARRAY;
        m()->map.max_entries = max_entries;
        m()->elem_size = 8;
        m()->index_mask = 7;
        m()->aux = &aux;
    }
};

} // namespace bpf_asm
