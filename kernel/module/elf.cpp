// The loader's view of a relocatable object: header and section checks,
// the tables later steps read, and the layout of the two allocations.
// Nothing here trusts an offset, size or index from the file without
// checking it against the image or the table it indexes.
#include <morvu/module_elf.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/string.h>

namespace {

constexpr u8 ELFCLASS32 = 1;
constexpr u8 ELFDATA2MSB = 2;
constexpr u16 EM_PPC_MACHINE = 20;
constexpr u32 NOT_PLACED = ~0u;
// Neither allocation may grow past this; it also keeps the init bit clear.
constexpr u64 MODULE_LAYOUT_MAX = 64u << 20;

int invalid()
{
    pr_err("Module has invalid ELF structures\n");
    return -ENOEXEC;
}

bool range_in(u64 off, u64 size, u64 len) { return off <= len && size <= len - off; }

// A string table a later step reads names from: data in the image, and
// either empty or ending in a zero byte so no name runs past it.
bool has_data(const mod_section &s) { return s.type != SHT_NULL && s.type != SHT_NOBITS; }

bool strtab_whole(const module_elf *info, unsigned i)
{
    const mod_section &s = info->sec[i];
    if (!has_data(s))
        return false;
    return s.size == 0 || info->image[s.offset + s.size - 1] == 0;
}

// Every entry of a relocation section: symbol inside the table and place
// inside its target section.
bool rela_section_ok(const module_elf *info, const mod_section &rs)
{
    const mod_section &target = info->sec[rs.info];
    const u8 *p = info->image + rs.offset;
    for (u32 n = rs.size / ELF_RELA_SIZE; n; n--, p += ELF_RELA_SIZE) {
        u32 offset = mod_be32(p);
        u32 rinfo = mod_be32(p + 4);
        if ((rinfo >> 8) >= info->sym_count)
            return false;
        if (!range_in(offset, module_rela_width(rinfo & 0xff), target.size))
            return false;
    }
    return true;
}

bool is_power_of_two_or_zero(u32 v) { return (v & (v - 1)) == 0; }

} // namespace

// Bytes a relocation of this type writes; 0 for a type it does not know
// (refused when applied).
u32 module_rela_width(u32 type)
{
    switch (type) {
    case R_PPC_ADDR32:
    case R_PPC_REL24:
    case R_PPC_REL32:
        return 4;
    case R_PPC_ADDR16_LO:
    case R_PPC_ADDR16_HI:
    case R_PPC_ADDR16_HA:
        return 2;
    default:
        return 0;
    }
}

int module_elf_header_check(const u8 *image, u32 len, u16 *shnum)
{
    if (len < 52)
        return -ENOEXEC;
    if (image[0] != 0x7f || image[1] != 'E' || image[2] != 'L' || image[3] != 'F')
        return -ENOEXEC;
    if (image[4] != ELFCLASS32 || image[5] != ELFDATA2MSB)
        return -ENOEXEC;
    if (mod_be16(image + 16) != ET_REL || mod_be16(image + 18) != EM_PPC_MACHINE)
        return -ENOEXEC;
    if (mod_be16(image + 46) != ELF_SHDR_SIZE)
        return -ENOEXEC;
    u32 shoff = mod_be32(image + 32);
    u16 n = mod_be16(image + 48);
    if (n == 0 || !range_in(shoff, (u64)n * ELF_SHDR_SIZE, len))
        return -ENOEXEC;
    *shnum = n;
    return 0;
}

