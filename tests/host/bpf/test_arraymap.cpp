// Array maps on their records: slot rounding without the bypass
// capabilities, next key, update flags, the value-size limit, direct value
// access, per-CPU copies, the inline lookup run by the interpreter, the
// key types arrays take and their elements printed through their types.
#include <gtest/gtest.h>
#include "map_fixture.h"

using namespace bpf_maps_test;
using namespace bpf_asm;

namespace {

struct bpf_arraymap : map_env {
    // Valid only for maps created as arrays, and only while the bpf_map sits at the start of
    // bpf_array.
    static bpf_array *arr(bpf_map *m) { return reinterpret_cast<bpf_array *>(m); }
};

TEST_F(bpf_arraymap, slots_round_up_without_bypass)
{
    // The capability is off only while the map is made. It comes back before the ASSERT, so a
    // failed creation can't leave it off.
    seam_capable = false;
    bpf_map *m = make(create_rec(2, 4, 4, 3));
    seam_capable = true;
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_EQ(arr(m)->index_mask, 3u);
    EXPECT_FALSE(m->no_spec_guard);
    // Three entries round up to four slots, so the mask is 3 and leaves index 3 unchanged (3 & 3 =
    // 3). Only the comparison with the entry count can reject it.
    u32 k = 3;
    EXPECT_EQ(m->ops->map_lookup(m, &k), nullptr) << "slot 3 exists but is not an element";
    k = 2;
    EXPECT_NE(m->ops->map_lookup(m, &k), nullptr);
    drop(m);
}

TEST_F(bpf_arraymap, next_key_update_and_delete)
{
    bpf_map *m = make(create_rec(2, 4, 8, 4));
    ASSERT_FALSE(IS_ERR(m));
    // Without a key the walk starts at 0, the last index 3 ends it, and an index out of range (4
    // or 0xffffffff) starts it again instead of failing.
    struct {
        bool has_key;
        u32 key;
        int ret;
        u32 next;
    } nk[] = {{false, 0, 0, 0}, {true, 0, 0, 1}, {true, 2, 0, 3}, {true, 3, -ENOENT, 0}, {true, 4, 0, 0}, {true, 0xffffffff, 0, 0}};
    for (auto &c : nk) {
        u32 next = 77;
        EXPECT_EQ(m->ops->map_next_key(m, c.has_key ? &c.key : nullptr, &next), c.ret) << c.key;
        if (!c.ret) {
            EXPECT_EQ(next, c.next) << c.key;
        }
    }
    u32 k = 1;
    u64 v = 5;
    EXPECT_EQ(m->ops->map_update(m, &k, &v, BPF_NOEXIST), -EEXIST) << "every element exists";
    EXPECT_EQ(m->ops->map_update(m, &k, &v, 3), -EINVAL);
    EXPECT_EQ(m->ops->map_update(m, &k, &v, BPF_F_LOCK), -EINVAL);
    EXPECT_EQ(m->ops->map_update(m, &k, &v, BPF_EXIST), 0);
    EXPECT_EQ(*static_cast<u64 *>(m->ops->map_lookup(m, &k)), 5u);
    // The index read at every alignment of the key.
    for (u32 off = 0; off < 4; off++) {
        alignas(4) u8 buf[8];
        // 0x01000000 is 1 with its bytes reversed: a read in the wrong byte order would find
        // element 1 instead of nothing.
        for (const u32 idx : {1u, 3u, 4u, 0x01000000u}) {
            memcpy(buf + off, &idx, 4);
            EXPECT_EQ(m->ops->map_lookup(m, buf + off), idx < 4 ? m->ops->map_lookup(m, &idx) : nullptr)
                << idx << " at +" << off;
        }
    }
    k = 4;
    EXPECT_EQ(m->ops->map_update(m, &k, &v, 0), -E2BIG);
    EXPECT_EQ(m->ops->map_delete(m, &k), -EINVAL);
    drop(m);
}

TEST_F(bpf_arraymap, creation_checks)
{
    // Types 2 and 6 are the plain and the per-CPU array. Each row spoils one thing in the record,
    // so its error can be tied to that field.
    struct {
        const char *what;
        create_rec rec;
        long err;
    } cases[] = {
        {"value 4194305", create_rec(2, 4, 4194305, 1), -E2BIG},
        {"key 8", create_rec(2, 8, 4, 1), -EINVAL},
        {"mmapable per-CPU", create_rec(6, 4, 4, 1, BPF_F_MMAPABLE), -EINVAL},
        {"preserve on an array", create_rec(2, 4, 4, 1, BPF_F_PRESERVE_ELEMS), -EINVAL},
        {"node on a per-CPU array", create_rec(6, 4, 4, 1, BPF_F_NUMA_NODE), -EINVAL},
        {"flag 0x2", create_rec(2, 4, 4, 1, 0x2), -EINVAL},
        {"max entries 0", create_rec(2, 4, 4, 0), -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(create_err(c.rec), c.err) << c.what;
    // The limit itself goes through the attribute check alone, so the test needs no 4 MiB map.
    const create_rec big(2, 4, 4194304, 1);
    EXPECT_EQ(array_map_ops.map_check_attr(&big.a), 0) << "4194304 passes the check";
}

TEST_F(bpf_arraymap, direct_value_access_on_one_element_only)
{
    bpf_map *one = make(create_rec(2, 4, 12, 1));
    bpf_map *two = make(create_rec(2, 4, 12, 2));
    ASSERT_FALSE(IS_ERR(one));
    ASSERT_FALSE(IS_ERR(two));
    u64 addr = 0;
    u32 off = 0;
    // The offset is checked against the value's 12 bytes, so 11 passes and 12 fails. The address
    // given back is still the start of the value.
    EXPECT_EQ(one->ops->map_direct_value_addr(one, &addr, 11), 0);
    EXPECT_EQ(addr, reinterpret_cast<unsigned long>(arr(one)->value));
    EXPECT_EQ(one->ops->map_direct_value_addr(one, &addr, 12), -EINVAL);
    EXPECT_EQ(two->ops->map_direct_value_addr(two, &addr, 0), -ENOTSUPP);
    // This depends on addr still holding the start after the two refused calls. The reverse lookup
    // covers the padding of the rounded element, so byte 15 is in range although offset 12 was
    // refused above.
    EXPECT_EQ(one->ops->map_direct_value_meta(one, addr + 15, &off), 0) << "inside the 16-byte element";
    EXPECT_EQ(off, 15u);
    EXPECT_EQ(one->ops->map_direct_value_meta(one, addr + 16, &off), -ENOENT);
    EXPECT_EQ(one->ops->map_direct_value_meta(one, addr - 1, &off), -ENOENT);
    drop(one);
    drop(two);
}

TEST_F(bpf_arraymap, per_cpu_copies_are_rounded)
{
    // A 5-byte value is copied as 8 bytes for a CPU, so buffers must have the rounded size. The
    // comparison below covers the three extra bytes too.
    bpf_map *m = make(create_rec(6, 4, 5, 2));
    ASSERT_FALSE(IS_ERR(m));
    u32 k = 1;
    const u8 in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(percpu_array_sys_update(m, &k, in, BPF_NOEXIST), -EEXIST);
    EXPECT_EQ(percpu_array_sys_update(m, &k, in, 4), -EINVAL);
    EXPECT_EQ(percpu_array_sys_update(m, &k, in, 0), 0);
    u8 out[8] = {};
    EXPECT_EQ(percpu_array_sys_lookup(m, &k, out), 0);
    EXPECT_EQ(memcmp(in, out, 8), 0);
    k = 2;
    EXPECT_EQ(percpu_array_sys_lookup(m, &k, out), -ENOENT);
    EXPECT_EQ(percpu_array_sys_update(m, &k, in, 0), -E2BIG);
    drop(m);
}

// The inline sequence run on the interpreter: R1 the map, R2 the key.
u64 run_inline(bpf_map *m, u32 key, int *len)
{
    bpf_insn buf[16];
    *len = m->ops->map_gen_lookup(m, buf);
    prog p;
    ld64(p, 1, reinterpret_cast<unsigned long>(m));
    // The sequence reads its key through a pointer, so the key goes on the stack at R10 - 4 and R2
    // is set to that address.
    p.push_back(op(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, (s32)key));
    p.push_back(mov64(2, 10));
    p.push_back(op(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4));
    for (int i = 0; i < *len; i++)
        p.push_back(buf[i]);
    // The generated code leaves its result in R0, so exit hands back the element's address or 0.
    p.push_back(exit_());
    return run64(p);
}

TEST_F(bpf_arraymap, inline_lookup_finds_the_slot)
{
    for (bool bypass : {true, false}) {
        // The capability is back on before the sequence is generated, so the choice between 7
        // instructions and the 8 used without the bypass must come from what the map recorded at
        // creation.
        seam_capable = bypass;
        bpf_map *m = make(create_rec(2, 4, 12, 5));
        seam_capable = true;
        ASSERT_FALSE(IS_ERR(m));
        int len = 0;
        for (u32 k = 0; k < 5; k++) {
            EXPECT_EQ(run_inline(m, k, &len), reinterpret_cast<unsigned long>(m->ops->map_lookup(m, &k))) << k;
            EXPECT_EQ(len, bypass ? 7 : 8);
        }
        // Without the bypass 5 entries round up to 8 slots, so slot 5 exists and the entry count
        // must still exclude it. 0x80000000 is negative as a signed number and would pass a signed
        // bounds check.
        EXPECT_EQ(run_inline(m, 5, &len), 0u) << "past the end";
        EXPECT_EQ(run_inline(m, 0x80000000u, &len), 0u);
        drop(m);
    }
    // Arrays with this flag count as equal at different lengths, as template_equality shows, so an
    // entry count fixed in the generated code could be wrong for the map used.
    bpf_map *inner = make(create_rec(2, 4, 8, 2, BPF_F_INNER_MAP));
    ASSERT_FALSE(IS_ERR(inner));
    bpf_insn buf[16];
    EXPECT_EQ(inner->ops->map_gen_lookup(inner, buf), -EOPNOTSUPP);
    drop(inner);
}

TEST_F(bpf_arraymap, template_equality)
{
    bpf_map *ex10 = make(create_rec(2, 4, 8, 10));
    bpf_map *ex10_inner = make(create_rec(2, 4, 8, 10, BPF_F_INNER_MAP));
    bpf_map *c20 = make(create_rec(2, 4, 8, 20));
    bpf_map *c20_inner = make(create_rec(2, 4, 8, 20, BPF_F_INNER_MAP));
    bpf_map *h4 = make(create_rec(1, 4, 4, 4));
    bpf_map *h8 = make(create_rec(1, 4, 8, 4));
    // Entry counts of 10 and 20 matter for plain arrays and are ignored once both maps carry
    // BPF_F_INNER_MAP. The flag on one side only makes the maps differ.
    EXPECT_FALSE(array_map_ops.map_template_equal(ex10, c20));
    EXPECT_TRUE(array_map_ops.map_template_equal(ex10_inner, c20_inner));
    EXPECT_FALSE(array_map_ops.map_template_equal(ex10_inner, c20)) << "flags differ";
    EXPECT_FALSE(map_template_equal(h4, h8)) << "value size 8 against 4";
    for (bpf_map *m : {ex10, ex10_inner, c20, c20_inner, h4, h8})
        drop(m);
}

// The key candidates are 4 bytes long and the value candidates 8, the sizes the tests create maps
// with, so a refusal is about the kind of type and not its size. Types are added before the ones
// that refer to their ids.
struct bpf_typed_array : typed_map_env {
    u32 t_int = 0, t_ll = 0, t_pair = 0, t_quad = 0, t_data = 0, t_uint = 0;
    void SetUp() override
    {
        typed_map_env::SetUp();
        btf_test::blob bl;
        t_int = bl.int_("int", 4, 32, BTF_INT_SIGNED);
        t_uint = bl.int_("unsigned int", 4, 32);
        t_ll = bl.int_("long long", 8, 64, BTF_INT_SIGNED);
        t_pair = bl.struct_("pair", 8, {{"a", t_int, 0}, {"b", t_int, 32}});
        t_quad = bl.struct_("quad", 4, {{"q", t_uint, 0}});
        const u32 var = bl.var("g", t_ll, 1);
        t_data = bl.datasec(".data", 8, {{var, 0, 8}});
        load(bl);
    }
};

TEST_F(bpf_typed_array, key_types_arrays_take)
{
    // Key id 0 stands for void. It is accepted with a plain array, one element and a data section
    // as the value; the three rows after that one break one condition each.
    struct {
        const char *what;
        u32 type, max, key_id, value_id;
        long err;
    } cases[] = {
        {"32-bit integer key", 2, 4, t_uint, t_pair, 0},
        {"per-CPU array, 32-bit integer key", 6, 4, t_int, t_pair, 0},
        {"struct key", 2, 4, t_quad, t_pair, -EINVAL},
        {"void key, one element of a data section", 2, 1, 0, t_data, 0},
        {"void key, two elements", 2, 2, 0, t_data, -EINVAL},
        {"void key, value not a data section", 2, 1, 0, t_ll, -EINVAL},
        {"void key on a per-CPU array", 6, 1, 0, t_data, -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(create_err(typed(create_rec(c.type, 4, 8, c.max), c.key_id, c.value_id)), c.err) << c.what;
}

TEST_F(bpf_typed_array, elements_print_through_their_types)
{
    bpf_map *m = make(typed(create_rec(2, 4, 8, 4), t_uint, t_pair));
    ASSERT_FALSE(IS_ERR(m));
    const s32 v[2] = {1, -2};
    u32 k = 3;
    ASSERT_EQ(update(m, &k, v), 0);
    EXPECT_EQ(show(m, &k), "3: {1,-2,}\n");
    k = 4;
    EXPECT_EQ(show(m, &k), "") << "past the last index";
    drop(m);

    bpf_map *pc = make(typed(create_rec(6, 4, 8, 4), t_uint, t_pair));
    ASSERT_FALSE(IS_ERR(pc));
    k = 2;
    ASSERT_EQ(percpu_array_sys_update(pc, &k, v, 0), 0);
    EXPECT_EQ(show(pc, &k), "2: {\n\tcpu0: {1,-2,}\n}\n");
    drop(pc);

    // Global data has no key type: only the value shows.
    bpf_map *g = make(typed(create_rec(2, 4, 8, 1), 0, t_data));
    ASSERT_FALSE(IS_ERR(g));
    const s64 big = -5;
    k = 0;
    ASSERT_EQ(update(g, &k, &big), 0);
    const std::string text = show(g, &k);
    // A colon would mean that a key was printed. Apart from the number, the rest of the text is
    // left open.
    EXPECT_EQ(text.find(':'), std::string::npos) << text;
    EXPECT_NE(text.find("-5"), std::string::npos) << text;
    drop(g);
}

} // namespace
