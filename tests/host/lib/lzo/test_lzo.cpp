// LZO1X: stream layout edge cases, zero runs and the far match that
// lzo-rle must not write, every decoder error, round trips of both versions
// within the worst-case bound, and (x86-64) liblzo2 both ways.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "support/lzo_ref.h"
#include "seam/host_names.h"
#include <morvu/lzo.h>

namespace {
using bytes = std::vector<uint8_t>;

// Version 0 is plain LZO1X, anything else lzo-rle. The length n goes in as the capacity and comes
// back as the size written, and the buffer has exactly the worst-case size, so the bound is tested
// with each call.
bytes compress(const bytes &in, int version)
{
    // Reused without clearing, so the compressor must not depend on what an earlier call left in
    // it.
    static uint8_t work[LZO1X_1_MEM_COMPRESS];
    bytes out(lzo1x_worst_compress(in.size()));
    size_t n = out.size();
    const int r = version ? lzorle1x_1_compress(in.data(), in.size(), out.data(), &n, work)
                          : lzo1x_1_compress(in.data(), in.size(), out.data(), &n, work);
    EXPECT_EQ(r, 0);
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

// Returns the decoder's code and trims out to the length it reported, on failure too, so a test
// can look at what was produced before an error.
int decompress(const bytes &in, bytes &out, size_t capacity)
{
    out.assign(capacity, 0xaa);
    size_t n = capacity;
    const int r = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &n);
    EXPECT_LE(n, capacity);
    out.resize(n);
    return r;
}

// An independent reading of the instruction stream, recording each
// instruction's kind, length and distance.
struct insn {
    char kind; // 'L' literals, 'M' match, 'F' far match, 'Z' zero run, 'E' end
    size_t len, dist;
};

// Reads with at(), which throws past the end, so a truncated stream fails the test instead of
// reading stray memory. The state is the number of literals that followed the last instruction, 0
// to 3, or 4 after a longer run; it decides what a byte below 16 means.
std::vector<insn> walk(const bytes &s)
{
    std::vector<insn> v;
    size_t i = 0, state = 0;
    int version = 0;
    // A plain stream can start with 17 too, as its end marker does. The empty one is just 3 bytes,
    // while the shortest one with a version header has 5, so the size tells them apart.
    if (s.size() >= 5 && s[0] == 17) {
        version = s[1];
        i = 2;
    }
    // Reads a length that did not fit its field: each zero byte adds 255 and the first nonzero
    // byte ends it. With base 15, the bytes 0, 0, 5 give 15 + 510 + 5 = 530.
    auto ext = [&](size_t base) {
        size_t n = 0;
        while (s.at(i) == 0) {
            n += 255;
            i++;
        }
        return base + n + s.at(i++);
    };
    // Up to three literals ride on the low two bits of the previous instruction, without a byte of
    // their own.
    auto trailing = [&](size_t t) {
        if (t)
            v.push_back({'L', t, 0});
        i += t;
        state = t;
    };
    // Just the first byte may hold a short literal count directly: 21 means 21 - 17 = 4 literals.
    if (s.at(i) > 17) {
        const size_t t = s[i++] - 17u;
        v.push_back({'L', t, 0});
        i += t;
        state = t < 4 ? t : 4;
    }
    while (i < s.size()) {
        const size_t t = s[i++];
        if (t < 16) {
            // After an instruction without trailing literals this is a long literal run of at
            // least 4 bytes: t = 1 gives 4.
            if (state == 0) {
                const size_t n = t ? t + 3 : ext(15) + 3;
                v.push_back({'L', n, 0});
                i += n;
                state = 4;
                continue;
            }
            const size_t b = s.at(i++);
            // After 1 to 3 literals it is a two-byte match within 1024 bytes. After a longer run
            // it has three bytes and starts at distance 2049, as nearer ones have the form for t
            // >= 64.
            if (state != 4)
                v.push_back({'M', 2, 1 + (t >> 2) + (b << 2)});
            else
                v.push_back({'M', 3, 1 + 0x800 + (t >> 2) + (b << 2)});
            trailing(t & 3);
        } else if (t >= 64) {
            const size_t b = s.at(i++);
            // Lengths 3 to 8 at distances 1 to 2048. The byte 0x4c followed by 0 is length 3 at
            // distance 4.
            v.push_back({'M', (t >> 5) + 1, 1 + ((t >> 2) & 7) + (b << 3)});
            trailing(t & 3);
        } else if (t >= 32) {
            const size_t len = (t & 31) ? (t & 31) + 2 : ext(31) + 2;
            // The upper 14 bits are the distance less one, so it reaches 16384; the lower two are
            // the trailing literals.
            const size_t w = s.at(i) | s.at(i + 1) << 8;
            i += 2;
            v.push_back({'M', len, 1 + (w >> 2)});
            trailing(w & 3);
        } else {
            // Looks ahead without moving i, because in a far match these bytes may still belong to
            // the length extension.
            const size_t w = s.at(i) | s.at(i + 1) << 8;
            if (version && (w & 0xfffc) == 0xfffc && (t & 0xf8) == 0x18) {
                // Three bits from t and eight from the third byte give 4 to 4 + 2047 = 2051 zeros.
                v.push_back({'Z', 4 + ((t & 7) | (size_t(s.at(i + 2)) << 3)), 0});
                i += 3;
                trailing(w & 3);
                continue;
            }
            const size_t len = (t & 7) ? (t & 7) + 2 : ext(7) + 2;
            const size_t w2 = s.at(i) | s.at(i + 1) << 8;
            i += 2;
            // Bit 3 of t adds 16384, so with the 0x4000 added below the distance goes up to 49151.
            // Zero is reserved for the end marker.
            const size_t d = ((t & 8) << 11) + (w2 >> 2);
            if (!d) {
                v.push_back({'E', len, 0});
                break;
            }
            v.push_back({'F', len, d + 0x4000});
            trailing(w2 & 3);
        }
    }
    return v;
}

// The seed is fixed, so a failure repeats with the same bytes. Kind 3 switches every 512 bytes
// between small random values and zeros, and the default pattern repeats after 768 bytes.
bytes sample(int kind, size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (size_t i = 0; i < n; i++) {
        switch (kind) {
        case 0: b[i] = static_cast<uint8_t>(rng()); break;                          // incompressible
        case 1: b[i] = static_cast<uint8_t>("the quick brown fox "[rng() % 20]); break; // text
        case 2: b[i] = 0; break;
        case 3: b[i] = (i / 512) % 2 ? 0 : static_cast<uint8_t>(rng() % 4); break;  // zero stretches
        default: b[i] = static_cast<uint8_t>(i * 7 / 3); break;
        }
    }
    return b;
}
} // namespace

