// Per-user records and per-name-space counts on the host: limits along a
// chain of name spaces and the undo when an ancestor is full; id maps and
// the overflow ids.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/cred.h>

namespace {

// Returned by value, so the caller must keep each parent as a named variable: the child holds its
// address. ucounts stays null until the caller sets it.
user_namespace fake_ns(user_namespace *parent, int limit)
{
    user_namespace ns{};
    ns.parent = parent;
    // A root gets level 0, its child 1 and a grandchild 2.
    ns.level = parent ? parent->level + 1 : 0;
    for (int &m : ns.ucount_max)
        m = limit;
    return ns;
}

TEST(Ucount, third_charge_over_a_limit_of_two_fails_and_the_count_stays)
{
    user_namespace ns = fake_ns(nullptr, 2);
    // Both charges land on one record for user 1000, and each holds its own reference to it.
    ucount_entry *a = ucount_charge(&ns, 1000, UCOUNT_PID_NAMESPACES);
    ucount_entry *b = ucount_charge(&ns, 1000, UCOUNT_PID_NAMESPACES);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ucount_charge(&ns, 1000, UCOUNT_PID_NAMESPACES), nullptr);
    EXPECT_EQ(atomic_read(&a->ucount[UCOUNT_PID_NAMESPACES]), 2);
    // count is the number of references. The refused third charge must give back the one it took,
    // or the record would outlive its last uncharge.
    EXPECT_EQ(a->count, 2);
    // Another type and another user have counts of their own.
    ucount_entry *c = ucount_charge(&ns, 1000, UCOUNT_UTS_NAMESPACES);
    // The limit of 2 applies per user and per type, so both charges succeed while user 1000 is
    // full for PID name spaces.
    ucount_entry *d = ucount_charge(&ns, 1001, UCOUNT_PID_NAMESPACES);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, a);
    ucount_uncharge(c, UCOUNT_UTS_NAMESPACES);
    ucount_uncharge(d, UCOUNT_PID_NAMESPACES);
    ucount_uncharge(a, UCOUNT_PID_NAMESPACES);
    // The record may be read here because the charge in b still holds it; after the next line
    // nothing does.
    EXPECT_EQ(atomic_read(&a->ucount[UCOUNT_PID_NAMESPACES]), 1);
    ucount_uncharge(b, UCOUNT_PID_NAMESPACES);
}

TEST(Ucount, a_child_charge_counts_in_every_ancestor_and_a_full_one_undoes_all)
{
    // root (limit 3) <- mid (created by 1000, limit 10) <- leaf (created by 2000 in mid).
    user_namespace root = fake_ns(nullptr, 3);
    user_namespace mid = fake_ns(&root, 10);
    // A charge in mid goes on to root through mid.ucounts, so this must be set before anything is
    // charged in mid or below.
    mid.ucounts = ucount_charge(&root, 1000, UCOUNT_USER_NAMESPACES);
    ASSERT_NE(mid.ucounts, nullptr);
    user_namespace leaf = fake_ns(&mid, 10);
    leaf.ucounts = ucount_charge(&mid, 2000, UCOUNT_USER_NAMESPACES);
    ASSERT_NE(leaf.ucounts, nullptr);
    ucount_entry *creator_in_root = mid.ucounts, *creator_in_mid = leaf.ucounts;
    // One for creating mid and one passed up from the charge for leaf: 1 + 1 = 2.
    EXPECT_EQ(atomic_read(&creator_in_root->ucount[UCOUNT_USER_NAMESPACES]), 2);

    // Counts one for 3000 in leaf, raises 2000 in mid from 1 to 2, and 1000 in root from 2 to 3,
    // its limit.
    ucount_entry *e = ucount_charge(&leaf, 3000, UCOUNT_USER_NAMESPACES);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(atomic_read(&creator_in_mid->ucount[UCOUNT_USER_NAMESPACES]), 2);
    EXPECT_EQ(atomic_read(&creator_in_root->ucount[UCOUNT_USER_NAMESPACES]), 3);
    // Root is full now: a charge in the leaf fails and nothing stays counted.
    EXPECT_EQ(ucount_charge(&leaf, 3001, UCOUNT_USER_NAMESPACES), nullptr);
    // Leaf and mid have room under their limit of 10, so the refusal comes from root and the lower
    // levels must be undone.
    EXPECT_EQ(atomic_read(&creator_in_mid->ucount[UCOUNT_USER_NAMESPACES]), 2);
    EXPECT_EQ(atomic_read(&creator_in_root->ucount[UCOUNT_USER_NAMESPACES]), 3);
    // This user already has a record, so the failure must drop the extra reference as well as the
    // count.
    EXPECT_EQ(ucount_charge(&leaf, 3000, UCOUNT_USER_NAMESPACES), nullptr);
    EXPECT_EQ(atomic_read(&e->ucount[UCOUNT_USER_NAMESPACES]), 1);
    EXPECT_EQ(e->count, 1);

    ucount_uncharge(e, UCOUNT_USER_NAMESPACES);
    EXPECT_EQ(atomic_read(&creator_in_root->ucount[UCOUNT_USER_NAMESPACES]), 2);
    // Leaf goes first because its uncharge climbs through mid.ucounts, which must still be held;
    // root falls from 2 to 1, then to 0.
    ucount_uncharge(leaf.ucounts, UCOUNT_USER_NAMESPACES);
    ucount_uncharge(mid.ucounts, UCOUNT_USER_NAMESPACES);
}

