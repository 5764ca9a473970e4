// Services on loaded types: call models, the spin-lock finder, sorted id
// sets, the context lookup and structure walks, over a user blob
// standing in for the kernel's own types.
#include "bpf/bpf_asm.h"
#include "bpf/btf_blob.h"
#include <morvu/bpf_iter.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/btf_services.h>
#include <morvu/errno.h>

using namespace bpf_asm;
using namespace btf_test;

namespace {

// Runs the services over blobs built by hand and checks return codes, filled records and exact log
// text. The fixture owns one log buffer, and take() hands back what was written and empties it, so
// an expected line covers the calls since the last read. A test that needs types loads its blob
// first, keeps the ids returned while building, and looks records up through the load result,
// which must stay alive meanwhile. Function checks wrap a FUNC id in a small program record.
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
        // The copy is made before the wipe, and used must return to 0 as well, or the next message
        // would be written behind leading zeros and read as empty.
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
    // The sizes come out as 4, 8, 4, 4, 8: the pointer and the enum take 4 bytes, and the const
    // argument is measured through its qualifier.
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
    // k picks a prototype from ids. Eleven arguments passed just above, so twelve is the first
    // refused count. A struct by value is refused both as argument and as result, with arguments
    // numbered from 0.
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
    // With no prototype the model falls back to five 8-byte arguments and an 8-byte result, and
    // the call succeeds.
    EXPECT_EQ(btf_call_model_build(&log, r.b, nullptr, "f", &m), 0);
    EXPECT_EQ(m.nr_args, 5);
    EXPECT_EQ(m.ret_size, 8);
    EXPECT_EQ(m.arg_size[4], 8);
}

TEST_F(btf_services, spin_locks_in_values)
{
    blob b;
    const u32 i = b.int_("int", 4, 32);
    // The lock is recognised by its struct name: other_lock has the same layout and does not
    // count.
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
    // The result is a byte offset, so bit 32 gives 4. Two locks give -E2BIG and none gives
    // -ENOENT. A lock at bit 16 is byte 2, not aligned to its 4 bytes, though the loader accepts
    // the struct. A union is refused even when it holds a lock.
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
        // A set is a count followed by its ids, so n ids need n + 1 words; for n = 0 only the
        // count is there.
        std::vector<u32> mem(n + 1);
        auto *set = reinterpret_cast<btf_id_set *>(mem.data());
        set->cnt = n;
        // Ids ascend as 5, 8, 11, the sorted order the lookup relies on. The gaps make 3k + 6 a
        // miss beside each hit, while 4 and 3n + 5 probe just below the first and just past the
        // last.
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
    // This test sets no kernel types, so the lookup returns null and logs one line, which turns up
    // again below where a pointer argument is tried as a context.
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
    // In bytes: a at 0, in at 4 to 12, p at 12, buf at 16 to 24, n at 24 to 28, a hole up to 32,
    // and tail starting where the struct's size ends. The accesses below are chosen against these
    // borders.
    const u32 outer = b.struct_("outer", 32, {{"a", i, 0}, {"in", inner, 32}, {"p", ip, 96}, {"buf", buf, 128},
                                              {"n", i, 192}, {"tail", flex, 256}}); // 7
    const u32 bits = b.struct_("bits", 4, {{"f", i, 4u << 24}, {"g", i, 4u << 24 | 4}}, true); // 8
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    const btf_type_record *o = btf_type_lookup(r.b, outer);
    u32 id = 0;
    EXPECT_EQ(btf_struct_field_access(&log, r.b, o, 0, 4, 0, &id), RT_SCALAR);
    // in starts at 4 and y is 4 bytes into it. Reading the pointer member at 12 gives RT_BTF_ID
    // instead and sets id to the struct it points to.
    EXPECT_EQ(btf_struct_field_access(&log, r.b, o, 8, 4, 0, &id), RT_SCALAR) << "inner.y";
    EXPECT_EQ(btf_struct_field_access(&log, r.b, o, 12, 4, 0, &id), RT_BTF_ID);
    EXPECT_EQ(id, inner);
    EXPECT_EQ(btf_struct_field_access(&log, r.b, o, 18, 2, 0, &id), RT_SCALAR) << "inside buf";
    // One walk step stops where a nested struct begins and reports its id, without going on to the
    // x that shares byte 4.
    EXPECT_EQ(btf_struct_walk(&log, r.b, o, 4, 4, &id), BTF_WALK_STRUCT);
    EXPECT_EQ(id, inner);
    EXPECT_EQ(take(), "");
    // Two bytes cannot load the 4-byte pointer; 22 + 4 = 26 runs past buf's end at 24; and 28
    // falls in the hole after n.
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
    // inner has no zero-length array at its end, so byte 8 is outside it. outer allowed offset 52,
    // beyond its 32 bytes, because of tail.
    EXPECT_EQ(btf_struct_field_access(&log, r.b, in, 8, 4, 0, &id), -EACCES);
    EXPECT_EQ(take(), "access beyond struct inner at off 8 size 4\n");
    EXPECT_EQ(btf_struct_field_access(&log, r.b, btf_type_lookup(r.b, i), 0, 4, 0, &id), -EINVAL);
    EXPECT_EQ(take(), "Type 'int' is not a struct\n");
    const btf_type_record *bt = btf_type_lookup(r.b, bits);
    EXPECT_EQ(btf_struct_walk(&log, r.b, bt, 0, 1, &id), BTF_WALK_SCALAR) << "a bitfield inside the access";

    // A struct matches at offset 0 with its own id, or at the offset where a nested one begins.
    // Offset 0 of outer is the int a, and offset 8 is the middle of inner, so neither leads to
    // inner.
    EXPECT_TRUE(btf_struct_ids_match(&log, r.b, 0, outer, outer));
    EXPECT_TRUE(btf_struct_ids_match(&log, r.b, 4, outer, inner));
    EXPECT_FALSE(btf_struct_ids_match(&log, r.b, 0, outer, inner));
    EXPECT_FALSE(btf_struct_ids_match(&log, r.b, 8, outer, inner));
    take();
}

