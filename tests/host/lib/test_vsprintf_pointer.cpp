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
#include "kernel_format.h"
#include <morvu/random.h>
#include "support/in_child.h"
#include <morvu/sprintf.h>
#include <morvu/printf_engine.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/siphash.h>
#include <morvu/workqueue.h>
#include <morvu/preempt.h>
#include <morvu/cred.h>
#include <morvu/bitops.h>
#include <morvu/jump_label.h>
#include "seam/seam_workqueue.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {
// The va_format holds a pointer to ap, not the arguments themselves, so ap must stay live until
// fmt has built the whole string. That is why the result is stored before va_end.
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
// Six different bytes in rising order, so a reversed or shifted print cannot match by chance.
const u8 mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
} // namespace

TEST(pointer_ext, hex_bytes)
{
    // For %ph the star width is a byte count, not padding, and it is read as an int ahead of the
    // pointer.
    EXPECT_EQ(fmt("%*ph", 3, bytes), "01 02 ff");
    EXPECT_EQ(fmt("%*phC", 3, bytes), "01:02:ff");
    EXPECT_EQ(fmt("%*phD", 3, bytes), "01-02-ff");
    EXPECT_EQ(fmt("%*phN", 3, bytes), "0102ff");
    EXPECT_EQ(fmt("[%*ph]", 0, (void *)nullptr), "[]") << "width 0 does not look at the pointer";
    EXPECT_EQ(fmt("%ph", bytes), "01") << "no width means one byte";
    u8 many[80];
    memset(many, 0xab, sizeof(many));
    // Two digits for each of 64 bytes give 128 characters; without the cap, 80 bytes would give
    // 160.
    EXPECT_EQ(fmt("%*phN", 80, many).size(), 128u) << "at most 64 bytes";
}

TEST(pointer_ext, hardware_addresses)
{
    EXPECT_EQ(fmt("%pM", mac), "00:11:22:33:44:55");
    EXPECT_EQ(fmt("%pMR", mac), "55:44:33:22:11:00");
    EXPECT_EQ(fmt("%pMF", mac), "00-11-22-33-44-55");
    EXPECT_EQ(fmt("%pm", mac), "001122334455");
    EXPECT_EQ(fmt("%pmR", mac), "554433221100");
    // The address takes 17 characters, so width 20 puts three spaces in front. The bar ends the
    // specifier: a letter or digit there could be taken as part of the extension.
    EXPECT_EQ(fmt("%20pM|", mac), "   00:11:22:33:44:55|");
    // Null and very low addresses give an error text in place of the bytes, so neither pointer is
    // read.
    EXPECT_EQ(fmt("%pM", (void *)nullptr), "(null)");
    EXPECT_EQ(fmt("%pM", (void *)8), "(efault)");
}

