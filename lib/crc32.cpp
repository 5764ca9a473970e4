// CRC-32 (IEEE, both bit orders) and CRC-32C, one table lookup per byte.
#include <morvu/crc32.h>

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

u32 crc32_le_generic(u32 crc, const u8 *p, size_t len, const crc32_tab &t)
{
    while (len--)
        crc = (crc >> 8) ^ t.v[(crc ^ *p++) & 0xff];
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
    return crc32_le_generic(crc, p, len, crc32_le_table);
}

u32 __crc32c_le(u32 crc, const u8 *p, size_t len)
{
    return crc32_le_generic(crc, p, len, crc32c_le_table);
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
