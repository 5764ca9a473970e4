// A module's code alternatives, chosen as the kernel's own were at boot.
#include <asm/module.h>
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <morvu/module_elf.h>

#include <asm/security_features.h>

static bool section_range(const module_elf *info, const char *name, void **start, void **end)
{
    unsigned int i = module_find_alloc_section(info, name);
    if (!i)
        return false;
    *start = reinterpret_cast<void *>(info->sec[i].addr);
    *end = reinterpret_cast<void *>(info->sec[i].addr + info->sec[i].size);
    return true;
}

void module_arch_finalize(const module_elf *info)
{
    void *start, *end;
    if (section_range(info, "__ftr_fixup", &start, &end))
        cpu_feature_section_patch(cur_cpu_spec->cpu_features, start, end);
    if (section_range(info, "__mmu_ftr_fixup", &start, &end))
        cpu_feature_section_patch(cur_cpu_spec->mmu_features, start, end);
    if (section_range(info, "__spec_barrier_fixup", &start, &end))
        nospec_barrier_sites_patch(nospec_barrier_active, start, end);
    if (section_range(info, "__lwsync_fixup", &start, &end))
        lwsync_sites_patch(cur_cpu_spec->cpu_features, start, end);
}
