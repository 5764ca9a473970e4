// Guest instructions the interpreter spends per BPF instruction, over
// 1,000-instruction runs of one kind each, and on a run of a program that
// returns at once.
#include <morvu/ktest.h>
#include <morvu/bpf_prog.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "ktest_assert.h"
#include "ktest_threads.h"

namespace {

constexpr u32 RUN = 1000;

bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return bpf_make_insn(code, dst, src, off, imm); }

// RUN instructions from make(i), then r0 = r1 and exit.
bpf_prog *make_run(bpf_insn (*make)(u32 i))
{
    const u32 n = RUN + 2;
    bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(n), 0);
    if (!fp)
        return nullptr;
    fp->len = n;
    for (u32 i = 0; i < RUN; i++)
        fp->insnsi[i] = make(i);
    fp->insnsi[RUN] = insn(BPF_ALU64 | BPF_MOV | BPF_X, 0, 1, 0, 0);
    fp->insnsi[RUN + 1] = insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    fp->aux->stack_bytes = 512;
    fp->prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    atomic64_set(&fp->aux->refcnt, 1);
    int err = 0;
    fp = bpf_prog_select_runtime(fp, &err);
    return err ? nullptr : fp;
}

// Register and immediate forms, 64- and 32-bit.
bpf_insn alu_mix(u32 i)
{
    static const u8 ops[] = {BPF_ADD, BPF_XOR, BPF_OR, BPF_SUB, BPF_MOV};
    const u8 cls = i & 1 ? BPF_ALU : BPF_ALU64;
    const u8 src = i & 2 ? BPF_X : BPF_K;
    return insn((u8)(cls | ops[i % 5] | src), (u8)(2 + i % 3), 5, 0, (s32)(i * 7 + 1));
}
// Taken and not taken, both landing on the next instruction.
bpf_insn jump_mix(u32 i)
{
    static const u8 ops[] = {BPF_JEQ, BPF_JNE, BPF_JGT, BPF_JSET};
    return insn((u8)(BPF_JMP | ops[i % 4] | (i & 4 ? BPF_X : BPF_K)), 2, 3, 0, (s32)i);
}
bpf_insn stack_mix(u32 i)
{
    const s16 off = (s16)(-8 * (1 + (i / 2) % 8));
    return i & 1 ? insn(BPF_LDX | BPF_MEM | BPF_DW, 2, 10, off, 0) : insn(BPF_STX | BPF_MEM | BPF_DW, 10, 3, off, 0);
}

} // namespace

// Loads and stores at every misalignment of each size, against byte
// copies: the kernel's interpreter leaves them to the core.
KTEST(bpf_interp, misaligned_loads_and_stores_match_byte_copies)
{
    bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(4), 0);
    KT_ASSERT(fp);
    fp->len = 4;
    fp->aux->stack_bytes = 32;
    fp->prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    atomic64_set(&fp->aux->refcnt, 1);
    int err = 0;
    fp = bpf_prog_select_runtime(fp, &err);
    KT_ASSERT(!err && fp);
    static const u8 sizes[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
    static const unsigned bytes[] = {1, 2, 4, 8};
    unsigned checked = 0;
    for (unsigned k = 0; k < 4; k++)
        for (s16 at = 0; at < 8; at++) {
            alignas(8) u8 buf[40];
            for (unsigned i = 0; i < sizeof(buf); i++)
                buf[i] = (u8)(0x11 * (i + 1));
            // r3 = *(size *)(r1 + at); *(size *)(r1 + 16 + at) = r3;
            // r0 = r3 (the loaded value's low half).
            fp->insnsi[0] = insn(BPF_LDX | BPF_MEM | sizes[k], 3, 1, at, 0);
            fp->insnsi[1] = insn(BPF_STX | BPF_MEM | sizes[k], 1, 3, (s16)(16 + at), 0);
            fp->insnsi[2] = insn(BPF_ALU64 | BPF_MOV | BPF_X, 0, 3, 0, 0);
            fp->insnsi[3] = insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
            u64 want = 0;
            for (unsigned i = 0; i < bytes[k]; i++)
                want = want << 8 | buf[at + i]; // big-endian memory
            u8 expect[40];
            memcpy(expect, buf, sizeof(buf));
            memcpy(expect + 16 + at, buf + at, bytes[k]);
            KT_EXPECT_EQ(bpf_prog_run(fp, buf), (u32)want);
            KT_EXPECT(!memcmp(buf, expect, sizeof(buf)));
            checked++;
        }
    KT_EXPECT_EQ(checked, 32u);
    bpf_prog_put(fp);
}

KTEST(bpf_interp, bench_instruction_kinds_and_a_null_run)
{
    static const bpf_insn null_insns[] = {
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
        bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    bpf_prog *null_prog = bpf_prog_alloc(bpf_prog_size(2), 0);
    KT_ASSERT(null_prog);
    null_prog->len = 2;
    memcpy(null_prog->insnsi, null_insns, sizeof(null_insns));
    null_prog->aux->stack_bytes = 512;
    null_prog->prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    atomic64_set(&null_prog->aux->refcnt, 1);
    int err = 0;
    null_prog = bpf_prog_select_runtime(null_prog, &err);
    KT_ASSERT(!err && null_prog);

    bpf_prog *runs[3] = {make_run(alu_mix), make_run(jump_mix), make_run(stack_mix)};
    unsigned long per_insn[3] = {};
    u64 ctx = 0x1234;
    KT_EXPECT_EQ(bpf_prog_run(null_prog, &ctx), 0u);
    const unsigned long null_run = ktest::smallest_per_op(8, 100, [&] { (void)bpf_prog_run(null_prog, &ctx); });
    const unsigned long empty = ktest::smallest_per_op(8, 100, [] { barrier(); });
    for (int k = 0; k < 3; k++) {
        KT_EXPECT(runs[k]);
        if (!runs[k])
            continue;
        // The run ends by returning its context argument.
        KT_EXPECT_EQ(bpf_prog_run(runs[k], &ctx), (u32) reinterpret_cast<unsigned long>(&ctx));
        const unsigned long whole = ktest::smallest_per_op(4, 4, [&] { (void)bpf_prog_run(runs[k], &ctx); });
        per_insn[k] = whole > null_run ? (whole - null_run) / RUN : 0;
        bpf_prog_put(runs[k]);
    }
    bpf_prog_put(null_prog);
    printk("bench: bpf_interp per insn alu %lu, jump %lu, stack %lu; null run %lu instructions\n", per_insn[0],
           per_insn[1], per_insn[2], null_run > empty ? null_run - empty : 0);
}
