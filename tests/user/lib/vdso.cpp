// vDSO symbols by name and version, from the image the kernel maps and
// names in AT_SYSINFO_EHDR. The image is linked at 0, so every address in
// its dynamic section is an offset from the base.
#include "user.h"

namespace {

// Looks up a symbol by walking the ELF image in memory. vdso_sym takes the base from the auxiliary
// vector, finds the dynamic segment through the program headers, gathers the table offsets and
// scans the symbols in order, asking version_name about a matching name. The structs are laid over
// the mapped bytes, so their field order and widths must stay as the 32-bit ELF format has them.
// Nothing is cached: a second lookup repeats the walk.
struct elf_header {
    unsigned char ident[16];
    u16 type, machine;
    u32 version, entry, phoff, shoff, flags;
    u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct program_header {
    u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct dynamic_entry {
    s32 tag;
    u32 val;
};
struct elf_symbol {
    u32 name, value, size;
    unsigned char info, other;
    u16 shndx;
};
struct version_definition {
    u16 version, flags, index, count;
    u32 hash, aux, next;
};
struct version_aux {
    u32 name, next;
};
static_assert(sizeof(elf_header) == 52 && sizeof(program_header) == 32 && sizeof(elf_symbol) == 16);

constexpr u32 pt_dynamic = 2;
constexpr s32 dt_hash = 4, dt_strtab = 5, dt_symtab = 6, dt_versym = 0x6ffffff0, dt_verdef = 0x6ffffffc;

// The version name of definition index, or null.
const char *version_name(unsigned long base, u32 verdef, const char *strtab, u16 index)
{
    // Offset 0 means there is no table. The aux and next fields count bytes from the record that
    // holds them, not from the base.
    for (u32 off = verdef; off;) {
        auto *d = reinterpret_cast<const version_definition *>(base + off);
        if ((d->index & 0x7fff) == index) {
            // The first auxiliary record holds the definition's own name; any further ones name
            // its parents.
            auto *a = reinterpret_cast<const version_aux *>(base + off + d->aux);
            return strtab + a->name;
        }
        if (!d->next)
            break;
        off += d->next;
    }
    return nullptr;
}

} // namespace

void *vdso_sym(const char *name, const char *version)
{
    const unsigned long base = user_auxv(AT_SYSINFO_EHDR);
    if (!base)
        return nullptr;
    auto *eh = reinterpret_cast<const elf_header *>(base);
    if (memcmp(eh->ident, "\177ELF", 4))
        return nullptr;
    const dynamic_entry *dyn = nullptr;
    for (unsigned i = 0; i < eh->phnum; i++) {
        // Steps by the header's phentsize, not by sizeof.
        auto *ph = reinterpret_cast<const program_header *>(base + eh->phoff + i * eh->phentsize);
        if (ph->type == pt_dynamic)
            dyn = reinterpret_cast<const dynamic_entry *>(base + ph->offset);
    }
    if (!dyn)
        return nullptr;
    u32 hash = 0, strtab = 0, symtab = 0, versym = 0, verdef = 0;
    for (; dyn->tag; dyn++) {
        switch (dyn->tag) {
        case dt_hash: hash = dyn->val; break;
        case dt_strtab: strtab = dyn->val; break;
        case dt_symtab: symtab = dyn->val; break;
        case dt_versym: versym = dyn->val; break;
        case dt_verdef: verdef = dyn->val; break;
        }
    }
    // The version tables may be absent, these three may not.
    if (!hash || !strtab || !symtab)
        return nullptr;
    const char *strings = reinterpret_cast<const char *>(base + strtab);
    // The hash table's second word is the number of symbols.
    const u32 count = reinterpret_cast<const u32 *>(base + hash)[1];
    auto *syms = reinterpret_cast<const elf_symbol *>(base + symtab);
    // Entry 0 of an ELF symbol table is reserved.
    for (u32 i = 1; i < count; i++) {
        // Section index 0 marks a symbol that is undefined here and has no address to return.
        if (!syms[i].shndx || strcmp(strings + syms[i].name, name))
            continue;
        // With a null version, or an image without version tables, the name alone decides.
        if (version && versym && verdef) {
            // The top bit is the hidden flag: 0x8002 stands for definition 2.
            const u16 index = reinterpret_cast<const u16 *>(base + versym)[i] & 0x7fff;
            const char *v = version_name(base, verdef, strings, index);
            if (!v || strcmp(v, version))
                continue;
        }
        return reinterpret_cast<void *>(base + syms[i].value);
    }
    return nullptr;
}
