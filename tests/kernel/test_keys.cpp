// The key service on the machine: a keyring of a thousand "user" keys
// searched through its index, a miss, possession and the permission bytes.
#include <morvu/ktest.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/key.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

KTEST(keys, a_thousand_keys_each_found_by_description_and_a_miss)
{
    const credentials *cred = current_cred();
    key *ring = keyring_alloc("ktest-keys", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL | KEY_USR_ALL,
                              KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
    KT_EXPECT(!IS_ERR(ring));
    if (IS_ERR(ring))
        return;
    const key_ref_t ref = make_key_ref(ring, true);
    char desc[20];
    int made = 0;
    for (unsigned i = 0; i < 1000; i++) {
        snprintf(desc, sizeof(desc), "key-%010u", i);
        key_ref_t k = key_create_or_update(ref, "user", desc, "0123456789abcdef", 16, KEY_PERM_UNDEF,
                                           KEY_ALLOC_NOT_IN_QUOTA);
        if (key_ref_is_err(k))
            break;
        key_put(key_ref_to_ptr(k));
        made++;
    }
    KT_EXPECT_EQ(made, 1000);
    static const unsigned probes[] = {0, 1, 499, 998, 999};
    for (unsigned i : probes) {
        snprintf(desc, sizeof(desc), "key-%010u", i);
        key_ref_t k = keyring_search(ref, &key_type_user, desc, true);
        KT_EXPECT(!key_ref_is_err(k));
        if (key_ref_is_err(k))
            continue;
        KT_EXPECT_STREQ(key_ref_to_ptr(k)->index_key.description, desc);
        KT_EXPECT(is_key_possessed(k));
        key_put(key_ref_to_ptr(k));
    }
    KT_EXPECT_EQ(key_ref_err(keyring_search(ref, &key_type_user, "key-0000001000", true)), -EAGAIN);
    KT_EXPECT_EQ(keyring_clear(ring), 0);
    key_revoke(ring);
    key_put(ring);
}

KTEST(keys, possession_adds_the_possessor_byte)
{
    const credentials *cred = current_cred();
    // Owned by someone else, with only possessor and other rights.
    key *k = key_alloc(&key_type_user, "ktest-perm", 4242, 4242, cred, KEY_POS_VIEW | KEY_POS_READ,
                       KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    KT_EXPECT(!IS_ERR(k));
    if (IS_ERR(k))
        return;
    KT_EXPECT_EQ(key_task_permission(make_key_ref(k, true), cred, KEY_NEED_READ), 0);
    KT_EXPECT_EQ(key_task_permission(make_key_ref(k, false), cred, KEY_NEED_READ), -EACCES);
    KT_EXPECT_EQ(key_task_permission(make_key_ref(k, true), cred, KEY_NEED_WRITE), -EACCES);
    key_put(k);
}
