// The hash kinds: shash registration defaults and limits, keys, unaligned
// data and results; the hash walk; ahash over shash algorithms, unaligned
// results and the default finup.
#include "crypto_pages.h"
#include <morvu/uio.h>

namespace {

// One update as the algorithm saw it. The address shows whether the caller's own memory or an
// aligned copy was passed.
struct update_call {
    uintptr_t addr;
    unsigned int len;
};
std::vector<update_call> updates;
// Kept as a number because it is compared for alignment and never dereferenced. The buffer may be
// gone by the time a test looks.
uintptr_t final_out;
// What tsum_final returns after it has written its output, so a test can have a failing final with
// bytes already produced.
int final_result;

struct tsum_state {
    u32 sum;
};

// The comma operator clears the sum and then returns 0.
int tsum_init(shash_op_state *desc) { return static_cast<tsum_state *>(shash_desc_ctx(desc))->sum = 0, 0; }
// The sum depends on byte order: 1 then 2 gives 1 * 31 + 2 = 33, while 2 then 1 gives 63. Swapped
// or lost pieces therefore change the result, which wraps modulo 2^32.
int tsum_update(shash_op_state *desc, const u8 *data, unsigned int len)
{
    updates.push_back({reinterpret_cast<uintptr_t>(data), len});
    auto *st = static_cast<tsum_state *>(shash_desc_ctx(desc));
    for (unsigned int i = 0; i < len; i++)
        st->sum = st->sum * 31 + data[i];
    return 0;
}
// Writes the sum even when it is about to report a failure. That lets a test check that the
// caller's buffer does not receive it.
int tsum_final(shash_op_state *desc, u8 *out)
{
    final_out = reinterpret_cast<uintptr_t>(out);
    put_unaligned_be32(static_cast<tsum_state *>(shash_desc_ctx(desc))->sum, out);
    return final_result;
}
// Accepts any key and ignores it. Its presence is what makes the algorithm a keyed one.
int tsum_setkey(shash_transform *, const u8 *, unsigned int) { return 0; }
int tsum_export(shash_op_state *, void *) { return 0; }

class CryptoHash : public CryptoPages {
protected:
    // The recorders are globals that outlive a test, so they are reset here for the next one.
    void SetUp() override
    {
        CryptoPages::SetUp();
        updates.clear();
        final_result = 0;
    }
    // Fields not set here are zero from make_unique, which leaves finup, digest and statesize for
    // the registration to fill in. store_ owns the object, and the returned pointer stays valid
    // when the vector grows because only the unique_ptr moves.
    shash_algorithm *tsum(const char *driver, unsigned int alignmask = 0)
    {
        auto a = std::make_unique<shash_algorithm>();
        set_names(&a->base, "tsum", driver);
        a->base.blocksize = 1;
        a->base.alignmask = alignmask;
        a->init = tsum_init;
        a->update = tsum_update;
        a->final = tsum_final;
        a->descsize = sizeof(tsum_state);
        a->digestsize = 4;
        store_.push_back(std::move(a));
        return store_.back().get();
    }
    // Returns the registration result unchecked, since some callers expect a refusal.
    int reg_shash(shash_algorithm *a)
    {
        own(&a->base);
        return crypto_register_shash(a);
    }
    std::vector<std::unique_ptr<shash_algorithm>> store_;
    std::vector<std::unique_ptr<ahash_algorithm>> astore_;
};

TEST_F(CryptoHash, registration_fills_in_defaults_and_checks_limits)
{
    shash_algorithm *a = tsum("tsum-a");
    ASSERT_EQ(reg_shash(a), 0);
    EXPECT_EQ(a->statesize, a->descsize); // the whole state is exported
    EXPECT_NE(a->finup, nullptr);
    EXPECT_NE(a->digest, nullptr);
    EXPECT_FALSE(crypto_shash_alg_has_setkey(a));
    // 64 and 368 are the largest digest and descriptor sizes accepted, and the next two rows go
    // one over each. The last row has acceptable sizes and is refused because it has an export
    // without an import.
    struct {
        unsigned int digestsize, descsize, statesize;
        bool export_only;
        int want;
    } cases[] = {{64, 368, 0, false, 0},        {65, 8, 0, false, -EINVAL}, {4, 369, 0, false, -EINVAL},
                 {4, 8, 513, true, -EINVAL},     {4, 8, 8, true, -EINVAL}};
    int i = 0;
    for (auto &c : cases) {
        // The counter gives every row its own driver name. It has already advanced when a failure
        // is printed, so messages count from 1.
        shash_algorithm *b = tsum(("tsum-" + std::to_string(i++)).c_str());
        b->digestsize = c.digestsize;
        b->descsize = c.descsize;
        b->statesize = c.statesize;
        if (c.export_only)
            b->export_state = tsum_export;
        EXPECT_EQ(reg_shash(b), c.want) << i;
        if (!c.want)
            crypto_unregister_shash(b);
    }
}

TEST_F(CryptoHash, a_key_is_needed_unless_the_algorithm_says_it_is_optional)
{
    shash_algorithm *keyed = tsum("tsum-keyed");
    keyed->setkey = tsum_setkey;
    ASSERT_EQ(reg_shash(keyed), 0);
    shash_transform *tfm = crypto_alloc_shash("tsum-keyed", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    u8 out[4];
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    // Digest, init and import each start a computation and so demand the key. Update continues one
    // that was started, and leaves the check to them.
    EXPECT_EQ(crypto_shash_tfm_digest(tfm, out, 0, out), -ENOKEY);
    EXPECT_EQ(crypto_shash_init(desc), -ENOKEY);
    EXPECT_EQ(crypto_shash_import(desc, out), -ENOKEY);
    EXPECT_EQ(crypto_shash_update(desc, out, 1), 0); // not checked
    u8 key[1] = {};
    ASSERT_EQ(crypto_shash_setkey(tfm, key, 1), 0);
    EXPECT_EQ(crypto_shash_tfm_digest(tfm, out, 0, out), 0);
    crypto_free_shash(tfm);

    // blake2s carries the optional-key flag.
    tfm = crypto_alloc_shash("blake2s-256", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    u8 d[32];
    EXPECT_EQ(crypto_shash_tfm_digest(tfm, out, 0, d), 0);
    crypto_free_shash(tfm);
}

TEST_F(CryptoHash, unaligned_data_and_results_go_through_aligned_copies)
{
    ASSERT_EQ(reg_shash(tsum("tsum-a", 7)), 0);
    shash_transform *tfm = crypto_alloc_shash("tsum", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    // Fixing the alignment makes the offsets below meaningful: data + 9 is one byte past an 8-byte
    // boundary and data + 16 is on one.
    alignas(8) u8 data[40], out[12];
    for (int i = 0; i < 40; i++)
        data[i] = (u8)i;
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    ASSERT_EQ(crypto_shash_init(desc), 0);
    ASSERT_EQ(crypto_shash_update(desc, data + 9, 20), 0);
    // The 20 bytes split into 7 that bring the address from 9 to 16, and 13 that follow.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].len, 7u); // up to the next 8-byte boundary, from a copy
    EXPECT_EQ(updates[0].addr & 7, 0u);
    EXPECT_NE(updates[0].addr, reinterpret_cast<uintptr_t>(data + 9));
    EXPECT_EQ(updates[1].addr, reinterpret_cast<uintptr_t>(data + 16)); // the rest in place
    EXPECT_EQ(updates[1].len, 13u);
    ASSERT_EQ(crypto_shash_final(desc, out + 1), 0);
    EXPECT_EQ(final_out & 7, 0u);
    // Recomputed over bytes 9 to 28 in order, which shows that the copied head held the right
    // bytes and came before the rest.
    u32 want = 0;
    for (int i = 9; i < 29; i++)
        want = want * 31 + data[i];
    EXPECT_EQ(get_unaligned_be32(out + 1), want);
    // A failed final writes nothing to the caller.
    memset(out, 0xcc, sizeof(out));
    final_result = -EIO;
    // With no update the sum is 0, so had the failed result been passed on, out[1] would read 0
    // instead of 0xcc.
    ASSERT_EQ(crypto_shash_init(desc), 0);
    EXPECT_EQ(crypto_shash_final(desc, out + 1), -EIO);
    EXPECT_EQ(out[1], 0xcc);
    final_result = 0;
    // Aligned: straight to the algorithm.
    updates.clear();
    ASSERT_EQ(crypto_shash_digest(desc, data + 8, 8, out + 4), 0);
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].addr, reinterpret_cast<uintptr_t>(data + 8));
    crypto_free_shash(tfm);
}

TEST_F(CryptoHash, the_walk_yields_a_short_piece_then_aligned_pieces)
{
    static ahash_algorithm dummy;
    dummy = {};
    // The walk needs no more of the transform than its alignment mask, so an unregistered
    // algorithm is enough.
    ahash_transform fake = {};
    fake.base.alg = &dummy.base;
    dummy.base.alignmask = 3;
    sg_buf buf({{3, 9000}, {100, 10}});
    auto req = zalloc<ahash_op_request>();
    ahash_request_set_tfm(req.get(), &fake);
    // 9005 bytes take the whole first piece but only 5 of the 10 in the second, so the walk must
    // stop inside an entry.
    ahash_request_set_crypt(req.get(), buf.sg(), nullptr, 9005);
    hash_walk_cursor walk;
    std::vector<std::pair<unsigned int, unsigned int>> pieces; // offset in page, length
    // Both calls return the length of the next piece, 0 at the end or a negative error. The 0
    // passed to done reports that the piece was handled without one.
    for (int n = crypto_hash_walk_first(req.get(), &walk); n > 0; n = crypto_hash_walk_done(&walk, 0))
        pieces.push_back({(unsigned int)(reinterpret_cast<uintptr_t>(walk.data) & 4095), (unsigned int)n});
    // From offset 3, one byte reaches a multiple of 4, 4092 reach the page end, a full page
    // follows and 9000 - 1 - 4092 - 4096 = 811 remain. Offset 100 is already aligned, so the last
    // 5 bytes need no short piece.
    std::vector<std::pair<unsigned int, unsigned int>> want = {
        {3, 1}, {4, 4092}, {0, 4096}, {0, 811}, {100, 5}};
    EXPECT_EQ(pieces, want);
    // A mapped piece keeps page faults disabled, so this shows that each mapping was released by
    // the end of the walk.
    EXPECT_FALSE(pagefault_disabled());
}

TEST_F(CryptoHash, an_ahash_by_the_name_of_an_shash_works)
{
    ahash_transform *hash = crypto_alloc_ahash("blake2s-256", 0, 0);
    ASSERT_FALSE(IS_ERR(hash));
    EXPECT_EQ(crypto_ahash_digestsize(hash), 32u);
    // The wrapper keeps an shash descriptor in the request, followed by the 120 bytes of blake2s
    // state.
    EXPECT_EQ(crypto_ahash_reqsize(hash), sizeof(shash_op_state) + 120);
    sg_buf buf({{4000, 200}, {0, 300}});
    std::vector<u8> data(500);
    for (size_t i = 0; i < 500; i++)
        data[i] = (u8)(i ^ 0x3c);
    buf.fill(data.data());
    shash_transform *shash = crypto_alloc_shash("blake2s-256", 0, 0);
    u8 want[32];
    ASSERT_EQ(crypto_shash_tfm_digest(shash, data.data(), 500, want), 0);
    // The context lives directly behind the request, so the extra bytes must be part of the same
    // allocation.
    auto req = zalloc<ahash_op_request>(crypto_ahash_reqsize(hash));
    ahash_request_set_tfm(req.get(), hash);
    // One spare byte, so that the 32-byte result can also be written at the odd address got + 1.
    u8 got[33];
    // 0 makes the first update empty, 200 falls exactly on the border between the two scatterlist
    // pieces, and 499 leaves one byte for finup.
    for (unsigned int split : {0u, 1u, 200u, 499u}) {
        // init, update over the first part, finup over the rest.
        sg_entry *rest = nullptr;
        sg_entry tmp[2];
        ahash_request_set_crypt(req.get(), buf.sg(), got + 1, split);
        ASSERT_EQ(crypto_ahash_init(req.get()), 0);
        ASSERT_EQ(crypto_ahash_update(req.get()), 0);
        // Returns a list that begins split bytes into buf and may be built in tmp, so tmp has to
        // stay alive until finup is done.
        rest = scatterwalk_ffwd(tmp, buf.sg(), split);
        ahash_request_set_crypt(req.get(), rest, got + 1, 500 - split);
        ASSERT_EQ(crypto_ahash_finup(req.get()), 0);
        EXPECT_EQ(memcmp(got + 1, want, 32), 0) << split;
    }
    ahash_request_set_crypt(req.get(), buf.sg(), got, 500);
    ASSERT_EQ(crypto_ahash_digest(req.get()), 0);
    EXPECT_EQ(memcmp(got, want, 32), 0);
    u8 key[32] = {1};
    ASSERT_EQ(crypto_ahash_setkey(hash, key, 32), 0); // the wrapped shash's
    ASSERT_EQ(crypto_ahash_digest(req.get()), 0);
    // The request still holds the same source and result, so a changed digest can come only from
    // the key.
    EXPECT_NE(memcmp(got, want, 32), 0);
    crypto_free_shash(shash);
    crypto_free_ahash(hash);
}

// A true ahash without finup, alignment mask 3.
int ta_digest_result;
int ta_init(ahash_op_request *) { return 0; }
// Records the length alone. The address is 0 because the data is never mapped.
int ta_update(ahash_op_request *req) { return updates.push_back({0, req->nbytes}), 0; }
// Fills the result before returning, even on failure, so that a copy made despite an error would
// be visible to the caller.
int ta_final(ahash_op_request *req)
{
    final_out = reinterpret_cast<uintptr_t>(req->result);
    memset(req->result, 0xab, 8);
    return ta_digest_result;
}
int ta_export(ahash_op_request *, void *) { return 0; }

TEST_F(CryptoHash, unaligned_ahash_results_are_written_only_on_success)
{
    static ahash_algorithm a;
    a = {};
    set_names(&a.base, "tah", "tah-generic");
    a.base.alignmask = 3;
    // finup and setkey are left null on purpose, so the defaults stand in for them below.
    a.init = ta_init;
    a.update = ta_update;
    a.final = ta_final;
    a.digest = ta_final;
    a.export_state = ta_export;
    a.import_state = [](ahash_op_request *, const void *) { return 0; };
    a.digestsize = 8;
    a.statesize = 8;
    ASSERT_EQ(crypto_register_ahash(&a), 0);
    own(&a.base);
    ahash_transform *tfm = crypto_alloc_ahash("tah", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_EQ(tfm->setkey(tfm, nullptr, 0), -ENOSYS);
    auto req = zalloc<ahash_op_request>(crypto_ahash_reqsize(tfm));
    ahash_request_set_tfm(req.get(), tfm);
    alignas(4) u8 out[12];
    for (int result : {0, -EIO}) {
        ta_digest_result = result;
        memset(out, 0xcc, sizeof(out));
        // With mask 3, out + 1 is misaligned, so the algorithm must be given another buffer. On
        // -EIO the 0xcc fill has to survive.
        ahash_request_set_crypt(req.get(), nullptr, out + 1, 0);
        EXPECT_EQ(crypto_ahash_digest(req.get()), result);
        EXPECT_EQ(final_out & 3, 0u);
        EXPECT_EQ(out[1], result ? 0xcc : 0xab);
        // The request is redirected to the aligned buffer while the algorithm runs. It must be
        // restored on success and failure alike, or the caller could not reuse it.
        EXPECT_EQ(req->result, out + 1); // the caller's pointer again
        EXPECT_EQ(req->priv, nullptr);
    }
    // The default finup: update, then final.
    ta_digest_result = 0;
    updates.clear();
    memset(out, 0, sizeof(out));
    ahash_request_set_crypt(req.get(), nullptr, out + 2, 0);
    EXPECT_EQ(crypto_ahash_finup(req.get()), 0);
    // Update runs once even for zero bytes, and the 0xab below shows that final ran and its result
    // reached the misaligned address.
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_EQ(out[2], 0xab);
    crypto_free_ahash(tfm);

    static ahash_algorithm bad;
    bad = a;
    set_names(&bad.base, "tah", "tah-bad");
    // Everything but the driver name matches the algorithm accepted above, so the refusal is due
    // to the zero state size.
    bad.statesize = 0;
    EXPECT_EQ(crypto_register_ahash(&bad), -EINVAL);
}

TEST_F(CryptoHash, copying_to_an_iterator_feeds_the_hash_what_was_copied)
{
    ahash_transform *hash = crypto_alloc_ahash("blake2s-256", 0, 0);
    shash_transform *shash = crypto_alloc_shash("blake2s-256", 0, 0);
    ASSERT_FALSE(IS_ERR(hash) || IS_ERR(shash));
    sg_buf src(one_piece(300, 100)); // the source must be linear-mapped memory
    std::vector<u8> data(300);
    for (int i = 0; i < 300; i++)
        data[i] = (u8)(i * 3);
    src.fill(data.data());
    auto req = zalloc<ahash_op_request>(crypto_ahash_reqsize(hash));
    ahash_request_set_tfm(req.get(), hash);
    ASSERT_EQ(crypto_ahash_init(req.get()), 0);
    u8 dst[200];
    // Only 120 of dst's 200 bytes are offered, so the second copy runs out of room partway.
    kvec kv = {dst, 120};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, 120);
    EXPECT_EQ(hash_and_copy_to_iter(src.at(0), 100, req.get(), &it), 100u);
    // After the first 100 bytes, 20 of the 200 fit. The hash must take in those 20 and not the 180
    // that were left behind.
    EXPECT_EQ(hash_and_copy_to_iter(src.at(0) + 100, 200, req.get(), &it), 20u); // the iterator is full
    EXPECT_EQ(memcmp(dst, data.data(), 120), 0);
    u8 got[32], want[32];
    // The result address is needed only now. The source is null and the length 0 because the data
    // was already hashed during the copies.
    ahash_request_set_crypt(req.get(), nullptr, got, 0);
    ASSERT_EQ(crypto_ahash_final(req.get()), 0);
    // Compared with a digest of the 120 bytes copied, not of all 300 in the source.
    ASSERT_EQ(crypto_shash_tfm_digest(shash, data.data(), 120, want), 0);
    EXPECT_EQ(memcmp(got, want, 32), 0);
    // More than an int: a warning, nothing copied.
    EXPECT_EQ(hash_and_copy_to_iter(src.at(0), (size_t)INT_MAX + 1, req.get(), &it), 0u);
    EXPECT_TRUE(log_has("WARNING"));
    crypto_free_ahash(hash);
    crypto_free_shash(shash);
}

} // namespace