TEST(pointer_ext, uuids)
{
    u8 u[16];
    // Each byte holds its own index, so the printed text shows directly which position every byte
    // came from.
    for (int i = 0; i < 16; i++)
        u[i] = (u8)i;
    EXPECT_EQ(fmt("%pUb", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(fmt("%pU", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    // The little-endian form swaps bytes within the first three fields (4, 2 and 2 bytes) and
    // leaves the last eight in order: 00010203 becomes 03020100.
    EXPECT_EQ(fmt("%pUl", u), "03020100-0504-0706-0809-0a0b0c0d0e0f");
    u[15] = 0xab;
    EXPECT_EQ(fmt("%pUB", u), "00010203-0405-0607-0809-0A0B0C0D0EAB");
    EXPECT_EQ(fmt("%pUL", u), "03020100-0504-0706-0809-0A0B0C0D0EAB");
}

TEST(pointer_ext, escaped_buffers)
{
    // The array has no terminator, so the width alone bounds the read; a width above 4 would run
    // past its end.
    const char in[] = {'a', '\t', 0x01, '"'};
    EXPECT_EQ(fmt("%*pE", 4, in), "a\\t\\001\"");
    EXPECT_EQ(fmt("%*pEh", 2, in), "\\x61\\x09");
    // With s only white space is escaped: the tab becomes \t while 0x01 passes through as a raw
    // byte. The default form above turns that byte into octal \001.
    EXPECT_EQ(fmt("%*pEs", 4, in), "a\\t\x01\"");
    EXPECT_EQ(fmt("%pE", in), "a") << "no width means one byte";
    EXPECT_EQ(fmt("[%*pE]", 0, (void *)nullptr), "[]");
    char small[6];
    // Four bytes at four characters each make 16, the full length returned despite truncation. The
    // 6-byte buffer keeps five characters and a terminator, cutting the second escape after its
    // backslash.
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
    // -1234 is in the error-pointer range but has no symbolic name, so the number is printed
    // instead.
    EXPECT_EQ(fmt("%pe", ERR_PTR(-1234)), "-1234");
    // Not an error value, so it falls back to the plain pointer form. The text (ptrval) holds only
    // while the hash key is unfilled in this process, so tests that fill the key must not do so
    // here.
    EXPECT_EQ(fmt("%pe", (void *)0x1000), "(ptrval)");
    EXPECT_EQ(fmt("%10pe|", ERR_PTR(-22)), "   -EINVAL|");
}

TEST(pointer_ext, symbols_and_hashing)
{
    EXPECT_EQ(fmt("%pS", (void *)0xc0012345), "0xc0012345");
    EXPECT_EQ(fmt("%psR", (void *)0xc0012345), "0xc0012345");
    EXPECT_EQ(fmt("%px", (void *)0x1234), "00001234");
    EXPECT_EQ(fmt("%p", (void *)0), "00000000");
    // Null and error pointers are printed raw, not hashed. -14 sets all the high bits, so its
    // digits follow the pointer size, while null is expected as eight digits on either size.
    EXPECT_EQ(fmt("%p", ERR_PTR(-14)), sizeof(void *) == 4 ? "fffffff2" : "fffffffffffffff2");
}

TEST(pointer_extDeathTest, weak_hash_is_the_same_every_run)
{
    // The option changes global state that would alter later %p results, so it runs in the death
    // test's child process. The verdict travels back as the exit code, and stdout is flushed by
    // hand because _exit does not flush stdio buffers.
    EXPECT_EXIT(
        {
            seam_log_clear();
            char no_value[] = "";
            weak_hash_option(no_value);
            bool ok = fmt("%p", (void *)0x1000) == "88647000" &&
                      strstr(seam_log(), "debug_boot_weak_hash enabled\n") != nullptr;
            fflush(stdout);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The generator becomes ready when a source credits a full pool.
void make_generator_ready()
{
    static const u8 seed[32] = {0x5a};
    // 32 bytes at 8 bits each give the 256 bits credited.
    add_hwgenerator_randomness(seed, sizeof(seed), 256);
}


TEST(pointer_extDeathTest, key_fills_when_the_generator_becomes_ready)
{
    // The steps depend on each other: no key, setup called, generator ready, work item run. A
    // nullptr return means success; a string names the rule that failed.
    in_child([]() -> const char * {
        // Width 5 is shorter than the eight characters of (ptrval), and a width pads but never
        // cuts.
        if (fmt("%p", (void *)0x1000) != "(ptrval)" || fmt("%5p|", (void *)0x1000) != "(ptrval)|")
            return "plain pointers must be hidden before the key";
        if (ptr_key_setup() != 0)
            return "setup waits for the generator";
        if (fmt("%p", (void *)0x1000) != "(ptrval)")
            return "no architectural source: still unfilled";
        make_generator_ready();
        if (fmt("%p", (void *)0x1000) != "(ptrval)")
            return "the fill waits for the work item";
        // Exactly one queued item must run, and it must also switch off the unfilled key, which is
        // what lets %p start printing identifiers.
        if (seam_workqueue_run() != 1 || static_key_enabled(&ptr_key_unfilled))
            return "the work item fills the key";
        const std::string a = fmt("%p", (void *)0x1000);
        if (a.size() != 8 || a == "(ptrval)" || a == "00001000")
            return "an 8-digit identifier";
        if (fmt("%p", (void *)0x1000) != a || fmt("%pK", (void *)0x1000) != a)
            return "same address, same identifier; %pK at level 0 hashes";
        // The identifier has 8 digits, so width 10 adds two spaces on the right and width 12 adds
        // four on the left.
        if (fmt("%-10p|", (void *)0x1000) != a + "  |" || fmt("%12p", (void *)0x1000) != "    " + a)
            return "width pads the identifier";
        if (fmt("%p", (void *)0x1004) == a)
            return "different addresses differ";
        if (fmt("%p", (void *)0) != "00000000")
            return "null stays raw";
        return nullptr;
    });
}

TEST(pointer_extDeathTest, keyed_hash_is_siphash_of_the_address)
{
    in_child([]() -> const char * {
        // Fixed key words make the hash predictable. Clearing the unfilled flag by hand stands in
        // for the generator and the work item.
        ptr_hash_key.k0 = 0x0123456789abcdefULL;
        ptr_hash_key.k1 = 0xfedcba9876543210ULL;
        ptr_key_unfilled.enabled = 0;
        if (fmt("%p", (void *)0x1234) != "f48fb12e" || fmt("%p", (void *)0x5678) != "20c488db")
            return "low 32 bits of the keyed hash";
        char no_value[] = "";
        // Switched on while the key is still installed, so the next check shows which of the two
        // wins.
        weak_hash_option(no_value);
        if (fmt("%p", (void *)0x1000) != "88647000")
            return "the weak hash takes precedence over the key";
        return nullptr;
    });
}

TEST(pointer_extDeathTest, key_fills_at_once_when_the_generator_is_ready)
{
    in_child([]() -> const char * {
        // Readiness comes before setup here, the reverse of the work item test, so the key must be
        // filled without running the queue.
        make_generator_ready();
        if (ptr_key_setup() != 0 || static_key_enabled(&ptr_key_unfilled))
            return "an already ready generator fills the key during setup";
        if (fmt("%p", (void *)0x1000) == "(ptrval)")
            return "identifier after setup";
        return nullptr;
    });
}

TEST(pointer_ext, restricted_pointers_by_level)
{
    // The level is global, so it is put back at the end. EXPECT rather than ASSERT lets a failing
    // check still reach that restore.
    const int saved = kptr_restrict;
    kptr_restrict = 2;
    EXPECT_EQ(fmt("%pK", (void *)0x1234), "00000000");
    kptr_restrict = 1;
    EXPECT_EQ(fmt("%pK", (void *)0x1234), "00001234") << "the kernel's own task may see it";
    // Raising the count makes the code believe it runs in a hard interrupt, where the current
    // task's rights say nothing about the reader. The same amount must be subtracted again, or
    // later tests would seem to run in interrupt context.
    __preempt_count += HARDIRQ_OFFSET;
    EXPECT_EQ(fmt("%pK|", (void *)0x1234), "pK-error|");
    EXPECT_EQ(fmt("%10pK|", (void *)0x1234), "  pK-error|");
    __preempt_count -= HARDIRQ_OFFSET;
    __preempt_count += SOFTIRQ_OFFSET;
    EXPECT_EQ(fmt("%pK", (void *)0x1234), "pK-error");
    __preempt_count -= SOFTIRQ_OFFSET;
    kptr_restrict = 0;
    // Level 0 treats %pK like %p, which still gives (ptrval) because no key is filled in this
    // process.
    EXPECT_EQ(fmt("%pK", (void *)0x1234), "(ptrval)");
    kptr_restrict = saved;
}

TEST(pointer_ext, bitmaps)
{
    unsigned long map[2] = {};
    map[0] = 1;
    // Bit 33 is bit 1 of the second word with 32-bit longs and bit 33 of the first with 64-bit
    // ones. The OR keeps bit 0 when both share a word.
    map[33 / BITS_PER_LONG] |= 1ul << (33 % BITS_PER_LONG);
    // Groups of 32 bits are printed highest first. The top group has 40 - 32 = 8 bits, hence two
    // digits, and bit 33 is its bit 1: 02.
    EXPECT_EQ(fmt("%*pb", 40, map), "02,00000001");
    EXPECT_EQ(fmt("%*pbl", 40, map), "0,33");
    // 0x2e is binary 101110: bits 1, 2, 3 and 5.
    unsigned long ranges[1] = {0x2e};
    EXPECT_EQ(fmt("%*pbl", 8, ranges), "1-3,5");
    EXPECT_EQ(fmt("[%*pb]", 0, ranges), "[]");
}
