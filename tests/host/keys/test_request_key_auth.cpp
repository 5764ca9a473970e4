// Authorisation keys: the record they carry, finding them, the requester's
// keyring, searching the requester's keyrings and chained requests.
#include "keys_fixture.h"
#include <morvu/sprintf.h>

namespace {

using RequestKeyAuthTest = KeysTest;

// Commits credentials with the given session keyring and authorisation key.
void use_creds(key *session, key *auth)
{
    // The copy from prepare_creds owns its references, so the old keys are put and the new ones
    // taken before the commit. A null auth leaves the task without any assumed authority.
    credentials *nw = prepare_creds();
    key_put(nw->session_keyring);
    nw->session_keyring = key_get(session);
    key_put(nw->request_key_auth);
    nw->request_key_auth = key_get(auth);
    commit_creds(nw);
}

key_ref_t search_user(const char *desc)
{
    // Builds by hand the context for a search through the task's keyrings by exact description.
    // desc_len must match the description, since both are part of the index key. The recurse flag
    // lets the search descend into nested keyrings, and a key that is found comes back as a
    // reference the caller has to put.
    keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_user;
    ctx.index_key.description = desc;
    ctx.index_key.desc_len = (u16)strlen(desc);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = desc;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.iterator = keyring_search_default_iterator;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED | KEYRING_SEARCH_RECURSE;
    return process_keyrings_search(&ctx);
}

TEST_F(RequestKeyAuthTest, record_find_requester_keyring_search_and_revocation)
{
    key *requester_ring = keyring("requester");
    key *secret = user_key("secret", "s3", requester_ring);
    ASSERT_TRUE(secret);
    // "secret" is linked only in this keyring. Once the session changes further down, it can be
    // reached only through the requester's credentials.
    use_creds(requester_ring, nullptr);
    // Kept as a pointer because the record must hold these very credentials, not merely equal
    // ones.
    const credentials *requester = current_cred();

    key *target = hold(key_alloc(&key_type_user, "target", 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0,
                                 nullptr));
    key *dest = keyring("dest");
    ASSERT_TRUE(target && dest);
    key *auth = hold(request_key_auth_create(target, "create", "callout-a", 9, dest));
    ASSERT_TRUE(auth);
    char want[16];
    // The description is the target's serial in hex, which ties the authorisation key to the one
    // key it may build.
    snprintf(want, sizeof(want), "%x", (unsigned)target->serial);
    EXPECT_STREQ(auth->index_key.description, want);
    // The possessor byte 0x1b is link, search, read and view, without write or set attribute. The
    // owner gets view only.
    EXPECT_EQ(auth->perm, 0x1b010000u);
    // Unlike its target, the authorisation key is instantiated as soon as it is created.
    EXPECT_TRUE(key_is_positive(auth));
    EXPECT_FALSE(test_bit(KEY_FLAG_IN_QUOTA, &auth->flags));
    auto *rka = static_cast<request_key_auth_record *>(auth->payload.data[0]);
    EXPECT_EQ(rka->cred, requester);
    EXPECT_STREQ(rka->op, "create");

    char buf[16];
    // The fill value shows where the copy stops. A read into 4 bytes returns the full length 9,
    // copies "call" and leaves buf[4] at 0x55; a null buffer just asks for the length.
    memset(buf, 0x55, sizeof(buf));
    EXPECT_EQ(key_type_request_key_auth.read(auth, buf, 4), 9);
    EXPECT_EQ(memcmp(buf, "call", 4), 0);
    EXPECT_EQ((unsigned char)buf[4], 0x55);
    EXPECT_EQ(key_type_request_key_auth.read(auth, nullptr, 0), 9);

    // The building program: a session holding only the authorisation key.
    key *req = keyring("_req");
    ASSERT_EQ(key_link(req, auth), 0);
    // The session makes the authorisation key findable by serial, and the second argument makes it
    // the assumed authority, which the requester's keyring and the search below depend on.
    use_creds(req, auth);
    key *found = request_key_auth_find(target->serial);
    EXPECT_EQ(found, auth);
    if (!IS_ERR(found))
        key_put(found);
    EXPECT_EQ(PTR_ERR(request_key_auth_find(target->serial + 1)), -ENOKEY);

    // This number resolves through the assumed authority to the destination its record names, and
    // the result counts as possessed although dest is not linked in the session.
    key_ref_t d = lookup_user_key(KEY_SPEC_REQUESTOR_KEYRING, 0, KEY_NEED_SEARCH);
    ASSERT_FALSE(key_ref_is_err(d));
    EXPECT_EQ(key_ref_to_ptr(d), dest);
    EXPECT_TRUE(is_key_possessed(d));
    key_put(key_ref_to_ptr(d));

    // The requester's keyrings are searched after the program's own.
    key_ref_t s = search_user("secret");
    ASSERT_FALSE(key_ref_is_err(s));
    EXPECT_EQ(key_ref_to_ptr(s), secret);
    key_put(key_ref_to_ptr(s));
    // With both sets of keyrings searched, -EAGAIN says that nothing matched.
    EXPECT_EQ(key_ref_err(search_user("absent")), -EAGAIN);

    // A request made while building keeps the first requester.
    key *target2 = hold(key_alloc(&key_type_user, "target2", 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0,
                                  nullptr));
    // The current authority is still auth, so the new record takes credentials and pid from auth's
    // record and not from the building task.
    key *auth2 = hold(request_key_auth_create(target2, "create", "x", 1, nullptr));
    ASSERT_TRUE(auth2);
    auto *rka2 = static_cast<request_key_auth_record *>(auth2->payload.data[0]);
    EXPECT_EQ(rka2->cred, requester);
    EXPECT_EQ(rka2->pid, rka->pid);

    // The revoked key stays in the credentials as the assumed authority. Each path that goes
    // through it must therefore report -EKEYREVOKED, including the creation of another chained
    // request.
    key_revoke(auth);
    keys_collect();
    EXPECT_EQ(PTR_ERR(request_key_auth_find(target->serial)), -EKEYREVOKED);
    EXPECT_EQ(key_ref_err(lookup_user_key(KEY_SPEC_REQUESTOR_KEYRING, 0, KEY_NEED_SEARCH)), -EKEYREVOKED);
    EXPECT_EQ(key_type_request_key_auth.read(auth, buf, sizeof(buf)), -EKEYREVOKED);
    EXPECT_EQ(PTR_ERR(request_key_auth_create(target2, "create", "x", 1, nullptr)), -EKEYREVOKED);
    // A revoked authorisation no longer reaches the requester's keyrings.
    EXPECT_TRUE(key_ref_is_err(search_user("secret")));
}

} // namespace

