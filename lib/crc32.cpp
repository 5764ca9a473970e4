// CRC-32 (IEEE, both bit orders) and CRC-32C, one table lookup per byte.
#include <morvu/crc32.h>
#include <morvu/byteorder.h>

namespace {

struct crc32_tab {
    u32 v[256];
};

constexpr crc32_tab make_reflected(u32 poly)
{
    crc32_tab t{};
    for (unsigned i = 0; i < 256; i++) {
        u32 c = i;
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        t.v[i] = c;
    }
    return t;
}

constexpr crc32_tab make_normal(u32 poly)
{
    crc32_tab t{};
    for (unsigned i = 0; i < 256; i++) {
        u32 c = i << 24;
        for (int b = 0; b < 8; b++)
            c = (c & 0x80000000u) ? (c << 1) ^ poly : c << 1;
        t.v[i] = c;
    }
    return t;
}

constexpr u32 CRC32_POLY_LE = 0xEDB88320;
constexpr u32 CRC32C_POLY_LE = 0x82F63B78;
constexpr u32 CRC32_POLY_BE = 0x04C11DB7;

constexpr crc32_tab crc32_le_table = make_reflected(CRC32_POLY_LE);
constexpr crc32_tab crc32c_le_table = make_reflected(CRC32C_POLY_LE);
constexpr crc32_tab crc32_be_table = make_normal(CRC32_POLY_BE);

static_assert(sizeof(crc32_le_table.v) / sizeof(u32) == 256);
static_assert(sizeof(crc32c_le_table.v) / sizeof(u32) == 256);
static_assert(sizeof(crc32_be_table.v) / sizeof(u32) == 256);
static_assert(crc32_le_table.v[1] == 0x77073096);
static_assert(crc32c_le_table.v[1] == 0xF26B8303);
static_assert(crc32_be_table.v[1] == 0x04C11DB7);

inline u32 crc32_le_step(u32 crc, const u32 *t) { return (crc >> 8) ^ t[crc & 0xff]; }

// The word is taken in as its little-endian value (one byte-reversed load
// here), so its first byte meets the register's low byte; the four table
// steps that follow are the byte loop's, unrolled.
inline u32 crc32_le_word(u32 crc, const u8 *p, const u32 *t)
{
    crc ^= le32_to_cpu(*reinterpret_cast<const u32_alias *>(p));
    crc = crc32_le_step(crc, t);
    crc = crc32_le_step(crc, t);
    crc = crc32_le_step(crc, t);
    return crc32_le_step(crc, t);
}

u32 crc32_le_generic(u32 crc, const u8 *p, size_t len, const u32 *t)
{
    for (; len && (reinterpret_cast<uintptr_t>(p) & 3); len--)
        crc = crc32_le_step(crc ^ *p++, t);
    // Eight words a pass. The offsets live in registers (the empty asm
    // hides their values): a byte-reversed load takes no displacement, so
    // constant offsets would cost an add before each word.
    size_t o4 = 4, o8 = 8, o12 = 12, o16 = 16, o20 = 20, o24 = 24, o28 = 28;
    asm("" : "+r"(o4), "+r"(o8), "+r"(o12), "+r"(o16), "+r"(o20), "+r"(o24), "+r"(o28));
    for (size_t n = len >> 5; n; n--, p += 32) {
        crc = crc32_le_word(crc, p, t);
        crc = crc32_le_word(crc, p + o4, t);
        crc = crc32_le_word(crc, p + o8, t);
        crc = crc32_le_word(crc, p + o12, t);
        crc = crc32_le_word(crc, p + o16, t);
        crc = crc32_le_word(crc, p + o20, t);
        crc = crc32_le_word(crc, p + o24, t);
        crc = crc32_le_word(crc, p + o28, t);
    }
    for (size_t n = (len >> 2) & 7; n; n--, p += 4)
        crc = crc32_le_word(crc, p, t);
    for (len &= 3; len; len--)
        crc = crc32_le_step(crc ^ *p++, t);
    return crc;
}

// Bit-reflected carry-less product of a and b modulo the polynomial.
u32 gf2_multiply(u32 a, u32 b, u32 poly)
{
    u32 product = (a & 1) ? b : 0;
    for (int i = 0; i < 31; i++) {
        product = (product >> 1) ^ ((product & 1) ? poly : 0);
        a >>= 1;
        if (a & 1)
            product ^= b;
    }
    return product;
}

} // namespace

u32 crc32_le(u32 crc, const u8 *p, size_t len)
{
    return crc32_le_generic(crc, p, len, crc32_le_table.v);
}

u32 __crc32c_le(u32 crc, const u8 *p, size_t len)
{
    return crc32_le_generic(crc, p, len, crc32c_le_table.v);
}

u32 crc32_be(u32 crc, const u8 *p, size_t len)
{
    while (len--)
        crc = (crc << 8) ^ crc32_be_table.v[((crc >> 24) ^ *p++) & 0xff];
    return crc;
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 poly)
{
    for (size_t i = 0; i < 8 * (len & 3); i++)
        crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    len >>= 2;
    if (!len)
        return crc;
    u32 power = poly; // x^32 mod the polynomial, reflected
    for (;;) {
        if (len & 1)
            crc = gf2_multiply(crc, power, poly);
        len >>= 1;
        if (!len)
            break;
        power = gf2_multiply(power, power, poly);
    }
    return crc;
}

u32 crc32_le_shift(u32 crc, size_t len)
{
    return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
    return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}
