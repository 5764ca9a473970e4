// The verifier in the image: hand-assembled register-only programs loaded
// through the driver with a user log page, accepted or refused with the
// line the log must hold.
#include <morvu/ktest.h>
#include <morvu/bpf_verifier.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include "ktest_mmu.h"
#include "ktest_threads.h"

namespace {

constexpr bpf_insn I(u8 code, unsigned dst = 0, unsigned src = 0, s16 off = 0, s32 imm = 0)
{
    return bpf_make_insn(code, dst, src, off, imm);
}

struct kcase {
    const char *name;
    bpf_insn code[8];
    u32 len;
    u32 type, attach;
    int err;
    const char *line;
};

constexpr u8 MOVK = BPF_ALU64 | BPF_MOV | BPF_K;
constexpr u8 EXIT = BPF_JMP | BPF_EXIT;
constexpr u8 CALL = BPF_JMP | BPF_CALL;

constexpr kcase kcases[] = {
    {"return_zero", {I(MOVK, 0, 0, 0, 0), I(EXIT)}, 2, 9, 0, 0,
     "processed 2 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0\n"},
    {"call_chain", {I(CALL, 0, 1, 0, 1), I(EXIT), I(CALL, 0, 1, 0, 1), I(EXIT), I(CALL, 0, 1, 0, 1), I(EXIT),
                    I(MOVK, 0, 0, 0, 1), I(EXIT)},
     8, 9, 0, 0, "processed 8 insns"},
    {"counted_loop", {I(MOVK, 0, 0, 0, 0), I(MOVK, 1, 0, 0, 10), I(BPF_ALU64 | BPF_SUB | BPF_K, 1, 0, 0, 1),
                      I(BPF_JMP | BPF_JNE | BPF_K, 1, 0, -2, 0), I(EXIT)},
     5, 9, 0, 0, "processed "},
    {"read_before_write", {I(BPF_ALU64 | BPF_MOV | BPF_X, 0, 3), I(EXIT)}, 2, 9, 0, -EACCES, "R3 !read_ok\n"},
    {"unreachable", {I(MOVK), I(EXIT), I(MOVK), I(EXIT)}, 4, 9, 0, -EINVAL, "unreachable insn 2\n"},
    {"egress_return_4", {I(MOVK, 0, 0, 0, 4), I(EXIT)}, 2, 8, 1, -EINVAL,
     "At program exit the register R0 has value (0x4; 0x0) should have been in (0x0; 0x3)\n"},
    {"context_without_fields", {I(BPF_LDX | BPF_MEM | BPF_W, 0, 1), I(EXIT)}, 2, 9, 0, -EACCES,
     "invalid bpf_context access off=0 size=4\n"},
};

void put32(bpf_cmd_attr *a, unsigned off, u32 v)
{
    for (int i = 0; i < 4; i++)
        a->bytes[off + i] = (u8)(v >> (24 - 8 * i));
}

} // namespace

KTEST(bpf_verifier, programs_answer_with_their_log_line)
{
    ktest_user_page m;
    for (const kcase &c : kcases) {
        const size_t size = sizeof(bpf_prog) + c.len * sizeof(bpf_insn);
        auto *prog = static_cast<bpf_prog *>(kzalloc(size, GFP_KERNEL));
        KT_EXPECT(prog);
        if (!prog)
            return;
        prog->len = c.len;
        prog->prog_type = c.type;
        prog->expected_attach = c.attach;
        memcpy(prog->insnsi, c.code, c.len * sizeof(bpf_insn));
        bpf_cmd_attr attr = {};
        put32(&attr, BPF_ATTR_LOG_LEVEL, 1);
        put32(&attr, BPF_ATTR_LOG_SIZE, 4096);
        put32(&attr, BPF_ATTR_LOG_BUF + 4, (u32)(unsigned long)m.user(0));
        memset(m.kernel(0), 0, 4096);
        bpf_prog *p = prog;
        const int err = bpf_verify_program(&p, &attr, nullptr);
        KT_EXPECT_EQ(err, c.err);
        const char *log = reinterpret_cast<const char *>(m.kernel(0));
        if (!strstr(log, c.line))
            KT_EXPECT_STREQ(log, c.line);
        kfree(p);
    }
}

KTEST(bpf_verifier, log_record_errors)
{
    ktest_user_page m;
    auto *prog = static_cast<bpf_prog *>(kzalloc(sizeof(bpf_prog) + 2 * sizeof(bpf_insn), GFP_KERNEL));
    KT_EXPECT(prog);
    if (!prog)
        return;
    prog->len = 2;
    prog->prog_type = 9;
    prog->insnsi[0] = I(MOVK);
    prog->insnsi[1] = I(EXIT);
    struct {
        u32 level, size;
        int err;
    } rows[] = {{1, 127, -EINVAL}, {8, 4096, -EINVAL}, {0, 4096, -EINVAL}, {2, 128, -ENOSPC}, {1, 128, 0}};
    for (auto &r : rows) {
        bpf_cmd_attr attr = {};
        put32(&attr, BPF_ATTR_LOG_LEVEL, r.level);
        put32(&attr, BPF_ATTR_LOG_SIZE, r.size);
        put32(&attr, BPF_ATTR_LOG_BUF + 4, (u32)(unsigned long)m.user(0));
        bpf_prog *p = prog;
        KT_EXPECT_EQ(bpf_verify_program(&p, &attr, nullptr), r.err);
    }
    kfree(prog);
}

