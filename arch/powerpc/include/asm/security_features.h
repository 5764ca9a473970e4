// Speculation-mitigation state chosen at architecture set-up, and the
// texts of the two vulnerability files.
#pragma once
#include <morvu/types.h>

#define SEC_FTR_SPEC_BAR_ORI31 0x0004ull
#define SEC_FTR_BCCTRL_SERIALISED 0x0008ull
#define SEC_FTR_COUNT_CACHE_DISABLED 0x0020ull
#define SEC_FTR_BNDS_CHK_SPEC_BAR 0x0100ull
#define SEC_FTR_FAVOUR_SECURITY 0x0200ull

extern u64 ppc_security_feature_bits;
extern bool nospec_barrier_active;
extern bool nospec_v1_off;
extern bool nospec_v2_off;
extern bool branch_flush_active;

void ppc_nospec_barrier_setup();
void ppc_spectre_v2_setup();

// Each fills a page-sized buffer and answers the text's length.
ssize_t ppc_spectre_v1_text(char *buf);
ssize_t ppc_spectre_v2_text(char *buf);