// ---- global functions, extensions and BTF-typed contexts ----

u32 func(blob &b, const char *name, u32 proto, u32 linkage = 1)
{
    return b.rec(b.str(name), info(BTF_KIND_FUNC, linkage), proto);
}

// A program whose subprogram 0 is described by one function record.
struct typed_prog {
    bpf_prog_auxrec aux = {};
    bpf_func_info fi = {};
    bpf_func_flags ff = {};
    bpf_prog prog = {}; // last: it ends in its instructions
    // The record pointers lead to this object's own fields, so a copy would still refer to the
    // first object. b is borrowed and has to outlive it.
    typed_prog(btf *b, u32 type_id, bool global = true)
    {
        prog.aux = &aux;
        aux.owner = &prog;
        aux.prog_btf = b;
        aux.func_info = &fi;
        aux.func_info_flags = &ff;
        aux.func_info_count = 1;
        fi.type_id = type_id;
        ff.linkage = global ? 1 : 0;
    }
};

// Adds a verifier context and functions that each suit one check. The first argument is in
// regs[1], called R1 in the log.
struct global_funcs : btf_services {
    bpf_verify_ctx *ctx = nullptr;
    bpf_tracked_reg regs[BPF_REG_COUNT] = {};
    load_result r;
    u32 f = 0, g = 0, h = 0, k = 0, st = 0, i = 0;
    void SetUp() override
    {
        btf_services::SetUp();
        ctx = static_cast<bpf_verify_ctx *>(calloc(1, sizeof(bpf_verify_ctx)));
        // This log has its own write position but shares logbuf with the fixture's log. Read it
        // through logged(), since take() would rewind the other position.
        ctx->log.level = 1;
        ctx->log.user_buf = logbuf;
        ctx->log.total = sizeof(logbuf);
        blob b;
        i = b.int_("int", 4, 32, BTF_INT_SIGNED);
        const u32 p = b.ref(BTF_KIND_PTR, i);
        const u32 e = b.enum_("e", 4, {{"A", 1}});
        // f passes the checks; g takes a pointer, h returns nothing, k has six arguments where
        // five is the limit, and st is static.
        f = func(b, "f", b.proto(i, {{"a", i}, {"b", b.ref(BTF_KIND_CONST, e)}}));
        g = func(b, "g", b.proto(i, {{"x", p}}));
        h = func(b, "h", b.proto(0, {{"a", i}}));
        k = func(b, "k", b.proto(i, {{"a", i}, {"a", i}, {"a", i}, {"a", i}, {"a", i}, {"a", i}}));
        st = func(b, "st", b.proto(i, {}), 0);
        parse(r, b.bytes());
        ASSERT_EQ(r.err, 0) << r.log;
    }
    void TearDown() override
    {
        free(ctx);
        btf_services::TearDown();
    }
    std::string logged()
    {
        std::string s(logbuf);
        memset(logbuf, 0, sizeof(logbuf));
        ctx->log.used = 0;
        return s;
    }
};

