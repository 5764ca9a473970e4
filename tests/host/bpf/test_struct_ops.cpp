// struct_ops maps: creation refused without the kernel's types, and the
// element's checks, states and references on a test descriptor whose
// types come from a blob standing in for the kernel's.
#include "bpf/btf_blob.h"
#include "bpf/map_fixture.h"
#include <morvu/bpf_struct_ops.h>
#include <morvu/bpf_verifier.h>

using namespace btf_test;
using namespace bpf_maps_test;

namespace {

// Runs the single element of a struct_ops map through creation, update, lookup and delete, using a
// small type blob and a descriptor built in SetUp. The descriptor's callbacks note their calls in
// the global owner, where the tests read them back. Nothing is published until install() sets the
// two kernel globals, so a test can first see the answers given without types. After that create()
// makes the map, an update registers the table and a delete unregisters it, while the map's
// reference count shows whether the registration still holds it.
constexpr u32 STRUCT_OPS = 26;

// What the callbacks saw and what they answer: reg_result is returned by the next registration,
// and kdata keeps the table address so a test can take and drop references as the owner would.
struct fake_owner {
    int regs = 0, unregs = 0, reg_result = 0;
    const void *kdata = nullptr;
};
// Global because the callbacks get no context pointer; SetUp resets it for each test.
fake_owner owner;

int fake_reg(void *kdata)
{
    // Counted even when reg_result makes the registration fail.
    owner.regs++;
    owner.kdata = kdata;
    return owner.reg_result;
}
void fake_unreg(void *) { owner.unregs++; }

// The table: {int (*fn)(int); struct module *owner; int flags;} with a
// 4-byte hole at its end; the value puts the 8-byte header before it.
struct struct_ops_env : map_env {
    load_result kernel;
    bpf_struct_ops_desc desc = {};
    u32 value_id = 0;
    void SetUp() override
    {
        map_env::SetUp();
        owner = {};
        blob b;
        // Each builder call returns a type id, so types are added before the ones that refer to
        // them.
        const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);
        const u32 fp = b.ref(BTF_KIND_PTR, b.proto(i, {{"a", i}}));
        const u32 mp = b.ref(BTF_KIND_PTR, b.struct_("module", 4, {{"x", i, 0}}));
        // Member offsets are in bits. Pointers take 4 bytes here, so fn, owner and flags end at
        // byte 12, and the size of 16 leaves bytes 12 to 15 as the hole.
        const u32 table = b.struct_("test_ops", 16, {{"fn", fp, 0}, {"owner", mp, 32}, {"flags", i, 64}});
        // The table starts at bit 64, byte 8, and 8 + 16 gives the value size of 24.
        value_id = b.struct_("bpf_struct_ops_test_ops", 24, {{"refcnt", i, 0}, {"state", i, 32}, {"data", table, 64}});
        parse(kernel, b.bytes());
        ASSERT_EQ(kernel.err, 0) << kernel.log;
        desc.name = "test_ops";
        desc.type_id = table;
        desc.value_id = value_id;
        // The descriptor points into the parsed types, so kernel has to live as long as desc; both
        // are fixture members.
        desc.type = btf_type_lookup(kernel.b, table);
        desc.value_type = btf_type_lookup(kernel.b, value_id);
        desc.reg = fake_reg;
        desc.unreg = fake_unreg;
    }
    void TearDown() override
    {
        // Both globals point into this fixture, which is destroyed after the test, so they must
        // not outlive it.
        bpf_kernel_btf = nullptr;
        bpf_struct_ops_descs[0] = nullptr;
        map_env::TearDown();
    }
    void install()
    {
        bpf_kernel_btf = kernel.b;
        bpf_struct_ops_descs[0] = &desc;
    }
    // A valid creation record by default; another vsize gives a mismatch with the 24-byte value
    // type.
    create_rec rec(u32 vsize = 24) const
    {
        return create_rec(STRUCT_OPS, 4, vsize, 1).set(bpf_attr_off::btf_kernel_value_type_id, value_id);
    }
    // A map straight from the type's create, as the map layer would hold it.
    bpf_map *create()
    {
        create_rec r = rec();
        bpf_map *m = bpf_struct_ops_map_ops.map_create(&r.a);
        if (IS_ERR(m))
            return m;
        m->ops = &bpf_struct_ops_map_ops;
        m->map_type = STRUCT_OPS;
        m->kernel_value_type_ref = value_id;
        // This one reference belongs to the test: the count reads 1 while the element is idle and
        // 2 once it is registered.
        atomic64_set(&m->refcnt, 1);
        return m;
    }
    static void release(bpf_map *m)
    {
        bpf_map_put(m);
        // Runs the work queued so far, so anything the put deferred happens before the test goes
        // on.
        seam_workqueue_run();
    }
};

