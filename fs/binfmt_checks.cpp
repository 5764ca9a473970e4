// The loader's checks over bytes it read from a file: the "#!" line, the
// ELF header and program headers, the string-room limit and the auxiliary
// vector. Nothing here touches an address space, so the host tests and
// the fuzzer run the same code.
#include <morvu/binfmts.h>
#include <morvu/elf.h>
#include <morvu/errno.h>

// Turns raw executable bytes into checked values the loader can act on. For ELF files,
// elf_program_check vets the header, elf_phdr_table_bytes gives the size of the table to read, and
// elf_layout_plan walks that table to work out the addresses. script_line_parse handles
// interpreter lines, while exec_string_room and auxv_build serve the new program's stack. The
// decoders take no length, so callers must supply enough bytes.
constexpr u32 PAGE = 4096;
static u32 page_down(u32 v) { return v & ~(PAGE - 1); }

// Reads up to byte 45, so the buffer must hold at least 46 bytes.
elf_header elf_header_decode(const u8 *b)
{
    return {elf_be16(b + 16), elf_be16(b + 18), elf_be32(b + 24), elf_be32(b + 28), elf_be16(b + 42),
            elf_be16(b + 44)};
}

elf_phdr elf_phdr_decode(const u8 *table, unsigned i)
{
    const u8 *p = table + i * ELF_PHDR_SIZE;
    return {elf_be32(p), elf_be32(p + 4), elf_be32(p + 8), elf_be32(p + 16), elf_be32(p + 20), elf_be32(p + 24),
            elf_be32(p + 28)};
}

bool elf_magic_ok(const u8 *b) { return b[0] == 0x7f && b[1] == 'E' && b[2] == 'L' && b[3] == 'F'; }

int elf_program_check(const u8 *b)
{
    if (!elf_magic_ok(b))
        return -ENOEXEC;
    elf_header h = elf_header_decode(b);
    if (h.e_type != ET_EXEC && h.e_type != ET_DYN)
        return -ENOEXEC;
    if (h.e_machine != EM_PPC)
        return -ENOEXEC;
    return 0;
}

// Zero means the table is refused. The product cannot overflow: 65535 entries of 32 bytes stay
// below 2 MiB.
u32 elf_phdr_table_bytes(const elf_header &h)
{
    if (h.e_phentsize != ELF_PHDR_SIZE)
        return 0;
    u32 size = (u32)h.e_phnum * ELF_PHDR_SIZE;
    if (size < 1 || size > ELF_PHDR_TABLE_MAX)
        return 0;
    return size;
}