TEST_F(global_funcs, preparing_arguments_from_the_prototype)
{
    {
        typed_prog tp(r.b, f);
        ctx->prog = &tp.prog;
        regs[1].type = regs[2].type = 0;
        EXPECT_EQ(btf_global_func_args_prepare(ctx, 0, regs), 0);
        EXPECT_EQ(regs[1].type, RT_SCALAR);
        EXPECT_EQ(regs[2].type, RT_SCALAR) << "an enumeration behind a qualifier";
        EXPECT_EQ(logged(), "Validating f() func#0...\n");
    }
    // The log shows how far each row got. Rows without the Validating line fail earlier: a
    // function not marked global, id 0 with no function type behind it, and id 1, which is the
    // int. A pointer is first tried as a context, which logs its own line before the argument is
    // refused.
    struct {
        u32 id;
        bool global, unreliable;
        int err;
        const char *log;
    } cases[] = {
        {g, true, false, -EINVAL, "Validating g() func#0...\nbtf_vmmorvu is malformed\n"
                                  "Arg#0 type PTR in g() is not supported yet.\n"},
        {h, true, false, -EINVAL,
         "Validating h() func#0...\nGlobal function h() doesn't return scalar. Only those are supported.\n"},
        {k, true, false, -EINVAL, "Validating k() func#0...\nGlobal function k() with 6 > 5 args. Buggy compiler.\n"},
        {f, false, false, -EFAULT, "Verifier bug\n"},
        {0, true, false, -EFAULT, "Global functions need valid BTF\n"},
        {1, true, false, -EFAULT, "BTF of func#0 doesn't point to KIND_FUNC\n"},
        {f, true, true, -EFAULT, "Validating f() func#0...\nVerifier bug in function f()\n"},
    };
    for (const auto &c : cases) {
        typed_prog tp(r.b, c.id, c.global);
        tp.ff.unreliable = c.unreliable;
        ctx->prog = &tp.prog;
        EXPECT_EQ(btf_global_func_args_prepare(ctx, 0, regs), c.err) << c.log;
        EXPECT_EQ(logged(), c.log);
    }
}

