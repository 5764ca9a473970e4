// Whole loads through the driver: the log rules, and a table of
// hand-assembled programs with their answer and the log line they give.
#include <algorithm>
#include "verifier_fixture.h"
#include "bpf_asm.h"
#include "seam/seam_uaccess.h"

using namespace vtest;

namespace {

// Loads need the page allocator (the tag, the rewrites).
struct verifier : bpf_asm::bpf_env {};

// The shortest program the default type accepts: two instructions, which the statistics line
// counts as "processed 2 insns", and a return value of 0, inside the 0 to 1 range that type 9 is
// held to.
const prog ret0 = {mov64i(0, 0), exit_()};

TEST_F(verifier, statistics_line_only_after_success)
{
    vresult r = verify(ret0, false, 1);
    EXPECT_EQ(r.err, 0);
    // The whole log is compared, so at level 1 an accepted program leaves the statistics line and
    // no trace of the walk.
    EXPECT_EQ(r.log, "processed 2 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 "
                     "mark_read 0\n");
    // Level 4 without bits 1 and 2 adds the time and the stack depth ahead of the statistics. The
    // elapsed time changes from run to run, so the checks match the text before the number and the
    // text after it.
    r = verify(ret0, true, 4);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.log.rfind("verification time ", 0), 0u) << r.log;
    EXPECT_NE(r.log.find(" usec\nstack depth 0\nprocessed 2 insns"), std::string::npos) << r.log;
    // Level 0 with a size of 0 turns logging off, and that is a valid request.
    EXPECT_EQ(verify(ret0, true, 0, 9, 0, 0).err, 0);
}

TEST_F(verifier, log_parameters)
{
    // 127 and 128 bracket the smallest buffer size that is taken.
    EXPECT_EQ(verify(ret0, true, 1, 9, 0, 127).err, -EINVAL);
    EXPECT_EQ(verify(ret0, true, 1, 9, 0, 128).err, 0);
    // The level is a mask of the bits 1, 2 and 4. 8 lies wholly outside it; 0x11 is 1 plus a bit
    // outside it, so a valid bit does not excuse an unknown one.
    EXPECT_EQ(verify(ret0, true, 8).err, -EINVAL);
    EXPECT_EQ(verify(ret0, true, 0x11).err, -EINVAL);
    EXPECT_EQ(verify(ret0, true, 0, 9, 0, 1024).err, -EINVAL) << "a size without a level";
    // A level and size without an address.
    prog_buf pb(ret0);
    load_attr la;
    la.put32(BPF_ATTR_LOG_LEVEL, 1);
    la.put32(BPF_ATTR_LOG_SIZE, 4096);
    bpf_prog *bp = pb.get();
    EXPECT_EQ(bpf_verify_program(&bp, &la.a, nullptr), -EINVAL);
    // An address alone.
    load_attr lb;
    char buf[256];
    // Level and size are not set here, so the refusal comes from an address that no level or size
    // goes with.
    lb.put64(BPF_ATTR_LOG_BUF, (u64)(uintptr_t)buf);
    EXPECT_EQ(bpf_verify_program(&bp, &lb.a, nullptr), -EINVAL);
}

TEST_F(verifier, full_log_is_enospc_with_a_terminated_prefix)
{
    // Level 2 prints the state before every instruction.
    prog p;
    // The function line and the first state line together take 46 characters, so 42 instructions
    // at level 2 cannot fit in 200 bytes.
    for (int i = 0; i < 40; i++)
        p.push_back(mov64i(1, i));
    p.push_back(mov64i(0, 0));
    p.push_back(exit_());
    vresult r = verify(p, true, 2, 9, 0, 200);
    // The program itself is acceptable (R0 is 0 at exit), so the error can come from nothing but
    // the log. A caller therefore sees a failed load although the walk found no fault in the
    // program.
    EXPECT_EQ(r.err, -ENOSPC);
    // 200 bytes hold 199 characters and the terminator.
    EXPECT_EQ(r.log.size(), 199u);
    // What is kept is the beginning of the log, not its end.
    EXPECT_EQ(r.log.rfind("func#0 @0\n0: R1=ctx(id=0,off=0,imm=0) R10=fp0\n", 0), 0u) << r.log;
}

