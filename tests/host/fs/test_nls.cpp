// Character-set tables: the registry, the built-in table and the UTF
// conversions' refusals and limits.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/nls.h>
#include <morvu/module.h>
#include "seam/seam_umh.h"
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>

namespace {

// Runs the UTF-8, UTF-16 and code point conversions on accepted and refused input, then registers,
// finds and removes a character-set table. The conversion tests keep their buffers local and fill
// some with a marker value, so that a write outside the given room shows. The registry test works
// on state that outlives it: it measures module requests as a difference and unregisters its own
// table before it ends.
TEST(Nls, utf8_decoding_refuses_overlong_forms_surrogates_and_large_values)
{
    struct {
        std::vector<u8> in;
        int ret;
        unicode_t cp;
    } cases[] = {
        {{0x41}, 1, 0x41},
        {{0xc3, 0xa9}, 2, 0xe9},
        {{0xe2, 0x82, 0xac}, 3, 0x20ac},
        {{0xf0, 0x9f, 0x98, 0x80}, 4, 0x1f600},
        {{0xc0, 0x80}, -1, 0},             // over-long 0
        {{0xe0, 0x80, 0xaf}, -1, 0},       // over-long '/'
        {{0xed, 0xa0, 0x80}, -1, 0},       // surrogate
        {{0xf4, 0x90, 0x80, 0x80}, -1, 0}, // above 0x10ffff
        {{0xc3}, -1, 0},                   // cut short
        {{0xc3, 0x41}, -1, 0},             // not a continuation
        {{0x80}, -1, 0},
        {{0xff, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, 0},
    };
    for (auto &c : cases) {
        unicode_t cp = 0;
        // A positive return is the number of bytes consumed. For e2 82 ac the payload bits are 2,
        // 02 and 2c, so 0x2000 + 0x80 + 0x2c gives 0x20ac.
        EXPECT_EQ(utf8_to_utf32(c.in.data(), (int)c.in.size(), &cp), c.ret) << c.in.size();
        if (c.ret > 0) {
            EXPECT_EQ(cp, c.cp);
        }
    }
}

TEST(Nls, utf32_encoding_respects_the_room)
{
    u8 out[8] = {};
    // A null destination yields 0, not the -1 of a refusal, even though the room given would be
    // enough.
    EXPECT_EQ(utf32_to_utf8(0x20ac, nullptr, 8), 0);
    EXPECT_EQ(utf32_to_utf8(0x20ac, out, 8), 3);
    EXPECT_EQ(memcmp(out, "\xe2\x82\xac", 3), 0);
    memset(out, 0x55, sizeof(out));
    EXPECT_EQ(utf32_to_utf8(0x20ac, out, 2), -1);
    EXPECT_EQ(out[2], 0x55);
    EXPECT_EQ(utf32_to_utf8(0xd800, out, 8), -1);
    EXPECT_EQ(utf32_to_utf8(0x110000, out, 8), -1);
    EXPECT_EQ(utf32_to_utf8(0x10ffff, out, 8), 4);
}

TEST(Nls, utf16_conversions_pair_surrogates_and_skip_lone_halves)
{
    const u8 smile[] = {0xf0, 0x9f, 0x98, 0x80};
    wchar16_t w[4] = {0x5555, 0x5555, 0x5555, 0x5555};
    // The character needs two units, so with room for one nothing is stored, not even the high
    // half. With room, 0x1f600 - 0x10000 = 0xf600 splits into 0xd800 + 0x3d and 0xdc00 + 0x200.
    EXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_HOST_ENDIAN, w, 1), 0);
    EXPECT_EQ(w[0], 0x5555);
    EXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_HOST_ENDIAN, w, 4), 2);
    EXPECT_EQ(w[0], 0xd83d);
    EXPECT_EQ(w[1], 0xde00);
    EXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_LITTLE_ENDIAN, w, 4), 2);
    EXPECT_EQ(le16_to_cpu(w[0]), 0xd83d);
    const u8 bad[] = {0x41, 0xc0, 0x80};
    // One bad sequence fails the whole call, although the 'A' before it is valid.
    EXPECT_EQ(utf8s_to_utf16s(bad, 3, UTF16_HOST_ENDIAN, w, 4), -EINVAL);
    const u8 nul[] = {0x41, 0, 0x42};
    // Conversion ends at the NUL, which is not counted; the 'B' behind it is not reached.
    EXPECT_EQ(utf8s_to_utf16s(nul, 3, UTF16_HOST_ENDIAN, w, 4), 1);

    u8 out[16] = {};
    const wchar16_t lone[] = {0xdc00, 0x0041};
    EXPECT_EQ(utf16s_to_utf8s(lone, 2, UTF16_HOST_ENDIAN, out, 16), 1);
    EXPECT_EQ(out[0], 0x41);
    const wchar16_t pair[] = {0xd83d, 0xde00, 0x00e9};
    EXPECT_EQ(utf16s_to_utf8s(pair, 3, UTF16_HOST_ENDIAN, out, 16), 6);
    EXPECT_EQ(memcmp(out, "\xf0\x9f\x98\x80\xc3\xa9", 6), 0);
    const wchar16_t high_alone[] = {0xd83d, 0x0042};
    EXPECT_EQ(utf16s_to_utf8s(high_alone, 2, UTF16_HOST_ENDIAN, out, 16), 1);
    EXPECT_EQ(out[0], 0x42);
    // What does not fit is skipped; the limit is never passed.
    memset(out, 0x55, sizeof(out));
    // The pair needs four bytes and is passed over; the two-byte e9 behind it still fits in three,
    // so out[2] keeps its marker.
    EXPECT_EQ(utf16s_to_utf8s(pair, 3, UTF16_HOST_ENDIAN, out, 3), 2);
    EXPECT_EQ(out[2], 0x55);
}

