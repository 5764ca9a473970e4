// Instruction writes into kernel text, and relative-branch encoding.
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <asm/code-patching.h>

constinit bool init_text_freed = false;

extern "C" char _sinittext[], _einittext[];

namespace {
void sync_icache(u32 *addr)
{
    __asm__ __volatile__("dcbst 0, %0; sync; icbi 0, %0; sync; isync" : : "r"(addr) : "memory");
}
} // namespace

int patch_insn_raw(u32 *addr, u32 insn)
{
    *(volatile u32 *)addr = insn;
    sync_icache(addr);
    return 0;
}

// Kernel text is writable through the low-memory CAM mapping, and no
// per-CPU patching area exists until the vmalloc space does: writes go
// straight to the text.
extern "C" int code_patch_write_insn(u32 *addr, u32 insn)
{
    unsigned long a = (unsigned long)addr;
    if (init_text_freed && a >= (unsigned long)_sinittext && a + 4 <= (unsigned long)_einittext)
        return 0;
    return patch_insn_raw(addr, insn);
}

bool branch_offset_ok(long offset)
{
    return offset >= -0x2000000 && offset <= 0x1fffffc && !(offset & 3);
}

bool cond_branch_offset_ok(long offset)
{
    return offset >= -0x8000 && offset <= 0x7fff && !(offset & 3);
}

int insn_make_branch(u32 *insn, const u32 *site, unsigned long target, int flags)
{
    long off = (long)target;
    if (!(flags & BRANCH_ABSOLUTE))
        off -= (long)(unsigned long)site;
    if (!branch_offset_ok(off))
        return 1;
    *insn = 0x48000000 | ((u32)off & 0x03fffffc) | ((u32)flags & 3);
    return 0;
}

extern "C" int insn_make_cond_branch(u32 *insn, const u32 *site, unsigned long target, int flags)
{
    long off = (long)target;
    if (!(flags & BRANCH_ABSOLUTE))
        off -= (long)(unsigned long)site;
    if (!cond_branch_offset_ok(off))
        return 1;
    *insn = 0x40000000 | ((u32)flags & 0x03ff0003) | ((u32)off & 0xfffc);
    return 0;
}

bool insn_is_relative_branch(u32 insn)
{
    u32 op = insn >> 26;
    return (op == 18 || op == 16) && !(insn & BRANCH_ABSOLUTE);
}

extern "C" unsigned long insn_branch_target(const u32 *site)
{
    u32 insn = *site;
    long off;
    if ((insn >> 26) == 18) {
        off = insn & 0x03fffffc;
        if (off & 0x02000000)
            off -= 0x04000000;
    } else if ((insn >> 26) == 16) {
        off = insn & 0xfffc;
        if (off & 0x8000)
            off -= 0x10000;
    } else {
        return 0;
    }
    if (!(insn & BRANCH_ABSOLUTE))
        off += (long)(unsigned long)site;
    return (unsigned long)off;
}

int insn_translate_branch(u32 *insn, const u32 *dest, const u32 *src)
{
    unsigned long target = insn_branch_target(src);
    u32 w = *src;
    if ((w >> 26) == 18)
        return insn_make_branch(insn, dest, target, (int)(w & 3));
    if ((w >> 26) == 16)
        return insn_make_cond_branch(insn, dest, target, (int)(w & 0x03ff0003));
    return 1;
}
