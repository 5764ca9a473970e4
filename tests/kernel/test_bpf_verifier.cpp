// The verifier in the image: hand-assembled register-only programs loaded
// through the driver with a user log page, accepted or refused with the
// line the log must hold.
#include <morvu/ktest.h>
#include <morvu/bpf_maps.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/bpf_verifier.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include "ktest_mmu.h"
#include "ktest_threads.h"

namespace {

// Being constexpr lets the case table below be built from it at compile time; fields left out are
// zero.
constexpr bpf_insn I(u8 code, unsigned dst = 0, unsigned src = 0, s16 off = 0, s32 imm = 0)
{
    return bpf_make_insn(code, dst, src, off, imm);
}

// One program with its expected outcome. Only the first len entries of code count, and line needs
// to appear somewhere in the log, not to be all of it.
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

// A call with source 1 goes to a function relative to the next instruction: in call_chain the
// calls at 0, 2 and 4 reach 2, 4 and 6, four frames deep. In counted_loop the jump at 3 with
// offset -2 returns to the subtraction at 2 until r1 falls from 10 to 0; only the start of its
// summary line is compared. egress_return_4 returns one more than the upper limit of 3.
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

// Writes the value big-endian whatever the host order: 4096 becomes the bytes 0, 0, 0x10, 0.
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
        // The instructions follow the structure directly, so the allocation is the header plus
        // exactly len of them.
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
        // The second half of the 64-bit buffer address; the first half stays zero from the
        // initialiser.
        put32(&attr, BPF_ATTR_LOG_BUF + 4, (u32)(unsigned long)m.user(0));
        // The page is shared by all cases, so an old log must not satisfy the search for the next
        // line.
        memset(m.kernel(0), 0, 4096);
        // The verifier takes the pointer by address and may replace the program, so p is what gets
        // freed afterwards.
        bpf_prog *p = prog;
        const int err = bpf_verify_program(&p, &attr, nullptr);
        KT_EXPECT_EQ(err, c.err);
        const char *log = reinterpret_cast<const char *>(m.kernel(0));
        // The full comparison runs only when the line was not found. It then fails for certain and
        // shows the whole log next to the expected line.
        if (!strstr(log, c.line))
            KT_EXPECT_STREQ(log, c.line);
        kfree(p);
    }
}

// One valid two-instruction program goes through every row, so the outcome depends on the log
// settings alone.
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
    // Sizes 127 and 128 lie on the two sides of the smallest accepted buffer. Level 8 is refused,
    // and so is level 0 when a buffer is given. At level 2 the log outgrows 128 bytes and the load
    // fails with -ENOSPC, while level 1 fits.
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
    // A 32-bit copy of the context pointer is no longer a pointer but a number the verifier knows
    // nothing about, so branches on it can go both ways.
    p[i++] = I(BPF_ALU | BPF_MOV | BPF_X, 6, 1);
    for (unsigned r = 2; r <= 5; r++)
        p[i++] = I(MOVK, r, 0, 0, 0);
    // Stops two short of N to leave room for setting r0 and the exit.
    for (u32 d = 0; i < N - 2; d++) {
        // Diamonds take the even values of d and additions the odd ones, until 100 are made; the
        // rest is additions. The last condition keeps a five-instruction diamond from running past
        // the end.
        if (diamonds && d % 2 == 0 && made < 100 && i + 5 <= N - 2) {
            p[i++] = I(BPF_ALU | BPF_MOV | BPF_X, 8, 6);
            // When r8 is above d it skips two instructions to the second write of r7; otherwise
            // the first write runs and the next jump steps over the second. Both paths meet right
            // after the diamond.
            p[i++] = I(BPF_JMP | BPF_JGT | BPF_K, 8, 0, 2, (s32)d);
            p[i++] = I(MOVK, 7, 0, 0, 1);
            p[i++] = I(BPF_JMP | BPF_JA, 0, 0, 1);
            p[i++] = I(MOVK, 7, 0, 0, 2);
            made++;
            continue;
        }
        // Rotates through r2 to r5, which were set to zero above because a register must be
        // written before it is read.
        p[i++] = I(BPF_ALU64 | BPF_ADD | BPF_K, 2 + d % 4, 0, 0, (s32)d);
    }
    while (i < N - 2)
        p[i++] = I(MOVK, 2, 0, 0, 0);
    p[i++] = I(MOVK, 0, 0, 0, 0);
    p[i++] = I(EXIT);
    return prog;
}

