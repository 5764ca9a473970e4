// Instruction patching: jumps and calls that cross a replacement or a
// removed run keep their targets, the long-program probe refuses offsets
// that would overflow and leaves the program as it was.
#include "bpf_asm.h"
#include <gtest/gtest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>

using namespace bpf_asm;

namespace {

// Builds small eBPF programs by hand, patches or shortens them in place, and checks that each
// branch which crosses the edit still reaches the same instruction. A relative target is computed
// as index + 1 + offset, so an edit between a branch and its target must change the offset by the
// growth or shrinkage. The tests put a program into kernel-style memory through load(), call the
// patch, adjust or remove function, and compare offsets, line records or the result of a run.
// Patching may hand back a different pointer, so after a success the returned program is the one
// that gets freed.
struct bpf_patch : bpf_env {};

// Copies the instructions behind a freshly allocated program head. The length has to be set by
// hand, because the allocation is given a size in bytes and the patch code goes by len. The caller
// owns the result and frees it with bpf_prog_free_memory.
bpf_prog *load(const prog &insns, u32 extra_pages = 0)
{
    bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)insns.size()) + extra_pages * 4096, 0);
    EXPECT_NE(fp, nullptr);
    fp->len = (u32)insns.size();
    memcpy(fp->insnsi, insns.data(), insns.size() * 8);
    return fp;
}