TEST_F(verifier, truncation_warning_at_1023_characters)
{
    std::vector<char> buf(4096, 0);
    // Only the log fields are filled in; calloc leaves the rest zero, so log.used starts at 0 and
    // the line lands at the start of buf.
    bpf_verify_ctx *ctx = static_cast<bpf_verify_ctx *>(calloc(1, sizeof(bpf_verify_ctx)));
    ctx->log.level = 1;
    ctx->log.user_buf = buf.data();
    ctx->log.total = 4096;
    // The user buffer has 4096 bytes, so a line of 1030 characters is cut by the limit on one
    // print and not by the room left. The last 7 characters are lost.
    const std::string line(1030, 'x');
    bpf_verifier_printf(ctx, "%s", line.c_str());
    // used counts characters without the terminator; a next line would start on top of that
    // terminator.
    EXPECT_EQ(ctx->log.used, 1023u);
    EXPECT_EQ(std::string(buf.data()), line.substr(0, 1023));
    free(ctx);
}

// One row of the table. A row that leaves out type and attach gets 9 and 0. The name becomes part
// of a test name, so it must be unique and hold just letters, digits and underscores. The line is
// searched for anywhere in the log, not compared with all of it.
struct prog_case {
    const char *name;
    prog code;
    bool priv;
    int err;
    const char *line;
    u32 type = 9;
    u32 attach = 0;
};

// A call offset counts from the next instruction: the call at 2k with offset 1 goes to 2k + 2 and
// skips its own exit. A depth of d gives d + 1 frames, main included, so 7 makes the eight frames
// that are accepted and 8 makes the ninth that is refused.
prog call_chain(int depth)
{
    // Function k at 2k calls function k + 1; the last returns 0.
    prog p;
    for (int k = 0; k < depth; k++) {
        p.push_back(call_local(1));
        p.push_back(exit_());
    }
    p.push_back(mov64i(0, 0));
    p.push_back(exit_());
    return p;
}

// Main makes n calls and returns 0; n functions of two instructions follow, each called once. With
// main counted there are n + 1 subprograms, so 255 reaches the limit of 256 and 256 goes past it.
prog many_calls(int n)
{
    prog p;
    // Index of the first callee: n calls, then main's mov and exit. Callee i starts at funcs + 2 *
    // i, and the offset takes off i + 1 because it is relative to the instruction after call i.
    // For n = 255 and i = 0 it is 256, which lands on 257.
    const int funcs = n + 2;
    for (int i = 0; i < n; i++)
        p.push_back(call_local(funcs + 2 * i - i - 1));
    p.push_back(mov64i(0, 0));
    p.push_back(exit_());
    for (int i = 0; i < n; i++) {
        // The callees return values up to n - 1, far outside the range for type 9. Main sets R0 to
        // 0 after its last call, so none of them reaches the check at program exit.
        p.push_back(mov64i(0, i));
        p.push_back(exit_());
    }
    return p;
}

// R1 counts down from n. The jump at 3 with offset -2 goes to 3 + 1 - 2 = 2, the subtraction,
// which is the edge "from insn 3 to 2" that the unprivileged row names. R0 stays 0 for the exit.
prog loop(int n)
{
    return {mov64i(0, 0), mov64i(1, n), alu64i(BPF_SUB, 1, 1), jmpi(BPF_JNE, 1, 0, -2), exit_()};
}

