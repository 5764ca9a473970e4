// Map objects and the element commands on map records: the create
// record's checks, ids, locked-memory charging, the element flags and file
// modes, freeze, next key from the start, per-CPU value rounding and the
// default batch routines.
#include <gtest/gtest.h>
#include "map_fixture.h"
#include <morvu/idr.h>
#include <morvu/netdevice.h>
#include <morvu/nsproxy.h>

using namespace bpf_maps_test;

namespace {

struct bpf_map_cmds : map_env {};

TEST_F(bpf_map_cmds, create_refuses_bad_records)
{
    using namespace bpf_attr_off;
    // Other cases may leave devices behind: bind to an index none has.
    u32 no_dev = 1;
    for (net_device *d; (d = dev_get_by_index(get_current()->ns_proxy->net_ns, (int)no_dev)) != nullptr; no_dev++)
        dev_put(d);
    struct {
        const char *what;
        create_rec rec;
        long err;
    } cases[] = {
        {"read-only and write-only", create_rec(1, 4, 4, 8, 0x18), -EINVAL},
        {"type 7 has no table", create_rec(7, 4, 4, 8), -EINVAL},
        {"type 28 is past the table", create_rec(28, 4, 4, 8), -EINVAL},
        {"type 0", create_rec(0, 4, 4, 8), -EINVAL},
        {"16-character name", create_rec(1, 4, 4, 8).name("abcdefghijklmnop", 16), -EINVAL},
        {"name with a dash", create_rec(1, 4, 4, 8).name("a-b", 3), -EINVAL},
        {"memory node 1", create_rec(1, 4, 4, 8, 0x4).set(numa_node, 1), -EINVAL},
        {"key type without value type", create_rec(1, 4, 4, 8).set(btf_key_type_id, 1), -EINVAL},
        {"kernel type on a hash", create_rec(1, 4, 4, 8).set(btf_kernel_value_type_id, 1), -EINVAL},
        {"device-bound", create_rec(1, 4, 4, 8).set(map_ifindex, no_dev), -EINVAL},
        {"the type's own check", create_rec(1, 0, 4, 8), -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(create_err(c.rec), c.err) << c.what;
    EXPECT_EQ(create_err(create_rec(1, 4, 4, 8).name("Abc_09.xyzABCDE", 15)), 0) << "15 characters";
    EXPECT_EQ(create_err(create_rec(1, 4, 4, 8, 0x4).set(numa_node, 0)), 0) << "node 0 exists";
}

TEST_F(bpf_map_cmds, create_publishes_an_id_and_the_last_put_frees)
{
    bpf_map *m = make(create_rec(1, 4, 8, 16, 0x8).name("counts", 6));
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_NE(m->id, 0u);
    EXPECT_EQ(idr_find(&bpf_map_idr, m->id), m);
    EXPECT_EQ(m->map_flags, 0u) << "0x8 is not kept";
    EXPECT_STREQ(m->object_name, "counts");
    EXPECT_EQ(m->lock_offset, -EINVAL);
    const u32 id = m->id;
    bpf_map_inc(m);
    bpf_map_put_user_ref(m);
    EXPECT_EQ(idr_find(&bpf_map_idr, id), m) << "a kernel reference keeps it";
    bpf_map_put(m);
    EXPECT_EQ(idr_find(&bpf_map_idr, id), nullptr) << "the id goes at the last put";
    seam_workqueue_run();
}

TEST_F(bpf_map_cmds, charge_over_the_limit_charges_nothing)
{
    rlimit *rlim = get_current()->signal->rlim;
    const rlimit saved = rlim[RLIMIT_MEMLOCK];
    uid_accounting *user = current_cred()->user;
    const int before = atomic_read(&user->locked_vm);
    rlim[RLIMIT_MEMLOCK].rlim_cur = (u32)(before + 2) * 4096;
    bpf_map *small = make(create_rec(2, 4, 8, 4));
    ASSERT_FALSE(IS_ERR(small));
    EXPECT_EQ(atomic_read(&user->locked_vm), before + 1);
    EXPECT_EQ(create_err(create_rec(2, 4, 4096, 4)), -EPERM);
    EXPECT_EQ(atomic_read(&user->locked_vm), before + 1) << "the refused map charged nothing";
    drop(small);
    EXPECT_EQ(atomic_read(&user->locked_vm), before);
    rlim[RLIMIT_MEMLOCK] = saved;
}

TEST_F(bpf_map_cmds, element_flags_modes_and_freeze)
{
    bpf_map *m = make(create_rec(1, 4, 8, 16));
    ASSERT_FALSE(IS_ERR(m));
    u32 key = 7;
    u64 value = 0x1122334455667788ull, out = 0;
    EXPECT_EQ(lookup(m, &key, &out, BPF_F_LOCK), -EINVAL) << "no spin lock in the value";
    EXPECT_EQ(lookup(m, &key, &out, 1), -EINVAL);
    EXPECT_EQ(lookup(m, &key, &out, 1ull << 32), -EINVAL) << "upper half";
    EXPECT_EQ(update(m, &key, &value, BPF_F_LOCK), -EINVAL);
    EXPECT_EQ(update(m, &key, &value, 0, fm_read), -EPERM) << "read-only descriptor";
    EXPECT_EQ(update(m, &key, &value), 0);
    EXPECT_EQ(lookup(m, &key, &out, 0, fm_write), -EPERM) << "write-only descriptor";
    EXPECT_EQ(lookup(m, &key, &out), 0);
    EXPECT_EQ(out, value);
    elem_rec r(&key, &out);
    EXPECT_EQ(bpf_map_lookup_and_delete_on(m, RW, &r.a), -ENOTSUPP) << "hash maps have no pop";
    EXPECT_EQ(atomic64_read(&m->writers), 0) << "no writer left behind";
    atomic64_inc(&m->writers); // a writable mapping
    EXPECT_EQ(bpf_map_freeze_on(m), -EBUSY);
    atomic64_dec(&m->writers);
    seam_capable = false;
    EXPECT_EQ(bpf_map_freeze_on(m), -EPERM);
    seam_capable = true;
    EXPECT_EQ(bpf_map_freeze_on(m), 0);
    EXPECT_EQ(bpf_map_freeze_on(m), -EBUSY) << "second freeze";
    EXPECT_EQ(update(m, &key, &value), -EPERM);
    EXPECT_EQ(del(m, &key), -EPERM);
    EXPECT_EQ(lookup(m, &key, &out), 0) << "reads still work";
    drop(m);
}

TEST_F(bpf_map_cmds, next_key_without_a_key_gives_the_first)
{
    bpf_map *m = make(create_rec(2, 4, 4, 5));
    ASSERT_FALSE(IS_ERR(m));
    u32 next = 99;
    EXPECT_EQ(next_key(m, nullptr, &next), 0);
    EXPECT_EQ(next, 0u);
    drop(m);
}

TEST_F(bpf_map_cmds, per_cpu_values_are_rounded_to_eight)
{
    bpf_map *m = make(create_rec(6, 4, 5, 2));
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_EQ(bpf_map_user_value_len(m), 8u);
    u32 key = 1;
    u8 in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(update(m, &key, in), 0);
    u8 out[9];
    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(lookup(m, &key, out), 0);
    const u8 want[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0xee};
    EXPECT_EQ(memcmp(out, want, 9), 0) << "8 bytes written, none past them";
    drop(m);
}

// A batch record over host buffers.
struct batch_rec {
    bpf_cmd_attr a = {};
    batch_rec(const void *in, void *out, void *keys, void *values, u32 count, u64 elem_flags = 0)
    {
        using namespace bpf_attr_off;
        bpf_attr_set_u64(&a, batch_in, reinterpret_cast<unsigned long>(in));
        bpf_attr_set_u64(&a, batch_out, reinterpret_cast<unsigned long>(out));
        bpf_attr_set_u64(&a, batch_keys, reinterpret_cast<unsigned long>(keys));
        bpf_attr_set_u64(&a, batch_values, reinterpret_cast<unsigned long>(values));
        bpf_attr_set_u32(&a, batch_count, count);
        bpf_attr_set_u64(&a, batch_elem_flags, elem_flags);
    }
    long run(bpf_map *m, int cmd, u32 mode = RW) { return bpf_map_batch_on(m, nullptr, mode, &a, &a, cmd); }
    u32 count() const { return bpf_attr_u32(&a, bpf_attr_off::batch_count); }
};

TEST_F(bpf_map_cmds, default_batches_walk_update_and_resume)
{
    bpf_map *m = make(create_rec(2, 4, 4, 5));
    ASSERT_FALSE(IS_ERR(m));
    u32 keys[5] = {0, 1, 2, 3, 4}, values[5] = {10, 11, 12, 13, 14};
    batch_rec up(nullptr, nullptr, keys, values, 5);
    EXPECT_EQ(up.run(m, 26), 0);
    EXPECT_EQ(up.count(), 5u);
    EXPECT_EQ(batch_rec(nullptr, nullptr, keys, values, 1).run(m, 27), -ENOTSUPP) << "arrays have no batch delete";

    u32 ok[8] = {}, ov[8] = {}, resume = 0xdead;
    batch_rec none(nullptr, &resume, ok, ov, 0);
    bpf_attr_set_u32(&none.a, bpf_attr_off::batch_count, 0);
    EXPECT_EQ(none.run(m, 24), 0);
    EXPECT_EQ(resume, 0xdeadu) << "count 0 touches nothing";

    batch_rec first(nullptr, &resume, ok, ov, 3);
    EXPECT_EQ(first.run(m, 24), 0);
    EXPECT_EQ(first.count(), 3u);
    EXPECT_EQ(resume, 2u);
    EXPECT_EQ(ov[2], 12u);
    batch_rec rest(&resume, &resume, ok, ov, 8);
    EXPECT_EQ(rest.run(m, 24), -ENOENT) << "end of the map";
    EXPECT_EQ(rest.count(), 2u);
    EXPECT_EQ(resume, 4u) << "the last key copied";
    EXPECT_EQ(ok[0], 3u);
    EXPECT_EQ(ov[1], 14u);

    EXPECT_EQ(batch_rec(nullptr, &resume, ok, ov, 2, 1).run(m, 24), -EINVAL) << "element flag 1";
    EXPECT_EQ(batch_rec(nullptr, &resume, ok, ov, 2).run(m, 24, fm_write), -EPERM);
    EXPECT_EQ(batch_rec(nullptr, &resume, ok, ov, 2).run(m, 26, fm_read), -EPERM);
    EXPECT_EQ(batch_rec(nullptr, &resume, ok, ov, 2).run(m, 25), -ENOTSUPP) << "no lookup-and-delete for arrays";
    EXPECT_EQ(atomic64_read(&m->writers), 0);
    drop(m);
}

TEST_F(bpf_map_cmds, name_copy_rules)
{
    char dst[16];
    EXPECT_EQ(bpf_object_name_copy(dst, "ab.c_1", 16), 6);
    EXPECT_STREQ(dst, "ab.c_1");
    EXPECT_EQ(bpf_object_name_copy(dst, "", 16), 0);
    EXPECT_EQ(bpf_object_name_copy(dst, "a b", 16), -EINVAL);
    EXPECT_EQ(bpf_open_flags_from_attr(0x8), 0);
    EXPECT_EQ(bpf_open_flags_from_attr(0x10), 1);
    EXPECT_EQ(bpf_open_flags_from_attr(0), 2);
    EXPECT_EQ(bpf_open_flags_from_attr(0x18), -EINVAL);
}

} // namespace
