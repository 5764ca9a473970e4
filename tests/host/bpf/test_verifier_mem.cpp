// Loads, stores, spills and fills, helper calls and the rewrites, through
// the driver on a test program type: a 16-byte context (a read-write word
// at 0, a read-only word at 4, a read-only double word at 8) and a packet
// type whose context holds the packet's start and end.
#include "verifier_fixture.h"
#include "map_fixture.h"
#include "btf_blob.h"
#include <morvu/bpf_vchecks.h>
#include <morvu/fdtable.h>

using namespace vtest;

namespace {

// Accepts aligned accesses that stay within one field. Offset 6 size 2 ends at 8, the end of the
// word at 4, and passes; offset 16 size 8 would end at 24, past the last field's end at 16, and
// fails. Nonpositive sizes are refused before the remainder is taken, since dividing by zero is
// undefined.
bool test_ctx_access(int off, int size, int type, const bpf_prog *, void *vinfo)
{
    auto *info = static_cast<bpf_ctx_access_info *>(vinfo);
    if (off < 0 || size <= 0 || off % size)
        return false;
    const int field = off < 8 ? 4 : 8;
    const int start = off < 4 ? 0 : off < 8 ? 4 : 8;
    if (off + size > start + field)
        return false;
    // Writes must cover the whole word at 0. A two-byte write there is refused although a two-byte
    // read is fine.
    if (type == BPF_ACCESS_WRITE && (start != 0 || size != field))
        return false;
    // The field width lets the later rewrite turn a narrow read into a load of the full field
    // followed by a shift or mask.
    info->ctx_field_size = (u32)field;
    return true;
}

// Fields are where the program sees them; a narrow read was widened to
// its field by the rewrite.
u32 test_ctx_convert(int, const bpf_insn *src, bpf_insn *dst, bpf_prog *, u32 *target)
{
    // The context is stored just as the program sees it, so the load needs no new offset. The
    // return value is the number of instructions written to dst, which is this one.
    dst[0] = *src;
    *target = src->off < 8 ? 4 : 8;
    return 1;
}

bool pkt_ctx_access(int off, int size, int type, const bpf_prog *, void *vinfo)
{
    auto *info = static_cast<bpf_ctx_access_info *>(vinfo);
    if (type != BPF_ACCESS_READ || size != 4 || (off != 0 && off != 4))
        return false;
    // The register type set here makes the loaded word a packet pointer or the packet end. The
    // bounds comparisons in the packet rows depend on it.
    info->reg_type = off == 0 ? RT_PKT : RT_PKT_END;
    info->ctx_field_size = 4;
    return true;
}

// These bodies only have to exist. The programs that name them are verified and not run, but a
// record with a null function is reported as an unknown func.
u64 fake_sk_lookup(u64, u64, u64, u64, u64) { return 0; }
u64 fake_sk_release(u64, u64, u64, u64, u64) { return 0; }

// The result may be null and carries a reference that has to be released before exit. In
// sk_lookup_unreleased the call is instruction 7, hence alloc_insn=7. The released row jumps over
// the release on the null side, where there is nothing to give back.
constexpr bpf_helper_proto sk_lookup_proto = {
    fake_sk_lookup, 0, HR_SOCKET_OR_NULL, {HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY}, {}, nullptr, nullptr};
// A release ends every copy of the socket: in sk_released_twice R6 still held one, and passing it
// again shows type inv.
constexpr bpf_helper_proto sk_release_proto = {fake_sk_release, 0, HR_INT, {HA_SOCK_COMMON}, {}, nullptr, nullptr};
bpf_helper_proto empty_fn_proto = {nullptr, 0, HR_INT, {}, {}, nullptr, nullptr};

// The records named here come before the base table, so they are offered whatever the privilege.
// Other numbers get the base table's answer, which depends on seam_capable.
const bpf_helper_proto *test_protos(u32 n, const bpf_prog *)
{
    switch (n) {
    case 16: return &bpf_get_current_comm_proto;
    case 84: return &sk_lookup_proto;
    case 86: return &sk_release_proto;
    case 106: return &bpf_strtoul_proto;
    case 113: return &empty_fn_proto;
    default: return bpf_base_helper_proto(n);
    }
}

const bpf_verifier_operations test_ops = {test_protos, test_ctx_access, nullptr, nullptr, test_ctx_convert, nullptr};
const bpf_verifier_operations pkt_ops = {test_protos, pkt_ctx_access, nullptr, nullptr, nullptr, nullptr};

bpf_insn ldx(u8 size, unsigned dst, unsigned src, s16 off) { return op(BPF_LDX | BPF_MEM | size, dst, src, off); }
// The destination register is the address base and the source is the value, so stx(BPF_W, 1, 2, 4)
// stores R2 at R1 + 4. For ldx the roles are swapped: the source is the base.
bpf_insn stx(u8 size, unsigned dst, unsigned src, s16 off) { return op(BPF_STX | BPF_MEM | size, dst, src, off); }
bpf_insn st(u8 size, unsigned dst, s16 off, s32 imm) { return op(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
bpf_insn call(s32 n) { return op(BPF_JMP | BPF_CALL, 0, 0, 0, n); }
// Puts the test operations into the global table for the length of a test. Slots are numbered one
// below the program type: slot 8 serves type 9, the default of the table rows, and slot 2 serves
// type 3, the packet rows.
struct ops_env : bpf_maps_test::typed_map_env {
    void TestBody() override {}
    const bpf_verifier_operations *saved[2];
    std::vector<int> fds;
    void SetUp() override
    {
        typed_map_env::SetUp();
        saved[0] = bpf_verifier_ops_by_type[8];
        saved[1] = bpf_verifier_ops_by_type[2];
        bpf_verifier_ops_by_type[8] = &test_ops;
        bpf_verifier_ops_by_type[2] = &pkt_ops;
    }
    void TearDown() override
    {
        // Descriptors are closed while the map environment still stands, and the table entries go
        // back so that later suites see the original operations.
        for (int fd : fds)
            EXPECT_EQ(close_fd((unsigned)fd), 0);
        bpf_verifier_ops_by_type[8] = saved[0];
        bpf_verifier_ops_by_type[2] = saved[1];
        typed_map_env::TearDown();
    }
    // An array map of max entries with its descriptor.
    int map_fd(u32 value_size, u32 max = 4, u32 flags = 0, u32 type = 2, bpf_map **out = nullptr)
    {
        bpf_map *m = make(bpf_maps_test::create_rec(type, 4, value_size, max, flags));
        EXPECT_FALSE(IS_ERR(m));
        const int fd = install_map(m);
        EXPECT_GE(fd, 0);
        // Recording the descriptor hands it to TearDown, so a test must not close it itself.
        fds.push_back(fd);
        if (out)
            *out = m;
        return fd;
    }
};

// One program with its expected answer. line is a fragment to be found in the log, not the whole
// log; accepted programs look for "processed".
struct mem_case {
    const char *name;
    prog code;
    bool priv;
    int err;
    const char *line;
    u32 type = 9;
};

// The row name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
std::string case_name(const ::testing::TestParamInfo<mem_case> &i) { return i.param.name; }

// Has to stay above mem_cases: objects in one source file are initialized in order, and the rows
// call with_exit, which reads this program.
const prog ret0 = {mov64i(0, 0), exit_()};
prog with_exit(prog p)
{
    // The tail sets R0 before the exit, so a row's verdict comes from its own instructions and not
    // from an unset return value.
    p.insert(p.end(), ret0.begin(), ret0.end());
    return p;
}

// The offsets sit right at the limits. A 4-byte store at -8 fills -8 to -5, so an 8-byte read
// there meets its first unwritten byte at +4. The frame is 512 bytes, so -512 is the last usable
// byte and -513 is refused. A comparison with packet start + 14 proves bytes 0 to 13, so byte 14
// is outside; comparing with start + 15 admits it.
const mem_case mem_cases[] = {
    {"half_written_slot", with_exit({st(BPF_W, 10, -8, 1), ldx(BPF_DW, 0, 10, -8)}), true, -EACCES,
     "invalid read from stack off -8+4 size 8\n"},
    {"read_below_allocated_stack", with_exit({st(BPF_DW, 10, -8, 0), ldx(BPF_DW, 0, 10, -16)}), false, -EACCES,
     "invalid read from stack R10 off=-16 size=8\n"},
    {"store_past_frame", with_exit({st(BPF_B, 10, -513, 0)}), true, -EACCES,
     "invalid write to stack R10 off=-513 size=1\n"},
    {"store_at_frame_end", with_exit({st(BPF_B, 10, -512, 0)}), false, 0, "processed"},
    {"misaligned_stack", with_exit({st(BPF_W, 10, -6, 0)}), true, -EACCES,
     "misaligned stack access off (0x0; 0x0)+0+-6 size 4\n"},
    {"fill_four_bytes_of_pointer", with_exit({stx(BPF_DW, 10, 1, -8), ldx(BPF_W, 0, 10, -8)}), true, -EACCES,
     "invalid size of register fill\n"},
    {"corrupt_spilled_pointer", with_exit({stx(BPF_DW, 10, 1, -8), st(BPF_W, 10, -8, 0)}), false, -EACCES,
     "attempt to corrupt spilled pointer on stack\n"},
    {"variable_stack_read_unpriv",
     with_exit({st(BPF_DW, 10, -16, 0), st(BPF_DW, 10, -8, 0), ldx(BPF_W, 2, 1, 0), alu64i(BPF_AND, 2, 7),
                mov64r(3, 10), alu64i(BPF_ADD, 3, -16), alu64r(BPF_ADD, 3, 2), ldx(BPF_B, 0, 3, 0)}),
     false, -EACCES, "variable stack access prohibited for !root"},
    {"variable_stack_read_priv",
     {st(BPF_DW, 10, -16, 0), st(BPF_DW, 10, -8, 0), ldx(BPF_W, 2, 1, 0), alu64i(BPF_AND, 2, 7), mov64r(3, 10),
      alu64i(BPF_ADD, 3, -16), alu64r(BPF_ADD, 3, 2), ldx(BPF_B, 0, 3, 0), exit_()},
     true, 0, "processed"},
    {"ctx_write_read_only_field", with_exit({mov64i(2, 0), stx(BPF_W, 1, 2, 4)}), true, -EACCES,
     "invalid bpf_context access off=4 size=4\n"},
    {"ctx_write_rw_field", with_exit({mov64i(2, 0), stx(BPF_W, 1, 2, 0)}), false, 0, "processed"},
    {"ctx_pointer_leak", with_exit({stx(BPF_W, 1, 10, 0)}), false, -EACCES, "R10 leaks addr into ctx\n"},
    {"ctx_modified_pointer", with_exit({alu64i(BPF_ADD, 1, 4), ldx(BPF_W, 0, 1, 0)}), true, -EACCES,
     "dereference of modified ctx ptr R1 off=4 disallowed\n"},
    {"ctx_immediate_store", with_exit({st(BPF_W, 1, 0, 0)}), true, -EACCES,
     "BPF_ST stores into R1 ctx is not allowed\n"},
    {"ctx_atomic_add", with_exit({mov64i(2, 1), op(BPF_STX | BPF_XADD | BPF_W, 1, 2)}), true, -EACCES,
     "BPF_XADD stores into R1 ctx is not allowed\n"},
    {"ldx_mode_ind", with_exit({op(BPF_LDX | BPF_IND | BPF_W, 0, 1)}), true, -EINVAL,
     "BPF_LDX uses reserved fields\n"},
    {"ld_imm64_without_second_half", {op(BPF_LD | BPF_IMM | BPF_DW, 1), mov64i(0, 0), exit_()}, true, -EINVAL,
     "invalid bpf_ld_imm64 insn\n"},
    {"scalar_deref", with_exit({mov64i(2, 64), ldx(BPF_W, 0, 2, 0)}), true, -EACCES, "R2 invalid mem access 'inv'\n"},
    {"helper_156", with_exit({call(156)}), true, -EINVAL, "invalid func unknown#156\n"},
    {"helper_not_offered", with_exit({call(6)}), true, -EINVAL, "unknown func bpf_trace_printk#6\n"},
    {"helper_without_function", with_exit({call(113)}), true, -EINVAL, "unknown func bpf_probe_read_kernel#113\n"},
    {"helper_arg_mismatch", with_exit({mov64i(1, 0), mov64r(2, 10), call(1)}), true, -EACCES,
     "R1 type=inv expected=map_ptr\n"},
    {"helper_scratches_args", {call(5), mov64r(0, 1), exit_()}, true, -EACCES, "R1 !read_ok\n"},
    {"comm_into_partly_written_buffer",
     with_exit({st(BPF_W, 10, -8, 0), ldx(BPF_W, 2, 1, 0), alu64i(BPF_AND, 2, 7), alu64i(BPF_ADD, 2, 1),
                mov64r(1, 10), alu64i(BPF_ADD, 1, -8), call(16)}),
     true, -EACCES, "invalid indirect read from stack R1 off -8+4 size 8\n"},
    {"comm_raw_buffer", with_exit({mov64r(1, 10), alu64i(BPF_ADD, 1, -8), mov64i(2, 8), call(16), ldx(BPF_DW, 3, 10, -8)}),
     false, 0, "processed"},
    {"size_unbounded",
     with_exit({st(BPF_DW, 10, -8, 0), ldx(BPF_W, 2, 1, 0), alu64i(BPF_OR, 2, 1), mov64r(1, 10),
                alu64i(BPF_ADD, 1, -8), call(16)}),
     true,
     -EACCES, "R2 unbounded memory access, use 'var &= const' or 'if (var < const)'\n"},
    {"sk_lookup_unreleased",
     {mov64r(6, 1), st(BPF_DW, 10, -8, 0), mov64r(2, 10), alu64i(BPF_ADD, 2, -8), mov64i(3, 8), mov64i(4, 0),
      mov64i(5, 0), call(84), jmpi(BPF_JEQ, 0, 0, 1), mov64i(0, 0), mov64i(0, 0), exit_()},
     true, -EINVAL, "Unreleased reference id=2 alloc_insn=7\n"},
    {"sk_lookup_released",
     {mov64r(6, 1), st(BPF_DW, 10, -8, 0), mov64r(2, 10), alu64i(BPF_ADD, 2, -8), mov64i(3, 8), mov64i(4, 0),
      mov64i(5, 0), call(84), jmpi(BPF_JEQ, 0, 0, 2), mov64r(1, 0), call(86), mov64i(0, 0), exit_()},
     true, 0, "processed"},
    {"sk_released_twice",
     {mov64r(6, 1), st(BPF_DW, 10, -8, 0), mov64r(2, 10), alu64i(BPF_ADD, 2, -8), mov64i(3, 8), mov64i(4, 0),
      mov64i(5, 0), call(84), jmpi(BPF_JEQ, 0, 0, 4), mov64r(6, 0), mov64r(1, 0), call(86), mov64r(1, 6), call(86),
      mov64i(0, 0), exit_()},
     true, -EACCES, "R1 type=inv expected=sock_common, sock, tcp_sock, xdp_sock\n"},
    {"sk_unchecked_deref",
     {st(BPF_DW, 10, -8, 0), mov64r(2, 10), alu64i(BPF_ADD, 2, -8), mov64i(3, 8), mov64i(4, 0), mov64i(5, 0),
      call(84), ldx(BPF_W, 0, 0, 0), exit_()},
     true, -EACCES, "R0 invalid mem access 'sock_or_null'\n"},
    {"packet_at_range_end",
     with_exit({ldx(BPF_W, 2, 1, 0), ldx(BPF_W, 3, 1, 4), mov64r(4, 2), alu64i(BPF_ADD, 4, 14),
                jmpr(BPF_JGT, 4, 3, 1), ldx(BPF_B, 0, 2, 14)}),
     true, -EACCES, "invalid access to packet, off=14 size=1, R2(id=0,off=14,r=14)\nR2 offset is outside of the packet\n",
     3},
    {"packet_inside_range",
     with_exit({ldx(BPF_W, 2, 1, 0), ldx(BPF_W, 3, 1, 4), mov64r(4, 2), alu64i(BPF_ADD, 4, 15),
                jmpr(BPF_JGT, 4, 3, 1), ldx(BPF_B, 0, 2, 14)}),
     true, 0, "processed", 3},
    {"packet_unchecked", with_exit({ldx(BPF_W, 2, 1, 0), ldx(BPF_B, 0, 2, 0)}), true, -EACCES,
     "R2 offset is outside of the packet\n", 3},
};

class mem_table : public ops_env, public ::testing::WithParamInterface<mem_case> {};

TEST_P(mem_table, answer_and_log_line)
{
    const mem_case &c = GetParam();
    vresult r = verify(c.code, c.priv, 1, c.type);
    EXPECT_EQ(r.err, c.err) << r.log;
    EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
}

INSTANTIATE_TEST_SUITE_P(verifier_mem, mem_table, ::testing::ValuesIn(mem_cases), case_name);

struct verifier_mem : ops_env {};

// A branch the verifier cannot decide makes the bad side reachable:
// there R5 is read unset.
prog bad_unless_known(prog p, unsigned reg, s32 known)
{
    // If the verifier knows that reg equals known, the jump is taken and the next instruction is
    // not walked. If it has lost the value, the fall-through reads R5, which nothing has written,
    // and the load fails with -EACCES. The verdict thus reveals what the verifier remembers.
    p.push_back(jmpi(BPF_JEQ, reg, known, 1));
    p.push_back(mov64r(0, 5));
    p.insert(p.end(), ret0.begin(), ret0.end());
    return p;
}

// An array of {lock word, count} values whose type information names the
// lock at offset 0, and programs over it in the form a compiler writes:
// look up key k into a callee-saved register, test it, then lock, update
// and unlock.
struct lock_map : ops_env {
    bpf_map *map = nullptr;
    int fd = -1;
    // Kept as a member because the map's type_info points at the parsed types for as long as the
    // test runs.
    btf_test::load_result types;
    void SetUp() override
    {
        ops_env::SetUp();
        btf_test::blob b;
        const u32 u32_id = b.int_("u32", 4, 32);
        const u32 lock_id = b.struct_("bpf_spin_lock", 4, {{"val", u32_id, 0}});
        // Member offsets are in bits here, so count at 32 is byte 4, the offset the programs use
        // to load and store it.
        b.struct_("locked", 8, {{"lock", lock_id, 0}, {"count", u32_id, 32}});
        btf_test::parse(types, b.bytes());
        ASSERT_EQ(types.err, 0) << types.log;
        fd = map_fd(8, 4, 0, 2, &map);
        // The map keeps a reference of its own, as one made with types does.
        btf_ref_get(types.b);
        map->type_info = types.b;
        // A value that is not negative marks the map as holding a lock. The types and this offset
        // are set by hand because the map was created without type information.
        map->lock_offset = 0;
    }
    // Emits a call of helper 1 with the key at R10 - 4, the map in R1 and the key's address in R2.
    // A null result leaves the program with 1. into should be one of R6 to R9, since a call
    // scratches R1 to R5 and overwrites R0.
    void lookup(prog &p, unsigned into, s32 key)
    {
        p.push_back(st(BPF_W, 10, -4, key));
        p.push_back(mov64r(2, 10));
        p.push_back(alu64i(BPF_ADD, 2, -4));
        p.push_back(op(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, fd));
        // The 64-bit immediate load occupies two instruction slots and this is the second. Leaving
        // it out makes the load invalid and shifts what follows.
        p.push_back(op(0));
        p.push_back(call(1));
        p.push_back(jmpi(BPF_JNE, 0, 0, 2));
        p.push_back(mov64i(0, 1));
        p.push_back(exit_());
        // Copied after the null test, so the register receives a checked map value rather than one
        // that may be null.
        p.push_back(mov64r(into, 0));
    }
    static void lock_call(prog &p, unsigned reg, s32 helper)
    {
        // R1 is loaded again before every call because the preceding call left it unreadable. The
        // programs pass helper 93 to lock and 94 to unlock.
        p.push_back(mov64r(1, reg));
        p.push_back(call(helper));
    }
};

TEST_F(lock_map, lock_pairs_and_their_faults)
{
    // The critical section holds plain loads and stores, as calls are refused under a lock. It
    // goes through R6 because R1 no longer points at the value after the lock call.
    prog bump = {ldx(BPF_W, 1, 6, 4), alu64i(BPF_ADD, 1, 1), stx(BPF_W, 6, 1, 4)};
    struct row {
        const char *name;
        prog code;
        int err;
        const char *line;
    };
    std::vector<row> rows;
    {
        prog p;
        lookup(p, 6, 0);
        lock_call(p, 6, 93);
        p.insert(p.end(), bump.begin(), bump.end());
        lock_call(p, 6, 94);
        rows.push_back({"pair", with_exit(p), 0, "processed"});
    }
    {
        prog p;
        lookup(p, 6, 0);
        lock_call(p, 6, 93);
        p.insert(p.end(), bump.begin(), bump.end());
        rows.push_back({"kept", with_exit(p), -EINVAL, "bpf_spin_unlock is missing\n"});
    }
    {
        prog p;
        lookup(p, 6, 0);
        lock_call(p, 6, 93);
        lock_call(p, 6, 93);
        lock_call(p, 6, 94);
        // The second lock call is stopped by the general rule on calls under a lock, before the
        // lock helper can compare ids.
        rows.push_back({"twice", with_exit(p), -EINVAL, "function calls are not allowed while holding a lock\n"});
    }
    {
        prog p;
        lookup(p, 6, 0);
        // Both lookups have to come before the lock. They read the same map but return separate
        // values with their own ids, so unlocking through R7 does not match the lock taken through
        // R6.
        lookup(p, 7, 1);
        lock_call(p, 6, 93);
        lock_call(p, 7, 94);
        rows.push_back({"other_value", with_exit(p), -EACCES, "bpf_spin_unlock of different lock\n"});
    }
    {
        prog p;
        lookup(p, 6, 0);
        lock_call(p, 6, 94);
        rows.push_back({"unlock_only", with_exit(p), -EACCES, "bpf_spin_unlock without taking a lock\n"});
    }
    for (const row &r : rows) {
        // Loaded as privileged because the base table offers helper 93 only then.
        vresult v = verify(r.code, true);
        EXPECT_EQ(v.err, r.err) << r.name << "\n" << v.log;
        EXPECT_NE(v.log.find(r.line), std::string::npos) << r.name << "\n" << v.log;
    }
}

// The second lock the walk cannot reach (a call under a lock is refused
// first), checked on the helper itself: each value keeps its own id.
TEST_F(lock_map, second_lock_refused_by_the_helper_check)
{
    bare_ctx b(true);
    for (unsigned r : {6u, 7u}) {
        // A known zero offset puts the pointer at the start of the value, which is where this
        // map's lock lies.
        mark_reg_known_zero(b.ctx, b.regs(), r);
        b.regs()[r].type = RT_MAP_VALUE;
        b.regs()[r].map_ptr = map;
        b.regs()[r].id = r;
    }
    EXPECT_EQ(helper_spin_lock(b.ctx, 6, true), 0);
    // The state remembers the held lock by the register's id, and 0 means none is held. This is
    // why a value with a lock must keep a nonzero id after its null check.
    EXPECT_EQ(b.ctx->live_state->spin_lock_id, 6u);
    EXPECT_EQ(helper_spin_lock(b.ctx, 7, true), -EINVAL);
    EXPECT_NE(b.log().find("Locking two bpf_spin_locks are not allowed\n"), std::string::npos) << b.log();
    // The refused calls leave the recorded lock alone: id 6 is still held here, so R7 mismatches
    // and the unlock through R6 that follows succeeds.
    EXPECT_EQ(helper_spin_lock(b.ctx, 7, false), -EINVAL);
    EXPECT_NE(b.log().find("bpf_spin_unlock of different lock\n"), std::string::npos) << b.log();
    EXPECT_EQ(helper_spin_lock(b.ctx, 6, false), 0);
    EXPECT_EQ(b.ctx->live_state->spin_lock_id, 0u);
}

TEST_F(verifier_mem, spill_and_fill_keep_register_state)
{
    // A privileged spill of a bounded scalar comes back with its value;
    // for others the slot is only data.
    const prog p = bad_unless_known({st(BPF_DW, 10, -8, 7), ldx(BPF_DW, 2, 10, -8)}, 2, 7);
    EXPECT_EQ(verify(p, true).err, 0);
    EXPECT_EQ(verify(p, false).err, -EACCES);
    // The same round trip with the 7 coming from a register instead of an immediate store.
    const prog q = bad_unless_known({mov64i(3, 7), stx(BPF_DW, 10, 3, -8), ldx(BPF_DW, 2, 10, -8)}, 2, 7);
    EXPECT_EQ(verify(q, true).err, 0);
    // A spilled pointer is a pointer again: it reads the context.
    const prog ptr = with_exit({stx(BPF_DW, 10, 1, -16), ldx(BPF_DW, 2, 10, -16), ldx(BPF_W, 3, 2, 0)});
    EXPECT_EQ(verify(ptr, false).err, 0);
    // Zeroed bytes read back as a precise 0.
    const prog z = bad_unless_known({mov64i(3, 0), stx(BPF_DW, 10, 3, -8), ldx(BPF_W, 2, 10, -4)}, 2, 0);
    vresult zr = verify(z, true);
    EXPECT_EQ(zr.err, 0) << zr.log;
    // R0 must appear as the constant 7 right after the fill. The AND then turns it into 1 before
    // the exit.
    vresult r = verify({st(BPF_DW, 10, -8, 7), ldx(BPF_DW, 0, 10, -8), alu64i(BPF_AND, 0, 1), exit_()}, true, 2);
    EXPECT_EQ(r.err, 0);
    EXPECT_NE(r.log.find("R0_w=inv7"), std::string::npos) << r.log;
}


} // namespace

namespace {

u64 strtoul_call(const char *text, u64 flags, u64 *out)
{
    // Helpers share one signature of five 64-bit arguments, so pointers are passed as integers and
    // the unused fifth is 0. The length leaves out the terminating zero.
    return bpf_strtoul_proto.func((u64)(uintptr_t)text, strlen(text), flags, (u64)(uintptr_t)out, 0);
}
u64 strtol_call(const char *text, u64 flags, s64 *out)
{
    return bpf_strtol_proto.func((u64)(uintptr_t)text, strlen(text), flags, (u64)(uintptr_t)out, 0);
}

// The result is a whole 8-byte long: both halves are written, the unsigned
// form zero-extended and the signed one sign-extended.
TEST(bpf_helpers, string_conversion)
{
    // Both halves of the pattern are nonzero, so a store of only four bytes would leave a visible
    // remainder.
    constexpr u64 poison = 0xa5a5a5a5a5a5a5a5ULL;
    u64 u = poison;
    // The return value counts the characters consumed: one space, "0x" and "1f" make 5. Flags of 0
    // let the prefix pick the base, here 16, giving 31.
    EXPECT_EQ((s64)strtoul_call(" 0x1f", 0, &u), 5);
    EXPECT_EQ(u, 31u);
    u = poison;
    EXPECT_EQ((s64)strtoul_call("-1", 0, &u), -EINVAL);
    // The unsigned result has to fit in 32 bits although it is stored in 64. 4294967296 is one too
    // many, while 4294967295 is accepted with its 10 characters.
    EXPECT_EQ((s64)strtoul_call("4294967296", 0, &u), -ERANGE);
    EXPECT_EQ(u, poison) << "nothing stored on an error";
    EXPECT_EQ((s64)strtoul_call("4294967295", 10, &u), 10);
    EXPECT_EQ(u, 0xffffffffULL);
    EXPECT_EQ((s64)strtoul_call("17", 2, &u), -EINVAL) << "base 2";
    EXPECT_EQ((s64)strtoul_call("17", 0x20, &u), -EINVAL) << "a flag above the base";
    EXPECT_EQ((s64)strtoul_call("   ", 0, &u), -EINVAL);
    u = poison;
    // The leading 0 selects octal, so 012 is 1 * 8 + 2 = 10. Three characters are consumed and the
    // x is left alone.
    EXPECT_EQ((s64)strtoul_call("012x", 0, &u), 3) << "octal stops at the first non-digit";
    EXPECT_EQ(u, 10u);
    EXPECT_EQ((s64)strtoul_call("99999999999999999999999", 10, &u), -ERANGE);
    // Read back as the 8-byte word a program declares: the number, not the
    // number shifted into the upper half.
    u = poison;
    EXPECT_EQ((s64)strtoul_call("500", 10, &u), 3);
    EXPECT_EQ(u, 500u);
    s64 s = 5;
    // The signed limits are the 32-bit ones: -2147483648 is stored, 2147483648 is one past the
    // maximum. The value tried after that lies one below the 64-bit minimum and gets the same
    // -ERANGE.
    EXPECT_EQ((s64)strtol_call("-2147483648", 10, &s), 11);
    EXPECT_EQ(s, (s64)S32_MIN);
    s = 5;
    EXPECT_EQ((s64)strtol_call("2147483648", 10, &s), -ERANGE);
    EXPECT_EQ(s, 5) << "nothing stored on an error";
    EXPECT_EQ((s64)strtol_call("-9223372036854775809", 10, &s), -ERANGE);
    s = (s64)poison;
    EXPECT_EQ((s64)strtol_call(" -12", 0, &s), 4);
    EXPECT_EQ(s, -12) << "sign-extended into the upper half";
    s = (s64)poison;
    EXPECT_EQ((s64)strtol_call("2147483647", 10, &s), 10);
    EXPECT_EQ(s, (s64)S32_MAX);
}

TEST(bpf_helpers, base_table_tiers)
{
    // The flag is global and the table consults it on each call, so one number can give different
    // answers. The test leaves it true, as load_keep does.
    seam_capable = false;
    EXPECT_NE(bpf_base_helper_proto(1), nullptr);
    EXPECT_EQ(bpf_base_helper_proto(93), nullptr);
    EXPECT_EQ(bpf_base_helper_proto(35), nullptr);
    seam_capable = true;
    const bpf_helper_proto *lock = bpf_base_helper_proto(93);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->arg_type[0], HA_SPIN_LOCK);
    EXPECT_EQ(bpf_base_helper_proto(6), nullptr);
    ASSERT_NE(bpf_base_helper_proto(35), nullptr);
    // A non-null record does not mean a callable helper, so users of the table have to look at
    // func as well.
    EXPECT_EQ(bpf_base_helper_proto(35)->func, nullptr) << "an empty record";
    EXPECT_EQ(bpf_base_helper_proto(156), nullptr);
    EXPECT_STREQ(bpf_helper_name(155), "bpf_redirect_peer");
    EXPECT_STREQ(bpf_helper_name(12), "bpf_tail_call");
    EXPECT_STREQ(bpf_helper_name(156), "unknown");
}

TEST(bpf_helpers, per_cpu_and_comm)
{
    int obj = 0;
    const bpf_helper_proto *pcpu = bpf_base_helper_proto(153);
    ASSERT_NE(pcpu, nullptr);
    // The second argument selects the CPU. CPU 1 yields 0, and CPU 0 yields the object's own
    // address.
    EXPECT_EQ(pcpu->func((u64)(uintptr_t)&obj, 1, 0, 0, 0), 0u);
    EXPECT_EQ(pcpu->func((u64)(uintptr_t)&obj, 0, 0, 0, 0), (u64)(uintptr_t)&obj);
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // The current task is the boot task, whose name later suites read.
    char saved[sizeof(get_current()->comm)];
    memcpy(saved, get_current()->comm, sizeof(saved));
    strncpy(get_current()->comm, "worker", sizeof(get_current()->comm));
    EXPECT_EQ(bpf_get_current_comm_proto.func((u64)(uintptr_t)buf, 4, 0, 0, 0), 0u);
    // Restored straight after the call and before the results are examined, so the borrowed name
    // lives no longer than needed.
    memcpy(get_current()->comm, saved, sizeof(saved));
    // Size 4 leaves room for three characters and the terminator. The expected string needs its
    // explicit length, or it would end before the zero byte.
    EXPECT_EQ(std::string(buf, 4), std::string("wor\0", 4));
    EXPECT_EQ(buf[4], 'x') << "nothing past the size";
}

} // namespace

namespace {

// Loads p and keeps what the driver left of it.
struct kept {
    int err;
    std::string log;
    prog insns;
    u32 map_cnt;
};
// Runs the driver on a private copy of p and returns the rewritten instructions with the log. The
// capability flag is set for this one load and put back to true afterwards.
kept load_keep(const prog &p, bool priv, u32 type, u32 level = 1)
{
    prog_buf pb(p, type);
    std::vector<char> log(1 << 20, 0);
    load_attr la;
    la.put32(BPF_ATTR_LOG_LEVEL, level);
    la.put32(BPF_ATTR_LOG_SIZE, (u32)log.size());
    la.put64(BPF_ATTR_LOG_BUF, (u64)(uintptr_t)log.data());
    seam_capable = priv;
    bpf_prog *bp = pb.get();
    const int err = bpf_verify_program(&bp, &la.a, nullptr);
    seam_capable = true;
    // The driver receives the address of bp and could replace the program. The instructions
    // returned below are read through pb, so they are the rewritten ones only if both still name
    // the same program.
    EXPECT_EQ(bp, pb.get()) << "the rewrites grew the program in place";
    return {err, std::string(log.data()), pb.insns(), bp->aux->bound_map_cnt};
}

struct verifier_rewrite : ops_env {
    const bpf_verifier_operations *saved6 = nullptr;
    void SetUp() override
    {
        ops_env::SetUp();
        // Slot 5 is program type 6, which the division test loads.
        saved6 = bpf_verifier_ops_by_type[5];
        bpf_verifier_ops_by_type[5] = &test_ops;
    }
    void TearDown() override
    {
        bpf_verifier_ops_by_type[5] = saved6;
        ops_env::TearDown();
    }
};

bool same(const bpf_insn &a, const bpf_insn &b) { return !memcmp(&a, &b, sizeof(a)); }

TEST_F(verifier_rewrite, narrow_context_reads_load_shift_and_mask)
{
    kept k = load_keep({ldx(BPF_B, 0, 1, 0), alu64i(BPF_AND, 0, 1), exit_()}, false, 9);
    ASSERT_EQ(k.err, 0) << k.log;
    // The byte at offset 0 is the top byte of a big-endian word, so the widened load shifts right
    // by 24 and masks with 0xff. The halfword at offset 2, tested next, is already the low half
    // and needs only the mask 0xffff.
    const prog want = {ldx(BPF_W, 0, 1, 0), alu32i(BPF_RSH, 0, 24), alu32i(BPF_AND, 0, 0xff), alu64i(BPF_AND, 0, 1),
                       exit_()};
    // Asserted before the loop, which would otherwise index past a shorter program.
    ASSERT_EQ(k.insns.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(same(k.insns[i], want[i])) << i;
    k = load_keep({ldx(BPF_H, 0, 1, 2), alu64i(BPF_AND, 0, 1), exit_()}, false, 9);
    ASSERT_EQ(k.err, 0) << k.log;
    const prog want2 = {ldx(BPF_W, 0, 1, 0), alu32i(BPF_AND, 0, 0xffff), alu64i(BPF_AND, 0, 1), exit_()};
    ASSERT_EQ(k.insns.size(), want2.size());
    for (size_t i = 0; i < want2.size(); i++)
        EXPECT_TRUE(same(k.insns[i], want2[i])) << i;
}

TEST_F(verifier_rewrite, division_by_zero_register_at_run_time)
{
    // The divisor is loaded from these words: unknown to the verifier, so a run-time check is
    // needed, and 0 when the program runs. A divisor known in advance would not test this.
    u32 ctx_words[4] = {0, 0, 0, 0};
    // Dividing by 0 gives 0 and the remainder by 0 leaves the dividend, so 10 % 0 is 10. The
    // 32-bit remainder of -1 also clears the upper half, giving 0xffffffff rather than all ones.
    struct {
        prog p;
        u64 want;
    } rows[] = {
        {{ldx(BPF_W, 2, 1, 0), mov64i(1, 10), alu64r(BPF_DIV, 1, 2), mov64r(0, 1), exit_()}, 0},
        {{ldx(BPF_W, 2, 1, 0), mov64i(1, 10), alu64r(BPF_MOD, 1, 2), mov64r(0, 1), exit_()}, 10},
        {{ldx(BPF_W, 2, 1, 0), mov64i(1, -1), alu32r(BPF_MOD, 1, 2), mov64r(0, 1), exit_()}, 0xffffffffULL},
        {{ldx(BPF_W, 2, 1, 0), mov64i(1, -1), alu32r(BPF_DIV, 1, 2), mov64r(0, 1), exit_()}, 0},
    };
    for (auto &r : rows) {
        kept k = load_keep(r.p, true, 6);
        ASSERT_EQ(k.err, 0) << k.log;
        EXPECT_GT(k.insns.size(), r.p.size());
        // The rewritten program runs directly in the interpreter with ctx_words as its R1. This
        // works because test_ctx_convert leaves the context offsets unchanged.
        EXPECT_EQ(bpf_interp_entries_args[BPF_INTERP_ENTRIES - 1]((u64)(uintptr_t)ctx_words, 0, 0, 0, 0,
                                                                  k.insns.data()),
                  r.want);
    }
}



TEST_F(verifier_rewrite, combined_stack_of_call_chains)
{
    auto chain = [](s16 a, s16 b) {
        // The local call is instruction 1 with offset 2, so it lands on 1 + 1 + 2 = 4, the store
        // that opens the second function. a and b thus set the stack depth of caller and callee.
        return prog{st(BPF_B, 10, a, 0), call_local(2), mov64i(0, 0), exit_(), st(BPF_B, 10, b, 0), mov64i(0, 0),
                    exit_()};
    };
    // Depths are rounded up to multiples of 32 before they are added: 257 becomes 288, and 288 +
    // 256 = 544 passes the limit of 512. Two frames of 256 fit exactly.
    kept k = load_keep(chain(-257, -256), true, 9);
    EXPECT_EQ(k.err, -EACCES);
    EXPECT_NE(k.log.find("combined stack size of 2 calls is 544. Too large\n"), std::string::npos) << k.log;
    EXPECT_EQ(load_keep(chain(-256, -256), true, 9).err, 0);
}


TEST_F(verifier_rewrite, unprivileged_dead_code_becomes_traps)
{
    // R0 is 0, so the jump goes from 1 to 3 and instruction 2 cannot run.
    const prog p = {mov64i(0, 0), jmpi(BPF_JEQ, 0, 0, 1), mov64i(0, 1), exit_()};
    kept k = load_keep(p, false, 9);
    ASSERT_EQ(k.err, 0) << k.log;
    ASSERT_EQ(k.insns.size(), 4u);
    // An offset of -1 makes the replacement jump to itself. It takes one slot like the instruction
    // it replaces, so the program keeps its length and its other jumps stay valid.
    EXPECT_TRUE(same(k.insns[2], op(BPF_JMP | BPF_JA, 0, 0, -1)));
    k = load_keep(p, true, 9);
    ASSERT_EQ(k.err, 0) << k.log;
    EXPECT_EQ(k.insns.size(), 2u) << "the known branch and the code behind it are removed";
}

// Map values through the access check itself: descriptors cannot be
// installed in the host's file table.
TEST_F(verifier_rewrite, map_value_accesses)
{
    alignas(bpf_map) static u8 raw[sizeof(bpf_map)];
    bpf_map *m = reinterpret_cast<bpf_map *>(raw);
    memset(raw, 0, sizeof(raw));
    m->value_size = 8;
    // Needed because the record was just zeroed, and an offset of 0 would declare a lock at the
    // start of the value.
    m->lock_offset = -1;
    // The rows circle the 8-byte value. An 8-byte read at 1 ends at 9 and fails, while a byte at a
    // variable offset of at most 7 ends at 8 and passes. A value_reg of -1 makes the access a
    // read; the last row writes R10, a stack address, without privilege.
    struct {
        s16 off;
        u8 size;
        u64 umax;
        bool priv;
        int value_reg;
        int err;
        const char *line;
    } rows[] = {
        {0, BPF_DW, 0, false, -1, 0, ""},
        {1, BPF_DW, 0, false, -1, -EACCES, "invalid access to map value, value_size=8 off=1 size=8\n"},
        {0, BPF_B, 1ULL << 29, true, -1, -EACCES,
         "R1 unbounded memory access, make sure to bounds check any such access\n"},
        {0, BPF_B, 7, true, -1, 0, ""},
        {0, BPF_W, 0, false, 10, -EACCES, "R10 leaks addr into map\n"},
    };
    for (auto &r : rows) {
        // A new context per row keeps one row's log and register state out of the next.
        bare_ctx b(r.priv);
        bpf_tracked_reg *reg = &b.regs()[1];
        mark_reg_known_zero(b.ctx, b.regs(), 1);
        reg->type = RT_MAP_VALUE;
        reg->map_ptr = m;
        if (r.umax) {
            // The bit pattern and the signed and unsigned maxima describe the same range and are
            // set together, so that none of them contradicts the others.
            reg->var_off = tnum_from_range(0, r.umax);
            reg->umax_value = r.umax;
            reg->smax_value = (s64)r.umax;
        }
        const int err = verify_mem_access(b.ctx, 0, 1, r.off, r.size,
                                          r.value_reg >= 0 ? BPF_ACCESS_WRITE : BPF_ACCESS_READ, r.value_reg, false);
        EXPECT_EQ(err, r.err) << b.log();
        EXPECT_NE(b.log().find(r.line), std::string::npos) << b.log();
    }
    // The lock word cannot be touched directly.
    m->value_size = 16;
    // The lock now occupies bytes 4 to 7. The 8-byte read at 0 overlaps it and is refused, while
    // the one at 8 covers 8 to 15 and passes.
    m->lock_offset = 4;
    bare_ctx b(true);
    mark_reg_known_zero(b.ctx, b.regs(), 1);
    b.regs()[1].type = RT_MAP_VALUE;
    b.regs()[1].map_ptr = m;
    EXPECT_EQ(verify_mem_access(b.ctx, 0, 1, 0, BPF_DW, BPF_ACCESS_READ, -1, false), -EACCES);
    EXPECT_NE(b.log().find("bpf_spin_lock cannot be accessed directly by load/store\n"), std::string::npos);
    EXPECT_EQ(verify_mem_access(b.ctx, 0, 1, 8, BPF_DW, BPF_ACCESS_READ, -1, false), 0);
}


TEST_F(verifier_rewrite, precision_backtracking_log)
{
    // The constant feeding a pointer offset is found in the same state.
    const prog p = {mov64i(1, -8), mov64r(2, 1), mov64r(3, 10), alu64r(BPF_ADD, 3, 2), mov64i(0, 0), exit_()};
    kept k = load_keep(p, true, 9, 2);
    ASSERT_EQ(k.err, 0) << k.log;
    EXPECT_NE(k.log.find("last_idx 3 first_idx 0\n"), std::string::npos) << k.log;
    // The number is a bit mask of registers: 2 is bit 1, so R1 is the one still wanted when
    // instruction 0 is reached.
    EXPECT_NE(k.log.find("regs=2 stack=0 before 0: "), std::string::npos) << k.log;
    // The search ended inside the current state, so no parent state had to be examined.
    EXPECT_EQ(k.log.find("parent "), std::string::npos) << k.log;
    k = load_keep(p, false, 9, 2);
    ASSERT_EQ(k.err, 0) << k.log;
    EXPECT_EQ(k.log.find("last_idx"), std::string::npos) << "an unprivileged load marks nothing";
}

} // namespace
