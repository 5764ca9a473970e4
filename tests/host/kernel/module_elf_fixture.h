// Builds small relocatable big-endian PowerPC objects for the module loader
// tests: sections with data, a symbol table and RELA entries.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/module_elf.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>

namespace modelf {

// The symbol number of an entry is its place in Object::syms plus one. shndx takes an index
// returned by Object::add, or one of the reserved values that Model::load tells apart, such as
// SHN_UNDEF and SHN_ABS.
struct Sym {
    std::string name;
    u32 value;
    u16 shndx;
    u8 info = 0x10; // global notype
};

// build() packs an entry into 12 big-endian bytes. type must fit in eight bits, because it shares
// a word with sym and larger values would spill into the symbol number.
struct Rela {
    u32 offset;
    u32 sym; // index in the symbol table (0 is the null symbol)
    u32 type;
    s32 addend;
};

// For SHT_RELA, build() regenerates data from relas, so bytes put there by hand are lost.
// nobits_size counts for SHT_NOBITS alone. align goes into the section header but does not move
// the data in the file, which is padded to 4 bytes whatever it says.
struct Sec {
    Sec(std::string n, u32 t, u32 f, std::vector<u8> d = {}) : name(std::move(n)), type(t), flags(f), data(std::move(d)) {}
    std::string name;
    u32 type;
    u32 flags;
    std::vector<u8> data;
    u32 nobits_size = 0;
    u32 align = 4;
    u32 link = 0; // filled for symtab/rela by the builder
    u32 info = 0; // rela: target section index
    std::vector<Rela> relas;
};

// Appends the most significant byte first whatever the host's order: 0x12345678 becomes 12 34 56
// 78.
inline void put32(std::vector<u8> &v, u32 x)
{
    for (int i = 3; i >= 0; i--)
        v.push_back((u8)(x >> (8 * i)));
}
inline void put16(std::vector<u8> &v, u16 x)
{
    v.push_back((u8)(x >> 8));
    v.push_back((u8)x);
}
// Overwrites bytes that must already exist, since v[at + i] does not grow the vector. build() uses
// it for header fields whose values are known after the rest is laid down.
inline void set32(std::vector<u8> &v, size_t at, u32 x)
{
    for (int i = 0; i < 4; i++)
        v[at + i] = (u8)(x >> (24 - 8 * i));
}
inline void set16(std::vector<u8> &v, size_t at, u16 x)
{
    v[at] = (u8)(x >> 8);
    v[at + 1] = (u8)x;
}

// An object: sections 1..n as given, then .symtab, .strtab, .shstrtab.
struct Object {
    std::vector<Sec> secs;
    std::vector<Sym> syms;

    unsigned add(Sec s)
    {
        secs.push_back(std::move(s));
        return (unsigned)secs.size(); // section index (0 is the null section)
    }
    // Right only once the last section has been added, because each add() moves the symbol table
    // up by one. With three sections it is 4, and .strtab and .shstrtab are 5 and 6.
    unsigned symtab_index() const { return (unsigned)secs.size() + 1; }
    unsigned sym(Sym s)
    {
        syms.push_back(std::move(s));
        return (unsigned)syms.size(); // 0 is the null symbol
    }

    // Offsets of interest after build().
    u32 shoff = 0;
    // Indexed by section number, so a test can find a section's bytes in the image and alter them.
    // The null section and the three tables at the end keep 0.
    std::vector<u32> data_off;

