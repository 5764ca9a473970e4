// RSA and PKCS #1 v1.5 padding through the akcipher kind: key grammars and
// damaged keys, the raw primitive, the padding's block formats and their
// refusals; on x86-64 signatures and encryptions against libcrypto.
#include "crypto_pages.h"
#include <morvu/crypto/rsa.h>
#include <morvu/byteorder.h>
#include <morvu/slab.h>
#include <map>
#include <rsa_keys.h>
#ifdef MORVU_HOST_ORACLES
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/bn.h>
#endif

namespace {

using bytes = std::vector<u8>;

bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Returns a reference, so there is no null to hand back for a size without a fixture; asking for
// one ends the test program.
const rsa_key_fixture &fixture(unsigned int bits)
{
    for (const auto &f : rsa_key_fixtures)
        if (f.bits == bits)
            return f;
    abort();
}
bytes priv_of(unsigned int bits) { return bytes(fixture(bits).priv, fixture(bits).priv + fixture(bits).priv_len); }
bytes pub_of(unsigned int bits) { return bytes(fixture(bits).pub, fixture(bits).pub + fixture(bits).pub_len); }

// Adds to the page fixture what the RSA tests share: alloc() for transforms by name, run() for one
// request from buffers to result, and a teardown that removes the template instances the lookups
// created.
class Rsa : public CryptoPages {
protected:
    // Removes one instance per pass and scans again from the start, because dropping an instance
    // can leave the algorithm it was built on without users. The loop ends when no instance with
    // an empty users list is left, and only then does the base teardown run.
    void TearDown() override
    {
        for (;;) { // instances built by lookups, users first
            crypto_alg *victim = nullptr, *q;
            down_read(&crypto_alg_sem);
            list_for_each_entry(q, &crypto_alg_list, list) {
                if ((q->flags & CRYPTO_ALG_INSTANCE) && list_empty(&q->users)) {
                    victim = q;
                    break;
                }
            }
            // The list lock covers only the search; it is released before the victim is
            // unregistered.
            up_read(&crypto_alg_sem);
            if (!victim)
                break;
            crypto_unregister_instance(crypto_alg_instance(victim));
            crypto_drain_work();
        }
        CryptoPages::TearDown();
    }

    // Reports a failed lookup with its name and turns the error pointer into nullptr, so that
    // callers can stop with a plain ASSERT_NE.
    akcipher_transform *alloc(const char *name)
    {
        akcipher_transform *tfm = crypto_alloc_akcipher(name, 0, 0);
        EXPECT_FALSE(IS_ERR(tfm)) << name;
        return IS_ERR(tfm) ? nullptr : tfm;
    }

