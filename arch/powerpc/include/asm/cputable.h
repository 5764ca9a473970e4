// Descriptions of the known processors and the live one the kernel reads.
// Portable: the host tests build the lookup too.
#pragma once
#include <morvu/types.h>

// Describes processors as a constant table and gives the kernel one current record, cur_cpu_spec,
// through which feature tests go. That pointer has to be set before the first test, because the
// test follows it unchecked.
struct cpu_spec;
using cpu_setup_fn = void (*)(unsigned long offset, cpu_spec *spec);
using cpu_restore_fn = void (*)();
using cpu_flush_fn = void (*)();
struct pt_regs;
using cpu_mcheck_fn = int (*)(pt_regs *regs);

struct cpu_spec {
    unsigned int pvr_mask;
    unsigned int pvr_value;
    const char *cpu_name;
    unsigned long cpu_features;
    unsigned int cpu_user_features;
    unsigned int cpu_user_features_2;
    unsigned int mmu_features;
    unsigned int icache_bsize;
    unsigned int dcache_bsize;
    cpu_flush_fn core_down_flush;
    unsigned int pmc_count;
    unsigned int pmc_kind;
    cpu_setup_fn core_setup;
    cpu_restore_fn core_restore;
    const char *profiler_cpu_name;
    unsigned int profiler_kind;
    unsigned long profiler_mask[3];
    const char *platform;
    cpu_mcheck_fn mcheck_decoder;
    cpu_mcheck_fn early_mcheck;
};

constexpr unsigned PPC_PMC_KIND_FSL = 4;
constexpr unsigned PPC_OPROFILE_FSL_EMB = 4;

extern cpu_spec *cur_cpu_spec;
extern const char *first_platform_text;
// The array has no size here, so sizeof cannot give its length; ppc_cpu_specs_count goes with it.
extern const cpu_spec ppc_cpu_specs[];
extern const unsigned ppc_cpu_specs_count;

cpu_spec *ppc_identify_cpu(unsigned long offset, unsigned int pvr);
void ppc_identify_cpu_name(unsigned int pvr);
void ppc_pvr_revision(unsigned int pvr, unsigned int *major, unsigned int *minor);

extern "C" {
void e500_core_setup(unsigned long offset, cpu_spec *spec);
void e500_icache_setup();
void e500_dcache_setup();
void e500_setup_ivors();
void flush_dcache_L1();
}
int ppc_mcheck_e500_decode(pt_regs *regs);

// True when at least one bit of f is set, not only when all are: features 0x5 tested with 0x6
// leave 0x4, so the answer is true. An f of 0 gives false.
inline bool cpu_has_feature(unsigned long f) { return cur_cpu_spec->cpu_features & f; }
