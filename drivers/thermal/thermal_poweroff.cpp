// The orderly power-off that a critical trip starts; the host tests count
// calls through this hook instead.
#include <morvu/thermal.h>
#include <morvu/reboot.h>

void (*thermal_orderly_poweroff)(bool force) = orderly_poweroff;