    enum op { ENCRYPT, DECRYPT, SIGN, VERIFY };
    // One operation; src_len is the input's length (a verify's input also
    // carries the digest after it); dst of capacity dst_len (none for verify).
    int run(akcipher_transform *tfm, op o, const bytes &in, unsigned int src_len, unsigned int &dst_len, bytes &out)
    {
        // An empty message still gets a one-byte buffer, since the scatterlist needs a piece to
        // describe; src_len keeps the real length of 0.
        bytes padded(in);
        padded.resize(std::max<size_t>(in.size(), 1), 0);
        sg_buf src(one_piece((unsigned int)padded.size(), 50));
        src.fill(padded.data());
        // A capacity of 0 is raised to one byte for the same reason. For a verify, dst_len is the
        // length of the digest and this buffer is never attached to the request.
        sg_buf dst(one_piece(dst_len ? dst_len : 1, 9));
        akcipher_algorithm *alg = crypto_akcipher_alg(tfm);
        const size_t reqsize = sizeof(akcipher_op_request) + alg->reqsize;
        // The eight spare bytes let the start be rounded up to a multiple of 8 with reqsize bytes
        // still inside the block: an address ending in hex 1 moves on by 7. The trailing
        // parentheses zero the memory.
        std::unique_ptr<u8[]> mem(new u8[reqsize + 8]());
        auto *req = reinterpret_cast<akcipher_op_request *>((reinterpret_cast<uintptr_t>(mem.get()) + 7) & ~7ul);
        akcipher_request_set_tfm(req, tfm);
        req->src = src.sg();
        req->dst = o == VERIFY ? nullptr : dst.sg();
        req->src_len = src_len;
        req->dst_len = dst_len;
        int err = o == ENCRYPT ? alg->encrypt(req) : o == DECRYPT ? alg->decrypt(req) : o == SIGN ? alg->sign(req)
                                                                                            : alg->verify(req);
        out = dst.read();
        // The length in the request is handed back on failure too, which is how the tests read the
        // size that would have been needed. The output is only ever shortened: a reported 32 with
        // a 20-byte buffer leaves all 20 bytes.
        dst_len = req->dst_len;
        if (dst_len < out.size())
            out.resize(dst_len);
        return err;
    }
};

TEST_F(Rsa, KeyGrammarsAndSizes)
{
    akcipher_transform *tfm = alloc("rsa");
    ASSERT_NE(tfm, nullptr);
    EXPECT_STREQ(tfm->base.alg->driver_name, "rsa-generic");
    akcipher_algorithm *alg = crypto_akcipher_alg(tfm);
    const struct {
        unsigned int bits;
        int want;
        unsigned int max;
    } cases[] = {{512, 0, 64},   {1000, 0, 128}, {1024, 0, 128}, {1025, -EINVAL, 0}, {1536, 0, 192},
                 {2048, 0, 256}, {3072, 0, 384}, {4096, 0, 512}};
    // The sizes are not simply bits divided by 8: 1000 bits would fit in 125 bytes but 128 are
    // expected. The 1025-bit key comes after a good 1024-bit one, so its size of 0 also shows that
    // the earlier key is gone.
    for (const auto &c : cases) {
        const auto pub = pub_of(c.bits), priv = priv_of(c.bits);
        EXPECT_EQ(alg->set_pub_key(tfm, pub.data(), (unsigned int)pub.size()), c.want) << c.bits;
        EXPECT_EQ(alg->max_size(tfm), c.max) << c.bits;
        EXPECT_EQ(alg->set_priv_key(tfm, priv.data(), (unsigned int)priv.size()), c.want) << c.bits;
        EXPECT_EQ(alg->max_size(tfm), c.max) << c.bits;
    }
    // The n INTEGER of 2048 bits carries a leading zero byte.
    rsa_key_fields f{};
    const auto pub = pub_of(2048);
    ASSERT_EQ(rsa_parse_pub_key(&f, pub.data(), (unsigned int)pub.size()), 0);
    // DER integers are signed, so a modulus with its top bit set needs a zero byte in front: 256 +
    // 1 = 257.
    EXPECT_EQ(f.n_sz, 257u);
    EXPECT_EQ(f.n[0], 0);
    EXPECT_EQ(f.e_sz, 3u);

    // Damaged keys, and a failed set key that leaves no key behind.
    const auto priv = priv_of(1024);
    ASSERT_EQ(alg->set_priv_key(tfm, priv.data(), (unsigned int)priv.size()), 0);
    // One byte short, so the length in the outer header reaches past the end of the data.
    bytes truncated(priv.begin(), priv.end() - 1);
    bytes raised = priv;
    // Index 8 holds 0x81, one length byte follows, and becomes 0x82, two follow. The next bytes 81
    // 00 are then read as a length of 33024, far beyond the end of the key.
    raised[4 + 2 + 1 + 1]++; // the length byte of n (30 82 LL LL 02 01 00 02 81 LL)
    // Private key whose e is longer than n: SEQ { 0, n = 1, e = 2 bytes, ... }.
    auto tlv = [](u8 tag, const bytes &v) {
        bytes out = {tag};
        // Bodies under 128 bytes take the one-byte length form; longer ones get 0x82 and two
        // bytes, which can express at most 65535.
        if (v.size() < 128) {
            out.push_back((u8)v.size());
        } else {
            out.push_back(0x82);
            out.push_back((u8)(v.size() >> 8));
            out.push_back((u8)v.size());
        }
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    auto seq = [&](std::vector<bytes> items) {
        bytes body;
        for (auto &i : items)
            body.insert(body.end(), i.begin(), i.end());
        return tlv(0x30, body);
    };
    // All nine integers are present and well formed, so the refusal is -EINVAL for the values and
    // not -EBADMSG for the grammar: n takes one byte, e takes two.
    const bytes long_e = seq({tlv(2, {0}), tlv(2, {5}), tlv(2, {1, 1}), tlv(2, {1}), tlv(2, {1}), tlv(2, {1}),
                              tlv(2, {1}), tlv(2, {1}), tlv(2, {1})});
    // Eight integers instead of nine: the structure ends where the last one should start.
    const bytes missing = seq({tlv(2, {0}), tlv(2, {5}), tlv(2, {3}), tlv(2, {1}), tlv(2, {1}), tlv(2, {1}),
                               tlv(2, {1}), tlv(2, {1})});
    // A public key whose structure is sound but whose n has no bytes at all, hence -EINVAL.
    const bytes empty_n = seq({tlv(2, {}), tlv(2, {3})});
    bytes huge(65536, 0);
    huge[0] = 0x30;
    const struct {
        const bytes *key;
        bool priv;
        int want;
    } bad[] = {{&truncated, true, -EBADMSG}, {&raised, true, -EBADMSG}, {&long_e, true, -EINVAL},
               {&missing, true, -EBADMSG},   {&empty_n, false, -EINVAL}, {&huge, true, -EMSGSIZE}};
    for (const auto &b : bad) {
        // A good key goes in before each bad one. Without it, a size of 0 and a refused encryption
        // could simply mean that no key had ever been set.
        ASSERT_EQ(alg->set_priv_key(tfm, priv.data(), (unsigned int)priv.size()), 0);
        const int err = b.priv ? alg->set_priv_key(tfm, b.key->data(), (unsigned int)b.key->size())
                               : alg->set_pub_key(tfm, b.key->data(), (unsigned int)b.key->size());
        EXPECT_EQ(err, b.want) << b.key->size();
        EXPECT_EQ(alg->max_size(tfm), 0u); // no key at all
        unsigned int dl = 128;
        bytes out;
        EXPECT_EQ(run(tfm, ENCRYPT, bytes(128, 1), 128, dl, out), -EINVAL);
    }
    crypto_free_akcipher(tfm);
}

TEST_F(Rsa, RawPrimitive)
{
    akcipher_transform *tfm = alloc("rsa");
    ASSERT_NE(tfm, nullptr);
    akcipher_algorithm *alg = crypto_akcipher_alg(tfm);
    const auto &f = fixture(1024);
    const bytes n(f.n, f.n + 128);
    const auto pub = pub_of(1024), priv = priv_of(1024);
    ASSERT_EQ(alg->set_pub_key(tfm, pub.data(), (unsigned int)pub.size()), 0);
    bytes out;
    unsigned int dl = 128;
    EXPECT_EQ(run(tfm, DECRYPT, bytes(128, 1), 128, dl, out), -EINVAL); // only a public key
    // The modulus itself is the smallest input that is out of range.
    EXPECT_EQ(run(tfm, ENCRYPT, n, 128, dl, out), -EINVAL);            // not below n
    // Zero to any positive power is zero, and the result still fills all 128 bytes.
    EXPECT_EQ(run(tfm, ENCRYPT, bytes(128, 0), 128, dl, out), 0);
    EXPECT_EQ(out, bytes(128, 0));
    // Round trip of a random message; a wider destination is left-padded.
    ASSERT_EQ(alg->set_priv_key(tfm, priv.data(), (unsigned int)priv.size()), 0);
    std::mt19937 rng(99);
    bytes m(128);
    for (auto &x : m)
        x = (u8)rng();
    // With the top bit clear m is below 2^1023, and so below the 1024-bit modulus, whatever the
    // generator produced.
    m[0] &= 0x7f;
    bytes c, back;
    dl = 128;
    ASSERT_EQ(run(tfm, ENCRYPT, m, 128, dl, c), 0);
    // 140 bytes of room for a 128-byte result: the first 12 come back as zeros and the reported
    // length stays 140.
    dl = 140;
    ASSERT_EQ(run(tfm, DECRYPT, c, 128, dl, back), 0);
    EXPECT_EQ(dl, 140u);
    EXPECT_EQ(back, cat(bytes(12, 0), m));
    dl = 100;
    EXPECT_EQ(run(tfm, ENCRYPT, m, 128, dl, c), -EOVERFLOW);
#ifdef MORVU_HOST_ORACLES
    // The round trip would also pass if both directions were wrong in matching ways, so each one
    // is compared on its own with libcrypto's modular exponentiation.
    BN_CTX *bctx = BN_CTX_new();
    BIGNUM *bm = BN_bin2bn(m.data(), 128, nullptr), *bn = BN_bin2bn(f.n, 128, nullptr), *be = BN_new(),
           *bd = BN_bin2bn(f.d, 128, nullptr), *r = BN_new();
    BN_set_word(be, 65537);
    BN_mod_exp(r, bm, be, bn, bctx);
    bytes want(128);
    // The padded form keeps leading zero bytes, which a result smaller than 2^1016 would otherwise
    // lose.
    BN_bn2binpad(r, want.data(), 128);
    dl = 128;
    ASSERT_EQ(run(tfm, ENCRYPT, m, 128, dl, c), 0);
    EXPECT_EQ(c, want); // pow(m, e, n)
    BN_mod_exp(r, bm, bd, bn, bctx);
    BN_bn2binpad(r, want.data(), 128);
    ASSERT_EQ(run(tfm, DECRYPT, m, 128, dl, c), 0);
    EXPECT_EQ(c, want); // pow(c, d, n)
    for (BIGNUM *b : {bm, bn, be, bd, r})
        BN_free(b);
    BN_CTX_free(bctx);
#endif
    crypto_free_akcipher(tfm);
}

// These 19 bytes stand between the zero separator and the digest in a signed block; the length
// arithmetic in the test below counts on that size.
const bytes sha256_prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// The plain "rsa" transform holds the same key and serves as a tool beside the padded one: its
// public operation opens signatures to show the block inside, and its private operation turns
// hand-made blocks into signatures.
TEST_F(Rsa, Pkcs1padBlocks)
{
    EXPECT_EQ(PTR_ERR(crypto_alloc_akcipher("pkcs1pad(rsa,sha3-256)", 0, 0)), -ENOENT);
    akcipher_transform *tfm = alloc("pkcs1pad(rsa,sha256)");
    akcipher_transform *raw = alloc("rsa");
    ASSERT_NE(tfm, nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(tfm->base.alg->driver_name, "pkcs1pad(rsa-generic,sha256)");
    akcipher_algorithm *alg = crypto_akcipher_alg(tfm), *ralg = crypto_akcipher_alg(raw);
    bytes out, sig;
    unsigned int dl = 256;
    EXPECT_EQ(run(tfm, ENCRYPT, bytes(10, 1), 10, dl, out), -EINVAL); // no key
    const auto priv = priv_of(2048);
    ASSERT_EQ(alg->set_priv_key(tfm, priv.data(), (unsigned int)priv.size()), 0);
    ASSERT_EQ(ralg->set_priv_key(raw, priv.data(), (unsigned int)priv.size()), 0);
    EXPECT_EQ(alg->max_size(tfm), 256u);

    // Sign: 00 01 ff .. ff 00, the prefix, the digest.
    bytes digest(32);
    for (size_t i = 0; i < 32; i++)
        digest[i] = (u8)(i * 5 + 1);
    dl = 256;
    ASSERT_EQ(run(tfm, SIGN, digest, 32, dl, sig), 0);
    EXPECT_EQ(dl, 256u);
    bytes block;
    unsigned int bl = 256;
    ASSERT_EQ(run(raw, ENCRYPT, sig, 256, bl, block), 0);
    bytes want = {0x00, 0x01};
    // The resize counts the two bytes already there: 256 - 32 - 19 - 1 = 204, so 202 bytes of 0xff
    // are added. The separator, 19 prefix bytes and 32 digest bytes then bring the block to 256.
    want.resize(256 - 32 - 19 - 1, 0xff);
    want.push_back(0);
    want = cat(cat(want, sha256_prefix), digest);
    EXPECT_EQ(block, want);
    // The fixture's signature, made by the generator with pow(block, d, n).
    dl = 256;
    // This padding has no random part, so the same key and digest must give the same signature
    // byte for byte.
    ASSERT_EQ(run(tfm, SIGN, bytes(rsa_sig_digest, rsa_sig_digest + 32), 32, dl, out), 0);
    EXPECT_EQ(out, bytes(rsa_sig_2048_sha256, rsa_sig_2048_sha256 + 256));
    // Verify: the signature, then the expected digest.
    unsigned int vl = 32;
    // Here 256 is the length of the signature alone; the digest after it is described by vl.
    EXPECT_EQ(run(tfm, VERIFY, cat(sig, digest), 256, vl, out), 0);
    auto flipped = digest;
    flipped[7] ^= 0x10;
    vl = 32;
    EXPECT_EQ(run(tfm, VERIFY, cat(sig, flipped), 256, vl, out), -EKEYREJECTED);
    vl = 20;
    // A digest of the wrong length is rejected like a wrong one, and the length found in the
    // signature, 32, is reported through vl.
    EXPECT_EQ(run(tfm, VERIFY, cat(sig, bytes(20)), 256, vl, out), -EKEYREJECTED);
    EXPECT_EQ(vl, 32u);
    // A well-formed block with a wrong prefix, and one whose 0xff run ends early.
    for (size_t at : {want.size() - 32 - 10, (size_t)5}) {
        // The first position is 256 - 42 = 214, inside the prefix that occupies bytes 205 to 223;
        // the second, 5, lies in the 0xff run. Both leave the leading zero alone, so the number
        // stays below n. A broken block gives -EBADMSG, unlike the -EKEYREJECTED of a digest that
        // differs.
        auto bad = want;
        bad[at] ^= 0x40;
        bytes badsig;
        bl = 256;
        ASSERT_EQ(run(raw, DECRYPT, bad, 256, bl, badsig), 0); // the private operation
        vl = 32;
        EXPECT_EQ(run(tfm, VERIFY, cat(badsig, digest), 256, vl, out), -EBADMSG) << at;
    }

    // Encrypt: 245 bytes fit a 2048-bit key with exactly 8 padding bytes.
    bytes msg(245, 0x61);
    dl = 256;
    ASSERT_EQ(run(tfm, ENCRYPT, msg, 245, dl, out), 0);
    bl = 256;
    ASSERT_EQ(run(raw, DECRYPT, out, 256, bl, block), 0);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 2);
    // The padding is bytes 2 to 9 and must not contain a zero, because the first zero after the
    // type byte is taken as the separator. That puts the separator at 10 and the message at 11,
    // and 11 + 245 = 256.
    for (int i = 2; i < 10; i++)
        EXPECT_NE(block[i], 0) << i;
    EXPECT_EQ(block[10], 0);
    EXPECT_EQ(bytes(block.begin() + 11, block.end()), msg);
    bytes back;
    unsigned int backl = 256;
    ASSERT_EQ(run(tfm, DECRYPT, out, 256, backl, back), 0);
    EXPECT_EQ(backl, 245u);
    EXPECT_EQ(back, msg);
    backl = 244;
    // One byte too little room: the call fails but still reports the 245 bytes it needs.
    EXPECT_EQ(run(tfm, DECRYPT, out, 256, backl, back), -EOVERFLOW);
    EXPECT_EQ(backl, 245u);
    dl = 256;
    // A message of 246 bytes would leave 256 - 3 - 246 = 7 padding bytes, one below the minimum.
    EXPECT_EQ(run(tfm, ENCRYPT, bytes(246, 1), 246, dl, out), -EOVERFLOW);
    dl = 255;
    EXPECT_EQ(run(tfm, ENCRYPT, bytes(10, 1), 10, dl, out), -EOVERFLOW);
    EXPECT_EQ(dl, 256u);
    // A block with 7 padding bytes before the separator is refused.
    bytes seven = {0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 0x00};
    seven.resize(256, 0x33);
    backl = 256;
    bytes enc7;
    bl = 256;
    // The padded transform would never build such a block, so the raw public operation encrypts
    // it.
    ASSERT_EQ(run(raw, ENCRYPT, seven, 256, bl, enc7), 0);
    EXPECT_EQ(run(tfm, DECRYPT, enc7, 256, backl, back), -EINVAL);
    crypto_free_akcipher(raw);
    crypto_free_akcipher(tfm);
}

#ifdef MORVU_HOST_ORACLES
// The decoder advances the pointer it is given, hence the local copy. The caller owns the key and
// releases it with EVP_PKEY_free.
EVP_PKEY *ossl_key(unsigned int bits)
{
    const auto &f = fixture(bits);
    const unsigned char *p = f.priv;
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, f.priv_len);
}

// Signatures are compared byte for byte because they are deterministic. Encryption pads with
// random bytes, so two ciphertexts of one message differ, and there each side decrypts what the
// other made.
TEST_F(Rsa, Pkcs1padAgainstLibcrypto)
{
    EVP_PKEY *pkey = ossl_key(2048);
    ASSERT_NE(pkey, nullptr);
    const auto priv = priv_of(2048);
    const struct {
        const char *name;
        const EVP_MD *md;
        unsigned int len;
    } hashes[] = {{"md5", EVP_md5(), 16},       {"sha1", EVP_sha1(), 20},     {"sha256", EVP_sha256(), 32},
                  {"sha384", EVP_sha384(), 48}, {"sha512", EVP_sha512(), 64}, {"sha224", EVP_sha224(), 28}};
    std::mt19937 rng(7);
    for (const auto &h : hashes) {
        const std::string name = std::string("pkcs1pad(rsa,") + h.name + ")";
        akcipher_transform *tfm = alloc(name.c_str());
        ASSERT_NE(tfm, nullptr);
        akcipher_algorithm *alg = crypto_akcipher_alg(tfm);
        ASSERT_EQ(alg->set_priv_key(tfm, priv.data(), (unsigned int)priv.size()), 0);
        bytes digest(h.len);
        for (auto &x : digest)
            x = (u8)rng();
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, h.md);
        bytes want(256);
        size_t wl = want.size();
        // This call takes the finished digest and does not hash it; the digest type set above
        // tells libcrypto which prefix to put in front.
        ASSERT_EQ(EVP_PKEY_sign(ctx, want.data(), &wl, digest.data(), digest.size()), 1) << h.name;
        EVP_PKEY_CTX_free(ctx);
        bytes sig;
        unsigned int dl = 256;
        ASSERT_EQ(run(tfm, SIGN, digest, h.len, dl, sig), 0);
        EXPECT_EQ(sig, want) << h.name;
        unsigned int vl = h.len;
        bytes out;
        EXPECT_EQ(run(tfm, VERIFY, cat(want, digest), 256, vl, out), 0) << h.name;
        crypto_free_akcipher(tfm);
    }
    // Our encryption decrypted by libcrypto, and the other way round.
    akcipher_transform *tfm = alloc("pkcs1pad(rsa)");
    ASSERT_NE(tfm, nullptr);
    akcipher_algorithm *alg = crypto_akcipher_alg(tfm);
    ASSERT_EQ(alg->set_priv_key(tfm, priv.data(), (unsigned int)priv.size()), 0);
    // 0 and 245 are the shortest and longest messages that a 256-byte block can carry.
    for (unsigned int len : {0u, 1u, 100u, 245u}) {
        bytes msg(len);
        for (auto &x : msg)
            x = (u8)rng();
        bytes ct;
        unsigned int dl = 256;
        ASSERT_EQ(run(tfm, ENCRYPT, msg, len, dl, ct), 0);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        bytes pt(256);
        size_t pl = pt.size();
        ASSERT_EQ(EVP_PKEY_decrypt(ctx, pt.data(), &pl, ct.data(), ct.size()), 1);
        // pl goes in as the capacity and comes out as the length of the plaintext.
        pt.resize(pl);
        EXPECT_EQ(pt, msg) << len;
        EVP_PKEY_CTX_free(ctx);
        ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        bytes oct(256);
        size_t ol = oct.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx, oct.data(), &ol, msg.data(), msg.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        bytes back;
        unsigned int bl = 256;
        ASSERT_EQ(run(tfm, DECRYPT, oct, 256, bl, back), 0);
        back.resize(bl);
        EXPECT_EQ(back, msg) << len;
    }
    crypto_free_akcipher(tfm);
    EVP_PKEY_free(pkey);
}
#endif

} // namespace
