// The reboot call (88): a privileged process restarts, halts or powers off
// the machine, or sets what ctrl-alt-del does. The guard words keep a stray
// call with a wild command from taking the machine down.
#include <morvu/reboot.h>
#include <morvu/mutex.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/uaccess.h>
#include <morvu/errno.h>
#include <asm/machdep.h>
#include <asm/current.h>
#include <uapi/unistd.h>

// Lets one command run at a time, including the changes to cad_enabled.
constinit DEFINE_MUTEX(system_transition_mutex);

namespace {

constexpr int cap_sys_boot = 22;
constexpr size_t restart_command_max = 255;

// The first word has one accepted value, the second any of four.
bool reboot_guard_ok(u32 magic1, u32 magic2)
{
    return magic1 == MORVU_REBOOT_MAGIC1 &&
           (magic2 == MORVU_REBOOT_MAGIC2 || magic2 == MORVU_REBOOT_MAGIC2A || magic2 == MORVU_REBOOT_MAGIC2B ||
            magic2 == MORVU_REBOOT_MAGIC2C);
}

} // namespace

long reboot_syscall(int magic1, int magic2, unsigned int cmd, void __user *arg)
{
    // The capability is checked in the user namespace that owns the caller's pid namespace.
    if (!ns_capable(task_active_pid_ns(get_current())->user_ns, cap_sys_boot))
        return -EPERM;
    if (!reboot_guard_ok((u32)magic1, (u32)magic2))
        return -EINVAL;
    // A nonzero result ends the call here, before the lock is taken or the machine is touched.
    int ret = pid_ns_reboot(task_active_pid_ns(get_current()), cmd);
    if (ret)
        return ret;
    // With no power-off routine installed the request becomes a halt.
    if (cmd == MORVU_REBOOT_CMD_POWER_OFF && !pm_power_off)
        cmd = MORVU_REBOOT_CMD_HALT;
    mutex_lock(&system_transition_mutex);
    switch (cmd) {
    case MORVU_REBOOT_CMD_RESTART:
        // No break follows: the restart, halt and power-off cases rely on these calls not
        // returning, or control would run into the next command.
        kernel_restart(nullptr);
    case MORVU_REBOOT_CMD_RESTART2: {
        char buffer[restart_command_max + 1];
        if (strncpy_from_user(buffer, static_cast<const char __user *>(arg), restart_command_max) < 0) {
            ret = -EFAULT;
            break;
        }
        // A string of 255 bytes or more fills the copy without a terminator, so the spare last
        // byte supplies it.
        buffer[restart_command_max] = '\0';
        kernel_restart(buffer);
    }
    case MORVU_REBOOT_CMD_HALT:
        kernel_halt();
    case MORVU_REBOOT_CMD_POWER_OFF:
        kernel_power_off();
    case MORVU_REBOOT_CMD_CAD_ON:
        cad_enabled = 1;
        break;
    case MORVU_REBOOT_CMD_CAD_OFF:
        cad_enabled = 0;
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&system_transition_mutex);
    return ret;
}
