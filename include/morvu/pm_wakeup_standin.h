// Wake-up capability of devices until power management has it.
#pragma once
struct device;
void device_init_wakeup(device *dev, bool enable);
bool device_may_wakeup(const device *dev);
