// Host stand-ins for what the start-up code and the page allocator take
// from the image and from later subsystems: the command-line buffer, the
// option and console start-up tables (the host linker collects the
// records), the linear map's
// base (set by the memory-map fixture), and a few services.
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/string.h>

extern const boot_option_record __start_morvu_boot_options[], __stop_morvu_boot_options[];
// Weak: a binary without console start-up calls (the fuzz targets) has no
// such section, and both bounds are then null.
extern const startup_call_t __start_morvu_con_startup_calls[] __attribute__((weak));
extern const startup_call_t __stop_morvu_con_startup_calls[] __attribute__((weak));
char boot_cmdline[COMMAND_LINE_SIZE];
boot_option_table boot_options = {__start_morvu_boot_options, __stop_morvu_boot_options};
startup_call_table console_startup_call_table = {__start_morvu_con_startup_calls,
                                                 __stop_morvu_con_startup_calls};
bool early_boot_irqs_disabled;

unsigned long seam_page_offset;
void arch_page_range_zero(void *addr, unsigned long pages) { memset(addr, 0, pages * PAGE_SIZE); }

int task_pid_current() { return 1; }
void add_device_randomness(const void *, size_t) {}
