// Local storage with an owner kind of the test image's own: plain records
// that count what is charged to them and refuse past a limit.
#include <morvu/ktest.h>
#include <morvu/bpf_local_storage.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/rcupdate_wait.h>
#include <morvu/string.h>
#include "ktest_assert.h"
#include <morvu/btf.h>

namespace {

// Runs the local storage code against an owner type that is nothing but a pointer and two numbers.
// The map gets test_owner_ops from new_map, and through these hooks the code under test charges
// the owner, uncharges it and finds its storage pointer. Since the tests see charged and storage
// directly, they can check exact sizes and that everything is given back. The cases cover the
// creation rules, replacing an element under the update flags, and maps that share a cache slot
// until they are destroyed.
struct test_owner {
    local_storage_owner *storage;
    u32 charged;
    u32 limit;
};

// Tests the limit before adding, so a refusal leaves charged as it was; the -ENOMEM case below
// depends on that.
int owner_charge(void *, void *owner, u32 size)
{
    auto *o = static_cast<test_owner *>(owner);
    if (o->charged + size > o->limit)
        return -ENOMEM;
    o->charged += size;
    return 0;
}

// Must get the same sizes that were charged: charged is unsigned, and taking off too much would
// wrap it to a huge value instead of 0.
void owner_uncharge(void *, void *owner, u32 size) { static_cast<test_owner *>(owner)->charged -= size; }
// Hands out the address of the field, not its value, so that the storage code can set and clear
// the owner's pointer in place.
void **owner_storage(void *owner) { return reinterpret_cast<void **>(&static_cast<test_owner *>(owner)->storage); }

constexpr bpf_map_operations test_owner_ops = {
    .map_storage_charge = owner_charge,
    .map_storage_uncharge = owner_uncharge,
    .map_owner_storage = owner_storage,
};

// Shared by the cases that create maps. The last case expects all its usage counts to be 0 at the
// end, so a case that keeps a map alive would make that one fail.
local_storage_cache test_cache;

// The type ids default to non-zero values because zero is refused; a case passes 0 to test just
// that.
bpf_cmd_attr storage_attr(u32 flags, u32 max, u32 ks, u32 vs, u32 key_id = 1, u32 value_id = 2)
{
    using namespace bpf_attr_off;
    bpf_cmd_attr a = {};
    bpf_attr_set_u32(&a, map_type, 24);
    bpf_attr_set_u32(&a, map_flags, flags);
    bpf_attr_set_u32(&a, max_entries, max);
    bpf_attr_set_u32(&a, key_size, ks);
    bpf_attr_set_u32(&a, value_size, vs);
    bpf_attr_set_u32(&a, btf_key_type_id, key_id);
    bpf_attr_set_u32(&a, btf_value_type_id, value_id);
    return a;
}

bpf_local_storage_map *new_map()
{
    const bpf_cmd_attr a = storage_attr(BPF_F_NO_PREALLOC, 0, 4, 8);
    bpf_local_storage_map *m = local_storage_map_create(&a, &test_cache);
    // What the map commands set after creation: no spin lock in the value.
    if (!IS_ERR(m)) {
        // Has to be in place before the first put, which charges the owner through these ops.
        m->map.ops = &test_owner_ops;
        m->map.lock_offset = -EINVAL;
    }
    return m;
}

u64 value_in(local_storage_data *d)
{
    u64 v;
    memcpy(&v, d->data, 8);
    return v;
}

local_storage_data *put(test_owner *o, bpf_local_storage_map *m, u64 v, u64 flags = BPF_LOCAL_STORAGE_ANY)
{
    return local_storage_update(o, m, &v, flags);
}

// Folds success to 0, so a test can compare the result with an errno directly.
s64 err_of(local_storage_data *d) { return IS_ERR(d) ? PTR_ERR(d) : 0; }

} // namespace