bool same(const bpf_insn &a, const bpf_insn &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// One instruction becomes three at index 2, so whatever stood behind it moves up by two. The call
// at 0 aimed at 0 + 1 + 4 = 5, which is now 7, hence imm 6. The jump at 7 aimed at 1; it now sits
// at 9 and needs -9, since 9 + 1 - 9 = 1.
TEST_F(bpf_patch, crossing_jumps_and_calls_move)
{
    const prog old = {
        op(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 4), // 0 -> 5
        op(BPF_JMP | BPF_CALL, 0, 0, 0, 4),               // helper: never adjusted
        mov64i(0, 1),                                     // 2: patched
        exit_(),                                          // 3
        ja(-3),                                           // 4 -> 2
        op(BPF_JMP32 | BPF_JNE | BPF_K, 1, 0, -5, 0),     // 5 -> 1
        op(BPF_JMP | BPF_JEQ | BPF_X, 1, 2, 0, 0),        // 6 -> 7, not crossing
        ja(-7),                                           // 7 -> 1
        exit_(),                                          // 8
    };
    bpf_prog *fp = load(old);
    // The first field is the instruction index the record belongs to. Records at or before the
    // patched index keep it, later ones move by two: 0, 2, 3, 5 become 0, 2, 5, 7.
    bpf_line_info li[4] = {{0, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {5, 0, 0, 0}};
    fp->aux->line_info = static_cast<bpf_line_info *>(kmalloc(sizeof(li), GFP_KERNEL));
    memcpy(fp->aux->line_info, li, sizeof(li));
    fp->aux->line_info_count = 4;
    const prog patch = {mov64i(0, 7), mov64i(1, 8), mov64i(2, 9)};
    bpf_prog *np = bpf_prog_patch_insn(fp, 2, patch.data(), 3);
    ASSERT_FALSE(IS_ERR(np));
    ASSERT_EQ(np->len, 11u);
    EXPECT_EQ(np->insnsi[0].imm, 6) << "BPF-to-BPF call crossing the patch";
    // The imm of a helper call is not a distance. This one differs from the call at 0 just by its
    // source register, so adjusting it would silently select another helper.
    EXPECT_EQ(np->insnsi[1].imm, 4) << "helper call with the same bits";
    for (unsigned i = 0; i < 3; i++)
        EXPECT_TRUE(same(np->insnsi[2 + i], patch[i]));
    EXPECT_TRUE(same(np->insnsi[5], exit_()));
    EXPECT_EQ(np->insnsi[6].off, -5) << "backward to the patched instruction: lands on its first";
    EXPECT_EQ(np->insnsi[7].off, -7) << "backward over the patch";
    EXPECT_EQ(np->insnsi[8].off, 0);
    EXPECT_EQ(np->insnsi[9].off, -9);
    EXPECT_TRUE(same(np->insnsi[10], exit_()));
    const u32 want_li[4] = {0, 2, 5, 7};
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(np->aux->line_info[i].insn_off, want_li[i]) << i;
    // The line records hang off the program's aux record, so they are released while that record
    // can still be reached.
    bpf_prog_linfo_free(np);
    bpf_prog_free_memory(np);
}

// Replacing one instruction by one shifts nothing, so the same pointer comes back and the jump
// keeps offset 1. Growing it to four adds three: the jump now needs 4 to reach index 5, and the
// run returns 2 because the whole patch is skipped.
TEST_F(bpf_patch, forward_jump_grows_and_same_size_patch_is_in_place)
{
    bpf_prog *fp = load({ja(1), mov64i(0, 1), mov64i(0, 2), exit_()});
    const bpf_insn one = mov64i(0, 3);
    EXPECT_EQ(bpf_prog_patch_insn(fp, 1, &one, 1), fp);
    EXPECT_TRUE(same(fp->insnsi[1], one));
    EXPECT_EQ(fp->insnsi[0].off, 1);
    const prog four = {mov64i(0, 4), mov64i(0, 5), mov64i(0, 6), mov64i(0, 7)};
    bpf_prog *np = bpf_prog_patch_insn(fp, 1, four.data(), 4);
    ASSERT_FALSE(IS_ERR(np));
    EXPECT_EQ(np, fp) << "still within the first page";
    EXPECT_EQ(np->insnsi[0].off, 4);
    EXPECT_EQ(run64(prog(np->insnsi, np->insnsi + np->len)), 2u);
    bpf_prog_free_memory(np);
}

TEST_F(bpf_patch, growth_past_the_page_moves_the_program)
{
    // 507 instructions fill the first page with the head.
    const u32 n = (u32)((4096 - bpf_prog_size(0)) / 8);
    prog p(n, mov64i(0, 1));
    // The target is 0 + 1 + (n - 2) = n - 1, the exit at the end. With n = 507 the offset is 505,
    // and one extra instruction makes it 506.
    p[0] = ja((s16)(n - 2));
    p[n - 1] = exit_();
    bpf_prog *fp = load(p);
    ASSERT_EQ(fp->page_count, 1u);
    // Remembered before the patch because fp must not be used once the program has moved; the aux
    // record survives the move and its owner must then point to the new copy.
    bpf_prog_auxrec *aux = fp->aux;
    const prog two = {mov64i(0, 2), mov64i(0, 3)};
    bpf_prog *np = bpf_prog_patch_insn(fp, 1, two.data(), 2);
    ASSERT_FALSE(IS_ERR(np));
    EXPECT_NE(np, fp);
    EXPECT_EQ(np->page_count, 2u);
    EXPECT_EQ(np->aux, aux) << "the record moves with the program";
    EXPECT_EQ(aux->owner, np);
    EXPECT_EQ(np->insnsi[0].off, (s16)(n - 1));
    EXPECT_TRUE(same(np->insnsi[n], exit_()));
    bpf_prog_free_memory(np);
}

TEST_F(bpf_patch, long_program_probe_refuses_overflow_untouched)
{
    // 32767 instructions, the first jumping 32767 forward: a patch behind it
    // would need 32768.
    prog p(32767, mov64i(0, 1));
    p[0] = ja(32767);
    p.back() = exit_();
    bpf_prog *fp = load(p);
    // The snapshot covers the head and every page of the program, so it would also catch a changed
    // length or an offset that was adjusted before the refusal.
    const std::vector<u8> before(reinterpret_cast<u8 *>(fp), reinterpret_cast<u8 *>(fp) + fp->page_count * 4096);
    const prog two = {mov64i(0, 2), mov64i(0, 3)};
    bpf_prog *r = bpf_prog_patch_insn(fp, 1, two.data(), 2);
    ASSERT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -ERANGE);
    EXPECT_EQ(memcmp(before.data(), fp, before.size()), 0) << "byte-identical after the refusal";
    // A jump that still fits passes the probe at 32768 instructions.
    fp->insnsi[0].off = 32766;
    bpf_prog *np = bpf_prog_patch_insn(fp, 1, two.data(), 2);
    ASSERT_FALSE(IS_ERR(np));
    EXPECT_EQ(np->len, 32768u);
    EXPECT_EQ(np->insnsi[0].off, 32767);
    bpf_prog_free_memory(np);
}

TEST_F(bpf_patch, probe_covers_backward_jumps_and_calls)
{
    // From the end back over the patch: -32767 becomes -32768, which fits.
    prog p(32767, mov64i(0, 1));
    // The jump goes from 32766 back to 32766 + 1 - 32767 = 0. The call one slot earlier aims at 0
    // as well, so both cross a patch at index 5 and each distance grows by one.
    p[32766] = ja(-32767);
    p[32765] = op(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, -32766);
    p[0] = exit_();
    bpf_prog *fp = load(p);
    const prog two = {mov64i(0, 2), mov64i(0, 3)};
    fp->insnsi[32766].off = -32768; // one more would not fit
    // The crossing jump would need -32769, below the smallest 16-bit value of -32768. The refusal
    // must leave length and offset alone, since the same program is patched again below.
    bpf_prog *r = bpf_prog_patch_insn(fp, 5, two.data(), 2);
    ASSERT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -ERANGE);
    EXPECT_EQ(fp->len, 32767u);
    EXPECT_EQ(fp->insnsi[32766].off, -32768);
    fp->insnsi[32766].off = -32767;
    bpf_prog *np = bpf_prog_patch_insn(fp, 5, two.data(), 2);
    ASSERT_FALSE(IS_ERR(np));
    EXPECT_EQ(np->insnsi[32767].off, -32768);
    EXPECT_EQ(np->insnsi[32766].imm, -32767);
    bpf_prog_free_memory(np);
}