TEST_F(global_funcs, matching_a_call_marks_a_misfit_for_good)
{
    typed_prog tp(r.b, f);
    ctx->prog = &tp.prog;
    regs[1].type = regs[2].type = RT_SCALAR;
    EXPECT_EQ(btf_global_func_args_match(ctx, 0, regs), 0);
    // f takes an int and an enum, so both registers must be scalars and a context pointer is a
    // misfit. The mark is kept in the program's function flags, so correct registers fail
    // afterwards too, and silently.
    regs[2].type = RT_CTX;
    EXPECT_EQ(btf_global_func_args_match(ctx, 0, regs), -EINVAL);
    EXPECT_EQ(logged(), "R2 is not a scalar\n");
    EXPECT_EQ(tp.ff.unreliable, 1);
    regs[2].type = RT_SCALAR;
    EXPECT_EQ(btf_global_func_args_match(ctx, 0, regs), -EINVAL) << "unreliable from now on";
    EXPECT_EQ(logged(), "");

    struct {
        u32 id;
        u32 r1;
        int err;
        const char *log;
    } cases[] = {
        {g, RT_SCALAR, -EINVAL, "R1 is not a pointer\n"},
        {g, RT_CTX, -EINVAL, "btf_vmmorvu is malformed\nUnrecognized arg#0 type PTR\n"},
        {k, RT_SCALAR, -EINVAL, "Function k has 6 > 5 args\n"},
        {0, RT_SCALAR, -EFAULT, ""},
        {i, RT_SCALAR, -EFAULT, "BTF of func#0 doesn't point to KIND_FUNC\n"},
    };
    for (const auto &c : cases) {
        // A new program for each row, or the mark left by one row would decide the next.
        typed_prog t(r.b, c.id);
        ctx->prog = &t.prog;
        regs[1].type = c.r1;
        EXPECT_EQ(btf_global_func_args_match(ctx, 0, regs), c.err) << c.log;
        EXPECT_EQ(logged(), c.log);
        // A call that does not fit gives -EINVAL and sets the mark; a type id that is not a
        // function gives -EFAULT and leaves it clear.
        EXPECT_EQ(t.ff.unreliable, c.err == -EINVAL) << c.log;
    }
    typed_prog none(r.b, f);
    none.aux.func_info = nullptr;
    ctx->prog = &none.prog;
    EXPECT_EQ(btf_global_func_args_match(ctx, 0, regs), -EINVAL);
}

TEST_F(btf_services, extension_prototypes_must_match_the_target)
{
    blob b;
    const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);
    const u32 ll = b.int_("long long", 8, 64);
    const u32 pi = b.ref(BTF_KIND_PTR, i);
    // Two structs with the same layout and different names, so only the name can tell them apart.
    const u32 sa = b.struct_("a", 4, {{"x", i, 0}});
    const u32 sb = b.struct_("b", 4, {{"x", i, 0}});
    // Differs from pa2 only by the const on the pointee, which the comparison ignores.
    const u32 pa = b.ref(BTF_KIND_PTR, b.ref(BTF_KIND_CONST, sa));
    const u32 pa2 = b.ref(BTF_KIND_PTR, sa);
    const u32 pb = b.ref(BTF_KIND_PTR, sb);
    const u32 f = func(b, "f", b.proto(i, {{"a", i}, {"b", i}}));
    const u32 f2 = func(b, "f2", b.proto(i, {{"a", i}, {"b", i}}));
    const u32 fs = func(b, "fs", b.proto(i, {{"a", i}, {"b", i}}), 0);
    const u32 one = func(b, "one", b.proto(i, {{"a", i}}));
    const u32 vret = func(b, "vret", b.proto(0, {{"a", i}, {"b", i}}));
    const u32 mp = func(b, "mp", b.proto(i, {{"a", i}, {"b", pi}}));
    const u32 ml = func(b, "ml", b.proto(i, {{"a", i}, {"b", ll}}));
    const u32 xa = func(b, "xa", b.proto(i, {{"c", pa}}));
    const u32 xa2 = func(b, "xa2", b.proto(i, {{"c", pa2}}));
    const u32 xb = func(b, "xb", b.proto(i, {{"c", pb}}));
    const u32 xi = func(b, "xi", b.proto(i, {{"c", pi}}));
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    // Linkage is checked on both sides, and the message names the function that is static. vret
    // returns void, shown as UNKNOWN. xi takes a pointer to int and is the one named in either
    // order. The last row passes the int where a function belongs and fails without a line.
    struct {
        u32 ext, target;
        int err;
        const char *line;
    } cases[] = {
        {f, f2, 0, ""},
        {xa, xa2, 0, ""},
        {fs, f2, -EINVAL, "fs() is not a global function\n"},
        {f, fs, -EINVAL, "fs() is not a global function\n"},
        {f, one, -EINVAL, "f() has 2 args while one() has 1 args\n"},
        {f, vret, -EINVAL, "Return type INT of f() doesn't match type UNKNOWN of vret()\n"},
        {f, mp, -EINVAL, "arg1 in f() is INT while mp() has PTR\n"},
        {f, ml, -EINVAL, "arg1 in f() has size 4 while ml() has 8\n"},
        {xa, xb, -EINVAL, "arg0 xa(struct a *) doesn't match xb(struct b *)\n"},
        {xi, xa, -EINVAL, "arg0 in xi() is not a pointer to context\n"},
        {xa, xi, -EINVAL, "arg0 in xi() is not a pointer to context\n"},
        {i, f, -EFAULT, ""},
    };
    for (const auto &c : cases) {
        typed_prog ext(r.b, c.ext);
        EXPECT_EQ(btf_extension_type_match(&log, &ext.prog, r.b, btf_type_lookup(r.b, c.target)), c.err) << c.line;
        EXPECT_EQ(take(), c.line);
    }
    typed_prog bare(r.b, f);
    bare.aux.func_info = nullptr;
    EXPECT_EQ(btf_extension_type_match(&log, &bare.prog, r.b, btf_type_lookup(r.b, f2)), -EINVAL);
    EXPECT_EQ(take(), "Program extension requires BTF\n");
}