// Mirrors the blob's layout: fn at byte 8, owner at 12, flags at 16. The hole at 20 is a named
// field so that a test can set bytes that would otherwise be padding.
struct value {
    u32 refcnt = 0, state = 0;
    u32 fn = 0, owner = 0, flags = 0, hole = 0;
};
static_assert(sizeof(value) == 24);

TEST_F(struct_ops_env, creation_needs_privilege_then_the_kernel_types)
{
    EXPECT_EQ(create_err(rec()), -ENOTSUPP) << "no kernel types here";
    seam_capable = false;
    // The types are still absent, so -EPERM here shows that the privilege is tested before the
    // type lookup.
    EXPECT_EQ(create_err(rec()), -EPERM);
    seam_capable = true;
    struct {
        const char *what;
        create_rec r;
    } bad[] = {
        {"key size", create_rec(STRUCT_OPS, 8, 24, 1).set(bpf_attr_off::btf_kernel_value_type_id, 7)},
        {"entries", create_rec(STRUCT_OPS, 4, 24, 2).set(bpf_attr_off::btf_kernel_value_type_id, 7)},
        {"flags", create_rec(STRUCT_OPS, 4, 24, 1, 1).set(bpf_attr_off::btf_kernel_value_type_id, 7)},
        {"no value type", create_rec(STRUCT_OPS, 4, 24, 1)},
    };
    // Each record breaks one rule. The value type id 7 only has to be nonzero, since no types are
    // installed yet.
    for (auto &c : bad)
        EXPECT_EQ(bpf_struct_ops_map_ops.map_check_attr(&c.r.a), -EINVAL) << c.what;
    EXPECT_EQ(bpf_struct_ops_find(desc.type_id), nullptr);

    install();
    EXPECT_EQ(bpf_struct_ops_find(desc.type_id), &desc);
    EXPECT_EQ(bpf_struct_ops_find(0), nullptr);
    create_rec wrong_id = rec();
    // The value struct was the last type added, so the next id names nothing in the blob.
    wrong_id.set(bpf_attr_off::btf_kernel_value_type_id, value_id + 1);
    EXPECT_EQ(PTR_ERR(bpf_struct_ops_map_ops.map_create(&wrong_id.a)), -ENOTSUPP);
    // The type is found, but 20 bytes do not match its size of 24.
    create_rec wrong_size = rec(20);
    EXPECT_EQ(PTR_ERR(bpf_struct_ops_map_ops.map_create(&wrong_size.a)), -EINVAL);
}

TEST_F(struct_ops_env, keys_and_program_lookups)
{
    install();
    bpf_map *m = create();
    ASSERT_FALSE(IS_ERR(m));
    // Starts at 5 so that a key of 0 proves the call wrote it.
    u32 next = 5, zero = 0, one = 1;
    EXPECT_EQ(m->ops->map_next_key(m, nullptr, &next), 0);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(m->ops->map_next_key(m, &zero, &next), -ENOENT);
    // Key 0 ends the walk, while a key outside the one-entry range still gets an answer.
    EXPECT_EQ(m->ops->map_next_key(m, &one, &next), 0);
    EXPECT_EQ(PTR_ERR(m->ops->map_lookup(m, &zero)), -EINVAL) << "programs never see the table";
    value out;
    out.state = out.refcnt = out.fn = 0xffffffff;
    EXPECT_EQ(bpf_struct_ops_map_sys_lookup(m, &zero, &out), 0);
    EXPECT_EQ(memchr_inv(&out, 0, sizeof(out)), nullptr) << "an unused element reads as zero";
    EXPECT_EQ(bpf_struct_ops_map_sys_lookup(m, &one, &out), -ENOENT);
    release(m);
}

