// Curve arithmetic: RFC 7748 X25519 through the Montgomery model, the
// Part's edge cases, and (x86-64) libcrypto's X25519, X448, Ed25519 public
// keys and P-256 scalar products.
#include <cstring>
#include <random>
#include <string>
#include <vector>
#if MORVU_HOST_ORACLES
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#endif
#include "mpi_test_util.h"
#include <morvu/mpi_ec.h>

using namespace mpitest;

namespace {
const char *const P25519 = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
const char *const P448 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
                         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

// Owns a curve context for one test. P, A and B are freed when the constructor returns, so the
// tests rely on the context not pointing into them afterwards.
struct ec {
    mpi_ec_context ctx{};
    ec(mpi_ec_model model, mpi_ec_dialect dialect, const char *p, const char *a, const char *b)
    {
        EXPECT_EQ(mpi_init(), 0); // the start-up constants
        owned P(hex(p)), A(hex(a)), B(hex(b));
        EXPECT_EQ(mpi_ec_init(&ctx, model, dialect, 0, P, A, B), 0);
    }
    ~ec() { mpi_ec_deinit(&ctx); }
};

// The default constructor leaves allocation to mpi_point_init, while the other stores the records
// from hex directly. Either way the destructor releases the coordinates, so a test must not free
// them itself unless it puts a replacement in the field.
struct point {
    mpi_point p{};
    point() { EXPECT_EQ(mpi_point_init(&p), 0); }
    point(const char *x, const char *y, const char *z)
    {
        p.x = hex(x);
        p.y = hex(y);
        p.z = hex(z);
    }
    ~point() { mpi_point_free_parts(&p); }
};

// mpi_read_raw_data takes the most significant byte first, so the little-endian input is reversed
// in a copy and the caller's buffer stays as it was.
MPI from_le(const uint8_t *b, size_t n)
{
    std::vector<uint8_t> be(b, b + n);
    std::reverse(be.begin(), be.end());
    return mpi_read_raw_data(be.data(), n);
}

// The value comes back big-endian in got bytes, which may be fewer than n. Clearing out first pads
// the high end: the value 9 with n = 32 gives out[0] = 9 and 31 zero bytes. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void to_le(MPI a, uint8_t *out, size_t n)
{
    std::vector<uint8_t> be(n);
    unsigned got = 0;
    ASSERT_EQ(mpi_read_buffer(a, be.data(), static_cast<unsigned>(n), &got, nullptr), 0);
    memset(out, 0, n);
    for (unsigned i = 0; i < got; i++)
        out[i] = be[got - 1 - i];
}

// Takes two digits at a time. A lone digit at the end is dropped, since the loop needs a full
// pair.
std::vector<uint8_t> unhex(const char *s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(std::string(s + i, 2), nullptr, 16)));
    return v;
}

// X25519 and X448 as RFC 7748 defines them, through mpi_ec_mul_point.
void montgomery_x(ec &curve, const uint8_t *k, const uint8_t *u, uint8_t *out, size_t n)
{
    // Clamping is done on copies, because the iterated test feeds the same buffers back in and
    // needs them unclamped.
    std::vector<uint8_t> kc(k, k + n), uc(u, u + n);
    // For 32 bytes the scalar loses its low three bits and bit 255 and gains bit 254, and the top
    // bit of u is ignored. Any other n is treated as the 56-byte form: the low two bits are
    // cleared and bit 447 is set, with u left whole.
    if (n == 32) {
        kc[0] &= 248;
        kc[31] &= 127;
        kc[31] |= 64;
        uc[31] &= 127;
    } else {
        kc[0] &= 252;
        kc[55] |= 128;
    }
    owned scalar(from_le(kc.data(), n));
    point base, result;
    // The point constructor has already put a record in x. It is freed before the pointer is
    // replaced, or it would leak.
    mpi_free(base.p.x);
    base.p.x = from_le(uc.data(), n);
    ASSERT_NE(mpi_set_ui(base.p.z, 1), nullptr);
    ASSERT_EQ(mpi_ec_mul_point(&result.p, scalar, &base.p, &curve.ctx), 0);
    // The x field is read without mpi_ec_get_affine, so the expected bytes match only if the
    // Montgomery multiplication leaves x already divided by z.
    to_le(result.p.x, out, n);
}
} // namespace

