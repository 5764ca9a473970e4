// Keyrings: the index hash and chunks, links and their quota, cycles,
// the depth limit, reads, names and the search's state checks.
#include "keys_fixture.h"
#include <morvu/nsproxy.h>
#include <net/net_namespace.h>

namespace {

using KeyringTest = KeysTest;

// Checks keyrings from the index hash up to linking, searching, reading, moving and restricting.
// The KeyringIndex tests need no task or keys: they compare the hash with fixed values and with a
// slow byte-wise model, then check how an index key is cut into 32-bit chunks. The KeyringTest
// cases build rings through the fixture and watch two numbers, the leaves in a ring's tree and its
// datalen, which grows by 4 for each link. A successful search returns a counted reference that
// the test must put.
TEST(KeyringIndex, hash_matches_the_fold_model)
{
    // Values from a Python model of the fold (type and tag identities as
    // given), including the keyring and zero-nibble adjustments.
    struct hash_case {
        // Identities are given as plain numbers, so the expected hashes do not depend on where the
        // types and tags lie in memory.
        uintptr_t type_id, tag_id;
        const char *desc;
        bool is_keyring;
        u32 hash;
    };
    // The "_uid.1000" pair differs only in is_keyring. A keyring's hash ends in a zero nibble
    // (0x7c099c80) and any other key's in a nonzero one (0xbc0090bd), so the low nibble tells the
    // two kinds apart.
    const hash_case cases[] = {
        {0x1000, 0x2000, "a", false, 0x1e223f2bu},
        {0x1000, 0x2000, "key-0000000123", false, 0xab0ccccau},
        {0xc0123440, 0xc0555500, "_uid.1000", true, 0x7c099c80u},
        {0xc0123440, 0xc0555500, "_uid.1000", false, 0xbc0090bdu},
        {0xffffffff, 0x1, "abcdefgh", false, 0xfffe03c6u},
        {0x12345678, 0x9abcdef0, "user:pw", true, 0xe68894d0u},
        {0x1000, 0x2000, "k2", false, 0x06907851u}, // raw hash 0x06907850
    };
    for (const hash_case &c : cases)
        EXPECT_EQ(keyring_index_hash_of(c.type_id, c.tag_id, c.desc, (unsigned)strlen(c.desc), c.is_keyring), c.hash)
            << c.desc;
}

// The fold model step by step, a byte at a time.
u32 hash_by_bytes(uintptr_t type_id, uintptr_t tag_id, const unsigned char *d, unsigned len)
{
    // Multiplies 64 by 32 bits in two halves and adds what overflows bit 63 back in at the bottom.
    // For x = 1 << 63 and y = 2, p is 1 << 32 and q is 0, so the result is 1 rather than 0.
    auto fold = [](u64 x, u32 y) {
        const u64 p = (x >> 32) * y, q = (x & 0xffffffffu) * y;
        return q + ((p & 0xffffffffu) << 32) + (p >> 32);
    };
    // The length is mixed in before any description byte, so descriptions that differ only in
    // their zero padding still start from different values.
    u64 acc = fold(fold(fold(fold(type_id, len + 13u), 9207), tag_id), 9207);
    for (unsigned i = 0; i < len; i += 4) {
        u32 piece = 0;
        // The first byte lands at the top and missing bytes count as zero on the right: a last
        // piece holding only "e" is 0x65000000.
        for (unsigned j = 0; j < 4; j++)
            piece = piece << 8 | (i + j < len ? d[i + j] : 0u);
        acc = fold(fold(acc, piece), 9207);
    }
    u32 hash = (u32)acc ^ (u32)(acc >> 32);
    // Only keys that are not keyrings are modelled, so a zero low nibble must be changed. The top
    // nibble is mixed in, and the 1 covers a top nibble of zero: 0x06907850 becomes 0x06907851.
    if ((hash & 15) == 0)
        hash |= (hash >> 28) | 1u;
    return hash;
}

TEST(KeyringIndex, word_loads_hash_as_the_byte_model_at_every_alignment_and_length)
{
    // Aligned to 8, so the offsets 0 to 3 are real misalignments. The furthest byte read is 3 + 40
    // - 1 = 42, inside the 48.
    alignas(8) unsigned char buf[48];
    // The multiplier is odd, so no byte value repeats within the buffer and a load from the wrong
    // place changes the hash.
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (unsigned char)(0x9d * i + 0x31);
    for (unsigned off = 0; off < 4; off++)
        for (unsigned len = 0; len <= 40; len++)
            EXPECT_EQ(keyring_index_hash_of(0xc0bd2fe8, 0xc0bd2ebc, reinterpret_cast<const char *>(buf + off), len,
                                            false),
                      hash_by_bytes(0xc0bd2fe8, 0xc0bd2ebc, buf + off, len))
                << "offset " << off << " length " << len;
}

TEST(KeyringIndex, chunks_pack_the_description_after_two_bytes)
{
    keyring_index ik = {};
    ik.type = &key_type_user;
    ik.description = "key-0000000123";
    ik.desc_len = 14;
    // No domain tag was set; hashing fills in the default one, which chunk 3 shows below.
    keyring_index_hash(&ik);
    EXPECT_EQ(keyring_index_chunk(&ik, 0), ik.hash);
    EXPECT_EQ(ik.desc[0], 'k');
    EXPECT_EQ(ik.desc[1], 'e');
    EXPECT_EQ(ik.desc_len, 14);
    EXPECT_EQ(keyring_index_chunk(&ik, 2), (u32)reinterpret_cast<uintptr_t>(&key_type_user));
    EXPECT_EQ(keyring_index_chunk(&ik, 3), (u32)reinterpret_cast<uintptr_t>(&default_domain_tag));
    // The first two characters are kept in desc, so the chunks from 4 on start at the third, four
    // characters each with the first at the top: "y-00" is 0x792d3030.
    EXPECT_EQ(keyring_index_chunk(&ik, 4), 2033004592u); // "y-00"
    EXPECT_EQ(keyring_index_chunk(&ik, 5), 808464432u);  // "0000"
    EXPECT_EQ(keyring_index_chunk(&ik, 6), 808530483u);  // "0123"
    EXPECT_EQ(keyring_index_chunk(&ik, 7), 0u);
    ik.description = "user:pw";
    ik.desc_len = 7;
    // The hash was not recomputed: these chunks are read straight from the description.
    EXPECT_EQ(keyring_index_chunk(&ik, 4), 1701984880u); // "er:p"
    EXPECT_EQ(keyring_index_chunk(&ik, 5), 119u);        // "w", shifted in from the right
    // A short last piece is not padded on the right here, unlike in the hash, so "w" gives 0x77 =
    // 119.
    ik.description = "ab";
    ik.desc_len = 2;
    EXPECT_EQ(keyring_index_chunk(&ik, 4), 0u);
}

TEST_F(KeyringTest, equal_index_key_replaces_the_link_without_quota)
{
    key *ring = keyring("r");
    key *a = user_key("same", "one", ring);
    EXPECT_EQ(ring->datalen, 4u);
    key *b = user_key("same", "two", nullptr);
    // Type, description and domain all match those of a, so b takes over its leaf and no further 4
    // bytes are charged.
    ASSERT_EQ(key_link(ring, b), 0);
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 1u);
    EXPECT_EQ(ring->datalen, 4u);
    key_ref_t found = keyring_search(make_key_ref(ring, true), &key_type_user, "same", false);
    ASSERT_FALSE(key_ref_is_err(found));
    EXPECT_EQ(key_ref_to_ptr(found), b);
    key_put(key_ref_to_ptr(found));
    EXPECT_NE(a, b);

