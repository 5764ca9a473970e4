// Key records: serial allocation, quotas, the life cycle and
// create-or-update.
#include "keys_fixture.h"

namespace {

// Exercises key records from allocation to reaping: how serials are drawn, what an owner is
// charged, which state changes a key accepts, and when create-or-update makes a new key. Keys come
// from the fixture's helpers or from key_alloc directly, and hold() passes a key's reference to
// the fixture, which drops it at the end. Time moves only when a test changes seam_key_clock. The
// two counters here are raised by test_type's operations and live across tests, so a test that
// reads one zeroes it first.
int test_revokes;
int test_destroys;

// Returning 0 without looking at the payload lets a test instantiate a key of this type with null
// data and length 0.
int test_preparse(key_prep_payload *) { return 0; }
int test_instantiate(key *, key_prep_payload *) { return 0; }
void test_revoke(key *) { test_revokes++; }
void test_destroy(key *) { test_destroys++; }

// A type with a default data length and counting operations.
key_type test_type = {
    .name = "test",
    .def_datalen = 7,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = test_preparse,
    .free_preparse = nullptr,
    .instantiate = test_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = test_revoke,
    .destroy = test_destroy,
    .describe = nullptr,
    .read = nullptr,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = LIST_HEAD_INIT(test_type.link),
};

using KeyTest = KeysTest;

TEST_F(KeyTest, serial_draws_below_three_are_redrawn)
{
    // Shifted as signed: 0, 1, 2, -1 and a large negative are all refused.
    const u32 draws[] = {0, 2, 4, 0xfffffffe, 0x80000000, 200};
    // A draw is halved to give the serial, so 200 becomes 100. An unsigned shift would turn
    // 0xfffffffe into 0x7fffffff, which is a valid serial, and the last draw would stay unused.
    seam_random_force(draws, 6);
    key *k = user_key("a", "x");
    EXPECT_EQ(k->serial, 100);
    EXPECT_EQ(seam_random_forced_left(), 0u);
    EXPECT_TRUE(key_in_serial_tree(k));
}

TEST_F(KeyTest, serial_collision_takes_next_free_and_wraps_to_three)
{
    // Each key takes one draw, and a collision steps upwards instead of drawing again: b goes from
    // 100 to 101, c from 100 over 101 to 102. The fourth draw goes to top below: 204 gives 102,
    // which c has, so top starts at 103.
    const u32 draws[] = {200, 200, 200, 204};
    seam_random_force(draws, 4);
    key *a = user_key("a", "x");
    key *b = user_key("b", "x");
    key *c = user_key("c", "x");
    EXPECT_EQ(a->serial, 100);
    EXPECT_EQ(b->serial, 101);
    EXPECT_EQ(c->serial, 102) << "100 and 101 were taken";

    // A collision at the top of the range wraps to 3.
    key *top = user_key("top", "x");
    // The tree is ordered by serial, so the node must come out before the serial changes; a change
    // in place would leave it where lookups do not find it.
    spin_lock(&key_serial_lock);
    rb_erase(&top->serial_node, &key_serial_tree);
    spin_unlock(&key_serial_lock);
    top->serial = 0x7fffffff;
    key_serial_insert(top);
    key *w = user_key("w", "x");
    spin_lock(&key_serial_lock);
    rb_erase(&w->serial_node, &key_serial_tree);
    spin_unlock(&key_serial_lock);
    w->serial = 0x7fffffff;
    // 0x7fffffff is held by top and one more would overflow a signed serial, so the search for a
    // free number restarts at the lowest one allowed.
    key_serial_insert(w);
    EXPECT_EQ(w->serial, 3);
    EXPECT_EQ(key_lookup_serial(3), w);
    // Drops the reference taken by the lookup just above; the fixture still holds its own.
    key_put(w);
    EXPECT_EQ(PTR_ERR(key_lookup_serial(2)), -ENOKEY);
}

TEST_F(KeyTest, quota_limit_refuses_unless_overrun_allowed)
{
    key_quota_maxkeys = 2;
    const credentials *c = current_cred();
    hold(key_alloc(&key_type_user, "one", 1000, 1000, c, KEY_USR_ALL, 0, nullptr));
    hold(key_alloc(&key_type_user, "two", 1000, 1000, c, KEY_USR_ALL, 0, nullptr));
    key_owner *o = key_owner_get(1000);
    ASSERT_NE(o, nullptr);
    // Kept to show that a refused allocation gives back both charges, the key count and the bytes.
    const unsigned bytes = o->qnbytes;
    EXPECT_EQ(PTR_ERR(key_alloc(&key_type_user, "three", 1000, 1000, c, KEY_USR_ALL, 0, nullptr)), -EDQUOT);
    EXPECT_EQ(o->qnkeys, 2);
    EXPECT_EQ(o->qnbytes, bytes);
    hold(key_alloc(&key_type_user, "three", 1000, 1000, c, KEY_USR_ALL, KEY_ALLOC_QUOTA_OVERRUN, nullptr));
    EXPECT_EQ(o->qnkeys, 3);
    // Not in quota: no charge at all.
    key *free_key = hold(key_alloc(&key_type_user, "four", 1000, 1000, c, KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr));
    EXPECT_FALSE(test_bit(KEY_FLAG_IN_QUOTA, &free_key->flags));
    EXPECT_EQ(o->qnkeys, 3);
    key_owner_put(o);

    // The byte limit, and a one-character description's cost.
    key_quota_maxkeys = 200;
    key_quota_maxbytes = 20000;
    key_owner *o2 = key_owner_get(2000);
    key *one = hold(key_alloc(&test_type, "z", 2000, 0, c, KEY_USR_ALL, 0, nullptr));
    // One character and its terminator make 2, and the type's def_datalen adds 7.
    EXPECT_EQ(one->quotalen, 2 + 7);
    EXPECT_EQ(o2->qnbytes, 9u);
    key_quota_maxbytes = 18;
    // "zz" would cost 3 + 7 = 10, and 9 + 10 = 19 is over the limit of 18.
    EXPECT_EQ(PTR_ERR(key_alloc(&test_type, "zz", 2000, 0, c, KEY_USR_ALL, 0, nullptr)), -EDQUOT);
    EXPECT_EQ(o2->qnbytes, 9u);
    // Only the growth is charged: from 7 to 17 is 10 more bytes, making 19. Growing to 16 adds 9
    // and lands exactly on 18, which is still allowed.
    EXPECT_EQ(key_payload_reserve(one, 7 + 10), -EDQUOT);
    EXPECT_EQ(one->datalen, 7);
    EXPECT_EQ(key_payload_reserve(one, 7 + 9), 0);
    EXPECT_EQ(o2->qnbytes, 18u);
    key_owner_put(o2);
    EXPECT_EQ(PTR_ERR(key_alloc(&key_type_user, "", 0, 0, c, KEY_USR_ALL, 0, nullptr)), -EINVAL);
}

TEST_F(KeyTest, reject_expires_at_once_and_instantiation_happens_once)
{
    key *k = hold(key_alloc(&key_type_user, "r", 0, 0, current_cred(), KEY_POS_ALL, 0, nullptr));
    // With a timeout of 0 the expiry equals the present time, and an expiry that has just been
    // reached already counts as expired.
    EXPECT_EQ(key_reject_and_link(k, 0, ENOKEY, nullptr, nullptr), 0);
    EXPECT_EQ(k->state, -ENOKEY);
    EXPECT_EQ(k->expiry, seam_key_clock);
    EXPECT_EQ(key_validate(k), -EKEYEXPIRED);
    EXPECT_EQ(key_reject_and_link(k, 5, EKEYREJECTED, nullptr, nullptr), -EBUSY);
    EXPECT_EQ(key_instantiate_and_link(k, "x", 1, nullptr, nullptr), -EBUSY);
    EXPECT_EQ(k->state, -ENOKEY);

    // Updating a negative key makes it positive.
    EXPECT_EQ(key_update(make_key_ref(k, true), "data", 4), 0);
    EXPECT_TRUE(key_is_positive(k));
    EXPECT_EQ(k->expiry, KEY_EXPIRY_NEVER) << "an update makes a user key permanent";
    char buf[8] = {};
    EXPECT_EQ(key_type_user.read(k, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "data");

    // Error 0 makes the key positive.
    key *z = hold(key_alloc(&key_type_user, "z0", 0, 0, current_cred(), KEY_POS_ALL, 0, nullptr));
    EXPECT_EQ(key_reject_and_link(z, 10, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(key_is_positive(z));
}

TEST_F(KeyTest, revoking_twice_revokes_once_and_keeps_the_first_time)
{
    test_revokes = 0;
    key *k = hold(key_alloc(&test_type, "rv", 0, 0, current_cred(), KEY_POS_ALL, 0, nullptr));
    EXPECT_EQ(key_instantiate_and_link(k, nullptr, 0, nullptr, nullptr), 0);
    key_revoke(k);
    const s64 first = seam_key_clock;
    // The clock moves on so that a second revocation that overwrote the time would show.
    seam_key_clock += 50;
    key_revoke(k);
    EXPECT_EQ(test_revokes, 1);
    EXPECT_EQ(k->revoked_at, first);
    EXPECT_EQ(key_validate(k), -EKEYREVOKED);
    // test_type has no update operation, and that is the error reported even though the key is
    // revoked as well.
    EXPECT_EQ(key_update(make_key_ref(k, true), "x", 1), -EOPNOTSUPP);
}

TEST_F(KeyTest, create_or_update_replaces_without_update_and_updates_with_it)
{
    key *ring = keyring("dest");
    const key_ref_t ref = make_key_ref(ring, true);

    // A keyring cannot be updated in place, so the second call makes a new key whose link takes
    // the place of the first. The first is still referenced here, so its serial cannot have been
    // reused.
    key_ref_t a = key_create_or_update(ref, "keyring", "sub", nullptr, 0, KEY_PERM_UNDEF, 0);
    ASSERT_FALSE(key_ref_is_err(a));
    key_ref_t b = key_create_or_update(ref, "keyring", "sub", nullptr, 0, KEY_PERM_UNDEF, 0);
    ASSERT_FALSE(key_ref_is_err(b));
    EXPECT_NE(key_ref_to_ptr(a)->serial, key_ref_to_ptr(b)->serial);
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 1u);
    // Each link adds 4 bytes to the ring's length; the replaced link is not counted twice.
    EXPECT_EQ(ring->datalen, 4u);
    EXPECT_EQ(key_ref_to_ptr(b)->perm, 0x3f010000u);
    // Possession carries over from the reference to the destination ring.
    EXPECT_TRUE(is_key_possessed(b));
    key_put(key_ref_to_ptr(a));
    key_put(key_ref_to_ptr(b));

    key_ref_t u1 = key_create_or_update(ref, "user", "u", "one", 3, KEY_PERM_UNDEF, 0);
    ASSERT_FALSE(key_ref_is_err(u1));
    EXPECT_EQ(key_ref_to_ptr(u1)->perm, 0x3f010000u);
    key_ref_t u2 = key_create_or_update(ref, "user", "u", "second", 6, KEY_PERM_UNDEF, 0);
    ASSERT_FALSE(key_ref_is_err(u2));
    EXPECT_EQ(key_ref_to_ptr(u1), key_ref_to_ptr(u2)) << "same serial, updated";
    char buf[8] = {};
    EXPECT_EQ(key_type_user.read(key_ref_to_ptr(u2), buf, sizeof(buf)), 6);
    EXPECT_EQ(key_ref_to_ptr(u2)->datalen, 6u);
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 2u);
    // Both calls returned the same key, each with a reference of its own, so it is put twice.
    key_put(key_ref_to_ptr(u1));
    key_put(key_ref_to_ptr(u2));

    // Logon keys: default mask without read.
    key_ref_t l = key_create_or_update(ref, "logon", "svc:pw", "pw", 2, KEY_PERM_UNDEF, 0);
    ASSERT_FALSE(key_ref_is_err(l));
    // Differs from the user key's mask only in the top byte: 0x3f without the read bit 0x02 is
    // 0x3d.
    EXPECT_EQ(key_ref_to_ptr(l)->perm, 0x3d010000u);
    key_put(key_ref_to_ptr(l));

    struct bad_case {
        const char *type, *desc;
        const char *data;
        size_t len;
        long err;
    };
    const bad_case bad[] = {
        {"nosuch", "d", "x", 1, -ENODEV},   {"logon", ":pw", "x", 1, -EINVAL}, {"logon", "pw", "x", 1, -EINVAL},
        {"user", "d", nullptr, 0, -EINVAL}, {"keyring", "k", "x", 1, -EINVAL},
    };
    // Three links stand here (sub, u and svc:pw), so the length must still be 12 after the failed
    // calls.
    const unsigned links = (unsigned)ring->keys.nr_leaves_on_tree;
    for (const bad_case &c : bad) {
        key_ref_t r = key_create_or_update(ref, c.type, c.desc, c.data, c.len, KEY_PERM_UNDEF, 0);
        EXPECT_EQ(key_ref_err(r), c.err) << c.type << " " << c.desc;
    }
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, links);
    EXPECT_EQ(ring->datalen, 4 * links);

    // A user payload of 32767 bytes fits, 32768 does not.
    std::vector<char> big(32768, 'b');
    key_ref_t ok = key_create_or_update(ref, "user", "big", big.data(), 32767, KEY_PERM_UNDEF, 0);
    ASSERT_FALSE(key_ref_is_err(ok));
    key_put(key_ref_to_ptr(ok));
    EXPECT_EQ(key_ref_err(key_create_or_update(ref, "user", "big2", big.data(), 32768, KEY_PERM_UNDEF, 0)), -EINVAL);

    // Into something that is not a keyring.
    key *u = user_key("plain", "x");
    EXPECT_EQ(key_ref_err(key_create_or_update(make_key_ref(u, true), "user", "d", "x", 1, KEY_PERM_UNDEF, 0)),
              -ENOTDIR);
}

TEST_F(KeyTest, reaping_a_type_marks_its_keys_dead_before_returning)
{
    test_destroys = 0;
    ASSERT_EQ(register_key_type(&test_type), 0);
    EXPECT_EQ(register_key_type(&test_type), -EEXIST);
    key *ring = keyring("holder");
    key *k = hold(key_alloc(&test_type, "doomed", 0, 0, current_cred(), KEY_POS_ALL, 0, nullptr));
    ASSERT_EQ(key_instantiate_and_link(k, nullptr, 0, ring, nullptr), 0);
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 1u);

