// The power-off key: its handler only queues the work, so the machine is
// powered off from process context, never in the key's interrupt context.
#include <morvu/pm_qos.h>
#include <morvu/workqueue.h>
#include <morvu/reboot.h>

namespace {
void poweroff_work_run(work_struct *) { kernel_power_off(); }
constinit work_struct poweroff_work = {{&poweroff_work.entry, &poweroff_work.entry}, poweroff_work_run, 0};
} // namespace

void poweroff_sysrq_handler(u8) { queue_work(system_wq, &poweroff_work); }

constexpr int SYSRQ_ENABLE_BOOT = 0x80;

constinit const sysrq_key_op sysrq_poweroff_op = {
    .handler = poweroff_sysrq_handler,
    .help_msg = "poweroff(o)",
    .action_msg = "Power Off",
    .enable_mask = SYSRQ_ENABLE_BOOT,
};
