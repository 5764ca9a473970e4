// The processor table and the PVR lookup. Runs in the boot head's first
// start step, before the BSS is relied on for anything but these records.
#include <asm/cputable.h>

// Maps a processor version number to a description of the processor and makes that description
// current. cpu_spec_match takes the first row whose masked value fits, so specific rows must stand
// before the catch-all, which has to stay last. ppc_identify_cpu copies the row into the one
// writable record, points cur_cpu_spec at it and then runs the row's core_setup. It may be called
// again with another number, and some values of the earlier call then survive.
constinit const cpu_spec ppc_cpu_specs[] = {
    {
        .pvr_mask = 0xffff0000,
        .pvr_value = 0x80200000,
        .cpu_name = "e500",
        .cpu_features = 0x10010128,
        .cpu_user_features = 0x84c08000,
        .cpu_user_features_2 = 0x08000000,
        .mmu_features = 0x10,
        .icache_bsize = 32,
        .dcache_bsize = 32,
        .core_down_flush = nullptr,
        .pmc_count = 4,
        .pmc_kind = PPC_PMC_KIND_FSL,
        .core_setup = e500_core_setup,
        .core_restore = nullptr,
        .profiler_cpu_name = "ppc/e500",
        .profiler_kind = PPC_OPROFILE_FSL_EMB,
        .profiler_mask = {},
        .platform = "ppc8540",
        .mcheck_decoder = ppc_mcheck_e500_decode,
        .early_mcheck = nullptr,
    },
    {
        .pvr_mask = 0xffff0000,
        .pvr_value = 0x80210000,
        .cpu_name = "e500v2",
        .cpu_features = 0x10010128,
        .cpu_user_features = 0x84e08000,
        .cpu_user_features_2 = 0x08000000,
        .mmu_features = 0x20010,
        .icache_bsize = 32,
        .dcache_bsize = 32,
        .core_down_flush = flush_dcache_L1,
        .pmc_count = 4,
        .pmc_kind = PPC_PMC_KIND_FSL,
        .core_setup = e500_core_setup,
        .core_restore = nullptr,
        .profiler_cpu_name = "ppc/e500",
        .profiler_kind = PPC_OPROFILE_FSL_EMB,
        .profiler_mask = {},
        .platform = "ppc8548",
        .mcheck_decoder = ppc_mcheck_e500_decode,
        .early_mcheck = nullptr,
    },
    {
        // Matches anything: the last resort.
        .pvr_mask = 0,
        .pvr_value = 0,
        .cpu_name = "(generic E500 PPC)",
        .cpu_features = 0x10010128,
        .cpu_user_features = 0x84c08000,
        .cpu_user_features_2 = 0,
        .mmu_features = 0x10,
        .icache_bsize = 32,
        .dcache_bsize = 32,
        .core_down_flush = nullptr,
        .pmc_count = 0,
        .pmc_kind = 0,
        .core_setup = nullptr,
        .core_restore = nullptr,
        .profiler_cpu_name = nullptr,
        .profiler_kind = 0,
        .profiler_mask = {},
        .platform = "powerpc",
        .mcheck_decoder = ppc_mcheck_e500_decode,
        .early_mcheck = nullptr,
    },
};
constinit const unsigned ppc_cpu_specs_count = sizeof(ppc_cpu_specs) / sizeof(ppc_cpu_specs[0]);
static_assert(sizeof(ppc_cpu_specs) / sizeof(ppc_cpu_specs[0]) == 3);
// Pins the record's size where long has four bytes, so adding or removing a field there stops the
// build until this number is changed too.
static_assert(sizeof(cpu_spec) == 22 * sizeof(long) || sizeof(long) != 4);

// The table is constant; this copy is what gets adjusted at run time. Its zero start tells the
// first identification that there are no earlier counters to keep.
static constinit cpu_spec the_cpu_spec = {};
constinit cpu_spec *cur_cpu_spec = nullptr;
// Set by the first identification and left alone by later ones, unlike the platform in the current
// record.
constinit const char *first_platform_text = nullptr;

// For 0x80210030 the mask leaves 0x80210000, which is the e500v2 row. The last row has a zero mask
// and value and so fits everything; the return after the loop repeats that choice.
static const cpu_spec *cpu_spec_match(unsigned int pvr)
{
    for (const cpu_spec &s : ppc_cpu_specs)
        if ((pvr & s.pvr_mask) == s.pvr_value)
            return &s;
    return &ppc_cpu_specs[ppc_cpu_specs_count - 1];
}

// The offset is not used here, only handed to core_setup. The returned pointer is the same on each
// call, so a later call changes what earlier callers see.
cpu_spec *ppc_identify_cpu(unsigned long offset, unsigned int pvr)
{
    const cpu_spec *s = cpu_spec_match(pvr);
    cpu_spec *t = &the_cpu_spec;
    // Saved before the copy below overwrites it, because the counter fields may have to be put
    // back.
    cpu_spec old = *t;

    *t = *s;
    // A logical PVR from the device tree may name a description without
    // counters; keep the ones found from the real PVR.
    if (old.pmc_count && !t->pmc_count) {
        t->pmc_count = old.pmc_count;
        t->pmc_kind = old.pmc_kind;
        t->profiler_kind = old.profiler_kind;
        for (int i = 0; i < 3; i++)
            t->profiler_mask[i] = old.profiler_mask[i];
        // Unlike the counter fields, an absent old name does not replace the new one.
        if (old.profiler_cpu_name)
            t->profiler_cpu_name = old.profiler_cpu_name;
    }
    // Set before core_setup runs, so code reached from there already finds the new record.
    cur_cpu_spec = t;
    if (!first_platform_text)
        first_platform_text = s->platform;
    // The generic row has no setup routine.
    if (t->core_setup)
        t->core_setup(offset, t);
    return t;
}

// Changes the displayed name alone: features, counters and platform stay, and no setup is run.
void ppc_identify_cpu_name(unsigned int pvr)
{
    the_cpu_spec.cpu_name = cpu_spec_match(pvr)->cpu_name;
}

// The revision shown by /proc/cpuinfo: where the PVR keeps it depends on
// the processor family.
void ppc_pvr_revision(unsigned int pvr, unsigned int *major, unsigned int *minor)
{
    // The upper half names the family, the lower half the revision. 0x80210030 has version 0x8021,
    // falls to the e500 case and gives major 3, minor 0.
    unsigned int version = pvr >> 16;
    if (version & 0x8000) {
        // These versions keep the major number one nibble higher than the e500 does: a lower half
        // of 0x0201 gives 2 and 1.
        if (version <= 0x8004 || version == 0x800c) {
            *major = (pvr >> 8) & 0xf;
            *minor = pvr & 0xf;
        } else {
            // The e500 family.
            *major = (pvr >> 4) & 0xf;
            *minor = pvr & 0xf;
        }
    } else if (version == 0x1008) {
        *major = ((pvr >> 8) & 0xff) - 1;
        *minor = pvr & 0xff;
    } else if (version == 0x004e || version == 0x0080) {
        *major = (pvr >> 8) & 0xf;
        *minor = pvr & 0xff;
    } else {
        *major = (pvr >> 8) & 0xff;
        *minor = pvr & 0xff;
    }
}
