// Function and line information at load: record sizes and tails, order,
// subprogram starts, type ids, their copy into the program and their
// adjustment by dead-code removal; and the attach-target checks.
#include "bpf/verifier_fixture.h"
#include "bpf/map_fixture.h"
#include "bpf/btf_blob.h"
#include <morvu/bpf_iter.h>
#include <morvu/fs.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/task_work.h>

using namespace vtest;
using btf_test::blob;
using btf_test::info;

namespace {

// Byte offsets into the load attributes, for put32 and put64 and for reading the record sizes back
// with bpf_attr_u32. A_FUNC and A_LINE are 8-byte addresses, so the field after each lies 8 bytes
// further on.
constexpr unsigned A_BTF_FD = 72, A_FUNC_SIZE = 76, A_FUNC = 80, A_FUNC_CNT = 88, A_LINE_SIZE = 92, A_LINE = 96,
                   A_LINE_CNT = 104;

// Type ids of the fixture blob.
enum : u32 { T_INT = 1, T_PROTO_INT, T_MAIN, T_SUB, T_PTR, T_PROTO_PTR, T_SUB_PTR, T_TRACE_BAD, T_TRACE_OK };
// Not part of the enum because the ids 10 to 12 lie in between. All these numbers follow from the
// order in which SetUp adds the types.
constexpr u32 T_SUB_ARG = 13;

// What one load left behind, copied out before load() frees the program's own arrays. uattr is the
// record on the user's side, where a changed record size is written back.
struct loaded {
    int err = 0;
    std::string log;
    bpf_cmd_attr uattr = {};
    std::vector<bpf_func_info> funcs;
    std::vector<bpf_func_flags> flags;
    std::vector<bpf_line_info> lines;
    prog code;
    bool kept_btf = false;
};

// Gives each test a type table behind a descriptor in a private file table. Tests go through
// load() for whole loads, or use b directly as the kernel's or a target program's types.
struct verifier_info : bpf_maps_test::map_env {
    btf *b = nullptr;
    int btf_fd = -1;
    u32 s_file = 0, s_line = 0;
    files_table *saved_files = nullptr;

    void SetUp() override
    {
        map_env::SetUp();
        task_struct *me = get_current();
        // The task gets a copy of an empty file table, so the one descriptor opened below is the
        // only one in it; the old table is put back in TearDown.
        saved_files = me->files;
        files_table empty;
        files_table_init(&empty);
        int err;
        me->files = files_struct_dup(&empty, 0, &err);
        ASSERT_NE(me->files, nullptr);
        // Ids are handed out in the order of these calls, starting at 1. A type inserted in the
        // middle shifts all later ids, and the constants above and the numbers in the expected
        // messages would have to move with it.
        blob bl;
        bl.int_("int", 4, 32, BTF_INT_SIGNED);                          // 1
        bl.proto(T_INT, {});                                             // 2
        bl.rec(bl.str("main"), info(BTF_KIND_FUNC, 0), T_PROTO_INT);     // 3
        // The second argument of info() is the linkage here: 0 for a static function, 1 for a
        // global one.
        bl.rec(bl.str("sub"), info(BTF_KIND_FUNC, 1), T_PROTO_INT);      // 4 global
        bl.ref(BTF_KIND_PTR, T_INT);                                     // 5
        bl.proto(T_PTR, {});                                             // 6
        bl.rec(bl.str("sub_ptr"), info(BTF_KIND_FUNC, 0), T_PROTO_PTR);  // 7
        // A typedef without the btf_trace_ prefix, for the row that refuses the name.
        bl.ref(BTF_KIND_TYPEDEF, T_PTR, "trace_x");                      // 8
        // This pointer to a function prototype gets id 9, and the typedef btf_trace_x that follows
        // gets 10, which is why the accepted row asks for T_TRACE_OK + 1.
        const u32 pp = bl.ref(BTF_KIND_PTR, T_PROTO_INT);                // 10 after the typedef
        bl.ref(BTF_KIND_TYPEDEF, pp, "btf_trace_x");                     // 9 then 10
        // Id 11 has the right prefix but leads to a pointer to int, not to a function prototype.
        bl.ref(BTF_KIND_TYPEDEF, T_PTR, "btf_trace_y");                  // 11
        const u32 int_arg = bl.proto(T_INT, {{"x", T_INT}});             // 12
        bl.rec(bl.str("sub_arg"), info(BTF_KIND_FUNC, 1), int_arg);      // 13 global
        s_file = bl.str("prog.c");
        // The leading blanks and the tab are there on purpose: the detail log is expected to print
        // the text without them.
        s_line = bl.str("  \tint x = 0;");
        btf_test::load_result r;
        btf_test::parse(r, bl.bytes());
        ASSERT_EQ(r.err, 0) << r.log;
        b = r.b;
        // The table changes hands: r lets go of it, and from here on the file behind the
        // descriptor is what keeps it alive.
        r.b = nullptr;
        // The descriptor's file holds the only reference.
        file *f = file_alloc(0, nullptr);
        ASSERT_FALSE(IS_ERR(f));
        f->f_ops = &btf_fops;
        f->f_modebits |= fm_opened;
        f->private_data = b;
        btf_fd = get_unused_fd_flags(0);
        ASSERT_GE(btf_fd, 0);
        fd_install((unsigned)btf_fd, f);
    }
    void TearDown() override
    {
        // Tests lend b to this global without a reference of its own, so it has to be cleared
        // before closing the descriptor releases the table.
        bpf_kernel_btf = nullptr;
        // Closing may leave the last release of the file to deferred work. The callbacks are run
        // while the private table is still in place, and the delayed releases are flushed before
        // the base class tears down.
        EXPECT_EQ(close_fd((unsigned)btf_fd), 0);
        task_callbacks_run();
        task_struct *me = get_current();
        files_struct_put(me->files);
        me->files = saved_files;
        flush_delayed_fput();
        map_env::TearDown();
    }

