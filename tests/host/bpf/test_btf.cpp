// Type-information loading over hand-built blobs: the header and layout
// checks, the string section, every kind's checks, resolution with its
// depth and loop limits, the log lines and the size queries.
#include "bpf/bpf_asm.h"
#include "bpf/btf_blob.h"
#include <morvu/bpf.h>
#include <morvu/btf_check.h>
#include <morvu/errno.h>

using namespace bpf_asm;
using namespace btf_test;

namespace {

// Builds small type blobs record by record, turns them into bytes and feeds those to the loader,
// then compares the error code, the log text and the loaded tables with what each rule demands. A
// blob hands out ids in the order records are added, from 1, with 0 standing for void, so literal
// ids in the cases depend on that order. Many rules are table rows whose function damages a good
// image or builds a bad one, and the loops give every row a fresh blob and result.
struct btf_load : bpf_env {};

// Gives the header tests a blob that loads as it stands, so an error after an edit comes from that
// edit alone.
blob one_int()
{
    blob b;
    b.int_("int", 4, 32, BTF_INT_SIGNED);
    return b;
}

TEST_F(btf_load, a_good_blob_and_its_log)
{
    blob b;
    const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);
    const u32 p = b.ref(BTF_KIND_PTR, i);
    // The pointer at bit 32 ends at bit 64, exactly the 8 bytes of the struct, because pointers
    // take four bytes on this target.
    b.struct_("pair", 8, {{"a", i, 0}, {"p", p, 32}});
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    EXPECT_EQ(r.b->nr_types, 3u);
    EXPECT_NE(r.log.find("magic: 0xeb9f\nversion: 1\nflags: 0x0\nhdr_len: 24\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[1] INT int size=4 bits_offset=0 nr_bits=32 encoding=SIGNED\n"), std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("[2] PTR (anon) type_id=1\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[3] STRUCT pair size=8 vlen=2\n\ta type_id=1 bits_offset=0\n\tp type_id=2 bits_offset=32\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(btf_type_lookup(r.b, 0), &btf_void_record);
    EXPECT_EQ(btf_type_lookup(r.b, 4), nullptr);
    EXPECT_STREQ(btf_name_at(r.b, btf_type_lookup(r.b, 3)->name_off), "pair");
    EXPECT_EQ(btf_name_at(r.b, 1000), nullptr);
    EXPECT_STREQ(btf_name_or_anon(r.b, 0), "(anon)");
    EXPECT_STREQ(btf_name_or_anon(r.b, 1000), "(invalid-name-offset)");
    // The first byte of a blob's header reads as eb on this byte order.
    const auto bytes = b.bytes();
    u16 magic;
    memcpy(&magic, bytes.data(), 2);
    EXPECT_EQ(magic, 0xeb9f);
}

// The functions capture nothing, so they convert to plain function pointers and can use only the
// vector passed in. msg need only occur somewhere in the log.
struct header_case {
    const char *what;
    void (*edit)(std::vector<u8> &);
    int err;
    const char *msg;
};

TEST_F(btf_load, header_and_layout)
{
    // Seven bytes stop one short of the end of hdr_len, which occupies bytes 4 to 7; a hdr_len one
    // larger than the data passes that check and fails the next. An image cut to 24 bytes has a
    // whole header and nothing behind it. An unknown version or flag gives -ENOTSUPP rather than
    // -EINVAL.
    static const header_case cases[] = {
        {"short of hdr_len", [](std::vector<u8> &v) { v.resize(7); }, -EINVAL, "hdr_len not found"},
        {"hdr_len past the data", [](std::vector<u8> &v) { header(v)->hdr_len = (u32)v.size() + 1; }, -EINVAL,
         "btf_header not found"},
        {"bad magic", [](std::vector<u8> &v) { header(v)->magic = 0x9feb; }, -EINVAL, "Invalid magic"},
        {"version 2", [](std::vector<u8> &v) { header(v)->version = 2; }, -ENOTSUPP, "Unsupported version"},
        {"flags", [](std::vector<u8> &v) { header(v)->flags = 1; }, -ENOTSUPP, "Unsupported flags"},
        {"header only", [](std::vector<u8> &v) { v.resize(24); }, -EINVAL, "No data"},
        {"strings first, tiling",
         [](std::vector<u8> &v) {
             // Swapping the two sections still covers the data with no gap or overlap, so the rule
             // that strings come last is what refuses it.
             btf_header *h = header(v);
             h->type_off = h->str_len;
             h->str_off = 0;
         },
         -EINVAL, "String section is not at the end"},
        {"a gap",
         [](std::vector<u8> &v) {
             // The new last byte keeps the shifted strings ending exactly at the end of the data,
             // leaving one uncovered byte between the sections. header(v) must be taken after
             // push_back, which can move the vector's storage.
             v.push_back(0);
             header(v)->str_off += 1;
         },
         -EINVAL, "Unsupported section found"},
        {"an overlap", [](std::vector<u8> &v) { header(v)->type_len += 1; }, -EINVAL, "Section overlap found"},
        {"offset past the data", [](std::vector<u8> &v) { header(v)->str_off += 100; }, -EINVAL,
         "Invalid section offset"},
        {"sections too long",
         [](std::vector<u8> &v) {
             header(v)->str_len += 1;
         },
         -EINVAL, "Total section length too long"},
        {"short sections",
         [](std::vector<u8> &v) {
             v.push_back(0);
         },
         -EINVAL, "Unsupported section found"},
        {"strings not ending in NUL", [](std::vector<u8> &v) { v.back() = 'x'; }, -EINVAL, "Invalid string section"},
        {"strings not starting with NUL", [](std::vector<u8> &v) { v[24 + header(v)->str_off] = 'x'; }, -EINVAL,
         "Invalid string section"},
        {"non-zero header tail", [](std::vector<u8> &v) { v[30] = 1; }, -E2BIG, "Unsupported btf_header"},
    };
    for (const header_case &c : cases) {
        blob b = one_int();
        // Byte 30 is header tail only when the header is 32 bytes long. The other rows need 24,
        // since the row that overwrites the first string byte indexes from there.
        auto bytes = b.bytes(strcmp(c.what, "non-zero header tail") ? 24 : 32);
        c.edit(bytes);
        load_result r;
        parse(r, bytes);
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_NE(r.log.find(c.msg), std::string::npos) << c.what << ": " << r.log;
        EXPECT_EQ(r.b, nullptr) << c.what;
    }
}

TEST_F(btf_load, header_lengths_and_minimal_sections)
{
    blob b = one_int();
    load_result padded;
    parse(padded, b.bytes(32));
    EXPECT_EQ(padded.err, 0) << padded.log;
    EXPECT_NE(padded.log.find("hdr_len: 32\n"), std::string::npos);

    // Only the empty name: a pointer to void needs no other.
    blob nul;
    nul.ref(BTF_KIND_PTR, 0);
    load_result r;
    parse(r, nul.bytes());
    EXPECT_EQ(r.err, 0) << r.log;

    // Two bytes of strings before an empty type section at offset 2.
    auto make = [](u32 type_off, u32 str_len) {
        std::vector<u8> v(24 + str_len, 0);
        // The fields are magic, version, flags, header length, then offset and length of the types
        // and of the strings. The zero fill makes the strings valid, as they begin and end with
        // NUL.
        btf_header h = {BTF_MAGIC, 1, 0, 24, type_off, 0, 0, str_len};
        memcpy(v.data(), &h, 24);
        return v;
    };
    load_result unaligned, none;
    parse(unaligned, make(2, 2));
    EXPECT_EQ(unaligned.err, -EINVAL);
    EXPECT_NE(unaligned.log.find("Unaligned type_off"), std::string::npos) << unaligned.log;
    parse(none, make(0, 1));
    EXPECT_EQ(none.err, -EINVAL);
    EXPECT_NE(none.log.find("No type found"), std::string::npos) << none.log;
}

TEST_F(btf_load, a_full_log_fails_the_load)
{
    blob b;
    // Each type line is about 60 characters, so twenty need some 1200 and overflow 128 bytes but
    // not 65536. The blob itself is valid, which the larger log proves.
    for (int i = 0; i < 20; i++)
        b.int_("int", 4, 32, BTF_INT_SIGNED);
    load_result small, large;
    parse(small, b.bytes(), 1, 128);
    EXPECT_EQ(small.err, -ENOSPC);
    EXPECT_EQ(small.log.size(), 127u);
    parse(large, b.bytes(), 1, 1 << 16);
    EXPECT_EQ(large.err, 0);
    // Without a log nothing can fill up.
    load_result quiet;
    parse(quiet, b.bytes(), 0, 0);
    EXPECT_EQ(quiet.err, 0);
}

// The command's own checks before anything is parsed.
TEST_F(btf_load, command_arguments)
{
    // One byte beyond the limit, so the row that asks for too much still points at that much
    // memory.
    std::vector<u8> big(BTF_MAX_SIZE + 1, 0);
    char logbuf[256] = {};
    // Fills the command by byte offset: data pointer at 0, log buffer at 8, data size at 16, log
    // size at 20 and level at 24.
    auto attr = [&](u32 size, u32 level, u32 log_size, bool with_buf) {
        bpf_cmd_attr a = {};
        bpf_attr_set_u64(&a, 0, (u64)(uintptr_t)big.data());
        bpf_attr_set_u64(&a, 8, with_buf ? (u64)(uintptr_t)logbuf : 0);
        bpf_attr_set_u32(&a, 16, size);
        bpf_attr_set_u32(&a, 20, log_size);
        bpf_attr_set_u32(&a, 24, level);
        return a;
    };
    // Level, log size and buffer must be given together or all left out, and a row with only two
    // of the three is refused. The row with none fails later, in the parser, with the same
    // -EINVAL.
    struct {
        bpf_cmd_attr a;
        long err;
        const char *what;
    } cases[] = {
        {attr(BTF_MAX_SIZE + 1, 1, 256, true), -E2BIG, "one byte too large"},
        {attr(BTF_MAX_SIZE, 0, 0, false), -EINVAL, "largest size parsed (all zero: bad magic)"},
        {attr(100, 1, 127, true), -EINVAL, "log of 127 bytes"},
        {attr(100, 8, 256, true), -EINVAL, "level 8 from user space"},
        {attr(100, 1, 0, true), -EINVAL, "a level with no room"},
        {attr(100, 0, 256, true), -EINVAL, "room with no level"},
        {attr(100, 1, 256, false), -EINVAL, "no buffer"},
    };
    for (auto &c : cases) {
        logbuf[0] = 0;
        EXPECT_EQ(btf_load_from_user(&c.a), c.err) << c.what;
        EXPECT_EQ(logbuf[0], 0) << c.what << ": nothing logged";
    }
    // The largest size reaches the parser, whose log says why.
    bpf_cmd_attr a = attr(BTF_MAX_SIZE, 1, 256, true);
    EXPECT_EQ(btf_load_from_user(&a), -EINVAL);
    EXPECT_NE(strstr(logbuf, "Invalid magic"), nullptr) << logbuf;
}

struct kind_case {
    const char *what;
    void (*build)(blob &);
    int err;
    const char *msg;
};

// Every kind's checks, in a table of (blob, error, log line).
TEST_F(btf_load, kind_checks)
{
    // rec writes name offset, info word and size or type; word appends one raw word. The info word
    // holds the count in its low 16 bits and the kind from bit 24, so PTR with bit 16 set prints
    // as 2010000. An int's data word has encoding, offset and width from bits 24, 16 and 0:
    // 0x10000020 is a 32-bit int with a bit set above the encoding. At offset 1, 128 bits reach
    // 129, one over the limit.
    static const kind_case cases[] = {
        {"INT vlen", [](blob &b) { b.rec(b.str("i"), info(BTF_KIND_INT, 1), 4), b.word(32); }, -EINVAL,
         "[1] INT i size=4 bits_offset=0 nr_bits=32 encoding=(none) vlen != 0"},
        {"INT kind_flag", [](blob &b) { b.rec(b.str("i"), info(BTF_KIND_INT, 0, true), 4), b.word(32); }, -EINVAL,
         "Invalid btf_info kind_flag"},
        {"INT short", [](blob &b) { b.rec(b.str("i"), info(BTF_KIND_INT), 4); }, -EINVAL,
         "[1] INT i meta_left:0 meta_needed:4"},
        {"INT data bits", [](blob &b) { b.rec(b.str("i"), info(BTF_KIND_INT), 4), b.word(0x10000020); }, -EINVAL,
         "[1] INT i Invalid int_data:10000020"},
        {"INT 128 bits at 1", [](blob &b) { b.int_("i", 16, 128, 0, 1); }, -EINVAL, "nr_bits exceeds 128"},
        {"INT wider than size", [](blob &b) { b.int_("i", 4, 33); }, -EINVAL, "nr_bits exceeds type_size"},
        {"INT encoding 3", [](blob &b) { b.int_("i", 4, 32, 3); }, -ENOTSUPP, "Unsupported encoding"},
        {"bad info bits", [](blob &b) { b.rec(0, info(BTF_KIND_PTR) | 0x10000, 0); }, -EINVAL,
         "[1] Invalid btf_info:2010000"},
        {"kind 0", [](blob &b) { b.rec(0, 0, 0); }, -EINVAL, "[1] Invalid kind:0"},
        {"name offset", [](blob &b) { b.rec(500, info(BTF_KIND_PTR), 0); }, -EINVAL, "[1] Invalid name_offset:500"},
        {"short record", [](blob &b) { b.word(0); }, -EINVAL, "[1] meta_left:4 meta_needed:12"},
        {"named PTR", [](blob &b) { b.ref(BTF_KIND_PTR, 0, "p"); }, -EINVAL, "[1] PTR p type_id=0 Invalid name"},
        {"unnamed TYPEDEF", [](blob &b) { b.ref(BTF_KIND_TYPEDEF, 0); }, -EINVAL, "Invalid name"},
        {"TYPEDEF bad name", [](blob &b) { b.ref(BTF_KIND_TYPEDEF, 0, "1x"); }, -EINVAL, "Invalid name"},
        {"CONST far id", [](blob &b) { b.ref(BTF_KIND_CONST, 0x100000); }, -EINVAL, "Invalid type_id"},
        {"ARRAY named",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             b.rec(b.str("a"), info(BTF_KIND_ARRAY), 0);
             // Elem type, index type and count, appended by hand because array() takes no name.
             b.types.insert(b.types.end(), {i, i, 1});
         },
         -EINVAL, "[2] ARRAY a type_id=1 index_type_id=1 nr_elems=1 Invalid name"},
        {"ARRAY elem 0", [](blob &b) { b.int_("int", 4, 32), b.array(0, 1, 1); }, -EINVAL, "Invalid elem"},
        {"ARRAY index 0", [](blob &b) { b.int_("int", 4, 32), b.array(1, 0, 1); }, -EINVAL, "Invalid index"},
        {"ARRAY index not int",
         [](blob &b) {
             b.int_("int", 4, 32);
             const u32 p = b.ref(BTF_KIND_PTR, 1);
             b.array(1, p, 1);
         },
         -EINVAL, "[3] ARRAY (anon) type_id=1 index_type_id=2 nr_elems=1 Invalid index"},
        {"ARRAY of 3-bit int",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             // The int fills only 3 bits of its one byte, which is refused for array elements. It
             // is evaluated as an argument and so gets its id before the array.
             b.array(b.int_("bits", 1, 3), i, 4);
         },
         -EINVAL, "Invalid array of int"},
        {"ARRAY over 4 GiB",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             // 4 bytes times 0x40000000 is 0x100000000, one more than 32 bits can hold.
             b.array(i, i, 0x40000000);
         },
         -EINVAL, "Array size overflows U32_MAX"},
        {"STRUCT member past the end",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             // The array has no elements and needs no room, but bit 40 lies past the struct's 32
             // bits. At bit 32 the same member is accepted, as the next test shows.
             b.struct_("s", 4, {{"a", i, 0}, {"z", b.array(i, i, 0), 40}});
         },
         -EINVAL, "\tz type_id=2 bits_offset=40 Member bits_offset exceeds its struct size"},
        {"UNION member at 8",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             b.struct_("u", 4, {{"a", i, 8}}, false, BTF_KIND_UNION);
         },
         -EINVAL, "Invalid member bits_offset"},
        {"STRUCT members out of order",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             b.struct_("s", 8, {{"a", i, 32}, {"b", i, 0}});
         },
         -EINVAL, "\tb type_id=1 bits_offset=0 Invalid member bits_offset"},
        {"STRUCT member of void", [](blob &b) { b.struct_("s", 4, {{"a", 0, 0}}); }, -EINVAL, "Invalid type_id"},
        {"STRUCT member of a FUNC_PROTO",
         [](blob &b) {
             const u32 p = b.proto(0, {});
             b.struct_("s", 4, {{"a", p, 0}});
         },
         -EINVAL, "[2] STRUCT s size=4 vlen=1\n\ta type_id=1 bits_offset=0 Invalid member"},
        {"STRUCT member too large",
         [](blob &b) {
             const u32 i = b.int_("long", 8, 64);
             b.struct_("s", 4, {{"a", i, 0}});
         },
         -EINVAL, "Member exceeds struct_size"},
        {"STRUCT pointer member unaligned",
         [](blob &b) {
             const u32 p = b.ref(BTF_KIND_PTR, 0);
             // There is room for the pointer, which would end at bit 36 of 64; only its start
             // inside a byte is refused.
             b.struct_("s", 8, {{"a", p, 4}});
         },
         -EINVAL, "Member is not byte aligned"},
        {"STRUCT kflag bitfield over its int",
         [](blob &b) {
             const u32 i = b.int_("char", 1, 8);
             // With the flag set, a member's offset word has the bitfield width in its top 8 bits
             // and the bit offset below. This is width 9 at offset 0, too wide for the 8-bit char.
             b.struct_("s", 4, {{"a", i, 9u << 24}}, true);
         },
         -EINVAL, "\ta type_id=1 bitfield_size=9 bits_offset=0 Invalid member bitfield_size"},
        {"STRUCT kflag on a pointer",
         [](blob &b) {
             const u32 p = b.ref(BTF_KIND_PTR, 0);
             b.struct_("s", 4, {{"a", p, 3u << 24}}, true);
         },
         -EINVAL, "Invalid member bitfield_size"},
        {"STRUCT int member bits past the end",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             b.struct_("s", 4, {{"a", i, 4}});
         },
         -EINVAL, "Member exceeds struct_size"},
        {"ENUM size 3", [](blob &b) { b.enum_("e", 3, {{"A", 1}}); }, -EINVAL, "[1] ENUM e size=3 vlen=1 Unexpected size"},
        {"ENUM unnamed entry", [](blob &b) { b.enum_("e", 4, {{"", 1}}); }, -EINVAL, "Invalid name"},
        {"FWD with a type", [](blob &b) { b.rec(b.str("f"), info(BTF_KIND_FWD), 1); }, -EINVAL, "type != 0"},
        {"FUNC linkage 2",
         [](blob &b) {
             const u32 p = b.proto(0, {});
             b.rec(b.str("f"), info(BTF_KIND_FUNC, 2), p);
         },
         -EINVAL, "Invalid func linkage"},
        {"FUNC of a non-prototype",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             b.rec(b.str("f"), info(BTF_KIND_FUNC), i);
         },
         -EINVAL, "[2] FUNC f type_id=1 Invalid type_id"},
        {"FUNC with an unnamed argument",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             // A bare prototype may leave arguments unnamed, but the FUNC that refers to it may
             // not, so the error is reported on record 3.
             const u32 p = b.proto(i, {{"", i}});
             b.rec(b.str("f"), info(BTF_KIND_FUNC), p);
         },
         -EINVAL, "[3] FUNC f type_id=2 Invalid arg#1"},
        {"FUNC_PROTO named vararg",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             // Type 0 in the last place stands for variable arguments and must carry no name;
             // giving it one makes it a bad second argument.
             b.proto(i, {{"a", i}, {"b", 0}});
         },
         -EINVAL, "[2] FUNC_PROTO (anon) return=1 args=(1 a, vararg) Invalid arg#2"},
        {"FUNC_PROTO returns a FUNC_PROTO",
         [](blob &b) {
             const u32 p = b.proto(0, {});
             b.proto(p, {});
         },
         -EINVAL, "Invalid return type"},
        {"VAR of void", [](blob &b) { b.var("v", 0); }, -EINVAL, "[1] VAR v type_id=0 linkage=0 Invalid type_id"},
        {"VAR linkage 2", [](blob &b) { b.var("v", 1, 2); }, -EINVAL, "Linkage not supported"},
        {"VAR of a FWD",
         [](blob &b) {
             b.rec(b.str("f"), info(BTF_KIND_FWD), 0);
             b.var("v", 1);
         },
         -EINVAL, "[2] VAR v type_id=1 linkage=0 Invalid type_id"},
        {"DATASEC size 0",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             const u32 v = b.var("x", i);
             b.datasec(".bss", 0, {{v, 0, 4}});
         },
         -EINVAL, "[3] DATASEC .bss size=0 vlen=1 size == 0"},
        {"DATASEC vlen 0", [](blob &b) { b.datasec(".bss", 4, {}); }, -EINVAL, "vlen == 0"},
        {"DATASEC overlap",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             const u32 v = b.var("x", i);
             // The first entry ends at 0 + 4 = 4, so the second may not start at 2.
             b.datasec(".data", 8, {{v, 0, 4}, {v, 2, 4}});
         },
         -EINVAL, "\t type_id=2 offset=2 size=4 Invalid offset"},
        {"DATASEC sizes past the section",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             const u32 v = b.var("x", i);
             // 0x80000000 + 0x70000001 is 0xf0000001, one more than the section's size, so the
             // total is what is refused.
             b.datasec(".data", 0xf0000000, {{v, 0x80000000, 0x80000000}, {v, 0, 0x70000001}});
         },
         -EINVAL, "Invalid btf_info size"},
        {"DATASEC entry past the section",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             const u32 v = b.var("x", i);
             b.datasec(".data", 8, {{v, 6, 4}});
         },
         -EINVAL, "Invalid offset+size"},
        {"DATASEC of a non-VAR",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             b.datasec(".data", 8, {{i, 0, 4}});
         },
         -EINVAL, "Not a VAR kind member"},
        {"DATASEC entry smaller than its VAR",
         [](blob &b) {
             const u32 i = b.int_("long", 8, 64);
             const u32 v = b.var("x", i);
             // The entry fits its section; the mismatch shows only once the variable's type is
             // resolved to 8 bytes.
             b.datasec(".data", 8, {{v, 0, 4}});
         },
         -EINVAL, "\t type_id=2 offset=0 size=4 Invalid size"},
    };
    for (const kind_case &c : cases) {
        blob b;
        c.build(b);
        load_result r;
        parse(r, b.bytes());
        EXPECT_EQ(r.err, c.err) << c.what << ": " << r.log;
        EXPECT_NE(r.log.find(c.msg), std::string::npos) << c.what << ": " << r.log;
    }
}