    // The type leaves the list before the reaping starts, so no lookup by name can hand it out for
    // new keys meanwhile.
    down_write(&key_types_sem);
    list_del_init(&test_type.link);
    up_write(&key_types_sem);
    key_gc_reap_type_start(&test_type);
    int passes = 0;
    // The bound of 10 turns a collector that never finishes into a failed test instead of a hang.
    while (key_gc_reap_type_busy() && passes < 10) {
        seam_rcu_quiescent();
        passes += (int)seam_workqueue_run();
    }
    key_gc_reap_type_finish();
    EXPECT_FALSE(key_gc_reap_type_busy());
    EXPECT_EQ(passes, 3);
    EXPECT_TRUE(test_bit(KEY_FLAG_DEAD, &k->flags));
    EXPECT_EQ(k->perm, 0u);
    // The key outlives its type, so it is switched to key_type_dead and no longer points at
    // operations that may be gone.
    EXPECT_EQ(k->index_key.type, &key_type_dead);
    EXPECT_EQ(test_destroys, 1);
    for (void *w : k->payload.data)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(w), (uintptr_t)0xbdbdbdbdbdbdbdbdull & UINTPTR_MAX);
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 0u) << "links to dead keys are reaped";
    // The test's reference keeps the dead key in the serial tree; the lookup adds another, dropped
    // on the next line.
    EXPECT_NE(key_lookup_serial(k->serial), nullptr);
    key_put(k);

    // With no keys left a second reap ends in one pass.
    key_gc_reap_type_start(&test_type);
    passes = 0;
    while (key_gc_reap_type_busy() && passes < 10)
        passes += (int)seam_workqueue_run();
    key_gc_reap_type_finish();
    EXPECT_EQ(passes, 1);
}

} // namespace