TEST_F(struct_ops_env, bad_values_are_refused_before_anything_changes)
{
    install();
    bpf_map *m = create();
    ASSERT_FALSE(IS_ERR(m));
    u32 zero = 0, one = 1;
    // An all-zero value is acceptable here, so each case below fails only for the field it sets.
    value v;
    EXPECT_EQ(m->ops->map_update(m, &zero, &v, 1), -EINVAL) << "flags";
    EXPECT_EQ(m->ops->map_update(m, &one, &v, 0), -E2BIG) << "key";
    struct {
        const char *what;
        u32 value::*field;
    } cases[] = {
        {"padding hole of the table", &value::hole},
        {"reference count", &value::refcnt},
        {"state", &value::state},
        {"owner must be left to the kernel", &value::owner},
        {"a plain member must be zero", &value::flags},
    };
    for (auto &c : cases) {
        value bad;
        bad.*c.field = 1;
        EXPECT_EQ(m->ops->map_update(m, &zero, &bad, 0), -EINVAL) << c.what;
        value out;
        ASSERT_EQ(bpf_struct_ops_map_sys_lookup(m, &zero, &out), 0);
        EXPECT_EQ(out.state, 0u) << c.what;
        // Looks at the stored bytes behind the lookup, so a partly copied value would show even if
        // the lookup returned zeros.
        EXPECT_EQ(memchr_inv(reinterpret_cast<bpf_struct_ops_map *>(m)->uvalue, 0, 24), nullptr) << c.what;
    }
    // Every refusal came before the registration callback.
    EXPECT_EQ(owner.regs, 0);
    release(m);
}

TEST_F(struct_ops_env, an_element_goes_from_update_to_delete_once)
{
    install();
    bpf_map *m = create();
    ASSERT_FALSE(IS_ERR(m));
    u32 zero = 0;
    value v;
    ASSERT_EQ(m->ops->map_update(m, &zero, &v, 0), 0);
    EXPECT_EQ(owner.regs, 1);
    EXPECT_EQ(atomic64_read(&m->refcnt), 2) << "registration holds the map";
    u32 mark;
    // Byte 4 of the table is its owner member. The update insists on zero there, so the mark was
    // written by the map itself.
    memcpy(&mark, static_cast<const u8 *>(owner.kdata) + 4, 4);
    EXPECT_EQ(mark, BPF_STRUCT_OPS_OWNER_MARK);
    value out;
    ASSERT_EQ(bpf_struct_ops_map_sys_lookup(m, &zero, &out), 0);
    EXPECT_EQ(out.state, (u32)BPF_STRUCT_OPS_STATE_INUSE);
    EXPECT_EQ(out.refcnt, 1u);
    EXPECT_EQ(m->ops->map_update(m, &zero, &v, 0), -EBUSY);

    // The owner's references keep the table after a delete.
    EXPECT_TRUE(bpf_struct_ops_ref_get(owner.kdata));
    // The table count goes 1 after the update, 2 with the reference above, and back to 1 here. It
    // has not reached zero, so the map's count stays at 2 until the put below.
    EXPECT_EQ(m->ops->map_delete(m, &zero), 0);
    EXPECT_EQ(owner.unregs, 1);
    EXPECT_EQ(m->ops->map_delete(m, &zero), -EINPROGRESS);
    EXPECT_EQ(m->ops->map_update(m, &zero, &v, 0), -EBUSY) << "never reused";
    EXPECT_EQ(atomic64_read(&m->refcnt), 2);
    bpf_struct_ops_ref_put(owner.kdata);
    EXPECT_EQ(atomic64_read(&m->refcnt), 1) << "the last table reference drops the map's";
    EXPECT_FALSE(bpf_struct_ops_ref_get(owner.kdata)) << "no reference from zero";
    EXPECT_EQ(atomic64_read(&m->refcnt), 1);
    release(m);
}

TEST_F(struct_ops_env, a_refused_registration_resets_the_element)
{
    install();
    bpf_map *m = create();
    ASSERT_FALSE(IS_ERR(m));
    u32 zero = 0;
    value v;
    owner.reg_result = -EEXIST;
    // The callback's own error reaches the caller.
    EXPECT_EQ(m->ops->map_update(m, &zero, &v, 0), -EEXIST);
    EXPECT_EQ(atomic64_read(&m->refcnt), 1) << "the map reference given back";
    // Nothing is in use after the refusal, unlike after a real delete, where a second delete gives
    // -EINPROGRESS.
    EXPECT_EQ(m->ops->map_delete(m, &zero), -ENOENT);
    owner.reg_result = 0;
    EXPECT_EQ(m->ops->map_update(m, &zero, &v, 0), 0) << "the element is initial again";
    EXPECT_EQ(m->ops->map_delete(m, &zero), 0);
    release(m);
}

} // namespace
