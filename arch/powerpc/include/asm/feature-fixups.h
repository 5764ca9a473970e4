// Alternative code sections chosen by the CPU and MMU feature words.
#pragma once
#include <morvu/types.h>

struct feature_fixup_entry {
    u32 mask;
    u32 value;
    s32 start_off;
    s32 end_off;
    s32 alt_start_off;
    s32 alt_end_off;
};
static_assert(sizeof(feature_fixup_entry) == 24);

extern "C" {
void cpu_feature_fixups_boot();
void ppc_feature_keys_init();
}
void cpu_feature_section_patch(unsigned long value, void *start, void *end);
void lwsync_sites_patch(unsigned long value, void *start, void *end);
void nospec_barrier_sites_patch(bool enable, void *start, void *end);
void nospec_barrier_kernel_patch(bool enable);
void btb_flush_sites_nop();
void feature_keys_mark_ready();
int feature_patch_check();

// One alternative: the code between the labels is kept when
// (features & mask) == value, otherwise the alternative replaces it.
#define FTR_SECTION_ENTRY(section, mask, value, label_start, label_end, alt_start, alt_end) \
    ".pushsection " section ",\"a\"\n"                                                   \
    ".balign 4\n"                                                                        \
    ".long " #mask ", " #value "\n"                                                      \
    ".long " label_start " - . + 8\n"                                                     \
    ".long " label_end " - . + 12\n"                                                      \
    ".long " alt_start " - . + 16\n"                                                      \
    ".long " alt_end " - . + 20\n"                                                        \
    ".popsection\n"
