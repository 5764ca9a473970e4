// The key service on the machine: a keyring of a thousand "user" keys
// searched through its index, a miss, possession and the permission bytes,
// with the search and permission figures of the bench run.
#include <morvu/ktest.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/key.h>
#include <morvu/sched.h>
#include <morvu/sort.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include "ktest_scratch.h"
#include "ktest_threads.h"
#include "ktest_wq.h"
#include "../../security/keys/internal.h"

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

namespace {

struct rcu_figure {
    int done;
    bool hit, same, miss;
    unsigned long call, walk, ref;
};

// On a thread of its own with a session keyring of ten user keys: the
// lookup that never builds finds the sixth, and a missing one is -ENOKEY.
// Figures per call: request_key_rcu plus the caller's key_put; the walk
// (the search from the same context, plus the put); the reference (a
// get and a put). The bench line gives set-up = call - walk and walk less
// the reference.
int rcu_lookup_thread(void *arg)
{
    auto *f = static_cast<rcu_figure *>(arg);
    key_ref_t s = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (key_ref_is_err(s)) {
        ktest::mark_done(&f->done);
        do_exit(0);
    }
    key *made[10] = {};
    char desc[20];
    for (unsigned i = 0; i < 10; i++) {
        snprintf(desc, sizeof(desc), "rcu-key-%u", i);
        key_ref_t k = key_create_or_update(s, "user", desc, "payload", 7, KEY_PERM_UNDEF, KEY_ALLOC_NOT_IN_QUOTA);
        if (!key_ref_is_err(k))
            made[i] = key_ref_to_ptr(k);
    }
    key *k = request_key_rcu(&key_type_user, "rcu-key-5", nullptr);
    f->hit = !IS_ERR(k);
    f->same = f->hit && k == made[5];
    if (f->hit)
        key_put(k);
    k = request_key_rcu(&key_type_user, "rcu-key-10", nullptr);
    f->miss = IS_ERR(k) && PTR_ERR(k) == -ENOKEY;

    constexpr unsigned N = 200;
    unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        k = request_key_rcu(&key_type_user, "rcu-key-5", nullptr);
        if (!IS_ERR(k))
            key_put(k);
    }
    f->call = ktest::per_op(ktest::tb() - t0, N);
    keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_user;
    ctx.index_key.description = "rcu-key-5";
    ctx.index_key.desc_len = 9;
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = "rcu-key-5";
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.iterator = keyring_search_default_iterator;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED;
    t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        key_ref_t r = process_keyrings_search(&ctx);
        if (!key_ref_is_err(r))
            key_put(key_ref_to_ptr(r));
    }
    f->walk = ktest::per_op(ktest::tb() - t0, N);
    t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        key_put(key_get(made[5]));
    f->ref = ktest::per_op(ktest::tb() - t0, N);
    for (key *m : made)
        if (m)
            key_put(m);
    key_put(key_ref_to_ptr(s));
    ktest::mark_done(&f->done);
    do_exit(0);
}

} // namespace

KTEST(keys, lookup_that_never_builds_among_ten_session_keys)
{
    static rcu_figure f;
    f = {};
    KT_EXPECT(ktest::thread_start(rcu_lookup_thread, &f, "kt-keys-rcu") != nullptr);
    ktest::idle_until(&f.done, 1);
    for (int i = 0; i < 3; i++) {
        ktest::rcu_flush();
        ktest::wq_flush();
    }
    KT_EXPECT(f.hit);
    KT_EXPECT(f.same);
    KT_EXPECT(f.miss);
    const unsigned long setup = f.call > f.walk ? f.call - f.walk : 0;
    const unsigned long walk = f.walk > f.ref ? f.walk - f.ref : 0;
    printk("bench: keys: request_key_rcu hit among 10 session keys %lu instructions: set-up %lu, walk %lu, "
           "reference %lu\n",
           f.call, setup, walk, f.ref);
}

namespace {

constexpr unsigned KEYS = 1000, MISSES = 64;
using name_table = char[KEYS + MISSES][16];

// The index hash multiplies modulo 2^64 - 1, so a product that holds every
// prime factor of it but one has only as many values as that factor: the
// type's and tag's addresses bring some (3 and 5 in one build), and names
// like "key-0000000500" the others ("key-" 17, "0000" 257 and 65537), so
// that build put 824 of a thousand such keys on one hash. Names none of
// whose 4-byte pieces holds one of the factors above 3 spread in every
// build, and the figures measure the search, not where the linker put the
// type.
bool name_spreads(const char *name, unsigned len)
{
    static constexpr u32 factors[] = {5, 17, 257, 641, 65537, 6700417};
    for (unsigned i = 0; i < len; i += 4) {
        u32 piece = 0;
        for (unsigned j = 0; j < 4; j++)
            piece = piece << 8 | (i + j < len ? (u8)name[i + j] : 0u);
        for (u32 f : factors)
            if (piece % f == 0)
                return false;
    }
    return true;
}

void make_thousand_names(name_table &thousand_names)
{
    unsigned made = 0;
    for (u32 j = 0; made < KEYS + MISSES; j++) {
        char *name = thousand_names[made];
        snprintf(name, sizeof(thousand_names[0]), "ukey%010u", j * 7919u + 1234567890u);
        if (name_spreads(name, 14))
            made++;
    }
}

int compare_u32(const void *a, const void *b)
{
    const u32 x = *static_cast<const u32 *>(a), y = *static_cast<const u32 *>(b);
    return x < y ? -1 : x > y;
}

} // namespace

