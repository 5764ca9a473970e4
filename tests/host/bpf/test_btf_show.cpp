// Values printed through their types, and instructions printed as the
// verifier log shows them.
#include "bpf/bpf_asm.h"
#include "bpf/btf_blob.h"
#include <morvu/bpf_vchecks.h>
#include <morvu/btf_show.h>
#include <morvu/sprintf.h>

using namespace bpf_asm;
using namespace btf_test;

namespace {

// Builds small type blobs in memory, parses them and prints raw bytes through the resulting types,
// then prints single instructions, comparing the text with what is expected. A test fills a blob,
// passes its bytes to parse, checks the load result and calls show with an id that the blob handed
// out. Both printers deliver their text through callbacks that append to a std::string, so a
// result is the pieces joined in the order they were emitted.
struct btf_print : bpf_env {};

// Receives the formatted pieces from btf_value_show. The target must be the std::string whose
// address show passed in; a piece beyond 511 characters is cut but stays terminated.
void to_string(btf_show_state *show, const char *fmt, va_list args)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, args);
    static_cast<std::string *>(show->target)->append(buf);
}

// Default for the tests: one line, no type or member names, zero members kept, and the value read
// in place rather than through a copy.
constexpr u64 SEQ_FLAGS = BTF_SHOW_COMPACT | BTF_SHOW_NONAME | BTF_SHOW_ZERO | BTF_SHOW_UNSAFE;

// Returns whatever text was emitted even if the printer failed, so a caller that cares about the
// error has to pass status.
std::string show(const btf *b, u32 id, const void *v, u64 flags = SEQ_FLAGS, int *status = nullptr)
{
    std::string out;
    const int s = btf_value_show(b, id, v, flags, to_string, &out);
    if (status)
        *status = s;
    return out;
}

TEST_F(btf_print, values)
{
    blob b;
    const u32 ch = b.int_("char", 1, 8, BTF_INT_SIGNED);          // 1
    const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);           // 2
    const u32 u = b.int_("unsigned int", 4, 32);                  // 3
    const u32 str = b.array(ch, i, 8);                            // 4
    const u32 e = b.enum_("color", 4, {{"RED", 0}, {"BLUE", 2}}); // 5
    const u32 p = b.ref(BTF_KIND_PTR, i);                         // 6
    const u32 wide = b.int_("u128", 16, 128);                     // 7
    // The final true makes each member offset carry a bit width in its top byte: 3u << 24 is three
    // bits at bit 0, while a plain 32 has width 0 and is an ordinary int at bit 32.
    const u32 bits = b.struct_("flags", 8, {{"f", u, 3u << 24}, {"z", i, 32}}, true); // 8
    const u32 s = b.struct_("s", 8, {{"a", i, 0}, {"c", e, 32}}); // 9
    const u32 un = b.struct_("un", 4, {{"x", i, 0}, {"y", u, 0}}, false, BTF_KIND_UNION); // 10
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;

    const char text[8] = {'a', 'b', 0, 'x', 'y', 0, 0, 0};
    EXPECT_EQ(show(r.b, str, text), "['a','b',]") << "stops at the NUL";

    u8 flags_v[8] = {};
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    flags_v[0] = 5 << 5; // the first bits are the high ones
#else
    flags_v[0] = 5;
#endif
    EXPECT_EQ(show(r.b, bits, flags_v), "{0x5,0,}") << "a zero member shows";

    s32 seven = 7, blue = 2;
    EXPECT_EQ(show(r.b, e, &seven), "7");
    EXPECT_EQ(show(r.b, e, &blue), "BLUE");
    const s32 zero = 0;
    EXPECT_EQ(show(r.b, e, &zero), "RED") << "a name counts as a value";

    u8 w[16] = {};
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w[15] = 0x34;
    w[14] = 0x12;
#else
    w[0] = 0x34;
    w[1] = 0x12;
#endif
    EXPECT_EQ(show(r.b, wide, w), "0x1234");
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w[7] = 1;
#else
    w[8] = 1;
