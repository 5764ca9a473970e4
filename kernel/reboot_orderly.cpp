// Orderly power-off and reboot: user space is asked to do the job through
// a helper program; the kernel does it itself when the helper cannot start.
#include <morvu/fs.h>
#include <morvu/parser.h>
#include <morvu/printk.h>
#include <morvu/reboot.h>
#include <morvu/umh.h>
#include <morvu/workqueue.h>

#undef pr_fmt
// Runs a user-space helper to power off or reboot, from work items, since starting the helper can
// sleep. When the helper cannot start, the reboot work restarts the machine itself, while the
// power-off work acts only if a caller asked for force.
#define pr_fmt(fmt) "reboot: " fmt

constinit char poweroff_cmd[256] = "/sbin/poweroff";

namespace {

const char reboot_cmd[] = "/sbin/reboot";
bool poweroff_force;

int run_cmd(const char *cmd)
{
    static char env_home[] = "HOME=/";
    static char env_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char *envp[] = {env_home, env_path, nullptr};
    char **argv = argv_split(GFP_KERNEL, cmd, nullptr);
    if (!argv)
        return -ENOMEM;
    // UMH_WAIT_EXEC waits only until the program is executed, so zero means it started, not that
    // it finished its job.
    int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
    argv_free(argv);
    return ret;
}

void poweroff_work_run(work_item *)
{
    int ret = run_cmd(poweroff_cmd);
    if (ret && READ_ONCE(poweroff_force)) {
        pr_warn("Failed to start orderly shutdown: forcing the issue\n");
        sync_emergency_queue();
        kernel_power_off();
    }
}

void reboot_work_run(work_item *)
{
    if (run_cmd(reboot_cmd)) {
        pr_warn("Failed to start orderly reboot: forcing the issue\n");
        sync_emergency_queue();
        kernel_restart(nullptr);
    }
}

constinit work_item poweroff_work = WORK_ITEM_INIT(poweroff_work, poweroff_work_run);
constinit work_item reboot_work = WORK_ITEM_INIT(reboot_work, reboot_work_run);

} // namespace

void orderly_poweroff(bool force)
{
    // Force is sticky: a later call with false does not withdraw it.
    if (force)
        poweroff_force = true;
    queue_work(system_wq, &poweroff_work);
}

void orderly_reboot() { queue_work(system_wq, &reboot_work); }