// The 64-bit load fills two instruction slots, so the tail starts at index 2; jump offsets inside
// the tail are relative and stay right.
prog with_ld64(u64 v, prog tail)
{
    prog p;
    ld64(p, 0, v);
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

// Jump targets are offset + 1 past the jump: in jump_past_end, 1 + 5 + 1 = 7. In mixed_widths the
// 32-bit mov of -1 leaves 0xffffffff, and shifting right by 31 gives 1, which is allowed; in
// mixed_widths_wrong the 64-bit mov sign-extends, and the same shift gives 0x1ffffffff. In wrap_32
// the low half wraps to 0 and the upper half is cleared. The 32-bit mov of R1 turns the context
// pointer into an unknown number, and divide_by_unknown masks its result with 1 to get back in
// range.
const prog_case cases[] = {
    {"loop_privileged", loop(100), true, 0, "processed"},
    {"loop_unprivileged", loop(100), false, -EINVAL, "back-edge from insn 3 to 2\n"},
    {"endless_loop", {mov64i(0, 0), jmpi(BPF_JEQ, 0, 0, -1), exit_()}, true, -EINVAL, "infinite loop detected at insn 1\n"},
    {"call_chain_3", call_chain(3), true, 0, "processed"},
    {"nine_frames", call_chain(8), true, -E2BIG, "the call stack of 9 frames is too deep\n"},
    {"eight_frames", call_chain(7), true, 0, "processed"},
    {"calls_unprivileged", call_chain(1), false, -EPERM,
     "function calls to other bpf functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n"},
    {"self_call", {call_local(-1), mov64i(0, 0), exit_()}, true, -EINVAL, "back-edge from insn 0 to 0\n"},
    {"call_past_end", {call_local(2), mov64i(0, 0), exit_()}, true, -EINVAL, "call to invalid destination\n"},
    {"subprograms_255", many_calls(255), true, 0, "processed"},
    {"subprograms_256", many_calls(256), true, -E2BIG, "too many subprograms\n"},
    {"read_before_write", {mov64r(0, 3), exit_()}, true, -EACCES, "R3 !read_ok\n"},
    {"code_after_exit", {mov64i(0, 0), exit_(), mov64i(0, 1), exit_()}, true, -EINVAL, "unreachable insn 2\n"},
    {"jump_past_end", {mov64i(0, 0), jmpi(BPF_JEQ, 0, 0, 5), exit_()}, true, -EINVAL,
     "jump out of range from insn 1 to 7\n"},
    {"jump_into_other_function", {call_local(1), exit_(), mov64i(0, 0), ja(-4)}, true, -EINVAL,
     "jump out of range from insn 3 to 0\n"},
    {"last_insn_conditional", {mov64i(0, 0), jmpi(BPF_JEQ, 0, 0, -2)}, true, -EINVAL,
     "last insn is not an exit or jmp\n"},
    {"egress_returns_4", {mov64i(0, 4), exit_()}, true, -EINVAL,
     "At program exit the register R0 has value (0x4; 0x0) should have been in (0x0; 0x3)\n", 8, 1},
    {"ingress_returns_2", {mov64i(0, 2), exit_()}, true, -EINVAL,
     "At program exit the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)\n", 8, 0},
    {"unknown_return", {mov64r(0, 1), alu64r(BPF_SUB, 0, 1), exit_()}, true, -EINVAL,
     "At program exit the register R0 has unknown scalar value should have been in (0x0; 0x1)\n"},
    {"no_range_check", {mov64i(0, 7), exit_()}, true, 0, "processed", 1},
    {"partial_pointer_copy", {op(BPF_ALU | BPF_MOV | BPF_X, 0, 1), exit_()}, false, -EACCES,
     "R1 partial copy of pointer\n"},
    {"returns_frame_pointer", {mov64r(0, 10), exit_()}, false, -EACCES, "R0 leaks addr as return value\n"},
    {"returns_context_privileged", {mov64r(0, 1), exit_()}, true, -EINVAL,
     "At program exit the register R0 is not a known value (ctx)\n"},
    {"stack_pointer_returned_from_callee", {call_local(1), exit_(), mov64r(0, 10), exit_()}, true, -EINVAL,
     "cannot return stack pointer to the caller\n"},
    {"divide_by_unknown", {op(BPF_ALU | BPF_MOV | BPF_X, 2, 1), mov64i(0, 10), alu64r(BPF_DIV, 0, 2),
                           alu64i(BPF_AND, 0, 1), exit_()},
     true, 0, "processed"},
    {"divide_by_zero_constant", {mov64i(0, 10), alu64i(BPF_DIV, 0, 0), exit_()}, true, -EINVAL, "div by zero\n"},
    {"mixed_widths", {alu32i(BPF_MOV, 0, -1), alu64i(BPF_RSH, 0, 31), exit_()}, true, 0, "processed"},
    {"mixed_widths_wrong", {mov64i(0, -1), alu64i(BPF_RSH, 0, 31), exit_()}, true, -EINVAL,
     "At program exit the register R0 has value (0x1ffffffff; 0x0) should have been in (0x0; 0x1)\n"},
    {"wrap_32", {mov64i(0, -1), alu32i(BPF_ADD, 0, 1), exit_()}, true, 0, "processed"},
    {"ld_imm64", with_ld64(0x100000001ULL, {alu32i(BPF_AND, 0, 1), exit_()}), true, 0, "processed"},
    {"shift_32_by_32", {mov64i(0, 1), alu32i(BPF_LSH, 0, 32), exit_()}, true, -EINVAL, "invalid shift 32\n"},
    {"shift_by_minus_1", {mov64i(0, 1), alu64i(BPF_RSH, 0, -1), exit_()}, true, -EINVAL, "invalid shift -1\n"},
    {"exit_with_offset", {mov64i(0, 0), op(BPF_JMP | BPF_EXIT, 0, 0, 5)}, true, 0, "processed"},
    {"exit_jmp32", {op(BPF_ALU | BPF_MOV | BPF_X, 0, 1), jmpi(BPF_JEQ, 0, 0, 1), op(BPF_JMP32 | BPF_EXIT), exit_()}, true, -EINVAL, "unknown opcode 96\n"},
    {"call_jmp32", {op(BPF_JMP32 | BPF_CALL, 0, 1, 0, 1), exit_(), mov64i(0, 0), exit_()}, true, -EINVAL,
     "unknown opcode 86\n"},
    {"ja_jmp32", {mov64i(0, 0), op(BPF_JMP32 | BPF_JA), exit_()}, true, -EINVAL, "unknown opcode 06\n"},
    {"neg_pointer", {mov64r(2, 10), op(BPF_ALU64 | BPF_NEG, 2), mov64i(0, 0), exit_()}, false, -EACCES,
     "R2 pointer arithmetic prohibited\n"},
    {"mov_reserved", {op(BPF_ALU64 | BPF_MOV | BPF_K, 0, 1), exit_()}, true, -EINVAL,
     "BPF_MOV uses reserved fields\n"},
    {"end_in_alu64", {mov64i(0, 0), op(BPF_ALU64 | BPF_END, 0, 0, 0, 16), exit_()}, true, -EINVAL,
     "unknown opcode d7\n"},
    {"bad_alu_opcode", {mov64i(0, 0), op(BPF_ALU64 | 0xe0, 0), exit_()}, true, -EINVAL, "unknown opcode e7\n"},
    {"frame_pointer_write", {mov64i(10, 0), mov64i(0, 0), exit_()}, true, -EACCES, "frame pointer is read only\n"},
    {"context_without_fields", {op(BPF_LDX | BPF_MEM | BPF_W, 0, 1), exit_()}, true, -EACCES,
     "invalid bpf_context access off=0 size=4\n"},
    {"stack_store", {op(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 1), mov64i(0, 0), exit_()}, true, 0, "processed"},
    {"helper_not_offered", {op(BPF_JMP | BPF_CALL, 0, 0, 0, 26), mov64i(0, 0), exit_()}, true, -EINVAL,
     "unknown func bpf_skb_load_bytes#26\n"},
    {"map_descriptor_invalid", {op(BPF_LD | BPF_IMM | BPF_DW, 1, 1, 0, -1), op(0), mov64i(0, 0), exit_()}, true,
     -EBADF, "fd -1 is not pointing to valid bpf_map\n"},
    {"stack_pointer_out_of_range", {mov64r(2, 10), alu64i(BPF_ADD, 2, -513), mov64i(0, 0), exit_()}, false, -EACCES,
     "R2 stack pointer arithmetic goes out of range, prohibited for !root; off=-513\n"},
    {"stack_pointer_in_range", {mov64r(2, 10), alu64i(BPF_ADD, 2, -512), mov64i(0, 0), exit_()}, false, 0,
     "processed"},
};

class program_table : public bpf_asm::bpf_env, public ::testing::WithParamInterface<prog_case> {};

TEST_P(program_table, answer_and_log_line)
{
    const prog_case &c = GetParam();
    // Level 1 is enough for the table, since a refused load prints its reason there. The rows that
    // expect "processed" ask for nothing the last check does not ask of each row, so for them the
    // weight lies on err.
    const vresult r = verify(c.code, c.priv, 1, c.type, c.attach);
    EXPECT_EQ(r.err, c.err) << r.log;
    EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("processed "), std::string::npos) << "statistics on every outcome";
}