namespace {

// Turns a pointer into the integer form in which keyctl_syscall takes its arguments.
unsigned long ul(const void *p) { return reinterpret_cast<unsigned long>(p); }

// The program's side through keyctl: assuming authority, then instantiating
// or rejecting only the key its authority names, into the right keyring.
TEST_F(RequestKeyAuthTest, instantiate_and_reject_through_keyctl)
{
    key *dest = keyring("dest");
    key *t1 = hold(key_alloc(&key_type_user, "t1", 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0, nullptr));
    key *t2 = hold(key_alloc(&key_type_user, "t2", 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0, nullptr));
    ASSERT_TRUE(dest && t1 && t2);
    key *a1 = hold(request_key_auth_create(t1, "create", "ci", 2, dest));
    // Only a1 records a destination keyring; a2 has none, so the rejection of t2 below links it
    // nowhere.
    key *a2 = hold(request_key_auth_create(t2, "create", "ci", 2, nullptr));
    key *req = keyring("_req");
    ASSERT_TRUE(a1 && a2 && req);
    ASSERT_EQ(key_link(req, a1), 0);
    ASSERT_EQ(key_link(req, a2), 0);
    // Both authorisation keys can be found in the session, but none is assumed yet, so the first
    // instantiation fails with -EPERM.
    use_creds(req, nullptr);

    EXPECT_EQ(keyctl_syscall(12, (unsigned long)t1->serial, ul("v"), 1, 0), -EPERM);
    EXPECT_EQ(keyctl_syscall(16, (unsigned long)-1, 0, 0, 0), -EINVAL);
    EXPECT_EQ(keyctl_syscall(16, (unsigned long)(t1->serial + 1000), 0, 0, 0), -ENOKEY);
    // Operation 16 assumes the authority for a serial: it finds the matching authorisation key in
    // the session, returns that key's serial and stores the key in the credentials.
    EXPECT_EQ(keyctl_syscall(16, (unsigned long)t1->serial, 0, 0, 0), a1->serial);
    EXPECT_EQ(current_cred()->request_key_auth, a1);

    // Refused calls leave the target and the authority as they were.
    struct {
        const char *what;
        long op, id, ring, want;
    } refused[] = {
        {"another key", 12, t2->serial, 0, -EPERM},
        {"destination -7", 12, t1->serial, KEY_SPEC_REQKEY_AUTH_KEY, -EINVAL},
        {"destination below -8", 12, t1->serial, -9, -ENOKEY},
        {"reject another key", 19, t2->serial, 0, -EPERM},
        {"reject into -7", 19, t1->serial, KEY_SPEC_REQKEY_AUTH_KEY, -EINVAL},
    };
    // The rows share one assumed authority, so they work only because a refusal consumes nothing.
    // State and authority are therefore checked after each row.
    for (const auto &c : refused) {
        long r = c.op == 12 ? keyctl_syscall(12, (unsigned long)c.id, ul("v"), 1, (unsigned long)c.ring)
                            : keyctl_syscall(19, (unsigned long)c.id, 0, 515, (unsigned long)c.ring);
        EXPECT_EQ(r, c.want) << c.what;
        EXPECT_EQ(t1->state, KEY_IS_UNINSTANTIATED) << c.what;
        EXPECT_EQ(current_cred()->request_key_auth, a1) << c.what;
    }

    // Two vectors into the keyring the request recorded (-8).
    struct {
        const void *base;
        size_t len;
    } vec[2] = {{"call", 4}, {"out", 3}};
    EXPECT_EQ(keyctl_syscall(20, (unsigned long)t1->serial, ul(vec), 2, (unsigned long)KEY_SPEC_REQUESTOR_KEYRING), 0);
    EXPECT_TRUE(key_is_positive(t1));
    char buf[16] = {};
    EXPECT_EQ(key_type_user.read(t1, buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "callout");
    // Authority is good for one construction: success clears it from the credentials and
    // invalidates the authorisation key.
    EXPECT_EQ(current_cred()->request_key_auth, nullptr);
    EXPECT_TRUE(test_bit(KEY_FLAG_INVALIDATED, &a1->flags));
    // Finding t1 in dest shows that the number -8 was resolved through a1's record.
    key_ref_t linked = keyring_search(make_key_ref(dest, true), &key_type_user, "t1", true);
    ASSERT_FALSE(key_ref_is_err(linked));
    EXPECT_EQ(key_ref_to_ptr(linked), t1);
    key_put(key_ref_to_ptr(linked));

    // Rejection: the error checks come first, then the authority.
    EXPECT_EQ(keyctl_syscall(16, (unsigned long)t2->serial, 0, 0, 0), a2->serial);
    // Error 512 is refused and 515 accepted. The refusal leaves the authority in place, so the
    // next call can still reject t2.
    EXPECT_EQ(keyctl_syscall(19, (unsigned long)t2->serial, 0, 512, 0), -EINVAL);
    EXPECT_EQ(keyctl_syscall(19, (unsigned long)t2->serial, 30, 515, 0), 0);
    // A rejected key keeps its error as a negative state, here -515.
    EXPECT_EQ(t2->state, -515);
    EXPECT_EQ(current_cred()->request_key_auth, nullptr);
    // The rejection used up the authority for t2, so a second attempt to finish the key is
    // refused.
    EXPECT_EQ(keyctl_syscall(13, (unsigned long)t2->serial, 30, 0, 0), -EPERM);
}

} // namespace

namespace {

// Without view or set-attribute permission on the key, the program holding
// its authorisation key may still describe it and set its timeout.
TEST_F(RequestKeyAuthTest, authority_overrides_describe_and_set_timeout)
{
    // The permission word is 0, so no byte grants view or set attribute, and both calls fail until
    // an authorisation key exists.
    key *target = hold(key_alloc(&key_type_user, "hidden", 1000, 1000, current_cred(), 0, 0, nullptr));
    key *req = keyring("_req");
    ASSERT_TRUE(target && req);
    use_creds(req, nullptr);
    char buf[64];
    EXPECT_EQ(keyctl_syscall(6, (unsigned long)target->serial, ul(buf), sizeof(buf), 0), -EACCES);
    EXPECT_EQ(keyctl_syscall(15, (unsigned long)target->serial, 100, 0, 0), -EACCES);

    key *auth = hold(request_key_auth_create(target, "create", "x", 1, nullptr));
    ASSERT_TRUE(auth);
    // The key is only linked into the session and never assumed, so the override works by finding
    // it there.
    ASSERT_EQ(key_link(req, auth), 0);
    const long len = keyctl_syscall(6, (unsigned long)target->serial, ul(buf), sizeof(buf), 0);
    // The returned length counts the terminating zero: 30 characters plus 1. The zero permission
    // word is printed as eight hex digits.
    EXPECT_EQ(len, (long)strlen("user;1000;1000;00000000;hidden") + 1);
    EXPECT_STREQ(buf, "user;1000;1000;00000000;hidden");
    EXPECT_EQ(keyctl_syscall(15, (unsigned long)target->serial, 100, 0, 0), 0);
    // The timeout is given in seconds from now and stored as an absolute time on the test clock.
    EXPECT_EQ(target->expiry, seam_key_clock + 100);

    key_revoke(auth);
    // The override ends with the authorisation: the key's own permissions decide again and grant
    // nothing.
    EXPECT_EQ(keyctl_syscall(6, (unsigned long)target->serial, ul(buf), sizeof(buf), 0), -EACCES);
}

} // namespace