KTEST(keys, a_thousand_keys_each_found_by_description_and_a_miss)
{
    KT_SCRATCH(char, thousand_names, [KEYS + MISSES][16]);
    KT_SCRATCH(u32, thousand_hashes, [KEYS]);
    const credentials *cred = current_cred();
    key *ring = keyring_alloc("ktest-keys", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL | KEY_USR_ALL,
                              KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
    KT_EXPECT(!IS_ERR(ring));
    if (IS_ERR(ring))
        return;
    make_thousand_names(thousand_names);
    const key_ref_t ref = make_key_ref(ring, true);
    unsigned made = 0;
    for (unsigned i = 0; i < KEYS; i++) {
        key_ref_t k = key_create_or_update(ref, "user", thousand_names[i], "0123456789abcdef", 16, KEY_PERM_UNDEF,
                                           KEY_ALLOC_NOT_IN_QUOTA);
        if (key_ref_is_err(k))
            break;
        thousand_hashes[i] = key_ref_to_ptr(k)->index_key.hash;
        key_put(key_ref_to_ptr(k));
        made++;
    }
    KT_EXPECT_EQ(made, KEYS);
    if (made != KEYS) {
        (void)keyring_clear(ring);
        key_revoke(ring);
        key_put(ring);
        return;
    }
    // The names' premise: their index hashes are (nearly) all apart.
    sort(thousand_hashes, KEYS, sizeof(u32), compare_u32, nullptr);
    unsigned distinct = 1;
    for (unsigned i = 1; i < KEYS; i++)
        distinct += thousand_hashes[i] != thousand_hashes[i - 1];
    KT_EXPECT(distinct >= 990u);
    static const unsigned probes[] = {0, 1, 499, 998, 999};
    for (unsigned i : probes) {
        key_ref_t k = keyring_search(ref, &key_type_user, thousand_names[i], true);
        KT_EXPECT(!key_ref_is_err(k));
        if (key_ref_is_err(k))
            continue;
        KT_EXPECT_STREQ(key_ref_to_ptr(k)->index_key.description, thousand_names[i]);
        KT_EXPECT(is_key_possessed(k));
        key_put(key_ref_to_ptr(k));
    }
    for (unsigned i = KEYS; i < KEYS + MISSES; i++)
        KT_EXPECT_EQ(key_ref_err(keyring_search(ref, &key_type_user, thousand_names[i], true)), -EAGAIN);

    // Building the index replaced its nodes a thousand times; the old ones
    // are freed after grace periods, here and not inside the timed loops.
    for (int i = 0; i < 3; i++) {
        ktest::rcu_flush();
        ktest::wq_flush();
    }
    // Guest instructions per search, over 64 keys spread through the index
    // and 64 absent names (the index's shape, and so each one's cost, moves
    // with the type's address from build to build: the mean of many moves
    // little), and per permission check: the cheapest of five batches each
    // (time base at 400 MHz, one instruction per ns under -icount shift=0).
    constexpr unsigned N = 256;
    unsigned found = 0, missed = 0, turn = 0;
    int allowed = 0;
    const unsigned long hit = ktest::smallest_per_op(5, N, [&] {
        key_ref_t k = keyring_search(ref, &key_type_user, thousand_names[(turn++ & 63) * 15 + 7], true);
        if (!key_ref_is_err(k)) {
            found++;
            key_put(key_ref_to_ptr(k));
        }
    });
    const unsigned long miss = ktest::smallest_per_op(5, N, [&] {
        missed += key_ref_err(keyring_search(ref, &key_type_user, thousand_names[KEYS + (turn++ & 63)], true)) ==
                  -EAGAIN;
    });
    const unsigned long perm = ktest::smallest_per_op(
        5, N, [&] { allowed += key_task_permission(ref, cred, KEY_NEED_SEARCH) == 0; });
    KT_EXPECT_EQ(found, 5 * N);
    KT_EXPECT_EQ(missed, 5 * N);
    KT_EXPECT_EQ(allowed, (int)(5 * N));
    printk("bench: keys: keyring_search of 1000 user keys hit %lu miss %lu, key_task_permission %lu instructions\n",
           hit, miss, perm);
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
