// Speculation-mitigation settings made during architecture set-up, their
// boot options and the texts of the vulnerability files.
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/cpu.h>
#include <morvu/seq_buf.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/code-patching.h>
#include <asm/feature-fixups.h>
#include <asm/security_features.h>

// Decides at boot which Spectre mitigations are switched on and reports the result as text. The
// boot-option handlers only set the off flags, so they must run before the two set-up functions
// read them. Those functions record the outcome in the active flags, and the text functions build
// their answer from these flags and the feature bits.
constinit u64 ppc_security_feature_bits = 0xC3C0;
constinit bool nospec_barrier_active = false;
constinit bool nospec_v1_off = false;
constinit bool nospec_v2_off = false;
constinit bool branch_flush_active = false;

namespace {
// True only when every bit of f is set, so a mask of two features asks for both, not either.
bool has_feature(u64 f) { return (ppc_security_feature_bits & f) == f; }

// The text ends with a terminator that the length does not count.
ssize_t vulnerability_text_end(seq_buf *s)
{
    // The callers give the buffer a size of PAGE_SIZE - 1, which keeps one byte free for this
    // terminator even when the text fills it.
    unsigned int len = seq_buf_used(s);
    s->buffer[len] = 0;
    return len;
}
} // namespace

static int __init handle_nospectre_v1(char *)
{
    nospec_v1_off = true;
    return 0;
}
early_boot_option("nospectre_v1", handle_nospectre_v1);

static int __init handle_nospectre_v2(char *)
{
    nospec_v2_off = true;
    return 0;
}
early_boot_option("nospectre_v2", handle_nospectre_v2);

void ppc_nospec_barrier_setup()
{
    // Returning here leaves nospec_barrier_active false and the barrier sites unpatched.
    if (nospec_v1_off || cpu_mitigations_off())
        return;
    nospec_barrier_active = has_feature(SEC_FTR_BNDS_CHK_SPEC_BAR | SEC_FTR_FAVOUR_SECURITY);
    nospec_barrier_kernel_patch(nospec_barrier_active);
}

void ppc_spectre_v2_setup()
{
    // With the mitigation off, the flush sites are turned into no-ops and branch_flush_active
    // stays false, which the v2 text then reflects.
    if (nospec_v2_off || cpu_mitigations_off())
        btb_flush_sites_nop();
    else
        branch_flush_active = true;
}

ssize_t ppc_spectre_v1_text(char *buf)
{
    seq_buf s;
    seq_buf_init(&s, buf, PAGE_SIZE - 1);
    // The feature bit decides whether the CPU counts as affected; the active flag only chooses the
    // wording after that.
    if (has_feature(SEC_FTR_BNDS_CHK_SPEC_BAR)) {
        seq_buf_append_str(&s, nospec_barrier_active ? "Mitigation: __user pointer sanitization"
                                                     : "Vulnerable");
        if (has_feature(SEC_FTR_SPEC_BAR_ORI31))
            seq_buf_append_str(&s, ", ori31 speculation barrier enabled");
        seq_buf_append_char(&s, '\n');
    } else {
        seq_buf_append_str(&s, "Not affected\n");
    }
    return vulnerability_text_end(&s);
}

ssize_t ppc_spectre_v2_text(char *buf)
{
    seq_buf s;
    seq_buf_init(&s, buf, PAGE_SIZE - 1);
    bool serialised = has_feature(SEC_FTR_BCCTRL_SERIALISED);
    bool cache_off = has_feature(SEC_FTR_COUNT_CACHE_DISABLED);
    // The firmware-style feature bits take precedence: if either is set, the branch flush is not
    // mentioned even when it is active.
    if (serialised || cache_off) {
        seq_buf_append_str(&s, "Mitigation: ");
        if (serialised)
            seq_buf_append_str(&s, "Indirect branch serialisation (kernel only)");
        if (serialised && cache_off)
            seq_buf_append_str(&s, ", ");
        if (cache_off)
            seq_buf_append_str(&s, "Indirect branch cache disabled");
    } else if (branch_flush_active) {
        seq_buf_append_str(&s, "Mitigation: Branch predictor state flush");
    } else {
        seq_buf_append_str(&s, "Vulnerable");
    }
    seq_buf_append_char(&s, '\n');
    return vulnerability_text_end(&s);
}
