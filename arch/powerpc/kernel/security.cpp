// Speculation-mitigation settings made during architecture set-up, and the
// reservation of the performance counters.
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/code-patching.h>
#include <asm/feature-fixups.h>

constinit u64 ppc_security_feature_bits = 0xC3C0;
constinit bool nospec_barrier_active = false;
constinit bool nospec_v1_off = false;
constinit bool nospec_v2_off = false;
constinit bool branch_flush_active = false;
// Set by the mitigations option once boot options are parsed.
constinit bool cpu_mitigations_off = false;

namespace {
constexpr u64 SEC_FTR_BNDS_CHK_SPEC_BAR = 0x0100;
constexpr u64 SEC_FTR_FAVOUR_SECURITY = 0x0200;

bool has_feature(u64 f) { return (ppc_security_feature_bits & f) == f; }
} // namespace

void ppc_nospec_barrier_setup()
{
    if (nospec_v1_off || cpu_mitigations_off)
        return;
    nospec_barrier_active = has_feature(SEC_FTR_BNDS_CHK_SPEC_BAR | SEC_FTR_FAVOUR_SECURITY);
    nospec_barrier_kernel_patch(nospec_barrier_active);
}

void ppc_spectre_v2_setup()
{
    if (nospec_v2_off || cpu_mitigations_off)
        btb_flush_sites_nop();
    else
        branch_flush_active = true;
}
