// Relocatable ELF32 big-endian PowerPC objects as the module loader reads
// them: the checks, the section layout and the relocation steps. Every field
// is decoded byte by byte, so host tests and fuzzers see the file's values,
// and every write goes through a module_area_map that refuses a place
// outside the module's two allocations. Portable.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

constexpr u16 ET_REL = 1;
constexpr unsigned ELF_SHDR_SIZE = 40;
constexpr unsigned ELF_SYM_SIZE = 16;
constexpr unsigned ELF_RELA_SIZE = 12;

constexpr u32 SHT_NULL = 0;
constexpr u32 SHT_PROGBITS = 1;
constexpr u32 SHT_SYMTAB = 2;
constexpr u32 SHT_STRTAB = 3;
constexpr u32 SHT_RELA = 4;
constexpr u32 SHT_NOBITS = 8;
constexpr u32 SHT_REL = 9;

constexpr u32 SHF_WRITE = 0x1;
constexpr u32 SHF_ALLOC = 0x2;
constexpr u32 SHF_EXECINSTR = 0x4;
constexpr u32 SHF_RELA_LIVEPATCH = 0x00100000;
constexpr u32 SHF_RO_AFTER_INIT = 0x00200000;

constexpr u16 SHN_UNDEF = 0;
constexpr u16 SHN_LIVEPATCH = 0xff20;
constexpr u16 SHN_ABS = 0xfff1;
constexpr u16 SHN_COMMON = 0xfff2;

constexpr u8 STB_WEAK = 2;

constexpr u32 R_PPC_NONE = 0;
constexpr u32 R_PPC_ADDR32 = 1;
constexpr u32 R_PPC_ADDR16_LO = 4;
constexpr u32 R_PPC_ADDR16_HI = 5;
constexpr u32 R_PPC_ADDR16_HA = 6;
constexpr u32 R_PPC_REL24 = 10;
constexpr u32 R_PPC_REL32 = 26;

// A section offset with this bit set lies in the init allocation.
constexpr u32 MODULE_INIT_OFFSET_BIT = 0x80000000u;
constexpr unsigned MODULE_PLT_ENTRY_SIZE = 16;

inline u16 mod_be16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
inline u32 mod_be32(const u8 *p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }
inline void mod_put_be16(u8 *p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
inline void mod_put_be32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// One decoded section header; `addr` is where the data is now: in the
// image before layout, in the module's memory after it.
struct mod_section {
    u32 name;
    u32 type;
    u32 flags;
    unsigned long addr;
    u32 offset;
    u32 size;
    u32 link;
    u32 info;
    u32 align;
    u32 entsize;
    u32 place; // layout offset, MODULE_INIT_OFFSET_BIT for the init area; ~0 not placed
};

struct mod_symbol {
    u32 name;
    u32 value;
    u32 size;
    u8 info;
    u8 other;
    u16 shndx;
};

// The object being loaded. `image` is the caller's copy: symbol values and
// the order of branch relocations are rewritten in it.
struct module_elf {
    u8 *image;
    u32 len;
    u16 shnum;
    u16 shstrndx;
    mod_section *sec; // shnum entries, caller's storage
    u32 shoff;
    unsigned symindex;  // 0 when none
    unsigned strindex;
    unsigned sym_count;
    unsigned modinfo_index; // 0 when none
    unsigned this_index;    // ".gnu.linkonce.this_module", 0 when none
    unsigned versions_index;
};

// Sizes of one of the two allocations, as the layout step leaves them.
struct module_layout {
    unsigned long base;
    u32 size;
    u32 text_size;
    u32 ro_size;
    u32 ro_after_init_size;
};

// Where the two allocations are: `addr` is what the module's code sees,
// `mem` the bytes behind it (the same place in the kernel).
struct module_area_map {
    unsigned long core_addr;
    u8 *core_mem;
    u32 core_size;
    unsigned long init_addr;
    u8 *init_mem;
    u32 init_size;
};

// The processor part of a module: the two trampoline tables.
struct mod_arch_specific {
    unsigned core_plt_index;
    unsigned init_plt_index;
};

// Header checks: length, magic, relocatable PowerPC, 40-byte section headers
// with the table inside the image. 0 with the section count, or -ENOEXEC.
[[nodiscard]] int module_elf_header_check(const u8 *image, u32 len, u16 *shnum);
// Decodes every section header into info->sec and checks the name table,
// section 0 and each section's data and name. Prints the loader's lines and
// returns -ENOEXEC on the first fault.
[[nodiscard]] int module_elf_decode(module_elf *info);
// Finds the symbol table, its string table, ".modinfo",
// ".gnu.linkonce.this_module" and "__versions"; checks that every string and
// relocation table a later step reads is whole; drops the allocated flag of
// ".modinfo" and "__versions" and marks the read-only-after-start sections.
// `name` is the module's name
// for messages (may be updated from ".modinfo"). 0 or -ENOEXEC.
[[nodiscard]] int module_elf_locate(module_elf *info, const char **name);

// Section name, or "" when the offset is not inside the name table.
const char *module_section_name(const module_elf *info, unsigned i);
// Index of the allocated section of that exact name, 0 when none.
unsigned module_find_alloc_section(const module_elf *info, const char *name);
// Index of any section of that exact name, 0 when none.
unsigned module_find_section(const module_elf *info, const char *name);
// The value of the first "tag=value" entry of ".modinfo" after `prev`
// (null: from the start), or null.
const char *module_modinfo_next(const module_elf *info, const char *prev, const char *tag);
inline const char *module_modinfo_get(const module_elf *info, const char *tag)
{
    return module_modinfo_next(info, nullptr, tag);
}

// Whether a section of this name is placed in the init allocation; the
// trampoline tables are sized with the same test.
bool module_section_is_init(const char *name);

mod_symbol module_symbol(const module_elf *info, unsigned i);
void module_symbol_set_value(module_elf *info, unsigned i, u32 value);
// The symbol's name, or null when its offset is outside the string table.
const char *module_symbol_name(const module_elf *info, const mod_symbol &sym);

// Gives every allocated section its offset in the core or init allocation
// and fills both layouts (base left 0). -ENOEXEC when a size overflows.
[[nodiscard]] int module_layout_sections(module_elf *info, module_layout *core, module_layout *init);
// After the copy: points each placed section at its final address.
void module_sections_place(module_elf *info, unsigned long core_addr, unsigned long init_addr);

// Bytes at a module address, or null unless all `len` bytes lie inside one
// of the two allocations.
u8 *module_area_ptr(const module_area_map *map, unsigned long addr, u32 len);
inline bool module_area_holds(const module_area_map *map, unsigned long addr, u32 len)
{
    return module_area_ptr(map, addr, len) != nullptr;
}

// Processor steps. Trampoline tables: finds ".plt" and ".init.plt" and sizes
// them from the branch relocations of core and init sections; 0 or -ENOEXEC.
[[nodiscard]] int module_plt_prepare(module_elf *info, mod_arch_specific *arch);
u32 module_plt_size(module_elf *info, bool init);
// Bytes a relocation of this type writes; 0 for a type it does not know.
u32 module_rela_width(u32 type);
// Applies one RELA section against the placed sections. 0 or -ENOEXEC.
[[nodiscard]] int module_apply_rela(module_elf *info, unsigned relsec, const module_area_map *map,
                                    const mod_arch_specific *arch, const char *modname);