// If several PT_GNU_STACK entries exist, the last one decides.
int elf_stack_mode(const u8 *table, unsigned count)
{
    int mode = EXSTACK_DEFAULT;
    for (unsigned i = 0; i < count; i++) {
        elf_phdr ph = elf_phdr_decode(table, i);
        if (ph.p_type == PT_GNU_STACK)
            mode = (ph.p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
    }
    return mode;
}

// The first segment's page start, so the page-rounded span covers the tail
// of the last segment.
u32 elf_total_mapping_size(const u8 *table, unsigned count)
{
    bool seen = false;
    u32 first = 0;
    elf_phdr last = {};
    for (unsigned i = 0; i < count; i++) {
        elf_phdr ph = elf_phdr_decode(table, i);
        if (ph.p_type != PT_LOAD)
            continue;
        if (!seen)
            first = ph.p_vaddr;
        seen = true;
        last = ph;
    }
    if (!seen)
        return 0;
    // First and last go by table position, so this is the true span only when PT_LOAD entries
    // ascend by address. A first address of 0x10000134 and a last segment at 0x10020000 of 0x500
    // bytes give 0x20500.
    return last.p_vaddr + last.p_memsz - page_down(first);
}

int elf_segment_check(const elf_phdr &ph)
{
    // Subtracting avoids a sum that could wrap past 32 bits. The p_memsz test must come before it,
    // or the subtraction itself could wrap.
    if (ph.p_vaddr >= ELF_USER_TOP || ph.p_filesz > ph.p_memsz || ph.p_memsz > ELF_USER_TOP ||
        ELF_USER_TOP - ph.p_memsz < ph.p_vaddr)
        return -EINVAL;
    return 0;
}

unsigned elf_segment_prot(u32 p_flags)
{
    unsigned prot = 0;
    if (p_flags & PF_R)
        prot |= 1;
    if (p_flags & PF_W)
        prot |= 2;
    if (p_flags & PF_X)
        prot |= 4;
    return prot;
}

int elf_layout_plan(const elf_header &h, const u8 *table, unsigned count, elf_layout *out)
{
    elf_layout l = {};
    // Starts at the highest value so that any executable segment lowers it; with none it stays all
    // ones.
    l.start_code = ~0u;
    for (unsigned i = 0; i < count; i++) {
        elf_phdr ph = elf_phdr_decode(table, i);
        if (ph.p_type != PT_LOAD)
            continue;
        if (elf_segment_check(ph))
            return -EINVAL;
        l.loads++;
        // Alignments that are not powers of two are ignored: 0x3000 & 0x2fff leaves 0x2000.
        // Smaller powers such as 0x100 count as a page.
        if (ph.p_align && !(ph.p_align & (ph.p_align - 1))) {
            u32 a = ph.p_align < PAGE ? PAGE : ph.p_align;
            if (a > l.max_align)
                l.max_align = a;
        }
        // Finds the segment whose file bytes include the program headers and converts their offset
        // to an address. With e_phoff 52 and a segment at offset 0 loaded at 0x10000000, the
        // result is 0x10000034.
        if (ph.p_offset <= h.e_phoff && h.e_phoff - ph.p_offset < ph.p_filesz)
            l.phdr_addr = h.e_phoff - ph.p_offset + ph.p_vaddr;
        u32 k = ph.p_vaddr;
        if ((ph.p_flags & PF_X) && k < l.start_code)
            l.start_code = k;
        if (l.start_data < k)
            l.start_data = k;
        k = ph.p_vaddr + ph.p_filesz;
        if (k > l.end_data)
            l.end_data = k;
        if ((ph.p_flags & PF_X) && l.end_code < k)
            l.end_code = k;
        k = ph.p_vaddr + ph.p_memsz;
        // brk_prot follows the segment that ends highest in memory; on a tie the earlier one keeps
        // it.
        if (k > l.brk_end) {
            l.brk_end = k;
            l.brk_prot = elf_segment_prot(ph.p_flags);
        }
    }
    l.total_size = elf_total_mapping_size(table, count);
    if (h.e_type == ET_DYN && !l.total_size)
        return -EINVAL;
    *out = l;
    return 0;
}

static bool blank(u8 c) { return c == ' ' || c == '\t'; }

// The result is offsets into buf. For "#! /bin/sh -e" and a newline, the path spans 3 to 10 and
// the argument 11 to 13, ends excluded. Everything after the path is one argument, inner blanks
// included.
int script_line_parse(const u8 *buf, unsigned len, script_line *out)
{
    if (len < 3 || buf[0] != '#' || buf[1] != '!')
        return -ENOEXEC;
    unsigned end = 2;
    while (end < len && buf[end] != '\n')
        end++;
    if (end == len) {
        // No newline: the path must end inside the buffer, else it was cut.
        unsigned i = 2;
        while (i < len && blank(buf[i]))
            i++;
        if (i == len)
            return -ENOEXEC;
        while (i < len && !blank(buf[i]) && buf[i])
            i++;
        if (i == len)
            return -ENOEXEC;
        // The path is known to be whole, but an argument may be cut short here without an error.
        end = len - 1;
    }
    while (end > 2 && blank(buf[end - 1]))
        end--;
    unsigned interp = 2;
    while (interp < end && blank(buf[interp]))
        interp++;
    if (interp >= end)
        return -ENOEXEC;
    unsigned sep = interp;
    while (sep < end && !blank(buf[sep]) && buf[sep])
        sep++;
    script_line l = {interp, sep, end, end, false};
    // A null byte right after the path ends the line, so no argument is looked for.
    if (sep < end && buf[sep]) {
        unsigned a = sep;
        while (a < end && blank(buf[a]))
            a++;
        if (a < end) {
            l.arg = a;
            l.has_arg = true;
        }
    }
    *out = l;
    return 0;
}

// An 8 MiB stack limit allows 2097152 bytes; argc 2 and envc 10 take 48 for pointers, leaving
// 2097104. An argc of zero is still charged one pointer.
long exec_string_room(u32 stack_soft, int argc, int envc)
{
    u64 limit = stack_soft / 4;
    if (limit > 0x600000)
        limit = 0x600000;
    if (limit < MAX_ARG_STRLEN)
        limit = MAX_ARG_STRLEN;
    u64 ptr_size = ((u64)(argc > 1 ? argc : 1) + (u64)(envc > 0 ? envc : 0)) * 4;
    if (limit <= ptr_size)
        return -E2BIG;
    return (long)(limit - ptr_size);
}

unsigned auxv_build(const auxv_inputs &in, u32 *w)
{
    // At most 27 pairs are written, so w needs 54 words or more; clearing all of it leaves zeros
    // after the last pair.
    for (unsigned i = 0; i < AUXV_WORDS; i++)
        w[i] = 0;
    unsigned n = 0;
    auto put = [&](u32 type, u32 value) {
        w[n++] = type;
        w[n++] = value;
    };
    put(22, 22);
    put(22, 22);
    put(19, in.dcache_bsize);
    put(20, in.icache_bsize);
    put(21, in.ucache_bsize);
    put(33, in.vdso_base);
    put(16, in.hwcap);
    put(6, PAGE);
    put(17, 100);
    put(3, in.phdr_addr);
    put(4, ELF_PHDR_SIZE);
    put(5, in.phnum);
    put(7, in.interp_base);
    put(8, 0);
    put(9, in.entry);
    put(11, in.uid);
    put(12, in.euid);
    put(13, in.gid);
    put(14, in.egid);
    put(23, in.secure);
    put(25, in.random_addr);
    put(26, in.hwcap2);
    put(31, in.execfn);
    if (in.platform)
        put(15, in.platform);
    if (in.base_platform)
        put(24, in.base_platform);
    if (in.have_execfd)
        put(2, in.execfd);
    // The terminating pair must come last, and the returned word count includes it.
    put(0, 0);
    return n;
}