INSTANTIATE_TEST_SUITE_P(verifier, program_table, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<prog_case> &i) { return std::string(i.param.name); });

// A log buffer that faults part-way is dropped: the load answers -EFAULT
// and no later line is written (at its offset from address 0 it would
// land in whatever the user has mapped there).
TEST_F(verifier, a_log_buffer_that_faults_takes_no_further_lines)
{
    const prog p = {mov64i(0, 1), mov64i(1, 2), alu64r(BPF_ADD, 0, 1), mov64i(2, 3), alu64r(BPF_ADD, 0, 2),
                    mov64i(0, 0), exit_()};
    // The type and attach values are written out here because the load bypasses verify(), which
    // would supply a log buffer without a faulting part.
    prog_buf pb(p, 9, 0);
    // The fill byte shows any write, including a terminator, which a buffer of zeros would hide.
    std::vector<char> log(4096, 0x55);
    load_attr la;
    la.put32(BPF_ATTR_LOG_LEVEL, 2);
    la.put32(BPF_ATTR_LOG_SIZE, (u32)log.size());
    la.put64(BPF_ATTR_LOG_BUF, (u64)(uintptr_t)log.data());
    // The first 64 bytes stay writable. The opening lines at level 2 take 46 characters, so
    // logging starts well and hits the fault while the walk is still going on.
    seam_set_user_fault_range(log.data() + 64, log.size() - 64);
    bpf_prog *bp = pb.get();
    const int err = bpf_verify_program(&bp, &la.a, nullptr);
    // Cleared before the checks, so that neither they nor a later test runs with the range still
    // set.
    seam_set_user_fault_range(nullptr, 0);
    EXPECT_EQ(err, -EFAULT);
    // All 4096 - 64 = 4032 bytes behind the boundary must still hold the fill byte.
    EXPECT_EQ(std::count(log.begin() + 64, log.end(), 0x55), (long)log.size() - 64) << "nothing past the fault";
}

