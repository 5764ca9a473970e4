// Module relocation for 32-bit PowerPC: the branch-trampoline tables and
// the RELA types the compiler emits for kernel modules. Portable: it reads
// and writes the module's words in big-endian order through the area map.
#include <morvu/module_elf.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/sort.h>
#include <morvu/string.h>

namespace {

constexpr u32 PLT_LIS_R12 = 0x3d800000;  // lis r12,hi
constexpr u32 PLT_ADDI_R12 = 0x398c0000; // addi r12,r12,lo
constexpr u32 PLT_MTCTR_R12 = 0x7d8903a6;
constexpr u32 PLT_BCTR = 0x4e800420;
constexpr s32 REL24_REACH = 0x2000000;

// Largest first, on (info, addend), so equal branch targets sit together.
int rela_compare(const void *a, const void *b)
{
    const u8 *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
    u32 xi = mod_be32(x + 4), yi = mod_be32(y + 4);
    if (xi != yi)
        return xi < yi ? 1 : -1;
    s32 xa = (s32)mod_be32(x + 8), ya = (s32)mod_be32(y + 8);
    if (xa != ya)
        return xa < ya ? 1 : -1;
    return 0;
}

void rela_swap(void *a, void *b, int size)
{
    u8 tmp[ELF_RELA_SIZE];
    memcpy(tmp, a, size);
    memcpy(a, b, size);
    memcpy(b, tmp, size);
}

// The relocation section's target is placed in the init area exactly when
// the layout test says so; the same test picks which table it counts for.
bool rela_targets(const module_elf *info, unsigned i, bool init)
{
    const mod_section &s = info->sec[i];
    if (s.type != SHT_RELA || s.info >= info->shnum || !(info->sec[s.info].flags & SHF_ALLOC))
        return false;
    if (strstr(module_section_name(info, i), ".debug"))
        return false;
    return module_section_is_init(module_section_name(info, s.info)) == init;
}

// The trampoline for `value` in the table, made in its first free entry
// when none exists yet. 0 when the table is full.
unsigned long plt_entry_for(const module_elf *info, const module_area_map *map, unsigned plt, u32 value)
{
    const mod_section &s = info->sec[plt];
    u32 w0 = PLT_LIS_R12 | (((value + 0x8000) >> 16) & 0xffff);
    u32 w1 = PLT_ADDI_R12 | (value & 0xffff);
    for (u32 off = 0; off + MODULE_PLT_ENTRY_SIZE <= s.size; off += MODULE_PLT_ENTRY_SIZE) {
        u8 *e = module_area_ptr(map, s.addr + off, MODULE_PLT_ENTRY_SIZE);
        if (!e)
            return 0;
        u32 first = mod_be32(e);
        if (first == w0 && mod_be32(e + 4) == w1)
            return s.addr + off;
        if (first == 0) {
            mod_put_be32(e, w0);
            mod_put_be32(e + 4, w1);
            mod_put_be32(e + 8, PLT_MTCTR_R12);
            mod_put_be32(e + 12, PLT_BCTR);
            return s.addr + off;
        }
    }
    return 0;
}

} // namespace

u32 module_plt_size(module_elf *info, bool init)
{
    u32 total = 0;
    for (unsigned i = 1; i < info->shnum; i++) {
        if (!rela_targets(info, i, init))
            continue;
        const mod_section &s = info->sec[i];
        u32 count = s.size / ELF_RELA_SIZE;
        if (count < 1)
            continue;
        u8 *rela = info->image + s.offset;
        sort(rela, count, ELF_RELA_SIZE, rela_compare, rela_swap);
        u32 prev_sym = 0, prev_addend = 0;
        for (u32 j = 0; j < count; j++) {
            const u8 *r = rela + j * ELF_RELA_SIZE;
            u32 rinfo = mod_be32(r + 4);
            if ((rinfo & 0xff) != R_PPC_REL24)
                continue;
            u32 sym = rinfo >> 8, addend = mod_be32(r + 8);
            if (sym != prev_sym || addend != prev_addend)
                total += MODULE_PLT_ENTRY_SIZE;
            prev_sym = sym;
            prev_addend = addend;
        }
    }
    return total;
}

