// Walkers of the alternative-code sections: feature sections, lightweight
// sync sites and speculation-barrier sites.
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <asm/feature-fixups.h>
#include <asm/code-patching.h>
#include <asm/cputable.h>

extern "C" {
extern feature_fixup_entry __start___ftr_fixup[], __stop___ftr_fixup[];
extern feature_fixup_entry __start___mmu_ftr_fixup[], __stop___mmu_ftr_fixup[];
extern s32 __start___lwsync_fixup[], __stop___lwsync_fixup[];
extern s32 __start___spec_barrier_fixup[], __stop___spec_barrier_fixup[];
}
extern bool static_key_initialized;

namespace {
constexpr unsigned long CPU_FTR_LWSYNC = 0x80;
constinit unsigned long saved_cpu_features = 0;
constinit unsigned long saved_mmu_features = 0;

u32 *at(const void *base, s32 off)
{
    return reinterpret_cast<u32 *>(const_cast<char *>(static_cast<const char *>(base)) + off);
}

bool patch_entry(feature_fixup_entry *fe, unsigned long value)
{
    u32 *start = at(fe, fe->start_off), *end = at(fe, fe->end_off);
    u32 *alt_start = at(fe, fe->alt_start_off), *alt_end = at(fe, fe->alt_end_off);
    if ((alt_end - alt_start) > (end - start))
        return false;
    if ((value & fe->mask) == fe->value)
        return true;
    u32 *dest = start;
    for (u32 *src = alt_start; src < alt_end; src++, dest++) {
        u32 insn = *src;
        if (insn_is_relative_branch(insn)) {
            unsigned long target = insn_branch_target(src);
            if (target < (unsigned long)alt_start || target > (unsigned long)alt_end) {
                if (insn_translate_branch(&insn, dest, src))
                    return false;
            }
        }
        patch_insn_raw(dest, insn);
    }
    for (; dest < end; dest++)
        patch_insn_raw(dest, PPC_INST_NOP);
    return true;
}
} // namespace

void cpu_feature_section_patch(unsigned long value, void *fixup_start, void *fixup_end)
{
    auto *fe = static_cast<feature_fixup_entry *>(fixup_start);
    auto *last = static_cast<feature_fixup_entry *>(fixup_end);
    for (; fe < last; fe++) {
        if (patch_entry(fe, value))
            continue;
        WARN_ON(1);
        printk("Unable to patch feature section at %p - %p with %p - %p\n",
               at(fe, fe->start_off), at(fe, fe->end_off), at(fe, fe->alt_start_off),
               at(fe, fe->alt_end_off));
    }
}

void lwsync_sites_patch(unsigned long value, void *fixup_start, void *fixup_end)
{
    if (!(value & CPU_FTR_LWSYNC))
        return;
    for (s32 *p = static_cast<s32 *>(fixup_start); p < static_cast<s32 *>(fixup_end); p++)
        patch_insn_raw(at(p, *p), PPC_INST_LWSYNC);
}

void nospec_barrier_sites_patch(bool enable, void *fixup_start, void *fixup_end)
{
    u32 first = PPC_INST_NOP, second = PPC_INST_NOP;
    if (enable) {
        printk(KERN_INFO "barrier-nospec: using isync; sync as speculation barrier\n");
        first = PPC_INST_ISYNC;
        second = PPC_INST_SYNC;
    }
    int count = 0;
    for (s32 *p = static_cast<s32 *>(fixup_start); p < static_cast<s32 *>(fixup_end); p++) {
        u32 *site = at(p, *p);
        code_patch_write_insn(site, first);
        code_patch_write_insn(site + 1, second);
        count++;
    }
    printk(KERN_DEBUG "barrier-nospec: patched %d locations\n", count);
}

void nospec_barrier_kernel_patch(bool enable)
{
    nospec_barrier_sites_patch(enable, __start___spec_barrier_fixup,
                               __stop___spec_barrier_fixup);
}

// This kernel has no branch-buffer flush sites.
void btb_flush_sites_nop() {}

extern "C" void cpu_feature_fixups_boot()
{
    saved_cpu_features = cur_cpu_spec->cpu_features;
    saved_mmu_features = cur_cpu_spec->mmu_features;
    cpu_feature_section_patch(saved_cpu_features, __start___ftr_fixup, __stop___ftr_fixup);
    cpu_feature_section_patch(saved_mmu_features, __start___mmu_ftr_fixup,
                              __stop___mmu_ftr_fixup);
    lwsync_sites_patch(saved_cpu_features, __start___lwsync_fixup, __stop___lwsync_fixup);
}

void feature_keys_mark_ready()
{
    static_key_initialized = true;
}

extern "C" void ppc_feature_keys_init()
{
    feature_keys_mark_ready();
}

int feature_patch_check()
{
    WARN(cur_cpu_spec->cpu_features != saved_cpu_features,
         "CPU features changed after feature patching!\n");
    WARN(cur_cpu_spec->mmu_features != saved_mmu_features,
         "MMU features changed after feature patching!\n");
    return 0;
}
__attribute__((used, section(".initcall7.init"))) static int (*const feature_patch_check_call)() =
    feature_patch_check;