TEST(mpi_ec, x25519_rfc7748_vectors)
{
    ec curve(MPI_EC_MONTGOMERY, MPI_EC_DIALECT_STANDARD, P25519, "1DB41", "1");
    const auto k = unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const auto u = unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    uint8_t out[32];
    montgomery_x(curve, k.data(), u.data(), out, 32);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
              unhex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));

    // Iterated: k, u = X25519(k, u), k.
    uint8_t kk[32] = {9}, uu[32] = {9};
    // The copy order matters: the old k has to reach uu before the output overwrites kk. Swapped,
    // both buffers would hold the new output.
    for (int i = 1; i <= 1000; i++) {
        montgomery_x(curve, kk, uu, out, 32);
        memcpy(uu, kk, 32);
        memcpy(kk, out, 32);
        // The value after one round is checked too, which separates a fault in a single
        // multiplication from one that shows only in later rounds.
        if (i == 1) {
            EXPECT_EQ(std::vector<uint8_t>(kk, kk + 32),
                      unhex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
    }
    EXPECT_EQ(std::vector<uint8_t>(kk, kk + 32),
              unhex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(mpi_ec, init_installs_fixed_routines_only_for_the_special_primes)
{
    ec c25519(MPI_EC_MONTGOMERY, MPI_EC_DIALECT_STANDARD, P25519, "1DB41", "1");
    // The coefficients are 1DB41 and 1, one limb each, yet the context holds them at 8 limbs (8 *
    // 32 = 256 bits), the size the fixed routines work on.
    EXPECT_EQ(c25519.ctx.a->nlimbs, 8);
    EXPECT_EQ(c25519.ctx.b->nlimbs, 8);
    EXPECT_EQ(c25519.ctx.nbits, 255u);
    EXPECT_EQ(text(c25519.ctx.scratch[0]), "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed")
        << "the small-order list starts with p";
    ec other(MPI_EC_WEIERSTRASS, MPI_EC_DIALECT_STANDARD, "fffffffb", "-3", "7");
    // The 32-bit prime fffffffb is not one of the special ones, so its multiply pointer must
    // differ from the 25519 one. With a = -3 the stored value is fffffffb - 3 = fffffff8.
    EXPECT_NE(other.ctx.mulm, c25519.ctx.mulm);
    EXPECT_EQ(text(other.ctx.a), "fffffff8") << "a negative a becomes p - |a|";
    ec ed(MPI_EC_EDWARDS, MPI_EC_DIALECT_ED25519, P25519, "-1", "1");
    // The same prime gives 255 bits in the Montgomery model and 256 in the Ed25519 dialect, but
    // the field multiplication is shared between them.
    EXPECT_EQ(ed.ctx.nbits, 256u);
    EXPECT_EQ(ed.ctx.mulm, c25519.ctx.mulm);
}

TEST(mpi_ec, fixed_size_field_routines)
{
    ec c(MPI_EC_MONTGOMERY, MPI_EC_DIALECT_STANDARD, P25519, "1DB41", "1");
    // The operand is p - 1, that is -1 mod p. Its square is therefore 1, and its double is 2p - 2,
    // which reduces to p - 2 and ends in eb.
    owned pm1(hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEC")), w(mpi_alloc(8));
    ASSERT_EQ(mpi_grow(w, 8), 0);
    // The limb count is set by hand because the fixed routine compares sizes, and a record with
    // fewer limbs counts as a mismatch.
    w->nlimbs = 8;
    ASSERT_EQ(c.ctx.mulm(w, pm1, pm1, &c.ctx), 0);
    EXPECT_EQ(text(w), "1");
    ASSERT_EQ(c.ctx.addm(w, pm1, pm1, &c.ctx), 0);
    EXPECT_EQ(text(w), "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeb");
    // A mismatch is reported and nothing is touched.
    owned small(hex("5"));
    // The log is emptied first so that the search below can match only this call. The call still
    // returns 0 on a size mismatch, so the log is the one place where it shows.
    seam_log_clear();
    ASSERT_EQ(c.ctx.mulm(w, small, pm1, &c.ctx), 0);
    EXPECT_NE(std::string(seam_log()).find("mulm_25519: different sizes"), std::string::npos);

    ec c448(MPI_EC_MONTGOMERY, MPI_EC_DIALECT_STANDARD, P448, "98A9", "1");
    owned qm1(hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
                  "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE")),
        one(mpi_alloc(14)), w4(mpi_alloc(14));
    ASSERT_EQ(mpi_grow(qm1, 14), 0);
    // Both records must present a full 14 limbs (14 * 32 = 448 bits). The limbs are cleared before
    // the count is raised so that no undefined limb becomes part of a value.
    for (MPI m : {one.v, w4.v}) {
        memset(m->d, 0, 14 * 4);
        m->nlimbs = 14;
    }
    one->d[0] = 1;
    // (p - 1) + 1 equals p and still fits in 448 bits, so the result is p itself and not 0.
    // Callers of this addition can get a value that is not fully reduced.
    ASSERT_EQ(c448.ctx.addm(w4, qm1, one, &c448.ctx), 0);
    EXPECT_EQ(mpi_cmp(w4, c448.ctx.p), 0) << "no carry out of 448 bits: no correction";
    ASSERT_EQ(c448.ctx.mulm(w4, qm1, qm1, &c448.ctx), 0);
    // (p - 1)^2 is 1 mod p, but the routine may return another representative of that residue. The
    // full reduction comes first so that the check does not depend on which one.
    owned red(mpi_alloc(0));
    ASSERT_EQ(mpi_reduce(red, w4, c448.ctx.p), 0);
    EXPECT_EQ(text(red), "1") << "partially reduced: " << text(w4);
}

TEST(mpi_ec, weierstrass_identities)
{
    // y^2 = x^3 + 2x + 3 over GF(97), P = (3, 6).
    ec c(MPI_EC_WEIERSTRASS, MPI_EC_DIALECT_STANDARD, "61", "2", "3");
    // P is on the curve because 27 + 6 + 3 = 36 = 6^2. Its negative has y = 97 - 6 = 91, which is
    // 5b.
    point P("3", "6", "1"), negP("3", "5b", "1"), r, dbl, sum;
    EXPECT_EQ(mpi_ec_curve_point(&P.p, &c.ctx), 1);
    owned zero(hex("0")), x(mpi_alloc(0)), y(mpi_alloc(0));
    // A zero scalar gives a point with all coordinates zero. Having z = 0 it has no affine form,
    // hence the -1 from mpi_ec_get_affine.
    ASSERT_EQ(mpi_ec_mul_point(&r.p, zero, &P.p, &c.ctx), 0);
    EXPECT_EQ(text(r.p.x) + text(r.p.y) + text(r.p.z), "000");
    EXPECT_EQ(mpi_ec_get_affine(x, y, &r.p, &c.ctx), -1);
    // P + (-P) is also the point at infinity but comes out as (1, 1, 0). Code testing for infinity
    // should look at z, since x and y differ between the two cases.
    ASSERT_EQ(mpi_ec_add_points(&r.p, &P.p, &negP.p, &c.ctx), 0);
    EXPECT_EQ(text(r.p.x) + text(r.p.y) + text(r.p.z), "110");
    // Adding P to itself must give the same as doubling it, although the usual chord formula would
    // divide by zero for equal points. The tangent slope is 29/12 = 59 mod 97, so x = 59^2 - 6 =
    // 80 and y = 59 * (3 - 80) - 6 = 10.
    ASSERT_EQ(mpi_ec_dup_point(&dbl.p, &P.p, &c.ctx), 0);
    ASSERT_EQ(mpi_ec_add_points(&sum.p, &P.p, &P.p, &c.ctx), 0);
    ASSERT_EQ(mpi_ec_get_affine(x, y, &dbl.p, &c.ctx), 0);
    EXPECT_EQ(text(x) + "," + text(y), "50,a"); // 2P = (80, 10)
    ASSERT_EQ(mpi_ec_get_affine(x, y, &sum.p, &c.ctx), 0);
    EXPECT_EQ(text(x) + "," + text(y), "50,a");
    // P has order 5: [3]P = (80, 87), [-3](-P) the same, [5]P at infinity.
    owned three(hex("3")), mthree(hex("-3")), five(hex("5"));
    ASSERT_EQ(mpi_ec_mul_point(&r.p, three, &P.p, &c.ctx), 0);
    // The product is checked before it is made affine, so mpi_ec_curve_point has to accept
    // coordinates whose z need not be 1.
    EXPECT_EQ(mpi_ec_curve_point(&r.p, &c.ctx), 1);
    ASSERT_EQ(mpi_ec_get_affine(x, y, &r.p, &c.ctx), 0);
    EXPECT_EQ(text(x) + "," + text(y), "50,57");
    point r2;
    // Both signs cancel: the negative scalar must negate the point, which makes [-3](-P) equal to
    // [3]P. With order 5 that is -2P, so x stays 80 and y is 97 - 10 = 87, or 57 in hexadecimal.
    ASSERT_EQ(mpi_ec_mul_point(&r2.p, mthree, &negP.p, &c.ctx), 0);
    ASSERT_EQ(mpi_ec_get_affine(x, y, &r2.p, &c.ctx), 0);
    EXPECT_EQ(text(x) + "," + text(y), "50,57");
    ASSERT_EQ(mpi_ec_mul_point(&r.p, five, &P.p, &c.ctx), 0);
    EXPECT_EQ(mpi_ec_get_affine(x, y, &r.p, &c.ctx), -1);
    // Here x is 97, the prime itself, so it is congruent to 0 but out of range.
    point off("61", "6", "1");
    EXPECT_EQ(mpi_ec_curve_point(&off.p, &c.ctx), 0) << "x >= p fails before any conversion";
    // For x = 3 the right side is 36, while 7^2 = 49.
    point notOn("3", "7", "1");
    EXPECT_EQ(mpi_ec_curve_point(&notOn.p, &c.ctx), 0);
}

TEST(mpi_ec, montgomery_unsupported_requests)
{
    ec c(MPI_EC_MONTGOMERY, MPI_EC_DIALECT_STANDARD, P25519, "1DB41", "1");
    point P("9", "0", "1"), r;
    owned x(mpi_alloc(0)), y(mpi_alloc(0));
    seam_log_clear();
    // Asking for y fails with -1 and a log line. Passing a null y asks for x alone, which succeeds
    // on the same point.
    EXPECT_EQ(mpi_ec_get_affine(x, y, &P.p, &c.ctx), -1);
    EXPECT_NE(std::string(seam_log()).find("mpi_ec_get_affine: Getting Y-coordinate on Montgomery is not supported"),
              std::string::npos);
    EXPECT_EQ(mpi_ec_get_affine(x, nullptr, &P.p, &c.ctx), 0);
    EXPECT_EQ(text(x), "9");
    seam_log_clear();
    // Both calls return 0 although they do no Montgomery arithmetic. Only the log tells, so a
    // caller cannot find out from the return value.
    ASSERT_EQ(mpi_ec_dup_point(&r.p, &P.p, &c.ctx), 0);
    ASSERT_EQ(mpi_ec_add_points(&r.p, &P.p, &P.p, &c.ctx), 0);
    EXPECT_NE(std::string(seam_log()).find("mpi_ec_dup_point: Montgomery not yet supported"), std::string::npos);
    EXPECT_NE(std::string(seam_log()).find("mpi_ec_add_points: Montgomery not yet supported"), std::string::npos);
    // The point was built with y = 0, which does not solve the curve equation at 9. It still
    // passes, so the check on this model goes by x alone.
    EXPECT_EQ(mpi_ec_curve_point(&P.p, &c.ctx), 1) << "9 is the base point's u";
}

#if MORVU_HOST_ORACLES
namespace {
// Takes the low byte of each generator output. The tests seed the generator with constants, so a
// failing index can be reproduced.
std::vector<uint8_t> rand_bytes(std::mt19937 &rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Derives the shared value with k as the private key and u as the peer's key. The raw bytes go in
// unclamped because libcrypto clamps by itself, as montgomery_x does on the other side.
std::vector<uint8_t> ossl_x(int type, const std::vector<uint8_t> &k, const std::vector<uint8_t> &u)
{
    EVP_PKEY *priv = EVP_PKEY_new_raw_private_key(type, nullptr, k.data(), k.size());
    EVP_PKEY *pub = EVP_PKEY_new_raw_public_key(type, nullptr, u.data(), u.size());
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(priv, nullptr);
    std::vector<uint8_t> out(k.size());
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_derive_init(c), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(c, pub), 1);
    EXPECT_EQ(EVP_PKEY_derive(c, out.data(), &len), 1);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    return out;
}
} // namespace

TEST(mpi_ec_oracle, x25519_and_x448_match_libcrypto)
{
    std::mt19937 rng(25519);
    ec c25519(MPI_EC_MONTGOMERY, MPI_EC_DIALECT_STANDARD, P25519, "1DB41", "1");
    ec c448(MPI_EC_MONTGOMERY, MPI_EC_DIALECT_STANDARD, P448, "98A9", "1");
    for (int i = 0; i < 8; i++) {
        auto k = rand_bytes(rng, 32), u = rand_bytes(rng, 32);
        // montgomery_x ignores this bit in its own copy. Clearing it here hands both
        // implementations identical bytes.
        u[31] &= 127;
        uint8_t out[32];
        montgomery_x(c25519, k.data(), u.data(), out, 32);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 32), ossl_x(EVP_PKEY_X25519, k, u)) << i;
        auto k4 = rand_bytes(rng, 56), u4 = rand_bytes(rng, 56);
        // The remainder is at most fd while the top byte of p is ff, so u is below p whatever the
        // other 55 bytes are. For example fe becomes 0 and ff becomes 1.
        u4[55] = static_cast<uint8_t>(u4[55] % 0xfe); // keep u below p
        uint8_t out4[56];
        montgomery_x(c448, k4.data(), u4.data(), out4, 56);
        EXPECT_EQ(std::vector<uint8_t>(out4, out4 + 56), ossl_x(EVP_PKEY_X448, k4, u4)) << i;
    }
}

TEST(mpi_ec_oracle, ed25519_public_keys_match_libcrypto)
{
    std::mt19937 rng(448);
    ec ed(MPI_EC_EDWARDS, MPI_EC_DIALECT_ED25519, P25519, "-1",
          "52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
    for (int i = 0; i < 6; i++) {
        auto seed = rand_bytes(rng, 32);
        uint8_t h[64];
        // The secret scalar is the first half of the SHA-512 of the seed, clamped as for X25519.
        // The second half plays no part in the public key.
        SHA512(seed.data(), 32, h);
        h[0] &= 248;
        h[31] &= 127;
        h[31] |= 64;
        owned s(from_le(h, 32)), x(mpi_alloc(0)), y(mpi_alloc(0));
        point B("216936D3CD6E53FEC0A4E231FDD6DC5C692CC7609525A7B2C9562D608F25D51A",
                "6666666666666666666666666666666666666666666666666666666666666658", "1"),
            A;
        ASSERT_EQ(mpi_ec_mul_point(&A.p, s, &B.p, &ed.ctx), 0);
        EXPECT_EQ(mpi_ec_curve_point(&A.p, &ed.ctx), 1);
        ASSERT_EQ(mpi_ec_get_affine(x, y, &A.p, &ed.ctx), 0);
        uint8_t enc[32];
        // The encoding is y in little-endian order with the low bit of x in bit 255, which is free
        // because y is below 2^255. The limb count is tested first since a zero x may have no limb
        // to read.
        to_le(y, enc, 32);
        enc[31] |= static_cast<uint8_t>((x->nlimbs ? x->d[0] & 1 : 0) << 7);
        // libcrypto starts from the same seed and does the hashing, clamping and multiplication
        // itself, so the comparison covers the whole derivation.
        EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
        uint8_t pub[32];
        size_t len = 32;
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, pub, &len), 1);
        EVP_PKEY_free(k);
        EXPECT_EQ(memcmp(enc, pub, 32), 0) << i;
    }
}