TEST_F(btf_load, accepted_shapes)
{
    static const kind_case cases[] = {
        {"zero-length array at the end",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32);
             b.struct_("s", 4, {{"a", i, 0}, {"z", b.array(i, i, 0), 32}});
         },
         0, ""},
        {"struct holding a pointer to itself",
         [](blob &b) {
             // The struct refers to id 2 before that record exists. The cycle is allowed because
             // the pointer's own size does not depend on the struct.
             b.struct_("node", 4, {{"next", 2, 0}});
             b.ref(BTF_KIND_PTR, 1);
         },
         0, ""},
        {"const void and typedef void",
         [](blob &b) {
             b.ref(BTF_KIND_CONST, 0);
             b.ref(BTF_KIND_TYPEDEF, 0, "nothing");
             b.ref(BTF_KIND_PTR, 1);
         },
         0, ""},
        {"a pointer to a prototype and a forward",
         [](blob &b) {
             b.ref(BTF_KIND_PTR, b.proto(0, {}));
             b.ref(BTF_KIND_PTR, b.rec(b.str("later"), info(BTF_KIND_FWD, 0, true), 0));
         },
         0, ""},
        {"bitfields in a kflag struct",
         [](blob &b) {
             const u32 i = b.int_("unsigned int", 4, 32);
             const u32 e = b.enum_("e", 4, {{"A", 0}});
             // a takes bits 0 to 2, b bits 3 to 7 and c bits 8 to 11.
             b.struct_("s", 4, {{"a", i, 3u << 24}, {"b", i, 5u << 24 | 3}, {"c", e, 4u << 24 | 8}}, true);
         },
         0, ""},
        {"a global variable in a section",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);
             const u32 c = b.ref(BTF_KIND_CONST, i);
             const u32 v = b.var("counter", c, 1);
             // The entry covers the last 4 of 8 bytes, so a section may begin with an unused
             // stretch.
             b.datasec(".data", 8, {{v, 4, 4}});
         },
         0, ""},
        {"a function and its vararg prototype",
         [](blob &b) {
             const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);
             const u32 p = b.proto(i, {{"fmt", b.ref(BTF_KIND_PTR, i)}, {"", 0}});
             b.rec(b.str("printish"), info(BTF_KIND_FUNC, 1), p);
         },
         0, ""},
    };
    for (const kind_case &c : cases) {
        blob b;
        c.build(b);
        load_result r;
        parse(r, b.bytes());
        EXPECT_EQ(r.err, 0) << c.what << ": " << r.log;
    }
}

