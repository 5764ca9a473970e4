// Restart, halt and power-off.
#pragma once
#include <morvu/notifier.h>

#define SYS_RESTART 0x0001
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

enum reboot_mode_t : int {
    REBOOT_UNDEFINED = -1,
    REBOOT_COLD = 0,
    REBOOT_WARM = 1,
    REBOOT_HARD = 2,
    REBOOT_SOFT = 3,
    REBOOT_GPIO = 4,
};

extern int reboot_mode;
extern int panic_reboot_mode;
extern int reboot_cpu;
// The ctrl-alt-del setting (kernel/ctrl-alt-del, the reboot call's CAD
// commands) and the process a reset-key request signals, with a reference;
// kernel/cad_pid exchanges it atomically.
extern int cad_enabled;
struct pid_object;
extern pid_object *cad_pid;
extern blocking_notifier_head reboot_notifier_list;
extern atomic_notifier_head restart_handler_list;

struct device;
int register_reboot_notifier(notifier_entry *nb);
// Unregistered when the device's driver unbinds.
[[nodiscard]] int devm_register_reboot_notifier(device *dev, notifier_entry *nb);
[[nodiscard]] int unregister_reboot_notifier(notifier_entry *nb);
int register_restart_handler(notifier_entry *nb);
[[nodiscard]] int unregister_restart_handler(notifier_entry *nb);
void restart_handlers_run(const char *cmd);

[[noreturn]] void kernel_restart(const char *cmd);
[[noreturn]] void kernel_halt();
[[noreturn]] void kernel_power_off();
[[noreturn]] void emergency_restart();

int reboot_option_setup(char *str);

// Serialises the reboot call's actions.
struct sleep_mutex;
extern sleep_mutex system_transition_mutex;
// Call 88: the guard words and commands are in uapi/unistd.h.
long reboot_syscall(int magic1, int magic2, unsigned int cmd, void *arg);
// Inside a child pid namespace the command ends that namespace's init: the
// non-zero result is the call's.
struct pid_namespace;
int pid_ns_reboot(pid_namespace *ns, unsigned int cmd);

// The board's last step (architecture code).
[[noreturn]] void ppc_machine_restart(const char *cmd);
[[noreturn]] void ppc_machine_halt();
[[noreturn]] void machine_power_off();

// Early name of the restart, kept for the start routine's last step.
[[noreturn]] inline void machine_restart(const char *cmd)
{
    kernel_restart(cmd);
}

// Ask user space to power off or reboot through a helper program; work
// queued here, so callable where sleeping is not allowed.
void orderly_poweroff(bool force);
void orderly_reboot();
extern char poweroff_cmd[256];
