// The skcipher kind and its walk: steps, the slow, copy and fast paths, IVs
// at unaligned addresses, keys, registration limits, synchronous
// transforms, and random scatterlist layouts against linear buffers.
#include "crypto_testalgs.h"
#include "crypto_pages.h"
#include <morvu/crypto/null.h>

namespace {

// Registers a toy cipher that goes through its data with the skcipher walk and checks it against
// the same cipher over a flat buffer. The cipher adds each step's size, path flags and IV address
// to one shared record, from which the tests tell the paths apart. The fixture clears that record
// and the knobs for setkey and request size before each test. The last test sends random
// scatterlists through several algorithms and compares each with its linear result.
struct walk_record {
    int steps;
    int flags;
    std::vector<unsigned int> sizes;
    uintptr_t iv_seen;
};
// Global because the algorithm callbacks have no way to reach the fixture. Steps, flags and sizes
// accumulate over requests until it is reset.
walk_record rec;

// out = in ^ 0x5a ^ the IV of its block; the IV goes up by one a block.
int tsk_crypt(skcipher_op_request *req)
{
    skcipher_walk_state walk;
    int err = skcipher_walk_virt(&walk, req, false);
    // A request without data and a walk that ended in an error both show as nbytes 0, so err needs
    // no check inside the loop.
    while (walk.nbytes) {
        rec.steps++;
        rec.flags |= walk.flags;
        rec.sizes.push_back(walk.nbytes);
        rec.iv_seen = reinterpret_cast<uintptr_t>(walk.iv);
        // Only whole blocks are processed, and the rest is reported to the walk as not done: with
        // 40 bytes n is 32 and 8 are handed back.
        unsigned int n = walk.nbytes - walk.nbytes % 16;
        for (unsigned int off = 0; off < n; off += 16) {
            for (unsigned int i = 0; i < 16; i++)
                walk.dst.addr[off + i] = walk.src.addr[off + i] ^ 0x5a ^ walk.iv[i];
            // The IV is advanced in the walk's own buffer, so the next step carries on with the
            // count where this one stopped.
            crypto_inc(walk.iv, 16);
        }
        err = skcipher_walk_done(&walk, (int)(walk.nbytes - n));
    }
    return err;
}

// The reference model: the same cipher over contiguous memory. It leaves a tail shorter than a
// block untouched and iv advanced by one for each block, so both data and final IV can be
// compared.
void tsk_linear(u8 *buf, size_t len, u8 iv[16])
{
    for (size_t off = 0; off + 16 <= len; off += 16) {
        for (int i = 0; i < 16; i++)
            buf[off + i] ^= 0x5a ^ iv[i];
        crypto_inc(iv, 16);
    }
}

// What the setkey callback returns; a test sets an error here to make a key of valid length fail.
int tsk_setkey_result;
int tsk_setkey(skcipher_transform *, const u8 *key, unsigned int)
{
    // The field for the IV address is reused for the address of the key, which lets a test check
    // its alignment.
    rec.iv_seen = reinterpret_cast<uintptr_t>(key);
    return tsk_setkey_result;
}

// Read by the init callback when a transform is allocated, so a test must set it before the
// allocation.
unsigned int tsk_reqsize;
int tsk_init(skcipher_transform *tfm)
{
    crypto_skcipher_set_reqsize(tfm, tsk_reqsize);
    return 0;
}

// Builds, registers and runs the toy cipher. Algorithms are owned by store_, which outlives
// TearDown, so they still exist while the base fixture cleans up.
class CryptoSkcipher : public CryptoPages {
protected:
    void SetUp() override
    {
        CryptoPages::SetUp();
        rec = {};
        tsk_setkey_result = 0;
        tsk_reqsize = 0;
    }
    // Every algorithm made here has the name "tsk" and priority 100, and only the driver name,
    // alignment mask and flags vary. The returned pointer is borrowed from store_.
    skcipher_algorithm *tsk(const char *driver, unsigned int alignmask = 0, u32 flags = 0)
    {
        auto a = std::make_unique<skcipher_algorithm>();
        set_names(&a->base, "tsk", driver);
        a->base.blocksize = 16;
        a->base.alignmask = alignmask;
        a->base.flags = flags;
        a->base.priority = 100;
        a->setkey = tsk_setkey;
        a->encrypt = a->decrypt = tsk_crypt;
        a->init = tsk_init;
        a->max_keysize = 16;
        a->min_keysize = 16;
        a->ivsize = 16;
        store_.push_back(std::move(a));
        return store_.back().get();
    }
    // The algorithm is noted for cleanup before the registration, and so also when the
    // registration is refused.
    int reg_sk(skcipher_algorithm *a)
    {
        own(&a->base);
        return crypto_register_skcipher(a);
    }
    // Sets a key of zeros as well, because a transform that wants a key answers requests with
    // -ENOKEY until it has one.
    skcipher_transform *ready(const char *name)
    {
        skcipher_transform *tfm = crypto_alloc_skcipher(name, 0, 0);
        EXPECT_FALSE(IS_ERR(tfm));
        u8 key[16] = {};
        EXPECT_EQ(crypto_skcipher_setkey(tfm, key, 16), 0);
        return tfm;
    }
    // Encrypts once with a fresh zeroed request that has room for the transform's own request
    // data. Passing the same list as src and dst makes it in place, and iv may be null for ciphers
    // that take none.
    int run(skcipher_transform *tfm, sg_entry *src, sg_entry *dst, unsigned int len, u8 *iv)
    {
        auto req = zalloc<skcipher_op_request>(crypto_skcipher_reqsize(tfm));
        skcipher_request_set_tfm(req.get(), tfm);
        skcipher_request_set_callback(req.get(), CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
        skcipher_request_set_crypt(req.get(), src, dst, len, iv);
        return crypto_skcipher_encrypt(req.get());
    }
    std::vector<std::unique_ptr<skcipher_algorithm>> store_;
};

// The factor 29 is odd, so any 256 consecutive bytes are all different and a block copied to the
// wrong place within that distance shows.
std::vector<u8> pattern(size_t n, u8 seed = 1)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(i * 29 + seed);
    return v;
}

// A zero length must succeed without reaching the loop body.
TEST_F(CryptoSkcipher, no_bytes_make_no_step_and_leave_the_iv)
{
    ASSERT_EQ(reg_sk(tsk("tsk-a")), 0);
    skcipher_transform *tfm = ready("tsk");
    sg_buf buf(one_piece(16));
    u8 iv[16] = {9};
    EXPECT_EQ(run(tfm, buf.sg(), buf.sg(), 0, iv), 0);
    EXPECT_EQ(rec.steps, 0);
    EXPECT_EQ(iv[0], 9);
    crypto_free_skcipher(tfm);
}

TEST_F(CryptoSkcipher, the_walk_takes_the_fast_slow_and_copy_paths)
{
    ASSERT_EQ(reg_sk(tsk("tsk-a", 3)), 0);
    skcipher_transform *tfm = ready("tsk");
    // The flags in want_flags must all have been seen in some step, those in no_flags in none.
    // Flags in neither set are left open, as for the split block.
    struct {
        std::vector<sg_buf::piece> src, dst;
        bool in_place;
        int want_flags, no_flags;
    } cases[] = {
        {one_piece(64), {}, true, 0, SKCIPHER_WALK_DIFF | SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY},
        {one_piece(64), one_piece(64, 8), false, SKCIPHER_WALK_DIFF, SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY},
        // A block split across two entries goes through the slow path.
        {{{0, 10}, {0, 22}}, {}, true, SKCIPHER_WALK_SLOW, 0},
        // Data off the alignment: through the bounce page.
        {one_piece(48, 1), {}, true, SKCIPHER_WALK_COPY, SKCIPHER_WALK_SLOW},
    };
    for (auto &c : cases) {
        // The flags are collected with OR, so without this reset those of one case would show up
        // in the next.
        rec = {};
        sg_buf src(c.src);
        sg_buf dst(c.in_place ? std::vector<sg_buf::piece>{} : c.dst);
        std::vector<u8> data = pattern(src.total), want = data;
        src.fill(data.data());
        // The model advances its own copy of the IV, which is compared with the caller's after the
        // run.
        u8 iv[16] = {1, 2, 3}, iv_model[16] = {1, 2, 3};
        tsk_linear(want.data(), want.size(), iv_model);
        EXPECT_EQ(run(tfm, src.sg(), c.in_place ? src.sg() : dst.sg(), (unsigned int)src.total, iv), 0);
        EXPECT_EQ(c.in_place ? src.read() : dst.read(), want);
        EXPECT_EQ(memcmp(iv, iv_model, 16), 0);
        // In the split case the first block has 10 bytes in one entry and 6 in the next, so no
        // single mapping can cover it.
        EXPECT_EQ(rec.flags & c.want_flags, c.want_flags);
        EXPECT_EQ(rec.flags & c.no_flags, 0);
    }
    crypto_free_skcipher(tfm);
}

TEST_F(CryptoSkcipher, an_unaligned_iv_is_copied_and_given_back_at_the_end)
{
    ASSERT_EQ(reg_sk(tsk("tsk-a", 7)), 0);
    skcipher_transform *tfm = ready("tsk");
    sg_buf buf(one_piece(80));
    std::vector<u8> data = pattern(80), want = data;
    buf.fill(data.data());
    alignas(8) u8 ivbuf[24] = {};
    // The buffer is aligned to 8, so an address 3 bytes in is certain to violate the alignment
    // mask of 7.
    u8 *iv = ivbuf + 3;
    iv[15] = 0xfe;
    u8 model[16] = {};
    model[15] = 0xfe;
    tsk_linear(want.data(), 80, model);
    EXPECT_EQ(run(tfm, buf.sg(), buf.sg(), 80, iv), 0);
    // The cipher worked on an aligned copy at another address, yet the caller's IV below has the
    // final count: the walk copies it back when it ends.
    EXPECT_EQ(rec.iv_seen & 7, 0u);
    EXPECT_NE(rec.iv_seen, reinterpret_cast<uintptr_t>(iv));
    EXPECT_EQ(memcmp(iv, model, 16), 0); // five blocks later
    EXPECT_EQ(buf.read(), want);
    crypto_free_skcipher(tfm);
}

TEST_F(CryptoSkcipher, a_partial_last_block_ends_the_walk_with_einval_after_the_first)
{
    ASSERT_EQ(reg_sk(tsk("tsk-a")), 0);
    skcipher_transform *tfm = ready("tsk");
    sg_buf buf(one_piece(20));
    std::vector<u8> data = pattern(20), want = data;
    buf.fill(data.data());
    u8 iv[16] = {}, model[16] = {};
    // The model covers only the first 16 of the 20 bytes; the other 4 cannot form a block and must
    // keep their old values.
    tsk_linear(want.data(), 16, model);
    EXPECT_EQ(run(tfm, buf.sg(), buf.sg(), 20, iv), -EINVAL);
    EXPECT_EQ(rec.steps, 1);
    EXPECT_EQ(buf.read(), want); // the first block done, the rest as it was
    crypto_free_skcipher(tfm);
}

TEST_F(CryptoSkcipher, keys_decide_whether_requests_run)
{
    ASSERT_EQ(reg_sk(tsk("tsk-a", 7)), 0);
    skcipher_transform *tfm = crypto_alloc_skcipher("tsk", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    sg_buf buf(one_piece(16));
    u8 iv[16] = {};
    // The flag for a missing key is set from the allocation on, before any setkey call.
    EXPECT_EQ(run(tfm, buf.sg(), buf.sg(), 16, iv), -ENOKEY);
    alignas(8) u8 key[24] = {};
    // Too short by one. The flag from the allocation stays set, since no key has been accepted.
    EXPECT_EQ(crypto_skcipher_setkey(tfm, key, 15), -EINVAL);
    EXPECT_TRUE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY);
    EXPECT_EQ(crypto_skcipher_setkey(tfm, key + 1, 16), 0); // copied to an aligned buffer
    // key + 1 violates the mask of 7, yet the callback saw an aligned address.
    EXPECT_EQ(rec.iv_seen & 7, 0u);
    EXPECT_FALSE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY);
    EXPECT_EQ(crypto_skcipher_setkey(tfm, key, 17), -EINVAL); // a length error leaves the flag
    EXPECT_FALSE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY);
    EXPECT_EQ(run(tfm, buf.sg(), buf.sg(), 16, iv), 0);
    // A failure in the callback is treated differently from a bad length: the earlier key no
    // longer counts, and the next request is refused.
    tsk_setkey_result = -EPERM;
    EXPECT_EQ(crypto_skcipher_setkey(tfm, key, 16), -EPERM);
    EXPECT_EQ(run(tfm, buf.sg(), buf.sg(), 16, iv), -ENOKEY);
    crypto_free_skcipher(tfm);
}