int module_elf_decode(module_elf *info)
{
    const u8 *hdr = info->image;
    if (module_elf_header_check(hdr, info->len, &info->shnum))
        return invalid();
    info->shoff = mod_be32(hdr + 32);
    info->shstrndx = mod_be16(hdr + 50);
    for (unsigned i = 0; i < info->shnum; i++) {
        const u8 *p = hdr + info->shoff + i * ELF_SHDR_SIZE;
        mod_section &s = info->sec[i];
        s.name = mod_be32(p);
        s.type = mod_be32(p + 4);
        s.flags = mod_be32(p + 8);
        s.addr = mod_be32(p + 12);
        s.offset = mod_be32(p + 16);
        s.size = mod_be32(p + 20);
        s.link = mod_be32(p + 24);
        s.info = mod_be32(p + 28);
        s.align = mod_be32(p + 32);
        s.entsize = mod_be32(p + 36);
        s.place = NOT_PLACED;
    }
    if (info->shstrndx == SHN_UNDEF || info->shstrndx >= info->shnum)
        return invalid();
    const mod_section &names = info->sec[info->shstrndx];
    if (names.type == SHT_NOBITS || names.size == 0 || !range_in(names.offset, names.size, info->len) ||
        hdr[names.offset + names.size - 1] != 0)
        return invalid();
    const mod_section &zero = info->sec[0];
    if (zero.type != SHT_NULL || zero.addr != 0 || zero.size != 0)
        return invalid();

    for (unsigned i = 1; i < info->shnum; i++) {
        mod_section &s = info->sec[i];
        if (s.type == SHT_NULL || s.type == SHT_NOBITS) {
            if (s.name >= names.size) {
                pr_err("Invalid ELF section name in module (section %u type %u)\n", i, s.type);
                return invalid();
            }
            continue;
        }
        if (s.type == SHT_SYMTAB && (s.link == SHN_UNDEF || s.link >= info->shnum))
            return invalid();
        if (!range_in(s.offset, s.size, info->len)) {
            pr_err("Invalid ELF section in module (section %u type %u)\n", i, s.type);
            return invalid();
        }
        // Names of every section are read by the lookups, not only allocated ones.
        if (s.name >= names.size) {
            pr_err("Invalid ELF section name in module (section %u type %u)\n", i, s.type);
            return invalid();
        }
        // Before layout a section's address is its data in the image.
        s.addr = reinterpret_cast<unsigned long>(info->image + s.offset);
    }
    return 0;
}

const char *module_section_name(const module_elf *info, unsigned i)
{
    const mod_section &names = info->sec[info->shstrndx];
    if (i >= info->shnum || info->sec[i].name >= names.size)
        return "";
    return reinterpret_cast<const char *>(info->image + names.offset + info->sec[i].name);
}

unsigned module_find_section(const module_elf *info, const char *name)
{
    for (unsigned i = 1; i < info->shnum; i++)
        if (strcmp(module_section_name(info, i), name) == 0)
            return i;
    return 0;
}

unsigned module_find_alloc_section(const module_elf *info, const char *name)
{
    for (unsigned i = 1; i < info->shnum; i++)
        if ((info->sec[i].flags & SHF_ALLOC) && strcmp(module_section_name(info, i), name) == 0)
            return i;
    return 0;
}

const char *module_modinfo_next(const module_elf *info, const char *prev, const char *tag)
{
    if (!info->modinfo_index)
        return nullptr;
    const mod_section &s = info->sec[info->modinfo_index];
    const char *start = reinterpret_cast<const char *>(info->image + s.offset);
    const char *end = start + s.size;
    const char *p = start;
    if (prev) {
        // Step past the entry that holds prev.
        p = prev;
        while (p < end && *p)
            p++;
    }
    size_t taglen = strlen(tag);
    // The section ends in a zero byte (checked when it was found).
    while (p < end) {
        while (p < end && !*p)
            p++;
        if (p >= end)
            break;
        size_t len = strlen(p);
        if (len > taglen && strncmp(p, tag, taglen) == 0 && p[taglen] == '=')
            return p + taglen + 1;
        p += len;
    }
    return nullptr;
}

int module_elf_locate(module_elf *info, const char **name)
{
    info->modinfo_index = module_find_section(info, ".modinfo");
    if (info->modinfo_index) {
        const mod_section &s = info->sec[info->modinfo_index];
        if (!has_data(s) || (s.size && info->image[s.offset + s.size - 1] != 0)) {
            info->modinfo_index = 0;
            return invalid();
        }
        if (const char *n = module_modinfo_get(info, "name"))
            *name = n;
    }
    info->symindex = 0;
    for (unsigned i = 1; i < info->shnum; i++)
        if (info->sec[i].type == SHT_SYMTAB) {
            info->symindex = i;
            break;
        }
    if (!info->symindex) {
        pr_warn("%s: module has no symbols (stripped?)\n", *name);
        return -ENOEXEC;
    }
    info->strindex = info->sec[info->symindex].link;
    info->sym_count = info->sec[info->symindex].size / ELF_SYM_SIZE;
    if (!strtab_whole(info, info->strindex))
        return invalid();

    info->this_index = module_find_alloc_section(info, ".gnu.linkonce.this_module");
    if (!info->this_index || !has_data(info->sec[info->this_index])) {
        pr_warn("%s: No module found in object\n", *name);
        return -ENOEXEC;
    }
    info->versions_index = module_find_section(info, "__versions");

    for (unsigned i = 1; i < info->shnum; i++) {
        const mod_section &s = info->sec[i];
        if (s.type != SHT_RELA && s.type != SHT_REL)
            continue;
        if (s.info >= info->shnum || !(info->sec[s.info].flags & SHF_ALLOC))
            continue;
        if (s.type == SHT_RELA && s.link != info->symindex)
            return invalid();
        if (s.type == SHT_RELA && !rela_section_ok(info, s))
            return invalid();
    }
    // Neither is kept in memory; both are read from the image.
    if (info->modinfo_index)
        info->sec[info->modinfo_index].flags &= ~SHF_ALLOC;
    if (info->versions_index)
        info->sec[info->versions_index].flags &= ~SHF_ALLOC;
    static constexpr const char *ro_after_init[] = {".data..ro_after_init", "__jump_table"};
    for (const char *ro : ro_after_init)
        if (unsigned i = module_find_section(info, ro))
            info->sec[i].flags |= SHF_RO_AFTER_INIT;
    return 0;
}