    // Loads p with the given records; the user's record is read back.
    loaded load(const prog &p, const std::vector<u32> &func_words, u32 func_size, u32 func_cnt,
                const std::vector<u32> &line_words, u32 line_size, u32 line_cnt, bool priv = true, u32 level = 1)
    {
        prog_buf pb(p);
        std::vector<char> logbuf(1 << 16, 0);
        load_attr la;
        la.put32(BPF_ATTR_LOG_LEVEL, level);
        la.put32(BPF_ATTR_LOG_SIZE, (u32)logbuf.size());
        la.put64(BPF_ATTR_LOG_BUF, (u64)(uintptr_t)logbuf.data());
        // The descriptor is passed even when there are no records; a load without records is
        // expected to keep no reference to it.
        la.put32(A_BTF_FD, (u32)btf_fd);
        la.put32(A_FUNC_SIZE, func_size);
        la.put64(A_FUNC, func_words.empty() ? 0 : (u64)(uintptr_t)func_words.data());
        la.put32(A_FUNC_CNT, func_cnt);
        la.put32(A_LINE_SIZE, line_size);
        la.put64(A_LINE, line_words.empty() ? 0 : (u64)(uintptr_t)line_words.data());
        la.put32(A_LINE_CNT, line_cnt);
        loaded out;
        // The user's record is a second copy of the attributes. Sizes written back go there and
        // not into la, so a test can compare it with what was passed in.
        out.uattr = la.a;
        // Privilege is a global switch, so it is on the requested setting for just this one call
        // and goes back to true right after it.
        seam_capable = priv;
        // The program is passed by address and read through bp afterwards, so the results come
        // from whatever program the load leaves there.
        bpf_prog *bp = pb.get();
        out.err = bpf_verify_program(&bp, &la.a, &out.uattr);
        seam_capable = true;
        out.log = logbuf.data();
        bpf_prog_auxrec *aux = bp->aux;
        // On a refused load the counts are expected to be 0, which leaves these vectors empty.
        out.funcs.assign(aux->func_info, aux->func_info + aux->func_info_count);
        if (aux->func_info_flags)
            out.flags.assign(aux->func_info_flags, aux->func_info_flags + aux->func_info_count);
        out.lines.assign(aux->line_info, aux->line_info + aux->line_info_count);
        out.code.assign(bp->insnsi, bp->insnsi + bp->len);
        // Must be noted before the reference is dropped and the pointer cleared below.
        out.kept_btf = aux->prog_btf == b;
        // The test takes over the release of these arrays. The pointers and counts are then
        // cleared, so that nothing that later frees the program can release them a second time.
        kvfree(aux->func_info);
        kvfree(aux->func_info_flags);
        kvfree(aux->line_info);
        aux->func_info = nullptr;
        aux->func_info_flags = nullptr;
        aux->line_info = nullptr;
        aux->func_info_count = aux->line_info_count = 0;
        if (aux->prog_btf)
            btf_ref_put(aux->prog_btf);
        aux->prog_btf = nullptr;
        return out;
    }
    std::vector<u32> line(u32 off, u32 line_off = 0) { return {off, s_file, line_off ? line_off : s_line, 7 << 10}; }
};

// main calls sub at 3.
const prog two_funcs = {call_local(2), mov64i(0, 0), exit_(), mov64i(0, 1), exit_()};
const prog one_func = {mov64i(0, 0), exit_()};
// A call to a helper by number, as opposed to call_local, which calls a function of the same
// program.
bpf_insn helper(s32 n) { return op(BPF_JMP | BPF_CALL, 0, 0, 0, n); }

// One load with function records. The words are the raw records one after another; size and cnt
// are what the load claims about them, so a row can make the claim and the data disagree. The
// words must still cover size * cnt bytes.
struct func_case {
    const char *name;
    prog code;
    std::vector<u32> words;
    u32 size, cnt;
    int err;
    const char *line;
};

std::string func_case_name(const ::testing::TestParamInfo<func_case> &i) { return i.param.name; }

// A record size has to be a multiple of 4 from 8 to 252. Bytes past the 8 that are understood must
// be zero: {0, T_MAIN, 1} with size 12 has one extra word that is not, and gives -E2BIG, while the
// same record with 0 there loads. In two_funcs the second function starts at 3, so a record for
// offset 2 does not match. The last two rows use T_SUB_PTR, whose prototype returns a pointer, to
// have a tail call or a legacy load refused.
const func_case func_cases[] = {
    {"count_differs_from_subprogs", two_funcs, {0, T_MAIN}, 8, 1, -EINVAL,
     "number of funcs in func_info doesn't match number of subprogs\n"},
    {"record_size_below_8", one_func, {0, T_MAIN}, 4, 1, -EINVAL, "invalid func info rec size 4\n"},
    {"record_size_not_multiple_of_4", one_func, {0, T_MAIN, 0}, 10, 1, -EINVAL, "invalid func info rec size 10\n"},
    {"record_size_above_252", one_func, std::vector<u32>(64, 0), 256, 1, -EINVAL, "invalid func info rec size 256\n"},
    {"nonzero_tail", one_func, {0, T_MAIN, 1}, 12, 1, -E2BIG, "nonzero tailing record in func info"},
    {"zero_tail_accepted", one_func, {0, T_MAIN, 0}, 12, 1, 0, "processed"},
    {"first_record_not_at_0", one_func, {1, T_MAIN}, 8, 1, -EINVAL,
     "nonzero insn_off 1 for the first func info record"},
    {"second_not_after_first", two_funcs, {0, T_MAIN, 0, T_SUB}, 8, 2, -EINVAL,
     "same or smaller insn offset (0) than previous func info record (0)"},
    {"second_not_at_subprog_start", two_funcs, {0, T_MAIN, 2, T_SUB}, 8, 2, -EINVAL,
     "func_info BTF section doesn't match subprog layout in BPF program\n"},
    {"type_is_not_a_function", one_func, {0, T_INT}, 8, 1, -EINVAL, "invalid type id 1 in func info"},
    {"type_past_the_table", one_func, {0, 99}, 8, 1, -EINVAL, "invalid type id 99 in func info"},
    {"tail_call_in_pointer_function",
     {call_local(2), mov64i(0, 0), exit_(), helper(12), mov64i(0, 0), exit_()},
     {0, T_MAIN, 3, T_SUB_PTR}, 8, 2, -EINVAL, "tail_call is only allowed in functions that return 'int'.\n"},
    {"legacy_load_in_pointer_function",
     {call_local(2), mov64i(0, 0), exit_(), mov64r(6, 1), op(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0), exit_()},
     {0, T_MAIN, 3, T_SUB_PTR}, 8, 2, -EINVAL, "LD_ABS is only allowed in functions that return 'int'.\n"},
};

struct func_info_table : verifier_info, ::testing::WithParamInterface<func_case> {};

TEST_P(func_info_table, refuses_or_accepts_with_its_line)
{
    const func_case &c = GetParam();
    loaded r = load(c.code, c.words, c.size, c.cnt, {}, 0, 0);
    EXPECT_EQ(r.err, c.err) << r.log;
    EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
    // Success and failure are checked differently: a refused load must leave neither records nor
    // flags on the program, even if some records were read before the error.
    if (c.err) {
        EXPECT_TRUE(r.funcs.empty()) << "no records kept";
        EXPECT_TRUE(r.flags.empty());
    } else {
        ASSERT_EQ(r.funcs.size(), c.cnt);
        EXPECT_EQ(r.funcs[0].type_id, c.words[1]);
    }
    // On -E2BIG the user's record is changed to 8, the size that is understood, so a loader can
    // try again with shorter records. In all other rows the value passed in must come back.
    const u32 size_back = bpf_attr_u32(&r.uattr, A_FUNC_SIZE);
    EXPECT_EQ(size_back, c.err == -E2BIG ? 8u : c.size) << "record size written back only on a refused tail";
}

INSTANTIATE_TEST_SUITE_P(cases, func_info_table, ::testing::ValuesIn(func_cases), func_case_name);

TEST_F(verifier_info, subprogs_without_btf_keep_legacy_loads_and_tail_calls_out)
{
    // The call at 0 goes to 3, where the second function makes the tail call. The program has the
    // same shape as in the table above, but here no records say what the function returns.
    const prog tail = {call_local(2), mov64i(0, 0), exit_(), helper(12), mov64i(0, 0), exit_()};
    loaded r = load(tail, {}, 0, 0, {}, 0, 0);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_NE(r.log.find("tail_call is not allowed in subprogs without BTF\n"), std::string::npos) << r.log;
    const prog ld = {call_local(2), mov64i(0, 0), exit_(), mov64r(6, 1), op(BPF_LD | BPF_ABS | BPF_B), exit_()};
    r = load(ld, {}, 0, 0, {}, 0, 0);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_NE(r.log.find("LD_ABS is not allowed in subprogs without BTF\n"), std::string::npos) << r.log;
    // This looks at the second load. The descriptor was passed, but with a record count of 0 it
    // must not end up on the program.
    EXPECT_FALSE(r.kept_btf) << "no type information asked for";
}

TEST_F(verifier_info, records_and_linkage_go_to_the_program)
{
    // The types carry the linkage: main is static and sub is global, and the flags must line up
    // with the records index by index.
    loaded r = load(two_funcs, {0, T_MAIN, 3, T_SUB}, 8, 2, {}, 0, 0);
    ASSERT_EQ(r.err, 0) << r.log;
    EXPECT_TRUE(r.kept_btf);
    ASSERT_EQ(r.funcs.size(), 2u);
    ASSERT_EQ(r.flags.size(), 2u);
    EXPECT_EQ(r.flags[0].linkage, 0) << "static";
    EXPECT_EQ(r.flags[1].linkage, 1) << "global";
    EXPECT_EQ(r.funcs[1].type_id, (u32)T_SUB);
}

// A global function is verified once, for any arguments its prototype
// allows, before main; a call then only checks the arguments it passes.
struct global_case {
    // The name has spaces because it is printed in messages and is not used as a test name.
    const char *name;
    prog code;
    // Start and type id of the second function; the test builds its record from them, so sub_at
    // has to be the index of the function's first instruction in code.
    u32 sub_at, sub_type;
    int err;
    const char *line;
};

// In the second row main returns the call's result as it is, and although the callee sets 0, the
// caller may not rely on that. In the fourth, main passes the constant 3 but sub_arg is checked
// for any int, so adding R1 to a stack pointer has no lower bound. In the last, R1 still holds
// main's context pointer when it is passed for a number.
const global_case global_cases[] = {
    {"verified alone, then skipped at the call",
     {call_local(2), mov64i(0, 0), exit_(), mov64i(0, 1), exit_()}, 3, T_SUB, 0,
     "Func#1 is safe for any args that match its prototype\n"},
    {"its result is unknown to the caller",
     {call_local(1), exit_(), mov64i(0, 0), exit_()}, 2, T_SUB, -EINVAL,
     "At program exit the register R0 has unknown scalar value"},
    {"a register its prototype does not give is unset, whatever the caller holds",
     {call_local(2), mov64i(0, 0), exit_(), mov64r(2, 1), mov64i(0, 0), exit_()}, 3, T_SUB, -EACCES,
     "R1 !read_ok"},
    // Called with 3 only, but verified for any number as the stack offset.
    {"a scalar argument is any number",
     {mov64i(1, 3), call_local(2), mov64i(0, 0), exit_(), op(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0),
      mov64r(2, 10), alu64i(BPF_ADD, 2, -8), alu64r(BPF_ADD, 2, 1), op(BPF_LDX | BPF_MEM | BPF_B, 0, 2, 0),
      exit_()},
     4, T_SUB_ARG, -EINVAL, "math between fp pointer and register with unbounded min value"},
    {"a caller passing a pointer for a number",
     {call_local(2), mov64i(0, 0), exit_(), mov64i(0, 0), exit_()}, 3, T_SUB_ARG, -EINVAL,
     "Caller passes invalid args into func#1\n"},
};

TEST_F(verifier_info, global_functions_are_verified_on_their_own)
{
    // The checks do not stop the loop, so each row runs even after a failure, and the row's name
    // in the message tells which one it was.
    for (const global_case &c : global_cases) {
        loaded r = load(c.code, {0, T_MAIN, c.sub_at, c.sub_type}, 8, 2, {}, 0, 0, true, 2);
        EXPECT_EQ(r.err, c.err) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << "\n" << r.log;
        if (!c.err) {
            // This line shows that the call in main was passed over instead of the body being
            // walked again.
            EXPECT_NE(r.log.find("Func#1 is global and valid. Skipping.\n"), std::string::npos) << r.log;
        }
    }
}

TEST_F(verifier_info, type_information_descriptor_must_be_btf)
{
    // load() reads btf_fd from the fixture, so the bad descriptor is swapped in there. 77 is not
    // open in the private table. The real one must be back before the test ends, because TearDown
    // closes it.
    const int saved = btf_fd;
    btf_fd = 77;
    loaded r = load(one_func, {0, T_MAIN}, 8, 1, {}, 0, 0);
    btf_fd = saved;
    EXPECT_EQ(r.err, -EBADF);
    EXPECT_FALSE(r.kept_btf);
}

// One load with line records. The number of records passed is recs.size(), while size is stated
// separately and has to match the words in each record.
struct line_case {
    const char *name;
    prog code;
    std::vector<std::vector<u32>> recs; // each a 16-byte record, maybe padded
    u32 size;
    int err;
    const char *line;
};

std::string line_case_name(const ::testing::TestParamInfo<line_case> &i) { return i.param.name; }

struct line_info_table : verifier_info, ::testing::WithParamInterface<line_case> {};

// The wide load fills slots 0 and 1 and the exit is at 2, so offset 1 names the second half of an
// instruction, where no line record may start.
prog with_ld64()
{
    prog p;
    ld64(p, 0, 5);
    p.push_back(exit_());
    return p;
}

TEST_P(line_info_table, refuses_or_accepts_with_its_line)
{
    const line_case &c = GetParam();
    // Offsets of 0xffff name the second string: the source line.
    std::vector<u32> words;
    // Each record is copied, as the table is constant. The replacement has to wait until now
    // because s_line is known only after SetUp has built the strings, long after the table was
    // initialised.
    for (auto rec : c.recs) {
        for (u32 &w : rec)
            if (w == 0xffff)
                w = s_line;
        words.insert(words.end(), rec.begin(), rec.end());
    }
    // The function records follow from the length of the program: more than 3 instructions means
    // two_funcs, with its second function at 3. A longer row with another layout would get
    // function records that do not fit.
    const u32 funcs = c.code.size() > 3 ? 2 : 1;
    const std::vector<u32> fw = funcs == 2 ? std::vector<u32>{0, T_MAIN, 3, T_SUB} : std::vector<u32>{0, T_MAIN};
    loaded r = load(c.code, fw, 8, funcs, words, c.size, (u32)c.recs.size());
    EXPECT_EQ(r.err, c.err) << r.log;
    // An empty line in this table means that the text is not checked.
    if (*c.line) {
        EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
    }
    EXPECT_EQ(r.lines.empty(), c.err != 0);
    // Here 16 is the size that is understood, and it is written back for a nonzero tail just as 8
    // is for function records.
    EXPECT_EQ(bpf_attr_u32(&r.uattr, A_LINE_SIZE), c.err == -E2BIG ? 16u : c.size);
}

// The words are instruction offset, file name offset, line text offset and position. Offsets must
// rise and stay below the program length, so 2 is refused for a program of 2. Each function needs
// a record at its first instruction: in function_skipped the record at 4 is already past the start
// of func#1 at 3, and in last_function_without_records no record gets that far.
const line_case line_cases[] = {
    {"two_records_for_one_insn", one_func, {{0, 1, 0xffff, 0}, {0, 1, 0xffff, 0}}, 16, -EINVAL,
     "Invalid line_info[1].insn_off:0 (prev_offset:0 prog->len:2)\n"},
    {"record_past_the_program", one_func, {{0, 1, 0xffff, 0}, {2, 1, 0xffff, 0}}, 16, -EINVAL,
     "Invalid line_info[1].insn_off:2 (prev_offset:0 prog->len:2)\n"},
    {"second_half_of_wide_load", with_ld64(), {{0, 1, 0xffff, 0}, {1, 1, 0xffff, 0}}, 16, -EINVAL,
     "Invalid insn code at line_info[1].insn_off\n"},
    {"line_text_outside_strings", one_func, {{0, 1, 0x7fffff, 0}}, 16, -EINVAL,
     "Invalid line_info[0].line_off or .file_name_off\n"},
    {"file_name_outside_strings", one_func, {{0, 0x7fffff, 0xffff, 0}}, 16, -EINVAL,
     "Invalid line_info[0].line_off or .file_name_off\n"},
    {"function_skipped", two_funcs, {{0, 1, 0xffff, 0}, {4, 1, 0xffff, 0}}, 16, -EINVAL,
     "missing bpf_line_info for func#1\n"},
    {"last_function_without_records", two_funcs, {{0, 1, 0xffff, 0}, {1, 1, 0xffff, 0}}, 16, -EINVAL,
     "missing bpf_line_info for 1 funcs starting from func#1\n"},
    {"nonzero_tail", one_func, {{0, 1, 0xffff, 0, 9}}, 20, -E2BIG, "nonzero tailing record in line_info"},
    {"size_below_16", one_func, {{0, 1}}, 8, -EINVAL, ""},
    {"one_per_function", two_funcs, {{0, 1, 0xffff, 0}, {3, 1, 0xffff, 0}}, 16, 0, "processed"},
    {"padded_zero_tail", one_func, {{0, 1, 0xffff, 0, 0}}, 20, 0, "processed"},
};

INSTANTIATE_TEST_SUITE_P(cases, line_info_table, ::testing::ValuesIn(line_cases), line_case_name);

TEST_F(verifier_info, detail_log_prints_source_lines_once_per_record)
{
    // A single record at instruction 0 applies to all that follow, up to the next record or the
    // end.
    std::vector<u32> words = line(0);
    loaded r = load({mov64i(0, 0), mov64i(0, 1), exit_()}, {0, T_MAIN}, 8, 1, words, 16, 1, true, 2);
    ASSERT_EQ(r.err, 0) << r.log;
    const std::string want = "; int x = 0;\n";
    // The text is searched for again behind the first hit, so a line repeated for the second or
    // third instruction would be found.
    const size_t at = r.log.find(want);
    ASSERT_NE(at, std::string::npos) << r.log;
    EXPECT_EQ(r.log.find(want, at + 1), std::string::npos) << "one record covers all three instructions\n" << r.log;
}

// Code past an always-taken jump and the jump itself go; function and line records
// follow the instructions they named.
TEST_F(verifier_info, records_follow_dead_code_removal)
{
    // The global function's result is unknown to main, which returns 0.
    const prog p = {mov64i(0, 0), jmpi(BPF_JEQ, 0, 0, 1), mov64i(2, 5), call_local(2),
                    mov64i(0, 0), exit_(),                mov64i(0, 1), exit_()};
    // Records for main, for the call at 3 and for the second function at 6. None names the dead
    // store at 2, so all three must survive.
    std::vector<u32> words;
    for (u32 off : {0u, 3u, 6u}) {
        auto l = line(off);
        words.insert(words.end(), l.begin(), l.end());
    }
    // R0 is 0, so the jump at 1 goes to 3 and instruction 2 cannot be reached. With both removed,
    // the call moves from 3 to 1 and the second function from 6 to 4, and its records have to move
    // with it.
    loaded r = load(p, {0, T_MAIN, 6, T_SUB}, 8, 2, words, 16, 3);
    ASSERT_EQ(r.err, 0) << r.log;
    ASSERT_LT(r.code.size(), p.size()) << "the dead store went";
    ASSERT_EQ(r.funcs.size(), 2u);
    // Guards the index used on the next line: an offset left at its old value could lie past the
    // end of the shorter program.
    ASSERT_LT(r.funcs[1].insn_off, r.code.size());
    // The instruction is recognised by its immediate: 1 is what the second function returns, while
    // the movs left in main load 0.
    EXPECT_EQ(r.code[r.funcs[1].insn_off].imm, 1) << "function record names mov r0, 1";
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.code[r.lines[0].insn_off].imm, 0);
    // The call, as the interpreter runs it.
    EXPECT_EQ(BPF_CLASS(r.code[r.lines[1].insn_off].code), BPF_JMP);
    EXPECT_NE(r.code[r.lines[1].insn_off].code, BPF_JMP | BPF_EXIT);
    // The call now directly follows the first mov, which shows that the jump went as well as the
    // store it skipped.
    EXPECT_EQ(r.lines[1].insn_off, r.lines[0].insn_off + 1);
    EXPECT_EQ(r.code[r.lines[2].insn_off].imm, 1);
    // Function and line records are adjusted separately, so they must still agree on where the
    // function starts.
    EXPECT_EQ(r.lines[2].insn_off, r.funcs[1].insn_off);
}

