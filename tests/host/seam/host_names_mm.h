// Host builds map "physical" memory onto a test buffer, and keep the boot
// option records in a section the host linker gives bounds to.
#pragma once
extern unsigned long seam_page_offset;
#define PAGE_OFFSET seam_page_offset
#define BOOT_OPTION_SECTION "morvu_boot_options"
#define CONSOLE_STARTUP_SECTION "morvu_con_startup_calls"