    // Unlinking goes by the index key too; then nothing is left to unlink.
    EXPECT_EQ(key_link(a, b), -ENOTDIR);
    // The ring links b at this point, yet passing a removes that link, because the two index keys
    // are equal.
    EXPECT_EQ(key_unlink(ring, a), 0);
    EXPECT_EQ(ring->datalen, 0u);
    EXPECT_EQ(key_unlink(ring, b), -ENOENT);
    EXPECT_EQ(keyring_clear(a), -ENOTDIR);
}

// A type scoped per network name space: the same description under two
// name spaces names two keys, and a name space's end kills its keys.
TEST_F(KeyringTest, net_domain_keys_are_kept_apart_by_name_space)
{
    // Keys outlive the test body: the fixture collects them at the end.
    static key_type net_user = [] {
        key_type t = key_type_user;
        t.name = "ktest-net";
        t.flags = KEY_TYPE_NET_DOMAIN;
        return t;
    }();
    net_namespace other = {};
    // The tag is allocated apart from the name space, which is a local here, because keys that
    // refer to the tag can outlive this function. The count of 1 is the name space's own
    // reference.
    other.key_domain = static_cast<key_domain_tag *>(kzalloc(sizeof(key_domain_tag), GFP_KERNEL));
    refcount_set(&other.key_domain->usage, 1);
    nsproxy in_init = {}, in_other = {};
    in_init.net_ns = &init_net;
    in_other.net_ns = &other;

    key *ring = keyring("r");
    // The key is not passed to hold(), so the test has to put what add() returns.
    auto add = [&](const char *data) {
        key *k = key_alloc(&net_user, "shared", 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0, nullptr);
        EXPECT_FALSE(IS_ERR(k));
        EXPECT_EQ(key_instantiate_and_link(k, data, strlen(data), ring, nullptr), 0);
        return k;
    };
    auto find = [&] { return keyring_search(make_key_ref(ring, true), &net_user, "shared", false); };

    task->ns_proxy = &in_init;
    key *a = add("one");
    EXPECT_EQ(a->index_key.domain_tag, init_net.key_domain);
    task->ns_proxy = &in_other;
    // The ring already has a key with this type and description, but its tag belongs to the other
    // name space, so it does not match.
    EXPECT_EQ(key_ref_err(find()), -EAGAIN);
    key *b = add("two");
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 2u) << "the second key replaced the first";
    key_ref_t found = find();
    ASSERT_FALSE(key_ref_is_err(found));
    EXPECT_EQ(key_ref_to_ptr(found), b);
    key_put(key_ref_to_ptr(found));

    // The name space goes: its key dies and its links are reaped.
    key_domain_tag_remove(other.key_domain);
    // Only the ring's link keeps b after this, and the collector removes that link because the
    // domain is dead.
    key_put(b);
    keys_collect();
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 1u);
    task->ns_proxy = &in_init;
    found = find();
    ASSERT_FALSE(key_ref_is_err(found));
    EXPECT_EQ(key_ref_to_ptr(found), a);
    key_put(key_ref_to_ptr(found));
    key_put(a);
    // The proxies are locals, and the task goes on being used in TearDown, so it must not keep
    // pointing at them.
    task->ns_proxy = nullptr;
}

