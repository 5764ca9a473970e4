// Building keys on request with a type's own construct operation standing
// in for the program: where the new key is linked, failures remembered for
// a minute, what is refused, and the kernel callers' forms.
#include "keys_fixture.h"
#include <morvu/sprintf.h>

namespace {

// Records what test_construct saw and steers how it ends, because the key code calls it and the
// tests cannot pass it arguments. actor_runs separates a key that was built from one that was
// merely found, and actor_completes selects success or failure. SetUp resets all three variables
// before each test.
int actor_runs;
bool actor_completes;
const void *actor_aux;

int test_construct(key *authkey, void *aux)
{
    actor_runs++;
    actor_aux = aux;
    // The authorisation key's first payload pointer is the record that names the key to build and
    // carries the callout data.
    auto *rka = static_cast<request_key_auth_record *>(authkey->payload.data[0]);
    if (!actor_completes) {
        // A failure is reported twice: through the authorisation key, which ends the construction,
        // and as the return value.
        complete_request_key(authkey, -ENOKEY);
        return -ENOKEY;
    }
    // The callout bytes become the payload, so a test can check datalen against the length it
    // passed. No keyring is given, as linking the key to its destination is left to the request
    // code, and authkey is the authority to instantiate.
    return key_instantiate_and_link(rka->target_key, rka->callout_info, rka->callout_len, nullptr, authkey);
}

// Copies the user type so payload handling stays the same, and adds a construct operation. The
// copied list node is cleared because it would otherwise still point into whatever list the user
// type is on.
key_type built_type = [] {
    key_type t = key_type_user;
    t.name = "built";
    t.request_key = test_construct;
    t.link = {};
    return t;
}();

class RequestKeyTest : public KeysTest {
protected:
    void SetUp() override
    {
        KeysTest::SetUp();
        // SetUp runs for each test, but the type stays registered for the life of the process, so
        // it is registered once.
        static bool registered;
        if (!registered) {
            // An empty list head points at itself, so it has to be set at the type's final address
            // and not inside the lambda that returns it.
            built_type.link = LIST_HEAD_INIT(built_type.link);
            ASSERT_EQ(register_key_type(&built_type), 0);
            registered = true;
        }
        actor_runs = 0;
        actor_completes = true;
        actor_aux = nullptr;
    }
    void set_default(u8 d, key *thread, key *process, key *session)
    {
        // Sets the default destination and all three keyrings in one commit, so a request never
        // sees a mix of old and new settings. A null keyring leaves its slot empty.
        credentials *nw = prepare_creds();
        nw->jit_keyring = d;
        for (auto [slot, k] : {std::pair{&nw->thread_keyring, thread}, {&nw->process_keyring, process},
                               {&nw->session_keyring, session}}) {
            key_put(*slot);
            *slot = key_get(k);
        }
        commit_creds(nw);
    }
    bool holds(key *ring, key *k)
    {
        // The search runs on a possessed reference and without recursion, so only a key linked
        // directly in the ring counts.
        key_ref_t r = keyring_search(make_key_ref(ring, true), k->index_key.type, k->index_key.description, false);
        if (key_ref_is_err(r))
            return false;
        key_put(key_ref_to_ptr(r));
        // The reference is already dropped, but only the address is compared and the key is not
        // read.
        return key_ref_to_ptr(r) == k;
    }
};

TEST_F(RequestKeyTest, the_new_key_goes_where_the_default_says)
{
    key *process = keyring("proc");
    key *session = keyring("ses");
    ASSERT_TRUE(process && session);
    key *user_ring = nullptr, *user_session = nullptr;
    ASSERT_EQ(user_keyrings_get(&user_ring, &user_session), 0);
    hold(user_ring);
    hold(user_session);

    // The value 1 starts at the thread keyring and moves on through each missing one: with neither
    // process nor session keyring it ends at the user session keyring. The value 3 picks the
    // session keyring even though a process keyring is present.
    struct {
        u8 dflt;
        bool with_process, with_session;
        key *want;
    } cases[] = {
        {1, true, true, process},       // no thread keyring: the process keyring
        {1, false, true, session},      // then the session keyring
        {1, false, false, user_session}, // then the user session keyring
        {3, true, true, session},
        {4, true, true, user_ring},
        {5, true, true, user_session},
        {0, true, true, process},
    };
    int n = 0;
    for (const auto &c : cases) {
        set_default(c.dflt, nullptr, c.with_process ? process : nullptr, c.with_session ? session : nullptr);
        char desc[16];
        // Each row asks for a new name, "k0" to "k6", so no request finds an earlier key and each
        // one must build. That is why actor_runs equals n, which is 7, at the end.
        snprintf(desc, sizeof(desc), "k%d", n++);
        key *k = hold(request_key_and_link(&built_type, desc, nullptr, "v", 1, nullptr, nullptr, 0));
        ASSERT_TRUE(k) << desc;
        EXPECT_EQ(wait_for_key_construction(k, false), 0) << desc;
        EXPECT_TRUE(holds(c.want, k)) << desc << " default " << (int)c.dflt;
    }
    EXPECT_EQ(actor_runs, n);
    set_default(0, nullptr, nullptr, nullptr);
}

TEST_F(RequestKeyTest, refusals_and_a_failed_construction_remembered)
{
    key *session = keyring("ses");
    set_default(0, nullptr, nullptr, session);
    // Taken after the session keyring is made, so any key left behind by a refused request would
    // show as a difference.
    const unsigned before = keys_live();
    // Null callout data allows a search but no construction, so a miss is final. The keyring type
    // below is refused with -EPERM although callout data is given.
    EXPECT_EQ(PTR_ERR(request_key_and_link(&built_type, "nocallout", nullptr, nullptr, 0, nullptr, nullptr, 0)),
              -ENOKEY);
    EXPECT_EQ(PTR_ERR(request_key_and_link(&key_type_keyring, "ring", nullptr, "x", 1, nullptr, nullptr, 0)), -EPERM);
    EXPECT_EQ(keys_live(), before) << "nothing created";
    EXPECT_EQ(actor_runs, 0);

    actor_completes = false;
    EXPECT_EQ(PTR_ERR(request_key_and_link(&built_type, "fails", nullptr, "x", 1, nullptr, nullptr, 0)), -ENOKEY);
    EXPECT_EQ(actor_runs, 1);
    // The negative key answers the next request for a minute.
    seam_key_clock += 59;
    // The error is the same as before, so only the unchanged run count shows that the remembered
    // failure answered.
    EXPECT_EQ(PTR_ERR(request_key_and_link(&built_type, "fails", nullptr, "x", 1, nullptr, nullptr, 0)), -ENOKEY);
    EXPECT_EQ(actor_runs, 1);
    // 59 and 2 make 61 seconds, past the minute, so the next request builds again and the run
    // count reaches 2.
    seam_key_clock += 2;
    actor_completes = true;
    key *k = hold(request_key_and_link(&built_type, "fails", nullptr, "x", 1, nullptr, nullptr, 0));
    ASSERT_TRUE(k);
    EXPECT_EQ(wait_for_key_construction(k, false), 0);
    EXPECT_EQ(actor_runs, 2);
    set_default(0, nullptr, nullptr, nullptr);
}

TEST_F(RequestKeyTest, kernel_requests_wait_for_the_key_and_never_build_on_the_quick_path)
{
    key *session = keyring("ses");
    set_default(0, nullptr, nullptr, session);
    const unsigned before = keys_live();
    // Without a key to find, the quick path builds nothing.
    EXPECT_EQ(PTR_ERR(request_key_rcu(&built_type, "k1", nullptr)), -ENOKEY);
    EXPECT_EQ(keys_live(), before);

    // This form waits for the construction itself, so the flag can be checked without a call to
    // wait_for_key_construction.
    key *k = hold(request_key_tag(&built_type, "k1", nullptr, "hello"));
    ASSERT_TRUE(k);
    EXPECT_FALSE(test_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags)) << "returned only once built";
    EXPECT_EQ(actor_runs, 1);
    EXPECT_TRUE(holds(session, k));
    // Found again: the same key, no construction.
    key *again = hold(request_key_tag(&built_type, "k1", nullptr, "hello"));
    EXPECT_EQ(again, k);
    key *quick = hold(request_key_rcu(&built_type, "k1", nullptr));
    EXPECT_EQ(quick, k);
    // A key reference carries possession in the lowest bit of the pointer, while this call must
    // return a plain, usable key pointer.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(quick) & 1u, 0u) << "no possession bit";
    EXPECT_EQ(actor_runs, 1);

