// BLAKE2s: RFC 7693 values, hashlib over keyed and unkeyed inputs of every
// digest length across block edges, the buffered last block and the wipe.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/blake2s.h>
#include "crypto_cases.h"

namespace {
void hash(uint8_t *out, unsigned outlen, const uint8_t *key, unsigned klen, const uint8_t *m,
          size_t mlen, size_t step)
{
    blake2s_state st;
    blake2s_init_key(&st, outlen, key, klen);
    for (size_t done = 0; done < mlen;) {
        const size_t n = std::min(step, mlen - done);
        blake2s_update(&st, m + done, n);
        done += n;
    }
    blake2s_final(&st, out);
}
} // namespace

TEST(blake2s, rfc7693_values)
{
    const uint8_t empty[32] = {0x69, 0x21, 0x7a, 0x30, 0x79, 0x90, 0x80, 0x94, 0xe1, 0x11, 0x21,
                               0xd0, 0x42, 0x35, 0x4a, 0x7c, 0x1f, 0x55, 0xb6, 0x48, 0x2c, 0xa1,
                               0xa5, 0x1e, 0x1b, 0x25, 0x0d, 0xfd, 0x1e, 0xd0, 0xee, 0xf9};
    const uint8_t abc[32] = {0x50, 0x8c, 0x5e, 0x8c, 0x32, 0x7c, 0x14, 0xe2, 0xe1, 0xa7, 0x2b,
                             0xa3, 0x4e, 0xeb, 0x45, 0x2f, 0x37, 0x45, 0x8b, 0x20, 0x9e, 0xd6,
                             0x3a, 0x29, 0x4d, 0x99, 0x9b, 0x4c, 0x86, 0x67, 0x59, 0x82};
    uint8_t out[32];
    hash(out, 32, nullptr, 0, nullptr, 0, 1);
    EXPECT_EQ(memcmp(out, empty, 32), 0);
    hash(out, 32, nullptr, 0, reinterpret_cast<const uint8_t *>("abc"), 3, 3);
    EXPECT_EQ(memcmp(out, abc, 32), 0);
}

TEST(blake2s, matches_hashlib_for_every_length_key_and_split)
{
    for (const auto &c : gen::blake2s_cases) {
        // Whole, in odd pieces and byte by byte: the buffering must not
        // change the digest.
        for (size_t step : {size_t(300), size_t(7), size_t(64), size_t(1)}) {
            uint8_t out[32] = {};
            hash(out, c.outlen, gen::blake2s_key, c.klen, gen::blake2s_msg, c.mlen, step);
            ASSERT_EQ(memcmp(out, c.digest, c.outlen), 0)
                << "outlen " << c.outlen << " klen " << c.klen << " mlen " << c.mlen << " step " << step;
        }
    }
}

TEST(blake2s, last_block_stays_buffered_until_final)
{
    uint8_t m[65] = {};
    blake2s_state st;
    blake2s_init(&st, 32);
    blake2s_update(&st, m, 64);
    EXPECT_EQ(st.t[0], 0u) << "a full buffer waits";
    EXPECT_EQ(st.buflen, 64u);
    blake2s_update(&st, m, 0);
    EXPECT_EQ(st.buflen, 64u);

    blake2s_init(&st, 32);
    blake2s_update(&st, m, 65);
    EXPECT_EQ(st.t[0], 64u);
    EXPECT_EQ(st.buflen, 1u);
    // Final adds just the rest to the counter: the compression of a
    // one-byte tail with increment 1 is what hashlib computes too.
    blake2s_state twin = st;
    twin.f[0] = 0xFFFFFFFFu;
    memset(twin.buf + 1, 0, 63);
    blake2s_compress_generic(&twin, twin.buf, 1, 1);
    EXPECT_EQ(twin.t[0], 65u);
    uint8_t out[32];
    blake2s_final(&st, out);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(out[4 * i] | out[4 * i + 1] << 8 | out[4 * i + 2] << 16 | uint32_t(out[4 * i + 3]) << 24,
                  twin.h[i]);
}

TEST(blake2s, final_wipes_the_whole_state)
{
    blake2s_state st;
    blake2s_init_key(&st, 20, gen::blake2s_key, 32);
    blake2s_update(&st, gen::blake2s_msg, 100);
    uint8_t out[32];
    blake2s_final(&st, out);
    const uint8_t zero[sizeof(st)] = {};
    EXPECT_EQ(memcmp(&st, zero, sizeof(st)), 0);
}