// The smallest time seen for each stage. When err is set the figures are zero and mean nothing.
struct stage_figures {
    unsigned long cfg, walk, fixups, total;
    int err;
};

stage_figures bench_stages(bpf_prog *prog)
{
    // Starts at the largest value so that the first round replaces every figure.
    stage_figures f = {~0ul, ~0ul, ~0ul, ~0ul, 0};
    for (int round = 0; round < 3; round++) {
        auto *ctx = static_cast<bpf_verify_ctx *>(kvzalloc(sizeof(bpf_verify_ctx), GFP_KERNEL));
        if (!ctx)
            return {0, 0, 0, 0, -ENOMEM};
        // The stages are called directly, so the context is filled by hand: one zeroed aux entry
        // and one state-list head per instruction.
        ctx->prog = prog;
        ctx->insn_aux = static_cast<bpf_insn_aux *>(kvzalloc(prog->len * sizeof(bpf_insn_aux), GFP_KERNEL));
        ctx->explored = static_cast<bpf_vstate_node **>(kvzalloc(prog->len * sizeof(void *), GFP_KERNEL));
        ctx->priv_bpf = ctx->priv_ptr_leaks = ctx->no_spec_v1_guard = ctx->no_spec_v4_guard = 1;
        const unsigned long t0 = ktest::tb();
        // A failed allocation becomes an ordinary error here, so it skips the later stages and
        // still reaches the common clean-up below.
        int err = ctx->insn_aux && ctx->explored ? bpf_subprogs_scan(ctx) : -ENOMEM;
        if (!err)
            err = bpf_cfg_check(ctx);
        const unsigned long t1 = ktest::tb();
        if (!err)
            err = bpf_walk_main(ctx);
        const unsigned long t2 = ktest::tb();
        // Register arithmetic leaves the fix-ups nothing to rewrite, so they
        // may run on the program itself.
        if (!err)
            err = bpf_verify_finish(ctx);
        const unsigned long t2f = ktest::tb();
        // Freed before err is looked at, so the error return leaves nothing behind.
        kvfree(ctx->explored);
        kvfree(ctx->insn_aux);
        kvfree(ctx);
        if (err)
            return {0, 0, 0, 0, err};
        if (t1 - t0 < f.cfg)
            f.cfg = t1 - t0;
        if (t2 - t1 < f.walk)
            f.walk = t2 - t1;
        if (t2f - t2 < f.fixups)
            f.fixups = t2f - t2;
        // All-zero attributes ask for no log, so the time of the whole load contains no log
        // output.
        bpf_cmd_attr attr = {};
        bpf_prog *p = prog;
        const unsigned long t3 = ktest::tb();
        err = bpf_verify_program(&p, &attr, nullptr);
        const unsigned long t4 = ktest::tb();
        if (err)
            return {0, 0, 0, 0, err};
        if (t4 - t3 < f.total)
            f.total = t4 - t3;
    }
    // Converted once at the end, after the minima were picked from the raw readings.
    f.cfg = ktest::per_op(f.cfg, 1);
    f.walk = ktest::per_op(f.walk, 1);
    f.fixups = ktest::per_op(f.fixups, 1);
    f.total = ktest::per_op(f.total, 1);
    return f;
}

} // namespace

KTEST(bpf_verifier, bench_verification_stages)
{
    // The first pass measures straight-line code, the second the same length with diamonds.
    for (int k = 0; k < 2; k++) {
        const bool diamonds = k;
        bpf_prog *prog = bench_prog(diamonds);
        KT_EXPECT(prog);
        if (!prog)
            return;
        const stage_figures f = bench_stages(prog);
        KT_EXPECT_EQ(f.err, 0);
        printk("bench: bpf_verifier %s 1000 insns: cfg %lu, walk %lu, fixups %lu, whole load %lu instructions\n",
               diamonds ? "100 diamonds" : "straight-line", f.cfg, f.walk, f.fixups, f.total);
        kfree(prog);
    }
}