int module_plt_prepare(module_elf *info, mod_arch_specific *arch)
{
    unsigned core = module_find_section(info, ".plt");
    unsigned init = module_find_section(info, ".init.plt");
    if (!core || !init) {
        pr_err("module_32: Module doesn't contain .plt or .init.plt sections.\n");
        return -ENOEXEC;
    }
    // Sized here, so they must take no bytes of the image.
    const unsigned tables[] = {core, init};
    for (unsigned i : tables)
        if (info->sec[i].type != SHT_NOBITS || !(info->sec[i].flags & SHF_ALLOC)) {
            pr_err("Module has invalid ELF structures\n");
            return -ENOEXEC;
        }
    arch->core_plt_index = core;
    arch->init_plt_index = init;
    // Trampolines are instructions, whatever alignment the object asked.
    for (unsigned i : tables)
        if (info->sec[i].align < MODULE_PLT_ENTRY_SIZE)
            info->sec[i].align = MODULE_PLT_ENTRY_SIZE;
    info->sec[core].size = module_plt_size(info, false);
    info->sec[init].size = module_plt_size(info, true);
    return 0;
}

int module_apply_rela(module_elf *info, unsigned relsec, const module_area_map *map,
                      const mod_arch_specific *arch, const char *modname)
{
    const mod_section &rs = info->sec[relsec];
    const mod_section &target = info->sec[rs.info];
    const u8 *r = info->image + rs.offset;
    for (u32 n = rs.size / ELF_RELA_SIZE; n; n--, r += ELF_RELA_SIZE) {
        u32 offset = mod_be32(r);
        u32 rinfo = mod_be32(r + 4);
        u32 type = rinfo & 0xff;
        unsigned symidx = rinfo >> 8;
        if (symidx >= info->sym_count || offset >= target.size) {
            pr_err("module_32: %s: relocation outside its section\n", modname);
            return -ENOEXEC;
        }
        u32 location = (u32)(target.addr + offset);
        u32 value = module_symbol(info, symidx).value + mod_be32(r + 8);
        u32 width = module_rela_width(type);
        if (!width) {
            pr_err("module_32: %s: unknown ADD relocation: %u\n", modname, type);
            return -ENOEXEC;
        }
        u8 *p = module_area_ptr(map, location, width);
        if (!p || offset + width > target.size) {
            pr_err("module_32: %s: relocation outside its section\n", modname);
            return -ENOEXEC;
        }
        switch (type) {
        case R_PPC_ADDR32:
            mod_put_be32(p, value);
            break;
        case R_PPC_ADDR16_LO:
            mod_put_be16(p, (u16)(value & 0xffff));
            break;
        case R_PPC_ADDR16_HI:
            mod_put_be16(p, (u16)(value >> 16));
            break;
        case R_PPC_ADDR16_HA:
            mod_put_be16(p, (u16)((value + 0x8000) >> 16));
            break;
        case R_PPC_REL24: {
            s32 distance = (s32)(value - location);
            if (distance < -REL24_REACH || distance >= REL24_REACH) {
                bool in_core = location - (u32)map->core_addr < map->core_size &&
                               location >= (u32)map->core_addr;
                unsigned plt = in_core ? arch->core_plt_index : arch->init_plt_index;
                unsigned long tramp = plt_entry_for(info, map, plt, value);
                if (!tramp) {
                    pr_err("module_32: %s: trampoline table full\n", modname);
                    return -ENOEXEC;
                }
                distance = (s32)((u32)tramp - location);
                if (distance < -REL24_REACH || distance >= REL24_REACH) {
                    pr_err("module_32: %s: trampoline out of branch reach\n", modname);
                    return -ENOEXEC;
                }
            }
            u32 word = mod_be32(p);
            mod_put_be32(p, (word & 0xfc000003) | ((u32)distance & 0x03fffffc));
            break;
        }
        default: // R_PPC_REL32
            mod_put_be32(p, value - location);
            break;
        }
    }
    return 0;
}