// ---- attach targets ----

struct fake_prog {
    // Zeroed storage with 16 bytes to spare behind the structure. Being zero, it also describes a
    // program that was not compiled to machine code, which the rows about interpreted programs
    // rely on.
    std::vector<u8> raw = std::vector<u8>(sizeof(bpf_prog) + 16, 0);
    bpf_prog_auxrec aux = {};
    // The program points at the aux inside this same object, so a fake_prog must not be copied or
    // moved: the copy's program would go on pointing at the old aux.
    fake_prog(u32 type, u32 attach)
    {
        get()->prog_type = type;
        get()->expected_attach = attach;
        get()->aux = &aux;
    }
    bpf_prog *get() { return reinterpret_cast<bpf_prog *>(raw.data()); }
};

// One question to the attach check. kernel_btf lends the fixture's types as the kernel's;
// with_target passes a target program annotated with the same types; target_unreliable sets the
// second flag field of the target's sub.
struct target_case {
    const char *name;
    u32 type, attach, btf_id;
    bool kernel_btf, with_target, target_unreliable;
    int err;
    const char *line;
};

std::string target_case_name(const ::testing::TestParamInfo<target_case> &i) { return i.param.name; }

struct attach_target_table : verifier_info, ::testing::WithParamInterface<target_case> {};

