// Reading and preparing the embedded vDSO image: sections and dynamic
// symbols by name, the data-page offset word, the cache-flush alias and the
// trampoline offsets. Every read is checked against the image's length, so
// a damaged image is refused instead of read out of bounds.
#include <morvu/byteorder.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <asm/vdso.h>

// Where signal frames return to in a process's vDSO; 0: the frame's own words.
constinit u32 vdso_sigtramp_offset = 0;
constinit u32 vdso_rt_sigtramp_offset = 0;

namespace {

constexpr size_t EHDR_SIZE = 52, SHDR_SIZE = 40;

u32 rd32(const u8 *p) { return get_unaligned_be32(p); }
u16 rd16(const u8 *p) { return get_unaligned_be16(p); }

bool in_image(size_t len, u32 off, u32 size) { return off <= len && size <= len - off; }

// The section header of index i, or null.
const u8 *section_header(const u8 *image, size_t len, unsigned i)
{
    if (len < EHDR_SIZE || memcmp(image, "\x7f" "ELF\x01\x02", 6) != 0)
        return nullptr;
    u32 shoff = rd32(image + 32);
    unsigned shentsize = rd16(image + 46), shnum = rd16(image + 48);
    if (shentsize != SHDR_SIZE || i >= shnum || !in_image(len, shoff, shnum * SHDR_SIZE))
        return nullptr;
    return image + shoff + i * SHDR_SIZE;
}

// Whether the zero-terminated string at off in [tab, tab + tab_len) equals
// name, read only inside the table.
bool table_name_is(const u8 *tab, u32 tab_len, u32 off, const char *name, size_t cut)
{
    size_t n = strlen(name);
    if (off >= tab_len)
        return false;
    const char *s = reinterpret_cast<const char *>(tab + off);
    size_t avail = tab_len - off;
    size_t i = 0;
    for (; i < avail && i < cut && s[i] && s[i] != '@'; i++)
        if (i >= n || s[i] != name[i])
            return false;
    if (i == avail)
        return false;
    return i == n;
}

} // namespace

const u8 *vdso_find_section(const u8 *image, size_t len, const char *name, unsigned long *size)
{
    const u8 *eh = section_header(image, len, 0);
    if (!eh)
        return nullptr;
    unsigned shnum = rd16(image + 48), shstrndx = rd16(image + 50);
    const u8 *strsh = section_header(image, len, shstrndx);
    if (!strsh)
        return nullptr;
    u32 stroff = rd32(strsh + 16), strsize = rd32(strsh + 20);
    if (!in_image(len, stroff, strsize))
        return nullptr;
    for (unsigned i = 1; i < shnum; i++) {
        const u8 *sh = section_header(image, len, i);
        if (!table_name_is(image + stroff, strsize, rd32(sh), name, ~size_t(0)))
            continue;
        u32 off = rd32(sh + 16), sz = rd32(sh + 20);
        if (!in_image(len, off, sz))
            return nullptr;
        if (size)
            *size = sz;
        return image + off;
    }
    return nullptr;
}

// A name matches up to its first at-sign and its 63rd character.
vdso_elf_sym *vdso_find_symbol(u8 *image, size_t len, const char *name)
{
    unsigned long symsize, strsize;
    const u8 *syms = vdso_find_section(image, len, ".dynsym", &symsize);
    const u8 *strs = vdso_find_section(image, len, ".dynstr", &strsize);
    if (!syms || !strs)
        return nullptr;
    for (unsigned long off = 0; off + sizeof(vdso_elf_sym) <= symsize; off += sizeof(vdso_elf_sym)) {
        const u8 *sym = syms + off;
        if (rd32(sym) && table_name_is(strs, (u32)strsize, rd32(sym), name, 63))
            return reinterpret_cast<vdso_elf_sym *>(const_cast<u8 *>(sym));
    }
    return nullptr;
}

void vdso_image_setup(u8 *image, size_t len, unsigned long pages, bool coherent_icache, vdso_setup_result *out)
{
    *out = {};
    if (!vdso_find_section(image, len, ".dynsym", nullptr) || !vdso_find_section(image, len, ".dynstr", nullptr)) {
        printk(KERN_ERR "vDSO32: required symbol section not found\n");
        goto fail;
    }
    if (!vdso_find_section(image, len, ".text", nullptr)) {
        printk(KERN_ERR "vDSO32: the .text section was not found\n");
        goto fail;
    }
    {
        vdso_elf_sym *dp = vdso_find_symbol(image, len, "__kernel_datapage_offset");
        u32 value = dp ? be32_to_cpu(dp->st_value) : 0;
        if (!dp || !in_image(len, value, 4)) {
            printk(KERN_ERR "vDSO32: Can't find symbol __kernel_datapage_offset !\n");
            goto fail;
        }
        put_unaligned_be32((u32)(pages * 4096 - value), image + value);
    }
    if (coherent_icache) {
        vdso_elf_sym *full = vdso_find_symbol(image, len, "__kernel_sync_dicache");
        vdso_elf_sym *cheap = vdso_find_symbol(image, len, "__kernel_sync_dicache_p5");
        if (!full || !cheap) {
            printk(KERN_ERR "vDSO32: Can't find symbol %s !\n",
                   full ? "__kernel_sync_dicache_p5" : "__kernel_sync_dicache");
        } else {
            full->st_value = cheap->st_value;
            full->st_size = cheap->st_size;
            full->st_info = cheap->st_info;
            full->st_other = cheap->st_other;
            full->st_shndx = cheap->st_shndx;
        }
    }
    {
        const char *const names[2] = {"__kernel_sigtramp32", "__kernel_sigtramp_rt32"};
        u32 *const offsets[2] = {&out->sigtramp_offset, &out->rt_sigtramp_offset};
        for (int i = 0; i < 2; i++) {
            vdso_elf_sym *s = vdso_find_symbol(image, len, names[i]);
            if (s)
                *offsets[i] = be32_to_cpu(s->st_value);
            else
                printk(KERN_WARNING "vDSO32: function %s not found !\n", names[i]);
        }
    }
    out->image_pages = pages;
    return;
fail:
    printk(KERN_ERR "vDSO setup failure, not enabled !\n");
}