namespace {

// What of the mixed program is real; the rest is register arithmetic in
// its place, so every variant has the same length and the same branches.
constexpr unsigned REAL_LOOKUPS = 1, REAL_CALLS = 2, REAL_STACK = 4, REAL_ALL = 7;
// len is 1000, but the allocation has 4000 more slots behind it.
constexpr u32 MIXED_LEN = 1000, MIXED_ROOM = 4000;
// These must match the loops in mixed_prog: 10 groups of 5 lookups, 10 groups of 2 random calls,
// and 2 pairs of 2 stack instructions after each lookup. The sum below is 1 + 200 + 100 + 20 =
// 321.
constexpr u32 LOOKUPS = 50, RANDOMS = 20, STACK_OPS = 200;
// Memory and helper instructions of the real program: the key's store, the
// stack stores and loads, and each lookup's call and value load, and the
// random-number calls.
constexpr u32 MEMORY_AND_HELPERS = 1 + STACK_OPS + 2 * LOOKUPS + RANDOMS;

// A socket filter of 1,000 instructions: 100 stack stores and 100 loads,
// 50 lookups of key 0 in an array of 64-byte values, each null-checked
// and followed by a load from the value, and 20 calls of
// bpf_get_prandom_u32, spread between register arithmetic. r9 holds an
// unknown number, so the arithmetic stand-in of a lookup branches alike.
bpf_prog *mixed_prog(int map_fd, unsigned real)
{
    bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(MIXED_LEN + MIXED_ROOM), 0);
    if (!prog)
        return nullptr;
    prog->len = MIXED_LEN;
    prog->prog_type = 1;
    bpf_insn *p = prog->insnsi;
    u32 i = 0, slot = 0;
    // Odd values add to r7 and even ones change r8. Calls clobber r0 to r5, so values that must
    // last are kept in r6 to r9.
    const auto alu = [&](u32 d) {
        p[i++] = d % 2 ? I(BPF_ALU64 | BPF_ADD | BPF_K, 7, 0, 0, (s32)d) : I(BPF_ALU64 | BPF_XOR | BPF_K, 8, 0, 0, (s32)d);
    };
    p[i++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1);
    p[i++] = I(BPF_ALU | BPF_MOV | BPF_X, 9, 1);
    p[i++] = I(MOVK, 7, 0, 0, 0);
    p[i++] = I(MOVK, 8, 0, 0, 0);
    // The 4-byte key 0 sits at -8 from the frame pointer, below which the stack pairs begin at
    // -16, so they never overwrite it.
    p[i++] = real & REAL_LOOKUPS ? I(BPF_ST | BPF_MEM | BPF_W, 10, 0, -8, 0) : I(MOVK, 5, 0, 0, 0);
    // Seven slots in either form. r2 and r1 are set up again each time because the previous call
    // destroyed them.
    const auto lookup = [&](u32 k) {
        p[i++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10);
        p[i++] = I(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -8);
        const bool on = real & REAL_LOOKUPS;
        // Source 1 marks the immediate as a map descriptor; without it this is a plain load of 0.
        // Both forms take two slots, the second being the empty instruction.
        p[i++] = I(BPF_LD | BPF_IMM | BPF_DW, 1, on ? 1 : 0, 0, on ? map_fd : 0);
        p[i++] = I(0);
        p[i++] = on ? I(CALL, 0, 0, 0, 1) : I(BPF_ALU64 | BPF_MOV | BPF_X, 0, 9);
        p[i++] = I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1, 0);
        // The offsets cycle through 0 to 56, and a load of 8 bytes at 56 ends exactly at the end
        // of the 64-byte value.
        p[i++] = on ? I(BPF_LDX | BPF_MEM | BPF_DW, 7, 0, (s16)(8 * (k % 8)), 0) : I(BPF_ALU64 | BPF_ADD | BPF_K, 7, 0, 0, 1);
    };
    const auto random = [&] {
        p[i++] = real & REAL_CALLS ? I(CALL, 0, 0, 0, 7) : I(BPF_ALU64 | BPF_MOV | BPF_X, 0, 9);
        p[i++] = I(BPF_ALU64 | BPF_ADD | BPF_X, 8, 0);
    };
    const auto stack_pair = [&] {
        // Cycles through 32 slots, from -16 down to -264, so later pairs reuse earlier slots.
        const s16 off = (s16)(-16 - 8 * (slot++ % 32));
        const bool on = real & REAL_STACK;
        p[i++] = on ? I(BPF_STX | BPF_MEM | BPF_DW, 10, 7, off, 0) : I(BPF_ALU64 | BPF_MOV | BPF_X, 5, 7);
        p[i++] = on ? I(BPF_LDX | BPF_MEM | BPF_DW, 5, 10, off, 0) : I(BPF_ALU64 | BPF_ADD | BPF_K, 5, 0, 0, 1);
    };
    // Ten groups of five lookups, ten stack pairs and two calls, two
    // arithmetic instructions after each block.
    u32 d = 0, k = 0;
    for (u32 g = 0; g < 10; g++) {
        for (u32 b = 0; b < 5; b++) {
            lookup(k++);
            alu(d++), alu(d++);
            stack_pair();
            alu(d++), alu(d++);
            stack_pair();
            alu(d++), alu(d++);
        }
        for (u32 b = 0; b < 2; b++) {
            random();
            alu(d++), alu(d++);
        }
    }
    // The five set-up instructions and ten groups of 93 make 935, so 63 more arithmetic
    // instructions bring the program to 998 before the final two.
    while (i < MIXED_LEN - 2)
        alu(d++);
    p[i++] = I(MOVK, 0, 0, 0, 0);
    p[i++] = I(EXIT);
    return prog;
}

