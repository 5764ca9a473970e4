// CRC-16 with the reflected 0x8005 polynomial, one table lookup per byte.
#include <morvu/crc16.h>

namespace {

struct crc16_tab {
    u16 v[256];
};

constexpr crc16_tab make_crc16_table()
{
    crc16_tab t{};
    for (unsigned i = 0; i < 256; i++) {
        u16 c = (u16)i;
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (u16)((c >> 1) ^ 0xA001) : (u16)(c >> 1);
        t.v[i] = c;
    }
    return t;
}

constexpr crc16_tab crc16_gen = make_crc16_table();
static_assert(sizeof(crc16_gen.v) / sizeof(crc16_gen.v[0]) == 256);
static_assert(crc16_gen.v[1] == 0xC0C1);


} // namespace

// Exported as a plain array; filled at compile time from the generator.
#define T(i) crc16_gen.v[i]
#define T4(i) T(i), T(i + 1), T(i + 2), T(i + 3)
#define T16(i) T4(i), T4(i + 4), T4(i + 8), T4(i + 12)
#define T64(i) T16(i), T16(i + 16), T16(i + 32), T16(i + 48)
constinit const u16 crc16_table[256] = {T64(0), T64(64), T64(128), T64(192)};
#undef T64
#undef T16
#undef T4
#undef T

u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
    while (len--)
        crc = (u16)((crc >> 8) ^ crc16_table[(crc ^ *buffer++) & 0xff]);
    return crc;
}