TEST_F(KeyringTest, self_and_nested_links_are_deadlocks)
{
    key *top = keyring("top");
    key *mid = keyring("mid", top);
    key *low = keyring("low", mid);
    EXPECT_EQ(key_link(top, top), -EDEADLK);
    // This would close the loop top, mid, low, top.
    EXPECT_EQ(key_link(low, top), -EDEADLK);
    EXPECT_EQ(key_link(mid, top), -EDEADLK);
    EXPECT_EQ(low->keys.nr_leaves_on_tree, 0u);
    EXPECT_EQ(low->datalen, 0u) << "a refused link costs nothing";
    EXPECT_EQ(key_link(top, low), 0) << "a second path is no cycle";
}

TEST_F(KeyringTest, search_stops_six_keyrings_down)
{
    key *chain[8];
    chain[0] = keyring("k0");
    char name[4] = "k1";
    for (int i = 1; i < 8; i++) {
        name[1] = (char)('0' + i);
        chain[i] = keyring(name, chain[i - 1]);
    }
    // "deep6" lies in the ring six levels below the start, the last one searched; "deep7" is one
    // level further down.
    user_key("deep6", "x", chain[6]);
    user_key("deep7", "x", chain[7]);
    const key_ref_t start = make_key_ref(chain[0], true);
    key_ref_t r6 = keyring_search(start, &key_type_user, "deep6", true);
    ASSERT_FALSE(key_ref_is_err(r6));
    key_put(key_ref_to_ptr(r6));
    // By default a search cut off by the depth limit looks the same as a key that is not there.
    EXPECT_EQ(key_ref_err(keyring_search(start, &key_type_user, "deep7", true)), -EAGAIN);
    EXPECT_EQ(key_ref_err(keyring_search(start, &key_type_user, "deep6", false)), -EAGAIN);

    keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_user;
    ctx.index_key.description = "deep7";
    ctx.index_key.desc_len = 5;
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = "deep7";
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.iterator = keyring_search_default_iterator;
    // The context is built by hand to set the too-deep flag, which turns that silent miss into
    // -ELOOP.
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_RECURSE | KEYRING_SEARCH_DETECT_TOO_DEEP;
    EXPECT_EQ(key_ref_err(keyring_search_ctx_run(start, &ctx)), -ELOOP);
    // A keyring nested too deep for the cycle check is refused.
    key *extra = keyring("extra");
    // The cycle check walks down from the ring to be linked: below chain[0] there are seven
    // levels, one too many, while below chain[1] there are six.
    EXPECT_EQ(key_link(extra, chain[0]), -ELOOP);
    EXPECT_EQ(extra->datalen, 0u);
    EXPECT_EQ(key_link(extra, chain[1]), 0);
}

