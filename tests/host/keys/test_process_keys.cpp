// The keyrings a task reaches: special numbers, creation on demand, the
// user keyrings, joining sessions and possession.
#include "keys_fixture.h"

namespace {

using ProcessKeysTest = KeysTest;

// Looks up the special keyring numbers first without and then with KEY_LOOKUP_CREATE. The order
// matters, because a created keyring stays in the task's credentials and the early -ENOKEY checks
// need those slots empty. Each successful lookup returns a reference that is dropped with key_put.
TEST_F(ProcessKeysTest, special_numbers_and_creation_on_demand)
{
    EXPECT_EQ(key_ref_err(lookup_user_key(KEY_SPEC_THREAD_KEYRING, 0, KEY_NEED_SEARCH)), -ENOKEY);
    EXPECT_EQ(key_ref_err(lookup_user_key(KEY_SPEC_PROCESS_KEYRING, 0, KEY_NEED_SEARCH)), -ENOKEY);
    // An unsupported or out-of-range number gives -EINVAL, while a valid number with nothing
    // behind it gives -ENOKEY, as for the authorisation key of a task that has assumed none.
    EXPECT_EQ(key_ref_err(lookup_user_key(KEY_SPEC_GROUP_KEYRING, 0, KEY_NEED_SEARCH)), -EINVAL);
    EXPECT_EQ(key_ref_err(lookup_user_key(0, 0, KEY_NEED_SEARCH)), -EINVAL);
    EXPECT_EQ(key_ref_err(lookup_user_key(-9, 0, KEY_NEED_SEARCH)), -EINVAL);
    EXPECT_EQ(key_ref_err(lookup_user_key(KEY_SPEC_REQKEY_AUTH_KEY, 0, KEY_NEED_SEARCH)), -ENOKEY);

    key_ref_t t = lookup_user_key(KEY_SPEC_THREAD_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_SEARCH);
    ASSERT_FALSE(key_ref_is_err(t));
    EXPECT_TRUE(is_key_possessed(t));
    EXPECT_STREQ(key_ref_to_ptr(t)->index_key.description, "_tid");
    // current_cred() is read again after the lookup, since creation has to show in the task's own
    // credentials and not just in the returned reference.
    EXPECT_EQ(current_cred()->thread_keyring, key_ref_to_ptr(t));
    // The possessor byte 0x3f grants all six rights, and the user byte 0x01 grants view only.
    EXPECT_EQ(key_ref_to_ptr(t)->perm, 0x3f010000u);
    key_put(key_ref_to_ptr(t));

    // The first session access installs the user session keyring; with
    // create an anonymous one replaces it.
    key_ref_t s = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_SEARCH);
    ASSERT_FALSE(key_ref_is_err(s));
    EXPECT_STREQ(key_ref_to_ptr(s)->index_key.description, "_uid_ses.0");
    EXPECT_TRUE(test_bit(KEY_FLAG_UID_KEYRING, &key_ref_to_ptr(s)->flags));
    key_put(key_ref_to_ptr(s));
    key_ref_t n = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_SEARCH);
    ASSERT_FALSE(key_ref_is_err(n));
    EXPECT_STREQ(key_ref_to_ptr(n)->index_key.description, "_ses");
    // The user byte is 0x03 here, so the owner may read the session keyring as well as view it.
    EXPECT_EQ(key_ref_to_ptr(n)->perm, 0x3f030000u);
    key_put(key_ref_to_ptr(n));

    key_ref_t u = lookup_user_key(KEY_SPEC_USER_KEYRING, 0, KEY_NEED_SEARCH);
    ASSERT_FALSE(key_ref_is_err(u));
    EXPECT_STREQ(key_ref_to_ptr(u)->index_key.description, "_uid.0");
    key_put(key_ref_to_ptr(u));
}

TEST_F(ProcessKeysTest, a_serial_is_possessed_when_the_task_reaches_it)
{
    // KEY_LOOKUP_CREATE gives the task an anonymous session keyring of its own, so the links made
    // below do not land in the user session keyring.
    key_ref_t s = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_SEARCH);
    ASSERT_FALSE(key_ref_is_err(s));
    // The key is reached over two links, from the session to "sub" and from there to "mine", so
    // possession has to be found by a search that descends.
    key *sub = keyring("sub", key_ref_to_ptr(s));
    // Only the possessor may read it.
    key *mine = hold(key_alloc(&key_type_user, "mine", 5, 5, current_cred(), KEY_POS_ALL, 0, nullptr));
    ASSERT_EQ(key_instantiate_and_link(mine, "x", 1, sub, nullptr), 0);
    // Same owner and permissions as "mine", but linked into no keyring. Reachability is the only
    // difference between the lookup that succeeds and the one refused with -EACCES.
    key *stray = hold(key_alloc(&key_type_user, "stray", 5, 5, current_cred(), KEY_POS_ALL, 0, nullptr));
    ASSERT_EQ(key_instantiate_and_link(stray, "x", 1, nullptr, nullptr), 0);
    // Dropping this reference does not end the session keyring, because the task's credentials
    // hold their own.
    key_put(key_ref_to_ptr(s));

    key_ref_t m = lookup_user_key(mine->serial, 0, KEY_NEED_READ);
    ASSERT_FALSE(key_ref_is_err(m));
    EXPECT_TRUE(is_key_possessed(m));
    key_put(key_ref_to_ptr(m));
    EXPECT_EQ(key_ref_err(lookup_user_key(stray->serial, 0, KEY_NEED_READ)), -EACCES);
    EXPECT_EQ(key_ref_err(lookup_user_key(0x7ffffff0, 0, KEY_NEED_READ)), -ENOKEY);

    // Uninstantiated keys need the partial flag.
    key *raw = hold(key_alloc(&key_type_user, "raw", 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0, nullptr));
    // The user byte grants view, so the refusal comes from the key's state and not from its
    // permissions.
    EXPECT_EQ(key_ref_err(lookup_user_key(raw->serial, 0, KEY_NEED_VIEW)), -EIO);
    key_ref_t p = lookup_user_key(raw->serial, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    ASSERT_FALSE(key_ref_is_err(p));
    key_put(key_ref_to_ptr(p));
}