namespace {

// 1000 instructions of register arithmetic; with diamonds, 100 of them
// branch on a fresh 32-bit copy of an unknown number around a write that
// is dead at the join.
bpf_prog *bench_prog(bool diamonds)
{
    constexpr u32 N = 1000;
    auto *prog = static_cast<bpf_prog *>(kzalloc(sizeof(bpf_prog) + N * sizeof(bpf_insn), GFP_KERNEL));
    if (!prog)
        return nullptr;
    prog->len = N;
    prog->prog_type = 9;
    u32 i = 0, made = 0;
    bpf_insn *p = prog->insnsi;
    p[i++] = I(BPF_ALU | BPF_MOV | BPF_X, 6, 1);
    for (unsigned r = 2; r <= 5; r++)
        p[i++] = I(MOVK, r, 0, 0, 0);
    for (u32 d = 0; i < N - 2; d++) {
        if (diamonds && d % 2 == 0 && made < 100 && i + 5 <= N - 2) {
            p[i++] = I(BPF_ALU | BPF_MOV | BPF_X, 8, 6);
            p[i++] = I(BPF_JMP | BPF_JGT | BPF_K, 8, 0, 2, (s32)d);
            p[i++] = I(MOVK, 7, 0, 0, 1);
            p[i++] = I(BPF_JMP | BPF_JA, 0, 0, 1);
            p[i++] = I(MOVK, 7, 0, 0, 2);
            made++;
            continue;
        }
        p[i++] = I(BPF_ALU64 | BPF_ADD | BPF_K, 2 + d % 4, 0, 0, (s32)d);
    }
    while (i < N - 2)
        p[i++] = I(MOVK, 2, 0, 0, 0);
    p[i++] = I(MOVK, 0, 0, 0, 0);
    p[i++] = I(EXIT);
    return prog;
}

struct stage_figures {
    unsigned long cfg, walk, total;
    int err;
};

stage_figures bench_stages(bpf_prog *prog)
{
    stage_figures f = {~0ul, ~0ul, ~0ul, 0};
    for (int round = 0; round < 3; round++) {
        auto *ctx = static_cast<bpf_verify_ctx *>(kvzalloc(sizeof(bpf_verify_ctx), GFP_KERNEL));
        if (!ctx)
            return {0, 0, 0, -ENOMEM};
        ctx->prog = prog;
        ctx->insn_aux = static_cast<bpf_insn_aux *>(kvzalloc(prog->len * sizeof(bpf_insn_aux), GFP_KERNEL));
        ctx->explored = static_cast<bpf_vstate_node **>(kvzalloc(prog->len * sizeof(void *), GFP_KERNEL));
        ctx->priv_bpf = ctx->priv_ptr_leaks = ctx->no_spec_v1_guard = ctx->no_spec_v4_guard = 1;
        const unsigned long t0 = ktest::tb();
        int err = ctx->insn_aux && ctx->explored ? bpf_subprogs_scan(ctx) : -ENOMEM;
        if (!err)
            err = bpf_cfg_check(ctx);
        const unsigned long t1 = ktest::tb();
        if (!err)
            err = bpf_walk_main(ctx);
        const unsigned long t2 = ktest::tb();
        kvfree(ctx->explored);
        kvfree(ctx->insn_aux);
        kvfree(ctx);
        if (err)
            return {0, 0, 0, err};
        if (t1 - t0 < f.cfg)
            f.cfg = t1 - t0;
        if (t2 - t1 < f.walk)
            f.walk = t2 - t1;
        bpf_cmd_attr attr = {};
        bpf_prog *p = prog;
        const unsigned long t3 = ktest::tb();
        err = bpf_verify_program(&p, &attr, nullptr);
        const unsigned long t4 = ktest::tb();
        if (err)
            return {0, 0, 0, err};
        if (t4 - t3 < f.total)
            f.total = t4 - t3;
    }
    f.cfg = ktest::per_op(f.cfg, 1);
    f.walk = ktest::per_op(f.walk, 1);
    f.total = ktest::per_op(f.total, 1);
    return f;
}

} // namespace

KTEST(bpf_verifier, bench_verification_stages)
{
    for (int k = 0; k < 2; k++) {
        const bool diamonds = k;
        bpf_prog *prog = bench_prog(diamonds);
        KT_EXPECT(prog);
        if (!prog)
            return;
        const stage_figures f = bench_stages(prog);
        KT_EXPECT_EQ(f.err, 0);
        printk("bench: bpf_verifier %s 1000 insns: cfg %lu, walk %lu, whole load %lu instructions\n",
               diamonds ? "100 diamonds" : "straight-line", f.cfg, f.walk, f.total);
        kfree(prog);
    }
}