// The conversion and case slots are null, so this table may be looked up but not used to convert.
nls_table extra = {"test-set", "alias-set", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(Nls, the_registry_finds_by_name_or_alias_and_the_default_needs_no_module)
{
    int requests = seam_kmod_requests;
    nls_table *def = load_nls("default");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(seam_kmod_requests, requests);
    EXPECT_STREQ(def->charset, "default");
    unsigned char c = 0;
    EXPECT_EQ(def->uni2char(0xe9, &c, 1), 1);
    EXPECT_EQ(c, 0xe9);
    // This table maps one byte to one unit: 0x100 is out of range and 0 is refused in both
    // directions. Lack of room has its own error.
    EXPECT_EQ(def->uni2char(0x100, &c, 1), -EINVAL);
    EXPECT_EQ(def->uni2char(0, &c, 1), -EINVAL);
    EXPECT_EQ(def->uni2char(0x41, &c, 0), -ENAMETOOLONG);
    wchar16_t u = 0;
    const unsigned char zero = 0, a = 0xc4;
    EXPECT_EQ(def->char2uni(&a, 1, &u), 1);
    EXPECT_EQ(u, 0xc4);
    EXPECT_EQ(def->char2uni(&zero, 1, &u), -EINVAL);
    EXPECT_EQ(def->charset2lower[u8('Q')], 'q');
    EXPECT_EQ(def->charset2upper[u8('q')], 'Q');
    EXPECT_EQ(def->charset2lower[0xc4], 0xc4);
    unload_nls(def);

    // iso8859-1 is not built in: the default is the fallback, after a request.
    EXPECT_EQ(load_nls_default(), def);
    EXPECT_EQ(seam_kmod_requests, requests + 1);
    EXPECT_STREQ(seam_kmod_last_name, "nls_iso8859-1");

    EXPECT_EQ(__register_nls(&extra, nullptr), 0);
    // The refused second registration leaves the first in place, so both names still resolve
    // below.
    EXPECT_EQ(__register_nls(&extra, nullptr), -EBUSY);
    EXPECT_EQ(load_nls("alias-set"), &extra);
    EXPECT_EQ(load_nls("test-set"), &extra);
    EXPECT_EQ(unregister_nls(&extra), 0);
    EXPECT_EQ(unregister_nls(&extra), -EINVAL);
    EXPECT_EQ(load_nls("test-set"), nullptr);
}

} // namespace
