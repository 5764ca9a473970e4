// Which devices may wake the system, a short list: no wake-up sources or events are built here.
#include <morvu/pm_wakeup.h>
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
