// Busy delays on the processor time base; they never sleep.
#pragma once

void udelay(unsigned long usecs);
inline void mdelay(unsigned long msecs)
{
    while (msecs--)
        udelay(1000);
}
