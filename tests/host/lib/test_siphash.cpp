// SipHash-2-4 of one word against the published vectors.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/siphash.h>

TEST(siphash, one_word_matches_reference_vectors)
{
    // Key bytes 00..0f; message bytes 00 01 02 03 (the vector of length 4).
    const siphash_key key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    EXPECT_EQ(siphash_1u32(0x03020100u, &key), 0xcf2794e0277187b7ULL);
    const siphash_key other = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    EXPECT_EQ(siphash_1u32(0x1234u, &other), 0x5cdf5fa6f48fb12eULL);
    EXPECT_EQ(siphash_1u32(0x5678u, &other), 0xc4c98fd120c488dbULL);
}