// A chain of n qualifiers ending at an int, starting at id first.
void chain(blob &b, u32 n)
{
    // Ids are worked out ahead: qualifier k gets first + k and points at the next one. With an
    // empty blob and n = 2 that is 1 to 2 to 3, where 3 is the int added after the loop.
    const u32 first = b.count + 1;
    for (u32 k = 0; k < n; k++)
        b.ref(BTF_KIND_CONST, first + k + 1);
    b.int_("int", 4, 32);
}

TEST_F(btf_load, resolution_depth_and_loops)
{
    // The struct and 31 qualifiers use all 32 levels; one more is too deep. The final int takes no
    // level of its own, which the chains without a struct confirm: 32 pass and 33 fail.
    for (u32 n : {31u, 32u}) {
        blob b;
        b.struct_("s", 4, {{"a", 2, 0}});
        chain(b, n);
        load_result r;
        parse(r, b.bytes());
        if (n == 31) {
            EXPECT_EQ(r.err, 0) << r.log;
        } else {
            EXPECT_EQ(r.err, -E2BIG);
            EXPECT_NE(r.log.find("[1] STRUCT s size=4 vlen=1 Exceeded max resolving depth:32\n"),
                      std::string::npos)
                << r.log;
        }
    }
    for (u32 n : {32u, 33u}) {
        blob b;
        chain(b, n);
        load_result r;
        parse(r, b.bytes());
        EXPECT_EQ(r.err, n == 32 ? 0 : -E2BIG) << n << ": " << r.log;
    }
    blob loop;
    loop.ref(BTF_KIND_TYPEDEF, 2, "a");
    loop.ref(BTF_KIND_TYPEDEF, 1, "b");
    load_result lr;
    parse(lr, loop.bytes());
    EXPECT_EQ(lr.err, -EEXIST);
    EXPECT_NE(lr.log.find("[1] TYPEDEF a type_id=2 Loop detected\n"), std::string::npos) << lr.log;

    blob self;
    // Nothing in this cycle but the pointer itself, so it never reaches a real type, unlike the
    // self-referring struct accepted above.
    self.ref(BTF_KIND_PTR, 1);
    load_result sr;
    parse(sr, self.bytes());
    EXPECT_EQ(sr.err, -EEXIST);
    EXPECT_NE(sr.log.find("Loop detected"), std::string::npos);
}

