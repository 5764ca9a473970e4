// Which devices may wake the system: no wake-up sources or events are built here.
#pragma once
struct device;
void device_init_wakeup(device *dev, bool enable);
bool device_may_wakeup(const device *dev);
