// The module loader's object checks, layout and PowerPC relocations, run
// over objects built in memory and a host model of the module area.
#include <gtest/gtest.h>
#include <functional>
#include <set>
#include "module_elf_fixture.h"
#include "seam/seam.h"
#include <morvu/errno.h>

using namespace modelf;

namespace {

// Builds small ELF objects in memory, loads them into a model of the module area, and checks the
// return code, the log line, the section placement or the patched instruction words. The fixture
// supplies a good object whose relocations each case chooses; damage cases then alter the built
// bytes, while layout cases assemble their own sections. The address given to load() is what
// undefined symbols resolve to, and this constant is out of reach of a relative branch from the
// module area, so calls to it need trampolines.
constexpr u32 KERNEL_FN = 0xc0001000; // far below the module area

// mod_t: .text with two words, one init word, a data word and a call
// relocation table the cases fill.
struct Fixture {
    Object o;
    unsigned text, init_text, data, rela_text, rela_init, sym_ext, sym_local;
    Fixture(std::vector<Rela> text_relas = {}, std::vector<Rela> init_relas = {})
    {
        module_base(o, "mod_t");
        // 0x48000001 is a "bl" with zero displacement. Three of them and a zero word make 16
        // bytes, so offsets 0, 4 and 8 are call sites and 16 is the first offset outside the
        // section.
        text = o.add(modelf::text(".text", std::vector<u8>{0x48, 0, 0, 1, 0x48, 0, 0, 1, 0x48, 0, 0, 1, 0, 0, 0, 0}));
        init_text = o.add(modelf::text(".init.text", std::vector<u8>{0x48, 0, 0, 1, 0, 0, 0, 0}));
        data = o.add(Sec{".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<u8>(8, 0)});
        Sec r{".rela.text", SHT_RELA, 0};
        // For a relocation section, the info field names the section that its entries patch.
        r.info = text;
        r.relas = std::move(text_relas);
        rela_text = o.add(std::move(r));
        Sec ri{".rela.init.text", SHT_RELA, 0};
        ri.info = init_text;
        ri.relas = std::move(init_relas);
        rela_init = o.add(std::move(ri));
        // Symbol 0 is the null symbol, so these two become 1 and 2. The cases write those numbers
        // as literals in their relocations, so the order of these two lines must stay.
        sym_ext = o.sym({"ext_fn", 0, SHN_UNDEF});
        sym_local = o.sym({"local", 4, (u16)data});
    }
};

TEST(ModuleElf, accepts_well_formed_object_and_reads_its_name)
{
    Fixture f;
    Model m;
    ASSERT_EQ(m.load(f.o.build(), KERNEL_FN), 0) << seam_log();
    EXPECT_STREQ(m.name, "mod_t");
    EXPECT_NE(m.info.this_index, 0u);
    // The null symbol, ext_fn and local.
    EXPECT_EQ(m.info.sym_count, 3u);
}

// Each damage of a good object is refused with -ENOEXEC and the loader's line.
TEST(ModuleElf, refuses_damaged_objects)
{
    struct Case {
        const char *what;
        std::function<void(std::vector<u8> &, const Object &)> damage;
        const char *line;
    };
    // A 32-bit ELF section header is 40 bytes. Within it the cases patch the name at 0, the file
    // offset at 16, the size at 20 and the link at 24.
    auto shdr = [](const Object &o, unsigned i) { return o.shoff + i * 40; };
    // Cases that use fixed offsets patch the 52-byte file header: type at 16, machine at 18,
    // section table offset at 32, entry size at 46 and name table index at 50. Cutting the image
    // to 51 bytes leaves it one short of a header. The size 0xfffffff0 makes offset plus size wrap
    // around 32 bits, so a check that merely compared the sum with the file length would accept
    // it.
    const Case cases[] = {
        {"truncated header", [](std::vector<u8> &v, const Object &) { v.resize(51); }, "invalid ELF structures"},
        {"bad magic", [](std::vector<u8> &v, const Object &) { v[1] = 'X'; }, "invalid ELF structures"},
        {"little-endian", [](std::vector<u8> &v, const Object &) { v[5] = 1; }, "invalid ELF structures"},
        {"executable type", [](std::vector<u8> &v, const Object &) { set16(v, 16, 2); }, "invalid ELF structures"},
        {"wrong machine", [](std::vector<u8> &v, const Object &) { set16(v, 18, 3); }, "invalid ELF structures"},
        {"section entry size", [](std::vector<u8> &v, const Object &) { set16(v, 46, 32); }, "invalid ELF structures"},
        {"section table past end",
         [](std::vector<u8> &v, const Object &) { set32(v, 32, (u32)v.size() - 40); }, "invalid ELF structures"},
        {"name table index 0", [](std::vector<u8> &v, const Object &) { set16(v, 50, 0); }, "invalid ELF structures"},
        {"name table index past count",
         [](std::vector<u8> &v, const Object &) { set16(v, 50, 0x7fff); }, "invalid ELF structures"},
        {"name table unterminated",
         [&](std::vector<u8> &v, const Object &o) { v[mod_be32(&v[shdr(o, o.symtab_index() + 2) + 16]) +
                                                      mod_be32(&v[shdr(o, o.symtab_index() + 2) + 20]) - 1] = 'x'; },
         "invalid ELF structures"},
        {"section 0 not empty", [&](std::vector<u8> &v, const Object &o) { set32(v, shdr(o, 0) + 20, 4); },
         "invalid ELF structures"},
        {"section offset past end",
         [&](std::vector<u8> &v, const Object &o) { set32(v, shdr(o, 5) + 16, (u32)v.size() - 2); },
         "Invalid ELF section in module (section 5 type 1)"},
        {"section size past end",
         [&](std::vector<u8> &v, const Object &o) { set32(v, shdr(o, 5) + 20, 0xfffffff0); },
         "Invalid ELF section in module (section 5 type 1)"},
        {"section name past table",
         [&](std::vector<u8> &v, const Object &o) { set32(v, shdr(o, 5), 0x10000); },
         "Invalid ELF section name in module (section 5 type 1)"},
        {"symbol table without link",
         [&](std::vector<u8> &v, const Object &o) { set32(v, shdr(o, o.symtab_index()) + 24, 0); },
         "invalid ELF structures"},
        {"string table unterminated",
         [&](std::vector<u8> &v, const Object &o) { set32(v, shdr(o, o.symtab_index() + 1) + 20, 3); },
         "invalid ELF structures"},
    };
    for (const Case &c : cases) {
        Fixture f({{0, 1, R_PPC_REL24, 0}});
        // Each case damages a freshly built image; the object is passed along only to find the
        // offsets.
        std::vector<u8> img = f.o.build();
        c.damage(img, f.o);
        seam_log_clear();
        Model m;
        EXPECT_EQ(m.load(img, KERNEL_FN), -ENOEXEC) << c.what;
        // Since every case returns the same error, the log line is what shows which group of
        // checks refused the object.
        EXPECT_NE(strstr(seam_log(), c.line), nullptr) << c.what << ": " << seam_log();
    }
}

TEST(ModuleElf, refuses_relocation_symbol_or_place_outside_tables)
{
    // The section is 16 bytes and the table has 3 symbols, so index 3 is the first bad one. A word
    // at 14 would cover bytes 14 to 17, and a halfword at 15 would cover 15 and 16. At 0xfffffffc,
    // adding the 4-byte width wraps to 0, so the bound must hold without relying on that sum.
    struct Case {
        const char *what;
        Rela r;
    } cases[] = {
        {"symbol index past table", {0, 3, R_PPC_ADDR32, 0}},
        {"place past section", {16, 1, R_PPC_ADDR32, 0}},
        {"word straddling section end", {14, 1, R_PPC_ADDR32, 0}},
        {"halfword straddling section end", {15, 1, R_PPC_ADDR16_LO, 0}},
        {"huge place", {0xfffffffc, 1, R_PPC_REL24, 0}},
    };
    for (const Case &c : cases) {
        Fixture f({c.r});
        seam_log_clear();
        Model m;
        EXPECT_EQ(m.load(f.o.build(), KERNEL_FN), -ENOEXEC) << c.what;
        EXPECT_NE(strstr(seam_log(), "Module has invalid ELF structures"), nullptr) << c.what;
        EXPECT_EQ(m.core_mem.size(), 0u) << c.what << ": refused before anything was placed";
    }
}

TEST(ModuleElf, refuses_missing_symbol_table_module_record_and_trampoline_sections)
{
    {
        Object o;
        o.add(modinfo("name=nosyms"));
        std::vector<u8> img = o.build();
        // The type field is at offset 4 of the header. Changing it after the build keeps the
        // section's bytes but leaves no section typed as a symbol table.
        set32(img, o.shoff + o.symtab_index() * 40 + 4, SHT_PROGBITS); // symtab no more
        seam_log_clear();
        Model m;
        EXPECT_EQ(m.load(img, 0), -ENOEXEC);
        // The module's own name starts the message, so the name must already have been read from
        // .modinfo when the symbol table is found missing.
        EXPECT_NE(strstr(seam_log(), "nosyms: module has no symbols (stripped?)"), nullptr) << seam_log();
    }
    {
        Object o;
        o.add(modinfo("name=norec"));
        seam_log_clear();
        Model m;
        EXPECT_EQ(m.load(o.build(), 0), -ENOEXEC);
        EXPECT_NE(strstr(seam_log(), "norec: No module found in object"), nullptr) << seam_log();
    }
    {
        Object o;
        o.add(modinfo("name=noplt"));
        o.add(Sec{".gnu.linkonce.this_module", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<u8>(8, 0)});
        // Only .plt is added here; without .init.plt beside it the object must still be refused.
        o.add(nobits(".plt", SHF_ALLOC | SHF_EXECINSTR, 1));
        seam_log_clear();
        Model m;
        EXPECT_EQ(m.load(o.build(), 0), -ENOEXEC);
        EXPECT_NE(strstr(seam_log(), "module_32: Module doesn't contain .plt or .init.plt sections."), nullptr);
    }
}

TEST(ModuleElf, lays_out_sections_by_kind_with_init_apart)
{
    Object o;
    module_base(o, "lay");
    unsigned t = o.add(text(".text", std::vector<u8>(6, 0)));
    Sec ro{".rodata", SHT_PROGBITS, SHF_ALLOC, std::vector<u8>(5, 0)};
    ro.align = 8;
    unsigned r = o.add(ro);
    unsigned d = o.add(Sec{".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<u8>(4, 0)});
    Sec rai{".data..ro_after_init", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<u8>(4, 0)};
    unsigned a = o.add(rai);
    unsigned b = o.add(nobits(".bss", SHF_ALLOC | SHF_WRITE, 100));
    unsigned it = o.add(text(".init.text", std::vector<u8>(12, 0)));
    unsigned id = o.add(Sec{".init.data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<u8>(4, 0)});
    // The name contains "init" but does not start with ".init", so the section belongs to the core
    // part.
    unsigned nx = o.add(Sec{".text.init_x", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, std::vector<u8>(4, 0)});
    Model m;
    ASSERT_EQ(m.load(o.build(), 0), 0) << seam_log();
    // Executable first (.plt 0 bytes, .init.plt in init), then read-only,
    // read-only-after-start, writable; no page padding between.
    EXPECT_EQ(m.sec[t].place, 0u);
    // The 6 bytes of .text end at 6 and the next section starts at the following multiple of 4.
    // Its own 4 bytes bring the executable part to 12.
    EXPECT_EQ(m.sec[nx].place, 8u);
    EXPECT_EQ(m.core.text_size, 12u);
    EXPECT_EQ(m.sec[r].place & 7, 0u);
    // From 12, the 8-byte alignment of .rodata moves it to 16, and its 5 bytes end the read-only
    // part at 21.
    EXPECT_EQ(m.sec[r].place, 16u);
    EXPECT_EQ(m.core.ro_size, 21u) << ".modinfo is not kept";
    // 21 rounds up to 24, and 4 bytes of data end this part at 28.
    EXPECT_EQ(m.sec[a].place, 24u);
    EXPECT_EQ(m.core.ro_after_init_size, 28u);
    EXPECT_GT(m.sec[d].place, m.sec[a].place);
    // The section without file contents comes last, so the core size ends with its 100 bytes.
    EXPECT_EQ(m.core.size, m.sec[b].place + 100);
    // The init part has its own offsets starting at 0, and the flag bit in the place tells them
    // from core offsets.
    EXPECT_EQ(m.sec[it].place, MODULE_INIT_OFFSET_BIT | 0);
    // The read-only .init.plt (16-byte aligned, empty) comes between them.
    EXPECT_EQ(m.sec[id].place, MODULE_INIT_OFFSET_BIT | 16);
    // 12 bytes of code, padding up to 16, then 4 bytes of data.
    EXPECT_EQ(m.init.size, 20u);
    // The flag bit must not leak into the final address: offset 0 is exactly the start of the init
    // area.
    EXPECT_EQ(m.sec[it].addr, Model::INIT_ADDR);
}

// (type, place, symbol, addend) -> the word the relocation leaves.
TEST(ModuleRela, applies_each_type)
{
    struct Case {
        const char *what;
        u32 type;
        u32 offset;
        bool local;
        s32 addend;
        u32 place_in_data; // read back from .data at this offset when set
        u32 expect;
    };
    // With the symbol at 0xc0001000, adding 0x8123 gives 0xc0009123, whose low half 0x9123 lands
    // in the second halfword. HA rounds for the sign of the low half: adding 0x7000 gives
    // 0xc0008000, so the high half becomes 0xc001, while adding 0x6000 gives 0xc0007000 and it
    // stays 0xc000. Plain HI never rounds, so 0xc0009000 still yields 0xc000.
    const Case cases[] = {
        {"ADDR32 to kernel", R_PPC_ADDR32, 0, false, 8, 1, KERNEL_FN + 8},
        {"ADDR16_LO", R_PPC_ADDR16_LO, 2, false, 0x8123, 1, 0x00009123},
        {"ADDR16_HI", R_PPC_ADDR16_HI, 0, false, 0x8000, 1, 0xc0000000},
        {"ADDR16_HA carries", R_PPC_ADDR16_HA, 0, false, 0x7000, 1, 0xc0010000},
        {"ADDR16_HA no carry", R_PPC_ADDR16_HA, 0, false, 0x6000, 1, 0xc0000000},
        {"REL32 to kernel", R_PPC_REL32, 4, false, 0, 1, 0},
    };
    for (const Case &c : cases) {
        Object o;
        module_base(o, "rel");
        unsigned data = o.add(Sec{".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<u8>(8, 0)});
        Sec r{".rela.data", SHT_RELA, 0};
        r.info = data;
        unsigned ext = o.sym({"ext", 0, SHN_UNDEF});
        r.relas = {{c.offset, ext, c.type, c.addend}};
        o.add(r);
        Model m;
        ASSERT_EQ(m.load(o.build(), KERNEL_FN), 0) << c.what << seam_log();
        unsigned long d = m.sec[data].addr;
        // Rounding the offset down reads the whole word around a halfword, which also shows that
        // the other half was left zero.
        u32 got = m.word_at(d + (c.offset & ~3u));
        u32 expect = c.expect;
        // A relative value depends on where the section was placed, so it can only be worked out
        // after the load.
        if (c.type == R_PPC_REL32)
            expect = KERNEL_FN - (u32)(d + c.offset);
        EXPECT_EQ(got, expect) << c.what;
    }
}

TEST(ModuleRela, near_branch_goes_direct_and_far_ones_share_trampolines)
{
    // Three far calls in .text (two to ext_fn+0, one to ext_fn+4), one far
    // call in .init.text, and a near call to a local symbol.
    Fixture f({{0, 1, R_PPC_REL24, 0}, {4, 1, R_PPC_REL24, 0}, {8, 1, R_PPC_REL24, 4}},
              {{0, 1, R_PPC_REL24, 0}});
    Model m;
    ASSERT_EQ(m.load(f.o.build(), KERNEL_FN), 0) << seam_log();
    const unsigned long plt = m.addr_of(".plt"), iplt = m.addr_of(".init.plt");
    // Each trampoline is four instructions, 16 bytes. Three calls with two distinct symbol and
    // addend pairs need two of them, while the init call gets one in its own table.
    EXPECT_EQ(m.sec[m.arch.core_plt_index].size, 32u);
    EXPECT_EQ(m.sec[m.arch.init_plt_index].size, 16u);
    EXPECT_EQ(plt % 16, 0u) << "an object's byte-aligned table still holds aligned instructions";
    // Entry 0 and 1: lis r12,ha / addi r12,r12,lo / mtctr / bctr.
    u32 words[2][4];
    for (int e = 0; e < 2; e++)
        for (int w = 0; w < 4; w++)
            words[e][w] = m.word_at(plt + 16 * e + 4 * w);
    // Compared as a set, because the order in which the two entries are filled does not matter.
    // The low halves are 0x1000 and 0x1004, both below 0x8000, so the shared high half is 0xc000
    // without a carry.
    std::set<u32> lows = {words[0][1], words[1][1]};
    EXPECT_EQ(lows, (std::set<u32>{0x398c1000, 0x398c1004}));
    for (auto &e : words) {
        EXPECT_EQ(e[0], 0x3d80c000u);
        EXPECT_EQ(e[2], 0x7d8903a6u);
        EXPECT_EQ(e[3], 0x4e800420u);
    }
    const unsigned long text = m.sec[f.text].addr;
    auto target = [&](unsigned long at) {
        u32 w = m.word_at(at);
        // Checks that patching kept the branch opcode and the link bit and left the absolute bit
        // clear.
        EXPECT_EQ(w & 0xfc000003, 0x48000001u);
        // Moving the 26-bit displacement up to the sign bit and back extends its sign: a field of
        // 0x03fffff8 becomes -8.
        s32 d = (s32)((w & 0x03fffffc) << 6) >> 6;
        return (unsigned long)(at + d);
    };
    EXPECT_EQ(target(text), target(text + 4)) << "same target and addend share an entry";
    EXPECT_NE(target(text), target(text + 8));
    // The branch must land inside the 32-byte core table and not merely somewhere nearby.
    EXPECT_GE(target(text), plt);
    EXPECT_LT(target(text), plt + 32);
    EXPECT_EQ(target(m.sec[f.init_text].addr), iplt) << "init code uses .init.plt";
    EXPECT_EQ(m.word_at(iplt + 4), 0x398c1000u);

    // A near branch goes direct: its table entry, sized in advance, stays free.
    Fixture n({{0, 2, R_PPC_REL24, 0}});
    Model near;
    ASSERT_EQ(near.load(n.o.build(), KERNEL_FN), 0);
    // The table is sized from the relocations before addresses are known, so even a call that
    // turns out to be near reserves 16 bytes.
    EXPECT_EQ(near.sec[near.arch.core_plt_index].size, 16u);
    EXPECT_EQ(near.word_at(near.addr_of(".plt")), 0u);
    const unsigned long ntext = near.sec[n.text].addr;
    // Symbol 2 lies 4 bytes into .data, so the displacement is that address minus the branch's
    // own, cut to the 26-bit field.
    EXPECT_EQ(near.word_at(ntext), 0x48000001u | (u32)((near.sec[n.data].addr + 4 - ntext) & 0x03fffffc));
}

TEST(ModuleRela, init_named_core_section_sizes_core_table)
{
    // ".text.init_x" holds "init" but is core code: its trampolines come
    // from .plt, which must have been sized for them.
    Object o;
    module_base(o, "nx");
    unsigned t = o.add(text(".text.init_x", std::vector<u8>{0x48, 0, 0, 1, 0x48, 0, 0, 1}));
    Sec r{".rela.text.init_x", SHT_RELA, 0};
    r.info = t;
    // Two different symbols with the same addend cannot share an entry, so the core table must be
    // 2 * 16 = 32 bytes and the init table stays empty.
    unsigned a = o.sym({"a", 0, SHN_UNDEF}), b = o.sym({"b", 0, SHN_UNDEF});
    r.relas = {{0, a, R_PPC_REL24, 0}, {4, b, R_PPC_REL24, 0}};
    o.add(r);
    Model m;
    ASSERT_EQ(m.load(o.build(), KERNEL_FN), 0) << seam_log();
    EXPECT_EQ(m.sec[m.arch.core_plt_index].size, 32u);
    EXPECT_EQ(m.sec[m.arch.init_plt_index].size, 0u);
}

TEST(ModuleRela, refuses_unknown_types_and_rel_sections)
{
    // Type 0 is refused like the others, so a relocation that asks for nothing is not silently
    // skipped.
    for (u32 type : {R_PPC_NONE, 2u, 11u, 255u}) {
        Fixture f({{0, 1, type, 0}});
        seam_log_clear();
        Model m;
        EXPECT_EQ(m.load(f.o.build(), KERNEL_FN), -ENOEXEC) << type;
        char want[64];
        snprintf(want, sizeof want, "module_32: mod_t: unknown ADD relocation: %u", type);
        EXPECT_NE(strstr(seam_log(), want), nullptr) << seam_log();
    }
}

} // namespace
