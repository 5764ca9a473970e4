// The keyrings a task reaches: special numbers, creation on demand, the
// user keyrings, joining sessions and possession.
#include "keys_fixture.h"

namespace {

using ProcessKeysTest = KeysTest;

TEST_F(ProcessKeysTest, special_numbers_and_creation_on_demand)
{
    EXPECT_EQ(key_ref_err(lookup_user_key(KEY_SPEC_THREAD_KEYRING, 0, KEY_NEED_SEARCH)), -ENOKEY);
    EXPECT_EQ(key_ref_err(lookup_user_key(KEY_SPEC_PROCESS_KEYRING, 0, KEY_NEED_SEARCH)), -ENOKEY);
    EXPECT_EQ(key_ref_err(lookup_user_key(KEY_SPEC_GROUP_KEYRING, 0, KEY_NEED_SEARCH)), -EINVAL);
    EXPECT_EQ(key_ref_err(lookup_user_key(0, 0, KEY_NEED_SEARCH)), -EINVAL);
    EXPECT_EQ(key_ref_err(lookup_user_key(-9, 0, KEY_NEED_SEARCH)), -EINVAL);
    EXPECT_EQ(key_ref_err(lookup_user_key(KEY_SPEC_REQKEY_AUTH_KEY, 0, KEY_NEED_SEARCH)), -ENOKEY);

    key_ref_t t = lookup_user_key(KEY_SPEC_THREAD_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_SEARCH);
    ASSERT_FALSE(key_ref_is_err(t));
    EXPECT_TRUE(is_key_possessed(t));
    EXPECT_STREQ(key_ref_to_ptr(t)->index_key.description, "_tid");
    EXPECT_EQ(current_cred()->thread_keyring, key_ref_to_ptr(t));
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
    EXPECT_EQ(key_ref_to_ptr(n)->perm, 0x3f030000u);
    key_put(key_ref_to_ptr(n));

    key_ref_t u = lookup_user_key(KEY_SPEC_USER_KEYRING, 0, KEY_NEED_SEARCH);
    ASSERT_FALSE(key_ref_is_err(u));
    EXPECT_STREQ(key_ref_to_ptr(u)->index_key.description, "_uid.0");
    key_put(key_ref_to_ptr(u));
}

TEST_F(ProcessKeysTest, a_serial_is_possessed_when_the_task_reaches_it)
{
    key_ref_t s = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_SEARCH);
    ASSERT_FALSE(key_ref_is_err(s));
    key *sub = keyring("sub", key_ref_to_ptr(s));
    // Only the possessor may read it.
    key *mine = hold(key_alloc(&key_type_user, "mine", 5, 5, current_cred(), KEY_POS_ALL, 0, nullptr));
    ASSERT_EQ(key_instantiate_and_link(mine, "x", 1, sub, nullptr), 0);
    key *stray = hold(key_alloc(&key_type_user, "stray", 5, 5, current_cred(), KEY_POS_ALL, 0, nullptr));
    ASSERT_EQ(key_instantiate_and_link(stray, "x", 1, nullptr, nullptr), 0);
    key_put(key_ref_to_ptr(s));

    key_ref_t m = lookup_user_key(mine->serial, 0, KEY_NEED_READ);
    ASSERT_FALSE(key_ref_is_err(m));
    EXPECT_TRUE(is_key_possessed(m));
    key_put(key_ref_to_ptr(m));
    EXPECT_EQ(key_ref_err(lookup_user_key(stray->serial, 0, KEY_NEED_READ)), -EACCES);
    EXPECT_EQ(key_ref_err(lookup_user_key(0x7ffffff0, 0, KEY_NEED_READ)), -ENOKEY);

    // Uninstantiated keys need the partial flag.
    key *raw = hold(key_alloc(&key_type_user, "raw", 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0, nullptr));
    EXPECT_EQ(key_ref_err(lookup_user_key(raw->serial, 0, KEY_NEED_VIEW)), -EIO);
    key_ref_t p = lookup_user_key(raw->serial, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    ASSERT_FALSE(key_ref_is_err(p));
    key_put(key_ref_to_ptr(p));
}

TEST_F(ProcessKeysTest, joining_named_sessions)
{
    const long a = session_keyring_join("named");
    ASSERT_GT(a, 0);
    EXPECT_EQ(current_cred()->session_keyring->serial, a);
    EXPECT_EQ(current_cred()->session_keyring->perm, 0x3f130000u);
    EXPECT_EQ(session_keyring_join("named"), 0) << "already the session keyring";
    const long anon = session_keyring_join(nullptr);
    ASSERT_GT(anon, 0);
    EXPECT_NE(anon, a);
    EXPECT_STREQ(current_cred()->session_keyring->index_key.description, "_ses");
}

} // namespace