#endif
    // Once the upper half is 1, the lower half must be padded to 16 digits, 0000000000001234, or
    // its leading zeros would be lost from the number.
    EXPECT_EQ(show(r.b, wide, w), "0x10000000000001234");

    const u32 raw = 0x12345678;
    EXPECT_NE(show(r.b, p, &raw, SEQ_FLAGS | BTF_SHOW_PTR_RAW).find("12345678"), std::string::npos);
    const std::string hashed = show(r.b, p, &raw);
    EXPECT_EQ(hashed.find("12345678"), std::string::npos) << hashed;
    EXPECT_EQ(hashed.rfind("0x", 0), 0u) << hashed;

    // Names, indentation and newlines when not compact.
    s32 sv[2] = {-3, 2};
    EXPECT_EQ(show(r.b, s, sv, BTF_SHOW_ZERO | BTF_SHOW_UNSAFE),
              "(struct s){\n .a = (int)-3,\n .c = (enum color)BLUE,\n}\n");
    s32 one = 1;
    // Each member's own type is current while it prints: a union's
    // members are still separated by ",".
    EXPECT_EQ(show(r.b, un, &one, BTF_SHOW_COMPACT | BTF_SHOW_UNSAFE), "(union un){.x = (int)1,.y = (unsigned int)1,}");

    // Without zero values a zero member is left out, and so is a zero
    // aggregate below the top.
    s32 zs[2] = {0, 2};
    EXPECT_EQ(show(r.b, s, zs, BTF_SHOW_COMPACT | BTF_SHOW_NONAME | BTF_SHOW_UNSAFE), "{BLUE,}");

    // The safe copy reads the same values.
    EXPECT_EQ(show(r.b, s, sv, BTF_SHOW_COMPACT | BTF_SHOW_NONAME | BTF_SHOW_ZERO), "{-3,BLUE,}");
}

// Elements follow at their own resolved size; elements of no size print
// once however many there are. An array element carries no name, and so
// no opening bracket of its own.
TEST_F(btf_print, arrays_of_arrays_and_of_empty_elements)
{
    blob b;
    const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED); // 1
    const u32 row = b.array(i, i, 2);                   // 2
    // Each element of grid is a row of 2 * 4 = 8 bytes, so the second row starts at v[2].
    const u32 grid = b.array(row, i, 2);                // 3
    const u32 empty = b.struct_("e", 0, {});            // 4
    // Stepping through 0xffffffff elements would take billions of rounds, and with size 0 each
    // would start at the same byte.
    const u32 many = b.array(empty, i, 0xffffffffu);    // 5
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    const s32 v[4] = {1, 2, 3, 4};
    // The outer array opens with [, the rows add "1,2,]," and "3,4,],", and the outer one closes
    // with ].
    EXPECT_EQ(show(r.b, grid, v), "[1,2,],3,4,],]");
    EXPECT_EQ(show(r.b, many, v), "[},]");
}

TEST_F(btf_print, names_stop_at_ten_steps)
{
    for (u32 n : {9u, 10u}) {
        blob b;
        const u32 i = b.int_("int", 4, 32);
        u32 t = i;
        for (u32 k = 0; k < n; k++)
            t = b.ref(BTF_KIND_PTR, t);
        load_result r;
        parse(r, b.bytes());
        ASSERT_EQ(r.err, 0) << r.log;
        const u32 v = 0;
        const std::string out = show(r.b, t, &v, BTF_SHOW_COMPACT | BTF_SHOW_UNSAFE | BTF_SHOW_PTR_RAW);
        // Nine pointers still give a cast with nine stars; with ten the name is dropped and the
        // text begins with the value itself.
        if (n == 9)
            EXPECT_EQ(out.rfind("(int *********)0x", 0), 0u) << out;
        else
            EXPECT_EQ(out.rfind("0x", 0), 0u) << out;
    }
    blob b;
    const u32 i = b.int_("int", 4, 32);
    const u32 a = b.array(i, i, 2);
    const u32 aa = b.array(a, i, 1);
    const u32 td = b.ref(BTF_KIND_TYPEDEF, aa, "grid");
    const u32 s = b.struct_("s", 8, {{"g", td, 0}});
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    const s32 v[2] = {1, 2};
    // The typedef name takes one [] per array level. After it the outer [ opens, the inner array
    // adds "1,2,],", and the outer array and the struct close with "]," and }.
    EXPECT_EQ(show(r.b, s, v, BTF_SHOW_COMPACT | BTF_SHOW_UNSAFE | BTF_SHOW_ZERO),
              "(struct s){.g = (grid[][])[1,2,],],}")
        << "elements, inner arrays too, print without names; a typedef names the type";
}