TEST_F(CryptoSkcipher, registration_limits_and_defaults)
{
    struct {
        unsigned int ivsize, chunksize, walksize;
        // Sizes of 512 are the largest accepted and 513 is refused for each of the three fields. A
        // zero chunksize falls back to the block size of 16, and a zero walksize to the chunksize,
        // so {16, 32, 0} ends with 32 in both.
        int want;
    } cases[] = {{512, 0, 0, 0}, {513, 0, 0, -EINVAL}, {16, 513, 0, -EINVAL}, {16, 0, 513, -EINVAL},
                 {16, 32, 0, 0}};
    int i = 0;
    for (auto &c : cases) {
        skcipher_algorithm *a = tsk(("tsk-" + std::to_string(i++)).c_str());
        a->ivsize = c.ivsize;
        a->chunksize = c.chunksize;
        a->walksize = c.walksize;
        EXPECT_EQ(reg_sk(a), c.want) << c.ivsize << " " << c.chunksize << " " << c.walksize;
        if (!c.want) {
            EXPECT_EQ(a->chunksize, c.chunksize ? c.chunksize : 16u);
            EXPECT_EQ(a->walksize, a->chunksize);
            EXPECT_EQ(a->base.flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_SKCIPHER);
            // Taken out again so that no two cases are registered at the same time.
            crypto_unregister_skcipher(a);
        }
    }
}