TEST(lzo, empty_and_short_inputs)
{
    EXPECT_EQ(compress({}, 0), (bytes{0x11, 0, 0}));
    EXPECT_EQ(compress({}, 1), (bytes{0x11, 1, 0x11, 0, 0}));
    bytes out;
    EXPECT_EQ(decompress({0x11, 0, 0}, out, 16), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(decompress({0x11, 1, 0x11, 0, 0}, out, 16), 0);
    EXPECT_TRUE(out.empty());
    for (size_t n : {1u, 7u, 20u}) {
        const bytes in = sample(0, n, static_cast<uint32_t>(n));
        for (int v = 0; v < 2; v++) {
            // These inputs are stored as one literal run between the optional version header and
            // the end marker. The first byte is 17 + n, so 7 bytes start with 24.
            bytes want = v ? bytes{0x11, 1} : bytes{};
            want.push_back(static_cast<uint8_t>(17 + n));
            want.insert(want.end(), in.begin(), in.end());
            want.insert(want.end(), {0x11, 0, 0});
            EXPECT_EQ(compress(in, v), want) << n;
        }
    }
}

TEST(lzo, zero_pages_use_zero_runs_only_in_version_1)
{
    const bytes zeros(4096, 0);
    const bytes v1 = compress(zeros, 1), v0 = compress(zeros, 0);
    size_t runs = 0;
    for (const insn &i : walk(v1))
        if (i.kind == 'Z') {
            runs++;
            EXPECT_LE(i.len, 2051u);
        }
    // One run covers at most 2051 bytes, so a page of 4096 zeros needs at least two.
    EXPECT_GE(runs, 2u);
    for (const insn &i : walk(v0))
        EXPECT_NE(i.kind, 'Z');
    bytes out;
    EXPECT_EQ(decompress(v1, out, 4096), 0);
    EXPECT_EQ(out, zeros);
    EXPECT_EQ(decompress(v0, out, 4096), 0);
    EXPECT_EQ(out, zeros);
}

TEST(lzo, version_1_never_writes_the_far_match_a_zero_run_reader_would_misread)
{
    // 262 random bytes at 8, zeros up to their copy at 8 + 0x803f: the far
    // match has (distance - 16384) & 0x403f = 0x403f and length 262.
    bytes in = sample(0, 8 + 262, 99);
    in.resize(8 + 0x803f, 0);
    in.insert(in.end(), in.begin() + 8, in.begin() + 8 + 262);
    const bytes tail = sample(0, 64, 7);
    in.insert(in.end(), tail.begin(), tail.end());
    // Makes the byte after the copy differ from the one after the original, which ends the match
    // at exactly 262.
    in[8 + 0x803f + 262] = static_cast<uint8_t>(in[8 + 262] ^ 0x5a);
    // Lengths 261 to 264 put 252 to 255 in the extension byte, and the distance bits 0x3f make the
    // next byte 0xfc or more. Together they look like the all-ones distance of a zero run, and bit
    // 0x4000 gives t the value 0x18 that goes with it. For 262 the extension byte is 262 - 9 =
    // 253, or 0xfd.
    auto forbidden = [](const bytes &s) {
        for (const insn &i : walk(s))
            if (i.kind == 'F' && ((i.dist - 16384) & 0x403f) == 0x403f && i.len >= 261 && i.len <= 264)
                return true;
        return false;
    };
    const bytes v0 = compress(in, 0), v1 = compress(in, 1);
    // Without this check the next one could pass merely because the input had stopped producing
    // the match.
    EXPECT_TRUE(forbidden(v0)) << "the input does make the far match";
    EXPECT_FALSE(forbidden(v1));
    bytes out;
    EXPECT_EQ(decompress(v1, out, in.size()), 0);
    EXPECT_EQ(out, in);
    EXPECT_EQ(decompress(v0, out, in.size()), 0);
    EXPECT_EQ(out, in);
}

TEST(lzo, decoder_errors_set_the_produced_length)
{
    const bytes in = sample(1, 3000, 5);
    const bytes s = compress(in, 0);
    bytes out;
    // The last byte belongs to the end marker, so the decoder runs out of input inside it.
    EXPECT_EQ(decompress(bytes(s.begin(), s.end() - 1), out, in.size()), LZO_E_INPUT_OVERRUN);
    bytes extra = s;
    extra.push_back(0);
    EXPECT_EQ(decompress(extra, out, in.size()), LZO_E_INPUT_NOT_CONSUMED);
    // Surplus input is reported after the end marker, when the output is already complete.
    EXPECT_EQ(out, in);
    EXPECT_EQ(decompress(s, out, in.size() - 1), LZO_E_OUTPUT_OVERRUN);
    EXPECT_LE(out.size(), in.size() - 1);
    // What was written before the overrun must be a correct prefix of the data.
    EXPECT_EQ(bytes(out.begin(), out.end()), bytes(in.begin(), in.begin() + static_cast<long>(out.size())));
    EXPECT_EQ(decompress({0x11, 0}, out, 8), LZO_E_INPUT_OVERRUN);
    // Four literals, then a three-byte match reaching 2053 bytes back.
    EXPECT_EQ(decompress({21, 'a', 'b', 'c', 'd', 0x04, 0x01, 0x11, 0, 0}, out, 64), LZO_E_LOOKBEHIND_OVERRUN);
    // The four literals stay counted, though the match after them was refused.
    EXPECT_EQ(out.size(), 4u);
    // A near match one byte too far back.
    EXPECT_EQ(decompress({21, 'a', 'b', 'c', 'd', 0x5c, 0x00, 0x11, 0, 0}, out, 64), LZO_E_LOOKBEHIND_OVERRUN);
    EXPECT_EQ(decompress({21, 'a', 'b', 'c', 'd', 0x4c, 0x00, 0x11, 0, 0}, out, 64), 0);
    // The match copies 3 bytes from distance 4, so abc follows abcd.
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcdabc");
    // An end marker with a length field other than 3.
    EXPECT_EQ(decompress({21, 'a', 'b', 'c', 'd', 0x12, 0, 0}, out, 64), LZO_E_ERROR);
}

TEST(lzo, length_extension_past_16843007_zero_bytes_is_malformed)
{
    // 16843007 * 255 is 511 short of 2^32, so a length at the limit still fits in 32 bits with its
    // base and last byte added.
    for (size_t zeros : {size_t(16843008), size_t(16843007)}) {
        bytes s(1 + zeros + 1 + 3, 0);
        // The stream is a zero byte that opens a long literal run, the extension zeros, this 1
        // that ends them, and an end marker.
        s[1 + zeros] = 1;
        s[s.size() - 3] = 0x11;
        bytes out;
        const int r = decompress(s, out, 64);
        // At the limit the run is read, and the output is too small for it.
        EXPECT_EQ(r, zeros > 16843007 ? LZO_E_ERROR : LZO_E_OUTPUT_OVERRUN) << zeros;
        EXPECT_TRUE(out.empty());
    }
}

TEST(lzo, round_trips_in_both_versions_within_the_worst_case_bound)
{
    // The sizes start just past the 20 bytes stored as one literal run and straddle 49151, the
    // longest distance the format can express.
    for (int kind = 0; kind < 5; kind++)
        for (size_t n : {21u, 100u, 4096u, 49151u, 49153u, 130000u}) {
            const bytes in = sample(kind, n, static_cast<uint32_t>(n + kind));
            for (int v = 0; v < 2; v++) {
                const bytes s = compress(in, v);
                bytes out;
                ASSERT_EQ(decompress(s, out, n), 0) << kind << " " << n << " v" << v;
                ASSERT_EQ(out, in) << kind << " " << n << " v" << v;
            }
        }
}

#if MORVU_HOST_ORACLES
TEST(lzo_oracle, liblzo2_reads_our_streams_and_we_read_its_streams)
{
    for (int kind = 0; kind < 5; kind++)
        for (size_t n : {0u, 5u, 300u, 4096u, 70000u}) {
            const bytes in = sample(kind, n, static_cast<uint32_t>(3 * n + kind));
            // Version 0 only, because the zero runs of lzo-rle are not part of the format liblzo2
            // reads.
            const bytes ours = compress(in, 0);
            // One spare byte lets output that is too long show up as a size mismatch, and keeps
            // the buffer non-empty for n = 0.
            bytes back(n + 1);
            size_t got = back.size();
            ASSERT_EQ(lzo_ref_decompress(ours.data(), ours.size(), back.data(), &got), 0);
            back.resize(got);
            ASSERT_EQ(back, in) << kind << " " << n;
            // The two levels produce different streams from the same data, so the decoder meets
            // more than the choices our own compressor makes.
            for (int level : {1, 999}) {
                bytes theirs(n + n / 16 + 64 + 3);
                size_t tn = theirs.size();
                ASSERT_EQ(lzo_ref_compress(level, in.data(), n, theirs.data(), &tn), 0);
                theirs.resize(tn);
                bytes out;
                // The capacity is exactly n, so the decoder must manage without any slack behind
                // the output.
                ASSERT_EQ(decompress(theirs, out, n), 0) << kind << " " << n << " level " << level;
                ASSERT_EQ(out, in);
            }
        }
}
#endif
