// debugfs "sleep_time": how long the system slept, as a histogram.
#include <morvu/debugfs.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/seq_file.h>
#include <morvu/timekeeping.h>

namespace {

// Creates a read-only debugfs file late in startup; opening it hands sleep_time_show to
// single_open, so the seq_file helpers serve the reads and single_release must pair with that
// open.
int sleep_time_open(inode *, file *f) { return single_open(f, sleep_time_show, nullptr); }

constexpr file_operations sleep_time_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sleep_time_open,
    .release = single_release,
};

int __init tk_debug_sleep_time_init()
{
    (void)debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &sleep_time_fops);
    // Reports success even if the file could not be created, since nothing else here depends on
    // it.
    return 0;
}

} // namespace

late_startup_call(tk_debug_sleep_time_init);
