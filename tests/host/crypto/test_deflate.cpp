// Raw and zlib-wrapped deflate against python3's zlib (the same library
// version, so the same bytes), pigz's streams and the system's libz.
#include "crypto_comp.h"
#include "support/zlib_ref.h"
#include <morvu/zlib.h>

namespace {

using namespace crypto_fixtures;

class CryptoDeflate : public CryptoPages {};

// Computed here without the library, to check its trailer independently. For the single byte 0x61,
// a = 1 + 97 = 98 and b = 0 + 98 = 98, giving 0x00620062. Reducing at each byte keeps both sums
// far from overflow.
u32 adler32_of(const u8 *p, size_t n)
{
    u32 a = 1, b = 0;
    for (size_t i = 0; i < n; i++) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

TEST_F(CryptoDeflate, our_streams_are_python_zlibs_bytes)
{
    comp_tfm raw("deflate");
    scomp_direct wrapped("zlib-deflate");
    scomp_direct raw_scomp("deflate");
    for (const stream &s : streams) {
        // Streams without this flag are not required to match byte for byte. The next test still
        // covers them by decoding.
        if (!s.same)
            continue;
        const input &in = fixture_input(s.input);
        int err;
        // strcmp is nonzero when the names differ, so the first branch is the wrapped coder and
        // the second the raw one.
        std::vector<u8> got = strcmp(s.alg, "deflate") ? run_coder(wrapped, true, in.data, in.len, 65536, &err)
                                                        : run_coder(raw, true, in.data, in.len, 65536, &err);
        ASSERT_EQ(err, 0) << s.name;
        EXPECT_EQ(got, std::vector<u8>(s.data, s.data + s.len)) << s.name;
        // Raw deflate can be reached through both the comp and the scomp interface, and the two
        // must produce identical bytes.
        if (!strcmp(s.alg, "deflate")) {
            std::vector<u8> again = run_coder(raw_scomp, true, in.data, in.len, 65536, &err);
            EXPECT_EQ(again, got) << s.name << " through scomp";
        }
    }
}

TEST_F(CryptoDeflate, every_stream_of_another_encoder_decodes_or_is_refused)
{
    comp_tfm raw("deflate");
    scomp_direct wrapped("zlib-deflate");
    int checked = 0;
    for (const stream &s : streams) {
        // Both comparisons are nonzero only when the stream belongs to neither of the two formats.
        if (strcmp(s.alg, "deflate") && strcmp(s.alg, "zlib-deflate"))
            continue;
        const input &in = fixture_input(s.input);
        int err;
        // The 64 spare bytes let an output that is too long show up as a mismatch below, rather
        // than as an error for lack of room.
        std::vector<u8> got = strcmp(s.alg, "deflate") ? run_coder(wrapped, false, s.data, s.len, in.len + 64, &err)
                                                       : run_coder(raw, false, s.data, s.len, in.len + 64, &err);
        EXPECT_EQ(err, s.expect) << s.name;
        if (!s.expect) {
            EXPECT_EQ(got, std::vector<u8>(in.data, in.data + in.len)) << s.name;
        }
        checked++;
    }
    // Guards against a filter that matches nothing, which would let the loop pass without decoding
    // a single stream.
    EXPECT_GT(checked, 20);
}

TEST_F(CryptoDeflate, one_byte_short_of_the_output_is_refused)
{
    comp_tfm raw("deflate");
    const input &in = inputs[2];
    u8 packed[8192];
    // Goes in as the capacity of packed and comes back as the compressed length, which the later
    // limits are derived from.
    unsigned int plen = sizeof(packed);
    ASSERT_EQ(raw.compress(in.data, in.len, packed, &plen), 0);
    int err;
    // A failed run yields an empty vector along with the error, so both are checked. The exact
    // length just below must work, which pins the limit to the byte.
    EXPECT_EQ(run_coder(raw, false, packed, plen, in.len - 1, &err).size(), 0u);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(run_coder(raw, false, packed, plen, in.len, &err).size(), in.len);
    EXPECT_EQ(err, 0);
    // A destination the compressed stream does not fit.
    EXPECT_EQ(run_coder(raw, true, in.data, in.len, plen - 1, &err).size(), 0u);
    EXPECT_EQ(err, -EINVAL);
    // A truncated stream.
    EXPECT_EQ(run_coder(raw, false, packed, plen / 2, in.len, &err).size(), 0u);
    EXPECT_EQ(err, -EINVAL);
}

TEST_F(CryptoDeflate, only_zlib_deflate_carries_a_header_and_an_adler32)
{
    comp_tfm raw("deflate");
    scomp_direct wrapped("zlib-deflate");
    const input &in = inputs[3];
    int err;
    std::vector<u8> z = run_coder(wrapped, true, in.data, in.len, 65536, &err);
    ASSERT_EQ(err, 0);
    std::vector<u8> r = run_coder(raw, true, in.data, in.len, 65536, &err);
    ASSERT_EQ(err, 0);
    u32 adler = adler32_of(in.data, in.len);
    // A zlib stream ends with the Adler-32 of the uncompressed data, most significant byte first.
    auto tail = [](const std::vector<u8> &v) { return get_unaligned_be32(v.data() + v.size() - 4); };
    // In a zlib header the low four bits, 8, mean deflate, and the high four, 7, mean a window of
    // 2^(7+8) = 32 KB.
    EXPECT_EQ(z[0], 0x78);
    // The two header bytes, read as one big-endian number, must be a multiple of 31. For example
    // 0x78da is 30938 = 31 * 998.
    EXPECT_EQ((z[0] << 8 | z[1]) % 31, 0);
    EXPECT_EQ(tail(z), adler);
    EXPECT_NE(tail(r), adler);
    // Neither decodes as the other.
    EXPECT_EQ(run_coder(wrapped, false, r.data(), (unsigned int)r.size(), in.len, &err).size(), 0u);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(run_coder(raw, false, z.data(), (unsigned int)z.size(), in.len, &err).size(), 0u);
    EXPECT_EQ(err, -EINVAL);
}

TEST_F(CryptoDeflate, the_work_areas_hold_everything_the_library_takes)
{
    // Exactly as large as the sizes say: the sanitizer sees any overrun.
    for (int wbits : {-11, 15}) {
        // Negative window bits select raw deflate, here with a 2^11 = 2 KB window. 15 selects the
        // zlib wrapper with a 32 KB window.
        zlib_stream c = {}, d = {};
        // The deflate area is sized for 15 window bits in both rounds, since the smaller window
        // fits in the same space.
        std::vector<u8> carea(zlib_deflate_workspacesize(15, 8)), darea(zlib_inflate_workspacesize());
        // The work areas have to be attached before the init calls, which set up their state
        // inside them.
        c.workspace = carea.data();
        d.workspace = darea.data();
        ASSERT_EQ(zlib_deflateInit2(&c, 9, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY), Z_OK);
        ASSERT_EQ(zlib_inflateInit2(&d, wbits), Z_OK);
        const input &in = inputs[3];
        std::vector<u8> packed(65536), back(in.len);
        c.next_in = in.data;
        c.avail_in = in.len;
        c.next_out = packed.data();
        c.avail_out = (unsigned int)packed.size();
        // All input and ample room are given at once, so a single Z_FINISH call must reach the end
        // of the stream. Z_OK would mean output was still pending.
        ASSERT_EQ(zlib_deflate(&c, Z_FINISH), Z_STREAM_END);
        d.next_in = packed.data();
        // packed is larger than the stream, so its real length comes from total_out rather than
        // from the vector.
        d.avail_in = (unsigned int)c.total_out;
        d.next_out = back.data();
        d.avail_out = in.len;
        ASSERT_EQ(zlib_inflate(&d, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(memcmp(back.data(), in.data, in.len), 0);
        zlib_deflateEnd(&c);
        zlib_inflateEnd(&d);
    }
    // About 300 KB for the two work areas of a transform.
    size_t total = zlib_deflate_workspacesize(15, 8) + zlib_inflate_workspacesize();
    // zlib's deflate needs 2^(15+2) + 2^(8+9) = 256 KB for its tables and window, and inflate a 32
    // KB window. The bounds leave less than another 32 KB for the state structures.
    EXPECT_GT(total, 4u * 65536 + 32768);
    EXPECT_LT(total, 4u * 65536 + 32768 + 32768);
}

#if MORVU_HOST_ORACLES
TEST_F(CryptoDeflate, the_system_libz_inflates_our_streams)
{
    comp_tfm raw("deflate");
    scomp_direct wrapped("zlib-deflate");
    for (const input &in : inputs) {
        for (bool zlib_format : {false, true}) {
            int err;
            std::vector<u8> packed = zlib_format ? run_coder(wrapped, true, in.data, in.len, 65536, &err)
                                                 : run_coder(raw, true, in.data, in.len, 65536, &err);
            ASSERT_EQ(err, 0);
            // One byte more than expected, so an output that is too long changes the returned
            // length instead of being cut to the right size.
            std::vector<u8> back(in.len + 1);
            EXPECT_EQ(zlib_ref_inflate(zlib_format ? 15 : -11, packed.data(), packed.size(), back.data(), back.size()),
                      (long)in.len)
                << in.name;
            EXPECT_EQ(memcmp(back.data(), in.data, in.len), 0) << in.name;
        }
    }
}
#endif

} // namespace
