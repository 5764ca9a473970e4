// Restart, halt and power-off in their fixed order of notifications, the
// emergency restart that skips all of it, the restart-handler chain and the
// "reboot=" option.
#include <morvu/reboot.h>
#include <morvu/printk.h>
#include <morvu/kmsg_dump.h>
#include <morvu/system_state.h>
#include <morvu/string.h>
#include <morvu/init.h>
#include <morvu/syscore_ops.h>
#include <morvu/device.h>
#include <morvu/devres.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/umh.h>

#undef pr_fmt
// Puts "reboot: " in front of each pr_* message below.
#define pr_fmt(fmt) "reboot: " fmt

// Passed to the restart handlers as the action value.
constinit int reboot_mode = REBOOT_COLD;
// Stays undefined unless a "panic_" word of the boot option sets it.
constinit int panic_reboot_mode = REBOOT_UNDEFINED;
constinit int reboot_cpu = 0;
constinit int cad_enabled = 1;
constinit pid_object *cad_pid = nullptr;
// Callbacks on this chain may sleep. Those on the restart-handler chain below may not, since an
// atomic chain can be run where sleeping is forbidden.
constinit BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
constinit ATOMIC_NOTIFIER_HEAD(restart_handler_list);

int register_reboot_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int register_restart_handler(notifier_entry *nb)
{
    return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(notifier_entry *nb)
{
    return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

namespace {
void devm_reboot_notifier_release(device *, void *res)
{
    // The resource holds only a pointer to the entry, so the entry itself must live until the
    // device's resources are released.
    WARN_ON(unregister_reboot_notifier(*static_cast<notifier_entry **>(res)));
}
} // namespace

int devm_register_reboot_notifier(device *dev, notifier_entry *nb)
{
    // Allocated before the registration, so running out of memory leaves nothing to undo. The
    // resource is attached last, which means that its release finds a registered entry.
    auto **res = static_cast<notifier_entry **>(
        devres_alloc(devm_reboot_notifier_release, sizeof(notifier_entry *), GFP_KERNEL));
    if (!res)
        return -ENOMEM;
    int ret = register_reboot_notifier(nb);
    if (ret) {
        devres_free(res);
        return ret;
    }
    *res = nb;
    devres_add(dev, res);
    return 0;
}

void restart_handlers_run(const char *cmd)
{
    atomic_notifier_call_chain(&restart_handler_list, reboot_mode, const_cast<char *>(cmd));
}

// Helper programs stop before devices shut down; the system-core
// callbacks come last.
static void kernel_shutdown_prepare(unsigned long event, const char *cmd, int state)
{
    // Notified first, while helper programs and devices still work and system_state has not yet
    // changed.
    blocking_notifier_call_chain(&reboot_notifier_list, event, const_cast<char *>(cmd));
    system_state = state;
    (void)usermode_helpers_disable(2);
    shutdown_all_devices();
    syscore_run_shutdown();
}

// The command may be null, and then the plain message is printed.
void kernel_restart(const char *cmd)
{
    kernel_shutdown_prepare(SYS_RESTART, cmd, SYSTEM_RESTART);
    if (!cmd)
        pr_emerg("Restarting system\n");
    else
        pr_emerg("Restarting system with command '%s'\n", cmd);
    // Runs after the last message, so the dump can include it, and before the machine goes down.
    kmsg_dumpers_run(KMSG_DUMP_SHUTDOWN);
    ppc_machine_restart(cmd);
}

void kernel_halt()
{
    kernel_shutdown_prepare(SYS_HALT, nullptr, SYSTEM_HALT);
    pr_emerg("System halted\n");
    kmsg_dumpers_run(KMSG_DUMP_SHUTDOWN);
    ppc_machine_halt();
}

void kernel_power_off()
{
    kernel_shutdown_prepare(SYS_POWER_OFF, nullptr, SYSTEM_POWER_OFF);
    pr_emerg("Power down\n");
    kmsg_dumpers_run(KMSG_DUMP_SHUTDOWN);
    machine_power_off();
}

// Runs no notifiers, stops no helpers and shuts down no devices, so it does not depend on any of
// them still working.
void emergency_restart()
{
    kmsg_dumpers_run(KMSG_DUMP_EMERG);
    system_state = SYSTEM_RESTART;
    ppc_machine_restart(nullptr);
}

// "reboot=": comma-separated words; a "panic_" prefix sets the panic mode.
int reboot_option_setup(char *str)
{
    for (;;) {
        // Chosen anew for each word, so a "panic_" prefix affects its own word only: "panic_w,h"
        // sets the panic mode to warm and the normal mode to hard.
        int *mode = &reboot_mode;
        if (strncmp(str, "panic_", 6) == 0) {
            mode = &panic_reboot_mode;
            str += 6;
        }
        // Only the first letter counts, so "w" and "warm" mean the same.
        switch (*str) {
        case 'w':
            *mode = REBOOT_WARM;
            break;
        case 'c':
            *mode = REBOOT_COLD;
            break;
        case 'h':
            *mode = REBOOT_HARD;
            break;
        case 'g':
            *mode = REBOOT_GPIO;
            break;
        case 's': {
            // "s" or "smp" followed by a digit names a processor and leaves the mode alone; any
            // other word in "s" selects the soft mode. "smp3" gives 3, which is reported and
            // ignored, and reboot_cpu stays 0.
            const char *p = str + 1;
            if (strncmp(str, "smp", 3) == 0)
                p = str + 3;
            if (*p >= '0' && *p <= '9') {
                int cpu = 0;
                while (*p >= '0' && *p <= '9')
                    cpu = cpu * 10 + (*p++ - '0');
                if (cpu >= 1)
                    pr_err("Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n",
                           cpu, 1);
                reboot_cpu = 0;
            } else {
                *mode = REBOOT_SOFT;
            }
            break;
        }
        default:
            // "a", "b", "e", "k", "p", "t", "f" and anything else change nothing.
            break;
        }
        // Skips the rest of the word, known or not. A trailing comma leaves an empty word, which
        // changes nothing and ends the loop.
        while (*str && *str != ',')
            str++;
        if (!*str)
            break;
        str++;
    }
    return 1;
}
boot_option("reboot=", reboot_option_setup);