    // Lays down section data, the three tables and the section headers in that order, then fills
    // the ELF header, which needs their offsets. It also writes link and data of the RELA sections
    // in secs. Another call starts from a fresh image and gives the same layout.
    std::vector<u8> build()
    {
        // Room for the 52-byte ELF32 header; the first section's data therefore starts at offset
        // 52.
        std::vector<u8> img(52, 0);
        std::string shstr(1, '\0');
        // Returns where the name starts in .shstrtab. The leading NUL makes offset 0 the empty
        // name, so ".modinfo" as first section gets 1 and the next name gets 10.
        auto name_of = [&](const std::string &n) {
            u32 off = (u32)shstr.size();
            shstr += n;
            shstr.push_back('\0');
            return off;
        };
        std::vector<u32> name_off, off, size;
        unsigned symtab = symtab_index(), strtab = symtab + 1, shstrtab = symtab + 2;
        data_off.assign(secs.size() + 4, 0);
        for (size_t i = 0; i < secs.size(); i++) {
            Sec &s = secs[i];
            if (s.type == SHT_RELA) {
                s.link = symtab;
                // Without this a second build() would append the same entries again.
                s.data.clear();
                for (const Rela &r : s.relas) {
                    put32(s.data, r.offset);
                    // Symbol 3 with type 10 gives 0x30a: the symbol number in the upper 24 bits,
                    // the type in the low 8.
                    put32(s.data, (r.sym << 8) | r.type);
                    put32(s.data, (u32)r.addend);
                }
            }
            // Padding has to come before the offset is recorded, or the header would point at the
            // filler.
            while (img.size() % 4)
                img.push_back(0);
            name_off.push_back(name_of(s.name));
            off.push_back((u32)img.size());
            data_off[i + 1] = (u32)img.size();
            // A NOBITS section reports a size but adds no bytes to the image, so the next section
            // can have the same file offset.
            size.push_back(s.type == SHT_NOBITS ? s.nobits_size : (u32)s.data.size());
            if (s.type != SHT_NOBITS)
                img.insert(img.end(), s.data.begin(), s.data.end());
        }
        std::string str(1, '\0');
        // The 16 zero bytes are the null symbol, which makes the first entry of syms number 1, as
        // sym() returned.
        std::vector<u8> symdata(16, 0);
        for (const Sym &y : syms) {
            u32 n = (u32)str.size();
            str += y.name;
            str.push_back('\0');
            put32(symdata, n);
            put32(symdata, y.value);
            put32(symdata, 0);
            symdata.push_back(y.info);
            symdata.push_back(0);
            put16(symdata, y.shndx);
        }
        // The tables' own names must enter shstr before it is copied into the image and its size
        // is taken.
        u32 symtab_name = name_of(".symtab"), strtab_name = name_of(".strtab"),
            shstrtab_name = name_of(".shstrtab");
        while (img.size() % 4)
            img.push_back(0);
        u32 symoff = (u32)img.size();
        img.insert(img.end(), symdata.begin(), symdata.end());
        u32 stroff = (u32)img.size();
        img.insert(img.end(), str.begin(), str.end());
        u32 shstroff = (u32)img.size();
        img.insert(img.end(), shstr.begin(), shstr.end());
        while (img.size() % 4)
            img.push_back(0);
        shoff = (u32)img.size();
        // Ten words make one 40-byte header. The fourth, the address, is 0 because a relocatable
        // object has not been placed yet.
        auto shdr = [&](u32 name, u32 type, u32 flags, u32 o, u32 sz, u32 link, u32 info, u32 align, u32 ent) {
            put32(img, name);
            put32(img, type);
            put32(img, flags);
            put32(img, 0);
            put32(img, o);
            put32(img, sz);
            put32(img, link);
            put32(img, info);
            put32(img, align);
            put32(img, ent);
        };
        shdr(0, 0, 0, 0, 0, 0, 0, 0, 0);
        for (size_t i = 0; i < secs.size(); i++) {
            const Sec &s = secs[i];
            shdr(name_off[i], s.type, s.flags, off[i], size[i], s.link, s.info, s.align,
                 s.type == SHT_RELA ? 12 : 0);
        }
        // The info value 1 is the index of the first non-local symbol, so the null symbol alone
        // counts as local. Symbols given a local info byte would contradict it.
        shdr(symtab_name, SHT_SYMTAB, 0, symoff, (u32)symdata.size(), strtab, 1, 4, 16);
        shdr(strtab_name, SHT_STRTAB, 0, stroff, (u32)str.size(), 0, 0, 1, 0);
        shdr(shstrtab_name, SHT_STRTAB, 0, shstroff, (u32)shstr.size(), 0, 0, 1, 0);
        // Class 1 is 32-bit, data 2 is big-endian and 1 is the ELF version; the remaining bytes
        // are zero.
        const u8 ident[16] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
        memcpy(img.data(), ident, 16);
        set16(img, 16, ET_REL);
        set16(img, 18, 20);
        set32(img, 20, 1);
        set32(img, 32, shoff);
        set16(img, 40, 52);
        set16(img, 46, 40);
        // The null section and the three tables add four: four given sections make a count of 8,
        // and .shstrtab is the last, index 7.
        set16(img, 48, (u16)(secs.size() + 4));
        set16(img, 50, (u16)shstrtab);
        return img;
    }
};

inline Sec text(const std::string &name, std::vector<u8> bytes)
{
    return Sec{name, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, std::move(bytes)};
}
inline Sec nobits(const std::string &name, u32 flags, u32 size)
{
    Sec s{name, SHT_NOBITS, flags};
    s.nobits_size = size;
    return s;
}
// entries may hold several strings separated by NUL bytes, since the std::string's full length is
// copied. The closing NUL is added here.
inline Sec modinfo(const std::string &entries)
{
    Sec s{".modinfo", SHT_PROGBITS, SHF_ALLOC, std::vector<u8>(entries.begin(), entries.end())};
    s.data.push_back(0);
    s.align = 1;
    return s;
}

// The sections every module carries: this_module record, .plt, .init.plt.
inline void module_base(Object &o, const std::string &name)
{
    // On an empty object these four take indices 1 to 4, so a test's own first section becomes 5.
    o.add(modinfo("name=" + name));
    o.add(Sec{".gnu.linkonce.this_module", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<u8>(64, 0)});
    Sec plt = nobits(".plt", SHF_ALLOC | SHF_EXECINSTR, 1), iplt = nobits(".init.plt", SHF_ALLOC, 1);
    plt.align = iplt.align = 1; // as the relocatable link leaves them
    o.add(plt);
    o.add(iplt);
}

} // namespace modelf