KTEST(local_storage, map_records_and_key_types_refused_by_the_rules)
{
    // The first row is the valid base, and each refused row departs from it in one respect. The
    // last two rows sit on either side of the value size limit.
    struct {
        bpf_cmd_attr a;
        int err;
    } const cases[] = {
        {storage_attr(BPF_F_NO_PREALLOC, 0, 4, 8), 0},
        {storage_attr(BPF_F_NO_PREALLOC | BPF_F_CLONE, 0, 4, 8), 0},
        {storage_attr(0, 0, 4, 8), -EINVAL},
        {storage_attr(BPF_F_NO_PREALLOC | BPF_F_NUMA_NODE, 0, 4, 8), -EINVAL},
        {storage_attr(BPF_F_NO_PREALLOC, 1, 4, 8), -EINVAL},
        {storage_attr(BPF_F_NO_PREALLOC, 0, 8, 8), -EINVAL},
        {storage_attr(BPF_F_NO_PREALLOC, 0, 4, 0), -EINVAL},
        {storage_attr(BPF_F_NO_PREALLOC, 0, 4, 8, 0, 2), -EINVAL},
        {storage_attr(BPF_F_NO_PREALLOC, 0, 4, 8, 1, 0), -EINVAL},
        {storage_attr(BPF_F_NO_PREALLOC, 0, 4, LOCAL_STORAGE_MAX_VALUE_SIZE), 0},
        {storage_attr(BPF_F_NO_PREALLOC, 0, 4, LOCAL_STORAGE_MAX_VALUE_SIZE + 1), -E2BIG},
    };
    for (const auto &c : cases)
        KT_ASSERT_EQ(local_storage_map_check_attr(&c.a), c.err);
    // An integer type: info kind 1, then bits and bit offset.
    struct int_type {
        btf_type_record t;
        u32 enc;
    };
    // Each refused type differs from the accepted one in one way: u64_type is 8 bytes wide,
    // shifted keeps 32 bits but starts at bit offset 8, and a_struct has kind 4 instead of 1.
    const int_type u32_type = {{0, 1u << 24, 4}, 32}, u64_type = {{0, 1u << 24, 8}, 64},
                   shifted = {{0, 1u << 24, 4}, (8u << 16) | 32}, a_struct = {{0, 4u << 24, 4}, 32};
    KT_ASSERT_EQ(local_storage_map_check_key_type(nullptr, nullptr, &u32_type, nullptr), 0);
    KT_ASSERT_EQ(local_storage_map_check_key_type(nullptr, nullptr, &u64_type, nullptr), -EINVAL);
    KT_ASSERT_EQ(local_storage_map_check_key_type(nullptr, nullptr, &shifted, nullptr), -EINVAL);
    KT_ASSERT_EQ(local_storage_map_check_key_type(nullptr, nullptr, &a_struct, nullptr), -EINVAL);
}

KTEST(local_storage, update_flags_and_the_charge_of_a_replacement)
{
    bpf_local_storage_map *m = new_map();
    KT_ASSERT(!IS_ERR(m));
    test_owner o = {nullptr, 0, 1u << 20};
    // Three refusals on an empty owner: nothing exists to replace, 3 sets both BPF_NOEXIST and
    // BPF_EXIST, and BPF_F_LOCK needs a spin lock in the value, which new_map ruled out.
    KT_ASSERT_EQ(err_of(put(&o, m, 1, BPF_EXIST)), -ENOENT);
    KT_ASSERT_EQ(err_of(put(&o, m, 1, 3)), -EINVAL);
    KT_ASSERT_EQ(err_of(put(&o, m, 1, BPF_F_LOCK)), -EINVAL);
    KT_ASSERT(o.storage == nullptr && o.charged == 0);
    local_storage_data *d = put(&o, m, 11, BPF_NOEXIST);
    KT_ASSERT(!IS_ERR(d) && value_in(d) == 11);
    KT_ASSERT(o.storage != nullptr);
    const u32 charged = o.charged;
    // The first element also pays for the owner's storage header; further elements add only
    // elem_size.
    KT_ASSERT_EQ(charged, (u32)sizeof(local_storage_owner) + m->elem_size);
    KT_ASSERT_EQ(err_of(put(&o, m, 12, BPF_NOEXIST)), -EEXIST);
    local_storage_data *d2 = put(&o, m, 12, BPF_EXIST);
    // An update puts in a new element instead of writing into the old one. From here on d is only
    // compared, never read, since the old element may be freed.
    KT_ASSERT(!IS_ERR(d2) && d2 != d && value_in(d2) == 12);
    // The new element was charged and the old one uncharged, so the sum is unchanged.
    KT_ASSERT_EQ(o.charged, charged);
    rcu_read_lock();
    local_storage_data *found = local_storage_lookup(o.storage, m, true);
    rcu_read_unlock();
    KT_ASSERT(found == d2);
    // The lookup was asked to cache its result, so the map's slot now points at the new element
    // and not at the replaced one.
    KT_ASSERT(o.storage->cache[m->cache_idx] == d2);
    // A charge the owner refuses leaves it as it was.
    test_owner poor = {nullptr, 0, 16};
    KT_ASSERT_EQ(err_of(put(&poor, m, 1)), -ENOMEM);
    KT_ASSERT(poor.storage == nullptr && poor.charged == 0);
    local_storage_map_destroy(m, &test_cache);
    // Destroying the map removes the owner's last element, and with it the storage header.
    KT_ASSERT(o.storage == nullptr);
    KT_ASSERT_EQ(o.charged, 0u);
}