TEST_F(btf_print, sections_and_variables)
{
    blob b;
    const u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);
    const u32 x = b.var("x", i);
    const u32 y = b.var("y", b.ref(BTF_KIND_CONST, i));
    // Each entry is a variable id, its offset and its size; y is a const int and prints like a
    // plain one.
    const u32 sec = b.datasec(".data", 8, {{x, 0, 4}, {y, 4, 4}});
    load_result r;
    parse(r, b.bytes());
    ASSERT_EQ(r.err, 0) << r.log;
    const s32 v[2] = {5, 6};
    EXPECT_EQ(show(r.b, sec, v, SEQ_FLAGS), "section (\".data\") = {5,6");
    int status = 0;
    // Without BTF_SHOW_UNSAFE the value has to be copied first; that fails before anything is
    // emitted, so the text stays empty.
    EXPECT_EQ(show(r.b, sec, v, BTF_SHOW_COMPACT, &status), "");
    EXPECT_EQ(status, -EINVAL) << "a section has no size to copy";
}

// ---- instruction printer ----

struct printed {
    std::string text;
};

// priv is the printed object that print stored in private_data. Each call appends, so a line may
// arrive in one piece or several.
void print_cb(void *priv, const char *fmt, ...)
{
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    static_cast<printed *>(priv)->text += buf;
}

// Works on a copy of the caller's callbacks and then sets cb_print and private_data itself, so a
// caller supplies only the naming callbacks. leaks says whether pointer values may appear.
std::string print(const bpf_insn *insn, bool leaks = false, const bpf_insn_cbs *with = nullptr)
{
    printed out;
    bpf_insn_cbs cbs = {};
    if (with)
        cbs = *with;
    cbs.cb_print = print_cb;
    cbs.private_data = &out;
    bpf_insn_print(&cbs, insn, leaks);
    return out.text;
}