namespace modelf {

// The loader's steps without the kernel: checks, trampoline sizing, layout
// into two host buffers standing for the module area, symbols (undefined
// ones resolve to `undef_value`) and every RELA section.
struct Model {
    // info and map hold pointers into these vectors. A copied Model would still point at the first
    // one's buffers, and resizing a vector after load() would leave them dangling.
    std::vector<u8> img;
    std::vector<mod_section> sec;
    module_elf info{};
    module_layout core{}, init{};
    mod_arch_specific arch{};
    std::vector<u8> core_mem, init_mem;
    module_area_map map{};
    const char *name = "?";

    // The two pretended addresses lie 16 MiB apart, so the areas stay distinct while the core part
    // is smaller than that. They are never dereferenced; map turns them into host pointers.
    static constexpr unsigned long CORE_ADDR = 0xd1000000;
    static constexpr unsigned long INIT_ADDR = 0xd2000000;

    // Returns 0 or the first step's error, and leaves the Model partly filled on failure. Later
    // steps use what earlier ones stored, so their order matters.
    int load(std::vector<u8> image, u32 undef_value)
    {
        img = std::move(image);
        u16 shnum;
        info.image = img.data();
        info.len = (u32)img.size();
        if (module_elf_header_check(img.data(), (u32)img.size(), &shnum))
            return module_elf_decode(&info); // prints the line
        // The section count from the header check sizes the table, which must exist before the
        // decode step is called with info.
        sec.assign(shnum, mod_section{});
        info.sec = sec.data();
        if (int r = module_elf_decode(&info))
            return r;
        if (int r = module_elf_locate(&info, &name))
            return r;
        if (int r = module_plt_prepare(&info, &arch))
            return r;
        if (int r = module_layout_sections(&info, &core, &init))
            return r;
        // Zero filling gives NOBITS sections their contents, as the copy loop below skips them.
        core_mem.assign(core.size, 0);
        init_mem.assign(init.size, 0);
        map = {CORE_ADDR, core_mem.data(), core.size, INIT_ADDR, init_mem.data(), init.size};
        for (unsigned i = 1; i < info.shnum; i++) {
            const mod_section &s = sec[i];
            // ~0u marks a section without a place. It has to be tested before the init bit, which
            // is also set in that value.
            if (s.place == ~0u || s.type == SHT_NOBITS || !s.size)
                continue;
            u8 *dst = (s.place & MODULE_INIT_OFFSET_BIT) ? init_mem.data() + (s.place & ~MODULE_INIT_OFFSET_BIT)
                                                         : core_mem.data() + s.place;
            memcpy(dst, img.data() + s.offset, s.size);
        }
        // Section addresses must be set before the symbol loop adds them to symbol values.
        module_sections_place(&info, CORE_ADDR, INIT_ADDR);
        for (unsigned i = 1; i < info.sym_count; i++) {
            mod_symbol y = module_symbol(&info, i);
            // Undefined is tested first because its index 0 would also pass the range test. A
            // value of 8 in a section at 0xd1000010 becomes 0xd1000018; absolute symbols keep
            // their value, and other reserved indices, such as common symbols, are refused.
            if (y.shndx == SHN_UNDEF)
                module_symbol_set_value(&info, i, undef_value);
            else if (y.shndx < info.shnum)
                module_symbol_set_value(&info, i, y.value + (u32)sec[y.shndx].addr);
            else if (y.shndx != SHN_ABS)
                return -ENOEXEC;
        }
        // Relocations come last because they use the final symbol values. The range test on s.info
        // guards the index in the test after it, and sections that apply to unloaded data, such as
        // debug information, are passed over.
        for (unsigned i = 1; i < info.shnum; i++) {
            const mod_section &s = sec[i];
            if ((s.type != SHT_RELA && s.type != SHT_REL) || s.info >= info.shnum ||
                !(sec[s.info].flags & SHF_ALLOC))
                continue;
            // Placed after the skip, so a REL section is an error only when its target is loaded.
            if (s.type == SHT_REL)
                return -ENOEXEC;
            if (int r = module_apply_rela(&info, i, &map, &arch, name))
                return r;
        }
        return 0;
    }

    // addr is a module address such as CORE_ADDR + 8, not a buffer offset. 0xdeadbeef reports four
    // bytes outside both areas, and a stored word of that value would look the same.
    u32 word_at(unsigned long addr) const
    {
        const u8 *p = module_area_ptr(&map, addr, 4);
        return p ? mod_be32(p) : 0xdeadbeef;
    }
    unsigned long addr_of(const char *section) const { return sec[module_find_section(&info, section)].addr; }
};

} // namespace modelf