TEST_F(CryptoSkcipher, synchronous_transforms_refuse_async_and_large_requests)
{
    ASSERT_EQ(reg_sk(tsk("tsk-async", 0, CRYPTO_ALG_ASYNC)), 0);
    // The only "tsk" so far is asynchronous, so the synchronous lookup finds nothing, while the
    // plain allocation below accepts it.
    EXPECT_EQ(crypto_alloc_sync_skcipher("tsk", 0, 0), ERR_PTR<skcipher_transform>(-ENOENT));
    skcipher_transform *tfm = crypto_alloc_skcipher("tsk", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    crypto_free_skcipher(tfm);
    ASSERT_EQ(reg_sk(tsk("tsk-sync")), 0);
    // 385 is one byte over what a synchronous transform may ask for and 384 is the largest size
    // allowed. The value takes effect at the next allocation, through tsk_init.
    tsk_reqsize = 385;
    EXPECT_EQ(crypto_alloc_sync_skcipher("tsk", 0, 0), ERR_PTR<skcipher_transform>(-EINVAL));
    EXPECT_TRUE(log_has("WARNING"));
    tsk_reqsize = 384;
    tfm = crypto_alloc_sync_skcipher("tsk", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    // Both drivers are registered by now, and the synchronous one was picked.
    EXPECT_STREQ(tfm->base.alg->driver_name, "tsk-sync");
    crypto_free_skcipher(tfm);
}

// Entries of 1 to 5000 bytes at offsets 0 to 4095, whole blocks in total.
std::vector<sg_buf::piece> random_layout(std::mt19937 &rng, size_t total)
{
    std::vector<sg_buf::piece> out;
    size_t left = total;
    while (left) {
        // The last entry is cut to what is left, so the lengths add up to exactly total and none
        // is zero.
        unsigned int len = (unsigned int)std::min<size_t>(left, std::uniform_int_distribution<>(1, 5000)(rng));
        out.push_back({(unsigned int)std::uniform_int_distribution<>(0, 4095)(rng), len});
        left -= len;
    }
    return out;
}

// Runs a null cipher, a block cipher template, the walk cipher and a hash over the same random
// layouts, each against a result computed on contiguous memory.
TEST_F(CryptoSkcipher, random_layouts_give_the_linear_results)
{
    static crypto_template_record tecb = {.name = "tecb"};
    tecb.create = tecb_create;
    ASSERT_EQ(reg_template(&tecb), 0);
    static crypto_alg block;
    tblock_init(&block, "tblock", "tblock-generic", 100);
    ASSERT_EQ(reg(&block), 0);
    ASSERT_EQ(reg_sk(tsk("tsk-a")), 0);
    skcipher_transform *ecb_null = crypto_alloc_skcipher("ecb(cipher_null)", 0, 0);
    skcipher_transform *ecb_block = crypto_alloc_skcipher("tecb(tblock)", 0, 0);
    skcipher_transform *sk = ready("tsk");
    ahash_transform *hash = crypto_alloc_ahash("blake2s-256", 0, 0);
    shash_transform *shash = crypto_alloc_shash("blake2s-256", 0, 0);
    ASSERT_FALSE(IS_ERR(ecb_null) || IS_ERR(ecb_block) || IS_ERR(hash) || IS_ERR(shash));
    const u8 key[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(crypto_skcipher_setkey(ecb_block, key, 5), 0);

    // A fixed seed gives the same sequence of layouts in every run, so a failing round number can
    // be reproduced.
    std::mt19937 rng(0x77616c6b);
    for (int round = 0; round < 40; round++) {
        // Between 16 and 19200 bytes, in whole blocks so that no cipher sees a partial one.
        size_t total = 16 * (size_t)std::uniform_int_distribution<>(1, 1200)(rng);
        // Even rounds use two lists with unrelated layouts, so source and destination entries end
        // at different places; odd rounds work in place.
        bool in_place = round % 2;
        sg_buf src(random_layout(rng, total));
        sg_buf dst(in_place ? std::vector<sg_buf::piece>{} : random_layout(rng, total));
        sg_entry *out = in_place ? src.sg() : dst.sg();
        std::vector<u8> data = pattern(total, (u8)round);
        auto result = [&]() { return in_place ? src.read() : dst.read(); };

        src.fill(data.data());
        EXPECT_EQ(run(ecb_null, src.sg(), out, (unsigned int)total, nullptr), 0);
        EXPECT_EQ(result(), data) << "null " << round;

        // The source is filled again before each algorithm, because an in-place round has
        // overwritten it.
        src.fill(data.data());
        std::vector<u8> want = data;
        tblock_linear(key, 5, want.data(), total);
        EXPECT_EQ(run(ecb_block, src.sg(), out, (unsigned int)total, nullptr), 0);
        EXPECT_EQ(result(), want) << "tecb " << round;

        src.fill(data.data());
        want = data;
        // The IV differs from round to round, and the model needs its own copy because both are
        // advanced.
        u8 iv[16] = {(u8)round}, model[16] = {(u8)round};
        tsk_linear(want.data(), total, model);
        EXPECT_EQ(run(sk, src.sg(), out, (unsigned int)total, iv), 0);
        EXPECT_EQ(result(), want) << "tsk " << round;

        src.fill(data.data());
        u8 digest[32], linear[32];
        auto req = zalloc<ahash_op_request>(crypto_ahash_reqsize(hash));
        ahash_request_set_tfm(req.get(), hash);
        ahash_request_set_crypt(req.get(), src.sg(), digest, (unsigned int)total);
        EXPECT_EQ(crypto_ahash_digest(req.get()), 0);
        // The reference digest comes from the synchronous hash over the flat data, while the
        // request above walked the scatterlist.
        ASSERT_EQ(crypto_shash_tfm_digest(shash, data.data(), (unsigned int)total, linear), 0);
        EXPECT_EQ(memcmp(digest, linear, 32), 0) << "blake2s " << round;
    }
    crypto_free_skcipher(ecb_null);
    crypto_free_skcipher(ecb_block);
    crypto_free_skcipher(sk);
    crypto_free_ahash(hash);
    crypto_free_shash(shash);
}

} // namespace