// btf_id refers to the fixture's types, so 99 is past the end, and id 2 is a prototype, which has
// no name. Unlike in the line record table, an empty line is a real expectation: the log is
// compared as a whole, so for raw_tracepoint_typedef_of_data_pointer it must stay empty although
// the check fails.
const target_case target_cases[] = {
    {"no_btf_id", 26, 24, 0, true, false, false, -EINVAL, "Tracing programs must provide btf_id\n"},
    {"no_kernel_types", 26, 24, T_MAIN, false, false, false, -EINVAL,
     "FENTRY/FEXIT program can only be attached to another program annotated with BTF\n"},
    {"id_past_the_table", 26, 24, 99, true, false, false, -EINVAL, "attach_btf_id 99 is invalid\n"},
    {"unnamed_type", 26, 24, T_PROTO_INT, true, false, false, -EINVAL, "attach_btf_id 2 doesn't have a name\n"},
    {"extension_of_kernel_function", 28, 0, T_MAIN, true, false, false, -EINVAL,
     "Cannot replace kernel functions\n"},
    {"kernel_function_has_no_address", 26, 24, T_MAIN, true, false, false, -ENOENT,
     "The address of function main cannot be found\n"},
    {"raw_tracepoint_on_function", 26, 23, T_MAIN, true, false, false, -EINVAL, "attach_btf_id 3 is not a typedef\n"},
    {"raw_tracepoint_without_prefix", 26, 23, T_TRACE_BAD, true, false, false, -EINVAL,
     "attach_btf_id 8 points to wrong type name trace_x\n"},
    {"raw_tracepoint_typedef_of_data_pointer", 26, 23, 11, true, false, false, -EINVAL, ""},
    {"raw_tracepoint_accepted", 26, 23, T_TRACE_OK + 1, true, false, false, 0, ""},
    {"iterator_target_not_a_function", 26, 28, T_INT, true, false, false, -EINVAL,
     "attach_btf_id 1 is not a function\n"},
    {"extension_of_interpreted_program", 28, 0, T_SUB, false, true, false, -EINVAL,
     "Extension programs should be JITed\n"},
    {"extension_of_static_function", 28, 0, T_SUB, false, true, true, -EINVAL, "Cannot replace static functions\n"},
    {"tracing_interpreted_program", 26, 24, T_SUB, false, true, false, -EINVAL, "Can attach to only JITed progs\n"},
    {"function_not_in_target", 26, 24, T_SUB_PTR, false, true, false, -EINVAL, "Subprog sub_ptr doesn't exist\n"},
};

