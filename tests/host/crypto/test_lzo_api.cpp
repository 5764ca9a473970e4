// LZO1X-1 and its run-length form through the crypto API: round trips, the
// shared decoder, the capacity check, and liblzo2 both ways.
#include "crypto_comp.h"
#include "support/lzo_ref.h"
#include <morvu/lzo.h>

namespace {

using namespace crypto_fixtures;

// Each input is compressed with both coders through two front ends, comp_tfm and scomp_direct,
// which must produce the same bytes. Either decoder must then restore either stream. The remaining
// tests work at the edges of the buffer sizes: one byte too little room for output, one byte too
// little for the decoded data, and a stream cut short. Where the reference library is built in,
// streams also cross between it and the API in both directions.
class CryptoLzo : public CryptoPages {};

TEST_F(CryptoLzo, both_forms_round_trip_and_one_decoder_reads_both)
{
    comp_tfm lzo("lzo"), rle("lzo-rle");
    scomp_direct slzo("lzo"), srle("lzo-rle");
    for (const input &in : inputs) {
        // The capacity is the worst case even for inputs that shrink well, because the compressor
        // judges the room before it starts and not by the size it ends up with.
        unsigned int room = (unsigned int)lzo1x_worst_compress(in.len);
        int err;
        std::vector<u8> a = run_coder(lzo, true, in.data, in.len, room, &err);
        ASSERT_EQ(err, 0) << in.name;
        std::vector<u8> b = run_coder(rle, true, in.data, in.len, room, &err);
        ASSERT_EQ(err, 0) << in.name;
        EXPECT_EQ(run_coder(slzo, true, in.data, in.len, room, &err), a) << in.name;
        EXPECT_EQ(run_coder(srle, true, in.data, in.len, room, &err), b) << in.name;
        std::vector<u8> want(in.data, in.data + in.len);
        // Two decoders times two streams gives four decodes for each input. The capacity is
        // exactly in.len, so a decoder that needs slack behind its output fails here.
        for (auto *dec : {&lzo, &rle}) {
            EXPECT_EQ(run_coder(*dec, false, a.data(), (unsigned int)a.size(), in.len, &err), want) << in.name;
            EXPECT_EQ(run_coder(*dec, false, b.data(), (unsigned int)b.size(), in.len, &err), want) << in.name;
        }
        if (in.len > 64) {
            EXPECT_EQ(b[0], 0x11) << in.name; // the run-length stream's marker
        }
    }
}

TEST_F(CryptoLzo, a_destination_below_the_worst_case_is_refused_untouched)
{
    comp_tfm lzo("lzo");
    const input &in = inputs[4]; // zeros: the output would be tiny
    std::vector<u8> dst(lzo1x_worst_compress(in.len), 0xcc);
    // One byte short of the bound. dlen goes in as the capacity and would come back as the output
    // length, so an unchanged value shows that the refusal reported no length.
    unsigned int dlen = (unsigned int)dst.size() - 1;
    EXPECT_EQ(lzo.compress(in.data, in.len, dst.data(), &dlen), -EINVAL);
    EXPECT_EQ(dlen, dst.size() - 1);
    for (u8 b : dst)
        ASSERT_EQ(b, 0xcc);
    // The same buffer with its one missing byte back is accepted, so capacity alone caused the
    // refusal.
    dlen = (unsigned int)dst.size();
    EXPECT_EQ(lzo.compress(in.data, in.len, dst.data(), &dlen), 0);
}

TEST_F(CryptoLzo, corrupt_or_oversized_streams_are_refused)
{
    comp_tfm lzo("lzo");
    const input &in = inputs[2];
    int err;
    std::vector<u8> a = run_coder(lzo, true, in.data, in.len, (unsigned int)lzo1x_worst_compress(in.len), &err);
    ASSERT_EQ(err, 0);
    // The stream is intact here, but the room is one byte less than it decodes to. run_coder gives
    // back an empty vector when the coder fails, hence the size check.
    EXPECT_EQ(run_coder(lzo, false, a.data(), (unsigned int)a.size(), in.len - 1, &err).size(), 0u);
    EXPECT_EQ(err, -EINVAL);
    // An LZO1X stream ends in a three-byte end marker. Without it the data may be complete, yet
    // the decoder must still report an error.
    EXPECT_EQ(run_coder(lzo, false, a.data(), (unsigned int)a.size() - 3, in.len, &err).size(), 0u);
    EXPECT_EQ(err, -EINVAL);
}

#if MORVU_HOST_ORACLES
TEST_F(CryptoLzo, liblzo2_and_the_api_read_each_others_streams)
{
    // The run-length form's version marker is not LZO1X to liblzo2: only
    // the plain form goes that way.
    comp_tfm lzo("lzo");
    for (const input &in : inputs) {
        unsigned int room = (unsigned int)lzo1x_worst_compress(in.len);
        int err;
        for (comp_tfm *enc : {&lzo}) {
            std::vector<u8> ours = run_coder(*enc, true, in.data, in.len, room, &err);
            ASSERT_EQ(err, 0);
            // The spare byte lets a decoder that writes one byte too many report in.len + 1 in n,
            // which the length check below then catches.
            std::vector<u8> back(in.len + 1);
            size_t n = back.size();
            EXPECT_EQ(lzo_ref_decompress(ours.data(), ours.size(), back.data(), &n), 0)
                << in.name << " " << enc->tfm->alg->driver_name;
            EXPECT_EQ(n, in.len);
            EXPECT_EQ(memcmp(back.data(), in.data, in.len), 0) << in.name;
        }
        // The two levels choose their matches differently, so the streams differ while the format
        // stays the same, and one decoder has to read both.
        for (int level : {1, 999}) {
            std::vector<u8> theirs(room);
            size_t tn = theirs.size();
            ASSERT_EQ(lzo_ref_compress(level, in.data, in.len, theirs.data(), &tn), 0);
            EXPECT_EQ(run_coder(lzo, false, theirs.data(), (unsigned int)tn, in.len, &err),
                      std::vector<u8>(in.data, in.data + in.len))
                << in.name << " " << level;
        }
    }
}
#endif

} // namespace
