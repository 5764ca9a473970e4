// Zstandard at level 3 over the library: frames of the zstd tool, the
// work-area sizes, refusals, and frames the tool checks.
#include "crypto_comp.h"
#include <morvu/zstd.h>

namespace {

using namespace crypto_fixtures;

class CryptoZstd : public CryptoPages {};

TEST_F(CryptoZstd, level_3_for_an_unknown_size_and_its_work_areas)
{
    // Level 3, with 0 for both the source size and the dictionary size.
    ZSTD_parameters p = ZSTD_getParams(3, 0, 0);
    // A window of 2^21 bytes (2 MB), with 2^17 and 2^16 table entries. At 4 bytes each the two
    // tables take 786432 bytes, more than half of the compression work area.
    EXPECT_EQ(p.cParams.windowLog, 21u);
    EXPECT_EQ(p.cParams.hashLog, 17u);
    EXPECT_EQ(p.cParams.chainLog, 16u);
    size_t cbound = ZSTD_CCtxWorkspaceBound(p.cParams), dbound = ZSTD_DCtxWorkspaceBound();
    // About 1.3 MB and 94 KB: the window's tables and the decoder's state.
    EXPECT_GT(cbound, 1250000u);
    EXPECT_LT(cbound, 1350000u);
    EXPECT_GT(dbound, 90000u);
    EXPECT_LT(dbound, 100000u);
    // Exactly the bound holds everything a large frame needs (the sanitizer
    // sees any overrun); half of it does not hold the match tables.
    const input &in = inputs[3];
    std::vector<u8> out(65536), back(in.len);
    // The first round gives the compressor its full bound, the second only half. The decoder's
    // area is complete in both, so its set-up must succeed each time.
    for (size_t less : {(size_t)0, cbound / 2}) {
        std::vector<u8> carea(cbound - less), darea(dbound);
        ZSTD_CCtx *c = ZSTD_initCCtx(carea.data(), carea.size());
        ZSTD_DCtx *d = ZSTD_initDCtx(darea.data(), darea.size());
        ASSERT_NE(d, nullptr);
        // A refused set-up gives a null context. It is turned into (size_t)-1, which
        // ZSTD_isError() counts as an error, so failing at set-up and failing while compressing
        // meet the same expectation.
        size_t n = c ? ZSTD_compressCCtxParams(c, out.data(), out.size(), in.data, in.len, p) : (size_t)-1;
        EXPECT_EQ(ZSTD_isError(n), less != 0) << less;
        if (!ZSTD_isError(n)) {
            EXPECT_EQ(ZSTD_decompressDCtx(d, back.data(), back.size(), out.data(), n), in.len);
            EXPECT_EQ(memcmp(back.data(), in.data, in.len), 0);
        }
    }
    std::vector<u8> small(dbound - 1);
    // One byte below the bound is already refused at set-up, before any frame is seen.
    EXPECT_EQ(ZSTD_initDCtx(small.data(), small.size()), nullptr);
}

TEST_F(CryptoZstd, every_frame_of_the_tool_decodes_or_is_refused)
{
    comp_tfm z("zstd");
    scomp_direct zs("zstd");
    int checked = 0;
    for (const stream &s : streams) {
        if (strcmp(s.alg, "zstd"))
            continue;
        const input &in = fixture_input(s.input);
        int err;
        // The 64 spare bytes keep a short destination from being the cause of a refusal, and let
        // output that runs too long show up in the comparison.
        std::vector<u8> got = run_coder(z, false, s.data, s.len, in.len + 64, &err);
        EXPECT_EQ(err, s.expect) << s.name;
        if (!s.expect) {
            EXPECT_EQ(got, std::vector<u8>(in.data, in.data + in.len)) << s.name;
        }
        std::vector<u8> again = run_coder(zs, false, s.data, s.len, in.len + 64, &err);
        // Both routes to the coder must agree on refused frames too, not only on good ones.
        EXPECT_EQ(again, got) << s.name;
        checked++;
    }
    // Without this count the test would pass even if the filter above matched no stream at all.
    EXPECT_GT(checked, 20);
}

TEST_F(CryptoZstd, short_destinations_and_corrupt_frames_are_refused)
{
    comp_tfm z("zstd");
    const input &in = inputs[2];
    int err;
    std::vector<u8> packed = run_coder(z, true, in.data, in.len, 8192, &err);
    ASSERT_EQ(err, 0);
    // One byte too few gives no output and -EINVAL, while exactly in.len succeeds below: decoding
    // needs no slack beyond the data.
    EXPECT_EQ(run_coder(z, false, packed.data(), (unsigned int)packed.size(), in.len - 1, &err).size(), 0u);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(run_coder(z, false, packed.data(), (unsigned int)packed.size(), in.len, &err).size(), in.len);
    EXPECT_EQ(err, 0);
    // Too small for the frame: an error code, not a length.
    EXPECT_EQ(run_coder(z, true, in.data, in.len, (unsigned int)packed.size() - 1, &err).size(), 0u);
    EXPECT_EQ(err, -EINVAL);
    // Flips four bits of the middle byte, in place, so the intact frame is gone from here on. The
    // destination is large enough, which leaves the damage as the reason for the refusal.
    packed[packed.size() / 2] ^= 0x55;
    run_coder(z, false, packed.data(), (unsigned int)packed.size(), in.len, &err);
    EXPECT_EQ(err, -EINVAL);
}

TEST_F(CryptoZstd, a_reused_context_gives_the_same_frames)
{
    comp_tfm z("zstd");
    scomp_direct zs("zstd");
    // Both coders live through the whole loop and z also decodes in between, so every input after
    // the first meets contexts that have been used before.
    for (const input &in : inputs) {
        int err;
        std::vector<u8> a = run_coder(z, true, in.data, in.len, 65536, &err);
        ASSERT_EQ(err, 0) << in.name;
        std::vector<u8> b = run_coder(zs, true, in.data, in.len, 65536, &err);
        EXPECT_EQ(a, b) << in.name;
        std::vector<u8> back = run_coder(z, false, a.data(), (unsigned int)a.size(), in.len, &err);
        EXPECT_EQ(err, 0) << in.name;
        EXPECT_EQ(back, std::vector<u8>(in.data, in.data + in.len)) << in.name;
    }
}

#if MORVU_HOST_ORACLES
// Writes the frame to a temporary file and lets the command-line tool judge it twice: its own
// integrity test, then a full decode compared with the input. Needs zstd on the search path.
bool tool_decodes(const std::vector<u8> &frame, const input &in)
{
    char path[] = "/tmp/morvu-zstd-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    // The stream takes over fd. Closing it writes out the buffered frame, which has to happen
    // before the tool opens the path.
    FILE *f = fdopen(fd, "wb");
    fwrite(frame.data(), 1, frame.size(), f);
    fclose(f);
    std::string test = std::string("zstd -q -t ") + path;
    bool ok = system(test.c_str()) == 0;
    std::string dec = std::string("zstd -q -d -c ") + path;
    FILE *p = popen(dec.c_str(), "r");
    // With 16 bytes to spare, output that is too long gives n above in.len instead of being cut to
    // a matching length.
    std::vector<u8> out(in.len + 16);
    size_t n = p ? fread(out.data(), 1, out.size(), p) : 0;
    // The length is compared before the bytes, and pclose() adds the tool's exit status, so
    // complete output followed by an error does not count.
    ok = ok && p && pclose(p) == 0 && n == in.len && !memcmp(out.data(), in.data, in.len);
    unlink(path);
    return ok;
}

TEST_F(CryptoZstd, the_zstd_tool_decodes_our_frames)
{
    comp_tfm z("zstd");
    for (const input &in : inputs) {
        int err;
        std::vector<u8> a = run_coder(z, true, in.data, in.len, 65536, &err);
        ASSERT_EQ(err, 0);
        EXPECT_TRUE(tool_decodes(a, in)) << in.name;
    }
}
#endif

} // namespace