TEST_F(ProcessKeysTest, joining_named_sessions)
{
    // Joining returns the serial of the keyring when the session changes, and 0 when the named
    // keyring is already the session.
    const long a = session_keyring_join("named");
    ASSERT_GT(a, 0);
    EXPECT_EQ(current_cred()->session_keyring->serial, a);
    // Compared with the anonymous session's 0x3f030000, the user byte gains 0x10, the link right.
    EXPECT_EQ(current_cred()->session_keyring->perm, 0x3f130000u);
    EXPECT_EQ(session_keyring_join("named"), 0) << "already the session keyring";
    // A null name asks for a fresh anonymous keyring, which replaces "named" as the session.
    const long anon = session_keyring_join(nullptr);
    ASSERT_GT(anon, 0);
    EXPECT_NE(anon, a);
    EXPECT_STREQ(current_cred()->session_keyring->index_key.description, "_ses");
}

} // namespace

namespace {

// Moves the task into ns (nullptr: back to the first namespace).
void keys_enter_ns(user_namespace *ns)
{
    // prepare_creds hands out a copy with its own references, so each pointer replaced here must
    // first give its reference up. The old namespace can be put before the new one is taken,
    // because the current credentials still hold it until the commit.
    credentials *nw = prepare_creds();
    put_user_ns(nw->user_ns);
    nw->user_ns = get_user_ns(ns ? ns : &init_user_ns);
    // The three keyrings were made in the namespace being left. With empty slots, nothing from
    // there stays reachable through the task after the switch.
    for (key **kp : {&nw->thread_keyring, &nw->process_keyring, &nw->session_keyring}) {
        key_put(*kp);
        *kp = nullptr;
    }
    commit_creds(nw);
}

// Named keyrings and the per-user register belong to the namespace that
// made them, and its teardown hook gives both up.
TEST_F(ProcessKeysTest, a_user_namespace_keeps_its_own_names_and_register)
{
    user_namespace child{};
    child.uid_map = init_user_ns.uid_map;
    child.gid_map = init_user_ns.gid_map;
    // The one count stands for the test's own hold on the stack object. Credentials that enter the
    // namespace add theirs on top.
    atomic_set(&child.count, 1);
    child.parent = &init_user_ns;
    child.level = 1;
    INIT_LIST_HEAD(&child.keyring_name_list);
    init_rwsem(&child.keyring_sem);
    key *outer = keyring("shared");
    ASSERT_NE(outer, nullptr);
    // Remembered to show later that making the child's register leaves the first namespace's
    // pointer alone.
    key *init_reg = init_user_ns.user_keyring_register;

    keys_enter_ns(&child);
    EXPECT_EQ(PTR_ERR(keyring_find_by_name("shared", false)), -ENOKEY);
    key *inner = keyring("inner");
    ASSERT_NE(inner, nullptr);
    key *f = keyring_find_by_name("inner", false);
    EXPECT_EQ(f, inner);
    if (!IS_ERR(f))
        key_put(f);
    key *u = nullptr;
    // The child starts with a null register, and asking for a user keyring creates it. The keyring
    // has the usual name "_uid.0" but is filed in the child's register.
    ASSERT_EQ(user_keyrings_get(&u, nullptr), 0);
    EXPECT_STREQ(u->index_key.description, "_uid.0");
    key_put(u);
    ASSERT_NE(child.user_keyring_register, nullptr);
    EXPECT_EQ(init_user_ns.user_keyring_register, init_reg);
    // Only the serial is kept, because the release clears the pointer and the key itself should be
    // gone by the final lookup.
    const key_serial_t reg_serial = child.user_keyring_register->serial;

    // The task must leave before the teardown, since its credentials point at the child, which
    // lives on this stack frame.
    keys_enter_ns(nullptr);
    EXPECT_EQ(PTR_ERR(keyring_find_by_name("inner", false)), -ENOKEY);
    f = keyring_find_by_name("shared", false);
    EXPECT_EQ(f, outer);
    if (!IS_ERR(f))
        key_put(f);

    // The namespace's teardown gives both up.
    keys_collect();
    // A count of 1 shows that the credentials which used the child are gone, so the release runs
    // with no other user left.
    ASSERT_EQ(atomic_read(&child.count), 1);
    key_user_ns_release(&child);
    EXPECT_EQ(child.user_keyring_register, nullptr);
    EXPECT_TRUE(list_empty(&child.keyring_name_list));
    // The release gives up the register's reference, and this second collection disposes of the
    // key, so its serial stops resolving.
    keys_collect();
    EXPECT_EQ(key_lookup_serial(reg_serial), ERR_PTR<key>(-ENOKEY)) << "the register outlived its namespace";
}

} // namespace
