// Loads, stores, spills and fills, helper calls and the rewrites, through
// the driver on a test program type: a 16-byte context (a read-write word
// at 0, a read-only word at 4, a read-only double word at 8) and a packet
// type whose context holds the packet's start and end.
#include "verifier_fixture.h"
#include "map_fixture.h"
#include <morvu/bpf_vchecks.h>
#include <morvu/fdtable.h>

using namespace vtest;

namespace {

bool test_ctx_access(int off, int size, int type, const bpf_prog *, void *vinfo)
{
    auto *info = static_cast<bpf_ctx_access_info *>(vinfo);
    if (off < 0 || size <= 0 || off % size)
        return false;
    const int field = off < 8 ? 4 : 8;
    const int start = off < 4 ? 0 : off < 8 ? 4 : 8;
    if (off + size > start + field)
        return false;
    if (type == BPF_ACCESS_WRITE && (start != 0 || size != field))
        return false;
    info->ctx_field_size = (u32)field;
    return true;
}

// Fields are where the program sees them; a narrow read was widened to
// its field by the rewrite.
u32 test_ctx_convert(int, const bpf_insn *src, bpf_insn *dst, bpf_prog *, u32 *target)
{
    dst[0] = *src;
    *target = src->off < 8 ? 4 : 8;
    return 1;
}

bool pkt_ctx_access(int off, int size, int type, const bpf_prog *, void *vinfo)
{
    auto *info = static_cast<bpf_ctx_access_info *>(vinfo);
    if (type != BPF_ACCESS_READ || size != 4 || (off != 0 && off != 4))
        return false;
    info->reg_type = off == 0 ? RT_PKT : RT_PKT_END;
    info->ctx_field_size = 4;
    return true;
}

u64 fake_sk_lookup(u64, u64, u64, u64, u64) { return 0; }
u64 fake_sk_release(u64, u64, u64, u64, u64) { return 0; }

constexpr bpf_helper_proto sk_lookup_proto = {
    fake_sk_lookup, 0, HR_SOCKET_OR_NULL, {HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY}, {}, nullptr, nullptr};
constexpr bpf_helper_proto sk_release_proto = {fake_sk_release, 0, HR_INT, {HA_SOCK_COMMON}, {}, nullptr, nullptr};
bpf_helper_proto empty_fn_proto = {nullptr, 0, HR_INT, {}, {}, nullptr, nullptr};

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
bpf_insn stx(u8 size, unsigned dst, unsigned src, s16 off) { return op(BPF_STX | BPF_MEM | size, dst, src, off); }
bpf_insn st(u8 size, unsigned dst, s16 off, s32 imm) { return op(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
bpf_insn call(s32 n) { return op(BPF_JMP | BPF_CALL, 0, 0, 0, n); }
void ld_map(prog &p, unsigned dst, int fd)
{
    p.push_back(op(BPF_LD | BPF_IMM | BPF_DW, dst, BPF_PSEUDO_MAP_FD, 0, fd));
    p.push_back(op(0));
}

struct ops_env : bpf_maps_test::map_env {
    void TestBody() override {}
    const bpf_verifier_operations *saved[2];
    std::vector<int> fds;
    void SetUp() override
    {
        map_env::SetUp();
        saved[0] = bpf_verifier_ops_by_type[8];
        saved[1] = bpf_verifier_ops_by_type[2];
        bpf_verifier_ops_by_type[8] = &test_ops;
        bpf_verifier_ops_by_type[2] = &pkt_ops;
    }
    void TearDown() override
    {
        for (int fd : fds)
            EXPECT_EQ(close_fd((unsigned)fd), 0);
        bpf_verifier_ops_by_type[8] = saved[0];
        bpf_verifier_ops_by_type[2] = saved[1];
        map_env::TearDown();
    }
    // An array map of max entries with its descriptor.
    int map_fd(u32 value_size, u32 max = 4, u32 flags = 0, u32 type = 2, bpf_map **out = nullptr)
    {
        bpf_map *m = make(bpf_maps_test::create_rec(type, 4, value_size, max, flags));
        EXPECT_FALSE(IS_ERR(m));
        const int fd = bpf_map_install_fd(m, 0);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        if (out)
            *out = m;
        return fd;
    }
};

// Runs a lookup of key 0 in the map behind fd and leaves the result in R0.
void lookup_key0(prog &p, int fd)
{
    p.push_back(st(BPF_W, 10, -4, 0));
    ld_map(p, 1, fd);
    p.push_back(mov64r(2, 10));
    p.push_back(alu64i(BPF_ADD, 2, -4));
    p.push_back(call(1));
}

struct mem_case {
    const char *name;
    prog code;
    bool priv;
    int err;
    const char *line;
    u32 type = 9;
};

std::string case_name(const ::testing::TestParamInfo<mem_case> &i) { return i.param.name; }

const prog ret0 = {mov64i(0, 0), exit_()};
prog with_exit(prog p)
{
    p.insert(p.end(), ret0.begin(), ret0.end());
    return p;
}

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
    {"ld_imm64_last", {mov64i(0, 0), op(BPF_LD | BPF_IMM | BPF_DW, 1)}, true, -EINVAL, "invalid bpf_ld_imm64 insn\n"},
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
     true, -EINVAL, "Unreleased reference id=1 alloc_insn=7\n"},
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
    p.push_back(jmpi(BPF_JEQ, reg, known, 1));
    p.push_back(mov64r(0, 5));
    p.insert(p.end(), ret0.begin(), ret0.end());
    return p;
}

TEST_F(verifier_mem, spill_and_fill_keep_register_state)
{
    // A privileged spill of a bounded scalar comes back with its value;
    // for others the slot is only data.
    const prog p = bad_unless_known({st(BPF_DW, 10, -8, 7), ldx(BPF_DW, 2, 10, -8)}, 2, 7);
    EXPECT_EQ(verify(p, true).err, 0);
    EXPECT_EQ(verify(p, false).err, -EACCES);
    const prog q = bad_unless_known({mov64i(3, 7), stx(BPF_DW, 10, 3, -8), ldx(BPF_DW, 2, 10, -8)}, 2, 7);
    EXPECT_EQ(verify(q, true).err, 0);
    // A spilled pointer is a pointer again: it reads the context.
    const prog ptr = with_exit({stx(BPF_DW, 10, 1, -16), ldx(BPF_DW, 2, 10, -16), ldx(BPF_W, 3, 2, 0)});
    EXPECT_EQ(verify(ptr, false).err, 0);
    // Zeroed bytes read back as a precise 0, for every loader.
    const prog z = bad_unless_known({mov64i(3, 0), stx(BPF_DW, 10, 3, -8), ldx(BPF_W, 2, 10, -4)}, 2, 0);
    EXPECT_EQ(verify(z, false).err, 0);
    vresult r = verify({st(BPF_DW, 10, -8, 7), ldx(BPF_DW, 0, 10, -8), exit_()}, true, 2);
    EXPECT_EQ(r.err, 0);
    EXPECT_NE(r.log.find("R0_w=inv7"), std::string::npos) << r.log;
}

TEST_F(verifier_mem, map_values)
{
    const int fd8 = map_fd(8), fd64 = map_fd(64);
    struct {
        const char *name;
        prog tail;
        int fd;
        int err;
        const char *line;
    } cases[] = {
        {"null_checked_read", {jmpi(BPF_JEQ, 0, 0, 1), ldx(BPF_DW, 0, 0, 0)}, fd8, 0, "processed"},
        {"unchecked_read", {ldx(BPF_DW, 0, 0, 0)}, fd8, -EACCES, "R0 invalid mem access 'map_value_or_null'\n"},
        {"read_past_value",
         {jmpi(BPF_JEQ, 0, 0, 1), ldx(BPF_DW, 0, 0, 1)},
         fd8,
         -EACCES,
         "invalid access to map value, value_size=8 off=1 size=8\n"},
        {"bounded_index",
         {jmpi(BPF_JEQ, 0, 0, 4), ldx(BPF_W, 2, 6, 0), jmpi(BPF_JGE, 2, 8, 2), alu64r(BPF_ADD, 0, 2),
          ldx(BPF_B, 0, 0, 0)},
         fd64,
         0,
         "processed"},
        {"unbounded_index",
         {jmpi(BPF_JEQ, 0, 0, 3), ldx(BPF_W, 2, 6, 0), alu64r(BPF_ADD, 0, 2), ldx(BPF_B, 0, 0, 0)},
         fd64,
         -EACCES,
         "R0 unbounded memory access, make sure to bounds check any such access\n"},
        {"pointer_into_value",
         {jmpi(BPF_JEQ, 0, 0, 1), stx(BPF_DW, 0, 10, 0)},
         fd8,
         -EACCES,
         "R10 leaks addr into map\n"},
    };
    for (auto &c : cases) {
        prog p = {mov64r(6, 1)};
        lookup_key0(p, c.fd);
        p.insert(p.end(), c.tail.begin(), c.tail.end());
        p.push_back(mov64i(0, 0));
        p.push_back(exit_());
        vresult r = verify(p, false);
        EXPECT_EQ(r.err, c.err) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << "\n" << r.log;
    }
}

} // namespace