bool module_section_is_init(const char *name) { return strncmp(name, ".init", 5) == 0; }

mod_symbol module_symbol(const module_elf *info, unsigned i)
{
    const u8 *p = info->image + info->sec[info->symindex].offset + i * ELF_SYM_SIZE;
    return {mod_be32(p), mod_be32(p + 4), mod_be32(p + 8), p[12], p[13], mod_be16(p + 14)};
}

void module_symbol_set_value(module_elf *info, unsigned i, u32 value)
{
    mod_put_be32(info->image + info->sec[info->symindex].offset + i * ELF_SYM_SIZE + 4, value);
}

const char *module_symbol_name(const module_elf *info, const mod_symbol &sym)
{
    const mod_section &strtab = info->sec[info->strindex];
    if (sym.name >= strtab.size)
        return nullptr;
    return reinterpret_cast<const char *>(info->image + strtab.offset + sym.name);
}

int module_layout_sections(module_elf *info, module_layout *core, module_layout *init)
{
    static constexpr u32 masks[5][2] = {
        {SHF_EXECINSTR | SHF_ALLOC, 0},
        {SHF_ALLOC, SHF_WRITE},
        {SHF_RO_AFTER_INIT | SHF_ALLOC, 0},
        {SHF_WRITE | SHF_ALLOC, 0},
        {SHF_ALLOC, 0},
    };
    for (int pass_init = 0; pass_init < 2; pass_init++) {
        module_layout *l = pass_init ? init : core;
        u64 size = 0;
        for (unsigned m = 0; m < 5; m++) {
            for (unsigned i = 1; i < info->shnum; i++) {
                mod_section &s = info->sec[i];
                if ((s.flags & masks[m][0]) != masks[m][0] || (s.flags & masks[m][1]) || s.place != NOT_PLACED ||
                    s.type == SHT_NULL)
                    continue;
                if (module_section_is_init(module_section_name(info, i)) != (pass_init != 0))
                    continue;
                if (!is_power_of_two_or_zero(s.align))
                    return invalid();
                u64 align = s.align ? s.align : 1;
                u64 off = (size + align - 1) & ~(align - 1);
                size = off + s.size;
                if (size > MODULE_LAYOUT_MAX)
                    return invalid();
                s.place = (u32)off | (pass_init ? MODULE_INIT_OFFSET_BIT : 0);
            }
            if (m == 0)
                l->text_size = (u32)size;
            else if (m == 1)
                l->ro_size = (u32)size;
            else if (m == 2)
                l->ro_after_init_size = (u32)size;
        }
        l->size = (u32)size;
        l->base = 0;
    }
    return 0;
}

void module_sections_place(module_elf *info, unsigned long core_addr, unsigned long init_addr)
{
    for (unsigned i = 1; i < info->shnum; i++) {
        mod_section &s = info->sec[i];
        if (s.place == NOT_PLACED)
            continue;
        if (s.place & MODULE_INIT_OFFSET_BIT)
            s.addr = init_addr + (s.place & ~MODULE_INIT_OFFSET_BIT);
        else
            s.addr = core_addr + s.place;
    }
}

u8 *module_area_ptr(const module_area_map *map, unsigned long addr, u32 len)
{
    if (addr >= map->core_addr && addr - map->core_addr <= map->core_size &&
        len <= map->core_size - (addr - map->core_addr))
        return map->core_mem + (addr - map->core_addr);
    if (map->init_size && addr >= map->init_addr && addr - map->init_addr <= map->init_size &&
        len <= map->init_size - (addr - map->init_addr))
        return map->init_mem + (addr - map->init_addr);
    return nullptr;
}
