// The classic-filter code generator's words: the image a program compiles
// to, its frame and register saves, inline packet loads, the return-zero
// guard, the long branch forms, and the programs it leaves uncompiled.
#include "bpf_asm.h"
#include "seam/seam.h"
#include <gtest/gtest.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/skbuff.h>
#include <net/filter_classic.h>
#include <net/net_core_sysctl.h>
#include "../../../arch/powerpc/net/bpf_jit_classic.h"

using namespace bpf_asm;

namespace {

struct bpf_jit_classic : bpf_env {
    int saved = 0;
    void SetUp() override
    {
        bpf_env::SetUp();
        saved = bpf_jit_enable;
        bpf_jit_enable = 1;
    }
    void TearDown() override
    {
        bpf_jit_enable = saved;
        bpf_env::TearDown();
    }

    static bpf_prog *classic(const std::vector<sock_filter> &p)
    {
        bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)p.size()), 0);
        fp->len = (u32)p.size();
        memcpy(fp->insnsi, p.data(), p.size() * sizeof(sock_filter));
        return fp;
    }
    // The words the sizing pass and the two emitting passes give, as the
    // compiler runs them (the host has no executable memory); empty when
    // the program stays uncompiled.
    static std::vector<u32> compile(const std::vector<sock_filter> &p)
    {
        bpf_prog *fp = classic(p);
        std::vector<u32> addrs(p.size() + 1), words;
        bpf_jit_context ctx = {0, 0, -1};
        if (!bpf_jit_build_body(fp, nullptr, &ctx, addrs.data())) {
            bpf_jit_emit_prologue(fp, nullptr, &ctx);
            bpf_jit_emit_epilogue(nullptr, &ctx);
            words.resize(ctx.idx);
            for (int pass = 1; pass <= 2; pass++) {
                ctx.idx = 0;
                ctx.pc_ret0 = -1;
                bpf_jit_emit_prologue(fp, words.data(), &ctx);
                EXPECT_EQ(bpf_jit_build_body(fp, words.data(), &ctx, addrs.data()), 0);
                bpf_jit_emit_epilogue(words.data(), &ctx);
                EXPECT_EQ(ctx.idx, words.size()) << "pass " << pass;
            }
        }
        bpf_prog_free_memory(fp);
        return words;
    }
};

constexpr u32 BLR = 0x4e800020;

size_t blrl_at(const std::vector<u32> &w)
{
    size_t c = 0;
    while (c < w.size() && w[c] != 0x4e800021)
        c++;
    return c;
}

TEST_F(bpf_jit_classic, small_programs_compile_to_these_words)
{
    // No prologue: the constant goes straight to r3.
    EXPECT_EQ(compile({{BPF_RET | BPF_K, 0, 0, 65535}}), (std::vector<u32>{0x3c600000, 0x6063ffff, BLR}));
    // A cleared, then the upper half alone.
    EXPECT_EQ(compile({{BPF_LD | BPF_IMM, 0, 0, 0x12340000}, {BPF_RET | BPF_A, 0, 0, 0}}),
              (std::vector<u32>{0x38800000, 0x3c801234, 0x7c832378, BLR}));
    // M[3] lives in r19: only it is saved (92 = 144 - 4 x 13) and restored.
    EXPECT_EQ(compile({{BPF_LD | BPF_W | BPF_LEN, 0, 0, 0},
                       {BPF_ST, 0, 0, 3},
                       {BPF_LDX | BPF_MEM, 0, 0, 3},
                       {BPF_MISC | BPF_TXA, 0, 0, 0},
                       {BPF_RET | BPF_A, 0, 0, 0}}),
              (std::vector<u32>{0x9421ff70, 0x9261005c, 0x38a00000, 0x80830000 + (u32)offsetof(skbuff, len),
                                0x7c932378, 0x7e659b78, 0x7ca42b78, 0x7c832378, 0x8261005c, 0x38210090, BLR}));
    // An early return leaves through the epilogue once a frame exists, or
    // returns directly; a short program's conditional branch is one word.
    EXPECT_EQ(compile({{BPF_LD | BPF_W | BPF_LEN, 0, 0, 0},
                       {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 7},
                       {BPF_RET | BPF_K, 0, 0, 1},
                       {BPF_RET | BPF_A, 0, 0, 0}}),
              (std::vector<u32>{0x80830000 + (u32)offsetof(skbuff, len), 0x28040007, 0x4082000c, 0x38600001, BLR,
                                0x7c832378, BLR}));
    // A constant below 65536 is compared unsigned as it stands.
    EXPECT_EQ(compile({{BPF_LD | BPF_W | BPF_LEN, 0, 0, 0},
                       {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0x86dd},
                       {BPF_RET | BPF_K, 0, 0, 1},
                       {BPF_RET | BPF_A, 0, 0, 0}}),
              (std::vector<u32>{0x80830000 + (u32)offsetof(skbuff, len), 0x280486dd, 0x4182000c, 0x38600001, BLR,
                                0x7c832378, BLR}));
}

