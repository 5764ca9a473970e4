// The key service on the machine: a keyring of a thousand "user" keys
// searched through its index, a miss, possession and the permission bytes,
// with the search and permission figures of the bench run.
#include <morvu/ktest.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/key.h>
#include <morvu/sched.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include "ktest_threads.h"
#include "ktest_wq.h"

namespace {

struct lookup_figure {
    int done;
    unsigned found;
    unsigned long per;
};

// On a thread of its own, whose credentials take the new session keyring.
int lookup_session_thread(void *arg)
{
    auto *f = static_cast<lookup_figure *>(arg);
    key_ref_t s = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_SEARCH);
    if (!key_ref_is_err(s)) {
        key_put(key_ref_to_ptr(s));
        constexpr unsigned N = 200;
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < N; i++) {
            key_ref_t r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_SEARCH);
            if (!key_ref_is_err(r)) {
                f->found++;
                key_put(key_ref_to_ptr(r));
            }
        }
        f->per = ktest::per_op(ktest::tb() - t0, N);
    }
    ktest::mark_done(&f->done);
    do_exit(0);
}

} // namespace

// The session keyring by its special number, possessed, for the bench run
// (the figure includes dropping the reference it returns).
KTEST(keys, bench_lookup_of_the_session_keyring)
{
    static lookup_figure f;
    f = {};
    KT_EXPECT(ktest::thread_start(lookup_session_thread, &f, "kt-keys") != nullptr);
    ktest::idle_until(&f.done, 1);
    // The thread's keyrings go now, not while a later case measures.
    for (int i = 0; i < 3; i++) {
        ktest::rcu_flush();
        ktest::wq_flush();
    }
    KT_EXPECT_EQ(f.found, 200u);
    printk("bench: keys: lookup_user_key of the session keyring %lu instructions\n", f.per);
}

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

    // Guest instructions per search, hit and miss, and per permission check
    // (time base at 400 MHz, one instruction per ns under -icount shift=0).
    constexpr unsigned N = 200;
    unsigned found = 0, missed = 0;
    unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        key_ref_t k = keyring_search(ref, &key_type_user, "key-0000000500", true);
        if (!key_ref_is_err(k)) {
            found++;
            key_put(key_ref_to_ptr(k));
        }
    }
    const unsigned long hit = ktest::tb() - t0;
    t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        missed += key_ref_err(keyring_search(ref, &key_type_user, "key-0000001000", true)) == -EAGAIN;
    const unsigned long miss = ktest::tb() - t0;
    int allowed = 0;
    t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        allowed += key_task_permission(ref, cred, KEY_NEED_SEARCH) == 0;
    const unsigned long perm = ktest::tb() - t0;
    KT_EXPECT_EQ(found, N);
    KT_EXPECT_EQ(missed, N);
    KT_EXPECT_EQ(allowed, (int)N);
    printk("bench: keys: keyring_search of 1000 user keys hit %lu miss %lu, key_task_permission %lu instructions\n",
           hit * 5 / 2 / N, miss * 5 / 2 / N, perm * 5 / 2 / N);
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
