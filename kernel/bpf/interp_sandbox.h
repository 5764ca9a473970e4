// Checks the host fuzzing build places around the interpreter's steps,
// memory accesses and calls, so that an unverified instruction stream is
// stopped and reported instead of run. The kernel build has none of this.
#pragma once
#include <morvu/bpf.h>

struct bpf_interp_sandbox {
    // False stops the run (a step outside the programs, or the step cap).
    bool (*step)(const bpf_insn *insn);
    // fp is the frame pointer the run started with.
    bool (*mem)(unsigned long addr, u32 size, bool write, unsigned long fp);
    // Helper and BPF-to-BPF calls: the value R0 gets.
    u64 (*call)(const bpf_insn *insn, const u64 *regs);
    // Whether map may be used for a tail call.
    bool (*tail_call)(const void *map);
    // An opcode without a handler; the run stops.
    void (*unknown)(u8 code);
};

// Null: the interpreter runs unchecked, as in the kernel.
extern const bpf_interp_sandbox *bpf_interp_sandbox_hooks;
