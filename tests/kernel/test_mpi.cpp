// Big numbers in the image: the start-up constants, an RSA-2048 signature
// check and the first RFC 7748 X25519 vector.
#include <morvu/ktest.h>
#include <morvu/mpi.h>
#include <morvu/mpi_ec.h>
#include <morvu/string.h>

namespace {
#include "rsa2048_fixture.inc"

// Reverses n little-endian bytes into the big-endian order that mpi_read_raw_data takes, so {0x01,
// 0x02} is read as 0x0201. n must not exceed 32, the size of be, and the caller frees the result.
MPI from_le(const u8 *b, unsigned n)
{
    u8 be[32];
    for (unsigned i = 0; i < n; i++)
        be[i] = b[n - 1 - i];
    return mpi_read_raw_data(be, n);
}
} // namespace

KTEST(mpi, constants_are_set_up_at_postcore_level)
{
    // No set-up is done here, so the constant must already exist when the test runs.
    KT_EXPECT(mpi_const(MPI_C_EIGHT) != nullptr);
    KT_EXPECT_EQ(mpi_cmp_ui(mpi_const(MPI_C_EIGHT), 8), 0);
}

KTEST(mpi, rsa_2048_signature_verifies)
{
    MPI n = mpi_scanval(rsa_n), s = mpi_scanval(rsa_s), m = mpi_scanval(rsa_m), e = mpi_alloc_word(65537);
    MPI r = mpi_alloc(0);
    KT_EXPECT(n && s && m && e && r);
    KT_EXPECT_EQ(mpi_get_nbits(n), 2048u);
    KT_EXPECT_EQ(mpi_powm(r, s, e, n), 0);
    // s^65537 mod n must equal rsa_m as a whole number; no padding is parsed.
    KT_EXPECT_EQ(mpi_cmp(r, m), 0);
    MPI all[] = {n, s, m, e, r};
    for (MPI v : all)
        mpi_free(v);
}

KTEST(mpi, x25519_first_rfc7748_vector)
{
    static const u8 k[32] = {0xa5, 0x46, 0xe3, 0x6b, 0xf0, 0x52, 0x7c, 0x9d, 0x3b, 0x16, 0x15,
                             0x4b, 0x82, 0x46, 0x5e, 0xdd, 0x62, 0x14, 0x4c, 0x0a, 0xc1, 0xfc,
                             0x5a, 0x18, 0x50, 0x6a, 0x22, 0x44, 0xba, 0x44, 0x9a, 0xc4};
    static const u8 u[32] = {0xe6, 0xdb, 0x68, 0x67, 0x58, 0x30, 0x30, 0xdb, 0x35, 0x94, 0xc1,
                             0xa4, 0x24, 0xb1, 0x5f, 0x7c, 0x72, 0x66, 0x24, 0xec, 0x26, 0xb3,
                             0x35, 0x3b, 0x10, 0xa9, 0x03, 0xa6, 0xd0, 0xab, 0x1c, 0x4c};
    static const u8 want[32] = {0xc3, 0xda, 0x55, 0x37, 0x9d, 0xe9, 0xc6, 0x90, 0x8e, 0x94, 0xea,
                                0x4d, 0xf2, 0x8d, 0x08, 0x4f, 0x32, 0xec, 0xcf, 0x03, 0x49, 0x1c,
                                0x71, 0xf7, 0x54, 0xb4, 0x07, 0x55, 0x77, 0xa2, 0x85, 0x52};
    u8 kc[32], uc[32];
    memcpy(kc, k, 32);
    memcpy(uc, u, 32);
    // X25519 clamping makes the scalar a multiple of 8 with bit 254 set and bit 255 clear: here
    // 0xa5 becomes 0xa0 and 0xc4 becomes 0x44.
    kc[0] &= 248;
    kc[31] = (kc[31] & 127) | 64;
    uc[31] &= 127;
    MPI p = mpi_scanval("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
    // 121665 is (486662 - 2) / 4, the ladder's form of Curve25519's coefficient, not the
    // coefficient itself.
    MPI a = mpi_alloc_word(121665), b = mpi_alloc_word(1), scalar = from_le(kc, 32);
    mpi_ec_context ctx = {};
    KT_EXPECT_EQ(mpi_ec_init(&ctx, MPI_EC_MONTGOMERY, MPI_EC_DIALECT_STANDARD, 0, p, a, b), 0);
    mpi_point base = {}, out = {};
    KT_EXPECT_EQ(mpi_point_init(&base), 0);
    KT_EXPECT_EQ(mpi_point_init(&out), 0);
    // The MPI from mpi_point_init would leak if base.x were simply overwritten.
    mpi_free(base.x);
    base.x = from_le(uc, 32);
    // With z = 1 the projective x is the u-coordinate itself.
    mpi_set_ui(base.z, 1);
    KT_EXPECT_EQ(mpi_ec_mul_point(&out, scalar, &base, &ctx), 0);
    u8 be[32] = {}, le[32];
    unsigned n = 0;
    // out.x is compared without dividing by z, so the multiplication must leave it affine. The
    // expected top byte, 0x52, is nonzero, hence a full 32 bytes.
    KT_EXPECT_EQ(mpi_read_buffer(out.x, be, 32, &n, nullptr), 0);
    KT_EXPECT_EQ(n, 32u);
    for (int i = 0; i < 32; i++)
        le[i] = be[31 - i];
    KT_EXPECT_EQ(memcmp(le, want, 32), 0);
    mpi_point_free_parts(&base);
    mpi_point_free_parts(&out);
    mpi_ec_deinit(&ctx);
    MPI all[] = {p, a, b, scalar};
    for (MPI v : all)
        mpi_free(v);
}