TEST(mpi_ec_oracle, p256_scalar_products_match_libcrypto)
{
    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new(), *k = BN_new(),
           *rx = BN_new(), *ry = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(g, p, a, b, nullptr), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr), 1);
    // The text is copied into a string before the buffer from BN_bn2hex is released with
    // OPENSSL_free.
    auto hexs = [](const BIGNUM *v) {
        char *s = BN_bn2hex(v);
        std::string r = s;
        OPENSSL_free(s);
        return r;
    };
    // The temporary strings live until the end of this statement, and the constructor has parsed
    // them by then.
    ec c(MPI_EC_WEIERSTRASS, MPI_EC_DIALECT_STANDARD, hexs(p).c_str(), hexs(a).c_str(), hexs(b).c_str());
    std::mt19937 rng(256);
    EC_POINT *R = EC_POINT_new(g);
    for (int i = 0; i < 6; i++) {
        // The first round uses a one-byte scalar so that a scalar much shorter than the field is
        // covered. The others use the full 32 bytes.
        auto kb = rand_bytes(rng, i == 0 ? 1 : 32);
        BN_bin2bn(kb.data(), static_cast<int>(kb.size()), k);
        // The third argument multiplies the group's generator, so R = kG. The same generator is
        // passed explicitly as G below.
        ASSERT_EQ(EC_POINT_mul(g, R, k, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(EC_POINT_get_affine_coordinates(g, R, rx, ry, nullptr), 1);
        point G(hexs(gx).c_str(), hexs(gy).c_str(), "1"), out;
        owned scalar(hex(hexs(k).c_str())), x(mpi_alloc(0)), y(mpi_alloc(0));
        ASSERT_EQ(mpi_ec_mul_point(&out.p, scalar, &G.p, &c.ctx), 0);
        ASSERT_EQ(mpi_ec_get_affine(x, y, &out.p, &c.ctx), 0);
        // The expected coordinates are parsed back into records and compared as numbers, so letter
        // case and leading zeros in the libcrypto text do not matter.
        owned wx(hex(hexs(rx).c_str())), wy(hex(hexs(ry).c_str()));
        EXPECT_EQ(mpi_cmp(x, wx), 0) << i;
        EXPECT_EQ(mpi_cmp(y, wy), 0) << i;
    }
    EC_POINT_free(R);
    for (BIGNUM *v : {p, a, b, gx, gy, k, rx, ry})
        BN_free(v);
    EC_GROUP_free(g);
}
#endif
