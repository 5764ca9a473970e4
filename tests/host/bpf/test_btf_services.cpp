// Services on loaded types: call models, the spin-lock finder, sorted id
// sets, the context lookup and structure walks, over a user blob
// standing in for the kernel's own types.
#include "bpf/bpf_asm.h"
#include "bpf/btf_blob.h"
#include <morvu/btf_services.h>
#include <morvu/errno.h>

using namespace bpf_asm;
using namespace btf_test;

namespace {

struct btf_services : bpf_env {
    char logbuf[1024] = {};
    bpf_vlog log = {};
    void SetUp() override
    {
        bpf_env::SetUp();
        log.level = 1;
        log.user_buf = logbuf;
        log.total = sizeof(logbuf);
    }
    std::string take()
    {
        std::string s(logbuf);
        memset(logbuf, 0, sizeof(logbuf));
        log.used = 0;
        return s;
    }
};

TEST_F(btf_services, call_models)
{
    blob b;
    const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);   // 1
    const u32 l = b.int_("long long", 8, 64);             // 2
    const u32 p = b.ref(BTF_KIND_PTR, i);                 // 3
    const u32 s = b.struct_("s", 4, {{"a", i, 0}});       // 4
    const u32 e = b.enum_("e", 4, {{"A", 1}});            // 5
    const u32 c = b.ref(BTF_KIND_CONST, l);               // 6
    std::vector<u32> ids;
    ids.push_back(b.proto(i, {{"a", i}, {"b", l}, {"c", p}, {"d", e}, {"f", c}})); // 7
    ids.push_back(b.proto(0, {{"a", i}, {"a", i}, {"a", i}, {"a", i}, {"a", i}, {"a", i}, {"a", i}, {"a", i},
                              {"a", i}, {"a", i}, {"a", i}}));  // 11 arguments
    ids.push_back(b.proto(0, {{"a", i}, {"a", i}, {"a", i}, {"a", i}, {"a", i}, {"a", i}, {"a", i}, {"a", i},
                              {"a", i}, {"a", i}, {"a", i}, {"a", i}}));  // 12
    ids.push_back(b.proto(i, {{"fmt", p}, {"", 0}}));
    ids.push_back(b.proto(i, {{"v", s}}));
    ids.push_back(b.proto(s, {}));
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    auto proto = [&](int k) { return btf_type_lookup(r.b, ids[k]); };

    btf_call_model m = {};
    ASSERT_EQ(btf_call_model_build(&log, r.b, proto(0), "f", &m), 0);
    EXPECT_EQ(m.ret_size, 4);
    EXPECT_EQ(m.nr_args, 5);
    const u8 want[5] = {4, 8, 4, 4, 8};
    EXPECT_EQ(memcmp(m.arg_size, want, 5), 0);
    EXPECT_EQ(btf_call_model_build(&log, r.b, proto(1), "f", &m), 0);
    EXPECT_EQ(m.nr_args, 11);
    EXPECT_EQ(m.ret_size, 0) << "void";
    EXPECT_EQ(take(), "");
    struct {
        int k;
        const char *line;
    } refused[] = {
        {2, "The function f has 12 arguments. Too many.\n"},
        {3, "The function f with variable args is unsupported.\n"},
        {4, "The function f arg0 type STRUCT is unsupported.\n"},
        {5, "The function f return type STRUCT is unsupported.\n"},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(btf_call_model_build(&log, r.b, proto(c.k), "f", &m), -EINVAL);
        EXPECT_EQ(take(), c.line);
    }
    EXPECT_EQ(btf_call_model_build(&log, r.b, nullptr, "f", &m), 0);
    EXPECT_EQ(m.nr_args, 5);
    EXPECT_EQ(m.ret_size, 8);
    EXPECT_EQ(m.arg_size[4], 8);
}

TEST_F(btf_services, spin_locks_in_values)
{
    blob b;
    const u32 i = b.int_("int", 4, 32);
    const u32 lock = b.struct_("bpf_spin_lock", 4, {{"val", i, 0}});
    const u32 other = b.struct_("other_lock", 4, {{"val", i, 0}});
    const u32 one = b.struct_("v1", 8, {{"a", i, 0}, {"l", lock, 32}});
    const u32 two = b.struct_("v2", 8, {{"l", lock, 0}, {"m", lock, 32}});
    const u32 odd = b.struct_("v3", 8, {{"l", lock, 16}});
    const u32 none = b.struct_("v4", 8, {{"l", other, 0}, {"a", i, 32}});
    const u32 un = b.struct_("u", 4, {{"l", lock, 0}}, false, BTF_KIND_UNION);
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    EXPECT_EQ(btf_spin_lock_offset(r.b, btf_type_lookup(r.b, one)), 4);
    EXPECT_EQ(btf_spin_lock_offset(r.b, btf_type_lookup(r.b, two)), -E2BIG);
    EXPECT_EQ(btf_spin_lock_offset(r.b, btf_type_lookup(r.b, odd)), -EINVAL);
    EXPECT_EQ(btf_spin_lock_offset(r.b, btf_type_lookup(r.b, none)), -ENOENT);
    EXPECT_EQ(btf_spin_lock_offset(r.b, btf_type_lookup(r.b, un)), -EINVAL);
    EXPECT_EQ(btf_spin_lock_offset(r.b, btf_type_lookup(r.b, i)), -EINVAL);
}

