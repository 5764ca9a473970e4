// Nanoseconds since the time base started; callable in any context.
#pragma once
#include <morvu/types.h>

u64 sched_clock();