TEST_F(KeyringTest, read_returns_all_serials_length_and_refuses_odd_buffers)
{
    key *ring = keyring("r");
    key *a = user_key("a", "1", ring);
    user_key("b", "2", ring);
    user_key("c", "3", ring);
    key_serial_t buf[4] = {};
    // A buffer must hold whole serials, and 6 is not a multiple of 4.
    EXPECT_EQ(key_type_keyring.read(ring, reinterpret_cast<char *>(buf), 6), -EINVAL);
    // The result is the full length, 3 serials of 4 bytes, even when fewer fit, so a caller can
    // tell how large a buffer it needs.
    EXPECT_EQ(key_type_keyring.read(ring, reinterpret_cast<char *>(buf), 4), 12);
    EXPECT_NE(buf[0], 0);
    EXPECT_EQ(buf[1], 0) << "only one serial fits";
    EXPECT_EQ(key_type_keyring.read(ring, nullptr, 0), 12);
    EXPECT_EQ(key_type_keyring.read(ring, reinterpret_cast<char *>(buf), 16), 12);
    bool seen_a = false;
    // Serials come in the tree's order, not in that of linking, so each slot is checked.
    for (int i = 0; i < 3; i++)
        seen_a |= buf[i] == a->serial;
    EXPECT_TRUE(seen_a);
}

TEST_F(KeyringTest, dot_names_are_never_found_by_name)
{
    keyring(".x");
    key *named = keyring("visible");
    EXPECT_EQ(PTR_ERR(keyring_find_by_name(".x", false)), -ENOKEY);
    key *f = keyring_find_by_name("visible", false);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f, named);
    key_put(f);
    EXPECT_EQ(PTR_ERR(keyring_find_by_name("visible", true)), -ENOKEY) << "not a user keyring";
    EXPECT_EQ(PTR_ERR(keyring_find_by_name(nullptr, false)), -EINVAL);
    key_revoke(named);
    EXPECT_EQ(PTR_ERR(keyring_find_by_name("visible", false)), -ENOKEY);
}

