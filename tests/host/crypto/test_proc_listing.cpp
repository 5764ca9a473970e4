// The /proc/crypto blocks: the common lines, each kind's lines, larvals,
// owners, and the order of the list.
#include "crypto_fixture.h"
#include <morvu/seq_file.h>

namespace {

// The listing's sequence operations are driven by hand into one string, and blocks are cut out of
// it and compared as exact text. The first test reads the algorithms that are registered from the
// start. The second puts larvals and a module-owned algorithm into the list itself, stopping a
// registration halfway so that its test larval is visible. Since new entries go to the head of the
// list, the first block of the text is the latest one.
class CryptoListing : public CryptoTest {};

// Follows the sequence protocol: start, then show and next until next gives null, then stop, which
// is called even when v is null. The result is a copy, so a later call may reuse the buffer.
std::string listing()
{
    // A megabyte is too much for a stack, hence static.
    static char buf[1 << 20];
    seq_file m;
    m.buf = buf;
    m.size = sizeof(buf);
    loff_t pos = 0;
    void *v = crypto_listing_ops.start(&m, &pos);
    while (v) {
        crypto_listing_ops.show(&m, v);
        v = crypto_listing_ops.next(&m, v, &pos);
    }
    crypto_listing_ops.stop(&m, v);
    // An overflow would cut the text off, and a block missing for that reason would look like a
    // listing error.
    EXPECT_FALSE(seq_has_overflowed(&m));
    return std::string(buf, m.count);
}

// The block whose driver line names driver (blocks end with an empty line).
std::string block_of(const std::string &all, const std::string &driver)
{
    // The newline in the search text makes the whole driver name match, so a name that is merely
    // the start of a longer one is not found.
    size_t at = all.find("driver       : " + driver + "\n");
    if (at == std::string::npos)
        return "";
    // The name line comes before the driver line in a block, so the nearest one searching
    // backwards belongs to the same block.
    size_t start = all.rfind("name         : ", at);
    size_t end = all.find("\n\n", at);
    // The added 2 keeps the block's closing empty line, which the expected texts include.
    return all.substr(start, end + 2 - start);
}

TEST_F(CryptoListing, each_kind_shows_its_lines)
{
    std::string all = listing();
    EXPECT_EQ(block_of(all, "deflate-scomp"),
              "name         : deflate\ndriver       : deflate-scomp\nmodule       : kernel\npriority     : 0\n"
              "refcnt       : 1\nselftest     : passed\ninternal     : no\ntype         : scomp\n\n");
    EXPECT_EQ(block_of(all, "deflate-generic"),
              "name         : deflate\ndriver       : deflate-generic\nmodule       : kernel\npriority     : 0\n"
              "refcnt       : 1\nselftest     : passed\ninternal     : no\ntype         : compression\n\n");
    EXPECT_EQ(block_of(all, "blake2s-256-generic"),
              "name         : blake2s-256\ndriver       : blake2s-256-generic\nmodule       : kernel\n"
              "priority     : 100\nrefcnt       : 1\nselftest     : passed\ninternal     : no\n"
              "type         : shash\nblocksize    : 64\ndigestsize   : 32\n\n");
    EXPECT_EQ(block_of(all, "ecb-cipher_null"),
              "name         : ecb(cipher_null)\ndriver       : ecb-cipher_null\nmodule       : kernel\n"
              "priority     : 100\nrefcnt       : 1\nselftest     : passed\ninternal     : no\n"
              "type         : skcipher\nasync        : no\nblocksize    : 1\nmin keysize  : 0\n"
              "max keysize  : 0\nivsize       : 0\nchunksize    : 1\nwalksize     : 1\n\n");
    EXPECT_EQ(block_of(all, "cipher_null-generic"),
              "name         : cipher_null\ndriver       : cipher_null-generic\nmodule       : kernel\n"
              "priority     : 0\nrefcnt       : 1\nselftest     : passed\ninternal     : no\n"
              "type         : cipher\nblocksize    : 1\nmin keysize  : 0\nmax keysize  : 0\n\n");
    // The most recent registration comes first.
    EXPECT_LT(all.find("driver       : zstd-scomp"), all.find("driver       : deflate-generic"));
    EXPECT_LT(all.find("driver       : blake2s-256-generic"), all.find("driver       : blake2s-128-generic"));
    // No larval remains once the initial registrations have finished their tests.
    EXPECT_EQ(all.find("type         : larval"), std::string::npos);
}

TEST_F(CryptoListing, larvals_instances_and_owners_show_as_they_are)
{
    // A request larval, as a lookup leaves one while it waits.
    crypto_larval_record *req = crypto_larval_alloc("wanted(x)", CRYPTO_ALG_TYPE_SKCIPHER, 0x2f);
    ASSERT_FALSE(IS_ERR(req));
    // The larval is linked by hand, so its count is set by hand too; the listing prints this 1.
    refcount_set(&req->alg.refcnt, 1);
    down_write(&crypto_alg_sem);
    // list_add links at the head, which is why the first block of the text is the one compared
    // below.
    list_add(&req->alg.list, &crypto_alg_list);
    up_write(&crypto_alg_sem);
    std::string all = listing();
    // The flags join the requested type and the larval bit: 0x5 for skcipher plus 0x10 gives 0x15.
    EXPECT_EQ(all.substr(0, all.find("\n\n") + 2),
              "name         : wanted(x)\ndriver       : \nmodule       : kernel\npriority     : -1\n"
              "refcnt       : 1\nselftest     : unknown\ninternal     : no\ntype         : larval\n"
              "flags        : 0x15\n\n");
    crypto_larval_kill(&req->alg);

    // An algorithm of a module, and its test larval while the test runs.
    static module owner = {};
    strcpy(owner.name, "tmod");
    // module_refcount leaves out a base of 1, so starting here makes the 0 at the end mean that
    // each reference taken on the module was given back.
    atomic_set(&owner.ref_count, 1);
    static crypto_alg alg;
    alg = {};
    set_names(&alg, "towned", "towned-generic");
    alg.flags = CRYPTO_ALG_TYPE_COMPRESS | CRYPTO_ALG_INTERNAL;
    alg.priority = 7;
    alg.owner = &owner;
    // The steps of a registration are done one at a time, so that it can be stopped after the
    // algorithm is listed and before its test has run.
    ASSERT_EQ(crypto_check_alg_limits(&alg), 0);
    down_write(&crypto_alg_sem);
    // Must be called with crypto_alg_sem held for writing. It returns the larval that stands for
    // the pending test.
    crypto_larval_record *test = crypto_register_alg_locked(&alg);
    up_write(&crypto_alg_sem);
    ASSERT_FALSE(IS_ERR(test));
    own(&alg);
    all = listing();
    // The larval shows as passed although the algorithm does not yet, because it carries the
    // tested bit itself: 0x2000 internal, 0x400 tested, 0x10 larval and 0x2 compression make
    // 0x2412.
    EXPECT_EQ(all.substr(0, all.find("\n\n") + 2),
              "name         : towned\ndriver       : towned-generic\nmodule       : kernel\npriority     : 7\n"
              "refcnt       : 1\nselftest     : passed\ninternal     : yes\ntype         : larval\n"
              "flags        : 0x2412\n\n");
    // The larval has the same driver name and comes first, so its block is skipped before
    // searching. The count of 2 is the list's reference plus the one the pending test holds.
    EXPECT_EQ(block_of(all.substr(all.find("\n\n") + 2), "towned-generic"),
              "name         : towned\ndriver       : towned-generic\nmodule       : tmod\npriority     : 7\n"
              "refcnt       : 2\nselftest     : unknown\ninternal     : yes\ntype         : compression\n\n");
    // Lets the test run and waits for its result, after which the algorithm shows as passed and
    // its module is no longer held.
    crypto_wait_for_test_result(test);
    EXPECT_NE(block_of(listing(), "towned-generic").find("selftest     : passed"), std::string::npos);
    EXPECT_EQ(module_refcount(&owner), 0);
}

} // namespace
