// The smallest early device-tree scan: memory banks, the command line and
// the RAM disk from /chosen, the kernel and tree reservations, the early
// options and the memory limit.
#include <morvu/init.h>
#include <morvu/memblock_standin.h>
#include <morvu/kstrtox.h>
#include <morvu/parser.h>
#include <morvu/string.h>
#include <morvu/mm.h>
#include <morvu/kernel.h>

// Walks the tree's token stream once, adding memory banks as they are met and noting where the
// command-line properties lie. The command line is then joined in boot_cmdline, and the kernel,
// the tree and a RAM disk are reserved. The early options are parsed after that, because early_mem
// may set memory_limit, which the memory limit step then reads. A tree with the wrong magic leaves
// everything untouched.
extern unsigned long initrd_start, initrd_end;
extern char _end[];

// Zero means no limit was given, and the scan then applies the total memory instead.
u64 memory_limit;

static int __init early_mem(char *p)
{
    if (!p)
        return 1;
    // Rounded up to a whole page: with 4 KB pages, mem=4097 becomes 8192.
    memory_limit = PAGE_ALIGN(memparse(p, &p));
    return 0;
}
early_boot_option("mem", early_mem);

static u32 be32(const void *p)
{
    auto *b = static_cast<const unsigned char *>(p);
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

void __init ppc_early_init_devtree(void *fdt)
{
    const char *base = static_cast<const char *>(fdt);
    if (be32(base) != 0xd00dfeedu)
        return;
    const char *structs = base + be32(base + 8);
    const char *strings = base + be32(base + 12);
    u32 totalsize = be32(base + 4);
    u32 addr_cells = 1, size_cells = 1;
    int depth = 0;
    bool in_memory = false, in_chosen = false;
    const char *bootargs = nullptr, *append = nullptr, *override_ = nullptr;
    u32 bootargs_len = 0, append_len = 0, override_len = 0;
    const char *p = structs;
    for (;;) {
        u32 tok = be32(p);
        p += 4;
        if (tok == 1) {
            const char *name = p;
            p += ALIGN(strlen(name) + 1, 4);
            depth++;
            // The root itself raises depth to 1, so its direct children are at 2. The check of
            // name[6] accepts "memory@0" but refuses "memory-controller".
            in_memory = depth == 2 && !strncmp(name, "memory", 6) && (name[6] == 0 || name[6] == '@');
            in_chosen = depth == 2 && (!strcmp(name, "chosen") || !strcmp(name, "chosen@0"));
        } else if (tok == 2) {
            depth--;
            in_memory = in_chosen = false;
        } else if (tok == 3) {
            u32 len = be32(p);
            const char *pname = strings + be32(p + 4);
            const char *val = p + 8;
            // Values are padded to 4 bytes: a length of 5 moves p by 8 + 8 = 16.
            p += 8 + ALIGN(len, 4);
            if (depth == 1 && !strcmp(pname, "#address-cells"))
                addr_cells = be32(val);
            else if (depth == 1 && !strcmp(pname, "#size-cells"))
                size_cells = be32(val);
            else if (in_memory && !strcmp(pname, "reg")) {
                // The last cell of the address and of the size is read, their low 32 bits. With 2
                // address cells and 1 size cell, an entry is 12 bytes, its base at offset 4 and
                // its size at 8.
                for (u32 off = 0; off + 4 * (addr_cells + size_cells) <= len; off += 4 * (addr_cells + size_cells)) {
                    u32 b = be32(val + off + 4 * (addr_cells - 1));
                    u32 s = be32(val + off + 4 * (addr_cells + size_cells - 1));
                    memblock_add(b, s);
                }
            } else if (in_chosen) {
                if (!strcmp(pname, "bootargs")) {
                    bootargs = val;
                    bootargs_len = len;
                } else if (!strcmp(pname, "bootargs-append")) {
                    append = val;
                    append_len = len;
                } else if (!strcmp(pname, "bootargs-override")) {
                    override_ = val;
                    override_len = len;
                } else if (!strcmp(pname, "morvu,initrd-start")) {
                    initrd_start = (unsigned long)__va(be32(val + len - 4));
                } else if (!strcmp(pname, "morvu,initrd-end")) {
                    initrd_end = (unsigned long)__va(be32(val + len - 4));
                }
            }
        } else if (tok == 4) {
            continue;
        } else {
            break;
        }
    }
    size_t n = 0;
    // Appends at n, clipped to leave room for the terminator. Pieces are joined without a
    // separator.
    auto add = [&](const char *s, u32 len) {
        size_t l = strnlen(s, len);
        l = min(l, (size_t)COMMAND_LINE_SIZE - 1 - n);
        memcpy(boot_cmdline + n, s, l);
        n += l;
        boot_cmdline[n] = 0;
    };
    boot_cmdline[0] = 0;
    if (bootargs)
        add(bootargs, bootargs_len);
    if (append)
        add(append, append_len);
    // A length of 1 is just a terminator, so an empty override replaces nothing. Resetting n makes
    // add overwrite the text joined so far.
    if (override_ && override_len > 1) {
        n = 0;
        add(override_, override_len);
    }
    if (!boot_cmdline[0])
        add("console=ttyS0,115200", 21);

    memblock_reserve(0, PAGE_ALIGN(__pa(_end)));
    memblock_reserve(__pa(fdt), totalsize);
    if (initrd_start && initrd_end > initrd_start)
        memblock_reserve(__pa(reinterpret_cast<void *>(initrd_start)), (phys_addr_t)(initrd_end - initrd_start));
    static_key_initialized = true;
    boot_parse_early_param();
    memblock_apply_mem_limit(memory_limit ? (phys_addr_t)memory_limit : memblock_memory_total());
    // The boot mapping covers the first 64 MB.
    memblock_set_alloc_limit(64u << 20);
}
