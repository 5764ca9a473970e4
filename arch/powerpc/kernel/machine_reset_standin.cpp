// The board's last step of restart, halt and power-off, until the machine
// description with its hooks exists.
#include <morvu/reboot.h>
#include <morvu/delay.h>
#include <morvu/irqflags.h>

int fsl_rstcr_setup();

[[noreturn]] static void machine_hang()
{
    local_irq_disable();
    for (;;)
        ;
}

void ppc_machine_restart(const char *cmd)
{
    // The reset register is normally set up by an arch-level start-up call;
    // those levels do not run yet.
    static bool rstcr_ready;
    if (!rstcr_ready) {
        rstcr_ready = true;
        fsl_rstcr_setup();
    }
    restart_handlers_run(cmd);
    for (int i = 0; i < 250; i++)
        mdelay(4);
    machine_hang();
}

void ppc_machine_halt()
{
    machine_hang();
}

void machine_power_off()
{
    machine_hang();
}
