// The image build's exception-table sort, run on a small big-endian ELF.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// Byte buffer that stores multi-byte values most significant byte first. The put methods grow it
// with zeros when a write ends past its size; get32 does not grow it, so the four bytes it reads
// must already be there.
struct be_buf {
    std::vector<uint8_t> b;
    void put32(size_t at, uint32_t v)
    {
        if (b.size() < at + 4)
            b.resize(at + 4);
        // Shifts of 24, 16, 8 and 0 give the big-endian order whatever the host's own order is:
        // 0xc0000100 is stored as c0 00 01 00.
        for (int i = 0; i < 4; i++)
            b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    void put16(size_t at, uint16_t v)
    {
        if (b.size() < at + 2)
            b.resize(at + 2);
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
    }
    uint32_t get32(size_t at) const
    {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    }
    void put_str(size_t at, const std::string &s)
    {
        if (b.size() < at + s.size() + 1)
            b.resize(at + s.size() + 1);
        std::copy(s.begin(), s.end(), b.begin() + at);
        b[at + s.size()] = 0;
    }
};

// Addresses the sections claim to be loaded at. They are separate from the file offsets below: the
// table's first byte has address 0xc0000100 but lies at offset 0x200 in the file.
constexpr uint32_t TEXT = 0xc0000000, TABLE = 0xc0000100, DATA = 0xc0001000;
// The areas must not overlap. 0x200 to 0x400 leaves room for 64 table entries of 8 bytes, and the
// symbol, string and name areas each end exactly where the next one starts.
constexpr size_t TABLE_OFF = 0x200, DATA_OFF = 0x400, SYM_OFF = 0x500, STR_OFF = 0x540,
                 SHSTR_OFF = 0x580, SH_OFF = 0x600;

// An image with the given (instruction, fix-up) pairs in its table and the
// unsorted word at DATA + 4, between two guard words.
be_buf make_image(const std::vector<std::pair<uint32_t, uint32_t>> &pairs, bool with_mark = true)
{
    be_buf f;
    f.b.assign(SH_OFF + 8 * 40, 0);
    // ELF identification: the magic, then 1 for 32-bit, 2 for big-endian and 1 for the format
    // version.
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
    std::copy(std::begin(ident), std::end(ident), f.b.begin());
    f.put16(16, 2);
    f.put16(18, 20); // PowerPC
    f.put32(20, 1);
    f.put32(24, TEXT);
    // The section headers start at SH_OFF, are 40 bytes each and number seven; index 6, set below,
    // names the section that holds the section names.
    f.put32(32, SH_OFF);
    f.put16(40, 52);
    f.put16(46, 40);
    f.put16(48, 7);
    f.put16(50, 6);
    for (size_t i = 0; i < pairs.size(); i++) {
        // Each table word holds its target minus the word's own address, so an entry must be
        // recomputed when it moves. For TEXT + 0x80 in entry 0 the word is 0xc0000080 - 0xc0000100
        // = 0xffffff80, a negative offset in wrapped unsigned arithmetic.
        uint32_t at = TABLE + 8 * static_cast<uint32_t>(i);
        f.put32(TABLE_OFF + 8 * i, pairs[i].first - at);
        f.put32(TABLE_OFF + 8 * i + 4, pairs[i].second - at - 4);
    }
    f.put32(DATA_OFF, 0xaaaaaaaa);
    f.put32(DATA_OFF + 4, 1);
    f.put32(DATA_OFF + 8, 0xbbbbbbbb);
    // The name starts at offset 1 because offset 0 of a string table is the empty name.
    f.put_str(STR_OFF + 1, with_mark ? "__ex_table_unsorted" : "__ex_table_sorted");
    // Symbol 0 stays all zero, as ELF reserves it. Symbol 1 takes the next 16 bytes: name offset
    // 1, address DATA + 4, size 4 and section 3, which is .data.
    f.put32(SYM_OFF + 16, 1);
    f.put32(SYM_OFF + 20, DATA + 4);
    f.put32(SYM_OFF + 24, 4);
    f.put16(SYM_OFF + 30, 3);
    const char *names[] = {"", ".text", "__ex_table", ".data", ".symtab", ".strtab", ".shstrtab"};
    size_t name_at[7], at = 1;
    for (int i = 1; i < 7; i++) {
        // Remembers where each name lands for the headers below. The steps include the closing
        // zero: ".text" is at 1, "__ex_table" at 7 and ".data" at 18.
        name_at[i] = at;
        f.put_str(SHSTR_OFF + at, names[i]);
        at += std::string(names[i]).size() + 1;
    }
    struct { uint32_t type, addr, off, size, link, entsize; } sh[7] = {
        {0, 0, 0, 0, 0, 0},
        {1, TEXT, 0x100, 0x100, 0, 0},
        {1, TABLE, TABLE_OFF, 8 * static_cast<uint32_t>(pairs.size()), 0, 0},
        {1, DATA, DATA_OFF, 12, 0, 0},
        {2, 0, SYM_OFF, 32, 5, 16},
        {3, 0, STR_OFF, 0x40, 0, 0},
        {3, 0, SHSTR_OFF, 0x80, 0, 0},
    };
    // Header 0 is skipped and stays zero, the null section. Header fields without a put here, such
    // as the flags and the alignment, stay zero too.
    for (int i = 1; i < 7; i++) {
        size_t h = SH_OFF + 40 * i;
        f.put32(h, static_cast<uint32_t>(name_at[i]));
        f.put32(h + 4, sh[i].type);
        f.put32(h + 12, sh[i].addr);
        f.put32(h + 16, sh[i].off);
        f.put32(h + 20, sh[i].size);
        f.put32(h + 24, sh[i].link);
        f.put32(h + 36, sh[i].entsize);
    }
    return f;
}

// status is what std::system returned, so 0 means the command ran and succeeded. image is the file
// as it stood after the run.
struct run_result {
    int status;
    be_buf image;
};

// Runs the script on a temporary copy and reads the same path back, since the script edits the
// file in place. The checks are EXPECT because gtest's ASSERT needs a function that returns void.
run_result run_script(const be_buf &in)
{
    char path[] = "/tmp/morvu-extable-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, in.b.data(), in.b.size()), static_cast<ssize_t>(in.b.size()));
    close(fd);
    std::string cmd = std::string("python3 ") + MORVU_ROOT + "/tools/sort-extable.py " + path +
                      " 2>/dev/null";
    int status = std::system(cmd.c_str());
    std::ifstream is(path, std::ios::binary);
    be_buf out;
    out.b.assign(std::istreambuf_iterator<char>(is), {});
    unlink(path);
    return {status, out};
}

// Undoes the relative encoding: the word's address plus its content, with unsigned wrap for
// negative offsets. The fix-up word lies 4 bytes further on, hence the extra 4 in entry_fixup.
uint32_t entry_insn(const be_buf &f, size_t i) { return TABLE + 8 * uint32_t(i) + f.get32(TABLE_OFF + 8 * i); }
uint32_t entry_fixup(const be_buf &f, size_t i)
{
    return TABLE + 8 * uint32_t(i) + 4 + f.get32(TABLE_OFF + 8 * i + 4);
}

} // namespace