// Copies only the length, type and instructions, so the source has to be a program that was not
// verified yet. The copy gets the same spare room.
bpf_prog *prog_copy(const bpf_prog *from)
{
    bpf_prog *to = bpf_prog_alloc(bpf_prog_size(MIXED_LEN + MIXED_ROOM), 0);
    if (!to)
        return nullptr;
    to->len = from->len;
    to->prog_type = from->prog_type;
    memcpy(to->insnsi, from->insnsi, from->len * sizeof(bpf_insn));
    return to;
}

// precision is a part of walk, not a stage beside it, so the two must not be added up.
struct mixed_figures {
    unsigned long prep, walk, precision, fixups, total;
    int err;
};

// Each stage on its own over a fresh copy (map binding and the fix-ups
// change the program), the cheapest of three rounds; the precision
// backtracking's own time inside the walk; and the whole load.
mixed_figures mixed_stages(const bpf_prog *prog)
{
    mixed_figures f = {~0ul, ~0ul, ~0ul, ~0ul, ~0ul, 0};
    for (int round = 0; round < 3; round++) {
        bpf_prog *copy = prog_copy(prog);
        auto *ctx = static_cast<bpf_verify_ctx *>(kvzalloc(sizeof(bpf_verify_ctx), GFP_KERNEL));
        if (!copy || !ctx) {
            kvfree(ctx);
            return {0, 0, 0, 0, 0, -ENOMEM};
        }
        ctx->prog = copy;
        // Slot 0 belongs to type 1, the type mixed_prog sets.
        ctx->ops = bpf_verifier_ops_by_type[0];
        ctx->insn_aux = static_cast<bpf_insn_aux *>(kvzalloc(copy->len * sizeof(bpf_insn_aux), GFP_KERNEL));
        ctx->explored = static_cast<bpf_vstate_node **>(kvzalloc(copy->len * sizeof(void *), GFP_KERNEL));
        ctx->priv_bpf = ctx->priv_ptr_leaks = ctx->no_spec_v1_guard = ctx->no_spec_v4_guard = 1;
        ctx->priv_uninit_stack = ctx->priv_map_ptr_access = 1;
        ctx->time_precision = 1;
        // Records where each instruction stood at load time, before any stage moves it.
        for (u32 i = 0; ctx->insn_aux && i < copy->len; i++)
            ctx->insn_aux[i].loaded_idx = i;
        const unsigned long t0 = ktest::tb();
        // The order matters: map descriptors are turned into maps before the control flow is
        // checked, and the walk needs both. All three steps count as prep.
        int err = ctx->insn_aux && ctx->explored ? bpf_subprogs_scan(ctx) : -ENOMEM;
        if (!err)
            err = bpf_ldimm64_bind(ctx);
        if (!err)
            err = bpf_cfg_check(ctx);
        const unsigned long t1 = ktest::tb();
        if (!err)
            err = bpf_walk_main(ctx);
        const unsigned long t2 = ktest::tb();
        if (!err)
            err = bpf_verify_finish(ctx);
        const unsigned long t3 = ktest::tb();
        // Binding took references on the maps, so they are dropped even when a later stage failed,
        // and before the program whose aux is passed here is freed.
        if (ctx->bound_map_cnt)
            bpf_prog_release_maps(ctx->prog->aux, ctx->bound_maps, ctx->bound_map_cnt);
        // Frees the program the context points to now, which the stages may have replaced since
        // copy was stored there.
        bpf_prog_free(ctx->prog);
        const unsigned long precision = (unsigned long)ctx->precision_ns;
        kvfree(ctx->explored);
        kvfree(ctx->insn_aux);
        kvfree(ctx);
        if (err)
            return {0, 0, 0, 0, 0, err};
        f.prep = t1 - t0 < f.prep ? t1 - t0 : f.prep;
        // precision comes from the same round as the smallest walk, so it stays a share of that
        // very walk.
        if (t2 - t1 < f.walk) {
            f.walk = t2 - t1;
            f.precision = precision;
        }
        f.fixups = t3 - t2 < f.fixups ? t3 - t2 : f.fixups;
        // The first copy was rewritten by the stages above, so the whole load starts from a new
        // one.
        copy = prog_copy(prog);
        if (!copy)
            return {0, 0, 0, 0, 0, -ENOMEM};
        bpf_cmd_attr attr = {};
        bpf_prog *p = copy;
        const unsigned long t4 = ktest::tb();
        err = bpf_verify_program(&p, &attr, nullptr);
        const unsigned long t5 = ktest::tb();
        // After a whole load the bound maps are listed in the program's aux. They are released,
        // the list freed, and pointer and count cleared so that freeing the program finds no stale
        // list.
        if (p->aux->bound_map_cnt) {
            bpf_prog_release_maps(p->aux, p->aux->bound_maps, p->aux->bound_map_cnt);
            kfree(p->aux->bound_maps);
            p->aux->bound_maps = nullptr;
            p->aux->bound_map_cnt = 0;
        }
        bpf_prog_free(p);
        if (err)
            return {0, 0, 0, 0, 0, err};
        f.total = t5 - t4 < f.total ? t5 - t4 : f.total;
    }
    f.prep = ktest::per_op(f.prep, 1);
    f.walk = ktest::per_op(f.walk, 1);
    f.fixups = ktest::per_op(f.fixups, 1);
    f.total = ktest::per_op(f.total, 1);
    // Nanoseconds are guest instructions here.
    return f;
}

