// Key tests run as a task of their own with the clock set; at the end every
// key the test left is dropped, the collector runs until idle, and the owner
// counters and the serial tree are checked against the keys.
#pragma once
#include <vector>
#include "kernel/cred_fixture.h"
#include "seam/seam_keys.h"
#include "seam/seam_workqueue.h"
#include "../../security/keys/internal.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/wait.h>

inline void keys_collect()
{
    for (int i = 0; i < 50; i++) {
        seam_rcu_quiescent();
        if (seam_workqueue_run() == 0) {
            seam_rcu_quiescent();
            if (seam_workqueue_run() == 0)
                return;
        }
    }
}

// Each owner's counters equal the sums over its keys (the root owner counts
// its two standing keyrings besides).
inline void keys_check_invariants()
{
    for (rb_node *on = rb_first(&key_owner_tree); on; on = rb_next(on)) {
        const key_owner *o = rb_entry(on, key_owner, node);
        int n = 0, ni = 0, qn = 0;
        unsigned qb = 0;
        for (rb_node *kn = rb_first(&key_serial_tree); kn; kn = rb_next(kn)) {
            const key *k = rb_entry(kn, key, serial_node);
            if (k->owner != o)
                continue;
            n++;
            if (k->state != KEY_IS_UNINSTANTIATED)
                ni++;
            if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
                qn++;
                qb += k->quotalen;
            }
        }
        const int base = o == &root_key_owner ? 2 : 0;
        EXPECT_EQ(atomic_read(&o->nkeys), n + base) << "uid " << o->uid;
        EXPECT_EQ(atomic_read(&o->nikeys), ni + base) << "uid " << o->uid;
        EXPECT_EQ(o->qnkeys, qn) << "uid " << o->uid;
        EXPECT_EQ(o->qnbytes, qb) << "uid " << o->uid;
    }
}

inline bool key_in_serial_tree(const key *k)
{
    for (rb_node *kn = rb_first(&key_serial_tree); kn; kn = rb_next(kn))
        if (rb_entry(kn, key, serial_node) == k)
            return true;
    return false;
}

// Live keys, but for the register of per-user keyrings, which the first
// namespace keeps for good once made.
inline unsigned keys_live()
{
    unsigned n = 0;
    for (rb_node *kn = rb_first(&key_serial_tree); kn; kn = rb_next(kn)) {
        const key *k = rb_entry(kn, key, serial_node);
        if (k->index_key.description && strcmp(k->index_key.description, ".user_reg") == 0 &&
            refcount_read(&k->usage) == 1)
            continue;
        n++;
    }
    return n;
}

class KeysTest : public CredTaskTest {
protected:
    void SetUp() override
    {
        CredTaskTest::SetUp();
        static bool started;
        if (!started) {
            bit_wait_table_init();
            key_start();
            started = true;
        }
        seam_key_clock_set = true;
        seam_key_clock = 1000000;
        seam_key_random = true;
        key_gc_timer_stop();
        keys_collect();
        ASSERT_EQ(keys_live(), 0u);
        saved[0] = key_quota_maxkeys;
        saved[1] = key_quota_maxbytes;
        saved[2] = key_gc_delay;
    }
    void TearDown() override
    {
        keys_check_invariants();
        for (key *k : held)
            key_put(k);
        held.clear();
        // The task's own keyrings go with a set that holds none.
        const credentials *cur = current_cred();
        if (cur->thread_keyring || cur->process_keyring || cur->session_keyring || cur->request_key_auth) {
            credentials *nw = prepare_creds();
            for (key **kp : {&nw->thread_keyring, &nw->process_keyring, &nw->session_keyring, &nw->request_key_auth}) {
                key_put(*kp);
                *kp = nullptr;
            }
            commit_creds(nw);
        }
        // Links hold keys too: empty every keyring, then collect.
        keys_collect();
        for (rb_node *kn = rb_first(&key_serial_tree); kn; kn = rb_next(kn)) {
            key *k = rb_entry(kn, key, serial_node);
            if (k->index_key.type == &key_type_keyring && key_is_positive(k))
                (void)keyring_clear(k);
        }
        keys_collect();
        EXPECT_EQ(keys_live(), 0u) << "keys outlived their last reference";
        keys_check_invariants();
        key_quota_maxkeys = saved[0];
        key_quota_maxbytes = saved[1];
        key_gc_delay = saved[2];
        key_gc_timer_stop();
        seam_key_clock_set = false;
        seam_key_random = false;
        CredTaskTest::TearDown();
    }
    // A key the test holds until it ends.
    key *hold(key *k)
    {
        EXPECT_FALSE(IS_ERR(k)) << PTR_ERR(k);
        if (!IS_ERR(k))
            held.push_back(k);
        return IS_ERR(k) ? nullptr : k;
    }
    key *keyring(const char *desc, key *dest = nullptr, key_perm_t perm = KEY_POS_ALL | KEY_USR_ALL)
    {
        return hold(keyring_alloc(desc, 0, 0, current_cred(), perm, 0, nullptr, dest));
    }
    key *user_key(const char *desc, const char *data, key *dest = nullptr, kuid_t uid = 0)
    {
        key *k = key_alloc(&key_type_user, desc, uid, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0, nullptr);
        if (IS_ERR(k))
            return hold(k);
        EXPECT_EQ(key_instantiate_and_link(k, data, strlen(data), dest, nullptr), 0);
        return hold(k);
    }
    std::vector<key *> held;
    int saved[3] = {};
};