TEST_F(btf_load, resolution_results_and_size_queries)
{
    blob b;
    const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED); // 1
    const u32 c = b.ref(BTF_KIND_CONST, i);              // 2
    const u32 inner = b.array(c, i, 2);                 // 3
    const u32 outer = b.array(inner, i, 3);             // 4
    const u32 td = b.ref(BTF_KIND_TYPEDEF, outer, "grid"); // 5
    const u32 p = b.ref(BTF_KIND_PTR, c);               // 6
    const u32 proto = b.proto(i, {{"x", i}});           // 7
    const u32 fp = b.ref(BTF_KIND_PTR, proto);          // 8
    // The member list is evaluated before struct_ runs, so the nested int is added ahead of the
    // struct. The checks use the returned s rather than a number.
    const u32 s = b.struct_("s", 16, {{"a", i, 0}, {"b", b.int_("unsigned int", 4, 32), 32}, {"c", c, 64}},
                            false); // 9 (10 is its unsigned int)
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    const btf *bt = r.b;
    // A resolved id skips qualifiers: the const gives the int, and so does the array of const.
    // Array sizes multiply up as 2 * 4 = 8 and 3 * 8 = 24. A struct needs no target, so its entry
    // stays 0.
    EXPECT_EQ(bt->resolved_ids[c], i);
    EXPECT_EQ(bt->resolved_ids[inner], i);
    EXPECT_EQ(bt->resolved_sizes[inner], 8u);
    EXPECT_EQ(bt->resolved_sizes[outer], 24u);
    EXPECT_EQ(bt->resolved_ids[td], outer);
    EXPECT_EQ(bt->resolved_ids[s], 0u);

    // id goes in as the typedef and comes back as the array it stands for, so it has to be set
    // again before each query.
    u32 id = td, size = 0;
    EXPECT_EQ(btf_sized_type_of(bt, &id, &size), btf_type_lookup(bt, outer));
    EXPECT_EQ(id, outer);
    EXPECT_EQ(size, 24u);
    id = p;
    EXPECT_NE(btf_sized_type_of(bt, &id, &size), nullptr);
    EXPECT_EQ(size, 4u);
    id = proto;
    EXPECT_EQ(btf_sized_type_of(bt, &id, &size), nullptr);

    const btf_type_record *elem = nullptr;
    u32 elem_id = 0, nelems = 0, tid = 0;
    // Nested arrays are flattened to 3 * 2 = 6 elements. elem is the int with its qualifier
    // removed, while elem_id keeps the const's id.
    EXPECT_EQ(btf_resolved_size_full(bt, btf_type_lookup(bt, td), &size, &elem, &elem_id, &nelems, &tid),
              btf_type_lookup(bt, outer));
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(nelems, 6u);
    EXPECT_EQ(elem, btf_type_lookup(bt, i));
    EXPECT_EQ(elem_id, c);
    EXPECT_EQ(tid, i) << "the last qualifier's target";
    // Failure here is an error encoded in the pointer, not null, so a null test would miss it.
    EXPECT_TRUE(IS_ERR(btf_resolved_size_of(bt, btf_type_lookup(bt, proto), &size)));

    u32 res = 0;
    EXPECT_EQ(btf_skip_modifiers(bt, td, &res), btf_type_lookup(bt, outer));
    EXPECT_EQ(btf_pointee_of(bt, p, &res), btf_type_lookup(bt, i));
    EXPECT_EQ(res, i);
    EXPECT_EQ(btf_pointee_of(bt, i, nullptr), nullptr);
    // For a pointer to a prototype this returns the prototype; for p, which leads to an int, it
    // returns null.
    EXPECT_EQ(btf_type_strip_modifiers(bt, fp), btf_type_lookup(bt, proto));
    EXPECT_EQ(btf_type_strip_modifiers(bt, p), nullptr);
    EXPECT_EQ(btf_type_find_by_name_kind(bt, "grid", BTF_KIND_TYPEDEF), (int)td);
    EXPECT_EQ(btf_type_find_by_name_kind(bt, "grid", BTF_KIND_STRUCT), -ENOENT);

    const btf_type_record *st = btf_type_lookup(bt, s);
    const btf_member *m = btf_members_of(st);
    // The last two arguments are the byte offset and size a caller expects. Members store bits, so
    // the one at 32 matches byte 4 and the one at 64 matches byte 8.
    EXPECT_TRUE(btf_member_is_plain_int(bt, st, &m[0], 0, 4));
    EXPECT_FALSE(btf_member_is_plain_int(bt, st, &m[0], 4, 4));
    EXPECT_TRUE(btf_member_is_plain_int(bt, st, &m[1], 4, 4));
    EXPECT_TRUE(btf_member_is_plain_int(bt, st, &m[2], 8, 4)) << "through its qualifier";
    EXPECT_FALSE(btf_member_is_plain_int(bt, st, &m[2], 8, 8));
    EXPECT_TRUE(btf_int_is_regular(btf_type_lookup(bt, i)));
    EXPECT_TRUE(btf_is_void_record(btf_type_lookup(bt, 0)));
}