KTEST(local_storage, seventeen_maps_share_a_cache_slot_and_teardown_empties_owners)
{
    bpf_local_storage_map *maps[17];
    for (auto &m : maps) {
        m = new_map();
        KT_ASSERT(!IS_ERR(m));
    }
    // The first sixteen maps take a slot each, so the seventeenth has to share, and it gets the
    // slot of the first.
    KT_ASSERT_EQ(maps[16]->cache_idx, maps[0]->cache_idx);
    test_owner a = {nullptr, 0, 1u << 20}, b = {nullptr, 0, 1u << 20};
    KT_ASSERT(!IS_ERR(put(&a, maps[0], 100)));
    KT_ASSERT(!IS_ERR(put(&a, maps[16], 116)));
    KT_ASSERT(!IS_ERR(put(&b, maps[16], 216)));
    rcu_read_lock();
    // Both lookups write the same slot. In the second round the one for map 0 finds map 16's
    // element there and must notice that it belongs to another map.
    for (int round = 0; round < 2; round++) {
        local_storage_data *d0 = local_storage_lookup(a.storage, maps[0], true);
        local_storage_data *d16 = local_storage_lookup(a.storage, maps[16], true);
        KT_ASSERT(d0 && d16);
        if (value_in(d0) != 100 || value_in(d16) != 116) {
            rcu_read_unlock();
            KT_ASSERT(!"a shared slot handed out another map's element");
        }
    }
    // The owner has storage, but no element of this map.
    KT_ASSERT(local_storage_lookup(a.storage, maps[5], true) == nullptr);
    rcu_read_unlock();
    // Map 16 goes: b loses its record, a keeps the one of map 0.
    local_storage_map_destroy(maps[16], &test_cache);
    KT_ASSERT(b.storage == nullptr && b.charged == 0);
    KT_ASSERT(a.storage != nullptr);
    // The header and one element remain: map 16's share was given back, map 0's was not.
    KT_ASSERT_EQ(a.charged, (u32)sizeof(local_storage_owner) + maps[0]->elem_size);
    rcu_read_lock();
    // Looks up without caching. The shared slot last held the element of the destroyed map, which
    // must not come back here.
    local_storage_data *left = local_storage_lookup(a.storage, maps[0], false);
    rcu_read_unlock();
    KT_ASSERT(left && value_in(left) == 100);
    // Stops at 15, as map 16 is already gone.
    for (int i = 0; i < 16; i++)
        local_storage_map_destroy(maps[i], &test_cache);
    KT_ASSERT(a.storage == nullptr && a.charged == 0);
    // Each destroyed map returns its use of a slot, so all counts are back at zero.
    for (u64 c : test_cache.idx_usage_counts)
        KT_ASSERT_EQ(c, 0ull);
}