TEST_F(btf_print, instruction_lines)
{
    // bpf_make_insn takes opcode, destination, source, offset and immediate. For 0x7b that gives
    // r10, r1 and -8, printed as a store of r1 at r10 -8.
    struct {
        bpf_insn insn;
        const char *text;
    } cases[] = {
        {bpf_make_insn(0x85, 0, 0, 0, 1), "(85) call bpf_map_lookup_elem#1\n"},
        {bpf_make_insn(0x85, 0, 0, 0, 155), "(85) call bpf_redirect_peer#155\n"},
        {bpf_make_insn(0x85, 0, 0, 0, 200), "(85) call unknown#200\n"},
        {bpf_make_insn(0x85, 0, 1, 0, 5), "(85) call pc+5\n"},
        {bpf_make_insn(0x85, 0, 1, 0, -7), "(85) call pc-7\n"},
        {bpf_make_insn(0xd7, 1, 0, 0, 16), "BUG_alu64_d7\n"},
        {bpf_make_insn(0xdc, 1, 0, 0, 16), "(dc) r1 = be16 r1\n"},
        {bpf_make_insn(0xd4, 2, 0, 0, 32), "(d4) r2 = le32 r2\n"},
        {bpf_make_insn(0x05, 0, 0, 3, 0), "(05) goto pc+3\n"},
        {bpf_make_insn(0x06, 0, 0, 3, 0), "(06) if w0 jmp 0x0 goto pc+3\n"},
        {bpf_make_insn(0x95, 0, 0, 0, 0), "(95) exit\n"},
        {bpf_make_insn(0x1d, 1, 2, -2, 0), "(1d) if r1 == r2 goto pc-2\n"},
        {bpf_make_insn(0xa6, 3, 0, 1, -1), "(a6) if w3 < 0xffffffff goto pc+1\n"},
        {bpf_make_insn(0x0f, 1, 2, 0, 0), "(0f) r1 += r2\n"},
        {bpf_make_insn(0x04, 1, 0, 0, -5), "(04) w1 += -5\n"},
        {bpf_make_insn(0xcc, 4, 5, 0, 0), "(cc) w4 s>>= w5\n"},
        {bpf_make_insn(0x87, 3, 0, 0, 0), "(87) r3 = -r3\n"},
        {bpf_make_insn(0x84, 3, 0, 0, 0), "(84) w3 = -w3\n"},
        {bpf_make_insn(0x7b, 10, 1, -8, 0), "(7b) *(u64 *)(r10 -8) = r1\n"},
        {bpf_make_insn(0xdb, 1, 2, 0, 0), "(db) lock *(u64 *)(r1 +0) += r2\n"},
        {bpf_make_insn(0x9b, 1, 2, 0, 0), "BUG_9b\n"},
        {bpf_make_insn(0x62, 10, 0, -4, 7), "(62) *(u32 *)(r10 -4) = 7\n"},
        {bpf_make_insn(0xc2, 0, 0, 0, 0), "(c2) nospec\n"},
        {bpf_make_insn(0x82, 0, 0, 0, 0), "BUG_st_82\n"},
        {bpf_make_insn(0x61, 0, 1, 4, 0), "(61) r0 = *(u32 *)(r1 +4)\n"},
        {bpf_make_insn(0x69, 0, 1, 4, 0), "(69) r0 = *(u16 *)(r1 +4)\n"},
        {bpf_make_insn(0x81, 0, 1, 4, 0), "BUG_ldx_81\n"},
        {bpf_make_insn(0x30, 0, 0, 0, 12), "(30) r0 = *(u8 *)skb[12]\n"},
        {bpf_make_insn(0x48, 0, 7, 0, 2), "(48) r0 = *(u16 *)skb[r7 + 2]\n"},
        {bpf_make_insn(0x00, 0, 0, 0, 0), "BUG_ld_00\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(print(&c.insn), c.text) << std::hex << (unsigned)c.insn.code;
    // Both ends of the name table: 155 still has a name in the cases above, 156 is the first
    // number past it.
    EXPECT_STREQ(bpf_helper_name(0), "bpf_unspec");
    EXPECT_STREQ(bpf_helper_name(156), "unknown");
}

TEST_F(btf_print, wide_immediates_and_callbacks)
{
    // The first slot holds the low 32 bits and the second the high ones: 0x1234 << 32 | 0x5678 is
    // 0x123400005678.
    const bpf_insn ld[2] = {bpf_make_insn(0x18, 1, 0, 0, 0x5678), bpf_make_insn(0, 0, 0, 0, 0x1234)};
    EXPECT_EQ(print(ld), "(18) r1 = 0x123400005678\n");
    // Source register 1 marks the immediate as a map reference, so it is a pointer and prints as 0
    // unless leaks is true.
    const bpf_insn map_ref[2] = {bpf_make_insn(0x18, 1, 1, 0, 0x5678), bpf_make_insn(0, 0, 0, 0, 0x1234)};
    EXPECT_EQ(print(map_ref), "(18) r1 = 0x0\n") << "no pointer rights";
    EXPECT_EQ(print(map_ref, true), "(18) r1 = 0x123400005678\n");
    const bpf_insn value_ref[2] = {bpf_make_insn(0x18, 2, 2, 0, -1), bpf_make_insn(0, 0, 0, 0, 0)};
    EXPECT_EQ(print(value_ref), "(18) r2 = 0x0\n");

    bpf_insn_cbs cbs = {};
    // Consulted for a number without a helper name and for pc-relative calls; call1 shows that a
    // known helper does not take its name from here.
    cbs.cb_call = [](void *, const bpf_insn *insn) -> const char * {
        return insn->imm == 200 ? "kfunc_x" : "other";
    };
    // Gets the value after masking: without pointer rights v is 0 and the answer is null.
    cbs.cb_imm = [](void *, const bpf_insn *, u64 v) -> const char * { return v ? "map[id:3]" : "null"; };
    const bpf_insn call200 = bpf_make_insn(0x85, 0, 0, 0, 200);
    EXPECT_EQ(print(&call200, false, &cbs), "(85) call kfunc_x#200\n");
    const bpf_insn call1 = bpf_make_insn(0x85, 0, 0, 0, 1);
    EXPECT_EQ(print(&call1, false, &cbs), "(85) call bpf_map_lookup_elem#1\n") << "helpers keep their names";
    const bpf_insn pc = bpf_make_insn(0x85, 0, 1, 0, 4);
    EXPECT_EQ(print(&pc, false, &cbs), "(85) call pcother\n");
    EXPECT_EQ(print(map_ref, true, &cbs), "(18) r1 = map[id:3]\n");
    EXPECT_EQ(print(map_ref, false, &cbs), "(18) r1 = null\n");
}

} // namespace