TEST_F(verifier, egress_enforce_flag)
{
    // Egress programs may return 0 to 3. A program that can return 2 is accepted but marked, while
    // one that returns 1 stays unmarked, so the flag tells which programs go past the 0 to 1
    // range.
    vresult r = verify({mov64i(0, 2), exit_()}, true, 1, 8, 1);
    EXPECT_EQ(r.err, 0);
    EXPECT_TRUE(r.prog_bits & BPF_PROG_ATTACH_TYPE_ENFORCED);
    r = verify({mov64i(0, 1), exit_()}, true, 1, 8, 1);
    EXPECT_EQ(r.err, 0);
    EXPECT_FALSE(r.prog_bits & BPF_PROG_ATTACH_TYPE_ENFORCED);
}

TEST_F(verifier, subprogram_list_at_level_2)
{
    // Three functions of two instructions each, starting at 0, 2 and 4; the log lists them before
    // the walk begins.
    const vresult r = verify(call_chain(2), true, 2);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.log.rfind("func#0 @0\nfunc#1 @2\nfunc#2 @4\n", 0), 0u) << r.log;
    // The callee still sees the context in R1, as main passed it on untouched. In the caller's
    // frame just R10 is left, because a call takes the argument registers away from it.
    EXPECT_NE(r.log.find("caller:\n R10=fp0\ncallee:\n frame1: R1=ctx(id=0,off=0,imm=0) R10=fp0\n"),
              std::string::npos)
        << r.log;
    // The innermost function runs in frame 2 and leaves the known number 0 in R0.
    EXPECT_NE(r.log.find("returning from callee:\n frame2: R0_w=inv0"), std::string::npos) << r.log;
}

// The 32-bit mov makes R1 an unknown number, so the jump at 2 can go both ways. Taken, it skips to
// the exit at 4 with R0 = 0, which would pass; not taken, instruction 3 sets R0 to 7, which is out
// of range.
TEST_F(verifier, rejected_log_ends_with_the_failing_path)
{
    // The fall-through, walked first, returns 7.
    const prog p = {op(BPF_ALU | BPF_MOV | BPF_X, 1, 1), mov64i(0, 0), jmpi(BPF_JEQ, 1, 5, 1), mov64i(0, 7),
                    exit_()};
    // At level 1 an accepted load logs no instructions, so finding instruction 3 shows that the
    // failing path is kept when the load is refused.
    const vresult r = verify(p, true, 1);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_NE(r.log.find("3: (b7) r0 = 7\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("has value (0x7; 0x0)"), std::string::npos) << r.log;
}

} // namespace
