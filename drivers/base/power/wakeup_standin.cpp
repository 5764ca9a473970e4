// Stand-in for power management's wake-up capability of devices: a short
// list of the devices that may wake the system.
#include <morvu/pm_wakeup_standin.h>
#include <morvu/irqflags.h>

namespace {
constexpr int WAKE_SLOTS = 8;
constinit const device *wake_capable[WAKE_SLOTS];
} // namespace

void device_init_wakeup(device *dev, bool enable)
{
    irq_save_guard irq;
    for (const device *&slot : wake_capable)
        if (slot == dev) {
            if (!enable)
                slot = nullptr;
            return;
        }
    if (!enable)
        return;
    for (const device *&slot : wake_capable)
        if (!slot) {
            slot = dev;
            return;
        }
}

bool device_may_wakeup(const device *dev)
{
    irq_save_guard irq;
    for (const device *slot : wake_capable)
        if (dev && slot == dev)
            return true;
    return false;
}