TEST_P(attach_target_table, refuses_with_its_line)
{
    const target_case &c = GetParam();
    // The global is not reset here; TearDown clears it before the types go away.
    if (c.kernel_btf)
        bpf_kernel_btf = b;
    // p is the program to be attached and t the possible target. t is filled in for each row but
    // handed over just for rows with with_target.
    fake_prog p(c.type, c.attach), t(1, 0);
    // The target has functions main at 0 and sub at 3. sub_ptr is in its types but has no record,
    // which is how a row can name a function that does not exist in the target.
    bpf_func_info fi[2] = {{0, T_MAIN}, {3, T_SUB}};
    // sub has global linkage in every row; its second field alone makes the extension row treat it
    // as static.
    bpf_func_flags ff[2] = {{0, 0, 0}, {1, (u8)c.target_unreliable, 0}};
    t.aux.prog_btf = b;
    t.aux.func_info = fi;
    t.aux.func_info_flags = ff;
    t.aux.func_info_count = 2;
    char logbuf[512] = {};
    bpf_vlog log = {};
    log.level = 1;
    log.user_buf = logbuf;
    log.total = sizeof(logbuf);
    bpf_attach_target out = {};
    EXPECT_EQ(bpf_attach_target_check(&log, p.get(), c.with_target ? t.get() : nullptr, c.btf_id, &out), c.err)
        << logbuf;
    EXPECT_STREQ(logbuf, c.line);
    if (!c.err) {
        // The name comes without its btf_trace_ prefix: btf_trace_x gives "x". This is fixed for
        // the one accepted row, so another accepted row with a different name would need its own
        // expectation.
        EXPECT_STREQ(out.target_fn_name, "x");
        EXPECT_NE(out.target_type, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, attach_target_table, ::testing::ValuesIn(target_cases), target_case_name);

TEST_F(verifier_info, load_refuses_sleepable_and_struct_ops_and_unknown_iterators)
{
    // Through the driver: the set-up step sees the program's own fields.
    prog_buf sl(one_func, 1);
    // Set on the program before the load, as it is not one of the attributes. Type 1 is not among
    // the types that may sleep, so the load is refused although the code itself is fine.
    sl.get()->aux->sleepable = true;
    bpf_prog *bp = sl.get();
    std::vector<char> logbuf(4096, 0);
    load_attr la;
    la.put32(BPF_ATTR_LOG_LEVEL, 1);
    la.put32(BPF_ATTR_LOG_SIZE, (u32)logbuf.size());
    la.put64(BPF_ATTR_LOG_BUF, (u64)(uintptr_t)logbuf.data());
    EXPECT_EQ(bpf_verify_program(&bp, &la.a, nullptr), -EINVAL);
    EXPECT_NE(std::string(logbuf.data()).find("Only fentry/fexit/fmod_ret and lsm programs can be sleepable\n"),
              std::string::npos);

    prog_buf so(one_func, 27);
    so.get()->aux->attach_btf_id = 5;
    // bp has to be pointed at the second program, while la and the log buffer are used again. The
    // two messages differ, so text left from the first load cannot satisfy the second search.
    bp = so.get();
    EXPECT_EQ(bpf_verify_program(&bp, &la.a, nullptr), -ENOTSUPP);
    EXPECT_NE(std::string(logbuf.data()).find("attach_btf_id 5 is not a supported struct\n"), std::string::npos);
}

TEST_F(verifier_info, iterator_programs_need_a_registered_target)
{
    // The kernel's types stand in: a function named after the target.
    blob bl;
    // int is 1 and the prototype 2, which makes the two functions 3 and 4, the ids the programs
    // ask for below.
    bl.int_("int", 4, 32, BTF_INT_SIGNED);
    bl.proto(1, {});
    bl.rec(bl.str("bpf_iter_nosuch"), info(BTF_KIND_FUNC, 0), 2);   // 3
    bl.rec(bl.str("bpf_iter_bpf_map"), info(BTF_KIND_FUNC, 0), 2);  // 4
    btf_test::load_result kr;
    btf_test::parse(kr, bl.bytes());
    ASSERT_EQ(kr.err, 0) << kr.log;
    // Lent, not handed over: kr still holds the table, so the global is cleared at the end of the
    // test, before kr goes out of scope.
    bpf_kernel_btf = kr.b;
    // Static, so the registration stays valid for as long as the target is listed. The function
    // name is "bpf_iter_" followed by this target's name, and one context argument is described.
    static const bpf_iter_target_reg reg = {"bpf_map", nullptr, nullptr, nullptr, nullptr, 1,
                                            {{8, RT_BTF_ID_OR_NULL, 0}, {}}, nullptr};
    ASSERT_EQ(bpf_iter_target_register(&reg), 0);

    fake_prog p(26, 28);
    // Zeroed, so its log is off; the check gets everything it needs from the program.
    bpf_verify_ctx *ctx = static_cast<bpf_verify_ctx *>(calloc(1, sizeof(bpf_verify_ctx)));
    ctx->prog = p.get();
    // The function with id 3 exists in the types, but no target called "nosuch" is registered, so
    // a valid type id is not enough.
    p.aux.attach_btf_id = 3;
    EXPECT_EQ(bpf_attach_btf_check(ctx), -EINVAL) << "no target of that name";
    p.aux.attach_btf_id = 4;
    // The same context and program are used again after the refusal; only the id has changed.
    EXPECT_EQ(bpf_attach_btf_check(ctx), 0);
    EXPECT_STREQ(p.aux.attach_fn_name, "bpf_iter_bpf_map");
    EXPECT_EQ(p.aux.ctx_arg_cnt, 1u) << "the target's described arguments";
    // The type id is cached: a second program of that id finds it again.
    fake_prog q(26, 28);
    q.aux.attach_btf_id = 4;
    // Just the prefix, with no target name behind it, so a match cannot come from the name and has
    // to come from the type id remembered by the first program.
    q.aux.attach_fn_name = "bpf_iter_";
    EXPECT_TRUE(bpf_iter_prog_target_check(q.get()));
    // The unregistration is part of the test: the remembered id must go with the target, or the
    // next check would still find it.
    bpf_iter_target_unregister(&reg);
    EXPECT_FALSE(bpf_iter_prog_target_check(q.get())) << "gone with its registration";
    free(ctx);
    bpf_kernel_btf = nullptr;
}

} // namespace
