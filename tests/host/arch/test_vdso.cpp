// The built vDSO read as a file, its start-up preparation on good and
// damaged copies, the data-page writer, and (on the PowerPC host) its
// functions run on a page the writer filled.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#if defined(__powerpc__)
#include <sys/mman.h>
#endif
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/byteorder.h>
#include <morvu/version.h>
#include <asm/vdso.h>

namespace {

// Tests read the built object on three levels: its ELF structure as it lies in the file, padded
// copies passed through vdso_image_setup, and data pages filled by vdso_data_store and compared
// with values worked out separately. Each test loads its own copy, so a patch or a damaged name
// stays within it. On PowerPC a further group maps the image and a data page side by side and
// calls the exported functions by symbol. There the setup runs before any function is called, and
// the page is stored before a clock is read.
std::vector<u8> load_vdso()
{
    std::vector<u8> v;
    FILE *f = fopen(MORVU_VDSO32_SO, "rb");
    // A file that cannot be opened gives an empty vector, which the size and emptiness assertions
    // of the vdso_object tests report. image_copy would still pad it to 8192 zero bytes.
    if (!f)
        return v;
    u8 buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

// The image is big-endian whatever the host is, and its fields are reached through plain byte
// offsets, so reads go through the unaligned big-endian helpers.
u32 be32(const u8 *p) { return get_unaligned_be32(p); }
u16 be16(const u8 *p) { return get_unaligned_be16(p); }

// The image as start-up sees it: the file padded to its two pages.
std::vector<u8> image_copy()
{
    std::vector<u8> v = load_vdso();
    // The added bytes are zero. A file over 8192 bytes would be cut here, which is why the first
    // test limits its size.
    v.resize(8192);
    return v;
}

const char *const exported[] = {
    "__kernel_sigtramp32",      "__kernel_sigtramp_rt32", "__kernel_gettimeofday",    "__kernel_clock_gettime",
    "__kernel_clock_getres",    "__kernel_time",          "__kernel_get_tbfreq",      "__kernel_get_syscall_map",
    "__kernel_sync_dicache",    "__kernel_sync_dicache_p5", "__kernel_getcpu",        "__kernel_datapage_offset",
};

TEST(vdso_object, is_a_small_shared_object_with_one_read_execute_segment)
{
    std::vector<u8> f = load_vdso();
    // 52 bytes is a whole ELF32 header, so the fixed header offsets read below (up to 44) stay
    // inside the file.
    ASSERT_GE(f.size(), 52u);
    EXPECT_LE(f.size(), 8192u);
    // After the magic come 1 for 32-bit, 2 for big-endian and 1 for the ELF version. The literal
    // is split after \x7f because a hex escape takes every hex digit that follows and would
    // swallow the E.
    EXPECT_EQ(0, memcmp(f.data(), "\x7f" "ELF\x01\x02\x01", 7));
    EXPECT_EQ(be16(&f[16]), 3);  // shared object
    EXPECT_EQ(be16(&f[18]), 20); // PowerPC
    unsigned loads = 0;
    for (unsigned i = 0; i < be16(&f[44]); i++) {
        // The program header table starts at the offset held at byte 28, with the entry size at 42
        // and the count at 44. In an entry the type comes first (1 is a loadable segment), the
        // address is at 8 and the flags are at 24. Later tests use symbol values as plain offsets
        // into the image, which relies on that address being 0.
        const u8 *ph = &f[be32(&f[28]) + i * be16(&f[42])];
        if (be32(ph) == 1) {
            loads++;
            EXPECT_EQ(be32(ph + 8), 0u);
            EXPECT_EQ(be32(ph + 24), 5u); // read, execute
        }
    }
    EXPECT_EQ(loads, 1u);
    for (const char *s : {".hash", ".gnu.hash", ".dynsym", ".dynstr", ".gnu.version", ".gnu.version_d", ".note",
                          ".text", ".eh_frame_hdr", ".eh_frame", ".dynamic"})
        EXPECT_NE(vdso_find_section(f.data(), f.size(), s, nullptr), nullptr) << s;
}

TEST(vdso_object, names_its_soname_version_and_note)
{
    std::vector<u8> f = load_vdso();
    ASSERT_FALSE(f.empty());
    unsigned long dynsz, strsz, verdsz, versz, notesz, symsz;
    const u8 *dyn = vdso_find_section(f.data(), f.size(), ".dynamic", &dynsz);
    const u8 *str = vdso_find_section(f.data(), f.size(), ".dynstr", &strsz);
    const u8 *verd = vdso_find_section(f.data(), f.size(), ".gnu.version_d", &verdsz);
    const u8 *ver = vdso_find_section(f.data(), f.size(), ".gnu.version", &versz);
    const u8 *syms = vdso_find_section(f.data(), f.size(), ".dynsym", &symsz);
    const u8 *note = vdso_find_section(f.data(), f.size(), ".note", &notesz);
    ASSERT_TRUE(dyn && str && verd && ver && syms && note);
    auto strat = [&](u32 off) { return std::string(reinterpret_cast<const char *>(str + off)); };

    std::string soname;
    // Dynamic entries are eight bytes, a tag and a value. Tag 14 is the soname, and its value is
    // an offset into .dynstr. The bound leaves out a partial last entry.
    for (unsigned long o = 0; o + 8 <= dynsz; o += 8)
        if (be32(dyn + o) == 14)
            soname = strat(be32(dyn + o + 4));
    EXPECT_EQ(soname, "morvu-vdso32.so.1");

    // Version definitions: the base (the soname), then index 2.
    int named_index = -1;
    // The definitions form a chain: the word at 16 is the distance to the next entry, counted from
    // this one, and 0 ends it. The word at 12 leads in the same way to the entry's name record.
    for (const u8 *vd = verd;;) {
        const u8 *aux = vd + be32(vd + 12);
        if (strat(be32(aux)) == "MORVU_2.6.15")
            named_index = be16(vd + 4);
        if (!be32(vd + 16))
            break;
        vd += be32(vd + 16);
    }
    EXPECT_EQ(named_index, 2);

    for (const char *name : exported) {
        vdso_elf_sym *s = vdso_find_symbol(f.data(), f.size(), name);
        ASSERT_NE(s, nullptr) << name;
        // .gnu.version runs parallel to .dynsym, with two bytes for each 16-byte symbol. A symbol
        // 48 bytes into the table has index 3, and its version is at byte 6. The mask drops the
        // top bit, which marks a hidden symbol and is not part of the index.
        unsigned idx = (unsigned)((reinterpret_cast<const u8 *>(s) - syms) / 16);
        EXPECT_EQ(be16(ver + 2 * idx) & 0x7fff, 2) << name;
        bool object = !strcmp(name, "__kernel_datapage_offset");
        EXPECT_EQ(s->st_info & 0xf, object ? 1 : 2) << name;
    }
    // This name is a prefix of __kernel_sigtramp32, so the lookup has to compare whole names.
    EXPECT_EQ(vdso_find_symbol(f.data(), f.size(), "__kernel_sigtramp"), nullptr);

    // Two notes of owner "Morvu": the version code, then a one-byte 0x100.
    ASSERT_GE(notesz, 36u);
    // The name length of 6 counts the terminator, and the name is padded to 8 bytes. The first
    // note's value is therefore at 12 + 8 = 20, and the second note starts at 24.
    EXPECT_EQ(be32(note), 6u);
    EXPECT_EQ(be32(note + 4), 4u);
    EXPECT_EQ(be32(note + 8), 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(note + 12), "Morvu");
    EXPECT_EQ(be32(note + 20), (u32)MORVU_VERSION_CODE);
    EXPECT_EQ(be32(note + 24), 6u);
    EXPECT_EQ(be32(note + 28), 1u);
    EXPECT_EQ(be32(note + 32), 0x100u);
    EXPECT_STREQ(reinterpret_cast<const char *>(note + 36), "Morvu");
}

TEST(vdso_setup, patches_the_offset_word_and_finds_the_trampolines)
{
    std::vector<u8> img = image_copy();
    vdso_setup_result r;
    seam_log_clear();
    vdso_image_setup(img.data(), img.size(), 2, false, &r);
    EXPECT_EQ(r.image_pages, 2u);
    EXPECT_STREQ(seam_log(), "");
    u32 at = be32_to_cpu(vdso_find_symbol(img.data(), img.size(), "__kernel_datapage_offset")->st_value);
    // The word holds the distance from itself to the data page, which follows the two image pages.
    // At 0x400, for example, it would hold 0x1c00.
    EXPECT_EQ(be32(&img[at]) + at, 8192u);
    ASSERT_NE(r.sigtramp_offset, 0u);
    ASSERT_NE(r.rt_sigtramp_offset, 0u);
    // Each trampoline loads a system call number into r0 and then executes sc: 0x77 is 119, and
    // 0xac below is 172.
    EXPECT_EQ(be32(&img[r.sigtramp_offset]), 0x38000077u);
    EXPECT_EQ(be32(&img[r.sigtramp_offset + 4]), 0x44000002u);
    EXPECT_EQ(be32(&img[r.rt_sigtramp_offset]), 0x380000acu);
    EXPECT_EQ(be32(&img[r.rt_sigtramp_offset + 4]), 0x44000002u);
    // Unwinders look up the address before the return address.
    EXPECT_EQ(be32(&img[r.sigtramp_offset - 4]), 0x60000000u);
}

TEST(vdso_setup, coherent_instruction_cache_points_the_flush_at_the_cheap_variant)
{
    std::vector<u8> img = image_copy();
    // The values are taken before the setup, which rewrites the symbol entry. They stay in the
    // image's byte order, since they are only compared with each other.
    u32 cheap = vdso_find_symbol(img.data(), img.size(), "__kernel_sync_dicache_p5")->st_value;
    u32 cheap_size = vdso_find_symbol(img.data(), img.size(), "__kernel_sync_dicache_p5")->st_size;
    u32 full = vdso_find_symbol(img.data(), img.size(), "__kernel_sync_dicache")->st_value;
    ASSERT_NE(cheap, full);
    vdso_setup_result r;
    vdso_image_setup(img.data(), img.size(), 2, true, &r);
    vdso_elf_sym *s = vdso_find_symbol(img.data(), img.size(), "__kernel_sync_dicache");
    EXPECT_EQ(s->st_value, cheap);
    EXPECT_EQ(s->st_size, cheap_size);
}

// Overwrites the last character of the first occurrence of text.
void damage(std::vector<u8> &img, const char *text)
{
    // The length includes the terminator, so a longer name that only begins with text is not hit.
    // For ".text" n is 6 and the character replaced is at i + 4, giving ".texX".
    size_t n = strlen(text) + 1;
    for (size_t i = 0; i + n <= img.size(); i++)
        if (!memcmp(&img[i], text, n)) {
            img[i + n - 2] = 'X';
            return;
        }
    FAIL() << text << " not in the image";
}

TEST(vdso_setup, refuses_copies_missing_what_it_needs)
{
    struct {
        const char *damaged;
        const char *message;
    } const cases[] = {
        {".dynsym", "vDSO32: required symbol section not found\n"},
        {".dynstr", "vDSO32: required symbol section not found\n"},
        {".text", "vDSO32: the .text section was not found\n"},
        {"__kernel_datapage_offset", "vDSO32: Can't find symbol __kernel_datapage_offset !\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damaged);
        std::vector<u8> img = image_copy();
        damage(img, c.damaged);
        vdso_setup_result r;
        // The log gathers text across runs. Without the clear, the exact comparison below would
        // also see the previous case's messages.
        seam_log_clear();
        vdso_image_setup(img.data(), img.size(), 2, false, &r);
        EXPECT_EQ(r.image_pages, 0u);
        EXPECT_EQ(std::string(seam_log()), std::string(c.message) + "vDSO setup failure, not enabled !\n");
    }
    // Headers that point outside the image read nothing outside it.
    std::vector<u8> img = image_copy();
    // Byte 32 holds the offset of the section header table. This value is far beyond the image,
    // and adding 16 to it wraps a 32-bit sum to 0, so a bounds check on the wrapped sum alone
    // would let it pass.
    put_unaligned_be32(0xfffffff0u, &img[32]);
    vdso_setup_result r;
    seam_log_clear();
    vdso_image_setup(img.data(), img.size(), 2, false, &r);
    EXPECT_EQ(r.image_pages, 0u);
    // 40 bytes is less than the ELF header itself, so the lookup has to give up before it reads
    // the later header fields.
    EXPECT_EQ(vdso_find_section(img.data(), 40, ".text", nullptr), nullptr);
}

TEST(vdso_setup, a_missing_trampoline_gets_offset_zero)
{
    std::vector<u8> img = image_copy();
    damage(img, "__kernel_sigtramp_rt32");
    vdso_setup_result r;
    seam_log_clear();
    vdso_image_setup(img.data(), img.size(), 2, false, &r);
    // Unlike a missing data-page offset symbol, a missing trampoline does not disable the image.
    // Only its own offset becomes 0, and the other is still found.
    EXPECT_EQ(r.image_pages, 2u);
    EXPECT_NE(r.sigtramp_offset, 0u);
    EXPECT_EQ(r.rt_sigtramp_offset, 0u);
    EXPECT_STREQ(seam_log(), "vDSO32: function __kernel_sigtramp_rt32 not found !\n");
}

// Exact mult * 2^84 / 10^9 >> shift in 128 bits (four 32-bit limbs, so the
// 32-bit host computes it too); fits says the answer has 64 bits.
u64 reference_factor(u32 mult, u32 shift, bool *fits)
{
    // mult * 2^84 is (mult << 20) * 2^64, so the product fills the two upper limbs and the lower
    // two start at zero. The shifted value needs at most 52 bits.
    u64 top = (u64)mult << 20;
    u32 limb[4] = {0, 0, (u32)top, (u32)(top >> 32)};
    u64 rem = 0;
    for (int i = 3; i >= 0; i--) {
        // Long division from the top limb down. The remainder stays below 10^9, so cur fits in 64
        // bits and each quotient digit fits in 32.
        u64 cur = (rem << 32) | limb[i];
        limb[i] = (u32)(cur / 1000000000u);
        rem = cur % 1000000000u;
    }
    for (u32 k = 0; k < shift; k++) {
        // One bit at a time, lowest limb first, so that limb[i + 1] still has its old low bit when
        // limb[i] takes it. This also avoids a 32-bit shift by 32 when shift is 0.
        for (int i = 0; i < 4; i++)
            limb[i] = (limb[i] >> 1) | (i < 3 ? limb[i + 1] << 31 : 0);
    }
    *fits = !limb[2] && !limb[3];
    return ((u64)limb[1] << 32) | limb[0];
}

TEST(vdso_data, factor_matches_a_128_bit_reference_in_both_branches)
{
    struct {
        u32 mult, shift;
    } const cases[] = {
        {10485760, 22},    // 400 MHz: 2.5 ns per tick, small-multiplier branch
        {62500000, 24},    // the largest multiplier of the first branch
        {62500001, 24},    // just past it
        {41943040, 24},    // 400 MHz at shift 24
        {4194304000u, 31}, // 1.95 ns per tick at a large shift
        {1, 0},            // 1 ns per tick, no shift
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mult << " >> " << c.shift);
        bool fits;
        u64 exact = reference_factor(c.mult, c.shift, &fits);
        ASSERT_TRUE(fits);
        u64 got = vdso_tb_to_xs_factor(c.mult, c.shift);
        u64 diff = got > exact ? got - exact : exact - got;
        // The factor may differ by about one part in 2^20, and the added 1 keeps the bound above
        // zero for small factors.
        EXPECT_LE(diff, (exact >> 20) + 1);
    }
}

vdso_timekeeper_values sample_values(u64 cycle_last)
{
    vdso_timekeeper_values v{};
    v.timebase = true;
    v.cycle_last = cycle_last;
    // 10485760 / 2^22 is 2.5 ns a tick, which agrees with the 400000000 ticks per second below.
    // The wall clock is 1000.5 s and the monotonic offset -901 + 0.3 s, so the monotonic clock
    // stands at 99.8 s. The run tests and wall_ns repeat these numbers and must change with them.
    v.mult = 10485760;
    v.cs_shift = 22;
    v.tk_shift = 22;
    v.xtime_sec = 1000;
    v.xtime_nsec = 500000000ull << 22;
    v.wtm_sec = -901;
    v.wtm_nsec = 300000000;
    v.tb_ticks_per_sec = 400000000;
    v.hrtimer_res = 1;
    return v;
}

TEST(vdso_data, store_publishes_a_consistent_snapshot)
{
    vdso_data vd{};
    // Starting from 4 shows that the store adds two to the old count and does not set it. The
    // count ends even again.
    vd.tb_update_count = 4;
    vdso_timekeeper_values v = sample_values(0x123456789ull);
    vdso_data_store(&vd, &v);
    EXPECT_EQ(vd.tb_update_count, 6u);
    EXPECT_EQ(vd.tb_orig_stamp, 0x123456789ull);
    EXPECT_EQ(vd.stamp_sec, 1000);
    EXPECT_EQ(vd.stamp_nsec, 500000000u);
    // Half a second is 2^31 in units of 2^-32 s here, and 2^19 in the 2^-20 s units of stamp_xsec.
    EXPECT_EQ(vd.stamp_sec_fraction, 0x80000000u);
    EXPECT_EQ(vd.stamp_xsec, (1000ull << 20) + (1u << 19));
    EXPECT_EQ(vd.wtom_clock_sec, -901);
    EXPECT_EQ(vd.wtom_clock_nsec, 300000000);
    EXPECT_EQ(vd.tb_to_xs, vdso_tb_to_xs_factor(10485760, 22));
    EXPECT_EQ(vd.hrtimer_res, 1u);
    // Another clock source leaves the page alone.
    vdso_data before = vd;
    // The changed second would show up if the store went ahead. The comparison covers the update
    // count as well, so a refused store must not move it.
    v.timebase = false;
    v.xtime_sec = 5;
    vdso_data_store(&vd, &v);
    EXPECT_EQ(0, memcmp(&vd, &before, sizeof(vd)));
    vdso_syscall_map_set(&vd, 0);
    vdso_syscall_map_set(&vd, 440);
    vdso_syscall_map_set(&vd, 441);
    EXPECT_EQ(vd.syscall_map[0], 0x80000000u);
    // Number n is bit 0x80000000 >> (n % 32) of word n / 32. 441 would add 0x40 to this word, so
    // the exact value also shows that a number past the end is ignored.
    EXPECT_EQ(vd.syscall_map[13], 0x80u); // 440 = 13 * 32 + 24
}

// The second's fraction is the exact quotient for every nanosecond count,
// including the ones where rounding of a reciprocal would show.
TEST(vdso_data, fraction_of_the_second_is_exact)
{
    const u64 nsecs[] = {0, 1, 2, 999999999, 500000000, 250000001, 123456789, 999999998, 1953125, 3906249};
    // These shifts lie below, at and above 32, so both arms of the scaling below are used. At 34
    // the largest count still fits: 999999999 << 34 is about 1.72e19, under 2^64.
    for (u32 shift : {8u, 22u, 32u, 34u}) {
        for (u64 ns : nsecs) {
            for (u64 low : {0ull, 1ull, (1ull << (shift > 32 ? 32 : shift)) - 1}) {
                vdso_data vd{};
                vdso_timekeeper_values v = sample_values(1);
                v.tk_shift = shift;
                v.xtime_nsec = (ns << shift) + (shift ? low % (1ull << shift) : 0);
                vdso_data_store(&vd, &v);
                // Brings the count to 32 fractional bits, so that dividing by 10^9 gives the
                // second's fraction in units of 2^-32 s. At shift 34 the two lowest bits drop out.
                u64 scaled = shift <= 32 ? v.xtime_nsec << (32 - shift) : v.xtime_nsec >> (shift - 32);
                u64 want = scaled / 1000000000ull;
                EXPECT_EQ(vd.stamp_sec_fraction, (u32)want) << "ns " << ns << " shift " << shift << " low " << low;
                EXPECT_EQ(vd.stamp_xsec, (want >> 12) + (1000ull << 20));
                EXPECT_EQ(vd.stamp_nsec, (u32)ns);
            }
        }
    }
    // Past the range the reciprocal covers the plain quotient still holds.
    vdso_data vd{};
    vdso_timekeeper_values v = sample_values(1);
    v.tk_shift = 32;
    // At shift 32 this is just under 2^32 ns, about 4.29 s. The quotient no longer fits in 32
    // bits, and the cast below keeps its low word.
    v.xtime_nsec = 0xfffffffffffffff0ull;
    vdso_data_store(&vd, &v);
    EXPECT_EQ(vd.stamp_sec_fraction, (u32)(0xfffffffffffffff0ull / 1000000000ull));
}

#if defined(__powerpc__)
u64 tb_now()
{
    u32 hi, lo, hi2;
    // The two halves cannot be read at once. If the low half wraps between the reads, 1:ffffffff
    // could come out as 1:00000000, so the read repeats until the upper half is the same before
    // and after.
    do {
        asm volatile("mftbu %0; mftb %1; mftbu %2" : "=r"(hi), "=r"(lo), "=r"(hi2));
    } while (hi != hi2);
    return ((u64)hi << 32) | lo;
}

// Owns one mapping of two image pages followed by the data page. A constructor cannot report
// failure, so base stays null and each test asserts it first. vd points into the mapping and ends
// with it.
struct vdso_runner {
    u8 *base = nullptr;
    vdso_data *vd = nullptr;
    vdso_runner()
    {
        void *p = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        base = static_cast<u8 *>(p);
        std::vector<u8> img = image_copy();
        memcpy(base, img.data(), img.size());
        vdso_setup_result r;
        vdso_image_setup(base, 8192, 2, false, &r);
        // The code was written as data, so the instruction cache must be brought up to date. This
        // has to follow the setup, which also writes to the image.
        __builtin___clear_cache(reinterpret_cast<char *>(base), reinterpret_cast<char *>(base + 8192));
        vd = reinterpret_cast<vdso_data *>(base + 8192);
    }
    ~vdso_runner()
    {
        if (base)
            munmap(base, 3 * 4096);
    }
    template <typename F> F fn(const char *name)
    {
        return reinterpret_cast<F>(base + vdso_find_symbol(base, 8192, name)->st_value);
    }
};

// Nanoseconds of the sample's wall clock at a time-base value (2.5 ns per tick).
long long wall_ns(u64 cycle_last, u64 tb) { return 1000500000000ll + (long long)((tb - cycle_last) * 5 / 2); }

TEST(vdso_run, clocks_read_the_time_from_the_page)
{
    vdso_runner v;
    ASSERT_NE(v.base, nullptr);
    u64 start = tb_now();
    vdso_timekeeper_values vals = sample_values(start);
    vdso_data_store(v.vd, &vals);
    vdso_data_store_tz(v.vd, -60, 1);
    auto gettime = v.fn<int (*)(unsigned, s32 *)>("__kernel_clock_gettime");
    auto gettimeofday = v.fn<int (*)(s32 *, s32 *)>("__kernel_gettimeofday");
    s32 ts[2];
    // The clock is read between two time-base samples, so its result must lie between their
    // converted values. The 1000 ns of slack covers rounding.
    u64 before = tb_now();
    ASSERT_EQ(gettime(0, ts), 0);
    u64 after = tb_now();
    long long got = ts[0] * 1000000000ll + ts[1];
    EXPECT_GE(got, wall_ns(start, before) - 1000);
    EXPECT_LE(got, wall_ns(start, after) + 1000);
    EXPECT_LT((u32)ts[1], 1000000000u);

    before = tb_now();
    ASSERT_EQ(gettime(1, ts), 0);
    after = tb_now();
    got = ts[0] * 1000000000ll + ts[1];
    constexpr long long wtm = -901000000000ll + 300000000ll;
    EXPECT_GE(got, wall_ns(start, before) + wtm - 1000);
    EXPECT_LE(got, wall_ns(start, after) + wtm + 1000);
    EXPECT_LT((u32)ts[1], 1000000000u);

    // Coarse clocks: the stamp alone, normalised.
    ASSERT_EQ(gettime(5, ts), 0);
    EXPECT_EQ(ts[0], 1000);
    EXPECT_EQ(ts[1], 500000000);
    // 1000 - 901 is 99 s, and 500000000 + 300000000 ns stays below a second, so nothing is
    // carried.
    ASSERT_EQ(gettime(6, ts), 0);
    EXPECT_EQ(ts[0], 99);
    EXPECT_EQ(ts[1], 800000000);

    s32 tv[2], tz[2];
    EXPECT_EQ(gettimeofday(nullptr, nullptr), 0);
    before = tb_now();
    ASSERT_EQ(gettimeofday(tv, tz), 0);
    after = tb_now();
    long long us = tv[0] * 1000000ll + tv[1];
    EXPECT_GE(us, wall_ns(start, before) / 1000 - 1);
    EXPECT_LE(us, wall_ns(start, after) / 1000 + 1);
    EXPECT_EQ(tz[0], -60);
    EXPECT_EQ(tz[1], 1);

    // Never backwards over many reads.
    long long last = 0;
    int backwards = 0;
    for (int i = 0; i < 10000; i++) {
        gettime(1, ts);
        long long t = ts[0] * 1000000000ll + ts[1];
        // Equal readings are allowed, since two calls may fall on the same nanosecond.
        backwards += t < last;
        last = t;
    }
    EXPECT_EQ(backwards, 0);
}

TEST(vdso_run, answers_resolution_frequency_map_and_cpu)
{
    vdso_runner v;
    ASSERT_NE(v.base, nullptr);
    vdso_timekeeper_values vals = sample_values(tb_now());
    vdso_data_store(v.vd, &vals);
    vdso_syscall_map_set(v.vd, 20);
    auto getres = v.fn<int (*)(unsigned, s32 *)>("__kernel_clock_getres");
    s32 res[2] = {-1, -1};
    EXPECT_EQ(getres(5, res), 0);
    EXPECT_EQ(res[0], 0);
    // The coarse clock reports 10 ms, while clock 4 below reports the page's hrtimer_res of 1.
    EXPECT_EQ(res[1], 10000000);
    EXPECT_EQ(getres(4, res), 0); // no fallback below 12
    EXPECT_EQ(res[1], 1);
    EXPECT_EQ(getres(0, nullptr), 0);

    auto time = v.fn<s32 (*)(s32 *)>("__kernel_time");
    s32 t = 0;
    EXPECT_EQ(time(&t), 1000);
    EXPECT_EQ(t, 1000);

    auto tbfreq = v.fn<u64 (*)()>("__kernel_get_tbfreq");
    EXPECT_EQ(tbfreq(), 400000000u);

    auto map = v.fn<u32 *(*)(u32 *)>("__kernel_get_syscall_map");
    u32 count = 0;
    u32 *m = map(&count);
    // Numbers 0 to 440 make 441 entries, the same limit that the store test meets.
    EXPECT_EQ(count, 441u);
    EXPECT_EQ(reinterpret_cast<u8 *>(m), v.base + 8192 + VDSO_SYSCALL_MAP);
    EXPECT_EQ(m[0] & (0x80000000u >> 20), 0x80000000u >> 20);
    EXPECT_EQ(m[0] & (0x80000000u >> 17), 0u);

    auto getcpu = v.fn<int (*)(u32 *, u32 *)>("__kernel_getcpu");
    u32 cpu = 7, node = 7;
    EXPECT_EQ(getcpu(&cpu, &node), 0);
    EXPECT_EQ(cpu, 0u);
    EXPECT_EQ(node, 0u);
    EXPECT_EQ(getcpu(nullptr, nullptr), 0);
}

TEST(vdso_run, sync_dicache_makes_fresh_code_callable)
{
    vdso_runner v;
    ASSERT_NE(v.base, nullptr);
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto *code = static_cast<u32 *>(p);
    // Starting at the second word gives the flush an address that is not on a cache line boundary.
    // The end address is exclusive, and the empty range below must succeed too.
    code[1] = 0x3860002a; // li r3,42
    code[2] = 0x4e800020; // blr
    auto sync = v.fn<int (*)(unsigned long, unsigned long)>("__kernel_sync_dicache");
    EXPECT_EQ(sync((unsigned long)&code[1], (unsigned long)&code[3]), 0);
    EXPECT_EQ(sync((unsigned long)&code[1], (unsigned long)&code[1]), 0);
    auto fresh = reinterpret_cast<int (*)()>(&code[1]);
    EXPECT_EQ(fresh(), 42);
    munmap(p, 4096);
}
#endif

} // namespace