// A load at a known offset: no frame, the linear length checked, the read
// inline; short data goes to the routine in a call-site frame of its own,
// whose result the jump after the call takes past the read.
TEST_F(bpf_jit_classic, known_offset_loads_read_inline_past_their_call_site)
{
    const u32 len = (u32)offsetof(skbuff, len), paged = (u32)offsetof(skbuff, paged_len),
              data = (u32)offsetof(skbuff, data);
    struct {
        u16 code;
        u32 k, size, read;
    } const direct[] = {{BPF_LD | BPF_H | BPF_ABS, 12, 2, 0xa089000c}, // lhz r4, 12(r9)
                        {BPF_LD | BPF_B | BPF_ABS, 23, 1, 0x88890017}, // lbz r4, 23(r9)
                        {BPF_LD | BPF_W | BPF_ABS, 26, 4, 0x8089001a}}; // lwz r4, 26(r9)
    for (auto [code, k, size, read] : direct) {
        auto w = compile({{(u16)code, 0, 0, k}, {BPF_RET | BPF_A, 0, 0, 0}});
        // The routine's address takes one or two words on the host.
        const size_t c = blrl_at(w);
        ASSERT_EQ(w.size(), c + 9) << k;
        // lwz r10, len; lwz r7, paged_len; subf r10, r7, r10; lwz r9, data
        EXPECT_EQ(w[0], 0x81430000u + len);
        EXPECT_EQ(w[1], 0x80e30000u + paged);
        EXPECT_EQ(w[2], 0x7d475050u);
        EXPECT_EQ(w[3], 0x81230000u + data);
        EXPECT_EQ(w[4], 0x2c0a0000u + k + size) << "cmpwi r10, k + size";
        EXPECT_EQ(w[5], 0x40800000u | (u32)(c + 6 - 5) * 4) << "bge to the read";
        EXPECT_EQ(w[6], 0x7c0802a6u);  // mflr r0
        EXPECT_EQ(w[7], 0x90010004u);  // stw r0, 4(r1)
        EXPECT_EQ(w[8], 0x9421ffd0u);  // stwu r1, -48(r1)
        EXPECT_EQ(w[c - 2], 0x7ce803a6u); // mtlr r7
        EXPECT_EQ(w[c - 1], 0x38c00000u + k); // li r6, k
        EXPECT_EQ(w[c + 1], 0x38210030u); // addi r1, r1, 48
        EXPECT_EQ(w[c + 2], 0x80010004u); // lwz r0, 4(r1)
        EXPECT_EQ(w[c + 3], 0x7c0803a6u); // mtlr r0
        EXPECT_EQ(w[c + 4], 0x41800000u | 16) << "blt to the exit";
        EXPECT_EQ(w[c + 5], 0x48000008u) << "b past the read";
        EXPECT_EQ(w[c + 6], read);
        EXPECT_EQ(w[c + 7], 0x7c832378u); // mr r3, r4
        EXPECT_EQ(w[c + 8], BLR);
    }
    // An end past the compare's immediate, and indirect loads: the call.
    struct {
        u16 code;
        u32 k;
    } const called[] = {{BPF_LD | BPF_B | BPF_ABS, 32767}, {BPF_LD | BPF_H | BPF_IND, 4}};
    for (auto [code, k] : called) {
        auto w = compile({{code, 0, 0, k}, {BPF_RET | BPF_A, 0, 0, 0}});
        const size_t c = blrl_at(w);
        ASSERT_LT(c, w.size()) << k;
        for (u32 x : w)
            EXPECT_NE(x >> 16, 0x2c0au) << k; // no cmpwi r10
        EXPECT_EQ(w[c + 4], 0x41800000u | 8) << k;
        EXPECT_EQ(w.size(), c + 7) << k;
    }
}