TEST_F(btf_load, info_copies_what_fits)
{
    blob b = one_int();
    load_result r;
    const auto bytes = b.bytes();
    parse(r, bytes);
    ASSERT_EQ(r.err, 0);
    r.b->id = 77;
    // Three fields, 8 + 4 + 4 = 16 bytes, in the order the query expects. That is why 16 is
    // reported as used although the caller offers 100.
    struct {
        u64 ptr;
        u32 size;
        u32 id;
    } rec = {};
    std::vector<u8> out(bytes.size(), 0xcc);
    rec.ptr = (u64)(uintptr_t)out.data();
    // On entry this is the room in out; afterwards it holds the full blob size, so a caller can
    // see that 10 bytes were too few.
    rec.size = 10;
    bpf_cmd_attr attr = {};
    bpf_attr_set_u32(&attr, 4, 100);
    bpf_attr_set_u32(&attr, 12, 0);
    bpf_attr_set_u64(&attr, 8, (u64)(uintptr_t)&rec);
    bpf_cmd_attr uattr = attr;
    ASSERT_EQ(btf_info_to_user(r.b, &attr, &uattr), 0);
    EXPECT_EQ(rec.size, bytes.size());
    EXPECT_EQ(rec.id, 77u);
    EXPECT_EQ(memcmp(out.data(), bytes.data(), 10), 0);
    EXPECT_EQ(out[10], 0xcc) << "nothing past the buffer's size";
    EXPECT_EQ(bpf_attr_u32(&uattr, 4), 16u) << "the length used";
    r.b->id = 0;
}

} // namespace