    // The quick path does not look into nested keyrings.
    key *inner = keyring("inner", session);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(user_key("deep", "x", inner));
    // "deep" is two links down from the session, out of reach for the quick path. The next call
    // finds it with null callout data, so it was searched for and not built.
    EXPECT_EQ(PTR_ERR(request_key_rcu(&key_type_user, "deep", nullptr)), -ENOKEY);
    key *deep = hold(request_key_tag(&key_type_user, "deep", nullptr, nullptr));
    EXPECT_TRUE(deep);

    // Auxiliary data reaches the construct operation with its length.
    static const char aux[] = "ab\0cd";
    // The callout data holds a zero byte after "ab", so treating it as a string would give length
    // 2. The datalen of 6 shows that the length passed in was used, and the auxiliary pointer
    // arrives unchanged.
    key *withaux = hold(request_key_with_auxdata(&built_type, "k2", nullptr, "ab\0cd\0", 6, const_cast<char *>(aux)));
    ASSERT_TRUE(withaux);
    EXPECT_EQ(actor_aux, aux);
    EXPECT_EQ(withaux->datalen, 6u);

    // A failed construction is the caller's error; no callout, no key.
    actor_completes = false;
    // The keys "k1" and "k2" took two runs and this failure is the third. The repeated request is
    // answered by the remembered failure, so the count stays at 3.
    EXPECT_EQ(PTR_ERR(request_key_tag(&built_type, "k3", nullptr, "x")), -ENOKEY);
    EXPECT_EQ(PTR_ERR(request_key_tag(&built_type, "k3", nullptr, "x")), -ENOKEY);
    EXPECT_EQ(actor_runs, 3);
    EXPECT_EQ(PTR_ERR(request_key_tag(&built_type, "k4", nullptr, nullptr)), -ENOKEY);
    EXPECT_EQ(PTR_ERR(request_key_tag(&key_type_keyring, "ring", nullptr, "x")), -EPERM);
    EXPECT_EQ(actor_runs, 3);
    set_default(0, nullptr, nullptr, nullptr);
}

} // namespace
