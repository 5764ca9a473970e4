// Millisecond sleeps: a test may count them instead of sleeping (the PCI
// presence wait sleeps up to a minute); without a hook they sleep as on
// the machine.
#include <morvu/types.h>

void (*seam_msleep_hook)(u32 msecs);

extern "C" void __real__Z6msleepj(u32 msecs);
extern "C" void __wrap__Z6msleepj(u32 msecs)
{
    if (seam_msleep_hook)
        seam_msleep_hook(msecs);
    else
        __real__Z6msleepj(msecs);
}