TEST_F(btf_services, context_of_programs_attached_to_typed_functions)
{
    blob b;
    const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);
    const u32 c = b.int_("char", 1, 8, BTF_INT_CHAR);
    const u32 s = b.struct_("s", 4, {{"x", i, 0}});
    const u32 ps = b.ref(BTF_KIND_PTR, s);
    // Each argument has an 8-byte slot, so a is at offset 0, p at 8 and val at 40; the six end at
    // 48, the slot of the return value.
    const u32 proto = b.proto(i, {{"a", i}, {"p", ps}, {"q", b.ref(BTF_KIND_PTR, i)},
                                  {"str", b.ref(BTF_KIND_PTR, b.ref(BTF_KIND_CONST, c))},
                                  {"v", b.ref(BTF_KIND_PTR, 0)}, {"val", s}});
    const u32 ptr_ret = b.proto(ps, {{"a", i}});
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    // A global that outlives this test's types, so it is cleared at the end before r is destroyed.
    bpf_kernel_btf = r.b;
    bpf_prog prog = {};
    bpf_prog_auxrec aux = {};
    prog.aux = &aux;
    aux.attach_fn_name = "tf";
    aux.attach_fn_proto = btf_type_lookup(r.b, proto);
    const std::string ptr_line = "func 'tf' arg1 has btf_id " + std::to_string(s) + " type STRUCT 's'\n";
    const char *want_ptr = ptr_line.c_str();
    // With attach 24 there is no result to read, so offset 48 counts as a seventh argument, while
    // 25 and 26 read the int result there. 56 is one slot further and refused. p becomes a typed
    // pointer to s; pointers to const char and to void stay scalars; the pointer to int is refused
    // with its register type already set.
    struct {
        u32 attach;
        int off;
        bool ok;
        u32 reg_type;
        const char *line;
    } cases[] = {
        {24, 4, false, RT_SCALAR, "func 'tf' offset 4 is not multiple of 8\n"},
        {24, 0, true, RT_SCALAR, ""},
        {24, 8, true, RT_BTF_ID, want_ptr},
        {24, 16, false, RT_BTF_ID, "func 'tf' arg2 type INT is not a struct\n"},
        {24, 24, true, RT_SCALAR, ""},
        {24, 32, true, RT_SCALAR, ""},
        {24, 40, false, RT_SCALAR, "func 'tf' arg5 'val' has type STRUCT. Only pointer access is allowed\n"},
        {24, 48, false, RT_SCALAR, "func 'tf' doesn't have 7-th argument\n"},
        {25, 48, true, RT_SCALAR, ""},
        {26, 48, true, RT_SCALAR, ""},
        {25, 56, false, RT_SCALAR, "func 'tf' doesn't have 8-th argument\n"},
    };
    for (const auto &cs : cases) {
        prog.expected_attach = cs.attach;
        bpf_ctx_access_info ai = {RT_SCALAR, 0, 0, &log};
        EXPECT_EQ(btf_context_access_check(cs.off, 8, 0, &prog, &ai), cs.ok) << cs.off << " " << cs.line;
        EXPECT_EQ(ai.reg_type, cs.reg_type) << cs.off;
        EXPECT_EQ(take(), cs.line);
        if (cs.reg_type == RT_BTF_ID && cs.ok) {
            EXPECT_EQ(ai.btf_id, s);
        }
    }
    // fmod_ret may change only an integer result.
    aux.attach_fn_proto = btf_type_lookup(r.b, ptr_ret);
    prog.expected_attach = 26;
    bpf_ctx_access_info ai = {RT_SCALAR, 0, 0, &log};
    // One argument puts the result at offset 8, and here it is a pointer.
    EXPECT_FALSE(btf_context_access_check(8, 8, 0, &prog, &ai));
    EXPECT_EQ(take(), "ret type PTR not allowed for fmod_ret\n");
    // Without a prototype: five plain arguments, and fexit's result.
    aux.attach_fn_proto = nullptr;
    prog.expected_attach = 25;
    // Five slots end at 40, so 32 is the last argument and 40 the result, which 25 may read and 26
    // may not when no prototype gives its type.
    EXPECT_TRUE(btf_context_access_check(32, 8, 0, &prog, &ai));
    EXPECT_TRUE(btf_context_access_check(40, 8, 0, &prog, &ai));
    prog.expected_attach = 26;
    EXPECT_FALSE(btf_context_access_check(40, 8, 0, &prog, &ai));
    // A table entry names the register type of a pointer argument.
    aux.attach_fn_proto = btf_type_lookup(r.b, proto);
    prog.expected_attach = 24;
    // Each entry is a byte offset, a register type and a type id. Offset 16 was refused above as a
    // pointer to int; its entry now decides and supplies id 77.
    const bpf_iter_ctx_arg args[] = {{8, RT_RDONLY_BUF_OR_NULL, 0}, {16, RT_BTF_ID_OR_NULL, 77}};
    aux.ctx_args = args;
    aux.ctx_arg_cnt = 2;
    ai = {RT_SCALAR, 0, 0, &log};
    EXPECT_TRUE(btf_context_access_check(8, 8, 0, &prog, &ai));
    EXPECT_EQ(ai.reg_type, RT_RDONLY_BUF_OR_NULL);
    EXPECT_TRUE(btf_context_access_check(16, 8, 0, &prog, &ai));
    EXPECT_EQ(ai.reg_type, RT_BTF_ID_OR_NULL);
    EXPECT_EQ(ai.btf_id, 77u);
    EXPECT_EQ(take(), "");
    // Attached to a program: its context comes from the kernel's table.
    aux.ctx_arg_cnt = 0;
    bpf_prog tgt = {};
    bpf_prog_auxrec taux = {};
    tgt.aux = &taux;
    tgt.prog_type = 6;
    taux.prog_btf = r.b;
    aux.target_prog = &tgt;
    EXPECT_FALSE(btf_context_access_check(8, 8, 0, &prog, &ai));
    EXPECT_EQ(take(), "btf_vmmorvu is malformed\n");
    bpf_kernel_btf = nullptr;
}

} // namespace
