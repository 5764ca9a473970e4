// The "sysctl." boot arguments: each sets one /proc/sys file by writing the
// value to it through an internal mount of /proc. Runs in process 1 after
// the root is mounted.
#include "sysctl_registry.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/moduleparam.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

extern char *saved_cmdline;

namespace {

struct sysctl_alias {
    const char *param;
    const char *name;
};

constexpr sysctl_alias sysctl_aliases[] = {
    {"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
    {"hung_task_panic", "kernel.hung_task_panic"},
    {"numa_zonelist_order", "vm.numa_zonelist_order"},
    {"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};
static_assert(ARRAY_SIZE(sysctl_aliases) == 4);

// The mount lives for one pass; a failed mount is kept as failed so that
// nothing is opened through it and it is never unmounted.
enum class arg_mount_state { none, mounted, failed };

struct arg_holder {
    const sysctl_arg_ops *ops;
    arg_mount_state mount;
};

int process_sysctl_arg(char *param, char *val, const char *, void *arg)
{
    auto *holder = static_cast<arg_holder *>(arg);
    const char *name;
    if (!strncmp(param, "sysctl", 6)) {
        if (param[6] != '.' && param[6] != '/')
            return 0;
        name = param + 7;
    } else {
        name = nullptr;
        for (const sysctl_alias &a : sysctl_aliases)
            if (!strcmp(param, a.param))
                name = a.name;
        if (!name)
            return 0;
    }
    if (!val || !*val)
        return -EINVAL;

    if (holder->mount == arg_mount_state::failed)
        return 0;
    if (holder->mount == arg_mount_state::none) {
        int err = holder->ops->mount();
        if (err) {
            holder->mount = arg_mount_state::failed;
            if (err == -ENODEV)
                pr_err("Failed to find procfs to set sysctl from command line\n");
            else
                pr_err("Failed to mount procfs to set sysctl from command line\n");
            return 0;
        }
        holder->mount = arg_mount_state::mounted;
    }

    char *path = kasprintf(GFP_KERNEL, "sys/%s", name);
    if (!path)
        panic("%s: Failed to allocate path for %s\n", "process_sysctl_arg", name);
    for (char *p = path; *p; p++)
        if (*p == '.')
            *p = '/';

    sysctl_arg_file *file;
    int err = holder->ops->open(path, &file);
    if (err) {
        if (err == -ENOENT)
            pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", name, val);
        else if (err == -EACCES)
            pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", name, val);
        else
            pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", ERR_PTR<void>(err), name, val);
        kfree(path);
        return 0;
    }
    const size_t len = strlen(val);
    ssize_t wret = holder->ops->write(file, val, len);
    if (wret < 0) {
        if (wret == -EINVAL)
            pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", name, val);
        else
            pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n",
                   ERR_PTR<void>(static_cast<int>(wret)), name, val);
    } else if (static_cast<size_t>(wret) != len) {
        pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", wret,
               static_cast<int>(len), path, name, val);
    }
    err = holder->ops->close(file);
    if (err)
        pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR<void>(err), name, val);
    kfree(path);
    return 0;
}

} // namespace

void sysctl_args_apply(char *cmdline, const sysctl_arg_ops *ops)
{
    arg_holder holder = {ops, arg_mount_state::none};
    (void)param_args_parse("Setting sysctl args", cmdline, nullptr, 0, -1, -1, &holder, process_sysctl_arg);
    if (holder.mount == arg_mount_state::mounted)
        ops->unmount();
}

void do_sysctl_args()
{
    char *copy = kstrdup(saved_cmdline ? saved_cmdline : "", GFP_KERNEL);
    if (!copy)
        panic("%s: Failed to allocate copy of command line\n", "do_sysctl_args");
    sysctl_args_apply(copy, &sysctl_arg_registry_ops);
    kfree(copy);
}