TEST(UidRecords, one_record_per_uid_until_the_last_reference_goes)
{
    // The start-up call hashes the root record once.
    if (uid_accounting *r = uid_struct_lookup(0))
        uid_struct_put(r);
    else
        ASSERT_EQ(uid_cache_init(), 0);
    // The two calls share one record, each with a reference, hence a usage of 2.
    uid_accounting *a = uid_struct_get_or_create(777);
    uid_accounting *b = uid_struct_get_or_create(777);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(refcount_read(&a->usage), 2u);
    EXPECT_EQ(uid_struct_lookup(777 + 128 * 129), nullptr);  // same chain, other uid
    uid_struct_put(b);
    // A successful lookup takes a reference too, so usage is 2 again and two puts must follow
    // before the record goes.
    EXPECT_EQ(uid_struct_lookup(777), a);
    uid_struct_put(a);
    uid_struct_put(a);
    EXPECT_EQ(uid_struct_lookup(777), nullptr);
    uid_accounting *root = uid_struct_lookup(0);
    EXPECT_EQ(root, &root_uid_accounting);
    uid_struct_put(root);
}

TEST(IdMaps, the_initial_namespace_maps_every_id_but_the_invalid_one)
{
    EXPECT_EQ(make_kuid(&init_user_ns, 1000), 1000u);
    EXPECT_EQ(make_kuid(&init_user_ns, 0xfffffffeu), 0xfffffffeu);
    EXPECT_EQ(make_kuid(&init_user_ns, 0xffffffffu), INVALID_UID);
    EXPECT_EQ(from_kgid_munged(&init_user_ns, 5), 5u);
    EXPECT_EQ(from_kuid_munged(&init_user_ns, INVALID_UID), 65534u);
    user_namespace ns{};
    // One inline extent maps ids 0..999 to kernel ids 100000..100999, so 999 gives 100999 and 1000
    // is the first id outside.
    ns.uid_map = {1, {{{0, 100000, 1000}}}};
    EXPECT_EQ(make_kuid(&ns, 999), 100999u);
    EXPECT_EQ(make_kuid(&ns, 1000), INVALID_UID);
    EXPECT_EQ(from_kuid_munged(&ns, 5), 65534u);
    EXPECT_FALSE(kuid_has_mapping(&ns, 99999));
}

// The file-system overflow ids are their own settings, apart from the
// name-space ones.
TEST(IdMaps, an_id_past_sixteen_bits_becomes_the_file_system_overflow_id)
{
    // 65535 is the largest id that fits in sixteen bits and passes unchanged; 65536 is the first
    // to be replaced.
    EXPECT_EQ(fs_high2lowuid(65535), 65535u);
    EXPECT_EQ(fs_high2lowuid(65536), 65534u);
    EXPECT_EQ(fs_high2lowgid(0), 0u);
    EXPECT_EQ(fs_high2lowgid(100000), 65534u);
    // These settings are globals shared with the other tests. The checks below are EXPECT, which
    // goes on after a failure, so the restore is still reached.
    const int saved_uid = fs_overflowuid, saved_gid = fs_overflowgid;
    fs_overflowuid = 99;
    fs_overflowgid = 98;
    EXPECT_EQ(fs_high2lowuid(70000), 99u);
    EXPECT_EQ(fs_high2lowgid(70000), 98u);
    EXPECT_EQ(from_kuid_munged(&init_user_ns, INVALID_UID), 65534u);
    fs_overflowuid = saved_uid;
    fs_overflowgid = saved_gid;
}

} // namespace
