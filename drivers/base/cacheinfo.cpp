// The generic cache-information service. This processor offers no cache
// leaves through it (its cache directories come from the architecture), so
// the online step fails at once and the state is given up.
#include <morvu/cpuhotplug.h>
#include <morvu/init.h>
#include <morvu/errno.h>

namespace {

int init_cache_level(unsigned int) { return -ENOENT; }

int cacheinfo_cpu_online(unsigned int cpu) { return init_cache_level(cpu); }

// Only CPUs whose cache devices were made have anything to undo.
int cacheinfo_cpu_pre_down(unsigned int) { return 0; }

int __init cacheinfo_sysfs_init()
{
    // The refusal is expected here: nothing to report.
    (void)cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "base/cacheinfo:online", cacheinfo_cpu_online,
                            cacheinfo_cpu_pre_down);
    return 0;
}

} // namespace

device_startup_call(cacheinfo_sysfs_init);