TEST_F(bpf_jit_classic, return_zero_guard_on_x)
{
    // Without an earlier return of 0: skip two, r3 = 0, to the exit.
    auto w = compile({{BPF_LDX | BPF_IMM, 0, 0, 0}, {BPF_ALU | BPF_DIV | BPF_X, 0, 0, 0}, {BPF_RET | BPF_A, 0, 0, 0}});
    ASSERT_EQ(w.size(), 10u);
    EXPECT_EQ(w[3], 0x28050000u); // cmplwi r5, 0
    EXPECT_EQ(w[4], 0x4082000cu); // bne +12
    EXPECT_EQ(w[5], 0x38600000u); // li r3, 0
    EXPECT_EQ(w[6], 0x48000000u | 12); // b to the epilogue at word 9
    EXPECT_EQ(w[7], 0x7c842b96u);      // divwu r4, r4, r5
    // With one: a branch-if-equal to it.
    w = compile({{BPF_LD | BPF_W | BPF_LEN, 0, 0, 0},
                 {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 7},
                 {BPF_RET | BPF_K, 0, 0, 0},
                 {BPF_ALU | BPF_MOD | BPF_X, 0, 0, 0},
                 {BPF_RET | BPF_A, 0, 0, 0}});
    // After li r5, 0 and the compare, the return of 0 sits at word 4.
    ASSERT_GE(w.size(), 9u);
    EXPECT_EQ(w[4], 0x38600000u);
    EXPECT_EQ(w[6], 0x28050000u);
    EXPECT_EQ(w[7], 0x41820000u | (u32)((4 - 7) * 4 & 0xfffc));
}

TEST_F(bpf_jit_classic, far_exits_take_the_long_conditional_form)
{
    std::vector<sock_filter> p(1600, {BPF_LD | BPF_B | BPF_ABS, 0, 0, 3});
    p.back() = {BPF_RET | BPF_A, 0, 0, 0};
    auto w = compile(p);
    ASSERT_FALSE(w.empty());
    // Each load's call: lis/ori of the routine, mtlr, li r6, blrl, the
    // frame's pop, then the branch to the exit. The first is far from it:
    // bge over a plain branch.
    size_t at = 0;
    while (at < w.size() && w[at] != 0x4e800021)
        at++;
    ASSERT_LT(at + 5, w.size());
    EXPECT_EQ(w[at + 4], 0x40800008u);
    EXPECT_EQ(w[at + 5] >> 26, 18u);
    const s32 off = (s32)(w[at + 5] << 6) >> 6 & ~3;
    EXPECT_GT(off, 0x7fff);
    // The last load is near: blt and a no-op.
    size_t last = w.size();
    while (last > 0 && w[last - 1] != 0x4e800021)
        last--;
    EXPECT_EQ(w[last + 3] >> 16, 0x4180u);
    EXPECT_EQ(w[last + 4], 0x60000000u);
}