// The program as the verifier leaves it, ready to run; its instructions
// run once each (no branch is taken), a 64-bit load counted once.
bpf_prog *verified(const bpf_prog *prog, u32 *executed)
{
    bpf_prog *p = prog_copy(prog);
    if (!p)
        return nullptr;
    bpf_cmd_attr attr = {};
    if (bpf_verify_program(&p, &attr, nullptr)) {
        bpf_prog_free(p);
        return nullptr;
    }
    *executed = 0;
    // The second slot of a 64-bit load has code 0 and follows the load, so it is left out: the
    // pair adds 1, not 2. Counted after verification, over the instructions that really run.
    for (u32 i = 0; i < p->len; i++)
        *executed += p->insnsi[i].code != 0 || i == 0 || p->insnsi[i - 1].code != (BPF_LD | BPF_IMM | BPF_DW);
    // The reference that the caller's bpf_prog_put gives back; until here the program is freed
    // directly.
    atomic64_set(&p->aux->refcnt, 1);
    int err = 0;
    p = bpf_prog_select_runtime(p, &err);
    return err ? nullptr : p;
}

} // namespace

KTEST(bpf_verifier, bench_mixed_program)
{
    bpf_cmd_attr a = {};
    using namespace bpf_attr_off;
    bpf_attr_set_u32(&a, map_type, 2);
    bpf_attr_set_u32(&a, key_size, 4);
    bpf_attr_set_u32(&a, value_size, 64);
    bpf_attr_set_u32(&a, max_entries, 4);
    int of = 0;
    bpf_map *map = bpf_map_new(&a, &of);
    KT_EXPECT(!IS_ERR(map));
    if (IS_ERR(map))
        return;
    // The programs name the map by descriptor, so it has to exist before they are built.
    const int fd = bpf_map_install_fd(map, 0);
    KT_EXPECT(fd >= 0);
    // Everything real, everything arithmetic, and only the lookups real. Comparing them separates
    // the cost of memory and helper checks from plain instructions.
    bpf_prog *progs[3] = {mixed_prog(fd, REAL_ALL), mixed_prog(fd, 0), mixed_prog(fd, REAL_LOOKUPS)};
    for (bpf_prog *p : progs)
        KT_EXPECT(p);
    // The braces after this goto are needed: C++ does not allow a jump past initialised variables
    // that are still in scope at the label.
    if (fd < 0 || !progs[0] || !progs[1] || !progs[2])
        goto out;
    {
        const mixed_figures m = mixed_stages(progs[0]), twin = mixed_stages(progs[1]);
        KT_EXPECT_EQ(m.err, 0);
        KT_EXPECT_EQ(twin.err, 0);
        // The programs differ only in the 321 memory and helper instructions, so the extra walk
        // time is shared among them. When the twin took longer the answer is 0, as the unsigned
        // difference would wrap.
        const unsigned long checks = m.walk > twin.walk ? (m.walk - twin.walk) / MEMORY_AND_HELPERS : 0;
        printk("bench: bpf_verifier mixed 1000 insns: precheck, maps and cfg %lu, walk %lu (alu twin %lu), "
               "memory and helper checks %lu per insn, precision %lu (%lu%% of the whole), fixups %lu, "
               "whole load %lu instructions\n",
               m.prep, m.walk, twin.walk, checks, m.precision, m.total ? m.precision * 100 / m.total : 0, m.fixups,
               m.total);
        // The interpreter on the rewritten programs: the real one, its
        // arithmetic twin, and the twin with real lookups.
        u32 executed[3] = {};
        bpf_prog *runs[3] = {verified(progs[0], &executed[0]), verified(progs[1], &executed[1]),
                             verified(progs[2], &executed[2])};
        unsigned long whole[3] = {};
        // The programs only copy the context pointer and never read through it, so zeroes will do.
        u64 ctx[8] = {};
        for (int k = 0; k < 3; k++) {
            KT_EXPECT(runs[k]);
            if (!runs[k])
                continue;
            // Run once for its result before it is timed; each variant ends by returning 0.
            KT_EXPECT_EQ(bpf_prog_run(runs[k], ctx), 0u);
            whole[k] = ktest::smallest_per_op(4, 4, [&] { (void)bpf_prog_run(runs[k], ctx); });
            bpf_prog_put(runs[k]);
        }
        // Divides by the instructions of the rewritten program, not by 1000, as verification may
        // have changed the count.
        const unsigned long per = executed[0] ? whole[0] / executed[0] : 0;
        const unsigned long plain = executed[1] ? whole[1] / executed[1] : 0;
        // A lookup's call and value load stand where the twin has two
        // arithmetic instructions: the call's own cost counts one of them.
        const unsigned long lookup = whole[2] > whole[1] ? (whole[2] - whole[1]) / LOOKUPS + plain : 0;
        printk("bench: bpf_interp mixed 1000 insns: %lu per insn executed, plain %lu, call with its array lookup %lu "
               "instructions\n", per, plain, lookup);
    }
out:
    // These are the unverified originals. Only copies of them were loaded, so they hold no map
    // references and are freed directly.
    for (bpf_prog *p : progs)
        if (p)
            bpf_prog_free(p);
    // Once the descriptor exists it owns the map reference; without one the test still holds it
    // and must drop it itself.
    if (fd >= 0)
        KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
    else
        bpf_map_put_user_ref(map);
}

