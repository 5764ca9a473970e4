// Restart through the SoC's reset-control register, until the global
// utilities node is looked up in the device tree: the boot mapping shows
// the registers one to one at the emulator's CCSR base.
#include <morvu/types.h>
#include <morvu/notifier.h>
#include <morvu/reboot.h>
#include <morvu/irqflags.h>

int fsl_rstcr_setup();

static constinit volatile u32 *rstcr = nullptr;

static int fsl_rstcr_reset(notifier_entry *, unsigned long, void *)
{
    local_irq_disable();
    __asm__ __volatile__("sync" ::: "memory");
    // HRESET_REQ.
    *rstcr = 0x2;
    return NOTIFY_DONE;
}

static constinit notifier_entry fsl_rstcr_notifier = {
    .notifier_call = fsl_rstcr_reset,
    .next = nullptr,
    .priority = 128,
};

int fsl_rstcr_setup()
{
    rstcr = reinterpret_cast<volatile u32 *>(0xe00e0000 + 0xb0);
    register_restart_handler(&fsl_rstcr_notifier);
    return 0;
}
