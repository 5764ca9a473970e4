// Pointer extensions on plain values and byte buffers.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <unistd.h>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/sprintf.h>
#include <morvu/printf_engine.h>
#include <morvu/string.h>
#include <morvu/err.h>

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {
std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

std::string nested(const char *outer, const char *inner, ...)
{
    va_list ap;
    va_start(ap, inner);
    va_format vf = {inner, &ap};
    std::string r = fmt(outer, &vf);
    va_end(ap);
    return r;
}

const u8 bytes[] = {1, 2, 255};
const u8 mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
} // namespace

TEST(pointer_ext, hex_bytes)
{
    EXPECT_EQ(fmt("%*ph", 3, bytes), "01 02 ff");
    EXPECT_EQ(fmt("%*phC", 3, bytes), "01:02:ff");
    EXPECT_EQ(fmt("%*phD", 3, bytes), "01-02-ff");
    EXPECT_EQ(fmt("%*phN", 3, bytes), "0102ff");
    EXPECT_EQ(fmt("[%*ph]", 0, (void *)nullptr), "[]") << "width 0 does not look at the pointer";
    EXPECT_EQ(fmt("%ph", bytes), "01") << "no width means one byte";
    u8 many[80];
    memset(many, 0xab, sizeof(many));
    EXPECT_EQ(fmt("%*phN", 80, many).size(), 128u) << "at most 64 bytes";
}

TEST(pointer_ext, hardware_addresses)
{
    EXPECT_EQ(fmt("%pM", mac), "00:11:22:33:44:55");
    EXPECT_EQ(fmt("%pMR", mac), "55:44:33:22:11:00");
    EXPECT_EQ(fmt("%pMF", mac), "00-11-22-33-44-55");
    EXPECT_EQ(fmt("%pm", mac), "001122334455");
    EXPECT_EQ(fmt("%pmR", mac), "554433221100");
    EXPECT_EQ(fmt("%20pM|", mac), "   00:11:22:33:44:55|");
    EXPECT_EQ(fmt("%pM", (void *)nullptr), "(null)");
    EXPECT_EQ(fmt("%pM", (void *)8), "(efault)");
}

TEST(pointer_ext, uuids)
{
    u8 u[16];
    for (int i = 0; i < 16; i++)
        u[i] = (u8)i;
    EXPECT_EQ(fmt("%pUb", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(fmt("%pU", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(fmt("%pUl", u), "03020100-0504-0706-0809-0a0b0c0d0e0f");
    u[15] = 0xab;
    EXPECT_EQ(fmt("%pUB", u), "00010203-0405-0607-0809-0A0B0C0D0EAB");
    EXPECT_EQ(fmt("%pUL", u), "03020100-0504-0706-0809-0A0B0C0D0EAB");
}

TEST(pointer_ext, escaped_buffers)
{
    const char in[] = {'a', '\t', 0x01, '"'};
    EXPECT_EQ(fmt("%*pE", 4, in), "a\\t\\001\"");
    EXPECT_EQ(fmt("%*pEh", 2, in), "\\x61\\x09");
    EXPECT_EQ(fmt("%*pEs", 4, in), "a\\t\x01\"");
    EXPECT_EQ(fmt("%pE", in), "a") << "no width means one byte";
    EXPECT_EQ(fmt("[%*pE]", 0, (void *)nullptr), "[]");
    char small[6];
    EXPECT_EQ(snprintf(small, sizeof(small), "%*pEh", 4, in), 16);
    EXPECT_STREQ(small, "\\x61\\");
}

TEST(pointer_ext, nested_format_keeps_outer_arguments)
{
    EXPECT_EQ(nested("<%pV>", "%d-%s", 7, "x"), "<7-x>");
    EXPECT_EQ(nested("ab%pVcd-", "%s", "0123456789"), "ab0123456789-") << "letters after %pV are consumed";
}

TEST(pointer_ext, values_behind_pointers)
{
    u64 features = 0x10;
    EXPECT_EQ(fmt("%pNF", &features), "0x0000000000000010");
    EXPECT_EQ(fmt("%pN", &features), "(%pN?)");
    phys_addr_t pa = 0x1000;
    EXPECT_EQ(fmt("%pa", &pa), "0x00001000");
    EXPECT_EQ(fmt("%pad", &pa), "0x00001000");
    EXPECT_EQ(fmt("%pks", "text"), "text");
    EXPECT_EQ(fmt("%pus", "text"), "text");
    EXPECT_EQ(fmt("%pkx", "text"), "(einval)");
}

TEST(pointer_ext, error_pointers)
{
    EXPECT_EQ(fmt("%pe", ERR_PTR(-2)), "-ENOENT");
    EXPECT_EQ(fmt("%pe", ERR_PTR(-1234)), "-1234");
    EXPECT_EQ(fmt("%pe", (void *)0x1000), "(ptrval)");
    EXPECT_EQ(fmt("%10pe|", ERR_PTR(-22)), "   -EINVAL|");
}

TEST(pointer_ext, symbols_and_hashing)
{
    EXPECT_EQ(fmt("%pS", (void *)0xc0012345), "0xc0012345");
    EXPECT_EQ(fmt("%psR", (void *)0xc0012345), "0xc0012345");
    EXPECT_EQ(fmt("%px", (void *)0x1234), "00001234");
    EXPECT_EQ(fmt("%p", (void *)0), "00000000");
    EXPECT_EQ(fmt("%p", ERR_PTR(-14)), sizeof(void *) == 4 ? "fffffff2" : "fffffffffffffff2");
}

TEST(pointer_extDeathTest, weak_hash_is_the_same_every_run)
{
    EXPECT_EXIT(
        {
            seam_log_clear();
            weak_hash_option("");
            bool ok = fmt("%p", (void *)0x1000) == "88647000" &&
                      strstr(seam_log(), "debug_boot_weak_hash enabled\n") != nullptr;
            fflush(stdout);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
