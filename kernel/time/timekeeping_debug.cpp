// debugfs "sleep_time": how long the system slept, as a histogram.
#include <morvu/debugfs.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/seq_file_ops.h>
#include <morvu/timekeeping.h>

namespace {

int __init tk_debug_sleep_time_init()
{
    (void)debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &single_show_fops<sleep_time_show>);
    return 0;
}

} // namespace

late_startup_call(tk_debug_sleep_time_init);
