// Module requests: the kernel starts the user-space module loader by name
// when something it needs is not built in. At most max_modprobes loaders run
// at once; a caller that finds no slot waits a bounded time for one.
#include <morvu/module.h>
#include <morvu/async.h>
#include <morvu/atomic.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/timer.h>
#include <morvu/umh.h>
#include <morvu/wait.h>

constinit char module_loader_path[256] = "/sbin/modprobe";

namespace {

constexpr int max_modprobes = 50;
constexpr int name_max = 60; // a name of up to 59 characters and its end
constexpr long slot_wait = 5 * HZ;

constinit atomic_t kmod_concurrent_max = ATOMIC_INIT(max_modprobes);
DECLARE_WAIT_QUEUE_HEAD(module_request_waitq);

char loader_home[] = "HOME=/";
char loader_term[] = "TERM=morvu";
char loader_paths[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
char *loader_envp[] = {loader_home, loader_term, loader_paths, nullptr};
char loader_quiet[] = "-q";
char loader_end_of_options[] = "--";

// Takes a slot only when one is free: the counter never goes below zero.
bool take_slot()
{
    int v = atomic_read(&kmod_concurrent_max);
    while (v > 0) {
        int seen = atomic_cmpxchg(&kmod_concurrent_max, v, v - 1);
        if (seen == v)
            return true;
        v = seen;
    }
    return false;
}

// 0 with a slot, -ETIME after the bounded wait, -ERESTARTSYS on a fatal signal.
int wait_for_slot(const char *name)
{
    static DEFINE_RATELIMIT_STATE(throttle_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    static DEFINE_RATELIMIT_STATE(busy_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    static DEFINE_RATELIMIT_STATE(kill_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

    if (___ratelimit(&throttle_rs, "__request_module"))
        pr_warn("request_module: kmod_concurrent_max (%u) close to 0 (max_modprobes: %u), for module %s, throttling...\n",
                (unsigned)atomic_read(&kmod_concurrent_max), (unsigned)max_modprobes, name);
    long left = slot_wait;
    wait_entry entry;
    init_wait_entry(&entry, 0);
    int ret = 0;
    for (;;) {
        long err = prepare_to_wait_event(&module_request_waitq, &entry, TASK_KILLABLE);
        if (take_slot())
            break;
        if (err) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!left) {
            ret = -ETIME;
            break;
        }
        left = schedule_timeout(left);
    }
    finish_wait(&module_request_waitq, &entry);
    if (ret == -ETIME && ___ratelimit(&busy_rs, "__request_module"))
        pr_warn("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more than %d seconds now\n",
                name, max_modprobes, (int)(slot_wait / HZ));
    else if (ret == -ERESTARTSYS && ___ratelimit(&kill_rs, "__request_module"))
        pr_warn("request_module: sigkill sent for modprobe %s, giving up\n", name);
    return ret;
}

void give_slot()
{
    atomic_inc(&kmod_concurrent_max);
    __wake_up(&module_request_waitq, TASK_NORMAL, 1, nullptr);
}

int call_module_loader(const char *name, int wait)
{
    auto **argv = static_cast<char **>(kmalloc(5 * sizeof(char *), GFP_KERNEL));
    char *module_name = kstrdup(name, GFP_KERNEL);
    if (!argv || !module_name)
        goto fail;
    argv[0] = module_loader_path;
    argv[1] = loader_quiet;
    argv[2] = loader_end_of_options;
    argv[3] = module_name;
    argv[4] = nullptr;
    {
        umh_request *info = call_usermodehelper_setup(module_loader_path, argv, loader_envp, GFP_KERNEL,
                                                      nullptr, module_loader_argv_free, nullptr);
        if (!info)
            goto fail;
        return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
    }
fail:
    kfree(module_name);
    kfree(argv);
    return -ENOMEM;
}

} // namespace

void module_loader_argv_free(umh_request *info)
{
    kfree(info->argv[3]);
    kfree(info->argv);
}

int __request_module(bool wait, const char *fmt, ...)
{
    // An async worker that waits for a loader can deadlock against the
    // module's own async initialisation.
    WARN_ON_ONCE(wait && current_is_async());
    if (!module_loader_path[0])
        return -ENOENT;

    // One byte beyond the limit, so that a longer name is refused and never
    // silently cut to one that fits.
    char name[name_max + 1];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    if (len >= name_max)
        return -ENAMETOOLONG;

    if (!take_slot()) {
        int ret = wait_for_slot(name);
        if (ret)
            return ret;
    }
    int ret = call_module_loader(name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
    give_slot();
    return ret;
}