TEST(sort_extable, sorts_descending_entries_and_clears_only_the_mark)
{
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // Instructions run downwards while the fix-ups jump about (0xf0, 0xd4, 0xec and so on past
    // TEXT), so a sort that moved one without the other would show.
    for (uint32_t i = 0; i < 20; i++)
        pairs.push_back({TEXT + 0x80 - 4 * i, TEXT + 0xf0 - (i * 7 % 13) * 4});
    // A far instruction: offsets of both signs.
    pairs.push_back({0xc0f00000, 0xc0000004});
    be_buf in = make_image(pairs);
    run_result r = run_script(in);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.image.b.size(), in.b.size());
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (size_t i = 0; i < pairs.size(); i++) {
        got.push_back({entry_insn(r.image, i), entry_fixup(r.image, i)});
        if (i) {
            EXPECT_LT(got[i - 1].first, got[i].first) << i;
        }
    }
    // The instruction addresses are all different, so sorting the pairs orders them by
    // instruction. Equality then shows that both offsets of each entry were recomputed for its new
    // place.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(got, pairs);
    EXPECT_EQ(r.image.get32(DATA_OFF + 4), 0u);
    EXPECT_EQ(r.image.get32(DATA_OFF), 0xaaaaaaaau);
    EXPECT_EQ(r.image.get32(DATA_OFF + 8), 0xbbbbbbbbu);
    // Outside the table and the mark nothing changed.
    for (size_t i = 0; i < in.b.size(); i++)
        if (i < TABLE_OFF || (i >= TABLE_OFF + 8 * pairs.size() && (i < DATA_OFF + 4 || i >= DATA_OFF + 8))) {
            ASSERT_EQ(r.image.b[i], in.b[i]) << i;
        }
}

TEST(sort_extable, empty_table_only_clears_the_mark_and_a_missing_mark_fails)
{
    run_result r = run_script(make_image({}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.image.get32(DATA_OFF + 4), 0u);
    // The two entries are out of order on purpose: the byte comparison below would also catch a
    // script that sorted the table before it noticed the missing symbol.
    be_buf in = make_image({{TEXT + 8, TEXT}, {TEXT + 4, TEXT}}, false);
    r = run_script(in);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.image.b, in.b);
}
