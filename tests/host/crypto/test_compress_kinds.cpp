// acomp over scomp: the scratch buffers, the length limits, results that do
// not fit, and destinations the API allocates.
#include "crypto_comp.h"

namespace {

// Kept separate from the copying fixture so that a test of a built-in algorithm, such as the
// deflate round trip, runs without tcopy registered.
class CryptoAcomp : public CryptoPages {};

// Added to the length copy_scomp reports, never to the bytes it writes. Tests raise it around a
// single call and SetUp clears it.
unsigned int report_extra;
// Read at each context allocation, so a test can let the transform be made first and then have a
// later request fail.
int allocs_fail;
// Copying is its own inverse, so this serves as both compress and decompress. On entry *dlen is
// the room and on success it is the claimed length. With report_extra at 1, 60 bytes are written
// and 61 claimed.
int copy_scomp(scomp_transform *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *)
{
    if (slen > *dlen)
        return -EINVAL;
    memcpy(dst, src, slen);
    *dlen = slen + report_extra; // a misbehaving algorithm may claim more
    return 0;
}
// A null context counts as success because failure is signalled by an ERR_PTR value. Nothing is
// allocated, so copy_free_ctx has nothing to release.
void *copy_alloc_ctx(scomp_transform *) { return allocs_fail ? ERR_PTR(-ENOMEM) : nullptr; }
void copy_free_ctx(scomp_transform *, void *) {}

class CryptoAcompCopy : public CryptoAcomp {
protected:
    void SetUp() override
    {
        CryptoAcomp::SetUp();
        report_extra = 0;
        allocs_fail = 0;
        // The object is static and still holds what the previous test's registration left in it,
        // so it is cleared before it is filled in again.
        alg_ = {};
        set_names(&alg_.base, "tcopy", "tcopy-scomp");
        alg_.alloc_ctx = copy_alloc_ctx;
        alg_.free_ctx = copy_free_ctx;
        alg_.compress = alg_.decompress = copy_scomp;
        ASSERT_EQ(crypto_register_scomp(&alg_), 0);
        own(&alg_.base);
    }
    static inline scomp_algorithm alg_;
};

TEST_F(CryptoAcompCopy, the_scratch_buffers_live_as_long_as_a_transform)
{
    long before = pa_pages_in_use();
    acomp_transform *a = crypto_alloc_acomp("tcopy", 0, 0);
    ASSERT_FALSE(IS_ERR(a));
    long with_one = pa_pages_in_use();
    // 64 pages of 4 KB are 256 KB. The check is a lower bound because the transform itself may
    // take pages too.
    EXPECT_GE(with_one - before, 64); // two 128 KB buffers
    acomp_transform *b = crypto_alloc_acomp("tcopy", 0, 0);
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(pa_pages_in_use(), with_one); // shared
    crypto_free_acomp(a);
    // Freeing the first transform must not release the buffers while the second still depends on
    // them. The count drops with the last one.
    EXPECT_EQ(pa_pages_in_use(), with_one);
    crypto_free_acomp(b);
    EXPECT_EQ(pa_pages_in_use(), before);
}

TEST_F(CryptoAcompCopy, sources_up_to_128_kib_and_results_that_fit)
{
    acomp_transform *tfm = crypto_alloc_acomp("tcopy", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    acomp_op_request *req = acomp_request_alloc(tfm);
    ASSERT_NE(req, nullptr);
    // One byte over 128 KiB, so that the over-limit case has real data and real room behind it and
    // can fail for its length alone.
    std::vector<u8> data(131073);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7);
    // 70000 + 61073 = 131073. The pieces here and in dst (65536 + 65537) break at different
    // places, so data cannot be moved piece for piece.
    sg_buf src({{10, 70000}, {0, 61073}});
    src.fill(data.data());
    sg_buf dst({{0, 65536}, {5, 65537}});
    // The first two rows sit on either side of the 128 KiB limit. Empty sources and zero room are
    // refused, and 100 bytes into 99 fails while 100 into 100 passes.
    struct {
        unsigned int slen, dlen;
        bool with_dst;
        int want;
    } cases[] = {
        {131072, 131072, true, 0}, {131073, 131073, true, -EINVAL}, {0, 16, true, -EINVAL},
        {16, 0, true, -EINVAL},    {100, 99, true, -EINVAL},        {100, 100, true, 0},
    };
    for (auto &c : cases) {
        acomp_request_set_params(req, src.sg(), dst.sg(), c.slen, c.dlen);
        EXPECT_EQ(crypto_acomp_compress(req), c.want) << c.slen << " " << c.dlen;
        if (!c.want) {
            // dlen went in as the room and comes back as the result length, which equals the
            // source length for a copy.
            EXPECT_EQ(req->dlen, c.slen);
            std::vector<u8> got = dst.read();
            EXPECT_EQ(memcmp(got.data(), data.data(), c.slen), 0);
        }
    }
    acomp_request_set_params(req, nullptr, dst.sg(), 16, 16);
    EXPECT_EQ(crypto_acomp_compress(req), -EINVAL);

    // More than the room given: refused, the destination untouched.
    std::vector<u8> before = dst.read();
    // 60 bytes are copied into a room of 60, but 61 are claimed. The API has to compare the claim
    // with the room before it writes to the scatterlist.
    report_extra = 1;
    acomp_request_set_params(req, src.sg(), dst.sg(), 60, 60);
    EXPECT_EQ(crypto_acomp_compress(req), -ENOSPC);
    EXPECT_EQ(dst.read(), before);
    report_extra = 0;
    // dst already begins with the source's bytes from the 100-byte case, so a new buffer is needed
    // to show that nothing was copied out.
    sg_buf fresh({{0, 100}});
    std::vector<u8> untouched = fresh.read();
    report_extra = 1;
    // The claim becomes 100, which the scatterlist could hold but the stated room of 99 cannot.
    // The limit is the request's dlen, not the size of the list.
    acomp_request_set_params(req, src.sg(), fresh.sg(), 99, 99);
    EXPECT_EQ(crypto_acomp_decompress(req), -ENOSPC);
    EXPECT_EQ(fresh.read(), untouched);
    report_extra = 0;
    acomp_request_free(req);
    crypto_free_acomp(tfm);
}

TEST_F(CryptoAcompCopy, without_a_destination_the_api_allocates_one_of_the_result_length)
{
    acomp_transform *tfm = crypto_alloc_acomp("tcopy", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    acomp_op_request *req = acomp_request_alloc(tfm);
    ASSERT_NE(req, nullptr);
    std::vector<u8> data(9000, 0x5c);
    sg_buf src({{0, 9000}});
    src.fill(data.data());
    // A length of 0 is accepted here because there is no destination. With one, the same 0 gives
    // -EINVAL in the test above.
    acomp_request_set_params(req, src.sg(), nullptr, 9000, 0);
    req->flags |= CRYPTO_ACOMP_ALLOC_OUTPUT; // freed with the request
    ASSERT_EQ(crypto_acomp_compress(req), 0);
    ASSERT_NE(req->dst, nullptr);
    unsigned int total = 0;
    // The list is as long as the API made it, so it is followed to its end. The sum must be the
    // 9000 bytes produced, not the size of a scratch buffer.
    for (sg_entry *sg = req->dst; sg; sg = sg_next(sg))
        total += sg->length;
    EXPECT_EQ(total, 9000u);
    std::vector<u8> back(9000);
    scatterwalk_map_and_copy(back.data(), req->dst, 0, 9000, SCATTERWALK_FROM_SG);
    EXPECT_EQ(back, data);
    acomp_request_free(req);
    // A context the algorithm cannot make: no request.
    allocs_fail = 1;
    // The context is made with the request, not with the transform, which is why tfm stays valid
    // and is still freed below. Failure is a null pointer here, not an ERR_PTR.
    EXPECT_EQ(acomp_request_alloc(tfm), nullptr);
    crypto_free_acomp(tfm);
}

TEST_F(CryptoAcomp, deflate_round_trips_through_scatterlists)
{
    acomp_transform *tfm = crypto_alloc_acomp("deflate", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(tfm->base.alg->driver_name, "deflate-scomp");
    acomp_op_request *req = acomp_request_alloc(tfm);
    ASSERT_NE(req, nullptr);
    const crypto_fixtures::input &in = crypto_fixtures::inputs[3];
    // The first piece starts 96 bytes before a page end and the second at an odd offset, so the
    // source crosses pages and is misaligned.
    sg_buf src({{4000, 10000}, {7, in.len - 10000}});
    src.fill(in.data);
    sg_buf packed({{0, 40000}});
    acomp_request_set_params(req, src.sg(), packed.sg(), in.len, 40000);
    ASSERT_EQ(crypto_acomp_compress(req), 0);
    // Saved now, because setting up the request again replaces dlen with the room for the
    // decompressed data.
    unsigned int plen = req->dlen;
    sg_buf back({{3000, in.len}});
    acomp_request_set_params(req, packed.sg(), back.sg(), plen, in.len);
    ASSERT_EQ(crypto_acomp_decompress(req), 0);
    EXPECT_EQ(req->dlen, in.len);
    EXPECT_EQ(back.read(), std::vector<u8>(in.data, in.data + in.len));
    acomp_request_free(req);
    crypto_free_acomp(tfm);
}

} // namespace
