// Arbitrary 256-byte headers and program-header tables through the script
// line parser and the ELF checks: reads stay inside the buffers, results
// are the loader's own errors, and an accepted layout lies in user space.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/binfmts.h>
#include <morvu/elf.h>
#include <morvu/errno.h>

static bool loader_error(int r)
{
    return r == -ENOEXEC || r == -EINVAL || r == -ELIBBAD || r == -EPERM || r == -ENOMEM || r == -EIO;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly-sized heap copies so the sanitizer sees any read past them.
    std::vector<u8> hdr(BINPRM_BUF_SIZE, 0);
    memcpy(hdr.data(), data, size < hdr.size() ? size : hdr.size());

    script_line l;
    int r = script_line_parse(hdr.data(), (unsigned)hdr.size(), &l);
    if (r && !loader_error(r))
        abort();
    if (!r) {
        if (!(2 <= l.interp && l.interp <= l.interp_end && l.interp_end <= l.end && l.end < BINPRM_BUF_SIZE))
            abort();
        if (l.has_arg && !(l.interp_end < l.arg && l.arg < l.end))
            abort();
        for (unsigned i = l.interp; i < l.interp_end; i++)
            if (hdr[i] == ' ' || hdr[i] == '\t' || hdr[i] == 0)
                abort();
    }

    r = elf_program_check(hdr.data());
    if (r && !loader_error(r))
        abort();
    elf_header h = elf_header_decode(hdr.data());
    u32 bytes = elf_phdr_table_bytes(h);
    if (bytes && (bytes > ELF_PHDR_TABLE_MAX || bytes % ELF_PHDR_SIZE || h.e_phentsize != ELF_PHDR_SIZE))
        abort();
    if (!bytes)
        return 0;
    // The table comes from the rest of the input, zero-padded.
    std::vector<u8> table(bytes, 0);
    if (size > BINPRM_BUF_SIZE) {
        size_t rest = size - BINPRM_BUF_SIZE;
        memcpy(table.data(), data + BINPRM_BUF_SIZE, rest < bytes ? rest : bytes);
    }
    unsigned count = bytes / ELF_PHDR_SIZE;
    int mode = elf_stack_mode(table.data(), count);
    if (mode != EXSTACK_DEFAULT && mode != EXSTACK_DISABLE_X && mode != EXSTACK_ENABLE_X)
        abort();
    elf_layout lay;
    r = elf_layout_plan(h, table.data(), count, &lay);
    if (r) {
        if (!loader_error(r))
            abort();
        return 0;
    }
    for (unsigned i = 0; i < count; i++) {
        elf_phdr ph = elf_phdr_decode(table.data(), i);
        if (ph.p_type != PT_LOAD)
            continue;
        if (ph.p_filesz > ph.p_memsz || ph.p_vaddr >= ELF_USER_TOP || (u64)ph.p_vaddr + ph.p_memsz > ELF_USER_TOP)
            abort();
    }
    if (lay.loads && (lay.brk_end > ELF_USER_TOP || lay.end_data > lay.brk_end || lay.end_code > ELF_USER_TOP))
        abort();
    if (h.e_type == ET_DYN && !lay.total_size)
        abort();
    return 0;
}