TEST_F(KeyringTest, state_checks_report_expired_and_revoked_keys)
{
    key *ring = keyring("r");
    key *k = user_key("exp", "x", ring);
    key_set_timeout(k, 10);
    // The clock now equals the expiry exactly, which already counts as expired.
    seam_key_clock += 10;
    const key_ref_t ref = make_key_ref(ring, true);
    EXPECT_EQ(key_ref_err(keyring_search(ref, &key_type_user, "exp", false)), -EKEYEXPIRED);

    keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_user;
    ctx.index_key.description = "exp";
    ctx.index_key.desc_len = 3;
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = "exp";
    ctx.iterator = keyring_search_default_iterator;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED;
    // With expired keys skipped, the search carries on past the match and ends as not found
    // instead of reporting -EKEYEXPIRED.
    EXPECT_EQ(key_ref_err(keyring_search_ctx_run(ref, &ctx)), -EAGAIN);

    key *r2 = user_key("rev", "x", ring);
    key_revoke(r2);
    EXPECT_EQ(key_ref_err(keyring_search(ref, &key_type_user, "rev", false)), -EKEYREVOKED);

    // A revoked keyring is not descended into.
    key *sub = keyring("sub", ring);
    user_key("inner", "x", sub);
    key_ref_t in = keyring_search(ref, &key_type_user, "inner", true);
    ASSERT_FALSE(key_ref_is_err(in));
    key_put(key_ref_to_ptr(in));
    key_revoke(sub);
    // Unlike a revoked key that matches, a revoked ring on the way is passed over without an error
    // of its own.
    EXPECT_EQ(key_ref_err(keyring_search(ref, &key_type_user, "inner", true)), -EAGAIN);

    // A negative key reports its error.
    key *neg = hold(key_alloc(&key_type_user, "neg", 0, 0, current_cred(), KEY_POS_ALL, 0, nullptr));
    // The timeout of 100 keeps the key from having expired, so its own error is the one reported.
    ASSERT_EQ(key_reject_and_link(neg, 100, EKEYREJECTED, ring, nullptr), 0);
    EXPECT_EQ(key_ref_err(keyring_search(ref, &key_type_user, "neg", false)), -EKEYREJECTED);
}

TEST_F(KeyringTest, moves_and_restrictions)
{
    key *from = keyring("from");
    key *to = keyring("to");
    key *k = user_key("mv", "x", from);
    user_key("mv", "y", to);
    // The destination already links a key with an equal index key. The exclusive flag refuses the
    // move and leaves both rings as they were; without it, k replaces that link.
    EXPECT_EQ(key_move(k, from, to, KEYCTL_MOVE_EXCL), -EEXIST);
    EXPECT_EQ(from->keys.nr_leaves_on_tree, 1u);
    EXPECT_EQ(to->datalen, 4u);
    EXPECT_EQ(key_move(k, from, to, 0), 0);
    EXPECT_EQ(from->keys.nr_leaves_on_tree, 0u);
    EXPECT_EQ(from->datalen, 0u);
    EXPECT_EQ(to->keys.nr_leaves_on_tree, 1u);
    EXPECT_EQ(to->datalen, 4u);
    EXPECT_EQ(key_move(k, from, to, 0), -ENOENT);

    // With no type named, the ring refuses every new link from now on but keeps those it has.
    EXPECT_EQ(keyring_restrict(make_key_ref(to, true), nullptr, nullptr), 0);
    EXPECT_EQ(keyring_restrict(make_key_ref(to, true), nullptr, nullptr), -EEXIST);
    // The type name is looked up before the existing restriction is noticed, so this is not
    // -EEXIST.
    EXPECT_EQ(keyring_restrict(make_key_ref(to, true), "nosuch", "x"), -ENOKEY);
    EXPECT_EQ(keyring_restrict(make_key_ref(from, true), "user", "x"), -ENOENT);
    key *other = user_key("other", "x");
    EXPECT_EQ(key_link(to, other), -EPERM);
    EXPECT_EQ(to->datalen, 4u);
    key *neg = hold(key_alloc(&key_type_user, "neg", 0, 0, current_cred(), KEY_POS_ALL, 0, nullptr));
    EXPECT_EQ(key_reject_and_link(neg, 1, ENOKEY, to, nullptr), -EPERM);
    // The refused link is found before the key's state is touched, so the key can still be
    // instantiated.
    EXPECT_EQ(neg->state, KEY_IS_UNINSTANTIATED);
}

} // namespace
