// Host stand-ins for what the start-up code and the page allocator take
// from the image and from later subsystems: the command-line buffer, the
// option table (the host linker collects the records), the linear map's
// base (set by the memory-map fixture), and a few services.
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/string.h>

extern const boot_option_record __start_morvu_boot_options[], __stop_morvu_boot_options[];
char boot_cmdline[COMMAND_LINE_SIZE];
boot_option_table boot_options = {__start_morvu_boot_options, __stop_morvu_boot_options};
bool early_boot_irqs_disabled;

unsigned long seam_page_offset;
void arch_page_range_zero(void *addr, unsigned long pages) { memset(addr, 0, pages * PAGE_SIZE); }

namespace {
int preempt_count_value;
} // namespace
int preempt_count_read() { return preempt_count_value; }
void preempt_count_restore(int c) { preempt_count_value = c; }
long long seam_ktime_ns;
long long ktime_get_ns() { return seam_ktime_ns; }
int task_pid_current() { return 1; }
void add_device_randomness(const void *, size_t) {}
