// Stand-in for the feature fix-ups and code patching: this image has no
// feature sections yet, and kernel text is writable through the boot
// mapping, so patching is a store plus cache maintenance.
#include <morvu/types.h>
#include <asm/setup.h>

extern bool static_key_initialized;

extern "C" void cpu_feature_fixups_boot() {}

extern "C" void ppc_feature_keys_init()
{
    static_key_initialized = true;
}

extern "C" int code_patch_write_insn(u32 *addr, u32 insn)
{
    *(volatile u32 *)addr = insn;
    __asm__ __volatile__("dcbst 0, %0; sync; icbi 0, %0; sync; isync" : : "r"(addr) : "memory");
    return 0;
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
    return (unsigned long)site + off;
}

extern "C" int insn_make_cond_branch(u32 *insn, const u32 *site, unsigned long target, int flags)
{
    long off = (long)(target - (unsigned long)site);
    if (off < -0x8000 || off > 0x7fff || (off & 3))
        return 1;
    *insn = 0x40000000 | (u32)flags | ((u32)off & 0xfffc);
    return 0;
}