TEST_F(btf_services, sorted_id_sets)
{
    for (u32 n : {0u, 1u, 2u, 1000u}) {
        std::vector<u32> mem(n + 1);
        auto *set = reinterpret_cast<btf_id_set *>(mem.data());
        set->cnt = n;
        for (u32 k = 0; k < n; k++)
            set->ids[k] = 3 * k + 5;
        for (u32 k = 0; k < n; k++) {
            EXPECT_TRUE(btf_id_set_contains(set, 3 * k + 5)) << n << " " << k;
            EXPECT_FALSE(btf_id_set_contains(set, 3 * k + 6));
        }
        EXPECT_FALSE(btf_id_set_contains(set, 0));
        EXPECT_FALSE(btf_id_set_contains(set, 4));
        EXPECT_FALSE(btf_id_set_contains(set, 3 * n + 5));
    }
}

TEST_F(btf_services, no_context_table)
{
    EXPECT_EQ(btf_prog_context_type(&log, nullptr, nullptr, 2, 0), nullptr);
    EXPECT_EQ(take(), "btf_vmmorvu is malformed\n");
}

TEST_F(btf_services, structure_walks)
{
    blob b;
    const u32 i = b.int_("int", 4, 32);                                              // 1
    const u32 ch = b.int_("char", 1, 8);                                             // 2
    const u32 inner = b.struct_("inner", 8, {{"x", i, 0}, {"y", i, 32}});           // 3
    const u32 ip = b.ref(BTF_KIND_PTR, inner);                                       // 4
    const u32 buf = b.array(ch, i, 8);                                               // 5
    const u32 flex = b.array(inner, i, 0);                                           // 6
    const u32 outer = b.struct_("outer", 32, {{"a", i, 0}, {"in", inner, 32}, {"p", ip, 96}, {"buf", buf, 128},
                                              {"n", i, 192}, {"tail", flex, 256}}); // 7
    const u32 bits = b.struct_("bits", 4, {{"f", i, 4u << 24}, {"g", i, 4u << 24 | 4}}, true); // 8
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    const btf_type_record *o = btf_type_lookup(r.b, outer);
    u32 id = 0;
    EXPECT_EQ(btf_struct_field_access(&log, r.b, o, 0, 4, 0, &id), RT_SCALAR);
    EXPECT_EQ(btf_struct_field_access(&log, r.b, o, 8, 4, 0, &id), RT_SCALAR) << "inner.y";
    EXPECT_EQ(btf_struct_field_access(&log, r.b, o, 12, 4, 0, &id), RT_BTF_ID);
    EXPECT_EQ(id, inner);
    EXPECT_EQ(btf_struct_field_access(&log, r.b, o, 18, 2, 0, &id), RT_SCALAR) << "inside buf";
    EXPECT_EQ(btf_struct_walk(&log, r.b, o, 4, 4, &id), BTF_WALK_STRUCT);
    EXPECT_EQ(id, inner);
    EXPECT_EQ(take(), "");
    struct {
        int off, size, err;
        const char *line;
    } refused[] = {
        {12, 2, -EACCES, "cannot access ptr member p with moff 12 in struct outer with off 12 size 2\n"},
        {22, 4, -EACCES, "access beyond the end of member buf (mend:24) in struct outer with off 22 size 4\n"},
        {28, 4, -EINVAL, "struct outer doesn't have field at offset 28\n"},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(btf_struct_field_access(&log, r.b, o, c.off, c.size, 0, &id), c.err) << c.off;
        EXPECT_EQ(take(), c.line);
    }
    // The flexible tail: element 2's y at 32 + 16 + 4.
    EXPECT_EQ(btf_struct_field_access(&log, r.b, o, 52, 4, 0, &id), RT_SCALAR) << take();
    const btf_type_record *in = btf_type_lookup(r.b, inner);
    EXPECT_EQ(btf_struct_field_access(&log, r.b, in, 8, 4, 0, &id), -EACCES);
    EXPECT_EQ(take(), "access beyond struct inner at off 8 size 4\n");
    EXPECT_EQ(btf_struct_field_access(&log, r.b, btf_type_lookup(r.b, i), 0, 4, 0, &id), -EINVAL);
    EXPECT_EQ(take(), "Type 'int' is not a struct\n");
    const btf_type_record *bt = btf_type_lookup(r.b, bits);
    EXPECT_EQ(btf_struct_walk(&log, r.b, bt, 0, 1, &id), BTF_WALK_SCALAR) << "a bitfield inside the access";

    EXPECT_TRUE(btf_struct_ids_match(&log, r.b, 0, outer, outer));
    EXPECT_TRUE(btf_struct_ids_match(&log, r.b, 4, outer, inner));
    EXPECT_FALSE(btf_struct_ids_match(&log, r.b, 0, outer, inner));
    EXPECT_FALSE(btf_struct_ids_match(&log, r.b, 8, outer, inner));
    take();
}

} // namespace