TEST_F(bpf_jit_classic, what_stays_uncompiled)
{
    const u32 uncompiled[] = {SKF_AD_NLATTR, SKF_AD_NLATTR_NEST, SKF_AD_PAY_OFFSET, SKF_AD_RANDOM, SKF_AD_VLAN_TPID};
    for (u32 off : uncompiled)
        EXPECT_TRUE(compile({{BPF_LD | BPF_W | BPF_ABS, 0, 0, (u32)SKF_AD_OFF + off}, {BPF_RET | BPF_A, 0, 0, 0}}).empty())
            << off;
    EXPECT_FALSE(compile({{BPF_LD | BPF_W | BPF_ABS, 0, 0, (u32)SKF_AD_OFF + SKF_AD_MARK}, {BPF_RET | BPF_A, 0, 0, 0}}).empty());
    seam_log_clear();
    EXPECT_TRUE(compile({{0x0d, 0, 0, 0}, {BPF_RET | BPF_A, 0, 0, 0}}).empty());
    EXPECT_NE(strstr(seam_log(), "BPF filter opcode 000d (@0) unsupported"), nullptr);
    // The switch off: the compiler leaves the program alone.
    bpf_jit_enable = 0;
    bpf_prog *fp = classic({{BPF_RET | BPF_K, 0, 0, 1}});
    bpf_cbpf_jit_compile(fp);
    EXPECT_FALSE(fp->prog_bits & BPF_PROG_RUNS_NATIVE);
    EXPECT_EQ(fp->run_entry, nullptr);
    bpf_cbpf_jit_free(fp);
}

// The sizing pass and both emitting passes agree, and every branch lands
// on the start of an instruction's code or on the epilogue.
TEST_F(bpf_jit_classic, passes_agree_and_branches_land_on_instructions)
{
    std::vector<sock_filter> p = {
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, 12},         {BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 0x800},
        {BPF_LDX | BPF_B | BPF_MSH, 0, 0, 14},       {BPF_LD | BPF_H | BPF_IND, 0, 0, 16},
        {BPF_JMP | BPF_JGT | BPF_K, 1, 2, 0x12345},  {BPF_RET | BPF_K, 0, 0, 0},
        {BPF_JMP | BPF_JSET | BPF_X, 0, 1, 0},      {BPF_RET | BPF_K, 0, 0, 96},
        {BPF_RET | BPF_A, 0, 0, 0},
    };
    bpf_prog *fp = classic(p);
    std::vector<u32> addrs(p.size() + 1), image(512);
    bpf_jit_context ctx = {0, 0, -1};
    ASSERT_EQ(bpf_jit_build_body(fp, nullptr, &ctx, addrs.data()), 0);
    bpf_jit_emit_prologue(fp, nullptr, &ctx);
    bpf_jit_emit_epilogue(nullptr, &ctx);
    const u32 counted = ctx.idx;
    ASSERT_LE(counted, image.size());
    for (int pass = 1; pass <= 2; pass++) {
        ctx.idx = 0;
        ctx.pc_ret0 = -1;
        bpf_jit_emit_prologue(fp, image.data(), &ctx);
        ASSERT_EQ(bpf_jit_build_body(fp, image.data(), &ctx, addrs.data()), 0);
        bpf_jit_emit_epilogue(image.data(), &ctx);
        EXPECT_EQ(ctx.idx, counted) << pass;
    }
    for (u32 i = 0; i < counted; i++) {
        const u32 w = image[i];
        s32 off;
        if (w >> 26 == 18)
            off = (s32)(w << 6) >> 6 & ~3;
        else if (w >> 26 == 16 && (w & 0xfffc) != 8 && (w & 0xfffc) != 12)
            off = (s16)(w & 0xfffc);
        else
            continue;
        const u32 target = i * 4 + (u32)off;
        bool lands = false;
        for (u32 a : addrs)
            lands |= a == target;
        // A load's length check goes to its inline read, past the jump that
        // takes the routine's result over it.
        lands |= w >> 26 == 16 && target / 4 > 0 && (image[target / 4 - 1] == 0x48000008 || image[target / 4 - 1] == 0x4800000c);
        EXPECT_TRUE(lands) << "word " << i << " branches to byte " << target;
    }
    bpf_prog_free_memory(fp);
}

} // namespace