TEST_F(bpf_patch, adjust_probe_reports_without_writing)
{
    bpf_prog *fp = load({ja(1), mov64i(0, 1), exit_()});
    EXPECT_EQ(bpf_adjust_branches(fp, 1, 2, 4, true), 0);
    EXPECT_EQ(fp->insnsi[0].off, 1) << "probe writes nothing";
    fp->insnsi[0].off = 32767;
    EXPECT_EQ(bpf_adjust_branches(fp, 1, 2, 4, true), -ERANGE);
    // The writing mode checks the range as well: 32767 cannot grow by two, and the offset must
    // still read 32767 afterwards instead of a wrapped value.
    EXPECT_EQ(bpf_adjust_branches(fp, 1, 2, 4, false), -ERANGE);
    EXPECT_EQ(fp->insnsi[0].off, 32767);
    bpf_prog_free_memory(fp);
}

// Three of eight instructions go, so the target of the first jump moves from 5 to 2 and its offset
// from 4 to 1. The backward jump moves from 6 to 3 and needs -4, as 3 + 1 - 4 = 0. In the run it
// is not taken, since 3 is not greater than 10, and the result is 3.
TEST_F(bpf_patch, removing_a_run_shrinks_crossing_jumps)
{
    bpf_prog *fp = load({
        ja(4),                                        // 0 -> 5
        op(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0, 0),    // 1: removed
        mov64i(0, 9),                                 // 2: removed
        mov64i(0, 9),                                 // 3: removed
        exit_(),                                      // 4
        mov64i(0, 3),                                 // 5
        op(BPF_JMP | BPF_JSGT | BPF_K, 0, 0, -7, 10), // 6 -> 0
        exit_(),                                      // 7
    });
    EXPECT_EQ(bpf_prog_remove_insns(fp, 1, 3), 0);
    ASSERT_EQ(fp->len, 5u);
    EXPECT_EQ(fp->insnsi[0].off, 1);
    EXPECT_EQ(fp->insnsi[3].off, -4);
    EXPECT_TRUE(same(fp->insnsi[1], exit_()));
    EXPECT_EQ(run64(prog(fp->insnsi, fp->insnsi + fp->len)), 3u);
    bpf_prog_free_memory(fp);
}

} // namespace