KTEST(bpf_verifier, bench_string_conversion)
{
    // Equal alignment and size for all three texts, so the costs differ by the digits and not by
    // where the text lies.
    alignas(8) static char texts[3][16] = {"4294967295", "7", "77"};
    u64 out = 0;
    unsigned long cost[3];
    for (int k = 0; k < 3; k++) {
        const u64 len = strlen(texts[k]);
        // The helper returns how many characters it used, which must be the whole text.
        KT_EXPECT_EQ(bpf_strtoul_proto.func((u64)(unsigned long)texts[k], len, 0, (u64)(unsigned long)&out, 0), len);
        cost[k] = ktest::smallest_per_op(8, 50, [&] {
            (void)bpf_strtoul_proto.func((u64)(unsigned long)texts[k], len, 0, (u64)(unsigned long)&out, 0);
        });
    }
    // out is shared, so it holds the result of the last text.
    KT_EXPECT_EQ(out, 77u);
    // The cost of the measuring loop alone, taken off each figure below; barrier keeps the
    // compiler from dropping the empty body.
    const unsigned long empty = ktest::smallest_per_op(8, 50, [] { barrier(); });
    for (unsigned long &c : cost)
        c = c > empty ? c - empty : 0;
    // The first text has ten digits and the second one, so their difference covers nine: costs of
    // 290 and 110 would give 20 per digit.
    printk("bench: bpf_strtoul \"4294967295\" %lu, \"7\" %lu, each further digit %lu instructions\n", cost[0],
           cost[1], cost[0] > cost[1] ? (cost[0] - cost[1]) / 9 : 0);
}
