// The tick counter before the timer interrupt drives it: a plain variable
// that bring-up code and tests move by hand.
#include <morvu/jiffies.h>

constinit volatile unsigned long jiffies = 0;

void jiffies_standin_set(unsigned long value) { jiffies = value; }
void jiffies_standin_advance(unsigned long ticks) { jiffies = jiffies + ticks; }
